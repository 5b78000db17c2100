// The sixteen-lane F16 dot of rows of one or two steps (a decoding step's keys against its query
// heads) against the one-row F16 dot, bit for bit: every row of a block of eight against one to
// eight columns, rows and columns at strides of their own, with values of several kinds (signed
// zeros, infinities, NaN, sums that overflow, subnormal halves), where a lane taken from the wrong
// row or an addition in another order would show. Skipped on processors without AVX-512F (the
// column tests of the CPU layer check whichever form runs there).
#include "float/dot-f16-avx512.h"
#include "ggml-quants-float.h"
#include "quants_test_util.h"
#include "test-names.h"

#include <cmath>
#include <cstring>

namespace {

::testing::Environment * const g_env = ::testing::AddGlobalTestEnvironment(new HalfTable);

struct f16_values_case {
    const char * name;
    float        scale;   // of the normal values
    float        special; // written at every seventh position (0: none)
};
TEST_ROW_NAME(f16_values_case, name)

const f16_values_case k_cases[] = {
    {"normal", 1.0f, 0.0f},
    {"large_sums_overflow", 6.0e4f, 0.0f},
    {"subnormal_halves", 1.0e-6f, 0.0f},
    {"negative_zeros", 1.0f, -0.0f},
    {"infinities", 1.0f, INFINITY},
    {"nan", 1.0f, NAN},
};

class F16HeldRowsAvx512 : public ::testing::TestWithParam<f16_values_case> {
protected:
    void SetUp() override {
        if (!quant_has_avx512f()) GTEST_SKIP() << "this processor has no AVX-512F";
    }
};

std::vector<ggml_fp16_t> halves(const std::vector<float> & v) {
    std::vector<ggml_fp16_t> h(v.size());
    ggml_fp32_to_fp16_row(v.data(), h.data(), (int64_t) v.size());
    return h;
}

TEST_P(F16HeldRowsAvx512, EveryPairHasTheBitsOfTheRowDot) {
    const f16_values_case & vc = GetParam();
    for (int steps : {1, 2}) {
        const int n = 32 * steps;
        for (int n_cols = 1; n_cols <= 8; ++n_cols) {
            const size_t bx = (size_t) (n + 24) * sizeof(ggml_fp16_t), by = (size_t) n + 8, bs = 13;
            std::vector<float> xv = random_row(bx / 2 * 8, 61 + steps, vc.scale);
            std::vector<float> yv = random_row(by * n_cols, 71 + n_cols, vc.scale);
            if (vc.special != 0.0f || std::signbit(vc.special)) {
                for (size_t i = 3; i < xv.size(); i += 7) xv[i] = vc.special;
                for (size_t i = 5; i < yv.size(); i += 11) yv[i] = -vc.special;
            }
            const std::vector<ggml_fp16_t> x = halves(xv), yh = halves(yv);
            std::vector<float> y(yh.size());
            ggml_fp16_to_fp32_row(yh.data(), y.data(), (int64_t) y.size());
            std::vector<float> s(bs * n_cols, -1.0f);
            ggml_vec_dot_f16_held_rows_avx512(steps, n_cols, x.data(), bx, y.data(), by, s.data(), bs);
            for (int c = 0; c < n_cols; ++c) {
                for (int r = 0; r < 8; ++r) {
                    float want = 0.0f;
                    ggml_vec_dot_f16(n, &want, 0, x.data() + r * bx / 2, 0, yh.data() + c * by, 0, 1);
                    if (std::isnan(want)) {
                        // Which NaN operand a multiply-add passes on follows the instruction form the
                        // compiler picks, in either form: a NaN, of any sign, is the result.
                        ASSERT_TRUE(std::isnan(s[r + c * bs])) << "steps " << steps << " columns " << n_cols;
                        continue;
                    }
                    ASSERT_EQ(0, std::memcmp(&want, &s[r + c * bs], sizeof(float)))
                        << "steps " << steps << " columns " << n_cols << " row " << r << " column " << c
                        << ": " << want << " against " << s[r + c * bs];
                }
                for (size_t r = 8; r < bs; ++r) {
                    ASSERT_EQ(s[r + c * bs], -1.0f) << "written past the block, column " << c;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Values, F16HeldRowsAvx512, testing::ValuesIn(k_cases), test_names::param_name);

} // namespace
