// The text API tests' shared model files: kept for the whole program, whatever its other
// processes do, and a missing one fails the test that needs it instead of crashing it.
#include "text_api_fixture.h"

#include "../imagegen/pipeline/pipeline_helpers.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

using namespace text_api_test;

namespace {

bool exists(const std::string & path) {
    return access(path.c_str(), F_OK) == 0;
}

void load_a_missing_model() {
    ensure_loaded("/nonexistent/qlfn-shared-model.gguf");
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
