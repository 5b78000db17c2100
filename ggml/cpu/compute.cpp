// Graph execution on a worker pool: the calling thread's, or a CPU backend's. The thread that
// finishes the last task of a node advances: it runs the node's FINALIZE pass, every following
// one-thread node, the INIT pass of the next parallel node (thread 0's work in every op that has
// one), and publishes that node's COMPUTE tasks on the ticket (with those of later products of the
// same activation that can be computed with it, see group_products); a long run of one-row
// element-wise nodes is a phase of its own, split by element ranges (see plan_span). Threads take
// tasks until none is left and then wait for the next ticket: a few microseconds spinning, then
// asleep. An abort ends the graph for every thread.
#include "ggml-cpu-impl.h"
#include "ggml-impl.h"
#include "numa.h"
#include "thread-pool.h"
#include "matmul/vec-steal.h"

#include <cpuid.h>
#include <immintrin.h>

#include <alloca.h>
#include <algorithm>
#include <iterator>
#include <climits>
#include <cstddef>
#include <cstring>
#include <numeric>

namespace {

using qlfn::cpu::thread_pool;

// The ticket: four 16-bit fields, from the top: the low bits of the phase sequence, the phase's
// task count, its finished tasks, the next task to take. Adding k_claim takes a task; adding
// k_finish_and_claim counts one finished and takes the next in the same transfer of the line.
constexpr int      k_field_bits = 16;
constexpr uint64_t k_field_mask = (uint64_t(1) << k_field_bits) - 1;
constexpr uint32_t k_seq_mask   = (uint32_t) k_field_mask;
constexpr uint64_t k_claim            = 1;
constexpr uint64_t k_finish_and_claim = k_claim + (uint64_t(1) << k_field_bits);

struct task_claim {
    uint32_t seq;
    int      n_tasks;
    int      n_done;
    int      index;

    bool is_valid() const { return index < n_tasks; }
};

uint64_t make_ticket(uint32_t seq, int n_tasks) {
    return (uint64_t) (seq & k_seq_mask) << (3 * k_field_bits) | (uint64_t) n_tasks << (2 * k_field_bits);
}

task_claim read_ticket(uint64_t t) {
    return {(uint32_t) (t >> (3 * k_field_bits)), (int) (t >> (2 * k_field_bits) & k_field_mask),
            (int) (t >> k_field_bits & k_field_mask), (int) (t & k_field_mask)};
}

// Below this many elements per thread a row-wise node costs more in waking and waiting than its
// threads save: a decoding step's norms, additions, activations and rotations of one token.
constexpr int64_t k_min_elements_per_task = 4096;
// The same for products, in multiply-adds: a few microseconds of one thread's work.
constexpr int64_t k_min_products_per_task = 65536;

// Rows of a fused-attention run (the query heads of one key head) per task at least, when the runs
// are fewer than the threads: each part reads the run's whole key and value slice, so a third
// reader of a head costs more in reads than its rows save in arithmetic (four key heads at 4096
// cells: 12 tasks of 3 rows took 130 us where 8 of 4 took 105-115).
constexpr int64_t k_min_flash_part_rows = 4;

// Soft-max takes an exponential per element: about this many additions' worth.
constexpr int64_t k_soft_max_element_work = 8;
// A copy into rows narrower than a cache line, each on lines of its own (a token's values written
// into a transposed cache), costs a line brought in from memory per row, not a few element moves.
constexpr int64_t k_scattered_row_work = 256;

// The work of a row-wise node in element additions, for the split below.
int64_t light_work(const ggml_tensor * node, int64_t n_rows) {
    const int64_t n_elements = ggml_nelements(node);
    switch (node->op) {
        case GGML_OP_SOFT_MAX:
            return n_elements * k_soft_max_element_work;
        case GGML_OP_CPY:
        case GGML_OP_DUP: {
            // A copy node is a view of its destination: its strides are the destination's.
            const bool is_scattered = !ggml_is_contiguous(node) && node->nb[1] >= 64 &&
                                      node->ne[0] * (int64_t) ggml_type_size(node->type) < 64;
            return is_scattered ? std::max(n_elements, n_rows * k_scattered_row_work) : n_elements;
        }
        default:
            return n_elements;
    }
}

// Threads for one node while computing: the planned count, cut for the ops whose kernels compute
// every row on its own (any split gives the same bits, and threads without rows idle) to their
// rows and to one thread per k_min_elements_per_task elements. Attention rows are long: rows only.
// A product computes every result from one row of each side whatever the split: one thread per
// k_min_products_per_task multiply-adds.
int tasks_of(ggml_tensor * node, int n_threads) {
    const int planned = ggml_get_n_tasks(node, n_threads, n_threads);
    int64_t n_rows = 0;
    bool is_light = true;
    switch (node->op) {
        case GGML_OP_MUL_MAT: {
            const int64_t n_products = ggml_nelements(node) * node->src[0]->ne[0];
            return (int) std::min<int64_t>(planned, std::max<int64_t>(n_products / k_min_products_per_task, 1));
        }
        case GGML_OP_ADD:
        case GGML_OP_ADD1:
        case GGML_OP_MUL:
        case GGML_OP_DIV:
        case GGML_OP_UNARY:
        case GGML_OP_ROPE:
        case GGML_OP_SOFT_MAX:
        case GGML_OP_GET_ROWS:
        case GGML_OP_CPY:
        case GGML_OP_DUP:
            n_rows = ggml_nrows(node);
            break;
        case GGML_OP_NORM:
        case GGML_OP_RMS_NORM:
            n_rows = node->src[0]->ne[1]; // the kernels split ne[1] and loop over the planes
            break;
        case GGML_OP_FLASH_ATTN_EXT: {
            // Runs of rows that read one key and value slice are split as one where there are
            // enough of them, else each run into as many parts as it can take (see the kernel).
            n_rows = ggml_nrows(node->src[0]);
            const int64_t run = ggml_flash_attn_ext_row_run(node);
            if (const int64_t n_runs = n_rows / run; n_runs >= 2 && n_runs >= planned) {
                n_rows = n_runs;
            } else if (n_runs >= 2) {
                // Parts of equal rows, as the kernel cuts them: 8 rows in 7 parts are 4 of two; and
                // no part shorter than k_min_flash_part_rows.
                const int64_t parts    = planned / n_runs;
                const int64_t per_part = std::max(k_min_flash_part_rows, (run + parts - 1) / parts);
                return (int) (n_runs * ((run + per_part - 1) / per_part));
            }
            is_light = false;
            break;
        }
        default:
            return planned;
    }
    n_rows = std::max<int64_t>(n_rows, 1);
    int64_t n = std::min<int64_t>(planned, n_rows);
    if (is_light) {
        n = std::min<int64_t>(n, std::max<int64_t>(light_work(node, n_rows) / k_min_elements_per_task, 1));
    }
    // No more tasks than the longest one needs: 32 heads on 15 threads take three rows per task
    // either way, and 11 tasks wake 4 threads fewer than 15 (four of which would find no rows).
    const int64_t rows_per_task = (n_rows + n - 1) / n;
    return (int) ((n_rows + rows_per_task - 1) / rows_per_task);
}

bool poll_abort(const ggml_compute_state_shared * shared) {
    const ggml_cplan * plan = shared->cplan;
    return plan->abort_callback != nullptr && plan->abort_callback(plan->abort_callback_data);
}

void run_phase(ggml_task_type type, ggml_tensor * node, int ith, int nth, ggml_compute_state * state) {
    const ggml_compute_state_shared * shared = state->shared;
    const ggml_compute_params params = {type, ith, nth, shared->node_wsize, shared->node_wdata};
    ggml_compute_forward(&params, node, state);
}

// Stores v unless the field holds it already. The advance runs on whichever thread finished last,
// and a line rewritten with its old value would still be taken from the previous one's cache.
template <typename T>
void set_if_changed(T & field, const T & v) {
    if (!(field == v)) {
        field = v;
    }
}

template <typename T>
void set_if_changed(std::atomic<T> & field, T v) {
    if (field.load(std::memory_order_relaxed) != v) {
        field.store(v, std::memory_order_relaxed);
    }
}

bool is_dispatched(const ggml_tensor * node) {
    return node->op != GGML_OP_NONE && !ggml_is_empty(node);
}

// Replaces the ticket with the next phase's, then moves the phase word to it and wakes the first
// of the sleepers that may have a task in it (each woken thread wakes the next ones, see
// compute_thread). The ticket goes first: a thread that sees the word move finds the tasks there,
// where with the word first its claim often came before the ticket and took the line from the
// publisher, the ticket's store then taking it back. The number comes from n_published, not from
// the word: the ticket's tasks can be taken and finished by threads that never look at the word,
// and the one that finishes the last could otherwise number the next phase from a word its
// publisher had not stored yet, reusing the number (threads waiting for the word to move then
// slept through that phase, and at the end of a graph for ever). For the same reason a publisher
// late with its word never moves it back.
void publish_phase(ggml_compute_state_shared * shared, int n_tasks, int n_wake) {
    const uint32_t seq = shared->n_published + 1;
    shared->n_published = seq;
    shared->ticket.store(make_ticket(seq, n_tasks), std::memory_order_release);
    uint32_t seen = shared->phase.value.load(std::memory_order_relaxed);
    bool     is_stored = false;
    while ((int32_t) (seq - seen) > 0 && !(is_stored = shared->phase.value.compare_exchange_weak(seen, seq))) {
    }
    if (!is_stored) {
        // The sleepers' count is read after the word as in wait_word::publish.
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }
    shared->phase.wake(n_wake);
}

void publish_tasks(ggml_compute_state_shared * shared, int n_tasks) {
    publish_phase(shared, n_tasks, std::min(n_tasks - 1, qlfn::cpu::k_wakes_per_waker));
}

void finish_graph(ggml_compute_state_shared * shared) {
    shared->is_done.store(true);
    publish_phase(shared, 0, INT_MAX);
}

// Several threads holding tasks of one phase can see the abort at once: the first ends the graph,
// the others only leave (two publishers would number the last phase unsynchronised).
void raise_abort(ggml_compute_state * state) {
    state->ec = GGML_STATUS_ABORTED;
    if (!state->shared->is_aborted.exchange(true)) {
        finish_graph(state->shared);
    }
}

// Nodes a product's phase looks through for later products of the same activation.
constexpr int k_group_lookahead = 12;

bool overlaps(const ggml_tensor * a, const ggml_tensor * b) {
    return ggml_tensors_overlap(a, b);
}

// True when `later` writes memory that node k reads or writes.
bool writes_used(const ggml_tensor * later, const ggml_tensor * k) {
    if (overlaps(later, k)) {
        return true;
    }
    for (const ggml_tensor * s : k->src) {
        if (overlaps(later, s)) {
            return true;
        }
    }
    return false;
}

// True when `later` reads memory that node k writes.
bool reads_written(const ggml_tensor * later, const ggml_tensor * k) {
    for (const ggml_tensor * s : later->src) {
        if (overlaps(s, k)) {
            return true;
        }
    }
    return false;
}

// The one-thread nodes a group may reach past: their effects are their results alone.
bool is_plain_row_node(const ggml_tensor * node) {
    switch (node->op) {
        case GGML_OP_ADD: case GGML_OP_ADD1: case GGML_OP_MUL: case GGML_OP_DIV: case GGML_OP_SCALE:
        case GGML_OP_UNARY: case GGML_OP_ROPE: case GGML_OP_NORM: case GGML_OP_RMS_NORM: case GGML_OP_CPY:
        case GGML_OP_DUP: case GGML_OP_CONT: case GGML_OP_RESHAPE: case GGML_OP_VIEW: case GGML_OP_PERMUTE:
        case GGML_OP_TRANSPOSE: case GGML_OP_GET_ROWS:
            return true;
        default:
            return false;
    }
}

bool is_alias_op(const ggml_tensor * node) {
    switch (node->op) {
        case GGML_OP_VIEW: case GGML_OP_RESHAPE: case GGML_OP_PERMUTE: case GGML_OP_TRANSPOSE:
            return true;
        default:
            return false;
    }
}

// True when neither node writes memory the other reads or writes: either order gives the same
// results, and so does computing both at once.
bool is_independent(const ggml_tensor * a, const ggml_tensor * b) {
    return !writes_used(a, b) && !writes_used(b, a);
}

// The nodes whose tasks may share a phase with another node's: a split of their own rows that no
// shared state of the executor orders.
bool may_share_phase(const ggml_tensor * node) {
    return is_plain_row_node(node) || node->op == GGML_OP_MUL_MAT || node->op == GGML_OP_SOFT_MAX ||
           node->op == GGML_OP_FLASH_ATTN_EXT;
}

// True when the parallel node at node_n may be held back and computed in the phase of the next
// parallel node, its tasks after that node's: a token's values copied into the transposed cache
// and the keys-times-queries product after it are a phase each otherwise, and neither reads the
// other's results. Its own split stays as it is, so every row comes from the same call. It takes
// no INIT or FINALIZE pass and no work buffer (the phase's is the other node's), and the nodes
// up to the next parallel one, which now run before it, are independent of it.
bool can_hold_back(const ggml_compute_state_shared * shared, int node_n) {
    const ggml_cgraph * cgraph = shared->cgraph;
    ggml_tensor *       node   = cgraph->nodes[node_n];
    if (!is_plain_row_node(node) || is_alias_op(node) || GGML_OP_HAS_INIT[node->op] ||
        GGML_OP_HAS_FINALIZE[node->op] || ggml_cpu_node_work_size(node, tasks_of(node, shared->n_threads)) != 0) {
        return false;
    }
    const int end   = std::min(cgraph->n_nodes, node_n + 1 + k_group_lookahead);
    int       ahead = shared->next_ahead;
    for (int j = node_n + 1; j < end; ++j) {
        const ggml_tensor * later    = cgraph->nodes[j];
        const bool          is_ahead = ahead < shared->n_ahead && shared->ahead[ahead] == j;
        if (is_ahead) {
            ++ahead; // computed already; its results may still move into its memory at its turn
        } else if (!is_dispatched(later) || is_alias_op(later)) {
            continue;
        }
        if (!is_independent(node, later)) {
            return false;
        }
        if (is_ahead) {
            continue;
        }
        if (tasks_of(cgraph->nodes[j], shared->n_threads) > 1) {
            return may_share_phase(later);
        }
        if (!is_plain_row_node(later)) {
            return false;
        }
    }
    return false;
}

// Gathers into the phase of product node_n the later products of the same activation (a layer's
// query, key and value projections; its gate and up projections), so their rows are handed out
// as one: one start and one end of a phase instead of three, the activation converted once, and
// the short key and value products no longer a phase of their own. Only one-thread nodes may lie
// between, and no member may read what a node before its turn writes. The graph allocator gives a
// later product the memory of a result that dies before it (the key projection takes the query's,
// which the query's rotation still reads): such a member writes into the pool's result buffer,
// and the advance copies its results to its memory at its turn. The graph's order of results is
// unchanged. Returns the phase's task count.
int group_products(ggml_compute_state_shared * shared, int node_n, int n_tasks) {
    const ggml_cgraph * cgraph = shared->cgraph;
    ggml_tensor *       first  = cgraph->nodes[node_n];
    set_if_changed(shared->n_grouped, 1);
    if (first->op != GGML_OP_MUL_MAT) {
        return n_tasks;
    }
    set_if_changed(shared->grouped[0], first);
    set_if_changed(shared->grouped_out[0], static_cast<char *>(first->data));
    size_t n_result_bytes = 0;
    // Every later member of the last group lies before this product (the scan stops at the first
    // product it cannot take), so all of them have been passed.
    shared->n_ahead    = 0;
    shared->next_ahead = 0;
    const int end = std::min(cgraph->n_nodes, node_n + 1 + k_group_lookahead);
    for (int j = node_n + 1; j < end && shared->n_grouped < GGML_CPU_MAX_GROUPED; ++j) {
        ggml_tensor * later = cgraph->nodes[j];
        if (!is_dispatched(later)) {
            continue;
        }
        if (later->op != GGML_OP_MUL_MAT) {
            if (!is_plain_row_node(later) || tasks_of(later, shared->n_threads) > 1) {
                break;
            }
            continue;
        }
        if (!ggml_mul_mat_can_share_phase(first, later)) {
            break;
        }
        // A node held back to this phase is computed beside every member.
        bool is_safe = shared->held < 0 || is_independent(later, cgraph->nodes[shared->held]);
        bool is_early_write = false;
        for (int k = node_n; k < j && is_safe; ++k) {
            is_safe = !reads_written(later, cgraph->nodes[k]);
            is_early_write = is_early_write || writes_used(later, cgraph->nodes[k]);
        }
        char * out = static_cast<char *>(later->data);
        if (is_safe && is_early_write) {
            const size_t n_bytes = GGML_PAD(ggml_nbytes(later), 64);
            is_safe = shared->has_activation_buffers && ggml_is_contiguous(later) &&
                      n_result_bytes + n_bytes <= thread_pool::k_result_bytes;
            if (is_safe) {
                out = shared->pool->result_buffer() + n_result_bytes;
                n_result_bytes += n_bytes;
            }
        }
        if (!is_safe) {
            break;
        }
        shared->grouped_out[shared->n_grouped] = out;
        shared->grouped[shared->n_grouped++] = later;
        shared->ahead[shared->n_ahead++]     = j;
        n_tasks = std::max(n_tasks, tasks_of(later, shared->n_threads));
    }
    return n_tasks;
}

// The bytes of node's converted activation when it is a product that converts one small enough
// for an activation buffer of the pool, else 0 (also when the pool keeps none).
size_t activation_bytes(const ggml_compute_state_shared * shared, const ggml_tensor * node) {
    if (!shared->has_activation_buffers || node->op != GGML_OP_MUL_MAT) {
        return 0;
    }
    const ggml_type vec_dot_type = ggml_get_type_traits(node->src[0]->type)->vec_dot_type;
    if (node->src[1]->type == vec_dot_type || vec_dot_type >= GGML_TYPE_COUNT) {
        return 0;
    }
    const size_t n_bytes = ggml_row_size(vec_dot_type, ggml_nelements(node->src[1]));
    return n_bytes <= thread_pool::k_activation_bytes ? n_bytes : 0;
}

// The activation buffer the next product that converts will take.
char * next_activation_buffer(ggml_compute_state_shared * shared) {
    return shared->pool->activation_buffers() + shared->activation_turn * thread_pool::k_activation_bytes;
}

// Sets the work buffer for node's passes. A product that converts a small activation writes it into
// the activation buffer the previous one did not read: the plan's buffer, read by every thread of
// the previous product, had to be taken back from all their caches line by line (a few microseconds
// for a 4096-value row, every product of a decoding step).
void select_work(ggml_compute_state_shared * shared, const ggml_tensor * node) {
    if (activation_bytes(shared, node) > 0) {
        shared->node_wdata = next_activation_buffer(shared);
        shared->node_wsize = thread_pool::k_activation_bytes;
        shared->activation_turn ^= 1;
        return;
    }
    set_if_changed(shared->node_wdata, static_cast<void *>(shared->cplan->work_data));
    set_if_changed(shared->node_wsize, shared->cplan->work_size);
}

// A run of one-row element-wise nodes of one length (a feed-forward block's activation of the gate
// and its product with the up projection) is computed in one phase when it is long: each task
// takes one range of elements through every node of the run, in graph order, and when the run
// feeds a product that converts its activation, converts the blocks of its range too, so the
// product starts without a conversion of its own. Each result element depends on the elements at
// its own position alone, and each range starts at a multiple of every vector width of the row
// functions, so every element takes the way it takes in the whole row; the conversion goes block
// by block. On one thread the three nodes took about ten microseconds a layer while the others
// waited; as a phase, about seven.
constexpr int64_t k_span_align = 16; // floats: one cache line of results per range boundary
// Runs of at most this many elements stay on one thread: a phase's start and end cost a few
// microseconds. A decoding step's 4096-value rows (the residual addition after a product; the
// norm's gain with the next product's conversion) took longer as a phase each than on the thread
// that advances: on 15 threads a chain of 4096 x 4096 products ran 5 to 8 % faster without them.
constexpr int64_t k_max_serial_run_elements = 4096;
// Nor are runs split on fewer threads: on four, the nodes' operands come from few other cores and
// one thread computed the run faster than a phase did (5632 elements: 4.5 against 6.6 us).
constexpr int k_min_span_threads = 8;
// Elements of a run per task, at least.
constexpr int64_t k_min_span_task_elements = 512;
constexpr int     k_max_span_nodes         = GGML_CPU_MAX_SPAN_NODES;

// True when node is a one-row F32 element-wise node a span can take: its kernel computes element i
// of its result from element i of each operand, all of its length, through one row function.
bool is_span_node(const ggml_tensor * node) {
    const ggml_tensor * a = node->src[0];
    const ggml_tensor * b = node->src[1];
    const auto is_dense_f32 = [node](const ggml_tensor * t) {
        return t != nullptr && t->type == GGML_TYPE_F32 && ggml_is_contiguous(t) && ggml_are_same_shape(t, node);
    };
    if (node->type != GGML_TYPE_F32 || !ggml_is_contiguous(node) || ggml_nrows(node) != 1 || !is_dense_f32(a)) {
        return false;
    }
    switch (node->op) {
        case GGML_OP_UNARY: {
            const int op = ggml_get_unary_op(node);
            return op >= 0 && op < GGML_UNARY_OP_COUNT && b == nullptr;
        }
        case GGML_OP_ADD: case GGML_OP_MUL: case GGML_OP_DIV:
            return is_dense_f32(b);
        default:
            return false;
    }
}

// True when t and u hold the same elements of one memory, or no memory of each other's.
bool is_same_or_apart(const ggml_tensor * t, const ggml_tensor * u) {
    return !overlaps(t, u) || (t->data == u->data && ggml_nbytes(t) == ggml_nbytes(u));
}

// Whether a span may start at node (the checks of plan_span that need no look at the nodes after).
// Asked of every one-thread node: the length goes first, since most such nodes are short and the
// node's checks cost a graph of small nodes a fifth of its time per node.
bool is_span_start(const ggml_compute_state_shared * shared, const ggml_tensor * node) {
    return shared->n_threads >= k_min_span_threads &&
           ggml_nelements(node) > k_max_serial_run_elements && is_span_node(node);
}

// Plans the span starting at node_n into the shared state; returns its task count (1: no span).
// A product computed ahead in an earlier phase may lie between its nodes when its results are in
// its memory already (a layer's up projection, between the gate's activation and the product).
int plan_span(ggml_compute_state_shared * shared, int node_n) {
    const ggml_cgraph * cgraph = shared->cgraph;
    const ggml_tensor * first  = cgraph->nodes[node_n];
    // A node held back would have to be placed in the span's phase.
    if (shared->held >= 0 || !is_span_start(shared, first)) {
        return 1;
    }
    const int64_t n        = ggml_nelements(first);
    int           n_nodes  = 1;
    int           ahead    = shared->next_ahead;
    int           next     = node_n + 1; // the first node after the span
    int           nodes[k_max_span_nodes];
    nodes[0] = node_n;
    for (; next < cgraph->n_nodes && n_nodes < k_max_span_nodes; ++next) {
        const ggml_tensor * node = cgraph->nodes[next];
        if (ahead < shared->n_ahead && shared->ahead[ahead] == next) {
            if (shared->grouped_out[ahead + 1] != node->data) {
                break;
            }
            ++ahead;
            continue;
        }
        if (!is_dispatched(node)) {
            continue;
        }
        if (!is_span_node(node) || ggml_nelements(node) != n) {
            break;
        }
        nodes[n_nodes++] = next;
    }
    // Every result of the span and every operand it reads: where they share memory, they share
    // all of it, so element i is only ever written and read by the task of its range.
    for (int a = 0; a < n_nodes; ++a) {
        const ggml_tensor * node = cgraph->nodes[nodes[a]];
        for (int b = 0; b < n_nodes; ++b) {
            const ggml_tensor * other = cgraph->nodes[nodes[b]];
            if (!is_same_or_apart(node, other) || !is_same_or_apart(node->src[0], other) ||
                (node->src[1] != nullptr && !is_same_or_apart(node->src[1], other))) {
                return 1;
            }
        }
    }
    const int           last    = nodes[n_nodes - 1];
    const bool          is_next_ahead = ahead < shared->n_ahead && shared->ahead[ahead] == next;
    const ggml_tensor * product = next < cgraph->n_nodes && !is_next_ahead ? cgraph->nodes[next] : nullptr;
    int64_t unit = k_span_align;
    if (product != nullptr && product->op == GGML_OP_MUL_MAT && product->src[1] == cgraph->nodes[last] &&
        activation_bytes(shared, product) > 0 && ggml_mul_mat_converts_column(product)) {
        const int64_t block = ggml_blck_size(ggml_get_type_traits(product->src[0]->type)->vec_dot_type);
        if (n % block != 0) {
            return 1;
        }
        unit = std::lcm(unit, block);
    } else {
        product = nullptr;
    }
    const int64_t n_units   = (n + unit - 1) / unit;
    const int64_t by_length = std::max<int64_t>(n / k_min_span_task_elements, 1);
    const int64_t n_tasks   = std::min<int64_t>({shared->n_threads, n_units, by_length});
    if (n_tasks < 2) {
        return 1;
    }
    // The same number of units per task, the last task's range shorter: no task more than the longest.
    const int64_t units_per_task = (n_units + n_tasks - 1) / n_tasks;
    for (int a = 0; a < n_nodes; ++a) {
        set_if_changed(shared->span_nodes[a], nodes[a]);
    }
    set_if_changed(shared->n_span_nodes, n_nodes);
    set_if_changed(shared->span_last, last);
    set_if_changed(shared->span_n, n);
    set_if_changed(shared->span_unit, units_per_task * unit);
    set_if_changed(shared->span_product, product);
    set_if_changed(shared->span_out, product != nullptr ? next_activation_buffer(shared) : nullptr);
    return (int) ((n_units + units_per_task - 1) / units_per_task);
}

// Task ith of the span: its range of every node, then the blocks of its range of the product's
// activation.
void compute_span_task(const ggml_compute_state_shared * shared, int ith) {
    const int64_t e0 = ith * shared->span_unit;
    const int64_t e1 = std::min(shared->span_n, e0 + shared->span_unit);
    for (int a = 0; a < shared->n_span_nodes; ++a) {
        ggml_tensor * node = shared->cgraph->nodes[shared->span_nodes[a]];
        ggml_cpu_check_operand_types(node);
        if (node->op == GGML_OP_UNARY) {
            ggml_compute_forward_unary_span(node, e0, e1);
        } else {
            ggml_compute_forward_binary_span(node, e0, e1);
        }
    }
    if (const ggml_tensor * product = shared->span_product; product != nullptr) {
        const ggml_type            type   = ggml_get_type_traits(product->src[0]->type)->vec_dot_type;
        const ggml_type_traits_t * traits = ggml_get_type_traits(type);
        const int64_t              block  = ggml_blck_size(type);
        traits->from_float(static_cast<const float *>(product->src[1]->data) + e0,
                           shared->span_out + e0 / block * ggml_type_size(type), e1 - e0);
    }
}

// The thread that runs the one-thread nodes between parallel phases whenever it can: once its own
// tasks of a phase are done it fetches those nodes' buffers into its cache and then counts its
// finish last, so the advance runs where the buffers are. Run by whichever thread finished last,
// every node between two products waits for a few hundred lines from memory or from another
// core's cache, one after the other.
constexpr int    k_walker          = 0;
constexpr int    k_max_walk_nodes  = 8;
constexpr size_t k_max_walk_bytes  = (size_t) 256 << 10;
// How long the walker holds its finish back for the others' (in time-stamp counter ticks, a few
// microseconds): a thread without a core leaves the advance to whoever finishes last.
constexpr uint64_t k_max_hold_ticks = 20000;

// Adds t's bytes to the walk's buffers unless the phase of `node` writes them (its results are
// still being written), they are already in, or the walk holds enough.
void add_walk_buffer(ggml_compute_state_shared * shared, const ggml_tensor * node, const ggml_tensor * t,
                     size_t & total) {
    if (t == nullptr || t->data == nullptr || shared->n_walk_buffers == GGML_CPU_MAX_WALK_BUFFERS ||
        overlaps(t, node)) {
        return;
    }
    for (int g = 1; g < shared->n_grouped; ++g) {
        if (overlaps(t, shared->grouped[g])) {
            return;
        }
    }
    // A node held back to the phase writes its results in it too.
    if (shared->held >= 0 && overlaps(t, shared->cgraph->nodes[shared->held])) {
        return;
    }
    // So does every node of a span, not only its last.
    if (shared->span_last >= 0 && node == shared->cgraph->nodes[shared->span_last]) {
        for (int a = 0; a < shared->n_span_nodes; ++a) {
            if (overlaps(t, shared->cgraph->nodes[shared->span_nodes[a]])) {
                return;
            }
        }
    }
    const char * data    = static_cast<const char *>(t->data);
    const size_t n_bytes = ggml_nbytes(t);
    if (total + n_bytes > k_max_walk_bytes) {
        return;
    }
    for (int b = 0; b < shared->n_walk_buffers; ++b) {
        const auto & w = shared->walk_buffers[b];
        if (data < w.data + w.n_bytes && w.data < data + n_bytes) {
            return;
        }
    }
    shared->walk_buffers[shared->n_walk_buffers++] = {data, n_bytes};
    total += n_bytes;
}

// The buffers of the one-thread nodes the advance will run after the phase of node_n (whose
// group is set): results first, then operands.
void collect_walk(ggml_compute_state_shared * shared, int node_n) {
    set_if_changed(shared->n_walk_buffers, 0);
    set_if_changed(shared->is_walk_held, false);
    shared->walk_node_begin = node_n + 1;
    shared->walk_node_end   = node_n + 1;
    const ggml_cgraph * cgraph = shared->cgraph;
    const ggml_tensor * phase_node = cgraph->nodes[node_n];
    ggml_compute_state_shared::walk_buffer next_activation = {nullptr, 0};
    size_t total = 0;
    int    n_walked = 0;
    int    ahead = 0;
    for (int j = node_n + 1; j < cgraph->n_nodes && n_walked < k_max_walk_nodes; ++j) {
        ggml_tensor * node = cgraph->nodes[j];
        if (ahead < shared->n_ahead && shared->ahead[ahead] == j) {
            ++ahead;
            continue;
        }
        if (!is_dispatched(node) || is_alias_op(node)) {
            continue;
        }
        if (is_span_start(shared, node)) {
            // Its operands are the phase's results, which its tasks read on every core: the
            // walker fetches only the records the advances read.
            shared->walk_node_end = std::min(cgraph->n_nodes, j + k_max_span_nodes + 1 + k_group_lookahead);
            set_if_changed(shared->is_walk_held, true);
            break;
        }
        if (tasks_of(node, shared->n_threads) > 1) {
            if (const size_t n_bytes = activation_bytes(shared, node); n_bytes > 0) {
                next_activation = {next_activation_buffer(shared), n_bytes};
            }
            shared->walk_node_end = std::min(cgraph->n_nodes, j + 1 + k_group_lookahead);
            break;
        }
        ++n_walked;
        shared->walk_node_end = j + 1;
        add_walk_buffer(shared, phase_node, node, total);
        for (const ggml_tensor * s : node->src) {
            if (s != nullptr) {
                add_walk_buffer(shared, phase_node, s, total);
            }
        }
    }
    set_if_changed(shared->next_activation, next_activation);
}

// A load per cache line: prefetch instructions are dropped when the misses already out fill the
// core's queues, and a few hundred lines at once do. The node records too: those of the next layer
// were last read a whole product earlier, and the advance reads a few dozen of them (its grouping
// looks ahead), each a miss of its own. The first line is read at p itself, the others at their
// starts: a line's start before p can lie outside the object (a buffer's first tensor, a record).
uint32_t touch_lines(const void * p, size_t n_bytes) {
    if (n_bytes == 0) {
        return 0;
    }
    const uintptr_t begin = reinterpret_cast<uintptr_t>(p);
    const uintptr_t end   = begin + n_bytes;
    uint32_t        sink  = *reinterpret_cast<const volatile unsigned char *>(begin);
    for (uintptr_t a = (begin | uintptr_t(63)) + 1; a < end; a += 64) {
        sink += *reinterpret_cast<const volatile unsigned char *>(a);
    }
    return sink;
}

// Whether the walker fetches for the advance after the phase and holds its finish back to run it.
bool is_walked(const ggml_compute_state_shared * shared) {
    return shared->n_walk_buffers > 0 || shared->is_walk_held;
}

void prefetch_walk(const ggml_compute_state_shared * shared) {
    // The fields an advance reads end with the data pointer.
    constexpr size_t k_record_bytes = offsetof(ggml_tensor, data) + sizeof(void *);
    uint32_t sink = 0;
    for (int j = shared->walk_node_begin; j < shared->walk_node_end; ++j) {
        const ggml_tensor * node = shared->cgraph->nodes[j];
        sink += touch_lines(node, k_record_bytes);
        for (const ggml_tensor * s : node->src) {
            if (s != nullptr) {
                sink += touch_lines(s, k_record_bytes);
            }
        }
    }
    for (int b = 0; b < shared->n_walk_buffers; ++b) {
        sink += touch_lines(shared->walk_buffers[b].data, shared->walk_buffers[b].n_bytes);
    }
    asm volatile("" : : "r"(sink));
}

bool has_prefetchw() {
    static const bool has = [] {
        unsigned a, b, c, d;
        return __get_cpuid(0x80000001u, &a, &b, &c, &d) != 0 && (c & (1u << 8)) != 0;
    }();
    return has;
}

// Asks for the lines in a state that can be written, the other cores' copies invalidated meanwhile.
__attribute__((target("prfchw"))) void prefetch_for_write(const char * p, size_t n_bytes) {
    for (size_t i = 0; i < n_bytes; i += 64) {
        _m_prefetchw(const_cast<char *>(p + i));
    }
}

} // namespace

void ggml_cpu_fetch_walk(ggml_compute_state * state) {
    ggml_compute_state_shared * shared = state->shared;
    if (state->ith != k_walker || !is_walked(shared)) {
        return;
    }
    // The phase cannot move on while this thread's task is out.
    const uint32_t phase = shared->phase.value.load(std::memory_order_relaxed);
    if (shared->walk_fetched_phase == phase) {
        return;
    }
    shared->walk_fetched_phase = phase;
    prefetch_walk(shared);
    if (shared->next_activation.data != nullptr && has_prefetchw()) {
        prefetch_for_write(shared->next_activation.data, shared->next_activation.n_bytes);
    }
}

namespace {

// The walker's wait for the phase's other tasks: until all but its own are finished, a task is
// still untaken (it takes one itself), or the others take too long. Its finish, counted after the
// wait, tells whether it is the last.
void hold_finish(const ggml_compute_state_shared * shared) {
    const uint64_t start = __rdtsc();
    for (;;) {
        const task_claim c = read_ticket(shared->ticket.load());
        if (c.index < c.n_tasks || c.n_done + 1 == c.n_tasks) {
            return;
        }
        _mm_pause();
        if (__rdtsc() - start > k_max_hold_ticks) {
            return;
        }
    }
}

// Computes the node held back to the next phase, if any, on this thread with its own split: the
// graph ends (aborted) before that phase.
void compute_held(ggml_compute_state * state) {
    ggml_compute_state_shared * shared = state->shared;
    if (shared->held < 0) {
        return;
    }
    ggml_tensor * node    = shared->cgraph->nodes[shared->held];
    const int     n_tasks = tasks_of(node, shared->n_threads);
    for (int ith = 0; ith < n_tasks; ++ith) {
        run_phase(GGML_TASK_TYPE_COMPUTE, node, ith, n_tasks, state);
    }
    shared->held = -1;
}

// Publishes the span planned at node n_passed: its tasks count as those of its last node, from which
// the advance after it goes on.
void publish_span(ggml_compute_state * state, int n_tasks) {
    ggml_compute_state_shared * shared = state->shared;
    // The products computed ahead that lie among its nodes are passed with them.
    while (shared->next_ahead < shared->n_ahead && shared->ahead[shared->next_ahead] < shared->span_last) {
        ++shared->next_ahead;
    }
    collect_walk(shared, shared->span_last);
    // The advance after it runs on the walker too, where the records are; the product's
    // activation is being written by every task.
    set_if_changed(shared->is_walk_held, true);
    set_if_changed(shared->next_activation, ggml_compute_state_shared::walk_buffer{nullptr, 0});
    shared->node_n.store(shared->span_last, std::memory_order_relaxed);
    set_if_changed(shared->joined, static_cast<ggml_tensor *>(nullptr));
    set_if_changed(shared->n_joined_tasks, 0);
    publish_tasks(shared, n_tasks);
    if (!shared->has_invited) {
        shared->has_invited = true;
        shared->pool->invite_workers();
    }
}

// Whether the graph's last node is one the plan gives a single thread. The poll after such a node
// answers for the run of one-thread nodes it closes, like the poll after any other: a true answer
// ends the run, and here the graph with it, every result computed. After a parallel last node the
// poll is the one made before going on, and a true answer aborts (as it does with no nodes).
bool ends_in_one_thread_node(const ggml_compute_state_shared * shared) {
    const ggml_cgraph * cgraph = shared->cgraph;
    if (cgraph->n_nodes == 0) {
        return false;
    }
    ggml_tensor * last = cgraph->nodes[cgraph->n_nodes - 1];
    return ggml_is_empty(last) || ggml_get_n_tasks(last, shared->n_threads, shared->n_threads) == 1;
}

// Run by the thread that finished the last task of node `done` (-1: the graph starts). No task is
// out while it runs, so it owns the shared state until it publishes.
void advance(ggml_compute_state * state, int done) {
    ggml_compute_state_shared * shared = state->shared;
    const ggml_cgraph * cgraph = shared->cgraph;
    const int n_threads = shared->n_threads;
    if (done >= 0) {
        ggml_tensor * node = cgraph->nodes[done];
        if (GGML_OP_HAS_FINALIZE[node->op]) {
            run_phase(GGML_TASK_TYPE_FINALIZE, node, 0, tasks_of(node, n_threads), state);
        }
    }
    for (int node_n = done + 1; node_n < cgraph->n_nodes; ++node_n) {
        shared->n_passed = node_n;
        if (poll_abort(shared)) {
            compute_held(state);
            raise_abort(state);
            return;
        }
        ggml_tensor * node = cgraph->nodes[node_n];
        const bool    is_ahead = shared->next_ahead < shared->n_ahead && shared->ahead[shared->next_ahead] == node_n;
        if (is_ahead) {
            // Computed in the phase of an earlier product; results written elsewhere move in now.
            const char * out = shared->grouped_out[++shared->next_ahead];
            if (out != node->data) {
                memcpy(node->data, out, ggml_nbytes(node));
            }
        }
        if (is_ahead || !is_dispatched(node)) {
            continue;
        }
        const int own_tasks = tasks_of(node, n_threads);
        if (own_tasks > 1 && shared->held < 0 && can_hold_back(shared, node_n)) {
            shared->held = node_n;
            continue;
        }
        if (own_tasks == 1) {
            if (const int n_span = plan_span(shared, node_n); n_span > 1) {
                publish_span(state, n_span);
                return;
            }
        }
        const int n_tasks = group_products(shared, node_n, own_tasks);
        select_work(shared, node);
        set_if_changed(shared->is_src1_converted, shared->span_product == node && shared->span_out == shared->node_wdata);
        if (n_tasks > 1) {
            collect_walk(shared, node_n);
            // Every INIT pass does its work on thread 0 (the others return at once, or repeat the
            // same zeroing): one call. The calls for the others cost a product about a microsecond.
            if (GGML_OP_HAS_INIT[node->op]) {
                run_phase(GGML_TASK_TYPE_INIT, node, 0, n_tasks, state);
            }
            // Published with the ticket, which orders it.
            shared->node_n.store(node_n, std::memory_order_relaxed);
            shared->phase_wdata.store(shared->node_wdata, std::memory_order_relaxed);
            shared->phase_wsize.store(shared->node_wsize, std::memory_order_relaxed);
            ggml_tensor * joined   = shared->held >= 0 ? cgraph->nodes[shared->held] : nullptr;
            const int     n_joined = joined != nullptr ? tasks_of(joined, n_threads) : 0;
            set_if_changed(shared->joined, joined);
            set_if_changed(shared->n_joined_tasks, n_joined);
            if (joined != nullptr) {
                // Until the phase ends the held node may be unfinished: an abort in it counts
                // nothing from there on as run.
                shared->n_passed = shared->held;
                shared->held     = -1;
            }
            publish_tasks(shared, n_joined + n_tasks);
            if (!shared->has_invited) {
                shared->has_invited = true;
                shared->pool->invite_workers();
            }
            return;
        }
        if (GGML_OP_HAS_INIT[node->op]) {
            run_phase(GGML_TASK_TYPE_INIT, node, 0, 1, state);
        }
        run_phase(GGML_TASK_TYPE_COMPUTE, node, 0, 1, state);
        if (GGML_OP_HAS_FINALIZE[node->op]) {
            run_phase(GGML_TASK_TYPE_FINALIZE, node, 0, 1, state);
        }
    }
    compute_held(state); // not reached: a node is held back only with a parallel one after it
    shared->n_passed = cgraph->n_nodes;
    if (poll_abort(shared) && !ends_in_one_thread_node(shared)) {
        raise_abort(state);
        return;
    }
    finish_graph(shared);
}

// What a task needs of its phase: the phase's node, its tasks that are those of a node held back
// to it, and its work buffer.
struct phase_fields {
    uint32_t      seq = 0; // the phase these are of; valid only when is_known
    bool          is_known = false;
    int           node_n = -1;
    int           n_joined_tasks = 0;
    ggml_tensor * joined = nullptr;
    void *        wdata = nullptr;
    size_t        wsize = 0;
};

// The fields of the phase on the ticket's line.
phase_fields read_ticket_fields(const ggml_compute_state_shared * shared) {
    phase_fields f;
    f.node_n         = shared->node_n.load(std::memory_order_relaxed);
    f.n_joined_tasks = shared->n_joined_tasks.load(std::memory_order_relaxed);
    f.joined         = shared->joined.load(std::memory_order_relaxed);
    f.wdata          = shared->phase_wdata.load(std::memory_order_relaxed);
    f.wsize          = shared->phase_wsize.load(std::memory_order_relaxed);
    return f;
}

// Those of the phase the word shows, read before the claim: the threads woken by one word fetch
// the ticket's line together as readers, where read after each claim it had mostly gone on to
// the next claimer (a second wait in its queue for every task). The advance stores them before
// the ticket, and the ticket before the word; a later advance stores them only once every task of
// this phase is finished. After a valid claim of another phase they are read again (a claimed
// task holds its phase, so they are then that phase's).
phase_fields read_view(const ggml_compute_state_shared * shared) {
    const uint32_t seq = shared->phase.value.load(std::memory_order_acquire);
    phase_fields   f   = read_ticket_fields(shared);
    f.seq      = seq;
    f.is_known = true;
    return f;
}

// Threads from which a woken thread reads the fields before its claim. On fewer, the ticket's line
// mostly stays with a claimer for its reads after the claim, and a read before is one transfer
// more: at 4 threads tiny parallel nodes took about 0.40 us each that way and 0.45-0.5 reading
// first.
constexpr int k_min_view_threads = 8;

// Whether a claim valid on the ticket, of phase claim_seq (low bits), belongs to the phase of
// `fields`, read before it. The low bits alone could match a phase 2^16 later; the word cannot
// still show the fields' phase then: of that many publishers (more than the threads) one published
// twice, so its word moved past that phase before that thread's next ticket, and the word only
// goes forward. While the claimed task is out the word cannot move past the claim's phase either.
bool is_claim_of(const ggml_compute_state_shared * shared, const phase_fields & fields, uint32_t claim_seq) {
    return fields.is_known && (fields.seq & k_seq_mask) == claim_seq && shared->phase.value.load() == fields.seq;
}

// The loop of one thread: take tasks while the ticket has some, else wait for the next ticket.
// A finished task is counted in the same addition that takes the next one, and the thread whose
// addition counts the last advances. Right after a wake a task is likely, and the claim goes
// straight to the fetch_add (one transfer of the contended line instead of a read and then the
// add); otherwise the ticket is read first. A thread fails at most two claims on one ticket (one
// with its last finish, one after a wake that came before the ticket) before it waits, so the
// task field stays below n_tasks + 2 n_threads. The phase's fields are read with the word, before
// the claim (see read_view).
void compute_thread(ggml_compute_state * state) {
    ggml_compute_state_shared * shared = state->shared;
    bool is_task_likely = false;
    // Woken from sleep: the next sleepers are woken by this thread once it has a task (a ticket
    // with nothing left for them clears the debt).
    bool owes_wake = false;
    int  finished_node = -1; // the node of the task just run, not yet counted on the ticket
    phase_fields fields;     // of the task just run, or read with the word before a claim
    const bool   reads_view = shared->n_threads >= k_min_view_threads;
    for (;;) {
        task_claim claim;
        // A claim made with the finish of a task is of that task's phase, still running then.
        bool is_same_phase = false;
        if (finished_node >= 0) {
            if (state->ith == k_walker && is_walked(shared)) {
                ggml_cpu_fetch_walk(state); // unless its product's last rows did
                hold_finish(shared);
            }
            claim = read_ticket(shared->ticket.fetch_add(k_finish_and_claim));
            if (claim.n_done + 1 == claim.n_tasks) {
                // Every task is finished (so taken: the claim is void); the phase is this thread's.
                advance(state, finished_node);
                finished_node = -1;
                is_task_likely = true;
                fields = reads_view ? read_view(shared) : phase_fields{};
                continue;
            }
            finished_node = -1;
            is_same_phase = true;
        } else if (is_task_likely) {
            claim = read_ticket(shared->ticket.fetch_add(k_claim));
        } else {
            claim = read_ticket(shared->ticket.load());
            if (claim.is_valid()) {
                fields = read_view(shared);
                claim = read_ticket(shared->ticket.fetch_add(k_claim));
            }
        }
        is_task_likely = false;
        if (claim.is_valid()) {
            if (owes_wake) {
                shared->phase.wake(qlfn::cpu::k_wakes_per_waker);
                owes_wake = false;
            }
            if (poll_abort(shared)) {
                raise_abort(state);
                return;
            }
            if (!is_same_phase && !is_claim_of(shared, fields, claim.seq)) {
                fields = read_ticket_fields(shared);
            }
            // Its last n_joined_tasks are those of the node held back to it, which takes no work
            // buffer: threads that arrive take the node's own rows at once, and the short held
            // tasks fill the tail as they finish.
            const int           node_n   = fields.node_n;
            const int           n_own    = claim.n_tasks - fields.n_joined_tasks;
            ggml_compute_params params   = {GGML_TASK_TYPE_COMPUTE, claim.index, n_own, fields.wsize, fields.wdata};
            ggml_tensor *       node     = shared->cgraph->nodes[node_n];
            if (claim.index >= n_own) {
                params = {GGML_TASK_TYPE_COMPUTE, claim.index - n_own, claim.n_tasks - n_own, 0, nullptr};
                node   = fields.joined;
            }
            if (node_n == shared->span_last) {
                compute_span_task(shared, claim.index);
            } else {
                ggml_compute_forward(&params, node, state);
            }
            finished_node = node_n;
            continue;
        }
        if (shared->is_done.load()) {
            if (shared->is_aborted.load()) {
                state->ec = GGML_STATUS_ABORTED;
            }
            return;
        }
        // The phase word is stored after the ticket: until it catches up the word differs from the
        // ticket read, and the ticket is read again. The wait is on the whole word (the ticket holds
        // its low bits only).
        const uint32_t phase = shared->phase.value.load();
        if ((phase & k_seq_mask) != claim.seq) {
            _mm_pause();
            continue;
        }
        owes_wake = shared->phase.await_change(phase);
        is_task_likely = true;
        fields = reads_view ? read_view(shared) : phase_fields{};
    }
}

void run_pool_thread(void * arg, int ith) {
    ggml_graph_compute_thread(static_cast<ggml_compute_state *>(arg) + ith);
}

} // namespace

void * ggml_graph_compute_thread(void * data) {
    ggml_compute_state * state = static_cast<ggml_compute_state *>(data);
    if (state->ith == 0) {
        // Pool workers are pinned by the pool, once.
        ggml_numa_pin_thread(0);
        advance(state, -1);
    }
    compute_thread(state);
    return nullptr;
}

enum ggml_status qlfn::cpu::compute_graph_on(thread_pool * pool, ggml_cgraph * cgraph, ggml_cplan * cplan) {
    GGML_ASSERT(cplan);
    GGML_ASSERT(cplan->n_threads > 0);
    if (cplan->work_size > 0) {
        GGML_ASSERT(cplan->work_data);
    }
    const int n_threads = cplan->n_threads;
    static_assert(GGML_CPU_MAX_N_THREADS == k_field_mask / 3, "the limit is what the ticket's fields hold");
    GGML_ASSERT(n_threads <= GGML_CPU_MAX_N_THREADS && "cplan->n_threads is too large");

    ggml_compute_state_shared shared;
    shared.cgraph = cgraph;
    shared.cplan = cplan;
    shared.perf_node_start_cycles = 0;
    shared.perf_node_start_time_us = 0;
    shared.n_threads = n_threads;
    shared.node_n.store(-1);
    shared.n_passed = 0;
    shared.phase_wdata = cplan->work_data;
    shared.phase_wsize = cplan->work_size;
    shared.is_aborted.store(false);
    shared.is_done.store(false);
    shared.ticket.store(make_ticket(0, 0));
    shared.n_published = 0;
    shared.abort_callback = nullptr;
    shared.abort_callback_data = nullptr;
    shared.current_chunk.store(0);
    shared.n_grouped  = 1;
    // Fields the advance stores only when they change are compared before their first store.
    shared.grouped[0]     = nullptr;
    shared.grouped_out[0] = nullptr;
    std::fill(std::begin(shared.span_nodes), std::end(shared.span_nodes), -1);
    shared.n_ahead    = 0;
    shared.next_ahead = 0;
    shared.held       = -1;
    shared.joined     = nullptr;
    shared.n_joined_tasks = 0;
    shared.n_walk_buffers = 0;
    shared.is_walk_held = false;
    shared.walk_node_begin = 0;
    shared.walk_node_end = 0;
    shared.next_activation = {nullptr, 0};
    shared.walk_fetched_phase = 0;
    shared.node_wdata = cplan->work_data;
    shared.node_wsize = cplan->work_size;
    shared.activation_turn = 0;
    shared.pool = nullptr;
    shared.has_invited = false;
    shared.has_activation_buffers = false;
    shared.n_span_nodes = 0;
    shared.span_last = -1;
    shared.span_n = 0;
    shared.span_unit = 0;
    shared.span_product = nullptr;
    shared.span_out = nullptr;
    shared.is_src1_converted = false;

    // The records live on this stack frame; a graph run allocates nothing else.
    shared.row_slots = qlfn::matmul::make_row_slots(alloca(qlfn::matmul::row_slot_bytes(n_threads)), n_threads);
    auto * states = static_cast<ggml_compute_state *>(alloca(sizeof(ggml_compute_state) * n_threads));
    for (int j = 0; j < n_threads; ++j) {
        states[j] = ggml_compute_state{pthread_t(), j, &shared, GGML_STATUS_SUCCESS};
    }

    {
        // The caller's thread takes a share too; it gets its own affinity back afterwards.
        ggml_numa_caller_affinity caller_affinity;
        thread_pool & own = pool != nullptr ? *pool : thread_pool::of_caller();
        if (own.is_running()) {
            // A graph computed from inside a kernel of another: workers of its own, for this call.
            // Its products convert into the plan's buffer: activation buffers made for one call
            // would be an allocation per call.
            thread_pool nested;
            shared.pool = &nested;
            nested.run(n_threads, run_pool_thread, states);
        } else {
            shared.pool = &own;
            shared.has_activation_buffers = true;
            own.run(n_threads, run_pool_thread, states);
        }
    }

    // Counted here, not as the nodes pass: the records of the nodes just computed are read by
    // every thread of the next phase, and a write from the advance took them back from all.
    for (int j = 0; j < shared.n_passed; ++j) {
        cgraph->nodes[j]->perf_runs++;
    }
    cgraph->perf_runs++;
    return shared.is_aborted.load() ? GGML_STATUS_ABORTED : GGML_STATUS_SUCCESS;
}

enum ggml_status ggml_graph_compute(ggml_cgraph * cgraph, ggml_cplan * cplan) {
    return qlfn::cpu::compute_graph_on(nullptr, cgraph, cplan);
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
