// The block dots of Q2_K .. Q6_K, IQ4_XS and IQ4_NL for processors with AVX-512 (BW, VL, VNNI, VBMI)
// and BMI2, and the AVX2 forms they stand beside. The AVX-512 steps form the same eight exact
// integer lanes per block with half the instructions (two 32-value groups per register, pair sums
// scaled and added by one vpdpwssd); the float steps (conversion, one FMA per block, the fold) are
// the AVX2 ones in the same order, so both forms give the same bits. The traits' entries
// (ggml_vec_dot_q4_K_q8_K, ...) call the AVX-512 form where quant_has_avx512_gfni_dots() holds.
#pragma once

#include <stddef.h>

// True where the processor (and the OS) runs the AVX-512 block dots; checked once.
bool quant_has_avx512_dots();
// The same and GFNI, whose bit transforms the row dots of Q2_K .. Q6_K and IQ4_XS and the
// several-row Q4_0 product take their codes with (every processor with VNNI and VBMI has it so
// far; checked all the same). The forms below run where this holds.
bool quant_has_avx512_gfni_dots();

void ggml_vec_dot_q2_K_q8_K_avx2(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc);
void ggml_vec_dot_q2_K_q8_K_avx512(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc);
void ggml_vec_dot_q3_K_q8_K_avx2(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc);
void ggml_vec_dot_q3_K_q8_K_avx512(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc);
void ggml_vec_dot_q4_K_q8_K_avx2(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc);
void ggml_vec_dot_q4_K_q8_K_avx512(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc);
void ggml_vec_dot_q5_K_q8_K_avx2(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc);
void ggml_vec_dot_q5_K_q8_K_avx512(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc);
void ggml_vec_dot_q6_K_q8_K_avx2(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc);
void ggml_vec_dot_q6_K_q8_K_avx512(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc);
void ggml_vec_dot_iq4_nl_q8_0_avx2(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc);
void ggml_vec_dot_iq4_nl_q8_0_avx512(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc);
void ggml_vec_dot_iq4_xs_q8_K_avx2(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc);
void ggml_vec_dot_iq4_xs_q8_K_avx512(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc);
// The several-row Q4_0 x Q8_0 product (ggml_vec_dot_rows_t); the entry ggml_vec_dot_rows_q4_0_q8_0
// runs the AVX-512 form where quant_has_avx512_gfni_dots() holds.
void ggml_vec_dot_rows_q4_0_q8_0_avx2(int n, float * s, const void * vx, size_t bx, const void * vy, int n_rows);
void ggml_vec_dot_rows_q4_0_q8_0_avx512(int n, float * s, const void * vx, size_t bx, const void * vy, int n_rows);
// The several-row Q2_K .. Q6_K and IQ4_XS x Q8_K products; only these forms exist (on AVX2 the rows
// go one at a time, see dot-rows.cpp).
void ggml_vec_dot_rows_q4_K_q8_K_avx2(int n, float * s, const void * vx, size_t bx, const void * vy, int n_rows);
void ggml_vec_dot_rows_q5_K_q8_K_avx2(int n, float * s, const void * vx, size_t bx, const void * vy, int n_rows);
void ggml_vec_dot_rows_q6_K_q8_K_avx2(int n, float * s, const void * vx, size_t bx, const void * vy, int n_rows);
void ggml_vec_dot_rows_iq4_xs_q8_K_avx2(int n, float * s, const void * vx, size_t bx, const void * vy, int n_rows);
void ggml_vec_dot_rows_iq4_xs_q8_K_avx512(int n, float * s, const void * vx, size_t bx, const void * vy, int n_rows);
void ggml_vec_dot_rows_q4_K_q8_K_avx512(int n, float * s, const void * vx, size_t bx, const void * vy, int n_rows);
void ggml_vec_dot_rows_q6_K_q8_K_avx512(int n, float * s, const void * vx, size_t bx, const void * vy, int n_rows);
void ggml_vec_dot_rows_q3_K_q8_K_avx512(int n, float * s, const void * vx, size_t bx, const void * vy, int n_rows);
void ggml_vec_dot_rows_q5_K_q8_K_avx512(int n, float * s, const void * vx, size_t bx, const void * vy, int n_rows);
void ggml_vec_dot_rows_q2_K_q8_K_avx512(int n, float * s, const void * vx, size_t bx, const void * vy, int n_rows);
