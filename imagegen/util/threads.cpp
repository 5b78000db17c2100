// Thread-count cap (see threads.h).
#include "util/threads.h"

#include "util/log.h"

#include <algorithm>
#include <cstdint>
#include <thread>

// Caps a thread count by the machine: 8 hardware threads turn 100 into 32 and leave 20, while an
// unknown hardware count is taken as 1.
int sd_capped_thread_count(int requested) {
    const int64_t hardware = std::max(1u, std::thread::hardware_concurrency());
    const int     cap      = (int) std::min<int64_t>(4 * hardware, 1024);
    if (requested <= cap) {
        return requested;
    }
    log_message("using %d threads instead of %d (this machine runs %d at once)", cap, requested, (int) hardware);
    return cap;
}
