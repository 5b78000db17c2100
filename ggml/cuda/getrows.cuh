// Row gathering (GET_ROWS): for every 32-bit index of src1 one row of src0, converted to single
// precision; F32 and F16 rows value by value, the 32-value block formats two values per thread.
#pragma once

#include "dequantize.cuh"

#include "ggml.h"

// Where one index's row lives and goes: strides of dst (s1..s3) and src1 (s10..s12) in elements,
// of src0 (nb01..nb03) in bytes.
struct get_rows_args {
    int64_t  ne00;
    int64_t  ne01; // rows of src0: an index outside 0 .. ne01 - 1 reads nothing and writes zeros
    int64_t  ne12;
    uint64_t s1, s2, s3;
    uint64_t nb01, nb02, nb03;
    uint64_t s10, s11, s12;
};

// The source row of index position (i10, z = i11 * ne12 + i12), or null for an index out of range,
// and the first destination element of that row.
static __host__ __device__ __forceinline__ const char * get_rows_source(const void * src0, const int32_t * src1, const get_rows_args & a,
                                                                     int64_t i10, int64_t z, int64_t & dst_row) {
    const int64_t i11 = z / a.ne12;
    const int64_t i12 = z % a.ne12;
    const int64_t i01 = src1[i10 * a.s10 + i11 * a.s11 + i12 * a.s12];
    dst_row = i10 * a.s1 + i11 * a.s2 + i12 * a.s3;
    if (i01 < 0 || i01 >= a.ne01) {
        return nullptr;
    }
    return (const char *) src0 + i01 * a.nb01 + i11 * a.nb02 + i12 * a.nb03;
}

// Value i00 of the row (F32 or F16 source).
template <typename src_t>
static __host__ __device__ __forceinline__ void get_rows_float_thread(const void * src0, const int32_t * src1, float * dst,
                                                                    const get_rows_args & a, int64_t i00, int64_t i10, int64_t z) {
    if (i00 >= a.ne00) {
        return;
    }
    int64_t dst_row;
    const char * row = get_rows_source(src0, src1, a, i10, z, dst_row);
    float v = 0.0f;
    if (row) {
        if constexpr (sizeof(src_t) == sizeof(float)) {
            v = ((const float *) row)[i00];
        } else {
            v = ggml_cuda_fp16_to_fp32(((const ggml_fp16_t *) row)[i00]);
        }
    }
    dst[dst_row + i00] = v;
}

// The pair of values starting at i00 (even) of a block-format row: block i00 / qk, decoder position
// (i00 % qk) / qr; the second value lands qk / 2 further for two codes per byte, else next to it.
template <int qk, int qr, dequantize_kernel_t dequantize_kernel>
static __host__ __device__ __forceinline__ void get_rows_block_thread(const void * src0, const int32_t * src1, float * dst,
                                                                    const get_rows_args & a, int64_t i00, int64_t i10, int64_t z) {
    if (i00 >= a.ne00) {
        return;
    }
    int64_t dst_row;
    const char * row = get_rows_source(src0, src1, a, i10, z, dst_row);
    const int64_t ib = i00 / qk;
    const int iqs = (int) (i00 % qk) / qr;
    const int64_t iybs = i00 - i00 % qk;
    const int off = qr == 1 ? 1 : qk / 2;
    qd_pair v = {0.0f, 0.0f};
    if (row) {
        dequantize_kernel(row, ib, iqs, v);
    }
    dst[dst_row + iybs + iqs] = v.x;
    dst[dst_row + iybs + iqs + off] = v.y;
}

struct ggml_backend_cuda_context;
void ggml_cuda_op_get_rows(ggml_backend_cuda_context & ctx, ggml_tensor * dst);
