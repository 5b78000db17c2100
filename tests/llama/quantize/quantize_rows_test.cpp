// The quantiser's row pass over worker threads when one of them cannot allocate: the failure
// reaches the caller once every worker is joined, and the threads serve the next pass. The check
// of a copied tensor split over threads finds a bad value in any part, the remainder included.
#include "quantize/quantize-rows.h"
#include "failing-requests.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

namespace {

constexpr int64_t k_n_per_row      = 256;
constexpr int64_t k_rows_per_chunk = 3;
constexpr int64_t k_nrows          = 48;

// Both helpers serve the test that AddressSanitizer builds skip.
[[maybe_unused]] std::vector<ggml_fp16_t> f16_rows() {
    std::vector<float> f32(k_nrows * k_n_per_row);
    for (size_t i = 0; i < f32.size(); ++i) {
        f32[i] = (float) ((int) (i * 37 % 101) - 50) / 25.0f;
    }
    std::vector<ggml_fp16_t> f16(f32.size());
    ggml_fp32_to_fp16_row(f32.data(), f16.data(), (int64_t) f32.size());
    return f16;
}

[[maybe_unused]] size_t quantize(const std::vector<ggml_fp16_t> & src, std::vector<uint8_t> & dst,
                                 llama_worker_threads & workers, int nthread) {
    dst.assign(ggml_row_size(GGML_TYPE_Q8_0, k_n_per_row) * k_nrows, 0);
    return llama_tensor_quantize_internal(GGML_TYPE_Q8_0, GGML_TYPE_F16, src.data(), dst.data(),
                                          k_rows_per_chunk * k_n_per_row, k_nrows, k_n_per_row, nullptr, "w",
                                          workers, nthread);
}

TEST(QuantizeRows, WorkerAllocationFailureReachesTheCaller) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "needs an operator new of its own, which AddressSanitizer keeps";
#else
    const std::vector<ggml_fp16_t> src = f16_rows();
    std::vector<uint8_t> expected;
    llama_worker_threads workers;
    const size_t size = quantize(src, expected, workers, 1);

    // Only the workers' requests fail: the test's thread is spared.
    failing_requests::is_thread_spared = true;
    // each thread's single-precision buffer for one chunk of rows
    failing_requests::next_of_size = (size_t) (k_rows_per_chunk * k_n_per_row) * sizeof(float);
    std::vector<uint8_t> out;
    EXPECT_THROW(quantize(src, out, workers, 4), std::bad_alloc);
    EXPECT_EQ(failing_requests::next_of_size.load(), 0u) << "no worker allocated the buffer's size";
    failing_requests::next_of_size = 0;
    failing_requests::is_thread_spared = false;
    EXPECT_TRUE(workers.empty());

    EXPECT_EQ(quantize(src, out, workers, 4), size);
    EXPECT_EQ(out, expected);
#endif
}

// A tensor of four threads' worth of F32 values and three more, so the last part is longer.
constexpr size_t k_validate_parts  = 4;
constexpr size_t k_validate_values = k_validate_parts * (4u << 20) / sizeof(float) + 3;

struct validate_case {
    const char * name;
    size_t       bad_index; // k_validate_values: every value is finite
};

TEST_ROW_NAME(validate_case, name)

class QuantizeValidate : public testing::TestWithParam<validate_case> {};

TEST_P(QuantizeValidate, FindsANonFiniteValueInAnyPart) {
    const validate_case & c = GetParam();
    std::vector<float> data(k_validate_values, 0.5f);
    if (c.bad_index < data.size()) {
        data[c.bad_index] = std::numeric_limits<float>::quiet_NaN();
    }
    const bool expected = c.bad_index >= data.size();
    llama_worker_threads workers;
    for (const int nthread : { 1, (int) k_validate_parts }) {
        EXPECT_EQ(llama_tensor_validate_internal(GGML_TYPE_F32, data.data(), data.size() * sizeof(float), workers,
                                                 nthread),
                  expected)
            << nthread << " threads";
        EXPECT_TRUE(workers.empty());
    }
}

constexpr size_t k_part_values = k_validate_values / k_validate_parts;

const validate_case k_validate_cases[] = {
    { "AllFinite", k_validate_values },
    { "FirstValue", 0 },
    { "LastOfTheFirstPart", k_part_values - 1 },
    { "FirstOfTheThirdPart", 2 * k_part_values },
    { "LastValueOfTheRemainder", k_validate_values - 1 },
};

INSTANTIATE_TEST_SUITE_P(Positions, QuantizeValidate, testing::ValuesIn(k_validate_cases), test_names::param_name);

} // namespace
