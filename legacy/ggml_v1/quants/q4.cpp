// The v1 4-bit row formats. A row of n elements is nb = n / 32 blocks stored as separate arrays:
// Q4_0 keeps nb float scales, then nb groups of 16 bytes; Q4_1 nb minima, nb steps, then the
// groups. Byte j of group b holds element 32b + 2j in its low nibble and 32b + 2j + 1 in its high
// nibble. This is also the byte layout of Q4 tensors in the oldest GPT-J files, copied unchanged.
// Elements beyond the last whole block are neither written nor read.
#include "ggml_v1-impl.h"

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

constexpr int QK = 32;

// Nearest integer, halves away from zero, exact for every float. The truncation is the
// processor's: a plain conversion of the not-a-number products of infinite or not-a-number inputs
// would be undefined, this one gives INT_MIN for them.
int round_away(float v) { return _mm_cvtt_ss2si(_mm_set_ss(v + std::copysign(0.49999997f, v))); }

float load_f32(const uint8_t * p) {
    float f;
    memcpy(&f, p, sizeof(f));
    return f;
}

void store_f32(uint8_t * p, float f) { memcpy(p, &f, sizeof(f)); }

// A block whose range is subnormal has a reciprocal past the float range: quantities formed with
// an infinite factor are undefined. Such a block is scaled up by this exact power of two first.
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

int nibble(const uint8_t * group, int k) { return (group[k / 2] >> (4 * (k % 2))) & 0x0F; }

} // namespace

void ggml_v1_quantize_row_q4_0(const float * x, void * y, int n) {
    const int nb     = n / QK;
    auto *    scales = static_cast<uint8_t *>(y);
    uint8_t * groups = scales + 4 * nb;
    for (int b = 0; b < nb; ++b) {
        const float * xb   = x + QK * b;
        float         amax = 0.0f;
        for (int k = 0; k < QK; ++k) {
            amax = std::fmax(amax, std::fabs(xb[k]));
        }
        const float d     = amax * 0.14285715f;
        float       scale = 1.0f;
        const float id    = d != 0.0f ? inverse_scale(6.9999995f, amax, scale) : 0.0f;
        uint8_t packed[16];
        for (int j = 0; j < 16; ++j) {
            const int q0 = round_away(xb[2 * j] * scale * id) + 8;
            const int q1 = round_away(xb[2 * j + 1] * scale * id) + 8;
            packed[j]    = static_cast<uint8_t>((q0 & 0x0F) | ((q1 & 0x0F) << 4));
        }
        memcpy(groups + 16 * b, packed, sizeof(packed));
        store_f32(scales + 4 * b, d);
    }
}

void ggml_v1_quantize_row_q4_1(const float * x, void * y, int n) {
    const int nb     = n / QK;
    auto *    minima = static_cast<uint8_t *>(y);
    uint8_t * steps  = minima + 4 * nb;
    uint8_t * groups = minima + 8 * nb;
    for (int b = 0; b < nb; ++b) {
        const float * xb  = x + QK * b;
        float         min = 3.4028235e38f;
        float         max = -3.4028235e38f;
        for (int k = 0; k < QK; ++k) {
            min = xb[k] < min ? xb[k] : min;
            max = xb[k] > max ? xb[k] : max;
        }
        const float d     = (max - min) * 0.06666667f;
        float       scale = 1.0f;
        const float id    = d != 0.0f ? inverse_scale(14.999999f, max - min, scale) : 0.0f;
        uint8_t packed[16];
        for (int j = 0; j < 16; ++j) {
            const int q0 = round_away((xb[2 * j] - min) * scale * id);
            const int q1 = round_away((xb[2 * j + 1] - min) * scale * id);
            packed[j]    = static_cast<uint8_t>((q0 & 0x0F) | ((q1 & 0x0F) << 4));
        }
        memcpy(groups + 16 * b, packed, sizeof(packed));
        store_f32(minima + 4 * b, min);
        store_f32(steps + 4 * b, d);
    }
}

void ggml_v1_dequantize_row_q4_0(const void * x, float * y, int n) {
    const int       nb     = n / QK;
    const auto *    scales = static_cast<const uint8_t *>(x);
    const uint8_t * groups = scales + 4 * nb;
    for (int b = 0; b < nb; ++b) {
        const float d = load_f32(scales + 4 * b);
        for (int k = 0; k < QK; ++k) {
            y[QK * b + k] = static_cast<float>(nibble(groups + 16 * b, k) - 8) * d;
        }
    }
}

void ggml_v1_dequantize_row_q4_1(const void * x, float * y, int n) {
    const int       nb     = n / QK;
    const auto *    minima = static_cast<const uint8_t *>(x);
    const uint8_t * groups = minima + 8 * nb;
    for (int b = 0; b < nb; ++b) {
        const float m = load_f32(minima + 4 * b);
        const float d = load_f32(minima + 4 * nb + 4 * b);
        for (int k = 0; k < QK; ++k) {
            y[QK * b + k] = std::fma(static_cast<float>(nibble(groups + 16 * b, k)), d, m);
        }
    }
}

namespace {

// The 32 quantities of a group minus 8, as signed bytes (low nibbles, then high nibbles: both
// operands of a dot product are unpacked alike, so the pairing is kept).
__m256i unpack_centred(const uint8_t * group) {
    const __m128i v    = _mm_loadu_si128(reinterpret_cast<const __m128i *>(group));
    const __m128i mask = _mm_set1_epi8(0x0F);
    const __m128i lo   = _mm_and_si128(v, mask);
    const __m128i hi   = _mm_and_si128(_mm_srli_epi16(v, 4), mask);
    return _mm256_sub_epi8(_mm256_set_m128i(hi, lo), _mm256_set1_epi8(8));
}

// Sum of the 32 products of two groups, exact: |x| times y with x's sign, paired into 16 bits
// (at most 2 * 64), then into 32 bits.
int block_dot_q4_0(const uint8_t * xg, const uint8_t * yg) {
    const __m256i x   = unpack_centred(xg);
    const __m256i y   = unpack_centred(yg);
    const __m256i p16 = _mm256_maddubs_epi16(_mm256_sign_epi8(x, x), _mm256_sign_epi8(y, x));
    const __m256i p32 = _mm256_madd_epi16(p16, _mm256_set1_epi16(1));
    const __m128i s4  = _mm_add_epi32(_mm256_castsi256_si128(p32), _mm256_extracti128_si256(p32, 1));
    const __m128i s2  = _mm_add_epi32(s4, _mm_unpackhi_epi64(s4, s4));
    return _mm_cvtsi128_si32(_mm_add_epi32(s2, _mm_shuffle_epi32(s2, 1)));
}

} // namespace

// Per block an exact integer sum, scaled by both steps, added in block order.
void ggml_v1_vec_dot_q4_0(int n, float * s, const void * x, const void * y) {
    const int       nb  = n / QK;
    const auto *    xs  = static_cast<const uint8_t *>(x);
    const auto *    ys  = static_cast<const uint8_t *>(y);
    const uint8_t * xq  = xs + 4 * nb;
    const uint8_t * yq  = ys + 4 * nb;
    float           sum = 0.0f;
    for (int b = 0; b < nb; ++b) {
        sum += static_cast<float>(block_dot_q4_0(xq + 16 * b, yq + 16 * b)) * load_f32(xs + 4 * b) * load_f32(ys + 4 * b);
    }
    *s = sum;
}

void ggml_v1_vec_dot_q4_1(int n, float * s, const void * x, const void * y) {
    const int       nb  = n / QK;
    const auto *    xs  = static_cast<const uint8_t *>(x);
    const auto *    ys  = static_cast<const uint8_t *>(y);
    const uint8_t * xq  = xs + 8 * nb;
    const uint8_t * yq  = ys + 8 * nb;
    float           sum = 0.0f;
    for (int b = 0; b < nb; ++b) {
        const float mx = load_f32(xs + 4 * b);
        const float dx = load_f32(xs + 4 * nb + 4 * b);
        const float my = load_f32(ys + 4 * b);
        const float dy = load_f32(ys + 4 * nb + 4 * b);
        float       block = 0.0f;
        for (int k = 0; k < QK; ++k) {
            const float fx = std::fma(static_cast<float>(nibble(xq + 16 * b, k)), dx, mx);
            const float fy = std::fma(static_cast<float>(nibble(yq + 16 * b, k)), dy, my);
            block += fx * fy;
        }
        sum += block;
    }
    *s = sum;
}

void ggml_v1_vec_mad_q4_0(int n, float * y, const void * x, float v) {
    const int       nb     = n / QK;
    const auto *    scales = static_cast<const uint8_t *>(x);
    const uint8_t * groups = scales + 4 * nb;
    for (int b = 0; b < nb; ++b) {
        const float dv = load_f32(scales + 4 * b) * v;
        for (int k = 0; k < QK; ++k) {
            y[QK * b + k] = std::fma(static_cast<float>(nibble(groups + 16 * b, k) - 8), dv, y[QK * b + k]);
        }
    }
}

void ggml_v1_vec_mad_q4_1(int n, float * y, const void * x, float v) {
    const int       nb     = n / QK;
    const auto *    minima = static_cast<const uint8_t *>(x);
    const uint8_t * groups = minima + 8 * nb;
    for (int b = 0; b < nb; ++b) {
        const float m = load_f32(minima + 4 * b);
        const float d = load_f32(minima + 4 * nb + 4 * b);
        for (int k = 0; k < QK; ++k) {
            const float f = std::fma(static_cast<float>(nibble(groups + 16 * b, k)), d, m);
            y[QK * b + k] = std::fma(f, v, y[QK * b + k]);
        }
    }
}
