// Graph execution on worker threads that live for one call. All threads run the same loop: meet at
// the advance barrier, where the last to arrive runs every following one-thread node alone and
// publishes the next parallel one; then INIT (for ops that have it), COMPUTE and FINALIZE phases
// with a barrier after each. Coordination is three atomic counters plus an abort flag that every
// wait watches, so an abort seen by any thread releases all of them.
#include "ggml-cpu-impl.h"
#include "ggml-impl.h"
#include "numa.h"

#include <immintrin.h>
#include <pthread.h>
#include <sched.h>

#include <alloca.h>

namespace {

constexpr int k_spins_before_yield = 1024;

int tasks_of(ggml_tensor * node, int n_threads) {
    return ggml_is_empty(node) ? 1 : ggml_get_n_tasks(node, n_threads, n_threads);
}

bool poll_abort(const ggml_compute_state_shared * shared) {
    const ggml_cplan * plan = shared->cplan;
    return plan->abort_callback != nullptr && plan->abort_callback(plan->abort_callback_data);
}

// Records the abort and releases every thread waiting anywhere.
void raise_abort(ggml_compute_state * state) {
    ggml_compute_state_shared * shared = state->shared;
    state->ec = GGML_STATUS_ABORTED;
    shared->is_aborted.store(true);
    shared->node_n.fetch_add(1); // wakes the threads waiting for a new node
}

void run_phase(ggml_task_type type, ggml_tensor * node, int ith, int nth, ggml_compute_state * state) {
    const ggml_compute_state_shared * shared = state->shared;
    const ggml_compute_params params = {type, ith, nth, shared->cplan->work_size, shared->cplan->work_data};
    ggml_compute_forward(&params, node, state);
}

bool is_dispatched(const ggml_tensor * node) {
    return node->op != GGML_OP_NONE && !ggml_is_empty(node);
}

// Spins until `value` leaves `seen` or the computation is aborted; returns false on abort. After
// about a thousand pauses (tens of microseconds) it also yields, so that threads outnumbering the
// free cores (a shared machine) hand their core to the thread everyone waits for.
template <class Wait>
bool wait_change(const std::atomic<int> & value, int seen, const ggml_compute_state_shared * shared, Wait wait) {
    int n_spins = 0;
    while (value.load() == seen) {
        if (shared->is_aborted.load()) {
            return false;
        }
        wait();
        if (++n_spins > k_spins_before_yield) {
            sched_yield();
        }
    }
    return !shared->is_aborted.load();
}

void pause_once() {
    _mm_pause();
}

void yield_and_pause() {
    sched_yield();
    _mm_pause();
}

// Runs the loop of one thread; returns when the graph is done or aborted.
void compute_thread(ggml_compute_state * state) {
    ggml_compute_state_shared * shared = state->shared;
    const ggml_cgraph * cgraph = shared->cgraph;
    const int n_threads = shared->n_threads;
    const int n_nodes = cgraph->n_nodes;

    int node_n = -1;
    int task_phase = GGML_TASK_TYPE_FINALIZE;

    for (;;) {
        if (shared->is_aborted.load()) {
            state->ec = GGML_STATUS_ABORTED;
            return;
        }
        if (poll_abort(shared)) {
            raise_abort(state);
            return;
        }

        // The advance barrier.
        if (shared->n_active.fetch_sub(1) == 1) {
            if (node_n != -1) {
                ggml_tensor * done = cgraph->nodes[node_n];
                if (GGML_OP_HAS_FINALIZE[done->op] && is_dispatched(done)) {
                    run_phase(GGML_TASK_TYPE_FINALIZE, done, 0, tasks_of(done, n_threads), state);
                }
                done->perf_runs++;
            }
            // One-thread nodes run here, while the others wait.
            while (++node_n < n_nodes) {
                ggml_tensor * node = cgraph->nodes[node_n];
                if (tasks_of(node, n_threads) > 1) {
                    break;
                }
                if (is_dispatched(node)) {
                    if (GGML_OP_HAS_INIT[node->op]) {
                        run_phase(GGML_TASK_TYPE_INIT, node, 0, 1, state);
                    }
                    run_phase(GGML_TASK_TYPE_COMPUTE, node, 0, 1, state);
                    if (GGML_OP_HAS_FINALIZE[node->op]) {
                        run_phase(GGML_TASK_TYPE_FINALIZE, node, 0, 1, state);
                    }
                }
                node->perf_runs++;
                if (poll_abort(shared) || shared->is_aborted.load()) {
                    raise_abort(state);
                    return;
                }
            }
            shared->n_active.store(n_threads);
            shared->node_n.store(node_n);
            shared->node_task.store(GGML_TASK_TYPE_INIT);
            task_phase = GGML_TASK_TYPE_INIT;
        } else {
            if (!wait_change(shared->node_n, node_n, shared, pause_once) ||
                !wait_change(shared->node_task, task_phase, shared, pause_once)) {
                state->ec = GGML_STATUS_ABORTED;
                return;
            }
            node_n = shared->node_n.load();
            task_phase = shared->node_task.load();
        }

        if (node_n >= n_nodes) {
            return;
        }

        ggml_tensor * node = cgraph->nodes[node_n];
        const int n_tasks = tasks_of(node, n_threads);
        const bool is_active = state->ith < n_tasks && is_dispatched(node);

        if (is_active && GGML_OP_HAS_INIT[node->op]) {
            run_phase(GGML_TASK_TYPE_INIT, node, state->ith, n_tasks, state);
        }

        // The init barrier. The matrix product's INIT converts all of src1 on one thread: yield.
        if (shared->n_active.fetch_sub(1) == 1) {
            shared->n_active.store(n_threads);
            shared->node_task.store(GGML_TASK_TYPE_COMPUTE);
        } else {
            const bool is_long = node->op == GGML_OP_MUL_MAT;
            if (!wait_change(shared->node_task, GGML_TASK_TYPE_INIT, shared, is_long ? yield_and_pause : pause_once)) {
                state->ec = GGML_STATUS_ABORTED;
                return;
            }
        }

        if (is_active) {
            run_phase(GGML_TASK_TYPE_COMPUTE, node, state->ith, n_tasks, state);
        }

        // The compute barrier.
        if (shared->n_active.fetch_sub(1) == 1) {
            shared->n_active.store(n_threads);
            shared->node_task.store(GGML_TASK_TYPE_FINALIZE);
        } else if (!wait_change(shared->node_task, GGML_TASK_TYPE_COMPUTE, shared, pause_once)) {
            state->ec = GGML_STATUS_ABORTED;
            return;
        }
        task_phase = GGML_TASK_TYPE_FINALIZE;
    }
}

} // namespace

void * ggml_graph_compute_thread(void * data) {
    ggml_compute_state * state = static_cast<ggml_compute_state *>(data);
    ggml_numa_pin_thread(state->ith);
    compute_thread(state);
    return nullptr;
}

enum ggml_status ggml_graph_compute(ggml_cgraph * cgraph, ggml_cplan * cplan) {
    GGML_ASSERT(cplan);
    GGML_ASSERT(cplan->n_threads > 0);
    if (cplan->work_size > 0) {
        GGML_ASSERT(cplan->work_data);
    }
    const int n_threads = cplan->n_threads;

    ggml_compute_state_shared shared;
    shared.cgraph = cgraph;
    shared.cplan = cplan;
    shared.perf_node_start_cycles = 0;
    shared.perf_node_start_time_us = 0;
    shared.n_threads = n_threads;
    shared.n_active.store(n_threads);
    shared.node_n.store(-1);
    shared.node_task.store(GGML_TASK_TYPE_FINALIZE);
    shared.is_aborted.store(false);
    shared.abort_callback = nullptr;
    shared.abort_callback_data = nullptr;
    shared.current_chunk.store(0);

    // The records live on this stack frame; a graph run allocates nothing else.
    auto * workers = static_cast<ggml_compute_state *>(alloca(sizeof(ggml_compute_state) * n_threads));
    for (int j = 0; j < n_threads; ++j) {
        workers[j] = ggml_compute_state{pthread_t(), j, &shared, GGML_STATUS_SUCCESS};
    }
    for (int j = 1; j < n_threads; ++j) {
        const int rc = pthread_create(&workers[j].thrd, nullptr, ggml_graph_compute_thread, &workers[j]);
        GGML_ASSERT(rc == 0);
    }

    {
        // The caller's thread takes a share too; it gets its own affinity back afterwards.
        ggml_numa_caller_affinity caller_affinity;
        ggml_graph_compute_thread(&workers[0]);
    }

    enum ggml_status status = workers[0].ec;
    for (int j = 1; j < n_threads; ++j) {
        const int rc = pthread_join(workers[j].thrd, nullptr);
        GGML_ASSERT(rc == 0);
        if (workers[j].ec != GGML_STATUS_SUCCESS) {
            status = workers[j].ec;
        }
    }
    cgraph->perf_runs++;
    return status;
}

enum ggml_status ggml_graph_compute_with_ctx(ggml_context * ctx, ggml_cgraph * cgraph, int n_threads) {
    ggml_cplan cplan = ggml_graph_plan(cgraph, n_threads);
    if (cplan.work_size > 0) {
        ggml_object * obj = ggml_new_object(ctx, GGML_OBJECT_TYPE_WORK_BUFFER, cplan.work_size);
        if (obj == nullptr) {
            return GGML_STATUS_ALLOC_FAILED; // the arena has printed what it lacked
        }
        cplan.work_data = static_cast<uint8_t *>(ctx->mem_buffer) + obj->offs;
    }
    return ggml_graph_compute(cgraph, &cplan);
}
