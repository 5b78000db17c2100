// The several-row Q4_0 x Q8_0 product of matrix-vector products for processors with AVX-512 (BW,
// VL, VNNI, VBMI) and GFNI. Per block and row: the 32 codes from one broadcast load and one affine
// bit transform (low nibbles in the lower half, high nibbles in the upper), the eight lanes
// sum (nibble - 8) * y by one vpdpbusd started from -8 * (sum of y), which the rows share; the
// scale products of eight blocks at once (their half-precision factors gathered by one word
// permute), used as broadcast memory operands of the FMAs. Against the AVX2 step (dot-avx2.cpp)
// that is three integer instructions fewer per block and no scalar work; one thread's four rows
// are then bound by memory rather than by the core. The lanes are exact integers equal to the AVX2
// step's, the scale product is the same float multiplication and each row keeps one FMA per block
// in block order and the same fold: the results have the bits of ggml_vec_dot_q4_0_q8_0.
//
// Built with AVX-512 flags and called only where quant_has_avx512_gfni_dots() holds; nothing here
// may be shared with the AVX2 code (see dot-avx512-row.h).

// GCC 12's AVX-512 headers pass an undefined vector as the unused source of unmasked operations
// and then warn that it may be uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

#include "dot-avx512-row.h"
#include "dot-avx512.h"

namespace {

// Byte-wise bit matrices of the affine transform: result bit i takes source bit i (low nibble) or
// bit i + 4 (high nibble), the upper four bits are zero. Qwords 0-1 (the lower 16 bytes) give the
// low nibbles, qwords 2-3 the high ones.
constexpr long long k_low_nibble  = 0x0102040800000000;
constexpr long long k_high_nibble = 0x1020408000000000;

// Codes 0..15 of the block's 32 values, values 0..15 in the lower half and 16..31 in the upper.
inline __m256i q4_codes(const uint8_t * qs) {
    const __m256i b = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(qs)));
    return _mm256_gf2p8affine_epi64_epi8(b, _mm256_setr_epi64x(k_low_nibble, k_low_nibble, k_high_nibble, k_high_nibble), 0);
}

// -8 * (the sum of each lane's four activation codes): where every row's lanes start.
inline __m256i minus_8_sums(__m256i qy) {
    return _mm256_sub_epi32(_mm256_setzero_si256(), _mm256_dpbusd_epi32(_mm256_setzero_si256(), _mm256_set1_epi8(8), qy));
}

inline __m256 block_fma(const block_q4_0 & x, __m256i qy, __m256i start, const float & scale, __m256 acc) {
    const __m256i lanes = _mm256_dpbusd_epi32(start, q4_codes(x.qs), qy);
    return _mm256_fmadd_ps(_mm256_set1_ps(scale), _mm256_cvtepi32_ps(lanes), acc);
}

// R rows bx bytes apart against one activation row.
template <int R>
void q4_0_rows(int n, float * s, const void * vx, size_t bx, const void * vy) {
    const int          nb = n / QK8_0;
    const block_q8_0 * y  = static_cast<const block_q8_0 *>(vy);
    const block_q4_0 * x[R];
    __m256             acc[R];
    for (int r = 0; r < R; ++r) {
        x[r]   = reinterpret_cast<const block_q4_0 *>(static_cast<const char *>(vx) + r * bx);
        acc[r] = _mm256_setzero_ps();
    }
    alignas(32) float scale[R][8];
    int               i = 0;
    for (; i + 8 <= nb; i += 8) {
        const __m256 yd = activation_scales8(y + i);
        for (int r = 0; r < R; ++r) {
            _mm256_store_ps(scale[r], scale_products8(x[r] + i, yd));
            avx512_prefetch<k_rows_prefetch_bytes, sizeof(block_q4_0) * 8>(x[r] + i);
        }
        // Read back from memory: each FMA takes its scale as a broadcast operand, where the
        // compiler would otherwise spend a shuffle per block moving it out of the register.
        __asm__("" : "+m"(scale));
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j) {
            const __m256i qy    = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(y[i + j].qs));
            const __m256i start = minus_8_sums(qy);
            // Unrolled, so every row has load instructions of its own (the hardware prefetcher
            // follows each instruction's stride).
#pragma GCC unroll 4
            for (int r = 0; r < R; ++r) {
                acc[r] = block_fma(x[r][i + j], qy, start, scale[r][j], acc[r]);
            }
        }
    }
    for (; i < nb; ++i) {
        const __m256i qy    = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(y[i].qs));
        const __m256i start = minus_8_sums(qy);
        const float   yd    = GGML_FP16_TO_FP32(y[i].d);
        for (int r = 0; r < R; ++r) {
            const float product = yd * GGML_FP16_TO_FP32(x[r][i].d);
            acc[r] = block_fma(x[r][i], qy, start, product, acc[r]);
        }
    }
    for (int r = 0; r < R; ++r) {
        s[r] = avx512_fold8(acc[r]);
    }
}

} // namespace

void ggml_vec_dot_rows_q4_0_q8_0_avx512(int n, float * s, const void * vx, size_t bx, const void * vy, int n_rows) {
    GGML_ASSERT(n_rows >= 0 && n_rows <= 4);
    switch (n_rows) {
        case 4: q4_0_rows<4>(n, s, vx, bx, vy); break;
        case 3: q4_0_rows<3>(n, s, vx, bx, vy); break;
        case 2: q4_0_rows<2>(n, s, vx, bx, vy); break;
        case 1: q4_0_rows<1>(n, s, vx, bx, vy); break;
        default: break;
    }
}
