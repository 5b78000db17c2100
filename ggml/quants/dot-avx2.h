// AVX2 building blocks of the block dot products: code unpacking and the row loop. The lane model
// they implement: within a block, lane k (0..7) of a 32-value group sums the products of positions
// 4k..4k+3 exactly in 32 bits (simd::avx2::dot_i8, dot_u8_i8); once per block the lanes are scaled
// into float accumulators with one FMA each; the row ends with the fixed reductions
// simd::avx2::hsum_fold / hsum_fold4, so every call gives the same bits.
#pragma once

#include "dot-avx512.h"
#include "ggml-base.h"
#include "simd-avx2.h"

#include <immintrin.h>
#include <stdint.h>
#include <string.h>

// 16 bytes of nibble pairs as 32 codes: low nibbles give values 0..15, high nibbles 16..31.
static inline __m256i quant_nibbles_32(const uint8_t * qs) {
    const __m128i t = _mm_loadu_si128((const __m128i *) qs);
    const __m256i b = _mm256_set_m128i(_mm_srli_epi16(t, 4), t);
    return _mm256_and_si256(b, _mm256_set1_epi8(15));
}

// The same with one broadcast load: each 128-bit half holds the 16 bytes, the upper one shifted
// right by 4 within its dwords; the mask drops what the shift brings in from the next byte.
static inline __m256i quant_nibbles_32_fast(const uint8_t * qs) {
    const __m256i b = _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *) qs));
    return _mm256_and_si256(_mm256_srlv_epi32(b, _mm256_setr_epi32(0, 0, 0, 0, 4, 4, 4, 4)), _mm256_set1_epi8(15));
}

// Word k (0..7) of m's lower 128 bits in every word, when both halves of m hold the same eight
// words: one group's 16-bit multiplier for every pair sum, by one byte shuffle instead of a scalar
// read and a broadcast per group.
static inline __m256i quant_spread_word(__m256i m, int k) {
    return _mm256_shuffle_epi8(m, _mm256_set1_epi16((short) (0x0100 * (2 * k + 1) + 2 * k)));
}

// 32 bytes loaded once and kept in a register. Left alone, the compiler read them a second time
// as the memory operand of the mask; weights are rarely 32-byte aligned, and such a load takes two
// of the core's load slots.
static inline __m256i quant_load_once(const void * p) {
    __m256i v = _mm256_loadu_si256((const __m256i *) p);
    __asm__("" : "+x"(v));
    return v;
}

// GGML_FP16_TO_FP32(h) in every lane, read straight from the table into the vector: a load alone,
// where the scalar and its broadcast are two operations. A product of two such broadcasts must stay
// a vector product (the compiler turns a product of two set1 values back into a scalar one); it is
// the same single rounding in every lane.
static inline __m256 quant_broadcast_half(ggml_fp16_t h) {
    return _mm256_broadcast_ss(&ggml_table_f32_f16[h]);
}

// The 32 bits of a little-endian word as 32 bytes: 0xFF where bit j is set.
static inline __m256i quant_bits_32(const uint8_t * p) {
    uint32_t v;
    memcpy(&v, p, sizeof(v));
    const __m256i spread = _mm256_shuffle_epi8(_mm256_set1_epi32((int) v),
        _mm256_set_epi64x(0x0303030303030303, 0x0202020202020202, 0x0101010101010101, 0x0000000000000000));
    const __m256i probe = _mm256_or_si256(spread, _mm256_set1_epi64x(0x7fbfdfeff7fbfdfe));
    return _mm256_cmpeq_epi8(probe, _mm256_set1_epi64x(-1));
}

// Signed-by-signed pair sums: the sign of x moves onto y (y must not be -128).
static inline __m256i quant_pairs_i8_i8(__m256i x, __m256i y) {
    return _mm256_maddubs_epi16(_mm256_sign_epi8(x, x), _mm256_sign_epi8(y, x));
}

// The eight exact integer lanes of one pair of blocks and the factor that scales them.
struct quant_scaled_lanes {
    float   scale;
    __m256i lanes;
};

// How far ahead the one-row dots of blocks of a line or more (the 256-value formats) ask for their
// weights, into L2. A matrix-vector product walks its rows one after another, and on one thread
// the hardware prefetcher alone ran too close behind the integer work: Q6_K from memory 1.2-1.3x
// faster with it (4-16 KiB ahead alike), Q4_K 1.1x. A prefetch never faults, so one past the end
// of the weights is harmless.
static const uintptr_t k_quant_row_prefetch_bytes = 8192;

// The row loop of the block dots with one float accumulator: block(x[i], y[i]) gives the scaled
// lanes of block pair i, FMA'd into the accumulator in block order; the row ends with the fixed
// fold. Terms a kernel adds beside the lanes (offsets, minimums) it gathers in its own state.
template <class BX, class BY, class Block>
inline float quant_dot_row(int nb, const void * vx, const void * vy, Block && block) {
    const BX * x   = static_cast<const BX *>(vx);
    const BY * y   = static_cast<const BY *>(vy);
    __m256     acc = _mm256_setzero_ps();
    for (int i = 0; i < nb; ++i) {
        if constexpr (sizeof(BX) >= 64) {
            const uintptr_t ahead = reinterpret_cast<uintptr_t>(x + i) + k_quant_row_prefetch_bytes;
            for (uintptr_t offset = 0; offset < sizeof(BX); offset += 64) {
                _mm_prefetch(reinterpret_cast<const char *>(ahead + offset), _MM_HINT_T1);
            }
        }
        const quant_scaled_lanes b = block(x[i], y[i]);
        acc = _mm256_fmadd_ps(_mm256_set1_ps(b.scale), _mm256_cvtepi32_ps(b.lanes), acc);
    }
    return simd::avx2::hsum_fold(acc);
}

// Row r of the weights of a several-row product, rows bx bytes apart.
template <class BX>
static inline const BX * quant_row(const void * vx, size_t bx, int r) {
    return reinterpret_cast<const BX *>(static_cast<const char *>(vx) + (size_t) r * bx);
}

// How far ahead the several-row products ask for the weights of each of their rows. The rows of
// one call are far apart (quarters of a chunk), four streams per thread, and how well the hardware
// prefetcher follows them changed with where the loop's code landed (the same Q4_0 loop built into
// another binary read from memory a fifth slower): asking 2 KiB ahead into L1 made the reads steady
// and faster (Q8_0 on one thread up to 1.7x); 1 KiB gained less, 4 KiB no more, and into L2 only
// (the one-row products' choice) did not help here. A prefetch never faults.
static const uintptr_t k_quant_rows_prefetch_bytes = 2048;

// The lines of the weights k_quant_rows_prefetch_bytes ahead of block i of a row, asked for every
// 64 / size blocks (every block of blocks over 32 bytes), so each line is asked for once or twice.
// Always inlined: split off as a function of its own, the compiler took its body (a prefetch and
// nothing else) for one without effects and dropped the calls, prefetches and all.
template <class BX>
__attribute__((always_inline)) static inline void quant_prefetch_rows_ahead(const BX * x, int i) {
    constexpr int every = sizeof(BX) >= 64 ? 1 : (int) (64 / sizeof(BX));
    if (i % every != 0) {
        return;
    }
    const uintptr_t ahead = reinterpret_cast<uintptr_t>(x + i) + k_quant_rows_prefetch_bytes;
    for (uintptr_t offset = 0; offset < sizeof(BX); offset += 64) {
        _mm_prefetch(reinterpret_cast<const char *>(ahead + offset), _MM_HINT_T0);
    }
}

// The same loop for R weight rows bx bytes apart against one activation row: each row its own
// accumulator and its own block state block[r], FMA'd in block order and folded as in
// quant_dot_row, so every s[r] has the bits of the one-row product while R chains (and R streams
// from memory) keep the core busy.
template <class BX, class BY, int R, class Block>
inline void quant_dot_rows(int nb, float * s, const void * vx, size_t bx, const void * vy, Block (&block)[R]) {
    const BY * y = static_cast<const BY *>(vy);
    const BX * x[R];
    __m256     acc[R];
    for (int r = 0; r < R; ++r) {
        x[r]   = quant_row<BX>(vx, bx, r);
        acc[r] = _mm256_setzero_ps();
    }
    for (int i = 0; i < nb; ++i) {
        // Unrolled, so every row has load instructions of its own: the hardware prefetcher follows
        // each instruction's stride, and one load walking four rows in turn shows it none (a
        // rolled loop ran K-quant rows at a third of the speed).
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            quant_prefetch_rows_ahead(x[r], i);
            const quant_scaled_lanes b = block[r](x[r][i], y[i]);
            acc[r] = _mm256_fmadd_ps(_mm256_set1_ps(b.scale), _mm256_cvtepi32_ps(b.lanes), acc[r]);
        }
    }
    for (int r = 0; r < R; ++r) {
        s[r] = simd::avx2::hsum_fold(acc[r]);
    }
}

// A block step without terms beside the lanes: the row's result is the folded sum.
struct quant_plain_block {
    float finish(float sum) const { return sum; }
};

// The one-row product of a block step: a fresh copy of `proto` walks the row, its finish() adds
// the step's own terms to the folded sum.
template <class BX, class BY, int QK, class Block>
inline float quant_dot_one(int n, const void * vx, const void * vy, const Block & proto) {
    Block       b   = proto;
    const float sum = quant_dot_row<BX, BY>(n / QK, vx, vy, b);
    return b.finish(sum);
}

// The several-row product of a block step (ggml_vec_dot_rows_t): four rows at once, fewer one at
// a time, every result with the bits of quant_dot_one.
template <class BX, class BY, int QK, class Block>
inline void quant_dot_upto4(int n, float * s, const void * vx, size_t bx, const void * vy, int n_rows,
                            const Block & proto) {
    GGML_ASSERT(n_rows >= 0 && n_rows <= 4);
    if (n_rows == 4) {
        Block b[4] = {proto, proto, proto, proto};
        quant_dot_rows<BX, BY, 4>(n / QK, s, vx, bx, vy, b);
        for (int r = 0; r < 4; ++r) {
            s[r] = b[r].finish(s[r]);
        }
        return;
    }
    for (int r = 0; r < n_rows; ++r) {
        s[r] = quant_dot_one<BX, BY, QK>(n, static_cast<const char *>(vx) + r * bx, vy, proto);
    }
}

// The traits' entry of a format with an AVX-512 form: the form this processor runs, chosen once.
typedef void (*quant_vec_dot_fn)(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by,
                                 int nrc);
static inline quant_vec_dot_fn quant_dot_form(quant_vec_dot_fn avx2, quant_vec_dot_fn avx512) {
    return quant_has_avx512_gfni_dots() ? avx512 : avx2;
}
