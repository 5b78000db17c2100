// One evaluation: a graph over the batch that writes the batch's keys (after RoPE) and values into
// the cache, attends over every cached position, and leaves the logits (and, on request, the final
// hidden state) in the context. Intermediate data alternates between the two scratch areas, whose
// sizes are fixed while a batch's needs grow with its positions: a batch that would overrun them is
// evaluated as several consecutive smaller ones.
#include "ggml_v3-cuda.h"
#include "llama-v3-impl.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

// The assignment of a graph result that stays on the CPU.
static void llama_v3_nop(struct ggml_v3_tensor * tensor) { (void) tensor; }

typedef void (*offload_func_t)(struct ggml_v3_tensor * tensor);

// Tensor records the graph below makes per layer, views among them.
constexpr int k_tensors_per_layer = 37;
constexpr int k_graph_size = 8192;

// Bytes the graph below takes of each work area for N tokens after n_past, counted as it creates
// them. The compute area holds the graph, every tensor record and the embedded batch; scratch 0
// one layer's attention at a time (the scores grow with n_head x (n_past + N) x N), then the final
// norm and the logits; scratch 1 one layer's feed-forward (scratch data has no alignment). The
// areas' sizes come from the size class alone, which a file's widths and a long context can
// outgrow. In double: the product of three file and request values can leave 64 bits.
static void llama_v3_work_need(const llama_v3_model & model, bool tokens, int N, int n_past, double need[3]) {
    const auto & hp = model.hparams;
    const double n = N, t = (double) n_past + N, e = hp.n_embd, g = hp.n_embd_gqa(), v = hp.n_vocab;
    const double L = (double) model.layers.size();
    const double f = model.layers.empty() ? 0.0 : (double) model.layers[0].w1->ne[1];
    const auto padded = [](double bytes) { return std::ceil(bytes / GGML_V3_MEM_ALIGN) * GGML_V3_MEM_ALIGN; };
    // the input (ids and their rows, or the given rows), the layers, the final norm and output
    const double records = (tokens ? 2.0 : 1.0) + k_tensors_per_layer * L + 3.0;
    need[0] = (double) ggml_v3_graph_overhead_custom(k_graph_size, false) + records * ggml_v3_tensor_overhead() +
              (tokens ? padded(4.0 * n) : 0.0) + padded(4.0 * e * n);
    const double attention = 4.0 * n * (6.0 * e + 2.0 * g + t * hp.n_head) + 4.0 * n; // and the positions
    const double output = 4.0 * n * (2.0 * e + v);
    need[1] = std::max(model.layers.empty() ? 0.0 : attention, output);
    need[2] = model.layers.empty() ? 0.0 : 4.0 * n * (5.0 * e + 4.0 * f);
}

// The first work area (compute, scratch 0, scratch 1) that N tokens after n_past would overrun, or
// -1; need gets the bytes of each.
static int llama_v3_overrun_area(const llama_v3_context & lctx, bool tokens, int N, int n_past, double need[3]) {
    llama_v3_work_need(lctx.model, tokens, N, n_past, need);
    const llama_v3_pinned_buffer * areas[3] = { &lctx.buf_compute, &lctx.buf_scratch[0], &lctx.buf_scratch[1] };
    for (int i = 0; i < 3; ++i) {
        if (need[i] > (double) areas[i]->size) {
            return i;
        }
    }
    return -1;
}

int llama_v3_batch_limit(const llama_v3_context & lctx, bool tokens, int n_tokens, int n_past) {
    double need[3];
    int lo = 0, hi = n_tokens; // the largest count that fits lies in [lo, hi]
    while (lo < hi) {
        const int mid = lo + (hi - lo + 1) / 2;
        if (llama_v3_overrun_area(lctx, tokens, mid, n_past, need) < 0) {
            lo = mid;
        } else {
            hi = mid - 1;
        }
    }
    return lo;
}

// Builds and computes the graph of N tokens (or embedded rows) after n_past that fit the work areas.
// The logits of all of them, or of the last when the context keeps one row, go to logits_out, the
// last one's final hidden state to embedding_out when given. False when the work buffer cannot be
// had; nothing is touched then.
static bool llama_v3_eval_graph(llama_v3_context & lctx, const llama_v3_token * tokens, const float * embd, int N,
                                int n_past, int n_threads, const char * cgraph_fname, std::vector<float> & logits_out,
                                std::vector<float> * embedding_out) {
    const auto & model = lctx.model;
    const auto & hparams = model.hparams;

    const auto & kv_self = lctx.kv_self;

    const int n_embd = hparams.n_embd;
    const int n_layer = hparams.n_layer;
    const int n_ctx = hparams.n_ctx;
    const int n_head = hparams.n_head;
    const int n_head_kv = hparams.n_head_kv;
    const int n_embd_head = hparams.n_embd_head();
    const int n_vocab = hparams.n_vocab;
    const int n_embd_gqa = hparams.n_embd_gqa();

    const float freq_base = hparams.rope_freq_base;
    const float freq_scale = hparams.rope_freq_scale;
    const float rms_norm_eps = hparams.f_rms_norm_eps;

    const int n_gpu_layers = model.n_gpu_layers;

    auto & mem_per_token = lctx.buf_compute;
    struct ggml_v3_init_params params = {
        /*.mem_size   =*/ mem_per_token.size,
        /*.mem_buffer =*/ mem_per_token.addr,
        /*.no_alloc   =*/ false,
    };
    struct ggml_v3_context * ctx0 = ggml_v3_init(params);
    LLAMA_V3_ASSERT(ctx0 != NULL);

    ggml_v3_cgraph * gf = ggml_v3_new_graph_custom(ctx0, k_graph_size, false);

    struct ggml_v3_tensor * cur;
    struct ggml_v3_tensor * inpL;

    if (tokens) {
        struct ggml_v3_tensor * inp_tokens = ggml_v3_new_tensor_1d(ctx0, GGML_V3_TYPE_I32, N);
        memcpy(inp_tokens->data, tokens, N * ggml_v3_element_size(inp_tokens));
        ggml_v3_set_name(inp_tokens, "inp_tokens");
        inpL = ggml_v3_get_rows(ctx0, model.tok_embeddings, inp_tokens);
    } else {
        inpL = ggml_v3_new_tensor_2d(ctx0, GGML_V3_TYPE_F32, n_embd, N);
        memcpy(inpL->data, embd, N * n_embd * ggml_v3_element_size(inpL));
    }

    const int i_gpu_start = n_layer - n_gpu_layers;

    // Which results are marked for the GPU: a layer's from its place in the offloaded range, the
    // non-repeating ones with every layer, V and then K/Q with one and two more.
    offload_func_t offload_func_nr = llama_v3_nop;
    offload_func_t offload_func_kq = llama_v3_nop;
    offload_func_t offload_func_v = llama_v3_nop;
    if (n_gpu_layers > n_layer) {
        offload_func_nr = ggml_v3_cuda_assign_buffers;
    }
    if (n_gpu_layers > n_layer + 1) {
        offload_func_v = ggml_v3_cuda_assign_buffers;
    }
    if (n_gpu_layers > n_layer + 2) {
        offload_func_kq = ggml_v3_cuda_assign_buffers;
    }

    const float kq_scale = 1.0f / sqrtf(float(n_embd) / n_head);

    for (int il = 0; il < n_layer; ++il) {
        ggml_v3_format_name(inpL, "layer_inp_%d", il);

        offload_func_t offload_func = il >= i_gpu_start ? ggml_v3_cuda_assign_buffers : llama_v3_nop;

        struct ggml_v3_tensor * inpSA = inpL;

        lctx.use_buf(ctx0, 0);

        // norm
        {
            cur = ggml_v3_rms_norm(ctx0, inpL, rms_norm_eps);
            offload_func(cur);
            ggml_v3_set_name(cur, "rms_norm_0");

            cur = ggml_v3_mul(ctx0, cur, model.layers[il].attention_norm);
            offload_func(cur);
            ggml_v3_set_name(cur, "attention_norm_0");
        }

        // self-attention
        {
            struct ggml_v3_tensor * tmpk = ggml_v3_mul_mat(ctx0, model.layers[il].wk, cur);
            offload_func_kq(tmpk);
            ggml_v3_set_name(tmpk, "tmpk");

            struct ggml_v3_tensor * tmpq = ggml_v3_mul_mat(ctx0, model.layers[il].wq, cur);
            offload_func_kq(tmpq);
            ggml_v3_set_name(tmpq, "tmpq");

            struct ggml_v3_tensor * KQ_pos = ggml_v3_new_tensor_1d(ctx0, GGML_V3_TYPE_I32, N);
            ggml_v3_set_name(KQ_pos, "KQ_pos");
            {
                int32_t * data = (int32_t *) KQ_pos->data;
                for (int i = 0; i < N; ++i) {
                    data[i] = n_past + i;
                }
            }

            struct ggml_v3_tensor * Kcur = ggml_v3_rope_custom_inplace(
                ctx0, ggml_v3_reshape_3d(ctx0, tmpk, n_embd_head, n_head_kv, N), KQ_pos, n_embd_head, 0, 0, 0,
                freq_base, freq_scale, 0.0f, 1.0f, 32.0f, 1.0f);
            offload_func_kq(Kcur);
            ggml_v3_set_name(Kcur, "Kcur");

            struct ggml_v3_tensor * Qcur = ggml_v3_rope_custom_inplace(
                ctx0, ggml_v3_reshape_3d(ctx0, tmpq, n_embd_head, n_head, N), KQ_pos, n_embd_head, 0, 0, 0,
                freq_base, freq_scale, 0.0f, 1.0f, 32.0f, 1.0f);
            offload_func_kq(Qcur);
            ggml_v3_set_name(Qcur, "Qcur");

            // store key and value to memory
            {
                struct ggml_v3_tensor * tmpv = ggml_v3_mul_mat(ctx0, model.layers[il].wv, cur);
                offload_func_v(tmpv);
                ggml_v3_set_name(tmpv, "tmpv");

                struct ggml_v3_tensor * Vcur = ggml_v3_transpose(ctx0, ggml_v3_reshape_2d(ctx0, tmpv, n_embd_gqa, N));
                offload_func_v(Vcur);
                ggml_v3_set_name(Vcur, "Vcur");

                struct ggml_v3_tensor * k = ggml_v3_view_1d(
                    ctx0, kv_self.k, N * n_embd_gqa,
                    (ggml_v3_element_size(kv_self.k) * n_embd_gqa) * ((size_t) il * n_ctx + n_past));
                offload_func_kq(k);
                ggml_v3_set_name(k, "k");

                struct ggml_v3_tensor * v = ggml_v3_view_2d(
                    ctx0, kv_self.v, N, n_embd_gqa, n_ctx * ggml_v3_element_size(kv_self.v),
                    ((size_t) il * n_ctx * ggml_v3_element_size(kv_self.v) * n_embd_gqa +
                     n_past * ggml_v3_element_size(kv_self.v)));
                offload_func_v(v);
                ggml_v3_set_name(v, "v");

                // the cache stores the rotated keys, so cached positions are never rotated again
                ggml_v3_build_forward_expand(gf, ggml_v3_cpy(ctx0, Kcur, k));
                ggml_v3_build_forward_expand(gf, ggml_v3_cpy(ctx0, Vcur, v));
            }

            struct ggml_v3_tensor * Q = ggml_v3_permute(ctx0, Qcur, 0, 2, 1, 3);
            offload_func_kq(Q);
            ggml_v3_set_name(Q, "Q");

            struct ggml_v3_tensor * K = ggml_v3_view_3d(
                ctx0, kv_self.k, n_embd_head, n_past + N, n_head_kv, ggml_v3_element_size(kv_self.k) * n_embd_gqa,
                ggml_v3_element_size(kv_self.k) * n_embd_head,
                ggml_v3_element_size(kv_self.k) * n_embd_gqa * n_ctx * il);
            offload_func_kq(K);
            ggml_v3_set_name(K, "K");

            // the K view has n_head_kv heads: the product broadcasts them over the query heads
            struct ggml_v3_tensor * KQ = ggml_v3_mul_mat(ctx0, K, Q);
            offload_func_kq(KQ);
            ggml_v3_set_name(KQ, "KQ");

            struct ggml_v3_tensor * KQ_scaled = ggml_v3_scale_inplace(ctx0, KQ, kq_scale);
            offload_func_kq(KQ_scaled);
            ggml_v3_set_name(KQ_scaled, "KQ_scaled");

            struct ggml_v3_tensor * KQ_masked = ggml_v3_diag_mask_inf_inplace(ctx0, KQ_scaled, n_past);
            offload_func_kq(KQ_masked);
            ggml_v3_set_name(KQ_masked, "KQ_masked");

            struct ggml_v3_tensor * KQ_soft_max = ggml_v3_soft_max_inplace(ctx0, KQ_masked);
            offload_func_v(KQ_soft_max);
            ggml_v3_set_name(KQ_soft_max, "KQ_soft_max");

            struct ggml_v3_tensor * V = ggml_v3_view_3d(
                ctx0, kv_self.v, n_past + N, n_embd_head, n_head_kv, ggml_v3_element_size(kv_self.v) * n_ctx,
                ggml_v3_element_size(kv_self.v) * n_ctx * n_embd_head,
                ggml_v3_element_size(kv_self.v) * n_ctx * n_embd_gqa * il);
            offload_func_v(V);
            ggml_v3_set_name(V, "V");

            struct ggml_v3_tensor * KQV = ggml_v3_mul_mat(ctx0, V, KQ_soft_max);
            offload_func_v(KQV);
            ggml_v3_set_name(KQV, "KQV");

            struct ggml_v3_tensor * KQV_merged = ggml_v3_permute(ctx0, KQV, 0, 2, 1, 3);
            offload_func_v(KQV_merged);
            ggml_v3_set_name(KQV_merged, "KQV_merged");

            cur = ggml_v3_cpy(ctx0, KQV_merged, ggml_v3_new_tensor_2d(ctx0, GGML_V3_TYPE_F32, n_embd, N));
            offload_func_v(cur);
            ggml_v3_set_name(cur, "KQV_merged_contiguous");

            cur = ggml_v3_mul_mat(ctx0, model.layers[il].wo, cur);
            offload_func(cur);
            ggml_v3_set_name(cur, "result_wo");
        }

        lctx.use_buf(ctx0, 1);

        struct ggml_v3_tensor * inpFF = ggml_v3_add(ctx0, cur, inpSA);
        offload_func(inpFF);
        ggml_v3_set_name(inpFF, "inpFF");

        // feed-forward network
        {
            cur = ggml_v3_rms_norm(ctx0, inpFF, rms_norm_eps);
            offload_func(cur);
            ggml_v3_set_name(cur, "rms_norm_1");

            cur = ggml_v3_mul(ctx0, cur, model.layers[il].ffn_norm);
            offload_func(cur);
            ggml_v3_set_name(cur, "ffn_norm");

            struct ggml_v3_tensor * tmp = ggml_v3_mul_mat(ctx0, model.layers[il].w3, cur);
            offload_func(tmp);
            ggml_v3_set_name(tmp, "result_w3");

            cur = ggml_v3_mul_mat(ctx0, model.layers[il].w1, cur);
            offload_func(cur);
            ggml_v3_set_name(cur, "result_w1");

            cur = ggml_v3_silu(ctx0, cur);
            offload_func(cur);
            ggml_v3_set_name(cur, "silu");

            cur = ggml_v3_mul(ctx0, cur, tmp);
            offload_func(cur);
            ggml_v3_set_name(cur, "silu_x_result_w3");

            cur = ggml_v3_mul_mat(ctx0, model.layers[il].w2, cur);
            offload_func(cur);
            ggml_v3_set_name(cur, "result_w2");
        }

        cur = ggml_v3_add(ctx0, cur, inpFF);
        offload_func(cur);
        ggml_v3_set_name(cur, "inpFF_+_result_w2");

        inpL = cur;
    }

    lctx.use_buf(ctx0, 0);

    // norm
    {
        cur = ggml_v3_rms_norm(ctx0, inpL, rms_norm_eps);
        offload_func_nr(cur);
        ggml_v3_set_name(cur, "rms_norm_2");

        cur = ggml_v3_mul(ctx0, cur, model.norm);
        ggml_v3_set_name(cur, "result_norm");
    }

    struct ggml_v3_tensor * embeddings = cur;

    cur = ggml_v3_mul_mat(ctx0, model.output, cur);
    ggml_v3_set_name(cur, "result_output");

    lctx.use_buf(ctx0, -1);

    ggml_v3_build_forward_expand(gf, cur);

    struct ggml_v3_tensor * res = gf->nodes[gf->n_nodes - 1];
    LLAMA_V3_ASSERT(strcmp(res->name, "result_output") == 0);
    LLAMA_V3_ASSERT(strcmp(gf->nodes[gf->n_nodes - 2]->name, "result_norm") == 0);

    // A CPU BLAS does large products better on one thread; a GPU BLAS does not use them.
    n_threads = N >= 32 && ggml_v3_cpu_has_blas() && !ggml_v3_cpu_has_gpublas() ? 1 : n_threads;

    struct ggml_v3_cplan plan = ggml_v3_graph_plan(gf, n_threads);
    if (plan.work_size > 0) {
        // Grows with the batch and the thread count the caller asks for. Nothing has reached the
        // cache yet, so a refusal leaves the context as it was; the graph's context must go, as
        // the library has few of them.
        try {
            lctx.work_buffer.resize(plan.work_size);
        } catch (const std::bad_alloc &) {
            LLAMA_V3_LOG_ERROR("%s: failed to allocate a work buffer of %zu bytes\n", __func__, plan.work_size);
            ggml_v3_free(ctx0);
            return false;
        }
        plan.work_data = lctx.work_buffer.data();
    }
    ggml_v3_graph_compute(gf, &plan);

    lctx.kv_self.n = n_past + N;

    if (cgraph_fname) {
        ggml_v3_graph_export(gf, cgraph_fname);
    }

    // extract logits
    if (lctx.logits_all) {
        logits_out.resize((size_t) n_vocab * N);
        memcpy(logits_out.data(), (float *) ggml_v3_get_data(res), sizeof(float) * n_vocab * N);
    } else {
        logits_out.resize(n_vocab);
        memcpy(logits_out.data(), (float *) ggml_v3_get_data(res) + (size_t) n_vocab * (N - 1),
               sizeof(float) * n_vocab);
    }

    // extract the final hidden state of the last position
    if (embedding_out) {
        embedding_out->resize(n_embd);
        memcpy(embedding_out->data(), (float *) ggml_v3_get_data(embeddings) + (size_t) n_embd * (N - 1),
               sizeof(float) * n_embd);
    }

    // The graph's tensors live in the compute buffer and scratch areas; only their context goes.
    ggml_v3_free(ctx0);
    return true;
}

bool llama_v3_eval_internal(llama_v3_context & lctx, const llama_v3_token * tokens, const float * embd,
                            int n_tokens, int n_past, int n_threads, const char * cgraph_fname) {
    LLAMA_V3_ASSERT((!tokens && embd) || (tokens && !embd));
    LLAMA_V3_ASSERT(n_tokens > 0);
    LLAMA_V3_ASSERT(n_past >= 0);
    LLAMA_V3_ASSERT(n_threads > 0);
    // a vocabulary-only context has no cache
    LLAMA_V3_ASSERT(!!lctx.kv_self.ctx);

    const int64_t t_start_us = ggml_v3_time_us();

    const auto & hparams = lctx.model.hparams;
    LLAMA_V3_ASSERT((int) hparams.n_embd_head() == (int) hparams.n_rot);
    LLAMA_V3_ASSERT(n_past + n_tokens <= (int) hparams.n_ctx);

    std::vector<float> * embedding_out = lctx.embedding.empty() ? nullptr : &lctx.embedding;
    double need[3];
    if (llama_v3_overrun_area(lctx, tokens != nullptr, n_tokens, n_past, need) < 0) {
        if (!llama_v3_eval_graph(lctx, tokens, embd, n_tokens, n_past, n_threads, cgraph_fname, lctx.logits,
                                 embedding_out)) {
            return false;
        }
    } else {
        // The areas are sized by the size class while the scores grow with the positions: such a
        // batch is evaluated as consecutive parts that fit. The library stops the process on a
        // tensor an area cannot hold, so a last token that does not fit alone refuses the batch.
        const int last = n_past + n_tokens - 1;
        const int area = llama_v3_overrun_area(lctx, tokens != nullptr, 1, last, need);
        if (area >= 0) {
            const llama_v3_pinned_buffer * areas[3] = { &lctx.buf_compute, &lctx.buf_scratch[0],
                                                        &lctx.buf_scratch[1] };
            const char * names[3] = { "the compute area", "scratch area 0", "scratch area 1" };
            LLAMA_V3_LOG_ERROR("%s: a token at position %d needs %.0f bytes of %s, which holds %zu\n", __func__, last,
                               need[area], names[area], areas[area]->size);
            return false;
        }
        // The outputs gather aside: a part that fails leaves them as they were.
        const size_t n_vocab = hparams.n_vocab;
        std::vector<float> logits(lctx.logits_all ? n_vocab * n_tokens : n_vocab);
        std::vector<float> part_logits;
        std::vector<float> embedding;
        const int n_cached = lctx.kv_self.n;
        for (int done = 0; done < n_tokens;) {
            const int n = llama_v3_batch_limit(lctx, tokens != nullptr, n_tokens - done, n_past + done);
            const llama_v3_token * part_tokens = tokens ? tokens + done : nullptr;
            const float * part_embd = embd ? embd + (size_t) done * hparams.n_embd : nullptr;
            if (!llama_v3_eval_graph(lctx, part_tokens, part_embd, n, n_past + done, n_threads, cgraph_fname,
                                     part_logits, embedding_out ? &embedding : nullptr)) {
                // the earlier parts overwrote the cache from n_past on
                lctx.kv_self.n = done > 0 ? std::min(n_cached, n_past) : n_cached;
                return false;
            }
            std::copy(part_logits.begin(), part_logits.end(),
                      logits.begin() + (lctx.logits_all ? n_vocab * done : 0));
            done += n;
        }
        // Copied into the storage reserved at creation: state images record its capacity, and a
        // restore into a context of the same settings checks it.
        lctx.logits.assign(logits.begin(), logits.end());
        if (embedding_out) {
            embedding_out->assign(embedding.begin(), embedding.end());
        }
    }

    if (n_tokens == 1) {
        lctx.t_eval_us += ggml_v3_time_us() - t_start_us;
        lctx.n_eval++;
    } else if (n_tokens > 1) {
        lctx.t_p_eval_us += ggml_v3_time_us() - t_start_us;
        lctx.n_p_eval += n_tokens;
    }
    return true;
}
