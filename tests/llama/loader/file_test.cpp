// llama_file: exact reads and writes, the size measured on opening, and the failure texts.
#include "loader/llama-file.h"
#include "model_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <vector>

using llama_test::scratch_dir;

namespace {

// Runs f and returns the message of the std::runtime_error it threw, or an empty string when it
// threw nothing, so one EXPECT_EQ can check either outcome. An exception of another type is not
// caught and fails the calling test.
std::string error_of(const std::function<void()> & f) {
    try {
        f();
    } catch (const std::runtime_error & e) {
        return e.what();
    }
    return "";
}

} // namespace

TEST(LlamaFile, WritesAndReadsBackExactly) {
    scratch_dir dir;
    const std::string path = dir.path("f.bin");
    const std::vector<uint8_t> bytes = llama_test::tensor_pattern(10000, 3);
    {
        // The writer is confined to this block so it is destroyed before the file is opened again;
        // the size checked below must already include every byte written.
        llama_file f(path.c_str(), "wb");
        f.write_raw(bytes.data(), bytes.size());
        f.write_u32(0xdeadbeef);
        // A null pointer is accepted when the length is zero, and nothing is added: the size stays
        // 10000 + 4.
        f.write_raw(nullptr, 0);
    }
    llama_file f(path.c_str(), "rb");
    EXPECT_EQ(f.size, bytes.size() + 4);
    EXPECT_EQ(f.tell(), 0u);
    std::vector<uint8_t> back(bytes.size());
    f.read_raw(back.data(), back.size());
    EXPECT_EQ(back, bytes);
    EXPECT_EQ(f.read_u32(), 0xdeadbeefu);
    EXPECT_EQ(f.tell(), f.size);

    // With seed 3, the byte at position 5 is (5 + 3) mod 251 = 8.
    f.seek(5, SEEK_SET);
    uint8_t b = 0;
    f.read_raw(&b, 1);
    EXPECT_EQ(b, bytes[5]);
}

TEST(LlamaFile, ReadingPastTheEndFails) {
    scratch_dir dir;
    const std::string path = dir.path("f.bin");
    {
        llama_file f(path.c_str(), "wb");
        f.write_u32(1);
    }
    llama_file f(path.c_str(), "rb");
    f.seek(0, SEEK_END);
    uint8_t b[8];
    // Asking for nothing succeeds even at the end of the file; a single byte more is an error.
    EXPECT_EQ(error_of([&] { f.read_raw(b, 0); }), "");
    EXPECT_EQ(error_of([&] { f.read_raw(b, 1); }), "unexpectedly reached end of file");
    f.seek(0, SEEK_SET);
    // The file holds 4 bytes, so a read that could be satisfied in part is refused just like one
    // that finds no bytes.
    EXPECT_EQ(error_of([&] { f.read_raw(b, 8); }), "unexpectedly reached end of file");
}

TEST(LlamaFile, OpenAndWriteFailuresSayWhy) {
    scratch_dir dir;
    const std::string missing = dir.path("missing.bin");
    EXPECT_EQ(error_of([&] { llama_file f(missing.c_str(), "rb"); }),
              "failed to open " + missing + ": No such file or directory");
    // A block larger than the stream buffer reaches the device at once.
    llama_file full("/dev/full", "wb");
    std::vector<uint8_t> block(1 << 20);
    EXPECT_EQ(error_of([&] { full.write_raw(block.data(), block.size()); }), "write error: No space left on device");
}
