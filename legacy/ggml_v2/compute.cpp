// v2 graph execution: plans every node's task count and the shared work buffer, then takes each
// node through INIT (calling thread), COMPUTE and FINALIZE (all threads of the node), with
// n_threads - 1 workers started for the call. Workers and the calling thread meet at barriers of
// one atomic counter and two flags on which they spin.
#include "ggml_v2-cuda.h"
#include "ggml_v2-impl.h"

#include <pthread.h>

#include <atomic>
#include <vector>

namespace {

// State common to the calling thread and its workers for one graph run. n_ready counts the threads
// standing at the barrier. has_work does double duty: while true it holds threads at the barrier,
// and while false it holds workers that have left the barrier and wait for a job. stop ends the
// workers from either wait.
struct ggml_v2_compute_state_shared {
    int32_t              n_threads;
    std::atomic<int32_t> n_ready;
    std::atomic<bool>    has_work;
    std::atomic<bool>    stop;
};

// One worker's job slot. The calling thread writes params and node while the worker waits for
// has_work to turn true, and the worker reads them after that, so the fields need no lock of their
// own.
struct ggml_v2_compute_state {
    pthread_t                      thrd;
    struct ggml_v2_compute_params  params;
    struct ggml_v2_tensor *        node;
    ggml_v2_compute_state_shared * shared;
};

// The x86 hint for spin loops; it eases the load on the core while another thread makes progress.
inline void spin_pause() { _mm_pause(); }

// Worker body. Each round arrives at the barrier, waits for the release, signs off, waits for a
// job and runs it. The next arrival therefore also tells the calling thread that the job is
// finished.
void * ggml_v2_graph_compute_thread(void * data) {
    auto *     state     = static_cast<ggml_v2_compute_state *>(data);
    auto *     shared    = state->shared;
    const int  n_threads = shared->n_threads;
    while (true) {
        // fetch_add gives the count before the addition: with 4 threads the last to arrive reads 3
        // and clears has_work, which frees the others.
        if (shared->n_ready.fetch_add(1) == n_threads - 1) {
            shared->has_work.store(false);
        } else {
            while (shared->has_work.load()) {
                // A graph whose nodes all run as one task launches nothing, so its workers are
                // still in this loop at shutdown and leave by this test.
                if (shared->stop.load()) {
                    return nullptr;
                }
                spin_pause();
            }
        }
        // Signing off matters to launch, which waits for the count to reach 0 before it raises
        // has_work again.
        shared->n_ready.fetch_sub(1);
        while (!shared->has_work.load()) {
            if (shared->stop.load()) {
                return nullptr;
            }
            spin_pause();
        }
        // has_work is raised for shutdown as well as for a job, so leaving the loop above does not
        // prove there is work. stop is stored before has_work, hence a worker that saw the second
        // also sees the first.
        if (shared->stop.load()) {
            return nullptr;
        }
        if (state->node == nullptr) {
            return nullptr;
        }
        // A thread whose index lies beyond the node's task count sits the phase out but still
        // meets the barriers: with nth = 2, index 3 does nothing.
        if (state->params.ith < state->params.nth) {
            ggml_v2_compute_forward(&state->params, state->node);
        }
        state->node = nullptr;
    }
}

// The calling thread's side of a barrier: arrive, and release the others when last.
void barrier_enter(ggml_v2_compute_state_shared & shared, int n_threads) {
    // n_threads counts the calling thread too. The arrival stays counted on return; the caller
    // must take it back with fetch_sub, as launch and wait_workers do.
    if (shared.n_ready.fetch_add(1) == n_threads - 1) {
        shared.has_work.store(false);
    }
    // No stop test is needed in this loop, since the calling thread is the one that sets stop.
    while (shared.has_work.load()) {
        spin_pause();
    }
}

// Hands (phase, node) to every worker and lets them go.
void launch(ggml_v2_compute_state_shared & shared, std::vector<ggml_v2_compute_state> & workers, int n_threads,
            enum ggml_v2_task_type type, int nth, size_t wsize, void * wdata, struct ggml_v2_tensor * node) {
    // Real waiting happens at the first launch, when the new workers gather. Later launches follow
    // wait_workers, which leaves has_work false, so they pass straight through.
    barrier_enter(shared, n_threads);
    for (size_t j = 0; j < workers.size(); ++j) {
        // Index 0 belongs to the calling thread, so workers start at 1.
        workers[j].params = { type, static_cast<int>(j) + 1, nth, wsize, wdata };
        workers[j].node   = node;
    }
    shared.n_ready.fetch_sub(1);
    // Everyone must have left the barrier before has_work goes up. A worker still in its first
    // loop would see true again, stay there and miss the job.
    while (shared.n_ready.load() > 0) {
        spin_pause();
    }
    // This store publishes the params and node written above; nothing in a job slot may change
    // after it until the workers have met the barrier again.
    shared.has_work.store(true);
}

// Ends a phase: workers arrive again once their kernel call has returned, so the barrier opens
// when the last of them is done. The wait for 0 then leaves the counter ready for the next launch.
void wait_workers(ggml_v2_compute_state_shared & shared, int n_threads) {
    barrier_enter(shared, n_threads);
    shared.n_ready.fetch_sub(1);
    while (shared.n_ready.load() != 0) {
        spin_pause();
    }
}

// Rounds up to a multiple, for x of 0 or more: up_to(33, 32) = 64 / 32 * 32 = 64, while 32 stays
// 32 and 0 stays 0.
int up_to(int x, int multiple) { return (x + multiple - 1) / multiple * multiple; }

// The task count of a node on n threads and the work-buffer bytes it needs; per_thread when each
// thread beyond the first takes its region a cache line further on.
struct node_plan {
    int    n_tasks;
    size_t work_bytes;
    // The default lets the two-value returns below stand for one buffer shared by all threads,
    // with no offsets.
    bool   per_thread = false;
};

// Works from operation, types and shapes alone. The bytes returned are the total over all threads,
// and they have to agree with how each kernel divides the buffer.
node_plan plan_node(struct ggml_v2_tensor * node, int n_threads) {
    const size_t n = static_cast<size_t>(n_threads);
    switch (node->op) {
        case GGML_V2_OP_CPY:
        case GGML_V2_OP_DUP:
            // The kernel converts whole source rows into the per-thread scratch.
            return { n_threads,
                     ggml_v2_is_quantized(node->type) ? sizeof(float) * static_cast<size_t>(node->src0->ne[0]) * n : 0,
                     true };
        // Here the type of src0 decides, not that of the result: a quantized row of 4096 values on
        // 8 threads asks for 4 * 4096 * 8 = 131072 bytes, and a float src0 for none.
        case GGML_V2_OP_ADD:
        case GGML_V2_OP_ADD1:
            return { n_threads,
                     ggml_v2_is_quantized(node->src0->type) ? sizeof(float) * static_cast<size_t>(node->src0->ne[0]) * n : 0,
                     true };
        case GGML_V2_OP_ACC:
            return { n_threads,
                     ggml_v2_is_quantized(node->src0->type) ? sizeof(float) * static_cast<size_t>(node->src1->ne[0]) * n : 0,
                     true };
        case GGML_V2_OP_MUL:
        case GGML_V2_OP_GELU:
        case GGML_V2_OP_SILU:
        case GGML_V2_OP_SILU_BACK:
        case GGML_V2_OP_NORM:
        case GGML_V2_OP_RMS_NORM:
        case GGML_V2_OP_RMS_NORM_BACK:
        case GGML_V2_OP_SCALE:
        case GGML_V2_OP_DIAG_MASK_INF:
        case GGML_V2_OP_SOFT_MAX:
        case GGML_V2_OP_ROPE:
        case GGML_V2_OP_ROPE_BACK: return { n_threads, 0 };
        case GGML_V2_OP_MUL_MAT: {
            const struct ggml_v2_tensor * src0 = node->src0;
            const struct ggml_v2_tensor * src1 = node->src1;
            // Must come before the type tests. When the GPU takes the product, one task is
            // planned, so the calling thread runs all phases and the workers are not woken.
            if (ggml_v2_cuda_can_mul_mat(src0, src1, node)) {
                return { 1, ggml_v2_cuda_mul_mat_get_wsize(src0, src1, node) };
            }
            // Room for a half-precision copy of the whole of src1, shared by the threads.
            if (src0->type == GGML_V2_TYPE_F16 && src1->type == GGML_V2_TYPE_F32) {
                return { n_threads, sizeof(ggml_v2_fp16_t) * static_cast<size_t>(ggml_v2_nelements(src1)) };
            }
            if (src0->type == GGML_V2_TYPE_F32 && src1->type == GGML_V2_TYPE_F32) {
                return { n_threads, 0 };
            }
            // Room for src1 in the block format that the dot product of src0's type wants.
            // Multiplying before dividing keeps the result exact: if a block held 32 values in 36
            // bytes, 1024 elements would take 36 * 1024 / 32 = 1152 bytes.
            if (ggml_v2_is_quantized(src0->type) && src1->type == GGML_V2_TYPE_F32) {
                const enum ggml_v2_type q = ggml_v2_quantised_vec_dot_type(src0->type);
                return { n_threads, GGML_V2_TYPE_SIZE[q] * static_cast<size_t>(ggml_v2_nelements(src1)) /
                                        static_cast<size_t>(GGML_V2_BLCK_SIZE[q]) };
            }
            GGML_V2_FAIL();
        }
        case GGML_V2_OP_CONV_1D_1S:
        case GGML_V2_OP_CONV_1D_2S: {
            GGML_V2_ASSERT(node->src0->ne[3] == 1);
            GGML_V2_ASSERT(node->src1->ne[2] == 1);
            GGML_V2_ASSERT(node->src1->ne[3] == 1);
            const int nk  = static_cast<int>(node->src0->ne[0]);
            // Example: kernel 3 x 80 x 384 and signal length 3000. ew0 = 96, the kernel part is 3
            // * 96 * 384 = 110592, the signal part, with half a kernel of padding at each end, is
            // (2 + 3000) * 96 = 288192, so m = 398784 elements.
            const int ew0 = up_to(static_cast<int>(node->src0->ne[1]), 32);
            // The signal rows are padded to ew0 channels like the kernel rows, not src1's own count.
            const size_t m = static_cast<size_t>(nk * ew0 * static_cast<int>(node->src0->ne[2])) +
                             static_cast<size_t>((2 * (nk / 2) + static_cast<int>(node->src1->ne[0])) * ew0);
            if (node->src0->type == GGML_V2_TYPE_F16 && node->src1->type == GGML_V2_TYPE_F32) {
                return { n_threads, sizeof(ggml_v2_fp16_t) * m };
            }
            if (node->src0->type == GGML_V2_TYPE_F32 && node->src1->type == GGML_V2_TYPE_F32) {
                return { n_threads, sizeof(float) * m };
            }
            GGML_V2_FAIL();
        }
        case GGML_V2_OP_FLASH_ATTN: {
            const enum ggml_v2_type kt = node->src1->type;
            const bool plain = kt == GGML_V2_TYPE_F32 || kt == GGML_V2_TYPE_F16;
            // The row length is rounded up to the soft max unroll width, and each thread gets two
            // such float rows. Key types other than F32 and F16 ask for nothing here.
            const size_t ne11 = static_cast<size_t>(up_to(static_cast<int>(node->src1->ne[1]), GGML_V2_SOFT_MAX_UNROLL));
            return { n_threads, plain ? 2 * sizeof(float) * ne11 * n : 0, true };
        }
        // As for attention, two float rows per thread, but sized by src1's second dimension
        // without rounding.
        case GGML_V2_OP_FLASH_FF: {
            const enum ggml_v2_type bt = node->src1->type;
            const bool plain = bt == GGML_V2_TYPE_F32 || bt == GGML_V2_TYPE_F16;
            return { n_threads, plain ? 2 * sizeof(float) * static_cast<size_t>(node->src1->ne[1]) * n : 0, true };
        }
        case GGML_V2_OP_COUNT: GGML_V2_FAIL();
        // CONT lands here as well: it shares its kernel with CPY and DUP, yet runs on one thread
        // and gets no scratch.
        default:
            // NONE, the single-threaded element-wise and reduction operations, the layout operations,
            // gathers, DIAG_MASK_ZERO, ALIBI and the mapping operations.
            return { 1, 0 };
    }
}

} // namespace

// Runs the nodes strictly by index, so each must come after the nodes it reads from. Planning
// covers the whole graph before the first node runs, because all nodes share one work buffer.
void ggml_v2_graph_compute(struct ggml_v2_context * ctx, struct ggml_v2_cgraph * cgraph) {
    const int n_threads = cgraph->n_threads;
    GGML_V2_ASSERT(n_threads >= 1);

    ggml_v2_compute_state_shared shared;
    shared.n_threads = n_threads;
    shared.n_ready.store(0);
    shared.has_work.store(false);
    shared.stop.store(false);

    // Sized once and not resized afterwards: each thread holds a pointer to its element, and a
    // reallocation would leave it dangling.
    std::vector<ggml_v2_compute_state> workers(static_cast<size_t>(n_threads - 1));
    if (n_threads > 1) {
        // Raised before any thread exists, so that new workers collect at the barrier. Were it
        // false, the first launch could pass without a late starter, which would then miss its
        // job.
        shared.has_work.store(true);
        const size_t wsize = cgraph->work != nullptr ? ggml_v2_nbytes(cgraph->work) : 0;
        void *       wdata = cgraph->work != nullptr ? cgraph->work->data : nullptr;
        for (size_t j = 0; j < workers.size(); ++j) {
            // The params are placeholders that launch overwrites; the null node marks the slot as
            // empty.
            workers[j] = { 0, { GGML_V2_TASK_COMPUTE, static_cast<int>(j) + 1, n_threads, wsize, wdata }, nullptr, &shared };
            const int rc = pthread_create(&workers[j].thrd, nullptr, ggml_v2_graph_compute_thread, &workers[j]);
            GGML_V2_ASSERT(rc == 0);
        }
    }

    // Extra room for shifting each thread's region by a cache line more than the one before: with
    // 64-byte lines and 4 threads, 3 * 64 = 192 bytes.
    const size_t offsets   = GGML_V2_CACHE_LINE_SIZE * static_cast<size_t>(n_threads - 1);
    size_t       work_size = 0;
    // what a buffer made earlier (perhaps for fewer threads) must hold: the regions of the threads
    // at their offsets too
    size_t work_reach = 0;
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        struct ggml_v2_tensor * node  = cgraph->nodes[i];
        const node_plan         plan  = plan_node(node, n_threads);
        // A per-thread plan of 1000 bytes reaches 1192 with those 192 bytes of offsets; a plan
        // that needs no buffer reaches 0, offsets or not.
        const size_t            reach = plan.work_bytes + (plan.per_thread && plan.work_bytes > 0 ? offsets : 0);
        node->n_tasks                 = plan.n_tasks;
        // The maximum and not the sum, since nodes run one after another and reuse the same bytes.
        work_size                     = plan.work_bytes > work_size ? plan.work_bytes : work_size;
        work_reach                    = reach > work_reach ? reach : work_reach;
    }
    if (cgraph->work != nullptr && work_reach > cgraph->work_size) {
        GGML_V2_FAIL(); // a graph's work buffer never grows
    }
    // The offsets are added here whether or not the largest plan is per-thread, so the new buffer
    // covers work_reach, and a later run with the same plans passes the test above. A graph that
    // needs no buffer gets none.
    if (cgraph->work == nullptr && work_size > 0) {
        cgraph->work_size = work_size + offsets;
        cgraph->work      = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_I8, static_cast<int64_t>(cgraph->work_size));
        // The kernels that asked for it must not run without it.
        GGML_V2_ASSERT(cgraph->work != nullptr);
    }
    // Read again because the buffer may have just been created; the values given to the workers at
    // their start predate it.
    const size_t wsize = cgraph->work != nullptr ? ggml_v2_nbytes(cgraph->work) : 0;
    void *       wdata = cgraph->work != nullptr ? cgraph->work->data : nullptr;

    for (int i = 0; i < cgraph->n_nodes; ++i) {
        struct ggml_v2_tensor *       node   = cgraph->nodes[i];
        const int                     k      = node->n_tasks;
        struct ggml_v2_compute_params params = { GGML_V2_TASK_INIT, 0, k, wsize, wdata };
        // INIT runs before any worker is launched on the node, so a kernel can fill the shared
        // work buffer here without racing its own COMPUTE phase.
        ggml_v2_compute_forward(&params, node);

        if (k > 1) {
            launch(shared, workers, n_threads, GGML_V2_TASK_COMPUTE, k, wsize, wdata, node);
        }
        params.type = GGML_V2_TASK_COMPUTE;
        // The calling thread does share 0 itself, alongside the workers just launched.
        ggml_v2_compute_forward(&params, node);
        if (k > 1) {
            // FINALIZE must not begin while any thread is still computing.
            wait_workers(shared, n_threads);
            launch(shared, workers, n_threads, GGML_V2_TASK_FINALIZE, k, wsize, wdata, node);
        }
        params.type = GGML_V2_TASK_FINALIZE;
        ggml_v2_compute_forward(&params, node);
        if (k > 1) {
            wait_workers(shared, n_threads);
        }
        node->perf_runs++;
    }

    if (n_threads > 1) {
        // stop goes first: a worker released by has_work must already find it set.
        shared.stop.store(true);
        shared.has_work.store(true);
        // shared and workers are locals that the threads still read, so every thread has to be
        // joined before this function returns.
        for (auto & w : workers) {
            const int rc = pthread_join(w.thrd, nullptr);
            GGML_V2_ASSERT(rc == 0);
        }
    }
    cgraph->perf_runs++;
}
