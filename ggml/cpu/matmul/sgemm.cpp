// tiled_sgemm: accepts the operand types it has tiles for and runs them in the compute phase.
// Acceptance depends only on the types and k, so a caller learns from the first slice whether the
// product goes through here. The tasks of a large float product that run at the same time (on the
// AVX2 or the AVX-512 tiles) share one packed B and each other's unstarted rows
// (sgemm-shared-call.h); otherwise nothing is shared between threads, and the float tiles keep
// scratch of their own per thread between calls.
#include "ggml-sgemm.h"

#include "ggml-cpu-impl.h"
#include "sgemm-tiling.h"

namespace {

using gemm_fn = void (*)(const qlfn::sgemm::gemm_args &, int64_t, int64_t);

// The tiles for an operand pair, or null when there are none.
gemm_fn choose(int Atype, int Btype, int64_t k) {
    using namespace qlfn::sgemm;
    switch (Atype) {
    case GGML_TYPE_F32:  return Btype == GGML_TYPE_F32 && k % 8 == 0 ? gemm_f32_f32 : nullptr;
    case GGML_TYPE_F16:  return Btype == GGML_TYPE_F32 && k % 8 == 0 ? gemm_f16_f32 : nullptr;
    case GGML_TYPE_BF16: return Btype == GGML_TYPE_F32 && k % 8 == 0 ? gemm_bf16_f32 : nullptr;
    case GGML_TYPE_Q8_0: return Btype == GGML_TYPE_Q8_0 ? gemm_q8_0_q8_0 : nullptr;
    case GGML_TYPE_Q4_0: return Btype == GGML_TYPE_Q8_0 ? gemm_q4_0_q8_0 : nullptr;
    default:             return nullptr;
    }
}

} // namespace

bool tiled_sgemm(int64_t m, int64_t n, int64_t k, const void * A, int64_t lda, const void * B, int64_t ldb,
                 float * C, int64_t ldc, int ith, int nth, int task, int Atype, int Btype, int Ctype) {
    if (Ctype != GGML_TYPE_F32) {
        return false;
    }
    const gemm_fn gemm = choose(Atype, Btype, k);
    if (!gemm) {
        return false;
    }
    if (task == GGML_TASK_TYPE_COMPUTE) {
        const qlfn::sgemm::gemm_args g{A, B, C, k, lda, ldb, ldc, ith, nth};
        gemm(g, m, n);
    }
    return true;
}
