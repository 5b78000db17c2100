// v1 kernels against plain scalar references, computed through graphs on one and several threads:
// element-wise arithmetic, unary functions, reductions, REPEAT, GELU, NORM, SCALE, the matrix
// product over every weight type and layout, copies, and the row kernels. Tolerances: exact where
// the kernel's arithmetic is restated exactly; otherwise relative to the magnitude, with the
// reason beside each.
#include "ggml_v1-impl.h"
#include "test-names.h"
#include "v1-test-context.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <vector>

namespace {

class V1Kernels : public testing::TestWithParam<int> {
  protected:
    v1_context_ptr ctx = make_v1_context(64 << 20);
    std::mt19937   rng{ 1234 };

    ggml_v1_tensor * random_f32(int32_t ne0, int32_t ne1 = 1, int32_t ne2 = 1, float lo = -2.0f, float hi = 2.0f) {
        ggml_v1_tensor * t = ggml_v1_new_tensor_3d(ctx.get(), GGML_V1_TYPE_F32, ne0, ne1, ne2);
        std::uniform_real_distribution<float> u(lo, hi);
        for (int i = 0; i < ggml_v1_nelements(t); ++i) {
            ggml_v1_set_f32_1d(t, i, u(rng));
        }
        return t;
    }

    void compute(ggml_v1_tensor * out) {
        ggml_v1_cgraph g = ggml_v1_build_forward(out);
        g.n_threads      = GetParam();
        ggml_v1_graph_compute(ctx.get(), &g);
    }

    static std::vector<float> values(const ggml_v1_tensor * t) {
        std::vector<float> v(static_cast<size_t>(ggml_v1_nelements(t)));
        for (size_t i = 0; i < v.size(); ++i) {
            v[i] = ggml_v1_get_f32_1d(t, static_cast<int>(i));
        }
        return v;
    }
};

TEST_P(V1Kernels, ElementWiseMatchTheirDefinitions) {
    ggml_v1_tensor * a = random_f32(37, 5);
    ggml_v1_tensor * b = random_f32(37, 5, 1, 0.5f, 2.0f);
    const auto av = values(a);
    const auto bv = values(b);
    struct row {
        const char *                  name;
        ggml_v1_tensor *              out;
        std::function<float(float, float)> ref;
    };
    const row rows[] = {
        { "add", ggml_v1_add(ctx.get(), a, b), [](float x, float y) { return x + y; } },
        { "sub", ggml_v1_sub(ctx.get(), a, b), [](float x, float y) { return x - y; } },
        { "mul", ggml_v1_mul(ctx.get(), a, b), [](float x, float y) { return x * y; } },
        { "div", ggml_v1_div(ctx.get(), a, b), [](float x, float y) { return x / y; } },
        { "sqr", ggml_v1_sqr(ctx.get(), a), [](float x, float) { return x * x; } },
        { "sqrt", ggml_v1_sqrt(ctx.get(), b), [](float, float y) { return std::sqrt(y); } },
        { "abs", ggml_v1_abs(ctx.get(), a), [](float x, float) { return std::fabs(x); } },
        { "sgn", ggml_v1_sgn(ctx.get(), a), [](float x, float) { return x > 0 ? 1.0f : x < 0 ? -1.0f : 0.0f; } },
        { "neg", ggml_v1_neg(ctx.get(), a), [](float x, float) { return -x; } },
        { "step", ggml_v1_step(ctx.get(), a), [](float x, float) { return x > 0 ? 1.0f : 0.0f; } },
        { "relu", ggml_v1_relu(ctx.get(), a), [](float x, float) { return x > 0 ? x : 0.0f; } },
    };
    for (const row & r : rows) {
        compute(r.out);
        const auto got = values(r.out);
        for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i], r.ref(av[i], bv[i])) << r.name << " " << i; // restated exactly
        }
    }
}

TEST_P(V1Kernels, AddWithATransposedOperand) {
    ggml_v1_tensor * a  = random_f32(6, 9);
    ggml_v1_tensor * bt = random_f32(9, 6);
    ggml_v1_tensor * b  = ggml_v1_transpose(ctx.get(), bt);
    ggml_v1_tensor * s  = ggml_v1_add(ctx.get(), a, b);
    compute(s);
    for (int j = 0; j < 9; ++j) {
        for (int i = 0; i < 6; ++i) {
            ASSERT_EQ(ggml_v1_get_f32_1d(s, j * 6 + i), ggml_v1_get_f32_1d(a, j * 6 + i) + ggml_v1_get_f32_1d(bt, i * 9 + j));
        }
    }
}

// Element (i0, i1, i2) of a tensor found by its strides, as a view describes it.
float at_3d(const ggml_v1_tensor * t, int i0, int i1, int i2) {
    return *reinterpret_cast<const float *>(static_cast<const char *>(t->data) + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2]);
}

// A 3-D permuted or transposed view has planes that are not ne[1] rows apart: element-wise results
// follow the operands' indices, not their rows laid end to end.
TEST_P(V1Kernels, ElementWiseFollowPermutedOperands) {
    ggml_v1_tensor * y  = random_f32(3, 5, 4, 0.5f, 2.0f);
    ggml_v1_tensor * p  = ggml_v1_permute(ctx.get(), random_f32(3, 4, 5, 0.5f, 2.0f), 0, 2, 1, 3); // {3, 5, 4}
    ggml_v1_tensor * t  = ggml_v1_transpose(ctx.get(), random_f32(5, 3, 4, 0.5f, 2.0f));             // {3, 5, 4}
    struct row {
        const char *                       name;
        ggml_v1_tensor *                   out;
        ggml_v1_tensor *                   x;
        ggml_v1_tensor *                   w;
        std::function<float(float, float)> ref;
    };
    const auto add = [](float a, float b) { return a + b; };
    const row rows[] = {
        { "add_permuted_second", ggml_v1_add(ctx.get(), y, p), y, p, add },
        { "add_permuted_first", ggml_v1_add(ctx.get(), p, y), p, y, add },
        { "add_transposed_second", ggml_v1_add(ctx.get(), y, t), y, t, add },
        { "sub", ggml_v1_sub(ctx.get(), y, p), y, p, [](float a, float b) { return a - b; } },
        { "mul", ggml_v1_mul(ctx.get(), p, y), p, y, [](float a, float b) { return a * b; } },
        { "div", ggml_v1_div(ctx.get(), y, p), y, p, [](float a, float b) { return a / b; } },
        { "sqr", ggml_v1_sqr(ctx.get(), p), p, p, [](float a, float) { return a * a; } },
        { "neg", ggml_v1_neg(ctx.get(), p), p, p, [](float a, float) { return -a; } },
    };
    for (const row & r : rows) {
        compute(r.out);
        for (int i2 = 0; i2 < 4; ++i2) {
            for (int i1 = 0; i1 < 5; ++i1) {
                for (int i0 = 0; i0 < 3; ++i0) {
                    // restated exactly
                    ASSERT_EQ(at_3d(r.out, i0, i1, i2), r.ref(at_3d(r.x, i0, i1, i2), at_3d(r.w, i0, i1, i2)))
                        << r.name << " " << i0 << " " << i1 << " " << i2;
                }
            }
        }
    }
}

// In-place element-wise nodes over inputs whose rows are not packed (planes and rows swapped; rows
// of a padded matrix seen from an offset). The node shares its input's data but has packed strides
// of its own: each result must land where the input's strides put its operand, so the input read
// back through those strides holds the result, and no row reads a value another row already wrote.
TEST_P(V1Kernels, InPlaceElementWiseWriteThroughTheInputsStrides) {
    struct layout {
        const char * name;
        std::function<ggml_v1_tensor *(ggml_v1_context *)> make; // extents {3, 5, 4} or {3, 5, 1}
    };
    const layout layouts[] = {
        {"planes_and_rows_swapped",
         [this](ggml_v1_context * c) { return ggml_v1_permute(c, random_f32(3, 4, 5, 0.5f, 2.0f), 0, 2, 1, 3); }},
        {"padded_rows_at_an_offset",
         [this](ggml_v1_context * c) {
             ggml_v1_tensor * m = random_f32(7, 6, 1, 0.5f, 2.0f);
             return ggml_v1_view_2d(c, m, 3, 5, m->nb[1], m->nb[1] + 2 * sizeof(float));
         }},
    };
    struct op {
        const char * name;
        std::function<ggml_v1_tensor *(ggml_v1_context *, ggml_v1_tensor *, ggml_v1_tensor *)> build;
        std::function<float(float, float)> ref;
        bool transposed_second; // the strided-src1 path of ADD
    };
    const op ops[] = {
        {"add", ggml_v1_add_inplace, [](float a, float b) { return a + b; }, false},
        {"add_transposed_second", ggml_v1_add_inplace, [](float a, float b) { return a + b; }, true},
        {"sub", ggml_v1_sub_inplace, [](float a, float b) { return a - b; }, false},
        {"mul", ggml_v1_mul_inplace, [](float a, float b) { return a * b; }, false},
        {"div", ggml_v1_div_inplace, [](float a, float b) { return a / b; }, false},
        {"sqr", [](ggml_v1_context * c, ggml_v1_tensor * a, ggml_v1_tensor *) { return ggml_v1_sqr_inplace(c, a); },
         [](float a, float) { return a * a; }, false},
        {"relu", [](ggml_v1_context * c, ggml_v1_tensor * a, ggml_v1_tensor *) { return ggml_v1_relu_inplace(c, a); },
         [](float a, float) { return a > 0 ? a : 0.0f; }, false},
    };
    // The values in index order (i0 fastest), read through the tensor's strides.
    const auto by_index = [](const ggml_v1_tensor * t) {
        std::vector<float> v;
        for (int i2 = 0; i2 < t->ne[2]; ++i2) {
            for (int i1 = 0; i1 < t->ne[1]; ++i1) {
                for (int i0 = 0; i0 < t->ne[0]; ++i0) {
                    v.push_back(at_3d(t, i0, i1, i2));
                }
            }
        }
        return v;
    };
    for (const layout & l : layouts) {
        for (const op & o : ops) {
            ggml_v1_tensor * x = l.make(ctx.get());
            const int n1 = x->ne[1], n2 = x->ne[2];
            ggml_v1_tensor * w = o.transposed_second ? ggml_v1_transpose(ctx.get(), random_f32(5, 3, n2, 0.5f, 2.0f))
                                                     : random_f32(3, n1, n2, 0.5f, 2.0f);
            const std::vector<float> before = by_index(x);
            compute(o.build(ctx.get(), x, w));
            const std::vector<float> after = by_index(x), second = by_index(w);
            for (size_t k = 0; k < after.size(); ++k) {
                // restated exactly
                ASSERT_EQ(after[k], o.ref(before[k], second[k])) << l.name << " " << o.name << " element " << k;
            }
        }
        // NORM in place: each row of the input normalised where it lies (sums in double, 1e-5 of
        // the unit-scale result covers the float rounding of the row's values).
        ggml_v1_tensor * x = l.make(ctx.get());
        const int n1 = x->ne[1], n2 = x->ne[2];
        const std::vector<float> before = by_index(x);
        compute(ggml_v1_norm_inplace(ctx.get(), x));
        for (int r = 0; r < n1 * n2; ++r) {
            const double mean = (double(before[3 * r]) + before[3 * r + 1] + before[3 * r + 2]) / 3;
            double var = 0;
            for (int i0 = 0; i0 < 3; ++i0) {
                var += (before[3 * r + i0] - mean) * (before[3 * r + i0] - mean);
            }
            const double scale = 1.0 / std::sqrt(var / 3 + 1e-5);
            for (int i0 = 0; i0 < 3; ++i0) {
                ASSERT_NEAR(at_3d(x, i0, r % n1, r / n1), (before[3 * r + i0] - mean) * scale, 1e-5)
                    << l.name << " norm " << i0 << " row " << r;
            }
        }
    }
}

TEST_P(V1Kernels, ReductionsAndRepeat) {
    ggml_v1_tensor * a = ggml_v1_new_tensor_2d(ctx.get(), GGML_V1_TYPE_F32, 2, 3);
    for (int i = 0; i < 6; ++i) {
        ggml_v1_set_f32_1d(a, i, static_cast<float>(i + 1));
    }
    ggml_v1_tensor * s = ggml_v1_sum(ctx.get(), a);
    compute(s);
    EXPECT_EQ(ggml_v1_get_f32_1d(s, 0), 21.0f);
    ggml_v1_tensor * m = ggml_v1_mean(ctx.get(), ggml_v1_reshape_2d(ctx.get(), ggml_v1_view_1d(ctx.get(), a, 4, 0), 4, 1));
    compute(m);
    EXPECT_EQ(ggml_v1_get_f32_1d(m, 0), 2.5f);

    ggml_v1_tensor * target = ggml_v1_new_tensor_2d(ctx.get(), GGML_V1_TYPE_F32, 4, 3);
    ggml_v1_tensor * col    = ggml_v1_new_tensor_2d(ctx.get(), GGML_V1_TYPE_F32, 2, 1);
    ggml_v1_set_f32_1d(col, 0, 1.0f);
    ggml_v1_set_f32_1d(col, 1, 2.0f);
    ggml_v1_tensor * r1 = ggml_v1_repeat(ctx.get(), col, target);
    ggml_v1_tensor * r2 = ggml_v1_repeat(ctx.get(), a, target);
    compute(r1);
    compute(r2);
    EXPECT_EQ(values(r1), (std::vector<float>{ 1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2 }));
    EXPECT_EQ(values(r2), (std::vector<float>{ 1, 2, 1, 2, 3, 4, 3, 4, 5, 6, 5, 6 }));
}

// SUM and MEAN of transposed sources (elements a row stride apart): each row is read at its element
// stride, against the sums of the source's logical rows, formed as the kernels form them.
TEST_P(V1Kernels, ReductionsOfTransposedSources) {
    struct shape {
        int a, b, c;
    };
    for (const shape sh : { shape{ 5, 3, 1 }, shape{ 2, 7, 3 }, shape{ 6, 4, 2 } }) {
        ggml_v1_tensor * packed = random_f32(sh.a, sh.b, sh.c);
        const auto       pv     = values(packed);
        // (b, a, c): element i0 of row i1 is element (i1, i0) of the packed source.
        ggml_v1_tensor * x    = ggml_v1_transpose(ctx.get(), packed);
        ggml_v1_tensor * sum  = ggml_v1_sum(ctx.get(), x);
        ggml_v1_tensor * mean = ggml_v1_mean(ctx.get(), x);
        compute(sum);
        compute(mean);
        float total = 0.0f;
        for (int i2 = 0; i2 < sh.c; ++i2) {
            for (int i1 = 0; i1 < sh.a; ++i1) {
                double row = 0.0;
                for (int i0 = 0; i0 < sh.b; ++i0) {
                    row += pv[size_t((i2 * sh.b + i0) * sh.a + i1)];
                }
                total += static_cast<float>(row);
                EXPECT_EQ(ggml_v1_get_f32_1d(mean, i2 * sh.a + i1), static_cast<float>(row) * (1.0f / static_cast<float>(sh.b)))
                    << "mean of row " << i1 << "," << i2;
            }
        }
        EXPECT_EQ(ggml_v1_get_f32_1d(sum, 0), total) << "sum";
    }
}

// A repeat onto three and four dimensions tiles every plane, not only the first: element (i0, i1,
// i2, i3) of the result is the source's element at each index modulo the source's extent.
TEST_P(V1Kernels, RepeatTilesEveryDimension) {
    struct shape {
        int32_t ne[4];
    };
    const struct {
        shape src, dst;
    } cases[] = {
        { { { 1, 1, 1, 1 } }, { { 3, 2, 4, 1 } } },
        { { { 2, 3, 1, 1 } }, { { 4, 3, 2, 1 } } },
        { { { 2, 1, 2, 1 } }, { { 4, 2, 4, 3 } } },
        { { { 3, 2, 1, 2 } }, { { 3, 4, 2, 2 } } },
    };
    for (const auto & c : cases) {
        ggml_v1_tensor * a = ggml_v1_new_tensor(ctx.get(), GGML_V1_TYPE_F32, 4, c.src.ne);
        ggml_v1_tensor * b = ggml_v1_new_tensor(ctx.get(), GGML_V1_TYPE_F32, 4, c.dst.ne);
        for (int i = 0; i < ggml_v1_nelements(a); ++i) {
            ggml_v1_set_f32_1d(a, i, static_cast<float>(i + 1));
        }
        ggml_v1_tensor * r = ggml_v1_repeat(ctx.get(), a, b);
        // Stale values where the kernel might leave planes unwritten.
        for (int i = 0; i < ggml_v1_nelements(r); ++i) {
            ggml_v1_set_f32_1d(r, i, -1.0f);
        }
        compute(r);
        const int32_t * sn = c.src.ne;
        const int32_t * dn = c.dst.ne;
        std::vector<float> expected;
        for (int i3 = 0; i3 < dn[3]; ++i3) {
            for (int i2 = 0; i2 < dn[2]; ++i2) {
                for (int i1 = 0; i1 < dn[1]; ++i1) {
                    for (int i0 = 0; i0 < dn[0]; ++i0) {
                        const int j = ((i3 % sn[3] * sn[2] + i2 % sn[2]) * sn[1] + i1 % sn[1]) * sn[0] + i0 % sn[0];
                        expected.push_back(static_cast<float>(j + 1));
                    }
                }
            }
        }
        EXPECT_EQ(values(r), expected) << "source " << sn[0] << "x" << sn[1] << "x" << sn[2] << "x" << sn[3];
    }
}

// A transposed source (elements a row stride apart) tiles as its packed copy does: each source row
// is read at its element stride.
TEST_P(V1Kernels, RepeatOfATransposedSource) {
    ggml_v1_tensor * packed = ggml_v1_new_tensor_2d(ctx.get(), GGML_V1_TYPE_F32, 3, 2);
    for (int i = 0; i < 6; ++i) {
        ggml_v1_set_f32_1d(packed, i, static_cast<float>(i + 1));
    }
    ggml_v1_tensor * a = ggml_v1_transpose(ctx.get(), packed); // 2 x 3: row k is (k + 1, k + 4)
    ggml_v1_tensor * b = ggml_v1_new_tensor_3d(ctx.get(), GGML_V1_TYPE_F32, 4, 6, 2);
    ggml_v1_tensor * r = ggml_v1_repeat(ctx.get(), a, b);
    compute(r);
    std::vector<float> expected;
    for (int i2 = 0; i2 < 2; ++i2) {
        for (int i1 = 0; i1 < 6; ++i1) {
            for (int i0 = 0; i0 < 4; ++i0) {
                expected.push_back(static_cast<float>(i1 % 3 + 1 + 3 * (i0 % 2)));
            }
        }
    }
    EXPECT_EQ(values(r), expected);
}

TEST_P(V1Kernels, GeluNormScale) {
    ggml_v1_tensor * a = random_f32(70, 7, 1, -4.0f, 4.0f);
    ggml_v1_tensor * g = ggml_v1_gelu(ctx.get(), a);
    ggml_v1_tensor * n = ggml_v1_norm(ctx.get(), a);
    compute(g);
    compute(n);
    const auto av = values(a);
    const auto gv = values(g);
    for (size_t i = 0; i < av.size(); ++i) {
        const double x   = av[i];
        const double ref = 0.5 * x * (1.0 + std::tanh(0.7978845608028654 * x * (1.0 + 0.044715 * x * x)));
        // The argument and the result are both rounded to half precision.
        ASSERT_NEAR(gv[i], ref, 2e-3 * std::fabs(ref) + 4e-3) << i;
    }
    const auto nv = values(n);
    for (int r = 0; r < 7; ++r) {
        double mean = 0, var = 0;
        for (int i = 0; i < 70; ++i) {
            mean += av[r * 70 + i];
        }
        mean /= 70;
        for (int i = 0; i < 70; ++i) {
            var += (av[r * 70 + i] - mean) * (av[r * 70 + i] - mean);
        }
        const double scale = 1.0 / std::sqrt(var / 70 + 1e-5);
        for (int i = 0; i < 70; ++i) {
            ASSERT_NEAR(nv[r * 70 + i], (av[r * 70 + i] - mean) * scale, 1e-5) << r << " " << i; // float rounding of two steps
        }
    }
    // A constant row normalises to zeros; (1, 3) to (-1, 1) less the effect of eps.
    ggml_v1_tensor * c = ggml_v1_new_tensor_2d(ctx.get(), GGML_V1_TYPE_F32, 2, 2);
    ggml_v1_set_f32_1d(c, 0, 5.0f);
    ggml_v1_set_f32_1d(c, 1, 5.0f);
    ggml_v1_set_f32_1d(c, 2, 1.0f);
    ggml_v1_set_f32_1d(c, 3, 3.0f);
    ggml_v1_tensor * cn = ggml_v1_norm(ctx.get(), c);
    compute(cn);
    EXPECT_EQ(values(cn), (std::vector<float>{ 0.0f, 0.0f, static_cast<float>(-1.0 / std::sqrt(1.0 + 1e-5f)),
                                               static_cast<float>(1.0 / std::sqrt(1.0 + 1e-5f)) }));

    const auto before = values(a);
    ggml_v1_tensor * s = ggml_v1_scale(ctx.get(), a, ggml_v1_new_f32(ctx.get(), -0.5f));
    compute(s);
    for (size_t i = 0; i < before.size(); ++i) {
        ASSERT_EQ(ggml_v1_get_f32_1d(a, static_cast<int>(i)), before[i] * -0.5f); // the input itself is scaled
    }
}

// Inputs below the half range round to -inf, where the table's formula is -inf * 0; GELU tends to
// -0 there, as it already is at -65504.
TEST_P(V1Kernels, GeluFarBelowZeroIsNegativeZero) {
    const float      xs[4] = { -65504.0f, -70000.0f, -1e30f, -INFINITY };
    ggml_v1_tensor * a     = ggml_v1_new_tensor_1d(ctx.get(), GGML_V1_TYPE_F32, 4);
    for (int i = 0; i < 4; ++i) {
        ggml_v1_set_f32_1d(a, i, xs[i]);
    }
    ggml_v1_tensor * g = ggml_v1_gelu(ctx.get(), a);
    compute(g);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(ggml_v1_get_f32_1d(g, i), 0.0f) << xs[i];
        EXPECT_TRUE(std::signbit(ggml_v1_get_f32_1d(g, i))) << xs[i];
    }
}

struct mul_mat_case {
    const char * name;
    ggml_v1_type type;
    bool         transposed; // weights as a transposed view: the by-columns layout
    int32_t      k, m, n;     // row length, weight rows, activation rows
};

TEST_P(V1Kernels, GeluBeyondTheHalfRangeTakesItsLimit) {
    // Arguments past half precision's range round to an infinity: GELU goes to 0 on the left (the
    // formula alone gives -inf * 0 = NaN there) and stays infinite on the right.
    const float xs[]   = { -70000.0f, -INFINITY, -65504.0f, 70000.0f, INFINITY };
    const float want[] = { 0.0f, 0.0f, 0.0f, INFINITY, INFINITY };
    ggml_v1_tensor * a = ggml_v1_new_tensor_1d(ctx.get(), GGML_V1_TYPE_F32, 5);
    for (int i = 0; i < 5; ++i) {
        ggml_v1_set_f32_1d(a, i, xs[i]);
    }
    ggml_v1_tensor * g = ggml_v1_gelu(ctx.get(), a);
    compute(g);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(ggml_v1_get_f32_1d(g, i), want[i]) << "gelu of " << xs[i];
    }
}
TEST_ROW_NAME(mul_mat_case, name)

const mul_mat_case k_mul_mat_cases[] = {
    { "f32_rows", GGML_V1_TYPE_F32, false, 35, 7, 5 },
    { "f32_short_rows", GGML_V1_TYPE_F32, false, 9, 4, 3 },
    { "f32_columns", GGML_V1_TYPE_F32, true, 13, 6, 4 },
    { "f16_rows", GGML_V1_TYPE_F16, false, 67, 9, 4 },
    { "f16_columns", GGML_V1_TYPE_F16, true, 5, 64, 3 },
    { "q4_0_rows", GGML_V1_TYPE_Q4_0, false, 96, 10, 3 },
    { "q4_1_rows", GGML_V1_TYPE_Q4_1, false, 64, 11, 4 },
    { "q4_0_columns", GGML_V1_TYPE_Q4_0, true, 6, 64, 3 },
    { "q4_1_columns", GGML_V1_TYPE_Q4_1, true, 3, 64, 2 },
};

class V1MulMat : public testing::TestWithParam<std::tuple<mul_mat_case, int>> {};

// Reference: each weight as the kernel sees it (F16 and Q4 weights as stored; the activations
// rounded as the kernel rounds them), products summed in double.
TEST_P(V1MulMat, MatchesADoubleReference) {
    const auto & [c, n_threads] = GetParam();
    auto         ctx            = make_v1_context(16 << 20);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);

    std::vector<float> w(static_cast<size_t>(c.k) * c.m), x(static_cast<size_t>(c.k) * c.n);
    for (float & v : w) v = u(rng);
    for (float & v : x) v = u(rng);

    // Stored weights and what they stand for.
    ggml_v1_tensor * wt = c.transposed ? ggml_v1_new_tensor_2d(ctx.get(), c.type, c.m, c.k)
                                       : ggml_v1_new_tensor_2d(ctx.get(), c.type, c.k, c.m);
    std::vector<float> weff(w.size());
    const int          row_len = c.transposed ? c.m : c.k;
    const int          n_rows  = c.transposed ? c.k : c.m;
    for (int r = 0; r < n_rows; ++r) {
        std::vector<float> src(static_cast<size_t>(row_len));
        for (int i = 0; i < row_len; ++i) {
            src[i] = c.transposed ? w[static_cast<size_t>(i) * c.k + r] : w[static_cast<size_t>(r) * c.k + i];
        }
        char * dst = static_cast<char *>(wt->data) + static_cast<size_t>(r) * wt->nb[1];
        std::vector<float> back(src.size());
        switch (c.type) {
            case GGML_V1_TYPE_F32: memcpy(dst, src.data(), src.size() * 4); back = src; break;
            case GGML_V1_TYPE_F16:
                for (int i = 0; i < row_len; ++i) {
                    reinterpret_cast<ggml_v1_fp16_t *>(dst)[i] = ggml_v1_fp32_to_fp16(src[i]);
                    back[i] = ggml_v1_fp16_to_fp32(ggml_v1_fp32_to_fp16(src[i]));
                }
                break;
            case GGML_V1_TYPE_Q4_0: ggml_v1_quantize_row_q4_0(src.data(), dst, row_len); ggml_v1_dequantize_row_q4_0(dst, back.data(), row_len); break;
            default: ggml_v1_quantize_row_q4_1(src.data(), dst, row_len); ggml_v1_dequantize_row_q4_1(dst, back.data(), row_len); break;
        }
        for (int i = 0; i < row_len; ++i) {
            (c.transposed ? weff[static_cast<size_t>(i) * c.k + r] : weff[static_cast<size_t>(r) * c.k + i]) = back[i];
        }
    }
    ggml_v1_tensor * xt = ggml_v1_new_tensor_2d(ctx.get(), GGML_V1_TYPE_F32, c.k, c.n);
    memcpy(xt->data, x.data(), x.size() * 4);
    // The activations as the kernel rounds them: halves for F16 rows, 4-bit blocks for Q4.
    std::vector<float> xeff = x;
    for (int r = 0; r < c.n && !c.transposed; ++r) {
        float * row = xeff.data() + static_cast<size_t>(r) * c.k;
        std::vector<char> q(static_cast<size_t>(c.k) * 2);
        if (c.type == GGML_V1_TYPE_F16) {
            for (int i = 0; i < c.k; ++i) row[i] = ggml_v1_fp16_to_fp32(ggml_v1_fp32_to_fp16(row[i]));
        } else if (c.type == GGML_V1_TYPE_Q4_0) {
            ggml_v1_quantize_row_q4_0(row, q.data(), c.k);
            ggml_v1_dequantize_row_q4_0(q.data(), row, c.k);
        } else if (c.type == GGML_V1_TYPE_Q4_1) {
            ggml_v1_quantize_row_q4_1(row, q.data(), c.k);
            ggml_v1_dequantize_row_q4_1(q.data(), row, c.k);
        }
    }

    ggml_v1_tensor * a   = c.transposed ? ggml_v1_transpose(ctx.get(), wt) : wt;
    ggml_v1_tensor * out = ggml_v1_mul_mat(ctx.get(), a, xt);
    ggml_v1_cgraph   g   = ggml_v1_build_forward(out);
    g.n_threads          = n_threads;
    ggml_v1_graph_compute(ctx.get(), &g);
    ASSERT_EQ(out->ne[0], c.m);
    ASSERT_EQ(out->ne[1], c.n);
    for (int j = 0; j < c.n; ++j) {
        for (int i = 0; i < c.m; ++i) {
            double ref = 0, mag = 0;
            for (int k = 0; k < c.k; ++k) {
                ref += static_cast<double>(weff[static_cast<size_t>(i) * c.k + k]) * xeff[static_cast<size_t>(j) * c.k + k];
                mag += std::fabs(static_cast<double>(weff[static_cast<size_t>(i) * c.k + k]) * xeff[static_cast<size_t>(j) * c.k + k]);
            }
            // Single-precision sums (and half-precision partial results by columns for F16).
            const double tol = (c.type == GGML_V1_TYPE_F16 && c.transposed ? 2e-3 : 1e-5) * mag + 1e-6;
            ASSERT_NEAR(ggml_v1_get_f32_1d(out, j * c.m + i), ref, tol) << i << "," << j;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, V1MulMat, testing::Combine(testing::ValuesIn(k_mul_mat_cases), testing::Values(1, 4)),
                         test_names::param_name);

// F32 weights as permuted views of a [3, 5, 4] tensor, against a reference that reads every value at
// its strides: by rows with weights 12 bytes apart in a row, by columns with a column 12 bytes apart,
// and the packed layouts beside them.
TEST_P(V1Kernels, MulMatOfPermutedF32WeightsReadsEachAtItsStride) {
    const struct {
        const char * name;
        int          axes[4];
    } cases[] = {
        { "rows_strided", { 2, 0, 1, 3 } },
        { "columns_strided", { 2, 1, 0, 3 } },
        { "columns_packed", { 1, 2, 0, 3 } },
        { "planes_swapped", { 0, 2, 1, 3 } },
    };
    auto value = [](const ggml_v1_tensor * t, int i0, int i1, int i2) {
        return *reinterpret_cast<const float *>(static_cast<const char *>(t->data) + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2]);
    };
    for (const auto & c : cases) {
        ggml_v1_tensor * a   = ggml_v1_permute(ctx.get(), random_f32(3, 5, 4), c.axes[0], c.axes[1], c.axes[2], c.axes[3]);
        ggml_v1_tensor * b   = random_f32(a->ne[0], 2, a->ne[2]);
        ggml_v1_tensor * out = ggml_v1_mul_mat(ctx.get(), a, b);
        compute(out);
        for (int i2 = 0; i2 < a->ne[2]; ++i2) {
            for (int i1 = 0; i1 < b->ne[1]; ++i1) {
                for (int i0 = 0; i0 < a->ne[1]; ++i0) {
                    double ref = 0, mag = 0;
                    for (int k = 0; k < a->ne[0]; ++k) {
                        ref += static_cast<double>(value(a, k, i0, i2)) * value(b, k, i1, i2);
                        mag += std::fabs(static_cast<double>(value(a, k, i0, i2)) * value(b, k, i1, i2));
                    }
                    // Single-precision sums.
                    ASSERT_NEAR(value(out, i0, i1, i2), ref, 1e-6 * mag + 1e-6) << c.name << " " << i0 << "," << i1 << "," << i2;
                }
            }
        }
    }
}

TEST_P(V1Kernels, CopiesConvertAndFollowSourceOrder) {
    ggml_v1_tensor * a  = random_f32(5, 3);
    ggml_v1_tensor * h  = ggml_v1_new_tensor_2d(ctx.get(), GGML_V1_TYPE_F16, 5, 3);
    ggml_v1_tensor * c  = ggml_v1_cpy(ctx.get(), a, h);
    compute(c);
    for (int i = 0; i < 15; ++i) {
        ASSERT_EQ(static_cast<ggml_v1_fp16_t *>(h->data)[i], ggml_v1_fp32_to_fp16(ggml_v1_get_f32_1d(a, i)));
    }
    ggml_v1_tensor * back = ggml_v1_dup(ctx.get(), h);
    compute(back);
    EXPECT_EQ(memcmp(back->data, h->data, 30), 0);
    ggml_v1_tensor * dense = ggml_v1_new_tensor_2d(ctx.get(), GGML_V1_TYPE_F32, 3, 5);
    ggml_v1_tensor * t     = ggml_v1_cpy(ctx.get(), ggml_v1_transpose(ctx.get(), a), dense);
    compute(t);
    for (int j = 0; j < 5; ++j) {
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(ggml_v1_get_f32_1d(dense, j * 3 + i), ggml_v1_get_f32_1d(a, i * 5 + j));
        }
    }
}

TEST_P(V1Kernels, RowKernels) {
    // Row gather over F32 and F16 tables.
    ggml_v1_tensor * table = random_f32(6, 4);
    ggml_v1_tensor * idx   = ggml_v1_new_tensor_1d(ctx.get(), GGML_V1_TYPE_I32, 3);
    for (int i : { 0, 1, 2 }) ggml_v1_set_i32_1d(idx, i, i == 1 ? 0 : 2);
    ggml_v1_tensor * rows = ggml_v1_get_rows(ctx.get(), table, idx);
    compute(rows);
    for (int r = 0; r < 3; ++r) {
        for (int k = 0; k < 6; ++k) {
            ASSERT_EQ(ggml_v1_get_f32_1d(rows, r * 6 + k), ggml_v1_get_f32_1d(table, (r == 1 ? 0 : 2) * 6 + k));
        }
    }
    // Causal mask with n_past 2 on six columns and four rows.
    ggml_v1_tensor * m = ggml_v1_new_tensor_2d(ctx.get(), GGML_V1_TYPE_F32, 6, 4);
    ggml_v1_set_f32(m, 1.0f);
    compute(ggml_v1_diag_mask_inf(ctx.get(), m, 2));
    for (int j = 0; j < 4; ++j) {
        for (int i = 0; i < 6; ++i) {
            ASSERT_EQ(ggml_v1_get_f32_1d(m, j * 6 + i), i <= 2 + j ? 1.0f : -INFINITY) << j << "," << i;
        }
    }
    // A mask over no rows has nothing to mask (and must not divide by its row count).
    ggml_v1_tensor * none = ggml_v1_new_tensor_2d(ctx.get(), GGML_V1_TYPE_F32, 6, 0);
    compute(ggml_v1_soft_max(ctx.get(), ggml_v1_diag_mask_inf(ctx.get(), none, 2)));
    EXPECT_EQ(ggml_v1_nelements(none), 0);
    // Soft-max: rows shifted by a constant give the same result; masked entries give 0.
    ggml_v1_tensor * s = ggml_v1_new_tensor_2d(ctx.get(), GGML_V1_TYPE_F32, 3, 3);
    const float in[9] = { 1000, 1001, -INFINITY, 0, 1, -INFINITY, 2, 2, 2 };
    memcpy(s->data, in, sizeof(in));
    compute(ggml_v1_soft_max(ctx.get(), s));
    const auto sv = values(s);
    EXPECT_EQ(sv[0], sv[3]);
    EXPECT_EQ(sv[1], sv[4]);
    EXPECT_EQ(sv[2], 0.0f);
    EXPECT_NEAR(sv[4], 1.0 / (1.0 + std::exp(-1.0)), 1e-3); // the exponential carries half precision
    EXPECT_EQ(sv[6], static_cast<float>(1.0 / 3.0));
    // Rotary embedding: mode 0 rotates plane i2 by n_past + i2; position 0 leaves values as they are.
    ggml_v1_tensor * x    = random_f32(6, 2, 3);
    const auto       xv   = values(x);
    compute(ggml_v1_rope(ctx.get(), x, 0, 4, 0));
    for (int i2 = 0; i2 < 3; ++i2) {
        for (int i1 = 0; i1 < 2; ++i1) {
            for (int i0 = 0; i0 < 6; i0 += 2) {
                const int    o  = (i2 * 2 + i1) * 6 + i0;
                double       y0 = xv[o], y1 = xv[o + 1];
                if (i0 < 4) {
                    const double th = i2 * std::pow(10000.0, -i0 / 4.0);
                    y0 = xv[o] * std::cos(th) - xv[o + 1] * std::sin(th);
                    y1 = xv[o] * std::sin(th) + xv[o + 1] * std::cos(th);
                }
                ASSERT_EQ(ggml_v1_get_f32_1d(x, o), static_cast<float>(y0)) << o;
                ASSERT_EQ(ggml_v1_get_f32_1d(x, o + 1), static_cast<float>(y1)) << o;
            }
        }
    }
}

// The causal mask of permuted inputs (a transposed matrix; planes and rows swapped): the node shares
// its input's data, and each element is masked where the input's strides put it, so read back
// through those strides row j keeps its first n_past + j + 1 values.
TEST_P(V1Kernels, CausalMaskOfPermutedInputs) {
    struct mask_case {
        const char * name;
        int          perm[4];
        int32_t      ne[3]; // of the packed source
    };
    const mask_case cases[] = {
        { "transposed", { 1, 0, 2, 3 }, { 4, 6, 1 } },
        { "planes_and_rows_swapped", { 0, 2, 1, 3 }, { 5, 3, 4 } },
    };
    for (const mask_case & c : cases) {
        ggml_v1_tensor * packed = ggml_v1_new_tensor_3d(ctx.get(), GGML_V1_TYPE_F32, c.ne[0], c.ne[1], c.ne[2]);
        ggml_v1_set_f32(packed, 1.0f);
        ggml_v1_tensor * x = ggml_v1_permute(ctx.get(), packed, c.perm[0], c.perm[1], c.perm[2], c.perm[3]);
        const int n_past = 1;
        compute(ggml_v1_diag_mask_inf(ctx.get(), x, n_past));
        for (int i2 = 0; i2 < x->ne[2]; ++i2) {
            for (int j = 0; j < x->ne[1]; ++j) {
                for (int i = 0; i < x->ne[0]; ++i) {
                    const float v = *reinterpret_cast<const float *>(static_cast<const char *>(x->data) + i * x->nb[0] +
                                                                     j * x->nb[1] + i2 * x->nb[2]);
                    ASSERT_EQ(v, i > n_past + j ? -INFINITY : 1.0f) << c.name << " " << i << "," << j << "," << i2;
                }
            }
        }
    }
}

// GET_ROWS of tables given as transposed views (elements a row stride apart), F32 and F16: the
// gathered rows are the view's rows, read at its element stride.
TEST_P(V1Kernels, GetRowsOfTransposedTables) {
    const int nc = 5, nr = 4;
    for (ggml_v1_type type : { GGML_V1_TYPE_F32, GGML_V1_TYPE_F16 }) {
        ggml_v1_tensor * base = ggml_v1_new_tensor_2d(ctx.get(), type, nr, nc);
        for (int i = 0; i < nr * nc; ++i) {
            ggml_v1_set_f32_1d(base, i, static_cast<float>(3 * i - 7)); // exact in both types
        }
        ggml_v1_tensor * table   = ggml_v1_transpose(ctx.get(), base);
        ggml_v1_tensor * ids     = ggml_v1_new_tensor_1d(ctx.get(), GGML_V1_TYPE_I32, 3);
        const int32_t    rows[3] = { 3, 0, 2 };
        for (int i = 0; i < 3; ++i) {
            ggml_v1_set_i32_1d(ids, i, rows[i]);
        }
        ggml_v1_tensor * out = ggml_v1_get_rows(ctx.get(), table, ids);
        compute(out);
        for (int r = 0; r < 3; ++r) {
            for (int i = 0; i < nc; ++i) {
                // element i of table row k is base element (k, i)
                EXPECT_EQ(ggml_v1_get_f32_1d(out, r * nc + i), ggml_v1_get_f32_1d(base, i * nr + rows[r]))
                    << (type == GGML_V1_TYPE_F16 ? "f16" : "f32") << " row " << r << " value " << i;
            }
        }
    }
}

// GET_ROWS of 4-bit tables: each gathered row is the table's row expanded by its format's
// dequantiser, bit for bit.
TEST_P(V1Kernels, GetRowsOfQuantisedTables) {
    const int nc = 64, nr = 3;
    struct format {
        ggml_v1_type type;
        void (*quantize)(const float *, void *, int);
        void (*dequantize)(const void *, float *, int);
    };
    const format formats[] = { { GGML_V1_TYPE_Q4_0, ggml_v1_quantize_row_q4_0, ggml_v1_dequantize_row_q4_0 },
                               { GGML_V1_TYPE_Q4_1, ggml_v1_quantize_row_q4_1, ggml_v1_dequantize_row_q4_1 } };
    for (const format & f : formats) {
        ggml_v1_tensor * src   = random_f32(nc, nr);
        ggml_v1_tensor * table = ggml_v1_new_tensor_2d(ctx.get(), f.type, nc, nr);
        for (int r = 0; r < nr; ++r) {
            f.quantize(static_cast<const float *>(src->data) + r * nc, static_cast<char *>(table->data) + r * table->nb[1], nc);
        }
        ggml_v1_tensor * ids     = ggml_v1_new_tensor_1d(ctx.get(), GGML_V1_TYPE_I32, 2);
        const int32_t    rows[2] = { 2, 0 };
        for (int i = 0; i < 2; ++i) {
            ggml_v1_set_i32_1d(ids, i, rows[i]);
        }
        ggml_v1_tensor * out = ggml_v1_get_rows(ctx.get(), table, ids);
        compute(out);
        for (int r = 0; r < 2; ++r) {
            std::vector<float> want(nc);
            f.dequantize(static_cast<const char *>(table->data) + rows[r] * table->nb[1], want.data(), nc);
            for (int i = 0; i < nc; ++i) {
                ASSERT_EQ(ggml_v1_get_f32_1d(out, r * nc + i), want[i]) << (f.type == GGML_V1_TYPE_Q4_0 ? "q4_0" : "q4_1")
                                                                         << " row " << r << " value " << i;
            }
        }
    }
}

// Copies out of a transposed F16 view (elements a row stride apart) into F16 and into F32: the
// view's values land densely in its index order, kept or widened exactly.
TEST_P(V1Kernels, CopiesOfStridedHalfPrecision) {
    const int ne0 = 5, ne1 = 3;
    ggml_v1_tensor * base = ggml_v1_new_tensor_2d(ctx.get(), GGML_V1_TYPE_F16, ne0, ne1);
    for (int i = 0; i < ne0 * ne1; ++i) {
        ggml_v1_set_f32_1d(base, i, 0.5f * static_cast<float>(i) - 3.0f); // exact in half precision
    }
    for (ggml_v1_type type : { GGML_V1_TYPE_F16, GGML_V1_TYPE_F32 }) {
        ggml_v1_tensor * dense = ggml_v1_new_tensor_2d(ctx.get(), type, ne1, ne0);
        compute(ggml_v1_cpy(ctx.get(), ggml_v1_transpose(ctx.get(), base), dense));
        for (int j = 0; j < ne0; ++j) {
            for (int i = 0; i < ne1; ++i) {
                ASSERT_EQ(ggml_v1_get_f32_1d(dense, j * ne1 + i), ggml_v1_get_f32_1d(base, i * ne0 + j))
                    << (type == GGML_V1_TYPE_F16 ? "f16" : "f32") << " " << j << "," << i;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, V1Kernels, testing::Values(1, 4), test_names::param_name);

TEST(V1Compute, WorkBufferSizedForTheLargestNode) {
    auto             ctx = make_v1_context(64 << 20);
    ggml_v1_tensor * w   = ggml_v1_new_tensor_2d(ctx.get(), GGML_V1_TYPE_Q4_0, 4096, 4096);
    ggml_v1_tensor * x   = ggml_v1_new_tensor_2d(ctx.get(), GGML_V1_TYPE_F32, 4096, 1);
    ggml_v1_set_zero(w);
    ggml_v1_set_zero(x);
    ggml_v1_cgraph g = ggml_v1_build_forward(ggml_v1_mul_mat(ctx.get(), w, x));
    g.n_threads      = 4;
    ggml_v1_graph_compute(ctx.get(), &g);
    EXPECT_EQ(g.work_size, 2560u + 3 * 64);
    ggml_v1_tensor * work = g.work;
    ggml_v1_graph_compute(ctx.get(), &g);
    EXPECT_EQ(g.work, work);
    EXPECT_EQ(g.perf_runs, 2);
    EXPECT_EQ(g.nodes[0]->perf_runs, 2);

    ggml_v1_cgraph f = ggml_v1_build_forward(ggml_v1_add(ctx.get(), x, x));
    ggml_v1_graph_compute(ctx.get(), &f);
    EXPECT_EQ(f.n_threads, 8);
    EXPECT_EQ(f.work, nullptr);

    ggml_v1_cgraph none = {};
    none.n_threads      = 3;
    ggml_v1_graph_compute(ctx.get(), &none);
    EXPECT_EQ(none.perf_runs, 1);
}

TEST(V1Compute, PrintAndDot) {
    auto             ctx = make_v1_context(1 << 20);
    ggml_v1_tensor * x   = ggml_v1_new_tensor_1d(ctx.get(), GGML_V1_TYPE_F32, 3);
    ggml_v1_set_param(ctx.get(), x);
    ggml_v1_tensor * two = ggml_v1_new_f32(ctx.get(), 2.0f);
    ggml_v1_tensor * f   = ggml_v1_sum(ctx.get(), ggml_v1_mul(ctx.get(), x, ggml_v1_repeat(ctx.get(), two, x)));
    ggml_v1_cgraph   gf  = ggml_v1_build_forward(f);
    ggml_v1_cgraph   gb  = ggml_v1_build_backward(ctx.get(), &gf, false);

    testing::internal::CaptureStdout();
    ggml_v1_graph_print(&gf);
    const std::string report = testing::internal::GetCapturedStdout();
    EXPECT_EQ(report.rfind("=== GRAPH ===\nn_nodes = ", 0), 0u);
    EXPECT_NE(report.find("             SUM g"), std::string::npos);
    EXPECT_NE(report.find("perf_total_per_op_us[        FLASH_FF] ="), std::string::npos);

    // One-element leaves print their value: give the gradients theirs, as an evaluation would.
    ggml_v1_graph_reset(&gf);
    ggml_v1_set_f32(f->grad, 1.0f);
    const std::string path = testing::TempDir() + "v1-graph.dot";
    testing::internal::CaptureStdout();
    ggml_v1_graph_dump_dot(&gb, &gf, path.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ggml_v1_graph_dump_dot: dot -Tpng " + path + " -o " + path + ".png && open " + path + ".png\n");
    std::ifstream     in(path);
    std::stringstream dot;
    dot << in.rdbuf();
    EXPECT_EQ(dot.str().rfind("digraph G {\n  newrank = true;\n  rankdir = LR;\n", 0), 0u);
    EXPECT_NE(dot.str().find("label=\"<x>2.0e+00\"; ]"), std::string::npos);
    EXPECT_NE(dot.str().find("fillcolor = yellow"), std::string::npos);
    EXPECT_NE(dot.str().find("arrowhead = empty; style = dashed"), std::string::npos);
    std::remove(path.c_str());
    // An unwritable path writes nothing and does not stop the caller.
    testing::internal::CaptureStderr();
    ggml_v1_graph_dump_dot(&gb, &gf, "/nonexistent/v1.dot");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot open"), std::string::npos);
}

using V1ComputeDeathTest = testing::Test;

TEST_F(V1ComputeDeathTest, UnsupportedTypesStopBeforeWriting) {
    auto             ctx = make_v1_context(1 << 20);
    ggml_v1_tensor * h   = ggml_v1_new_tensor_1d(ctx.get(), GGML_V1_TYPE_F16, 4);
    ggml_v1_cgraph   g   = ggml_v1_build_forward(ggml_v1_gelu(ctx.get(), h));
    g.n_threads          = 1;
    EXPECT_DEATH(ggml_v1_graph_compute(ctx.get(), &g), "GGML_V1_ASSERT: .*: false");
    ggml_v1_tensor * node = ggml_v1_neg(ctx.get(), ggml_v1_new_tensor_1d(ctx.get(), GGML_V1_TYPE_F32, 4));
    node->op              = GGML_V1_OP_COUNT;
    ggml_v1_cgraph c      = ggml_v1_build_forward(node);
    EXPECT_DEATH(ggml_v1_graph_compute(ctx.get(), &c), "GGML_V1_ASSERT: .*: false");
}

// A product whose activations are not F32 stops in the planner, for every weight type, with the
// same report as the other unsupported pairs.
TEST_F(V1ComputeDeathTest, ProductOfNonF32ActivationsStopsInThePlanner) {
    const struct {
        const char * name;
        ggml_v1_type type;
    } weights[] = { { "f16", GGML_V1_TYPE_F16 }, { "f32", GGML_V1_TYPE_F32 }, { "q4_0", GGML_V1_TYPE_Q4_0 },
                    { "q4_1", GGML_V1_TYPE_Q4_1 } };
    for (const auto & [name, a_type] : weights) {
        auto             ctx = make_v1_context(1 << 20);
        ggml_v1_tensor * a   = ggml_v1_new_tensor_2d(ctx.get(), a_type, 32, 4);
        ggml_v1_tensor * b   = ggml_v1_new_tensor_2d(ctx.get(), GGML_V1_TYPE_F16, 32, 2);
        ggml_v1_cgraph   g   = ggml_v1_build_forward(ggml_v1_mul_mat(ctx.get(), a, b));
        g.n_threads          = 1;
        EXPECT_DEATH(ggml_v1_graph_compute(ctx.get(), &g), "GGML_V1_ASSERT: .*: false\n") << name;
    }
}

} // namespace

