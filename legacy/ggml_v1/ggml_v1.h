// The first-generation tensor library, kept for the oldest GPT-J and GPT-2 files: a small CPU-only
// library of tensors in caller-sized arenas, operation graphs with automatic differentiation and
// per-call worker threads. It shares no code or state with ggml/ or the v3 library: its own
// records, seven element types (the 4-bit ones first), tables, executor and kernels, under the
// ggml_v1_ prefix. Its layouts and rounding are those the old engines were written against.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define GGML_V1_MAX_DIMS     4
#define GGML_V1_MAX_NODES    4096
#define GGML_V1_MAX_OPT      4
#define GGML_V1_MAX_CONTEXTS 64
#define GGML_V1_MEM_ALIGN    16

// A broken invariant: "GGML_V1_ASSERT: file:line: condition" on stderr, then abort (no backtrace).
#define GGML_V1_ASSERT(x)                                   \
    do {                                                    \
        if (!(x)) {                                         \
            ggml_v1_abort_assert(__FILE__, __LINE__, #x);   \
        }                                                   \
    } while (0)

__attribute__((noreturn)) void ggml_v1_abort_assert(const char * file, int line, const char * cond);

typedef uint16_t ggml_v1_fp16_t;

enum ggml_v1_type {
    GGML_V1_TYPE_Q4_0,
    GGML_V1_TYPE_Q4_1,
    GGML_V1_TYPE_I8,
    GGML_V1_TYPE_I16,
    GGML_V1_TYPE_I32,
    GGML_V1_TYPE_F16,
    GGML_V1_TYPE_F32,
    GGML_V1_TYPE_COUNT,
};

enum ggml_v1_op {
    GGML_V1_OP_NONE = 0,
    GGML_V1_OP_DUP,
    GGML_V1_OP_ADD,
    GGML_V1_OP_SUB,
    GGML_V1_OP_MUL,
    GGML_V1_OP_DIV,
    GGML_V1_OP_SQR,
    GGML_V1_OP_SQRT,
    GGML_V1_OP_SUM,
    GGML_V1_OP_MEAN,
    GGML_V1_OP_REPEAT,
    GGML_V1_OP_ABS,
    GGML_V1_OP_SGN,
    GGML_V1_OP_NEG,
    GGML_V1_OP_STEP,
    GGML_V1_OP_RELU,
    GGML_V1_OP_GELU,
    GGML_V1_OP_NORM,
    GGML_V1_OP_MUL_MAT,
    GGML_V1_OP_SCALE,
    GGML_V1_OP_CPY,
    GGML_V1_OP_RESHAPE,
    GGML_V1_OP_VIEW,
    GGML_V1_OP_PERMUTE,
    GGML_V1_OP_TRANSPOSE,
    GGML_V1_OP_GET_ROWS,
    GGML_V1_OP_DIAG_MASK_INF,
    GGML_V1_OP_SOFT_MAX,
    GGML_V1_OP_ROPE,
    GGML_V1_OP_CONV_1D_1S,
    GGML_V1_OP_CONV_1D_2S,
    GGML_V1_OP_FLASH_ATTN,
    GGML_V1_OP_FLASH_FF,
    GGML_V1_OP_COUNT,
};

// Arena object header; objects lie back to back (header, payload, next header).
struct ggml_v1_object {
    size_t                  offs; // arena offset of the payload
    size_t                  size; // payload bytes
    struct ggml_v1_object * next;
    char                    padding[8]; // keeps payloads 16-byte aligned
};

struct ggml_v1_tensor {
    enum ggml_v1_type type;
    int32_t           n_dims;
    int32_t           ne[GGML_V1_MAX_DIMS]; // elements per dimension; unused dimensions hold 1
    size_t            nb[GGML_V1_MAX_DIMS]; // byte stride per dimension
    enum ggml_v1_op   op;
    bool              is_param;
    struct ggml_v1_tensor * grad;
    struct ggml_v1_tensor * src0;
    struct ggml_v1_tensor * src1;
    struct ggml_v1_tensor * opt[GGML_V1_MAX_OPT];
    int32_t n_tasks;
    int32_t perf_runs;
    int64_t perf_cycles;
    int64_t perf_time_us;
    void *  data;
    char    padding[8]; // owned data right after the record stays 16-byte aligned
};

struct ggml_v1_scratch {
    size_t offs; // next free byte
    size_t size;
    void * data; // NULL: no scratch buffer
};

struct ggml_v1_context {
    size_t                  mem_size;
    void *                  mem_buffer;
    bool                    mem_buffer_owned;
    int32_t                 n_objects;
    struct ggml_v1_object * objects_begin;
    struct ggml_v1_object * objects_end;
    struct ggml_v1_scratch  scratch;
    struct ggml_v1_scratch  scratch_save; // scratch parked while a one-element constant is made
};

struct ggml_v1_init_params {
    size_t mem_size;
    void * mem_buffer; // NULL: the library allocates mem_size bytes
};

// ---------------------------------------------------------------------------------------------
// Types, sizes and conversion

extern const int32_t GGML_V1_BLCK_SIZE[GGML_V1_TYPE_COUNT];
extern const size_t  GGML_V1_TYPE_SIZE[GGML_V1_TYPE_COUNT];

// Filled by the first ggml_v1_init: every half pattern's value, GELU and exp looked up by half.
extern float          ggml_v1_table_f32_f16[1 << 16];
extern ggml_v1_fp16_t ggml_v1_table_gelu_f16[1 << 16];
extern ggml_v1_fp16_t ggml_v1_table_exp_f16[1 << 16];

float          ggml_v1_fp16_to_fp32(ggml_v1_fp16_t h);
ggml_v1_fp16_t ggml_v1_fp32_to_fp16(float x);

int    ggml_v1_blck_size(enum ggml_v1_type type);
size_t ggml_v1_type_size(enum ggml_v1_type type);
float  ggml_v1_type_sizef(enum ggml_v1_type type);

size_t  ggml_v1_element_size(const struct ggml_v1_tensor * tensor);
int32_t ggml_v1_nelements(const struct ggml_v1_tensor * tensor);
int32_t ggml_v1_nrows(const struct ggml_v1_tensor * tensor);
size_t  ggml_v1_nbytes(const struct ggml_v1_tensor * tensor);

// ---------------------------------------------------------------------------------------------
// Contexts and tensors

struct ggml_v1_context * ggml_v1_init(struct ggml_v1_init_params params);
void                     ggml_v1_free(struct ggml_v1_context * ctx);
size_t                   ggml_v1_used_mem(const struct ggml_v1_context * ctx);
size_t                   ggml_v1_set_scratch(struct ggml_v1_context * ctx, struct ggml_v1_scratch scratch);

// Each returns NULL (with a message on stdout) when the arena or the scratch buffer is full.
struct ggml_v1_tensor * ggml_v1_new_tensor_impl(struct ggml_v1_context * ctx, enum ggml_v1_type type, int n_dims,
                                                const int32_t * ne, void * data);
struct ggml_v1_tensor * ggml_v1_new_tensor(struct ggml_v1_context * ctx, enum ggml_v1_type type, int n_dims,
                                           const int32_t * ne);
struct ggml_v1_tensor * ggml_v1_new_tensor_1d(struct ggml_v1_context * ctx, enum ggml_v1_type type, int32_t ne0);
struct ggml_v1_tensor * ggml_v1_new_tensor_2d(struct ggml_v1_context * ctx, enum ggml_v1_type type, int32_t ne0,
                                              int32_t ne1);
struct ggml_v1_tensor * ggml_v1_new_tensor_3d(struct ggml_v1_context * ctx, enum ggml_v1_type type, int32_t ne0,
                                              int32_t ne1, int32_t ne2);
struct ggml_v1_tensor * ggml_v1_new_tensor_4d(struct ggml_v1_context * ctx, enum ggml_v1_type type, int32_t ne0,
                                              int32_t ne1, int32_t ne2, int32_t ne3);
struct ggml_v1_tensor * ggml_v1_new_i32(struct ggml_v1_context * ctx, int32_t value);
struct ggml_v1_tensor * ggml_v1_new_f32(struct ggml_v1_context * ctx, float value);
struct ggml_v1_tensor * ggml_v1_dup_tensor(struct ggml_v1_context * ctx, const struct ggml_v1_tensor * src);
struct ggml_v1_tensor * ggml_v1_view_tensor(struct ggml_v1_context * ctx, const struct ggml_v1_tensor * src);

// ---------------------------------------------------------------------------------------------
// Element access (flat index in steps of nb[0]; no bounds check)

struct ggml_v1_tensor * ggml_v1_set_zero(struct ggml_v1_tensor * tensor);
struct ggml_v1_tensor * ggml_v1_set_i32(struct ggml_v1_tensor * tensor, int32_t value);
struct ggml_v1_tensor * ggml_v1_set_f32(struct ggml_v1_tensor * tensor, float value);

int32_t ggml_v1_get_i32_1d(const struct ggml_v1_tensor * tensor, int i);
void    ggml_v1_set_i32_1d(const struct ggml_v1_tensor * tensor, int i, int32_t value);
float   ggml_v1_get_f32_1d(const struct ggml_v1_tensor * tensor, int i);
void    ggml_v1_set_f32_1d(const struct ggml_v1_tensor * tensor, int i, float value);

void *  ggml_v1_get_data(const struct ggml_v1_tensor * tensor);
float * ggml_v1_get_data_f32(const struct ggml_v1_tensor * tensor);

// ---------------------------------------------------------------------------------------------
// Timers and diagnostics

void    ggml_v1_time_init(void);
int64_t ggml_v1_time_ms(void);
int64_t ggml_v1_time_us(void);
int64_t ggml_v1_cycles(void);
int64_t ggml_v1_cycles_per_ms(void);

void ggml_v1_print_object(const struct ggml_v1_object * obj);
void ggml_v1_print_objects(const struct ggml_v1_context * ctx);

#ifdef __cplusplus
}
#endif
