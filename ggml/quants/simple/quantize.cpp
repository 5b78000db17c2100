// Reference quantisers of Q4_0, Q4_1, Q5_0, Q5_1, Q8_0 and Q8_1, and the vectorised activation
// quantisers of Q8_0 and Q8_1 (one rounded quotient 127 / amax, halves to even: a valid encoding
// that can differ from the reference in the last bit, which the dot products never notice).
#include "ggml-base.h"
#include "block-codes.h"
#include "ggml-quants-blocks.h"
#include "scale-search.h"
#include "simd-avx2.h"

#include <immintrin.h>
#include <math.h>

namespace {

// Q4_0 and Q5_0: the first value of largest magnitude maps to code 0, so d carries its sign.
template <int nmax>
float symmetric_scale(const float * x, float & inv) {
    float amax = 0.0f;
    float max = 0.0f;
    for (int j = 0; j < 32; ++j) {
        if (amax < fabsf(x[j])) {
            amax = fabsf(x[j]);
            max = x[j];
        }
    }
    const float d = max * (nmax == 8 ? -0.125f : -0.0625f);
    inv = d != 0.0f ? 1.0f / d : 0.0f;
    return d;
}

// The low byte of the truncated code, as a signed value, limited above.
inline uint8_t code_min(int t, int hi) {
    const int v = (int8_t) t;
    return (uint8_t) (v < hi ? v : hi);
}

inline void min_max(const float * x, float & min, float & max) {
    min = 3.4028235e38f;
    max = -3.4028235e38f;
    for (int j = 0; j < 32; ++j) {
        if (x[j] < min) {
            min = x[j];
        }
        if (x[j] > max) {
            max = x[j];
        }
    }
}

inline float q8_scale(const float * x, float & inv) {
    float amax = 0.0f;
    for (int j = 0; j < 32; ++j) {
        const float ax = fabsf(x[j]);
        amax = amax > ax ? amax : ax;
    }
    const float d = amax / 127.0f;
    inv = d != 0.0f ? 1.0f / d : 0.0f;
    return d;
}

inline int8_t q8_code(float v) {
    return (int8_t) trunc_to_int(roundf(v));
}

} // namespace

void quantize_row_q4_0_reference(const float * x, void * vy, int64_t k) {
    block_q4_0 * y = (block_q4_0 *) vy;
    for (int64_t i = 0; i < k / QK4_0; ++i, x += QK4_0) {
        float id;
        const float d = symmetric_scale<8>(x, id);
        y[i].d = GGML_FP32_TO_FP16(d);
        for (int j = 0; j < 16; ++j) {
            const uint8_t c0 = code_min(trunc_to_int(x[j] * id + 8.5f), 15);
            const uint8_t c1 = code_min(trunc_to_int(x[j + 16] * id + 8.5f), 15);
            y[i].qs[j] = (uint8_t) (c0 | (c1 << 4));
        }
    }
}

void quantize_row_q5_0_reference(const float * x, void * vy, int64_t k) {
    block_q5_0 * y = (block_q5_0 *) vy;
    for (int64_t i = 0; i < k / QK5_0; ++i, x += QK5_0) {
        float id;
        const float d = symmetric_scale<16>(x, id);
        y[i].d = GGML_FP32_TO_FP16(d);
        uint8_t codes[32];
        for (int j = 0; j < 32; ++j) {
            codes[j] = code_min(trunc_to_int(x[j] * id + 16.5f), 31);
        }
        store_block_codes<true>(y[i], codes);
    }
}

void quantize_row_q4_1_reference(const float * x, void * vy, int64_t k) {
    block_q4_1 * y = (block_q4_1 *) vy;
    for (int64_t i = 0; i < k / QK4_1; ++i, x += QK4_1) {
        float min, max;
        min_max(x, min, max);
        const float d = (max - min) / 15.0f;
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        y[i].d = GGML_FP32_TO_FP16(d);
        y[i].m = GGML_FP32_TO_FP16(min);
        for (int j = 0; j < 16; ++j) {
            const uint8_t c0 = code_min(trunc_to_int((x[j] - min) * id + 0.5f), 15);
            const uint8_t c1 = code_min(trunc_to_int((x[j + 16] - min) * id + 0.5f), 15);
            y[i].qs[j] = (uint8_t) (c0 | (c1 << 4));
        }
    }
}

void quantize_row_q5_1_reference(const float * x, void * vy, int64_t k) {
    block_q5_1 * y = (block_q5_1 *) vy;
    for (int64_t i = 0; i < k / QK5_1; ++i, x += QK5_1) {
        float min, max;
        min_max(x, min, max);
        const float d = (max - min) / 31.0f;
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        y[i].d = GGML_FP32_TO_FP16(d);
        y[i].m = GGML_FP32_TO_FP16(min);
        uint8_t codes[32];
        for (int j = 0; j < 32; ++j) {
            codes[j] = (uint8_t) trunc_to_int((x[j] - min) * id + 0.5f);
        }
        store_block_codes<true>(y[i], codes);
    }
}

void quantize_row_q8_0_reference(const float * x, void * vy, int64_t k) {
    block_q8_0 * y = (block_q8_0 *) vy;
    for (int64_t i = 0; i < k / QK8_0; ++i, x += QK8_0) {
        float id;
        const float d = q8_scale(x, id);
        y[i].d = GGML_FP32_TO_FP16(d);
        for (int j = 0; j < 32; ++j) {
            y[i].qs[j] = q8_code(x[j] * id);
        }
    }
}

void quantize_row_q8_1_reference(const float * x, void * vy, int64_t k) {
    block_q8_1 * y = (block_q8_1 *) vy;
    for (int64_t i = 0; i < k / QK8_1; ++i, x += QK8_1) {
        float id;
        const float d = q8_scale(x, id);
        y[i].d = GGML_FP32_TO_FP16(d);
        int sum = 0;
        for (int j = 0; j < 32; ++j) {
            y[i].qs[j] = q8_code(x[j] * id);
            sum += y[i].qs[j];
        }
        y[i].s = GGML_FP32_TO_FP16((float) sum * d);
    }
}

void quantize_row_q4_0(const float * x, void * y, int64_t k) {
    quantize_row_q4_0_reference(x, (block_q4_0 *) y, k);
}

void quantize_row_q4_1(const float * x, void * y, int64_t k) {
    quantize_row_q4_1_reference(x, (block_q4_1 *) y, k);
}

void quantize_row_q5_0(const float * x, void * y, int64_t k) {
    quantize_row_q5_0_reference(x, (block_q5_0 *) y, k);
}

void quantize_row_q5_1(const float * x, void * y, int64_t k) {
    quantize_row_q5_1_reference(x, (block_q5_1 *) y, k);
}

namespace {

// One block of 32 activations: d = amax / 127 and the codes, in value order. Returns the sum of the
// 32-bit codes before narrowing (Q8_1 keeps it).
inline int q8_block_avx2(const float * x, ggml_fp16_t * d_out, int8_t * qs, float * d_f32) {
    const __m256 sign = _mm256_set1_ps(-0.0f);
    __m256 v0 = _mm256_loadu_ps(x);
    __m256 v1 = _mm256_loadu_ps(x + 8);
    __m256 v2 = _mm256_loadu_ps(x + 16);
    __m256 v3 = _mm256_loadu_ps(x + 24);
    __m256 m = _mm256_max_ps(_mm256_max_ps(_mm256_andnot_ps(sign, v0), _mm256_andnot_ps(sign, v1)),
                             _mm256_max_ps(_mm256_andnot_ps(sign, v2), _mm256_andnot_ps(sign, v3)));
    const float amax = simd::avx2::hmax_fold(m);

    const float d = amax / 127.0f;
    *d_out = GGML_FP32_TO_FP16(d);
    *d_f32 = d;
    const __m256 mul = _mm256_set1_ps(amax != 0.0f ? 127.0f / amax : 0.0f);

    const int round = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
    __m256i i0 = _mm256_cvtps_epi32(_mm256_round_ps(_mm256_mul_ps(v0, mul), round));
    __m256i i1 = _mm256_cvtps_epi32(_mm256_round_ps(_mm256_mul_ps(v1, mul), round));
    __m256i i2 = _mm256_cvtps_epi32(_mm256_round_ps(_mm256_mul_ps(v2, mul), round));
    __m256i i3 = _mm256_cvtps_epi32(_mm256_round_ps(_mm256_mul_ps(v3, mul), round));

    const __m256i s = _mm256_add_epi32(_mm256_add_epi32(i0, i1), _mm256_add_epi32(i2, i3));
    __m128i s4 = _mm_add_epi32(_mm256_extracti128_si256(s, 1), _mm256_castsi256_si128(s));
    s4 = _mm_add_epi32(s4, _mm_unpackhi_epi64(s4, s4));
    s4 = _mm_add_epi32(s4, _mm_shuffle_epi32(s4, 1));

    // The packs work within 128-bit halves; one permutation restores value order.
    i0 = _mm256_packs_epi32(i0, i1);
    i2 = _mm256_packs_epi32(i2, i3);
    i0 = _mm256_packs_epi16(i0, i2);
    i0 = _mm256_permutevar8x32_epi32(i0, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    _mm256_storeu_si256((__m256i *) qs, i0);
    return _mm_cvtsi128_si32(s4);
}

// The largest magnitudes of eight blocks (m[b]: the lane maxima of block b), in block order, each
// reduced as hmax_fold reduces one (high half against low, then pairs, then the last two, every max
// with the same operands first), so NaNs fall out of each block as they do one block at a time.
inline __m256 hmax_fold8(const __m256 * m) {
    __m256 r[4]; // blocks 2p (low half) and 2p + 1 (high half), four lanes each
    for (int p = 0; p < 4; ++p) {
        r[p] = _mm256_max_ps(_mm256_permute2f128_ps(m[2 * p], m[2 * p + 1], 0x31),
                             _mm256_permute2f128_ps(m[2 * p], m[2 * p + 1], 0x20));
    }
    __m256 u[2]; // low half: blocks 4p, 4p + 2, two lanes each; high half: 4p + 1, 4p + 3
    for (int p = 0; p < 2; ++p) {
        u[p] = _mm256_max_ps(_mm256_shuffle_ps(r[2 * p], r[2 * p + 1], _MM_SHUFFLE(1, 0, 1, 0)),
                             _mm256_shuffle_ps(r[2 * p], r[2 * p + 1], _MM_SHUFFLE(3, 2, 3, 2)));
    }
    // Blocks 0, 2, 4, 6 in the low half, 1, 3, 5, 7 in the high one.
    const __m256 f = _mm256_max_ps(_mm256_shuffle_ps(u[0], u[1], _MM_SHUFFLE(2, 0, 2, 0)),
                                   _mm256_shuffle_ps(u[0], u[1], _MM_SHUFFLE(3, 1, 3, 1)));
    return _mm256_permutevar8x32_ps(f, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// The scales of eight consecutive Q8_0 blocks: d in half precision and the multiplier 127 / amax
// (0 for an all-zero block), lane for lane what q8_block_avx2 computes.
struct q8_0_scales {
    alignas(32) float    mul[8];
    alignas(16) uint16_t d[8];
};

inline void q8_0_scales_of(const float * x, q8_0_scales & sc) {
    const __m256 sign = _mm256_set1_ps(-0.0f);
    __m256 m[8];
    for (int b = 0; b < 8; ++b) {
        const float * p = x + b * QK8_0;
        m[b] = _mm256_max_ps(
            _mm256_max_ps(_mm256_andnot_ps(sign, _mm256_loadu_ps(p)), _mm256_andnot_ps(sign, _mm256_loadu_ps(p + 8))),
            _mm256_max_ps(_mm256_andnot_ps(sign, _mm256_loadu_ps(p + 16)), _mm256_andnot_ps(sign, _mm256_loadu_ps(p + 24))));
    }
    const __m256 amax = hmax_fold8(m);
    const __m256 d    = _mm256_div_ps(amax, _mm256_set1_ps(127.0f));
    _mm_store_si128((__m128i *) sc.d, _mm256_cvtps_ph(d, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    // Unordered: a NaN maximum gives a NaN multiplier, as amax != 0 does.
    const __m256 is_nonzero = _mm256_cmp_ps(amax, _mm256_setzero_ps(), _CMP_NEQ_UQ);
    _mm256_store_ps(sc.mul, _mm256_and_ps(is_nonzero, _mm256_div_ps(_mm256_set1_ps(127.0f), amax)));
}

// The 32 codes of one block, as q8_block_avx2 narrows them.
inline void q8_0_codes(const float * x, __m256 mul, int8_t * qs) {
    const int round = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
    __m256i i0 = _mm256_cvtps_epi32(_mm256_round_ps(_mm256_mul_ps(_mm256_loadu_ps(x), mul), round));
    __m256i i1 = _mm256_cvtps_epi32(_mm256_round_ps(_mm256_mul_ps(_mm256_loadu_ps(x + 8), mul), round));
    __m256i i2 = _mm256_cvtps_epi32(_mm256_round_ps(_mm256_mul_ps(_mm256_loadu_ps(x + 16), mul), round));
    __m256i i3 = _mm256_cvtps_epi32(_mm256_round_ps(_mm256_mul_ps(_mm256_loadu_ps(x + 24), mul), round));
    i0 = _mm256_packs_epi32(i0, i1);
    i2 = _mm256_packs_epi32(i2, i3);
    i0 = _mm256_packs_epi16(i0, i2);
    i0 = _mm256_permutevar8x32_epi32(i0, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    _mm256_storeu_si256((__m256i *) qs, i0);
}

} // namespace

// Eight blocks at a time: one reduction and two vector divisions for all eight scales instead of a
// chain of horizontal steps and two divisions per block; the next eight's scales are computed before
// this eight's codes, so the processor overlaps their latency with the codes' work.
void quantize_row_q8_0(const float * x, void * vy, int64_t k) {
    block_q8_0 *  y  = (block_q8_0 *) vy;
    const int64_t nb = k / QK8_0;
    const int64_t n8 = nb / 8;
    q8_0_scales   sc[2];
    if (n8 > 0) {
        q8_0_scales_of(x, sc[0]);
    }
    for (int64_t g = 0; g < n8; ++g) {
        if (g + 1 < n8) {
            q8_0_scales_of(x + (g + 1) * 8 * QK8_0, sc[(g + 1) & 1]);
        }
        const q8_0_scales & c = sc[g & 1];
        for (int b = 0; b < 8; ++b) {
            const int64_t i = g * 8 + b;
            y[i].d          = c.d[b];
            q8_0_codes(x + i * QK8_0, _mm256_broadcast_ss(c.mul + b), y[i].qs);
        }
    }
    for (int64_t i = n8 * 8; i < nb; ++i) {
        float d;
        q8_block_avx2(x + i * QK8_0, &y[i].d, y[i].qs, &d);
    }
}

void quantize_row_q8_1(const float * x, void * vy, int64_t k) {
    block_q8_1 * y = (block_q8_1 *) vy;
    for (int64_t i = 0; i < k / QK8_1; ++i) {
        float d;
        const int sum = q8_block_avx2(x + i * QK8_1, &y[i].d, y[i].qs, &d);
        y[i].s = GGML_FP32_TO_FP16((float) sum * d);
    }
}
