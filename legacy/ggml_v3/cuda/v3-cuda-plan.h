// The host-side decisions of the v3 GPU path, free of CUDA types so that they are tested without a
// device: the default row split from device memory, the split's row rounding per weight type, and
// the bookkeeping of both pool kinds (which cached buffer a request takes, how much a pool grows).
#pragma once

#include "ggml_v3.h"

#include <cstddef>
#include <cstdint>
#include <vector>

#define GGML_V3_CUDA_MAX_DEVICES 16
#define GGML_V3_CUDA_MAX_STREAMS 8
#define MAX_CUDA_BUFFERS_V3 256

// Address range reserved per device for the virtual-memory pool.
static constexpr size_t CUDA_POOL_VMM_MAX_SIZE = 1ull << 35;

struct ggml_v3_cuda_device_caps {
    int    cc;              // 100 x major + 10 x minor
    size_t smpb;            // shared memory per block, bytes
    bool   vmm;             // virtual memory management: chooses the pool kind
    size_t vmm_granularity; // recommended physical allocation step; 0 without vmm
};

struct ggml_v3_cuda_pool_slot {
    void * ptr;  // null when the slot is empty
    size_t size; // bytes
};

inline size_t ggml_v3_cuda_round_up(size_t n, size_t step) { return (n + step - 1) / step * step; }

// Cumulative shares in proportion to device memory: entry i is the fraction of a split matrix's rows
// on the devices before device i.
void ggml_v3_cuda_split_by_memory(const size_t * total_mem_bytes /* [n_devices] */, int n_devices,
                                  float * split /* [n_devices] */);

// Device i owns rows when its share is not empty (entry i below entry i+1, or below 1 for the last).
bool ggml_v3_cuda_owns_rows(const float * split /* [n_devices] */, int n_devices, int i);

// Rows of a split matrix are cut in multiples of this, so each device's slice suits its kernels.
int64_t ggml_v3_cuda_row_rounding_of(enum ggml_v3_type type, const ggml_v3_cuda_device_caps * caps, const float * split,
                                     int n_devices);

// The legacy pool's choice for a request: the smallest cached buffer that fits, and the largest
// cached one (the eviction candidate); -1 when none. The first slot wins ties.
struct ggml_v3_cuda_pool_pick {
    int best_fit;
    int largest;
};
ggml_v3_cuda_pool_pick ggml_v3_cuda_pool_pick_leg(const ggml_v3_cuda_pool_slot * slots /* [MAX_CUDA_BUFFERS_V3] */,
                                                  size_t size_bytes);

// A new legacy allocation is 5 percent larger than asked, so a cached buffer can serve a slightly
// larger later request.
size_t ggml_v3_cuda_pool_look_ahead_size(size_t size_bytes);

// Physical memory the virtual-memory pool must map before it can hand out size_bytes (already
// rounded to 128): 0 when what is mapped and unused suffices.
size_t ggml_v3_cuda_pool_vmm_growth(size_t mapped_bytes, size_t used_bytes, size_t size_bytes, size_t granularity);

// Rows [row_low, row_high) of an nrows-row split matrix that device id holds (equal when none): cut
// at the device's cumulative share, lowered to a multiple of rounding unless it reaches the end.
void ggml_v3_cuda_split_row_range(int64_t nrows, const float * split /* [n_devices] */, int n_devices, int id,
                                  int64_t rounding, int64_t * row_low, int64_t * row_high);

// ---- matrix products (mul-mat.cu) ----

// The ways a product the GPU path took can run, first to last in the order they are tried: two
// single-column kernels for half-precision weights seen through permuted or strided views, the
// batched cuBLAS product, and the multi-device driver with one of four slice operations (the
// quantised ones convert the activations to the device Q8_1 form first).
enum ggml_v3_cuda_mul_mat_way {
    GGML_V3_CUDA_MUL_MAT_P021_F16,      // permuted weight and column
    GGML_V3_CUDA_MUL_MAT_VEC_NC_F16,    // strided weight, one column
    GGML_V3_CUDA_MUL_MAT_BATCHED_CUBLAS,
    GGML_V3_CUDA_MUL_MAT_CUBLAS,        // driver, float columns
    GGML_V3_CUDA_MUL_MAT_VEC_Q,         // driver, Q8_1 columns
    GGML_V3_CUDA_MUL_MAT_DEQUANTIZE_VEC,// driver, float columns
    GGML_V3_CUDA_MUL_MAT_Q,             // driver, Q8_1 columns
    GGML_V3_CUDA_MUL_MAT_UNSUPPORTED,
    GGML_V3_CUDA_MUL_MAT_WAY_COUNT,
};

const char * ggml_v3_cuda_mul_mat_way_name(enum ggml_v3_cuda_mul_mat_way way);

// Whether a way's driver quantises the activations to Q8_1 first.
bool ggml_v3_cuda_mul_mat_way_converts(enum ggml_v3_cuda_mul_mat_way way);

// The smallest compute capability among the devices that own rows (INT_MAX when none does).
int ggml_v3_cuda_min_owner_cc(const ggml_v3_cuda_device_caps * caps, const float * split /* [n_devices] */, int n_devices);

// How a product runs, by its tensors' types, placements and shapes, the owners' lowest capability
// and the quantised-kernel switch.
enum ggml_v3_cuda_mul_mat_way ggml_v3_cuda_mul_mat_way_of(const struct ggml_v3_tensor * src0,
                                                          const struct ggml_v3_tensor * src1,
                                                          const struct ggml_v3_tensor * dst, int min_cc,
                                                          bool use_mul_mat_q);

// The activation rows of each of n_as experts, in row order: row i01 goes to the expert whose id is
// the int32 at byte i01 x nb1 + id x nb0 of ids (ids out of range go nowhere).
std::vector<std::vector<int64_t>> ggml_v3_cuda_rows_by_expert(const char * ids, size_t nb0, size_t nb1, int id,
                                                              int64_t n_rows, int n_as);
