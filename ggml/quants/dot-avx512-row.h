// The row loop of the AVX-512 block dots, included only by their files (built with AVX-512 flags).
// Its float steps are those of quant_dot_row (dot-avx2.h) in the same order: per block one
// conversion of the eight lanes and one FMA by the block's scale, then the fold
// ((l0 + l4) + (l2 + l6)) + ((l1 + l5) + (l3 + l7)). Everything here has internal linkage, so no
// AVX-512 copy of a helper can be picked by the linker for the AVX2 code of the library.
#pragma once

#include "ggml-base.h"
#include "ggml-quants-blocks.h"

#include <immintrin.h>
#include <stdint.h>

namespace {

// A matrix-vector product reads its weights once, row after row, and a one-row dot keeps too few
// loads in flight behind its integer work to hide the memory's latency: the hardware prefetcher
// alone runs too close. Each block asks for its lines 8 KiB ahead (two to four rows of 4,096
// values) into L2; 2-4 KiB gained less, 16-32 KiB no more. A prefetch never faults, so one past
// the end of the weights is harmless.
constexpr uintptr_t k_row_prefetch_bytes = 8192;
// The several-row Q4_0 product reads four rows side by side: 2 KiB ahead into L1, as the AVX2
// several-row loop (k_quant_rows_prefetch_bytes in dot-avx2.h, which says why).
constexpr uintptr_t k_rows_prefetch_bytes = 2048;

// The lines of `bytes` bytes at p + ahead into L1 (locality 3) or L2 (locality 2).
template <uintptr_t ahead, size_t bytes, int locality = 3>
inline void avx512_prefetch(const void * p) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(p) + ahead;
#pragma GCC unroll 4
    for (uintptr_t offset = 0; offset < bytes; offset += 64) {
        __builtin_prefetch(reinterpret_cast<const char *>(at + offset), 0, locality);
    }
}

template <class BX>
inline void avx512_prefetch_ahead(const BX * x) {
    avx512_prefetch<k_row_prefetch_bytes, sizeof(BX), 2>(x);
}

// The eight exact integer lanes of one pair of blocks and the factor that scales them.
struct avx512_block_lanes {
    float   scale;
    __m256i lanes;
};

struct avx512_plain_step {
    float finish(float sum) const { return sum; }
};

inline float avx512_fold4(__m128 v) {
    const __m128 r = _mm_add_ps(v, _mm_movehl_ps(v, v));
    return _mm_cvtss_f32(_mm_add_ss(r, _mm_movehdup_ps(r)));
}

inline float avx512_fold8(__m256 v) {
    return avx512_fold4(_mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1)));
}

// Sixteen lanes holding two 32-value groups (one per 256-bit half) as the block's eight lanes.
// Integer sums are exact, so adding the halves gives the lanes the AVX2 steps form.
inline __m256i avx512_fold_groups(__m512i v) {
    return _mm256_add_epi32(_mm512_castsi512_si256(v), _mm512_extracti64x4_epi64(v, 1));
}

// Sixteen 16-bit multipliers (words 0..15 of m, the others unused) spread over a register: word w
// of the result is m[base + w / span].
template <int base, int span>
inline __m512i avx512_spread_words(__m512i m) {
    alignas(64) static constexpr int16_t idx[32] = {
        base + 0 / span,  base + 1 / span,  base + 2 / span,  base + 3 / span,  base + 4 / span,  base + 5 / span,
        base + 6 / span,  base + 7 / span,  base + 8 / span,  base + 9 / span,  base + 10 / span, base + 11 / span,
        base + 12 / span, base + 13 / span, base + 14 / span, base + 15 / span, base + 16 / span, base + 17 / span,
        base + 18 / span, base + 19 / span, base + 20 / span, base + 21 / span, base + 22 / span, base + 23 / span,
        base + 24 / span, base + 25 / span, base + 26 / span, base + 27 / span, base + 28 / span, base + 29 / span,
        base + 30 / span, base + 31 / span};
    return _mm512_permutexvar_epi16(_mm512_load_si512(idx), m);
}

// float(y.d) of the eight Q8_0 blocks at y (34 bytes apart: half-precision words 17 j); blocks
// 0..3 from bytes 0..127, blocks 4..7 from bytes 136..263, all inside the eight blocks.
inline __m256 activation_scales8(const block_q8_0 * y) {
    const char *  p   = reinterpret_cast<const char *>(y);
    const __m512i idx = _mm512_setr_epi64(0x0033002200110000, 0, 0, 0, 0, 0, 0, 0);
    const __m512i a   = _mm512_permutex2var_epi16(_mm512_loadu_si512(p), idx, _mm512_loadu_si512(p + 64));
    const __m512i b   = _mm512_permutex2var_epi16(_mm512_loadu_si512(p + 136), idx, _mm512_loadu_si512(p + 200));
    return _mm256_cvtph_ps(_mm_unpacklo_epi64(_mm512_castsi512_si128(a), _mm512_castsi512_si128(b)));
}

// float(y.d) * float(x.d) of the eight 32-value blocks at x of 18 bytes, the factor first (Q4_0,
// IQ4_NL: words 9 j, all within the first 128 of their 144 bytes).
template <class BX>
inline __m256 scale_products8(const BX * x, __m256 yd) {
    static_assert(sizeof(BX) == 18, "a half-precision factor and 16 code bytes per block");
    const char *  p   = reinterpret_cast<const char *>(x);
    const __m512i idx = _mm512_setr_epi64(0x001B001200090000, 0x003F0036002D0024, 0, 0, 0, 0, 0, 0);
    const __m512i d   = _mm512_permutex2var_epi16(_mm512_loadu_si512(p), idx, _mm512_loadu_si512(p + 64));
    return _mm256_mul_ps(yd, _mm256_cvtph_ps(_mm512_castsi512_si128(d)));
}

// The one-row product of a 256-value block step against Q8_K activations: a fresh copy of `proto`
// walks the n / QK_K blocks; its finish() adds the step's own terms to the folded sum.
template <class BX, class Step>
inline float avx512_dot_row(int n, const void * vx, const void * vy, const Step & proto) {
    const BX *         x    = static_cast<const BX *>(vx);
    const block_q8_K * y    = static_cast<const block_q8_K *>(vy);
    const int          nb   = n / QK_K;
    Step               step = proto;
    __m256             acc  = _mm256_setzero_ps();
    for (int i = 0; i < nb; ++i) {
        avx512_prefetch_ahead(x + i);
        const avx512_block_lanes b = step(x[i], y[i]);
        acc = _mm256_fmadd_ps(_mm256_set1_ps(b.scale), _mm256_cvtepi32_ps(b.lanes), acc);
    }
    return step.finish(avx512_fold8(acc));
}

// What the rows of a several-row product share of an activation block: the block itself, unless
// the step's format prepares more from it once per block (specialised beside that step).
template <class Step>
struct avx512_shared_activation {
    static const block_q8_K & of(const block_q8_K & y) { return y; }
};

// The same walk for R rows bx bytes apart against one activation row, four streams side by side:
// each row its own copy of `proto`, one FMA per block in block order and the one-row fold, so
// every s[r] has the bits of avx512_dot_row. Each row asks for its lines 2 KiB ahead into L1, as
// the other several-row products (k_rows_prefetch_bytes).
template <class BX, int R, class Step>
inline void avx512_dot_rows(int n, float * s, const void * vx, size_t bx, const void * vy, const Step & proto) {
    const block_q8_K * y  = static_cast<const block_q8_K *>(vy);
    const int          nb = n / QK_K;
    const BX *         x[R];
    Step               step[R];
    __m256             acc[R];
    for (int r = 0; r < R; ++r) {
        x[r]    = reinterpret_cast<const BX *>(static_cast<const char *>(vx) + r * bx);
        step[r] = proto;
        acc[r]  = _mm256_setzero_ps();
    }
    for (int i = 0; i < nb; ++i) {
        decltype(auto) shared = avx512_shared_activation<Step>::of(y[i]);
        // Unrolled, so every row has load instructions of its own (the hardware prefetcher
        // follows each instruction's stride).
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            avx512_prefetch<k_rows_prefetch_bytes, sizeof(BX)>(x[r] + i);
            const avx512_block_lanes b = step[r](x[r][i], shared);
            acc[r] = _mm256_fmadd_ps(_mm256_set1_ps(b.scale), _mm256_cvtepi32_ps(b.lanes), acc[r]);
        }
    }
    for (int r = 0; r < R; ++r) {
        s[r] = step[r].finish(avx512_fold8(acc[r]));
    }
}

// The several-row entry (ggml_vec_dot_rows_t) of a block step: 1 to 4 rows.
template <class BX, class Step>
inline void avx512_dot_upto4(int n, float * s, const void * vx, size_t bx, const void * vy, int n_rows, const Step & proto) {
    GGML_ASSERT(n_rows >= 0 && n_rows <= 4);
    switch (n_rows) {
        case 4: avx512_dot_rows<BX, 4>(n, s, vx, bx, vy, proto); break;
        case 3: avx512_dot_rows<BX, 3>(n, s, vx, bx, vy, proto); break;
        case 2: avx512_dot_rows<BX, 2>(n, s, vx, bx, vy, proto); break;
        case 1: avx512_dot_rows<BX, 1>(n, s, vx, bx, vy, proto); break;
        default: break;
    }
}

} // namespace
