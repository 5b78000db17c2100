// Stands in for the v2 GPU paths, which are not built: nothing is started and every product is
// declined, so every matrix product runs on the CPU.
#include "ggml_v2-cuda.h"

void ggml_v2_init_cublas(void) {}
void ggml_v2_init_cublas_legacy(void) {}

bool ggml_v2_cuda_can_mul_mat(const struct ggml_v2_tensor *, const struct ggml_v2_tensor *, struct ggml_v2_tensor *) {
    return false;
}

size_t ggml_v2_cuda_mul_mat_get_wsize(const struct ggml_v2_tensor *, const struct ggml_v2_tensor *,
                                      struct ggml_v2_tensor *) {
    return 0;
}

// Never reached: nothing is accepted.
void ggml_v2_cuda_mul_mat(const struct ggml_v2_tensor *, const struct ggml_v2_tensor *, struct ggml_v2_tensor *, void *,
                          size_t) {
    GGML_V2_FAIL();
}

void ggml_v2_cuda_mul_mat_legacy(const struct ggml_v2_tensor *, const struct ggml_v2_tensor *, struct ggml_v2_tensor *,
                                 void *, size_t) {
    GGML_V2_FAIL();
}

bool ggml_v2_cuda_mul_mat_use_f16(const struct ggml_v2_tensor *, const struct ggml_v2_tensor *, struct ggml_v2_tensor *) {
    return false;
}

// Nothing to move to: the weight stays in host memory and on the CPU path.
void ggml_v2_cuda_transform_tensor(struct ggml_v2_tensor *) {}

bool ggml_v2_cuda_newer_path_started(void) { return false; }

void * ggml_v2_cuda_host_malloc(size_t) { return NULL; }

void ggml_v2_cuda_host_free(void *) {}
