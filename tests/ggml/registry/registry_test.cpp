// The backend registry on a machine without a GPU.
#include "ggml-backend.h"

#include <gtest/gtest.h>

namespace {

TEST(Registry, ListsOnlyTheCpuAndCreatesItByName) {
    ASSERT_EQ(ggml_backend_reg_get_count(), 1u);
    EXPECT_STREQ(ggml_backend_reg_get_name(0), "CPU");
    EXPECT_EQ(ggml_backend_reg_find_by_name("CPU"), 0u);
    EXPECT_EQ(ggml_backend_reg_find_by_name("cpu"), SIZE_MAX);
    EXPECT_EQ(ggml_backend_reg_get_default_buffer_type(0), ggml_backend_cpu_buffer_type());

    for (const char * text : {"CPU", "CPU:8"}) {
        ggml_backend_t b = ggml_backend_reg_init_backend_from_str(text);
        ASSERT_NE(b, nullptr) << text;
        EXPECT_TRUE(ggml_backend_is_cpu(b));
        ggml_backend_free(b);
    }
    ggml_backend_buffer_t buf = ggml_backend_reg_alloc_buffer(0, 100);
    EXPECT_EQ(ggml_backend_buffer_get_size(buf), 132u);
    ggml_backend_buffer_free(buf);
}

TEST(Registry, UnknownNamesAndIndicesAreRefused) {
    // The registry's first use looks for CUDA devices and reports that there are none: not part
    // of the refusal.
    ggml_backend_reg_get_count();
    testing::internal::CaptureStderr();
    EXPECT_EQ(ggml_backend_reg_init_backend_from_str("NOPE"), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ggml_backend_reg_init_backend_from_str: backend NOPE not found\n");
    EXPECT_DEATH(ggml_backend_reg_get_name(1), "i < ggml_backend_registry_count");
}

} // namespace
