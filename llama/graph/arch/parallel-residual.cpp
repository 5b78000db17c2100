// The rotary decoders whose feed-forward may read the same normalised block input as the
// attention, so that a block adds both results to its input at once: falcon, phi2 and plamo
// always, gptneox when the model says so, stablelm in blocks without a feed-forward norm. Each
// builder is the decoder skeleton with its own block; they share the rotation of reshaped Q and K
// and the output head. gptneox, phi2 and stablelm may rotate only the first n_rot values of a head.
//   inpL, N (the block's first norm), cur [n_embd, n_tokens]; Qcur [head, n_head, n_tokens]
#include "graph/arch/llm-arch-common.h"
#include "graph/arch/llm-builders.h"

#include "llama-impl.h"
#include "model/llama-model.h"
#include "runtime/llama-context.h"

#include <cmath>

namespace {

// Lays out the compute graphs of five rotary decoders whose attention and feed-forward results can
// meet in one sum; the ggml calls only record operations, and the numbers appear when the graph is
// run later. A builder calls start for the checks and shared inputs, loops over the blocks, and
// hands the result to finish. The hidden state travels in s.inpL, which a block reads at its top
// and overwrites at its bottom. Within a block Q and K are rotated before llm_build_kv, which
// stores K and V in the cache and returns the projected attention. In the last block the rows
// without output are dropped after the attention and before the feed-forward, from every tensor
// still to be read.
struct rotary_qk {
    ggml_tensor * q;
    ggml_tensor * k;
};

// Q and K reshaped to heads and rotated over n_dims values of each.
rotary_qk rotate_qk(llm_build_context & b, ggml_tensor * q, ggml_tensor * k, int64_t head, int64_t n_dims, int il) {
    // Q has n_head heads and K n_head_kv, so with a head of 128, 32 query heads and 4 key heads
    // the shapes are [128, 32, n_tokens] and [128, 4, n_tokens]. V is neither rotated nor
    // reshaped: the cache store transposes it as a two-dimensional tensor when flash attention is
    // off.
    q = llm_rope(b, ggml_reshape_3d(b.ctx0, q, head, b.n_head, b.n_tokens), n_dims);
    b.cb(q, "Qcur", il);
    k = llm_rope(b, ggml_reshape_3d(b.ctx0, k, head, b.n_head_kv, b.n_tokens), n_dims);
    b.cb(k, "Kcur", il);
    return { q, k };
}

// The checks, the graph, the embeddings, positions and mask of every builder here.
struct skeleton {
    ggml_cgraph * graph;
    // The one field that changes after start: it holds the embeddings first, then the output of
    // the latest block, which finish reads.
    ggml_tensor * inpL;
    // Built once and used by the attention of all blocks.
    ggml_tensor * kq_mask;
    int64_t       head;
    float         kq_scale;
};

// rot_is_head adds the check that the rotation covers the whole head. falcon and plamo ask for it;
// the others may have n_rot below the head size. The checks come first, before any tensor is added
// to the context.
skeleton start(llm_build_context & b, bool rot_is_head) {
    llm_check_head_k(b);
    if (rot_is_head) {
        llm_check_rot_is_head(b);
    }
    llm_check_attention(b, b.n_embd);
    llm_check_rotation(b, b.n_rot, b.n_embd_head_v);

    skeleton s;
    s.graph    = ggml_new_graph_custom(b.ctx0, LLAMA_MAX_NODES, false);
    s.inpL     = llm_build_inp_embd(b, b.model.token_embd);
    // The result is not kept here, and llm_rope is given no position tensor by the builders, so
    // this call has to stay ahead of the first rotation.
    b.build_inp_pos();
    s.kq_mask  = b.build_inp_KQ_mask();
    // The value head size serves for Q and K too, in the reshapes and in the scale, which is why
    // the K head size is checked above.
    s.head     = b.n_embd_head_v;
    // The usual 1 / sqrt(head) of dot-product attention: a head of 64 gives 0.125. phi2 does not
    // pass this on, since it scales Q itself.
    s.kq_scale = 1.0f / sqrtf((float) s.head);
    return s;
}

// The final norm and the output head (with its bias for phi2).
ggml_cgraph * finish(llm_build_context & b, skeleton & s, llm_norm_type norm) {
    return llm_build_output_head(b, s.graph, s.inpL, norm);
}

// The parallel block's output: both branch results, then the block input, added in this order.
ggml_tensor * parallel_out(llm_build_context & b, ggml_tensor * first, ggml_tensor * second, ggml_tensor * inpL,
                           int il) {
    // Floating-point sums depend on grouping, so adding the input to one branch first could change
    // the last bits of the result.
    ggml_tensor * cur = ggml_add(b.ctx0, first, second);
    b.cb(cur, "l_out", il);
    cur = ggml_add(b.ctx0, cur, inpL);
    b.cb(cur, "l_out", il);
    return cur;
}

} // namespace

ggml_cgraph * llm_build_falcon(llm_build_context & b) {
    skeleton s = start(b, true);
    ggml_context * ctx0 = b.ctx0;

    for (int il = 0; il < b.n_layer; ++il) {
        const llama_layer & layer = b.model.layers[il];
        ggml_tensor * inpL = s.inpL;

        ggml_tensor * N = llm_build_norm(b, inpL, layer.attn_norm, layer.attn_norm_b, LLM_NORM, il);
        b.cb(N, "attn_norm", il);
        // With a second norm the attention reads that one while the feed-forward keeps reading N;
        // without it both branches read N.
        ggml_tensor * x = N;
        if (layer.attn_norm_2) {
            x = llm_build_norm(b, inpL, layer.attn_norm_2, layer.attn_norm_2_b, LLM_NORM, il);
            b.cb(x, "attn_norm_2", il);
        }

        ggml_tensor * cur = ggml_mul_mat(ctx0, layer.attn_qkv, x);
        b.cb(cur, "wqkv", il);
        const llm_qkv qkv = llm_split_qkv(b, cur, il);
        const rotary_qk qk = rotate_qk(b, qkv.q, qkv.k, s.head, b.n_rot, il);

        // The copies into the cache enter the graph before the cache is read, so a token also
        // attends to its own batch: with kv_head 10 and 4 tokens, cells 10 to 13 are written and
        // the first n_kv cells are then read.
        cur = llm_build_kv(b, s.graph, layer.attn_output, nullptr, qk.k, qkv.v, qk.q, s.kq_mask, b.n_tokens,
                           b.kv_head, b.n_kv, s.kq_scale, il);

        // This has to follow the attention, because K and V of all tokens must reach the cache and
        // the attention is shaped for n_tokens rows. Tensors are passed by address so that the
        // shortened ones replace them. x is left out since nothing reads it any more.
        if (il == b.n_layer - 1) {
            llm_keep_output_rows(b, { &cur, &inpL, &N });
        }

        ggml_tensor * ffn = llm_build_ffn(b, N, layer.ffn_up, nullptr, nullptr, nullptr, layer.ffn_down, nullptr,
                                          nullptr, LLM_FFN_GELU, LLM_FFN_SEQ, il);
        b.cb(ffn, "ffn_out", il);

        s.inpL = parallel_out(b, ffn, cur, inpL, il);
    }
    return finish(b, s, LLM_NORM);
}

ggml_cgraph * llm_build_gptneox(llm_build_context & b) {
    skeleton s = start(b, false);
    ggml_context * ctx0 = b.ctx0;
    const bool parallel = b.hparams.use_parallel_residual;

    for (int il = 0; il < b.n_layer; ++il) {
        const llama_layer & layer = b.model.layers[il];
        ggml_tensor * inpL = s.inpL;

        ggml_tensor * cur = llm_build_norm(b, inpL, layer.attn_norm, layer.attn_norm_b, LLM_NORM, il);
        b.cb(cur, "attn_norm", il);
        cur = ggml_mul_mat(ctx0, layer.attn_qkv, cur);
        b.cb(cur, "wqkv", il);
        cur = ggml_add(ctx0, cur, layer.attn_qkv_b);
        b.cb(cur, "bqkv", il);
        const llm_qkv qkv = llm_split_qkv(b, cur, il);
        const rotary_qk qk = rotate_qk(b, qkv.q, qkv.k, s.head, b.n_rot, il);

        cur = llm_build_kv(b, s.graph, layer.attn_output, layer.attn_output_b, qk.k, qkv.v, qk.q, s.kq_mask,
                           b.n_tokens, b.kv_head, b.n_kv, s.kq_scale, il);

        if (il == b.n_layer - 1) {
            // No normalised input is listed, unlike in falcon and phi2: the feed-forward below
            // makes its own norm from inpL or from a sum, both already cut to the kept rows.
            llm_keep_output_rows(b, { &cur, &inpL });
        }

        // Normalises its argument with the block's ffn_norm, so the two residual forms differ only
        // in what they pass in. The residual sum is left to the caller.
        auto feed_forward = [&](ggml_tensor * input) {
            ggml_tensor * f = llm_build_norm(b, input, layer.ffn_norm, layer.ffn_norm_b, LLM_NORM, il);
            b.cb(f, "ffn_norm", il);
            f = llm_build_ffn(b, f, layer.ffn_up, layer.ffn_up_b, nullptr, nullptr, layer.ffn_down, layer.ffn_down_b,
                              nullptr, LLM_FFN_GELU, LLM_FFN_SEQ, il);
            b.cb(f, "ffn_out", il);
            return f;
        };
        if (parallel) {
            // In the parallel form the feed-forward starts from the raw block input through its
            // own norm, not from the attention's normalised input, and does not see the attention
            // result. The sum is grouped as (feed-forward + input) + attention, unlike in
            // parallel_out.
            ggml_tensor * f = ggml_add(ctx0, feed_forward(inpL), inpL);
            b.cb(f, "ffn_out", il);
            cur = ggml_add(ctx0, f, cur);
        } else {
            // In the sequential form the attention result joins the residual first, and the
            // feed-forward reads that sum and is added to it.
            ggml_tensor * ffn_inp = ggml_add(ctx0, cur, inpL);
            b.cb(ffn_inp, "ffn_inp", il);
            cur = ggml_add(ctx0, feed_forward(ffn_inp), ffn_inp);
        }
        b.cb(cur, "l_out", il);
        s.inpL = cur;
    }
    return finish(b, s, LLM_NORM);
}

ggml_cgraph * llm_build_phi2(llm_build_context & b) {
    skeleton s = start(b, false);
    ggml_context * ctx0 = b.ctx0;

    for (int il = 0; il < b.n_layer; ++il) {
        const llama_layer & layer = b.model.layers[il];
        ggml_tensor * inpL = s.inpL;

        ggml_tensor * N = llm_build_norm(b, inpL, layer.attn_norm, layer.attn_norm_b, LLM_NORM, il);
        b.cb(N, "attn_norm", il);

        ggml_tensor * Qcur;
        ggml_tensor * Kcur;
        ggml_tensor * Vcur;
        // Model files may hold one fused projection or three separate ones; both paths leave flat
        // Q, K and V with their biases added, so the code after the branch is the same. The fused
        // form is refused without a bias because the sum below needs that tensor.
        if (layer.attn_qkv) {
            if (!layer.attn_qkv_b) {
                llm_refuse(b, llama_format("block %d has a fused Q/K/V projection without its bias", il));
            }
            ggml_tensor * cur = ggml_mul_mat(ctx0, layer.attn_qkv, N);
            b.cb(cur, "wqkv", il);
            cur = ggml_add(ctx0, cur, layer.attn_qkv_b);
            b.cb(cur, "bqkv", il);
            const llm_qkv qkv = llm_split_qkv(b, cur, il);
            Qcur = qkv.q;
            Kcur = qkv.k;
            Vcur = qkv.v;
        } else {
            Qcur = ggml_add(ctx0, ggml_mul_mat(ctx0, layer.attn_q, N), layer.attn_q_b);
            b.cb(Qcur, "Qcur", il);
            Kcur = ggml_add(ctx0, ggml_mul_mat(ctx0, layer.attn_k, N), layer.attn_k_b);
            b.cb(Kcur, "Kcur", il);
            Vcur = ggml_add(ctx0, ggml_mul_mat(ctx0, layer.attn_v, N), layer.attn_v_b);
            b.cb(Vcur, "Vcur", il);
        }

        rotary_qk qk = rotate_qk(b, Qcur, Kcur, s.head, b.n_rot, il);
        // scaled after the rotation: the attention then multiplies by 1
        qk.q = ggml_scale(ctx0, qk.q, 1.0f / sqrtf((float) s.head));
        b.cb(qk.q, "Qcur", il);

        ggml_tensor * cur = llm_build_kv(b, s.graph, layer.attn_output, layer.attn_output_b, qk.k, Vcur, qk.q,
                                         s.kq_mask, b.n_tokens, b.kv_head, b.n_kv, 1.0f, il);

        if (il == b.n_layer - 1) {
            // N must be shortened along with the other two: the feed-forward reads it, and its
            // rows have to match those of cur and inpL in the final sum.
            llm_keep_output_rows(b, { &cur, &inpL, &N });
        }

        ggml_tensor * ffn = llm_build_ffn(b, N, layer.ffn_up, layer.ffn_up_b, nullptr, nullptr, layer.ffn_down,
                                          layer.ffn_down_b, nullptr, LLM_FFN_GELU, LLM_FFN_SEQ, il);
        b.cb(ffn, "ffn_out", il);

        s.inpL = parallel_out(b, cur, ffn, inpL, il);
    }
    return finish(b, s, LLM_NORM);
}

ggml_cgraph * llm_build_plamo(llm_build_context & b) {
    skeleton s = start(b, true);

    for (int il = 0; il < b.n_layer; ++il) {
        const llama_layer & layer = b.model.layers[il];
        ggml_tensor * inpL = s.inpL;

        ggml_tensor * N = llm_build_norm(b, inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        b.cb(N, "attn_norm", il);

        ggml_tensor * Qcur = llm_project(b, layer.attn_q, nullptr, N, "Qcur", il);
        ggml_tensor * Kcur = llm_project(b, layer.attn_k, nullptr, N, "Kcur", il);
        ggml_tensor * Vcur = llm_project(b, layer.attn_v, nullptr, N, "Vcur", il);
        // The width of the reshape is n_rot and the rotated count is s.head, the reverse of the
        // other callers. The two are interchangeable only while they are equal, which is why start
        // is called with true.
        const rotary_qk qk = rotate_qk(b, Qcur, Kcur, b.n_rot, s.head, il);

        ggml_tensor * cur = llm_build_kv(b, s.graph, layer.attn_output, nullptr, qk.k, Vcur, qk.q, s.kq_mask,
                                         b.n_tokens, b.kv_head, b.n_kv, s.kq_scale, il);

        if (il == b.n_layer - 1) {
            llm_keep_output_rows(b, { &N, &cur, &inpL });
        }

        // Gated feed-forward: the gate and the up projection both read N, and SiLU is the
        // activation. No biases are passed.
        ggml_tensor * ffn = llm_build_ffn(b, N, layer.ffn_up, nullptr, layer.ffn_gate, nullptr, layer.ffn_down,
                                          nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
        b.cb(ffn, "ffn_out", il);

        s.inpL = parallel_out(b, ffn, cur, inpL, il);
    }
    // The output norm is RMS, the same kind as in the blocks; the other builders here use layer
    // norm in both places.
    return finish(b, s, LLM_NORM_RMS);
}

ggml_cgraph * llm_build_stablelm(llm_build_context & b) {
    skeleton s = start(b, false);
    ggml_context * ctx0 = b.ctx0;

    for (int il = 0; il < b.n_layer; ++il) {
        const llama_layer & layer = b.model.layers[il];
        ggml_tensor * inpL = s.inpL;

        ggml_tensor * N = llm_build_norm(b, inpL, layer.attn_norm, layer.attn_norm_b, LLM_NORM, il);
        b.cb(N, "attn_norm", il);

        ggml_tensor * Qcur = llm_project(b, layer.attn_q, layer.attn_q_b, N, "Qcur", il);
        ggml_tensor * Kcur = llm_project(b, layer.attn_k, layer.attn_k_b, N, "Kcur", il);
        ggml_tensor * Vcur = llm_project(b, layer.attn_v, layer.attn_v_b, N, "Vcur", il);

        // The reshape comes before the optional norms because ggml_norm works along the first
        // dimension; on the flat tensor it would normalise all heads of a token together.
        Qcur = ggml_reshape_3d(ctx0, Qcur, s.head, b.n_head, b.n_tokens);
        b.cb(Qcur, "Qcur", il);
        Kcur = ggml_reshape_3d(ctx0, Kcur, s.head, b.n_head_kv, b.n_tokens);
        b.cb(Kcur, "Kcur", il);
        // per-head norms: each row of the reshaped tensor is one head
        if (layer.attn_q_norm) {
            Qcur = ggml_norm(ctx0, Qcur, b.hparams.f_norm_eps);
            b.cb(Qcur, "norm", il);
            // ggml_norm has no parameters of its own, so the learned weights are multiplied in
            // afterwards. Q and K are tested separately, and a model may have either norm alone.
            Qcur = ggml_mul(ctx0, Qcur, layer.attn_q_norm);
            b.cb(Qcur, "Qcur", il);
        }
        if (layer.attn_k_norm) {
            Kcur = ggml_norm(ctx0, Kcur, b.hparams.f_norm_eps);
            b.cb(Kcur, "norm", il);
            Kcur = ggml_mul(ctx0, Kcur, layer.attn_k_norm);
            b.cb(Kcur, "Kcur", il);
        }
        // Rotation follows the norms: the weights scale single values, while the rotation mixes
        // pairs of them, so swapping the steps would give other results.
        Qcur = llm_rope(b, Qcur, b.n_rot);
        b.cb(Qcur, "Qcur", il);
        Kcur = llm_rope(b, Kcur, b.n_rot);
        b.cb(Kcur, "Kcur", il);

        ggml_tensor * cur = llm_build_kv(b, s.graph, layer.attn_output, nullptr, Kcur, Vcur, Qcur, s.kq_mask,
                                         b.n_tokens, b.kv_head, b.n_kv, s.kq_scale, il);

        if (il == b.n_layer - 1) {
            // N is included because a block without a feed-forward norm still reads it below.
            llm_keep_output_rows(b, { &cur, &inpL, &N });
        }

        // Both forms build this sum; what differs is whether the feed-forward reads it or only
        // gets added to it.
        ggml_tensor * ffn_inp = ggml_add(ctx0, cur, inpL);
        b.cb(ffn_inp, "ffn_inp", il);

        ggml_tensor * x = N; // the parallel form without a feed-forward norm
        // With the norm the block is sequential, since the feed-forward then sees the attention
        // result through ffn_inp. Without it x stays N and the block is parallel.
        if (layer.ffn_norm) {
            x = llm_build_norm(b, ffn_inp, layer.ffn_norm, layer.ffn_norm_b, LLM_NORM, il);
            b.cb(x, "ffn_norm", il);
        }
        ggml_tensor * ffn = llm_build_ffn(b, x, layer.ffn_up, nullptr, layer.ffn_gate, nullptr, layer.ffn_down,
                                          nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
        b.cb(ffn, "ffn_out", il);

        // In the parallel case this equals feed-forward(N) + attention + inpL, because ffn_inp
        // already holds the last two; adding inpL again would count it twice.
        cur = ggml_add(ctx0, ffn, ffn_inp);
        b.cb(cur, "l_out", il);
        s.inpL = cur;
    }
    return finish(b, s, LLM_NORM);
}
