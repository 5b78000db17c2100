// Internals of the v3 tensor library shared by its own files: the context record, arena objects,
// tensor creation, the op phase flags and op-parameter access. Nothing here leaves libqlfn.
#pragma once

#include "ggml_v3.h"

#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ggml_v3_context {
    size_t mem_size;
    void * mem_buffer;
    bool   mem_buffer_owned;
    bool   no_alloc;
    bool   no_alloc_save; // no_alloc while a scalar constant is made

    int n_objects; // tensors only

    struct ggml_v3_object * objects_begin;
    struct ggml_v3_object * objects_end;

    struct ggml_v3_scratch scratch;
    struct ggml_v3_scratch scratch_save; // scratch while a scalar constant is made
};

struct ggml_v3_context_container {
    bool used;
    struct ggml_v3_context context;
};

struct ggml_v3_numa_node {
    uint32_t cpus[GGML_V3_NUMA_MAX_CPUS];
    uint32_t n_cpus;
};

struct ggml_v3_numa_nodes {
    struct ggml_v3_numa_node nodes[GGML_V3_NUMA_MAX_NODES];
    uint32_t                 n_nodes;
    uint32_t                 total_cpus;
};

// Process-wide: the context slots and the NUMA layout, zeroed by the first ggml_v3_init.
struct ggml_v3_state {
    struct ggml_v3_context_container contexts[GGML_V3_MAX_CONTEXTS];
    struct ggml_v3_numa_nodes        numa;
};

extern struct ggml_v3_state g_ggml_v3_state;

// Appends an object of `size` payload bytes (rounded up to 16); NULL with a message when full.
struct ggml_v3_object * ggml_v3_new_object(struct ggml_v3_context * ctx, enum ggml_v3_object_type type, size_t size);

// Every tensor and view is made here; a view of a view is folded onto the owner of the memory.
struct ggml_v3_tensor * ggml_v3_new_tensor_impl(struct ggml_v3_context * ctx, enum ggml_v3_type type, int n_dims,
                                                const int64_t * ne, struct ggml_v3_tensor * view_src,
                                                size_t view_offs);

void * ggml_v3_aligned_malloc(size_t size);

// Indexed by type value (type-traits.c); ggml_v3_internal_get_type_traits returns a checked copy.
extern const ggml_v3_type_traits_t ggml_v3_type_traits_table[GGML_V3_TYPE_COUNT];

// Which ops have an INIT and which a FINALIZE phase; filled by the first ggml_v3_init.
extern bool ggml_v3_op_has_init[GGML_V3_OP_COUNT];
extern bool ggml_v3_op_has_finalize[GGML_V3_OP_COUNT];

// Half-precision lookup tables of the activation kernels, indexed by an fp16 bit pattern.
extern ggml_v3_fp16_t ggml_v3_table_gelu_f16[1 << 16];
extern ggml_v3_fp16_t ggml_v3_table_gelu_quick_f16[1 << 16];
extern ggml_v3_fp16_t ggml_v3_table_silu_f16[1 << 16];
extern ggml_v3_fp16_t ggml_v3_table_exp_f16[1 << 16];

// The GPU path's start and its hook into the executor (cuda/, or the stand-in cuda-absent.cpp).
void ggml_v3_init_cublas(void);
bool ggml_v3_cuda_compute_forward(struct ggml_v3_compute_params * params, struct ggml_v3_tensor * tensor);

// Plans the task count of a node; runs one phase of one node on the CPU.
int  ggml_v3_get_n_tasks(struct ggml_v3_tensor * node, int n_threads);
void ggml_v3_compute_forward(struct ggml_v3_compute_params * params, struct ggml_v3_tensor * tensor);

// Why an imported node (its op, type, extents, strides, parameters and sources) breaks the rules its
// operation's constructor and kernel keep, or NULL when it keeps them.
const char * ggml_v3_check_imported_node(const struct ggml_v3_tensor * node);

// ACC with the in-place choice as an argument; the backward pass calls it directly.
struct ggml_v3_tensor * ggml_v3_acc_impl(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                         struct ggml_v3_tensor * b, size_t nb1, size_t nb2, size_t nb3, size_t offset,
                                         bool inplace);

// A ROPE node with every parameter word given, xPos included; the backward pass builds the
// inverse of ROPE_BACK with it.
struct ggml_v3_tensor * ggml_v3_rope_impl(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                          struct ggml_v3_tensor * b, int n_dims, int mode, int n_ctx, int n_orig_ctx,
                                          float freq_base, float freq_scale, float ext_factor, float attn_factor,
                                          float beta_fast, float beta_slow, float xpos_base, bool xpos_down,
                                          bool inplace);

// Op-parameter words: ints, float bit patterns, and 64-bit values over two words (low half first).
static inline void ggml_v3_set_op_params(struct ggml_v3_tensor * tensor, const void * params, size_t params_size) {
    GGML_V3_ASSERT(tensor != NULL);
    GGML_V3_ASSERT(params_size <= GGML_V3_MAX_OP_PARAMS);
    memcpy(tensor->op_params, params, params_size);
}

static inline int32_t ggml_v3_get_op_params_i32(const struct ggml_v3_tensor * tensor, uint32_t i) {
    return tensor->op_params[i];
}

static inline float ggml_v3_get_op_params_f32(const struct ggml_v3_tensor * tensor, uint32_t i) {
    float v;
    memcpy(&v, &tensor->op_params[i], sizeof(v));
    return v;
}

static inline void ggml_v3_set_op_params_i32(struct ggml_v3_tensor * tensor, uint32_t i, int32_t value) {
    tensor->op_params[i] = value;
}

static inline void ggml_v3_set_op_params_f32(struct ggml_v3_tensor * tensor, uint32_t i, float value) {
    memcpy(&tensor->op_params[i], &value, sizeof(value));
}

#ifdef __cplusplus
}
#endif
