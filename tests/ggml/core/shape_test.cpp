// Shape queries over hand-made stride patterns: byte extents, dimension counts, contiguity levels,
// and the predicates the constructors assert with.
#include "ggml-impl.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A record with the given shape and strides; shape queries read nothing else.
ggml_tensor make(ggml_type type, std::initializer_list<int64_t> ne, std::initializer_list<size_t> nb = {}) {
    ggml_tensor t = {};
    t.type = type;
    int i = 0;
    for (int64_t n : ne) t.ne[i++] = n;
    for (; i < 4; ++i) t.ne[i] = 1;
    t.nb[0] = ggml_type_size(type);
    t.nb[1] = t.nb[0] * (t.ne[0] / ggml_blck_size(type));
    for (int d = 2; d < 4; ++d) t.nb[d] = t.nb[d - 1] * t.ne[d - 1];
    i = 0;
    for (size_t s : nb) t.nb[i++] = s;
    return t;
}

struct ShapeCase {
    const char * what;
    ggml_tensor  t;
    size_t       nbytes;
    int          n_dims;
    bool         contiguous;
    bool         contiguous_1;
    bool         contiguous_2;
    bool         transposed;
    bool         permuted;
};

TEST_ROW_NAME(ShapeCase, what)

class ShapeQueries : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(ShapeQueries, Agree) {
    const ShapeCase & c = GetParam();
    EXPECT_EQ(ggml_nbytes(&c.t), c.nbytes);
    EXPECT_EQ(ggml_nbytes_pad(&c.t), GGML_PAD(c.nbytes, 16));
    EXPECT_EQ(ggml_n_dims(&c.t), c.n_dims);
    EXPECT_EQ(ggml_is_contiguous(&c.t), c.contiguous);
    EXPECT_EQ(ggml_is_contiguous_0(&c.t), c.contiguous);
    EXPECT_EQ(ggml_is_contiguous_1(&c.t), c.contiguous_1);
    EXPECT_EQ(ggml_is_contiguous_2(&c.t), c.contiguous_2);
    EXPECT_EQ(ggml_is_transposed(&c.t), c.transposed);
    EXPECT_EQ(ggml_is_permuted(&c.t), c.permuted);
}

INSTANTIATE_TEST_SUITE_P(Cases, ShapeQueries, ::testing::Values(
    ShapeCase{"f32_3x5", make(GGML_TYPE_F32, {3, 5}), 60, 2, true, true, true, false, false},
    ShapeCase{"q4_0_64x2", make(GGML_TYPE_Q4_0, {64, 2}), 72, 2, true, true, true, false, false},
    ShapeCase{"transposed_3x5", make(GGML_TYPE_F32, {5, 3}, {12, 4, 60, 60}), 60, 2, false, false, false, true, true},
    ShapeCase{"every_second_row", make(GGML_TYPE_F32, {3, 5}, {4, 24, 120, 120}), 108, 2, false, true, true, false, false},
    // dims 1 and 2 swapped: nb[2] != nb[1] * ne[1]; contiguous_2 only while nb[0] and nb[3] fit.
    ShapeCase{"permuted_12", make(GGML_TYPE_F32, {3, 2, 5}, {4, 60, 12, 60}), 120, 3, false, false, true, false, true},
    ShapeCase{"permuted_12_nb3_off", make(GGML_TYPE_F32, {3, 2, 5}, {4, 60, 12, 120}), 120, 3, false, false, false, false, true},
    // dims 2 and 3 swapped: only the last pair of strides is out of order.
    ShapeCase{"permuted_23", make(GGML_TYPE_F32, {3, 2, 2, 5}, {4, 12, 120, 24}), 240, 4, false, false, false, false, true},
    // every second row, and planes of the outer dimension a gap apart: dense in dim 2 only.
    ShapeCase{"rows_and_dim_3_apart", make(GGML_TYPE_F32, {3, 5, 2, 2}, {4, 24, 120, 480}), 708, 4, false, false, false, false, false},
    ShapeCase{"scalar", make(GGML_TYPE_F32, {1}), 4, 1, true, true, true, false, false},
    ShapeCase{"holes_in_dim_1_and_3", make(GGML_TYPE_F32, {5, 1, 7}), 140, 3, true, true, true, false, false},
    ShapeCase{"four_dims", make(GGML_TYPE_F16, {2, 3, 4, 5}), 240, 4, true, true, true, false, false},
    // Fresh strides of an empty row are 0 from dimension 1 on, which reads as transposed.
    ShapeCase{"empty", make(GGML_TYPE_F32, {0, 4}), 0, 2, true, true, true, true, true}),
    test_names::param_name);

TEST(Shape, CountsAndSizes) {
    const ggml_tensor t = make(GGML_TYPE_F32, {3, 5, 2, 7});
    EXPECT_EQ(ggml_nelements(&t), 210);
    EXPECT_EQ(ggml_nrows(&t), 70);
    EXPECT_EQ(ggml_element_size(&t), 4u);
    EXPECT_EQ(ggml_row_size(GGML_TYPE_Q4_K, 512), 288u);
    EXPECT_EQ(ggml_row_size(GGML_TYPE_Q8_0, 64), 68u);
    EXPECT_EQ(ggml_row_size(GGML_TYPE_F16, 3), 6u);
    EXPECT_DOUBLE_EQ(ggml_type_sizef(GGML_TYPE_Q4_0), 18.0 / 32.0);
    EXPECT_DOUBLE_EQ(ggml_type_sizef(GGML_TYPE_F32), 4.0);
}

TEST(Shape, LargeExtentsUse64BitArithmetic) {
    // 2^17 x 2^17 F32 elements: 64 GiB, far beyond 32 bits.
    const ggml_tensor t = make(GGML_TYPE_F32, {1 << 17, 1 << 17});
    EXPECT_EQ(ggml_nbytes(&t), (size_t) 1 << 36);
    EXPECT_EQ(ggml_nelements(&t), (int64_t) 1 << 34);
}

// Counts a long context or a large vocabulary reaches: every one past 2^31 (or 2^32) and exact.
TEST(Shape, CountsPast32BitsAreExact) {
    // One layer's V cache of 40 heads of 128 at 524,288 positions, in F16: 2,684,354,560 values.
    const ggml_tensor v = make(GGML_TYPE_F16, {128 * 40, 524288});
    EXPECT_EQ(ggml_nelements(&v), INT64_C(2684354560));
    EXPECT_EQ(ggml_nbytes(&v), UINT64_C(5368709120));

    // A head-major view of it (head dim, positions, heads): the last element lies 5 GiB in.
    const ggml_tensor heads = make(GGML_TYPE_F16, {128, 524288, 40}, {2, 128 * 40 * 2, 128 * 2, 0});
    EXPECT_EQ(ggml_nbytes(&heads), UINT64_C(5368709120));

    // 2^32 rows of one element.
    const ggml_tensor rows = make(GGML_TYPE_F32, {1, 1 << 16, 1 << 16});
    EXPECT_EQ(ggml_nrows(&rows), INT64_C(1) << 32);

    // Quantised rows of 2^31 blocks, and many such rows.
    const int64_t q4_0_row = INT64_C(32) << 31;
    EXPECT_EQ(ggml_row_size(GGML_TYPE_Q4_0, q4_0_row), UINT64_C(18) << 31);
    EXPECT_EQ(ggml_row_size(GGML_TYPE_Q4_K, INT64_C(256) << 31), UINT64_C(144) << 31);
    const ggml_tensor q = make(GGML_TYPE_Q4_0, {q4_0_row, 3});
    EXPECT_EQ(q.nb[1], UINT64_C(18) << 31);
    EXPECT_EQ(ggml_nbytes(&q), UINT64_C(54) << 31);
    EXPECT_EQ(ggml_nelements(&q), INT64_C(96) << 31);
}

TEST(Shape, DimensionPredicates) {
    const ggml_tensor s = make(GGML_TYPE_F32, {1});
    const ggml_tensor v = make(GGML_TYPE_F32, {4});
    const ggml_tensor m = make(GGML_TYPE_F32, {4, 3});
    const ggml_tensor c = make(GGML_TYPE_F32, {4, 3, 2});
    const ggml_tensor h = make(GGML_TYPE_F32, {4, 3, 2, 2});
    EXPECT_TRUE(ggml_is_scalar(&s));
    EXPECT_FALSE(ggml_is_scalar(&v));
    EXPECT_TRUE(ggml_is_vector(&v));
    EXPECT_FALSE(ggml_is_vector(&m));
    EXPECT_TRUE(ggml_is_matrix(&m));
    EXPECT_FALSE(ggml_is_matrix(&c));
    EXPECT_TRUE(ggml_is_3d(&c));
    EXPECT_FALSE(ggml_is_3d(&h));
    EXPECT_FALSE(ggml_is_empty(&h));
    // One count above 1, in one dimension at a time: each predicate holds up to its last dimension.
    for (int d = 0; d < GGML_MAX_DIMS; ++d) {
        ggml_tensor one = make(GGML_TYPE_F32, {1, 1, 1, 1});
        one.ne[d] = 2;
        EXPECT_FALSE(ggml_is_scalar(&one)) << "dimension " << d;
        EXPECT_EQ(ggml_is_vector(&one), d < 1) << "dimension " << d;
        EXPECT_EQ(ggml_is_matrix(&one), d < 2) << "dimension " << d;
        EXPECT_EQ(ggml_is_3d(&one), d < 3) << "dimension " << d;
    }
    // A zero count in any one dimension, the last included, empties the tensor.
    for (int d = 0; d < GGML_MAX_DIMS; ++d) {
        ggml_tensor e = h;
        e.ne[d] = 0;
        EXPECT_TRUE(ggml_is_empty(&e)) << "dimension " << d;
    }
}

TEST(Shape, SameShapeAndStride) {
    const ggml_tensor a = make(GGML_TYPE_F32, {4, 3});
    const ggml_tensor b = make(GGML_TYPE_F16, {4, 3});
    const ggml_tensor c = make(GGML_TYPE_F32, {3, 4});
    EXPECT_TRUE(ggml_are_same_shape(&a, &b));
    EXPECT_FALSE(ggml_are_same_stride(&a, &b));
    EXPECT_FALSE(ggml_are_same_shape(&a, &c));
    EXPECT_TRUE(ggml_are_same_stride(&a, &a));
    // Records that differ in one count or one stride only, in every dimension.
    const ggml_tensor h = make(GGML_TYPE_F32, {4, 3, 2, 2});
    for (int d = 0; d < GGML_MAX_DIMS; ++d) {
        ggml_tensor other = h;
        other.ne[d] += 1;
        EXPECT_FALSE(ggml_are_same_shape(&h, &other)) << "dimension " << d;
        EXPECT_TRUE(ggml_are_same_stride(&h, &other)) << "dimension " << d;
        other = h;
        other.nb[d] *= 2;
        EXPECT_TRUE(ggml_are_same_shape(&h, &other)) << "dimension " << d;
        EXPECT_FALSE(ggml_are_same_stride(&h, &other)) << "dimension " << d;
    }
}

struct RepeatCase {
    const char * what;
    ggml_tensor  t0;
    ggml_tensor  t1;
    bool         can_repeat;
    bool         can_repeat_rows;
};

TEST_ROW_NAME(RepeatCase, what)

class RepeatPredicates : public ::testing::TestWithParam<RepeatCase> {};

TEST_P(RepeatPredicates, Agree) {
    const RepeatCase & c = GetParam();
    EXPECT_EQ(ggml_can_repeat(&c.t0, &c.t1), c.can_repeat);
    EXPECT_EQ(ggml_can_repeat_rows(&c.t0, &c.t1), c.can_repeat_rows);
}

INSTANTIATE_TEST_SUITE_P(Cases, RepeatPredicates, ::testing::Values(
    RepeatCase{"row_over_matrix", make(GGML_TYPE_F32, {4}), make(GGML_TYPE_F32, {4, 3}), true, true},
    RepeatCase{"column_over_matrix", make(GGML_TYPE_F32, {1, 3}), make(GGML_TYPE_F32, {4, 3}), true, false},
    RepeatCase{"not_a_multiple", make(GGML_TYPE_F32, {3}), make(GGML_TYPE_F32, {4, 3}), false, false},
    RepeatCase{"both_empty", make(GGML_TYPE_F32, {0}), make(GGML_TYPE_F32, {0, 2}), true, true},
    RepeatCase{"empty_into_full", make(GGML_TYPE_F32, {0}), make(GGML_TYPE_F32, {4}), false, false},
    RepeatCase{"full_into_empty", make(GGML_TYPE_F32, {4}), make(GGML_TYPE_F32, {4, 0}), true, true}),
    test_names::param_name);

TEST(Shape, PaddedRows) {
    const ggml_tensor padded = make(GGML_TYPE_F32, {3, 5}, {4, 16, 80, 80});
    EXPECT_TRUE(ggml_is_padded_1d(&padded));
    const ggml_tensor transposed = make(GGML_TYPE_F32, {5, 3}, {12, 4, 60, 60});
    EXPECT_FALSE(ggml_is_padded_1d(&transposed));
}

} // namespace
