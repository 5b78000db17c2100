// The one rule for the failing operator new (failing-new.h) of the programs that link it: a request
// of an armed size, the request an armed count away, or every request while refusing, throws
// std::bad_alloc. Under AddressSanitizer the rule is never asked and nothing fails.
#pragma once

#include <atomic>
#include <cstddef>
#include <new>
#include <thread>

namespace failing_requests {

// The next request of exactly this many bytes fails; 0 arms nothing. Back at 0 once one failed.
extern std::atomic<size_t> next_of_size;

// While nonzero, next_of_size waits for a request of this many bytes, which sets this back to 0:
// a failure at one chosen step of a run.
extern std::atomic<size_t> after_size;

// The request this many requests from now fails (1: the next one); 0 arms nothing. Back at 0 once
// it failed.
extern std::atomic<long> nth_request;

// Every request fails while set.
extern std::atomic<bool> is_refusing_all;

// While set, the failure nth_request arms does not pass: from that request on every request
// fails (is_refusing_all is set), as when memory runs out part-way.
extern std::atomic<bool> keeps_refusing;

// While set, only this thread's requests fail: a test aiming at one request of its own thread is
// not misled by a worker asking for the same size at that moment.
extern std::atomic<std::thread::id> only_thread;

// Set on a thread whose requests never fail (the test's own, while workers are meant to fail).
extern thread_local bool is_thread_spared;

// False where the rule is never asked.
bool is_installed();

// What became of a call made with one request refused (refuse_next_on_this_thread).
struct refusal {
    bool was_refused = false; // the request was made, and failed
    bool has_thrown  = false; // std::bad_alloc left the call
};

// Calls call() with the next request of `size` bytes from this thread failing; disarmed after.
template <typename Call>
refusal refuse_next_on_this_thread(size_t size, Call && call) {
    refusal r;
    only_thread  = std::this_thread::get_id();
    next_of_size = size;
    try {
        call();
    } catch (const std::bad_alloc &) {
        r.has_thrown = true;
    }
    r.was_refused = next_of_size == 0;
    next_of_size  = 0;
    only_thread   = std::thread::id();
    return r;
}

} // namespace failing_requests
