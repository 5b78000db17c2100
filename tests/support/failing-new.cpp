/*
 * Replaces the global operator new and delete with malloc and free, asking the installed rule
 * about each nonzero request first; under AddressSanitizer all that remains is an install that
 * returns false.
 */
#include "failing-new.h"

#include <atomic>
#include <cstdlib>
#include <new>

#if !defined(__SANITIZE_ADDRESS__)
namespace {
// Constant-initialised, so an operator new that runs before install reads null and asks no rule.
std::atomic<failing_new::rule> g_rule{ nullptr };
} // namespace

bool failing_new::install(rule r) {
    g_rule.store(r);
    return true;
}

void * operator new(size_t size) {
    const failing_new::rule r = g_rule.load(std::memory_order_relaxed);
    if (size != 0 && r != nullptr && r(size)) {
        throw std::bad_alloc();
    }
    if (void * p = std::malloc(size != 0 ? size : 1)) {
        return p;
    }
    throw std::bad_alloc();
}

// The pair is malloc and free; GCC sees only the names once they are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void * p) noexcept { std::free(p); }
void operator delete(void * p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
#else
bool failing_new::install(rule) { return false; }
#endif
