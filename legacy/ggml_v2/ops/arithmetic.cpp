// Constructors of the v2 element-wise, reduction, normalisation, matrix-product, masking, RoPE,
// attention, convolution and mapping operations: result shape and type, sources, parameter
// tensors, gradient and the preconditions. Views, reshapes and copies are in shape.cpp.
#include "v2-ops-common.h"

using namespace ggml_v2_ops;

namespace {

// Shared body of the operations whose result has the shape of a. result_of yields either a fresh
// tensor or one that refers to the data of a, and wire records the operation and source on it and
// hands it back.
struct ggml_v2_tensor * unary_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, bool inplace,
                                   enum ggml_v2_op op) {
    // An in-place result is not a gradient node even if a carries a gradient, so differentiation
    // does not continue through it. Code that builds a graph for training needs the plain form.
    const bool is_node = !inplace && has_grad(a);
    return wire(ctx, result_of(ctx, a, inplace), op, is_node, a);
}

// Shapes must match exactly, with no broadcasting. To add a {4, 1} row to a {4, 3} matrix, expand
// it with ggml_v2_repeat first.
struct ggml_v2_tensor * binary_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b,
                                    bool inplace, enum ggml_v2_op op) {
    GGML_V2_ASSERT(ggml_v2_are_same_shape(a, b));
    // A gradient on either operand is enough, so a constant a with a trainable b still gives a
    // node.
    const bool is_node = !inplace && (has_grad(a) || has_grad(b));
    return wire(ctx, result_of(ctx, a, inplace), op, is_node, a, b);
}

// Operations without a gradient rule refuse operands that carry one.
void refuse_grad(std::initializer_list<const struct ggml_v2_tensor *> operands) {
    // Every caller runs this before it creates a result or parameter tensor, so a refused call
    // adds nothing to the context first.
    for (const struct ggml_v2_tensor * t : operands) {
        if (has_grad(t)) {
            GGML_V2_FAIL(); // no gradient rule
        }
    }
}

} // namespace

// One use defines three functions. V2_UNARY(sqr, GGML_V2_OP_SQR) yields ggml_v2_sqr_impl with an
// explicit flag, ggml_v2_sqr and ggml_v2_sqr_inplace. The expansion ends in a function body, so
// uses take no semicolon.
#define V2_UNARY(name, OP)                                                                                          \
    struct ggml_v2_tensor * ggml_v2_##name##_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,          \
                                                  bool inplace) {                                                    \
        return unary_impl(ctx, a, inplace, OP);                                                                      \
    }                                                                                                                \
    struct ggml_v2_tensor * ggml_v2_##name(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a) {               \
        return unary_impl(ctx, a, false, OP);                                                                        \
    }                                                                                                                \
    struct ggml_v2_tensor * ggml_v2_##name##_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a) {     \
        return unary_impl(ctx, a, true, OP);                                                                         \
    }

// Same three functions for two operands. The in-place form reuses the storage of a and leaves b
// alone, which matters for sub and div, where the operands cannot be swapped.
#define V2_BINARY(name, OP)                                                                                          \
    struct ggml_v2_tensor * ggml_v2_##name##_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,          \
                                                  struct ggml_v2_tensor * b, bool inplace) {                         \
        return binary_impl(ctx, a, b, inplace, OP);                                                                  \
    }                                                                                                                \
    struct ggml_v2_tensor * ggml_v2_##name(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,                 \
                                           struct ggml_v2_tensor * b) {                                              \
        return binary_impl(ctx, a, b, false, OP);                                                                    \
    }                                                                                                                \
    struct ggml_v2_tensor * ggml_v2_##name##_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,       \
                                                     struct ggml_v2_tensor * b) {                                    \
        return binary_impl(ctx, a, b, true, OP);                                                                     \
    }

// Operations belong in this list only if their result has the shape of a and they follow the
// common gradient rule, a node unless in place. NORM and SOFT_MAX are written out below because
// their gradient handling differs.
V2_UNARY(dup, GGML_V2_OP_DUP)
V2_UNARY(sqr, GGML_V2_OP_SQR)
V2_UNARY(sqrt, GGML_V2_OP_SQRT)
V2_UNARY(log, GGML_V2_OP_LOG)
V2_UNARY(abs, GGML_V2_OP_ABS)
V2_UNARY(sgn, GGML_V2_OP_SGN)
V2_UNARY(neg, GGML_V2_OP_NEG)
V2_UNARY(step, GGML_V2_OP_STEP)
V2_UNARY(relu, GGML_V2_OP_RELU)
V2_UNARY(gelu, GGML_V2_OP_GELU)
V2_UNARY(silu, GGML_V2_OP_SILU)
V2_UNARY(rms_norm, GGML_V2_OP_RMS_NORM)
V2_UNARY(cont, GGML_V2_OP_CONT)
V2_BINARY(add, GGML_V2_OP_ADD)
V2_BINARY(sub, GGML_V2_OP_SUB)
V2_BINARY(mul, GGML_V2_OP_MUL)
V2_BINARY(div, GGML_V2_OP_DIV)

#undef V2_UNARY
#undef V2_BINARY

// NORM has no gradient rule; the in-place form does not look.
struct ggml_v2_tensor * ggml_v2_norm_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, bool inplace) {
    // A gradient on a stops the plain form, while the in-place form accepts such an operand and
    // simply yields a result outside the gradient chain.
    if (!inplace) {
        refuse_grad({ a });
    }
    // The constant false is right for both paths, since the plain one has already refused an
    // operand with a gradient.
    return wire(ctx, result_of(ctx, a, inplace), GGML_V2_OP_NORM, false, a);
}
struct ggml_v2_tensor * ggml_v2_norm(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a) {
    return ggml_v2_norm_impl(ctx, a, false);
}
struct ggml_v2_tensor * ggml_v2_norm_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a) {
    return ggml_v2_norm_impl(ctx, a, true);
}

// SOFT_MAX keeps a gradient in both forms.
struct ggml_v2_tensor * ggml_v2_soft_max_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, bool inplace) {
    // There is no !inplace here, unlike in unary_impl. The derivative of softmax can be written
    // from its output s alone, as s_i * (d_ij - s_j), so overwriting the input loses nothing that
    // a gradient needs.
    return wire(ctx, result_of(ctx, a, inplace), GGML_V2_OP_SOFT_MAX, has_grad(a), a);
}
struct ggml_v2_tensor * ggml_v2_soft_max(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a) {
    return ggml_v2_soft_max_impl(ctx, a, false);
}
struct ggml_v2_tensor * ggml_v2_soft_max_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a) {
    return ggml_v2_soft_max_impl(ctx, a, true);
}

// ADD1 and SCALE: b is one value applied to every element of a.
static struct ggml_v2_tensor * scalar_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                           struct ggml_v2_tensor * b, bool inplace, enum ggml_v2_op op) {
    // b is a tensor rather than a plain float, so the value may itself be computed by the graph or
    // be trained.
    GGML_V2_ASSERT(ggml_v2_is_scalar(b));
    // Rows of a may be followed by padding, but the elements within a row must be adjacent,
    // because row routines such as ggml_v2_vec_scale_f32 step through consecutive floats.
    GGML_V2_ASSERT(ggml_v2_is_padded_1d(a));
    // b counts here as well, so scaling a constant tensor by a trainable factor still makes a
    // node.
    const bool is_node = !inplace && (has_grad(a) || has_grad(b));
    return wire(ctx, result_of(ctx, a, inplace), op, is_node, a, b);
}
struct ggml_v2_tensor * ggml_v2_add1_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                          struct ggml_v2_tensor * b, bool inplace) {
    return scalar_impl(ctx, a, b, inplace, GGML_V2_OP_ADD1);
}
struct ggml_v2_tensor * ggml_v2_add1(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b) {
    return scalar_impl(ctx, a, b, false, GGML_V2_OP_ADD1);
}
struct ggml_v2_tensor * ggml_v2_add1_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                             struct ggml_v2_tensor * b) {
    return scalar_impl(ctx, a, b, true, GGML_V2_OP_ADD1);
}
struct ggml_v2_tensor * ggml_v2_scale_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                           struct ggml_v2_tensor * b, bool inplace) {
    return scalar_impl(ctx, a, b, inplace, GGML_V2_OP_SCALE);
}
struct ggml_v2_tensor * ggml_v2_scale(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b) {
    return scalar_impl(ctx, a, b, false, GGML_V2_OP_SCALE);
}
// Writes the products over a, so any other node that reads a afterwards sees the scaled values.
struct ggml_v2_tensor * ggml_v2_scale_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                              struct ggml_v2_tensor * b) {
    return scalar_impl(ctx, a, b, true, GGML_V2_OP_SCALE);
}

// ACC and SET write b into the view (nb1, nb2, nb3, offset) of a copy of a (or of a itself).
static struct ggml_v2_tensor * view_update(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                           struct ggml_v2_tensor * b, size_t nb1, size_t nb2, size_t nb3,
                                           size_t offset, bool inplace, enum ggml_v2_op op) {
    const bool is_node = !inplace && (has_grad(a) || has_grad(b));
    // The result always has the full shape of a, not of b. b only decides which part of it
    // changes.
    struct ggml_v2_tensor * result = result_of(ctx, a, inplace);
    // The kernel reads these by position. To write a 2x2 F32 block into a 4x4 matrix at row 2,
    // column 1, nb1 is 16 and offset is 2 * 16 + 1 * 4 = 36, giving {16, 64, 64, 36, 0}. The
    // values are narrowed to int32, so each must be at most 2147483647 bytes to be read back
    // unchanged.
    struct ggml_v2_tensor * params = params_of(ctx, { static_cast<int32_t>(nb1), static_cast<int32_t>(nb2),
                                                      static_cast<int32_t>(nb3), static_cast<int32_t>(offset),
                                                      inplace ? 1 : 0 });
    // wire takes at most two sources, and both are used by a and b, so the parameters are attached
    // separately in opt[0].
    wire(ctx, result, op, is_node, a, b);
    result->opt[0] = params;
    return result;
}

struct ggml_v2_tensor * ggml_v2_acc_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                         struct ggml_v2_tensor * b, size_t nb1, size_t nb2, size_t nb3, size_t offset,
                                         bool inplace) {
    // Only element counts are compared. The strides and offset are not part of this check, so the
    // caller must choose them such that the whole of b lands within the data of a.
    GGML_V2_ASSERT(ggml_v2_nelements(b) <= ggml_v2_nelements(a));
    // ACC adds floats, hence the F32 requirement on both operands and a gap-free a. SET only
    // places values and asks for none of this here.
    GGML_V2_ASSERT(ggml_v2_is_contiguous(a));
    GGML_V2_ASSERT(a->type == GGML_V2_TYPE_F32);
    GGML_V2_ASSERT(b->type == GGML_V2_TYPE_F32);
    return view_update(ctx, a, b, nb1, nb2, nb3, offset, inplace, GGML_V2_OP_ACC);
}
// nb1, nb2 and nb3 are the byte strides of the target region inside a, not those of b, which keeps
// its own. Passing the strides of a selects a plain sub-block.
struct ggml_v2_tensor * ggml_v2_acc(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b,
                                    size_t nb1, size_t nb2, size_t nb3, size_t offset) {
    return ggml_v2_acc_impl(ctx, a, b, nb1, nb2, nb3, offset, false);
}
struct ggml_v2_tensor * ggml_v2_acc_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                            struct ggml_v2_tensor * b, size_t nb1, size_t nb2, size_t nb3,
                                            size_t offset) {
    return ggml_v2_acc_impl(ctx, a, b, nb1, nb2, nb3, offset, true);
}

struct ggml_v2_tensor * ggml_v2_set_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                         struct ggml_v2_tensor * b, size_t nb1, size_t nb2, size_t nb3, size_t offset,
                                         bool inplace) {
    // The same count rule as for ACC, and again the strides and offset are left to the caller.
    GGML_V2_ASSERT(ggml_v2_nelements(a) >= ggml_v2_nelements(b));
    return view_update(ctx, a, b, nb1, nb2, nb3, offset, inplace, GGML_V2_OP_SET);
}
struct ggml_v2_tensor * ggml_v2_set(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b,
                                    size_t nb1, size_t nb2, size_t nb3, size_t offset) {
    return ggml_v2_set_impl(ctx, a, b, nb1, nb2, nb3, offset, false);
}
struct ggml_v2_tensor * ggml_v2_set_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                            struct ggml_v2_tensor * b, size_t nb1, size_t nb2, size_t nb3,
                                            size_t offset) {
    return ggml_v2_set_impl(ctx, a, b, nb1, nb2, nb3, offset, true);
}
// For a one-dimensional b only the offset matters, so the strides of a fill the other places. The
// offset is in bytes: starting at element 5 of an F32 tensor means 20.
struct ggml_v2_tensor * ggml_v2_set_1d(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b,
                                       size_t offset) {
    return ggml_v2_set_impl(ctx, a, b, a->nb[1], a->nb[2], a->nb[3], offset, false);
}
struct ggml_v2_tensor * ggml_v2_set_1d_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                               struct ggml_v2_tensor * b, size_t offset) {
    return ggml_v2_set_impl(ctx, a, b, a->nb[1], a->nb[2], a->nb[3], offset, true);
}
// nb1 is the distance in bytes between target rows. With rows of 10 floats in a, pass 40 to write
// consecutive rows or 80 to write every second one.
struct ggml_v2_tensor * ggml_v2_set_2d(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b,
                                       size_t nb1, size_t offset) {
    return ggml_v2_set_impl(ctx, a, b, nb1, a->nb[2], a->nb[3], offset, false);
}
struct ggml_v2_tensor * ggml_v2_set_2d_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                               struct ggml_v2_tensor * b, size_t nb1, size_t offset) {
    return ggml_v2_set_impl(ctx, a, b, nb1, a->nb[2], a->nb[3], offset, true);
}

struct ggml_v2_tensor * ggml_v2_sum(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a) {
    const bool is_node = has_grad(a);
    // The total keeps the type of a, unlike MEAN, which always produces F32.
    return wire(ctx, require(ggml_v2_new_tensor_1d(ctx, a->type, 1)), GGML_V2_OP_SUM, is_node, a);
}

struct ggml_v2_tensor * ggml_v2_sum_rows(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a) {
    const bool    is_node = has_grad(a);
    // Only dimension 0 collapses: {5, 3, 2, 1} becomes {1, 3, 2, 1}. The rank is kept, so the
    // result can be repeated back to the shape of a.
    const int64_t ne[4]   = { 1, a->ne[1], a->ne[2], a->ne[3] };
    return wire(ctx, require(ggml_v2_new_tensor(ctx, a->type, a->n_dims, ne)), GGML_V2_OP_SUM_ROWS, is_node, a);
}

struct ggml_v2_tensor * ggml_v2_mean(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a) {
    // MEAN has no gradient rule, although SUM and SUM_ROWS have one. A differentiable mean can be
    // built from SUM_ROWS and SCALE.
    refuse_grad({ a });
    const int64_t ne[4] = { 1, a->ne[1], a->ne[2], a->ne[3] };
    return wire(ctx, require(ggml_v2_new_tensor(ctx, GGML_V2_TYPE_F32, a->n_dims, ne)), GGML_V2_OP_MEAN, false, a);
}

struct ggml_v2_tensor * ggml_v2_repeat(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b) {
    // b supplies only the target shape. Each dimension of b must be a whole multiple of that of a,
    // so {2, 1} can fill {6, 4} with 3 x 4 copies.
    GGML_V2_ASSERT(ggml_v2_can_repeat(a, b));
    // A gradient on b does not count, since none of its values reach the result.
    const bool is_node = has_grad(a);
    // With nothing to repeat and no gradient to carry, the caller gets a itself and not a copy. An
    // in-place operation on the returned tensor then changes a.
    if (ggml_v2_are_same_shape(a, b) && !is_node) {
        return a;
    }
    return wire(ctx, require(ggml_v2_new_tensor(ctx, a->type, b->n_dims, b->ne)), GGML_V2_OP_REPEAT, is_node, a, b);
}

struct ggml_v2_tensor * ggml_v2_silu_back(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                          struct ggml_v2_tensor * b) {
    // Both operands can lead to a node, because the result depends on the input a and on the
    // incoming gradient b.
    const bool is_node = has_grad(a) || has_grad(b);
    return wire(ctx, result_of(ctx, a, false), GGML_V2_OP_SILU_BACK, is_node, a, b);
}

struct ggml_v2_tensor * ggml_v2_rms_norm_back(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                              struct ggml_v2_tensor * b) {
    // Only a is consulted here. A gradient on b alone does not make this a node, unlike in
    // ggml_v2_silu_back.
    return wire(ctx, result_of(ctx, a, false), GGML_V2_OP_RMS_NORM_BACK, has_grad(a), a, b);
}

struct ggml_v2_tensor * ggml_v2_mul_mat(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                        struct ggml_v2_tensor * b) {
    // The dimension summed over is ne[0] of both operands, so a is laid out with its rows along
    // the vectors of b.
    GGML_V2_ASSERT(ggml_v2_can_mul_mat(a, b));
    // In a transposed tensor the elements of a row are not adjacent, while the dot products run
    // over contiguous rows. Such an a has to be made contiguous first, for example with
    // ggml_v2_cont.
    GGML_V2_ASSERT(!ggml_v2_is_transposed(a));
    const bool    is_node = has_grad(a) || has_grad(b);
    // The shared ne[0] disappears: a {64, 10} and b {64, 8} give {10, 8}. The order matters, as
    // swapping the operands would give {8, 10}.
    const int64_t ne[4]   = { a->ne[1], b->ne[1], a->ne[2], b->ne[3] };
    // The result takes the smaller rank, so a 2-dimensional a with a 3-dimensional b gives 2.
    const int     n_dims  = a->n_dims < b->n_dims ? a->n_dims : b->n_dims;
    // The product is F32 even when a is half precision or quantized, so later operations need not
    // know the storage type of a.
    return wire(ctx, require(ggml_v2_new_tensor(ctx, GGML_V2_TYPE_F32, n_dims, ne)), GGML_V2_OP_MUL_MAT, is_node, a, b);
}

// DIAG_MASK_INF and DIAG_MASK_ZERO keep a gradient in both forms.
static struct ggml_v2_tensor * diag_mask_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int n_past,
                                              bool inplace, enum ggml_v2_op op) {
    // Masking overwrites elements by position, and its derivative is 1 or 0 by position too. The
    // old values of a are not needed for it, so the in-place form can stay a node.
    const bool              is_node = has_grad(a);
    struct ggml_v2_tensor * result  = result_of(ctx, a, inplace);
    // These two integers become the second source, not opt[0], because the mask kernel takes them
    // as src1.
    struct ggml_v2_tensor * params  = params_of(ctx, { n_past, inplace ? 1 : 0 });
    // Only the ZERO form labels its parameter tensor. The label does not affect the result.
    if (op == GGML_V2_OP_DIAG_MASK_ZERO) {
        ggml_v2_set_name(params, "n_past, inplace");
    }
    return wire(ctx, result, op, is_node, a, params);
}
// Usually applied to attention scores just before SOFT_MAX: exp of minus infinity is 0, so the
// masked positions get no weight while each row still sums to 1.
struct ggml_v2_tensor * ggml_v2_diag_mask_inf_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                   int n_past, bool inplace) {
    return diag_mask_impl(ctx, a, n_past, inplace, GGML_V2_OP_DIAG_MASK_INF);
}
struct ggml_v2_tensor * ggml_v2_diag_mask_zero_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                    int n_past, bool inplace) {
    return diag_mask_impl(ctx, a, n_past, inplace, GGML_V2_OP_DIAG_MASK_ZERO);
}
struct ggml_v2_tensor * ggml_v2_diag_mask_inf(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int n_past) {
    return diag_mask_impl(ctx, a, n_past, false, GGML_V2_OP_DIAG_MASK_INF);
}
struct ggml_v2_tensor * ggml_v2_diag_mask_inf_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                      int n_past) {
    return diag_mask_impl(ctx, a, n_past, true, GGML_V2_OP_DIAG_MASK_INF);
}
struct ggml_v2_tensor * ggml_v2_diag_mask_zero(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int n_past) {
    return diag_mask_impl(ctx, a, n_past, false, GGML_V2_OP_DIAG_MASK_ZERO);
}
struct ggml_v2_tensor * ggml_v2_diag_mask_zero_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                       int n_past) {
    return diag_mask_impl(ctx, a, n_past, true, GGML_V2_OP_DIAG_MASK_ZERO);
}

static struct ggml_v2_tensor * rope_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int n_past,
                                         int n_dims, int mode, bool inplace) {
    // n_past is the position of the first token in a, counted from 0, so a negative value has no
    // meaning. n_dims and mode are passed on without a check.
    GGML_V2_ASSERT(n_past >= 0);
    // In contrast to the diagonal masks, the in-place form gives up the gradient.
    const bool              is_node = !inplace && has_grad(a);
    struct ggml_v2_tensor * result  = result_of(ctx, a, inplace);
    // The order n_past, n_dims, mode is shared with ggml_v2_rope_back and must change in both
    // places or in neither.
    struct ggml_v2_tensor * params  = params_of(ctx, { n_past, n_dims, mode });
    return wire(ctx, result, GGML_V2_OP_ROPE, is_node, a, params);
}
struct ggml_v2_tensor * ggml_v2_rope(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int n_past, int n_dims,
                                     int mode) {
    return rope_impl(ctx, a, n_past, n_dims, mode, false);
}
struct ggml_v2_tensor * ggml_v2_rope_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int n_past,
                                             int n_dims, int mode) {
    return rope_impl(ctx, a, n_past, n_dims, mode, true);
}

// Undoes the rotation of ggml_v2_rope when given the same n_past, n_dims and mode, which is what
// the gradient of a rotation requires. The result is a new tensor, and a stays as it was.
struct ggml_v2_tensor * ggml_v2_rope_back(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int n_past,
                                          int n_dims, int mode) {
    GGML_V2_ASSERT(n_past >= 0);
    // There is no rule for differentiating this step again, so a graph cannot carry second
    // derivatives through it.
    refuse_grad({ a });
    struct ggml_v2_tensor * result = result_of(ctx, a, false);
    struct ggml_v2_tensor * params = params_of(ctx, { n_past, n_dims, mode });
    ggml_v2_set_name(params, "n_past, n_dims, mode");
    return wire(ctx, result, GGML_V2_OP_ROPE_BACK, false, a, params);
}

struct ggml_v2_tensor * ggml_v2_alibi(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int n_past, int n_head) {
    GGML_V2_ASSERT(n_past >= 0);
    refuse_grad({ a });
    // Always in place, although the name does not say so: the bias is written into the data of a.
    // A caller that still needs the original scores must take a copy first, for example with
    // ggml_v2_dup.
    struct ggml_v2_tensor * result = result_of(ctx, a, true);
    struct ggml_v2_tensor * params = params_of(ctx, { n_past, n_head });
    return wire(ctx, result, GGML_V2_OP_ALIBI, false, a, params);
}

static struct ggml_v2_tensor * conv_1d_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                            struct ggml_v2_tensor * b, int stride, enum ggml_v2_op op) {
    // b is a signal laid out as {length, channels} with no batch dimension.
    GGML_V2_ASSERT(ggml_v2_is_matrix(b));
    // a is the filter bank {width, input channels, output channels}, so its ne[1] must equal the
    // channel count of b.
    GGML_V2_ASSERT(a->ne[1] == b->ne[1]);
    GGML_V2_ASSERT(a->ne[3] == 1);
    refuse_grad({ a, b });
    // The length is an integer division: 3000 samples give 3000 at stride 1 and 1500 at stride 2,
    // and 3001 also gives 1500 at stride 2. The filter width plays no part in it. Each filter in a
    // produces one output row.
    struct ggml_v2_tensor * result = require(ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, b->ne[0] / stride, a->ne[2]));
    return wire(ctx, result, op, false, a, b);
}
struct ggml_v2_tensor * ggml_v2_conv_1d_1s(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                           struct ggml_v2_tensor * b) {
    // The stride only sizes the result and is not stored on the node. The kernel knows it from the
    // operation code, so the two arguments must always agree.
    return conv_1d_impl(ctx, a, b, 1, GGML_V2_OP_CONV_1D_1S);
}
struct ggml_v2_tensor * ggml_v2_conv_1d_2s(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                           struct ggml_v2_tensor * b) {
    return conv_1d_impl(ctx, a, b, 2, GGML_V2_OP_CONV_1D_2S);
}

struct ggml_v2_tensor * ggml_v2_flash_attn(struct ggml_v2_context * ctx, struct ggml_v2_tensor * q,
                                           struct ggml_v2_tensor * k, struct ggml_v2_tensor * v, bool masked) {
    // Queries and keys are multiplied with each other, so they must share ne[0]. The shape of v is
    // not checked here.
    GGML_V2_ASSERT(ggml_v2_can_mul_mat(k, q));
    refuse_grad({ q, k, v });
    // The output takes the shape of q with all four dimensions, so its rank is 4 even when q has
    // fewer.
    struct ggml_v2_tensor * result = require(ggml_v2_new_tensor(ctx, GGML_V2_TYPE_F32, 4, q->ne));
    wire(ctx, result, GGML_V2_OP_FLASH_ATTN, false, q, k);
    result->opt[0] = v;
    // The flag is stored as a tensor because a node refers to its inputs only through tensors. It
    // is made after the result and holds 1 for masked, 0 otherwise.
    result->opt[1] = ggml_v2_new_i32(ctx, masked ? 1 : 0);
    return result;
}

struct ggml_v2_tensor * ggml_v2_flash_ff(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                         struct ggml_v2_tensor * b0, struct ggml_v2_tensor * b1,
                                         struct ggml_v2_tensor * c0, struct ggml_v2_tensor * c1) {
    // Only the first matrix is checked against a. b1, c0 and c1 are taken as given, so the caller
    // must supply matching sizes.
    GGML_V2_ASSERT(ggml_v2_can_mul_mat(b0, a));
    refuse_grad({ a, b0, b1, c0, c1 });
    // The block maps a to an output of the same shape, which lets the result be added back to its
    // input.
    struct ggml_v2_tensor * result = require(ggml_v2_new_tensor(ctx, GGML_V2_TYPE_F32, 4, a->ne));
    wire(ctx, result, GGML_V2_OP_FLASH_FF, false, a, b0);
    // The position in opt is all that tells these three apart. The order b1, c0, c1 is the one in
    // which the FLASH_FF kernel takes them.
    result->opt[0] = b1;
    result->opt[1] = c0;
    result->opt[2] = c1;
    return result;
}

// The row function travels in the first 8 bytes of a 2-element I32 tensor, made before the result
// and (unlike other parameters) without parking the scratch buffer.
template <typename Fn> static struct ggml_v2_tensor * function_tensor(struct ggml_v2_context * ctx, Fn fun) {
    // On a 64-bit platform a function pointer is 8 bytes and fills both elements. With 4-byte
    // pointers only the first is used.
    static_assert(sizeof(Fn) <= 2 * sizeof(int32_t), "a function pointer fits two int32");
    struct ggml_v2_tensor * addr = require(ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_I32, 2));
    // This copies the address itself, not the code behind it. The value is meaningful only within
    // the running process, so a graph holding it cannot be stored and run elsewhere.
    memcpy(addr->data, &fun, sizeof(fun));
    return addr;
}

// fun is not called here but when the graph is computed, possibly by then far from this call. It
// must still be loaded and valid at that time.
struct ggml_v2_tensor * ggml_v2_map_unary_impl_f32(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                   ggml_v2_unary_op_f32_t fun, bool inplace) {
    const bool              is_node = !inplace && has_grad(a);
    // Keep this ahead of result_of: the address tensor takes its place in the context before the
    // result does.
    struct ggml_v2_tensor * addr    = function_tensor(ctx, fun);
    struct ggml_v2_tensor * result  = wire(ctx, result_of(ctx, a, inplace), GGML_V2_OP_MAP_UNARY, is_node, a);
    // Set after wire, which has already filled in the operation and its source. The kernel's fun
    // argument comes from this tensor.
    result->opt[0]                  = addr;
    return result;
}
struct ggml_v2_tensor * ggml_v2_map_unary_f32(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                              ggml_v2_unary_op_f32_t fun) {
    return ggml_v2_map_unary_impl_f32(ctx, a, fun, false);
}
struct ggml_v2_tensor * ggml_v2_map_unary_inplace_f32(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                      ggml_v2_unary_op_f32_t fun) {
    return ggml_v2_map_unary_impl_f32(ctx, a, fun, true);
}

struct ggml_v2_tensor * ggml_v2_map_binary_impl_f32(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                    struct ggml_v2_tensor * b, ggml_v2_binary_op_f32_t fun,
                                                    bool inplace) {
    // The row function receives both operands with one common length, so the shapes must be equal
    // and nothing is broadcast.
    GGML_V2_ASSERT(ggml_v2_are_same_shape(a, b));
    // A gradient on either operand marks the node, as in binary_impl. The in-place form is left
    // out of the gradient chain.
    const bool              is_node = !inplace && (has_grad(a) || has_grad(b));
    struct ggml_v2_tensor * addr    = function_tensor(ctx, fun);
    struct ggml_v2_tensor * result  = wire(ctx, result_of(ctx, a, inplace), GGML_V2_OP_MAP_BINARY, is_node, a, b);
    result->opt[0]                  = addr;
    return result;
}
struct ggml_v2_tensor * ggml_v2_map_binary_f32(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                               struct ggml_v2_tensor * b, ggml_v2_binary_op_f32_t fun) {
    return ggml_v2_map_binary_impl_f32(ctx, a, b, fun, false);
}
struct ggml_v2_tensor * ggml_v2_map_binary_inplace_f32(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                       struct ggml_v2_tensor * b, ggml_v2_binary_op_f32_t fun) {
    // The output goes into the storage of a, so fun must tolerate its destination row being the
    // same memory as its first input row.
    return ggml_v2_map_binary_impl_f32(ctx, a, b, fun, true);
}
