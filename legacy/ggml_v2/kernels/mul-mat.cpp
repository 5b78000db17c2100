// The v2 matrix product (MUL_MAT): dst(i01, i11) = row i01 of src0 . row i11 of src1 per plane, for
// F32, F16 and quantised src0 against F32 src1. Each kernel first offers the whole product to the GPU
// path the layout switch names; on the CPU the rows of src0 are divided among the threads, and src1
// is converted once in INIT (to halves, or to the 8-bit blocks of the weight type's dot product) so
// that the inner loops stream each thread's weights against one converted copy.
// Strides and offsets are 32-bit ints, as the library has always computed them: every operand stays
// below 2 GiB.
#include "kernels/v2-kernels.h"

#include "ggml_v2-cuda.h"
#include "kernels/vec.h"

namespace {

// The operands' extents and strides under the names the assertions print.
#define GGML_V2_MUL_MAT_LOCALS                                                                                  \
    const int ne00 = int(src0->ne[0]), ne01 = int(src0->ne[1]), ne02 = int(src0->ne[2]), ne03 = int(src0->ne[3]); \
    const int ne10 = int(src1->ne[0]), ne11 = int(src1->ne[1]), ne12 = int(src1->ne[2]), ne13 = int(src1->ne[3]); \
    const int ne0 = int(dst->ne[0]), ne1 = int(dst->ne[1]), ne2 = int(dst->ne[2]), ne3 = int(dst->ne[3]);       \
    const int nb00 = int(src0->nb[0]), nb01 = int(src0->nb[1]), nb02 = int(src0->nb[2]), nb03 = int(src0->nb[3]); \
    const int nb10 = int(src1->nb[0]), nb11 = int(src1->nb[1]), nb12 = int(src1->nb[2]), nb13 = int(src1->nb[3]); \
    const int nb0 = int(dst->nb[0]), nb1 = int(dst->nb[1]), nb2 = int(dst->nb[2]), nb3 = int(dst->nb[3]);       \
    (void) ne00; (void) ne01; (void) ne02; (void) ne03; (void) ne10; (void) ne11; (void) ne12; (void) ne13;      \
    (void) ne0; (void) ne1; (void) ne2; (void) ne3; (void) nb00; (void) nb01; (void) nb02; (void) nb03;          \
    (void) nb10; (void) nb11; (void) nb12; (void) nb13; (void) nb0; (void) nb1; (void) nb2; (void) nb3

// The GPU route: when the layer takes the product, graph execution runs the node on one thread and
// the whole product is computed in COMPUTE on thread 0; every other call returns. True when taken.
bool offered_to_gpu(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                    const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst) {
    if (!ggml_v2_cuda_can_mul_mat(src0, src1, dst)) {
        return false;
    }
    if (params->ith == 0 && params->type == GGML_V2_TASK_COMPUTE) {
        if (quants_unshuffled) {
            ggml_v2_cuda_mul_mat(src0, src1, dst, params->wdata, params->wsize);
        } else {
            ggml_v2_cuda_mul_mat_legacy(src0, src1, dst, params->wdata, params->wsize);
        }
    }
    return true;
}

// The checks the F16 and quantised kernels share, in the order they print.
#define GGML_V2_MUL_MAT_PLANES_AND_STRIDES \
    GGML_V2_ASSERT(ne02 == ne12);          \
    GGML_V2_ASSERT(ne03 == ne13);          \
    GGML_V2_ASSERT(ne2 == ne12);           \
    GGML_V2_ASSERT(ne3 == ne13)

#define GGML_V2_MUL_MAT_DST_ORDER            \
    GGML_V2_ASSERT(nb0 == sizeof(float));    \
    GGML_V2_ASSERT(nb0 <= nb1);              \
    GGML_V2_ASSERT(nb1 <= nb2);              \
    GGML_V2_ASSERT(nb2 <= nb3);              \
    GGML_V2_ASSERT(ne0 == ne01);             \
    GGML_V2_ASSERT(ne1 == ne11)

} // namespace

void ggml_v2_compute_forward_mul_mat_f32(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                         const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst) {
    GGML_V2_MUL_MAT_LOCALS;
    if (offered_to_gpu(params, src0, src1, dst) || params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }
    const auto   rows = ggml_v2_chunk_rows(ne01 * ne02 * ne03, params->ith, params->nth);
    const char * x    = static_cast<const char *>(src0->data);
    const char * y    = static_cast<const char *>(src1->data);
    char *       d    = static_cast<char *>(dst->data);
    for (int ir = rows.ir0; ir < rows.ir1; ++ir) {
        const ggml_v2_row_coords r = ggml_v2_unflatten_row(ir, ne01, ne02);
        const auto * x_row = reinterpret_cast<const float *>(x + r.i1 * nb01 + r.i2 * nb02 + r.i3 * nb03);
        for (int i11 = 0; i11 < ne11; ++i11) {
            auto *       out   = reinterpret_cast<float *>(d + r.i1 * nb0 + i11 * nb1 + r.i2 * nb2 + r.i3 * nb3);
            const char * y_row = y + i11 * nb11 + r.i2 * nb12 + r.i3 * nb13;
            if (nb00 != sizeof(float) || nb10 != sizeof(float)) {
                // A transposed or permuted operand (the constructor refuses only a transposed src0):
                // its row is not packed, so every value is read at its stride.
                double sum = 0.0;
                for (int k = 0; k < ne00; ++k) {
                    sum += double(*reinterpret_cast<const float *>(reinterpret_cast<const char *>(x_row) + k * nb00)) *
                           *reinterpret_cast<const float *>(y_row + k * nb10);
                }
                *out = float(sum);
                continue;
            }
            ggml_v2_vec_dot_f32(ne00, out, x_row, reinterpret_cast<const float *>(y_row));
        }
    }
}

void ggml_v2_compute_forward_mul_mat_f16_f32(const struct ggml_v2_compute_params * params,
                                             const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1,
                                             struct ggml_v2_tensor * dst) {
    GGML_V2_MUL_MAT_LOCALS;
    GGML_V2_MUL_MAT_PLANES_AND_STRIDES;
    GGML_V2_ASSERT(nb00 == sizeof(ggml_v2_fp16_t));
    GGML_V2_MUL_MAT_DST_ORDER;
    if (offered_to_gpu(params, src0, src1, dst)) {
        return;
    }
    auto * wdata = static_cast<ggml_v2_fp16_t *>(params->wdata);
    if (params->type == GGML_V2_TASK_INIT) {
        // src1 may be strided in every dimension: gathered element by element.
        const char * y  = static_cast<const char *>(src1->data);
        size_t       id = 0;
        for (int i13 = 0; i13 < ne13; ++i13) {
            for (int i12 = 0; i12 < ne12; ++i12) {
                for (int i11 = 0; i11 < ne11; ++i11) {
                    for (int i10 = 0; i10 < ne10; ++i10) {
                        wdata[id++] = ggml_v2_to_fp16(
                            *reinterpret_cast<const float *>(y + i10 * nb10 + i11 * nb11 + i12 * nb12 + i13 * nb13));
                    }
                }
            }
        }
        GGML_V2_ASSERT(id*sizeof(ggml_v2_fp16_t) <= params->wsize);
        return;
    }
    if (params->type == GGML_V2_TASK_FINALIZE) {
        return;
    }
    const auto   rows = ggml_v2_chunk_rows(ne01 * ne02 * ne03, params->ith, params->nth);
    const char * x    = static_cast<const char *>(src0->data);
    char *       d    = static_cast<char *>(dst->data);
    for (int ir = rows.ir0; ir < rows.ir1; ++ir) {
        const ggml_v2_row_coords r = ggml_v2_unflatten_row(ir, ne01, ne02);
        const auto * x_row = reinterpret_cast<const ggml_v2_fp16_t *>(x + r.i1 * nb01 + r.i2 * nb02 + r.i3 * nb03);
        const ggml_v2_fp16_t * y_rows = wdata + (r.i2 * ne11 + r.i3 * ne12 * ne11) * ne00;
        // dst rows are written as if packed: only nb0 and the order of the strides are checked.
        auto * d_col = reinterpret_cast<float *>(d + r.i1 * 4 + r.i2 * nb2 + r.i3 * nb3);
        for (int i11 = 0; i11 < ne11; ++i11) {
            ggml_v2_vec_dot_f16(ne00, d_col + ne0 * i11, x_row, y_rows + i11 * ne00);
        }
    }
}

void ggml_v2_compute_forward_mul_mat_q_f32(const struct ggml_v2_compute_params * params,
                                           const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1,
                                           struct ggml_v2_tensor * dst) {
    GGML_V2_MUL_MAT_LOCALS;
    const enum ggml_v2_type type = src0->type;
    GGML_V2_MUL_MAT_PLANES_AND_STRIDES;
    GGML_V2_ASSERT(nb00 == (int) GGML_V2_TYPE_SIZE[type]);
    GGML_V2_ASSERT(nb10 == sizeof(float));
    GGML_V2_MUL_MAT_DST_ORDER;
    if (offered_to_gpu(params, src0, src1, dst)) {
        return;
    }
    const ggml_v2_quantize_fns fns = ggml_v2_get_quantize_fns(type);
    // A type the active layout has no product for (Q4_2 or Q4_3 read as newer blocks, an activation
    // format as weights) has nothing to compute with: stop rather than write nothing.
    GGML_V2_ASSERT(fns.quantize_row_q_dot != NULL && fns.vec_dot_q != NULL);
    const enum ggml_v2_type vdt = fns.vec_dot_type;
    char * wdata = static_cast<char *>(params->wdata);
    if (params->type == GGML_V2_TASK_INIT) {
        const size_t row_size = size_t(ne10) * GGML_V2_TYPE_SIZE[vdt] / GGML_V2_BLCK_SIZE[vdt];
        const char * y = static_cast<const char *>(src1->data);
        char *       w = wdata;
        for (int i13 = 0; i13 < ne13; ++i13) {
            for (int i12 = 0; i12 < ne12; ++i12) {
                for (int i11 = 0; i11 < ne11; ++i11) {
                    fns.quantize_row_q_dot(reinterpret_cast<const float *>(y + i11 * nb11 + i12 * nb12 + i13 * nb13), w,
                                           ne10);
                    w += row_size;
                }
            }
        }
        return;
    }
    if (params->type == GGML_V2_TASK_FINALIZE || ne11 < 1) {
        return;
    }
    const size_t row_size = size_t(ne00) * GGML_V2_TYPE_SIZE[vdt] / GGML_V2_BLCK_SIZE[vdt];
    const auto   rows = ggml_v2_chunk_rows(ne01 * ne02 * ne03, params->ith, params->nth);
    const char * x    = static_cast<const char *>(src0->data);
    char *       d    = static_cast<char *>(dst->data);
    for (int ir = rows.ir0; ir < rows.ir1; ++ir) {
        const ggml_v2_row_coords r = ggml_v2_unflatten_row(ir, ne01, ne02);
        const char * x_row  = x + r.i1 * nb01 + r.i2 * nb02 + r.i3 * nb03;
        const char * y_rows = wdata + size_t(r.i2 * ne11 + r.i3 * ne12 * ne11) * row_size;
        auto *       d_col  = reinterpret_cast<float *>(d + r.i1 * 4 + r.i2 * nb2 + r.i3 * nb3);
        for (int i11 = 0; i11 < ne11; ++i11) {
            fns.vec_dot_q(ne00, d_col + ne0 * i11, x_row, y_rows + i11 * row_size);
        }
    }
}

void ggml_v2_compute_forward_mul_mat(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                     const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst) {
    switch (src0->type) {
        case GGML_V2_TYPE_F32: ggml_v2_compute_forward_mul_mat_f32(params, src0, src1, dst); break;
        case GGML_V2_TYPE_F16: ggml_v2_compute_forward_mul_mat_f16_f32(params, src0, src1, dst); break;
        case GGML_V2_TYPE_Q4_0:
        case GGML_V2_TYPE_Q4_1:
        case GGML_V2_TYPE_Q4_2:
        case GGML_V2_TYPE_Q4_3:
        case GGML_V2_TYPE_Q5_0:
        case GGML_V2_TYPE_Q5_1:
        case GGML_V2_TYPE_Q8_0:
        case GGML_V2_TYPE_Q8_1:
        case GGML_V2_TYPE_Q8_1B: ggml_v2_compute_forward_mul_mat_q_f32(params, src0, src1, dst); break;
        default: GGML_V2_ASSERT(false);
    }
}
