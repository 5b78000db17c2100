// The CPU forward kernels of the v3 library, one per operation (or family), called by the
// dispatcher with the phase (INIT, COMPUTE, FINALIZE), the task index and count, the shared work
// buffer, the node's sources and the node. Each kernel decides what it does in each phase and
// splits its work by ith and nth so that tasks write disjoint results. Failed checks end the
// process through GGML_V3_ASSERT with the condition text.
#pragma once

#include "ggml_v3.h"

#ifdef __cplusplus
extern "C" {
#endif

#define GGML_V3_KERNEL_ARGS_1 const struct ggml_v3_compute_params * params, const struct ggml_v3_tensor * src0, \
                              struct ggml_v3_tensor * dst
#define GGML_V3_KERNEL_ARGS_2 const struct ggml_v3_compute_params * params, const struct ggml_v3_tensor * src0, \
                              const struct ggml_v3_tensor * src1, struct ggml_v3_tensor * dst

// Matrix products (mul-mat.cpp). MUL_MAT_ID takes the ids as src0; its experts are dst->src[2..].
void ggml_v3_compute_forward_mul_mat(GGML_V3_KERNEL_ARGS_2);
void ggml_v3_compute_forward_mul_mat_id(GGML_V3_KERNEL_ARGS_2);
void ggml_v3_compute_forward_out_prod(GGML_V3_KERNEL_ARGS_2);

// Binary arithmetic with broadcasting (binary.cpp).
void ggml_v3_compute_forward_add(GGML_V3_KERNEL_ARGS_2);
void ggml_v3_compute_forward_add1(GGML_V3_KERNEL_ARGS_2);
void ggml_v3_compute_forward_acc(GGML_V3_KERNEL_ARGS_2);
void ggml_v3_compute_forward_sub(GGML_V3_KERNEL_ARGS_2);
void ggml_v3_compute_forward_mul(GGML_V3_KERNEL_ARGS_2);
void ggml_v3_compute_forward_div(GGML_V3_KERNEL_ARGS_2);

// Per-element functions and caller-supplied maps (unary.cpp). The MAP_CUSTOM kernels read their
// sources from dst->src.
void ggml_v3_compute_forward_scale(GGML_V3_KERNEL_ARGS_1);
void ggml_v3_compute_forward_sqr(GGML_V3_KERNEL_ARGS_1);
void ggml_v3_compute_forward_sqrt(GGML_V3_KERNEL_ARGS_1);
void ggml_v3_compute_forward_log(GGML_V3_KERNEL_ARGS_1);
void ggml_v3_compute_forward_leaky_relu(GGML_V3_KERNEL_ARGS_1);
void ggml_v3_compute_forward_clamp(GGML_V3_KERNEL_ARGS_1);
void ggml_v3_compute_forward_unary(GGML_V3_KERNEL_ARGS_1);
void ggml_v3_compute_forward_silu_back(GGML_V3_KERNEL_ARGS_2);
void ggml_v3_compute_forward_map_unary(GGML_V3_KERNEL_ARGS_1);
void ggml_v3_compute_forward_map_binary(GGML_V3_KERNEL_ARGS_2);
void ggml_v3_compute_forward_map_custom1_f32(const struct ggml_v3_compute_params * params, struct ggml_v3_tensor * dst);
void ggml_v3_compute_forward_map_custom2_f32(const struct ggml_v3_compute_params * params, struct ggml_v3_tensor * dst);
void ggml_v3_compute_forward_map_custom3_f32(const struct ggml_v3_compute_params * params, struct ggml_v3_tensor * dst);
void ggml_v3_compute_forward_map_custom1(const struct ggml_v3_compute_params * params, struct ggml_v3_tensor * dst);
void ggml_v3_compute_forward_map_custom2(const struct ggml_v3_compute_params * params, struct ggml_v3_tensor * dst);
void ggml_v3_compute_forward_map_custom3(const struct ggml_v3_compute_params * params, struct ggml_v3_tensor * dst);

// Normalisations (norm.cpp).
void ggml_v3_compute_forward_norm(GGML_V3_KERNEL_ARGS_1);
void ggml_v3_compute_forward_rms_norm(GGML_V3_KERNEL_ARGS_1);
void ggml_v3_compute_forward_rms_norm_back(GGML_V3_KERNEL_ARGS_2);
void ggml_v3_compute_forward_group_norm(GGML_V3_KERNEL_ARGS_1);

// Soft-max, masks and the diagonal (softmax.cpp). src1 of SOFT_MAX is the optional mask.
void ggml_v3_compute_forward_soft_max(GGML_V3_KERNEL_ARGS_2);
void ggml_v3_compute_forward_soft_max_back(GGML_V3_KERNEL_ARGS_2);
void ggml_v3_compute_forward_diag_mask_f32(GGML_V3_KERNEL_ARGS_1, float value);
void ggml_v3_compute_forward_diag(GGML_V3_KERNEL_ARGS_1);

// Positions (rope.cpp): forward for ROPE, backward (the inverse rotation) for ROPE_BACK.
void ggml_v3_compute_forward_rope_f32(GGML_V3_KERNEL_ARGS_2, bool forward);
void ggml_v3_compute_forward_rope_f16(GGML_V3_KERNEL_ARGS_2, bool forward);
void ggml_v3_compute_forward_alibi(GGML_V3_KERNEL_ARGS_1);

// Copies, row gathers and the loss (copy.cpp, loss.cpp). dup serves DUP, CPY and CONT.
void ggml_v3_compute_forward_dup(GGML_V3_KERNEL_ARGS_1);
void ggml_v3_compute_forward_set(GGML_V3_KERNEL_ARGS_2);
void ggml_v3_compute_forward_get_rows(GGML_V3_KERNEL_ARGS_2);
void ggml_v3_compute_forward_get_rows_back(GGML_V3_KERNEL_ARGS_2);
void ggml_v3_compute_forward_cross_entropy_loss(GGML_V3_KERNEL_ARGS_2);
void ggml_v3_compute_forward_cross_entropy_loss_back(const struct ggml_v3_compute_params * params,
                                                     const struct ggml_v3_tensor * src0,
                                                     const struct ggml_v3_tensor * src1,
                                                     const struct ggml_v3_tensor * opt0, struct ggml_v3_tensor * dst);

// Reductions, repetition, concatenation, sorting (reduce.cpp).
void ggml_v3_compute_forward_sum(GGML_V3_KERNEL_ARGS_1);
void ggml_v3_compute_forward_sum_rows(GGML_V3_KERNEL_ARGS_1);
void ggml_v3_compute_forward_mean(GGML_V3_KERNEL_ARGS_1);
void ggml_v3_compute_forward_argmax(GGML_V3_KERNEL_ARGS_1);
void ggml_v3_compute_forward_argsort(GGML_V3_KERNEL_ARGS_1);
void ggml_v3_compute_forward_repeat(GGML_V3_KERNEL_ARGS_1);
void ggml_v3_compute_forward_repeat_back(GGML_V3_KERNEL_ARGS_1);
void ggml_v3_compute_forward_concat(GGML_V3_KERNEL_ARGS_2);

// Pooling, padding, upscaling and windows (pool.cpp). ADD_REL_POS reads its height term from dst->src[2].
void ggml_v3_compute_forward_pool_1d(GGML_V3_KERNEL_ARGS_1);
void ggml_v3_compute_forward_pool_2d(GGML_V3_KERNEL_ARGS_1);
void ggml_v3_compute_forward_upscale(GGML_V3_KERNEL_ARGS_1);
void ggml_v3_compute_forward_pad(GGML_V3_KERNEL_ARGS_1);
void ggml_v3_compute_forward_win_part(GGML_V3_KERNEL_ARGS_1);
void ggml_v3_compute_forward_win_unpart(GGML_V3_KERNEL_ARGS_1);
void ggml_v3_compute_forward_get_rel_pos(GGML_V3_KERNEL_ARGS_1);
void ggml_v3_compute_forward_add_rel_pos(GGML_V3_KERNEL_ARGS_2);

// Convolutions (conv.cpp).
void ggml_v3_compute_forward_im2col(GGML_V3_KERNEL_ARGS_2);
void ggml_v3_compute_forward_conv_transpose_1d(GGML_V3_KERNEL_ARGS_2);
void ggml_v3_compute_forward_conv_transpose_2d(GGML_V3_KERNEL_ARGS_2);

// Fused attention (flash-attn.cpp); the sources are dst->src[0..4].
void ggml_v3_compute_forward_flash_attn(const struct ggml_v3_compute_params * params, struct ggml_v3_tensor * dst);
void ggml_v3_compute_forward_flash_ff(const struct ggml_v3_compute_params * params, struct ggml_v3_tensor * dst);
void ggml_v3_compute_forward_flash_attn_back(const struct ggml_v3_compute_params * params, struct ggml_v3_tensor * dst);

// y[k] += Σ_u x_u[k] · v_u over 32 rows x_u (xs bytes apart from xv) and 32 scalars v_u (vs bytes
// apart from vv): the inner step of OUT_PROD.
void ggml_v3_vec_mad32_f32(int n, int xs, int vs, float * y, const float * xv, const float * vv);

// y[0..n) *= v.
void ggml_v3_vec_scale_f32(int n, float * y, float v);

#ifdef __cplusplus
}
#endif
