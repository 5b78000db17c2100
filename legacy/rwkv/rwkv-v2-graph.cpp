// The RWKV v2 one-token graph: embedding row, then per block time mixing (a weighted key-value sum
// kept as numerator, denominator and running maximum exponent, so it never overflows) and channel
// mixing, then the head. Four element-wise operations the v2 library lacks are user-function nodes.
// The state tensor is read only: every new state part is a node of its own, so the caller may pass
// one buffer as input and output.
#include "rwkv-v2-context.h"

#include <cmath>

namespace {

void rwkv_v2_exp_impl(const int n, float * dst, const float * src) {
    for (int i = 0; i < n; ++i) {
        dst[i] = expf(src[i]);
    }
}

void rwkv_v2_1_minus_x_impl(const int n, float * dst, const float * src) {
    for (int i = 0; i < n; ++i) {
        dst[i] = 1.0F - src[i];
    }
}

void rwkv_v2_sigmoid_impl(const int n, float * dst, const float * src) {
    for (int i = 0; i < n; ++i) {
        dst[i] = 1.0F / (1.0F + expf(-src[i]));
    }
}

// fmaxf follows maxNum: a NaN operand yields the other one.
void rwkv_v2_max_impl(const int n, float * dst, const float * src0, const float * src1) {
    for (int i = 0; i < n; ++i) {
        dst[i] = fmaxf(src0[i], src1[i]);
    }
}

struct ggml_v2_tensor * rwkv_v2_exp(ggml_v2_context * ctx, struct ggml_v2_tensor * x) {
    return ggml_v2_map_unary_f32(ctx, x, rwkv_v2_exp_impl);
}

struct ggml_v2_tensor * rwkv_v2_1_minus_x(ggml_v2_context * ctx, struct ggml_v2_tensor * x) {
    return ggml_v2_map_unary_f32(ctx, x, rwkv_v2_1_minus_x_impl);
}

struct ggml_v2_tensor * rwkv_v2_sigmoid(ggml_v2_context * ctx, struct ggml_v2_tensor * x) {
    return ggml_v2_map_unary_f32(ctx, x, rwkv_v2_sigmoid_impl);
}

struct ggml_v2_tensor * rwkv_v2_max(ggml_v2_context * ctx, struct ggml_v2_tensor * x, struct ggml_v2_tensor * y) {
    return ggml_v2_map_binary_f32(ctx, x, y, rwkv_v2_max_impl);
}

// Zero mean and unit variance per row (the library's 1e-5 inside the root), then scale and shift.
struct ggml_v2_tensor * rwkv_v2_layer_norm(ggml_v2_context * ctx, struct ggml_v2_tensor * x,
                                           struct ggml_v2_tensor * weight, struct ggml_v2_tensor * bias) {
    return ggml_v2_add(ctx, ggml_v2_mul(ctx, ggml_v2_norm(ctx, x), weight), bias);
}

// x * mix + prev * (1 - mix): the token shift, interpolating between this and the last token.
struct ggml_v2_tensor * rwkv_v2_mix(ggml_v2_context * ctx, struct ggml_v2_tensor * x, struct ggml_v2_tensor * prev,
                                    struct ggml_v2_tensor * mix) {
    return ggml_v2_add(ctx, ggml_v2_mul(ctx, x, mix), ggml_v2_mul(ctx, prev, rwkv_v2_1_minus_x(ctx, mix)));
}

} // namespace

int rwkv_v2_max_layers() {
    const int by_nodes = (GGML_V2_MAX_NODES - k_rwkv_v2_graph_nodes_fixed) / k_rwkv_v2_graph_nodes_per_block;
    const int by_leafs = (GGML_V2_MAX_NODES - k_rwkv_v2_graph_leafs_fixed) / k_rwkv_v2_graph_leafs_per_block;
    return by_nodes < by_leafs ? by_nodes : by_leafs;
}

void rwkv_v2_build_graph(ggml_v2_context * ctx, const rwkv_v2_model & model, int n_threads, rwkv_v2_graph & graph) {
    const int64_t n_embed = model.n_embed;
    const int     n_layer = model.n_layer;

    graph.state       = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, n_layer * k_rwkv_v2_state_parts * n_embed);
    graph.token_index = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_I32, 1);

    // One part of block i's state, as a view into the input.
    const auto part = [&](int i, rwkv_v2_state_part p) {
        const size_t offset_floats = size_t(k_rwkv_v2_state_parts * i + p) * size_t(n_embed);
        return ggml_v2_view_1d(ctx, graph.state, n_embed, offset_floats * sizeof(float));
    };

    struct ggml_v2_tensor * x = ggml_v2_get_rows(ctx, model.emb, graph.token_index);
    x = rwkv_v2_layer_norm(ctx, x, model.ln0_weight, model.ln0_bias);

    graph.state_parts.assign(size_t(k_rwkv_v2_state_parts) * size_t(n_layer), nullptr);
    for (int i = 0; i < n_layer; ++i) {
        const rwkv_v2_layer &    layer = model.layers[size_t(i)];
        struct ggml_v2_tensor ** out   = &graph.state_parts[size_t(k_rwkv_v2_state_parts * i)];

        // Time mixing.
        {
            struct ggml_v2_tensor * xn   = rwkv_v2_layer_norm(ctx, x, layer.ln1_weight, layer.ln1_bias);
            struct ggml_v2_tensor * prev = part(i, ATT_PREV_X);
            struct ggml_v2_tensor * xk   = rwkv_v2_mix(ctx, xn, prev, layer.att_time_mix_k);
            struct ggml_v2_tensor * xv   = rwkv_v2_mix(ctx, xn, prev, layer.att_time_mix_v);
            struct ggml_v2_tensor * xr   = rwkv_v2_mix(ctx, xn, prev, layer.att_time_mix_r);
            out[ATT_PREV_X]              = xn;

            struct ggml_v2_tensor * r = rwkv_v2_sigmoid(ctx, ggml_v2_mul_mat(ctx, layer.att_receptance, xr));
            struct ggml_v2_tensor * k = ggml_v2_mul_mat(ctx, layer.att_key, xk);
            struct ggml_v2_tensor * v = ggml_v2_mul_mat(ctx, layer.att_value, xv);

            struct ggml_v2_tensor * aa = part(i, ATT_NUM);
            struct ggml_v2_tensor * bb = part(i, ATT_DEN);
            struct ggml_v2_tensor * pp = part(i, ATT_MAX);

            // This token's output: the sum so far plus the current key with its bonus.
            struct ggml_v2_tensor * ww  = ggml_v2_add(ctx, layer.att_time_first, k);
            struct ggml_v2_tensor * qq  = rwkv_v2_max(ctx, pp, ww);
            struct ggml_v2_tensor * e1  = rwkv_v2_exp(ctx, ggml_v2_sub(ctx, pp, qq));
            struct ggml_v2_tensor * e2  = rwkv_v2_exp(ctx, ggml_v2_sub(ctx, ww, qq));
            struct ggml_v2_tensor * wkv = ggml_v2_div(ctx, ggml_v2_add(ctx, ggml_v2_mul(ctx, e1, aa), ggml_v2_mul(ctx, e2, v)),
                                                      ggml_v2_add(ctx, ggml_v2_mul(ctx, e1, bb), e2));

            // The state for the next token: the old sum decayed, plus the current key.
            ww            = ggml_v2_add(ctx, pp, layer.att_time_decay);
            qq            = rwkv_v2_max(ctx, ww, k);
            e1            = rwkv_v2_exp(ctx, ggml_v2_sub(ctx, ww, qq));
            e2            = rwkv_v2_exp(ctx, ggml_v2_sub(ctx, k, qq));
            out[ATT_NUM]  = ggml_v2_add(ctx, ggml_v2_mul(ctx, e1, aa), ggml_v2_mul(ctx, e2, v));
            out[ATT_DEN]  = ggml_v2_add(ctx, ggml_v2_mul(ctx, e1, bb), e2);
            out[ATT_MAX]  = qq;

            x = ggml_v2_add(ctx, x, ggml_v2_mul_mat(ctx, layer.att_output, ggml_v2_mul(ctx, r, wkv)));
        }

        // Channel mixing.
        {
            struct ggml_v2_tensor * xn   = rwkv_v2_layer_norm(ctx, x, layer.ln2_weight, layer.ln2_bias);
            struct ggml_v2_tensor * prev = part(i, FFN_PREV_X);
            struct ggml_v2_tensor * xk   = rwkv_v2_mix(ctx, xn, prev, layer.ffn_time_mix_k);
            struct ggml_v2_tensor * xr   = rwkv_v2_mix(ctx, xn, prev, layer.ffn_time_mix_r);
            out[FFN_PREV_X]              = xn;

            struct ggml_v2_tensor * r = rwkv_v2_sigmoid(ctx, ggml_v2_mul_mat(ctx, layer.ffn_receptance, xr));
            struct ggml_v2_tensor * k = ggml_v2_sqr(ctx, ggml_v2_relu(ctx, ggml_v2_mul_mat(ctx, layer.ffn_key, xk)));
            x = ggml_v2_add(ctx, x, ggml_v2_mul(ctx, r, ggml_v2_mul_mat(ctx, layer.ffn_value, k)));
        }
    }

    x            = rwkv_v2_layer_norm(ctx, x, model.ln_out_weight, model.ln_out_bias);
    graph.logits = ggml_v2_mul_mat(ctx, model.head, x);

    graph.cgraph            = std::make_unique<ggml_v2_cgraph>(ggml_v2_build_forward(graph.logits));
    graph.cgraph->n_threads = n_threads < 1 ? 1 : n_threads;
    for (struct ggml_v2_tensor * state_part : graph.state_parts) {
        ggml_v2_build_forward_expand(graph.cgraph.get(), state_part);
    }
}
