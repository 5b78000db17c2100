// Dot products of Q2_K .. Q6_K against Q8_K for processors with AVX-512 (BW, VL, VNNI,
// VBMI) and GFNI: two 32-value groups per 512-bit register, their 16-bit pair sums scaled by the
// group multipliers and added into sixteen 32-bit lanes by one vpdpwssd, the register's halves
// added at the end of the block; Q2_K / Q3_K bit planes taken out by one GF(2) affine byte
// transform each. The lanes equal the AVX2 steps' (dot-avx2.cpp) exactly and the float steps are
// theirs, so the results have the same bits.
//
// Built with AVX-512 flags and called only where quant_has_avx512_gfni_dots() holds; nothing here
// may be shared with the AVX2 code (see dot-avx512-row.h).

// GCC 12's AVX-512 headers pass an undefined vector as the unused source of unmasked operations
// and then warn that it may be uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

#include "dot-avx512-row.h"
#include "dot-avx512.h"

#include <string.h>

namespace {

inline __m256i load32(const void * p) {
    return _mm256_loadu_si256(static_cast<const __m256i *>(p));
}

inline __m512i load64(const void * p) {
    return _mm512_loadu_si512(p);
}

// The eight 6-bit scales (words 0..7) and minimums (words 8..15) of a Q4_K / Q5_K scales array.
// The 32-bit words u0..u3 of the unpacked bytes are
//   w0 & 0x3f..,  (w2 & 0x0f..) | ((w0 >> 2) & 0x30..),  w1 & 0x3f..,  ((w2 >> 4) & 0x0f..) | ((w1 >> 2) & 0x30..)
// formed in the four lanes at once. The 16-byte load reads 4 bytes past the array, inside the block.
inline __m256i scales_mins16(const uint8_t * scales) {
    const __m128i w    = _mm_loadu_si128(reinterpret_cast<const __m128i *>(scales));
    const __m128i low  = _mm_srlv_epi32(_mm_shuffle_epi32(w, _MM_SHUFFLE(2, 1, 2, 0)), _mm_setr_epi32(0, 0, 0, 4));
    const __m128i high = _mm_srli_epi32(_mm_shuffle_epi32(w, _MM_SHUFFLE(1, 1, 0, 0)), 2);
    const __m128i u    = _mm_or_si128(
        _mm_and_si128(low, _mm_setr_epi32(0x3f3f3f3f, 0x0f0f0f0f, 0x3f3f3f3f, 0x0f0f0f0f)),
        _mm_and_si128(high, _mm_setr_epi32(0, 0x30303030, 0, 0x30303030)));
    return _mm256_cvtepu8_epi16(u);
}

// The eight group sums b_j = bsums[2j] + bsums[2j+1] of a Q8_K block as 16-bit lanes.
inline __m128i paired_bsums(const block_q8_K & y) {
    const __m256i b32 = _mm256_madd_epi16(load32(y.bsums), _mm256_set1_epi16(1));
    return _mm_packs_epi32(_mm256_castsi256_si128(b32), _mm256_extracti128_si256(b32, 1));
}

// The sixteen signed 6-bit scales of a Q3_K block as int16: low nibbles from bytes 0..7, the two
// high bits from bytes 8..11 (word u_i takes bits 2i, 2i + 1 of w2), then minus 32.
//   u0 = (w0 & 0x0f..) | ((w2 << 4) & 0x30..),  u1 = (w1 & 0x0f..) | ((w2 << 2) & 0x30..),
//   u2 = ((w0 >> 4) & 0x0f..) | (w2 & 0x30..),  u3 = ((w1 >> 4) & 0x0f..) | ((w2 >> 2) & 0x30..)
inline __m256i q3_scales16(const uint8_t * scales) {
    // The array ends 2 bytes before its block does: no 16-byte load.
    uint32_t w2;
    memcpy(&w2, scales + 8, sizeof(w2));
    const __m128i v    = _mm_insert_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(scales)), (int) w2, 2);
    const __m128i low  = _mm_srlv_epi32(_mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 1, 0)), _mm_setr_epi32(0, 0, 4, 4));
    const __m128i high = _mm_srlv_epi32(_mm_sllv_epi32(_mm_set1_epi32((int) w2), _mm_setr_epi32(4, 2, 0, 0)), _mm_setr_epi32(0, 0, 0, 2));
    const __m128i u    = _mm_or_si128(_mm_and_si128(low, _mm_set1_epi8(0x0f)), _mm_and_si128(high, _mm_set1_epi8(0x30)));
    return _mm256_cvtepi8_epi16(_mm_sub_epi8(u, _mm_set1_epi8(32)));
}

// The matrix of the GF(2) affine byte transform that moves bits a .. a + width - 1 of every byte to
// bits to .. to + width - 1 and clears the others: result bit i is the parity of (matrix byte
// 7 - i) & (source byte).
constexpr long long bit_field_matrix(int a, int width, int to) {
    unsigned long long m = 0;
    for (int k = 0; k < width; ++k) {
        m |= (unsigned long long) (1u << (a + k)) << (8 * (7 - (to + k)));
    }
    return (long long) m;
}

// The bit field of each byte of v at bit `lower` (lower 256 bits) or `upper` (upper 256 bits),
// moved to bit `to`: one instruction for a shift and a mask.
template <int lower, int upper, int width, int to>
inline __m512i bit_fields(__m512i v) {
    constexpr long long below = bit_field_matrix(lower, width, to), above = bit_field_matrix(upper, width, to);
    return _mm512_gf2p8affine_epi64_epi8(v, _mm512_setr_epi64(below, below, below, below, above, above, above, above), 0);
}

// The 2-bit codes of values 128h + 64 * part .. + 63 of a Q2_K / Q3_K block: bits 2p, 2p + 1 of
// the 32 bytes of half h give values 128h + 32p + i, so bits 4 * part, 4 * part + 1 of the
// broadcast bytes below and 4 * part + 2, 4 * part + 3 above.
template <int part>
inline __m512i plane2_codes(__m512i qs_twice) {
    return bit_fields<4 * part, 4 * part + 2, 2, 0>(qs_twice);
}

// The lanes of sum_j scale_j (codes of group j . activations of group j) of a Q4_K or (with fifth
// bits qh) Q5_K super-block. Chunk c's 32 bytes are broadcast to both halves and the upper half
// shifted by four: low nibbles (group 2c) below, high nibbles (group 2c + 1) above, in the order of
// activations 64c .. 64c + 63.
template <bool has_fifth_bit>
inline __m256i scaled_code_lanes(const uint8_t * qs, const uint8_t * qh, const int8_t * yqs, __m256i sm16) {
    const __m512i sc     = _mm512_zextsi256_si512(sm16);
    const __m512i shift  = _mm512_setr_epi64(0, 0, 0, 0, 4, 4, 4, 4);
    const __m512i low4   = _mm512_set1_epi8(0xF);
    const __m512i hbits  = has_fifth_bit ? _mm512_broadcast_i64x4(load32(qh)) : _mm512_setzero_si512();
    const __m512i mult[4] = {avx512_spread_words<0, 16>(sc), avx512_spread_words<2, 16>(sc),
                             avx512_spread_words<4, 16>(sc), avx512_spread_words<6, 16>(sc)};
    __m512i lanes = _mm512_setzero_si512();
    for (int c = 0; c < 4; ++c) {
        __m512i codes = _mm512_and_si512(_mm512_srlv_epi64(_mm512_broadcast_i64x4(load32(qs + 32 * c)), shift), low4);
        if constexpr (has_fifth_bit) {
            // Bit 2c of qh[i] is the fifth bit of value 64c + i, bit 2c + 1 that of 64c + 32 + i.
            const __m512i bit = _mm512_inserti64x4(_mm512_set1_epi8((char) (1 << (2 * c))),
                                                   _mm256_set1_epi8((char) (1 << (2 * c + 1))), 1);
            codes = _mm512_mask_add_epi8(codes, _mm512_test_epi8_mask(hbits, bit), codes, _mm512_set1_epi8(16));
        }
        lanes = _mm512_dpwssd_epi32(lanes, _mm512_maddubs_epi16(codes, load64(yqs + 64 * c)), mult[c]);
    }
    return avx512_fold_groups(lanes);
}

// Q3_K: a set hmask bit adds 4 to the 2-bit code and 4 is taken off every value in the pair sums,
// that is code - 4 where the bit is clear (bit 4h + p of hmask[i] for value 128h + 32p + i); the
// bit is moved to bit 2 of the code by the same kind of transform as the code's two bits.
struct q3_K_step : avx512_plain_step {
    avx512_block_lanes operator()(const block_q3_K & x, const block_q8_K & y) const {
        const __m512i four    = _mm512_set1_epi8(4);
        const __m512i sc      = _mm512_zextsi256_si512(q3_scales16(x.scales));
        const __m512i mult[4] = {avx512_spread_words<0, 8>(sc), avx512_spread_words<4, 8>(sc),
                                 avx512_spread_words<8, 8>(sc), avx512_spread_words<12, 8>(sc)};
        const __m512i hmask   = _mm512_broadcast_i64x4(load32(x.hmask));
        __m512i       lanes   = _mm512_setzero_si512();
        const auto    part    = [&](int g, __m512i q2, __m512i high_bit) {
            const __m512i qy    = load64(y.qs + 64 * g);
            const __m512i pairs = _mm512_sub_epi16(_mm512_maddubs_epi16(_mm512_or_si512(q2, high_bit), qy),
                                                   _mm512_maddubs_epi16(four, qy));
            lanes = _mm512_dpwssd_epi32(lanes, pairs, mult[g]);
        };
        // Values 64 g .. 64 g + 63: 2-bit codes from half g / 2, their hmask bits 2 g (lower 32
        // values) and 2 g + 1 (upper) moved to bit 2.
        const __m512i qs0 = _mm512_broadcast_i64x4(load32(x.qs)), qs1 = _mm512_broadcast_i64x4(load32(x.qs + 32));
        part(0, plane2_codes<0>(qs0), bit_fields<0, 1, 1, 2>(hmask));
        part(1, plane2_codes<1>(qs0), bit_fields<2, 3, 1, 2>(hmask));
        part(2, plane2_codes<0>(qs1), bit_fields<4, 5, 1, 2>(hmask));
        part(3, plane2_codes<1>(qs1), bit_fields<6, 7, 1, 2>(hmask));
        return {GGML_FP16_TO_FP32(x.d) * y.d, avx512_fold_groups(lanes)};
    }
};

// The minimums go to a four-lane accumulator of their own, added to the row's sum at the end.
struct q4_K_step {
    __m128 acc_m = _mm_setzero_ps();

    avx512_block_lanes operator()(const block_q4_K & x, const block_q8_K & y) {
        const float   Smin = -y.d * GGML_FP16_TO_FP32(x.dmin);
        const __m256i sm16 = scales_mins16(x.scales);
        // b_j = bsums[2j] + bsums[2j+1]; lane k = m_2k b_2k + m_2k+1 b_2k+1.
        const __m128i mins = _mm_madd_epi16(paired_bsums(y), _mm256_extracti128_si256(sm16, 1));
        acc_m = _mm_fmadd_ps(_mm_set1_ps(Smin), _mm_cvtepi32_ps(mins), acc_m);
        return {y.d * GGML_FP16_TO_FP32(x.d), scaled_code_lanes<false>(x.qs, nullptr, y.qs, sm16)};
    }
    float finish(float sum) const { return avx512_fold4(acc_m) + sum; }
};

// The minimums' term in a scalar, block by block.
struct q5_K_step {
    float C = 0.0f;

    avx512_block_lanes operator()(const block_q5_K & x, const block_q8_K & y) {
        const float   Smin = -y.d * GGML_FP16_TO_FP32(x.dmin);
        const __m256i sm16 = scales_mins16(x.scales);
        // T = sum of m_j (bsums[2j] + bsums[2j+1]), an exact integer.
        __m128i t = _mm_madd_epi16(paired_bsums(y), _mm256_extracti128_si256(sm16, 1));
        t = _mm_add_epi32(t, _mm_unpackhi_epi64(t, t));
        t = _mm_add_epi32(t, _mm_shuffle_epi32(t, 1));
        C += (float) _mm_cvtsi128_si32(t) * Smin;
        return {y.d * GGML_FP16_TO_FP32(x.d), scaled_code_lanes<true>(x.qs, x.qh, y.qs, sm16)};
    }
    float finish(float sum) const { return sum + C; }
};

// Q6_K: ql's 64 bytes of half h give values 128h .. 128h + 63 (low nibbles) and 128h + 64 .. 127
// (high nibbles); the two top bits of value 128h + 32p + i are bits 2p, 2p + 1 of qh[32h + i],
// moved to bits 4, 5 by a shift per 256-bit half. The offset -32 is taken off in the pair sums.
struct q6_K_step : avx512_plain_step {
    avx512_block_lanes operator()(const block_q6_K & x, const block_q8_K & y) const {
        const __m512i low4   = _mm512_set1_epi8(0xF);
        const __m512i top    = _mm512_set1_epi8(0x30);
        const __m512i offset = _mm512_set1_epi8(32);
        const __m512i sc     = _mm512_zextsi256_si512(_mm256_cvtepi8_epi16(_mm_loadu_si128((const __m128i *) x.scales)));
        const __m512i mult[4] = {avx512_spread_words<0, 8>(sc), avx512_spread_words<4, 8>(sc),
                                 avx512_spread_words<8, 8>(sc), avx512_spread_words<12, 8>(sc)};
        __m512i lanes = _mm512_setzero_si512();
        for (int h = 0; h < 2; ++h) {
            const __m512i ql = load64(x.ql + 64 * h);
            const __m512i qh = _mm512_broadcast_i64x4(load32(x.qh + 32 * h));
            // 0xF8: a | (b & c).
            const __m512i q6[2] = {
                _mm512_ternarylogic_epi64(_mm512_and_si512(ql, low4),
                                          _mm512_sllv_epi64(qh, _mm512_setr_epi64(4, 4, 4, 4, 2, 2, 2, 2)), top, 0xF8),
                _mm512_ternarylogic_epi64(_mm512_and_si512(_mm512_srli_epi16(ql, 4), low4),
                                          _mm512_srlv_epi64(qh, _mm512_setr_epi64(0, 0, 0, 0, 2, 2, 2, 2)), top, 0xF8)};
            for (int part = 0; part < 2; ++part) {
                const __m512i qy    = load64(y.qs + 128 * h + 64 * part);
                const __m512i pairs = _mm512_sub_epi16(_mm512_maddubs_epi16(q6[part], qy), _mm512_maddubs_epi16(offset, qy));
                lanes = _mm512_dpwssd_epi32(lanes, pairs, mult[2 * h + part]);
            }
        }
        return {GGML_FP16_TO_FP32(x.d) * y.d, avx512_fold_groups(lanes)};
    }
};

} // namespace

// Q2_K has two FMAs per block, the minimums' lanes first, so it has a loop of its own.
void ggml_vec_dot_q2_K_q8_K_avx512(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    const block_q2_K * x  = static_cast<const block_q2_K *>(vx);
    const block_q8_K * y  = static_cast<const block_q8_K *>(vy);
    const int          nb = n / QK_K;
    __m256             acc = _mm256_setzero_ps();
    for (int i = 0; i < nb; ++i) {
        avx512_prefetch_ahead(x + i);
        const float   S    = y[i].d * GGML_FP16_TO_FP32(x[i].d);
        const float   Smin = -y[i].d * GGML_FP16_TO_FP32(x[i].dmin);
        const __m128i sc8  = _mm_loadu_si128(reinterpret_cast<const __m128i *>(x[i].scales));
        // Lane k of the minimums: m_2k bsums[2k] + m_2k+1 bsums[2k+1], m_g the high nibble of scale byte g.
        const __m256i mins = _mm256_cvtepu8_epi16(_mm_and_si128(_mm_srli_epi16(sc8, 4), _mm_set1_epi8(0xF)));
        acc = _mm256_fmadd_ps(_mm256_set1_ps(Smin), _mm256_cvtepi32_ps(_mm256_madd_epi16(mins, load32(y[i].bsums))), acc);

        const __m512i sc      = _mm512_zextsi256_si512(_mm256_cvtepu8_epi16(_mm_and_si128(sc8, _mm_set1_epi8(0xF))));
        const __m512i mult[4] = {avx512_spread_words<0, 8>(sc), avx512_spread_words<4, 8>(sc),
                                 avx512_spread_words<8, 8>(sc), avx512_spread_words<12, 8>(sc)};
        __m512i       lanes   = _mm512_setzero_si512();
        for (int h = 0; h < 2; ++h) {
            const __m512i qs = _mm512_broadcast_i64x4(load32(x[i].qs + 32 * h));
            lanes = _mm512_dpwssd_epi32(lanes, _mm512_maddubs_epi16(plane2_codes<0>(qs), load64(y[i].qs + 128 * h)), mult[2 * h]);
            lanes = _mm512_dpwssd_epi32(lanes, _mm512_maddubs_epi16(plane2_codes<1>(qs), load64(y[i].qs + 128 * h + 64)),
                                        mult[2 * h + 1]);
        }
        acc = _mm256_fmadd_ps(_mm256_set1_ps(S), _mm256_cvtepi32_ps(avx512_fold_groups(lanes)), acc);
    }
    *s = avx512_fold8(acc);
}

void ggml_vec_dot_q3_K_q8_K_avx512(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    *s = avx512_dot_row<block_q3_K>(n, vx, vy, q3_K_step{});
}

void ggml_vec_dot_q4_K_q8_K_avx512(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    *s = avx512_dot_row<block_q4_K>(n, vx, vy, q4_K_step{});
}

void ggml_vec_dot_q5_K_q8_K_avx512(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    *s = avx512_dot_row<block_q5_K>(n, vx, vy, q5_K_step{});
}

void ggml_vec_dot_q6_K_q8_K_avx512(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    *s = avx512_dot_row<block_q6_K>(n, vx, vy, q6_K_step{});
}

void ggml_vec_dot_rows_q4_K_q8_K_avx512(int n, float * s, const void * vx, size_t bx, const void * vy, int n_rows) {
    avx512_dot_upto4<block_q4_K>(n, s, vx, bx, vy, n_rows, q4_K_step{});
}

void ggml_vec_dot_rows_q6_K_q8_K_avx512(int n, float * s, const void * vx, size_t bx, const void * vy, int n_rows) {
    avx512_dot_upto4<block_q6_K>(n, s, vx, bx, vy, n_rows, q6_K_step{});
}

void ggml_vec_dot_rows_q3_K_q8_K_avx512(int n, float * s, const void * vx, size_t bx, const void * vy, int n_rows) {
    avx512_dot_upto4<block_q3_K>(n, s, vx, bx, vy, n_rows, q3_K_step{});
}

void ggml_vec_dot_rows_q5_K_q8_K_avx512(int n, float * s, const void * vx, size_t bx, const void * vy, int n_rows) {
    avx512_dot_upto4<block_q5_K>(n, s, vx, bx, vy, n_rows, q5_K_step{});
}
