// The Q8_K activation format: fixed cases of the scale, the codes and the group sums.
#include "ggml-quants-blocks.h"
#include "quants_test_util.h"
#include "scale-search.h"

#include <cmath>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <utility>

namespace {

TEST(Q8_K, ZerosAndNegativeZeros) {
    float x[256];
    for (int i = 0; i < 256; ++i) x[i] = i % 2 ? -0.0f : 0.0f;
    block_q8_K b;
    memset(&b, 0x55, sizeof(b));
    quantize_row_q8_K(x, &b, 256);
    EXPECT_EQ(b.d, 0.0f);
    for (int8_t q : b.qs) EXPECT_EQ(q, 0);
    for (int16_t s : b.bsums) EXPECT_EQ(s, 0);
}

TEST(Q8_K, FirstLargestValueGetsMinus127AndHalvesGoToEven) {
    float x[256] = {-1.0f, 1.0f, 0.5f};
    block_q8_K b;
    quantize_row_q8_K(x, &b, 256);
    EXPECT_EQ(b.qs[0], -127);
    EXPECT_EQ(b.qs[1], 127);
    EXPECT_EQ(b.qs[2], 64); // 63.5 rounds to the even neighbour
    EXPECT_EQ(b.d, 1.0f / 127.0f);
    EXPECT_EQ(b.bsums[0], 64);

    float y[256] = {2.54f, 1.0f};
    quantize_row_q8_K(y, &b, 256);
    EXPECT_EQ(b.qs[0], -127);
    EXPECT_EQ(b.d, 1.0f / (-127.0f / 2.54f));
    EXPECT_LT(b.d, 0.0f);
}

TEST(Q8_K, EqualPositiveValues) {
    float x[256];
    for (float & v : x) v = 0.7f;
    block_q8_K b;
    quantize_row_q8_K(x, &b, 256);
    for (int8_t q : b.qs) EXPECT_EQ(q, -127);
    for (int16_t s : b.bsums) EXPECT_EQ(s, -2032);
    float y[256];
    dequantize_row_q8_K(&b, y, 256);
    for (float v : y) EXPECT_NEAR(v, 0.7f, 1e-6f);
}

TEST(Q8_K, SumsMatchCodesAndTrailingValuesAreIgnored) {
    std::vector<float> x = random_row(300, 17);
    block_q8_K b[2];
    memset(b, 0x77, sizeof(b));
    quantize_row_q8_K(x.data(), b, 300);
    for (int g = 0; g < 16; ++g) {
        int sum = 0;
        for (int j = 0; j < 16; ++j) sum += b[0].qs[16 * g + j];
        EXPECT_EQ(b[0].bsums[g], sum);
    }
    for (int8_t q : b[0].qs) EXPECT_GE(q, -127);
    EXPECT_EQ(((const uint8_t *) &b[1])[0], 0x77);
}

} // namespace

namespace {

// The scalar definition of the format, which the eight-wide quantiser must reproduce exactly.
void q8_K_scalar(const float * x, block_q8_K & y) {
    float amax = 0.0f, max = 0.0f;
    for (int j = 0; j < 256; ++j) {
        if (amax < std::fabs(x[j])) {
            amax = std::fabs(x[j]);
            max = x[j];
        }
    }
    memset(&y, 0, sizeof(y));
    if (amax == 0.0f) return;
    const float iscale = -127.0f / max;
    for (int j = 0; j < 256; ++j) {
        const int v = nearest_integer(iscale * x[j]);
        y.qs[j] = (int8_t) std::min(127, v);
    }
    for (int g = 0; g < 16; ++g) {
        int s = 0;
        for (int j = 0; j < 16; ++j) s += y.qs[16 * g + j];
        y.bsums[g] = (int16_t) s;
    }
    y.d = 1.0f / iscale;
}

TEST(Q8_K, EightWideEqualsScalarDefinition) {
    std::mt19937 rng(3);
    for (int t = 0; t < 2000; ++t) {
        std::vector<float> x = random_row(256, (uint32_t) t, t % 3 ? 1.0f : 1e-3f);
        if (t % 7 == 0) { // ties in magnitude with both signs: the first one wins
            x[rng() % 256] = 9.0f;
            x[rng() % 256] = -9.0f;
        }
        if (t % 11 == 0) {
            for (int j = 0; j < 256; j += 2) x[j] = 0.5f * (float) (int) (rng() % 9) - 2.0f; // exact halves
        }
        block_q8_K a, b;
        quantize_row_q8_K(x.data(), &a, 256);
        q8_K_scalar(x.data(), b);
        ASSERT_EQ(memcmp(&a, &b, sizeof(a)), 0) << t;
    }
}

// Rows of several blocks, each with a magnitude of its own (a block quantised with a neighbour's
// scale, codes stored in another block's place or sums of the wrong group show), and blocks whose
// largest value is infinite or so small that -127 / max overflows (codes from infinite or NaN
// products), all-zero blocks and ties of both signs.
TEST(Q8_K, RowsOfManyBlocksEqualTheScalarDefinitionBlockByBlock) {
    std::mt19937 rng(41);
    for (int t = 0; t < 300; ++t) {
        const int          nb = 1 + t % 6;
        std::vector<float> x  = random_row(256 * (size_t) nb, 1000 + (uint32_t) t);
        for (int b = 0; b < nb; ++b) {
            float * blk = x.data() + 256 * b;
            const int kind = (int) (rng() % 8);
            const float scale = std::ldexp(1.0f, (int) (rng() % 40) - 20);
            for (int j = 0; j < 256; ++j) blk[j] *= scale;
            if (kind == 1) blk[rng() % 256] = (rng() % 2) ? INFINITY : -INFINITY;
            if (kind == 2) for (int j = 0; j < 256; ++j) blk[j] *= 1e-40f; // subnormal largest value
            if (kind == 3) for (int j = 0; j < 256; ++j) blk[j] = 0.0f;
            if (kind == 4) {
                blk[rng() % 256] = 1e6f;
                blk[rng() % 256] = -1e6f;
            }
            if (kind == 5) blk[255] = -1e7f; // the largest in the last lane of the last vector
            if (kind == 6) { // a tie of both signs in the same lane of the same vector position
                const int p = (int) (rng() % 128);
                blk[p]       = 1e7f;
                blk[p + 128] = -1e7f;
                if (rng() % 2) std::swap(blk[p], blk[p + 128]);
            }
        }
        std::vector<block_q8_K> got((size_t) nb), want((size_t) nb);
        quantize_row_q8_K(x.data(), got.data(), 256 * nb);
        for (int b = 0; b < nb; ++b) {
            q8_K_scalar(x.data() + 256 * b, want[(size_t) b]);
            ASSERT_EQ(memcmp(&got[(size_t) b], &want[(size_t) b], sizeof(block_q8_K)), 0) << "row " << t << " block " << b;
        }
    }
}

} // namespace

namespace {

float nan_with(uint32_t bits) {
    float f;
    memcpy(&f, &bits, sizeof(f));
    return f;
}

// Blocks holding NaN: the first value of the largest magnitude among the numbers (NaNs never win,
// and never hide a larger value seen before them in a lane). Each case puts the largest, a tie or an
// infinity where a search by lanes or by vectors would pick another element than the first one
// ("one lane": indices 32 apart, the same lane of a search eight or 32 values wide):
// NaN in the lane of the largest before and after it, in the first and last places, ties of both
// signs around a NaN in one lane and across vectors, and NaNs with payloads and signs (their
// codes come from the payload the product keeps).
struct NanCase {
    const char * name;
    void (*make)(float * x);
};

void PrintTo(const NanCase & c, std::ostream * os) { *os << c.name; }

const float kNaN = nan_with(0x7fc00000u);

const NanCase kNanCases[] = {
    {"NaNAfterLargestInItsLane", [](float * x) { x[3] = 50.0f; x[35] = kNaN; }},
    {"NaNBeforeLargestInItsLane", [](float * x) { x[35] = kNaN; x[67] = -50.0f; }},
    {"NaNInLastPlaceOfLargestsLane", [](float * x) { x[31] = -50.0f; x[255] = kNaN; }},
    {"NaNFirstAndLargestLast", [](float * x) { x[0] = kNaN; x[255] = 50.0f; }},
    {"NaNInEveryLaneOfFirstVector", [](float * x) { for (int j = 0; j < 8; ++j) x[j] = kNaN; x[100] = -50.0f; }},
    {"NaNInEveryLaneOfLastVector", [](float * x) { for (int j = 248; j < 256; ++j) x[j] = kNaN; x[40] = 50.0f; }},
    {"NaNEveryOtherValue", [](float * x) { for (int j = 0; j < 256; j += 2) x[j] = kNaN; x[77] = -50.0f; }},
    {"TieNegativeFirstAroundNaNInOneLane", [](float * x) { x[5] = -9.0f; x[37] = kNaN; x[69] = 9.0f; }},
    {"TiePositiveFirstAroundNaNInOneLane", [](float * x) { x[5] = 9.0f; x[37] = kNaN; x[69] = -9.0f; }},
    {"TieInOneLaneNaNElsewhere", [](float * x) { x[9] = 9.0f; x[137] = -9.0f; x[200] = kNaN; }},
    {"TieAcrossVectorsNaNBetween", [](float * x) { x[200] = 9.0f; x[10] = -9.0f; x[100] = kNaN; }},
    {"TieAcrossLanesNaNFirst", [](float * x) { x[0] = kNaN; x[6] = 9.0f; x[1] = -9.0f; }},
    {"TieInLaterLanesOfOneVector", [](float * x) { x[130] = kNaN; x[135] = -9.0f; x[132] = 9.0f; }},
    {"NegativeInfinityFirst", [](float * x) { x[20] = -INFINITY; x[25] = kNaN; x[30] = INFINITY; }},
    {"PositiveInfinityFirst", [](float * x) { x[20] = INFINITY; x[28] = kNaN; x[30] = -INFINITY; }},
    {"InfinityAfterNaNInItsLane", [](float * x) { x[4] = kNaN; x[36] = -INFINITY; }},
    {"InfinityBeforeNaNInItsLane", [](float * x) { x[4] = INFINITY; x[36] = kNaN; }},
    {"NegativeAndPayloadNaNs", [](float * x) {
         x[1] = nan_with(0xffc00000u); x[2] = nan_with(0x7fc0007fu); x[3] = nan_with(0xffc00042u);
         x[4] = nan_with(0x7fffffffu); x[9] = 50.0f; }},
    {"OnlyNaNsAndZeros", [](float * x) { for (int j = 0; j < 256; ++j) x[j] = j % 3 ? 0.0f : kNaN; }},
    {"AllNaN", [](float * x) { for (int j = 0; j < 256; ++j) x[j] = kNaN; }},
    {"AllNaNButOne", [](float * x) { for (int j = 0; j < 256; ++j) x[j] = kNaN; x[171] = -0.25f; }},
};

class Q8_KNaN : public ::testing::TestWithParam<NanCase> {};

TEST_P(Q8_KNaN, BlockEqualsScalarDefinition) {
    for (uint32_t seed = 0; seed < 4; ++seed) {
        std::vector<float> x = random_row(256, 500 + seed);
        GetParam().make(x.data());
        block_q8_K got, want;
        memset(&got, 0x55, sizeof(got));
        quantize_row_q8_K(x.data(), &got, 256);
        q8_K_scalar(x.data(), want);
        ASSERT_EQ(got.d, want.d) << "seed " << seed;
        for (int j = 0; j < 256; ++j) ASSERT_EQ(got.qs[j], want.qs[j]) << "seed " << seed << " code " << j;
        ASSERT_EQ(memcmp(&got, &want, sizeof(got)), 0) << "seed " << seed;
    }
}

// The same blocks inside rows, beside blocks without NaN: the search of the next block runs ahead of
// the current block's codes, so a NaN block must neither take nor lend its neighbours' largest.
TEST_P(Q8_KNaN, RowsMixingNaNAndCleanBlocks) {
    for (int pos = 0; pos < 3; ++pos) {
        std::vector<float> x = random_row(256 * 3, 600 + (uint32_t) pos);
        for (int j = 0; j < 256 * 3; ++j) {
            if (j / 256 != pos) x[(size_t) j] *= 100.0f; // neighbours larger than anything in the NaN block
        }
        GetParam().make(x.data() + 256 * pos);
        block_q8_K got[3], want[3];
        quantize_row_q8_K(x.data(), got, 256 * 3);
        for (int b = 0; b < 3; ++b) {
            q8_K_scalar(x.data() + 256 * b, want[b]);
            ASSERT_EQ(memcmp(&got[b], &want[b], sizeof(block_q8_K)), 0) << "NaN block " << pos << " block " << b;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Blocks, Q8_KNaN, ::testing::ValuesIn(kNanCases),
                         [](const ::testing::TestParamInfo<NanCase> & info) { return std::string(info.param.name); });

} // namespace
