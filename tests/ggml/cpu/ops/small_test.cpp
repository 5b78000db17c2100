// The small kernels through graphs at 1, 4 and all threads: ARGSORT orders, clamping, scaling in
// place, ranges, the mapped ops, DIAG, and the refusals.
#include "../graph_helpers.h"
#include "nnops_helpers.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

using namespace cpu_test;

namespace {

// The parameter is the thread count passed to compute; the list comes from thread_counts() at the
// end of the file.
class Small : public ::testing::TestWithParam<int> {};

// Builds a one-source node with x's extents. No operation parameters are set here, so an op that
// needs a bound, slope or epsilon must get it from the caller before compute.
ggml_tensor * unary_node(Context & c, ggml_op op, ggml_tensor * x, ggml_type type = GGML_TYPE_F32) {
    return c.node(op, type, {x->ne[0], x->ne[1], x->ne[2], x->ne[3]}, {x});
}

TEST_P(Small, ArgsortBothOrders) {
    Context c;
    ggml_tensor * x = c.f32({3, 2}, {3, 1, 2, 5, 5, 4});
    ggml_tensor * asc = c.node(GGML_OP_ARGSORT, GGML_TYPE_I32, {3, 2}, {x});
    ggml_tensor * desc = c.node(GGML_OP_ARGSORT, GGML_TYPE_I32, {3, 2}, {x});
    // Slot 0 selects the order, and 1 means descending. The indices count within each row, so both
    // rows yield values 0 to 2.
    set_param_i32(desc, 0, 1);
    ASSERT_EQ(compute(asc, GetParam()), GGML_STATUS_SUCCESS);
    ASSERT_EQ(compute(desc, GetParam()), GGML_STATUS_SUCCESS);
    // The exchange sort is not stable: the equal keys 5, 5 come out swapped.
    EXPECT_EQ(ints(asc), (std::vector<int32_t>{1, 2, 0, 2, 1, 0}));
    // Here the equal keys keep their order: the row 5, 5, 4 is already descending, so nothing is
    // exchanged.
    EXPECT_EQ(ints(desc), (std::vector<int32_t>{0, 2, 1, 0, 1, 2}));
    // A row of one element has nothing to compare and must still get its index 0.
    ggml_tensor * one = c.node(GGML_OP_ARGSORT, GGML_TYPE_I32, {1}, {c.f32({1}, {7})});
    ASSERT_EQ(compute(one, GetParam()), GGML_STATUS_SUCCESS);
    EXPECT_EQ(ints(one), (std::vector<int32_t>{0}));
}

TEST_P(Small, ClampSendsNanToTheUpperBound) {
    Context c;
    ggml_tensor * cl = unary_node(c, GGML_OP_CLAMP, c.f32({4}, {NAN, -5.0f, 0.25f, 3.0f}));
    // Slot 0 is the lower bound and slot 1 the upper: -5 is raised to 0, 3 is cut to 1, and 0.25
    // passes.
    set_param_f32(cl, 0, 0.0f);
    set_param_f32(cl, 1, 1.0f);
    ASSERT_EQ(compute(cl, GetParam()), GGML_STATUS_SUCCESS);
    EXPECT_EQ(values(cl), (std::vector<float>{1.0f, 0.0f, 0.25f, 1.0f}));
}

TEST_P(Small, ScaleInPlaceWritesTheSource) {
    Context c;
    ggml_tensor * x = c.f32({3, 2}, {1, 2, 3, 4, 5, 6});
    // x is passed both as the source and as the last argument, and the check reads x itself, so
    // the test passes only if the kernel writes into x's own data.
    ggml_tensor * s = c.node(GGML_OP_SCALE, GGML_TYPE_F32, {}, {x}, x);
    set_param_f32(s, 0, -2.0f);
    ASSERT_EQ(compute(s, GetParam()), GGML_STATUS_SUCCESS);
    EXPECT_EQ(values(x), (std::vector<float>{-2, -4, -6, -8, -10, -12}));
}

TEST_P(Small, ElementwiseOps) {
    Context c;
    ggml_tensor * x = c.f32({5}, {-2.0f, -0.5f, 0.0f, 0.25f, 4.0f});
    ggml_tensor * sq = unary_node(c, GGML_OP_SQR, x);
    ggml_tensor * lr = unary_node(c, GGML_OP_LEAKY_RELU, x);
    set_param_f32(lr, 0, 0.1f);
    // The square root takes the squares as input, so it returns the absolute values of x, and the
    // logarithm after it sees 0 once and must give minus infinity.
    ggml_tensor * rt = unary_node(c, GGML_OP_SQRT, sq);
    ggml_tensor * lg = unary_node(c, GGML_OP_LOG, rt);
    ASSERT_EQ(compute(lr, GetParam()), GGML_STATUS_SUCCESS);
    // Computing lg also has to run sq and rt, which it depends on; their values are checked below
    // without a compute of their own. lr lies outside that chain and so needs its own.
    ASSERT_EQ(compute(lg, GetParam()), GGML_STATUS_SUCCESS);
    EXPECT_EQ(values(sq), (std::vector<float>{4.0f, 0.25f, 0.0f, 0.0625f, 16.0f}));
    EXPECT_EQ(values(rt), (std::vector<float>{2.0f, 0.5f, 0.0f, 0.25f, 4.0f}));
    EXPECT_EQ(values(lg), (std::vector<float>{logf(2.0f), logf(0.5f), -INFINITY, logf(0.25f), logf(4.0f)}));
    EXPECT_EQ(values(lr), (std::vector<float>{-0.2f, 0.1f * -0.5f, 0.0f, 0.25f, 4.0f}));
}

// max(x, 0) + slope * min(x, 0), taken as a limit at the infinities: with no slope the negative side
// is 0 down to -inf (as ReLU's), with one it runs to -inf.
TEST_P(Small, LeakyReluAtTheInfinities) {
    // A plain product would break the zero-slope rows at minus infinity, since 0 * -inf is NaN,
    // and NaN fails the equality check. The -0.0f slope must count as no slope too. The sign of a
    // zero result is not checked, because -0.0f equals 0.0f.
    struct Case {
        float slope, x, y;
    };
    const Case cases[] = {
        {0.0f, -INFINITY, 0.0f},      {0.0f, -3.0f, 0.0f},    {0.0f, INFINITY, INFINITY},
        {0.1f, -INFINITY, -INFINITY}, {0.1f, INFINITY, INFINITY}, {0.1f, -3.0f, 0.1f * -3.0f},
        {-0.0f, -INFINITY, 0.0f},
    };
    for (const Case & k : cases) {
        Context c;
        ggml_tensor * lr = unary_node(c, GGML_OP_LEAKY_RELU, c.f32({1}, {k.x}));
        set_param_f32(lr, 0, k.slope);
        ASSERT_EQ(compute(lr, GetParam()), GGML_STATUS_SUCCESS);
        EXPECT_EQ(values(lr)[0], k.y) << "slope " << k.slope << ", x " << k.x;
    }
}

TEST_P(Small, ArangeCountsCeilSteps) {
    Context c;
    // Start 0, stop 1 and step 0.3 give ceil(1 / 0.3) = ceil(3.33) = 4 elements; the node's length
    // must agree with that count.
    ggml_tensor * a = c.node(GGML_OP_ARANGE, GGML_TYPE_F32, {4}, {});
    set_param_f32(a, 0, 0.0f);
    set_param_f32(a, 1, 1.0f);
    set_param_f32(a, 2, 0.3f);
    ASSERT_EQ(compute(a, GetParam()), GGML_STATUS_SUCCESS);
    // Each element is start + i * step from its own index, not a running sum, whose rounding
    // errors could add up differently.
    EXPECT_EQ(values(a), (std::vector<float>{0.0f, 0.3f, fmaf(2.0f, 0.3f, 0.0f), fmaf(3.0f, 0.3f, 0.0f)}));
}

// The three coefficients differ, so swapping two sources changes the result. It walks the whole
// tensor as one dense run of floats and is meant for dense operands only.
void sub_abc(ggml_tensor * dst, const ggml_tensor * a, const ggml_tensor * b, const ggml_tensor * c) {
    for (int i = 0; i < ggml_nelements(dst); ++i) {
        ((float *) dst->data)[i] = ((float *) a->data)[i] - 2 * ((float *) b->data)[i] + 3 * ((float *) c->data)[i];
    }
}

void twice(const int n, float * y, const float * x) {
    for (int i = 0; i < n; ++i) y[i] = 2 * x[i];
}

template <class F>
void set_fun(ggml_tensor * t, F fun) {
    // The function pointer's bytes are stored in the parameter array from slot 0 on, where the
    // mapped ops take them from. The pointer may span more than one slot, so other parameters must
    // not be written over it.
    std::memcpy(&t->op_params[0], &fun, sizeof(fun));
}

TEST_P(Small, MappedOpsGetTheirSourcesInOrder) {
    Context c;
    ggml_tensor * a = c.f32({2}, {1, 2});
    ggml_tensor * b = c.f32({2}, {10, 20});
    ggml_tensor * d = c.f32({2}, {100, 200});
    ggml_tensor * m3 = c.node(GGML_OP_MAP_CUSTOM3_F32, GGML_TYPE_F32, {2}, {a, b, d});
    set_fun(m3, &sub_abc);
    ggml_tensor * mu = c.node(GGML_OP_MAP_UNARY, GGML_TYPE_F32, {2}, {m3});
    set_fun(mu, &twice);
    // mu reads m3, so one compute runs both: 1 - 2 * 10 + 3 * 100 = 281 in m3, then 562 in mu.
    ASSERT_EQ(compute(mu, GetParam()), GGML_STATUS_SUCCESS);
    EXPECT_EQ(values(m3), (std::vector<float>{281, 562}));
    EXPECT_EQ(values(mu), (std::vector<float>{562, 1124}));
}

void add_rows(const int n, float * z, const float * x, const float * y) {
    for (int i = 0; i < n; ++i) z[i] = x[i] + y[i];
}

// The mapped row functions get each row of a permuted or padded view at its own indices (a
// permuted view's last rows were read past the end of its data).
TEST(SmallViews, MappedOpsGetEachRowAtItsIndices) {
    for (bool is_permuted : {true, false}) {
        Context c;
        std::vector<float> data(24);
        for (int i = 0; i < 24; ++i) data[i] = (float) i;
        ggml_tensor * x = c.f32({4, 2, 3}, data);
        // The dense strides of x are 4, 16 and 32 bytes. The permuted view swaps the last two; the
        // padded one uses 48 for dimension 2 and so skips a row between slices. Taking the
        // permuted view's row 5 at 5 * 32 = 160 bytes would leave the 96 bytes of data; by its
        // indices it lies at 2 * 32 + 16 = 80.
        ggml_tensor * v = is_permuted ? c.view(x, {4, 3, 2}, {4, 32, 16}) : c.view(x, {4, 2, 2}, {4, 16, 48});
        ggml_tensor * mu = c.node(GGML_OP_MAP_UNARY, GGML_TYPE_F32, {4, v->ne[1], v->ne[2]}, {v});
        set_fun(mu, &twice);
        ggml_tensor * mb = c.node(GGML_OP_MAP_BINARY, GGML_TYPE_F32, {4, v->ne[1], v->ne[2]}, {v, v});
        set_fun(mb, &add_rows);
        ASSERT_EQ(compute(mu, 1), GGML_STATUS_SUCCESS);
        ASSERT_EQ(compute(mb, 1), GGML_STATUS_SUCCESS);
        // k counts the dense outputs in order, while the expected value is fetched through the
        // view's strides. Both functions double the element, add_rows because v is passed as both
        // sources.
        int k = 0;
        for (int64_t i2 = 0; i2 < v->ne[2]; ++i2)
            for (int64_t i1 = 0; i1 < v->ne[1]; ++i1)
                for (int64_t i0 = 0; i0 < 4; ++i0, ++k) {
                    const float a = *(const float *) ((const char *) v->data + i0 * v->nb[0] + i1 * v->nb[1] +
                                                      i2 * v->nb[2]);
                    const char * name = is_permuted ? "permuted" : "padded";
                    ASSERT_EQ(((const float *) mu->data)[k], 2 * a) << name << " at " << k;
                    ASSERT_EQ(((const float *) mb->data)[k], 2 * a) << name << " at " << k;
                }
    }
}

TEST(Diag, SpreadsEachVector) {
    // Names are qualified here because the file imports cpu_test, which has its own Context and
    // compute.
    nntest::Context ctx;
    ggml_tensor * x = nntest::new_tensor(ctx, GGML_TYPE_F32, {3, 1, 2});
    nntest::fill_values(x, {1, 2, 3, 4, 5, 6});
    ggml_tensor * d = nntest::new_node(ctx, GGML_OP_DIAG, GGML_TYPE_F32, {3, 3, 2}, {x});
    nntest::compute(d);
    for (int64_t i2 = 0; i2 < 2; i2++)
        for (int64_t i1 = 0; i1 < 3; i1++)
            for (int64_t i0 = 0; i0 < 3; i0++) EXPECT_EQ(nntest::get(d, i0, i1, i2), i0 == i1 ? nntest::get(x, i0, 0, i2) : 0.0);
}

// The row kernels over views whose rows are not one run nb1 apart: dimensions 1 and 2 swapped (a
// permuted view, whose last rows lay past the end of its data), dimension 2 padded, and a
// transposed view (elements 16 bytes apart; the ops that take strided elements). Each row is the
// source's row at its own indices, each element the one at its own stride.
TEST(SmallViews, RowOpsTakeEachRowAndElementAtItsOwnPlace) {
    struct layout {
        const char * name;
        std::vector<int64_t> ne;
        std::vector<size_t> nb;
    };
    const layout layouts[] = {
        {"permuted", {4, 3, 2}, {4, 32, 16}},
        {"padded", {4, 2, 2}, {4, 16, 48}},
        {"transposed", {2, 4, 3}, {16, 4, 32}},
    };
    for (const layout & l : layouts) {
        for (ggml_op op : {GGML_OP_SQR, GGML_OP_SQRT, GGML_OP_LOG, GGML_OP_CLAMP, GGML_OP_LEAKY_RELU, GGML_OP_ARGSORT}) {
            // A first stride other than 4 bytes means the elements of a row are not adjacent, as
            // in the transposed layout.
            const bool is_strided = l.nb[0] != sizeof(float);
            if (is_strided && (op == GGML_OP_LOG || op == GGML_OP_CLAMP)) {
                continue; // these need dense rows
            }
            SCOPED_TRACE(std::string(l.name) + " " + ggml_op_name(op));
            Context c;
            std::vector<float> data(24);
            // 7 and 24 share no factor, so i * 7 mod 24 hits each of 0 to 23 once, giving -11.5 to
            // 11.5 with both signs and no zero. Distinct keys matter for ARGSORT: its order of
            // equal keys need not match std::sort.
            for (int i = 0; i < 24; ++i) data[i] = (float) ((i * 7) % 24) - 11.5f; // distinct, unsorted
            if (op == GGML_OP_SQRT || op == GGML_OP_LOG) {
                // The shift moves the range to 0.5 to 23.5, where square root and logarithm are
                // finite.
                for (float & v : data) v += 12.0f;
            }
            ggml_tensor * v = c.view(c.f32({4, 2, 3}, data), l.ne, l.nb);
            ggml_tensor * y = c.node(op, op == GGML_OP_ARGSORT ? GGML_TYPE_I32 : GGML_TYPE_F32, l.ne, {v});
            set_param_f32(y, 0, op == GGML_OP_CLAMP ? -3.0f : 0.1f); // the lower bound, or the slope
            set_param_f32(y, 1, 4.0f);
            // Slot 0 holds the integer sort order for this op, and the bits of 0.1f written above
            // are not 0, so it is reset to ascending.
            if (op == GGML_OP_ARGSORT) {
                set_param_i32(y, 0, 0);
            }
            ASSERT_EQ(compute(y, 4), GGML_STATUS_SUCCESS);
            int k = 0;
            for (int64_t i2 = 0; i2 < v->ne[2]; ++i2) {
                for (int64_t i1 = 0; i1 < v->ne[1]; ++i1) {
                    const char * row = (const char *) v->data + i1 * v->nb[1] + i2 * v->nb[2];
                    const auto x = [&](int64_t i0) { return *(const float *) (row + i0 * v->nb[0]); };
                    std::vector<int32_t> order(v->ne[0]);
                    for (int32_t j = 0; j < (int32_t) v->ne[0]; ++j) order[j] = j;
                    // The reference sorts indices by the value read through the view; with
                    // distinct values there is just one right answer.
                    std::sort(order.begin(), order.end(), [&](int32_t a, int32_t b) { return x(a) < x(b); });
                    for (int64_t i0 = 0; i0 < v->ne[0]; ++i0, ++k) {
                        const float a = x(i0);
                        if (op == GGML_OP_ARGSORT) {
                            ASSERT_EQ(((const int32_t *) y->data)[k], order[i0]) << "at " << k;
                            // k is advanced in the loop header, so skipping the rest of the body
                            // keeps it in step with the output.
                            continue;
                        }
                        // The clamp expression would pass a NaN through instead of giving the
                        // upper bound, so it serves as a reference only because the data holds no
                        // NaN.
                        const float ref = op == GGML_OP_SQR    ? a * a
                                          : op == GGML_OP_SQRT ? sqrtf(a)
                                          : op == GGML_OP_LOG  ? logf(a)
                                          : op == GGML_OP_CLAMP ? std::min(std::max(a, -3.0f), 4.0f)
                                                                : (a > 0 ? a : 0.1f * a);
                        ASSERT_EQ(((const float *) y->data)[k], ref) << "at " << k;
                    }
                }
            }
        }
    }
}

TEST(SmallViews, ReshapeAndViewLeaveDataAlone) {
    Context c;
    ggml_tensor * x = c.f32({4}, {1, 2, 3, 4});
    for (ggml_op op : {GGML_OP_RESHAPE, GGML_OP_VIEW, GGML_OP_PERMUTE, GGML_OP_TRANSPOSE}) {
        // These ops only reinterpret a tensor, and the node is built over x's own data, so any
        // write by the kernel would show in x.
        ggml_tensor * v = c.node(op, GGML_TYPE_F32, {}, {x}, x);
        ASSERT_EQ(compute(v, 4), GGML_STATUS_SUCCESS);
        EXPECT_EQ(values(x), (std::vector<float>{1, 2, 3, 4}));
    }
}

TEST(SmallDeath, Refusals) {
    Context c;
    ggml_tensor * x = c.f32({4}, {1, 2, 3, 4});
    // No epsilon is set on this node, which is what the first refusal relies on.
    ggml_tensor * n = unary_node(c, GGML_OP_RMS_NORM, x);
    EXPECT_DEATH(compute(n, 1), "eps > 0.0f");
    // Shape 2 x 2 has the same four elements as x, so a check of the element count alone would
    // accept it. The valid epsilon lets the run get as far as the shape check.
    ggml_tensor * bad_shape = c.node(GGML_OP_RMS_NORM, GGML_TYPE_F32, {2, 2}, {x});
    set_param_f32(bad_shape, 0, 1e-5f);
    EXPECT_DEATH(compute(bad_shape, 1), "ggml_are_same_shape\\(src0, dst\\)");
    // Three elements are one short of the four steps that stop 1 and step 0.3 call for.
    ggml_tensor * a = c.node(GGML_OP_ARANGE, GGML_TYPE_F32, {3}, {});
    set_param_f32(a, 1, 1.0f);
    set_param_f32(a, 2, 0.3f);
    EXPECT_DEATH(compute(a, 1), "ggml_nelements\\(dst\\) == steps");
    ggml_tensor * h = c.tensor(GGML_TYPE_F16, {4});
    EXPECT_DEATH(compute(unary_node(c, GGML_OP_SQR, h, GGML_TYPE_F16), 1), "no CPU kernel for SQR\\(f16\\) -> f16");
}

INSTANTIATE_TEST_SUITE_P(Threads, Small, ::testing::ValuesIn(thread_counts()), test_names::param_name);

} // namespace
