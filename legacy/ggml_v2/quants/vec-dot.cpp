// The v2 quantised dot products (AVX2): one 32-value step per iteration, the weight codes expanded to
// 32 bytes in row order (nibbles by masks and byte interleaves, fifth bits by a byte shuffle), eight
// exact 32-bit sums of four neighbouring byte products, scaled into one 8-lane accumulator by fused
// multiply-adds and folded in the order of the scalar references (vec-dot-ref.cpp), which they match
// bit for bit. Minimum terms are summed apart, in scalar, once per step.
#include "quants/v2-blocks.h"

#include "simd-avx2.h"

namespace ggml_v2 {
namespace {

using simd_t = simd::avx2;

// A function, not a namespace-scope constant: a static initialiser would run vector code at load,
// before the library has checked the processor.
inline __m128i low4() { return _mm_set1_epi8(15); }

// Codes of a 32-value block from its 16 packed bytes, value j in byte j.
__m256i nibbles_newer(const uint8_t * qs) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(qs));
    return _mm256_set_m128i(_mm_and_si128(_mm_srli_epi16(b, 4), low4()), _mm_and_si128(b, low4()));
}

__m256i nibbles_legacy(const uint8_t * qs) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(qs));
    const __m128i lo = _mm_and_si128(b, low4());
    const __m128i hi = _mm_and_si128(_mm_srli_epi16(b, 4), low4());
    return _mm256_set_m128i(_mm_unpackhi_epi8(lo, hi), _mm_unpacklo_epi8(lo, hi));
}

// Two consecutive 16-value legacy blocks as one step.
__m256i nibbles_legacy_pair(const uint8_t * qs_a, const uint8_t * qs_b) {
    uint64_t a, b;
    memcpy(&a, qs_a, 8);
    memcpy(&b, qs_b, 8);
    const __m128i v = _mm_set_epi64x(int64_t(b), int64_t(a));
    const __m128i lo = _mm_and_si128(v, low4());
    const __m128i hi = _mm_and_si128(_mm_srli_epi16(v, 4), low4());
    return _mm256_set_m128i(_mm_unpackhi_epi8(lo, hi), _mm_unpacklo_epi8(lo, hi));
}

// 0x10 in byte j where bit j of the word is set.
__m256i fifth_bits(const uint8_t * qh) {
    const uint32_t h = load_qh(qh);
    const __m256i spread = _mm256_shuffle_epi8(_mm256_set1_epi32(int(h)),
                                               _mm256_setr_epi64x(0x0000000000000000, 0x0101010101010101,
                                                                  0x0202020202020202, 0x0303030303030303));
    const __m256i bit = _mm256_set1_epi64x(int64_t(0x8040201008040201));
    return _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_and_si256(spread, bit), bit), _mm256_set1_epi8(0x10));
}

__m256i load_codes(const int8_t * qs) { return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(qs)); }

__m256 scaled(__m256 acc, __m256 s, __m256i sums) { return _mm256_fmadd_ps(s, _mm256_cvtepi32_ps(sums), acc); }

// Signed weights w - offset (offset 8 or 16) against activation codes.
__m256i signed_sums(__m256i codes, int offset, const int8_t * a) {
    return simd_t::dot_i8(_mm256_sub_epi8(codes, _mm256_set1_epi8(char(offset))), load_codes(a));
}

template <__m256i (*nibbles)(const uint8_t *)> float q4_0_q8_0(int n, const void * vx, const void * vy) {
    const auto * x = static_cast<const ggml_v2_block_q4_0 *>(vx);
    const auto * y = static_cast<const ggml_v2_block_q8_0 *>(vy);
    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i < n / 32; ++i) {
        acc = scaled(acc, _mm256_set1_ps(x[i].d * y[i].d), signed_sums(nibbles(x[i].qs), 8, y[i].qs));
    }
    return simd_t::hsum_fold(acc);
}

template <__m256i (*nibbles)(const uint8_t *)> float q5_0_q8_0(int n, const void * vx, const void * vy) {
    const auto * x = static_cast<const ggml_v2_block_q5_0 *>(vx);
    const auto * y = static_cast<const ggml_v2_block_q8_0 *>(vy);
    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i < n / 32; ++i) {
        const __m256i codes = _mm256_or_si256(nibbles(x[i].qs), fifth_bits(x[i].qh));
        acc = scaled(acc, _mm256_set1_ps(h2f(x[i].d) * y[i].d), signed_sums(codes, 16, y[i].qs));
    }
    return simd_t::hsum_fold(acc);
}

} // namespace
} // namespace ggml_v2

using namespace ggml_v2;

void ggml_v2_vec_dot_q4_0_q8_0(int n, float * s, const void * vx, const void * vy) {
    *s = q4_0_q8_0<nibbles_newer>(n, vx, vy);
}
void ggml_v2_vec_dot_q4_0_q8_0_v2(int n, float * s, const void * vx, const void * vy) {
    *s = q4_0_q8_0<nibbles_legacy>(n, vx, vy);
}
void ggml_v2_vec_dot_q5_0_q8_0(int n, float * s, const void * vx, const void * vy) {
    *s = q5_0_q8_0<nibbles_newer>(n, vx, vy);
}
void ggml_v2_vec_dot_q5_0_q8_0_v2(int n, float * s, const void * vx, const void * vy) {
    *s = q5_0_q8_0<nibbles_legacy>(n, vx, vy);
}

void ggml_v2_vec_dot_q8_0_q8_0(int n, float * s, const void * vx, const void * vy) {
    const auto * x = static_cast<const ggml_v2_block_q8_0 *>(vx);
    const auto * y = static_cast<const ggml_v2_block_q8_0 *>(vy);
    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i < n / 32; ++i) {
        acc = scaled(acc, _mm256_set1_ps(x[i].d * y[i].d), simd_t::dot_i8(load_codes(x[i].qs), load_codes(y[i].qs)));
    }
    *s = simd_t::hsum_fold(acc);
}

// The codes of the types with a minimum are below 32, so they multiply as unsigned bytes.
void ggml_v2_vec_dot_q4_1_q8_1(int n, float * s, const void * vx, const void * vy) {
    const auto * x = static_cast<const ggml_v2_block_q4_1 *>(vx);
    const auto * y = static_cast<const ggml_v2_block_q8_1 *>(vy);
    __m256 acc = _mm256_setzero_ps();
    float m = 0.0f;
    for (int i = 0; i < n / 32; ++i) {
        acc = scaled(acc, _mm256_set1_ps(x[i].d * y[i].d), simd_t::dot_u8_i8(nibbles_newer(x[i].qs), load_codes(y[i].qs)));
        m = __builtin_fmaf(x[i].m, y[i].s, m);
    }
    *s = simd_t::hsum_fold(acc) + m;
}

void ggml_v2_vec_dot_q5_1_q8_1(int n, float * s, const void * vx, const void * vy) {
    const auto * x = static_cast<const ggml_v2_block_q5_1 *>(vx);
    const auto * y = static_cast<const ggml_v2_block_q8_1 *>(vy);
    __m256 acc = _mm256_setzero_ps();
    float m = 0.0f;
    for (int i = 0; i < n / 32; ++i) {
        const __m256i codes = _mm256_or_si256(nibbles_newer(x[i].qs), fifth_bits(x[i].qh));
        acc = scaled(acc, _mm256_set1_ps(h2f(x[i].d) * y[i].d), simd_t::dot_u8_i8(codes, load_codes(y[i].qs)));
        m = __builtin_fmaf(h2f(x[i].m), y[i].s, m);
    }
    *s = simd_t::hsum_fold(acc) + m;
}

void ggml_v2_vec_dot_q4_1_q8_1b_v2(int n, float * s, const void * vx, const void * vy) {
    const auto * x = static_cast<const ggml_v2_block_q4_1 *>(vx);
    const auto * y = static_cast<const ggml_v2_block_q8_1b *>(vy);
    __m256 acc = _mm256_setzero_ps();
    float m = 0.0f;
    for (int i = 0; i < n / 32; ++i) {
        acc = scaled(acc, _mm256_set1_ps(x[i].d * y[i].d), simd_t::dot_u8_i8(nibbles_legacy(x[i].qs), load_codes(y[i].qs)));
        const float t = y[i].s0 + y[i].s1;
        m = __builtin_fmaf(t, x[i].m, m);
    }
    *s = simd_t::hsum_fold(acc) + m;
}

void ggml_v2_vec_dot_q5_1_q8_1b_v2(int n, float * s, const void * vx, const void * vy) {
    const auto * x = static_cast<const ggml_v2_block_q5_1 *>(vx);
    const auto * y = static_cast<const ggml_v2_block_q8_1b *>(vy);
    __m256 acc = _mm256_setzero_ps();
    float m = 0.0f;
    for (int i = 0; i < n / 32; ++i) {
        const __m256i codes = _mm256_or_si256(nibbles_legacy(x[i].qs), fifth_bits(x[i].qh));
        acc = scaled(acc, _mm256_set1_ps(h2f(x[i].d) * y[i].d), simd_t::dot_u8_i8(codes, load_codes(y[i].qs)));
        const float t = y[i].s0 + y[i].s1;
        m = __builtin_fmaf(t, h2f(x[i].m), m);
    }
    *s = simd_t::hsum_fold(acc) + m;
}

// Two 16-value weight blocks per activation block: the first block's scale takes sums 0..3, the
// second's sums 4..7.
void ggml_v2_vec_dot_q4_2_q8_0_v2(int n, float * s, const void * vx, const void * vy) {
    const auto * x = static_cast<const ggml_v2_block_q4_2 *>(vx);
    const auto * y = static_cast<const ggml_v2_block_q8_0 *>(vy);
    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i < n / 32; ++i) {
        const __m256 scale = _mm256_set_m128(_mm_set1_ps(h2f(x[2 * i + 1].d) * y[i].d), _mm_set1_ps(h2f(x[2 * i].d) * y[i].d));
        acc = scaled(acc, scale, signed_sums(nibbles_legacy_pair(x[2 * i].qs, x[2 * i + 1].qs), 8, y[i].qs));
    }
    *s = simd_t::hsum_fold(acc);
}

void ggml_v2_vec_dot_q4_3_q8_1b_v2(int n, float * s, const void * vx, const void * vy) {
    const auto * x = static_cast<const ggml_v2_block_q4_3 *>(vx);
    const auto * y = static_cast<const ggml_v2_block_q8_1b *>(vy);
    __m256 acc = _mm256_setzero_ps();
    float m = 0.0f;
    for (int i = 0; i < n / 32; ++i) {
        const __m256 scale = _mm256_set_m128(_mm_set1_ps(h2f(x[2 * i + 1].d) * y[i].d), _mm_set1_ps(h2f(x[2 * i].d) * y[i].d));
        const __m256i codes = nibbles_legacy_pair(x[2 * i].qs, x[2 * i + 1].qs);
        acc = scaled(acc, scale, simd_t::dot_u8_i8(codes, load_codes(y[i].qs)));
        const float u = h2f(x[2 * i + 1].m) * y[i].s1;
        const float v = __builtin_fmaf(y[i].s0, h2f(x[2 * i].m), u);
        m = m + v;
    }
    *s = simd_t::hsum_fold(acc) + m;
}
