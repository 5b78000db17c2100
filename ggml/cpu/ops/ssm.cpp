// SSM_CONV and SSM_SCAN: one batch of tokens through the convolution state and the selective-scan
// recurrent state of a state-space layer, with several sequences in flight. Each token advances
// the state of the first sequence in its column of the sequence table and copies the new state to
// the further sequences listed there. The result holds the outputs followed by the new states.
// Channels are split over the threads; every thread walks all tokens for its channels.
#include "ggml-cpu-impl.h"

#include <math.h>
#include <string.h>

namespace {

// The further sequences of a token's column: entries after the first, up to the first one that
// is negative or out of range.
template <typename F>
void for_each_copy_target(const int32_t * sq, int n_kv, F && f) {
    for (int q = 1; q < n_kv; q++) {
        if (sq[q] < 0 || sq[q] >= n_kv) {
            break;
        }
        f(sq[q]);
    }
}

} // namespace

void ggml_compute_forward_ssm_conv_f32(const ggml_compute_params * params, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0]; // previous states (d_conv - 1, d_inner, n_kv)
    const ggml_tensor * src1 = dst->src[1]; // x (d_inner, n_t)
    const ggml_tensor * src2 = dst->src[2]; // conv weights (d_conv, d_inner)
    const ggml_tensor * src3 = dst->src[3]; // sequence table, I32 (n_kv, n_t)
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }

    // 64-bit extents: the size check multiplies them, and a long micro-batch has more than 2^31
    // outputs (d_inner x n_t).
    const int64_t nc = src2->ne[0];
    const int64_t nr = src0->ne[1];
    const int64_t n_t = src1->ne[1];
    const int64_t n_kv = src0->ne[2];

    GGML_ASSERT((nr*n_t) + (nc*nr*n_kv) == ggml_nelements(dst));
    GGML_ASSERT(src0->nb[0] == sizeof(float));
    GGML_ASSERT(src1->nb[0] == sizeof(float));
    GGML_ASSERT(src2->nb[0] == sizeof(float));
    GGML_ASSERT(src3->nb[0] == sizeof(int32_t));
    GGML_ASSERT(src0->nb[1] == src0->ne[0]*sizeof(float));
    GGML_ASSERT(src2->nb[2] == src2->ne[1]*src2->ne[0]*sizeof(float));
    // Rows of the weights (and of the new states laid out like them) are nc floats apart.
    GGML_ASSERT(src2->nb[1] == nc * sizeof(float));

    const ggml_row_range rr = ggml_block_rows(params, nr);
    const int ir0 = (int) rr.r0, ir = (int) (rr.r1 - rr.r0);
    if (ir <= 0) {
        return;
    }

    float * states = (float *) dst->data + (size_t) nr * n_t; // nc x nr per sequence
    const size_t seq_floats = (size_t) nc * nr;
    const float * c = ggml_row(src2, ir0);

    if (n_kv > 1) {
        // Sequences that no token advances keep their state: start from every previous one.
        for (int q = 0; q < n_kv; q++) {
            float * s = states + q * seq_floats + (size_t) ir0 * nc;
            const float * s0 = ggml_row(src0, ir0, q);
            for (int i1 = 0; i1 < ir; i1++) {
                for (int i0 = 0; i0 < nc - 1; i0++) {
                    s[i1 * nc + 1 + i0] = s0[i1 * (nc - 1) + i0];
                }
            }
        }
    }

    for (int t = 0; t < n_t; t++) {
        const int32_t * sq = ggml_row<int32_t>(src3, t);
        GGML_ASSERT(0 <= sq[0] && sq[0] < n_kv);
        float * s = states + sq[0] * seq_floats + (size_t) ir0 * nc;
        const float * x0 = (const float *) ((const char *) src1->data + ir0 * src1->nb[0] + t * src1->nb[1]);

        // The window of the first token comes from the previous state, later ones from the result.
        const float * read;
        int64_t read_stride;
        if (t == 0) {
            read = (const float *) ((const char *) src0->data + ir0 * src0->nb[1] + sq[0] * src0->nb[2]);
            read_stride = src0->ne[0];
        } else {
            read = s + 1;
            read_stride = nc;
        }
        for (int i1 = 0; i1 < ir; i1++) {
            // Shift the window left by one (reads run ahead of writes) and append the new input.
            for (int i0 = 0; i0 < nc - 1; i0++) {
                s[i1 * nc + i0] = read[i1 * read_stride + i0];
            }
            s[i1 * nc + nc - 1] = x0[i1];
        }

        for_each_copy_target(sq, (int) n_kv, [&](int target) {
            memcpy(s + (ptrdiff_t) (target - sq[0]) * (ptrdiff_t) seq_floats, s, sizeof(float) * nc * ir);
        });

        float * out = (float *) dst->data + (size_t) t * nr + ir0;
        for (int i1 = 0; i1 < ir; i1++) {
            float sum = 0.0f;
            for (int i0 = 0; i0 < nc; i0++) {
                sum += s[i1 * nc + i0] * c[i1 * nc + i0];
            }
            out[i1] = sum;
        }
    }
}

void ggml_compute_forward_ssm_scan_f32(const ggml_compute_params * params, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0]; // s  (d_state, d_inner, n_kv)
    const ggml_tensor * src1 = dst->src[1]; // x  (d_inner, n_t)
    const ggml_tensor * src2 = dst->src[2]; // dt (d_inner, n_t)
    const ggml_tensor * src3 = dst->src[3]; // A  (d_state, d_inner)
    const ggml_tensor * src4 = dst->src[4]; // B  (d_state, n_t)
    const ggml_tensor * src5 = dst->src[5]; // C  (d_state, n_t)
    const ggml_tensor * src6 = dst->src[6]; // sequence table, I32 (n_kv, n_t)
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }

    const int nc = (int) src0->ne[0];
    const int nr = (int) src0->ne[1];
    const int n_t = (int) src1->ne[1];
    const int n_kv = (int) src0->ne[2];

    GGML_ASSERT(ggml_nelements(src1) + ggml_nelements(src0) == ggml_nelements(dst));
    GGML_ASSERT(src0->nb[0] == sizeof(float));
    GGML_ASSERT(src1->nb[0] == sizeof(float));
    GGML_ASSERT(src2->nb[0] == sizeof(float));
    GGML_ASSERT(src3->nb[0] == sizeof(float));
    GGML_ASSERT(src4->nb[0] == sizeof(float));
    GGML_ASSERT(src5->nb[0] == sizeof(float));
    GGML_ASSERT(src0->nb[1] == src0->ne[0]*sizeof(float));
    GGML_ASSERT(src0->nb[2] == src0->ne[0]*src0->ne[1]*sizeof(float));
    GGML_ASSERT(src1->nb[2] == src1->ne[0]*src1->ne[1]*sizeof(float));
    GGML_ASSERT(src3->nb[1] == nc * sizeof(float));
    // Each token's column is read as n_kv dense entries (its constructor does not check the table).
    GGML_ASSERT(src6->nb[0] == sizeof(int32_t) && src6->ne[0] >= n_kv && src6->ne[1] >= n_t &&
                "SSM_SCAN: the sequence table needs n_kv entries for every token");

    const ggml_row_range rr = ggml_block_rows(params, nr);
    const int ir0 = (int) rr.r0, ir = (int) (rr.r1 - rr.r0);
    if (ir <= 0) {
        return;
    }

    // New states lie behind y, laid out like src0.
    char * state_area = (char *) dst->data + src1->nb[2];
    const size_t seq_floats = (size_t) nc * nr;

    if (n_kv > 1) {
        for (int q = 0; q < n_kv; q++) {
            const size_t off = ir0 * src0->nb[1] + q * src0->nb[2];
            memcpy(state_area + off, (const char *) src0->data + off, sizeof(float) * nc * ir);
        }
    }

    const float * A = ggml_row(src3, ir0);
    for (int t = 0; t < n_t; t++) {
        const int32_t * sq = ggml_row<int32_t>(src6, t);
        GGML_ASSERT(0 <= sq[0] && sq[0] < n_kv);

        float * y = (float *) ((char *) dst->data + ir0 * src1->nb[0] + t * src1->nb[1]);
        float * s = (float *) (state_area + ir0 * src0->nb[1] + sq[0] * src0->nb[2]);
        const float * s0 = t == 0 ? (const float *) ((const char *) src0->data + ir0 * src0->nb[1] + sq[0] * src0->nb[2])
                                  : s;
        const float * x = (const float *) ((const char *) src1->data + ir0 * src1->nb[0] + t * src1->nb[1]);
        const float * dt = (const float *) ((const char *) src2->data + ir0 * src2->nb[0] + t * src2->nb[1]);
        const float * B = ggml_row(src4, t);
        const float * C = ggml_row(src5, t);

        for (int i1 = 0; i1 < ir; i1++) {
            // softplus(dt), taken as dt itself where exp would overflow its precision.
            const float dt_sp = dt[i1] <= 20.0f ? log1pf(expf(dt[i1])) : dt[i1];
            const float x_dt = x[i1] * dt_sp;
            float sum = 0.0f;
            for (int i0 = 0; i0 < nc; i0++) {
                const int i = i1 * nc + i0;
                const float state = s0[i] * expf(dt_sp * A[i]) + B[i0] * x_dt;
                s[i] = state;
                sum += state * C[i0];
            }
            y[i1] = sum;
        }

        for_each_copy_target(sq, n_kv, [&](int target) {
            memcpy(s + (ptrdiff_t) (target - sq[0]) * (ptrdiff_t) seq_floats, s, sizeof(float) * nc * ir);
        });
    }
}
