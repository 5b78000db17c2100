// Graph planning: how many threads share each node and how large the one work buffer must be.
// The thread counts also drive the executor, which asks again per node while computing.
#include "ggml-cpu-impl.h"
#include "ggml-impl.h"
#include "ops/loss.h"

#include <algorithm>
#include <cstdio>

#ifndef GGML_N_TASKS_MAX
// Decides thread counts and work memory before a graph runs. ggml_graph_plan asks ggml_get_n_tasks
// how many tasks a node gets, passes that number to node_work_size, and keeps the largest of each
// over the graph. The two switches must agree: where a kernel needs scratch space per thread, the
// size is multiplied by the task count, so raising an op's count also raises its share of the
// buffer. The plan holds only a size; the caller provides the memory, as opt_problem_plan does.
#define GGML_N_TASKS_MAX (-1)
#endif

// n_threads is the number asked for, while n_cur_threads is the number at work now and matters
// only to GET_ROWS. An op added to the enum needs a case here, or it ends in the default branch.
int ggml_get_n_tasks(ggml_tensor * node, int n_threads, int n_cur_threads) {
    const int n = n_threads;
    switch (node->op) {
        case GGML_OP_CPY:
        case GGML_OP_DUP:
        case GGML_OP_ADD:
        case GGML_OP_ADD1:
        case GGML_OP_ACC:
        case GGML_OP_MUL:
        case GGML_OP_DIV:
        case GGML_OP_CONCAT:
        case GGML_OP_SILU_BACK:
        case GGML_OP_NORM:
        case GGML_OP_RMS_NORM:
        case GGML_OP_RMS_NORM_BACK:
        case GGML_OP_GROUP_NORM:
        case GGML_OP_MUL_MAT:
        case GGML_OP_MUL_MAT_ID:
        case GGML_OP_OUT_PROD:
        case GGML_OP_DIAG_MASK_INF:
        case GGML_OP_DIAG_MASK_ZERO:
        case GGML_OP_SOFT_MAX_BACK:
        case GGML_OP_ROPE:
        case GGML_OP_ROPE_BACK:
        case GGML_OP_CONV_TRANSPOSE_1D:
        case GGML_OP_IM2COL:
        case GGML_OP_CONV_TRANSPOSE_2D:
        case GGML_OP_UPSCALE:
        case GGML_OP_PAD:
        case GGML_OP_ARANGE:
        case GGML_OP_TIMESTEP_EMBEDDING:
        case GGML_OP_ARGSORT:
        case GGML_OP_FLASH_ATTN_EXT:
        case GGML_OP_FLASH_ATTN_BACK:
        case GGML_OP_SSM_CONV:
        case GGML_OP_SSM_SCAN:
        case GGML_OP_ADD_REL_POS:
        case GGML_OP_CROSS_ENTROPY_LOSS:
        case GGML_OP_CROSS_ENTROPY_LOSS_BACK:
            return n;

        case GGML_OP_NONE:
        case GGML_OP_SUB:
        case GGML_OP_SQR:
        case GGML_OP_SQRT:
        case GGML_OP_LOG:
        case GGML_OP_SUM:
        case GGML_OP_SUM_ROWS:
        case GGML_OP_MEAN:
        case GGML_OP_ARGMAX:
        case GGML_OP_REPEAT:
        case GGML_OP_REPEAT_BACK:
        case GGML_OP_SCALE:
        case GGML_OP_SET:
        case GGML_OP_CONT:
        case GGML_OP_RESHAPE:
        case GGML_OP_VIEW:
        case GGML_OP_PERMUTE:
        case GGML_OP_TRANSPOSE:
        case GGML_OP_GET_ROWS_BACK:
        case GGML_OP_DIAG:
        case GGML_OP_CLAMP:
        case GGML_OP_POOL_1D:
        case GGML_OP_POOL_2D:
        case GGML_OP_LEAKY_RELU:
        case GGML_OP_WIN_PART:
        case GGML_OP_WIN_UNPART:
        case GGML_OP_GET_REL_POS:
        case GGML_OP_MAP_UNARY:
        case GGML_OP_MAP_BINARY:
        case GGML_OP_MAP_CUSTOM1_F32:
        case GGML_OP_MAP_CUSTOM2_F32:
        case GGML_OP_MAP_CUSTOM3_F32:
            return 1;

        case GGML_OP_GET_ROWS:
            // Each thread takes whole rows of the index, so more threads than indices would idle.
            return (int) std::min<int64_t>(n_cur_threads, ggml_nelements(node->src[1]));

        case GGML_OP_SOFT_MAX:
            // Rows are the unit of work: 8 threads on 3 rows give 3 tasks, and the work buffer
            // then holds 3 scratch rows instead of 8.
            return (int) std::min<int64_t>(n, ggml_nrows(node->src[0]));

        case GGML_OP_UNARY:
            switch (ggml_get_unary_op(node)) {
                case GGML_UNARY_OP_ABS:
                case GGML_UNARY_OP_SGN:
                case GGML_UNARY_OP_NEG:
                case GGML_UNARY_OP_STEP:
                case GGML_UNARY_OP_TANH:
                case GGML_UNARY_OP_ELU:
                case GGML_UNARY_OP_RELU:
                case GGML_UNARY_OP_SIGMOID:
                case GGML_UNARY_OP_HARDSWISH:
                case GGML_UNARY_OP_HARDSIGMOID:
                    return 1;
                case GGML_UNARY_OP_GELU:
                case GGML_UNARY_OP_GELU_QUICK:
                case GGML_UNARY_OP_SILU:
                    return n;
                default:
                    // GGML_REFUSE must not return here, because control would run on into the
                    // custom map cases below.
                    GGML_REFUSE(node);
            }

        case GGML_OP_MAP_CUSTOM1:
        case GGML_OP_MAP_CUSTOM2:
        case GGML_OP_MAP_CUSTOM3: {
            // The constructor stores the requested count behind the function pointer.
            const int32_t requested = node->op_params[2];
            // GGML_N_TASKS_MAX asks for all threads; any other request is capped, so 16 requested
            // with 8 threads gives 8.
            return requested == GGML_N_TASKS_MAX ? n : std::min(requested, n);
        }

        case GGML_OP_COUNT:
            GGML_REFUSE(node);

        default:
            // A code outside the op table has no name to look up.
            fprintf(stderr, "%s: op not implemented: ", "ggml_get_n_tasks");
            if (node->op >= 0 && node->op < GGML_OP_COUNT) {
                fprintf(stderr, "%s\n", ggml_op_name(node->op));
            } else {
                fprintf(stderr, "%d\n", (int) node->op);
            }
            GGML_REFUSE(node);
    }
}

namespace {

// Bytes of work buffer one node needs with n_tasks threads.
size_t node_work_size(const ggml_tensor * node, int n_tasks) {
    const ggml_tensor * src0 = node->src[0];
    const ggml_tensor * src1 = node->src[1];
    const size_t f32 = sizeof(float);
    switch (node->op) {
        case GGML_OP_CPY:
        case GGML_OP_DUP: {
            // Conversions that widen each source row into a float row of their own.
            const bool via_floats = ggml_is_quantized(node->type) ||
                                    (src0->type == GGML_TYPE_F16 && src1 && src1->type == GGML_TYPE_BF16) ||
                                    (src0->type == GGML_TYPE_BF16 && src1 && src1->type == GGML_TYPE_F16);
            return via_floats ? f32 * src0->ne[0] * n_tasks : 0;
        }
        case GGML_OP_ADD:
        case GGML_OP_ADD1:
            return ggml_is_quantized(src0->type) ? f32 * src0->ne[0] * n_tasks : 0;
        case GGML_OP_ACC:
            // The scratch row has the length of src1, the part being added, not that of src0.
            return ggml_is_quantized(src0->type) ? f32 * src1->ne[0] * n_tasks : 0;
        case GGML_OP_MUL_MAT: {
            const ggml_type vec_dot_type = ggml_internal_get_type_traits(src0->type).vec_dot_type;
            // One converted copy of src1 is shared by all threads, so n_tasks plays no part. If
            // vec_dot_type is Q8_0, 4096 elements take 128 blocks of 34 bytes, 4352 bytes in all.
            return src1->type != vec_dot_type ? ggml_row_size(vec_dot_type, ggml_nelements(src1)) : 0;
        }
        case GGML_OP_MUL_MAT_ID: {
            const ggml_type vec_dot_type = ggml_internal_get_type_traits(src0->type).vec_dot_type;
            const size_t r = src1->type != vec_dot_type ? ggml_row_size(vec_dot_type, ggml_nelements(src1)) : 0;
            const int64_t n_as = src0->ne[2];
            // The last term is a table of 8-byte integers whose size depends on n_as and
            // src1->ne[2], not on threads: 8 matrices and ne[2] = 512 need 8 * 8 * 513 = 32832
            // bytes.
            return r + GGML_PAD(r, sizeof(int64_t)) + sizeof(int64_t) * n_as * (src1->ne[2] + 1);
        }
        case GGML_OP_OUT_PROD:
            return ggml_is_quantized(src0->type) ? f32 * src0->ne[0] * n_tasks : 0;
        case GGML_OP_SOFT_MAX:
        case GGML_OP_ROPE:
        case GGML_OP_ROPE_BACK: // the same per-thread angle table as ROPE
            // One float row of the result's width per task: ne[0] = 1000 and 4 tasks need 16000
            // bytes.
            return f32 * node->ne[0] * n_tasks;
        case GGML_OP_CONV_TRANSPOSE_1D: {
            GGML_ASSERT(node->src[0]->ne[3] == 1);
            GGML_ASSERT(node->src[1]->ne[2] == 1);
            GGML_ASSERT(node->src[1]->ne[3] == 1);
            // This check has to come before the size, which treats every kernel type other than
            // F32 as F16.
            ggml_cpu_check_operand_types(node); // F32 or F16 kernels, F32 input
            const size_t e = src0->ne[0] * src0->ne[1] * src0->ne[2] + src1->ne[0] * src1->ne[1];
            return (src0->type == GGML_TYPE_F32 ? f32 : sizeof(ggml_fp16_t)) * e;
        }
        case GGML_OP_IM2COL: // an F16 result is gathered one float row per thread first
            // The extra cache line per row keeps neighbouring threads from writing to the same
            // line.
            return node->type == GGML_TYPE_F16 ? f32 * (node->ne[0] + GGML_CACHE_LINE_SIZE_F32) * n_tasks : 0;
        case GGML_OP_CONV_TRANSPOSE_2D:
            // Holds the whole kernel and the whole input as 16-bit floats, independent of the
            // thread count.
            return sizeof(ggml_fp16_t) * (src0->ne[0] * src0->ne[1] * src0->ne[2] * src0->ne[3] +
                                          src1->ne[0] * src1->ne[1] * src1->ne[2] * src1->ne[3]);
        case GGML_OP_FLASH_ATTN_EXT:
            return 3 * f32 * src0->ne[0] * n_tasks; // three floats per head element and thread
        case GGML_OP_FLASH_ATTN_BACK: {
            if (src1->type != GGML_TYPE_F32 && src1->type != GGML_TYPE_F16 && src1->type != GGML_TYPE_BF16) {
                return 0;
            }
            // Rounded up to a multiple of 4: lengths 5 and 7 give m = 8, where 4 * 8 = 32 is less
            // than 2 * 24 = 48, so 48 floats per task are reserved.
            const int64_t m = GGML_PAD(std::max(src0->ne[0], src1->ne[1]), 4);
            // The kernel's two rows of m + 16 floats per task outgrow four rows of m below m = 16.
            return f32 * std::max(4 * m, 2 * (m + 16)) * n_tasks;
        }
        case GGML_OP_CROSS_ENTROPY_LOSS:
            return ggml_cross_entropy_loss_work_size(src0->ne[0], n_tasks);
        default:
            return 0;
    }
}

} // namespace

// Gives other source files access to the sizing function, which is local to this one. n_tasks
// should be the count the node will really run with.
size_t ggml_cpu_node_work_size(const ggml_tensor * node, int n_tasks) {
    return node_work_size(node, n_tasks);
}

// The returned plan has a null work_data. When work_size is above 0 the caller must supply a
// buffer of at least that size, and keep it alive while the graph is computed.
ggml_cplan ggml_graph_plan(const ggml_cgraph * cgraph, int n_threads) {
    if (n_threads <= 0) {
        n_threads = GGML_DEFAULT_N_THREADS;
    }
    size_t work_size = 0;
    int max_tasks = 1;
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        ggml_tensor * node = cgraph->nodes[i];
        // Empty nodes count as one task without a look at their op. The last argument is 1, so
        // GET_ROWS is planned with at most one task and never raises the plan's thread count.
        const int n_tasks = ggml_is_empty(node) ? 1 : ggml_get_n_tasks(node, n_threads, 1);
        max_tasks = std::max(max_tasks, n_tasks);
        // A maximum rather than a sum, because the nodes share one buffer in turn: needs of 4096
        // and 1024 bytes give 4096.
        work_size = std::max(work_size, node_work_size(node, n_tasks));
    }
    if (work_size > 0) {
        // Leaves room for spacing the threads' areas apart by a cache line: 8 threads and 64-byte
        // lines add 448 bytes. A graph that needs no buffer stays at 0.
        work_size += GGML_CACHE_LINE_SIZE * (n_threads - 1);
    }
    ggml_cplan plan = {};
    plan.work_size = work_size;
    plan.work_data = nullptr;
    // Threads that no node could use are not started: a graph of single-task ops gets 1 even when
    // 8 were asked for.
    plan.n_threads = std::min(max_tasks, n_threads);
    return plan;
}
