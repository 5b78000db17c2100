// The conversion kernels on the host: every thread of each launcher's grid runs the kernel's thread
// function, and the values must equal the CPU library's dequantisation bit for bit (to half: that
// value rounded to nearest even), with nothing written past the converted values.
#if QLFN_TEST_CUDA_BUILT

#include "v3-cuda-test-blocks.h"

#include "cuda/convert.cuh"
#include "test-names.h"

#include <gtest/gtest.h>

namespace {

using namespace v3_cuda;
using namespace v3_cuda_test;

// The launch of the converter of `type` run thread by thread: the kernel and its template
// arguments as the launchers choose them.
template <typename T>
void run_conversion(ggml_v3_type type, const void * x, T * y, int k) {
    // The grid decides how many threads the loops below replay. A count that is too small leaves
    // sentinel values among the compared ones, so this launch is tested along with the kernels.
    const ggml_v3_cuda_launch_1d l = ggml_v3_cuda_convert_launch(type, k);
    for (int c = 0; c < l.grid_x; ++c) {
        for (int t = 0; t < l.block_x; ++t) {
            // The block formats take one flat thread number across the grid: thread 3 of block 1
            // with 256 threads per block is 259. The k and IQ2 kernels take the pair c and t
            // instead.
            const int i = c * l.block_x + t;
            switch (type) {
                case GGML_V3_TYPE_Q4_0: dequantize_block_thread<QK4_0, 2, dequantize_q4_0, T>(x, y, k, i); break;
                case GGML_V3_TYPE_Q4_1: dequantize_block_thread<QK4_1, 2, dequantize_q4_1, T>(x, y, k, i); break;
                case GGML_V3_TYPE_Q5_0: dequantize_block_thread<QK5_0, 2, dequantize_q5_0, T>(x, y, k, i); break;
                case GGML_V3_TYPE_Q5_1: dequantize_block_thread<QK5_1, 2, dequantize_q5_1, T>(x, y, k, i); break;
                case GGML_V3_TYPE_Q8_0: dequantize_block_thread<QK8_0, 1, dequantize_q8_0, T>(x, y, k, i); break;
                case GGML_V3_TYPE_Q2_K: dequantize_block_k_thread<GGML_V3_TYPE_Q2_K, T>(x, y, c, t); break;
                case GGML_V3_TYPE_Q3_K: dequantize_block_k_thread<GGML_V3_TYPE_Q3_K, T>(x, y, c, t); break;
                case GGML_V3_TYPE_Q4_K: dequantize_block_k_thread<GGML_V3_TYPE_Q4_K, T>(x, y, c, t); break;
                case GGML_V3_TYPE_Q5_K: dequantize_block_k_thread<GGML_V3_TYPE_Q5_K, T>(x, y, c, t); break;
                case GGML_V3_TYPE_Q6_K: dequantize_block_k_thread<GGML_V3_TYPE_Q6_K, T>(x, y, c, t); break;
                case GGML_V3_TYPE_IQ2_XXS: dequantize_block_k_thread<GGML_V3_TYPE_IQ2_XXS, T>(x, y, c, t); break;
                case GGML_V3_TYPE_IQ2_XS: dequantize_block_k_thread<GGML_V3_TYPE_IQ2_XS, T>(x, y, c, t); break;
                // FAIL records a fatal failure and returns from this void function only. The
                // calling test goes on to its comparisons, so the launch is left half run.
                default: FAIL() << "no converter";
            }
        }
    }
}

// One case runs per weight type. The fixture holds no data of its own, so cases share nothing but
// the filled tables.
class V3CudaConvert : public testing::TestWithParam<weight_type> {
protected:
    // The tables have to be ready before a conversion or a reference value is computed. The plain
    // TEST on element conversions lacks this fixture and fills them itself.
    void SetUp() override { fill_tables(); }
};

// 20 blocks of 32 (not a multiple of 512 values: a second, partial thread block) or three whole
// super-blocks and part of a fourth, which stays unwritten.
TEST_P(V3CudaConvert, EqualsTheCpuDequantisationAndWritesNothingMore) {
    const weight_type & w = GetParam();
    const int blck = ggml_v3_blck_size(w.type);
    const int n_blocks = is_k_type(w.type) ? 4 : 20;
    // Values that must be converted: 640 for the 32-value blocks, and 768 for the others when QK_K
    // is 256.
    const int k_whole = is_k_type(w.type) ? 3 * QK_K : n_blocks * blck;
    // The extra 100 values make k 868, which still holds only three whole super-blocks. A grid
    // rounded up would convert the fourth, whose source data does exist, and overwrite sentinels.
    const int k = is_k_type(w.type) ? k_whole + 100 : k_whole;
    // The seed depends on the type, so a failing case can be repeated with the same blocks.
    const std::vector<uint8_t> x = random_blocks(w, n_blocks, 7 + (uint32_t) w.type);
    const std::vector<float>   ref = dequantize_cpu(w.type, x.data(), n_blocks * blck);

    ASSERT_NE(ggml_v3_get_to_fp32_cuda(w.type), nullptr);
    ASSERT_NE(ggml_v3_get_to_fp16_cuda(w.type), nullptr);

    const float sentinel = -12345.0f;
    // The 64 values behind the last block catch writes past the end without leaving the vector.
    std::vector<float> y32(n_blocks * blck + 64, sentinel);
    run_conversion<float>(w.type, x.data(), y32.data(), k);
    std::vector<__half> y16(y32.size(), __float2half_rn(sentinel));
    run_conversion<__half>(w.type, x.data(), y16.data(), k);

    for (int i = 0; i < k_whole; ++i) {
        // The comparison is on bit patterns, because a float comparison would accept -0 for +0 and
        // reject equal NaNs.
        uint32_t got, want;
        std::memcpy(&got, &y32[i], 4);
        std::memcpy(&want, &ref[i], 4);
        ASSERT_EQ(got, want) << "value " << i << ": " << y32[i] << " vs " << ref[i];
        ASSERT_EQ(__half_raw(y16[i]).x, f2h(ref[i])) << "half value " << i;
    }
    // Covers 640 to 703 for the block formats and 768 to 1087 for super-blocks of 256, so the
    // skipped partial super-block is included.
    for (size_t i = k_whole; i < y32.size(); ++i) {
        ASSERT_EQ(y32[i], sentinel) << "written past the converted values at " << i;
        // The sentinel is not exact in half precision: near 12345 halves are 8 apart, so it is
        // stored as 12344. It therefore has to be compared through the same rounding.
        ASSERT_EQ(__half_raw(y16[i]).x, f2h(sentinel)) << "half written past at " << i;
    }
}

// A type added to the list also needs a case in run_conversion, or its test ends in the default
// branch.
INSTANTIATE_TEST_SUITE_P(Types, V3CudaConvert, testing::ValuesIn(weight_types()), test_names::param_name);

TEST(V3CudaConvertLaunch, GridsAndThreadBlocksPerSourceType) {
    struct row {
        ggml_v3_type type;
        int          k;
        int          grid_x;
        int          block_x;
    };
    // Counts that do not divide evenly show the rounding. F32 rounds up, 1000 / 256 to 4, and Q8_0
    // needs 2 blocks for 640 values because 256 threads cover 512. Q6_K rounds down, 700 / 256 to
    // 2.
    const row rows[] = {
        {GGML_V3_TYPE_F32, 1000, 4, 256},     {GGML_V3_TYPE_F16, 256, 1, 256},
        {GGML_V3_TYPE_Q8_0, 640, 2, 256},     {GGML_V3_TYPE_Q4_0, 512, 1, 256},
        {GGML_V3_TYPE_Q2_K, 1024, 4, 64},     {GGML_V3_TYPE_Q3_K, 512, 2, 64},
        {GGML_V3_TYPE_Q4_K, 768, 3, 32},      {GGML_V3_TYPE_Q5_K, 256, 1, 64},
        {GGML_V3_TYPE_Q6_K, 700, 2, 64},      {GGML_V3_TYPE_IQ2_XXS, 256, 1, 32},
        {GGML_V3_TYPE_IQ2_XS, 512, 2, 32},
    };
    for (const row & r : rows) {
        const ggml_v3_cuda_launch_1d l = ggml_v3_cuda_convert_launch(r.type, r.k);
        EXPECT_EQ(l.grid_x, r.grid_x) << ggml_v3_type_name(r.type) << " k " << r.k;
        EXPECT_EQ(l.block_x, r.block_x) << ggml_v3_type_name(r.type);
    }
}

TEST(V3CudaConvertLaunch, SelectorsCoverExactlyTheConvertibleTypes) {
    // A plain float type converts only to the other one: the selector for its own type gives null.
    EXPECT_NE(ggml_v3_get_to_fp16_cuda(GGML_V3_TYPE_F32), nullptr);
    EXPECT_EQ(ggml_v3_get_to_fp32_cuda(GGML_V3_TYPE_F32), nullptr);
    EXPECT_EQ(ggml_v3_get_to_fp16_cuda(GGML_V3_TYPE_F16), nullptr);
    EXPECT_NE(ggml_v3_get_to_fp32_cuda(GGML_V3_TYPE_F16), nullptr);
    for (ggml_v3_type t : {GGML_V3_TYPE_Q8_1, GGML_V3_TYPE_Q8_K, GGML_V3_TYPE_I8, GGML_V3_TYPE_I16, GGML_V3_TYPE_I32,
                           (ggml_v3_type) 4, (ggml_v3_type) 5}) {
        EXPECT_EQ(ggml_v3_get_to_fp16_cuda(t), nullptr) << (int) t;
        EXPECT_EQ(ggml_v3_get_to_fp32_cuda(t), nullptr) << (int) t;
    }
}

TEST(V3CudaConvertLaunch, ElementConversionsRoundToNearestEven) {
    fill_tables();
    // An exact value, a tie between 0x3C00 and 0x3C01, the largest finite half, and a value just
    // beyond half the smallest subnormal (about 2.98e-8), which must round away from zero to that
    // subnormal.
    const float x[4] = {1.0f, 1.0f + 1.0f / 2048.0f, 65504.0f, -3.0e-8f};
    __half h[4];
    for (int i = 0; i < 4; ++i) {
        convert_unary_thread<float, __half>(x, h, 4, i);
    }
    convert_unary_thread<float, __half>(x, h, 4, 4); // past k: nothing
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(__half_raw(h[i]).x, f2h(x[i])) << i;
    }
    EXPECT_EQ(__half_raw(h[1]).x, 0x3C00) << "a tie goes to the even neighbour";
    float back[4];
    for (int i = 0; i < 4; ++i) {
        convert_unary_thread<__half, float>(h, back, 4, i);
        // Exact equality is right here, since a float can represent each finite half without
        // rounding.
        EXPECT_EQ(back[i], ggml_v3_table_f32_f16[__half_raw(h[i]).x]) << i;
    }
}

} // namespace

#endif
