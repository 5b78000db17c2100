// The thread count of an evaluation by batch mode.
#include "util/threads.h"

#include "adapter-state.h"

#include "ggml-cpu.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Swaps a record with known thread counts into the global adapter_params for each test and moves
// the earlier one back afterwards, so other tests in the program keep their state. The counts
// differ, 7 and 5, so a result shows which field was read.
class ThreadsToUse : public testing::Test {
protected:
    void SetUp() override {
        saved_ = std::move(adapter_params);
        adapter_params = std::make_unique<gpt_params>();
        adapter_params->n_threads       = 7;
        adapter_params->n_threads_batch = 5;
    }
    void TearDown() override { adapter_params = std::move(saved_); }

private:
    std::unique_ptr<gpt_params> saved_;
};

TEST_F(ThreadsToUse, OutsideBatchModeIsTheThreadCount) {
    EXPECT_EQ(GetThreadsToUse(false), 7);
}

TEST_F(ThreadsToUse, IsOneBeforeAnyLoad) {
    // TearDown restores the saved record even after this reset.
    adapter_params.reset();
    EXPECT_EQ(GetThreadsToUse(false), 1);
    EXPECT_EQ(GetThreadsToUse(true), 1);
}

TEST_F(ThreadsToUse, BatchModeIsTheBatchCountOnAGpuElseOne) {
    EXPECT_EQ(GetThreadsToUse(true), ggml_cpu_has_gpublas() ? 5 : 1);
}

}  // namespace
