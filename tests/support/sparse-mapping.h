// Large ranges of address space that take little memory, for inputs past 2^31 elements or bytes
// without allocating them. sparse_mapping: zero-filled, memory only where touched (tensors whose
// strides span gigabytes but whose few elements fit in a handful of pages). repeated_mapping: one
// small block of chosen bytes seen again and again, back to back (a scan over gigabytes of the
// same values). ok() is false where the system refuses the range; a test then skips.
#pragma once

#include <cstddef>

#include <sys/mman.h>
#include <unistd.h>

// The range both kinds own: unmapped with them.
struct mapped_range {
    char * base = nullptr;
    size_t bytes = 0;

    explicit mapped_range(size_t n) : bytes(n) {}
    ~mapped_range() {
        if (base != nullptr) {
            munmap(base, bytes);
        }
    }
    mapped_range(const mapped_range &) = delete;
    mapped_range & operator=(const mapped_range &) = delete;

    bool ok() const { return base != nullptr; }
};

struct sparse_mapping : mapped_range {
    explicit sparse_mapping(size_t n) : mapped_range(n) {
        void * p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        base = p == MAP_FAILED ? nullptr : static_cast<char *>(p);
    }
};

struct repeated_mapping : mapped_range {
    // `block` (a multiple of the page size) repeated `copies` times; fill(p) writes its bytes.
    template <class Fill> repeated_mapping(size_t block, size_t copies, Fill && fill) : mapped_range(block * copies) {
        const int fd = memfd_create("repeated_mapping", 0);
        if (fd < 0) {
            return;
        }
        void * range = ftruncate(fd, (off_t) block) == 0
                           ? mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)
                           : MAP_FAILED;
        bool mapped = range != MAP_FAILED;
        for (size_t i = 0; mapped && i < copies; ++i) {
            void * at = static_cast<char *>(range) + i * block;
            mapped = mmap(at, block, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) == at;
        }
        close(fd);
        if (!mapped) {
            if (range != MAP_FAILED) {
                munmap(range, bytes);
            }
            return;
        }
        base = static_cast<char *>(range);
        fill(base); // every copy shows the same bytes
    }
};
