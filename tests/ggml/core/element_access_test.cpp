// Element accessors and whole-tensor fills: the conversion table per type, logical positions in
// permuted tensors, fills that stay inside strided views, and the refusal of other types.
#include "ggml-impl.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace {

class ElementTest : public ::testing::Test {
protected:
    void SetUp() override { ctx = ggml_init({1 << 20, nullptr, false}); ASSERT_NE(ctx, nullptr); }
    void TearDown() override { ggml_free(ctx); }
    ggml_context * ctx = nullptr;
};

struct ConversionCase {
    const char * what;
    ggml_type    type;
    bool         write_float; // write through set_f32 (else set_i32)
    float        f_in;
    int32_t      i_in;
    int32_t      read_i32;
    float        read_f32;
};

TEST_ROW_NAME(ConversionCase, what)

class Conversions : public ElementTest, public ::testing::WithParamInterface<ConversionCase> {};

TEST_P(Conversions, RoundTrip) {
    const ConversionCase & c = GetParam();
    // Whole-tensor fill and the flat and 4-index setters must agree. Each writes a tensor of its
    // own whose bytes are 0xab before, a pattern that no row reads back, so that an element its
    // setter missed shows.
    const char * const forms[3] = {"fill", "flat setter", "4-index setter"};
    for (int form = 0; form < 3; ++form) {
        ggml_tensor * t = ggml_new_tensor_1d(ctx, c.type, 3);
        memset(t->data, 0xab, ggml_nbytes(t));
        if (form == 0 && c.write_float) {
            ggml_set_f32(t, c.f_in);
        } else if (form == 0) {
            ggml_set_i32(t, c.i_in);
        }
        for (int i = 0; form > 0 && i < 3; ++i) {
            if (form == 1 && c.write_float) {
                ggml_set_f32_1d(t, i, c.f_in);
            } else if (form == 1) {
                ggml_set_i32_1d(t, i, c.i_in);
            } else if (c.write_float) {
                ggml_set_f32_nd(t, i, 0, 0, 0, c.f_in);
            } else {
                ggml_set_i32_nd(t, i, 0, 0, 0, c.i_in);
            }
        }
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(ggml_get_i32_1d(t, i), c.read_i32) << forms[form] << ", element " << i;
            EXPECT_EQ(ggml_get_f32_1d(t, i), c.read_f32) << forms[form] << ", element " << i;
            EXPECT_EQ(ggml_get_i32_nd(t, i, 0, 0, 0), c.read_i32) << forms[form] << ", element " << i;
            EXPECT_EQ(ggml_get_f32_nd(t, i, 0, 0, 0), c.read_f32) << forms[form] << ", element " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Conversions, ::testing::Values(
    ConversionCase{"i32_truncates_positive", GGML_TYPE_I32, true, 2.7f, 0, 2, 2.0f},
    ConversionCase{"i32_truncates_negative", GGML_TYPE_I32, true, -2.7f, 0, -2, -2.0f},
    ConversionCase{"i8_keeps_low_bits", GGML_TYPE_I8, false, 0, 300, 44, 44.0f},
    ConversionCase{"i8_sign_extends", GGML_TYPE_I8, false, 0, 200, -56, -56.0f},
    ConversionCase{"i8_from_float", GGML_TYPE_I8, true, -3.9f, 0, -3, -3.0f},
    ConversionCase{"i16_keeps_low_bits", GGML_TYPE_I16, false, 0, 65537, 1, 1.0f},
    ConversionCase{"f32_read_as_int_truncates", GGML_TYPE_F32, true, -1.5f, 0, -1, -1.5f},
    ConversionCase{"f32_from_int", GGML_TYPE_F32, false, 0, 16777217, 16777216, 16777216.0f},
    ConversionCase{"f16_rounds_to_half", GGML_TYPE_F16, true, 0.1f, 0, 0, 0.0999755859375f},
    ConversionCase{"f16_from_int", GGML_TYPE_F16, false, 0, 2049, 2048, 2048.0f},
    ConversionCase{"bf16_rounds", GGML_TYPE_BF16, true, 1.00390625f, 0, 1, 1.0f},
    ConversionCase{"bf16_from_int", GGML_TYPE_BF16, false, 0, -257, -256, -256.0f},
    ConversionCase{"i32_from_nan_is_zero", GGML_TYPE_I32, true, NAN, 0, 0, 0.0f},
    ConversionCase{"i32_from_huge_saturates", GGML_TYPE_I32, true, 1e20f, 0, INT32_MAX, 2147483648.0f},
    // 2^31 is the float nearest INT32_MAX, one past the range: saturates too
    ConversionCase{"i32_from_two_to_the_31_saturates", GGML_TYPE_I32, true, 2147483648.0f, 0, INT32_MAX, 2147483648.0f},
    ConversionCase{"i16_from_minus_infinity", GGML_TYPE_I16, true, -INFINITY, 0, 0, 0.0f}),
    test_names::param_name);

TEST_F(ElementTest, FlatIndexFollowsTheLogicalShapeOfAPermutedTensor) {
    // Memory holds 0..14 as a 3 x 5 matrix; the transposed view is 5 x 3.
    ggml_tensor * a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 5);
    for (int i = 0; i < 15; ++i) {
        ggml_set_f32_1d(a, i, (float) i);
    }
    ggml_tensor * t = ggml_view_tensor(ctx, a);
    std::swap(t->ne[0], t->ne[1]);
    std::swap(t->nb[0], t->nb[1]);
    // Logical (i0, i1) of t is memory (i1, i0) of a: flat 1 is (1, 0) -> a's element 3.
    EXPECT_EQ(ggml_get_f32_1d(t, 1), 3.0f);
    EXPECT_EQ(ggml_get_f32_1d(t, 5), 1.0f);
    ggml_set_i32_1d(t, 7, 100); // (2, 1) -> a's (1, 2) = flat 7 of a
    EXPECT_EQ(ggml_get_i32_1d(a, 7), 100);
}

TEST_F(ElementTest, UnravelIndex) {
    ggml_tensor * t = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 2, 2, 2);
    int64_t i0, i1, i2, i3;
    ggml_unravel_index(t, 7, &i0, &i1, &i2, &i3);
    EXPECT_EQ(i0, 1);
    EXPECT_EQ(i1, 1);
    EXPECT_EQ(i2, 1);
    EXPECT_EQ(i3, 0);
    ggml_unravel_index(t, 6, nullptr, &i1, nullptr, nullptr); // null outputs are skipped
    EXPECT_EQ(i1, 1);
}

TEST_F(ElementTest, FillOfAPermutedViewStaysInsideItsSource) {
    // 3 x 5 x 2 guarded by a sentinel tensor behind it; dims 1 and 2 of the view are swapped, so
    // rows are not nb[1] apart and a fill by nrows * nb[1] would run past the source.
    ggml_tensor * a = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 3, 5, 2);
    ggml_tensor * guard = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 512);
    ggml_set_f32(a, 0.0f);
    ggml_set_f32(guard, -1.0f);
    ggml_tensor * p = ggml_view_tensor(ctx, a);
    std::swap(p->ne[1], p->ne[2]);
    std::swap(p->nb[1], p->nb[2]);
    ggml_set_f32(p, 7.0f);
    for (int i = 0; i < 30; ++i) {
        EXPECT_EQ(ggml_get_f32_1d(a, i), 7.0f);
    }
    for (int i = 0; i < 512; ++i) {
        ASSERT_EQ(ggml_get_f32_1d(guard, i), -1.0f) << "guard element " << i;
    }
}

// Fills with 9 an I8 view (ne0 x ne1 elements, strides nb0 and nb1) of a cols x rows tensor of
// ones; every element of the tensor must then be 9 exactly where in_view says.
void expect_i8_view_fill(ggml_context * ctx, int64_t cols, int64_t rows, int64_t ne0, int64_t ne1, size_t nb0,
                         size_t nb1, bool (*in_view)(int r, int c)) {
    ggml_tensor * a = ggml_new_tensor_2d(ctx, GGML_TYPE_I8, cols, rows);
    ggml_set_i32(a, 1);
    const int64_t ne[2] = {ne0, ne1};
    ggml_tensor * v = ggml_new_tensor_impl(ctx, GGML_TYPE_I8, 2, ne, a, 0);
    v->nb[0] = nb0;
    v->nb[1] = nb1;
    v->nb[2] = v->nb[3] = (size_t) (cols * rows);
    ggml_set_i32(v, 9);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            EXPECT_EQ(ggml_get_i32_nd(a, c, r, 0, 0), in_view(r, c) ? 9 : 1) << r << "," << c;
        }
    }
}

TEST_F(ElementTest, FillOfEverySecondRowLeavesTheOthers) {
    expect_i8_view_fill(ctx, 3, 10, 3, 5, 1, 6, [](int r, int) { return r % 2 == 0; });
}

// A one-byte type whose elements are not adjacent (every second column) is filled element by
// element, not as a run of bytes.
TEST_F(ElementTest, FillOfEverySecondColumnLeavesTheOthers) {
    expect_i8_view_fill(ctx, 6, 3, 3, 3, 2, 6, [](int, int c) { return c % 2 == 0; });
}

// A 4-D tensor seen with dimensions 2 and 3 swapped (three slices in the last dimension): the
// accessors and the fill must use all four strides, and the flat index all four counts.
TEST_F(ElementTest, PermutedFourDimensionalViewUsesEveryStride) {
    ggml_tensor * a = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 2, 3, 3, 2);
    for (int i = 0; i < 36; ++i) {
        ggml_set_f32_1d(a, i, (float) i);
    }
    ggml_tensor * p = ggml_view_tensor(ctx, a);
    std::swap(p->ne[2], p->ne[3]);
    std::swap(p->nb[2], p->nb[3]);
    ASSERT_EQ(p->ne[3], 3);
    int flat = 0;
    for (int i3 = 0; i3 < 3; ++i3) {
        for (int i2 = 0; i2 < 2; ++i2) {
            for (int i1 = 0; i1 < 3; ++i1) {
                for (int i0 = 0; i0 < 2; ++i0, ++flat) {
                    const float want = (float) (i0 + 2 * i1 + 6 * i3 + 18 * i2); // a's (i0, i1, i3, i2)
                    EXPECT_EQ(ggml_get_f32_nd(p, i0, i1, i2, i3), want) << flat;
                    EXPECT_EQ(ggml_get_f32_1d(p, flat), want) << flat;
                }
            }
        }
    }
    ggml_set_f32(p, -1.0f);
    for (int i = 0; i < 36; ++i) {
        EXPECT_EQ(ggml_get_f32_1d(a, i), -1.0f) << i;
    }
}

TEST_F(ElementTest, SetZeroAndNewScalars) {
    ggml_tensor * a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 5);
    ggml_set_f32(a, 3.0f);
    ggml_set_zero(a);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(ggml_get_data_f32(a)[i], 0.0f);
    }
    EXPECT_EQ(ggml_get_data(a), a->data);
    ggml_tensor * n = ggml_new_i32(ctx, -12);
    EXPECT_EQ(n->type, GGML_TYPE_I32);
    EXPECT_EQ(ggml_get_i32_1d(n, 0), -12);
}

TEST_F(ElementTest, NewScalarInNoAllocContextHasArenaData) {
    ggml_context * na = ggml_init({4096, nullptr, true});
    ggml_tensor * f = ggml_new_f32(na, 1.5f);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->data, (char *) f + sizeof(ggml_tensor));
    EXPECT_EQ(ggml_get_f32_1d(f, 0), 1.5f);
    EXPECT_TRUE(ggml_get_no_alloc(na));
    EXPECT_EQ(ggml_new_tensor_1d(na, GGML_TYPE_F32, 4)->data, nullptr);
    ggml_free(na);
}

TEST_F(ElementTest, IndicesBeyond32Bits) {
    // A no-allocation record over a caller array, viewed with a huge stride offset: the address
    // arithmetic must not wrap at 2^31.
    ggml_context * na = ggml_init({4096, nullptr, true});
    ggml_tensor * t = ggml_new_tensor_1d(na, GGML_TYPE_I8, (int64_t) 1 << 33);
    static int8_t cell[2];
    const int64_t i = ((int64_t) 1 << 32) + 1;
    t->data = (void *) ((uintptr_t) cell - (uintptr_t) i); // only data + i is dereferenced
    ggml_set_i32_1d(t, i, 5);
    EXPECT_EQ(cell[0], 5);
    EXPECT_EQ(ggml_get_i32_1d(t, i), 5);
    ggml_free(na);
}

using ElementDeath = ElementTest;

TEST_F(ElementDeath, OtherTypesStopWithFalse) {
    ggml_tensor * q = ggml_new_tensor_1d(ctx, GGML_TYPE_Q8_0, 32);
    ggml_tensor * d = ggml_new_tensor_1d(ctx, GGML_TYPE_F64, 2);
    EXPECT_DEATH(ggml_get_f32_1d(q, 0), "GGML_ASSERT: .*: false");
    EXPECT_DEATH(ggml_set_i32(q, 1), "GGML_ASSERT: .*: false");
    EXPECT_DEATH(ggml_set_f32_nd(d, 0, 0, 0, 0, 1.0f), "GGML_ASSERT: .*: false");
}

} // namespace
