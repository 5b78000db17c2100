// Built into every test program: no parameterised case may print its parameter as a byte dump,
// which is what GoogleTest falls back to for a row type it cannot print. Such a row gets a name
// (TEST_ROW_NAME in test-names.h) or a PrintTo of its own.
#include <gtest/gtest.h>

#include <string>

namespace {

TEST(TestNames, NoParameterPrintsAsBytes) {
    const testing::UnitTest & unit = *testing::UnitTest::GetInstance();
    std::string               dumps;
    for (int s = 0; s < unit.total_test_suite_count(); ++s) {
        const testing::TestSuite & suite = *unit.GetTestSuite(s);
        for (int t = 0; t < suite.total_test_count(); ++t) {
            const testing::TestInfo & info  = *suite.GetTestInfo(t);
            const char *              param = info.value_param();
            if (param != nullptr && std::string(param).find("-byte object <") != std::string::npos) {
                dumps += std::string("  ") + suite.name() + "." + info.name() + "\n";
            }
        }
    }
    EXPECT_TRUE(dumps.empty()) << "parameters printed as bytes (name the row type with TEST_ROW_NAME from "
                                  "tests/support/test-names.h):\n"
                               << dumps;
}

} // namespace
