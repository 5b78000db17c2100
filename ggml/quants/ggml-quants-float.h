// Dot products of float, half-precision and bfloat16 rows: the vec_dot routines of the F32, F16 and
// BF16 rows of the type traits. The _scalar forms are the same templates on the width-1 wrapper:
// the reference the tests compare with.
#pragma once

#include "ggml.h"

#ifdef __cplusplus
extern "C" {
#endif

// s[0] = sum of x[i]*y[i], i < n, over rows of floats, half values and bfloat16 values. bs, bx, by
// and nrc are unused (one row at a time). The rows are untyped: the type traits call these through
// ggml_vec_dot_t, and a call through a pointer of another function type is undefined.
void ggml_vec_dot_f32(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc);
void ggml_vec_dot_f16(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc);
void ggml_vec_dot_bf16(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc);

// Every pair of n_rows rows x (bx bytes apart) and n_cols rows whose half values are given widened
// to floats (y, by floats apart): s[r + c * bs] gets the bits of ggml_vec_dot_f16(n, x_r, y_c as
// half values). Each x value is widened once for all the columns (several query heads against one
// key head's rows); eight rows at a time (blocks of n_rows) share their horizontal sums.
void ggml_vec_dot_f16_columns(int n, int n_rows, const ggml_fp16_t * x, size_t bx, int n_cols, const float * y,
                              size_t by, float * s, size_t bs);

float ggml_vec_dot_f32_scalar(int n, const float * x, const float * y);
float ggml_vec_dot_f16_scalar(int n, const ggml_fp16_t * x, const ggml_fp16_t * y);
float ggml_vec_dot_bf16_scalar(int n, const ggml_bf16_t * x, const ggml_bf16_t * y);

#ifdef __cplusplus
}
#endif
