// The v1 forward dispatcher and the element kernels: two-operand arithmetic, unary functions,
// SUM and MEAN, REPEAT, GELU and NORM, SCALE. Kernels work in the COMPUTE phase only; their checks
// come first, so they fire in the INIT phase already. Rows are found by their three indices, so a
// permuted source is read where its rows are; elements are taken as adjacent floats, as the old
// engines' tensors are (SUM, MEAN and REPEAT, whose sources may be transposed, follow the element
// stride).
#include "ggml_v1-impl.h"

#include <cmath>
#include <cstring>

namespace {

using params_t = struct ggml_v1_compute_params;
using tensor_t = struct ggml_v1_tensor;

float * row_f32(const tensor_t * t, size_t offset_bytes) {
    return reinterpret_cast<float *>(static_cast<char *>(t->data) + offset_bytes);
}

// Byte offset of flat row j. A permuted view's planes are not spaced ne[1] rows apart, so j is
// split into its indices; for evenly spaced rows this is exactly j * nb[1].
size_t row_offset(const tensor_t * t, int j) {
    const int i1 = j % t->ne[1];
    const int i2 = (j / t->ne[1]) % t->ne[2];
    const int i3 = j / (t->ne[1] * t->ne[2]);
    return static_cast<size_t>(i1) * t->nb[1] + static_cast<size_t>(i2) * t->nb[2] + static_cast<size_t>(i3) * t->nb[3];
}

// The tensor whose strides place the results. An in-place node is a view of src0 with packed strides
// of its own; were a permuted src0 written through those, later rows would read values already
// overwritten. Each result goes where src0's strides put its input, so src0 holds the result.
const tensor_t * out_layout(const tensor_t * src0, const tensor_t * dst) {
    return dst->data == src0->data ? src0 : dst;
}

// Two-operand kernels of one task: rows walked in order, each tensor by its own strides.
template <typename Op> void forward_binary_one_task(const params_t * params, const tensor_t * src0, const tensor_t * src1,
                                                   tensor_t * dst, Op op) {
    if (params->type != GGML_V1_TASK_COMPUTE) {
        return;
    }
    const int        n   = ggml_v1_nrows(src0);
    const int        nc  = src0->ne[0];
    const tensor_t * out = out_layout(src0, dst);
    for (int j = 0; j < n; ++j) {
        const float * x = row_f32(src0, row_offset(src0, j));
        const float * y = row_f32(src1, row_offset(src1, j));
        float *       d = row_f32(dst, row_offset(out, j));
        for (int i = 0; i < nc; ++i) {
            d[i] = op(x[i], y[i]);
        }
    }
}

template <typename F> void forward_unary(const params_t * params, const tensor_t * src0, tensor_t * dst, F f) {
    if (params->type != GGML_V1_TASK_COMPUTE) {
        return;
    }
    const int        n   = ggml_v1_nrows(src0);
    const int        nc  = src0->ne[0];
    const tensor_t * out = out_layout(src0, dst);
    for (int j = 0; j < n; ++j) {
        const float * x = row_f32(src0, row_offset(src0, j));
        float *       d = row_f32(dst, row_offset(out, j));
        for (int i = 0; i < nc; ++i) {
            d[i] = f(x[i]);
        }
    }
}

void forward_add(const params_t * params, const tensor_t * src0, const tensor_t * src1, tensor_t * dst) {
    GGML_V1_ASSERT(ggml_v1_are_same_shape(src0, src1) && ggml_v1_are_same_shape(src0, dst));
    if (params->type != GGML_V1_TASK_COMPUTE) {
        return;
    }
    const int        ith = params->ith;
    const int        nth = params->nth;
    const int        n   = ggml_v1_nrows(src0);
    const int        nc  = src0->ne[0];
    const tensor_t * out = out_layout(src0, dst);
    GGML_V1_ASSERT(dst->nb[0] == sizeof(float));
    GGML_V1_ASSERT(src0->nb[0] == sizeof(float));
    if (src1->nb[0] == sizeof(float)) {
        // Floor chunks: the remainder falls to the last thread.
        const int j0 = (n / nth) * ith;
        const int j1 = ith == nth - 1 ? n : j0 + n / nth;
        for (int j = j0; j < j1; ++j) {
            const float * x = row_f32(src0, row_offset(src0, j));
            const float * y = row_f32(src1, row_offset(src1, j));
            float *       d = row_f32(dst, row_offset(out, j));
            for (int i = 0; i < nc; ++i) {
                d[i] = x[i] + y[i];
            }
        }
    } else {
        // src1 is a transposed or permuted view: its elements are strided.
        for (int j = ith; j < n; j += nth) {
            const float * x  = row_f32(src0, row_offset(src0, j));
            float *       d  = row_f32(dst, row_offset(out, j));
            const size_t  y0 = row_offset(src1, j);
            for (int i = 0; i < nc; ++i) {
                d[i] = x[i] + *row_f32(src1, y0 + static_cast<size_t>(i) * src1->nb[0]);
            }
        }
    }
}

// Elements nb0 bytes apart: a transposed source's are not adjacent.
double row_sum(const float * x, int n, size_t nb0 = sizeof(float)) {
    double s = 0.0;
    for (int i = 0; i < n; ++i) {
        s += *reinterpret_cast<const float *>(reinterpret_cast<const char *>(x) + static_cast<size_t>(i) * nb0);
    }
    return s;
}

void forward_sum(const params_t * params, const tensor_t * src0, tensor_t * dst) {
    if (params->type != GGML_V1_TASK_COMPUTE) {
        return;
    }
    float * sum = static_cast<float *>(dst->data);
    *sum        = 0.0f;
    for (int i03 = 0; i03 < src0->ne[3]; ++i03) {
        for (int i02 = 0; i02 < src0->ne[2]; ++i02) {
            for (int i01 = 0; i01 < src0->ne[1]; ++i01) {
                const float * x = row_f32(src0, i01 * src0->nb[1] + i02 * src0->nb[2] + i03 * src0->nb[3]);
                *sum += static_cast<float>(row_sum(x, src0->ne[0], src0->nb[0]));
            }
        }
    }
}

void forward_mean(const params_t * params, const tensor_t * src0, tensor_t * dst) {
    if (params->type != GGML_V1_TASK_COMPUTE) {
        return;
    }
    const float inv_n = 1.0f / static_cast<float>(src0->ne[0]);
    for (int i03 = 0; i03 < src0->ne[3]; ++i03) {
        for (int i02 = 0; i02 < src0->ne[2]; ++i02) {
            for (int i01 = 0; i01 < src0->ne[1]; ++i01) {
                const float * x = row_f32(src0, i01 * src0->nb[1] + i02 * src0->nb[2] + i03 * src0->nb[3]);
                *row_f32(dst, i01 * dst->nb[1] + i02 * dst->nb[2] + i03 * dst->nb[3]) =
                    static_cast<float>(row_sum(x, src0->ne[0], src0->nb[0])) * inv_n;
            }
        }
    }
}

// Tiles every dimension: dst's plane (i2, i3) is a tiling of src0's plane (i2 mod ne02, i3 mod ne03),
// so a repeat onto a 3-D or 4-D shape (the gradient of SUM, for one) fills the whole result.
void forward_repeat(const params_t * params, const tensor_t * src0, tensor_t * dst) {
    if (params->type != GGML_V1_TASK_COMPUTE) {
        return;
    }
    const int nc  = dst->ne[0];
    const int nr  = dst->ne[1];
    const int nc0 = src0->ne[0];
    const int nr0 = src0->ne[1];
    const int ncr = nc / nc0;
    const int nrr = nr / nr0;
    for (int i3 = 0; i3 < dst->ne[3]; ++i3) {
        for (int i2 = 0; i2 < dst->ne[2]; ++i2) {
            const size_t d0 = static_cast<size_t>(i2) * dst->nb[2] + static_cast<size_t>(i3) * dst->nb[3];
            const size_t s0 = static_cast<size_t>(i2 % src0->ne[2]) * src0->nb[2] +
                              static_cast<size_t>(i3 % src0->ne[3]) * src0->nb[3];
            for (int i = 0; i < nrr; ++i) {
                for (int j = 0; j < ncr; ++j) {
                    for (int k = 0; k < nr0; ++k) {
                        float * const out = row_f32(dst, d0 + static_cast<size_t>(i * nr0 + k) * dst->nb[1] +
                                                             static_cast<size_t>(j * nc0) * dst->nb[0]);
                        const size_t  row = s0 + static_cast<size_t>(k) * src0->nb[1];
                        if (src0->nb[0] == sizeof(float)) {
                            memcpy(out, row_f32(src0, row), static_cast<size_t>(nc0) * sizeof(float));
                        } else {
                            // A transposed source: its elements lie a row stride apart.
                            for (int e = 0; e < nc0; ++e) {
                                out[e] = *row_f32(src0, row + static_cast<size_t>(e) * src0->nb[0]);
                            }
                        }
                    }
                }
            }
        }
    }
}

// Even chunks: dr = ceil(nr / nth) rows per thread.
void even_chunk(const params_t * params, int nr, int & r0, int & r1) {
    const int dr = (nr + params->nth - 1) / params->nth;
    r0           = dr * params->ith;
    r1           = r0 + dr < nr ? r0 + dr : nr;
}

void forward_gelu(const params_t * params, const tensor_t * src0, tensor_t * dst) {
    GGML_V1_ASSERT(ggml_v1_is_contiguous(src0));
    GGML_V1_ASSERT(ggml_v1_is_contiguous(dst));
    GGML_V1_ASSERT(ggml_v1_are_same_shape(src0, dst));
    if (params->type != GGML_V1_TASK_COMPUTE) {
        return;
    }
    int r0 = 0;
    int r1 = 0;
    even_chunk(params, ggml_v1_nrows(src0), r0, r1);
    for (int i1 = r0; i1 < r1; ++i1) {
        const float * x = row_f32(src0, static_cast<size_t>(i1) * src0->nb[1]);
        float *       y = row_f32(dst, static_cast<size_t>(i1) * dst->nb[1]);
        for (int i = 0; i < src0->ne[0]; ++i) {
            y[i] = ggml_v1_lookup_fp16(ggml_v1_table_gelu_f16[ggml_v1_fp32_to_fp16(x[i])]);
        }
    }
}

void forward_norm(const params_t * params, const tensor_t * src0, tensor_t * dst) {
    GGML_V1_ASSERT(ggml_v1_are_same_shape(src0, dst));
    if (params->type != GGML_V1_TASK_COMPUTE) {
        return;
    }
    GGML_V1_ASSERT(src0->nb[0] == sizeof(float));
    const double     eps = 1e-5f;
    const int        n   = src0->ne[0];
    const tensor_t * out = out_layout(src0, dst);
    for (int i03 = 0; i03 < src0->ne[3]; ++i03) {
        for (int i02 = 0; i02 < src0->ne[2]; ++i02) {
            for (int i01 = params->ith; i01 < src0->ne[1]; i01 += params->nth) {
                const float * x = row_f32(src0, i01 * src0->nb[1] + i02 * src0->nb[2] + i03 * src0->nb[3]);
                float *       y = row_f32(dst, i01 * out->nb[1] + i02 * out->nb[2] + i03 * out->nb[3]);
                const double  mean = row_sum(x, n) / n;
                double        sum2 = 0.0;
                for (int i = 0; i < n; ++i) {
                    const double v = x[i] - mean;
                    y[i]           = static_cast<float>(v);
                    sum2 += v * v;
                }
                const float scale = static_cast<float>(1.0 / std::sqrt(sum2 / n + eps));
                for (int i = 0; i < n; ++i) {
                    y[i] *= scale;
                }
            }
        }
    }
}

// A SCALE node is a view of its input: dst's data is src0's, scaled in place.
void forward_scale(const params_t * params, const tensor_t * src0, const tensor_t * src1, tensor_t * dst) {
    GGML_V1_ASSERT(ggml_v1_is_contiguous(src0));
    GGML_V1_ASSERT(ggml_v1_is_contiguous(dst));
    GGML_V1_ASSERT(ggml_v1_are_same_shape(src0, dst));
    GGML_V1_ASSERT(ggml_v1_is_scalar(src1));
    if (params->type != GGML_V1_TASK_COMPUTE) {
        return;
    }
    const float v  = *static_cast<const float *>(src1->data);
    int         r0 = 0;
    int         r1 = 0;
    even_chunk(params, ggml_v1_nrows(src0), r0, r1);
    for (int i1 = r0; i1 < r1; ++i1) {
        float * y = row_f32(dst, static_cast<size_t>(i1) * dst->nb[1]);
        for (int i = 0; i < src0->ne[0]; ++i) {
            y[i] *= v;
        }
    }
}

// Every F32-only case: other types of the enumeration stop, values beyond it do nothing.
bool is_f32_case(const tensor_t * t) {
    if (t->type == GGML_V1_TYPE_F32) {
        return true;
    }
    if (t->type <= GGML_V1_TYPE_COUNT) {
        GGML_V1_ASSERT(false);
    }
    return false;
}

using binary_f = float (*)(float, float);
using unary_f  = float (*)(float);

binary_f binary_fn(enum ggml_v1_op op) {
    switch (op) {
        case GGML_V1_OP_SUB: return [](float x, float y) { return x - y; };
        case GGML_V1_OP_MUL: return [](float x, float y) { return x * y; };
        default: return [](float x, float y) { return x / y; };
    }
}

// SGN, STEP and RELU give +0 for NaN and for either zero.
unary_f unary_fn(enum ggml_v1_op op) {
    switch (op) {
        case GGML_V1_OP_SQR: return [](float x) { return x * x; };
        case GGML_V1_OP_SQRT: return [](float x) { return std::sqrt(x); };
        case GGML_V1_OP_ABS: return [](float x) { return std::fabs(x); };
        case GGML_V1_OP_SGN: return [](float x) { return x > 0.0f ? 1.0f : x < 0.0f ? -1.0f : 0.0f; };
        case GGML_V1_OP_NEG: return [](float x) { return -x; };
        case GGML_V1_OP_STEP: return [](float x) { return x > 0.0f ? 1.0f : 0.0f; };
        default: return [](float x) { return x > 0.0f ? x : 0.0f; };
    }
}

} // namespace

void ggml_v1_compute_forward(const struct ggml_v1_compute_params * params, struct ggml_v1_tensor * tensor) {
    tensor_t * const src0 = tensor->src0;
    tensor_t * const src1 = tensor->src1;
    switch (tensor->op) {
        case GGML_V1_OP_NONE:
        case GGML_V1_OP_RESHAPE:
        case GGML_V1_OP_VIEW:
        case GGML_V1_OP_PERMUTE:
        case GGML_V1_OP_TRANSPOSE: break;
        case GGML_V1_OP_DUP:
        case GGML_V1_OP_CPY:
            if (src0->type == GGML_V1_TYPE_F16) {
                ggml_v1_compute_forward_dup_f16(params, src0, tensor);
            } else if (src0->type == GGML_V1_TYPE_F32) {
                ggml_v1_compute_forward_dup_f32(params, src0, tensor);
            } else if (src0->type <= GGML_V1_TYPE_COUNT) {
                GGML_V1_ASSERT(false);
            }
            break;
        case GGML_V1_OP_ADD:
            if (is_f32_case(src0)) {
                forward_add(params, src0, src1, tensor);
            }
            break;
        case GGML_V1_OP_SUB:
        case GGML_V1_OP_MUL:
        case GGML_V1_OP_DIV:
            if (is_f32_case(src0)) {
                forward_binary_one_task(params, src0, src1, tensor, binary_fn(tensor->op));
            }
            break;
        case GGML_V1_OP_SQR:
        case GGML_V1_OP_SQRT:
        case GGML_V1_OP_ABS:
        case GGML_V1_OP_SGN:
        case GGML_V1_OP_NEG:
        case GGML_V1_OP_STEP:
        case GGML_V1_OP_RELU:
            if (is_f32_case(src0)) {
                forward_unary(params, src0, tensor, unary_fn(tensor->op));
            }
            break;
        case GGML_V1_OP_SUM:
            if (is_f32_case(src0)) {
                forward_sum(params, src0, tensor);
            }
            break;
        case GGML_V1_OP_MEAN:
            if (is_f32_case(src0)) {
                forward_mean(params, src0, tensor);
            }
            break;
        case GGML_V1_OP_REPEAT:
            if (is_f32_case(src0)) {
                forward_repeat(params, src0, tensor);
            }
            break;
        case GGML_V1_OP_GELU:
            if (is_f32_case(src0)) {
                forward_gelu(params, src0, tensor);
            }
            break;
        case GGML_V1_OP_NORM:
            if (is_f32_case(src0)) {
                forward_norm(params, src0, tensor);
            }
            break;
        case GGML_V1_OP_SCALE:
            if (is_f32_case(src0)) {
                forward_scale(params, src0, src1, tensor);
            }
            break;
        case GGML_V1_OP_MUL_MAT: ggml_v1_compute_forward_mul_mat(params, src0, src1, tensor); break;
        case GGML_V1_OP_GET_ROWS: ggml_v1_compute_forward_get_rows(params, src0, src1, tensor); break;
        case GGML_V1_OP_DIAG_MASK_INF:
            if (is_f32_case(src0)) {
                ggml_v1_compute_forward_diag_mask_inf(params, src0, src1, tensor);
            }
            break;
        case GGML_V1_OP_SOFT_MAX:
            if (is_f32_case(src0)) {
                ggml_v1_compute_forward_soft_max(params, src0, tensor);
            }
            break;
        case GGML_V1_OP_ROPE: ggml_v1_compute_forward_rope(params, src0, src1, tensor); break;
        case GGML_V1_OP_CONV_1D_1S: ggml_v1_compute_forward_conv_1d_1s(params, src0, src1, tensor); break;
        case GGML_V1_OP_CONV_1D_2S: ggml_v1_compute_forward_conv_1d_2s(params, src0, src1, tensor); break;
        case GGML_V1_OP_FLASH_ATTN: {
            const int32_t t = ggml_v1_get_i32_1d(tensor->opt[1], 0);
            GGML_V1_ASSERT(t == 0 || t == 1);
            ggml_v1_compute_forward_flash_attn(params, src0, src1, tensor->opt[0], t != 0, tensor);
            break;
        }
        case GGML_V1_OP_FLASH_FF:
            ggml_v1_compute_forward_flash_ff(params, src0, src1, tensor->opt[0], tensor->opt[1], tensor->opt[2], tensor);
            break;
        case GGML_V1_OP_COUNT: GGML_V1_ASSERT(false);
    }
}
