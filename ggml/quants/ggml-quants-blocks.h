// Byte layouts of the block formats implemented in this folder (the lattice formats keep theirs in
// their own folder). Every record is a storage contract read by files and GPU kernels: fields in
// order, no padding, little-endian; the sizes are checked below.
#pragma once

#include "ggml-quants.h"

#include <stdint.h>

#define QK4_0  32
#define QK4_1  32
#define QK5_0  32
#define QK5_1  32
#define QK8_0  32
#define QK8_1  32
#define QK4_NL 32
#define QK_K   256
#define K_SCALE_SIZE 12

struct block_q4_0 {
    ggml_fp16_t d;             // scale
    uint8_t     qs[QK4_0 / 2]; // code j in the low nibble of byte j, code j + 16 in its high nibble
};

struct block_q4_1 {
    ggml_fp16_t d; // scale
    ggml_fp16_t m; // offset
    uint8_t     qs[QK4_1 / 2];
};

struct block_q5_0 {
    ggml_fp16_t d;
    uint8_t     qh[4];         // bit j: fifth bit of code j
    uint8_t     qs[QK5_0 / 2]; // low nibbles, packed as in block_q4_0
};

struct block_q5_1 {
    ggml_fp16_t d;
    ggml_fp16_t m;
    uint8_t     qh[4];
    uint8_t     qs[QK5_1 / 2];
};

struct block_q8_0 {
    ggml_fp16_t d;
    int8_t      qs[QK8_0];
};

struct block_q8_1 {
    ggml_fp16_t d;
    ggml_fp16_t s; // d times the sum of the codes
    int8_t      qs[QK8_1];
};

struct block_q2_K {
    uint8_t     scales[QK_K / 16]; // group j: scale level in bits 0-3, minimum level in bits 4-7
    uint8_t     qs[QK_K / 4];      // 2-bit levels, four planes per byte
    ggml_fp16_t d;
    ggml_fp16_t dmin;
};

struct block_q3_K {
    uint8_t     hmask[QK_K / 8]; // third bit of each level
    uint8_t     qs[QK_K / 4];    // low two bits, as in block_q2_K
    uint8_t     scales[12];      // sixteen 6-bit scales with offset 32
    ggml_fp16_t d;
};

struct block_q4_K {
    ggml_fp16_t d;
    ggml_fp16_t dmin;
    uint8_t     scales[K_SCALE_SIZE]; // eight 6-bit scales and eight 6-bit minimums
    uint8_t     qs[QK_K / 2];
};

struct block_q5_K {
    ggml_fp16_t d;
    ggml_fp16_t dmin;
    uint8_t     scales[K_SCALE_SIZE];
    uint8_t     qh[QK_K / 8]; // fifth bit: value v is bit v / 32 of qh[v % 32]
    uint8_t     qs[QK_K / 2];
};

struct block_q6_K {
    uint8_t     ql[QK_K / 2];  // low four bits
    uint8_t     qh[QK_K / 4];  // top two bits
    int8_t      scales[QK_K / 16];
    ggml_fp16_t d;
};

// The activation format of the 256-value formats; in memory only, never in files.
struct block_q8_K {
    float   d; // single precision, unlike every stored format
    int8_t  qs[QK_K];
    int16_t bsums[QK_K / 16]; // sum of each group of 16 codes
};

#ifdef __cplusplus
extern "C" {
#endif
// The 16 levels of the non-linear 4-bit code book, ascending, indexed by the code.
extern const int8_t kvalues_iq4nl[16];
#ifdef __cplusplus
}
#endif

struct block_iq4_nl {
    ggml_fp16_t d;
    uint8_t     qs[QK4_NL / 2];
};

struct block_iq4_xs {
    ggml_fp16_t d;
    uint16_t    scales_h; // bits 4-5 of the 6-bit scale of group g at bits 2g, 2g + 1
    uint8_t     scales_l[QK_K / 64];
    uint8_t     qs[QK_K / 2];
};

#ifdef __cplusplus
static_assert(sizeof(block_q4_0) == 18, "block_q4_0 size");
static_assert(sizeof(block_q4_1) == 20, "block_q4_1 size");
static_assert(sizeof(block_q5_0) == 22, "block_q5_0 size");
static_assert(sizeof(block_q5_1) == 24, "block_q5_1 size");
static_assert(sizeof(block_q8_0) == 34, "block_q8_0 size");
static_assert(sizeof(block_q8_1) == 36, "block_q8_1 size");
static_assert(sizeof(block_q2_K) == 84, "block_q2_K size");
static_assert(sizeof(block_q3_K) == 110, "block_q3_K size");
static_assert(sizeof(block_q4_K) == 144, "block_q4_K size");
static_assert(sizeof(block_q5_K) == 176, "block_q5_K size");
static_assert(sizeof(block_q6_K) == 210, "block_q6_K size");
static_assert(sizeof(block_q8_K) == 292, "block_q8_K size");
static_assert(sizeof(block_iq4_nl) == 18, "block_iq4_nl size");
static_assert(sizeof(block_iq4_xs) == 136, "block_iq4_xs size");
#endif
