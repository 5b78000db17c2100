// The rule of failing_allocation.h, installed once for the whole program.
#include "failing_allocation.h"

#include "failing-new.h"

std::atomic<size_t> failing_allocation::armed_size{ 0 };
thread_local bool   failing_allocation::is_thread_spared = false;

namespace {

bool fails(size_t size) {
    size_t armed = size;
    return size != 0 && !failing_allocation::is_thread_spared &&
           failing_allocation::armed_size.compare_exchange_strong(armed, 0);
}

[[maybe_unused]] const bool g_fails_installed = failing_new::install(fails);

} // namespace
