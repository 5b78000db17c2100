// Tensor placement and the executor's hook, as far as the v3 GPU path has them: the row split is
// kept, but weights are not uploaded yet and no operation has a device function, so every node is
// declined and runs on the CPU. Working tensors marked for the device stay on the CPU (their placement
// is left as it is, so the CPU kernels compute them); a weight upload stops at a clear assertion
// rather than leaving a GPU-placed tensor without device storage.
#include "v3-cuda-common.cuh"

void ggml_v3_cuda_set_tensor_split(const float * tensor_split) {
    if (tensor_split == nullptr) {
        return;
    }
    bool all_zero = true;
    for (int i = 0; i < g_device_count_v3; ++i) {
        if (tensor_split[i] != 0.0f) {
            all_zero = false;
            break;
        }
    }
    if (all_zero) {
        return;
    }
    float split_sum = 0.0f;
    for (int i = 0; i < g_device_count_v3; ++i) {
        g_tensor_split_v3[i] = split_sum;
        split_sum += tensor_split[i];
    }
    for (int i = 0; i < g_device_count_v3; ++i) {
        g_tensor_split_v3[i] /= split_sum;
    }
}

bool ggml_v3_cuda_compute_forward(struct ggml_v3_compute_params * params, struct ggml_v3_tensor * tensor) {
    GGML_V3_UNUSED(params);
    GGML_V3_UNUSED(tensor);
    return false;
}

void ggml_v3_cuda_transform_tensor(void * data, struct ggml_v3_tensor * tensor) {
    GGML_V3_UNUSED(data);
    GGML_V3_UNUSED(tensor);
    GGML_V3_FAIL();
}

void ggml_v3_cuda_assign_buffers(struct ggml_v3_tensor * tensor) { GGML_V3_UNUSED(tensor); }
void ggml_v3_cuda_assign_buffers_no_scratch(struct ggml_v3_tensor * tensor) { GGML_V3_UNUSED(tensor); }
void ggml_v3_cuda_assign_buffers_force_inplace(struct ggml_v3_tensor * tensor) { GGML_V3_UNUSED(tensor); }

// No tensor has device storage until uploads exist.
void ggml_v3_cuda_free_data(struct ggml_v3_tensor * tensor) { GGML_V3_UNUSED(tensor); }
