// The double-precision reference encoder (see clip_reference.h). Sequences are row-major
// [positions][width]; ggml matrices [n_in, n_out] are read as W[o * n_in + i].
#include "clip_reference.h"

#include <cmath>

namespace {

using vec = std::vector<double>;

// Copies a tensor's elements, in storage order, into doubles. The data must be contiguous and
// readable by the host, since it is read straight through t->data.
vec values(const ggml_tensor * t) {
    const int64_t n = ggml_nelements(t);
    vec           out(static_cast<size_t>(n));
    if (t->type == GGML_TYPE_F32) {
        const float * src = static_cast<const float *>(t->data);
        for (int64_t i = 0; i < n; i++) {
            out[size_t(i)] = src[i];
        }
        return out;
    }
    // Other types are decoded one row at a time with ggml's own converter: quantised blocks lie
    // within a row, so the byte offset has to come from ggml_row_size and not from an element
    // size.
    std::vector<float> row(size_t(t->ne[0]));
    const auto         to_float = ggml_internal_get_type_traits(t->type).to_float;
    const size_t       row_size = ggml_row_size(t->type, t->ne[0]);
    for (int64_t r = 0; r < n / t->ne[0]; r++) {
        to_float(static_cast<const char *>(t->data) + size_t(r) * row_size, row.data(), t->ne[0]);
        for (int64_t i = 0; i < t->ne[0]; i++) {
            out[size_t(r * t->ne[0] + i)] = row[size_t(i)];
        }
    }
    return out;
}

// A sequence of n rows of d values.
struct seq {
    // Row-major storage: with d = 4, at(2, 1) is v[9]. Everything starts at zero, which lets
    // callers accumulate into a new sequence.
    int64_t n = 0, d = 0;
    vec     v;
    seq(int64_t n_, int64_t d_) : n(n_), d(d_), v(size_t(n_ * d_), 0.0) {}
    double &       at(int64_t r, int64_t c) { return v[size_t(r * d + c)]; }
    double         at(int64_t r, int64_t c) const { return v[size_t(r * d + c)]; }
};

// Applies y = W x + b to each row on its own. The width of x must equal w->ne[0]; the result is
// w->ne[1] wide. A null b counts as a zero bias.
seq linear(const seq & x, const ggml_tensor * w, const ggml_tensor * b) {
    const vec     W     = values(w);
    const int64_t n_in  = w->ne[0];
    const int64_t n_out = w->ne[1];
    const vec     B     = b != nullptr ? values(b) : vec(size_t(n_out), 0.0);
    seq           y(x.n, n_out);
    for (int64_t r = 0; r < x.n; r++) {
        for (int64_t o = 0; o < n_out; o++) {
            double s = B[size_t(o)];
            for (int64_t i = 0; i < n_in; i++) {
                s += W[size_t(o * n_in + i)] * x.at(r, i);
            }
            y.at(r, o) = s;
        }
    }
    return y;
}

// Layer normalisation over the values of one row, then a scale and shift per column. Both w and b
// are required here, unlike the bias of linear.
seq norm(const seq & x, const ggml_tensor * w, const ggml_tensor * b, double eps) {
    const vec W = values(w), B = values(b);
    seq       y(x.n, x.d);
    for (int64_t r = 0; r < x.n; r++) {
        double mean = 0, var = 0;
        for (int64_t c = 0; c < x.d; c++) {
            mean += x.at(r, c);
        }
        mean /= double(x.d);
        for (int64_t c = 0; c < x.d; c++) {
            var += (x.at(r, c) - mean) * (x.at(r, c) - mean);
        }
        // The variance is divided by d, not d - 1, and eps goes inside the square root. A row {1,
        // 3} has mean 2 and variance 1, so it becomes about {-1, 1} before scale and shift.
        var /= double(x.d);
        for (int64_t c = 0; c < x.d; c++) {
            y.at(r, c) = (x.at(r, c) - mean) / std::sqrt(var + eps) * W[size_t(c)] + B[size_t(c)];
        }
    }
    return y;
}

// The tanh approximation of GELU, not the exact form with erf; the two differ slightly, which
// matters when results are compared closely.
double gelu(double x) {
    return 0.5 * x * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (x + 0.044715 * x * x * x)));
}
// The input times a logistic sigmoid of 1.702 x: a different curve from gelu, so block has to pick
// the one the model's flag asks for.
double gelu_quick(double x) {
    return x / (1.0 + std::exp(-1.702 * x));
}
// A straight line clamped to 0 .. 1: -3 gives 0, 0 gives 0.5 and 3 gives 1.
double hardsigmoid(double x) {
    return std::fmin(1.0, std::fmax(0.0, (x + 3.0) / 6.0));
}

template <class F>
seq map(seq x, F f) {
    for (double & v : x.v) {
        v = f(v);
    }
    return x;
}

// Adds element by element into its own copy of a, so the caller's sequence is unchanged. Both must
// have the same shape; the loop runs over the size of a without checking b.
seq add(seq a, const seq & b) {
    for (size_t i = 0; i < a.v.size(); i++) {
        a.v[i] += b.v[i];
    }
    return a;
}

// Multi-head self-attention without a mask: every position attends to all positions, itself
// included. Each head works on its own slice of d_head columns, so with width 8 and 2 heads, head
// 1 uses columns 4 to 7. The width must divide evenly by n_head, or the last columns of O stay
// zero.
seq attention(const clip_context & ctx, const clip_layer & l, const seq & x) {
    const int64_t n_head = ctx.hparams.n_head;
    const int64_t d_head = x.d / n_head;
    const seq     Q = linear(x, l.q_w, l.q_b), K = linear(x, l.k_w, l.k_b), V = linear(x, l.v_w, l.v_b);
    seq           O(x.n, x.d);
    vec           a(size_t(x.n));
    for (int64_t h = 0; h < n_head; h++) {
        for (int64_t i = 0; i < x.n; i++) {
            // Starting at minus infinity lets the maximum be right even when all scores are
            // negative.
            double top = -INFINITY;
            for (int64_t j = 0; j < x.n; j++) {
                double s = 0;
                for (int64_t k = 0; k < d_head; k++) {
                    s += Q.at(i, h * d_head + k) * K.at(j, h * d_head + k);
                }
                a[size_t(j)] = s / std::sqrt(double(d_head));
                top          = std::fmax(top, a[size_t(j)]);
            }
            double sum = 0;
            for (double & v : a) {
                // Subtracting the largest score leaves the softmax unchanged, but makes the
                // largest term exp(0) = 1. The exponentials then can't overflow and the sum can't
                // be zero.
                v = std::exp(v - top);
                sum += v;
            }
            for (int64_t k = 0; k < d_head; k++) {
                double o = 0;
                for (int64_t j = 0; j < x.n; j++) {
                    o += a[size_t(j)] / sum * V.at(j, h * d_head + k);
                }
                O.at(i, h * d_head + k) = o;
            }
        }
    }
    return linear(O, l.o_w, l.o_b);
}

// A pre-norm transformer layer: the normalised input goes through attention and is added back to
// x, then the same happens with the feed-forward part on x2.
seq block(const clip_context & ctx, const clip_layer & l, const seq & x) {
    const double eps = ctx.hparams.eps;
    const seq    x2  = add(attention(ctx, l, norm(x, l.ln_1_w, l.ln_1_b, eps)), x);
    // ff_down is the first matrix applied and ff_up the second, whatever the names suggest. ff_up
    // has to bring the width back to that of x2 for the final sum.
    seq          f   = linear(norm(x2, l.ln_2_w, l.ln_2_b, eps), l.ff_down_w, l.ff_down_b);
    f = ctx.use_gelu ? map(f, gelu) : map(f, gelu_quick);
    return add(linear(f, l.ff_up_w, l.ff_up_b), x2);
}

// ---- the convolutional projectors, on grids [c][y][x] ----

struct grid {
    // Channel planes follow one another, each stored row by row: with h = w = 24, cell (x 1, y 2)
    // of channel 1 is v[(24 + 2) * 24 + 1] = v[625].
    int64_t c = 0, h = 0, w = 0;
    vec     v;
    grid(int64_t c_, int64_t h_, int64_t w_) : c(c_), h(h_), w(w_), v(size_t(c_ * h_ * w_), 0.0) {}
    double & at(int64_t k, int64_t y, int64_t x) { return v[size_t((k * h + y) * w + x)]; }
    double   at(int64_t k, int64_t y, int64_t x) const { return v[size_t((k * h + y) * w + x)]; }
};

// Rows p = y * side + x of m become cells (x, y).
grid to_grid(const seq & m, int64_t side) {
    grid g(m.d, side, side);
    for (int64_t k = 0; k < m.d; k++) {
        for (int64_t p = 0; p < m.n; p++) {
            // With side 24, row 25 lands at y = 1, x = 1. m must hold no more than side * side
            // rows.
            g.at(k, p / side, p % side) = m.at(p, k);
        }
    }
    return g;
}

// Cells back to rows, token x + w * y.
seq to_rows(const grid & g) {
    seq s(g.h * g.w, g.c);
    for (int64_t k = 0; k < g.c; k++) {
        for (int64_t y = 0; y < g.h; y++) {
            for (int64_t x = 0; x < g.w; x++) {
                s.at(y * g.w + x, k) = g.at(k, y, x);
            }
        }
    }
    return s;
}

// Undoes to_rows for any h by w, where to_grid handles only squares; s must have h * w rows.
grid from_rows(const seq & s, int64_t h, int64_t w) {
    grid g(s.d, h, w);
    for (int64_t k = 0; k < s.d; k++) {
        for (int64_t t = 0; t < s.n; t++) {
            g.at(k, t / w, t % w) = s.at(t, k);
        }
    }
    return g;
}

// 3 x 3 depthwise convolution, padding 1.
grid dwconv(const grid & in, const ggml_tensor * kernel, int64_t stride) {
    const vec     K  = values(kernel);
    // The padding adds one cell on each side: an input of 24 gives 24 with stride 1, and (24 + 2 -
    // 3) / 2 + 1 = 12 with stride 2, where the division rounds down.
    const int64_t oh = (in.h + 2 - 3) / stride + 1, ow = (in.w + 2 - 3) / stride + 1;
    grid          out(in.c, oh, ow);
    for (int64_t k = 0; k < in.c; k++) {
        for (int64_t y = 0; y < oh; y++) {
            for (int64_t x = 0; x < ow; x++) {
                double s = 0;
                for (int64_t ky = 0; ky < 3; ky++) {
                    for (int64_t kx = 0; kx < 3; kx++) {
                        const int64_t iy = y * stride + ky - 1, ix = x * stride + kx - 1;
                        // Cells outside the grid count as zero and are skipped, so the corner
                        // output uses only 4 of the 9 weights.
                        if (iy >= 0 && iy < in.h && ix >= 0 && ix < in.w) {
                            // Depthwise: channel k is filtered by its own 9 weights alone, and
                            // channels aren't mixed.
                            s += K[size_t(k * 9 + ky * 3 + kx)] * in.at(k, iy, ix);
                        }
                    }
                }
                out.at(k, y, x) = s;
            }
        }
    }
    return out;
}

// Normalises across the channels of each cell, not across a plane; going through rows puts a
// cell's channels side by side for the sequence version.
grid norm(const grid & g, const ggml_tensor * w, const ggml_tensor * b, double eps) {
    return from_rows(norm(to_rows(g), w, b, eps), g.h, g.w);
}

// Depthwise convolution, norm and activation, then a gate per channel, then a 1 x 1 convolution
// and norm. The last block halves the grid with stride 2 and has no residual sum; the other keeps
// the size and adds its input.
grid ldp_block(const clip_context & ctx, const clip_ldp_block & blk, const grid & g, bool is_last) {
    const double eps = ctx.hparams.eps;
    grid         hs  = norm(dwconv(g, blk.dw_w, is_last ? 2 : 1), blk.dw_norm_w, blk.dw_norm_b, eps);
    for (double & v : hs.v) {
        // The input times its hard sigmoid is the hard-swish activation.
        v = v * hardsigmoid(v);
    }
    // One value per channel, the mean over the whole grid. The two linear steps below turn these
    // means into gates between 0 and 1, so they must be complete before hs is scaled.
    seq s(1, hs.c);
    for (int64_t k = 0; k < hs.c; k++) {
        for (int64_t y = 0; y < hs.h; y++) {
            for (int64_t x = 0; x < hs.w; x++) {
                s.at(0, k) += hs.at(k, y, x) / double(hs.h * hs.w);
            }
        }
    }
    s = map(linear(s, blk.fc1_w, blk.fc1_b), [](double v) { return std::fmax(v, 0.0); });
    s = map(linear(s, blk.fc2_w, blk.fc2_b), hardsigmoid);
    for (int64_t k = 0; k < hs.c; k++) {
        for (int64_t y = 0; y < hs.h; y++) {
            for (int64_t x = 0; x < hs.w; x++) {
                hs.at(k, y, x) *= s.at(0, k);
            }
        }
    }
    // A 1 x 1 convolution is the same as a linear map over each cell's channels, so it runs on
    // rows. There is no bias.
    const grid t = from_rows(norm(linear(to_rows(hs), blk.pw_w, nullptr), blk.pw_norm_w, blk.pw_norm_b, eps), hs.h, hs.w);
    if (is_last) {
        return t;
    }
    // The sum runs over the raw storage, which works because stride 1 leaves t with the height and
    // width of g; the channel count must match too.
    grid out = g;
    for (size_t i = 0; i < out.v.size(); i++) {
        out.v[i] += t.v[i];
    }
    return out;
}

// Maps the patch rows to the projector's output rows. The two MLP kinds keep the number of rows;
// the two LDP kinds expect 576 rows (24 x 24) and return 144 (12 x 12).
seq projector(const clip_context & ctx, const seq & x) {
    const double eps = ctx.hparams.eps;
    switch (ctx.projector) {
        case PROJECTOR_MLP:
            return linear(map(linear(x, ctx.mm_0_w, ctx.mm_0_b), gelu), ctx.mm_2_w, ctx.mm_2_b);
        case PROJECTOR_MLP_NORM: {
            seq y = map(norm(linear(x, ctx.mm_0_w, ctx.mm_0_b), ctx.mm_1_w, ctx.mm_1_b, eps), gelu);
            return norm(linear(y, ctx.mm_3_w, ctx.mm_3_b), ctx.mm_4_w, ctx.mm_4_b, eps);
        }
        case PROJECTOR_LDP: {
            const seq m = linear(map(linear(x, ctx.mm_model_mlp_1_w, ctx.mm_model_mlp_1_b), gelu), ctx.mm_model_mlp_3_w,
                                 ctx.mm_model_mlp_3_b);
            // The first block keeps the 24 x 24 grid, the second reduces it to 12 x 12.
            const grid g = ldp_block(ctx, ctx.mm_model_block_1, to_grid(m, 24), false);
            return to_rows(ldp_block(ctx, ctx.mm_model_block_2, g, true));
        }
        case PROJECTOR_LDPV2: {
            const seq m = linear(map(linear(x, ctx.mm_model_mlp_0_w, ctx.mm_model_mlp_0_b), gelu), ctx.mm_model_mlp_2_w,
                                 ctx.mm_model_mlp_2_b);
            const grid g = to_grid(m, 24);
            grid       p(g.c, 12, 12);
            for (int64_t k = 0; k < g.c; k++) {
                for (int64_t y = 0; y < 12; y++) {
                    for (int64_t xx = 0; xx < 12; xx++) {
                        // Average pooling over 2 x 2 cells without overlap: output (0, 1) takes
                        // rows 0 and 1, columns 2 and 3.
                        p.at(k, y, xx) = (g.at(k, 2 * y, 2 * xx) + g.at(k, 2 * y, 2 * xx + 1) + g.at(k, 2 * y + 1, 2 * xx) +
                                          g.at(k, 2 * y + 1, 2 * xx + 1)) / 4.0;
                    }
                }
            }
            grid      e    = dwconv(p, ctx.mm_model_peg_0_w, 1);
            const vec bias = values(ctx.mm_model_peg_0_b);
            for (int64_t k = 0; k < e.c; k++) {
                for (int64_t y = 0; y < 12; y++) {
                    for (int64_t xx = 0; xx < 12; xx++) {
                        // The pooled input is added back to its own convolution, so p has to stay
                        // unchanged until here.
                        e.at(k, y, xx) += bias[size_t(k)] + p.at(k, y, xx);
                    }
                }
            }
            return to_rows(e);
        }
        // An unknown projector kind gives an empty result, not an error, so a comparison should
        // check the size as well.
        default: return seq(0, 0);
    }
}

}  // namespace

std::vector<double> clip_reference_encode(const clip_context & ctx, const clip_image_f32 & img) {
    const clip_vision_hparams & hp = ctx.hparams;
    // A size of 336 with patches of 14 gives side 24 and 576 patches. The image must be S by S:
    // pixels are addressed with S as the row length, not with the image's own width.
    const int64_t S = hp.image_size, P = hp.patch_size, side = S / P, n_patch = side * side, D = hp.hidden_size;
    // With a class embedding, row 0 belongs to it and patch p sits in row p + 1; otherwise patch p
    // is row p.
    const int64_t first = ctx.has_class_embd ? 1 : 0;

    // Patch convolution; kernel [KW, KH, 3, D].
    const vec K = values(ctx.patch_embeddings);
    seq       x(n_patch + first, D);
    for (int64_t p = 0; p < n_patch; p++) {
        const int64_t py = p / side, px = p % side;
        for (int64_t o = 0; o < D; o++) {
            double s = 0;
            for (int64_t c = 0; c < 3; c++) {
                for (int64_t ky = 0; ky < P; ky++) {
                    for (int64_t kx = 0; kx < P; kx++) {
                        const int64_t iy = py * P + ky, ix = px * P + kx;
                        // The kernel stores whole colour planes, while the image interleaves its
                        // three channels per pixel, hence the two different index orders.
                        s += K[size_t(((o * 3 + c) * P + ky) * P + kx)] * img.values[size_t(3 * (iy * S + ix) + c)];
                    }
                }
            }
            x.at(first + p, o) = s;
        }
    }
    if (ctx.has_patch_bias) {
        const vec b = values(ctx.patch_bias);
        for (int64_t p = 0; p < n_patch; p++) {
            for (int64_t o = 0; o < D; o++) {
                x.at(first + p, o) += b[size_t(o)];
            }
        }
    }
    if (ctx.has_class_embd) {
        const vec c = values(ctx.class_embedding);
        for (int64_t o = 0; o < D; o++) {
            x.at(0, o) = c[size_t(o)];
        }
    }
    // Added only after the class row is filled, because that row has a position too: entry 0 when
    // it exists.
    const vec pos = values(ctx.position_embeddings);
    for (int64_t t = 0; t < x.n; t++) {
        for (int64_t o = 0; o < D; o++) {
            x.at(t, o) += pos[size_t(t * D + o)];
        }
    }

    if (ctx.has_pre_ln) {
        x = norm(x, ctx.pre_ln_w, ctx.pre_ln_b, hp.eps);
    }
    // The last layer is left out: with n_layer = 3 only layers 0 and 1 run, so the features come
    // from the layer before the last.
    for (int il = 0; il + 1 < hp.n_layer; il++) {
        x = block(ctx, ctx.layers[size_t(il)], x);
    }
    if (ctx.has_post_ln) {
        x = norm(x, ctx.post_ln_w, ctx.post_ln_b, hp.eps);
    }

    // Drops the class row, as the projector takes patches only and the grid projectors rely on row
    // 0 being the top left patch.
    seq patches(n_patch, D);
    for (int64_t p = 0; p < n_patch; p++) {
        for (int64_t o = 0; o < D; o++) {
            patches.at(p, o) = x.at(first + p, o);
        }
    }
    return projector(ctx, patches).v;
}

// Fills an interleaved three-channel image with a sine wave, so equal arguments give equal pixels
// and values stay within -1.8 .. 1.8.
clip_image_f32 clip_test_image(int size, int variant) {
    clip_image_f32 img;
    img.width  = size;
    img.height = size;
    img.values.resize(size_t(size) * size_t(size) * 3);
    for (int y = 0; y < size; y++) {
        for (int x = 0; x < size; x++) {
            for (int c = 0; c < 3; c++) {
                // The steps along x and y differ and the y step grows with the channel, so swapped
                // axes or channels change the pixels. The variant shifts the phase to give another
                // image.
                img.values[size_t(3 * (y * size + x) + c)] =
                    float(1.8 * std::sin(0.37 * x + 0.23 * y * (c + 1) + 0.9 * c + 1.3 * variant));
            }
        }
    }
    return img;
}
