// Internals of the v1 library shared by its files (not by its callers).
#pragma once

#include "ggml_v1.h"

// Fills the three half-precision lookup tables; called once, under the context-table lock.
void ggml_v1_fill_tables();

// Half to float through the table (valid after the first ggml_v1_init).
inline float ggml_v1_lookup_fp16(ggml_v1_fp16_t h) { return ggml_v1_table_f32_f16[h]; }

// ---------------------------------------------------------------------------------------------
// Kernels and row primitives (called by the dispatcher, the matrix product and FLASH_FF)

void ggml_v1_vec_dot_f32(int n, float * s, const float * x, const float * y);
// Both operands are halves, but the result comes back through s as a single float, so the
// interface does not force the sum back into half precision.
void ggml_v1_vec_dot_f16(int n, float * s, const ggml_v1_fp16_t * x, const ggml_v1_fp16_t * y);
void ggml_v1_vec_mad_f32(int n, float * y, const float * x, float v);
// Here the target row y holds halves as well. The 4-bit variants below take a float y instead, so
// the caller's target buffer must match the variant it picks.
void ggml_v1_vec_mad_f16(int n, ggml_v1_fp16_t * y, const ggml_v1_fp16_t * x, float v);

// 4-bit rows of n elements (whole blocks of 32; see quants/q4.cpp for the layout).
void ggml_v1_quantize_row_q4_0(const float * x, void * y, int n);
// Both 4-bit formats pass their rows as void pointers with the same signature, so mixing them up
// still compiles; the caller must choose by the tensor's type. n has to be a multiple of 32: 64 is
// two blocks, 40 is not a valid length.
void ggml_v1_quantize_row_q4_1(const float * x, void * y, int n);
// y needs room for n floats, so one block of 32 elements expands to 128 bytes.
void ggml_v1_dequantize_row_q4_0(const void * x, float * y, int n);
void ggml_v1_dequantize_row_q4_1(const void * x, float * y, int n);
// Both operands must be rows in the same 4-bit format; only the result is a float.
void ggml_v1_vec_dot_q4_0(int n, float * s, const void * x, const void * y);
void ggml_v1_vec_dot_q4_1(int n, float * s, const void * x, const void * y);
// Only x is quantized. Because y is a float row, repeated calls can work on the same target
// without packing it into 4 bits in between.
void ggml_v1_vec_mad_q4_0(int n, float * y, const void * x, float v);
void ggml_v1_vec_mad_q4_1(int n, float * y, const void * x, float v);

// The kernels from here on share one protocol: params->type names the phase, ith and nth this
// thread's share, and wdata the work buffer common to the threads of the graph. A kernel must
// therefore split its output by ith and nth.
void ggml_v1_compute_forward_mul_mat(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * src0,
                                     const struct ggml_v1_tensor * src1, struct ggml_v1_tensor * dst);
void ggml_v1_compute_forward_dup_f16(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * src0,
                                     struct ggml_v1_tensor * dst);
void ggml_v1_compute_forward_dup_f32(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * src0,
                                     struct ggml_v1_tensor * dst);
void ggml_v1_compute_forward_get_rows(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * src0,
                                      const struct ggml_v1_tensor * src1, struct ggml_v1_tensor * dst);
// ggml_v1_diag_mask_inf takes n_past as a plain int, but the tensor record has no field for such
// arguments, so the value has to reach the kernel inside src1.
void ggml_v1_compute_forward_diag_mask_inf(const struct ggml_v1_compute_params * params,
                                           const struct ggml_v1_tensor * src0, const struct ggml_v1_tensor * src1,
                                           struct ggml_v1_tensor * dst);
// SOFT_MAX has no backward rule: ggml_v1_build_backward aborts when such a node carries a
// gradient.
void ggml_v1_compute_forward_soft_max(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * src0,
                                      struct ggml_v1_tensor * dst);
// The three integers of ggml_v1_rope (n_past, n_dims, mode) travel in src1, for the same reason as
// in diag_mask_inf.
void ggml_v1_compute_forward_rope(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * src0,
                                  const struct ggml_v1_tensor * src1, struct ggml_v1_tensor * dst);
// Five inputs do not fit into src0 and src1, so three of them occupy opt slots of the node, which
// offers four. The graph walk in graph.cpp follows those slots too.
void ggml_v1_compute_forward_flash_ff(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * a,
                                      const struct ggml_v1_tensor * b0, const struct ggml_v1_tensor * b1,
                                      const struct ggml_v1_tensor * c0, const struct ggml_v1_tensor * c1,
                                      struct ggml_v1_tensor * dst);
// This kernel and the next have identical signatures and take no stride argument; the op code
// alone decides which one runs.
void ggml_v1_compute_forward_conv_1d_1s(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * src0,
                                        const struct ggml_v1_tensor * src1, struct ggml_v1_tensor * dst);
void ggml_v1_compute_forward_conv_1d_2s(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * src0,
                                        const struct ggml_v1_tensor * src1, struct ggml_v1_tensor * dst);
// q, k and v are separate tensors, while masked is a plain flag that the tensor record has no
// field for, so the dispatcher must recover it from the node's sources.
void ggml_v1_compute_forward_flash_attn_f32(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * q,
                                            const struct ggml_v1_tensor * k, const struct ggml_v1_tensor * v, bool masked,
                                            struct ggml_v1_tensor * dst);
void ggml_v1_compute_forward_flash_attn_f16(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * q,
                                            const struct ggml_v1_tensor * k, const struct ggml_v1_tensor * v, bool masked,
                                            struct ggml_v1_tensor * dst);
// Picks the F16 or F32 kernel by the query's type.
void ggml_v1_compute_forward_flash_attn(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * q,
                                        const struct ggml_v1_tensor * k, const struct ggml_v1_tensor * v, bool masked,
                                        struct ggml_v1_tensor * dst);
