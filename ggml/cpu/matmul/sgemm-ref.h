// Scalar reference of tiled_sgemm: the same operand types, the same acceptance and the same
// summation order (eight lanes of fused multiply-adds, then the fixed horizontal sum), so the
// tiled kernels must equal it bit for bit. Single-threaded; used as the test oracle.
#pragma once

#include <cstdint>

namespace qlfn::sgemm {

bool sgemm_ref(int64_t m, int64_t n, int64_t k, const void * A, int64_t lda, const void * B, int64_t ldb,
               float * C, int64_t ldc, int Atype, int Btype, int Ctype);

} // namespace qlfn::sgemm
