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

// Pinned host memory ("CUDA_Host") for weights that stay on the CPU; null without a CUDA runtime.
GGML_API ggml_backend_buffer_type_t ggml_backend_cuda_host_buffer_type(void);
// Rows of weight matrices split over every device by 16 shares (null or all zero: by free
// memory); null without devices.
GGML_API ggml_backend_buffer_type_t ggml_backend_cuda_split_buffer_type(const float * tensor_split);
GGML_API void ggml_backend_cuda_get_device_memory(int device, size_t * free, size_t * total);

// Page-locks a host range for the driver, only when GGML_CUDA_REGISTER_HOST is set; false when
// nothing was registered.
GGML_API bool ggml_backend_cuda_register_host_buffer(void * buffer, size_t size);
GGML_API void ggml_backend_cuda_unregister_host_buffer(void * buffer);

#ifdef __cplusplus
}
#endif
