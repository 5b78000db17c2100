// Dot products of IQ4_NL (against Q8_0) and IQ4_XS (against Q8_K), AVX2/FMA. The code book is
// applied with one 16-entry byte shuffle; codes are signed, so the sign moves onto the activation
// before the unsigned-by-signed multiply.
#include "dot-avx2.h"
#include "ggml-quants-blocks.h"

namespace {

inline __m256i codebook() {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *) kvalues_iq4nl));
}

inline __m256i iq4_block_lanes(const __m256i book, const uint8_t * qs, const int8_t * y) {
    const __m256i q = _mm256_shuffle_epi8(book, quant_nibbles_32(qs));
    return simd::avx2::dot_i8(q, _mm256_loadu_si256((const __m256i *) y));
}

} // namespace

// Even blocks go to one accumulator and odd ones to a second, summed lane-wise at the end.
void ggml_vec_dot_iq4_nl_q8_0_avx2(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    const block_iq4_nl * x = (const block_iq4_nl *) vx;
    const block_q8_0 * y = (const block_q8_0 *) vy;
    const int nb = n / QK4_NL;
    const __m256i book = codebook();
    __m256 acc0 = _mm256_setzero_ps();
    __m256 acc1 = _mm256_setzero_ps();
    int ib = 0;
    for (; ib + 1 < nb; ib += 2) {
        const __m256i l0 = iq4_block_lanes(book, x[ib].qs, y[ib].qs);
        const __m256i l1 = iq4_block_lanes(book, x[ib + 1].qs, y[ib + 1].qs);
        const float S0 = GGML_FP16_TO_FP32(x[ib].d) * GGML_FP16_TO_FP32(y[ib].d);
        const float S1 = GGML_FP16_TO_FP32(x[ib + 1].d) * GGML_FP16_TO_FP32(y[ib + 1].d);
        acc0 = _mm256_fmadd_ps(_mm256_set1_ps(S0), _mm256_cvtepi32_ps(l0), acc0);
        acc1 = _mm256_fmadd_ps(_mm256_set1_ps(S1), _mm256_cvtepi32_ps(l1), acc1);
    }
    if (ib < nb) {
        const __m256i l0 = iq4_block_lanes(book, x[ib].qs, y[ib].qs);
        const float S0 = GGML_FP16_TO_FP32(x[ib].d) * GGML_FP16_TO_FP32(y[ib].d);
        acc0 = _mm256_fmadd_ps(_mm256_set1_ps(S0), _mm256_cvtepi32_ps(l0), acc0);
    }
    *s = simd::avx2::hsum_fold(_mm256_add_ps(acc0, acc1));
}

namespace {

struct iq4_xs_block : quant_plain_block {
    quant_scaled_lanes operator()(const block_iq4_xs & x, const block_q8_K & y) const {
        const __m256i book = codebook();
        __m256i lanes = _mm256_setzero_si256();
        for (int g = 0; g < 8; ++g) {
            const int ls = ((x.scales_l[g / 2] >> (4 * (g % 2))) & 0xF) | (((x.scales_h >> (2 * g)) & 3) << 4);
            const __m256i q = _mm256_shuffle_epi8(book, quant_nibbles_32(x.qs + 16 * g));
            const __m256i pairs = quant_pairs_i8_i8(q, _mm256_loadu_si256((const __m256i *) (y.qs + 32 * g)));
            lanes = _mm256_add_epi32(lanes, _mm256_madd_epi16(pairs, _mm256_set1_epi16((short) (ls - 32))));
        }
        return quant_scaled_lanes{GGML_FP16_TO_FP32(x.d) * y.d, lanes};
    }
};

} // namespace

void ggml_vec_dot_iq4_xs_q8_K_avx2(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    *s = quant_dot_one<block_iq4_xs, block_q8_K, QK_K>(n, vx, vy, iq4_xs_block{});
}

// The entries of the traits: the AVX-512 forms (dot-avx512.cpp) where the processor has them.
void ggml_vec_dot_iq4_nl_q8_0(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by,
                              int nrc) {
    static const quant_vec_dot_fn dot = quant_dot_form(ggml_vec_dot_iq4_nl_q8_0_avx2, ggml_vec_dot_iq4_nl_q8_0_avx512);
    dot(n, s, bs, vx, bx, vy, by, nrc);
}

void ggml_vec_dot_iq4_xs_q8_K(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by,
                              int nrc) {
    static const quant_vec_dot_fn dot = quant_dot_form(ggml_vec_dot_iq4_xs_q8_K_avx2, ggml_vec_dot_iq4_xs_q8_K_avx512);
    dot(n, s, bs, vx, bx, vy, by, nrc);
}
