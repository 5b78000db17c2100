// The v2 gathers: GET_ROWS picks rows of an F32, F16 or quantised matrix by int32 index into F32
// rows; GET_ROWS_BACK adds gradient rows into the rows they came from, on top of a starting value.
// Both run on one thread; indices are the caller's to keep in range.
#include "v2-kernels.h"
#include "vec.h"

// Copies rows out of a table by index, and in the reverse direction accumulates rows back into it.
// Going forward, dst row i is src0 row ids[i]; going back, src0 row i is added to dst row ids[i].
// A repeated index therefore yields equal rows in the first and a sum in the second. Neither uses
// the scratch buffer, and both refuse an unsupported type in every phase, before the test for
// COMPUTE.
void ggml_v2_compute_forward_get_rows(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                      const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst) {
    const enum ggml_v2_type type = src0->type;
    const bool routed = type == GGML_V2_TYPE_F32 || type == GGML_V2_TYPE_F16 ||
                        (ggml_v2_is_quantized(type));
    if (!routed) {
        GGML_V2_FAIL();
    }
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }
    const int  nc = static_cast<int>(src0->ne[0]);
    // The index tensor is read as one flat packed list whatever its shape, and dst gets one row
    // for each element.
    const int  nr = static_cast<int>(ggml_v2_nelements(src1));
    const auto * ids = static_cast<const int32_t *>(src1->data);
    // Stays null for F32 and F16, so the loop below also uses it to tell plain types from
    // quantised ones.
    ggml_v2_dequantize_row_q_t dequantize = ggml_v2_is_quantized(type) ? ggml_v2_dequantizer(type) : nullptr;
    for (int i = 0; i < nr; ++i) {
        const size_t r = static_cast<size_t>(ids[i]);
        const char * x = static_cast<const char *>(src0->data) + r * src0->nb[1];
        float *      y = reinterpret_cast<float *>(static_cast<char *>(dst->data) + static_cast<size_t>(i) * dst->nb[1]);
        // Quantised rows are stored in blocks, so single elements cannot be reached by a stride
        // and they must skip this branch. A plain row qualifies when its elements are not
        // adjacent: F16 with nb[0] = 16 is read every 16 bytes, while nb[0] = 2 goes to the row
        // converter below.
        if (!dequantize && src0->nb[0] != GGML_V2_TYPE_SIZE[type]) {
            // A transposed table: its elements lie a row stride apart.
            for (int k = 0; k < nc; ++k) {
                const char * e = x + static_cast<size_t>(k) * src0->nb[0];
                y[k] = type == GGML_V2_TYPE_F16 ? ggml_v2_lookup_fp16(*reinterpret_cast<const ggml_v2_fp16_t *>(e))
                                                : *reinterpret_cast<const float *>(e);
            }
        } else if (type == GGML_V2_TYPE_F32) {
            ggml_v2_vec_cpy_f32(nc, y, reinterpret_cast<const float *>(x));
        } else if (type == GGML_V2_TYPE_F16) {
            ggml_v2_fp16_to_fp32_row(reinterpret_cast<const ggml_v2_fp16_t *>(x), y, static_cast<size_t>(nc));
        } else {
            dequantize(x, y, nc);
        }
    }
}

void ggml_v2_compute_forward_get_rows_back(const struct ggml_v2_compute_params * params,
                                           const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1,
                                           const struct ggml_v2_tensor * opt0, struct ggml_v2_tensor * dst) {
    const bool is_f16 = src0->type == GGML_V2_TYPE_F16;
    if (!is_f16 && src0->type != GGML_V2_TYPE_F32) {
        GGML_V2_FAIL();
    }
    // The additions below are unlocked, and two entries may name the same dst row, so a second
    // thread could lose updates.
    GGML_V2_ASSERT(params->ith == 0);
    GGML_V2_ASSERT(ggml_v2_are_same_shape(opt0, dst));
    GGML_V2_ASSERT(ggml_v2_is_contiguous(opt0));
    GGML_V2_ASSERT(ggml_v2_is_contiguous(dst));
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }
    // The starting value, copied by this one thread.
    struct ggml_v2_compute_params one = *params;
    // params is const, so the thread count is changed in a local copy; it makes the copy below a
    // single thread's whole job.
    one.nth                           = 1;
    // Must come before the loop, which only adds: rows that no index names keep their opt0 values.
    ggml_v2_compute_forward_dup_same_cont(&one, opt0, dst);

    const int nc = static_cast<int>(src0->ne[0]);
    const int nr = static_cast<int>(ggml_v2_nelements(src1));
    GGML_V2_ASSERT(dst->ne[0] == nc);
    // Unlike the forward gather there is no strided path here, so the elements of src0 must be
    // adjacent.
    if (is_f16) {
        GGML_V2_ASSERT(src0->nb[0] == sizeof(ggml_v2_fp16_t));
    } else {
        GGML_V2_ASSERT(src0->nb[0] == sizeof(float));
    }
    const auto * ids = static_cast<const int32_t *>(src1->data);
    for (int i = 0; i < nr; ++i) {
        // With ids {2, 0, 2}, dst row 2 gains src0 rows 0 and 2, row 0 gains row 1, and row 1 is
        // untouched.
        float *      y = reinterpret_cast<float *>(static_cast<char *>(dst->data) + static_cast<size_t>(ids[i]) * dst->nb[1]);
        const char * x = static_cast<const char *>(src0->data) + static_cast<size_t>(i) * src0->nb[1];
        for (int j = 0; j < nc; ++j) {
            y[j] += is_f16 ? ggml_v2_lookup_fp16(reinterpret_cast<const ggml_v2_fp16_t *>(x)[j])
                           : reinterpret_cast<const float *>(x)[j];
        }
    }
}
