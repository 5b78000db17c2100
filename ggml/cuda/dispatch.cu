// Which function runs each graph operation on the device, and which nodes the backend accepts:
// a node is supported when the filter's rule admits it and the dispatch has a function for it.
// An operation family joins by one line in ggml_cuda_op_function (and its header's include).
#include "common.cuh"

#include "acc.cuh"
#include "arange.cuh"
#include "argsort.cuh"
#include "binbcast.cuh"
#include "clamp.cuh"
#include "concat.cuh"
#include "cpy.cuh"
#include "diagmask.cuh"
#include "fattn.cuh"
#include "getrows.cuh"
#include "im2col.cuh"
#include "mul-mat.cuh"
#include "norm.cuh"
#include "pad.cuh"
#include "pool2d.cuh"
#include "rope.cuh"
#include "scale.cuh"
#include "softmax.cuh"
#include "sumrows.cuh"
#include "tsembd.cuh"
#include "unary.cuh"
#include "upscale.cuh"

#include <climits>

namespace {

typedef void (*ggml_cuda_op_fn)(ggml_backend_cuda_context & ctx, ggml_tensor * dst);

ggml_cuda_op_fn ggml_cuda_unary_function(enum ggml_unary_op op) {
    switch (op) {
        case GGML_UNARY_OP_GELU:        return ggml_cuda_op_gelu;
        case GGML_UNARY_OP_SILU:        return ggml_cuda_op_silu;
        case GGML_UNARY_OP_GELU_QUICK:  return ggml_cuda_op_gelu_quick;
        case GGML_UNARY_OP_TANH:        return ggml_cuda_op_tanh;
        case GGML_UNARY_OP_RELU:        return ggml_cuda_op_relu;
        case GGML_UNARY_OP_SIGMOID:     return ggml_cuda_op_sigmoid;
        case GGML_UNARY_OP_HARDSIGMOID: return ggml_cuda_op_hardsigmoid;
        case GGML_UNARY_OP_HARDSWISH:   return ggml_cuda_op_hardswish;
        default:
            return nullptr;
    }
}

// The operation function of a node, or null when the backend has none.
ggml_cuda_op_fn ggml_cuda_op_function(const ggml_tensor * dst) {
    switch (dst->op) {
        case GGML_OP_UNARY:
            return ggml_cuda_unary_function(ggml_get_unary_op(dst));
        case GGML_OP_GET_ROWS: return ggml_cuda_op_get_rows;
        case GGML_OP_DUP:      return ggml_cuda_dup;
        case GGML_OP_CONT:     return ggml_cuda_dup;
        case GGML_OP_CPY:      return ggml_cuda_op_cpy;
        case GGML_OP_REPEAT:             return ggml_cuda_op_repeat;
        case GGML_OP_ADD:                return ggml_cuda_op_add;
        case GGML_OP_ACC:                return ggml_cuda_op_acc;
        case GGML_OP_MUL:                return ggml_cuda_op_mul;
        case GGML_OP_DIV:                return ggml_cuda_op_div;
        case GGML_OP_SQR:                return ggml_cuda_op_sqr;
        case GGML_OP_LEAKY_RELU:         return ggml_cuda_op_leaky_relu;
        case GGML_OP_SCALE:              return ggml_cuda_op_scale;
        case GGML_OP_CLAMP:              return ggml_cuda_op_clamp;
        case GGML_OP_NORM:               return ggml_cuda_op_norm;
        case GGML_OP_RMS_NORM:           return ggml_cuda_op_rms_norm;
        case GGML_OP_GROUP_NORM:         return ggml_cuda_op_group_norm;
        case GGML_OP_CONCAT:             return ggml_cuda_op_concat;
        case GGML_OP_UPSCALE:            return ggml_cuda_op_upscale;
        case GGML_OP_PAD:                return ggml_cuda_op_pad;
        case GGML_OP_ARANGE:             return ggml_cuda_op_arange;
        case GGML_OP_TIMESTEP_EMBEDDING: return ggml_cuda_op_timestep_embedding;
        case GGML_OP_DIAG_MASK_INF:      return ggml_cuda_op_diag_mask_inf;
        case GGML_OP_SOFT_MAX:           return ggml_cuda_op_soft_max;
        case GGML_OP_ROPE:               return ggml_cuda_op_rope;
        case GGML_OP_IM2COL:             return ggml_cuda_op_im2col;
        case GGML_OP_POOL_2D:            return ggml_cuda_op_pool2d;
        case GGML_OP_SUM_ROWS:           return ggml_cuda_op_sum_rows;
        case GGML_OP_ARGSORT:            return ggml_cuda_op_argsort;
        case GGML_OP_FLASH_ATTN_EXT:     return ggml_cuda_flash_attn_ext;
        case GGML_OP_MUL_MAT:            return ggml_cuda_mul_mat_computable(dst) ? ggml_cuda_mul_mat : nullptr;
        case GGML_OP_MUL_MAT_ID:         return ggml_cuda_mul_mat_computable(dst) ? ggml_cuda_mul_mat_id : nullptr;
        default:
            return nullptr;
    }
}

bool type_is_one_of(enum ggml_type type, std::initializer_list<enum ggml_type> types) {
    for (enum ggml_type t : types) {
        if (type == t) {
            return true;
        }
    }
    return false;
}

} // namespace

bool ggml_cuda_dispatch(ggml_backend_cuda_context & ctx, ggml_tensor * dst) {
    if (dst->op == GGML_OP_MUL_MAT && dst->src[0]->ne[3] != dst->src[1]->ne[3]) {
        GGML_CUDA_LOG_ERROR("%s: cannot compute %s: src0->ne[3] = %ld, src1->ne[3] = %ld - fallback to CPU\n",
                            "ggml_cuda_compute_forward", dst->name, (long) dst->src[0]->ne[3], (long) dst->src[1]->ne[3]);
        return false;
    }
    const ggml_cuda_op_fn fn = ggml_cuda_op_function(dst);
    if (fn == nullptr) {
        return false;
    }
    fn(ctx, dst);
    return true;
}

// The element-wise kernels index source and node as dense arrays: a view with gaps between its
// rows would be read and written at the wrong places, so such nodes are left to the CPU. They take
// single precision only, and stop the process on anything else.
static bool elementwise_dense(const ggml_tensor * op) {
    return ggml_is_contiguous(op->src[0]) && ggml_is_contiguous(op) && op->src[0]->type == GGML_TYPE_F32 &&
           op->type == GGML_TYPE_F32;
}

// The broadcast launchers stop the process on an operand whose dimension 0 is not unit-stride.
static bool unit_stride_rows(const ggml_tensor * t) {
    return t->nb[0] == ggml_type_size(t->type);
}

// The copy kernels take byte offsets of 32 bits and stop the process on larger tensors.
static bool copy_fits(const ggml_tensor * from, const ggml_tensor * to) {
    return ggml_nbytes(from) <= INT_MAX && ggml_nbytes(to) <= INT_MAX;
}

bool ggml_cuda_op_admitted(int cc, const ggml_tensor * op) {
    const ggml_tensor * src0 = op->src[0];
    const ggml_tensor * src1 = op->src[1];
    switch (op->op) {
        case GGML_OP_NONE:
        case GGML_OP_RESHAPE:
        case GGML_OP_VIEW:
        case GGML_OP_PERMUTE:
        case GGML_OP_TRANSPOSE:
            return true;
        case GGML_OP_ADD:
        case GGML_OP_MUL:
        case GGML_OP_DIV:
            // The broadcast launchers take an F32 src1 and (src0, node) of (F32, F32), (F16, F16) or
            // (F16, F32); other types would stop the process there.
            // Rows may be strided, but each row's elements must be side by side in all three.
            return src1->type == GGML_TYPE_F32 &&
                   (src0->type == GGML_TYPE_F32 ? op->type == GGML_TYPE_F32 :
                    src0->type == GGML_TYPE_F16 && (op->type == GGML_TYPE_F16 || op->type == GGML_TYPE_F32)) &&
                   unit_stride_rows(src0) && unit_stride_rows(src1) && unit_stride_rows(op);
        case GGML_OP_REPEAT:
            return src0->type == GGML_TYPE_F32 && (op->type == GGML_TYPE_F32 || op->type == GGML_TYPE_F16) &&
                   unit_stride_rows(src0) && unit_stride_rows(op);
        case GGML_OP_DUP:
        case GGML_OP_CONT:
            // The copy converts between F32 and F16 only.
            return type_is_one_of(src0->type, { GGML_TYPE_F32, GGML_TYPE_F16 }) &&
                   type_is_one_of(op->type, { GGML_TYPE_F32, GGML_TYPE_F16 }) && copy_fits(src0, op);
        case GGML_OP_IM2COL: {
            // The data's rows are read densely (channel and batch strides are free); output rows go
            // on the grid's y and batch x channels on z.
            const bool is_2D = op->op_params[6] == 1;
            const int64_t ic = src1->ne[is_2D ? 2 : 1];
            const int64_t batch = src1->ne[is_2D ? 3 : 2];
            // The kernel's extents come from an F16 src0; the data is F32.
            if (src0->type != GGML_TYPE_F16 || src1->type != GGML_TYPE_F32 ||
                !type_is_one_of(op->type, { GGML_TYPE_F16, GGML_TYPE_F32 })) {
                return false;
            }
            return src1->nb[0] == sizeof(float) && (!is_2D || src1->nb[1] == src1->ne[0] * sizeof(float)) &&
                   (is_2D ? op->ne[2] : 1) <= CUDA_MAX_GRID_YZ && ic * batch <= CUDA_MAX_GRID_YZ;
        }
        case GGML_OP_SOFT_MAX:
        case GGML_OP_UPSCALE:
            // Their launchers take single precision only.
            return src0->type == GGML_TYPE_F32 && op->type == GGML_TYPE_F32;
        case GGML_OP_ARANGE:
            // The kernel counts in an int and its block count adds 255 to it; the CPU fills longer
            // sequences.
            return op->ne[0] <= INT_MAX - 255;
        case GGML_OP_TIMESTEP_EMBEDDING:
            // One timestep per row of the grid's y, read as neighbouring floats.
            return src0->ne[0] <= CUDA_MAX_GRID_YZ && src0->type == GGML_TYPE_F32 && src0->nb[0] == sizeof(float);
        case GGML_OP_SUM_ROWS:
        case GGML_OP_NORM:
        case GGML_OP_RMS_NORM:
        case GGML_OP_GROUP_NORM:
        case GGML_OP_POOL_2D:
            // Rows (planes) of single precision read at their packed places; the CPU takes strided ones.
            return ggml_is_contiguous(src0) && src0->type == GGML_TYPE_F32 && op->type == GGML_TYPE_F32;
        case GGML_OP_DIAG_MASK_INF:
            return elementwise_dense(op);
        case GGML_OP_ACC:
            // The window is read as a packed array, and the node and the window may have one sample
            // only (the kernel has no window stride for dimension 3).
            if (!ggml_is_contiguous(src1) || op->ne[3] != 1 || src1->ne[3] != 1) {
                return false;
            }
            {
                // The kernel finds a position's plane, row and column by division, which holds for
                // float-aligned windows whose rows lie inside their row stride and planes inside
                // theirs; the CPU places any other window.
                const int32_t * w = op->op_params;
                const int64_t nb1 = w[0] / 4, nb2 = w[1] / 4;
                return w[0] % 4 == 0 && w[1] % 4 == 0 && w[3] % 4 == 0 && nb1 >= src1->ne[0] &&
                       nb2 >= (src1->ne[1] - 1) * nb1 + src1->ne[0];
            }
        case GGML_OP_SQR:
        case GGML_OP_SCALE:
        case GGML_OP_CLAMP:
        case GGML_OP_LEAKY_RELU:
            return elementwise_dense(op);
        case GGML_OP_ARGSORT:
            // One block per row, one thread per column padded to a power of two: longer rows, or
            // more rows than the grid's y holds, are left to the CPU.
            return src0->ne[0] <= 1024 && ggml_nrows(src0) <= CUDA_MAX_GRID_YZ && ggml_is_contiguous(src0) &&
                   src0->type == GGML_TYPE_F32;
        case GGML_OP_PAD:
            // Rows on the grid's y, matrices on its z, and no dimension 3; the source is read densely.
            return op->ne[1] <= CUDA_MAX_GRID_YZ && op->ne[2] <= CUDA_MAX_GRID_YZ && op->ne[3] == 1 &&
                   ggml_is_contiguous(src0) && src0->type == GGML_TYPE_F32;
        case GGML_OP_CONCAT: {
            if (src0->type != GGML_TYPE_F32 || src1->type != GGML_TYPE_F32 || op->type != GGML_TYPE_F32) {
                return false;
            }
            // Contiguous sources are copied whole along dimension 3, else with rows on the grid's y
            // and matrices on z; strided ones with rows on x, matrices on y and dimension 3 on z.
            const bool contiguous = ggml_is_contiguous(src0) && ggml_is_contiguous(src1);
            if (contiguous && op->op_params[0] == 3) {
                return true;
            }
            return op->ne[2] <= CUDA_MAX_GRID_YZ && (contiguous ? op->ne[1] : op->ne[3]) <= CUDA_MAX_GRID_YZ;
        }
        case GGML_OP_MUL_MAT: {
            if (src0->ne[3] != src1->ne[3]) {
                return false;
            }
            // The driver stops the process on a half src1 of several matrices.
            if (src1->type == GGML_TYPE_F16 && src1->ne[2] * src1->ne[3] > 1 && !ggml_cuda_mul_mat_batched_reads(src0, src1)) {
                return false;
            }
            // The lattice formats have no batched matrix-vector path.
            const bool lattice = type_is_one_of(src0->type, {
                GGML_TYPE_IQ2_XXS, GGML_TYPE_IQ2_XS, GGML_TYPE_IQ3_XXS, GGML_TYPE_IQ1_S, GGML_TYPE_IQ4_NL,
                GGML_TYPE_IQ3_S, GGML_TYPE_IQ2_S, GGML_TYPE_IQ4_XS, GGML_TYPE_IQ1_M });
            return !(lattice && src1->ne[1] == 1 && ggml_nrows(src1) > 1);
        }
        case GGML_OP_MUL_MAT_ID:
            // With several tokens the rows of src1 are gathered per expert as packed float rows; the
            // launcher stops the process on rows with gaps or strided elements.
            return op->src[2]->ne[3] == src1->ne[3] &&
                   (src1->ne[2] == 1 || (src1->nb[0] == sizeof(float) && src1->nb[1] == src1->ne[0] * sizeof(float)));
        case GGML_OP_GET_ROWS:
            // The indices of a row of src1 go on the grid's y, its matrices on z.
            if (src1->ne[0] > CUDA_MAX_GRID_YZ || src1->ne[1] * src1->ne[2] > CUDA_MAX_GRID_YZ) {
                return false;
            }
            // Rows and indices are read with neighbouring elements side by side; the launcher stops
            // the process on anything else (a transposed source, say).
            if (src0->nb[0] != ggml_type_size(src0->type) || src1->nb[0] != ggml_type_size(src1->type)) {
                return false;
            }
            return type_is_one_of(src0->type, { GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q4_0, GGML_TYPE_Q4_1,
                                                GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0 });
        case GGML_OP_CPY: {
            const enum ggml_type src0_type = src0->type;
            const enum ggml_type src1_type = src1->type;
            if (!copy_fits(src0, src1)) {
                return false;
            }
            if (src0_type == GGML_TYPE_F32) {
                if (type_is_one_of(src1_type, { GGML_TYPE_F32, GGML_TYPE_F16 })) {
                    return true;
                }
                // Quantising reads each block's 32 values as neighbouring floats of the source.
                const bool runs_dense = ggml_is_contiguous(src0) ||
                                        (src0->nb[0] == sizeof(float) && src0->ne[0] % QK8_0 == 0);
                return runs_dense && type_is_one_of(src1_type, { GGML_TYPE_Q8_0, GGML_TYPE_Q4_0, GGML_TYPE_Q4_1,
                                                                 GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_IQ4_NL });
            }
            return src0_type == GGML_TYPE_F16 && (src1_type == GGML_TYPE_F16 || src1_type == GGML_TYPE_F32);
        }
        case GGML_OP_ROPE: {
            // The ChatGLM form (mode bit 2) has no kernel here, nor frequency factors outside the NeoX
            // form (mode bit 1), nor rows of odd length; the CPU computes them.
            // The rotated dimensions must be whole pairs inside the row: the NeoX kernel turns column
            // k with k + n_dims / 2, past the row with more dimensions than columns, and two of its
            // threads write one column with an odd count. The CPU refuses such nodes.
            const int n_dims = op->op_params[1];
            return ggml_is_contiguous(src0) && (op->op_params[2] & 4) == 0 &&
                   ((op->op_params[2] & 2) != 0 || op->src[2] == nullptr) && src0->ne[0] % 2 == 0 &&
                   n_dims >= 0 && n_dims % 2 == 0 && n_dims <= src0->ne[0];
        }
        case GGML_OP_FLASH_ATTN_EXT: {
            if (src1->ne[1] % FATTN_KQ_STRIDE != 0) {
                return false; // a cache not padded to whole steps is left to the CPU
            }
            // The kernels compute one sequence (no block reads the grid's z) from Q, K and V rows
            // whose elements are side by side; the CPU takes more sequences.
            if (src0->ne[3] != 1 || !unit_stride_rows(src0) || !unit_stride_rows(src1) ||
                !unit_stride_rows(op->src[2])) {
                return false;
            }
            const int64_t head_size = src0->ne[0];
            if (head_size == 128) {
                return true;
            }
            if (head_size == 64 && src1->type == GGML_TYPE_F16) {
                return true;
            }
            return cc >= CC_VOLTA && src1->type == GGML_TYPE_F16 && op->src[2]->type == GGML_TYPE_F16;
        }
        case GGML_OP_UNARY:
            switch (ggml_get_unary_op(op)) {
                case GGML_UNARY_OP_TANH:
                case GGML_UNARY_OP_RELU:
                case GGML_UNARY_OP_SIGMOID:
                case GGML_UNARY_OP_GELU:
                case GGML_UNARY_OP_GELU_QUICK:
                case GGML_UNARY_OP_SILU:
                case GGML_UNARY_OP_HARDSWISH:
                case GGML_UNARY_OP_HARDSIGMOID:
                    return elementwise_dense(op);
                default:
                    return false;
            }
        default:
            return false;
    }
}

bool ggml_cuda_supports_op(int cc, const ggml_tensor * op) {
    if (!ggml_cuda_op_admitted(cc, op)) {
        return false;
    }
    if (op->op == GGML_OP_FLASH_ATTN_EXT && !ggml_cuda_fattn_has_instance(cc, op)) {
        return false;
    }
    return ggml_cuda_is_view_op(op->op) || ggml_cuda_op_function(op) != nullptr;
}
