// The host-side decisions of v3-cuda-plan.h.
#include "v3-cuda-plan.h"

#include <climits>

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
    if (row < nrows) {
        row -= row % rounding;
    }
    return row;
}

void ggml_v3_cuda_split_row_range(int64_t nrows, const float * split, int n_devices, int id, int64_t rounding,
                                  int64_t * row_low, int64_t * row_high) {
    *row_low  = id == 0 ? 0 : split_row_boundary(nrows, split[id], rounding);
    *row_high = id == n_devices - 1 ? nrows : split_row_boundary(nrows, split[id + 1], rounding);
}
