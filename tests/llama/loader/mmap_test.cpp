// llama_mmap (mapping, giving back page ranges, destruction) and llama_mlock (growth in pages,
// one warning on the first failure).
#include "loader/llama-mmap.h"
#include "loader/llama-file.h"
#include "log_capture.h"
#include "model_fixture.h"
#include "test-sanitizers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <linux/capability.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

using llama_test::log_capture;
using llama_test::scratch_dir;

namespace {

using ranges = std::vector<std::pair<size_t, size_t>>;

// Whether the page at p is mapped (mincore fails with ENOMEM on unmapped addresses).
bool is_mapped(const void * p) {
    // mincore accepts only a page-aligned start, so the address is rounded down to its page: with
    // 4096-byte pages 0x1234 becomes 0x1000.
    const size_t page = llama_page_size();
    unsigned char vec = 0;
    void * start = (void *) ((uintptr_t) p / page * page);
    return mincore(start, page, &vec) == 0;
}

// Gives each test its own patterned file, the expected bytes and the page size. Offsets are
// expressed in pages so the tests hold for whatever page size the system has.
class MmapTest : public ::testing::Test {
protected:
    void SetUp() override {
        page = llama_page_size();
        path = dir.path("pages.bin");
        // Four whole pages and 100 bytes, so the file ends inside a fifth page. The pattern's
        // period of 251 does not divide a page: with 4096-byte pages the second page starts with
        // 80, not 0, and a mapping that is off by one page is noticed.
        bytes = llama_test::tensor_pattern(4 * page + 100, 0);
        llama_file f(path.c_str(), "wb");
        f.write_raw(bytes.data(), bytes.size());
    }

    scratch_dir dir;
    std::string path;
    std::vector<uint8_t> bytes;
    size_t page = 0;
};

} // namespace

TEST_F(MmapTest, MapsTheWholeFileReadOnly) {
    // The prefetch amounts are none, less than a page, and the largest size_t, far beyond the
    // file. Neither the amount nor the NUMA flag may change the contents, the recorded ranges or
    // the silence of the log.
    for (const size_t prefetch : { (size_t) 0, (size_t) 100, (size_t) -1 }) {
        for (const bool numa : { false, true }) {
            llama_file f(path.c_str(), "rb");
            log_capture log;
            llama_mmap m(&f, prefetch, numa);
            ASSERT_NE(m.addr, nullptr);
            EXPECT_EQ(m.size, bytes.size());
            EXPECT_EQ(memcmp(m.addr, bytes.data(), bytes.size()), 0);
            EXPECT_EQ(m.mapped_ranges, (ranges{ { 0, bytes.size() } }));
            EXPECT_EQ(log.text(), "");
        }
    }
}

// mapped_ranges holds half-open byte offsets from the base in ascending order. A request's start
// is rounded up and its end down to a page, so no byte outside the request is lost. The steps
// build on each other: each one cuts what the previous one left.
TEST_F(MmapTest, UnmapFragmentGivesBackWholePagesOnly) {
    llama_file f(path.c_str(), "rb");
    llama_mmap m(&f, 0);
    const char * base = (const char *) m.addr;

    m.unmap_fragment(0, 100); // no whole page inside
    EXPECT_EQ(m.mapped_ranges, (ranges{ { 0, m.size } }));

    m.unmap_fragment(10, 2 * page + 10); // rounds to [page, 2 page)
    EXPECT_EQ(m.mapped_ranges, (ranges{ { 0, page }, { 2 * page, m.size } }));
    EXPECT_TRUE(is_mapped(base));
    EXPECT_FALSE(is_mapped(base + page));
    EXPECT_TRUE(is_mapped(base + 2 * page));

    // m.size is 4 pages + 100, which rounds down to 4 pages, so only the fourth page goes and the
    // last 100 bytes stay readable.
    m.unmap_fragment(3 * page, m.size); // the partial last page stays
    EXPECT_EQ(m.mapped_ranges, (ranges{ { 0, page }, { 2 * page, 3 * page }, { 4 * page, m.size } }));
    EXPECT_FALSE(is_mapped(base + 3 * page));
    EXPECT_TRUE(is_mapped(base + 4 * page));

    m.unmap_fragment(0, page); // covers a whole remaining range
    EXPECT_EQ(m.mapped_ranges, (ranges{ { 2 * page, 3 * page }, { 4 * page, m.size } }));
    EXPECT_FALSE(is_mapped(base));
    // Compares contents as well as the bookkeeping: the surviving page must still show the file's
    // bytes after its neighbours on both sides are gone.
    EXPECT_EQ(memcmp(base + 2 * page, bytes.data() + 2 * page, page), 0);
}

// Requests may run into holes made earlier; only the part that is still mapped is cut, and the
// ranges must come out right.
TEST_F(MmapTest, CutsCoveringTheEndOrTheStartOfARange) {
    llama_file f(path.c_str(), "rb");
    llama_mmap m(&f, 0);
    // Leaves [0, 2 page) and [3 page, size) as the starting point for the two cuts below.
    m.unmap_fragment(2 * page, 3 * page);
    m.unmap_fragment(page, 2 * page + 10);     // covers the end of (0, 2 page)
    EXPECT_EQ(m.mapped_ranges, (ranges{ { 0, page }, { 3 * page, m.size } }));
    // Rounds to [2 page, 4 page). The first of those pages is already a hole, so only the page
    // from 3 to 4 is taken.
    m.unmap_fragment(2 * page, 4 * page + 1);  // covers the start of (3 page, size)
    EXPECT_EQ(m.mapped_ranges, (ranges{ { 0, page }, { 4 * page, m.size } }));
}

TEST_F(MmapTest, DestructorUnmapsOnlyWhatIsLeft) {
    llama_file f(path.c_str(), "rb");
    log_capture log;
    auto m = std::make_unique<llama_mmap>(&f, 0);
    char * base = (char *) m->addr;
    // These two cuts leave [page, 2 page) and [3 page, size) for the destructor to release.
    m->unmap_fragment(0, page);
    m->unmap_fragment(2 * page, 3 * page);
    // Someone else maps into a hole; the destructor must leave that page alone.
    void * other = mmap(base + 2 * page, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    ASSERT_EQ(other, (void *) (base + 2 * page));
    // Destroyed while the log is still being captured, so a complaint from the destructor would
    // fail the check below.
    m.reset();
    EXPECT_TRUE(is_mapped(base + 2 * page));
    EXPECT_FALSE(is_mapped(base + page));
    EXPECT_FALSE(is_mapped(base + 3 * page));
    EXPECT_EQ(log.text(), "");
    munmap(other, page);
}

TEST(Mlock, GrowsInPagesAndOnlyForward) {
    const size_t page = llama_page_size();
    std::vector<char> region(8 * page);
    // Rounds up to the first page boundary inside the vector, for example 0x1010 to 0x2000 with
    // 4096-byte pages. At most one page is lost, so at least seven remain, well beyond the two
    // that get locked.
    char * base = (char *) (((uintptr_t) region.data() + page - 1) / page * page);
    llama_mlock lock;
    lock.init(base);
    log_capture log;
    // The argument is a length from the base, not an increment: 1 gives one page, the same request
    // again changes nothing, and page + 1 gives two.
    lock.extend_to(1);
    EXPECT_EQ(lock.size, page);
    lock.extend_to(1);
    EXPECT_EQ(lock.size, page);
    lock.extend_to(page + 1);
    EXPECT_EQ(lock.size, 2 * page);
    // A target below what is already locked does not shrink the lock.
    lock.extend_to(page);
    EXPECT_EQ(lock.size, 2 * page);
    EXPECT_FALSE(lock.lock_failed);
    EXPECT_EQ(log.text(), "");
}

TEST(Mlock, RegionOffAPageBoundaryLocksOnlyItsOwnPages) {
    // a host buffer starts anywhere inside a page; the page after its last one is not mapped here
    const size_t page = llama_page_size();
    char * pages = (char *) mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(pages, MAP_FAILED);
    // Gives the third page back, so that a lock running past the second page would hit unmapped
    // memory and fail.
    ASSERT_EQ(munmap(pages + 2 * page, page), 0);
    log_capture log;
    {
        llama_mlock lock;
        lock.init(pages + 64);
        // With 4096-byte pages the target is 4033, which ends at offset 4097 of the mapping. The
        // end is rounded up to 8192 and the size becomes 8192 - 64 = 8128. Rounding the length
        // alone would give 8192 from offset 64 and reach into the missing page.
        lock.extend_to(page - 64 + 1); // one byte into the second page
        EXPECT_EQ(lock.size, 2 * page - 64);
        lock.extend_to(2 * page - 64); // the region's last byte is the last of the second page
        EXPECT_EQ(lock.size, 2 * page - 64);
        EXPECT_FALSE(lock.lock_failed);
    }
    EXPECT_EQ(log.text(), "");
    munmap(pages, 2 * page);
}

namespace {

// Drops CAP_IPC_LOCK, so RLIMIT_MEMLOCK applies even to root.
bool drop_ipc_lock() {
    // Version 3 of the interface describes capabilities in two 32-bit words, hence the array of
    // two; pid 0 means the calling thread.
    __user_cap_header_struct header = { _LINUX_CAPABILITY_VERSION_3, 0 };
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    // The capability number selects a word and a bit within it. Clearing the permitted set too
    // keeps the process from raising the capability again.
    data[CAP_IPC_LOCK / 32].effective &= ~(1u << (CAP_IPC_LOCK % 32));
    data[CAP_IPC_LOCK / 32].permitted &= ~(1u << (CAP_IPC_LOCK % 32));
    return syscall(SYS_capset, &header, data) == 0;
}

// Runs in a child process: the limit and the capability change must not leak into other tests.
void lock_beyond_the_limit() {
    // The exit code tells the parent what went wrong: 2 for setup that could not be done, 3 for a
    // wrong lock state, 4 for a wrong log.
    if (!drop_ipc_lock()) {
        fprintf(stderr, "could not drop CAP_IPC_LOCK\n");
        exit(2);
    }
    const size_t page = llama_page_size();
    const rlimit one_page = { page, page };
    if (setrlimit(RLIMIT_MEMLOCK, &one_page) != 0) {
        fprintf(stderr, "could not set RLIMIT_MEMLOCK\n");
        exit(2);
    }
    void * region = mmap(nullptr, 4 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    log_capture log;
    {
        llama_mlock lock;
        lock.init(region);
        lock.extend_to(page);
        // The first page uses up the whole limit, so these two further pages are refused and size
        // stays at one page. The next call must neither lock nor log again.
        lock.extend_to(3 * page);
        lock.extend_to(4 * page);
        if (!lock.lock_failed || lock.size != page) {
            fprintf(stderr, "lock did not fail\n");
            exit(3);
        }
    }
    // The message names the bytes of the failed step, 3 - 1 = 2 pages, not the whole target.
    // ENOMEM is what mlock reports when the limit would be exceeded.
    const std::string expected = "warning: failed to mlock " + std::to_string(2 * page) + "-byte buffer (after previously locking " +
                                 std::to_string(page) + " bytes): Cannot allocate memory\n"
                                 "Try increasing RLIMIT_MEMLOCK ('ulimit -l' as root).\n";
    // Checked after the lock is gone, so its destructor must not have logged either.
    if (log.lines().size() != 1 || log.lines()[0].second != expected || log.lines()[0].first != GGML_LOG_LEVEL_WARN) {
        fprintf(stderr, "unexpected log: [%s]\n", log.text().c_str());
        exit(4);
    }
    exit(0);
}

} // namespace

TEST(Mlock, FirstFailureWarnsOnceWithAdviceAndStopsLocking) {
    // AddressSanitizer turns mlock into a no-op, so the failure this test waits for would not
    // happen.
    SKIP_UNDER_ADDRESS_SANITIZER("a failing mlock");
    EXPECT_EXIT(lock_beyond_the_limit(), ::testing::ExitedWithCode(0), "");
}
