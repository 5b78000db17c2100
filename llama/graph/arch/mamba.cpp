// The mamba decoder: state-space blocks without attention. Each block mixes the sequence with a
// short causal convolution and a selective scan, whose states live in the recurrent cache (one
// cell per sequence: the layer's K tensor holds the last d_conv - 1 inputs of every channel, its
// V tensor the scan state). The graph reads the states of the cells in use (zero for sequences
// that start afresh), runs the micro-batch through both operations, whose results carry the new
// states behind the outputs, and copies those back into the same cells.
//   x, z [d_inner, n_tokens]; conv states [d_conv - 1, d_inner, n_kv]; scan states [d_state, d_inner, n_kv]
#include "graph/arch/llm-arch-common.h"
#include "graph/arch/llm-builders.h"

#include "llama-impl.h"
#include "model/llama-model.h"
#include "runtime/llama-context.h"
#include "runtime/llama-kv-cache.h"

ggml_cgraph * llm_build_mamba(llm_build_context & b) {
    const llama_model & model = b.model;
    const llama_hparams & hp = b.hparams;
    const llama_kv_cache & kv = b.kv_self;
    llama_context & lctx = b.lctx;
    ggml_context * ctx0 = b.ctx0;

    ggml_cgraph * graph = ggml_new_graph_custom(ctx0, LLAMA_MAX_NODES, false);

    const int64_t d_model = b.n_embd;
    const int64_t d_conv  = hp.ssm_d_conv;
    const int64_t d_inner = hp.ssm_d_inner;
    const int64_t d_state = hp.ssm_d_state;
    const int64_t dt_rank = hp.ssm_dt_rank;
    if (2 * d_model != d_inner) {
        llm_refuse(b, llama_format("its inner size %u is not twice its embedding length %u", hp.ssm_d_inner, hp.n_embd));
    }
    if (d_conv < 2 || d_state == 0 || dt_rank == 0) {
        llm_refuse(b, llama_format("state-space sizes (convolution %u, state %u, step rank %u) leave no state",
                                   hp.ssm_d_conv, hp.ssm_d_state, hp.ssm_dt_rank));
    }
    const int64_t n_kv = b.n_kv, kv_head = b.kv_head, n_tokens = b.n_tokens;

    ggml_tensor * inpL = llm_build_inp_embd(b, model.token_embd);

    lctx.inp_s_mask = ggml_new_tensor_2d(ctx0, GGML_TYPE_F32, 1, n_kv);
    b.cb(lctx.inp_s_mask, "inp_s_mask", -1);
    ggml_set_input(lctx.inp_s_mask);
    lctx.inp_s_seq = ggml_new_tensor_2d(ctx0, GGML_TYPE_I32, n_kv, n_tokens);
    b.cb(lctx.inp_s_seq, "inp_s_seq", -1);
    ggml_set_input(lctx.inp_s_seq);

    for (int il = 0; il < b.n_layer; ++il) {
        const llama_layer & layer = model.layers[il];

        ggml_tensor * conv_cells = ggml_reshape_2d(ctx0, kv.k_l[il], (d_conv - 1) * d_inner, kv.size);
        ggml_tensor * scan_cells = ggml_reshape_2d(ctx0, kv.v_l[il], d_state * d_inner, kv.size);

        // the cells in use; a cleared one reads as zeros
        ggml_tensor * conv = ggml_view_2d(ctx0, conv_cells, conv_cells->ne[0], n_kv, conv_cells->nb[1],
                                          kv_head * conv_cells->nb[1]);
        ggml_tensor * scan = ggml_view_2d(ctx0, scan_cells, scan_cells->ne[0], n_kv, scan_cells->nb[1],
                                          kv_head * scan_cells->nb[1]);
        conv = ggml_reshape_3d(ctx0, ggml_mul(ctx0, conv, lctx.inp_s_mask), d_conv - 1, d_inner, n_kv);
        scan = ggml_reshape_3d(ctx0, ggml_mul(ctx0, scan, lctx.inp_s_mask), d_state, d_inner, n_kv);

        ggml_tensor * cur = llm_build_norm(b, inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        b.cb(cur, "attn_norm", il);

        ggml_tensor * in_proj = ggml_mul_mat(ctx0, layer.ssm_in, cur); // [2 d_inner, n_tokens]
        ggml_tensor * x = ggml_view_2d(ctx0, in_proj, d_inner, in_proj->ne[1], in_proj->nb[1], 0);
        ggml_tensor * z = ggml_view_2d(ctx0, in_proj, d_inner, in_proj->ne[1], in_proj->nb[1],
                                       d_inner * ggml_element_size(in_proj));

        // outputs, then per cell the full window of the last d_conv inputs of every channel
        ggml_tensor * conv_out = ggml_ssm_conv(ctx0, conv, x, layer.ssm_conv1d, lctx.inp_s_seq);
        const size_t es_conv = ggml_element_size(conv_out);
        ggml_build_forward_expand(
            graph, ggml_cpy(ctx0,
                            ggml_view_2d(ctx0, conv_out, d_conv - 1, d_inner * n_kv, d_conv * es_conv,
                                         (1 + d_inner * n_tokens) * es_conv), // each window without its oldest value
                            ggml_view_1d(ctx0, kv.k_l[il], n_kv * (d_conv - 1) * d_inner,
                                         kv_head * (d_conv - 1) * d_inner * es_conv)));

        x = ggml_view_2d(ctx0, conv_out, d_inner, n_tokens, d_inner * es_conv, 0);
        x = ggml_silu(ctx0, ggml_add(ctx0, x, layer.ssm_conv1d_b));

        ggml_tensor * x_proj = ggml_mul_mat(ctx0, layer.ssm_x, x); // [dt_rank + 2 d_state, n_tokens]
        const size_t es_proj = ggml_element_size(x_proj);
        ggml_tensor * dt = ggml_view_2d(ctx0, x_proj, dt_rank, n_tokens, x_proj->nb[1], 0);
        ggml_tensor * B  = ggml_view_2d(ctx0, x_proj, d_state, n_tokens, x_proj->nb[1], dt_rank * es_proj);
        ggml_tensor * C  = ggml_view_2d(ctx0, x_proj, d_state, n_tokens, x_proj->nb[1], (dt_rank + d_state) * es_proj);

        dt = ggml_add(ctx0, ggml_mul_mat(ctx0, layer.ssm_dt, dt), layer.ssm_dt_b); // [d_inner, n_tokens]

        // outputs, then the final scan state of every cell
        ggml_tensor * scan_out = ggml_ssm_scan(ctx0, scan, x, dt, layer.ssm_a, B, C, lctx.inp_s_seq);
        const size_t es_scan = ggml_element_size(scan_out);
        ggml_build_forward_expand(
            graph, ggml_cpy(ctx0, ggml_view_1d(ctx0, scan_out, d_state * d_inner * n_kv, d_inner * n_tokens * es_scan),
                            ggml_view_1d(ctx0, kv.v_l[il], d_state * d_inner * n_kv,
                                         kv_head * d_state * d_inner * ggml_element_size(scan))));

        ggml_tensor * y = ggml_view_2d(ctx0, scan_out, d_inner, n_tokens, d_inner * es_scan, 0);

        if (il == b.n_layer - 1) {
            llm_keep_output_rows(b, { &x, &y, &z, &inpL });
        }

        y = ggml_add(ctx0, y, ggml_mul(ctx0, x, layer.ssm_d)); // the skip of x
        y = ggml_mul(ctx0, y, ggml_silu(ctx0, z));

        cur = ggml_add(ctx0, ggml_mul_mat(ctx0, layer.ssm_out, y), inpL);
        b.cb(cur, "l_out", il);
        inpL = cur;
    }

    return llm_build_output_head(b, graph, inpL, LLM_NORM_RMS);
}
