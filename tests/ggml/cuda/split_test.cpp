// Split buffers' arithmetic over fabricated devices: the normalised split, the row rounding of
// each type and the row range of each device.
#include "common.cuh"

#include "test-names.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

ggml_cuda_device_info two_devices(int cc0, int cc1) {
    ggml_cuda_device_props props[2] = {};
    props[0].major = cc0 / 100;
    props[0].minor = cc0 % 100 / 10;
    props[0].total_mem = 8ull << 30;
    props[1].major = cc1 / 100;
    props[1].minor = cc1 % 100 / 10;
    props[1].total_mem = 24ull << 30;
    return ggml_cuda_device_table(props, 2);
}

TEST(CudaSplit, GivenSharesBecomeStartFractionsOfThePresentDevices) {
    const ggml_cuda_device_info info = two_devices(860, 610);
    float out[GGML_CUDA_MAX_DEVICES];

    const float three_one[GGML_CUDA_MAX_DEVICES] = { 3, 1 };
    ggml_cuda_split_normalise(three_one, info, out);
    EXPECT_FLOAT_EQ(out[0], 0.0f);
    EXPECT_FLOAT_EQ(out[1], 0.75f);

    // Shares beyond the device count are ignored, and equal ratios normalise alike.
    const float one_one[GGML_CUDA_MAX_DEVICES] = { 1, 1, 5, 5 };
    const float two_two[GGML_CUDA_MAX_DEVICES] = { 2, 2 };
    float out2[GGML_CUDA_MAX_DEVICES];
    ggml_cuda_split_normalise(one_one, info, out);
    ggml_cuda_split_normalise(two_two, info, out2);
    for (int i = 0; i < GGML_CUDA_MAX_DEVICES; ++i) {
        EXPECT_EQ(out[i], out2[i]) << i;
        EXPECT_EQ(out[i], i == 1 ? 0.5f : 0.0f) << i;
    }

    // Null and all zero: the device table's split by memory.
    const float zeros[GGML_CUDA_MAX_DEVICES] = {};
    ggml_cuda_split_normalise(nullptr, info, out);
    ggml_cuda_split_normalise(zeros, info, out2);
    EXPECT_FLOAT_EQ(out[1], 0.25f);
    EXPECT_FLOAT_EQ(out2[1], 0.25f);
}

// Shares that are no part of the rows (negative, not finite, or summing beyond the float range):
// the split by memory, so every device's range still lies inside the tensor, in device order.
struct bad_split_case {
    const char * name;
    int          devices;
    float        shares[3];
};
TEST_ROW_NAME(bad_split_case, name)

const float k_inf = std::numeric_limits<float>::infinity();
const float k_nan = std::numeric_limits<float>::quiet_NaN();

const bad_split_case k_bad_split_cases[] = {
    { "negative_second", 2, { 1, -0.5f } },
    { "negative_first", 2, { -1, 2 } },
    { "negative_middle", 3, { 1, -1, 1 } },
    { "infinite", 2, { k_inf, 1 } },
    { "nan", 2, { k_nan, 1 } },
    { "sum_overflows", 3, { 3e38f, 3e38f, 1 } },
};

struct CudaSplitBadShares : testing::TestWithParam<bad_split_case> {};

TEST_P(CudaSplitBadShares, FallBackToTheDefaultAndKeepRangesInsideTheTensor) {
    const bad_split_case & c = GetParam();
    ggml_cuda_device_props props[3] = {};
    for (int id = 0; id < 3; ++id) {
        props[id].major = 8;
        props[id].minor = 6;
        props[id].total_mem = (size_t) (id + 1) << 30;
    }
    const ggml_cuda_device_info info = ggml_cuda_device_table(props, c.devices);
    float given[GGML_CUDA_MAX_DEVICES] = {};
    for (int id = 0; id < c.devices; ++id) {
        given[id] = c.shares[id];
    }
    float out[GGML_CUDA_MAX_DEVICES];
    ggml_cuda_split_normalise(given, info, out);
    for (int i = 0; i < GGML_CUDA_MAX_DEVICES; ++i) {
        EXPECT_EQ(out[i], info.default_tensor_split[i]) << i;
    }

    const int64_t nrows = 4100;
    int64_t expected_low = 0;
    for (int id = 0; id < c.devices; ++id) {
        int64_t lo = -1, hi = -1;
        ggml_cuda_split_row_range_of(nrows, 64, out, id, c.devices, &lo, &hi);
        EXPECT_EQ(lo, expected_low) << "device " << id;
        EXPECT_LE(lo, hi) << "device " << id;
        EXPECT_LE(hi, nrows) << "device " << id;
        expected_low = hi;
    }
    EXPECT_EQ(expected_low, nrows);
}

INSTANTIATE_TEST_SUITE_P(Shares, CudaSplitBadShares, testing::ValuesIn(k_bad_split_cases), test_names::param_name);

TEST(CudaSplit, NoShareAmongThePresentDevicesFallsBackToTheDefault) {
    const ggml_cuda_device_info info = two_devices(860, 610);
    const float beyond[GGML_CUDA_MAX_DEVICES] = { 0, 0, 1 };
    float out[GGML_CUDA_MAX_DEVICES];
    ggml_cuda_split_normalise(beyond, info, out);
    EXPECT_FLOAT_EQ(out[0], 0.0f);
    EXPECT_FLOAT_EQ(out[1], 0.25f);
}

struct rounding_case {
    const char * name;
    ggml_type    type;
    int64_t      below_volta;
    int64_t      from_volta;
};
TEST_ROW_NAME(rounding_case, name)

const rounding_case k_rounding_cases[] = {
    { "f32", GGML_TYPE_F32, 1, 1 },        { "f16", GGML_TYPE_F16, 1, 1 },
    { "q8_0", GGML_TYPE_Q8_0, 64, 64 },    { "q5_1", GGML_TYPE_Q5_1, 64, 64 },
    { "q6_K", GGML_TYPE_Q6_K, 64, 64 },    { "q4_0", GGML_TYPE_Q4_0, 64, 128 },
    { "q4_K", GGML_TYPE_Q4_K, 64, 128 },   { "iq2_xxs", GGML_TYPE_IQ2_XXS, 64, 128 },
    { "iq4_xs", GGML_TYPE_IQ4_XS, 64, 128 }, { "iq1_m", GGML_TYPE_IQ1_M, 64, 128 },
};

struct CudaSplitRounding : testing::TestWithParam<rounding_case> {};

TEST_P(CudaSplitRounding, FollowsTheTypeAndTheLargestCapability) {
    const rounding_case & c = GetParam();
    EXPECT_EQ(ggml_cuda_split_row_rounding_cc(c.type, 610), c.below_volta);
    EXPECT_EQ(ggml_cuda_split_row_rounding_cc(c.type, 700), c.from_volta);
}

INSTANTIATE_TEST_SUITE_P(Types, CudaSplitRounding, testing::ValuesIn(k_rounding_cases), test_names::param_name);

TEST(CudaSplitDeathTest, TypesWithoutARoundingStop) {
    EXPECT_DEATH(ggml_cuda_split_row_rounding_cc(GGML_TYPE_BF16, 860), "false");
    EXPECT_DEATH(ggml_cuda_split_row_rounding_cc(GGML_TYPE_Q8_1, 860), "false");
}

TEST(CudaSplit, RowRangesRoundDownAndTheLastDeviceTakesTheRest) {
    const float split[GGML_CUDA_MAX_DEVICES] = { 0.0f, 0.5f };
    for (int64_t rounding : { 128, 64 }) {
        int64_t lo = -1, hi = -1;
        ggml_cuda_split_row_range_of(4100, rounding, split, 0, 2, &lo, &hi);
        EXPECT_EQ(lo, 0);
        EXPECT_EQ(hi, 2048) << rounding;
        ggml_cuda_split_row_range_of(4100, rounding, split, 1, 2, &lo, &hi);
        EXPECT_EQ(lo, 2048) << rounding;
        EXPECT_EQ(hi, 4100);
    }
    // 1000 rows at a third: 333 rounds down to 320 (64) and to 256 (128).
    const float third[GGML_CUDA_MAX_DEVICES] = { 0.0f, 1.0f / 3 };
    int64_t lo, hi;
    ggml_cuda_split_row_range_of(1000, 64, third, 0, 2, &lo, &hi);
    EXPECT_EQ(hi, 320);
    ggml_cuda_split_row_range_of(1000, 128, third, 1, 2, &lo, &hi);
    EXPECT_EQ(lo, 256);
    EXPECT_EQ(hi, 1000);

    // One row: every device but the last gets an empty range.
    ggml_cuda_split_row_range_of(1, 1, split, 0, 2, &lo, &hi);
    EXPECT_EQ(lo, hi);
    ggml_cuda_split_row_range_of(1, 1, split, 1, 2, &lo, &hi);
    EXPECT_EQ(lo, 0);
    EXPECT_EQ(hi, 1);
}

// A device whose share starts at the end (normalised 1.0, as a split of {1, 0} gives) has no
// rows, also when the row count is no multiple of the rounding: the device before it keeps the
// rows past the last multiple. A row count that single precision rounds up (2^25 + 3 becomes
// 2^25 + 4) still ends every range at the last row.
TEST(CudaSplit, ADeviceWithoutAShareGetsNoRows) {
    struct row_range { int64_t lo, hi; };
    struct case_ {
        int       devices;
        int64_t   rows;
        float     split[3];
        row_range want[3];
    };
    const int64_t big = (1 << 25) + 3;
    const case_ cases[] = {
        { 2, 4100, { 0.0f, 1.0f }, { { 0, 4100 }, { 4100, 4100 } } },
        { 3, 4100, { 0.0f, 0.5f, 1.0f }, { { 0, 2048 }, { 2048, 4100 }, { 4100, 4100 } } },
        { 3, 4100, { 0.0f, 1.0f, 1.0f }, { { 0, 4100 }, { 4100, 4100 }, { 4100, 4100 } } },
        { 2, big, { 0.0f, 1.0f }, { { 0, big }, { big, big } } },
        { 3, big, { 0.0f, 0.5f, 1.0f }, { { 0, 1 << 24 }, { 1 << 24, big }, { big, big } } },
    };
    for (const case_ & c : cases) {
        float split[GGML_CUDA_MAX_DEVICES] = {};
        for (int id = 0; id < c.devices; ++id) {
            split[id] = c.split[id];
        }
        for (int id = 0; id < c.devices; ++id) {
            int64_t lo = -1, hi = -1;
            ggml_cuda_split_row_range_of(c.rows, 128, split, id, c.devices, &lo, &hi);
            EXPECT_EQ(lo, c.want[id].lo) << c.rows << " rows, " << c.devices << " devices, device " << id;
            EXPECT_EQ(hi, c.want[id].hi) << c.rows << " rows, " << c.devices << " devices, device " << id;
        }
    }
}

} // namespace
