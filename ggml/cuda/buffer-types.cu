// The three kinds of memory the backend offers: device buffers (one allocation per buffer, one
// buffer type per device), pinned host buffers ("CUDA_Host", CPU buffers the GPU copies from
// without staging), and split buffers whose matrices keep a range of rows on every device.
// The synchronous buffer operations use the per-thread default stream and wait for it.
#include "common.cuh"

#include <array>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

// ---- device buffers ----

namespace {

struct ggml_backend_cuda_buffer_context {
    int         device;
    void *      dev_ptr = nullptr;
    std::string name;

    ggml_backend_cuda_buffer_context(int device, void * dev_ptr)
        : device(device), dev_ptr(dev_ptr), name("CUDA" + std::to_string(device)) {}

    ~ggml_backend_cuda_buffer_context() {
        CUDA_RUNTIME_CHECK(cudaFree(dev_ptr));
    }
};

struct ggml_backend_cuda_buffer_type_context {
    int         device;
    std::string name;
};

const char * ggml_backend_cuda_buffer_get_name(ggml_backend_buffer_t buffer) {
    return ((ggml_backend_cuda_buffer_context *) buffer->context)->name.c_str();
}

void ggml_backend_cuda_buffer_free_buffer(ggml_backend_buffer_t buffer) {
    delete (ggml_backend_cuda_buffer_context *) buffer->context;
}

void * ggml_backend_cuda_buffer_get_base(ggml_backend_buffer_t buffer) {
    return ((ggml_backend_cuda_buffer_context *) buffer->context)->dev_ptr;
}

void ggml_backend_cuda_buffer_init_tensor(ggml_backend_buffer_t buffer, ggml_tensor * tensor) {
    if (tensor->view_src != nullptr) {
        return;
    }
    if (ggml_is_quantized(tensor->type)) {
        // Zero the padding after the last row: kernels read whole tiles past it.
        const size_t original_size = ggml_nbytes(tensor);
        const size_t padded_size   = ggml_backend_buft_get_alloc_size(buffer->buft, tensor);
        if (padded_size > original_size) {
            ggml_cuda_set_device(ggml_backend_cuda_buffer_device(buffer));
            CUDA_RUNTIME_CHECK(cudaMemset((char *) tensor->data + original_size, 0, padded_size - original_size));
        }
    }
}

void ggml_backend_cuda_buffer_set_tensor(ggml_backend_buffer_t buffer, ggml_tensor * tensor, const void * data, size_t offset, size_t size) {
    ggml_cuda_set_device(ggml_backend_cuda_buffer_device(buffer));
    CUDA_RUNTIME_CHECK(cudaMemcpyAsync((char *) tensor->data + offset, data, size, cudaMemcpyHostToDevice, cudaStreamPerThread));
    CUDA_RUNTIME_CHECK(cudaStreamSynchronize(cudaStreamPerThread));
}

void ggml_backend_cuda_buffer_get_tensor(ggml_backend_buffer_t buffer, const ggml_tensor * tensor, void * data, size_t offset, size_t size) {
    ggml_cuda_set_device(ggml_backend_cuda_buffer_device(buffer));
    CUDA_RUNTIME_CHECK(cudaMemcpyAsync(data, (const char *) tensor->data + offset, size, cudaMemcpyDeviceToHost, cudaStreamPerThread));
    CUDA_RUNTIME_CHECK(cudaStreamSynchronize(cudaStreamPerThread));
}

bool ggml_backend_cuda_buffer_cpy_tensor(ggml_backend_buffer_t buffer, const ggml_tensor * src, ggml_tensor * dst) {
    if (!ggml_backend_buffer_is_cuda(src->buffer)) {
        return false;
    }
    const auto * src_ctx = (const ggml_backend_cuda_buffer_context *) src->buffer->context;
    const auto * dst_ctx = (const ggml_backend_cuda_buffer_context *) buffer->context;
    if (src_ctx->device == dst_ctx->device) {
        CUDA_RUNTIME_CHECK(cudaMemcpyAsync(dst->data, src->data, ggml_nbytes(src), cudaMemcpyDeviceToDevice, cudaStreamPerThread));
    } else {
        CUDA_RUNTIME_CHECK(cudaMemcpyPeerAsync(dst->data, dst_ctx->device, src->data, src_ctx->device, ggml_nbytes(src), cudaStreamPerThread));
    }
    CUDA_RUNTIME_CHECK(cudaStreamSynchronize(cudaStreamPerThread));
    return true;
}

void ggml_backend_cuda_buffer_clear(ggml_backend_buffer_t buffer, uint8_t value) {
    auto * ctx = (ggml_backend_cuda_buffer_context *) buffer->context;
    ggml_cuda_set_device(ctx->device);
    CUDA_RUNTIME_CHECK(cudaDeviceSynchronize());
    CUDA_RUNTIME_CHECK(cudaMemset(ctx->dev_ptr, value, buffer->size));
    CUDA_RUNTIME_CHECK(cudaDeviceSynchronize());
}

const ggml_backend_buffer_i ggml_backend_cuda_buffer_interface = {
    /* .get_name    = */ ggml_backend_cuda_buffer_get_name,
    /* .free_buffer = */ ggml_backend_cuda_buffer_free_buffer,
    /* .get_base    = */ ggml_backend_cuda_buffer_get_base,
    /* .init_tensor = */ ggml_backend_cuda_buffer_init_tensor,
    /* .set_tensor  = */ ggml_backend_cuda_buffer_set_tensor,
    /* .get_tensor  = */ ggml_backend_cuda_buffer_get_tensor,
    /* .cpy_tensor  = */ ggml_backend_cuda_buffer_cpy_tensor,
    /* .clear       = */ ggml_backend_cuda_buffer_clear,
    /* .reset       = */ nullptr,
};

const char * ggml_backend_cuda_buffer_type_name(ggml_backend_buffer_type_t buft) {
    return ((ggml_backend_cuda_buffer_type_context *) buft->context)->name.c_str();
}

ggml_backend_buffer_t ggml_backend_cuda_buffer_type_alloc_buffer(ggml_backend_buffer_type_t buft, size_t size) {
    const auto * buft_ctx = (const ggml_backend_cuda_buffer_type_context *) buft->context;
    ggml_cuda_set_device(buft_ctx->device);
    size = std::max(size, (size_t) 1); // a buffer always has memory of its own

    void * dev_ptr = nullptr;
    ggml_cuda_set_device(buft_ctx->device);
    const cudaError_t err = cudaMalloc(&dev_ptr, size);
    if (err != cudaSuccess) {
        (void) cudaGetLastError();
        GGML_CUDA_LOG_ERROR("%s: allocating %.2f MiB on device %d: cudaMalloc failed: %s\n", __func__,
                            size / 1024.0 / 1024.0, buft_ctx->device, cudaGetErrorString(err));
        return nullptr;
    }
    auto * ctx = new ggml_backend_cuda_buffer_context(buft_ctx->device, dev_ptr);
    return ggml_backend_buffer_init(buft, ggml_backend_cuda_buffer_interface, ctx, size);
}

size_t ggml_backend_cuda_buffer_type_get_alignment(ggml_backend_buffer_type_t buft) {
    GGML_UNUSED(buft);
    return 128;
}

bool ggml_backend_cuda_buffer_type_supports_backend(ggml_backend_buffer_type_t buft, ggml_backend_t backend) {
    if (!ggml_backend_is_cuda(backend)) {
        return false;
    }
    const auto * buft_ctx = (const ggml_backend_cuda_buffer_type_context *) buft->context;
    return buft_ctx->device == ((const ggml_backend_cuda_context *) backend->context)->device;
}

} // namespace

size_t ggml_cuda_padded_size(const ggml_tensor * tensor) {
    size_t size = ggml_nbytes(tensor);
    const int64_t ne0 = tensor->ne[0];
    if (ggml_is_quantized(tensor->type) && ne0 % MATRIX_ROW_PADDING != 0) {
        size += ggml_row_size(tensor->type, MATRIX_ROW_PADDING - ne0 % MATRIX_ROW_PADDING);
    }
    return size;
}

namespace {

size_t ggml_backend_cuda_buffer_type_get_alloc_size(ggml_backend_buffer_type_t buft, const ggml_tensor * tensor) {
    GGML_UNUSED(buft);
    return ggml_cuda_padded_size(tensor);
}

const ggml_backend_buffer_type_i ggml_backend_cuda_buffer_type_interface = {
    /* .get_name         = */ ggml_backend_cuda_buffer_type_name,
    /* .alloc_buffer     = */ ggml_backend_cuda_buffer_type_alloc_buffer,
    /* .get_alignment    = */ ggml_backend_cuda_buffer_type_get_alignment,
    /* .get_max_size     = */ nullptr,
    /* .get_alloc_size   = */ ggml_backend_cuda_buffer_type_get_alloc_size,
    /* .supports_backend = */ ggml_backend_cuda_buffer_type_supports_backend,
    /* .is_host          = */ nullptr,
};

} // namespace

bool ggml_backend_buffer_is_cuda(ggml_backend_buffer_t buffer) {
    return buffer->iface.get_name == ggml_backend_cuda_buffer_get_name;
}

int ggml_backend_cuda_buffer_device(ggml_backend_buffer_t buffer) {
    return ((const ggml_backend_cuda_buffer_context *) buffer->context)->device;
}

ggml_backend_buffer_type_t ggml_backend_cuda_buffer_type(int device) {
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);

    if (device < 0 || device >= ggml_backend_cuda_get_device_count()) {
        return nullptr;
    }
    static ggml_backend_buffer_type buffer_types[GGML_CUDA_MAX_DEVICES];
    static bool initialized = false;
    if (!initialized) {
        for (int i = 0; i < GGML_CUDA_MAX_DEVICES; ++i) {
            buffer_types[i] = {
                /* .iface   = */ ggml_backend_cuda_buffer_type_interface,
                /* .context = */ new ggml_backend_cuda_buffer_type_context{ i, "CUDA" + std::to_string(i) },
            };
        }
        initialized = true;
    }
    return &buffer_types[device];
}

// ---- pinned host buffers ----

void * ggml_cuda_host_malloc(size_t size) {
    if (getenv("GGML_CUDA_NO_PINNED") != nullptr) {
        return nullptr;
    }
    void * ptr = nullptr;
    const cudaError_t err = cudaMallocHost(&ptr, size);
    if (err != cudaSuccess) {
        (void) cudaGetLastError();
        GGML_CUDA_LOG_WARN("%s: failed to allocate %.2f MiB of pinned memory: %s\n", __func__,
                           size / 1024.0 / 1024.0, cudaGetErrorString(err));
        return nullptr;
    }
    return ptr;
}

namespace {

const char * ggml_backend_cuda_host_buffer_type_name(ggml_backend_buffer_type_t buft) {
    GGML_UNUSED(buft);
    return "CUDA_Host";
}

const char * ggml_backend_cuda_host_buffer_name(ggml_backend_buffer_t buffer) {
    GGML_UNUSED(buffer);
    return "CUDA_Host";
}

void ggml_backend_cuda_host_buffer_free_buffer(ggml_backend_buffer_t buffer) {
    CUDA_RUNTIME_CHECK(cudaFreeHost(buffer->context));
}

ggml_backend_buffer_t ggml_backend_cuda_host_buffer_type_alloc_buffer(ggml_backend_buffer_type_t buft, size_t size) {
    void * ptr = ggml_cuda_host_malloc(size);
    if (ptr == nullptr) {
        // Pinned memory refused or switched off: an ordinary CPU buffer does the same job, slower.
        return ggml_backend_buft_alloc_buffer(ggml_backend_cpu_buffer_type(), size);
    }
    ggml_backend_buffer_t buffer = ggml_backend_cpu_buffer_from_ptr(ptr, size);
    buffer->buft              = buft;
    buffer->iface.get_name    = ggml_backend_cuda_host_buffer_name;
    buffer->iface.free_buffer = ggml_backend_cuda_host_buffer_free_buffer;
    return buffer;
}

} // namespace

ggml_backend_buffer_type_t ggml_backend_cuda_host_buffer_type(void) {
    // Without a device there is nothing to pin for: callers fall back to the CPU buffer type.
    if (ggml_backend_cuda_get_device_count() == 0) {
        return nullptr;
    }
    static ggml_backend_buffer_type host_buffer_type = [] {
        const ggml_backend_buffer_type_i & cpu = ggml_backend_cpu_buffer_type()->iface;
        ggml_backend_buffer_type buft = {
            /* .iface = */ {
                /* .get_name         = */ ggml_backend_cuda_host_buffer_type_name,
                /* .alloc_buffer     = */ ggml_backend_cuda_host_buffer_type_alloc_buffer,
                /* .get_alignment    = */ cpu.get_alignment,
                /* .get_max_size     = */ nullptr,
                /* .get_alloc_size   = */ cpu.get_alloc_size,
                /* .supports_backend = */ cpu.supports_backend,
                /* .is_host          = */ cpu.is_host,
            },
            /* .context = */ nullptr,
        };
        return buft;
    }();
    return &host_buffer_type;
}

bool ggml_backend_cuda_register_host_buffer(void * buffer, size_t size) {
    if (getenv("GGML_CUDA_REGISTER_HOST") == nullptr) {
        return false;
    }
    const cudaError_t err = cudaHostRegister(buffer, size, cudaHostRegisterPortable | cudaHostRegisterReadOnly);
    if (err != cudaSuccess) {
        (void) cudaGetLastError();
        GGML_CUDA_LOG_WARN("%s: failed to register %.2f MiB of pinned memory: %s\n", __func__,
                           size / 1024.0 / 1024.0, cudaGetErrorString(err));
        return false;
    }
    return true;
}

void ggml_backend_cuda_unregister_host_buffer(void * buffer) {
    if (getenv("GGML_CUDA_REGISTER_HOST") == nullptr) {
        return;
    }
    if (cudaHostUnregister(buffer) != cudaSuccess) {
        (void) cudaGetLastError();
    }
}

// ---- split buffers ----

int64_t ggml_cuda_split_row_rounding_cc(enum ggml_type type, int cc_max) {
    switch (type) {
        case GGML_TYPE_F32:
        case GGML_TYPE_F16:
            return 1;
        case GGML_TYPE_Q5_0:
        case GGML_TYPE_Q5_1:
        case GGML_TYPE_Q8_0:
        case GGML_TYPE_Q6_K:
            return 64;
        case GGML_TYPE_Q4_0:
        case GGML_TYPE_Q4_1:
        case GGML_TYPE_Q2_K:
        case GGML_TYPE_Q3_K:
        case GGML_TYPE_Q4_K:
        case GGML_TYPE_Q5_K:
        case GGML_TYPE_IQ2_XXS:
        case GGML_TYPE_IQ2_XS:
        case GGML_TYPE_IQ3_XXS:
        case GGML_TYPE_IQ1_S:
        case GGML_TYPE_IQ4_NL:
        case GGML_TYPE_IQ3_S:
        case GGML_TYPE_IQ2_S:
        case GGML_TYPE_IQ4_XS:
        case GGML_TYPE_IQ1_M:
            // The larger quantised tiles of tensor-core devices.
            return cc_max >= CC_VOLTA ? 128 : 64;
        default:
            GGML_ASSERT(false);
    }
}

int64_t ggml_cuda_split_row_rounding(enum ggml_type type, const float * tensor_split) {
    const ggml_cuda_device_info & info = ggml_cuda_info();
    int cc_max = 0; // none with a share counts as below tensor cores
    for (int id = 0; id < info.device_count; ++id) {
        const float end = id + 1 < info.device_count ? tensor_split[id + 1] : 1.0f;
        if (tensor_split[id] < end) {
            cc_max = std::max(cc_max, info.devices[id].cc);
        }
    }
    return ggml_cuda_split_row_rounding_cc(type, cc_max);
}

void ggml_cuda_split_row_range_of(int64_t nrows, int64_t rounding, const float * tensor_split, int id,
                                  int device_count, int64_t * row_low, int64_t * row_high) {
    // A boundary at the end stays there: rounding it down would hand the rows past the last
    // multiple of the rounding to a device without a share. Past 2^24 rows the single-precision
    // product can land beyond the last row; it ends there too.
    auto boundary = [&](float fraction) {
        const int64_t b = (int64_t) (nrows * fraction);
        return b < nrows ? b - b % rounding : nrows;
    };
    *row_low = id == 0 ? 0 : boundary(tensor_split[id]);
    // The rows left over by the rounding fall to the last device.
    *row_high = id == device_count - 1 ? nrows : boundary(tensor_split[id + 1]);
}

void ggml_cuda_split_row_range(const ggml_tensor * tensor, const float * tensor_split, int id,
                               int64_t * row_low, int64_t * row_high) {
    const int64_t rounding = ggml_cuda_split_row_rounding(tensor->type, tensor_split);
    ggml_cuda_split_row_range_of(ggml_nrows(tensor), rounding, tensor_split, id, ggml_backend_cuda_get_device_count(),
                                 row_low, row_high);
}

void ggml_cuda_split_normalise(const float * tensor_split, const ggml_cuda_device_info & info, float * normalised) {
    for (int i = 0; i < GGML_CUDA_MAX_DEVICES; ++i) {
        normalised[i] = 0.0f;
    }
    // Given shares become the fraction of rows at which each device's range begins.
    float split_sum = 0.0f;
    bool shares_usable = true;
    for (int i = 0; tensor_split != nullptr && i < info.device_count; ++i) {
        normalised[i] = split_sum;
        split_sum += tensor_split[i];
        shares_usable = shares_usable && tensor_split[i] >= 0.0f && std::isfinite(tensor_split[i]);
    }
    // A negative or infinite share, or a sum past the float range, would put range boundaries
    // outside the tensor or out of device order.
    shares_usable = shares_usable && std::isfinite(split_sum);
    if (!shares_usable) {
        GGML_CUDA_LOG_WARN("%s: the tensor split has a negative or non-finite share: splitting by device memory\n",
                           "ggml_backend_cuda_split_buffer_type");
    }
    // No share (null, all zero, or only beyond the devices present, which would divide by zero):
    // the split by device memory.
    if (!shares_usable || !(split_sum > 0.0f)) {
        for (int i = 0; i < GGML_CUDA_MAX_DEVICES; ++i) {
            normalised[i] = info.default_tensor_split[i];
        }
        return;
    }
    for (int i = 0; i < info.device_count; ++i) {
        normalised[i] /= split_sum;
    }
}

namespace {

struct ggml_backend_cuda_split_buffer_type_context {
    std::array<float, GGML_CUDA_MAX_DEVICES> tensor_split;
};

struct ggml_backend_cuda_split_buffer_context {
    std::vector<ggml_tensor_extra_gpu *> tensor_extras;

    ~ggml_backend_cuda_split_buffer_context() {
        for (ggml_tensor_extra_gpu * extra : tensor_extras) {
            for (int id = 0; id < GGML_CUDA_MAX_DEVICES; ++id) {
                for (int is = 0; is < GGML_CUDA_MAX_STREAMS; ++is) {
                    if (extra->events[id][is] != nullptr) {
                        CUDA_RUNTIME_CHECK(cudaEventDestroy(extra->events[id][is]));
                    }
                }
                if (extra->data_device[id] != nullptr) {
                    CUDA_RUNTIME_CHECK(cudaFree(extra->data_device[id]));
                }
            }
            delete extra;
        }
    }
};

// Bytes of the padding row piece after a slice of a tensor whose rows are not whole tiles.
size_t split_padding(const ggml_tensor * tensor) {
    const int64_t ne0 = tensor->ne[0];
    return ne0 % MATRIX_ROW_PADDING == 0 ? 0 : ggml_row_size(tensor->type, MATRIX_ROW_PADDING - ne0 % MATRIX_ROW_PADDING);
}

const char * ggml_backend_cuda_split_buffer_get_name(ggml_backend_buffer_t buffer) {
    GGML_UNUSED(buffer);
    return "CUDA_Split";
}

void ggml_backend_cuda_split_buffer_free_buffer(ggml_backend_buffer_t buffer) {
    delete (ggml_backend_cuda_split_buffer_context *) buffer->context;
}

void * ggml_backend_cuda_split_buffer_get_base(ggml_backend_buffer_t buffer) {
    // No memory of its own, but the core refuses a null base: tensors' data pointers here are
    // identifiers only; their rows live in the device slices.
    GGML_UNUSED(buffer);
    return (void *) 0x1000;
}

void ggml_backend_cuda_split_buffer_init_tensor(ggml_backend_buffer_t buffer, ggml_tensor * tensor) {
    GGML_ASSERT(tensor->view_src == nullptr);

    auto * ctx = (ggml_backend_cuda_split_buffer_context *) buffer->context;
    const float * tensor_split = ggml_cuda_split_of(buffer);

    auto * extra = new ggml_tensor_extra_gpu{};
    ctx->tensor_extras.push_back(extra);

    const int device_count = ggml_backend_cuda_get_device_count();
    for (int id = 0; id < device_count; ++id) {
        int64_t row_low, row_high;
        ggml_cuda_split_row_range(tensor, tensor_split, id, &row_low, &row_high);
        if (row_low == row_high) {
            continue;
        }
        const size_t original_size = ggml_row_size(tensor->type, tensor->ne[0]) * (row_high - row_low);
        const size_t size          = original_size + split_padding(tensor);

        ggml_cuda_set_device(id);
        char * buf;
        CUDA_RUNTIME_CHECK(cudaMalloc((void **) &buf, size));
        // Kernels read whole tiles past the last row: the padding must be zero.
        if (size > original_size) {
            CUDA_RUNTIME_CHECK(cudaMemset(buf + original_size, 0, size - original_size));
        }
        extra->data_device[id] = buf;
        for (int is = 0; is < GGML_CUDA_MAX_STREAMS; ++is) {
            CUDA_RUNTIME_CHECK(cudaEventCreateWithFlags(&extra->events[id][is], cudaEventDisableTiming));
        }
    }
    tensor->extra = extra;
}

// Calls copy(id, host offset of the device's rows, their bytes) for every device with rows of a
// whole tensor, then waits for the per-thread default stream (once per device present); reports
// under the name `func`.
template <typename F>
void for_each_split_slice(ggml_backend_buffer_t buffer, const ggml_tensor * tensor, size_t offset, size_t size,
                          const char * func, F copy) {
    // Only whole tensors: each device takes its rows.
    GGML_ASSERT(offset == 0);
    GGML_ASSERT(size == ggml_nbytes(tensor));

    const float * tensor_split = ggml_cuda_split_of(buffer);
    const int device_count = ggml_backend_cuda_get_device_count();
    for (int id = 0; id < device_count; ++id) {
        int64_t row_low, row_high;
        ggml_cuda_split_row_range(tensor, tensor_split, id, &row_low, &row_high);
        if (row_low == row_high) {
            continue;
        }
        copy(id, row_low * tensor->nb[1], ggml_row_size(tensor->type, tensor->ne[0]) * (row_high - row_low));
    }
    for (int id = 0; id < device_count; ++id) {
        CUDA_RUNTIME_CHECK_IN(cudaStreamSynchronize(cudaStreamPerThread), func);
    }
}

void ggml_backend_cuda_split_buffer_set_tensor(ggml_backend_buffer_t buffer, ggml_tensor * tensor, const void * data, size_t offset, size_t size) {
    const auto * extra = (const ggml_tensor_extra_gpu *) tensor->extra;
    for_each_split_slice(buffer, tensor, offset, size, __func__, [&](int id, size_t host_offset, size_t original_size) {
        const char * buf_host = (const char *) data + host_offset;
        CUDA_RUNTIME_CHECK_IN(cudaMemcpyAsync(extra->data_device[id], buf_host, original_size, cudaMemcpyHostToDevice, cudaStreamPerThread),
                              "ggml_backend_cuda_split_buffer_set_tensor");
    });
}

void ggml_backend_cuda_split_buffer_get_tensor(ggml_backend_buffer_t buffer, const ggml_tensor * tensor, void * data, size_t offset, size_t size) {
    const auto * extra = (const ggml_tensor_extra_gpu *) tensor->extra;
    for_each_split_slice(buffer, tensor, offset, size, __func__, [&](int id, size_t host_offset, size_t original_size) {
        char * buf_host = (char *) data + host_offset;
        CUDA_RUNTIME_CHECK_IN(cudaMemcpyAsync(buf_host, extra->data_device[id], original_size, cudaMemcpyDeviceToHost, cudaStreamPerThread),
                              "ggml_backend_cuda_split_buffer_get_tensor");
    });
}

void ggml_backend_cuda_split_buffer_clear(ggml_backend_buffer_t buffer, uint8_t value) {
    GGML_UNUSED(buffer);
    GGML_UNUSED(value);
}

const ggml_backend_buffer_i ggml_backend_cuda_split_buffer_interface = {
    /* .get_name    = */ ggml_backend_cuda_split_buffer_get_name,
    /* .free_buffer = */ ggml_backend_cuda_split_buffer_free_buffer,
    /* .get_base    = */ ggml_backend_cuda_split_buffer_get_base,
    /* .init_tensor = */ ggml_backend_cuda_split_buffer_init_tensor,
    /* .set_tensor  = */ ggml_backend_cuda_split_buffer_set_tensor,
    /* .get_tensor  = */ ggml_backend_cuda_split_buffer_get_tensor,
    /* .cpy_tensor  = */ nullptr,
    /* .clear       = */ ggml_backend_cuda_split_buffer_clear,
    /* .reset       = */ nullptr,
};

const char * ggml_backend_cuda_split_buffer_type_name(ggml_backend_buffer_type_t buft) {
    GGML_UNUSED(buft);
    return "CUDA_Split";
}

ggml_backend_buffer_t ggml_backend_cuda_split_buffer_type_alloc_buffer(ggml_backend_buffer_type_t buft, size_t size) {
    // Nothing is allocated here: every tensor gets its own slices in init_tensor.
    auto * ctx = new ggml_backend_cuda_split_buffer_context();
    return ggml_backend_buffer_init(buft, ggml_backend_cuda_split_buffer_interface, ctx, size);
}

size_t ggml_backend_cuda_split_buffer_type_get_alignment(ggml_backend_buffer_type_t buft) {
    GGML_UNUSED(buft);
    return 128;
}

size_t ggml_backend_cuda_split_buffer_type_get_alloc_size(ggml_backend_buffer_type_t buft, const ggml_tensor * tensor) {
    const float * tensor_split = ((const ggml_backend_cuda_split_buffer_type_context *) buft->context)->tensor_split.data();
    size_t total_size = 0;
    const int device_count = ggml_backend_cuda_get_device_count();
    for (int id = 0; id < device_count; ++id) {
        int64_t row_low, row_high;
        ggml_cuda_split_row_range(tensor, tensor_split, id, &row_low, &row_high);
        if (row_low == row_high) {
            continue;
        }
        total_size += ggml_row_size(tensor->type, tensor->ne[0]) * (row_high - row_low) + split_padding(tensor);
    }
    return total_size;
}

bool ggml_backend_cuda_split_buffer_type_supports_backend(ggml_backend_buffer_type_t buft, ggml_backend_t backend) {
    GGML_UNUSED(buft);
    return ggml_backend_is_cuda(backend);
}

bool ggml_backend_cuda_split_buffer_type_is_host(ggml_backend_buffer_type_t buft) {
    GGML_UNUSED(buft);
    return false;
}

const ggml_backend_buffer_type_i ggml_backend_cuda_split_buffer_type_interface = {
    /* .get_name         = */ ggml_backend_cuda_split_buffer_type_name,
    /* .alloc_buffer     = */ ggml_backend_cuda_split_buffer_type_alloc_buffer,
    /* .get_alignment    = */ ggml_backend_cuda_split_buffer_type_get_alignment,
    /* .get_max_size     = */ nullptr,
    /* .get_alloc_size   = */ ggml_backend_cuda_split_buffer_type_get_alloc_size,
    /* .supports_backend = */ ggml_backend_cuda_split_buffer_type_supports_backend,
    /* .is_host          = */ ggml_backend_cuda_split_buffer_type_is_host,
};

} // namespace

const float * ggml_cuda_split_of(ggml_backend_buffer_t buffer) {
    return ((const ggml_backend_cuda_split_buffer_type_context *) buffer->buft->context)->tensor_split.data();
}

bool ggml_backend_buffer_is_cuda_split(ggml_backend_buffer_t buffer) {
    return buffer->iface.get_name == ggml_backend_cuda_split_buffer_get_name;
}

ggml_backend_buffer_type_t ggml_backend_cuda_split_buffer_type(const float * tensor_split) {
    // Without a device its buffers would hold no rows: what was set in them could never be read.
    if (ggml_backend_cuda_get_device_count() == 0) {
        return nullptr;
    }
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);

    // Equal normalised splits share one buffer type, which lives until the process exits.
    static std::map<std::array<float, GGML_CUDA_MAX_DEVICES>, ggml_backend_buffer_type> buft_map;

    std::array<float, GGML_CUDA_MAX_DEVICES> normalised;
    ggml_cuda_split_normalise(tensor_split, ggml_cuda_info(), normalised.data());

    auto it = buft_map.find(normalised);
    if (it != buft_map.end()) {
        return &it->second;
    }
    ggml_backend_buffer_type buft = {
        /* .iface   = */ ggml_backend_cuda_split_buffer_type_interface,
        /* .context = */ new ggml_backend_cuda_split_buffer_type_context{ normalised },
    };
    return &buft_map.emplace(normalised, buft).first->second;
}
