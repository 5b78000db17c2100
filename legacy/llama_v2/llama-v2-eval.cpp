// One evaluation: a graph over the batch that writes the batch's keys (after RoPE) and values into
// the cache, attends over every cached position, and leaves the logits (and, on request, the final
// hidden state) in the context. Intermediate data alternates between the two scratch areas. Matrix
// products the v2 library can give to the GPU go there inside the library; the graph assigns nothing.
// The work areas have fixed sizes while the attention scores grow with batch times context, so a
// batch whose graph would not fit them is evaluated as several consecutive smaller ones.
#include "llama-v2-impl.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

namespace {

size_t padded(size_t n) { return (n + GGML_V2_MEM_ALIGN - 1) / GGML_V2_MEM_ALIGN * GGML_V2_MEM_ALIGN; }

// Whether one graph over n ids at n_past fits the work areas, counted as compute_batch places its
// tensors. Scratch 0 holds one layer's attention at a time (the scores are (n_past + n) x n x n_head
// floats), then the output layer; scratch 1 one layer's feed-forward. The evaluation area holds the
// tensor records, the ids, the embedded batch and the library's work area, which is at most two
// bytes per element of the largest product input (its half-precision or 8-bit copy).
bool batch_fits(const llama_v2_hparams & hp, size_t n_ff, const llama_v2_work_areas & areas, int n, int n_past,
                int n_threads) {
    const size_t N = (size_t) n, e = hp.n_embd, h = hp.n_head, f = n_ff, V = hp.n_vocab;
    const size_t P = (size_t) n_past + N;
    const size_t row = padded(4 * e * N);
    const size_t scratch0 = std::max(9 * row + padded(4 * P * N * h), 3 * row + padded(4 * V * N));
    const size_t scratch1 = 6 * row + 4 * padded(4 * f * N);
    // a generous bound on the records (and parameter tensors) the graph makes per layer and outside
    const size_t record = GGML_V2_OBJECT_SIZE + GGML_V2_TENSOR_SIZE + 64;
    const size_t records = (96 * (size_t) hp.n_layer + 32) * record;
    const size_t work = 2 * std::max(P * N * h, N * std::max(e, f)) +
                        GGML_V2_CACHE_LINE_SIZE * (size_t) std::max(n_threads - 1, 0);
    const size_t compute = records + padded(4 * N) + row + padded(work);
    return scratch0 <= areas.scratch0 && scratch1 <= areas.scratch1 && compute <= areas.compute;
}

// Builds and computes the graph of one batch that fits the work areas. The logits of all its ids,
// or only of the last when the context keeps one row, go to logits_out. False when the graph record
// cannot be allocated; nothing is touched then.
bool compute_batch(llama_v2_context & lctx, const llama_v2_token * tokens, int n_tokens, int n_past, int n_threads,
                   float * logits_out) {
    const int N = n_tokens;

    const auto & model = lctx.model;
    const auto & hparams = model.hparams;
    const auto & kv_self = model.kv_self;

    const int n_embd = hparams.n_embd;
    const int n_layer = hparams.n_layer;
    const int n_ctx = hparams.n_ctx;
    const int n_head = hparams.n_head;
    const int n_vocab = hparams.n_vocab;
    const int n_rot = hparams.n_embd / hparams.n_head;

    // The graph record holds its node lists inline (about 100 KiB): it lives on the heap.
    std::unique_ptr<ggml_v2_cgraph> gf(new (std::nothrow) ggml_v2_cgraph{});
    if (!gf) {
        fprintf(stderr, "%s: failed to allocate the graph record\n", "llama_v2_eval");
        return false;
    }

    auto & buf_compute = lctx.buf_compute;
    struct ggml_v2_init_params params = { buf_compute.size, buf_compute.addr, false };
    struct ggml_v2_context * ctx0 = ggml_v2_init(params);
    LLAMA_V2_ASSERT(ctx0 != NULL);
    // a single product on a BLAS library is faster than threads contending for it
    gf->n_threads = N >= 32 && ggml_v2_cpu_has_blas() && !ggml_v2_cpu_has_gpublas() ? 1 : n_threads;

    struct ggml_v2_tensor * embd = ggml_v2_new_tensor_1d(ctx0, GGML_V2_TYPE_I32, N);
    ggml_v2_set_name(embd, "embd");
    memcpy(embd->data, tokens, N * ggml_v2_element_size(embd));

    struct ggml_v2_tensor * inpL = ggml_v2_get_rows(ctx0, model.tok_embeddings, embd);

    const size_t kv_el = ggml_v2_element_size(kv_self.k);
    for (int il = 0; il < n_layer; ++il) {
        struct ggml_v2_tensor * inpSA = inpL;
        struct ggml_v2_tensor * cur;

        lctx.use_buf(ctx0, 0);

        // norm
        cur = ggml_v2_rms_norm(ctx0, inpL);
        cur = ggml_v2_mul(ctx0, ggml_v2_repeat(ctx0, model.layers[il].attention_norm, cur), cur);

        // self-attention
        {
            struct ggml_v2_tensor * Qcur = ggml_v2_rope_inplace(
                ctx0, ggml_v2_reshape_3d(ctx0, ggml_v2_mul_mat(ctx0, model.layers[il].wq, cur), n_embd / n_head, n_head, N),
                n_past, n_rot, 0);
            struct ggml_v2_tensor * Kcur = ggml_v2_rope_inplace(
                ctx0, ggml_v2_reshape_3d(ctx0, ggml_v2_mul_mat(ctx0, model.layers[il].wk, cur), n_embd / n_head, n_head, N),
                n_past, n_rot, 0);
            ggml_v2_set_name(Qcur, "Qcur");
            ggml_v2_set_name(Kcur, "Kcur");

            // store key and value to memory
            {
                // compute the transposed [N, n_embd] V matrix
                struct ggml_v2_tensor * Vcur =
                    ggml_v2_transpose(ctx0, ggml_v2_reshape_2d(ctx0, ggml_v2_mul_mat(ctx0, model.layers[il].wv, cur), n_embd, N));

                struct ggml_v2_tensor * k =
                    ggml_v2_view_1d(ctx0, kv_self.k, N * n_embd, kv_el * n_embd * (il * n_ctx + n_past));
                struct ggml_v2_tensor * v = ggml_v2_view_2d(ctx0, kv_self.v, N, n_embd, n_ctx * kv_el,
                                                            ((size_t) il * n_ctx * n_embd + n_past) * kv_el);

                // important: storing RoPE-ed version of K in the KV cache!
                ggml_v2_build_forward_expand(gf.get(), ggml_v2_cpy(ctx0, Kcur, k));
                ggml_v2_build_forward_expand(gf.get(), ggml_v2_cpy(ctx0, Vcur, v));
            }

            struct ggml_v2_tensor * Q = ggml_v2_permute(ctx0, Qcur, 0, 2, 1, 3);
            ggml_v2_set_name(Q, "Q");

            struct ggml_v2_tensor * K = ggml_v2_permute(
                ctx0,
                ggml_v2_reshape_3d(ctx0,
                                   ggml_v2_view_1d(ctx0, kv_self.k, (n_past + N) * n_embd,
                                                   il * n_ctx * kv_el * n_embd),
                                   n_embd / n_head, n_head, n_past + N),
                0, 2, 1, 3);
            ggml_v2_set_name(K, "K");

            // K * Q
            struct ggml_v2_tensor * KQ = ggml_v2_mul_mat(ctx0, K, Q);
            ggml_v2_set_name(KQ, "KQ");

            // KQ_scaled = KQ / sqrt(n_embd/n_head)
            struct ggml_v2_tensor * KQ_scale = ggml_v2_new_f32(ctx0, 1.0f / sqrtf(float(n_embd) / n_head));
            ggml_v2_set_name(KQ_scale, "1/sqrt(n_embd/n_head)");

            struct ggml_v2_tensor * KQ_scaled = ggml_v2_scale_inplace(ctx0, KQ, KQ_scale);
            ggml_v2_set_name(KQ_scaled, "KQ_scaled");

            // KQ_masked = mask_past(KQ_scaled)
            struct ggml_v2_tensor * KQ_masked = ggml_v2_diag_mask_inf_inplace(ctx0, KQ_scaled, n_past);
            ggml_v2_set_name(KQ_masked, "KQ_masked");

            struct ggml_v2_tensor * KQ_soft_max = ggml_v2_soft_max_inplace(ctx0, KQ_masked);
            ggml_v2_set_name(KQ_soft_max, "KQ_soft_max");

            // split cached V into n_head heads
            struct ggml_v2_tensor * V = ggml_v2_view_3d(ctx0, kv_self.v, n_past + N, n_embd / n_head, n_head,
                                                        n_ctx * kv_el, n_ctx * kv_el * n_embd / n_head,
                                                        il * n_ctx * kv_el * n_embd);
            ggml_v2_set_name(V, "V");

            struct ggml_v2_tensor * KQV = ggml_v2_mul_mat(ctx0, V, KQ_soft_max);
            ggml_v2_set_name(KQV, "KQV");

            struct ggml_v2_tensor * KQV_merged = ggml_v2_permute(ctx0, KQV, 0, 2, 1, 3);
            ggml_v2_set_name(KQV_merged, "KQV_merged");

            // cur = KQV_merged.contiguous().view(n_embd, N)
            cur = ggml_v2_cpy(ctx0, KQV_merged, ggml_v2_new_tensor_2d(ctx0, GGML_V2_TYPE_F32, n_embd, N));
            ggml_v2_set_name(cur, "KQV_merged_contiguous");

            // projection (no bias)
            cur = ggml_v2_mul_mat(ctx0, model.layers[il].wo, cur);
        }

        lctx.use_buf(ctx0, 1);

        struct ggml_v2_tensor * inpFF = ggml_v2_add(ctx0, cur, inpSA);

        // feed-forward network
        {
            cur = ggml_v2_rms_norm(ctx0, inpFF);
            cur = ggml_v2_mul(ctx0, ggml_v2_repeat(ctx0, model.layers[il].ffn_norm, cur), cur);

            struct ggml_v2_tensor * tmp = ggml_v2_mul_mat(ctx0, model.layers[il].w3, cur);
            cur = ggml_v2_mul_mat(ctx0, model.layers[il].w1, cur);
            // SILU activation
            cur = ggml_v2_silu(ctx0, cur);
            cur = ggml_v2_mul(ctx0, cur, tmp);
            cur = ggml_v2_mul_mat(ctx0, model.layers[il].w2, cur);
        }

        cur = ggml_v2_add(ctx0, cur, inpFF);

        // input for next layer
        inpL = cur;
    }

    lctx.use_buf(ctx0, 0);

    // norm
    inpL = ggml_v2_rms_norm(ctx0, inpL);
    inpL = ggml_v2_mul(ctx0, ggml_v2_repeat(ctx0, model.norm, inpL), inpL);
    struct ggml_v2_tensor * embeddings = inpL;

    // lm_head
    inpL = ggml_v2_mul_mat(ctx0, model.output, inpL);

    lctx.use_buf(ctx0, -1);

    // run the computation
    ggml_v2_build_forward_expand(gf.get(), inpL);
    ggml_v2_graph_compute(ctx0, gf.get());

    // update kv token count
    lctx.model.kv_self.n = n_past + N;

    // extract logits
    if (lctx.logits_all) {
        memcpy(logits_out, (float *) ggml_v2_get_data(inpL), sizeof(float) * n_vocab * N);
    } else {
        // return result for just the last token
        memcpy(logits_out, (float *) ggml_v2_get_data(inpL) + (size_t) n_vocab * (N - 1), sizeof(float) * n_vocab);
    }

    // extract embeddings
    if (!lctx.embedding.empty()) {
        auto & embedding_out = lctx.embedding;
        embedding_out.resize(n_embd);
        memcpy(embedding_out.data(), (float *) ggml_v2_get_data(embeddings) + (size_t) n_embd * (N - 1),
               sizeof(float) * n_embd);
    }

    ggml_v2_free(ctx0);
    return true;
}

} // namespace

int llama_v2_batch_limit(const llama_v2_hparams & hparams, uint32_t n_ff, const llama_v2_work_areas & areas,
                         int n_tokens, int n_past, int n_threads) {
    int lo = 0, hi = n_tokens; // the largest count that fits lies in [lo, hi]
    while (lo < hi) {
        const int mid = lo + (hi - lo + 1) / 2;
        if (batch_fits(hparams, n_ff, areas, mid, n_past, n_threads)) {
            lo = mid;
        } else {
            hi = mid - 1;
        }
    }
    return lo;
}

bool llama_v2_eval_internal(llama_v2_context & lctx, const llama_v2_token * tokens, int n_tokens, int n_past,
                            int n_threads) {
    // a vocabulary-only context has no cache
    const auto & kv_self = lctx.model.kv_self;
    LLAMA_V2_ASSERT(!!kv_self.ctx);
    // The ids index the token embedding and the batch is written into the cache at n_past: either
    // outside its bounds would read or write past the model's memory.
    const int n_ctx_cache = (int) lctx.model.hparams.n_ctx;
    if (n_tokens <= 0 || n_past < 0 || n_past > n_ctx_cache - n_tokens) {
        fprintf(stderr, "%s: %d tokens at position %d do not fit the context of %d\n", "llama_v2_eval", n_tokens,
                n_past, n_ctx_cache);
        return false;
    }
    // The graph runs on the caller and n_threads - 1 workers; the library stops the process on fewer.
    if (n_threads < 1) {
        fprintf(stderr, "%s: %d threads cannot evaluate\n", "llama_v2_eval", n_threads);
        return false;
    }
    for (int i = 0; i < n_tokens; ++i) {
        if (tokens[i] < 0 || (uint32_t) tokens[i] >= lctx.model.hparams.n_vocab) {
            fprintf(stderr, "%s: token id %d is outside the vocabulary of %u\n", "llama_v2_eval", tokens[i],
                    lctx.model.hparams.n_vocab);
            return false;
        }
    }

    const auto & model = lctx.model;
    const llama_v2_work_areas areas = { lctx.buf_scratch[0].size, lctx.buf_scratch[1].size, lctx.buf_compute.size };
    const uint32_t n_ff = model.layers.empty() ? 0 : (uint32_t) model.layers[0].w1->ne[1];
    // The last id is the costliest to evaluate alone: if it fits, every smaller batch before it does.
    if (llama_v2_batch_limit(model.hparams, n_ff, areas, 1, n_past + n_tokens - 1, n_threads) < 1) {
        fprintf(stderr, "%s: a token at position %d does not fit the evaluation buffers\n", "llama_v2_eval",
                n_past + n_tokens - 1);
        return false;
    }

    const int64_t t_start_us = ggml_v2_time_us();

    const size_t n_vocab = model.hparams.n_vocab;
    lctx.logits.resize(lctx.logits_all ? n_vocab * n_tokens : n_vocab);
    for (int done = 0; done < n_tokens;) {
        const int n = llama_v2_batch_limit(model.hparams, n_ff, areas, n_tokens - done, n_past + done, n_threads);
        float * rows = lctx.logits.data() + (lctx.logits_all ? n_vocab * done : 0);
        if (!compute_batch(lctx, tokens + done, n, n_past + done, n_threads, rows)) {
            return false;
        }
        done += n;
    }

    // measure the performance only for the single-token evals
    if (n_tokens == 1) {
        lctx.t_eval_us += ggml_v2_time_us() - t_start_us;
        lctx.n_eval++;
    } else if (n_tokens > 1) {
        lctx.t_p_eval_us += ggml_v2_time_us() - t_start_us;
        lctx.n_p_eval += n_tokens;
    }
    return true;
}
