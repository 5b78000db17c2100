// The thread count of one evaluation (see threads.h).
#include "util/threads.h"

#include "adapter-state.h"

#include "ggml-cpu.h"

int32_t GetThreadsToUse(bool batch_mode) {
    if (adapter_params == nullptr) {
        return 1;
    }
    if (!batch_mode) {
        return adapter_params->n_threads;
    }
    return ggml_cpu_has_gpublas() ? adapter_params->n_threads_batch : 1;
}
