// SOFT_MAX with scale, F16/F32 masks and ALiBi slopes against a double-precision reference;
// fully masked rows; DIAG_MASK_INF / DIAG_MASK_ZERO; SOFT_MAX_BACK.
#include "nnops_helpers.h"

#include "ops/alibi.h"
#include "test-names.h"
#include "vec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

using namespace nntest;

namespace {

double slope_ref(int h, int n_head, double max_bias) {
    if (max_bias <= 0) return 1.0;
    const int n_log2 = 1 << (int) std::floor(std::log2(n_head));
    const double m0 = std::pow(2.0, -max_bias / n_log2), m1 = std::pow(2.0, -max_bias / 2 / n_log2);
    return h < n_log2 ? std::pow(m0, h + 1) : std::pow(m1, 2 * (h - n_log2) + 1);
}

TEST(Alibi, TwelveHeadsSplitAtEight) {
    const ggml_alibi a = ggml_alibi_init(12, 8.0f);
    EXPECT_EQ(a.n_head_log2, 8u);
    for (int h = 0; h < 12; h++) {
        EXPECT_NEAR(ggml_alibi_slope(&a, h), slope_ref(h, 12, 8.0), 1e-6) << h;
    }
    const ggml_alibi none = ggml_alibi_init(12, 0.0f);
    EXPECT_EQ(ggml_alibi_slope(&none, 5), 1.0f);
}

struct SoftMaxCase {
    const char * name;
    int64_t nc, rows, heads;
    ggml_type mask_type; // GGML_TYPE_COUNT: no mask
    float scale, max_bias;
    int nth;
};

TEST_ROW_NAME(SoftMaxCase, name)

class SoftMax : public ::testing::TestWithParam<SoftMaxCase> {};

TEST_P(SoftMax, MatchesReference) {
    const SoftMaxCase c = GetParam();
    Context ctx;
    ggml_tensor * x = new_tensor(ctx, GGML_TYPE_F32, {c.nc, c.rows, c.heads, 2});
    fill_uniform(x, 11, -5.0f, 5.0f);
    ggml_tensor * mask = nullptr;
    if (c.mask_type != GGML_TYPE_COUNT) {
        // More mask rows than score rows: only the first `rows` are read.
        mask = new_tensor(ctx, c.mask_type, {c.nc, c.rows + 3});
        fill_uniform(mask, 12, -2.0f, 2.0f);
        set(mask, -INFINITY, 1, 0);
    }
    ggml_tensor * y = new_node(ctx, GGML_OP_SOFT_MAX, GGML_TYPE_F32, {c.nc, c.rows, c.heads, 2}, {x, mask});
    set_param_f32(y, 0, c.scale);
    set_param_f32(y, 1, c.max_bias);
    compute(y, c.nth);

    std::vector<double> ref;
    for (int64_t i3 = 0; i3 < 2; i3++)
        for (int64_t h = 0; h < c.heads; h++)
            for (int64_t r = 0; r < c.rows; r++) {
                std::vector<double> w(c.nc);
                double mx = -INFINITY, sum = 0;
                for (int64_t i = 0; i < c.nc; i++) {
                    w[i] = get(x, i, r, h, i3) * c.scale;
                    if (mask) w[i] += slope_ref((int) h, (int) c.heads, c.max_bias) * get(mask, i, r);
                    mx = std::max(mx, w[i]);
                }
                for (double & v : w) sum += v = std::exp(v - mx);
                for (double v : w) ref.push_back(v / sum);
            }
    EXPECT_LT(max_rel_diff(values(y), ref), 2e-6);
    if (mask) {
        EXPECT_EQ(get(y, 1, 0, 0, 0), 0.0); // the masked position
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SoftMax, ::testing::Values(
    SoftMaxCase{"NoMask", 33, 5, 3, GGML_TYPE_COUNT, 1.0f, 0.0f, 4},
    SoftMaxCase{"ScaledF32Mask", 7, 4, 2, GGML_TYPE_F32, 0.125f, 0.0f, 3},
    SoftMaxCase{"F16MaskAlibi12Heads", 17, 3, 12, GGML_TYPE_F16, 0.5f, 8.0f, 5},
    SoftMaxCase{"OneLongRow", 1000, 1, 1, GGML_TYPE_F16, 1.0f, 0.0f, 8},
    // One token's scores of 16 heads: split into several rows per thread.
    SoftMaxCase{"OneTokenOfManyHeads", 512, 1, 16, GGML_TYPE_F16, 0.125f, 0.0f, 15},
    // Maximum biases past 149 make some heads' slopes 0 in single precision (head 3 of six at 200,
    // heads 1 to 3 at 1000): the masked position stays masked.
    SoftMaxCase{"F16MaskAlibiSlopesBelowFloatRange", 40, 3, 6, GGML_TYPE_F16, 0.5f, 200.0f, 3},
    SoftMaxCase{"F32MaskAlibiBias1000", 9, 2, 6, GGML_TYPE_F32, 1.0f, 1000.0f, 2}),
    test_names::param_name);

// A decoding step's score rows (heads of long and odd lengths, a few positions masked, an F16,
// an F32 or no mask, ALiBi slopes): on any thread count every row has the bits of the row's own
// steps, the scaled and masked scores, the exponential row and its double sum, and the scaling
// by its inverse.
TEST(SoftMax, EveryRowHasTheBitsOfTheRowSteps) {
    for (const ggml_type mask_type : {GGML_TYPE_F16, GGML_TYPE_F32, GGML_TYPE_COUNT}) {
        for (const int64_t nc : {4099, 512, 33}) {
            Context ctx;
            const int64_t heads = 13;
            const float max_bias = mask_type == GGML_TYPE_F32 ? 8.0f : 0.0f;
            ggml_tensor * x = new_tensor(ctx, GGML_TYPE_F32, {nc, 1, heads});
            ggml_tensor * mask = mask_type == GGML_TYPE_COUNT ? nullptr : new_tensor(ctx, mask_type, {nc, 1});
            fill_uniform(x, 31, -8.0f, 8.0f);
            if (mask) {
                fill_uniform(mask, 32, -1.0f, 0.0f);
                for (int64_t i = 0; i < nc; i += 7) set(mask, -INFINITY, i, 0);
            }
            const ggml_alibi alibi = ggml_alibi_init((uint32_t) heads, max_bias);
            std::vector<float> want(nc * heads), w(nc);
            for (int64_t h = 0; h < heads; h++) {
                const float * xr = (const float *) x->data + h * nc;
                const float slope = ggml_alibi_slope(&alibi, (uint32_t) h);
                float mx = -INFINITY;
                for (int64_t i = 0; i < nc; i++) {
                    const float m = mask ? (float) get(mask, i, 0) : 0.0f;
                    w[i] = !mask ? xr[i] * 0.25f : m == -INFINITY ? -INFINITY : std::fma(m, slope, xr[i] * 0.25f);
                    mx = std::max(mx, w[i]);
                }
                float * o = want.data() + h * nc;
                const ggml_float sum = ggml_vec_soft_max_f32((int) nc, o, w.data(), mx);
                ggml_vec_scale_f32((int) nc, o, (float) (1.0 / sum));
            }
            for (int nth : {1, 2, 3, 5, 8, 14}) {
                ggml_tensor * y = new_node(ctx, GGML_OP_SOFT_MAX, GGML_TYPE_F32, {nc, 1, heads}, {x, mask});
                set_param_f32(y, 0, 0.25f);
                set_param_f32(y, 1, max_bias);
                compute(y, nth);
                ASSERT_EQ(std::memcmp(y->data, want.data(), want.size() * sizeof(float)), 0)
                    << nc << " columns, mask type " << mask_type << ", " << nth << " threads";
            }
        }
    }
}

// A prompt's score rows under a causal mask: row r sees its first r + 1 positions, the rest masked
// to the row's end (the tails that the exponentials skip, of every length, ending inside and at the
// edge of the vector steps, four rows at a time of different lengths). Every row must have the bits
// of the whole row's steps, its masked positions +0.
TEST(SoftMax, CausalRowsKeepTheWholeRowBits) {
    for (const ggml_type mask_type : {GGML_TYPE_F16, GGML_TYPE_F32}) {
        for (const int64_t nc : {64, 33, 130}) {
            Context ctx;
            const int64_t rows = nc, heads = 3;
            ggml_tensor * x = new_tensor(ctx, GGML_TYPE_F32, {nc, rows, heads});
            ggml_tensor * mask = new_tensor(ctx, mask_type, {nc, rows});
            fill_uniform(x, 41, -8.0f, 8.0f);
            fill_uniform(mask, 42, -1.0f, 0.0f);
            for (int64_t r = 0; r < rows; r++) {
                for (int64_t i = r + 1; i < nc; i++) set(mask, -INFINITY, i, r);
            }
            std::vector<float> want(nc * rows * heads), w(nc);
            for (int64_t h = 0; h < heads; h++) {
                for (int64_t r = 0; r < rows; r++) {
                    const float * xr = (const float *) x->data + (h * rows + r) * nc;
                    float mx = -INFINITY;
                    for (int64_t i = 0; i < nc; i++) {
                        const float m = (float) get(mask, i, r);
                        w[i] = m == -INFINITY ? -INFINITY : std::fma(m, 1.0f, xr[i] * 0.125f);
                        mx = std::max(mx, w[i]);
                    }
                    float * o = want.data() + (h * rows + r) * nc;
                    const ggml_float sum = ggml_vec_soft_max_f32((int) nc, o, w.data(), mx);
                    ggml_vec_scale_f32((int) nc, o, (float) (1.0 / sum));
                }
            }
            for (int nth : {1, 3, 8}) {
                ggml_tensor * y = new_node(ctx, GGML_OP_SOFT_MAX, GGML_TYPE_F32, {nc, rows, heads}, {x, mask});
                set_param_f32(y, 0, 0.125f);
                std::memset(y->data, 0xFF, ggml_nbytes(y));
                compute(y, nth);
                for (int64_t row = 0; row < rows * heads; row++) {
                    ASSERT_EQ(std::memcmp((const float *) y->data + row * nc, want.data() + row * nc, nc * sizeof(float)), 0)
                        << nc << " columns, mask type " << mask_type << ", " << nth << " threads, row " << row % rows
                        << " of head " << row / rows;
                }
            }
        }
    }
}

TEST(SoftMax, FullyMaskedRowGivesZeros) {
    Context ctx;
    ggml_tensor * x = new_tensor(ctx, GGML_TYPE_F32, {9, 2});
    ggml_tensor * mask = new_tensor(ctx, GGML_TYPE_F16, {9, 2});
    fill_uniform(x, 1);
    ggml_set_zero(mask);
    for (int i = 0; i < 9; i++) set(mask, -INFINITY, i, 1);
    ggml_tensor * y = new_node(ctx, GGML_OP_SOFT_MAX, GGML_TYPE_F32, {9, 2}, {x, mask});
    set_param_f32(y, 0, 1.0f);
    compute(y, 2);
    double sum0 = 0;
    for (int i = 0; i < 9; i++) {
        sum0 += get(y, i, 0);
        EXPECT_EQ(get(y, i, 1), 0.0);
    }
    EXPECT_NEAR(sum0, 1.0, 1e-6);
}

struct NanRowCase {
    const char * name;
    int64_t nc;
    int64_t nan_at; // -1: no NaN
};

TEST_ROW_NAME(NanRowCase, name)

class SoftMaxNanRow : public ::testing::TestWithParam<NanRowCase> {};

// Every position masked but one NaN score: exp(NaN - max) makes the row NaN, as it does where
// other positions are not masked; without the NaN the row is the zeros of a masked row.
TEST_P(SoftMaxNanRow, ANaNScoreSpoilsAMaskedRow) {
    const NanRowCase c = GetParam();
    Context ctx;
    ggml_tensor * x = new_tensor(ctx, GGML_TYPE_F32, {c.nc, 1});
    ggml_tensor * mask = new_tensor(ctx, GGML_TYPE_F32, {c.nc, 1});
    fill_uniform(x, 3);
    for (int64_t i = 0; i < c.nc; i++) set(mask, i == c.nan_at ? 0.0 : -INFINITY, i);
    if (c.nan_at >= 0) set(x, NAN, c.nan_at);
    ggml_tensor * y = new_node(ctx, GGML_OP_SOFT_MAX, GGML_TYPE_F32, {c.nc, 1}, {x, mask});
    set_param_f32(y, 0, 1.0f);
    compute(y, 1);
    for (int64_t i = 0; i < c.nc; i++) {
        if (c.nan_at >= 0) {
            EXPECT_TRUE(std::isnan(get(y, i))) << "position " << i;
        } else {
            EXPECT_EQ(get(y, i), 0.0) << "position " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, SoftMaxNanRow, ::testing::Values(
    NanRowCase{"OnePosition", 1, 0},
    NanRowCase{"InTheVectorPart", 19, 3},
    NanRowCase{"InTheTail", 19, 17},
    NanRowCase{"NoNaN", 19, -1}),
    test_names::param_name);

class DiagMask : public ::testing::TestWithParam<int> {};

TEST_P(DiagMask, MasksAboveTheShiftedDiagonal) {
    const int n_past = GetParam();
    for (ggml_op op : {GGML_OP_DIAG_MASK_INF, GGML_OP_DIAG_MASK_ZERO}) {
        Context ctx;
        ggml_tensor * x = new_tensor(ctx, GGML_TYPE_F32, {8, 5, 3});
        fill_uniform(x, 2, 1.0f, 2.0f);
        ggml_tensor * y = new_node(ctx, op, GGML_TYPE_F32, {8, 5, 3}, {x});
        set_param_i32(y, 0, n_past);
        compute(y, 3);
        const double value = op == GGML_OP_DIAG_MASK_INF ? -INFINITY : 0.0;
        for (int64_t k = 0; k < 3; k++)
            for (int64_t j = 0; j < 5; j++)
                for (int64_t i = 0; i < 8; i++) {
                    const bool masked = i > n_past + j;
                    ASSERT_EQ(get(y, i, j, k), masked ? value : get(x, i, j, k)) << i << "," << j << "," << k;
                }
    }
}

INSTANTIATE_TEST_SUITE_P(NPast, DiagMask, ::testing::Values(0, 3), test_names::param_name);

// In place on a view of three of four slices per batch entry: the slices of the second entry lie
// a whole parent entry further on, and the parent's fourth slice is no part of the view.
TEST(DiagMask, InPlaceViewMasksOnlyItsOwnSlices) {
    for (int nth : {1, 2}) {
        Context ctx;
        ggml_tensor * x = new_tensor(ctx, GGML_TYPE_F32, {6, 4, 4, 2});
        fill_uniform(x, 3, 1.0f, 2.0f);
        const std::vector<double> before = values(x);
        ggml_tensor * view = ggml_view_4d(ctx, x, 6, 4, 3, 2, x->nb[1], x->nb[2], x->nb[3], 0);
        ggml_tensor * y = ggml_diag_mask_inf_inplace(ctx, view, 1);
        compute(y, nth);
        for (int64_t i3 = 0; i3 < 2; i3++)
            for (int64_t i2 = 0; i2 < 4; i2++)
                for (int64_t j = 0; j < 4; j++)
                    for (int64_t i = 0; i < 6; i++) {
                        const bool masked = i2 < 3 && i > 1 + j;
                        const double old = before[((i3 * 4 + i2) * 4 + j) * 6 + i];
                        ASSERT_EQ(get(x, i, j, i2, i3), masked ? -INFINITY : old)
                            << nth << " threads, " << i << "," << j << "," << i2 << "," << i3;
                    }
    }
}

TEST(SoftMaxBack, MatchesReferenceAndOneHotGivesZero) {
    Context ctx;
    ggml_tensor * dy = new_tensor(ctx, GGML_TYPE_F32, {23, 4});
    ggml_tensor * y = new_tensor(ctx, GGML_TYPE_F32, {23, 4});
    fill_uniform(dy, 3);
    fill_uniform(y, 4, 0.0f, 0.1f);
    for (int i = 0; i < 23; i++) set(y, i == 5 ? 1.0 : 0.0, i, 3); // one-hot last row
    ggml_tensor * dx = new_node(ctx, GGML_OP_SOFT_MAX_BACK, GGML_TYPE_F32, {23, 4}, {dy, y});
    compute(dx, 3);
    std::vector<double> ref;
    for (int64_t r = 0; r < 4; r++) {
        double dot = 0;
        for (int i = 0; i < 23; i++) dot += get(y, i, r) * get(dy, i, r);
        for (int i = 0; i < 23; i++) ref.push_back(get(y, i, r) * (get(dy, i, r) - dot));
    }
    EXPECT_LT(max_rel_diff(values(dx), ref), 1e-6);
    for (int i = 0; i < 23; i++) EXPECT_EQ(get(dx, i, 3), 0.0);
}

} // namespace
