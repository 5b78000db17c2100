// Stands in for the v3 GPU path, which is not built: there is no device, nothing is initialised and
// the executor's hook declines every node, so every node runs on the CPU. The settings are kept
// (they are process-wide values callers may read back) but nothing is ever placed on a device.
#include "ggml_v3-cuda.h"
#include "ggml_v3-impl.h"

static bool g_cublas_loaded_v3 = false;
static size_t g_scratch_size_v3 = 0;

void ggml_v3_init_cublas(void) {}

bool ggml_v3_cuda_compute_forward(struct ggml_v3_compute_params * params, struct ggml_v3_tensor * tensor) {
    GGML_V3_UNUSED(params);
    GGML_V3_UNUSED(tensor);
    return g_cublas_loaded_v3;
}

int ggml_v3_cuda_get_device_count(void) { return 0; }

// No device, so no page-locked memory: callers fall back to ordinary allocations.
void * ggml_v3_cuda_host_malloc(size_t size) {
    GGML_V3_UNUSED(size);
    return NULL;
}

void ggml_v3_cuda_host_free(void * ptr) { GGML_V3_ASSERT(ptr == NULL); }

void ggml_v3_cuda_set_main_device(int main_device) { GGML_V3_UNUSED(main_device); }

void ggml_v3_cuda_set_mul_mat_q(bool mul_mat_q) { GGML_V3_UNUSED(mul_mat_q); }

// The size only grows; the area itself would be allocated on first use, which never comes.
size_t ggml_v3_cuda_set_scratch_size(size_t scratch_size) {
    const size_t previous = g_scratch_size_v3;
    if (scratch_size > g_scratch_size_v3) {
        g_scratch_size_v3 = scratch_size;
    }
    return previous;
}

void ggml_v3_cuda_free_scratch(void) {}

void ggml_v3_cuda_set_tensor_split(const float * tensor_split) { GGML_V3_UNUSED(tensor_split); }

// Engines never place a tensor on a device when there is none.
void ggml_v3_cuda_transform_tensor(void * data, struct ggml_v3_tensor * tensor) {
    GGML_V3_UNUSED(data);
    GGML_V3_UNUSED(tensor);
    GGML_V3_FAIL();
}

void ggml_v3_cuda_assign_buffers(struct ggml_v3_tensor * tensor) { GGML_V3_UNUSED(tensor); }
void ggml_v3_cuda_assign_buffers_no_scratch(struct ggml_v3_tensor * tensor) { GGML_V3_UNUSED(tensor); }
void ggml_v3_cuda_assign_buffers_force_inplace(struct ggml_v3_tensor * tensor) { GGML_V3_UNUSED(tensor); }

void ggml_v3_cuda_assign_buffers_impl(struct ggml_v3_tensor * tensor, bool scratch, bool force_inplace, bool no_alloc) {
    GGML_V3_UNUSED(tensor);
    GGML_V3_UNUSED(scratch);
    GGML_V3_UNUSED(force_inplace);
    GGML_V3_UNUSED(no_alloc);
}
void ggml_v3_cuda_assign_buffers_no_alloc(struct ggml_v3_tensor * tensor) { GGML_V3_UNUSED(tensor); }
void ggml_v3_cuda_assign_scratch_offset(struct ggml_v3_tensor * tensor, size_t offset) {
    GGML_V3_UNUSED(tensor);
    GGML_V3_UNUSED(offset);
}

// Nothing is on a device, so there is nothing to copy again.
void ggml_v3_cuda_copy_to_device(struct ggml_v3_tensor * tensor) { GGML_V3_UNUSED(tensor); GGML_V3_FAIL(); }

// Only GPU tensors have device data, and there are none.
void ggml_v3_cuda_free_data(struct ggml_v3_tensor * tensor) { GGML_V3_UNUSED(tensor); }
