// A large range of zero-filled address space that takes memory only where it is touched, for
// tensors whose strides span gigabytes but whose few elements fit in a handful of pages: offsets
// past 2^31 bytes are exercised without allocating them. ok() is false where the system refuses
// the range; a test then skips.
#pragma once

#include <cstddef>

#include <sys/mman.h>

struct sparse_mapping {
    char * base = nullptr;
    size_t bytes = 0;

    explicit sparse_mapping(size_t n) : bytes(n) {
        void * p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        base = p == MAP_FAILED ? nullptr : static_cast<char *>(p);
    }
    ~sparse_mapping() {
        if (base != nullptr) {
            munmap(base, bytes);
        }
    }
    sparse_mapping(const sparse_mapping &) = delete;
    sparse_mapping & operator=(const sparse_mapping &) = delete;

    bool ok() const { return base != nullptr; }
};
