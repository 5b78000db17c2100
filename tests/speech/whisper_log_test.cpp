// The engine's log: messages of any length reach the installed callback whole, with their level and
// user pointer; a null callback restores the standard-error one; cb_log_disable discards.
#include "whisper-impl.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct received {
    std::vector<std::string> texts;
    std::vector<ggml_log_level> levels;
};

void collect(enum ggml_log_level level, const char * text, void * user_data) {
    received * r = static_cast<received *>(user_data);
    r->texts.push_back(text);
    r->levels.push_back(level);
}

// Around the 1024-byte local buffer: 1023 characters fit it with the terminator, 1024 do not.
class WhisperLogLength : public ::testing::TestWithParam<int> {};

TEST_P(WhisperLogLength, ArrivesWhole) {
    const std::string text(GetParam(), 'x');
    received r;
    whisper_log_set(collect, &r);
    WHISPER_LOG_WARN("%s", text.c_str());
    whisper_log_set(nullptr, nullptr);
    ASSERT_EQ(r.texts.size(), 1u);
    EXPECT_EQ(r.texts[0], text);
    EXPECT_EQ(r.levels[0], GGML_LOG_LEVEL_WARN);
}

INSTANTIATE_TEST_SUITE_P(Lengths, WhisperLogLength, ::testing::Values(0, 1, 1023, 1024, 5000), test_names::param_name);

TEST(WhisperLog, NullCallbackRestoresStandardError) {
    received r;
    whisper_log_set(collect, &r);
    whisper_log_set(nullptr, nullptr);
    testing::internal::CaptureStderr();
    WHISPER_LOG_INFO("%s: %d\n", "probe", 42);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "probe: 42\n");
    EXPECT_TRUE(r.texts.empty());
}

TEST(WhisperLog, DisabledCallbackDiscards) {
    whisper_log_set(cb_log_disable, nullptr);
    testing::internal::CaptureStderr();
    WHISPER_LOG_ERROR("%s\n", "dropped");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    whisper_log_set(nullptr, nullptr);
}

} // namespace
