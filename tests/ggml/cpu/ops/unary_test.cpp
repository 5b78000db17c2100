// The 13 activations against their formulas (a table of cases run at 1, 4 and all threads), the
// edge values the system's callers rely on, the layout checks of the parallel three, and SILU_BACK
// against the derivative.
#include "../graph_helpers.h"
#include "nnops_helpers.h"
#include "ggml-base.h"
#include "vec.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace cpu_test;

namespace {

ggml_tensor * unary(Context & c, ggml_unary_op op, ggml_tensor * x) {
    ggml_tensor * t = c.node(GGML_OP_UNARY, GGML_TYPE_F32, {x->ne[0], x->ne[1], x->ne[2], x->ne[3]}, {x});
    set_param_i32(t, 0, op);
    return t;
}

struct UnaryCase {
    const char *  name;
    ggml_unary_op op;
    float (*ref)(float);
    float rel_tol; // the table-based GELUs carry half precision
};

TEST_ROW_NAME(UnaryCase, name)

float ref_gelu(float x) { return x <= -10 ? 0.0f : x >= 10 ? x : ggml_gelu_f32(x); }

const UnaryCase k_cases[] = {
    {"abs", GGML_UNARY_OP_ABS, [](float x) { return fabsf(x); }, 0},
    {"sgn", GGML_UNARY_OP_SGN, [](float x) { return x > 0 ? 1.0f : x < 0 ? -1.0f : 0.0f; }, 0},
    {"neg", GGML_UNARY_OP_NEG, [](float x) { return -x; }, 0},
    {"step", GGML_UNARY_OP_STEP, [](float x) { return x > 0 ? 1.0f : 0.0f; }, 0},
    {"tanh", GGML_UNARY_OP_TANH, [](float x) { return tanhf(x); }, 0},
    {"elu", GGML_UNARY_OP_ELU, [](float x) { return x > 0 ? x : expf(x) - 1; }, 0},
    {"relu", GGML_UNARY_OP_RELU, [](float x) { return x > 0 ? x : 0.0f; }, 0},
    {"sigmoid", GGML_UNARY_OP_SIGMOID, [](float x) { return 1 / (1 + expf(-x)); }, 0},
    {"gelu", GGML_UNARY_OP_GELU, ref_gelu, 2e-3f},
    {"gelu_quick", GGML_UNARY_OP_GELU_QUICK, [](float x) { return ggml_gelu_quick_f32(x); }, 2e-3f},
    {"silu", GGML_UNARY_OP_SILU, [](float x) { return x / (1 + expf(-x)); }, 1e-6f},
    {"hardswish", GGML_UNARY_OP_HARDSWISH, [](float x) { return x * fminf(1, fmaxf(0, (x + 3) / 6)); }, 1e-6f},
    {"hardsigmoid", GGML_UNARY_OP_HARDSIGMOID, [](float x) { return fminf(1, fmaxf(0, (x + 3) / 6)); }, 1e-6f},
};

class Unary : public ::testing::TestWithParam<std::tuple<UnaryCase, int>> {};

TEST_P(Unary, MatchesFormula) {
    const UnaryCase & uc = std::get<0>(GetParam());
    Context c;
    std::vector<float> v(37 * 5);
    for (size_t i = 0; i < v.size(); ++i) {
        v[i] = -12.0f + 24.0f * i / (v.size() - 1);
    }
    ggml_tensor * y = unary(c, uc.op, c.f32({37, 5}, v));
    ASSERT_EQ(compute(y, std::get<1>(GetParam())), GGML_STATUS_SUCCESS);
    const std::vector<float> got = values(y);
    for (size_t i = 0; i < v.size(); ++i) {
        const float ref = uc.ref(v[i]);
        EXPECT_NEAR(got[i], ref, uc.rel_tol * fabsf(ref) + (uc.rel_tol > 0 ? 1e-3f : 1e-7f)) << uc.name << " " << v[i];
    }
}

INSTANTIATE_TEST_SUITE_P(Ops, Unary, ::testing::Combine(::testing::ValuesIn(k_cases), ::testing::ValuesIn(thread_counts())),
                         test_names::param_name);

float one(ggml_unary_op op, float x) {
    Context c;
    ggml_tensor * y = unary(c, op, c.f32({1}, {x}));
    EXPECT_EQ(compute(y, 1), GGML_STATUS_SUCCESS);
    return values(y)[0];
}

TEST(UnaryEdge, Gelu) {
    EXPECT_EQ(one(GGML_UNARY_OP_GELU, 1.0f), 0.84130859375f);
    EXPECT_EQ(one(GGML_UNARY_OP_GELU, -10.0f), 0.0f);
    EXPECT_EQ(one(GGML_UNARY_OP_GELU, 10.0f), 10.0f);
    EXPECT_EQ(one(GGML_UNARY_OP_GELU, 0.0f), 0.0f);
}

// Every half-precision value as input (plus the cut-offs and a 3-element tail): the vector path
// rounds, looks up and widens exactly as the scalar definition does.
TEST(UnaryEdge, GelusMatchTheirTablesForEveryHalfInput) {
    std::vector<float> v;
    for (uint32_t h = 0; h < (1u << 16); ++h) v.push_back(ggml_fp16_to_fp32((ggml_fp16_t) h));
    for (float x : {-10.0f, 10.0f, -10.5f, 12.0f, 9.99f, -9.99f, 0.1f, 1.0f, 1e-8f, -3.25f, 3e5f}) v.push_back(x);
    for (ggml_unary_op op : {GGML_UNARY_OP_GELU, GGML_UNARY_OP_GELU_QUICK}) {
        Context c(8u << 20);
        ggml_tensor * y = unary(c, op, c.f32({(int64_t) v.size()}, v));
        ASSERT_EQ(compute(y, 4), GGML_STATUS_SUCCESS);
        const float * got = (const float *) y->data;
        const ggml_fp16_t * table = op == GGML_UNARY_OP_GELU ? ggml_table_gelu_f16 : ggml_table_gelu_quick_f16;
        for (size_t i = 0; i < v.size(); ++i) {
            const float x = v[i];
            float ref = ggml_fp16_to_fp32(table[ggml_fp32_to_fp16(x)]);
            if (op == GGML_UNARY_OP_GELU && x <= -10.0f) ref = 0.0f;
            if (op == GGML_UNARY_OP_GELU && x >= 10.0f) ref = x;
            uint32_t a, b;
            std::memcpy(&a, &got[i], 4);
            std::memcpy(&b, &ref, 4);
            ASSERT_EQ(a, b) << op << " x=" << x << " i=" << i;
        }
    }
}

// Inputs below the half range round to -inf before the lookup; quick GELU tends to -0 there, as it
// is for -65504 already, on the vector path and the tail alike.
TEST(UnaryEdge, GeluQuickFarBelowZeroIsNegativeZero) {
    const std::vector<float> xs = {-65504.0f, -65520.0f, -70000.0f, -1e30f, -INFINITY};
    std::vector<float> v;
    for (float x : xs) v.insert(v.end(), 9, x);
    Context c;
    ggml_tensor * y = unary(c, GGML_UNARY_OP_GELU_QUICK, c.f32({(int64_t) v.size()}, v));
    ASSERT_EQ(compute(y, 1), GGML_STATUS_SUCCESS);
    const std::vector<float> got = values(y);
    for (size_t i = 0; i < v.size(); ++i) {
        EXPECT_EQ(got[i], 0.0f) << "x=" << v[i] << " i=" << i;
        EXPECT_TRUE(std::signbit(got[i])) << "x=" << v[i] << " i=" << i;
    }
}

TEST(UnaryEdge, SignsAndSaturation) {
    const float m0 = one(GGML_UNARY_OP_SGN, -0.0f);
    EXPECT_EQ(m0, 0.0f);
    EXPECT_EQ(one(GGML_UNARY_OP_STEP, 0.0f), 0.0f);
    EXPECT_EQ(one(GGML_UNARY_OP_RELU, NAN), 0.0f);
    const float hs = one(GGML_UNARY_OP_HARDSWISH, -3.0f);
    EXPECT_EQ(hs, 0.0f);
    EXPECT_TRUE(std::signbit(hs));
    EXPECT_EQ(one(GGML_UNARY_OP_HARDSWISH, 3.0f), 3.0f);
    EXPECT_EQ(one(GGML_UNARY_OP_HARDSIGMOID, 0.0f), 0.5f);
}

// The activations at the infinities take their limits where the formulas meet -inf * 0 or
// -inf / inf. Rows of 9 put the value through the eight-lane path and the tail.
struct InfinityCase {
    const char *  name;
    ggml_unary_op op;
    float         x;
    float         want; // compared bit for bit: the sign of zero counts
};

TEST_ROW_NAME(InfinityCase, name)

const InfinityCase k_infinity_cases[] = {
    {"silu_minus_inf", GGML_UNARY_OP_SILU, -INFINITY, -0.0f},
    {"silu_plus_inf", GGML_UNARY_OP_SILU, INFINITY, INFINITY},
    {"hardswish_minus_inf", GGML_UNARY_OP_HARDSWISH, -INFINITY, -0.0f},
    {"hardswish_plus_inf", GGML_UNARY_OP_HARDSWISH, INFINITY, INFINITY},
    {"gelu_minus_inf", GGML_UNARY_OP_GELU, -INFINITY, 0.0f},
    {"gelu_plus_inf", GGML_UNARY_OP_GELU, INFINITY, INFINITY},
    {"gelu_quick_minus_inf", GGML_UNARY_OP_GELU_QUICK, -INFINITY, -0.0f},
    {"gelu_quick_plus_inf", GGML_UNARY_OP_GELU_QUICK, INFINITY, INFINITY},
    {"sigmoid_minus_inf", GGML_UNARY_OP_SIGMOID, -INFINITY, 0.0f},
    {"sigmoid_plus_inf", GGML_UNARY_OP_SIGMOID, INFINITY, 1.0f},
    {"elu_minus_inf", GGML_UNARY_OP_ELU, -INFINITY, -1.0f},
    {"tanh_minus_inf", GGML_UNARY_OP_TANH, -INFINITY, -1.0f},
    {"hardsigmoid_minus_inf", GGML_UNARY_OP_HARDSIGMOID, -INFINITY, 0.0f},
};

class UnaryInfinity : public ::testing::TestWithParam<InfinityCase> {};

TEST_P(UnaryInfinity, TakesTheLimit) {
    const InfinityCase & ic = GetParam();
    Context c;
    ggml_tensor * y = unary(c, ic.op, c.f32({9}, std::vector<float>(9, ic.x)));
    ASSERT_EQ(compute(y, 1), GGML_STATUS_SUCCESS);
    uint32_t want;
    std::memcpy(&want, &ic.want, 4);
    const std::vector<float> got = values(y);
    for (size_t i = 0; i < got.size(); ++i) {
        uint32_t g;
        std::memcpy(&g, &got[i], 4);
        EXPECT_EQ(g, want) << "got " << got[i] << " at " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Ops, UnaryInfinity, ::testing::ValuesIn(k_infinity_cases), test_names::param_name);

// A 9-element row: 8 values through the eight-lane path, one through the library formula; the
// width-1 wrapper runs the eight-lane algorithm on single values. -100 gives -0 everywhere.
TEST(UnaryEdge, SiluOfMinusHundredIsNegativeZeroOnEveryPath) {
    Context c;
    ggml_tensor * y = unary(c, GGML_UNARY_OP_SILU, c.f32({9}, std::vector<float>(9, -100.0f)));
    ASSERT_EQ(compute(y, 1), GGML_STATUS_SUCCESS);
    for (float v : values(y)) {
        EXPECT_EQ(v, 0.0f);
        EXPECT_TRUE(std::signbit(v));
    }
    const float x = -100.0f;
    float s;
    vec::silu<simd::scalar>(1, &s, &x);
    EXPECT_EQ(s, 0.0f);
    EXPECT_TRUE(std::signbit(s));
}

// The single-threaded activations over views of a {4, 2, 3} tensor that are not laid out as dense
// rows with planes behind them: dimensions 1 and 2 swapped, dimension 2 padded (two rows of the
// three), and dimensions 0 and 1 swapped. Each element is the source's element at its own indices.
TEST(UnaryEdge, WholeRowOpsReadEachElementAtItsIndices) {
    struct layout {
        const char *        name;
        std::vector<int64_t> ne;
        std::vector<size_t> nb;
    };
    const layout layouts[] = {
        {"permuted", {4, 3, 2}, {4, 32, 16}},
        {"padded", {4, 2, 2}, {4, 16, 48}},
        {"transposed", {2, 4, 3}, {16, 4, 32}},
    };
    for (const layout & l : layouts) {
        Context c;
        ggml_tensor * x = c.f32({4, 2, 3}, std::vector<float>(24));
        for (int i = 0; i < 24; ++i) ((float *) x->data)[i] = (float) (i - 11);
        ggml_tensor * v = c.view(x, l.ne, l.nb);
        for (ggml_unary_op op : {GGML_UNARY_OP_ABS, GGML_UNARY_OP_NEG, GGML_UNARY_OP_RELU}) {
            ggml_tensor * y = unary(c, op, v);
            ASSERT_EQ(compute(y, 1), GGML_STATUS_SUCCESS);
            const float * got = (const float *) y->data;
            int k = 0;
            for (int64_t i2 = 0; i2 < v->ne[2]; ++i2)
                for (int64_t i1 = 0; i1 < v->ne[1]; ++i1)
                    for (int64_t i0 = 0; i0 < v->ne[0]; ++i0, ++k) {
                        const float a = *(const float *) ((const char *) v->data + i0 * v->nb[0] + i1 * v->nb[1] +
                                                          i2 * v->nb[2]);
                        const float ref = op == GGML_UNARY_OP_ABS ? fabsf(a) : op == GGML_UNARY_OP_NEG ? -a : fmaxf(a, 0);
                        ASSERT_EQ(got[k], ref) << l.name << " op " << op << " at " << k;
                    }
        }
    }
}

TEST(SiluBack, MatchesDerivative) {
    nntest::Context ctx;
    ggml_tensor * x = nntest::new_tensor(ctx, GGML_TYPE_F32, {41, 3});
    ggml_tensor * dy = nntest::new_tensor(ctx, GGML_TYPE_F32, {41, 3});
    nntest::fill_uniform(x, 3, -6.0f, 6.0f);
    nntest::set(x, 0.0, 0, 0);
    nntest::fill_uniform(dy, 4);
    ggml_tensor * dx = nntest::new_node(ctx, GGML_OP_SILU_BACK, GGML_TYPE_F32, {41, 3}, {x, dy});
    nntest::compute(dx, 2);
    EXPECT_FLOAT_EQ(nntest::get(dx, 0, 0), nntest::get(dy, 0, 0) / 2);
    std::vector<double> ref;
    for (int64_t i1 = 0; i1 < 3; i1++)
        for (int64_t i0 = 0; i0 < 41; i0++) {
            const double v = nntest::get(x, i0, i1), s = 1 / (1 + std::exp(-v));
            ref.push_back(nntest::get(dy, i0, i1) * s * (1 + v * (1 - s)));
        }
    EXPECT_LT(nntest::max_rel_diff(nntest::values(dx), ref), 1e-6);
}

// At the infinities the derivative takes its limits, 1 at +inf and -0 at -inf, where the formula
// multiplies an infinity by 0; finite inputs far out keep the formula's values.
TEST(SiluBack, InfinitiesTakeTheLimits) {
    nntest::Context ctx;
    ggml_tensor * x = nntest::new_tensor(ctx, GGML_TYPE_F32, {6, 1});
    ggml_tensor * dy = nntest::new_tensor(ctx, GGML_TYPE_F32, {6, 1});
    const float xs[6] = {-INFINITY, INFINITY, -INFINITY, INFINITY, -200.0f, 200.0f};
    const float dys[6] = {2.0f, 2.0f, -3.0f, -3.0f, 2.0f, 2.0f};
    const float want[6] = {-0.0f, 2.0f, 0.0f, -3.0f, -0.0f, 2.0f};
    for (int i = 0; i < 6; ++i) {
        nntest::set(x, xs[i], i, 0);
        nntest::set(dy, dys[i], i, 0);
    }
    ggml_tensor * dx = nntest::new_node(ctx, GGML_OP_SILU_BACK, GGML_TYPE_F32, {6, 1}, {x, dy});
    nntest::compute(dx, 1);
    for (int i = 0; i < 6; ++i) {
        const float got = (float) nntest::get(dx, i, 0);
        EXPECT_EQ(got, want[i]) << "x " << xs[i] << " dy " << dys[i];
        EXPECT_EQ(std::signbit(got), std::signbit(want[i])) << "x " << xs[i] << " dy " << dys[i];
    }
}

TEST(UnaryDeath, LayoutAndTypeChecks) {
    Context c;
    ggml_tensor * x = c.tensor(GGML_TYPE_F32, {4, 2, 3});
    // Dimension 2 padded: rows of one plane are not followed by the next plane.
    ggml_tensor * padded = c.view(x, {4, 2, 2}, {4, 16, 48});
    EXPECT_DEATH(compute(unary(c, GGML_UNARY_OP_GELU, padded), 1), "ggml_is_contiguous_1\\(src0\\)");
    ggml_tensor * h = c.tensor(GGML_TYPE_F16, {4});
    EXPECT_DEATH(compute(unary(c, GGML_UNARY_OP_RELU, h), 1), "no CPU kernel for RELU\\(f16\\) -> f32");
}

} // namespace
