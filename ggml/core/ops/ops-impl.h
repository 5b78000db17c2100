// What the operation constructors share: the product shape predicates named in their assertion texts,
// the parameter records that the custom-op kernels read back, and the few steps every constructor takes
// (create the result, decide its gradient, record op, gradient and sources).
// Relies on the tensor creators and op_params helpers of ggml-impl.h; computes nothing.
#pragma once

#include "ggml-impl.h"

#include <initializer_list>
#include <stdint.h>
#include <string.h>

#ifndef MAX
#define MAX(a, b) ((a) > (b) ? (a) : (b))
#endif
#ifndef MIN
#define MIN(a, b) ((a) < (b) ? (a) : (b))
#endif

// ---- shape predicates of the products (ggml-impl.h has the broadcasting ones) ----

// x is a whole multiple of d; a zero divisor only divides zero (no division by zero).
static inline bool ggml_is_multiple_of(int64_t x, int64_t d) {
    return d == 0 ? x == 0 : x % d == 0;
}

// a's matrices are broadcast over b's dimensions 2 and 3.
static inline bool ggml_can_mul_mat(const struct ggml_tensor * t0, const struct ggml_tensor * t1) {
    return t0->ne[0] == t1->ne[0] &&
           ggml_is_multiple_of(t1->ne[2], t0->ne[2]) &&
           ggml_is_multiple_of(t1->ne[3], t0->ne[3]);
}

static inline bool ggml_can_out_prod(const struct ggml_tensor * t0, const struct ggml_tensor * t1) {
    return t0->ne[1] == t1->ne[1] &&
           ggml_is_multiple_of(t1->ne[2], t0->ne[2]) &&
           ggml_is_multiple_of(t1->ne[3], t0->ne[3]);
}

// Bytes from the start of the data to the end of the last element of a layout with counts ne and
// byte strides nb[1..3] (rows dense in the type), placed at offset; false when that overflows.
static inline bool ggml_strided_end(enum ggml_type type, const int64_t ne[GGML_MAX_DIMS],
                                    const size_t nb[GGML_MAX_DIMS], size_t offset, size_t * end) {
    size_t bytes = offset;
    if (ne[0] < 0 || __builtin_add_overflow(bytes, ggml_row_size(type, ne[0]), &bytes)) {
        return false;
    }
    for (int i = 1; i < GGML_MAX_DIMS; ++i) {
        size_t span;
        if (ne[i] < 1 || __builtin_mul_overflow((size_t) (ne[i] - 1), nb[i], &span) ||
            __builtin_add_overflow(bytes, span, &bytes)) {
            return false;
        }
    }
    *end = bytes;
    return true;
}

// ---- parameter records of the custom operations (slots 0-1 fun, 2 n_tasks, 3 zero, 4-5 userdata) ----

struct ggml_map_custom1_op_params {
    ggml_custom1_op_t fun;
    int32_t           n_tasks;
    void *            userdata;
};

struct ggml_map_custom2_op_params {
    ggml_custom2_op_t fun;
    int32_t           n_tasks;
    void *            userdata;
};

struct ggml_map_custom3_op_params {
    ggml_custom3_op_t fun;
    int32_t           n_tasks;
    void *            userdata;
};

static_assert(sizeof(struct ggml_map_custom1_op_params) == 24, "custom-op record spans slots 0-5");

// ---- constructor steps ----

// A creator returns null when the arena or scratch region is full; a constructor cannot go on.
static inline struct ggml_tensor * ggml_op_checked(struct ggml_tensor * tensor) {
    GGML_ASSERT(tensor != NULL);
    return tensor;
}

static inline struct ggml_tensor * ggml_op_new(struct ggml_context * ctx, enum ggml_type type, int n_dims,
                                               const int64_t * ne) {
    return ggml_op_checked(ggml_new_tensor(ctx, type, n_dims, ne));
}

// The result of a copying form is a fresh dense tensor like a; the in-place form writes over a's data.
static inline struct ggml_tensor * ggml_op_result_like(struct ggml_context * ctx, struct ggml_tensor * a,
                                                       bool inplace) {
    return ggml_op_checked(inplace ? ggml_view_tensor(ctx, a) : ggml_dup_tensor(ctx, a));
}

static inline bool ggml_any_grad(std::initializer_list<struct ggml_tensor *> srcs) {
    for (struct ggml_tensor * t : srcs) {
        if (t != NULL && t->grad != NULL) {
            return true;
        }
    }
    return false;
}

// Operations without a backward rule stop rather than silently break differentiation.
static inline void ggml_refuse_grad(std::initializer_list<struct ggml_tensor *> srcs) {
    if (ggml_any_grad(srcs)) {
        GGML_ASSERT(false);
    }
}

// Records the node: the op, then the gradient (a duplicate created now, after the result), then
// the sources in slot order (null entries leave their slot empty).
static inline struct ggml_tensor * ggml_op_node(struct ggml_context * ctx, struct ggml_tensor * result,
                                                enum ggml_op op, bool has_grad,
                                                std::initializer_list<struct ggml_tensor *> srcs) {
    result->op   = op;
    result->grad = has_grad ? ggml_op_checked(ggml_dup_tensor(ctx, result)) : NULL;
    int i = 0;
    for (struct ggml_tensor * s : srcs) {
        result->src[i++] = s;
    }
    return result;
}

// 64-bit values (offsets, pointers) take two slots, low word first: on this little-endian target
// that is the value's own byte order.
static inline void ggml_set_op_params_u64(struct ggml_tensor * tensor, int slot, uint64_t value) {
    GGML_ASSERT(tensor != NULL);
    memcpy(&tensor->op_params[slot], &value, sizeof(value));
}

static inline uint64_t ggml_get_op_params_u64(const struct ggml_tensor * tensor, int slot) {
    uint64_t value;
    memcpy(&value, &tensor->op_params[slot], sizeof(value));
    return value;
}
