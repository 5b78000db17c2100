// The frame the operation families of the v3 GPU path plug into: the per-tensor device record, the
// type of an operation function and the single-device path that runs one (dispatch.cu), the row copy
// onto the device, and the GPU functions the executor's hook chooses among. A family declares its
// operation functions in its own header, included at the end of this one.
#pragma once

#include "v3-cuda-common.cuh"

#include <cstdint>

// Device storage of one tensor: for a GPU tensor only the main device's entry, for a split weight
// each device that owns rows has its slice and its events (the matrix product records and waits
// on them).
struct ggml_v3_tensor_extra_gpu {
    void *      data_device[GGML_V3_CUDA_MAX_DEVICES];
    cudaEvent_t events[GGML_V3_CUDA_MAX_DEVICES][GGML_V3_CUDA_MAX_STREAMS];
};

// An operation on the main device: the three tensors, their device data as floats (src1 and its
// pointer may be null) and the stream to enqueue on. It does not wait.
typedef void (*ggml_v3_cuda_op_flatten_t)(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,
                                          const float * src0_dd, const float * src1_dd, float * dst_dd,
                                          cudaStream_t main_stream);

// What the hook runs for a node it takes: the node's first two sources and the node.
typedef void (*ggml_v3_cuda_func_t)(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst);

// ---- dispatch.cu ----

// Runs op on the main device, bringing host operands over and a host result back.
void ggml_v3_cuda_op_flatten(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,
                             ggml_v3_cuda_op_flatten_t op);

// Copies rows i1_low..i1_high of matrix (i3, i2) of src, wherever it lies, packed into dst (on the
// current device).
cudaError_t ggml_v3_cuda_cpy_tensor_2d(void * dst, const ggml_v3_tensor * src, int64_t i3, int64_t i2, int64_t i1_low,
                                       int64_t i1_high, cudaStream_t stream);

// Whether a product whose tensors all lie on the CPU is worth running on the GPU.
bool ggml_v3_cuda_can_mul_mat(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, const ggml_v3_tensor * dst);

// Peer access between the main device and the others: on for batches of at most 128 columns.
void ggml_v3_cuda_set_peer_access(int n_tokens);
bool ggml_v3_cuda_peer_access_enabled(void);

// The GPU function of a node, or null when the GPU path has none for its operation.
ggml_v3_cuda_func_t ggml_v3_cuda_func_of(const ggml_v3_tensor * tensor);

// The device pointer of a tensor on a device (null when it has no record or no storage there).
inline void * ggml_v3_cuda_data_on(const ggml_v3_tensor * tensor, int device) {
    const ggml_v3_tensor_extra_gpu * extra = (const ggml_v3_tensor_extra_gpu *) tensor->extra;
    return extra == nullptr ? nullptr : extra->data_device[device];
}

// ---- placement.cu ----

// A zeroed record from the ring of temporary ones; it stays valid for the next 8191 takes.
ggml_v3_tensor_extra_gpu * ggml_v3_cuda_alloc_temp_tensor_extra(void);
