// The dispatcher from a node's operation to its CPU kernel, for one phase of one node. Views and
// reshapes share their source's data and need nothing.
#include "ggml_v3-impl.h"
#include "kernels/kernels.h"

#include <cmath>

// Computes one phase of one node on the CPU by handing it to the kernel that matches its
// operation. run_phase calls it once the CUDA path has declined the node, and params goes through
// untouched, so the kernel itself must tell INIT, COMPUTE and FINALIZE apart and pick its share of
// the work from the task index and count. For a node with several tasks, the workers make this
// call at the same time with the same tensor. Nothing is returned: results land in the tensor, and
// an operation without a kernel ends in an assertion.
void ggml_v3_compute_forward(struct ggml_v3_compute_params * params, struct ggml_v3_tensor * tensor) {
    GGML_V3_ASSERT(params);
    // CPU kernels read their operands from host memory, so a source held by another backend must
    // not get this far. A missing source passes, since many operations take one operand or none.
    // Only the first two slots are checked.
    GGML_V3_ASSERT(tensor->src[0] == NULL || tensor->src[0]->backend == GGML_V3_BACKEND_CPU);
    GGML_V3_ASSERT(tensor->src[1] == NULL || tensor->src[1]->backend == GGML_V3_BACKEND_CPU);

    const struct ggml_v3_tensor * src0 = tensor->src[0];
    const struct ggml_v3_tensor * src1 = tensor->src[1];
    switch (tensor->op) {
        // The three share a kernel but not a plan: ggml_v3_get_n_tasks gives CONT one task, while
        // DUP and CPY are split over all threads and get a float row of scratch per task when the
        // destination is quantized.
        case GGML_V3_OP_DUP:
        case GGML_V3_OP_CPY:
        case GGML_V3_OP_CONT: ggml_v3_compute_forward_dup(params, src0, tensor); break;
        // With a quantized src0 the plan reserves one float row per task: 4096 columns and 8 tasks
        // take 4096 * 4 * 8 = 131072 bytes.
        case GGML_V3_OP_ADD: ggml_v3_compute_forward_add(params, src0, src1, tensor); break;
        case GGML_V3_OP_ADD1: ggml_v3_compute_forward_add1(params, src0, src1, tensor); break;
        case GGML_V3_OP_ACC: ggml_v3_compute_forward_acc(params, src0, src1, tensor); break;
        case GGML_V3_OP_SUB: ggml_v3_compute_forward_sub(params, src0, src1, tensor); break;
        case GGML_V3_OP_MUL: ggml_v3_compute_forward_mul(params, src0, src1, tensor); break;
        case GGML_V3_OP_DIV: ggml_v3_compute_forward_div(params, src0, src1, tensor); break;
        case GGML_V3_OP_SQR: ggml_v3_compute_forward_sqr(params, src0, tensor); break;
        case GGML_V3_OP_SQRT: ggml_v3_compute_forward_sqrt(params, src0, tensor); break;
        case GGML_V3_OP_LOG: ggml_v3_compute_forward_log(params, src0, tensor); break;
        case GGML_V3_OP_SUM: ggml_v3_compute_forward_sum(params, src0, tensor); break;
        case GGML_V3_OP_SUM_ROWS: ggml_v3_compute_forward_sum_rows(params, src0, tensor); break;
        case GGML_V3_OP_MEAN: ggml_v3_compute_forward_mean(params, src0, tensor); break;
        case GGML_V3_OP_ARGMAX: ggml_v3_compute_forward_argmax(params, src0, tensor); break;
        case GGML_V3_OP_REPEAT: ggml_v3_compute_forward_repeat(params, src0, tensor); break;
        case GGML_V3_OP_REPEAT_BACK: ggml_v3_compute_forward_repeat_back(params, src0, tensor); break;
        case GGML_V3_OP_CONCAT: ggml_v3_compute_forward_concat(params, src0, src1, tensor); break;
        case GGML_V3_OP_SILU_BACK: ggml_v3_compute_forward_silu_back(params, src0, src1, tensor); break;
        case GGML_V3_OP_NORM: ggml_v3_compute_forward_norm(params, src0, tensor); break;
        case GGML_V3_OP_RMS_NORM: ggml_v3_compute_forward_rms_norm(params, src0, tensor); break;
        case GGML_V3_OP_RMS_NORM_BACK: ggml_v3_compute_forward_rms_norm_back(params, src0, src1, tensor); break;
        case GGML_V3_OP_GROUP_NORM: ggml_v3_compute_forward_group_norm(params, src0, tensor); break;
        // When src1 is not already in the vec_dot_type of src0's type, the work buffer is sized to
        // hold all of src1 in that type, not just a row per task.
        case GGML_V3_OP_MUL_MAT: ggml_v3_compute_forward_mul_mat(params, src0, src1, tensor); break;
        // The plan takes the matrix type from src[2], which is not passed here; the kernel can
        // reach it only through tensor.
        case GGML_V3_OP_MUL_MAT_ID: ggml_v3_compute_forward_mul_mat_id(params, src0, src1, tensor); break;
        case GGML_V3_OP_OUT_PROD: ggml_v3_compute_forward_out_prod(params, src0, src1, tensor); break;
        case GGML_V3_OP_SCALE: ggml_v3_compute_forward_scale(params, src0, tensor); break;
        case GGML_V3_OP_SET: ggml_v3_compute_forward_set(params, src0, src1, tensor); break;
        case GGML_V3_OP_GET_ROWS: ggml_v3_compute_forward_get_rows(params, src0, src1, tensor); break;
        case GGML_V3_OP_GET_ROWS_BACK: ggml_v3_compute_forward_get_rows_back(params, src0, src1, tensor); break;
        case GGML_V3_OP_DIAG: ggml_v3_compute_forward_diag(params, src0, tensor); break;
        // Both masks use one kernel and differ only in the fill value: minus infinity becomes zero
        // weight in a later soft-max, while 0.0f clears the entries directly.
        case GGML_V3_OP_DIAG_MASK_INF: ggml_v3_compute_forward_diag_mask_f32(params, src0, tensor, -INFINITY); break;
        case GGML_V3_OP_DIAG_MASK_ZERO: ggml_v3_compute_forward_diag_mask_f32(params, src0, tensor, 0.0f); break;
        // Tasks are capped at 4 and at the row count of src0: 8 threads over 3 rows give 3 tasks,
        // and the other workers skip the node.
        case GGML_V3_OP_SOFT_MAX: ggml_v3_compute_forward_soft_max(params, src0, src1, tensor); break;
        case GGML_V3_OP_SOFT_MAX_BACK: ggml_v3_compute_forward_soft_max_back(params, src0, src1, tensor); break;
        case GGML_V3_OP_ROPE:
        case GGML_V3_OP_ROPE_BACK: {
            // Both directions share the kernels; this flag alone tells them whether to rotate
            // forward or back.
            const bool forward = tensor->op == GGML_V3_OP_ROPE;
            if (src0->type == GGML_V3_TYPE_F16) {
                ggml_v3_compute_forward_rope_f16(params, src0, src1, tensor, forward);
            } else if (src0->type == GGML_V3_TYPE_F32) {
                ggml_v3_compute_forward_rope_f32(params, src0, src1, tensor, forward);
            } else {
                GGML_V3_FAIL();
            }
            break;
        }
        case GGML_V3_OP_ALIBI: ggml_v3_compute_forward_alibi(params, src0, tensor); break;
        case GGML_V3_OP_CLAMP: ggml_v3_compute_forward_clamp(params, src0, tensor); break;
        // Scratch covers both operands together: an F16 src0 of 3 x 4 x 2 and an F32 src1 of 10 x
        // 2 need 24 + 20 = 44 half-precision values, 88 bytes before the per-thread spacing.
        case GGML_V3_OP_CONV_TRANSPOSE_1D: ggml_v3_compute_forward_conv_transpose_1d(params, src0, src1, tensor); break;
        case GGML_V3_OP_IM2COL: ggml_v3_compute_forward_im2col(params, src0, src1, tensor); break;
        case GGML_V3_OP_CONV_TRANSPOSE_2D: ggml_v3_compute_forward_conv_transpose_2d(params, src0, src1, tensor); break;
        case GGML_V3_OP_POOL_1D: ggml_v3_compute_forward_pool_1d(params, src0, tensor); break;
        case GGML_V3_OP_POOL_2D: ggml_v3_compute_forward_pool_2d(params, src0, tensor); break;
        case GGML_V3_OP_UPSCALE: ggml_v3_compute_forward_upscale(params, src0, tensor); break;
        case GGML_V3_OP_PAD: ggml_v3_compute_forward_pad(params, src0, tensor); break;
        case GGML_V3_OP_ARGSORT: ggml_v3_compute_forward_argsort(params, src0, tensor); break;
        case GGML_V3_OP_LEAKY_RELU: ggml_v3_compute_forward_leaky_relu(params, src0, tensor); break;
        // The flash kernels get no separate sources and must take their operands from the node, so
        // the source order set when the node was built matters.
        case GGML_V3_OP_FLASH_ATTN: ggml_v3_compute_forward_flash_attn(params, tensor); break;
        case GGML_V3_OP_FLASH_FF: ggml_v3_compute_forward_flash_ff(params, tensor); break;
        case GGML_V3_OP_FLASH_ATTN_BACK: ggml_v3_compute_forward_flash_attn_back(params, tensor); break;
        case GGML_V3_OP_WIN_PART: ggml_v3_compute_forward_win_part(params, src0, tensor); break;
        case GGML_V3_OP_WIN_UNPART: ggml_v3_compute_forward_win_unpart(params, src0, tensor); break;
        case GGML_V3_OP_GET_REL_POS: ggml_v3_compute_forward_get_rel_pos(params, src0, tensor); break;
        case GGML_V3_OP_ADD_REL_POS: ggml_v3_compute_forward_add_rel_pos(params, src0, src1, tensor); break;
        // A second choice, by ggml_v3_get_unary_op, sets the task count: RELU or ABS runs as one
        // task, GELU or SILU on all threads.
        case GGML_V3_OP_UNARY: ggml_v3_compute_forward_unary(params, src0, tensor); break;
        case GGML_V3_OP_MAP_UNARY: ggml_v3_compute_forward_map_unary(params, src0, tensor); break;
        case GGML_V3_OP_MAP_BINARY: ggml_v3_compute_forward_map_binary(params, src0, src1, tensor); break;
        case GGML_V3_OP_MAP_CUSTOM1_F32: ggml_v3_compute_forward_map_custom1_f32(params, tensor); break;
        case GGML_V3_OP_MAP_CUSTOM2_F32: ggml_v3_compute_forward_map_custom2_f32(params, tensor); break;
        case GGML_V3_OP_MAP_CUSTOM3_F32: ggml_v3_compute_forward_map_custom3_f32(params, tensor); break;
        // Unlike the F32 forms, which run as one task, these take their task count from op
        // parameter 2, limited by the thread count: with 8 threads, a request for 4 gives 4 and
        // one for 16 gives 8.
        case GGML_V3_OP_MAP_CUSTOM1: ggml_v3_compute_forward_map_custom1(params, tensor); break;
        case GGML_V3_OP_MAP_CUSTOM2: ggml_v3_compute_forward_map_custom2(params, tensor); break;
        case GGML_V3_OP_MAP_CUSTOM3: ggml_v3_compute_forward_map_custom3(params, tensor); break;
        case GGML_V3_OP_CROSS_ENTROPY_LOSS: ggml_v3_compute_forward_cross_entropy_loss(params, src0, src1, tensor); break;
        case GGML_V3_OP_CROSS_ENTROPY_LOSS_BACK:
            // The third operand is passed straight from the node and is not covered by the backend
            // assertions above.
            ggml_v3_compute_forward_cross_entropy_loss_back(params, src0, src1, tensor->src[2], tensor);
            break;
        case GGML_V3_OP_NONE:
        case GGML_V3_OP_RESHAPE:
        case GGML_V3_OP_VIEW:
        case GGML_V3_OP_PERMUTE:
        case GGML_V3_OP_TRANSPOSE:
            break;
        case GGML_V3_OP_COUNT:
            GGML_V3_FAIL();
        // A new operation needs a case here and one in ggml_v3_get_n_tasks, which planning calls
        // for every node before any kernel runs.
        default:
            // An op of the table whose kernel this build lacks ends here; values past the table do nothing.
            GGML_V3_ASSERT(tensor->op > GGML_V3_OP_COUNT && "no CPU kernel for this op");
            break;
    }
}
