// Row routines of the v3 block formats, the entries of the type-traits table (dequantise, quantise,
// dot product with the activation partner), the f32 and f16 dots, and the exported row quantisation
// of the older engines' model quantisers. The byte layouts are in blocks.h. Plain C declarations:
// the traits table (type-traits.c) points at them.
#pragma once

#include "ggml_v3.h"

#ifdef __cplusplus
extern "C" {
#endif

// Row routines reached through the type-traits table. Dequantisers: (x blocks, y floats, k values);
// quantisers: (x floats, y blocks, k values); dots: (n values, s result, x weight row, y partner row).
#define GGML_V3_QUANT_ROUTINES(t)                                                  \
    void ggml_v3_dequantize_row_##t(const void * x, float * y, int k);             \
    void ggml_v3_quantize_row_##t(const float * x, void * y, int k);               \
    void ggml_v3_quantize_row_##t##_reference(const float * x, void * y, int k);

GGML_V3_QUANT_ROUTINES(q4_0)
GGML_V3_QUANT_ROUTINES(q4_1)
GGML_V3_QUANT_ROUTINES(q5_0)
GGML_V3_QUANT_ROUTINES(q5_1)
GGML_V3_QUANT_ROUTINES(q8_0)
GGML_V3_QUANT_ROUTINES(q2_K)
GGML_V3_QUANT_ROUTINES(q3_K)
GGML_V3_QUANT_ROUTINES(q4_K)
GGML_V3_QUANT_ROUTINES(q5_K)
GGML_V3_QUANT_ROUTINES(q6_K)
GGML_V3_QUANT_ROUTINES(iq2_xxs)
GGML_V3_QUANT_ROUTINES(iq2_xs)
#undef GGML_V3_QUANT_ROUTINES

void ggml_v3_quantize_row_q8_1(const float * x, void * y, int k);
void ggml_v3_quantize_row_q8_1_reference(const float * x, void * y, int k);
void ggml_v3_quantize_row_q8_K(const float * x, void * y, int k);

// The f32 and f16 dots take any n from 0 up; the f16 rows hold half-precision bit patterns.
#define GGML_V3_VEC_DOTS(X) \
    X(q4_0_q8_0) X(q4_1_q8_1) X(q5_0_q8_0) X(q5_1_q8_1) X(q8_0_q8_0) \
    X(q2_K_q8_K) X(q3_K_q8_K) X(q4_K_q8_K) X(q5_K_q8_K) X(q6_K_q8_K) \
    X(iq2_xxs_q8_K) X(iq2_xs_q8_K) X(f32) X(f16)

#define GGML_V3_DECLARE_VEC_DOT(t) void ggml_v3_vec_dot_##t(int n, float * s, const void * x, const void * y);
GGML_V3_VEC_DOTS(GGML_V3_DECLARE_VEC_DOT)
#undef GGML_V3_DECLARE_VEC_DOT


// Whole rows of k values (n a multiple of k, k of the block size) quantised with the reference
// quantisers into dst; the 32-value formats add every quant to the 16-bucket histogram. The result
// is the size in bytes of the n / block size blocks.
GGML_V3_API size_t ggml_v3_quantize_q4_0(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V3_API size_t ggml_v3_quantize_q4_1(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V3_API size_t ggml_v3_quantize_q5_0(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V3_API size_t ggml_v3_quantize_q5_1(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V3_API size_t ggml_v3_quantize_q8_0(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V3_API size_t ggml_v3_quantize_q2_K(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V3_API size_t ggml_v3_quantize_q3_K(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V3_API size_t ggml_v3_quantize_q4_K(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V3_API size_t ggml_v3_quantize_q5_K(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V3_API size_t ggml_v3_quantize_q6_K(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V3_API size_t ggml_v3_quantize_iq2_xxs(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V3_API size_t ggml_v3_quantize_iq2_xs(const float * src, void * dst, int n, int k, int64_t * hist);

// n values from value `start` of src into the same position of dst, by the type's row function
// (F32 copied, F16 converted); start must be a multiple of the block size. Returns the bytes
// written, 0 for types without a row function.
GGML_V3_API size_t ggml_v3_quantize_chunk(enum ggml_v3_type type, const float * src, void * dst, int start, int n,
                                          int64_t * hist);

#ifdef __cplusplus
}
#endif
