// The adapter tests' temporary directory: under the test's temporary folder, ending in a separator,
// and holding the files written into it, which go with it. The program also links the image
// pipeline's helpers, whose directory record is another type of its own.
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

TEST(ScratchDir, HoldsItsFilesAndTakesThemAlong) {
    std::string file, dir;
    {
        const scratch_dir scratch;
        dir = scratch.dir();
        ASSERT_FALSE(dir.empty());
        EXPECT_EQ(dir.back(), '/');
        EXPECT_EQ(dir.rfind(testing::TempDir(), 0), 0u) << dir;
        file = scratch.write("model.bin", "bytes");
        EXPECT_EQ(std::filesystem::path(file).parent_path(), std::filesystem::path(dir).parent_path()) << file;
        EXPECT_TRUE(std::filesystem::exists(file));
    }
    EXPECT_FALSE(std::filesystem::exists(file)) << file;
    EXPECT_FALSE(std::filesystem::exists(dir)) << dir;
}

} // namespace
