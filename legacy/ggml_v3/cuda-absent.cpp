// Stands in for the v3 GPU path, which is not built: nothing is initialised and the executor's hook
// declines every node, so every node runs on the CPU.
#include "ggml_v3-impl.h"

static bool g_cublas_loaded_v3 = false;

void ggml_v3_init_cublas(void) {}

bool ggml_v3_cuda_compute_forward(struct ggml_v3_compute_params * params, struct ggml_v3_tensor * tensor) {
    GGML_V3_UNUSED(params);
    GGML_V3_UNUSED(tensor);
    return g_cublas_loaded_v3;
}

bool ggml_v3_cublas_loaded(void) {
    return g_cublas_loaded_v3;
}

void ggml_v3_cuda_transform_tensor(void * data, struct ggml_v3_tensor * tensor) {
    GGML_V3_UNUSED(data);
    GGML_V3_UNUSED(tensor);
    GGML_V3_ASSERT(false && "no GPU path to upload to");
}
