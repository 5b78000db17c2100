// The quantised matrix-vector kernel on the host: every thread of a CUDA block computes its partial
// sums with the device dot routines, and the block's sum must be the dot product of the weight row
// with the activations. The oracle is the CPU library's dequantisation times activations that q8_1
// holds exactly, so the only differences are single-precision rounding of the sums: the tolerance
// is 1e-5 of the sum of the products' magnitudes.
#include "mmvq.cuh"
#include "quant_blocks_helpers.h"
#include "quantize.cuh"
#include "test-names.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

// ncols_y columns of n values, quantised to q8_1 with nrows_y values per column; the padding
// blocks past n hold garbage so that a kernel reading them gets a visibly wrong result.
std::vector<block_q8_1> quantize_columns(const std::vector<float> & x, int n, int nrows_y, int ncols_y) {
    std::vector<block_q8_1> y((size_t) ncols_y * nrows_y / QK8_1);
    for (int j = 0; j < ncols_y; ++j) {
        for (int b = 0; b < nrows_y / QK8_1; ++b) {
            block_q8_1 & out = y[(size_t) j * nrows_y / QK8_1 + b];
            if (32 * b >= n) {
                memset(out.qs, 0x7F, sizeof(out.qs));
                out.d = ggml_cuda_fp32_to_fp16(1000.0f);
                out.s = ggml_cuda_fp32_to_fp16(1000.0f);
                continue;
            }
            float lanes[32];
            memcpy(lanes, x.data() + (size_t) j * n + 32 * b, sizeof(lanes));
            quantize_q8_1_block_host(lanes, out);
        }
    }
    return y;
}

template <ggml_type type, int ncols_y> void check_mmvq(int ncols_x, int nrows_x) {
    constexpr int nwarps = mmvq_warps(ncols_y);
    constexpr int rows = mmvq_rows(ncols_y);
    const int     nrows_y = ncols_x + 512;
    std::mt19937  rng(11 + (int) type * 10 + ncols_y);
    const std::vector<uint8_t> w = random_blocks(type, (int64_t) nrows_x * ncols_x / ggml_blck_size(type), rng);
    const std::vector<float>   x = q8_1_exact_floats((int64_t) ncols_y * ncols_x, rng);
    const std::vector<block_q8_1> q = quantize_columns(x, ncols_x, nrows_y, ncols_y);
    const std::vector<float>   wf = dequantize_cpu(type, w.data(), (int64_t) nrows_x * ncols_x);

    for (int row0 = 0; row0 < nrows_x; row0 += rows) {
        float total[ncols_y][rows] = {};
        for (int t = 0; t < nwarps * 32; ++t) {
            float tmp[ncols_y][rows];
            mmvq_thread_sums<type, ncols_y>(t, w.data(), q.data(), ncols_x, nrows_x, nrows_y, row0, tmp);
            for (int j = 0; j < ncols_y; ++j) {
                for (int i = 0; i < rows; ++i) {
                    total[j][i] += tmp[j][i];
                }
            }
        }
        for (int j = 0; j < ncols_y; ++j) {
            for (int i = 0; i < rows; ++i) {
                const int r = row0 + i;
                if (r >= nrows_x) {
                    EXPECT_EQ(total[j][i], 0.0f) << "row past the slice computed";
                    continue;
                }
                double ref = 0.0, mag = 0.0;
                for (int c = 0; c < ncols_x; ++c) {
                    const double p = (double) wf[(size_t) r * ncols_x + c] * x[(size_t) j * ncols_x + c];
                    ref += p;
                    mag += std::fabs(p);
                }
                EXPECT_NEAR(total[j][i], ref, 1e-5 * mag) << "row " << r << " column " << j;
            }
        }
    }
}

template <ggml_type type> void check_type() {
    const int n = 16 * QK_K; // several passes of the block loop for every format and warp count
    check_mmvq<type, 1>(n, 3);
    check_mmvq<type, 3>(n, 5);
    check_mmvq<type, 6>(n, 3);
    check_mmvq<type, 8>(n, 2);
}

struct type_case {
    ggml_type type;
    void (*check)();
};
inline void PrintTo(const type_case & c, std::ostream * os) {
    PrintTo(c.type, os);
}

class MulMatVecQ : public testing::TestWithParam<type_case> {};

TEST_P(MulMatVecQ, BlockSumsAreTheRowDotProducts) {
    GetParam().check();
}

#define MMVQ_CASE(T) type_case{GGML_TYPE_##T, check_type<GGML_TYPE_##T>}
const type_case k_types[] = {
    MMVQ_CASE(Q4_0), MMVQ_CASE(Q4_1), MMVQ_CASE(Q5_0), MMVQ_CASE(Q5_1), MMVQ_CASE(Q8_0),
    MMVQ_CASE(Q2_K), MMVQ_CASE(Q3_K), MMVQ_CASE(Q4_K), MMVQ_CASE(Q5_K), MMVQ_CASE(Q6_K),
    MMVQ_CASE(IQ2_XXS), MMVQ_CASE(IQ2_XS), MMVQ_CASE(IQ2_S), MMVQ_CASE(IQ3_XXS), MMVQ_CASE(IQ3_S),
    MMVQ_CASE(IQ1_S), MMVQ_CASE(IQ1_M), MMVQ_CASE(IQ4_NL), MMVQ_CASE(IQ4_XS),
};
#undef MMVQ_CASE
INSTANTIATE_TEST_SUITE_P(Formats, MulMatVecQ, testing::ValuesIn(k_types), test_names::param_name);

// One Q4_0 block and one column: threads 0 and 1 share it, the other 126 skip the loop.
TEST(MulMatVecQ, OneBlockIsSharedByTwoThreads) {
    std::mt19937 rng(5);
    const std::vector<uint8_t> w = random_blocks(GGML_TYPE_Q4_0, 1, rng);
    const std::vector<float>   x = random_floats(32, rng);
    const std::vector<block_q8_1> q = quantize_columns(x, 32, 512, 1);
    for (int t = 0; t < 128; ++t) {
        float tmp[1][1];
        mmvq_thread_sums<GGML_TYPE_Q4_0, 1>(t, w.data(), q.data(), 32, 1, 512, 0, tmp);
        EXPECT_EQ(tmp[0][0] != 0.0f, t < 2) << "thread " << t;
    }
}

TEST(MulMatVecQ, WarpsAndRowsPerColumnCount) {
    const int warps[] = {4, 4, 4, 4, 2, 2, 2, 2};
    const int rows[] = {1, 2, 2, 2, 2, 2, 2, 2};
    for (int n = 1; n <= MMVQ_MAX_BATCH_SIZE; ++n) {
        EXPECT_EQ(mmvq_warps(n), warps[n - 1]) << n;
        EXPECT_EQ(mmvq_rows(n), rows[n - 1]) << n;
    }
}

} // namespace
