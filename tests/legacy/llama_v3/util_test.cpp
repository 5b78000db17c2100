// The v3 engine's primitives: the formatter, tensor sizes with overflow, exact reads and writes of
// the file layer, the mapping, the memory lock, and the log with its installable callback.
#include "llama-v3-impl.h"
#include "test-names.h"
#include "test-sanitizers.h"
#include "v3-log-capture.h"
#include "v3-model-file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace v3_test;

namespace {

// Gives the text of the std::runtime_error that f throws, or an empty string when f returns
// normally, so comparing with a message also checks that something was thrown. An exception of
// another type is not caught here and fails the test that called.
std::string error_of(const std::function<void()> & f) {
    try {
        f();
    } catch (const std::runtime_error & e) {
        return e.what();
    }
    return "";
}

// In the first case %05.1f pads to five characters with zeros. 2.25 is an exact tie in binary and
// rounds to the even digit, hence 002.2 and not 002.3.
TEST(Format, BuildsTextsShorterAndLongerThanAStackLine) {
    EXPECT_EQ(llama_v3_format("%s %d %05.1f", "x", -3, 2.25), "x -3 002.2");
    const std::string long_text(300, 'y');
    EXPECT_EQ(llama_v3_format("<%s>", long_text.c_str()), "<" + long_text + ">");
    EXPECT_EQ(llama_v3_format("%s", ""), "");
}

struct size_case {
    const char * name;
    std::vector<uint32_t> ne;
    enum ggml_v3_type type;
    size_t bytes;
};
TEST_ROW_NAME(size_case, name)

class TensorSize : public testing::TestWithParam<size_case> {};

// The row of 48 shows why the order matters: 48 * 34 / 32 is 51 bytes, while dividing first would
// give 48 / 32 = 1 block and only 34 bytes.
TEST_P(TensorSize, MultipliesBeforeDividingByTheBlock) {
    EXPECT_EQ(llama_v3_calc_tensor_size(GetParam().ne, GetParam().type), GetParam().bytes);
}

// With no dimensions the element count stays 1, so the result is the type's block bytes divided by
// its block length: 4 / 1 = 4 for F32, but 18 / 32 = 0 for Q4_0. The square Q4_0 matrix has
// 16777216 elements, and 16777216 * 18 / 32 = 9437184.
const size_case k_sizes[] = {
    { "q4_0_4096_square", { 4096, 4096 }, GGML_V3_TYPE_Q4_0, 9437184 },
    { "f16_matrix", { 3, 5 }, GGML_V3_TYPE_F16, 30 },
    { "no_dimensions_f32", {}, GGML_V3_TYPE_F32, 4 },
    { "no_dimensions_q4_0", {}, GGML_V3_TYPE_Q4_0, 0 },
    { "row_not_a_block_multiple", { 48 }, GGML_V3_TYPE_Q8_0, 48 * 34 / 32 },
    { "q6_k_row", { 256, 2 }, GGML_V3_TYPE_Q6_K, 2 * 210 },
};
INSTANTIATE_TEST_SUITE_P(Shapes, TensorSize, testing::ValuesIn(k_sizes), test_names::param_name);

// The type size goes in first: 4 * 4294967295 = 17179869180 still fits. The next product would be
// near 2^66, beyond 64 bits, so the error names that pair and the 7 is never reached.
TEST(TensorSize, OverflowNamesTheRunningSizeAndTheDimension) {
    EXPECT_EQ(error_of([] { llama_v3_calc_tensor_size({ 0xFFFFFFFFu, 0xFFFFFFFFu, 7 }, GGML_V3_TYPE_F32); }),
              "overflow multiplying 17179869180 * 4294967295");
    // Each dimension is padded to five characters and joined with " x ". An empty shape has no
    // first dimension to print, hence the std::out_of_range below.
    EXPECT_EQ(llama_v3_format_tensor_shape({ 4096, 32 }), " 4096 x    32");
    EXPECT_EQ(llama_v3_format_tensor_shape({ 7 }), "    7");
    EXPECT_THROW(llama_v3_format_tensor_shape({}), std::out_of_range);
}

TEST(File, ReadsExactlyAndTellsEndOfFileFromErrors) {
    const std::string path = temp_path("file.bin");
    {
        // The writer lives in its own scope so that its bytes are on disk before the reader opens
        // the file and measures it: 4 for the number and 3 for the text make the 7 expected below.
        llama_v3_file out(path.c_str(), "wb");
        out.write_u32(0x01020304u);
        out.write_raw("a\0b", 3);
        out.write_raw(nullptr, 0);
    }
    llama_v3_file in(path.c_str(), "rb");
    EXPECT_EQ(in.size, 7u);
    EXPECT_EQ(in.read_u32(), 0x01020304u);
    EXPECT_EQ(in.read_string(3), std::string("a\0b", 3));
    EXPECT_EQ(in.tell(), 7u);
    in.read_raw(nullptr, 0); // at the end: reads nothing, cannot fail
    EXPECT_EQ(error_of([&] { in.read_u32(); }), "unexpectedly reached end of file");
    // Two of the seven bytes remain after this seek.
    in.seek(5, SEEK_SET);
    // a length the rest of the file cannot hold is refused before allocating it
    EXPECT_EQ(error_of([&] { in.read_string(0xFFFFFFF0u); }), "unexpectedly reached end of file");
    std::remove(path.c_str());

    EXPECT_EQ(error_of([] { llama_v3_file f("/nonexistent/dir/x", "rb"); }),
              "failed to open /nonexistent/dir/x: No such file or directory");
}

TEST(Mmap, MapsTheWholeFileForEveryPrefetch) {
    const std::string path = temp_path("map.bin");
    bytes data(10000);
    for (size_t i = 0; i < data.size(); ++i) {
        // 7 is odd, so the pattern repeats only after 256 bytes, and data mapped at a slightly
        // wrong offset would not compare equal.
        data[i] = uint8_t(i * 7);
    }
    write_file(path, data);
    llama_v3_file file(path.c_str(), "rb");
    // The prefetch lengths cover none, a part, the whole file and far more than the file holds;
    // none of them may change the mapped size or contents.
    for (size_t prefetch : { size_t(0), size_t(100), data.size(), size_t(-1) }) {
        for (bool numa : { false, true }) {
            llama_v3_mmap map(&file, prefetch, numa);
            ASSERT_EQ(map.size, data.size());
            EXPECT_EQ(memcmp(map.addr, data.data(), data.size()), 0);
        }
    }
    std::remove(path.c_str());
}

TEST(Mlock, MisuseIsReportedUnderTheUtilitySourceName) {
    llama_v3_mlock lock;
    static char page[16];
    lock.init(page);
    // The death test runs its statement in a child process, so the abort does not end this one.
    EXPECT_DEATH(lock.init(page),
                 "LLAMA_V3_ASSERT: ./otherarch/llama-util:[0-9]+: addr == NULL && size == 0\n");
    llama_v3_mlock fresh;
    EXPECT_DEATH(fresh.grow_to(1), "LLAMA_V3_ASSERT: ./otherarch/llama-util:[0-9]+: addr\n");
}

TEST(Mlock, GrowsInWholePagesAndStopsAfterARefusal) {
    const size_t page = (size_t) sysconf(_SC_PAGESIZE);
    std::vector<uint8_t> region(8 * page);
    // Rounds up to the next page boundary, as the vector may start anywhere. With 4096-byte pages
    // 0x1010 becomes 0x2000; at least seven whole pages remain, more than the test locks.
    uint8_t * start = (uint8_t *) (((uintptr_t) region.data() + page - 1) & ~(uintptr_t) (page - 1));
    {
        llama_v3_mlock lock;
        lock.init(start);
        lock.grow_to(1);
        ASSERT_FALSE(lock.lock_failed);
        EXPECT_EQ(lock.size, page);
        lock.grow_to(page); // rounds to what is locked already
        EXPECT_EQ(lock.size, page);
        lock.grow_to(page + 1);
        EXPECT_EQ(lock.size, 2 * page);
    }
    if (geteuid() == 0) {
        GTEST_SKIP() << "running as root: the lock limit does not apply, so no refusal can be provoked";
    }
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_MEMLOCK, &saved), 0);
    struct rlimit none = saved;
    // Only the soft limit drops. The hard limit stays, so an unprivileged process can raise the
    // soft one again at the end. The checks in between are EXPECTs, which do not return early and
    // skip that.
    none.rlim_cur = 0;
    ASSERT_EQ(setrlimit(RLIMIT_MEMLOCK, &none), 0);
    {
        llama_v3_mlock lock;
        lock.init(start);
        testing::internal::CaptureStderr();
        lock.grow_to(page);
        lock.grow_to(2 * page); // no second attempt, no second warning
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(lock.lock_failed);
        EXPECT_EQ(lock.size, 0u);
        // Found at position 0 and not again from position 1 on: exactly one warning was written.
        EXPECT_EQ(err.find("warning: failed to mlock"), 0u) << err;
        EXPECT_EQ(err.find("warning", 1), std::string::npos) << err;
    }
    ASSERT_EQ(setrlimit(RLIMIT_MEMLOCK, &saved), 0);
}

TEST(Mlock, RegionOffAPageBoundaryLocksOnlyItsOwnPages) {
    // the weight buffer starts anywhere inside a page; the page after its last one is not mapped here
    const size_t page = (size_t) sysconf(_SC_PAGESIZE);
    char * pages = (char *) mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(pages, MAP_FAILED);
    ASSERT_EQ(munmap(pages + 2 * page, page), 0);
    testing::internal::CaptureStderr();
    {
        llama_v3_mlock lock;
        lock.init(pages + 64);
        // With 4096-byte pages this asks for 4033 bytes and locks 8128, up to the end of the
        // second page. Rounding the length alone to whole pages would make the next call reach 64
        // bytes into the unmapped third page and fail.
        lock.grow_to(page - 64 + 1); // one byte into the second page
        EXPECT_EQ(lock.size, 2 * page - 64);
        lock.grow_to(2 * page - 64); // the region's last byte is the last of the second page
        EXPECT_EQ(lock.size, 2 * page - 64);
        EXPECT_FALSE(lock.lock_failed);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    munmap(pages, 2 * page);
}

// A lock the system refuses (here pages that are not mapped, which no privilege can lock) warns
// once and keeps what was locked before; later growth is not tried again.
TEST(Mlock, ARefusalOfUnmappedPagesWarnsOnceAndKeepsTheLockedPages) {
    SKIP_UNDER_ADDRESS_SANITIZER("a failing mlock");
    const size_t page = (size_t) sysconf(_SC_PAGESIZE);
    // The capture allocates: it starts before the hole is made, so nothing is mapped into it.
    testing::internal::CaptureStderr();
    char * pages = (char *) mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // The result is kept and asserted only after the captured text has been fetched, because an
    // early return here would leave standard error captured for later tests.
    const bool has_hole = pages != MAP_FAILED && munmap(pages + page, 2 * page) == 0;
    {
        llama_v3_mlock lock;
        lock.init(pages);
        lock.grow_to(page);
        lock.grow_to(2 * page);
        lock.grow_to(3 * page);
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(has_hole);
        EXPECT_TRUE(lock.lock_failed);
        EXPECT_EQ(lock.size, page);
        // Both numbers are one page: the size of the refused step and what the first call had
        // locked. mlock reports unmapped addresses as ENOMEM.
        EXPECT_EQ(err.find(llama_v3_format("warning: failed to mlock %zu-byte buffer (after previously locking %zu "
                                           "bytes): %s\n",
                                           page, page, strerror(ENOMEM))),
                  0u)
            << err;
        EXPECT_EQ(err.find("warning", 1), std::string::npos) << err;
    }
    munmap(pages, page);
}

TEST(Log, CallbackGetsWholeMessagesAndNullRestoresStandardError) {
    {
        log_capture log;
        // 125 letters and the two brackets make a message of 127 characters; the second one has
        // 302.
        const std::string s127(127 - 2, 'a');
        const std::string s300(300, 'b');
        llama_v3_log_internal(LLAMA_V3_LOG_LEVEL_WARN, "<%s>", s127.c_str());
        EXPECT_EQ(log.text(), "<" + s127 + ">");
        EXPECT_EQ(log.last_level(), LLAMA_V3_LOG_LEVEL_WARN);
        LLAMA_V3_LOG_ERROR("[%s]", s300.c_str());
        EXPECT_EQ(log.text(), "<" + s127 + ">[" + s300 + "]");
        EXPECT_EQ(log.last_level(), LLAMA_V3_LOG_LEVEL_ERROR);
    }
    testing::internal::CaptureStderr();
    // Must come after the capture's scope has ended, or the message would not reach standard
    // error. No line break is added to it.
    LLAMA_V3_LOG_INFO("no line break %d", 7);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "no line break 7");
}

} // namespace
