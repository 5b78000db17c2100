// The v2 copies with conversion, the additions and view updates, the causal masks and RoPE
// against plain references. Copies and masks are exact; F16 results are the nearest half; RoPE
// agrees with a double-precision rotation to about 1e-5 of the values' scale.
#include "v2-test-context.h"

#include <cmath>
#include <cstdlib>
#include <unistd.h>
#include <vector>

namespace {

struct V2Copy : testing::Test {
    v2_context_ptr ctx = make_v2_context(1 << 22);

    ggml_v2_tensor * iota(enum ggml_v2_type type, int64_t ne0, int64_t ne1) {
        ggml_v2_tensor * t = ggml_v2_new_tensor_2d(ctx.get(), type, ne0, ne1);
        for (int i = 0; i < ne0 * ne1; ++i) {
            ggml_v2_set_f32_1d(t, i, 0.1f * static_cast<float>(i) - 1.0f);
        }
        return t;
    }
};

} // namespace

TEST_F(V2Copy, TransposedF32IntoContiguousF16) {
    ggml_v2_tensor * src = iota(GGML_V2_TYPE_F32, 4, 3);
    ggml_v2_tensor * tv  = ggml_v2_transpose(ctx.get(), src); // extents (3, 4), nb00 = 16
    ggml_v2_tensor * dst = ggml_v2_new_tensor_2d(ctx.get(), GGML_V2_TYPE_F16, 3, 4);
    for (int n_threads : { 1, 3 }) {
        ggml_v2_set_zero(dst);
        compute(ctx.get(), ggml_v2_cpy(ctx.get(), tv, dst), n_threads);
        for (int i1 = 0; i1 < 4; ++i1) {
            for (int i0 = 0; i0 < 3; ++i0) {
                EXPECT_EQ(static_cast<ggml_v2_fp16_t *>(dst->data)[i1 * 3 + i0],
                          ggml_v2_fp32_to_fp16(ggml_v2_get_f32_1d(src, i0 * 4 + i1)));
            }
        }
    }
}

TEST_F(V2Copy, IntoAStridedViewInRowMajorOrder) {
    ggml_v2_tensor * src   = iota(GGML_V2_TYPE_F16, 6, 2);
    ggml_v2_tensor * cache = ggml_v2_new_tensor_1d(ctx.get(), GGML_V2_TYPE_F16, 32);
    ggml_v2_set_f32(cache, 9.0f);
    ggml_v2_tensor * view = ggml_v2_view_2d(ctx.get(), cache, 4, 3, 16, 0); // rows of 8 halves, 4 used
    for (int n_threads : { 1, 2 }) {
        compute(ctx.get(), ggml_v2_cpy(ctx.get(), src, view), n_threads);
        for (int r = 0; r < 3; ++r) {
            for (int i = 0; i < 8; ++i) {
                const float want = i < 4 ? ggml_v2_get_f32_1d(src, r * 4 + i) : 9.0f;
                EXPECT_EQ(ggml_v2_get_f32_1d(cache, r * 8 + i), want) << r << "," << i;
            }
        }
    }
    // F32 into a same-shaped F32 tensor of another shape is a plain copy.
    ggml_v2_tensor * a   = iota(GGML_V2_TYPE_F32, 6, 4);
    ggml_v2_tensor * b   = ggml_v2_new_tensor_2d(ctx.get(), GGML_V2_TYPE_F32, 8, 3);
    compute(ctx.get(), ggml_v2_cpy(ctx.get(), a, b), 4);
    EXPECT_EQ(values_of(a), values_of(b));
    ggml_v2_tensor * i32 = ggml_v2_new_tensor_2d(ctx.get(), GGML_V2_TYPE_I32, 6, 4);
    EXPECT_DEATH(compute(ctx.get(), ggml_v2_cpy(ctx.get(), ggml_v2_transpose(ctx.get(), a), ggml_v2_reshape_2d(ctx.get(), i32, 4, 6)), 1),
                 "GGML_V2_ASSERT: .*: false");
}

// A same-type copy whose destination has other extents than the source (a permuted source into a
// matrix of as many elements) lands src0's elements in its row-major order, inside dst.
TEST_F(V2Copy, PermutedSourceIntoOtherExtents) {
    ggml_v2_tensor * store = ggml_v2_new_tensor_3d(ctx.get(), GGML_V2_TYPE_F32, 3, 4, 5);
    for (int i = 0; i < 60; ++i) {
        ggml_v2_set_f32_1d(store, i, 0.25f * static_cast<float>(i) - 3.0f);
    }
    ggml_v2_tensor * src = ggml_v2_permute(ctx.get(), store, 0, 2, 1, 3); // extents (3, 5, 4)
    std::vector<float> want;
    for (int i2 = 0; i2 < 4; ++i2) {
        for (int i1 = 0; i1 < 5; ++i1) {
            for (int i0 = 0; i0 < 3; ++i0) {
                want.push_back(*reinterpret_cast<const float *>(static_cast<const char *>(src->data) + i0 * src->nb[0] +
                                                                i1 * src->nb[1] + i2 * src->nb[2]));
            }
        }
    }
    struct row {
        const char * name;
        int64_t      ne1;   // dst (3, ne1, 20 / ne1)
        int64_t      pitch; // floats per dst row in its store: 3 is contiguous
    };
    const row rows[] = { { "contiguous_matrix", 20, 3 }, { "contiguous_3d", 10, 3 }, { "strided_matrix", 20, 4 } };
    for (const row & r : rows) {
        const int64_t    ne2  = 20 / r.ne1;
        ggml_v2_tensor * back = ggml_v2_new_tensor_1d(ctx.get(), GGML_V2_TYPE_F32, r.pitch * 20);
        ggml_v2_tensor * tail = ggml_v2_new_tensor_1d(ctx.get(), GGML_V2_TYPE_F32, 256); // lies after back
        ggml_v2_set_f32(back, 7.0f);
        ggml_v2_set_f32(tail, 7.0f);
        const size_t     nb1 = static_cast<size_t>(r.pitch) * sizeof(float);
        ggml_v2_tensor * dst = ggml_v2_view_3d(ctx.get(), back, 3, r.ne1, ne2, nb1, nb1 * r.ne1, 0);
        for (int n_threads : { 1, 3 }) {
            compute(ctx.get(), ggml_v2_cpy(ctx.get(), src, dst), n_threads);
            for (int k = 0; k < 60; ++k) {
                const int64_t i0 = k % 3, i1 = (k / 3) % r.ne1, i2 = k / (3 * r.ne1);
                const float   got = *reinterpret_cast<const float *>(static_cast<const char *>(dst->data) + i0 * dst->nb[0] +
                                                                   i1 * dst->nb[1] + i2 * dst->nb[2]);
                ASSERT_EQ(got, want[k]) << r.name << " element " << k << " threads " << n_threads;
            }
            for (int i = 0; i < 256; ++i) {
                ASSERT_EQ(ggml_v2_get_f32_1d(tail, i), 7.0f) << r.name << " past dst, threads " << n_threads;
            }
        }
    }
}

TEST_F(V2Copy, AdditionsAndViewUpdates) {
    ggml_v2_tensor * h   = iota(GGML_V2_TYPE_F16, 8, 2);
    ggml_v2_tensor * f   = iota(GGML_V2_TYPE_F32, 8, 2);
    ggml_v2_tensor * sum = ggml_v2_add(ctx.get(), h, f);
    compute(ctx.get(), sum, 2);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(static_cast<ggml_v2_fp16_t *>(sum->data)[i],
                  ggml_v2_fp32_to_fp16(ggml_v2_get_f32_1d(h, i) + ggml_v2_get_f32_1d(f, i)));
    }
    ggml_v2_tensor * h1 = ggml_v2_add1(ctx.get(), h, ggml_v2_new_f32(ctx.get(), 2.0f));
    compute(ctx.get(), h1, 1);
    EXPECT_EQ(ggml_v2_get_f32_1d(h1, 3), ggml_v2_fp16_to_fp32(ggml_v2_fp32_to_fp16(ggml_v2_get_f32_1d(h, 3) + 2.0f)));
    EXPECT_DEATH(ggml_v2_add1(ctx.get(), f, ggml_v2_new_tensor_1d(ctx.get(), GGML_V2_TYPE_F32, 2)), "ggml_v2_is_scalar\\(b\\)");

    // ACC adds a 2 x 2 block at row 1, column 2 of a 8 x 2 matrix; SET writes it.
    ggml_v2_tensor * blk = iota(GGML_V2_TYPE_F32, 2, 2);
    ggml_v2_tensor * a   = iota(GGML_V2_TYPE_F32, 8, 3);
    ggml_v2_tensor * acc = ggml_v2_acc(ctx.get(), a, blk, 32, 64, 96, 4 * (8 + 2));
    ggml_v2_tensor * set = ggml_v2_set(ctx.get(), a, blk, 32, 64, 96, 4 * (8 + 2));
    compute(ctx.get(), acc, 2);
    compute(ctx.get(), set, 1);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 8; ++c) {
            const bool  in   = r >= 1 && r < 3 && c >= 2 && c < 4;
            const float base = ggml_v2_get_f32_1d(a, r * 8 + c);
            const float add  = in ? ggml_v2_get_f32_1d(blk, (r - 1) * 2 + (c - 2)) : 0.0f;
            EXPECT_EQ(ggml_v2_get_f32_1d(acc, r * 8 + c), base + add);
            EXPECT_EQ(ggml_v2_get_f32_1d(set, r * 8 + c), in ? add : base);
        }
    }
    // The view's last element is the last float of dst: accepted; one float further is not.
    ggml_v2_tensor * edge = ggml_v2_acc(ctx.get(), a, blk, 32, 64, 96, 4 * (8 + 6));
    compute(ctx.get(), edge, 1);
    ggml_v2_tensor * over = ggml_v2_acc(ctx.get(), a, blk, 32, 64, 96, 4 * (8 + 7));
    EXPECT_DEATH(compute(ctx.get(), over, 1), "offset \\+ \\(ne10 == 0 \\? 0 : ne10-1\\)\\*nb0 .* < ggml_v2_nbytes\\(dst\\)");
}

TEST_F(V2Copy, DiagonalMasks) {
    struct mask_case {
        int n_past;
        int masked; // entries set in a 4 x 4 matrix
    };
    for (const mask_case mc : { mask_case{ 0, 6 }, mask_case{ 2, 1 }, mask_case{ 4, 0 } }) {
        ggml_v2_tensor * x   = iota(GGML_V2_TYPE_F32, 4, 4);
        ggml_v2_tensor * inf = ggml_v2_diag_mask_inf(ctx.get(), x, mc.n_past);
        ggml_v2_tensor * zer = ggml_v2_diag_mask_zero_inplace(ctx.get(), iota(GGML_V2_TYPE_F32, 4, 4), mc.n_past);
        compute(ctx.get(), inf, 3);
        compute(ctx.get(), zer, 1);
        int masked = 0;
        for (int j = 0; j < 4; ++j) {
            for (int i = 0; i < 4; ++i) {
                const bool  m = i > mc.n_past + j;
                const float v = ggml_v2_get_f32_1d(inf, j * 4 + i);
                masked += m;
                EXPECT_EQ(v, m ? -INFINITY : ggml_v2_get_f32_1d(x, j * 4 + i));
                EXPECT_EQ(ggml_v2_get_f32_1d(zer, j * 4 + i), m ? 0.0f : ggml_v2_get_f32_1d(x, j * 4 + i));
            }
        }
        EXPECT_EQ(masked, mc.masked);
    }
}

// A step of no tokens writes its values transposed into the cache: an empty source whose rows
// have no elements, into a strided view whose rows are empty too. Nothing is written, on any
// thread count; the copy runs in a child first, so that a copy that never ends fails instead.
TEST_F(V2Copy, NoTokensIntoATransposedCacheViewWriteNothing) {
    struct empty_case {
        enum ggml_v2_type src, dst;
    };
    for (const empty_case ec : { empty_case{ GGML_V2_TYPE_F32, GGML_V2_TYPE_F16 }, empty_case{ GGML_V2_TYPE_F32, GGML_V2_TYPE_F32 },
                                 empty_case{ GGML_V2_TYPE_F16, GGML_V2_TYPE_F32 } }) {
        ggml_v2_tensor * cur   = ggml_v2_new_tensor_2d(ctx.get(), ec.src, 8, 0); // 8 channels, 0 tokens
        ggml_v2_tensor * cache = ggml_v2_new_tensor_1d(ctx.get(), ec.dst, 64);   // 8 channels of 8 positions
        ggml_v2_set_f32(cache, 9.0f);
        ggml_v2_tensor * view = ggml_v2_view_2d(ctx.get(), cache, 0, 8, 8 * ggml_v2_element_size(cache), 0);
        ASSERT_FALSE(ggml_v2_is_contiguous(view));
        ggml_v2_tensor * cpy = ggml_v2_cpy(ctx.get(), ggml_v2_transpose(ctx.get(), cur), view);
        for (int n_threads : { 1, 3 }) {
            EXPECT_EXIT(
                {
                    alarm(20);
                    compute(ctx.get(), cpy, n_threads);
                    std::exit(0);
                },
                testing::ExitedWithCode(0), "")
                << ec.src << " into " << ec.dst << " on " << n_threads;
            if (HasFailure()) {
                return; // the copy runs away: not in this process
            }
            compute(ctx.get(), cpy, n_threads);
            for (int i = 0; i < 64; ++i) {
                ASSERT_EQ(ggml_v2_get_f32_1d(cache, i), 9.0f) << i;
            }
        }
    }
}

// A negative n_past masks rows whole (every column lies right of n_past + j there), and nothing
// outside the matrix: it is a view into a larger tensor whose floats before it must stay.
TEST_F(V2Copy, DiagonalMasksWithANegativePastStayInsideTheMatrix) {
    struct mask_case {
        int n_past;
        int masked; // entries set in a 4 x 4 matrix
    };
    for (const mask_case mc : { mask_case{ -1, 10 }, mask_case{ -2, 13 }, mask_case{ -6, 16 } }) {
        for (bool zero : { false, true }) {
            ggml_v2_tensor * store = iota(GGML_V2_TYPE_F32, 20, 1);
            ggml_v2_tensor * x     = ggml_v2_view_2d(ctx.get(), store, 4, 4, 16, 4 * sizeof(float));
            ggml_v2_tensor * m     = zero ? ggml_v2_diag_mask_zero_inplace(ctx.get(), x, mc.n_past)
                                          : ggml_v2_diag_mask_inf_inplace(ctx.get(), x, mc.n_past);
            compute(ctx.get(), m, zero ? 1 : 3);
            for (int i = 0; i < 4; ++i) {
                EXPECT_EQ(ggml_v2_get_f32_1d(store, i), 0.1f * static_cast<float>(i) - 1.0f) << mc.n_past << " before " << i;
            }
            int masked = 0;
            for (int j = 0; j < 4; ++j) {
                for (int i = 0; i < 4; ++i) {
                    const float v    = ggml_v2_get_f32_1d(store, 4 + j * 4 + i);
                    const bool  want = i > mc.n_past + j;
                    masked += want;
                    EXPECT_EQ(v, want ? (zero ? 0.0f : -INFINITY) : 0.1f * static_cast<float>(4 + j * 4 + i) - 1.0f)
                        << mc.n_past << " row " << j << " column " << i;
                }
            }
            EXPECT_EQ(masked, mc.masked);
        }
    }
}

// An in-place mask on a 4-D view whose matrices of dimension 3 lie apart (a gap after every pair of
// matrices): each matrix is reached through both of its strides, and nothing in the gaps is written.
TEST_F(V2Copy, DiagonalMasksReachEveryMatrixOfA4DView) {
    const int64_t nc = 3, nr = 3, n2 = 2, n3 = 2, gap = 4;
    const size_t  nb1 = nc * sizeof(float), nb2 = nb1 * nr, nb3 = nb2 * n2 + gap * sizeof(float);
    const int64_t total = int64_t(nb3 / sizeof(float)) * n3;
    for (bool zero : { false, true }) {
        const int        n_past = 0;
        ggml_v2_tensor * store  = iota(GGML_V2_TYPE_F32, total, 1);
        ggml_v2_tensor * x      = ggml_v2_view_4d(ctx.get(), store, nc, nr, n2, n3, nb1, nb2, nb3, 0);
        ggml_v2_tensor * m      = zero ? ggml_v2_diag_mask_zero_inplace(ctx.get(), x, n_past)
                                       : ggml_v2_diag_mask_inf_inplace(ctx.get(), x, n_past);
        compute(ctx.get(), m, 2);
        std::vector<bool> want_masked(size_t(total), false);
        for (int64_t k3 = 0; k3 < n3; ++k3) {
            for (int64_t k2 = 0; k2 < n2; ++k2) {
                for (int64_t j = 0; j < nr; ++j) {
                    for (int64_t i = n_past + j + 1; i < nc; ++i) {
                        want_masked[size_t((k3 * nb3 + k2 * nb2 + j * nb1) / sizeof(float) + size_t(i))] = true;
                    }
                }
            }
        }
        for (int64_t e = 0; e < total; ++e) {
            const float kept = 0.1f * static_cast<float>(e) - 1.0f;
            EXPECT_EQ(ggml_v2_get_f32_1d(store, int(e)), want_masked[size_t(e)] ? (zero ? 0.0f : -INFINITY) : kept)
                << (zero ? "zero" : "inf") << " mask, float " << e;
        }
    }
}

namespace {

// Pairs (i0, i0 + step) of the first n_dims values rotated by position * 10000^(-2k/n_dims) for the
// k-th pair; the rest of the row as it was.
std::vector<double> rope_ref(const std::vector<float> & x, int ne0, int ne1, int ne2, int n_past, int n_dims, int mode) {
    std::vector<double> y(x.begin(), x.end());
    const double        scale = std::pow(10000.0, -2.0 / n_dims);
    for (int i2 = 0; i2 < ne2; ++i2) {
        if ((mode & 1) && i2 < n_past) {
            continue;
        }
        const double pos = (mode & 1) ? i2 : n_past + i2;
        for (int i1 = 0; i1 < ne1; ++i1) {
            const int base  = (i2 * ne1 + i1) * ne0;
            double    theta = pos;
            auto      rot   = [&](int a, int b) {
                const double x0 = x[base + a], x1 = x[base + b];
                y[base + a]     = x0 * std::cos(theta) - x1 * std::sin(theta);
                y[base + b]     = x0 * std::sin(theta) + x1 * std::cos(theta);
                theta *= scale;
            };
            if (mode & 2) {
                for (int ic = 0; ic < n_dims; ic += 2) {
                    rot(ic / 2, ic / 2 + n_dims / 2);
                }
            } else {
                for (int i0 = 0; i0 < n_dims; i0 += 2) {
                    rot(i0, i0 + 1);
                }
            }
        }
    }
    return y;
}

} // namespace

TEST_F(V2Copy, RopeModesAgainstTheRotation) {
    struct rope_case {
        int mode, n_past, n_dims;
    };
    for (const rope_case rc : { rope_case{ 0, 3, 8 }, rope_case{ 0, 0, 2 }, rope_case{ 1, 3, 8 }, rope_case{ 2, 5, 4 },
                                rope_case{ 2, 1, 8 } }) {
        const int        ne0 = 8, ne1 = 3, ne2 = 5;
        ggml_v2_tensor * x   = ggml_v2_new_tensor_3d(ctx.get(), GGML_V2_TYPE_F32, ne0, ne1, ne2);
        fill_random(x, 9);
        const std::vector<float> x0 = values_of(x);
        for (int n_threads : { 1, 4 }) {
            ggml_v2_tensor * y = ggml_v2_rope(ctx.get(), x, rc.n_past, rc.n_dims, rc.mode);
            ggml_v2_set_zero(y);
            compute(ctx.get(), y, n_threads);
            const std::vector<double> want = rope_ref(x0, ne0, ne1, ne2, rc.n_past, rc.n_dims, rc.mode);
            for (int i = 0; i < ne0 * ne1 * ne2; ++i) {
                const bool skipped = (rc.mode & 1) && i / (ne0 * ne1) < rc.n_past;
                if (skipped) {
                    EXPECT_EQ(static_cast<float *>(y->data)[i], 0.0f); // left unwritten
                } else {
                    EXPECT_NEAR(static_cast<float *>(y->data)[i], want[i], 2e-5) << "mode " << rc.mode << " element " << i;
                }
            }
            // The gradient rotates back.
            ggml_v2_tensor * back = ggml_v2_rope_back(ctx.get(), y, rc.n_past, rc.n_dims, rc.mode);
            ggml_v2_set_zero(back);
            compute(ctx.get(), back, n_threads);
            for (int i = 0; i < ne0 * ne1 * ne2; ++i) {
                const bool skipped = (rc.mode & 1) && i / (ne0 * ne1) < rc.n_past;
                EXPECT_NEAR(static_cast<float *>(back->data)[i], skipped ? 0.0f : x0[i], 1e-5);
            }
        }
    }
    ggml_v2_tensor * x = ggml_v2_new_tensor_2d(ctx.get(), GGML_V2_TYPE_F32, 8, 2);
    EXPECT_DEATH(compute(ctx.get(), ggml_v2_rope(ctx.get(), x, 0, 3, 0), 1), "n_dims % 2 == 0");
    EXPECT_DEATH(compute(ctx.get(), ggml_v2_rope(ctx.get(), x, 0, 10, 0), 1), "n_dims <= ne0");
}

// Sources given as transposed views (elements a row stride apart): the half rows of ROPE and the
// rows of ROPE_BACK are rotated as their packed copies are, both members of every pair read at the
// source's element stride.
TEST_F(V2Copy, RopeOfTransposedSources) {
    const int ne0 = 8, ne1 = 3;
    struct rope_case {
        const char * name;
        ggml_v2_type type;
        bool         back;
        int          mode;
    };
    const rope_case cases[] = {
        { "f16_normal", GGML_V2_TYPE_F16, false, 0 }, { "f16_neox", GGML_V2_TYPE_F16, false, 2 },
        { "back_f32_normal", GGML_V2_TYPE_F32, true, 0 }, { "back_f32_neox", GGML_V2_TYPE_F32, true, 2 },
    };
    for (const rope_case & c : cases) {
        ggml_v2_tensor * base = ggml_v2_new_tensor_2d(ctx.get(), c.type, ne1, ne0);
        for (int i = 0; i < ne0 * ne1; ++i) {
            ggml_v2_set_f32_1d(base, i, 0.25f * static_cast<float>(i) - 2.0f);
        }
        ggml_v2_tensor * x      = ggml_v2_transpose(ctx.get(), base);
        ggml_v2_tensor * packed = ggml_v2_new_tensor_2d(ctx.get(), c.type, ne0, ne1);
        for (int i1 = 0; i1 < ne1; ++i1) {
            for (int i0 = 0; i0 < ne0; ++i0) {
                ggml_v2_set_f32_1d(packed, i1 * ne0 + i0, ggml_v2_get_f32_1d(base, i0 * ne1 + i1));
            }
        }
        auto build = [&](ggml_v2_tensor * a) {
            return c.back ? ggml_v2_rope_back(ctx.get(), a, 1, 4, c.mode) : ggml_v2_rope(ctx.get(), a, 1, 4, c.mode);
        };
        ggml_v2_tensor * want = build(packed);
        ggml_v2_tensor * got  = build(x);
        compute(ctx.get(), want, 1);
        compute(ctx.get(), got, 1);
        for (int i = 0; i < ne0 * ne1; ++i) {
            EXPECT_EQ(ggml_v2_get_f32_1d(got, i), ggml_v2_get_f32_1d(want, i)) << c.name << " " << i;
        }
    }
}

TEST_F(V2Copy, RopeOfHalves) {
    ggml_v2_tensor * x = iota(GGML_V2_TYPE_F16, 8, 4);
    std::vector<float> x0(32);
    for (int i = 0; i < 32; ++i) {
        x0[i] = ggml_v2_get_f32_1d(x, i);
    }
    ggml_v2_tensor * y = ggml_v2_rope(ctx.get(), x, 2, 8, 0);
    compute(ctx.get(), y, 2);
    const std::vector<double> want = rope_ref(x0, 8, 4, 1, 2, 8, 0);
    for (int i = 0; i < 32; ++i) {
        EXPECT_NEAR(ggml_v2_get_f32_1d(y, i), want[i], 2e-3 * (std::fabs(want[i]) + 1)) << i;
    }
}
