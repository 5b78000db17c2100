// A rule for the failing operator new (failing-new.h) shared by the programs that link it: a
// request of one armed size, or the request an armed count of requests away, throws
// std::bad_alloc once. Under AddressSanitizer the rule is never asked and nothing fails.
#pragma once

#include <atomic>
#include <cstddef>

namespace failing_requests {

// The next request of exactly this many bytes fails; 0 arms nothing. Back at 0 once one failed.
extern std::atomic<size_t> next_of_size;

// The request this many requests from now fails (1: the next one); 0 arms nothing. Back at 0 once
// it failed.
extern std::atomic<long> nth_request;

// False where the rule is never asked.
bool is_installed();

} // namespace failing_requests
