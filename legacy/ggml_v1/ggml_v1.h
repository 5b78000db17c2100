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

enum ggml_v1_type : int32_t {
    GGML_V1_TYPE_Q4_0,
    GGML_V1_TYPE_Q4_1,
    GGML_V1_TYPE_I8,
    GGML_V1_TYPE_I16,
    GGML_V1_TYPE_I32,
    GGML_V1_TYPE_F16,
    GGML_V1_TYPE_F32,
    GGML_V1_TYPE_COUNT,
};

enum ggml_v1_op : int32_t {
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

// ---------------------------------------------------------------------------------------------
// Operations and graphs

extern const char * const GGML_V1_OP_LABEL[GGML_V1_OP_COUNT];
extern const char * const GGML_V1_OP_SYMBOL[GGML_V1_OP_COUNT];

// A caller-held, fixed-size graph: nodes in execution order (each after all its sources), the
// gradient each node had when it was added, and the leafs (inputs and constants).
struct ggml_v1_cgraph {
    int32_t n_nodes;
    int32_t n_leafs;
    int32_t n_threads;
    size_t                  work_size;
    struct ggml_v1_tensor * work;
    struct ggml_v1_tensor * nodes[GGML_V1_MAX_NODES];
    struct ggml_v1_tensor * grads[GGML_V1_MAX_NODES];
    struct ggml_v1_tensor * leafs[GGML_V1_MAX_NODES];
    int32_t perf_runs;
    int64_t perf_cycles;
    int64_t perf_time_us;
};

bool ggml_v1_are_same_shape(const struct ggml_v1_tensor * a, const struct ggml_v1_tensor * b);
bool ggml_v1_can_repeat(const struct ggml_v1_tensor * a, const struct ggml_v1_tensor * b);
bool ggml_v1_can_mul_mat(const struct ggml_v1_tensor * a, const struct ggml_v1_tensor * b);
bool ggml_v1_is_scalar(const struct ggml_v1_tensor * tensor);
bool ggml_v1_is_vector(const struct ggml_v1_tensor * tensor);
bool ggml_v1_is_matrix(const struct ggml_v1_tensor * tensor);
bool ggml_v1_is_contiguous(const struct ggml_v1_tensor * tensor);
bool ggml_v1_is_padded_1d(const struct ggml_v1_tensor * tensor);

// Element-wise operations: plain (a new result), _inplace (a view of a, no gradient) and _impl.
#define GGML_V1_DECLARE_BINARY(name)                                                                           \
    struct ggml_v1_tensor * ggml_v1_##name(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a,          \
                                           struct ggml_v1_tensor * b);                                        \
    struct ggml_v1_tensor * ggml_v1_##name##_inplace(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a,\
                                                     struct ggml_v1_tensor * b);                              \
    struct ggml_v1_tensor * ggml_v1_##name##_impl(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a,   \
                                                  struct ggml_v1_tensor * b, bool inplace);
#define GGML_V1_DECLARE_UNARY(name)                                                                            \
    struct ggml_v1_tensor * ggml_v1_##name(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);         \
    struct ggml_v1_tensor * ggml_v1_##name##_inplace(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);

GGML_V1_DECLARE_BINARY(add)
GGML_V1_DECLARE_BINARY(sub)
GGML_V1_DECLARE_BINARY(mul)
GGML_V1_DECLARE_BINARY(div)
GGML_V1_DECLARE_UNARY(dup)
GGML_V1_DECLARE_UNARY(sqr)
GGML_V1_DECLARE_UNARY(sqrt)
GGML_V1_DECLARE_UNARY(abs)
GGML_V1_DECLARE_UNARY(sgn)
GGML_V1_DECLARE_UNARY(neg)
GGML_V1_DECLARE_UNARY(step)
GGML_V1_DECLARE_UNARY(relu)
GGML_V1_DECLARE_UNARY(gelu)
GGML_V1_DECLARE_UNARY(norm)

struct ggml_v1_tensor * ggml_v1_sum(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
struct ggml_v1_tensor * ggml_v1_mean(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
struct ggml_v1_tensor * ggml_v1_repeat(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b);
struct ggml_v1_tensor * ggml_v1_mul_mat(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b);
// SCALE and CPY return views in both variants: the computation writes a's (b's) own data.
struct ggml_v1_tensor * ggml_v1_scale(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b);
struct ggml_v1_tensor * ggml_v1_scale_inplace(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a,
                                              struct ggml_v1_tensor * b);
struct ggml_v1_tensor * ggml_v1_scale_impl(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a,
                                           struct ggml_v1_tensor * b, bool inplace);
struct ggml_v1_tensor * ggml_v1_cpy(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b);
struct ggml_v1_tensor * ggml_v1_cpy_inplace(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a,
                                            struct ggml_v1_tensor * b);
struct ggml_v1_tensor * ggml_v1_cpy_impl(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a,
                                         struct ggml_v1_tensor * b, bool inplace);
struct ggml_v1_tensor * ggml_v1_reshape(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b);
struct ggml_v1_tensor * ggml_v1_reshape_2d(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, int32_t ne0, int32_t ne1);
struct ggml_v1_tensor * ggml_v1_reshape_3d(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, int32_t ne0, int32_t ne1,
                                           int32_t ne2);
// Offsets are in bytes.
struct ggml_v1_tensor * ggml_v1_view_1d(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, int32_t ne0, size_t offset);
struct ggml_v1_tensor * ggml_v1_view_2d(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, int32_t ne0, int32_t ne1,
                                        size_t nb1, size_t offset);
struct ggml_v1_tensor * ggml_v1_permute(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, int axis0, int axis1,
                                        int axis2, int axis3);
struct ggml_v1_tensor * ggml_v1_transpose(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
struct ggml_v1_tensor * ggml_v1_get_rows(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, struct ggml_v1_tensor * b);
struct ggml_v1_tensor * ggml_v1_diag_mask_inf(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, int n_past);
struct ggml_v1_tensor * ggml_v1_soft_max(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a);
struct ggml_v1_tensor * ggml_v1_rope(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a, int n_past, int n_dims,
                                     int mode);
struct ggml_v1_tensor * ggml_v1_conv_1d_1s(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a,
                                           struct ggml_v1_tensor * b);
struct ggml_v1_tensor * ggml_v1_conv_1d_2s(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a,
                                           struct ggml_v1_tensor * b);
struct ggml_v1_tensor * ggml_v1_flash_attn(struct ggml_v1_context * ctx, struct ggml_v1_tensor * q,
                                           struct ggml_v1_tensor * k, struct ggml_v1_tensor * v, bool masked);
struct ggml_v1_tensor * ggml_v1_flash_ff(struct ggml_v1_context * ctx, struct ggml_v1_tensor * a,
                                         struct ggml_v1_tensor * b0, struct ggml_v1_tensor * b1,
                                         struct ggml_v1_tensor * c0, struct ggml_v1_tensor * c1);

// Marks an optimisation parameter and gives it a gradient.
void ggml_v1_set_param(struct ggml_v1_context * ctx, struct ggml_v1_tensor * tensor);

void                  ggml_v1_build_forward_expand(struct ggml_v1_cgraph * cgraph, struct ggml_v1_tensor * tensor);
struct ggml_v1_cgraph ggml_v1_build_forward(struct ggml_v1_tensor * tensor);
struct ggml_v1_cgraph ggml_v1_build_backward(struct ggml_v1_context * ctx, struct ggml_v1_cgraph * gf, bool keep);

// ---------------------------------------------------------------------------------------------
// Execution

enum ggml_v1_task_type {
    GGML_V1_TASK_INIT = 0,
    GGML_V1_TASK_COMPUTE,
    GGML_V1_TASK_FINALIZE,
};

// What every kernel receives: the phase, this thread's share and the graph's work buffer.
struct ggml_v1_compute_params {
    enum ggml_v1_task_type type;
    int32_t                ith; // 0 .. nth - 1; the calling thread is 0
    int32_t                nth;
    size_t                 wsize; // 0 when the graph has no work buffer
    void *                 wdata;
};

// Computes the nodes in order on n_threads threads (0 or less: 8), started and joined per call.
void ggml_v1_graph_compute(struct ggml_v1_context * ctx, struct ggml_v1_cgraph * cgraph);
void ggml_v1_compute_forward(const struct ggml_v1_compute_params * params, struct ggml_v1_tensor * tensor);
void ggml_v1_graph_reset(struct ggml_v1_cgraph * cgraph);
void ggml_v1_graph_print(const struct ggml_v1_cgraph * cgraph);
void ggml_v1_graph_dump_dot(const struct ggml_v1_cgraph * gb, const struct ggml_v1_cgraph * gf, const char * filename);

int ggml_v1_cpu_has_avx(void);
int ggml_v1_cpu_has_avx2(void);
int ggml_v1_cpu_has_avx512(void);
int ggml_v1_cpu_has_fma(void);
int ggml_v1_cpu_has_neon(void);
int ggml_v1_cpu_has_arm_fma(void);
int ggml_v1_cpu_has_f16c(void);
int ggml_v1_cpu_has_fp16_va(void);
int ggml_v1_cpu_has_wasm_simd(void);
int ggml_v1_cpu_has_blas(void);
int ggml_v1_cpu_has_sse3(void);
int ggml_v1_cpu_has_vsx(void);

// ---------------------------------------------------------------------------------------------
// Optimisers (exported: nothing inside the library calls them)

#define GGML_V1_API __attribute__((visibility("default")))
#define GGML_V1_MAX_PARAMS 16

enum ggml_v1_opt_type : int32_t {
    GGML_V1_OPT_ADAM,
    GGML_V1_OPT_LBFGS,
};

// 2 is accepted as well and runs as WOLFE.
enum ggml_v1_linesearch : int32_t {
    GGML_V1_LINESEARCH_ARMIJO = 0,
    GGML_V1_LINESEARCH_WOLFE  = 1,
};

enum ggml_v1_opt_result : int32_t {
    GGML_V1_OPT_OK = 0,
    GGML_V1_OPT_NOT_CONVERGED,
    GGML_V1_OPT_NO_CONTEXT,
    GGML_V1_OPT_BAD_CURVATURE,

    GGML_V1_LINESEARCH_NOT_DESCENT = -128,
    GGML_V1_LINESEARCH_STEP_TOO_SMALL,
    GGML_V1_LINESEARCH_STEP_TOO_LARGE,
    GGML_V1_LINESEARCH_TOO_MANY_TRIALS,
    GGML_V1_LINESEARCH_BAD_STEP,
};

struct ggml_v1_opt_params {
    enum ggml_v1_opt_type type;
    int32_t               n_threads;
    int32_t               past_window; // past values kept for the delta test; 0: off
    float                 past_delta;
    int32_t               max_stall; // iterations without a new best value; 0 or less: off
    bool                  dump_forward_graph;
    bool                  dump_backward_graph;
    int32_t               adam_iterations;
    float                 adam_alpha;
    float                 adam_beta1;
    float                 adam_beta2;
    float                 adam_eps;
    float                 adam_rel_tol;
    float                 adam_grad_tol; // carried, not read
    int32_t               lbfgs_history;
    int32_t               lbfgs_iterations; // 0: no limit
    int32_t               lbfgs_max_trials;
    float                 lbfgs_grad_tol;
    float                 lbfgs_decrease;
    float                 lbfgs_curvature;
    float                 lbfgs_min_step;
    float                 lbfgs_max_step;
    enum ggml_v1_linesearch lbfgs_linesearch;
};

GGML_V1_API struct ggml_v1_opt_params ggml_v1_opt_default_params(enum ggml_v1_opt_type type);
// Minimises element 0 of f over the tensors marked with ggml_v1_set_param. ctx may be NULL (a
// 16 MiB context of the call's own is used).
GGML_V1_API enum ggml_v1_opt_result ggml_v1_opt(struct ggml_v1_context * ctx, struct ggml_v1_opt_params params,
                                                struct ggml_v1_tensor * f);

#ifdef __cplusplus
}
#endif
