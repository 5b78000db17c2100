// The two convolutional projectors, which reduce the 24 x 24 patch grid to 12 x 12 tokens: the
// lightweight downsample projector (an MLP, then two inverted-residual blocks with
// squeeze-and-excite gates, the second at stride 2) and its pooling variant (an MLP, 2 x 2
// average pooling and a depthwise position block). Grids are [w, h, C, 1]; the norms run over C,
// so they see the channel-first layout [C, w, h, 1].
#include "graph/clip-graph.h"

namespace {

constexpr int64_t k_grid = 24; // the loader admits no other patch grid for these kinds

ggml_tensor * to_cwh(ggml_context * ctx0, ggml_tensor * t) {
    return ggml_cont(ctx0, ggml_permute(ctx0, t, 1, 2, 0, 3));
}

ggml_tensor * to_whc(ggml_context * ctx0, ggml_tensor * t) {
    return ggml_cont(ctx0, ggml_permute(ctx0, t, 2, 0, 1, 3));
}

ggml_tensor * dwconv(ggml_context * ctx0, ggml_tensor * kernel, ggml_tensor * t, int stride) {
    return ggml_conv_depthwise_2d(ctx0, clip_kernel_f16(ctx0, kernel), t, stride, stride, 1, 1, 1, 1);
}

// [C, P] patch rows to the grid [24, 24, C, 1].
ggml_tensor * to_grid(ggml_context * ctx0, ggml_tensor * m) {
    m = ggml_cont(ctx0, ggml_permute(ctx0, m, 1, 0, 2, 3));
    return ggml_reshape_4d(ctx0, m, k_grid, k_grid, m->ne[1], 1);
}

// One inverted-residual block over the grid g [w, h, C, 1]. The first block keeps the grid and
// adds its input back; the last (stride 2) ends in the token rows [C, w/2 * h/2, 1].
ggml_tensor * ldp_block(ggml_context * ctx0, const clip_context & ctx, const clip_ldp_block & blk, ggml_tensor * g,
                        bool is_last) {
    ggml_tensor * t = to_cwh(ctx0, dwconv(ctx0, blk.dw_w, g, is_last ? 2 : 1));
    t = to_whc(ctx0, clip_norm(ctx0, ctx, t, blk.dw_norm_w, blk.dw_norm_b));
    ggml_tensor * hs = ggml_hardswish(ctx0, t);

    // Squeeze-and-excite: one gate per channel from the channel's mean.
    ggml_tensor * s = ggml_pool_2d(ctx0, hs, GGML_OP_POOL_AVG, int(hs->ne[0]), int(hs->ne[1]), int(hs->ne[0]),
                                   int(hs->ne[1]), 0, 0);
    s = ggml_reshape_2d(ctx0, s, s->ne[0] * s->ne[1] * s->ne[2], s->ne[3]);
    s = ggml_relu(ctx0, ggml_add(ctx0, ggml_mul_mat(ctx0, blk.fc1_w, s), blk.fc1_b));
    s = ggml_hardsigmoid(ctx0, ggml_add(ctx0, ggml_mul_mat(ctx0, blk.fc2_w, s), blk.fc2_b));
    s = ggml_reshape_4d(ctx0, s, 1, 1, s->ne[0], 1);
    t = ggml_mul(ctx0, hs, s);

    // Pointwise convolution as a product over the channels of every grid cell.
    const int64_t w = t->ne[0];
    const int64_t h = t->ne[1];
    t = ggml_reshape_3d(ctx0, t, w * h, t->ne[2], 1);
    t = ggml_cont(ctx0, ggml_permute(ctx0, t, 1, 0, 2, 3)); // [C, w * h]
    t = ggml_mul_mat(ctx0, blk.pw_w, t);
    t = ggml_reshape_4d(ctx0, t, t->ne[0], w, h, 1);
    t = clip_norm(ctx0, ctx, t, blk.pw_norm_w, blk.pw_norm_b);
    if (is_last) {
        return ggml_reshape_3d(ctx0, t, t->ne[0], t->ne[1] * t->ne[2], t->ne[3]);
    }
    return ggml_add(ctx0, g, to_whc(ctx0, t));
}

}  // namespace

ggml_tensor * clip_build_ldp(ggml_context * ctx0, const clip_context & ctx, ggml_tensor * x) {
    ggml_tensor * m = ggml_gelu(ctx0, ggml_add(ctx0, ggml_mul_mat(ctx0, ctx.mm_model_mlp_1_w, x), ctx.mm_model_mlp_1_b));
    m = ggml_add(ctx0, ggml_mul_mat(ctx0, ctx.mm_model_mlp_3_w, m), ctx.mm_model_mlp_3_b);

    ggml_tensor * g = to_grid(ctx0, m);
    g = ldp_block(ctx0, ctx, ctx.mm_model_block_1, g, false);
    return ldp_block(ctx0, ctx, ctx.mm_model_block_2, g, true);
}

ggml_tensor * clip_build_ldpv2(ggml_context * ctx0, const clip_context & ctx, ggml_tensor * x) {
    ggml_tensor * m = ggml_gelu(ctx0, ggml_add(ctx0, ggml_mul_mat(ctx0, ctx.mm_model_mlp_0_w, x), ctx.mm_model_mlp_0_b));
    m = ggml_add(ctx0, ggml_mul_mat(ctx0, ctx.mm_model_mlp_2_w, m), ctx.mm_model_mlp_2_b);

    ggml_tensor * p = ggml_pool_2d(ctx0, to_grid(ctx0, m), GGML_OP_POOL_AVG, 2, 2, 2, 2, 0, 0); // [12, 12, C, 1]
    ggml_tensor * e = to_cwh(ctx0, dwconv(ctx0, ctx.mm_model_peg_0_w, p, 1));
    e = ggml_add(ctx0, e, ctx.mm_model_peg_0_b);
    e = ggml_add(ctx0, e, to_cwh(ctx0, p));
    return ggml_reshape_3d(ctx0, e, e->ne[0], e->ne[1] * e->ne[2], 1);
}
