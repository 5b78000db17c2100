// The process-wide NUMA record: nodes and their CPUs as the kernel's device tree lists them, the
// placement strategy, and the affinity the discovering thread had. Discovery reads from a root
// folder so that tests can stand up a machine of their own.
#pragma once

#include "ggml-cpu.h"

#include <sched.h>

#include <cstdint>
#include <vector>

#define GGML_NUMA_MAX_NODES 8
#define GGML_NUMA_MAX_CPUS  512

struct ggml_numa_node {
    uint32_t cpus[GGML_NUMA_MAX_CPUS];
    uint32_t n_cpus;
};

struct ggml_numa_nodes {
    enum ggml_numa_strategy numa_strategy;
    struct ggml_numa_node   nodes[GGML_NUMA_MAX_NODES];
    uint32_t                n_nodes;      // 0: not discovered, or no NUMA information
    uint32_t                total_cpus;
    uint32_t                current_node; // the node the isolate strategy keeps threads on
    cpu_set_t               cpuset;       // the discovering thread's affinity
};

// Fills `numa` from "<sys_root>/devices/system/{node,cpu}" and warns (on standard output) when
// "<proc_root>/sys/kernel/numa_balancing" is enabled on a multi-node machine. Does not consult or
// change the process-wide record.
void ggml_numa_discover(struct ggml_numa_nodes * numa, enum ggml_numa_strategy strategy, const char * sys_root,
                        const char * proc_root);

// The CPUs compute thread ith is pinned to under `numa`; empty when it is left alone.
std::vector<uint32_t> ggml_numa_thread_cpus(const struct ggml_numa_nodes * numa, int ith);

// The process-wide record (read-only once discovered).
const struct ggml_numa_nodes * ggml_numa_record(void);

// Pins the calling compute thread ith per the process-wide record (no change unless NUMA is
// active). The caller's own thread saves its affinity first and gets it back afterwards.
void ggml_numa_pin_thread(int ith);

class ggml_numa_caller_affinity {
  public:
    ggml_numa_caller_affinity();  // saves the affinity when NUMA is active
    ~ggml_numa_caller_affinity(); // restores it
    ggml_numa_caller_affinity(const ggml_numa_caller_affinity &) = delete;
    ggml_numa_caller_affinity & operator=(const ggml_numa_caller_affinity &) = delete;

  private:
    bool      is_saved_ = false;
    cpu_set_t saved_;
};
