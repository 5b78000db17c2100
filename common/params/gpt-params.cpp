// Construction of the general parameter record: everything but the thread count is a member
// default; the thread count asks the core counter, which may pin this thread briefly.

#include "gpt-params.h"

#include "cpu/cpu-cores.h"

#include <sys/mman.h>
#include <unistd.h>

gpt_params::gpt_params() : n_threads(cpu_get_num_math()) {}

bool gpt_params_supports_mlock() {
#if defined(_POSIX_MEMLOCK_RANGE)
    return true;
#else
    return false;
#endif
}

bool gpt_params_supports_mmap() {
#if defined(_POSIX_MAPPED_FILES)
    return true;
#else
    return false;
#endif
}
