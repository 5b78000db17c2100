/*
 * Installs a hook that fails chosen requests: one whose size equals the armed size, or the one
 * that brings a countdown to zero; either setting fires once.
 */
#include "failing_allocation.h"

#include "failing-new.h"

std::atomic<size_t> speech_failing::next_of_size{ 0 };
std::atomic<long>   speech_failing::nth_request{ 0 };

namespace {

bool fails(size_t size) {
    // The exchange overwrites its first argument on a mismatch.
    size_t armed = size;
    if (speech_failing::next_of_size.compare_exchange_strong(armed, 0)) {
        return true;
    }
    long left = speech_failing::nth_request.load();
    while (left > 0) {
        if (speech_failing::nth_request.compare_exchange_weak(left, left - 1)) {
            return left == 1;
        }
    }
    return false;
}

const bool g_is_installed = failing_new::install(fails);

} // namespace

bool speech_failing::is_installed() {
    return g_is_installed;
}
