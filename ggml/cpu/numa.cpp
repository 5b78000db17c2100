// NUMA discovery and placement of compute threads. Discovery happens once per process, under a
// lock so that concurrent first calls cannot both write the record; compute threads read it
// afterwards without synchronisation (it never changes again).
#include "numa.h"
#include "ggml-cpu-impl.h"

#include <pthread.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// Discovers the machine's NUMA nodes and CPUs, then turns a thread number into a CPU list and
// applies it as that thread's affinity. ggml_numa_init fills g_numa through ggml_numa_discover and
// has to finish before compute threads call ggml_numa_pin_thread, which reads the record without
// the lock. Pinning takes effect only with two or more nodes; a single-node record is kept but
// leaves threads alone. ggml_numa_caller_affinity wraps the caller's own pinning, so its
// constructor must run before that thread is pinned.
ggml_numa_nodes g_numa;     // zero until discovered; ggml_init leaves it alone
std::mutex      g_numa_mutex;

bool path_exists(const char * path) {
    struct stat st;
    return stat(path, &st) == 0;
}

void warn_affinity(int rc) {
    // The pthread call returns its error code instead of setting errno, so rc goes to strerror.
    fprintf(stderr, "warning: pthread_setaffinity_np() failed: %s\n", strerror(rc));
}

// Which node lists the CPU this thread runs on (the isolate strategy stays there).
uint32_t node_of_current_cpu(const ggml_numa_nodes * numa) {
    const int cpu = sched_getcpu();
    // A failed sched_getcpu (-1) skips the search and, like a CPU no node lists, yields node 0.
    for (uint32_t n = 0; cpu >= 0 && n < numa->n_nodes; ++n) {
        for (uint32_t i = 0; i < numa->nodes[n].n_cpus; ++i) {
            if (numa->nodes[n].cpus[i] == (uint32_t) cpu) {
                return n;
            }
        }
    }
    return 0;
}

// Sets the calling thread's affinity to `cpus` (a set sized for total_cpus).
void set_affinity(const std::vector<uint32_t> & cpus, uint32_t total_cpus) {
    const size_t size = CPU_ALLOC_SIZE(total_cpus);
    cpu_set_t * set = CPU_ALLOC(total_cpus);
    if (set == nullptr) {
        return;
    }
    // CPU_ALLOC does not clear the set, so stray bits would otherwise join the mask.
    CPU_ZERO_S(size, set);
    for (uint32_t c : cpus) {
        CPU_SET_S(c, size, set);
    }
    const int rc = pthread_setaffinity_np(pthread_self(), size, set);
    if (rc != 0) {
        warn_affinity(rc);
    }
    CPU_FREE(set);
}

} // namespace

void ggml_numa_discover(ggml_numa_nodes * numa, ggml_numa_strategy strategy, const char * sys_root,
                        const char * proc_root) {
    // The zeroed n_cpus counters are what the append loop below starts from.
    memset(numa, 0, sizeof(*numa));
    numa->numa_strategy = strategy;
    if (pthread_getaffinity_np(pthread_self(), sizeof(cpu_set_t), &numa->cpuset) != 0) {
        // An empty set makes the numactl strategy return no CPUs, which leaves threads unpinned.
        CPU_ZERO(&numa->cpuset);
    }

    char path[512];
    uint32_t k = 0;
    // Counting stops at the first missing index: with node0, node1 and node3 present, n_nodes is
    // 2.
    for (; k < GGML_NUMA_MAX_NODES; ++k) {
        snprintf(path, sizeof(path), "%s/devices/system/node/node%u", sys_root, k);
        if (!path_exists(path)) {
            break;
        }
    }
    numa->n_nodes = k;
    for (k = 0; k < GGML_NUMA_MAX_CPUS; ++k) {
        snprintf(path, sizeof(path), "%s/devices/system/cpu/cpu%u", sys_root, k);
        if (!path_exists(path)) {
            break;
        }
    }
    numa->total_cpus = k;
    if (numa->n_nodes == 0 || numa->total_cpus == 0) {
        // Nodes without any CPU count as no NUMA information, which also lets a later
        // ggml_numa_init discover again.
        numa->n_nodes = 0;
        return;
    }
    for (uint32_t n = 0; n < numa->n_nodes; ++n) {
        ggml_numa_node * node = &numa->nodes[n];
        for (uint32_t c = 0; c < numa->total_cpus; ++c) {
            snprintf(path, sizeof(path), "%s/devices/system/node/node%u/cpu%u", sys_root, n, c);
            if (path_exists(path)) {
                // Stays within cpus because total_cpus is capped at GGML_NUMA_MAX_CPUS.
                node->cpus[node->n_cpus++] = c;
            }
        }
    }
    // Searches the CPU lists, so it has to follow the loop that fills them.
    numa->current_node = node_of_current_cpu(numa);

    if (numa->n_nodes > 1) {
        snprintf(path, sizeof(path), "%s/sys/kernel/numa_balancing", proc_root);
        if (FILE * f = fopen(path, "r")) {
            char line[42];
            // Any first line other than a bare 0 warns; a file that cannot be opened or is empty
            // is passed over silently.
            if (fgets(line, sizeof(line), f) != nullptr && strcmp(line, "0\n") != 0) {
                printf("WARNING: /proc/sys/kernel/numa_balancing is enabled, this has been observed to impair performance\n");
            }
            fclose(f);
        }
    }
}

std::vector<uint32_t> ggml_numa_thread_cpus(const ggml_numa_nodes * numa, int ith) {
    std::vector<uint32_t> cpus;
    if (numa->n_nodes <= 1) {
        return cpus;
    }
    auto node_cpus = [&](uint32_t n) {
        const ggml_numa_node & node = numa->nodes[n];
        cpus.assign(node.cpus, node.cpus + node.n_cpus);
    };
    switch (numa->numa_strategy) {
        // Round robin: with 2 nodes, thread 5 gets all CPUs of node 1.
        case GGML_NUMA_STRATEGY_DISTRIBUTE: node_cpus((uint32_t) ith % numa->n_nodes); break;
        case GGML_NUMA_STRATEGY_ISOLATE:    node_cpus(numa->current_node); break;
        case GGML_NUMA_STRATEGY_NUMACTL:
            // Both bounds matter: the first keeps CPU_ISSET inside the fixed-size set, the second
            // drops CPUs discovery did not count.
            for (uint32_t c = 0; c < CPU_SETSIZE && c < numa->total_cpus; ++c) {
                if (CPU_ISSET(c, &numa->cpuset)) {
                    cpus.push_back(c);
                }
            }
            break;
        default: break;
    }
    return cpus;
}

void ggml_numa_init(ggml_numa_strategy numa) {
    std::lock_guard<std::mutex> lock(g_numa_mutex);
    if (g_numa.n_nodes != 0) {
        fprintf(stderr, "ggml_numa_init: NUMA already initialized\n");
        return;
    }
    // Filled locally and copied whole, so the clearing in discovery does not touch g_numa.
    ggml_numa_nodes found;
    ggml_numa_discover(&found, numa, "/sys", "/proc");
    g_numa = found;
}

bool ggml_is_numa(void) {
    return g_numa.n_nodes > 1;
}

const ggml_numa_nodes * ggml_numa_record(void) {
    return &g_numa;
}

void ggml_numa_pin_thread(int ith) {
    if (!ggml_is_numa()) {
        return;
    }
    const std::vector<uint32_t> cpus = ggml_numa_thread_cpus(&g_numa, ith);
    if (!cpus.empty()) {
        set_affinity(cpus, g_numa.total_cpus);
    }
}

ggml_numa_caller_affinity::ggml_numa_caller_affinity() {
    if (ggml_is_numa()) {
        // A failed read leaves is_saved_ false, and the destructor then restores nothing.
        is_saved_ = pthread_getaffinity_np(pthread_self(), sizeof(saved_), &saved_) == 0;
    }
}

ggml_numa_caller_affinity::~ggml_numa_caller_affinity() {
    if (is_saved_) {
        // Acts on the thread running the destructor, so the object must be destroyed on the thread
        // that created it.
        const int rc = pthread_setaffinity_np(pthread_self(), sizeof(saved_), &saved_);
        if (rc != 0) {
            warn_affinity(rc);
        }
    }
}
