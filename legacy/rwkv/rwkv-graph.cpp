// The RWKV v3 graph builders and their estimate twins. The twins must create, in the builders'
// order, exactly the tensors the builders create: a change to one needs the same change to the other.
// Below n is n_embed and L the number of tokens of a graph.
#include "rwkv-graph.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

// ---------------------------------------------------------------------------------------------
// Element-wise functions the v3 library has no operation for.

void rwkv_exp_impl(int n, float * dst, const float * src) {
    // The engine hands these callbacks n values of a row at a time; since each element depends on
    // its own inputs alone, how the work is split cannot change a result.
    for (int i = 0; i < n; ++i) {
        // In this file the arguments are a value minus a maximum that includes it, so they are at
        // most 0 and the result stays within 0 to 1 instead of overflowing.
        dst[i] = expf(src[i]);
    }
}

void rwkv_1_minus_x_impl(int n, float * dst, const float * src) {
    for (int i = 0; i < n; ++i) {
        dst[i] = 1.0f - src[i];
    }
}

void rwkv_sigmoid_impl(int n, float * dst, const float * src) {
    for (int i = 0; i < n; ++i) {
        // Extreme inputs end at the limits, not in NaN: at −100 expf(100) overflows to infinity
        // and the quotient is 0; at 0 the result is 0.5; at 100 it rounds to 1.
        dst[i] = 1.0f / (1.0f + expf(-src[i]));
    }
}

void rwkv_max_impl(int n, float * dst, const float * a, const float * b) {
    for (int i = 0; i < n; ++i) {
        dst[i] = fmaxf(a[i], b[i]);
    }
}

static ggml_v3_tensor * rwkv_exp(ggml_v3_context * ctx, ggml_v3_tensor * x) {
    return ggml_v3_map_unary_f32(ctx, x, rwkv_exp_impl);
}

// The result is a new tensor. That matters because rwkv_mix passes a model weight here, which
// later graphs read again.
static ggml_v3_tensor * rwkv_1_minus_x(ggml_v3_context * ctx, ggml_v3_tensor * x) {
    return ggml_v3_map_unary_f32(ctx, x, rwkv_1_minus_x_impl);
}

static ggml_v3_tensor * rwkv_sigmoid(ggml_v3_context * ctx, ggml_v3_tensor * x) {
    return ggml_v3_map_unary_f32(ctx, x, rwkv_sigmoid_impl);
}

// An element-wise maximum of two tensors, which must have the same shape: nothing is broadcast
// here.
static ggml_v3_tensor * rwkv_max(ggml_v3_context * ctx, ggml_v3_tensor * a, ggml_v3_tensor * b) {
    return ggml_v3_map_binary_f32(ctx, a, b, rwkv_max_impl);
}

// ---------------------------------------------------------------------------------------------
// Builders. Evaluation order of function arguments is unspecified, so every node is created in a
// statement of its own: the twins count them in this order.

static ggml_v3_tensor * rwkv_layer_norm(ggml_v3_context * ctx, ggml_v3_tensor * x, ggml_v3_tensor * weight,
                                        ggml_v3_tensor * bias) {
    x = ggml_v3_norm(ctx, x, 1e-5f);
    // The norm has just created a tensor of its own, so scaling and shifting in place leave the
    // caller's x as it was. The residual sums rely on that: they add to the x from before the
    // norm.
    x = ggml_v3_mul_inplace(ctx, x, weight);
    return ggml_v3_add_inplace(ctx, x, bias);
}

// Token shift: x becomes its layer norm, x_prev the normalised input of the token before each
// token (the carried state for the first), carry the last token's, for the next call.
static ggml_v3_tensor * rwkv_carry_x(ggml_v3_context * ctx, ggml_v3_tensor * weight, ggml_v3_tensor * bias,
                                     ggml_v3_tensor *& x, ggml_v3_tensor *& x_prev, ggml_v3_tensor *& carry) {
    // x, x_prev and carry are references to pointers. Only the caller's handles move on to new
    // nodes; the incoming carry tensor is read but never written.
    const size_t n = size_t(x->ne[0]);
    const size_t L = size_t(x->ne[1]);
    if (L == 1) {
        x      = rwkv_layer_norm(ctx, x, weight, bias);
        // The old carry must be taken before carry is pointed at the new x, otherwise the token
        // would be mixed with itself instead of with its predecessor.
        x_prev = carry;
        carry  = x;
        return carry;
    }
    // With several tokens, bias and weight are first spread to the n × L shape of x. Bias comes
    // first, the order the twin counts them in.
    ggml_v3_tensor * bias_rows   = ggml_v3_repeat(ctx, bias, x);
    ggml_v3_tensor * weight_rows = ggml_v3_repeat(ctx, weight, x);
    x      = rwkv_layer_norm(ctx, x, weight_rows, bias_rows);
    // x_prev is x moved down by one row, with the carry in the freed row 0. With n = 4 and L = 3,
    // the carry fills floats 0–3 and floats 0–7 of x land at 4–11, from byte 16 on.
    x_prev = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, int64_t(n), int64_t(L));
    x_prev = ggml_v3_set_1d_inplace(ctx, x_prev, carry, 0);
    ggml_v3_tensor * leading = ggml_v3_view_1d(ctx, x, int64_t(n * (L - 1)), 0);
    x_prev = ggml_v3_set_1d_inplace(ctx, x_prev, leading, n * sizeof(float));
    // A view, not a copy: the new carry is the last row of x (byte 32 for n = 4, L = 3), so the
    // normalised x must not be altered in place while the carry is still to be read.
    carry  = ggml_v3_view_1d(ctx, x, int64_t(n), n * (L - 1) * sizeof(float));
    return carry;
}

// x ⊙ mix + x_prev ⊙ (1 − mix).
static ggml_v3_tensor * rwkv_mix(ggml_v3_context * ctx, ggml_v3_tensor * x, ggml_v3_tensor * x_prev,
                                 ggml_v3_tensor * mix) {
    // With mix = 0.25, x = 8 and x_prev = 4 the outcome is 8 · 0.25 + 4 · 0.75 = 5.
    ggml_v3_tensor * keep      = rwkv_1_minus_x(ctx, mix);
    ggml_v3_tensor * from_prev = ggml_v3_mul(ctx, x_prev, keep);
    ggml_v3_tensor * from_x    = ggml_v3_mul(ctx, x, mix);
    // The sum reuses the fresh product from_x, so x and x_prev stay intact for the other mixes
    // that read them.
    return ggml_v3_add_inplace(ctx, from_x, from_prev);
}

// Builds the gate r (after the sigmoid), k and v for the whole of x at once, one row per token.
// None of them depends on the running sums, so only the WKV step needs the tokens in order.
static void rwkv_att_rkv(ggml_v3_context * ctx, const rwkv_layer & layer, ggml_v3_tensor * x, ggml_v3_tensor * x_prev,
                         ggml_v3_tensor *& r, ggml_v3_tensor *& k, ggml_v3_tensor *& v) {
    ggml_v3_tensor * xk = rwkv_mix(ctx, x, x_prev, layer.att_time_mix_k);
    ggml_v3_tensor * xv = rwkv_mix(ctx, x, x_prev, layer.att_time_mix_v);
    ggml_v3_tensor * xr = rwkv_mix(ctx, x, x_prev, layer.att_time_mix_r);

    r = rwkv_sigmoid(ctx, ggml_v3_mul_mat(ctx, layer.att_receptance, xr));
    k = ggml_v3_mul_mat(ctx, layer.att_key, xk);
    v = ggml_v3_mul_mat(ctx, layer.att_value, xv);
}

// e1 ⊙ acc + e2 ⊙ v, the product with v first, the sum in place.
static ggml_v3_tensor * rwkv_weighted(ggml_v3_context * ctx, ggml_v3_tensor * e1, ggml_v3_tensor * acc,
                                      ggml_v3_tensor * e2, ggml_v3_tensor * v) {
    // Both products are new tensors, and the in-place sum overwrites only from_acc. rwkv_att_wkv
    // depends on this, because it uses e1, e2 and the old num again after the call.
    ggml_v3_tensor * from_v   = ggml_v3_mul(ctx, e2, v);
    ggml_v3_tensor * from_acc = ggml_v3_mul(ctx, e1, acc);
    return ggml_v3_add_inplace(ctx, from_acc, from_v);
}

// One token's WKV: every exponential is taken relative to the running maximum, so none exceeds 1.
static ggml_v3_tensor * rwkv_att_wkv(ggml_v3_context * ctx, ggml_v3_tensor * att_time_first,
                                     ggml_v3_tensor * att_time_decay, ggml_v3_tensor * k, ggml_v3_tensor * v,
                                     ggml_v3_tensor *& num, ggml_v3_tensor *& den, ggml_v3_tensor *& max) {
    // num and den are kept divided by e^max. The first half computes this token's output with
    // time_first as the bonus on its own key and leaves the state alone; the second half decays
    // the state and adds the token to it.
    ggml_v3_tensor * ww = ggml_v3_add(ctx, att_time_first, k);
    // With max = 0 and ww = 2, qq is 2, e1 = e^−2 ≈ 0.135 and e2 = 1, so the output is (0.135 ·
    // num + v) / (0.135 · den + 1). The common factor e^qq cancels in the quotient.
    ggml_v3_tensor * qq = rwkv_max(ctx, max, ww);
    ggml_v3_tensor * e1 = rwkv_exp(ctx, ggml_v3_sub(ctx, max, qq));
    ggml_v3_tensor * e2 = rwkv_exp(ctx, ggml_v3_sub(ctx, ww, qq));

    ggml_v3_tensor * a = rwkv_weighted(ctx, e1, num, e2, v);
    ggml_v3_tensor * b = ggml_v3_add_inplace(ctx, ggml_v3_mul(ctx, e1, den), e2);

    // The decay is added to the exponent, which multiplies the old sums by e^decay. This must
    // start from the old max, so max is replaced only at the end.
    ww = ggml_v3_add(ctx, max, att_time_decay);
    qq = rwkv_max(ctx, ww, k);
    e1 = rwkv_exp(ctx, ggml_v3_sub(ctx, ww, qq));
    e2 = rwkv_exp(ctx, ggml_v3_sub(ctx, k, qq));

    // The new sums are relative to the new qq, so num, den and max have to be replaced together; a
    // state with one of them from another token would be scaled wrongly.
    num = rwkv_weighted(ctx, e1, num, e2, v);
    den = ggml_v3_add_inplace(ctx, ggml_v3_mul(ctx, e1, den), e2);
    max = qq;

    return ggml_v3_div(ctx, a, b);
}

// x is a copy of the caller's pointer, so the caller keeps its residual input, while state comes
// back pointing at the nodes of the new state. There is a single WKV step for the whole of x,
// which suits a graph of one token.
static ggml_v3_tensor * rwkv_att(ggml_v3_context * ctx, ggml_v3_tensor * x, const rwkv_layer & layer,
                                 rwkv_layer_state & state) {
    ggml_v3_tensor * x_prev;
    rwkv_carry_x(ctx, layer.ln1_weight, layer.ln1_bias, x, x_prev, state.att_prev_x);

    ggml_v3_tensor *r, *k, *v;
    rwkv_att_rkv(ctx, layer, x, x_prev, r, k, v);

    ggml_v3_tensor * wkv =
        rwkv_att_wkv(ctx, layer.att_time_first, layer.att_time_decay, k, v, state.att_num, state.att_den, state.att_max);
    return ggml_v3_mul_mat(ctx, layer.att_output, ggml_v3_mul(ctx, r, wkv));
}

// Handles one token or many alike, since the only link between tokens is the shift in
// rwkv_carry_x; both builders therefore share it.
static ggml_v3_tensor * rwkv_ffn(ggml_v3_context * ctx, ggml_v3_tensor * x, const rwkv_layer & layer,
                                 rwkv_layer_state & state) {
    ggml_v3_tensor * x_prev;
    rwkv_carry_x(ctx, layer.ln2_weight, layer.ln2_bias, x, x_prev, state.ffn_prev_x);

    ggml_v3_tensor * xk = rwkv_mix(ctx, x, x_prev, layer.ffn_time_mix_k);
    ggml_v3_tensor * xr = rwkv_mix(ctx, x, x_prev, layer.ffn_time_mix_r);

    ggml_v3_tensor * r = rwkv_sigmoid(ctx, ggml_v3_mul_mat(ctx, layer.ffn_receptance, xr));
    // The product is a new tensor, so the ReLU and the square can both work in place: −3 becomes
    // 0, 3 becomes 9.
    ggml_v3_tensor * k = ggml_v3_sqr_inplace(ctx, ggml_v3_relu_inplace(ctx, ggml_v3_mul_mat(ctx, layer.ffn_key, xk)));
    return ggml_v3_mul_inplace(ctx, r, ggml_v3_mul_mat(ctx, layer.ffn_value, k));
}

// The outputs must not share storage with the inputs of the same layer. Expanding ffn_prev_x pulls
// in the attention part, but the feed-forward mixing that reads the incoming ffn_prev_x joins the
// graph only later; a shared tensor would already be overwritten by then.
static void rwkv_copy_state(ggml_v3_context * ctx, ggml_v3_cgraph * cgraph, const rwkv_layer_state & from,
                            const rwkv_layer_state & to) {
    ggml_v3_build_forward_expand(cgraph, ggml_v3_cpy(ctx, from.ffn_prev_x, to.ffn_prev_x));
    ggml_v3_build_forward_expand(cgraph, ggml_v3_cpy(ctx, from.att_prev_x, to.att_prev_x));
    ggml_v3_build_forward_expand(cgraph, ggml_v3_cpy(ctx, from.att_num, to.att_num));
    ggml_v3_build_forward_expand(cgraph, ggml_v3_cpy(ctx, from.att_den, to.att_den));
    ggml_v3_build_forward_expand(cgraph, ggml_v3_cpy(ctx, from.att_max, to.att_max));
}

// The counts are a snapshot of how far the graph has grown, so the place of the call in the
// builder decides what they cover.
static void rwkv_count_nodes(const ggml_v3_cgraph * cgraph, size_t * nodes, size_t * leafs) {
    *nodes = size_t(cgraph->n_nodes);
    *leafs = size_t(cgraph->n_leafs);
}

// One token's graph. Nodes hang loose until something is expanded: each layer's state copies pull
// in the work they depend on, and the logits copy at the end pulls in the rest.
bool rwkv_build_serial_graph(ggml_v3_context * ctx, const rwkv_model & model, ggml_v3_tensor * tokens,
                             const rwkv_layer_state * inputs, const rwkv_layer_state * outputs,
                             ggml_v3_tensor * logits, ggml_v3_cgraph * cgraph, size_t * pre_logits_nodes,
                             size_t * pre_logits_leafs, size_t * post_logits_nodes, size_t * post_logits_leafs) {
    ggml_v3_tensor * x = ggml_v3_get_rows(ctx, model.emb, tokens);
    x                  = rwkv_layer_norm(ctx, x, model.ln0_weight, model.ln0_bias);

    for (size_t i = 0; i < model.header.n_layer; ++i) {
        const rwkv_layer & layer = model.layers[i];
        // A copy of the handles: the builders repoint its fields to new nodes while inputs[i]
        // keeps naming the incoming state.
        rwkv_layer_state   state = inputs[i];

        // Adding in place is possible because the attention result depends on the norm of x, so
        // the old x has been read before the sum overwrites it.
        x = ggml_v3_add_inplace(ctx, x, rwkv_att(ctx, x, layer, state));
        x = ggml_v3_add_inplace(ctx, x, rwkv_ffn(ctx, x, layer, state));
        rwkv_copy_state(ctx, cgraph, state, outputs[i]);
    }
    // Up to here only state copies were expanded. The nodes counted so far yield every output
    // state, but leave out the last layer's feed-forward result, which only the logits need.
    rwkv_count_nodes(cgraph, pre_logits_nodes, pre_logits_leafs);

    x = rwkv_layer_norm(ctx, x, model.ln_out_weight, model.ln_out_bias);
    ggml_v3_build_forward_expand(cgraph, ggml_v3_cpy(ctx, ggml_v3_mul_mat(ctx, model.head, x), logits));
    rwkv_count_nodes(cgraph, post_logits_nodes, post_logits_leafs);
    return true;
}

// Same result path as the serial graph, with the matrix products done for all tokens together.
// tokens must hold at least one id: L − 1 is unsigned and would wrap for L = 0.
bool rwkv_build_sequence_graph(ggml_v3_context * ctx, const rwkv_model & model, ggml_v3_tensor * tokens,
                               const rwkv_layer_state * inputs, const rwkv_layer_state * outputs,
                               ggml_v3_tensor * logits, ggml_v3_cgraph * cgraph, size_t * pre_logits_nodes,
                               size_t * pre_logits_leafs, size_t * post_logits_nodes, size_t * post_logits_leafs) {
    const size_t n = model.header.n_embed;
    const size_t L = size_t(tokens->ne[0]);

    ggml_v3_tensor * x         = ggml_v3_get_rows(ctx, model.emb, tokens);
    ggml_v3_tensor * ln0_bias  = ggml_v3_repeat(ctx, model.ln0_bias, x);
    ggml_v3_tensor * ln0_weight = ggml_v3_repeat(ctx, model.ln0_weight, x);
    x                          = rwkv_layer_norm(ctx, x, ln0_weight, ln0_bias);

    for (size_t i = 0; i < model.header.n_layer; ++i) {
        const rwkv_layer & layer = model.layers[i];
        rwkv_layer_state   state = inputs[i];

        // rwkv_carry_x repoints the handle it is given, so it gets x0, and x stays the residual
        // input for the sum below.
        ggml_v3_tensor * x0 = x;
        ggml_v3_tensor * x_prev;
        rwkv_carry_x(ctx, layer.ln1_weight, layer.ln1_bias, x0, x_prev, state.att_prev_x);

        ggml_v3_tensor *r, *k, *v;
        rwkv_att_rkv(ctx, layer, x0, x_prev, r, k, v);
        // r reads x_prev through its mix, but the WKV step does not depend on r. Without this line
        // r would join the graph after the loop and see overwritten rows; k and v come in with the
        // first token's copy, ahead of its write.
        ggml_v3_build_forward_expand(cgraph, r);

        // Only the WKV step runs token by token; its results overwrite x_prev, whose own values
        // were consumed by the mixing above (those nodes are already in the graph).
        for (size_t t = 0; t < L; ++t) {
            // Row t of the n × L results: with n = 4 and t = 2 the offset is 32 bytes.
            const size_t     offset = n * t * sizeof(float);
            ggml_v3_tensor * kt     = ggml_v3_view_1d(ctx, k, int64_t(n), offset);
            ggml_v3_tensor * vt     = ggml_v3_view_1d(ctx, v, int64_t(n), offset);
            ggml_v3_tensor * xt     = ggml_v3_view_1d(ctx, x_prev, int64_t(n), offset);
            // The state handles are replaced on each pass, so token t builds on the sums token t −
            // 1 left, and after the loop they name the state after the last token.
            ggml_v3_tensor * wkv    = rwkv_att_wkv(ctx, layer.att_time_first, layer.att_time_decay, kt, vt,
                                                   state.att_num, state.att_den, state.att_max);
            ggml_v3_build_forward_expand(cgraph, ggml_v3_cpy(ctx, wkv, xt));
        }

        // x_prev now holds the WKV rows. No graph edge ties this read to the copies that wrote
        // them; it comes after them only because the loop expanded them first.
        x = ggml_v3_add_inplace(ctx, x, ggml_v3_mul_mat(ctx, layer.att_output, ggml_v3_mul(ctx, r, x_prev)));
        x = ggml_v3_add_inplace(ctx, x, rwkv_ffn(ctx, x, layer, state));
        rwkv_copy_state(ctx, cgraph, state, outputs[i]);
    }
    rwkv_count_nodes(cgraph, pre_logits_nodes, pre_logits_leafs);

    // Only the last token's row goes on to the head, so the logits have the same size as in the
    // serial graph. As the row is a single vector, the final norm needs no repeated weights.
    x = ggml_v3_view_1d(ctx, x, int64_t(n), n * (L - 1) * sizeof(float));
    x = rwkv_layer_norm(ctx, x, model.ln_out_weight, model.ln_out_bias);
    ggml_v3_build_forward_expand(cgraph, ggml_v3_cpy(ctx, ggml_v3_mul_mat(ctx, model.head, x), logits));
    rwkv_count_nodes(cgraph, post_logits_nodes, post_logits_leafs);
    return true;
}

size_t rwkv_graph_room(size_t n_layer, size_t sequence_len) {
    // Per block: about 60 nodes outside the WKV step, 36 per token inside it (views and copy
    // included); doubled for the leaves' share and a margin. A graph counts its nodes in an int.
    const size_t per_block_cap = (size_t(INT32_MAX) / 2 - 64) / std::max<size_t>(n_layer, 1);
    // Returns 0 when the graph would be too large. The first test keeps the subtraction in the
    // second from wrapping, and both run before the products below, which therefore cannot
    // overflow. With 32 layers the cap is 33554429 and the longest sequence 838859.
    if (per_block_cap < 64 || sequence_len > (per_block_cap - 64) / 40) {
        return 0;
    }
    // For 32 layers and 64 tokens: 2 · (32 · (64 + 2560) + 64) = 168064, used unless
    // RWKV_MAX_NODES is larger.
    const size_t needed = 2 * (n_layer * (64 + 40 * sequence_len) + 64);
    return std::max<size_t>(RWKV_MAX_NODES, needed);
}

// ---------------------------------------------------------------------------------------------
// Estimate twins.

static rwkv_future_tensor rwkv_future_layer_norm(rwkv_future_ctx & ctx, rwkv_future_tensor x,
                                                 const rwkv_future_tensor & weight, const rwkv_future_tensor & bias) {
    // One call per builder node: the norm, the scale, the shift. Weight and bias are taken only to
    // keep the signature parallel to the builder's.
    x = x.dup(ctx); // norm
    x = x.inplace(ctx);
    x = x.inplace(ctx);
    (void) weight;
    (void) bias;
    return x;
}

static rwkv_future_tensor rwkv_future_carry_x(rwkv_future_ctx & ctx, const rwkv_future_tensor & weight,
                                              const rwkv_future_tensor & bias, rwkv_future_tensor & x,
                                              rwkv_future_tensor & x_prev, rwkv_future_tensor & carry) {
    // Has to pick the same branch as the builder's test for L == 1, since the two branches create
    // different numbers of tensors.
    if (x.height == 1) {
        x      = rwkv_future_layer_norm(ctx, x, weight, bias);
        x_prev = carry;
        carry  = x;
        return carry;
    }
    const size_t       n           = x.width;
    const size_t       L           = x.height;
    rwkv_future_tensor bias_rows   = x.dup(ctx); // repeat: the target's shape
    rwkv_future_tensor weight_rows = x.dup(ctx);
    x      = rwkv_future_layer_norm(ctx, x, weight_rows, bias_rows);
    x_prev = ctx.alloc(GGML_V3_TYPE_F32, n, L);
    x_prev = x_prev.set_inplace(ctx, carry);
    // The argument is evaluated before the call, so the view is counted ahead of the set, as the
    // builder creates it.
    x_prev = x_prev.set_inplace(ctx, x.subview(ctx, n * (L - 1)));
    carry  = x.subview(ctx, n);
    return carry;
}

static rwkv_future_tensor rwkv_future_mix(rwkv_future_ctx & ctx, const rwkv_future_tensor & x,
                                          const rwkv_future_tensor & x_prev, rwkv_future_tensor mix) {
    rwkv_future_tensor keep      = mix.fn(ctx);
    // The description returned is dropped: the product matters for what it adds to ctx, and the
    // sum goes on from the other product.
    x_prev.consume(ctx, keep);
    return x.consume(ctx, mix).inplace(ctx);
}

static void rwkv_future_att_rkv(rwkv_future_ctx & ctx, const rwkv_future_layer & layer, const rwkv_future_tensor & x,
                                const rwkv_future_tensor & x_prev, rwkv_future_tensor & r, rwkv_future_tensor & k,
                                rwkv_future_tensor & v) {
    // The order k, v, r for the mixes and r, k, v for the products repeats rwkv_att_rkv.
    const rwkv_future_tensor xk = rwkv_future_mix(ctx, x, x_prev, layer.att_time_mix_k);
    const rwkv_future_tensor xv = rwkv_future_mix(ctx, x, x_prev, layer.att_time_mix_v);
    const rwkv_future_tensor xr = rwkv_future_mix(ctx, x, x_prev, layer.att_time_mix_r);

    rwkv_future_tensor receptance = layer.att_receptance;
    rwkv_future_tensor key        = layer.att_key;
    rwkv_future_tensor value      = layer.att_value;
    r = receptance.combine(ctx, xr).fn(ctx);
    k = key.combine(ctx, xk);
    v = value.combine(ctx, xv);
}

static rwkv_future_tensor rwkv_future_weighted(rwkv_future_ctx & ctx, rwkv_future_tensor e1,
                                               const rwkv_future_tensor & acc, rwkv_future_tensor e2,
                                               const rwkv_future_tensor & v) {
    // The product with v is counted first, as in rwkv_weighted; the second line stands for the
    // product with acc and the sum in place.
    e2.consume(ctx, v);
    return e1.consume(ctx, acc).inplace(ctx);
}

static rwkv_future_tensor rwkv_future_att_wkv(rwkv_future_ctx & ctx, rwkv_future_tensor time_first,
                                              const rwkv_future_tensor & time_decay, rwkv_future_tensor k,
                                              const rwkv_future_tensor & v, rwkv_future_tensor & num,
                                              rwkv_future_tensor & den, rwkv_future_tensor & max) {
    rwkv_future_tensor ww = time_first.consume(ctx, k);
    // Stands for the element-wise maximum, which has the shape of its first operand; ww needs no
    // mention.
    rwkv_future_tensor qq = max.fn(ctx);
    rwkv_future_tensor e1 = max.consume(ctx, qq).fn(ctx);
    rwkv_future_tensor e2 = ww.consume(ctx, qq).fn(ctx);

    rwkv_future_tensor a = rwkv_future_weighted(ctx, e1, num, e2, v);
    // Matches b: a new product of e1 and den, then e2 added in place.
    rwkv_future_tensor b = e1.consume(ctx, den).inplace(ctx);

    ww = max.consume(ctx, time_decay);
    qq = ww.fn(ctx);
    e1 = ww.consume(ctx, qq).fn(ctx);
    e2 = k.consume(ctx, qq).fn(ctx);

    // The state descriptions move on here as the builder's handles do, so a following token is
    // counted from the updated state.
    num = rwkv_future_weighted(ctx, e1, num, e2, v);
    den = e1.consume(ctx, den).inplace(ctx);
    max = qq;

    return a.consume(ctx, b);
}

static rwkv_future_tensor rwkv_future_att(rwkv_future_ctx & ctx, rwkv_future_tensor x, const rwkv_future_layer & layer,
                                          rwkv_future_state & state) {
    rwkv_future_tensor x_prev;
    rwkv_future_carry_x(ctx, layer.ln1_weight, layer.ln1_bias, x, x_prev, state.att_prev_x);

    rwkv_future_tensor r, k, v;
    rwkv_future_att_rkv(ctx, layer, x, x_prev, r, k, v);

    rwkv_future_tensor wkv = rwkv_future_att_wkv(ctx, layer.att_time_first, layer.att_time_decay, k, v, state.att_num,
                                                 state.att_den, state.att_max);
    rwkv_future_tensor output = layer.att_output;
    return output.combine(ctx, r.consume(ctx, wkv));
}

static rwkv_future_tensor rwkv_future_ffn(rwkv_future_ctx & ctx, rwkv_future_tensor x, const rwkv_future_layer & layer,
                                          rwkv_future_state & state) {
    rwkv_future_tensor x_prev;
    rwkv_future_carry_x(ctx, layer.ln2_weight, layer.ln2_bias, x, x_prev, state.ffn_prev_x);

    const rwkv_future_tensor xk = rwkv_future_mix(ctx, x, x_prev, layer.ffn_time_mix_k);
    const rwkv_future_tensor xr = rwkv_future_mix(ctx, x, x_prev, layer.ffn_time_mix_r);

    rwkv_future_tensor receptance = layer.ffn_receptance;
    rwkv_future_tensor key        = layer.ffn_key;
    rwkv_future_tensor value      = layer.ffn_value;
    rwkv_future_tensor r          = receptance.combine(ctx, xr).fn(ctx);
    // The product, then the ReLU and the square, both in place.
    rwkv_future_tensor k          = key.combine(ctx, xk).inplace(ctx).inplace(ctx);
    // A separate statement because the builder creates this product before the in-place
    // multiplication into r.
    value.combine(ctx, k);
    return r.inplace(ctx);
}

// A ggml copy returns a view of its destination, so each one counts as an in-place node. The
// outputs themselves are not allocated here.
static void rwkv_future_copy_state(rwkv_future_ctx & ctx, rwkv_future_state & state) {
    state.ffn_prev_x.inplace(ctx);
    state.att_prev_x.inplace(ctx);
    state.att_num.inplace(ctx);
    state.att_den.inplace(ctx);
    state.att_max.inplace(ctx);
}

void rwkv_future_graph_work(rwkv_future_ctx & ctx, enum ggml_v3_type ffn_key_type, size_t ffn_key_size,
                            size_t n_threads, size_t sequence_len) {
    // An FP32 key matrix gives an FP32 estimate; FP16 and quantised ones are both sized as FP16.
    const enum ggml_v3_type type = ffn_key_type == GGML_V3_TYPE_F32 ? GGML_V3_TYPE_F32 : GGML_V3_TYPE_F16;
    const size_t            size = rwkv_future_tensor::size(type, ffn_key_size, sequence_len);
    // n_threads must be at least 1, or the unsigned subtraction wraps. With 4 threads and a size
    // of 4096 bytes this is 16384 + 192 = 16576 bytes.
    ctx.alloc(GGML_V3_TYPE_I8, n_threads * size + 64 * (n_threads - 1));
}

static void rwkv_future_logits(rwkv_future_ctx & ctx, rwkv_future_tensor x, size_t n_threads, size_t sequence_len,
                               const rwkv_future_model & model) {
    x = rwkv_future_layer_norm(ctx, x, model.ln_out_weight, model.ln_out_bias);
    // The work buffer has no matching statement in the builders; it is counted once per graph,
    // sized for the full sequence even though only one row reaches the head.
    rwkv_future_graph_work(ctx, model.layer.ffn_key.type, model.ffn_key_size, n_threads, sequence_len);
    rwkv_future_tensor head = model.head;
    head.combine(ctx, x).inplace(ctx); // the product, then its copy into the logits
}

void rwkv_future_serial_graph(rwkv_future_ctx & ctx, const rwkv_future_tensor & tokens, size_t n_threads,
                              size_t n_layer, const rwkv_future_model & model, const rwkv_future_state & state) {
    // The looked-up rows are FP32 whatever type the embedding matrix has.
    rwkv_future_tensor x = ctx.alloc(GGML_V3_TYPE_F32, model.emb.width, tokens.width); // row lookup
    x = rwkv_future_layer_norm(ctx, x, model.ln0_weight, model.ln0_bias);

    for (size_t i = 0; i < n_layer; ++i) {
        // Each layer starts from the same description of an incoming state; the changes made while
        // counting one layer must not leak into the next.
        rwkv_future_state layer_state = state;
        // The result is dropped because the sum that follows is in place on x and adds no data of
        // its own. One layer description serves for all n_layer passes, so the layers must agree
        // in shapes and types.
        rwkv_future_att(ctx, x, model.layer, layer_state);
        x = x.inplace(ctx);
        rwkv_future_ffn(ctx, x, model.layer, layer_state);
        x = x.inplace(ctx);
        rwkv_future_copy_state(ctx, layer_state);
    }
    rwkv_future_logits(ctx, x, n_threads, tokens.width, model);
}

void rwkv_future_sequence_graph(rwkv_future_ctx & ctx, const rwkv_future_tensor & tokens, size_t n_threads,
                                size_t n_layer, const rwkv_future_model & model, const rwkv_future_state & state) {
    const size_t       L = tokens.width;
    rwkv_future_tensor x = ctx.alloc(GGML_V3_TYPE_F32, model.emb.width, L);
    const rwkv_future_tensor ln0_bias   = x.dup(ctx);
    const rwkv_future_tensor ln0_weight = x.dup(ctx);
    x = rwkv_future_layer_norm(ctx, x, ln0_weight, ln0_bias);

    for (size_t i = 0; i < n_layer; ++i) {
        rwkv_future_state layer_state = state;

        rwkv_future_tensor x0 = x;
        rwkv_future_tensor x_prev;
        rwkv_future_carry_x(ctx, model.layer.ln1_weight, model.layer.ln1_bias, x0, x_prev, layer_state.att_prev_x);

        rwkv_future_tensor r, k, v;
        rwkv_future_att_rkv(ctx, model.layer, x0, x_prev, r, k, v);

        // Passes are counted one by one since each creates its own tensors; the estimate grows
        // linearly with L.
        for (size_t t = 0; t < L; ++t) {
            // The row offset is left out: a view is counted by its size, which is the same for
            // every token.
            rwkv_future_tensor kt = k.subview(ctx, k.width);
            rwkv_future_tensor vt = v.subview(ctx, v.width);
            rwkv_future_tensor xt = x_prev.subview(ctx, x_prev.width);
            rwkv_future_att_wkv(ctx, model.layer.att_time_first, model.layer.att_time_decay, kt, vt,
                                layer_state.att_num, layer_state.att_den, layer_state.att_max);
            // The copy of the token's WKV result into its row of x_prev.
            xt.inplace(ctx);
        }

        rwkv_future_tensor output = model.layer.att_output;
        output.combine(ctx, r.consume(ctx, x_prev));
        x = x.inplace(ctx);
        rwkv_future_ffn(ctx, x, model.layer, layer_state);
        x = x.inplace(ctx);
        rwkv_future_copy_state(ctx, layer_state);
    }

    x = x.subview(ctx, x.width);
    rwkv_future_logits(ctx, x, n_threads, L, model);
}

// ---------------------------------------------------------------------------------------------
// Descriptions of existing tensors.

static rwkv_future_tensor rwkv_future_declare(rwkv_future_ctx & ctx, const ggml_v3_tensor * tensor) {
    // Only the first two dimensions are described. ggml sets unused dimensions to 1, so a vector
    // gets height 1, which rwkv_future_carry_x tests for.
    return ctx.declare(tensor->type, size_t(tensor->ne[0]), size_t(tensor->ne[1]));
}

rwkv_future_model rwkv_future_declare_model(rwkv_future_ctx & ctx, const rwkv_instance & instance) {
    const rwkv_model & model = instance.model;
    // Layer 0 stands for all the others, so the model must have at least one layer and its tensors
    // must already exist.
    const rwkv_layer & layer = model.layers[0];
    rwkv_future_model  out;
    out.emb        = rwkv_future_declare(ctx, model.emb);
    out.ln0_weight = rwkv_future_declare(ctx, model.ln0_weight);
    out.ln0_bias   = rwkv_future_declare(ctx, model.ln0_bias);

    rwkv_future_layer & f = out.layer;
    f.ln1_weight     = rwkv_future_declare(ctx, layer.ln1_weight);
    f.ln1_bias       = rwkv_future_declare(ctx, layer.ln1_bias);
    f.att_time_mix_k = rwkv_future_declare(ctx, layer.att_time_mix_k);
    f.att_time_mix_v = rwkv_future_declare(ctx, layer.att_time_mix_v);
    f.att_time_mix_r = rwkv_future_declare(ctx, layer.att_time_mix_r);
    f.att_time_first = rwkv_future_declare(ctx, layer.att_time_first);
    f.att_time_decay = rwkv_future_declare(ctx, layer.att_time_decay);
    f.att_key        = rwkv_future_declare(ctx, layer.att_key);
    f.att_value      = rwkv_future_declare(ctx, layer.att_value);
    f.att_receptance = rwkv_future_declare(ctx, layer.att_receptance);
    f.att_output     = rwkv_future_declare(ctx, layer.att_output);
    f.ln2_weight     = rwkv_future_declare(ctx, layer.ln2_weight);
    f.ln2_bias       = rwkv_future_declare(ctx, layer.ln2_bias);
    f.ffn_time_mix_k = rwkv_future_declare(ctx, layer.ffn_time_mix_k);
    f.ffn_time_mix_r = rwkv_future_declare(ctx, layer.ffn_time_mix_r);
    f.ffn_key        = rwkv_future_declare(ctx, layer.ffn_key);
    f.ffn_value      = rwkv_future_declare(ctx, layer.ffn_value);
    f.ffn_receptance = rwkv_future_declare(ctx, layer.ffn_receptance);

    out.ln_out_weight = rwkv_future_declare(ctx, model.ln_out_weight);
    out.ln_out_bias   = rwkv_future_declare(ctx, model.ln_out_bias);
    out.head          = rwkv_future_declare(ctx, model.head);
    // Taken from the instance, not from a tensor; rwkv_future_graph_work sizes its buffer with it.
    out.ffn_key_size  = instance.ffn_key_size;
    return out;
}

rwkv_future_state rwkv_future_declare_state(rwkv_future_ctx & ctx, const rwkv_layer_state & state) {
    // Values in braces are evaluated left to right, unlike function arguments, so the declarations
    // happen in the order written. That order must also match the fields of rwkv_future_state.
    return { rwkv_future_declare(ctx, state.ffn_prev_x), rwkv_future_declare(ctx, state.att_prev_x),
             rwkv_future_declare(ctx, state.att_num), rwkv_future_declare(ctx, state.att_den),
             rwkv_future_declare(ctx, state.att_max) };
}
