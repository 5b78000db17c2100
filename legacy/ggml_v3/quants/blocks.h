// Byte layouts of the v3 block formats and the helpers their routines share (quants/*.cpp only).
// The layouts are file formats: the v3-based engines' model files hold these blocks byte for byte.
// Every routine is a pure function of its arguments and processes whole blocks only.
#pragma once

#include "quants/iq2-tables.h"
#include "quants/quants.h"

#include <immintrin.h>
#include <array>
#include <stdint.h>

#define QK4_0 32
#define QK4_1 32
#define QK5_0 32
#define QK5_1 32
#define QK8_0 32
#define QK8_1 32
#define QK_K  256

// Fields in order without padding (the sizes are checked below), little-endian. The records live
// in a namespace of their own: the current library has blocks of the same names
// with other layouts (its Q8_1 keeps half-precision scales), and both are linked into one program.
namespace ggml_v3 {

struct block_q4_0 {
    ggml_v3_fp16_t scale;
    uint8_t        quants[QK4_0 / 2]; // element i in the low nibble of byte i, element i + 16 in the high
};

struct block_q4_1 {
    ggml_v3_fp16_t scale;
    ggml_v3_fp16_t min;
    uint8_t        quants[QK4_1 / 2];
};

struct block_q5_0 {
    ggml_v3_fp16_t scale;
    uint8_t        high_bits[4]; // one little-endian word: bit j is bit 4 of element j
    uint8_t        quants[QK5_0 / 2];
};

struct block_q5_1 {
    ggml_v3_fp16_t scale;
    ggml_v3_fp16_t min;
    uint8_t        high_bits[4];
    uint8_t        quants[QK5_1 / 2];
};

struct block_q8_0 {
    ggml_v3_fp16_t scale;
    int8_t         quants[QK8_0];
};

// Both scales in single precision in this generation.
struct block_q8_1 {
    float  scale;
    float  scaled_sum; // scale times the sum of the 32 quants
    int8_t quants[QK8_1];
};

struct block_q2_K {
    uint8_t        sub_scales[QK_K / 16]; // low nibble: scale of sub-block s, high nibble: its minimum
    uint8_t        quants[QK_K / 4];      // element v: bits 2k, 2k+1 of byte 32n + l (n = v/128, k = v%128/32, l = v%32)
    ggml_v3_fp16_t scale;
    ggml_v3_fp16_t min_scale;
};

struct block_q3_K {
    uint8_t        high_bits[QK_K / 8]; // bit v/32 of byte v%32: the third bit of element v
    uint8_t        quants[QK_K / 4];    // low two bits, arranged as in block_q2_K
    uint8_t        sub_scales[12];      // sixteen 6-bit scales, offset 32
    ggml_v3_fp16_t scale;
};

struct block_q4_K {
    ggml_v3_fp16_t scale;
    ggml_v3_fp16_t min_scale;
    uint8_t        sub_scales[12]; // eight 6-bit scales and eight 6-bit minimums
    uint8_t        quants[QK_K / 2];
};

struct block_q5_K {
    ggml_v3_fp16_t scale;
    ggml_v3_fp16_t min_scale;
    uint8_t        sub_scales[12];
    uint8_t        high_bits[QK_K / 8]; // bit v/32 of byte v%32: bit 4 of element v
    uint8_t        quants[QK_K / 2];
};

struct block_q6_K {
    uint8_t        low_quants[QK_K / 2];
    uint8_t        high_quants[QK_K / 4];
    int8_t         sub_scales[QK_K / 16];
    ggml_v3_fp16_t scale;
};

struct block_q8_K {
    float   scale;
    int8_t  quants[QK_K];
    int16_t sums[QK_K / 16]; // sum j: quants 16j .. 16j + 15
};

struct block_iq2_xxs {
    ggml_v3_fp16_t scale;
    uint16_t       codes[QK_K / 8];
};

struct block_iq2_xs {
    ggml_v3_fp16_t scale;
    uint16_t       codes[QK_K / 8];
    uint8_t        sub_scales[QK_K / 32];
};

static_assert(sizeof(block_q4_0) == 18 && sizeof(block_q4_1) == 20 && sizeof(block_q5_0) == 22 &&
              sizeof(block_q5_1) == 24 && sizeof(block_q8_0) == 34 && sizeof(block_q8_1) == 40, "32-value blocks");
static_assert(sizeof(block_q2_K) == 84 && sizeof(block_q3_K) == 110 && sizeof(block_q4_K) == 144 &&
              sizeof(block_q5_K) == 176 && sizeof(block_q6_K) == 210 && sizeof(block_q8_K) == 292, "k-quant blocks");
static_assert(sizeof(block_iq2_xxs) == 66 && sizeof(block_iq2_xs) == 74, "lattice blocks");

// Half-precision fields are read through the library's table (filled by the first context) and
// written by the processor's conversion, nearest with ties to even.
inline float h2f(ggml_v3_fp16_t h) { return ggml_v3_table_f32_f16[h]; }
inline ggml_v3_fp16_t f2h(float f) { return _cvtss_sh(f, _MM_FROUND_TO_NEAREST_INT); }
inline float half_round(float f) { return h2f(f2h(f)); }

// Nearest integer with halves to the even neighbour, exact below 2^22 in magnitude: the sum with
// 1.5 * 2^23 leaves the integer in the low mantissa bits. nearest_even_fma(a, b) rounds a * b
// without rounding the product first.
inline int nearest_even(float x) {
    const float v = x + 12582912.0f;
    int32_t i;
    __builtin_memcpy(&i, &v, sizeof(i));
    return (i & 0x007fffff) - 0x00400000;
}
inline int nearest_even_fma(float a, float b) {
    const float v = __builtin_fmaf(a, b, 12582912.0f);
    int32_t i;
    __builtin_memcpy(&i, &v, sizeof(i));
    return (i & 0x007fffff) - 0x00400000;
}

// Signed value of largest magnitude, first of equals (0 for an all-zero run); amax its magnitude.
inline float signed_max(const float * x, int n, float & amax) {
    amax = 0.0f;
    float max = 0.0f;
    for (int j = 0; j < n; ++j) {
        const float a = x[j] < 0 ? -x[j] : x[j];
        if (a > amax) {
            amax = a;
            max = x[j];
        }
    }
    return max;
}

// The dots' integer lanes: 32 bytes loaded, eight 32-bit lanes summed.
inline __m256i load32(const void * p) { return _mm256_loadu_si256(static_cast<const __m256i *>(p)); }
inline int hsum_i32(__m256i v) {
    __m128i r = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    r = _mm_add_epi32(r, _mm_unpackhi_epi64(r, r));
    r = _mm_add_epi32(r, _mm_shuffle_epi32(r, 1));
    return _mm_cvtsi128_si32(r);
}

} // namespace ggml_v3


// Scalar references of the dot products: plain loops over the formulas, in the order written. They
// are the oracle of the vector routines (which add in another order) and of their tests.
namespace ggml_v3 {
#define GGML_V3_DECLARE_VEC_DOT_REF(t) float vec_dot_##t##_ref(int n, const void * x, const void * y);
GGML_V3_VEC_DOTS(GGML_V3_DECLARE_VEC_DOT_REF)
#undef GGML_V3_DECLARE_VEC_DOT_REF
} // namespace ggml_v3
