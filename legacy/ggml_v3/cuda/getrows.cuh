// GET_ROWS on the main device: rows of src0 picked by the I32 indices of src1, widened to F32 (F32
// and F16 element by element, the 32-value block formats a pair of values per thread through
// their dequantisers). Each thread's work is host-callable.
#pragma once

#include "v3-cuda-quants.cuh"
#include "v3-cuda-rows.cuh"

#include <cstdint>

void ggml_v3_cuda_op_get_rows(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,
                              const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream);

namespace v3_cuda {

constexpr int GET_ROWS_BLOCK_SIZE = 256;

// Element strides of dst (s1..s3) and src1 (s10..s12), byte strides of src0 (nb01..nb03).
struct get_rows_strides {
    size_t s1, s2, s3;
    size_t nb01, nb02, nb03;
    size_t s10, s11, s12;
};

// Source row of index position (i10, i11, i12) and its destination row.
static __host__ __device__ __forceinline__ const char * get_rows_src_row(const void * src0, const int32_t * src1,
                                                                         const get_rows_strides & s, int i10, int i11,
                                                                         int i12) {
    const int i01 = src1[i10 * s.s10 + i11 * s.s11 + i12 * s.s12];
    return (const char *) src0 + i01 * s.nb01 + i11 * s.nb02 + i12 * s.nb03;
}

// Thread of k_get_rows for the pair starting at value i00 (even) of the row.
template <int qk, int qr, dequantize_kernel_t dequantize_kernel>
static __host__ __device__ __forceinline__ void get_rows_thread(const void * src0, const int32_t * src1, float * dst,
                                                                int64_t ne00, int64_t ne12, const get_rows_strides & s,
                                                                int i00, int i10, int z) {
    if (i00 >= ne00) {
        return;
    }
    const int i11 = (int) (z / ne12);
    const int i12 = (int) (z % ne12);
    float * dst_row = dst + i10 * s.s1 + i11 * s.s2 + i12 * s.s3;
    const char * src0_row = get_rows_src_row(src0, src1, s, i10, i11, i12);
    const int ib   = i00 / qk;
    const int iqs  = (i00 % qk) / qr;
    const int iybs = i00 - i00 % qk;
    const int y_offset = qr == 1 ? 1 : qk / 2;
    float2 v;
    dequantize_kernel(src0_row, ib, iqs, v);
    dst_row[iybs + iqs]            = v.x;
    dst_row[iybs + iqs + y_offset] = v.y;
}

// Thread of k_get_rows_float for value i00 of the row.
template <typename src0_t>
static __host__ __device__ __forceinline__ void get_rows_float_thread(const src0_t * src0, const int32_t * src1,
                                                                      float * dst, int64_t ne00, int64_t ne12,
                                                                      const get_rows_strides & s, int i00, int i10,
                                                                      int z) {
    if (i00 >= ne00) {
        return;
    }
    const int i11 = (int) (z / ne12);
    const int i12 = (int) (z % ne12);
    float * dst_row = dst + i10 * s.s1 + i11 * s.s2 + i12 * s.s3;
    const src0_t * src0_row = (const src0_t *) get_rows_src_row(src0, src1, s, i10, i11, i12);
    dst_row[i00] = load_f32(src0_row, i00);
}

} // namespace v3_cuda
