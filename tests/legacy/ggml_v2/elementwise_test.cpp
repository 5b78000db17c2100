// The v2 element-wise, reduction, normalisation and soft-max kernels against double-precision
// references, on one and several threads. Tolerances: exact where the kernel is one IEEE
// operation per element; the half-precision tables (GELU, SiLU, the soft-max exponential) round
// their argument and result to half, so about 1e-3 of the value; double-accumulated row
// statistics agree to float rounding (about 1e-6 of the row's scale).
#include "test-names.h"
#include "v2-test-context.h"

#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>

namespace {

using graph_fn = std::function<ggml_v2_tensor *(ggml_v2_context *, ggml_v2_tensor *, ggml_v2_tensor *)>;
using ref_fn   = std::function<double(double, double)>;

// The tanh approximation of GELU in double precision. For large positive x the tanh tends to 1 and
// the result to x; for large negative x it tends to -1 and the result to 0.
double gelu_ref(double x) { return 0.5 * x * (1.0 + std::tanh(0.7978845608 * x * (1.0 + 0.044715 * x * x))); }

// One kernel under test: build makes the graph node, ref gives the wanted value of one element.
// Unary kernels ignore the second operand in both, so one test body serves every row.
struct elementwise_case {
    const char * name;
    graph_fn     build;
    // The exact rows cast their doubles back to float before the operation, so the reference
    // rounds once in float just as the kernel does. Doing the arithmetic in double would round
    // differently for some inputs and fail the equality check.
    ref_fn       ref;
    // Zero has a special meaning: it selects bitwise-strict float equality instead of a tolerance,
    // apart from the two zeros, which compare equal.
    double       rel_tol; // of max(|ref|, 1)
    // Set for kernels defined only on positive input (sqrt, log); the test then makes every x at
    // least 0.01.
    bool         positive_x;
};
TEST_ROW_NAME(elementwise_case, name)

const elementwise_case k_elementwise[] = {
    { "add", [](ggml_v2_context * c, ggml_v2_tensor * x, ggml_v2_tensor * y) { return ggml_v2_add(c, x, y); },
      [](double x, double y) { return static_cast<float>(x) + static_cast<float>(y); }, 0, false },
    { "sub", [](ggml_v2_context * c, ggml_v2_tensor * x, ggml_v2_tensor * y) { return ggml_v2_sub(c, x, y); },
      [](double x, double y) { return static_cast<float>(x) - static_cast<float>(y); }, 0, false },
    { "mul", [](ggml_v2_context * c, ggml_v2_tensor * x, ggml_v2_tensor * y) { return ggml_v2_mul(c, x, y); },
      [](double x, double y) { return static_cast<float>(x) * static_cast<float>(y); }, 0, false },
    { "div", [](ggml_v2_context * c, ggml_v2_tensor * x, ggml_v2_tensor * y) { return ggml_v2_div(c, x, y); },
      [](double x, double y) { return static_cast<float>(x) / static_cast<float>(y); }, 0, false },
    { "sqr", [](ggml_v2_context * c, ggml_v2_tensor * x, ggml_v2_tensor *) { return ggml_v2_sqr(c, x); },
      [](double x, double) { return static_cast<float>(x) * static_cast<float>(x); }, 0, false },
    { "sqrt", [](ggml_v2_context * c, ggml_v2_tensor * x, ggml_v2_tensor *) { return ggml_v2_sqrt(c, x); },
      [](double x, double) { return sqrtf(static_cast<float>(x)); }, 0, true },
    { "log", [](ggml_v2_context * c, ggml_v2_tensor * x, ggml_v2_tensor *) { return ggml_v2_log(c, x); },
      [](double x, double) { return std::log(x); }, 1e-6, true },
    { "abs", [](ggml_v2_context * c, ggml_v2_tensor * x, ggml_v2_tensor *) { return ggml_v2_abs(c, x); },
      [](double x, double) { return std::fabs(x); }, 0, false },
    { "sgn", [](ggml_v2_context * c, ggml_v2_tensor * x, ggml_v2_tensor *) { return ggml_v2_sgn(c, x); },
      [](double x, double) { return x > 0 ? 1.0 : (x < 0 ? -1.0 : 0.0); }, 0, false },
    { "neg", [](ggml_v2_context * c, ggml_v2_tensor * x, ggml_v2_tensor *) { return ggml_v2_neg(c, x); },
      [](double x, double) { return -x; }, 0, false },
    { "step", [](ggml_v2_context * c, ggml_v2_tensor * x, ggml_v2_tensor *) { return ggml_v2_step(c, x); },
      [](double x, double) { return x > 0 ? 1.0 : 0.0; }, 0, false },
    { "relu", [](ggml_v2_context * c, ggml_v2_tensor * x, ggml_v2_tensor *) { return ggml_v2_relu(c, x); },
      [](double x, double) { return x > 0 ? x : 0.0; }, 0, false },
    { "gelu", [](ggml_v2_context * c, ggml_v2_tensor * x, ggml_v2_tensor *) { return ggml_v2_gelu(c, x); },
      [](double x, double) { return gelu_ref(x); }, 2e-3, false },
    { "silu", [](ggml_v2_context * c, ggml_v2_tensor * x, ggml_v2_tensor *) { return ggml_v2_silu(c, x); },
      [](double x, double) { return x / (1.0 + std::exp(-x)); }, 2e-3, false },
    { "scale", [](ggml_v2_context * c, ggml_v2_tensor * x, ggml_v2_tensor *) { return ggml_v2_scale(c, x, ggml_v2_new_f32(c, -0.75f)); },
      [](double x, double) { return static_cast<float>(x) * -0.75f; }, 0, false },
    { "scale_inplace",
      [](ggml_v2_context * c, ggml_v2_tensor * x, ggml_v2_tensor *) { return ggml_v2_scale_inplace(c, x, ggml_v2_new_f32(c, 3.0f)); },
      [](double x, double) { return static_cast<float>(x) * 3.0f; }, 0, false },
    { "add1", [](ggml_v2_context * c, ggml_v2_tensor * x, ggml_v2_tensor *) { return ggml_v2_add1(c, x, ggml_v2_new_f32(c, 0.5f)); },
      [](double x, double) { return static_cast<float>(x) + 0.5f; }, 0, false },
};

struct V2Elementwise : testing::TestWithParam<elementwise_case> {};

} // namespace

// Each thread count gets new operands and a newly built node, because an in-place kernel leaves
// its result in x and a second run on the same tensor would start from changed data.
TEST_P(V2Elementwise, MatchesTheReferenceOnAnyThreadCount) {
    const elementwise_case & c   = GetParam();
    v2_context_ptr           ctx = make_v2_context(1 << 20);
    // Three threads cannot share 7 rows evenly, and with 40 at least 33 workers have no row of
    // their own, so both the uneven split and the empty share are run.
    for (int n_threads : { 1, 3, 40 }) {
        // 33 columns: one vector block plus a tail; 7 rows: fewer than some thread counts.
        ggml_v2_tensor * x = ggml_v2_new_tensor_2d(ctx.get(), GGML_V2_TYPE_F32, 33, 7);
        ggml_v2_tensor * y = ggml_v2_new_tensor_2d(ctx.get(), GGML_V2_TYPE_F32, 33, 7);
        fill_random(x, 11, 2.0f);
        fill_random(y, 12, 2.0f);
        float * xs = static_cast<float *>(x->data);
        float * ys = static_cast<float *>(y->data);
        // Walking the data as one flat array is valid because a newly created tensor is packed: 33
        // * 7 = 231 floats with no gaps.
        for (int i = 0; i < 33 * 7; ++i) {
            if (c.positive_x) {
                // The offset keeps log finite: an x of 0 becomes 0.01, whose log is about -4.6,
                // where log(0) would be minus infinity.
                xs[i] = std::fabs(xs[i]) + 0.01f;
            }
            // Applied for every kernel, not only div, so the operands are prepared in the same way
            // whichever row is tested.
            if (std::fabs(ys[i]) < 0.1f) {
                ys[i] = 0.5f; // divisors away from zero
            }
        }
        // Negative zero is the edge of the x > 0 branches in sgn, step and relu, where the
        // reference gives 0. It is kept from the positive-only rows, as log(-0) is minus infinity
        // and the difference of two infinities is NaN, which EXPECT_NEAR rejects.
        if (!c.positive_x) {
            xs[0] = -0.0f;
        }
        // Taken before the graph runs: scale_inplace overwrites x, and the references need the
        // values it held beforehand.
        const std::vector<float> x0 = values_of(x);
        ggml_v2_tensor *          out = c.build(ctx.get(), x, y);
        compute(ctx.get(), out, n_threads);
        const std::vector<float> got = values_of(out);
        for (int i = 0; i < 33 * 7; ++i) {
            const double want = c.ref(x0[i], ys[i]);
            if (c.rel_tol == 0) {
                // The cast loses nothing here, since the exact references have already been
                // rounded to float or only pick, negate or replace a float value.
                EXPECT_EQ(got[i], static_cast<float>(want)) << c.name << " element " << i << " threads " << n_threads;
            } else {
                // The floor of 1 makes the bound absolute for small results. With rel_tol 2e-3, a
                // wanted 0.05 may be off by 0.002, and a wanted 1.8 by 0.0036.
                EXPECT_NEAR(got[i], want, c.rel_tol * std::fmax(std::fabs(want), 1.0)) << c.name << " element " << i;
            }
        }
    }
}

// Each table row becomes a test of its own, so a row added to k_elementwise is run without further
// registration.
INSTANTIATE_TEST_SUITE_P(Kernels, V2Elementwise, testing::ValuesIn(k_elementwise), test_names::param_name);

namespace {

// GoogleTest builds a new fixture object for each test, so no tensor is shared between tests.
// Tensors take their storage from ctx and must not be used after it is gone.
struct V2Rows : testing::Test {
    v2_context_ptr ctx = make_v2_context(1 << 22);

    // Makes a packed F32 tensor of random values; with ne2 left at 1 it serves as a matrix. Tests
    // that need two unrelated operands pass different seeds, as the default is the same for every
    // call.
    ggml_v2_tensor * random(int64_t ne0, int64_t ne1, int64_t ne2 = 1, uint32_t seed = 5) {
        ggml_v2_tensor * t = ggml_v2_new_tensor_3d(ctx.get(), GGML_V2_TYPE_F32, ne0, ne1, ne2);
        fill_random(t, seed, 1.5f);
        return t;
    }
};

} // namespace

TEST_F(V2Rows, NormalisationsAndReductions) {
    const int        nc = 45, nr = 6;
    ggml_v2_tensor * x  = random(nc, nr);
    const float *    xs = static_cast<const float *>(x->data);
    ggml_v2_tensor * norm = ggml_v2_norm(ctx.get(), x);
    ggml_v2_tensor * rms  = ggml_v2_rms_norm(ctx.get(), x);
    ggml_v2_tensor * rows = ggml_v2_sum_rows(ctx.get(), x);
    ggml_v2_tensor * mean = ggml_v2_mean(ctx.get(), x);
    ggml_v2_tensor * all  = ggml_v2_sum(ctx.get(), x);
    // The same five nodes are run again for the second thread count and overwrite their earlier
    // results. The references are taken from x each time, which none of these kernels may change.
    for (int n_threads : { 1, 4 }) {
        for (ggml_v2_tensor * t : { norm, rms, rows, mean, all }) {
            compute(ctx.get(), t, n_threads);
        }
        double total = 0;
        for (int r = 0; r < nr; ++r) {
            const float * row = xs + r * nc;
            double        s = 0, s2 = 0;
            for (int i = 0; i < nc; ++i) {
                s += row[i];
                // One factor is widened first so that the product is formed in double; a float
                // product would already carry rounding error into the reference.
                s2 += static_cast<double>(row[i]) * row[i];
            }
            total += s;
            const double m = s / nc;
            double       var = 0;
            for (int i = 0; i < nc; ++i) {
                var += (row[i] - m) * (row[i] - m);
            }
            // This is the population variance, divided by nc and not nc - 1, which is what the
            // norm kernel is held to.
            var /= nc;
            for (int i = 0; i < nc; ++i) {
                // The small constant sits inside the square root, and it differs between the two
                // kernels: 1e-5 for norm, 1e-6 for rms_norm. Swapping them would shift the results
                // of rows with little spread.
                EXPECT_NEAR(static_cast<float *>(norm->data)[r * nc + i], (row[i] - m) / std::sqrt(var + 1e-5), 2e-6 * 4);
                EXPECT_NEAR(static_cast<float *>(rms->data)[r * nc + i], row[i] / std::sqrt(s2 / nc + 1e-6), 2e-6 * 4);
            }
            // The added 1e-6 matters when positive and negative values nearly cancel: the relative
            // part of the bound then shrinks towards zero while the rounding error does not.
            EXPECT_NEAR(static_cast<float *>(rows->data)[r], s, 1e-5 * std::fabs(s) + 1e-6);
            EXPECT_NEAR(static_cast<float *>(mean->data)[r], m, 1e-6 * (std::fabs(m) + 1));
        }
        EXPECT_NEAR(ggml_v2_get_f32_1d(all, 0), total, 1e-5 * (std::fabs(total) + 1));
    }
    // Degenerate rows: a constant row normalises to zeros, a zero row stays zero.
    ggml_v2_tensor * flat = ggml_v2_new_tensor_1d(ctx.get(), GGML_V2_TYPE_F32, 16);
    // Sixteen threes sum to exactly 48 and average to exactly 3, so every deviation is exactly 0
    // and the result can be compared with equality. The constant under the root keeps this from
    // being 0 / 0.
    ggml_v2_set_f32(flat, 3.0f);
    ggml_v2_tensor * fn = ggml_v2_norm(ctx.get(), flat);
    compute(ctx.get(), fn, 1);
    // The order matters: a node reads its source when the graph is run, not when it is built.
    // Clearing flat before fn is computed would test norm on zeros instead of threes.
    ggml_v2_set_f32(flat, 0.0f);
    ggml_v2_tensor * zr = ggml_v2_rms_norm(ctx.get(), flat);
    compute(ctx.get(), zr, 1);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(ggml_v2_get_f32_1d(fn, i), 0.0f);
        EXPECT_EQ(ggml_v2_get_f32_1d(zr, i), 0.0f);
    }
}

TEST_F(V2Rows, SoftMaxIgnoresMaskedEntries) {
    const int        nc = 19, nr = 5;
    ggml_v2_tensor * x  = random(nc, nr);
    float *          xs = static_cast<float *>(x->data);
    // Row 0 loses a single entry, while the loop below leaves row 1 only its element 0. Each row
    // keeps at least one finite score; without one, subtracting the maximum would give NaN.
    xs[3]               = -INFINITY;
    for (int i = 1; i < nc; ++i) {
        xs[nc + i] = -INFINITY; // one finite element
    }
    const std::vector<float> x0 = values_of(x);
    ggml_v2_tensor *         sm = ggml_v2_soft_max(ctx.get(), x);
    compute(ctx.get(), sm, 3);
    const float * y = static_cast<const float *>(sm->data);
    for (int r = 0; r < nr; ++r) {
        double max = -INFINITY, sum = 0;
        for (int i = 0; i < nc; ++i) {
            max = std::fmax(max, x0[r * nc + i]);
        }
        for (int i = 0; i < nc; ++i) {
            // Subtracting the row's maximum makes the largest exponent 0, so the sum is at least 1
            // and cannot overflow. A masked entry stays at minus infinity and adds exp(-inf) = 0.
            sum += std::exp(x0[r * nc + i] - max);
        }
        for (int i = 0; i < nc; ++i) {
            const double want = std::exp(x0[r * nc + i] - max) / sum;
            EXPECT_NEAR(y[r * nc + i], want, 2e-3 * want + 1e-6) << r << "," << i;
        }
    }
    // These must be exact, not merely close: masked entries get no weight at all, and the lone
    // finite entry of row 1 is exp(0) / exp(0) = 1.
    EXPECT_EQ(y[3], 0.0f);
    EXPECT_EQ(y[nc], 1.0f);
    EXPECT_EQ(y[nc + 1], 0.0f);
}

TEST_F(V2Rows, RepeatDiagAndRowFunctions) {
    ggml_v2_tensor * row = random(3, 1);
    // The second operand only supplies the target shape; its own values are never set.
    ggml_v2_tensor * rep = ggml_v2_repeat(ctx.get(), row, ggml_v2_new_tensor_2d(ctx.get(), GGML_V2_TYPE_F32, 6, 2));
    compute(ctx.get(), rep, 1);
    for (int i = 0; i < 12; ++i) {
        // The modulo holds across rows because the row length 6 is a multiple of 3. Element 7 is
        // column 1 of row 1, and 7 % 3 = 1 picks the same source value.
        EXPECT_EQ(ggml_v2_get_f32_1d(rep, i), ggml_v2_get_f32_1d(row, i % 3));
    }
    ggml_v2_tensor * one = ggml_v2_new_f32(ctx.get(), 4.0f);
    ggml_v2_tensor * big = ggml_v2_repeat(ctx.get(), one, ggml_v2_new_tensor_2d(ctx.get(), GGML_V2_TYPE_F32, 5, 3));
    compute(ctx.get(), big, 1);
    // Index 14 is the last of the 5 * 3 elements, so the fill has to reach the very end.
    EXPECT_EQ(ggml_v2_get_f32_1d(big, 14), 4.0f);

    // An empty operand repeats into an empty result: nothing to write, and the run ends.
    ggml_v2_tensor * none = ggml_v2_repeat(ctx.get(), random(0, 2), ggml_v2_new_tensor_2d(ctx.get(), GGML_V2_TYPE_F32, 0, 4));
    compute(ctx.get(), none, 1);
    EXPECT_EQ(ggml_v2_nelements(none), 0);

    ggml_v2_tensor * d = ggml_v2_diag(ctx.get(), row);
    compute(ctx.get(), d, 1);
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            // The zeros are checked as well, so the kernel has to write the whole 3 by 3 result
            // and not just its diagonal.
            EXPECT_EQ(ggml_v2_get_f32_1d(d, i * 3 + j), i == j ? ggml_v2_get_f32_1d(row, i) : 0.0f);
        }
    }

    // The lambda captures nothing, so that it converts to a plain function pointer. Doubling a
    // float is exact and only the addition rounds, so the equality check below holds even if the
    // compiler fuses the two operations.
    ggml_v2_binary_op_f32_t fma_rows = [](int n, float * z, const float * x, const float * y) {
        for (int i = 0; i < n; ++i) {
            z[i] = x[i] * 2.0f + y[i];
        }
    };
    ggml_v2_tensor * a  = random(4, 3, 1, 1);
    ggml_v2_tensor * b  = random(4, 3, 1, 2);
    ggml_v2_tensor * mb = ggml_v2_map_binary_f32(ctx.get(), a, b, fma_rows);
    compute(ctx.get(), mb, 2);
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(ggml_v2_get_f32_1d(mb, i), ggml_v2_get_f32_1d(a, i) * 2.0f + ggml_v2_get_f32_1d(b, i));
    }
}

namespace {

// Element (i0, i1, i2) of a tensor found by its strides, as a view describes it.
float at_3d(const ggml_v2_tensor * t, int i0, int i1, int i2) {
    // Strides are in bytes, hence the step through char; the element type must be F32. In the {3,
    // 5, 4} view below, element (1, 2, 3) lies at 1 * 4 + 2 * 48 + 3 * 12 = 136 bytes, which is
    // float 34 of the storage.
    return *reinterpret_cast<const float *>(static_cast<const char *>(t->data) + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2]);
}

} // namespace

// A permuted 3-D view's planes are not ne[1] rows apart: the single-thread unary kernels and the
// row functions follow the operands' indices, not their rows laid end to end.
TEST_F(V2Rows, ElementWiseFollowPermutedOperands) {
    ggml_v2_unary_op_f32_t  twice = [](int n, float * z, const float * x) {
        for (int i = 0; i < n; ++i) {
            z[i] = x[i] * 2.0f;
        }
    };
    // Subtraction depends on the order of its operands, so a kernel that passed x and y the wrong
    // way round would be noticed.
    ggml_v2_binary_op_f32_t minus = [](int n, float * z, const float * x, const float * y) {
        for (int i = 0; i < n; ++i) {
            z[i] = x[i] - y[i];
        }
    };
    // {3, 5, 4}: rows 48 bytes apart, planes 12.
    const auto permuted = [&](uint32_t seed) {
        // Dimensions 1 and 2 of the packed {3, 4, 5} source change places: the 4 rows, 12 bytes
        // apart, become the planes, and the 5 planes, 48 bytes apart, become the rows. No data
        // moves.
        return ggml_v2_permute(ctx.get(), random(3, 4, 5, seed), 0, 2, 1, 3);
    };
    struct row {
        const char *                                                        name;
        std::function<ggml_v2_tensor *(ggml_v2_tensor *, ggml_v2_tensor *)> build;
        std::function<float(float, float)>                                  ref;
    };
    const row rows[] = {
        { "sqr", [&](ggml_v2_tensor * x, ggml_v2_tensor *) { return ggml_v2_sqr(ctx.get(), x); }, [](float a, float) { return a * a; } },
        { "neg", [&](ggml_v2_tensor * x, ggml_v2_tensor *) { return ggml_v2_neg(ctx.get(), x); }, [](float a, float) { return -a; } },
        { "abs", [&](ggml_v2_tensor * x, ggml_v2_tensor *) { return ggml_v2_abs(ctx.get(), x); }, [](float a, float) { return std::fabs(a); } },
        { "relu", [&](ggml_v2_tensor * x, ggml_v2_tensor *) { return ggml_v2_relu(ctx.get(), x); },
          [](float a, float) { return a > 0.0f ? a : 0.0f; } },
        { "neg_inplace", [&](ggml_v2_tensor * x, ggml_v2_tensor *) { return ggml_v2_neg_inplace(ctx.get(), x); },
          [](float a, float) { return -a; } },
        { "map_unary", [&](ggml_v2_tensor * x, ggml_v2_tensor *) { return ggml_v2_map_unary_f32(ctx.get(), x, twice); },
          [](float a, float) { return a * 2.0f; } },
        { "map_binary", [&](ggml_v2_tensor * x, ggml_v2_tensor * y) { return ggml_v2_map_binary_f32(ctx.get(), x, y, minus); },
          [](float a, float b) { return a - b; } },
        { "mul", [&](ggml_v2_tensor * x, ggml_v2_tensor * y) { return ggml_v2_mul(ctx.get(), x, y); },
          [](float a, float b) { return a * b; } },
    };
    for (const row & r : rows) {
        // Operands are made anew for each kernel because neg_inplace writes its result through the
        // view into x's storage.
        ggml_v2_tensor *   x = permuted(21);
        ggml_v2_tensor *   y = permuted(22);
        std::vector<float> xs, ys;
        for (int i2 = 0; i2 < 4; ++i2) {
            for (int i1 = 0; i1 < 5; ++i1) {
                for (int i0 = 0; i0 < 3; ++i0) {
                    // Saved before the run for the sake of neg_inplace. The loops run with i0
                    // fastest, and the checking loops must keep the same order so that k finds the
                    // matching value.
                    xs.push_back(at_3d(x, i0, i1, i2));
                    ys.push_back(at_3d(y, i0, i1, i2));
                }
            }
        }
        ggml_v2_tensor * out = r.build(x, y);
        compute(ctx.get(), out, 2);
        size_t k = 0;
        for (int i2 = 0; i2 < 4; ++i2) {
            for (int i1 = 0; i1 < 5; ++i1) {
                for (int i0 = 0; i0 < 3; ++i0, ++k) {
                    // one IEEE operation per element: exact
                    ASSERT_EQ(at_3d(out, i0, i1, i2), r.ref(xs[k], ys[k])) << r.name << " " << i0 << " " << i1 << " " << i2;
                }
            }
        }
    }
}

// SUM and MEAN of transposed sources (elements a row stride apart): each row is read at its element
// stride, against sums over the values the source's strides give, added up in the same order.
TEST_F(V2Rows, ReductionsOfTransposedSources) {
    // Sizes of the packed source; the transposed view has shape (b, a, c). For {5, 3, 1} that is 5
    // rows of 3 elements, with elements 20 bytes apart and rows 4 bytes apart.
    struct shape {
        int64_t a, b, c;
    };
    for (const shape sh : { shape{ 5, 3, 1 }, shape{ 2, 7, 3 }, shape{ 6, 4, 2 } }) {
        // (b, a, c): element i0 of row i1 is element (i1, i0) of the packed source.
        ggml_v2_tensor * x    = ggml_v2_transpose(ctx.get(), random(sh.a, sh.b, sh.c, uint32_t(sh.a * 10 + sh.b)));
        ggml_v2_tensor * all  = ggml_v2_sum(ctx.get(), x);
        ggml_v2_tensor * mean = ggml_v2_mean(ctx.get(), x);
        compute(ctx.get(), all, 1);
        compute(ctx.get(), mean, 1);
        double total = 0.0;
        for (int i2 = 0; i2 < sh.c; ++i2) {
            for (int i1 = 0; i1 < sh.a; ++i1) {
                // Each row is summed on its own and then added to the total. Rounding depends on
                // this grouping, so one running sum over all elements could differ in the last
                // bits and break the exact comparison.
                double row = 0.0;
                for (int i0 = 0; i0 < sh.b; ++i0) {
                    row += static_cast<double>(at_3d(x, i0, i1, i2));
                }
                total += row;
                // The mean is the row sum rounded to float, times a float reciprocal. Dividing by
                // sh.b instead can round differently, as 1/3 and 1/7 are not exact, and equality
                // would fail.
                EXPECT_EQ(at_3d(mean, 0, i1, i2), static_cast<float>(row) * (1.0f / static_cast<float>(sh.b)))
                    << "mean of row " << i1 << "," << i2;
            }
        }
        EXPECT_EQ(ggml_v2_get_f32_1d(all, 0), static_cast<float>(total)) << "sum";
    }
}

TEST_F(V2Rows, AlibiSlopesFollowTheHeadCount) {
    for (int n_head : { 8, 12 }) {
        ggml_v2_tensor * x = ggml_v2_new_tensor_3d(ctx.get(), GGML_V2_TYPE_F32, 5, 2, n_head);
        ggml_v2_set_f32(x, 1.0f);
        ggml_v2_tensor * out = ggml_v2_alibi(ctx.get(), x, 0, n_head);
        compute(ctx.get(), out, 1);
        for (int k = 0; k < n_head; ++k) {
            // The first 8 heads have slopes 1/2, 1/4, down to 1/256. With 12 heads, the other four
            // take the half-way powers 2^-0.5, 2^-1.5, 2^-2.5 and 2^-3.5.
            const double m = k < 8 ? std::pow(2.0, -(k + 1)) : std::pow(2.0, -(2 * (k - 8) + 1) / 2.0);
            for (int i = 0; i < 5; ++i) {
                // A head holds 5 * 2 = 10 floats, and the extra 5 selects its second row. The bias
                // grows with the column only: head 0 at column 4 gives 1 + 4 * 0.5 = 3.
                EXPECT_NEAR(static_cast<float *>(out->data)[k * 10 + 5 + i], 1.0 + i * m, 1e-6) << n_head << " " << k;
            }
        }
    }
}

// Scores of a step without tokens have no rows: there is no head to bias and nothing to write.
// A 4-D operand whose sequences (dimension 3) lie apart, with a gap after each: every sequence gets
// its heads' slopes, at its own stride, and the gaps stay as they were.
TEST_F(V2Rows, AlibiGivesEverySequenceTheHeadsSlopes) {
    const int64_t ne0 = 5, ne1 = 2, n_head = 12, n_seq = 2, gap = 3;
    // In bytes: nb1 = 20, nb2 = 40, and nb3 = 480 + 12 = 492, so a sequence takes 123 floats and
    // the store 246. A kernel that assumed nb3 = nb2 * n_head would start the second sequence
    // inside the first gap.
    const size_t  nb1 = ne0 * sizeof(float), nb2 = nb1 * ne1, nb3 = nb2 * n_head + gap * sizeof(float);
    const int64_t total = int64_t(nb3 / sizeof(float)) * n_seq;
    ggml_v2_tensor * store = ggml_v2_new_tensor_1d(ctx.get(), GGML_V2_TYPE_F32, total);
    ggml_v2_set_f32(store, 1.0f);
    ggml_v2_tensor * x   = ggml_v2_view_4d(ctx.get(), store, ne0, ne1, n_head, n_seq, nb1, nb2, nb3, 0);
    ggml_v2_tensor * out = ggml_v2_alibi(ctx.get(), x, 0, int(n_head));
    compute(ctx.get(), out, 1);
    // Every float starts at the stored value 1, and the loops below change only those the view
    // covers, so the gaps keep 1 as their wanted value.
    std::vector<double> want(size_t(total), 1.0);
    for (int64_t s = 0; s < n_seq; ++s) {
        for (int64_t k = 0; k < n_head; ++k) {
            const double m = k < 8 ? std::pow(2.0, -(k + 1)) : std::pow(2.0, -(2 * (k - 8) + 1) / 2.0);
            for (int64_t j = 0; j < ne1; ++j) {
                for (int64_t i = 0; i < ne0; ++i) {
                    // Byte offsets become float indices. For s = 1, k = 8, j = 1, i = 2: (492 +
                    // 320 + 20) / 4 + 2 = 210, with the wanted value 1 + 2 * 2^-0.5, about 2.414.
                    want[size_t((s * nb3 + k * nb2 + j * nb1) / sizeof(float) + size_t(i))] = 1.0 + double(i) * m;
                }
            }
        }
    }
    // The check reads the store and not the view, so that it also covers the gaps, floats 120 to
    // 122 and 243 to 245. It relies on the kernel writing its result in place.
    for (int64_t e = 0; e < total; ++e) {
        EXPECT_NEAR(ggml_v2_get_f32_1d(store, int(e)), want[size_t(e)], 1e-6) << "float " << e;
    }
}

TEST_F(V2Rows, AlibiOfNoRowsWritesNothing) {
    for (enum ggml_v2_type type : { GGML_V2_TYPE_F32, GGML_V2_TYPE_F16 }) {
        ggml_v2_tensor * x = ggml_v2_new_tensor_3d(ctx.get(), type, 5, 0, 4);
        // The statement runs in a child process, where exit(0) is reached only if compute returns.
        // A crash or a failed assertion ends the child with another status and fails this check
        // alone, not the whole program.
        EXPECT_EXIT(
            {
                compute(ctx.get(), ggml_v2_alibi(ctx.get(), x, 0, 4), 1);
                std::exit(0);
            },
            testing::ExitedWithCode(0), "")
            << type;
    }
}

TEST_F(V2Rows, GradientKernels) {
    // RMS_NORM_BACK against the derivative of y = x / sqrt(mean(x^2) + eps) contracted with dz.
    const int        nc = 20;
    ggml_v2_tensor * x  = random(nc, 3, 1, 3);
    ggml_v2_tensor * dz = random(nc, 3, 1, 4);
    ggml_v2_tensor * dx = ggml_v2_rms_norm_back(ctx.get(), x, dz);
    compute(ctx.get(), dx, 2);
    for (int r = 0; r < 3; ++r) {
        const float * xr = static_cast<const float *>(x->data) + r * nc;
        const float * gr = static_cast<const float *>(dz->data) + r * nc;
        double        sxx = 0, sxg = 0;
        for (int i = 0; i < nc; ++i) {
            sxx += static_cast<double>(xr[i]) * xr[i];
            sxg += static_cast<double>(xr[i]) * gr[i];
        }
        const double ms = sxx / nc + 1e-6;
        for (int i = 0; i < nc; ++i) {
            // From dy_j/dx_i = (j == i) / sqrt(ms) - x_i * x_j / (nc * ms^1.5), summed over j with
            // weights dz_j. For x = {1, 1} and dz = {1, 0}, ms is about 1 and sxg is 1, giving
            // about 0.5 and -0.5.
            const double want = (gr[i] - xr[i] * sxg / (nc * ms)) / std::sqrt(ms);
            EXPECT_NEAR(static_cast<float *>(dx->data)[r * nc + i], want, 1e-5 * (std::fabs(want) + 1));
        }
    }
    // SILU_BACK: the derivative of x * sigmoid(x) at x rounded to half, times dy.
    ggml_v2_tensor * sb = ggml_v2_silu_back(ctx.get(), x, dz);
    compute(ctx.get(), sb, 3);
    for (int i = 0; i < 3 * nc; ++i) {
        // Rounding to half can move the argument by about 5e-4 of its value. A slope taken at the
        // unrounded x would miss the 1e-6 tolerance, so the reference rounds first too.
        const double xh   = ggml_v2_fp16_to_fp32(ggml_v2_fp32_to_fp16(static_cast<float *>(x->data)[i]));
        const double s    = 1.0 / (1.0 + std::exp(-xh));
        // The derivative s + x * s * (1 - s) with s factored out; at x = 0, s is 0.5 and so is the
        // slope.
        const double want = static_cast<float *>(dz->data)[i] * s * (1 + xh * (1 - s));
        EXPECT_NEAR(static_cast<float *>(sb->data)[i], want, 1e-6 * (std::fabs(want) + 1));
    }
    // GET_ROWS_BACK: equal indices accumulate on top of the starting value.
    ggml_v2_tensor * g    = random(4, 2, 1, 6);
    ggml_v2_tensor * ids  = ggml_v2_new_tensor_1d(ctx.get(), GGML_V2_TYPE_I32, 2);
    ggml_v2_tensor * base = random(4, 3, 1, 7);
    // Sets both indices to 1, so both rows of g are added to row 1 of the result, and row 0 must
    // come out equal to base.
    ggml_v2_set_i32(ids, 1);
    ggml_v2_tensor * back = ggml_v2_get_rows_back(ctx.get(), g, ids, base);
    compute(ctx.get(), back, 1);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(ggml_v2_get_f32_1d(back, i), ggml_v2_get_f32_1d(base, i));
        // Float addition is not associative, so the equality needs this order: starting value,
        // then row 0 of g, then row 1.
        EXPECT_EQ(ggml_v2_get_f32_1d(back, 4 + i),
                  ggml_v2_get_f32_1d(base, 4 + i) + ggml_v2_get_f32_1d(g, i) + ggml_v2_get_f32_1d(g, 4 + i));
    }
}

// RMS_NORM_BACK with the incoming gradient as a transposed view (elements a row stride apart) gives
// what its packed copy gives: dz is read at its element stride.
TEST_F(V2Rows, RmsNormBackReadsATransposedGradientAtItsStrides) {
    const int        nc = 9, nr = 4;
    ggml_v2_tensor * x    = random(nc, nr, 1, 11);
    ggml_v2_tensor * dz_t = ggml_v2_transpose(ctx.get(), random(nr, nc, 1, 12));
    ggml_v2_tensor * dz   = ggml_v2_new_tensor_2d(ctx.get(), GGML_V2_TYPE_F32, nc, nr);
    for (int r = 0; r < nr; ++r) {
        for (int i = 0; i < nc; ++i) {
            // Copies by logical index, so dz holds the same matrix as the view dz_t, whose
            // elements lie 16 bytes apart instead of 4.
            static_cast<float *>(dz->data)[r * nc + i] = at_3d(dz_t, i, r, 0);
        }
    }
    ggml_v2_tensor * want = ggml_v2_rms_norm_back(ctx.get(), x, dz);
    ggml_v2_tensor * got  = ggml_v2_rms_norm_back(ctx.get(), x, dz_t);
    compute(ctx.get(), want, 2);
    compute(ctx.get(), got, 2);
    for (int i = 0; i < nc * nr; ++i) {
        // Both runs see equal values in equal order and differ only in where dz is read from, so
        // the results must match exactly.
        EXPECT_EQ(static_cast<float *>(got->data)[i], static_cast<float *>(want->data)[i]) << i;
    }
}

// GET_ROWS of tables given as transposed views (elements a row stride apart), F32 and F16: the
// gathered rows are the view's rows, read at its element stride.
TEST_F(V2Rows, GetRowsOfTransposedTables) {
    const int nc = 5, nr = 4;
    for (ggml_v2_type type : { GGML_V2_TYPE_F32, GGML_V2_TYPE_F16 }) {
        ggml_v2_tensor * base = ggml_v2_new_tensor_2d(ctx.get(), type, nr, nc);
        for (int i = 0; i < nr * nc; ++i) {
            ggml_v2_set_f32_1d(base, i, static_cast<float>(3 * i - 7)); // exact in both types
        }
        ggml_v2_tensor * table = ggml_v2_transpose(ctx.get(), base);
        ggml_v2_tensor * ids   = ggml_v2_new_tensor_1d(ctx.get(), GGML_V2_TYPE_I32, 3);
        // The indices are out of order and leave out row 1, so a kernel that ignored them and
        // copied rows in sequence would fail.
        const int32_t    rows[3] = { 3, 0, 2 };
        for (int i = 0; i < 3; ++i) {
            ggml_v2_set_i32_1d(ids, i, rows[i]);
        }
        ggml_v2_tensor * out = ggml_v2_get_rows(ctx.get(), table, ids);
        compute(ctx.get(), out, 1);
        // The result is read as F32 for both table types. For r = 0 and i = 2, table row 3 maps to
        // base element 2 * 4 + 3 = 11, which holds 3 * 11 - 7 = 26.
        for (int r = 0; r < 3; ++r) {
            for (int i = 0; i < nc; ++i) {
                // element i of table row k is base element (k, i)
                EXPECT_EQ(static_cast<float *>(out->data)[r * nc + i], ggml_v2_get_f32_1d(base, i * nr + rows[r]))
                    << (type == GGML_V2_TYPE_F16 ? "f16" : "f32") << " row " << r << " value " << i;
            }
        }
    }
}

TEST_F(V2Rows, ActivationsBeyondTheHalfRangeKeepTheirLimits) {
    // Arguments past half precision's range round to an infinity; GELU and SiLU and the SiLU slope
    // then take their limits at that end (0 on the left; a slope of 1 on the right), not NaN.
    struct row {
        float x, gelu, silu, slope; // slope: d silu / dx
    };
    // -65504 is the lowest finite half, while -70000 already rounds to minus infinity. There the
    // plain formulas multiply an infinity by zero, which is NaN, so the limits have to be chosen
    // explicitly.
    const row rows[] = {
        { -70000.0f, 0.0f, 0.0f, 0.0f },
        { -INFINITY, 0.0f, 0.0f, 0.0f },
        { -65504.0f, 0.0f, 0.0f, 0.0f },
        { 70000.0f, INFINITY, INFINITY, 1.0f },
        { INFINITY, INFINITY, INFINITY, 1.0f },
    };
    const int        n  = static_cast<int>(sizeof(rows) / sizeof(rows[0]));
    ggml_v2_tensor * x  = ggml_v2_new_tensor_1d(ctx.get(), GGML_V2_TYPE_F32, n);
    ggml_v2_tensor * dy = ggml_v2_new_tensor_1d(ctx.get(), GGML_V2_TYPE_F32, n);
    for (int i = 0; i < n; ++i) {
        ggml_v2_set_f32_1d(x, i, rows[i].x);
        // A factor other than 1 shows that silu_back multiplies by dy: on the right the wanted
        // result is 0.5, not the bare slope 1.
        ggml_v2_set_f32_1d(dy, i, 0.5f);
    }
    ggml_v2_tensor * gelu  = ggml_v2_gelu(ctx.get(), x);
    ggml_v2_tensor * silu  = ggml_v2_silu(ctx.get(), x);
    ggml_v2_tensor * slope = ggml_v2_silu_back(ctx.get(), x, dy);
    for (ggml_v2_tensor * t : { gelu, silu, slope }) {
        compute(ctx.get(), t, 2);
    }
    for (int i = 0; i < n; ++i) {
        // Equality suits the infinite results, as an infinity equals itself, and a NaN fails
        // against every wanted value.
        EXPECT_EQ(ggml_v2_get_f32_1d(gelu, i), rows[i].gelu) << "gelu of " << rows[i].x;
        EXPECT_EQ(ggml_v2_get_f32_1d(silu, i), rows[i].silu) << "silu of " << rows[i].x;
        EXPECT_EQ(ggml_v2_get_f32_1d(slope, i), 0.5f * rows[i].slope) << "silu_back of " << rows[i].x;
    }
}

TEST_F(V2Rows, AssertionsOfTheSingleThreadKernels) {
    ggml_v2_tensor *        x      = random(4, 2);
    ggml_v2_tensor *        node   = ggml_v2_sum_rows(ctx.get(), x);
    // Worker 1 of 2, handed straight to the kernel without a graph run. The assertion has to fire
    // for it even in the INIT phase.
    ggml_v2_compute_params  second = { GGML_V2_TASK_INIT, 1, 2, 0, nullptr };
    EXPECT_DEATH(ggml_v2_compute_forward(&second, node), "params->ith == 0");
    ggml_v2_tensor * bad = ggml_v2_sum_rows(ctx.get(), x);
    // The builder gives row sums a first dimension of 1, so the node is altered afterwards to
    // reach the kernel's own shape check.
    bad->ne[0]           = 2;
    // Worker 0 of 1 passes the thread check, so the later assertions are the ones that fire.
    ggml_v2_compute_params first = { GGML_V2_TASK_COMPUTE, 0, 1, 0, nullptr };
    EXPECT_DEATH(ggml_v2_compute_forward(&first, bad), "ne0 == 1");
    ggml_v2_tensor * h = ggml_v2_new_tensor_1d(ctx.get(), GGML_V2_TYPE_F16, 4);
    EXPECT_DEATH(ggml_v2_compute_forward(&first, ggml_v2_sqr(ctx.get(), h)), "GGML_V2_ASSERT: .*: false");
    ggml_v2_tensor * count = ggml_v2_neg(ctx.get(), x);
    count->op              = GGML_V2_OP_COUNT;
    EXPECT_DEATH(ggml_v2_compute_forward(&first, count), "GGML_V2_ASSERT: .*: false");
    count->op = static_cast<ggml_v2_op>(GGML_V2_OP_COUNT + 1);
    // Called outside a death test on purpose of the check: it must return normally, as an abort
    // here would end the test program itself.
    ggml_v2_compute_forward(&first, count); // beyond the table: nothing
}
