// Constructors of the indexing, masking and window-writing nodes: GET_ROWS and GET_ROWS_BACK, DIAG,
// DIAG_MASK_INF and DIAG_MASK_ZERO (n_past in slot 0), and SET with its 1-d and 2-d forms, whose
// window is checked like ACC's (window.h).
#include "ops/ops-impl.h"
#include "ops/window.h"

// Rows of the table a picked by the I32 indices b; I32 tables stay I32, every other type becomes F32.
struct ggml_tensor * ggml_get_rows(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    // Each matrix of the table has its own row of indices. A table {64, 1000, 3} with indices {5,
    // 3} gives {64, 5, 3}: five rows of 64 values from each of the three matrices.
    GGML_ASSERT(a->ne[2] == b->ne[1]);
    // The result spends its first dimension on the row length and the other three on the
    // dimensions of b, so a fourth index dimension would have no place to go.
    GGML_ASSERT(b->ne[3] == 1);
    GGML_ASSERT(b->type == GGML_TYPE_I32);

    const bool has_grad = ggml_any_grad({a, b});
    // Rows of a quantized or half-precision table are expanded to F32 while they are copied;
    // integer rows keep their exact values.
    const enum ggml_type type = a->type == GGML_TYPE_I32 ? GGML_TYPE_I32 : GGML_TYPE_F32;
    struct ggml_tensor * result =
        ggml_op_checked(ggml_new_tensor_4d(ctx, type, a->ne[0], b->ne[0], b->ne[1], b->ne[2]));
    return ggml_op_node(ctx, result, GGML_OP_GET_ROWS, has_grad, {a, b});
}

// c only lends the shape of the matrix the rows of a are added back into.
struct ggml_tensor * ggml_get_rows_back(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                        struct ggml_tensor * c) {
    // Index values are not examined while the graph is built, since the data of b may not exist
    // until it is computed; only shapes and types are checked.
    GGML_ASSERT(ggml_is_matrix(a) && ggml_is_vector(b) && b->type == GGML_TYPE_I32);
    GGML_ASSERT(ggml_is_matrix(c) && (a->ne[0] == c->ne[0]));

    const bool has_grad = ggml_any_grad({a, b});
    struct ggml_tensor * result = ggml_op_checked(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c->ne[0], c->ne[1]));
    // Since c is not among the sources, the node does not depend on its data. With a {64, 5}, b
    // {5} and c {64, 1000} the result is a {64, 1000} matrix.
    return ggml_op_node(ctx, result, GGML_OP_GET_ROWS_BACK, has_grad, {a, b});
}

struct ggml_tensor * ggml_diag(struct ggml_context * ctx, struct ggml_tensor * a) {
    // The second dimension must be free because the result uses it for the rows of the square
    // matrix: {4, 1, 2} becomes two 4x4 matrices, {4, 4, 2}.
    GGML_ASSERT(a->ne[1] == 1);

    const bool has_grad = ggml_any_grad({a});
    const int64_t ne[GGML_MAX_DIMS] = {a->ne[0], a->ne[0], a->ne[2], a->ne[3]};
    struct ggml_tensor * result = ggml_op_new(ctx, a->type, GGML_MAX_DIMS, ne);
    return ggml_op_node(ctx, result, GGML_OP_DIAG, has_grad, {a});
}

static struct ggml_tensor * ggml_diag_mask_impl(struct ggml_context * ctx, struct ggml_tensor * a, int n_past,
                                                enum ggml_op op, bool inplace) {
    // In contrast to the mapped nodes in custom.cpp, the in-place variant also keeps its part in
    // differentiation.
    const bool has_grad = ggml_any_grad({a});
    struct ggml_tensor * result = ggml_op_result_like(ctx, a, inplace);
    // Row i keeps columns 0 to n_past + i and the kernel masks those to the right. With n_past =
    // 2, row 0 keeps columns 0 to 2 and row 1 keeps columns 0 to 3.
    ggml_set_op_params_i32(result, 0, n_past);
    return ggml_op_node(ctx, result, op, has_grad, {a});
}

struct ggml_tensor * ggml_diag_mask_inf(struct ggml_context * ctx, struct ggml_tensor * a, int n_past) {
    return ggml_diag_mask_impl(ctx, a, n_past, GGML_OP_DIAG_MASK_INF, false);
}

struct ggml_tensor * ggml_diag_mask_inf_inplace(struct ggml_context * ctx, struct ggml_tensor * a, int n_past) {
    return ggml_diag_mask_impl(ctx, a, n_past, GGML_OP_DIAG_MASK_INF, true);
}

struct ggml_tensor * ggml_diag_mask_zero(struct ggml_context * ctx, struct ggml_tensor * a, int n_past) {
    return ggml_diag_mask_impl(ctx, a, n_past, GGML_OP_DIAG_MASK_ZERO, false);
}

struct ggml_tensor * ggml_diag_mask_zero_inplace(struct ggml_context * ctx, struct ggml_tensor * a, int n_past) {
    return ggml_diag_mask_impl(ctx, a, n_past, GGML_OP_DIAG_MASK_ZERO, true);
}

static struct ggml_tensor * ggml_set_impl(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                          size_t nb1, size_t nb2, size_t nb3, size_t offset, bool inplace) {
    // The element count is a quick necessary condition only; whether b fits at the given strides
    // and offset is decided by the window check that follows.
    GGML_ASSERT(ggml_nelements(a) >= ggml_nelements(b));
    ggml_check_window(a, b, nb1, nb2, nb3, offset);

    const bool has_grad = ggml_any_grad({a, b});
    struct ggml_tensor * result = ggml_op_result_like(ctx, a, inplace);
    // The strides and the offset are in bytes and describe how b is laid over a. The inplace flag
    // is stored with them because the kernel must first copy a into the result when the two do not
    // share data.
    ggml_set_window_params(result, nb1, nb2, nb3, offset, inplace);
    return ggml_op_node(ctx, result, GGML_OP_SET, has_grad, {a, b});
}

struct ggml_tensor * ggml_set(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, size_t nb1,
                              size_t nb2, size_t nb3, size_t offset) {
    return ggml_set_impl(ctx, a, b, nb1, nb2, nb3, offset, false);
}

struct ggml_tensor * ggml_set_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                      size_t nb1, size_t nb2, size_t nb3, size_t offset) {
    return ggml_set_impl(ctx, a, b, nb1, nb2, nb3, offset, true);
}

// The window borrows the strides of a. For an F32 a of {10, 4}, nb[1] is 40, so offset 92 (2 * 40
// + 3 * 4) starts at row 2, column 3, and a b of five values replaces columns 3 to 7.
struct ggml_tensor * ggml_set_1d(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                 size_t offset) {
    return ggml_set_impl(ctx, a, b, a->nb[1], a->nb[2], a->nb[3], offset, false);
}

struct ggml_tensor * ggml_set_1d_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                         size_t offset) {
    return ggml_set_impl(ctx, a, b, a->nb[1], a->nb[2], a->nb[3], offset, true);
}

// nb1 is the byte distance between the starts of consecutive rows of b inside a. Passing a->nb[1]
// writes a rectangular block, and twice that value writes to every second row.
struct ggml_tensor * ggml_set_2d(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                 size_t nb1, size_t offset) {
    return ggml_set_impl(ctx, a, b, nb1, a->nb[2], a->nb[3], offset, false);
}

struct ggml_tensor * ggml_set_2d_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                         size_t nb1, size_t offset) {
    return ggml_set_impl(ctx, a, b, nb1, a->nb[2], a->nb[3], offset, true);
}
