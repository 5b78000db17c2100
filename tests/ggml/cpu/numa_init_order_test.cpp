// NUMA discovery made before the first ggml_init survives it: context creation never touches the
// CPU layer's record.
#include "numa.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Runs in a freshly started copy of the program, where no context has been made yet.
void discover_then_first_init() {
    ggml_numa_init(GGML_NUMA_STRATEGY_DISTRIBUTE);
    ggml_numa_nodes before;
    std::memcpy(&before, ggml_numa_record(), sizeof(before));
    if (before.n_nodes == 0) {
        std::exit(2); // nothing discovered: nothing for ggml_init to keep
    }

    ggml_context * ctx = ggml_init({1024, nullptr, false});
    if (ctx == nullptr) {
        std::exit(3);
    }
    ggml_free(ctx);

    std::exit(std::memcmp(&before, ggml_numa_record(), sizeof(before)) == 0 ? 0 : 1);
}

// The rest of the program makes contexts long before this test runs, so the check runs in a
// re-executed child (a forked one would inherit them), whatever style the caller chose.
TEST(NumaAndInitDeathTest, DiscoveryBeforeTheFirstInitIsKept) {
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(discover_then_first_init(), testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
}

} // namespace
