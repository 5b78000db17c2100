// The quantisation entry points: ggml_quantize_chunk dispatches a run of whole rows to the type's
// whole-row quantiser through a table; ggml_quantize_init / ggml_quantize_free manage the lattice
// tables under the library lock and never free them while a quantisation is running.
#include "ggml-base.h"
#include "ggml-quants.h"

#include <cstdio>
#include "format-table.h"
#include "lattice-tables.h"

#include <atomic>
#include <sched.h>
#include <string.h>

namespace {

typedef size_t (*quantize_rows_fn)(const float * src, void * dst, int64_t nrows, int64_t n_per_row,
                                   const float * imatrix);

size_t convert_f32(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float *) {
    const size_t n = (size_t) (nrows * n_per_row);
    memcpy(dst, src, n * sizeof(float));
    return n * sizeof(float);
}

size_t convert_f16(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float *) {
    const int64_t n = nrows * n_per_row;
    ggml_fp32_to_fp16_row(src, (ggml_fp16_t *) dst, n);
    return (size_t) n * sizeof(ggml_fp16_t);
}

size_t convert_bf16(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float *) {
    const int64_t n = nrows * n_per_row;
    ggml_fp32_to_bf16_row(src, (ggml_bf16_t *) dst, n);
    return (size_t) n * sizeof(ggml_bf16_t);
}

struct row_quantisers {
    quantize_rows_fn fn[GGML_TYPE_COUNT] = {};

    row_quantisers() {
        fn[GGML_TYPE_F32]     = convert_f32;
        fn[GGML_TYPE_F16]     = convert_f16;
        fn[GGML_TYPE_BF16]    = convert_bf16;
        fn[GGML_TYPE_Q4_0]    = quantize_q4_0;
        fn[GGML_TYPE_Q4_1]    = quantize_q4_1;
        fn[GGML_TYPE_Q5_0]    = quantize_q5_0;
        fn[GGML_TYPE_Q5_1]    = quantize_q5_1;
        fn[GGML_TYPE_Q8_0]    = quantize_q8_0;
        fn[GGML_TYPE_Q2_K]    = quantize_q2_K;
        fn[GGML_TYPE_Q3_K]    = quantize_q3_K;
        fn[GGML_TYPE_Q4_K]    = quantize_q4_K;
        fn[GGML_TYPE_Q5_K]    = quantize_q5_K;
        fn[GGML_TYPE_Q6_K]    = quantize_q6_K;
        fn[GGML_TYPE_IQ2_XXS] = quantize_iq2_xxs;
        fn[GGML_TYPE_IQ2_XS]  = quantize_iq2_xs;
        fn[GGML_TYPE_IQ3_XXS] = quantize_iq3_xxs;
        fn[GGML_TYPE_IQ1_S]   = quantize_iq1_s;
        fn[GGML_TYPE_IQ4_NL]  = quantize_iq4_nl;
        fn[GGML_TYPE_IQ3_S]   = quantize_iq3_s;
        fn[GGML_TYPE_IQ2_S]   = quantize_iq2_s;
        fn[GGML_TYPE_IQ4_XS]  = quantize_iq4_xs;
        fn[GGML_TYPE_IQ1_M]   = quantize_iq1_m;
    }
};

const row_quantisers k_row_quantisers;

// Quantisations in flight; changed and read under the library lock.
std::atomic<int> g_tables_readers{0};

} // namespace

void quant_tables_acquire(void) {
    ggml_critical_section_start();
    g_tables_readers.fetch_add(1, std::memory_order_relaxed);
    ggml_critical_section_end();
}

void quant_tables_release(void) {
    g_tables_readers.fetch_sub(1, std::memory_order_release);
}

static bool quantize_init_checked(enum ggml_type type) {
    ggml_critical_section_start();
    const bool ok = quant_lattice_tables_init(type);
    ggml_critical_section_end();
    return ok;
}

void ggml_quantize_init(enum ggml_type type) {
    quantize_init_checked(type);
}

void ggml_quantize_free(void) {
    for (;;) {
        ggml_critical_section_start();
        if (g_tables_readers.load(std::memory_order_acquire) == 0) {
            quant_lattice_tables_free();
            ggml_critical_section_end();
            return;
        }
        ggml_critical_section_end();
        sched_yield();
    }
}

bool ggml_quantize_requires_imatrix(enum ggml_type type) {
    return type == GGML_TYPE_IQ2_XXS || type == GGML_TYPE_IQ2_XS || type == GGML_TYPE_IQ1_S;
}

size_t ggml_quantize_chunk(enum ggml_type type, const float * src, void * dst, int64_t start,
                           int64_t nrows, int64_t n_per_row, const float * imatrix) {
    const quant_type_size * type_traits = quant_type_sizes();
    GGML_ASSERT((unsigned) type < GGML_TYPE_COUNT && type_traits[type].blck_size > 0);
    GGML_ASSERT(n_per_row > 0);
    if (ggml_quantize_requires_imatrix(type)) {
        GGML_ASSERT(imatrix != NULL);
    }
    GGML_ASSERT(start % type_traits[type].blck_size == 0);
    GGML_ASSERT(start % n_per_row == 0);
    // The row length comes from a tensor's shape: a row that does not end on a block boundary
    // would make the quantisers write blocks past the destination, so it is refused.
    if (n_per_row % type_traits[type].blck_size != 0) {
        fprintf(stderr, "%s: rows of %lld values are not a whole number of %s blocks of %lld\n",
                "ggml_quantize_chunk", (long long) n_per_row, ggml_type_name(type),
                (long long) type_traits[type].blck_size);
        return 0;
    }

    quant_tables_in_use reading;
    // Tables that could not be built are exhausted memory, not a programming error: report it
    // through the result instead of stopping in the quantiser.
    if (!quantize_init_checked(type)) {
        fprintf(stderr, "%s: the tables of type %s could not be built\n", "ggml_quantize_chunk", ggml_type_name(type));
        return 0;
    }

    if (nrows == 0) {
        return 0;
    }
    const int64_t start_row = start / n_per_row;
    const size_t row_size = quant_row_size(type, n_per_row);
    const quantize_rows_fn fn = k_row_quantisers.fn[type];
    const size_t result = fn ? fn(src + start, (char *) dst + start_row * row_size, nrows, n_per_row, imatrix) : 0;
    GGML_ASSERT(result == nrows * row_size);
    return result;
}
