// POOL_1D (non-overlapping windows along each row) and POOL_2D (strided, padded windows over each
// plane): maximum or average. F32; both run on one thread. Padded taps are skipped for the maximum
// and count as zeros for the average.
#include "ggml-cpu-impl.h"

#include <float.h>

namespace {

enum { POOL_MAX = 0, POOL_AVG = 1 };

} // namespace

void ggml_compute_forward_pool_1d(const ggml_compute_params * params, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    const int32_t * opts = dst->op_params;
    const int op = opts[0], k0 = opts[1], s0 = opts[2], p0 = opts[3];
    GGML_ASSERT(p0 == 0);
    GGML_ASSERT(k0 == s0);
    GGML_ASSERT(src0->nb[0] == sizeof(float));
    GGML_ASSERT(op == POOL_MAX || op == POOL_AVG);
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }
    const int64_t ne0 = dst->ne[0];
    GGML_ASSERT((ne0 - 1) * k0 + k0 <= src0->ne[0]);

    float * out = (float *) dst->data;
    const float inv_k = 1.0f / (float) k0;
    // Source rows by their strides (a permuted or sliced source is not one run of rows nb1 apart);
    // the result is dense.
    const int64_t ne01 = src0->ne[1], ne02 = src0->ne[2];
    const int64_t nr = ggml_nrows(src0);
    for (int64_t r = 0; r < nr; r++, out += ne0) {
        const float * x = ggml_row(src0, r % ne01, r / ne01 % ne02, r / (ne01 * ne02));
        for (int64_t i = 0; i < ne0; i++) {
            const float * taps = x + i * k0;
            if (op == POOL_MAX) {
                float m = -FLT_MAX;
                for (int k = 0; k < k0; k++) {
                    m = taps[k] > m ? taps[k] : m;
                }
                out[i] = m;
            } else {
                float s = 0.0f;
                for (int k = 0; k < k0; k++) {
                    s += taps[k];
                }
                out[i] = s * inv_k;
            }
        }
    }
}

void ggml_compute_forward_pool_2d(const ggml_compute_params * params, ggml_tensor * dst) {
    const ggml_tensor * src = dst->src[0];
    GGML_ASSERT(params->ith == 0);
    const int32_t * opts = dst->op_params;
    const int op = opts[0];
    const int k0 = opts[1], k1 = opts[2], s0 = opts[3], s1 = opts[4], p0 = opts[5], p1 = opts[6];
    GGML_ASSERT(op == POOL_MAX || op == POOL_AVG);
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }
    GGML_ASSERT(src->nb[0] == sizeof(float));

    const int64_t IW = src->ne[0], IH = src->ne[1];
    const int64_t OW = dst->ne[0], OH = dst->ne[1];
    const int64_t n_planes = src->ne[2] * src->ne[3];
    // One dense result plane per source plane: the result of a batch of images must hold them all.
    GGML_ASSERT(dst->ne[2] * dst->ne[3] == n_planes && ggml_is_contiguous(dst));
    const float inv_k = 1.0f / (float) (k0 * k1);

    float * out = (float *) dst->data;
    for (int64_t pl = 0; pl < n_planes; pl++, out += OW * OH) {
        const char * plane = (const char *) src->data + pl % src->ne[2] * src->nb[2] + pl / src->ne[2] * src->nb[3];
        for (int64_t oy = 0; oy < OH; oy++) {
            for (int64_t ox = 0; ox < OW; ox++) {
                const int64_t ix = ox * s0 - p0, iy = oy * s1 - p1;
                float acc = op == POOL_MAX ? -FLT_MAX : 0.0f;
                for (int64_t ky = 0; ky < k1; ky++) {
                    const int64_t y = iy + ky;
                    if (y < 0 || y >= IH) {
                        continue;
                    }
                    const float * row = (const float *) (plane + y * src->nb[1]);
                    for (int64_t kx = 0; kx < k0; kx++) {
                        const int64_t x = ix + kx;
                        if (x < 0 || x >= IW) {
                            continue;
                        }
                        if (op == POOL_MAX) {
                            acc = row[x] > acc ? row[x] : acc;
                        } else {
                            acc += row[x];
                        }
                    }
                }
                out[oy * OW + ox] = op == POOL_MAX ? acc : acc * inv_k;
            }
        }
    }
}
