// The vector kernel with single-precision running values (devices without fast half arithmetic, and
// single-precision requests).
#pragma once

#include "fattn-vec.cuh"

template <int D, ggml_type type_K, ggml_type type_V>
void ggml_cuda_flash_attn_ext_vec_f32_case(ggml_backend_cuda_context & ctx, ggml_tensor * dst) {
    flash_attn_vec_case<float, D, type_K, type_V>(ctx, dst);
}

// One instance per generated source in template-instances/.
#define DECL_FATTN_VEC_F32_CASE(D, type_K, type_V) \
    template void ggml_cuda_flash_attn_ext_vec_f32_case<D, type_K, type_V>(ggml_backend_cuda_context &, ggml_tensor *)

extern DECL_FATTN_VEC_F32_CASE(64, GGML_TYPE_F16, GGML_TYPE_F16);
extern DECL_FATTN_VEC_F32_CASE(128, GGML_TYPE_F16, GGML_TYPE_F16);
extern DECL_FATTN_VEC_F32_CASE(256, GGML_TYPE_F16, GGML_TYPE_F16);
extern DECL_FATTN_VEC_F32_CASE(128, GGML_TYPE_Q4_0, GGML_TYPE_Q4_0);
extern DECL_FATTN_VEC_F32_CASE(128, GGML_TYPE_Q8_0, GGML_TYPE_Q8_0);
