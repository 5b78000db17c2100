// The v1 operation constructors: each creates its result tensor (a new tensor or a view over a
// source's data), records the operation and its sources, and tracks a gradient where the library
// can differentiate it. Nothing is computed here (see compute-*.cpp).
#include "ggml_v1-impl.h"

namespace {

// A tensor counts as tracked once its grad pointer is set, by ggml_v1_set_param for a parameter or
// by track_grad for a result. Constructors look at it when they run, so tracking spreads only to
// operations built afterwards.
bool has_grad(const struct ggml_v1_tensor * t) { return t->grad != nullptr; }

// The engines size their arenas from the previous evaluation and never run out; should a graph
// outgrow its arena anyway, stop at the constructor rather than write through a null record.
struct ggml_v1_tensor * made(struct ggml_v1_tensor * t) {
    // The string literal is a non-null pointer, so the && does not change the test; it only puts
    // the explanation into the asserted text.
    GGML_V1_ASSERT(t != NULL && "the context's arena or scratch buffer is full");
    return t;
}

// The gradient of a result, created right after it.
void track_grad(struct ggml_v1_context * ctx, struct ggml_v1_tensor * result, bool is_node) {
    result->grad = is_node ? made(ggml_v1_dup_tensor(ctx, result)) : nullptr;
}

// The in-place form returns a view of a, so computing it overwrites a's values. It is never
// tracked, even when a or b has a gradient; the plain form gets its own data and is tracked if
// either source is.
struct ggml_v1_tensor * binary_impl(struct ggml_v1_context * ctx, enum ggml_v1_op op, struct ggml_v1_tensor * a,
                                    struct ggml_v1_tensor * b, bool inplace) {
    // There is no broadcasting: all four extents must agree. To add a row of shape {512, 1} to a
    // tensor of shape {512, 10}, expand the row with ggml_v1_repeat first.
    GGML_V1_ASSERT(ggml_v1_are_same_shape(a, b));
    const bool is_node = !inplace && (has_grad(a) || has_grad(b));
    struct ggml_v1_tensor * result = inplace ? made(ggml_v1_view_tensor(ctx, a)) : made(ggml_v1_dup_tensor(ctx, a));
    result->op   = op;
    result->src0 = a;
    result->src1 = b;
    track_grad(ctx, result, is_node);
    return result;
}

// Follows binary_impl with a single source: a view of a and no gradient when in place, otherwise a
// new tensor of a's shape that is tracked if a is. src1 is left as the tensor was created.
struct ggml_v1_tensor * unary_impl(struct ggml_v1_context * ctx, enum ggml_v1_op op, struct ggml_v1_tensor * a,
                                   bool inplace) {
    const bool is_node = !inplace && has_grad(a);
    struct ggml_v1_tensor * result = inplace ? made(ggml_v1_view_tensor(ctx, a)) : made(ggml_v1_dup_tensor(ctx, a));
    result->op   = op;
    result->src0 = a;
    track_grad(ctx, result, is_node);
    return result;
}

// Records op over a view of `over`, for the operations whose computation works in place.
struct ggml_v1_tensor * view_op(struct ggml_v1_context * ctx, enum ggml_v1_op op, struct ggml_v1_tensor * over,
                                struct ggml_v1_tensor * a, struct ggml_v1_tensor * b) {
    // No gradient is set up on this path, so the callers either refuse tracked inputs before they
    // get here or offer an in-place form that accepts them untracked.
    struct ggml_v1_tensor * result = made(ggml_v1_view_tensor(ctx, over));
    result->op   = op;
    result->src0 = a;
    result->src1 = b;
    return result;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Shape predicates

bool ggml_v1_are_same_shape(const struct ggml_v1_tensor * a, const struct ggml_v1_tensor * b) {
    // Compares extents only. Type, strides and n_dims may differ, so a transposed view and a
    // packed tensor can have the same shape.
    return a->ne[0] == b->ne[0] && a->ne[1] == b->ne[1] && a->ne[2] == b->ne[2] && a->ne[3] == b->ne[3];
}

// True when each extent of b is a whole multiple of a's: {4, 1} can be repeated to {4, 6}, but {4,
// 6} not to {4, 1}, since 1 % 6 is 1. The order of arguments matters, and a's extents must be
// nonzero because they are the divisors.
bool ggml_v1_can_repeat(const struct ggml_v1_tensor * a, const struct ggml_v1_tensor * b) {
    return b->ne[0] % a->ne[0] == 0 && b->ne[1] % a->ne[1] == 0 && b->ne[2] % a->ne[2] == 0 &&
           b->ne[3] % a->ne[3] == 0;
}

// Rows of a are paired with rows of b, so the shared length is ne[0] on both sides rather than
// columns against rows. ne[1] is free on both sides and gives the result its shape, as
// ggml_v1_mul_mat shows.
bool ggml_v1_can_mul_mat(const struct ggml_v1_tensor * a, const struct ggml_v1_tensor * b) {
    return a->ne[0] == b->ne[0] && a->ne[2] == b->ne[2] && a->ne[3] == b->ne[3];
}

bool ggml_v1_is_scalar(const struct ggml_v1_tensor * t) {
    return t->ne[0] == 1 && t->ne[1] == 1 && t->ne[2] == 1 && t->ne[3] == 1;
}

// A scalar passes as well, as a vector of length 1.
bool ggml_v1_is_vector(const struct ggml_v1_tensor * t) { return t->ne[1] == 1 && t->ne[2] == 1 && t->ne[3] == 1; }

bool ggml_v1_is_matrix(const struct ggml_v1_tensor * t) { return t->ne[2] == 1 && t->ne[3] == 1; }

// True when the strides are those of a packed layout with no gaps and no swapped axes. An F32
// tensor of shape {8, 4, 2} needs strides of 4, 32, 128 and 256 bytes. For block types nb[0] is
// the size of a whole block, and the product is taken before the division: with 32 elements in 20
// bytes, a row of 64 is 20 * 64 / 32 = 40 bytes, whereas 20 / 32 first would give 0.
bool ggml_v1_is_contiguous(const struct ggml_v1_tensor * t) {
    return t->nb[0] == GGML_V1_TYPE_SIZE[t->type] &&
           t->nb[1] == (t->nb[0] * static_cast<size_t>(t->ne[0])) / static_cast<size_t>(GGML_V1_BLCK_SIZE[t->type]) &&
           t->nb[2] == t->nb[1] * static_cast<size_t>(t->ne[1]) && t->nb[3] == t->nb[2] * static_cast<size_t>(t->ne[2]);
}

// Leaves out the test of nb[1] that ggml_v1_is_contiguous makes: elements within a row must be
// packed, but rows may lie further apart. A window from ggml_v1_view_2d over packed rows passes
// here even where it is not contiguous.
bool ggml_v1_is_padded_1d(const struct ggml_v1_tensor * t) {
    return t->nb[0] == GGML_V1_TYPE_SIZE[t->type] && t->nb[2] == t->nb[1] * static_cast<size_t>(t->ne[1]) &&
           t->nb[3] == t->nb[2] * static_cast<size_t>(t->ne[2]);
}

// ---------------------------------------------------------------------------------------------
// Element-wise family

// Named entry points over the shared bodies above (plain, _inplace, and _impl with the flag).
#define GGML_V1_BINARY(name, OP)                                                                                     \
    struct ggml_v1_tensor * ggml_v1_##name##_impl(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a,         \
                                                   struct ggml_v1_tensor * b, bool inplace) {                       \
        return binary_impl(ctx, OP, a, b, inplace);                                                                  \
    }                                                                                                                \
    struct ggml_v1_tensor * ggml_v1_##name(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a,                \
                                           struct ggml_v1_tensor * b) {                                             \
        return binary_impl(ctx, OP, a, b, false);                                                                    \
    }                                                                                                                \
    struct ggml_v1_tensor * ggml_v1_##name##_inplace(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a,      \
                                                     struct ggml_v1_tensor * b) {                                   \
        return binary_impl(ctx, OP, a, b, true);                                                                     \
    }

// Unlike the binary macro, this one defines no _impl form, only the plain and the _inplace names.
#define GGML_V1_UNARY(name, OP)                                                                                      \
    struct ggml_v1_tensor * ggml_v1_##name(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a) {              \
        return unary_impl(ctx, OP, a, false);                                                                        \
    }                                                                                                                \
    struct ggml_v1_tensor * ggml_v1_##name##_inplace(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a) {    \
        return unary_impl(ctx, OP, a, true);                                                                         \
    }

// Each line defines its functions by token pasting, so a text search for ggml_v1_add_inplace finds
// no definition; look for the short name here. The second argument is the op that the graph will
// run, so the two must be kept in step.
GGML_V1_BINARY(add, GGML_V1_OP_ADD)
GGML_V1_BINARY(sub, GGML_V1_OP_SUB)
GGML_V1_BINARY(mul, GGML_V1_OP_MUL)
GGML_V1_BINARY(div, GGML_V1_OP_DIV)
GGML_V1_UNARY(dup, GGML_V1_OP_DUP)
GGML_V1_UNARY(sqr, GGML_V1_OP_SQR)
GGML_V1_UNARY(sqrt, GGML_V1_OP_SQRT)
GGML_V1_UNARY(abs, GGML_V1_OP_ABS)
GGML_V1_UNARY(sgn, GGML_V1_OP_SGN)
GGML_V1_UNARY(neg, GGML_V1_OP_NEG)
GGML_V1_UNARY(step, GGML_V1_OP_STEP)
GGML_V1_UNARY(relu, GGML_V1_OP_RELU)
GGML_V1_UNARY(gelu, GGML_V1_OP_GELU)

// The library has no gradient of the normalisation: only the in-place form takes a tracked input.
static struct ggml_v1_tensor * norm_impl(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, bool inplace) {
    // Stops instead of returning an untracked result, which would quietly cut the gradient flow
    // from everything built on it back to a. The other constructors that test has_grad and assert
    // false do so to the same effect.
    if (!inplace && has_grad(a)) {
        GGML_V1_ASSERT(false);
    }
    return unary_impl(ctx, GGML_V1_OP_NORM, a, inplace);
}

struct ggml_v1_tensor * ggml_v1_norm(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a) {
    return norm_impl(ctx, a, false);
}

struct ggml_v1_tensor * ggml_v1_norm_inplace(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a) {
    return norm_impl(ctx, a, true);
}

// ---------------------------------------------------------------------------------------------
// Reductions, products, copies and views

struct ggml_v1_tensor * ggml_v1_sum(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a) {
    struct ggml_v1_tensor * result = made(ggml_v1_new_tensor_1d(ctx, a->type, 1));
    result->op   = GGML_V1_OP_SUM;
    result->src0 = a;
    track_grad(ctx, result, has_grad(a));
    return result;
}

// Averages along ne[0] only, leaving one value per row: {8, 4} becomes {1, 4}. The result is F32
// whatever a's type, whereas ggml_v1_sum keeps the type.
struct ggml_v1_tensor * ggml_v1_mean(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a) {
    if (has_grad(a)) {
        GGML_V1_ASSERT(false);
    }
    const int32_t ne[4] = { 1, a->ne[1], a->ne[2], a->ne[3] };
    struct ggml_v1_tensor * result = made(ggml_v1_new_tensor(ctx, GGML_V1_TYPE_F32, a->n_dims, ne));
    result->op   = GGML_V1_OP_MEAN;
    result->src0 = a;
    return result;
}

struct ggml_v1_tensor * ggml_v1_repeat(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a,
                                       struct ggml_v1_tensor * b) {
    // b serves as the pattern for the shape. It is kept as src1, but its gradient plays no part in
    // whether the result is tracked.
    GGML_V1_ASSERT(ggml_v1_can_repeat(a, b));
    // When the shape already fits, a itself comes back and no operation is recorded. The caller
    // may therefore hold a rather than a copy, and an in-place operation on the result then
    // changes a. A tracked a still gets its own record.
    if (ggml_v1_are_same_shape(a, b) && !has_grad(a)) {
        return a;
    }
    struct ggml_v1_tensor * result = made(ggml_v1_new_tensor(ctx, a->type, b->n_dims, b->ne));
    result->op   = GGML_V1_OP_REPEAT;
    result->src0 = a;
    result->src1 = b;
    track_grad(ctx, result, has_grad(a));
    return result;
}

struct ggml_v1_tensor * ggml_v1_mul_mat(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a,
                                        struct ggml_v1_tensor * b) {
    GGML_V1_ASSERT(ggml_v1_can_mul_mat(a, b));
    // With a of shape {64, 32} and b of shape {64, 10} the result is {32, 10}: element (i, j)
    // belongs to row i of a and row j of b. ne[2] and ne[3] may come from either source, as the
    // assertion has made them equal.
    const int32_t ne[4] = { a->ne[1], b->ne[1], a->ne[2], b->ne[3] };
    // The result is F32 even when a or b holds a narrower type. The smaller n_dims is enough,
    // because the higher extents of both sources were found equal.
    struct ggml_v1_tensor * result = made(ggml_v1_new_tensor(ctx, GGML_V1_TYPE_F32, a->n_dims < b->n_dims ? a->n_dims : b->n_dims, ne));
    result->op   = GGML_V1_OP_MUL_MAT;
    result->src0 = a;
    result->src1 = b;
    track_grad(ctx, result, has_grad(a) || has_grad(b));
    return result;
}

// Both forms return a view of a, so scaling overwrites a even through the plain name. The flag
// only decides whether tracked inputs are refused. b is recorded, not read, so the factor is the
// value it holds when the graph is computed.
struct ggml_v1_tensor * ggml_v1_scale_impl(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a,
                                           struct ggml_v1_tensor * b, bool inplace) {
    GGML_V1_ASSERT(ggml_v1_is_scalar(b));
    // Rows may have gaps between them, but the elements of a row must be packed; a transposed view
    // is refused.
    GGML_V1_ASSERT(ggml_v1_is_padded_1d(a));
    if (!inplace && (has_grad(a) || has_grad(b))) {
        GGML_V1_ASSERT(false);
    }
    return view_op(ctx, GGML_V1_OP_SCALE, a, a, b);
}

struct ggml_v1_tensor * ggml_v1_scale(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a,
                                      struct ggml_v1_tensor * b) {
    return ggml_v1_scale_impl(ctx, a, b, false);
}

struct ggml_v1_tensor * ggml_v1_scale_inplace(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a,
                                              struct ggml_v1_tensor * b) {
    return ggml_v1_scale_impl(ctx, a, b, true);
}

// The destination is b and the result is a view over it. Later operations should take the result
// rather than b as their source, since only the result leads the graph back to the copy.
struct ggml_v1_tensor * ggml_v1_cpy_impl(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a,
                                         struct ggml_v1_tensor * b, bool inplace) {
    // Only the number of elements has to match, so a copy may also change the shape: {6, 2} can go
    // into {3, 4}. It is also the way to pack a permuted tensor before a reshape.
    GGML_V1_ASSERT(ggml_v1_nelements(a) == ggml_v1_nelements(b));
    if (!inplace && (has_grad(a) || has_grad(b))) {
        GGML_V1_ASSERT(false);
    }
    return view_op(ctx, GGML_V1_OP_CPY, b, a, b);
}

struct ggml_v1_tensor * ggml_v1_cpy(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b) {
    return ggml_v1_cpy_impl(ctx, a, b, false);
}

struct ggml_v1_tensor * ggml_v1_cpy_inplace(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a,
                                            struct ggml_v1_tensor * b) {
    return ggml_v1_cpy_impl(ctx, a, b, true);
}

// A record of a's type over a's data with the given shape.
static struct ggml_v1_tensor * reshaped(struct ggml_v1_context * ctx, enum ggml_v1_op op, struct ggml_v1_tensor * a,
                                        int n_dims, const int32_t * ne, void * data) {
    // ne must hold n_dims entries; the callers pass arrays of just that length. The data pointer
    // is used as given, with no check here that the new shape stays within a's data, so each
    // caller has to make sure of it.
    struct ggml_v1_tensor * result = made(ggml_v1_new_tensor_impl(ctx, a->type, n_dims, ne, data));
    result->op   = op;
    result->src0 = a;
    return result;
}

// b only lends its shape: it is not recorded as a source, and its data is not touched. The result
// shares a's data.
struct ggml_v1_tensor * ggml_v1_reshape(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a,
                                        struct ggml_v1_tensor * b) {
    // The new shape gets strides of its own, which describe a's data correctly only if that data
    // has no gaps and its axes are in order. A permuted or windowed tensor has to be copied into a
    // packed one first.
    GGML_V1_ASSERT(ggml_v1_is_contiguous(a));
    GGML_V1_ASSERT(ggml_v1_is_contiguous(b));
    GGML_V1_ASSERT(ggml_v1_nelements(a) == ggml_v1_nelements(b));
    if (has_grad(a) || has_grad(b)) {
        GGML_V1_ASSERT(false);
    }
    return reshaped(ctx, GGML_V1_OP_RESHAPE, a, b->n_dims, b->ne, a->data);
}

struct ggml_v1_tensor * ggml_v1_reshape_2d(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, int32_t ne0,
                                           int32_t ne1) {
    GGML_V1_ASSERT(ggml_v1_is_contiguous(a));
    GGML_V1_ASSERT(ggml_v1_nelements(a) == ne0*ne1);
    if (has_grad(a)) {
        GGML_V1_ASSERT(false);
    }
    const int32_t ne[2] = { ne0, ne1 };
    return reshaped(ctx, GGML_V1_OP_RESHAPE, a, 2, ne, a->data);
}

// Typically splits rows into parts: {512, 10} becomes {64, 8, 10}, with 64 * 8 * 10 = 5120
// elements on both sides. ggml_v1_permute can then move the middle axis.
struct ggml_v1_tensor * ggml_v1_reshape_3d(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, int32_t ne0,
                                           int32_t ne1, int32_t ne2) {
    GGML_V1_ASSERT(ggml_v1_is_contiguous(a));
    GGML_V1_ASSERT(ggml_v1_nelements(a) == ne0*ne1*ne2);
    if (has_grad(a)) {
        GGML_V1_ASSERT(false);
    }
    const int32_t ne[3] = { ne0, ne1, ne2 };
    return reshaped(ctx, GGML_V1_OP_RESHAPE, a, 3, ne, a->data);
}

// ne0 counts elements while offset counts bytes: a view that starts at element 10 of an F32 tensor
// needs an offset of 40. The caller must keep offset and length within a's data.
struct ggml_v1_tensor * ggml_v1_view_1d(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, int32_t ne0,
                                        size_t offset) {
    if (has_grad(a)) {
        GGML_V1_ASSERT(false);
    }
    return reshaped(ctx, GGML_V1_OP_VIEW, a, 1, &ne0, static_cast<char *>(a->data) + offset);
}

// Describes a window whose rows lie nb1 bytes apart, which may be more than the window's own row
// takes. For a window of {4, 3} in an F32 tensor with packed rows of 10, nb1 is 40 and the higher
// strides are both 120.
struct ggml_v1_tensor * ggml_v1_view_2d(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, int32_t ne0,
                                        int32_t ne1, size_t nb1, size_t offset) {
    if (has_grad(a)) {
        GGML_V1_ASSERT(false);
    }
    const int32_t ne[2] = { ne0, ne1 };
    struct ggml_v1_tensor * result = reshaped(ctx, GGML_V1_OP_VIEW, a, 2, ne, static_cast<char *>(a->data) + offset);
    // The strides set at creation know nothing of the spacing in a, so they are replaced from nb1
    // upwards. nb[3] equals nb[2] because ne[2] is 1.
    result->nb[1] = nb1;
    result->nb[2] = nb1 * static_cast<size_t>(ne1);
    result->nb[3] = result->nb[2];
    return result;
}

// Each argument says where an axis of a goes, not where an axis of the result comes from. With
// axes (1, 2, 0, 3), a shape of {2, 3, 5, 1} becomes {5, 2, 3, 1}. Only extents and strides move;
// the data stays where it is.
struct ggml_v1_tensor * ggml_v1_permute(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, int axis0,
                                        int axis1, int axis2, int axis3) {
    GGML_V1_ASSERT(axis0 >= 0 && axis0 < GGML_V1_MAX_DIMS);
    GGML_V1_ASSERT(axis1 >= 0 && axis1 < GGML_V1_MAX_DIMS);
    GGML_V1_ASSERT(axis2 >= 0 && axis2 < GGML_V1_MAX_DIMS);
    GGML_V1_ASSERT(axis3 >= 0 && axis3 < GGML_V1_MAX_DIMS);
    // Four distinct values in 0..3 form a full permutation, so the loop below assigns each extent
    // and stride of the result exactly once. A repeated axis would write one slot twice and leave
    // another with the view's old value.
    GGML_V1_ASSERT(axis0 != axis1);
    GGML_V1_ASSERT(axis0 != axis2);
    GGML_V1_ASSERT(axis0 != axis3);
    GGML_V1_ASSERT(axis1 != axis2);
    GGML_V1_ASSERT(axis1 != axis3);
    GGML_V1_ASSERT(axis2 != axis3);
    if (has_grad(a)) {
        GGML_V1_ASSERT(false);
    }
    struct ggml_v1_tensor * result = made(ggml_v1_view_tensor(ctx, a));
    const int axes[4] = { axis0, axis1, axis2, axis3 };
    for (int k = 0; k < 4; ++k) {
        // Reads from a and writes to the result, so no entry is overwritten before it has been
        // used.
        result->ne[axes[k]] = a->ne[k];
        result->nb[axes[k]] = a->nb[k];
    }
    result->op   = GGML_V1_OP_PERMUTE;
    result->src0 = a;
    return result;
}

// Swaps the first two axes without moving data. F32 {3, 2} with strides 4 and 12 becomes {2, 3}
// with strides 12 and 4. Elements of a row are then no longer adjacent, so ggml_v1_is_contiguous
// and ggml_v1_is_padded_1d reject the result.
struct ggml_v1_tensor * ggml_v1_transpose(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a) {
    if (has_grad(a)) {
        GGML_V1_ASSERT(false);
    }
    struct ggml_v1_tensor * result = made(ggml_v1_view_tensor(ctx, a));
    result->ne[0] = a->ne[1];
    result->ne[1] = a->ne[0];
    result->nb[0] = a->nb[1];
    result->nb[1] = a->nb[0];
    result->op    = GGML_V1_OP_TRANSPOSE;
    result->src0  = a;
    return result;
}

// ---------------------------------------------------------------------------------------------
// Attention-shaped operations

struct ggml_v1_tensor * ggml_v1_get_rows(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a,
                                         struct ggml_v1_tensor * b) {
    // b is a list of row numbers into a. They are not read until the graph is computed, so the
    // caller must see to it that they lie below a->ne[1].
    GGML_V1_ASSERT(ggml_v1_is_matrix(a) && ggml_v1_is_vector(b) && b->type == GGML_V1_TYPE_I32);
    if (has_grad(a) || has_grad(b)) {
        GGML_V1_ASSERT(false);
    }
    // One F32 row for each entry of b, whatever a's type: a of shape {512, 1000} and 7 row numbers
    // give {512, 7}. A repeated number gives a repeated row.
    struct ggml_v1_tensor * result = made(ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, a->ne[0], b->ne[0]));
    result->op   = GGML_V1_OP_GET_ROWS;
    result->src0 = a;
    result->src1 = b;
    return result;
}

struct ggml_v1_tensor * ggml_v1_diag_mask_inf(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, int n_past) {
    if (has_grad(a)) {
        GGML_V1_ASSERT(false);
    }
    // The result is a view, so computing it writes into a's data.
    struct ggml_v1_tensor * result = view_op(ctx, GGML_V1_OP_DIAG_MASK_INF, a, a, nullptr);
    // n_past is stored in a tensor when the graph is built, so a different n_past needs a new
    // record or a change to that tensor's data.
    result->src1 = made(ggml_v1_new_i32(ctx, n_past));
    return result;
}

// Works over a's own data. Whoever still needs the values from before the soft max must duplicate
// a first.
struct ggml_v1_tensor * ggml_v1_soft_max(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a) {
    if (has_grad(a)) {
        GGML_V1_ASSERT(false);
    }
    return view_op(ctx, GGML_V1_OP_SOFT_MAX, a, a, nullptr);
}

struct ggml_v1_tensor * ggml_v1_rope(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, int n_past, int n_dims,
                                     int mode) {
    GGML_V1_ASSERT(n_past >= 0);
    if (has_grad(a)) {
        GGML_V1_ASSERT(false);
    }
    struct ggml_v1_tensor * result = view_op(ctx, GGML_V1_OP_ROPE, a, a, nullptr);
    struct ggml_v1_tensor * params = made(ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_I32, 3));
    // The three integers travel to the computation as one I32 tensor, and it can tell them apart
    // only by position, so the order n_past, n_dims, mode is part of the contract.
    static_cast<int32_t *>(params->data)[0] = n_past;
    static_cast<int32_t *>(params->data)[1] = n_dims;
    static_cast<int32_t *>(params->data)[2] = mode;
    result->src1 = params;
    return result;
}

// a holds the filters as {width, channels, count} and b the signal as {length, channels}; the
// channels must agree. The result has one row per filter. With a {3, 80, 512} and b {3000, 80},
// the stride-1 form gives {3000, 512} and the stride-2 form {1500, 512}.
static struct ggml_v1_tensor * conv_1d(struct ggml_v1_context * ctx, enum ggml_v1_op op, struct ggml_v1_tensor * a,
                                       struct ggml_v1_tensor * b, int32_t ne0) {
    GGML_V1_ASSERT(ggml_v1_is_matrix(b));
    GGML_V1_ASSERT(a->ne[1] == b->ne[1]);
    GGML_V1_ASSERT(a->ne[3] == 1);
    if (has_grad(a) || has_grad(b)) {
        GGML_V1_ASSERT(false);
    }
    struct ggml_v1_tensor * result = made(ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, ne0, a->ne[2]));
    result->op   = op;
    result->src0 = a;
    result->src1 = b;
    return result;
}

struct ggml_v1_tensor * ggml_v1_conv_1d_1s(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a,
                                           struct ggml_v1_tensor * b) {
    return conv_1d(ctx, GGML_V1_OP_CONV_1D_1S, a, b, b->ne[0]);
}

struct ggml_v1_tensor * ggml_v1_conv_1d_2s(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a,
                                           struct ggml_v1_tensor * b) {
    // Integer division drops the last position of an odd length: 3001 samples give 1500 outputs.
    return conv_1d(ctx, GGML_V1_OP_CONV_1D_2S, a, b, b->ne[0] / 2);
}

struct ggml_v1_tensor * ggml_v1_flash_attn(struct ggml_v1_context * ctx, struct ggml_v1_tensor * q,
                                           struct ggml_v1_tensor * k, struct ggml_v1_tensor * v, bool masked) {
    // Compares k with q only, k being the first operand of the product; v's shape is left to the
    // caller.
    GGML_V1_ASSERT(ggml_v1_can_mul_mat(k, q));
    if (has_grad(q) || has_grad(k) || has_grad(v)) {
        GGML_V1_ASSERT(false);
    }
    // Takes q's shape, with all four extents, and is F32 whatever the inputs are.
    struct ggml_v1_tensor * result = made(ggml_v1_new_tensor(ctx, GGML_V1_TYPE_F32, 4, q->ne));
    result->op     = GGML_V1_OP_FLASH_ATTN;
    result->src0   = q;
    result->src1   = k;
    // src0 and src1 are taken by q and k, so v and the mask flag go into the optional sources. The
    // flag is wrapped in an I32 tensor because sources are tensors.
    result->opt[0] = v;
    result->opt[1] = made(ggml_v1_new_i32(ctx, masked ? 1 : 0));
    return result;
}

struct ggml_v1_tensor * ggml_v1_flash_ff(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a,
                                         struct ggml_v1_tensor * b0, struct ggml_v1_tensor * b1,
                                         struct ggml_v1_tensor * c0, struct ggml_v1_tensor * c1) {
    // Only the first weight tensor is checked against a. The result below takes a's shape, so the
    // remaining tensors must lead back to it.
    GGML_V1_ASSERT(ggml_v1_can_mul_mat(b0, a));
    if (has_grad(a) || has_grad(b0) || has_grad(b1) || has_grad(c0) || has_grad(c1)) {
        GGML_V1_ASSERT(false);
    }
    struct ggml_v1_tensor * result = made(ggml_v1_new_tensor(ctx, GGML_V1_TYPE_F32, 4, a->ne));
    result->op     = GGML_V1_OP_FLASH_FF;
    result->src0   = a;
    // The slots identify the tensors for the computation: b0 in src1, then b1, c0 and c1 in opt[0]
    // to opt[2]. A change of order has to be made on both sides.
    result->src1   = b0;
    result->opt[0] = b1;
    result->opt[1] = c0;
    result->opt[2] = c1;
    return result;
}

// Makes the tensor a parameter that the optimisers will find and change. Call it before building
// operations on the tensor, since they look at its gradient at construction and would otherwise
// come out untracked. A second call on the same tensor stops at the assertion.
void ggml_v1_set_param(struct ggml_v1_context * ctx, struct ggml_v1_tensor * tensor) {
    tensor->is_param = true;
    GGML_V1_ASSERT(tensor->grad == NULL);
    tensor->grad = made(ggml_v1_dup_tensor(ctx, tensor));
}
