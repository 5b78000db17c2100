// The quantisers of the nine v2 block types in both layouts: the reference ones the model quantisers
// call, and the row ones the kernels call (most forward to their reference; the 8-bit activation
// quantisers are vectorised, the legacy Q4_0 and Q4_1 ones round ties to even). Each block's scale
// and codes follow the formats' rounding exactly: a product rounded once is an explicit fused
// multiply-add and the folder is compiled without contraction, so no other expression is fused.
#include "quants/v2-blocks.h"

#include "simd-avx2.h"

namespace ggml_v2 {
namespace {

// The first value of largest magnitude, sign included; 0 for an all-zero block.
float signed_max(const float * x, int n) {
    float amax = 0.0f;
    float max = 0.0f;
    for (int j = 0; j < n; ++j) {
        const float a = __builtin_fabsf(x[j]);
        if (a > amax) {
            amax = a;
            max = x[j];
        }
    }
    return max;
}

// A value of largest magnitude, the positive one when a positive and a negative value tie.
float pick_max(const float * x, int n) {
    float lo = 3.4028235e38f;
    float hi = -3.4028235e38f;
    for (int j = 0; j < n; ++j) {
        lo = x[j] < lo ? x[j] : lo;
        hi = x[j] > hi ? x[j] : hi;
    }
    return __builtin_fabsf(lo) <= hi ? hi : lo;
}

void min_max(const float * x, int n, float & min, float & max) {
    min = 3.4028235e38f;
    max = -3.4028235e38f;
    for (int j = 0; j < n; ++j) {
        min = x[j] < min ? x[j] : min;
        max = x[j] > max ? x[j] : max;
    }
}

// A block whose scale is subnormal has a reciprocal past the float range, and codes formed with an
// infinite factor are meaningless. Such a block is scaled up by this exact power of two first.
constexpr float k_scale_up = 18446744073709551616.0f; // 2^64

// num / den, a block's inverse scale. Where that is infinite (a block of subnormal size, whose codes
// formed with an infinite factor would be undefined) the block is scaled up by an exact 2^64 first:
// `up` is the factor its values take, left as it is otherwise.
float inverse_scale(float num, float den, float & up) {
    const float id = num / den;
    if (!__builtin_isinf(id)) {
        return id;
    }
    up = k_scale_up;
    return num / (den * up);
}

// How a code is formed from the scaled value.
enum class rounding {
    fused_trunc, // trunc(fma(v, id, offset + 0.5))
    away,        // rha(v * id) + offset
    even,        // rhe(v * id) + offset
};

template <rounding R> int code_of(float v, float id, int offset) {
    switch (R) {
    case rounding::fused_trunc: return trunc_int(__builtin_fmaf(v, id, float(offset) + 0.5f));
    case rounding::away:        return round_away(v * id) + offset;
    case rounding::even:        return round_even(v * id) + offset;
    }
    return 0;
}

// Q4_0, Q4_2 and Q5_0: a symmetric scale d = base / -nmax from a value of largest magnitude, codes
// offset by nmax and clamped to 2 nmax - 1 (only the code of -base's side can reach 2 nmax). The
// legacy Q4_0 row quantiser tests its base for zero, the others their d. Returns d.
template <int QK, int nmax, rounding R, bool use_pick> float quantize_symmetric(const float * x, int * q) {
    const float base = use_pick ? pick_max(x, QK) : signed_max(x, QK);
    const float d = base * (-1.0f / float(nmax));
    float scale = 1.0f;
    const float id = (use_pick ? base : d) != 0.0f ? inverse_scale(-float(nmax), base, scale) : 0.0f;
    for (int j = 0; j < QK; ++j) {
        const int v = code_of<R>(x[j] * scale, id, nmax);
        q[j] = v < 2 * nmax - 1 ? v : 2 * nmax - 1;
    }
    return d;
}

// Q4_1, Q4_3 and Q5_1: scale and minimum from the range; the 4-bit newer one clamps to 15.
template <int QK, rounding R, bool clamp15> float quantize_affine(const float * x, float inv_levels, float levels,
                                                                   float & min, int * q) {
    float max;
    min_max(x, QK, min, max);
    const float d = (max - min) * inv_levels;
    float scale = 1.0f;
    const float id = d != 0.0f ? inverse_scale(levels, max - min, scale) : 0.0f;
    for (int j = 0; j < QK; ++j) {
        const int v = code_of<R>((x[j] - min) * scale, id, 0);
        q[j] = clamp15 && v > 15 ? 15 : v;
    }
    return d;
}

uint32_t fifth_bits(const int * q) {
    uint32_t h = 0;
    for (int j = 0; j < 32; ++j) {
        h |= uint32_t((q[j] >> 4) & 1) << j;
    }
    return h;
}

constexpr float inv15 = 0.06666667f;  // the single nearest 1/15
constexpr float lvl15 = 14.999999f;   // the largest single below 15
constexpr float inv31 = 0.032258064f; // the single nearest 1/31
constexpr float inv127 = 0.007874016f;

template <layout L, rounding R> void q4_0_rows(const float * x, void * vy, int k) {
    auto * y = static_cast<ggml_v2_block_q4_0 *>(vy);
    int q[32];
    for (int i = 0; i < k / QK4_0; ++i) {
        y[i].d = quantize_symmetric<32, 8, R, false>(x + i * 32, q);
        pack_nibbles<L, 32>(q, y[i].qs);
    }
}

template <layout L, rounding R> void q4_1_rows(const float * x, void * vy, int k) {
    auto * y = static_cast<ggml_v2_block_q4_1 *>(vy);
    int q[32];
    for (int i = 0; i < k / QK4_1; ++i) {
        y[i].d = quantize_affine<32, R, L == layout::newer>(x + i * 32, inv15, lvl15, y[i].m, q);
        pack_nibbles<L, 32>(q, y[i].qs);
    }
}

template <layout L> void q5_0_rows(const float * x, void * vy, int k) {
    auto * y = static_cast<ggml_v2_block_q5_0 *>(vy);
    int q[32];
    for (int i = 0; i < k / QK5_0; ++i) {
        y[i].d = f2h(quantize_symmetric<32, 16, rounding::fused_trunc, false>(x + i * 32, q));
        store_qh(y[i].qh, fifth_bits(q));
        pack_nibbles<L, 32>(q, y[i].qs);
    }
}

template <layout L> void q5_1_rows(const float * x, void * vy, int k) {
    auto * y = static_cast<ggml_v2_block_q5_1 *>(vy);
    int q[32];
    for (int i = 0; i < k / QK5_1; ++i) {
        float min;
        y[i].d = f2h(quantize_affine<32, rounding::fused_trunc, false>(x + i * 32, inv31, 31.0f, min, q));
        y[i].m = f2h(min);
        store_qh(y[i].qh, fifth_bits(q));
        pack_nibbles<L, 32>(q, y[i].qs);
    }
}

// The 8-bit references: nearest with ties away from zero, zero test on d. Returns d; sum gets the
// exact sums of codes 0..15 and 16..31.
float quantize_q8_ref(const float * x, int8_t * q, int sum[2]) {
    float amax = 0.0f;
    for (int j = 0; j < 32; ++j) {
        const float a = __builtin_fabsf(x[j]);
        amax = a > amax ? a : amax;
    }
    const float d = amax * inv127;
    float scale = 1.0f;
    const float id = d != 0.0f ? inverse_scale(127.0f, amax, scale) : 0.0f;
    sum[0] = sum[1] = 0;
    for (int j = 0; j < 32; ++j) {
        q[j] = int8_t(round_away(x[j] * scale * id));
        sum[j / 16] += q[j];
    }
    return d;
}

// The 8-bit row quantisers, the activation side of every quantised product: the same scale, ties to
// even by the processor's rounding, zero test on amax.
float quantize_q8_avx2(const float * x, int8_t * q, int sum[2]) {
    __m256 v[4];
    __m256 amax = _mm256_setzero_ps();
    for (int i = 0; i < 4; ++i) {
        v[i] = _mm256_loadu_ps(x + 8 * i);
        amax = _mm256_max_ps(amax, simd::avx2::abs(v[i]));
    }
    const float max = simd::avx2::hmax_fold(amax);
    const float d = max * inv127;
    float scale = 1.0f;
    const float inv = max != 0.0f ? inverse_scale(127.0f, max, scale) : 0.0f;
    const __m256 id = _mm256_set1_ps(inv);
    const __m256 up = _mm256_set1_ps(scale);
    __m256i c[4];
    for (int i = 0; i < 4; ++i) {
        c[i] = _mm256_cvtps_epi32(_mm256_round_ps(_mm256_mul_ps(_mm256_mul_ps(v[i], up), id),
                                                  _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    }
    // Packing interleaves the 128-bit halves; the permutation restores the value order.
    const __m256i w = _mm256_packs_epi16(_mm256_packs_epi32(c[0], c[1]), _mm256_packs_epi32(c[2], c[3]));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(q),
                        _mm256_permutevar8x32_epi32(w, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
    // The sums are those of the stored codes: a lane of a not-a-number product holds the processor's
    // out-of-range value, which the packing saturates but a sum of the lanes would add (and overflow).
    sum[0] = sum[1] = 0;
    for (int j = 0; j < 32; ++j) {
        sum[j / 16] += q[j];
    }
    return d;
}

template <float (*quantize)(const float *, int8_t *, int *)> void q8_0_rows(const float * x, void * vy, int k) {
    auto * y = static_cast<ggml_v2_block_q8_0 *>(vy);
    int sum[2];
    for (int i = 0; i < k / QK8_0; ++i) {
        y[i].d = quantize(x + i * 32, y[i].qs, sum);
    }
}

template <float (*quantize)(const float *, int8_t *, int *)> void q8_1_rows(const float * x, void * vy, int k) {
    auto * y = static_cast<ggml_v2_block_q8_1 *>(vy);
    int sum[2];
    for (int i = 0; i < k / QK8_1; ++i) {
        y[i].d = quantize(x + i * 32, y[i].qs, sum);
        y[i].s = y[i].d * float(sum[0] + sum[1]);
    }
}

template <float (*quantize)(const float *, int8_t *, int *)> void q8_1b_rows(const float * x, void * vy, int k) {
    auto * y = static_cast<ggml_v2_block_q8_1b *>(vy);
    int sum[2];
    for (int i = 0; i < k / QK8_1; ++i) {
        y[i].d = quantize(x + i * 32, y[i].qs, sum);
        y[i].s0 = y[i].d * float(sum[0]);
        y[i].s1 = y[i].d * float(sum[1]);
    }
}

} // namespace
} // namespace ggml_v2

using ggml_v2::layout;
using ggml_v2::rounding;

// Newer layout.
void ggml_v2_quantize_row_q4_0_reference(const float * x, void * y, int k) {
    ggml_v2::q4_0_rows<layout::newer, rounding::fused_trunc>(x, y, k);
}
void ggml_v2_quantize_row_q4_1_reference(const float * x, void * y, int k) {
    ggml_v2::q4_1_rows<layout::newer, rounding::fused_trunc>(x, y, k);
}
void ggml_v2_quantize_row_q5_0_reference(const float * x, void * y, int k) { ggml_v2::q5_0_rows<layout::newer>(x, y, k); }
void ggml_v2_quantize_row_q5_1_reference(const float * x, void * y, int k) { ggml_v2::q5_1_rows<layout::newer>(x, y, k); }
void ggml_v2_quantize_row_q8_0_reference(const float * x, void * y, int k) {
    ggml_v2::q8_0_rows<ggml_v2::quantize_q8_ref>(x, y, k);
}
void ggml_v2_quantize_row_q8_1_reference(const float * x, void * y, int k) {
    ggml_v2::q8_1_rows<ggml_v2::quantize_q8_ref>(x, y, k);
}
void ggml_v2_quantize_row_q4_0(const float * x, void * y, int k) { ggml_v2_quantize_row_q4_0_reference(x, y, k); }
void ggml_v2_quantize_row_q4_1(const float * x, void * y, int k) { ggml_v2_quantize_row_q4_1_reference(x, y, k); }
void ggml_v2_quantize_row_q5_0(const float * x, void * y, int k) { ggml_v2_quantize_row_q5_0_reference(x, y, k); }
void ggml_v2_quantize_row_q5_1(const float * x, void * y, int k) { ggml_v2_quantize_row_q5_1_reference(x, y, k); }
void ggml_v2_quantize_row_q8_0(const float * x, void * y, int k) { ggml_v2::q8_0_rows<ggml_v2::quantize_q8_avx2>(x, y, k); }
void ggml_v2_quantize_row_q8_1(const float * x, void * y, int k) { ggml_v2::q8_1_rows<ggml_v2::quantize_q8_avx2>(x, y, k); }

// Legacy layout.
void ggml_v2_quantize_row_q4_0_reference_v2(const float * x, void * y, int k) {
    ggml_v2::q4_0_rows<layout::legacy, rounding::away>(x, y, k);
}
void ggml_v2_quantize_row_q4_0_v2(const float * x, void * vy, int k) {
    auto * y = static_cast<ggml_v2_block_q4_0 *>(vy);
    int q[32];
    for (int i = 0; i < k / QK4_0; ++i) {
        y[i].d = ggml_v2::quantize_symmetric<32, 8, rounding::even, true>(x + i * 32, q);
        ggml_v2::pack_nibbles<layout::legacy, 32>(q, y[i].qs);
    }
}
void ggml_v2_quantize_row_q4_1_reference_v2(const float * x, void * y, int k) {
    ggml_v2::q4_1_rows<layout::legacy, rounding::away>(x, y, k);
}
void ggml_v2_quantize_row_q4_1_v2(const float * x, void * y, int k) {
    ggml_v2::q4_1_rows<layout::legacy, rounding::even>(x, y, k);
}
void ggml_v2_quantize_row_q4_2_reference_v2(const float * x, void * vy, int k) {
    auto * y = static_cast<ggml_v2_block_q4_2 *>(vy);
    int q[16];
    for (int i = 0; i < k / QK4_2; ++i) {
        y[i].d = ggml_v2::f2h(ggml_v2::quantize_symmetric<16, 8, rounding::fused_trunc, false>(x + i * 16, q));
        ggml_v2::pack_nibbles<layout::legacy, 16>(q, y[i].qs);
    }
}
void ggml_v2_quantize_row_q4_3_reference_v2(const float * x, void * vy, int k) {
    auto * y = static_cast<ggml_v2_block_q4_3 *>(vy);
    int q[16];
    for (int i = 0; i < k / QK4_3; ++i) {
        float min;
        y[i].d = ggml_v2::f2h(
            ggml_v2::quantize_affine<16, rounding::fused_trunc, false>(x + i * 16, ggml_v2::inv15, ggml_v2::lvl15, min, q));
        y[i].m = ggml_v2::f2h(min);
        ggml_v2::pack_nibbles<layout::legacy, 16>(q, y[i].qs);
    }
}
void ggml_v2_quantize_row_q5_0_reference_v2(const float * x, void * y, int k) { ggml_v2::q5_0_rows<layout::legacy>(x, y, k); }
void ggml_v2_quantize_row_q5_1_reference_v2(const float * x, void * y, int k) { ggml_v2::q5_1_rows<layout::legacy>(x, y, k); }
void ggml_v2_quantize_row_q8_1b_reference_v2(const float * x, void * y, int k) {
    ggml_v2::q8_1b_rows<ggml_v2::quantize_q8_ref>(x, y, k);
}
void ggml_v2_quantize_row_q4_2_v2(const float * x, void * y, int k) { ggml_v2_quantize_row_q4_2_reference_v2(x, y, k); }
void ggml_v2_quantize_row_q4_3_v2(const float * x, void * y, int k) { ggml_v2_quantize_row_q4_3_reference_v2(x, y, k); }
void ggml_v2_quantize_row_q5_0_v2(const float * x, void * y, int k) { ggml_v2_quantize_row_q5_0_reference_v2(x, y, k); }
void ggml_v2_quantize_row_q5_1_v2(const float * x, void * y, int k) { ggml_v2_quantize_row_q5_1_reference_v2(x, y, k); }
void ggml_v2_quantize_row_q8_1b_v2(const float * x, void * y, int k) {
    ggml_v2::q8_1b_rows<ggml_v2::quantize_q8_avx2>(x, y, k);
}
