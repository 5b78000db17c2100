// The seven lattice quantisers with their dequantisers: round-trip accuracy, zero rows and groups,
// the entry point's byte counts, inputs that used to abort (non-finite values, zero, negative or
// NaN importance), concurrent first use, and the argument checks.
#include "ggml-quants.h"
#include "iq/iq-blocks.h"
#include "iq/iq-tables.h"
#include "iq/lattice-grids.h"
#include "../quants_test_util.h"
#include "quant-formats.h"
#include "test-names.h"

#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

namespace {

::testing::Environment * const g_env = ::testing::AddGlobalTestEnvironment(new HalfTable);

typedef size_t (*quantize_fn)(const float *, void *, int64_t, int64_t, const float *);

struct format_case {
    const char *  name;
    ggml_type     type;
    quantize_fn   quantize;
    bool          needs_imatrix;
    float         max_rel_rmse; // Gaussian rows; measured with margin
};

TEST_ROW_NAME(format_case, name)

const format_case k_formats[] = {
    {"iq2_xxs", GGML_TYPE_IQ2_XXS, quantize_iq2_xxs, true, 0.38f},
    {"iq2_xs", GGML_TYPE_IQ2_XS, quantize_iq2_xs, true, 0.34f},
    {"iq2_s", GGML_TYPE_IQ2_S, quantize_iq2_s, false, 0.29f},
    {"iq3_xxs", GGML_TYPE_IQ3_XXS, quantize_iq3_xxs, false, 0.24f},
    {"iq3_s", GGML_TYPE_IQ3_S, quantize_iq3_s, false, 0.19f},
    {"iq1_s", GGML_TYPE_IQ1_S, quantize_iq1_s, true, 0.55f},
    {"iq1_m", GGML_TYPE_IQ1_M, quantize_iq1_m, false, 0.56f},
};

std::vector<float> positive_importance(size_t n, uint32_t seed) {
    std::mt19937                          rng(seed);
    std::uniform_real_distribution<float> dist(0.5f, 1.5f);
    std::vector<float>                    w(n);
    for (float & v : w) v = dist(rng);
    return w;
}

float rel_rmse(const std::vector<float> & x, const std::vector<float> & y) {
    double e = 0, s = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        e += (double) (x[i] - y[i]) * (x[i] - y[i]);
        s += (double) x[i] * x[i];
    }
    return (float) std::sqrt(e / s);
}

class LatticeFormat : public ::testing::TestWithParam<format_case> {
protected:
    const format_case & f = GetParam();

    std::vector<uint8_t> quantize(const std::vector<float> & x, int64_t nrows, int64_t n_per_row, const float * im) {
        std::vector<uint8_t> q(nrows * ggml_row_size(f.type, n_per_row), 0xCD);
        EXPECT_EQ(ggml_quantize_chunk(f.type, x.data(), q.data(), 0, nrows, n_per_row, im), q.size());
        return q;
    }
    std::vector<float> dequantize(const std::vector<uint8_t> & q, size_t n) {
        std::vector<float> y(n, NAN); // every value must come from the decoder
        test_formats::dequantizer_of(f.type)(q.data(), y.data(), (int64_t) n);
        return y;
    }
};

// Accurate to the format's bound, with and without (where allowed) an importance matrix; the
// entry point and the format's own quantiser write the same bytes; results are repeatable.
TEST_P(LatticeFormat, RoundTripIsAccurateAndRepeatable) {
    const int64_t            nrows = 3, n = 512;
    const std::vector<float> x     = random_row(nrows * n, 11);
    const std::vector<float> im    = positive_importance(n, 12);
    for (const float * m : {im.data(), (const float *) nullptr}) {
        if (!m && f.needs_imatrix) continue;
        const std::vector<uint8_t> q = quantize(x, nrows, n, m);
        EXPECT_LT(rel_rmse(x, dequantize(q, x.size())), f.max_rel_rmse) << (m ? "imatrix" : "plain");
        std::vector<uint8_t> direct(q.size());
        EXPECT_EQ(f.quantize(x.data(), direct.data(), nrows, n, m), q.size());
        EXPECT_EQ(direct, q);
        EXPECT_TRUE(ggml_validate_row_data(f.type, q.data(), q.size()));
    }
}

TEST_P(LatticeFormat, ZeroRowIsAllZeroBytes) {
    const std::vector<float>   x(512, 0.0f);
    const std::vector<float>   im(512, 1.0f);
    const std::vector<uint8_t> q = quantize(x, 1, 512, im.data());
    EXPECT_EQ(q, std::vector<uint8_t>(q.size(), 0));
    for (float v : dequantize(q, 512)) ASSERT_EQ(v, 0.0f);
}

// NaN, infinities, huge values and tiny groups, with importance that is zero, negative or NaN:
// the call returns, every stored scale is finite, and the finite part of the row survives.
TEST_P(LatticeFormat, HostileInputIsQuantisedWithoutAborting) {
    const int64_t      n = 512;
    std::vector<float> x = random_row(n, 21);
    x[3]   = NAN;
    x[40]  = INFINITY;
    x[41]  = -INFINITY;
    for (int i = 64; i < 96; ++i) x[i] = 1e-30f * (float) (i - 80);
    std::vector<float> im = positive_importance(n, 22);
    for (int i = 256; i < 320; ++i) im[i] = 0.0f;
    for (int i = 320; i < 352; ++i) im[i] = -1.0f;
    for (int i = 352; i < 384; ++i) im[i] = NAN;
    const std::vector<uint8_t> q = quantize(x, 1, n, im.data());
    EXPECT_TRUE(ggml_validate_row_data(f.type, q.data(), q.size()));
    const std::vector<float> y = dequantize(q, n);
    std::vector<float>       xs(x.begin() + 256, x.end()), ys(y.begin() + 256, y.end());
    for (float v : y) ASSERT_TRUE(std::isfinite(v));
    // The second block has no usable importance in its first half: fitted unweighted.
    EXPECT_LT(rel_rmse(xs, ys), 1.5f * f.max_rel_rmse);

    // Values whose squares overflow: no abort.
    std::vector<float> big = random_row(256, 23, 1e25f);
    quantize(big, 1, 256, im.data());
    // An importance matrix of zeros everywhere.
    const std::vector<float> zero(256, 0.0f);
    const std::vector<float> row = random_row(256, 24);
    const std::vector<uint8_t> qz = quantize(row, 1, 256, zero.data());
    EXPECT_LT(rel_rmse(row, dequantize(qz, 256)), 1.5f * f.max_rel_rmse);
}

TEST_P(LatticeFormat, ByteCountsOfTheEntryPoint) {
    const std::vector<float> x  = random_row(4 * 512, 5);
    const std::vector<float> im = positive_importance(512, 6);
    std::vector<uint8_t>     q(4 * ggml_row_size(f.type, 512));
    ggml_quantize_init(f.type);
    EXPECT_EQ(f.quantize(x.data(), q.data(), 4, 512, im.data()), q.size());
    EXPECT_EQ(f.quantize(x.data(), q.data(), 0, 512, nullptr), 0u);
}

INSTANTIATE_TEST_SUITE_P(Lattice, LatticeFormat, ::testing::ValuesIn(k_formats), test_names::param_name);

TEST(LatticeFormats, ChunkSizes) {
    const std::vector<float> x  = random_row(4096 * 3, 1);
    const std::vector<float> im = positive_importance(4096, 2);
    std::vector<uint8_t>     q(3168);
    ggml_quantize_init(GGML_TYPE_IQ2_XXS);
    EXPECT_EQ(quantize_iq2_xxs(x.data(), q.data(), 3, 4096, im.data()), 3168u);
    ggml_quantize_init(GGML_TYPE_IQ3_S);
    EXPECT_EQ(quantize_iq3_s(x.data(), q.data(), 2, 256, nullptr), 220u);
    ggml_quantize_init(GGML_TYPE_IQ3_XXS);
    EXPECT_EQ(quantize_iq3_xxs(x.data(), q.data(), 4, 512, nullptr), 784u);
    ggml_quantize_init(GGML_TYPE_IQ2_XS);
    EXPECT_EQ(quantize_iq2_xs(x.data(), q.data(), 10, 512, im.data()), 1480u);
    quantize_row_iq3_xxs(x.data(), q.data(), 512);
    std::vector<uint8_t> r(2 * 98);
    quantize_iq3_xxs(x.data(), r.data(), 1, 512, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(q.begin(), q.begin() + 196), r);
}

TEST(LatticeFormatsDeathTest, ArgumentChecks) {
    const std::vector<float> x = random_row(512, 1);
    std::vector<uint8_t>     q(4096);
    ggml_quantize_init(GGML_TYPE_IQ1_S);
    EXPECT_DEATH(quantize_iq1_s(x.data(), q.data(), 1, 256, nullptr), "missing quantization weights");
    EXPECT_DEATH(quantize_iq2_xxs(x.data(), q.data(), 1, 256, nullptr), "missing quantization weights");
    EXPECT_DEATH(quantize_iq1_m(x.data(), q.data(), 1, 300, nullptr), "n_per_row%QK_K == 0");
    EXPECT_DEATH(
        {
            ggml_quantize_free();
            quantize_row_iq3_xxs(x.data(), q.data(), 256);
        },
        "kgrid_q3xs && \"forgot to call ggml_quantize_init\\(\\)\\?\"");
    // The IQ2 family names its lattice's arrays; IQ2_XS and IQ2_S look at the map first.
    EXPECT_DEATH(
        {
            ggml_quantize_free();
            quantize_iq2_xxs(x.data(), q.data(), 1, 256, x.data());
        },
        "kgrid_q2xs && \"forgot to call ggml_quantize_init\\(\\)\\?\"");
    EXPECT_DEATH(
        {
            ggml_quantize_free();
            quantize_iq2_s(x.data(), q.data(), 1, 256, nullptr);
        },
        "kmap_q2xs && \"forgot to call ggml_quantize_init\\(\\)\\?\"");
}

// Eight threads quantising IQ3_S from cold tables: one build, identical output.
TEST(LatticeFormats, ConcurrentFirstUseBuildsOnce) {
    iq3xs_free_impl(512);
    const std::vector<float> x = random_row(8 * 256, 31);
    std::vector<std::vector<uint8_t>> out(8, std::vector<uint8_t>(8 * 110));
    std::vector<const int8_t *>       seen(8);
    std::vector<std::thread>          threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            ggml_quantize_chunk(GGML_TYPE_IQ3_S, x.data(), out[t].data(), 0, 8, 256, nullptr);
            seen[t] = iq3_slot_of(512).grid;
        });
    }
    for (auto & th : threads) th.join();
    for (int t = 1; t < 8; ++t) {
        EXPECT_EQ(seen[t], seen[0]);
        EXPECT_EQ(out[t], out[0]);
    }
}

// Layout details: a zero group inside a non-zero super-block decodes to d per value, and a group
// of negative values keeps positive magnitudes with all signs set.
TEST(LatticeFormats, ZeroAndNegativeGroups) {
    std::vector<float> x = random_row(256, 41);
    for (int i = 32; i < 64; ++i) x[i] = 0.0f;
    for (int i = 64; i < 72; ++i) x[i] = -std::fabs(x[i]) - 0.1f;
    const std::vector<float> im(256, 1.0f);

    block_iq2_xxs a;
    ggml_quantize_chunk(GGML_TYPE_IQ2_XXS, x.data(), &a, 0, 1, 256, im.data());
    std::vector<float> y(256);
    dequantize_row_iq2_xxs(&a, y.data(), 256);
    for (int i = 32; i < 64; ++i) ASSERT_EQ(y[i], ggml_table_f32_f16[a.d]) << i;
    EXPECT_EQ(a.qs[6] >> 28 == 0 && a.qs[4] == 0, true);
    EXPECT_EQ((a.qs[10] | a.qs[11] << 16) & 127, 127u); // values 64..71: pattern 0x7F

    block_iq2_s s;
    ggml_quantize_chunk(GGML_TYPE_IQ2_S, x.data(), &s, 0, 1, 256, nullptr);
    EXPECT_EQ(s.qs[32 + 8], 0xFF);
    dequantize_row_iq2_s(&s, y.data(), 256);
    for (int i = 32; i < 64; ++i) ASSERT_EQ(y[i], ggml_table_f32_f16[s.d]) << i;

    block_iq3_s t;
    ggml_quantize_chunk(GGML_TYPE_IQ3_S, x.data(), &t, 0, 1, 256, nullptr);
    EXPECT_EQ(t.signs[8], 0xFF);
    dequantize_row_iq3_s(&t, y.data(), 256);
    for (int i = 32; i < 64; ++i) ASSERT_EQ(y[i], ggml_table_f32_f16[t.d]) << i;

    // IQ1_S: a zero sub-block is grid point 0 (all -1) with scale index 0: d (-1 + 1/8).
    block_iq1_s u;
    ggml_quantize_chunk(GGML_TYPE_IQ1_S, x.data(), &u, 0, 1, 256, im.data());
    dequantize_row_iq1_s(&u, y.data(), 256);
    for (int i = 32; i < 64; ++i) ASSERT_EQ(y[i], -0.875f * ggml_table_f32_f16[u.d]) << i;
}

// Hand-built blocks decode as their fields say.
TEST(LatticeFormats, DecodeHandBuiltBlocks) {
    std::vector<float> y(256);
    block_iq2_xs b{};
    b.d         = ggml_fp32_to_fp16(2.0f);
    b.scales[0] = 0xF0;
    b.qs[0]     = (uint16_t) (5 | 127 << 9); // point 5, all eight negative
    dequantize_row_iq2_xs(&b, y.data(), 256);
    for (int j = 0; j < 8; ++j) EXPECT_EQ(y[j], -0.25f * (float) (uint8_t) (iq2xs_grid[5] >> (8 * j)));
    EXPECT_EQ(y[16], 3.875f * 2.0f * 8.0f);

    block_iq1_m m{};
    const ggml_fp16_t h = ggml_fp32_to_fp16(0.3f);
    uint16_t          sc[4] = {(uint16_t) (1 | (h & 0xF) << 12), (uint16_t) ((h >> 4 & 0xF) << 12),
                               (uint16_t) ((h >> 8 & 0xF) << 12), (uint16_t) ((h >> 12) << 12)};
    memcpy(m.scales, sc, sizeof(sc));
    m.qh[0] = 0x08; // group 0: negative shift
    dequantize_row_iq1_m(&m, y.data(), 256);
    const float d = ggml_table_f32_f16[h];
    EXPECT_EQ(y[0], (-1.0f - 0.125f) * (d * 3.0f));
    EXPECT_EQ(y[8], (-1.0f + 0.125f) * (d * 3.0f));
    EXPECT_EQ(y[16], (-1.0f + 0.125f) * d);

    block_iq3_xxs c{};
    c.d = ggml_fp32_to_fp16(1.0f);
    c.qs[0] = 255; // (4, 28, 52, 62)
    const uint32_t word = 1u | 15u << 28; // pattern 1: values 0 and 7 negative
    memcpy(c.qs + 64, &word, 4);
    dequantize_row_iq3_xxs(&c, y.data(), 256);
    EXPECT_EQ(y[0], -15.5f * 0.5f * 4);
    EXPECT_EQ(y[3], 15.5f * 0.5f * 62);
    EXPECT_EQ(y[7], -15.5f * 0.5f * 4);
}

} // namespace
