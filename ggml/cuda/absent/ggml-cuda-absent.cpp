// Stands in for the CUDA backend where none is built: no device is found, and asking for one
// fails the way an out-of-range device index does.
#include "ggml-cuda.h"

#include <cstdio>

namespace {

void ggml_backend_cuda_default_log(enum ggml_log_level, const char * text, void *) {
    fputs(text, stderr);
    fflush(stderr);
}

// Constant-initialised, so a sink installed by another unit's load-time initialiser stays in force.
struct {
    ggml_log_callback callback;
    void *            user_data;
} g_cuda_log = { ggml_backend_cuda_default_log, nullptr };

} // namespace

void ggml_backend_cuda_log_set_callback(ggml_log_callback log_callback, void * user_data) {
    g_cuda_log.callback  = log_callback;
    g_cuda_log.user_data = user_data;
}

int ggml_backend_cuda_reg_devices(void) {
    return 0;
}

int ggml_backend_cuda_get_device_count(void) {
    return 0;
}

void ggml_backend_cuda_get_device_description(int, char * description, size_t description_size) {
    if (description_size > 0) {
        description[0] = '\0';
    }
}

bool ggml_backend_is_cuda(ggml_backend_t) {
    return false;
}

void ggml_cuda_set_mul_mat_q(bool) {
}

// Reported through the backend's sink, as the real layer does, so that a caller's sink (or a null
// one) decides where it goes.
ggml_backend_t ggml_backend_cuda_init(int device) {
    if (g_cuda_log.callback != nullptr) {
        char text[64];
        snprintf(text, sizeof(text), "%s: invalid device %d\n", "ggml_backend_cuda_init", device);
        g_cuda_log.callback(GGML_LOG_LEVEL_ERROR, text, g_cuda_log.user_data);
    }
    return NULL;
}

ggml_backend_buffer_type_t ggml_backend_cuda_buffer_type(int) {
    return NULL;
}

ggml_backend_buffer_type_t ggml_backend_cuda_host_buffer_type(void) {
    return NULL;
}

ggml_backend_buffer_type_t ggml_backend_cuda_split_buffer_type(const float *) {
    return NULL;
}

void ggml_backend_cuda_get_device_memory(int, size_t * free, size_t * total) {
    *free  = 0;
    *total = 0;
}

bool ggml_backend_cuda_register_host_buffer(void *, size_t) {
    return false;
}

void ggml_backend_cuda_unregister_host_buffer(void *) {
}

// No device code exists to point at.
void * ggml_cuda_cpy_fn(const struct ggml_tensor *, struct ggml_tensor *) {
    return NULL;
}
