// What the two v2 GPU paths (newer and legacy block layouts) have in common, each over its own
// process-wide state: the fatal checks, the device-buffer pool behind a one-byte spin lock, the plane
// upload, and the f32 and half-precision routes through cuBLAS. A product runs plane by plane, plane i
// on stream pair i mod 8 and event i mod 64, and waits for the device before it returns.
// The pool's bookkeeping is host code over an allocator parameter, so its rules are tested without a
// device.
#pragma once

#include "ggml_v2-cuda.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#ifdef __CUDACC__
#include <cublas_v2.h>
#include <cuda_runtime.h>

// A failed runtime or cuBLAS call ends the process: the paths have no way to hand an error back
// through a matrix product.
#define GGML_V2_CUDA_CHECK(call)                                                                        \
    do {                                                                                                \
        const cudaError_t err_ = (call);                                                                \
        if (err_ != cudaSuccess) {                                                                      \
            fprintf(stderr, "CUDA error %d at %s:%d: %s\n", int(err_), __FILE__, __LINE__, cudaGetErrorString(err_)); \
            exit(1);                                                                                    \
        }                                                                                               \
    } while (0)

#define GGML_V2_CUBLAS_CHECK(call)                                                  \
    do {                                                                            \
        const cublasStatus_t err_ = (call);                                         \
        if (err_ != CUBLAS_STATUS_SUCCESS) {                                        \
            fprintf(stderr, "cuBLAS error %d at %s:%d\n", int(err_), __FILE__, __LINE__); \
            exit(1);                                                                \
        }                                                                           \
    } while (0)
#endif

// A cache of device buffers: a request takes the first cached buffer at least as large (reporting
// its real size), else allocates exactly; a release caches the buffer in the first empty slot, or
// frees it with a warning when every slot is taken. Buffers are never handed back otherwise.
template <int n_slots, class Allocator> struct ggml_v2_cuda_pool {
    struct slot {
        void * ptr  = nullptr;
        size_t size = 0;
    };
    slot                 slots[n_slots];
    std::atomic<uint8_t> lock{0};
    const char *         full_warning;

    explicit ggml_v2_cuda_pool(const char * warning) : full_warning(warning) {}

    void acquire() {
        while (lock.exchange(1, std::memory_order_acquire) == 1) {
        }
    }
    void release() { lock.store(0, std::memory_order_release); }

    void * take(size_t size, size_t * actual) {
        acquire();
        for (slot & s : slots) {
            if (s.ptr != nullptr && s.size >= size) {
                void * ptr = s.ptr;
                *actual    = s.size;
                s.ptr      = nullptr;
                s.size     = 0;
                release();
                return ptr;
            }
        }
        void * ptr = Allocator::allocate(size);
        *actual    = size;
        release();
        return ptr;
    }

    void give_back(void * ptr, size_t size) {
        acquire();
        for (slot & s : slots) {
            if (s.ptr == nullptr) {
                s.ptr  = ptr;
                s.size = size;
                release();
                return;
            }
        }
        fprintf(stderr, "%s", full_warning);
        Allocator::free(ptr);
        release();
    }
};

// Sizes of a product per plane: the weight (x), the input (y) and the result (d), in values.
struct ggml_v2_cuda_planes {
    int64_t ne00, ne01, ne02, ne03, ne10, ne11;
    int64_t x_ne, y_ne, d_ne, n_mm;
};

inline ggml_v2_cuda_planes ggml_v2_cuda_planes_of(const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1) {
    ggml_v2_cuda_planes p;
    p.ne00 = src0->ne[0];
    p.ne01 = src0->ne[1];
    p.ne02 = src0->ne[2];
    p.ne03 = src0->ne[3];
    p.ne10 = src1->ne[0];
    p.ne11 = src1->ne[1];
    p.x_ne = p.ne01 * p.ne00;
    p.y_ne = p.ne11 * p.ne10;
    p.d_ne = p.ne11 * p.ne01;
    p.n_mm = p.ne03 * p.ne02;
    return p;
}

// Whether the legacy path's start-up found a device and created its state (the newer path's
// answer is exported, ggml_v2-cuda.h).
bool ggml_v2_cuda_legacy_path_started(void);

// The eligibility rule without the question whether a path is running (tested on the host).
bool ggml_v2_cuda_product_is_eligible(const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1,
                                      const struct ggml_v2_tensor * dst);

#ifdef __CUDACC__

#define GGML_V2_CUDA_MAX_STREAMS 8
#define GGML_V2_CUDA_MAX_EVENTS  64

struct ggml_v2_cuda_device_allocator {
    static void * allocate(size_t size) {
        void * ptr = nullptr;
        GGML_V2_CUDA_CHECK(cudaMalloc(&ptr, size));
        return ptr;
    }
    static void free(void * ptr) { GGML_V2_CUDA_CHECK(cudaFree(ptr)); }
};

// The state one path keeps for the whole process, created by its start-up and never torn down.
template <int n_buffers> struct ggml_v2_cuda_path_state {
    cublasHandle_t handle = nullptr; // none until started
    cudaStream_t   compute_streams[GGML_V2_CUDA_MAX_STREAMS] = {};
    cudaStream_t   copy_streams[GGML_V2_CUDA_MAX_STREAMS]    = {};
    cudaEvent_t    events[GGML_V2_CUDA_MAX_EVENTS]           = {};
    ggml_v2_cuda_pool<n_buffers, ggml_v2_cuda_device_allocator> pool;

    explicit ggml_v2_cuda_path_state(const char * full_warning) : pool(full_warning) {}

    bool is_started() const { return handle != nullptr; }

    // Streams non-blocking, events without timing, tensor-core arithmetic allowed. A machine without
    // a driver or a device leaves the path off (every product stays on the CPU) instead of failing.
    void start() {
        if (handle != nullptr) {
            return;
        }
        int n_devices = 0;
        if (cudaGetDeviceCount(&n_devices) != cudaSuccess || n_devices == 0) {
            (void) cudaGetLastError();
            return;
        }
        for (int i = 0; i < GGML_V2_CUDA_MAX_STREAMS; ++i) {
            GGML_V2_CUDA_CHECK(cudaStreamCreateWithFlags(&compute_streams[i], cudaStreamNonBlocking));
            GGML_V2_CUDA_CHECK(cudaStreamCreateWithFlags(&copy_streams[i], cudaStreamNonBlocking));
        }
        for (int i = 0; i < GGML_V2_CUDA_MAX_EVENTS; ++i) {
            GGML_V2_CUDA_CHECK(cudaEventCreateWithFlags(&events[i], cudaEventDisableTiming));
        }
        cublasHandle_t h = nullptr;
        GGML_V2_CUBLAS_CHECK(cublasCreate(&h));
        GGML_V2_CUBLAS_CHECK(cublasSetMathMode(h, CUBLAS_TF32_TENSOR_OP_MATH));
        handle = h;
    }

    template <class T> T * take(int64_t count, size_t * actual) {
        return static_cast<T *>(pool.take(size_t(count) * sizeof(T), actual));
    }
};

// Plane (i3, i2) of a host tensor into packed device memory: one copy when its rows are packed, one
// pitched copy when only its blocks are, else one pitched copy per row gathering the blocks.
inline cudaError_t ggml_v2_cuda_copy_plane(void * dst, const struct ggml_v2_tensor * src, int64_t i3, int64_t i2,
                                           cudaStream_t stream) {
    const size_t ts  = GGML_V2_TYPE_SIZE[src->type];
    const size_t bs  = size_t(GGML_V2_BLCK_SIZE[src->type]);
    const size_t row = ts * size_t(src->ne[0]) / bs;
    const int64_t ne1 = src->ne[1];
    const char * x   = static_cast<const char *>(src->data) + i2 * src->nb[2] + i3 * src->nb[3];
    if (src->nb[0] == ts && src->nb[1] == row) {
        return cudaMemcpyAsync(dst, x, size_t(ne1) * row, cudaMemcpyHostToDevice, stream);
    }
    if (src->nb[0] == ts) {
        return cudaMemcpy2DAsync(dst, row, x, src->nb[1], row, size_t(ne1), cudaMemcpyHostToDevice, stream);
    }
    for (int64_t i1 = 0; i1 < ne1; ++i1) {
        const cudaError_t r = cudaMemcpy2DAsync(static_cast<char *>(dst) + i1 * row, ts / bs, x + i1 * src->nb[1],
                                                src->nb[0], ts / bs, size_t(src->ne[0]), cudaMemcpyHostToDevice, stream);
        if (r != cudaSuccess) {
            return r;
        }
    }
    return cudaSuccess;
}

// A weight the engine moved to the device for good (ggml_v2_cuda_transform_tensor) is multiplied
// where it lies: its data is a device pointer, which a host-to-device copy would reject.
inline bool ggml_v2_cuda_weight_is_on_device(const struct ggml_v2_tensor * src0) {
    return src0->backend == GGML_V2_BACKEND_CUDA;
}

// dst plane = src0 plane^T-by-src1 in single precision: src0 rows are the GEMM's transposed A.
inline void ggml_v2_cuda_sgemm(cublasHandle_t handle, cudaStream_t stream, const ggml_v2_cuda_planes & p,
                               const float * x, const float * y, float * d) {
    const float alpha = 1.0f, beta = 0.0f;
    GGML_V2_CUBLAS_CHECK(cublasSetStream(handle, stream));
    GGML_V2_CUBLAS_CHECK(cublasSgemm(handle, CUBLAS_OP_T, CUBLAS_OP_N, int(p.ne01), int(p.ne11), int(p.ne10), &alpha, x,
                                     int(p.ne00), y, int(p.ne10), &beta, d, int(p.ne01)));
}

inline void ggml_v2_cuda_copy_result(struct ggml_v2_tensor * dst, int64_t i3, int64_t i2, const float * d,
                                     const ggml_v2_cuda_planes & p, cudaStream_t stream) {
    char * out = static_cast<char *>(dst->data) + i2 * dst->nb[2] + i3 * dst->nb[3];
    GGML_V2_CUDA_CHECK(cudaMemcpyAsync(out, d, sizeof(float) * size_t(p.d_ne), cudaMemcpyDeviceToHost, stream));
}

template <int n> void ggml_v2_cuda_mul_mat_f32_route(ggml_v2_cuda_path_state<n> & s, const struct ggml_v2_tensor * src0,
                                                     const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst) {
    const ggml_v2_cuda_planes p = ggml_v2_cuda_planes_of(src0, src1);
    const bool is_on_device = ggml_v2_cuda_weight_is_on_device(src0);
    size_t x_size = 0, y_size, d_size;
    float * X = is_on_device ? static_cast<float *>(src0->data) : s.template take<float>(p.n_mm * p.x_ne, &x_size);
    float * Y = s.template take<float>(p.n_mm * p.y_ne, &y_size);
    float * D = s.template take<float>(p.n_mm * p.d_ne, &d_size);
    for (int64_t i03 = 0; i03 < p.ne03; ++i03) {
        for (int64_t i02 = 0; i02 < p.ne02; ++i02) {
            const int64_t i      = i03 * p.ne02 + i02;
            cudaStream_t  stream = s.compute_streams[i % GGML_V2_CUDA_MAX_STREAMS];
            if (!is_on_device) {
                GGML_V2_CUDA_CHECK(ggml_v2_cuda_copy_plane(X + i * p.x_ne, src0, i03, i02, stream));
            }
            GGML_V2_CUDA_CHECK(ggml_v2_cuda_copy_plane(Y + i * p.y_ne, src1, i03, i02, stream));
            ggml_v2_cuda_sgemm(s.handle, stream, p, X + i * p.x_ne, Y + i * p.y_ne, D + i * p.d_ne);
            ggml_v2_cuda_copy_result(dst, i03, i02, D + i * p.d_ne, p, stream);
        }
    }
    GGML_V2_CUDA_CHECK(cudaDeviceSynchronize());
    if (!is_on_device) {
        s.pool.give_back(X, x_size);
    }
    s.pool.give_back(Y, y_size);
    s.pool.give_back(D, d_size);
}

// src1's plane as halves into the host work buffer, by the cheapest walk its strides allow.
inline void ggml_v2_cuda_input_to_halves(const struct ggml_v2_tensor * src1, int64_t i3, int64_t i2,
                                         ggml_v2_fp16_t * out) {
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1];
    const char *  y    = static_cast<const char *>(src1->data) + i2 * src1->nb[2] + i3 * src1->nb[3];
    if (src1->nb[0] == sizeof(float) && src1->nb[1] == sizeof(float) * size_t(ne10)) {
        ggml_v2_fp32_to_fp16_row(reinterpret_cast<const float *>(y), out, size_t(ne10 * ne11));
    } else if (src1->nb[0] == sizeof(float)) {
        for (int64_t i11 = 0; i11 < ne11; ++i11) {
            ggml_v2_fp32_to_fp16_row(reinterpret_cast<const float *>(y + i11 * src1->nb[1]), out + i11 * ne10,
                                     size_t(ne10));
        }
    } else {
        for (int64_t i11 = 0; i11 < ne11; ++i11) {
            for (int64_t i10 = 0; i10 < ne10; ++i10) {
                out[i11 * ne10 + i10] =
                    ggml_v2_fp32_to_fp16(*reinterpret_cast<const float *>(y + i10 * src1->nb[0] + i11 * src1->nb[1]));
            }
        }
    }
}

template <int n>
void ggml_v2_cuda_mul_mat_f16_route(ggml_v2_cuda_path_state<n> & s, const struct ggml_v2_tensor * src0,
                                    const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst, void * wdata) {
    const ggml_v2_cuda_planes p = ggml_v2_cuda_planes_of(src0, src1);
    const bool is_on_device = ggml_v2_cuda_weight_is_on_device(src0);
    size_t x_size = 0, y_size, d_size;
    auto * X = is_on_device ? static_cast<ggml_v2_fp16_t *>(src0->data)
                            : s.template take<ggml_v2_fp16_t>(p.n_mm * p.x_ne, &x_size);
    auto * Y = s.template take<ggml_v2_fp16_t>(p.n_mm * p.y_ne, &y_size);
    float * D = s.template take<float>(p.n_mm * p.d_ne, &d_size);
    auto * halves = static_cast<ggml_v2_fp16_t *>(wdata);
    const float alpha = 1.0f, beta = 0.0f;
    for (int64_t i03 = 0; i03 < p.ne03; ++i03) {
        for (int64_t i02 = 0; i02 < p.ne02; ++i02) {
            const int64_t i      = i03 * p.ne02 + i02;
            cudaStream_t  stream = s.compute_streams[i % GGML_V2_CUDA_MAX_STREAMS];
            if (!is_on_device) {
                GGML_V2_CUDA_CHECK(ggml_v2_cuda_copy_plane(X + i * p.x_ne, src0, i03, i02, stream));
            }
            ggml_v2_fp16_t * plane = halves + i * p.y_ne;
            ggml_v2_cuda_input_to_halves(src1, i03, i02, plane);
            GGML_V2_CUDA_CHECK(cudaMemcpyAsync(Y + i * p.y_ne, plane, sizeof(ggml_v2_fp16_t) * size_t(p.y_ne),
                                               cudaMemcpyHostToDevice, stream));
            GGML_V2_CUBLAS_CHECK(cublasSetStream(s.handle, stream));
            GGML_V2_CUBLAS_CHECK(cublasGemmEx(s.handle, CUBLAS_OP_T, CUBLAS_OP_N, int(p.ne01), int(p.ne11), int(p.ne10),
                                              &alpha, X + i * p.x_ne, CUDA_R_16F, int(p.ne00), Y + i * p.y_ne, CUDA_R_16F,
                                              int(p.ne10), &beta, D + i * p.d_ne, CUDA_R_32F, int(p.ne01),
                                              CUBLAS_COMPUTE_32F_FAST_16F, CUBLAS_GEMM_DEFAULT));
            ggml_v2_cuda_copy_result(dst, i03, i02, D + i * p.d_ne, p, stream);
        }
    }
    GGML_V2_CUDA_CHECK(cudaDeviceSynchronize());
    if (!is_on_device) {
        s.pool.give_back(X, x_size);
    }
    s.pool.give_back(Y, y_size);
    s.pool.give_back(D, d_size);
}

// Sending src1 as halves moves fewer bytes than as floats (always, for a non-empty F32 input).
inline bool ggml_v2_cuda_halves_move_less(const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1) {
    const size_t src0_sz = ggml_v2_nbytes(src0);
    return src0_sz + 2 * size_t(ggml_v2_nelements(src1)) < src0_sz + ggml_v2_nbytes(src1);
}

#endif // __CUDACC__
