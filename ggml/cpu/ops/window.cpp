// Windowed attention of image encoders: WIN_PART (an image cut into w x w windows, zero-padded at
// the right and bottom), WIN_UNPART (the windows put back, padding dropped), GET_REL_POS (the
// relative-position table rows for every query/key pair) and ADD_REL_POS (decomposed height and
// width position terms added to the attention scores). Results are dense, as their constructors
// make them; sources are read by their strides (a permuted or cropped view is not one dense run).
// All but ADD_REL_POS run on one thread.
#include "ggml-cpu-impl.h"
#include "src0-copy.h"

#include <string.h>

namespace {

// The n elements of es bytes of a source row, nb0 bytes apart, into a dense row.
void copy_row(void * out, const char * row, int64_t n, size_t es, size_t nb0) {
    if (nb0 == es) {
        memcpy(out, row, es * n);
        return;
    }
    for (int64_t i = 0; i < n; i++) {
        memcpy((char *) out + i * es, row + i * nb0, es);
    }
}

} // namespace

void ggml_compute_forward_win_part(const ggml_compute_params * params, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0]; // (C, W, H)
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }
    GGML_ASSERT(ggml_is_contiguous(dst));

    const int npx = dst->op_params[0], npy = dst->op_params[1], w = dst->op_params[2];
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2];
    GGML_ASSERT(ne0 == ne00 && ne1 == w && ne2 == w && dst->ne[3] == (int64_t) npx * npy);

    float * out = (float *) dst->data;
    for (int py = 0; py < npy; py++) {
        for (int px = 0; px < npx; px++) {
            const int64_t i3 = (int64_t) py * npx + px;
            for (int64_t i2 = 0; i2 < ne2; i2++) {
                for (int64_t i1 = 0; i1 < ne1; i1++) {
                    const int64_t i02 = py * w + i2, i01 = px * w + i1;
                    float * row = out + i3 * ne2 * ne1 * ne0 + i2 * ne1 * ne0 + i1 * ne0;
                    if (i02 >= ne02 || i01 >= ne01) {
                        memset(row, 0, sizeof(float) * ne0);
                    } else {
                        copy_row(row, (const char *) ggml_row(src0, i01, i02), ne0, sizeof(float), src0->nb[0]);
                    }
                }
            }
        }
    }
}

void ggml_compute_forward_win_unpart(const ggml_compute_params * params, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0]; // (C, w, w, n_windows)
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }
    GGML_ASSERT(ggml_is_contiguous(dst));

    const int w = dst->op_params[0];
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2];
    const int64_t px = (w - ne1 % w) % w;
    const int64_t npx = (px + ne1) / w;
    const int64_t npy = (ne2 + w - 1) / w;
    GGML_ASSERT(ne0 == ne00 && ne01 == w && ne02 == w && src0->ne[3] >= npx * npy);

    float * out = (float *) dst->data;
    for (int64_t i2 = 0; i2 < ne2; i2++) {
        for (int64_t i1 = 0; i1 < ne1; i1++) {
            const int64_t ip2 = i2 / w, ip1 = i1 / w;
            const int64_t i02 = i2 % w, i01 = i1 % w;
            copy_row(out + i2 * ne1 * ne0 + i1 * ne0, (const char *) ggml_row(src0, i01, i02, ip2 * npx + ip1), ne0,
                     sizeof(float), src0->nb[0]);
        }
    }
}

void ggml_compute_forward_get_rel_pos(const ggml_compute_params * params, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0]; // (C, 2·w - 1), 16-bit values
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }
    GGML_ASSERT(ggml_is_contiguous(dst));

    const int64_t ne00 = src0->ne[0];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2];
    const int64_t w = ne1;
    GGML_ASSERT(ne0 == ne00 && src0->ne[1] >= w + ne2 - 1);

    uint16_t * out = (uint16_t *) dst->data;
    for (int64_t i2 = 0; i2 < ne2; i2++) {
        for (int64_t i1 = 0; i1 < ne1; i1++) {
            const int64_t pos = (w - 1 - i1) + i2;
            copy_row(out + (i2 * ne1 + i1) * ne0, (const char *) ggml_row(src0, pos), ne0, sizeof(uint16_t), src0->nb[0]);
        }
    }
}

void ggml_compute_forward_add_rel_pos(const ggml_compute_params * params, ggml_tensor * dst) {
    // src0, the attention scores, is copied into dst first (or is dst, in place).
    const ggml_tensor * src1 = dst->src[1]; // width terms
    const ggml_tensor * src2 = dst->src[2]; // height terms
    if (!ggml_copy_src0_then_compute(params, dst, dst->op_params[0] != 0)) {
        return;
    }
    GGML_ASSERT(ggml_is_contiguous(dst) && ggml_is_contiguous(src1) && ggml_is_contiguous(src2));

    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    GGML_ASSERT(ggml_nelements(dst) >= ne13 * ne12 * ne11 * ne10 * ne10);
    const float * pw = (const float *) src1->data;
    const float * ph = (const float *) src2->data;
    float * out = (float *) dst->data;

    const ggml_row_range rr = ggml_block_rows(params, ne13);
    for (int64_t i13 = rr.r0; i13 < rr.r1; i13++) {
        for (int64_t i12 = 0; i12 < ne12; i12++) {
            for (int64_t i11 = 0; i11 < ne11; i11++) {
                for (int64_t i10 = 0; i10 < ne10; i10++) {
                    const int64_t jp0 = i13 * ne12 * ne11 * ne10 + i12 * ne11 * ne10 + i11 * ne10 + i10;
                    const float e1 = pw[jp0];
                    const float e2 = ph[jp0];
                    const int64_t jdh = jp0 * ne10;
                    const int64_t jdw = jdh - (ne10 - 1) * i10;
                    for (int64_t j = 0; j < ne10; j++) {
                        out[jdh + j] += e2;
                        out[jdw + j * ne10] += e1;
                    }
                }
            }
        }
    }
}
