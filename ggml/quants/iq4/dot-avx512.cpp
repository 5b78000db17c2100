// Dot product of IQ4_XS against Q8_K for processors with AVX-512 (BW, VL, VNNI, VBMI) and BMI2:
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
    __m512i   magnitude[2][2]; // [u][high]
    __mmask64 negative[2][2];

    explicit iq4_xs_shared_y(const block_q8_K & y) {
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

inline __m256i iq4_xs_row_lanes(const block_iq4_xs & x, const iq4_xs_shared_y & y, __m512i book) {
    uint32_t low;
    memcpy(&low, x.scales_l, sizeof(low));
    const uint64_t ls = _pdep_u64(low, 0x0F0F0F0F0F0F0F0Full) | _pdep_u64(x.scales_h, 0x3030303030303030ull);
    const __m512i  sc = _mm512_zextsi128_si512(
        _mm_cvtepi8_epi16(_mm_sub_epi8(_mm_cvtsi64_si128((long long) ls), _mm_set1_epi8(32))));
    const __m512i mult[2] = {avx512_spread_words<0, 8>(sc), avx512_spread_words<4, 8>(sc)};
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
    return iq4_xs_fold_quarters(lanes[0], lanes[1]);
}

// R rows bx bytes apart against one activation row: each row one FMA per block in block order
// and the one-row fold.
template <int R>
void iq4_xs_rows(int n, float * s, const void * vx, size_t bx, const void * vy) {
    const int          nb   = n / QK_K;
    const block_q8_K * y    = static_cast<const block_q8_K *>(vy);
    const __m512i      book = _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i *>(kvalues_iq4nl)));
    const block_iq4_xs * x[R];
    __m256               acc[R];
    for (int r = 0; r < R; ++r) {
        x[r]   = reinterpret_cast<const block_iq4_xs *>(static_cast<const char *>(vx) + r * bx);
        acc[r] = _mm256_setzero_ps();
    }
    for (int i = 0; i < nb; ++i) {
        const iq4_xs_shared_y shared(y[i]);
        // Unrolled, so every row has load instructions of its own (the hardware prefetcher
        // follows each instruction's stride).
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            avx512_prefetch<k_rows_prefetch_bytes, sizeof(block_iq4_xs)>(x[r] + i);
            const __m256i lanes = iq4_xs_row_lanes(x[r][i], shared, book);
            acc[r] = _mm256_fmadd_ps(_mm256_set1_ps(GGML_FP16_TO_FP32(x[r][i].d) * y[i].d), _mm256_cvtepi32_ps(lanes), acc[r]);
        }
    }
    for (int r = 0; r < R; ++r) {
        s[r] = avx512_fold8(acc[r]);
    }
}

} // namespace

void ggml_vec_dot_rows_iq4_xs_q8_K_avx512(int n, float * s, const void * vx, size_t bx, const void * vy, int n_rows) {
    GGML_ASSERT(n_rows >= 0 && n_rows <= 4);
    switch (n_rows) {
        case 4: iq4_xs_rows<4>(n, s, vx, bx, vy); break;
        case 3: iq4_xs_rows<3>(n, s, vx, bx, vy); break;
        case 2: iq4_xs_rows<2>(n, s, vx, bx, vy); break;
        case 1: iq4_xs_rows<1>(n, s, vx, bx, vy); break;
        default: break;
    }
}

void ggml_vec_dot_iq4_xs_q8_K_avx512(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    *s = avx512_dot_row<block_iq4_xs>(n, vx, vy, iq4_xs_step{});
}
