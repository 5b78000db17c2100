// The two block layouts the 8-bit tiles read (half-precision scale d, then the values).
// Stand-in until the quantised-format layer publishes its block header; the layouts are fixed by
// the file format, so the static checks below hold for both.
#pragma once

#include <cstdint>

#include "ggml.h"

struct block_q8_0 {
    ggml_fp16_t d;      // scale
    int8_t      qs[32]; // value e = d * qs[e]
};
static_assert(sizeof(block_q8_0) == 34, "q8_0 block is 34 bytes");

struct block_q4_0 {
    ggml_fp16_t d;      // scale
    uint8_t     qs[16]; // value e = d * ((qs[e] & 15) - 8), value e + 16 = d * ((qs[e] >> 4) - 8)
};
static_assert(sizeof(block_q4_0) == 18, "q4_0 block is 18 bytes");
