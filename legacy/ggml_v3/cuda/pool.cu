// Device memory of the v3 GPU path besides uploaded weights: one temporary-buffer pool per device
// (a last-in first-out virtual-memory range where the device supports it, else a cache of whole
// allocations), the scratch buffer the v3 LLaMA engine carves intermediates from, and pinned host
// memory. The decisions are host code in plan.cu; this file makes the CUDA calls.
#include "v3-cuda-common.cuh"

#include <atomic>
#include <cstdio>
#include <cstdlib>

void * g_scratch_buffer_v3 = nullptr;
size_t g_scratch_size_v3   = 0;
size_t g_scratch_offset_v3 = 0;

static CUdeviceptr            g_cuda_pool_addr_v3[GGML_V3_CUDA_MAX_DEVICES] = {};
static size_t                 g_cuda_pool_size_v3[GGML_V3_CUDA_MAX_DEVICES] = {};
static size_t                 g_cuda_pool_used_v3[GGML_V3_CUDA_MAX_DEVICES] = {};
static ggml_v3_cuda_pool_slot g_cuda_buffer_pool_v3[GGML_V3_CUDA_MAX_DEVICES][MAX_CUDA_BUFFERS_V3] = {};

// One lock for every pool of every device, held across the CUDA calls inside: pool operations
// are short next to the kernels they feed.
static std::atomic_flag g_cuda_pool_lock_v3 = ATOMIC_FLAG_INIT;

namespace {
struct pool_lock {
    pool_lock() {
        while (g_cuda_pool_lock_v3.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~pool_lock() { g_cuda_pool_lock_v3.clear(std::memory_order_release); }
};
} // namespace

static void * ggml_v3_cuda_pool_malloc_leg(int device, size_t size, size_t * actual_size) {
    pool_lock lock;
    ggml_v3_cuda_pool_slot *          slots = g_cuda_buffer_pool_v3[device];
    const ggml_v3_cuda_pool_pick pick  = ggml_v3_cuda_pool_pick_leg(slots, size);
    if (pick.best_fit >= 0) {
        ggml_v3_cuda_pool_slot & b = slots[pick.best_fit];
        void *                   ptr = b.ptr;
        *actual_size                 = b.size;
        b                            = ggml_v3_cuda_pool_slot{};
        return ptr;
    }
    // Without the quantised kernels the cache is made room for; with them it keeps its buffers,
    // which those kernels' varying sizes reuse.
    if (pick.largest >= 0 && !g_mul_mat_q_v3) {
        ggml_v3_cuda_pool_slot & b = slots[pick.largest];
        void *                   ptr = b.ptr;
        b                            = ggml_v3_cuda_pool_slot{};
        ggml_v3_cuda_set_device(device);
        (void) g_cuda_calls_v3.cudaFree(ptr);
    }
    void *       ptr;
    const size_t look_ahead_size = ggml_v3_cuda_pool_look_ahead_size(size);
    ggml_v3_cuda_set_device(device);
    CUDA_CALL_V3(cudaMalloc, (void **) &ptr, look_ahead_size);
    *actual_size = look_ahead_size;
    return ptr;
}

static void ggml_v3_cuda_pool_free_leg(int device, void * ptr, size_t size) {
    pool_lock lock;
    for (int i = 0; i < MAX_CUDA_BUFFERS_V3; ++i) {
        ggml_v3_cuda_pool_slot & b = g_cuda_buffer_pool_v3[device][i];
        if (b.ptr == nullptr) {
            b.ptr  = ptr;
            b.size = size;
            return;
        }
    }
    fprintf(stderr, "WARNING: cuda buffer pool full, increase MAX_CUDA_BUFFERS_V3\n");
    ggml_v3_cuda_set_device(device);
    CUDA_CALL_V3(cudaFree, ptr);
}

static void * ggml_v3_cuda_pool_malloc_vmm(int device, size_t size, size_t * actual_size) {
    pool_lock lock;
    size = ggml_v3_cuda_round_up(size, 128);
    const size_t reserve_size = ggml_v3_cuda_pool_vmm_growth(g_cuda_pool_size_v3[device], g_cuda_pool_used_v3[device],
                                                             size, g_device_caps_v3[device].vmm_granularity);
    if (reserve_size > 0) {
        GGML_V3_ASSERT(g_cuda_pool_size_v3[device] + reserve_size <= CUDA_POOL_VMM_MAX_SIZE);
        const ggml_v3_cuda_driver & d = g_cuda_driver_v3;

        CUmemAllocationProp prop = {};
        prop.type                = CU_MEM_ALLOCATION_TYPE_PINNED;
        prop.location.type       = CU_MEM_LOCATION_TYPE_DEVICE;
        prop.location.id         = device;
        CUmemGenericAllocationHandle handle;
        CU_CHECK_V3(d.mem_create(&handle, reserve_size, &prop, 0));

        if (g_cuda_pool_addr_v3[device] == 0) {
            CU_CHECK_V3(d.mem_address_reserve(&g_cuda_pool_addr_v3[device], CUDA_POOL_VMM_MAX_SIZE, 0, 0, 0));
        }
        const CUdeviceptr start = g_cuda_pool_addr_v3[device] + g_cuda_pool_size_v3[device];
        CU_CHECK_V3(d.mem_map(start, reserve_size, 0, handle, 0));
        // The mapping keeps the physical memory alive.
        CU_CHECK_V3(d.mem_release(handle));

        CUmemAccessDesc access = {};
        access.location.type   = CU_MEM_LOCATION_TYPE_DEVICE;
        access.location.id     = device;
        access.flags           = CU_MEM_ACCESS_FLAGS_PROT_READWRITE;
        CU_CHECK_V3(d.mem_set_access(start, reserve_size, &access, 1));

        g_cuda_pool_size_v3[device] += reserve_size;
    }
    GGML_V3_ASSERT(g_cuda_pool_addr_v3[device] != 0);
    void * ptr = (void *) (g_cuda_pool_addr_v3[device] + g_cuda_pool_used_v3[device]);
    *actual_size = size;
    g_cuda_pool_used_v3[device] += size;
    return ptr;
}

static void ggml_v3_cuda_pool_free_vmm(int device, void * ptr, size_t size) {
    pool_lock lock;
    g_cuda_pool_used_v3[device] -= size;
    // Buffers come back in the reverse order they were taken.
    GGML_V3_ASSERT(ptr == (void *) (g_cuda_pool_addr_v3[device] + g_cuda_pool_used_v3[device]));
}

void * ggml_v3_cuda_pool_malloc(int device, size_t size, size_t * actual_size) {
    if (g_device_caps_v3[device].vmm) {
        return ggml_v3_cuda_pool_malloc_vmm(device, size, actual_size);
    }
    return ggml_v3_cuda_pool_malloc_leg(device, size, actual_size);
}

void ggml_v3_cuda_pool_free(int device, void * ptr, size_t size) {
    if (g_device_caps_v3[device].vmm) {
        ggml_v3_cuda_pool_free_vmm(device, ptr, size);
    } else {
        ggml_v3_cuda_pool_free_leg(device, ptr, size);
    }
}

// The size only grows; a larger size drops the buffer, which the next placement allocates again.
size_t ggml_v3_cuda_set_scratch_size(size_t scratch_size) {
    const size_t previous = g_scratch_size_v3;
    if (scratch_size > g_scratch_size_v3) {
        ggml_v3_cuda_free_scratch();
        g_scratch_size_v3 = scratch_size;
    }
    return previous;
}

void ggml_v3_cuda_free_scratch(void) {
    if (g_scratch_buffer_v3 == nullptr) {
        return;
    }
    CUDA_CHECK_V3(cudaFree(g_scratch_buffer_v3));
    g_scratch_buffer_v3 = nullptr;
}

void * ggml_v3_cuda_host_malloc(size_t size) {
    if (getenv("GGML_V3_CUDA_NO_PINNED") != nullptr) {
        return nullptr;
    }
    void *            ptr = nullptr;
    const cudaError_t err = cudaMallocHost((void **) &ptr, size);
    if (err != cudaSuccess) {
        // Clear the runtime's error so the next tested call does not report this one.
        (void) cudaGetLastError();
        fprintf(stderr, "WARNING: failed to allocate %.2f MB of pinned memory: %s\n", size / 1024.0 / 1024.0,
                cudaGetErrorString(err));
        return nullptr;
    }
    return ptr;
}

void ggml_v3_cuda_host_free(void * ptr) { CUDA_CHECK_V3(cudaFreeHost(ptr)); }
