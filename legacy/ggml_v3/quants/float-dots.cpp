// The single- and half-precision dot products: 32 running partial sums (four groups of eight lanes,
// lane l of group g taking the elements 8g + l modulo 32) over the first n rounded down to 32, then
// the remaining products. The f16 dot adds its tail in double precision.
#include "quants/blocks.h"

namespace {

// Partial sums of the first n32 products, reduced to one float.
template <typename Load>
float sum_of_32_lanes(int n32, Load load) {
    __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    for (int i = 0; i < n32; i += 32) {
        for (int g = 0; g < 4; ++g) {
            __m256 x, y;
            load(i + 8 * g, x, y);
            acc[g] = _mm256_fmadd_ps(x, y, acc[g]);
        }
    }
    const __m256 r = _mm256_add_ps(_mm256_add_ps(acc[0], acc[2]), _mm256_add_ps(acc[1], acc[3]));
    __m128 h = _mm_add_ps(_mm256_castps256_ps128(r), _mm256_extractf128_ps(r, 1));
    h = _mm_add_ps(h, _mm_movehl_ps(h, h));
    return _mm_cvtss_f32(_mm_add_ss(h, _mm_movehdup_ps(h)));
}

} // namespace

extern "C" {

void ggml_v3_vec_dot_f32(int n, float * s, const void * vx, const void * vy) {
    const float * x = static_cast<const float *>(vx);
    const float * y = static_cast<const float *>(vy);
    const int n32 = n & ~31;
    float sum = sum_of_32_lanes(n32, [&](int i, __m256 & a, __m256 & b) {
        a = _mm256_loadu_ps(x + i);
        b = _mm256_loadu_ps(y + i);
    });
    for (int i = n32; i < n; ++i) {
        sum += x[i] * y[i];
    }
    *s = sum;
}

void ggml_v3_vec_dot_f16(int n, float * s, const void * vx, const void * vy) {
    const ggml_v3_fp16_t * x = static_cast<const ggml_v3_fp16_t *>(vx);
    const ggml_v3_fp16_t * y = static_cast<const ggml_v3_fp16_t *>(vy);
    const int n32 = n & ~31;
    double sum = sum_of_32_lanes(n32, [&](int i, __m256 & a, __m256 & b) {
        a = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(x + i)));
        b = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(y + i)));
    });
    for (int i = n32; i < n; ++i) {
        sum += double(ggml_v3::h2f(x[i]) * ggml_v3::h2f(y[i]));
    }
    *s = float(sum);
}

} // extern "C"

namespace ggml_v3 {

float vec_dot_f32_ref(int n, const void * vx, const void * vy) {
    const float * x = static_cast<const float *>(vx);
    const float * y = static_cast<const float *>(vy);
    double sum = 0.0;
    for (int i = 0; i < n; ++i) {
        sum += double(x[i]) * double(y[i]);
    }
    return float(sum);
}

float vec_dot_f16_ref(int n, const void * vx, const void * vy) {
    const ggml_v3_fp16_t * x = static_cast<const ggml_v3_fp16_t *>(vx);
    const ggml_v3_fp16_t * y = static_cast<const ggml_v3_fp16_t *>(vy);
    double sum = 0.0;
    for (int i = 0; i < n; ++i) {
        sum += double(h2f(x[i])) * double(h2f(y[i]));
    }
    return float(sum);
}

} // namespace ggml_v3
