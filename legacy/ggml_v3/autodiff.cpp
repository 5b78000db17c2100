// Automatic differentiation: for every node of a forward graph that carries a gradient, the nodes
// that compute its sources' gradients, built with the ordinary constructors in reverse recording
// order; and the same with gradient checkpointing, where backward nodes read clones that recompute
// forward values from the nearest checkpoints instead of holding them.
#include "ggml_v3-impl.h"

#include <cstdlib>

namespace {

struct hash_set_owner {
    struct ggml_v3_hash_set set;
    explicit hash_set_owner(size_t min_size) {
        set.size = ggml_v3_hash_size(min_size);
        set.keys = (struct ggml_v3_tensor **) calloc(set.size, sizeof(struct ggml_v3_tensor *));
        GGML_V3_ASSERT(set.keys != NULL);
    }
    ~hash_set_owner() { free(set.keys); }
};

// The gradients still standing for "nothing accumulated yet": the first contribution replaces them.
struct zero_table : hash_set_owner {
    // Sources that have received a contribution in this pass. A placeholder handed on unchanged
    // (s += dt with dt still the loss's own placeholder) is then not taken for zero when s receives
    // a second contribution.
    hash_set_owner contributed;
    explicit zero_table(size_t min_size) : hash_set_owner(min_size), contributed(min_size) {}

    // s's gradient counts as zero: still a placeholder, and nothing was given to s in this pass
    bool is_zero(struct ggml_v3_tensor * s) const {
        return ggml_v3_hash_contains(set, s->grad) && !ggml_v3_hash_contains(contributed.set, s);
    }
    void mark(struct ggml_v3_tensor * s) { ggml_v3_hash_find_or_insert(contributed.set, s); }
};

// t as dense rows. TRANSPOSE and PERMUTE hand their gradient on as a strided view; the kernels that
// read their first operand as packed rows cannot take it, and ACC and SET would cut their window
// out of it with the strides of a packed tensor.
struct ggml_v3_tensor * packed(struct ggml_v3_context * ctx, struct ggml_v3_tensor * t) {
    return ggml_v3_is_contiguous(t) ? t : ggml_v3_cont(ctx, t);
}

// The accumulations into source s's gradient. A gradient gathered so far (the first contribution as
// it came, strided or not) is added to packed.
struct ggml_v3_tensor * grad_add(struct ggml_v3_context * ctx, struct ggml_v3_tensor * s, struct ggml_v3_tensor * b,
                                 const zero_table & zt) {
    return zt.is_zero(s) ? b : ggml_v3_add(ctx, packed(ctx, s->grad), b);
}

struct ggml_v3_tensor * grad_sub(struct ggml_v3_context * ctx, struct ggml_v3_tensor * s, struct ggml_v3_tensor * b,
                                 const zero_table & zt) {
    return zt.is_zero(s) ? ggml_v3_neg(ctx, b) : ggml_v3_sub(ctx, packed(ctx, s->grad), b);
}

struct ggml_v3_tensor * grad_add1(struct ggml_v3_context * ctx, struct ggml_v3_tensor * s, struct ggml_v3_tensor * b,
                                  const zero_table & zt) {
    return zt.is_zero(s) ? ggml_v3_repeat(ctx, b, s->grad) : ggml_v3_add1(ctx, packed(ctx, s->grad), b);
}

struct ggml_v3_tensor * grad_acc(struct ggml_v3_context * ctx, struct ggml_v3_tensor * s, struct ggml_v3_tensor * b,
                                 size_t nb1, size_t nb2, size_t nb3, size_t offset, const zero_table & zt) {
    if (zt.is_zero(s)) {
        struct ggml_v3_tensor * a_zero = ggml_v3_scale(ctx, s->grad, 0.0f);
        return ggml_v3_acc_impl(ctx, a_zero, b, nb1, nb2, nb3, offset, false);
    }
    return ggml_v3_acc_impl(ctx, packed(ctx, s->grad), b, nb1, nb2, nb3, offset, false);
}

// s += x when s takes part in differentiation.
void add_to(struct ggml_v3_context * ctx, struct ggml_v3_tensor * s, struct ggml_v3_tensor * x, zero_table & zt) {
    s->grad = grad_add(ctx, s, x, zt);
    zt.mark(s);
}

void sub_from(struct ggml_v3_context * ctx, struct ggml_v3_tensor * s, struct ggml_v3_tensor * x, zero_table & zt) {
    s->grad = grad_sub(ctx, s, x, zt);
    zt.mark(s);
}

// A broadcast product reads src0's slice i / r for src1's slice i (r = src1.ne2 / src0.ne2, likewise in
// dimension 3): consecutive slices share one, where REPEAT and REPEAT_BACK tile (i mod src0.ne2). The
// two agree only while src0 has one slice per dimension; these helpers follow the product's mapping.
struct ggml_v3_tensor * shape_4d(struct ggml_v3_context * ctx, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    return ggml_v3_new_tensor_4d(ctx, GGML_V3_TYPE_F32, ne0, ne1, ne2, ne3);
}

// p {ne0, ne1, src1.ne2, src1.ne3} summed over the slices that share one of a's.
struct ggml_v3_tensor * sum_shared_slices(struct ggml_v3_context * ctx, struct ggml_v3_tensor * p,
                                          const struct ggml_v3_tensor * a) {
    const int64_t rows = p->ne[0] * p->ne[1];
    const int64_t r2   = p->ne[2] / a->ne[2];
    const int64_t r3   = p->ne[3] / a->ne[3];
    struct ggml_v3_tensor * t = p;
    if (r2 > 1) {
        t = ggml_v3_reshape_4d(ctx, t, rows, r2, a->ne[2], p->ne[3]);
        t = ggml_v3_repeat_back(ctx, t, shape_4d(ctx, rows, 1, a->ne[2], p->ne[3]));
    }
    if (r3 > 1) {
        t = ggml_v3_reshape_4d(ctx, t, rows * a->ne[2], r3, a->ne[3], 1);
        t = ggml_v3_repeat_back(ctx, t, shape_4d(ctx, rows * a->ne[2], 1, a->ne[3], 1));
    }
    return ggml_v3_reshape_4d(ctx, t, p->ne[0], p->ne[1], a->ne[2], a->ne[3]);
}

// a's slices repeated as the product reads them, to b.ne2 x b.ne3 slices.
struct ggml_v3_tensor * expand_shared_slices(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                             const struct ggml_v3_tensor * b) {
    struct ggml_v3_tensor * t = ggml_v3_is_contiguous(a) ? a : ggml_v3_cont(ctx, a);
    const int64_t rows = a->ne[0] * a->ne[1];
    const int64_t r2   = b->ne[2] / a->ne[2];
    const int64_t r3   = b->ne[3] / a->ne[3];
    if (r2 > 1) {
        t = ggml_v3_reshape_4d(ctx, t, rows, 1, a->ne[2], a->ne[3]);
        t = ggml_v3_repeat(ctx, t, shape_4d(ctx, rows, r2, a->ne[2], a->ne[3]));
    }
    if (r3 > 1) {
        t = ggml_v3_reshape_4d(ctx, t, rows * b->ne[2], 1, a->ne[3], 1);
        t = ggml_v3_repeat(ctx, t, shape_4d(ctx, rows * b->ne[2], r3, a->ne[3], 1));
    }
    return ggml_v3_reshape_4d(ctx, t, a->ne[0], a->ne[1], b->ne[2], b->ne[3]);
}

size_t word64(const struct ggml_v3_tensor * t, int i) {
    uint64_t v;
    memcpy(&v, &t->op_params[i], sizeof(v));
    return (size_t) v;
}

size_t pad16(size_t x) {
    return GGML_V3_PAD(x, GGML_V3_MEM_ALIGN);
}

void compute_backward(struct ggml_v3_context * ctx, struct ggml_v3_tensor * tensor, zero_table & zt) {
    struct ggml_v3_tensor * src0 = tensor->src[0];
    struct ggml_v3_tensor * src1 = tensor->src[1];
    struct ggml_v3_tensor * src2 = tensor->src[2];
    struct ggml_v3_tensor * dt   = tensor->grad;
    // dt packed, for the rules whose kernels or windows need dense rows
    auto dense_dt = [&]() { return packed(ctx, dt); };

    switch (tensor->op) {
        case GGML_V3_OP_NONE:
            break;
        case GGML_V3_OP_DUP:
        case GGML_V3_OP_CPY:
            if (src0->grad) {
                // A copy may land in a destination of another shape with as many elements: its
                // gradient flows back element for element in the source's shape.
                struct ggml_v3_tensor * g = dt;
                if (!ggml_v3_are_same_shape(g, src0)) {
                    g = ggml_v3_reshape(ctx, ggml_v3_is_contiguous(g) ? g : ggml_v3_cont(ctx, g), src0);
                }
                add_to(ctx, src0, g, zt);
            }
            break;
        case GGML_V3_OP_ADD:
            if (src0->grad) add_to(ctx, src0, dt, zt);
            if (src1->grad) add_to(ctx, src1, dt, zt);
            break;
        case GGML_V3_OP_ADD1:
            if (src0->grad) add_to(ctx, src0, dt, zt);
            // src1 was added to every element, so its gradient is the sum of dt
            if (src1->grad) add_to(ctx, src1, ggml_v3_sum(ctx, dt), zt);
            break;
        case GGML_V3_OP_ACC: {
            if (src0->grad) add_to(ctx, src0, dt, zt);
            if (src1->grad) {
                const size_t nb1    = (size_t) tensor->op_params[0];
                const size_t nb2    = (size_t) tensor->op_params[1];
                const size_t nb3    = (size_t) tensor->op_params[2];
                const size_t offset = (size_t) tensor->op_params[3];
                struct ggml_v3_tensor * view = ggml_v3_view_4d(ctx, dense_dt(), src1->grad->ne[0], src1->grad->ne[1],
                                                               src1->grad->ne[2], src1->grad->ne[3], nb1, nb2, nb3,
                                                               offset);
                add_to(ctx, src1, ggml_v3_reshape(ctx, ggml_v3_cont(ctx, view), src1->grad), zt);
            }
            break;
        }
        case GGML_V3_OP_SUB:
            if (src0->grad) add_to(ctx, src0, dt, zt);
            if (src1->grad) sub_from(ctx, src1, dt, zt);
            break;
        case GGML_V3_OP_MUL:
            if (src0->grad) add_to(ctx, src0, ggml_v3_mul(ctx, src1, dt), zt);
            if (src1->grad) add_to(ctx, src1, ggml_v3_mul(ctx, src0, dt), zt);
            break;
        case GGML_V3_OP_DIV: {
            struct ggml_v3_tensor * g = src0->grad || src1->grad ? dense_dt() : dt;
            if (src0->grad) add_to(ctx, src0, ggml_v3_div(ctx, g, src1), zt);
            if (src1->grad) {
                struct ggml_v3_tensor * d = ggml_v3_mul(ctx, g, ggml_v3_div(ctx, tensor, src1));
                if (!ggml_v3_are_same_shape(d, src1)) {
                    // src1 was repeated over src0: the terms of every element it divided sum back to it
                    d = ggml_v3_repeat_back(ctx, d, src1);
                }
                sub_from(ctx, src1, d, zt);
            }
            break;
        }
        case GGML_V3_OP_SQR:
            if (src0->grad) add_to(ctx, src0, ggml_v3_scale(ctx, ggml_v3_mul(ctx, src0, dt), 2.0f), zt);
            break;
        case GGML_V3_OP_SQRT:
            if (src0->grad) add_to(ctx, src0, ggml_v3_scale(ctx, ggml_v3_div(ctx, dense_dt(), tensor), 0.5f), zt);
            break;
        case GGML_V3_OP_LOG:
            if (src0->grad) add_to(ctx, src0, ggml_v3_div(ctx, dense_dt(), src0), zt);
            break;
        case GGML_V3_OP_SUM:
            if (src0->grad) {
                src0->grad = grad_add1(ctx, src0, dt, zt);
                zt.mark(src0);
            }
            break;
        case GGML_V3_OP_SUM_ROWS:
        case GGML_V3_OP_REPEAT_BACK:
            if (src0->grad) add_to(ctx, src0, ggml_v3_repeat(ctx, dense_dt(), src0->grad), zt);
            break;
        case GGML_V3_OP_REPEAT:
            if (src0->grad) add_to(ctx, src0, ggml_v3_repeat_back(ctx, dense_dt(), src0->grad), zt);
            break;
        case GGML_V3_OP_RMS_NORM:
            if (src0->grad) {
                add_to(ctx, src0, ggml_v3_rms_norm_back(ctx, src0, dense_dt(), ggml_v3_get_op_params_f32(tensor, 0)), zt);
            }
            break;
        case GGML_V3_OP_MUL_MAT:
            if (src0->grad) {
                struct ggml_v3_tensor * s1_tg = ggml_v3_out_prod(ctx, src1, dt);
                if (src0->ne[2] < s1_tg->ne[2] || src0->ne[3] < s1_tg->ne[3]) {
                    // src0 was broadcast over src1's outer dimensions
                    s1_tg = src0->ne[2] == 1 && src0->ne[3] == 1 ? ggml_v3_repeat_back(ctx, s1_tg, src0)
                                                                 : sum_shared_slices(ctx, s1_tg, src0);
                }
                add_to(ctx, src0, s1_tg, zt);
            }
            if (src1->grad) {
                // OUT_PROD does not broadcast its first operand: it gets src0's slices as the product read them
                const bool broadcast = src1->ne[2] > src0->ne[2] || src1->ne[3] > src0->ne[3];
                struct ggml_v3_tensor * a = broadcast ? expand_shared_slices(ctx, src0, src1) : src0;
                add_to(ctx, src1, ggml_v3_out_prod(ctx, a, ggml_v3_transpose(ctx, dt)), zt);
            }
            break;
        case GGML_V3_OP_SCALE:
            if (src0->grad) add_to(ctx, src0, ggml_v3_scale(ctx, dense_dt(), ggml_v3_get_op_params_f32(tensor, 0)), zt);
            break;
        case GGML_V3_OP_SET: {
            const size_t nb1    = (size_t) (int64_t) tensor->op_params[0];
            const size_t nb2    = (size_t) (int64_t) tensor->op_params[1];
            const size_t nb3    = (size_t) (int64_t) tensor->op_params[2];
            const size_t offset = (size_t) (int64_t) tensor->op_params[3];
            struct ggml_v3_tensor * tensor_grad_view = NULL;
            struct ggml_v3_tensor * g                = NULL;
            if (src0->grad || src1->grad) {
                GGML_V3_ASSERT(src0->type == tensor->type);
                GGML_V3_ASSERT(tensor->grad->type == tensor->type);
                if (src1->grad) {
                    GGML_V3_ASSERT(tensor->grad->type == src1->grad->type);
                }
                g                = dense_dt();
                tensor_grad_view = ggml_v3_view_4d(ctx, g, src1->ne[0], src1->ne[1], src1->ne[2], src1->ne[3], nb1,
                                                   nb2, nb3, offset);
            }
            if (src0->grad) {
                // the incoming gradient with the overwritten region cancelled
                add_to(ctx, src0,
                       ggml_v3_acc_impl(ctx, g, ggml_v3_neg(ctx, tensor_grad_view), nb1, nb2, nb3, offset, false), zt);
            }
            if (src1->grad) {
                add_to(ctx, src1, ggml_v3_reshape(ctx, ggml_v3_cont(ctx, tensor_grad_view), src1->grad), zt);
            }
            break;
        }
        case GGML_V3_OP_CONT:
            if (src0->grad) {
                // strided gradients (through TRANSPOSE or PERMUTE), dt or the one src0 has gathered,
                // are packed: the copy's values are its source's whatever their layout
                add_to(ctx, src0, dense_dt(), zt);
            }
            break;
        case GGML_V3_OP_RESHAPE:
            if (src0->grad) {
                struct ggml_v3_tensor * g = ggml_v3_is_contiguous(dt) ? dt : ggml_v3_cont(ctx, dt);
                add_to(ctx, src0, ggml_v3_reshape(ctx, g, src0->grad), zt);
            }
            break;
        case GGML_V3_OP_VIEW:
            if (src0->grad) {
                size_t offset = word64(tensor, 0);
                size_t nb1    = tensor->nb[1];
                size_t nb2    = tensor->nb[2];
                size_t nb3    = tensor->nb[3];
                if (src0->type != src0->grad->type) {
                    // the view's byte counts, in the gradient's element size
                    const size_t n0 = ggml_v3_element_size(src0);
                    const size_t ng = ggml_v3_element_size(src0->grad);
                    GGML_V3_ASSERT(offset % n0 == 0);
                    GGML_V3_ASSERT(nb1 % n0 == 0);
                    GGML_V3_ASSERT(nb2 % n0 == 0);
                    GGML_V3_ASSERT(nb3 % n0 == 0);
                    offset = (offset / n0) * ng;
                    nb1    = (nb1 / n0) * ng;
                    nb2    = (nb2 / n0) * ng;
                    nb3    = (nb3 / n0) * ng;
                }
                src0->grad = grad_acc(ctx, src0, dense_dt(), nb1, nb2, nb3, offset, zt);
                zt.mark(src0);
            }
            break;
        case GGML_V3_OP_PERMUTE:
            if (src0->grad) {
                int back[4];
                for (int i = 0; i < 4; ++i) {
                    back[tensor->op_params[i] & 0x3] = i;
                }
                add_to(ctx, src0, ggml_v3_permute(ctx, dt, back[0], back[1], back[2], back[3]), zt);
            }
            break;
        case GGML_V3_OP_TRANSPOSE:
            if (src0->grad) add_to(ctx, src0, ggml_v3_transpose(ctx, dt), zt);
            break;
        case GGML_V3_OP_GET_ROWS:
            if (src0->grad) add_to(ctx, src0, ggml_v3_get_rows_back(ctx, dense_dt(), src1, src0->grad), zt);
            break;
        case GGML_V3_OP_DIAG_MASK_INF:
        case GGML_V3_OP_DIAG_MASK_ZERO:
            if (src0->grad) add_to(ctx, src0, ggml_v3_diag_mask_zero(ctx, dense_dt(), tensor->op_params[0]), zt);
            break;
        case GGML_V3_OP_SOFT_MAX:
            if (src0->grad) {
                struct ggml_v3_tensor * g     = ggml_v3_soft_max_back(ctx, dense_dt(), tensor);
                const float             scale = ggml_v3_get_op_params_f32(tensor, 0);
                if (scale != 1.0f) {
                    // the rows were scaled before the exponentials
                    g = ggml_v3_scale(ctx, g, scale);
                }
                add_to(ctx, src0, g, zt);
            }
            break;
        case GGML_V3_OP_ROPE:
        case GGML_V3_OP_ROPE_BACK:
            if (src0->grad) {
                const int32_t * w = tensor->op_params;
                auto f = [&](int i) { return ggml_v3_get_op_params_f32(tensor, (uint32_t) i); };
                struct ggml_v3_tensor * g =
                    tensor->op == GGML_V3_OP_ROPE
                        ? ggml_v3_rope_back(ctx, dt, src1, w[1], w[2], w[3], w[4], f(5), f(6), f(7), f(8), f(9), f(10),
                                            f(11), w[12] != 0)
                        : ggml_v3_rope_impl(ctx, dt, src1, w[1], w[2], w[3], w[4], f(5), f(6), f(7), f(8), f(9), f(10),
                                            f(11), w[12] != 0, false);
                add_to(ctx, src0, g, zt);
            }
            break;
        case GGML_V3_OP_FLASH_ATTN: {
            const int32_t t = ggml_v3_get_op_params_i32(tensor, 0);
            GGML_V3_ASSERT(t == 0 || t == 1);
            if (!src0->grad && !src1->grad && !src2->grad) {
                break;
            }
            struct ggml_v3_tensor * flash_grad = ggml_v3_flash_attn_back(ctx, src0, src1, src2, dt, t == 1);
            const enum ggml_v3_type result_type = flash_grad->type;
            GGML_V3_ASSERT(ggml_v3_blck_size(result_type) == 1);
            const size_t ts     = ggml_v3_type_size(result_type);
            const size_t offs_k = pad16(ggml_v3_nelements(src0) * ts);
            const size_t offs_v = offs_k + pad16(ggml_v3_nelements(src1) * ts);
            if (src0->grad) {
                add_to(ctx, src0,
                       ggml_v3_reshape(ctx, ggml_v3_view_1d(ctx, flash_grad, ggml_v3_nelements(src0), 0), src0), zt);
            }
            if (src1->grad) {
                add_to(ctx, src1,
                       ggml_v3_reshape(ctx, ggml_v3_view_1d(ctx, flash_grad, ggml_v3_nelements(src1), offs_k), src1),
                       zt);
            }
            if (src2->grad) {
                add_to(ctx, src2,
                       ggml_v3_reshape(ctx, ggml_v3_view_1d(ctx, flash_grad, ggml_v3_nelements(src2), offs_v), src2),
                       zt);
            }
            break;
        }
        case GGML_V3_OP_WIN_PART:
        case GGML_V3_OP_WIN_UNPART:
        case GGML_V3_OP_UNARY:
            switch (ggml_v3_get_unary_op(tensor)) {
                case GGML_V3_UNARY_OP_ABS:
                    if (src0->grad) add_to(ctx, src0, ggml_v3_mul(ctx, ggml_v3_sgn(ctx, src0), dt), zt);
                    break;
                case GGML_V3_UNARY_OP_SGN:
                case GGML_V3_UNARY_OP_STEP:
                    break;
                case GGML_V3_UNARY_OP_NEG:
                    if (src0->grad) sub_from(ctx, src0, dt, zt);
                    break;
                case GGML_V3_UNARY_OP_RELU:
                    if (src0->grad) add_to(ctx, src0, ggml_v3_mul(ctx, ggml_v3_step(ctx, src0), dt), zt);
                    break;
                case GGML_V3_UNARY_OP_SILU:
                    if (src0->grad) add_to(ctx, src0, ggml_v3_silu_back(ctx, src0, dense_dt()), zt);
                    break;
                default:
                    GGML_V3_FAIL();
            }
            break;
        case GGML_V3_OP_CROSS_ENTROPY_LOSS:
            if (src0->grad) add_to(ctx, src0, ggml_v3_cross_entropy_loss_back(ctx, src0, src1, dt), zt);
            break;
        default:
            // no backward rule: MEAN, ARGMAX, CONCAT, the norms but RMS_NORM, MUL_MAT_ID, OUT_PROD,
            // pooling, convolution, the custom maps and the rest
            GGML_V3_FAIL();
    }

    for (int i = 0; i < GGML_V3_MAX_SRC; ++i) {
        if (tensor->src[i] && tensor->src[i]->grad) {
            GGML_V3_ASSERT(ggml_v3_are_same_shape(tensor->src[i], tensor->src[i]->grad));
        }
    }
}

// The forward graph's tensors and the clones made for them, key i's value at vals[i].
struct replacement_map : hash_set_owner {
    struct ggml_v3_tensor ** vals;
    explicit replacement_map(size_t min_size) : hash_set_owner(min_size) {
        vals = (struct ggml_v3_tensor **) calloc(set.size, sizeof(struct ggml_v3_tensor *));
        GGML_V3_ASSERT(vals != NULL);
    }
    ~replacement_map() { free(vals); }
};

struct ggml_v3_tensor * recompute_node(struct ggml_v3_context * ctx, struct ggml_v3_cgraph * graph,
                                       replacement_map * replacements, struct ggml_v3_tensor * node) {
    if (node == NULL || node->is_param || !ggml_v3_hash_contains(graph->visited_hash_table, node)) {
        return node; // created by the backward pass, a parameter, or nothing
    }
    bool has_src = false;
    for (int k = 0; k < GGML_V3_MAX_SRC; ++k) {
        has_src |= node->src[k] != NULL;
    }
    if (!has_src) {
        return node; // a leaf or a plain input
    }

    const size_t i = ggml_v3_hash_find(replacements->set, node);
    GGML_V3_ASSERT(i != GGML_V3_HASHTABLE_FULL);
    if (replacements->set.keys[i] == node) {
        return replacements->vals[i];
    }

    struct ggml_v3_tensor * clone = ggml_v3_new_tensor(ctx, node->type, GGML_V3_MAX_DIMS, node->ne);
    GGML_V3_ASSERT(replacements->set.keys[i] == NULL);
    replacements->set.keys[i] = node;
    replacements->vals[i]     = clone;

    clone->op       = node->op;
    clone->grad     = node->grad;
    clone->is_param = node->is_param;
    clone->extra    = node->extra;
    for (int k = 0; k < GGML_V3_MAX_DIMS; ++k) {
        clone->nb[k] = node->nb[k];
    }
    for (int k = 0; k < GGML_V3_MAX_SRC; ++k) {
        clone->src[k] = recompute_node(ctx, graph, replacements, node->src[k]);
    }
    if (node->view_src != NULL) {
        clone->data      = node->view_src->data == NULL ? NULL : (char *) node->view_src->data + node->view_offs;
        clone->view_src  = node->view_src;
        clone->view_offs = node->view_offs;
    }
    memcpy(clone->op_params, node->op_params, sizeof(node->op_params));
    ggml_v3_format_name(clone, "%s (clone)", ggml_v3_get_name(node));
    return clone;
}

} // namespace

void ggml_v3_build_backward_expand(struct ggml_v3_context * ctx, struct ggml_v3_cgraph * gf,
                                   struct ggml_v3_cgraph * gb, bool keep) {
    GGML_V3_ASSERT(gf->n_nodes > 0);

    if (keep) {
        // fresh gradients, so the pass can replace them without touching the ones attached before
        for (int i = 0; i < gf->n_nodes; i++) {
            struct ggml_v3_tensor * node = gf->nodes[i];
            if (node->grad) {
                node->grad   = ggml_v3_dup_tensor(ctx, node);
                gf->grads[i] = node->grad;
            }
        }
    }

    zero_table zt(gf->size);
    for (int i = 0; i < gf->n_nodes; i++) {
        if (gf->grads[i]) {
            ggml_v3_hash_insert(zt.set, gf->grads[i]);
        }
    }

    for (int i = gf->n_nodes - 1; i >= 0; i--) {
        struct ggml_v3_tensor * node = gf->nodes[i];
        if (node->grad) {
            compute_backward(ctx, node, zt);
        }
    }

    for (int i = 0; i < gf->n_nodes; i++) {
        struct ggml_v3_tensor * node = gf->nodes[i];
        if (node->is_param) {
            ggml_v3_build_forward_expand(gb, node->grad);
        }
    }
}

void ggml_v3_build_backward_gradient_checkpointing(struct ggml_v3_context * ctx, struct ggml_v3_cgraph * gf,
                                                   struct ggml_v3_cgraph * gb, struct ggml_v3_cgraph * gb_tmp,
                                                   struct ggml_v3_tensor ** checkpoints, int n_checkpoints) {
    ggml_v3_graph_cpy(gf, gb_tmp);
    ggml_v3_build_backward_expand(ctx, gf, gb_tmp, true);

    if (n_checkpoints <= 0) {
        ggml_v3_graph_cpy(gb_tmp, gb);
        return;
    }

    replacement_map   map((size_t) n_checkpoints + gf->n_leafs + gf->n_nodes);
    replacement_map * replacements = &map;
    for (int i = 0; i < n_checkpoints; ++i) {
        const size_t k = ggml_v3_hash_find(replacements->set, checkpoints[i]);
        GGML_V3_ASSERT(k != GGML_V3_HASHTABLE_FULL);
        GGML_V3_ASSERT(replacements->set.keys[k] == NULL); // a checkpoint listed twice
        replacements->set.keys[k] = checkpoints[i];
        replacements->vals[k]     = checkpoints[i];
    }

    ggml_v3_graph_cpy(gf, gb);
    // The backward nodes read clones that recompute forward values from the checkpoints.
    for (int i = gf->n_nodes; i < gb_tmp->n_nodes; ++i) {
        struct ggml_v3_tensor * node = gb_tmp->nodes[i];
        for (int k = 0; k < GGML_V3_MAX_SRC; ++k) {
            node->src[k] = recompute_node(ctx, gf, replacements, node->src[k]);
        }
        ggml_v3_build_forward_expand(gb, node);
    }
}
