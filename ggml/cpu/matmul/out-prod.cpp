// OUT_PROD on the CPU: dst[i0, i1, i2, i3] = sum over i01 of src0[i0, i01, i2, i3] * src1[i1, i01, i2, i3],
// the outer-product accumulation of training graphs. F32 src0 adds 32 src0 rows per pass over a
// destination row; a quantised src0 is dequantised row by row into the thread's scratch row.
#include "mm-common.h"
#include "vec.h"

namespace {

// y += x * v over n floats.
void mad_row(int64_t n, float * y, const float * x, float v) {
    for (int64_t i = 0; i < n; ++i) {
        y[i] += x[i] * v;
    }
}

void zero_dst(const ggml_compute_params * params, ggml_tensor * dst) {
    if (params->ith == 0) {
        std::memset(dst->data, 0, ggml_nbytes(dst));
    }
}

} // namespace

void ggml_compute_forward_out_prod_f32(const ggml_compute_params * params, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];
    QLFN_MM_LOCALS(src0, src1, dst);
    GGML_ASSERT(ne0 == ne00);
    GGML_ASSERT(ne1 == ne10);
    GGML_ASSERT(ne2 == ne02);
    GGML_ASSERT(ne02 == ne12);
    GGML_ASSERT(ne3 == ne13);
    GGML_ASSERT(ne03 == ne13);
    GGML_ASSERT(nb00 == sizeof(float));
    GGML_ASSERT(nb0 == sizeof(float));
    // src1 is read as floats; another type would be summed as garbage.
    GGML_ASSERT(src1->type == GGML_TYPE_F32);

    if (params->type == GGML_TASK_TYPE_INIT) {
        zero_dst(params, dst);
        return;
    }
    if (params->type == GGML_TASK_TYPE_FINALIZE) {
        return;
    }

    constexpr int64_t kRowBlock = 16;
    constexpr int64_t kUnroll   = GGML_VEC_MAD_UNROLL;
    const ggml_row_range rows   = ggml_block_rows(params, ne1 * ne2 * ne3);
    for (int64_t bir = rows.r0; bir < rows.r1; bir += kRowBlock) {
        const int64_t bir1 = std::min(bir + kRowBlock, rows.r1);
        for (int64_t bi01 = 0; bi01 < ne01; bi01 += kUnroll) {
            const int64_t bne01 = std::min(bi01 + kUnroll, ne01);
            for (int64_t ir = bir; ir < bir1; ++ir) {
                const int64_t i3 = ir / (ne2 * ne1);
                const int64_t i2 = (ir - i3 * ne2 * ne1) / ne1;
                const int64_t i1 = ir - i3 * ne2 * ne1 - i2 * ne1;
                float * d = (float *) ((char *) dst->data + i1 * nb1 + i2 * nb2 + i3 * nb3);
                auto s0 = [&](int64_t i01) {
                    return (const float *) ((const char *) src0->data + i01 * nb01 + i2 * nb02 + i3 * nb03);
                };
                auto s1 = [&](int64_t i01) {
                    return (const float *) ((const char *) src1->data + i1 * nb10 + i01 * nb11 + i2 * nb12 + i3 * nb13);
                };
                int64_t i01 = bi01;
                for (; i01 < bne01 - bne01 % kUnroll; i01 += kUnroll) {
                    // Strides past 2 GiB (a permuted view of a large tensor) do not fit the C entry's int.
                    vec::mad_f32_unroll((int) ne0, (int64_t) nb01, (int64_t) nb11, d, s0(i01), s1(i01));
                }
                for (; i01 < bne01; ++i01) {
                    mad_row(ne0, d, s0(i01), *s1(i01));
                }
            }
        }
    }
}

void ggml_compute_forward_out_prod_q_f32(const ggml_compute_params * params, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];
    QLFN_MM_LOCALS(src0, src1, dst);
    GGML_ASSERT(ne02 == ne12);
    GGML_ASSERT(ne03 == ne13);
    GGML_ASSERT(ne2 == ne12);
    GGML_ASSERT(ne3 == ne13);
    const ggml_type type = src0->type;
    GGML_ASSERT(nb00 == ggml_type_size(type));
    GGML_ASSERT(nb0 == sizeof(float));
    GGML_ASSERT(ne0 == ne00);
    GGML_ASSERT(ne1 == ne10);
    GGML_ASSERT(src1->type == GGML_TYPE_F32);

    if (params->type == GGML_TASK_TYPE_INIT) {
        zero_dst(params, dst);
        return;
    }
    if (params->type == GGML_TASK_TYPE_FINALIZE) {
        return;
    }

    const ggml_to_float_t to_float = ggml_get_type_traits(src0->type)->to_float;
    // Thread rows a cache line apart, as the planner sized them.
    float * scratch = (float *) params->wdata + (ne0 + (int64_t) GGML_CACHE_LINE_SIZE_F32) * params->ith;
    GGML_ASSERT((char *) (scratch + ne0) <= (char *) params->wdata + params->wsize);

    const ggml_row_range rows = ggml_block_rows(params, ne1 * ne2 * ne3);
    for (int64_t ir = rows.r0; ir < rows.r1; ++ir) {
        const int64_t i3 = ir / (ne2 * ne1);
        const int64_t i2 = (ir - i3 * ne2 * ne1) / ne1;
        const int64_t i1 = ir - i3 * ne2 * ne1 - i2 * ne1;
        float * d = (float *) ((char *) dst->data + i1 * nb1 + i2 * nb2 + i3 * nb3);
        for (int64_t i01 = 0; i01 < ne01; ++i01) {
            to_float((const char *) src0->data + i01 * nb01 + i2 * nb02 + i3 * nb03, scratch, ne0);
            mad_row(ne0, d, scratch, *(const float *) ((const char *) src1->data + i1 * nb10 + i01 * nb11 + i2 * nb12 + i3 * nb13));
        }
    }
}
