// The v3 library's smallest services: the assertion report, half-precision conversion, the clocks
// and the build-feature flags the older engines print in their system information.
#include "ggml_v3-impl.h"

#include <execinfo.h>
#include <immintrin.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

float ggml_v3_table_f32_f16[1 << 16];

// The trace comes from inside the process: starting a debugger found on PATH would run whatever
// program that name resolves to, with our rights.
void ggml_v3_print_backtrace(void) {
    void *    frames[64];
    const int n = backtrace(frames, 64);
    backtrace_symbols_fd(frames + 1, n - 1, STDERR_FILENO);
}

void ggml_v3_abort_assert(const char * file, int line, const char * cond) {
    fflush(stdout);
    fprintf(stderr, "GGML_V3_ASSERT: %s:%d: %s\n", file, line, cond);
    fflush(stderr);
    ggml_v3_print_backtrace();
    abort();
}

// fp16 -> f32 is a lookup: kernels convert element by element in inner loops.
float ggml_v3_fp16_to_fp32(ggml_v3_fp16_t x) {
    return ggml_v3_table_f32_f16[x];
}

ggml_v3_fp16_t ggml_v3_fp32_to_fp16(float x) {
    return (ggml_v3_fp16_t) _cvtss_sh(x, _MM_FROUND_TO_NEAREST_INT);
}

void ggml_v3_fp16_to_fp32_row(const void * vx, float * y, int n) {
    const ggml_v3_fp16_t * x = (const ggml_v3_fp16_t *) vx;
    for (int i = 0; i < n; ++i) {
        y[i] = ggml_v3_table_f32_f16[x[i]];
    }
}

// Eight at a time, then one group of four, then singly; every path rounds like the scalar one.
void ggml_v3_fp32_to_fp16_row(const float * x, void * vy, int n) {
    ggml_v3_fp16_t * y = (ggml_v3_fp16_t *) vy;
    int i = 0;
    for (; i + 7 < n; i += 8) {
        const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(x + i), _MM_FROUND_TO_NEAREST_INT);
        _mm_storeu_si128((__m128i *) (y + i), h);
    }
    if (i + 3 < n) {
        const __m128i h = _mm_cvtps_ph(_mm_loadu_ps(x + i), _MM_FROUND_TO_NEAREST_INT);
        _mm_storel_epi64((__m128i *) (y + i), h);
        i += 4;
    }
    for (; i < n; ++i) {
        y[i] = ggml_v3_fp32_to_fp16(x[i]);
    }
}

void ggml_v3_time_init(void) {}

int64_t ggml_v3_time_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t) ts.tv_sec * 1000 + (int64_t) ts.tv_nsec / 1000000;
}

int64_t ggml_v3_time_us(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t) ts.tv_sec * 1000000 + (int64_t) ts.tv_nsec / 1000;
}

int64_t ggml_v3_cycles(void) {
    return clock();
}

int64_t ggml_v3_cycles_per_ms(void) {
    return CLOCKS_PER_SEC / 1000;
}

// How the library is built, not what the running processor offers: x86-64 with AVX2, FMA and F16C,
// and with the cuBLAS path as its only BLAS-class matrix product.
int ggml_v3_cpu_has_avx(void) { return 1; }
int ggml_v3_cpu_has_avx_vnni(void) { return 0; }
int ggml_v3_cpu_has_avx2(void) { return 1; }
int ggml_v3_cpu_has_avx512(void) { return 0; }
int ggml_v3_cpu_has_avx512_vbmi(void) { return 0; }
int ggml_v3_cpu_has_avx512_vnni(void) { return 0; }
int ggml_v3_cpu_has_fma(void) { return 1; }
int ggml_v3_cpu_has_neon(void) { return 0; }
int ggml_v3_cpu_has_arm_fma(void) { return 0; }
int ggml_v3_cpu_has_metal(void) { return 0; }
int ggml_v3_cpu_has_f16c(void) { return 1; }
int ggml_v3_cpu_has_fp16_va(void) { return 0; }
int ggml_v3_cpu_has_wasm_simd(void) { return 0; }
int ggml_v3_cpu_has_blas(void) { return 1; }
int ggml_v3_cpu_has_cublas(void) { return 1; }
int ggml_v3_cpu_has_clblast(void) { return 0; }
int ggml_v3_cpu_has_gpublas(void) { return ggml_v3_cpu_has_cublas() || ggml_v3_cpu_has_clblast(); }
int ggml_v3_cpu_has_sse3(void) { return 1; }
int ggml_v3_cpu_has_ssse3(void) { return 1; }
int ggml_v3_cpu_has_vsx(void) { return 0; }
