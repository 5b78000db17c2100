// Dot products of the lattice formats with Q8_K activations, AVX2. Per 32-value sub-block the grid
// rows are gathered into one vector, the signs moved onto the activation codes, byte products summed
// in pairs (maddubs) and pairs of pairs times the odd multiplier 2s + 1 (madd): lane k holds positions
// 4k..4k+3. Lanes stay exact integers over the block, then one conversion and one FMA per block;
// the result reduces the eight float lanes in a fixed order, so it is the same on every call.
#include "ggml-quants.h"
#include "dot-avx2.h"
#include "iq-blocks.h"
#include "lattice-grids.h"

#include "ggml-base.h"

#include <immintrin.h>
#include <cstring>

namespace {

inline __m256i load32(const int8_t * p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

// Bit j of byte b of the 32-bit word as 0xFF (set) or 0 in byte 8b + j.
inline __m256i sign_mask(uint32_t bits) {
    const __m256i spread = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1,
                                            2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3);
    const __m256i bit    = _mm256_set1_epi64x(0x8040201008040201LL);
    const __m256i v      = _mm256_shuffle_epi8(_mm256_set1_epi32((int) bits), spread);
    return _mm256_cmpeq_epi8(_mm256_and_si256(v, bit), bit);
}

// y negated where the mask is set (codes are -127..127, so the negation is exact).
inline __m256i negate_where(__m256i y, __m256i mask) {
    return _mm256_sub_epi8(_mm256_xor_si256(y, mask), mask);
}

// Lanes of unsigned magnitudes q times signed codes y, times 16-bit multipliers per lane half.
inline __m256i lanes(__m256i q, __m256i y, __m256i mult) {
    return _mm256_madd_epi16(_mm256_maddubs_epi16(q, y), mult);
}

inline __m256i mult_32(int s) {
    return _mm256_set1_epi16((short) (2 * s + 1));
}

inline __m256i mult_16_16(int s_lo, int s_hi) {
    return _mm256_set_m128i(_mm_set1_epi16((short) (2 * s_hi + 1)), _mm_set1_epi16((short) (2 * s_lo + 1)));
}

inline __m256i grid4(const uint64_t * grid, int i0, int i1, int i2, int i3) {
    return _mm256_set_epi64x((long long) grid[i3], (long long) grid[i2], (long long) grid[i1], (long long) grid[i0]);
}

inline __m256i grid8(const uint32_t * grid, const int * i) {
    return _mm256_set_epi32((int) grid[i[7]], (int) grid[i[6]], (int) grid[i[5]], (int) grid[i[4]],
                            (int) grid[i[3]], (int) grid[i[2]], (int) grid[i[1]], (int) grid[i[0]]);
}

inline __m256i ksigns4(uint32_t patterns) {
    return _mm256_set_epi64x((long long) ksigns_iq2xs_u64[(patterns >> 21) & 127],
                             (long long) ksigns_iq2xs_u64[(patterns >> 14) & 127],
                             (long long) ksigns_iq2xs_u64[(patterns >> 7) & 127],
                             (long long) ksigns_iq2xs_u64[patterns & 127]);
}

// The lanes of a block's eight sub-blocks, sub(ib) giving those of sub-block ib: alternate
// sub-blocks go into two integer sums (exact, so the order is free) to keep two independent
// chains in flight.
template <class Sub>
inline __m256i sub_block_lanes(Sub sub) {
    __m256i sum0 = _mm256_setzero_si256();
    __m256i sum1 = _mm256_setzero_si256();
    for (int ib = 0; ib < 8; ib += 2) {
        sum0 = _mm256_add_epi32(sum0, sub(ib));
        sum1 = _mm256_add_epi32(sum1, sub(ib + 1));
    }
    return _mm256_add_epi32(sum0, sum1);
}

// Shared loop of the five kernels without a shift term: sub_lanes(x, y, ib) gives the lanes of
// sub-block ib.
template <class Block, class SubLanes>
float dot_plain(int n, const void * vx, const void * vy, float factor, SubLanes sub_lanes) {
    return factor * quant_dot_row<Block, block_q8_K>(n / QK_K, vx, vy, [&](const Block & x, const block_q8_K & y) {
        const __m256i sums = sub_block_lanes([&](int ib) { return sub_lanes(x, y, ib); });
        return quant_scaled_lanes{GGML_FP16_TO_FP32(x.d) * y.d, sums};
    });
}

} // namespace

void ggml_vec_dot_iq2_xxs_q8_K(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    *s = dot_plain<block_iq2_xxs>(n, vx, vy, 0.125f, [](const block_iq2_xxs & x, const block_q8_K & y, int ib) {
        uint32_t aux[2];
        memcpy(aux, x.qs + 4 * ib, sizeof(aux));
        const __m256i q  = grid4(iq2xxs_grid, aux[0] & 255, (aux[0] >> 8) & 255, (aux[0] >> 16) & 255, aux[0] >> 24);
        const __m256i yv = _mm256_sign_epi8(load32(y.qs + 32 * ib), ksigns4(aux[1]));
        return lanes(q, yv, mult_32((int) (aux[1] >> 28)));
    });
}

void ggml_vec_dot_iq2_xs_q8_K(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    *s = dot_plain<block_iq2_xs>(n, vx, vy, 0.125f, [](const block_iq2_xs & x, const block_q8_K & y, int ib) {
        const uint16_t * q2 = x.qs + 4 * ib;
        const __m256i    q  = grid4(iq2xs_grid, q2[0] & 511, q2[1] & 511, q2[2] & 511, q2[3] & 511);
        const __m256i    sg = _mm256_set_epi64x((long long) ksigns_iq2xs_u64[q2[3] >> 9], (long long) ksigns_iq2xs_u64[q2[2] >> 9],
                                                (long long) ksigns_iq2xs_u64[q2[1] >> 9], (long long) ksigns_iq2xs_u64[q2[0] >> 9]);
        const __m256i yv = _mm256_sign_epi8(load32(y.qs + 32 * ib), sg);
        return lanes(q, yv, mult_16_16(x.scales[ib] & 15, x.scales[ib] >> 4));
    });
}

void ggml_vec_dot_iq2_s_q8_K(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    *s = dot_plain<block_iq2_s>(n, vx, vy, 0.125f, [](const block_iq2_s & x, const block_q8_K & y, int ib) {
        const uint8_t * qs = x.qs + 4 * ib;
        const int       h  = x.qh[ib];
        const __m256i   q  = grid4(iq2s_grid, qs[0] | (h & 3) << 8, qs[1] | ((h >> 2) & 3) << 8,
                                   qs[2] | ((h >> 4) & 3) << 8, qs[3] | ((h >> 6) & 3) << 8);
        uint32_t signs;
        memcpy(&signs, x.qs + 32 + 4 * ib, sizeof(signs));
        const __m256i yv = negate_where(load32(y.qs + 32 * ib), sign_mask(signs));
        return lanes(q, yv, mult_16_16(x.scales[ib] & 15, x.scales[ib] >> 4));
    });
}

void ggml_vec_dot_iq3_xxs_q8_K(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    *s = dot_plain<block_iq3_xxs>(n, vx, vy, 0.25f, [](const block_iq3_xxs & x, const block_q8_K & y, int ib) {
        int idx[8];
        for (int k = 0; k < 8; ++k) {
            idx[k] = x.qs[8 * ib + k];
        }
        uint32_t aux;
        memcpy(&aux, x.qs + 64 + 4 * ib, sizeof(aux));
        const __m256i yv = _mm256_sign_epi8(load32(y.qs + 32 * ib), ksigns4(aux));
        return lanes(grid8(iq3xxs_grid, idx), yv, mult_32((int) (aux >> 28)));
    });
}

void ggml_vec_dot_iq3_s_q8_K(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    *s = dot_plain<block_iq3_s>(n, vx, vy, 1.0f, [](const block_iq3_s & x, const block_q8_K & y, int ib) {
        int idx[8];
        for (int k = 0; k < 8; ++k) {
            idx[k] = x.qs[8 * ib + k] | ((x.qh[ib] >> k) & 1) << 8;
        }
        uint32_t signs;
        memcpy(&signs, x.signs + 4 * ib, sizeof(signs));
        const __m256i yv  = negate_where(load32(y.qs + 32 * ib), sign_mask(signs));
        const int     nib = (x.scales[ib / 2] >> (4 * (ib % 2))) & 15;
        return lanes(grid8(iq3s_grid, idx), yv, mult_32(nib));
    });
}

void ggml_vec_dot_iq1_s_q8_K(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    const __m256i ones = _mm256_set1_epi8(1);
    float         C    = 0.0f;
    const auto block = [&](const block_iq1_s & x, const block_q8_K & y) {
        int           T     = 0;
        const __m256i sums  = sub_block_lanes([&](int ib) {
            const uint8_t * qs = x.qs + 4 * ib;
            const int       qh = x.qh[ib];
            const __m256i   g  = grid4(iq1s_grid, qs[0] | (qh & 7) << 8, qs[1] | ((qh >> 3) & 7) << 8,
                                       qs[2] | ((qh >> 6) & 7) << 8, qs[3] | ((qh >> 9) & 7) << 8);
            // The grid's signed -1, 0, +1 moved onto the codes; magnitude 1 multiplies nothing.
            const __m256i prod  = _mm256_sign_epi8(load32(y.qs + 32 * ib), g);
            const int     m     = 2 * ((qh >> 12) & 7) + 1;
            const int     sigma = qh & 0x8000 ? -1 : 1;
            T += m * sigma * (y.bsums[2 * ib] + y.bsums[2 * ib + 1]);
            return lanes(ones, prod, _mm256_set1_epi16((short) m));
        });
        const float S = GGML_FP16_TO_FP32(x.d) * y.d;
        C             = C + (float) T * S;
        return quant_scaled_lanes{S, sums};
    };
    const float sum = quant_dot_row<block_iq1_s, block_q8_K>(n / QK_K, vx, vy, block);
    *s = sum + 0.125f * C;
}

void ggml_vec_dot_iq1_m_q8_K(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    const block_iq1_m * x    = static_cast<const block_iq1_m *>(vx);
    const block_q8_K *  y    = static_cast<const block_q8_K *>(vy);
    const __m256i       ones = _mm256_set1_epi8(1);
    __m256              acc  = _mm256_setzero_ps();
    __m256              acc2 = _mm256_setzero_ps();
    for (int b = 0; b < n / QK_K; ++b) {
        uint16_t sc[4];
        memcpy(sc, x[b].scales, sizeof(sc));
        const ggml_fp16_t h = (ggml_fp16_t) ((sc[0] >> 12) | ((sc[1] >> 8) & 0x00F0) | ((sc[2] >> 4) & 0x0F00) | (sc[3] & 0xF000));
        __m256i sum[2]   = {_mm256_setzero_si256(), _mm256_setzero_si256()};
        __m256i shift[2] = {_mm256_setzero_si256(), _mm256_setzero_si256()};
        for (int ib = 0; ib < 8; ++ib) {
            const uint8_t * qs  = x[b].qs + 4 * ib;
            const int       qh0 = x[b].qh[2 * ib];
            const int       qh1 = x[b].qh[2 * ib + 1];
            const __m256i   g   = grid4(iq1s_grid, qs[0] | (qh0 & 7) << 8, qs[1] | ((qh0 >> 4) & 7) << 8,
                                        qs[2] | (qh1 & 7) << 8, qs[3] | ((qh1 >> 4) & 7) << 8);
            const __m256i yv   = load32(y[b].qs + 32 * ib);
            const __m256i mult = mult_16_16((sc[ib / 2] >> (6 * (ib % 2))) & 7, (sc[ib / 2] >> (6 * (ib % 2) + 3)) & 7);
            sum[ib & 1] = _mm256_add_epi32(sum[ib & 1], lanes(ones, _mm256_sign_epi8(yv, g), mult));
            // Shift signs per group of eight: bit 3 or bit 7 of the group's qh byte.
            const __m256i sigma = _mm256_set_epi64x(qh1 & 0x80 ? -1LL : 0x0101010101010101LL, qh1 & 0x08 ? -1LL : 0x0101010101010101LL,
                                                    qh0 & 0x80 ? -1LL : 0x0101010101010101LL, qh0 & 0x08 ? -1LL : 0x0101010101010101LL);
            shift[ib & 1] = _mm256_add_epi32(shift[ib & 1], lanes(ones, _mm256_sign_epi8(yv, sigma), mult));
        }
        const __m256 S = _mm256_set1_ps(y[b].d * GGML_FP16_TO_FP32(h));
        acc            = _mm256_fmadd_ps(S, _mm256_cvtepi32_ps(_mm256_add_epi32(sum[0], sum[1])), acc);
        acc2           = _mm256_fmadd_ps(S, _mm256_cvtepi32_ps(_mm256_add_epi32(shift[0], shift[1])), acc2);
    }
    *s = simd::avx2::hsum_fold(acc) + 0.125f * simd::avx2::hsum_fold(acc2);
}
