// The shared image-generation utilities: prompt cleaning, base64, trimming, paths, the callback
// log line, the progress bar, the system queries and the PNG container.
#include "imagegen.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/png-write.h"
#include "util/strings.h"

#include "failing-requests.h"
#include "../model/model_file_helpers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>

#include <unistd.h>

namespace {

// The tests compare results with literal expected values, mostly at the edges: empty input,
// leftover bytes, overlong text, unsupported arguments. Some of them work through state that
// outlives a call, namely the log callback, the quiet flag and the countdown in
// failing_requests::nth_request. The memory test first counts the requests of one successful
// search and then refuses each of them in turn.
TEST(Utilities, CleanInputPromptKeepsAsciiUpTo800Bytes) {
    EXPECT_EQ(clean_input_prompt(std::string(900, 'a')).size(), 800u);
    EXPECT_EQ(clean_input_prompt("\xc3\xa9\xc3\xa0"), "");
    EXPECT_EQ(clean_input_prompt("caf\xc3\xa9 au lait"), "caf au lait");
}

TEST(Utilities, Base64EncodesWithPadding) {
    const unsigned char bytes[] = {'a', 'b', 'c', 0, 0};
    EXPECT_EQ(base64_encode(bytes, 3), "YWJj");
    // These two bytes are zero, so the encoder must go by the length and not stop at a terminator.
    // One leftover byte needs two padding signs, two need one.
    EXPECT_EQ(base64_encode(bytes + 3, 1), "AA==");
    EXPECT_EQ(base64_encode(bytes + 3, 2), "AAA=");
    EXPECT_EQ(base64_encode(bytes, 0), "");
}

TEST(Utilities, TrimsAndJoins) {
    EXPECT_EQ(ltrim("  a b  "), "a b  ");
    EXPECT_EQ(rtrim("  a b \n"), "  a b");
    EXPECT_EQ(path_join("", "x"), "x");
    EXPECT_EQ(path_join("dir/", "x"), "dir/x");
    EXPECT_EQ(path_join("dir", "x"), "dir/x");
    EXPECT_EQ(path_join("dir", ""), "dir");
    EXPECT_TRUE(file_exists("/proc/self/status"));
    // This path leads to a directory, which exists but does not count as a file.
    EXPECT_FALSE(file_exists("/proc/self"));
    EXPECT_FALSE(file_exists("/nonexistent"));
}

// The descriptor the next open would get: one kept open by a call takes it.
int lowest_free_descriptor() {
    // dup returns the lowest unused number, and closing it at once leaves the table unchanged.
    // Descriptor 0 must be open.
    const int fd = dup(0);
    close(fd);
    return fd;
}

// The folder is read through a descriptor of its own, closed however the search ends: naming the
// entry found can run out of memory.
TEST(Utilities, AFolderSearchThatRunsOutOfMemoryClosesTheFolder) {
    if (!failing_requests::is_installed()) {
        GTEST_SKIP() << "needs an operator new of its own, which AddressSanitizer keeps";
    }
    scratch_dir dir;
    write_bytes(dir.file("An-Embedding-Name.safetensors"), "x");
    const std::string want = dir.file("An-Embedding-Name.safetensors");
    // The countdown starts too high to run out, so the drop after one search is the number of
    // requests made. The exchange reads it and disarms it in one step.
    const long unreachable = 1L << 40;
    failing_requests::nth_request = unreachable;
    ASSERT_EQ(get_full_path(dir.path, "an-embedding-name.SAFETENSORS"), want);
    const long n_requests = unreachable - failing_requests::nth_request.exchange(0);
    ASSERT_GT(n_requests, 0);

    const int free_before = lowest_free_descriptor();
    for (long k = 1; k <= n_requests; ++k) {
        failing_requests::nth_request = k;
        EXPECT_THROW(get_full_path(dir.path, "an-embedding-name.SAFETENSORS"), std::bad_alloc);
        // Disarmed before the next check, whose failure message may allocate as well. If 5 was the
        // free number, a folder left open would take it and the probe would return 6.
        failing_requests::nth_request = 0;
        ASSERT_EQ(lowest_free_descriptor(), free_before) << "request " << k << " of " << n_requests << " refused";
    }
    EXPECT_EQ(get_full_path(dir.path, "an-embedding-name.SAFETENSORS"), want);
}

struct captured_line {
    int         level = -1;
    std::string text;
    // Static, so that it can serve as a plain function pointer; the object arrives through data.
    // The text is copied, so the test does not depend on how long the pointer stays valid.
    static void receive(int level, const char * text, void * data) {
        auto * self  = (captured_line *) data;
        self->level = level;
        self->text  = text;
    }
};

TEST(Utilities, LogPrintfFormatsTheCallbacksLine) {
    captured_line line;
    sd_set_log_callback(captured_line::receive, &line);
    log_printf(7, "src/dir/file.cpp", 12, "value %d", 5);
    EXPECT_EQ(line.level, 7);
    EXPECT_EQ(line.text, "[DEBUG] file.cpp:12   - value 5\n");
    // Backslashes separate folders too. The line number is padded to four places, so 12 is
    // followed by two more spaces than 3000.
    log_printf(2, "C:\\src\\other.cpp", 3000, "w");
    EXPECT_EQ(line.text, "[WARN ] other.cpp:3000 - w\n");
    log_printf(3, "x.cpp", 1, "%s", std::string(2000, 'y').c_str());
    EXPECT_EQ(line.text.size(), 1023u);
    // The callback holds a pointer to the local line, so it has to be removed before the test
    // returns.
    sd_set_log_callback(nullptr, nullptr);
    line.text.clear();
    log_printf(1, "x.cpp", 1, "dropped");
    EXPECT_EQ(line.text, "");
}

TEST(Utilities, ProgressBarCells) {
    set_sd_log_level(0);
    set_sd_quiet(false);
    testing::internal::CaptureStdout();
    // Half of 50 steps gives 25 filled cells, the head and 24 blanks. At 0.5 seconds a step the
    // rate reads 2.00it/s; at 2 seconds it turns into seconds per step.
    pretty_progress(25, 50, 0.5f);
    pretty_progress(50, 50, 2.0f);
    set_sd_quiet(true);
    pretty_progress(10, 50, 0.5f);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "\r  |" + std::string(25, '=') + ">" + std::string(24, ' ') + "| 25/50 - 2.00it/s" + "\r  |" +
                       std::string(50, '=') + "| 50/50 - 2.00s/it\n");
}

TEST(Utilities, SystemQueries) {
    const std::string info = sd_get_system_info();
    EXPECT_EQ(info.rfind("System Info: \n", 0), 0u);
    EXPECT_NE(info.find("    AVX2 = "), std::string::npos);
    EXPECT_NE(info.find("    VSX = 0\n"), std::string::npos);
    EXPECT_GE(sd_get_num_physical_cores(), 1);
    EXPECT_STREQ(sd_type_name(GGML_TYPE_F16), "f16");
    EXPECT_STREQ(sd_type_name((ggml_type) 1000), "unknown");
}

TEST(Utilities, PngHasTheParametersChunkAfterTheHeader) {
    const uint8_t pixels[2 * 2 * 3] = {255, 0, 0, 0, 255, 0, 0, 0, 255, 9, 9, 9};
    const auto    png = encode_png_with_parameters(pixels, 2, 2, 3);
    ASSERT_GT(png.size(), 80u);
    // The 8-byte signature and the 25-byte header chunk end at offset 33. The length 0x0b is 11:
    // ten letters of the keyword and its terminator. The zeros inside call for memcmp.
    EXPECT_EQ(memcmp(&png[33], "\0\0\0\x0btEXtparameters\0", 19), 0);
    EXPECT_EQ(png_crc32((const uint8_t *) "IEND", 4), 0xAE426082u);
    EXPECT_TRUE(encode_png_with_parameters(pixels, 2, 2, 5).empty());
}

} // namespace
