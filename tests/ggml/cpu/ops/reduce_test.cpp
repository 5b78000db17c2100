// The reductions through graphs at 1, 4 and all threads: SUM (double accumulation, half results),
// MEAN, ARGMAX (the order of equal maxima and NaN), and SUM_ROWS in double precision.
#include "../graph_helpers.h"
#include "nnops_helpers.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace cpu_test;

namespace {

class Reductions : public ::testing::TestWithParam<int> {};

// Double accumulation on the scalar tail (3 elements), inside a vector register (16), and in one
// lane over several steps of either accumulator (40 and 48: 1e8, 1 and -1e8 sixteen apart), where
// a single-precision lane would lose the 1.
TEST_P(Reductions, SumAccumulatesInDouble) {
    const struct {
        int n, at[3];
    } rows[] = {{3, {0, 1, 2}}, {16, {0, 1, 2}}, {40, {0, 16, 32}}, {48, {8, 24, 40}}};
    for (const auto & r : rows) {
        Context c;
        std::vector<float> v(r.n, 0.0f);
        v[r.at[0]] = 1e8f;
        v[r.at[1]] = 1.0f;
        v[r.at[2]] = -1e8f;
        ggml_tensor * s = c.node(GGML_OP_SUM, GGML_TYPE_F32, {1}, {c.f32({r.n}, v)});
        ASSERT_EQ(compute(s, GetParam()), GGML_STATUS_SUCCESS);
        EXPECT_EQ(*(float *) s->data, 1.0f) << r.n;
    }
}

TEST_P(Reductions, SumOfHalfIsHalf) {
    Context c;
    ggml_tensor * x = c.tensor(GGML_TYPE_F16, {5, 2});
    for (int i = 0; i < 10; ++i) {
        ((ggml_fp16_t *) x->data)[i] = ggml_fp32_to_fp16(0.5f * i);
    }
    ggml_tensor * s = c.node(GGML_OP_SUM, GGML_TYPE_F16, {1}, {x});
    ASSERT_EQ(compute(s, GetParam()), GGML_STATUS_SUCCESS);
    EXPECT_EQ(ggml_fp16_to_fp32(*(ggml_fp16_t *) s->data), 22.5f);
}

// An empty tensor's other extents are bounded by nothing (a graph file may give it billions of
// rows of no elements): its sum is 0 in each type, at once.
TEST_P(Reductions, SumOfAnEmptyTensorOfHugeExtentsIsZero) {
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_BF16}) {
        Context c;
        ggml_tensor * s = c.node(GGML_OP_SUM, type, {1}, {c.tensor(type, {0, 1 << 20, 1 << 20, 1 << 10})});
        memset(s->data, 0xff, ggml_nbytes(s));
        ASSERT_EQ(compute(s, GetParam()), GGML_STATUS_SUCCESS);
        EXPECT_EQ(get(s, 0), 0.0f) << ggml_type_name(type);
    }
}

TEST_P(Reductions, MeanPerRow) {
    Context c;
    ggml_tensor * m = c.node(GGML_OP_MEAN, GGML_TYPE_F32, {1, 2}, {c.f32({3, 2}, {1, 2, 6, -3, 0, 0})});
    ASSERT_EQ(compute(m, GetParam()), GGML_STATUS_SUCCESS);
    EXPECT_EQ(values(m), (std::vector<float>{3.0f, -1.0f}));
}

TEST_P(Reductions, Argmax) {
    Context c;
    const float nan = NAN;
    ggml_tensor * am = c.node(GGML_OP_ARGMAX, GGML_TYPE_I32, {1}, {c.f32({4}, {1, 3, 3, 2})});
    // NaN never takes the index; the element after a NaN wins against it.
    ggml_tensor * an = c.node(GGML_OP_ARGMAX, GGML_TYPE_I32, {2}, {c.f32({2, 2}, {nan, 1, 2, nan})});
    ASSERT_EQ(compute(am, GetParam()), GGML_STATUS_SUCCESS);
    ASSERT_EQ(compute(an, GetParam()), GGML_STATUS_SUCCESS);
    EXPECT_EQ(ints(am), (std::vector<int32_t>{2})); // the last of equal maxima
    EXPECT_EQ(ints(an), (std::vector<int32_t>{1, 0}));
}

// A NaN is passed over wherever it stands: the numbers after it are weighed against the largest
// before it (as the running maximum, it let the next number win: (10, NaN, -5, 3) gave 3).
TEST_P(Reductions, ArgmaxPassesOverNan) {
    Context c;
    const float nan = NAN;
    ggml_tensor * x = c.f32({4, 4}, {2, nan, 0, 0, 10, nan, -5, 3, nan, -1, nan, -2, nan, nan, nan, nan});
    ggml_tensor * am = c.node(GGML_OP_ARGMAX, GGML_TYPE_I32, {4}, {x});
    ASSERT_EQ(compute(am, GetParam()), GGML_STATUS_SUCCESS);
    EXPECT_EQ(ints(am), (std::vector<int32_t>{0, 0, 1, 0}));
}

// A transposed view (rows one element apart, elements a row apart): each element at its stride.
// The rows hold distinct, exactly summed values, so every result is exact.
TEST_P(Reductions, TransposedViewsReadEachElementAtItsStride) {
    Context c;
    // Stored as 3 rows of 4; seen as 4 rows (x->ne[1]) of 3 elements 16 bytes apart.
    ggml_tensor * x = c.f32({4, 3}, {9, 1, 2, 12, 5, 11, 3, 4, 6, 7, 10, 8});
    ggml_tensor * t = c.view(x, {3, 4}, {16, 4});
    ggml_tensor * h = c.tensor(GGML_TYPE_F16, {4, 3});
    for (int i = 0; i < 12; ++i) {
        ((ggml_fp16_t *) h->data)[i] = ggml_fp32_to_fp16(((float *) x->data)[i]);
    }
    ggml_tensor * sum = c.node(GGML_OP_SUM, GGML_TYPE_F32, {1}, {t});
    ggml_tensor * sum_h = c.node(GGML_OP_SUM, GGML_TYPE_F16, {1}, {c.view(h, {3, 4}, {8, 2})});
    ggml_tensor * mean = c.node(GGML_OP_MEAN, GGML_TYPE_F32, {1, 4}, {t});
    ggml_tensor * am = c.node(GGML_OP_ARGMAX, GGML_TYPE_I32, {4}, {t});
    for (ggml_tensor * n : {sum, sum_h, mean, am}) {
        ASSERT_EQ(compute(n, GetParam()), GGML_STATUS_SUCCESS);
    }
    // Row i of the view is (x[i], x[4 + i], x[8 + i]).
    EXPECT_EQ(*(float *) sum->data, 78.0f);
    EXPECT_EQ(ggml_fp16_to_fp32(*(ggml_fp16_t *) sum_h->data), 78.0f);
    const float third = 1.0f / 3;
    EXPECT_EQ(values(mean), (std::vector<float>{20 * third, 19 * third, 15 * third, 24 * third}));
    EXPECT_EQ(ints(am), (std::vector<int32_t>{0, 1, 2, 0}));
}

// An empty source has no data, but a graph file may give it row strides: its rows have no
// elements, so each gives 0 (a mean of 0/0) without an offset applied to its null data.
TEST_P(Reductions, RowsOfAnEmptySourceWithStridesNeedNoData) {
    Context c;
    ggml_tensor * x = c.tensor(GGML_TYPE_F32, {0, 3, 2});
    ASSERT_EQ(x->data, nullptr);
    x->nb[1] = 12;
    x->nb[2] = 36;
    x->nb[3] = 72;
    ggml_tensor * flat = c.tensor(GGML_TYPE_F32, {0, 3});
    flat->nb[1] = 12;
    flat->nb[2] = flat->nb[3] = 36;
    ggml_tensor * am = c.node(GGML_OP_ARGMAX, GGML_TYPE_I32, {3}, {flat});
    ggml_tensor * mean = c.node(GGML_OP_MEAN, GGML_TYPE_F32, {1, 3, 2}, {x});
    ggml_tensor * rows = c.node(GGML_OP_SUM_ROWS, GGML_TYPE_F32, {1, 3, 2}, {x});
    for (ggml_tensor * n : {am, mean, rows}) {
        memset(n->data, 0x7f, ggml_nbytes(n));
        ASSERT_EQ(compute(n, GetParam()), GGML_STATUS_SUCCESS) << ggml_op_name(n->op);
    }
    EXPECT_EQ(ints(am), (std::vector<int32_t>{0, 0, 0}));
    for (float m : values(mean)) {
        EXPECT_TRUE(std::isnan(m)) << m;
    }
    EXPECT_EQ(values(rows), std::vector<float>(6, 0.0f));
}

INSTANTIATE_TEST_SUITE_P(Threads, Reductions, ::testing::ValuesIn(thread_counts()), test_names::param_name);

TEST(SumRows, SumsInDoublePrecision) {
    nntest::Context ctx;
    ggml_tensor * x = nntest::new_tensor(ctx, GGML_TYPE_F32, {37, 3, 2});
    nntest::fill_uniform(x, 83);
    for (int i = 0; i < 37; i++) nntest::set(x, 0.0, i, 1, 1);
    // Cancellation that a single-precision accumulator would lose.
    nntest::set(x, 1e8, 0, 0, 0);
    nntest::set(x, -1e8, 36, 0, 0);
    ggml_tensor * s = nntest::new_node(ctx, GGML_OP_SUM_ROWS, GGML_TYPE_F32, {1, 3, 2}, {x});
    nntest::compute(s);
    for (int64_t i2 = 0; i2 < 2; i2++)
        for (int64_t i1 = 0; i1 < 3; i1++) {
            double ref = 0;
            for (int i = 0; i < 37; i++) ref += nntest::get(x, i, i1, i2);
            EXPECT_NEAR(nntest::get(s, 0, i1, i2), ref, 1e-5) << i1 << "," << i2;
        }
    EXPECT_EQ(nntest::get(s, 0, 1, 1), 0.0);
}

} // namespace
