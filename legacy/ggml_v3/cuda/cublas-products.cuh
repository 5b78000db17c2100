// The cuBLAS products' host decisions and the pointer-table thread of the batched product, as
// host-callable code (the tests check them with fabricated tensors and capabilities).
#pragma once

#include "v3-cuda-products.cuh"

// The slice operation multiplies in half precision: capability 700 or above, an F16 or quantised
// contiguous weight whose rows this device computes all of, and dst's precision word 0 (default).
bool ggml_v3_cuda_cublas_uses_half(const ggml_v3_tensor * src0, const ggml_v3_tensor * dst, int cc, int64_t row_diff);

// The batched product needs no pointer table: no broadcast, and each operand's matrices follow one
// another in dimensions 2 and 3.
bool ggml_v3_cuda_batched_is_strided(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1);

// How many values of src1, from its first, the batched product converts to half precision.
int64_t ggml_v3_cuda_batched_src1_values(const ggml_v3_tensor * src1);

namespace v3_cuda {

// Thread (i13, i12) stores the addresses of src0 matrix (i12 / r2, i13 / r3), src1 matrix (i12, i13)
// and result matrix (i12, i13) at index i12 + i13 ne12 of the tables (byte strides).
static __host__ __device__ __forceinline__ void compute_batched_ptrs_thread(
    const __half * src0_as_f16, const __half * src1_as_f16, char * dst, const void ** ptrs_src, void ** ptrs_dst,
    int ne12, int ne13, int ne23, size_t nb02, size_t nb03, size_t nb12, size_t nb13, size_t nbd2, size_t nbd3, int r2,
    int r3, int i13, int i12) {
    if (i13 >= ne13 || i12 >= ne12) {
        return;
    }
    const int i03 = i13 / r3;
    const int i02 = i12 / r2;
    const int i = i12 + i13 * ne12;
    ptrs_src[i] = (const char *) src0_as_f16 + i02 * nb02 + i03 * nb03;
    ptrs_src[ne23 + i] = (const char *) src1_as_f16 + i12 * nb12 + i13 * nb13;
    ptrs_dst[i] = dst + i12 * nbd2 + i13 * nbd3;
}

} // namespace v3_cuda
