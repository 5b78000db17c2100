// The third-generation tensor library, kept for the older engines (v3 LLaMA, GPT-J, GPT-2, GPT-NeoX,
// MPT, RWKV v3). It shares no code or state with the current library in ggml/: its own tensor
// record, contexts, types, graphs, executor, kernels and block formats, under the ggml_v3_ prefix.
// Declarations marked GGML_V3_API leave libqlfn.so; the rest is internal to the library.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define GGML_V3_API __attribute__((visibility("default")))

#define GGML_V3_FILE_MAGIC   0x67676d6c // "ggml", the graph file
#define GGML_V3_FILE_VERSION 1

#define GGML_V3_MAX_DIMS          4
#define GGML_V3_MAX_PARAMS        2048
// Sizes the slot array in ggml_v3_state, so this bounds the contexts that can be live in the whole
// process at once, not per thread.
#define GGML_V3_MAX_CONTEXTS      64
// Length of the src array in each tensor record. Raising it enlarges every record, and with it the
// arena bytes that each tensor and view costs.
#define GGML_V3_MAX_SRC           10
#define GGML_V3_MAX_NAME          64
// Counted in bytes, not words: op_params holds 64 / 4 = 16 ints, so word indices run from 0 to 15.
// ggml_v3_set_op_params asserts against this byte count.
#define GGML_V3_MAX_OP_PARAMS     64
#define GGML_V3_DEFAULT_N_THREADS 4
#define GGML_V3_DEFAULT_GRAPH_SIZE 2048
#define GGML_V3_MEM_ALIGN         16
#define GGML_V3_CACHE_LINE_SIZE   64
#define GGML_V3_SOFT_MAX_UNROLL   4

// Zero is the good outcome, so a status tested as a truth value reads true on an abort. Compare
// with the named constants.
#define GGML_V3_EXIT_SUCCESS 0
#define GGML_V3_EXIT_ABORTED 1

// Negative so that it cannot be mistaken for a real task count. It is meant for the n_tasks
// argument of the map_custom constructors, where it asks for as many tasks as there are threads.
#define GGML_V3_N_TASKS_MAX (-1)

// These two limits size the fixed tables in ggml_v3_numa_nodes: up to 8 nodes with up to 512 CPU
// numbers each.
#define GGML_V3_NUMA_MAX_NODES 8
#define GGML_V3_NUMA_MAX_CPUS  512

#define GGML_V3_UNUSED(x) (void)(x)
// Rounds x up to a multiple of n, which must be a power of two for the mask to work: PAD(20, 16) =
// 35 & ~15 = 32, and PAD(32, 16) stays 32. The argument n is expanded twice, so it should have no
// side effects. It should also not be an unsigned type narrower than x, or the mask would clear
// the high bits of x.
#define GGML_V3_PAD(x, n) (((x) + (n) - 1) & ~((n) - 1))

// A broken invariant: "GGML_V3_ASSERT: file:line: condition", a backtrace, abort.
#define GGML_V3_ASSERT(x)                                   \
    do {                                                    \
        if (!(x)) {                                         \
            ggml_v3_abort_assert(__FILE__, __LINE__, #x);   \
        }                                                   \
    } while (0)

// The report of an assertion whose condition is plainly false (an unsupported case).
#define GGML_V3_FAIL() ggml_v3_abort_assert(__FILE__, __LINE__, "false")

// The noreturn attribute lets a function that returns a value end a switch with GGML_V3_FAIL() and
// no return statement, as the element readers do. GGML_V3_ASSERT does not depend on NDEBUG, so its
// condition is evaluated in release builds as well.
GGML_V3_API __attribute__((noreturn)) void ggml_v3_abort_assert(const char * file, int line, const char * cond);
GGML_V3_API void ggml_v3_print_backtrace(void);

// ---------------------------------------------------------------------------------------------
// Types, operations and placement

typedef uint16_t ggml_v3_fp16_t;

// Values 4 and 5 are retired formats; the numbers are stored in model files.
enum ggml_v3_type {
    GGML_V3_TYPE_F32     = 0,
    GGML_V3_TYPE_F16     = 1,
    GGML_V3_TYPE_Q4_0    = 2,
    GGML_V3_TYPE_Q4_1    = 3,
    // The numbering resumes at 6 so that the retired values stay free. A new type must not take 4
    // or 5, because an old file may still carry them with their former meaning.
    GGML_V3_TYPE_Q5_0    = 6,
    GGML_V3_TYPE_Q5_1    = 7,
    GGML_V3_TYPE_Q8_0    = 8,
    GGML_V3_TYPE_Q8_1    = 9,
    GGML_V3_TYPE_Q2_K    = 10,
    GGML_V3_TYPE_Q3_K    = 11,
    GGML_V3_TYPE_Q4_K    = 12,
    GGML_V3_TYPE_Q5_K    = 13,
    GGML_V3_TYPE_Q6_K    = 14,
    GGML_V3_TYPE_Q8_K    = 15,
    GGML_V3_TYPE_IQ2_XXS = 16,
    GGML_V3_TYPE_IQ2_XS  = 17,
    GGML_V3_TYPE_I8      = 18,
    GGML_V3_TYPE_I16     = 19,
    GGML_V3_TYPE_I32     = 20,
    // One past the largest value, not the number of formats: 19 types are named here, yet
    // ggml_v3_type_traits_table has 21 entries because it is indexed by value, including the gap
    // at 4 and 5. A type read from a file has to be checked against both this bound and the gap.
    GGML_V3_TYPE_COUNT   = 21,
};

enum ggml_v3_backend_type {
    // Being 0, this is the placement of a record cleared to zero bytes. The values step by ten, so
    // they cannot serve as array indices.
    GGML_V3_BACKEND_CPU       = 0,
    GGML_V3_BACKEND_GPU       = 10,
    GGML_V3_BACKEND_GPU_SPLIT = 20,
};

// The weight-file type code of model headers.
enum ggml_v3_ftype {
    // These codes are a numbering of their own and must not be cast to ggml_v3_type;
    // ggml_v3_ftype_to_ggml_v3_type translates. The two happen to agree from 10 to 14, which hides
    // a mistake: 8 means Q5_0 here but Q8_0 there, and 15 means IQ2_XXS here but Q8_K there.
    GGML_V3_FTYPE_UNKNOWN              = -1,
    GGML_V3_FTYPE_ALL_F32              = 0,
    GGML_V3_FTYPE_MOSTLY_F16           = 1,
    GGML_V3_FTYPE_MOSTLY_Q4_0          = 2,
    GGML_V3_FTYPE_MOSTLY_Q4_1          = 3,
    GGML_V3_FTYPE_MOSTLY_Q4_1_SOME_F16 = 4,
    GGML_V3_FTYPE_MOSTLY_Q8_0          = 7,
    GGML_V3_FTYPE_MOSTLY_Q5_0          = 8,
    GGML_V3_FTYPE_MOSTLY_Q5_1          = 9,
    GGML_V3_FTYPE_MOSTLY_Q2_K          = 10,
    GGML_V3_FTYPE_MOSTLY_Q3_K          = 11,
    GGML_V3_FTYPE_MOSTLY_Q4_K          = 12,
    GGML_V3_FTYPE_MOSTLY_Q5_K          = 13,
    GGML_V3_FTYPE_MOSTLY_Q6_K          = 14,
    GGML_V3_FTYPE_MOSTLY_IQ2_XXS       = 15,
    GGML_V3_FTYPE_MOSTLY_IQ2_XS        = 16,
};

enum ggml_v3_op {
    // Marks a tensor that no operation produces, such as a weight or an input. The values run
    // without gaps up to GGML_V3_OP_COUNT and index ggml_v3_op_has_init and
    // ggml_v3_op_has_finalize, so an op inserted in the middle renumbers all that follow it, and
    // tables listed in this order must change with it.
    GGML_V3_OP_NONE = 0,
    GGML_V3_OP_DUP,
    GGML_V3_OP_ADD,
    GGML_V3_OP_ADD1,
    GGML_V3_OP_ACC,
    GGML_V3_OP_SUB,
    GGML_V3_OP_MUL,
    GGML_V3_OP_DIV,
    GGML_V3_OP_SQR,
    GGML_V3_OP_SQRT,
    GGML_V3_OP_LOG,
    GGML_V3_OP_SUM,
    GGML_V3_OP_SUM_ROWS,
    GGML_V3_OP_MEAN,
    GGML_V3_OP_ARGMAX,
    GGML_V3_OP_REPEAT,
    GGML_V3_OP_REPEAT_BACK,
    GGML_V3_OP_CONCAT,
    GGML_V3_OP_SILU_BACK,
    GGML_V3_OP_NORM,
    GGML_V3_OP_RMS_NORM,
    GGML_V3_OP_RMS_NORM_BACK,
    GGML_V3_OP_GROUP_NORM,
    GGML_V3_OP_MUL_MAT,
    GGML_V3_OP_MUL_MAT_ID,
    GGML_V3_OP_OUT_PROD,
    GGML_V3_OP_SCALE,
    GGML_V3_OP_SET,
    GGML_V3_OP_CPY,
    GGML_V3_OP_CONT,
    // RESHAPE, VIEW, PERMUTE and TRANSPOSE only describe existing memory with other extents and
    // strides. Their results share the data of their source, so a write through one is seen
    // through the other.
    GGML_V3_OP_RESHAPE,
    GGML_V3_OP_VIEW,
    GGML_V3_OP_PERMUTE,
    GGML_V3_OP_TRANSPOSE,
    GGML_V3_OP_GET_ROWS,
    GGML_V3_OP_GET_ROWS_BACK,
    GGML_V3_OP_DIAG,
    GGML_V3_OP_DIAG_MASK_INF,
    GGML_V3_OP_DIAG_MASK_ZERO,
    GGML_V3_OP_SOFT_MAX,
    GGML_V3_OP_SOFT_MAX_BACK,
    GGML_V3_OP_ROPE,
    GGML_V3_OP_ROPE_BACK,
    GGML_V3_OP_ALIBI,
    GGML_V3_OP_CLAMP,
    GGML_V3_OP_CONV_TRANSPOSE_1D,
    GGML_V3_OP_IM2COL,
    GGML_V3_OP_CONV_TRANSPOSE_2D,
    GGML_V3_OP_POOL_1D,
    GGML_V3_OP_POOL_2D,
    GGML_V3_OP_UPSCALE,
    GGML_V3_OP_PAD,
    GGML_V3_OP_ARGSORT,
    GGML_V3_OP_LEAKY_RELU,
    GGML_V3_OP_FLASH_ATTN,
    GGML_V3_OP_FLASH_FF,
    GGML_V3_OP_FLASH_ATTN_BACK,
    GGML_V3_OP_WIN_PART,
    GGML_V3_OP_WIN_UNPART,
    GGML_V3_OP_GET_REL_POS,
    GGML_V3_OP_ADD_REL_POS,
    // One op stands for all the functions in ggml_v3_unary_op; ggml_v3_get_unary_op tells which
    // one a node applies. LEAKY_RELU has an op of its own, since it also carries a slope.
    GGML_V3_OP_UNARY,
    GGML_V3_OP_MAP_UNARY,
    GGML_V3_OP_MAP_BINARY,
    // The _F32 forms call back with the tensors alone, while MAP_CUSTOM1 to MAP_CUSTOM3 also pass
    // a task index, a task count and a user pointer. Both families need separate ops because the
    // stored function pointers have different signatures.
    GGML_V3_OP_MAP_CUSTOM1_F32,
    GGML_V3_OP_MAP_CUSTOM2_F32,
    GGML_V3_OP_MAP_CUSTOM3_F32,
    GGML_V3_OP_MAP_CUSTOM1,
    GGML_V3_OP_MAP_CUSTOM2,
    GGML_V3_OP_MAP_CUSTOM3,
    GGML_V3_OP_CROSS_ENTROPY_LOSS,
    GGML_V3_OP_CROSS_ENTROPY_LOSS_BACK,
    GGML_V3_OP_COUNT,
};

enum ggml_v3_unary_op {
    GGML_V3_UNARY_OP_ABS,
    GGML_V3_UNARY_OP_SGN,
    GGML_V3_UNARY_OP_NEG,
    GGML_V3_UNARY_OP_STEP,
    GGML_V3_UNARY_OP_TANH,
    GGML_V3_UNARY_OP_ELU,
    GGML_V3_UNARY_OP_RELU,
    GGML_V3_UNARY_OP_GELU,
    GGML_V3_UNARY_OP_GELU_QUICK,
    GGML_V3_UNARY_OP_SILU,
    GGML_V3_UNARY_OP_COUNT,
};

enum ggml_v3_object_type {
    // One arena holds all three kinds in a single linked list, so a walk that looks for tensors
    // has to skip the others. The n_objects count of the context covers tensors only.
    GGML_V3_OBJECT_TENSOR,
    GGML_V3_OBJECT_GRAPH,
    GGML_V3_OBJECT_WORK_BUFFER,
};

enum ggml_v3_sort_order {
    GGML_V3_SORT_ASC,
    GGML_V3_SORT_DESC,
};

enum ggml_v3_op_pool {
    GGML_V3_OP_POOL_MAX,
    GGML_V3_OP_POOL_AVG,
    GGML_V3_OP_POOL_COUNT,
};

enum ggml_v3_task_type {
    // A node passes through its phases in this order. INIT prepares shared work data, COMPUTE does
    // the split work, and FINALIZE runs after it. The ggml_v3_op_has_init and
    // ggml_v3_op_has_finalize flags say which ops need the outer two.
    GGML_V3_TASK_INIT = 0,
    GGML_V3_TASK_COMPUTE,
    GGML_V3_TASK_FINALIZE,
};

enum ggml_v3_cgraph_eval_order {
    // Chooses the end of the src array from which a node's operands are visited while a graph is
    // built. Operands are recorded before their user either way, so results do not change, but the
    // node order does, and with it how long intermediate data must be kept.
    GGML_V3_CGRAPH_EVAL_ORDER_LEFT_TO_RIGHT = 0,
    GGML_V3_CGRAPH_EVAL_ORDER_RIGHT_TO_LEFT,
    GGML_V3_CGRAPH_EVAL_ORDER_COUNT,
};

// ---------------------------------------------------------------------------------------------
// The tensor record, contexts and objects

// The header in front of every arena object; its size keeps payloads 16-byte aligned.
struct ggml_v3_object {
    // An offset rather than a pointer: the payload lies at mem_buffer + offs of the owning
    // context. The header itself sits just before the payload and is not counted in size.
    size_t offs; // payload offset from the arena start
    size_t size; // payload bytes, a multiple of GGML_V3_MEM_ALIGN
    struct ggml_v3_object * next;
    enum ggml_v3_object_type type;
    // On a 64-bit target the fields take 8 + 8 + 8 + 4 bytes, and these 4 bring the header to 32,
    // a multiple of 16. Without that, a payload placed behind an aligned header would not be
    // aligned itself.
    char padding[4];
};

static const size_t GGML_V3_OBJECT_SIZE = sizeof(struct ggml_v3_object);

// Both a block of data and a graph node: type, ne and nb say how to read the memory, while op,
// op_params and src say how to compute it. Constructors fill in the second part and leave the data
// to be computed later. Records live in a context's arena and refer to each other by plain
// pointers, so a context must outlive the graphs that use its tensors.
struct ggml_v3_tensor {
    enum ggml_v3_type         type;
    enum ggml_v3_backend_type backend;

    // Unused dimensions hold 1, not 0, so products over all four stay right: a vector of 5 is {5,
    // 1, 1, 1}. The record does not store how many dimensions it was created with.
    int64_t ne[GGML_V3_MAX_DIMS]; // elements per dimension, dimension 0 innermost
    // A dense F32 tensor of extents {4, 3} has strides {4, 16, 48, 48}. For block formats nb[0] is
    // the size of one block, not of one element, so ne[0] * nb[0] is not the row size there.
    // Permuted tensors and views can have strides in any order and with gaps.
    size_t  nb[GGML_V3_MAX_DIMS]; // byte stride per dimension

    enum ggml_v3_op op;
    // Fixed parameters of the op: ints, float bit patterns, 64-bit values as two words (low first).
    int32_t op_params[GGML_V3_MAX_OP_PARAMS / sizeof(int32_t)];

    // Set through ggml_v3_set_param and marks the tensor as a variable for the optimisers. Tensors
    // without it are constants to the backward pass unless they depend on a parameter.
    bool is_param;

    // The gradient is an ordinary tensor of the same shape, computed by nodes of the backward
    // graph. NULL means that no gradient is wanted for this tensor.
    struct ggml_v3_tensor * grad;
    struct ggml_v3_tensor * src[GGML_V3_MAX_SRC];

    int     perf_runs;
    int64_t perf_cycles;
    int64_t perf_time_us;

    struct ggml_v3_tensor * view_src; // the owner of the memory, never itself a view
    // In bytes from the start of the view_src data. Since a view of a view is folded onto the
    // owner, offsets add up: a view at byte 64 of a view at byte 128 records 192 and names the
    // owner directly.
    size_t                  view_offs;

    // NULL after creation in a no_alloc context until something, such as the graph allocator,
    // assigns memory. The element accessors use this pointer without testing it.
    void * data;

    // Room for 63 characters and the terminating zero. Names need not be unique, so a lookup by
    // name is only as good as the names that were given.
    char name[GGML_V3_MAX_NAME];

    void * extra; // the GPU path's record
};

static const size_t GGML_V3_TENSOR_SIZE = sizeof(struct ggml_v3_tensor);

struct ggml_v3_context;

struct ggml_v3_init_params {
    // Must cover an object header and a record for each tensor, the graphs and, unless no_alloc is
    // set, the tensor data as well. The arena has a fixed size: when it is full, no further object
    // can be made.
    size_t mem_size;   // arena bytes
    // A buffer passed in must stay valid as long as the context and remains the caller's to
    // release; the context remembers in mem_buffer_owned which case applies.
    void * mem_buffer; // caller-owned arena, or NULL to allocate one
    // For contexts that only describe tensors, to measure a graph or to place its data elsewhere.
    // The arena then needs room for records alone.
    bool   no_alloc;   // tensors get no data
};

struct ggml_v3_scratch {
    // Fill position in the buffer, moved forward as tensor data is placed. While a scratch buffer
    // is set, data goes there and only the records stay in the arena, so pointing a later part of
    // a graph at the same buffer reuses the memory; data still needed by then would be
    // overwritten.
    size_t offs;
    size_t size;
    void * data; // NULL: no scratch buffer
};

// ---------------------------------------------------------------------------------------------
// Type traits: every kernel reaches a type's row code through this record.

typedef void (*ggml_v3_to_float_t)(const void * x, float * y, int k);
// The last argument counts elements, not bytes or blocks. For a block format it has to be a
// multiple of the block size, since a block can only be encoded as a whole.
typedef void (*ggml_v3_from_float_t)(const float * x, void * y, int k);
// Multiplies two rows of n elements and stores the sum of the products in *s. The rows may have
// different formats: x is in the type that owns the function, y in that type's vec_dot_type.
typedef void (*ggml_v3_vec_dot_t)(const int n, float * s, const void * x, const void * y);

typedef struct {
    const char *         type_name;
    // Elements per block, 1 for the plain types. A row can hold only whole blocks, so ne[0] must
    // be divisible by it.
    int                  blck_size;
    // Bytes per block, not per element. A format that packs 32 elements in 18 bytes has blck_size
    // 32 and type_size 18.
    size_t               type_size;
    bool                 is_quantized;
    ggml_v3_to_float_t   to_float;
    ggml_v3_from_float_t from_float;
    ggml_v3_from_float_t from_float_reference;
    ggml_v3_vec_dot_t    vec_dot;
    // The format the second operand's row must have for vec_dot. When b of a matrix product has
    // another type, its rows are first converted into the work buffer, which is one reason a plan
    // can ask for work memory.
    enum ggml_v3_type    vec_dot_type;
} ggml_v3_type_traits_t;

// Hands out a copy, so changes by the caller do not reach the shared table.
GGML_V3_API ggml_v3_type_traits_t ggml_v3_internal_get_type_traits(enum ggml_v3_type type);

// ---------------------------------------------------------------------------------------------
// Graphs and their computation

struct ggml_v3_hash_set {
    // Number of slots in keys, fixed when the set is made. Keys are compared as pointers, so two
    // tensors with equal contents are different keys. NULL marks a free slot, which is why the
    // array must be cleared before use.
    size_t                   size;
    struct ggml_v3_tensor ** keys;
};

struct ggml_v3_cgraph {
    // Capacity, not the current fill: it bounds n_nodes and n_leafs. The arrays do not grow, so a
    // graph must be created large enough for everything that will be added.
    int size;
    int n_nodes;
    int n_leafs;

    // In an order where the operands of a node come before it, so computing from index 0 upward
    // finds its inputs ready. Code that reorders or inserts nodes has to keep this.
    struct ggml_v3_tensor ** nodes;
    // Runs parallel to nodes, grads[i] belonging to nodes[i]. It is NULL as a whole for a graph
    // made without gradients, so test it before indexing.
    struct ggml_v3_tensor ** grads;
    // Tensors that the graph reads but does not compute, such as weights and inputs. Their data
    // must be in place before the computation starts.
    struct ggml_v3_tensor ** leafs;

    // Holds the tensors already recorded. It keeps a tensor that several nodes use from being
    // added twice, and lets a graph be expanded again with a second result that shares parts with
    // the first.
    struct ggml_v3_hash_set visited_hash_table;

    enum ggml_v3_cgraph_eval_order order;

    int     perf_runs;
    int64_t perf_cycles;
    int64_t perf_time_us;
};

// Polled during a computation; returning true stops it, and ggml_v3_graph_compute then reports
// GGML_V3_EXIT_ABORTED. Results of an aborted run are incomplete.
typedef bool (*ggml_v3_abort_callback)(void * data);

// What ggml_v3_graph_plan decides; the caller provides work_data before computing.
struct ggml_v3_cplan {
    // Depends on the graph and on the thread count, so a plan must not be reused after either has
    // changed. With 0 no buffer is needed and work_data may stay NULL.
    size_t    work_size;
    uint8_t * work_data;

    int n_threads;

    // Optional: NULL means that the computation cannot be interrupted.
    ggml_v3_abort_callback abort_callback;
    void *                 abort_callback_data;
};

// What every CPU kernel and the GPU hook receive for one phase of one node.
struct ggml_v3_compute_params {
    enum ggml_v3_task_type type;

    // Tasks of one node run at the same time and divide the output by these numbers. Splitting 10
    // rows among 4 tasks by rounding up gives (10 + 3) / 4 = 3 rows each: 0-2, 3-5, 6-8, and row 9
    // for the last. With more tasks than rows some get nothing.
    int ith, nth; // this task's index and the node's task count

    // Shared by all tasks of the node and reused by the next node. Tasks must therefore write
    // separate parts of it, and nothing in it survives from one node to another.
    size_t wsize; // the shared work buffer
    void * wdata;
};

// Observer of the operands of every matrix product (first operand, second operand).
typedef void (*ggml_v3_collect_imatrix_t)(const struct ggml_v3_tensor * src0, const struct ggml_v3_tensor * src1);

// Caller-supplied functions of the MAP_ and MAP_CUSTOM operations.
typedef void (*ggml_v3_unary_op_f32_t)(const int n, float * dst, const float * src);
// Called on runs of n consecutive floats, not on whole tensors, so the function must not rely on
// seeing all elements in one call.
typedef void (*ggml_v3_binary_op_f32_t)(const int n, float * dst, const float * src0, const float * src1);

// Receives whole tensors and no task index, so it has to walk the extents and strides itself and
// cannot share the work with other calls.
typedef void (*ggml_v3_custom1_op_f32_t)(struct ggml_v3_tensor * dst, const struct ggml_v3_tensor * a);
typedef void (*ggml_v3_custom2_op_f32_t)(struct ggml_v3_tensor * dst, const struct ggml_v3_tensor * a,
                                         const struct ggml_v3_tensor * b);
typedef void (*ggml_v3_custom3_op_f32_t)(struct ggml_v3_tensor * dst, const struct ggml_v3_tensor * a,
                                         const struct ggml_v3_tensor * b, const struct ggml_v3_tensor * c);

// May be called by several threads at once for the same node, each with its own ith. The function
// must write only its share of dst and treat userdata as shared. Both the function and userdata
// have to stay valid until the graph has been computed, since the constructor merely stores the
// pointers.
typedef void (*ggml_v3_custom1_op_t)(struct ggml_v3_tensor * dst, const struct ggml_v3_tensor * a, int ith, int nth,
                                     void * userdata);
typedef void (*ggml_v3_custom2_op_t)(struct ggml_v3_tensor * dst, const struct ggml_v3_tensor * a,
                                     const struct ggml_v3_tensor * b, int ith, int nth, void * userdata);
typedef void (*ggml_v3_custom3_op_t)(struct ggml_v3_tensor * dst, const struct ggml_v3_tensor * a,
                                     const struct ggml_v3_tensor * b, const struct ggml_v3_tensor * c, int ith,
                                     int nth, void * userdata);

// ---------------------------------------------------------------------------------------------
// Library-wide data: half-precision value of every bit pattern (filled by the first ggml_v3_init)
// and the matrix-product observer.

GGML_V3_API extern float ggml_v3_table_f32_f16[1 << 16];
// One pointer for the whole process, set with ggml_v3_set_imatrix_collection. It affects the
// matrix products of every context, not just those of the code that installed it.
GGML_V3_API extern ggml_v3_collect_imatrix_t g_imatrix_collect_v3;

// ---------------------------------------------------------------------------------------------
// Half precision, clocks, build flags, NUMA

GGML_V3_API float          ggml_v3_fp16_to_fp32(ggml_v3_fp16_t x);
// Loses precision and range: a half has 11 significant bits, so 2049 becomes 2048, and its largest
// finite value is 65504, beyond which larger magnitudes end up as infinity.
GGML_V3_API ggml_v3_fp16_t ggml_v3_fp32_to_fp16(float x);
// Rows of n half-precision values (ggml_v3_fp16_t), untyped: they are the F16 row's to_float and
// from_float in the type traits, which call them through those signatures.
GGML_V3_API void           ggml_v3_fp16_to_fp32_row(const void * x, float * y, int n);
GGML_V3_API void           ggml_v3_fp32_to_fp16_row(const float * x, void * y, int n);

GGML_V3_API void    ggml_v3_time_init(void);
GGML_V3_API int64_t ggml_v3_time_ms(void);
GGML_V3_API int64_t ggml_v3_time_us(void);
GGML_V3_API int64_t ggml_v3_cycles(void);
GGML_V3_API int64_t ggml_v3_cycles_per_ms(void);

// The layout is stored in g_ggml_v3_state, which the first ggml_v3_init sets to zero. Call this
// after that first initialisation, or the detected layout is wiped again.
GGML_V3_API void ggml_v3_numa_init(void);
GGML_V3_API bool ggml_v3_is_numa(void);

// These queries report what the library was built with, not what the running processor offers.
GGML_V3_API int ggml_v3_cpu_has_avx(void);
GGML_V3_API int ggml_v3_cpu_has_avx_vnni(void);
GGML_V3_API int ggml_v3_cpu_has_avx2(void);
GGML_V3_API int ggml_v3_cpu_has_avx512(void);
GGML_V3_API int ggml_v3_cpu_has_avx512_vbmi(void);
GGML_V3_API int ggml_v3_cpu_has_avx512_vnni(void);
GGML_V3_API int ggml_v3_cpu_has_fma(void);
GGML_V3_API int ggml_v3_cpu_has_neon(void);
GGML_V3_API int ggml_v3_cpu_has_arm_fma(void);
GGML_V3_API int ggml_v3_cpu_has_metal(void);
GGML_V3_API int ggml_v3_cpu_has_f16c(void);
GGML_V3_API int ggml_v3_cpu_has_fp16_va(void);
GGML_V3_API int ggml_v3_cpu_has_wasm_simd(void);
GGML_V3_API int ggml_v3_cpu_has_blas(void);
GGML_V3_API int ggml_v3_cpu_has_cublas(void);
GGML_V3_API int ggml_v3_cpu_has_clblast(void);
GGML_V3_API int ggml_v3_cpu_has_gpublas(void);
GGML_V3_API int ggml_v3_cpu_has_sse3(void);
GGML_V3_API int ggml_v3_cpu_has_ssse3(void);
GGML_V3_API int ggml_v3_cpu_has_vsx(void);

// ---------------------------------------------------------------------------------------------
// Type, op and size queries

GGML_V3_API int    ggml_v3_blck_size(enum ggml_v3_type type);
GGML_V3_API size_t ggml_v3_type_size(enum ggml_v3_type type); // bytes per block
// Converts elements to bytes through whole blocks: with 32 elements in 18 bytes, a row of 4096
// takes 4096 / 32 * 18 = 2304 bytes. ne must be a multiple of the block size.
GGML_V3_API size_t ggml_v3_row_size(enum ggml_v3_type type, int64_t ne);
// Fractional because a block format spends less than a byte on an element in many cases: 18 / 32 =
// 0.5625. Suited to estimates; exact sizes come from ggml_v3_row_size or ggml_v3_nbytes.
GGML_V3_API double ggml_v3_type_sizef(enum ggml_v3_type type); // bytes per element
GGML_V3_API const char * ggml_v3_type_name(enum ggml_v3_type type);
GGML_V3_API bool   ggml_v3_is_quantized(enum ggml_v3_type type);
GGML_V3_API enum ggml_v3_type ggml_v3_ftype_to_ggml_v3_type(enum ggml_v3_ftype ftype);

GGML_V3_API const char * ggml_v3_op_name(enum ggml_v3_op op);
GGML_V3_API const char * ggml_v3_op_symbol(enum ggml_v3_op op);
GGML_V3_API const char * ggml_v3_unary_op_name(enum ggml_v3_unary_op op);
// More telling than ggml_v3_op_name for unary nodes, which all share one op: here the function's
// own name is returned.
GGML_V3_API const char * ggml_v3_op_desc(const struct ggml_v3_tensor * t);

GGML_V3_API int64_t ggml_v3_nelements(const struct ggml_v3_tensor * tensor);
GGML_V3_API int64_t ggml_v3_nrows(const struct ggml_v3_tensor * tensor);
// Takes the strides into account, so for a view with gaps it can exceed the bytes of its elements.
// The set_zero fill relies on it and treats 0 as nothing to write.
GGML_V3_API size_t  ggml_v3_nbytes(const struct ggml_v3_tensor * tensor);
// The same size rounded up to GGML_V3_MEM_ALIGN: five floats take 20 bytes and pad to 32.
GGML_V3_API size_t  ggml_v3_nbytes_pad(const struct ggml_v3_tensor * tensor);
// For a block format this is the size of a block, so multiplying it by an element count gives far
// too much.
GGML_V3_API size_t  ggml_v3_element_size(const struct ggml_v3_tensor * tensor);
// What a tensor costs in the arena apart from its data: object header plus record. Multiplied by
// the number of tensors and views it gives the mem_size of a no_alloc context.
GGML_V3_API size_t  ggml_v3_tensor_overhead(void);

// The shape tests are nested, because they only ask that the higher extents are 1: a scalar also
// passes as a vector, and a vector also passes as a matrix.
GGML_V3_API bool ggml_v3_is_scalar(const struct ggml_v3_tensor * tensor);
GGML_V3_API bool ggml_v3_is_vector(const struct ggml_v3_tensor * tensor);
GGML_V3_API bool ggml_v3_is_matrix(const struct ggml_v3_tensor * tensor);
GGML_V3_API bool ggml_v3_is_3d(const struct ggml_v3_tensor * tensor);
// Derived from the extents: the highest dimension with more than one element, at least 1. A tensor
// created with four dimensions as {8, 1, 1, 1} reports 1.
GGML_V3_API int  ggml_v3_n_dims(const struct ggml_v3_tensor * tensor);
GGML_V3_API bool ggml_v3_is_transposed(const struct ggml_v3_tensor * tensor);
// True when the strides are those of a dense layout in dimension order. Flat element access takes
// its short path on this, and a reshape needs it, since it recomputes the strides from the new
// extents.
GGML_V3_API bool ggml_v3_is_contiguous(const struct ggml_v3_tensor * tensor);
GGML_V3_API bool ggml_v3_is_permuted(const struct ggml_v3_tensor * tensor);
GGML_V3_API bool ggml_v3_are_same_shape(const struct ggml_v3_tensor * t0, const struct ggml_v3_tensor * t1);

// ---------------------------------------------------------------------------------------------
// Contexts and tensors

GGML_V3_API struct ggml_v3_context * ggml_v3_init(struct ggml_v3_init_params params);
// Releases the arena with all its tensors and graphs at once; there is no way to free a single
// tensor. Pointers to any of them are invalid afterwards.
GGML_V3_API void                     ggml_v3_free(struct ggml_v3_context * ctx);

GGML_V3_API size_t ggml_v3_used_mem(const struct ggml_v3_context * ctx);
// Applies to tensors created from now on; those already made keep their data where it is. A
// scratch whose data is NULL switches back to the arena.
GGML_V3_API size_t ggml_v3_set_scratch(struct ggml_v3_context * ctx, struct ggml_v3_scratch scratch);
GGML_V3_API bool   ggml_v3_get_no_alloc(struct ggml_v3_context * ctx);
// Changes only what later tensors get; existing ones keep their data.
GGML_V3_API void   ggml_v3_set_no_alloc(struct ggml_v3_context * ctx, bool no_alloc);
GGML_V3_API void * ggml_v3_get_mem_buffer(const struct ggml_v3_context * ctx);
GGML_V3_API size_t ggml_v3_get_mem_size(const struct ggml_v3_context * ctx);
GGML_V3_API size_t ggml_v3_get_max_tensor_size(const struct ggml_v3_context * ctx);

GGML_V3_API struct ggml_v3_tensor * ggml_v3_new_tensor(struct ggml_v3_context * ctx, enum ggml_v3_type type,
                                                       int n_dims, const int64_t * ne);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_new_tensor_1d(struct ggml_v3_context * ctx, enum ggml_v3_type type,
                                                          int64_t ne0);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_new_tensor_2d(struct ggml_v3_context * ctx, enum ggml_v3_type type,
                                                          int64_t ne0, int64_t ne1);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_new_tensor_3d(struct ggml_v3_context * ctx, enum ggml_v3_type type,
                                                          int64_t ne0, int64_t ne1, int64_t ne2);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_new_tensor_4d(struct ggml_v3_context * ctx, enum ggml_v3_type type,
                                                          int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3);

// The value is written at once, so the constant needs memory even in a no_alloc context and must
// not lie in a scratch buffer that gets reused. The context saves and restores both settings
// around its creation for this reason.
GGML_V3_API struct ggml_v3_tensor * ggml_v3_new_i32(struct ggml_v3_context * ctx, int32_t value);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_new_f32(struct ggml_v3_context * ctx, float value);

// Takes over type and extents but not the contents; ggml_v3_dup is the operation that copies data.
// A view made by ggml_v3_view_tensor shares the memory instead.
GGML_V3_API struct ggml_v3_tensor * ggml_v3_dup_tensor(struct ggml_v3_context * ctx, const struct ggml_v3_tensor * src);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_view_tensor(struct ggml_v3_context * ctx, struct ggml_v3_tensor * src);

// Together with ggml_v3_get_next_tensor this walks the tensors of a context in creation order
// until NULL.
GGML_V3_API struct ggml_v3_tensor * ggml_v3_get_first_tensor(const struct ggml_v3_context * ctx);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_get_next_tensor(const struct ggml_v3_context * ctx,
                                                            struct ggml_v3_tensor * tensor);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_get_tensor(struct ggml_v3_context * ctx, const char * name);

GGML_V3_API struct ggml_v3_tensor * ggml_v3_set_zero(struct ggml_v3_tensor * tensor);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_set_i32(struct ggml_v3_tensor * tensor, int32_t value);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_set_f32(struct ggml_v3_tensor * tensor, float value);

// Flat index i into four indices, dimension 0 fastest.
GGML_V3_API void ggml_v3_unravel_index(const struct ggml_v3_tensor * tensor, int64_t i, int64_t * i0, int64_t * i1,
                                       int64_t * i2, int64_t * i3);

GGML_V3_API int32_t ggml_v3_get_i32_1d(const struct ggml_v3_tensor * tensor, int i);
GGML_V3_API void    ggml_v3_set_i32_1d(const struct ggml_v3_tensor * tensor, int i, int32_t value);
GGML_V3_API int32_t ggml_v3_get_i32_nd(const struct ggml_v3_tensor * tensor, int i0, int i1, int i2, int i3);
GGML_V3_API void    ggml_v3_set_i32_nd(const struct ggml_v3_tensor * tensor, int i0, int i1, int i2, int i3,
                                       int32_t value);
GGML_V3_API float   ggml_v3_get_f32_1d(const struct ggml_v3_tensor * tensor, int i);
GGML_V3_API void    ggml_v3_set_f32_1d(const struct ggml_v3_tensor * tensor, int i, float value);
GGML_V3_API float   ggml_v3_get_f32_nd(const struct ggml_v3_tensor * tensor, int i0, int i1, int i2, int i3);
GGML_V3_API void    ggml_v3_set_f32_nd(const struct ggml_v3_tensor * tensor, int i0, int i1, int i2, int i3,
                                       float value);

GGML_V3_API void *  ggml_v3_get_data(const struct ggml_v3_tensor * tensor);
GGML_V3_API float * ggml_v3_get_data_f32(const struct ggml_v3_tensor * tensor);

GGML_V3_API enum ggml_v3_unary_op ggml_v3_get_unary_op(const struct ggml_v3_tensor * tensor);

GGML_V3_API const char *            ggml_v3_get_name(const struct ggml_v3_tensor * tensor);
// Copies the text, so the caller's string may go away. Names longer than 63 characters are cut.
// The tensor is returned so that the call can wrap a constructor.
GGML_V3_API struct ggml_v3_tensor * ggml_v3_set_name(struct ggml_v3_tensor * tensor, const char * name);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_format_name(struct ggml_v3_tensor * tensor, const char * fmt, ...)
    __attribute__((format(printf, 2, 3)));

GGML_V3_API void ggml_v3_print_object(const struct ggml_v3_object * obj);
GGML_V3_API void ggml_v3_print_objects(const struct ggml_v3_context * ctx);

// ---------------------------------------------------------------------------------------------
// Graphs

#define GGML_V3_HASHTABLE_FULL           ((size_t) -1)
// Both codes lie at the very top of size_t, where no slot index can be. Compare a result with them
// before using it as an index into keys.
#define GGML_V3_HASHTABLE_ALREADY_EXISTS ((size_t) -2)

// The smallest tabled prime at or above min_sz (min_sz | 1 beyond the table).
GGML_V3_API size_t ggml_v3_hash_size(size_t min_sz);
// Gives the slot that holds the key or the free slot where it would go, so the result alone does
// not prove that the key is present; ggml_v3_hash_contains does.
GGML_V3_API size_t ggml_v3_hash_find(const struct ggml_v3_hash_set hash_set, struct ggml_v3_tensor * key);
GGML_V3_API bool   ggml_v3_hash_contains(const struct ggml_v3_hash_set hash_set, struct ggml_v3_tensor * key);
// The set is passed by value, yet the insertion is lasting because the copy points to the same
// keys array. For the same reason the table cannot grow here. A key already present is reported as
// GGML_V3_HASHTABLE_ALREADY_EXISTS, while ggml_v3_hash_find_or_insert returns its slot.
GGML_V3_API size_t ggml_v3_hash_insert(struct ggml_v3_hash_set hash_set, struct ggml_v3_tensor * key);
GGML_V3_API size_t ggml_v3_hash_find_or_insert(struct ggml_v3_hash_set hash_set, struct ggml_v3_tensor * key);

GGML_V3_API size_t ggml_v3_graph_overhead(void);
// Arena bytes for a graph of the given capacity. Use the same size and grads as in the later
// ggml_v3_new_graph_custom call, or the arena may turn out too small.
GGML_V3_API size_t ggml_v3_graph_overhead_custom(size_t size, bool grads);

GGML_V3_API struct ggml_v3_cgraph * ggml_v3_new_graph(struct ggml_v3_context * ctx);
// Gradient slots are needed for a backward pass and are wasted memory for pure inference. The size
// cannot be changed later.
GGML_V3_API struct ggml_v3_cgraph * ggml_v3_new_graph_custom(struct ggml_v3_context * ctx, size_t size, bool grads);
GGML_V3_API struct ggml_v3_cgraph * ggml_v3_graph_dup(struct ggml_v3_context * ctx, struct ggml_v3_cgraph * cgraph);
// Covers the nodes from i0 up to but not including i1, so (0, 10) holds ten nodes. The result is a
// struct that points into the original's arrays: it must not outlive that graph and is meant for
// computing a part, not for being expanded.
GGML_V3_API struct ggml_v3_cgraph   ggml_v3_graph_view(struct ggml_v3_cgraph * cgraph, int i0, int i1);
// The source comes first, unlike memcpy. The destination must have the capacity for what the
// source holds.
GGML_V3_API void ggml_v3_graph_cpy(struct ggml_v3_cgraph * src, struct ggml_v3_cgraph * dst);
GGML_V3_API void ggml_v3_graph_reset(struct ggml_v3_cgraph * cgraph); // zero the gradients
// Empties the graph for rebuilding in the same memory; the tensors themselves are untouched.
GGML_V3_API void ggml_v3_graph_clear(struct ggml_v3_cgraph * cgraph);

// Records tensor and everything it depends on that the graph does not hold yet.
GGML_V3_API void ggml_v3_build_forward_expand(struct ggml_v3_cgraph * cgraph, struct ggml_v3_tensor * tensor);

// ---------------------------------------------------------------------------------------------
// Computation on CPU threads

// Task counts and the work-buffer size; the caller provides work_data of work_size bytes.
GGML_V3_API struct ggml_v3_cplan ggml_v3_graph_plan(const struct ggml_v3_cgraph * cgraph, int n_threads);
// Runs the nodes with the plan made for this very graph. Between the two calls the caller sets
// work_data to a buffer of work_size bytes and, if wanted, the abort callback.
GGML_V3_API int  ggml_v3_graph_compute(struct ggml_v3_cgraph * cgraph, struct ggml_v3_cplan * cplan);
// Takes the work buffer from ctx (one new object per call).
GGML_V3_API void ggml_v3_graph_compute_with_ctx(struct ggml_v3_context * ctx, struct ggml_v3_cgraph * cgraph,
                                                int n_threads);

GGML_V3_API void ggml_v3_set_imatrix_collection(ggml_v3_collect_imatrix_t imatrix_collect);

// ---------------------------------------------------------------------------------------------
// Operation constructors: element-wise, unary, reductions, normalisation, matrix products,
// caller-supplied functions and losses. They record nodes; nothing is computed.

GGML_V3_API struct ggml_v3_tensor * ggml_v3_add(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                struct ggml_v3_tensor * b);
// The _inplace constructors return a view of a and write the result over its data. Any node
// computed later that still reads a sees the new values, so use them only where the old ones are
// no longer needed.
GGML_V3_API struct ggml_v3_tensor * ggml_v3_add_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                        struct ggml_v3_tensor * b);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_add_cast(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                     struct ggml_v3_tensor * b, enum ggml_v3_type type);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_add1(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                 struct ggml_v3_tensor * b);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_add1_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                         struct ggml_v3_tensor * b);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_sub(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                struct ggml_v3_tensor * b);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_sub_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                        struct ggml_v3_tensor * b);
// b is broadcast when its extents divide those of a: with a of {4, 3} and b of {4, 1} the one row
// of b multiplies all three rows. The result has the shape of a, so the smaller operand belongs in
// second place.
GGML_V3_API struct ggml_v3_tensor * ggml_v3_mul(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                struct ggml_v3_tensor * b);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_mul_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                        struct ggml_v3_tensor * b);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_div(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                struct ggml_v3_tensor * b);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_div_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                        struct ggml_v3_tensor * b);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_dup(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_dup_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_sqr(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_sqr_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_sqrt(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_sqrt_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_log(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_log_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_unary(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                  enum ggml_v3_unary_op op);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_unary_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                          enum ggml_v3_unary_op op);
// The unary functions by name, each as ggml_v3_unary with its fixed op.
GGML_V3_API struct ggml_v3_tensor * ggml_v3_abs(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_abs_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_sgn(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_sgn_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_neg(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_neg_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_step(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_step_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_tanh(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_tanh_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_elu(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_elu_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_relu(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_relu_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_gelu(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_gelu_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_gelu_quick(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_gelu_quick_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_silu(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_silu_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_leaky_relu(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                       float negative_slope, bool inplace);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_silu_back(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                      struct ggml_v3_tensor * b);
// The factor is a plain number stored in the node when it is built, not a tensor, so changing it
// means building the node again.
GGML_V3_API struct ggml_v3_tensor * ggml_v3_scale(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, float s);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_scale_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                          float s);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_clamp(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                  float min, float max);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_sum(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
// Reduces along dimension 0 only. For extents {4, 3}, ggml_v3_sum gives one value, while this
// gives {1, 3}, a sum per row. ggml_v3_mean reduces in the same direction.
GGML_V3_API struct ggml_v3_tensor * ggml_v3_sum_rows(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_mean(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
// Gives I32 indices, not values: for each row, the position of its largest element.
GGML_V3_API struct ggml_v3_tensor * ggml_v3_argmax(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_argsort(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                    enum ggml_v3_sort_order order);
// Returns the indices of the k largest entries of each row, so k must not exceed ne[0]. The result
// is a view of a full descending sort; for k below ne[0] its rows have gaps between them, and code
// that needs packed data has to copy it first.
GGML_V3_API struct ggml_v3_tensor * ggml_v3_top_k(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int k);
// Works on each row by itself. eps is added under the square root and keeps a row of equal values,
// whose variance is 0, from causing a division by zero.
GGML_V3_API struct ggml_v3_tensor * ggml_v3_norm(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                 float eps);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_norm_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                         float eps);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_group_norm(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                       int n_groups);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_group_norm_inplace(struct ggml_v3_context * ctx,
    struct ggml_v3_tensor * a, int n_groups);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_rms_norm(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                     float eps);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_rms_norm_inplace(struct ggml_v3_context * ctx,
    struct ggml_v3_tensor * a, float eps);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_rms_norm_back(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                          struct ggml_v3_tensor * b, float eps);
// Combines rows of a with rows of b, so both need the same ne[0]: a of {4, 3} and b of {4, 2} give
// {3, 2}. In the usual notation this is b times a transposed. Swapping the operands is not
// equivalent, and a quantised matrix belongs in first place.
GGML_V3_API struct ggml_v3_tensor * ggml_v3_mul_mat(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                    struct ggml_v3_tensor * b);
// To be applied to the node that ggml_v3_mul_mat returned, not to its first operand, despite the
// parameter's name.
GGML_V3_API void ggml_v3_mul_mat_set_prec(struct ggml_v3_tensor * a, int prec);
// Chooses the matrix row by row: row id's entries in ids are indices into as, and each row of b is
// multiplied by the matrix selected for it. All matrices need the same shape and type, and n_as is
// limited because they share the node's src slots with ids and b.
GGML_V3_API struct ggml_v3_tensor * ggml_v3_mul_mat_id(struct ggml_v3_context * ctx,
                                                       struct ggml_v3_tensor * const as[], int n_as,
                                                       struct ggml_v3_tensor * ids, int id,
                                                       struct ggml_v3_tensor * b);
// Here the second extents must match: a of {4, 3} and b of {5, 3} give {4, 5}, the sum over the
// three pairs of rows of their outer products.
GGML_V3_API struct ggml_v3_tensor * ggml_v3_out_prod(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                     struct ggml_v3_tensor * b);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_map_unary_f32(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                          ggml_v3_unary_op_f32_t fun);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_map_unary_inplace_f32(struct ggml_v3_context * ctx,
    struct ggml_v3_tensor * a, ggml_v3_unary_op_f32_t fun);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_map_binary_f32(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                           struct ggml_v3_tensor * b, ggml_v3_binary_op_f32_t fun);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_map_binary_inplace_f32(struct ggml_v3_context * ctx,
    struct ggml_v3_tensor * a, struct ggml_v3_tensor * b, ggml_v3_binary_op_f32_t fun);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_map_custom1_f32(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
    ggml_v3_custom1_op_f32_t fun);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_map_custom1_inplace_f32(struct ggml_v3_context * ctx,
    struct ggml_v3_tensor * a, ggml_v3_custom1_op_f32_t fun);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_map_custom2_f32(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
    struct ggml_v3_tensor * b, ggml_v3_custom2_op_f32_t fun);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_map_custom2_inplace_f32(struct ggml_v3_context * ctx,
    struct ggml_v3_tensor * a, struct ggml_v3_tensor * b, ggml_v3_custom2_op_f32_t fun);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_map_custom3_f32(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
    struct ggml_v3_tensor * b, struct ggml_v3_tensor * c, ggml_v3_custom3_op_f32_t fun);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_map_custom3_inplace_f32(struct ggml_v3_context * ctx,
    struct ggml_v3_tensor * a, struct ggml_v3_tensor * b, struct ggml_v3_tensor * c, ggml_v3_custom3_op_f32_t fun);
// n_tasks is either a positive count or GGML_V3_N_TASKS_MAX. A function that ignores ith and nth
// has to be given 1, or several threads would each do the whole work on the same output.
GGML_V3_API struct ggml_v3_tensor * ggml_v3_map_custom1(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                        ggml_v3_custom1_op_t fun, int n_tasks, void * userdata);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_map_custom1_inplace(struct ggml_v3_context * ctx,
    struct ggml_v3_tensor * a, ggml_v3_custom1_op_t fun, int n_tasks, void * userdata);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_map_custom2(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                        struct ggml_v3_tensor * b, ggml_v3_custom2_op_t fun,
                                                        int n_tasks, void * userdata);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_map_custom2_inplace(struct ggml_v3_context * ctx,
    struct ggml_v3_tensor * a, struct ggml_v3_tensor * b, ggml_v3_custom2_op_t fun, int n_tasks, void * userdata);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_map_custom3(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                        struct ggml_v3_tensor * b, struct ggml_v3_tensor * c,
                                                        ggml_v3_custom3_op_t fun, int n_tasks, void * userdata);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_map_custom3_inplace(struct ggml_v3_context * ctx,
    struct ggml_v3_tensor * a, struct ggml_v3_tensor * b, struct ggml_v3_tensor * c, ggml_v3_custom3_op_t fun,
    int n_tasks, void * userdata);
// a holds raw scores, since the soft-max is part of the operation, and b holds target
// probabilities of the same shape. The result is one value.
GGML_V3_API struct ggml_v3_tensor * ggml_v3_cross_entropy_loss(struct ggml_v3_context * ctx,
    struct ggml_v3_tensor * a, struct ggml_v3_tensor * b);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_cross_entropy_loss_back(struct ggml_v3_context * ctx,
    struct ggml_v3_tensor * a, struct ggml_v3_tensor * b, struct ggml_v3_tensor * c);
// Call it before the tensor is used in an operation: constructors look at whether an operand has a
// gradient to decide whether their result needs one.
GGML_V3_API void ggml_v3_set_param(struct ggml_v3_context * ctx, struct ggml_v3_tensor * tensor);

// ---------------------------------------------------------------------------------------------
// Operation constructors: repetition, region writes, copies, reshapes, views, permutations, rows

GGML_V3_API struct ggml_v3_tensor * ggml_v3_repeat(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                   struct ggml_v3_tensor * b);
// The reverse of a repeat: the copies are added together into the shape of b, as the gradient of a
// broadcast operand requires.
GGML_V3_API struct ggml_v3_tensor * ggml_v3_repeat_back(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                        struct ggml_v3_tensor * b);
// Joins along dimension 2, so the other extents must agree: {4, 3, 2} and {4, 3, 5} give {4, 3,
// 7}.
GGML_V3_API struct ggml_v3_tensor * ggml_v3_concat(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                   struct ggml_v3_tensor * b);
// Adds b to a region of a and passes the rest through. The strides and the offset are bytes in a,
// not elements: in an F32 tensor of extents {8, 4} the region starting at row 2, column 1 has nb1
// = 32 and offset 2*32 + 4 = 68.
GGML_V3_API struct ggml_v3_tensor * ggml_v3_acc(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                struct ggml_v3_tensor * b, size_t nb1, size_t nb2, size_t nb3,
                                                size_t offset);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_acc_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                        struct ggml_v3_tensor * b, size_t nb1, size_t nb2,
                                                        size_t nb3, size_t offset);
// Takes the region in the same form as ggml_v3_acc but replaces the values there instead of adding
// to them.
GGML_V3_API struct ggml_v3_tensor * ggml_v3_set(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                struct ggml_v3_tensor * b, size_t nb1, size_t nb2, size_t nb3,
                                                size_t offset);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_set_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                        struct ggml_v3_tensor * b, size_t nb1, size_t nb2,
                                                        size_t nb3, size_t offset);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_set_1d(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                   struct ggml_v3_tensor * b, size_t offset);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_set_1d_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                           struct ggml_v3_tensor * b, size_t offset);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_set_2d(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                   struct ggml_v3_tensor * b, size_t nb1, size_t offset);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_set_2d_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                           struct ggml_v3_tensor * b, size_t nb1, size_t offset);
// Copies a into b, the destination being second, and converts between types where needed. The
// returned node is a view of b. The copy happens only if that node is part of a computed graph, so
// a write to lasting storage must be added with ggml_v3_build_forward_expand even when nothing
// reads it.
GGML_V3_API struct ggml_v3_tensor * ggml_v3_cpy(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                struct ggml_v3_tensor * b);
// Makes a packed copy in logical order. Needed after a permutation or transposition before
// operations that demand contiguous data, such as a reshape.
GGML_V3_API struct ggml_v3_tensor * ggml_v3_cont(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_cont_4d(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                    int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_cont_1d(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                    int64_t ne0);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_cont_2d(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                    int64_t ne0, int64_t ne1);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_cont_3d(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                    int64_t ne0, int64_t ne1, int64_t ne2);
// Only the shape of b is used, not its data. a must be contiguous and hold the same number of
// elements.
GGML_V3_API struct ggml_v3_tensor * ggml_v3_reshape(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                    struct ggml_v3_tensor * b);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_reshape_1d(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                       int64_t ne0);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_reshape_2d(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                       int64_t ne0, int64_t ne1);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_reshape_3d(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                       int64_t ne0, int64_t ne1, int64_t ne2);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_reshape_4d(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                       int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_view_1d(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                    int64_t ne0, size_t offset);
// ne0 and ne1 count elements, but nb1 and offset are bytes. On an F32 tensor of extents {8, 4},
// the two columns from column 3 on are ne0 = 2, ne1 = 4, nb1 = 32, offset = 12. Such a view is not
// contiguous, because nb1 is larger than its packed row of 8 bytes.
GGML_V3_API struct ggml_v3_tensor * ggml_v3_view_2d(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                    int64_t ne0, int64_t ne1, size_t nb1, size_t offset);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_view_3d(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                    int64_t ne0, int64_t ne1, int64_t ne2, size_t nb1, size_t nb2,
                                                    size_t offset);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_view_4d(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                    int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3, size_t nb1,
                                                    size_t nb2, size_t nb3, size_t offset);
// Each axis argument says where that dimension of a goes, not where the new one comes from.
// Extents {8, 4, 3, 1} with axes (1, 2, 0, 3) become {3, 8, 4, 1}. The four axes must all differ.
// No data moves, so the result is usually not contiguous.
GGML_V3_API struct ggml_v3_tensor * ggml_v3_permute(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                    int axis0, int axis1, int axis2, int axis3);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_transpose(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
// b holds I32 row numbers, and rows may repeat or come in any order. a of {8, 100} with five
// indices gives {8, 5}. Rows of a quantised matrix come out as F32, which makes this the usual
// token-embedding lookup.
GGML_V3_API struct ggml_v3_tensor * ggml_v3_get_rows(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                     struct ggml_v3_tensor * b);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_get_rows_back(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                          struct ggml_v3_tensor * b, struct ggml_v3_tensor * c);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_diag(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
// The amounts are zeros appended at the end of each dimension, not on both sides: {4, 3} with p0 =
// 2 becomes {6, 3}.
GGML_V3_API struct ggml_v3_tensor * ggml_v3_pad(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int p0,
                                                int p1, int p2, int p3);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_upscale(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                    int scale_factor);

// ---------------------------------------------------------------------------------------------
// Operation constructors: masks, soft-max, rotary encoding, ALiBi, fused attention, windows,
// convolution and pooling

GGML_V3_API struct ggml_v3_tensor * ggml_v3_diag_mask_inf(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                          int n_past);
// Sets entries right of the shifted diagonal to minus infinity, which a following soft-max turns
// into weight 0. With n_past = 2, row 1 keeps columns 0 to 3 and masks from column 4 on, so a
// token sees itself and what precedes it.
GGML_V3_API struct ggml_v3_tensor * ggml_v3_diag_mask_inf_inplace(struct ggml_v3_context * ctx,
    struct ggml_v3_tensor * a, int n_past);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_diag_mask_zero(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                           int n_past);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_diag_mask_zero_inplace(struct ggml_v3_context * ctx,
    struct ggml_v3_tensor * a, int n_past);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_soft_max(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_soft_max_inplace(struct ggml_v3_context * ctx,
    struct ggml_v3_tensor * a);
// Computes the soft-max of a * scale + mask for each row. Mask entries of minus infinity exclude a
// position, and 0 leaves it alone. The mask may be NULL.
GGML_V3_API struct ggml_v3_tensor * ggml_v3_soft_max_ext(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                         struct ggml_v3_tensor * mask, float scale);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_soft_max_back(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                          struct ggml_v3_tensor * b);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_soft_max_back_inplace(struct ggml_v3_context * ctx,
    struct ggml_v3_tensor * a, struct ggml_v3_tensor * b);
// b holds one I32 position for each index of dimension 2 of a, so its length must equal a->ne[2].
// n_dims is the number of leading elements per row that are rotated in pairs and must therefore be
// even.
GGML_V3_API struct ggml_v3_tensor * ggml_v3_rope(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                 struct ggml_v3_tensor * b, int n_dims, int mode, int n_ctx);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_rope_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                         struct ggml_v3_tensor * b, int n_dims, int mode,
                                                         int n_ctx);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_rope_custom(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                        struct ggml_v3_tensor * b, int n_dims, int mode, int n_ctx,
                                                        int n_orig_ctx, float freq_base, float freq_scale,
                                                        float ext_factor, float attn_factor, float beta_fast,
                                                        float beta_slow);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_rope_custom_inplace(struct ggml_v3_context * ctx,
    struct ggml_v3_tensor * a, struct ggml_v3_tensor * b, int n_dims, int mode, int n_ctx, int n_orig_ctx,
    float freq_base, float freq_scale, float ext_factor, float attn_factor, float beta_fast, float beta_slow);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_rope_xpos_inplace(struct ggml_v3_context * ctx,
    struct ggml_v3_tensor * a, struct ggml_v3_tensor * b, int n_dims, float base, bool down);
// Rotates by the opposite angles, as the gradient of ggml_v3_rope needs. It undoes a rotation only
// when all parameters, the xPos ones included, match those of the forward node.
GGML_V3_API struct ggml_v3_tensor * ggml_v3_rope_back(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                      struct ggml_v3_tensor * b, int n_dims, int mode, int n_ctx,
                                                      int n_orig_ctx, float freq_base, float freq_scale,
                                                      float ext_factor, float attn_factor, float beta_fast,
                                                      float beta_slow, float xpos_base, bool xpos_down);
// Not a constructor: it records nothing and writes its two results to dims, which needs room for
// two floats.
GGML_V3_API void ggml_v3_rope_yarn_corr_dims(int n_dims, int n_orig_ctx, float freq_base, float beta_fast,
                                             float beta_slow, float dims[2]);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_alibi(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                  int n_past, int n_head, float bias_max);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_flash_attn(struct ggml_v3_context * ctx, struct ggml_v3_tensor * q,
                                                       struct ggml_v3_tensor * k, struct ggml_v3_tensor * v,
                                                       bool masked);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_flash_ff(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                     struct ggml_v3_tensor * b0, struct ggml_v3_tensor * b1,
                                                     struct ggml_v3_tensor * c0, struct ggml_v3_tensor * c1);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_flash_attn_back(struct ggml_v3_context * ctx, struct ggml_v3_tensor * q,
    struct ggml_v3_tensor * k, struct ggml_v3_tensor * v, struct ggml_v3_tensor * d, bool masked);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_win_part(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                     int w);
// Needs the original width and height because the partition pads them up to multiples of the
// window. A width of 64 with windows of 14 was padded by 6 to 70, and those 6 have to be dropped
// again.
GGML_V3_API struct ggml_v3_tensor * ggml_v3_win_unpart(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                       int w0, int h0, int w);
// The table a has an entry for each possible distance between two positions, so its second extent
// must be 2 * max(qh, kh) - 1: for qh = kh = 14 that is 27.
GGML_V3_API struct ggml_v3_tensor * ggml_v3_get_rel_pos(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                        int qh, int kh);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_add_rel_pos(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                        struct ggml_v3_tensor * pw, struct ggml_v3_tensor * ph);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_add_rel_pos_inplace(struct ggml_v3_context * ctx,
    struct ggml_v3_tensor * a, struct ggml_v3_tensor * pw, struct ggml_v3_tensor * ph);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_im2col(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                   struct ggml_v3_tensor * b, int s0, int s1, int p0, int p1,
                                                   int d0, int d1, bool is_2D);
// The output length is (n + 2*p0 - d0*(k - 1) - 1) / s0 + 1 for input length n and kernel length
// k. With n = 10, k = 3, s0 = 1, p0 = 1, d0 = 1 that is 9 / 1 + 1 = 10, so the length is kept. a
// is the kernel and b the signal.
GGML_V3_API struct ggml_v3_tensor * ggml_v3_conv_1d(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                    struct ggml_v3_tensor * b, int s0, int p0, int d0);
// Pads by half the kernel length, rounded down: 1 for a kernel of 3. With stride and dilation 1,
// an odd kernel then keeps the input length.
GGML_V3_API struct ggml_v3_tensor * ggml_v3_conv_1d_ph(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                       struct ggml_v3_tensor * b, int s, int d);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_conv_2d(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                    struct ggml_v3_tensor * b, int s0, int s1, int p0, int p1,
                                                    int d0, int d1);
// The stride equals the kernel size and there is no padding, so the patches do not overlap: a
// 16x16 kernel on a 224x224 image gives (224 - 16) / 16 + 1 = 14 steps each way.
GGML_V3_API struct ggml_v3_tensor * ggml_v3_conv_2d_sk_p0(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                          struct ggml_v3_tensor * b);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_conv_2d_s1_ph(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                          struct ggml_v3_tensor * b);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_conv_transpose_1d(struct ggml_v3_context * ctx,
    struct ggml_v3_tensor * a, struct ggml_v3_tensor * b, int s0, int p0, int d0);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_conv_transpose_2d_p0(struct ggml_v3_context * ctx,
    struct ggml_v3_tensor * a, struct ggml_v3_tensor * b, int stride);
GGML_V3_API struct ggml_v3_tensor * ggml_v3_pool_1d(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                    enum ggml_v3_op_pool op, int k0, int s0, int p0);
// The paddings are floats here, unlike in ggml_v3_pool_1d. The output extent is (n + 2*p - k) / s
// + 1, so p = 0.5 adds one element in total: n = 7, k = 2, s = 2 give 6 / 2 + 1 = 4.
GGML_V3_API struct ggml_v3_tensor * ggml_v3_pool_2d(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                    enum ggml_v3_op_pool op, int k0, int k1, int s0, int s1,
                                                    float p0, float p1);


// ---------------------------------------------------------------------------------------------
// Graph file, print, GraphViz dump, lookup by name

GGML_V3_API struct ggml_v3_tensor * ggml_v3_graph_get_tensor(struct ggml_v3_cgraph * cgraph, const char * name);
GGML_V3_API void ggml_v3_graph_export(const struct ggml_v3_cgraph * cgraph, const char * fname);
// The graph of a file: leaf data lives in *ctx_data, node data in *ctx_eval; both are the caller's.
GGML_V3_API struct ggml_v3_cgraph * ggml_v3_graph_import(const char * fname, struct ggml_v3_context ** ctx_data,
                                                         struct ggml_v3_context ** ctx_eval);
GGML_V3_API void ggml_v3_graph_print(const struct ggml_v3_cgraph * cgraph);
// gb drawn as a dot file; nodes of gf (optional) are told apart from the backward ones.
GGML_V3_API void ggml_v3_graph_dump_dot(const struct ggml_v3_cgraph * gb, const struct ggml_v3_cgraph * gf,
                                        const char * filename);

// ---------------------------------------------------------------------------------------------
// Automatic differentiation

// Adds to gb the nodes that compute the gradients of gf's parameters; keep gives gf's nodes fresh
// gradients first.
GGML_V3_API void ggml_v3_build_backward_expand(struct ggml_v3_context * ctx, struct ggml_v3_cgraph * gf,
                                               struct ggml_v3_cgraph * gb, bool keep);
// The same, with backward nodes reading clones that recompute forward values from the checkpoints.
GGML_V3_API void ggml_v3_build_backward_gradient_checkpointing(struct ggml_v3_context * ctx,
                                                               struct ggml_v3_cgraph * gf, struct ggml_v3_cgraph * gb,
                                                               struct ggml_v3_cgraph * gb_tmp,
                                                               struct ggml_v3_tensor ** checkpoints,
                                                               int n_checkpoints);


// ---------------------------------------------------------------------------------------------
// Optimisers: minimise a scalar loss over the tensors marked with ggml_v3_set_param

enum ggml_v3_opt_type {
    // Selects which of the two parameter groups in ggml_v3_opt_params is used. They are separate
    // structs and not a union, so both keep their values when the type is changed.
    GGML_V3_OPT_TYPE_ADAM,
    GGML_V3_OPT_TYPE_LBFGS,
};

enum ggml_v3_ls_kind {
    // The conditions build on each other. Armijo asks for a sufficient decrease of the loss, Wolfe
    // also for a slope that has risen enough, and strong Wolfe bounds the magnitude of that slope,
    // so a step that overshoots the minimum is rejected too.
    GGML_V3_LS_ARMIJO       = 0,
    GGML_V3_LS_WOLFE        = 1,
    GGML_V3_LS_STRONG_WOLFE = 2,
};

enum ggml_v3_opt_result {
    GGML_V3_OPT_OK = 0,
    GGML_V3_OPT_NOT_CONVERGED,
    GGML_V3_OPT_NO_CONTEXT,
    GGML_V3_OPT_BAD_WOLFE,
    // Fixed at 5, which leaves 4 unassigned; inserting a result before it does not shift its
    // value.
    GGML_V3_OPT_CANCELLED = 5,

    // The line-search codes count upward from -128 to -124. Being negative, they cannot be
    // mistaken for a count of trials or for one of the general results.
    GGML_V3_LS_NOT_DESCENT = -128,
    GGML_V3_LS_MIN_STEP,
    GGML_V3_LS_MAX_STEP,
    GGML_V3_LS_MAX_TRIALS,
    GGML_V3_LS_BAD_STEP,
};

// Called before every evaluation of the loss; may change the schedule multiplier and cancel.
typedef void (*ggml_v3_opt_step_callback)(void * data, int accum_step, float * sched, bool * cancel);

struct ggml_v3_opt_params {
    enum ggml_v3_opt_type type;

    // Capacity of the graphs built for the loss. It has to hold the backward nodes as well, so it
    // must be clearly larger than the forward graph alone.
    size_t graph_size;

    int n_threads;

    // stop when the loss changed less than past_delta over n_past_losses iterations (0: off)
    int   n_past_losses;
    float past_delta;

    // stop after this many iterations without a new best loss (0: off)
    int max_stalled_iters;

    bool dump_forward_graph;  // print and dump the graphs after optimising
    bool dump_backward_graph;

    // Evaluations whose gradients are averaged before the parameters move. The step callback runs
    // before each of them, so it can load a different batch every time.
    int n_accum_steps; // loss evaluations averaged per step

    struct {
        int   n_iter;
        // The effective learning rate is alpha * sched: alpha 0.001 with sched 0.5 moves like
        // 0.0005. The callback receives a pointer to a multiplier and can thus change the rate
        // between steps.
        float sched;          // schedule multiplier of the learning rate and the decay
        float decay;          // weight decay
        int   decay_min_dims; // parameters with fewer dimensions are not decayed
        float alpha;          // learning rate
        float beta1;
        float beta2;
        float eps;
        float loss_tol;  // relative loss-change tolerance
        float grad_tol;  // stored, never read
        // Limits the norm of the whole gradient, not of single elements: at a limit of 1, a
        // gradient of norm 4 is scaled by 1/4 and keeps its direction.
        float grad_clip; // largest gradient norm; 0: no clipping
    } adam;

    struct {
        // Costs two vectors of nx elements per pair, one in mem_s and one in mem_y. With m = 6 and
        // a million parameters that is 12 million elements.
        int   m; // correction pairs kept
        int   n_iter;
        int   max_linesearch;
        float eps;  // gradient-norm tolerance
        float ftol; // sufficient decrease
        float wolfe;
        float min_step;
        float max_step;
        enum ggml_v3_ls_kind linesearch;
    } lbfgs;
};

// Keeps what must survive between calls of ggml_v3_opt_resume, so training can go on in portions
// without losing its moments or correction pairs. The tensors belong to a context and become
// invalid with it.
struct ggml_v3_opt_state {
    struct ggml_v3_context *  ctx;
    struct ggml_v3_opt_params params;

    int     iter;
    // Sum of the elements of all parameters. The optimisers treat them as one flat vector in graph
    // order, so the set and order of the parameters must stay the same as long as the state is
    // used.
    int64_t nx; // parameter elements

    bool  just_initialized;
    float loss_before;
    float loss_after;

    struct {
        struct ggml_v3_tensor * g;  // accumulated gradient
        struct ggml_v3_tensor * m;  // first moment
        struct ggml_v3_tensor * v;  // second moment
        // A ring of the last n_past_losses losses, indexed by the iteration modulo that count:
        // with 3 entries, iteration 7 uses slot 1. It is needed only when that stopping test is
        // switched on.
        struct ggml_v3_tensor * past_losses;
        float best_loss;
        float prev_loss;
        int   n_stalled;
    } adam;

    struct {
        struct ggml_v3_tensor * x;    // parameters
        struct ggml_v3_tensor * xp;   // previous parameters
        struct ggml_v3_tensor * g;    // gradient
        struct ggml_v3_tensor * gp;   // previous gradient
        struct ggml_v3_tensor * d;    // search direction
        struct ggml_v3_tensor * past_losses;
        struct ggml_v3_tensor * mem_alpha; // alpha of each correction
        struct ggml_v3_tensor * mem_ys;    // y·s of each correction
        struct ggml_v3_tensor * mem_s;     // the steps, one per row
        struct ggml_v3_tensor * mem_y;     // the gradient changes, one per row
        float best_loss;
        float step;
        int   j;   // cursor over the memory
        int   k;   // completed iterations + 1
        // Wraps to 0 at m, so the newest correction overwrites the oldest once the memory is full.
        int   end; // next memory row to write
        int   n_stalled;
    } lbfgs;
};

// Start from these values and change single fields; a struct filled by hand leaves the rest
// undefined or zero, and a step size or iteration limit of 0 makes no progress.
GGML_V3_API struct ggml_v3_opt_params ggml_v3_opt_default_params(enum ggml_v3_opt_type type);

// One-shot optimisation of the scalar f; ctx may be NULL (a 16 MiB context is made and freed).
GGML_V3_API enum ggml_v3_opt_result ggml_v3_opt(struct ggml_v3_context * ctx, struct ggml_v3_opt_params params,
                                                struct ggml_v3_tensor * f);

// nx must be the total element count of the parameters that will be optimised, as the state's
// vectors are sized by it. Initialising again discards the progress held in opt.
GGML_V3_API void ggml_v3_opt_init(struct ggml_v3_context * ctx, struct ggml_v3_opt_state * opt,
                                  struct ggml_v3_opt_params params, int64_t nx);

// Continues with the state opt: builds the graphs of f, or takes the caller's (gf forward, gb backward).
GGML_V3_API enum ggml_v3_opt_result ggml_v3_opt_resume(struct ggml_v3_context * ctx, struct ggml_v3_opt_state * opt,
                                                       struct ggml_v3_tensor * f);
// For callers that build both graphs themselves, for example with checkpointing. gb must contain
// the nodes that compute the gradients of f. The callback is optional, and callback_data is handed
// to it as its data argument.
GGML_V3_API enum ggml_v3_opt_result ggml_v3_opt_resume_g(struct ggml_v3_context * ctx,
                                                         struct ggml_v3_opt_state * opt, struct ggml_v3_tensor * f,
                                                         struct ggml_v3_cgraph * gf, struct ggml_v3_cgraph * gb,
                                                         ggml_v3_opt_step_callback callback, void * callback_data);

#ifdef __cplusplus
}
#endif
