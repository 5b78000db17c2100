// The engine test program's rule for operator new (support/failing-new.h): one request of an armed
// size fails, on any thread but those that spare themselves. AddressSanitizer keeps operator new
// for itself, so tests that arm it skip there.
#pragma once

#include <atomic>
#include <cstddef>

namespace failing_allocation {

// The size whose next request throws std::bad_alloc; 0 once that request came (or when disarmed).
extern std::atomic<size_t> armed_size;
// Set on a thread whose requests never fail (the test's own, while workers are meant to fail).
extern thread_local bool is_thread_spared;

} // namespace failing_allocation
