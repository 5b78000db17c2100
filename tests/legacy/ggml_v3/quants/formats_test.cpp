// Every v3 block format as the kernels reach it, through its type traits: quantise and dequantise
// within the format's step, vector dots against the scalar formulas and against the dequantised
// rows, and the bytes of the reference quantisers against the current library's quantisers of the
// same layouts.
#include "abs-diff.h"
#include "test-names.h"

#include "quants_helpers.h"

#include <cmath>

// The current library's reference quantisers of the 32-value formats (C linkage): layouts and
// rounding agree between the generations, so the same rows must give the same bytes. (The K-quants
// do not: this generation re-quantises with the reciprocal of a sub-block's scale, the current one
// divides by it.)
extern "C" {
void quantize_row_q4_0_reference(const float * x, void * y, int64_t k);
void quantize_row_q4_1_reference(const float * x, void * y, int64_t k);
void quantize_row_q5_0_reference(const float * x, void * y, int64_t k);
void quantize_row_q5_1_reference(const float * x, void * y, int64_t k);
void quantize_row_q8_0_reference(const float * x, void * y, int64_t k);
}

namespace {

using namespace v3_quants_test;

class Formats : public testing::TestWithParam<format_row> {
protected:
    void SetUp() override { fill_tables(); }

    static constexpr int k = 1024; // 32 blocks of 32 or 4 super-blocks

    std::vector<uint8_t> quantized(const std::vector<float> & x) const {
        std::vector<uint8_t> q(k / GetParam().qk() * GetParam().block_bytes());
        GetParam().traits().from_float_reference(x.data(), q.data(), k);
        return q;
    }
};

float max_abs(const std::vector<float> & x) {
    float m = 0;
    for (float v : x) m = std::fmax(m, std::fabs(v));
    return m;
}

TEST_P(Formats, RoundTripStaysWithinTheFormatsStep) {
    const format_row & f = GetParam();
    for (uint32_t seed : { 1u, 2u, 3u }) {
        const std::vector<float> x = random_row(k, seed);
        std::vector<float> y(k);
        f.traits().to_float(quantized(x).data(), y.data(), k);
        double err = 0;
        for (int i = 0; i < k; ++i) err = std::max(err, abs_diff(x[i], y[i]));
        EXPECT_LE(err, f.round_trip_tolerance * max_abs(x)) << "seed " << seed;
    }
}

// The fast entries are the reference ones for every format but Q8_0, whose vectorised form rounds
// halves to even; random rows hold no exact halves.
TEST_P(Formats, FastQuantiserWritesTheReferenceBytes) {
    const format_row & f = GetParam();
    const std::vector<float> x = random_row(k, 7);
    std::vector<uint8_t> fast(quantized(x).size(), 0xAA);
    f.traits().from_float(x.data(), fast.data(), k);
    EXPECT_EQ(fast, quantized(x));
}

// The vector dot adds in another order than the scalar formulas: equal up to float rounding of
// the scaled block sums, relative to the sum of their magnitudes.
TEST_P(Formats, DotMatchesScalarFormulaAndDequantisedRows) {
    const format_row & f = GetParam();
    const std::vector<float> x = random_row(k, 11);
    const std::vector<float> a = random_row(k, 12, 3.0f);
    const std::vector<uint8_t> qx = quantized(x);
    const size_t partner_bytes = f.partner().type_size;
    std::vector<uint8_t> qa(k / f.qk() * partner_bytes);
    f.partner().from_float(a.data(), qa.data(), k);

    float dot = 0;
    f.traits().vec_dot(k, &dot, qx.data(), qa.data());
    const float ref = f.dot_ref(k, qx.data(), qa.data());

    // The dequantised weights times the activation values the partner blocks stand for.
    std::vector<float> wx(k), wa(k);
    f.traits().to_float(qx.data(), wx.data(), k);
    double plain = 0, magnitude = 0;
    for (int i = 0; i < k; ++i) {
        float av;
        if (partner_bytes == 34) {
            const auto & b = reinterpret_cast<const ggml_v3::block_q8_0 *>(qa.data())[i / 32];
            av = ggml_v3::h2f(b.scale) * b.quants[i % 32];
        } else if (partner_bytes == 40) {
            const auto & b = reinterpret_cast<const ggml_v3::block_q8_1 *>(qa.data())[i / 32];
            av = b.scale * b.quants[i % 32];
        } else {
            const auto & b = reinterpret_cast<const ggml_v3::block_q8_K *>(qa.data())[i / 256];
            av = b.scale * b.quants[i % 256];
        }
        plain += double(wx[i]) * av;
        magnitude += std::fabs(double(wx[i]) * av);
    }
    EXPECT_NEAR(dot, ref, 1e-5 * magnitude);
    EXPECT_NEAR(dot, plain, 1e-5 * magnitude);
}

INSTANTIATE_TEST_SUITE_P(V3, Formats, testing::ValuesIn(formats()), test_names::param_name);

struct current_row {
    const char * name;
    void (*current)(const float *, void *, int64_t);
};
TEST_ROW_NAME(current_row, name)

class SameBytesAsCurrentLibrary : public testing::TestWithParam<current_row> {
protected:
    void SetUp() override { fill_tables(); }
};

TEST_P(SameBytesAsCurrentLibrary, OnRandomRows) {
    const std::vector<format_row> all = formats();
    const format_row * f = nullptr;
    for (const auto & row : all) {
        if (std::string(row.name) == GetParam().name) f = &row;
    }
    ASSERT_NE(f, nullptr);
    const int k = 2048;
    for (uint32_t seed : { 21u, 22u }) {
        const std::vector<float> x = random_row(k, seed, 0.5f);
        std::vector<uint8_t> ours(k / f->qk() * f->block_bytes()), theirs(ours.size());
        f->traits().from_float_reference(x.data(), ours.data(), k);
        GetParam().current(x.data(), theirs.data(), k);
        EXPECT_EQ(ours, theirs) << "seed " << seed;
    }
}

const current_row k_current[] = {
    { "q4_0", quantize_row_q4_0_reference }, { "q4_1", quantize_row_q4_1_reference },
    { "q5_0", quantize_row_q5_0_reference }, { "q5_1", quantize_row_q5_1_reference },
    { "q8_0", quantize_row_q8_0_reference },
};

INSTANTIATE_TEST_SUITE_P(V3, SameBytesAsCurrentLibrary, testing::ValuesIn(k_current), test_names::param_name);

} // namespace
