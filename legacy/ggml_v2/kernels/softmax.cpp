// The v2 row soft-max (exponentials by half-precision table, sums in double, chunked rows) and the
// ALiBi bias (one thread; each key position i of head k gains i * m_k).
#include "v2-kernels.h"
#include "vec.h"

#include <cmath>

void ggml_v2_compute_forward_soft_max(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                      struct ggml_v2_tensor * dst) {
    GGML_V2_ASSERT(ggml_v2_is_contiguous(src0));
    GGML_V2_ASSERT(ggml_v2_is_contiguous(dst));
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, dst));
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }
    const int               nc = static_cast<int>(src0->ne[0]);
    const ggml_v2_row_range r  = ggml_v2_chunk_rows(ggml_v2_nrows(src0), params->ith, params->nth);
    for (int i1 = r.ir0; i1 < r.ir1; ++i1) {
        const float * x = reinterpret_cast<const float *>(static_cast<const char *>(src0->data) +
                                                          static_cast<size_t>(i1) * src0->nb[1]);
        float * y = reinterpret_cast<float *>(static_cast<char *>(dst->data) + static_cast<size_t>(i1) * dst->nb[1]);
        float   max;
        ggml_v2_vec_max_f32(nc, &max, x);
        double sum = 0.0;
        for (int i = 0; i < nc; ++i) {
            if (x[i] == -INFINITY) {
                y[i] = 0.0f;
            } else {
                const float v = ggml_v2_lookup_fp16(ggml_v2_table_exp_f16[ggml_v2_to_fp16(x[i] - max)]);
                y[i]          = v;
                sum += static_cast<double>(v);
            }
        }
        ggml_v2_vec_scale_f32(nc, y, static_cast<float>(1.0 / sum));
    }
}

// Adds the ALiBi bias in place (dst is src0's view): n_head from src1's second element; n_past
// is not used. An F16 tensor gets the biased values rounded back to half.
void ggml_v2_compute_forward_alibi(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                   const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst) {
    if (src0->type != GGML_V2_TYPE_F32 && src0->type != GGML_V2_TYPE_F16) {
        GGML_V2_FAIL();
    }
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }
    const int   n_head = static_cast<const int32_t *>(src1->data)[1];
    const int   nf     = 1 << static_cast<int>(floor(log2(static_cast<double>(n_head))));
    const float base0  = -8.0f / static_cast<float>(nf);
    const float base1  = -4.0f / static_cast<float>(nf);
    // 32-bit extents and strides, as the library always kept them here.
    const int ne0 = static_cast<int>(src0->ne[0]);
    const int ne1 = static_cast<int>(src0->ne[1]);
    // The heads are index 2; every sequence of dimension 3 repeats them, at its own stride.
    const int n_k = static_cast<int>(src0->ne[2]), n_seq = static_cast<int>(src0->ne[3]);
    const int nb0 = static_cast<int>(src0->nb[0]), nb1 = static_cast<int>(src0->nb[1]), nb2 = static_cast<int>(src0->nb[2]);
    const int nb3 = static_cast<int>(src0->nb[3]);
    const bool is_f16 = src0->type == GGML_V2_TYPE_F16;
    for (int i = 0; i < ne0; ++i) {
        for (int j = 0; j < ne1; ++j) {
            for (int kk = 0; kk < n_k * n_seq; ++kk) {
                const int   k   = kk % n_k;
                const float m_k = k < nf ? exp2f(static_cast<float>(k + 1) * base0)
                                         : exp2f(static_cast<float>(2 * (k - nf) + 1) * base1);
                const int   off = i * nb0 + j * nb1 + k * nb2 + (kk / n_k) * nb3;
                const char * s  = static_cast<const char *>(src0->data) + off;
                char *       d  = static_cast<char *>(dst->data) + off;
                if (is_f16) {
                    const float x = ggml_v2_lookup_fp16(*reinterpret_cast<const ggml_v2_fp16_t *>(s));
                    *reinterpret_cast<ggml_v2_fp16_t *>(d) = ggml_v2_to_fp16(std::fma(static_cast<float>(i), m_k, x));
                } else {
                    const float x = *reinterpret_cast<const float *>(s);
                    *reinterpret_cast<float *>(d) = std::fma(static_cast<float>(i), m_k, x);
                }
            }
        }
    }
}
