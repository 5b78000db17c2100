// Type traits, op tables, size and shape queries, half precision and the clocks of the v3 library.
#include "ggml_v3-impl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

namespace {

// The first context fills the conversion tables; every test here relies on them.
class V3Types : public testing::Test {
protected:
    // Runs once, before the first test of the suite. The tables are process-wide and outlive the
    // context that caused them to be filled, so it can be freed at once; 16 bytes are enough
    // because no tensor is created in it.
    static void SetUpTestSuite() {
        ggml_v3_context * ctx = ggml_v3_init({ 16, nullptr, false });
        ggml_v3_free(ctx);
    }
};

// Code 4 is a gap in the type numbering: it keeps a table row with zero sizes and
// GGML_V3_TYPE_COUNT as its dot partner. Block size 0 means that dividing by it must be avoided
// for such a type.
TEST_F(V3Types, TraitsTableMatchesTheFormats) {
    struct row { ggml_v3_type type; const char * name; int blck; size_t size; bool quantized; ggml_v3_type dot; };
    const row rows[] = {
        { GGML_V3_TYPE_F32, "f32", 1, 4, false, GGML_V3_TYPE_F32 },
        { GGML_V3_TYPE_F16, "f16", 1, 2, false, GGML_V3_TYPE_F16 },
        { GGML_V3_TYPE_Q4_0, "q4_0", 32, 18, true, GGML_V3_TYPE_Q8_0 },
        { GGML_V3_TYPE_Q4_1, "q4_1", 32, 20, true, GGML_V3_TYPE_Q8_1 },
        { ggml_v3_type(4), "DEPRECATED", 0, 0, false, GGML_V3_TYPE_COUNT },
        { GGML_V3_TYPE_Q5_0, "q5_0", 32, 22, true, GGML_V3_TYPE_Q8_0 },
        { GGML_V3_TYPE_Q8_1, "q8_1", 32, 40, true, GGML_V3_TYPE_Q8_1 },
        { GGML_V3_TYPE_Q6_K, "q6_K", 256, 210, true, GGML_V3_TYPE_Q8_K },
        { GGML_V3_TYPE_Q8_K, "q8_K", 256, 292, true, GGML_V3_TYPE_F32 },
        { GGML_V3_TYPE_IQ2_XS, "iq2_xs", 256, 74, true, GGML_V3_TYPE_Q8_K },
        { GGML_V3_TYPE_I32, "i32", 1, 4, false, GGML_V3_TYPE_F32 },
    };
    for (const row & r : rows) {
        const ggml_v3_type_traits_t t = ggml_v3_internal_get_type_traits(r.type);
        EXPECT_STREQ(t.type_name, r.name);
        EXPECT_STREQ(ggml_v3_type_name(r.type), r.name);
        EXPECT_EQ(t.blck_size, r.blck) << r.name;
        EXPECT_EQ(t.type_size, r.size) << r.name;
        EXPECT_EQ(t.is_quantized, r.quantized) << r.name;
        EXPECT_EQ(t.vec_dot_type, r.dot) << r.name;
    }
    // The row function takes half-precision pointers while the table holds a generic signature,
    // hence the cast before comparing.
    EXPECT_EQ(ggml_v3_internal_get_type_traits(GGML_V3_TYPE_F16).to_float, (ggml_v3_to_float_t) ggml_v3_fp16_to_fp32_row);
    EXPECT_DEATH(ggml_v3_internal_get_type_traits(GGML_V3_TYPE_COUNT), "type < GGML_V3_TYPE_COUNT");
    // Bytes per value, block size included: 84 / 256 = 0.328125 and 18 / 32 = 0.5625. Both are
    // exact in binary, so plain equality works.
    EXPECT_EQ(ggml_v3_type_sizef(GGML_V3_TYPE_Q2_K), 0.328125);
    EXPECT_EQ(ggml_v3_type_sizef(GGML_V3_TYPE_Q4_0), 0.5625);
    // 512 values are two blocks of 210 bytes.
    EXPECT_EQ(ggml_v3_row_size(GGML_V3_TYPE_Q6_K, 512), 420u);
}

TEST_F(V3Types, FtypeMapsToTheWeightType) {
    EXPECT_EQ(ggml_v3_ftype_to_ggml_v3_type(GGML_V3_FTYPE_MOSTLY_Q8_0), GGML_V3_TYPE_Q8_0);
    EXPECT_EQ(ggml_v3_ftype_to_ggml_v3_type(GGML_V3_FTYPE_MOSTLY_Q5_0), GGML_V3_TYPE_Q5_0);
    EXPECT_EQ(ggml_v3_ftype_to_ggml_v3_type(GGML_V3_FTYPE_MOSTLY_IQ2_XS), GGML_V3_TYPE_IQ2_XS);
    // File type codes without a weight type yield GGML_V3_TYPE_COUNT rather than stopping the
    // process, so a caller has to test for it before using the result as a type.
    for (int code : { 4, 5, 6, -1, 17 }) {
        EXPECT_EQ(ggml_v3_ftype_to_ggml_v3_type(ggml_v3_ftype(code)), GGML_V3_TYPE_COUNT) << code;
    }
}

TEST_F(V3Types, OpTablesHoldTheGraphDumpTexts) {
    EXPECT_STREQ(ggml_v3_op_name(GGML_V3_OP_CROSS_ENTROPY_LOSS_BACK), "CROSS_ENTROPY_LOSS_BACK");
    EXPECT_STREQ(ggml_v3_op_name(GGML_V3_OP_MUL_MAT), "MUL_MAT");
    // Pins the numeric value: an operation inserted earlier in the enum would shift it and fail
    // here.
    EXPECT_EQ(int(GGML_V3_OP_UNARY), 61);
    // The symbols are compared as UTF-8 bytes, here a root sign followed by x. The hex escape ends
    // at the x because that is no hex digit.
    EXPECT_STREQ(ggml_v3_op_symbol(GGML_V3_OP_SQRT), "\xe2\x88\x9ax");
    EXPECT_STREQ(ggml_v3_op_symbol(GGML_V3_OP_MEAN), "\xce\xa3x/n");
    // The string holds one real backslash before the angle bracket, which is a special character
    // in Graphviz record labels.
    EXPECT_STREQ(ggml_v3_op_symbol(GGML_V3_OP_SET), "y-\\>view(x)");
    EXPECT_STREQ(ggml_v3_op_symbol(GGML_V3_OP_WIN_UNPART), "win_unpart(x)");
    EXPECT_STREQ(ggml_v3_unary_op_name(GGML_V3_UNARY_OP_SILU), "SILU");
}

TEST_F(V3Types, SizesAndShapePredicates) {
    ggml_v3_tensor t{};
    // Lays the tensor out without gaps. The row stride counts blocks, not values: a Q4_0 row of 64
    // values is 18 * (64 / 32) = 36 bytes. The lambda rewrites the one shared tensor, so strides
    // altered by hand last until its next call.
    auto shape = [&](ggml_v3_type type, int64_t n0, int64_t n1, int64_t n2, int64_t n3) {
        t.type  = type;
        t.ne[0] = n0, t.ne[1] = n1, t.ne[2] = n2, t.ne[3] = n3;
        t.nb[0] = ggml_v3_type_size(type);
        t.nb[1] = t.nb[0] * (n0 / ggml_v3_blck_size(type));
        t.nb[2] = t.nb[1] * n1;
        t.nb[3] = t.nb[2] * n2;
    };
    // A zero dimension makes the tensor empty, whatever its strides say.
    shape(GGML_V3_TYPE_F32, 0, 1, 1, 1);
    EXPECT_EQ(ggml_v3_nbytes(&t), 0u);
    shape(GGML_V3_TYPE_F32, 5, 3, 1, 1);
    EXPECT_EQ(ggml_v3_nbytes(&t), 60u);
    EXPECT_EQ(ggml_v3_nbytes_pad(&t), 64u);
    EXPECT_TRUE(ggml_v3_is_matrix(&t));
    EXPECT_FALSE(ggml_v3_is_vector(&t));
    EXPECT_EQ(ggml_v3_n_dims(&t), 2);
    EXPECT_TRUE(ggml_v3_is_contiguous(&t));
    shape(GGML_V3_TYPE_Q4_0, 64, 2, 1, 1);
    // Two rows of 36 bytes. The element size below is that of a whole block, 18, not of a single
    // value.
    EXPECT_EQ(ggml_v3_nbytes(&t), 72u);
    EXPECT_EQ(ggml_v3_element_size(&t), 18u);
    EXPECT_EQ(ggml_v3_nrows(&t), 2);
    shape(GGML_V3_TYPE_F32, 4, 1, 1, 3);
    // The count runs up to the last dimension longer than 1, so the two middle ones of length 1
    // are included.
    EXPECT_EQ(ggml_v3_n_dims(&t), 4);
    EXPECT_FALSE(ggml_v3_is_3d(&t));
    t.nb[1] = t.nb[0]; // nb0 == nb1 is not transposed
    EXPECT_FALSE(ggml_v3_is_transposed(&t));
    // The byte strides were 4, 4, 16, 16 and become 16, 4, 4, 16. The first now exceeds the
    // second, which makes the tensor transposed, and it no longer equals the element size, which
    // ends contiguity.
    std::swap(t.nb[0], t.nb[2]);
    EXPECT_TRUE(ggml_v3_is_transposed(&t));
    EXPECT_TRUE(ggml_v3_is_permuted(&t));
    EXPECT_FALSE(ggml_v3_is_contiguous(&t));
    EXPECT_EQ(ggml_v3_tensor_overhead(), GGML_V3_OBJECT_SIZE + GGML_V3_TENSOR_SIZE);
}

// Near 1 the half-precision step is 1/1024, so 1/2048 lies midway between two codes. 1 + 1/2048
// ties between 0x3c00 and 0x3c01 and goes down; 1 + 3/2048 ties between 0x3c01 and 0x3c02 and goes
// up. 1e6 is beyond the largest finite half, 65504, and becomes infinity.
TEST_F(V3Types, HalfPrecisionRoundsToNearestEven) {
    EXPECT_EQ(ggml_v3_fp32_to_fp16(1.0f), 0x3c00);
    EXPECT_EQ(ggml_v3_fp32_to_fp16(1.0f + 1.0f / 2048), 0x3c00) << "tie goes to the even mantissa";
    EXPECT_EQ(ggml_v3_fp32_to_fp16(1.0f + 3.0f / 2048), 0x3c02);
    EXPECT_EQ(ggml_v3_fp32_to_fp16(1e6f), 0x7c00);
    EXPECT_TRUE(std::isnan(ggml_v3_fp16_to_fp32(ggml_v3_fp32_to_fp16(NAN))));
    // Samples codes of both signs, subnormals included; each must survive the trip to float and
    // back bit for bit. NaNs are left out, since only being a NaN is checked for them above.
    for (uint32_t h = 0; h < 0x10000; h += 7) {
        const float f = ggml_v3_fp16_to_fp32(ggml_v3_fp16_t(h));
        if (!std::isnan(f)) {
            EXPECT_EQ(ggml_v3_fp32_to_fp16(f), h) << h;
        }
    }
    // The smallest subnormal half, 2 to the power -24.
    EXPECT_EQ(ggml_v3_fp16_to_fp32(0x0001), std::ldexp(1.0f, -24));
    EXPECT_EQ(ggml_v3_fp16_to_fp32(0xc000), -2.0f);
}

// 8-wide, 4-wide and single conversions must agree; the lengths cover each mix of them.
TEST_F(V3Types, RowConversionMatchesTheScalarOneForEveryTail) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-70000.0f, 70000.0f);
    // 13 is 8 + 4 + 1, 11 is 8 + 3 and 33 is four eights and one. Length 0 must write nothing at
    // all.
    for (int n : { 0, 1, 3, 4, 7, 8, 11, 12, 13, 33 }) {
        // One spare element keeps the pointer usable for n = 0 and leaves room in the outputs for
        // the sentinel.
        std::vector<float> x(n + 1);
        // Some values exceed 65504 and turn into infinity, while the factor 1e-4 brings others
        // down to within 7 of zero, so both overflow and ordinary rounding are exercised.
        for (float & v : x) v = dist(rng) * (dist(rng) > 0 ? 1e-4f : 1.0f);
        std::vector<ggml_v3_fp16_t> y(n + 1, 0xbeef);
        ggml_v3_fp32_to_fp16_row(x.data(), y.data(), n);
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(y[i], ggml_v3_fp32_to_fp16(x[i])) << "n " << n << " i " << i;
        }
        EXPECT_EQ(y[n], 0xbeef) << "nothing written past n = " << n;
        std::vector<float> back(n + 1, -1.0f);
        ggml_v3_fp16_to_fp32_row(y.data(), back.data(), n);
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(back[i], ggml_v3_fp16_to_fp32(y[i]));
        }
    }
}

// The tables are indexed by the bits of the half-precision input, and their entries are
// half-precision results. The expected values go through the same rounding, so SiLU and exp can be
// compared exactly; the two GELU variants are checked to a tolerance.
TEST_F(V3Types, ActivationTablesHoldTheRoundedFunctions) {
    const ggml_v3_fp16_t h = ggml_v3_fp32_to_fp16(1.5f);
    const float          f = ggml_v3_fp16_to_fp32(h);
    EXPECT_EQ(ggml_v3_table_silu_f16[h], ggml_v3_fp32_to_fp16(f / (1.0f + expf(-f))));
    EXPECT_EQ(ggml_v3_table_exp_f16[h], ggml_v3_fp32_to_fp16(expf(f)));
    EXPECT_NEAR(ggml_v3_fp16_to_fp32(ggml_v3_table_gelu_f16[h]), 1.3996f, 2e-3f);
    EXPECT_NEAR(ggml_v3_fp16_to_fp32(ggml_v3_table_gelu_quick_f16[h]), 1.5f / (1.0f + expf(-1.702f * 1.5f)), 2e-3f);
    EXPECT_TRUE(ggml_v3_op_has_init[GGML_V3_OP_MUL_MAT]);
    EXPECT_TRUE(ggml_v3_op_has_finalize[GGML_V3_OP_CROSS_ENTROPY_LOSS]);
    EXPECT_FALSE(ggml_v3_op_has_finalize[GGML_V3_OP_MUL_MAT]);
    EXPECT_FALSE(ggml_v3_op_has_init[GGML_V3_OP_ADD]);
}

TEST_F(V3Types, ClocksAndBuildFlags) {
    // one clock in two units: the milliseconds lie between the microseconds read around them,
    // however long the process waits between the reads
    const int64_t us = ggml_v3_time_us();
    // The order of the three reads matters: the clock does not run backwards, so the middle one is
    // bounded by its neighbours. Dividing by 1000 truncates on both sides, which keeps the bounds
    // inclusive.
    const int64_t ms = ggml_v3_time_ms();
    const int64_t us_after = ggml_v3_time_us();
    EXPECT_GE(ms, us / 1000);
    EXPECT_LE(ms, us_after / 1000);
    EXPECT_GE(us_after, us);
    EXPECT_EQ(ggml_v3_cycles_per_ms(), 1000);
    // These pin the build configuration, not the machine alone; building the library with other
    // instruction sets or back ends changes the expected values.
    EXPECT_EQ(ggml_v3_cpu_has_avx2(), 1);
    EXPECT_EQ(ggml_v3_cpu_has_avx512(), 0);
    EXPECT_EQ(ggml_v3_cpu_has_gpublas(), 1);
    EXPECT_EQ(ggml_v3_cpu_has_clblast(), 0);
}

TEST(V3Numa, SecondDiscoveryOnlyPrintsTheNotice) {
    // This test is outside the V3Types fixture, so it creates the first context itself and also
    // works when run alone.
    ggml_v3_free(ggml_v3_init({ 16, nullptr, false }));
    ggml_v3_numa_init();
    // A copy, taken before the second call, so that the comparison below can detect a change to
    // the global state. Without any node found, the library cannot tell a second call from a first
    // one, hence the skip.
    const ggml_v3_numa_nodes before = g_ggml_v3_state.numa;
    if (before.n_nodes == 0) {
        GTEST_SKIP() << "no NUMA node listed in sysfs here";
    }
    testing::internal::CaptureStderr();
    ggml_v3_numa_init();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ggml_v3_numa_init: NUMA already initialized\n");
    EXPECT_EQ(std::memcmp(&before, &g_ggml_v3_state.numa, sizeof(before)), 0);
    EXPECT_GE(before.total_cpus, before.nodes[0].n_cpus);
}

} // namespace
