// The v3 engine's lowest layer: an exactly-reading stdio file, a read-only mapping of it with
// prefetch advice, a memory lock that grows page by page, an owned byte buffer, the formatter of
// every error text, and the byte size of a tensor from its dimensions. Failures are runtime errors;
// broken invariants fire LLAMA_V3_ASSERT.
#pragma once

#include "ggml_v3.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

[[noreturn]] void llama_v3_assert_fail(const char * file, int line, const char * cond);

#define LLAMA_V3_ASSERT(x)                                      \
    do {                                                        \
        if (!(x)) {                                             \
            llama_v3_assert_fail(__FILE__, __LINE__, #x);       \
        }                                                       \
    } while (0)

// The file, mapping, lock and formatter checks are reported with the engine's own source name for
// that layer, so a failure reads the same wherever it is built.
#define LLAMA_V3_UTIL_ASSERT(x)                                             \
    do {                                                                    \
        if (!(x)) {                                                         \
            llama_v3_assert_fail("./otherarch/llama-util", __LINE__, #x);   \
        }                                                                   \
    } while (0)

// printf into a std::string (the text of every error the engine raises).
std::string llama_v3_format(const char * fmt, ...) __attribute__((format(printf, 1, 2)));

// Bytes of a tensor of these dimensions: block bytes x every dimension / block size, in 64 bits,
// raising "overflow multiplying ..." when a product does not fit.
size_t llama_v3_calc_tensor_size(const std::vector<uint32_t> & ne, enum ggml_v3_type type);

// "%5u x %5u ..." of a shape, for the loader's messages.
std::string llama_v3_format_tensor_shape(const std::vector<uint32_t> & ne);

// True when `path` exists and is no regular file (a pipe, a device, a directory): such a file
// cannot be measured by seeking, and opening a pipe with no writer waits for one.
bool llama_v3_is_irregular_file(const char * path);

// True when both paths exist and name the same file (the same device and inode, whatever the links):
// a writer opening one would truncate what a reader of the other is still to read.
bool llama_v3_is_same_file(const char * a, const char * b);

struct llama_v3_file {
    FILE * fp = nullptr;
    size_t size = 0;

    llama_v3_file(const char * fname, const char * mode);
    ~llama_v3_file();
    llama_v3_file(const llama_v3_file &) = delete;
    llama_v3_file & operator=(const llama_v3_file &) = delete;

    size_t tell() const;
    // Throws "write error: %s" when the buffered bytes it writes out first do not reach the file.
    void seek(size_t offset, int whence);

    void read_raw(void * ptr, size_t len);
    uint32_t read_u32();
    std::string read_string(uint32_t len);

    void write_raw(const void * ptr, size_t len);
    void write_u32(uint32_t val);
    // Pushes the buffered bytes to the file: a write failing here (a full disk) is no less a
    // failure than one inside write_raw. Throws "write error: %s".
    void flush();
};

// The generation a model file's first words name, counted as both engines count their file
// versions (0 "ggml", 1 "ggmf" v1, 2 to 4 "ggjt" v1 to v3), or -1 for a pair neither reads. Reads
// the magic and, but for "ggml", the version word.
int llama_v3_read_file_generation(llama_v3_file & file, uint32_t & magic, uint32_t & version);

struct llama_v3_mmap {
    void * addr = nullptr;
    size_t size = 0;

    // prefetch: bytes the caller will touch from the start (the whole file populates the mapping);
    // numa: no prefetch, random-access advice over the whole mapping.
    llama_v3_mmap(llama_v3_file * file, size_t prefetch, bool numa);
    ~llama_v3_mmap();

    // Gives the pages holding [ptr, ptr + len) private, writable copies of their bytes (the file is
    // never written); raises "mmap failed: ..." when the system refuses.
    void make_writable(void * ptr, size_t len);
    llama_v3_mmap(const llama_v3_mmap &) = delete;
    llama_v3_mmap & operator=(const llama_v3_mmap &) = delete;
};

struct llama_v3_mlock {
    void * addr = nullptr;
    size_t size = 0;
    bool lock_failed = false;

    llama_v3_mlock() = default;
    ~llama_v3_mlock();
    llama_v3_mlock(const llama_v3_mlock &) = delete;
    llama_v3_mlock & operator=(const llama_v3_mlock &) = delete;

    void init(void * ptr);
    // Locks up to target (rounded up to whole pages); after one refusal it stops trying.
    void grow_to(size_t target_size);
};

struct llama_v3_buffer {
    uint8_t * addr = nullptr;
    size_t size = 0;

    llama_v3_buffer() = default;
    ~llama_v3_buffer() { delete[] addr; }
    llama_v3_buffer(const llama_v3_buffer &) = delete;
    llama_v3_buffer & operator=(const llama_v3_buffer &) = delete;

    // Replaces the bytes by n uninitialised ones.
    void resize(size_t n);
};
