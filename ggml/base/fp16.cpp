// Conversion tables and the exported scalar conversions between float, half and bfloat16.
#include "ggml-base.h"

float ggml_table_f32_f16[1 << 16];

void ggml_fp16_table_init(void) {
    for (uint32_t i = 0; i < (1u << 16); ++i) {
        ggml_table_f32_f16[i] = ggml_compute_fp16_to_fp32((ggml_fp16_t) i);
    }
}

// The exported conversions compute rather than look up (same values, exact either way), so they
// are right even before the first ggml_init has filled the table.
float ggml_fp16_to_fp32(ggml_fp16_t x) {
    return GGML_COMPUTE_FP16_TO_FP32(x);
}

ggml_fp16_t ggml_fp32_to_fp16(float x) {
    return GGML_FP32_TO_FP16(x);
}

float ggml_bf16_to_fp32(ggml_bf16_t x) {
    return GGML_BF16_TO_FP32(x);
}

ggml_bf16_t ggml_fp32_to_bf16(float x) {
    return GGML_FP32_TO_BF16(x);
}
