// The v1 element types' size tables, half-precision conversion, the three lookup tables (filled by
// the first ggml_v1_init, see context.cpp), size functions, the assertion report and the timers.
#include "ggml_v1-impl.h"

#include <immintrin.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

// Elements per block, in the same type order as GGML_V1_TYPE_SIZE below. The two tables are read
// as a pair, so a change to one needs the matching change in the other.
const int32_t GGML_V1_BLCK_SIZE[GGML_V1_TYPE_COUNT] = { 32, 32, 1, 1, 1, 1, 1 };
const size_t  GGML_V1_TYPE_SIZE[GGML_V1_TYPE_COUNT] = {
    sizeof(float) + 16,     // Q4_0: scale and 32 nibbles
    2 * sizeof(float) + 16, // Q4_1: scale, minimum and 32 nibbles
    sizeof(int8_t),  sizeof(int16_t), sizeof(int32_t), sizeof(ggml_v1_fp16_t), sizeof(float),
};

// Indexed by the 16 bits of a half. Until ggml_v1_fill_tables has run it holds zeros, and
// ggml_v1_fp16_to_fp32 returns 0 for every input.
float          ggml_v1_table_f32_f16[1 << 16];
ggml_v1_fp16_t ggml_v1_table_gelu_f16[1 << 16];
ggml_v1_fp16_t ggml_v1_table_exp_f16[1 << 16];

void ggml_v1_abort_assert(const char * file, int line, const char * cond) {
    fprintf(stderr, "GGML_V1_ASSERT: %s:%d: %s\n", file, line, cond);
    abort();
}

float ggml_v1_fp16_to_fp32(ggml_v1_fp16_t h) { return ggml_v1_table_f32_f16[h]; }

// Ties round to the even neighbour and values too large for a half become infinity. It needs no
// table, so ggml_v1_fill_tables can rely on it.
ggml_v1_fp16_t ggml_v1_fp32_to_fp16(float x) { return _cvtss_sh(x, _MM_FROUND_TO_NEAREST_INT); }

void ggml_v1_fill_tables() {
    for (uint32_t i = 0; i < (1u << 16); ++i) {
        // Converted by the processor, since ggml_v1_fp16_to_fp32 would read the entry that is only
        // now being filled.
        const float x            = _cvtsh_ss(static_cast<uint16_t>(i));
        const double xd          = x;
        ggml_v1_table_f32_f16[i] = x;
        const double inner       = std::fma(0.044715 * xd, xd, 1.0);
        // Minus infinity takes GELU's limit, 0, where the formula gives -inf * 0.
        const double gelu        = std::isinf(xd) && xd < 0.0
                                       ? -0.0
                                       : 0.5 * xd * (1.0 + std::tanh(0.7978845608028654 * xd * inner));
        ggml_v1_table_gelu_f16[i] = ggml_v1_fp32_to_fp16(static_cast<float>(gelu));
        // Overflows to infinity well inside the input range: exp(12) is about 162755, beyond the
        // largest half, 65504.
        ggml_v1_table_exp_f16[i]  = ggml_v1_fp32_to_fp16(std::exp(x));
    }
}

int ggml_v1_blck_size(enum ggml_v1_type type) { return GGML_V1_BLCK_SIZE[type]; }

size_t ggml_v1_type_size(enum ggml_v1_type type) { return GGML_V1_TYPE_SIZE[type]; }

// Average bytes per element, fractional for the block types: Q4_0 gives 20 / 32 = 0.625.
float ggml_v1_type_sizef(enum ggml_v1_type type) {
    return static_cast<float>(GGML_V1_TYPE_SIZE[type]) / static_cast<float>(GGML_V1_BLCK_SIZE[type]);
}

// For the 4-bit types this is the size of a whole block of 32 elements, not of one.
size_t ggml_v1_element_size(const struct ggml_v1_tensor * tensor) { return GGML_V1_TYPE_SIZE[tensor->type]; }

// Element counts are 32-bit in this generation; the products wrap as the old code's did.
int32_t ggml_v1_nelements(const struct ggml_v1_tensor * tensor) {
    // Multiplied as unsigned because signed overflow would be undefined.
    return static_cast<int32_t>(static_cast<uint32_t>(tensor->ne[0]) * static_cast<uint32_t>(tensor->ne[1]) *
                                static_cast<uint32_t>(tensor->ne[2]) * static_cast<uint32_t>(tensor->ne[3]));
}

int32_t ggml_v1_nrows(const struct ggml_v1_tensor * tensor) {
    return static_cast<int32_t>(static_cast<uint32_t>(tensor->ne[1]) * static_cast<uint32_t>(tensor->ne[2]) *
                                static_cast<uint32_t>(tensor->ne[3]));
}

size_t ggml_v1_nbytes(const struct ggml_v1_tensor * tensor) {
    const uint64_t n = static_cast<uint64_t>(static_cast<int64_t>(ggml_v1_nelements(tensor)));
    // Multiplies before dividing, so that less than a block's worth is lost only at the end: 64
    // Q4_0 elements take 64 * 20 / 32 = 40 bytes.
    return n * GGML_V1_TYPE_SIZE[tensor->type] / static_cast<uint64_t>(GGML_V1_BLCK_SIZE[tensor->type]);
}

void ggml_v1_time_init(void) {}

int64_t ggml_v1_time_ms(void) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + static_cast<int64_t>(ts.tv_nsec) / 1000000;
}

int64_t ggml_v1_time_us(void) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + static_cast<int64_t>(ts.tv_nsec) / 1000;
}

// Processor time used by the process, in clock() ticks rather than hardware cycles;
// ggml_v1_cycles_per_ms is in the same unit.
int64_t ggml_v1_cycles(void) { return static_cast<int64_t>(clock()); }

int64_t ggml_v1_cycles_per_ms(void) { return CLOCKS_PER_SEC / 1000; }
