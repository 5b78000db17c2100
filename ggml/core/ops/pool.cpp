// Constructors of the pooling nodes POOL_1D and POOL_2D and of UPSCALE (resampling to larger
// counts). How output elements map to input elements is the kernels' concern.
#include "ops/ops-impl.h"

// Output length of a pooling window k with stride s and (possibly fractional) padding p, evaluated
// in single precision and truncated; a zero stride is refused instead of producing infinity.
static int64_t ggml_pool_output_size(int64_t ins, int k, int s, float p) {
    GGML_ASSERT(s > 0);
    return (int64_t) (((float) ins + (2.0f * p - (float) k)) / (float) s + 1.0f);
}

struct ggml_tensor * ggml_pool_1d(struct ggml_context * ctx, struct ggml_tensor * a, enum ggml_op_pool op, int k0,
                                  int s0, int p0) {
    ggml_refuse_grad({a});

    const int64_t ne[GGML_MAX_DIMS] = {ggml_pool_output_size(a->ne[0], k0, s0, (float) p0), a->ne[1], a->ne[2],
                                       a->ne[3]};
    struct ggml_tensor * result = ggml_op_new(ctx, GGML_TYPE_F32, GGML_MAX_DIMS, ne);
    const int32_t params[] = {(int32_t) op, k0, s0, p0};
    ggml_set_op_params(result, params, sizeof(params));
    return ggml_op_node(ctx, result, GGML_OP_POOL_1D, false, {a});
}

// The slots hold the pads truncated to integers, and the output is sized with those same pads, so
// that size and kernel agree (a fractional pad would otherwise add outputs the kernel never fills
// as intended).
struct ggml_tensor * ggml_pool_2d(struct ggml_context * ctx, struct ggml_tensor * a, enum ggml_op_pool op, int k0,
                                  int k1, int s0, int s1, float p0_f, float p1_f) {
    ggml_refuse_grad({a});
    const int32_t p0 = (int32_t) p0_f, p1 = (int32_t) p1_f;

    // One result plane per source plane, the batch (dimension 3) included: the kernel pools them all.
    const int64_t ne[GGML_MAX_DIMS] = {ggml_pool_output_size(a->ne[0], k0, s0, (float) p0),
                                       ggml_pool_output_size(a->ne[1], k1, s1, (float) p1), a->ne[2], a->ne[3]};
    struct ggml_tensor * result = ggml_op_new(ctx, GGML_TYPE_F32, GGML_MAX_DIMS, ne);
    const int32_t params[] = {(int32_t) op, k0, k1, s0, s1, p0, p1};
    ggml_set_op_params(result, params, sizeof(params));
    return ggml_op_node(ctx, result, GGML_OP_POOL_2D, false, {a});
}

static struct ggml_tensor * ggml_upscale_impl(struct ggml_context * ctx, struct ggml_tensor * a, int ne0, int ne1,
                                              int ne2, int ne3) {
    ggml_refuse_grad({a});
    GGML_ASSERT(a->ne[0] <= ne0);
    GGML_ASSERT(a->ne[1] <= ne1);
    GGML_ASSERT(a->ne[2] <= ne2);
    GGML_ASSERT(a->ne[3] <= ne3);

    struct ggml_tensor * result = ggml_op_checked(ggml_new_tensor_4d(ctx, a->type, ne0, ne1, ne2, ne3));
    return ggml_op_node(ctx, result, GGML_OP_UPSCALE, false, {a});
}

// The scaled counts are 32-bit, like the counts of the general form.
struct ggml_tensor * ggml_upscale(struct ggml_context * ctx, struct ggml_tensor * a, int scale_factor) {
    return ggml_upscale_impl(ctx, a, (int) (a->ne[0] * scale_factor), (int) (a->ne[1] * scale_factor),
                             (int) a->ne[2], (int) a->ne[3]);
}

struct ggml_tensor * ggml_upscale_ext(struct ggml_context * ctx, struct ggml_tensor * a, int ne0, int ne1, int ne2,
                                      int ne3) {
    return ggml_upscale_impl(ctx, a, ne0, ne1, ne2, ne3);
}
