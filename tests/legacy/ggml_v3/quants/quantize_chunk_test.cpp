// Row quantisation of the older engines' model quantisers: sizes, histogram buckets, chunk
// placement and the types without a row function.
#include "quants_helpers.h"

namespace {

using namespace v3_quants_test;

using hist16 = std::array<int64_t, 16>;

// The three formats that store only a scale encode zero as their middle code, so 32 zeros land in
// bucket 8. Q4_1 and Q5_1 store a minimum as well, and zeros equal to that minimum get code 0. The
// byte counts are one block each: Q4_0 takes 2 for the half-precision scale plus 16 for 32
// nibbles, 18 in all.
TEST_F(QuantsTest, ZeroChunksCountInTheNeutralBucket) {
    const float zeros[32] = {};
    uint8_t dst[64];
    const struct {
        ggml_v3_type type;
        int bucket;
        size_t bytes;
    } cases[] = { { GGML_V3_TYPE_Q4_0, 8, 18 }, { GGML_V3_TYPE_Q4_1, 0, 20 }, { GGML_V3_TYPE_Q5_0, 8, 22 },
                  { GGML_V3_TYPE_Q5_1, 0, 24 }, { GGML_V3_TYPE_Q8_0, 8, 34 } };
    for (const auto & c : cases) {
        hist16 hist{};
        hist[3] = 5; // the functions add, they never clear
        EXPECT_EQ(ggml_v3_quantize_chunk(c.type, zeros, dst, 0, 32, hist.data()), c.bytes);
        hist16 expect{};
        expect[3] = 5;
        expect[c.bucket] += 32;
        EXPECT_EQ(hist, expect) << ggml_v3_type_name(c.type);
    }
}

// The division truncates toward zero, so bucket 8 takes the quants from -15 to 15. Traced: 127/16
// is 7, giving bucket 15; -127 gives 1; -16 gives 7; 16 gives 9.
TEST_F(QuantsTest, Q8HistogramBucketsAreQuantOver16Plus8) {
    float x[32] = {};
    const float q[] = { 127, -127, -16, -15, 15, 16 }; // amax 127: the scale is 1, quants are the values
    std::copy(std::begin(q), std::end(q), x);
    uint8_t dst[34];
    hist16 hist{};
    ggml_v3_quantize_q8_0(x, dst, 32, 32, hist.data());
    hist16 expect{};
    expect[15] = 1;
    expect[1] = 1;
    expect[7] = 1;
    // Two from -15 and 15, and 26 from the zeros that fill the row after the six set values.
    expect[8] = 2 + 26;
    expect[9] = 1;
    EXPECT_EQ(hist, expect);
}

TEST_F(QuantsTest, ChunkWritesTheBlocksAtItsStart) {
    const std::vector<float> x = random_row(1024, 3);
    // Room for four blocks of 256 values at 84 bytes each. The chunk covers the middle two, so the
    // 0xAA filler must survive in the first and the last.
    std::vector<uint8_t> dst(4 * 84, 0xAA);
    hist16 hist{};
    EXPECT_EQ(ggml_v3_quantize_chunk(GGML_V3_TYPE_Q2_K, x.data(), dst.data(), 256, 512, hist.data()), 2u * 84);
    std::vector<uint8_t> expect(2 * 84);
    ggml_v3_quantize_row_q2_K_reference(x.data() + 256, expect.data(), 512);
    EXPECT_TRUE(std::equal(expect.begin(), expect.end(), dst.begin() + 84)) << "blocks 1 and 2";
    EXPECT_EQ(dst[0], 0xAA);
    EXPECT_EQ(dst[3 * 84], 0xAA);
    EXPECT_EQ(hist, hist16{}) << "K-quants keep no histogram";

    std::vector<float> f32(1024, -1.0f);
    // With one value per block any start is allowed. The output pointer is that of the whole row,
    // so value 100 goes to slot 100, and the result is the chunk's size alone: 10 * 4 bytes.
    EXPECT_EQ(ggml_v3_quantize_chunk(GGML_V3_TYPE_F32, x.data(), f32.data(), 100, 10, hist.data()), 40u);
    EXPECT_EQ(f32[99], -1.0f);
    EXPECT_EQ(f32[100], x[100]);
    EXPECT_EQ(f32[109], x[109]);
    EXPECT_EQ(f32[110], -1.0f);
    std::vector<ggml_v3_fp16_t> f16(1024, 0);
    EXPECT_EQ(ggml_v3_quantize_chunk(GGML_V3_TYPE_F16, x.data(), f16.data(), 100, 10, hist.data()), 20u);
    EXPECT_EQ(f16[99], 0);
    EXPECT_EQ(f16[100], ggml_v3::f2h(x[100]));
    EXPECT_EQ(hist, hist16{});
}

// Of 40 values, 32 make one block of 18 bytes. The other 8 are dropped: they are neither written,
// counted in the result nor added to the histogram.
TEST_F(QuantsTest, ChunkCountsWholeBlocksOnly) {
    const std::vector<float> x = random_row(48, 4);
    std::vector<uint8_t> dst(2 * 18, 0xAA);
    hist16 hist{};
    EXPECT_EQ(ggml_v3_quantize_chunk(GGML_V3_TYPE_Q4_0, x.data(), dst.data(), 0, 40, hist.data()), 18u);
    EXPECT_EQ(dst[18], 0xAA);
    int64_t counted = 0;
    for (int64_t h : hist) counted += h;
    EXPECT_EQ(counted, 32);
}

TEST_F(QuantsTest, TypesWithoutARowFunctionWriteNothing) {
    const std::vector<float> x = random_row(512, 5);
    std::vector<uint8_t> dst(2048, 0xAA);
    hist16 hist{};
    for (int type : { 4, 5, int(GGML_V3_TYPE_Q8_1), int(GGML_V3_TYPE_Q8_K), int(GGML_V3_TYPE_I8), int(GGML_V3_TYPE_I32), 99 }) {
        EXPECT_EQ(ggml_v3_quantize_chunk(ggml_v3_type(type), x.data(), dst.data(), 0, 512, hist.data()), 0u) << type;
    }
    // The lattice formats report their size without a quantiser behind it.
    EXPECT_EQ(ggml_v3_quantize_chunk(GGML_V3_TYPE_IQ2_XXS, x.data(), dst.data(), 0, 512, hist.data()), 2u * 66);
    // A non-zero result is therefore no proof of output: 512 values give two blocks of 74 bytes
    // here, yet the buffer keeps its filler.
    EXPECT_EQ(ggml_v3_quantize_chunk(GGML_V3_TYPE_IQ2_XS, x.data(), dst.data(), 0, 512, hist.data()), 2u * 74);
    EXPECT_EQ(dst, std::vector<uint8_t>(2048, 0xAA));
    EXPECT_EQ(hist, hist16{});
}

TEST_F(QuantsTest, ChunkStartOffTheBlockGridIsFatal) {
    const std::vector<float> x = random_row(512, 6);
    std::vector<uint8_t> dst(1024);
    // The null histogram is never reached. A crash on it would not print the assertion text, and
    // the death test would fail on the missing match.
    EXPECT_DEATH(ggml_v3_quantize_chunk(GGML_V3_TYPE_Q4_0, x.data(), dst.data(), 48, 32, nullptr),
                 "GGML_V3_ASSERT: .*start % QK4_0 == 0");
    // 128 is a multiple of 32 but only half a K-quant block, so this shows the check uses the
    // 256-value grid of the type.
    EXPECT_DEATH(ggml_v3_quantize_chunk(GGML_V3_TYPE_Q6_K, x.data(), dst.data(), 128, 256, nullptr),
                 "GGML_V3_ASSERT: .*start % QK_K == 0");
}

} // namespace
