// The dense feed-forward builder: up projection, gate (in parallel on the input or in sequence
// after the up projection), activation, optional activation scales, down projection, each with
// its optional bias.
#include "graph/blocks/llm-blocks.h"

ggml_tensor * llm_build_ffn(llm_build_context & b, ggml_tensor * cur, ggml_tensor * up, ggml_tensor * up_b,
                            ggml_tensor * gate, ggml_tensor * gate_b, ggml_tensor * down, ggml_tensor * down_b,
                            ggml_tensor * act_scales, llm_ffn_op_type type_op, llm_ffn_gate_type type_gate, int il) {
    ggml_context * ctx = b.ctx0;

    ggml_tensor * tmp = up ? ggml_mul_mat(ctx, up, cur) : cur;
    b.cb(tmp, "ffn_up", il);
    if (up_b) {
        tmp = ggml_add(ctx, tmp, up_b);
        b.cb(tmp, "ffn_up_b", il);
    }

    if (gate) {
        cur = ggml_mul_mat(ctx, gate, type_gate == LLM_FFN_PAR ? cur : tmp);
        b.cb(cur, "ffn_gate", il);
        if (gate_b) {
            cur = ggml_add(ctx, cur, gate_b);
            b.cb(cur, "ffn_gate_b", il);
        }
    } else {
        cur = tmp;
    }

    if (type_op == LLM_FFN_SILU) {
        cur = ggml_silu(ctx, cur);
        b.cb(cur, "ffn_silu", il);
    } else {
        cur = ggml_gelu(ctx, cur);
        b.cb(cur, "ffn_gelu", il);
        if (act_scales) {
            cur = ggml_div(ctx, cur, act_scales);
            b.cb(cur, "ffn_act", il);
        }
    }

    if (type_gate == LLM_FFN_PAR) {
        cur = ggml_mul(ctx, cur, tmp);
        b.cb(cur, "ffn_gate_par", il);
    }

    cur = ggml_mul_mat(ctx, down, cur);
    if (down_b) {
        b.cb(cur, "ffn_down", il);
        cur = ggml_add(ctx, cur, down_b);
    }
    return cur;
}
