// The v3 GPU broadcast (ADD, MUL, DIV, REPEAT), checked on the host: the launch plan (merging of
// leading dimensions, block and grid, the switch to the flat kernel) for the shapes that select
// each form, every thread of a launch run on the host against the CPU operations, and the checks
// that stop a launch.
#if QLFN_TEST_CUDA_BUILT

#include "v3-cuda-test-helpers.h"

#include "cuda/binbcast.cuh"
#include "test-names.h"

namespace {

using namespace v3_cuda;
using namespace v3_cuda_test;

// Contiguous byte strides of an extent list.
void strides_of(const int64_t ne[4], size_t ts, size_t nb[4]) {
    nb[0] = ts;
    for (int i = 1; i < 4; i++) {
        nb[i] = nb[i - 1] * size_t(ne[i - 1]);
    }
}

struct plan_case {
    const char * name;
    int64_t  dst_ne[4];
    int64_t  src1_ne[4];
    int      merged_ne0, merged_ne1;
    unsigned block[3];
    int      grid[3];
    bool     use_unravel;
    int      unravel_grid;
};
TEST_ROW_NAME(plan_case, name)

const plan_case k_plan_cases[] = {
    // All ratios 1: three merges make one row of 131072, half a row's worth of x threads.
    {"equal_shapes_make_one_row", {4096, 32, 1, 1}, {4096, 32, 1, 1}, 131072, 1, {128, 1, 1}, {512, 1, 1}, false, 0},
    {"row_broadcast_over_32_rows", {4096, 32, 1, 1}, {4096, 1, 1, 1}, 4096, 32, {128, 1, 1}, {16, 32, 1}, false, 0},
    {"broadcast_in_dims_1_and_3", {64, 8, 4, 2}, {64, 1, 4, 1}, 64, 8, {32, 4, 1}, {1, 2, 8}, false, 0},
    {"column_broadcast_rows_of_2", {2, 1000, 1, 1}, {1, 1000, 1, 1}, 2, 1000, {1, 128, 1}, {1, 8, 1}, false, 0},
    {"grid_z_over_limit_goes_flat", {256, 1, 70000, 1}, {1, 1, 1, 1}, 256, 1, {128, 1, 1}, {1, 1, 70000}, true, 140000},
};

class V3CudaBinBcastPlan : public testing::TestWithParam<plan_case> {};

TEST_P(V3CudaBinBcastPlan, MergesAndShapesTheLaunch) {
    const plan_case & c = GetParam();
    size_t nb[4], nb1[4];
    strides_of(c.dst_ne, sizeof(float), nb);
    strides_of(c.src1_ne, sizeof(float), nb1);
    const bin_bcast_plan p = bin_bcast_plan_for(c.dst_ne, nb, sizeof(float), c.src1_ne, nb1);
    EXPECT_EQ(p.s0, 1u);
    EXPECT_EQ(p.s10, 1u);
    EXPECT_EQ(p.dims.ne0, c.merged_ne0);
    EXPECT_EQ(p.dims.ne1, c.merged_ne1);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(p.block[i], c.block[i]) << "block " << i;
        EXPECT_EQ(p.grid[i], c.grid[i]) << "grid " << i;
    }
    EXPECT_LE(p.block[0] * p.block[1] * p.block[2], BIN_BCAST_BLOCK_SIZE);
    EXPECT_EQ(p.use_unravel, c.use_unravel);
    if (c.use_unravel) {
        EXPECT_EQ(p.unravel_grid, c.unravel_grid);
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, V3CudaBinBcastPlan, testing::ValuesIn(k_plan_cases), test_names::param_name);

TEST(V3CudaBinBcastPlan, MergedStridesFollowTheDimensionsMovedIn) {
    // Ratios 1, 1, 0, 1: only dimensions 0 and 1 merge (nr2 = 0 stops the walk).
    const int64_t ne[4] = {8, 3, 5, 2}, ne1[4] = {8, 3, 1, 2};
    size_t nb[4], nb1[4];
    strides_of(ne, sizeof(float), nb);
    strides_of(ne1, sizeof(float), nb1);
    const bin_bcast_plan p = bin_bcast_plan_for(ne, nb, sizeof(float), ne1, nb1);
    EXPECT_EQ(p.dims.ne0, 24);
    EXPECT_EQ(p.dims.ne1, 5);
    EXPECT_EQ(p.dims.ne2, 2);
    EXPECT_EQ(p.dims.ne3, 1);
    EXPECT_EQ(p.dims.s1, 24);
    EXPECT_EQ(p.dims.s2, 120);
    EXPECT_EQ(p.dims.ne10, 24);
    EXPECT_EQ(p.dims.ne11, 1);
    EXPECT_EQ(p.dims.s12, 24);
}

// Every thread of the plan's launch, one after another.
template <bin_op_t op, typename src0_t, typename dst_t>
void run_launch(const src0_t * src0, const float * src1, dst_t * dst, const bin_bcast_plan & p) {
    if (p.use_unravel) {
        for (int i = 0; i < p.unravel_grid * int(BIN_BCAST_BLOCK_SIZE); i++) {
            bin_bcast_unravel_thread<op>(src0, src1, dst, p.dims, i);
        }
        return;
    }
    const int nx = p.grid[0] * int(p.block[0]);
    const int ny = p.grid[1] * int(p.block[1]);
    const int nz = p.grid[2] * int(p.block[2]);
    for (int z = 0; z < nz; z++) {
        for (int y = 0; y < ny; y++) {
            for (int x = 0; x < nx; x++) {
                bin_bcast_thread<op>(src0, src1, dst, p.dims, x, nx, y, z);
            }
        }
    }
}

struct math_case {
    const char * name;
    std::vector<int64_t> a_ne, b_ne;
};
TEST_ROW_NAME(math_case, name)

const math_case k_math_cases[] = {
    {"equal_shapes", {64, 3, 2, 2}, {64, 3, 2, 2}},
    {"row_over_rows", {33, 5}, {33, 1}},
    {"broadcast_in_dims_1_and_3", {64, 8, 4, 2}, {64, 1, 4, 1}},
    {"column_over_rows_of_2", {2, 100}, {1, 100}},
    {"one_value_over_all", {7, 3, 5}, {1, 1, 1}},
    {"repeat_in_dim_0", {12, 4}, {3, 4}},
};

class V3CudaBinBcastMath : public CpuReference, public testing::WithParamInterface<math_case> {
protected:
    // Runs the launch for src0 a and src1 b (F32) and compares with the CPU node `ref`.
    template <bin_op_t op>
    void expect_like_cpu(ggml_v3_tensor * a, ggml_v3_tensor * b, ggml_v3_tensor * ref) {
        compute(ref);
        const bin_bcast_plan p = bin_bcast_plan_for(ref->ne, ref->nb, sizeof(float), b->ne, b->nb);
        std::vector<float> out(size_t(ggml_v3_nelements(ref)), NAN);
        run_launch<op>(data(a), data(b), out.data(), p);
        for (size_t i = 0; i < out.size(); i++) {
            ASSERT_EQ(out[i], data(ref)[i]) << "element " << i;
        }
    }
};

TEST_P(V3CudaBinBcastMath, AddMulDivMatchTheCpuExactly) {
    const math_case & c = GetParam();
    ggml_v3_tensor * a = filled(c.a_ne, 1);
    ggml_v3_tensor * b = filled(c.b_ne, 2);
    for (int64_t i = 0; i < ggml_v3_nelements(b); i++) {
        data(b)[i] += data(b)[i] < 0 ? -0.5f : 0.5f; // keep divisors away from 0
    }
    expect_like_cpu<op_add>(a, b, ggml_v3_add(ctx_.get(), a, b));
    expect_like_cpu<op_mul>(a, b, ggml_v3_mul(ctx_.get(), a, b));
    expect_like_cpu<op_div>(a, b, ggml_v3_div(ctx_.get(), a, b));
    // REPEAT of b into a's shape: no source-0 element is read.
    ggml_v3_tensor * rep = compute(ggml_v3_repeat(ctx_.get(), b, a));
    const bin_bcast_plan p = bin_bcast_plan_for(rep->ne, rep->nb, sizeof(float), b->ne, b->nb);
    std::vector<float> out(size_t(ggml_v3_nelements(rep)), NAN);
    run_launch<op_repeat>(static_cast<const float *>(nullptr), data(b), out.data(), p);
    for (size_t i = 0; i < out.size(); i++) {
        ASSERT_EQ(out[i], data(rep)[i]) << "repeat element " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, V3CudaBinBcastMath, testing::ValuesIn(k_math_cases), test_names::param_name);

using V3CudaBinBcastHalf = CpuReference;

// F16 source 0 into F16 and F32 destinations: the element is widened, combined in single precision
// and (for F16) rounded once.
TEST_F(V3CudaBinBcastHalf, HalfSourceIntoHalfAndSingleDestinations) {
    ggml_v3_tensor * a32 = filled({33, 4}, 3);
    ggml_v3_tensor * b = filled({33, 1}, 4);
    std::vector<__half> a16(33 * 4);
    for (size_t i = 0; i < a16.size(); i++) {
        a16[i] = __float2half_rn(data(a32)[i]);
        data(a32)[i] = __half2float(a16[i]);
    }
    ggml_v3_tensor * ref = compute(ggml_v3_add(ctx_.get(), a32, b));
    ggml_v3_tensor * d16 = tensor(GGML_V3_TYPE_F16, {33, 4});
    const bin_bcast_plan p16 = bin_bcast_plan_for(d16->ne, d16->nb, sizeof(__half), b->ne, b->nb);
    std::vector<__half> out16(a16.size());
    run_launch<op_add>(a16.data(), data(b), out16.data(), p16);
    const bin_bcast_plan p32 = bin_bcast_plan_for(ref->ne, ref->nb, sizeof(float), b->ne, b->nb);
    std::vector<float> out32(a16.size());
    run_launch<op_add>(a16.data(), data(b), out32.data(), p32);
    for (size_t i = 0; i < a16.size(); i++) {
        EXPECT_EQ(out32[i], data(ref)[i]) << i;
        EXPECT_EQ(__half2float(out16[i]), __half2float(__float2half_rn(data(ref)[i]))) << i;
    }
}

// REPEAT of a row of 4096 into an F16 destination of 8 rows: every row is the source in half.
TEST_F(V3CudaBinBcastHalf, RepeatIntoHalfRoundsEveryRow) {
    ggml_v3_tensor * src = filled({4096, 1}, 5);
    ggml_v3_tensor * dst = tensor(GGML_V3_TYPE_F16, {4096, 8});
    const bin_bcast_plan p = bin_bcast_plan_for(dst->ne, dst->nb, sizeof(__half), src->ne, src->nb);
    EXPECT_FALSE(p.use_unravel);
    std::vector<__half> out(4096 * 8);
    run_launch<op_repeat>(static_cast<const __half *>(nullptr), data(src), out.data(), p);
    for (int r = 0; r < 8; r++) {
        for (int i = 0; i < 4096; i++) {
            ASSERT_EQ(__half2float(out[r * 4096 + i]), __half2float(__float2half_rn(data(src)[i]))) << r << " " << i;
        }
    }
}

// The flat kernel covers the same elements as the three-dimensional one.
TEST_F(V3CudaBinBcastHalf, FlatKernelMatchesTheGridKernel) {
    ggml_v3_tensor * a = filled({5, 3, 7, 2}, 6);
    ggml_v3_tensor * b = filled({5, 1, 7, 1}, 7);
    bin_bcast_plan p = bin_bcast_plan_for(a->ne, a->nb, sizeof(float), b->ne, b->nb);
    std::vector<float> grid_out(size_t(ggml_v3_nelements(a))), flat_out(grid_out.size(), NAN);
    run_launch<op_mul>(data(a), data(b), grid_out.data(), p);
    p.use_unravel = true;
    run_launch<op_mul>(data(a), data(b), flat_out.data(), p);
    EXPECT_EQ(grid_out, flat_out);
}

using V3CudaBinBcastViews = CpuReference;

// Operands whose rows do not follow each other (a view of the first columns of a wider tensor) are
// not merged into one long row: merged, source 1 was read across its gaps and an in-place result
// written over the columns between its rows.
TEST_F(V3CudaBinBcastViews, GappedRowsAreNotMergedIntoOneRow) {
    // Source 1: the first 4 columns of an 8 x 3 tensor, so its rows lie 8 values apart.
    ggml_v3_tensor * wide_b = filled({8, 3}, 8);
    ggml_v3_tensor * b = ggml_v3_view_2d(ctx_.get(), wide_b, 4, 3, wide_b->nb[1], 0);
    ggml_v3_tensor * a = filled({4, 3}, 9);
    ggml_v3_tensor * ref = compute(ggml_v3_add(ctx_.get(), a, b));
    const bin_bcast_plan p = bin_bcast_plan_for(ref->ne, ref->nb, sizeof(float), b->ne, b->nb);
    std::vector<float> out(size_t(ggml_v3_nelements(ref)), NAN);
    run_launch<op_add>(data(a), data(wide_b), out.data(), p);
    for (size_t i = 0; i < out.size(); i++) {
        ASSERT_EQ(out[i], data(ref)[i]) << "element " << i;
    }

    // In place into the first 4 columns of a 6 x 3 tensor: the other columns keep their values.
    ggml_v3_tensor * wide_a = filled({6, 3}, 10);
    ggml_v3_tensor * cols = ggml_v3_view_2d(ctx_.get(), wide_a, 4, 3, wide_a->nb[1], 0);
    ggml_v3_tensor * c = filled({4, 3}, 11);
    std::vector<float> gpu(data(wide_a), data(wide_a) + ggml_v3_nelements(wide_a));
    ggml_v3_tensor * sum = ggml_v3_add_inplace(ctx_.get(), cols, c);
    const bin_bcast_plan q = bin_bcast_plan_for(sum->ne, sum->nb, sizeof(float), c->ne, c->nb);
    run_launch<op_add>(gpu.data(), data(c), gpu.data(), q);
    compute(sum);
    for (size_t i = 0; i < gpu.size(); i++) {
        ASSERT_EQ(gpu[i], data(wide_a)[i]) << "element " << i;
    }
}

using V3CudaBinBcastChecksDeathTest = CpuReference;

TEST_F(V3CudaBinBcastChecksDeathTest, WrongTypesAndStridesStopBeforeAnyLaunch) {
    ggml_v3_tensor * a = tensor(GGML_V3_TYPE_F32, {8, 4});
    ggml_v3_tensor * b16 = tensor(GGML_V3_TYPE_F16, {8, 4});
    ggml_v3_tensor * d16 = tensor(GGML_V3_TYPE_F16, {8, 4});
    EXPECT_DEATH(ggml_v3_cuda_op_add(a, b16, a, nullptr, nullptr, nullptr, nullptr), "src1->type == GGML_V3_TYPE_F32");
    EXPECT_DEATH(ggml_v3_cuda_op_add(a, a, d16, nullptr, nullptr, nullptr, nullptr),
                 "ggml_v3_cuda_op_bin_bcast: unsupported types: dst: f16, src0: f32, src1: f32\n.*false");
    // REPEAT names the destination's type as dst and src0.
    EXPECT_DEATH(ggml_v3_cuda_op_repeat(a, nullptr, tensor(GGML_V3_TYPE_I32, {8, 4}), nullptr, nullptr, nullptr, nullptr),
                 "unsupported types: dst: i32, src0: i32, src1: f32");
    ggml_v3_tensor * square = tensor(GGML_V3_TYPE_F32, {4, 4});
    ggml_v3_tensor * transposed = ggml_v3_transpose(ctx_.get(), square);
    EXPECT_DEATH(ggml_v3_cuda_op_mul(transposed, square, transposed, nullptr, nullptr, nullptr, nullptr), "s0 == 1");
}

} // namespace

#endif // QLFN_TEST_CUDA_BUILT
