// Reverse-mode differentiation: walks a forward graph from its last node to its first and, for every
// node with a gradient, records the nodes that hand that gradient on to its sources (one rule per
// operation, in a table indexed by op). Builds nodes with the operation constructors; computes nothing.
#include "ops/ops-impl.h"

#include <stdlib.h>

namespace {

// What the rules share during one pass.
struct backward_pass {
    struct ggml_context * ctx;
    // The placeholder gradients of the forward graph: a source whose gradient is still one of
    // them, and which has received nothing in this pass, counts as zero.
    struct ggml_hash_set zero_table;
    // Sources that have received a contribution in this pass. Tracked per source so that a
    // placeholder handed on unchanged (s += g with g still a placeholder) is not mistaken for zero
    // when the same source receives a second contribution.
    struct ggml_hash_set contributed;
};

bool grad_is_zero(const backward_pass & p, const struct ggml_tensor * s) {
    return ggml_hash_contains(p.zero_table, s->grad) && !ggml_hash_contains(p.contributed, s);
}

void mark_contributed(backward_pass & p, struct ggml_tensor * s) {
    ggml_hash_find_or_insert(p.contributed, s);
}

// t as dense rows. TRANSPOSE and PERMUTE hand their gradient on as a strided view; the kernels that
// read their first operand as packed rows cannot take it, and ACC and SET would cut their window
// out of it with the strides of a packed tensor.
struct ggml_tensor * packed(struct ggml_context * ctx, struct ggml_tensor * t) {
    return ggml_is_contiguous(t) ? t : ggml_cont(ctx, t);
}

// s += x: the first contribution replaces the zero gradient (as it comes, strided or not); later
// ones are added to it packed.
void ggml_grad_add(backward_pass & p, struct ggml_tensor * s, struct ggml_tensor * x) {
    s->grad = grad_is_zero(p, s) ? x : ggml_add(p.ctx, packed(p.ctx, s->grad), x);
    mark_contributed(p, s);
}

// s -= x.
void ggml_grad_sub(backward_pass & p, struct ggml_tensor * s, struct ggml_tensor * x) {
    s->grad = grad_is_zero(p, s) ? ggml_neg(p.ctx, x) : ggml_sub(p.ctx, packed(p.ctx, s->grad), x);
    mark_contributed(p, s);
}

struct ggml_tensor * ggml_acc_node(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                   size_t nb1, size_t nb2, size_t nb3, size_t offset, bool in_place) {
    return in_place ? ggml_acc_inplace(ctx, a, b, nb1, nb2, nb3, offset) : ggml_acc(ctx, a, b, nb1, nb2, nb3, offset);
}

// The window parameters of ACC and SET: four int32 slots (nb1, nb2, nb3, offset), sign-extended.
struct window {
    size_t nb1, nb2, nb3, offset;
};

window window_of(const struct ggml_tensor * t) {
    return {(size_t) (int64_t) t->op_params[0], (size_t) (int64_t) t->op_params[1],
            (size_t) (int64_t) t->op_params[2], (size_t) (int64_t) t->op_params[3]};
}

// ---- the rules: t is the node, g = t->grad, s0..s2 its sources (each clause needs s->grad) ----

using rule_fn = void (*)(backward_pass & p, struct ggml_tensor * t);

#define RULE(name) void name(backward_pass & p, struct ggml_tensor * t)
#define S0 (t->src[0])
#define S1 (t->src[1])
#define S2 (t->src[2])
#define G  (t->grad)
#define CTX (p.ctx)

bool has_grad(const struct ggml_tensor * s) {
    return s != NULL && s->grad != NULL;
}

// g packed, for the rules whose kernels or windows need dense rows.
#define GD (packed(p.ctx, t->grad))

RULE(rule_none) {
    GGML_UNUSED(p);
    GGML_UNUSED(t);
}

RULE(rule_pass_s0) {
    if (has_grad(S0)) ggml_grad_add(p, S0, G);
}

// A copy may land in a destination of another shape with as many elements: its gradient flows
// back element for element in the source's shape.
RULE(rule_cpy) {
    if (!has_grad(S0)) return;
    if (ggml_are_same_shape(G, S0)) {
        ggml_grad_add(p, S0, G);
        return;
    }
    ggml_grad_add(p, S0, ggml_reshape(CTX, ggml_is_contiguous(G) ? G : ggml_cont(CTX, G), S0));
}

RULE(rule_add) {
    if (has_grad(S0)) ggml_grad_add(p, S0, G);
    if (has_grad(S1)) ggml_grad_add(p, S1, G);
}

// b is added to every element, so its gradient is the sum of all of g.
RULE(rule_add1) {
    if (has_grad(S0)) ggml_grad_add(p, S0, G);
    if (has_grad(S1)) ggml_grad_add(p, S1, ggml_sum(CTX, G));
}

RULE(rule_acc) {
    if (has_grad(S0)) ggml_grad_add(p, S0, G);
    if (has_grad(S1)) {
        const window w = window_of(t);
        struct ggml_tensor * s1g = S1->grad;
        struct ggml_tensor * part =
            ggml_view_4d(CTX, GD, s1g->ne[0], s1g->ne[1], s1g->ne[2], s1g->ne[3], w.nb1, w.nb2, w.nb3, w.offset);
        ggml_grad_add(p, S1, ggml_reshape(CTX, ggml_cont(CTX, part), s1g));
    }
}

RULE(rule_sub) {
    if (has_grad(S0)) ggml_grad_add(p, S0, G);
    if (has_grad(S1)) ggml_grad_sub(p, S1, G);
}

RULE(rule_mul) {
    if (has_grad(S0)) ggml_grad_add(p, S0, ggml_mul(CTX, S1, G));
    if (has_grad(S1)) ggml_grad_add(p, S1, ggml_mul(CTX, S0, G));
}

RULE(rule_div) {
    if (!has_grad(S0) && !has_grad(S1)) return;
    struct ggml_tensor * g = GD;
    if (has_grad(S0)) ggml_grad_add(p, S0, ggml_div(CTX, g, S1));
    if (has_grad(S1)) {
        struct ggml_tensor * d = ggml_mul(CTX, g, ggml_div(CTX, t, S1));
        // A divisor repeated over a divided every element of its tiles: their terms sum back to it.
        if (!ggml_are_same_shape(d, S1)) {
            d = ggml_repeat_back(CTX, d, S1);
        }
        ggml_grad_sub(p, S1, d);
    }
}

RULE(rule_sqr) {
    if (has_grad(S0)) ggml_grad_add(p, S0, ggml_scale(CTX, ggml_mul(CTX, S0, G), 2.0f));
}

RULE(rule_sqrt) {
    if (has_grad(S0)) ggml_grad_add(p, S0, ggml_scale(CTX, ggml_div(CTX, GD, t), 0.5f));
}

RULE(rule_log) {
    if (has_grad(S0)) ggml_grad_add(p, S0, ggml_div(CTX, GD, S0));
}

RULE(rule_sum) {
    if (!has_grad(S0)) return;
    if (grad_is_zero(p, S0)) {
        S0->grad = ggml_repeat(CTX, G, S0->grad);
    } else {
        S0->grad = ggml_add1(CTX, packed(CTX, S0->grad), G);
    }
    mark_contributed(p, S0);
}

RULE(rule_sum_rows) {
    if (has_grad(S0)) ggml_grad_add(p, S0, ggml_repeat(CTX, GD, S0->grad));
}

RULE(rule_repeat) {
    if (has_grad(S0)) ggml_grad_add(p, S0, ggml_repeat_back(CTX, GD, S0->grad));
}

RULE(rule_repeat_back) {
    if (has_grad(S0)) ggml_grad_add(p, S0, ggml_repeat(CTX, GD, S0->grad));
}

RULE(rule_rms_norm) {
    if (has_grad(S0)) ggml_grad_add(p, S0, ggml_rms_norm_back(CTX, S0, GD, ggml_get_op_params_f32(t, 0)));
}

// A broadcast product reads a's slice i / r for b's slice i (r = b.ne2 / a.ne2, likewise in
// dimension 3): consecutive slices share one, where REPEAT and REPEAT_BACK tile (i mod a.ne2). The
// two agree only while a has one slice per dimension; these helpers follow the product's mapping.
struct ggml_tensor * shape_4d(struct ggml_context * ctx, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    return ggml_op_checked(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, ne0, ne1, ne2, ne3));
}

// p {ne0, ne1, b.ne2, b.ne3} summed over the slices that share one of a's.
struct ggml_tensor * sum_shared_slices(struct ggml_context * ctx, struct ggml_tensor * p, const struct ggml_tensor * a) {
    const int64_t rows = p->ne[0] * p->ne[1];
    const int64_t r2   = p->ne[2] / a->ne[2];
    const int64_t r3   = p->ne[3] / a->ne[3];
    struct ggml_tensor * t = p;
    if (r2 > 1) {
        t = ggml_reshape_4d(ctx, t, rows, r2, a->ne[2], p->ne[3]);
        t = ggml_repeat_back(ctx, t, shape_4d(ctx, rows, 1, a->ne[2], p->ne[3]));
    }
    if (r3 > 1) {
        t = ggml_reshape_4d(ctx, t, rows * a->ne[2], r3, a->ne[3], 1);
        t = ggml_repeat_back(ctx, t, shape_4d(ctx, rows * a->ne[2], 1, a->ne[3], 1));
    }
    return ggml_reshape_4d(ctx, t, p->ne[0], p->ne[1], a->ne[2], a->ne[3]);
}

// a's slices repeated as the product reads them, to b.ne2 x b.ne3 slices.
struct ggml_tensor * expand_shared_slices(struct ggml_context * ctx, struct ggml_tensor * a, const struct ggml_tensor * b) {
    struct ggml_tensor * t = ggml_is_contiguous(a) ? a : ggml_cont(ctx, a);
    const int64_t rows = a->ne[0] * a->ne[1];
    const int64_t r2   = b->ne[2] / a->ne[2];
    const int64_t r3   = b->ne[3] / a->ne[3];
    if (r2 > 1) {
        t = ggml_reshape_4d(ctx, t, rows, 1, a->ne[2], a->ne[3]);
        t = ggml_repeat(ctx, t, shape_4d(ctx, rows, r2, a->ne[2], a->ne[3]));
    }
    if (r3 > 1) {
        t = ggml_reshape_4d(ctx, t, rows * b->ne[2], 1, a->ne[3], 1);
        t = ggml_repeat(ctx, t, shape_4d(ctx, rows * b->ne[2], r3, a->ne[3], 1));
    }
    return ggml_reshape_4d(ctx, t, a->ne[0], a->ne[1], b->ne[2], b->ne[3]);
}

// t = a^T b per matrix: da = b g^T (summed over the matrices a was broadcast to), db = a g.
RULE(rule_mul_mat) {
    const bool is_broadcast = S1->ne[2] > S0->ne[2] || S1->ne[3] > S0->ne[3];
    if (has_grad(S0)) {
        struct ggml_tensor * prod = ggml_out_prod(CTX, S1, G);
        if (prod->ne[2] > S0->ne[2] || prod->ne[3] > S0->ne[3]) {
            prod = S0->ne[2] == 1 && S0->ne[3] == 1 ? ggml_repeat_back(CTX, prod, S0) : sum_shared_slices(CTX, prod, S0);
        }
        ggml_grad_add(p, S0, prod);
    }
    if (has_grad(S1)) {
        // The OUT_PROD kernel does not broadcast its first operand: hand it a's slices expanded.
        struct ggml_tensor * a = is_broadcast ? expand_shared_slices(CTX, S0, S1) : S0;
        ggml_grad_add(p, S1, ggml_out_prod(CTX, a, ggml_transpose(CTX, G)));
    }
}

RULE(rule_scale) {
    if (has_grad(S0)) ggml_grad_add(p, S0, ggml_scale(CTX, GD, ggml_get_op_params_f32(t, 0)));
}

RULE(rule_set) {
    if (!has_grad(S0) && !has_grad(S1)) return;
    // Named as the assertion reports name them.
    struct ggml_tensor * src0 = S0;
    struct ggml_tensor * src1 = S1;
    struct ggml_tensor * tensor = t;
    GGML_ASSERT(src0->type == tensor->type);
    GGML_ASSERT(tensor->grad->type == tensor->type);
    if (has_grad(src1)) {
        GGML_ASSERT(tensor->grad->type == src1->grad->type);
    }

    const window w = window_of(t);
    struct ggml_tensor * g = GD;
    struct ggml_tensor * part =
        ggml_view_4d(CTX, g, src1->ne[0], src1->ne[1], src1->ne[2], src1->ne[3], w.nb1, w.nb2, w.nb3, w.offset);
    if (has_grad(src0)) {
        // The written window did not come from a: g with that window cleared.
        ggml_grad_add(p, src0, ggml_acc_node(CTX, g, ggml_neg(CTX, part), w.nb1, w.nb2, w.nb3, w.offset, false));
    }
    if (has_grad(src1)) {
        ggml_grad_add(p, src1, ggml_reshape(CTX, ggml_cont(CTX, part), src1->grad));
    }
}

RULE(rule_cont) {
    if (!has_grad(S0)) return;
    // Strided gradients (through TRANSPOSE or PERMUTE), the incoming one or the one s0 has gathered
    // so far, are packed: the copy's values are its source's whatever their layout.
    ggml_grad_add(p, S0, GD);
}

RULE(rule_reshape) {
    if (!has_grad(S0)) return;
    struct ggml_tensor * g = ggml_is_contiguous(G) ? G : ggml_cont(CTX, G);
    ggml_grad_add(p, S0, ggml_reshape(CTX, g, S0->grad));
}

// The view's window of s0's gradient receives g; the rest of it is left as it was.
RULE(rule_view) {
    if (!has_grad(S0)) return;
    size_t offset = (size_t) ggml_get_op_params_u64(t, 0);
    size_t nb1    = t->nb[1];
    size_t nb2    = t->nb[2];
    size_t nb3    = t->nb[3];

    struct ggml_tensor * src0 = S0;
    if (src0->type != src0->grad->type) {
        // The window was measured in s0's elements; the gradient's are of another size.
        const size_t n0 = ggml_element_size(src0);
        const size_t ng = ggml_element_size(src0->grad);
        GGML_ASSERT(offset % n0 == 0);
        GGML_ASSERT(nb1 % n0 == 0);
        GGML_ASSERT(nb2 % n0 == 0);
        GGML_ASSERT(nb3 % n0 == 0);
        offset = (offset / n0) * ng;
        nb1    = (nb1 / n0) * ng;
        nb2    = (nb2 / n0) * ng;
        nb3    = (nb3 / n0) * ng;
    }

    struct ggml_tensor * base = grad_is_zero(p, S0) ? ggml_scale(CTX, S0->grad, 0.0f) : packed(CTX, S0->grad);
    S0->grad = ggml_acc_node(CTX, base, GD, nb1, nb2, nb3, offset, false);
    mark_contributed(p, S0);
}

RULE(rule_permute) {
    if (!has_grad(S0)) return;
    int inverse[GGML_MAX_DIMS];
    for (int i = 0; i < GGML_MAX_DIMS; ++i) {
        const int axis = ggml_get_op_params_i32(t, i);
        GGML_ASSERT(axis >= 0 && axis < GGML_MAX_DIMS);
        inverse[axis] = i;
    }
    ggml_grad_add(p, S0, ggml_permute(CTX, G, inverse[0], inverse[1], inverse[2], inverse[3]));
}

RULE(rule_transpose) {
    if (has_grad(S0)) ggml_grad_add(p, S0, ggml_transpose(CTX, G));
}

RULE(rule_get_rows) {
    if (has_grad(S0)) ggml_grad_add(p, S0, ggml_get_rows_back(CTX, GD, S1, S0->grad));
}

// Masked outputs are constants: their gradient does not flow back.
RULE(rule_diag_mask) {
    if (has_grad(S0)) ggml_grad_add(p, S0, ggml_diag_mask_zero(CTX, GD, ggml_get_op_params_i32(t, 0)));
}

// y = soft_max(x * scale + mask): the scale (slot 0) multiplies what flows back to x; the mask and
// its ALiBi slopes are constants.
RULE(rule_soft_max) {
    if (!has_grad(S0)) return;
    struct ggml_tensor * dx    = ggml_soft_max_back(CTX, GD, t);
    const float          scale = ggml_get_op_params_f32(t, 0);
    if (scale != 1.0f) {
        dx = ggml_scale(CTX, dx, scale);
    }
    ggml_grad_add(p, S0, dx);
}

// The rotation parameters in slots 1..12 (see the rope constructors).
struct rope_slots {
    int   n_dims, mode, n_ctx, n_ctx_orig;
    float freq_base, freq_scale, ext_factor, attn_factor, beta_fast, beta_slow, xpos_base;
    bool  xpos_down;
};

rope_slots rope_slots_of(const struct ggml_tensor * t) {
    rope_slots r;
    r.n_dims      = ggml_get_op_params_i32(t, 1);
    r.mode        = ggml_get_op_params_i32(t, 2);
    r.n_ctx       = ggml_get_op_params_i32(t, 3);
    r.n_ctx_orig  = ggml_get_op_params_i32(t, 4);
    r.freq_base   = ggml_get_op_params_f32(t, 5);
    r.freq_scale  = ggml_get_op_params_f32(t, 6);
    r.ext_factor  = ggml_get_op_params_f32(t, 7);
    r.attn_factor = ggml_get_op_params_f32(t, 8);
    r.beta_fast   = ggml_get_op_params_f32(t, 9);
    r.beta_slow   = ggml_get_op_params_f32(t, 10);
    r.xpos_base   = ggml_get_op_params_f32(t, 11);
    memcpy(&r.xpos_down, &t->op_params[12], sizeof(bool));
    return r;
}

RULE(rule_rope) {
    if (!has_grad(S0)) return;
    const rope_slots r = rope_slots_of(t);
    ggml_grad_add(p, S0, ggml_rope_back(CTX, G, S1, S2, r.n_dims, r.mode, r.n_ctx, r.n_ctx_orig, r.freq_base,
                                        r.freq_scale, r.ext_factor, r.attn_factor, r.beta_fast, r.beta_slow,
                                        r.xpos_base, r.xpos_down));
}

// The inverse of a backward rotation is the forward one, with the same slots (xPos included).
RULE(rule_rope_back) {
    if (!has_grad(S0)) return;
    const rope_slots r = rope_slots_of(t);
    struct ggml_tensor * rot = ggml_rope_ext(CTX, G, S1, S2, r.n_dims, r.mode, r.n_ctx, r.n_ctx_orig, r.freq_base,
                                             r.freq_scale, r.ext_factor, r.attn_factor, r.beta_fast, r.beta_slow);
    ggml_set_op_params_f32(rot, 11, r.xpos_base);
    ggml_set_op_params_i32(rot, 12, t->op_params[12]);
    ggml_grad_add(p, S0, rot);
}

RULE(rule_flash_attn_ext) {
    // No backward kernel exists: the constructor stops with its own report.
    ggml_flash_attn_back(CTX, S0, S1, S2, G, false);
    GGML_ASSERT(false);
}

RULE(rule_unary) {
    if (!has_grad(S0)) return;
    switch (ggml_get_unary_op(t)) {
        case GGML_UNARY_OP_ABS:  ggml_grad_add(p, S0, ggml_mul(CTX, ggml_sgn(CTX, S0), G)); break;
        case GGML_UNARY_OP_SGN:
        case GGML_UNARY_OP_STEP: break; // zero almost everywhere
        case GGML_UNARY_OP_NEG:  ggml_grad_sub(p, S0, G); break;
        case GGML_UNARY_OP_RELU: ggml_grad_add(p, S0, ggml_mul(CTX, ggml_step(CTX, S0), G)); break;
        case GGML_UNARY_OP_SILU: ggml_grad_add(p, S0, ggml_silu_back(CTX, S0, GD)); break;
        default:                 GGML_ASSERT(false);
    }
}

RULE(rule_cross_entropy_loss) {
    if (has_grad(S0)) ggml_grad_add(p, S0, ggml_cross_entropy_loss_back(CTX, S0, S1, G));
}

#undef RULE
#undef S0
#undef S1
#undef S2
#undef G
#undef GD
#undef CTX

// Operations without an entry have no backward rule: the pass stops on them.
struct rule_table {
    rule_fn rule[GGML_OP_COUNT] = {};

    rule_table() {
        rule[GGML_OP_NONE]               = rule_none;
        rule[GGML_OP_DUP]                = rule_pass_s0;
        rule[GGML_OP_CPY]                = rule_cpy;
        rule[GGML_OP_ADD]                = rule_add;
        rule[GGML_OP_ADD1]               = rule_add1;
        rule[GGML_OP_ACC]                = rule_acc;
        rule[GGML_OP_SUB]                = rule_sub;
        rule[GGML_OP_MUL]                = rule_mul;
        rule[GGML_OP_DIV]                = rule_div;
        rule[GGML_OP_SQR]                = rule_sqr;
        rule[GGML_OP_SQRT]               = rule_sqrt;
        rule[GGML_OP_LOG]                = rule_log;
        rule[GGML_OP_SUM]                = rule_sum;
        rule[GGML_OP_SUM_ROWS]           = rule_sum_rows;
        rule[GGML_OP_REPEAT]             = rule_repeat;
        rule[GGML_OP_REPEAT_BACK]        = rule_repeat_back;
        rule[GGML_OP_RMS_NORM]           = rule_rms_norm;
        rule[GGML_OP_MUL_MAT]            = rule_mul_mat;
        rule[GGML_OP_SCALE]              = rule_scale;
        rule[GGML_OP_SET]                = rule_set;
        rule[GGML_OP_CONT]               = rule_cont;
        rule[GGML_OP_RESHAPE]            = rule_reshape;
        rule[GGML_OP_VIEW]               = rule_view;
        rule[GGML_OP_PERMUTE]            = rule_permute;
        rule[GGML_OP_TRANSPOSE]          = rule_transpose;
        rule[GGML_OP_GET_ROWS]           = rule_get_rows;
        rule[GGML_OP_DIAG_MASK_INF]      = rule_diag_mask;
        rule[GGML_OP_DIAG_MASK_ZERO]     = rule_diag_mask;
        rule[GGML_OP_SOFT_MAX]           = rule_soft_max;
        rule[GGML_OP_ROPE]               = rule_rope;
        rule[GGML_OP_ROPE_BACK]          = rule_rope_back;
        rule[GGML_OP_FLASH_ATTN_EXT]     = rule_flash_attn_ext;
        rule[GGML_OP_UNARY]              = rule_unary;
        rule[GGML_OP_CROSS_ENTROPY_LOSS] = rule_cross_entropy_loss;
    }
};

const rule_table & rules() {
    static const rule_table table;
    return table;
}

void ggml_backward_rule(backward_pass & p, struct ggml_tensor * tensor) {
    GGML_ASSERT(tensor->op >= 0 && tensor->op < GGML_OP_COUNT);
    const rule_fn rule = rules().rule[tensor->op];
    if (rule == NULL) {
        GGML_ASSERT(false);
    }
    rule(p, tensor);

    for (int i = 0; i < GGML_MAX_SRC; ++i) {
        if (tensor->src[i] && tensor->src[i]->grad) {
            GGML_ASSERT(ggml_are_same_shape(tensor->src[i], tensor->src[i]->grad));
        }
    }
}

} // namespace

void ggml_build_backward_expand(struct ggml_context * ctx, struct ggml_cgraph * gf, struct ggml_cgraph * gb,
                                bool keep) {
    GGML_ASSERT(gf->n_nodes > 0);
    GGML_ASSERT(gf->grads != NULL && "the forward graph needs gradient slots");

    if (keep) {
        // Detach the gradients attached at construction: they keep whatever they hold.
        for (int i = 0; i < gf->n_nodes; ++i) {
            struct ggml_tensor * node = gf->nodes[i];
            if (node->grad) {
                node->grad = ggml_op_checked(ggml_dup_tensor(ctx, node));
                // A gradient that receives nothing (a parameter reached only through SGN or STEP)
                // is read as it stands: make it zero rather than whatever the arena held.
                if (node->grad->data != NULL) {
                    ggml_set_zero(node->grad);
                }
                gf->grads[i] = node->grad;
            }
        }
    }

    backward_pass p{ctx, ggml_hash_set_new(gf->size), ggml_hash_set_new(gf->size)};
    for (int i = 0; i < gf->n_nodes; ++i) {
        if (gf->grads[i]) {
            ggml_hash_find_or_insert(p.zero_table, gf->grads[i]);
        }
    }

    // Consumers come after their sources, so a node's gradient is complete when its rule runs.
    for (int i = gf->n_nodes - 1; i >= 0; --i) {
        struct ggml_tensor * node = gf->nodes[i];
        if (node->grad) {
            ggml_backward_rule(p, node);
        }
    }

    for (int i = 0; i < gf->n_nodes; ++i) {
        struct ggml_tensor * node = gf->nodes[i];
        if (node->flags & GGML_TENSOR_FLAG_PARAM) {
            ggml_build_forward_expand(gb, node->grad);
        }
    }

    free(p.zero_table.keys);
    free(p.contributed.keys);
}
