// The CPU buffer's block: all of its size lies after its base. CPU buffers large enough to hold
// whole 2 MiB pages ask the system for such pages over them (a product streams its weights; 4 KiB
// pages cost it a TLB miss and a prefetcher restart per page). Read from the process's own memory
// map: the advice shows there as the "hg" flag of the mapping that holds the address.
#include "ggml-backend.h"
#include "backend/ggml-backend-impl.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

bool has_transparent_huge_pages() {
    std::ifstream f("/sys/kernel/mm/transparent_hugepage/enabled");
    return f.good();
}

// The VmFlags line of the mapping of /proc/self/smaps that contains `address`.
std::string flags_of_mapping(uintptr_t address) {
    std::ifstream smaps("/proc/self/smaps");
    std::string   line;
    bool          is_inside = false;
    while (std::getline(smaps, line)) {
        uintptr_t begin = 0, end = 0;
        char      dash  = 0;
        std::istringstream head(line);
        if (head >> std::hex >> begin >> dash >> end && dash == '-') {
            is_inside = begin <= address && address < end;
            continue;
        }
        if (is_inside && line.rfind("VmFlags:", 0) == 0) {
            return line + " ";
        }
    }
    return "";
}

TEST(CpuBuffer, LargeBuffersAskForHugePages) {
    if (!has_transparent_huge_pages()) {
        GTEST_SKIP() << "this kernel has no transparent huge pages";
    }
    const size_t huge = (size_t) 2 << 20;
    ggml_backend_buffer_t large = ggml_backend_buft_alloc_buffer(ggml_backend_cpu_buffer_type(), 8 * huge);
    ASSERT_NE(large, nullptr);
    // The middle of the block lies inside its whole 2 MiB pages.
    const uintptr_t middle = (uintptr_t) ggml_backend_buffer_get_base(large) + 4 * huge;
    EXPECT_NE(flags_of_mapping(middle).find(" hg "), std::string::npos) << flags_of_mapping(middle);
    ggml_backend_buffer_free(large);
}

// A buffer's size counts from its base: the graph allocator keeps a buffer whose size covers its
// plan and places tensors up to base + size. Blocks of many sizes (the heap hands some out off a
// 32-byte boundary) must hold all of those bytes.
TEST(CpuBuffer, EveryByteFromTheBaseToTheSizeIsInsideTheBlock) {
    for (size_t size = 0; size <= 64 * 32; size += 32) {
        ggml_backend_buffer_t buffer = ggml_backend_buft_alloc_buffer(ggml_backend_cpu_buffer_type(), size);
        ASSERT_NE(buffer, nullptr);
        char * base = static_cast<char *>(ggml_backend_buffer_get_base(buffer));
        const size_t n = ggml_backend_buffer_get_size(buffer);
        EXPECT_EQ((uintptr_t) base % 32, 0u);
        EXPECT_LE(base + n, static_cast<char *>(buffer->context) + buffer->size) << "asked for " << size;
        memset(base, 0x5a, n);
        ggml_backend_buffer_free(buffer);
    }
}

} // namespace
