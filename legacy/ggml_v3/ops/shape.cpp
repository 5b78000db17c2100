// Constructors of the shape, view and data-movement operations: repetition, concatenation, region
// writes, copies, reshapes, views, permutations, row gathers, diagonals, padding and upscaling.
#include "ops-common.h"

// ---- repetition and concatenation

struct ggml_v3_tensor * ggml_v3_repeat(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                       struct ggml_v3_tensor * b) {
    // Every dimension of b must be a whole multiple of a's: a {3, 2} repeats into b {6, 4}, while
    // b {7, 4} stops here. An a that already has b's shape passes and still gets a node.
    GGML_V3_ASSERT(ggml_v3_can_repeat(a, b));
    const bool              is_node = a->grad != NULL;
    // b lends its shape and nothing else: the element type comes from a, and b is not recorded as
    // a source, so the node does not depend on b's data.
    struct ggml_v3_tensor * result  = ggml_v3_new_tensor(ctx, a->type, GGML_V3_MAX_DIMS, b->ne);
    return ggml_v3_finish_node(ctx, result, GGML_V3_OP_REPEAT, is_node, { a });
}

// Mirror of ggml_v3_repeat: a is the large tensor and b gives the smaller shape it is folded back
// to, hence the swapped arguments in the check. a {6, 4} with b {3, 2} gives a {3, 2} result.
struct ggml_v3_tensor * ggml_v3_repeat_back(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                            struct ggml_v3_tensor * b) {
    GGML_V3_ASSERT(ggml_v3_can_repeat(b, a));
    const bool is_node = a->grad != NULL;
    // With equal shapes there is nothing to fold, so a itself is returned and no node is made; a
    // caller must not assume a fresh tensor. When a has a gradient the node is still built, so the
    // result gets a gradient of its own.
    if (ggml_v3_are_same_shape(a, b) && !is_node) {
        return a;
    }
    struct ggml_v3_tensor * result = ggml_v3_new_tensor(ctx, a->type, GGML_V3_MAX_DIMS, b->ne);
    return ggml_v3_finish_node(ctx, result, GGML_V3_OP_REPEAT_BACK, is_node, { a });
}

struct ggml_v3_tensor * ggml_v3_concat(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                       struct ggml_v3_tensor * b) {
    // Joining happens along dimension 2 alone, so the other three must agree: a {4, 4, 3, 1} and b
    // {4, 4, 5, 1} give {4, 4, 8, 1}. The result takes a's type.
    GGML_V3_ASSERT(a->ne[0] == b->ne[0] && a->ne[1] == b->ne[1] && a->ne[3] == b->ne[3]);
    const bool              is_node = ggml_v3_has_grad({ a, b });
    struct ggml_v3_tensor * result =
        ggml_v3_new_tensor_4d(ctx, a->type, a->ne[0], a->ne[1], a->ne[2] + b->ne[2], a->ne[3]);
    return ggml_v3_finish_node(ctx, result, GGML_V3_OP_CONCAT, is_node, { a, b });
}

// ---- region writes: byte strides and offset in one signed 32-bit word each

static void set_region_params(struct ggml_v3_tensor * result, size_t nb1, size_t nb2, size_t nb3, size_t offset,
                              bool inplace) {
    // Word order is part of the contract with whatever reads the node: words 0 to 2 hold the
    // strides of dimensions 1 to 3, word 3 the byte offset, word 4 the in-place flag. No stride
    // for dimension 0 is passed.
    const int32_t params[] = { (int32_t) nb1, (int32_t) nb2, (int32_t) nb3, (int32_t) offset, inplace ? 1 : 0 };
    ggml_v3_set_op_params(result, params, sizeof(params));
}

struct ggml_v3_tensor * ggml_v3_acc_impl(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                         struct ggml_v3_tensor * b, size_t nb1, size_t nb2, size_t nb3, size_t offset,
                                         bool inplace) {
    // Comparing element counts does not prove that b fits: the strides and the offset must keep
    // the whole region inside a, and that is the caller's duty.
    GGML_V3_ASSERT(ggml_v3_nelements(b) <= ggml_v3_nelements(a));
    GGML_V3_ASSERT(ggml_v3_is_contiguous(a));
    GGML_V3_ASSERT(a->type == GGML_V3_TYPE_F32);
    GGML_V3_ASSERT(b->type == GGML_V3_TYPE_F32);
    // The in-place form gets no gradient even when an operand has one, so differentiation needs
    // the copying form. set_impl differs here: it keeps the gradient in both forms.
    const bool              is_node = !inplace && ggml_v3_has_grad({ a, b });
    struct ggml_v3_tensor * result  = ggml_v3_dup_or_view(ctx, a, inplace);
    set_region_params(result, nb1, nb2, nb3, offset, inplace);
    return ggml_v3_finish_node(ctx, result, GGML_V3_OP_ACC, is_node, { a, b });
}

struct ggml_v3_tensor * ggml_v3_acc(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b,
                                    size_t nb1, size_t nb2, size_t nb3, size_t offset) {
    return ggml_v3_acc_impl(ctx, a, b, nb1, nb2, nb3, offset, false);
}

struct ggml_v3_tensor * ggml_v3_acc_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                            struct ggml_v3_tensor * b, size_t nb1, size_t nb2, size_t nb3,
                                            size_t offset) {
    return ggml_v3_acc_impl(ctx, a, b, nb1, nb2, nb3, offset, true);
}

// Shared body of the set family, which differs from accumulation in its op and in placing no
// demand on types or on a's contiguity. The strides describe how b's rows, planes and volumes are
// spaced inside a, in bytes.
static struct ggml_v3_tensor * set_impl(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                        struct ggml_v3_tensor * b, size_t nb1, size_t nb2, size_t nb3, size_t offset,
                                        bool inplace) {
    GGML_V3_ASSERT(ggml_v3_nelements(a) >= ggml_v3_nelements(b));
    const bool              is_node = ggml_v3_has_grad({ a, b });
    struct ggml_v3_tensor * result  = ggml_v3_dup_or_view(ctx, a, inplace);
    set_region_params(result, nb1, nb2, nb3, offset, inplace);
    return ggml_v3_finish_node(ctx, result, GGML_V3_OP_SET, is_node, { a, b });
}

struct ggml_v3_tensor * ggml_v3_set(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b,
                                    size_t nb1, size_t nb2, size_t nb3, size_t offset) {
    return set_impl(ctx, a, b, nb1, nb2, nb3, offset, false);
}

struct ggml_v3_tensor * ggml_v3_set_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                            struct ggml_v3_tensor * b, size_t nb1, size_t nb2, size_t nb3,
                                            size_t offset) {
    return set_impl(ctx, a, b, nb1, nb2, nb3, offset, true);
}

// Borrows a's own strides, so the caller only works out where b starts. For a dense F32 a of {10,
// 4}, nb[1] is 40, and element 3 of row 2 lies at offset 2*40 + 3*4 = 92.
struct ggml_v3_tensor * ggml_v3_set_1d(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                       struct ggml_v3_tensor * b, size_t offset) {
    return set_impl(ctx, a, b, a->nb[1], a->nb[2], a->nb[3], offset, false);
}

struct ggml_v3_tensor * ggml_v3_set_1d_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                               struct ggml_v3_tensor * b, size_t offset) {
    return set_impl(ctx, a, b, a->nb[1], a->nb[2], a->nb[3], offset, true);
}

// Only the row spacing is the caller's choice; the two outer strides come from a. Passing a->nb[1]
// as nb1 writes a rectangular block whose rows line up with a's rows.
struct ggml_v3_tensor * ggml_v3_set_2d(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                       struct ggml_v3_tensor * b, size_t nb1, size_t offset) {
    return set_impl(ctx, a, b, nb1, a->nb[2], a->nb[3], offset, false);
}

struct ggml_v3_tensor * ggml_v3_set_2d_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                               struct ggml_v3_tensor * b, size_t nb1, size_t offset) {
    return set_impl(ctx, a, b, nb1, a->nb[2], a->nb[3], offset, true);
}

// ---- copies

// The result stands for b after the copy: a graph that reads it reads b's memory.
struct ggml_v3_tensor * ggml_v3_cpy(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                    struct ggml_v3_tensor * b) {
    // Counts have to match but shapes may differ: a {6, 4} can be copied into b {24}. The result
    // is a view of b, so it has b's shape and type, not a's.
    GGML_V3_ASSERT(ggml_v3_nelements(a) == ggml_v3_nelements(b));
    const bool              is_node = ggml_v3_has_grad({ a, b });
    struct ggml_v3_tensor * result  = ggml_v3_view_tensor(ctx, b);
    // The label names the destination first when it has a name, as in "cache (copy of cur)", and
    // otherwise falls back to the source alone, as in "cur (copy)".
    if (strlen(b->name) > 0) {
        ggml_v3_format_name(result, "%s (copy of %s)", b->name, a->name);
    } else {
        ggml_v3_format_name(result, "%s (copy)", a->name);
    }
    // Both tensors become sources, a in slot 0 and b in slot 1, so whatever produces b is ordered
    // before the copy that overwrites it.
    return ggml_v3_finish_node(ctx, result, GGML_V3_OP_CPY, is_node, { a, b });
}

// Gives a's elements a dense tensor of their own with the same shape. This is the step to put
// between a permute or transpose and a reshape, since the reshapes accept only contiguous input.
struct ggml_v3_tensor * ggml_v3_cont(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a) {
    const bool              is_node = a->grad != NULL;
    struct ggml_v3_tensor * result  = ggml_v3_dup_tensor(ctx, a);
    ggml_v3_check_result(result);
    ggml_v3_format_name(result, "%s (cont)", a->name);
    return ggml_v3_finish_node(ctx, result, GGML_V3_OP_CONT, is_node, { a });
}

// Makes the dense copy and changes the shape in one node, so a need not be contiguous as it must
// be for a reshape. Unlike ggml_v3_cont, the result has no gradient even if a has one, so
// differentiation does not pass through it.
struct ggml_v3_tensor * ggml_v3_cont_4d(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int64_t ne0,
                                        int64_t ne1, int64_t ne2, int64_t ne3) {
    GGML_V3_ASSERT(ggml_v3_nelements(a) == (ne0*ne1*ne2*ne3));
    struct ggml_v3_tensor * result = ggml_v3_new_tensor_4d(ctx, a->type, ne0, ne1, ne2, ne3);
    ggml_v3_check_result(result);
    ggml_v3_format_name(result, "%s (cont)", a->name);
    return ggml_v3_finish_node(ctx, result, GGML_V3_OP_CONT, false, { a });
}

// This and the 2d and 3d forms fill the remaining dimensions with 1 and inherit the lack of a
// gradient from ggml_v3_cont_4d.
struct ggml_v3_tensor * ggml_v3_cont_1d(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int64_t ne0) {
    return ggml_v3_cont_4d(ctx, a, ne0, 1, 1, 1);
}

struct ggml_v3_tensor * ggml_v3_cont_2d(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int64_t ne0,
                                        int64_t ne1) {
    return ggml_v3_cont_4d(ctx, a, ne0, ne1, 1, 1);
}

struct ggml_v3_tensor * ggml_v3_cont_3d(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int64_t ne0,
                                        int64_t ne1, int64_t ne2) {
    return ggml_v3_cont_4d(ctx, a, ne0, ne1, ne2, 1);
}

// ---- reshapes: views at offset 0 with contiguous strides

static struct ggml_v3_tensor * reshape_node(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int n_dims,
                                            const int64_t * ne) {
    const bool              is_node = a->grad != NULL;
    // Passing a as the view source makes the result share a's memory, so nothing is copied and a
    // write through either is seen by both. Strides are derived from ne alone, so callers must
    // check contiguity and element count first.
    struct ggml_v3_tensor * result  = ggml_v3_new_tensor_impl(ctx, a->type, n_dims, ne, a, 0);
    ggml_v3_check_result(result);
    ggml_v3_format_name(result, "%s (reshaped)", a->name);
    return ggml_v3_finish_node(ctx, result, GGML_V3_OP_RESHAPE, is_node, { a });
}

// b serves as a shape template only; it is not a source and its data plays no part.
struct ggml_v3_tensor * ggml_v3_reshape(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                        struct ggml_v3_tensor * b) {
    // A transposed a has its elements in a different order in memory than its shape suggests;
    // dense strides laid over it would read them in the wrong sequence.
    GGML_V3_ASSERT(ggml_v3_is_contiguous(a));
    GGML_V3_ASSERT(ggml_v3_nelements(a) == ggml_v3_nelements(b));
    return reshape_node(ctx, a, GGML_V3_MAX_DIMS, b->ne);
}

struct ggml_v3_tensor * ggml_v3_reshape_1d(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int64_t ne0) {
    GGML_V3_ASSERT(ggml_v3_is_contiguous(a));
    GGML_V3_ASSERT(ggml_v3_nelements(a) == ne0);
    const int64_t ne[1] = { ne0 };
    return reshape_node(ctx, a, 1, ne);
}

// Sizes must be given in full, as no dimension is inferred. Twelve F32 values reshaped to {4, 3}
// get strides of 4 and 16 bytes, and dimensions 2 and 3 become 1.
struct ggml_v3_tensor * ggml_v3_reshape_2d(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int64_t ne0,
                                           int64_t ne1) {
    GGML_V3_ASSERT(ggml_v3_is_contiguous(a));
    GGML_V3_ASSERT(ggml_v3_nelements(a) == ne0*ne1);
    const int64_t ne[2] = { ne0, ne1 };
    return reshape_node(ctx, a, 2, ne);
}

struct ggml_v3_tensor * ggml_v3_reshape_3d(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int64_t ne0,
                                           int64_t ne1, int64_t ne2) {
    GGML_V3_ASSERT(ggml_v3_is_contiguous(a));
    GGML_V3_ASSERT(ggml_v3_nelements(a) == ne0*ne1*ne2);
    const int64_t ne[3] = { ne0, ne1, ne2 };
    return reshape_node(ctx, a, 3, ne);
}

struct ggml_v3_tensor * ggml_v3_reshape_4d(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int64_t ne0,
                                           int64_t ne1, int64_t ne2, int64_t ne3) {
    GGML_V3_ASSERT(ggml_v3_is_contiguous(a));
    GGML_V3_ASSERT(ggml_v3_nelements(a) == ne0*ne1*ne2*ne3);
    const int64_t ne[4] = { ne0, ne1, ne2, ne3 };
    return reshape_node(ctx, a, 4, ne);
}

// ---- views: created contiguous, then given the caller's strides (which nothing checks)

static struct ggml_v3_tensor * view_impl(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int n_dims,
                                         const int64_t * ne, size_t offset) {
    const bool              is_node = a->grad != NULL;
    struct ggml_v3_tensor * result  = ggml_v3_new_tensor_impl(ctx, a->type, n_dims, ne, a, offset);
    ggml_v3_check_result(result);
    ggml_v3_format_name(result, "%s (view)", a->name);
    // The byte offset is also kept in the node's parameters, so the position within a can be read
    // from the node without comparing data pointers.
    ggml_v3_set_op_params(result, &offset, sizeof(offset));
    return ggml_v3_finish_node(ctx, result, GGML_V3_OP_VIEW, is_node, { a });
}

struct ggml_v3_tensor * ggml_v3_view_1d(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int64_t ne0,
                                        size_t offset) {
    // A single size needs no array: the address of the parameter serves as a one-element list. No
    // stride is taken either, so the elements are adjacent in memory.
    return view_impl(ctx, a, 1, &ne0, offset);
}

struct ggml_v3_tensor * ggml_v3_view_2d(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int64_t ne0,
                                        int64_t ne1, size_t nb1, size_t offset) {
    const int64_t           ne[2]  = { ne0, ne1 };
    struct ggml_v3_tensor * result = view_impl(ctx, a, 2, ne, offset);
    // Strides are replaced after view_impl has finished the node. That works because the sizes
    // were already final: a gradient made there has the right shape and keeps its own dense
    // strides.
    result->nb[1] = nb1;
    // Outer strides follow from the caller's row stride, not from the dense one. A {4, 3} window
    // into an F32 a of {10, 8} uses nb1 = 40, so nb[2] becomes 40*3 = 120, and nb[3] equals it
    // because dimension 2 has size 1.
    result->nb[2] = result->nb[1] * ne1;
    result->nb[3] = result->nb[2];
    return result;
}

struct ggml_v3_tensor * ggml_v3_view_3d(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int64_t ne0,
                                        int64_t ne1, int64_t ne2, size_t nb1, size_t nb2, size_t offset) {
    const int64_t           ne[3]  = { ne0, ne1, ne2 };
    struct ggml_v3_tensor * result = view_impl(ctx, a, 3, ne, offset);
    result->nb[1] = nb1;
    result->nb[2] = nb2;
    // Only the outermost stride is derived, as the plane stride times the number of planes; nb1
    // and nb2 are independent, so both rows and planes may have gaps between them.
    result->nb[3] = result->nb[2] * ne2;
    return result;
}

struct ggml_v3_tensor * ggml_v3_view_4d(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int64_t ne0,
                                        int64_t ne1, int64_t ne2, int64_t ne3, size_t nb1, size_t nb2, size_t nb3,
                                        size_t offset) {
    const int64_t           ne[4]  = { ne0, ne1, ne2, ne3 };
    struct ggml_v3_tensor * result = view_impl(ctx, a, 4, ne, offset);
    // All three outer strides are the caller's; nb[0] keeps the element size set at creation, so
    // elements within a row cannot be spaced out.
    result->nb[1] = nb1;
    result->nb[2] = nb2;
    result->nb[3] = nb3;
    return result;
}

// ---- axis rearrangements

// axis_i says where a's dimension i goes.
struct ggml_v3_tensor * ggml_v3_permute(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int axis0, int axis1,
                                        int axis2, int axis3) {
    GGML_V3_ASSERT(axis0 >= 0 && axis0 < GGML_V3_MAX_DIMS);
    GGML_V3_ASSERT(axis1 >= 0 && axis1 < GGML_V3_MAX_DIMS);
    GGML_V3_ASSERT(axis2 >= 0 && axis2 < GGML_V3_MAX_DIMS);
    GGML_V3_ASSERT(axis3 >= 0 && axis3 < GGML_V3_MAX_DIMS);

    // Together with the range checks, distinct axes make a true permutation, so the loop below
    // writes each result dimension exactly once. A repeated axis would leave another one with the
    // size and stride it had in a.
    GGML_V3_ASSERT(axis0 != axis1);
    GGML_V3_ASSERT(axis0 != axis2);
    GGML_V3_ASSERT(axis0 != axis3);
    GGML_V3_ASSERT(axis1 != axis2);
    GGML_V3_ASSERT(axis1 != axis3);
    GGML_V3_ASSERT(axis2 != axis3);

    const bool              is_node = a->grad != NULL;
    struct ggml_v3_tensor * result  = ggml_v3_view_tensor(ctx, a);
    ggml_v3_check_result(result);
    ggml_v3_format_name(result, "%s (permuted)", a->name);

    const int axes[GGML_V3_MAX_DIMS] = { axis0, axis1, axis2, axis3 };
    for (int i = 0; i < GGML_V3_MAX_DIMS; ++i) {
        // Size and stride move together, so no data does. With axes 1, 2, 0, 3 an a of {2, 3, 4,
        // 1} becomes {4, 2, 3, 1}: the 2 goes to dimension 1, the 3 to 2 and the 4 to 0. Reading
        // from a, not from result, keeps earlier writes from disturbing later ones.
        result->ne[axes[i]] = a->ne[i];
        result->nb[axes[i]] = a->nb[i];
    }
    // The axes are stored because the shapes cannot always reveal them: swapping two dimensions of
    // equal size leaves ne unchanged.
    ggml_v3_set_op_params(result, axes, sizeof(axes));
    // Finishing has to follow the loop, since the gradient is duplicated from the result and must
    // have the permuted shape.
    return ggml_v3_finish_node(ctx, result, GGML_V3_OP_PERMUTE, is_node, { a });
}

// Swaps dimensions 0 and 1 of a view and leaves the outer two alone, so a batch of matrices is
// transposed matrix by matrix. The new nb[0] is a's row stride, so the result is in general no
// longer contiguous.
struct ggml_v3_tensor * ggml_v3_transpose(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a) {
    const bool              is_node = a->grad != NULL;
    struct ggml_v3_tensor * result  = ggml_v3_view_tensor(ctx, a);
    ggml_v3_check_result(result);
    ggml_v3_format_name(result, "%s (transposed)", a->name);
    result->ne[0] = a->ne[1];
    result->ne[1] = a->ne[0];
    result->nb[0] = a->nb[1];
    result->nb[1] = a->nb[0];
    return ggml_v3_finish_node(ctx, result, GGML_V3_OP_TRANSPOSE, is_node, { a });
}

// ---- rows, diagonals, padding and scaling

struct ggml_v3_tensor * ggml_v3_get_rows(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                         struct ggml_v3_tensor * b) {
    // Index lists pair up with matrices: row i of b along dimension 1 picks rows from matrix i of
    // a along dimension 2.
    GGML_V3_ASSERT(a->ne[2] == b->ne[1]);
    // One result dimension is taken by the row width, which leaves three for b's shape; a fourth
    // index dimension would have no place.
    GGML_V3_ASSERT(b->ne[3] == 1);
    GGML_V3_ASSERT(b->type == GGML_V3_TYPE_I32);
    const bool              is_node = ggml_v3_has_grad({ a, b });
    // integer tables are gathered as they are, every other type into single precision
    const enum ggml_v3_type type    = a->type == GGML_V3_TYPE_I32 ? GGML_V3_TYPE_I32 : GGML_V3_TYPE_F32;
    // Five indices into a {64, 1000} table give {64, 5, 1, 1}: dimension 0 is the row width and
    // the rest repeats b's shape.
    struct ggml_v3_tensor * result  = ggml_v3_new_tensor_4d(ctx, type, a->ne[0], b->ne[0], b->ne[1], b->ne[2]);
    return ggml_v3_finish_node(ctx, result, GGML_V3_OP_GET_ROWS, is_node, { a, b });
}

// Reverse of the row gather: a holds the gathered rows, b their indices, and c shows the table's
// shape, whose row count cannot be worked out from a and b. With a {64, 5} and c {64, 1000} the
// result is an F32 {64, 1000}; c is not kept as a source.
struct ggml_v3_tensor * ggml_v3_get_rows_back(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                              struct ggml_v3_tensor * b, struct ggml_v3_tensor * c) {
    GGML_V3_ASSERT(ggml_v3_is_matrix(a) && ggml_v3_is_vector(b) && b->type == GGML_V3_TYPE_I32);
    GGML_V3_ASSERT(ggml_v3_is_matrix(c) && (a->ne[0] == c->ne[0]));
    const bool              is_node = ggml_v3_has_grad({ a, b });
    struct ggml_v3_tensor * result  = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, c->ne[0], c->ne[1]);
    return ggml_v3_finish_node(ctx, result, GGML_V3_OP_GET_ROWS_BACK, is_node, { a, b });
}

// Turns each vector along dimension 0 into a square matrix, so dimension 1 must be 1 on entry to
// be free for the second side: {5, 1, 2, 1} becomes {5, 5, 2, 1}.
struct ggml_v3_tensor * ggml_v3_diag(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a) {
    GGML_V3_ASSERT(a->ne[1] == 1);
    const bool              is_node = a->grad != NULL;
    struct ggml_v3_tensor * result  = ggml_v3_new_tensor_4d(ctx, a->type, a->ne[0], a->ne[0], a->ne[2], a->ne[3]);
    return ggml_v3_finish_node(ctx, result, GGML_V3_OP_DIAG, is_node, { a });
}

// Each p is the number of elements added to its dimension, not a final size: {10, 6, 3, 1} with 2,
// 2, 0, 0 gives {12, 8, 3, 1}. The amounts are not stored, but they remain readable as the
// difference between the shapes of result and source.
struct ggml_v3_tensor * ggml_v3_pad(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int p0, int p1, int p2,
                                    int p3) {
    ggml_v3_refuse_grad({ a });
    struct ggml_v3_tensor * result =
        ggml_v3_new_tensor_4d(ctx, a->type, a->ne[0] + p0, a->ne[1] + p1, a->ne[2] + p2, a->ne[3] + p3);
    return ggml_v3_finish_node(ctx, result, GGML_V3_OP_PAD, false, { a });
}

struct ggml_v3_tensor * ggml_v3_upscale(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int scale_factor) {
    // Stopping before the result is created means an operand with a gradient never yields a node
    // that silently lacks one.
    ggml_v3_refuse_grad({ a });
    // Only dimensions 0 and 1 grow: {8, 8, 3, 1} with a factor of 2 becomes {16, 16, 3, 1}. The
    // integer factor applies to both, so the aspect ratio is kept.
    struct ggml_v3_tensor * result = ggml_v3_new_tensor_4d(ctx, a->type, a->ne[0] * scale_factor,
                                                           a->ne[1] * scale_factor, a->ne[2], a->ne[3]);
    ggml_v3_set_op_params(result, &scale_factor, sizeof(scale_factor));
    return ggml_v3_finish_node(ctx, result, GGML_V3_OP_UPSCALE, false, { a });
}
