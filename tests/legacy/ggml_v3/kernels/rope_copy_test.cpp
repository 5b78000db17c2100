// Rotary embedding, ALiBi, copies with conversion and re-layout, and row gathers of the v3 library.
#include "kernel_helpers.h"

#include "sparse-mapping.h"

#include <climits>
#include <tuple>

namespace {

using namespace v3_kernels_test;

struct rope_setup {
    ggml_v3_tensor * x;
    ggml_v3_tensor * pos;
};

class Rope : public KernelTest {
protected:
    static constexpr int64_t ne0 = 256, heads = 2, tokens = 3;
    const int32_t positions[tokens] = { 0, 3, 17 };

    rope_setup setup(ggml_v3_type type) {
        ggml_v3_tensor * xf = tensor(GGML_V3_TYPE_F32, { ne0, heads, tokens });
        fill(xf, 1);
        ggml_v3_tensor * x = xf;
        if (type == GGML_V3_TYPE_F16) {
            x = tensor(GGML_V3_TYPE_F16, { ne0, heads, tokens });
            ggml_v3_fp32_to_fp16_row(static_cast<float *>(xf->data), static_cast<ggml_v3_fp16_t *>(x->data), int(ne0 * heads * tokens));
        }
        ggml_v3_tensor * pos = tensor(GGML_V3_TYPE_I32, { tokens });
        std::memcpy(pos->data, positions, sizeof(positions));
        return { x, pos };
    }

    ggml_v3_tensor * rope(const rope_setup & s, int n_dims, int mode, bool forward, ggml_v3_tensor * src = nullptr,
                          float freq_scale = 1.0f, int n_ctx = 0) {
        src = src ? src : s.x;
        ggml_v3_tensor * y = tensor(src->type, { ne0, heads, tokens });
        const int32_t ints[5] = { 0, n_dims, mode, n_ctx, 4096 };
        ggml_v3_set_op_params(y, ints, sizeof(ints));
        const float floats[7] = { 10000.0f, freq_scale, 0.0f, 1.0f, 32.0f, 1.0f, 0.0f };
        std::memcpy(y->op_params + 5, floats, sizeof(floats));
        run_phases(GGML_V3_OP_ROPE, 3, 0, [&](const ggml_v3_compute_params * p) {
            if (src->type == GGML_V3_TYPE_F32) {
                ggml_v3_compute_forward_rope_f32(p, src, s.pos, y, forward);
            } else {
                ggml_v3_compute_forward_rope_f16(p, src, s.pos, y, forward);
            }
        });
        return y;
    }
};

// Normal mode rotates the adjacent pairs of the first n_dims values, pair k by p · theta_scale^k,
// and copies the rest of the row, for both element types.
TEST_F(Rope, NormalModeRotatesPairsOfTheFirstDimsAndCopiesTheRest) {
    for (ggml_v3_type type : { GGML_V3_TYPE_F32, GGML_V3_TYPE_F16 }) {
        const rope_setup s = setup(type);
        ggml_v3_tensor * y = rope(s, 64, 0, true);
        const double tolerance = type == GGML_V3_TYPE_F16 ? 2e-3 : 2e-5;
        for (int64_t t = 0; t < tokens; ++t) {
            for (int64_t h = 0; h < heads; ++h) {
                const int64_t row = (t * heads + h) * ne0;
                for (int64_t k = 0; k < 32; ++k) {
                    const double angle = positions[t] * std::pow(10000.0, -2.0 * double(k) / 64.0);
                    const int64_t e = row + 2 * k;
                    const double x0 = get(s.x, e), x1 = get(s.x, e + 1);
                    EXPECT_NEAR(get(y, e), x0 * std::cos(angle) - x1 * std::sin(angle), tolerance) << t << " " << k;
                    EXPECT_NEAR(get(y, e + 1), x0 * std::sin(angle) + x1 * std::cos(angle), tolerance) << t << " " << k;
                }
                for (int64_t i = 64; i < ne0; ++i) ASSERT_EQ(get(y, row + i), get(s.x, row + i)) << t << " " << i;
            }
        }
    }
}

// NeoX mode pairs value j with j + n_dims/2; the position scale multiplies each position once.
TEST_F(Rope, NeoxModeRotatesHalvesOfTheFirstDimsAndCopiesTheRest) {
    const rope_setup s = setup(GGML_V3_TYPE_F32);
    for (float freq_scale : { 1.0f, 0.5f }) {
        ggml_v3_tensor * y = rope(s, 64, 2, true, nullptr, freq_scale);
        for (int64_t t = 0; t < tokens; ++t) {
            const int64_t row = (t * heads + 1) * ne0;
            for (int64_t j = 0; j < 32; ++j) {
                const double angle = freq_scale * positions[t] * std::pow(10000.0, -2.0 * double(j) / 64.0);
                const double x0 = get(s.x, row + j), x1 = get(s.x, row + j + 32);
                EXPECT_NEAR(get(y, row + j), x0 * std::cos(angle) - x1 * std::sin(angle), 2e-5) << freq_scale;
                EXPECT_NEAR(get(y, row + j + 32), x0 * std::sin(angle) + x1 * std::cos(angle), 2e-5) << freq_scale;
            }
            for (int64_t i = 64; i < ne0; ++i) EXPECT_EQ(get(y, row + i), get(s.x, row + i));
        }
    }
}

// A head of odd width in NeoX mode: the value left over after the pairs is copied alone, and
// nothing past the row's end is touched (here the value after each row of a wider buffer).
TEST_F(Rope, NeoxModeCopiesTheLastValueOfAnOddRowAlone) {
    constexpr int64_t width = 5, n_dims = 4, stride = width + 1;
    ggml_v3_tensor * xb = tensor(GGML_V3_TYPE_F32, { stride, heads, tokens });
    fill(xb, 7);
    ggml_v3_tensor * yb = tensor(GGML_V3_TYPE_F32, { stride, heads, tokens });
    for (int64_t i = 0; i < ggml_v3_nelements(yb); ++i) set(yb, i, 42.0f);
    const std::vector<size_t> nb = { sizeof(float), stride * sizeof(float), stride * heads * sizeof(float) };
    ggml_v3_tensor * x = view(xb, { width, heads, tokens }, nb);
    ggml_v3_tensor * y = view(yb, { width, heads, tokens }, nb);
    ggml_v3_tensor * pos = tensor(GGML_V3_TYPE_I32, { tokens });
    std::memcpy(pos->data, positions, sizeof(positions));
    const int32_t ints[5] = { 0, int32_t(n_dims), 2, 0, 4096 };
    ggml_v3_set_op_params(y, ints, sizeof(ints));
    const float floats[7] = { 10000.0f, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f, 0.0f };
    std::memcpy(y->op_params + 5, floats, sizeof(floats));
    run_phases(GGML_V3_OP_ROPE, 3, 0, [&](const ggml_v3_compute_params * p) {
        ggml_v3_compute_forward_rope_f32(p, x, pos, y, true);
    });
    for (int64_t t = 0; t < tokens; ++t) {
        for (int64_t h = 0; h < heads; ++h) {
            const int64_t row = (t * heads + h) * stride;
            for (int64_t j = 0; j < n_dims / 2; ++j) {
                const double angle = positions[t] * std::pow(10000.0, -2.0 * double(j) / double(n_dims));
                const double x0 = get(xb, row + j), x1 = get(xb, row + j + n_dims / 2);
                EXPECT_NEAR(get(yb, row + j), x0 * std::cos(angle) - x1 * std::sin(angle), 2e-5) << t << " " << h;
                EXPECT_NEAR(get(yb, row + j + n_dims / 2), x0 * std::sin(angle) + x1 * std::cos(angle), 2e-5)
                    << t << " " << h;
            }
            EXPECT_EQ(get(yb, row + 4), get(xb, row + 4)) << t << " " << h;
            EXPECT_EQ(get(yb, row + 5), 42.0f) << t << " " << h;
        }
    }
}

// YaRN in normal mode: pairs below the first correction dimension keep the extrapolated angle,
// pairs past the last take the interpolated one (freq_scale times it), the ramp between blends
// them, and every value is scaled by 1 + 0.1 ln(1/freq_scale).
TEST_F(Rope, YarnBlendsInterpolatedAndExtrapolatedAngles) {
    const rope_setup s = setup(GGML_V3_TYPE_F32);
    constexpr int n_dims = 64, n_orig_ctx = 4096;
    const float   freq_scale = 0.25f, ext_factor = 1.0f;
    ggml_v3_tensor * y       = tensor(GGML_V3_TYPE_F32, { ne0, heads, tokens });
    const int32_t    ints[5] = { 0, n_dims, 0, 0, n_orig_ctx };
    ggml_v3_set_op_params(y, ints, sizeof(ints));
    const float floats[7] = { 10000.0f, freq_scale, ext_factor, 1.0f, 32.0f, 1.0f, 0.0f };
    std::memcpy(y->op_params + 5, floats, sizeof(floats));
    run_phases(GGML_V3_OP_ROPE, 3, 0, [&](const ggml_v3_compute_params * p) {
        ggml_v3_compute_forward_rope_f32(p, s.x, s.pos, y, true);
    });
    const double lo = 10, hi = 23; // the correction dimensions of these settings
    const double mscale = 1.0 + 0.1 * std::log(1.0 / freq_scale);
    for (int64_t t = 0; t < tokens; ++t) {
        const int64_t row = (t * heads + 1) * ne0;
        for (int64_t k = 0; k < n_dims / 2; ++k) {
            const double extrap = positions[t] * std::pow(10000.0, -2.0 * double(k) / double(n_dims));
            const double ramp   = 1.0 - std::min(1.0, std::max(0.0, (double(k) - lo) / (hi - lo)));
            const double mix    = ramp * ext_factor;
            const double angle  = freq_scale * extrap * (1.0 - mix) + extrap * mix;
            const double x0 = get(s.x, row + 2 * k), x1 = get(s.x, row + 2 * k + 1);
            // the angle advances by products, so it drifts from the power by a few ulps
            EXPECT_NEAR(get(y, row + 2 * k), (x0 * std::cos(angle) - x1 * std::sin(angle)) * mscale, 5e-5) << t << " " << k;
            EXPECT_NEAR(get(y, row + 2 * k + 1), (x0 * std::sin(angle) + x1 * std::cos(angle)) * mscale, 5e-5) << t << " " << k;
        }
    }
}

// GLM mode turns two blocks of n_dims values: the first by the position up to n_ctx - 2, the second
// by what lies beyond it, pairing value i with i + n_dims/2 in each block.
TEST_F(Rope, GlmModeRotatesTwoBlocksByTheirOwnPositions) {
    const rope_setup s = setup(GGML_V3_TYPE_F32);
    constexpr int    n_dims = int(ne0 / 2), half = n_dims / 2, n_ctx = 8;
    ggml_v3_tensor * y      = rope(s, n_dims, 4, true, nullptr, 1.0f, n_ctx);
    for (int64_t t = 0; t < tokens; ++t) {
        const double first  = std::min(positions[t], n_ctx - 2);
        const double second = std::max(positions[t] - (n_ctx - 2), 0);
        for (int64_t h = 0; h < heads; ++h) {
            const int64_t row = (t * heads + h) * ne0;
            for (int64_t i = 0; i < ne0 / 4; ++i) {
                const double scale = std::pow(10000.0, -2.0 * double(i) / double(n_dims));
                for (int block = 0; block < 2; ++block) {
                    const double  angle = (block == 0 ? first : second) * scale;
                    const int64_t a     = row + block * n_dims + i;
                    const double  x0 = get(s.x, a), x1 = get(s.x, a + half);
                    // the angle advances by products, so it drifts from the power by a few ulps
                    EXPECT_NEAR(get(y, a), x0 * std::cos(angle) - x1 * std::sin(angle), 2e-5) << t << " " << block << " " << i;
                    EXPECT_NEAR(get(y, a + half), x0 * std::sin(angle) + x1 * std::cos(angle), 2e-5)
                        << t << " " << block << " " << i;
                }
            }
        }
    }
}

// GLM's position bounds n_ctx - 2 are taken in integers wider than the parameter word: from a
// graph file n_ctx can be the lowest int, where the subtraction in 32 bits would wrap to the
// highest and rotate the first block by the positions instead of by the bound.
TEST_F(Rope, GlmModeTakesItsBoundsBeyondTheParameterWord) {
    const rope_setup s = setup(GGML_V3_TYPE_F32);
    constexpr int    n_dims = int(ne0 / 2), half = n_dims / 2, n_ctx = INT_MIN;
    ggml_v3_tensor * y      = rope(s, n_dims, 4, true, nullptr, 1.0f, n_ctx);
    const float bound       = float(int64_t(n_ctx) - 2);
    const float theta_scale = std::pow(10000.0f, -2.0f / float(n_dims));
    for (int64_t t = 0; t < tokens; ++t) {
        // the angles as the kernel advances them, in single precision
        const float p        = float(positions[t]);
        float       angle[2] = { std::min(p, bound), std::max(p - bound, 0.0f) };
        for (int64_t i = 0; i < ne0 / 4; ++i) {
            for (int block = 0; block < 2; ++block) {
                const float c = std::cos(angle[block]), sn = std::sin(angle[block]);
                for (int64_t h = 0; h < heads; ++h) {
                    const int64_t a  = (t * heads + h) * ne0 + block * n_dims + i;
                    const double  x0 = get(s.x, a), x1 = get(s.x, a + half);
                    EXPECT_NEAR(get(y, a), x0 * c - x1 * sn, 1e-5) << t << " " << block << " " << i;
                    EXPECT_NEAR(get(y, a + half), x0 * sn + x1 * c, 1e-5)
                        << t << " " << block << " " << i;
                }
                angle[block] *= theta_scale;
            }
        }
    }
}

// The second GLM block starts n_dims in: a rotation wider than half the row would run past it.
TEST_F(Rope, GlmModeWiderThanHalfTheRowIsRefused) {
    const rope_setup s = setup(GGML_V3_TYPE_F32);
    ggml_v3_tensor * y       = tensor(GGML_V3_TYPE_F32, { ne0, heads, tokens });
    const int32_t    ints[5] = { 0, int32_t(ne0), 4, 8, 4096 };
    ggml_v3_set_op_params(y, ints, sizeof(ints));
    const float floats[7] = { 10000.0f, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f, 0.0f };
    std::memcpy(y->op_params + 5, floats, sizeof(floats));
    ggml_v3_compute_params p = { GGML_V3_TASK_COMPUTE, 0, 1, 0, nullptr };
    EXPECT_DEATH(ggml_v3_compute_forward_rope_f32(&p, s.x, s.pos, y, true), "GGML_V3_ASSERT: .*n_dims <= ne0 / 2");
}

// An f16 source given as a transposed view (values a row stride apart) is rotated as its packed copy
// is, in both modes: every value of a row is read at the source's element stride.
TEST_F(Rope, HalfRowsOfATransposedSource) {
    const rope_setup s = setup(GGML_V3_TYPE_F16);
    ggml_v3_tensor * base = tensor(GGML_V3_TYPE_F16, { heads, ne0, tokens });
    for (int64_t t = 0; t < tokens; ++t) {
        for (int64_t h = 0; h < heads; ++h) {
            for (int64_t i = 0; i < ne0; ++i) {
                static_cast<ggml_v3_fp16_t *>(base->data)[(t * ne0 + i) * heads + h] =
                    static_cast<const ggml_v3_fp16_t *>(s.x->data)[(t * heads + h) * ne0 + i];
            }
        }
    }
    ggml_v3_tensor * x = view(base, { ne0, heads, tokens }, { heads * sizeof(ggml_v3_fp16_t), sizeof(ggml_v3_fp16_t), size_t(heads * ne0) * sizeof(ggml_v3_fp16_t) });
    for (int mode : { 0, 2 }) {
        ggml_v3_tensor * want = rope(s, 64, mode, true);
        ggml_v3_tensor * got = rope(s, 64, mode, true, x);
        for (int64_t i = 0; i < ggml_v3_nelements(want); ++i) {
            ASSERT_EQ(ggml_v3_get_f32_1d(got, int(i)), ggml_v3_get_f32_1d(want, int(i))) << "mode " << mode << " value " << i;
        }
    }
}

// Positions every other 32-bit word apart (as a graph file may lay them out) rotate as dense ones.
TEST_F(Rope, PositionsAreReadThroughTheirStride) {
    const rope_setup dense = setup(GGML_V3_TYPE_F32);
    ggml_v3_tensor * words = tensor(GGML_V3_TYPE_I32, { 2, tokens });
    for (int64_t t = 0; t < tokens; ++t) {
        ggml_v3_set_i32_1d(words, int(2 * t), positions[t]);
        ggml_v3_set_i32_1d(words, int(2 * t + 1), 1000 + int(t));
    }
    const rope_setup strided = { dense.x, view(words, { tokens }, { 2 * sizeof(int32_t) }) };
    ggml_v3_tensor * want = rope(dense, 64, 0, true);
    ggml_v3_tensor * got = rope(strided, 64, 0, true);
    for (int64_t i = 0; i < ne0 * heads * tokens; ++i) ASSERT_EQ(get(got, i), get(want, i)) << i;
}

TEST_F(Rope, BackwardUndoesForward) {
    const rope_setup s = setup(GGML_V3_TYPE_F32);
    for (int mode : { 0, 2 }) {
        ggml_v3_tensor * back = rope(s, 64, mode, false, rope(s, 64, mode, true));
        for (int64_t i = 0; i < ggml_v3_nelements(s.x); ++i) ASSERT_NEAR(get(back, i), get(s.x, i), 1e-5) << mode;
    }
}

TEST_F(Rope, HalfRowsFollowTheFloatRows) {
    const rope_setup h = setup(GGML_V3_TYPE_F16);
    ggml_v3_tensor * f = tensor(GGML_V3_TYPE_F32, { ne0, heads, tokens });
    ggml_v3_fp16_to_fp32_row(static_cast<ggml_v3_fp16_t *>(h.x->data), static_cast<float *>(f->data), int(ggml_v3_nelements(f)));
    ggml_v3_tensor * yh = rope(h, 64, 0, true);
    ggml_v3_tensor * yf = rope(h, 64, 0, true, f);
    for (int64_t i = 0; i < ggml_v3_nelements(f); ++i) {
        EXPECT_EQ(get(yh, i), ggml_v3_fp16_to_fp32(ggml_v3_fp32_to_fp16(get(yf, i)))) << i;
    }
}

TEST_F(KernelTest, AlibiBiasesHeadsByPowersOfTwoSlopes) {
    ggml_v3_tensor * x = tensor(GGML_V3_TYPE_F32, { 4, 2, 12 });
    fill(x, 3);
    const std::vector<float> before(static_cast<float *>(x->data), static_cast<float *>(x->data) + 96);
    ggml_v3_tensor * y = view(x, { 4, 2, 12 }, { sizeof(float), 4 * sizeof(float), 8 * sizeof(float) });
    ggml_v3_set_op_params_i32(y, 1, 12);
    ggml_v3_set_op_params_f32(y, 2, 8.0f);
    run_phases(GGML_V3_OP_ALIBI, 1, 0, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_alibi(p, x, y); });
    for (int k = 0; k < 12; ++k) {
        const double m = k < 8 ? std::pow(std::pow(2.0, -8.0 / 8), k + 1) : std::pow(std::pow(2.0, -4.0 / 8), 2 * (k - 8) + 1);
        for (int j = 0; j < 2; ++j) {
            for (int i = 0; i < 4; ++i) {
                const int e = (k * 2 + j) * 4 + i;
                EXPECT_NEAR(get(y, e), before[e] + i * m, 1e-6) << k;
            }
        }
    }
}

// A batch of sequences in dimension 3 repeats the heads: each sequence's head k takes head k's slope,
// also when the sequences lie apart (here one unused head plane between them, left untouched).
TEST_F(KernelTest, AlibiGivesEverySequenceTheHeadsSlopes) {
    const int n_head = 3, ne0 = 4, ne1 = 2, n_seq = 2;
    ggml_v3_tensor * base = tensor(GGML_V3_TYPE_F32, { ne0, ne1, n_head + 1, n_seq });
    fill(base, 5);
    const size_t nb2 = sizeof(float) * ne0 * ne1;
    const struct {
        const char * name;
        size_t nb3;
    } layouts[] = { { "dense", nb2 * n_head }, { "sequences_apart", nb2 * (n_head + 1) } };
    for (const auto & layout : layouts) {
        fill(base, 5);
        const std::vector<float> before(static_cast<float *>(base->data),
                                        static_cast<float *>(base->data) + ggml_v3_nelements(base));
        ggml_v3_tensor * x = view(base, { ne0, ne1, n_head, n_seq }, { sizeof(float), sizeof(float) * ne0, nb2, layout.nb3 });
        ggml_v3_tensor * y = view(x, { ne0, ne1, n_head, n_seq }, { x->nb[0], x->nb[1], x->nb[2], x->nb[3] });
        ggml_v3_set_op_params_i32(y, 1, n_head);
        ggml_v3_set_op_params_f32(y, 2, 8.0f);
        run_phases(GGML_V3_OP_ALIBI, 1, 0, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_alibi(p, x, y); });
        std::vector<float> expected = before;
        for (int s = 0; s < n_seq; ++s) {
            for (int k = 0; k < n_head; ++k) {
                // h = 2 for three heads: heads 0 and 1 take powers of m0, head 2 the first power of m1.
                const double m = k < 2 ? std::pow(std::pow(2.0, -8.0 / 2), k + 1) : std::pow(2.0, -4.0 / 2);
                for (int j = 0; j < ne1; ++j) {
                    for (int i = 0; i < ne0; ++i) {
                        const size_t e = (size_t(s) * layout.nb3 + size_t(k) * nb2) / sizeof(float) + size_t(j * ne0 + i);
                        expected[e] = float(before[e] + i * m);
                    }
                }
            }
        }
        for (size_t e = 0; e < expected.size(); ++e) {
            EXPECT_NEAR(get(base, int64_t(e)), expected[e], 1e-6) << layout.name << " element " << e;
        }
    }
}

// ---- copies ----

using dup_fn = void (*)(const ggml_v3_compute_params *, const ggml_v3_tensor *, ggml_v3_tensor *);

void run_dup(ggml_v3_tensor * src, ggml_v3_tensor * dst, int nth = 3) {
    const size_t wsize = sizeof(float) * size_t(src->ne[0] + 16) * size_t(nth);
    run_phases(GGML_V3_OP_CPY, nth, wsize, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_dup(p, src, dst); });
}

// A row past 2^31 elements (a 1-D tensor of gigabytes) converted between f32 and f16: the row
// converters count in int, and the whole row must still arrive, its last values included. The
// source is address space written only in its first and last pages; the result lies in one
// block of memory seen again and again, so each of its slots ends up holding the last element
// written there: for the source's last page, those elements themselves.
struct long_row_case {
    const char * name;
    ggml_v3_type from, to;
};
TEST_ROW_NAME(long_row_case, name)

const long_row_case k_long_rows[] = {
    { "F32ToF16", GGML_V3_TYPE_F32, GGML_V3_TYPE_F16 },
    { "F16ToF32", GGML_V3_TYPE_F16, GGML_V3_TYPE_F32 },
};

class LongRowCopy : public KernelTest, public testing::WithParamInterface<long_row_case> {};

TEST_P(LongRowCopy, ConvertsEveryElement) {
    const long_row_case & c = GetParam();
    const int64_t n = (int64_t(1) << 31) + 4096;
    const size_t from_size = ggml_v3_type_size(c.from), to_size = ggml_v3_type_size(c.to);
    const size_t block = size_t(1) << 20;
    const int64_t slots = int64_t(block / to_size);
    const int64_t tail = 1024; // the source's last elements that get values
    sparse_mapping source(size_t(n) * from_size);
    repeated_mapping result(block, size_t(n) * to_size / block + 1, [](char *) {});
    if (!source.ok() || !result.ok()) {
        GTEST_SKIP() << "the system refused the address space";
    }
    auto value = [](int64_t i) { return float(i % 61 - 30) / 8.0f; }; // exact in half precision
    auto put = [&](int64_t i) {
        char * p = source.base + size_t(i) * from_size;
        if (c.from == GGML_V3_TYPE_F32) {
            *reinterpret_cast<float *>(p) = value(i);
        } else {
            *reinterpret_cast<ggml_v3_fp16_t *>(p) = ggml_v3_fp32_to_fp16(value(i));
        }
    };
    for (int64_t i = 0; i < tail; ++i) {
        put(i);
        put(n - tail + i);
    }
    ggml_v3_tensor * src = tensor(c.from, { 1 });
    ggml_v3_tensor * dst = tensor(c.to, { 1 });
    for (auto [t, base, size] : { std::make_tuple(src, source.base, from_size), std::make_tuple(dst, result.base, to_size) }) {
        t->ne[0] = n;
        t->nb[1] = t->nb[2] = t->nb[3] = size_t(n) * size;
        t->data = base;
    }
    run_phases(GGML_V3_OP_CPY, 1, 0, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_dup(p, src, dst); });
    for (int64_t i = n - tail; i < n; ++i) {
        const char * p = result.base + size_t(i % slots) * to_size;
        const float got = c.to == GGML_V3_TYPE_F32 ? *reinterpret_cast<const float *>(p)
                                                   : ggml_v3_fp16_to_fp32(*reinterpret_cast<const ggml_v3_fp16_t *>(p));
        ASSERT_EQ(got, value(i)) << "element " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Types, LongRowCopy, testing::ValuesIn(k_long_rows), test_names::param_name);

// Logical element i (row-major over the shape) of any tensor, through its strides.
float logical(const ggml_v3_tensor * t, int64_t i) {
    int64_t i0, i1, i2, i3;
    ggml_v3_unravel_index(t, i, &i0, &i1, &i2, &i3);
    return ggml_v3_get_f32_nd(t, int(i0), int(i1), int(i2), int(i3));
}

TEST_F(KernelTest, CopiesLandInTheSourcesLogicalOrder) {
    ggml_v3_tensor * base = tensor(GGML_V3_TYPE_F32, { 4, 2, 3 });
    fill(base, 4);
    // Dimensions 1 and 2 swapped: dense rows lying apart.
    ggml_v3_tensor * swapped = view(base, { 4, 3, 2 }, { 4, 32, 16, 96 });
    // Transposed: the element stride is a row.
    ggml_v3_tensor * flat = tensor(GGML_V3_TYPE_F32, { 4, 6 });
    fill(flat, 5);
    ggml_v3_tensor * transposed = view(flat, { 6, 4 }, { 16, 4 });
    for (ggml_v3_tensor * src : { swapped, transposed }) {
        for (ggml_v3_type type : { GGML_V3_TYPE_F16, GGML_V3_TYPE_F32 }) {
            std::vector<int64_t> ne(src->ne, src->ne + 3);
            ggml_v3_tensor * dst = tensor(type, ne);
            run_dup(src, dst);
            for (int64_t i = 0; i < 24; ++i) {
                const float v = logical(src, i);
                EXPECT_EQ(get(dst, i), type == GGML_V3_TYPE_F16 ? ggml_v3_fp16_to_fp32(ggml_v3_fp32_to_fp16(v)) : v) << i;
            }
        }
    }
    // An f16 source transposed into a contiguous f16 result: unit by unit at the source's stride.
    ggml_v3_tensor * h = tensor(GGML_V3_TYPE_F16, { 4, 6 });
    run_dup(flat, h);
    ggml_v3_tensor * ht = view(h, { 6, 4 }, { 8, 2 });
    ggml_v3_tensor * cont = tensor(GGML_V3_TYPE_F16, { 6, 4 });
    run_dup(ht, cont, 1);
    for (int64_t i = 0; i < 24; ++i) EXPECT_EQ(get(cont, i), logical(ht, i));
}

// Half-precision sources, dense, with rows apart and transposed, widened into a dense F32 tensor and
// into an F32 view with gaps between its rows: every value lands exactly, in the source's logical
// order; and dense half rows quantised through the scratch row as their widened values would be.
TEST_F(KernelTest, CopiesOfHalfPrecisionSources) {
    ggml_v3_tensor * base = tensor(GGML_V3_TYPE_F16, { 4, 2, 3 });
    for (int64_t i = 0; i < 24; ++i) set(base, i, 0.25f * float(i) - 2.0f); // exact in half precision
    ggml_v3_tensor * flat = tensor(GGML_V3_TYPE_F16, { 4, 6 });
    for (int64_t i = 0; i < 24; ++i) set(flat, i, 3.0f - 0.125f * float(i));
    struct source {
        const char *     name;
        ggml_v3_tensor * t;
    };
    const source sources[] = { { "dense", view(base, { 4, 3, 2 }, { 2, 8, 24 }) },
                               { "rows_apart", view(base, { 4, 3, 2 }, { 2, 16, 8, 48 }) },
                               { "transposed", view(flat, { 6, 4 }, { 8, 2 }) } };
    for (const source & src : sources) {
        std::vector<int64_t> ne(src.t->ne, src.t->ne + 3);
        ggml_v3_tensor *     dense = tensor(GGML_V3_TYPE_F32, ne);
        run_dup(src.t, dense);
        // a view whose rows are two floats apart
        ggml_v3_tensor * wide  = tensor(GGML_V3_TYPE_F32, { ne[0] + 2, ne[1], ne[2] });
        for (int64_t i = 0; i < ggml_v3_nelements(wide); ++i) set(wide, i, 99.0f);
        const size_t     row   = sizeof(float) * size_t(ne[0] + 2);
        ggml_v3_tensor * gaps  = view(wide, ne, { sizeof(float), row, row * size_t(ne[1]) });
        run_dup(src.t, gaps);
        for (int64_t i = 0; i < 24; ++i) {
            EXPECT_EQ(get(dense, i), logical(src.t, i)) << src.name << " " << i;
            EXPECT_EQ(logical(gaps, i), logical(src.t, i)) << src.name << " " << i;
        }
        for (int64_t r = 0; r < ne[1] * ne[2]; ++r) {
            EXPECT_EQ(get(wide, r * (ne[0] + 2) + ne[0]), 99.0f) << src.name << " row " << r << ": the gap is kept";
        }
    }

    const int64_t    n = 64, rows = 3;
    ggml_v3_tensor * h = tensor(GGML_V3_TYPE_F16, { n, rows });
    fill(h, 12);
    std::vector<float> widened(n * rows);
    ggml_v3_fp16_to_fp32_row(static_cast<const ggml_v3_fp16_t *>(h->data), widened.data(), int(n * rows));
    ggml_v3_tensor * q = tensor(GGML_V3_TYPE_Q8_0, { n, rows });
    run_dup(h, q);
    std::vector<uint8_t> want(ggml_v3_nbytes(q));
    ggml_v3_internal_get_type_traits(GGML_V3_TYPE_Q8_0).from_float(widened.data(), want.data(), int(n * rows));
    EXPECT_EQ(std::memcmp(q->data, want.data(), want.size()), 0);
}

TEST_F(KernelTest, CopyIntoAStridedViewFollowsTheViewsShape) {
    ggml_v3_tensor * cache = tensor(GGML_V3_TYPE_F16, { 8, 5 });
    ggml_v3_set_zero(cache);
    ggml_v3_tensor * column = view(cache, { 1, 5 }, { 2, 16 }, 2 * 2); // column 2 of every row
    ggml_v3_tensor * v = tensor(GGML_V3_TYPE_F32, { 1, 5 });
    fill(v, 6);
    run_dup(v, column);
    for (int r = 0; r < 5; ++r) {
        for (int c = 0; c < 8; ++c) {
            const float expect = c == 2 ? ggml_v3_fp16_to_fp32(ggml_v3_fp32_to_fp16(get(v, r))) : 0.0f;
            EXPECT_EQ(get(cache, r * 8 + c), expect);
        }
    }
}

TEST_F(KernelTest, CopyToABlockTypeQuantisesWholeRows) {
    ggml_v3_tensor * x = tensor(GGML_V3_TYPE_F32, { 64, 3 });
    fill(x, 7);
    ggml_v3_tensor * q = tensor(GGML_V3_TYPE_Q4_0, { 64, 3 });
    run_dup(x, q);
    std::vector<uint8_t> expect(ggml_v3_nbytes(q));
    ggml_v3_quantize_row_q4_0(static_cast<float *>(x->data), expect.data(), 192);
    EXPECT_EQ(std::memcmp(q->data, expect.data(), expect.size()), 0);
    // From f16 the rows are widened first.
    ggml_v3_tensor * h = tensor(GGML_V3_TYPE_F16, { 64, 3 });
    run_dup(x, h);
    ggml_v3_tensor * q8 = tensor(GGML_V3_TYPE_Q8_0, { 64, 3 });
    run_dup(h, q8);
    std::vector<float> widened(192);
    ggml_v3_fp16_to_fp32_row(static_cast<ggml_v3_fp16_t *>(h->data), widened.data(), 192);
    std::vector<uint8_t> expect8(ggml_v3_nbytes(q8));
    ggml_v3_quantize_row_q8_0(widened.data(), expect8.data(), 192);
    EXPECT_EQ(std::memcmp(q8->data, expect8.data(), expect8.size()), 0);

    ggml_v3_tensor * big = tensor(GGML_V3_TYPE_Q4_0, { 64, 6 });
    ggml_v3_tensor * every_other = view(big, { 64, 3 }, { 18, 2 * 36 });
    ggml_v3_compute_params p = { GGML_V3_TASK_COMPUTE, 0, 1, 4096, expect.data() };
    EXPECT_DEATH(ggml_v3_compute_forward_dup(&p, x, every_other), "GGML_V3_ASSERT: .*false");
}

TEST_F(KernelTest, EqualTypeCopiesMoveBytes) {
    ggml_v3_tensor * x = tensor(GGML_V3_TYPE_F32, { 96, 4 });
    fill(x, 8);
    ggml_v3_tensor * q = tensor(GGML_V3_TYPE_Q8_0, { 96, 4 });
    run_dup(x, q);
    ggml_v3_tensor * same = tensor(GGML_V3_TYPE_Q8_0, { 96, 4 });
    run_dup(q, same, 5);
    EXPECT_EQ(std::memcmp(q->data, same->data, ggml_v3_nbytes(q)), 0);
    // Rows of blocks into a strided view of the same type: row by row.
    ggml_v3_tensor * wide = tensor(GGML_V3_TYPE_Q8_0, { 96, 8 });
    ggml_v3_tensor * rows = view(wide, { 96, 4 }, { 34, 2 * 102 });
    run_dup(q, rows);
    for (int r = 0; r < 4; ++r) {
        EXPECT_EQ(std::memcmp(static_cast<char *>(wide->data) + r * 2 * 102, static_cast<char *>(q->data) + r * 102, 102), 0);
    }
}

// CPY asks only for equal element counts: an equal-type copy into a destination of another shape
// places the source's values in its logical order, like the converting copies, and writes nothing
// outside the destination. Each destination is a view into a larger buffer of sentinels.
TEST_F(KernelTest, EqualTypeCopiesIntoAnotherShapeKeepTheLogicalOrder) {
    const float sentinel = 99.0f;
    struct copy_case {
        const char * name;
        bool permuted_source;      // (4, 3, 2) with dimensions 1 and 2 swapped in memory, else a dense (4, 6)
        bool strided_destination;  // rows 8 values apart, else dense
        std::vector<int64_t> dst_ne;
    };
    const copy_case cases[] = {
        { "permuted_into_dense_4x6", true, false, { 4, 6 } },
        { "permuted_into_strided_4x6", true, true, { 4, 6 } },
        { "dense_into_strided_4x3x2", false, true, { 4, 3, 2 } },
        { "permuted_into_strided_4x2x3", true, true, { 4, 2, 3 } },
    };
    for (ggml_v3_type type : { GGML_V3_TYPE_F32, GGML_V3_TYPE_F16 }) {
        for (const copy_case & c : cases) {
            SCOPED_TRACE(std::string(c.name) + " " + ggml_v3_type_name(type));
            const size_t es = ggml_v3_type_size(type);
            ggml_v3_tensor * stored = tensor(type, c.permuted_source ? std::vector<int64_t>{ 4, 2, 3 } : std::vector<int64_t>{ 4, 6 });
            for (int64_t i = 0; i < 24; ++i) set(stored, i, float(i + 1));
            ggml_v3_tensor * src = c.permuted_source ? view(stored, { 4, 3, 2 }, { es, 8 * es, 4 * es }) : stored;

            ggml_v3_tensor * buffer = tensor(type, { 8, 12 });
            for (int64_t i = 0; i < 96; ++i) set(buffer, i, sentinel);
            const size_t row = (c.strided_destination ? 8 : 4) * es;
            std::vector<size_t> nb = { es, row };
            for (size_t d = 2; d < c.dst_ne.size(); ++d) nb.push_back(nb.back() * size_t(c.dst_ne[d - 1]));
            ggml_v3_tensor * dst = view(buffer, c.dst_ne, nb);

            run_dup(src, dst);
            for (int64_t i = 0; i < 24; ++i) EXPECT_EQ(logical(dst, i), logical(src, i)) << "element " << i;
            // Outside the destination the buffer keeps its sentinels.
            int64_t untouched = 0;
            for (int64_t i = 0; i < 96; ++i) untouched += get(buffer, i) == sentinel;
            EXPECT_EQ(untouched, 96 - 24);
        }
    }
}

// A copy of no elements into a strided view (rows of length 0) ends without writing anything, the
// source shaped like the view or otherwise.
TEST_F(KernelTest, CopiesOfNoElementsIntoAStridedViewEnd) {
    for (ggml_v3_tensor * src : { tensor(GGML_V3_TYPE_F32, { 0, 3 }), tensor(GGML_V3_TYPE_F32, { 0, 1, 3 }) }) {
        for (ggml_v3_type type : { GGML_V3_TYPE_F32, GGML_V3_TYPE_F16 }) {
            SCOPED_TRACE(std::string(ggml_v3_type_name(type)) + (src->ne[1] == 1 ? " from (0, 1, 3)" : " from (0, 3)"));
            ggml_v3_tensor * buffer = tensor(type, { 4, 3 });
            for (int64_t i = 0; i < 12; ++i) set(buffer, i, 7.0f);
            const size_t es = ggml_v3_type_size(type);
            ggml_v3_tensor * empty_rows = view(buffer, { 0, 3 }, { es, 4 * es });
            run_dup(src, empty_rows);
            for (int64_t i = 0; i < 12; ++i) EXPECT_EQ(get(buffer, i), 7.0f) << i;
        }
    }
}

TEST_F(KernelTest, SetWritesIntoTheViewOfACopy) {
    ggml_v3_tensor * a = tensor(GGML_V3_TYPE_F32, { 4, 3 });
    fill(a, 9);
    ggml_v3_tensor * b = tensor(GGML_V3_TYPE_F32, { 2, 2 });
    fill(b, 10);
    ggml_v3_tensor * dst = tensor(GGML_V3_TYPE_F32, { 4, 3 });
    const int32_t words[5] = { 4 * sizeof(float), 12 * sizeof(float), 12 * sizeof(float), 4 * sizeof(float) + 8, 0 };
    ggml_v3_set_op_params(dst, words, sizeof(words));
    run_phases(GGML_V3_OP_SET, 2, 0, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_set(p, a, b, dst); });
    for (int i = 0; i < 12; ++i) {
        const int row = i / 4, col = i % 4;
        const bool inside = row >= 1 && col >= 2;
        EXPECT_EQ(get(dst, i), inside ? get(b, (row - 1) * 2 + col - 2) : get(a, i)) << i;
    }
}

// Tables given as transposed views (elements a row stride apart), for each plain type: the gathered
// rows are the view's rows, read at its element stride.
TEST_F(KernelTest, GetRowsOfTransposedTables) {
    const int64_t nc = 5, nr = 4;
    for (ggml_v3_type type : { GGML_V3_TYPE_F32, GGML_V3_TYPE_F16, GGML_V3_TYPE_I32 }) {
        ggml_v3_tensor * base = tensor(type, { nr, nc });
        for (int64_t i = 0; i < nr * nc; ++i) ggml_v3_set_i32_1d(base, int(i), int(3 * i - 7)); // exact in every type
        const size_t es = ggml_v3_type_size(type);
        ggml_v3_tensor * table = view(base, { nc, nr }, { size_t(nr) * es, es });
        ggml_v3_tensor * ids = tensor(GGML_V3_TYPE_I32, { 3 });
        const int32_t rows[3] = { 3, 0, 2 };
        std::memcpy(ids->data, rows, sizeof(rows));
        ggml_v3_tensor * out = tensor(type == GGML_V3_TYPE_I32 ? GGML_V3_TYPE_I32 : GGML_V3_TYPE_F32, { nc, 3 });
        run_phases(GGML_V3_OP_GET_ROWS, 1, 0, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_get_rows(p, table, ids, out); });
        for (int r = 0; r < 3; ++r) {
            for (int i = 0; i < nc; ++i) {
                EXPECT_EQ(ggml_v3_get_i32_nd(out, i, r, 0, 0), ggml_v3_get_i32_nd(table, i, rows[r], 0, 0))
                    << ggml_v3_type_name(type) << " row " << r << " value " << i;
            }
        }
    }
}

TEST_F(KernelTest, GetRowsGathersAndDequantises) {
    ggml_v3_tensor * table = tensor(GGML_V3_TYPE_F32, { 64, 3 });
    fill(table, 11);
    ggml_v3_tensor * q = tensor(GGML_V3_TYPE_Q4_0, { 64, 3 });
    run_dup(table, q);
    std::vector<float> deq(192);
    ggml_v3_dequantize_row_q4_0(q->data, deq.data(), 192);
    ggml_v3_tensor * ids = tensor(GGML_V3_TYPE_I32, { 3 });
    const int32_t rows[3] = { 2, 0, 2 };
    std::memcpy(ids->data, rows, sizeof(rows));
    for (ggml_v3_tensor * src : { table, q }) {
        ggml_v3_tensor * out = tensor(GGML_V3_TYPE_F32, { 64, 3 });
        run_phases(GGML_V3_OP_GET_ROWS, 1, 0, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_get_rows(p, src, ids, out); });
        for (int r = 0; r < 3; ++r) {
            for (int i = 0; i < 64; ++i) {
                EXPECT_EQ(get(out, r * 64 + i), src == q ? deq[rows[r] * 64 + i] : get(table, rows[r] * 64 + i));
            }
        }
    }
    ggml_v3_tensor * grad = tensor(GGML_V3_TYPE_F32, { 4, 2 });
    fill(grad, 12);
    ggml_v3_tensor * twice = tensor(GGML_V3_TYPE_I32, { 2 });
    ggml_v3_set_i32_1d(twice, 0, 1);
    ggml_v3_set_i32_1d(twice, 1, 1);
    ggml_v3_tensor * back = tensor(GGML_V3_TYPE_F32, { 4, 3 });
    fill(back, 13); // INIT clears it
    run_phases(GGML_V3_OP_GET_ROWS_BACK, 1, 0, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_get_rows_back(p, grad, twice, back); });
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(get(back, i), 0.0f);
        EXPECT_EQ(get(back, 4 + i), get(grad, i) + get(grad, 4 + i));
        EXPECT_EQ(get(back, 8 + i), 0.0f);
    }
    // the same indices every other word apart
    ggml_v3_tensor * words = tensor(GGML_V3_TYPE_I32, { 4 });
    for (int i = 0; i < 4; ++i) ggml_v3_set_i32_1d(words, i, i % 2 == 0 ? 1 : 0);
    ggml_v3_tensor * spaced = view(words, { 2 }, { 2 * sizeof(int32_t) });
    ggml_v3_tensor * back_spaced = tensor(GGML_V3_TYPE_F32, { 4, 3 });
    run_phases(GGML_V3_OP_GET_ROWS_BACK, 1, 0, [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_get_rows_back(p, grad, spaced, back_spaced); });
    for (int i = 0; i < 12; ++i) EXPECT_EQ(get(back_spaced, i), get(back, i)) << i;
    ggml_v3_set_i32_1d(ids, 1, 3);
    ggml_v3_tensor * out = tensor(GGML_V3_TYPE_F32, { 64, 3 });
    ggml_v3_compute_params p = { GGML_V3_TASK_COMPUTE, 0, 1, 0, nullptr };
    EXPECT_DEATH(ggml_v3_compute_forward_get_rows(&p, table, ids, out), "GGML_V3_ASSERT: .*i01 >= 0 && i01 < ne01");
}

} // namespace
