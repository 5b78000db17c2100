// The forward dispatcher: one node, one thread, one phase, handed to the kernel of its op. The
// operand types each op's kernels take (one table, ops/operand-types.cpp, which the graph importer
// reads too) are checked before any kernel runs; a refusal names the op and its operand types.
// Pairs of types a row cannot say (which half sums take which addend, copies between types) are
// refused by their kernels through the same report.
// Also the tables of which ops have an INIT and a FINALIZE pass.
#include "ggml-cpu-impl.h"
#include "ops/operand-types.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <initializer_list>

namespace {

// Value-initialisation sets every entry to false, then the listed ops are switched on, with the op
// number as the index. An op left out of the list therefore counts as having no INIT pass, so a
// kernel that gains such a pass must be added here too.
constexpr ggml_op_flags make_has_init() {
    ggml_op_flags t{};
    for (ggml_op op : {GGML_OP_ACC, GGML_OP_MUL_MAT, GGML_OP_MUL_MAT_ID, GGML_OP_OUT_PROD, GGML_OP_SET,
                       GGML_OP_GET_ROWS_BACK, GGML_OP_DIAG_MASK_INF, GGML_OP_DIAG_MASK_ZERO,
                       GGML_OP_CONV_TRANSPOSE_1D, GGML_OP_CONV_TRANSPOSE_2D, GGML_OP_FLASH_ATTN_BACK,
                       GGML_OP_ADD_REL_POS, GGML_OP_CROSS_ENTROPY_LOSS}) {
        t.v[op] = true;
    }
    return t;
}

// Built like the INIT table, with a single entry. That op is in the INIT list as well, so it is
// the one op marked for both extra passes.
constexpr ggml_op_flags make_has_finalize() {
    ggml_op_flags t{};
    t.v[GGML_OP_CROSS_ENTROPY_LOSS] = true;
    return t;
}

} // namespace

// Constant-initialised, so they hold before any code runs, ggml_init or not.
constexpr ggml_op_flags GGML_OP_HAS_INIT     = make_has_init();
constexpr ggml_op_flags GGML_OP_HAS_FINALIZE = make_has_finalize();

// Builds the report in a fixed buffer and hands it to ggml_abort_assert with the caller's file and
// line, so the message points at the refusing code rather than here. An ADD node with f32 and i32
// sources and an f32 result reads "no CPU kernel for ADD(f32, i32) -> f32".
void ggml_cpu_refuse(const char * file, int line, const ggml_tensor * node) {
    char text[256];
    int  n = 0;
    if (node->op >= 0 && node->op < GGML_OP_COUNT) {
        // ggml_op_desc names a unary node by its sub-op, so that number must be in range before
        // the name is looked up; otherwise the plain word UNARY is printed. The || short-circuits,
        // so ggml_get_unary_op is asked only about nodes whose op is GGML_OP_UNARY.
        const bool is_known_unary =
            node->op != GGML_OP_UNARY || (ggml_get_unary_op(node) >= 0 && ggml_get_unary_op(node) < GGML_UNARY_OP_COUNT);
        n = snprintf(text, sizeof(text), "no CPU kernel for %s(", is_known_unary ? ggml_op_desc(node) : "UNARY");
    } else {
        // An op number outside the enum has no name to look up, so the number itself is printed.
        n = snprintf(text, sizeof(text), "no CPU kernel for op %d(", (int) node->op);
    }
    // The node may be refused because its data is malformed, so a type outside the enum prints as
    // "?" instead of indexing the name table.
    const auto type_text = [](const ggml_tensor * t) {
        return t->type >= 0 && t->type < GGML_TYPE_COUNT ? ggml_type_name(t->type) : "?";
    };
    // snprintf returns the length it wanted to write, not what fitted, so n can pass the buffer
    // size. With n at 250, a 10-character piece makes it 260; the text is cut at 255 characters
    // and the loop ends before text + n or the remaining size goes out of range. The list also
    // stops at the first null source.
    for (int i = 0; i < GGML_MAX_SRC && node->src[i] != nullptr && n < (int) sizeof(text); ++i) {
        n += snprintf(text + n, sizeof(text) - n, "%s%s", i ? ", " : "", type_text(node->src[i]));
    }
    // The same bound applies here: once the operand list has filled the buffer, the result type is
    // left out.
    if (n < (int) sizeof(text)) {
        snprintf(text + n, sizeof(text) - n, ") -> %s", type_text(node));
    }
    ggml_abort_assert(file, line, text);
}

// The range test comes before the table lookup, so an op number outside the enum is reported
// without being used to find a row. Both refusals name the same node, and the report prints either
// the op's name or its number.
void ggml_cpu_check_operand_types(const ggml_tensor * node) {
    if (node->op < 0 || node->op >= GGML_OP_COUNT) {
        GGML_REFUSE(node);
    }
    if (!ggml_op_takes_operand_types(node)) {
        GGML_REFUSE(node);
    }
}

// Runs on each call, so every thread and phase repeats the operand check, even for ops that
// compute nothing. The cases below lean on that check: where a case picks between two kernels by
// type, it tests one type and takes the other branch for whatever else the table admits.
void ggml_compute_forward(const ggml_compute_params * params, ggml_tensor * node, ggml_compute_state * state) {
    GGML_ASSERT(params);
    ggml_cpu_check_operand_types(node);

    switch (node->op) {
        case GGML_OP_NONE:
        case GGML_OP_RESHAPE:
        case GGML_OP_VIEW:
        case GGML_OP_PERMUTE:
        case GGML_OP_TRANSPOSE:
            // The result shares the source's data.
            break;

        // Three ops share one kernel, and node->op still tells them apart inside it.
        case GGML_OP_DUP:
        case GGML_OP_CPY:
        case GGML_OP_CONT:          ggml_compute_forward_dup(params, node); break;
        case GGML_OP_ADD:           ggml_compute_forward_add(params, node); break;
        case GGML_OP_ADD1:          ggml_compute_forward_add1(params, node); break;
        case GGML_OP_ACC:           ggml_compute_forward_acc(params, node); break;
        case GGML_OP_SUB:           ggml_compute_forward_sub(params, node); break;
        case GGML_OP_MUL:           ggml_compute_forward_mul(params, node); break;
        case GGML_OP_DIV:           ggml_compute_forward_div(params, node); break;
        case GGML_OP_SQR:           ggml_compute_forward_sqr(params, node); break;
        case GGML_OP_SQRT:          ggml_compute_forward_sqrt(params, node); break;
        case GGML_OP_LOG:           ggml_compute_forward_log(params, node); break;
        case GGML_OP_SUM:           ggml_compute_forward_sum(params, node); break;
        case GGML_OP_SUM_ROWS:      ggml_compute_forward_sum_rows_f32(params, node); break;
        case GGML_OP_MEAN:          ggml_compute_forward_mean(params, node); break;
        case GGML_OP_ARGMAX:        ggml_compute_forward_argmax(params, node); break;
        case GGML_OP_REPEAT:        ggml_compute_forward_repeat(params, node); break;
        case GGML_OP_REPEAT_BACK:   ggml_compute_forward_repeat_back(params, node); break;
        case GGML_OP_CONCAT:        ggml_compute_forward_concat_f32(params, node); break;
        case GGML_OP_SILU_BACK:     ggml_compute_forward_silu_back(params, node); break;
        case GGML_OP_NORM:          ggml_compute_forward_norm(params, node); break;
        case GGML_OP_RMS_NORM:      ggml_compute_forward_rms_norm(params, node); break;
        case GGML_OP_RMS_NORM_BACK: ggml_compute_forward_rms_norm_back(params, node); break;
        case GGML_OP_GROUP_NORM:    ggml_compute_forward_group_norm(params, node); break;
        // The only kernel that receives state; the others get just params and the node.
        case GGML_OP_MUL_MAT:       ggml_compute_forward_mul_mat(params, node, state); break;
        case GGML_OP_MUL_MAT_ID:    ggml_compute_forward_mul_mat_id(params, node); break;
        case GGML_OP_OUT_PROD:
            // The else branch takes every non-F32 type the operand table lets through. A type
            // newly admitted for this op would reach the quantised kernel with no change here.
            if (node->src[0]->type == GGML_TYPE_F32) {
                ggml_compute_forward_out_prod_f32(params, node);
            } else {
                ggml_compute_forward_out_prod_q_f32(params, node);
            }
            break;
        case GGML_OP_SCALE:         ggml_compute_forward_scale(params, node); break;
        case GGML_OP_SET:           ggml_compute_forward_set(params, node); break;
        case GGML_OP_GET_ROWS:      ggml_compute_forward_get_rows(params, node); break;
        case GGML_OP_GET_ROWS_BACK: ggml_compute_forward_get_rows_back(params, node); break;
        case GGML_OP_DIAG:          ggml_compute_forward_diag_f32(params, node); break;
        // Both mask ops use one kernel and differ only in the fill value. Minus infinity suits
        // scores that go on to a soft max, where exp(-inf) gives a weight of 0; the zero variant
        // simply clears the entries.
        case GGML_OP_DIAG_MASK_INF: ggml_compute_forward_diag_mask_f32(params, node, -INFINITY); break;
        case GGML_OP_DIAG_MASK_ZERO: ggml_compute_forward_diag_mask_f32(params, node, 0.0f); break;
        case GGML_OP_SOFT_MAX:      ggml_compute_forward_soft_max_f32(params, node); break;
        case GGML_OP_SOFT_MAX_BACK: ggml_compute_forward_soft_max_back(params, node); break;
        case GGML_OP_ROPE:
        case GGML_OP_ROPE_BACK: {
            // ROPE and ROPE_BACK share their kernels; the flag is false for ROPE_BACK and is the
            // only difference in the call.
            const bool forward = node->op == GGML_OP_ROPE;
            if (node->src[0]->type == GGML_TYPE_F32) {
                ggml_compute_forward_rope_f32(params, node, forward);
            } else {
                ggml_compute_forward_rope_f16(params, node, forward);
            }
            break;
        }
        case GGML_OP_CLAMP:         ggml_compute_forward_clamp(params, node); break;
        case GGML_OP_CONV_TRANSPOSE_1D:
            if (node->src[0]->type == GGML_TYPE_F32) {
                ggml_compute_forward_conv_transpose_1d_f32(params, node);
            } else {
                ggml_compute_forward_conv_transpose_1d_f16_f32(params, node);
            }
            break;
        case GGML_OP_IM2COL:        ggml_compute_forward_im2col(params, node); break;
        case GGML_OP_CONV_TRANSPOSE_2D: ggml_compute_forward_conv_transpose_2d(params, node); break;
        case GGML_OP_POOL_1D:       ggml_compute_forward_pool_1d(params, node); break;
        case GGML_OP_POOL_2D:       ggml_compute_forward_pool_2d(params, node); break;
        case GGML_OP_UPSCALE:       ggml_compute_forward_upscale(params, node); break;
        case GGML_OP_PAD:           ggml_compute_forward_pad(params, node); break;
        case GGML_OP_ARANGE:        ggml_compute_forward_arange(params, node); break;
        case GGML_OP_TIMESTEP_EMBEDDING: ggml_compute_forward_timestep_embedding(params, node); break;
        case GGML_OP_ARGSORT:       ggml_compute_forward_argsort(params, node); break;
        case GGML_OP_LEAKY_RELU:    ggml_compute_forward_leaky_relu(params, node); break;
        case GGML_OP_FLASH_ATTN_EXT: {
            // The parameter must be 0 or 1, and both values lead to the same kernel. Any other
            // value stops here, before computation starts.
            const int32_t prec = node->op_params[2];
            GGML_ASSERT(prec == 0 || prec == 1);
            ggml_compute_forward_flash_attn_ext_f16(params, node->src[0], node->src[1], node->src[2], node->src[3],
                                                    node);
            break;
        }
        case GGML_OP_FLASH_ATTN_BACK: {
            // The flag is stored as an integer. Without the assert, a stray value such as 7 would
            // pass the t != 0 conversion as true.
            const int32_t t = node->op_params[0];
            GGML_ASSERT(t == 0 || t == 1);
            ggml_compute_forward_flash_attn_back_f32(params, t != 0, node);
            break;
        }
        case GGML_OP_SSM_CONV:      ggml_compute_forward_ssm_conv_f32(params, node); break;
        case GGML_OP_SSM_SCAN:      ggml_compute_forward_ssm_scan_f32(params, node); break;
        case GGML_OP_WIN_PART:      ggml_compute_forward_win_part(params, node); break;
        case GGML_OP_WIN_UNPART:    ggml_compute_forward_win_unpart(params, node); break;
        case GGML_OP_GET_REL_POS:   ggml_compute_forward_get_rel_pos(params, node); break;
        case GGML_OP_ADD_REL_POS:   ggml_compute_forward_add_rel_pos(params, node); break;
        // One op stands for a family of functions; the sub-op kept in the node's parameters says
        // which one applies, so new unary functions need no case here.
        case GGML_OP_UNARY:         ggml_compute_forward_unary(params, node); break;
        case GGML_OP_MAP_UNARY:     ggml_compute_forward_map_unary(params, node); break;
        case GGML_OP_MAP_BINARY:    ggml_compute_forward_map_binary(params, node); break;
        case GGML_OP_MAP_CUSTOM1_F32: ggml_compute_forward_map_custom1_f32(params, node); break;
        case GGML_OP_MAP_CUSTOM2_F32: ggml_compute_forward_map_custom2_f32(params, node); break;
        case GGML_OP_MAP_CUSTOM3_F32: ggml_compute_forward_map_custom3_f32(params, node); break;
        case GGML_OP_MAP_CUSTOM1:   ggml_compute_forward_map_custom1(params, node); break;
        case GGML_OP_MAP_CUSTOM2:   ggml_compute_forward_map_custom2(params, node); break;
        case GGML_OP_MAP_CUSTOM3:   ggml_compute_forward_map_custom3(params, node); break;
        // Marked in both tables above, so this case serves the INIT and FINALIZE phases as well as
        // the computation. The phase travels in params; the switch itself does not look at it.
        case GGML_OP_CROSS_ENTROPY_LOSS: ggml_compute_forward_cross_entropy_loss(params, node); break;
        case GGML_OP_CROSS_ENTROPY_LOSS_BACK: ggml_compute_forward_cross_entropy_loss_back(params, node); break;

        // Out-of-range numbers are already refused by the check at the top, so this catches an op
        // that is in the enum and accepted by the operand table but has no case. Because a default
        // label is present, -Wswitch does not warn about such an op, and the omission shows only
        // at run time.
        case GGML_OP_COUNT:
        default:
            // An op without a kernel must not pass as computed.
            GGML_REFUSE(node);
    }
}
