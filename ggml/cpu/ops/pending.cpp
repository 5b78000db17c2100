// Forward kernels still being written: each refuses with the name of its op, so a graph that
// reaches one stops with a clear report instead of passing unfinished work as computed. Lines
// leave this file as their kernels land.
#include "ggml-cpu-impl.h"

#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void pending(const char * op) {
    fflush(stdout);
    fprintf(stderr, "ggml_compute_forward: no CPU kernel for %s yet\n", op);
    ggml_print_backtrace();
    abort();
}

} // namespace

#define PENDING(name, op) \
    void name(const ggml_compute_params *, ggml_tensor *) { pending(op); }

// Matrix products.
void ggml_compute_forward_mul_mat(const ggml_compute_params *, ggml_tensor *, ggml_compute_state *) { pending("MUL_MAT"); }
PENDING(ggml_compute_forward_mul_mat_id, "MUL_MAT_ID")
PENDING(ggml_compute_forward_out_prod_f32, "OUT_PROD")
PENDING(ggml_compute_forward_out_prod_q_f32, "OUT_PROD")

// RoPE.
void ggml_compute_forward_rope_f32(const ggml_compute_params *, ggml_tensor * dst, bool) { pending(dst->op == GGML_OP_ROPE ? "ROPE" : "ROPE_BACK"); }
void ggml_compute_forward_rope_f16(const ggml_compute_params *, ggml_tensor * dst, bool) { pending(dst->op == GGML_OP_ROPE ? "ROPE" : "ROPE_BACK"); }

// Normalisation, losses and backward kernels.
PENDING(ggml_compute_forward_silu_back, "SILU_BACK")
PENDING(ggml_compute_forward_norm, "NORM")
PENDING(ggml_compute_forward_rms_norm_back, "RMS_NORM_BACK")
PENDING(ggml_compute_forward_group_norm, "GROUP_NORM")
PENDING(ggml_compute_forward_set, "SET")
PENDING(ggml_compute_forward_soft_max_back, "SOFT_MAX_BACK")
PENDING(ggml_compute_forward_cross_entropy_loss, "CROSS_ENTROPY_LOSS")
PENDING(ggml_compute_forward_cross_entropy_loss_back, "CROSS_ENTROPY_LOSS_BACK")

// Soft-max, masking and attention.
void ggml_compute_forward_diag_mask_f32(const ggml_compute_params *, ggml_tensor * dst, float) { pending(dst->op == GGML_OP_DIAG_MASK_INF ? "DIAG_MASK_INF" : "DIAG_MASK_ZERO"); }
PENDING(ggml_compute_forward_soft_max_f32, "SOFT_MAX")
void ggml_compute_forward_flash_attn_ext_f16(const ggml_compute_params *, const ggml_tensor *, const ggml_tensor *, const ggml_tensor *, const ggml_tensor *, ggml_tensor *) { pending("FLASH_ATTN_EXT"); }
void ggml_compute_forward_flash_attn_back_f32(const ggml_compute_params *, bool, ggml_tensor *) { pending("FLASH_ATTN_BACK"); }

// Convolution, indexing and state-space kernels.
PENDING(ggml_compute_forward_sum_rows_f32, "SUM_ROWS")
PENDING(ggml_compute_forward_concat_f32, "CONCAT")
PENDING(ggml_compute_forward_get_rows, "GET_ROWS")
PENDING(ggml_compute_forward_get_rows_back, "GET_ROWS_BACK")
PENDING(ggml_compute_forward_diag_f32, "DIAG")
PENDING(ggml_compute_forward_conv_transpose_1d_f32, "CONV_TRANSPOSE_1D")
PENDING(ggml_compute_forward_conv_transpose_1d_f16_f32, "CONV_TRANSPOSE_1D")
PENDING(ggml_compute_forward_im2col, "IM2COL")
PENDING(ggml_compute_forward_conv_transpose_2d, "CONV_TRANSPOSE_2D")
PENDING(ggml_compute_forward_ssm_conv_f32, "SSM_CONV")
PENDING(ggml_compute_forward_ssm_scan_f32, "SSM_SCAN")

// Pooling, resampling, padding, embedding and windows.
PENDING(ggml_compute_forward_pool_1d, "POOL_1D")
PENDING(ggml_compute_forward_pool_2d, "POOL_2D")
PENDING(ggml_compute_forward_upscale, "UPSCALE")
PENDING(ggml_compute_forward_pad, "PAD")
PENDING(ggml_compute_forward_timestep_embedding, "TIMESTEP_EMBEDDING")
PENDING(ggml_compute_forward_win_part, "WIN_PART")
PENDING(ggml_compute_forward_win_unpart, "WIN_UNPART")
PENDING(ggml_compute_forward_get_rel_pos, "GET_REL_POS")
PENDING(ggml_compute_forward_add_rel_pos, "ADD_REL_POS")
