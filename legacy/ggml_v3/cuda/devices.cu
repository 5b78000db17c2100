// Device discovery for the v3 GPU path: the device count, each device's capabilities, the default
// row split, the streams and cuBLAS handles, the main device, and the fatal report of any failed
// CUDA, driver or cuBLAS call. Everything here lives as long as the process.
#include "v3-cuda-common.cuh"

#include <cstdio>

int                      g_device_count_v3 = -1;
int                      g_main_device_v3  = 0;
ggml_v3_cuda_device_caps g_device_caps_v3[GGML_V3_CUDA_MAX_DEVICES];
float                    g_tensor_split_v3[GGML_V3_CUDA_MAX_DEVICES];
cudaStream_t             g_cudaStreams_v3[GGML_V3_CUDA_MAX_DEVICES][GGML_V3_CUDA_MAX_STREAMS];
cublasHandle_t           g_cublas_handles_v3[GGML_V3_CUDA_MAX_DEVICES];
bool                     g_mul_mat_q_v3 = false;
ggml_v3_cuda_driver      g_cuda_driver_v3;

// The plain runtime; the casts pick the C signatures among the runtime's C++ overloads.
ggml_v3_cuda_calls g_cuda_calls_v3 = {
    ::cudaGetDevice,
    ::cudaSetDevice,
    ::cudaDeviceSynchronize,
    ::cudaGetLastError,
    static_cast<cudaError_t (*)(void **, size_t)>(::cudaMalloc),
    ::cudaFree,
    ::cudaMemset,
    ::cudaMemcpy,
    ::cudaMemcpyAsync,
    ::cudaMemcpy2DAsync,
    ::cudaMemcpyPeerAsync,
    ::cudaMemcpy3DPeerAsync,
    ::cudaStreamSynchronize,
    static_cast<cudaError_t (*)(cudaEvent_t *, unsigned int)>(::cudaEventCreateWithFlags),
    ::cudaEventDestroy,
    static_cast<cudaError_t (*)(cudaEvent_t, cudaStream_t)>(::cudaEventRecord),
    static_cast<cudaError_t (*)(cudaStream_t, cudaEvent_t, unsigned int)>(::cudaStreamWaitEvent),
    ::cudaDeviceCanAccessPeer,
    ::cudaDeviceEnablePeerAccess,
    ::cudaDeviceDisablePeerAccess,
};

static bool g_cublas_loaded_v3 = false;
static bool g_cublas_initialized_v3 = false;

// The path reported in the failure lines: the GPU path's own name, whatever file the check is in.
static const char * const k_cuda_source_v3 = "otherarch/ggml_v3-cuda";

void ggml_v3_cuda_error(const char * stmt, const char * func, int line, const char * msg) {
    int device = -1;
    if (cudaGetDevice(&device) != cudaSuccess) {
        device = -1;
    }
    fprintf(stderr, "CUDA error: %s\n", msg);
    fprintf(stderr, "  current device: %d, in function %s at %s:%d\n", device, func, k_cuda_source_v3, line);
    fprintf(stderr, "  %s\n", stmt);
    GGML_V3_ASSERT(!"CUDA error");
    __builtin_unreachable();
}

const char * ggml_v3_cuda_driver_error_string(CUresult result) {
    const char * text = nullptr;
    if (g_cuda_driver_v3.get_error_string == nullptr || g_cuda_driver_v3.get_error_string(result, &text) != CUDA_SUCCESS ||
        text == nullptr) {
        return "unknown driver error";
    }
    return text;
}

template <typename F>
static bool resolve_driver_function(const char * name, F & fn) {
    void *                          ptr    = nullptr;
    cudaDriverEntryPointQueryResult status = cudaDriverEntryPointSymbolNotFound;
    if (cudaGetDriverEntryPointByVersion(name, &ptr, 12000, cudaEnableDefault, &status) != cudaSuccess ||
        status != cudaDriverEntryPointSuccess || ptr == nullptr) {
        (void) cudaGetLastError();
        return false;
    }
    fn = reinterpret_cast<F>(ptr);
    return true;
}

// All or nothing: a device can be asked for its attributes only when every function is there.
static bool resolve_driver_functions() {
    ggml_v3_cuda_driver & d = g_cuda_driver_v3;
    const bool ok = resolve_driver_function("cuGetErrorString", d.get_error_string) &&
                    resolve_driver_function("cuDeviceGet", d.device_get) &&
                    resolve_driver_function("cuDeviceGetAttribute", d.device_get_attribute) &&
                    resolve_driver_function("cuMemGetAllocationGranularity", d.mem_get_allocation_granularity) &&
                    resolve_driver_function("cuMemCreate", d.mem_create) &&
                    resolve_driver_function("cuMemAddressReserve", d.mem_address_reserve) &&
                    resolve_driver_function("cuMemMap", d.mem_map) &&
                    resolve_driver_function("cuMemRelease", d.mem_release) &&
                    resolve_driver_function("cuMemSetAccess", d.mem_set_access);
    if (!ok) {
        d = ggml_v3_cuda_driver{};
    }
    return ok;
}

void ggml_v3_init_cublas(void) {
    if (g_cublas_initialized_v3) {
        return;
    }
    if (cudaGetDeviceCount(&g_device_count_v3) != cudaSuccess) {
        // No driver or no usable device: the GPU path stays off and says nothing.
        (void) cudaGetLastError();
        g_device_count_v3       = 0;
        g_cublas_initialized_v3 = true;
        g_cublas_loaded_v3      = false;
        return;
    }
    GGML_V3_ASSERT(g_device_count_v3 <= GGML_V3_CUDA_MAX_DEVICES);
    fprintf(stderr, "%s: found %d CUDA devices:\n", __func__, g_device_count_v3);

    // A runtime that counts devices has a driver behind it; without its functions the driver
    // is too old for the pools, which is fatal like any failed driver call.
    if (g_device_count_v3 > 0 && !resolve_driver_functions()) {
        ggml_v3_cuda_error("cudaGetDriverEntryPointByVersion(...)", __func__, __LINE__, "driver functions not found");
    }

    size_t total_mem[GGML_V3_CUDA_MAX_DEVICES] = {};
    for (int id = 0; id < g_device_count_v3; ++id) {
        ggml_v3_cuda_device_caps & caps = g_device_caps_v3[id];
        CUdevice                   device;
        int                        device_vmm = 0;
        CU_CHECK_V3(g_cuda_driver_v3.device_get(&device, id));
        CU_CHECK_V3(g_cuda_driver_v3.device_get_attribute(&device_vmm,
                                                          CU_DEVICE_ATTRIBUTE_VIRTUAL_MEMORY_MANAGEMENT_SUPPORTED, device));
        if (device_vmm) {
            CUmemAllocationProp alloc_prop = {};
            alloc_prop.type                = CU_MEM_ALLOCATION_TYPE_PINNED;
            alloc_prop.location.type       = CU_MEM_LOCATION_TYPE_DEVICE;
            alloc_prop.location.id         = id;
            CU_CHECK_V3(g_cuda_driver_v3.mem_get_allocation_granularity(&caps.vmm_granularity, &alloc_prop,
                                                                        CU_MEM_ALLOC_GRANULARITY_RECOMMENDED));
        }
        caps.vmm = device_vmm != 0;

        cudaDeviceProp prop;
        CUDA_CHECK_V3(cudaGetDeviceProperties(&prop, id));
        fprintf(stderr, "  Device %d: %s, compute capability %d.%d, VMM: %s\n", id, prop.name, prop.major, prop.minor,
                device_vmm ? "yes" : "no");
        total_mem[id] = prop.totalGlobalMem;
        caps.cc       = 100 * prop.major + 10 * prop.minor;
        caps.smpb     = prop.sharedMemPerBlock;
    }
    ggml_v3_cuda_split_by_memory(total_mem, g_device_count_v3, g_tensor_split_v3);

    for (int id = 0; id < g_device_count_v3; ++id) {
        ggml_v3_cuda_set_device(id);
        for (int is = 0; is < GGML_V3_CUDA_MAX_STREAMS; ++is) {
            CUDA_CHECK_V3(cudaStreamCreateWithFlags(&g_cudaStreams_v3[id][is], cudaStreamNonBlocking));
        }
        CUBLAS_CHECK_V3(cublasCreate(&g_cublas_handles_v3[id]));
        CUBLAS_CHECK_V3(cublasSetMathMode(g_cublas_handles_v3[id], CUBLAS_TF32_TENSOR_OP_MATH));
    }
    g_cublas_initialized_v3 = true;
    g_cublas_loaded_v3      = true;
}

bool ggml_v3_cublas_loaded(void) { return g_cublas_loaded_v3; }

void ggml_v3_cuda_set_devices_for_host_checks(int device_count, const ggml_v3_cuda_device_caps * caps) {
    GGML_V3_ASSERT(device_count >= 0 && device_count <= GGML_V3_CUDA_MAX_DEVICES);
    g_device_count_v3 = device_count;
    for (int id = 0; id < device_count; ++id) {
        g_device_caps_v3[id] = caps[id];
    }
    g_cublas_initialized_v3 = true;
    g_cublas_loaded_v3      = device_count > 0;
}

// Asked afresh each time; engines offload layers when it is positive.
int ggml_v3_cuda_get_device_count(void) {
    int device_count = 0;
    if (cudaGetDeviceCount(&device_count) != cudaSuccess) {
        (void) cudaGetLastError();
        return 0;
    }
    return device_count;
}

void ggml_v3_cuda_get_device_description(int device, char * description, size_t description_size) {
    cudaDeviceProp prop;
    CUDA_CHECK_V3(cudaGetDeviceProperties(&prop, device));
    snprintf(description, description_size, "%s", prop.name);
}

void ggml_v3_cuda_set_device(int device) {
    int current_device = 0;
    CUDA_CALL_V3(cudaGetDevice, &current_device);
    if (device == current_device) {
        return;
    }
    CUDA_CALL_V3(cudaSetDevice, device);
}

void ggml_v3_cuda_set_main_device(int main_device) {
    if (main_device >= g_device_count_v3) {
        fprintf(stderr, "warning: cannot set main_device=%d because there are only %d devices. Using device %d instead.\n",
                main_device, g_device_count_v3, g_main_device_v3);
        return;
    }
    if (g_main_device_v3 != main_device && g_device_count_v3 > 1) {
        g_main_device_v3 = main_device;
        cudaDeviceProp prop;
        CUDA_CHECK_V3(cudaGetDeviceProperties(&prop, g_main_device_v3));
        fprintf(stderr, "%s: using device %d (%s) as main device\n", __func__, g_main_device_v3, prop.name);
    }
}

void ggml_v3_cuda_set_mul_mat_q(bool mul_mat_q) { g_mul_mat_q_v3 = mul_mat_q; }

int64_t ggml_v3_cuda_get_row_rounding(enum ggml_v3_type type) {
    return ggml_v3_cuda_row_rounding_of(type, g_device_caps_v3, g_tensor_split_v3, g_device_count_v3 < 0 ? 0 : g_device_count_v3);
}
