// llama_mmap and llama_mlock over POSIX mmap/munmap/mlock. Advice and unlock failures are
// warnings: they cost speed, never data.
#include "loader/llama-mmap.h"
#include "loader/llama-file.h"
#include "llama-impl.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

size_t llama_page_size() {
    return (size_t) sysconf(_SC_PAGESIZE);
}

llama_mmap::llama_mmap(llama_file * file, size_t prefetch, bool numa) {
    size = file->size;
    const int fd = fileno(file->fp);
    // The index was checked against the size measured on opening; pages of a mapping past the
    // file's end stop the process with a bus error on their first read, so a file cut since then
    // is refused here.
    struct stat st;
    if (fstat(fd, &st) != 0) {
        throw std::runtime_error(llama_format("mmap failed: %s", strerror(errno)));
    }
    if ((uint64_t) st.st_size < (uint64_t) size) {
        throw std::runtime_error(llama_format("mmap failed: the file has %zu bytes, %zu when it was opened",
                                              (size_t) st.st_size, size));
    }
    int flags = MAP_SHARED;
    if (numa) {
        prefetch = 0;
    }
    // The advice calls return their error number instead of setting errno.
    if (const int err = posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL)) {
        llama_log_warn("warning: posix_fadvise(.., POSIX_FADV_SEQUENTIAL) failed: %s\n", strerror(err));
    }
    if (prefetch) {
        flags |= MAP_POPULATE;
    }
    addr = mmap(nullptr, size, PROT_READ, flags, fd, 0);
    if (addr == MAP_FAILED) {
        throw std::runtime_error(llama_format("mmap failed: %s", strerror(errno)));
    }
    if (prefetch > 0) {
        if (const int err = posix_madvise(addr, std::min(size, prefetch), POSIX_MADV_WILLNEED)) {
            llama_log_warn("warning: posix_madvise(.., POSIX_MADV_WILLNEED) failed: %s\n", strerror(err));
        }
    }
    if (numa) {
        if (const int err = posix_madvise(addr, size, POSIX_MADV_RANDOM)) {
            llama_log_warn("warning: posix_madvise(.., POSIX_MADV_RANDOM) failed: %s\n", strerror(err));
        }
    }
    mapped_ranges.emplace_back(0, size);
}

void llama_mmap::unmap_fragment(size_t first, size_t last) {
    const size_t page_size = llama_page_size();
    // Only whole pages inside the range can go: a partial page may hold bytes still in use.
    first = (first + page_size - 1) / page_size * page_size;
    last  = last / page_size * page_size;
    if (last <= first) {
        return;
    }
    LLAMA_ASSERT(first % page_size == 0);
    LLAMA_ASSERT(last % page_size == 0);

    void * const start = (char *) addr + first;
    if (munmap(start, last - first) != 0) {
        llama_log_warn("warning: munmap failed: %s\n", strerror(errno));
    }

    std::vector<std::pair<size_t, size_t>> kept;
    for (const auto & range : mapped_ranges) {
        const size_t a = range.first;
        const size_t b = range.second;
        if (a < first && b > last) {
            kept.emplace_back(a, first);
            kept.emplace_back(last, b);
        } else if (a < first && b > first) {
            kept.emplace_back(a, first);
        } else if (a < last && b > last) {
            kept.emplace_back(last, b);
        } else if (a >= first && b <= last) {
            // wholly inside the cut: gone
        } else {
            kept.emplace_back(a, b);
        }
    }
    mapped_ranges = std::move(kept);
}

llama_mmap::~llama_mmap() {
    for (const auto & range : mapped_ranges) {
        if (munmap((char *) addr + range.first, range.second - range.first) != 0) {
            llama_log_warn("warning: munmap failed: %s\n", strerror(errno));
        }
    }
}

void llama_mlock::init(void * ptr) {
    LLAMA_ASSERT(addr == nullptr && size == 0);
    addr = ptr;
}

void llama_mlock::extend_to(size_t target) {
    LLAMA_ASSERT(addr);
    if (lock_failed) {
        return;
    }
    const size_t page_size = llama_page_size();
    // Up to the end of the page that holds the target's last byte: a region need not start on a
    // page boundary (a host buffer), and rounding the byte count alone would lock past its end.
    if (target > 0) {
        const uintptr_t start = (uintptr_t) addr;
        target = ((start + target + page_size - 1) & ~(uintptr_t) (page_size - 1)) - start;
    }
    if (target > size) {
        if (lock_range((char *) addr + size, target - size)) {
            size = target;
        } else {
            lock_failed = true;
        }
    }
}

void llama_mlock::drop_front(size_t n) {
    addr = (char *) addr + n;
    size = size > n ? size - n : 0;
}

bool llama_mlock::lock_range(void * ptr, size_t len) {
    if (mlock(ptr, len) == 0) {
        return true;
    }
    const int err = errno;
    const char * errmsg = strerror(err);
    bool suggest = err == ENOMEM;
    struct rlimit lock_limit;
    if (suggest && getrlimit(RLIMIT_MEMLOCK, &lock_limit) != 0) {
        suggest = false;
    }
    // When the hard limit leaves room for this range the process may raise its own soft limit;
    // the advice is for the case where only root can help.
    if (suggest && lock_limit.rlim_cur <= RLIM_INFINITY - len && lock_limit.rlim_max > lock_limit.rlim_cur + len) {
        suggest = false;
    }
    llama_log_warn("warning: failed to mlock %zu-byte buffer (after previously locking %zu bytes): %s\n%s",
                   len, size, errmsg, suggest ? "Try increasing RLIMIT_MEMLOCK ('ulimit -l' as root).\n" : "");
    return false;
}

llama_mlock::~llama_mlock() {
    if (size > 0 && munlock(addr, size) != 0) {
        llama_log_warn("warning: failed to munlock buffer: %s\n", strerror(errno));
    }
}
