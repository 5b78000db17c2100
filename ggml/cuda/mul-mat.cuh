// Matrix products on the device: the routing among the product paths, the row-split driver that
// runs a slice operation over devices and column chunks, the cuBLAS slice, the batched
// half-precision product and the expert product. The routing decision and the copy plan are pure
// functions of shapes, types and device facts, so they are tested without a device.
#pragma once

#include "common.cuh"
#include "device-maths.cuh"

#include <vector>

// The paths of a matrix product, in the order they are tried.
enum ggml_cuda_mul_mat_path {
    GGML_CUDA_MUL_MAT_P021_F16,       // permuted half src0, one src1 column: one warp per output
    GGML_CUDA_MUL_MAT_VEC_NC_F16,     // non-contiguous half src0, one src1 column
    GGML_CUDA_MUL_MAT_BATCHED_CUBLAS, // half src0, many src1 matrices: one batched cuBLAS call
    GGML_CUDA_MUL_MAT_DMMV,           // dequantising matrix-vector product (src1 float)
    GGML_CUDA_MUL_MAT_MMVQ,           // quantised matrix-vector product (src1 as q8_1)
    GGML_CUDA_MUL_MAT_MMQ,            // quantised matrix product (src1 as q8_1)
    GGML_CUDA_MUL_MAT_CUBLAS,         // cuBLAS in half or single precision
};

// What the routing needs to know of the devices computing a product.
struct ggml_cuda_mul_mat_devices {
    bool split;   // src0 in a split buffer
    int  min_cc;  // smallest capability among the devices that compute
    bool has_610; // one of them has capability exactly 6.1 (slow half arithmetic)
};

// The devices with a share of a normalised split (none: min_cc is the largest int).
ggml_cuda_mul_mat_devices ggml_cuda_split_devices(const float * tensor_split, const ggml_cuda_device_info & info);

// The path of dst = src0 x src1. mmq_supported: the quantised matrix product has a kernel for
// src0's type.
ggml_cuda_mul_mat_path ggml_cuda_mul_mat_choose(const ggml_tensor * src0, const ggml_tensor * src1, const ggml_tensor * dst,
                                                const ggml_cuda_mul_mat_devices & devices, bool use_mul_mat_q,
                                                bool mmq_supported);

// Whether the cuBLAS slice computes in half precision: tensor cores, half or quantised weights
// covered whole by the slice, and no single-precision request on the node.
bool ggml_cuda_cublas_half_mode(int cc, const ggml_tensor * src0, int64_t row_diff, const ggml_tensor * dst);

// Whether the batched half product reads these operands as they lie (without the other conditions
// of its choice). A half src1 of several matrices has no other path: the driver takes it as one.
bool ggml_cuda_mul_mat_batched_reads(const ggml_tensor * src0, const ggml_tensor * src1);

// Whether a MUL_MAT or MUL_MAT_ID node's types can be computed (the filter declines the others,
// which would stop the process deep in a product).
bool ggml_cuda_mul_mat_computable(const ggml_tensor * dst);

// dst = src0 x src1 (MUL_MAT semantics), routed.
void ggml_cuda_mul_mat_route(ggml_backend_cuda_context & ctx, const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst);
// The MUL_MAT node.
void ggml_cuda_mul_mat(ggml_backend_cuda_context & ctx, ggml_tensor * dst);
// The MUL_MAT_ID node: one product per token slot, or per expert over its gathered rows.
void ggml_cuda_mul_mat_id(ggml_backend_cuda_context & ctx, ggml_tensor * dst);
// The rows each expert gathers, from the host copy of the ids (every id must name an expert).
std::vector<int64_t> ggml_cuda_mul_mat_id_expert_rows(const ggml_tensor * ids, const char * ids_host, int64_t n_as);
// Floats of the packed src1 buffer: room for every expert's gathered rows.
int64_t ggml_cuda_mul_mat_id_packed_src1_size(const ggml_tensor * src1, const std::vector<int64_t> & expert_rows);

// Runs a slice operation over every device with rows of src0 (only the main device unless src0
// is split) and over column chunks of src1, converting src1 to q8_1 first when asked.
void ggml_cuda_op_mul_mat(ggml_backend_cuda_context & ctx, const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst,
                          ggml_cuda_op_mul_mat_t op, bool convert_src1_to_q8_1);

// Bytes from the start of a packed copy of src1 (matrix after matrix, column after column) to
// column src1_col_0 of matrix i0.
size_t ggml_cuda_mul_mat_src1_col_offset(const ggml_tensor * src1, int64_t i0, int64_t src1_col_0);

// The general slice operation: cuBLAS over converted operands.
void ggml_cuda_op_mul_mat_cublas(ggml_backend_cuda_context & ctx, const ggml_tensor * src0, const ggml_tensor * src1,
                                 ggml_tensor * dst, const char * src0_dd_i, const float * src1_ddf_i, const char * src1_ddq_i,
                                 float * dst_dd_i, int64_t row_low, int64_t row_high, int64_t src1_ncols,
                                 int64_t src1_padded_row_size, cudaStream_t stream);

// How rows [i1_low, i1_high) of one 2-D slice of a tensor are copied into packed rows.
struct ggml_cuda_copy_plan {
    enum { NONE, LINEAR, PITCHED, PER_ROW } kind;
    size_t  src_offset; // bytes from the tensor's data to the first row
    size_t  bytes;      // LINEAR: the whole copy
    size_t  dpitch;     // PITCHED, PER_ROW: destination pitch
    size_t  spitch;     // source pitch
    size_t  width;      // bytes per 2-D row
    int64_t height;     // 2-D rows per copy
    int64_t copies;     // PER_ROW: one 2-D copy per tensor row (destination advances by a packed row)
    size_t  row_bytes;  // packed row size
};

ggml_cuda_copy_plan ggml_cuda_cpy_tensor_2d_plan(const ggml_tensor * src, int64_t i3, int64_t i2, int64_t i1_low, int64_t i1_high);

// Copies rows [i1_low, i1_high) of slice (i2, i3) of a tensor in a device buffer to dst as packed
// rows, on stream; returns the first failing call's error.
cudaError_t ggml_cuda_cpy_tensor_2d(void * dst, const ggml_tensor * src, int64_t i3, int64_t i2, int64_t i1_low,
                                    int64_t i1_high, cudaStream_t stream);

// The launch of the pointer kernel of the batched product: threads (i13, i12) over ne13 x ne12
// products.
struct ggml_cuda_batched_ptrs_launch {
    unsigned block_x, block_y; // threads per block along i13 and i12
    unsigned grid_x, grid_y;
};

inline ggml_cuda_batched_ptrs_launch ggml_cuda_batched_ptrs_launch_of(int64_t ne12, int64_t ne13) {
    if (ne12 * ne13 <= 1024) {
        return { (unsigned) ne13, (unsigned) ne12, 1, 1 }; // one block
    }
    // More products than a block has threads: blocks of at most 1024 over a grid.
    const int64_t block_x = ne13 < 32 ? ne13 : 32;
    const int64_t block_y = ne12 < 1024 / block_x ? ne12 : 1024 / block_x;
    return { (unsigned) block_x, (unsigned) block_y, (unsigned) ((ne13 + block_x - 1) / block_x),
             (unsigned) ((ne12 + block_y - 1) / block_y) };
}

// Element indices of the one-warp-per-output half kernels, in 64 bits: a layer's KV cache of a long
// context holds more than 2^31 halves, where int products wrapped to reads before the cache.
// src0 value `col` of row `row`, src0 channel channel_x, of the permuted kernel (channels innermost).
GGML_CUDA_HD int64_t mul_mat_p021_src0_index(int row, int channel_x, int ncols_x, int nchannels_x, int col) {
    return ((int64_t) row * nchannels_x + channel_x) * ncols_x + col;
}
// The same of the strided kernel (strides in halves).
GGML_CUDA_HD int64_t mul_mat_vec_nc_src0_index(int row, int channel_x, int row_stride_x, int channel_stride_x, int col) {
    return (int64_t) channel_x * channel_stride_x + (int64_t) row * row_stride_x + col;
}

// The batched half-precision product: many src1 matrices against broadcast half src0 matrices.
void ggml_cuda_mul_mat_batched_cublas(ggml_backend_cuda_context & ctx, const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst);
