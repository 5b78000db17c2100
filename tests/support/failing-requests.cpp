/*
 * Decides for each nonzero operator new request whether it fails, from settings that tests arm:
 * the thread filters come first, then refusing all, then the armed sizes, then the count.
 */
#include "failing-requests.h"

#include "failing-new.h"

std::atomic<size_t> failing_requests::next_of_size{ 0 };
std::atomic<size_t> failing_requests::after_size{ 0 };
std::atomic<long>   failing_requests::nth_request{ 0 };
std::atomic<bool>   failing_requests::is_refusing_all{ false };
std::atomic<bool>   failing_requests::keeps_refusing{ false };
thread_local bool   failing_requests::is_thread_spared = false;
std::atomic<std::thread::id> failing_requests::only_thread{};

namespace {

bool fails(size_t size) {
    if (failing_requests::is_thread_spared) {
        return false;
    }
    const std::thread::id only = failing_requests::only_thread.load();
    if (only != std::thread::id() && only != std::this_thread::get_id()) {
        return false;
    }
    if (failing_requests::is_refusing_all.load()) {
        return true;
    }
    size_t after = size;
    if (failing_requests::after_size.load() != 0) {
        // Clears after_size only when this request has that size. The request itself is not
        // compared with next_of_size, so with 64 in both, the second request of 64 bytes takes the
        // size failure.
        failing_requests::after_size.compare_exchange_strong(after, 0);
    } else {
        size_t armed = size;
        if (failing_requests::next_of_size.compare_exchange_strong(armed, 0)) {
            return true;
        }
    }
    long left = failing_requests::nth_request.load();
    while (left > 0) {
        if (failing_requests::nth_request.compare_exchange_weak(left, left - 1)) {
            // left still holds the count before this step, so 1 marks the request to refuse.
            if (left == 1 && failing_requests::keeps_refusing.load()) {
                failing_requests::is_refusing_all = true;
            }
            return left == 1;
        }
    }
    return false;
}

// Installs the rule during static initialisation; earlier requests are not asked about.
const bool g_is_installed = failing_new::install(fails);

} // namespace

bool failing_requests::is_installed() {
    return g_is_installed;
}
