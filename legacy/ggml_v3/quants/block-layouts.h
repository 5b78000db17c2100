// Byte layouts of the v3 block formats. The layouts are file formats: the v3-based engines' model
// files hold these blocks byte for byte, and the GPU path reads the uploaded weights through the
// same records. Plain data only, so that device code can include it.
#pragma once

#include "ggml_v3.h"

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

} // namespace ggml_v3
