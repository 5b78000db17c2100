// v1 one-dimensional convolutions, fused attention and fused feed-forward against direct scalar references, on one
// and several threads, for F32 and F16 operands. Tolerances: the convolution sums in single
// precision (relative 1e-5 of the magnitude; halves: the operands are rounded the same way in the
// reference); attention takes its exponential from the half table (relative 2e-3).
#include "ggml_v1-impl.h"
#include "test-names.h"
#include "v1-test-context.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

// Each comparison fills operands from a fixed seed, computes a graph on the given number of
// threads and recomputes every output element in double precision. Operands are read back from
// their tensors, or rounded the same way, so half-precision storage affects both sides alike. The
// tolerance grows with mag, the sum of the absolute terms, because terms that cancel leave a small
// result with the rounding error of large ones. The death tests at the end expect bad operands to
// stop the computation.
struct conv_case {
    const char * name;
    ggml_v1_type type;
    int          stride, K, C, O, L;
};
TEST_ROW_NAME(conv_case, name)

const conv_case k_conv_cases[] = {
    { "f32_stride1", GGML_V1_TYPE_F32, 1, 3, 5, 4, 11 },
    { "f32_one_channel", GGML_V1_TYPE_F32, 1, 5, 1, 3, 9 },
    { "f16_stride1", GGML_V1_TYPE_F16, 1, 3, 40, 6, 20 },
    { "f32_stride2_even", GGML_V1_TYPE_F32, 2, 3, 4, 2, 8 },
    { "f16_stride2_odd", GGML_V1_TYPE_F16, 2, 5, 33, 3, 9 },
};

class V1Conv : public testing::TestWithParam<std::tuple<conv_case, int>> {};

TEST_P(V1Conv, MatchesTheDirectSum) {
    const auto & [c, n_threads] = GetParam();
    auto             ctx = make_v1_context(8 << 20);
    std::mt19937     rng(3);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    ggml_v1_tensor * w = ggml_v1_new_tensor_3d(ctx.get(), c.type, c.K, c.C, c.O);
    ggml_v1_tensor * x = ggml_v1_new_tensor_2d(ctx.get(), GGML_V1_TYPE_F32, c.L, c.C);
    std::vector<double> wv(static_cast<size_t>(c.K) * c.C * c.O), xv(static_cast<size_t>(c.L) * c.C);
    for (size_t i = 0; i < wv.size(); ++i) {
        ggml_v1_set_f32_1d(w, static_cast<int>(i), u(rng));
        // Read back after storing: a half filter holds the rounded weight, and the reference has
        // to use that one.
        wv[i] = ggml_v1_get_f32_1d(w, static_cast<int>(i));
    }
    for (size_t i = 0; i < xv.size(); ++i) {
        float f = u(rng);
        ggml_v1_set_f32_1d(x, static_cast<int>(i), f);
        // Half filters keep the rearranged signal in half precision too.
        xv[i] = c.type == GGML_V1_TYPE_F16 ? ggml_v1_fp16_to_fp32(ggml_v1_fp32_to_fp16(f)) : f;
    }
    ggml_v1_tensor * y = c.stride == 1 ? ggml_v1_conv_1d_1s(ctx.get(), w, x) : ggml_v1_conv_1d_2s(ctx.get(), w, x);
    ggml_v1_cgraph   g = ggml_v1_build_forward(y);
    g.n_threads        = n_threads;
    ggml_v1_graph_compute(ctx.get(), &g);
    const int H = c.K / 2;
    // An odd length rounds down: 9 samples at stride 2 give 4 outputs, centred on samples 0, 2, 4
    // and 6.
    ASSERT_EQ(y->ne[0], c.L / c.stride);
    for (int o = 0; o < c.O; ++o) {
        for (int j = 0; j < y->ne[0]; ++j) {
            double ref = 0, mag = 0;
            for (int t = 0; t < c.K; ++t) {
                // The filter is centred on sample j * stride. With K = 3, H is 1 and output 0
                // covers samples -1, 0 and 1.
                const int p = j * c.stride + t - H;
                // The bounds of p stand in the loop condition, so a position outside the signal
                // adds nothing, as if the signal were padded with zeros.
                for (int ch = 0; ch < c.C && p >= 0 && p < c.L; ++ch) {
                    const double term = wv[(static_cast<size_t>(o) * c.C + ch) * c.K + t] * xv[static_cast<size_t>(ch) * c.L + p];
                    ref += term;
                    mag += std::fabs(term);
                }
            }
            ASSERT_NEAR(ggml_v1_get_f32_1d(y, o * y->ne[0] + j), ref, 1e-5 * mag + 1e-7) << o << "," << j;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, V1Conv, testing::Combine(testing::ValuesIn(k_conv_cases), testing::Values(1, 3)),
                         test_names::param_name);

// Each head has N queries and M keys of D values. In a masked row the first M - N keys are the
// past, so M must not be less than N.
struct attn_case {
    const char * name;
    ggml_v1_type type;
    int          D, N, M, heads;
    bool         masked;
    bool         shared_values = false; // one value plane for every head
};
TEST_ROW_NAME(attn_case, name)

const attn_case k_attn_cases[] = {
    { "f32_masked_no_past", GGML_V1_TYPE_F32, 8, 5, 5, 2, true },
    { "f32_masked_with_past", GGML_V1_TYPE_F32, 16, 3, 7, 2, true },
    { "f32_unmasked", GGML_V1_TYPE_F32, 35, 4, 10, 1, false },
    { "f16_masked_with_past", GGML_V1_TYPE_F16, 32, 4, 9, 3, true },
    { "f16_unmasked_odd", GGML_V1_TYPE_F16, 7, 2, 5, 1, false },
    { "f32_values_shared_by_heads", GGML_V1_TYPE_F32, 8, 3, 6, 2, true, true },
    { "f16_values_shared_by_heads", GGML_V1_TYPE_F16, 16, 2, 5, 3, false, true },
};

class V1FlashAttn : public testing::TestWithParam<std::tuple<attn_case, int>> {};

TEST_P(V1FlashAttn, MatchesSoftMaxAttention) {
    const auto & [c, n_threads] = GetParam();
    auto             ctx = make_v1_context(8 << 20);
    std::mt19937     rng(17);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    ggml_v1_tensor * q = ggml_v1_new_tensor_3d(ctx.get(), c.type, c.D, c.N, c.heads);
    ggml_v1_tensor * k = ggml_v1_new_tensor_3d(ctx.get(), c.type, c.D, c.M, c.heads);
    ggml_v1_tensor * v = ggml_v1_new_tensor_3d(ctx.get(), c.type, c.M, c.D, c.heads); // values transposed
    for (ggml_v1_tensor * t : { q, k, v }) {
        for (int i = 0; i < ggml_v1_nelements(t); ++i) ggml_v1_set_f32_1d(t, i, 2.0f * u(rng));
    }
    // A shared v is the first plane of the filled ones, as a view: the later planes lie beyond it.
    ggml_v1_tensor * vs = c.shared_values ? ggml_v1_view_2d(ctx.get(), v, c.M, c.D, v->nb[1], 0) : v;
    // With one shared plane h % vh is 0 for every head; otherwise it is h itself. The planes
    // behind the view hold other random values, so a computation that moved on to them would miss
    // the reference.
    const int        vh = c.shared_values ? 1 : c.heads;
    ggml_v1_tensor * y  = ggml_v1_flash_attn(ctx.get(), q, k, vs, c.masked);
    ggml_v1_cgraph   g = ggml_v1_build_forward(y);
    g.n_threads        = n_threads;
    ggml_v1_graph_compute(ctx.get(), &g);
    const int P = c.M - c.N;
    for (int h = 0; h < c.heads; ++h) {
        for (int i = 0; i < c.N; ++i) {
            std::vector<double> s(static_cast<size_t>(c.M));
            double              max = -INFINITY, sum = 0;
            // A masked query sees the past, the keys before its own position and its own key. With
            // N = 3 and M = 7, P is 4 and the three queries see 5, 6 and 7 keys.
            const int           seen = c.masked ? P + i + 1 : c.M;
            for (int j = 0; j < seen; ++j) {
                for (int d = 0; d < c.D; ++d) {
                    s[j] += static_cast<double>(ggml_v1_get_f32_1d(k, (h * c.M + j) * c.D + d)) * ggml_v1_get_f32_1d(q, (h * c.N + i) * c.D + d);
                }
                s[j] /= std::sqrt(static_cast<double>(c.D));
                max = std::max(max, s[j]);
            }
            // Subtracting the maximum makes the largest exponential exactly 1, so none can
            // overflow, and the quotients by sum stay the same. The assignment inside the sum
            // leaves the exponentials in s for the weights below.
            for (int j = 0; j < seen; ++j) sum += (s[j] = std::exp(s[j] - max));
            for (int d = 0; d < c.D; ++d) {
                double ref = 0, mag = 0;
                for (int j = 0; j < seen; ++j) {
                    // Values are stored transposed: component d of all M keys lies together, so
                    // key j is at d * M + j within its plane.
                    const double term = s[j] / sum * ggml_v1_get_f32_1d(v, ((h % vh) * c.D + d) * c.M + j);
                    ref += term;
                    mag += std::fabs(term);
                }
                ASSERT_NEAR(ggml_v1_get_f32_1d(y, (h * c.N + i) * c.D + d), ref, 3e-3 * mag + 1e-6) << h << "," << i << "," << d;
            }
        }
    }
    // With the mask and no past the first query sees the first key alone: its output is value column 0.
    if (c.masked && P == 0) {
        // The softmax over a single score is exactly 1, so the values must come through unchanged
        // and no tolerance is needed.
        for (int d = 0; d < c.D; ++d) {
            EXPECT_EQ(ggml_v1_get_f32_1d(y, d), ggml_v1_get_f32_1d(v, d * c.M));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, V1FlashAttn, testing::Combine(testing::ValuesIn(k_attn_cases), testing::Values(1, 4)),
                         test_names::param_name);

// FLASH_FF of a 3-D input: b0 has the input's planes (the constructor requires it), c0 one plane
// shared by all (not checked). Tolerance as the half-precision hidden row allows (relative 2e-3).
TEST(V1FlashFF, ASecondLayerOfOnePlaneServesEveryPlane) {
    const int        D = 8, M = 6, rows = 2, planes = 3;
    auto             ctx = make_v1_context(1 << 20);
    std::mt19937     rng(23);
    std::uniform_real_distribution<float> u(-0.5f, 0.5f);
    ggml_v1_tensor * a  = ggml_v1_new_tensor_3d(ctx.get(), GGML_V1_TYPE_F16, D, rows, planes);
    ggml_v1_tensor * b0 = ggml_v1_new_tensor_3d(ctx.get(), GGML_V1_TYPE_F16, D, M, planes);
    ggml_v1_tensor * b1 = ggml_v1_new_tensor_1d(ctx.get(), GGML_V1_TYPE_F32, M);
    ggml_v1_tensor * c0 = ggml_v1_new_tensor_3d(ctx.get(), GGML_V1_TYPE_F16, M, D, planes);
    ggml_v1_tensor * c1 = ggml_v1_new_tensor_1d(ctx.get(), GGML_V1_TYPE_F32, D);
    for (ggml_v1_tensor * t : { a, b0, b1, c0, c1 }) {
        for (int i = 0; i < ggml_v1_nelements(t); ++i) ggml_v1_set_f32_1d(t, i, u(rng));
    }
    ggml_v1_tensor * c0s = ggml_v1_view_2d(ctx.get(), c0, M, D, c0->nb[1], 0); // its later planes lie beyond
    ggml_v1_tensor * y   = ggml_v1_flash_ff(ctx.get(), a, b0, b1, c0s, c1);
    ggml_v1_cgraph   g   = ggml_v1_build_forward(y);
    g.n_threads          = 2;
    ggml_v1_graph_compute(ctx.get(), &g);
    for (int p = 0; p < planes; ++p) {
        for (int r = 0; r < rows; ++r) {
            std::vector<double> h(M);
            for (int m = 0; m < M; ++m) {
                double s = ggml_v1_get_f32_1d(b1, m);
                for (int d = 0; d < D; ++d) {
                    // b0 has a plane for each input plane, so p enters both indices. With M = 6,
                    // weight row 2 of plane 1 starts at (1 * 6 + 2) * 8 = 64.
                    s += double(ggml_v1_get_f32_1d(b0, (p * M + m) * D + d)) * ggml_v1_get_f32_1d(a, (p * rows + r) * D + d);
                }
                // This is the tanh approximation of GELU, with 0.7978845608 = sqrt(2 / pi). For s
                // = 1 it gives about 0.841, for s = -1 about -0.159.
                h[m] = 0.5 * s * (1.0 + std::tanh(0.7978845608 * s * (1.0 + 0.044715 * s * s)));
            }
            for (int d = 0; d < D; ++d) {
                // The sum starts from the bias, but mag does not include it, so the tolerance
                // follows the products alone.
                double ref = ggml_v1_get_f32_1d(c1, d), mag = 0;
                for (int m = 0; m < M; ++m) {
                    // The index has no p: every plane uses the first plane of c0, which is what
                    // the view offers.
                    const double term = ggml_v1_get_f32_1d(c0, d * M + m) * h[m];
                    ref += term;
                    mag += std::fabs(term);
                }
                EXPECT_NEAR(ggml_v1_get_f32_1d(y, (p * rows + r) * D + d), ref, 2e-3 * mag + 1e-5) << p << "," << r << "," << d;
            }
        }
    }
}

using V1ConvDeathTest = testing::Test;

TEST_F(V1ConvDeathTest, EvenFilterWidthAndBadMaskFlagStop) {
    auto             ctx = make_v1_context(1 << 20);
    // A filter of width 4 has no middle sample. Building the graph still succeeds; the check fires
    // when it is computed.
    ggml_v1_tensor * w   = ggml_v1_new_tensor_3d(ctx.get(), GGML_V1_TYPE_F32, 4, 2, 2);
    ggml_v1_tensor * x   = ggml_v1_new_tensor_2d(ctx.get(), GGML_V1_TYPE_F32, 8, 2);
    ggml_v1_cgraph   g   = ggml_v1_build_forward(ggml_v1_conv_1d_1s(ctx.get(), w, x));
    g.n_threads          = 1;
    // The statement runs in a child process, so the test itself survives and goes on to the second
    // case.
    EXPECT_DEATH(ggml_v1_graph_compute(ctx.get(), &g), "ne00 % 2 == 1");
    // The same tensor serves as queries and keys, so N and M are both 2 and the transposed values
    // are 2 x 4.
    ggml_v1_tensor * q = ggml_v1_new_tensor_2d(ctx.get(), GGML_V1_TYPE_F32, 4, 2);
    ggml_v1_tensor * a = ggml_v1_flash_attn(ctx.get(), q, q, ggml_v1_new_tensor_2d(ctx.get(), GGML_V1_TYPE_F32, 2, 4), true);
    // The operation keeps its mask flag as an integer in opt[1]. Writing 2 there after
    // construction gives the computation a value that is neither 0 nor 1.
    ggml_v1_set_i32_1d(a->opt[1], 0, 2);
    ggml_v1_cgraph f = ggml_v1_build_forward(a);
    f.n_threads      = 1;
    // The expected message is a regular expression, so the bars are escaped to match literally.
    EXPECT_DEATH(ggml_v1_graph_compute(ctx.get(), &f), "t == 0 \\|\\| t == 1");
}

} // namespace
