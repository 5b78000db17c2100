// Matrix products on the v3 GPU path: which of the ways a MUL_MAT node runs (the choice itself is
// host code in plan.cu), the two single-column kernels for half-precision weights seen through
// views, the multi-device driver that splits a weight's rows among the devices and its columns into
// chunks on several streams, and the expert product that runs the driver once per expert.
// The slice operations the driver calls are the mat-vec, tile and cuBLAS families'.
#include "mul-mat.cuh"

#include <algorithm>
#include <cstring>
#include <vector>

// Columns per chunk when a split weight is spread over several devices: chunk k runs on stream k mod 8.
static constexpr int64_t k_split_chunk_cols = 128;

static constexpr size_t k_q8_1_ts = GGML_V3_CUDA_Q8_1_TS;
static constexpr size_t k_q8_1_bs = GGML_V3_CUDA_Q8_1_BS;

static __global__ void mul_mat_p021_f16_f32(const void * vx, const float * y, float * dst, const int ncols_x,
                                            const int nrows_x, const int nchannels_x, const int nchannels_y) {
    const int row     = blockIdx.y;
    const int channel = blockIdx.z;
    const float sum = v3_cuda::p021_partial((const uint16_t *) vx, y, threadIdx.x, row, channel, ncols_x, nchannels_x,
                                            nchannels_y);
    const float total = v3_cuda::warp_sum(sum);
    if (threadIdx.x == 0) {
        dst[channel * nrows_x + row] = total;
    }
}

static __global__ void mul_mat_vec_nc_f16_f32(const void * vx, const float * y, float * dst, const int ncols_x,
                                              const int nrows_x, const int row_stride_x, const int channel_stride_x,
                                              const int channel_x_divisor) {
    const int row     = blockIdx.y;
    const int channel = blockIdx.z;
    const float sum = v3_cuda::vec_nc_partial((const uint16_t *) vx, y, threadIdx.x, row, channel, ncols_x, row_stride_x,
                                              channel_stride_x, channel_x_divisor);
    const float total = v3_cuda::warp_sum(sum);
    if (threadIdx.x == 0) {
        dst[channel * nrows_x + row] = total;
    }
}

static void ggml_v3_cuda_mul_mat_vec_p021(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst) {
    GGML_V3_ASSERT(ggml_v3_is_permuted(src0) && ggml_v3_is_permuted(src1));
    GGML_V3_ASSERT(src0->backend != GGML_V3_BACKEND_GPU_SPLIT);
    GGML_V3_ASSERT(src0->nb[0] <= src0->nb[1] && src0->nb[2] <= src0->nb[3]);
    GGML_V3_ASSERT(src1->nb[0] <= src1->nb[1] && src1->nb[2] <= src1->nb[3]);
    GGML_V3_ASSERT(src0->type == GGML_V3_TYPE_F16);
    GGML_V3_ASSERT(src1->type == GGML_V3_TYPE_F32);

    ggml_v3_cuda_set_device(g_main_device_v3);
    cudaStream_t main_stream = g_cudaStreams_v3[g_main_device_v3][0];
    const dim3   block_nums(1, (unsigned) src0->ne[1], (unsigned) src1->ne[2]);
    const dim3   block_dims(v3_cuda::k_mul_mat_warp, 1, 1);
    mul_mat_p021_f16_f32<<<block_nums, block_dims, 0, main_stream>>>(
        ggml_v3_cuda_data_on(src0, g_main_device_v3), (const float *) ggml_v3_cuda_data_on(src1, g_main_device_v3),
        (float *) ggml_v3_cuda_data_on(dst, g_main_device_v3), (int) src0->ne[0], (int) src0->ne[1], (int) src0->ne[2],
        (int) src1->ne[2]);
}

static void ggml_v3_cuda_mul_mat_vec_nc(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst) {
    GGML_V3_ASSERT(!ggml_v3_is_transposed(src0));
    GGML_V3_ASSERT(!ggml_v3_is_transposed(src1));
    GGML_V3_ASSERT(!ggml_v3_is_permuted(src0));
    GGML_V3_ASSERT(src0->backend != GGML_V3_BACKEND_GPU_SPLIT);
    GGML_V3_ASSERT(src0->type == GGML_V3_TYPE_F16);
    GGML_V3_ASSERT(src1->type == GGML_V3_TYPE_F32);

    ggml_v3_cuda_set_device(g_main_device_v3);
    cudaStream_t main_stream = g_cudaStreams_v3[g_main_device_v3][0];
    const dim3   block_nums(1, (unsigned) src0->ne[1], (unsigned) src1->ne[2]);
    const dim3   block_dims(v3_cuda::k_mul_mat_warp, 1, 1);
    mul_mat_vec_nc_f16_f32<<<block_nums, block_dims, 0, main_stream>>>(
        ggml_v3_cuda_data_on(src0, g_main_device_v3), (const float *) ggml_v3_cuda_data_on(src1, g_main_device_v3),
        (float *) ggml_v3_cuda_data_on(dst, g_main_device_v3), (int) src0->ne[0], (int) src0->ne[1],
        (int) (src0->nb[1] / sizeof(uint16_t)), (int) (src0->nb[2] / sizeof(uint16_t)),
        (int) (src1->ne[2] / src0->ne[2]));
}

// The slice operation of each driver way.
static ggml_v3_cuda_op_mul_mat_t slice_op_of(enum ggml_v3_cuda_mul_mat_way way) {
    switch (way) {
        case GGML_V3_CUDA_MUL_MAT_VEC_Q:          return ggml_v3_cuda_op_mul_mat_vec_q;
        case GGML_V3_CUDA_MUL_MAT_DEQUANTIZE_VEC: return ggml_v3_cuda_op_dequantize_mul_mat_vec;
        case GGML_V3_CUDA_MUL_MAT_CUBLAS:         return ggml_v3_cuda_op_mul_mat_cublas;
        case GGML_V3_CUDA_MUL_MAT_Q:              return ggml_v3_cuda_op_mul_mat_q;
        default:                                  GGML_V3_FAIL();
    }
}

void ggml_v3_cuda_mul_mat(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst) {
    const int min_cc = ggml_v3_cuda_min_owner_cc(g_device_caps_v3, g_tensor_split_v3, g_device_count_v3);
    switch (const enum ggml_v3_cuda_mul_mat_way way = ggml_v3_cuda_mul_mat_way_of(src0, src1, dst, min_cc, g_mul_mat_q_v3)) {
        case GGML_V3_CUDA_MUL_MAT_P021_F16:
            ggml_v3_cuda_mul_mat_vec_p021(src0, src1, dst);
            return;
        case GGML_V3_CUDA_MUL_MAT_VEC_NC_F16:
            ggml_v3_cuda_mul_mat_vec_nc(src0, src1, dst);
            return;
        case GGML_V3_CUDA_MUL_MAT_BATCHED_CUBLAS:
            ggml_v3_cuda_mul_mat_mat_batched_cublas(src0, src1, dst);
            return;
        case GGML_V3_CUDA_MUL_MAT_UNSUPPORTED:
            // No way for this weight type: the CPU fallback was the hook's to choose, not ours.
            GGML_V3_FAIL();
        default:
            ggml_v3_cuda_op_mul_mat(src0, src1, dst, slice_op_of(way), ggml_v3_cuda_mul_mat_way_converts(way));
            return;
    }
}

namespace {
// What the driver keeps per device; the holders give their buffers back in the reverse order of
// their allocation (members are destroyed last to first).
struct driver_device_data {
    ggml_v3_cuda_pool_alloc<char>  src0_dd_alloc;
    ggml_v3_cuda_pool_alloc<float> src1_ddf_alloc;
    ggml_v3_cuda_pool_alloc<char>  src1_ddq_alloc;
    ggml_v3_cuda_pool_alloc<float> dst_dd_alloc;

    char *  src0_dd  = nullptr;
    float * src1_ddf = nullptr;
    char *  src1_ddq = nullptr;
    float * dst_dd   = nullptr;

    int64_t row_low  = 0;
    int64_t row_high = 0;
};
} // namespace

void ggml_v3_cuda_op_mul_mat(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,
                             ggml_v3_cuda_op_mul_mat_t op, const bool convert_src1_to_q8_1) {
    const int64_t ne00 = src0->ne[0];
    const int64_t ne01 = src0->ne[1];
    const int64_t ne02 = src0->ne[2];
    const int64_t ne03 = src0->ne[3];

    const int64_t ne10   = src1->ne[0];
    const int64_t ne11   = src1->ne[1];
    const int64_t ne12   = src1->ne[2];
    const int64_t ne13   = src1->ne[3];
    const int64_t nrows1 = ggml_v3_nrows(src1);

    GGML_V3_ASSERT(ne03 == ne13);

    const int64_t ne0 = dst->ne[0];
    const int64_t ne1 = dst->ne[1];
    const int     nb2 = (int) dst->nb[2];
    const int     nb3 = (int) dst->nb[3];

    GGML_V3_ASSERT(dst->backend != GGML_V3_BACKEND_GPU_SPLIT);
    GGML_V3_ASSERT(src1->backend != GGML_V3_BACKEND_GPU_SPLIT);
    GGML_V3_ASSERT(src1->type == GGML_V3_TYPE_F32 || (src1->ne[2] == 1 && src1->ne[3] == 1));
    GGML_V3_ASSERT(ne12 >= ne02 && ne12 % ne02 == 0);

    const int64_t i02_divisor = ne12 / ne02;

    const size_t  src0_ts = ggml_v3_type_size(src0->type);
    const int64_t src0_bs = ggml_v3_blck_size(src0->type);
    const size_t  src1_ts = ggml_v3_type_size(src1->type);

    const bool src0_on_device     = src0->backend == GGML_V3_BACKEND_GPU || src0->backend == GGML_V3_BACKEND_GPU_SPLIT;
    const bool src0_is_contiguous = ggml_v3_is_contiguous(src0);
    const bool src1_is_contiguous = ggml_v3_is_contiguous(src1);
    // Columns are padded so that the quantised kernels read whole blocks past the row's end.
    const int64_t src1_padded_col_size = (ne10 + GGML_V3_CUDA_MATRIX_ROW_PADDING - 1) / GGML_V3_CUDA_MATRIX_ROW_PADDING *
                                         GGML_V3_CUDA_MATRIX_ROW_PADDING;
    const size_t q8_1_col_bytes = src1_padded_col_size * k_q8_1_ts / k_q8_1_bs;

    const bool split = src0->backend == GGML_V3_BACKEND_GPU_SPLIT;
    GGML_V3_ASSERT(!(split && ne02 > 1));
    GGML_V3_ASSERT(!(split && ne03 > 1));
    GGML_V3_ASSERT(!(split && ne02 < ne12));

    ggml_v3_tensor_extra_gpu * src0_extra = (ggml_v3_tensor_extra_gpu *) src0->extra;
    const int                  main_dev   = g_main_device_v3;

    driver_device_data dev[GGML_V3_CUDA_MAX_DEVICES];
    for (int id = 0; id < g_device_count_v3; ++id) {
        dev[id].row_low  = 0;
        dev[id].row_high = ne01;
        if (split) {
            ggml_v3_cuda_split_row_range(ne01, g_tensor_split_v3, g_device_count_v3, id,
                                         ggml_v3_cuda_get_row_rounding(src0->type), &dev[id].row_low, &dev[id].row_high);
        }
    }
    auto is_used = [&](int id) {
        return (split || id == main_dev) && dev[id].row_low != dev[id].row_high;
    };

    int used_devices = 0;
    for (int id = 0; id < g_device_count_v3; ++id) {
        if (!is_used(id)) {
            continue;
        }
        used_devices++;
        const bool src1_on_this = src1->backend == GGML_V3_BACKEND_GPU && id == main_dev;
        const bool dst_on_this  = dst->backend == GGML_V3_BACKEND_GPU && id == main_dev;

        ggml_v3_cuda_set_device(id);
        cudaStream_t stream = g_cudaStreams_v3[id][0];

        if (src0_on_device && src0_is_contiguous) {
            dev[id].src0_dd = (char *) ggml_v3_cuda_data_on(src0, id);
        } else {
            dev[id].src0_dd = dev[id].src0_dd_alloc.alloc(ggml_v3_nbytes(src0));
        }
        if (src1_on_this && src1_is_contiguous) {
            dev[id].src1_ddf = (float *) ggml_v3_cuda_data_on(src1, id);
        } else {
            dev[id].src1_ddf = dev[id].src1_ddf_alloc.alloc(ggml_v3_nelements(src1));
        }
        if (convert_src1_to_q8_1) {
            dev[id].src1_ddq = dev[id].src1_ddq_alloc.alloc(nrows1 * q8_1_col_bytes);
            if (src1_on_this && src1_is_contiguous) {
                // Activations already here are quantised once for every chunk and device.
                ggml_v3_quantize_row_q8_1_cuda(dev[id].src1_ddf, dev[id].src1_ddq, (int) ne10, (int) nrows1,
                                               (int) src1_padded_col_size, stream);
                CUDA_CALL_V3(cudaGetLastError);
            }
        }
        if (dst_on_this) {
            dev[id].dst_dd = (float *) ggml_v3_cuda_data_on(dst, id);
        } else {
            const size_t size_dst = split ? (dev[id].row_high - dev[id].row_low) * ne1 : ggml_v3_nelements(dst);
            dev[id].dst_dd        = dev[id].dst_dd_alloc.alloc(size_dst);
        }
    }

    // Every other stream waits for the preparation on the main device's first stream.
    if (split && used_devices > 1) {
        ggml_v3_cuda_set_device(main_dev);
        CUDA_CALL_V3(cudaEventRecord, src0_extra->events[main_dev][0], g_cudaStreams_v3[main_dev][0]);
    }

    const int64_t src1_col_stride = split && used_devices > 1 ? k_split_chunk_cols : ne11;
    for (int64_t src1_col_0 = 0; src1_col_0 < ne11; src1_col_0 += src1_col_stride) {
        const int     is         = split ? (int) ((src1_col_0 / src1_col_stride) % GGML_V3_CUDA_MAX_STREAMS) : 0;
        const int64_t src1_ncols = std::min(src1_col_stride, ne11 - src1_col_0);

        for (int id = 0; id < g_device_count_v3; ++id) {
            if (!is_used(id)) {
                continue;
            }
            const bool    src1_on_this = src1->backend == GGML_V3_BACKEND_GPU && id == main_dev;
            const bool    dst_on_this  = dst->backend == GGML_V3_BACKEND_GPU && id == main_dev;
            const int64_t row_low      = dev[id].row_low;
            const int64_t row_high     = dev[id].row_high;
            const int64_t row_diff     = row_high - row_low;
            const bool    is_main_first_stream = id == main_dev && is == 0;

            ggml_v3_cuda_set_device(id);
            cudaStream_t stream = g_cudaStreams_v3[id][is];
            if (split && !is_main_first_stream) {
                CUDA_CALL_V3(cudaStreamWaitEvent, stream, src0_extra->events[main_dev][0], 0);
            }

            for (int64_t i0 = 0; i0 < ne13 * ne12; ++i0) {
                const int64_t i03 = i0 / ne12;
                const int64_t i02 = i0 % ne12;

                const size_t src1_ddq_i_offset = (i0 * ne11 + src1_col_0) * q8_1_col_bytes;

                char *  src0_dd_i  = dev[id].src0_dd + (i0 / i02_divisor) * (ne01 * ne00 * src0_ts) / src0_bs;
                // In src1's own type: a half src1 goes to the cuBLAS slice as it is.
                const size_t src1_col_offset = (i0 * ne11 + src1_col_0) * ne10 * src1_ts;
                float * src1_ddf_i = (float *) ((char *) dev[id].src1_ddf + src1_col_offset);
                char *  src1_ddq_i = convert_src1_to_q8_1 ? dev[id].src1_ddq + src1_ddq_i_offset : nullptr;
                float * dst_dd_i   = dev[id].dst_dd + (i0 * ne1 + src1_col_0) * (dst_on_this ? ne0 : row_diff);
                if (dst->backend == GGML_V3_BACKEND_GPU && id == main_dev) {
                    dst_dd_i += row_low;
                }

                // The columns: from the main device peer to peer, or from wherever else they lie.
                if (src1->backend == GGML_V3_BACKEND_GPU && src1_is_contiguous) {
                    if (id != main_dev) {
                        if (convert_src1_to_q8_1) {
                            const char * src1_ddq_i_source = dev[main_dev].src1_ddq + src1_ddq_i_offset;
                            CUDA_CALL_V3(cudaMemcpyPeerAsync, src1_ddq_i, id, src1_ddq_i_source, main_dev,
                                         src1_ncols * q8_1_col_bytes, stream);
                        } else {
                            const char * src1_ddf_i_source =
                                (const char *) ggml_v3_cuda_data_on(src1, main_dev) + src1_col_offset;
                            CUDA_CALL_V3(cudaMemcpyPeerAsync, src1_ddf_i, id, src1_ddf_i_source, main_dev,
                                         src1_ncols * ne10 * src1_ts, stream);
                        }
                    }
                } else if (src1->backend == GGML_V3_BACKEND_CPU || (src1_on_this && !src1_is_contiguous)) {
                    CUDA_CHECK_V3(ggml_v3_cuda_cpy_tensor_2d(src1_ddf_i, src1, i03, i02, src1_col_0,
                                                             src1_col_0 + src1_ncols, stream));
                } else {
                    GGML_V3_FAIL();
                }
                if (convert_src1_to_q8_1 && (src1->backend == GGML_V3_BACKEND_CPU || !src1_is_contiguous)) {
                    ggml_v3_quantize_row_q8_1_cuda(src1_ddf_i, src1_ddq_i, (int) ne10, (int) src1_ncols,
                                                   (int) src1_padded_col_size, stream);
                    CUDA_CALL_V3(cudaGetLastError);
                }

                // The weight rows, once per matrix, when they are not on the device in one piece.
                if (src1_col_0 == 0 && (!src0_on_device || !src0_is_contiguous) && i02 % i02_divisor == 0) {
                    CUDA_CHECK_V3(ggml_v3_cuda_cpy_tensor_2d(src0_dd_i, src0, i03, i02 / i02_divisor, row_low, row_high,
                                                             stream));
                }

                op(src0, src1, dst, src0_dd_i, src1_ddf_i, src1_ddq_i, dst_dd_i, row_low, row_high, src1_ncols,
                   src1_padded_col_size, stream);
                CUDA_CALL_V3(cudaGetLastError);

                // The results, to the host or to the main device, when computed elsewhere.
                if (!dst_on_this) {
                    void *         dst_off_device;
                    cudaMemcpyKind kind;
                    if (dst->backend == GGML_V3_BACKEND_CPU) {
                        dst_off_device = dst->data;
                        kind           = cudaMemcpyDeviceToHost;
                    } else if (dst->backend == GGML_V3_BACKEND_GPU) {
                        dst_off_device = ggml_v3_cuda_data_on(dst, main_dev);
                        kind           = cudaMemcpyDeviceToDevice;
                    } else {
                        GGML_V3_FAIL();
                    }
                    float * dhf_dst_i = (float *) ((char *) dst_off_device + i02 * nb2 + i03 * nb3);
                    GGML_V3_ASSERT(dst->nb[1] == ne0*sizeof(float));
                    if (split) {
                        dhf_dst_i += src1_col_0 * ne0 + row_low;
                        if (kind == cudaMemcpyDeviceToDevice) {
                            cudaMemcpy3DPeerParms p = {};
                            p.dstDevice             = main_dev;
                            p.dstPtr    = make_cudaPitchedPtr(dhf_dst_i, ne0 * sizeof(float), row_diff, src1_ncols);
                            p.srcDevice = id;
                            p.srcPtr    = make_cudaPitchedPtr(dst_dd_i, row_diff * sizeof(float), row_diff, src1_ncols);
                            p.extent    = make_cudaExtent(row_diff * sizeof(float), src1_ncols, 1);
                            CUDA_CALL_V3(cudaMemcpy3DPeerAsync, &p, stream);
                        } else {
                            CUDA_CALL_V3(cudaMemcpy2DAsync, dhf_dst_i, ne0 * sizeof(float), dst_dd_i,
                                         row_diff * sizeof(float), row_diff * sizeof(float), src1_ncols, kind, stream);
                        }
                    } else {
                        dhf_dst_i += src1_col_0 * ne0;
                        CUDA_CALL_V3(cudaMemcpyAsync, dhf_dst_i, dst_dd_i, src1_ncols * ne0 * sizeof(float), kind, stream);
                    }
                }

                if (split && !is_main_first_stream) {
                    CUDA_CALL_V3(cudaEventRecord, src0_extra->events[id][is], stream);
                }
            }
        }
    }

    // Later work on the main device's first stream sees every device's results.
    if (split && g_device_count_v3 > 1) {
        const int64_t is_max = std::min<int64_t>((ne11 + k_split_chunk_cols - 1) / k_split_chunk_cols,
                                                 GGML_V3_CUDA_MAX_STREAMS);
        ggml_v3_cuda_set_device(main_dev);
        for (int id = 0; id < g_device_count_v3; ++id) {
            if (dev[id].row_low == dev[id].row_high) {
                continue;
            }
            for (int64_t is = 0; is < is_max; ++is) {
                CUDA_CALL_V3(cudaStreamWaitEvent, g_cudaStreams_v3[main_dev][0], src0_extra->events[id][is], 0);
            }
        }
    }

    if (dst->backend == GGML_V3_BACKEND_CPU) {
        ggml_v3_cuda_set_device(main_dev);
        CUDA_CALL_V3(cudaDeviceSynchronize);
    }
}

void ggml_v3_cuda_mul_mat_id(const ggml_v3_tensor * ids, const ggml_v3_tensor * src1, ggml_v3_tensor * dst) {
    const int id   = ggml_v3_get_op_params_i32(dst, 0);
    const int n_as = ggml_v3_get_op_params_i32(dst, 1);

    ggml_v3_cuda_set_device(g_main_device_v3);
    cudaStream_t stream = g_cudaStreams_v3[g_main_device_v3][0];

    std::vector<char> ids_host(ggml_v3_nbytes(ids));
    if (ids->backend == GGML_V3_BACKEND_GPU) {
        CUDA_CALL_V3(cudaMemcpyAsync, ids_host.data(), ggml_v3_cuda_data_on(ids, g_main_device_v3), ggml_v3_nbytes(ids),
                     cudaMemcpyDeviceToHost, stream);
        CUDA_CALL_V3(cudaStreamSynchronize, stream);
    } else {
        memcpy(ids_host.data(), ids->data, ggml_v3_nbytes(ids));
    }
    auto row_id_of = [&](int64_t i01) {
        int32_t row_id;
        memcpy(&row_id, ids_host.data() + i01 * ids->nb[1] + id * ids->nb[0], sizeof(row_id));
        return row_id;
    };

    // Shallow copies on the device, pointed at the rows of one expert at a time.
    ggml_v3_tensor src1_row = *src1;
    ggml_v3_tensor dst_row  = *dst;
    src1_row.backend        = GGML_V3_BACKEND_GPU;
    dst_row.backend         = GGML_V3_BACKEND_GPU;
    ggml_v3_tensor_extra_gpu * src1_row_extra = ggml_v3_cuda_alloc_temp_tensor_extra();
    ggml_v3_tensor_extra_gpu * dst_row_extra  = ggml_v3_cuda_alloc_temp_tensor_extra();
    src1_row.extra = src1_row_extra;
    dst_row.extra  = dst_row_extra;

    char * src1_original = src1->backend == GGML_V3_BACKEND_CPU ? (char *) src1->data
                                                                : (char *) ggml_v3_cuda_data_on(src1, g_main_device_v3);
    char * dst_original  = dst->backend == GGML_V3_BACKEND_CPU ? (char *) dst->data
                                                               : (char *) ggml_v3_cuda_data_on(dst, g_main_device_v3);

    if (src1->ne[1] == 1) {
        GGML_V3_ASSERT(src1->backend == GGML_V3_BACKEND_GPU);
        GGML_V3_ASSERT(dst->backend == GGML_V3_BACKEND_GPU);
        for (int64_t i01 = 0; i01 < ids->ne[1]; i01++) {
            const int32_t row_id = row_id_of(i01);
            GGML_V3_ASSERT(row_id >= 0 && row_id < n_as);
            const ggml_v3_tensor * src0_row = dst->src[row_id + 2];

            src1_row_extra->data_device[g_main_device_v3] = src1_original + i01 * src1->nb[1];
            src1_row.data = src1->data == nullptr ? nullptr : (char *) src1->data + i01 * src1->nb[1];
            dst_row_extra->data_device[g_main_device_v3]  = dst_original + i01 * dst->nb[1];
            dst_row.data  = dst->data == nullptr ? nullptr : (char *) dst->data + i01 * dst->nb[1];
            ggml_v3_cuda_mul_mat(src0_row, &src1_row, &dst_row);
        }
    } else {
        ggml_v3_cuda_pool_alloc<char> src1_contiguous(sizeof(float) * ggml_v3_nelements(src1));
        ggml_v3_cuda_pool_alloc<char> dst_contiguous(sizeof(float) * ggml_v3_nelements(dst));
        src1_row_extra->data_device[g_main_device_v3] = src1_contiguous.get();
        dst_row_extra->data_device[g_main_device_v3]  = dst_contiguous.get();

        const cudaMemcpyKind src1_kind =
            src1->backend == GGML_V3_BACKEND_CPU ? cudaMemcpyHostToDevice : cudaMemcpyDeviceToDevice;
        const cudaMemcpyKind dst_kind =
            dst->backend == GGML_V3_BACKEND_CPU ? cudaMemcpyDeviceToHost : cudaMemcpyDeviceToDevice;
        // The gathered rows are packed: the buffer holds src1's elements only, while the rows of a
        // view may lie further apart than their length.
        const size_t src1_row_bytes = ggml_v3_row_size(src1->type, src1->ne[0]);

        const std::vector<std::vector<int64_t>> rows =
            ggml_v3_cuda_rows_by_expert(ids_host.data(), ids->nb[0], ids->nb[1], id, ids->ne[1], n_as);
        for (int32_t row_id = 0; row_id < n_as; ++row_id) {
            const std::vector<int64_t> & expert_rows   = rows[row_id];
            const int64_t                num_src1_rows = (int64_t) expert_rows.size();
            if (num_src1_rows == 0) {
                continue; // no column picked this expert
            }
            const ggml_v3_tensor * src0_row = dst->src[row_id + 2];
            for (int64_t k = 0; k < num_src1_rows; ++k) {
                CUDA_CALL_V3(cudaMemcpyAsync, src1_contiguous.get() + k * src1_row_bytes,
                             src1_original + expert_rows[k] * src1->nb[1], src1_row_bytes, src1_kind, stream);
            }
            src1_row.ne[1] = num_src1_rows;
            dst_row.ne[1]  = num_src1_rows;
            src1_row.nb[1] = src1_row_bytes;
            src1_row.nb[2] = num_src1_rows * src1_row_bytes;
            src1_row.nb[3] = num_src1_rows * src1_row_bytes;
            dst_row.nb[1]  = dst->nb[1];
            dst_row.nb[2]  = num_src1_rows * dst->nb[1];
            dst_row.nb[3]  = num_src1_rows * dst->nb[1];

            ggml_v3_cuda_mul_mat(src0_row, &src1_row, &dst_row);

            for (int64_t k = 0; k < num_src1_rows; ++k) {
                CUDA_CALL_V3(cudaMemcpyAsync, dst_original + expert_rows[k] * dst->nb[1],
                             dst_contiguous.get() + k * dst->nb[1], dst->nb[1], dst_kind, stream);
            }
        }
    }

    if (dst->backend == GGML_V3_BACKEND_CPU) {
        CUDA_CALL_V3(cudaStreamSynchronize, stream);
    }
}
