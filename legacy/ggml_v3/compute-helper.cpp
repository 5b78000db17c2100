// The process-wide work area behind qlfn_graph_compute_helper.
#include "ggml_v3-compute-helper.h"

#include <cstdint>
#include <cstdlib>

namespace {

struct work_area {
    uint8_t * data       = nullptr;
    size_t    size_bytes = 0;
};

// Never released: every legacy evaluation of the process reuses it.
work_area g_work;

}  // namespace

bool qlfn_graph_compute_helper(struct ggml_v3_cgraph * graph, int n_threads) {
    struct ggml_v3_cplan plan = ggml_v3_graph_plan(graph, n_threads);
    if (plan.work_size > g_work.size_bytes) {
        void * grown = realloc(g_work.data, plan.work_size);
        if (grown == nullptr) {
            return false;
        }
        g_work.data       = static_cast<uint8_t *>(grown);
        g_work.size_bytes = plan.work_size;
    }
    plan.work_data = plan.work_size > 0 ? g_work.data : nullptr;
    return ggml_v3_graph_compute(graph, &plan) == 0;
}
