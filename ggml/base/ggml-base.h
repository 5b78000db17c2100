// Internal services at the bottom of the tensor library: scalar half/bfloat16 conversion (inline,
// for kernels and quantisers), the filling of the conversion tables, and the library-wide spin lock.
// Relies on nothing but the public ggml.h.
#pragma once

#include "ggml.h"

#include <immintrin.h>
#include <math.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

// The processor's exact conversions (F16C), rounding to nearest with ties to even.
static inline float ggml_compute_fp16_to_fp32(ggml_fp16_t h) {
    return _cvtsh_ss(h);
}

static inline ggml_fp16_t ggml_compute_fp32_to_fp16(float f) {
    return (ggml_fp16_t) _cvtss_sh(f, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
}

// Kernels turn half values into floats by table lookup (the table is filled by the first ggml_init).
static inline float ggml_lookup_fp16_to_fp32(ggml_fp16_t h) {
    return ggml_table_f32_f16[h];
}

#define GGML_COMPUTE_FP16_TO_FP32(x) ggml_compute_fp16_to_fp32(x)
#define GGML_COMPUTE_FP32_TO_FP16(x) ggml_compute_fp32_to_fp16(x)
#define GGML_FP16_TO_FP32(x)         ggml_lookup_fp16_to_fp32(x)
#define GGML_FP32_TO_FP16(x)         ggml_compute_fp32_to_fp16(x)

// bfloat16 from the 32-bit pattern: quiet NaNs, subnormals flushed to signed zero, else round to
// nearest with ties to even.
static inline ggml_bf16_t ggml_compute_fp32_to_bf16(float s) {
    ggml_bf16_t h;
    uint32_t u;
    memcpy(&u, &s, sizeof(u));
    if ((u & 0x7fffffff) > 0x7f800000) {
        h.bits = (uint16_t) ((u >> 16) | 64);
    } else if (!(u & 0x7f800000)) {
        h.bits = (uint16_t) ((u & 0x80000000) >> 16);
    } else {
        h.bits = (uint16_t) ((u + (0x7fff + ((u >> 16) & 1))) >> 16);
    }
    return h;
}

static inline float ggml_compute_bf16_to_fp32(ggml_bf16_t h) {
    uint32_t u = (uint32_t) h.bits << 16;
    float f;
    memcpy(&f, &u, sizeof(f));
    return f;
}

#define GGML_FP32_TO_BF16(x) ggml_compute_fp32_to_bf16(x)
#define GGML_BF16_TO_FP32(x) ggml_compute_bf16_to_fp32(x)

// Fills ggml_table_f32_f16 (exact conversion of every half pattern). Idempotent.
void ggml_fp16_table_init(void);

// GELU and quick GELU of every half pattern, rounded to half; the CPU kernels look results up here
// instead of evaluating tanh or exp. Filled by the first ggml_init (ggml_gelu_tables_init).
extern ggml_fp16_t ggml_table_gelu_f16[1 << 16];
extern ggml_fp16_t ggml_table_gelu_quick_f16[1 << 16];
void ggml_gelu_tables_init(void);

// The single-precision formulas behind the two tables (also the scalar reference of the kernels).
static inline float ggml_gelu_f32(float x) {
    const float t = fmaf(x * x, 0.044715f, 1.0f);
    return (0.5f * x) * (1.0f + tanhf((0.7978845608f * x) * t));
}

static inline float ggml_gelu_quick_f32(float x) {
    // At -inf the logistic factor is 0 and 0 * -inf would be NaN; the function tends to -0 there
    // (the table's entry for every input below the half range).
    if (x == -INFINITY) {
        return -0.0f;
    }
    return (1.0f / (1.0f + expf(-1.702f * x))) * x;
}

// Instruction-set check (compiled without the AVX flags). Returns NULL when the processor has
// everything the library was built for, else a text naming what is missing, e.g. "AVX2 F16C".
const char * ggml_cpu_missing_isa(void);

struct ggml_isa_features {
    bool has_avx;
    bool has_avx2;
    bool has_fma;
    bool has_f16c;
};

// The text ggml_cpu_missing_isa reports for a given feature set, written into text (NULL when
// nothing is missing).
const char * ggml_isa_missing_text(struct ggml_isa_features features, char * text, size_t size);

// The library-wide spin lock: context creation and release, and the quantised formats' lattice
// tables. An atomic byte exchange, yielding while taken.
void ggml_critical_section_start(void);
void ggml_critical_section_end(void);

#ifdef __cplusplus
}
#endif
