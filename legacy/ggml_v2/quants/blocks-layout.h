// The v2 block records: 16 or 32 consecutive values of a row share a scale (and, for some types, a
// minimum) and are stored as 4-, 5- or 8-bit codes. These are file formats: the model files of the
// v2-era engines hold them byte for byte. A record is the same in both element orders (layouts); only
// the place of each code in the packed bytes differs. Plain C, no intrinsics: the CPU routines and
// the GPU kernels read the same records.
#pragma once

#include "ggml_v2.h"

#define QK4_0 32
#define QK4_1 32
#define QK4_2 16
#define QK4_3 16
#define QK5_0 32
#define QK5_1 32
#define QK8_0 32
#define QK8_1 32

// Fields in order without padding (the sizes are checked below), little-endian.
typedef struct {
    float   d;               // scale
    uint8_t qs[QK4_0 / 2];   // two 4-bit codes per byte
} ggml_v2_block_q4_0;

typedef struct {
    float   d;               // scale
    float   m;               // minimum
    uint8_t qs[QK4_1 / 2];
} ggml_v2_block_q4_1;

typedef struct {
    ggml_v2_fp16_t d;
    uint8_t        qs[QK4_2 / 2];
} ggml_v2_block_q4_2;

typedef struct {
    ggml_v2_fp16_t d;
    ggml_v2_fp16_t m;
    uint8_t        qs[QK4_3 / 2];
} ggml_v2_block_q4_3;

typedef struct {
    ggml_v2_fp16_t d;
    uint8_t        qh[4];        // one little-endian word: bit i is bit 4 of the code of value i
    uint8_t        qs[QK5_0 / 2]; // the low four bits of each code
} ggml_v2_block_q5_0;

typedef struct {
    ggml_v2_fp16_t d;
    ggml_v2_fp16_t m;
    uint8_t        qh[4];
    uint8_t        qs[QK5_1 / 2];
} ggml_v2_block_q5_1;

typedef struct {
    float  d;
    int8_t qs[QK8_0];
} ggml_v2_block_q8_0;

typedef struct {
    float  d;
    float  s;                // d times the sum of the 32 codes
    int8_t qs[QK8_1];
} ggml_v2_block_q8_1;

typedef struct {
    float  d;
    float  s0;               // d times the sum of codes 0..15
    float  s1;               // d times the sum of codes 16..31
    int8_t qs[QK8_1];
} ggml_v2_block_q8_1b;

#ifdef __cplusplus
static_assert(sizeof(ggml_v2_block_q4_0) == 20 && sizeof(ggml_v2_block_q4_1) == 24 &&
                  sizeof(ggml_v2_block_q4_2) == 10 && sizeof(ggml_v2_block_q4_3) == 12 &&
                  sizeof(ggml_v2_block_q5_0) == 22 && sizeof(ggml_v2_block_q5_1) == 24 &&
                  sizeof(ggml_v2_block_q8_0) == 36 && sizeof(ggml_v2_block_q8_1) == 40 &&
                  sizeof(ggml_v2_block_q8_1b) == 44,
              "v2 block records are packed");

#endif
