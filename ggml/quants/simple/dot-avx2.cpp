// Dot products of the 32-value formats against their activation blocks (Q8_0 or Q8_1), AVX2/FMA.
// Per block: codes times activation codes into eight exact integer lanes, then one FMA by the
// product of the two scales; Q4_1 and Q5_1 add the offset term m * s in a scalar, block by block.
// Q4_0 and Q8_0 also run the same steps for up to four rows at once.
#include "dot-avx2.h"
#include "ggml-quants-blocks.h"

namespace {

inline __m256 block_scale(ggml_fp16_t a, ggml_fp16_t b) {
    return _mm256_set1_ps(GGML_FP16_TO_FP32(a) * GGML_FP16_TO_FP32(b));
}

// (nibble - 8) * y as nibble * y - 8 * y in the 16-bit pair sums: exact, and cheaper than moving
// the sign of the code onto the activation. eight_y = maddubs(8, qy), shared by the rows of qy.
inline __m256i q4_0_lanes(const block_q4_0 & x, __m256i qy, __m256i eight_y) {
    const __m256i pairs = _mm256_sub_epi16(_mm256_maddubs_epi16(quant_nibbles_32_fast(x.qs), qy), eight_y);
    return _mm256_madd_epi16(pairs, _mm256_set1_epi16(1));
}

inline __m256i q8_0_lanes(const block_q8_0 & x, __m256i qy, __m256i) {
    return simd::avx2::dot_i8(_mm256_loadu_si256((const __m256i *) x.qs), qy);
}

// R rows of blocks X (bx bytes apart) against one row of Q8_0 activation blocks: per row the FMA
// chain of the one-row product, in the same order.
template <class X, int R, __m256i (*lanes)(const X &, __m256i, __m256i)>
void dot_rows_q8_0(int nb, float * s, const void * vx, size_t bx, const block_q8_0 * y) {
    const X * x[R];
    __m256    acc[R];
    for (int r = 0; r < R; ++r) {
        x[r]   = (const X *) ((const char *) vx + r * bx);
        acc[r] = _mm256_setzero_ps();
    }
    for (int i = 0; i < nb; ++i) {
        const __m256i qy      = _mm256_loadu_si256((const __m256i *) y[i].qs);
        const __m256i eight_y = _mm256_maddubs_epi16(_mm256_set1_epi8(8), qy);
        for (int r = 0; r < R; ++r) {
            const __m256 lanes_r = _mm256_cvtepi32_ps(lanes(x[r][i], qy, eight_y));
            acc[r] = _mm256_fmadd_ps(block_scale(y[i].d, x[r][i].d), lanes_r, acc[r]);
        }
    }
    for (int r = 0; r < R; ++r) {
        s[r] = simd::avx2::hsum_fold(acc[r]);
    }
}

template <class X, __m256i (*lanes)(const X &, __m256i, __m256i)>
void dot_rows_q8_0_upto4(int n, float * s, const void * vx, size_t bx, const void * vy, int n_rows) {
    const int          nb = n / QK8_0;
    const block_q8_0 * y  = (const block_q8_0 *) vy;
    if (n_rows == 4) {
        dot_rows_q8_0<X, 4, lanes>(nb, s, vx, bx, y);
        return;
    }
    GGML_ASSERT(n_rows >= 0 && n_rows < 4);
    for (int r = 0; r < n_rows; ++r) {
        dot_rows_q8_0<X, 1, lanes>(nb, s + r, (const char *) vx + r * bx, 0, y);
    }
}

// Codes 0..31 from the low nibbles and the fifth-bit word of a Q5 block.
inline __m256i q5_codes(const uint8_t * qs, const uint8_t * qh) {
    const __m256i hi = _mm256_and_si256(quant_bits_32(qh), _mm256_set1_epi8(16));
    return _mm256_or_si256(quant_nibbles_32(qs), hi);
}

} // namespace

void ggml_vec_dot_q4_0_q8_0(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    ggml_vec_dot_rows_q4_0_q8_0(n, s, vx, 0, vy, 1);
}

void ggml_vec_dot_rows_q4_0_q8_0(int n, float * s, const void * vx, size_t bx, const void * vy, int n_rows) {
    dot_rows_q8_0_upto4<block_q4_0, q4_0_lanes>(n, s, vx, bx, vy, n_rows);
}

void ggml_vec_dot_q4_1_q8_1(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    const block_q4_1 * x = (const block_q4_1 *) vx;
    const block_q8_1 * y = (const block_q8_1 *) vy;
    const int nb = n / QK8_1;
    __m256 acc = _mm256_setzero_ps();
    float offsets = 0.0f;
    for (int i = 0; i < nb; ++i) {
        offsets += GGML_FP16_TO_FP32(x[i].m) * GGML_FP16_TO_FP32(y[i].s);
        const __m256i qx = quant_nibbles_32(x[i].qs);
        const __m256i qy = _mm256_loadu_si256((const __m256i *) y[i].qs);
        const __m256i lanes = simd::avx2::dot_u8_i8(qx, qy);
        acc = _mm256_fmadd_ps(block_scale(y[i].d, x[i].d), _mm256_cvtepi32_ps(lanes), acc);
    }
    *s = simd::avx2::hsum_fold(acc) + offsets;
}

void ggml_vec_dot_q5_0_q8_0(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    const block_q5_0 * x = (const block_q5_0 *) vx;
    const block_q8_0 * y = (const block_q8_0 *) vy;
    const int nb = n / QK8_0;
    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i < nb; ++i) {
        const __m256i qx = _mm256_sub_epi8(q5_codes(x[i].qs, x[i].qh), _mm256_set1_epi8(16));
        const __m256i qy = _mm256_loadu_si256((const __m256i *) y[i].qs);
        const __m256i lanes = simd::avx2::dot_i8(qx, qy);
        acc = _mm256_fmadd_ps(block_scale(y[i].d, x[i].d), _mm256_cvtepi32_ps(lanes), acc);
    }
    *s = simd::avx2::hsum_fold(acc);
}

void ggml_vec_dot_q5_1_q8_1(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    const block_q5_1 * x = (const block_q5_1 *) vx;
    const block_q8_1 * y = (const block_q8_1 *) vy;
    const int nb = n / QK8_1;
    __m256 acc = _mm256_setzero_ps();
    float offsets = 0.0f;
    for (int i = 0; i < nb; ++i) {
        offsets += GGML_FP16_TO_FP32(y[i].s) * GGML_FP16_TO_FP32(x[i].m);
        const __m256i qx = q5_codes(x[i].qs, x[i].qh);
        const __m256i qy = _mm256_loadu_si256((const __m256i *) y[i].qs);
        const __m256i lanes = simd::avx2::dot_u8_i8(qx, qy);
        acc = _mm256_fmadd_ps(block_scale(x[i].d, y[i].d), _mm256_cvtepi32_ps(lanes), acc);
    }
    *s = simd::avx2::hsum_fold(acc) + offsets;
}

void ggml_vec_dot_q8_0_q8_0(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    ggml_vec_dot_rows_q8_0_q8_0(n, s, vx, 0, vy, 1);
}

void ggml_vec_dot_rows_q8_0_q8_0(int n, float * s, const void * vx, size_t bx, const void * vy, int n_rows) {
    dot_rows_q8_0_upto4<block_q8_0, q8_0_lanes>(n, s, vx, bx, vy, n_rows);
}

ggml_vec_dot_rows_t ggml_get_vec_dot_rows(enum ggml_type type) {
    switch (type) {
        case GGML_TYPE_Q4_0: return ggml_vec_dot_rows_q4_0_q8_0;
        case GGML_TYPE_Q8_0: return ggml_vec_dot_rows_q8_0_q8_0;
        default:             return nullptr;
    }
}
