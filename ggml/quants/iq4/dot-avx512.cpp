// Dot products of IQ4_XS against Q8_K and IQ4_NL against Q8_0 for processors with AVX-512 (BW, VL, VNNI, VBMI) and BMI2:
// two 32-value groups per 512-bit register, the code book applied with one 64-entry byte permute,
// pair sums scaled by the group multipliers into sixteen 32-bit lanes by one vpdpwssd. The lanes
// equal the AVX2 step's (dot-avx2.cpp) exactly and the float steps are its own, so the results
// have the same bits.
//
// Built with AVX-512 flags and called only where quant_has_avx512_gfni_dots() holds (the check
// the K-quant forms share); nothing here may be shared with the AVX2 code (see dot-avx512-row.h).

// GCC 12's AVX-512 headers pass an undefined vector as the unused source of unmasked operations
// and then warn that it may be uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

#include "dot-avx512-row.h"
#include "dot-avx512.h"

#include <string.h>

namespace {

// The magnitudes of the code book, repeated in all four 16-byte lanes, so a permute index needs
// only its low four bits. The book ascends and its first eight entries are the negative ones: an
// index below 8 gives a negative code.
inline __m512i code_book_magnitudes() {
    return _mm512_broadcast_i32x4(_mm_abs_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(kvalues_iq4nl))));
}

struct iq4_xs_step : avx512_plain_step {
    __m512i magnitudes = code_book_magnitudes();

    avx512_block_lanes operator()(const block_iq4_xs & x, const block_q8_K & y) const {
        // The eight 6-bit scales, one byte each: low four bits from scales_l (nibble g), the top two
        // from bits 2g, 2g + 1 of scales_h; minus 32 gives the group multipliers.
        uint32_t low;
        memcpy(&low, x.scales_l, sizeof(low));
        const uint64_t ls = _pdep_u64(low, 0x0F0F0F0F0F0F0F0Full) | _pdep_u64(x.scales_h, 0x3030303030303030ull);
        const __m512i  sc = _mm512_zextsi128_si512(
            _mm_cvtepi8_epi16(_mm_sub_epi8(_mm_cvtsi64_si128((long long) ls), _mm_set1_epi8(32))));
        const __m512i mult[4] = {avx512_spread_words<0, 16>(sc), avx512_spread_words<2, 16>(sc),
                                 avx512_spread_words<4, 16>(sc), avx512_spread_words<6, 16>(sc)};
        // Group g's 16 bytes give its values 0..15 (low nibbles) and 16..31 (high nibbles): the 32
        // bytes of groups 2t, 2t + 1 are laid out twice each and the second copy shifted by four.
        const __m512i copies = _mm512_setr_epi64(0, 1, 0, 1, 2, 3, 2, 3);
        const __m512i shift  = _mm512_setr_epi64(0, 0, 4, 4, 0, 0, 4, 4);
        __m512i       lanes  = _mm512_setzero_si512();
        for (int t = 0; t < 4; ++t) {
            const __m512i q   = _mm512_permutexvar_epi64(copies, _mm512_zextsi256_si512(
                                    _mm256_loadu_si256(reinterpret_cast<const __m256i *>(x.qs + 32 * t))));
            const __m512i idx = _mm512_srlv_epi64(q, shift);
            const __m512i qy  = _mm512_loadu_si512(y.qs + 64 * t);
            // The code's sign moves onto the activation, its magnitude multiplies unsigned (the
            // activation codes are never -128).
            const __mmask64 neg = _mm512_testn_epi8_mask(idx, _mm512_set1_epi8(8));
            const __m512i   ys  = _mm512_mask_sub_epi8(qy, neg, _mm512_setzero_si512(), qy);
            const __m512i   mag = _mm512_permutexvar_epi8(idx, magnitudes);
            lanes = _mm512_dpwssd_epi32(lanes, _mm512_maddubs_epi16(mag, ys), mult[t]);
        }
        return {GGML_FP16_TO_FP32(x.d) * y.d, avx512_fold_groups(lanes)};
    }
};

// The several-row product shares the activation's work between its rows. The sign of each
// activation moves onto the code instead (|y| unsigned times the code with y's sign), so |y| and
// the sign mask are formed once per block for all rows. The 64 bytes of groups 4u .. 4u + 3 are
// taken as they lie: the low nibbles index the code book as they are (the byte permute reads six
// bits and the book repeats in every 16-byte lane), the high ones after one shift; the activation
// is rearranged to match, once per block: in its 16-byte lane j, values 0..15 (beside the low
// nibbles) or 16..31 (beside the high ones) of group 4u + j.
struct iq4_xs_shared_y {
    float     d;
    __m512i   magnitude[2][2]; // [u][high]
    __mmask64 negative[2][2];

    explicit iq4_xs_shared_y(const block_q8_K & y) : d(y.d) {
        for (int u = 0; u < 2; ++u) {
            const __m512i a = _mm512_loadu_si512(y.qs + 128 * u), b = _mm512_loadu_si512(y.qs + 128 * u + 64);
            const __m512i half[2] = {_mm512_shuffle_i64x2(a, b, 0x88), _mm512_shuffle_i64x2(a, b, 0xDD)};
            for (int h = 0; h < 2; ++h) {
                magnitude[u][h] = _mm512_abs_epi8(half[h]);
                negative[u][h]  = _mm512_movepi8_mask(half[h]);
            }
        }
    }
};

// Lane k of the block's eight takes values 4k .. 4k + 3 of every group: the low-nibble sums of the
// four 16-byte lanes give lanes 0..3, the high-nibble sums lanes 4..7.
inline __m256i iq4_xs_fold_quarters(__m512i low, __m512i high) {
    const __m512i t = _mm512_add_epi32(_mm512_shuffle_i64x2(low, high, 0x44), _mm512_shuffle_i64x2(low, high, 0xEE));
    const __m512i f = _mm512_add_epi32(_mm512_shuffle_i64x2(t, t, 0x08), _mm512_shuffle_i64x2(t, t, 0x0D));
    return _mm512_castsi512_si256(f);
}

// One row's block against the shared activation.
struct iq4_xs_rows_step : avx512_plain_step {
    __m512i book = _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i *>(kvalues_iq4nl)));

    avx512_block_lanes operator()(const block_iq4_xs & x, const iq4_xs_shared_y & y) const {
        uint32_t low;
        memcpy(&low, x.scales_l, sizeof(low));
        const uint64_t ls = _pdep_u64(low, 0x0F0F0F0F0F0F0F0Full) | _pdep_u64(x.scales_h, 0x3030303030303030ull);
        const __m512i  sc = _mm512_zextsi128_si512(
            _mm_cvtepi8_epi16(_mm_sub_epi8(_mm_cvtsi64_si128((long long) ls), _mm_set1_epi8(32))));
        const __m512i mult[2]  = {avx512_spread_words<0, 8>(sc), avx512_spread_words<4, 8>(sc)};
        __m512i       lanes[2] = {_mm512_setzero_si512(), _mm512_setzero_si512()};
        for (int u = 0; u < 2; ++u) {
            const __m512i q      = _mm512_loadu_si512(x.qs + 64 * u);
            const __m512i idx[2] = {q, _mm512_srli_epi16(q, 4)};
            for (int h = 0; h < 2; ++h) {
                const __m512i v  = _mm512_permutexvar_epi8(idx[h], book);
                const __m512i sv = _mm512_mask_sub_epi8(v, y.negative[u][h], _mm512_setzero_si512(), v);
                lanes[h] = _mm512_dpwssd_epi32(lanes[h], _mm512_maddubs_epi16(y.magnitude[u][h], sv), mult[u]);
            }
        }
        return {GGML_FP16_TO_FP32(x.d) * y.d, iq4_xs_fold_quarters(lanes[0], lanes[1])};
    }
};

template <>
struct avx512_shared_activation<iq4_xs_rows_step> {
    static iq4_xs_shared_y of(const block_q8_K & y) { return iq4_xs_shared_y(y); }
};

// IQ4_NL activations may hold -128 (a Q8_0 tensor of a file is used as it is), which the sign
// move cannot negate, so the codes go unsigned instead: code + 128 (1..241) from a biased book,
// and 128 times each lane's activation sum taken off. Both vpdpbusd sums are exact for every byte.
inline __m512i iq4_nl_biased_book() {
    return _mm512_broadcast_i32x4(
        _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(kvalues_iq4nl)), _mm_set1_epi8((char) 0x80)));
}

// The exact lanes of blocks x[0], x[1] against y[0], y[1], one block per 256-bit half. Each
// block's 16 code bytes fill two 16-byte lanes, the second shifted by four (values 0..15, then
// 16..31); the byte permute reads six bits and the book repeats in every 16-byte lane.
inline __m512i iq4_nl_pair_lanes(const block_iq4_nl * x, const block_q8_0 * y, __m512i biased_book) {
    const __m512i q = _mm512_inserti64x4(
        _mm512_castsi256_si512(_mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(x[0].qs)))),
        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(x[1].qs))), 1);
    const __m512i codes = _mm512_permutexvar_epi8(_mm512_srlv_epi64(q, _mm512_setr_epi64(0, 0, 4, 4, 0, 0, 4, 4)), biased_book);
    const __m512i qy    = _mm512_inserti64x4(
        _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(y[0].qs))),
        _mm256_loadu_si256(reinterpret_cast<const __m256i *>(y[1].qs)), 1);
    const __m512i zero = _mm512_setzero_si512();
    return _mm512_sub_epi32(_mm512_dpbusd_epi32(zero, codes, qy), _mm512_dpbusd_epi32(zero, _mm512_set1_epi8((char) 0x80), qy));
}

// The same for one block (the last of an odd count).
inline __m256i iq4_nl_block_lanes(const block_iq4_nl & x, const block_q8_0 & y, __m512i biased_book) {
    const __m256i q     = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(x.qs)));
    const __m256i codes = _mm256_permutexvar_epi8(_mm256_srlv_epi64(q, _mm256_setr_epi64x(0, 0, 4, 4)),
                                                  _mm512_castsi512_si256(biased_book));
    const __m256i qy    = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(y.qs));
    const __m256i zero  = _mm256_setzero_si256();
    return _mm256_sub_epi32(_mm256_dpbusd_epi32(zero, codes, qy), _mm256_dpbusd_epi32(zero, _mm256_set1_epi8((char) 0x80), qy));
}

// Float lanes 0..7 set to s[2t], 8..15 to s[2t + 1].
template <int t>
inline __m512 pair_scales(__m512 s) {
    return _mm512_permutexvar_ps(_mm512_setr_epi32(2 * t, 2 * t, 2 * t, 2 * t, 2 * t, 2 * t, 2 * t, 2 * t, 2 * t + 1,
                                                   2 * t + 1, 2 * t + 1, 2 * t + 1, 2 * t + 1, 2 * t + 1, 2 * t + 1,
                                                   2 * t + 1),
                                 s);
}

inline __m512 iq4_nl_pair_fma(const block_iq4_nl * x, const block_q8_0 * y, __m512i biased_book, __m512 scale, __m512 acc) {
    return _mm512_fmadd_ps(scale, _mm512_cvtepi32_ps(iq4_nl_pair_lanes(x, y, biased_book)), acc);
}

inline float iq4_nl_scale(const block_iq4_nl & x, const block_q8_0 & y) {
    return GGML_FP16_TO_FP32(x.d) * GGML_FP16_TO_FP32(y.d);
}

} // namespace

// The AVX2 form keeps even blocks in one accumulator and odd ones in a second: here they are the
// two halves of one register (blocks 2t, 2t + 1 side by side), added and folded as there at the
// end; a last odd block goes to the even half alone. Scale products of eight blocks at once.
void ggml_vec_dot_iq4_nl_q8_0_avx512(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    const block_iq4_nl * x    = static_cast<const block_iq4_nl *>(vx);
    const block_q8_0 *   y    = static_cast<const block_q8_0 *>(vy);
    const int            nb   = n / QK4_NL;
    const __m512i        book = iq4_nl_biased_book();
    __m512               acc  = _mm512_setzero_ps();
    int                  i    = 0;
    for (; i + 8 <= nb; i += 8) {
        avx512_prefetch<k_row_prefetch_bytes, 8 * sizeof(block_iq4_nl), 2>(x + i);
        const __m512 scales = _mm512_castps256_ps512(scale_products8(x + i, activation_scales8(y + i)));
        acc = iq4_nl_pair_fma(x + i + 0, y + i + 0, book, pair_scales<0>(scales), acc);
        acc = iq4_nl_pair_fma(x + i + 2, y + i + 2, book, pair_scales<1>(scales), acc);
        acc = iq4_nl_pair_fma(x + i + 4, y + i + 4, book, pair_scales<2>(scales), acc);
        acc = iq4_nl_pair_fma(x + i + 6, y + i + 6, book, pair_scales<3>(scales), acc);
    }
    for (; i + 2 <= nb; i += 2) {
        const __m512 scales = _mm512_castpd_ps(_mm512_insertf64x4(
            _mm512_castpd256_pd512(_mm256_castps_pd(_mm256_set1_ps(iq4_nl_scale(x[i], y[i])))),
            _mm256_castps_pd(_mm256_set1_ps(iq4_nl_scale(x[i + 1], y[i + 1]))), 1));
        acc = iq4_nl_pair_fma(x + i, y + i, book, scales, acc);
    }
    __m256 even = _mm512_castps512_ps256(acc);
    if (i < nb) {
        even = _mm256_fmadd_ps(_mm256_set1_ps(iq4_nl_scale(x[i], y[i])), _mm256_cvtepi32_ps(iq4_nl_block_lanes(x[i], y[i], book)),
                               even);
    }
    *s = avx512_fold8(_mm256_add_ps(even, _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(acc), 1))));
}

void ggml_vec_dot_rows_iq4_xs_q8_K_avx512(int n, float * s, const void * vx, size_t bx, const void * vy, int n_rows) {
    avx512_dot_upto4<block_iq4_xs>(n, s, vx, bx, vy, n_rows, iq4_xs_rows_step{});
}

void ggml_vec_dot_iq4_xs_q8_K_avx512(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    *s = avx512_dot_row<block_iq4_xs>(n, vx, vy, iq4_xs_step{});
}
