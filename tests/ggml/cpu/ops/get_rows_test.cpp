// GET_ROWS for every type with a conversion to float (against that conversion), I32 rows, the
// index range checks, and GET_ROWS_BACK's accumulation.
#include "nnops_helpers.h"
#include "quant-formats.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

using namespace nntest;

namespace {

ggml_tensor * indices(ggml_context * ctx, std::initializer_list<double> idx) {
    ggml_tensor * t = new_tensor(ctx, GGML_TYPE_I32, {(int64_t) idx.size()});
    fill_values(t, idx);
    return t;
}

class GetRowsTypes : public ::testing::TestWithParam<ggml_type> {};

TEST_P(GetRowsTypes, RowsEqualTheTypeConversion) {
    const ggml_type type = GetParam();
    const ggml_type_traits_t tt = ggml_internal_get_type_traits(type);
    ASSERT_NE(tt.to_float, nullptr);
    Context ctx;
    const int64_t nc = 512, nr = 5;
    ggml_tensor * src = new_tensor(ctx, type, {nc, nr, 2});
    // Arbitrary bytes: every block decodes to something, and the kernel must decode it exactly so.
    std::mt19937 rng(131);
    for (size_t i = 0; i < ggml_nbytes(src); i++) ((uint8_t *) src->data)[i] = (uint8_t) rng();
    if (type == GGML_TYPE_F16 || type == GGML_TYPE_BF16) {
        fill_uniform(src, 132); // finite values
    }
    ggml_tensor * idx = new_tensor(ctx, GGML_TYPE_I32, {3, 2});
    fill_values(idx, {4, 0, 4, 1, 1, 3});
    ggml_tensor * out = new_node(ctx, GGML_OP_GET_ROWS, GGML_TYPE_F32, {nc, 3, 2}, {src, idx});
    compute(out, 4);

    std::vector<float> expect(nc);
    for (int64_t i11 = 0; i11 < 2; i11++)
        for (int64_t i10 = 0; i10 < 3; i10++) {
            const int64_t r = (int64_t) get(idx, i10, i11);
            tt.to_float((const char *) src->data + r * src->nb[1] + i11 * src->nb[2], expect.data(), nc);
            ASSERT_EQ(std::memcmp(expect.data(), (const char *) out->data + i10 * out->nb[1] + i11 * out->nb[2],
                                  sizeof(float) * nc), 0) << ggml_type_name(type) << " row " << i10 << "," << i11;
        }
}

// The half types and every format of the list that converts to float.
std::vector<ggml_type> convertible_types() {
    std::vector<ggml_type> types = {GGML_TYPE_F16, GGML_TYPE_BF16};
    for (ggml_type t : test_formats::quant_types_where([](const auto & f) { return f.has_to_float(); })) {
        types.push_back(t);
    }
    return types;
}

INSTANTIATE_TEST_SUITE_P(AllConvertible, GetRowsTypes, ::testing::ValuesIn(convertible_types()),
                         test_names::param_name);

TEST(GetRows, F32AndI32CopyBitForBit) {
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_I32}) {
        Context ctx;
        ggml_tensor * src = new_tensor(ctx, type, {7, 4});
        for (int64_t i = 0; i < 28; i++) ((int32_t *) src->data)[i] = (int32_t) (0x7f800001 + i * 977); // NaN payloads too
        ggml_tensor * out = new_node(ctx, GGML_OP_GET_ROWS, type, {7, 3}, {src, indices(ctx, {3, 0, 3})});
        compute(out, 2);
        const int rows[] = {3, 0, 3};
        for (int r = 0; r < 3; r++) {
            ASSERT_EQ(std::memcmp((char *) out->data + r * out->nb[1], (char *) src->data + rows[r] * src->nb[1], 28), 0);
        }
    }
}

TEST(GetRowsDeathTest, IndexOutsideTheSourceRefused) {
    Context ctx;
    ggml_tensor * src = new_tensor(ctx, GGML_TYPE_F32, {4, 3});
    EXPECT_DEATH(compute(new_node(ctx, GGML_OP_GET_ROWS, GGML_TYPE_F32, {4, 1}, {src, indices(ctx, {3})})),
                 "outside the source rows");
    EXPECT_DEATH(compute(new_node(ctx, GGML_OP_GET_ROWS, GGML_TYPE_F32, {4, 1}, {src, indices(ctx, {-1})})),
                 "outside the source rows");
}

// Indices in two planes of dimension 2 over a table of one: the constructor takes them, and the
// second plane's rows were read from beyond the table.
TEST(GetRowsDeathTest, IndexPlanesBeyondTheTableRefused) {
    Context ctx;
    ggml_tensor * src = new_tensor(ctx, GGML_TYPE_F32, {4, 3});
    ggml_tensor * idx = new_tensor(ctx, GGML_TYPE_I32, {2, 1, 2});
    for (int64_t i = 0; i < 4; i++) set(idx, (double) (i % 3), i % 2, 0, i / 2);
    EXPECT_DEATH(compute(ggml_get_rows(ctx, src, idx)), "index planes beyond the table's");
}

// A transposed table: its rows' values are not adjacent, and the row copy would read other
// rows' values as this one's.
TEST(GetRowsDeathTest, TransposedTableRefused) {
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        Context ctx;
        ggml_tensor * src = new_tensor(ctx, type, {4, 3});
        ggml_tensor * t = ggml_transpose(ctx, src);
        EXPECT_DEATH(compute(ggml_get_rows(ctx, t, indices(ctx, {1}))), "table rows must be dense") << ggml_type_name(type);
    }
}

TEST(GetRowsDeathTest, TypeWithoutConversionRefused) {
    Context ctx;
    ggml_tensor * src = new_tensor(ctx, GGML_TYPE_Q8_1, {32, 2});
    EXPECT_DEATH(compute(new_node(ctx, GGML_OP_GET_ROWS, GGML_TYPE_F32, {32, 1}, {src, indices(ctx, {0})})),
                 "no CPU kernel for GET_ROWS\\(q8_1, i32\\) -> f32");
}

TEST(GetRowsBack, AccumulatesRepeatedIndices) {
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        Context ctx;
        ggml_tensor * grad = new_tensor(ctx, type, {6, 3});
        fill_uniform(grad, 71);
        ggml_tensor * out = new_node(ctx, GGML_OP_GET_ROWS_BACK, GGML_TYPE_F32, {6, 4}, {grad, indices(ctx, {2, 0, 2})});
        compute(out, 4);
        for (int64_t i = 0; i < 6; i++) {
            EXPECT_FLOAT_EQ(get(out, i, 2), (float) (get(grad, i, 0) + get(grad, i, 2)));
            EXPECT_EQ(get(out, i, 0), get(grad, i, 1));
            EXPECT_EQ(get(out, i, 1), 0.0);
            EXPECT_EQ(get(out, i, 3), 0.0);
        }
    }
}

TEST(GetRowsBackDeathTest, IndexOutsideTheResultRefused) {
    Context ctx;
    ggml_tensor * grad = new_tensor(ctx, GGML_TYPE_F32, {6, 1});
    EXPECT_DEATH(compute(new_node(ctx, GGML_OP_GET_ROWS_BACK, GGML_TYPE_F32, {6, 4}, {grad, indices(ctx, {4})})),
                 "outside the result rows");
}

// Three indices for two gradient rows: the constructor takes them, and the third row was read
// from beyond the gradient.
TEST(GetRowsBackDeathTest, MoreIndicesThanGradientRowsRefused) {
    Context ctx;
    ggml_tensor * grad = new_tensor(ctx, GGML_TYPE_F32, {6, 2});
    ggml_tensor * shape = new_tensor(ctx, GGML_TYPE_F32, {6, 4});
    EXPECT_DEATH(compute(ggml_get_rows_back(ctx, grad, indices(ctx, {1, 0, 3}), shape)),
                 "more indices than gradient rows");
}

} // namespace
