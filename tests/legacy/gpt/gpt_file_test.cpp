// The GPT-family file reader: paths that are not regular files are refused before opening.
#include "gpt-file.h"

#include "irregular-paths.h"

#include <gtest/gtest.h>

namespace {

// A pipe with no writer would keep the opening waiting for ever.
TEST(GptFileReader, PathsThatAreNotFilesAreRefusedPromptly) {
    irregular_paths paths;
    ASSERT_TRUE(paths.ok());
    for (const irregular_path & row : paths.rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(refused_in_child([&] {
            gpt_file_reader reader(row.path);
            return reader.is_open();
        }));
    }
    // Refused promptly above, so the pipe can be given here for the messages.
    testing::internal::CaptureStderr();
    gpt_file_reader reader(paths.pipe);
    EXPECT_FALSE(gpt_file_open(reader, "load", paths.pipe));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "gpt_file_reader: '" + paths.pipe + "' is not a regular file\n" +
                                                          "load: failed to open '" + paths.pipe + "'\n");
}

} // namespace
