// The fatal-assertion report: its exact first line, and the in-process backtrace that follows it
// unless GGML_NO_BACKTRACE is set.
#include "ggml.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(Assert, ReportsFileLineAndCondition) {
    EXPECT_DEATH(GGML_ASSERT(1 + 1 == 3), "GGML_ASSERT: .*assert_test.cpp:[0-9]+: 1 \\+ 1 == 3\n");
}

[[noreturn]] void fail_with_backtrace() {
    unsetenv("GGML_NO_BACKTRACE");
    GGML_ASSERT(false && "with frames");
    abort();
}

TEST(Assert, PrintsFramesOfThisProgramWhenAllowed) {
    // backtrace_symbols_fd lines name the binary: "<path>(<symbol>+0x..) [0x..]".
    EXPECT_DEATH(fail_with_backtrace(), "with frames\"\n(.|\n)*test_ggml_base\\(");
}

// The variable is set in the dying child only, so the tests after this one run with the
// environment they were started with.
[[noreturn]] void fail_without_backtrace() {
    setenv("GGML_NO_BACKTRACE", "1", 1);
    GGML_ASSERT(2 < 1);
    abort();
}

TEST(Assert, NoBacktraceWhenSuppressed) {
    EXPECT_DEATH(fail_without_backtrace(), "^GGML_ASSERT: [^\n]*: 2 < 1\n$");
}

} // namespace
