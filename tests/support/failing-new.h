// The operator new of the test programs that show failed allocations (support/failing-new.cpp):
// it asks the rule its program installs whether a request fails, so paths that must turn a failed
// allocation into a return code can be shown one. AddressSanitizer keeps operator new for itself;
// there the rule is never asked.
#pragma once

#include <cstddef>

namespace failing_new {

// True: the request of that many bytes (one or more) throws std::bad_alloc.
using rule = bool (*)(std::size_t size);

// One rule a program, installed by a static initialiser; false where the rule is never asked.
bool install(rule r);

} // namespace failing_new
