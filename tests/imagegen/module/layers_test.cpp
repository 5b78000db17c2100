// The leaf blocks: parameter shapes and types, and each forward against a scalar reference
// (products of small integers, exact in single precision).
#include "module/layers.h"

#include "ggml-cpu.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

// Builds a block's parameters in a context with memory, fills them with set values, runs forward
// on x and returns the output values.
struct layer_run {
    ggml_context *                       ctx = nullptr;
    std::map<std::string, ggml_tensor *> params;

    // Everything a test needs, parameters, inputs, graphs and work memory, comes from this one 16
    // MiB context, so it must stay alive until the results are read. The names are collected
    // without a prefix after init has created the tensors, which makes the keys plain "weight" and
    // "bias".
    layer_run(GGMLBlock & block, ggml_type wtype = GGML_TYPE_F32) {
        ggml_init_params p = {16 << 20, nullptr, false};
        ctx                = ggml_init(p);
        block.init(ctx, wtype);
        block.get_param_tensors(params);
    }
    ~layer_run() { ggml_free(ctx); }

    // The callback gets the flat index, with the first dimension running fastest. A name the block
    // does not have throws from at(), so a misspelt or absent parameter cannot go unnoticed. The
    // setter converts to the tensor's type, which lets F16 kernels be filled the same way.
    void fill(const std::string & name, float (*value)(int64_t)) {
        ggml_tensor * t = params.at(name);
        for (int64_t i = 0; i < ggml_nelements(t); ++i) {
            ggml_set_f32_1d(t, i, value(i));
        }
    }
    // Sizes are in ggml order, innermost first: {W, H, C, N} for images and {features, rows} for
    // matrices.
    ggml_tensor * input(std::vector<int64_t> ne, float (*value)(int64_t)) {
        ggml_tensor * t = ggml_new_tensor(ctx, GGML_TYPE_F32, (int) ne.size(), ne.data());
        for (int64_t i = 0; i < ggml_nelements(t); ++i) {
            ggml_set_f32_1d(t, i, value(i));
        }
        return t;
    }
    // May be called several times on one layer_run; each call takes a further graph and its work
    // buffer from ctx, which frees nothing until the destructor.
    std::vector<float> run(ggml_tensor * y) {
        ggml_cgraph * gf = ggml_new_graph(ctx);
        ggml_build_forward_expand(gf, y);
        ggml_graph_compute_with_ctx(ctx, gf, 1);
        std::vector<float> out((size_t) ggml_nelements(y));
        for (size_t i = 0; i < out.size(); ++i) {
            out[i] = ggml_get_f32_1d(y, (int64_t) i);
        }
        return out;
    }
};

// Repeats -2, 0, 2, -1, 1.
float small(int64_t i) { return (float) ((i * 7) % 5 - 2); }
// Repeats -3, 0, 3, -1, 2, -2, 1. The period of 7 differs from the 5 of small, so swapped or
// shifted indices rarely give the same sums.
float other(int64_t i) { return (float) ((i * 3) % 7 - 3); }

TEST(Layers, ParameterShapesAndTypes) {
    Linear    lin(6, 4), lin_nb(6, 4, false);
    Conv2d    conv(2, 3, {3, 1});
    LayerNorm plain(8, 1e-5f, false);
    layer_run a(lin, GGML_TYPE_Q8_0), b(lin_nb), c(conv, GGML_TYPE_Q8_0), d(plain);
    EXPECT_EQ(a.params.at("weight")->type, GGML_TYPE_Q8_0);
    EXPECT_EQ(a.params.at("bias")->type, GGML_TYPE_F32);
    EXPECT_EQ(b.params.count("bias"), 0u);
    const ggml_tensor * k = c.params.at("weight");
    EXPECT_EQ(k->type, GGML_TYPE_F16); // kernels stay F16 whatever the weight type
    EXPECT_EQ(std::vector<int64_t>(k->ne, k->ne + 4), (std::vector<int64_t>{1, 3, 2, 3})); // width first
    EXPECT_TRUE(d.params.empty());
}

TEST(Layers, LinearIsTheProductPlusBias) {
    Linear    lin(3, 2);
    layer_run r(lin);
    r.fill("weight", small);
    r.fill("bias", other);
    ggml_tensor *            x = r.input({3, 2}, other);
    const std::vector<float> y = r.run(lin.forward(r.ctx, x));
    for (int n = 0; n < 2; ++n) {
        for (int o = 0; o < 2; ++o) {
            float ref = other(o);
            for (int i = 0; i < 3; ++i) {
                // Weight row o starts at o * 3. For n = 0, o = 0 the sum is -3 + (-2)(-3) + 0 * 0
                // + 2 * 3 = 9.
                ref += small(o * 3 + i) * other(n * 3 + i);
            }
            EXPECT_EQ(y[n * 2 + o], ref);
        }
    }
}

TEST(Layers, Conv2dTakesHeightFirstPairs) {
    // kernel 3 high, 1 wide; stride 2 high; padding 1 high: rows (2y - 1 .. 2y + 1) of the same column.
    Conv2d    conv(2, 2, {3, 1}, {2, 1}, {1, 0});
    layer_run r(conv);
    r.fill("weight", small);
    r.fill("bias", other);
    const int64_t W = 3, H = 4;
    ggml_tensor * x = r.input({W, H, 2, 1}, other);
    ggml_tensor * y = conv.forward(r.ctx, x);
    // Height is (4 + 2 * 1 - 3) / 2 + 1 = 2 with integer division, and width stays (3 - 1) / 1 + 1
    // = 3.
    ASSERT_EQ(std::vector<int64_t>(y->ne, y->ne + 4), (std::vector<int64_t>{3, 2, 2, 1}));
    const std::vector<float> got = r.run(y);
    for (int oc = 0; oc < 2; ++oc) {
        for (int oy = 0; oy < 2; ++oy) {
            for (int ox = 0; ox < 3; ++ox) {
                float ref = other(oc);
                for (int ic = 0; ic < 2; ++ic) {
                    for (int ky = 0; ky < 3; ++ky) {
                        const int iy = oy * 2 - 1 + ky;
                        // Padding counts as zero, so rows outside the image add nothing. Output
                        // row 0 reads rows -1 to 1 and loses the first; output row 1 reads rows 1
                        // to 3, all inside.
                        if (iy >= 0 && iy < H) {
                            // The kernel is one wide, so ky alone walks its three values and the
                            // input column equals ox.
                            ref += small((oc * 2 + ic) * 3 + ky) * other((ic * H + iy) * W + ox);
                        }
                    }
                }
                EXPECT_EQ(got[(oc * 2 + oy) * 3 + ox], ref) << oc << " " << oy << " " << ox;
            }
        }
    }
}

TEST(Layers, NormsMatchTheirDefinitions) {
    LayerNorm ln(4);
    GroupNorm gn(2, 4, 1e-6f, true);
    layer_run r(ln), g(gn);
    r.fill("weight", other);
    r.fill("bias", small);
    g.fill("weight", other);
    g.fill("bias", small);
    const std::vector<float> y  = r.run(ln.forward(r.ctx, r.input({4, 2}, small)));
    const std::vector<float> gy = g.run(gn.forward(g.ctx, g.input({4, 3}, small))); // 2-D [C, N]
    for (int n = 0; n < 2; ++n) {
        double mean = 0, var = 0;
        for (int i = 0; i < 4; ++i) {
            mean += small(n * 4 + i) / 4.0;
        }
        for (int i = 0; i < 4; ++i) {
            // The variance divides by the count, 4, not by 3. Row 0 is -2, 0, 2, -1: mean -0.25,
            // variance 8.75 / 4 = 2.1875.
            var += (small(n * 4 + i) - mean) * (small(n * 4 + i) - mean) / 4.0;
        }
        for (int i = 0; i < 4; ++i) {
            // Epsilon is added to the variance under the root, then weight and bias apply per
            // feature, the same for both rows.
            const double ref = (small(n * 4 + i) - mean) / std::sqrt(var + 1e-5) * other(i) + small(i);
            EXPECT_NEAR(y[n * 4 + i], ref, 1e-5);
        }
    }
    EXPECT_EQ(gy.size(), 12u); // weight and bias apply without reshaping on 2-D input
}

// Rows of channels [C, N]: each sample's groups are normalised on their own (here 3 samples of 6
// channels in 3 groups of 2), as the same channels of one-pixel images are.
TEST(Layers, GroupNormOfChannelRowsGroupsEachSample) {
    for (bool affine : {false, true}) {
        GroupNorm gn(3, 6, 1e-6f, affine);
        layer_run g(gn);
        if (affine) {
            g.fill("weight", other);
            g.fill("bias", small);
        }
        const std::vector<float> y = g.run(gn.forward(g.ctx, g.input({6, 3}, other)));
        ASSERT_EQ(y.size(), 18u);
        for (int n = 0; n < 3; ++n) {
            for (int c = 0; c < 6; ++c) {
                // Integer division rounds c down to the first channel of its pair: sample 1,
                // channel 5 gives 6 + 4 = 10.
                const int    first = n * 6 + c / 2 * 2;
                const double mean  = (other(first) + other(first + 1)) / 2.0;
                // Two values lie equally far from their mean, so dev squared is already the
                // group's variance.
                const double dev   = other(first) - mean;
                double       ref   = (other(n * 6 + c) - mean) / std::sqrt(dev * dev + 1e-6);
                if (affine) {
                    ref = ref * other(c) + small(c);
                }
                EXPECT_NEAR(y[n * 6 + c], ref, 1e-5) << "affine " << affine << " sample " << n << " channel " << c;
            }
        }
        // One-pixel images with the same channels have the same flat order, so the input values
        // match and the two outputs must be equal bit for bit.
        const std::vector<float> image = g.run(gn.forward(g.ctx, g.input({1, 1, 6, 3}, other)));
        EXPECT_EQ(y, image) << "affine " << affine;
    }
}

} // namespace
