// CONCAT along each dimension (F32 and I32).
#include "nnops_helpers.h"
#include "test-names.h"

#include <gtest/gtest.h>

using namespace nntest;

namespace {

class Concat : public ::testing::TestWithParam<int> {};

TEST_P(Concat, JoinsAlongTheDimension) {
    const int dim = GetParam();
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_I32}) {
        Context ctx;
        int64_t na[4] = {4, 2, 3, 2}, nb[4] = {4, 2, 3, 2}, nd[4];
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
                        if (!from_a) i[dim] -= na[dim];
                        ASSERT_EQ(get(c, i0, i1, i2, i3), get(from_a ? a : b, i[0], i[1], i[2], i[3]));
                    }
    }
}

INSTANTIATE_TEST_SUITE_P(Dims, Concat, ::testing::Values(0, 1, 2, 3), test_names::param_name);

} // namespace
