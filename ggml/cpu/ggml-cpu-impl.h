// What every CPU kernel sees: the compute parameters of one call, the executor's shared and
// per-thread state, the phase flags per operation, the row partitions, and the declaration of every
// forward kernel. Kernels take (params, dst) and read their sources from dst->src; they act in
// the phases the flag tables give their op (COMPUTE always).
#pragma once

#include "ggml.h"
#include "ggml-cpu.h"
#include "thread-pool.h"

#include <pthread.h>

#include <atomic>

extern "C" {

enum ggml_task_type {
    GGML_TASK_TYPE_INIT = 0,
    GGML_TASK_TYPE_COMPUTE,
    GGML_TASK_TYPE_FINALIZE,
};

// Handed to every kernel call: the phase, this thread's index among the node's nth threads, and
// the work buffer shared by all of them (per-thread slices are carved out by ith).
struct ggml_compute_params {
    enum ggml_task_type type;
    int    ith;
    int    nth;
    size_t wsize;
    void * wdata;
};

// Stops on a node no kernel computes, naming its op and the types of its operands and result:
// "GGML_ASSERT: <file>:<line>: no CPU kernel for ADD(f16, q4_0) -> f16".
GGML_NORETURN void ggml_cpu_refuse(const char * file, int line, const struct ggml_tensor * node);
#define GGML_REFUSE(node) ggml_cpu_refuse(__FILE__, __LINE__, node)

// Refuses the node unless the CPU kernels' operand-type table (ggml/core/ops/operand-types.cpp)
// admits the types of its first two sources and its result. The dispatcher asks before every
// kernel call.
void ggml_cpu_check_operand_types(const struct ggml_tensor * node);

// Per-thread scratch rows in the work buffer lie this many floats apart beyond their length, so
// that neighbouring threads write different cache lines.
#define GGML_CACHE_LINE_SIZE     64
#define GGML_CACHE_LINE_SIZE_F32 (GGML_CACHE_LINE_SIZE / sizeof(float))

// The quantised weight formats: every block format but the activation partners Q8_1 and Q8_K.
// Kernels that dequantise weight rows (ADD, OUT_PROD) accept exactly these.
inline bool ggml_is_weight_quant_type(ggml_type t) {
    switch (t) {
        case GGML_TYPE_Q4_0: case GGML_TYPE_Q4_1: case GGML_TYPE_Q5_0: case GGML_TYPE_Q5_1:
        case GGML_TYPE_Q8_0: case GGML_TYPE_Q2_K: case GGML_TYPE_Q3_K: case GGML_TYPE_Q4_K:
        case GGML_TYPE_Q5_K: case GGML_TYPE_Q6_K: case GGML_TYPE_IQ2_XXS: case GGML_TYPE_IQ2_XS:
        case GGML_TYPE_IQ3_XXS: case GGML_TYPE_IQ1_S: case GGML_TYPE_IQ4_NL: case GGML_TYPE_IQ3_S:
        case GGML_TYPE_IQ2_S: case GGML_TYPE_IQ4_XS: case GGML_TYPE_IQ1_M:
            return true;
        default:
            return false;
    }
}

}

// At most this many matrix products share one phase: a layer's query, key and value projections,
// or its gate and up projections, with room for one more.
#define GGML_CPU_MAX_GROUPED 4
// Buffers of the one-thread nodes after a phase that its walker fetches ahead.
#define GGML_CPU_MAX_WALK_BUFFERS 16
// Nodes of one run of element-wise nodes computed in one phase (see compute.cpp).
#define GGML_CPU_MAX_SPAN_NODES 8

// A task's groups of rows of a one-column product, which the other tasks of its phase may take
// from it once no chunk is left (see vec-steal.h), on a line of its own: the owner takes its
// groups from its own cache, and only the thieves at the end of a phase fetch it.
struct alignas(64) ggml_row_slot {
    // Generation (bits 40-63), next group (20-39), end (0-19).
    std::atomic<uint64_t> groups;
    // Group i: rows w + i * row_bytes + k * q * row_bytes (k < 4) by dot_rows, into out[i + k * q].
    std::atomic<const char *> w;
    std::atomic<float *>      out;
    std::atomic<int64_t>      q;
    std::atomic<size_t>       row_bytes;
    std::atomic<void (*)(int, float *, const void *, size_t, const void *, int)> dot_rows;
    std::atomic<int>          n;
};

// One per ggml_graph_compute call, on the caller's stack. A parallel node is published as a
// ticket of tasks (ith 0 .. n_tasks - 1) that any thread of the computation may take, so a thread
// that has no core at the moment holds nobody up: the others take its share.
struct ggml_compute_state_shared {
    const struct ggml_cgraph * cgraph;
    const struct ggml_cplan  * cplan;

    int64_t perf_node_start_cycles;
    int64_t perf_node_start_time_us;

    int n_threads;

    std::atomic<bool> is_aborted; // set by the first thread whose abort poll answered true
    std::atomic<bool> is_done;    // the graph is finished or aborted: every thread returns

    // What every task changes, on a cache line of its own: the fields above are read by every
    // task and would be fetched again after each of the others' claims.
    // Bits 48-63: phase sequence (low bits), 32-47: the phase's task count, 16-31: its finished
    // tasks, 0-15: the next task to take. One fetch_add hands out a task together with the phase
    // it belongs to, and can count the task finished before it.
    alignas(64) std::atomic<uint64_t> ticket;
    // The fields of the phase from here to n_joined_tasks are atomic: a thread reads them when the
    // phase word moves, before its claim, and an advance may be rewriting them by then (the claim
    // then turns out to be of another phase, and they are read again after it).
    std::atomic<int> node_n; // node being worked on, -1 before the first
    // The phase's work buffer (node_wdata and node_wsize below when it was published): on this
    // line a task finds it with its claim, not on one the advance writes.
    std::atomic<void *> phase_wdata;
    std::atomic<size_t> phase_wsize;
    // A node held back to the phase of the next parallel node (see compute.cpp), whose tasks are
    // the ticket's last n_joined_tasks; null when the phase has none.
    std::atomic<struct ggml_tensor *> joined;
    std::atomic<int>                  n_joined_tasks;
    // What every advance rewrites, here too: the thread that finished last holds this line when it
    // advances, while a line of its own would be fetched from the previous advance's thread.
    // The nodes before this one have been computed (their runs are counted at the end).
    int n_passed;
    // The nodes whose records the advance after the phase reads (those it runs, and those the next
    // phase's grouping looks at): [walk_node_begin, walk_node_end).
    int walk_node_begin;
    int walk_node_end;
    // The number of the last phase published (the ticket holds its low bits, the phase word below
    // follows it).
    uint32_t n_published;
    // The phase sequence again, stored after the ticket: threads with nothing to take sleep on it.
    qlfn::cpu::wait_word phase;
    // The workers are woken at the first node that has tasks for them (by thread 0, the only
    // thread before that): a graph of one-thread nodes never wakes them.
    qlfn::cpu::thread_pool * pool;
    bool                     has_invited;
    // The pool lives past this call and keeps activation buffers for its products (see compute.cpp).
    bool                     has_activation_buffers;

    ggml_abort_callback abort_callback; // unused: the workers read the plan's
    void *              abort_callback_data;

    // Work counter of the matrix product: reset in its INIT pass, taken from in COMPUTE.
    std::atomic<int> current_chunk;
    // One per thread, on this call's stack (see vec-steal.h); every one empty between phases.
    ggml_row_slot * row_slots;

    // Products of one activation computed in one phase (see compute.cpp): the phase's node first,
    // then later nodes that read the same activation; n_grouped 1 when the node is alone (grouped
    // is then set for products only).
    struct ggml_tensor * grouped[GGML_CPU_MAX_GROUPED];
    int                  n_grouped;
    // Where each member writes its results: its own data, or for a later member whose memory the
    // graph gave to a result still in use before its turn, a place in the pool's result buffer,
    // copied to its data when the advance reaches it.
    char * grouped_out[GGML_CPU_MAX_GROUPED];
    // Graph positions of the later members, which the advance passes over; next_ahead: the first
    // not yet passed.
    int ahead[GGML_CPU_MAX_GROUPED - 1];
    int n_ahead;
    int next_ahead;
    // The graph position of a node held back to the next phase, -1 when none is.
    int held;

    // The buffers of the one-thread nodes that follow the current phase (see compute.cpp), which
    // thread 0 brings into its cache once its own tasks are done, to run those nodes itself.
    struct walk_buffer {
        const char * data;
        size_t       n_bytes;

        bool operator==(const walk_buffer & o) const { return data == o.data && n_bytes == o.n_bytes; }
    };
    walk_buffer walk_buffers[GGML_CPU_MAX_WALK_BUFFERS];
    int         n_walk_buffers;
    // The walker fetches and holds its finish even without buffers: the advance after the phase
    // goes on to a span or to the product after one.
    bool        is_walk_held;
    // The lines the next phase's INIT pass will write its converted activation to (null: none),
    // which the walker asks for in a writable state while it waits.
    walk_buffer next_activation;
    // The phase whose walk buffers the walker has fetched (it alone reads and writes this).
    uint32_t walk_fetched_phase;

    // The work buffer of the node being computed: the plan's, or for a product whose converted
    // activation fits, one of the pool's activation buffers, taken in turn (see compute.cpp).
    void * node_wdata;
    size_t node_wsize;
    int    activation_turn;
    // A run of one-row element-wise nodes computed in one phase, each task taking the same range
    // of elements of every node (see compute.cpp): the graph positions span_nodes (the last
    // span_last), of span_n elements each, ranges whole multiples of span_unit elements but the
    // last. span_product (null: none) is the product right after, whose activation each task
    // converts for its range into span_out. span_last is -1 when no phase has been one.
    int                        span_nodes[GGML_CPU_MAX_SPAN_NODES];
    int                        n_span_nodes;
    int                        span_last;
    int64_t                    span_n;
    int64_t                    span_unit;
    const struct ggml_tensor * span_product;
    char *                     span_out;
    // Set by the advance for a product whose activation a span converted into its work buffer:
    // its INIT pass leaves it as it is.
    bool is_src1_converted;
};

// One per thread, in an array on the caller's stack.
struct ggml_compute_state {
    pthread_t                          thrd;
    int                                ith;
    struct ggml_compute_state_shared * shared;
    enum ggml_status                   ec;
};

// Which ops have an INIT and a FINALIZE pass (COMPUTE always runs), indexed by ggml_op.
struct ggml_op_flags {
    bool v[GGML_OP_COUNT];
    constexpr bool operator[](int op) const { return v[op]; }
};
extern const ggml_op_flags GGML_OP_HAS_INIT;
extern const ggml_op_flags GGML_OP_HAS_FINALIZE;

extern "C" {

// Threads the planner gives one node (n_cur_threads serves GET_ROWS when computing).
int ggml_get_n_tasks(struct ggml_tensor * node, int n_threads, int n_cur_threads);

// The body of every compute thread, the caller's included (data: its ggml_compute_state). Returns
// null when the graph is done or aborted; the status is in the state's ec.
void * ggml_graph_compute_thread(void * data);

// The thread that walks (see compute.cpp) fetches the buffers of the one-thread nodes after the
// current phase into its cache, once per phase; any other thread returns at once. A product calls
// it from its last rows, so the fetch overlaps the other threads' tail.
void ggml_cpu_fetch_walk(struct ggml_compute_state * state);

// Bytes of the one work buffer a node needs with n_tasks threads (plan.cpp).
size_t ggml_cpu_node_work_size(const struct ggml_tensor * node, int n_tasks);

// Runs one node in one phase on one thread.
void ggml_compute_forward(const struct ggml_compute_params * params, struct ggml_tensor * node,
                          struct ggml_compute_state * state);


// ---- forward kernels, grouped by the file that implements them ----

// ops/small.cpp: element-wise, reductions, scaling, ranges, sorting.
void ggml_compute_forward_sqr(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_sqrt(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_log(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_sum(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_mean(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_argmax(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_rms_norm(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_scale(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_clamp(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_leaky_relu(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_arange(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_argsort(const struct ggml_compute_params * params, struct ggml_tensor * dst);

// ops/map.cpp: caller-supplied functions.
void ggml_compute_forward_map_unary(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_map_binary(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_map_custom1_f32(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_map_custom2_f32(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_map_custom3_f32(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_map_custom1(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_map_custom2(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_map_custom3(const struct ggml_compute_params * params, struct ggml_tensor * dst);

// ops/unary.cpp: the 13 activations of GGML_OP_UNARY.
void ggml_compute_forward_unary(const struct ggml_compute_params * params, struct ggml_tensor * dst);
// Elements [e0, e1) of a one-row F32 UNARY node through its row function, e0 a multiple of 16 (of
// every vector width the row functions take: each element goes the way it goes in the whole row).
void ggml_compute_forward_unary_span(const struct ggml_tensor * dst, int64_t e0, int64_t e1);

// ops/copy.cpp: DUP, CPY and CONT.
void ggml_compute_forward_dup(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_dup_same_cont(const struct ggml_compute_params * params, struct ggml_tensor * dst);

// ops/binary.cpp: arithmetic with broadcasting; ops/repeat.cpp: tiling.
void ggml_compute_forward_add(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_add1(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_acc(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_sub(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_mul(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_div(const struct ggml_compute_params * params, struct ggml_tensor * dst);
// The same for a one-row F32 ADD, MUL or DIV of two operands of its shape.
void ggml_compute_forward_binary_span(const struct ggml_tensor * dst, int64_t e0, int64_t e1);
void ggml_compute_forward_repeat(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_repeat_back(const struct ggml_compute_params * params, struct ggml_tensor * dst);

// matmul/: matrix products. MUL_MAT also gets the thread state for the shared chunk counter.
void ggml_compute_forward_mul_mat(const struct ggml_compute_params * params, struct ggml_tensor * dst,
                                  struct ggml_compute_state * state);
// True when MUL_MAT node `later` can be computed in the phase of MUL_MAT node `first`, its rows
// handed out with first's: both go row by row through a several-row product from the same
// activation, converted once by first's INIT pass.
bool ggml_mul_mat_can_share_phase(const struct ggml_tensor * first, const struct ggml_tensor * later);
// True when MUL_MAT node dst converts its one activation column with the from_float of its
// weights' partner type into the start of its work buffer in its INIT pass, and reads it from there.
bool ggml_mul_mat_converts_column(const struct ggml_tensor * dst);
void ggml_compute_forward_mul_mat_id(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_out_prod_f32(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_out_prod_q_f32(const struct ggml_compute_params * params, struct ggml_tensor * dst);

// ops/ rope: forward = false computes ROPE_BACK.
void ggml_compute_forward_rope_f32(const struct ggml_compute_params * params, struct ggml_tensor * dst, bool forward);
void ggml_compute_forward_rope_f16(const struct ggml_compute_params * params, struct ggml_tensor * dst, bool forward);

// ops/ normalisation, losses and backward kernels.
void ggml_compute_forward_silu_back(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_norm(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_rms_norm_back(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_group_norm(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_set(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_soft_max_back(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_cross_entropy_loss(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_cross_entropy_loss_back(const struct ggml_compute_params * params, struct ggml_tensor * dst);

// ops/ soft-max, masking and attention.
void ggml_compute_forward_diag_mask_f32(const struct ggml_compute_params * params, struct ggml_tensor * dst, float value);
void ggml_compute_forward_soft_max_f32(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_flash_attn_ext_f16(const struct ggml_compute_params * params,
                                             const struct ggml_tensor * q, const struct ggml_tensor * k,
                                             const struct ggml_tensor * v, const struct ggml_tensor * mask,
                                             struct ggml_tensor * dst);
// Consecutive query rows of a FLASH_ATTN_EXT node that its kernel reads one key and value slice
// for, when they are few (a decoding step: the query heads sharing a key head); 1 otherwise. A
// split of the rows among tasks keeps such runs whole.
int64_t ggml_flash_attn_ext_row_run(const struct ggml_tensor * dst);
void ggml_compute_forward_flash_attn_back_f32(const struct ggml_compute_params * params, bool masked,
                                              struct ggml_tensor * dst);

// ops/ convolution, indexing and state-space kernels. GET_ROWS_BACK and IM2COL pick their typed
// kernel themselves.
void ggml_compute_forward_sum_rows_f32(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_concat_f32(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_get_rows(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_get_rows_back(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_diag_f32(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_conv_transpose_1d_f32(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_conv_transpose_1d_f16_f32(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_im2col(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_conv_transpose_2d(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_ssm_conv_f32(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_ssm_scan_f32(const struct ggml_compute_params * params, struct ggml_tensor * dst);

// ops/ pooling, resampling, padding, embedding and windows.
void ggml_compute_forward_pool_1d(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_pool_2d(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_upscale(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_pad(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_timestep_embedding(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_win_part(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_win_unpart(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_get_rel_pos(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_forward_add_rel_pos(const struct ggml_compute_params * params, struct ggml_tensor * dst);

}

// Row partitions. Block: thread ith takes [r0, r1) of ceil(nr / nth) rows each.
struct ggml_row_range {
    int64_t r0;
    int64_t r1;
};

inline ggml_row_range ggml_block_rows(const ggml_compute_params * params, int64_t nr) {
    const int64_t dr = (nr + params->nth - 1) / params->nth;
    const int64_t r0 = dr * params->ith;
    return {r0 < nr ? r0 : nr, r0 + dr < nr ? r0 + dr : nr};
}

// Whether the bytes a and b span share any: a kernel that stages one operand's values (a copy of
// a row, a tile) keeps its element-by-element order where the other writes over them.
inline bool ggml_tensors_overlap(const ggml_tensor * a, const ggml_tensor * b) {
    if (a == nullptr || b == nullptr || a->data == nullptr || b->data == nullptr) {
        return false;
    }
    const char * a0 = static_cast<const char *>(a->data);
    const char * b0 = static_cast<const char *>(b->data);
    return a0 < b0 + ggml_nbytes(b) && b0 < a0 + ggml_nbytes(a);
}

// Row (i1, i2, i3) of t read as elements of type T: the start of the row, by t's byte strides.
template <class T = float>
inline T * ggml_row(const ggml_tensor * t, int64_t i1, int64_t i2 = 0, int64_t i3 = 0) {
    return (T *) ((char *) t->data + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3]);
}
