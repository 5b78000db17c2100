// The CUDA backend: device discovery, backends and buffer types per device.
#pragma once

#include "ggml-backend.h"

#ifdef __cplusplus
extern "C" {
#endif

#define GGML_CUDA_MAX_DEVICES 16

// Registers one registry entry "CUDA<i>" per device; returns the number of devices.
GGML_API int ggml_backend_cuda_reg_devices(void);
GGML_API int ggml_backend_cuda_get_device_count(void);

// NULL for a device index outside 0 .. count - 1.
GGML_API ggml_backend_t             ggml_backend_cuda_init(int device);
GGML_API ggml_backend_buffer_type_t ggml_backend_cuda_buffer_type(int device);

// The backend's message sink (replaces the previous pair; a null callback restores the default).
GGML_API void ggml_backend_cuda_log_set_callback(ggml_log_callback log_callback, void * user_data);

#ifdef __cplusplus
}
#endif
