// The text API tests' shared model files: kept for the whole program, whatever its other
// processes do, and a missing one fails the test that needs it instead of crashing it.
#include "text_api_fixture.h"

#include "../imagegen/pipeline/pipeline_helpers.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

using namespace text_api_test;

namespace {

// Set in a forked child: fork copies only the forking thread, so the leak check at the child's
// exit would report the other threads' records as leaks (and fail its exit status).
bool g_in_forked_child = false;

} // namespace

extern "C" int __lsan_is_turned_off() {
    return g_in_forked_child ? 1 : 0;
}

namespace {

bool exists(const std::string & path) {
    return access(path.c_str(), F_OK) == 0;
}

void load_a_missing_model() {
    ensure_loaded("/nonexistent/qlfn-shared-model.gguf");
}

// What a death test's child does when it is forked rather than started afresh: it exits
// normally, destroying its copies of the program's objects and running its exit handlers.
void fork_a_child_that_exits() {
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        g_in_forked_child = true;
        std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

} // namespace

TEST(TextApiFixture, AForkedChildThatExitsLeavesTheSharedModelFiles) {
    const std::string text    = text_model_path();
    const std::string fixed   = fixed_logit_model_path();
    const std::string scratch = pipeline_test::scratch();
    for (const std::string * path : { &text, &fixed, &scratch }) {
        ASSERT_TRUE(exists(*path)) << *path;
    }
    ASSERT_NO_FATAL_FAILURE(fork_a_child_that_exits());
    for (const std::string * path : { &text, &fixed, &scratch }) {
        EXPECT_TRUE(exists(*path)) << *path;
    }
    ASSERT_NO_FATAL_FAILURE(ensure_loaded(text));
}

TEST(TextApiFixture, AMissingModelFileIsAFatalFailureThatNamesIt) {
    EXPECT_FATAL_FAILURE(load_a_missing_model(), "model file /nonexistent/qlfn-shared-model.gguf is missing");
}
