// The v3 engine's file, mapping, locking and formatting primitives. Every integer in the engine's
// files is little-endian and moved as it lies in memory on this little-endian host.
#include "llama-v3-util.h"

#include "llama_v3.h"

#include <cerrno>
#include <cstdint>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <stdexcept>

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

// Backs the engine's file access, weight mapping and memory locking. A file is measured once when
// opened, and that size then bounds string reads and sets the length of the mapping. The mapping
// is read-only until chosen pages are swapped for private copies. A lock must be given its base
// address before it can grow, and it tracks how many bytes it really holds. System failures mostly
// become runtime errors carrying the errno text, failed advice or locking only prints a warning,
// and broken preconditions abort.
void llama_v3_assert_fail(const char * file, int line, const char * cond) {
    fflush(stdout);
    fprintf(stderr, "LLAMA_V3_ASSERT: %s:%d: %s\n", file, line, cond);
    abort();
}

std::string llama_v3_format(const char * fmt, ...) {
    va_list ap;
    va_list ap2;
    va_start(ap, fmt);
    // The measuring pass consumes ap, so the writing pass needs its own copy of the arguments.
    va_copy(ap2, ap);
    const int size = vsnprintf(nullptr, 0, fmt, ap);
    // A negative size is a formatting error, and staying below INT_MAX keeps size + 1, the room
    // for the terminator, from overflowing.
    LLAMA_V3_UTIL_ASSERT(size >= 0 && size < INT_MAX);
    std::vector<char> buf(size + 1);
    const int size2 = vsnprintf(buf.data(), size + 1, fmt, ap2);
    LLAMA_V3_UTIL_ASSERT(size2 == size);
    va_end(ap2);
    va_end(ap);
    return std::string(buf.data(), size);
}

// Multiplies first and divides by the block size last, so no intermediate rounding occurs. With
// 18-byte blocks of 32 elements, a 64 x 2 shape gives 18 * 64 * 2 / 32 = 72 bytes. The overflow
// check therefore applies to the undivided product, and a zero dimension gives 0.
size_t llama_v3_calc_tensor_size(const std::vector<uint32_t> & ne, enum ggml_v3_type type) {
    size_t size = ggml_v3_type_size(type);
    for (uint32_t dim : ne) {
        size_t product;
        if (__builtin_mul_overflow(size, (size_t) dim, &product)) {
            throw std::runtime_error(llama_v3_format("overflow multiplying %llu * %llu", (unsigned long long) size,
                                                     (unsigned long long) dim));
        }
        size = product;
    }
    return size / ggml_v3_blck_size(type);
}

// An empty shape throws from at(0). snprintf returns the length it wanted to write, so n can pass
// the buffer's end. The loop condition then stops before sizeof(buf) - n could wrap, and the text
// is returned cut but terminated.
std::string llama_v3_format_tensor_shape(const std::vector<uint32_t> & ne) {
    char buf[256];
    int n = snprintf(buf, sizeof(buf), "%5u", ne.at(0));
    for (size_t i = 1; i < ne.size() && n < (int) sizeof(buf); i++) {
        n += snprintf(buf + n, sizeof(buf) - n, " x %5u", ne[i]);
    }
    return buf;
}

// ---------------------------------------------------------------------------------------------
// File

bool llama_v3_is_irregular_file(const char * path) {
    struct stat st;
    // A path that cannot be examined gives false, which leaves fopen to report the real reason.
    return stat(path, &st) == 0 && !S_ISREG(st.st_mode);
}

bool llama_v3_is_same_file(const char * a, const char * b) {
    struct stat sa, sb;
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Files read are measured by seeking to their end, so only regular files are opened for reading.
llama_v3_file::llama_v3_file(const char * fname, const char * mode) {
    if (mode[0] == 'r' && llama_v3_is_irregular_file(fname)) {
        throw std::runtime_error(llama_v3_format("failed to open %s: not a regular file", fname));
    }
    fp = std::fopen(fname, mode);
    if (fp == nullptr) {
        throw std::runtime_error(llama_v3_format("failed to open %s: %s", fname, strerror(errno)));
    }
    long end = -1;
    // The final seek returns to byte 0, where callers expect to start. A file opened with a
    // truncating mode measures 0, and later writes do not update size.
    if (std::fseek(fp, 0, SEEK_END) != 0 || (end = std::ftell(fp)) < 0 || std::fseek(fp, 0, SEEK_SET) != 0) {
        // A constructor that throws never gets its destructor run, so the stream has to be closed
        // here.
        std::fclose(fp);
        fp = nullptr;
        throw std::runtime_error(llama_v3_format("failed to measure %s", fname));
    }
    size = (size_t) end;
}

llama_v3_file::~llama_v3_file() {
    if (fp) {
        std::fclose(fp);
    }
}

size_t llama_v3_file::tell() const {
    const long ret = std::ftell(fp);
    LLAMA_V3_UTIL_ASSERT(ret != -1);
    return (size_t) ret;
}

void llama_v3_file::seek(size_t offset, int whence) {
    errno = 0;
    const int ret = std::fseek(fp, (long) offset, whence);
    // a seek first writes out what the stream holds: that failing (a full disk) is a write error
    if (ret != 0 && ferror(fp)) {
        throw std::runtime_error(llama_v3_format("write error: %s", strerror(errno)));
    }
    LLAMA_V3_UTIL_ASSERT(ret == 0);
}

void llama_v3_file::read_raw(void * ptr, size_t len) {
    if (len == 0) {
        return;
    }
    errno = 0;
    // Asking for one item of len bytes makes the result 1 or 0, so a partial read counts as a
    // failure. ferror is tested first to tell an I/O error from a plain end of file.
    const size_t ret = std::fread(ptr, len, 1, fp);
    if (ferror(fp)) {
        throw std::runtime_error(llama_v3_format("read error: %s", strerror(errno)));
    }
    if (ret != 1) {
        throw std::runtime_error("unexpectedly reached end of file");
    }
}

uint32_t llama_v3_file::read_u32() {
    uint32_t ret;
    read_raw(&ret, sizeof(ret));
    return ret;
}

// Returns before touching version for "ggml", so the caller's value stays as it was. "ggjt"
// versions 1 to 3 map to 2 to 4.
int llama_v3_read_file_generation(llama_v3_file & file, uint32_t & magic, uint32_t & version) {
    magic = file.read_u32();
    if (magic == LLAMA_V3_FILE_MAGIC_GGML) {
        return 0;
    }
    version = file.read_u32();
    if (magic == LLAMA_V3_FILE_MAGIC_GGMF) {
        return version == 1 ? 1 : -1;
    }
    if (magic == LLAMA_V3_FILE_MAGIC_GGJT && version >= 1 && version <= 3) {
        return int(version) + 1;
    }
    return -1;
}

std::string llama_v3_file::read_string(uint32_t len) {
    // A length the file cannot back is a short read, refused before the allocation it would need.
    const size_t pos = tell();
    // Testing pos first keeps size - pos from wrapping. With size 100 and pos 90, a len of 10
    // passes and 11 is refused.
    if (pos > size || len > size - pos) {
        throw std::runtime_error("unexpectedly reached end of file");
    }
    std::vector<char> chars(len);
    read_raw(chars.data(), len);
    return std::string(chars.data(), len);
}

void llama_v3_file::write_raw(const void * ptr, size_t len) {
    if (len == 0) {
        return;
    }
    errno = 0;
    // Success may only mean the bytes reached the stream's buffer, so a full disk can first show
    // up in flush or seek.
    const size_t ret = std::fwrite(ptr, len, 1, fp);
    if (ret != 1) {
        throw std::runtime_error(llama_v3_format("write error: %s", strerror(errno)));
    }
}

void llama_v3_file::write_u32(uint32_t val) { write_raw(&val, sizeof(val)); }

void llama_v3_file::flush() {
    errno = 0;
    if (std::fflush(fp) != 0) {
        throw std::runtime_error(llama_v3_format("write error: %s", strerror(errno)));
    }
}

// ---------------------------------------------------------------------------------------------
// Mapping

llama_v3_mmap::llama_v3_mmap(llama_v3_file * file, size_t prefetch, bool numa) {
    size = file->size;
    const int fd = fileno(file->fp);
    int flags = MAP_SHARED;
    if (numa) {
        prefetch = 0; // pages should land on the node that touches them first
    }
    if (prefetch >= file->size) {
        flags |= MAP_POPULATE;
    }
    // An empty file cannot be mapped; it has nothing to hand out either.
    if (size == 0) {
        return;
    }
    // The mapping stays valid after the file is closed, so it does not depend on the
    // llama_v3_file's lifetime.
    addr = mmap(nullptr, file->size, PROT_READ, flags, fd, 0);
    if (addr == MAP_FAILED) {
        addr = nullptr;
        throw std::runtime_error(llama_v3_format("mmap failed: %s", strerror(errno)));
    }
    if (prefetch > 0) {
        if (madvise(addr, std::min(file->size, prefetch), MADV_WILLNEED)) {
            fprintf(stderr, "warning: madvise(.., MADV_WILLNEED) failed: %s\n", strerror(errno));
        }
    }
    if (numa) {
        if (madvise(addr, file->size, MADV_RANDOM)) {
            fprintf(stderr, "warning: madvise(.., MADV_RANDOM) failed: %s\n", strerror(errno));
        }
    }
}

// Widens the range to whole pages, since protection works per page. With 4096-byte pages, an
// offset of 5000 and a len of 100 cover 4096 up to 8192. Neighbouring bytes on those pages become
// private too, and calling again keeps earlier edits because the current bytes are copied.
void llama_v3_mmap::make_writable(void * ptr, size_t len) {
    const uintptr_t page = (uintptr_t) sysconf(_SC_PAGESIZE);
    const uintptr_t begin = (uintptr_t) ptr & ~(page - 1);
    const uintptr_t end = ((uintptr_t) ptr + len + page - 1) & ~(page - 1);
    LLAMA_V3_UTIL_ASSERT(begin >= (uintptr_t) addr && (uintptr_t) ptr + len <= (uintptr_t) addr + size);
    // The bytes must be saved before the next call, because MAP_FIXED discards the old pages at
    // that address.
    std::vector<uint8_t> bytes((const uint8_t *) begin, (const uint8_t *) end);
    void * pages = mmap((void *) begin, end - begin, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
                        -1, 0);
    if (pages == MAP_FAILED) {
        throw std::runtime_error(llama_v3_format("mmap failed: %s", strerror(errno)));
    }
    memcpy(pages, bytes.data(), bytes.size());
}

llama_v3_mmap::~llama_v3_mmap() {
    if (addr) {
        // One call over the whole range also releases any pages make_writable replaced.
        munmap(addr, size);
    }
}

// ---------------------------------------------------------------------------------------------
// Memory lock

static size_t llama_v3_page_size() { return (size_t) sysconf(_SC_PAGESIZE); }

llama_v3_mlock::~llama_v3_mlock() {
    if (size) {
        if (munlock(addr, size)) {
            fprintf(stderr, "warning: failed to munlock buffer: %s\n", strerror(errno));
        }
    }
}

void llama_v3_mlock::init(void * ptr) {
    // A lock is bound to one region for its lifetime, so a second init aborts.
    LLAMA_V3_UTIL_ASSERT(addr == NULL && size == 0);
    addr = ptr;
}

void llama_v3_mlock::grow_to(size_t target_size) {
    LLAMA_V3_UTIL_ASSERT(addr);
    if (lock_failed) {
        return;
    }
    const size_t granularity = llama_v3_page_size();
    // Up to the end of the page that holds the target's last byte: the region need not start on a
    // page boundary (the weight buffer), and rounding the byte count alone would lock past its end.
    if (target_size > 0) {
        const uintptr_t start = (uintptr_t) addr;
        // With 4096-byte pages, a start at 4112 and a target of 100 end at 8192, giving 4080
        // bytes. A later target of 4000 rounds to the same 4080 and returns without a system call.
        target_size = ((start + target_size + granularity - 1) & ~(uintptr_t) (granularity - 1)) - start;
    }
    if (target_size <= size) {
        return;
    }
    const size_t len = target_size - size;
    if (mlock((uint8_t *) addr + size, len)) {
        // Saved at once, since getrlimit may overwrite errno before the warning is printed.
        const int err = errno;
        const char * suggestion = "";
        struct rlimit lock_limit;
        if (err == ENOMEM && !getrlimit(RLIMIT_MEMLOCK, &lock_limit) &&
            lock_limit.rlim_max <= lock_limit.rlim_cur + len) {
            suggestion = "Try increasing RLIMIT_MLOCK ('ulimit -l' as root).\n";
        }
        fprintf(stderr, "warning: failed to mlock %zu-byte buffer (after previously locking %zu bytes): %s\n%s", len,
                size, strerror(err), suggestion);
        lock_failed = true;
        return;
    }
    // Advances only after mlock succeeds, so the destructor unlocks exactly what was locked and
    // the next growth starts where this one ended.
    size = target_size;
}

// ---------------------------------------------------------------------------------------------
// Buffer

void llama_v3_buffer::resize(size_t n) {
    delete[] addr;
    // Cleared before allocating, so if new throws the buffer is validly empty and the destructor
    // does not free the old bytes twice.
    addr = nullptr;
    size = 0;
    addr = new uint8_t[n];
    size = n;
}
