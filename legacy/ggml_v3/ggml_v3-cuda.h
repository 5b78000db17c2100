// What the engines on the v3 library use of its GPU layer: pinned host memory, the process-wide GPU
// settings (main device, quantised mat-mul switch, scratch area, tensor split), weight uploads and
// the marking of graph results for the device. Built without a GPU path (cuda-absent.cpp) there is
// no device: no pinned memory, nothing to upload, and every node stays on the CPU; the same holds
// with the GPU path built on a machine without a device.
#pragma once

#include "ggml_v3.h"

#ifdef __cplusplus
extern "C" {
#endif

// Devices the layer can use; 0 without a GPU path. Engines keep every tensor on the CPU then.
int    ggml_v3_cuda_get_device_count(void);

void * ggml_v3_cuda_host_malloc(size_t size);
void   ggml_v3_cuda_host_free(void * ptr);

void   ggml_v3_cuda_set_main_device(int main_device);
void   ggml_v3_cuda_set_mul_mat_q(bool mul_mat_q);
size_t ggml_v3_cuda_set_scratch_size(size_t scratch_size);
void   ggml_v3_cuda_free_scratch(void);
void   ggml_v3_cuda_set_tensor_split(const float * tensor_split);

void   ggml_v3_cuda_transform_tensor(void * data, struct ggml_v3_tensor * tensor);
void   ggml_v3_cuda_assign_buffers(struct ggml_v3_tensor * tensor);
void   ggml_v3_cuda_assign_buffers_no_scratch(struct ggml_v3_tensor * tensor);
void   ggml_v3_cuda_assign_buffers_force_inplace(struct ggml_v3_tensor * tensor);
void   ggml_v3_cuda_free_data(struct ggml_v3_tensor * tensor);
// Host data of a GPU tensor copied again into its device storage.
void   ggml_v3_cuda_copy_to_device(struct ggml_v3_tensor * tensor);

// The marking above with its three choices: a scratch slice or storage of its own, its source's
// storage whatever the data pointers say, and (scratch only) marking without storage, which
// ggml_v3_cuda_assign_scratch_offset gives later at a caller's offset.
void   ggml_v3_cuda_assign_buffers_impl(struct ggml_v3_tensor * tensor, bool scratch, bool force_inplace, bool no_alloc);
void   ggml_v3_cuda_assign_buffers_no_alloc(struct ggml_v3_tensor * tensor);
void   ggml_v3_cuda_assign_scratch_offset(struct ggml_v3_tensor * tensor, size_t offset);

#ifdef __cplusplus
}
#endif
