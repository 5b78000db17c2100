// The broadcast launcher's host logic (merge, block shape, kernel choice) and every thread of the
// chosen kernel replayed on the host, against the CPU backend's ADD, MUL, DIV and REPEAT.
#include "binbcast.cuh"

#include "cpu-reference.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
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

// ---- operand layouts ----

// Replays the launch of ggml_cuda_op_bin_bcast on the host for any layout: every thread the
// launcher would start writes through dst's own strides into dst's storage.
template <typename op, typename src0_t, typename dst_t>
void replay_into(const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst, bool has_src0) {
    const bin_bcast_shape s = bin_bcast_shape_of(src0, src1, dst);
    const bin_bcast_args a = bin_bcast_args_for(s, sizeof(dst_t), sizeof(src0_t), sizeof(float));
    const bin_bcast_geometry g = bin_bcast_geometry_for(s.ne[0], s.ne[1], s.ne[2], s.ne[3]);
    const src0_t * x = has_src0 ? (const src0_t *) src0->data : nullptr;
    const float * y = f32(src1);
    dst_t * d = (dst_t *) dst->data;
    const int step = (int) (g.block[0] * g.grid[0]);
    for (uint64_t bz = 0; bz < g.grid[2] * g.block[2]; bz++) {
        for (uint64_t by = 0; by < g.grid[1] * g.block[1]; by++) {
            for (int bx = 0; bx < step; bx++) {
                bin_bcast_thread<op>(x, y, d, a, bx, step, (int) by, (uint32_t) bz);
            }
        }
    }
}

// The type dispatch of the launcher: (src0, dst) of (F32, F32), (F16, F16) or (F16, F32).
template <typename op>
void replay_node(ggml_tensor * node, bool is_repeat) {
    const ggml_tensor * src0 = is_repeat ? node : node->src[0];
    const ggml_tensor * src1 = is_repeat ? node->src[0] : node->src[1];
    if (src0->type == GGML_TYPE_F32 && node->type == GGML_TYPE_F32) {
        replay_into<op, float, float>(src0, src1, node, !is_repeat);
    } else if (src0->type == GGML_TYPE_F16 && node->type == GGML_TYPE_F16) {
        replay_into<op, half, half>(src0, src1, node, !is_repeat);
    } else {
        ASSERT_TRUE(src0->type == GGML_TYPE_F16 && node->type == GGML_TYPE_F32);
        replay_into<op, half, float>(src0, src1, node, !is_repeat);
    }
}

// Operands of one case: the node and the tensors whose storage it may write (for a node that is a
// view, the tensor it views).
struct bcast_graph {
    ggml_tensor * node;
    ggml_tensor * storage;
};

struct bcast_layout_case {
    std::string name;
    ggml_op op;
    std::function<bcast_graph(ggml_context *, ggml_op)> build;
};
TEST_ROW_NAME(bcast_layout_case, name)

ggml_tensor * bcast_op(ggml_context * ctx, ggml_op op, ggml_tensor * a, ggml_tensor * b, bool inplace) {
    switch (op) {
        case GGML_OP_ADD: return inplace ? ggml_add_inplace(ctx, a, b) : ggml_add(ctx, a, b);
        case GGML_OP_MUL: return inplace ? ggml_mul_inplace(ctx, a, b) : ggml_mul(ctx, a, b);
        case GGML_OP_DIV: return inplace ? ggml_div_inplace(ctx, a, b) : ggml_div(ctx, a, b);
        default:          return ggml_repeat(ctx, b, a);
    }
}

class BinBcastLayouts : public ::testing::TestWithParam<bcast_layout_case> {};

// The same graph built twice: the CPU computes one, the replayed launch the other; the node's
// elements and the storage it views (gaps included) must agree.
TEST_P(BinBcastLayouts, MatchCpu) {
    const bcast_layout_case & c = GetParam();
    Context cpu_ctx, dev_ctx;
    const bcast_graph want = c.build(cpu_ctx, c.op);
    const bcast_graph got = c.build(dev_ctx, c.op);
    cpu_ctx.compute(want.node);
    switch (c.op) {
        case GGML_OP_ADD: replay_node<op_add>(got.node, false); break;
        case GGML_OP_MUL: replay_node<op_mul>(got.node, false); break;
        case GGML_OP_DIV: replay_node<op_div>(got.node, false); break;
        default:          replay_node<op_repeat>(got.node, true); break;
    }
    const ggml_tensor * w = want.node;
    const ggml_tensor * g = got.node;
    for (int64_t i3 = 0; i3 < w->ne[3]; i3++)
        for (int64_t i2 = 0; i2 < w->ne[2]; i2++)
            for (int64_t i1 = 0; i1 < w->ne[1]; i1++)
                for (int64_t i0 = 0; i0 < w->ne[0]; i0++) {
                    const float e = ggml_get_f32_nd(w, i0, i1, i2, i3);
                    ASSERT_NEAR(ggml_get_f32_nd(g, i0, i1, i2, i3), e, 1e-6f * std::fabs(e))
                        << "element (" << i0 << ", " << i1 << ", " << i2 << ", " << i3 << ")";
                }
    if (want.storage != nullptr) {
        ASSERT_EQ(ggml_nbytes(want.storage), ggml_nbytes(got.storage));
        EXPECT_EQ(memcmp(want.storage->data, got.storage->data, ggml_nbytes(want.storage)), 0)
            << "the storage around the node differs";
    }
}

// src0 rows of 5 of the 9 columns of a 9 x 4 x 3 tensor, from column `column`: rows apart by more
// than a row. In place, the node is that view, and the columns outside it must keep their values.
bcast_graph view_of_rows(ggml_context * ctx, ggml_op op, ggml_type type, int64_t column,
                         std::vector<int64_t> ne_b, bool inplace) {
    ggml_tensor * base = numbered(ctx, type, {9, 4, 3}, 1.0f);
    ggml_tensor * a = ggml_view_3d(ctx, base, 5, 4, 3, base->nb[1], base->nb[2], column * ggml_type_size(type));
    ggml_tensor * b = numbered(ctx, GGML_TYPE_F32, ne_b, 2.0f);
    return {bcast_op(ctx, op, a, b, inplace), inplace ? base : nullptr};
}

bcast_graph rows_with_gaps(ggml_context * ctx, ggml_op op) {
    return view_of_rows(ctx, op, GGML_TYPE_F32, 2, {5, 1, 3}, false);
}

bcast_graph in_place_into_view(ggml_context * ctx, ggml_op op) {
    return view_of_rows(ctx, op, GGML_TYPE_F32, 3, {5, 4, 1}, true);
}

// Half rows into a half result (the CPU adds half operands of one shape only).
bcast_graph half_rows_with_gaps(ggml_context * ctx, ggml_op op) {
    return view_of_rows(ctx, op, GGML_TYPE_F16, 4, {5, 4, 3}, false);
}

// src0 with dimensions 1 and 2 swapped (rows of one plane far apart, planes one row apart).
bcast_graph permuted_src0(ggml_context * ctx, ggml_op op) {
    ggml_tensor * base = numbered(ctx, GGML_TYPE_F32, {6, 3, 4, 2}, 1.0f);
    ggml_tensor * a = ggml_permute(ctx, base, 0, 2, 1, 3);  // 6 x 4 x 3 x 2
    ggml_tensor * b = numbered(ctx, GGML_TYPE_F32, {6, 4, 1, 2}, 2.0f);
    return {bcast_op(ctx, op, a, b, false), nullptr};
}

// src1 a view with gaps, repeated over dims 1 and 3 (a divisor of 4).
bcast_graph strided_src1(ggml_context * ctx, ggml_op op) {
    ggml_tensor * a = numbered(ctx, GGML_TYPE_F32, {7, 3, 2, 4}, 1.0f);
    ggml_tensor * base = numbered(ctx, GGML_TYPE_F32, {10, 2, 2}, 2.0f);
    ggml_tensor * b = ggml_view_4d(ctx, base, 7, 1, 2, 2, base->nb[1], base->nb[1], base->nb[2], sizeof(float));
    return {bcast_op(ctx, op, a, b, false), nullptr};
}

// One-dimensional operands of odd length, src1 a single value.
bcast_graph one_dimensional(ggml_context * ctx, ggml_op op) {
    ggml_tensor * a = numbered(ctx, GGML_TYPE_F32, {301}, 1.0f);
    ggml_tensor * b = numbered(ctx, GGML_TYPE_F32, {1}, 2.0f);
    return {bcast_op(ctx, op, a, b, false), nullptr};
}

// A repeated source with gaps between its rows, into a node of four dimensions.
bcast_graph repeat_of_view(ggml_context * ctx, ggml_op op) {
    ggml_tensor * base = numbered(ctx, GGML_TYPE_F32, {8, 3, 2}, 2.0f);
    ggml_tensor * b = ggml_view_3d(ctx, base, 5, 3, 2, base->nb[1], base->nb[2], sizeof(float));
    ggml_tensor * shape = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 10, 6, 2, 3);
    return {bcast_op(ctx, op, shape, b, false), nullptr};
}

const bcast_layout_case k_bcast_layouts[] = {
    {"add_rows_with_gaps", GGML_OP_ADD, rows_with_gaps},
    {"mul_rows_with_gaps", GGML_OP_MUL, rows_with_gaps},
    {"add_in_place_into_view", GGML_OP_ADD, in_place_into_view},
    {"div_in_place_into_view", GGML_OP_DIV, in_place_into_view},
    {"add_permuted_src0", GGML_OP_ADD, permuted_src0},
    {"mul_strided_src1_repeated", GGML_OP_MUL, strided_src1},
    {"add_half_rows_with_gaps", GGML_OP_ADD, half_rows_with_gaps},
    {"div_one_dimensional", GGML_OP_DIV, one_dimensional},
    {"repeat_of_view", GGML_OP_REPEAT, repeat_of_view},
};
INSTANTIATE_TEST_SUITE_P(Layouts, BinBcastLayouts, ::testing::ValuesIn(k_bcast_layouts), test_names::param_name);

} // namespace
