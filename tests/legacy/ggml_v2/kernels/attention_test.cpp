// The v2 fused kernels: attention (F32 and F16, masked or not, with past keys, odd and even sizes),
// feed-forward and the 1-D convolutions against double-precision references, on one and several
// threads, and the checks that stop them.
#include "../v2-test.h"

#include "kernels/v2-kernels.h"
#include "test-names.h"

#include <cmath>

namespace {

using v2_test::half;
using v2_test::host_tensor;

// The references in these tests are computed in double, but from operands rounded as the kernel
// holds them, so the tolerances cover only what the kernel itself loses. This gives the value a
// float has after a trip through half precision; the convolution reference needs it for its F32
// signal, which the F16 variant works on as halves.
float round_half(float x) { return half(ggml_v2_to_fp16(x)); }

// One shape of the attention test. M must be at least N, as the kernel stops otherwise, and
// v_planes must be 2 or 1 to fit the two planes that the test allocates.
struct attn_case {
    const char * name;
    ggml_v2_type type;
    int          D, N, M; // features, queries, keys (M - N past)
    bool         masked;
    int          v_planes = 2; // one: every plane of q shares v's
};
TEST_ROW_NAME(attn_case, name)

const attn_case k_attention[] = {
    {"f32_no_past_masked", GGML_V2_TYPE_F32, 8, 4, 4, true},
    {"f32_past_masked", GGML_V2_TYPE_F32, 16, 3, 7, true},
    {"f32_unmasked", GGML_V2_TYPE_F32, 40, 5, 9, false},
    {"f16_even_keys_masked", GGML_V2_TYPE_F16, 32, 4, 6, true},
    {"f16_odd_keys_odd_features", GGML_V2_TYPE_F16, 33, 3, 5, true},
    {"f16_unmasked", GGML_V2_TYPE_F16, 64, 2, 11, false},
    {"f32_values_shared_by_planes", GGML_V2_TYPE_F32, 8, 3, 5, true, 1},
    {"f16_values_shared_by_planes", GGML_V2_TYPE_F16, 16, 2, 6, false, 1},
};

class FlashAttn : public testing::TestWithParam<attn_case> {
protected:
    // The kernels are called directly, with no ggml context created in the test, so the lookup
    // table has to be ready before any conversion or exponential.
    void SetUp() override { v2_test::ensure_half_table(); }
};

TEST_P(FlashAttn, EqualsSoftmaxAttentionInDouble) {
    const attn_case & c = GetParam();
    const int planes = 2;
    // v is stored transposed: a row for each feature, holding that feature for all M keys. This is
    // why its index below runs over keys fastest.
    host_tensor q(c.type, {c.D, c.N, planes}), k(c.type, {c.D, c.M, planes}), v(c.type, {c.M, c.D, planes});
    const std::vector<float> qv = v2_test::random_row(c.D * c.N * planes, 1);
    const std::vector<float> kv = v2_test::random_row(c.D * c.M * planes, 2);
    const std::vector<float> vv = v2_test::random_row(c.M * c.D * planes, 3);
    // The operands as the kernel holds them (rounded to half in the F16 variant).
    auto fill = [&](host_tensor & t, const std::vector<float> & x) {
        // The returned copy is what the reference reads, so rounding of the inputs does not count
        // as an error of the kernel.
        std::vector<float> held(x.size());
        for (size_t i = 0; i < x.size(); ++i) {
            if (c.type == GGML_V2_TYPE_F16) {
                t.f16()[i] = ggml_v2_to_fp16(x[i]);
                held[i] = half(t.f16()[i]);
            } else {
                t.f32()[i] = held[i] = x[i];
            }
        }
        return held;
    };
    const std::vector<float> qh = fill(q, qv), kh = fill(k, kv), vh = fill(v, vv);
    // A shared v is the first plane of the two filled: the second lies beyond it, unread.
    v->ne[2] = c.v_planes;
    // Keys rounded up to a multiple of four: 5 and 7 become 8, 11 becomes 12.
    const int Mup = (c.M + 3) / 4 * 4;
    // Room for eight threads, each with 8 bytes per rounded key and 64 bytes to spare, which
    // covers both thread counts below. For M = 7 that is 512 + 512 = 1024 bytes.
    const size_t wsize = 8 * size_t(Mup) * 8 + 64 * 8;
    for (int nth : {1, 3}) {
        // A new result for each thread count, so that a row skipped by the threaded run cannot
        // pass on values left by the first.
        host_tensor dst(GGML_V2_TYPE_F32, {c.D, c.N, planes});
        v2_test::run_phases(nth, wsize, [&](ggml_v2_compute_params * p) {
            ggml_v2_compute_forward_flash_attn(p, q.get(), k.get(), v.get(), c.masked, dst.get());
        });
        const int P = c.M - c.N;
        for (int pl = 0; pl < planes; ++pl) {
            for (int i = 0; i < c.N; ++i) {
                std::vector<double> s(c.M);
                // The largest score is subtracted before the exponential, so the greatest term is
                // exp(0) = 1 and nothing overflows. Key 0 is visible to every query, which keeps
                // the maximum finite and the sum at least 1.
                double max = -INFINITY;
                for (int j = 0; j < c.M; ++j) {
                    double dot = 0.0;
                    for (int f = 0; f < c.D; ++f) {
                        dot += double(qh[(pl * c.N + i) * c.D + f]) * kh[(pl * c.M + j) * c.D + f];
                    }
                    // Query i sees the keys 0 to P + i. With N = 3 and M = 7, P is 4: the first
                    // query sees keys 0 to 4 and the last all seven. Minus infinity becomes a
                    // probability of exactly zero.
                    s[j] = c.masked && j > P + i ? -INFINITY : dot / std::sqrt(double(c.D));
                    max = std::max(max, s[j]);
                }
                double sum = 0.0;
                for (double & x : s) {
                    x = std::exp(x - max);
                    sum += x;
                }
                for (int f = 0; f < c.D; ++f) {
                    double out = 0.0;
                    for (int j = 0; j < c.M; ++j) {
                        // The remainder sends both planes of queries to plane 0 when v has only
                        // one, and changes nothing when it has two.
                        out += s[j] / sum * vh[((pl % c.v_planes) * c.D + f) * c.M + j];
                    }
                    // The exponentials are half-precision table values (and, in the F16 variant, the
                    // probabilities are rounded to half): a few parts in a thousand.
                    EXPECT_NEAR(dst.f32()[(pl * c.N + i) * c.D + f], out, 4e-3)
                        << c.name << " query " << i << " feature " << f << " threads " << nth;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, FlashAttn, testing::ValuesIn(k_attention), test_names::param_name);

class FusedKernels : public testing::Test {
protected:
    void SetUp() override { v2_test::ensure_half_table(); }
};

// Without past keys the first query sees only the first key, whose probability is then exactly 1.
TEST_F(FusedKernels, MaskedFirstQueryCopiesTheFirstValueColumn) {
    // As many queries as keys, so no past keys.
    const int D = 4, M = 5;
    host_tensor q(GGML_V2_TYPE_F32, {D, M}), k(GGML_V2_TYPE_F32, {D, M}), v(GGML_V2_TYPE_F32, {M, D});
    // One random row cut into three pieces of 20 values, for q, k and v in turn.
    const std::vector<float> r = v2_test::random_row(3 * D * M, 8);
    std::memcpy(q.f32(), r.data(), D * M * sizeof(float));
    std::memcpy(k.f32(), r.data() + D * M, D * M * sizeof(float));
    std::memcpy(v.f32(), r.data() + 2 * D * M, D * M * sizeof(float));
    host_tensor dst(GGML_V2_TYPE_F32, {D, M});
    // The workspace for one thread: five keys rounded up to 8, at 8 bytes each, plus 64.
    v2_test::run_phases(1, 8 * 8 + 64, [&](ggml_v2_compute_params * p) {
        ggml_v2_compute_forward_flash_attn(p, q.get(), k.get(), v.get(), true, dst.get());
    });
    for (int f = 0; f < D; ++f) {
        // Compared exactly: the probabilities are 1 and 0, so the sum of products must give back
        // the value unchanged. Key 0 of feature f is at f * M.
        EXPECT_EQ(dst.f32()[f], v.f32()[f * M]) << f;
    }
}

TEST_F(FusedKernels, AttentionStopsOnFewerKeysThanQueries) {
    // Three keys for four queries make the past count -1.
    host_tensor q(GGML_V2_TYPE_F32, {8, 4}), k(GGML_V2_TYPE_F32, {8, 3}), v(GGML_V2_TYPE_F32, {3, 8});
    host_tensor dst(GGML_V2_TYPE_F32, {8, 4});
    // The checks run in the INIT phase, before any scratch memory is needed, so an empty workspace
    // is enough for the stops.
    ggml_v2_compute_params p = {GGML_V2_TASK_INIT, 0, 1, 0, nullptr};
    EXPECT_DEATH(ggml_v2_compute_forward_flash_attn(&p, q.get(), k.get(), v.get(), true, dst.get()), "P >= 0");
    // The element type is looked at before the shapes: this query has 32 features against the
    // keys' 8, yet the stop expected is the one for the type. A Q4_0 row comes in blocks of 32,
    // hence the width.
    host_tensor qi(GGML_V2_TYPE_Q4_0, {32, 4});
    EXPECT_DEATH(ggml_v2_compute_forward_flash_attn(&p, qi.get(), k.get(), v.get(), true, dst.get()), "false");
}

// A query whose elements are not adjacent stops both variants, each naming its element type.
TEST_F(FusedKernels, AttentionOnAStridedQueryNamesTheElementType) {
    // The conditions are matched as regular expressions, so their parentheses are escaped.
    const struct {
        ggml_v2_type type;
        const char * condition;
    } cases[] = {
        {GGML_V2_TYPE_F32, "nbq0 == sizeof\\(float\\)"},
        {GGML_V2_TYPE_F16, "nbq0 == sizeof\\(ggml_v2_fp16_t\\)"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.condition);
        host_tensor q(c.type, {8, 4}), k(c.type, {8, 4}), v(c.type, {4, 8});
        host_tensor dst(GGML_V2_TYPE_F32, {8, 4});
        // Doubles the step between elements, from 4 to 8 bytes for F32 and from 2 to 4 for F16.
        // The data is not read, because the check stops first.
        q->nb[0] *= 2;
        ggml_v2_compute_params p = {GGML_V2_TASK_INIT, 0, 1, 0, nullptr};
        EXPECT_DEATH(ggml_v2_compute_forward_flash_attn(&p, q.get(), k.get(), v.get(), true, dst.get()),
                     c.condition);
    }
}

TEST_F(FusedKernels, FeedForwardEqualsGeluLayersInDouble) {
    const int D = 48, M = 40, rows = 5;
    host_tensor a(GGML_V2_TYPE_F16, {D, rows}), b0(GGML_V2_TYPE_F16, {D, M}), b1(GGML_V2_TYPE_F32, {M});
    host_tensor c0(GGML_V2_TYPE_F16, {M, D}), c1(GGML_V2_TYPE_F32, {D});
    // One row supplies all five operands, with o running through it in the order of the loops
    // below. The length must equal the sum of their sizes, here 240 + 3840 + 40 + 48 = 4168.
    const std::vector<float> r = v2_test::random_row(D * rows + 2 * D * M + M + D, 9, 0.3f);
    size_t o = 0;
    for (int i = 0; i < D * rows; ++i) a.f16()[i] = ggml_v2_to_fp16(r[o++]);
    for (int i = 0; i < D * M; ++i) b0.f16()[i] = ggml_v2_to_fp16(r[o++]);
    for (int i = 0; i < M; ++i) b1.f32()[i] = r[o++];
    for (int i = 0; i < M * D; ++i) c0.f16()[i] = ggml_v2_to_fp16(r[o++]);
    for (int i = 0; i < D; ++i) c1.f32()[i] = r[o++];
    for (int nth : {1, 4}) {
        host_tensor dst(GGML_V2_TYPE_F32, {D, rows});
        // Scratch space grows with the threads: 8 bytes for each of the M hidden units plus 64,
        // per thread. One thread needs 384 bytes and four need 1536.
        v2_test::run_phases(nth, 8 * size_t(M) * nth + 64 * nth, [&](ggml_v2_compute_params * p) {
            ggml_v2_compute_forward_flash_ff(p, a.get(), b0.get(), b1.get(), c0.get(), c1.get(), dst.get());
        });
        for (int row = 0; row < rows; ++row) {
            std::vector<double> h(M);
            for (int u = 0; u < M; ++u) {
                // The hidden unit starts from its bias, adds the product of the row with row u of
                // b0, and then goes through the tanh form of GELU.
                double s = b1.f32()[u];
                for (int i = 0; i < D; ++i) {
                    s += double(half(b0.f16()[u * D + i])) * half(a.f16()[row * D + i]);
                }
                h[u] = 0.5 * s * (1.0 + std::tanh(0.7978845608 * s * (1.0 + 0.044715 * s * s)));
            }
            for (int f = 0; f < D; ++f) {
                double out = c1.f32()[f], magnitude = 0.0;
                for (int u = 0; u < M; ++u) {
                    out += double(half(c0.f16()[f * M + u])) * h[u];
                    // Sums the absolute products for the tolerance. Where large terms cancel, out
                    // is small but the rounding error is not, so a bound relative to out would be
                    // too tight.
                    magnitude += std::fabs(double(half(c0.f16()[f * M + u])) * h[u]);
                }
                // The hidden row passes through halves twice (before and after the GELU table).
                EXPECT_NEAR(dst.f32()[row * D + f], out, 2e-3 * magnitude + 1e-5) << row << " " << f << " threads " << nth;
            }
        }
    }
    host_tensor b0f(GGML_V2_TYPE_F32, {D, M});
    host_tensor dst(GGML_V2_TYPE_F32, {D, rows});
    ggml_v2_compute_params p = {GGML_V2_TASK_INIT, 0, 1, 0, nullptr};
    // Only b0 has the wrong type here; an F32 first layer is not accepted even though the other
    // operands fit.
    EXPECT_DEATH(ggml_v2_compute_forward_flash_ff(&p, a.get(), b0f.get(), b1.get(), c0.get(), c1.get(), dst.get()), "false");
}

// One second-layer matrix for every plane of a (b0 has a's planes, as the constructor requires; c0
// is not checked): each plane takes c0's only plane, not the one past it.
TEST_F(FusedKernels, FeedForwardSharesASecondLayerOfOnePlane) {
    const int D = 8, M = 6, rows = 2, planes = 2;
    host_tensor a(GGML_V2_TYPE_F16, {D, rows, planes}), b0(GGML_V2_TYPE_F16, {D, M, planes}), b1(GGML_V2_TYPE_F32, {M});
    host_tensor c0(GGML_V2_TYPE_F16, {M, D, planes}), c1(GGML_V2_TYPE_F32, {D});
    const std::vector<float> r = v2_test::random_row(D * rows * planes + 2 * D * M * planes + M + D, 10, 0.3f);
    size_t o = 0;
    for (int i = 0; i < D * rows * planes; ++i) a.f16()[i] = ggml_v2_to_fp16(r[o++]);
    for (int i = 0; i < D * M * planes; ++i) b0.f16()[i] = ggml_v2_to_fp16(r[o++]);
    for (int i = 0; i < M; ++i) b1.f32()[i] = r[o++];
    for (int i = 0; i < M * D * planes; ++i) c0.f16()[i] = ggml_v2_to_fp16(r[o++]);
    for (int i = 0; i < D; ++i) c1.f32()[i] = r[o++];
    // Done after filling, so the memory behind the first plane holds other random values and
    // reading it would change the result.
    c0->ne[2] = 1; // the second plane filled lies beyond the shared matrix
    host_tensor dst(GGML_V2_TYPE_F32, {D, rows, planes});
    // Two threads for 2 x 2 rows, with the same scratch rule as above: 96 + 128 = 224 bytes.
    v2_test::run_phases(2, 8 * size_t(M) * 2 + 64 * 2, [&](ggml_v2_compute_params * p) {
        ggml_v2_compute_forward_flash_ff(p, a.get(), b0.get(), b1.get(), c0.get(), c1.get(), dst.get());
    });
    for (int pl = 0; pl < planes; ++pl) {
        for (int row = 0; row < rows; ++row) {
            std::vector<double> h(M);
            for (int u = 0; u < M; ++u) {
                double s = b1.f32()[u];
                for (int i = 0; i < D; ++i) {
                    // a and b0 advance with the plane, while both biases and c0 below are indexed
                    // without it, which is the sharing under test.
                    s += double(half(b0.f16()[(pl * M + u) * D + i])) * half(a.f16()[(pl * rows + row) * D + i]);
                }
                h[u] = 0.5 * s * (1.0 + std::tanh(0.7978845608 * s * (1.0 + 0.044715 * s * s)));
            }
            for (int f = 0; f < D; ++f) {
                double out = c1.f32()[f], magnitude = 0.0;
                for (int u = 0; u < M; ++u) {
                    out += double(half(c0.f16()[f * M + u])) * h[u];
                    magnitude += std::fabs(double(half(c0.f16()[f * M + u])) * h[u]);
                }
                EXPECT_NEAR(dst.f32()[(pl * rows + row) * D + f], out, 2e-3 * magnitude + 1e-5)
                    << "plane " << pl << " row " << row << " feature " << f;
            }
        }
    }
}

// One shape of the convolution test. nk must be odd, since the kernel stops on an even width, and
// any stride other than 1 runs the routine for stride 2.
struct conv_case {
    const char * name;
    ggml_v2_type type;
    int          stride, nk, channels, positions, outputs;
};
TEST_ROW_NAME(conv_case, name)

const conv_case k_convs[] = {
    {"f32_stride1_width3", GGML_V2_TYPE_F32, 1, 3, 5, 17, 4},
    {"f32_stride2_odd_length", GGML_V2_TYPE_F32, 2, 5, 33, 15, 3},
    {"f16_stride1_width1", GGML_V2_TYPE_F16, 1, 1, 7, 9, 5},
    {"f16_stride2_width3", GGML_V2_TYPE_F16, 2, 3, 40, 20, 6},
};

class Conv1d : public testing::TestWithParam<conv_case> {
protected:
    void SetUp() override { v2_test::ensure_half_table(); }
};

TEST_P(Conv1d, EqualsThePaddedConvolutionInDouble) {
    const conv_case & c = GetParam();
    host_tensor kernel(c.type, {c.nk, c.channels, c.outputs});
    host_tensor signal(GGML_V2_TYPE_F32, {c.positions, c.channels});
    const std::vector<float> kv = v2_test::random_row(c.nk * c.channels * c.outputs, 4);
    const std::vector<float> sv = v2_test::random_row(c.positions * c.channels, 5);
    std::vector<float> kh(kv.size());
    for (size_t i = 0; i < kv.size(); ++i) {
        if (c.type == GGML_V2_TYPE_F16) {
            kernel.f16()[i] = ggml_v2_to_fp16(kv[i]);
            kh[i] = half(kernel.f16()[i]);
        } else {
            kernel.f32()[i] = kh[i] = kv[i];
        }
    }
    std::memcpy(signal.f32(), sv.data(), sv.size() * sizeof(float));
    // Stride 2 halves the length and drops the remainder: 15 positions give 7 outputs, 20 give 10.
    const int out_len = c.stride == 1 ? c.positions : c.positions / 2;
    // nh is the padding on either side, and ew0 the channels rounded up to a multiple of 32: 5
    // becomes 32, and 33 and 40 become 64.
    const int nh = c.nk / 2, ew0 = (c.channels + 31) / 32 * 32;
    // Space for the repacked kernel and the padded signal. For five channels, width 3, 17
    // positions and 4 outputs that is 4 * 32 * 3 + 19 * 32 = 992 elements, or 3968 bytes in F32.
    // Unlike the other kernels' scratch space, it does not depend on the thread count.
    const size_t elems = size_t(c.outputs) * ew0 * c.nk + size_t(c.positions + 2 * nh) * ew0;
    const size_t wsize = elems * (c.type == GGML_V2_TYPE_F16 ? 2 : 4);
    for (int nth : {1, 4}) {
        host_tensor dst(GGML_V2_TYPE_F32, {out_len, c.outputs});
        v2_test::run_phases(nth, wsize, [&](ggml_v2_compute_params * p) {
            if (c.stride == 1) {
                ggml_v2_compute_forward_conv_1d_1s(p, kernel.get(), signal.get(), dst.get());
            } else {
                ggml_v2_compute_forward_conv_1d_2s(p, kernel.get(), signal.get(), dst.get());
            }
        });
        for (int o = 0; o < c.outputs; ++o) {
            for (int j = 0; j < out_len; ++j) {
                double expected = 0.0, magnitude = 0.0;
                for (int t = 0; t < c.nk; ++t) {
                    // Centred on stride * j. With stride 2 and width 5, output 0 covers positions
                    // -2 to 2, and the two before the start are skipped, which equals padding with
                    // zeros; output 6 ends at position 14, the last of 15.
                    const int pos = c.stride * j + t - nh;
                    if (pos < 0 || pos >= c.positions) {
                        continue;
                    }
                    for (int ch = 0; ch < c.channels; ++ch) {
                        const float s = sv[ch * c.positions + pos];
                        // The F16 variant multiplies halves by halves, so the signal is rounded in
                        // the reference too. What remains is the error of summing in single
                        // precision, hence a far tighter bound than for attention.
                        const double prod = double(kh[(o * c.channels + ch) * c.nk + t]) *
                                            (c.type == GGML_V2_TYPE_F16 ? round_half(s) : s);
                        expected += prod;
                        magnitude += std::fabs(prod);
                    }
                }
                EXPECT_NEAR(dst.f32()[o * out_len + j], expected, 1e-5 * magnitude + 1e-6)
                    << c.name << " output " << o << " position " << j << " threads " << nth;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, Conv1d, testing::ValuesIn(k_convs), test_names::param_name);

TEST_F(FusedKernels, ConvolutionStopsOnAnEvenWidthOrAnotherKernelType) {
    // A width of 4 has no centre element, so the padding cannot be the same on both sides.
    host_tensor kernel(GGML_V2_TYPE_F32, {4, 2, 2}), signal(GGML_V2_TYPE_F32, {8, 2}), dst(GGML_V2_TYPE_F32, {8, 2});
    ggml_v2_compute_params p = {GGML_V2_TASK_INIT, 0, 1, 0, nullptr};
    EXPECT_DEATH(ggml_v2_compute_forward_conv_1d_1s(&p, kernel.get(), signal.get(), dst.get()), "ne00 % 2 == 1");
    // The width of 32 is even as well, but the type is examined first, so the stop is the one for
    // an unsupported type.
    host_tensor q(GGML_V2_TYPE_Q8_0, {32, 2, 2});
    EXPECT_DEATH(ggml_v2_compute_forward_conv_1d_2s(&p, q.get(), signal.get(), dst.get()), "false");
}

} // namespace
