// CONCAT along each dimension (F32 and I32).
#include "nnops_helpers.h"
#include "test-names.h"

#include <gtest/gtest.h>

using namespace nntest;

namespace {

// Builds CONCAT nodes by hand, computes them and compares each result element with the operand
// element it must come from. The first suite joins F32 and I32 tensors along dimensions 0 to 3;
// the second joins F32 views whose rows or planes do not follow each other in memory. Both derive
// the result shape from the operands, store the dimension in parameter 0 before computing, and map
// a result coordinate back to b by subtracting a's extent.
class Concat : public ::testing::TestWithParam<int> {};

TEST_P(Concat, JoinsAlongTheDimension) {
    const int dim = GetParam();
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_I32}) {
        Context ctx;
        int64_t na[4] = {4, 2, 3, 2}, nb[4] = {4, 2, 3, 2}, nd[4];
        // Only the joined extent may differ between the operands. Here b gets dim + 1, so dim 0
        // joins 4 and 1 into 5, and dim 3 joins 2 and 4 into 6.
        nb[dim] = dim + 1;
        for (int i = 0; i < 4; i++) nd[i] = i == dim ? na[i] + nb[i] : na[i];
        ggml_tensor * a = new_tensor(ctx, type, {na[0], na[1], na[2], na[3]});
        ggml_tensor * b = new_tensor(ctx, type, {nb[0], nb[1], nb[2], nb[3]});
        fill_uniform(a, 81, -100.0f, 100.0f);
        fill_uniform(b, 82, -100.0f, 100.0f);
        ggml_tensor * c = new_node(ctx, GGML_OP_CONCAT, type, {nd[0], nd[1], nd[2], nd[3]}, {a, b});
        set_param_i32(c, 0, dim);
        compute(c, 3);
        for (int64_t i3 = 0; i3 < nd[3]; i3++)
            for (int64_t i2 = 0; i2 < nd[2]; i2++)
                for (int64_t i1 = 0; i1 < nd[1]; i1++)
                    for (int64_t i0 = 0; i0 < nd[0]; i0++) {
                        int64_t i[4] = {i0, i1, i2, i3};
                        const bool from_a = i[dim] < na[dim];
                        // Along dim 3, where a holds 2, result index 3 becomes b's index 1; the
                        // other coordinates carry over.
                        if (!from_a) i[dim] -= na[dim];
                        ASSERT_EQ(get(c, i0, i1, i2, i3), get(from_a ? a : b, i[0], i[1], i[2], i[3]));
                    }
    }
}

INSTANTIATE_TEST_SUITE_P(Dims, Concat, ::testing::Values(0, 1, 2, 3), test_names::param_name);

// Operands that are views: rows farther apart than their length and starting past the base's
// first element, or planes of a permuted tensor (rows dense, planes not after each other).
enum class view_kind { padded, permuted_planes };

struct concat_view_case {
    const char * name;
    int          dim;
    view_kind    a, b;
};
TEST_ROW_NAME(concat_view_case, name)

const concat_view_case k_concat_view_cases[] = {
    { "dim0_padded_padded", 0, view_kind::padded, view_kind::padded },
    { "dim1_padded_permuted", 1, view_kind::padded, view_kind::permuted_planes },
    { "dim2_permuted_padded", 2, view_kind::permuted_planes, view_kind::padded },
    { "dim3_permuted_permuted", 3, view_kind::permuted_planes, view_kind::permuted_planes },
};

ggml_tensor * view_operand(ggml_context * ctx, view_kind kind, const int64_t ne[4], unsigned seed) {
    if (kind == view_kind::padded) {
        ggml_tensor * base = new_tensor(ctx, GGML_TYPE_F32, {ne[0] + 3, ne[1] + 1, ne[2], ne[3]});
        fill_uniform(base, seed, -100.0f, 100.0f);
        // Skips one row and two floats, so a row of 5 sits at columns 2 to 6 of a base row of 8.
        // The extra base row makes room for the skipped one; keeping the base strides leaves the
        // gaps in place.
        return ggml_view_4d(ctx, base, ne[0], ne[1], ne[2], ne[3], base->nb[1], base->nb[2], base->nb[3],
                            base->nb[1] + 2 * sizeof(float));
    }
    ggml_tensor * base = new_tensor(ctx, GGML_TYPE_F32, {ne[0], ne[2], ne[1], ne[3]});
    fill_uniform(base, seed, -100.0f, 100.0f);
    // Swapping axes 1 and 2 restores the requested shape, as the base was allocated with them
    // exchanged. For {5, 3, 2, 2} the view's rows are 40 bytes apart but its planes only 20, so
    // planes interleave.
    return ggml_permute(ctx, base, 0, 2, 1, 3);
}

class ConcatViews : public ::testing::TestWithParam<concat_view_case> {};

// Every element comes from its operand at that operand's strides, at any thread count (more
// threads than planes included).
TEST_P(ConcatViews, ReadsEachOperandAtItsStrides) {
    const concat_view_case & c = GetParam();
    // Joins along dims 0 and 1 have 2 * 2 = 4 planes, fewer than 7 threads.
    for (int nth : {1, 4, 7}) {
        Context ctx;
        int64_t na[4] = {5, 3, 2, 2}, nb[4] = {5, 3, 2, 2}, nd[4];
        nb[c.dim] = 2;
        for (int i = 0; i < 4; i++) nd[i] = i == c.dim ? na[i] + nb[i] : na[i];
        ggml_tensor * a = view_operand(ctx, c.a, na, 91);
        ggml_tensor * b = view_operand(ctx, c.b, nb, 92);
        ggml_tensor * y = new_node(ctx, GGML_OP_CONCAT, GGML_TYPE_F32, {nd[0], nd[1], nd[2], nd[3]}, {a, b});
        set_param_i32(y, 0, c.dim);
        compute(y, nth);
        for (int64_t i3 = 0; i3 < nd[3]; i3++)
            for (int64_t i2 = 0; i2 < nd[2]; i2++)
                for (int64_t i1 = 0; i1 < nd[1]; i1++)
                    for (int64_t i0 = 0; i0 < nd[0]; i0++) {
                        int64_t i[4] = {i0, i1, i2, i3};
                        const bool from_a = i[c.dim] < na[c.dim];
                        if (!from_a) i[c.dim] -= na[c.dim];
                        ASSERT_EQ(get(y, i0, i1, i2, i3), get(from_a ? a : b, i[0], i[1], i[2], i[3]))
                            << "nth " << nth << " at " << i0 << "," << i1 << "," << i2 << "," << i3;
                    }
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, ConcatViews, ::testing::ValuesIn(k_concat_view_cases), test_names::param_name);

} // namespace
