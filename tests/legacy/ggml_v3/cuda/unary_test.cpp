// The v3 GPU per-element, row-sum, causal-mask and sort kernels, checked on the host: every
// thread's work against the CPU operations (exactly where both evaluate the same single-precision
// formula, within half precision where the CPU looks the value up in a half table), the launch
// sizes, and the checks that stop a launch.
#if QLFN_TEST_CUDA_BUILT

#include "v3-cuda-test-helpers.h"

#include "cuda/argsort.cuh"
#include "cuda/reduce.cuh"
#include "cuda/unary.cuh"
#include "test-names.h"

#include <algorithm>
#include <cmath>
#include <functional>

namespace {

using namespace v3_cuda;
using namespace v3_cuda_test;

struct unary_case {
    const char * name;
    std::function<ggml_v3_tensor *(ggml_v3_context *, ggml_v3_tensor *)> cpu;
    std::function<float(float)> device;
    float abs_tol, rel_tol; // zero: bit-equal
};
TEST_ROW_NAME(unary_case, name)

// The CPU rounds GELU, quick GELU and SiLU's input and result to half (its tables); the device
// computes them in single precision: two half roundings apart.
const unary_case k_unary_cases[] = {
    {"tanh", ggml_v3_tanh, tanh_f32{}, 0, 0},
    {"relu", ggml_v3_relu, relu_f32{}, 0, 0},
    {"gelu", ggml_v3_gelu, gelu_f32{}, 1e-3f, 2e-3f},
    {"gelu_quick", ggml_v3_gelu_quick, gelu_quick_f32{}, 1e-3f, 2e-3f},
    {"silu", ggml_v3_silu, silu_f32{}, 1e-3f, 2e-3f},
    {"sqr", ggml_v3_sqr, sqr_f32{}, 0, 0},
    {"leaky_relu", [](ggml_v3_context * c, ggml_v3_tensor * a) { return ggml_v3_leaky_relu(c, a, 0.125f, false); },
     leaky_relu_f32{0.125f}, 0, 0},
    {"scale_by_half", [](ggml_v3_context * c, ggml_v3_tensor * a) { return ggml_v3_scale(c, a, 0.5f); },
     scale_f32{0.5f}, 0, 0},
    {"clamp_to_unit_range", [](ggml_v3_context * c, ggml_v3_tensor * a) { return ggml_v3_clamp(c, a, -1.0f, 1.0f); },
     clamp_f32{-1.0f, 1.0f}, 0, 0},
};

class V3CudaUnary : public CpuReference, public testing::WithParamInterface<unary_case> {};

TEST_P(V3CudaUnary, EveryThreadMatchesTheCpu) {
    const unary_case & c = GetParam();
    ggml_v3_tensor * x = filled({1000}, 11, 6.0f);
    ggml_v3_tensor * ref = compute(c.cpu(ctx_.get(), x));
    const int k = int(ggml_v3_nelements(x));
    std::vector<float> out(size_t(k), NAN);
    for (int i = 0; i < unary_grid(k) * UNARY_BLOCK_SIZE; i++) {
        unary_thread(data(x), out.data(), k, c.device, i);
    }
    for (int i = 0; i < k; i++) {
        if (c.abs_tol == 0) {
            ASSERT_EQ(out[i], data(ref)[i]) << "x = " << data(x)[i];
        } else {
            ASSERT_TRUE(close(out[i], data(ref)[i], c.abs_tol, c.rel_tol))
                << "x = " << data(x)[i] << ": " << out[i] << " vs " << data(ref)[i];
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Functions, V3CudaUnary, testing::ValuesIn(k_unary_cases), test_names::param_name);

// The gated activations at the ends of the range: -0 far below zero and at -inf (where the formula
// alone gives -inf * 0 or -inf / inf), x itself far above zero and at +inf.
struct gate_case {
    const char * name;
    std::function<float(float)> device;
};
TEST_ROW_NAME(gate_case, name)

class V3CudaGateLimits : public testing::TestWithParam<gate_case> {};

TEST_P(V3CudaGateLimits, TendToZeroBelowAndToXAbove) {
    const gate_case & c = GetParam();
    for (float x : {-200.0f, -1e30f, -INFINITY}) {
        const float y = c.device(x);
        EXPECT_EQ(y, 0.0f) << "x = " << x;
        EXPECT_TRUE(std::signbit(y)) << "x = " << x;
    }
    for (float x : {200.0f, 1e30f, INFINITY}) {
        EXPECT_EQ(c.device(x), x) << "x = " << x;
    }
}

INSTANTIATE_TEST_SUITE_P(Functions, V3CudaGateLimits,
                         testing::Values(gate_case{"gelu", gelu_f32{}}, gate_case{"gelu_quick", gelu_quick_f32{}},
                                         gate_case{"silu", silu_f32{}}),
                         test_names::param_name);

// Leaky ReLU without a slope is ReLU: 0 all the way down to -inf.
TEST(V3CudaUnaryLimits, LeakyReluWithoutASlopeIsZeroAtMinusInfinity) {
    for (float slope : {0.0f, -0.0f}) {
        const float y = leaky_relu_f32{slope}(-INFINITY);
        EXPECT_EQ(y, 0.0f) << "slope " << slope;
        EXPECT_FALSE(std::signbit(y)) << "slope " << slope;
    }
    EXPECT_EQ(leaky_relu_f32{0.0f}(INFINITY), INFINITY);
}

TEST(V3CudaUnaryLaunch, OneThreadPerElementInBlocksOf256) {
    EXPECT_EQ(unary_grid(1000), 4);
    EXPECT_EQ(unary_grid(256), 1);
    EXPECT_EQ(unary_grid(257), 2);
    // A NaN clamps to the upper bound, as on the CPU.
    EXPECT_EQ((clamp_f32{-1.0f, 1.0f}(NAN)), 1.0f);
}

using V3CudaRows = CpuReference;

// One warp per row: lanes sum every 32nd value, the butterfly adds the lanes.
TEST_F(V3CudaRows, SumRowsOneWarpPerRow) {
    ggml_v3_tensor * x = filled({4096, 7}, 12);
    ggml_v3_tensor * ref = compute(ggml_v3_sum_rows(ctx_.get(), x));
    for (int r = 0; r < 7; r++) {
        std::array<float, 32> lanes;
        for (int l = 0; l < 32; l++) {
            lanes[l] = sum_rows_lane(data(x) + r * 4096, 4096, l);
        }
        EXPECT_NEAR(warp_combine(lanes, sum_op()), data(ref)[r], 1e-3f) << "row " << r;
    }
}

struct mask_case {
    const char * name;
    std::vector<int64_t> ne;
    int n_past;
};
TEST_ROW_NAME(mask_case, name)

const mask_case k_mask_cases[] = {
    {"square_matrices_no_past", {32, 32, 4}, 0},
    {"two_past_positions", {5, 3}, 2},
    {"rows_wider_than_a_block", {70, 6, 2}, 40},
};

class V3CudaDiagMask : public CpuReference, public testing::WithParamInterface<mask_case> {};

TEST_P(V3CudaDiagMask, MasksWhatTheCpuMasks) {
    const mask_case & c = GetParam();
    ggml_v3_tensor * x = filled(c.ne, 13);
    ggml_v3_tensor * ref = compute(ggml_v3_diag_mask_inf(ctx_.get(), x, c.n_past));
    const int ncols = int(x->ne[0]);
    const int nrows = int(ggml_v3_nrows(x));
    const int grid_y = (ncols + DIAG_MASK_BLOCK_SIZE - 1) / DIAG_MASK_BLOCK_SIZE;
    std::vector<float> out(size_t(ggml_v3_nelements(x)), NAN);
    for (int row = 0; row < nrows; row++) {
        for (int col = 0; col < grid_y * DIAG_MASK_BLOCK_SIZE; col++) {
            diag_mask_inf_thread(data(x), out.data(), ncols, int(x->ne[1]), c.n_past, row, col);
        }
    }
    for (size_t i = 0; i < out.size(); i++) {
        ASSERT_EQ(out[i], data(ref)[i]) << "element " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, V3CudaDiagMask, testing::ValuesIn(k_mask_cases), test_names::param_name);

// The whole bitonic network for one row, its steps in order (threads of a step touch disjoint pairs).
template <ggml_v3_sort_order order>
std::vector<int> bitonic_sort(const float * x_row, int ncols) {
    std::vector<int> idx(static_cast<size_t>(ncols));
    for (int i = 0; i < ncols; i++) {
        idx[i] = i;
    }
    for (int k = 2; k <= ncols; k *= 2) {
        for (int j = k / 2; j > 0; j /= 2) {
            for (int col = 0; col < ncols; col++) {
                argsort_step<order>(x_row, idx.data(), k, j, col);
            }
        }
    }
    return idx;
}

struct sort_case {
    const char * name;
    int ncols;
    ggml_v3_sort_order order;
};
TEST_ROW_NAME(sort_case, name)

const sort_case k_sort_cases[] = {
    {"one_value", 1, GGML_V3_SORT_ASC},
    {"eight_descending", 8, GGML_V3_SORT_DESC},
    {"eight_ascending", 8, GGML_V3_SORT_ASC},
    {"row_of_64_descending", 64, GGML_V3_SORT_DESC},
    {"row_of_1024_ascending", 1024, GGML_V3_SORT_ASC},
};

class V3CudaArgsort : public CpuReference, public testing::WithParamInterface<sort_case> {};

// Values on a coarse grid so that rows hold ties: equal values may come in either order (the CPU's
// order of ties need not be met), so the rows are compared by the values their indices select.
TEST_P(V3CudaArgsort, OrdersEveryRowAsTheCpu) {
    const sort_case & c = GetParam();
    ggml_v3_tensor * x = filled({c.ncols, 3}, 14, 4.0f);
    for (int64_t i = 0; i < ggml_v3_nelements(x); i++) {
        data(x)[i] = std::round(data(x)[i] * 4.0f) / 4.0f;
    }
    ggml_v3_tensor * ref = compute(ggml_v3_argsort(ctx_.get(), x, c.order));
    const int32_t * ref_idx = static_cast<const int32_t *>(ref->data);
    for (int r = 0; r < 3; r++) {
        const float * row = data(x) + r * c.ncols;
        const std::vector<int> idx = c.order == GGML_V3_SORT_ASC ? bitonic_sort<GGML_V3_SORT_ASC>(row, c.ncols)
                                                                 : bitonic_sort<GGML_V3_SORT_DESC>(row, c.ncols);
        std::vector<int> seen = idx;
        std::sort(seen.begin(), seen.end());
        for (int i = 0; i < c.ncols; i++) {
            ASSERT_EQ(seen[i], i) << "not a permutation, row " << r;
            ASSERT_EQ(row[idx[i]], row[ref_idx[r * c.ncols + i]]) << "row " << r << " position " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, V3CudaArgsort, testing::ValuesIn(k_sort_cases), test_names::param_name);

using V3CudaUnaryChecksDeathTest = CpuReference;

TEST_F(V3CudaUnaryChecksDeathTest, WrongTypesAndRowLengthsStopBeforeAnyLaunch) {
    ggml_v3_tensor * h = tensor(GGML_V3_TYPE_F16, {8, 2});
    ggml_v3_tensor * f = tensor(GGML_V3_TYPE_F32, {8, 2});
    EXPECT_DEATH(ggml_v3_cuda_op_gelu(h, nullptr, f, nullptr, nullptr, nullptr, nullptr),
                 "src0->type == GGML_V3_TYPE_F32");
    EXPECT_DEATH(ggml_v3_cuda_op_scale(f, nullptr, h, nullptr, nullptr, nullptr, nullptr),
                 "dst->type == GGML_V3_TYPE_F32");
    EXPECT_DEATH(ggml_v3_cuda_op_argsort(f, nullptr, f, nullptr, nullptr, nullptr, nullptr),
                 "dst->type == GGML_V3_TYPE_I32");
    ggml_v3_tensor * six = tensor(GGML_V3_TYPE_F32, {6, 2});
    EXPECT_DEATH(ggml_v3_cuda_op_argsort(six, nullptr, ggml_v3_argsort(ctx_.get(), six, GGML_V3_SORT_ASC), nullptr,
                                         nullptr, nullptr, nullptr),
                 "\\(ncols & \\(ncols - 1\\)\\) == 0");
    ggml_v3_tensor * bad_order = ggml_v3_argsort(ctx_.get(), f, GGML_V3_SORT_ASC);
    ggml_v3_set_op_params_i32(bad_order, 0, 2);
    EXPECT_DEATH(ggml_v3_cuda_op_argsort(f, nullptr, bad_order, nullptr, nullptr, nullptr, nullptr), "false");
}

} // namespace

#endif // QLFN_TEST_CUDA_BUILT
