/*
 * Replaces the C library's posix_memalign with one built on aligned_alloc, which counts the
 * requests of one alignment and counts an armed number down to a refusal; under the sanitizers the
 * replacement is left out.
 */
#include "failing-memalign.h"

#include <cerrno>
#include <cstdlib>

std::atomic<long> failing_memalign::n_requests{ 0 };
std::atomic<long> failing_memalign::nth_request{ 0 };

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
bool failing_memalign::is_installed() { return true; }

extern "C" int posix_memalign(void ** out, size_t alignment, size_t size) noexcept {
    if (alignment == 0 || (alignment & (alignment - 1)) != 0 || alignment % sizeof(void *) != 0) {
        return EINVAL;
    }
    if (alignment == failing_memalign::k_counted_alignment) {
        failing_memalign::n_requests++;
        long n = failing_memalign::nth_request.load();
        // A failed exchange reloads n, so concurrent requests each take their own step: armed with
        // 2, the first leaves 1 and passes, the second leaves 0 and fails.
        while (n > 0 && !failing_memalign::nth_request.compare_exchange_weak(n, n - 1)) {
        }
        if (n == 1) {
            return ENOMEM;
        }
    }
    // aligned_alloc wants a whole number of alignments; free releases its blocks.
    const size_t whole = size == 0 ? alignment : (size + alignment - 1) / alignment * alignment;
    // Rounding up wraps around for a size near SIZE_MAX.
    if (whole < size) {
        return ENOMEM;
    }
    void * p = aligned_alloc(alignment, whole);
    if (p == nullptr) {
        return ENOMEM;
    }
    *out = p;
    return 0;
}
#else
bool failing_memalign::is_installed() { return false; }
#endif
