// The IQ2 lattice formats of the v3 library: the grids' fixed rows and order, the sign tables, and
// reading and multiplying blocks (this generation writes none).
#include "quants_helpers.h"

#include <cmath>

namespace {

using namespace v3_quants_test;
using namespace ggml_v3;

// The first listed value lands in the lowest byte, so a list reads in element order: row({ 43, 8,
// 8, 8, 8, 8, 8, 8 }) is 0x080808080808082B. The values must lie in 0..255 and there can be at
// most eight, since a ninth would shift by 64 bits.
uint64_t row(std::initializer_list<int> v) {
    uint64_t r = 0;
    int j = 0;
    for (int b : v) r |= uint64_t(b) << (8 * j++);
    return r;
}

// The row read as a base-3 number: 8, 25, 43 are the digits 0, 1, 2, byte 0 the lowest.
int base3(uint64_t r) {
    int v = 0;
    for (int j = 7; j >= 0; --j) {
        const int b = int((r >> (8 * j)) & 0xFF);
        // One foreign byte is enough to make the result negative: the digits above it add at most
        // 6558 and those below it cannot lift the sum back over zero. Even eight foreign bytes
        // stay within int.
        v = 3 * v + (b == 8 ? 0 : b == 25 ? 1 : b == 43 ? 2 : -100000);
    }
    return v;
}

template <size_t N>
void expect_ascending_levels(const std::array<uint64_t, N> & grid) {
    // Starting from -1 lets a first row of value 0 pass. The strict comparison rejects duplicates
    // as well as wrong order, and a failed ASSERT leaves only this helper, so the caller still
    // checks its other grid.
    int last = -1;
    for (size_t i = 0; i < N; ++i) {
        const int v = base3(grid[i]);
        ASSERT_GE(v, 0) << "row " << i << " holds a value other than 8, 25, 43";
        ASSERT_GT(v, last) << "row " << i;
        last = v;
    }
}

TEST(V3Iq2Tables, GridsHoldTheirFixedRowsInAscendingOrder) {
    // As base-3 numbers these rows are 0, 2, 4, 6, 8, 10 and 12, the start that both grids share.
    const uint64_t first[] = { row({ 8, 8, 8, 8, 8, 8, 8, 8 }),  row({ 43, 8, 8, 8, 8, 8, 8, 8 }),
                               row({ 25, 25, 8, 8, 8, 8, 8, 8 }), row({ 8, 43, 8, 8, 8, 8, 8, 8 }),
                               row({ 43, 43, 8, 8, 8, 8, 8, 8 }), row({ 25, 8, 25, 8, 8, 8, 8, 8 }),
                               row({ 8, 25, 25, 8, 8, 8, 8, 8 }) };
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(iq2xxs_grid[i], first[i]) << i;
        EXPECT_EQ(iq2xs_grid[i], first[i]) << i;
    }
    // The grids part at row 7, which has the value 18 in one and 14 in the other. Row 511 below is
    // 6560, the largest value eight digits can form.
    EXPECT_EQ(iq2xxs_grid[7], row({ 8, 8, 43, 8, 8, 8, 8, 8 }));
    EXPECT_EQ(iq2xs_grid[7], row({ 43, 25, 25, 8, 8, 8, 8, 8 }));
    EXPECT_EQ(iq2xxs_grid[255], row({ 8, 25, 8, 8, 25, 43, 43, 43 }));
    EXPECT_EQ(iq2xs_grid[511], row({ 43, 43, 43, 43, 43, 43, 43, 43 }));
    expect_ascending_levels(iq2xxs_grid);
    expect_ascending_levels(iq2xs_grid);
}

TEST(V3Iq2Tables, SignBytesNegateAnEvenNumberAndVectorsAgree) {
    EXPECT_EQ(ksigns_iq2xs[0], 0);
    EXPECT_EQ(ksigns_iq2xs[1], 129);
    for (int i = 0; i < 128; ++i) {
        // The low seven bits are the index itself and bit 7 makes the count of set bits even:
        // index 1 becomes 1 + 128 = 129. The vectors spell the same byte out as eight signed
        // factors, -1 where the bit is set.
        EXPECT_EQ(ksigns_iq2xs[i] & 127, i);
        EXPECT_EQ(__builtin_popcount(ksigns_iq2xs[i]) % 2, 0) << i;
        for (int j = 0; j < 8; ++j) {
            const int8_t v = int8_t((iq2_sign_vectors[i] >> (8 * j)) & 0xFF);
            EXPECT_EQ(v, (ksigns_iq2xs[i] >> j) & 1 ? -1 : 1) << i << " " << j;
        }
    }
}

TEST_F(QuantsTest, Iq2ScaleFactorsFollowTheirNibbles) {
    block_iq2_xxs xxs = {};
    xxs.scale = f2h(2.0f);
    float y[256];
    ggml_v3_dequantize_row_iq2_xxs(&xxs, y, 256);
    for (float v : y) ASSERT_EQ(v, 2.0f) << "grid 0, scale 0: d / 8 * 8";

    block_iq2_xs xs = {};
    xs.scale = f2h(1.0f);
    // A nibble s stands for the factor (2s + 1) / 8, so nibble 0 gives 0.125 and nibble 15 gives
    // 3.875. Times the grid value 8, that makes the 1 and 31 expected below.
    xs.sub_scales[0] = 0xF0; // elements 0..15 factor 0.125 d, 16..31 factor 3.875 d
    // The low nine bits of a code pick the grid row, here row 0, and the upper seven pick the sign
    // byte; sign index 1 is byte 129, whose bits 0 and 7 are set.
    xs.codes[0] = uint16_t(1 << 9); // sign index 1: values 0 and 7 negated
    ggml_v3_dequantize_row_iq2_xs(&xs, y, 256);
    EXPECT_EQ(y[0], -1.0f);
    EXPECT_EQ(y[1], 1.0f);
    EXPECT_EQ(y[7], -1.0f);
    EXPECT_EQ(y[16], 31.0f);

    // With a zero scale the codes must not matter. Negated elements come out as -0.0f, which still
    // compares equal to 0.0f.
    xxs.scale = 0;
    for (auto & c : xxs.codes) c = 0xBEEF;
    ggml_v3_dequantize_row_iq2_xxs(&xxs, y, 256);
    for (float v : y) ASSERT_EQ(v, 0.0f);
}

// Random codes and scales: the dot equals the dequantised row times the activation values, and
// the scalar formula.
TEST_F(QuantsTest, Iq2DotsMatchTheDequantisedRows) {
    std::mt19937 rng(5);
    const int n = 512;
    std::vector<block_iq2_xxs> xxs(n / 256);
    std::vector<block_iq2_xs> xs(n / 256);
    for (int i = 0; i < n / 256; ++i) {
        // The scales differ between the two blocks, so a dot that reused the first block's scale
        // would miss the expected sum.
        xxs[i].scale = f2h(0.01f * float(1 + i));
        xs[i].scale = f2h(0.02f * float(1 + i));
        for (auto & c : xxs[i].codes) c = uint16_t(rng());
        for (auto & c : xs[i].codes) c = uint16_t(rng());
        for (auto & s : xs[i].sub_scales) s = uint8_t(rng());
    }
    const std::vector<float> a = random_row(n, 8, 2.0f);
    std::vector<block_q8_K> qa(n / 256);
    ggml_v3_quantize_row_q8_K(a.data(), qa.data(), n);

    const struct {
        const char * name;
        const void * x;
        dequantize_fn dequantize;
        dot_fn dot;
        dot_ref_fn ref;
    } cases[] = {
        { "iq2_xxs", xxs.data(), ggml_v3_dequantize_row_iq2_xxs, ggml_v3_vec_dot_iq2_xxs_q8_K, vec_dot_iq2_xxs_q8_K_ref },
        { "iq2_xs", xs.data(), ggml_v3_dequantize_row_iq2_xs, ggml_v3_vec_dot_iq2_xs_q8_K, vec_dot_iq2_xs_q8_K_ref },
    };
    for (const auto & c : cases) {
        std::vector<float> w(n);
        c.dequantize(c.x, w.data(), n);
        double plain = 0, magnitude = 0;
        for (int i = 0; i < n; ++i) {
            const double p = double(w[i]) * qa[i / 256].scale * qa[i / 256].quants[i % 256];
            plain += p;
            // The terms have mixed signs and may nearly cancel, so the tolerance is taken from the
            // sum of magnitudes; one relative to the dot itself could shrink to almost nothing.
            magnitude += std::fabs(p);
        }
        float s = 0;
        c.dot(n, &s, c.x, qa.data());
        EXPECT_NEAR(s, plain, 1e-5 * magnitude) << c.name;
        EXPECT_NEAR(s, c.ref(n, c.x, qa.data()), 1e-5 * magnitude) << c.name;
    }
}

TEST_F(QuantsTest, Iq2QuantiserEntriesWriteNothing) {
    const std::vector<float> x = random_row(256, 1);
    for (auto q : { ggml_v3_quantize_row_iq2_xxs, ggml_v3_quantize_row_iq2_xxs_reference, ggml_v3_quantize_row_iq2_xs,
                    ggml_v3_quantize_row_iq2_xs_reference }) {
        // The filler is not zero, so an entry that merely cleared its output would fail too.
        std::vector<uint8_t> y(74, 0x5A);
        q(x.data(), y.data(), 256);
        EXPECT_EQ(y, std::vector<uint8_t>(74, 0x5A));
    }
}

} // namespace
