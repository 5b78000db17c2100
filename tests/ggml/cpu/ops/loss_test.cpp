// CROSS_ENTROPY_LOSS and its gradient against double-precision references; the loss must be the
// same bit for bit for every thread count, including more threads than rows.
#include "nnops_helpers.h"
#include "vec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

using namespace nntest;

namespace {

// Per-row soft-max with the kernels' floor: p·(1 - 1e-9) + 1e-9.
std::vector<std::vector<double>> soft_max_rows(const ggml_tensor * logits) {
    std::vector<std::vector<double>> p(logits->ne[1], std::vector<double>(logits->ne[0]));
    for (int64_t r = 0; r < logits->ne[1]; r++) {
        double mx = -INFINITY, sum = 0;
        for (int64_t k = 0; k < logits->ne[0]; k++) mx = std::max(mx, get(logits, k, r));
        for (int64_t k = 0; k < logits->ne[0]; k++) sum += p[r][k] = std::exp(get(logits, k, r) - mx);
        for (double & v : p[r]) v = v / sum * (1 - 1e-9) + 1e-9;
    }
    return p;
}

ggml_tensor * loss_node(ggml_context * ctx, ggml_tensor * logits, ggml_tensor * targets) {
    return new_node(ctx, GGML_OP_CROSS_ENTROPY_LOSS, GGML_TYPE_F32, {1}, {logits, targets});
}

TEST(CrossEntropyLoss, UniformLogitsOneHotTargets) {
    Context ctx;
    const int nc = 10;
    ggml_tensor * s = new_tensor(ctx, GGML_TYPE_F32, {nc});
    ggml_tensor * t = new_tensor(ctx, GGML_TYPE_F32, {nc});
    ggml_set_f32(s, 0.25f);
    ggml_set_zero(t);
    set(t, 1.0, 3);
    ggml_tensor * loss = loss_node(ctx, s, t);
    compute(loss, 4);
    EXPECT_NEAR(get(loss, 0), -std::log((1 - 1e-9) / nc + 1e-9), 1e-6);
}

TEST(CrossEntropyLoss, MatchesReferenceAndIsIdenticalForAnyThreadCount) {
    Context ctx;
    const int64_t nc = 37, nr = 13;
    ggml_tensor * s = new_tensor(ctx, GGML_TYPE_F32, {nc, nr});
    ggml_tensor * t = new_tensor(ctx, GGML_TYPE_F32, {nc, nr});
    fill_uniform(s, 5, -4.0f, 4.0f);
    fill_uniform(t, 6, 0.0f, 1.0f);

    const auto p = soft_max_rows(s);
    double ref = 0;
    for (int64_t r = 0; r < nr; r++)
        for (int64_t k = 0; k < nc; k++) ref += get(t, k, r) * std::log(p[r][k]);
    ref = -ref / nr;

    float first = 0;
    for (int nth : {1, 2, 3, 4, 7, 13, 16, 40}) {
        ggml_tensor * loss = loss_node(ctx, s, t);
        compute(loss, nth);
        const float v = *(const float *) loss->data;
        EXPECT_NEAR(v, ref, 1e-5 * std::fabs(ref));
        if (nth == 1) {
            first = v;
        } else {
            EXPECT_EQ(std::memcmp(&v, &first, sizeof(v)), 0) << "nth " << nth << ": " << v << " vs " << first;
        }
    }
}

// Rows whose sum is not finite: an infinite target gives an infinite loss of the opposite sign
// (the log terms are negative), a NaN target or rows of both infinite signs give NaN, whichever
// thread holds which row.
TEST(CrossEntropyLoss, RowsThatAreNotFiniteGiveInfinityOrNan) {
    struct Row {
        const char * name;
        float        first_row_target; // at class 2 of row 0
        float        second_row_target; // at class 1 of row 1
        float        expected;
    };
    const Row rows[] = {
        {"plus_infinity", INFINITY, 0.5f, INFINITY},
        {"minus_infinity", -INFINITY, 0.5f, -INFINITY},
        {"nan", NAN, 0.5f, NAN},
        {"both_infinities", INFINITY, -INFINITY, NAN},
    };
    for (const Row & row : rows) {
        Context ctx;
        ggml_tensor * s = new_tensor(ctx, GGML_TYPE_F32, {5, 2});
        ggml_tensor * t = new_tensor(ctx, GGML_TYPE_F32, {5, 2});
        fill_uniform(s, 7, -2.0f, 2.0f);
        fill_uniform(t, 8, 0.0f, 1.0f);
        set(t, row.first_row_target, 2, 0);
        set(t, row.second_row_target, 1, 1);
        for (int nth : {1, 2}) {
            ggml_tensor * loss = loss_node(ctx, s, t);
            compute(loss, nth);
            const float v = *(const float *) loss->data;
            if (std::isnan(row.expected)) {
                EXPECT_TRUE(std::isnan(v)) << row.name << " nth " << nth << ": " << v;
            } else {
                EXPECT_EQ(v, row.expected) << row.name << " nth " << nth;
            }
        }
    }
}

// Rows of no elements, as many as an empty tensor may claim (nothing bounds its other extents),
// add nothing: the loss is 0, on any thread count, at once.
TEST(CrossEntropyLoss, EmptyRowsOfHugeExtentsAddNothing) {
    for (int nth : {1, 3}) {
        Context ctx;
        ggml_tensor * s = new_tensor(ctx, GGML_TYPE_F32, {0, 1 << 20, 1 << 20, 1 << 10});
        ggml_tensor * t = new_tensor(ctx, GGML_TYPE_F32, {0, 1 << 20, 1 << 20, 1 << 10});
        ggml_tensor * loss = loss_node(ctx, s, t);
        compute(loss, nth);
        EXPECT_EQ(get(loss, 0), 0.0f) << "nth " << nth;
    }
}

// The gradient over nr rows of nc logits in [-3, 3) and targets in [0, 1) from seeds seed and
// seed + 1, for the loss's gradient g, computed on nth threads.
ggml_tensor * computed_loss_back(ggml_context * ctx, int64_t nc, int64_t nr, unsigned seed, double g, int nth) {
    ggml_tensor * s = new_tensor(ctx, GGML_TYPE_F32, {nc, nr});
    ggml_tensor * t = new_tensor(ctx, GGML_TYPE_F32, {nc, nr});
    ggml_tensor * gt = new_tensor(ctx, GGML_TYPE_F32, {1});
    fill_uniform(s, seed, -3.0f, 3.0f);
    fill_uniform(t, seed + 1, 0.0f, 1.0f);
    set(gt, g, 0);
    ggml_tensor * ds = new_node(ctx, GGML_OP_CROSS_ENTROPY_LOSS_BACK, GGML_TYPE_F32, {nc, nr}, {s, t, gt});
    compute(ds, nth);
    return ds;
}

TEST(CrossEntropyLossBack, MatchesReference) {
    Context ctx;
    const int64_t nc = 19, nr = 6;
    ggml_tensor * ds = computed_loss_back(ctx, nc, nr, 7, 2.5, 4);
    const ggml_tensor * s = ds->src[0];
    const ggml_tensor * t = ds->src[1];

    const auto p = soft_max_rows(s);
    std::vector<double> ref;
    for (int64_t r = 0; r < nr; r++)
        for (int64_t k = 0; k < nc; k++) ref.push_back((p[r][k] - get(t, k, r)) * 2.5 / nr);
    EXPECT_LT(max_rel_diff(values(ds), ref), 1e-6);
}

// The gradient's row steps each round to single precision: p ·= q, p += 1e-9, p −= t, p ·= g / nr,
// every step over the row before the next (a fused multiply-add of the first two differs in the
// last bit), from the library's soft-max row.
TEST(CrossEntropyLossBack, EachRowStepRoundsOnItsOwn) {
    Context ctx;
    const int64_t nc = 37, nr = 6;
    ggml_tensor * ds = computed_loss_back(ctx, nc, nr, 9, 3.0, 2);
    const float f = (1.0f / (float) nr) * 3.0f;
    for (int64_t r = 0; r < nr; r++) {
        const float * x = (const float *) ds->src[0]->data + r * nc;
        float mx = -INFINITY;
        for (int64_t k = 0; k < nc; k++) mx = std::max(mx, x[k]);
        std::vector<float> v(nc);
        const float q = (float) (0.999999999 / ggml_vec_soft_max_f32((int) nc, v.data(), x, mx));
        // One loop per step: each result is stored before the next step reads it.
        for (int64_t k = 0; k < nc; k++) v[k] = v[k] * q;
        for (int64_t k = 0; k < nc; k++) v[k] = v[k] + 1e-9f;
        for (int64_t k = 0; k < nc; k++) v[k] = v[k] - (float) get(ds->src[1], k, r);
        for (int64_t k = 0; k < nc; k++) v[k] = v[k] * f;
        for (int64_t k = 0; k < nc; k++) {
            ASSERT_EQ((float) get(ds, k, r), v[k]) << "row " << r << " class " << k;
        }
    }
}

} // namespace
