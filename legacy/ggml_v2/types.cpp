// The v2 type and operation tables, the size and shape queries, half precision with its lookup
// tables, timers, the build feature flags and the assertion's exit.
#include "ggml_v2-impl.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

const int GGML_V2_BLCK_SIZE[GGML_V2_TYPE_COUNT] = { 1, 1, 32, 32, 16, 16, 32, 32, 32, 32, 1, 1, 1, 32 };

const size_t GGML_V2_TYPE_SIZE[GGML_V2_TYPE_COUNT] = { 4, 2, 20, 24, 10, 12, 22, 24, 36, 40, 1, 2, 4, 44 };

const bool GGML_V2_IS_QUANTIZED[GGML_V2_TYPE_COUNT] = {
    false, false, true, true, true, true, true, true, true, true, false, false, false, true,
};

const char * const GGML_V2_TYPE_NAME[GGML_V2_TYPE_COUNT] = {
    "f32", "f16", "q4_0", "q4_1", "q4_2", "q4_3", "q5_0", "q5_1", "q8_0", "q8_1", "i8", "i16", "i32", "q8_1b",
};

const char * const GGML_V2_OP_LABEL[GGML_V2_OP_COUNT] = {
    "NONE",         "DUP",           "ADD",           "ADD1",       "ACC",        "SUB",        "MUL",
    "DIV",          "SQR",           "SQRT",          "LOG",        "SUM",        "SUM_ROWS",   "MEAN",
    "REPEAT",       "ABS",           "SGN",           "NEG",        "STEP",       "RELU",       "GELU",
    "SILU",         "SILU_BACK",     "NORM",          "RMS_NORM",   "RMS_NORM_BACK", "MUL_MAT", "SCALE",
    "SET",          "CPY",           "CONT",          "RESHAPE",    "VIEW",       "PERMUTE",    "TRANSPOSE",
    "GET_ROWS",     "GET_ROWS_BACK", "DIAG",          "DIAG_MASK_INF", "DIAG_MASK_ZERO", "SOFT_MAX", "ROPE",
    "ROPE_BACK",    "ALIBI",         "CONV_1D_1S",    "CONV_1D_2S", "FLASH_ATTN", "FLASH_FF",   "MAP_UNARY",
    "MAP_BINARY",
};

// Graphviz record labels: "\\>" escapes the '>' of an arrow inside a record.
const char * const GGML_V2_OP_SYMBOL[GGML_V2_OP_COUNT] = {
    "none",          "x",
    "x+y",           "x+y",
    "view(x,nb,offset)+=y->x", "x-y",
    "x*y",           "x/y",
    "x^2",           "\xE2\x88\x9Ax",
    "log(x)",        "\xCE\xA3x",
    "\xCE\xA3x_k",   "\xCE\xA3x/n",
    "repeat(x)",     "abs(x)",
    "sgn(x)",        "-x",
    "step(x)",       "relu(x)",
    "gelu(x)",       "silu(x)",
    "silu_back(x)",  "norm(x)",
    "rms_norm(x)",   "rms_norm_back(x)",
    "X*Y",           "x*v",
    "y-\\>view(x)",  "x-\\>y",
    "cont(x)",       "reshape(x)",
    "view(x)",       "permute(x)",
    "transpose(x)",  "get_rows(x)",
    "get_rows_back(x)", "diag(x)",
    "diag_mask_inf(x)", "diag_mask_zero(x)",
    "soft_max(x)",   "rope(x)",
    "rope_back(x)",  "alibi(x)",
    "conv_1d_1s(x)", "conv_1d_2s(x)",
    "flash_attn(x)", "flash_ff(x)",
    "f(x)",          "f(x,y)",
};

static_assert(sizeof(struct ggml_v2_object) == 32, "the engines budget 32 bytes of header per object");
static_assert(sizeof(struct ggml_v2_tensor) == 224, "the engines budget 256 bytes per tensor");

float          ggml_v2_table_f32_f16[1 << 16];
ggml_v2_fp16_t ggml_v2_table_gelu_f16[1 << 16];
ggml_v2_fp16_t ggml_v2_table_silu_f16[1 << 16];
ggml_v2_fp16_t ggml_v2_table_exp_f16[1 << 16];

void ggml_v2_abort_assert(const char * file, int line, const char * cond) {
    fprintf(stderr, "GGML_V2_ASSERT: %s:%d: %s\n", file, line, cond);
    fflush(stderr);
    abort();
}

// GELU in single precision in the order the table was always built with; the factor is sqrt(2/pi).
// Minus infinity (also where a large negative argument rounds to half) takes the limit, 0: the
// formula itself gives -inf * 0 there.
static float gelu_f32(float x) {
    if (std::isinf(x) && x < 0.0f) {
        return -0.0f;
    }
    const float k_sqrt_2_over_pi = 0.7978845608f;
    const float k_coef_a         = 0.044715f;
    return 0.5f * x * (1.0f + tanhf(k_sqrt_2_over_pi * x * (1.0f + k_coef_a * x * x)));
}

// As GELU, minus infinity takes the limit 0 rather than -inf / inf.
static float silu_f32(float x) { return std::isinf(x) && x < 0.0f ? -0.0f : x / (1.0f + expf(-x)); }

void ggml_v2_fill_tables() {
    for (uint32_t i = 0; i < (1u << 16); ++i) {
        const auto  h = static_cast<ggml_v2_fp16_t>(i);
        const float f = _cvtsh_ss(h);
        ggml_v2_table_f32_f16[i]  = f;
        ggml_v2_table_gelu_f16[i] = ggml_v2_to_fp16(gelu_f32(f));
        ggml_v2_table_silu_f16[i] = ggml_v2_to_fp16(silu_f32(f));
        ggml_v2_table_exp_f16[i]  = ggml_v2_to_fp16(expf(f));
    }
}

float ggml_v2_fp16_to_fp32(ggml_v2_fp16_t x) { return ggml_v2_lookup_fp16(x); }

ggml_v2_fp16_t ggml_v2_fp32_to_fp16(float x) { return ggml_v2_to_fp16(x); }

void ggml_v2_fp16_to_fp32_row(const ggml_v2_fp16_t * x, float * y, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        y[i] = ggml_v2_lookup_fp16(x[i]);
    }
}

// Eight at a time by the conversion instruction, the tail one by one.
void ggml_v2_fp32_to_fp16_row(const float * x, ggml_v2_fp16_t * y, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(x + i), _MM_FROUND_TO_NEAREST_INT);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(y + i), h);
    }
    for (; i < n; ++i) {
        y[i] = ggml_v2_to_fp16(x[i]);
    }
}

int64_t ggml_v2_nelements(const struct ggml_v2_tensor * tensor) {
    return tensor->ne[0] * tensor->ne[1] * tensor->ne[2] * tensor->ne[3];
}

int ggml_v2_nrows(const struct ggml_v2_tensor * tensor) {
    return static_cast<int>(tensor->ne[1]) * static_cast<int>(tensor->ne[2]) * static_cast<int>(tensor->ne[3]);
}

size_t ggml_v2_nbytes(const struct ggml_v2_tensor * tensor) {
    return static_cast<size_t>(ggml_v2_nelements(tensor)) * GGML_V2_TYPE_SIZE[tensor->type] /
           static_cast<size_t>(GGML_V2_BLCK_SIZE[tensor->type]);
}

int          ggml_v2_blck_size(enum ggml_v2_type type) { return GGML_V2_BLCK_SIZE[type]; }
size_t       ggml_v2_type_size(enum ggml_v2_type type) { return GGML_V2_TYPE_SIZE[type]; }
const char * ggml_v2_type_name(enum ggml_v2_type type) { return GGML_V2_TYPE_NAME[type]; }
bool         ggml_v2_is_quantized(enum ggml_v2_type type) { return GGML_V2_IS_QUANTIZED[type]; }

float ggml_v2_type_sizef(enum ggml_v2_type type) {
    return static_cast<float>(GGML_V2_TYPE_SIZE[type]) / static_cast<float>(GGML_V2_BLCK_SIZE[type]);
}

size_t ggml_v2_element_size(const struct ggml_v2_tensor * tensor) { return GGML_V2_TYPE_SIZE[tensor->type]; }

// A code that names no single weight type (4: mixed Q4_1 and F16) or no code at all comes back as
// GGML_V2_TYPE_COUNT: the loaders report it as a bad file instead of the process stopping.
enum ggml_v2_type ggml_v2_ftype_to_ggml_v2_type(int ftype) {
    switch (ftype) {
        case GGML_V2_FTYPE_ALL_F32:     return GGML_V2_TYPE_F32;
        case GGML_V2_FTYPE_MOSTLY_F16:  return GGML_V2_TYPE_F16;
        case GGML_V2_FTYPE_MOSTLY_Q4_0: return GGML_V2_TYPE_Q4_0;
        case GGML_V2_FTYPE_MOSTLY_Q4_1: return GGML_V2_TYPE_Q4_1;
        case GGML_V2_FTYPE_MOSTLY_Q4_2: return GGML_V2_TYPE_Q4_2;
        case GGML_V2_FTYPE_MOSTLY_Q4_3: return GGML_V2_TYPE_Q4_3;
        case GGML_V2_FTYPE_MOSTLY_Q8_0: return GGML_V2_TYPE_Q8_0;
        case GGML_V2_FTYPE_MOSTLY_Q5_0: return GGML_V2_TYPE_Q5_0;
        case GGML_V2_FTYPE_MOSTLY_Q5_1: return GGML_V2_TYPE_Q5_1;
        // The code comes from a model file's header: an unknown one is the loader's "bad ftype
        // value", not a reason to stop the process.
        default:                        return GGML_V2_TYPE_COUNT;
    }
}

bool ggml_v2_is_scalar(const struct ggml_v2_tensor * t) {
    return t->ne[0] == 1 && t->ne[1] == 1 && t->ne[2] == 1 && t->ne[3] == 1;
}

bool ggml_v2_is_vector(const struct ggml_v2_tensor * t) { return t->ne[1] == 1 && t->ne[2] == 1 && t->ne[3] == 1; }

bool ggml_v2_is_matrix(const struct ggml_v2_tensor * t) { return t->ne[2] == 1 && t->ne[3] == 1; }

bool ggml_v2_are_same_shape(const struct ggml_v2_tensor * t0, const struct ggml_v2_tensor * t1) {
    return t0->ne[0] == t1->ne[0] && t0->ne[1] == t1->ne[1] && t0->ne[2] == t1->ne[2] && t0->ne[3] == t1->ne[3];
}

bool ggml_v2_can_mul_mat(const struct ggml_v2_tensor * t0, const struct ggml_v2_tensor * t1) {
    return t0->ne[0] == t1->ne[0] && t0->ne[2] == t1->ne[2] && t0->ne[3] == t1->ne[3];
}

// Whether n1 is a whole number of n0s: an empty extent repeats only into an empty one.
static bool divides(int64_t n0, int64_t n1) { return n0 == 0 ? n1 == 0 : n1 % n0 == 0; }

bool ggml_v2_can_repeat(const struct ggml_v2_tensor * t0, const struct ggml_v2_tensor * t1) {
    return divides(t0->ne[0], t1->ne[0]) && divides(t0->ne[1], t1->ne[1]) && divides(t0->ne[2], t1->ne[2]) &&
           divides(t0->ne[3], t1->ne[3]);
}

bool ggml_v2_is_transposed(const struct ggml_v2_tensor * t) { return t->nb[0] > t->nb[1]; }

bool ggml_v2_is_contiguous(const struct ggml_v2_tensor * t) {
    return t->nb[0] == GGML_V2_TYPE_SIZE[t->type] &&
           t->nb[1] == t->nb[0] * static_cast<size_t>(t->ne[0]) / static_cast<size_t>(GGML_V2_BLCK_SIZE[t->type]) &&
           t->nb[2] == t->nb[1] * static_cast<size_t>(t->ne[1]) && t->nb[3] == t->nb[2] * static_cast<size_t>(t->ne[2]);
}

bool ggml_v2_is_padded_1d(const struct ggml_v2_tensor * t) {
    return t->nb[0] == GGML_V2_TYPE_SIZE[t->type] && t->nb[2] == t->nb[1] * static_cast<size_t>(t->ne[1]) &&
           t->nb[3] == t->nb[2] * static_cast<size_t>(t->ne[2]);
}

void ggml_v2_time_init(void) {}

int64_t ggml_v2_time_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + static_cast<int64_t>(ts.tv_nsec) / 1000000;
}

int64_t ggml_v2_time_us(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + static_cast<int64_t>(ts.tv_nsec) / 1000;
}

int64_t ggml_v2_cycles(void) { return static_cast<int64_t>(clock()); }

int64_t ggml_v2_cycles_per_ms(void) { return 1000; }

// How the library was built (AVX2/FMA/F16C, with the GPU matrix products), not what the machine has.
int ggml_v2_cpu_has_avx(void) { return 1; }
int ggml_v2_cpu_has_avx2(void) { return 1; }
int ggml_v2_cpu_has_avx512(void) { return 0; }
int ggml_v2_cpu_has_avx512_vbmi(void) { return 0; }
int ggml_v2_cpu_has_avx512_vnni(void) { return 0; }
int ggml_v2_cpu_has_fma(void) { return 1; }
int ggml_v2_cpu_has_neon(void) { return 0; }
int ggml_v2_cpu_has_arm_fma(void) { return 0; }
int ggml_v2_cpu_has_f16c(void) { return 1; }
int ggml_v2_cpu_has_fp16_va(void) { return 0; }
int ggml_v2_cpu_has_wasm_simd(void) { return 0; }
int ggml_v2_cpu_has_blas(void) { return 1; }
int ggml_v2_cpu_has_cublas(void) { return 1; }
int ggml_v2_cpu_has_clblast(void) { return 0; }
int ggml_v2_cpu_has_gpublas(void) { return ggml_v2_cpu_has_cublas() || ggml_v2_cpu_has_clblast(); }
int ggml_v2_cpu_has_sse3(void) { return 1; }
int ggml_v2_cpu_has_vsx(void) { return 0; }
