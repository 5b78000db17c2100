// The CUDA backend: device discovery and the fatal report, the log sink, the backend context and
// the backend's operation table (asynchronous copies, events), graph execution with the per-node
// dispatch, and the operation filter. Buffers are in buffer-types.cu, the matrix product in
// mul-mat.cu, every other operation in its family's source.
// The driver is never linked: its few functions (device attributes, virtual memory) are resolved
// through the runtime once a device exists, so the library loads and runs without a driver and
// then simply finds no device.
#include "common.cuh"

#include <cuda.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// ---- log sink ----

namespace {

void ggml_cuda_default_log_callback(enum ggml_log_level level, const char * text, void * user_data) {
    GGML_UNUSED(level);
    GGML_UNUSED(user_data);
    fprintf(stderr, "%s", text);
}

// Constant-initialised, so a sink installed by another unit's load-time initialiser stays in force.
struct {
    ggml_log_callback callback;
    void *            user_data;
} g_cuda_log = { ggml_cuda_default_log_callback, nullptr };

} // namespace

void ggml_cuda_log_message(enum ggml_log_level level, const char * format, ...) {
    if (g_cuda_log.callback == nullptr) {
        return;
    }
    char buffer[128];
    va_list args;
    va_start(args, format);
    va_list args_copy;
    va_copy(args_copy, args);
    const int len = vsnprintf(buffer, sizeof(buffer), format, args);
    if (len >= 0 && len < (int) sizeof(buffer)) {
        g_cuda_log.callback(level, buffer, g_cuda_log.user_data);
    } else if (len >= 0) {
        std::vector<char> long_buffer((size_t) len + 1, 0);
        vsnprintf(long_buffer.data(), long_buffer.size(), format, args_copy);
        g_cuda_log.callback(level, long_buffer.data(), g_cuda_log.user_data);
    }
    va_end(args_copy);
    va_end(args);
}

void ggml_backend_cuda_log_set_callback(ggml_log_callback log_callback, void * user_data) {
    g_cuda_log.callback  = log_callback;
    g_cuda_log.user_data = user_data;
}

// ---- fatal report ----

void ggml_cuda_error(const char * stmt, const char * func, const char * file, int line, const char * msg) {
    int id = -1; // printed when even the current device cannot be read
    (void) cudaGetDevice(&id);
    GGML_CUDA_LOG_ERROR("CUDA error: %s\n", msg);
    GGML_CUDA_LOG_ERROR("  current device: %d, in function %s at %s:%d\n", id, func, file, line);
    GGML_CUDA_LOG_ERROR("  %s\n", stmt);
    ggml_abort_assert(__FILE__, __LINE__, "!\"CUDA error\"");
}

// ---- driver entry points ----

namespace {

// Declared in this namespace under the driver's own names, so the calls below read as plain
// driver calls (and their reports quote them so) while going through the resolved pointers.
decltype(&::cuGetErrorString)              cuGetErrorString              = nullptr;
decltype(&::cuDeviceGet)                   cuDeviceGet                   = nullptr;
decltype(&::cuDeviceGetAttribute)          cuDeviceGetAttribute          = nullptr;
decltype(&::cuMemGetAllocationGranularity) cuMemGetAllocationGranularity = nullptr;
decltype(&::cuMemCreate)                   cuMemCreate                   = nullptr;
decltype(&::cuMemAddressReserve)           cuMemAddressReserve           = nullptr;
decltype(&::cuMemMap)                      cuMemMap                      = nullptr;
decltype(&::cuMemRelease)                  cuMemRelease                  = nullptr;
decltype(&::cuMemSetAccess)                cuMemSetAccess                = nullptr;
decltype(&::cuMemUnmap)                    cuMemUnmap                    = nullptr;
decltype(&::cuMemAddressFree)              cuMemAddressFree              = nullptr;

template <typename F>
bool resolve_driver_function(const char * name, F & fn) {
    void * ptr = nullptr;
    cudaDriverEntryPointQueryResult status = cudaDriverEntryPointSymbolNotFound;
    if (cudaGetDriverEntryPointByVersion(name, &ptr, 12000, cudaEnableDefault, &status) != cudaSuccess ||
        status != cudaDriverEntryPointSuccess || ptr == nullptr) {
        (void) cudaGetLastError();
        return false;
    }
    fn = reinterpret_cast<F>(ptr);
    return true;
}

// All or nothing: without them no device is taken to support virtual memory.
bool resolve_driver_functions() {
    return resolve_driver_function("cuGetErrorString", cuGetErrorString) &&
           resolve_driver_function("cuDeviceGet", cuDeviceGet) &&
           resolve_driver_function("cuDeviceGetAttribute", cuDeviceGetAttribute) &&
           resolve_driver_function("cuMemGetAllocationGranularity", cuMemGetAllocationGranularity) &&
           resolve_driver_function("cuMemCreate", cuMemCreate) &&
           resolve_driver_function("cuMemAddressReserve", cuMemAddressReserve) &&
           resolve_driver_function("cuMemMap", cuMemMap) &&
           resolve_driver_function("cuMemRelease", cuMemRelease) &&
           resolve_driver_function("cuMemSetAccess", cuMemSetAccess) &&
           resolve_driver_function("cuMemUnmap", cuMemUnmap) &&
           resolve_driver_function("cuMemAddressFree", cuMemAddressFree);
}

const char * driver_error_string(CUresult result) {
    const char * text = nullptr;
    if (cuGetErrorString == nullptr || cuGetErrorString(result, &text) != CUDA_SUCCESS || text == nullptr) {
        return "unknown driver error";
    }
    return text;
}

// ---- device discovery ----

ggml_cuda_device_info ggml_cuda_init() {
    ggml_cuda_device_info info = {};

    int count = 0;
    const cudaError_t err = cudaGetDeviceCount(&count);
    if (err != cudaSuccess) {
        (void) cudaGetLastError();
        GGML_CUDA_LOG_ERROR("%s: failed to initialize CUDA: %s\n", __func__, cudaGetErrorString(err));
        return info;
    }
    if (count > GGML_CUDA_MAX_DEVICES) {
        // Every per-device array holds 16 entries: the backend uses the first 16 devices.
        GGML_CUDA_LOG_WARN("%s: %d CUDA devices found, using the first %d\n", __func__, count, GGML_CUDA_MAX_DEVICES);
        count = GGML_CUDA_MAX_DEVICES;
    }
    GGML_CUDA_LOG_INFO("%s: found %d CUDA devices:\n", __func__, count);

    const bool has_driver_functions = count > 0 && resolve_driver_functions();
    ggml_cuda_device_props props[GGML_CUDA_MAX_DEVICES] = {};
    for (int id = 0; id < count; ++id) {
        ggml_cuda_device_props & p = props[id];
        if (has_driver_functions) {
            CUdevice device;
            CUDA_DRIVER_CHECK(cuDeviceGet(&device, id));
            int device_vmm = 0;
            CUDA_DRIVER_CHECK(cuDeviceGetAttribute(&device_vmm, CU_DEVICE_ATTRIBUTE_VIRTUAL_MEMORY_MANAGEMENT_SUPPORTED, device));
            if (device_vmm) {
                CUmemAllocationProp alloc_prop = {};
                alloc_prop.type          = CU_MEM_ALLOCATION_TYPE_PINNED;
                alloc_prop.location.type = CU_MEM_LOCATION_TYPE_DEVICE;
                alloc_prop.location.id   = id;
                CUDA_DRIVER_CHECK(cuMemGetAllocationGranularity(&p.vmm_granularity, &alloc_prop, CU_MEM_ALLOC_GRANULARITY_RECOMMENDED));
            }
            p.vmm = device_vmm != 0;
        }
        cudaDeviceProp prop;
        CUDA_RUNTIME_CHECK(cudaGetDeviceProperties(&prop, id));
        GGML_CUDA_LOG_INFO("  Device %d: %s, compute capability %d.%d, VMM: %s\n", id, prop.name, prop.major, prop.minor,
                           p.vmm ? "yes" : "no");
        p.major     = prop.major;
        p.minor     = prop.minor;
        p.nsm       = prop.multiProcessorCount;
        p.smpb      = prop.sharedMemPerBlock;
        p.total_mem = prop.totalGlobalMem;
    }
    return ggml_cuda_device_table(props, count);
}

} // namespace

const char * ggml_cuda_driver_error_string(int result) {
    return driver_error_string((CUresult) result);
}

ggml_cuda_device_info ggml_cuda_device_table(const ggml_cuda_device_props * props, int count) {
    ggml_cuda_device_info info = {};
    info.device_count = std::min(std::max(count, 0), GGML_CUDA_MAX_DEVICES);

    int64_t total_mem = 0;
    for (int id = 0; id < info.device_count; ++id) {
        const ggml_cuda_device_props & p = props[id];
        info.default_tensor_split[id] = (float) total_mem;
        info.devices[id].cc              = 100 * p.major + 10 * p.minor;
        info.devices[id].nsm             = p.nsm;
        info.devices[id].smpb            = p.smpb;
        info.devices[id].vmm             = p.vmm;
        info.devices[id].vmm_granularity = p.vmm ? p.vmm_granularity : 0;
        total_mem += (int64_t) p.total_mem;
    }
    if (total_mem > 0) {
        for (int id = 0; id < info.device_count; ++id) {
            info.default_tensor_split[id] /= (float) total_mem;
        }
    }
    return info;
}

const ggml_cuda_device_info & ggml_cuda_info() {
    static const ggml_cuda_device_info info = ggml_cuda_init();
    return info;
}

void ggml_cuda_set_device(int device) {
    int current_device;
    CUDA_RUNTIME_CHECK(cudaGetDevice(&current_device));
    if (device == current_device) {
        return;
    }
    CUDA_RUNTIME_CHECK(cudaSetDevice(device));
}

int ggml_cuda_get_device() {
    int id;
    CUDA_RUNTIME_CHECK(cudaGetDevice(&id));
    return id;
}

bool ggml_cuda_use_mul_mat_q = false;

void ggml_cuda_set_mul_mat_q(bool mul_mat_q) {
    ggml_cuda_use_mul_mat_q = mul_mat_q;
}

// ---- exported device queries ----

int ggml_backend_cuda_get_device_count(void) {
    return ggml_cuda_info().device_count;
}

// A device index the discovery did not find (every index, on a machine without a device) gets an
// empty name and no memory, as where no CUDA backend is built; the runtime would only fail on it.
void ggml_backend_cuda_get_device_description(int device, char * description, size_t description_size) {
    if (device < 0 || device >= ggml_backend_cuda_get_device_count()) {
        GGML_CUDA_LOG_ERROR("%s: invalid device %d\n", __func__, device);
        if (description_size > 0) {
            description[0] = '\0';
        }
        return;
    }
    cudaDeviceProp prop;
    CUDA_RUNTIME_CHECK(cudaGetDeviceProperties(&prop, device));
    snprintf(description, description_size, "%s", prop.name);
}

void ggml_backend_cuda_get_device_memory(int device, size_t * free, size_t * total) {
    if (device < 0 || device >= ggml_backend_cuda_get_device_count()) {
        GGML_CUDA_LOG_ERROR("%s: invalid device %d\n", __func__, device);
        *free  = 0;
        *total = 0;
        return;
    }
    ggml_cuda_set_device(device);
    CUDA_RUNTIME_CHECK(cudaMemGetInfo(free, total));
}

namespace {

ggml_backend_t ggml_backend_cuda_reg_init(const char * params, void * user_data) {
    GGML_UNUSED(params);
    return ggml_backend_cuda_init((int) (intptr_t) user_data);
}

} // namespace

int ggml_backend_cuda_reg_devices(void) {
    const int device_count = ggml_backend_cuda_get_device_count();
    for (int i = 0; i < device_count; ++i) {
        char name[128];
        snprintf(name, sizeof(name), "%s%d", "CUDA", i);
        ggml_backend_register(name, ggml_backend_cuda_reg_init, ggml_backend_cuda_buffer_type(i), (void *) (intptr_t) i);
    }
    return device_count;
}

// ---- device memory of the pools ----

namespace {

void * pool_device_malloc(int device, size_t look_ahead_size) {
    ggml_cuda_set_device(device);
    void * ptr = nullptr;
    CUDA_RUNTIME_CHECK_IN(cudaMalloc(&ptr, look_ahead_size), "alloc");
    return ptr;
}

void pool_device_free(int device, void * ptr, bool checked, const char * func) {
    ggml_cuda_set_device(device);
    if (checked) {
        CUDA_RUNTIME_CHECK_IN(cudaFree(ptr), func);
    } else if (cudaFree(ptr) != cudaSuccess) {
        (void) cudaGetLastError(); // an eviction that fails only leaves the memory to the device
    }
}

uintptr_t pool_device_grow(int device, uintptr_t base, size_t mapped, size_t reserve_size, size_t range) {
    CUmemAllocationProp prop = {};
    prop.type          = CU_MEM_ALLOCATION_TYPE_PINNED;
    prop.location.type = CU_MEM_LOCATION_TYPE_DEVICE;
    prop.location.id   = device;
    CUmemGenericAllocationHandle handle;
    CUDA_DRIVER_CHECK_IN(cuMemCreate(&handle, reserve_size, &prop, 0), "alloc");

    CUdeviceptr pool_addr = (CUdeviceptr) base;
    if (pool_addr == 0) {
        CUDA_DRIVER_CHECK_IN(cuMemAddressReserve(&pool_addr, range, 0, 0, 0), "alloc");
    }
    const CUdeviceptr pool_size = (CUdeviceptr) mapped;
    CUDA_DRIVER_CHECK_IN(cuMemMap(pool_addr + pool_size, reserve_size, 0, handle, 0), "alloc");
    // The mapping keeps the memory alive.
    CUDA_DRIVER_CHECK_IN(cuMemRelease(handle), "alloc");

    CUmemAccessDesc access = {};
    access.location.type = CU_MEM_LOCATION_TYPE_DEVICE;
    access.location.id   = device;
    access.flags         = CU_MEM_ACCESS_FLAGS_PROT_READWRITE;
    CUDA_DRIVER_CHECK_IN(cuMemSetAccess(pool_addr + pool_size, reserve_size, &access, 1), "alloc");
    return (uintptr_t) pool_addr;
}

void pool_device_release(uintptr_t base, size_t mapped, size_t range) {
    const CUdeviceptr pool_addr = (CUdeviceptr) base;
    CUDA_DRIVER_CHECK_IN(cuMemUnmap(pool_addr, mapped), "~ggml_cuda_pool_vmm");
    CUDA_DRIVER_CHECK_IN(cuMemAddressFree(pool_addr, range), "~ggml_cuda_pool_vmm");
}

} // namespace

const ggml_cuda_pool_memory & ggml_cuda_device_memory() {
    static const ggml_cuda_pool_memory mem = {
        pool_device_malloc, pool_device_free, pool_device_grow, pool_device_release,
    };
    return mem;
}

// ---- backend context ----

ggml_backend_cuda_context::ggml_backend_cuda_context(int device)
    : device(device), name("CUDA" + std::to_string(device)) {}

ggml_backend_cuda_context::~ggml_backend_cuda_context() {
    if (copy_event != nullptr) {
        CUDA_RUNTIME_CHECK(cudaEventDestroy(copy_event));
    }
    for (int i = 0; i < GGML_CUDA_MAX_DEVICES; ++i) {
        for (int j = 0; j < GGML_CUDA_MAX_STREAMS; ++j) {
            if (streams[i][j] != nullptr) {
                CUDA_RUNTIME_CHECK(cudaStreamDestroy(streams[i][j]));
            }
        }
        if (cublas_handles[i] != nullptr) {
            CUBLAS_STATUS_CHECK(cublasDestroy(cublas_handles[i]));
        }
    }
}

cudaStream_t ggml_backend_cuda_context::stream(int device, int stream) {
    if (streams[device][stream] == nullptr) {
        ggml_cuda_set_device(device);
        CUDA_RUNTIME_CHECK(cudaStreamCreateWithFlags(&streams[device][stream], cudaStreamNonBlocking));
    }
    return streams[device][stream];
}

cublasHandle_t ggml_backend_cuda_context::cublas_handle(int device) {
    if (cublas_handles[device] == nullptr) {
        ggml_cuda_set_device(device);
        CUBLAS_STATUS_CHECK(cublasCreate(&cublas_handles[device]));
        CUBLAS_STATUS_CHECK(cublasSetMathMode(cublas_handles[device], CUBLAS_TF32_TENSOR_OP_MATH));
    }
    return cublas_handles[device];
}

std::unique_ptr<ggml_cuda_pool> ggml_backend_cuda_context::new_pool_for_device(int device) {
    const ggml_cuda_device_info::cuda_device_info & info = ggml_cuda_info().devices[device];
    if (info.vmm) {
        return std::unique_ptr<ggml_cuda_pool>(new ggml_cuda_pool_vmm(device, info.vmm_granularity, ggml_cuda_device_memory()));
    }
    return std::unique_ptr<ggml_cuda_pool>(new ggml_cuda_pool_leg(device, ggml_cuda_device_memory(), ggml_cuda_use_mul_mat_q));
}

// ---- backend interface ----

namespace {

ggml_backend_cuda_context * cuda_context(ggml_backend_t backend) {
    return (ggml_backend_cuda_context *) backend->context;
}

const char * ggml_backend_cuda_name(ggml_backend_t backend) {
    return cuda_context(backend)->name.c_str();
}

void ggml_backend_cuda_free(ggml_backend_t backend) {
    delete cuda_context(backend);
    delete backend;
}

ggml_backend_buffer_type_t ggml_backend_cuda_get_default_buffer_type(ggml_backend_t backend) {
    return ggml_backend_cuda_buffer_type(cuda_context(backend)->device);
}

void ggml_backend_cuda_set_tensor_async(ggml_backend_t backend, ggml_tensor * tensor, const void * data, size_t offset, size_t size) {
    ggml_backend_cuda_context * cuda_ctx = cuda_context(backend);
    ggml_backend_buffer_t buf = tensor->view_src ? tensor->view_src->buffer : tensor->buffer;
    GGML_ASSERT(buf->buft == ggml_backend_cuda_buffer_type(cuda_ctx->device) && "unsupported buffer type");
    CUDA_RUNTIME_CHECK(cudaMemcpyAsync((char *) tensor->data + offset, data, size, cudaMemcpyHostToDevice, cuda_ctx->stream()));
}

void ggml_backend_cuda_get_tensor_async(ggml_backend_t backend, const ggml_tensor * tensor, void * data, size_t offset, size_t size) {
    ggml_backend_cuda_context * cuda_ctx = cuda_context(backend);
    ggml_backend_buffer_t buf = tensor->view_src ? tensor->view_src->buffer : tensor->buffer;
    GGML_ASSERT(buf->buft == ggml_backend_cuda_buffer_type(cuda_ctx->device) && "unsupported buffer type");
    CUDA_RUNTIME_CHECK(cudaMemcpyAsync(data, (const char *) tensor->data + offset, size, cudaMemcpyDeviceToHost, cuda_ctx->stream()));
}

// The device of a device buffer (views: of their source's buffer).
int buffer_device(const ggml_tensor * tensor) {
    ggml_backend_buffer_t buf = tensor->view_src ? tensor->view_src->buffer : tensor->buffer;
    return ggml_backend_cuda_buffer_device(buf);
}

bool ggml_backend_cuda_cpy_tensor_async(ggml_backend_t backend_src, ggml_backend_t backend_dst, const ggml_tensor * src, ggml_tensor * dst) {
    GGML_ASSERT(ggml_backend_is_cuda(backend_src) || ggml_backend_is_cuda(backend_dst));
    if (!ggml_backend_is_cuda(backend_src) || !ggml_backend_is_cuda(backend_dst)) {
        return false;
    }
    if (!ggml_backend_buffer_is_cuda(src->buffer) || !ggml_backend_buffer_is_cuda(dst->buffer)) {
        return false;
    }
    ggml_backend_cuda_context * cuda_ctx_src = cuda_context(backend_src);
    ggml_backend_cuda_context * cuda_ctx_dst = cuda_context(backend_dst);

    if (backend_src == backend_dst) {
        CUDA_RUNTIME_CHECK(cudaMemcpyAsync(dst->data, src->data, ggml_nbytes(dst), cudaMemcpyDeviceToDevice, cuda_ctx_src->stream()));
        return true;
    }
    GGML_ASSERT(cuda_ctx_src->device == buffer_device(src));
    GGML_ASSERT(cuda_ctx_dst->device == buffer_device(dst));

    if (cuda_ctx_src->device == cuda_ctx_dst->device) {
        CUDA_RUNTIME_CHECK(cudaMemcpyAsync(dst->data, src->data, ggml_nbytes(dst), cudaMemcpyDeviceToDevice, cuda_ctx_src->stream()));
    } else {
        CUDA_RUNTIME_CHECK(cudaMemcpyPeerAsync(dst->data, cuda_ctx_dst->device, src->data, cuda_ctx_src->device, ggml_nbytes(dst), cuda_ctx_src->stream()));
    }
    // The destination's stream waits for the copy; neither waits for the host.
    if (cuda_ctx_src->copy_event == nullptr) {
        ggml_cuda_set_device(cuda_ctx_src->device);
        CUDA_RUNTIME_CHECK(cudaEventCreateWithFlags(&cuda_ctx_src->copy_event, cudaEventDisableTiming));
    }
    CUDA_RUNTIME_CHECK(cudaEventRecord(cuda_ctx_src->copy_event, cuda_ctx_src->stream()));
    CUDA_RUNTIME_CHECK(cudaStreamWaitEvent(cuda_ctx_dst->stream(), cuda_ctx_src->copy_event, 0));
    return true;
}

void ggml_backend_cuda_synchronize(ggml_backend_t backend) {
    ggml_backend_cuda_context * cuda_ctx = cuda_context(backend);
    CUDA_RUNTIME_CHECK(cudaStreamSynchronize(cuda_ctx->stream()));
}

ggml_backend_event_t ggml_backend_cuda_event_new(ggml_backend_t backend) {
    ggml_backend_cuda_context * cuda_ctx = cuda_context(backend);
    ggml_cuda_set_device(cuda_ctx->device);
    cudaEvent_t event;
    CUDA_RUNTIME_CHECK(cudaEventCreateWithFlags(&event, cudaEventDisableTiming));
    return new ggml_backend_event{ backend, event };
}

void ggml_backend_cuda_event_free(ggml_backend_event_t event) {
    CUDA_RUNTIME_CHECK(cudaEventDestroy((cudaEvent_t) event->context));
    delete event;
}

void ggml_backend_cuda_event_record(ggml_backend_event_t event) {
    ggml_backend_cuda_context * cuda_ctx = cuda_context(event->backend);
    CUDA_RUNTIME_CHECK(cudaEventRecord((cudaEvent_t) event->context, cuda_ctx->stream()));
}

void ggml_backend_cuda_event_wait(ggml_backend_t backend, ggml_backend_event_t event) {
    ggml_backend_cuda_context * cuda_ctx = cuda_context(backend);
    if (!ggml_backend_is_cuda(event->backend)) {
        GGML_ASSERT(false);
    }
    CUDA_RUNTIME_CHECK(cudaStreamWaitEvent(cuda_ctx->stream(), (cudaEvent_t) event->context, 0));
}

void ggml_backend_cuda_event_synchronize(ggml_backend_event_t event) {
    CUDA_RUNTIME_CHECK(cudaEventSynchronize((cudaEvent_t) event->context));
}

bool ggml_backend_cuda_offload_op(ggml_backend_t backend, const ggml_tensor * op) {
    GGML_UNUSED(backend);
    return ggml_cuda_should_offload(op);
}

ggml_guid_t ggml_backend_cuda_guid() {
    static ggml_guid guid = { 0x2c, 0xdd, 0xe8, 0x1c, 0x65, 0xb3, 0x65, 0x73, 0x6a, 0x12, 0x88, 0x61, 0x1c, 0xc9, 0xdc, 0x25 };
    return &guid;
}

enum ggml_status ggml_backend_cuda_graph_compute(ggml_backend_t backend, ggml_cgraph * cgraph);
bool ggml_backend_cuda_supports_op(ggml_backend_t backend, const ggml_tensor * op);

const ggml_backend_i ggml_backend_cuda_interface = {
    /* .get_name                = */ ggml_backend_cuda_name,
    /* .free                    = */ ggml_backend_cuda_free,
    /* .get_default_buffer_type = */ ggml_backend_cuda_get_default_buffer_type,
    /* .set_tensor_async        = */ ggml_backend_cuda_set_tensor_async,
    /* .get_tensor_async        = */ ggml_backend_cuda_get_tensor_async,
    /* .cpy_tensor_async        = */ ggml_backend_cuda_cpy_tensor_async,
    /* .synchronize             = */ ggml_backend_cuda_synchronize,
    /* .graph_plan_create       = */ nullptr,
    /* .graph_plan_free         = */ nullptr,
    /* .graph_plan_compute      = */ nullptr,
    /* .graph_compute           = */ ggml_backend_cuda_graph_compute,
    /* .supports_op             = */ ggml_backend_cuda_supports_op,
    /* .offload_op              = */ ggml_backend_cuda_offload_op,
    /* .event_new               = */ ggml_backend_cuda_event_new,
    /* .event_free              = */ ggml_backend_cuda_event_free,
    /* .event_record            = */ ggml_backend_cuda_event_record,
    /* .event_wait              = */ ggml_backend_cuda_event_wait,
    /* .event_synchronize       = */ ggml_backend_cuda_event_synchronize,
};

} // namespace

bool ggml_cuda_should_offload(const ggml_tensor * op) {
    // Below a batch of 32 the copies of host-resident weights cost more than the device saves.
    const int min_batch_size = 32;
    return (op->ne[1] >= min_batch_size && op->op != GGML_OP_GET_ROWS) ||
           (op->ne[2] >= min_batch_size && op->op == GGML_OP_MUL_MAT_ID);
}

ggml_backend_t ggml_backend_cuda_init(int device) {
    if (device < 0 || device >= ggml_backend_cuda_get_device_count()) {
        GGML_CUDA_LOG_ERROR("%s: invalid device %d\n", __func__, device);
        return nullptr;
    }
    ggml_backend_cuda_context * ctx = new ggml_backend_cuda_context(device);
    return new ggml_backend{ ggml_backend_cuda_guid(), ggml_backend_cuda_interface, ctx };
}

bool ggml_backend_is_cuda(ggml_backend_t backend) {
    return backend != nullptr && ggml_guid_matches(backend->guid, ggml_backend_cuda_guid());
}

// ---- graph execution ----

namespace {

// Peer access between the main device and the others: on while row-split products see at most
// 128 tokens, off for larger batches (process-wide, as the driver's setting is).
bool g_peer_access_enabled = false;

} // namespace

bool ggml_cuda_peer_access_wanted(int64_t n_tokens) {
    return n_tokens <= 128;
}

void ggml_cuda_set_peer_access(const int n_tokens, int main_device) {
    const bool enable_peer_access = ggml_cuda_peer_access_wanted(n_tokens);
    if (enable_peer_access == g_peer_access_enabled) {
        return;
    }
    const int device_count = ggml_backend_cuda_get_device_count();
    for (int id = 0; id < device_count; ++id) {
        ggml_cuda_set_device(id);
        CUDA_RUNTIME_CHECK(cudaDeviceSynchronize());
    }
    for (int id = 0; id < device_count; ++id) {
        ggml_cuda_set_device(id);
        for (int id_other = 0; id_other < device_count; ++id_other) {
            if (id == id_other || (id != main_device && id_other != main_device)) {
                continue;
            }
            int can_access_peer;
            CUDA_RUNTIME_CHECK(cudaDeviceCanAccessPeer(&can_access_peer, id, id_other));
            if (!can_access_peer) {
                continue;
            }
            if (enable_peer_access) {
                const cudaError_t err = cudaDeviceEnablePeerAccess(id_other, 0);
                if (err != cudaErrorPeerAccessAlreadyEnabled) {
                    CUDA_RUNTIME_CHECK(err);
                }
            } else {
                const cudaError_t err = cudaDeviceDisablePeerAccess(id_other);
                if (err != cudaErrorPeerAccessNotEnabled) {
                    CUDA_RUNTIME_CHECK(err);
                }
            }
            // A tolerated result must not reach the next operation's launch check.
            (void) cudaGetLastError();
        }
    }
    ggml_cuda_set_device(main_device);
    g_peer_access_enabled = enable_peer_access;
}

bool ggml_cuda_compute_forward(ggml_backend_cuda_context & ctx, ggml_tensor * dst) {
    if (dst->src[0] != nullptr && dst->src[0]->buffer != nullptr && ggml_backend_buffer_is_cuda_split(dst->src[0]->buffer)) {
        ggml_cuda_set_peer_access(dst->src[1] ? (int) dst->src[1]->ne[1] : 1, ctx.device);
    }
    if (!ggml_cuda_dispatch(ctx, dst)) {
        return false;
    }
    const cudaError_t err = cudaGetLastError();
    if (err != cudaSuccess) {
        GGML_CUDA_LOG_ERROR("%s: %s failed\n", __func__, ggml_op_desc(dst));
        CUDA_RUNTIME_CHECK(err);
    }
    return true;
}

bool ggml_cuda_is_view_op(enum ggml_op op) {
    return op == GGML_OP_NONE || op == GGML_OP_RESHAPE || op == GGML_OP_VIEW || op == GGML_OP_PERMUTE ||
           op == GGML_OP_TRANSPOSE;
}

namespace {

enum ggml_status ggml_backend_cuda_graph_compute(ggml_backend_t backend, ggml_cgraph * cgraph) {
    ggml_backend_cuda_context * cuda_ctx = cuda_context(backend);
    ggml_cuda_set_device(cuda_ctx->device);
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        ggml_tensor * node = cgraph->nodes[i];
        // Views only reinterpret memory that exists already.
        if (ggml_is_empty(node) || ggml_cuda_is_view_op(node->op)) {
            continue;
        }
        const bool ok = ggml_cuda_compute_forward(*cuda_ctx, node);
        if (!ok) {
            GGML_CUDA_LOG_ERROR("%s: op not supported %s (%s)\n", __func__, node->name, ggml_op_name(node->op));
        }
        GGML_ASSERT(ok);
    }
    return GGML_STATUS_SUCCESS;
}

bool ggml_backend_cuda_supports_op(ggml_backend_t backend, const ggml_tensor * op) {
    return ggml_cuda_supports_op(ggml_cuda_info().devices[cuda_context(backend)->device].cc, op);
}

} // namespace
