// Discovery of the machine's NUMA layout from sysfs. The first ggml_v3_init zeroes the record, so
// callers run this after creating their first context.
#include "ggml_v3-impl.h"

#include <sys/stat.h>

// Any failure of stat counts as absent, including a missing sysfs or a directory that may not be
// read.
static bool path_exists(const char * path) {
    struct stat st;
    return stat(path, &st) == 0;
}

void ggml_v3_numa_init(void) {
    struct ggml_v3_numa_nodes & numa = g_ggml_v3_state.numa;
    // The counters are global and the loops below continue from them, so a repeated call stops
    // here.
    if (numa.n_nodes > 0) {
        fprintf(stderr, "ggml_v3_numa_init: NUMA already initialized\n");
        return;
    }

    char path[256];
    // Probing stops at the first missing number, so nodes are counted only while they are numbered
    // without a gap from 0. The CPU loop works the same way.
    while (numa.n_nodes < GGML_V3_NUMA_MAX_NODES) {
        snprintf(path, sizeof(path), "/sys/devices/system/node/node%u", numa.n_nodes);
        if (!path_exists(path)) {
            break;
        }
        ++numa.n_nodes;
    }
    while (numa.total_cpus < GGML_V3_NUMA_MAX_CPUS) {
        snprintf(path, sizeof(path), "/sys/devices/system/cpu/cpu%u", numa.total_cpus);
        if (!path_exists(path)) {
            break;
        }
        ++numa.total_cpus;
    }
    if (numa.n_nodes < 1 || numa.total_cpus < 1) {
        // Resetting the count makes ggml_v3_is_numa return false and lets a later call probe
        // again.
        numa.n_nodes = 0;
        return;
    }

    for (uint32_t n = 0; n < numa.n_nodes; ++n) {
        struct ggml_v3_numa_node & node = numa.nodes[n];
        node.n_cpus = 0;
        for (uint32_t c = 0; c < numa.total_cpus; ++c) {
            snprintf(path, sizeof(path), "/sys/devices/system/node/node%u/cpu%u", n, c);
            // A cpu entry inside a node's directory means that the CPU belongs to that node.
            if (path_exists(path)) {
                node.cpus[node.n_cpus++] = c;
            }
        }
    }

    if (ggml_v3_is_numa()) {
        FILE * fp = fopen("/proc/sys/kernel/numa_balancing", "r");
        if (fp != NULL) {
            char buf[42];
            // Any content other than a plain 0 counts as enabled.
            if (fgets(buf, sizeof(buf), fp) && strncmp(buf, "0\n", sizeof(buf)) != 0) {
                printf("WARNING: /proc/sys/kernel/numa_balancing is enabled, this has been observed to impair "
                       "performance\n");
            }
            fclose(fp);
        }
    }
}

bool ggml_v3_is_numa(void) {
    return g_ggml_v3_state.numa.n_nodes > 1;
}
