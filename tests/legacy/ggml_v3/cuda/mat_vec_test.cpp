// The two mat-vec paths on the host. Every launch is run thread block by thread block: each row's
// 32 lanes compute their partial sums with the kernels' lane functions and are added in the warp's
// butterfly order. Oracles, in double precision:
// - dequantising path: the CPU library's dequantised weights times the float vector; the kernel
//   adds single-precision products, so the tolerance is 1e-5 of the sum of the products' magnitudes;
// - quantised path: the same weights times the values the vector's Q8_1 blocks hold; the offset
//   terms of the 32-value formats come from the blocks' half-precision sums (relative error 2^-11
//   of the sum), so the tolerance is 5e-4 of that magnitude sum (seen: below 7e-5; a wrong code,
//   scale or unit is off by far more).
// The slice operations' checks are death tests (no device is needed before they fire).
#if QLFN_TEST_CUDA_BUILT

#include "v3-cuda-test-blocks.h"

#include "cuda/dmmv.cuh"
#include "cuda/mmvq.cuh"
#include "cuda/quantize.cuh"
#include "cuda/v3-cuda-products.cuh"
#include "test-names.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace v3_cuda;
using namespace v3_cuda_test;

// The lane function of each type's dequantising kernel.
float dmmv_lane(ggml_v3_type type, const void * vx, const float * y, int ncols, int row, int lane) {
    switch (type) {
        case GGML_V3_TYPE_F16: return dmmv_lane_sum<1, 1, convert_f16>(vx, y, ncols, row, lane);
        case GGML_V3_TYPE_Q4_0: return dmmv_lane_sum<QK4_0, 2, dequantize_q4_0>(vx, y, ncols, row, lane);
        case GGML_V3_TYPE_Q4_1: return dmmv_lane_sum<QK4_1, 2, dequantize_q4_1>(vx, y, ncols, row, lane);
        case GGML_V3_TYPE_Q5_0: return dmmv_lane_sum<QK5_0, 2, dequantize_q5_0>(vx, y, ncols, row, lane);
        case GGML_V3_TYPE_Q5_1: return dmmv_lane_sum<QK5_1, 2, dequantize_q5_1>(vx, y, ncols, row, lane);
        case GGML_V3_TYPE_Q8_0: return dmmv_lane_sum<QK8_0, 1, dequantize_q8_0>(vx, y, ncols, row, lane);
        case GGML_V3_TYPE_Q2_K: return dmmv_k_lane_sum<GGML_V3_TYPE_Q2_K>(vx, y, ncols, row, lane);
        case GGML_V3_TYPE_Q3_K: return dmmv_k_lane_sum<GGML_V3_TYPE_Q3_K>(vx, y, ncols, row, lane);
        case GGML_V3_TYPE_Q4_K: return dmmv_k_lane_sum<GGML_V3_TYPE_Q4_K>(vx, y, ncols, row, lane);
        case GGML_V3_TYPE_Q5_K: return dmmv_k_lane_sum<GGML_V3_TYPE_Q5_K>(vx, y, ncols, row, lane);
        case GGML_V3_TYPE_Q6_K: return dmmv_k_lane_sum<GGML_V3_TYPE_Q6_K>(vx, y, ncols, row, lane);
        default: ADD_FAILURE() << "no dequantising kernel"; return 0.0f;
    }
}

float mmvq_lane(ggml_v3_type type, const void * vx, const block_q8_1 * y, int ncols, int row, int lane) {
    switch (type) {
        case GGML_V3_TYPE_Q4_0: return vec_dot_row_lane_of<GGML_V3_TYPE_Q4_0>(vx, y, ncols, row, lane);
        case GGML_V3_TYPE_Q4_1: return vec_dot_row_lane_of<GGML_V3_TYPE_Q4_1>(vx, y, ncols, row, lane);
        case GGML_V3_TYPE_Q5_0: return vec_dot_row_lane_of<GGML_V3_TYPE_Q5_0>(vx, y, ncols, row, lane);
        case GGML_V3_TYPE_Q5_1: return vec_dot_row_lane_of<GGML_V3_TYPE_Q5_1>(vx, y, ncols, row, lane);
        case GGML_V3_TYPE_Q8_0: return vec_dot_row_lane_of<GGML_V3_TYPE_Q8_0>(vx, y, ncols, row, lane);
        case GGML_V3_TYPE_Q2_K: return vec_dot_row_lane_of<GGML_V3_TYPE_Q2_K>(vx, y, ncols, row, lane);
        case GGML_V3_TYPE_Q3_K: return vec_dot_row_lane_of<GGML_V3_TYPE_Q3_K>(vx, y, ncols, row, lane);
        case GGML_V3_TYPE_Q4_K: return vec_dot_row_lane_of<GGML_V3_TYPE_Q4_K>(vx, y, ncols, row, lane);
        case GGML_V3_TYPE_Q5_K: return vec_dot_row_lane_of<GGML_V3_TYPE_Q5_K>(vx, y, ncols, row, lane);
        case GGML_V3_TYPE_Q6_K: return vec_dot_row_lane_of<GGML_V3_TYPE_Q6_K>(vx, y, ncols, row, lane);
        case GGML_V3_TYPE_IQ2_XXS: return vec_dot_row_lane_of<GGML_V3_TYPE_IQ2_XXS>(vx, y, ncols, row, lane);
        case GGML_V3_TYPE_IQ2_XS: return vec_dot_row_lane_of<GGML_V3_TYPE_IQ2_XS>(vx, y, ncols, row, lane);
        default: ADD_FAILURE() << "no quantised kernel"; return 0.0f;
    }
}

// One warp's row result: 32 lane sums added as the shuffles add them.
template <typename Lane>
float warp_row(Lane && lane_sum) {
    float lanes[32];
    for (int lane = 0; lane < 32; ++lane) {
        lanes[lane] = lane_sum(lane);
    }
    return warp_sum_host(lanes);
}

struct expected_row {
    double value;
    double magnitude; // sum of |w| |v|
};

std::vector<expected_row> reference_rows(const std::vector<float> & w, const std::vector<float> & v, int ncols, int nrows) {
    std::vector<expected_row> r(nrows);
    for (int i = 0; i < nrows; ++i) {
        double s = 0.0, m = 0.0;
        for (int c = 0; c < ncols; ++c) {
            const double p = (double) w[(size_t) i * ncols + c] * v[c];
            s += p;
            m += std::fabs(p);
        }
        r[i] = {s, m};
    }
    return r;
}

std::vector<float> random_vector(int n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    std::vector<float> v(n);
    for (float & x : v) {
        x = u(rng);
    }
    return v;
}

// F16 rows stand with the quantised types in the dequantising path.
std::vector<weight_type> dmmv_types() {
    std::vector<weight_type> t = {weight_type{"f16", GGML_V3_TYPE_F16, {-1, -1}}};
    for (const weight_type & w : weight_types()) {
        if (w.type != GGML_V3_TYPE_IQ2_XXS && w.type != GGML_V3_TYPE_IQ2_XS) {
            t.push_back(w);
        }
    }
    return t;
}

std::vector<uint8_t> random_weights(const weight_type & w, int n_values, uint32_t seed) {
    if (w.type == GGML_V3_TYPE_F16) {
        const std::vector<float> f = random_vector(n_values, seed);
        std::vector<uint8_t> x(2 * (size_t) n_values);
        for (int i = 0; i < n_values; ++i) {
            const uint16_t h = f2h(f[i]);
            std::memcpy(&x[2 * (size_t) i], &h, 2);
        }
        return x;
    }
    return random_blocks(w, n_values / ggml_v3_blck_size(w.type), seed);
}

class V3CudaDequantizeMulMatVec : public testing::TestWithParam<weight_type> {
protected:
    void SetUp() override { fill_tables(); }
};

// Five rows (odd: the Q2_K grid's last thread block has a second row past the range) of 512 values.
TEST_P(V3CudaDequantizeMulMatVec, RowsEqualTheCpuDequantisedProduct) {
    const weight_type & w = GetParam();
    const int ncols = 512, nrows = 5;
    const std::vector<uint8_t> x = random_weights(w, ncols * nrows, 21 + (uint32_t) w.type);
    const std::vector<float>   wf = dequantize_cpu(w.type, x.data(), ncols * nrows);
    const std::vector<float>   y = random_vector(ncols, 3);
    const std::vector<expected_row> want = reference_rows(wf, y, ncols, nrows);

    const ggml_v3_cuda_launch l = ggml_v3_cuda_dmmv_launch(w.type, nrows);
    ASSERT_EQ(l.block.x, 32u);
    std::vector<float> dst(nrows + 1, -777.0f);
    for (unsigned bx = 0; bx < l.grid.x; ++bx) {
        for (unsigned ty = 0; ty < l.block.y; ++ty) {
            const int row = (int) (bx * l.block.y + ty);
            if (row >= nrows) {
                continue; // the kernels' own check
            }
            dst[row] = warp_row([&](int lane) { return dmmv_lane(w.type, x.data(), y.data(), ncols, row, lane); });
        }
    }
    for (int r = 0; r < nrows; ++r) {
        EXPECT_NEAR(dst[r], want[r].value, 1e-5 * want[r].magnitude + 1e-6) << "row " << r;
    }
    EXPECT_EQ(dst[nrows], -777.0f);
}

INSTANTIATE_TEST_SUITE_P(Types, V3CudaDequantizeMulMatVec, testing::ValuesIn(dmmv_types()), test_names::param_name);

class V3CudaMulMatVecQ : public testing::TestWithParam<weight_type> {
protected:
    void SetUp() override { fill_tables(); }
};

TEST_P(V3CudaMulMatVecQ, RowsEqualTheProductWithTheQuantisedVector) {
    const weight_type & w = GetParam();
    const int ncols = 768, nrows = 4;
    const std::vector<uint8_t> x = random_weights(w, ncols * nrows, 31 + (uint32_t) w.type);
    const std::vector<float>   wf = dequantize_cpu(w.type, x.data(), ncols * nrows);
    // The column padded to a multiple of 512 values, as the driver quantises it.
    const int padded = (ncols + GGML_V3_CUDA_MATRIX_ROW_PADDING - 1) / GGML_V3_CUDA_MATRIX_ROW_PADDING *
                       GGML_V3_CUDA_MATRIX_ROW_PADDING;
    std::vector<float> y = random_vector(padded, 4);
    std::fill(y.begin() + ncols, y.end(), 0.0f);
    std::vector<block_q8_1> yq(padded / QK8_1);
    std::vector<float> yv(ncols);
    for (size_t b = 0; b < yq.size(); ++b) {
        quantize_q8_1_block_host(&y[QK8_1 * b], yq[b]);
    }
    for (int c = 0; c < ncols; ++c) {
        yv[c] = h2f(yq[c / QK8_1].d) * (float) yq[c / QK8_1].qs[c % QK8_1];
    }
    const std::vector<expected_row> want = reference_rows(wf, yv, ncols, nrows);

    for (int r = 0; r < nrows; ++r) {
        const float got = warp_row([&](int lane) { return mmvq_lane(w.type, x.data(), yq.data(), ncols, r, lane); });
        EXPECT_NEAR(got, want[r].value, 5e-4 * want[r].magnitude + 1e-6) << "row " << r;
    }
}

INSTANTIATE_TEST_SUITE_P(Types, V3CudaMulMatVecQ, testing::ValuesIn(weight_types()), test_names::param_name);

TEST(V3CudaMulMatVecLaunch, GridsAndThreadBlocksOfTheDequantisingKernels) {
    struct row {
        ggml_v3_type type;
        int          nrows;
        unsigned     grid_x, block_y;
    };
    const row rows[] = {
        {GGML_V3_TYPE_F16, 7, 7, 1},  {GGML_V3_TYPE_Q4_0, 4096, 4096, 1}, {GGML_V3_TYPE_Q8_0, 3, 3, 1},
        {GGML_V3_TYPE_Q2_K, 7, 4, 2}, {GGML_V3_TYPE_Q2_K, 8, 4, 2},       {GGML_V3_TYPE_Q3_K, 5, 5, 1},
        {GGML_V3_TYPE_Q5_K, 9, 9, 1}, {GGML_V3_TYPE_Q6_K, 1, 1, 1},
    };
    for (const row & r : rows) {
        const ggml_v3_cuda_launch l = ggml_v3_cuda_dmmv_launch(r.type, r.nrows);
        EXPECT_EQ(l.grid.x, r.grid_x) << ggml_v3_type_name(r.type) << " rows " << r.nrows;
        EXPECT_EQ(l.block.x, 32u);
        EXPECT_EQ(l.block.y, r.block_y) << ggml_v3_type_name(r.type);
        EXPECT_EQ(l.grid.y * l.grid.z * l.block.z, 1u);
    }
    EXPECT_EQ(ggml_v3_cuda_dmmv_launch(GGML_V3_TYPE_IQ2_XS, 4).grid.x, 0u);
}

// The slice operations' checks, in their order.
class V3CudaMulMatVecChecks : public testing::Test {
protected:
    void SetUp() override { ctx = v3_make_context(1 << 20); }

    void dmmv(ggml_v3_type wtype, int ncols, ggml_v3_type vtype) {
        ggml_v3_tensor * w = ggml_v3_new_tensor_2d(ctx.get(), wtype, ncols, 2);
        ggml_v3_tensor * v = ggml_v3_new_tensor_1d(ctx.get(), vtype, ncols);
        ggml_v3_tensor * d = ggml_v3_new_tensor_1d(ctx.get(), GGML_V3_TYPE_F32, 2);
        ggml_v3_cuda_op_dequantize_mul_mat_vec(w, v, d, nullptr, nullptr, nullptr, nullptr, 0, 2, 1, 512, nullptr);
    }

    void mmvq(ggml_v3_type wtype, int ncols, int vrows) {
        ggml_v3_tensor * w = ggml_v3_new_tensor_2d(ctx.get(), wtype, ncols, 2);
        ggml_v3_tensor * v = ggml_v3_new_tensor_2d(ctx.get(), GGML_V3_TYPE_F32, ncols, vrows);
        ggml_v3_tensor * d = ggml_v3_new_tensor_1d(ctx.get(), GGML_V3_TYPE_F32, 2);
        ggml_v3_cuda_op_mul_mat_vec_q(w, v, d, nullptr, nullptr, nullptr, nullptr, 0, 2, 1, 512, nullptr);
    }

    v3_context_ptr ctx;
};

TEST_F(V3CudaMulMatVecChecks, DequantisingPathRefusesWhatItCannotRun) {
    EXPECT_DEATH(dmmv(GGML_V3_TYPE_Q4_K, 288, GGML_V3_TYPE_F32), "ncols % QK_K == 0");
    EXPECT_DEATH(dmmv(GGML_V3_TYPE_IQ2_XXS, 256, GGML_V3_TYPE_F32), ": false");
    EXPECT_DEATH(dmmv(GGML_V3_TYPE_F32, 256, GGML_V3_TYPE_F32), ": false");
    // The vector's type is checked before the row length.
    EXPECT_DEATH(dmmv(GGML_V3_TYPE_Q4_K, 288, GGML_V3_TYPE_F16), "src1->type == GGML_V3_TYPE_F32");
}

TEST_F(V3CudaMulMatVecChecks, QuantisedPathRefusesWhatItCannotRun) {
    EXPECT_DEATH(mmvq(GGML_V3_TYPE_Q6_K, 288, 1), "ncols % QK_K == 0");
    EXPECT_DEATH(mmvq(GGML_V3_TYPE_F16, 256, 1), ": false");
    // The vector's row count is checked before the type.
    EXPECT_DEATH(mmvq(GGML_V3_TYPE_F16, 256, 2), "ggml_v3_nrows\\(src1\\) == 1");
}

} // namespace

#endif
