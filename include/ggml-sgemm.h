// The tiled matrix-product kernel of the CPU backend, exported beside the ggml_ functions so that
// callers with their own threads can use it. It computes one two-dimensional slice; the caller
// splits higher dimensions and gives every thread the same arguments with its own ith.
#pragma once

#include "ggml.h"

#ifdef __cplusplus
extern "C" {
#endif

// C[j*ldc + i] = dot(row i of A, row j of B) for i < m, j < n, each row k long.
// k, lda and ldb count elements for float operands and 32-value blocks for Q8_0/Q4_0; ldc counts
// floats. Handled: A F32/F16/BF16 with B F32 (k a multiple of 8), A Q8_0/Q4_0 with B Q8_0; the
// result must be F32. Returns false, writing nothing, for anything else. Work is done only when
// task is the compute phase; the result does not depend on nth.
GGML_API bool tiled_sgemm(int64_t m, int64_t n, int64_t k,
                          const void * A, int64_t lda,
                          const void * B, int64_t ldb,
                          float * C, int64_t ldc,
                          int ith, int nth, int task,
                          int Atype, int Btype, int Ctype);

#ifdef __cplusplus
}
#endif
