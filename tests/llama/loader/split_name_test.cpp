// Split file names: "<prefix>-%05d-of-%05d.gguf" and back to the prefix.
#include "llama.h"

#include <gtest/gtest.h>

#include <string>

TEST(SplitNames, PathFromPrefix) {
    char buf[64];
    EXPECT_EQ(llama_split_path(buf, sizeof(buf), "/m/model", 0, 3), 28);
    EXPECT_STREQ(buf, "/m/model-00001-of-00003.gguf");
    EXPECT_EQ(llama_split_path(buf, sizeof(buf), "x", 99998, 99999), 21);
    EXPECT_STREQ(buf, "x-99999-of-99999.gguf");
    // Cut to the buffer.
    char small[8];
    EXPECT_EQ(llama_split_path(small, sizeof(small), "model", 0, 2), 7);
    EXPECT_STREQ(small, "model-0");
    EXPECT_EQ(llama_split_path(small, 0, "model", 0, 2), 0);
}

TEST(SplitNames, PrefixFromPath) {
    char buf[64];
    EXPECT_EQ(llama_split_prefix(buf, sizeof(buf), "/m/model-00002-of-00005.gguf", 1, 5), 8);
    EXPECT_STREQ(buf, "/m/model");
    // The path must end with this split's own suffix, and have something before it.
    EXPECT_EQ(llama_split_prefix(buf, sizeof(buf), "/m/model-00002-of-00005.gguf", 0, 5), 0);
    EXPECT_EQ(llama_split_prefix(buf, sizeof(buf), "/m/model-00002-of-00005.gguf", 1, 4), 0);
    EXPECT_EQ(llama_split_prefix(buf, sizeof(buf), "-00001-of-00002.gguf", 0, 2), 0);
    EXPECT_EQ(llama_split_prefix(buf, sizeof(buf), "model.gguf", 0, 2), 0);
    // A prefix cut to the buffer still answers its full length, so a caller sees the cut; a
    // buffer of size 0 is left alone.
    char small[4];
    EXPECT_EQ(llama_split_prefix(small, sizeof(small), "model-00001-of-00002.gguf", 0, 2), 5);
    EXPECT_STREQ(small, "mod");
    small[0] = 'x';
    EXPECT_EQ(llama_split_prefix(small, 0, "model-00001-of-00002.gguf", 0, 2), 5);
    EXPECT_EQ(small[0], 'x');
}

TEST(SplitNames, RoundTrip) {
    for (int count : { 2, 7, 100, 65535 }) {
        for (int no : { 0, 1, count - 1 }) {
            char path[256];
            char prefix[256];
            llama_split_path(path, sizeof(path), "/some dir/with.dots/m", no, count);
            ASSERT_GT(llama_split_prefix(prefix, sizeof(prefix), path, no, count), 0) << path;
            EXPECT_STREQ(prefix, "/some dir/with.dots/m");
        }
    }
}
