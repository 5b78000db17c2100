// Constructors of the v2 copies, reshapes, views, permutations and transpositions (records that
// share their operand's data), and of the gathers GET_ROWS, GET_ROWS_BACK and DIAG.
#include "v2-ops-common.h"

using namespace ggml_v2_ops;

namespace {

// A view record of a with its own extents and dense strides; data at a's data plus offset.
struct ggml_v2_tensor * view_record(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int n_dims,
                                    const int64_t * ne, size_t offset) {
    // The offset counts bytes, hence the cast to char: element 6 of an F32 tensor starts at offset
    // 24. Only the first n_dims entries of ne are passed as valid, so callers may hand over an
    // array of just that length.
    return require(ggml_v2_new_tensor_impl(ctx, a->type, n_dims, ne, static_cast<char *>(a->data) + offset));
}

// Both forms write into b's storage; inplace only suppresses the gradient. A gradient on either
// operand makes the plain form a node.
struct ggml_v2_tensor * cpy_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b,
                                 bool inplace) {
    // Only the element counts must agree, not the shapes: a 4x6 tensor may be copied into a vector
    // of 24.
    GGML_V2_ASSERT(ggml_v2_nelements(a) == ggml_v2_nelements(b));
    const bool is_node = !inplace && (has_grad(a) || has_grad(b));
    // The node is b's storage after the copy: the conversion is the kernel's work.
    return wire(ctx, require(ggml_v2_view_tensor(ctx, b)), GGML_V2_OP_CPY, is_node, a, b);
}

// The record starts at a's first byte and gets dense strides, so it reads the elements in storage
// order. That is why the public reshapes insist on a contiguous operand with an equal element
// count before they come here.
struct ggml_v2_tensor * reshape_nd(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int n_dims,
                                   const int64_t * ne) {
    return wire(ctx, view_record(ctx, a, n_dims, ne, 0), GGML_V2_OP_RESHAPE, has_grad(a), a);
}

// The strides are dense on return. The 2D to 4D views overwrite them afterwards, when wire has
// already made the gradient from the dense record, so the custom strides never reach the gradient.
struct ggml_v2_tensor * view_nd(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int n_dims, const int64_t * ne,
                                size_t offset) {
    const bool              is_node = has_grad(a);
    struct ggml_v2_tensor * result  = view_record(ctx, a, n_dims, ne, offset);
    wire(ctx, result, GGML_V2_OP_VIEW, is_node, a);
    if (is_node) {
        // The gradient rule needs the offset; the record keeps none of its own.
        memcpy(result->op_extra, &offset, sizeof(offset));
    }
    return result;
}

} // namespace

// The form for callers that choose inplace at run time; the two below fix the flag.
struct ggml_v2_tensor * ggml_v2_cpy_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                         struct ggml_v2_tensor * b, bool inplace) {
    return cpy_impl(ctx, a, b, inplace);
}
struct ggml_v2_tensor * ggml_v2_cpy(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b) {
    return cpy_impl(ctx, a, b, false);
}
// No gradient is recorded here even when a or b has one, so use ggml_v2_cpy where the copy must be
// differentiated.
struct ggml_v2_tensor * ggml_v2_cpy_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                            struct ggml_v2_tensor * b) {
    return cpy_impl(ctx, a, b, true);
}

// b lends only its extents: it is not recorded as a source, and a gradient on b does not make the
// result a node.
struct ggml_v2_tensor * ggml_v2_reshape(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                        struct ggml_v2_tensor * b) {
    GGML_V2_ASSERT(ggml_v2_is_contiguous(a));
    GGML_V2_ASSERT(ggml_v2_is_contiguous(b));
    GGML_V2_ASSERT(ggml_v2_nelements(a) == ggml_v2_nelements(b));
    return reshape_nd(ctx, a, b->n_dims, b->ne);
}

// Flattens a: ne0 must equal the full element count, so a 3x4 tensor accepts only 12.
struct ggml_v2_tensor * ggml_v2_reshape_1d(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int64_t ne0) {
    GGML_V2_ASSERT(ggml_v2_is_contiguous(a));
    GGML_V2_ASSERT(ggml_v2_nelements(a) == ne0);
    return reshape_nd(ctx, a, 1, &ne0);
}

struct ggml_v2_tensor * ggml_v2_reshape_2d(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int64_t ne0,
                                           int64_t ne1) {
    GGML_V2_ASSERT(ggml_v2_is_contiguous(a));
    // The product is compared, so no extent is inferred: 12 elements pass as 3x4 or 6x2, while a
    // placeholder such as -1 for one extent fails.
    GGML_V2_ASSERT(ggml_v2_nelements(a) == ne0*ne1);
    const int64_t ne[2] = { ne0, ne1 };
    return reshape_nd(ctx, a, 2, ne);
}

struct ggml_v2_tensor * ggml_v2_reshape_3d(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int64_t ne0,
                                           int64_t ne1, int64_t ne2) {
    GGML_V2_ASSERT(ggml_v2_is_contiguous(a));
    GGML_V2_ASSERT(ggml_v2_nelements(a) == ne0*ne1*ne2);
    const int64_t ne[3] = { ne0, ne1, ne2 };
    return reshape_nd(ctx, a, 3, ne);
}

struct ggml_v2_tensor * ggml_v2_reshape_4d(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int64_t ne0,
                                           int64_t ne1, int64_t ne2, int64_t ne3) {
    GGML_V2_ASSERT(ggml_v2_is_contiguous(a));
    GGML_V2_ASSERT(ggml_v2_nelements(a) == ne0*ne1*ne2*ne3);
    const int64_t ne[4] = { ne0, ne1, ne2, ne3 };
    return reshape_nd(ctx, a, 4, ne);
}

// Takes no stride because the result is one unbroken run of ne0 elements from the byte offset.
struct ggml_v2_tensor * ggml_v2_view_1d(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int64_t ne0,
                                        size_t offset) {
    return view_nd(ctx, a, 1, &ne0, offset);
}

struct ggml_v2_tensor * ggml_v2_view_2d(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int64_t ne0,
                                        int64_t ne1, size_t nb1, size_t offset) {
    const int64_t           ne[2]  = { ne0, ne1 };
    struct ggml_v2_tensor * result = view_nd(ctx, a, 2, ne, offset);
    // nb1 is the byte distance between rows and may exceed the row's own size. With F32, ne0 = 4,
    // ne1 = 3 and nb1 = 32, each row covers 16 bytes and the next starts 32 further on, which
    // selects 4 columns of a matrix 8 wide.
    result->nb[1]                  = nb1;
    // The outer strides must be derived again from nb1, since the dense ones no longer fit: in the
    // example above nb[2] is 96, and nb[3] equals it because the third extent is 1.
    result->nb[2]                  = result->nb[1] * static_cast<size_t>(ne1);
    result->nb[3]                  = result->nb[2];
    return result;
}

struct ggml_v2_tensor * ggml_v2_view_3d(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int64_t ne0,
                                        int64_t ne1, int64_t ne2, size_t nb1, size_t nb2, size_t offset) {
    const int64_t           ne[3]  = { ne0, ne1, ne2 };
    struct ggml_v2_tensor * result = view_nd(ctx, a, 3, ne, offset);
    result->nb[1]                  = nb1;
    result->nb[2]                  = nb2;
    // Only the outermost stride is derived: nb2 = 96 with ne2 = 5 gives 480.
    result->nb[3]                  = result->nb[2] * static_cast<size_t>(ne2);
    return result;
}

struct ggml_v2_tensor * ggml_v2_view_4d(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int64_t ne0,
                                        int64_t ne1, int64_t ne2, int64_t ne3, size_t nb1, size_t nb2, size_t nb3,
                                        size_t offset) {
    const int64_t           ne[4]  = { ne0, ne1, ne2, ne3 };
    struct ggml_v2_tensor * result = view_nd(ctx, a, 4, ne, offset);
    // All three outer strides come from the caller and none is derived; nb[0] stays the element
    // stride set by view_nd.
    result->nb[1]                  = nb1;
    result->nb[2]                  = nb2;
    result->nb[3]                  = nb3;
    return result;
}

// axisN is the position that dimension N of a takes in the result, not the dimension it is read
// from. No data moves; only extents and strides are rearranged.
struct ggml_v2_tensor * ggml_v2_permute(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int axis0, int axis1,
                                        int axis2, int axis3) {
    GGML_V2_ASSERT(axis0 >= 0 && axis0 < GGML_V2_MAX_DIMS);
    GGML_V2_ASSERT(axis1 >= 0 && axis1 < GGML_V2_MAX_DIMS);
    GGML_V2_ASSERT(axis2 >= 0 && axis2 < GGML_V2_MAX_DIMS);
    GGML_V2_ASSERT(axis3 >= 0 && axis3 < GGML_V2_MAX_DIMS);
    // Together with the range checks, the pairwise tests make the axes a true permutation, so the
    // loop below fills each result dimension exactly once.
    GGML_V2_ASSERT(axis0 != axis1);
    GGML_V2_ASSERT(axis0 != axis2);
    GGML_V2_ASSERT(axis0 != axis3);
    GGML_V2_ASSERT(axis1 != axis2);
    GGML_V2_ASSERT(axis1 != axis3);
    GGML_V2_ASSERT(axis2 != axis3);
    const bool              is_node = has_grad(a);
    struct ggml_v2_tensor * result  = require(ggml_v2_view_tensor(ctx, a));
    const int               axes[4] = { axis0, axis1, axis2, axis3 };
    for (int i = 0; i < GGML_V2_MAX_DIMS; ++i) {
        // With axes 1, 2, 0, 3, extents {5, 6, 7, 1} become {7, 5, 6, 1}, and the F32 strides {4,
        // 20, 120, 840} become {120, 4, 20, 840}.
        result->ne[axes[i]] = a->ne[i];
        result->nb[axes[i]] = a->nb[i];
    }
    // This has to follow the loop, because wire shapes the gradient after the result as it stands
    // at that moment.
    wire(ctx, result, GGML_V2_OP_PERMUTE, is_node, a);
    if (is_node) {
        for (int i = 0; i < GGML_V2_MAX_DIMS; ++i) {
            // The axes are kept for the gradient only when there is one; each is 0 to 3 and so
            // fits in a char.
            result->op_extra[i] = static_cast<char>(axes[i]);
        }
    }
    return result;
}

// Swaps the first two dimensions of a view and leaves the others alone. A dense F32 tensor with
// extents {3, 2} and strides {4, 12} becomes {2, 3} with {12, 4}, so the result is generally not
// contiguous and cannot go straight into a reshape.
struct ggml_v2_tensor * ggml_v2_transpose(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a) {
    const bool              is_node = has_grad(a);
    struct ggml_v2_tensor * result  = require(ggml_v2_view_tensor(ctx, a));
    result->ne[0]                   = a->ne[1];
    result->ne[1]                   = a->ne[0];
    result->nb[0]                   = a->nb[1];
    result->nb[1]                   = a->nb[0];
    return wire(ctx, result, GGML_V2_OP_TRANSPOSE, is_node, a);
}

// b holds int32 row indices, one per result row: a of extents {8, 100} with 3 indices gives {8,
// 3}. The result is F32 whatever a's type is.
struct ggml_v2_tensor * ggml_v2_get_rows(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                         struct ggml_v2_tensor * b) {
    GGML_V2_ASSERT(ggml_v2_is_matrix(a) && ggml_v2_is_vector(b) && b->type == GGML_V2_TYPE_I32);
    const bool is_node = has_grad(a) || has_grad(b);
    return wire(ctx, require(ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, a->ne[0], b->ne[0])), GGML_V2_OP_GET_ROWS,
                is_node, a, b);
}

struct ggml_v2_tensor * ggml_v2_get_rows_back(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                              struct ggml_v2_tensor * b, struct ggml_v2_tensor * c) {
    GGML_V2_ASSERT(ggml_v2_is_matrix(a) && ggml_v2_is_vector(b) && b->type == GGML_V2_TYPE_I32);
    // c supplies the result's extents, and its row length must match a's.
    GGML_V2_ASSERT(ggml_v2_is_matrix(c) && (a->ne[0] == c->ne[0]));
    const bool              is_node = has_grad(a) || has_grad(b);
    struct ggml_v2_tensor * result  = require(ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, c->ne[0], c->ne[1]));
    wire(ctx, result, GGML_V2_OP_GET_ROWS_BACK, is_node, a, b);
    // wire takes only two sources, so c goes into the first optional slot. A gradient on c does
    // not count towards is_node.
    result->opt[0] = c;
    return result;
}

// Expands a row of n elements into an n by n matrix: {3, 1, 2, 1} becomes {3, 3, 2, 1}. Unlike the
// views, this is a new tensor with its own data, of a's type.
struct ggml_v2_tensor * ggml_v2_diag(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a) {
    GGML_V2_ASSERT(a->ne[1] == 1);
    const int64_t ne[4]  = { a->ne[0], a->ne[0], a->ne[2], a->ne[3] };
    // At least two dimensions are needed: a 1D operand would otherwise pass on its count of 1 and
    // lose the second extent.
    const int     n_dims = a->n_dims > 2 ? a->n_dims : 2;
    return wire(ctx, require(ggml_v2_new_tensor(ctx, a->type, n_dims, ne)), GGML_V2_OP_DIAG, has_grad(a), a);
}
