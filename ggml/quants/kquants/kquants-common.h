// Pieces shared by the k-quant quantisers: the 6-bit scale/min packing of Q4_K and Q5_K, the
// 2-bit plane packing of Q2_K and Q3_K, the importance weights with their fallbacks.
#pragma once

#include "format-table.h"
#include "ggml-quants-blocks.h"
#include "scale-search.h"

#include <math.h>
#include <string.h>

// Scale level and minimum level of group j (0..7) of a Q4_K / Q5_K scales array.
static inline void unpack_scale_min(int j, const uint8_t * q, uint8_t * sc, uint8_t * m) {
    if (j < 4) {
        *sc = q[j] & 63;
        *m = q[j + 4] & 63;
    } else {
        *sc = (uint8_t) ((q[j + 4] & 0xF) | ((q[j - 4] >> 6) << 4));
        *m = (uint8_t) ((q[j + 4] >> 4) | ((q[j] >> 6) << 4));
    }
}

// The inverse of unpack_scale_min; levels are 0..63. Group j < 4 must be packed before j + 4.
static inline void pack_scale_min(int j, uint8_t ls, uint8_t lm, uint8_t * q) {
    if (j < 4) {
        q[j] = ls;
        q[j + 4] = lm;
    } else {
        q[j + 4] = (uint8_t) ((ls & 0xF) | ((lm & 0xF) << 4));
        q[j - 4] |= (uint8_t) ((ls >> 4) << 6);
        q[j] |= (uint8_t) ((lm >> 4) << 6);
    }
}

// 2-bit levels L[256] into the four planes of qs[64]: byte 32h + c holds values 128h + c + 32p.
static inline void pack_2bit_planes(const uint8_t * L, uint8_t * qs) {
    for (int h = 0; h < 2; ++h) {
        for (int c = 0; c < 32; ++c) {
            const uint8_t * l = L + 128 * h + c;
            qs[32 * h + c] = (uint8_t) (l[0] | (l[32] << 2) | (l[64] << 4) | (l[96] << 6));
        }
    }
}

static inline float sum_of_squares(const float * x, int n) {
    float sum = 0.0f;
    for (int i = 0; i < n; ++i) {
        sum += x[i] * x[i];
    }
    return sum;
}

// The whole-row quantiser of a super-block format as ggml_quantize_chunk calls it: the reference
// quantiser without an importance matrix, else weighted(values, block, importance) block by block.
// reference takes the blocks typed or untyped.
template <class Block, class Reference>
size_t kquant_rows(enum ggml_type type, const float * src, void * dst, int64_t nrows, int64_t n_per_row,
                   const float * qw, Reference reference, void (*weighted)(const float *, Block &, const float *)) {
    const size_t row_size = quant_row_size(type, n_per_row);
    if (!qw) {
        reference(src, (Block *) dst, nrows * n_per_row);
        return (size_t) nrows * row_size;
    }
    char * out = (char *) dst;
    for (int64_t r = 0; r < nrows; ++r, src += n_per_row, out += row_size) {
        Block * y = (Block *) out;
        for (int64_t i = 0; i < n_per_row / QK_K; ++i) {
            weighted(src + QK_K * i, y[i], qw + QK_K * i);
        }
    }
    return (size_t) nrows * row_size;
}
