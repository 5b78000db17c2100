// ALiBi position slopes shared by SOFT_MAX and FLASH_ATTN_EXT: head h adds slope(h) times the mask.
// The first power-of-two block of heads uses slopes m0^(h+1), the rest the odd powers of m1.
// A maximum bias past about 149 makes some slopes 0 in single precision; a masked position (-inf)
// stays masked then, rather than becoming 0 * -inf = NaN and spoiling its whole row.
#pragma once

#include <math.h>
#include <stdint.h>

struct ggml_alibi {
    float    max_bias;
    uint32_t n_head_log2;
    float    e0, e1; // base-2 exponents of m0 and m1
};

static inline ggml_alibi ggml_alibi_init(uint32_t n_head, float max_bias) {
    ggml_alibi a;
    a.max_bias = max_bias;
    a.n_head_log2 = n_head > 0 ? 1u << (uint32_t) floor(log2((double) n_head)) : 1u;
    a.e0 = -max_bias / (float) a.n_head_log2;
    a.e1 = -(max_bias * 0.5f) / (float) a.n_head_log2;
    return a;
}

static inline float ggml_alibi_slope(const ggml_alibi * a, uint32_t h) {
    if (a->max_bias <= 0.0f) {
        return 1.0f;
    }
    return h < a->n_head_log2 ? exp2f((float) (h + 1) * a->e0)
                              : exp2f((float) (2 * (h - a->n_head_log2) + 1) * a->e1);
}

// The term head slope adds for mask value m: -inf (masked) whatever the slope.
static inline float ggml_alibi_mask_term(float slope, float m) {
    return m == -INFINITY ? -INFINITY : slope * m;
}
