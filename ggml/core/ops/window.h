// The strided window that ACC and SET write b into: byte strides nb1..nb3 and a byte offset inside a.
// Their kernels read the four values back as signed 32-bit slots, so values that do not fit are
// refused here instead of being cut; a window reaching past a's data is refused as well.
#pragma once

#include "ops/ops-impl.h"

static inline bool ggml_window_fits(const struct ggml_tensor * a, const struct ggml_tensor * b, size_t nb1,
                                    size_t nb2, size_t nb3, size_t offset) {
    if (ggml_is_empty(b)) {
        return true;
    }
    // b's rows lie dense in a's element type.
    const size_t nb[GGML_MAX_DIMS] = {a->nb[0], nb1, nb2, nb3};
    size_t end = 0;
    return ggml_strided_end(a->type, b->ne, nb, offset, &end) && end <= ggml_nbytes(a);
}

// A stride along a dimension that b does not span (count 1) is never multiplied by a non-zero index,
// so it only has to fit when b spans that dimension.
static inline void ggml_check_window(const struct ggml_tensor * a, const struct ggml_tensor * b, size_t nb1,
                                     size_t nb2, size_t nb3, size_t offset) {
    GGML_ASSERT(nb1 <= INT32_MAX || b->ne[1] <= 1);
    GGML_ASSERT(nb2 <= INT32_MAX || b->ne[2] <= 1);
    GGML_ASSERT(nb3 <= INT32_MAX || b->ne[3] <= 1);
    GGML_ASSERT(offset <= INT32_MAX);
    GGML_ASSERT(ggml_window_fits(a, b, nb1, nb2, nb3, offset));
}

// Slots 0-3: nb1, nb2, nb3, offset; slot 4: 1 for the in-place form. A stride that does not fit is
// one that is never used (see above) and is stored as 0.
static inline int32_t ggml_window_slot(size_t value) {
    return value <= INT32_MAX ? (int32_t) value : 0;
}

static inline void ggml_set_window_params(struct ggml_tensor * result, size_t nb1, size_t nb2, size_t nb3,
                                          size_t offset, bool inplace) {
    const int32_t params[] = {ggml_window_slot(nb1), ggml_window_slot(nb2), ggml_window_slot(nb3),
                              (int32_t) offset, inplace ? 1 : 0};
    ggml_set_op_params(result, params, sizeof(params));
}
