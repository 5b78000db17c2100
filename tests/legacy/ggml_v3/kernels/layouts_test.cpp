// v3 kernels on the layouts their operations accept beyond fresh dense tensors (sources of three or
// four dimensions, transposed rows, offset views), run through the graph on one and several threads
// and compared element by element with scalar references written from the operations' definitions.
#include "kernel_helpers.h"

#include <algorithm>
#include <functional>

namespace {

using namespace v3_kernels_test;

// A source layout: the extents seen by the operation, and how its elements lie in a base tensor.
struct layout_case {
    const char * name;
    std::vector<int64_t> ne; // extents of the operand
    int permute;             // 0: dense; 1: dimensions 0 and 1 swapped (elements a row apart); 2: offset view
};
TEST_ROW_NAME(layout_case, name)

const layout_case k_layouts[] = {
    { "dense_3d", { 6, 5, 3, 1 }, 0 },
    { "dense_4d", { 6, 5, 3, 2 }, 0 },
    { "transposed_4d", { 6, 5, 3, 2 }, 1 },
    { "offset_view_4d", { 6, 5, 3, 2 }, 2 },
};

class Layouts : public KernelTest, public testing::WithParamInterface<layout_case> {
protected:
    // The operand of the row's layout, filled with seeded values.
    ggml_v3_tensor * operand() {
        const layout_case & c = GetParam();
        const std::vector<int64_t> & ne = c.ne;
        ggml_v3_tensor * x = nullptr;
        if (c.permute == 1) {
            ggml_v3_tensor * base = tensor(GGML_V3_TYPE_F32, { ne[1], ne[0], ne[2], ne[3] });
            x = ggml_v3_permute(ctx_, base, 1, 0, 2, 3);
        } else if (c.permute == 2) {
            ggml_v3_tensor * base = tensor(GGML_V3_TYPE_F32, { ne[0] + 3, ne[1] + 2, ne[2] + 1, ne[3] });
            x = ggml_v3_view_4d(ctx_, base, ne[0], ne[1], ne[2], ne[3], base->nb[1], base->nb[2], base->nb[3],
                                base->nb[1] + 2 * sizeof(float));
        } else {
            x = tensor(GGML_V3_TYPE_F32, ne);
        }
        fill(x, 91);
        return x;
    }

    void compute(ggml_v3_tensor * out, int n_threads) {
        ggml_v3_cgraph * g = ggml_v3_new_graph(ctx_);
        ggml_v3_build_forward_expand(g, out);
        ggml_v3_graph_compute_with_ctx(ctx_, g, n_threads);
    }

    static float at4(const ggml_v3_tensor * t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
        return ggml_v3_get_f32_nd(t, int(i0), int(i1), int(i2), int(i3));
    }
};

float pooled(int kind, const std::vector<float> & v, int window) {
    float r = kind == GGML_V3_OP_POOL_MAX ? -3.4028235e38f : 0.0f;
    for (float e : v) r = kind == GGML_V3_OP_POOL_MAX ? std::max(r, e) : r + e;
    return kind == GGML_V3_OP_POOL_MAX ? r : r * (1.0f / float(window));
}

// Every row (POOL_1D) or plane (POOL_2D) of the source is pooled into a result that keeps the
// source's outer extents; nothing lands past the result.
TEST_P(Layouts, PoolingKeepsEveryRowAndPlane) {
    for (int kind : { GGML_V3_OP_POOL_MAX, GGML_V3_OP_POOL_AVG }) {
        for (int n_threads : { 1, 3 }) {
            ggml_v3_tensor * x = operand();
            ggml_v3_tensor * y1 = ggml_v3_pool_1d(ctx_, x, ggml_v3_op_pool(kind), 2, 2, 0);
            ggml_v3_tensor * y2 = ggml_v3_pool_2d(ctx_, x, ggml_v3_op_pool(kind), 2, 3, 2, 1, 1, 0);
            const int64_t ow = (x->ne[0] + 2 - 2) / 2 + 1, oh = (x->ne[1] - 3) / 1 + 1;
            ASSERT_EQ(y1->ne[0], 3);
            ASSERT_EQ(y2->ne[0], ow);
            ASSERT_EQ(y2->ne[1], oh);
            for (int d = 1; d < 4; ++d) ASSERT_EQ(y1->ne[d], x->ne[d]) << "pool_1d dimension " << d;
            for (int d = 2; d < 4; ++d) ASSERT_EQ(y2->ne[d], x->ne[d]) << "pool_2d dimension " << d;
            compute(y1, n_threads);
            compute(y2, n_threads);
            for (int64_t i3 = 0; i3 < x->ne[3]; ++i3) {
                for (int64_t i2 = 0; i2 < x->ne[2]; ++i2) {
                    for (int64_t i1 = 0; i1 < x->ne[1]; ++i1) {
                        for (int64_t o = 0; o < 3; ++o) {
                            const float want =
                                pooled(kind, { at4(x, 2 * o, i1, i2, i3), at4(x, 2 * o + 1, i1, i2, i3) }, 2);
                            EXPECT_FLOAT_EQ(at4(y1, o, i1, i2, i3), want)
                                << "pool_1d kind " << kind << " threads " << n_threads << " at " << o << "," << i1
                                << "," << i2 << "," << i3;
                        }
                    }
                    for (int64_t oy = 0; oy < oh; ++oy) {
                        for (int64_t ox = 0; ox < ow; ++ox) {
                            std::vector<float> v;
                            for (int64_t ky = 0; ky < 3; ++ky) {
                                for (int64_t kx = 0; kx < 2; ++kx) {
                                    const int64_t ix = ox * 2 - 1 + kx, iy = oy + ky;
                                    if (ix >= 0 && ix < x->ne[0] && iy < x->ne[1]) {
                                        v.push_back(at4(x, ix, iy, i2, i3));
                                    }
                                }
                            }
                            EXPECT_FLOAT_EQ(at4(y2, ox, oy, i2, i3), pooled(kind, v, 6))
                                << "pool_2d kind " << kind << " threads " << n_threads << " at " << ox << "," << oy
                                << "," << i2 << "," << i3;
                        }
                    }
                }
            }
        }
    }
}

// The single-task per-element functions, out of place and in place, against their formulas.
TEST_P(Layouts, PerElementFunctionsFollowEveryStride) {
    struct fn_case {
        const char * name;
        std::function<ggml_v3_tensor *(ggml_v3_context *, ggml_v3_tensor *, bool)> make;
        std::function<float(float)> want;
    };
    const auto unary = [](ggml_v3_unary_op op) {
        return [op](ggml_v3_context * c, ggml_v3_tensor * x, bool in_place) {
            return in_place ? ggml_v3_unary_inplace(c, x, op) : ggml_v3_unary(c, x, op);
        };
    };
    const fn_case fns[] = {
        { "sqr",
          [](ggml_v3_context * c, ggml_v3_tensor * x, bool ip) {
              return ip ? ggml_v3_sqr_inplace(c, x) : ggml_v3_sqr(c, x);
          },
          [](float x) { return x * x; } },
        { "sqrt",
          [](ggml_v3_context * c, ggml_v3_tensor * x, bool ip) {
              return ip ? ggml_v3_sqrt_inplace(c, x) : ggml_v3_sqrt(c, x);
          },
          [](float x) { return std::sqrt(x); } },
        { "leaky_relu",
          [](ggml_v3_context * c, ggml_v3_tensor * x, bool ip) { return ggml_v3_leaky_relu(c, x, 0.25f, ip); },
          [](float x) { return x > 0 ? x : 0.25f * x; } },
        { "abs", unary(GGML_V3_UNARY_OP_ABS), [](float x) { return std::fabs(x); } },
        { "neg", unary(GGML_V3_UNARY_OP_NEG), [](float x) { return -x; } },
        { "step", unary(GGML_V3_UNARY_OP_STEP), [](float x) { return x > 0 ? 1.0f : 0.0f; } },
        { "tanh", unary(GGML_V3_UNARY_OP_TANH), [](float x) { return std::tanh(x); } },
        { "elu", unary(GGML_V3_UNARY_OP_ELU), [](float x) { return x > 0 ? x : std::exp(x) - 1.0f; } },
        { "relu", unary(GGML_V3_UNARY_OP_RELU), [](float x) { return x > 0 ? x : 0.0f; } },
    };
    for (const fn_case & fn : fns) {
        for (bool in_place : { false, true }) {
            ggml_v3_tensor * x = operand();
            std::vector<float> before;
            for (int64_t i = 0; i < ggml_v3_nelements(x); ++i) before.push_back(get(x, i));
            ggml_v3_tensor * y = fn.make(ctx_, x, in_place);
            compute(y, 2);
            for (int64_t i = 0; i < ggml_v3_nelements(x); ++i) {
                if (std::isnan(fn.want(before[size_t(i)]))) { // sqrt of a negative
                    EXPECT_TRUE(std::isnan(get(y, i))) << fn.name << " element " << i;
                    continue;
                }
                // Tolerance: the library's own tanh and exp may differ from the reference's in the last bit.
                const float want = fn.want(before[size_t(i)]);
                EXPECT_NEAR(get(y, i), want, 1e-6f * (1.0f + std::fabs(want)))
                    << fn.name << (in_place ? " in place" : "") << " element " << i;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(V3Kernels, Layouts, testing::ValuesIn(k_layouts), test_names::param_name);

} // namespace
