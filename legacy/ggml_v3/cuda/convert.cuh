// Conversions of every weight type to half or single precision on the device, for the cuBLAS
// products: one launcher per source type and destination, two selectors by type, and each kernel
// thread's work as host-callable code (the tests run every thread of a launch on the host).
#pragma once

#include "v3-cuda-quants.cuh"

// (source, destination, k values, stream); the source holds k values in its type's layout.
typedef void (*to_fp16_cuda_t)(const void * x, __half * y, int k, cudaStream_t stream);
typedef void (*to_fp32_cuda_t)(const void * x, float * y, int k, cudaStream_t stream);

// Null for the types without a launcher (F16 to half, F32 to float, Q8_1, Q8_K, the integer types).
to_fp16_cuda_t ggml_v3_get_to_fp16_cuda(ggml_v3_type type);
to_fp32_cuda_t ggml_v3_get_to_fp32_cuda(ggml_v3_type type);

// The grid and thread-block size the launcher of a source type uses for k values (both
// destinations alike); {0, 0} for types without a launcher.
ggml_v3_cuda_launch_1d ggml_v3_cuda_convert_launch(ggml_v3_type type, int k);

namespace v3_cuda {

// convert_unary: thread i converts element i.
template <typename src_t, typename dst_t>
static __host__ __device__ __forceinline__ void convert_unary_thread(const void * vx, dst_t * y, int k, int i) {
    if (i >= k) {
        return;
    }
    const src_t * x = (const src_t *) vx;
    y[i] = (dst_t) x[i];
}

// dequantize_block: thread i writes the pair at value 2 i (512 values per thread block of 256).
template <int qk, int qr, dequantize_kernel_t dequantize_kernel, typename dst_t>
static __host__ __device__ __forceinline__ void dequantize_block_thread(const void * vx, dst_t * y, int k, int i) {
    const int v = 2 * i;
    if (v >= k) {
        return;
    }
    const int ib = v / qk;
    const int iqs = (v % qk) / qr;
    const int base = v - v % qk;
    const int second = qr == 1 ? 1 : qk / 2;
    float2 d;
    dequantize_kernel(vx, ib, iqs, d);
    y[base + iqs] = v3_store<dst_t>(d.x);
    y[base + iqs + second] = v3_store<dst_t>(d.y);
}

// The 256-value formats: thread t of thread block c writes its share of super-block c.
template <ggml_v3_type type, typename dst_t>
static __host__ __device__ __forceinline__ void dequantize_block_k_thread(const void * vx, dst_t * y, int c, int t) {
    typedef k_decoder<type> D;
    dst_t * yb = y + QK_K * c;
    D::decode(((const typename D::block *) vx)[c], t, [=](int i, float v) { yb[i] = v3_store<dst_t>(v); });
}

} // namespace v3_cuda
