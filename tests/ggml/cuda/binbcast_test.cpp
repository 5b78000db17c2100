// The broadcast launcher's host logic (merge, block shape, kernel choice) and every thread of the
// chosen kernel replayed on the host, against the CPU backend's ADD, MUL, DIV and REPEAT.
#include "binbcast.cuh"

#include "cpu-reference.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <string>

using namespace cpu_reference;

namespace {

// Runs every thread of the launch the launcher would make, for F32 src0, src1 and dst.
template <typename op>
std::vector<float> run_launch(const ggml_tensor * src0, const ggml_tensor * src1, const ggml_tensor * dst,
                              bool force_unravel = false) {
    const bin_bcast_shape s = bin_bcast_shape_of(src0, src1, dst);
    const bin_bcast_args a = bin_bcast_args_for(s, 4, 4, 4);
    const bin_bcast_geometry g = bin_bcast_geometry_for(s.ne[0], s.ne[1], s.ne[2], s.ne[3]);
    std::vector<float> out(ggml_nelements(dst), NAN);
    const float * x = src0 == dst ? nullptr : f32(src0);  // REPEAT passes no src0
    if (g.use_unravel || force_unravel) {
        const int64_t n = s.ne[0] * s.ne[1] * s.ne[2] * s.ne[3];
        for (int64_t i = 0; i < (n + 127) / 128 * 128; i++) {
            bin_bcast_unravel_thread<op>(x, f32(src1), out.data(), a, (int) i);
        }
        return out;
    }
    const int step = (int) (g.block[0] * g.grid[0]);
    for (uint64_t bz = 0; bz < g.grid[2] * g.block[2]; bz++) {
        for (uint64_t by = 0; by < g.grid[1] * g.block[1]; by++) {
            for (int bx = 0; bx < step; bx++) {
                bin_bcast_thread<op>(x, f32(src1), out.data(), a, bx, step, (int) by, (uint32_t) bz);
            }
        }
    }
    return out;
}

struct bcast_case {
    std::string name;
    std::vector<int64_t> ne_a, ne_b;
};
TEST_ROW_NAME(bcast_case, name)

class BinBcast : public ::testing::TestWithParam<bcast_case> {};

TEST_P(BinBcast, AddMulDivMatchCpu) {
    Context ctx;
    ggml_tensor * a = ctx.uniform(GetParam().ne_a, 1);
    ggml_tensor * b = ctx.uniform(GetParam().ne_b, 2, 0.5f, 2.0f);
    ggml_tensor * add = ggml_add(ctx, a, b);
    ggml_tensor * mul = ggml_mul(ctx, a, b);
    ggml_tensor * div = ggml_div(ctx, a, b);
    EXPECT_EQ(run_launch<op_add>(a, b, add), ctx.compute(add));
    EXPECT_EQ(run_launch<op_mul>(a, b, mul), ctx.compute(mul));
    const std::vector<float> want = ctx.compute(div), got = run_launch<op_div>(a, b, div);
    for (size_t i = 0; i < want.size(); i++) {
        ASSERT_NEAR(got[i], want[i], 1e-6f * std::fabs(want[i])) << i;
    }
    // The flat kernel gives the same result as the 3-D one.
    EXPECT_EQ(run_launch<op_add>(a, b, add, true), ctx.compute(add));
}

TEST_P(BinBcast, RepeatMatchesCpu) {
    Context ctx;
    ggml_tensor * b = ctx.uniform(GetParam().ne_b, 4);
    ggml_tensor * shape = ggml_new_tensor(ctx, GGML_TYPE_F32, (int) GetParam().ne_a.size(), GetParam().ne_a.data());
    ggml_tensor * rep = ggml_repeat(ctx, b, shape);
    EXPECT_EQ(run_launch<op_repeat>(rep, b, rep), ctx.compute(rep));
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, BinBcast,
    ::testing::Values(bcast_case{"same_shape_merged", {37, 5, 3, 2}, {37, 5, 3, 2}},
                      bcast_case{"row_broadcast", {64, 9, 2}, {64}},
                      bcast_case{"single_value", {13, 7}, {1}},
                      bcast_case{"column_of_one", {1, 300, 2}, {1, 300, 1}},
                      bcast_case{"planes_repeated", {16, 4, 6, 2}, {16, 4, 3, 1}},
                      bcast_case{"odd_row_over_two_blocks", {301, 3}, {301, 3}}),
    test_names::param_name);

TEST(BinBcastShape, MergeFoldsMatchingLeadingDimensions) {
    Context ctx;
    ggml_tensor * a = ctx.uniform({8, 4, 3, 2}, 1);
    ggml_tensor * same = ctx.uniform({8, 4, 3, 2}, 2);
    ggml_tensor * row = ctx.uniform({8}, 3);
    const bin_bcast_shape s_same = bin_bcast_shape_of(a, same, a);
    EXPECT_EQ(s_same.ne[0], 8 * 4 * 3 * 2);
    EXPECT_EQ(s_same.ne[1] * s_same.ne[2] * s_same.ne[3], 1);
    const bin_bcast_shape s_row = bin_bcast_shape_of(a, row, a);
    EXPECT_EQ(s_row.ne[0], 8);  // src1 repeats along dimension 1: nothing merged
    EXPECT_EQ(s_row.ne[1], 4);
}

TEST(BinBcastShape, BlockShapeAndFlatKernelChoice) {
    // ne0 = 1: one thread in x, up to 128 rows per block.
    bin_bcast_geometry g = bin_bcast_geometry_for(1, 500, 3, 1);
    EXPECT_EQ(g.block[0], 1u);
    EXPECT_EQ(g.block[1], 128u);
    EXPECT_EQ(g.block[2], 1u);
    EXPECT_FALSE(g.use_unravel);
    // Half a row per thread in x: 1000 columns give 128 threads in x over 4 blocks.
    g = bin_bcast_geometry_for(1000, 2, 2, 1);
    EXPECT_EQ(g.block[0], 128u);
    EXPECT_EQ(g.grid[0], 4u);
    // More than 65535 planes of long rows overflow grid z: the flat kernel.
    EXPECT_TRUE(bin_bcast_geometry_for(256, 1, 70000, 1).use_unravel);
    // More than 65535 long rows overflow grid y, which the flat kernel serves as well.
    EXPECT_TRUE(bin_bcast_geometry_for(256, 70000, 1, 1).use_unravel);
    EXPECT_FALSE(bin_bcast_geometry_for(256, 65535, 1, 1).use_unravel);
}

// Contiguous extents and F32 byte strides of dst (= src0) and src1.
bin_bcast_shape contiguous_shape(const int64_t (&ne)[4], const int64_t (&ne1)[4]) {
    bin_bcast_shape s;
    for (int k = 0; k < 4; k++) {
        s.ne[k] = s.ne0[k] = ne[k];
        s.ne1[k] = ne1[k];
        s.nb[k] = s.nb0[k] = k == 0 ? 4 : s.nb[k - 1] * ne[k - 1];
        s.nb1[k] = k == 0 ? 4 : s.nb1[k - 1] * ne1[k - 1];
    }
    return s;
}

// The attention weights of a 1024 x 1024 image, 16384 x 16384 x 8 (2^31 values), and one head
// more: extents, row offsets and flat positions keep their width.
TEST(BinBcastShape, TensorsPastTwoToTheThirtyOneElements) {
    const int64_t k = 16384, n = k * k * 9;
    // Same shapes merge into one row of every element.
    bin_bcast_shape s = contiguous_shape({k, k, 9, 1}, {k, k, 9, 1});
    bin_bcast_merge(s, true);
    bin_bcast_args a = bin_bcast_args_for(s, 4, 4, 4);
    EXPECT_EQ(a.ne0, n);
    EXPECT_EQ(a.ne10, n);
    bin_bcast_geometry g = bin_bcast_geometry_for(s.ne[0], s.ne[1], s.ne[2], s.ne[3]);
    EXPECT_FALSE(g.use_unravel);
    EXPECT_GE(g.grid[0] * g.block[0] * 2, (uint64_t) n);
    // A mask of one head broadcast over nine: rows of 2^28 values, the last head's starts at 2^31.
    s = contiguous_shape({k, k, 9, 1}, {k, k, 1, 1});
    bin_bcast_merge(s, true);
    a = bin_bcast_args_for(s, 4, 4, 4);
    EXPECT_EQ(a.ne0, k * k);
    EXPECT_EQ(a.ne1, 9);
    const bin_bcast_rows r = bin_bcast_row_offsets(a, 8, 0, 0);
    EXPECT_EQ(r.dst, (int64_t) 1 << 31);
    EXPECT_EQ(r.src0, (int64_t) 1 << 31);
    EXPECT_EQ(r.src1, 0);
    // The flat kernel: the last element's position and the block count that reaches it.
    s = contiguous_shape({k, k, 9, 1}, {k, 1, 1, 1});
    a = bin_bcast_args_for(s, 4, 4, 4);
    const bin_bcast_position p = bin_bcast_unravel(a, n - 1);
    EXPECT_EQ(p.i0, k - 1);
    EXPECT_EQ(p.i1, k - 1);
    EXPECT_EQ(p.i2, 8);
    EXPECT_EQ(p.i3, 0);
    EXPECT_EQ(bin_bcast_row_offsets(a, p.i1, p.i2, p.i3).dst + p.i0, n - 1);
    EXPECT_EQ(cuda_flat_block_count(n, 128) * 128, n);
    EXPECT_EQ(cuda_flat_index((uint32_t) (n / 128 - 1), 128, 127), n - 1);
}

} // namespace
