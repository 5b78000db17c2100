// Read-only shared mappings of whole model files, and memory locks that grow with the data
// bound into them. A mapping can give back page ranges no tensor uses; it remembers what is
// still mapped so that nothing is unmapped twice.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

struct llama_file;

struct llama_mmap {
    void * addr;
    size_t size;

    // Half-open byte ranges [first, last) still mapped; (0, size) after creation.
    std::vector<std::pair<size_t, size_t>> mapped_ranges;

    // prefetch: bytes to read ahead (0 none; SIZE_MAX the whole file). numa: advise random
    // access instead of read-ahead. Fails with "mmap failed: %s".
    llama_mmap(llama_file * file, size_t prefetch = (size_t) -1, bool numa = false);
    ~llama_mmap();

    llama_mmap(const llama_mmap &) = delete;
    llama_mmap & operator=(const llama_mmap &) = delete;

    // Gives back the whole pages inside [first, last).
    void unmap_fragment(size_t first, size_t last);
};

struct llama_mlock {
    void * addr = nullptr;
    size_t size = 0; // bytes locked from addr, up to a page boundary
    bool   lock_failed = false;

    llama_mlock() = default;
    ~llama_mlock();

    llama_mlock(const llama_mlock &) = delete;
    llama_mlock & operator=(const llama_mlock &) = delete;

    void init(void * ptr);

    // Locks more of the region so that at least target bytes from addr are locked. After the
    // first failure (one warning) nothing more is tried.
    void extend_to(size_t target);

    // The region's first n bytes are gone (given back with their mapping, which unlocked them):
    // the lock now starts after them, so that unlocking does not meet the hole.
    void drop_front(size_t n);

private:
    bool lock_range(void * ptr, size_t len);
};

using llama_mmaps  = std::vector<std::unique_ptr<llama_mmap>>;
using llama_mlocks = std::vector<std::unique_ptr<llama_mlock>>;

size_t llama_page_size();
