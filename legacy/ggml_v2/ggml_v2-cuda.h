// The v2 library's GPU matrix products, as the executor and the matrix-product kernel call them.
// Two paths share these entry points' contract: the newer block layouts (ggml_v2_cuda_mul_mat) and
// the legacy ones (ggml_v2_cuda_mul_mat_legacy); ggml_v2_init starts the one the layout switch names.
#pragma once

#include "ggml_v2.h"

#ifdef __cplusplus
extern "C" {
#endif

GGML_V2_API void ggml_v2_init_cublas(void);
GGML_V2_API void ggml_v2_init_cublas_legacy(void);

// Whether the GPU computes this product, and the host work bytes it needs then.
GGML_V2_API bool   ggml_v2_cuda_can_mul_mat(const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1,
                                            struct ggml_v2_tensor * dst);
GGML_V2_API size_t ggml_v2_cuda_mul_mat_get_wsize(const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1,
                                                  struct ggml_v2_tensor * dst);
GGML_V2_API void   ggml_v2_cuda_mul_mat(const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1,
                                        struct ggml_v2_tensor * dst, void * wdata, size_t wsize);
// Whether the half-precision route moves fewer bytes (always, for a non-empty F32 input).
GGML_V2_API bool   ggml_v2_cuda_mul_mat_use_f16(const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1,
                                                struct ggml_v2_tensor * dst);
// Moves a weight of at most two dimensions to the device for good (newer path).
GGML_V2_API void   ggml_v2_cuda_transform_tensor(struct ggml_v2_tensor * tensor);
// Whether the newer path found a device when the first v2 context started it: only then can
// weights move to the device (without one, transforming a weight would end the process).
GGML_V2_API bool   ggml_v2_cuda_newer_path_started(void);

// Page-locked host memory for the engines' buffers; null (use ordinary memory) when the environment
// sets GGML_V2_CUDA_NO_PINNED or CUDA cannot give it.
GGML_V2_API void * ggml_v2_cuda_host_malloc(size_t size);
GGML_V2_API void   ggml_v2_cuda_host_free(void * ptr);

GGML_V2_API void   ggml_v2_cuda_mul_mat_legacy(const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1,
                                               struct ggml_v2_tensor * dst, void * wdata, size_t wsize);

#ifdef __cplusplus
}
#endif
