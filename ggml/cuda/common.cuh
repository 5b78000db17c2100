// What every CUDA source of the backend shares: the limits, the checks and the fatal report, the
// log sink, the device table, the backend context with its streams, cuBLAS handles and scratch
// pools, and the device-side helpers (half conversion, warp reductions, the 8-bit dot).
// The block formats are the quantisers' own records (their layout is the same in host and device
// memory). The header compiles under nvcc and under the host compiler with the CUDA headers on the
// include path: the __host__ __device__ arithmetic is tested on machines without a GPU.
#pragma once

#include "ggml.h"
#include "ggml-impl.h"
#include "backend/ggml-backend-impl.h"
#include "ggml-cuda.h"
#include "ggml-quants-blocks.h"
#include "iq/iq-blocks.h"

#include <cuda_runtime.h>
#include <cuda_fp16.h>
#include <cublas_v2.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "pool.cuh"

#define GGML_CUDA_MAX_STREAMS 8
#define WARP_SIZE 32
// Quantised rows in device memory, and q8_1 activation rows, are padded to a multiple of this many
// values with zeros, so kernels can read whole tiles past the end of a row.
#define MATRIX_ROW_PADDING 512
// The most blocks a grid holds in its y and in its z dimension.
#define CUDA_MAX_GRID_YZ 65535

// Compute capability thresholds (100 x major + 10 x minor).
#define CC_PASCAL   600 // fast half arithmetic (except exactly 610)
#define MIN_CC_DP4A 610 // the 4-lane 8-bit integer dot product
#define CC_VOLTA    700 // tensor cores

inline bool ggml_cuda_has_fast_fp16(int cc) {
    return cc >= CC_PASCAL && cc != 610;
}

// ---- reports ----

// Formats and hands the text to the installed callback (none installed: nothing is formatted).
void ggml_cuda_log_message(enum ggml_log_level level, const char * format, ...)
#ifdef __GNUC__
    __attribute__((format(printf, 2, 3)))
#endif
    ;

#define GGML_CUDA_LOG_INFO(...)  ggml_cuda_log_message(GGML_LOG_LEVEL_INFO, __VA_ARGS__)
#define GGML_CUDA_LOG_WARN(...)  ggml_cuda_log_message(GGML_LOG_LEVEL_WARN, __VA_ARGS__)
#define GGML_CUDA_LOG_ERROR(...) ggml_cuda_log_message(GGML_LOG_LEVEL_ERROR, __VA_ARGS__)

// The one fatal report of a failed CUDA runtime, driver or cuBLAS call: the error text, the current
// device, the function and place, and the failing statement; then the library's assertion.
[[noreturn]] void ggml_cuda_error(const char * stmt, const char * func, const char * file, int line, const char * msg);

// The driver's text for a driver result (resolved through the runtime: the library never links
// the driver itself).
const char * ggml_cuda_driver_error_string(int result);

#define CUDA_CHECK_GEN_IN(call, success, error_text, func)                            \
    do {                                                                              \
        auto ggml_cuda_err_ = (call);                                                 \
        if (ggml_cuda_err_ != (success)) {                                            \
            ggml_cuda_error(#call, func, __FILE__, __LINE__, error_text(ggml_cuda_err_)); \
        }                                                                             \
    } while (0)

#define CUDA_RUNTIME_CHECK(call)  CUDA_CHECK_GEN_IN(call, cudaSuccess, cudaGetErrorString, __func__)
#define CUBLAS_STATUS_CHECK(call) CUDA_CHECK_GEN_IN(call, CUBLAS_STATUS_SUCCESS, cublasGetStatusString, __func__)
#define CUDA_DRIVER_CHECK(call)   CUDA_CHECK_GEN_IN(call, 0, ggml_cuda_driver_error_string, __func__)
// The same, reporting under a named operation (for helpers that act on behalf of one).
#define CUDA_RUNTIME_CHECK_IN(call, func) CUDA_CHECK_GEN_IN(call, cudaSuccess, cudaGetErrorString, func)
#define CUDA_DRIVER_CHECK_IN(call, func)  CUDA_CHECK_GEN_IN(call, 0, ggml_cuda_driver_error_string, func)

// ---- devices ----

struct ggml_cuda_device_info {
    int device_count;

    struct cuda_device_info {
        int    cc;              // 100 x major + 10 x minor
        int    nsm;             // multiprocessors
        size_t smpb;            // shared memory per block, bytes
        bool   vmm;             // virtual memory management
        size_t vmm_granularity; // recommended granularity of a pinned allocation; 0 without vmm
    };

    cuda_device_info devices[GGML_CUDA_MAX_DEVICES];

    // Entry i: the share of the total device memory held by devices 0 .. i-1.
    float default_tensor_split[GGML_CUDA_MAX_DEVICES];
};

// What discovery reads of one device; the table is built from these (and tests fabricate them).
struct ggml_cuda_device_props {
    int    major;
    int    minor;
    int    nsm;
    size_t smpb;
    size_t total_mem;
    bool   vmm;
    size_t vmm_granularity;
};

// The table of `count` devices (at most GGML_CUDA_MAX_DEVICES) from their properties.
ggml_cuda_device_info ggml_cuda_device_table(const ggml_cuda_device_props * props, int count);

// The process-wide table, built on first use.
const ggml_cuda_device_info & ggml_cuda_info();

void ggml_cuda_set_device(int device);
int  ggml_cuda_get_device();

// Admits the quantised matrix-multiplication kernels; also read by the legacy pool.
extern bool ggml_cuda_use_mul_mat_q;

// ---- backend context ----

// Everything an operation function needs: its device, streams, cuBLAS handles and scratch pools,
// all created on first use. Held for every device, because the row-split product runs on all of
// them from the main device's backend.
struct ggml_backend_cuda_context {
    int         device;
    std::string name;
    cudaEvent_t copy_event = nullptr;

    cudaStream_t   streams[GGML_CUDA_MAX_DEVICES][GGML_CUDA_MAX_STREAMS] = {};
    cublasHandle_t cublas_handles[GGML_CUDA_MAX_DEVICES] = {};
    // Destroyed after the body of the destructor, from the last device down to device 0.
    std::unique_ptr<ggml_cuda_pool> pools[GGML_CUDA_MAX_DEVICES];

    explicit ggml_backend_cuda_context(int device);
    ~ggml_backend_cuda_context();

    ggml_backend_cuda_context(const ggml_backend_cuda_context &) = delete;
    ggml_backend_cuda_context & operator=(const ggml_backend_cuda_context &) = delete;

    cudaStream_t stream(int device, int stream);
    cudaStream_t stream() { return stream(device, 0); }

    cublasHandle_t cublas_handle(int device);
    cublasHandle_t cublas_handle() { return cublas_handle(device); }

    static std::unique_ptr<ggml_cuda_pool> new_pool_for_device(int device);

    ggml_cuda_pool & pool(int device) {
        if (pools[device] == nullptr) {
            pools[device] = new_pool_for_device(device);
        }
        return *pools[device];
    }
    ggml_cuda_pool & pool() { return pool(device); }
};

// ---- graph execution ----

// Runs one node through its operation function; false when the dispatch has none for it.
bool ggml_cuda_compute_forward(ggml_backend_cuda_context & ctx, ggml_tensor * dst);
// The dispatch switch behind it (dispatch.cu).
bool ggml_cuda_dispatch(ggml_backend_cuda_context & ctx, ggml_tensor * dst);
// The operation filter for a device of capability cc: the rule admits the node and the dispatch
// has a function for it.
bool ggml_cuda_supports_op(int cc, const ggml_tensor * op);
// The rule alone.
bool ggml_cuda_op_admitted(int cc, const ggml_tensor * op);
// Operations that only reinterpret memory: graph execution skips them.
bool ggml_cuda_is_view_op(enum ggml_op op);
// Whether the scheduler should bring an operation on host-resident weights to the device.
bool ggml_cuda_should_offload(const ggml_tensor * op);
// Peer access between the main device and the others follows the batch size of row-split products.
bool ggml_cuda_peer_access_wanted(int64_t n_tokens);
void ggml_cuda_set_peer_access(int n_tokens, int main_device);

// ---- matrix product ----

// One slice of a matrix product, as the row-split driver (mul-mat.cu) calls it: src0 rows
// [row_low, row_high) of the current matrix (src0_dd_i, packed rows) times src1_ncols columns of src1,
// as floats (src1_ddf_i) or as q8_1 (src1_ddq_i: columns of src1_padded_row_size values, that is
// ne10 rounded up to MATRIX_ROW_PADDING), into dst_dd_i (column pitch ne0 on the main device,
// row_high - row_low elsewhere). Only enqueues on `stream`, with the slice's device current; takes
// scratch memory from ctx.pool(current device); the driver checks the launches.
typedef void (*ggml_cuda_op_mul_mat_t)(ggml_backend_cuda_context & ctx, const ggml_tensor * src0, const ggml_tensor * src1,
                                       ggml_tensor * dst, const char * src0_dd_i, const float * src1_ddf_i,
                                       const char * src1_ddq_i, float * dst_dd_i, int64_t row_low, int64_t row_high,
                                       int64_t src1_ncols, int64_t src1_padded_row_size, cudaStream_t stream);

// ---- split tensors ----

// One per tensor of a split buffer, hung on the tensor's extra pointer: each device's slice of
// rows and the events the row-split product orders its streams with.
struct ggml_tensor_extra_gpu {
    void *      data_device[GGML_CUDA_MAX_DEVICES];
    cudaEvent_t events[GGML_CUDA_MAX_DEVICES][GGML_CUDA_MAX_STREAMS];
};

bool ggml_backend_buffer_is_cuda(ggml_backend_buffer_t buffer);
bool ggml_backend_buffer_is_cuda_split(ggml_backend_buffer_t buffer);
// The device of a device buffer.
int ggml_backend_cuda_buffer_device(ggml_backend_buffer_t buffer);
// Bytes a tensor takes in a device buffer: quantised rows get a zeroed padding row piece.
size_t ggml_cuda_padded_size(const ggml_tensor * tensor);
// Page-locked host memory, or null (switched off by GGML_CUDA_NO_PINNED, or refused).
void * ggml_cuda_host_malloc(size_t size);

// Row boundaries of split tensors fall on multiples of this many rows.
int64_t ggml_cuda_split_row_rounding(enum ggml_type type, const float * tensor_split);
// Rows [*row_low, *row_high) of the tensor on device id.
void ggml_cuda_split_row_range(const ggml_tensor * tensor, const float * tensor_split, int id,
                               int64_t * row_low, int64_t * row_high);
// The same, from the row count and the largest capability among the devices with a share (pure).
int64_t ggml_cuda_split_row_rounding_cc(enum ggml_type type, int cc_max);
void ggml_cuda_split_row_range_of(int64_t nrows, int64_t rounding, const float * tensor_split, int id,
                                  int device_count, int64_t * row_low, int64_t * row_high);
// The normalised split of a split buffer's type.
const float * ggml_cuda_split_of(ggml_backend_buffer_t buffer);
// The normalised form of a given split (null or all zero: the default split of the device table).
void ggml_cuda_split_normalise(const float * tensor_split, const ggml_cuda_device_info & info,
                               float * normalised);

// ---- device-side helpers ----

// Half precision stored as the library's 16-bit pattern, in both directions (round to nearest-even).
__host__ __device__ inline float ggml_cuda_fp16_to_fp32(ggml_fp16_t h) {
    __half_raw raw;
    raw.x = h;
    return __half2float(__half(raw));
}

__host__ __device__ inline ggml_fp16_t ggml_cuda_fp32_to_fp16(float f) {
    const __half_raw raw = __half_raw(__float2half_rn(f));
    return raw.x;
}

// Butterfly reductions across the 32 lanes at distances 16, 8, 4, 2, 1: every lane ends with the
// result. ggml_cuda_warp_emulate runs the same exchange over 32 host values, so tests reproduce
// the device's order of additions.
template <typename T, typename Op>
__host__ inline void ggml_cuda_warp_emulate(T (&lanes)[WARP_SIZE], Op op) {
    for (int offset = WARP_SIZE / 2; offset > 0; offset >>= 1) {
        T next[WARP_SIZE];
        for (int lane = 0; lane < WARP_SIZE; ++lane) {
            next[lane] = op(lanes[lane], lanes[lane ^ offset]);
        }
        for (int lane = 0; lane < WARP_SIZE; ++lane) {
            lanes[lane] = next[lane];
        }
    }
}

__host__ __device__ inline float ggml_cuda_max(float a, float b) {
    return a > b ? a : b; // fmaxf without the NaN rule: the kernels never see NaN scores
}

#ifdef __CUDACC__
static __device__ __forceinline__ float warp_reduce_sum(float x) {
#pragma unroll
    for (int offset = WARP_SIZE / 2; offset > 0; offset >>= 1) {
        x += __shfl_xor_sync(0xffffffff, x, offset, WARP_SIZE);
    }
    return x;
}

static __device__ __forceinline__ float2 warp_reduce_sum(float2 a) {
#pragma unroll
    for (int offset = WARP_SIZE / 2; offset > 0; offset >>= 1) {
        a.x += __shfl_xor_sync(0xffffffff, a.x, offset, WARP_SIZE);
        a.y += __shfl_xor_sync(0xffffffff, a.y, offset, WARP_SIZE);
    }
    return a;
}

static __device__ __forceinline__ int warp_reduce_sum(int x) {
#pragma unroll
    for (int offset = WARP_SIZE / 2; offset > 0; offset >>= 1) {
        x += __shfl_xor_sync(0xffffffff, x, offset, WARP_SIZE);
    }
    return x;
}

static __device__ __forceinline__ half2 warp_reduce_sum(half2 a) {
#pragma unroll
    for (int offset = WARP_SIZE / 2; offset > 0; offset >>= 1) {
        a = __hadd2(a, __shfl_xor_sync(0xffffffff, a, offset, WARP_SIZE));
    }
    return a;
}

static __device__ __forceinline__ float warp_reduce_max(float x) {
#pragma unroll
    for (int offset = WARP_SIZE / 2; offset > 0; offset >>= 1) {
        x = fmaxf(x, __shfl_xor_sync(0xffffffff, x, offset, WARP_SIZE));
    }
    return x;
}
#endif // __CUDACC__

// The 4-lane 8-bit dot product: c plus the sum of the products of the four signed bytes of a and b.
__host__ __device__ inline int ggml_cuda_dp4a(const int a, const int b, int c) {
#if defined(__CUDA_ARCH__)
    return __dp4a(a, b, c);
#else
    for (int i = 0; i < 4; ++i) {
        c += int(int8_t(uint32_t(a) >> (8 * i))) * int(int8_t(uint32_t(b) >> (8 * i)));
    }
    return c;
#endif
}
