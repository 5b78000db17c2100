// The dequantising mat-vec on the host: the 32 lanes' partial sums of a row, added, against the
// CPU library's dequantised row times the column. Tolerance: single-precision sums in another
// order, 1e-5 of the sum of the products' magnitudes.
#include "dmmv.cuh"
#include "quant_blocks_helpers.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

// One row of the table: a storage type, a column count that must be a whole number of that type's
// blocks, and the kernel instance to run.
struct dmmv_case {
    const char * name;
    ggml_type    type;
    int          ncols;
    // Arguments in call order: matrix bytes, column vector, columns per row, row, lane. It gets
    // the whole matrix and finds the row itself.
    float (*lane_sum)(const void *, const float *, int, int, int);
};
TEST_ROW_NAME(dmmv_case, name)

class DequantizeMulMatVec : public testing::TestWithParam<dmmv_case> {};

TEST_P(DequantizeMulMatVec, WarpSumIsTheRowDotProduct) {
    const dmmv_case & c = GetParam();
    // Rows 1 and 2 exercise the row offset, which row 0 alone would leave untested.
    const int nrows = 3;
    // The seed depends on the type only, so runs repeat and both q8_0 cases start from the same
    // generator state.
    std::mt19937 rng(41 + (int) c.type);
    std::vector<uint8_t> w;
    if (c.type == GGML_TYPE_F16) {
        const std::vector<float> v = random_floats((int64_t) nrows * c.ncols, rng);
        w.resize(2 * v.size());
        for (size_t i = 0; i < v.size(); ++i) {
            const ggml_fp16_t h = ggml_cuda_fp32_to_fp16(v[i]);
            memcpy(w.data() + 2 * i, &h, 2);
        }
    } else {
        // Counts blocks, not values: q8_0 with 96 columns needs 3 * 96 / 32 = 9 blocks.
        w = random_blocks(c.type, (int64_t) nrows * c.ncols / ggml_blck_size(c.type), rng);
    }
    // The reference decodes the same bytes the lanes read, so quantisation error cancels out of
    // the comparison.
    const std::vector<float> wf = dequantize_cpu(c.type, w.data(), (int64_t) nrows * c.ncols);
    const std::vector<float> y = random_floats(c.ncols, rng);
    for (int row = 0; row < nrows; ++row) {
        float sum = 0.0f;
        for (int t = 0; t < 32; ++t) {
            sum += c.lane_sum(w.data(), y.data(), c.ncols, row, t);
        }
        double ref = 0.0, mag = 0.0;
        for (int i = 0; i < c.ncols; ++i) {
            ref += (double) wf[(size_t) row * c.ncols + i] * y[i];
            mag += std::fabs((double) wf[(size_t) row * c.ncols + i] * y[i]);
        }
        // Scaling by mag rather than ref keeps the bound usable when products of opposite sign
        // nearly cancel; 1e-6 covers a zero mag.
        EXPECT_NEAR(sum, ref, 1e-5 * mag + 1e-6) << "row " << row;
    }
}

const dmmv_case k_dmmv[] = {
    {"f16_4096", GGML_TYPE_F16, 4096, dmmv_lane_sum<1, 1, convert_f16>},
    {"q4_0_4096", GGML_TYPE_Q4_0, 4096, dmmv_lane_sum<QK4_0, 2, dequantize_q4_0>},
    {"q4_1_4096", GGML_TYPE_Q4_1, 4096, dmmv_lane_sum<QK4_1, 2, dequantize_q4_1>},
    {"q5_0_4096", GGML_TYPE_Q5_0, 4096, dmmv_lane_sum<QK5_0, 2, dequantize_q5_0>},
    {"q5_1_4096", GGML_TYPE_Q5_1, 4096, dmmv_lane_sum<QK5_1, 2, dequantize_q5_1>},
    {"q8_0_96_last_step_half_used", GGML_TYPE_Q8_0, 96, dmmv_lane_sum<QK8_0, 1, dequantize_q8_0>},
    {"q8_0_4096", GGML_TYPE_Q8_0, 4096, dmmv_lane_sum<QK8_0, 1, dequantize_q8_0>},
    {"q2_K_odd_super_blocks", GGML_TYPE_Q2_K, 5 * 256, dmmv_lane_sum_K<GGML_TYPE_Q2_K>},
    {"q3_K", GGML_TYPE_Q3_K, 4096, dmmv_lane_sum_K<GGML_TYPE_Q3_K>},
    {"q4_K", GGML_TYPE_Q4_K, 4096, dmmv_lane_sum_K<GGML_TYPE_Q4_K>},
    {"q5_K", GGML_TYPE_Q5_K, 4096, dmmv_lane_sum_K<GGML_TYPE_Q5_K>},
    {"q6_K_one_super_block", GGML_TYPE_Q6_K, 256, dmmv_lane_sum_K<GGML_TYPE_Q6_K>},
};
// GoogleTest requires unique parameter names, so rows sharing a type need distinct names.
INSTANTIATE_TEST_SUITE_P(Types, DequantizeMulMatVec, testing::ValuesIn(k_dmmv), test_names::param_name);

} // namespace
