// SET: a copy of src0 (or src0 itself, in place) with src1 written into a strided window of it.
// F32 values; it runs on one thread (the planner's choice).
#include "ggml-cpu-impl.h"
#include "src0-copy.h"

#include <string.h>

void ggml_compute_forward_set(const ggml_compute_params * params, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];
    GGML_ASSERT(ggml_are_same_shape(src0, dst));
    GGML_ASSERT(ggml_is_contiguous(dst) && ggml_is_contiguous(src0));

    const ggml_dst_window w = ggml_dst_window::of(dst);
    if (!ggml_copy_src0_then_compute(params, dst, w.inplace) || ggml_nelements(src1) == 0) {
        return;
    }
    GGML_ASSERT(w.last(src1, sizeof(float)) < ggml_nbytes(dst) && "SET window reaches beyond the destination");
    const size_t nb10 = src1->nb[0];
    GGML_ASSERT(nb10 == sizeof(float));

    const ggml_row_range rr = ggml_block_rows(params, ggml_nrows(src1));
    const int64_t ne11 = src1->ne[1], ne12 = src1->ne[2];
    for (int64_t ir = rr.r0; ir < rr.r1; ir++) {
        const int64_t i3 = ir / (ne12 * ne11);
        const int64_t i2 = (ir - i3 * ne12 * ne11) / ne11;
        const int64_t i1 = ir - i3 * ne12 * ne11 - i2 * ne11;
        memcpy((char *) dst->data + w.at(i1, i2, i3),
               (const char *) src1->data + i1 * src1->nb[1] + i2 * src1->nb[2] + i3 * src1->nb[3],
               src1->ne[0] * sizeof(float));
    }
}
