// The two GELU lookup tables, one half-precision result per half-precision input pattern.
// Filled once by the first ggml_init; read by the CPU activation kernels.
#include "ggml-base.h"

ggml_fp16_t ggml_table_gelu_f16[1 << 16];
ggml_fp16_t ggml_table_gelu_quick_f16[1 << 16];

void ggml_gelu_tables_init(void) {
    for (uint32_t i = 0; i < (1u << 16); ++i) {
        const float x = ggml_compute_fp16_to_fp32((ggml_fp16_t) i);
        ggml_table_gelu_f16[i]       = ggml_compute_fp32_to_fp16(ggml_gelu_f32(x));
        ggml_table_gelu_quick_f16[i] = ggml_compute_fp32_to_fp16(ggml_gelu_quick_f32(x));
    }
}
