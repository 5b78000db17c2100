// What the kernel files share: the shape locals of their operands (ne00 .. nb3, named as in the
// checks they report), the row splits, and half-precision conversion.
#pragma once

#include "ggml_v3-impl.h"
#include "kernels/kernels.h"
#include "ops/ops-common.h"
#include "quants/quants.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

// ne<p>0 .. ne<p>3 and nb<p>0 .. nb<p>3 of a tensor, e.g. GGML_V3_SHAPE(src0, 0) gives ne00, nb00 ...
// and GGML_V3_SHAPE(dst, ) gives ne0, nb0 ...; not every kernel reads all of them.
#define GGML_V3_SHAPE(t, p)                                                                          \
    const int64_t ne##p##0 = (t)->ne[0], ne##p##1 = (t)->ne[1], ne##p##2 = (t)->ne[2], ne##p##3 = (t)->ne[3]; \
    const size_t nb##p##0 = (t)->nb[0], nb##p##1 = (t)->nb[1], nb##p##2 = (t)->nb[2], nb##p##3 = (t)->nb[3];  \
    (void) ne##p##0; (void) ne##p##1; (void) ne##p##2; (void) ne##p##3;                                       \
    (void) nb##p##0; (void) nb##p##1; (void) nb##p##2; (void) nb##p##3

namespace ggml_v3 {

inline bool is_compute(const ggml_v3_compute_params * params) { return params->type == GGML_V3_TASK_COMPUTE; }

// Rows [begin, end) of task ith among nth in contiguous blocks of ceil(nr / nth).
struct row_range {
    int64_t begin, end;
};
inline row_range block_rows(int64_t nr, int ith, int nth) {
    const int64_t dr = (nr + nth - 1) / nth;
    const int64_t begin = std::min(dr * ith, nr);
    return { begin, std::min(begin + dr, nr) };
}

// Byte offset of row ir of t, rows counted over dimensions 1 to 3.
inline size_t row_offset(const ggml_v3_tensor * t, int64_t ir) {
    const int64_t i3 = ir / (t->ne[2] * t->ne[1]);
    const int64_t i2 = (ir - i3 * t->ne[2] * t->ne[1]) / t->ne[1];
    const int64_t i1 = ir - i3 * t->ne[2] * t->ne[1] - i2 * t->ne[1];
    return size_t(i1) * t->nb[1] + size_t(i2) * t->nb[2] + size_t(i3) * t->nb[3];
}

inline float fp16_to_fp32(ggml_v3_fp16_t h) { return ggml_v3_table_f32_f16[h]; }
inline ggml_v3_fp16_t fp32_to_fp16(float f) { return _cvtss_sh(f, _MM_FROUND_TO_NEAREST_INT); }

template <typename T>
inline T * at(void * base, size_t offset) {
    return reinterpret_cast<T *>(static_cast<char *>(base) + offset);
}
template <typename T>
inline const T * at(const void * base, size_t offset) {
    return reinterpret_cast<const T *>(static_cast<const char *>(base) + offset);
}

// Whether dimensions 0, 2 and 3 are dense (rows may lie apart).
inline bool is_contiguous_except_dim_1(const ggml_v3_tensor * t) {
    return t->nb[0] == ggml_v3_type_size(t->type) && t->nb[2] == t->nb[1] * t->ne[1] && t->nb[3] == t->nb[2] * t->ne[2];
}

// The view that ACC and SET write into: row strides and byte offset from the node's words 0..3, and
// whether dst is src0's own memory (word 4). Unless it is, INIT copies src0 into dst first.
struct view_params {
    size_t nb1, nb2, nb3, offset;
    bool inplace;
};
inline view_params read_view_params(const ggml_v3_tensor * dst) {
    return { size_t(ggml_v3_get_op_params_i32(dst, 0)), size_t(ggml_v3_get_op_params_i32(dst, 1)),
             size_t(ggml_v3_get_op_params_i32(dst, 2)), size_t(ggml_v3_get_op_params_i32(dst, 3)),
             ggml_v3_get_op_params_i32(dst, 4) != 0 };
}
// Copies src0 into dst unless the node is in place. A flagged node given data of its own (an
// imported one) is not src0's memory, so it starts from a copy all the same.
inline void copy_unless_inplace(bool inplace, const ggml_v3_tensor * src0, ggml_v3_tensor * dst) {
    if (!inplace || dst->data != src0->data) {
        std::memcpy(dst->data, src0->data, ggml_v3_nbytes(dst));
    }
}
inline void copy_unless_inplace(const view_params & v, const ggml_v3_tensor * src0, ggml_v3_tensor * dst) {
    copy_unless_inplace(v.inplace, src0, dst);
}

} // namespace ggml_v3

// The name the checks report.
#define ggml_v3_is_contiguous_except_dim_1(t) ggml_v3::is_contiguous_except_dim_1(t)
