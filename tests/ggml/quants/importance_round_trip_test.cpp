// The importance-weighted quantisers of the super-block and code-book formats (Q2_K .. Q6_K,
// IQ4_NL, IQ4_XS), one table: round trips within the format's bound with and without an importance
// matrix, importance lowering the weighted error, and degenerate importance staying finite.
#include "quant-formats.h"
#include "quants_test_util.h"
#include "test-names.h"

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

::testing::Environment * const g_env = ::testing::AddGlobalTestEnvironment(new HalfTable);

struct importance_case {
    ggml_type type;
    size_t (*quantize)(const float *, void *, int64_t, int64_t, const float *);
    float rel_rms; // bound on rms error / rms value, Gaussian rows
};

inline void PrintTo(const importance_case & c, std::ostream * os) {
    PrintTo(c.type, os);
}

const importance_case k_cases[] = {
    {GGML_TYPE_Q2_K, quantize_q2_K, 0.45f},     {GGML_TYPE_Q3_K, quantize_q3_K, 0.22f},
    {GGML_TYPE_Q4_K, quantize_q4_K, 0.11f},     {GGML_TYPE_Q5_K, quantize_q5_K, 0.055f},
    {GGML_TYPE_Q6_K, quantize_q6_K, 0.03f},     {GGML_TYPE_IQ4_NL, quantize_iq4_nl, 0.11f},
    {GGML_TYPE_IQ4_XS, quantize_iq4_xs, 0.12f},
};

struct round_trip_error {
    double rel_rms;  // rms error / rms value
    double weighted; // sum of importance x squared error
};

class ImportanceRoundTrip : public ::testing::TestWithParam<importance_case> {
protected:
    const importance_case & c = GetParam();

    // Quantises nrows rows of x, checks the byte count, and measures what comes back.
    round_trip_error round_trip(const std::vector<float> & x, int64_t nrows, const float * imatrix,
                                const std::vector<float> & weights) {
        const int64_t n_per_row = (int64_t) x.size() / nrows;
        std::vector<uint8_t> q(ggml_row_size(c.type, n_per_row) * nrows);
        EXPECT_EQ(c.quantize(x.data(), q.data(), nrows, n_per_row, imatrix), q.size());
        std::vector<float> y(x.size());
        test_formats::dequantizer_of(c.type)(q.data(), y.data(), (int64_t) y.size());
        double e2 = 0, x2 = 0, ew = 0;
        for (size_t i = 0; i < x.size(); ++i) {
            EXPECT_TRUE(std::isfinite(y[i])) << "value " << i;
            const double d = (double) y[i] - x[i];
            e2 += d * d;
            x2 += (double) x[i] * x[i];
            ew += weights[i % n_per_row] * d * d;
        }
        return {std::sqrt(e2 / x2), ew};
    }
};

TEST_P(ImportanceRoundTrip, ErrorWithinBoundAndImportanceHelpsWeightedColumns) {
    const int64_t n_per_row = 512, nrows = 6;
    const std::vector<float> x = random_row((size_t) (n_per_row * nrows), 31);
    std::vector<float> im(n_per_row, 1.0f);
    for (int64_t j = 0; j < n_per_row; j += 4) im[j] = 50.0f; // every fourth column matters more
    const round_trip_error plain    = round_trip(x, nrows, nullptr, im);
    const round_trip_error weighted = round_trip(x, nrows, im.data(), im);
    EXPECT_LT(plain.rel_rms, c.rel_rms);
    EXPECT_LT(weighted.rel_rms, c.rel_rms);
    EXPECT_LT(weighted.weighted, plain.weighted);
}

// Importance that is zero, negative or NaN over a whole group must not turn into NaN scales.
TEST_P(ImportanceRoundTrip, DegenerateImportanceStaysFinite) {
    const std::vector<float> x = random_row(512, 37);
    std::vector<float> im(512, 1.0f);
    for (int j = 0; j < 256; ++j) im[j] = 0.0f;                            // a whole zero super-block
    for (int j = 256; j < 288; ++j) im[j] = -2.0f;                         // a negative group
    for (int j = 288; j < 320; ++j) im[j] = std::nanf("");                 // a NaN group
    for (int j = 320; j < 352; ++j) im[j] = j % 2 ? -1.0f : std::nanf(""); // both, alternating
    const std::vector<float> unit(512, 1.0f);
    EXPECT_LT(round_trip(x, 1, im.data(), unit).rel_rms, 1.5f * c.rel_rms);
}

// A group of 32 whose weighted values all sit near -1, with two outliers of zero importance: the
// search of a group can put every weighted value on one level. The super-block must still come
// back within the bound over the columns that carry importance.
TEST_P(ImportanceRoundTrip, GroupOnOneWeightedLevelStaysWithinBound) {
    std::vector<float> x = random_row(256, 41);
    std::vector<float> im(256, 1.0f);
    std::mt19937 rng(1);
    std::uniform_int_distribution<int> offset(-2, 2), importance(1, 99);
    for (int i = 0; i < 32; ++i) {
        x[i] = -1.0f + 0.01f * (float) offset(rng);
        im[i] = (float) importance(rng) / 100.0f;
    }
    x[30] = -4.5f;
    x[31] = 1.25f;
    im[30] = im[31] = 0.0f;
    std::vector<uint8_t> q(ggml_row_size(c.type, 256));
    EXPECT_EQ(c.quantize(x.data(), q.data(), 1, 256, im.data()), q.size());
    std::vector<float> y(256);
    test_formats::dequantizer_of(c.type)(q.data(), y.data(), 256);
    double e2 = 0, x2 = 0;
    for (int i = 0; i < 256; ++i) {
        if (im[i] > 0.0f) {
            e2 += ((double) y[i] - x[i]) * ((double) y[i] - x[i]);
            x2 += (double) x[i] * x[i];
        }
    }
    EXPECT_LT(std::sqrt(e2 / x2), 1.5 * c.rel_rms);
}

INSTANTIATE_TEST_SUITE_P(Formats, ImportanceRoundTrip, ::testing::ValuesIn(k_cases), test_names::param_name);

} // namespace
