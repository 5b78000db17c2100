// Constructors of the nodes that only change how data is seen: RESHAPE, VIEW (1-d to 4-d with
// explicit strides), PERMUTE and TRANSPOSE. Their results share the source's data (their record's
// view source is the base tensor), so their kernels compute nothing.
// A view is checked against the extent its strides reach, not only its dense size.
#include "ops/ops-impl.h"

static struct ggml_tensor * ggml_reshape_impl(struct ggml_context * ctx, struct ggml_tensor * a, int n_dims,
                                              const int64_t * ne) {
    const bool has_grad = ggml_any_grad({a});
    struct ggml_tensor * result = ggml_op_checked(ggml_new_tensor_impl(ctx, a->type, n_dims, ne, a, 0));
    ggml_name_suffixed(result, a->name, " (reshaped)");
    return ggml_op_node(ctx, result, GGML_OP_RESHAPE, has_grad, {a});
}

// b only lends its counts; its gradient is not consulted.
struct ggml_tensor * ggml_reshape(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    GGML_ASSERT(ggml_is_contiguous(a));
    GGML_ASSERT(ggml_nelements(a) == ggml_nelements(b));
    return ggml_reshape_impl(ctx, a, GGML_MAX_DIMS, b->ne);
}

struct ggml_tensor * ggml_reshape_1d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0) {
    GGML_ASSERT(ggml_is_contiguous(a));
    GGML_ASSERT(ggml_nelements(a) == ne0);
    const int64_t ne[1] = {ne0};
    return ggml_reshape_impl(ctx, a, 1, ne);
}

struct ggml_tensor * ggml_reshape_2d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1) {
    GGML_ASSERT(ggml_is_contiguous(a));
    GGML_ASSERT(ggml_nelements(a) == ne0*ne1);
    const int64_t ne[2] = {ne0, ne1};
    return ggml_reshape_impl(ctx, a, 2, ne);
}

struct ggml_tensor * ggml_reshape_3d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1,
                                     int64_t ne2) {
    GGML_ASSERT(ggml_is_contiguous(a));
    GGML_ASSERT(ggml_nelements(a) == ne0*ne1*ne2);
    const int64_t ne[3] = {ne0, ne1, ne2};
    return ggml_reshape_impl(ctx, a, 3, ne);
}

struct ggml_tensor * ggml_reshape_4d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1,
                                     int64_t ne2, int64_t ne3) {
    GGML_ASSERT(ggml_is_contiguous(a));
    GGML_ASSERT(ggml_nelements(a) == ne0*ne1*ne2*ne3);
    const int64_t ne[4] = {ne0, ne1, ne2, ne3};
    return ggml_reshape_impl(ctx, a, 4, ne);
}

// Every byte the view's strides reach lies inside the base tensor's data. Creation only checked the
// dense size at the offset, which strides wider than a dense row overrun.
static bool ggml_view_in_bounds(const struct ggml_tensor * view) {
    if (ggml_is_empty(view)) {
        return true;
    }
    size_t end = 0;
    return ggml_strided_end(view->type, view->ne, view->nb, view->view_offs, &end) &&
           end <= ggml_nbytes(view->view_src);
}

// nb holds the strides of dimensions 1 .. n_dims-1 that the caller gives; the dimensions above
// the last given one stay dense on top of it.
static struct ggml_tensor * ggml_view_impl(struct ggml_context * ctx, struct ggml_tensor * a, int n_dims,
                                           const int64_t * ne, const size_t * nb, size_t offset) {
    const bool has_grad = ggml_any_grad({a});
    struct ggml_tensor * result = ggml_op_checked(ggml_new_tensor_impl(ctx, a->type, n_dims, ne, a, offset));
    ggml_name_suffixed(result, a->name, " (view)");
    for (int i = 1; i < n_dims; ++i) {
        result->nb[i] = nb[i - 1];
    }
    for (int i = MAX(n_dims, 2); i < GGML_MAX_DIMS; ++i) {
        result->nb[i] = result->nb[i - 1] * result->ne[i - 1];
    }
    GGML_ASSERT(ggml_view_in_bounds(result));

    ggml_set_op_params_u64(result, 0, offset);
    return ggml_op_node(ctx, result, GGML_OP_VIEW, has_grad, {a});
}

struct ggml_tensor * ggml_view_1d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, size_t offset) {
    const int64_t ne[1] = {ne0};
    return ggml_view_impl(ctx, a, 1, ne, NULL, offset);
}

struct ggml_tensor * ggml_view_2d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1,
                                  size_t nb1, size_t offset) {
    const int64_t ne[2] = {ne0, ne1};
    const size_t  nb[1] = {nb1};
    return ggml_view_impl(ctx, a, 2, ne, nb, offset);
}

struct ggml_tensor * ggml_view_3d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1,
                                  int64_t ne2, size_t nb1, size_t nb2, size_t offset) {
    const int64_t ne[3] = {ne0, ne1, ne2};
    const size_t  nb[2] = {nb1, nb2};
    return ggml_view_impl(ctx, a, 3, ne, nb, offset);
}

struct ggml_tensor * ggml_view_4d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1,
                                  int64_t ne2, int64_t ne3, size_t nb1, size_t nb2, size_t nb3, size_t offset) {
    const int64_t ne[4] = {ne0, ne1, ne2, ne3};
    const size_t  nb[3] = {nb1, nb2, nb3};
    return ggml_view_impl(ctx, a, 4, ne, nb, offset);
}

struct ggml_tensor * ggml_permute(struct ggml_context * ctx, struct ggml_tensor * a, int axis0, int axis1, int axis2,
                                  int axis3) {
    GGML_ASSERT(axis0 >= 0 && axis0 < GGML_MAX_DIMS);
    GGML_ASSERT(axis1 >= 0 && axis1 < GGML_MAX_DIMS);
    GGML_ASSERT(axis2 >= 0 && axis2 < GGML_MAX_DIMS);
    GGML_ASSERT(axis3 >= 0 && axis3 < GGML_MAX_DIMS);

    GGML_ASSERT(axis0 != axis1);
    GGML_ASSERT(axis0 != axis2);
    GGML_ASSERT(axis0 != axis3);
    GGML_ASSERT(axis1 != axis2);
    GGML_ASSERT(axis1 != axis3);
    GGML_ASSERT(axis2 != axis3);

    const bool has_grad = ggml_any_grad({a});
    struct ggml_tensor * result = ggml_op_checked(ggml_view_tensor(ctx, a));
    ggml_name_suffixed(result, a->name, " (permuted)");

    // Axis i of a becomes axis axes[i] of the result; counts and strides move at full width.
    const int axes[GGML_MAX_DIMS] = {axis0, axis1, axis2, axis3};
    for (int i = 0; i < GGML_MAX_DIMS; ++i) {
        result->ne[axes[i]] = a->ne[i];
        result->nb[axes[i]] = a->nb[i];
    }

    ggml_set_op_params(result, axes, sizeof(axes));
    return ggml_op_node(ctx, result, GGML_OP_PERMUTE, has_grad, {a});
}

struct ggml_tensor * ggml_transpose(struct ggml_context * ctx, struct ggml_tensor * a) {
    const bool has_grad = ggml_any_grad({a});
    struct ggml_tensor * result = ggml_op_checked(ggml_view_tensor(ctx, a));
    ggml_name_suffixed(result, a->name, " (transposed)");

    result->ne[0] = a->ne[1];
    result->ne[1] = a->ne[0];
    result->nb[0] = a->nb[1];
    result->nb[1] = a->nb[0];
    return ggml_op_node(ctx, result, GGML_OP_TRANSPOSE, has_grad, {a});
}
