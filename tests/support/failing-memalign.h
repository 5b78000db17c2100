// The posix_memalign of the programs that show a backend buffer the host refuses
// (support/failing-memalign.cpp): requests of one alignment are counted, and the one an armed
// count away fails. The sanitizers keep posix_memalign for themselves; there nothing fails.
#pragma once

#include <atomic>
#include <cstddef>

namespace failing_memalign {

// Requests of this alignment are counted and may fail (the CPU backend's buffers ask for 32).
constexpr size_t k_counted_alignment = 32;

// Counted requests so far.
extern std::atomic<long> n_requests;

// The counted request this many requests from now fails (1: the next one); 0 arms nothing. Back
// at 0 once it failed.
extern std::atomic<long> nth_request;

// False where requests are never counted.
bool is_installed();

} // namespace failing_memalign
