// The CUDA backend: device discovery, backends and buffer types per device.
#pragma once

#include "ggml-backend.h"

#ifdef __cplusplus
extern "C" {
#endif

#define GGML_CUDA_MAX_DEVICES 16

// Registers one registry entry "CUDA<i>" per device; returns the number of devices.
GGML_API int ggml_backend_cuda_reg_devices(void);
// 0 when the CUDA runtime cannot start (no driver, no device).
GGML_API int ggml_backend_cuda_get_device_count(void);
// The device's name, truncated to the buffer, and its free and total memory; an empty name and 0
// bytes for a device index outside 0 .. count - 1.
GGML_API void ggml_backend_cuda_get_device_description(int device, char * description, size_t description_size);
GGML_API void ggml_backend_cuda_get_device_memory(int device, size_t * free, size_t * total);

// NULL for a device index outside 0 .. count - 1.
GGML_API ggml_backend_t             ggml_backend_cuda_init(int device);
GGML_API bool                       ggml_backend_is_cuda(ggml_backend_t backend);
GGML_API ggml_backend_buffer_type_t ggml_backend_cuda_buffer_type(int device);

// The backend's message sink (replaces the previous pair; a null callback silences the backend).
GGML_API void ggml_backend_cuda_log_set_callback(ggml_log_callback log_callback, void * user_data);

// Admits the quantised matrix-multiplication kernels (off at start).
GGML_API void ggml_cuda_set_mul_mat_q(bool mul_mat_q);

// Pinned host memory ("CUDA_Host") for weights that stay on the CPU; null without a device.
GGML_API ggml_backend_buffer_type_t ggml_backend_cuda_host_buffer_type(void);
// Rows of weight matrices split over every device by 16 shares (null or all zero: by device
// memory). Equal splits give the same buffer type; null without a device.
GGML_API ggml_backend_buffer_type_t ggml_backend_cuda_split_buffer_type(const float * tensor_split);

// Page-locks a host range for the driver, only when GGML_CUDA_REGISTER_HOST is set; false when
// nothing was registered.
GGML_API bool ggml_backend_cuda_register_host_buffer(void * buffer, size_t size);
GGML_API void ggml_backend_cuda_unregister_host_buffer(void * buffer);

// The kernel entry the device copy uses for the type pair of src0 and src1 (it does no work on the
// device); a pair the copy does not convert stops the process.
GGML_API void * ggml_cuda_cpy_fn(const struct ggml_tensor * src0, struct ggml_tensor * src1);

#ifdef __cplusplus
}
#endif
