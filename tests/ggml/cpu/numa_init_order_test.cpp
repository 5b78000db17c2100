// NUMA discovery made before the first ggml_init survives it: context creation never touches the
// CPU layer's record.
#include "numa.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(NumaAndInit, DiscoveryBeforeTheFirstInitIsKept) {
    ggml_numa_init(GGML_NUMA_STRATEGY_DISTRIBUTE);
    ggml_numa_nodes before;
    std::memcpy(&before, ggml_numa_record(), sizeof(before));

    ggml_context * ctx = ggml_init({1024, nullptr, false});
    ASSERT_NE(ctx, nullptr);
    ggml_free(ctx);

    EXPECT_EQ(std::memcmp(&before, ggml_numa_record(), sizeof(before)), 0);
    EXPECT_EQ(ggml_numa_record()->numa_strategy, before.numa_strategy);
}

} // namespace
