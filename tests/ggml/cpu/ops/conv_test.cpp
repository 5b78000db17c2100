// IM2COL (1-D and 2-D, padding, stride, dilation, F16 and F32 results) and the transposed
// convolutions against direct double-precision references.
#include "nnops_helpers.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace nntest;

namespace {

// Checks the convolution building blocks by running one node and recomputing its result with plain
// nested loops. IM2COL is driven by a table of shapes; its reference gathers image values in the
// result's memory order and must match exactly. The transposed convolutions sum products in float,
// so their references accumulate in double and are compared within a relative tolerance. The 2-D
// transposed tests share one scatter function, which reads all shapes from the tensors and takes
// only the stride separately. Node parameters must be set before the node is computed.
struct Im2colCase {
    const char * name;
    bool is_2D;
    int64_t KW, KH, IW, IH, IC, N;
    int s0, s1, p0, p1, d0, d1;
    ggml_type dst_type;
    int nth;
};

TEST_ROW_NAME(Im2colCase, name)

int64_t out_size(int64_t in, int64_t k, int s, int p, int d) { return (in + 2 * p - d * (k - 1) - 1) / s + 1; }

class Im2col : public ::testing::TestWithParam<Im2colCase> {};

TEST_P(Im2col, MatchesDirectUnfold) {
    const Im2colCase c = GetParam();
    Context ctx;
    // Counts the kernel positions that fit in the padded image. Width 11 with kernel 3, stride 2,
    // padding 1 and dilation 2 gives (11 + 2 - 4 - 1) / 2 + 1 = 5. The division rounds down, so a
    // last partial step is dropped: width 40, kernel 8, stride 3, padding 1 gives 34 / 3 + 1 = 12.
    const int64_t OW = out_size(c.IW, c.KW, c.s0, c.p0, c.d0);
    const int64_t OH = c.is_2D ? out_size(c.IH, c.KH, c.s1, c.p1, c.d1) : 1;
    // The kernel's values are never filled in: the expected result depends on its extents alone,
    // and its 2 output channels do not enter the result's shape.
    ggml_tensor * kern = c.is_2D ? new_tensor(ctx, GGML_TYPE_F16, {c.KW, c.KH, c.IC, 2})
                                 : new_tensor(ctx, GGML_TYPE_F16, {c.KW, c.IC, 2});
    ggml_tensor * img = c.is_2D ? new_tensor(ctx, GGML_TYPE_F32, {c.IW, c.IH, c.IC, c.N})
                                : new_tensor(ctx, GGML_TYPE_F32, {c.IW, c.IC, c.N});
    fill_uniform(img, 51, -4.0f, 4.0f);
    // One result row holds a whole patch. The 1-D cases must keep KH at 1, or this length and the
    // kh loop below would no longer describe their two-axis kernel rows.
    const int64_t CHW = c.IC * c.KH * c.KW;
    ggml_tensor * col = c.is_2D ? new_node(ctx, GGML_OP_IM2COL, c.dst_type, {CHW, OW, OH, c.N}, {kern, img})
                                : new_node(ctx, GGML_OP_IM2COL, c.dst_type, {CHW, OW, c.N}, {kern, img});
    const int32_t prm[7] = {c.s0, c.s1, c.p0, c.p1, c.d0, c.d1, c.is_2D ? 1 : 0};
    for (int i = 0; i < 7; i++) set_param_i32(col, i, prm[i]);
    compute(col, c.nth);

    // Filled by push_back, so the loop nesting is the layout: kw runs fastest, then kh, ic, ow, oh
    // and n, matching the result's dimensions from the innermost out.
    std::vector<double> ref;
    for (int64_t n = 0; n < c.N; n++)
        for (int64_t oh = 0; oh < OH; oh++)
            for (int64_t ow = 0; ow < OW; ow++)
                for (int64_t ic = 0; ic < c.IC; ic++)
                    for (int64_t kh = 0; kh < c.KH; kh++)
                        for (int64_t kw = 0; kw < c.KW; kw++) {
                            // Padding shifts the patch to the left and up, so coordinates may
                            // leave the image. In the stride 2, dilation 2 case, ow 0 with kw 0
                            // gives x = -1, and ow 4 with kw 2 gives 8 + 4 - 1 = 11, one past a
                            // width of 11; both must read as zero.
                            const int64_t x = ow * c.s0 + kw * c.d0 - c.p0, y = oh * c.s1 + kh * c.d1 - c.p1;
                            const bool in = x >= 0 && x < c.IW && y >= 0 && y < (c.is_2D ? c.IH : 1);
                            double v = 0;
                            // Without a height axis, the channel and batch indices move down one
                            // dimension.
                            if (in) v = c.is_2D ? get(img, x, y, ic, n) : get(img, x, ic, n);
                            // A half result has lost precision, so the reference takes the same
                            // rounding; without it the exact comparison would fail.
                            if (c.dst_type == GGML_TYPE_F16) v = ggml_fp16_to_fp32(ggml_fp32_to_fp16((float) v));
                            ref.push_back(v);
                        }
    // Exact equality is right here because values are only copied or narrowed, never summed.
    EXPECT_EQ(values(col), ref);
}

INSTANTIATE_TEST_SUITE_P(Shapes, Im2col, ::testing::Values(
    Im2colCase{"Conv2dPadded", true, 3, 3, 7, 5, 3, 2, 1, 1, 1, 1, 1, 1, GGML_TYPE_F16, 4},
    Im2colCase{"Conv2dStride2Dilation2", true, 3, 2, 11, 9, 2, 1, 2, 2, 1, 0, 2, 2, GGML_TYPE_F32, 3},
    Im2colCase{"Conv1dPadded", false, 3, 1, 10, 1, 4, 2, 1, 1, 1, 0, 1, 1, GGML_TYPE_F16, 2},
    Im2colCase{"Conv1dStride2", false, 5, 1, 17, 1, 3, 1, 2, 1, 2, 0, 1, 1, GGML_TYPE_F32, 5},
    // F32 rows gathered several at a time straight from the image: blocks cut by the image's
    // edges, its rows and the threads' ranges; channels not a multiple of a vector
    Im2colCase{"Conv2d3x3OddChannelsF32", true, 3, 3, 23, 6, 19, 2, 1, 1, 1, 1, 1, 1, GGML_TYPE_F32, 3},
    Im2colCase{"Conv2d3x3UnpaddedF32", true, 3, 3, 13, 5, 7, 1, 1, 1, 0, 0, 1, 1, GGML_TYPE_F32, 1},
    Im2colCase{"Conv2d3x3Stride2F32", true, 3, 3, 29, 7, 5, 1, 2, 2, 1, 1, 1, 1, GGML_TYPE_F32, 2},
    Im2colCase{"Conv2d3x3Dilation2F32", true, 3, 3, 19, 8, 6, 1, 1, 1, 2, 2, 2, 2, GGML_TYPE_F32, 2},
    Im2colCase{"Conv2d1x1F32", true, 1, 1, 11, 3, 9, 1, 1, 1, 0, 0, 1, 1, GGML_TYPE_F32, 2},
    Im2colCase{"Conv2d4x2F32", true, 4, 2, 17, 6, 3, 1, 1, 1, 1, 0, 1, 1, GGML_TYPE_F32, 3},
    Im2colCase{"Conv2d5x5F32", true, 5, 5, 21, 9, 3, 1, 1, 1, 2, 2, 1, 1, GGML_TYPE_F32, 4},
    Im2colCase{"Conv2d8x3Stride3F32", true, 8, 3, 40, 5, 2, 2, 3, 1, 1, 1, 1, 1, GGML_TYPE_F32, 3},
    Im2colCase{"Conv2d9x1F32", true, 9, 1, 30, 4, 3, 1, 1, 1, 4, 0, 1, 1, GGML_TYPE_F32, 2},
    Im2colCase{"Conv2d3x3OddChannelsF16", true, 3, 3, 23, 6, 19, 1, 1, 1, 1, 1, 1, 1, GGML_TYPE_F16, 3},
    Im2colCase{"Conv1d3F32", false, 3, 1, 37, 1, 5, 2, 1, 1, 1, 0, 1, 1, GGML_TYPE_F32, 2}),
    test_names::param_name);

TEST(ConvTranspose1d, MatchesDirectScatter) {
    for (ggml_type kt : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        Context ctx;
        const int64_t K = 3, Cout = 5, Cin = 7, L = 4, s0 = 2;
        ggml_tensor * kern = new_tensor(ctx, kt, {K, Cout, Cin});
        ggml_tensor * in = new_tensor(ctx, GGML_TYPE_F32, {L, Cin});
        fill_uniform(kern, 61);
        fill_uniform(in, 62);
        const int64_t OL = s0 * (L - 1) + K; // 9 columns
        ggml_tensor * out = new_node(ctx, GGML_OP_CONV_TRANSPOSE_1D, GGML_TYPE_F32, {OL, Cout}, {kern, in});
        set_param_i32(out, 0, (int32_t) s0);
        // Parameter 2 is the dilation; 1 keeps the taps adjacent, as the reference below places
        // them.
        set_param_i32(out, 2, 1);
        compute(out, 3);
        std::vector<double> ref(OL * Cout, 0.0);
        for (int64_t co = 0; co < Cout; co++)
            for (int64_t l = 0; l < L; l++)
                for (int64_t k = 0; k < K; k++)
                    for (int64_t ci = 0; ci < Cin; ci++) {
                        // The F16 kernel dots half-precision inputs.
                        double x = get(in, l, ci);
                        if (kt == GGML_TYPE_F16) x = ggml_fp16_to_fp32(ggml_fp32_to_fp16((float) x));
                        // Neighbouring inputs overlap because K exceeds the stride: output column
                        // 2 receives tap 2 of input 0 and tap 0 of input 1. Hence the zeroed
                        // reference and the addition.
                        ref[co * OL + l * s0 + k] += x * get(kern, k, co, ci);
                    }
        EXPECT_LT(max_rel_diff(values(out), ref), 1e-5) << ggml_type_name(kt);
    }
}

// Each input value (rounded to half, as the kernel reads it) scattered through the kernel, in double.
std::vector<double> conv_transpose_2d_scatter(const ggml_tensor * kern, const ggml_tensor * in, int64_t stride) {
    // Cin comes from the kernel, so the input's dimension 2 must have the same extent; it is not
    // checked here.
    const int64_t Kw = kern->ne[0], Kh = kern->ne[1], Cout = kern->ne[2], Cin = kern->ne[3];
    const int64_t W = in->ne[0], H = in->ne[1], N = in->ne[3];
    const int64_t OW = (W - 1) * stride + Kw, OH = (H - 1) * stride + Kh;
    std::vector<double> ref(OW * OH * Cout * N, 0.0);
    for (int64_t n = 0; n < N; n++)
        for (int64_t co = 0; co < Cout; co++)
            for (int64_t h = 0; h < H; h++)
                for (int64_t w = 0; w < W; w++)
                    for (int64_t kh = 0; kh < Kh; kh++)
                        for (int64_t kw = 0; kw < Kw; kw++)
                            for (int64_t ci = 0; ci < Cin; ci++) {
                                const double x = ggml_fp16_to_fp32(ggml_fp32_to_fp16((float) get(in, w, h, ci, n)));
                                // Flattens (column, row, channel, image) with the column fastest.
                                // With OW 9, OH 6 and stride 2, channel 1 of image 0 at h 1, kh 1,
                                // w 2, kw 1 lands at (6 + 2 + 1) * 9 + 4 + 1 = 86.
                                ref[((n * Cout + co) * OH + h * stride + kh) * OW + w * stride + kw] +=
                                    x * get(kern, kw, kh, co, ci);
                            }
    return ref;
}

TEST(ConvTranspose2d, MatchesDirectScatter) {
    Context ctx;
    const int64_t Kw = 3, Kh = 2, Cout = 3, Cin = 9, W = 4, H = 3, stride = 2;
    ggml_tensor * kern = new_tensor(ctx, GGML_TYPE_F16, {Kw, Kh, Cout, Cin});
    ggml_tensor * in = new_tensor(ctx, GGML_TYPE_F32, {W, H, Cin});
    fill_uniform(kern, 63);
    fill_uniform(in, 64);
    // Gives 3 * 2 + 3 = 9 columns and 2 * 2 + 2 = 6 rows. Columns of neighbouring inputs overlap,
    // rows only touch.
    const int64_t OW = (W - 1) * stride + Kw, OH = (H - 1) * stride + Kh;
    ggml_tensor * out = new_node(ctx, GGML_OP_CONV_TRANSPOSE_2D, GGML_TYPE_F32, {OW, OH, Cout}, {kern, in});
    set_param_i32(out, 0, (int32_t) stride);
    compute(out, 2);
    EXPECT_LT(max_rel_diff(values(out), conv_transpose_2d_scatter(kern, in, stride)), 1e-5);
}

// A batch of images through the constructor: each image is scattered into its own outputs.
TEST(ConvTranspose2d, BatchOfImages) {
    Context ctx;
    const int64_t Kw = 2, Kh = 3, Cout = 2, Cin = 3, W = 3, H = 2, N = 3, stride = 2;
    ggml_tensor * kern = new_tensor(ctx, GGML_TYPE_F16, {Kw, Kh, Cout, Cin});
    ggml_tensor * in = new_tensor(ctx, GGML_TYPE_F32, {W, H, Cin, N});
    fill_uniform(kern, 67);
    fill_uniform(in, 68);
    // The constructor chooses the result shape and stores the stride itself, so unlike the other
    // tests this one sets no parameter; the batch extent is checked before anything is computed.
    ggml_tensor * out = ggml_conv_transpose_2d_p0(ctx, kern, in, (int) stride);
    ASSERT_EQ(out->ne[3], N);
    compute(out, 2);
    EXPECT_LT(max_rel_diff(values(out), conv_transpose_2d_scatter(kern, in, stride)), 1e-5);
}

// A kernel whose rows are not Kw values apart (a view of the first Kw columns of a wider one):
// each tap is read through the row stride.
TEST(ConvTranspose2d, KernelViewWithWiderRows) {
    Context ctx;
    const int64_t Kw = 3, Kh = 2, Cout = 2, Cin = 5, W = 3, H = 3, stride = 1;
    ggml_tensor * wide = new_tensor(ctx, GGML_TYPE_F16, {Kw + 2, Kh, Cout, Cin});
    fill_uniform(wide, 65);
    // Keeps the wide tensor's strides, so rows of 3 halves start 10 bytes apart instead of 6. Code
    // that assumed dense rows would take the second row from byte 6, which is column 3 of the
    // first wide row and outside the view.
    ggml_tensor * kern = ggml_view_4d(ctx, wide, Kw, Kh, Cout, Cin, wide->nb[1], wide->nb[2], wide->nb[3], 0);
    ggml_tensor * in = new_tensor(ctx, GGML_TYPE_F32, {W, H, Cin});
    fill_uniform(in, 66);
    const int64_t OW = (W - 1) * stride + Kw, OH = (H - 1) * stride + Kh;
    ggml_tensor * out = new_node(ctx, GGML_OP_CONV_TRANSPOSE_2D, GGML_TYPE_F32, {OW, OH, Cout}, {kern, in});
    set_param_i32(out, 0, (int32_t) stride);
    compute(out, 2);
    EXPECT_LT(max_rel_diff(values(out), conv_transpose_2d_scatter(kern, in, stride)), 1e-5);
}

} // namespace
