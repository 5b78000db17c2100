// The host-side decisions of v3-cuda-plan.h.
#include "v3-cuda-plan.h"

#include <climits>
#include <cstring>

void ggml_v3_cuda_split_by_memory(const size_t * total_mem_bytes, int n_devices, float * split) {
    size_t total = 0;
    for (int i = 0; i < n_devices; ++i) {
        split[i] = (float) total;
        total += total_mem_bytes[i];
    }
    for (int i = 0; i < n_devices; ++i) {
        split[i] /= (float) total;
    }
}

bool ggml_v3_cuda_owns_rows(const float * split, int n_devices, int i) {
    const float next = i + 1 < n_devices ? split[i + 1] : 1.0f;
    return split[i] < next;
}

int64_t ggml_v3_cuda_row_rounding_of(enum ggml_v3_type type, const ggml_v3_cuda_device_caps * caps, const float * split,
                                     int n_devices) {
    int max_cc = INT_MIN;
    for (int i = 0; i < n_devices; ++i) {
        if (ggml_v3_cuda_owns_rows(split, n_devices, i) && caps[i].cc > max_cc) {
            max_cc = caps[i].cc;
        }
    }
    switch (type) {
        case GGML_V3_TYPE_F32:
        case GGML_V3_TYPE_F16:
            return 1;
        case GGML_V3_TYPE_Q4_0:
        case GGML_V3_TYPE_Q4_1:
        case GGML_V3_TYPE_Q2_K:
        case GGML_V3_TYPE_Q3_K:
        case GGML_V3_TYPE_Q4_K:
        case GGML_V3_TYPE_Q5_K:
        case GGML_V3_TYPE_IQ2_XXS:
        case GGML_V3_TYPE_IQ2_XS:
            return max_cc >= 700 ? 128 : 64;
        case GGML_V3_TYPE_Q5_0:
        case GGML_V3_TYPE_Q5_1:
        case GGML_V3_TYPE_Q8_0:
        case GGML_V3_TYPE_Q6_K:
            return 64;
        default:
            GGML_V3_ASSERT(false);
    }
    return 1;
}

ggml_v3_cuda_pool_pick ggml_v3_cuda_pool_pick_leg(const ggml_v3_cuda_pool_slot * slots, size_t size_bytes) {
    ggml_v3_cuda_pool_pick pick = {-1, -1};
    for (int i = 0; i < MAX_CUDA_BUFFERS_V3; ++i) {
        const size_t sz = slots[i].size;
        if (sz == 0) {
            continue;
        }
        if (sz >= size_bytes && (pick.best_fit < 0 || sz < slots[pick.best_fit].size)) {
            pick.best_fit = i;
        }
        if (pick.largest < 0 || sz > slots[pick.largest].size) {
            pick.largest = i;
        }
    }
    return pick;
}

size_t ggml_v3_cuda_pool_look_ahead_size(size_t size_bytes) {
    const size_t look_ahead = (size_t) (1.05 * (double) size_bytes);
    return ggml_v3_cuda_round_up(look_ahead, 256);
}

size_t ggml_v3_cuda_pool_vmm_growth(size_t mapped_bytes, size_t used_bytes, size_t size_bytes, size_t granularity) {
    const size_t avail = mapped_bytes - used_bytes;
    if (size_bytes <= avail) {
        return 0;
    }
    return ggml_v3_cuda_round_up(size_bytes - avail, granularity);
}

static int64_t split_row_boundary(int64_t nrows, float share, int64_t rounding) {
    int64_t row = (int64_t) ((float) nrows * share);
    if (row >= nrows) {
        // Past 2^24 rows the single-precision product can land beyond the last row.
        return nrows;
    }
    return row - row % rounding;
}

void ggml_v3_cuda_split_row_range(int64_t nrows, const float * split, int n_devices, int id, int64_t rounding,
                                  int64_t * row_low, int64_t * row_high) {
    *row_low  = id == 0 ? 0 : split_row_boundary(nrows, split[id], rounding);
    *row_high = id == n_devices - 1 ? nrows : split_row_boundary(nrows, split[id + 1], rounding);
}

const char * ggml_v3_cuda_mul_mat_way_name(enum ggml_v3_cuda_mul_mat_way way) {
    static const char * const names[GGML_V3_CUDA_MUL_MAT_WAY_COUNT] = {
        "p021_f16", "vec_nc_f16", "batched_cublas", "cublas", "vec_q", "dequantize_vec", "mul_mat_q", "unsupported",
    };
    return names[way];
}

bool ggml_v3_cuda_mul_mat_way_converts(enum ggml_v3_cuda_mul_mat_way way) {
    return way == GGML_V3_CUDA_MUL_MAT_VEC_Q || way == GGML_V3_CUDA_MUL_MAT_Q;
}

int ggml_v3_cuda_min_owner_cc(const ggml_v3_cuda_device_caps * caps, const float * split, int n_devices) {
    int min_cc = INT_MAX;
    for (int id = 0; id < n_devices; ++id) {
        if (ggml_v3_cuda_owns_rows(split, n_devices, id) && caps[id].cc < min_cc) {
            min_cc = caps[id].cc;
        }
    }
    return min_cc;
}

static bool has_tile_kernel(enum ggml_v3_type type) {
    switch (type) {
        case GGML_V3_TYPE_Q4_0:
        case GGML_V3_TYPE_Q4_1:
        case GGML_V3_TYPE_Q5_0:
        case GGML_V3_TYPE_Q5_1:
        case GGML_V3_TYPE_Q8_0:
        case GGML_V3_TYPE_Q2_K:
        case GGML_V3_TYPE_Q3_K:
        case GGML_V3_TYPE_Q4_K:
        case GGML_V3_TYPE_Q5_K:
        case GGML_V3_TYPE_Q6_K:
            return true;
        default:
            return false;
    }
}

// The single-column kernels cover the channels of one sample of dimension 3 and read each channel's
// column as one dense run; the permuted one reads its weight as the (0, 2, 1) view of a dense tensor,
// the strided one any weight whose rows are dense. Other layouts go to the driver, which copies them.
static bool column_dense_per_channel(const struct ggml_v3_tensor * src1) {
    return src1->ne[3] == 1 && src1->nb[0] == sizeof(float) &&
           (src1->ne[2] == 1 || src1->nb[2] == src1->ne[0] * sizeof(float));
}

static bool is_p021_view(const struct ggml_v3_tensor * src0) {
    const size_t ts = sizeof(uint16_t);
    return src0->nb[0] == ts && src0->nb[2] == src0->ne[0] * ts && src0->nb[1] == src0->ne[0] * src0->ne[2] * ts;
}

enum ggml_v3_cuda_mul_mat_way ggml_v3_cuda_mul_mat_way_of(const struct ggml_v3_tensor * src0,
                                                          const struct ggml_v3_tensor * src1,
                                                          const struct ggml_v3_tensor * dst, int min_cc,
                                                          bool use_mul_mat_q) {
    const bool all_on_device = (src0->backend == GGML_V3_BACKEND_GPU || src0->backend == GGML_V3_BACKEND_GPU_SPLIT) &&
                               src1->backend == GGML_V3_BACKEND_GPU && dst->backend == GGML_V3_BACKEND_GPU;
    const bool split         = src0->backend == GGML_V3_BACKEND_GPU_SPLIT;
    const bool is_f16        = src0->type == GGML_V3_TYPE_F16;
    const bool one_column    = src1->ne[1] == 1;

    // Half-precision tensor cores beat the quantised tile kernels on large batches.
    const bool use_tensor_cores = min_cc >= 700 && !use_mul_mat_q;
    const bool use_tile_kernels = min_cc >= 610 && has_tile_kernel(src0->type) &&
                                  !(use_tensor_cores && src1->ne[1] > 32);

    const bool single_device = !split && all_on_device;
    if (single_device && !use_tensor_cores && is_f16 && ggml_v3_is_permuted(src0) && ggml_v3_is_permuted(src1) &&
        one_column && is_p021_view(src0) && column_dense_per_channel(src1)) {
        return GGML_V3_CUDA_MUL_MAT_P021_F16;
    }
    if (single_device && !use_tensor_cores && is_f16 && !ggml_v3_is_contiguous(src0) && !ggml_v3_is_transposed(src1) &&
        one_column && !ggml_v3_is_permuted(src0) && src0->nb[0] == sizeof(uint16_t) && column_dense_per_channel(src1)) {
        return GGML_V3_CUDA_MUL_MAT_VEC_NC_F16;
    }
    if (single_device && use_tensor_cores && is_f16 && !ggml_v3_is_transposed(src0) && !ggml_v3_is_transposed(src1)) {
        return GGML_V3_CUDA_MUL_MAT_BATCHED_CUBLAS;
    }
    if (src0->type == GGML_V3_TYPE_F32) {
        return GGML_V3_CUDA_MUL_MAT_CUBLAS;
    }
    if (!ggml_v3_is_quantized(src0->type) && !is_f16) {
        return GGML_V3_CUDA_MUL_MAT_UNSUPPORTED;
    }
    if (one_column && src0->ne[0] % 32 == 0 && src1->type == GGML_V3_TYPE_F32) {
        // The quantised mat-vec needs dp4a (6.1) and reads one column only.
        if (min_cc >= 610 && ggml_v3_is_quantized(src0->type) && ggml_v3_nrows(src1) == 1) {
            return GGML_V3_CUDA_MUL_MAT_VEC_Q;
        }
        return GGML_V3_CUDA_MUL_MAT_DEQUANTIZE_VEC;
    }
    return use_tile_kernels ? GGML_V3_CUDA_MUL_MAT_Q : GGML_V3_CUDA_MUL_MAT_CUBLAS;
}

std::vector<std::vector<int64_t>> ggml_v3_cuda_rows_by_expert(const char * ids, size_t nb0, size_t nb1, int id,
                                                              int64_t n_rows, int n_as) {
    std::vector<std::vector<int64_t>> rows(n_as);
    for (int64_t i01 = 0; i01 < n_rows; ++i01) {
        int32_t row_id;
        memcpy(&row_id, ids + i01 * nb1 + id * nb0, sizeof(row_id));
        if (row_id >= 0 && row_id < n_as) {
            rows[row_id].push_back(i01);
        }
    }
    return rows;
}
