// Planning and threaded execution of v3 graphs on the CPU. The calling thread and n_threads - 1
// started threads walk the nodes together: a node with several tasks is computed by all of them
// between two serial steps, and chains of single-task nodes run on the thread that finished last.
// The only synchronisation is two atomic counters; threads are started and joined per computation.
#include "ggml_v3-impl.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

ggml_v3_collect_imatrix_t g_imatrix_collect_v3 = NULL;

void ggml_v3_set_imatrix_collection(ggml_v3_collect_imatrix_t imatrix_collect) {
    g_imatrix_collect_v3 = imatrix_collect;
}

namespace {

struct compute_state_shared {
    const struct ggml_v3_cgraph * cgraph;
    const struct ggml_v3_cplan *  cplan;

    int n_threads;

    std::atomic<int> n_active; // workers that have not finished the current step
    std::atomic<int> node_n;   // the node whose COMPUTE phase is under way
    // Set by every worker that stops: a worker waiting when the last node's stop moves node_n
    // past the end cannot tell it from the walk's end, so the graph's status is read from here.
    std::atomic<bool> is_aborted{ false };
};

struct compute_state {
    pthread_t              thrd;
    int                    ith;
    compute_state_shared * shared;
};

// Pins the thread to the CPUs of one NUMA node (all CPUs when node is -1).
void set_thread_affinity(pthread_t thread, int node) {
    const struct ggml_v3_numa_nodes & numa = g_ggml_v3_state.numa;
    const size_t setsize = CPU_ALLOC_SIZE(numa.total_cpus);
    cpu_set_t *  cpus    = CPU_ALLOC(numa.total_cpus);
    CPU_ZERO_S(setsize, cpus);
    if (node < 0) {
        for (uint32_t c = 0; c < numa.total_cpus; ++c) {
            CPU_SET_S(c, setsize, cpus);
        }
    } else {
        const struct ggml_v3_numa_node & n = numa.nodes[node];
        for (uint32_t c = 0; c < n.n_cpus; ++c) {
            CPU_SET_S(n.cpus[c], setsize, cpus);
        }
    }
    const int rv = pthread_setaffinity_np(thread, setsize, cpus);
    if (rv != 0) {
        fprintf(stderr, "warning: pthread_setaffinity_np() failed: %s\n", strerror(rv));
    }
    CPU_FREE(cpus);
}

// Runs one phase of one node: the GPU path first, the CPU kernel when it declines.
void run_phase(struct ggml_v3_compute_params * params, struct ggml_v3_tensor * node) {
    if (node->op == GGML_V3_OP_NONE) {
        return;
    }
    if (ggml_v3_cuda_compute_forward(params, node)) {
        return;
    }
    ggml_v3_compute_forward(params, node);
}

bool is_aborted(const struct ggml_v3_cplan * cplan) {
    return cplan->abort_callback != NULL && cplan->abort_callback(cplan->abort_callback_data);
}

int compute_thread(compute_state * state) {
    compute_state_shared * const        shared    = state->shared;
    const struct ggml_v3_cgraph * const cgraph    = shared->cgraph;
    const struct ggml_v3_cplan * const  cplan     = shared->cplan;
    const int                           n_threads = shared->n_threads;

    if (ggml_v3_is_numa()) {
        const int n_nodes = (int) g_ggml_v3_state.numa.n_nodes;
        set_thread_affinity(pthread_self(), state->ith / ((n_threads + n_nodes - 1) / n_nodes));
    }

    int node_n = -1;
    while (true) {
        if (is_aborted(cplan)) {
            shared->is_aborted.store(true);
            shared->node_n += 1; // wakes the waiting workers
            return GGML_V3_EXIT_ABORTED;
        }
        if (shared->n_active.fetch_sub(1) == 1) {
            // The last worker of the step: finish the node, then run INIT (and single-task nodes
            // whole) until a node that needs every worker.
            struct ggml_v3_compute_params params = { GGML_V3_TASK_FINALIZE, 0, 0, cplan->work_size, cplan->work_data };
            bool                          stopped = false;
            if (node_n != -1) {
                struct ggml_v3_tensor * node = cgraph->nodes[node_n];
                if (ggml_v3_op_has_finalize[node->op]) {
                    params.nth = ggml_v3_get_n_tasks(node, n_threads);
                    run_phase(&params, node);
                }
                node->perf_runs++;
            }
            while (++node_n < cgraph->n_nodes) {
                struct ggml_v3_tensor * node    = cgraph->nodes[node_n];
                const int               n_tasks = ggml_v3_get_n_tasks(node, n_threads);
                params.nth = n_tasks;
                if (ggml_v3_op_has_init[node->op]) {
                    params.type = GGML_V3_TASK_INIT;
                    run_phase(&params, node);
                }
                if (n_tasks > 1) {
                    break;
                }
                params.type = GGML_V3_TASK_COMPUTE;
                run_phase(&params, node);
                if (ggml_v3_op_has_finalize[node->op]) {
                    params.type = GGML_V3_TASK_FINALIZE;
                    run_phase(&params, node);
                }
                node->perf_runs++;
                if (is_aborted(cplan)) {
                    stopped = true;
                    break;
                }
            }
            shared->n_active.store(n_threads);
            shared->node_n.store(node_n);
            if (stopped) {
                // The published node has run whole; the others only wake to learn of the stop.
                shared->is_aborted.store(true);
                return GGML_V3_EXIT_ABORTED;
            }
        } else {
            // Spin for the next step; yield only at the start and after a matrix product, where
            // the wait is long.
            const int  last     = node_n;
            const bool do_yield = last < 0 || cgraph->nodes[last]->op == GGML_V3_OP_MUL_MAT;
            while (true) {
                if (do_yield) {
                    sched_yield();
                }
                node_n = shared->node_n.load();
                if (node_n != last) {
                    break;
                }
            }
            // A worker that stops advances node_n to wake the others, not to hand them a node:
            // the one before it may still be under way on other workers.
            if (node_n < cgraph->n_nodes && is_aborted(cplan)) {
                shared->is_aborted.store(true);
                return GGML_V3_EXIT_ABORTED;
            }
        }
        if (node_n >= cgraph->n_nodes) {
            break;
        }
        struct ggml_v3_tensor * node    = cgraph->nodes[node_n];
        const int               n_tasks = ggml_v3_get_n_tasks(node, n_threads);
        struct ggml_v3_compute_params params = { GGML_V3_TASK_COMPUTE, state->ith, n_tasks, cplan->work_size,
                                                 cplan->work_data };
        if (state->ith < n_tasks) {
            run_phase(&params, node);
        }
    }
    return GGML_V3_EXIT_SUCCESS;
}

void * compute_thread_main(void * data) {
    compute_thread((compute_state *) data);
    return NULL;
}

bool is_quantized_src(const struct ggml_v3_tensor * t) {
    return ggml_v3_is_quantized(t->type);
}

} // namespace

int ggml_v3_get_n_tasks(struct ggml_v3_tensor * node, int n_threads) {
    switch (node->op) {
        case GGML_V3_OP_NONE:
        case GGML_V3_OP_SUB:
        case GGML_V3_OP_SQR:
        case GGML_V3_OP_SQRT:
        case GGML_V3_OP_LOG:
        case GGML_V3_OP_SUM:
        case GGML_V3_OP_SUM_ROWS:
        case GGML_V3_OP_MEAN:
        case GGML_V3_OP_ARGMAX:
        case GGML_V3_OP_REPEAT:
        case GGML_V3_OP_REPEAT_BACK:
        case GGML_V3_OP_SCALE:
        case GGML_V3_OP_SET:
        case GGML_V3_OP_CONT:
        case GGML_V3_OP_RESHAPE:
        case GGML_V3_OP_VIEW:
        case GGML_V3_OP_PERMUTE:
        case GGML_V3_OP_TRANSPOSE:
        case GGML_V3_OP_GET_ROWS:
        case GGML_V3_OP_GET_ROWS_BACK:
        case GGML_V3_OP_DIAG:
        case GGML_V3_OP_ALIBI:
        case GGML_V3_OP_CLAMP:
        case GGML_V3_OP_POOL_1D:
        case GGML_V3_OP_POOL_2D:
        case GGML_V3_OP_LEAKY_RELU:
        case GGML_V3_OP_WIN_PART:
        case GGML_V3_OP_WIN_UNPART:
        case GGML_V3_OP_GET_REL_POS:
        case GGML_V3_OP_MAP_UNARY:
        case GGML_V3_OP_MAP_BINARY:
        case GGML_V3_OP_MAP_CUSTOM1_F32:
        case GGML_V3_OP_MAP_CUSTOM2_F32:
        case GGML_V3_OP_MAP_CUSTOM3_F32:
            return 1;
        case GGML_V3_OP_DUP:
        case GGML_V3_OP_ADD:
        case GGML_V3_OP_ADD1:
        case GGML_V3_OP_ACC:
        case GGML_V3_OP_MUL:
        case GGML_V3_OP_DIV:
        case GGML_V3_OP_CONCAT:
        case GGML_V3_OP_SILU_BACK:
        case GGML_V3_OP_NORM:
        case GGML_V3_OP_RMS_NORM:
        case GGML_V3_OP_RMS_NORM_BACK:
        case GGML_V3_OP_GROUP_NORM:
        case GGML_V3_OP_MUL_MAT:
        case GGML_V3_OP_MUL_MAT_ID:
        case GGML_V3_OP_OUT_PROD:
        case GGML_V3_OP_CPY:
        case GGML_V3_OP_DIAG_MASK_INF:
        case GGML_V3_OP_DIAG_MASK_ZERO:
        case GGML_V3_OP_SOFT_MAX_BACK:
        case GGML_V3_OP_ROPE:
        case GGML_V3_OP_ROPE_BACK:
        case GGML_V3_OP_CONV_TRANSPOSE_1D:
        case GGML_V3_OP_IM2COL:
        case GGML_V3_OP_CONV_TRANSPOSE_2D:
        case GGML_V3_OP_UPSCALE:
        case GGML_V3_OP_PAD:
        case GGML_V3_OP_ARGSORT:
        case GGML_V3_OP_FLASH_ATTN:
        case GGML_V3_OP_FLASH_FF:
        case GGML_V3_OP_FLASH_ATTN_BACK:
        case GGML_V3_OP_ADD_REL_POS:
        case GGML_V3_OP_CROSS_ENTROPY_LOSS:
        case GGML_V3_OP_CROSS_ENTROPY_LOSS_BACK:
            return n_threads;
        case GGML_V3_OP_SOFT_MAX:
            // at least one task: a soft-max over no rows has nothing to split, but its kernel still
            // divides the rows by the task count
            return (int) std::max<int64_t>(1, std::min<int64_t>(std::min(n_threads, 4), ggml_v3_nrows(node->src[0])));
        case GGML_V3_OP_UNARY:
            switch (ggml_v3_get_unary_op(node)) {
                case GGML_V3_UNARY_OP_ABS:
                case GGML_V3_UNARY_OP_SGN:
                case GGML_V3_UNARY_OP_NEG:
                case GGML_V3_UNARY_OP_STEP:
                case GGML_V3_UNARY_OP_TANH:
                case GGML_V3_UNARY_OP_ELU:
                case GGML_V3_UNARY_OP_RELU:
                    return 1;
                case GGML_V3_UNARY_OP_GELU:
                case GGML_V3_UNARY_OP_GELU_QUICK:
                case GGML_V3_UNARY_OP_SILU:
                    return n_threads;
                default:
                    GGML_V3_FAIL();
            }
        case GGML_V3_OP_MAP_CUSTOM1:
        case GGML_V3_OP_MAP_CUSTOM2:
        case GGML_V3_OP_MAP_CUSTOM3: {
            const int n_tasks = ggml_v3_get_op_params_i32(node, 2);
            return n_tasks == GGML_V3_N_TASKS_MAX ? n_threads : std::min(n_threads, n_tasks);
        }
        case GGML_V3_OP_COUNT:
            GGML_V3_FAIL();
        default:
            fprintf(stderr, "%s: op not implemented: ", "ggml_v3_get_n_tasks");
            fprintf(stderr, "%d\n", node->op);
            GGML_V3_FAIL();
    }
}

// Bytes of the shared work buffer one node needs with n_tasks tasks.
static size_t work_bytes(const struct ggml_v3_tensor * node, int n_tasks) {
    const struct ggml_v3_tensor * src0 = node->src[0];
    const struct ggml_v3_tensor * src1 = node->src[1];
    const size_t                  t    = (size_t) n_tasks;
    auto is_float = [](const struct ggml_v3_tensor * s) {
        return s->type == GGML_V3_TYPE_F32 || s->type == GGML_V3_TYPE_F16;
    };
    switch (node->op) {
        case GGML_V3_OP_DUP:
        case GGML_V3_OP_CPY:
            // the kernel converts whole source rows into the per-task scratch
            return is_quantized_src(node) ? sizeof(float) * src0->ne[0] * t : 0;
        case GGML_V3_OP_ADD:
        case GGML_V3_OP_ADD1:
        case GGML_V3_OP_OUT_PROD:
            return is_quantized_src(src0) ? sizeof(float) * src0->ne[0] * t : 0;
        case GGML_V3_OP_ACC:
            return is_quantized_src(src0) ? sizeof(float) * src1->ne[0] * t : 0;
        case GGML_V3_OP_SOFT_MAX:
            return sizeof(float) * node->ne[0] * t;
        case GGML_V3_OP_MUL_MAT: {
            const enum ggml_v3_type vec_dot_type = ggml_v3_type_traits_table[src0->type].vec_dot_type;
            return src1->type != vec_dot_type ? ggml_v3_row_size(vec_dot_type, ggml_v3_nelements(src1)) : 0;
        }
        case GGML_V3_OP_MUL_MAT_ID: {
            const struct ggml_v3_tensor * a            = node->src[2];
            const enum ggml_v3_type       vec_dot_type = ggml_v3_type_traits_table[a->type].vec_dot_type;
            const int                     n_as         = ggml_v3_get_op_params_i32(node, 1);
            size_t                        cur          = 0;
            if (src1->type != vec_dot_type) {
                cur = GGML_V3_PAD(ggml_v3_row_size(vec_dot_type, ggml_v3_nelements(src1)), sizeof(int64_t));
            }
            return cur + sizeof(int64_t) * n_as * (src1->ne[1] + 1);
        }
        case GGML_V3_OP_CONV_TRANSPOSE_1D: {
            GGML_V3_ASSERT(node->src[0]->ne[3] == 1);
            GGML_V3_ASSERT(node->src[1]->ne[2] == 1);
            GGML_V3_ASSERT(node->src[1]->ne[3] == 1);
            const size_t e = src0->ne[0] * src0->ne[1] * src0->ne[2] + src1->ne[0] * src1->ne[1];
            if (src0->type == GGML_V3_TYPE_F16 && src1->type == GGML_V3_TYPE_F32) {
                return sizeof(ggml_v3_fp16_t) * e;
            }
            if (src0->type == GGML_V3_TYPE_F32 && src1->type == GGML_V3_TYPE_F32) {
                return sizeof(float) * e;
            }
            GGML_V3_FAIL();
        }
        case GGML_V3_OP_CONV_TRANSPOSE_2D:
            return sizeof(ggml_v3_fp16_t) * (src0->ne[0] * src0->ne[1] * src0->ne[2] * src0->ne[3] +
                                             src1->ne[0] * src1->ne[1] * src1->ne[2] * src1->ne[3]);
        case GGML_V3_OP_FLASH_ATTN: {
            const size_t k = GGML_V3_PAD(src1->ne[1], GGML_V3_SOFT_MAX_UNROLL);
            return is_float(src1) ? 2 * sizeof(float) * k * t : 0;
        }
        case GGML_V3_OP_FLASH_FF:
            return is_float(src1) ? 2 * sizeof(float) * src1->ne[1] * t : 0;
        case GGML_V3_OP_FLASH_ATTN_BACK: {
            // The kernel takes 2 * (max(D, k) + 16) floats per task; plan for at least that.
            const size_t k = GGML_V3_PAD(src1->ne[1], GGML_V3_SOFT_MAX_UNROLL);
            const size_t m = std::max((size_t) src0->ne[0], k);
            return is_float(src1) ? std::max(2 * 2 * sizeof(float) * m * t, 2 * sizeof(float) * (m + 16) * t) : 0;
        }
        case GGML_V3_OP_CROSS_ENTROPY_LOSS:
            return ggml_v3_type_size(node->type) * (t + src0->ne[0] * t);
        default:
            return 0;
    }
}

struct ggml_v3_cplan ggml_v3_graph_plan(const struct ggml_v3_cgraph * cgraph, int n_threads) {
    if (n_threads <= 0) {
        n_threads = GGML_V3_DEFAULT_N_THREADS;
    }
    size_t work_size = 0;
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        struct ggml_v3_tensor * node = cgraph->nodes[i];
        work_size = std::max(work_size, work_bytes(node, ggml_v3_get_n_tasks(node, n_threads)));
    }
    if (work_size > 0) {
        // per-thread slices can be spaced a cache line apart
        work_size += GGML_V3_CACHE_LINE_SIZE * (n_threads - 1);
    }
    struct ggml_v3_cplan cplan = {};
    cplan.work_size = work_size;
    cplan.n_threads = n_threads;
    return cplan;
}

int ggml_v3_graph_compute(struct ggml_v3_cgraph * cgraph, struct ggml_v3_cplan * cplan) {
    GGML_V3_ASSERT(cplan);
    GGML_V3_ASSERT(cplan->n_threads > 0);
    if (cplan->work_size > 0) {
        GGML_V3_ASSERT(cplan->work_data);
    }

    const int            n_threads = cplan->n_threads;
    compute_state_shared shared;
    shared.cgraph    = cgraph;
    shared.cplan     = cplan;
    shared.n_threads = n_threads;
    shared.n_active.store(n_threads);
    shared.node_n.store(-1);

    std::vector<compute_state> workers(n_threads);
    for (int j = 0; j < n_threads; ++j) {
        workers[j] = { pthread_t(), j, &shared };
    }
    for (int j = 1; j < n_threads; ++j) {
        const int rc = pthread_create(&workers[j].thrd, NULL, compute_thread_main, &workers[j]);
        GGML_V3_ASSERT(rc == 0);
    }

    workers[0].thrd = pthread_self();
    const int compute_status = compute_thread(&workers[0]);

    if (ggml_v3_is_numa()) {
        set_thread_affinity(pthread_self(), -1);
    }
    for (int j = 1; j < n_threads; ++j) {
        const int rc = pthread_join(workers[j].thrd, NULL);
        GGML_V3_ASSERT(rc == 0);
    }

    cgraph->perf_runs++;
    return shared.is_aborted.load() ? GGML_V3_EXIT_ABORTED : compute_status;
}

void ggml_v3_graph_compute_with_ctx(struct ggml_v3_context * ctx, struct ggml_v3_cgraph * cgraph, int n_threads) {
    struct ggml_v3_cplan cplan = ggml_v3_graph_plan(cgraph, n_threads);

    struct ggml_v3_object * obj = ggml_v3_new_object(ctx, GGML_V3_OBJECT_WORK_BUFFER, cplan.work_size);
    GGML_V3_ASSERT(obj != NULL);
    cplan.work_data = (uint8_t *) ctx->mem_buffer + obj->offs;

    ggml_v3_graph_compute(cgraph, &cplan);
}
