// The CPU kernels of the v2 operations, one per operation (a few share one), called by the
// dispatcher (compute-forward.cpp) per node, phase and thread. Each takes the thread's parameters,
// the sources it reads and dst; it returns at once in the phases in which it has nothing to do.
#pragma once

#include "ggml_v2-impl.h"

void ggml_v2_compute_forward_dup(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0, struct ggml_v2_tensor * dst);
void ggml_v2_compute_forward_dup_same_cont(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0, struct ggml_v2_tensor * dst);
// src0 and src1 have the same shape here, because binary_impl asserts it before the node exists.
// No broadcasting is asked of the add, sub, mul and div kernels, and a smaller operand goes
// through REPEAT first.
void ggml_v2_compute_forward_add(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst);
// src1 holds a single value, which scalar_impl checks with ggml_v2_is_scalar. This is what
// separates ADD1 from ADD, where src1 matches src0 element for element.
void ggml_v2_compute_forward_add1(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst);
// opt0 is the five-element int32 tensor built by view_update, in the order nb1, nb2, nb3, offset,
// inplace. The first four are in bytes and place src1 inside dst. The last tells whether dst
// already is src0 or has to receive its values first.
void ggml_v2_compute_forward_acc(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1, const struct ggml_v2_tensor * opt0, struct ggml_v2_tensor * dst);
void ggml_v2_compute_forward_sub(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst);
void ggml_v2_compute_forward_mul(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst);
void ggml_v2_compute_forward_div(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst);
void ggml_v2_compute_forward_sqr(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0, struct ggml_v2_tensor * dst);
void ggml_v2_compute_forward_sqrt(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0, struct ggml_v2_tensor * dst);
void ggml_v2_compute_forward_log(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0, struct ggml_v2_tensor * dst);
// dst is a single element of the type of src0, whatever the shape of src0.
void ggml_v2_compute_forward_sum(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0, struct ggml_v2_tensor * dst);
// dst keeps dimensions 1 to 3 of src0 and has ne[0] = 1, so a {5, 3} source yields {1, 3}, one sum
// per row.
void ggml_v2_compute_forward_sum_rows(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0, struct ggml_v2_tensor * dst);
// dst has the shape used by SUM_ROWS but is F32 whatever the type of src0.
void ggml_v2_compute_forward_mean(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0, struct ggml_v2_tensor * dst);
// The tensor that gave the target shape is recorded as the node's second source but is not passed
// here, since dst already has that shape and its values are not needed.
void ggml_v2_compute_forward_repeat(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0, struct ggml_v2_tensor * dst);
void ggml_v2_compute_forward_abs(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0, struct ggml_v2_tensor * dst);
void ggml_v2_compute_forward_sgn(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0, struct ggml_v2_tensor * dst);
void ggml_v2_compute_forward_neg(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0, struct ggml_v2_tensor * dst);
void ggml_v2_compute_forward_step(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0, struct ggml_v2_tensor * dst);
void ggml_v2_compute_forward_relu(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0, struct ggml_v2_tensor * dst);
void ggml_v2_compute_forward_gelu(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0, struct ggml_v2_tensor * dst);
void ggml_v2_compute_forward_silu(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0, struct ggml_v2_tensor * dst);
// grad is the second operand of ggml_v2_silu_back, the gradient arriving from the output side. dst
// has the shape of src0.
void ggml_v2_compute_forward_silu_back(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * grad, struct ggml_v2_tensor * dst);
void ggml_v2_compute_forward_norm(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0, struct ggml_v2_tensor * dst);
void ggml_v2_compute_forward_rms_norm(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0, struct ggml_v2_tensor * dst);
void ggml_v2_compute_forward_rms_norm_back(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst);
// For src0 {n, m} and src1 {n, k}, dst is {m, k} in F32, each element being the dot product of one
// row of src0 with one row of src1. The choice among the three variants below rests on the type of
// src0, not of src1.
void ggml_v2_compute_forward_mul_mat(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst);
void ggml_v2_compute_forward_scale(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst);
// opt0 has the same five-value layout as for ACC, so a change to view_update affects both kernels.
void ggml_v2_compute_forward_set(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1, const struct ggml_v2_tensor * opt0, struct ggml_v2_tensor * dst);
void ggml_v2_compute_forward_get_rows(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst);
void ggml_v2_compute_forward_get_rows_back(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1, const struct ggml_v2_tensor * opt0, struct ggml_v2_tensor * dst);
void ggml_v2_compute_forward_diag(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0, struct ggml_v2_tensor * dst);
void ggml_v2_compute_forward_soft_max(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0, struct ggml_v2_tensor * dst);
// src1 is not data to rotate but three int32 parameters in the order n_past, n_dims, mode.
void ggml_v2_compute_forward_rope(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst);
// Reads the same three parameters as the forward kernel, so the pair must agree on their order and
// meaning.
void ggml_v2_compute_forward_rope_back(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst);
// src1 carries n_past and n_head. The constructor always asks for an in-place result, so dst
// refers to the data of src0.
void ggml_v2_compute_forward_alibi(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst);
void ggml_v2_compute_forward_conv_1d_1s(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst);
// The stride is part of the kernel's identity and is not in any parameter tensor. dst has half the
// length of src1, for example 1500 for 3000.
void ggml_v2_compute_forward_conv_1d_2s(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst);
// One kernel serves DIAG_MASK_INF and DIAG_MASK_ZERO. Both nodes carry the same two integers in
// src1 (n_past, inplace), so the fill can only be told apart by value.
void ggml_v2_compute_forward_diag_mask(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst, float value);
// The node stores v in opt[0] and the mask flag as a one-element I32 tensor in opt[1], so the flag
// has to be read out of that tensor before this call.
void ggml_v2_compute_forward_flash_attn(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * q, const struct ggml_v2_tensor * k, const struct ggml_v2_tensor * v, bool masked, struct ggml_v2_tensor * dst);
// a and b0 are the node's two sources, while b1, c0 and c1 sit in opt[0], opt[1] and opt[2]. The
// argument order here follows that storage order.
void ggml_v2_compute_forward_flash_ff(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * a, const struct ggml_v2_tensor * b0, const struct ggml_v2_tensor * b1, const struct ggml_v2_tensor * c0, const struct ggml_v2_tensor * c1, struct ggml_v2_tensor * dst);
// fun arrives as a ready function pointer, although the node holds only its bytes in opt[0]. They
// must be copied out the way function_tensor copied them in.
void ggml_v2_compute_forward_map_unary(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0, struct ggml_v2_tensor * dst, ggml_v2_unary_op_f32_t fun);
void ggml_v2_compute_forward_map_binary(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst, ggml_v2_binary_op_f32_t fun);

// The variants the kernels above choose between (by the type of src0, q or b0).
void ggml_v2_compute_forward_mul_mat_f32(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst);
void ggml_v2_compute_forward_mul_mat_f16_f32(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst);
void ggml_v2_compute_forward_mul_mat_q_f32(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst);
// Takes the same arguments as the F16 variant, so ggml_v2_compute_forward_flash_attn can pass its
// own on unchanged once it has looked at the type of q.
void ggml_v2_compute_forward_flash_attn_f32(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * q, const struct ggml_v2_tensor * k, const struct ggml_v2_tensor * v, bool masked, struct ggml_v2_tensor * dst);
void ggml_v2_compute_forward_flash_attn_f16(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * q, const struct ggml_v2_tensor * k, const struct ggml_v2_tensor * v, bool masked, struct ggml_v2_tensor * dst);
void ggml_v2_compute_forward_flash_ff_f16(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * a, const struct ggml_v2_tensor * b0, const struct ggml_v2_tensor * b1, const struct ggml_v2_tensor * c0, const struct ggml_v2_tensor * c1, struct ggml_v2_tensor * dst);
