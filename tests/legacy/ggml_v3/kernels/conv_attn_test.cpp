// Convolution and fused-attention kernels of the v3 library against plain loops over their
// definitions.
#include "kernel_helpers.h"

namespace {

using namespace v3_kernels_test;

// Runs single kernels on small filled tensors and compares every output element with a reference
// from nested loops. A test builds the inputs, writes the operation's parameters into the output
// tensor, hands the kernel to run_phases with a thread count and a work size in bytes, and then
// reads the result back. Where a kernel works at half precision, half and to_f16 round the
// reference's inputs in the same way, so that the tolerances need not cover that loss. The
// attention tests share attention_ref, which also supplies the loss for the numerical gradients.
float half(float x) { return ggml_v3_fp16_to_fp32(ggml_v3_fp32_to_fp16(x)); }

ggml_v3_tensor * to_f16(KernelTest & t, ggml_v3_context * ctx, ggml_v3_tensor * x) {
    (void) t;
    // Shape is kept, but the conversion runs over x->data as one unbroken row. x must therefore be
    // contiguous F32; a view with gaps has to be taken after the conversion, as the kernel view
    // test does.
    ggml_v3_tensor * h = ggml_v3_new_tensor(ctx, GGML_V3_TYPE_F16, 4, x->ne);
    ggml_v3_fp32_to_fp16_row(static_cast<float *>(x->data), static_cast<ggml_v3_fp16_t *>(h->data), int(ggml_v3_nelements(x)));
    return h;
}

// Input [IW = 5, IH = 4, IC = 2, N = 2], kernel 3 x 3, stride 1, padding 1, dilation 1: the entries
// of positions beside the image are zeros.
TEST_F(KernelTest, Im2colUnfoldsPatchesWithZerosOutside) {
    const int IW = 5, IH = 4, IC = 2, N = 2, K = 3;
    // Left unfilled on purpose: im2col takes only the shape of the kernel, and no expected value
    // depends on its contents.
    ggml_v3_tensor * kernel = tensor(GGML_V3_TYPE_F16, { K, K, IC, 1 });
    ggml_v3_tensor * in = tensor(GGML_V3_TYPE_F32, { IW, IH, IC, N });
    fill(in, 1);
    const int OW = IW, OH = IH;
    ggml_v3_tensor * out = tensor(GGML_V3_TYPE_F16, { IC * K * K, OW, OH, N });
    const int32_t words[7] = { 1, 1, 1, 1, 1, 1, 1 };
    ggml_v3_set_op_params(out, words, sizeof(words));
    run_phases(GGML_V3_OP_IM2COL, 3, 0, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_im2col(p, kernel, in, out); });
    for (int n = 0; n < N; ++n) {
        for (int oh = 0; oh < OH; ++oh) {
            for (int ow = 0; ow < OW; ++ow) {
                for (int ic = 0; ic < IC; ++ic) {
                    for (int kh = 0; kh < K; ++kh) {
                        for (int kw = 0; kw < K; ++kw) {
                            // Output column ow starts its patch one column to the left because of
                            // the padding: ow = 0, kw = 0 gives iw = -1, which is outside and
                            // expects zero.
                            const int iw = ow + kw - 1, ih = oh + kh - 1;
                            const bool inside = iw >= 0 && iw < IW && ih >= 0 && ih < IH;
                            // The image is read only when the position is inside; the conditional
                            // keeps indices such as -1 away from the accessor.
                            const float expect = inside ? half(ggml_v3_get_f32_nd(in, iw, ih, ic, n)) : 0.0f;
                            // One patch is a run of 2 * 3 * 3 = 18 values, channel by channel,
                            // then row by row. Patches follow in the order ow, oh, n, so image 1
                            // starts at (1 * 4 + 0) * 5 * 18 = 360.
                            const int64_t e = ((int64_t(n) * OH + oh) * OW + ow) * (IC * K * K) + ic * K * K + kh * K + kw;
                            // Exact equality is right here: the kernel only moves values and
                            // rounds them to half, and the expected value went through the same
                            // rounding.
                            ASSERT_EQ(get(out, e), expect) << n << " " << oh << " " << ow << " " << ic << " " << kh << " " << kw;
                        }
                    }
                }
            }
        }
    }
}

// A cropped input (a view whose rows, channels and images lie apart in a larger tensor) is unfolded
// from its own elements, with stride 2 and padding 1.
TEST_F(KernelTest, Im2colOfACroppedInput) {
    const int IW = 5, IH = 4, IC = 2, N = 2, K = 3, S = 2;
    ggml_v3_tensor * kernel = tensor(GGML_V3_TYPE_F16, { K, K, IC, 1 });
    ggml_v3_tensor * base = tensor(GGML_V3_TYPE_F32, { IW + 2, IH + 1, IC, N });
    fill(base, 6);
    // The offset skips one row and one column, so element (0, 0) of the view is (1, 1) of base.
    // The strides stay those of base: a row has 5 values but the next one begins 7 further on, and
    // code that assumed packed rows would read the wrong elements.
    ggml_v3_tensor * in = view(base, { IW, IH, IC, N }, { base->nb[0], base->nb[1], base->nb[2], base->nb[3] }, base->nb[1] + sizeof(float));
    // Gives OW = (5 + 2 - 3) / 2 + 1 = 3 and, with the division rounding down, OH = 3 / 2 + 1 = 2.
    const int OW = (IW + 2 - K) / S + 1, OH = (IH + 2 - K) / S + 1;
    ggml_v3_tensor * out = tensor(GGML_V3_TYPE_F16, { IC * K * K, OW, OH, N });
    // Stride comes first, once per axis, followed by padding and dilation.
    const int32_t words[7] = { S, S, 1, 1, 1, 1, 1 };
    ggml_v3_set_op_params(out, words, sizeof(words));
    run_phases(GGML_V3_OP_IM2COL, 2, 0, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_im2col(p, kernel, in, out); });
    for (int n = 0; n < N; ++n) {
        for (int oh = 0; oh < OH; ++oh) {
            for (int ow = 0; ow < OW; ++ow) {
                for (int ic = 0; ic < IC; ++ic) {
                    for (int kh = 0; kh < K; ++kh) {
                        for (int kw = 0; kw < K; ++kw) {
                            // The last patch reaches over the right edge: ow = 2, kw = 2 gives iw
                            // = 5, equal to IW, so zero is expected there rather than the
                            // neighbouring value of base.
                            const int iw = ow * S + kw - 1, ih = oh * S + kh - 1;
                            const bool inside = iw >= 0 && iw < IW && ih >= 0 && ih < IH;
                            const float expect = inside ? half(ggml_v3_get_f32_nd(in, iw, ih, ic, n)) : 0.0f;
                            const int64_t e = ((int64_t(n) * OH + oh) * OW + ow) * (IC * K * K) + ic * K * K + kh * K + kw;
                            ASSERT_EQ(get(out, e), expect) << n << " " << oh << " " << ow << " " << ic << " " << kh << " " << kw;
                        }
                    }
                }
            }
        }
    }
}

// A 2-D transposed convolution with stride s against a plain loop over every tap: out[ox, oy, co]
// sums kernel[ox - x*s, oy - y*s, co, ci] * in[x, y, ci, n], the input at half precision.
void expect_conv_transpose_2d(const ggml_v3_tensor * kernel, const ggml_v3_tensor * in, const ggml_v3_tensor * out, int s) {
    // Sizes are taken from the tensors, so the same check serves kernel views and batches. In the
    // kernel, dimension 2 is the output channel and dimension 3 the input channel.
    const int Kw = int(kernel->ne[0]), Kh = int(kernel->ne[1]), Cin = int(kernel->ne[3]);
    const int W = int(in->ne[0]), H = int(in->ne[1]);
    for (int n = 0; n < int(out->ne[3]); ++n)
    for (int co = 0; co < int(out->ne[2]); ++co) {
        for (int oy = 0; oy < int(out->ne[1]); ++oy) {
            for (int ox = 0; ox < int(out->ne[0]); ++ox) {
                double ref = 0;
                for (int y = 0; y < H; ++y) {
                    for (int x = 0; x < W; ++x) {
                        // Inverts the scatter: instead of spreading an input over outputs, it asks
                        // which tap links this pair. With s = 2 and Kh = 3, output row 2 gets ky =
                        // 2 from y = 0 and ky = 0 from y = 1, so both contribute.
                        const int kx = ox - x * s, ky = oy - y * s;
                        if (kx < 0 || kx >= Kw || ky < 0 || ky >= Kh) continue;
                        for (int ci = 0; ci < Cin; ++ci) {
                            // Only the input is rounded here, as the callers pass a kernel that is
                            // already F16.
                            ref += double(ggml_v3_get_f32_nd(kernel, kx, ky, co, ci)) * half(ggml_v3_get_f32_nd(in, x, y, ci, n));
                        }
                    }
                }
                EXPECT_NEAR(ggml_v3_get_f32_nd(out, ox, oy, co, n), ref, 1e-5) << n << " " << co << " " << oy << " " << ox;
            }
        }
    }
}

TEST_F(KernelTest, TransposedConvolutionsAddEveryTap) {
    // 1-D: kernel [K = 3, Cout = 2, Cin = 3], input [L = 2, Cin = 3], stride 2: output 2 gets taps of both positions.
    const int K = 3, Cout = 2, Cin = 3, L = 2, s = 2, Lout = (L - 1) * s + K;
    // The input stays F32 in both rounds; the kernel's type alone decides at which precision the
    // convolution works.
    for (ggml_v3_type kt : { GGML_V3_TYPE_F32, GGML_V3_TYPE_F16 }) {
        ggml_v3_tensor * kf = tensor(GGML_V3_TYPE_F32, { K, Cout, Cin });
        fill(kf, 2);
        ggml_v3_tensor * kernel = kt == GGML_V3_TYPE_F16 ? to_f16(*this, ctx_, kf) : kf;
        ggml_v3_tensor * in = tensor(GGML_V3_TYPE_F32, { L, Cin });
        fill(in, 3);
        ggml_v3_tensor * out = tensor(GGML_V3_TYPE_F32, { Lout, Cout });
        ggml_v3_set_op_params_i32(out, 0, s);
        const size_t elem = kt == GGML_V3_TYPE_F16 ? 2 : 4;
        // Work memory has room for one element per kernel value and per input value: 18 + 6 = 24,
        // which is 96 bytes for F32 and 48 for F16.
        run_phases(GGML_V3_OP_CONV_TRANSPOSE_1D, 3, elem * (K * Cout * Cin + L * Cin),
                   [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_conv_transpose_1d(p, kernel, in, out); });
        for (int co = 0; co < Cout; ++co) {
            for (int o = 0; o < Lout; ++o) {
                double ref = 0;
                for (int l = 0; l < L; ++l) {
                    const int k = o - l * s;
                    if (k < 0 || k >= K) continue;
                    for (int ci = 0; ci < Cin; ++ci) {
                        float w = ggml_v3_get_f32_nd(kernel, k, co, ci, 0), x = ggml_v3_get_f32_nd(in, l, ci, 0, 0);
                        // With an F16 kernel the input is used at half precision too, so the
                        // reference must round it; with an F32 kernel it enters unchanged.
                        if (kt == GGML_V3_TYPE_F16) x = half(x);
                        ref += double(w) * x;
                    }
                }
                EXPECT_NEAR(get(out, co * Lout + o), ref, 1e-5) << ggml_v3_type_name(kt) << " " << co << " " << o;
            }
        }
    }
    // 2-D: kernel [Kw = 2, Kh = 3, Cout = 2, Cin = 2], input [W = 3, H = 2, Cin = 2], stride 2.
    const int Kw = 2, Kh = 3, W = 3, H = 2, Wout = (W - 1) * s + Kw, Hout = (H - 1) * s + Kh;
    ggml_v3_tensor * kf = tensor(GGML_V3_TYPE_F32, { Kw, Kh, Cout, 2 });
    fill(kf, 4);
    ggml_v3_tensor * kernel = to_f16(*this, ctx_, kf);
    ggml_v3_tensor * in = tensor(GGML_V3_TYPE_F32, { W, H, 2 });
    fill(in, 5);
    ggml_v3_tensor * out = tensor(GGML_V3_TYPE_F32, { Wout, Hout, Cout });
    ggml_v3_set_op_params_i32(out, 0, s);
    // Both operands count as halves of 2 bytes: 24 kernel values and 12 input values make 72
    // bytes.
    run_phases(GGML_V3_OP_CONV_TRANSPOSE_2D, 2, 2 * (Kw * Kh * Cout * 2 + W * H * 2),
               [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_conv_transpose_2d(p, kernel, in, out); });
    expect_conv_transpose_2d(kernel, in, out, s);
}

// A 2-D transposed convolution whose kernel is a view with rows apart (Kw of every Kw + 1 values)
// takes each tap from its own place, against a plain loop.
TEST_F(KernelTest, TransposedConvolution2dOfAKernelView) {
    // With stride 1 the output is 4 x 4 and taps overlap in both directions, so a tap taken from
    // the wrong place changes the sums.
    const int Kw = 2, Kh = 3, Cout = 2, Cin = 2, W = 3, H = 2, s = 1, Wout = (W - 1) * s + Kw, Hout = (H - 1) * s + Kh;
    ggml_v3_tensor * kf = tensor(GGML_V3_TYPE_F32, { Kw + 1, Kh, Cout, Cin });
    fill(kf, 7);
    ggml_v3_tensor * wide = to_f16(*this, ctx_, kf);
    // Rows of the view hold 2 halves (4 bytes) but start 6 bytes apart, because the strides are
    // those of the wide tensor. Every third value is a gap that must not enter the result.
    ggml_v3_tensor * kernel = view(wide, { Kw, Kh, Cout, Cin }, { wide->nb[0], wide->nb[1], wide->nb[2], wide->nb[3] });
    ggml_v3_tensor * in = tensor(GGML_V3_TYPE_F32, { W, H, Cin });
    fill(in, 8);
    ggml_v3_tensor * out = tensor(GGML_V3_TYPE_F32, { Wout, Hout, Cout });
    ggml_v3_set_op_params_i32(out, 0, s);
    // The work size counts the view's own elements, not those of the wide tensor.
    run_phases(GGML_V3_OP_CONV_TRANSPOSE_2D, 2, 2 * (Kw * Kh * Cout * Cin + W * H * Cin),
               [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_conv_transpose_2d(p, kernel, in, out); });
    expect_conv_transpose_2d(kernel, in, out, s);
}

// A batch of input images: each image is scattered into its own outputs.
TEST_F(KernelTest, TransposedConvolution2dOfABatch) {
    const int Kw = 2, Kh = 3, Cout = 2, Cin = 3, W = 3, H = 2, N = 3, s = 2, Wout = (W - 1) * s + Kw, Hout = (H - 1) * s + Kh;
    ggml_v3_tensor * kf = tensor(GGML_V3_TYPE_F32, { Kw, Kh, Cout, Cin });
    fill(kf, 9);
    ggml_v3_tensor * kernel = to_f16(*this, ctx_, kf);
    ggml_v3_tensor * in = tensor(GGML_V3_TYPE_F32, { W, H, Cin, N });
    fill(in, 10);
    ggml_v3_tensor * out = tensor(GGML_V3_TYPE_F32, { Wout, Hout, Cout, N });
    ggml_v3_set_op_params_i32(out, 0, s);
    // The work memory covers all N images together: 36 kernel values and 3 * 18 input values, at 2
    // bytes each, make 180 bytes.
    run_phases(GGML_V3_OP_CONV_TRANSPOSE_2D, 2, 2 * (Kw * Kh * Cout * Cin + W * H * Cin * N),
               [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_conv_transpose_2d(p, kernel, in, out); });
    expect_conv_transpose_2d(kernel, in, out, s);
}

// softmax(q · k / sqrt(D)) · v per query row, in double, with the causal mask over P past keys;
// key and value heads and batches are shared by their remainders.
std::vector<double> attention_ref(const ggml_v3_tensor * q, const ggml_v3_tensor * k, const ggml_v3_tensor * v,
                                  bool masked) {
    // Keys outnumber queries by P, the past ones, so M must be at least N when the mask is on;
    // otherwise the first queries would see no key.
    const int64_t D = q->ne[0], N = q->ne[1], Hq = q->ne[2], B = q->ne[3], M = k->ne[1], P = M - N;
    std::vector<double> out(D * N * Hq * B);
    for (int64_t b = 0; b < B; ++b) {
    // With 8 query heads over 2 key heads, query head 5 reads key head 5 % 2 = 1.
    const int kb = int(b % k->ne[3]), vb = int(b % v->ne[3]);
    for (int64_t h = 0; h < Hq; ++h) {
        const int kh = int(h % k->ne[2]), vh = int(h % v->ne[2]);
        for (int64_t n = 0; n < N; ++n) {
            std::vector<double> s(M);
            double max = -1e300, sum = 0;
            // A masked query sees the past keys and those up to its own position. For M = 5 and N
            // = 3, P is 2: query 0 sees 3 keys and query 2 all 5.
            const int64_t L = masked ? P + n + 1 : M;
            for (int64_t m = 0; m < L; ++m) {
                double dot = 0;
                for (int64_t d = 0; d < D; ++d) dot += double(ggml_v3_get_f32_nd(q, int(d), int(n), int(h), int(b))) * ggml_v3_get_f32_nd(k, int(d), int(m), kh, kb);
                s[m] = dot / std::sqrt(double(D));
                max = std::max(max, s[m]);
            }
            // The assignment inside the sum stores the weight and adds it in one step. Subtracting
            // the maximum leaves the quotients unchanged, keeps each exponential at 1 or below,
            // and makes sum at least 1, so the division below cannot be by zero.
            for (int64_t m = 0; m < L; ++m) sum += s[m] = std::exp(s[m] - max);
            for (int64_t d = 0; d < D; ++d) {
                double o = 0;
                // Values are stored transposed, with the key index in dimension 0, unlike q and k,
                // whose dimension 0 is D.
                for (int64_t m = 0; m < L; ++m) o += s[m] / sum * ggml_v3_get_f32_nd(v, int(m), int(d), vh, vb);
                // Same element order as the F32 output tensor, with d running fastest, so the
                // tests can compare both by one flat index.
                out[((b * Hq + h) * N + n) * D + d] = o;
            }
        }
    }
    }
    return out;
}

// One parameter row of the attention suite. With type F16 the query, key and value are all
// converted, while the output stays F32; name labels the row in the test's name.
struct attn_case {
    const char * name;
    ggml_v3_type type;
    bool masked;
};
TEST_ROW_NAME(attn_case, name)

class FlashAttn : public KernelTest, public testing::WithParamInterface<attn_case> {};

// D = 16, N = 3 queries over M = 5 keys (3 of them padding to 8), Hq = 8 over Hk = Hv = 2 heads.
TEST_P(FlashAttn, MatchesSoftmaxAttention) {
    const attn_case & c = GetParam();
    const int64_t D = 16, N = 3, M = 5, Hq = 8, Hk = 2;
    ggml_v3_tensor * q = tensor(GGML_V3_TYPE_F32, { D, N, Hq });
    ggml_v3_tensor * k = tensor(GGML_V3_TYPE_F32, { D, M, Hk });
    ggml_v3_tensor * v = tensor(GGML_V3_TYPE_F32, { M, D, Hk });
    fill(q, 1);
    fill(k, 2);
    fill(v, 3);
    ggml_v3_tensor * out = tensor(GGML_V3_TYPE_F32, { D, N, Hq });
    out->op = GGML_V3_OP_FLASH_ATTN;
    if (c.type == GGML_V3_TYPE_F16) {
        out->src[0] = to_f16(*this, ctx_, q);
        out->src[1] = to_f16(*this, ctx_, k);
        out->src[2] = to_f16(*this, ctx_, v);
    } else {
        out->src[0] = q;
        out->src[1] = k;
        out->src[2] = v;
    }
    ggml_v3_set_op_params_i32(out, 0, c.masked);
    const int nth = 4;
    // 128 bytes for each thread: 8 * 8 for the 5 keys padded to 8, and 64 more. Four threads make
    // 512.
    run_phases(GGML_V3_OP_FLASH_ATTN, nth, 8 * 8 * nth + 64 * nth, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_flash_attn(p, out); });
    // The reference reads the tensors the kernel was given, after conversion, so the wider F16
    // tolerance covers only the kernel's arithmetic and not the rounding of the inputs.
    const std::vector<double> ref = attention_ref(out->src[0], out->src[1], out->src[2], c.masked);
    const double tol = c.type == GGML_V3_TYPE_F16 ? 4e-3 : 1e-5;
    for (size_t i = 0; i < ref.size(); ++i) ASSERT_NEAR(get(out, int64_t(i)), ref[i], tol) << i;
}

// Keys and values of one batch serve both query batches (k may divide q in dimension 3): batch 1
// reads the same keys and values as batch 0.
TEST_P(FlashAttn, SharesKeysAndValuesAcrossBatches) {
    const attn_case & c = GetParam();
    const int64_t D = 8, N = 2, M = 6, Hq = 4, Hk = 2, B = 2;
    ggml_v3_tensor * q = tensor(GGML_V3_TYPE_F32, { D, N, Hq, B });
    ggml_v3_tensor * k = tensor(GGML_V3_TYPE_F32, { D, M, Hk, 1 });
    ggml_v3_tensor * v = tensor(GGML_V3_TYPE_F32, { M, D, Hk, 1 });
    fill(q, 21);
    fill(k, 22);
    fill(v, 23);
    ggml_v3_tensor * out = tensor(GGML_V3_TYPE_F32, { D, N, Hq, B });
    const bool f16 = c.type == GGML_V3_TYPE_F16;
    out->src[0] = f16 ? to_f16(*this, ctx_, q) : q;
    out->src[1] = f16 ? to_f16(*this, ctx_, k) : k;
    out->src[2] = f16 ? to_f16(*this, ctx_, v) : v;
    ggml_v3_set_op_params_i32(out, 0, c.masked);
    // One thread, then three: the 4 * 2 * 2 = 16 query rows do not divide evenly by three, which
    // exercises the uneven split. The second run overwrites the same output.
    for (int nth : { 1, 3 }) {
        run_phases(GGML_V3_OP_FLASH_ATTN, nth, 4 * (2 * 8 + 16) * nth,
                   [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_flash_attn(p, out); });
        const std::vector<double> ref = attention_ref(out->src[0], out->src[1], out->src[2], c.masked);
        const double tol = f16 ? 4e-3 : 1e-5;
        for (size_t i = 0; i < ref.size(); ++i) ASSERT_NEAR(get(out, int64_t(i)), ref[i], tol) << nth << " " << i;
    }
}

const attn_case k_attn[] = { { "f32_masked", GGML_V3_TYPE_F32, true },
                             { "f32_unmasked", GGML_V3_TYPE_F32, false },
                             { "f16_masked", GGML_V3_TYPE_F16, true },
                             { "f16_unmasked", GGML_V3_TYPE_F16, false } };
// Runs both FlashAttn tests once per row, eight in all. GoogleTest requires the names to be unique
// and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(V3, FlashAttn, testing::ValuesIn(k_attn), test_names::param_name);

// Without past keys and with the mask, query 0 sees key 0 alone: its result is value column 0 exactly.
TEST_F(KernelTest, FlashAttnFirstMaskedQueryCopiesTheFirstValue) {
    const int64_t D = 8, N = 4;
    ggml_v3_tensor * q = tensor(GGML_V3_TYPE_F32, { D, N, 1 });
    ggml_v3_tensor * k = tensor(GGML_V3_TYPE_F32, { D, N, 1 });
    ggml_v3_tensor * v = tensor(GGML_V3_TYPE_F32, { N, D, 1 });
    fill(q, 4);
    fill(k, 5);
    fill(v, 6);
    ggml_v3_tensor * out = tensor(GGML_V3_TYPE_F32, { D, N, 1 });
    out->src[0] = q;
    out->src[1] = k;
    out->src[2] = v;
    ggml_v3_set_op_params_i32(out, 0, 1);
    run_phases(GGML_V3_OP_FLASH_ATTN, 1, 4 * (4 + 16), [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_flash_attn(p, out); });
    // A softmax over a single key gives the weight 1 without rounding, hence the exact comparison.
    // Value column 0 is every N-th element of v: d = 3 reads element 12.
    for (int64_t d = 0; d < D; ++d) EXPECT_EQ(get(out, d), get(v, d * N));
    // The mask parameter may be 0 or 1 only; 2 has to stop the kernel.
    ggml_v3_set_op_params_i32(out, 0, 2);
    // Built by hand as thread 0 of 1 without work memory, which is enough because the check aborts
    // before any is needed.
    ggml_v3_compute_params p = { GGML_V3_TASK_COMPUTE, 0, 1, 0, nullptr };
    EXPECT_DEATH(ggml_v3_compute_forward_flash_attn(&p, out), "GGML_V3_ASSERT: .*t == 0 \\|\\| t == 1");
}

// Two layers with GELU between, each row on its own; one pair of weight matrices serves every
// plane of a (the constructor lets b0 divide a in dimensions 2 and 3), so the rows of a
// [D, N, 2, 2] input all go through the same two layers.
TEST_F(KernelTest, FlashFeedForwardIsTwoLayersWithGelu) {
    const int64_t D = 8, M = 12, N = 3;
    // Plane counts for dimensions 2 and 3 of the input, then how to run: the five tensors take the
    // seeds from seed to seed + 4, so no two of them are filled from the same one.
    struct Case {
        int64_t planes2, planes3;
        int     threads, seed;
    };
    for (const Case c : { Case{ 1, 1, 2, 7 }, Case{ 2, 2, 3, 24 } }) {
        SCOPED_TRACE(c.planes2 * c.planes3);
        ggml_v3_tensor * af = tensor(GGML_V3_TYPE_F32, { D, N, c.planes2, c.planes3 });
        ggml_v3_tensor * b0f = tensor(GGML_V3_TYPE_F32, { D, M });
        ggml_v3_tensor * c0f = tensor(GGML_V3_TYPE_F32, { M, D });
        ggml_v3_tensor * b1 = tensor(GGML_V3_TYPE_F32, { M });
        ggml_v3_tensor * c1 = tensor(GGML_V3_TYPE_F32, { D });
        fill(af, c.seed);
        fill(b0f, c.seed + 1);
        fill(c0f, c.seed + 2);
        fill(b1, c.seed + 3);
        fill(c1, c.seed + 4);
        ggml_v3_tensor * out = tensor(GGML_V3_TYPE_F32, { D, N, c.planes2, c.planes3 });
        // The sources go in the order a, b0, b1, c0, c1. Input and weights are halves, while the
        // two biases stay F32.
        out->src[0] = to_f16(*this, ctx_, af);
        out->src[1] = to_f16(*this, ctx_, b0f);
        out->src[2] = b1;
        out->src[3] = to_f16(*this, ctx_, c0f);
        out->src[4] = c1;
        // 4 * (2 * 12 + 16) = 160 bytes for each thread, independent of the number of rows.
        run_phases(GGML_V3_OP_FLASH_FF, c.threads, 4 * (2 * M + 16) * c.threads,
                   [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_flash_ff(p, out); });
        // r runs on through all planes, 3 rows in the first case and 12 in the second, while
        // weights and biases are indexed without it; this is what sharing them means.
        for (int64_t r = 0; r < N * c.planes2 * c.planes3; ++r) {
            std::vector<double> hidden(M);
            for (int64_t m = 0; m < M; ++m) {
                double s = get(b1, m);
                for (int64_t d = 0; d < D; ++d) s += double(get(out->src[1], m * D + d)) * get(out->src[0], r * D + d);
                // The hidden sum is rounded to half before the activation and the activation's
                // result once more, as the hidden row is kept at half precision.
                const double x = half(float(s));
                // The tanh approximation of GELU, where 0.7978845608 is sqrt(2 / pi). It gives 0
                // at x = 0 and nears x for large positive x.
                hidden[m] = half(float(0.5 * x * (1 + std::tanh(0.7978845608 * (x + 0.044715 * x * x * x)))));
            }
            for (int64_t d = 0; d < D; ++d) {
                double o = get(c1, d);
                for (int64_t m = 0; m < M; ++m) o += double(get(out->src[3], d * M + m)) * hidden[m];
                ASSERT_NEAR(get(out, r * D + d), o, 2e-2) << r << " " << d;
            }
        }
    }
}

// The gradients of sum(attention(q, k, v) · d) against central differences of the reference.
TEST_F(KernelTest, FlashAttnBackIsTheGradientOfAttention) {
    // Both query heads share the one key and value head, so the gradients of k and v must add up
    // contributions from two heads.
    const int64_t D = 4, N = 2, M = 3, Hq = 2, Hk = 1;
    ggml_v3_tensor * q = tensor(GGML_V3_TYPE_F32, { D, N, Hq });
    ggml_v3_tensor * k = tensor(GGML_V3_TYPE_F32, { D, M, Hk });
    ggml_v3_tensor * v = tensor(GGML_V3_TYPE_F32, { M, D, Hk });
    ggml_v3_tensor * d = tensor(GGML_V3_TYPE_F32, { D, N, Hq });
    fill(q, 12);
    fill(k, 13);
    fill(v, 14);
    fill(d, 15);
    for (bool masked : { true, false }) {
        const int64_t nq = D * N * Hq, nk = D * M * Hk, nv = M * D * Hk;
        // The result is one flat tensor with the gradients of q, k and v in a row, the first two
        // padded to multiples of 4. Here that gives 16 + 12 + 12 = 40 elements, with parts
        // starting at 0, 16 and 28.
        ggml_v3_tensor * grad = tensor(GGML_V3_TYPE_F32, { GGML_V3_PAD(nq, 4) + GGML_V3_PAD(nk, 4) + nv });
        grad->src[0] = q;
        grad->src[1] = k;
        grad->src[2] = v;
        grad->src[3] = d;
        ggml_v3_set_op_params_i32(grad, 0, masked);
        // Has to run before the differences below, which change q, k and v in place for a while.
        run_phases(GGML_V3_OP_FLASH_ATTN_BACK, 2, 8 * 2 * (8 + 16) * 2,
                   [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_flash_attn_back(p, grad); });
        // Captures the tensors by reference and recomputes the attention on each call, so it sees
        // whatever value was just changed. It sums in double, since the difference of two nearly
        // equal losses would drown in float rounding.
        auto loss = [&] {
            const std::vector<double> o = attention_ref(q, k, v, masked);
            double l = 0;
            for (size_t i = 0; i < o.size(); ++i) l += o[i] * get(d, int64_t(i));
            return l;
        };
        const struct {
            ggml_v3_tensor * t;
            int64_t offset, n;
        } parts[] = { { q, 0, nq }, { k, GGML_V3_PAD(nq, 4), nk }, { v, GGML_V3_PAD(nq, 4) + GGML_V3_PAD(nk, 4), nv } };
        // Moves one input element up and down by 1e-3 and divides the change by the whole
        // distance, 2e-3. The element is put back before the next one, or later derivatives would
        // be taken at a shifted point and the second mask round would start from altered inputs.
        for (const auto & part : parts) {
            for (int64_t i = 0; i < part.n; ++i) {
                const float x = get(part.t, i);
                set(part.t, i, x + 1e-3f);
                const double up = loss();
                set(part.t, i, x - 1e-3f);
                const double down = loss();
                set(part.t, i, x);
                EXPECT_NEAR(get(grad, part.offset + i), (up - down) / 2e-3, 1e-3) << masked << " " << part.offset << " " << i;
            }
        }
    }
}

} // namespace
