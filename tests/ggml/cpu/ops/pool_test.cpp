// POOL_1D and POOL_2D (maximum and average, strides and padding) against direct references.
#include "nnops_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>

using namespace nntest;

namespace {

// Builds the node by hand and leaves it uncomputed. The result gets three extents, so its ne[3] is
// 1 even when x holds several images; BatchBeyondTheResultRefused depends on that.
ggml_tensor * pool2d(ggml_context * ctx, ggml_tensor * x, int op, int k0, int k1, int s0, int s1, int p0, int p1) {
    // The division rounds down, so a last window that does not fit is dropped. Width 9 with k0 =
    // 3, s0 = 2, p0 = 1 gives (9 + 2 - 3) / 2 + 1 = 5; height 7 with k1 = 2, s1 = 3, p1 = 1 gives
    // 7 / 3 + 1 = 3.
    const int64_t OW = (x->ne[0] + 2 * p0 - k0) / s0 + 1, OH = (x->ne[1] + 2 * p1 - k1) / s1 + 1;
    ggml_tensor * n = new_node(ctx, GGML_OP_POOL_2D, GGML_TYPE_F32, {OW, OH, x->ne[2]}, {x});
    // The kernel reads its parameters by slot number, so this order is fixed.
    const int prm[7] = {op, k0, k1, s0, s1, p0, p1};
    for (int i = 0; i < 7; i++) set_param_i32(n, i, prm[i]);
    return n;
}

// With window 2 and stride 2 a row of 5 yields two results and its last element is left out:
// neither the 5 nor the 9 may show up. Op 0 is the maximum and op 1 the average, so the second row
// gives max(-1, -7) = -1 and (-1 - 7) / 2 = -4.
TEST(Pool1d, AverageAndMaximum) {
    Context ctx;
    ggml_tensor * x = new_tensor(ctx, GGML_TYPE_F32, {5, 2});
    fill_values(x, {1, 2, 3, 4, 5, -1, -7, 0, -2, 9});
    for (int op : {0, 1}) {
        ggml_tensor * y = new_node(ctx, GGML_OP_POOL_1D, GGML_TYPE_F32, {2, 2}, {x});
        set_param_i32(y, 0, op);
        set_param_i32(y, 1, 2);
        set_param_i32(y, 2, 2);
        compute(y);
        const std::vector<double> expect = op == 1 ? std::vector<double>{1.5, 3.5, -4, -1} : std::vector<double>{2, 4, -1, 0};
        // Exact comparison works because the halves here have exact single-precision values.
        EXPECT_EQ(values(y), expect) << "op " << op;
    }
}

// Sources that are not one run of rows nb1 apart: dimensions 1 and 2 exchanged, and a slice of
// every other row. Each result row pools the source row of the same index.
TEST(Pool1d, StridedSourcesPoolTheirOwnRows) {
    Context ctx;
    ggml_tensor * x = new_tensor(ctx, GGML_TYPE_F32, {6, 2, 3, 2});
    fill_uniform(x, 7, -5.0f, 5.0f);
    // The result has ne = {6, 3, 2, 2}, with rows 48 bytes apart in dimension 1 and 24 in
    // dimension 2, so stepping by the row length would land on the wrong row.
    ggml_tensor * permuted = ggml_permute(ctx, x, 0, 2, 1, 3);
    // The offset of nb[1] picks the second row of each pair. Dimension 1 has a single row, so
    // successive rows are found only through nb[2] and nb[3].
    ggml_tensor * sliced = ggml_view_4d(ctx, x, 6, 1, 3, 2, x->nb[1], x->nb[2], x->nb[3], x->nb[1]);
    for (ggml_tensor * src : {permuted, sliced}) {
        for (int op : {0, 1}) {
            // Window and stride are both 3, so a row of 6 splits into two windows that do not
            // overlap, starting at 3 * i.
            ggml_tensor * y = ggml_pool_1d(ctx, src, (ggml_op_pool) op, 3, 3, 0);
            compute(y);
            for (int64_t i3 = 0; i3 < src->ne[3]; i3++)
                for (int64_t i2 = 0; i2 < src->ne[2]; i2++)
                    for (int64_t i1 = 0; i1 < src->ne[1]; i1++)
                        for (int64_t i = 0; i < 2; i++) {
                            // The maximum starts below the whole filled range [-5, 5), so the
                            // first element of a window always replaces it.
                            double acc = op == 0 ? -FLT_MAX : 0;
                            for (int k = 0; k < 3; k++) {
                                const double v = get(src, 3 * i + k, i1, i2, i3);
                                acc = op == 0 ? std::max(acc, v) : acc + v;
                            }
                            ASSERT_NEAR(get(y, i, i1, i2, i3), op == 0 ? acc : acc / 3, 1e-6)
                                << (src == permuted ? "permuted" : "sliced") << ", op " << op << ", " << i << ","
                                << i1 << "," << i2 << "," << i3;
                        }
        }
    }
}

TEST(Pool1dDeathTest, PaddingRefused) {
    Context ctx;
    ggml_tensor * x = new_tensor(ctx, GGML_TYPE_F32, {5});
    ggml_tensor * y = new_node(ctx, GGML_OP_POOL_1D, GGML_TYPE_F32, {3}, {x});
    set_param_i32(y, 1, 2);
    set_param_i32(y, 2, 2);
    // Slot 3 is the padding. The extent 3 matches it, (5 + 2 - 2) / 2 + 1, and the expected
    // message ties the abort to the padding check.
    set_param_i32(y, 3, 1);
    EXPECT_DEATH(compute(y), "p0 == 0");
}

TEST(Pool2d, PaddedTwoByTwo) {
    Context ctx;
    ggml_tensor * x = new_tensor(ctx, GGML_TYPE_F32, {2, 2});
    fill_values(x, {1, 2, 3, 4});
    // Padding 1 puts one source element in a corner of each window. The average still divides by
    // all four cells, so 1 becomes 0.25, while the maximum returns the element itself.
    ggml_tensor * avg = pool2d(ctx, x, 1, 2, 2, 2, 2, 1, 1);
    ggml_tensor * max = pool2d(ctx, x, 0, 2, 2, 2, 2, 1, 1);
    compute(avg);
    compute(max);
    EXPECT_EQ(values(avg), (std::vector<double>{0.25, 0.5, 0.75, 1}));
    EXPECT_EQ(values(max), (std::vector<double>{1, 2, 3, 4}));
}

TEST(Pool2d, MatchesReferenceOnOddShapes) {
    for (int op : {0, 1}) {
        Context ctx;
        ggml_tensor * x = new_tensor(ctx, GGML_TYPE_F32, {9, 7, 3});
        fill_uniform(x, 101, -5.0f, 5.0f);
        const int k0 = 3, k1 = 2, s0 = 2, s1 = 3, p0 = 1, p1 = 1;
        ggml_tensor * y = pool2d(ctx, x, op, k0, k1, s0, s1, p0, p1);
        compute(y);
        std::vector<double> ref;
        for (int64_t c = 0; c < 3; c++)
            for (int64_t oy = 0; oy < y->ne[1]; oy++)
                for (int64_t ox = 0; ox < y->ne[0]; ox++) {
                    double acc = op == 0 ? -FLT_MAX : 0;
                    for (int ky = 0; ky < k1; ky++)
                        for (int kx = 0; kx < k0; kx++) {
                            // Maps a window cell to source coordinates, which padding can push
                            // outside: ox = 0 covers ix -1 to 1, and ox = 4 covers 7 to 9, where 9
                            // is past the last column.
                            const int64_t ix = ox * s0 - p0 + kx, iy = oy * s1 - p1 + ky;
                            if (ix < 0 || iy < 0 || ix >= 9 || iy >= 7) continue;
                            acc = op == 0 ? std::max(acc, get(x, ix, iy, c)) : acc + get(x, ix, iy, c);
                        }
                    // Skipped cells still count in the divisor. The window at ox = 0, oy = 0 has
                    // only two cells inside the source, yet its sum is divided by 3 * 2 = 6.
                    ref.push_back(op == 0 ? acc : acc / (k0 * k1));
                }
        EXPECT_LT(max_rel_diff(values(y), ref), 1e-6) << "op " << op;
    }
}

// A batch of images through the constructor: every (channel, image) plane is pooled into its own
// result plane.
TEST(Pool2d, BatchOfImagesPooledPerImage) {
    Context ctx;
    ggml_tensor * x = new_tensor(ctx, GGML_TYPE_F32, {4, 4, 2, 3});
    fill_uniform(x, 8, -5.0f, 5.0f);
    for (int op : {0, 1}) {
        ggml_tensor * y = ggml_pool_2d(ctx, x, (ggml_op_pool) op, 2, 2, 2, 2, 0.0f, 0.0f);
        // Stops the test before the loops below read planes the result does not have.
        ASSERT_EQ(y->ne[3], 3);
        compute(y);
        for (int64_t n = 0; n < 3; n++)
            for (int64_t c = 0; c < 2; c++)
                for (int64_t oy = 0; oy < 2; oy++)
                    for (int64_t ox = 0; ox < 2; ox++) {
                        double acc = op == 0 ? -FLT_MAX : 0;
                        for (int ky = 0; ky < 2; ky++)
                            for (int kx = 0; kx < 2; kx++) {
                                // Stride equals window, so the 2x2 windows tile the 4x4 plane. A
                                // kernel that mixed up channel c and image n would pool another
                                // plane's values.
                                const double v = get(x, 2 * ox + kx, 2 * oy + ky, c, n);
                                acc = op == 0 ? std::max(acc, v) : acc + v;
                            }
                        ASSERT_NEAR(get(y, ox, oy, c, n), op == 0 ? acc : acc / 4, 1e-6)
                            << "op " << op << ", " << ox << "," << oy << "," << c << "," << n;
                    }
    }
}

// A hand-built result with one plane per channel only: the kernel refuses rather than write the
// further images' planes past its end.
TEST(Pool2dDeathTest, BatchBeyondTheResultRefused) {
    Context ctx;
    ggml_tensor * x = new_tensor(ctx, GGML_TYPE_F32, {4, 4, 2, 3});
    fill_uniform(x, 8);
    // The source has 2 * 3 = 6 planes and this result only 2. The helper does not object; the
    // refusal has to come from the kernel when compute() runs.
    ggml_tensor * y = pool2d(ctx, x, GGML_OP_POOL_AVG, 2, 2, 2, 2, 0, 0);
    EXPECT_DEATH(compute(y), "n_planes");
}

} // namespace
