// Constructors of IM2COL, the transposed convolutions, and the convolutions composed from IM2COL
// and a matrix product (they add no node of their own). a is the kernel and b the input:
// 2-D a {KW, KH, IC, OC}, b {W, H, IC, N}; 1-D a {K, IC, OC}, b {L, IC, N}.
#include "ops/ops-impl.h"

// Output length of a convolution with stride s, padding p and dilation d; a zero stride would be a
// division by zero, so it is refused here.
static int64_t ggml_conv_output_size(int64_t ins, int64_t ks, int s, int p, int d) {
    GGML_ASSERT(s > 0);
    return (ins + 2 * p - d * (ks - 1) - 1) / s + 1;
}

// Unfolds every kernel-sized patch of b into one row: 2-D {IC*KH*KW, OW, OH, N}, 1-D {IC*K, OL, N}.
struct ggml_tensor * ggml_im2col(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, int s0,
                                 int s1, int p0, int p1, int d0, int d1, bool is_2D, enum ggml_type dst_type) {
    if (is_2D) {
        GGML_ASSERT(a->ne[2] == b->ne[2]);
    } else {
        GGML_ASSERT(a->ne[1] == b->ne[1]);
    }
    ggml_refuse_grad({a, b});

    const int64_t OH = is_2D ? ggml_conv_output_size(b->ne[1], a->ne[1], s1, p1, d1) : 0;
    const int64_t OW = ggml_conv_output_size(b->ne[0], a->ne[0], s0, p0, d0);

    const int64_t ne_2d[GGML_MAX_DIMS] = {a->ne[2] * a->ne[1] * a->ne[0], OW, OH, b->ne[3]};
    const int64_t ne_1d[GGML_MAX_DIMS] = {a->ne[1] * a->ne[0], OW, b->ne[2], 1};
    struct ggml_tensor * result = ggml_op_new(ctx, dst_type, GGML_MAX_DIMS, is_2D ? ne_2d : ne_1d);

    const int32_t params[] = {s0, s1, p0, p1, d0, d1, is_2D ? 1 : 0};
    ggml_set_op_params(result, params, sizeof(params));
    return ggml_op_node(ctx, result, GGML_OP_IM2COL, false, {a, b});
}

struct ggml_tensor * ggml_conv_1d(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, int s0,
                                  int p0, int d0) {
    struct ggml_tensor * im2col = ggml_im2col(ctx, a, b, s0, 0, p0, 0, d0, 0, false, GGML_TYPE_F16); // {IC*K, OL, N}

    struct ggml_tensor * result =
        ggml_mul_mat(ctx, ggml_reshape_2d(ctx, im2col, im2col->ne[0], im2col->ne[2] * im2col->ne[1]), // {IC*K, N*OL}
                     ggml_reshape_2d(ctx, a, a->ne[0] * a->ne[1], a->ne[2]));                        // {IC*K, OC}
    if (im2col->ne[2] == 1) {
        return ggml_reshape_3d(ctx, result, im2col->ne[1], a->ne[2], 1); // {OL, OC, 1}
    }
    // The product's rows run over every image's positions for one channel: move the batch outward.
    result = ggml_reshape_3d(ctx, result, im2col->ne[1], im2col->ne[2], a->ne[2]); // {OL, N, OC}
    return ggml_cont(ctx, ggml_permute(ctx, result, 0, 2, 1, 3));                 // {OL, OC, N}
}

// Half padding keeps the length for odd kernels.
struct ggml_tensor * ggml_conv_1d_ph(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, int s,
                                     int d) {
    return ggml_conv_1d(ctx, a, b, s, (int) (a->ne[0] / 2), d);
}

struct ggml_tensor * ggml_conv_2d(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, int s0,
                                  int s1, int p0, int p1, int d0, int d1) {
    struct ggml_tensor * im2col =
        ggml_im2col(ctx, a, b, s0, s1, p0, p1, d0, d1, true, GGML_TYPE_F16); // {IC*KH*KW, OW, OH, N}

    struct ggml_tensor * result = ggml_mul_mat(
        ctx, ggml_reshape_2d(ctx, im2col, im2col->ne[0], im2col->ne[3] * im2col->ne[2] * im2col->ne[1]), // {IC*KH*KW, N*OH*OW}
        ggml_reshape_2d(ctx, a, a->ne[0] * a->ne[1] * a->ne[2], a->ne[3]));                           // {IC*KH*KW, OC}
    result = ggml_reshape_4d(ctx, result, im2col->ne[1], im2col->ne[2], im2col->ne[3], a->ne[3]); // {OW, OH, N, OC}
    return ggml_cont(ctx, ggml_permute(ctx, result, 0, 1, 3, 2));                                 // {OW, OH, OC, N}
}

// Stride equal to the kernel and no border: non-overlapping patches.
struct ggml_tensor * ggml_conv_2d_sk_p0(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    return ggml_conv_2d(ctx, a, b, (int) a->ne[0], (int) a->ne[1], 0, 0, 1, 1);
}

// Stride 1 with half padding keeps the image size for odd kernels.
struct ggml_tensor * ggml_conv_2d_s1_ph(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    return ggml_conv_2d(ctx, a, b, 1, 1, (int) (a->ne[0] / 2), (int) (a->ne[1] / 2), 1, 1);
}

// One kernel per channel: channels become the batch of a single-channel convolution.
struct ggml_tensor * ggml_conv_depthwise_2d(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                            int s0, int s1, int p0, int p1, int d0, int d1) {
    struct ggml_tensor * kernel = ggml_reshape_4d(ctx, a, a->ne[0], a->ne[1], 1, a->ne[2] * a->ne[3]);
    struct ggml_tensor * im2col =
        ggml_im2col(ctx, kernel, ggml_reshape_4d(ctx, b, b->ne[0], b->ne[1], 1, b->ne[2] * b->ne[3]), s0, s1, p0, p1,
                    d0, d1, true, GGML_TYPE_F16); // {KH*KW, OW, OH, C*N}
    struct ggml_tensor * patches =
        ggml_reshape_4d(ctx, im2col, im2col->ne[0], im2col->ne[2] * im2col->ne[1], b->ne[2], b->ne[3]);
    kernel = ggml_reshape_4d(ctx, kernel, kernel->ne[0] * kernel->ne[1], kernel->ne[2], kernel->ne[3], 1);
    struct ggml_tensor * result = ggml_mul_mat(ctx, kernel, patches);
    return ggml_reshape_4d(ctx, result, im2col->ne[1], im2col->ne[2], b->ne[2], b->ne[3]);
}

struct ggml_tensor * ggml_conv_transpose_1d(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                            int s0, int p0, int d0) {
    GGML_ASSERT(ggml_is_matrix(b));
    GGML_ASSERT(a->ne[2] == b->ne[1]);
    GGML_ASSERT(a->ne[3] == 1);
    GGML_ASSERT(p0 == 0);
    GGML_ASSERT(d0 == 1);
    ggml_refuse_grad({a, b});

    const int64_t ne[GGML_MAX_DIMS] = {(b->ne[0] - 1) * s0 + a->ne[0], a->ne[1], b->ne[2], 1};
    struct ggml_tensor * result = ggml_op_new(ctx, GGML_TYPE_F32, GGML_MAX_DIMS, ne);
    const int32_t params[] = {s0, p0, d0};
    ggml_set_op_params(result, params, sizeof(params));
    return ggml_op_node(ctx, result, GGML_OP_CONV_TRANSPOSE_1D, false, {a, b});
}

struct ggml_tensor * ggml_conv_transpose_2d_p0(struct ggml_context * ctx, struct ggml_tensor * a,
                                               struct ggml_tensor * b, int stride) {
    GGML_ASSERT(a->ne[3] == b->ne[2]);
    ggml_refuse_grad({a, b});

    const int64_t ne[GGML_MAX_DIMS] = {(b->ne[0] - 1) * stride + a->ne[0], (b->ne[1] - 1) * stride + a->ne[1],
                                       a->ne[2], b->ne[3]};
    struct ggml_tensor * result = ggml_op_new(ctx, GGML_TYPE_F32, GGML_MAX_DIMS, ne);
    ggml_set_op_params_i32(result, 0, stride);
    return ggml_op_node(ctx, result, GGML_OP_CONV_TRANSPOSE_2D, false, {a, b});
}
