// The llama_v2 engine's file, mapping and locking primitives: the v3 engine's with this engine's
// assertion texts, and a mapping of its own.
#include "llama-v2-util.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <sys/mman.h>

void llama_v2_assert_fail(const char * file, int line, const char * cond) {
    fflush(stdout);
    fprintf(stderr, "LLAMA_V2_ASSERT: %s:%d: %s\n", file, line, cond);
    abort();
}

size_t llama_v2_calc_tensor_size(const std::vector<uint32_t> & ne, enum ggml_v2_type type) {
    size_t size = ggml_v2_type_size(type);
    for (uint32_t dim : ne) {
        size_t product;
        if (__builtin_mul_overflow(size, (size_t) dim, &product)) {
            throw llama_v3_format("overflow multiplying %llu * %llu", (unsigned long long) size,
                                  (unsigned long long) dim);
        }
        size = product;
    }
    return size / ggml_v2_blck_size(type);
}

// ---------------------------------------------------------------------------------------------
// File

size_t llama_v2_file::tell() const {
    const long ret = std::ftell(fp);
    LLAMA_V2_UTIL_ASSERT(ret != -1);
    return (size_t) ret;
}

void llama_v2_file::seek(size_t offset, int whence) {
    errno = 0;
    const int ret = std::fseek(fp, (long) offset, whence);
    // a seek first writes out what the stream holds: that failing (a full disk) is a write error
    if (ret != 0 && ferror(fp)) {
        throw std::runtime_error(llama_v3_format("write error: %s", strerror(errno)));
    }
    LLAMA_V2_UTIL_ASSERT(ret == 0);
}

size_t llama_v2_file::bytes_left() const {
    const size_t pos = tell();
    return pos < size ? size - pos : 0;
}

// ---------------------------------------------------------------------------------------------
// Mapping

llama_v2_mmap::llama_v2_mmap(llama_v2_file * file, bool prefetch) {
    size = file->size;
    // An empty file cannot be mapped; it has nothing to hand out either.
    if (size == 0) {
        return;
    }
    addr = mmap(nullptr, size, PROT_READ, MAP_SHARED | MAP_POPULATE, fileno(file->fp), 0);
    if (addr == MAP_FAILED) {
        addr = nullptr;
        throw std::runtime_error(llama_v3_format("mmap failed: %s", strerror(errno)));
    }
    if (prefetch && madvise(addr, size, MADV_WILLNEED)) {
        fprintf(stderr, "warning: madvise(.., MADV_WILLNEED) failed: %s\n", strerror(errno));
    }
}

llama_v2_mmap::~llama_v2_mmap() {
    if (addr) {
        munmap(addr, size);
    }
}

// ---------------------------------------------------------------------------------------------
// Memory lock

void llama_v2_mlock::init(void * ptr) {
    LLAMA_V2_UTIL_ASSERT(this->addr == NULL && this->size == 0);
    llama_v3_mlock::init(ptr);
}

void llama_v2_mlock::grow_to(size_t target_size) {
    LLAMA_V2_UTIL_ASSERT(addr);
    llama_v3_mlock::grow_to(target_size);
}
