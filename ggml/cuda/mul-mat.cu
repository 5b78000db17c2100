// Matrix products: routing, the two single-column half kernels, the row-split driver, the cuBLAS
// slice, the batched half-precision product and the expert product (see mul-mat.cuh).
#include "mul-mat.cuh"

#include "convert.cuh"
#include "dmmv.cuh"
#include "mmq.cuh"
#include "mmvq.cuh"
#include "quantize.cuh"

#include <algorithm>
#include <array>
#include <climits>
#include <vector>

// ---- routing ----

namespace {

// With fast half arithmetic, cuBLAS beats the quantised matrix kernels beyond this many columns.
constexpr int64_t MMQ_FAST_FP16_MAX_COLUMNS = 32;

bool dmmv_has_type(enum ggml_type type) {
    switch (type) {
        case GGML_TYPE_F16:
        case GGML_TYPE_Q4_0:
        case GGML_TYPE_Q4_1:
        case GGML_TYPE_Q5_0:
        case GGML_TYPE_Q5_1:
        case GGML_TYPE_Q8_0:
        case GGML_TYPE_Q2_K:
        case GGML_TYPE_Q3_K:
        case GGML_TYPE_Q4_K:
        case GGML_TYPE_Q5_K:
        case GGML_TYPE_Q6_K:
            return true;
        default:
            return false;
    }
}

// Whether a tensor's elements fill its storage without gaps, dimension 0 packed and the others in
// any order: a converted copy of it in storage order then keeps its strides, halved with the
// element size.
bool storage_is_packed(const ggml_tensor * t) {
    if (t->nb[0] != ggml_type_size(t->type)) {
        return false;
    }
    int order[3] = { 1, 2, 3 };
    std::sort(order, order + 3, [&](int a, int b) { return t->nb[a] < t->nb[b]; });
    size_t expected = t->nb[0] * t->ne[0];
    for (const int k : order) {
        if (t->ne[k] == 1) {
            continue;
        }
        if (t->nb[k] != expected) {
            return false;
        }
        expected *= t->ne[k];
    }
    return true;
}

} // namespace

ggml_cuda_mul_mat_devices ggml_cuda_split_devices(const float * tensor_split, const ggml_cuda_device_info & info) {
    ggml_cuda_mul_mat_devices devices = { true, INT_MAX, false };
    for (int id = 0; id < info.device_count; ++id) {
        const float end = id + 1 < info.device_count ? tensor_split[id + 1] : 1.0f;
        if (tensor_split[id] < end) {
            devices.min_cc  = std::min(devices.min_cc, info.devices[id].cc);
            devices.has_610 = devices.has_610 || info.devices[id].cc == 610;
        }
    }
    return devices;
}

ggml_cuda_mul_mat_path ggml_cuda_mul_mat_choose(const ggml_tensor * src0, const ggml_tensor * src1, const ggml_tensor * dst,
                                                const ggml_cuda_mul_mat_devices & devices, bool use_mul_mat_q,
                                                bool mmq_supported) {
    const bool split = devices.split;
    // 6.1 has slow half arithmetic although it is above 6.0; the quantised kernels' flag also
    // keeps the half-precision paths out.
    const bool fast_fp16 = devices.min_cc >= CC_PASCAL && !devices.has_610 && !use_mul_mat_q;

    const bool float_io = src1->type == GGML_TYPE_F32 && dst->type == GGML_TYPE_F32;
    const bool quantized = ggml_is_quantized(src0->type);
    const int64_t ne11 = src1->ne[1];

    const bool use_mmvq = quantized && float_io && ne11 <= MMVQ_MAX_BATCH_SIZE && devices.min_cc >= MIN_CC_DP4A;
    // The dequantising kernel has no lattice formats: those take cuBLAS below 6.1.
    const bool use_dmmv = dmmv_has_type(src0->type) && float_io && src0->ne[0] % GGML_CUDA_DMMV_X == 0 && ne11 == 1 &&
                          !use_mmvq;
    const bool use_mmq = mmq_supported && float_io && devices.min_cc >= MIN_CC_DP4A && (!fast_fp16 || ne11 <= MMQ_FAST_FP16_MAX_COLUMNS);

    const bool f16 = src0->type == GGML_TYPE_F16;
    // The one-warp-per-output kernels put src0's rows on the grid's y and src1's channels on its z:
    // a longer KV cache goes through the driver instead.
    // They have no dimension 3: a product over several batches (ne13 > 1) goes there too.
    const bool fits_warp_grid = src0->ne[1] <= CUDA_MAX_GRID_YZ && src1->ne[2] <= CUDA_MAX_GRID_YZ && src1->ne[3] == 1;
    // Both read src1 as floats, one packed vector of ne10 per channel.
    const bool src1_packed = src1->type == GGML_TYPE_F32 && src1->nb[0] == sizeof(float) &&
                             (src1->ne[2] == 1 || src1->nb[2] == src1->ne[0] * sizeof(float));
    const bool warp_kernels = !split && f16 && !fast_fp16 && fits_warp_grid && src1_packed;
    // The permuted kernel reads src0 as a contiguous tensor with dims 1 and 2 swapped. Its launch
    // also stops on a dimension 3 whose stride is below dimension 2's, even where it is of size 1.
    const bool src0_p021 = src0->nb[1] == src0->ne[0] * src0->ne[2] * sizeof(half) && src0->nb[2] == src0->ne[0] * sizeof(half) &&
                           src0->nb[2] <= src0->nb[3];
    const bool src1_0213 = src1->nb[0] <= src1->nb[1] && src1->nb[2] <= src1->nb[3];
    if (warp_kernels && ggml_is_permuted(src0) && src0_p021 && ggml_is_permuted(src1) && src1_0213 && ne11 == 1) {
        return GGML_CUDA_MUL_MAT_P021_F16;
    }
    // The strided kernel takes only a src0 that is not permuted; a permuted one beside a src1 that
    // is not goes through the driver, which packs src0's rows.
    // Its row and channel strides are passed as int halves.
    const bool nc_strides_fit = src0->nb[1] / sizeof(half) <= INT_MAX && src0->nb[2] / sizeof(half) <= INT_MAX;
    if (warp_kernels && nc_strides_fit && !ggml_is_contiguous(src0) && !ggml_is_permuted(src0) &&
        !ggml_is_transposed(src1) && ne11 == 1) {
        return GGML_CUDA_MUL_MAT_VEC_NC_F16;
    }
    // A float src1 is converted to half whole, in storage order: a view with gaps (part of each row
    // of a wider tensor) goes through the driver, which copies its matrices row by row.
    if (!split && ggml_cuda_mul_mat_batched_reads(src0, src1) &&
        (src1->type == GGML_TYPE_F16 || (fast_fp16 && storage_is_packed(src1))) && src1->ne[2] * src1->ne[3] > 1) {
        return GGML_CUDA_MUL_MAT_BATCHED_CUBLAS;
    }
    if (use_dmmv) {
        return GGML_CUDA_MUL_MAT_DMMV;
    }
    if (use_mmvq) {
        return GGML_CUDA_MUL_MAT_MMVQ;
    }
    if (use_mmq) {
        return GGML_CUDA_MUL_MAT_MMQ;
    }
    return GGML_CUDA_MUL_MAT_CUBLAS;
}

bool ggml_cuda_mul_mat_batched_reads(const ggml_tensor * src0, const ggml_tensor * src1) {
    // cuBLAS reads the rows of src0, and of a half src1 used in place, as packed elements: a
    // permutation that moves dimension 0 up leaves them apart.
    return src0->type == GGML_TYPE_F16 && src0->nb[0] == sizeof(half) && !ggml_is_transposed(src0) &&
           !ggml_is_transposed(src1) && (src1->type != GGML_TYPE_F16 || src1->nb[0] == sizeof(half));
}

bool ggml_cuda_mul_mat_computable(const ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];
    // Any product may end in cuBLAS, which takes the weights in single precision.
    const bool weights = src0->type == GGML_TYPE_F32 || ggml_get_to_fp32_cuda(src0->type) != nullptr;
    const bool inputs  = src1->type == GGML_TYPE_F32 || (src1->type == GGML_TYPE_F16 && dst->op == GGML_OP_MUL_MAT);
    return weights && inputs && dst->type == GGML_TYPE_F32;
}

// ---- single-column half-precision kernels ----

namespace {

// One warp per output: src0 row `row` of channel channel_x, viewed with dims 1 and 2 swapped of a
// contiguous tensor (channels innermost), against src1 channel `channel`.
__global__ void mul_mat_p021_f16_f32(const void * __restrict__ vx, const float * __restrict__ y, float * __restrict__ dst,
                                     const int ncols_x, const int nrows_x, const int nchannels_x, const int nchannels_y) {
    const half * x = (const half *) vx;

    const int row_x     = blockDim.y * blockIdx.y + threadIdx.y;
    const int channel   = blockDim.z * blockIdx.z + threadIdx.z;
    const int channel_x = channel / (nchannels_y / nchannels_x);

    const int nrows_y   = ncols_x;
    const int nrows_dst = nrows_x;
    const int row_dst   = row_x;

    float tmp = 0.0f;
    for (int col_x0 = 0; col_x0 < ncols_x; col_x0 += blockDim.x) {
        const int col_x = col_x0 + threadIdx.x;
        if (col_x >= ncols_x) {
            break;
        }
        const int64_t ix = mul_mat_p021_src0_index(row_x, channel_x, ncols_x, nchannels_x, col_x);
        const int iy = channel * nrows_y + col_x;
        tmp = fmaf(__half2float(x[ix]), y[iy], tmp);
    }
    tmp = warp_reduce_sum(tmp);
    if (threadIdx.x == 0) {
        dst[channel * nrows_dst + row_dst] = tmp;
    }
}

// One warp per output: src0 rows contiguous, rows and channels at the given strides (in halves).
__global__ void mul_mat_vec_nc_f16_f32(const void * __restrict__ vx, const float * __restrict__ y, float * __restrict__ dst,
                                       const int ncols_x, const int nrows_x, const int row_stride_x,
                                       const int channel_stride_x, const int channel_x_divisor) {
    const half * x = (const half *) vx;

    const int row_x     = blockDim.y * blockIdx.y + threadIdx.y;
    const int channel   = blockDim.z * blockIdx.z + threadIdx.z;
    const int channel_x = channel / channel_x_divisor;

    const int nrows_y   = ncols_x;
    const int nrows_dst = nrows_x;
    const int row_dst   = row_x;

    const int idst = channel * nrows_dst + row_dst;

    float tmp = 0.0f;
    for (int col_x0 = 0; col_x0 < ncols_x; col_x0 += blockDim.x) {
        const int col_x = col_x0 + threadIdx.x;
        if (col_x >= ncols_x) {
            break;
        }
        const int64_t ix = mul_mat_vec_nc_src0_index(row_x, channel_x, row_stride_x, channel_stride_x, col_x);
        const int iy = channel * nrows_y + col_x;
        tmp = fmaf(__half2float(x[ix]), y[iy], tmp);
    }
    tmp = warp_reduce_sum(tmp);
    if (threadIdx.x == 0) {
        dst[idst] = tmp;
    }
}

void ggml_mul_mat_p021_f16_f32_cuda(const void * vx, const float * y, float * dst, const int ncols_x, const int nrows_x,
                                    const int nchannels_x, const int nchannels_y, cudaStream_t stream) {
    const dim3 block_nums(1, nrows_x, nchannels_y);
    const dim3 block_dims(WARP_SIZE, 1, 1);
    mul_mat_p021_f16_f32<<<block_nums, block_dims, 0, stream>>>(vx, y, dst, ncols_x, nrows_x, nchannels_x, nchannels_y);
}

void ggml_mul_mat_vec_nc_f16_f32_cuda(const void * vx, const float * y, float * dst, const int ncols_x, const int nrows_x,
                                      const int row_stride_x, const int nchannels_x, const int nchannels_y,
                                      const int channel_stride_x, cudaStream_t stream) {
    const dim3 block_nums(1, nrows_x, nchannels_y);
    const dim3 block_dims(WARP_SIZE, 1, 1);
    mul_mat_vec_nc_f16_f32<<<block_nums, block_dims, 0, stream>>>(vx, y, dst, ncols_x, nrows_x, row_stride_x,
                                                                  channel_stride_x, nchannels_y / nchannels_x);
}

void ggml_cuda_mul_mat_vec_p021(ggml_backend_cuda_context & ctx, const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst) {
    GGML_ASSERT(ggml_is_permuted(src0) && ggml_is_permuted(src1));
    GGML_ASSERT(ggml_backend_buffer_is_cuda(src0->buffer));
    GGML_ASSERT(src0->nb[0] <= src0->nb[1] && src0->nb[2] <= src0->nb[3]); // 0213 permutation
    GGML_ASSERT(src1->nb[0] <= src1->nb[1] && src1->nb[2] <= src1->nb[3]); // 0213 permutation
    GGML_ASSERT(src0->type == GGML_TYPE_F16);
    GGML_ASSERT(src1->type == GGML_TYPE_F32);

    ggml_mul_mat_p021_f16_f32_cuda(src0->data, (const float *) src1->data, (float *) dst->data, (int) src0->ne[0],
                                   (int) src0->ne[1], (int) src0->ne[2], (int) src1->ne[2], ctx.stream());
}

void ggml_cuda_mul_mat_vec_nc(ggml_backend_cuda_context & ctx, const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst) {
    GGML_ASSERT(!ggml_is_transposed(src0));
    GGML_ASSERT(!ggml_is_transposed(src1));
    GGML_ASSERT(!ggml_is_permuted(src0));
    GGML_ASSERT(ggml_backend_buffer_is_cuda(src0->buffer));
    GGML_ASSERT(src0->type == GGML_TYPE_F16);
    GGML_ASSERT(src1->type == GGML_TYPE_F32);

    const int64_t row_stride_x     = src0->nb[1] / sizeof(half);
    const int64_t channel_stride_x = src0->nb[2] / sizeof(half);
    ggml_mul_mat_vec_nc_f16_f32_cuda(src0->data, (const float *) src1->data, (float *) dst->data, (int) src0->ne[0],
                                     (int) src0->ne[1], (int) row_stride_x, (int) src0->ne[2], (int) src1->ne[2],
                                     (int) channel_stride_x, ctx.stream());
}

ggml_cuda_mul_mat_devices devices_of(const ggml_backend_cuda_context & ctx, const ggml_tensor * src0) {
    const ggml_cuda_device_info & info = ggml_cuda_info();
    if (src0->buffer != nullptr && ggml_backend_buffer_is_cuda_split(src0->buffer)) {
        return ggml_cuda_split_devices(ggml_cuda_split_of(src0->buffer), info);
    }
    const int cc = info.devices[ctx.device].cc;
    return { false, cc, cc == 610 };
}

} // namespace

void ggml_cuda_mul_mat_route(ggml_backend_cuda_context & ctx, const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst) {
    GGML_ASSERT(src0->buffer != nullptr);
    const ggml_cuda_mul_mat_devices devices = devices_of(ctx, src0);
    switch (ggml_cuda_mul_mat_choose(src0, src1, dst, devices, ggml_cuda_use_mul_mat_q, ggml_cuda_supports_mmq(src0->type))) {
        case GGML_CUDA_MUL_MAT_P021_F16:
            ggml_cuda_mul_mat_vec_p021(ctx, src0, src1, dst);
            break;
        case GGML_CUDA_MUL_MAT_VEC_NC_F16:
            ggml_cuda_mul_mat_vec_nc(ctx, src0, src1, dst);
            break;
        case GGML_CUDA_MUL_MAT_BATCHED_CUBLAS:
            ggml_cuda_mul_mat_batched_cublas(ctx, src0, src1, dst);
            break;
        case GGML_CUDA_MUL_MAT_DMMV:
            ggml_cuda_op_mul_mat(ctx, src0, src1, dst, ggml_cuda_op_dequantize_mul_mat_vec, false);
            break;
        case GGML_CUDA_MUL_MAT_MMVQ:
            ggml_cuda_op_mul_mat(ctx, src0, src1, dst, ggml_cuda_op_mul_mat_vec_q, true);
            break;
        case GGML_CUDA_MUL_MAT_MMQ:
            ggml_cuda_op_mul_mat(ctx, src0, src1, dst, ggml_cuda_op_mul_mat_q, true);
            break;
        case GGML_CUDA_MUL_MAT_CUBLAS:
            ggml_cuda_op_mul_mat(ctx, src0, src1, dst, ggml_cuda_op_mul_mat_cublas, false);
            break;
    }
}

void ggml_cuda_mul_mat(ggml_backend_cuda_context & ctx, ggml_tensor * dst) {
    ggml_cuda_mul_mat_route(ctx, dst->src[0], dst->src[1], dst);
}

// ---- 2-D copies ----

ggml_cuda_copy_plan ggml_cuda_cpy_tensor_2d_plan(const ggml_tensor * src, int64_t i3, int64_t i2, int64_t i1_low, int64_t i1_high) {
    ggml_cuda_copy_plan plan = {};
    const int64_t ne0 = src->ne[0];
    const size_t  nb0 = src->nb[0];
    const size_t  nb1 = src->nb[1];
    const size_t  ts  = ggml_type_size(src->type);
    const int64_t bs  = ggml_blck_size(src->type);
    const int64_t n   = i1_high - i1_low;

    plan.src_offset = i3 * src->nb[3] + i2 * src->nb[2] + i1_low * nb1;
    plan.row_bytes  = ts * ne0 / bs;
    if (n <= 0) {
        plan.kind = ggml_cuda_copy_plan::NONE;
    } else if (nb0 == ts && nb1 == plan.row_bytes) {
        plan.kind  = ggml_cuda_copy_plan::LINEAR;
        plan.bytes = n * nb1;
    } else if (nb0 == ts) {
        plan.kind   = ggml_cuda_copy_plan::PITCHED;
        plan.dpitch = plan.row_bytes;
        plan.spitch = nb1;
        plan.width  = plan.row_bytes;
        plan.height = n;
    } else {
        // Elements apart: one 2-D copy per row, one element (block) per 2-D row.
        plan.kind   = ggml_cuda_copy_plan::PER_ROW;
        plan.dpitch = ts / bs;
        plan.spitch = nb0;
        plan.width  = ts / bs;
        plan.height = ne0;
        plan.copies = n;
    }
    return plan;
}

cudaError_t ggml_cuda_cpy_tensor_2d(void * dst, const ggml_tensor * src, int64_t i3, int64_t i2, int64_t i1_low,
                                    int64_t i1_high, cudaStream_t stream) {
    GGML_ASSERT(ggml_backend_buffer_is_cuda(src->buffer));
    const ggml_cuda_copy_plan plan = ggml_cuda_cpy_tensor_2d_plan(src, i3, i2, i1_low, i1_high);
    char *       dst_ptr = (char *) dst;
    const char * x       = (const char *) src->data + plan.src_offset;
    switch (plan.kind) {
        case ggml_cuda_copy_plan::NONE:
            return cudaSuccess;
        case ggml_cuda_copy_plan::LINEAR:
            return cudaMemcpyAsync(dst_ptr, x, plan.bytes, cudaMemcpyDeviceToDevice, stream);
        case ggml_cuda_copy_plan::PITCHED:
            return cudaMemcpy2DAsync(dst_ptr, plan.dpitch, x, plan.spitch, plan.width, plan.height, cudaMemcpyDeviceToDevice, stream);
        case ggml_cuda_copy_plan::PER_ROW:
            break;
    }
    for (int64_t i1 = 0; i1 < plan.copies; ++i1) {
        const cudaError_t r = cudaMemcpy2DAsync(dst_ptr + i1 * plan.row_bytes, plan.dpitch, x + i1 * src->nb[1], plan.spitch,
                                                plan.width, plan.height, cudaMemcpyDeviceToDevice, stream);
        if (r != cudaSuccess) {
            return r;
        }
    }
    return cudaSuccess;
}

// ---- row-split driver ----

namespace {

// Columns of src1 per chunk when several devices share a product.
constexpr int64_t MUL_MAT_SRC1_COL_STRIDE = 128;

int buffer_device(const ggml_tensor * tensor) {
    ggml_backend_buffer_t buf = tensor->view_src ? tensor->view_src->buffer : tensor->buffer;
    return ggml_backend_cuda_buffer_device(buf);
}

} // namespace

// In src1's own type: a half src1 goes to the cuBLAS slice as it is.
size_t ggml_cuda_mul_mat_src1_col_offset(const ggml_tensor * src1, int64_t i0, int64_t src1_col_0) {
    return (i0 * src1->ne[1] + src1_col_0) * src1->ne[0] * ggml_type_size(src1->type);
}

void ggml_cuda_op_mul_mat(ggml_backend_cuda_context & ctx, const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst,
                          ggml_cuda_op_mul_mat_t op, const bool convert_src1_to_q8_1) {
    const int64_t ne00 = src0->ne[0];
    const int64_t ne01 = src0->ne[1];
    const int64_t ne02 = src0->ne[2];
    const int64_t ne03 = src0->ne[3];

    const int64_t ne10 = src1->ne[0];
    const int64_t ne11 = src1->ne[1];
    const int64_t ne12 = src1->ne[2];
    const int64_t ne13 = src1->ne[3];
    const int64_t nrows1 = ggml_nrows(src1);

    const int64_t ne0 = dst->ne[0];
    const int64_t ne1 = dst->ne[1];
    const size_t  nb2 = dst->nb[2];
    const size_t  nb3 = dst->nb[3];

    GGML_ASSERT(ne03 == ne13);
    GGML_ASSERT(ggml_backend_buffer_is_cuda(dst->buffer));
    GGML_ASSERT(ggml_backend_buffer_is_cuda(src1->buffer));
    GGML_ASSERT(src1->type == GGML_TYPE_F32 || (src1->ne[2] == 1 && src1->ne[3] == 1));
    GGML_ASSERT(ne12 >= ne02 && ne12 % ne02 == 0);

    const int64_t i02_divisor = ne12 / ne02;

    const size_t src0_ts = ggml_type_size(src0->type);
    const size_t src0_bs = ggml_blck_size(src0->type);
    const size_t q8_1_ts = sizeof(block_q8_1);
    const size_t q8_1_bs = QK8_1;

    const bool src0_is_contiguous = ggml_is_contiguous(src0);
    const bool src1_is_contiguous = ggml_is_contiguous(src1);

    const int64_t src1_padded_col_size = GGML_PAD(ne10, MATRIX_ROW_PADDING);
    const size_t  q8_1_col_bytes       = src1_padded_col_size * q8_1_ts / q8_1_bs;

    const bool split = ggml_backend_buffer_is_cuda_split(src0->buffer);
    GGML_ASSERT(!(split && ne02 > 1));
    GGML_ASSERT(!(split && ne03 > 1));
    GGML_ASSERT(!(split && ne02 < ne12));

    const float * tensor_split = split ? ggml_cuda_split_of(src0->buffer) : nullptr;
    ggml_tensor_extra_gpu * src0_extra = split ? (ggml_tensor_extra_gpu *) src0->extra : nullptr;

    struct dev_data {
        // Declared in allocation order: destruction returns them last first.
        ggml_cuda_pool_alloc<char>  src0_dd_alloc;
        ggml_cuda_pool_alloc<float> src1_ddf_alloc;
        ggml_cuda_pool_alloc<char>  src1_ddq_alloc;
        ggml_cuda_pool_alloc<float> dst_dd_alloc;

        char *  src0_dd  = nullptr;
        float * src1_ddf = nullptr;
        char *  src1_ddq = nullptr;
        float * dst_dd   = nullptr;

        int64_t row_low  = 0;
        int64_t row_high = 0;
    };
    dev_data dev[GGML_CUDA_MAX_DEVICES];

    const int device_count = ggml_backend_cuda_get_device_count();
    const int src1_device  = buffer_device(src1);
    const int dst_device   = buffer_device(dst);

    // The same row ranges as the split buffer's slices, so each device computes exactly its rows.
    const int64_t rounding = split ? ggml_cuda_split_row_rounding(src0->type, tensor_split) : 1;
    int used_devices = 0;
    bool uses_other_device = false;
    for (int id = 0; id < device_count; ++id) {
        if (split) {
            ggml_cuda_split_row_range_of(ne01, rounding, tensor_split, id, device_count, &dev[id].row_low, &dev[id].row_high);
        } else {
            dev[id].row_low  = 0;
            dev[id].row_high = ne01;
        }
    }
    auto used = [&](int id) {
        return (split || id == ctx.device) && dev[id].row_low != dev[id].row_high;
    };
    for (int id = 0; id < device_count; ++id) {
        if (used(id)) {
            ++used_devices;
            uses_other_device = uses_other_device || id != ctx.device;
        }
    }

    for (int id = 0; id < device_count; ++id) {
        // The main device also quantises src1 when only other devices have rows: they copy the
        // quantised columns from it.
        const bool quantises_for_others = id == ctx.device && convert_src1_to_q8_1 && uses_other_device;
        if (!used(id) && !quantises_for_others) {
            continue;
        }
        const bool src1_on_device = id == src1_device;
        const bool dst_on_device  = id == dst_device;

        ggml_cuda_set_device(id);
        cudaStream_t stream = ctx.stream(id, 0);

        if (used(id)) {
            if (src0_is_contiguous) {
                dev[id].src0_dd = split ? (char *) src0_extra->data_device[id] : (char *) src0->data;
            } else {
                dev[id].src0_dd = dev[id].src0_dd_alloc.alloc(ctx.pool(id), ggml_nbytes(src0));
            }
        }
        if (src1_on_device && src1_is_contiguous) {
            dev[id].src1_ddf = (float *) src1->data;
        } else {
            dev[id].src1_ddf = dev[id].src1_ddf_alloc.alloc(ctx.pool(id), ggml_nelements(src1));
        }
        if (convert_src1_to_q8_1) {
            dev[id].src1_ddq = dev[id].src1_ddq_alloc.alloc(ctx.pool(id), nrows1 * q8_1_col_bytes);
            if (src1_on_device && src1_is_contiguous) {
                quantize_row_q8_1_cuda(dev[id].src1_ddf, dev[id].src1_ddq, ne10, nrows1, src1_padded_col_size, stream);
                CUDA_RUNTIME_CHECK(cudaGetLastError());
            }
        }
        if (used(id)) {
            if (dst_on_device) {
                dev[id].dst_dd = (float *) dst->data;
            } else {
                const size_t size_dst_ddf = split ? (dev[id].row_high - dev[id].row_low) * ne1 : ggml_nelements(dst);
                dev[id].dst_dd = dev[id].dst_dd_alloc.alloc(ctx.pool(id), size_dst_ddf);
            }
        }
    }

    // Other devices' streams start after the main stream's earlier work (src1 and its quantisation).
    // Recorded whenever another device computes, also when it is the only one; a main device
    // without rows has no events of its own, and lends its context's copy event.
    cudaEvent_t main_ready = nullptr;
    if (split && uses_other_device) {
        ggml_cuda_set_device(ctx.device);
        main_ready = src0_extra->events[ctx.device][0];
        if (main_ready == nullptr) {
            if (ctx.copy_event == nullptr) {
                CUDA_RUNTIME_CHECK(cudaEventCreateWithFlags(&ctx.copy_event, cudaEventDisableTiming));
            }
            main_ready = ctx.copy_event;
        }
        CUDA_RUNTIME_CHECK(cudaEventRecord(main_ready, ctx.stream()));
    }
    const int64_t src1_col_stride = split && used_devices > 1 ? MUL_MAT_SRC1_COL_STRIDE : ne11;

    for (int64_t src1_col_0 = 0; src1_col_0 < ne11; src1_col_0 += src1_col_stride) {
        const int64_t is = split ? (src1_col_0 / src1_col_stride) % GGML_CUDA_MAX_STREAMS : 0;
        const int64_t src1_ncols = src1_col_0 + src1_col_stride > ne11 ? ne11 - src1_col_0 : src1_col_stride;

        for (int id = 0; id < device_count; ++id) {
            if (!used(id)) {
                continue;
            }
            const bool src1_on_device = id == src1_device;
            const bool dst_on_device  = id == dst_device;
            const int64_t row_diff = dev[id].row_high - dev[id].row_low;

            ggml_cuda_set_device(id);
            cudaStream_t stream = ctx.stream(id, is);

            if (main_ready != nullptr && (id != ctx.device || is != 0)) {
                CUDA_RUNTIME_CHECK(cudaStreamWaitEvent(stream, main_ready, 0));
            }

            for (int64_t i0 = 0; i0 < ne13 * ne12; ++i0) {
                const int64_t i03 = i0 / ne12;
                const int64_t i02 = i0 % ne12;

                const size_t src1_ddq_i_offset = (i0 * ne11 + src1_col_0) * q8_1_col_bytes;

                const size_t src1_col_offset = ggml_cuda_mul_mat_src1_col_offset(src1, i0, src1_col_0);

                char *  src0_dd_i  = dev[id].src0_dd + (i0 / i02_divisor) * (ne01 * ne00 * src0_ts) / src0_bs;
                float * src1_ddf_i = (float *) ((char *) dev[id].src1_ddf + src1_col_offset);
                char *  src1_ddq_i = dev[id].src1_ddq + src1_ddq_i_offset;
                float * dst_dd_i   = dev[id].dst_dd + (i0 * ne1 + src1_col_0) * (dst_on_device ? ne0 : row_diff);

                // The main device writes straight into its rows of dst.
                if (id == ctx.device) {
                    dst_dd_i += dev[id].row_low;
                }

                if (src1_is_contiguous) {
                    if (id != ctx.device) {
                        if (convert_src1_to_q8_1) {
                            char * src1_ddq_i_source = dev[ctx.device].src1_ddq + src1_ddq_i_offset;
                            CUDA_RUNTIME_CHECK(cudaMemcpyPeerAsync(src1_ddq_i, id, src1_ddq_i_source, ctx.device,
                                                                   src1_ncols * q8_1_col_bytes, stream));
                        } else {
                            const char * src1_ddf_i_source = (const char *) src1->data + src1_col_offset;
                            // The offset of column src1_ncols of the first matrix is the size of src1_ncols columns.
                            CUDA_RUNTIME_CHECK(cudaMemcpyPeerAsync(src1_ddf_i, id, src1_ddf_i_source, ctx.device,
                                                                   ggml_cuda_mul_mat_src1_col_offset(src1, 0, src1_ncols),
                                                                   stream));
                        }
                    }
                } else if (src1_on_device) {
                    CUDA_RUNTIME_CHECK(ggml_cuda_cpy_tensor_2d(src1_ddf_i, src1, i03, i02, src1_col_0, src1_col_0 + src1_ncols, stream));
                } else {
                    GGML_ASSERT(false);
                }

                if (convert_src1_to_q8_1 && !src1_is_contiguous) {
                    quantize_row_q8_1_cuda(src1_ddf_i, src1_ddq_i, ne10, src1_ncols, src1_padded_col_size, stream);
                    CUDA_RUNTIME_CHECK(cudaGetLastError());
                }

                // A non-contiguous src0 is packed once per device and matrix, in the first chunk.
                if (src1_col_0 == 0 && !src0_is_contiguous && i02 % i02_divisor == 0) {
                    CUDA_RUNTIME_CHECK(ggml_cuda_cpy_tensor_2d(src0_dd_i, src0, i03, i02 / i02_divisor, dev[id].row_low,
                                                               dev[id].row_high, stream));
                }

                op(ctx, src0, src1, dst, src0_dd_i, src1_ddf_i, src1_ddq_i, dst_dd_i, dev[id].row_low, dev[id].row_high,
                   src1_ncols, src1_padded_col_size, stream);
                CUDA_RUNTIME_CHECK(cudaGetLastError());

                if (!dst_on_device) {
                    char * dhf_dst_i = (char *) dst->data + i02 * nb2 + i03 * nb3;
                    GGML_ASSERT(dst->nb[1] == ne0 * sizeof(float));
                    if (split) {
                        float * dst_rows = (float *) dhf_dst_i + src1_col_0 * ne0 + dev[id].row_low;
                        cudaMemcpy3DPeerParms p = {};
                        p.dstDevice = ctx.device;
                        p.dstPtr    = make_cudaPitchedPtr(dst_rows, ne0 * sizeof(float), row_diff, src1_ncols);
                        p.srcDevice = id;
                        p.srcPtr    = make_cudaPitchedPtr(dst_dd_i, row_diff * sizeof(float), row_diff, src1_ncols);
                        p.extent    = make_cudaExtent(row_diff * sizeof(float), src1_ncols, 1);
                        CUDA_RUNTIME_CHECK(cudaMemcpy3DPeerAsync(&p, stream));
                    } else {
                        float * dst_cols = (float *) dhf_dst_i + src1_col_0 * ne0;
                        CUDA_RUNTIME_CHECK(cudaMemcpyAsync(dst_cols, dst_dd_i, src1_ncols * ne0 * sizeof(float),
                                                           cudaMemcpyDeviceToDevice, stream));
                    }
                }
            }

            if (split && (id != ctx.device || is != 0)) {
                CUDA_RUNTIME_CHECK(cudaEventRecord(src0_extra->events[id][is], stream));
            }
        }
    }

    // The main stream waits for every other stream's last chunk, so later nodes see all of dst.
    if (split && device_count > 1) {
        ggml_cuda_set_device(ctx.device);
        const int64_t n_join_streams = std::min((int64_t) GGML_CUDA_MAX_STREAMS,
                                                (ne11 + MUL_MAT_SRC1_COL_STRIDE - 1) / MUL_MAT_SRC1_COL_STRIDE);
        for (int id = 0; id < device_count; ++id) {
            if (dev[id].row_low == dev[id].row_high) {
                continue;
            }
            for (int64_t is = 0; is < n_join_streams; ++is) {
                CUDA_RUNTIME_CHECK(cudaStreamWaitEvent(ctx.stream(), src0_extra->events[id][is], 0));
            }
        }
    }
}

// ---- cuBLAS slice ----

bool ggml_cuda_cublas_half_mode(int cc, const ggml_tensor * src0, int64_t row_diff, const ggml_tensor * dst) {
    const bool default_precision = dst->op_params[0] == 0;
    return cc >= CC_VOLTA && (src0->type == GGML_TYPE_F16 || ggml_is_quantized(src0->type)) && ggml_is_contiguous(src0) &&
           row_diff == src0->ne[1] && default_precision;
}

void ggml_cuda_op_mul_mat_cublas(ggml_backend_cuda_context & ctx, const ggml_tensor * src0, const ggml_tensor * src1,
                                 ggml_tensor * dst, const char * src0_dd_i, const float * src1_ddf_i, const char * src1_ddq_i,
                                 float * dst_dd_i, const int64_t row_low, const int64_t row_high, const int64_t src1_ncols,
                                 const int64_t src1_padded_row_size, cudaStream_t stream) {
    GGML_UNUSED(src1_ddq_i);
    GGML_UNUSED(src1_padded_row_size);
    GGML_ASSERT(src0_dd_i != nullptr);
    GGML_ASSERT(src1_ddf_i != nullptr);
    GGML_ASSERT(dst_dd_i != nullptr);

    const int64_t ne00 = src0->ne[0];
    const int64_t ne10 = src1->ne[0];
    const int64_t ne0  = dst->ne[0];
    const int64_t row_diff = row_high - row_low;

    const int id = ggml_cuda_get_device();
    // The main device writes into dst itself; other devices into the driver's packed block.
    const int64_t ldc = id == ctx.device ? ne0 : row_diff;
    const int cc = ggml_cuda_info().devices[id].cc;

    if (ggml_cuda_cublas_half_mode(cc, src0, row_diff, dst)) {
        ggml_cuda_pool_alloc<half> src0_as_f16(ctx.pool(id));
        if (src0->type != GGML_TYPE_F16) {
            const to_fp16_cuda_t to_fp16_cuda = ggml_get_to_fp16_cuda(src0->type);
            GGML_ASSERT(to_fp16_cuda != nullptr);
            const int64_t ne = row_diff * ne00;
            src0_as_f16.alloc(ne);
            to_fp16_cuda(src0_dd_i, src0_as_f16.get(), ne, stream);
        }
        const half * src0_ptr = src0->type == GGML_TYPE_F16 ? (const half *) src0_dd_i : src0_as_f16.get();

        ggml_cuda_pool_alloc<half> src1_as_f16(ctx.pool(id));
        if (src1->type != GGML_TYPE_F16) {
            const to_fp16_cuda_t to_fp16_cuda = ggml_get_to_fp16_cuda(src1->type);
            GGML_ASSERT(to_fp16_cuda != nullptr);
            const int64_t ne = src1_ncols * ne10;
            src1_as_f16.alloc(ne);
            to_fp16_cuda(src1_ddf_i, src1_as_f16.get(), ne, stream);
        }
        const half * src1_ptr = src1->type == GGML_TYPE_F16 ? (const half *) src1_ddf_i : src1_as_f16.get();

        ggml_cuda_pool_alloc<half> dst_f16(ctx.pool(id), row_diff * src1_ncols);

        const half alpha_f16 = 1.0f;
        const half beta_f16  = 0.0f;

        CUBLAS_STATUS_CHECK(cublasSetStream(ctx.cublas_handle(id), stream));
        CUBLAS_STATUS_CHECK(cublasGemmEx(ctx.cublas_handle(id), CUBLAS_OP_T, CUBLAS_OP_N, row_diff, src1_ncols, ne10, &alpha_f16,
                                         src0_ptr, CUDA_R_16F, ne00, src1_ptr, CUDA_R_16F, ne10, &beta_f16, dst_f16.get(),
                                         CUDA_R_16F, ldc, CUBLAS_COMPUTE_16F, CUBLAS_GEMM_DEFAULT_TENSOR_OP));

        const to_fp32_cuda_t to_fp32_cuda = ggml_get_to_fp32_cuda(GGML_TYPE_F16);
        to_fp32_cuda(dst_f16.get(), dst_dd_i, row_diff * src1_ncols, stream);
    } else {
        ggml_cuda_pool_alloc<float> src0_ddq_as_f32(ctx.pool(id));
        ggml_cuda_pool_alloc<float> src1_ddf_as_f32(ctx.pool(id));

        if (src0->type != GGML_TYPE_F32) {
            const to_fp32_cuda_t to_fp32_cuda = ggml_get_to_fp32_cuda(src0->type);
            GGML_ASSERT(to_fp32_cuda != nullptr);
            src0_ddq_as_f32.alloc(row_diff * ne00);
            to_fp32_cuda(src0_dd_i, src0_ddq_as_f32.get(), row_diff * ne00, stream);
        }
        if (src1->type != GGML_TYPE_F32) {
            const to_fp32_cuda_t to_fp32_cuda = ggml_get_to_fp32_cuda(src1->type);
            GGML_ASSERT(to_fp32_cuda != nullptr);
            src1_ddf_as_f32.alloc(src1_ncols * ne10);
            to_fp32_cuda(src1_ddf_i, src1_ddf_as_f32.get(), src1_ncols * ne10, stream);
        }
        const float * src0_ddf_i  = src0->type == GGML_TYPE_F32 ? (const float *) src0_dd_i : src0_ddq_as_f32.get();
        const float * src1_ddf1_i = src1->type == GGML_TYPE_F32 ? (const float *) src1_ddf_i : src1_ddf_as_f32.get();

        const float alpha = 1.0f;
        const float beta  = 0.0f;

        CUBLAS_STATUS_CHECK(cublasSetStream(ctx.cublas_handle(id), stream));
        CUBLAS_STATUS_CHECK(cublasSgemm(ctx.cublas_handle(id), CUBLAS_OP_T, CUBLAS_OP_N, row_diff, src1_ncols, ne10, &alpha,
                                        src0_ddf_i, ne00, src1_ddf1_i, ne10, &beta, dst_dd_i, ldc));
    }
}

// ---- batched half-precision product ----

namespace {

__global__ void k_compute_batched_ptrs(const half * src0_as_f16, const half * src1_as_f16, char * dst, const void ** ptrs_src,
                                       void ** ptrs_dst, int64_t ne12, int64_t ne13, int64_t ne23, size_t nb02, size_t nb03,
                                       size_t nb12, size_t nb13, size_t nbd2, size_t nbd3, int64_t r2, int64_t r3) {
    const int64_t i13 = blockIdx.x * blockDim.x + threadIdx.x;
    const int64_t i12 = blockIdx.y * blockDim.y + threadIdx.y;
    if (i13 >= ne13 || i12 >= ne12) {
        return;
    }
    const int64_t i03 = i13 / r3;
    const int64_t i02 = i12 / r2;

    ptrs_src[0 * ne23 + i12 + i13 * ne12] = (const char *) src0_as_f16 + i02 * nb02 + i03 * nb03;
    ptrs_src[1 * ne23 + i12 + i13 * ne12] = (const char *) src1_as_f16 + i12 * nb12 + i13 * nb13;
    ptrs_dst[0 * ne23 + i12 + i13 * ne12] = (char *) dst + i12 * nbd2 + i13 * nbd3;
}

} // namespace

void ggml_cuda_mul_mat_batched_cublas(ggml_backend_cuda_context & ctx, const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst) {
    GGML_ASSERT(!ggml_is_transposed(src0));
    GGML_ASSERT(!ggml_is_transposed(src1));
    GGML_ASSERT(ggml_backend_buffer_is_cuda(src0->buffer));
    GGML_ASSERT(src0->type == GGML_TYPE_F16);

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const size_t  nb00 = src0->nb[0], nb01 = src0->nb[1], nb02 = src0->nb[2], nb03 = src0->nb[3];
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    size_t        nb10 = src1->nb[0], nb11 = src1->nb[1], nb12 = src1->nb[2], nb13 = src1->nb[3];
    const size_t  nb0 = dst->nb[0], nb2 = dst->nb[2], nb3 = dst->nb[3];
    GGML_UNUSED(ne00);

    const int64_t ne_dst = ggml_nelements(dst);

    cudaStream_t main_stream = ctx.stream();
    CUBLAS_STATUS_CHECK(cublasSetStream(ctx.cublas_handle(), main_stream));

    const half * src0_f16 = (const half *) src0->data;
    float *      dst_ddf  = (float *) dst->data;

    // src1 in half precision, same storage order (its strides halve with the elements).
    const half * src1_f16 = (const half *) src1->data;
    ggml_cuda_pool_alloc<half> src1_f16_alloc(ctx.pool());
    if (src1->type != GGML_TYPE_F16) {
        const to_fp16_cuda_t to_fp16_cuda = ggml_get_to_fp16_cuda(src1->type);
        const int64_t ne_src1 = ggml_nelements(src1);
        src1_f16_alloc.alloc(ne_src1);
        GGML_ASSERT(to_fp16_cuda != nullptr);
        to_fp16_cuda(src1->data, src1_f16_alloc.get(), ne_src1, main_stream);
        src1_f16 = src1_f16_alloc.get();
        nb10 = sizeof(half);
        nb11 = nb11 / ggml_type_size(src1->type) * sizeof(half);
        nb12 = nb12 / ggml_type_size(src1->type) * sizeof(half);
        nb13 = nb13 / ggml_type_size(src1->type) * sizeof(half);
    }

    ggml_cuda_pool_alloc<half> dst_f16(ctx.pool());
    char * dst_t;

    cublasComputeType_t cu_compute_type = CUBLAS_COMPUTE_16F;
    cudaDataType_t      cu_data_type    = CUDA_R_16F;

    const half  alpha_f16 = 1.0f;
    const half  beta_f16  = 0.0f;
    const float alpha_f32 = 1.0f;
    const float beta_f32  = 0.0f;

    const void * alpha = &alpha_f16;
    const void * beta  = &beta_f16;

    size_t nbd2 = nb2 / 2; // dst strides of dims 2 and 3 in the half output
    size_t nbd3 = nb3 / 2;
    if (dst->op_params[0] == 0) {
        dst_t = (char *) dst_f16.alloc(ne_dst);
    } else {
        dst_t = (char *) dst_ddf;
        cu_compute_type = CUBLAS_COMPUTE_32F;
        cu_data_type    = CUDA_R_32F;
        alpha = &alpha_f32;
        beta  = &beta_f32;
        nbd2 = nb2;
        nbd3 = nb3;
    }

    GGML_ASSERT(ne12 % ne02 == 0);
    GGML_ASSERT(ne13 % ne03 == 0);

    // Broadcast factors.
    const int64_t r2 = ne12 / ne02;
    const int64_t r3 = ne13 / ne03;

    if (r2 == 1 && r3 == 1 && ggml_is_contiguous_2(src0) && ggml_is_contiguous_2(src1)) {
        // One stride per operand serves every matrix.
        CUBLAS_STATUS_CHECK(cublasGemmStridedBatchedEx(ctx.cublas_handle(), CUBLAS_OP_T, CUBLAS_OP_N, ne01, ne11, ne10, alpha,
                                                       (const char *) src0_f16, CUDA_R_16F, nb01 / nb00, nb02 / nb00,
                                                       (const char *) src1_f16, CUDA_R_16F, nb11 / nb10, nb12 / nb10, beta,
                                                       (char *) dst_t, cu_data_type, ne01, nb2 / nb0, ne12 * ne13,
                                                       cu_compute_type, CUBLAS_GEMM_DEFAULT_TENSOR_OP));
    } else {
        const int ne23 = (int) (ne12 * ne13);

        ggml_cuda_pool_alloc<const void *> ptrs_src(ctx.pool(), 2 * ne23);
        ggml_cuda_pool_alloc<void *>       ptrs_dst(ctx.pool(), 1 * ne23);

        const ggml_cuda_batched_ptrs_launch l = ggml_cuda_batched_ptrs_launch_of(ne12, ne13);
        const dim3 block_dims(l.block_x, l.block_y);
        const dim3 grid_dims(l.grid_x, l.grid_y);
        k_compute_batched_ptrs<<<grid_dims, block_dims, 0, main_stream>>>(src0_f16, src1_f16, dst_t, ptrs_src.get(),
                                                                          ptrs_dst.get(), ne12, ne13, ne23, nb02, nb03,
                                                                          nb12, nb13, nbd2, nbd3, r2, r3);
        CUDA_RUNTIME_CHECK(cudaGetLastError());

        CUBLAS_STATUS_CHECK(cublasGemmBatchedEx(ctx.cublas_handle(), CUBLAS_OP_T, CUBLAS_OP_N, ne01, ne11, ne10, alpha,
                                                (const void **) (ptrs_src.get() + 0 * ne23), CUDA_R_16F, nb01 / nb00,
                                                (const void **) (ptrs_src.get() + 1 * ne23), CUDA_R_16F, nb11 / nb10, beta,
                                                (void **) (ptrs_dst.get() + 0 * ne23), cu_data_type, ne01, ne23,
                                                cu_compute_type, CUBLAS_GEMM_DEFAULT_TENSOR_OP));
    }

    if (dst->op_params[0] == 0) {
        const to_fp32_cuda_t to_fp32_cuda = ggml_get_to_fp32_cuda(GGML_TYPE_F16);
        to_fp32_cuda(dst_f16.get(), dst_ddf, ne_dst, main_stream);
    }
}

// ---- expert product ----

namespace {

struct mmid_row_mapping {
    int32_t i1; // expert slot
    int32_t i2; // token
};

__global__ void k_copy_src1_to_contiguous(const char * __restrict__ src1_original, char * __restrict__ src1_contiguous,
                                          int * __restrict__ cur_src1_row, mmid_row_mapping * __restrict__ row_mapping,
                                          const char * __restrict__ ids, int64_t i02, size_t ids_nb1, size_t ids_nb0,
                                          int64_t ne11, int64_t ne10, size_t nb11, size_t nb12) {
    const int32_t iid1 = blockIdx.x; // token
    const int32_t id   = blockIdx.y; // slot

    const int32_t row_id_i = *(const int32_t *) (ids + iid1 * ids_nb1 + id * ids_nb0);
    if (row_id_i != i02) {
        return;
    }
    const int64_t i11 = id % ne11;
    const int64_t i12 = iid1;

    __shared__ int src1_row;
    if (threadIdx.x == 0) {
        src1_row = atomicAdd(cur_src1_row, 1);
        row_mapping[src1_row] = { id, iid1 };
    }
    __syncthreads();

    const float * src1_row_original = (const float *) (src1_original + i11 * nb11 + i12 * nb12);
    float *       src1_row_contiguous = (float *) (src1_contiguous + src1_row * nb11);
    for (int i = threadIdx.x; i < ne10; i += blockDim.x) {
        src1_row_contiguous[i] = src1_row_original[i];
    }
}

__global__ void k_copy_dst_from_contiguous(char * __restrict__ dst_original, const char * __restrict__ dst_contiguous,
                                           const mmid_row_mapping * __restrict__ row_mapping, int64_t ne0, size_t nb1,
                                           size_t nb2) {
    const int32_t i = blockIdx.x;
    const int32_t i1 = row_mapping[i].i1;
    const int32_t i2 = row_mapping[i].i2;

    const float * dst_row_contiguous = (const float *) (dst_contiguous + i * nb1);
    float *       dst_row_original   = (float *) (dst_original + i1 * nb1 + i2 * nb2);
    for (int j = threadIdx.x; j < ne0; j += blockDim.x) {
        dst_row_original[j] = dst_row_contiguous[j];
    }
}

} // namespace

std::vector<int64_t> ggml_cuda_mul_mat_id_expert_rows(const ggml_tensor * ids, const char * ids_host, int64_t n_as) {
    std::vector<int64_t> rows(n_as, 0);
    for (int64_t iid1 = 0; iid1 < ids->ne[1]; iid1++) {
        for (int64_t id = 0; id < ids->ne[0]; id++) {
            const int32_t row_id_i = *(const int32_t *) (ids_host + iid1 * ids->nb[1] + id * ids->nb[0]);
            GGML_ASSERT(row_id_i >= 0 && row_id_i < n_as);
            rows[row_id_i]++;
        }
    }
    return rows;
}

int64_t ggml_cuda_mul_mat_id_packed_src1_size(const ggml_tensor * src1, const std::vector<int64_t> & expert_rows) {
    // A token that names one expert in several slots sends that expert one row per slot, which
    // can be more rows than src1 has when its slots share rows (ne11 < ids per token).
    int64_t rows = ggml_nrows(src1);
    for (const int64_t n : expert_rows) {
        rows = std::max(rows, n);
    }
    return rows * src1->ne[0];
}

void ggml_cuda_mul_mat_id(ggml_backend_cuda_context & ctx, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];
    const ggml_tensor * ids  = dst->src[2];

    GGML_ASSERT(!ggml_backend_buffer_is_cuda_split(src0->buffer) && "mul_mat_id does not support split buffers");

    cudaStream_t stream = ctx.stream();

    const int64_t n_as = src0->ne[2];
    const int64_t n_ids = ids->ne[0];
    const size_t  nb02 = src0->nb[2];
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2];
    const size_t  nb11 = src1->nb[1], nb12 = src1->nb[2];
    const int64_t ne0 = dst->ne[0];
    const size_t  nb1 = dst->nb[1], nb2 = dst->nb[2];

    // The expert choices decide which products run: read them on the host.
    std::vector<char> ids_host(ggml_nbytes(ids));
    const char * ids_dev = (const char *) ids->data;
    CUDA_RUNTIME_CHECK(cudaMemcpyAsync(ids_host.data(), ids_dev, ggml_nbytes(ids), cudaMemcpyDeviceToHost, stream));
    CUDA_RUNTIME_CHECK(cudaStreamSynchronize(stream));

    ggml_tensor src0_row = *src0;
    ggml_tensor src1_row = *src1;
    ggml_tensor dst_row  = *dst;

    char * src0_original = (char *) src0->data;
    char * src1_original = (char *) src1->data;
    char * dst_original  = (char *) dst->data;

    src0_row.ne[2] = 1;
    src0_row.ne[3] = 1;
    src0_row.nb[3] = nb02;

    src1_row.ne[1] = 1;
    src1_row.ne[2] = 1;
    src1_row.ne[3] = 1;
    src1_row.nb[2] = nb11;
    src1_row.nb[3] = nb11;

    dst_row.ne[1] = 1;
    dst_row.ne[2] = 1;
    dst_row.ne[3] = 1;
    dst_row.nb[2] = nb1;
    dst_row.nb[3] = nb1;

    auto expert_of = [&](int64_t iid1, int64_t id) {
        return *(const int32_t *) (ids_host.data() + iid1 * ids->nb[1] + id * ids->nb[0]);
    };

    if (ne12 == 1) {
        for (int64_t iid1 = 0; iid1 < ids->ne[1]; iid1++) {
            for (int64_t id = 0; id < n_ids; id++) {
                const int32_t i02 = expert_of(iid1, id);
                GGML_ASSERT(i02 >= 0 && i02 < n_as);

                const int64_t i11 = id % ne11;
                const int64_t i12 = iid1;
                const int64_t i1  = id;
                const int64_t i2  = i12;

                src0_row.data = src0_original + i02 * nb02;
                src1_row.data = src1_original + i11 * nb11 + i12 * nb12;
                dst_row.data  = dst_original + i1 * nb1 + i2 * nb2;

                ggml_cuda_mul_mat_route(ctx, &src0_row, &src1_row, &dst_row);
            }
        }
        return;
    }

    const std::vector<int64_t> expert_rows = ggml_cuda_mul_mat_id_expert_rows(ids, ids_host.data(), n_as);

    ggml_cuda_pool_alloc<char> src1_contiguous(ctx.pool(), sizeof(float) * ggml_cuda_mul_mat_id_packed_src1_size(src1, expert_rows));
    ggml_cuda_pool_alloc<char> dst_contiguous(ctx.pool(), sizeof(float) * ggml_nelements(dst));

    src1_row.data = src1_contiguous.get();
    dst_row.data  = dst_contiguous.get();

    for (int64_t i02 = 0; i02 < n_as; i02++) {
        const int64_t num_src1_rows = expert_rows[i02];
        if (num_src1_rows == 0) {
            continue;
        }

        ggml_cuda_pool_alloc<int>              dev_cur_src1_row(ctx.pool(), 1);
        ggml_cuda_pool_alloc<mmid_row_mapping> dev_row_mapping(ctx.pool(), num_src1_rows);
        CUDA_RUNTIME_CHECK(cudaMemsetAsync(dev_cur_src1_row.get(), 0, sizeof(int), stream));

        {
            const dim3 block_dims((unsigned) std::min(ne10, (int64_t) 768));
            const dim3 grid_dims((unsigned) ids->ne[1], (unsigned) n_ids);
            k_copy_src1_to_contiguous<<<grid_dims, block_dims, 0, stream>>>(
                src1_original, src1_contiguous.get(), dev_cur_src1_row.get(), dev_row_mapping.get(), ids_dev, i02,
                ids->nb[1], ids->nb[0], ne11, ne10, nb11, nb12);
            CUDA_RUNTIME_CHECK(cudaGetLastError());
        }

        src0_row.data = src0_original + i02 * nb02;

        GGML_ASSERT(nb11 == sizeof(float) * ne10);
        GGML_ASSERT(nb1 == sizeof(float) * ne0);

        src1_row.ne[1] = num_src1_rows;
        src1_row.nb[1] = nb11;
        src1_row.nb[2] = num_src1_rows * nb11;
        src1_row.nb[3] = num_src1_rows * nb11;

        dst_row.ne[1] = num_src1_rows;
        dst_row.nb[1] = nb1;
        dst_row.nb[2] = num_src1_rows * nb1;
        dst_row.nb[3] = num_src1_rows * nb1;

        ggml_cuda_mul_mat_route(ctx, &src0_row, &src1_row, &dst_row);

        {
            const dim3 block_dims((unsigned) std::min(ne0, (int64_t) 768));
            const dim3 grid_dims((unsigned) num_src1_rows);
            k_copy_dst_from_contiguous<<<grid_dims, block_dims, 0, stream>>>(dst_original, dst_contiguous.get(),
                                                                             dev_row_mapping.get(), ne0, nb1, nb2);
            CUDA_RUNTIME_CHECK(cudaGetLastError());
        }
    }
}
