// Shared by the ops whose result starts as a copy of src0 and is then written into: ACC and SET
// (src1 added or copied into a strided window of it) and ADD_REL_POS. Holds the INIT pass that
// makes the copy and the window record the ACC and SET slots carry.
#pragma once

#include "ggml-cpu-impl.h"

#include <string.h>

// Thread 0 copies src0 into dst in INIT unless the op works in place; the phase barrier orders the
// copy before any COMPUTE write. True when the caller is in its COMPUTE pass. The in-place flag means
// dst is src0's data; an imported graph gives such a node data of its own, which still needs the copy.
inline bool ggml_copy_src0_then_compute(const ggml_compute_params * params, ggml_tensor * dst, bool inplace) {
    if (params->type == GGML_TASK_TYPE_INIT) {
        if (params->ith == 0 && (!inplace || dst->data != dst->src[0]->data)) {
            memcpy(dst->data, dst->src[0]->data, ggml_nbytes(dst));
        }
        return false;
    }
    return params->type == GGML_TASK_TYPE_COMPUTE;
}

// The window of ACC and SET: dst seen with src1's extents at byte strides nb1..nb3 from byte offset
// on (slots 0-4: nb1, nb2, nb3, offset, in place).
struct ggml_dst_window {
    size_t nb1, nb2, nb3, offset;
    bool inplace;

    static ggml_dst_window of(const ggml_tensor * dst) {
        return {(size_t) dst->op_params[0], (size_t) dst->op_params[1], (size_t) dst->op_params[2],
                (size_t) dst->op_params[3], dst->op_params[4] != 0};
    }

    // Byte position of src1's row (i1, i2, i3) in dst.
    size_t at(int64_t i1, int64_t i2, int64_t i3) const {
        return offset + i1 * nb1 + i2 * nb2 + i3 * nb3;
    }

    // Byte position of the window's last element of size es for src1's extents (offset when empty).
    size_t last(const ggml_tensor * src1, size_t es) const {
        auto before = [](int64_t n) { return n == 0 ? 0 : n - 1; };
        return at(before(src1->ne[1]), before(src1->ne[2]), before(src1->ne[3])) + before(src1->ne[0]) * es;
    }
};
