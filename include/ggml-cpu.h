// CPU execution: graph planning and computation on worker threads, NUMA placement and the
// queries of the processor features the library was built with.
#pragma once

#include "ggml.h"

#ifdef __cplusplus
extern "C" {
#endif

// Asked before every node; returning true ends the computation with GGML_STATUS_ABORTED.
typedef bool (*ggml_abort_callback)(void * data);

// What ggml_graph_compute needs: filled by ggml_graph_plan, except work_data (the caller's buffer
// of work_size bytes) and the optional abort callback.
struct ggml_cplan {
    size_t    work_size;
    uint8_t * work_data;

    int n_threads;

    ggml_abort_callback abort_callback;
    void *              abort_callback_data;
};

// The most threads one graph computation takes (its task counters are 16 bits, up to three tasks
// a thread).
#define GGML_CPU_MAX_N_THREADS 21845

// Whether a computation can run on n_threads threads: 1 to GGML_CPU_MAX_N_THREADS. Entry points that
// take a caller's count refuse others before a graph is planned (the executor aborts past the limit).
static inline bool ggml_cpu_is_valid_n_threads(int n_threads) {
    return n_threads >= 1 && n_threads <= GGML_CPU_MAX_N_THREADS;
}

GGML_API struct ggml_cplan ggml_graph_plan(const struct ggml_cgraph * cgraph, int n_threads);
GGML_API enum ggml_status  ggml_graph_compute(struct ggml_cgraph * cgraph, struct ggml_cplan * cplan);
// Plans, takes the work buffer from the context's arena, and computes.
GGML_API enum ggml_status  ggml_graph_compute_with_ctx(struct ggml_context * ctx, struct ggml_cgraph * cgraph,
                                                       int n_threads);

enum ggml_numa_strategy {
    GGML_NUMA_STRATEGY_DISABLED   = 0,
    GGML_NUMA_STRATEGY_DISTRIBUTE = 1,
    GGML_NUMA_STRATEGY_ISOLATE    = 2,
    GGML_NUMA_STRATEGY_NUMACTL    = 3,
    GGML_NUMA_STRATEGY_COUNT,
};

// Discovers the NUMA nodes once per process and records how compute threads are placed.
GGML_API void ggml_numa_init(enum ggml_numa_strategy numa);
GGML_API bool ggml_is_numa(void); // more than one node

// What the library was built with (not what this processor can do).
GGML_API int ggml_cpu_has_avx(void);
GGML_API int ggml_cpu_has_avx_vnni(void);
GGML_API int ggml_cpu_has_avx2(void);
GGML_API int ggml_cpu_has_avx512(void);
GGML_API int ggml_cpu_has_avx512_vbmi(void);
GGML_API int ggml_cpu_has_avx512_vnni(void);
GGML_API int ggml_cpu_has_avx512_bf16(void);
GGML_API int ggml_cpu_has_fma(void);
GGML_API int ggml_cpu_has_neon(void);
GGML_API int ggml_cpu_has_sve(void);
GGML_API int ggml_cpu_has_arm_fma(void);
GGML_API int ggml_cpu_has_metal(void);
GGML_API int ggml_cpu_has_f16c(void);
GGML_API int ggml_cpu_has_fp16_va(void);
GGML_API int ggml_cpu_has_wasm_simd(void);
GGML_API int ggml_cpu_has_blas(void);
GGML_API int ggml_cpu_has_cuda(void);
GGML_API int ggml_cpu_has_clblast(void);
GGML_API int ggml_cpu_has_vulkan(void);
GGML_API int ggml_cpu_has_kompute(void);
GGML_API int ggml_cpu_has_gpublas(void);
GGML_API int ggml_cpu_has_sse3(void);
GGML_API int ggml_cpu_has_ssse3(void);
GGML_API int ggml_cpu_has_sycl(void);
GGML_API int ggml_cpu_has_rpc(void);
GGML_API int ggml_cpu_has_vsx(void);
GGML_API int ggml_cpu_has_matmul_int8(void);

#ifdef __cplusplus
}
#endif
