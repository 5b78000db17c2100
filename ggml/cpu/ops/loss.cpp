// CROSS_ENTROPY_LOSS (mean over rows of -Σ t·log p, p the soft-max of the logits) and its gradient
// CROSS_ENTROPY_LOSS_BACK. F32 only; soft-max rows through ggml_vec_soft_max_f32.
// The loss is reduced across threads through exact fixed-point partial sums, so it is the same bit
// for bit whatever the thread count: INIT zeroes the accumulators, COMPUTE adds each row's sum into
// its thread's accumulator, FINALIZE adds the accumulators and rounds once.
#include "ops/loss.h"

#include "ggml-cpu-impl.h"
#include "vec.h"

#include <math.h>
#include <string.h>

#include <algorithm>

namespace {

// Exact sum of floats: 32-bit digits of weight 2^(32j - 160) held in signed 64-bit limbs, enough
// for every finite float (2^-149 .. 2^128) and 2^31 additions without carrying. Integer addition
// is associative, so the total does not depend on the order or grouping of the terms.
struct exact_sum {
    static constexpr int n_limbs = 10;
    static constexpr int bias = 160;
    int64_t limb[n_limbs];
    int64_t special; // bit 0: +inf seen, bit 1: -inf seen, bit 2: NaN seen

    void add(float f) {
        uint32_t u;
        memcpy(&u, &f, sizeof(u));
        const uint32_t e = (u >> 23) & 0xff;
        const uint32_t frac = u & 0x7fffff;
        const bool negative = (u >> 31) != 0;
        if (e == 0xff) {
            special |= frac != 0 ? 4 : (negative ? 2 : 1);
            return;
        }
        const uint64_t m = e == 0 ? frac : (frac | 0x800000u);
        if (m == 0) {
            return;
        }
        const int k = (e == 0 ? 1 : (int) e) - 150; // value = m * 2^k
        const int b = k + bias;
        const int j = b / 32, r = b % 32;
        const uint64_t shifted = m << r;
        const int64_t lo = (int64_t) (shifted & 0xffffffffu);
        const int64_t hi = (int64_t) (shifted >> 32);
        limb[j] += negative ? -lo : lo;
        limb[j + 1] += negative ? -hi : hi;
    }

    void add(const exact_sum & o) {
        for (int j = 0; j < n_limbs; j++) {
            limb[j] += o.limb[j];
        }
        special |= o.special;
    }

    // The total as a double: carries are propagated first so the digits are unique, then they are
    // combined from the top (one fixed procedure, hence one result for one exact value).
    double value() const {
        if (special & 4 || (special & 3) == 3) {
            return NAN;
        }
        if (special) {
            return special & 1 ? INFINITY : -INFINITY;
        }
        int64_t d[n_limbs];
        memcpy(d, limb, sizeof(d));
        for (int j = 0; j + 1 < n_limbs; j++) {
            const int64_t carry = d[j] >> 32; // arithmetic: floor division by 2^32
            d[j] -= carry * ((int64_t) 1 << 32);
            d[j + 1] += carry;
        }
        double v = 0.0;
        for (int j = n_limbs - 1; j >= 0; j--) {
            v = v * 4294967296.0 + (double) d[j];
        }
        return ldexp(v, -bias);
    }
};

float row_max(const float * x, int64_t n) {
    float m = -INFINITY;
    for (int64_t i = 0; i < n; i++) {
        m = std::max(m, x[i]);
    }
    return m;
}

size_t accumulators_bytes(int nth) {
    return sizeof(exact_sum) * (size_t) nth;
}

} // namespace

size_t ggml_cross_entropy_loss_work_size(int64_t nc, int nth) {
    return accumulators_bytes(nth) + sizeof(float) * (size_t) nc * (size_t) nth;
}

void ggml_compute_forward_cross_entropy_loss(const ggml_compute_params * params, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0]; // logits
    const ggml_tensor * src1 = dst->src[1]; // target probabilities
    GGML_ASSERT(ggml_is_contiguous(src0));
    GGML_ASSERT(ggml_is_contiguous(src1));
    GGML_ASSERT(ggml_is_scalar(dst));
    GGML_ASSERT(ggml_are_same_shape(src0, src1));

    const int ith = params->ith, nth = params->nth;
    const int64_t nc = src0->ne[0];
    const int64_t nr = ggml_nrows(src0);
    GGML_ASSERT(params->wsize >= ggml_cross_entropy_loss_work_size(nc, nth));

    exact_sum * sums = (exact_sum *) params->wdata;
    float * scratch = (float *) ((char *) params->wdata + accumulators_bytes(nth));

    if (params->type == GGML_TASK_TYPE_INIT) {
        if (ith == 0) {
            memset(params->wdata, 0, ggml_cross_entropy_loss_work_size(nc, nth));
        }
        return;
    }
    if (params->type == GGML_TASK_TYPE_FINALIZE) {
        if (ith == 0) {
            exact_sum total = sums[0];
            for (int t = 1; t < nth; t++) {
                total.add(sums[t]);
            }
            *(float *) dst->data = (float) total.value() * (-1.0f / (float) nr);
        }
        return;
    }

    // Rows of no elements add nothing, and nothing bounds how many of them an empty tensor claims.
    const ggml_row_range rr = ggml_block_rows(params, nc == 0 ? 0 : nr);
    const int64_t ir0 = rr.r0, ir1 = rr.r1;
    float * st = scratch + nc * ith;
    for (int64_t i1 = ir0; i1 < ir1; i1++) {
        const float * s0 = ggml_row(src0, i1);
        const float * s1 = ggml_row(src1, i1);
        const ggml_float sum = ggml_vec_soft_max_f32((int) nc, st, s0, row_max(s0, nc));
        // p·(1 - 1e-9) + 1e-9 keeps log finite when a probability underflows to 0.
        const float q = (float) (0.999999999 / sum);
        double row_sum = 0.0;
        for (int64_t k = 0; k < nc; k++) {
            row_sum += (double) (logf(st[k] * q + 1e-9f) * s1[k]);
        }
        sums[ith].add((float) row_sum);
    }
}

void ggml_compute_forward_cross_entropy_loss_back(const ggml_compute_params * params, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0]; // logits
    const ggml_tensor * src1 = dst->src[1]; // targets
    const ggml_tensor * opt0 = dst->src[2]; // scalar gradient of the loss
    GGML_ASSERT(ggml_is_contiguous(dst));
    GGML_ASSERT(ggml_is_contiguous(src0));
    GGML_ASSERT(ggml_is_contiguous(src1));
    GGML_ASSERT(ggml_is_contiguous(opt0));
    GGML_ASSERT(ggml_are_same_shape(src0, src1) && ggml_are_same_shape(src0, dst));
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }

    const int64_t nc = src0->ne[0];
    const int64_t nr = ggml_nrows(src0);
    const ggml_row_range rr = ggml_block_rows(params, nr);
    const int64_t ir0 = rr.r0, ir1 = rr.r1;
    const float g = *(const float *) opt0->data;
    const float f = (1.0f / (float) nr) * g;

    for (int64_t i1 = ir0; i1 < ir1; i1++) {
        float * ds0 = ggml_row(dst, i1);
        const float * s0 = ggml_row(src0, i1);
        const float * s1 = ggml_row(src1, i1);
        const ggml_float sum = ggml_vec_soft_max_f32((int) nc, ds0, s0, row_max(s0, nc));
        const float q = (float) (0.999999999 / sum);
        // Whole-row steps, each rounded on its own (one expression would be contracted into a
        // fused multiply-add).
        vec::scale((int) nc, ds0, ds0, q);
        vec::add_scalar((int) nc, ds0, ds0, 1e-9f);
        vec::sub((int) nc, ds0, ds0, s1);
        vec::scale((int) nc, ds0, ds0, f);
    }
}
