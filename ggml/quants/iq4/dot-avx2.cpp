// Dot products of IQ4_NL (against Q8_0) and IQ4_XS (against Q8_K), AVX2/FMA. The code book is
// applied with one 16-entry byte shuffle; codes are signed, so the sign moves onto the activation
// before the unsigned-by-signed multiply.
#include "dot-avx2.h"
#include "ggml-quants-blocks.h"

#include <stddef.h>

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

// The same eight words in one 128-bit register, for the several-row product, with vector
// operations only. One load takes the block's first 8 bytes (d, scales_h, scales_l); word g gets
// scales_l byte g / 2 into its upper byte for the nibble, and in a second register scales_h byte
// g / 4 for the two high bits. An unsigned high multiply by a power of two is a right shift by each
// word's own count, so every group's field lands in place at once: 9 vector operations, where the
// integer spread above takes about 30 instructions, and a loop of four rows is held by its count of
// operations (the one-row dot keeps the integer spread: this form ran it 1% slower).
inline __m128i iq4_xs_multiplier_words(const block_iq4_xs & x) {
    static_assert(offsetof(block_iq4_xs, scales_h) == 2 && offsetof(block_iq4_xs, scales_l) == 4, "block head");
    const __m128i head = _mm_loadl_epi64((const __m128i *) &x);
    const __m128i l    = _mm_shuffle_epi8(head, _mm_setr_epi8(-1, 4, -1, 4, -1, 5, -1, 5, -1, 6, -1, 6, -1, 7, -1, 7));
    const __m128i h    = _mm_shuffle_epi8(head, _mm_setr_epi8(-1, 2, -1, 2, -1, 2, -1, 2, -1, 3, -1, 3, -1, 3, -1, 3));
    // Nibble: the byte down by 8 (even groups) or 12 (odd), masked.
    const __m128i lo   = _mm_and_si128(_mm_mulhi_epu16(l, _mm_setr_epi16(256, 16, 256, 16, 256, 16, 256, 16)),
                                       _mm_set1_epi16(0x0F));
    // High bits 2g, 2g + 1 of the group's byte to bits 4, 5: down by 4 + 2 (g % 4).
    const __m128i hi   = _mm_and_si128(_mm_mulhi_epu16(h, _mm_setr_epi16(4096, 1024, 256, 64, 4096, 1024, 256, 64)),
                                       _mm_set1_epi16(0x30));
    return _mm_sub_epi16(_mm_or_si128(lo, hi), _mm_set1_epi16(32));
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

// The several-row IQ4_XS product: R rows bx bytes apart against one activation row. Each 32-value
// group is one register in the one-row lane order: its 16 bytes in both halves, the lower half's
// low nibbles and the upper half's high nibbles (one variable shift), so a row keeps one lane
// accumulator and its group multiplier is a single word broadcast from memory. The group's
// activations and their magnitudes are read once for all rows, and the sign goes from the
// activation onto the codes (no code is -128; an activation's magnitude, at most 128, is the
// unsigned operand, and no pair sum reaches 2^15), so each row takes one sign operation per group.
// The lanes are the exact integers of iq4_xs_block's, so every row keeps the one-row bits (one FMA
// per block in block order, the same fold). Each row asks for its lines ahead into L1 as
// quant_dot_rows. With the weights in cache the loop runs at the rate the core issues its vector
// operations, each about a third of a cycle: the layout has the fewest per group found (two
// groups per 32-byte load need their activations rearranged, two accumulators per row and more
// registers than there are, and ran slower).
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
    const __m256i book  = codebook();
    const __m256i low4  = _mm256_set1_epi8(15);
    const __m256i shift = _mm256_setr_epi32(0, 0, 0, 0, 4, 4, 4, 4);
    alignas(16) int16_t mult[R][8]; // the block's multipliers of each row, read back one word at a time
    for (int i = 0; i < nb; ++i) {
        __m256i lanes[R];
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            quant_prefetch_rows_ahead(x[r], i);
            _mm_store_si128((__m128i *) mult[r], iq4_xs_multiplier_words(x[r][i]));
            // Kept in memory: left alone, the compiler took the words out of the register one by
            // one (an extract, a move and a shuffle each, where a broadcast load is one load).
            __asm__("" : "+m"(mult[r]));
            lanes[r] = _mm256_setzero_si256();
        }
#pragma GCC unroll 8
        for (int g = 0; g < 8; ++g) {
            const __m256i yv = _mm256_loadu_si256((const __m256i *) (y[i].qs + 32 * g));
            const __m256i ya = _mm256_abs_epi8(yv);
#pragma GCC unroll 4
            for (int r = 0; r < R; ++r) {
                const __m256i b = _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *) (x[r][i].qs + 16 * g)));
                const __m256i q = _mm256_shuffle_epi8(book, _mm256_and_si256(_mm256_srlv_epi32(b, shift), low4));
                const __m256i p = _mm256_maddubs_epi16(ya, _mm256_sign_epi8(q, yv));
                const __m256i m = _mm256_broadcastw_epi16(_mm_loadu_si16(&mult[r][g]));
                lanes[r]        = _mm256_add_epi32(lanes[r], _mm256_madd_epi16(p, m));
                // One add per group in turn: left alone, the compiler summed the 32 products of a
                // block as trees, with more values live than registers, and spilled them.
                __asm__("" : "+x"(lanes[r]));
            }
        }
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            const __m256 scale = _mm256_set1_ps(GGML_FP16_TO_FP32(x[r][i].d) * y[i].d);
            acc[r]             = _mm256_fmadd_ps(scale, _mm256_cvtepi32_ps(lanes[r]), acc[r]);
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
