// Internal interface of the tensor library core: the context and arena object records, the tensor
// creator behind every constructor, the op_params helpers, the shape predicates the constructors
// assert with, and the tensor hash set. Seen by the core and the layers above it, never by callers.
#pragma once

#include "ggml.h"
#include "ggml-base.h"

#include <math.h>
#include <stdarg.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

// The header in front of every arena object; the payload starts offs bytes into the arena.
struct ggml_object {
    size_t offs;
    size_t size; // payload bytes, a multiple of GGML_MEM_ALIGN
    struct ggml_object * next;
    enum ggml_object_type type;
    char padding[4];
};

struct ggml_context {
    size_t mem_size;
    void * mem_buffer;
    bool   mem_buffer_owned;
    bool   no_alloc;
    bool   no_alloc_save; // kept by ggml_scratch_save across ggml_scratch_load
    int32_t n_objects;    // tensors created so far

    struct ggml_object * objects_begin;
    struct ggml_object * objects_end;

    struct ggml_scratch scratch;
    struct ggml_scratch scratch_save;
};

// Appends an object with a payload of size bytes (rounded up to GGML_MEM_ALIGN); NULL with a
// message when the arena is full.
struct ggml_object * ggml_new_object(struct ggml_context * ctx, enum ggml_object_type type, size_t size);

// The creator behind every tensor constructor. With view_src the tensor gets no data of its own
// but points view_offs bytes into view_src's (a view of a view points at the base).
struct ggml_tensor * ggml_new_tensor_impl(struct ggml_context * ctx, enum ggml_type type, int n_dims,
                                          const int64_t * ne, struct ggml_tensor * view_src, size_t view_offs);

// ggml_view_tensor without its name, for the constructors that name the view themselves.
struct ggml_tensor * ggml_view_tensor_unnamed(struct ggml_context * ctx, struct ggml_tensor * src);

// The name "<parts[0]><parts[1]>...", cut to the name field as "%s%s..." formats it, without a
// formatted print: the views and copies of every graph build name themselves with it. The parts
// may be the tensor's own name.
void ggml_name_from_parts(struct ggml_tensor * tensor, const char * const * parts, int n_parts);

// "<base><suffix>", as ggml_format_name with "%s<suffix>" writes it.
static inline void ggml_name_suffixed(struct ggml_tensor * tensor, const char * base, const char * suffix) {
    const char * const parts[2] = {base, suffix};
    ggml_name_from_parts(tensor, parts, 2);
}

// "<prefix><index>", as ggml_format_name with "<prefix>%d" writes it.
void ggml_name_indexed(struct ggml_tensor * tensor, const char * prefix, int index);

// Between these two, tensors get their data in the arena even in a no-allocation context or with a
// scratch region installed.
void ggml_scratch_save(struct ggml_context * ctx);
void ggml_scratch_load(struct ggml_context * ctx);

// 16-byte aligned heap block; NULL with a message on failure (or for 0 bytes).
void * ggml_aligned_malloc(size_t size);
void   ggml_aligned_free(void * ptr, size_t size);
// Heap block that must succeed: a refusal is a fatal error. 0 bytes gives NULL with a warning.
void * ggml_malloc(size_t size);

// The type traits rows by type code, and one row (no range check: callers pass a valid type).
// Inline, as byte counts and tensor creation read it for every tensor of every graph.
extern const ggml_type_traits_t ggml_type_traits_table[GGML_TYPE_COUNT];
static inline const ggml_type_traits_t * ggml_get_type_traits(enum ggml_type type) {
    return &ggml_type_traits_table[type];
}

// ---- op_params: sixteen 32-bit slots; 64-bit values take two slots, low word first ----

static inline void ggml_set_op_params(struct ggml_tensor * tensor, const void * params, size_t params_size) {
    GGML_ASSERT(tensor != NULL);
    GGML_ASSERT(params_size <= GGML_MAX_OP_PARAMS);
    memcpy(tensor->op_params, params, params_size);
}

static inline int32_t ggml_get_op_params_i32(const struct ggml_tensor * tensor, uint32_t i) {
    GGML_ASSERT(i < GGML_MAX_OP_PARAMS / sizeof(int32_t));
    return tensor->op_params[i];
}

static inline float ggml_get_op_params_f32(const struct ggml_tensor * tensor, uint32_t i) {
    GGML_ASSERT(i < GGML_MAX_OP_PARAMS / sizeof(float));
    float v;
    memcpy(&v, &tensor->op_params[i], sizeof(v));
    return v;
}

static inline void ggml_set_op_params_i32(struct ggml_tensor * tensor, uint32_t i, int32_t value) {
    GGML_ASSERT(i < GGML_MAX_OP_PARAMS / sizeof(int32_t));
    tensor->op_params[i] = value;
}

static inline void ggml_set_op_params_f32(struct ggml_tensor * tensor, uint32_t i, float value) {
    GGML_ASSERT(i < GGML_MAX_OP_PARAMS / sizeof(float));
    memcpy(&tensor->op_params[i], &value, sizeof(value));
}

// ---- shape predicates named in the constructors' assertion texts ----

// t1 is t0 tiled a whole number of times in every dimension (two empty tensors also qualify).
// The element count of ARANGE (start, stop, step): ceil((stop - start) / step) in single precision,
// or -1 when that is no count (negative, infinite or NaN, or 2^63 and above), whose cast to int64
// would be undefined.
static inline int64_t ggml_arange_steps(float start, float stop, float step) {
    const float steps = ceilf((stop - start) / step);
    return steps >= 0.0f && steps < 9223372036854775808.0f ? (int64_t) steps : -1;
}

static inline bool ggml_can_repeat(const struct ggml_tensor * t0, const struct ggml_tensor * t1) {
    if (ggml_is_empty(t0)) {
        return ggml_is_empty(t1);
    }
    return (t1->ne[0] % t0->ne[0] == 0) && (t1->ne[1] % t0->ne[1] == 0) &&
           (t1->ne[2] % t0->ne[2] == 0) && (t1->ne[3] % t0->ne[3] == 0);
}

static inline bool ggml_can_repeat_rows(const struct ggml_tensor * t0, const struct ggml_tensor * t1) {
    return (t0->ne[0] == t1->ne[0]) && ggml_can_repeat(t0, t1);
}

// Dense except that rows may be padded.
static inline bool ggml_is_padded_1d(const struct ggml_tensor * t) {
    return t->nb[0] == ggml_type_size(t->type) &&
           t->nb[2] == t->nb[1] * t->ne[1] &&
           t->nb[3] == t->nb[2] * t->ne[2];
}

// ---- tensor hash set (open addressing, linear probing) ----

#define GGML_HASHTABLE_FULL           ((size_t) -1)
#define GGML_HASHTABLE_ALREADY_EXISTS ((size_t) -2)

// The smallest tabled prime >= n (n | 1 beyond the table).
size_t ggml_hash_size(size_t n);

struct ggml_hash_set ggml_hash_set_new(size_t n); // keys from ggml_malloc; release with free()

static inline size_t ggml_hash(const struct ggml_tensor * p) {
    return (size_t) (uintptr_t) p;
}

// The key's slot, or the first empty slot on its probe path; GGML_HASHTABLE_FULL when neither.
static inline size_t ggml_hash_find(const struct ggml_hash_set hash_set, const struct ggml_tensor * key) {
    const size_t h = ggml_hash(key) % hash_set.size;
    size_t i = h;
    while (hash_set.keys[i] != NULL && hash_set.keys[i] != key) {
        i = i + 1 == hash_set.size ? 0 : i + 1;
        if (i == h) {
            return GGML_HASHTABLE_FULL;
        }
    }
    return i;
}

static inline bool ggml_hash_contains(const struct ggml_hash_set hash_set, const struct ggml_tensor * key) {
    const size_t i = ggml_hash_find(hash_set, key);
    return i != GGML_HASHTABLE_FULL && hash_set.keys[i] == key;
}

// The new key's slot, or GGML_HASHTABLE_ALREADY_EXISTS. The set is passed by value: only the
// keys array it points at changes.
static inline size_t ggml_hash_insert(struct ggml_hash_set hash_set, struct ggml_tensor * key) {
    const size_t i = ggml_hash_find(hash_set, key);
    GGML_ASSERT(i != GGML_HASHTABLE_FULL);
    if (hash_set.keys[i] == key) {
        return GGML_HASHTABLE_ALREADY_EXISTS;
    }
    GGML_ASSERT(hash_set.keys[i] == NULL);
    hash_set.keys[i] = key;
    return i;
}

static inline size_t ggml_hash_find_or_insert(struct ggml_hash_set hash_set, struct ggml_tensor * key) {
    const size_t i = ggml_hash_find(hash_set, key);
    GGML_ASSERT(i != GGML_HASHTABLE_FULL);
    hash_set.keys[i] = key;
    return i;
}

#ifdef __cplusplus
}
#endif
