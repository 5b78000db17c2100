// The 32-value block formats Q4_0, Q4_1, Q5_0, Q5_1, Q8_0 and Q8_1: reference quantisers, the
// vectorised activation quantisers of Q8_0 and Q8_1, dequantisers, and the dot products with the
// activation partner (AVX2, with scalar references beside them). The f32 and f16 dots are in
// float-dots.cpp. Products that the format rounds once are written as explicit fused multiply-adds;
// the folder is compiled without contraction, so no other expression is fused behind our back.
#include "quants/blocks.h"

#include "simd-avx2.h"

#include <cmath>
#include <cstring>

namespace ggml_v3 {
namespace {

void min_max(const float * x, int n, float & min, float & max) {
    min = 3.4028235e38f;
    max = -3.4028235e38f;
    for (int j = 0; j < n; ++j) {
        min = x[j] < min ? x[j] : min;
        max = x[j] > max ? x[j] : max;
    }
}

uint32_t load_u32(const uint8_t * p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

void store_u32(uint8_t * p, uint32_t v) { std::memcpy(p, &v, sizeof(v)); }

// A block of subnormal size has a reciprocal scale past the float range, and codes formed with an
// infinite factor are undefined. Such a block is scaled up by this exact power of two first.
constexpr float k_scale_up = 18446744073709551616.0f; // 2^64

// num / den, a block's inverse scale. Where that is infinite (a block of subnormal size, whose codes
// formed with an infinite factor would be undefined) the block is scaled up by an exact 2^64 first:
// `up` is the factor its values take, left as it is otherwise.
float inverse_scale(float num, float den, float & up) {
    const float id = num / den;
    if (!std::isinf(id)) {
        return id;
    }
    up = k_scale_up;
    return num / (den * up);
}

// Q4_0 and Q5_0 share one shape: a symmetric scale from the signed maximum, quants offset by half
// their range. nmax is 8 or 16.
template <int nmax>
void quantize_symmetric(const float * x, ggml_v3_fp16_t & scale, int * q) {
    float amax;
    const float max = signed_max(x, 32, amax);
    const float d = max * (-1.0f / nmax);
    float up = 1.0f;
    const float id = d != 0.0f ? inverse_scale(-float(nmax), max, up) : 0.0f;
    scale = f2h(d);
    for (int j = 0; j < 32; ++j) {
        const int v = trunc_int(__builtin_fmaf(x[j] * up, id, nmax + 0.5f)); // the sum is above 0
        q[j] = v < 2 * nmax - 1 ? v : 2 * nmax - 1;
    }
}

// Q4_1 and Q5_1: scale and minimum from the range. inv_num is the numerator of the inverse scale.
template <int nmax>
void quantize_affine(const float * x, float inv_d, float inv_num, ggml_v3_fp16_t & scale, ggml_v3_fp16_t & minh,
                     int * q) {
    float min, max;
    min_max(x, 32, min, max);
    const float d = (max - min) * inv_d;
    float up = 1.0f;
    const float id = d != 0.0f ? inverse_scale(inv_num, max - min, up) : 0.0f;
    scale = f2h(d);
    minh = f2h(min);
    for (int j = 0; j < 32; ++j) {
        const int v = trunc_int(__builtin_fmaf((x[j] - min) * up, id, 0.5f));
        q[j] = v < nmax ? v : nmax;
    }
}

void pack_nibbles(const int * q, uint8_t * quants) {
    for (int i = 0; i < 16; ++i) {
        quants[i] = uint8_t((q[i] & 15) | (q[i + 16] & 15) << 4);
    }
}

uint32_t fifth_bits(const int * q) {
    uint32_t h = 0;
    for (int j = 0; j < 32; ++j) {
        h |= uint32_t((q[j] >> 4) & 1) << j;
    }
    return h;
}

void nibbles_of(const uint8_t * quants, int * q) {
    for (int i = 0; i < 16; ++i) {
        q[i] = quants[i] & 15;
        q[i + 16] = quants[i] >> 4;
    }
}

void add_fifth_bits(uint32_t h, int * q) {
    for (int j = 0; j < 32; ++j) {
        q[j] |= int((h >> j) & 1) << 4;
    }
}

// Reference Q8 block, nearest-away rounding; returns the scale.
float quantize_q8_ref(const float * x, int8_t * q) {
    float amax = 0.0f;
    for (int j = 0; j < 32; ++j) {
        amax = std::fmax(amax, std::fabs(x[j]));
    }
    const float d = amax * 0.007874016f;
    float up = 1.0f;
    const float id = d != 0.0f ? inverse_scale(127.0f, amax, up) : 0.0f;
    for (int j = 0; j < 32; ++j) {
        q[j] = int8_t(trunc_int(std::round(x[j] * up * id)));
    }
    return d;
}

// Vectorised Q8 block: the same amax, scale and products, rounded to nearest even by the processor.
float quantize_q8_avx2(const float * x, int8_t * q, int * sum) {
    const __m256 sign = _mm256_set1_ps(-0.0f);
    __m256 v[4];
    __m256 amax = _mm256_setzero_ps();
    for (int i = 0; i < 4; ++i) {
        v[i] = _mm256_loadu_ps(x + 8 * i);
        amax = _mm256_max_ps(amax, _mm256_andnot_ps(sign, v[i]));
    }
    const float max = simd::avx2::hmax_fold(amax);
    const float d = max * 0.007874016f;
    float scale_up = 1.0f;
    const float id = d != 0.0f ? inverse_scale(127.0f, max, scale_up) : 0.0f;
    const __m256 mul = _mm256_set1_ps(id);
    const __m256 up = _mm256_set1_ps(scale_up);
    int32_t lanes[32];
    for (int i = 0; i < 4; ++i) {
        const __m256i r = _mm256_cvtps_epi32(
            _mm256_round_ps(_mm256_mul_ps(_mm256_mul_ps(v[i], up), mul), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(lanes + 8 * i), r);
    }
    // The sum is taken over the stored codes: a lane of a not-a-number product holds the processor's
    // out-of-range value, whose sums would overflow and disagree with the codes kept.
    *sum = 0;
    for (int j = 0; j < 32; ++j) {
        q[j] = int8_t(lanes[j]);
        *sum += q[j];
    }
    return d;
}

// 32 nibbles as bytes 0..15, low nibbles first (elements 0..15, then 16..31).
__m256i unpack_nibbles(const uint8_t * quants) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(quants));
    const __m256i both = _mm256_set_m128i(_mm_srli_epi16(b, 4), b);
    return _mm256_and_si256(both, _mm256_set1_epi8(0x0F));
}

// Bit j of the word as byte j: 0xFF where set, 0 where clear.
__m256i spread_bits(uint32_t bits) {
    const __m256i shuf = _mm256_setr_epi64x(0x0000000000000000, 0x0101010101010101, 0x0202020202020202, 0x0303030303030303);
    __m256i b = _mm256_shuffle_epi8(_mm256_set1_epi32(int(bits)), shuf);
    const __m256i bit = _mm256_set1_epi64x(0x7fbfdfeff7fbfdfe);
    b = _mm256_or_si256(b, bit);
    return _mm256_cmpeq_epi8(b, _mm256_set1_epi64x(-1));
}

__m256i signed_dot(__m256i x, __m256i y) { return simd::avx2::dot_i8_sign_trick(_mm256_sign_epi8(x, x), x, y); }

} // namespace
} // namespace ggml_v3

using namespace ggml_v3;

extern "C" {

// ---- quantisers ----------------------------------------------------------------------------------

void ggml_v3_quantize_row_q4_0_reference(const float * x, void * vy, int k) {
    block_q4_0 * y = static_cast<block_q4_0 *>(vy);
    int q[32];
    for (int i = 0; i < k / QK4_0; ++i) {
        quantize_symmetric<8>(x + i * QK4_0, y[i].scale, q);
        pack_nibbles(q, y[i].quants);
    }
}

void ggml_v3_quantize_row_q4_1_reference(const float * x, void * vy, int k) {
    block_q4_1 * y = static_cast<block_q4_1 *>(vy);
    int q[32];
    for (int i = 0; i < k / QK4_1; ++i) {
        quantize_affine<15>(x + i * QK4_1, 0.06666667f, 14.999999f, y[i].scale, y[i].min, q);
        pack_nibbles(q, y[i].quants);
    }
}

void ggml_v3_quantize_row_q5_0_reference(const float * x, void * vy, int k) {
    block_q5_0 * y = static_cast<block_q5_0 *>(vy);
    int q[32];
    for (int i = 0; i < k / QK5_0; ++i) {
        quantize_symmetric<16>(x + i * QK5_0, y[i].scale, q);
        pack_nibbles(q, y[i].quants);
        store_u32(y[i].high_bits, fifth_bits(q));
    }
}

void ggml_v3_quantize_row_q5_1_reference(const float * x, void * vy, int k) {
    block_q5_1 * y = static_cast<block_q5_1 *>(vy);
    int q[32];
    for (int i = 0; i < k / QK5_1; ++i) {
        quantize_affine<31>(x + i * QK5_1, 0.032258064f, 31.0f, y[i].scale, y[i].min, q);
        pack_nibbles(q, y[i].quants);
        store_u32(y[i].high_bits, fifth_bits(q));
    }
}

void ggml_v3_quantize_row_q8_0_reference(const float * x, void * vy, int k) {
    block_q8_0 * y = static_cast<block_q8_0 *>(vy);
    for (int i = 0; i < k / QK8_0; ++i) {
        y[i].scale = f2h(quantize_q8_ref(x + i * QK8_0, y[i].quants));
    }
}

void ggml_v3_quantize_row_q8_1_reference(const float * x, void * vy, int k) {
    block_q8_1 * y = static_cast<block_q8_1 *>(vy);
    for (int i = 0; i < k / QK8_1; ++i) {
        const float d = quantize_q8_ref(x + i * QK8_1, y[i].quants);
        int sum = 0;
        for (int j = 0; j < QK8_1; ++j) {
            sum += y[i].quants[j];
        }
        y[i].scale = d;
        y[i].scaled_sum = d * float(sum);
    }
}

void ggml_v3_quantize_row_q4_0(const float * x, void * y, int k) { ggml_v3_quantize_row_q4_0_reference(x, y, k); }
void ggml_v3_quantize_row_q4_1(const float * x, void * y, int k) { ggml_v3_quantize_row_q4_1_reference(x, y, k); }
void ggml_v3_quantize_row_q5_0(const float * x, void * y, int k) { ggml_v3_quantize_row_q5_0_reference(x, y, k); }
void ggml_v3_quantize_row_q5_1(const float * x, void * y, int k) { ggml_v3_quantize_row_q5_1_reference(x, y, k); }

void ggml_v3_quantize_row_q8_0(const float * x, void * vy, int k) {
    block_q8_0 * y = static_cast<block_q8_0 *>(vy);
    int sum;
    for (int i = 0; i < k / QK8_0; ++i) {
        y[i].scale = f2h(quantize_q8_avx2(x + i * QK8_0, y[i].quants, &sum));
    }
}

void ggml_v3_quantize_row_q8_1(const float * x, void * vy, int k) {
    block_q8_1 * y = static_cast<block_q8_1 *>(vy);
    int sum;
    for (int i = 0; i < k / QK8_1; ++i) {
        const float d = quantize_q8_avx2(x + i * QK8_1, y[i].quants, &sum);
        y[i].scale = d;
        y[i].scaled_sum = d * float(sum);
    }
}

// ---- dequantisers --------------------------------------------------------------------------------

void ggml_v3_dequantize_row_q4_0(const void * vx, float * y, int k) {
    const block_q4_0 * x = static_cast<const block_q4_0 *>(vx);
    int q[32];
    for (int i = 0; i < k / QK4_0; ++i) {
        const float d = h2f(x[i].scale);
        nibbles_of(x[i].quants, q);
        for (int j = 0; j < 32; ++j) {
            y[i * 32 + j] = float(q[j] - 8) * d;
        }
    }
}

void ggml_v3_dequantize_row_q4_1(const void * vx, float * y, int k) {
    const block_q4_1 * x = static_cast<const block_q4_1 *>(vx);
    int q[32];
    for (int i = 0; i < k / QK4_1; ++i) {
        const float d = h2f(x[i].scale);
        const float m = h2f(x[i].min);
        nibbles_of(x[i].quants, q);
        for (int j = 0; j < 32; ++j) {
            y[i * 32 + j] = __builtin_fmaf(float(q[j]), d, m);
        }
    }
}

void ggml_v3_dequantize_row_q5_0(const void * vx, float * y, int k) {
    const block_q5_0 * x = static_cast<const block_q5_0 *>(vx);
    int q[32];
    for (int i = 0; i < k / QK5_0; ++i) {
        const float d = h2f(x[i].scale);
        nibbles_of(x[i].quants, q);
        add_fifth_bits(load_u32(x[i].high_bits), q);
        for (int j = 0; j < 32; ++j) {
            y[i * 32 + j] = float(q[j] - 16) * d;
        }
    }
}

void ggml_v3_dequantize_row_q5_1(const void * vx, float * y, int k) {
    const block_q5_1 * x = static_cast<const block_q5_1 *>(vx);
    int q[32];
    for (int i = 0; i < k / QK5_1; ++i) {
        const float d = h2f(x[i].scale);
        const float m = h2f(x[i].min);
        nibbles_of(x[i].quants, q);
        add_fifth_bits(load_u32(x[i].high_bits), q);
        for (int j = 0; j < 32; ++j) {
            y[i * 32 + j] = __builtin_fmaf(float(q[j]), d, m);
        }
    }
}

void ggml_v3_dequantize_row_q8_0(const void * vx, float * y, int k) {
    const block_q8_0 * x = static_cast<const block_q8_0 *>(vx);
    for (int i = 0; i < k / QK8_0; ++i) {
        const float d = h2f(x[i].scale);
        for (int j = 0; j < 32; ++j) {
            y[i * 32 + j] = float(x[i].quants[j]) * d;
        }
    }
}

// ---- dot products --------------------------------------------------------------------------------
// Each block's 32 integer products are summed exactly in 32-bit lanes, scaled by the product of
// the two scales and accumulated with fused multiply-adds into eight lanes, summed once per row.

void ggml_v3_vec_dot_q4_0_q8_0(int n, float * s, const void * vx, const void * vy) {
    const block_q4_0 * x = static_cast<const block_q4_0 *>(vx);
    const block_q8_0 * y = static_cast<const block_q8_0 *>(vy);
    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i < n / QK8_0; ++i) {
        const __m256i qx = _mm256_sub_epi8(unpack_nibbles(x[i].quants), _mm256_set1_epi8(8));
        const __m256i dot = signed_dot(qx, load32(y[i].quants));
        acc = _mm256_fmadd_ps(_mm256_set1_ps(h2f(x[i].scale) * h2f(y[i].scale)), _mm256_cvtepi32_ps(dot), acc);
    }
    *s = simd::avx2::hsum_fold(acc);
}

void ggml_v3_vec_dot_q4_1_q8_1(int n, float * s, const void * vx, const void * vy) {
    const block_q4_1 * x = static_cast<const block_q4_1 *>(vx);
    const block_q8_1 * y = static_cast<const block_q8_1 *>(vy);
    __m256 acc = _mm256_setzero_ps();
    float mins = 0.0f;
    for (int i = 0; i < n / QK8_1; ++i) {
        const __m256i dot = simd::avx2::dot_u8_i8(unpack_nibbles(x[i].quants), load32(y[i].quants));
        acc = _mm256_fmadd_ps(_mm256_set1_ps(h2f(x[i].scale) * y[i].scale), _mm256_cvtepi32_ps(dot), acc);
        mins += h2f(x[i].min) * y[i].scaled_sum;
    }
    *s = simd::avx2::hsum_fold(acc) + mins;
}

void ggml_v3_vec_dot_q5_0_q8_0(int n, float * s, const void * vx, const void * vy) {
    const block_q5_0 * x = static_cast<const block_q5_0 *>(vx);
    const block_q8_0 * y = static_cast<const block_q8_0 *>(vy);
    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i < n / QK8_0; ++i) {
        // q - 16 as a signed byte: the nibble, with 0xF0 added where the fifth bit is clear.
        const __m256i high = _mm256_andnot_si256(spread_bits(load_u32(x[i].high_bits)), _mm256_set1_epi8(char(0xF0)));
        const __m256i qx = _mm256_or_si256(unpack_nibbles(x[i].quants), high);
        const __m256i dot = signed_dot(qx, load32(y[i].quants));
        acc = _mm256_fmadd_ps(_mm256_set1_ps(h2f(x[i].scale) * h2f(y[i].scale)), _mm256_cvtepi32_ps(dot), acc);
    }
    *s = simd::avx2::hsum_fold(acc);
}

void ggml_v3_vec_dot_q5_1_q8_1(int n, float * s, const void * vx, const void * vy) {
    const block_q5_1 * x = static_cast<const block_q5_1 *>(vx);
    const block_q8_1 * y = static_cast<const block_q8_1 *>(vy);
    __m256 acc = _mm256_setzero_ps();
    float mins = 0.0f;
    for (int i = 0; i < n / QK8_1; ++i) {
        const __m256i high = _mm256_and_si256(spread_bits(load_u32(x[i].high_bits)), _mm256_set1_epi8(0x10));
        const __m256i qx = _mm256_or_si256(unpack_nibbles(x[i].quants), high);
        const __m256i dot = simd::avx2::dot_u8_i8(qx, load32(y[i].quants));
        acc = _mm256_fmadd_ps(_mm256_set1_ps(h2f(x[i].scale) * y[i].scale), _mm256_cvtepi32_ps(dot), acc);
        mins += h2f(x[i].min) * y[i].scaled_sum;
    }
    *s = simd::avx2::hsum_fold(acc) + mins;
}

void ggml_v3_vec_dot_q8_0_q8_0(int n, float * s, const void * vx, const void * vy) {
    const block_q8_0 * x = static_cast<const block_q8_0 *>(vx);
    const block_q8_0 * y = static_cast<const block_q8_0 *>(vy);
    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i < n / QK8_0; ++i) {
        const __m256i dot = signed_dot(load32(x[i].quants), load32(y[i].quants));
        acc = _mm256_fmadd_ps(_mm256_set1_ps(h2f(x[i].scale) * h2f(y[i].scale)), _mm256_cvtepi32_ps(dot), acc);
    }
    *s = simd::avx2::hsum_fold(acc);
}

} // extern "C"

// ---- scalar references ---------------------------------------------------------------------------

namespace ggml_v3 {
namespace {

// Σ_i dx_i · dy_i · Σ_j qx_ij · qy_ij (+ Σ_i mx_i · sy_i), with the weight quants decoded by
// `decode` (offset already applied) and the block scales by `scales`.
template <typename BX, typename BY, typename Decode, typename Scales>
float dot_blocks_ref(int n, const void * vx, const void * vy, Decode decode, Scales scales) {
    const BX * x = static_cast<const BX *>(vx);
    const BY * y = static_cast<const BY *>(vy);
    float sum = 0.0f;
    float mins = 0.0f;
    int q[32];
    for (int i = 0; i < n / 32; ++i) {
        decode(x[i], q);
        int isum = 0;
        for (int j = 0; j < 32; ++j) {
            isum += q[j] * y[i].quants[j];
        }
        float d, m;
        scales(x[i], y[i], d, m);
        sum += d * float(isum);
        mins += m;
    }
    return sum + mins;
}

} // namespace

float vec_dot_q4_0_q8_0_ref(int n, const void * x, const void * y) {
    return dot_blocks_ref<block_q4_0, block_q8_0>(
        n, x, y,
        [](const block_q4_0 & b, int * q) {
            nibbles_of(b.quants, q);
            for (int j = 0; j < 32; ++j) q[j] -= 8;
        },
        [](const block_q4_0 & a, const block_q8_0 & b, float & d, float & m) { d = h2f(a.scale) * h2f(b.scale); m = 0; });
}

float vec_dot_q4_1_q8_1_ref(int n, const void * x, const void * y) {
    return dot_blocks_ref<block_q4_1, block_q8_1>(
        n, x, y, [](const block_q4_1 & b, int * q) { nibbles_of(b.quants, q); },
        [](const block_q4_1 & a, const block_q8_1 & b, float & d, float & m) {
            d = h2f(a.scale) * b.scale;
            m = h2f(a.min) * b.scaled_sum;
        });
}

float vec_dot_q5_0_q8_0_ref(int n, const void * x, const void * y) {
    return dot_blocks_ref<block_q5_0, block_q8_0>(
        n, x, y,
        [](const block_q5_0 & b, int * q) {
            nibbles_of(b.quants, q);
            add_fifth_bits(load_u32(b.high_bits), q);
            for (int j = 0; j < 32; ++j) q[j] -= 16;
        },
        [](const block_q5_0 & a, const block_q8_0 & b, float & d, float & m) { d = h2f(a.scale) * h2f(b.scale); m = 0; });
}

float vec_dot_q5_1_q8_1_ref(int n, const void * x, const void * y) {
    return dot_blocks_ref<block_q5_1, block_q8_1>(
        n, x, y,
        [](const block_q5_1 & b, int * q) {
            nibbles_of(b.quants, q);
            add_fifth_bits(load_u32(b.high_bits), q);
        },
        [](const block_q5_1 & a, const block_q8_1 & b, float & d, float & m) {
            d = h2f(a.scale) * b.scale;
            m = h2f(a.min) * b.scaled_sum;
        });
}

float vec_dot_q8_0_q8_0_ref(int n, const void * x, const void * y) {
    return dot_blocks_ref<block_q8_0, block_q8_0>(
        n, x, y,
        [](const block_q8_0 & b, int * q) {
            for (int j = 0; j < 32; ++j) q[j] = b.quants[j];
        },
        [](const block_q8_0 & a, const block_q8_0 & b, float & d, float & m) { d = h2f(a.scale) * h2f(b.scale); m = 0; });
}

} // namespace ggml_v3
