// The v2 block formats' row routines in both element orders and their dot products, which the two
// per-layout kernel tables (quantize-fns.cpp) point at. The records are in blocks-layout.h; the
// tables' record type, the switch and the whole-tensor quantisation entry points are declared in
// ggml_v2.h (the engines call them). Plain C declarations.
//
// Two layouts: the newer one keeps the first half of a block in the low nibbles and the second half
// in the high nibbles; the legacy one keeps neighbouring values in one byte. Routines of the legacy
// layout carry the suffix _v2; Q8_0 is the same in both. Model files of one layout read wrongly in
// the other, so the caller sets the switch from the file's version before loading.
#pragma once

#include "ggml_v2-impl.h"
#include "quants/blocks-layout.h"

#ifdef __cplusplus
extern "C" {
#endif

// Quantisers: (x k floats, y k / QK blocks, k values); dequantisers: (x blocks, y floats, k values);
// dots: (n values, s result, vx weight row, vy activation row). Only whole blocks are processed. The
// record of a type's routines (ggml_v2_quantize_fns), the switch and the table lookup
// (ggml_v2_get_quantize_fns, defined in quantize-fns.cpp) are declared in ggml_v2.h and ggml_v2-impl.h.

// Newer layout.
void ggml_v2_quantize_row_q4_0_reference(const float * x, void * y, int k);
void ggml_v2_quantize_row_q4_1_reference(const float * x, void * y, int k);
void ggml_v2_quantize_row_q5_0_reference(const float * x, void * y, int k);
void ggml_v2_quantize_row_q5_1_reference(const float * x, void * y, int k);
void ggml_v2_quantize_row_q8_0_reference(const float * x, void * y, int k);
void ggml_v2_quantize_row_q8_1_reference(const float * x, void * y, int k);
void ggml_v2_quantize_row_q4_0(const float * x, void * y, int k);
void ggml_v2_quantize_row_q4_1(const float * x, void * y, int k);
void ggml_v2_quantize_row_q5_0(const float * x, void * y, int k);
void ggml_v2_quantize_row_q5_1(const float * x, void * y, int k);
void ggml_v2_quantize_row_q8_0(const float * x, void * y, int k);
void ggml_v2_quantize_row_q8_1(const float * x, void * y, int k);
void ggml_v2_dequantize_row_q4_0(const void * x, float * y, int k);
void ggml_v2_dequantize_row_q4_1(const void * x, float * y, int k);
void ggml_v2_dequantize_row_q5_0(const void * x, float * y, int k);
void ggml_v2_dequantize_row_q5_1(const void * x, float * y, int k);
void ggml_v2_dequantize_row_q8_0(const void * x, float * y, int k);

// Legacy layout.
void ggml_v2_quantize_row_q4_0_reference_v2(const float * x, void * y, int k);
void ggml_v2_quantize_row_q4_1_reference_v2(const float * x, void * y, int k);
void ggml_v2_quantize_row_q4_2_reference_v2(const float * x, void * y, int k);
void ggml_v2_quantize_row_q4_3_reference_v2(const float * x, void * y, int k);
void ggml_v2_quantize_row_q5_0_reference_v2(const float * x, void * y, int k);
void ggml_v2_quantize_row_q5_1_reference_v2(const float * x, void * y, int k);
void ggml_v2_quantize_row_q8_1b_reference_v2(const float * x, void * y, int k);
void ggml_v2_quantize_row_q4_0_v2(const float * x, void * y, int k);
void ggml_v2_quantize_row_q4_1_v2(const float * x, void * y, int k);
void ggml_v2_quantize_row_q4_2_v2(const float * x, void * y, int k);
void ggml_v2_quantize_row_q4_3_v2(const float * x, void * y, int k);
void ggml_v2_quantize_row_q5_0_v2(const float * x, void * y, int k);
void ggml_v2_quantize_row_q5_1_v2(const float * x, void * y, int k);
void ggml_v2_quantize_row_q8_1b_v2(const float * x, void * y, int k);
void ggml_v2_dequantize_row_q4_0_v2(const void * x, float * y, int k);
void ggml_v2_dequantize_row_q4_1_v2(const void * x, float * y, int k);
void ggml_v2_dequantize_row_q4_2_v2(const void * x, float * y, int k);
void ggml_v2_dequantize_row_q4_3_v2(const void * x, float * y, int k);
void ggml_v2_dequantize_row_q5_0_v2(const void * x, float * y, int k);
void ggml_v2_dequantize_row_q5_1_v2(const void * x, float * y, int k);

// The dots, weight type first; the _v2 ones read legacy-layout weights. One list feeds the
// declarations, the scalar references and the tests.
#define GGML_V2_VEC_DOTS(X)                                                                      \
    X(q4_0_q8_0) X(q4_1_q8_1) X(q5_0_q8_0) X(q5_1_q8_1) X(q8_0_q8_0) X(q4_0_q8_0_v2)            \
    X(q4_1_q8_1b_v2) X(q5_0_q8_0_v2) X(q5_1_q8_1b_v2) X(q4_2_q8_0_v2) X(q4_3_q8_1b_v2)

#define GGML_V2_DECLARE_VEC_DOT(t) void ggml_v2_vec_dot_##t(int n, float * s, const void * vx, const void * vy);
GGML_V2_VEC_DOTS(GGML_V2_DECLARE_VEC_DOT)
#undef GGML_V2_DECLARE_VEC_DOT

#ifdef __cplusplus
}
#endif
