// ggml_validate_row_data: size and type refusals, the first bad value of the vectorised scans,
// the field offsets per block type, and the exact messages.
#include "ggml-quants-blocks.h"
#include "quants_test_util.h"
#include "quant-formats.h"
#include "sparse-mapping.h"
#include "test-names.h"

#include <cstring>
#include <limits>
#include <string>

namespace {

// Each test hands a small hand-made row to ggml_validate_row_data through validate(), which
// returns the verdict together with the text printed to stderr. Bad values are written as raw bit
// patterns or float limits, and the index in the expected message tells which element or block was
// reported. The parameterised suite spoils one half in the second of two blocks, so a wrong offset
// or block stride shows up as another index or as no refusal.
struct Outcome {
    bool ok;
    std::string err;
};

// Capture has to begin before the call and end after it, as GetCapturedStderr also stops the
// capture; the verdict is therefore held in a local until the text is fetched.
Outcome validate(ggml_type type, const void * data, size_t nbytes) {
    ::testing::internal::CaptureStderr();
    const bool ok = ggml_validate_row_data(type, data, nbytes);
    return {ok, ::testing::internal::GetCapturedStderr()};
}

TEST(ValidateRowData, F16FindsInfinityBeforeLaterNaN) {
    // Exponent bits all ones mean infinity when the mantissa is zero (0x7C00) and NaN otherwise
    // (0x7E00); 0x3C00 is 1.0. Index 1 must win over index 2 although they are of different kinds.
    const uint16_t h[3] = {0x3C00, 0x7C00, 0x7E00};
    const Outcome o = validate(GGML_TYPE_F16, h, sizeof(h));
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.err, "ggml_validate_row_data: found inf value at block 1\n");
}

TEST(ValidateRowData, F16NaNInSecondVectorGroup) {
    uint16_t h[32];
    for (uint16_t & v : h) v = 0x3C00;
    // A NaN with the sign bit set and its lowest mantissa bit on. Index 20 lies beyond the first
    // 16 values, so the scan has to add the group's start to the position inside it.
    h[20] = 0xFE01;
    EXPECT_EQ(validate(GGML_TYPE_F16, h, sizeof(h)).err, "ggml_validate_row_data: found nan value at block 20\n");
}

TEST(ValidateRowData, F32TailAndF64Range) {
    // Nine values leave one after a group of eight, and the NaN sits in that last one.
    float f[9] = {1, 2, 3, 4, 5, 6, 7, 8, std::nanf("")};
    EXPECT_EQ(validate(GGML_TYPE_F32, f, sizeof(f)).err, "ggml_validate_row_data: found nan value at block 8\n");
    // The NaN is cleared first so that the infinity at index 3 is the one bad value left.
    f[8] = 0.0f;
    f[3] = -std::numeric_limits<float>::infinity();
    EXPECT_EQ(validate(GGML_TYPE_F32, f, sizeof(f)).err, "ggml_validate_row_data: found inf value at block 3\n");
    // 1e300 is finite as a double but far above the float maximum of about 3.4e38, so the inf
    // message shows that doubles are judged by their value as float.
    const double d[2] = {1.0, 1e300};
    EXPECT_EQ(validate(GGML_TYPE_F64, d, sizeof(d)).err, "ggml_validate_row_data: found inf value at block 1\n");
    // Doubles just above the largest float round down to it (finite); from half a unit on, to inf.
    const double near[3] = {-0x1.fffffe8p+127, 0x1.ffffffp+127, std::nan("")};
    // The byte count picks how much of the array is seen: the first value, then the first two,
    // then the NaN alone, which is block 0 because indices count from the pointer passed in.
    EXPECT_TRUE(validate(GGML_TYPE_F64, near, sizeof(double)).ok);
    EXPECT_EQ(validate(GGML_TYPE_F64, near, 2 * sizeof(double)).err, "ggml_validate_row_data: found inf value at block 1\n");
    EXPECT_EQ(validate(GGML_TYPE_F64, near + 2, sizeof(double)).err, "ggml_validate_row_data: found nan value at block 0\n");
}

TEST(ValidateRowData, BF16CountsNaNsFirst) {
    // In order: +inf, NaN, -inf, 1.0. BF16 reports a count and not an index, and the single NaN is
    // reported although an infinity stands before it and there are two of them.
    const uint16_t b[4] = {0x7F80, 0x7FC1, 0xFF80, 0x3F80};
    const Outcome o = validate(GGML_TYPE_BF16, b, sizeof(b));
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.err, "ggml_validate_row_data: found 1 NaNs in row of 4 BF16 values\n");
    // With no NaN in the row, the infinities are what gets counted.
    const uint16_t c[2] = {0x7F80, 0x3F80};
    EXPECT_EQ(validate(GGML_TYPE_BF16, c, sizeof(c)).err,
              "ggml_validate_row_data: found 1 infinities in row of 2 BF16 values\n");
}

// 2^32 NaN patterns: a count that wraps at 32 bits would come back to 0 and pass the tensor.
TEST(ValidateRowData, BF16CountsPast32Bits) {
    // 2^32 values of 2 bytes make 8 GiB, which is 4096 repeats of one 2 MiB block.
    constexpr size_t block = size_t(2) << 20;
    constexpr size_t n_values = size_t(1) << 32;
    repeated_mapping data(block, n_values * sizeof(uint16_t) / block, [](char * p) {
        const uint16_t nan = 0x7FC1;
        for (size_t i = 0; i < block / sizeof(nan); ++i) {
            std::memcpy(p + i * sizeof(nan), &nan, sizeof(nan));
        }
    });
    // A system that cannot provide the mapping skips the test and does not fail it.
    if (!data.ok()) {
        GTEST_SKIP() << "no repeated mapping of " << data.bytes << " bytes";
    }
    const Outcome o = validate(GGML_TYPE_BF16, data.base, data.bytes);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.err, "ggml_validate_row_data: found 4294967296 NaNs in row of 4294967296 BF16 values\n");
}

TEST(ValidateRowData, SizesAndTypes) {
    uint8_t buf[128] = {};
    // A Q4_0 block takes 18 bytes, so 19 is not a whole number of blocks.
    EXPECT_EQ(validate(GGML_TYPE_Q4_0, buf, 19).err, "ggml_validate_row_data: invalid size 19 for type 2\n");
    // 72 bytes are two whole Q8_1 blocks of 36, so the size passes and the type itself is refused;
    // 70 bytes fail on size before the type is looked at.
    EXPECT_EQ(validate(GGML_TYPE_Q8_1, buf, 72).err, "ggml_validate_row_data: invalid type 9\n");
    EXPECT_EQ(validate(GGML_TYPE_Q8_1, buf, 70).err, "ggml_validate_row_data: invalid size 70 for type 9\n");
    EXPECT_EQ(validate((ggml_type) 4, buf, 0).err, "ggml_validate_row_data: invalid type 4\n");
    EXPECT_EQ(validate((ggml_type) -1, buf, 0).err, "ggml_validate_row_data: invalid type -1\n");
    for (int t = 0; t < GGML_TYPE_COUNT; ++t) {
        // 4 and 5 are gaps in ggml's type numbers, and Q8_1 was refused above. The remaining types
        // must accept an empty row without printing anything.
        if (t == 4 || t == 5 || t == GGML_TYPE_Q8_1) continue;
        const Outcome o = validate((ggml_type) t, buf, 0);
        EXPECT_TRUE(o.ok) << t;
        EXPECT_EQ(o.err, "") << t;
    }
}

// One bad half field per block type, at the offset the layout gives it (block sizes from the list).
struct FieldCase {
    const char * name;
    ggml_type type;
    // Bytes from the start of a block to the half that gets spoiled.
    size_t offset;
};

TEST_ROW_NAME(FieldCase, name)

class BlockScaleField : public ::testing::TestWithParam<FieldCase> {};

TEST_P(BlockScaleField, InfAndNaNAreFoundInTheSecondBlock) {
    const FieldCase & c = GetParam();
    const size_t block_bytes = test_formats::quant_format_of(c.type).block_bytes;
    // The filler reads as the half 0x1111, a small finite number, wherever the field lies. The
    // check that this row passes ties the later refusals to the two bytes written.
    std::vector<uint8_t> buf(2 * block_bytes, 0x11);
    EXPECT_TRUE(validate(c.type, buf.data(), buf.size()).ok);
    const uint16_t inf = 0x7C00, nan = 0x7E00;
    // For q2_K_dmin, with blocks of 84 bytes, this writes at 84 + 82 = 166, the last two bytes of
    // the row.
    memcpy(&buf[block_bytes + c.offset], &inf, 2);
    EXPECT_EQ(validate(c.type, buf.data(), buf.size()).err, "ggml_validate_row_data: found inf value at block 1\n");
    memcpy(&buf[block_bytes + c.offset], &nan, 2);
    EXPECT_EQ(validate(c.type, buf.data(), buf.size()).err, "ggml_validate_row_data: found nan value at block 1\n");
}

// Offset 2 is the second half of a leading pair; the large offsets belong to layouts that keep
// their scale behind the packed data, such as Q6_K at 128 + 64 + 16 = 208.
INSTANTIATE_TEST_SUITE_P(Types, BlockScaleField, ::testing::Values(
    FieldCase{"q4_0", GGML_TYPE_Q4_0, 0}, FieldCase{"q4_1_m", GGML_TYPE_Q4_1, 2},
    FieldCase{"q5_0", GGML_TYPE_Q5_0, 0}, FieldCase{"q5_1_m", GGML_TYPE_Q5_1, 2},
    FieldCase{"q8_0", GGML_TYPE_Q8_0, 0}, FieldCase{"q2_K_d", GGML_TYPE_Q2_K, 80},
    FieldCase{"q2_K_dmin", GGML_TYPE_Q2_K, 82}, FieldCase{"q3_K", GGML_TYPE_Q3_K, 108},
    FieldCase{"q4_K_dmin", GGML_TYPE_Q4_K, 2}, FieldCase{"q5_K", GGML_TYPE_Q5_K, 0},
    FieldCase{"q6_K", GGML_TYPE_Q6_K, 208}, FieldCase{"iq2_xxs", GGML_TYPE_IQ2_XXS, 0},
    FieldCase{"iq2_xs", GGML_TYPE_IQ2_XS, 0}, FieldCase{"iq3_xxs", GGML_TYPE_IQ3_XXS, 0},
    FieldCase{"iq1_s", GGML_TYPE_IQ1_S, 0}, FieldCase{"iq4_nl", GGML_TYPE_IQ4_NL, 0},
    FieldCase{"iq3_s", GGML_TYPE_IQ3_S, 0}, FieldCase{"iq2_s", GGML_TYPE_IQ2_S, 0},
    FieldCase{"iq4_xs", GGML_TYPE_IQ4_XS, 0}),
    test_names::param_name);

TEST(ValidateRowData, Q4_KFirstFieldDecides) {
    uint8_t b[144] = {};
    const uint16_t nan = 0x7E01, inf = 0xFC00;
    // The first half stays zero here, so the NaN in the second is found. Once an infinity is put
    // in the first, the message changes although the NaN is still there.
    memcpy(b + 2, &nan, 2);
    EXPECT_EQ(validate(GGML_TYPE_Q4_K, b, 144).err, "ggml_validate_row_data: found nan value at block 0\n");
    memcpy(b, &inf, 2);
    EXPECT_EQ(validate(GGML_TYPE_Q4_K, b, 144).err, "ggml_validate_row_data: found inf value at block 0\n");
}

TEST(ValidateRowData, Q8_KSingleScaleAndIQ1_MAssembledScale) {
    block_q8_K q = {};
    // The scale of this block is a full float, not a half.
    q.d = std::numeric_limits<float>::infinity();
    EXPECT_EQ(validate(GGML_TYPE_Q8_K, &q, sizeof(q)).err, "ggml_validate_row_data: found inf value at block 0\n");

    uint8_t m[56];
    // With the rest of the block all ones, the low 12 bits of each word are set too, so the row
    // can pass only if they are masked off when the scale is put together.
    memset(m, 0xFF, sizeof(m));
    const uint16_t words[4] = {0x0FFF, 0x0FFF, 0xCFFF, 0x7FFF}; // top nibbles 0, 0, C, 7 -> 0x7C00
    memcpy(m + 48, words, 8);
    EXPECT_EQ(validate(GGML_TYPE_IQ1_M, m, 56).err, "ggml_validate_row_data: found inf value at block 0\n");
    // The first word gives the lowest digit, so the nibbles F, 0, C, 3 make 0x3C0F, a finite value
    // just above 1.
    const uint16_t fine[4] = {0xFFFF, 0x0FFF, 0xCFFF, 0x3FFF};
    memcpy(m + 48, fine, 8);
    EXPECT_TRUE(validate(GGML_TYPE_IQ1_M, m, 56).ok);
}

} // namespace
