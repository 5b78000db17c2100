// What every operation constructor shares: the shape rules quoted by their checks, result creation,
// the gradient decision and the finishing of a node (op, gradient, sources).
#pragma once

#include "ggml_v3-impl.h"

#include <initializer_list>

// Whether t1's count in one dimension is a whole number of t0's (an empty t0 repeats only into empty).
static inline bool ggml_v3_divides(int64_t n0, int64_t n1) {
    return n0 == 0 ? n1 == 0 : n1 % n0 == 0;
}

// t0 can be tiled to t1's shape.
static inline bool ggml_v3_can_repeat(const struct ggml_v3_tensor * t0, const struct ggml_v3_tensor * t1) {
    return ggml_v3_divides(t0->ne[0], t1->ne[0]) && ggml_v3_divides(t0->ne[1], t1->ne[1]) &&
           ggml_v3_divides(t0->ne[2], t1->ne[2]) && ggml_v3_divides(t0->ne[3], t1->ne[3]);
}

static inline bool ggml_v3_can_repeat_rows(const struct ggml_v3_tensor * t0, const struct ggml_v3_tensor * t1) {
    return t0->ne[0] == t1->ne[0] && ggml_v3_can_repeat(t0, t1);
}

// Rows may be padded; the outer dimensions are dense.
static inline bool ggml_v3_is_padded_1d(const struct ggml_v3_tensor * t) {
    return t->nb[0] == ggml_v3_type_size(t->type) && t->nb[2] == t->nb[1] * t->ne[1] && t->nb[3] == t->nb[2] * t->ne[2];
}

// Products run along dimension 0 of both operands; t1's outer dimensions broadcast t0's.
static inline bool ggml_v3_can_mul_mat(const struct ggml_v3_tensor * t0, const struct ggml_v3_tensor * t1) {
    return t0->ne[0] == t1->ne[0] && ggml_v3_divides(t0->ne[2], t1->ne[2]) && ggml_v3_divides(t0->ne[3], t1->ne[3]);
}

static inline bool ggml_v3_can_out_prod(const struct ggml_v3_tensor * t0, const struct ggml_v3_tensor * t1) {
    return t0->ne[1] == t1->ne[1] && ggml_v3_divides(t0->ne[2], t1->ne[2]) && ggml_v3_divides(t0->ne[3], t1->ne[3]);
}

static inline bool ggml_v3_has_grad(std::initializer_list<const struct ggml_v3_tensor *> operands) {
    for (const struct ggml_v3_tensor * t : operands) {
        if (t != NULL && t->grad != NULL) {
            return true;
        }
    }
    return false;
}

// Operations without a backward rule stop when an operand takes part in differentiation.
static inline void ggml_v3_refuse_grad(std::initializer_list<const struct ggml_v3_tensor *> operands) {
    if (ggml_v3_has_grad(operands)) {
        GGML_V3_FAIL();
    }
}

// In-place results are views of their first operand, so the kernel writes over its data.
static inline struct ggml_v3_tensor * ggml_v3_dup_or_view(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                          bool inplace) {
    return inplace ? ggml_v3_view_tensor(ctx, a) : ggml_v3_dup_tensor(ctx, a);
}

// Sets the op, the gradient (a dup made after the result) and the sources in slot order.
static inline struct ggml_v3_tensor * ggml_v3_finish_node(struct ggml_v3_context * ctx, struct ggml_v3_tensor * tensor,
                                                          enum ggml_v3_op op, bool is_node,
                                                          std::initializer_list<struct ggml_v3_tensor *> srcs) {
    GGML_V3_ASSERT(tensor != NULL);
    tensor->op   = op;
    tensor->grad = is_node ? ggml_v3_dup_tensor(ctx, tensor) : NULL;
    int i        = 0;
    for (struct ggml_v3_tensor * s : srcs) {
        tensor->src[i++] = s;
    }
    return tensor;
}

// A scratch buffer that ran out gives no result; the constructor stops here.
static inline void ggml_v3_check_result(const struct ggml_v3_tensor * tensor) {
    GGML_V3_ASSERT(tensor != NULL);
}

// A 64-bit value over two parameter words, low half first.
static inline void ggml_v3_set_op_params_ptr(struct ggml_v3_tensor * tensor, uint32_t i, const void * value) {
    memcpy(&tensor->op_params[i], &value, sizeof(value));
}
