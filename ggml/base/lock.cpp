// The library-wide spin lock.
#include "ggml-base.h"

#include <atomic>
#include <sched.h>

static std::atomic<bool> g_lock{false};

void ggml_critical_section_start(void) {
    // Acquire pairs with the unlocking release, exposing the previous holder's writes; a nested
    // start by the holder spins forever.
    while (g_lock.exchange(true, std::memory_order_acquire)) {
        sched_yield();
    }
}

void ggml_critical_section_end(void) {
    g_lock.exchange(false, std::memory_order_release);
}
