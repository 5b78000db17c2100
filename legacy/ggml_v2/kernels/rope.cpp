// The v2 rotary position embedding and its gradient, F32 and F16 rows. Positions count from n_past
// (mode bit 0 clear) or are the slab index with the first n_past slabs left alone (bit 0 set);
// pairs of the first n_dims values are adjacent (bit 1 clear) or n_dims/2 apart (bit 1 set, NeoX).
// The angle of a row starts at its position and shrinks by 10000^(-2/n_dims) per pair.
#include "v2-kernels.h"

#include <algorithm>
#include <cmath>

namespace {

// Rotates (x0, x1) forward, or backward for the gradient.
inline void rotate(float x0, float x1, float c, float s, bool back, float * out0, float * out1) {
    if (back) {
        *out0 = std::fma(x0, c, x1 * s);
        *out1 = std::fma(-x0, s, x1 * c);
    } else {
        *out0 = std::fma(x0, c, -(x1 * s));
        *out1 = std::fma(x0, s, x1 * c);
    }
}

void rope_rows(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
               const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst, bool back) {
    const int32_t * p      = static_cast<const int32_t *>(src1->data);
    const int       n_past = p[0];
    const int       n_dims = p[1];
    const int       mode   = p[2];
    const bool      is_f16 = src0->type == GGML_V2_TYPE_F16;

    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    // Element strides inside a row: the forward F32 path reads packed floats, the F16 path writes
    // packed halves, as they always did.
    const size_t src_step = (!back && !is_f16) ? sizeof(float) : src0->nb[0];
    const size_t dst_step = (!back && is_f16) ? sizeof(ggml_v2_fp16_t) : dst->nb[0];
    auto load = [&](const char * q) {
        return is_f16 ? ggml_v2_lookup_fp16(*reinterpret_cast<const ggml_v2_fp16_t *>(q)) : *reinterpret_cast<const float *>(q);
    };
    auto store = [&](char * q, float v) {
        if (is_f16) {
            *reinterpret_cast<ggml_v2_fp16_t *>(q) = ggml_v2_to_fp16(v);
        } else {
            *reinterpret_cast<float *>(q) = v;
        }
    };

    const ggml_v2_row_range r           = ggml_v2_chunk_rows(ggml_v2_nrows(dst), params->ith, params->nth);
    const float             theta_scale = expf(-18.420681f / static_cast<float>(n_dims));
    const bool              is_neox     = (mode & 2) != 0;
    // ROPE has checked n_dims (even, at most a row); ROPE_BACK takes it as given, so it is bounded here.
    const int64_t           n_turned    = std::max<int64_t>(0, std::min<int64_t>(n_dims, ne0)) / 2 * 2;
    const bool              skip_past   = (mode & 1) != 0;
    int                     ir          = 0;
    for (int64_t i3 = 0; i3 < ne3; ++i3) {
        for (int64_t i2 = skip_past ? n_past : 0; i2 < ne2; ++i2) {
            const int64_t pos = skip_past ? i2 : n_past + i2;
            for (int64_t i1 = 0; i1 < ne1; ++i1) {
                if (ir++ < r.ir0) {
                    continue;
                }
                if (ir > r.ir1) {
                    break;
                }
                const char * x = static_cast<const char *>(src0->data) + static_cast<size_t>(i3) * src0->nb[3] +
                                 static_cast<size_t>(i2) * src0->nb[2] + static_cast<size_t>(i1) * src0->nb[1];
                char * y = static_cast<char *>(dst->data) + static_cast<size_t>(i3) * dst->nb[3] +
                           static_cast<size_t>(i2) * dst->nb[2] + static_cast<size_t>(i1) * dst->nb[1];
                float theta = static_cast<float>(pos);
                auto  pair  = [&](int64_t i0, int64_t partner) {
                    float c, s;
                    sincosf(theta, &s, &c);
                    theta *= theta_scale;
                    // Both members at the row's element stride: a transposed row's values are not adjacent.
                    const float x0 = load(x + static_cast<size_t>(i0) * src_step);
                    const float x1 = load(x + static_cast<size_t>(i0 + partner) * src_step);
                    float       o0, o1;
                    rotate(x0, x1, c, s, back, &o0, &o1);
                    store(y + static_cast<size_t>(i0) * dst_step, o0);
                    store(y + static_cast<size_t>(i0 + partner) * dst_step, o1);
                };
                // Only the first n_dims values are turned (a partial rotary, as GPT-J's and
                // GPT-NeoX's); the rest of the row passes unrotated.
                if (!is_neox) {
                    for (int64_t i0 = 0; i0 < n_turned; i0 += 2) {
                        pair(i0, 1);
                    }
                } else {
                    for (int64_t ic = 0; ic < n_turned; ic += 2) {
                        pair(ic / 2, n_turned / 2);
                    }
                }
                for (int64_t i0 = n_turned; i0 < ne0; ++i0) {
                    store(y + static_cast<size_t>(i0) * dst_step, load(x + static_cast<size_t>(i0) * src_step));
                }
            }
        }
    }
}

} // namespace

void ggml_v2_compute_forward_rope(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                  const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst) {
    GGML_V2_ASSERT(src1->type == GGML_V2_TYPE_I32);
    GGML_V2_ASSERT(ggml_v2_nelements(src1) == 3);
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }
    const int32_t * p      = static_cast<const int32_t *>(src1->data);
    const int       n_dims = p[1];
    const int64_t   ne0    = dst->ne[0];
    if (src0->type == GGML_V2_TYPE_F32) {
        const size_t nb00 = src0->nb[0];
        GGML_V2_ASSERT(nb00 == sizeof(float));
    } else if (src0->type == GGML_V2_TYPE_F16) {
        const size_t nb0 = dst->nb[0];
        GGML_V2_ASSERT(nb0 == sizeof(ggml_v2_fp16_t));
    } else {
        GGML_V2_FAIL();
    }
    GGML_V2_ASSERT(n_dims <= ne0);
    GGML_V2_ASSERT(n_dims % 2 == 0);
    rope_rows(params, src0, src1, dst, false);
}

void ggml_v2_compute_forward_rope_back(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                       const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst) {
    if (src0->type != GGML_V2_TYPE_F32 && src0->type != GGML_V2_TYPE_F16) {
        GGML_V2_FAIL();
    }
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }
    rope_rows(params, src0, src1, dst, true);
}
