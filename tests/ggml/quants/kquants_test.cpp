// Q2_K .. Q6_K: the fixed cases of the layouts, the scale packing, round trips with and without an
// importance matrix, and degenerate importance.
#include "ggml-quants-blocks.h"
#include "kquants/kquants-common.h"
#include "quants_test_util.h"
#include "test-names.h"

#include <cmath>
#include <cstring>

namespace {

::testing::Environment * const g_env = ::testing::AddGlobalTestEnvironment(new HalfTable);

TEST(Q2_K, OnesGiveFullScaleLevels) {
    float x[256];
    for (float & v : x) v = 1.0f;
    block_q2_K b;
    quantize_row_q2_K_reference(x, &b, 256);
    for (uint8_t s : b.scales) EXPECT_EQ(s, 0x0F);
    EXPECT_EQ(b.d, 0x25B0);
    EXPECT_EQ(b.dmin, 0);
    for (uint8_t q : b.qs) EXPECT_EQ(q, 0xFF);
    float y[256];
    dequantize_row_q2_K(&b, y, 256);
    for (float v : y) EXPECT_EQ(v, 3.0f * (15.0f * ggml_fp16_to_fp32(0x25B0)));
}

TEST(Q2_K, WholeRowWithoutImportanceIsOneReferenceRun) {
    std::vector<float> x = random_row(3 * 512, 5);
    std::vector<block_q2_K> a(6), b(6);
    EXPECT_EQ(quantize_q2_K(x.data(), a.data(), 3, 512, nullptr), 6 * sizeof(block_q2_K));
    quantize_row_q2_K_reference(x.data(), b.data(), 3 * 512);
    EXPECT_EQ(memcmp(a.data(), b.data(), 6 * sizeof(block_q2_K)), 0);
}

TEST(KQuants, ZeroSuperBlocksAreAllZeroBytesOrScales) {
    float x[256] = {};
    float y[256];
    block_q2_K b2; quantize_row_q2_K_reference(x, &b2, 256);
    block_q3_K b3; quantize_row_q3_K_reference(x, &b3, 256);
    block_q4_K b4; quantize_row_q4_K_reference(x, &b4, 256);
    block_q5_K b5; quantize_row_q5_K_reference(x, &b5, 256);
    block_q6_K b6; quantize_row_q6_K_reference(x, &b6, 256);
    const uint8_t zero[210] = {};
    EXPECT_EQ(memcmp(&b2, zero, sizeof(b2)), 0);
    EXPECT_EQ(memcmp(&b3, zero, sizeof(b3)), 0);
    EXPECT_EQ(memcmp(&b4, zero, sizeof(b4)), 0);
    EXPECT_EQ(memcmp(&b5, zero, sizeof(b5)), 0);
    EXPECT_EQ(memcmp(&b6, zero, sizeof(b6)), 0);
    dequantize_row_q3_K(&b3, y, 256);
    for (float v : y) EXPECT_EQ(v, 0.0f);
    dequantize_row_q6_K(&b6, y, 256);
    for (float v : y) EXPECT_EQ(v, 0.0f);
}

TEST(Q4_K, ScaleMinPackingRoundTrips) {
    for (int seed = 0; seed < 64; ++seed) {
        uint8_t ls[8], lm[8], q[12] = {};
        for (int j = 0; j < 8; ++j) {
            ls[j] = (uint8_t) ((seed * 7 + j * 13) % 64);
            lm[j] = (uint8_t) ((seed * 11 + j * 5 + 3) % 64);
        }
        for (int j = 0; j < 8; ++j) pack_scale_min(j, ls[j], lm[j], q);
        for (int j = 0; j < 8; ++j) {
            uint8_t sc, m;
            unpack_scale_min(j, q, &sc, &m);
            EXPECT_EQ(sc, ls[j]);
            EXPECT_EQ(m, lm[j]);
        }
    }
}

TEST(Q4_K, LargestGroupScaleGetsLevel63) {
    std::vector<float> x = random_row(256, 8);
    block_q4_K b;
    quantize_row_q4_K_reference(x.data(), &b, 256);
    int max_sc = 0, max_m = 0;
    for (int j = 0; j < 8; ++j) {
        uint8_t sc, m;
        unpack_scale_min(j, b.scales, &sc, &m);
        max_sc = std::max<int>(max_sc, sc);
        max_m = std::max<int>(max_m, m);
    }
    EXPECT_EQ(max_sc, 63);
    EXPECT_EQ(max_m, 63);
}

TEST(Q6_K, LargestScaleMapsToMinus128) {
    std::vector<float> x = random_row(256, 9);
    block_q6_K b;
    quantize_row_q6_K_reference(x.data(), &b, 256);
    int lo = 127;
    for (int8_t s : b.scales) lo = std::min<int>(lo, s);
    EXPECT_EQ(lo, -128);
}

TEST(Q3_K, HmaskSetForUpperLevels) {
    std::vector<float> x = random_row(256, 10);
    block_q3_K b;
    quantize_row_q3_K_reference(x.data(), &b, 256);
    float y[256];
    dequantize_row_q3_K(&b, y, 256);
    // A value whose hmask bit is clear decodes to a level in -4..-1 times its group factor; the
    // round trip below checks the decoding against the values, this checks both halves occur.
    int set = 0;
    for (uint8_t h : b.hmask) set += __builtin_popcount(h);
    EXPECT_GT(set, 0);
    EXPECT_LT(set, 256);
}

// Round trips: the error of each value is bounded by a fraction of its super-block's largest
// magnitude (the format's step size, with the 6-bit scale quantisation on top).
struct KCase {
    const char * name;
    size_t (*quantize)(const float *, void *, int64_t, int64_t, const float *);
    void (*dequantize)(const void *, float *, int64_t);
    float rel_rms; // bound on rms error / rms value
};

TEST_ROW_NAME(KCase, name)

template <typename B, void (*F)(const B *, float *, int64_t)>
void deq(const void * x, float * y, int64_t k) {
    F((const B *) x, y, k);
}

class KQuantRoundTrip : public ::testing::TestWithParam<KCase> {};

TEST_P(KQuantRoundTrip, ErrorWithinBoundAndImportanceHelpsWeightedColumns) {
    const KCase & c = GetParam();
    const int64_t n_per_row = 512, nrows = 6;
    std::vector<float> x = random_row((size_t) (n_per_row * nrows), 31);
    std::vector<float> im(n_per_row, 1.0f);
    for (int64_t j = 0; j < n_per_row; j += 4) im[j] = 50.0f; // every fourth column matters more
    std::vector<uint8_t> q(64 * 1024);
    std::vector<float> y(x.size());
    double err_plain_w = 0, err_imp_w = 0;
    for (const float * imp : {(const float *) nullptr, (const float *) im.data()}) {
        c.quantize(x.data(), q.data(), nrows, n_per_row, imp);
        c.dequantize(q.data(), y.data(), (int64_t) x.size());
        double e2 = 0, x2 = 0, ew = 0;
        for (size_t i = 0; i < x.size(); ++i) {
            const double d = (double) y[i] - x[i];
            e2 += d * d;
            x2 += (double) x[i] * x[i];
            ew += im[i % n_per_row] * d * d;
        }
        EXPECT_LT(std::sqrt(e2 / x2), c.rel_rms) << c.name << (imp ? " weighted" : "");
        (imp ? err_imp_w : err_plain_w) = ew;
    }
    EXPECT_LT(err_imp_w, err_plain_w) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Formats, KQuantRoundTrip, ::testing::Values(
    KCase{"q2_K", quantize_q2_K, deq<block_q2_K, dequantize_row_q2_K>, 0.45f},
    KCase{"q3_K", quantize_q3_K, deq<block_q3_K, dequantize_row_q3_K>, 0.22f},
    KCase{"q4_K", quantize_q4_K, deq<block_q4_K, dequantize_row_q4_K>, 0.11f},
    KCase{"q5_K", quantize_q5_K, deq<block_q5_K, dequantize_row_q5_K>, 0.055f},
    KCase{"q6_K", quantize_q6_K, deq<block_q6_K, dequantize_row_q6_K>, 0.03f}),
    test_names::param_name);

// Importance that is zero, negative or NaN over a whole group must not turn into NaN scales.
TEST_P(KQuantRoundTrip, DegenerateImportanceStaysFinite) {
    const KCase & c = GetParam();
    std::vector<float> x = random_row(512, 37);
    std::vector<float> im(512, 1.0f);
    for (int j = 0; j < 256; ++j) im[j] = 0.0f;           // a whole zero super-block
    for (int j = 256; j < 288; ++j) im[j] = -2.0f;        // a negative group
    for (int j = 288; j < 320; ++j) im[j] = std::nanf(""); // a NaN group
    std::vector<uint8_t> q(4096);
    std::vector<float> y(512);
    c.quantize(x.data(), q.data(), 1, 512, im.data());
    c.dequantize(q.data(), y.data(), 512);
    double e2 = 0, x2 = 0;
    for (int i = 0; i < 512; ++i) {
        ASSERT_TRUE(std::isfinite(y[i])) << c.name << " value " << i;
        e2 += ((double) y[i] - x[i]) * ((double) y[i] - x[i]);
        x2 += (double) x[i] * x[i];
    }
    EXPECT_LT(std::sqrt(e2 / x2), 1.5f * c.rel_rms) << c.name;
}

} // namespace

namespace {

TEST(Q3_K, ZeroGroupInsideNonZeroBlockStoresScale32AndDecodesToZero) {
    std::vector<float> x = random_row(256, 12);
    for (int j = 48; j < 64; ++j) x[j] = 0.0f; // group 3
    block_q3_K b;
    quantize_row_q3_K_reference(x.data(), &b, 256);
    const int lo = b.scales[3] & 0xF, hi = (b.scales[8 + 3] >> 0) & 3;
    EXPECT_EQ(lo | (hi << 4), 32);
    float y[256];
    dequantize_row_q3_K(&b, y, 256);
    for (int j = 48; j < 64; ++j) EXPECT_EQ(y[j], 0.0f) << j;
}

TEST(Q6_K, OppositeScaleOfEqualMagnitudeIsLimitedTo127) {
    std::vector<float> x(256, 0.0f);
    std::vector<float> g = random_row(16, 13);
    g[0] = 3.0f; // the first value of largest magnitude, positive
    for (int j = 0; j < 16; ++j) {
        x[j] = g[j];
        x[16 + j] = -g[j];
    }
    block_q6_K b;
    quantize_row_q6_K_reference(x.data(), &b, 256);
    EXPECT_EQ(b.scales[0], -128);
    EXPECT_EQ(b.scales[1], 127);
    EXPECT_GT(ggml_fp16_to_fp32(b.d), 0.0f);
}

} // namespace
