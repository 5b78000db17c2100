// The image logger prints only above level 0, each message on a new line.
#include "util/log.h"
#include "test-names.h"

#include <gtest/gtest.h>

namespace {

// Each row sets a level, captures standard output around one message and compares all of it, so
// the leading newline counts too. The level outlives the test, which therefore puts it back to 0.
struct level_case {
    int32_t     level;
    const char * printed;
};

void PrintTo(const level_case & c, std::ostream * os) { *os << "level " << c.level; }

class LogMessage : public testing::TestWithParam<level_case> {};

TEST_P(LogMessage, GatedByLevel) {
    set_sd_log_level(GetParam().level);
    testing::internal::CaptureStdout();
    log_message("processing %i tiles", 4);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), GetParam().printed);
    // The getter tells whether the level is nonzero: -1 counts as set although it prints nothing.
    EXPECT_EQ(get_sd_log_level(), GetParam().level != 0);
    set_sd_log_level(0);
}

INSTANTIATE_TEST_SUITE_P(Log, LogMessage,
                         testing::Values(level_case{0, ""}, level_case{-1, ""}, level_case{1, "\nprocessing 4 tiles"},
                                         level_case{2, "\nprocessing 4 tiles"}),
                         test_names::param_name);

} // namespace
