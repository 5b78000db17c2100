// The v2 forward dispatcher: routes one node, for one phase and thread, to the kernel of its
// operation after the type test the operation table gives ("false" for a type it does not route).
// Layout operations (NONE, RESHAPE, VIEW, PERMUTE, TRANSPOSE) compute nothing: their data is their
// source's.
#include "kernels/v2-kernels.h"

#include <cmath>
#include <cstring>

namespace {

// Element-wise and row kernels of the table take F32 only.
void require_f32(const struct ggml_v2_tensor * t) {
    // The test covers the one tensor it is given, here src0 each time. The types of src1 and of
    // the destination go unchecked to the kernel, so a kernel with several operands has to look at
    // those itself.
    if (t->type != GGML_V2_TYPE_F32) {
        GGML_V2_FAIL();
    }
}

// Reads a function pointer out of a tensor's data, where the mapping operations carry it as plain
// bytes. Fn has to be the exact pointer type that was stored, as nothing here can check it, and
// the data must hold at least sizeof(Fn) bytes.
template <typename Fn> Fn function_of(const struct ggml_v2_tensor * addr) {
    Fn fun;
    // memcpy rather than a cast and a read, since the data pointer promises neither the type nor
    // the alignment of a function pointer.
    memcpy(&fun, addr->data, sizeof(fun));
    return fun;
}

} // namespace

// Called once per phase and per taking-part thread, with params naming both; the node itself is
// the destination passed to the kernel. The operands are fetched before the switch whatever the
// operation, so those an operation does not use may be null and are simply not passed on.
void ggml_v2_compute_forward(struct ggml_v2_compute_params * params, struct ggml_v2_tensor * tensor) {
    GGML_V2_ASSERT(params != NULL);
    const struct ggml_v2_tensor * src0 = tensor->src0;
    const struct ggml_v2_tensor * src1 = tensor->src1;
    const struct ggml_v2_tensor * opt0 = tensor->opt[0];

    switch (tensor->op) {
        // One kernel serves all three. The node is the destination in each case, so the second
        // operand of CPY is not handed over.
        case GGML_V2_OP_DUP:
        case GGML_V2_OP_CPY:
        case GGML_V2_OP_CONT: ggml_v2_compute_forward_dup(params, src0, tensor); break;
        // No F32 test for ADD and ADD1: a quantized src0 may reach these kernels, and plan_node
        // reserves a row of floats per thread for that case.
        case GGML_V2_OP_ADD: ggml_v2_compute_forward_add(params, src0, src1, tensor); break;
        case GGML_V2_OP_ADD1: ggml_v2_compute_forward_add1(params, src0, src1, tensor); break;
        // The third operand travels in opt[0], src0 and src1 being taken; SET and GET_ROWS_BACK
        // below do the same.
        case GGML_V2_OP_ACC:
            require_f32(src0);
            ggml_v2_compute_forward_acc(params, src0, src1, opt0, tensor);
            break;
        case GGML_V2_OP_SUB: require_f32(src0); ggml_v2_compute_forward_sub(params, src0, src1, tensor); break;
        case GGML_V2_OP_MUL: require_f32(src0); ggml_v2_compute_forward_mul(params, src0, src1, tensor); break;
        case GGML_V2_OP_DIV: require_f32(src0); ggml_v2_compute_forward_div(params, src0, src1, tensor); break;
        case GGML_V2_OP_SQR: require_f32(src0); ggml_v2_compute_forward_sqr(params, src0, tensor); break;
        case GGML_V2_OP_SQRT: require_f32(src0); ggml_v2_compute_forward_sqrt(params, src0, tensor); break;
        case GGML_V2_OP_LOG: require_f32(src0); ggml_v2_compute_forward_log(params, src0, tensor); break;
        case GGML_V2_OP_SUM: require_f32(src0); ggml_v2_compute_forward_sum(params, src0, tensor); break;
        case GGML_V2_OP_SUM_ROWS: require_f32(src0); ggml_v2_compute_forward_sum_rows(params, src0, tensor); break;
        case GGML_V2_OP_MEAN: require_f32(src0); ggml_v2_compute_forward_mean(params, src0, tensor); break;
        case GGML_V2_OP_REPEAT: require_f32(src0); ggml_v2_compute_forward_repeat(params, src0, tensor); break;
        case GGML_V2_OP_ABS: require_f32(src0); ggml_v2_compute_forward_abs(params, src0, tensor); break;
        case GGML_V2_OP_SGN: require_f32(src0); ggml_v2_compute_forward_sgn(params, src0, tensor); break;
        case GGML_V2_OP_NEG: require_f32(src0); ggml_v2_compute_forward_neg(params, src0, tensor); break;
        case GGML_V2_OP_STEP: require_f32(src0); ggml_v2_compute_forward_step(params, src0, tensor); break;
        case GGML_V2_OP_RELU: require_f32(src0); ggml_v2_compute_forward_relu(params, src0, tensor); break;
        case GGML_V2_OP_GELU: require_f32(src0); ggml_v2_compute_forward_gelu(params, src0, tensor); break;
        case GGML_V2_OP_SILU: require_f32(src0); ggml_v2_compute_forward_silu(params, src0, tensor); break;
        case GGML_V2_OP_SILU_BACK: ggml_v2_compute_forward_silu_back(params, src0, src1, tensor); break;
        case GGML_V2_OP_NORM: require_f32(src0); ggml_v2_compute_forward_norm(params, src0, tensor); break;
        case GGML_V2_OP_RMS_NORM: require_f32(src0); ggml_v2_compute_forward_rms_norm(params, src0, tensor); break;
        case GGML_V2_OP_RMS_NORM_BACK:
            require_f32(src0);
            ggml_v2_compute_forward_rms_norm_back(params, src0, src1, tensor);
            break;
        // Untested here because several type pairs are valid. plan_node has already sized the work
        // buffer by the pair and stops on one it does not know.
        case GGML_V2_OP_MUL_MAT: ggml_v2_compute_forward_mul_mat(params, src0, src1, tensor); break;
        case GGML_V2_OP_SCALE: require_f32(src0); ggml_v2_compute_forward_scale(params, src0, src1, tensor); break;
        case GGML_V2_OP_SET: ggml_v2_compute_forward_set(params, src0, src1, opt0, tensor); break;
        case GGML_V2_OP_GET_ROWS: ggml_v2_compute_forward_get_rows(params, src0, src1, tensor); break;
        case GGML_V2_OP_GET_ROWS_BACK: ggml_v2_compute_forward_get_rows_back(params, src0, src1, opt0, tensor); break;
        case GGML_V2_OP_DIAG: require_f32(src0); ggml_v2_compute_forward_diag(params, src0, tensor); break;
        // Both mask operations run one kernel and differ in the value passed. Minus infinity suits
        // a following soft max, where exp(-inf) gives a weight of 0; the other variant passes
        // plain 0.
        case GGML_V2_OP_DIAG_MASK_INF:
            require_f32(src0);
            ggml_v2_compute_forward_diag_mask(params, src0, src1, tensor, -INFINITY);
            break;
        case GGML_V2_OP_DIAG_MASK_ZERO:
            require_f32(src0);
            ggml_v2_compute_forward_diag_mask(params, src0, src1, tensor, 0.0f);
            break;
        case GGML_V2_OP_SOFT_MAX: require_f32(src0); ggml_v2_compute_forward_soft_max(params, src0, tensor); break;
        case GGML_V2_OP_ROPE: ggml_v2_compute_forward_rope(params, src0, src1, tensor); break;
        case GGML_V2_OP_ROPE_BACK: ggml_v2_compute_forward_rope_back(params, src0, src1, tensor); break;
        case GGML_V2_OP_ALIBI: ggml_v2_compute_forward_alibi(params, src0, src1, tensor); break;
        case GGML_V2_OP_CONV_1D_1S: ggml_v2_compute_forward_conv_1d_1s(params, src0, src1, tensor); break;
        case GGML_V2_OP_CONV_1D_2S: ggml_v2_compute_forward_conv_1d_2s(params, src0, src1, tensor); break;
        // The braces give t a scope of its own; without them the later case labels would jump past
        // its initialisation, which C++ rejects.
        case GGML_V2_OP_FLASH_ATTN: {
            // The mask flag is tested before the type of q.
            const int32_t t = ggml_v2_get_i32_1d(tensor->opt[1], 0);
            // The flag is a one-value tensor and must be exactly 0 or 1: a 2 stops here instead of
            // passing for true.
            GGML_V2_ASSERT(t == 0 || t == 1);
            ggml_v2_compute_forward_flash_attn(params, src0, src1, opt0, t != 0, tensor);
            break;
        }
        // Takes five operands, so all of opt[0] to opt[2] are in use besides src0 and src1.
        case GGML_V2_OP_FLASH_FF:
            ggml_v2_compute_forward_flash_ff(params, src0, src1, opt0, tensor->opt[1], tensor->opt[2], tensor);
            break;
        // opt0 is no numeric operand here: its data holds the callback's address, unpacked on
        // every call, and so once per phase.
        case GGML_V2_OP_MAP_UNARY:
            require_f32(src0);
            ggml_v2_compute_forward_map_unary(params, src0, tensor, function_of<ggml_v2_unary_op_f32_t>(opt0));
            break;
        // The template argument must name the binary callback type. Taking the unary one would
        // still compile inside function_of, but would not match what the kernel expects.
        case GGML_V2_OP_MAP_BINARY:
            require_f32(src0);
            ggml_v2_compute_forward_map_binary(params, src0, src1, tensor, function_of<ggml_v2_binary_op_f32_t>(opt0));
            break;
        // These are listed by name because the default branch would stop on them: they lie below
        // GGML_V2_OP_COUNT. The graph loop still sends them through all three phases, and each
        // returns at once.
        case GGML_V2_OP_NONE:
        case GGML_V2_OP_RESHAPE:
        case GGML_V2_OP_VIEW:
        case GGML_V2_OP_PERMUTE:
        case GGML_V2_OP_TRANSPOSE: break;
        // The end marker of the enum and not an operation, so a node that carries it is malformed.
        case GGML_V2_OP_COUNT: GGML_V2_FAIL();
        default:
            // A value beyond the table does nothing; an operation of the table whose kernel this
            // build lacks stops rather than leaving dst unwritten.
            if (tensor->op < GGML_V2_OP_COUNT) {
                GGML_V2_FAIL();
            }
            break;
    }
}
