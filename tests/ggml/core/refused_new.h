// The core test program's rule for operator new (support/failing-new.h): every request fails while
// is_refused is set, so a test can show that a C function turns a refused allocation into its
// failure value. AddressSanitizer keeps operator new for itself, so such tests skip there.
#pragma once

#include <atomic>

namespace refused_new {

extern std::atomic<bool> is_refused;

} // namespace refused_new
