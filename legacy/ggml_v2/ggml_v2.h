// The second-generation tensor library, kept for the older LLaMA files and for the GPT-J, GPT-2,
// GPT-NeoX and RWKV engines built on it. It shares no code or state with ggml/ or the other legacy
// generations: its own tensor record, contexts, 14 element types, graphs, executor, kernels and
// block formats (in two layouts, chosen by one process-wide switch), under the ggml_v2_ prefix.
// Declarations marked GGML_V2_API leave libqlfn.so; the rest is internal to the library.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Marks a symbol as visible outside the shared library even when the build hides symbols by
// default. A new function without it links inside the library but not from its callers.
#define GGML_V2_API __attribute__((visibility("default")))

// Sizes ne and nb in every tensor; a tensor with fewer dimensions still carries all four.
#define GGML_V2_MAX_DIMS          4
// Fixed capacity of the nodes, grads and leafs arrays. Raising it enlarges each graph by 24 bytes
// per entry on a 64-bit platform, also on the stack where graphs are held by value.
#define GGML_V2_MAX_NODES         4096
// Operands beyond src0 and src1. ggml_v2_flash_ff, with five tensors, needs three of these slots.
#define GGML_V2_MAX_OPT           4
#define GGML_V2_MAX_CONTEXTS      64
// Includes the terminator, so a name holds at most 31 characters.
#define GGML_V2_MAX_NAME          32
// Bytes. Object headers and tensor records both have sizes that are multiples of this, which keeps
// what follows them aligned.
#define GGML_V2_MEM_ALIGN         16
#define GGML_V2_DEFAULT_N_THREADS 4
#define GGML_V2_CACHE_LINE_SIZE   64
#define GGML_V2_SOFT_MAX_UNROLL   4

// A broken invariant: "GGML_V2_ASSERT: file:line: condition" on stderr, then abort.
#define GGML_V2_ASSERT(x)                                 \
    do {                                                  \
        if (!(x)) {                                       \
            ggml_v2_abort_assert(__FILE__, __LINE__, #x); \
        }                                                 \
    } while (0)

// An unsupported type or operation: the same report with the condition "false".
#define GGML_V2_FAIL() ggml_v2_abort_assert(__FILE__, __LINE__, "false")

// Being noreturn, it lets a function end in a failing default case without a return value. The
// macros above do not look at NDEBUG, so the checks stay active in release builds.
GGML_V2_API __attribute__((noreturn)) void ggml_v2_abort_assert(const char * file, int line, const char * cond);

// The bits of an IEEE 754 binary16 value.
typedef uint16_t ggml_v2_fp16_t;

// The numbers index the per-type tables below, so a new type needs an entry in each of them and
// GGML_V2_TYPE_COUNT must stay one past the last. The fixed int32_t base makes the field four
// bytes wide in the tensor record.
enum ggml_v2_type : int32_t {
    GGML_V2_TYPE_F32   = 0,
    GGML_V2_TYPE_F16   = 1,
    GGML_V2_TYPE_Q4_0  = 2,
    GGML_V2_TYPE_Q4_1  = 3,
    GGML_V2_TYPE_Q4_2  = 4,
    GGML_V2_TYPE_Q4_3  = 5,
    GGML_V2_TYPE_Q5_0  = 6,
    GGML_V2_TYPE_Q5_1  = 7,
    GGML_V2_TYPE_Q8_0  = 8,
    GGML_V2_TYPE_Q8_1  = 9,
    GGML_V2_TYPE_I8    = 10,
    GGML_V2_TYPE_I16   = 11,
    GGML_V2_TYPE_I32   = 12,
    GGML_V2_TYPE_Q8_1B = 13,
    GGML_V2_TYPE_COUNT = 14,
};

// Tells where a tensor's data lives. Code that dereferences data on the host has to look at this
// first, because the pointer itself does not show the difference.
enum ggml_v2_backend : int32_t {
    GGML_V2_BACKEND_CPU  = 0,
    GGML_V2_BACKEND_CUDA = 1, // data is a device pointer (set by the CUDA layer's weight upload)
};

// Weight-type codes of the v2-era model files ("ftype").
enum ggml_v2_ftype : int32_t {
    // These codes are not ggml_v2_type values and must go through ggml_v2_ftype_to_ggml_v2_type.
    // Code 7 here means Q8_0, whose type number is 8, while type number 7 is Q5_1; a cast would
    // decode the weights with the wrong block format.
    GGML_V2_FTYPE_ALL_F32              = 0,
    GGML_V2_FTYPE_MOSTLY_F16           = 1,
    GGML_V2_FTYPE_MOSTLY_Q4_0          = 2,
    GGML_V2_FTYPE_MOSTLY_Q4_1          = 3,
    GGML_V2_FTYPE_MOSTLY_Q4_1_SOME_F16 = 4,
    GGML_V2_FTYPE_MOSTLY_Q4_2          = 5,
    GGML_V2_FTYPE_MOSTLY_Q4_3          = 6,
    GGML_V2_FTYPE_MOSTLY_Q8_0          = 7,
    GGML_V2_FTYPE_MOSTLY_Q5_0          = 8,
    GGML_V2_FTYPE_MOSTLY_Q5_1          = 9,
};

// What a node computes. Values after NONE follow from their position and index the label and
// symbol tables, so inserting an operation in the middle shifts the later ones and both tables
// must change at the same place.
enum ggml_v2_op : int32_t {
    // Marks a tensor that no operation produces, such as a weight or an input.
    GGML_V2_OP_NONE = 0,
    GGML_V2_OP_DUP,
    GGML_V2_OP_ADD,
    GGML_V2_OP_ADD1,
    GGML_V2_OP_ACC,
    GGML_V2_OP_SUB,
    GGML_V2_OP_MUL,
    GGML_V2_OP_DIV,
    GGML_V2_OP_SQR,
    GGML_V2_OP_SQRT,
    GGML_V2_OP_LOG,
    GGML_V2_OP_SUM,
    GGML_V2_OP_SUM_ROWS,
    GGML_V2_OP_MEAN,
    GGML_V2_OP_REPEAT,
    GGML_V2_OP_ABS,
    GGML_V2_OP_SGN,
    GGML_V2_OP_NEG,
    GGML_V2_OP_STEP,
    GGML_V2_OP_RELU,
    GGML_V2_OP_GELU,
    GGML_V2_OP_SILU,
    GGML_V2_OP_SILU_BACK,
    GGML_V2_OP_NORM,
    GGML_V2_OP_RMS_NORM,
    GGML_V2_OP_RMS_NORM_BACK,
    GGML_V2_OP_MUL_MAT,
    GGML_V2_OP_SCALE,
    GGML_V2_OP_SET,
    GGML_V2_OP_CPY,
    GGML_V2_OP_CONT,
    GGML_V2_OP_RESHAPE,
    GGML_V2_OP_VIEW,
    GGML_V2_OP_PERMUTE,
    GGML_V2_OP_TRANSPOSE,
    GGML_V2_OP_GET_ROWS,
    GGML_V2_OP_GET_ROWS_BACK,
    GGML_V2_OP_DIAG,
    GGML_V2_OP_DIAG_MASK_INF,
    GGML_V2_OP_DIAG_MASK_ZERO,
    GGML_V2_OP_SOFT_MAX,
    GGML_V2_OP_ROPE,
    GGML_V2_OP_ROPE_BACK,
    GGML_V2_OP_ALIBI,
    GGML_V2_OP_CONV_1D_1S,
    GGML_V2_OP_CONV_1D_2S,
    GGML_V2_OP_FLASH_ATTN,
    GGML_V2_OP_FLASH_FF,
    GGML_V2_OP_MAP_UNARY,
    GGML_V2_OP_MAP_BINARY,
    GGML_V2_OP_COUNT,
};

// Arena object header; objects lie back to back (header, payload, next header).
struct ggml_v2_object {
    // Measured from the start of the arena. The header takes 32 bytes on a 64-bit platform, so the
    // first payload is at 32; if that payload is a bare tensor record of 224 bytes, the next
    // header is at 256.
    size_t                  offs; // arena offset of the payload
    size_t                  size; // payload bytes
    // Links the objects in the order they were made; the last one has none to point to.
    struct ggml_v2_object * next;
    // Three 8-byte fields make 24 bytes on a 64-bit platform; these 8 bring the header to 32, a
    // multiple of 16.
    char                    padding[8]; // keeps payloads 16-byte aligned
};

// One record serves as weight, intermediate result and graph node: op and the source pointers say
// how to compute it, ne and nb how its data is laid out. It takes 224 bytes on a 64-bit platform,
// a multiple of 16, so data placed right behind it stays aligned. Changing a field can break that.
struct ggml_v2_tensor {
    enum ggml_v2_type    type;
    enum ggml_v2_backend backend;
    int32_t              n_dims;
    // Dimension 0 runs along a row. For block formats this still counts single values, not blocks.
    int64_t              ne[GGML_V2_MAX_DIMS]; // elements per dimension; unused dimensions hold 1
    // Strides in bytes. A packed F32 tensor of 3 by 2 has nb = 4, 12, 24, 24. Views, permutations
    // and transpositions work by changing these while the data stays where it is, so kernels must
    // step by nb instead of assuming packed rows.
    size_t               nb[GGML_V2_MAX_DIMS]; // nb[0] the bytes of one block, nb[i] the stride of dimension i
    enum ggml_v2_op      op;
    // Set through ggml_v2_set_param; it marks the tensors that the optimisers adjust.
    bool                 is_param;
    // The tensor that receives the gradient, or NULL when none is wanted. It has to be tested
    // before use.
    struct ggml_v2_tensor * grad;
    // Operands are referenced, not owned: they must stay alive, with their context, until the
    // graph has been computed.
    struct ggml_v2_tensor * src0;
    struct ggml_v2_tensor * src1;
    // Unused slots are NULL.
    struct ggml_v2_tensor * opt[GGML_V2_MAX_OPT];
    int32_t n_tasks; // threads that compute the node, set by graph execution
    int32_t perf_runs;
    int64_t perf_cycles;  // nodes are not timed: stays 0
    int64_t perf_time_us; // likewise
    // May point into the arena, a scratch buffer, another tensor's data or device memory, or be
    // NULL in a no_alloc context. The tensor record does not own it.
    void *  data;
    char    name[GGML_V2_MAX_NAME];
    // A view with a gradient keeps its byte offset here, a permutation its four axes (one byte each):
    // what their gradient rules need.
    char    op_extra[16];
};

// 32 bytes, and 224 for the tensor record below, on a 64-bit platform. For sizing an arena, a
// tensor without data costs 256 bytes: 100 of them need 25600.
#define GGML_V2_OBJECT_SIZE sizeof(struct ggml_v2_object)
#define GGML_V2_TENSOR_SIZE sizeof(struct ggml_v2_tensor)

// A caller-provided buffer that receives tensor data while object headers and tensor records stay
// in the arena. It suits intermediate results: setting the same buffer again with offs 0 reuses
// the space, and overwrites what earlier tensors kept there.
struct ggml_v2_scratch {
    size_t offs; // bytes used so far
    size_t size;
    void * data; // NULL: no scratch buffer
};

// Passed by value to ggml_v2_init. The arena does not grow, so mem_size has to cover headers,
// records and the data not sent to a scratch buffer.
struct ggml_v2_init_params {
    size_t mem_size;   // arena bytes wanted
    // A caller's buffer remains the caller's: it must outlive the context and is not released with
    // it.
    void * mem_buffer; // NULL: the library allocates the arena
    // Useful for measuring a graph or for pointing data at memory that is already loaded; such
    // tensors must get a data pointer before they are read.
    bool   no_alloc;   // tensors created without data get none
};

// An arena plus a list of the objects in it. Tensors are taken from the end and released together
// with the context, not one by one.
struct ggml_v2_context {
    // For example, 1000 becomes 1008. A caller's own buffer should therefore have a length that is
    // a multiple of 16.
    size_t                  mem_size; // the requested size rounded up to 16
    void *                  mem_buffer;
    // Decides whether ggml_v2_free also releases the arena.
    bool                    mem_buffer_owned;
    bool                    no_alloc;
    int32_t                 n_objects;
    struct ggml_v2_object * objects_begin;
    // The newest object; the next allocation starts behind its payload. NULL while the context is
    // empty.
    struct ggml_v2_object * objects_end;
    // Where tensor data currently goes; with a NULL data pointer it goes into the arena.
    struct ggml_v2_scratch  scratch;
    // Parameters and constants must keep their values, while a scratch buffer may be reused during
    // the same graph, so they are made in the arena with the scratch set aside. There is one slot,
    // so a second save before the load loses the first.
    struct ggml_v2_scratch  scratch_save; // scratch parked while parameters and constants are made
};

// A fixed-capacity graph held by value (about 96 KiB): nodes in execution order and the leaves they read.
struct ggml_v2_cgraph {
    // At most GGML_V2_MAX_NODES, as is n_leafs.
    int32_t n_nodes;
    int32_t n_leafs;
    // May be changed after the graph is built and before it is computed.
    int32_t n_threads;
    // Bytes needed by the hungriest node, since nodes run one after another and share the buffer.
    size_t  work_size;
    struct ggml_v2_tensor * work; // I8 work buffer, made by graph execution in the context it is given
    struct ggml_v2_tensor * nodes[GGML_V2_MAX_NODES];
    // Parallel to nodes: grads[i] belongs to nodes[i] and may be NULL.
    struct ggml_v2_tensor * grads[GGML_V2_MAX_NODES];
    struct ggml_v2_tensor * leafs[GGML_V2_MAX_NODES];
    int32_t perf_runs;
    int64_t perf_cycles;  // stays 0
    int64_t perf_time_us; // stays 0
};

// The phase a kernel is called for, and the per-thread record every kernel receives.
enum ggml_v2_task_type : int32_t {
    // Runs on one thread before the COMPUTE calls of the node, for preparation that the threads
    // then share. A kernel with nothing to do in a phase must return at once, or it would repeat
    // its work.
    GGML_V2_TASK_INIT     = 0,
    // Runs on every thread assigned to the node at the same time, so the threads must write
    // separate parts of the result.
    GGML_V2_TASK_COMPUTE  = 1,
    GGML_V2_TASK_FINALIZE = 2,
};

struct ggml_v2_compute_params {
    enum ggml_v2_task_type type;
    // Thread ith of nth, with ith from 0 to nth - 1. With ggml_v2_chunk_rows, 10 rows on 4 threads
    // give [0,3), [3,6), [6,9) and [9,10); 5 rows give [0,2), [2,4), [4,5) and an empty last
    // share.
    int    ith, nth;
    size_t wsize; // bytes of the work buffer, 0 when there is none
    // Nothing here divides it: a kernel that needs private space derives its own part from ith.
    void * wdata; // shared by every thread of one graph run
};

// ---------------------------------------------------------------------------------------------
// Types, sizes and half precision

GGML_V2_API extern const int          GGML_V2_BLCK_SIZE[GGML_V2_TYPE_COUNT];
// Bytes of one block; divide by the block size for bytes per value. These tables are plain arrays,
// so GGML_V2_TYPE_COUNT, which the ftype conversion can return, is one past the end and must be
// ruled out before indexing.
GGML_V2_API extern const size_t       GGML_V2_TYPE_SIZE[GGML_V2_TYPE_COUNT];
GGML_V2_API extern const bool         GGML_V2_IS_QUANTIZED[GGML_V2_TYPE_COUNT];
GGML_V2_API extern const char * const GGML_V2_TYPE_NAME[GGML_V2_TYPE_COUNT];
// Indexed by ggml_v2_op, in the order of that enum.
GGML_V2_API extern const char * const GGML_V2_OP_LABEL[GGML_V2_OP_COUNT];
GGML_V2_API extern const char * const GGML_V2_OP_SYMBOL[GGML_V2_OP_COUNT];

// Filled by the first ggml_v2_init: every half's value, and GELU, SiLU and exp looked up by half.
GGML_V2_API extern float          ggml_v2_table_f32_f16[1 << 16];
// The index is the bit pattern of a half, not a number: 1.0 is 0x3C00, so its entry is at 15360.
// An F32 input is first rounded to half, which limits the precision of the result. Each table of
// halves takes 128 KiB.
GGML_V2_API extern ggml_v2_fp16_t ggml_v2_table_gelu_f16[1 << 16];
GGML_V2_API extern ggml_v2_fp16_t ggml_v2_table_silu_f16[1 << 16];
GGML_V2_API extern ggml_v2_fp16_t ggml_v2_table_exp_f16[1 << 16];

// Covers every bit pattern; for example, 0x3C00 gives 1.0. The opposite direction loses precision,
// this one does not.
GGML_V2_API float          ggml_v2_fp16_to_fp32(ggml_v2_fp16_t x);
// The largest finite half is 65504, and integers are exact up to 2048; 2049 has no half of its
// own.
GGML_V2_API ggml_v2_fp16_t ggml_v2_fp32_to_fp16(float x);
// Converts n values: x holds 2 * n bytes and y needs room for 4 * n. The arrays must not overlap,
// since input and output differ in width.
GGML_V2_API void           ggml_v2_fp16_to_fp32_row(const ggml_v2_fp16_t * x, float * y, size_t n);
GGML_V2_API void           ggml_v2_fp32_to_fp16_row(const float * x, ggml_v2_fp16_t * y, size_t n);

// The product of the four ne values, in 64 bits. For block formats it counts values, not blocks.
GGML_V2_API int64_t ggml_v2_nelements(const struct ggml_v2_tensor * tensor);
// ne[1] * ne[2] * ne[3] as an int, so a tensor whose rows exceed the int range cannot be handled
// by code built on it.
GGML_V2_API int     ggml_v2_nrows(const struct ggml_v2_tensor * tensor);
// ggml_v2_set_zero clears exactly this many bytes from data, so the result must never exceed the
// storage behind the tensor.
GGML_V2_API size_t  ggml_v2_nbytes(const struct ggml_v2_tensor * tensor);

// Values per block: 1 for plain types. A row of a block format must hold a whole number of blocks.
GGML_V2_API int          ggml_v2_blck_size(enum ggml_v2_type type);
GGML_V2_API size_t       ggml_v2_type_size(enum ggml_v2_type type);
// Bytes per value as a fraction, since a block format can need less than one byte per value; F32
// gives 4 and F16 gives 2. Use whole blocks for exact sizes.
GGML_V2_API float        ggml_v2_type_sizef(enum ggml_v2_type type);
GGML_V2_API const char * ggml_v2_type_name(enum ggml_v2_type type);
GGML_V2_API bool         ggml_v2_is_quantized(enum ggml_v2_type type);
GGML_V2_API size_t       ggml_v2_element_size(const struct ggml_v2_tensor * tensor);

// The weight type of a file's ftype code; GGML_V2_TYPE_COUNT for a code that names none.
GGML_V2_API enum ggml_v2_type ggml_v2_ftype_to_ggml_v2_type(int ftype);

// Shape predicates (their names appear in the library's assertion texts).
GGML_V2_API bool ggml_v2_is_scalar(const struct ggml_v2_tensor * tensor);
// True when dimensions 1 to 3 are all 1; a scalar therefore passes too.
GGML_V2_API bool ggml_v2_is_vector(const struct ggml_v2_tensor * tensor);
// True when dimensions 2 and 3 are 1, so vectors and scalars also pass.
GGML_V2_API bool ggml_v2_is_matrix(const struct ggml_v2_tensor * tensor);
GGML_V2_API bool ggml_v2_are_same_shape(const struct ggml_v2_tensor * t0, const struct ggml_v2_tensor * t1);
// The operands must agree in ne[0], the length that is summed over, and in ne[2] and ne[3]. ne[1]
// may differ.
GGML_V2_API bool ggml_v2_can_mul_mat(const struct ggml_v2_tensor * t0, const struct ggml_v2_tensor * t1);
// Each dimension of t1 must be a multiple of the same one of t0: 2 by 1 can be repeated to 4 by 3,
// but not to 3 by 3.
GGML_V2_API bool ggml_v2_can_repeat(const struct ggml_v2_tensor * t0, const struct ggml_v2_tensor * t1);
// Compares strides, not history: true when nb[0] is larger than nb[1].
GGML_V2_API bool ggml_v2_is_transposed(const struct ggml_v2_tensor * tensor);
// Rows, planes and blocks must follow each other without gaps. Code that walks data with one flat
// index relies on this.
GGML_V2_API bool ggml_v2_is_contiguous(const struct ggml_v2_tensor * tensor);
// Allows a gap after each row but nowhere else, so nb[1] may exceed the row's bytes while the
// higher strides must match it.
GGML_V2_API bool ggml_v2_is_padded_1d(const struct ggml_v2_tensor * tensor);

// Timers: monotonic wall clock, and processor time of the process.
GGML_V2_API void    ggml_v2_time_init(void);
// Use differences between two calls; the absolute value has no calendar meaning.
GGML_V2_API int64_t ggml_v2_time_ms(void);
GGML_V2_API int64_t ggml_v2_time_us(void);
// Processor time adds up over threads, so with several busy threads it runs faster than the wall
// clock. Divide a difference by ggml_v2_cycles_per_ms for milliseconds.
GGML_V2_API int64_t ggml_v2_cycles(void);
GGML_V2_API int64_t ggml_v2_cycles_per_ms(void);

// How the library was built (not what the machine offers).
GGML_V2_API int ggml_v2_cpu_has_avx(void);
GGML_V2_API int ggml_v2_cpu_has_avx2(void);
GGML_V2_API int ggml_v2_cpu_has_avx512(void);
GGML_V2_API int ggml_v2_cpu_has_avx512_vbmi(void);
GGML_V2_API int ggml_v2_cpu_has_avx512_vnni(void);
GGML_V2_API int ggml_v2_cpu_has_fma(void);
GGML_V2_API int ggml_v2_cpu_has_neon(void);
GGML_V2_API int ggml_v2_cpu_has_arm_fma(void);
// ggml_v2_to_fp16 uses an F16C instruction without a fallback, so the processor must offer it.
GGML_V2_API int ggml_v2_cpu_has_f16c(void);
GGML_V2_API int ggml_v2_cpu_has_fp16_va(void);
GGML_V2_API int ggml_v2_cpu_has_wasm_simd(void);
GGML_V2_API int ggml_v2_cpu_has_blas(void);
GGML_V2_API int ggml_v2_cpu_has_cublas(void);
GGML_V2_API int ggml_v2_cpu_has_clblast(void);
GGML_V2_API int ggml_v2_cpu_has_gpublas(void);
GGML_V2_API int ggml_v2_cpu_has_sse3(void);
GGML_V2_API int ggml_v2_cpu_has_vsx(void);

// ---------------------------------------------------------------------------------------------
// Contexts, tensors and element access

GGML_V2_API struct ggml_v2_context * ggml_v2_init(struct ggml_v2_init_params params);
// Ends the life of every tensor made in the context, including views of data held elsewhere.
// Graphs that refer to them must not be used afterwards.
GGML_V2_API void                     ggml_v2_free(struct ggml_v2_context * ctx);
// Counts arena bytes up to the end of the newest object; data placed in scratch buffers is not
// included.
GGML_V2_API size_t                   ggml_v2_used_mem(const struct ggml_v2_context * ctx);
// Replaces the current buffer and returns the bytes used in the previous one, or 0 when there was
// none. Passing a record with NULL data sends later tensors back to the arena.
GGML_V2_API size_t                   ggml_v2_set_scratch(struct ggml_v2_context * ctx, struct ggml_v2_scratch scratch);
// Parks the current scratch buffer so that the next tensors land in the arena. Must be paired with
// ggml_v2_scratch_load before another save.
GGML_V2_API void                     ggml_v2_scratch_save(struct ggml_v2_context * ctx);
GGML_V2_API void                     ggml_v2_scratch_load(struct ggml_v2_context * ctx);
GGML_V2_API void                     ggml_v2_print_object(const struct ggml_v2_object * obj);
GGML_V2_API void                     ggml_v2_print_objects(const struct ggml_v2_context * ctx);

// The other tensor constructors come down to this one. ne is read for n_dims entries and the
// remaining dimensions become 1. With a non-NULL data the tensor uses that memory and gets none of
// its own, which is how views are made.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_new_tensor_impl(struct ggml_v2_context * ctx, enum ggml_v2_type type,
                                                            int n_dims, const int64_t * ne, void * data);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_new_tensor(struct ggml_v2_context * ctx, enum ggml_v2_type type, int n_dims,
                                                       const int64_t * ne);
// The fixed-dimension forms collect their sizes into an array; sizes are given from dimension 0,
// the row length, upwards.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_new_tensor_1d(struct ggml_v2_context * ctx, enum ggml_v2_type type, int64_t ne0);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_new_tensor_2d(struct ggml_v2_context * ctx, enum ggml_v2_type type, int64_t ne0,
                                                          int64_t ne1);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_new_tensor_3d(struct ggml_v2_context * ctx, enum ggml_v2_type type, int64_t ne0,
                                                          int64_t ne1, int64_t ne2);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_new_tensor_4d(struct ggml_v2_context * ctx, enum ggml_v2_type type, int64_t ne0,
                                                          int64_t ne1, int64_t ne2, int64_t ne3);
// A one-element tensor holding the value, kept out of scratch buffers so that later reuse cannot
// overwrite it. Its data is written at once, not at graph execution.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_new_i32(struct ggml_v2_context * ctx, int32_t value);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_new_f32(struct ggml_v2_context * ctx, float value);
// Copies type and shape, not contents: the new data is uninitialised until it is filled or
// computed.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_dup_tensor(struct ggml_v2_context * ctx, const struct ggml_v2_tensor * src);
// Shares the data of src, so a write through either tensor is seen by both.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_view_tensor(struct ggml_v2_context * ctx, const struct ggml_v2_tensor * src);

// Returns its argument, as the two fills below do, so that a call can be nested in an expression.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_set_zero(struct ggml_v2_tensor * tensor);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_set_i32(struct ggml_v2_tensor * tensor, int32_t value);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_set_f32(struct ggml_v2_tensor * tensor, float value);
GGML_V2_API int32_t                 ggml_v2_get_i32_1d(const struct ggml_v2_tensor * tensor, int i);
GGML_V2_API void                    ggml_v2_set_i32_1d(const struct ggml_v2_tensor * tensor, int i, int32_t value);
// The index is flat, not a coordinate: element (2, 1) of a packed tensor with ne[0] = 3 is 1 * 3 +
// 2 = 5.
GGML_V2_API float                   ggml_v2_get_f32_1d(const struct ggml_v2_tensor * tensor, int i);
GGML_V2_API void                    ggml_v2_set_f32_1d(const struct ggml_v2_tensor * tensor, int i, float value);
GGML_V2_API void *                  ggml_v2_get_data(const struct ggml_v2_tensor * tensor);
GGML_V2_API float *                 ggml_v2_get_data_f32(const struct ggml_v2_tensor * tensor);
GGML_V2_API const char *            ggml_v2_get_name(const struct ggml_v2_tensor * tensor);
GGML_V2_API void                    ggml_v2_set_name(struct ggml_v2_tensor * tensor, const char * name);

// ---------------------------------------------------------------------------------------------
// Operation constructors: each makes a node (or a view) in ctx and returns it; nothing is computed.
// The plain forms give a fresh result, _inplace ones share the first operand's data, _impl ones
// take the choice as their last argument.

typedef void (*ggml_v2_unary_op_f32_t)(const int n, float * dst, const float * src);
// n is the number of floats in one row. With the _inplace constructors dst and src0 are the same
// memory, so the function must read an element before it overwrites it.
typedef void (*ggml_v2_binary_op_f32_t)(const int n, float * dst, const float * src0, const float * src1);

GGML_V2_API struct ggml_v2_tensor * ggml_v2_dup(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
// Once the graph has run, the former values of a are gone, so no later node may still need them.
// This holds for the other _inplace forms as well.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_dup_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_dup_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, bool inplace);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_sqr(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_sqr_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_sqr_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, bool inplace);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_sqrt(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_sqrt_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_sqrt_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, bool inplace);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_log(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_log_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_log_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, bool inplace);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_abs(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_abs_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_abs_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, bool inplace);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_sgn(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_sgn_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_sgn_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, bool inplace);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_neg(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_neg_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_neg_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, bool inplace);
// Gives 1 for values above 0 and 0 otherwise.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_step(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_step_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_step_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, bool inplace);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_relu(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_relu_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_relu_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, bool inplace);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_gelu(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_gelu_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_gelu_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, bool inplace);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_silu(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_silu_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_silu_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, bool inplace);
// Normalises each row to mean 0 and variance 1; scale and shift, if a model has them, are separate
// nodes.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_norm(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_norm_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_norm_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, bool inplace);
// Divides each row by the root of its mean square, without subtracting the mean. For 3 and 4 the
// mean square is 12.5 and the root about 3.54, giving about 0.85 and 1.13.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_rms_norm(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_rms_norm_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_rms_norm_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, bool inplace);
// Writes the elements into packed rows. Needed after a permutation or transposition when the next
// step, such as a reshape, requires contiguous data.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_cont(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_cont_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_cont_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, bool inplace);
// Works along dimension 0, so each row sums to 1: a row of 0, 0 becomes 0.5, 0.5. Entries of minus
// infinity receive weight 0.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_soft_max(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_soft_max_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_soft_max_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, bool inplace);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_add(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_add_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_add_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b, bool inplace);
// Adds the single value of b to each element of a, so b must be a scalar tensor.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_add1(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_add1_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_add1_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b, bool inplace);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_sub(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_sub_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_sub_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b, bool inplace);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_mul(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_mul_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_mul_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b, bool inplace);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_div(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_div_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_div_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b, bool inplace);
// Multiplies by the scalar tensor b. The factor is a node operand, so it can be changed between
// runs without rebuilding the graph.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_scale(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_scale_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_scale_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b, bool inplace);
// Writes a into the memory of b and converts between types where they differ; the element counts
// must match. The result is a view of b, and the copy happens only if that result is part of a
// graph.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_cpy(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_cpy_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_cpy_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b, bool inplace);

// Adds b to a region of a and gives the whole of a as result. The region starts offset bytes into
// a and uses the strides nb1 to nb3, all in bytes.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_acc(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b,
                                                size_t nb1, size_t nb2, size_t nb3, size_t offset);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_acc_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                        struct ggml_v2_tensor * b, size_t nb1, size_t nb2, size_t nb3,
                                                        size_t offset);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_acc_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                     struct ggml_v2_tensor * b, size_t nb1, size_t nb2, size_t nb3,
                                                     size_t offset, bool inplace);
// Same region rules as ggml_v2_acc, but b replaces the values instead of being added.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_set(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, struct ggml_v2_tensor * b,
                                                size_t nb1, size_t nb2, size_t nb3, size_t offset);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_set_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                        struct ggml_v2_tensor * b, size_t nb1, size_t nb2, size_t nb3,
                                                        size_t offset);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_set_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                     struct ggml_v2_tensor * b, size_t nb1, size_t nb2, size_t nb3,
                                                     size_t offset, bool inplace);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_set_1d(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                   struct ggml_v2_tensor * b, size_t offset);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_set_1d_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                           struct ggml_v2_tensor * b, size_t offset);
// For a packed F32 matrix with rows of 3, nb1 is 12, and offset 24 places b from row 2 on.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_set_2d(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                   struct ggml_v2_tensor * b, size_t nb1, size_t offset);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_set_2d_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                           struct ggml_v2_tensor * b, size_t nb1, size_t offset);

// Adds up all elements into a scalar, whereas ggml_v2_sum_rows and ggml_v2_mean keep one value per
// row: 3 by 2 becomes 1 by 2.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_sum(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_sum_rows(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_mean(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
// Tiles a to the shape of b. Only the shape of b matters, not its values, and ggml_v2_can_repeat
// must hold.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_repeat(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                   struct ggml_v2_tensor * b);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_silu_back(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                      struct ggml_v2_tensor * b);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_rms_norm_back(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                          struct ggml_v2_tensor * b);
// Both operands hold the summed dimension in ne[0], so a acts as if already transposed. With a of
// ne 4, 3 and b of ne 4, 2 the result has ne 3, 2: element (i, j) is the dot product of row i of a
// and row j of b. Swapping the operands transposes the result.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_mul_mat(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                    struct ggml_v2_tensor * b);

// Shares the data of a, which must be contiguous and have the same element count as the new shape;
// only the shape of b is used.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_reshape(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                    struct ggml_v2_tensor * b);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_reshape_1d(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int64_t ne0);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_reshape_2d(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int64_t ne0,
                                                       int64_t ne1);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_reshape_3d(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int64_t ne0,
                                                       int64_t ne1, int64_t ne2);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_reshape_4d(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int64_t ne0,
                                                       int64_t ne1, int64_t ne2, int64_t ne3);
// offset is in bytes, not elements: a view from element 5 of an F32 tensor needs 20.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_view_1d(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int64_t ne0,
                                                    size_t offset);
// nb1 is the row stride of the view. Passing the stride of a selects columns: ne0 = 2 with nb1 =
// 12 takes two floats from each row of three.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_view_2d(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int64_t ne0,
                                                    int64_t ne1, size_t nb1, size_t offset);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_view_3d(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int64_t ne0,
                                                    int64_t ne1, int64_t ne2, size_t nb1, size_t nb2, size_t offset);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_view_4d(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int64_t ne0,
                                                    int64_t ne1, int64_t ne2, int64_t ne3, size_t nb1, size_t nb2,
                                                    size_t nb3, size_t offset);
// Each argument says where that dimension of a goes, not where it comes from. Axes 1, 2, 0, 3 turn
// ne 2, 3, 4, 1 into 4, 2, 3, 1. The axes must be distinct and from 0 to 3; no data moves.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_permute(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int axis0,
                                                    int axis1, int axis2, int axis3);
// Swaps dimensions 0 and 1 in ne and nb. A packed F32 matrix with nb 4, 12 ends up with 12, 4,
// which the single-element accessors refuse.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_transpose(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);

// b holds I32 row numbers. With a of ne 512, 1000 and 7 numbers in b the result has ne 512, 7; a
// number may occur more than once. This is the usual token embedding lookup.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_get_rows(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                     struct ggml_v2_tensor * b);
// The gradient counterpart: rows of a are added at the row numbers in b, so repeated numbers
// accumulate. c supplies the shape of the result.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_get_rows_back(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                          struct ggml_v2_tensor * b, struct ggml_v2_tensor * c);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_diag(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a);
// In row j the columns beyond n_past + j become minus infinity. With n_past = 2, row 0 keeps
// columns 0 to 2 and row 1 keeps 0 to 3. Applied before the softmax, it stops a token from
// attending to later ones.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_diag_mask_inf(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int n_past);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_diag_mask_inf_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                                  int n_past);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_diag_mask_inf_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                               int n_past, bool inplace);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_diag_mask_zero_impl(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                                int n_past, bool inplace);
// Uses the same triangle but writes 0, for results that do not go through a softmax.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_diag_mask_zero(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int n_past);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_diag_mask_zero_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                                   int n_past);
// Rotates pairs of values by angles that grow with the position. n_dims says how many values of a
// row take part and must be even. Positions follow ne[2] and start at n_past: with n_past = 10 and
// ne[2] = 3 they are 10, 11 and 12.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_rope(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int n_past,
                                                 int n_dims, int mode);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_rope_inplace(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int n_past,
                                                         int n_dims, int mode);
// Rotates by the opposite angles, so with equal arguments it undoes ggml_v2_rope; this is its
// gradient rule.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_rope_back(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int n_past,
                                                      int n_dims, int mode);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_alibi(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a, int n_past,
                                                  int n_head);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_conv_1d_1s(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                       struct ggml_v2_tensor * b);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_conv_1d_2s(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                       struct ggml_v2_tensor * b);
// Computes attention from query, key and value in one node; masked hides later positions.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_flash_attn(struct ggml_v2_context * ctx, struct ggml_v2_tensor * q,
                                                       struct ggml_v2_tensor * k, struct ggml_v2_tensor * v, bool masked);
// Five operands: two fit src0 and src1, the other three go into opt.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_flash_ff(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                     struct ggml_v2_tensor * b0, struct ggml_v2_tensor * b1,
                                                     struct ggml_v2_tensor * c0, struct ggml_v2_tensor * c1);
// fun is kept for graph execution, so it must still be valid then, and not just during this call.
GGML_V2_API struct ggml_v2_tensor * ggml_v2_map_unary_f32(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                          ggml_v2_unary_op_f32_t fun);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_map_unary_inplace_f32(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                                  ggml_v2_unary_op_f32_t fun);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_map_unary_impl_f32(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                               ggml_v2_unary_op_f32_t fun, bool inplace);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_map_binary_f32(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                           struct ggml_v2_tensor * b, ggml_v2_binary_op_f32_t fun);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_map_binary_inplace_f32(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                                   struct ggml_v2_tensor * b, ggml_v2_binary_op_f32_t fun);
GGML_V2_API struct ggml_v2_tensor * ggml_v2_map_binary_impl_f32(struct ggml_v2_context * ctx, struct ggml_v2_tensor * a,
                                                                struct ggml_v2_tensor * b, ggml_v2_binary_op_f32_t fun,
                                                                bool inplace);

// ---------------------------------------------------------------------------------------------
// Graphs, gradients and execution

GGML_V2_API void                  ggml_v2_set_param(struct ggml_v2_context * ctx, struct ggml_v2_tensor * tensor);
// Appends tensor and whatever it depends on, operands before users, skipping what the graph
// already has. Call it for side effects such as a ggml_v2_cpy into a cache, which the final result
// may not reach by itself.
GGML_V2_API void                  ggml_v2_build_forward_expand(struct ggml_v2_cgraph * cgraph, struct ggml_v2_tensor * tensor);
// Returns the whole graph by value, so pass it on by pointer.
GGML_V2_API struct ggml_v2_cgraph ggml_v2_build_forward(struct ggml_v2_tensor * tensor);
// Extends gf with the nodes that compute gradients; gf must have been built from a tensor that
// depends on a parameter. Before computing, reset the gradients and set that of the final tensor
// to 1.
GGML_V2_API struct ggml_v2_cgraph ggml_v2_build_backward(struct ggml_v2_context * ctx, struct ggml_v2_cgraph * gf, bool keep);
// Zeroes the gradients, which otherwise add up from one run to the next.
GGML_V2_API void                  ggml_v2_graph_reset(struct ggml_v2_cgraph * cgraph);
GGML_V2_API void                  ggml_v2_graph_print(const struct ggml_v2_cgraph * cgraph);
// Writes a description for Graphviz; gf may be given to tell forward nodes from backward ones.
GGML_V2_API void                  ggml_v2_graph_dump_dot(const struct ggml_v2_cgraph * gb, const struct ggml_v2_cgraph * gf,
                                                         const char * filename);

// Computes every node in order on graph->n_threads threads (n_threads - 1 workers per call); the
// graph's work buffer is made in ctx on first need.
GGML_V2_API void ggml_v2_graph_compute(struct ggml_v2_context * ctx, struct ggml_v2_cgraph * cgraph);

// One node's share for one phase and thread: the executor calls it, the tests do too.
void ggml_v2_compute_forward(struct ggml_v2_compute_params * params, struct ggml_v2_tensor * tensor);

// ---------------------------------------------------------------------------------------------
// Optimisers (exported: nothing inside the library calls them)

#define GGML_V2_MAX_PARAMS 256

// Selects which of the two parameter groups in ggml_v2_opt_params is read.
enum ggml_v2_opt_type : int32_t {
    GGML_V2_OPT_ADAM  = 0,
    GGML_V2_OPT_LBFGS = 1,
};

// STRONG_WOLFE is validated and stops like WOLFE.
enum ggml_v2_linesearch : int32_t {
    // Has the same number as the WOLFE entry, so a switch cannot list both.
    GGML_V2_LINESEARCH_DEFAULT               = 1,
    GGML_V2_LINESEARCH_BACKTRACKING_ARMIJO   = 0,
    GGML_V2_LINESEARCH_BACKTRACKING_WOLFE    = 1,
    GGML_V2_LINESEARCH_BACKTRACKING_STRONG_WOLFE = 2,
};

// Only 0 means success. Line-search outcomes are negative, so compare with GGML_V2_OPT_OK instead
// of testing for a positive code.
enum ggml_v2_opt_result : int32_t {
    GGML_V2_OPT_OK                = 0,
    GGML_V2_OPT_DID_NOT_CONVERGE  = 1,
    GGML_V2_OPT_NO_CONTEXT        = 2,
    GGML_V2_OPT_INVALID_WOLFE     = 3,
    GGML_V2_LINESEARCH_FAIL                = -128,
    GGML_V2_LINESEARCH_MINIMUM_STEP        = -127,
    GGML_V2_LINESEARCH_MAXIMUM_STEP        = -126,
    GGML_V2_LINESEARCH_MAXIMUM_ITERATIONS  = -125,
    GGML_V2_LINESEARCH_INVALID_PARAMETERS  = -124,
};

// Carries both parameter groups at once. Start from ggml_v2_opt_default_params and change single
// fields, since a zeroed record lacks usable rates and limits.
struct ggml_v2_opt_params {
    enum ggml_v2_opt_type type;
    int32_t               n_threads;
    // With past = 3 the value is compared with the one three iterations earlier, and a relative
    // change below delta ends the run.
    int32_t               past;  // window of the delta test; 0: off
    float                 delta;
    // Ends the run after this many iterations in a row without a better value.
    int32_t               max_no_improvement; // 0: off
    bool                  print_forward_graph;
    bool                  print_backward_graph;
    struct {
        int32_t n_iter;
        float   alpha; // learning rate
        // Decay of the running mean of the gradient; beta2 does the same for its square. Both
        // belong below 1.
        float   beta1;
        float   beta2;
        float   eps;   // added to the root of the second moment
        float   eps_f; // relative change of the value that counts as converged
        float   eps_g; // carried, not read
    } adam;
    struct {
        // Each entry stores a step and a gradient change as long as all parameters together, so
        // memory grows with m.
        int32_t                 m; // history entries, at least 1
        int32_t                 n_iter; // 0: no limit
        // Limit on trial steps within one iteration, each of which costs an evaluation of the
        // graph.
        int32_t                 max_linesearch;
        float                   eps; // of |g| / max(|x|, 1)
        // How much of the decrease predicted by the slope a step must achieve to be accepted.
        float                   ftol;
        // Slope condition of the Wolfe searches. It must lie between ftol and 1, or the result is
        // GGML_V2_OPT_INVALID_WOLFE.
        float                   wolfe;
        // Steps outside min_step and max_step end the search with the matching line-search code.
        float                   min_step;
        float                   max_step;
        enum ggml_v2_linesearch linesearch;
    } lbfgs;
};

// Fills the general fields and the group that belongs to type.
GGML_V2_API struct ggml_v2_opt_params ggml_v2_opt_default_params(enum ggml_v2_opt_type type);
// Minimises element 0 of f over the tensors marked with ggml_v2_set_param. ctx may be NULL (a
// 16 MiB context of the call's own is used and freed).
GGML_V2_API enum ggml_v2_opt_result ggml_v2_opt(struct ggml_v2_context * ctx, struct ggml_v2_opt_params params,
                                                struct ggml_v2_tensor * f);

// ---------------------------------------------------------------------------------------------
// Block formats, their kernels and the layout switch (quants/)

typedef void (*ggml_v2_dequantize_row_q_t)(const void * x, float * y, int k);
// k counts values and must be a multiple of the block size, so y receives k / block size blocks.
typedef void (*ggml_v2_quantize_row_q_t)(const float * x, void * y, int k);
// Writes one float to s. x holds blocks of the weight type, y blocks of that type's vec_dot_type;
// the two can differ, and passing the wrong kind gives a wrong sum without an error.
typedef void (*ggml_v2_vec_dot_q_t)(const int n, float * s, const void * x, const void * y);

// The routines of one type in one layout; an empty entry has every routine NULL and vec_dot_type F32.
typedef struct {
    // Check for NULL before calling: not every type has a routine in both layouts.
    ggml_v2_dequantize_row_q_t dequantize_row_q;
    ggml_v2_quantize_row_q_t   quantize_row_q;
    ggml_v2_quantize_row_q_t   quantize_row_q_reference;
    ggml_v2_quantize_row_q_t   quantize_row_q_dot; // f32 activations to vec_dot_type blocks
    ggml_v2_vec_dot_q_t        vec_dot_q;
    // The format activations must be converted to, with quantize_row_q_dot, before vec_dot_q is
    // called. These three fields belong together and must come from the same record.
    enum ggml_v2_type          vec_dot_type;
} ggml_v2_quantize_fns;

// Record i of the newer-layout table, whatever the switch says; i >= GGML_V2_TYPE_COUNT aborts.
GGML_V2_API ggml_v2_quantize_fns ggml_v2_internal_get_quantize_fn(size_t i);

// The process-wide switch between the legacy (false, the default) and newer (true) block layouts,
// and between the two CUDA paths; the adapter sets it before each model load.
GGML_V2_API extern bool quants_unshuffled;
// The switch is read when a kernel runs, not when a model is loaded. It must therefore still match
// the model's blocks during computation; two models in different layouts cannot run at the same
// time.
GGML_V2_API void SetQuantsUnshuffled(bool unshuffled);
GGML_V2_API bool GetQuantsUnshuffled(void);

// Whole tensors for the model quantisers: n floats as rows of k values (k a multiple of the block
// size, n of k) quantised with the reference quantiser of the layout the name gives (the switch is
// not read; _v2 is the legacy layout, Q8_0 is the same in both), every stored code added to the
// 16-bin histogram (5-bit codes halved, 8-bit codes / 16 + 8). The result is the bytes written.
GGML_V2_API size_t ggml_v2_quantize_q4_0(const float * src, void * dst, int n, int k, int64_t * hist);
// The histogram needs 16 entries and is added to, so the caller clears it before the first call. A
// 5-bit code of 31 falls into bin 15, an 8-bit code of -128 into bin 0 and one of 127 into bin 15.
GGML_V2_API size_t ggml_v2_quantize_q4_1(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V2_API size_t ggml_v2_quantize_q5_0(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V2_API size_t ggml_v2_quantize_q5_1(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V2_API size_t ggml_v2_quantize_q8_0(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V2_API size_t ggml_v2_quantize_q4_0_v2(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V2_API size_t ggml_v2_quantize_q4_1_v2(const float * src, void * dst, int n, int k, int64_t * hist);
// Q4_2 and Q4_3 appear only in the legacy-layout set.
GGML_V2_API size_t ggml_v2_quantize_q4_2_v2(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V2_API size_t ggml_v2_quantize_q4_3_v2(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V2_API size_t ggml_v2_quantize_q5_0_v2(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V2_API size_t ggml_v2_quantize_q5_1_v2(const float * src, void * dst, int n, int k, int64_t * hist);
GGML_V2_API size_t ggml_v2_quantize_q8_0_v2(const float * src, void * dst, int n, int k, int64_t * hist);

// One chunk of a tensor: the n values from value `start` (a multiple of the type's block size, else
// abort) as one row into the blocks at the same place of dst, in the newer layout or (_v2) the legacy
// one. Types without a quantiser in that layout return 0 and write nothing.
GGML_V2_API size_t ggml_v2_quantize_chunk(enum ggml_v2_type type, const float * src, void * dst, int start, int n,
                                          int64_t * hist);
// Chunks that start on block boundaries write separate blocks, so several threads can share one
// tensor if each has its own histogram. For example, with blocks of 32 values, starts of 0, 32 and
// 64 are valid and 40 aborts. A result of 0 for a non-empty chunk must be treated as not
// converted.
GGML_V2_API size_t ggml_v2_quantize_chunk_v2(enum ggml_v2_type type, const float * src, void * dst, int start, int n,
                                             int64_t * hist);

#ifdef __cplusplus
}
#endif
