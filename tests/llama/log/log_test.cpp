// The engine's log routing: the default sink (stderr, text unchanged), an installed callback
// with its user data, messages longer than the short formatting buffer, and llama_format.
#include "llama-impl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

struct seen {
    std::vector<std::pair<ggml_log_level, std::string>> lines;
};

void collect(ggml_log_level level, const char * text, void * user_data) {
    static_cast<seen *>(user_data)->lines.emplace_back(level, text);
}

} // namespace

TEST(EngineLog, DefaultSinkWritesTheTextUnchangedToStderr) {
    testing::internal::CaptureStderr();
    llama_log_info("%s: no newline added", "f");
    llama_log_error("|%d\n", 7);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "f: no newline added|7\n");
}

TEST(EngineLog, InstalledCallbackGetsLevelTextAndUserData) {
    seen s;
    llama_log_set(collect, &s);
    llama_log_info("%s: info\n", "a");
    llama_log_warn("%s: warn\n", "b");
    llama_log_error("%s: error\n", "c");
    const std::string long_text(1000, 'x');
    llama_log_info("%s|%s", long_text.c_str(), "end");
    const std::string edge(127, 'y'); // exactly fills the short buffer with its terminator
    llama_log_info("%s", edge.c_str());
    llama_log_info("%s", (edge + "z").c_str());
    llama_log_set(nullptr, nullptr);

    ASSERT_EQ(s.lines.size(), 6u);
    EXPECT_EQ(s.lines[0], std::make_pair(GGML_LOG_LEVEL_INFO, std::string("a: info\n")));
    EXPECT_EQ(s.lines[1], std::make_pair(GGML_LOG_LEVEL_WARN, std::string("b: warn\n")));
    EXPECT_EQ(s.lines[2], std::make_pair(GGML_LOG_LEVEL_ERROR, std::string("c: error\n")));
    EXPECT_EQ(s.lines[3].second, long_text + "|end");
    EXPECT_EQ(s.lines[4].second, edge);
    EXPECT_EQ(s.lines[5].second, edge + "z");

    // After resetting, messages are back on stderr and no longer reach the callback.
    testing::internal::CaptureStderr();
    llama_log_info("back\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "back\n");
    EXPECT_EQ(s.lines.size(), 6u);
}

TEST(EngineLog, FormatBuildsStringsOfAnyLength) {
    EXPECT_EQ(llama_format("%s-%05d-of-%05d.gguf", "m", 1, 3), "m-00001-of-00003.gguf");
    EXPECT_EQ(llama_format("%s", ""), "");
    const std::string big(100000, 'q');
    EXPECT_EQ(llama_format("<%s>", big.c_str()), "<" + big + ">");
}

TEST(EngineLogDeathTest, AssertionNamesTheEngine) {
    EXPECT_DEATH(LLAMA_ASSERT(1 + 1 == 3), "GGML_ASSERT: llama:[0-9]+: 1 \\+ 1 == 3");
}

namespace {

struct tagged_sink {
    std::atomic<int> calls{0};
    std::atomic<int> foreign{0}; // calls that arrived with another sink's user data
};

tagged_sink sink_a;
tagged_sink sink_b;

void sink_a_cb(ggml_log_level, const char *, void * user_data) {
    sink_a.calls++;
    sink_a.foreign += user_data != &sink_a;
}

void sink_b_cb(ggml_log_level, const char *, void * user_data) {
    sink_b.calls++;
    sink_b.foreign += user_data != &sink_b;
}

} // namespace

TEST(EngineLog, ACallbackNeverReceivesAnotherCallbacksUserData) {
    llama_log_set(sink_a_cb, &sink_a);
    std::atomic<bool> stop{false};
    std::thread logger([&] {
        while (!stop) {
            llama_log_info("x");
        }
    });
    // swap until the logger has delivered enough lines to have met many swaps
    for (int i = 0; i < 20000 || sink_a.calls + sink_b.calls < 20000; ++i) {
        if (i % 2) {
            llama_log_set(sink_a_cb, &sink_a);
        } else {
            llama_log_set(sink_b_cb, &sink_b);
        }
    }
    stop = true;
    logger.join();
    llama_log_set(nullptr, nullptr);
    EXPECT_GT(sink_a.calls + sink_b.calls, 0);
    EXPECT_EQ(sink_a.foreign, 0);
    EXPECT_EQ(sink_b.foreign, 0);
}
