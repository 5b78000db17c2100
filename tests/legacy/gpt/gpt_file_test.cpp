// The GPT-family file reader: paths that are not regular files are refused before opening.
#include "gpt-file.h"

#include "irregular-paths.h"

#include <gtest/gtest.h>

namespace {

// A pipe with no writer would keep the opening waiting for ever.
TEST(GptFileReader, PathsThatAreNotFilesAreRefusedPromptly) {
    irregular_paths paths;
    const auto given = [&](const std::string & path) {
        gpt_file_reader reader(path);
        return reader.is_open();
    };
    ASSERT_EQ(first_unrefused(paths, given), "");
    // Refused promptly above, so the pipe can be given here for the messages.
    testing::internal::CaptureStderr();
    gpt_file_reader reader(paths.pipe);
    EXPECT_FALSE(gpt_file_open(reader, "load", paths.pipe));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "gpt_file_reader: '" + paths.pipe + "' is not a regular file\n" +
                                                          "load: failed to open '" + paths.pipe + "'\n");
}

} // namespace
