// The v2 causal masks DIAG_MASK_INF and DIAG_MASK_ZERO: entries right of the diagonal shifted by
// n_past get the value; the copy of src0 into dst (when not in place) runs in INIT on one thread.
#include "v2-kernels.h"

#include <algorithm>
#include <cstring>

void ggml_v2_compute_forward_diag_mask(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                       const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst, float value) {
    const int32_t * p       = static_cast<const int32_t *>(src1->data);
    const int       n_past  = p[0];
    const bool      inplace = p[1] != 0;
    if (params->type == GGML_V2_TASK_INIT && !inplace) {
        GGML_V2_ASSERT(ggml_v2_nelements(dst) == ggml_v2_nelements(src0));
        GGML_V2_ASSERT(ggml_v2_is_contiguous(dst) && ggml_v2_is_contiguous(src0));
        memcpy(dst->data, src0->data, ggml_v2_nbytes(dst));
    }
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }
    const int n  = ggml_v2_nrows(src0);
    const int nc = static_cast<int>(src0->ne[0]);
    const int nr = static_cast<int>(src0->ne[1]);
    if (nr <= 0 || params->ith >= nr || n_past >= nc) {
        return;
    }
    const int nz = n / nr;
    for (int k = 0; k < nz; ++k) {
        // Matrix k through dst's strides of dimensions 2 and 3: an in-place view need not be dense.
        const size_t matrix = static_cast<size_t>(k % dst->ne[2]) * dst->nb[2] + static_cast<size_t>(k / dst->ne[2]) * dst->nb[3];
        for (int j = params->ith; j < nr; j += params->nth) {
            char * row = static_cast<char *>(dst->data) + matrix + static_cast<size_t>(j) * dst->nb[1];
            // A negative n_past masks whole rows, never columns before the row.
            for (int i = std::max(n_past + j + 1, 0); i < nc; ++i) {
                *reinterpret_cast<float *>(row + static_cast<size_t>(i) * dst->nb[0]) = value;
            }
        }
    }
}
