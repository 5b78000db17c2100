// The processor check: this machine passes it, and the refusal text names exactly what is missing.
#include "ggml-base.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CpuCheck, ThisMachineHasWhatTheLibraryNeeds) {
    // The suite itself runs AVX2 code, so reaching here means the check must agree.
    EXPECT_EQ(ggml_cpu_missing_isa(), nullptr);
}

struct MissingCase {
    const char *      what;
    ggml_isa_features features;
    const char *      text; // NULL: nothing missing
};

TEST_ROW_NAME(MissingCase, what)

class MissingText : public ::testing::TestWithParam<MissingCase> {};

TEST_P(MissingText, NamesWhatIsMissing) {
    char text[32];
    const char * got = ggml_isa_missing_text(GetParam().features, text, sizeof(text));
    if (GetParam().text == nullptr) {
        EXPECT_EQ(got, nullptr);
    } else {
        ASSERT_NE(got, nullptr);
        EXPECT_STREQ(got, GetParam().text);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, MissingText, ::testing::Values(
    MissingCase{"all_present", {true, true, true, true}, nullptr},
    MissingCase{"sandy_bridge", {true, false, false, false}, "AVX2 FMA F16C"},
    MissingCase{"no_avx_at_all", {false, false, false, false}, "AVX AVX2 FMA F16C"},
    MissingCase{"only_f16c", {true, true, true, false}, "F16C"}),
    test_names::param_name);

} // namespace
