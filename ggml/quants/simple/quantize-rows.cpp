// Whole-row quantisers of Q4_0, Q4_1, Q5_0, Q5_1 and Q8_0 as ggml_quantize_chunk calls them. With an
// importance matrix each value weighs imatrix[column] * sqrt(sigma2 + x^2), sigma2 the row's mean
// square. A block whose weights are all zero (or only negative or NaN importance) falls back to the
// reference quantiser, and a block whose fitted scale is not finite is stored as zero.
#include "ggml-base.h"
#include "block-codes.h"
#include "ggml-quants-blocks.h"
#include "format-table.h"
#include "scale-search.h"

#include <math.h>

namespace {

// The sum is kept in single precision and spans the whole row, so one infinite or NaN value makes
// the result non-finite for every block of that row. With n == 0 it is 0/0, a NaN, but the callers
// then have no blocks to loop over.
float row_mean_square(const float * x, int64_t n) {
    float sum = 0.0f;
    for (int64_t j = 0; j < n; ++j) {
        sum += x[j] * x[j];
    }
    return sum / (float) n;
}

// Here nmax is the code that stands for zero, half the code range: 8 for codes 0..15, 16 for codes
// 0..31. Values beyond the last whole block of 32 are not encoded.
template <int nmax, typename Block>
void symmetric_row(const float * x, Block * y, int64_t n, const float * qw,
                   ggml_from_float_t reference) {
    const float sigma2 = row_mean_square(x, n);
    for (int64_t b = 0; b < n / 32; ++b) {
        const float * xb = x + 32 * b;
        float w[32];
        int8_t L[32];
        // With sigma2 = 9 and importance 2, a value of 4 weighs 2 * sqrt(9 + 16) = 10 and a value
        // of 0 still weighs 6.
        if (!importance_weights(xb, qw + 32 * b, sigma2, 32, w)) {
            reference(xb, &y[b], 32);
            continue;
        }
        float d = fit_symmetric_scale(32, nmax, xb, L, w);
        if (!is_finite_f32(d)) {
            d = 0.0f;
            // With d = 0 any code decodes to zero; nmax gives the codes the reference quantiser
            // writes for an all-zero block (0 + 8.5 truncates to 8).
            memset(L, nmax, sizeof(L));
        }
        y[b].d = GGML_FP32_TO_FP16(d);
        // Codes above 15 need a fifth bit, so only nmax == 16 selects that layout.
        store_block_codes<nmax == 16>(y[b], (const uint8_t *) L);
    }
}

// Unlike in symmetric_row, nmax is the highest code itself (15 or 31), since codes count up from
// the block's minimum.
template <int nmax, typename Block>
void offset_row(const float * x, Block * y, int64_t n, const float * qw,
                ggml_from_float_t reference) {
    const float sigma2 = row_mean_square(x, n);
    for (int64_t b = 0; b < n / 32; ++b) {
        const float * xb = x + 32 * b;
        float w[32];
        uint8_t L[32];
        uint8_t Laux[32];
        float m = 0.0f;
        if (!importance_weights(xb, qw + 32 * b, sigma2, 32, w)) {
            reference(xb, &y[b], 32);
            continue;
        }
        float d = fit_scale_and_min(32, nmax, xb, w, L, &m, Laux, -0.9f, 0.05f, 36, false);
        // Scale and minimum are dropped together: a finite m kept beside d = 0 would decode the
        // whole block to that constant.
        if (!is_finite_f32(d) || !is_finite_f32(m)) {
            d = 0.0f;
            m = 0.0f;
            memset(L, 0, sizeof(L));
        }
        y[b].d = GGML_FP32_TO_FP16(d);
        // The fit hands back the minimum negated, while the block field holds the minimum itself,
        // as the reference quantisers store it.
        y[b].m = GGML_FP32_TO_FP16(-m);
        store_block_codes<nmax == 31>(y[b], L);
    }
}

template <typename Block, typename RowFn>
size_t weighted_rows(enum ggml_type type, const float * src, void * dst, int64_t nrows, int64_t n_per_row,
                     const float * imatrix, ggml_from_float_t reference, RowFn row) {
    const size_t row_size = quant_row_size(type, n_per_row);
    if (!imatrix) {
        // One call covers all rows, which matches the row-by-row layout only if n_per_row is a
        // multiple of the block size.
        reference(src, (Block *) dst, nrows * n_per_row);
        return (size_t) nrows * row_size;
    }
    char * out = (char *) dst;
    for (int64_t r = 0; r < nrows; ++r) {
        // Each row restarts at imatrix[0], as importance belongs to columns, and gets its own
        // sigma2.
        row(src, (Block *) out, n_per_row, imatrix, reference);
        src += n_per_row;
        // src steps in values but out in bytes: a Q4_0 row of 64 values is two 18-byte blocks, 36
        // bytes.
        out += row_size;
    }
    return (size_t) nrows * row_size;
}

} // namespace

size_t quantize_q4_0(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix) {
    return weighted_rows<block_q4_0>(GGML_TYPE_Q4_0, src, dst, nrows, n_per_row, imatrix,
                                     quantize_row_q4_0_reference, symmetric_row<8, block_q4_0>);
}

size_t quantize_q5_0(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix) {
    return weighted_rows<block_q5_0>(GGML_TYPE_Q5_0, src, dst, nrows, n_per_row, imatrix,
                                     quantize_row_q5_0_reference, symmetric_row<16, block_q5_0>);
}

size_t quantize_q4_1(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix) {
    return weighted_rows<block_q4_1>(GGML_TYPE_Q4_1, src, dst, nrows, n_per_row, imatrix,
                                     quantize_row_q4_1_reference, offset_row<15, block_q4_1>);
}

size_t quantize_q5_1(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix) {
    return weighted_rows<block_q5_1>(GGML_TYPE_Q5_1, src, dst, nrows, n_per_row, imatrix,
                                     quantize_row_q5_1_reference, offset_row<31, block_q5_1>);
}

// Weights are stored at 8 bits per value already; an importance matrix changes nothing.
size_t quantize_q8_0(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix) {
    (void) imatrix;
    quantize_row_q8_0_reference(src, (block_q8_0 *) dst, nrows * n_per_row);
    return (size_t) nrows * quant_row_size(GGML_TYPE_Q8_0, n_per_row);
}
