// Byte layouts of the lattice formats (IQ2_XXS, IQ2_XS, IQ2_S, IQ3_XXS, IQ3_S, IQ1_S, IQ1_M). Each
// record is a storage contract: fields in order, no padding, little-endian; sizes checked below.
#pragma once

#include "ggml-quants-blocks.h"

#include <stdint.h>

struct block_iq2_xxs {
    ggml_fp16_t d;
    uint16_t    qs[QK_K / 8]; // per 32 values two words: four grid indices; four 7-bit sign patterns
                              // (bits 7k..7k+6) and the scale nibble (bits 28..31)
};

struct block_iq2_xs {
    ggml_fp16_t d;
    uint16_t    qs[QK_K / 8];     // per 8 values: grid index in bits 0..8, sign pattern in bits 9..15
    uint8_t     scales[QK_K / 32]; // two 4-bit scales per 32 values
};

struct block_iq2_s {
    ggml_fp16_t d;
    uint8_t     qs[QK_K / 4];      // low 8 bits of 32 grid indices, then 32 full sign bytes
    uint8_t     qh[QK_K / 32];     // bits 8..9 of four grid indices per byte
    uint8_t     scales[QK_K / 32]; // two 4-bit scales per 32 values
};

struct block_iq3_xxs {
    ggml_fp16_t d;
    uint8_t     qs[3 * QK_K / 8]; // 64 grid indices of 4 values, then per 32 values one word of
                                  // four 7-bit sign patterns and the scale nibble (bits 28..31)
};

struct block_iq3_s {
    ggml_fp16_t d;
    uint8_t     qs[QK_K / 4];      // low 8 bits of 64 grid indices of 4 values
    uint8_t     qh[QK_K / 32];     // bit 8 of eight grid indices per byte
    uint8_t     signs[QK_K / 8];   // one full sign byte per 8 values
    uint8_t     scales[QK_K / 64]; // two 4-bit scales per byte, one per 32 values
};

struct block_iq1_s {
    ggml_fp16_t d;
    uint8_t     qs[QK_K / 8];  // low 8 bits of the grid index of each 8 values
    uint16_t    qh[QK_K / 32]; // per 32 values: index bits 8..10 of its four groups, the scale
                               // index (bits 12..14) and the shift sign (bit 15)
};

struct block_iq1_m {
    uint8_t qs[QK_K / 8];      // low 8 bits of the grid index of each 8 values
    uint8_t qh[QK_K / 16];     // per 16 values: index bits 8..10 and shift sign of its two groups
    uint8_t scales[QK_K / 32]; // four little-endian words: 3-bit scale indices of 16-value
                               // sub-blocks, and one nibble of the fp16 super-block scale each
};

#ifdef __cplusplus
static_assert(sizeof(block_iq2_xxs) == 66, "block_iq2_xxs size");
static_assert(sizeof(block_iq2_xs) == 74, "block_iq2_xs size");
static_assert(sizeof(block_iq2_s) == 82, "block_iq2_s size");
static_assert(sizeof(block_iq3_xxs) == 98, "block_iq3_xxs size");
static_assert(sizeof(block_iq3_s) == 110, "block_iq3_s size");
static_assert(sizeof(block_iq1_s) == 50, "block_iq1_s size");
static_assert(sizeof(block_iq1_m) == 56, "block_iq1_m size");
#endif
