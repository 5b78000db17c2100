// The two scratch pools of pool.cuh: their bookkeeping; the device work goes through the
// ggml_cuda_pool_memory they were given.
#include "common.cuh"

ggml_cuda_pool_leg::~ggml_cuda_pool_leg() {
    for (ggml_cuda_buffer & b : buffer_pool) {
        if (b.ptr != nullptr) {
            mem->free(device, b.ptr, true, "~ggml_cuda_pool_leg");
            pool_size -= b.size;
        }
    }
    // Every block handed out must have come back.
    GGML_ASSERT(pool_size == 0);
}

void * ggml_cuda_pool_leg::alloc(size_t size, size_t * actual_size) {
    int best    = -1; // smallest cached buffer that fits (lowest slot among equals)
    int largest = -1;
    for (int i = 0; i < MAX_CUDA_BUFFERS; ++i) {
        const ggml_cuda_buffer & b = buffer_pool[i];
        if (b.size == 0) {
            continue;
        }
        if (b.size >= size && (best < 0 || b.size < buffer_pool[best].size)) {
            best = i;
        }
        if (largest < 0 || b.size > buffer_pool[largest].size) {
            largest = i;
        }
    }
    if (best >= 0) {
        ggml_cuda_buffer & b = buffer_pool[best];
        void * ptr   = b.ptr;
        *actual_size = b.size;
        b            = ggml_cuda_buffer();
        return ptr;
    }
    // A miss: without the quantised kernels the cache holds few, large buffers; give the largest
    // back rather than let the cache grow without bound.
    if (largest >= 0 && !*use_mul_mat_q) {
        ggml_cuda_buffer & b = buffer_pool[largest];
        mem->free(device, b.ptr, false, "alloc");
        pool_size -= b.size;
        b = ggml_cuda_buffer();
    }
    const size_t look_ahead = look_ahead_size(size);
    void * ptr   = mem->malloc(device, look_ahead);
    *actual_size = look_ahead;
    pool_size += look_ahead;
    return ptr;
}

void ggml_cuda_pool_leg::free(void * ptr, size_t size) {
    for (ggml_cuda_buffer & b : buffer_pool) {
        if (b.ptr == nullptr) {
            b.ptr  = ptr;
            b.size = size;
            return;
        }
    }
    GGML_CUDA_LOG_WARN("Cuda buffer pool full, increase MAX_CUDA_BUFFERS\n");
    mem->free(device, ptr, true, "free");
    pool_size -= size;
}

ggml_cuda_pool_vmm::~ggml_cuda_pool_vmm() {
    if (pool_addr != 0) {
        mem->release(pool_addr, pool_size, CUDA_POOL_VMM_MAX_SIZE);
    }
}

void * ggml_cuda_pool_vmm::alloc(size_t size, size_t * actual_size) {
    // Every block, and so every address handed out, stays aligned relative to the base.
    size = GGML_PAD(size, ALIGNMENT);

    const size_t reserve_size = grow_size(size, pool_size, pool_used, granularity);
    if (reserve_size > 0) {
        GGML_ASSERT(pool_size + reserve_size <= CUDA_POOL_VMM_MAX_SIZE);
        pool_addr = mem->grow(device, pool_addr, pool_size, reserve_size, CUDA_POOL_VMM_MAX_SIZE);
        pool_size += reserve_size;
    }
    GGML_ASSERT(pool_addr != 0);

    void * ptr   = (void *) (pool_addr + pool_used);
    *actual_size = size;
    pool_used += size;
    return ptr;
}

void ggml_cuda_pool_vmm::free(void * ptr, size_t size) {
    pool_used -= size;
    // Only the most recent block may come back.
    GGML_ASSERT(ptr == (void *) (pool_addr + pool_used));
}
