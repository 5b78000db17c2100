// Tensor records: strides of new tensors, views (of views), duplicates, names, iteration over a
// context, lookups by name, and the op_params helpers.
#include "ggml-impl.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>

namespace {

// Checks the bookkeeping of tensor records: shapes, byte strides, view offsets, names, flags and
// parameter slots, and the order in which a context hands its tensors out. Each fixture test gets
// a fresh 1 MiB context, freed afterwards, so tests share no tensors. Most tests create tensors,
// call one helper and compare fields directly; some first alter a record by hand, to tell copied
// fields from recomputed ones. Tests about a full or empty context make a small one of their own,
// and the death tests reuse the fixture under a second name.
class TensorTest : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, which is why the bodies use ctx without
    // checking it.
    void SetUp() override { ctx = ggml_init({1 << 20, nullptr, false}); ASSERT_NE(ctx, nullptr); }
    void TearDown() override { ggml_free(ctx); }
    ggml_context * ctx = nullptr;
};

// Entries of ne beyond n_dims are left at zero and serve only as filler, while nb must list all
// four expected strides.
struct StrideCase {
    const char * what;
    ggml_type    type;
    int          n_dims;
    int64_t      ne[4];
    size_t       nb[4];
};

TEST_ROW_NAME(StrideCase, what)

class NewTensorStrides : public TensorTest, public ::testing::WithParamInterface<StrideCase> {};

// The first stride is the size of one block, the second that of a whole row, and each later one
// the previous stride times the previous dimension. For q4_K with 512x3, a block of 256 values
// takes 144 bytes, so a row of two blocks takes 288 and three rows take 864.
TEST_P(NewTensorStrides, FollowTheBlockLayout) {
    const StrideCase & c = GetParam();
    ggml_tensor * t = ggml_new_tensor(ctx, c.type, c.n_dims, c.ne);
    ASSERT_NE(t, nullptr);
    for (int i = 0; i < 4; ++i) {
        // Unused dimensions must be 1, not 0, or the product of the dimensions would be zero.
        EXPECT_EQ(t->ne[i], i < c.n_dims ? c.ne[i] : 1) << "dim " << i;
        EXPECT_EQ(t->nb[i], c.nb[i]) << "dim " << i;
    }
    EXPECT_EQ(t->op, GGML_OP_NONE);
    EXPECT_EQ(t->name[0], '\0');
    EXPECT_EQ(t->view_src, nullptr);
    EXPECT_EQ(t->grad, nullptr);
    EXPECT_EQ(t->backend, 0);
}

// In the i8 row the first dimension is 0, so the row stride is 0 and stays 0 through the
// multiplication by 7.
INSTANTIATE_TEST_SUITE_P(Cases, NewTensorStrides, ::testing::Values(
    StrideCase{"f32_3x5", GGML_TYPE_F32, 2, {3, 5}, {4, 12, 60, 60}},
    StrideCase{"q4_0_64", GGML_TYPE_Q4_0, 1, {64}, {18, 36, 36, 36}},
    StrideCase{"q4_K_512x3", GGML_TYPE_Q4_K, 2, {512, 3}, {144, 288, 864, 864}},
    StrideCase{"f16_4d", GGML_TYPE_F16, 4, {2, 3, 4, 5}, {2, 4, 12, 48}},
    StrideCase{"i8_empty_row", GGML_TYPE_I8, 2, {0, 7}, {1, 0, 0, 0}}),
    test_names::param_name);

// Offsets are in bytes and add up along the chain: v1 starts at 16 and v2 8 bytes further, so v2
// is recorded at 24 from the base, with no reference to v1.
TEST_F(TensorTest, ViewOfAViewPointsAtTheBase) {
    ggml_tensor * base = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 16);
    ggml_set_name(base, "w");
    ggml_tensor * v1 = ggml_new_tensor_impl(ctx, GGML_TYPE_F32, 1, (const int64_t[]){8}, base, 16);
    ggml_tensor * v2 = ggml_new_tensor_impl(ctx, GGML_TYPE_F32, 1, (const int64_t[]){4}, v1, 8);
    EXPECT_EQ(v2->view_src, base);
    EXPECT_EQ(v2->view_offs, 24u);
    EXPECT_EQ(v2->data, (char *) base->data + 24);

    // v1 was never named, so its view's name consists of the suffix alone.
    ggml_tensor * whole = ggml_view_tensor(ctx, v1);
    EXPECT_EQ(whole->view_src, base);
    EXPECT_STREQ(whole->name, " (view)");
    ggml_tensor * named = ggml_view_tensor(ctx, base);
    EXPECT_STREQ(named->name, "w (view)");
}

// Every dimension reversed, so that no stride is the one a fresh tensor of that shape would get.
TEST_F(TensorTest, ViewTensorCarriesTheSourceStrides) {
    // The fresh strides 4, 8, 24, 96 become 96, 24, 8, 4 for the shape 5, 4, 3, 2. A new tensor of
    // that shape would have 4, 20, 80, 240, so recomputing instead of copying fails. The extent
    // stays 480 bytes.
    ggml_tensor * a = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 2, 3, 4, 5);
    std::reverse(a->nb, a->nb + GGML_MAX_DIMS);
    std::reverse(a->ne, a->ne + GGML_MAX_DIMS);
    ggml_tensor * v = ggml_view_tensor(ctx, a);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(v->nb[i], a->nb[i]);
        EXPECT_EQ(v->ne[i], a->ne[i]);
    }
    EXPECT_EQ(v->data, a->data);
}

TEST_F(TensorTest, DupHasFreshStridesAndNothingElse) {
    ggml_tensor * a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 5);
    ggml_set_name(a, "a");
    a->op = GGML_OP_ADD;
    // The source now has strides 12 and 4, so a duplicate with 4 and 12 must have computed its
    // own.
    std::swap(a->nb[0], a->nb[1]);
    ggml_tensor * d = ggml_dup_tensor(ctx, a);
    EXPECT_EQ(d->nb[0], 4u);
    EXPECT_EQ(d->nb[1], 12u);
    EXPECT_EQ(d->op, GGML_OP_NONE);
    EXPECT_STREQ(d->name, "");
    EXPECT_NE(d->data, a->data);
}

TEST_F(TensorTest, NoAllocViewOfDatalessSourceHasNullData) {
    // Must come before the tensors are created, since that is when their data pointers are set.
    ggml_set_no_alloc(ctx, true);
    ggml_tensor * a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 8);
    // Adding the offset to a null base would give a bogus address of 16; the data must stay null
    // while the offset is still recorded.
    ggml_tensor * v = ggml_new_tensor_impl(ctx, GGML_TYPE_F32, 1, (const int64_t[]){4}, a, 16);
    EXPECT_EQ(v->data, nullptr);
    EXPECT_EQ(v->view_offs, 16u);
}

TEST_F(TensorTest, NamesAreCutTo127Characters) {
    ggml_tensor * t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
    const std::string long_name(200, 'x');
    ggml_set_name(t, long_name.c_str());
    EXPECT_EQ(std::string(ggml_get_name(t)), long_name.substr(0, 127));
    // The 200 characters already fill the field, so the "-7" is lost entirely.
    ggml_format_name(t, "%s-%d", long_name.c_str(), 7);
    EXPECT_EQ(std::string(t->name), long_name.substr(0, 127));
    ggml_format_name(t, "short");
    // Formatting from the tensor's own name is safe.
    ggml_format_name(t, "%s (copy)", t->name);
    EXPECT_STREQ(t->name, "short (copy)");
}

// The names views, copies and graph expansion write without a formatted print are exactly what
// the format would write, at every length around the field's end, also from the tensor's own name.
TEST_F(TensorTest, DerivedNamesMatchTheirFormats) {
    ggml_tensor * t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
    char want[GGML_MAX_NAME];
    for (size_t len = 0; len < GGML_MAX_NAME + 4; ++len) {
        const std::string a(len, 'a');
        // Together a and b fill the field exactly until a alone is too long, so the text between
        // them forces a cut at a different place for each length. At length 120, b has 7
        // characters, the middle 10, and 110 of a survive. The min keeps the unsigned subtraction
        // from wrapping.
        const std::string b(GGML_MAX_NAME - 1 - std::min<size_t>(len, GGML_MAX_NAME - 1), 'b');
        ggml_name_suffixed(t, a.c_str(), " (view)");
        snprintf(want, sizeof(want), "%s (view)", a.c_str());
        EXPECT_STREQ(t->name, want) << len;

        const char * const parts[4] = {b.c_str(), " (copy of ", a.c_str(), ")"};
        ggml_name_from_parts(t, parts, 4);
        snprintf(want, sizeof(want), "%s (copy of %s)", b.c_str(), a.c_str());
        EXPECT_STREQ(t->name, want) << len;

        ggml_set_name(t, a.c_str());
        // Copied before the call, because the next one overwrites the very buffer it reads from.
        const std::string own = t->name;
        snprintf(want, sizeof(want), "%s (permuted)", own.c_str());
        ggml_name_suffixed(t, t->name, " (permuted)");
        EXPECT_STREQ(t->name, want) << len;
    }
    // INT_MIN matters because its magnitude does not fit in an int, so digits cannot be made by
    // simply negating it.
    for (int index : {0, 7, 10, 4095, -1, INT_MAX, INT_MIN}) {
        ggml_name_indexed(t, "node_", index);
        snprintf(want, sizeof(want), "node_%d", index);
        EXPECT_STREQ(t->name, want) << index;
    }
    // This prefix leaves room for two characters before the terminator, so only "12" of the number
    // remains.
    const std::string long_prefix(GGML_MAX_NAME - 3, 'p');
    ggml_name_indexed(t, long_prefix.c_str(), 12345);
    snprintf(want, sizeof(want), "%s%d", long_prefix.c_str(), 12345);
    EXPECT_STREQ(t->name, want);
}

// Graphs sit before and between the tensors in the same context, so iteration has to step over
// objects that are not tensors.
TEST_F(TensorTest, IterationSkipsGraphsAndLookupFindsTheEarliest) {
    ggml_new_graph_custom(ctx, 4, false);
    ggml_tensor * a = ggml_set_name(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1), "same");
    ggml_new_graph_custom(ctx, 4, false);
    ggml_tensor * b = ggml_set_name(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 100), "same");
    EXPECT_EQ(ggml_get_first_tensor(ctx), a);
    EXPECT_EQ(ggml_get_next_tensor(ctx, a), b);
    EXPECT_EQ(ggml_get_next_tensor(ctx, b), nullptr);
    EXPECT_EQ(ggml_get_tensor(ctx, "same"), a);
    // A prefix of an existing name is not a match.
    EXPECT_EQ(ggml_get_tensor(ctx, "sam"), nullptr);
    EXPECT_EQ(ggml_get_max_tensor_size(ctx), 400u);
}

// The largest, 100 floats or 400 bytes, is in the middle, so taking the first or the last tensor
// would fail.
TEST_F(TensorTest, MaxTensorSizeIsTheLargestWhereverItComes) {
    ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 3);
    ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 100);
    ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 7);
    EXPECT_EQ(ggml_get_max_tensor_size(ctx), 400u);
}

TEST(TensorEmptyContext, HasNoTensors) {
    ggml_context * ctx = ggml_init({1024, nullptr, false});
    EXPECT_EQ(ggml_get_first_tensor(ctx), nullptr);
    EXPECT_EQ(ggml_get_max_tensor_size(ctx), 0u);
    ggml_free(ctx);
}

TEST_F(TensorTest, FlagsAndOpParams) {
    ggml_tensor * t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
    ggml_set_input(t);
    ggml_set_output(t);
    EXPECT_EQ(t->flags, GGML_TENSOR_FLAG_INPUT | GGML_TENSOR_FLAG_OUTPUT);

    const int32_t params[3] = {7, -1, 42};
    ggml_set_op_params(t, params, sizeof(params));
    EXPECT_EQ(ggml_get_op_params_i32(t, 2), 42);
    // The slot keeps the float's bits, not a converted integer; 0.5 is exact, so plain equality
    // holds.
    ggml_set_op_params_f32(t, 15, 0.5f);
    EXPECT_EQ(ggml_get_op_params_f32(t, 15), 0.5f);
    ggml_set_op_params_i32(t, 0, 9);
    EXPECT_EQ(t->op_params[0], 9);
}

// 1000 floats need 4000 bytes, more than the whole 1024-byte arena. The refusal must return null
// without first claiming any space.
TEST_F(TensorTest, ArenaFullLeavesArenaUnchanged) {
    ggml_context * small = ggml_init({1024, nullptr, false});
    ggml_new_tensor_1d(small, GGML_TYPE_F32, 4);
    const size_t used = ggml_used_mem(small);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ggml_new_tensor_1d(small, GGML_TYPE_F32, 1000), nullptr);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(ggml_used_mem(small), used);
    ggml_free(small);
}

using TensorDeath = TensorTest;

TEST_F(TensorDeath, NullTensorOpParams) {
    const int32_t v = 1;
    EXPECT_DEATH(ggml_set_op_params(nullptr, &v, sizeof(v)), "GGML_ASSERT: .*: tensor != NULL");
}

// The source has 32 bytes. A 16-byte view at 20 would end at 36, while one at 16 would just fit.
// With the offset SIZE_MAX - 8 the plain sum wraps to 7, which would pass a naive comparison.
TEST_F(TensorDeath, ViewBeyondItsSource) {
    ggml_tensor * a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 8);
    EXPECT_DEATH(ggml_new_tensor_impl(ctx, GGML_TYPE_F32, 1, (const int64_t[]){4}, a, 20),
                 "view_src == NULL \\|\\| data_size == 0 \\|\\| data_size \\+ view_offs <= ggml_nbytes\\(view_src\\)");
    // An offset so large that the plain sum would wrap around is refused too.
    EXPECT_DEATH(ggml_new_tensor_impl(ctx, GGML_TYPE_F32, 1, (const int64_t[]){4}, a, SIZE_MAX - 8),
                 "data_size \\+ view_offs <= ggml_nbytes");
}

TEST_F(TensorDeath, OverflowingOrNegativeCounts) {
    // One row takes 2^64 - 4 bytes, which still fits in a 64-bit size; only multiplying by the 8
    // rows overflows.
    EXPECT_DEATH(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, INT64_MAX / 2, 8), "byte size overflows");
    EXPECT_DEATH(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, -1), "negative");
}

TEST_F(TensorDeath, RetiredTypeCode) {
    EXPECT_DEATH(ggml_new_tensor_1d(ctx, (ggml_type) 4, 1), "ggml_blck_size\\(type\\) > 0");
}

} // namespace
