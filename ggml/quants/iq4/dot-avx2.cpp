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

// The eight 6-bit group multipliers of an IQ4_XS block minus 32, as 16-bit words 0..7 in both
// 128-bit halves: the low nibbles and the two high bits spread to one byte per group with word
// operations, instead of one group at a time.
inline __m256i iq4_xs_multipliers(const block_iq4_xs & x) {
    uint32_t l;
    memcpy(&l, x.scales_l, sizeof(l));
    uint64_t low = l; // group g's nibble at bits 4g
    low = (low | low << 16) & 0x0000FFFF0000FFFFull;
    low = (low | low << 8) & 0x00FF00FF00FF00FFull;
    low = (low | low << 4) & 0x0F0F0F0F0F0F0F0Full;
    uint64_t high = x.scales_h; // group g's two bits at bits 2g
    high = (high | high << 24) & 0x000000FF000000FFull;
    high = (high | high << 12) & 0x000F000F000F000Full;
    high = (high | high << 6) & 0x0303030303030303ull;
    const __m128i ls = _mm_sub_epi8(_mm_cvtsi64_si128((long long) (low | high << 4)), _mm_set1_epi8(32));
    const __m128i m  = _mm_cvtepi8_epi16(ls);
    return _mm256_set_m128i(m, m);
}

// Two groups per step: their 32 bytes of nibble pairs go through one load, one shift and two masks,
// then each group's low-nibble values are put beside its high ones (the lanes of quant_nibbles_32).
// The groups' lanes are exact integers, so two partial sums change nothing.
struct iq4_xs_block : quant_plain_block {
    quant_scaled_lanes operator()(const block_iq4_xs & x, const block_q8_K & y) const {
        const __m256i book   = codebook();
        const __m256i low4   = _mm256_set1_epi8(15);
        const __m256i mult   = iq4_xs_multipliers(x);
        __m256i       lanes0 = _mm256_setzero_si256(), lanes1 = _mm256_setzero_si256();
        for (int c = 0; c < 4; ++c) {
            const __m256i v  = _mm256_loadu_si256((const __m256i *) (x.qs + 32 * c));
            const __m256i lo = _mm256_shuffle_epi8(book, _mm256_and_si256(v, low4));
            const __m256i hi = _mm256_shuffle_epi8(book, _mm256_and_si256(_mm256_srli_epi16(v, 4), low4));
            const __m256i q0 = _mm256_permute2x128_si256(lo, hi, 0x20);
            const __m256i q1 = _mm256_permute2x128_si256(lo, hi, 0x31);
            const __m256i p0 = quant_pairs_i8_i8(q0, _mm256_loadu_si256((const __m256i *) (y.qs + 64 * c)));
            const __m256i p1 = quant_pairs_i8_i8(q1, _mm256_loadu_si256((const __m256i *) (y.qs + 64 * c + 32)));
            lanes0 = _mm256_add_epi32(lanes0, _mm256_madd_epi16(p0, quant_spread_word(mult, 2 * c)));
            lanes1 = _mm256_add_epi32(lanes1, _mm256_madd_epi16(p1, quant_spread_word(mult, 2 * c + 1)));
        }
        return quant_scaled_lanes{GGML_FP16_TO_FP32(x.d) * y.d, _mm256_add_epi32(lanes0, lanes1)};
    }
};

} // namespace

void ggml_vec_dot_iq4_xs_q8_K_avx2(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    *s = quant_dot_one<block_iq4_xs, block_q8_K, QK_K>(n, vx, vy, iq4_xs_block{});
}

namespace {

// The several-row IQ4_XS product: R rows bx bytes apart against one activation row. Each 64-value
// step takes two groups' codes with their low nibbles side by side (group 2c in the lower half,
// 2c + 1 in the upper) and the high nibbles likewise; the activation is rearranged to match once
// per step for all rows, and both halves take their group's multiplier from one shuffle. The sign
// goes from the activation onto the codes (no code is -128; an activation's magnitude, at most
// 128, is the unsigned operand, and no pair sum reaches 2^15), so the rows share the magnitudes
// and each 32 codes take one sign operation instead of two. Lanes 0..3 and 4..7 of the block are
// then the sums of the halves of the two partial sums: the same exact integers as iq4_xs_block's,
// so every row keeps the one-row bits (one FMA per block in block order, the same fold). Each row
// asks for its lines ahead into L1 as quant_dot_rows.
template <int R>
void iq4_xs_rows(int n, float * s, const void * vx, size_t bx, const void * vy) {
    const block_q8_K *   y  = static_cast<const block_q8_K *>(vy);
    const int            nb = n / QK_K;
    const block_iq4_xs * x[R];
    __m256               acc[R];
    for (int r = 0; r < R; ++r) {
        x[r]   = reinterpret_cast<const block_iq4_xs *>(static_cast<const char *>(vx) + r * bx);
        acc[r] = _mm256_setzero_ps();
    }
    const __m256i book = codebook();
    const __m256i low4 = _mm256_set1_epi8(15);
    for (int i = 0; i < nb; ++i) {
        __m256i mult[R], lo_lanes[R], hi_lanes[R];
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            quant_prefetch_rows_ahead(x[r], i);
            mult[r]     = iq4_xs_multipliers(x[r][i]);
            lo_lanes[r] = _mm256_setzero_si256();
            hi_lanes[r] = _mm256_setzero_si256();
        }
        // Steps outside the rows: a step's activations and their magnitudes stay in registers for
        // every row (kept for the whole block they went through memory, a load per use, slower).
        for (int c = 0; c < 4; ++c) {
            // Activations 0..15 of groups 2c and 2c + 1, then their values 16..31.
            const __m256i y0      = _mm256_loadu_si256((const __m256i *) (y[i].qs + 64 * c));
            const __m256i y1      = _mm256_loadu_si256((const __m256i *) (y[i].qs + 64 * c + 32));
            const __m256i ylo     = _mm256_permute2x128_si256(y0, y1, 0x20);
            const __m256i yhi     = _mm256_permute2x128_si256(y0, y1, 0x31);
            const __m256i ylo_abs = _mm256_abs_epi8(ylo), yhi_abs = _mm256_abs_epi8(yhi);
            // Words of multiplier 2c in the lower half, of 2c + 1 in the upper.
            const __m256i pick    = _mm256_setr_epi8(
                4 * c, 4 * c + 1, 4 * c, 4 * c + 1, 4 * c, 4 * c + 1, 4 * c, 4 * c + 1, 4 * c, 4 * c + 1, 4 * c, 4 * c + 1,
                4 * c, 4 * c + 1, 4 * c, 4 * c + 1, 4 * c + 2, 4 * c + 3, 4 * c + 2, 4 * c + 3, 4 * c + 2, 4 * c + 3,
                4 * c + 2, 4 * c + 3, 4 * c + 2, 4 * c + 3, 4 * c + 2, 4 * c + 3, 4 * c + 2, 4 * c + 3, 4 * c + 2,
                4 * c + 3);
#pragma GCC unroll 4
            for (int r = 0; r < R; ++r) {
                const __m256i v   = _mm256_loadu_si256((const __m256i *) (x[r][i].qs + 32 * c));
                const __m256i lo  = _mm256_shuffle_epi8(book, _mm256_and_si256(v, low4));
                const __m256i hi  = _mm256_shuffle_epi8(book, _mm256_and_si256(_mm256_srli_epi16(v, 4), low4));
                const __m256i m   = _mm256_shuffle_epi8(mult[r], pick);
                const __m256i plo = _mm256_maddubs_epi16(ylo_abs, _mm256_sign_epi8(lo, ylo));
                const __m256i phi = _mm256_maddubs_epi16(yhi_abs, _mm256_sign_epi8(hi, yhi));
                lo_lanes[r] = _mm256_add_epi32(lo_lanes[r], _mm256_madd_epi16(plo, m));
                hi_lanes[r] = _mm256_add_epi32(hi_lanes[r], _mm256_madd_epi16(phi, m));
            }
        }
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            // [lo.low + lo.high | hi.low + hi.high] with one lane crossing: a blend is cheaper.
            const __m256i lanes = _mm256_add_epi32(_mm256_blend_epi32(lo_lanes[r], hi_lanes[r], 0xF0),
                                                   _mm256_permute2x128_si256(lo_lanes[r], hi_lanes[r], 0x21));
            acc[r] = _mm256_fmadd_ps(_mm256_set1_ps(GGML_FP16_TO_FP32(x[r][i].d) * y[i].d), _mm256_cvtepi32_ps(lanes),
                                     acc[r]);
        }
    }
    for (int r = 0; r < R; ++r) {
        s[r] = simd::avx2::hsum_fold(acc[r]);
    }
}

} // namespace

void ggml_vec_dot_rows_iq4_xs_q8_K_avx2(int n, float * s, const void * vx, size_t bx, const void * vy, int n_rows) {
    GGML_ASSERT(n_rows >= 0 && n_rows <= 4);
    switch (n_rows) {
        case 4: iq4_xs_rows<4>(n, s, vx, bx, vy); break;
        case 3: iq4_xs_rows<3>(n, s, vx, bx, vy); break;
        case 2: iq4_xs_rows<2>(n, s, vx, bx, vy); break;
        case 1: iq4_xs_rows<1>(n, s, vx, bx, vy); break;
        default: break;
    }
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
