// Scratch memory of the operations: the pool interface, the scoped holder, and the two pools (a
// best-fit cache of device allocations, and a last-in first-out stack over one reserved virtual
// range that grows by mapping). The pools reach the device only through ggml_cuda_pool_memory,
// so their bookkeeping runs unchanged over a fake device in tests.
#pragma once

#include "ggml.h"

#include <cstddef>
#include <cstdint>

struct ggml_cuda_pool {
    virtual ~ggml_cuda_pool() = default;

    // At least `size` bytes; *actual_size receives what was reserved for the caller.
    virtual void * alloc(size_t size, size_t * actual_size) = 0;
    // `size` is the actual size alloc reported for ptr.
    virtual void free(void * ptr, size_t size) = 0;
};

// One scratch block, returned to its pool when the holder goes out of scope. Holders of one pool
// must be destroyed in the reverse order of their allocations (scope order gives that).
template <typename T>
struct ggml_cuda_pool_alloc {
    ggml_cuda_pool * pool = nullptr;
    T *              ptr  = nullptr;
    size_t           actual_size = 0;

    ggml_cuda_pool_alloc() = default;

    explicit ggml_cuda_pool_alloc(ggml_cuda_pool & pool) : pool(&pool) {}

    ggml_cuda_pool_alloc(ggml_cuda_pool & pool, size_t n_elems) : pool(&pool) {
        alloc(n_elems);
    }

    ~ggml_cuda_pool_alloc() {
        if (ptr != nullptr) {
            pool->free(ptr, actual_size);
        }
    }

    ggml_cuda_pool_alloc(const ggml_cuda_pool_alloc &) = delete;
    ggml_cuda_pool_alloc & operator=(const ggml_cuda_pool_alloc &) = delete;

    T * alloc(size_t n_elems) {
        GGML_ASSERT(pool != nullptr);
        GGML_ASSERT(ptr == nullptr);
        ptr = (T *) pool->alloc(n_elems * sizeof(T), &actual_size);
        return ptr;
    }

    T * alloc(ggml_cuda_pool & pool, size_t n_elems) {
        this->pool = &pool;
        return alloc(n_elems);
    }

    T * get() { return ptr; }
};

// Device memory as the pools see it. Failures inside are fatal (the CUDA error report).
struct ggml_cuda_pool_memory {
    // Legacy pool: an ordinary allocation, and its release (a failed release is ignored unless
    // `checked`; `func` names the pool operation in the report).
    void * (*malloc)(int device, size_t size);
    void   (*free)(int device, void * ptr, bool checked, const char * func);
    // Virtual-memory pool: back `size` more bytes after the `mapped` ones at `base` with physical
    // memory of `device`, readable and writable by it (base 0: reserve the range of `range` bytes
    // first); returns the base. And the release of the mapped part and the range.
    uintptr_t (*grow)(int device, uintptr_t base, size_t mapped, size_t size, size_t range);
    void      (*release)(uintptr_t base, size_t mapped, size_t range);
};

// The CUDA runtime and driver (defined by the backend).
const ggml_cuda_pool_memory & ggml_cuda_device_memory();

// A cache of device allocations reused by best fit.
struct ggml_cuda_pool_leg : public ggml_cuda_pool {
    static constexpr int MAX_CUDA_BUFFERS = 256;

    struct ggml_cuda_buffer {
        void * ptr  = nullptr;
        size_t size = 0;
    };

    int                           device;
    ggml_cuda_buffer              buffer_pool[MAX_CUDA_BUFFERS] = {};
    size_t                        pool_size = 0;
    const ggml_cuda_pool_memory * mem;
    const bool *                  use_mul_mat_q; // while false, a miss first evicts the largest buffer

    ggml_cuda_pool_leg(int device, const ggml_cuda_pool_memory & mem, const bool & use_mul_mat_q)
        : device(device), mem(&mem), use_mul_mat_q(&use_mul_mat_q) {}

    ~ggml_cuda_pool_leg() override;

    // 5 % more than asked, in whole 256-byte units, so a slightly larger later request still fits.
    static size_t look_ahead_size(size_t size) {
        const size_t grown = (size_t) (1.05 * (double) size);
        return (grown + 255) & ~(size_t) 255;
    }

    void * alloc(size_t size, size_t * actual_size) override;
    void   free(void * ptr, size_t size) override;
};

// A stack over one reserved virtual range: blocks go out and come back in last-in first-out order;
// the mapped part grows to the high-water mark and is kept.
struct ggml_cuda_pool_vmm : public ggml_cuda_pool {
    static constexpr size_t CUDA_POOL_VMM_MAX_SIZE = 1ull << 35; // 32 GiB of address space
    static constexpr size_t ALIGNMENT = 128;

    int                           device;
    uintptr_t                     pool_addr = 0;
    size_t                        pool_used = 0;
    size_t                        pool_size = 0;
    size_t                        granularity;
    const ggml_cuda_pool_memory * mem;

    ggml_cuda_pool_vmm(int device, size_t granularity, const ggml_cuda_pool_memory & mem)
        : device(device), granularity(granularity), mem(&mem) {}

    ~ggml_cuda_pool_vmm() override;

    // The bytes to map for a request of `size` (already aligned): 0 when the mapped part suffices.
    static size_t grow_size(size_t size, size_t pool_size, size_t pool_used, size_t granularity) {
        const size_t avail = pool_size - pool_used;
        if (size <= avail) {
            return 0;
        }
        const size_t missing = size - avail;
        return (missing + granularity - 1) / granularity * granularity;
    }

    void * alloc(size_t size, size_t * actual_size) override;
    void   free(void * ptr, size_t size) override;
};
