// CPU core counting for the default thread count: physical cores from the Linux topology files,
// and on hybrid x86 processors only the performance cores, which are the ones worth running math
// threads on. The counting steps take their inputs as arguments so they can be checked on a
// made-up topology.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// Distinct thread-sibling masks under /sys/devices/system/cpu; at least 1.
int32_t cpu_get_num_physical_cores();

// Performance cores on a hybrid processor, otherwise cpu_get_num_physical_cores(). Pins the
// calling thread to each CPU in turn while it runs and restores its affinity before returning.
int32_t cpu_get_num_math();

// Counts distinct "<cpu_dir>/cpuN/topology/thread_siblings" first lines for N = 0, 1, ... up to
// the first missing file; with none, falls back on the thread library's count hw_threads.
int32_t cpu_count_physical_cores(const std::string & cpu_dir, unsigned hw_threads);

// Walks CPUs 0 .. n_cpus-1 with core_type_on(cpu), which runs on that CPU and returns its hybrid
// core type (0x20 efficiency) or -1 when the thread cannot be placed there. A performance core's
// second thread is taken to be the next CPU number and is skipped. Returns the performance-core
// count, or -1 when placing failed.
int32_t cpu_count_performance_cores(int32_t n_cpus, const std::function<int (int32_t cpu)> & core_type_on);
