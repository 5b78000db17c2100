// Dequantisers of Q4_0, Q4_1, Q5_0, Q5_1 and Q8_0: codes times the block scale (plus the offset),
// each product and sum rounded on its own.
#include "ggml-base.h"
#include "ggml-quants-blocks.h"

#include <string.h>

namespace {

inline uint32_t load_qh(const uint8_t * qh) {
    uint32_t v;
    memcpy(&v, qh, sizeof(v));
    return v;
}

} // namespace

void dequantize_row_q4_0(const block_q4_0 * x, float * y, int64_t k) {
    for (int64_t i = 0; i < k / QK4_0; ++i, y += QK4_0) {
        const float d = GGML_FP16_TO_FP32(x[i].d);
        for (int j = 0; j < 16; ++j) {
            y[j] = (float) ((x[i].qs[j] & 15) - 8) * d;
            y[j + 16] = (float) ((x[i].qs[j] >> 4) - 8) * d;
        }
    }
}

void dequantize_row_q4_1(const block_q4_1 * x, float * y, int64_t k) {
    for (int64_t i = 0; i < k / QK4_1; ++i, y += QK4_1) {
        const float d = GGML_FP16_TO_FP32(x[i].d);
        const float m = GGML_FP16_TO_FP32(x[i].m);
        for (int j = 0; j < 16; ++j) {
            y[j] = (float) (x[i].qs[j] & 15) * d + m;
            y[j + 16] = (float) (x[i].qs[j] >> 4) * d + m;
        }
    }
}

void dequantize_row_q5_0(const block_q5_0 * x, float * y, int64_t k) {
    for (int64_t i = 0; i < k / QK5_0; ++i, y += QK5_0) {
        const float d = GGML_FP16_TO_FP32(x[i].d);
        const uint32_t qh = load_qh(x[i].qh);
        for (int j = 0; j < 16; ++j) {
            const int c0 = (x[i].qs[j] & 15) | (int) (((qh >> j) & 1u) << 4);
            const int c1 = (x[i].qs[j] >> 4) | (int) (((qh >> (j + 16)) & 1u) << 4);
            y[j] = (float) (c0 - 16) * d;
            y[j + 16] = (float) (c1 - 16) * d;
        }
    }
}

void dequantize_row_q5_1(const block_q5_1 * x, float * y, int64_t k) {
    for (int64_t i = 0; i < k / QK5_1; ++i, y += QK5_1) {
        const float d = GGML_FP16_TO_FP32(x[i].d);
        const float m = GGML_FP16_TO_FP32(x[i].m);
        const uint32_t qh = load_qh(x[i].qh);
        for (int j = 0; j < 16; ++j) {
            const int c0 = (x[i].qs[j] & 15) | (int) (((qh >> j) & 1u) << 4);
            const int c1 = (x[i].qs[j] >> 4) | (int) (((qh >> (j + 16)) & 1u) << 4);
            y[j] = (float) c0 * d + m;
            y[j + 16] = (float) c1 * d + m;
        }
    }
}

void dequantize_row_q8_0(const block_q8_0 * x, float * y, int64_t k) {
    for (int64_t i = 0; i < k / QK8_0; ++i, y += QK8_0) {
        const float d = GGML_FP16_TO_FP32(x[i].d);
        for (int j = 0; j < 32; ++j) {
            y[j] = (float) x[i].qs[j] * d;
        }
    }
}
