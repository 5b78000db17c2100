// What the v2 operation constructors share: the result kinds, the parameter tensors (always in the
// arena, so they survive a rewind of the scratch buffer) and the gradient tensor. Objects are made
// in the order result, parameters, gradient.
#pragma once

#include "ggml_v2-impl.h"

#include <cstring>
#include <initializer_list>

namespace ggml_v2_ops {

// A creation that ran out of arena or scratch memory has printed why; going on would use a null node.
inline struct ggml_v2_tensor * require(struct ggml_v2_tensor * t) {
    GGML_V2_ASSERT(t != NULL);
    return t;
}

// Copy-shaped (fresh data) or in place (a view sharing a's data).
inline struct ggml_v2_tensor * result_of(struct ggml_v2_context * ctx, const struct ggml_v2_tensor * a, bool inplace) {
    return require(inplace ? ggml_v2_view_tensor(ctx, a) : ggml_v2_dup_tensor(ctx, a));
}

// A packed int32 parameter tensor made with the scratch buffer parked.
inline struct ggml_v2_tensor * params_of(struct ggml_v2_context * ctx, std::initializer_list<int32_t> values) {
    ggml_v2_scratch_save(ctx);
    struct ggml_v2_tensor * p = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_I32, static_cast<int64_t>(values.size()));
    ggml_v2_scratch_load(ctx);
    require(p);
    int32_t * data = static_cast<int32_t *>(p->data);
    for (int32_t v : values) {
        *data++ = v;
    }
    return p;
}

// Sets the operation, the sources and, when is_node, a fresh gradient of the result's shape.
inline struct ggml_v2_tensor * wire(struct ggml_v2_context * ctx, struct ggml_v2_tensor * result, enum ggml_v2_op op,
                                    bool is_node, struct ggml_v2_tensor * src0, struct ggml_v2_tensor * src1 = NULL) {
    result->op   = op;
    result->grad = is_node ? require(ggml_v2_dup_tensor(ctx, result)) : NULL;
    result->src0 = src0;
    result->src1 = src1;
    return result;
}

inline bool has_grad(const struct ggml_v2_tensor * t) { return t != NULL && t->grad != NULL; }

} // namespace ggml_v2_ops
