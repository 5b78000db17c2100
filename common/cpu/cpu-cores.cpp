// Physical and performance core counts. The hybrid probe reads CPUID on each CPU, so the calling
// thread is moved onto every CPU in turn; its own affinity mask is saved first and put back on
// every path.
#include "cpu/cpu-cores.h"

#include <fstream>
#include <pthread.h>
#include <sched.h>
#include <set>
#include <thread>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace {

// Compared with the top byte of EAX from CPUID leaf 0x1A; another non-negative type, 0 included,
// counts as a performance core.
constexpr int core_type_efficiency = 0x20;

#if defined(__x86_64__) || defined(__i386__)
// Tests the hybrid flag, bit 15 of EDX in CPUID leaf 7; a processor without that leaf counts as
// not hybrid.
bool cpu_is_hybrid() {
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) {
        return false;
    }
    return (edx >> 15) & 1;
}

// CPUID answers for the CPU executing it, so the caller must pin the thread first.
int cpu_core_type() {
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid_count(0x1A, 0, &eax, &ebx, &ecx, &edx)) {
        return 0;
    }
    return static_cast<int>((eax >> 24) & 0xFF);
}
#else
bool cpu_is_hybrid() { return false; }
int  cpu_core_type() { return 0; }
#endif

} // namespace

int32_t cpu_count_physical_cores(const std::string & cpu_dir, unsigned hw_threads) {
    // Threads of one core list the same mask, so the set keeps one entry per core: 8 CPUs sharing
    // masks in pairs give 4.
    std::set<std::string> siblings;
    for (unsigned cpu = 0;; cpu++) {
        std::ifstream file(cpu_dir + "/cpu" + std::to_string(cpu) + "/topology/thread_siblings");
        if (!file.is_open()) {
            break;
        }
        std::string line;
        if (std::getline(file, line)) {
            siblings.insert(line);
        }
    }
    if (!siblings.empty()) {
        return static_cast<int32_t>(siblings.size());
    }
    // hardware_concurrency() returns 0 when the count is unknown.
    if (hw_threads == 0) {
        return 4;
    }
    // Above 4, two threads per core are assumed: 4 stays 4, 8 becomes 4.
    return static_cast<int32_t>(hw_threads <= 4 ? hw_threads : hw_threads / 2);
}

int32_t cpu_get_num_physical_cores() {
    return cpu_count_physical_cores("/sys/devices/system/cpu", std::thread::hardware_concurrency());
}

int32_t cpu_count_performance_cores(int32_t n_cpus, const std::function<int (int32_t cpu)> & core_type_on) {
    int32_t count = 0;
    // With types 0x40, 0x40, 0x40, 0x40, 0x20, 0x20 the walk visits CPUs 0, 2, 4 and 5 and returns
    // 2.
    for (int32_t cpu = 0; cpu < n_cpus;) {
        const int type = core_type_on(cpu);
        if (type < 0) {
            return -1;
        }
        if (type == core_type_efficiency) {
            cpu += 1;
        } else {
            count += 1;
            cpu += 2;
        }
    }
    return count;
}

int32_t cpu_get_num_math() {
    const long n_cpus = sysconf(_SC_NPROCESSORS_ONLN);
    if (n_cpus <= 0 || !cpu_is_hybrid()) {
        return cpu_get_num_physical_cores();
    }
    // The callback runs on this same thread, so each pinning takes effect before the CPUID read
    // that follows it.
    const pthread_t self = pthread_self();
    cpu_set_t saved;
    if (pthread_getaffinity_np(self, sizeof(saved), &saved) != 0) {
        return cpu_get_num_physical_cores();
    }
    const int32_t count = cpu_count_performance_cores(static_cast<int32_t>(n_cpus), [self](int32_t cpu) {
        cpu_set_t only;
        CPU_ZERO(&only);
        if (cpu < CPU_SETSIZE) {
            CPU_SET(cpu, &only); // an empty mask for larger numbers makes the pinning fail
        }
        if (pthread_setaffinity_np(self, sizeof(only), &only) != 0) {
            return -1;
        }
        return cpu_core_type();
    });
    // Restored before the result is examined, so a walk that stopped at -1 also gets its mask
    // back.
    pthread_setaffinity_np(self, sizeof(saved), &saved);
    // Both -1 and 0, where every visited CPU was an efficiency core, fall back to physical cores.
    return count > 0 ? count : cpu_get_num_physical_cores();
}
