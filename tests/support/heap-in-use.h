// Bytes the process's heap holds for live allocations, for tests that a call repeated many times
// keeps nothing per call. Under AddressSanitizer its allocator answers (the C library's arena
// statistics then see nothing); otherwise the C library's.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
inline size_t heap_in_use_bytes() {
    return __sanitizer_get_current_allocated_bytes();
}
#else
#include <malloc.h>
inline size_t heap_in_use_bytes() {
    return mallinfo2().uordblks;
}
#endif
