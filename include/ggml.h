// Public C interface of the tensor library: element types, the tensor record, contexts, graphs,
// operation constructors and CPU computation. Every engine of QLFN builds on these declarations.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define GGML_API __attribute__((visibility("default")))
#define GGML_NORETURN __attribute__((noreturn))

#define GGML_FILE_MAGIC   0x67676d6c // "ggml"
#define GGML_FILE_VERSION 1

#define GGML_MAX_DIMS       4
#define GGML_MAX_PARAMS     2048
#define GGML_MAX_CONTEXTS   64
#define GGML_MAX_SRC        10
#define GGML_MAX_NAME       128
#define GGML_MAX_OP_PARAMS  64
#define GGML_DEFAULT_N_THREADS 4
#define GGML_DEFAULT_GRAPH_SIZE 2048
#define GGML_MEM_ALIGN      16
#define GGML_EXIT_SUCCESS   0
#define GGML_EXIT_ABORTED   1

#define GGML_UNUSED(x) (void)(x)
#define GGML_PAD(x, n) (((x) + (n) - 1) & ~((n) - 1))

// A failed check of the library: report "GGML_ASSERT: file:line: condition" and abort.
#define GGML_ASSERT(x)                                    \
    do {                                                  \
        if (!(x)) {                                       \
            ggml_abort_assert(__FILE__, __LINE__, #x);    \
        }                                                 \
    } while (0)

GGML_API GGML_NORETURN void ggml_abort_assert(const char * file, int line, const char * cond);
GGML_API void ggml_print_backtrace(void);

typedef uint16_t ggml_fp16_t;
typedef struct { uint16_t bits; } ggml_bf16_t;

enum ggml_status {
    GGML_STATUS_ALLOC_FAILED = -2,
    GGML_STATUS_FAILED       = -1,
    GGML_STATUS_SUCCESS      =  0,
    GGML_STATUS_ABORTED      =  1,
};

// Codes 4 and 5 are retired and have no enumerator; the numbers are stored in files.
enum ggml_type {
    GGML_TYPE_F32     = 0,
    GGML_TYPE_F16     = 1,
    GGML_TYPE_Q4_0    = 2,
    GGML_TYPE_Q4_1    = 3,
    GGML_TYPE_Q5_0    = 6,
    GGML_TYPE_Q5_1    = 7,
    GGML_TYPE_Q8_0    = 8,
    GGML_TYPE_Q8_1    = 9,
    GGML_TYPE_Q2_K    = 10,
    GGML_TYPE_Q3_K    = 11,
    GGML_TYPE_Q4_K    = 12,
    GGML_TYPE_Q5_K    = 13,
    GGML_TYPE_Q6_K    = 14,
    GGML_TYPE_Q8_K    = 15,
    GGML_TYPE_IQ2_XXS = 16,
    GGML_TYPE_IQ2_XS  = 17,
    GGML_TYPE_IQ3_XXS = 18,
    GGML_TYPE_IQ1_S   = 19,
    GGML_TYPE_IQ4_NL  = 20,
    GGML_TYPE_IQ3_S   = 21,
    GGML_TYPE_IQ2_S   = 22,
    GGML_TYPE_IQ4_XS  = 23,
    GGML_TYPE_I8      = 24,
    GGML_TYPE_I16     = 25,
    GGML_TYPE_I32     = 26,
    GGML_TYPE_I64     = 27,
    GGML_TYPE_F64     = 28,
    GGML_TYPE_IQ1_M   = 29,
    GGML_TYPE_BF16    = 30,
    GGML_TYPE_COUNT,
};

enum ggml_op {
    GGML_OP_NONE = 0,
    GGML_OP_DUP,
    GGML_OP_ADD,
    GGML_OP_ADD1,
    GGML_OP_ACC,
    GGML_OP_SUB,
    GGML_OP_MUL,
    GGML_OP_DIV,
    GGML_OP_SQR,
    GGML_OP_SQRT,
    GGML_OP_LOG,
    GGML_OP_SUM,
    GGML_OP_SUM_ROWS,
    GGML_OP_MEAN,
    GGML_OP_ARGMAX,
    GGML_OP_REPEAT,
    GGML_OP_REPEAT_BACK,
    GGML_OP_CONCAT,
    GGML_OP_SILU_BACK,
    GGML_OP_NORM,
    GGML_OP_RMS_NORM,
    GGML_OP_RMS_NORM_BACK,
    GGML_OP_GROUP_NORM,
    GGML_OP_MUL_MAT,
    GGML_OP_MUL_MAT_ID,
    GGML_OP_OUT_PROD,
    GGML_OP_SCALE,
    GGML_OP_SET,
    GGML_OP_CPY,
    GGML_OP_CONT,
    GGML_OP_RESHAPE,
    GGML_OP_VIEW,
    GGML_OP_PERMUTE,
    GGML_OP_TRANSPOSE,
    GGML_OP_GET_ROWS,
    GGML_OP_GET_ROWS_BACK,
    GGML_OP_DIAG,
    GGML_OP_DIAG_MASK_INF,
    GGML_OP_DIAG_MASK_ZERO,
    GGML_OP_SOFT_MAX,
    GGML_OP_SOFT_MAX_BACK,
    GGML_OP_ROPE,
    GGML_OP_ROPE_BACK,
    GGML_OP_CLAMP,
    GGML_OP_CONV_TRANSPOSE_1D,
    GGML_OP_IM2COL,
    GGML_OP_CONV_TRANSPOSE_2D,
    GGML_OP_POOL_1D,
    GGML_OP_POOL_2D,
    GGML_OP_UPSCALE,
    GGML_OP_PAD,
    GGML_OP_ARANGE,
    GGML_OP_TIMESTEP_EMBEDDING,
    GGML_OP_ARGSORT,
    GGML_OP_LEAKY_RELU,
    GGML_OP_FLASH_ATTN_EXT,
    GGML_OP_FLASH_ATTN_BACK,
    GGML_OP_SSM_CONV,
    GGML_OP_SSM_SCAN,
    GGML_OP_WIN_PART,
    GGML_OP_WIN_UNPART,
    GGML_OP_GET_REL_POS,
    GGML_OP_ADD_REL_POS,
    GGML_OP_UNARY,
    GGML_OP_MAP_UNARY,
    GGML_OP_MAP_BINARY,
    GGML_OP_MAP_CUSTOM1_F32,
    GGML_OP_MAP_CUSTOM2_F32,
    GGML_OP_MAP_CUSTOM3_F32,
    GGML_OP_MAP_CUSTOM1,
    GGML_OP_MAP_CUSTOM2,
    GGML_OP_MAP_CUSTOM3,
    GGML_OP_CROSS_ENTROPY_LOSS,
    GGML_OP_CROSS_ENTROPY_LOSS_BACK,
    GGML_OP_COUNT,
};

enum ggml_unary_op {
    GGML_UNARY_OP_ABS,
    GGML_UNARY_OP_SGN,
    GGML_UNARY_OP_NEG,
    GGML_UNARY_OP_STEP,
    GGML_UNARY_OP_TANH,
    GGML_UNARY_OP_ELU,
    GGML_UNARY_OP_RELU,
    GGML_UNARY_OP_SIGMOID,
    GGML_UNARY_OP_GELU,
    GGML_UNARY_OP_GELU_QUICK,
    GGML_UNARY_OP_SILU,
    GGML_UNARY_OP_HARDSWISH,
    GGML_UNARY_OP_HARDSIGMOID,
    GGML_UNARY_OP_COUNT,
};

enum ggml_object_type {
    GGML_OBJECT_TYPE_TENSOR,
    GGML_OBJECT_TYPE_GRAPH,
    GGML_OBJECT_TYPE_WORK_BUFFER,
};

enum ggml_tensor_flag {
    GGML_TENSOR_FLAG_INPUT  = 1,
    GGML_TENSOR_FLAG_OUTPUT = 2,
    GGML_TENSOR_FLAG_PARAM  = 4,
};

enum ggml_log_level {
    GGML_LOG_LEVEL_ERROR = 2,
    GGML_LOG_LEVEL_WARN  = 3,
    GGML_LOG_LEVEL_INFO  = 4,
    GGML_LOG_LEVEL_DEBUG = 5,
};

typedef void (*ggml_log_callback)(enum ggml_log_level level, const char * text, void * user_data);

struct ggml_backend_buffer;
struct ggml_context;
struct ggml_cgraph;

// The tensor record: 432 bytes, field order fixed (callers size contexts with ggml_tensor_overhead).
struct ggml_tensor {
    enum ggml_type type;
    int32_t        backend; // legacy placement code, always 0 (CPU)

    struct ggml_backend_buffer * buffer;

    int64_t ne[GGML_MAX_DIMS]; // elements per dimension
    size_t  nb[GGML_MAX_DIMS]; // byte stride per dimension

    enum ggml_op op;
    int32_t      op_params[GGML_MAX_OP_PARAMS / sizeof(int32_t)];
    int32_t      flags;

    struct ggml_tensor * grad;
    struct ggml_tensor * src[GGML_MAX_SRC];

    int32_t perf_runs;
    int64_t perf_cycles;
    int64_t perf_time_us;

    struct ggml_tensor * view_src;
    size_t               view_offs;

    void * data;
    char   name[GGML_MAX_NAME];
    void * extra;
    char   padding[8];
};

static const size_t GGML_TENSOR_SIZE = sizeof(struct ggml_tensor);

struct ggml_init_params {
    size_t mem_size;   // arena bytes
    void * mem_buffer; // NULL: the context allocates and owns the arena
    bool   no_alloc;   // tensors get records only
};

// Half precision and bfloat16.
GGML_API float       ggml_fp16_to_fp32(ggml_fp16_t x);
GGML_API ggml_fp16_t ggml_fp32_to_fp16(float x);
GGML_API float       ggml_bf16_to_fp32(ggml_bf16_t x);
GGML_API ggml_bf16_t ggml_fp32_to_bf16(float x);

// Entry i is the half-precision pattern i as a float; filled by the first ggml_init.
GGML_API extern float ggml_table_f32_f16[1 << 16];

// Clocks.
GGML_API void    ggml_time_init(void);
GGML_API int64_t ggml_time_ms(void);
GGML_API int64_t ggml_time_us(void);
GGML_API int64_t ggml_cycles(void);
GGML_API int64_t ggml_cycles_per_ms(void);

// ---- contexts, tensors, type traits, shape queries, element access, graphs ----

#define GGML_OBJECT_SIZE 32 // arena bytes of an object header

// Bytes 0..15 of a backend kind's identity.
typedef uint8_t ggml_guid[16];
typedef ggml_guid * ggml_guid_t;

// The file type written in model headers; ggml_ftype_to_ggml_type gives its weight type.
enum ggml_ftype {
    GGML_FTYPE_UNKNOWN              = -1,
    GGML_FTYPE_ALL_F32              =  0,
    GGML_FTYPE_MOSTLY_F16           =  1,
    GGML_FTYPE_MOSTLY_Q4_0          =  2,
    GGML_FTYPE_MOSTLY_Q4_1          =  3,
    GGML_FTYPE_MOSTLY_Q4_1_SOME_F16 =  4,
    GGML_FTYPE_MOSTLY_Q8_0          =  7,
    GGML_FTYPE_MOSTLY_Q5_0          =  8,
    GGML_FTYPE_MOSTLY_Q5_1          =  9,
    GGML_FTYPE_MOSTLY_Q2_K          = 10,
    GGML_FTYPE_MOSTLY_Q3_K          = 11,
    GGML_FTYPE_MOSTLY_Q4_K          = 12,
    GGML_FTYPE_MOSTLY_Q5_K          = 13,
    GGML_FTYPE_MOSTLY_Q6_K          = 14,
    GGML_FTYPE_MOSTLY_IQ2_XXS       = 15,
    GGML_FTYPE_MOSTLY_IQ2_XS        = 16,
    GGML_FTYPE_MOSTLY_IQ3_XXS       = 17,
    GGML_FTYPE_MOSTLY_IQ1_S         = 18,
    GGML_FTYPE_MOSTLY_IQ4_NL        = 19,
    GGML_FTYPE_MOSTLY_IQ3_S         = 20,
    GGML_FTYPE_MOSTLY_IQ2_S         = 21,
    GGML_FTYPE_MOSTLY_IQ4_XS        = 22,
    GGML_FTYPE_MOSTLY_IQ1_M         = 23,
    GGML_FTYPE_MOSTLY_BF16          = 24,
};

// Row routines of a type: k elements (a multiple of the block size) per call.
typedef void (*ggml_to_float_t)(const void * x, float * y, int64_t k);
typedef void (*ggml_from_float_t)(const float * x, void * y, int64_t k);
// s[0] = dot of the first n elements of row x (the type) and row y (its vec_dot_type); the strides
// bs, bx, by matter only when nrc > 1.
typedef void (*ggml_vec_dot_t)(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc);

typedef struct ggml_type_traits {
    const char *      type_name;
    int               blck_size;  // elements per block
    size_t            type_size;  // bytes per block
    bool              is_quantized;
    ggml_to_float_t   to_float;
    ggml_from_float_t from_float;
    ggml_from_float_t from_float_reference;
    ggml_vec_dot_t    vec_dot;
    enum ggml_type    vec_dot_type; // the other operand of vec_dot is converted to this type
    int64_t           nrows;        // rows one vec_dot call handles
} ggml_type_traits_t;

// A region that plain tensors take their data from instead of the arena (data NULL: none).
struct ggml_scratch {
    size_t offs;
    size_t size;
    void * data;
};

struct ggml_object;

// Open-addressing set of tensor pointers (NULL marks an empty slot); linear probing from
// address mod size.
struct ggml_hash_set {
    size_t                size;
    struct ggml_tensor ** keys;
};

enum ggml_cgraph_eval_order {
    GGML_CGRAPH_EVAL_ORDER_LEFT_TO_RIGHT = 0,
    GGML_CGRAPH_EVAL_ORDER_RIGHT_TO_LEFT,
    GGML_CGRAPH_EVAL_ORDER_COUNT
};

// A computation graph: nodes in an order in which they can be computed, the leaves they read, and
// (optionally) the gradient of each node when it was added. Lives in one arena object.
struct ggml_cgraph {
    int32_t size; // capacity of nodes, leafs and grads
    int32_t n_nodes;
    int32_t n_leafs;

    struct ggml_tensor ** nodes;
    struct ggml_tensor ** grads; // NULL for a graph without gradients
    struct ggml_tensor ** leafs;

    struct ggml_hash_set visited_hash_table;

    enum ggml_cgraph_eval_order order;

    int32_t perf_runs;
    int64_t perf_cycles;
    int64_t perf_time_us;
};

// Contexts.
GGML_API struct ggml_context * ggml_init(struct ggml_init_params params);
GGML_API void                  ggml_free(struct ggml_context * ctx);
GGML_API size_t                ggml_used_mem(const struct ggml_context * ctx);
GGML_API size_t                ggml_set_scratch(struct ggml_context * ctx, struct ggml_scratch scratch);
GGML_API bool                  ggml_get_no_alloc(struct ggml_context * ctx);
GGML_API void                  ggml_set_no_alloc(struct ggml_context * ctx, bool no_alloc);
GGML_API void *                ggml_get_mem_buffer(const struct ggml_context * ctx);
GGML_API size_t                ggml_get_mem_size(const struct ggml_context * ctx);
GGML_API void                  ggml_print_object(const struct ggml_object * obj);
GGML_API void                  ggml_print_objects(const struct ggml_context * ctx);
GGML_API size_t                ggml_tensor_overhead(void);

// Tensors.
GGML_API struct ggml_tensor * ggml_new_tensor(struct ggml_context * ctx, enum ggml_type type, int n_dims, const int64_t * ne);
GGML_API struct ggml_tensor * ggml_new_tensor_1d(struct ggml_context * ctx, enum ggml_type type, int64_t ne0);
GGML_API struct ggml_tensor * ggml_new_tensor_2d(struct ggml_context * ctx, enum ggml_type type, int64_t ne0, int64_t ne1);
GGML_API struct ggml_tensor * ggml_new_tensor_3d(struct ggml_context * ctx, enum ggml_type type, int64_t ne0, int64_t ne1, int64_t ne2);
GGML_API struct ggml_tensor * ggml_new_tensor_4d(struct ggml_context * ctx, enum ggml_type type, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3);
GGML_API struct ggml_tensor * ggml_new_i32(struct ggml_context * ctx, int32_t value);
GGML_API struct ggml_tensor * ggml_new_f32(struct ggml_context * ctx, float value);
GGML_API struct ggml_tensor * ggml_dup_tensor(struct ggml_context * ctx, const struct ggml_tensor * src);
GGML_API struct ggml_tensor * ggml_view_tensor(struct ggml_context * ctx, struct ggml_tensor * src);

GGML_API struct ggml_tensor * ggml_get_first_tensor(const struct ggml_context * ctx);
GGML_API struct ggml_tensor * ggml_get_next_tensor(const struct ggml_context * ctx, struct ggml_tensor * tensor);
GGML_API struct ggml_tensor * ggml_get_tensor(struct ggml_context * ctx, const char * name);
GGML_API size_t               ggml_get_max_tensor_size(const struct ggml_context * ctx);

GGML_API const char *         ggml_get_name(const struct ggml_tensor * tensor);
GGML_API struct ggml_tensor * ggml_set_name(struct ggml_tensor * tensor, const char * name);
GGML_API struct ggml_tensor * ggml_format_name(struct ggml_tensor * tensor, const char * fmt, ...)
    __attribute__((format(printf, 2, 3)));
GGML_API void                 ggml_set_input(struct ggml_tensor * tensor);
GGML_API void                 ggml_set_output(struct ggml_tensor * tensor);

// Type traits, operation names, status texts.
GGML_API const char *       ggml_type_name(enum ggml_type type);
GGML_API bool               ggml_is_quantized(enum ggml_type type);
GGML_API ggml_type_traits_t ggml_internal_get_type_traits(enum ggml_type type);
GGML_API enum ggml_type     ggml_ftype_to_ggml_type(enum ggml_ftype ftype);

GGML_API const char *       ggml_op_name(enum ggml_op op);
GGML_API const char *       ggml_op_symbol(enum ggml_op op);
GGML_API const char *       ggml_unary_op_name(enum ggml_unary_op op);
GGML_API enum ggml_unary_op ggml_get_unary_op(const struct ggml_tensor * tensor);
GGML_API const char *       ggml_op_desc(const struct ggml_tensor * tensor); // unary name or op name

GGML_API const char * ggml_status_to_string(enum ggml_status status);
GGML_API bool         ggml_guid_matches(ggml_guid_t guid_a, ggml_guid_t guid_b);
GGML_API FILE *       ggml_fopen(const char * fname, const char * mode);

// Array forms of the half-precision and bfloat16 conversions (n elements).
GGML_API void ggml_fp16_to_fp32_row(const ggml_fp16_t * x, float * y, int64_t n);
GGML_API void ggml_fp32_to_fp16_row(const float * x, ggml_fp16_t * y, int64_t n);
GGML_API void ggml_bf16_to_fp32_row(const ggml_bf16_t * x, float * y, int64_t n);
GGML_API void ggml_fp32_to_bf16_row(const float * x, ggml_bf16_t * y, int64_t n);

// Shape queries.
GGML_API int64_t ggml_nelements(const struct ggml_tensor * tensor);
GGML_API int64_t ggml_nrows(const struct ggml_tensor * tensor);
GGML_API size_t  ggml_nbytes(const struct ggml_tensor * tensor);
GGML_API size_t  ggml_nbytes_pad(const struct ggml_tensor * tensor); // rounded up to GGML_MEM_ALIGN
GGML_API int     ggml_blck_size(enum ggml_type type);
GGML_API size_t  ggml_type_size(enum ggml_type type);   // bytes per block
GGML_API double  ggml_type_sizef(enum ggml_type type);  // bytes per element
GGML_API size_t  ggml_row_size(enum ggml_type type, int64_t ne); // bytes of ne elements
GGML_API size_t  ggml_element_size(const struct ggml_tensor * tensor);

GGML_API bool ggml_is_scalar(const struct ggml_tensor * tensor);
GGML_API bool ggml_is_vector(const struct ggml_tensor * tensor);
GGML_API bool ggml_is_matrix(const struct ggml_tensor * tensor);
GGML_API bool ggml_is_3d(const struct ggml_tensor * tensor);
GGML_API bool ggml_is_empty(const struct ggml_tensor * tensor);
GGML_API int  ggml_n_dims(const struct ggml_tensor * tensor); // 1 for a scalar
GGML_API bool ggml_is_transposed(const struct ggml_tensor * tensor);
GGML_API bool ggml_is_permuted(const struct ggml_tensor * tensor);
GGML_API bool ggml_is_contiguous(const struct ggml_tensor * tensor);
GGML_API bool ggml_is_contiguous_0(const struct ggml_tensor * tensor); // same as ggml_is_contiguous
GGML_API bool ggml_is_contiguous_1(const struct ggml_tensor * tensor); // rows may be padded
GGML_API bool ggml_is_contiguous_2(const struct ggml_tensor * tensor); // dims 1, 2 any stride
GGML_API bool ggml_are_same_shape(const struct ggml_tensor * t0, const struct ggml_tensor * t1);
GGML_API bool ggml_are_same_stride(const struct ggml_tensor * t0, const struct ggml_tensor * t1);

// Element access for I8, I16, I32, F16, BF16 and F32 (any other type is a fatal error). Indices are
// 64-bit; a flat index is the row-major position in the logical shape.
GGML_API void *               ggml_get_data(const struct ggml_tensor * tensor);
GGML_API float *              ggml_get_data_f32(const struct ggml_tensor * tensor);
GGML_API struct ggml_tensor * ggml_set_zero(struct ggml_tensor * tensor);
GGML_API struct ggml_tensor * ggml_set_i32(struct ggml_tensor * tensor, int32_t value);
GGML_API struct ggml_tensor * ggml_set_f32(struct ggml_tensor * tensor, float value);
GGML_API void    ggml_unravel_index(const struct ggml_tensor * tensor, int64_t i, int64_t * i0, int64_t * i1, int64_t * i2, int64_t * i3);
GGML_API int32_t ggml_get_i32_1d(const struct ggml_tensor * tensor, int64_t i);
GGML_API void    ggml_set_i32_1d(const struct ggml_tensor * tensor, int64_t i, int32_t value);
GGML_API float   ggml_get_f32_1d(const struct ggml_tensor * tensor, int64_t i);
GGML_API void    ggml_set_f32_1d(const struct ggml_tensor * tensor, int64_t i, float value);
GGML_API int32_t ggml_get_i32_nd(const struct ggml_tensor * tensor, int64_t i0, int64_t i1, int64_t i2, int64_t i3);
GGML_API void    ggml_set_i32_nd(const struct ggml_tensor * tensor, int64_t i0, int64_t i1, int64_t i2, int64_t i3, int32_t value);
GGML_API float   ggml_get_f32_nd(const struct ggml_tensor * tensor, int64_t i0, int64_t i1, int64_t i2, int64_t i3);
GGML_API void    ggml_set_f32_nd(const struct ggml_tensor * tensor, int64_t i0, int64_t i1, int64_t i2, int64_t i3, float value);

// Graphs.
GGML_API struct ggml_cgraph * ggml_new_graph(struct ggml_context * ctx); // GGML_DEFAULT_GRAPH_SIZE, no gradients
GGML_API struct ggml_cgraph * ggml_new_graph_custom(struct ggml_context * ctx, size_t size, bool grads);
GGML_API struct ggml_cgraph * ggml_graph_dup(struct ggml_context * ctx, struct ggml_cgraph * cgraph);
GGML_API struct ggml_cgraph   ggml_graph_view(struct ggml_cgraph * cgraph, int i0, int i1);
GGML_API void                 ggml_graph_cpy(struct ggml_cgraph * src, struct ggml_cgraph * dst);
GGML_API void                 ggml_graph_reset(struct ggml_cgraph * cgraph); // zero the gradients
GGML_API void                 ggml_graph_clear(struct ggml_cgraph * cgraph);
GGML_API size_t               ggml_graph_overhead(void);
GGML_API size_t               ggml_graph_overhead_custom(size_t size, bool grads);
GGML_API void                 ggml_build_forward_expand(struct ggml_cgraph * cgraph, struct ggml_tensor * tensor);


// ---- quantisation entry points ----

// Builds the lattice tables a type needs (no effect for types without, or when they exist).
GGML_API void ggml_quantize_init(enum ggml_type type);
// Releases the lattice tables of IQ2_XXS, IQ2_XS, IQ1_S/IQ1_M and the 256-point IQ3 grid; waits
// for quantisations that are still running.
GGML_API void ggml_quantize_free(void);
// True for the types that cannot be quantised without an importance matrix.
GGML_API bool ggml_quantize_requires_imatrix(enum ggml_type type);
// Quantises rows start / n_per_row .. + nrows - 1 of the f32 matrix src into dst, laid out like
// the whole stored tensor; imatrix (n_per_row weights, one per column) may be NULL. Returns the
// bytes written: 0 for nrows 0, and 0 with a message when a lattice type's tables could not be
// built for lack of memory.
GGML_API size_t ggml_quantize_chunk(enum ggml_type type, const float * src, void * dst, int64_t start,
                                    int64_t nrows, int64_t n_per_row, const float * imatrix);
// False, after one message on stderr, when nbytes is not a whole number of blocks or a value or
// block scale is infinite or NaN.
GGML_API bool ggml_validate_row_data(enum ggml_type type, const void * data, size_t nbytes);


// ---- operation constructors ----
// Each builds one node (or a small expression) in the context and computes nothing. Operands are
// checked with fatal assertions; whether a result gets a gradient is decided here, from the
// operands' gradients as they are now, so parameters are marked with ggml_set_param first.

#define GGML_N_TASKS_MAX  (-1) // a custom op runs on every thread of the graph run
#define GGML_KQ_MASK_PAD  32   // fused-attention masks have at least this many rows, rounded up

enum ggml_prec {
    GGML_PREC_DEFAULT = 0,
    GGML_PREC_F32     = 1, // accumulate in 32-bit floats
};

enum ggml_op_pool {
    GGML_OP_POOL_MAX = 0,
    GGML_OP_POOL_AVG = 1,
};

enum ggml_sort_order {
    GGML_SORT_ORDER_ASC  = 0,
    GGML_SORT_ORDER_DESC = 1,
};

// Arithmetic: b is broadcast (repeated) to a's shape where the op allows it.
GGML_API struct ggml_tensor * ggml_add(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
GGML_API struct ggml_tensor * ggml_add_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
GGML_API struct ggml_tensor * ggml_add_cast(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                            enum ggml_type type);
GGML_API struct ggml_tensor * ggml_add1(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
GGML_API struct ggml_tensor * ggml_add1_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
// Adds b into the window of a at byte offset with byte strides nb1..nb3 (each below 2^31).
GGML_API struct ggml_tensor * ggml_acc(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                       size_t nb1, size_t nb2, size_t nb3, size_t offset);
GGML_API struct ggml_tensor * ggml_acc_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                               size_t nb1, size_t nb2, size_t nb3, size_t offset);
GGML_API struct ggml_tensor * ggml_sub(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
GGML_API struct ggml_tensor * ggml_sub_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
GGML_API struct ggml_tensor * ggml_mul(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
GGML_API struct ggml_tensor * ggml_mul_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
GGML_API struct ggml_tensor * ggml_div(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
GGML_API struct ggml_tensor * ggml_div_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
GGML_API struct ggml_tensor * ggml_sqr(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_sqr_inplace(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_sqrt(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_sqrt_inplace(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_log(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_log_inplace(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_scale(struct ggml_context * ctx, struct ggml_tensor * a, float s);
GGML_API struct ggml_tensor * ggml_scale_inplace(struct ggml_context * ctx, struct ggml_tensor * a, float s);
// Always in place: the result views a.
GGML_API struct ggml_tensor * ggml_clamp(struct ggml_context * ctx, struct ggml_tensor * a, float min, float max);

// Reductions and repetition.
GGML_API struct ggml_tensor * ggml_sum(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_sum_rows(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_mean(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_argmax(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_repeat(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
GGML_API struct ggml_tensor * ggml_repeat_back(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);

// Activations.
GGML_API struct ggml_tensor * ggml_unary(struct ggml_context * ctx, struct ggml_tensor * a, enum ggml_unary_op op);
GGML_API struct ggml_tensor * ggml_unary_inplace(struct ggml_context * ctx, struct ggml_tensor * a, enum ggml_unary_op op);
GGML_API struct ggml_tensor * ggml_abs(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_abs_inplace(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_sgn(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_sgn_inplace(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_neg(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_neg_inplace(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_step(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_step_inplace(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_tanh(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_tanh_inplace(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_elu(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_elu_inplace(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_relu(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_relu_inplace(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_sigmoid(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_sigmoid_inplace(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_gelu(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_gelu_inplace(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_gelu_quick(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_gelu_quick_inplace(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_silu(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_silu_inplace(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_hardswish(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_hardsigmoid(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_leaky_relu(struct ggml_context * ctx, struct ggml_tensor * a, float negative_slope,
                                              bool inplace);
// a: the forward input; b: the gradient of the SiLU output.
GGML_API struct ggml_tensor * ggml_silu_back(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);

// Normalisation along rows (NORM, RMS_NORM) or over groups of dimension 2 (GROUP_NORM).
GGML_API struct ggml_tensor * ggml_norm(struct ggml_context * ctx, struct ggml_tensor * a, float eps);
GGML_API struct ggml_tensor * ggml_norm_inplace(struct ggml_context * ctx, struct ggml_tensor * a, float eps);
GGML_API struct ggml_tensor * ggml_rms_norm(struct ggml_context * ctx, struct ggml_tensor * a, float eps);
GGML_API struct ggml_tensor * ggml_rms_norm_inplace(struct ggml_context * ctx, struct ggml_tensor * a, float eps);
GGML_API struct ggml_tensor * ggml_rms_norm_back(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                                 float eps);
GGML_API struct ggml_tensor * ggml_group_norm(struct ggml_context * ctx, struct ggml_tensor * a, int n_groups);
GGML_API struct ggml_tensor * ggml_group_norm_inplace(struct ggml_context * ctx, struct ggml_tensor * a, int n_groups);

// Copies, conversions and contiguous copies.
GGML_API struct ggml_tensor * ggml_dup(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_dup_inplace(struct ggml_context * ctx, struct ggml_tensor * a);
// Converts a into b's type and layout; the result views b.
GGML_API struct ggml_tensor * ggml_cpy(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
GGML_API struct ggml_tensor * ggml_cast(struct ggml_context * ctx, struct ggml_tensor * a, enum ggml_type type);
GGML_API struct ggml_tensor * ggml_cont(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_cont_1d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0);
GGML_API struct ggml_tensor * ggml_cont_2d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1);
GGML_API struct ggml_tensor * ggml_cont_3d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1,
                                           int64_t ne2);
GGML_API struct ggml_tensor * ggml_cont_4d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1,
                                           int64_t ne2, int64_t ne3);

// Reshapes and views share a's data.
GGML_API struct ggml_tensor * ggml_reshape(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
GGML_API struct ggml_tensor * ggml_reshape_1d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0);
GGML_API struct ggml_tensor * ggml_reshape_2d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1);
GGML_API struct ggml_tensor * ggml_reshape_3d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1,
                                              int64_t ne2);
GGML_API struct ggml_tensor * ggml_reshape_4d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1,
                                              int64_t ne2, int64_t ne3);
// offset and strides in bytes; the strided extent must lie inside the viewed data.
GGML_API struct ggml_tensor * ggml_view_1d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, size_t offset);
GGML_API struct ggml_tensor * ggml_view_2d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1,
                                           size_t nb1, size_t offset);
GGML_API struct ggml_tensor * ggml_view_3d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1,
                                           int64_t ne2, size_t nb1, size_t nb2, size_t offset);
GGML_API struct ggml_tensor * ggml_view_4d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1,
                                           int64_t ne2, int64_t ne3, size_t nb1, size_t nb2, size_t nb3, size_t offset);
// Axis i of a becomes axis axis_i of the result.
GGML_API struct ggml_tensor * ggml_permute(struct ggml_context * ctx, struct ggml_tensor * a, int axis0, int axis1, int axis2,
                                           int axis3);
GGML_API struct ggml_tensor * ggml_transpose(struct ggml_context * ctx, struct ggml_tensor * a);

// Indexing, masking and writing into windows.
GGML_API struct ggml_tensor * ggml_get_rows(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
GGML_API struct ggml_tensor * ggml_get_rows_back(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                                 struct ggml_tensor * c);
GGML_API struct ggml_tensor * ggml_diag(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_diag_mask_inf(struct ggml_context * ctx, struct ggml_tensor * a, int n_past);
GGML_API struct ggml_tensor * ggml_diag_mask_inf_inplace(struct ggml_context * ctx, struct ggml_tensor * a, int n_past);
GGML_API struct ggml_tensor * ggml_diag_mask_zero(struct ggml_context * ctx, struct ggml_tensor * a, int n_past);
GGML_API struct ggml_tensor * ggml_diag_mask_zero_inplace(struct ggml_context * ctx, struct ggml_tensor * a, int n_past);
// Copies b into the window of a at byte offset with byte strides nb1..nb3 (each below 2^31).
GGML_API struct ggml_tensor * ggml_set(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                       size_t nb1, size_t nb2, size_t nb3, size_t offset);
GGML_API struct ggml_tensor * ggml_set_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                               size_t nb1, size_t nb2, size_t nb3, size_t offset);
GGML_API struct ggml_tensor * ggml_set_1d(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                          size_t offset);
GGML_API struct ggml_tensor * ggml_set_1d_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                                  size_t offset);
GGML_API struct ggml_tensor * ggml_set_2d(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                          size_t nb1, size_t offset);
GGML_API struct ggml_tensor * ggml_set_2d_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                                  size_t nb1, size_t offset);

// Joining, zero padding and windows.
GGML_API struct ggml_tensor * ggml_concat(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, int dim);
GGML_API struct ggml_tensor * ggml_pad(struct ggml_context * ctx, struct ggml_tensor * a, int p0, int p1, int p2, int p3);
GGML_API struct ggml_tensor * ggml_win_part(struct ggml_context * ctx, struct ggml_tensor * a, int w);
GGML_API struct ggml_tensor * ggml_win_unpart(struct ggml_context * ctx, struct ggml_tensor * a, int w0, int h0, int w);

// Matrix products: result (i, j) of matrix (k, l) is row i of a's matching matrix dotted with row j of b's.
GGML_API struct ggml_tensor * ggml_mul_mat(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
GGML_API void ggml_mul_mat_set_prec(struct ggml_tensor * a, enum ggml_prec prec);
// as: one matrix per expert along dimension 2; ids: per token, the experts to apply.
GGML_API struct ggml_tensor * ggml_mul_mat_id(struct ggml_context * ctx, struct ggml_tensor * as, struct ggml_tensor * b,
                                              struct ggml_tensor * ids);
GGML_API struct ggml_tensor * ggml_out_prod(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);

// Soft-max of each row of a*scale + mask, with ALiBi slopes when max_bias > 0 (which needs a mask).
GGML_API struct ggml_tensor * ggml_soft_max(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_soft_max_inplace(struct ggml_context * ctx, struct ggml_tensor * a);
GGML_API struct ggml_tensor * ggml_soft_max_ext(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * mask,
                                                float scale, float max_bias);
GGML_API struct ggml_tensor * ggml_soft_max_back(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
GGML_API struct ggml_tensor * ggml_soft_max_back_inplace(struct ggml_context * ctx, struct ggml_tensor * a,
                                                         struct ggml_tensor * b);

// Rotary position embedding. b: one I32 position per entry of a's dimension 2; c: optional F32
// frequency factors (at least n_dims/2). Mode bit 0 is refused; mode 4 is the ChatGLM form.
GGML_API struct ggml_tensor * ggml_rope(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, int n_dims,
                                        int mode, int n_ctx);
GGML_API struct ggml_tensor * ggml_rope_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                                int n_dims, int mode, int n_ctx);
GGML_API struct ggml_tensor * ggml_rope_ext(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                            struct ggml_tensor * c, int n_dims, int mode, int n_ctx, int n_ctx_orig,
                                            float freq_base, float freq_scale, float ext_factor, float attn_factor,
                                            float beta_fast, float beta_slow);
GGML_API struct ggml_tensor * ggml_rope_ext_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                                    struct ggml_tensor * c, int n_dims, int mode, int n_ctx, int n_ctx_orig,
                                                    float freq_base, float freq_scale, float ext_factor, float attn_factor,
                                                    float beta_fast, float beta_slow);
GGML_API struct ggml_tensor * ggml_rope_custom(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                               int n_dims, int mode, int n_ctx, int n_ctx_orig, float freq_base,
                                               float freq_scale, float ext_factor, float attn_factor, float beta_fast,
                                               float beta_slow);
GGML_API struct ggml_tensor * ggml_rope_custom_inplace(struct ggml_context * ctx, struct ggml_tensor * a,
                                                       struct ggml_tensor * b, int n_dims, int mode, int n_ctx,
                                                       int n_ctx_orig, float freq_base, float freq_scale, float ext_factor,
                                                       float attn_factor, float beta_fast, float beta_slow);
GGML_API struct ggml_tensor * ggml_rope_xpos_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                                     int n_dims, float base, bool down);
GGML_API struct ggml_tensor * ggml_rope_back(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                             struct ggml_tensor * c, int n_dims, int mode, int n_ctx, int n_ctx_orig,
                                             float freq_base, float freq_scale, float ext_factor, float attn_factor,
                                             float beta_fast, float beta_slow, float xpos_base, bool xpos_down);
// The range of rotated dimensions that the YaRN ramp blends.
GGML_API void ggml_rope_yarn_corr_dims(int n_dims, int n_ctx_orig, float freq_base, float beta_fast, float beta_slow,
                                       float dims[2]);

// Fused attention: softmax(q*k^T*scale + mask)*v per head; the result exchanges heads and queries.
GGML_API struct ggml_tensor * ggml_flash_attn_ext(struct ggml_context * ctx, struct ggml_tensor * q, struct ggml_tensor * k,
                                                  struct ggml_tensor * v, struct ggml_tensor * mask, float scale,
                                                  float max_bias);
GGML_API void ggml_flash_attn_ext_set_prec(struct ggml_tensor * a, enum ggml_prec prec);
// Not available: every call stops.
GGML_API struct ggml_tensor * ggml_flash_attn_back(struct ggml_context * ctx, struct ggml_tensor * q, struct ggml_tensor * k,
                                                   struct ggml_tensor * v, struct ggml_tensor * d, bool masked);

// Image-to-column and convolutions. a is the kernel, b the input: 2-D a {KW, KH, IC, OC}, b {W, H, IC, N};
// 1-D a {K, IC, OC}, b {L, IC, N}.
GGML_API struct ggml_tensor * ggml_im2col(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, int s0,
                                          int s1, int p0, int p1, int d0, int d1, bool is_2D, enum ggml_type dst_type);
GGML_API struct ggml_tensor * ggml_conv_1d(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, int s0,
                                           int p0, int d0);
GGML_API struct ggml_tensor * ggml_conv_1d_ph(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, int s,
                                              int d);
GGML_API struct ggml_tensor * ggml_conv_2d(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, int s0,
                                           int s1, int p0, int p1, int d0, int d1);
GGML_API struct ggml_tensor * ggml_conv_2d_sk_p0(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
GGML_API struct ggml_tensor * ggml_conv_2d_s1_ph(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);
GGML_API struct ggml_tensor * ggml_conv_depthwise_2d(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                                     int s0, int s1, int p0, int p1, int d0, int d1);
GGML_API struct ggml_tensor * ggml_conv_transpose_1d(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                                     int s0, int p0, int d0);
GGML_API struct ggml_tensor * ggml_conv_transpose_2d_p0(struct ggml_context * ctx, struct ggml_tensor * a,
                                                        struct ggml_tensor * b, int stride);

// Pooling and resampling.
GGML_API struct ggml_tensor * ggml_pool_1d(struct ggml_context * ctx, struct ggml_tensor * a, enum ggml_op_pool op, int k0,
                                           int s0, int p0);
GGML_API struct ggml_tensor * ggml_pool_2d(struct ggml_context * ctx, struct ggml_tensor * a, enum ggml_op_pool op, int k0,
                                           int k1, int s0, int s1, float p0, float p1);
GGML_API struct ggml_tensor * ggml_upscale(struct ggml_context * ctx, struct ggml_tensor * a, int scale_factor);
GGML_API struct ggml_tensor * ggml_upscale_ext(struct ggml_context * ctx, struct ggml_tensor * a, int ne0, int ne1, int ne2,
                                               int ne3);

// Generated tensors and sorting.
GGML_API struct ggml_tensor * ggml_arange(struct ggml_context * ctx, float start, float stop, float step);
GGML_API struct ggml_tensor * ggml_timestep_embedding(struct ggml_context * ctx, struct ggml_tensor * timesteps, int dim,
                                                      int max_period);
GGML_API struct ggml_tensor * ggml_argsort(struct ggml_context * ctx, struct ggml_tensor * a, enum ggml_sort_order order);
// The indices of the k largest values of each row, largest first.
GGML_API struct ggml_tensor * ggml_top_k(struct ggml_context * ctx, struct ggml_tensor * a, int k);

// State-space layers.
GGML_API struct ggml_tensor * ggml_ssm_conv(struct ggml_context * ctx, struct ggml_tensor * s, struct ggml_tensor * x,
                                            struct ggml_tensor * c, struct ggml_tensor * sq);
GGML_API struct ggml_tensor * ggml_ssm_scan(struct ggml_context * ctx, struct ggml_tensor * s, struct ggml_tensor * x,
                                            struct ggml_tensor * dt, struct ggml_tensor * A, struct ggml_tensor * B,
                                            struct ggml_tensor * C, struct ggml_tensor * sq);

// Relative positions of windowed image encoders.
GGML_API struct ggml_tensor * ggml_get_rel_pos(struct ggml_context * ctx, struct ggml_tensor * a, int qh, int kh);
GGML_API struct ggml_tensor * ggml_add_rel_pos(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * pw,
                                               struct ggml_tensor * ph);
GGML_API struct ggml_tensor * ggml_add_rel_pos_inplace(struct ggml_context * ctx, struct ggml_tensor * a,
                                                       struct ggml_tensor * pw, struct ggml_tensor * ph);

// Caller functions in the graph. The mapped forms run on one thread; the custom forms on n_tasks
// threads (GGML_N_TASKS_MAX: all of them), each call told its index ith of nth.
typedef void (*ggml_unary_op_f32_t)(const int n, float * dst, const float * a);
typedef void (*ggml_binary_op_f32_t)(const int n, float * dst, const float * a, const float * b);
typedef void (*ggml_custom1_op_f32_t)(struct ggml_tensor * dst, const struct ggml_tensor * a);
typedef void (*ggml_custom2_op_f32_t)(struct ggml_tensor * dst, const struct ggml_tensor * a, const struct ggml_tensor * b);
typedef void (*ggml_custom3_op_f32_t)(struct ggml_tensor * dst, const struct ggml_tensor * a, const struct ggml_tensor * b,
                                      const struct ggml_tensor * c);
typedef void (*ggml_custom1_op_t)(struct ggml_tensor * dst, const struct ggml_tensor * a, int ith, int nth, void * userdata);
typedef void (*ggml_custom2_op_t)(struct ggml_tensor * dst, const struct ggml_tensor * a, const struct ggml_tensor * b,
                                  int ith, int nth, void * userdata);
typedef void (*ggml_custom3_op_t)(struct ggml_tensor * dst, const struct ggml_tensor * a, const struct ggml_tensor * b,
                                  const struct ggml_tensor * c, int ith, int nth, void * userdata);

GGML_API struct ggml_tensor * ggml_map_unary_f32(struct ggml_context * ctx, struct ggml_tensor * a, ggml_unary_op_f32_t fun);
GGML_API struct ggml_tensor * ggml_map_unary_inplace_f32(struct ggml_context * ctx, struct ggml_tensor * a,
                                                         ggml_unary_op_f32_t fun);
GGML_API struct ggml_tensor * ggml_map_binary_f32(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                                  ggml_binary_op_f32_t fun);
GGML_API struct ggml_tensor * ggml_map_binary_inplace_f32(struct ggml_context * ctx, struct ggml_tensor * a,
                                                          struct ggml_tensor * b, ggml_binary_op_f32_t fun);
GGML_API struct ggml_tensor * ggml_map_custom1_f32(struct ggml_context * ctx, struct ggml_tensor * a,
                                                   ggml_custom1_op_f32_t fun);
GGML_API struct ggml_tensor * ggml_map_custom1_inplace_f32(struct ggml_context * ctx, struct ggml_tensor * a,
                                                           ggml_custom1_op_f32_t fun);
GGML_API struct ggml_tensor * ggml_map_custom2_f32(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                                   ggml_custom2_op_f32_t fun);
GGML_API struct ggml_tensor * ggml_map_custom2_inplace_f32(struct ggml_context * ctx, struct ggml_tensor * a,
                                                           struct ggml_tensor * b, ggml_custom2_op_f32_t fun);
GGML_API struct ggml_tensor * ggml_map_custom3_f32(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                                   struct ggml_tensor * c, ggml_custom3_op_f32_t fun);
GGML_API struct ggml_tensor * ggml_map_custom3_inplace_f32(struct ggml_context * ctx, struct ggml_tensor * a,
                                                           struct ggml_tensor * b, struct ggml_tensor * c,
                                                           ggml_custom3_op_f32_t fun);
GGML_API struct ggml_tensor * ggml_map_custom1(struct ggml_context * ctx, struct ggml_tensor * a, ggml_custom1_op_t fun,
                                               int n_tasks, void * userdata);
GGML_API struct ggml_tensor * ggml_map_custom1_inplace(struct ggml_context * ctx, struct ggml_tensor * a,
                                                       ggml_custom1_op_t fun, int n_tasks, void * userdata);
GGML_API struct ggml_tensor * ggml_map_custom2(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                               ggml_custom2_op_t fun, int n_tasks, void * userdata);
GGML_API struct ggml_tensor * ggml_map_custom2_inplace(struct ggml_context * ctx, struct ggml_tensor * a,
                                                       struct ggml_tensor * b, ggml_custom2_op_t fun, int n_tasks,
                                                       void * userdata);
GGML_API struct ggml_tensor * ggml_map_custom3(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                               struct ggml_tensor * c, ggml_custom3_op_t fun, int n_tasks, void * userdata);
GGML_API struct ggml_tensor * ggml_map_custom3_inplace(struct ggml_context * ctx, struct ggml_tensor * a,
                                                       struct ggml_tensor * b, struct ggml_tensor * c, ggml_custom3_op_t fun,
                                                       int n_tasks, void * userdata);

// Losses. a: logits, b: target probabilities; the loss is one element of a's type.
GGML_API struct ggml_tensor * ggml_cross_entropy_loss(struct ggml_context * ctx, struct ggml_tensor * a,
                                                      struct ggml_tensor * b);
// c: the gradient of the loss (a scalar).
GGML_API struct ggml_tensor * ggml_cross_entropy_loss_back(struct ggml_context * ctx, struct ggml_tensor * a,
                                                           struct ggml_tensor * b, struct ggml_tensor * c);

// Marks tensor as trainable and gives it a gradient named "<name> (grad)". Call it before building
// the expressions that use the tensor: their gradients are decided when they are built.
GGML_API void ggml_set_param(struct ggml_context * ctx, struct ggml_tensor * tensor);


// ---- automatic differentiation, graph export and printing, optimisers ----

// Reverse-mode differentiation. gf must have been built with gradient slots from tensors marked
// with ggml_set_param; every new node goes into ctx. gb receives the gradients of the parameters
// (make it a ggml_graph_dup of gf first to compute the forward values as well). keep: give every
// node a fresh gradient first, leaving the gradient tensors attached at construction untouched.
GGML_API void ggml_build_backward_expand(struct ggml_context * ctx, struct ggml_cgraph * gf, struct ggml_cgraph * gb,
                                         bool keep);
// As above, but the backward nodes recompute the forward values they read from the checkpoints
// (and parameters and leaves) instead of holding every one. gb_tmp is scratch with room for gf and
// its plain backward expansion.
GGML_API void ggml_build_backward_gradient_checkpointing(struct ggml_context * ctx, struct ggml_cgraph * gf,
                                                         struct ggml_cgraph * gb, struct ggml_cgraph * gb_tmp,
                                                         struct ggml_tensor ** checkpoints, int n_checkpoints);

// The first leaf, then the first node, named name; NULL when none is.
GGML_API struct ggml_tensor * ggml_graph_get_tensor(const struct ggml_cgraph * cgraph, const char * name);
// Writes the graph with its leaf data (magic GGML_FILE_MAGIC, version 1) and prints its tensors.
GGML_API void ggml_graph_export(const struct ggml_cgraph * cgraph, const char * fname);
// Rebuilds an exported graph: leaves point into *ctx_data (a copy of the file), nodes live in
// *ctx_eval. NULL with a message for a file that cannot be read or is not a sound export; the
// contexts created by then are stored and belong to the caller.
GGML_API struct ggml_cgraph * ggml_graph_import(const char * fname, struct ggml_context ** ctx_data,
                                                struct ggml_context ** ctx_eval);
// Lists nodes (with their timings) and leaves on standard output.
GGML_API void ggml_graph_print(const struct ggml_cgraph * cgraph);
// Draws gb in the Graphviz dot language; gf (may be NULL) tells forward nodes from backward ones.
GGML_API void ggml_graph_dump_dot(const struct ggml_cgraph * gb, const struct ggml_cgraph * gf, const char * filename);

// Optimisers: Adam and L-BFGS over the parameters of a scalar loss, evaluated on the CPU.
enum ggml_opt_type {
    GGML_OPT_TYPE_ADAM  = 0,
    GGML_OPT_TYPE_LBFGS = 1,
};

enum ggml_linesearch {
    GGML_LINESEARCH_ARMIJO       = 0, // sufficient decrease only
    GGML_LINESEARCH_WOLFE        = 1, // and curvature
    GGML_LINESEARCH_STRONG_WOLFE = 2, // and strong curvature
};

// Code 4 is unused. The negative codes are the L-BFGS line search's and end the call.
enum ggml_opt_result {
    GGML_OPT_RESULT_OK            = 0, // converged by one of the tests, or nothing to do
    GGML_OPT_RESULT_NOT_CONVERGED = 1, // iteration limit reached
    GGML_OPT_RESULT_NO_CONTEXT    = 2, // ggml_opt could not create its own context
    GGML_OPT_RESULT_INVALID_WOLFE = 3, // Wolfe search with wolfe <= ftol or wolfe >= 1
    GGML_OPT_RESULT_CANCEL        = 5, // the callback asked to stop

    GGML_LINESEARCH_FAIL               = -128, // not a descent direction
    GGML_LINESEARCH_MINIMUM_STEP       = -127,
    GGML_LINESEARCH_MAXIMUM_STEP       = -126,
    GGML_LINESEARCH_MAXIMUM_ITERATIONS = -125,
    GGML_LINESEARCH_INVALID_PARAMETERS = -124, // the step was not positive
};

// Called before every evaluation of a step: sched is Adam's live schedule multiplier (L-BFGS
// passes a fresh 0 and ignores it); setting *cancel stops the run.
typedef void (*ggml_opt_callback)(void * data, int accum_step, float * sched, bool * cancel);

struct ggml_opt_params {
    enum ggml_opt_type type;

    size_t graph_size; // node capacity of the graphs ggml_opt_resume builds

    int n_threads;

    int   past;  // window of the delta-based convergence test, 0 off
    float delta; // its tolerance

    int max_no_improvement; // iterations without a new best loss before stopping, 0 off

    bool print_forward_graph;  // print and draw ("opt-forward.dot") after the run
    bool print_backward_graph; // the same for the backward graph ("opt-backward.dot")

    int n_gradient_accumulation; // evaluations averaged per step (below 1 counts as 1)

    struct {
        int   n_iter;
        float sched;          // schedule multiplier of the learning rate and of the decay
        float decay;          // weight decay, 0 off
        int   decay_min_ndim; // parameters of fewer dimensions get no decay
        float alpha;          // learning rate
        float beta1;
        float beta2;
        float eps;   // added to the root of the second moment
        float eps_f; // relative loss-change tolerance
        float eps_g; // stored, read by nothing
        float gclip; // gradient-norm clipping threshold, 0 off
    } adam;

    struct {
        int   m;      // stored correction pairs
        int   n_iter; // iteration limit, 0 none
        int   max_linesearch;
        float eps;  // gradient-norm convergence tolerance
        float ftol; // sufficient-decrease coefficient
        float wolfe;
        float min_step;
        float max_step;
        enum ggml_linesearch linesearch;
    } lbfgs;
};

// The optimiser state: survives between calls so that a run can be resumed.
struct ggml_opt_context {
    struct ggml_context * ctx; // holds the state tensors
    struct ggml_opt_params params;

    int     iter;
    int64_t nx; // parameter elements

    bool just_initialized;

    float loss_before;
    float loss_after;

    struct {
        struct ggml_tensor * g;  // accumulated gradient
        struct ggml_tensor * m;  // first moments
        struct ggml_tensor * v;  // second moments
        struct ggml_tensor * pf; // past losses, or NULL
        float fx_best;
        float fx_prev;
        int   n_no_improvement;
    } adam;

    struct {
        struct ggml_tensor * x;    // parameters
        struct ggml_tensor * xp;   // previous parameters
        struct ggml_tensor * g;    // gradient
        struct ggml_tensor * gp;   // previous gradient
        struct ggml_tensor * d;    // search direction
        struct ggml_tensor * pf;   // past losses, or NULL
        struct ggml_tensor * lmal; // m: alpha of each stored pair
        struct ggml_tensor * lmys; // m: y.s of each stored pair
        struct ggml_tensor * lms;  // nx x m: the stored s vectors, one row per pair
        struct ggml_tensor * lmy;  // nx x m: the stored y vectors
        float fx_best;
        float step;
        int   j;
        int   k;
        int   end;
        int   n_no_improvement;
    } lbfgs;
};

GGML_API struct ggml_opt_params ggml_opt_default_params(enum ggml_opt_type type);
// Prepares opt for nx parameter elements; with ctx NULL it creates the state's own context, which
// the caller releases with ggml_free(opt->ctx).
GGML_API void ggml_opt_init(struct ggml_context * ctx, struct ggml_opt_context * opt, struct ggml_opt_params params,
                            int64_t nx);
// A complete run with a fresh state; ctx NULL: the run uses (and frees) a 16 MiB context of its own.
GGML_API enum ggml_opt_result ggml_opt(struct ggml_context * ctx, struct ggml_opt_params params, struct ggml_tensor * f);
// Continues with the state opt, building f's graphs in ctx.
GGML_API enum ggml_opt_result ggml_opt_resume(struct ggml_context * ctx, struct ggml_opt_context * opt,
                                              struct ggml_tensor * f);
// Continues with the caller's forward graph gf and its backward graph gb; callback may be NULL.
GGML_API enum ggml_opt_result ggml_opt_resume_g(struct ggml_context * ctx, struct ggml_opt_context * opt,
                                                struct ggml_tensor * f, struct ggml_cgraph * gf,
                                                struct ggml_cgraph * gb, ggml_opt_callback callback,
                                                void * callback_data);

#ifdef __cplusplus
}
#endif

// The other flat interfaces of the tensor library.
#include "ggml-cpu.h"
#include "gguf.h"
