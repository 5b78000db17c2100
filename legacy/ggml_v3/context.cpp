// Contexts and their arenas: the process-wide slot table, start-up work of the first context, arena
// objects, tensor and view creation, scratch and no-allocation placement, names, element access and
// iteration. Each context is used by one thread at a time; only creation and release are serialised.
#include "ggml_v3-impl.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdlib>

// Hands out contexts from a fixed process-wide table and builds tensors inside each context's
// memory arena. ggml_v3_init takes a free slot, fills the lookup tables on its first run, and sets
// up the arena that ggml_v3_new_object then fills from the front. The tensor constructors here end
// in ggml_v3_new_tensor_impl, which decides whether the data lives in the arena, in a scratch
// buffer, in another tensor or nowhere yet. Iteration and lookup by name follow the linked list of
// object headers in creation order. Arena tensors have no release of their own: their memory goes
// when ggml_v3_free returns an owned buffer.
struct ggml_v3_state g_ggml_v3_state;

// These tables are indexed by the raw 16 bits of a half-precision input, so 1 << 16 entries cover
// every possible value. They hold nothing useful until the first ggml_v3_init has run.
ggml_v3_fp16_t ggml_v3_table_gelu_f16[1 << 16];
ggml_v3_fp16_t ggml_v3_table_gelu_quick_f16[1 << 16];
ggml_v3_fp16_t ggml_v3_table_silu_f16[1 << 16];
ggml_v3_fp16_t ggml_v3_table_exp_f16[1 << 16];

// Static storage starts these as false, so set_op_phase_flags has to name only the operations that
// are true.
bool ggml_v3_op_has_init[GGML_V3_OP_COUNT];
bool ggml_v3_op_has_finalize[GGML_V3_OP_COUNT];

// Read and cleared inside the critical section, so two threads creating their first contexts
// cannot both run the start-up work.
static bool             is_first_call = true;
static std::atomic<int> ggml_v3_critical_section{ 0 };

// A spin lock built on a counter: the caller that sees 0 before its own increment owns the
// section. A waiter takes its increment back before yielding, so the count can briefly exceed 1
// while the section is held. It is not re-entrant: a thread that enters twice spins forever.
static void critical_section_start(void) {
    while (ggml_v3_critical_section.fetch_add(1) > 0) {
        ggml_v3_critical_section.fetch_sub(1);
        sched_yield();
    }
}

static void critical_section_end(void) {
    ggml_v3_critical_section.fetch_sub(1);
}

// The value of an fp16 bit pattern, computed (the lookup table is what this fills).
static float fp16_value(uint16_t h) {
    // Widening moves the 10 mantissa bits up by 13 and rebiases the exponent from 15 to 127, hence
    // the 112. For example 0x3c00 has exponent 15 and mantissa 0, giving 127 << 23 = 0x3f800000,
    // which is 1.0f.
    uint32_t       bits;
    const uint32_t sign = (uint32_t) (h & 0x8000) << 16;
    const uint32_t exp  = (h >> 10) & 0x1f;
    const uint32_t mant = h & 0x3ff;
    // An all-ones exponent is infinity or NaN; keeping the mantissa bits keeps the two apart.
    if (exp == 0x1f) {
        bits = sign | 0x7f800000 | (mant << 13);
    } else if (exp != 0) {
        bits = sign | ((exp + 112) << 23) | (mant << 13);
    } else if (mant == 0) {
        bits = sign;
    } else {
        // subnormal: mant * 2^-24
        float v = (float) mant * 5.9604644775390625e-8f;
        // Half-precision subnormals are normal numbers as floats, so the multiplication yields the
        // exact value and the sign bit is added to its pattern afterwards. Pattern 0x0001 becomes
        // 2^-24.
        memcpy(&bits, &v, sizeof(bits));
        bits |= sign;
    }
    float f;
    memcpy(&f, &bits, sizeof(f));
    return f;
}

static void fill_tables(void) {
    const float gelu_coef_a    = 0.044715f;
    const float sqrt_2_over_pi = 0.7978846f;
    const float gelu_quick_coef = -1.702f;
    for (int i = 0; i < (1 << 16); ++i) {
        const float f            = fp16_value((uint16_t) i);
        ggml_v3_table_f32_f16[i] = f;
        const float inner        = f * sqrt_2_over_pi * fmaf(gelu_coef_a, f * f, 1.0f);
        ggml_v3_table_gelu_f16[i]       = ggml_v3_fp32_to_fp16((tanhf(inner) + 1.0f) * (f * 0.5f));
        ggml_v3_table_gelu_quick_f16[i] = ggml_v3_fp32_to_fp16((1.0f / (1.0f + expf(f * gelu_quick_coef))) * f);
        ggml_v3_table_silu_f16[i]       = ggml_v3_fp32_to_fp16(f / (1.0f + expf(-f)));
        ggml_v3_table_exp_f16[i]        = ggml_v3_fp32_to_fp16(expf(f));
        if (f == -INFINITY) {
            // -inf * 0 and -inf / inf, NaN for every input below the half range; the three
            // functions tend to -0 there.
            ggml_v3_table_gelu_f16[i] = ggml_v3_table_gelu_quick_f16[i] = ggml_v3_table_silu_f16[i] =
                ggml_v3_fp32_to_fp16(-0.0f);
        }
    }
}

// Flags the operations that have a phase before or after their main computation;
// GGML_V3_OP_CROSS_ENTROPY_LOSS is the one listed for both.
static void set_op_phase_flags(void) {
    for (enum ggml_v3_op op : { GGML_V3_OP_ACC, GGML_V3_OP_MUL_MAT, GGML_V3_OP_MUL_MAT_ID, GGML_V3_OP_OUT_PROD,
                                GGML_V3_OP_SET, GGML_V3_OP_GET_ROWS_BACK, GGML_V3_OP_DIAG_MASK_INF,
                                GGML_V3_OP_DIAG_MASK_ZERO, GGML_V3_OP_CONV_TRANSPOSE_1D, GGML_V3_OP_CONV_TRANSPOSE_2D,
                                GGML_V3_OP_FLASH_ATTN_BACK, GGML_V3_OP_ADD_REL_POS, GGML_V3_OP_CROSS_ENTROPY_LOSS }) {
        ggml_v3_op_has_init[op] = true;
    }
    ggml_v3_op_has_finalize[GGML_V3_OP_CROSS_ENTROPY_LOSS] = true;
}

// Returns NULL for a zero size as well as on failure, and the block must be released with free().
void * ggml_v3_aligned_malloc(size_t size) {
    if (size == 0) {
        printf("WARNING: Behavior may be unexpected when allocating 0 bytes for ggml_v3_aligned_malloc!\n");
        return NULL;
    }
    void * block = NULL;
    // posix_memalign reports failure through its return value rather than errno, so rc selects the
    // message.
    const int rc = posix_memalign(&block, GGML_V3_MEM_ALIGN, size);
    if (rc != 0) {
        const char * reason = rc == ENOMEM ? "insufficient memory"
                              : rc == EINVAL ? "invalid alignment value"
                                             : "unknown allocation error";
        printf("%s: %s (attempted to allocate %6.2f MB)\n", "ggml_v3_aligned_malloc", reason,
               size / (1024.0 * 1024.0));
        return NULL;
    }
    return block;
}

// The returned pointer refers to an entry of the static slot table, so its address stays valid but
// its contents are reused after ggml_v3_free. Returns NULL when every slot is taken. A buffer
// supplied by the caller must already be aligned to GGML_V3_MEM_ALIGN and must outlive the
// context.
struct ggml_v3_context * ggml_v3_init(struct ggml_v3_init_params params) {
    critical_section_start();

    if (is_first_call) {
        ggml_v3_time_init();
        fill_tables();
        // Has to run once and before a slot is claimed: clearing the table later would mark live
        // contexts as free.
        memset(&g_ggml_v3_state, 0, sizeof(g_ggml_v3_state));
        ggml_v3_init_cublas();
        set_op_phase_flags();
        is_first_call = false;
    }

    struct ggml_v3_context * ctx = NULL;
    for (auto & slot : g_ggml_v3_state.contexts) {
        if (!slot.used) {
            slot.used = true;
            ctx       = &slot.context;
            break;
        }
    }
    if (ctx == NULL) {
        // The early exit must leave the critical section too, or the next creation or release
        // would spin forever.
        critical_section_end();
        return NULL;
    }

    if (params.mem_size == 0) {
        params.mem_size = GGML_V3_MEM_ALIGN;
    }
    const bool is_owned = params.mem_buffer == NULL;
    // An owned buffer is rounded up to the alignment; with 16 bytes, 100 would become 112. A
    // caller's size is taken as given, because rounding it up would claim bytes beyond the end of
    // its buffer.
    const size_t mem_size = is_owned ? GGML_V3_PAD(params.mem_size, GGML_V3_MEM_ALIGN) : params.mem_size;

    *ctx = ggml_v3_context{};
    ctx->mem_size         = mem_size;
    ctx->mem_buffer       = is_owned ? ggml_v3_aligned_malloc(mem_size) : params.mem_buffer;
    ctx->mem_buffer_owned = is_owned;
    ctx->no_alloc         = params.no_alloc;
    ctx->no_alloc_save    = params.no_alloc;

    GGML_V3_ASSERT(ctx->mem_buffer != NULL);
    GGML_V3_ASSERT(((uintptr_t) (ctx->mem_buffer))%GGML_V3_MEM_ALIGN == 0);

    critical_section_end();
    return ctx;
}

// The pointer is compared with the slot addresses before it is dereferenced, so NULL or a pointer
// from elsewhere matches nothing and is ignored. A buffer supplied by the caller is left for the
// caller to release. Tensors in an owned buffer become invalid here.
void ggml_v3_free(struct ggml_v3_context * ctx) {
    critical_section_start();
    for (auto & slot : g_ggml_v3_state.contexts) {
        if (&slot.context == ctx) {
            slot.used = false;
            if (ctx->mem_buffer_owned) {
                free(ctx->mem_buffer);
            }
            break;
        }
    }
    critical_section_end();
}

// Objects are laid end to end, so the end of the last one is the total in use, headers and padding
// included.
size_t ggml_v3_used_mem(const struct ggml_v3_context * ctx) {
    return ctx->objects_end == NULL ? 0 : ctx->objects_end->offs + ctx->objects_end->size;
}

// Returns how many bytes of the previous scratch buffer were used, or 0 if none was set. Passing a
// scratch with null data sends later tensor data back to the arena. The offs of the new scratch is
// used as given, so allocation can start partway into the buffer.
size_t ggml_v3_set_scratch(struct ggml_v3_context * ctx, struct ggml_v3_scratch scratch) {
    const size_t result = ctx->scratch.data ? ctx->scratch.offs : 0;
    ctx->scratch        = scratch;
    return result;
}

bool ggml_v3_get_no_alloc(struct ggml_v3_context * ctx) {
    return ctx->no_alloc;
}

void ggml_v3_set_no_alloc(struct ggml_v3_context * ctx, bool no_alloc) {
    ctx->no_alloc = no_alloc;
}

void * ggml_v3_get_mem_buffer(const struct ggml_v3_context * ctx) {
    return ctx->mem_buffer;
}

size_t ggml_v3_get_mem_size(const struct ggml_v3_context * ctx) {
    return ctx->mem_size;
}

// Appends a header and its payload at the end of the arena and links it last. A first object of
// 100 bytes, with 16-byte alignment, gets offs = GGML_V3_OBJECT_SIZE and size = 112, and the next
// header starts at their sum. Returns NULL, with the arena unchanged, when header and padded
// payload do not fit.
struct ggml_v3_object * ggml_v3_new_object(struct ggml_v3_context * ctx, enum ggml_v3_object_type type, size_t size) {
    struct ggml_v3_object * cur_end_obj = ctx->objects_end;
    const size_t cur_end     = cur_end_obj == NULL ? 0 : cur_end_obj->offs + cur_end_obj->size;
    const size_t size_needed = GGML_V3_PAD(size, GGML_V3_MEM_ALIGN);

    char * const mem_buffer = (char *) ctx->mem_buffer;
    if (cur_end + size_needed + GGML_V3_OBJECT_SIZE > ctx->mem_size) {
        printf("%s: not enough space in the context's memory pool (needed %zu, available %zu)\n",
               "ggml_v3_new_object", cur_end + size_needed, ctx->mem_size);
        return NULL;
    }

    // offs points at the payload, not the header, and is relative to the buffer start. The
    // alignment check below holds only while the header size is itself a multiple of the
    // alignment.
    struct ggml_v3_object * obj_new = (struct ggml_v3_object *) (mem_buffer + cur_end);
    *obj_new = ggml_v3_object{ cur_end + GGML_V3_OBJECT_SIZE, size_needed, NULL, type, { 0 } };
    GGML_V3_ASSERT(((uintptr_t) (mem_buffer + obj_new->offs))%GGML_V3_MEM_ALIGN == 0);

    if (cur_end_obj != NULL) {
        cur_end_obj->next = obj_new;
    } else {
        ctx->objects_begin = obj_new;
    }
    ctx->objects_end = obj_new;
    return obj_new;
}

// The common path of tensor creation. A NULL view_src asks for a tensor with its own storage;
// otherwise the result shares the source's data at view_offs bytes. The strides set here describe
// tightly packed data, so a view of anything else must replace them afterwards.
struct ggml_v3_tensor * ggml_v3_new_tensor_impl(struct ggml_v3_context * ctx, enum ggml_v3_type type, int n_dims,
                                                const int64_t * ne, struct ggml_v3_tensor * view_src,
                                                size_t view_offs) {
    GGML_V3_ASSERT(n_dims >= 1 && n_dims <= GGML_V3_MAX_DIMS);

    // A view of a view is attached to the underlying tensor with the offsets added: offset 64 into
    // a view that starts at 128 becomes offset 192. One step suffices because views made here
    // already point at the root.
    if (view_src != NULL && view_src->view_src != NULL) {
        view_offs += view_src->view_offs;
        view_src = view_src->view_src;
    }

    // The first dimension goes through ggml_v3_row_size because block-based types do not have a
    // whole number of bytes per element. F32 with ne = {4, 3} gives 16 x 3 = 48 bytes.
    size_t data_size = ggml_v3_row_size(type, ne[0]);
    for (int i = 1; i < n_dims; ++i) {
        data_size *= (size_t) ne[i];
    }

    GGML_V3_ASSERT(view_src == NULL || data_size + view_offs <= ggml_v3_nbytes(view_src));

    // A source that has no data yet gives a view with null data; view_src and view_offs are still
    // recorded, so the address can be worked out later.
    void * data = view_src != NULL && view_src->data != NULL ? (char *) view_src->data + view_offs : NULL;

    size_t obj_alloc_size = 0;
    // Three placements for a tensor that is not a view: no data under no_alloc, the scratch buffer
    // when one is set, otherwise arena space right behind the tensor struct. Scratch data still
    // has its header and struct in the arena.
    if (view_src == NULL && !ctx->no_alloc) {
        if (ctx->scratch.data != NULL) {
            if (ctx->scratch.offs + data_size > ctx->scratch.size) {
                printf("%s: not enough space in the scratch memory pool (needed %zu, available %zu)\n",
                       "ggml_v3_new_tensor_impl", ctx->scratch.offs + data_size, ctx->scratch.size);
                // A full scratch buffer returns NULL before anything in the context has changed,
                // unlike a full arena, which stops at the assertion below.
                return NULL;
            }
            data = (char *) ctx->scratch.data + ctx->scratch.offs;
            ctx->scratch.offs += data_size;
        } else {
            obj_alloc_size = data_size;
        }
    }

    struct ggml_v3_object * obj = ggml_v3_new_object(ctx, GGML_V3_OBJECT_TENSOR, GGML_V3_TENSOR_SIZE + obj_alloc_size);
    // The creation routines have no failure path for a full arena: stop here rather than write
    // through a missing object.
    GGML_V3_ASSERT(obj != NULL);

    struct ggml_v3_tensor * result = (struct ggml_v3_tensor *) ((char *) ctx->mem_buffer + obj->offs);
    // Arena memory arrives uninitialised, so clearing is what gives the fields not set below, such
    // as the name, their zero start.
    memset(result, 0, sizeof(*result));
    result->type      = type;
    result->backend   = GGML_V3_BACKEND_CPU;
    result->view_src  = view_src;
    result->view_offs = view_offs;
    result->data      = obj_alloc_size > 0 ? (void *) (result + 1) : data;
    for (int i = 0; i < GGML_V3_MAX_DIMS; ++i) {
        result->ne[i] = i < n_dims ? ne[i] : 1;
    }
    // Strides are in bytes, and nb[0] is the size of one block, which for plain types is one
    // element. F32 with ne = {4, 3, 1, 1} gets nb = {4, 16, 48, 48}. For block types ne[0] is
    // divided by the block length, so it should be a multiple of it.
    result->nb[0] = ggml_v3_type_size(type);
    result->nb[1] = result->nb[0] * (size_t) (result->ne[0] / ggml_v3_blck_size(type));
    for (int i = 2; i < GGML_V3_MAX_DIMS; ++i) {
        result->nb[i] = result->nb[i - 1] * (size_t) result->ne[i - 1];
    }

    // Counted here because ggml_v3_new_object leaves the counter alone.
    ctx->n_objects++;
    return result;
}

struct ggml_v3_tensor * ggml_v3_new_tensor(struct ggml_v3_context * ctx, enum ggml_v3_type type, int n_dims,
                                           const int64_t * ne) {
    return ggml_v3_new_tensor_impl(ctx, type, n_dims, ne, NULL, 0);
}

struct ggml_v3_tensor * ggml_v3_new_tensor_1d(struct ggml_v3_context * ctx, enum ggml_v3_type type, int64_t ne0) {
    return ggml_v3_new_tensor(ctx, type, 1, &ne0);
}

struct ggml_v3_tensor * ggml_v3_new_tensor_2d(struct ggml_v3_context * ctx, enum ggml_v3_type type, int64_t ne0,
                                              int64_t ne1) {
    const int64_t ne[2] = { ne0, ne1 };
    return ggml_v3_new_tensor(ctx, type, 2, ne);
}

struct ggml_v3_tensor * ggml_v3_new_tensor_3d(struct ggml_v3_context * ctx, enum ggml_v3_type type, int64_t ne0,
                                              int64_t ne1, int64_t ne2) {
    const int64_t ne[3] = { ne0, ne1, ne2 };
    return ggml_v3_new_tensor(ctx, type, 3, ne);
}

struct ggml_v3_tensor * ggml_v3_new_tensor_4d(struct ggml_v3_context * ctx, enum ggml_v3_type type, int64_t ne0,
                                              int64_t ne1, int64_t ne2, int64_t ne3) {
    const int64_t ne[4] = { ne0, ne1, ne2, ne3 };
    return ggml_v3_new_tensor(ctx, type, 4, ne);
}

// Scalar constants always get arena data, whatever the placement mode of the context.
static struct ggml_v3_tensor * new_scalar(struct ggml_v3_context * ctx, enum ggml_v3_type type) {
    // The whole scratch struct is saved, so its offset survives; clearing data alone is enough to
    // steer the allocation into the arena. The callers write the value at once, which needs real
    // storage even under no_alloc, and a constant in scratch could be overwritten when that buffer
    // is reused. There is one save slot per context, so this must not be nested.
    ctx->scratch_save  = ctx->scratch;
    ctx->scratch.data  = NULL;
    ctx->no_alloc_save = ctx->no_alloc;
    ctx->no_alloc      = false;
    struct ggml_v3_tensor * result = ggml_v3_new_tensor_1d(ctx, type, 1);
    ctx->no_alloc = ctx->no_alloc_save;
    ctx->scratch  = ctx->scratch_save;
    return result;
}

struct ggml_v3_tensor * ggml_v3_new_i32(struct ggml_v3_context * ctx, int32_t value) {
    struct ggml_v3_tensor * result = new_scalar(ctx, GGML_V3_TYPE_I32);
    ggml_v3_set_i32(result, value);
    return result;
}

struct ggml_v3_tensor * ggml_v3_new_f32(struct ggml_v3_context * ctx, float value) {
    struct ggml_v3_tensor * result = new_scalar(ctx, GGML_V3_TYPE_F32);
    ggml_v3_set_f32(result, value);
    return result;
}

// Copies type and shape, not contents, name or strides: the result is tightly packed even if src
// is not.
struct ggml_v3_tensor * ggml_v3_dup_tensor(struct ggml_v3_context * ctx, const struct ggml_v3_tensor * src) {
    return ggml_v3_new_tensor(ctx, src->type, GGML_V3_MAX_DIMS, src->ne);
}

struct ggml_v3_tensor * ggml_v3_view_tensor(struct ggml_v3_context * ctx, struct ggml_v3_tensor * src) {
    struct ggml_v3_tensor * result = ggml_v3_new_tensor_impl(ctx, src->type, GGML_V3_MAX_DIMS, src->ne, src, 0);
    ggml_v3_format_name(result, "%s (view)", src->name);
    // The creation routine assumed packed data; copying the source's strides keeps the view right
    // for a source that is permuted or strided.
    for (int i = 0; i < GGML_V3_MAX_DIMS; ++i) {
        result->nb[i] = src->nb[i];
    }
    return result;
}

// Returns the first tensor at or after obj, stepping over other kinds of object that share the
// arena.
static struct ggml_v3_tensor * next_tensor_object(const struct ggml_v3_context * ctx, struct ggml_v3_object * obj) {
    for (; obj != NULL; obj = obj->next) {
        if (obj->type == GGML_V3_OBJECT_TENSOR) {
            return (struct ggml_v3_tensor *) ((char *) ctx->mem_buffer + obj->offs);
        }
    }
    return NULL;
}

struct ggml_v3_tensor * ggml_v3_get_first_tensor(const struct ggml_v3_context * ctx) {
    return next_tensor_object(ctx, ctx->objects_begin);
}

struct ggml_v3_tensor * ggml_v3_get_next_tensor(const struct ggml_v3_context * ctx, struct ggml_v3_tensor * tensor) {
    // Steps back from the tensor struct to the header that ggml_v3_new_object placed directly
    // before it. This works only for a tensor that lives in the arena of ctx.
    struct ggml_v3_object * obj = (struct ggml_v3_object *) ((char *) tensor - GGML_V3_OBJECT_SIZE);
    return next_tensor_object(ctx, obj->next);
}

// Views count as well, with the size they span. The result is 0 for a context without tensors.
size_t ggml_v3_get_max_tensor_size(const struct ggml_v3_context * ctx) {
    size_t max_size = 0;
    for (struct ggml_v3_tensor * t = ggml_v3_get_first_tensor(ctx); t != NULL; t = ggml_v3_get_next_tensor(ctx, t)) {
        max_size = std::max(max_size, ggml_v3_nbytes(t));
    }
    return max_size;
}

// A linear scan in creation order, so with duplicate names the oldest tensor wins. Returns NULL
// when no name matches.
struct ggml_v3_tensor * ggml_v3_get_tensor(struct ggml_v3_context * ctx, const char * name) {
    for (struct ggml_v3_tensor * t = ggml_v3_get_first_tensor(ctx); t != NULL; t = ggml_v3_get_next_tensor(ctx, t)) {
        if (strcmp(t->name, name) == 0) {
            return t;
        }
    }
    return NULL;
}

void ggml_v3_print_object(const struct ggml_v3_object * obj) {
    printf(" - ggml_v3_object: type = %d, offset = %zu, size = %zu, next = %p\n", obj->type, obj->offs, obj->size,
           (const void *) obj->next);
}

void ggml_v3_print_objects(const struct ggml_v3_context * ctx) {
    printf("%s: objects in context %p:\n", "ggml_v3_print_objects", (const void *) ctx);
    for (const struct ggml_v3_object * obj = ctx->objects_begin; obj != NULL; obj = obj->next) {
        ggml_v3_print_object(obj);
    }
    printf("%s: --- end ---\n", "ggml_v3_print_objects");
}

const char * ggml_v3_get_name(const struct ggml_v3_tensor * tensor) {
    return tensor->name;
}

struct ggml_v3_tensor * ggml_v3_set_name(struct ggml_v3_tensor * tensor, const char * name) {
    // strncpy leaves no terminator when the name fills the space, so the last byte is set by hand;
    // longer names are cut.
    strncpy(tensor->name, name, sizeof(tensor->name) - 1);
    tensor->name[sizeof(tensor->name) - 1] = '\0';
    return tensor;
}

struct ggml_v3_tensor * ggml_v3_format_name(struct ggml_v3_tensor * tensor, const char * fmt, ...) {
    va_list args;
    va_start(args, fmt);
    // vsnprintf truncates and terminates by itself. The arguments must not point into this
    // tensor's own name, because source and destination may not overlap.
    vsnprintf(tensor->name, sizeof(tensor->name), fmt, args);
    va_end(args);
    return tensor;
}

enum ggml_v3_unary_op ggml_v3_get_unary_op(const struct ggml_v3_tensor * tensor) {
    GGML_V3_ASSERT(tensor->op == GGML_V3_OP_UNARY);
    // A unary node keeps its specific function as the first int32 of its op parameters; for other
    // operations that slot means something else, hence the assertion.
    return (enum ggml_v3_unary_op) ggml_v3_get_op_params_i32(tensor, 0);
}

// Names the specific function for unary nodes, where the plain operation name would be the same
// for all of them.
const char * ggml_v3_op_desc(const struct ggml_v3_tensor * t) {
    if (t->op == GGML_V3_OP_UNARY) {
        return ggml_v3_unary_op_name(ggml_v3_get_unary_op(t));
    }
    return ggml_v3_op_name(t->op);
}

void * ggml_v3_get_data(const struct ggml_v3_tensor * tensor) {
    return tensor->data;
}

// A plain cast with no conversion, so the elements are meaningful only if the tensor's type is
// F32. The result is null for a tensor without data.
float * ggml_v3_get_data_f32(const struct ggml_v3_tensor * tensor) {
    return (float *) tensor->data;
}
