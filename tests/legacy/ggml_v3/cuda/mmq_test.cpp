// The quantised tile kernels on the host: every thread of every thread block of a launch runs its
// share, and each output must be the weight row's product with the column's Q8_1 values (CPU
// dequantisation, double precision; tolerance 5e-4 of the magnitude sum, the half-precision block
// sums of the offset terms as in the mat-vec test). The slice has a row count that is not a whole
// number of tiles and a result leading dimension above it, so the checking instance and the
// result layout are both exercised; the tile and launch tables per capability are checked as data.
#if QLFN_TEST_CUDA_BUILT

#include "v3-cuda-test-blocks.h"

#include "cuda/mmq.cuh"
#include "cuda/quantize.cuh"
#include "cuda/v3-cuda-products.cuh"
#include "v3-fake-device.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace v3_cuda;
using namespace v3_cuda_test;

// Turns the run-time weight type into the template argument that mul_mat_q_thread needs, then runs
// one thread's share of one thread block. It returns void because FAIL() expands to a bare return,
// so after a failure here the caller's loops still carry on.
template <bool need_check>
void run_thread(ggml_v3_type type, const void * vx, const block_q8_1 * vy, float * dst, int ncols_x, int nrows_x,
                int ncols_y, int nrows_y, int nrows_dst, ggml_v3_mmq_tile tile, int bx, int by, int tid) {
#define V3_CASE(TYPE)                                                                                              \
    case TYPE:                                                                                                     \
        mul_mat_q_thread<TYPE, need_check>(vx, vy, dst, ncols_x, nrows_x, ncols_y, nrows_y, nrows_dst, tile, bx, by, \
                                           tid);                                                                   \
        break;
    switch (type) {
        V3_CASE(GGML_V3_TYPE_Q4_0) V3_CASE(GGML_V3_TYPE_Q4_1) V3_CASE(GGML_V3_TYPE_Q5_0) V3_CASE(GGML_V3_TYPE_Q5_1)
        V3_CASE(GGML_V3_TYPE_Q8_0) V3_CASE(GGML_V3_TYPE_Q2_K) V3_CASE(GGML_V3_TYPE_Q3_K) V3_CASE(GGML_V3_TYPE_Q4_K)
        V3_CASE(GGML_V3_TYPE_Q5_K) V3_CASE(GGML_V3_TYPE_Q6_K)
        default: FAIL() << "no tile kernel";
    }
#undef V3_CASE
}

// The weight types that run_thread has a case for. The two IQ2 types are left out because
// ggml_v3_mmq_tile_of gives them 0 warps, which the launch test below checks.
std::vector<weight_type> tile_types() {
    std::vector<weight_type> t;
    for (const weight_type & w : weight_types()) {
        if (w.type != GGML_V3_TYPE_IQ2_XXS && w.type != GGML_V3_TYPE_IQ2_XS) {
            t.push_back(w);
        }
    }
    return t;
}

class V3CudaMulMatQ : public testing::TestWithParam<weight_type> {
protected:
    void SetUp() override { fill_tables(); }
};

TEST_P(V3CudaMulMatQ, EveryOutputOfTheSliceIsTheRowsQuantisedProduct) {
    const weight_type & w = GetParam();
    // With 64-row tiles the 70 rows need two tiles, the second holding only rows 64 to 69; with
    // 128-row tiles one partly filled tile covers them. The 5 columns fill no tile either. The
    // leading dimension of 73 leaves three rows per column that no thread may touch.
    const int ncols_x = 512, nrows_x = 70, ncols_y = 5, nrows_dst = 73;
    const int nrows_y = 512; // the padded column length
    std::mt19937 rng(41 + (uint32_t) w.type);
    // The row length of 512 is a multiple of both the 32-value and the 256-value block sizes, so
    // each row starts on a block boundary. A 32-value type gets 512 * 70 / 32 = 1120 blocks.
    const std::vector<uint8_t> x = random_blocks(w, ncols_x * nrows_x / ggml_v3_blck_size(w.type), 41 + (uint32_t) w.type);
    const std::vector<float> wf = dequantize_cpu(w.type, x.data(), ncols_x * nrows_x);
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    std::vector<block_q8_1> y((size_t) ncols_y * nrows_y / QK8_1);
    for (block_q8_1 & b : y) {
        float v[QK8_1];
        for (float & f : v) {
            f = u(rng);
        }
        // The expected product below reads these quantised blocks and not the random floats, so
        // the error of quantising the columns stays out of the comparison.
        quantize_q8_1_block_host(v, b);
    }

    // One capability from each half of the tile table: 610 takes the 8-warp tiles, 860 the 4-warp
    // ones.
    for (int cc : {610, 860}) {
        const ggml_v3_mmq_tile tile = ggml_v3_mmq_tile_of(w.type, cc);
        const ggml_v3_mmq_launch l = ggml_v3_cuda_mmq_launch(w.type, cc, nrows_x, ncols_y);
        ASSERT_TRUE(l.need_check) << "70 rows are not a whole number of tiles";
        ASSERT_EQ(l.launch.block.y, (unsigned) tile.warps);
        // The fill value marks entries that no thread wrote: a missed output fails the product
        // comparison, and rows 70 to 72 must still hold it.
        std::vector<float> dst((size_t) nrows_dst * ncols_y, -777.0f);
        for (unsigned bx = 0; bx < l.launch.grid.x; ++bx) {
            for (unsigned by = 0; by < l.launch.grid.y; ++by) {
                // A block is 32 threads wide and one warp per row deep, hence 32 * warps ids.
                // Threads run to completion one after the other, so none can use work of a later
                // one.
                for (int tid = 0; tid < 32 * tile.warps; ++tid) {
                    run_thread<true>(w.type, x.data(), y.data(), dst.data(), ncols_x, nrows_x, ncols_y, nrows_y, nrows_dst,
                                     tile, bx, by, tid);
                }
            }
        }
        for (int c = 0; c < ncols_y; ++c) {
            for (int r = 0; r < nrows_dst; ++r) {
                // Results lie column after column with the leading dimension as stride: row 2 of
                // column 1 is entry 73 + 2 = 75.
                const float got = dst[(size_t) c * nrows_dst + r];
                if (r >= nrows_x) {
                    ASSERT_EQ(got, -777.0f) << "cc " << cc << ": written past the slice at row " << r;
                    continue;
                }
                double want = 0.0, magnitude = 0.0;
                for (int k = 0; k < ncols_x; ++k) {
                    // Each column starts on a block boundary because 512 is a multiple of 32.
                    // Value 100 of column 1 is therefore in block (512 + 100) / 32 = 19, at entry
                    // 100 % 32 = 4.
                    const block_q8_1 & b = y[((size_t) c * nrows_y + k) / QK8_1];
                    const double p = (double) wf[(size_t) r * ncols_x + k] * h2f(b.d) * b.qs[k % QK8_1];
                    want += p;
                    magnitude += std::fabs(p);
                }
                // The bound scales with the sum of magnitudes because terms of opposite sign can
                // cancel: the result may be near zero while the rounding of its terms is not. The
                // small constant covers a zero magnitude.
                ASSERT_NEAR(got, want, 5e-4 * magnitude + 1e-6) << "cc " << cc << " row " << r << " column " << c;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Types, V3CudaMulMatQ, testing::ValuesIn(tile_types()), test_names::param_name);

TEST(V3CudaMulMatQLaunch, TilesPerComputeCapability) {
    struct row {
        ggml_v3_type     type;
        ggml_v3_mmq_tile newer, older;
    };
    const row rows[] = {
        {GGML_V3_TYPE_Q4_0, {4, 128, 64}, {8, 64, 64}},  {GGML_V3_TYPE_Q4_1, {4, 128, 64}, {8, 64, 64}},
        {GGML_V3_TYPE_Q5_0, {4, 64, 128}, {8, 64, 64}},  {GGML_V3_TYPE_Q5_1, {4, 64, 128}, {8, 64, 64}},
        {GGML_V3_TYPE_Q8_0, {4, 64, 128}, {8, 64, 64}},  {GGML_V3_TYPE_Q2_K, {4, 128, 64}, {8, 64, 64}},
        {GGML_V3_TYPE_Q3_K, {4, 128, 128}, {8, 64, 64}}, {GGML_V3_TYPE_Q4_K, {4, 128, 64}, {8, 64, 64}},
        {GGML_V3_TYPE_Q5_K, {4, 128, 64}, {8, 64, 64}},  {GGML_V3_TYPE_Q6_K, {4, 64, 64}, {8, 64, 64}},
    };
    for (const row & r : rows) {
        // 700 is the lowest capability that takes the newer tiles and 699 the highest that keeps
        // the older ones, so both sides of the boundary are covered.
        for (int cc : {700, 750, 860, 900}) {
            const ggml_v3_mmq_tile t = ggml_v3_mmq_tile_of(r.type, cc);
            EXPECT_EQ(t.warps, r.newer.warps) << ggml_v3_type_name(r.type) << " cc " << cc;
            EXPECT_EQ(t.tile_rows, r.newer.tile_rows) << ggml_v3_type_name(r.type) << " cc " << cc;
            EXPECT_EQ(t.tile_cols, r.newer.tile_cols) << ggml_v3_type_name(r.type) << " cc " << cc;
        }
        for (int cc : {610, 699}) {
            const ggml_v3_mmq_tile t = ggml_v3_mmq_tile_of(r.type, cc);
            EXPECT_EQ(t.warps, r.older.warps) << ggml_v3_type_name(r.type) << " cc " << cc;
            EXPECT_EQ(t.tile_rows, r.older.tile_rows) << ggml_v3_type_name(r.type) << " cc " << cc;
            EXPECT_EQ(t.tile_cols, r.older.tile_cols) << ggml_v3_type_name(r.type) << " cc " << cc;
        }
        // Zero warps is how the table says that there is no tile kernel; 610 is the lowest
        // capability that has one.
        EXPECT_EQ(ggml_v3_mmq_tile_of(r.type, 609).warps, 0) << ggml_v3_type_name(r.type);
        // The row rounding of a split weight is a whole number of tiles.
        EXPECT_EQ(64 % r.older.tile_rows, 0);
        EXPECT_EQ(128 % r.newer.tile_rows, 0);
    }
    for (ggml_v3_type t : {GGML_V3_TYPE_F16, GGML_V3_TYPE_F32, GGML_V3_TYPE_IQ2_XXS, GGML_V3_TYPE_IQ2_XS}) {
        EXPECT_EQ(ggml_v3_mmq_tile_of(t, 860).warps, 0) << ggml_v3_type_name(t);
    }
}

TEST(V3CudaMulMatQLaunch, GridsOfAQ4_0Slice) {
    // At 860 a Q4_0 tile is 128 rows by 64 columns, so the grid is 4096 / 128 = 32 by 512 / 64 =
    // 8. One row fewer leaves a last tile of 127 rows, which needs the checking instance.
    const ggml_v3_mmq_launch a = ggml_v3_cuda_mmq_launch(GGML_V3_TYPE_Q4_0, 860, 4096, 512);
    EXPECT_EQ(a.launch.grid.x, 32u);
    EXPECT_EQ(a.launch.grid.y, 8u);
    EXPECT_EQ(a.launch.grid.z, 1u);
    EXPECT_EQ(a.launch.block.x, 32u);
    EXPECT_EQ(a.launch.block.y, 4u);
    EXPECT_FALSE(a.need_check);
    EXPECT_TRUE(ggml_v3_cuda_mmq_launch(GGML_V3_TYPE_Q4_0, 860, 4095, 512).need_check);
    const ggml_v3_mmq_launch b = ggml_v3_cuda_mmq_launch(GGML_V3_TYPE_Q4_0, 610, 4096, 512);
    EXPECT_EQ(b.launch.grid.x, 64u);
    EXPECT_EQ(b.launch.grid.y, 8u);
    EXPECT_EQ(b.launch.block.y, 8u);
    // Below 6.1 the tile is empty, and the launch reports a grid of 0 instead of dividing by the
    // tile size.
    EXPECT_EQ(ggml_v3_cuda_mmq_launch(GGML_V3_TYPE_Q4_0, 520, 4096, 512).launch.grid.x, 0u);
}

// The tile slice operation's refusals: a row length the Q8_1 blocks do not divide, a weight type
// without a tile kernel, and a device below capability 6.1 (the driver sends none there).
class V3CudaMulMatQChecks : public V3FakeDevices {
protected:
    // All data pointers are null, so the refusal has to come from the checks on type, shape and
    // device, before any value is read.
    void run(ggml_v3_type wtype, int ne0) {
        v3_context_ptr ctx = v3_make_context(1 << 20, nullptr, true);
        ggml_v3_tensor * w = ggml_v3_new_tensor_2d(ctx.get(), wtype, ne0, 64);
        ggml_v3_tensor * x = ggml_v3_new_tensor_2d(ctx.get(), GGML_V3_TYPE_F32, ne0, 8);
        ggml_v3_tensor * d = ggml_v3_mul_mat(ctx.get(), w, x);
        ggml_v3_cuda_op_mul_mat_q(w, x, d, nullptr, nullptr, nullptr, nullptr, 0, 64, 8, 512, nullptr);
    }
};

TEST_F(V3CudaMulMatQChecks, RefusesWhatNoTileKernelRuns) {
    use_devices({860});
    // 48 % 32 leaves 16 values. The two cases after it use 256, which passes this check, so each
    // is refused for its own reason: the type, then the device.
    EXPECT_DEATH(run(GGML_V3_TYPE_Q4_0, 48), "ne10 % QK8_1 == 0");
    EXPECT_DEATH(run(GGML_V3_TYPE_IQ2_XS, 256), ": false");
    use_devices({520});
    EXPECT_DEATH(run(GGML_V3_TYPE_Q4_0, 256), ": false");
}

} // namespace

#endif
