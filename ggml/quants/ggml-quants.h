// Row routines of the quantised block formats: quantise (fast and reference), dequantise, and the
// block dot products that the type traits point at. Block layouts live in ggml-quants-blocks.h.
// The block arguments are untyped (each routine converts them to its own block type): the type
// traits call the routines through ggml_to_float_t, ggml_from_float_t and ggml_vec_dot_t, and a
// call through a pointer of another function type is undefined.
#pragma once

#include "ggml.h"

#ifdef __cplusplus
extern "C" {
#endif

// Names the block types and declares the routines that turn float rows into blocks, blocks back
// into floats, and a weight row times an activation row into one sum. The second format in a dot
// name is what vy must hold: q8_0 or q8_1 for 32-value blocks, q8_K for 256-value ones. A caller
// therefore quantises the activations to that format before calling the product. Lengths count
// values, not bytes or blocks.
typedef struct block_q4_0 block_q4_0;
// The types stay incomplete here: code with only this header can pass pointers to them but cannot
// take sizeof or step from block to block.
typedef struct block_q4_1 block_q4_1;
typedef struct block_q5_0 block_q5_0;
typedef struct block_q5_1 block_q5_1;
typedef struct block_q8_0 block_q8_0;
typedef struct block_q8_1 block_q8_1;
typedef struct block_q2_K block_q2_K;
typedef struct block_q3_K block_q3_K;
typedef struct block_q4_K block_q4_K;
typedef struct block_q5_K block_q5_K;
typedef struct block_q6_K block_q6_K;
typedef struct block_q8_K block_q8_K;
typedef struct block_iq2_xxs block_iq2_xxs;
typedef struct block_iq2_xs block_iq2_xs;
typedef struct block_iq3_xxs block_iq3_xxs;
typedef struct block_iq1_s block_iq1_s;
typedef struct block_iq4_nl block_iq4_nl;
typedef struct block_iq3_s block_iq3_s;
typedef struct block_iq2_s block_iq2_s;
typedef struct block_iq4_xs block_iq4_xs;
typedef struct block_iq1_m block_iq1_m;

// k is a multiple of the 32-value block: 64 floats become two 18-byte blocks, 36 bytes at y.
void quantize_row_q4_0(const float * x, void * y, int64_t k);
void quantize_row_q4_0_reference(const float * x, void * y, int64_t k);
void dequantize_row_q4_0(const void * x, float * y, int64_t k);
void ggml_vec_dot_q4_0_q8_0(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc);

void quantize_row_q4_1(const float * x, void * y, int64_t k);
void quantize_row_q4_1_reference(const float * x, void * y, int64_t k);
void dequantize_row_q4_1(const void * x, float * y, int64_t k);
// Pairs with q8_1 rather than q8_0 because of the offset m: over one block it adds m times the sum
// of the activations, which q8_1 already stores as s.
void ggml_vec_dot_q4_1_q8_1(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc);

void quantize_row_q5_0(const float * x, void * y, int64_t k);
void quantize_row_q5_0_reference(const float * x, void * y, int64_t k);
// A code is split between two arrays: code 21 at position 3 has its low four bits, 5, in the low
// nibble of qs[3] and its fifth bit in bit 3 of qh[0].
void dequantize_row_q5_0(const void * x, float * y, int64_t k);
void ggml_vec_dot_q5_0_q8_0(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc);

void quantize_row_q5_1(const float * x, void * y, int64_t k);
void quantize_row_q5_1_reference(const float * x, void * y, int64_t k);
void dequantize_row_q5_1(const void * x, float * y, int64_t k);
void ggml_vec_dot_q5_1_q8_1(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc);

void quantize_row_q8_0(const float * x, void * y, int64_t k);
void quantize_row_q8_0_reference(const float * x, void * y, int64_t k);
void dequantize_row_q8_0(const void * x, float * y, int64_t k);
void ggml_vec_dot_q8_0_q8_0(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc);

// Up to four weight rows against one activation row, for matrix-vector products: s[r] = the dot
// of row r (rows bx bytes apart from vx) with vy, r < n_rows <= 4, each with exactly the bits of
// the one-row product. The rows share the activation loads and keep their own accumulators, so the
// FMA chain of one row no longer sets the pace of a core. Rows far apart (bx of many rows) keep
// every row's reads one sequential stream; neighbouring rows read side by side come from memory
// at half the speed.
typedef void (*ggml_vec_dot_rows_t)(int n, float * s, const void * vx, size_t bx, const void * vy, int n_rows);
// bx is in bytes and may skip rows: 4096 values take 128 * 18 = 2304 bytes, so bx = 4608 takes
// every second row.
void ggml_vec_dot_rows_q4_0_q8_0(int n, float * s, const void * vx, size_t bx, const void * vy, int n_rows);
void ggml_vec_dot_rows_q8_0_q8_0(int n, float * s, const void * vx, size_t bx, const void * vy, int n_rows);
// The several-row product of a weight type, or null when it has none.
ggml_vec_dot_rows_t ggml_get_vec_dot_rows(enum ggml_type type);

// Makes the vy side of the q4_1 and q5_1 products. s has to agree with the codes: d = 0.5 and
// codes summing to 40 give s = 20.
void quantize_row_q8_1(const float * x, void * y, int64_t k);
void quantize_row_q8_1_reference(const float * x, void * y, int64_t k);

// 256 values take 16 + 64 + 2 + 2 = 84 bytes, or 2.625 bits per value.
void quantize_row_q2_K(const float * x, void * y, int64_t k);
void quantize_row_q2_K_reference(const float * x, void * y, int64_t k);
void dequantize_row_q2_K(const void * x, float * y, int64_t k);
void ggml_vec_dot_q2_K_q8_K(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc);

// Group scales are 6-bit numbers stored with offset 32, so a stored 40 stands for 8; sixteen of
// them fill the 12 scale bytes.
void quantize_row_q3_K(const float * x, void * y, int64_t k);
void quantize_row_q3_K_reference(const float * x, void * y, int64_t k);
void dequantize_row_q3_K(const void * x, float * y, int64_t k);
void ggml_vec_dot_q3_K_q8_K(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc);

void quantize_row_q4_K(const float * x, void * y, int64_t k);
void quantize_row_q4_K_reference(const float * x, void * y, int64_t k);
void dequantize_row_q4_K(const void * x, float * y, int64_t k);
void ggml_vec_dot_q4_K_q8_K(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc);

void quantize_row_q5_K(const float * x, void * y, int64_t k);
void quantize_row_q5_K_reference(const float * x, void * y, int64_t k);
// The fifth bits are spread across qh, not packed in value order: value 70 has its bit at 70 / 32
// = 2 of qh[70 % 32 = 6].
void dequantize_row_q5_K(const void * x, float * y, int64_t k);
void ggml_vec_dot_q5_K_q8_K(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc);

void quantize_row_q6_K(const float * x, void * y, int64_t k);
void quantize_row_q6_K_reference(const float * x, void * y, int64_t k);
// Code 45 is kept as 13 in ql (low four bits) and 2 in qh (top two): 2 * 16 + 13 = 45.
void dequantize_row_q6_K(const void * x, float * y, int64_t k);
void ggml_vec_dot_q6_K_q8_K(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc);

// The lattice products rely on codes within -127..127, since -128 has no negation in a signed
// byte, and iq1_s also reads bsums, so these must match the codes.
void quantize_row_q8_K(const float * x, void * y, int64_t k);
void quantize_row_q8_K_reference(const float * x, void * y, int64_t k);
void dequantize_row_q8_K(const void * x, float * y, int64_t k);

// This format has no row quantiser here; quantize_iq2_xxs further down produces its blocks.
void dequantize_row_iq2_xxs(const void * x, float * y, int64_t k);
// The lattice products ignore bs, bx, by and nrc, and run n / 256 whole blocks, so a remainder is
// not counted. Here each 32 values use four grid rows, four 7-bit sign patterns and a 4-bit scale
// s applied as 2s + 1.
void ggml_vec_dot_iq2_xxs_q8_K(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc);

void dequantize_row_iq2_xs(const void * x, float * y, int64_t k);
// Each 16-bit word holds a 9-bit grid index below a 7-bit sign pattern. A scale byte serves two
// halves of 16 values: 0x52 multiplies the first by 2 * 2 + 1 = 5 and the second by 11.
void ggml_vec_dot_iq2_xs_q8_K(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc);

void quantize_row_iq3_xxs(const float * x, void * y, int64_t k);
void quantize_row_iq3_xxs_reference(const float * x, void * y, int64_t k);
void dequantize_row_iq3_xxs(const void * x, float * y, int64_t k);
void ggml_vec_dot_iq3_xxs_q8_K(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc);

void dequantize_row_iq1_s(const void * x, float * y, int64_t k);
// Grid values are -1, 0 or 1 plus a shift of one eighth, signed per 32 values. The shift part
// comes from bsums alone: scale 3, negative sign and group sums 10 and 4 add -7 * 14 = -98.
void ggml_vec_dot_iq1_s_q8_K(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc);

void quantize_row_iq4_nl(const float * x, void * y, int64_t k);
void quantize_row_iq4_nl_reference(const float * x, void * y, int64_t k);
void dequantize_row_iq4_nl(const void * x, float * y, int64_t k);
// Codes are indexes into kvalues_iq4nl, not linear levels, so they must be looked up before
// multiplying.
void ggml_vec_dot_iq4_nl_q8_0(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc);

void quantize_row_iq3_s(const float * x, void * y, int64_t k);
void quantize_row_iq3_s_reference(const float * x, void * y, int64_t k);
void dequantize_row_iq3_s(const void * x, float * y, int64_t k);
// Grid indexes have nine bits, the top one taken from qh. Two neighbouring groups of 32 share a
// scale byte, the even one using the low nibble.
void ggml_vec_dot_iq3_s_q8_K(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc);

void quantize_row_iq2_s(const float * x, void * y, int64_t k);
void quantize_row_iq2_s_reference(const float * x, void * y, int64_t k);
void dequantize_row_iq2_s(const void * x, float * y, int64_t k);
// Grid indexes have ten bits: qs byte 7 with qh bits 2 for that row gives 2 * 256 + 7 = 519. All
// 32 signs are stored, so no pattern table is needed.
void ggml_vec_dot_iq2_s_q8_K(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc);

// Each 6-bit group scale is split: low bits 9 in scales_l and top bits 2 in scales_h make 2 * 16 +
// 9 = 41.
void quantize_row_iq4_xs(const float * x, void * y, int64_t k);
void quantize_row_iq4_xs_reference(const float * x, void * y, int64_t k);
void dequantize_row_iq4_xs(const void * x, float * y, int64_t k);
void ggml_vec_dot_iq4_xs_q8_K(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc);

void dequantize_row_iq1_m(const void * x, float * y, int64_t k);
// The block's half-precision scale sits in the top nibbles of the four scale words, lowest first:
// nibbles 1, 2, 3, 4 give 0x4321. Shift signs change every eight values, finer than the 16-value
// bsums, so the shift sum is computed from the codes.
void ggml_vec_dot_iq1_m_q8_K(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc);

// Whole-matrix quantisation with an optional importance matrix (quant_weights, one weight per
// column); returns the bytes written.
size_t quantize_q4_0(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix);
// Two rows of 64 values make 2 * 2 blocks of 20 bytes, so 80 is returned.
size_t quantize_q4_1(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix);
size_t quantize_q5_0(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix);
size_t quantize_q5_1(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix);
size_t quantize_q8_0(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix);
size_t quantize_q2_K(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix);
size_t quantize_q3_K(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix);
size_t quantize_q4_K(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix);
size_t quantize_q5_K(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix);
size_t quantize_q6_K(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix);
size_t quantize_iq2_xxs(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix);
size_t quantize_iq2_xs(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix);
size_t quantize_iq3_xxs(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix);
size_t quantize_iq1_s(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix);
size_t quantize_iq4_nl(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix);
size_t quantize_iq3_s(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix);
size_t quantize_iq2_s(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix);
size_t quantize_iq4_xs(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix);
size_t quantize_iq1_m(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix);

#ifdef __cplusplus
}
#endif
