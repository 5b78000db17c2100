// v1 graph execution: per-node task counts and the one work buffer, worker threads started and
// joined on every call, the spinning phase barrier, and the graph utilities (gradient reset, text
// report, Graphviz export, build feature queries). Waits spin without pause: the design trades
// idle processor time for short hand-over latency between phases.
#include "ggml_v1-impl.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <vector>

namespace {

// Used when a graph asks for zero or fewer threads; the value is then written back into the graph.
constexpr int GGML_V1_DEFAULT_N_THREADS = 8;
constexpr int GGML_V1_CACHE_LINE_SIZE   = 64;
constexpr int GGML_V1_SOFT_MAX_UNROLL   = 4;

// Lives on the stack of ggml_v1_graph_compute and is reached by the workers through a pointer, so
// that call has to join them before it returns.
struct compute_state_shared {
    // Counts the calling thread as well: a rendezvous is complete at n_threads arrivals although
    // just n_threads - 1 workers are started.
    int32_t             n_threads;
    // Threads currently inside a rendezvous: raised on arrival, lowered on leaving. It must be
    // back at 0 before has_work is raised for a phase.
    std::atomic<int>    n_ready{ 0 };
    // The gate of the barrier: true while the new threads gather and while a phase runs, false
    // while the workers idle. One spin waits for it to fall and another for it to rise, so each
    // thread has to see both edges.
    std::atomic<bool>   has_work{ false };
    std::atomic<bool>   stop{ false };
};

struct compute_state {
    pthread_t                     thrd;
    struct ggml_v1_compute_params params;
    // Set by the calling thread while has_work is false and cleared by the worker after its share.
    // The atomic operations in between order these plain writes, and those to params, between the
    // two threads.
    struct ggml_v1_tensor *       node;
    compute_state_shared *        shared;
};

// Worker loop with one turn per phase: arrive and wait for the gate to fall, leave the count, wait
// for it to rise, run the share. The arrival at the top of the next turn doubles as the report
// that this share is finished, which is what end_phase waits for.
void * graph_compute_thread(void * data) {
    auto * state = static_cast<compute_state *>(data);
    compute_state_shared * shared = state->shared;
    const int n = shared->n_threads;
    for (;;) {
        // fetch_add gives the count before the addition. With 4 threads the arrivals see 0, 1, 2
        // and 3, and the one that sees 3 closes the gate for the others.
        if (shared->n_ready.fetch_add(1) == n - 1) {
            shared->has_work = false;
        } else {
            while (shared->has_work) {
                // Needed for a graph in which no node has more than one task: no phase is opened
                // then, and the workers are still in this first wait when the call ends.
                if (shared->stop) {
                    return nullptr;
                }
            }
        }
        // Tells the calling thread that this worker is out of the first spin; until the count is 0
        // it may not raise has_work again.
        shared->n_ready.fetch_sub(1);
        while (!shared->has_work) {
            if (shared->stop) {
                return nullptr;
            }
        }
        if (shared->stop) {
            return nullptr;
        }
        // A worker woken without a node has nothing to do and ends its thread.
        if (state->node == nullptr) {
            return nullptr;
        }
        // A worker whose index is beyond the node's task count sits the phase out but still takes
        // part in both rendezvous, as the barrier counts n_threads arrivals and not n_tasks.
        if (state->params.ith < state->params.nth) {
            ggml_v1_compute_forward(&state->params, state->node);
        }
        state->node = nullptr;
    }
}

// Both rendezvous of a phase: the last thread to arrive releases everybody.
void arrive(compute_state_shared & shared) {
    if (shared.n_ready.fetch_add(1) == shared.n_threads - 1) {
        shared.has_work = false;
    }
    // The last thread has just lowered the flag itself and falls straight through. This copy of
    // the wait does not look at stop, since it runs on the calling thread, which is the one that
    // sets it.
    while (shared.has_work) {
    }
}

void start_phase(compute_state_shared & shared, std::vector<compute_state> & workers, enum ggml_v1_task_type phase,
                 struct ggml_v1_tensor * node, size_t wsize, void * wdata) {
    // A real wait just for the first phase after the threads start. Later the workers already idle
    // behind a false has_work, left so by end_phase, and the caller passes at once.
    arrive(shared);
    for (size_t j = 0; j < workers.size(); ++j) {
        // Worker j takes share j + 1 because share 0 belongs to the calling thread. The writes
        // have to come after the arrival and before has_work rises, the span in which no worker
        // reads them.
        workers[j].params = { phase, static_cast<int>(j + 1), node->n_tasks, wsize, wdata };
        workers[j].node   = node;
    }
    shared.n_ready.fetch_sub(1);
    // Raising has_work too early would trap a worker still spinning for it to fall: it would miss
    // the low spell and not start the phase.
    while (shared.n_ready > 0) {
    }
    shared.has_work = true;
}

void end_phase(compute_state_shared & shared) {
    // Returns once every worker has come back to the top of its loop, so the shares of this phase
    // are complete before the caller goes on.
    arrive(shared);
    shared.n_ready.fetch_sub(1);
    // Lets the workers leave the count, so the next start_phase begins from 0 with them idle in
    // their second spin.
    while (shared.n_ready != 0) {
    }
}

// The node's thread count and the bytes of work buffer it needs (a = src0, b = src1).
size_t plan_node(struct ggml_v1_tensor * node, int n_threads) {
    const struct ggml_v1_tensor * a = node->src0;
    const struct ggml_v1_tensor * b = node->src1;
    switch (node->op) {
        case GGML_V1_OP_NONE:
        case GGML_V1_OP_DUP:
        case GGML_V1_OP_SUB:
        case GGML_V1_OP_MUL:
        case GGML_V1_OP_DIV:
        case GGML_V1_OP_SQR:
        case GGML_V1_OP_SQRT:
        case GGML_V1_OP_SUM:
        case GGML_V1_OP_MEAN:
        case GGML_V1_OP_REPEAT:
        case GGML_V1_OP_ABS:
        case GGML_V1_OP_SGN:
        case GGML_V1_OP_NEG:
        case GGML_V1_OP_STEP:
        case GGML_V1_OP_RELU:
        case GGML_V1_OP_CPY:
        case GGML_V1_OP_RESHAPE:
        case GGML_V1_OP_VIEW:
        case GGML_V1_OP_PERMUTE:
        case GGML_V1_OP_TRANSPOSE:
        case GGML_V1_OP_GET_ROWS:
        case GGML_V1_OP_DIAG_MASK_INF:
        // With one task the calling thread runs all phases of these ops alone and the barrier is
        // skipped.
        case GGML_V1_OP_ROPE: node->n_tasks = 1; return 0;
        case GGML_V1_OP_ADD:
        case GGML_V1_OP_GELU:
        case GGML_V1_OP_NORM:
        case GGML_V1_OP_SCALE:
        case GGML_V1_OP_SOFT_MAX: node->n_tasks = n_threads; return 0;
        case GGML_V1_OP_MUL_MAT:
            node->n_tasks = n_threads;
            // Settled before the type checks, so b's type plays no part here. The size is one
            // whole result per task: a 4096 byte result on 8 threads asks for 32768 bytes.
            if (a->nb[1] < a->nb[0]) {
                return ggml_v1_nbytes(node) * static_cast<size_t>(node->n_tasks); // a stored transposed
            }
            // Every weight type takes F32 activations only; any other pair is reported like the
            // unsupported weight types.
            if (b->type != GGML_V1_TYPE_F32) {
                GGML_V1_ASSERT(false);
            }
            switch (a->type) {
                // Two bytes per element of b: 512 x 8 elements need 8192 bytes. The task count
                // does not enter, unlike in the transposed case.
                case GGML_V1_TYPE_F16: return 2 * static_cast<size_t>(ggml_v1_nelements(b)); // b as halves
                case GGML_V1_TYPE_F32: return 0;
                case GGML_V1_TYPE_Q4_0:
                case GGML_V1_TYPE_Q4_1: // b quantised to a's blocks
                    // Multiplies before dividing, so the integer division by the block length
                    // loses nothing as long as b's element count is a multiple of that length.
                    return static_cast<size_t>(ggml_v1_nelements(b)) * GGML_V1_TYPE_SIZE[a->type] /
                           static_cast<size_t>(GGML_V1_BLCK_SIZE[a->type]);
                default: GGML_V1_ASSERT(false);
            }
            return 0;
        case GGML_V1_OP_CONV_1D_1S:
        case GGML_V1_OP_CONV_1D_2S: {
            node->n_tasks = n_threads;
            GGML_V1_ASSERT(node->src0->ne[3] == 1);
            GGML_V1_ASSERT(node->src1->ne[2] == 1);
            GGML_V1_ASSERT(node->src1->ne[3] == 1);
            const int32_t nk  = a->ne[0];
            // Rounds a->ne[1] up to a multiple of 32: 80 gives 111 / 32 * 32 = 96, and 96 stays
            // 96.
            const int32_t ew0 = (a->ne[1] + 31) / 32 * 32;
            size_t        element_size = 0;
            if (a->type == GGML_V1_TYPE_F16 && b->type == GGML_V1_TYPE_F32) {
                element_size = 2;
            } else if (a->type == GGML_V1_TYPE_F32 && b->type == GGML_V1_TYPE_F32) {
                element_size = 4;
            } else {
                GGML_V1_ASSERT(false);
            }
            // The first term holds the kernel with its rows widened to ew0, the second the input
            // lengthened by nk / 2 twice. For nk = 3, ew0 = 96, a->ne[2] = 384 and b->ne[0] = 3000
            // that is 110592 + 3002 * 96 = 398784 elements, or 797568 bytes in halves.
            const int32_t elements = nk * ew0 * a->ne[2] + (2 * (nk / 2) + b->ne[0]) * ew0;
            return element_size * static_cast<size_t>(elements);
        }
        case GGML_V1_OP_FLASH_ATTN: {
            node->n_tasks = n_threads;
            if (b->type != GGML_V1_TYPE_F32 && b->type != GGML_V1_TYPE_F16) {
                return 0;
            }
            // Rounds the row length up to a multiple of the unroll step: 1501 becomes 1504, which
            // on 8 threads gives 8 * 1504 * 8 = 96256 bytes.
            const int32_t r = (b->ne[1] + GGML_V1_SOFT_MAX_UNROLL - 1) / GGML_V1_SOFT_MAX_UNROLL * GGML_V1_SOFT_MAX_UNROLL;
            return 8 * static_cast<size_t>(r) * static_cast<size_t>(node->n_tasks);
        }
        case GGML_V1_OP_FLASH_FF:
            node->n_tasks = n_threads;
            if (b->type != GGML_V1_TYPE_F32 && b->type != GGML_V1_TYPE_F16) {
                return 0;
            }
            return 8 * static_cast<size_t>(b->ne[1]) * static_cast<size_t>(node->n_tasks);
        case GGML_V1_OP_COUNT: GGML_V1_ASSERT(false);
    }
    // An op without a case above would arrive here with n_tasks left as it was, so a new op needs
    // its own case.
    return 0;
}

} // namespace

void ggml_v1_graph_compute(struct ggml_v1_context * ctx, struct ggml_v1_cgraph * cgraph) {
    if (cgraph->n_threads <= 0) {
        cgraph->n_threads = GGML_V1_DEFAULT_N_THREADS;
    }
    const int n_threads = cgraph->n_threads;

    compute_state_shared shared;
    shared.n_threads = n_threads;
    // Sized once and not resized afterwards: the threads keep pointers to its elements.
    std::vector<compute_state> workers(static_cast<size_t>(n_threads - 1));
    if (n_threads > 1) {
        // Must be true before the first thread exists, so that early workers are held until the
        // caller arrives. Otherwise the first phase could open before a slow thread had started,
        // and that thread's first arrival would be counted as the end of its share.
        shared.has_work = true;
        for (size_t j = 0; j < workers.size(); ++j) {
            // Placeholder values: the work buffer may not exist yet, and start_phase overwrites
            // them before a worker computes.
            workers[j].params = { GGML_V1_TASK_COMPUTE, static_cast<int>(j + 1), n_threads,
                                  cgraph->work != nullptr ? cgraph->work_size : 0,
                                  cgraph->work != nullptr ? cgraph->work->data : nullptr };
            workers[j].node   = nullptr;
            workers[j].shared = &shared;
            const int rc = pthread_create(&workers[j].thrd, nullptr, graph_compute_thread, &workers[j]);
            GGML_V1_ASSERT(rc == 0);
        }
    }

    // The maximum and not the sum, because nodes run one after another and share the buffer.
    // plan_node also sets each node's n_tasks, so this pass has to precede the execution loop.
    size_t work_size = 0;
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        const size_t cur = plan_node(cgraph->nodes[i], n_threads);
        work_size        = cur > work_size ? cur : work_size;
    }
    // A buffer left by an earlier call is reused but not grown: computing the same graph later
    // with more threads may need more than it holds and then asserts.
    if (cgraph->work != nullptr && work_size > cgraph->work_size) {
        GGML_V1_ASSERT(false);
    }
    if (cgraph->work == nullptr && work_size > 0) {
        // Adds one cache line per thread beyond the first, 7 * 64 = 448 bytes for 8 threads. The
        // padded size is what the graph remembers and what the ops receive as wsize.
        cgraph->work_size = work_size + GGML_V1_CACHE_LINE_SIZE * static_cast<size_t>(n_threads - 1);
        cgraph->work      = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_I8, static_cast<int32_t>(cgraph->work_size));
        GGML_V1_ASSERT(cgraph->work != NULL && "the context holds the work buffer");
    }
    const size_t wsize = cgraph->work != nullptr ? cgraph->work_size : 0;
    void * const wdata = cgraph->work != nullptr ? cgraph->work->data : nullptr;

    for (int i = 0; i < cgraph->n_nodes; ++i) {
        struct ggml_v1_tensor *       node   = cgraph->nodes[i];
        // The init phase runs on the calling thread alone, before the workers are given the node,
        // so what it puts in the work buffer is ready when they start.
        struct ggml_v1_compute_params params = { GGML_V1_TASK_INIT, 0, node->n_tasks, wsize, wdata };
        ggml_v1_compute_forward(&params, node);
        for (enum ggml_v1_task_type phase : { GGML_V1_TASK_COMPUTE, GGML_V1_TASK_FINALIZE }) {
            if (node->n_tasks > 1) {
                start_phase(shared, workers, phase, node, wsize, wdata);
            }
            params.type = phase;
            // The caller's own share, index 0, done between opening and closing the phase so it
            // runs alongside the workers.
            ggml_v1_compute_forward(&params, node);
            if (node->n_tasks > 1) {
                end_phase(shared);
            }
        }
        node->perf_runs++;
    }

    if (n_threads > 1) {
        // Raised before has_work, so a worker released by has_work already finds stop set. Workers
        // still in their first rendezvous leave through stop as well.
        shared.stop     = true;
        shared.has_work = true;
        for (compute_state & w : workers) {
            const int rc = pthread_join(w.thrd, nullptr);
            GGML_V1_ASSERT(rc == 0);
        }
    }
    cgraph->perf_runs++;
}

// Clears the gradients of the nodes and skips nodes that have none; leafs are not visited.
void ggml_v1_graph_reset(struct ggml_v1_cgraph * cgraph) {
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        if (cgraph->grads[i] != nullptr) {
            ggml_v1_set_zero(cgraph->grads[i]);
        }
    }
}

void ggml_v1_graph_print(const struct ggml_v1_cgraph * cgraph) {
    int64_t perf_total_per_op_us[GGML_V1_OP_COUNT] = { 0 };
    printf("=== GRAPH ===\n");
    printf("n_nodes = %d\n", cgraph->n_nodes);
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        const struct ggml_v1_tensor * node = cgraph->nodes[i];
        perf_total_per_op_us[node->op] += node->perf_time_us;
        // The mark is x for a parameter, g for another node with a gradient. Each time pair is the
        // total and the average per run; the average divides by perf_runs in floating point, so a
        // node not yet computed does not trap.
        printf(" - %3d: [ %6d, %6d, %6d] %16s %s (%3d) cpu = %7.3f / %7.3f ms, wall = %7.3f / %7.3f ms\n", i,
               node->ne[0], node->ne[1], node->ne[2], GGML_V1_OP_LABEL[node->op],
               node->is_param ? "x" : node->grad != nullptr ? "g" : " ", node->perf_runs,
               static_cast<double>(node->perf_cycles) / static_cast<double>(ggml_v1_cycles_per_ms()),
               static_cast<double>(node->perf_cycles) / static_cast<double>(ggml_v1_cycles_per_ms()) /
                   static_cast<double>(node->perf_runs),
               static_cast<double>(node->perf_time_us) / 1000.0,
               static_cast<double>(node->perf_time_us) / 1000.0 / static_cast<double>(node->perf_runs));
    }
    printf("n_leafs = %d\n", cgraph->n_leafs);
    for (int i = 0; i < cgraph->n_leafs; ++i) {
        const struct ggml_v1_tensor * node = cgraph->leafs[i];
        printf(" - %3d: [ %6d, %6d] %8s\n", i, node->ne[0], node->ne[1], GGML_V1_OP_LABEL[node->op]);
    }
    for (int i = 0; i < GGML_V1_OP_COUNT; ++i) {
        printf("perf_total_per_op_us[%16s] = %7.3f ms\n", GGML_V1_OP_LABEL[i],
               static_cast<double>(perf_total_per_op_us[i]) / 1000.0);
    }
    printf("========================================\n");
}

namespace {

// The first node whose gradient is `node`: a gradient is drawn inside its parent's box.
struct ggml_v1_tensor * graph_get_parent(const struct ggml_v1_cgraph * cgraph, const struct ggml_v1_tensor * node) {
    // A linear scan, run for each node and for both ends of an edge, so a dump grows with the
    // square of the graph. The argument must not be null: it would match the first node without a
    // gradient.
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        if (cgraph->nodes[i]->grad == node) {
            return cgraph->nodes[i];
        }
    }
    return nullptr;
}

bool graph_holds(const struct ggml_v1_cgraph * cgraph, const struct ggml_v1_tensor * node) {
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        if (cgraph->nodes[i] == node) {
            return true;
        }
    }
    return false;
}

// Moves an end that is itself a gradient to the g port of its parent's box, as gradients get no
// box of their own. An edge into the gradient of t thus ends at t:g and is drawn dashed with an
// empty arrow head; an edge into a plain node is solid.
void dump_edge(FILE * fp, const struct ggml_v1_cgraph * gb, const struct ggml_v1_tensor * src,
               const struct ggml_v1_tensor * node, const char * label) {
    const struct ggml_v1_tensor * parent     = graph_get_parent(gb, node);
    const struct ggml_v1_tensor * src_parent = graph_get_parent(gb, src);
    fprintf(fp, "  \"%p\":%s -> \"%p\":%s [ arrowhead = %s; style = %s; label = \"%s\"; ]\n",
            static_cast<const void *>(src_parent != nullptr ? src_parent : src), src_parent != nullptr ? "g" : "x",
            static_cast<const void *>(parent != nullptr ? parent : node), parent != nullptr ? "g" : "x",
            parent != nullptr ? "empty" : "vee", parent != nullptr ? "dashed" : "solid", label);
}

} // namespace

// Boxes and edges come from gb alone; gf affects just the colour and may be null.
void ggml_v1_graph_dump_dot(const struct ggml_v1_cgraph * gb, const struct ggml_v1_cgraph * gf, const char * filename) {
    FILE * fp = fopen(filename, "w");
    if (fp == nullptr) {
        // An unwritable folder must not end an optimisation that dumps its graphs.
        fprintf(stderr, "%s: cannot open %s for writing\n", __func__, filename);
        return;
    }
    fprintf(fp, "digraph G {\n");
    fprintf(fp, "  newrank = true;\n");
    fprintf(fp, "  rankdir = LR;\n");
    for (int i = 0; i < gb->n_nodes; ++i) {
        const struct ggml_v1_tensor * node = gb->nodes[i];
        if (graph_get_parent(gb, node) != nullptr) {
            continue;
        }
        const char * color = "white";
        if (node->is_param) {
            color = "yellow";
        } else if (node->grad != nullptr) {
            // Green marks a node with a gradient that gf also holds, or any such node when gf is
            // null; light blue marks one outside gf. Parameters were already taken by the branch
            // above.
            color = gf == nullptr || graph_holds(gf, node) ? "green" : "lightblue";
        }
        // Leaves the label's quote open; the branch below closes it, adding the g port that
        // gradient edges attach to when there is a gradient.
        fprintf(fp, "  \"%p\" [ style = filled; fillcolor = %s; shape = record; label=\"%d [%d, %d] | <x>%s",
                static_cast<const void *>(node), color, i, node->ne[0], node->ne[1], GGML_V1_OP_SYMBOL[node->op]);
        if (node->grad != nullptr) {
            fprintf(fp, " | <g>%s\"; ]\n", GGML_V1_OP_SYMBOL[node->grad->op]);
        } else {
            fprintf(fp, "\"; ]\n");
        }
    }
    for (int i = 0; i < gb->n_leafs; ++i) {
        const struct ggml_v1_tensor * node = gb->leafs[i];
        // A single element is shown by its value, converted to float whatever its plain type;
        // larger leafs show their index and shape.
        if (ggml_v1_nelements(node) == 1) {
            fprintf(fp, "  \"%p\" [ style = filled; fillcolor = %s; shape = record; label=\"<x>%.1e\"; ]\n",
                    static_cast<const void *>(node), "pink", static_cast<double>(ggml_v1_get_f32_1d(node, 0)));
        } else {
            fprintf(fp, "  \"%p\" [ style = filled; fillcolor = %s; shape = record; label=\"<x>CONST %d [%d, %d]\"; ]\n",
                    static_cast<const void *>(node), "pink", i, node->ne[0], node->ne[1]);
        }
    }
    for (int i = 0; i < gb->n_nodes; ++i) {
        const struct ggml_v1_tensor * node = gb->nodes[i];
        if (node->src0 != nullptr) {
            dump_edge(fp, gb, node->src0, node, "x");
        }
        if (node->src1 != nullptr) {
            dump_edge(fp, gb, node->src1, node, "y");
        }
    }
    for (int i = 0; i < gb->n_leafs; ++i) {
        const struct ggml_v1_tensor * node = gb->leafs[i];
        if (node->src0 != nullptr) {
            fprintf(fp, "  \"%p\":%s -> \"%p\":%s [ label = \"x\"; ]\n", static_cast<const void *>(node->src0), "x",
                    static_cast<const void *>(node), "x");
        }
        if (node->src1 != nullptr) {
            fprintf(fp, "  \"%p\":%s -> \"%p\":%s [ label = \"y\"; ]\n", static_cast<const void *>(node->src1), "x",
                    static_cast<const void *>(node), "x");
        }
    }
    fprintf(fp, "}\n");
    fclose(fp);
    // Prints the command for rendering the file; nothing is run here.
    printf("%s: dot -Tpng %s -o %s.png && open %s.png\n", __func__, filename, filename, filename);
}

// What the library was built for, not what the running processor offers.
int ggml_v1_cpu_has_avx(void) { return 1; }
// The answers in this group are constants and do not follow the compiler flags, so building for
// another instruction set means changing them by hand.
int ggml_v1_cpu_has_avx2(void) { return 1; }
int ggml_v1_cpu_has_avx512(void) { return 0; }
int ggml_v1_cpu_has_fma(void) { return 1; }
int ggml_v1_cpu_has_neon(void) { return 0; }
int ggml_v1_cpu_has_arm_fma(void) { return 0; }
int ggml_v1_cpu_has_f16c(void) { return 1; }
int ggml_v1_cpu_has_fp16_va(void) { return 0; }
int ggml_v1_cpu_has_wasm_simd(void) { return 0; }
int ggml_v1_cpu_has_blas(void) { return 0; }
int ggml_v1_cpu_has_sse3(void) { return 1; }
int ggml_v1_cpu_has_vsx(void) { return 0; }
