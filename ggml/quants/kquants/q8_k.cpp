// The Q8_K activation format of the 256-value formats: codes -127..127 from iscale = -127 / max
// (max the first value of largest magnitude), d = 1 / iscale, and the sums of each 16 codes that
// the k-quant dot products use for their minimums.
#include "ggml-quants-blocks.h"
#include "scale-search.h"

#include <math.h>

void quantize_row_q8_K_reference(const float * x, block_q8_K * y, int64_t k) {
    for (int64_t i = 0; i < k / QK_K; ++i, x += QK_K) {
        float amax = 0.0f;
        float max = 0.0f;
        for (int j = 0; j < QK_K; ++j) {
            const float ax = fabsf(x[j]);
            if (amax < ax) {
                amax = ax;
                max = x[j];
            }
        }
        if (amax == 0.0f) {
            memset(&y[i], 0, sizeof(y[i]));
            continue;
        }
        const float iscale = -127.0f / max;
        for (int j = 0; j < QK_K; ++j) {
            const int v = nearest_integer(iscale * x[j]);
            y[i].qs[j] = (int8_t) (v < 127 ? v : 127);
        }
        for (int g = 0; g < QK_K / 16; ++g) {
            int sum = 0;
            for (int j = 0; j < 16; ++j) {
                sum += y[i].qs[16 * g + j];
            }
            y[i].bsums[g] = (int16_t) sum;
        }
        y[i].d = 1.0f / iscale;
    }
}

void quantize_row_q8_K(const float * x, void * y, int64_t k) {
    quantize_row_q8_K_reference(x, (block_q8_K *) y, k);
}

void dequantize_row_q8_K(const block_q8_K * x, float * y, int64_t k) {
    for (int64_t i = 0; i < k / QK_K; ++i, y += QK_K) {
        for (int j = 0; j < QK_K; ++j) {
            y[j] = (float) x[i].qs[j] * x[i].d;
        }
    }
}
