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

void quantize_row_q4_0_reference(const float * x, block_q4_0 * y, int64_t k) {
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

void quantize_row_q5_0_reference(const float * x, block_q5_0 * y, int64_t k) {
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

void quantize_row_q4_1_reference(const float * x, block_q4_1 * y, int64_t k) {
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

void quantize_row_q5_1_reference(const float * x, block_q5_1 * y, int64_t k) {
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

void quantize_row_q8_0_reference(const float * x, block_q8_0 * y, int64_t k) {
    for (int64_t i = 0; i < k / QK8_0; ++i, x += QK8_0) {
        float id;
        const float d = q8_scale(x, id);
        y[i].d = GGML_FP32_TO_FP16(d);
        for (int j = 0; j < 32; ++j) {
            y[i].qs[j] = q8_code(x[j] * id);
        }
    }
}

void quantize_row_q8_1_reference(const float * x, block_q8_1 * y, int64_t k) {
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

} // namespace

void quantize_row_q8_0(const float * x, void * vy, int64_t k) {
    block_q8_0 * y = (block_q8_0 *) vy;
    for (int64_t i = 0; i < k / QK8_0; ++i) {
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
