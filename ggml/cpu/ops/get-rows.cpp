// GET_ROWS (gather rows of src0 by index, converted to F32; I32 rows copied as they are) and
// GET_ROWS_BACK (scatter-add gradient rows back to the rows they came from). Indices come from
// callers (token ids), so every one is checked against the rows it addresses.
// Relies on the type traits' to_float for the quantised and 16-bit types.
#include "ggml-base.h"
#include "ggml-cpu-impl.h"

#include <string.h>

void ggml_compute_forward_get_rows(const ggml_compute_params * params, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0]; // rows
    const ggml_tensor * src1 = dst->src[1]; // I32 indices (ne10, ne11, ne12)

    ggml_to_float_t to_float = nullptr;
    switch (src0->type) {
        case GGML_TYPE_F32:
        case GGML_TYPE_I32:
            break; // 32-bit words copied
        default:
            to_float = ggml_internal_get_type_traits(src0->type).to_float; // the operand table admits only these
    }
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }
    GGML_ASSERT(dst->nb[0] == sizeof(float));
    // Rows are converted or copied as runs of values: a transposed table's are not.
    GGML_ASSERT(src0->nb[0] == ggml_type_size(src0->type) && "GET_ROWS: table rows must be dense");

    const int64_t nc = src0->ne[0];
    const int64_t ne01 = src0->ne[1];
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1];
    // Index plane (i11, i12) picks from table plane (i11, i12); the constructor matches only the
    // first of the two counts.
    GGML_ASSERT(ne11 <= src0->ne[2] && src1->ne[2] <= src0->ne[3] && "GET_ROWS: index planes beyond the table's");
    const ggml_row_range rr = ggml_block_rows(params, ggml_nelements(src1));

    for (int64_t i = rr.r0; i < rr.r1; i++) {
        const int64_t i12 = i / (ne11 * ne10);
        const int64_t i11 = (i - i12 * ne11 * ne10) / ne10;
        const int64_t i10 = i - i12 * ne11 * ne10 - i11 * ne10;
        const int64_t r = *(const int32_t *) ((const char *) src1->data + i10 * src1->nb[0] +
                                              i11 * src1->nb[1] + i12 * src1->nb[2]);
        GGML_ASSERT(r >= 0 && r < ne01 && "GET_ROWS: row index outside the source rows");

        const char * src = (const char *) src0->data + r * src0->nb[1] + i11 * src0->nb[2] + i12 * src0->nb[3];
        char * out = (char *) dst->data + i10 * dst->nb[1] + i11 * dst->nb[2] + i12 * dst->nb[3];
        if (to_float) {
            to_float(src, (float *) out, nc);
        } else {
            memcpy(out, src, nc * sizeof(float));
        }
    }
}

void ggml_compute_forward_get_rows_back(const ggml_compute_params * params, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0]; // gradient rows, F32 or F16
    const ggml_tensor * src1 = dst->src[1]; // I32 indices, dense
    GGML_ASSERT(params->ith == 0);
    GGML_ASSERT(ggml_is_contiguous(dst));

    if (params->type == GGML_TASK_TYPE_INIT) {
        memset(dst->data, 0, ggml_nbytes(dst));
        return;
    }
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }

    const int64_t nc = src0->ne[0];
    const int64_t nr = ggml_nelements(src1);
    GGML_ASSERT(dst->ne[0] == nc);
    const bool is_f16 = src0->type == GGML_TYPE_F16;
    if (is_f16) {
        GGML_ASSERT(src0->nb[0] == sizeof(ggml_fp16_t));
    } else {
        GGML_ASSERT(src0->nb[0] == sizeof(float));
    }
    GGML_ASSERT(ggml_is_contiguous(src1));
    // Gradient row i goes back to the row index i names: one gradient row per index (the
    // constructor does not match the two counts).
    GGML_ASSERT(nr <= src0->ne[1] && "GET_ROWS_BACK: more indices than gradient rows");

    const int32_t * idx = (const int32_t *) src1->data;
    const int64_t n_dst_rows = ggml_nrows(dst);
    for (int64_t i = 0; i < nr; i++) {
        const int64_t r = idx[i];
        GGML_ASSERT(r >= 0 && r < n_dst_rows && "GET_ROWS_BACK: row index outside the result rows");
        float * out = ggml_row(dst, r);
        const char * src = (const char *) src0->data + i * src0->nb[1];
        if (is_f16) {
            const ggml_fp16_t * s = (const ggml_fp16_t *) src;
            for (int64_t j = 0; j < nc; j++) {
                out[j] += GGML_FP16_TO_FP32(s[j]);
            }
        } else {
            const float * s = (const float *) src;
            for (int64_t j = 0; j < nc; j++) {
                out[j] += s[j];
            }
        }
    }
}
