// The device decoders against the CPU library's dequantisation: every conversion kernel's threads
// run on the host over the grid its launcher would start, for single and half precision output.
// Tolerance: the decoders may fuse a multiply and an add where the CPU rounds twice, so values agree
// to a few units in the last place of the block's largest value; half output to half rounding.
#include "convert.cuh"
#include "dequantize.cuh"
#include "quant_blocks_helpers.h"
#include "test-names.h"

#include "iq/lattice-grids.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

// Runs the conversion of k values of type on the host, thread by thread, as the kernel would.
template <typename T> void convert_on_host(ggml_type type, const void * x, T * y, int64_t k) {
    const convert_shape s = convert_launch_shape(type, k, false);
    ASSERT_GT(s.threads, 0);
    auto each_block = [&](auto && body) {
        for (int64_t c = 0; c < s.blocks; ++c) {
            for (int t = 0; t < s.threads; ++t) {
                body(c, t);
            }
        }
    };
    auto pairs = [&](auto dequantize) {
        each_block([&](int64_t c, int t) { dequantize(x, y, k, c * s.threads + t); });
    };
    auto nibbles = [&](auto share) {
        each_block([&](int64_t c, int t) { share(x, y, (int) (k / 32), c, t); });
    };
    auto super_blocks = [&](auto dequantize) {
        each_block([&](int64_t c, int t) { dequantize(x, y, c, t); });
    };
    switch (type) {
        case GGML_TYPE_Q4_0: nibbles(dequantize_nibbles_thread<block_q4_0, T, dequantize_q4_0_share<T>>); break;
        case GGML_TYPE_Q4_1: nibbles(dequantize_nibbles_thread<block_q4_1, T, dequantize_q4_1_share<T>>); break;
        case GGML_TYPE_IQ4_NL: nibbles(dequantize_nibbles_thread<block_iq4_nl, T, dequantize_iq4_nl_share<T>>); break;
        case GGML_TYPE_Q5_0: pairs(dequantize_pair_thread<2, dequantize_q5_0, T>); break;
        case GGML_TYPE_Q5_1: pairs(dequantize_pair_thread<2, dequantize_q5_1, T>); break;
        case GGML_TYPE_Q8_0: pairs(dequantize_pair_thread<1, dequantize_q8_0, T>); break;
        case GGML_TYPE_Q2_K: super_blocks(dequantize_256_thread<GGML_TYPE_Q2_K, T>); break;
        case GGML_TYPE_Q3_K: super_blocks(dequantize_256_thread<GGML_TYPE_Q3_K, T>); break;
        case GGML_TYPE_Q4_K: super_blocks(dequantize_256_thread<GGML_TYPE_Q4_K, T>); break;
        case GGML_TYPE_Q5_K: super_blocks(dequantize_256_thread<GGML_TYPE_Q5_K, T>); break;
        case GGML_TYPE_Q6_K: super_blocks(dequantize_256_thread<GGML_TYPE_Q6_K, T>); break;
        case GGML_TYPE_IQ2_XXS: super_blocks(dequantize_256_thread<GGML_TYPE_IQ2_XXS, T>); break;
        case GGML_TYPE_IQ2_XS: super_blocks(dequantize_256_thread<GGML_TYPE_IQ2_XS, T>); break;
        case GGML_TYPE_IQ2_S: super_blocks(dequantize_256_thread<GGML_TYPE_IQ2_S, T>); break;
        case GGML_TYPE_IQ3_XXS: super_blocks(dequantize_256_thread<GGML_TYPE_IQ3_XXS, T>); break;
        case GGML_TYPE_IQ3_S: super_blocks(dequantize_256_thread<GGML_TYPE_IQ3_S, T>); break;
        case GGML_TYPE_IQ1_S: super_blocks(dequantize_256_thread<GGML_TYPE_IQ1_S, T>); break;
        case GGML_TYPE_IQ1_M: super_blocks(dequantize_256_thread<GGML_TYPE_IQ1_M, T>); break;
        case GGML_TYPE_IQ4_XS: super_blocks(dequantize_256_thread<GGML_TYPE_IQ4_XS, T>); break;
        default: FAIL() << "no conversion for " << ggml_type_name(type);
    }
}

float block_max(const std::vector<float> & v, int64_t i, int64_t block) {
    float m = 0.0f;
    for (int64_t j = i - i % block; j < i - i % block + block; ++j) {
        m = std::fmax(m, std::fabs(v[j]));
    }
    return m;
}

class Dequantize : public testing::TestWithParam<ggml_type> {};

TEST_P(Dequantize, EveryValueMatchesTheCpuLibrary) {
    const ggml_type type = GetParam();
    const int64_t   qk = ggml_blck_size(type);
    const int64_t   k = 4 * 256 + (qk == 32 ? 96 : 0); // a block count that is not a multiple of 8
    std::mt19937    rng(7 + (int) type);
    const std::vector<uint8_t> x = random_blocks(type, k / qk, rng);
    const std::vector<float>   ref = dequantize_cpu(type, x.data(), k);

    std::vector<float> y(k + 64, std::numeric_limits<float>::quiet_NaN());
    convert_on_host<float>(type, x.data(), y.data(), k);
    std::vector<half> yh(k + 64, __float2half(std::numeric_limits<float>::quiet_NaN()));
    convert_on_host<half>(type, x.data(), yh.data(), k);

    for (int64_t i = 0; i < k; ++i) {
        const float tol = 4.0f * std::numeric_limits<float>::epsilon() * block_max(ref, i, qk);
        ASSERT_NEAR(y[i], ref[i], tol) << "value " << i;
        ASSERT_NEAR(__half2float(yh[i]), ref[i], std::fabs(ref[i]) / 1024.0f + 6.2e-5f) << "value " << i << " (half)";
    }
    for (int64_t i = k; i < k + 64; ++i) {
        ASSERT_TRUE(std::isnan(y[i])) << "written past the end at " << i;
    }
}

const ggml_type k_converted[] = {
    GGML_TYPE_Q4_0, GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0, GGML_TYPE_Q2_K,
    GGML_TYPE_Q3_K, GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K, GGML_TYPE_IQ2_XXS, GGML_TYPE_IQ2_XS,
    GGML_TYPE_IQ2_S, GGML_TYPE_IQ3_XXS, GGML_TYPE_IQ3_S, GGML_TYPE_IQ1_S, GGML_TYPE_IQ1_M,
    GGML_TYPE_IQ4_NL, GGML_TYPE_IQ4_XS,
};
INSTANTIATE_TEST_SUITE_P(Formats, Dequantize, testing::ValuesIn(k_converted), test_names::param_name);

// The grids and sign tables are the CPU's own file included twice; what the generator derives is
// checked here: the IQ4 code book's copy and the repacked ternary grid.
TEST(QuantTables, DerivedDeviceTablesHoldTheCpuValues) {
    EXPECT_EQ(0, memcmp(dev::kvalues_iq4nl, kvalues_iq4nl, sizeof(dev::kvalues_iq4nl)));
    for (int i = 0; i < 2048; ++i) {
        for (int k = 0; k < 8; ++k) {
            const int level = (dev::iq1s_grid_gpu[i] >> (k < 4 ? 8 * k : 8 * (k - 4) + 4)) & 0xF;
            ASSERT_EQ(level - 1, (int8_t) (iq1s_grid[i] >> (8 * k))) << "point " << i << " coordinate " << k;
        }
    }
}

// The launch shapes of the conversion table, on the counts whose rounding matters.
struct shape_case {
    const char * name;
    ggml_type    type;
    int64_t      k;
    bool         q8_0_fast;
    int          threads;
    int64_t      blocks;
    bool         checked;
};
TEST_ROW_NAME(shape_case, name)

class ConvertShape : public testing::TestWithParam<shape_case> {};

TEST_P(ConvertShape, ThreadsAndBlocks) {
    const shape_case & c = GetParam();
    const convert_shape s = convert_launch_shape(c.type, c.k, c.q8_0_fast);
    EXPECT_EQ(s.threads, c.threads);
    EXPECT_EQ(s.blocks, c.blocks);
    EXPECT_EQ(s.q8_0_checked, c.checked);
}

const shape_case k_shapes[] = {
    {"f32_to_half_rounds_up", GGML_TYPE_F32, 257, false, 256, 2, false},
    {"q4_0_96_values_one_block", GGML_TYPE_Q4_0, 96, false, 32, 1, false},
    {"iq4_nl_96_values_one_block", GGML_TYPE_IQ4_NL, 96, false, 32, 1, false},
    {"q5_0_32_values_one_block", GGML_TYPE_Q5_0, 32, false, 256, 1, false},
    {"q8_0_fast_4096_two_tiles", GGML_TYPE_Q8_0, 4096, true, 32, 2, false},
    {"q8_0_fast_4128_three_checked_tiles", GGML_TYPE_Q8_0, 4128, true, 32, 3, true},
    {"q8_0_generic", GGML_TYPE_Q8_0, 4128, false, 256, 9, false},
    {"q2_K_one_block_per_super_block", GGML_TYPE_Q2_K, 1024, false, 64, 4, false},
    {"q4_K_32_threads", GGML_TYPE_Q4_K, 1024, false, 32, 4, false},
    {"iq2_xxs_32_threads", GGML_TYPE_IQ2_XXS, 512, false, 32, 2, false},
    {"bf16_has_none", GGML_TYPE_BF16, 512, false, 0, 0, false},
    {"q8_1_has_none", GGML_TYPE_Q8_1, 512, false, 0, 0, false},
};
INSTANTIATE_TEST_SUITE_P(Table, ConvertShape, testing::ValuesIn(k_shapes), test_names::param_name);

// k = 96 of Q4_0: only the threads of blocks 0 to 2 write, exactly 96 values.
TEST(DequantizeNibbles, WritesExactlyTheBlocksAsked) {
    std::mt19937 rng(3);
    const std::vector<uint8_t> x = random_blocks(GGML_TYPE_Q4_0, 8, rng);
    std::vector<float> y(256, std::numeric_limits<float>::quiet_NaN());
    convert_on_host<float>(GGML_TYPE_Q4_0, x.data(), y.data(), 96);
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(std::isnan(y[i]), i >= 96) << i;
    }
}

} // namespace

namespace {

// The Q8_0 half fast path on the host, tile by tile: k = 4128 needs three checked tiles, the third
// holding one block; the values equal the generic kernel's and nothing past k is written.
TEST(DequantizeQ8_0Fast, CheckedTilesWriteExactlyK) {
    const int64_t k = 4128;
    std::mt19937 rng(47);
    std::vector<uint8_t> x = random_blocks(GGML_TYPE_Q8_0, k / 32, rng);
    x.resize(x.size() + 4); // the last staged word may run past the data, as the row padding allows
    const convert_shape s = convert_launch_shape(GGML_TYPE_Q8_0, k, true);
    ASSERT_EQ(s.blocks, 3);
    ASSERT_TRUE(s.q8_0_checked);
    std::vector<half> fast(3 * 2048, __float2half(std::numeric_limits<float>::quiet_NaN()));
    for (int64_t c = 0; c < s.blocks; ++c) {
        std::vector<int> vals(Q8_0_TILE_WORDS); // the shared tile
        for (int t = 0; t < 32; ++t) {
            q8_0_f16_stage<true>(x.data(), vals.data(), k, c, t);
        }
        for (int t = 0; t < 32; ++t) {
            q8_0_f16_convert<true>(vals.data(), fast.data(), k, c, t);
        }
    }
    std::vector<half> generic(k);
    convert_on_host<half>(GGML_TYPE_Q8_0, x.data(), generic.data(), k);
    for (int64_t i = 0; i < (int64_t) fast.size(); ++i) {
        if (i < k) {
            ASSERT_EQ(__half_as_ushort(fast[i]), __half_as_ushort(generic[i])) << "value " << i;
        } else {
            ASSERT_TRUE(std::isnan(__half2float(fast[i]))) << "written past k at " << i;
        }
    }
}

} // namespace
