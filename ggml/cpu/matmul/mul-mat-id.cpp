// MUL_MAT_ID on the CPU, the mixture-of-experts product: dst row (k, t) is expert ids[k, t] times
// src1 row (k mod ne11, t). Thread 0 converts src1 once and groups the (slot, token) pairs by expert
// in the work buffer; then all threads visit the experts in order, splitting each expert's rows or
// its list of pairs, whichever is longer. No tiled attempt and no shared counter.
#include "mm-common.h"

namespace {

using qlfn::matmul::kBlock;

// One (slot, token) pair routed to an expert.
struct mmid_row_mapping {
    int32_t slot;
    int32_t token;
};

// Where the work buffer keeps the converted rows, the per-expert counts and the per-expert lists.
struct id_work {
    char *             converted;
    int64_t *          counts;  // [n_as]
    mmid_row_mapping * rows;    // [n_as][ne12]

    id_work(const ggml_compute_params * params, size_t converted_bytes, int64_t n_as, int64_t ne12) {
        char * w  = (char *) params->wdata;
        converted = w;
        counts    = (int64_t *) (w + GGML_PAD(converted_bytes, sizeof(int64_t)));
        rows      = (mmid_row_mapping *) (counts + n_as);
        GGML_ASSERT(params->wsize >= (size_t) ((char *) (rows + n_as * ne12) - w));
    }
};

} // namespace

void ggml_compute_forward_mul_mat_id(const ggml_compute_params * params, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];
    const ggml_tensor * ids  = dst->src[2];
    QLFN_MM_LOCALS(src0, src1, dst);
    const ggml_type_traits_t * traits = ggml_get_type_traits(src0->type);

    const ggml_type type = src0->type;
    GGML_ASSERT(nb00 == ggml_type_size(type));
    GGML_ASSERT(nb10 == ggml_type_size(src1->type));
    GGML_ASSERT(nb0 == sizeof(float));
    GGML_ASSERT(nb0 <= nb1);
    GGML_ASSERT(nb1 <= nb2);
    GGML_ASSERT(nb2 <= nb3);
    GGML_ASSERT(traits->vec_dot != NULL && "MUL_MAT_ID: src0 type has no dot product");

    const ggml_type vec_dot_type = traits->vec_dot_type;
    const bool      converted    = src1->type != vec_dot_type;
    const size_t    row_size     = ggml_row_size(vec_dot_type, ne10);
    const int32_t   n_ids        = (int32_t) ids->ne[0];
    const int32_t   n_as         = (int32_t) ne02;
    const id_work   work(params, converted ? ggml_row_size(vec_dot_type, ggml_nelements(src1)) : 0, n_as, ne12);

    if (params->type == GGML_TASK_TYPE_INIT) {
        if (params->ith != 0) {
            return;
        }
        if (converted) {
            GGML_ASSERT(src1->type == GGML_TYPE_F32);
            const ggml_from_float_t from_float = ggml_get_type_traits(vec_dot_type)->from_float;
            char *                  out        = work.converted;
            for (int64_t i13 = 0; i13 < ne13; ++i13) {
                for (int64_t i12 = 0; i12 < ne12; ++i12) {
                    for (int64_t i11 = 0; i11 < ne11; ++i11) {
                        from_float((const float *) ((const char *) src1->data + i13 * nb13 + i12 * nb12 + i11 * nb11),
                                   out, ne10);
                        out += row_size;
                    }
                }
            }
        }
        std::fill(work.counts, work.counts + n_as, 0);
        for (int64_t t = 0; t < ids->ne[1]; ++t) {
            for (int32_t k = 0; k < n_ids; ++k) {
                const int32_t e = *(const int32_t *) ((const char *) ids->data + t * ids->nb[1] + k * ids->nb[0]);
                // Ids come from the graph's routing; one outside the stack of experts would read
                // beyond src0, and a list holds one entry per token.
                GGML_ASSERT(e >= 0 && e < n_as);
                GGML_ASSERT(work.counts[e] < ne12 && "MUL_MAT_ID: expert chosen twice for one token");
                work.rows[e * ne12 + work.counts[e]++] = {k, (int32_t) t};
            }
        }
        return;
    }
    if (params->type == GGML_TASK_TYPE_FINALIZE) {
        return;
    }

    const bool   packed = converted || ggml_is_contiguous(src1);
    const char * source = converted ? work.converted : (const char *) src1->data;
    for (int32_t e = 0; e < n_as; ++e) {
        const int64_t cne1 = work.counts[e];
        if (cne1 == 0) {
            continue;
        }
        const char *             src0_cur = (const char *) src0->data + e * nb02;
        const mmid_row_mapping * list     = work.rows + e * ne12;

        // Split the longer side: the expert's rows, or its list when it serves at least as many.
        const int64_t nr0 = ne01, nr1 = cne1;
        const int     nth0 = nr0 > nr1 ? params->nth : 1;
        const int     nth1 = nr0 > nr1 ? 1 : params->nth;
        const int     ith0 = params->ith % nth0, ith1 = params->ith / nth0;
        const int64_t dr0 = (nr0 + nth0 - 1) / nth0, dr1 = (nr1 + nth1 - 1) / nth1;
        const int64_t ir0_start = dr0 * ith0, ir0_end = std::min(ir0_start + dr0, nr0);
        const int64_t ir1_start = dr1 * ith1, ir1_end = std::min(ir1_start + dr1, nr1);

        for (int64_t iir1 = ir1_start; iir1 < ir1_end; iir1 += kBlock) {
            for (int64_t iir0 = ir0_start; iir0 < ir0_end; iir0 += kBlock) {
                for (int64_t j = iir1; j < iir1 + kBlock && j < ir1_end; ++j) {
                    const int64_t k   = list[j].slot;
                    const int64_t t   = list[j].token;
                    const int64_t i11 = k % ne11;
                    const char *  src1_row = packed ? source + (i11 + t * ne11) * row_size : source + i11 * nb11 + t * nb12;
                    float *       dst_row  = (float *) ((char *) dst->data + k * nb1 + t * nb2);
                    qlfn::matmul::dot_block(traits->vec_dot, ne00, src0_cur, nb01, iir0, std::min(iir0 + kBlock, ir0_end),
                                            src1_row, dst_row);
                }
            }
        }
    }
}
