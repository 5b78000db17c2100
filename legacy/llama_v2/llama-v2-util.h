// The llama_v2 engine's lowest layer, the v3 engine's file tools on the v2 tensor library: an
// exactly-reading stdio file, a read-only mapping that is always populated, a memory lock that grows
// page by page, an owned byte buffer, and the byte size of a tensor. The file tools raise runtime
// errors; the size's overflow is raised as a plain text value, the engine's own failure kind.
#pragma once

#include "ggml_v2.h"
#include "llama-v3-util.h" // llama_v3_format and the shape printer, shared by both engines

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

[[noreturn]] void llama_v2_assert_fail(const char * file, int line, const char * cond);

// Reported with the engine's own source names, so a failure reads the same wherever it is built.
// (The condition is stringified here, before NULL and friends expand.)
#define LLAMA_V2_ASSERT_AT(src, x, text)                \
    do {                                                \
        if (!(x)) {                                     \
            llama_v2_assert_fail(src, __LINE__, text);  \
        }                                               \
    } while (0)

#define LLAMA_V2_UTIL_ASSERT(x) LLAMA_V2_ASSERT_AT("./otherarch/llama_v2-util", x, #x)
#define LLAMA_V2_ASSERT(x)      LLAMA_V2_ASSERT_AT("./otherarch/llama_v2", x, #x)

// Bytes of a tensor: block bytes x every dimension / block size, in 64 bits; a product that does not
// fit raises the text "overflow multiplying ...".
size_t llama_v2_calc_tensor_size(const std::vector<uint32_t> & ne, enum ggml_v2_type type);

// The file tools behave as the v3 engine's: the file, the lock and the buffer are the v3 ones with the
// engine's own assertion texts; only the mapping differs (always populated, no NUMA handling).
struct llama_v2_file : llama_v3_file {
    using llama_v3_file::llama_v3_file;

    size_t tell() const;
    void seek(size_t offset, int whence);
    // Bytes after the current position.
    size_t bytes_left() const;
};

struct llama_v2_mmap {
    void * addr = nullptr;
    size_t size = 0;

    // The whole file, populated at once; prefetch adds WILLNEED advice over all of it.
    llama_v2_mmap(llama_v2_file * file, bool prefetch = true);
    ~llama_v2_mmap();
    llama_v2_mmap(const llama_v2_mmap &) = delete;
    llama_v2_mmap & operator=(const llama_v2_mmap &) = delete;
};

struct llama_v2_mlock : llama_v3_mlock {
    void init(void * ptr);
    // Locks up to target (rounded up to whole pages); after one refusal it stops trying.
    void grow_to(size_t target_size);
};

struct llama_v2_buffer : llama_v3_buffer {};
