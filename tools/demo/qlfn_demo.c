// The most end-to-end thing the library does so far: it loads libqlfn.so and converts a few
// values through its half-precision and bfloat16 paths.
#include "ggml.h"

#include <stdio.h>

int main(void) {
    const float values[] = {1.0f / 3.0f, 1.0f, 65504.0f, 65520.0f};
    for (size_t i = 0; i < sizeof(values) / sizeof(values[0]); ++i) {
        const ggml_fp16_t h = ggml_fp32_to_fp16(values[i]);
        const ggml_bf16_t b = ggml_fp32_to_bf16(values[i]);
        printf("%-12g f16 0x%04x  bf16 0x%04x\n", values[i], h, b.bits);
    }
    return 0;
}
