// The v2 backward pass: the gradient graph of a forward graph, one rule per operation, built from
// the library's own constructors. Accumulations run in place when the caller keeps the forward
// gradients (keep), so repeated passes add into the same tensors.
#include "ggml_v2-impl.h"

#include <cstring>

namespace {

// ga += x and ga -= x, when ga exists.
struct ggml_v2_tensor * add_to(struct ggml_v2_context * ctx, struct ggml_v2_tensor * g, struct ggml_v2_tensor * x,
                               bool inplace) {
    // The result must be stored back as the operand's gradient: unless inplace is set, the sum is
    // a new tensor and g stays as it was.
    return ggml_v2_add_impl(ctx, g, x, inplace);
}

struct ggml_v2_tensor * sub_from(struct ggml_v2_context * ctx, struct ggml_v2_tensor * g, struct ggml_v2_tensor * x,
                                 bool inplace) {
    return ggml_v2_sub_impl(ctx, g, x, inplace);
}

// Read while the graph is being built, not when it is evaluated, so the parameter tensor must
// already hold its values by then.
const int32_t * int_params(const struct ggml_v2_tensor * t) { return static_cast<const int32_t *>(t->data); }

// Adds one node's share to the gradients of its operands by the chain rule. It expects
// tensor->grad to be complete, meaning that every node using this one has been handled. Operands
// without a gradient are skipped, and the others have their grad pointer replaced by the
// accumulated tensor. Only graph nodes are created here; the arithmetic happens when the graph is
// evaluated.
void compute_backward(struct ggml_v2_context * ctx, struct ggml_v2_tensor * tensor, bool inplace) {
    struct ggml_v2_tensor * src0 = tensor->src0;
    struct ggml_v2_tensor * src1 = tensor->src1;
    struct ggml_v2_tensor * g    = tensor->grad;
    const bool              ga   = src0 != NULL && src0->grad != NULL;
    const bool              gb   = src1 != NULL && src1->grad != NULL;

    switch (tensor->op) {
        // Leaves have no operands to pass anything to, and the sign and step functions are flat
        // wherever they have a derivative.
        case GGML_V2_OP_NONE:
        case GGML_V2_OP_SGN:
        case GGML_V2_OP_STEP: break;
        case GGML_V2_OP_DUP:
        case GGML_V2_OP_CPY:
            if (ga) {
                // A copy may land in a destination of another shape with as many elements: its
                // gradient flows back element for element in the source's shape.
                struct ggml_v2_tensor * gs =
                    ggml_v2_are_same_shape(g, src0->grad) ? g : ggml_v2_reshape(ctx, g, src0->grad);
                src0->grad = add_to(ctx, src0->grad, gs, inplace);
            }
            break;
        case GGML_V2_OP_ADD:
            if (ga) {
                src0->grad = add_to(ctx, src0->grad, g, inplace);
            }
            if (gb) {
                src1->grad = add_to(ctx, src1->grad, g, inplace);
            }
            break;
        case GGML_V2_OP_ADD1:
            if (ga) {
                src0->grad = add_to(ctx, src0->grad, g, inplace);
            }
            if (gb) {
                // src1 was added to every element, so its gradient is the sum of g
                src1->grad = add_to(ctx, src1->grad, ggml_v2_sum(ctx, g), inplace);
            }
            break;
        case GGML_V2_OP_ACC:
            if (ga) {
                src0->grad = add_to(ctx, src0->grad, g, inplace);
            }
            if (gb) {
                GGML_V2_ASSERT(ggml_v2_nelements(tensor->opt[0]) == 5);
                GGML_V2_ASSERT(tensor->opt[0]->type == GGML_V2_TYPE_I32);
                // The first four integers are the row, plane and volume strides and the byte
                // offset of the region that src1 was added into.
                const int32_t *         p  = int_params(tensor->opt[0]);
                struct ggml_v2_tensor * gs = src1->grad;
                // Only that region of g concerns src1, so a window of src1's shape is laid over
                // it. Its rows may lie apart in memory, hence the packing by ggml_v2_cont before
                // the reshape.
                struct ggml_v2_tensor * v  = ggml_v2_view_4d(ctx, g, gs->ne[0], gs->ne[1], gs->ne[2], gs->ne[3],
                                                             static_cast<size_t>(p[0]), static_cast<size_t>(p[1]),
                                                             static_cast<size_t>(p[2]), static_cast<size_t>(p[3]));
                src1->grad = add_to(ctx, gs, ggml_v2_reshape(ctx, ggml_v2_cont(ctx, v), gs), inplace);
            }
            break;
        case GGML_V2_OP_SUB:
            if (ga) {
                src0->grad = add_to(ctx, src0->grad, g, inplace);
            }
            if (gb) {
                src1->grad = sub_from(ctx, src1->grad, g, inplace);
            }
            break;
        case GGML_V2_OP_MUL:
            if (ga) {
                src0->grad = add_to(ctx, src0->grad, ggml_v2_mul(ctx, src1, g), inplace);
            }
            if (gb) {
                src1->grad = add_to(ctx, src1->grad, ggml_v2_mul(ctx, src0, g), inplace);
            }
            break;
        case GGML_V2_OP_DIV:
            if (ga) {
                src0->grad = add_to(ctx, src0->grad, ggml_v2_div(ctx, g, src1), inplace);
            }
            if (gb) {
                // The derivative -a / b² is formed from the quotient already at hand, as -(a / b)
                // / b. With a = 6, b = 2 and g = 1, tensor is 3 and 3 / 2 = 1.5 is subtracted,
                // which equals 6 / 4.
                src1->grad = sub_from(ctx, src1->grad, ggml_v2_mul(ctx, g, ggml_v2_div(ctx, tensor, src1)), inplace);
            }
            break;
        case GGML_V2_OP_SQR:
            if (ga) {
                src0->grad = add_to(ctx, src0->grad,
                                    ggml_v2_scale(ctx, ggml_v2_mul(ctx, src0, g), ggml_v2_new_f32(ctx, 2.0f)), inplace);
            }
            break;
        case GGML_V2_OP_SQRT:
            if (ga) {
                // The derivative 0.5 / sqrt(x) reuses the node's own result as the root: for x = 4
                // it is 0.5 / 2 = 0.25. At x = 0 the division yields no finite value.
                struct ggml_v2_tensor * half = ggml_v2_repeat(ctx, ggml_v2_new_f32(ctx, 0.5f), tensor);
                src0->grad = add_to(ctx, src0->grad, ggml_v2_mul(ctx, g, ggml_v2_div(ctx, half, tensor)), inplace);
            }
            break;
        case GGML_V2_OP_LOG:
            if (ga) {
                src0->grad = add_to(ctx, src0->grad, ggml_v2_div(ctx, g, src0), inplace);
            }
            break;
        case GGML_V2_OP_SUM:
            if (ga) {
                // Each element moves the sum one for one, so the single value in g is added to all
                // of src0's gradient.
                src0->grad = ggml_v2_add1_impl(ctx, src0->grad, g, inplace);
            }
            break;
        case GGML_V2_OP_SUM_ROWS:
            if (ga) {
                // g has one value per row, which is spread over all the elements of that row.
                src0->grad = add_to(ctx, src0->grad, ggml_v2_repeat(ctx, g, src0->grad), inplace);
            }
            break;
        case GGML_V2_OP_REPEAT:
            if (ga) {
                GGML_V2_ASSERT(src0->n_dims == 1 || src0->n_dims == 2);
                // Every tile element was copied ncr * nrr times, and its gradient is the sum over
                // those copies. The steps below regroup g so that the copies lie along one axis.
                // For a 2 x 3 tile repeated into 4 x 6, ncr and nrr are both 2.
                const int nc0 = static_cast<int>(src0->ne[0]);
                const int nr0 = static_cast<int>(src0->ne[1]);
                const int ncr = static_cast<int>(tensor->ne[0]) / nc0;
                // The tile's rows repeat down every row of the result, whatever its third and fourth
                // extents: count them all, so a 3-D or 4-D result folds back like a matrix.
                const int nrr = static_cast<int>(tensor->ne[1] * tensor->ne[2] * tensor->ne[3]) / nr0;
                // Splits each row into its copies of the tile; the new tensor only supplies the
                // shape. In the example, 4 x 6 becomes 2 x 2 x 3 x 2.
                struct ggml_v2_tensor * r1 =
                    ggml_v2_reshape(ctx, g, ggml_v2_new_tensor_4d(ctx, g->type, nc0, ncr, nr0, nrr));
                // Swapping the middle axes puts the tile's two axes first and the copy axes last,
                // 2 x 3 x 2 x 2 in the example. The data must be packed again before it can be
                // reshaped.
                struct ggml_v2_tensor * r2 = ggml_v2_cont(ctx, ggml_v2_permute(ctx, r1, 0, 2, 1, 3));
                // One row per tile element, holding its copies: 6 x 4 is transposed to 4 x 6.
                struct ggml_v2_tensor * r3 =
                    ggml_v2_cont(ctx, ggml_v2_transpose(ctx, ggml_v2_reshape_2d(ctx, r2, nc0 * nr0, ncr * nrr)));
                // Summing each row leaves 1 x 6, turned back to 6 x 1 and then reshaped to the 2 x
                // 3 tile.
                struct ggml_v2_tensor * r4 = ggml_v2_cont(ctx, ggml_v2_transpose(ctx, ggml_v2_sum_rows(ctx, r3)));
                src0->grad = add_to(ctx, src0->grad, ggml_v2_reshape(ctx, r4, src0->grad), inplace);
            }
            break;
        case GGML_V2_OP_ABS:
            if (ga) {
                src0->grad = add_to(ctx, src0->grad, ggml_v2_mul(ctx, ggml_v2_sgn(ctx, src0), g), inplace);
            }
            break;
        case GGML_V2_OP_NEG:
            if (ga) {
                src0->grad = sub_from(ctx, src0->grad, g, inplace);
            }
            break;
        case GGML_V2_OP_RELU:
            if (ga) {
                src0->grad = add_to(ctx, src0->grad, ggml_v2_mul(ctx, ggml_v2_step(ctx, src0), g), inplace);
            }
            break;
        case GGML_V2_OP_SILU:
            if (ga) {
                src0->grad = add_to(ctx, src0->grad, ggml_v2_silu_back(ctx, src0, g), inplace);
            }
            break;
        case GGML_V2_OP_RMS_NORM:
            if (ga) {
                src0->grad = add_to(ctx, src0->grad, ggml_v2_rms_norm_back(ctx, src0, g), inplace);
            }
            break;
        case GGML_V2_OP_MUL_MAT:
            if (ga) {
                // ggml_v2_mul_mat takes dot products along the first axis of both operands, so the
                // transposes line up the axis to be summed. With src0 4 x 3, src1 4 x 5 and g 3 x
                // 5, gt is 5 x 3 and bt 5 x 4; their product is 3 x 4, transposed to src0's 4 x 3.
                struct ggml_v2_tensor * gt = ggml_v2_cont(ctx, ggml_v2_transpose(ctx, g));
                struct ggml_v2_tensor * bt = ggml_v2_cont(ctx, ggml_v2_transpose(ctx, src1));
                src0->grad = add_to(ctx, src0->grad,
                                    ggml_v2_cont(ctx, ggml_v2_transpose(ctx, ggml_v2_mul_mat(ctx, gt, bt))), inplace);
            }
            if (gb) {
                // With the same sizes, at is 3 x 4 and its product with g is 4 x 5, the shape of
                // src1. The copy is needed because the first operand may not be a transposed view.
                struct ggml_v2_tensor * at = ggml_v2_cont(ctx, ggml_v2_transpose(ctx, src0));
                src1->grad = add_to(ctx, src1->grad, ggml_v2_mul_mat(ctx, at, g), inplace);
            }
            break;
        case GGML_V2_OP_SCALE:
            if (ga) {
                // Not in place even when the accumulation is: scaling g itself would destroy the
                // gradient that src1's rule and later passes still read.
                src0->grad = add_to(ctx, src0->grad, ggml_v2_scale_impl(ctx, g, src1, false), inplace);
            }
            if (gb) {
                // The one factor touches every element, so its gradient is the sum of g * src0.
                src1->grad = add_to(ctx, src1->grad, ggml_v2_sum(ctx, ggml_v2_mul_impl(ctx, g, src0, false)), inplace);
            }
            break;
        case GGML_V2_OP_SET: {
            GGML_V2_ASSERT(ggml_v2_nelements(tensor->opt[0]) == 5);
            GGML_V2_ASSERT(tensor->opt[0]->type == GGML_V2_TYPE_I32);
            const int32_t * p      = int_params(tensor->opt[0]);
            const size_t    nb1    = static_cast<size_t>(p[0]);
            const size_t    nb2    = static_cast<size_t>(p[1]);
            const size_t    nb3    = static_cast<size_t>(p[2]);
            const size_t    offset = static_cast<size_t>(p[3]);
            if (ga || gb) {
                GGML_V2_ASSERT(src0->type == tensor->type);
                GGML_V2_ASSERT(tensor->grad->type == tensor->type);
                if (gb) {
                    GGML_V2_ASSERT(tensor->grad->type == src1->grad->type);
                }
                // The view has the written operand's extents, whichever side carries a gradient.
                struct ggml_v2_tensor * v = ggml_v2_view_4d(ctx, g, src1->ne[0], src1->ne[1], src1->ne[2], src1->ne[3],
                                                            nb1, nb2, nb3, offset);
                if (ga) {
                    // The written region of src0 never reaches the result, so its gradient there
                    // must be zero: adding -v to g cancels it. If g is 1, 2, 3, 4 and the middle
                    // two were written, src0 receives 1, 0, 0, 4 and src1 receives 2, 3. The
                    // accumulation into g makes a copy, as g and its view v are still needed.
                    src0->grad = add_to(
                        ctx, src0->grad,
                        ggml_v2_acc_impl(ctx, g, ggml_v2_neg(ctx, v), nb1, nb2, nb3, offset, false), inplace);
                }
                if (gb) {
                    src1->grad = add_to(ctx, src1->grad, ggml_v2_reshape(ctx, ggml_v2_cont(ctx, v), src1->grad),
                                        inplace);
                }
            }
            break;
        }
        case GGML_V2_OP_CONT:
            if (ga) {
                GGML_V2_ASSERT(ggml_v2_is_contiguous(src0->grad));
                GGML_V2_ASSERT(ggml_v2_is_contiguous(tensor->grad));
                src0->grad = add_to(ctx, src0->grad, g, inplace);
            }
            break;
        case GGML_V2_OP_RESHAPE:
            if (ga) {
                src0->grad = add_to(ctx, src0->grad, ggml_v2_reshape(ctx, g, src0->grad), inplace);
            }
            break;
        case GGML_V2_OP_VIEW:
            if (ga) {
                // A view's gradient belongs to the window it looks through, so g is added into
                // src0's gradient at the view's own offset and strides, leaving the rest alone.
                size_t offset;
                memcpy(&offset, tensor->op_extra, sizeof(offset));
                size_t nb1 = tensor->nb[1];
                size_t nb2 = tensor->nb[2];
                size_t nb3 = tensor->nb[3];
                if (src0->grad->type != src0->type) {
                    // Offsets and strides were counted in the operand's element size, not the gradient's.
                    const size_t n0 = ggml_v2_element_size(src0);
                    const size_t ng = ggml_v2_element_size(src0->grad);
                    // The rescaling is exact only for whole elements. For a half-precision operand
                    // with a float gradient, offset 6 is element 3 and becomes 6 / 2 * 4 = 12.
                    GGML_V2_ASSERT(offset % n0 == 0);
                    GGML_V2_ASSERT(nb1 % n0 == 0);
                    GGML_V2_ASSERT(nb2 % n0 == 0);
                    GGML_V2_ASSERT(nb3 % n0 == 0);
                    offset = offset / n0 * ng;
                    nb1    = nb1 / n0 * ng;
                    nb2    = nb2 / n0 * ng;
                    nb3    = nb3 / n0 * ng;
                }
                src0->grad = ggml_v2_acc_impl(ctx, src0->grad, g, nb1, nb2, nb3, offset, inplace);
            }
            break;
        case GGML_V2_OP_PERMUTE:
            if (ga) {
                int inverse[4];
                for (int i = 0; i < 4; ++i) {
                    // Source axis i went to place op_extra[i], so that place must go back to i.
                    // Axes 1, 2, 0, 3 give the inverse 2, 0, 1, 3. The four axes must be distinct,
                    // or an entry would stay unset.
                    inverse[tensor->op_extra[i] & 0x3] = i;
                }
                src0->grad = add_to(ctx, src0->grad,
                                    ggml_v2_permute(ctx, g, inverse[0], inverse[1], inverse[2], inverse[3]), inplace);
            }
            break;
        case GGML_V2_OP_TRANSPOSE:
            if (ga) {
                src0->grad = add_to(ctx, src0->grad, ggml_v2_transpose(ctx, g), inplace);
            }
            break;
        case GGML_V2_OP_GET_ROWS:
            if (ga) {
                // the scatter starts from the gradient so far, so it replaces it rather than adding to it
                src0->grad = ggml_v2_get_rows_back(ctx, g, src1, src0->grad);
            }
            break;
        case GGML_V2_OP_DIAG_MASK_INF:
        case GGML_V2_OP_DIAG_MASK_ZERO:
            if (ga) {
                // The masked entries are constants that do not depend on src0, so their part of g
                // is zeroed, in a copy, before it is passed on.
                const int n_past = int_params(src1)[0];
                src0->grad       = add_to(ctx, src0->grad, ggml_v2_diag_mask_zero_impl(ctx, g, n_past, false), inplace);
            }
            break;
        case GGML_V2_OP_SOFT_MAX:
            if (ga) {
                // For each row y of the result the Jacobian is diag(y) - y yᵀ. The reshape moves
                // every row to a plane of its own, so the products below treat rows separately.
                // This builds an ne0 x ne0 matrix per row, which is costly for wide rows.
                const int64_t ne0 = tensor->ne[0], ne1 = tensor->ne[1], ne2 = tensor->ne[2], ne3 = tensor->ne[3];
                struct ggml_v2_tensor * y =
                    ggml_v2_cont(ctx, ggml_v2_reshape_4d(ctx, ggml_v2_cont(ctx, tensor), ne0, 1, ne1 * ne2, ne3));
                struct ggml_v2_tensor * dy =
                    ggml_v2_cont(ctx, ggml_v2_reshape_4d(ctx, ggml_v2_cont(ctx, g), ne0, 1, ne1 * ne2, ne3));
                struct ggml_v2_tensor * yt  = ggml_v2_cont(ctx, ggml_v2_permute(ctx, y, 1, 0, 2, 3));
                // For y = (0.25, 0.75) the matrix has 0.1875 on its diagonal and -0.1875 beside
                // it, so dy = (1, 0) gives (0.1875, -0.1875). It is symmetric, so the orientation
                // ggml_v2_mul_mat expects makes no difference.
                struct ggml_v2_tensor * jac = ggml_v2_sub(ctx, ggml_v2_diag(ctx, y), ggml_v2_mul_mat(ctx, yt, yt));
                src0->grad = add_to(ctx, src0->grad, ggml_v2_reshape(ctx, ggml_v2_mul_mat(ctx, jac, dy), src0->grad),
                                    inplace);
            }
            break;
        case GGML_V2_OP_ROPE:
            if (ga) {
                const int32_t * p = int_params(src1);
                // The operation rotates pairs of elements, and the transpose of a rotation is its
                // inverse: the gradient is rotated back with the same three parameters. ROPE_BACK
                // below is the mirror case.
                src0->grad        = add_to(ctx, src0->grad, ggml_v2_rope_back(ctx, g, p[0], p[1], p[2]), inplace);
            }
            break;
        case GGML_V2_OP_ROPE_BACK:
            if (ga) {
                const int32_t * p = int_params(src1);
                src0->grad        = add_to(ctx, src0->grad, ggml_v2_rope(ctx, g, p[0], p[1], p[2]), inplace);
            }
            break;
        default:
            // MEAN, GELU, SILU_BACK, NORM, RMS_NORM_BACK, GET_ROWS_BACK, DIAG, ALIBI, the convolutions,
            // the fused attention and feed-forward, the mapping operations: no gradient rule.
            GGML_V2_FAIL();
    }
}

} // namespace

// Extends a copy of gf with the nodes that compute the parameters' gradients and returns it by
// value. The nodes' grad pointers are changed along the way, and with keep also the grads array of
// gf. No gradient value is set here, so the output node's gradient must be given its starting
// value before evaluation.
struct ggml_v2_cgraph ggml_v2_build_backward(struct ggml_v2_context * ctx, struct ggml_v2_cgraph * gf, bool keep) {
    struct ggml_v2_cgraph result = *gf;
    GGML_V2_ASSERT(gf->n_nodes > 0);
    if (keep) {
        // Detach the forward gradients so the accumulations below can run in place.
        for (int i = 0; i < gf->n_nodes; ++i) {
            struct ggml_v2_tensor * node = gf->nodes[i];
            if (node->grad != NULL) {
                node->grad      = ggml_v2_dup_tensor(ctx, node);
                gf->grads[i]    = node->grad;
            }
        }
    }
    // Operands come before their users in the node list. Walking it backwards ensures that all
    // users have added their share before a node's gradient is passed on.
    for (int i = gf->n_nodes - 1; i >= 0; --i) {
        struct ggml_v2_tensor * node = gf->nodes[i];
        if (node->grad != NULL) {
            compute_backward(ctx, node, keep);
        }
    }
    // Needs a loop of its own after the first: without keep, each accumulation replaces a grad
    // pointer, and only now do the pointers name the final sums. Expanding from the parameters
    // alone brings in just the gradient nodes they depend on.
    for (int i = gf->n_nodes - 1; i >= 0; --i) {
        struct ggml_v2_tensor * node = gf->nodes[i];
        if (node->is_param) {
            ggml_v2_build_forward_expand(&result, node->grad);
        }
    }
    return result;
}
