// What every source of the v3 GPU path shares: the process-wide device tables (devices.cu), the one
// fatal report of a failed CUDA, driver or cuBLAS call, the device choice, and the per-device memory
// pools with their scoped holder (pool.cu). It shares no code or state with the current CUDA
// backend: the two generations differ in their reports, pools and tables.
// Driver functions are reached through the runtime's entry-point query, never by linking the driver,
// so the library loads and runs on machines without one.
#pragma once

#include "ggml_v3-cuda.h"
#include "ggml_v3-impl.h"
#include "v3-cuda-plan.h"

#include <cublas_v2.h>
#include <cuda.h>
#include <cuda_runtime.h>

#include <cstddef>

// ---- process-wide tables (devices.cu) ----

extern int                      g_device_count_v3;
extern int                      g_main_device_v3;
extern ggml_v3_cuda_device_caps g_device_caps_v3[GGML_V3_CUDA_MAX_DEVICES];
extern float                    g_tensor_split_v3[GGML_V3_CUDA_MAX_DEVICES];
extern cudaStream_t             g_cudaStreams_v3[GGML_V3_CUDA_MAX_DEVICES][GGML_V3_CUDA_MAX_STREAMS];
extern cublasHandle_t           g_cublas_handles_v3[GGML_V3_CUDA_MAX_DEVICES];
extern bool                     g_mul_mat_q_v3;

bool    ggml_v3_cublas_loaded(void);
// Host checks only: act as if these devices were found (0 turns the path off again). Streams and
// handles stay null; the checks put calls of their own into g_cuda_calls_v3.
void    ggml_v3_cuda_set_devices_for_host_checks(int device_count, const ggml_v3_cuda_device_caps * caps);
void    ggml_v3_cuda_get_device_description(int device, char * description, size_t description_size);
void    ggml_v3_cuda_set_device(int device);
int64_t ggml_v3_cuda_get_row_rounding(enum ggml_v3_type type);

[[noreturn]] void ggml_v3_cuda_error(const char * stmt, const char * func, int line, const char * msg);

// The driver functions the pools and discovery use; null until discovery resolved them all.
struct ggml_v3_cuda_driver {
    decltype(&::cuGetErrorString)              get_error_string;
    decltype(&::cuDeviceGet)                   device_get;
    decltype(&::cuDeviceGetAttribute)          device_get_attribute;
    decltype(&::cuMemGetAllocationGranularity) mem_get_allocation_granularity;
    decltype(&::cuMemCreate)                   mem_create;
    decltype(&::cuMemAddressReserve)           mem_address_reserve;
    decltype(&::cuMemMap)                      mem_map;
    decltype(&::cuMemRelease)                  mem_release;
    decltype(&::cuMemSetAccess)                mem_set_access;
};
extern ggml_v3_cuda_driver g_cuda_driver_v3;

const char * ggml_v3_cuda_driver_error_string(CUresult result);

// Each check reports the statement's own text, so the report names the call that failed.
#define CUDA_CHECK_V3(stmt)                                                           \
    do {                                                                              \
        const cudaError_t err_ = (stmt);                                              \
        if (err_ != cudaSuccess) {                                                    \
            ggml_v3_cuda_error(#stmt, __func__, __LINE__, cudaGetErrorString(err_));  \
        }                                                                             \
    } while (0)

#define CUDA_CHECK_V3_AS(text, stmt)                                                  \
    do {                                                                              \
        const cudaError_t err_ = (stmt);                                              \
        if (err_ != cudaSuccess) {                                                    \
            ggml_v3_cuda_error(text, __func__, __LINE__, cudaGetErrorString(err_));   \
        }                                                                             \
    } while (0)

#define CUBLAS_CHECK_V3(stmt)                                                            \
    do {                                                                                 \
        const cublasStatus_t err_ = (stmt);                                              \
        if (err_ != CUBLAS_STATUS_SUCCESS) {                                             \
            ggml_v3_cuda_error(#stmt, __func__, __LINE__, cublasGetStatusString(err_));  \
        }                                                                                \
    } while (0)

#define CU_CHECK_V3(stmt)                                                                           \
    do {                                                                                            \
        const CUresult err_ = (stmt);                                                               \
        if (err_ != CUDA_SUCCESS) {                                                                 \
            ggml_v3_cuda_error(#stmt, __func__, __LINE__, ggml_v3_cuda_driver_error_string(err_));  \
        }                                                                                           \
    } while (0)

// ---- the runtime calls of placement, dispatch, copies and the matrix-product driver ----

// The runtime functions the host side of the path calls, behind one table so that its decisions (what
// is allocated, copied, recorded and waited for, and where) can be followed on a machine without a
// device: a check may swap in calls that work on host memory. Kernel launches do not go through it.
struct ggml_v3_cuda_calls {
    cudaError_t (*cudaGetDevice)(int * device);
    cudaError_t (*cudaSetDevice)(int device);
    cudaError_t (*cudaDeviceSynchronize)();
    cudaError_t (*cudaGetLastError)();
    cudaError_t (*cudaMalloc)(void ** ptr, size_t size);
    cudaError_t (*cudaFree)(void * ptr);
    cudaError_t (*cudaMemset)(void * ptr, int value, size_t count);
    cudaError_t (*cudaMemcpy)(void * dst, const void * src, size_t count, cudaMemcpyKind kind);
    cudaError_t (*cudaMemcpyAsync)(void * dst, const void * src, size_t count, cudaMemcpyKind kind, cudaStream_t stream);
    cudaError_t (*cudaMemcpy2DAsync)(void * dst, size_t dpitch, const void * src, size_t spitch, size_t width,
                                     size_t height, cudaMemcpyKind kind, cudaStream_t stream);
    cudaError_t (*cudaMemcpyPeerAsync)(void * dst, int dst_device, const void * src, int src_device, size_t count,
                                       cudaStream_t stream);
    cudaError_t (*cudaMemcpy3DPeerAsync)(const cudaMemcpy3DPeerParms * p, cudaStream_t stream);
    cudaError_t (*cudaStreamSynchronize)(cudaStream_t stream);
    cudaError_t (*cudaEventCreateWithFlags)(cudaEvent_t * event, unsigned int flags);
    cudaError_t (*cudaEventDestroy)(cudaEvent_t event);
    cudaError_t (*cudaEventRecord)(cudaEvent_t event, cudaStream_t stream);
    cudaError_t (*cudaStreamWaitEvent)(cudaStream_t stream, cudaEvent_t event, unsigned int flags);
    cudaError_t (*cudaDeviceCanAccessPeer)(int * can_access, int device, int peer_device);
    cudaError_t (*cudaDeviceEnablePeerAccess)(int peer_device, unsigned int flags);
    cudaError_t (*cudaDeviceDisablePeerAccess)(int peer_device);
};
extern ggml_v3_cuda_calls g_cuda_calls_v3;

// A checked call through the table; the report names the runtime call as written.
#define CUDA_CALL_V3(fn, ...) CUDA_CHECK_V3_AS(#fn "(" #__VA_ARGS__ ")", g_cuda_calls_v3.fn(__VA_ARGS__))

// ---- memory pools, scratch (pool.cu) ----

extern void * g_scratch_buffer_v3;
extern size_t g_scratch_size_v3;
extern size_t g_scratch_offset_v3;

void * ggml_v3_cuda_pool_malloc(int device, size_t size_bytes, size_t * actual_size_bytes);
void   ggml_v3_cuda_pool_free(int device, void * ptr, size_t size_bytes);

// Owns at most one pool buffer and gives it back when it goes out of scope, so an operation's
// temporaries return in the reverse order of their allocation, as the virtual-memory pool requires.
template <typename T>
struct ggml_v3_cuda_pool_alloc {
    T *    ptr         = nullptr;
    size_t actual_size = 0;
    int    device      = -1;

    ggml_v3_cuda_pool_alloc() = default;
    explicit ggml_v3_cuda_pool_alloc(size_t n_elems) { alloc(n_elems); }

    ggml_v3_cuda_pool_alloc(const ggml_v3_cuda_pool_alloc &)             = delete;
    ggml_v3_cuda_pool_alloc & operator=(const ggml_v3_cuda_pool_alloc &) = delete;

    ~ggml_v3_cuda_pool_alloc() {
        if (ptr != nullptr) {
            ggml_v3_cuda_pool_free(device, ptr, actual_size);
        }
    }

    T * alloc(size_t n_elems) {
        GGML_V3_ASSERT(ptr == nullptr);
        CUDA_CALL_V3(cudaGetDevice, &device);
        ptr = (T *) ggml_v3_cuda_pool_malloc(device, n_elems * sizeof(T), &actual_size);
        return ptr;
    }

    T * get() { return ptr; }
};
