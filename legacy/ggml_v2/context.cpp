// The v2 context table (64 static slots behind a yielding spin lock), the bump allocator that
// appends tensor records and their data to a context's arena or to its scratch buffer, the tensor
// creators and the arena dump. Objects are never freed one by one; a context goes as a whole.
#include "ggml_v2-cuda.h"
#include "ggml_v2-impl.h"

#include <sched.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A context's address is that of its slot's member, so slots stay in place for the whole run. The
// used flag is read and written inside the critical section.
struct ggml_v2_context_container {
    bool                   used;
    struct ggml_v2_context context;
};

ggml_v2_context_container g_slots[GGML_V2_MAX_CONTEXTS];
bool                      g_is_first_call = true;

// Serialises init and free (and the first call's table fill and GPU start): a thread that finds
// the counter taken backs out, yields and retries.
std::atomic<int32_t> ggml_v2_critical_section{ 0 };

void critical_section_start() {
    // The thread that raises the counter from 0 enters. The section does not nest: a thread that
    // entered twice would wait for itself forever.
    while (ggml_v2_critical_section.fetch_add(1) > 0) {
        ggml_v2_critical_section.fetch_sub(1);
        sched_yield();
    }
}

// Each path out of a function that entered must pass here once, early returns included, or every
// later init and free would spin.
void critical_section_end() { ggml_v2_critical_section.fetch_sub(1); }

constexpr size_t k_object_size = GGML_V2_OBJECT_SIZE;
constexpr size_t k_tensor_size = GGML_V2_TENSOR_SIZE;

// Rounds up to the alignment: if that were 16, 100 would become 115 / 16 * 16 = 112, and 0 stays
// 0.
size_t pad_to_align(size_t n) { return (n + GGML_V2_MEM_ALIGN - 1) / GGML_V2_MEM_ALIGN * GGML_V2_MEM_ALIGN; }

void report_pool_full(size_t needed, size_t available) {
    printf("%s: not enough space in the context's memory pool (needed %zu, available %zu)\n",
           "ggml_v2_new_tensor_impl", needed, available);
}

} // namespace

// Returns null when all slots are taken or the arena cannot be allocated; in both cases no slot
// has been claimed.
struct ggml_v2_context * ggml_v2_init(struct ggml_v2_init_params params) {
    critical_section_start();
    // Done inside the critical section, so a second thread cannot get a context before the tables
    // are filled and the GPU path is started.
    if (g_is_first_call) {
        ggml_v2_time_init();
        ggml_v2_fill_tables();
        for (auto & slot : g_slots) {
            slot.used = false;
        }
        // The GPU path is the one the layout switch names now, for the rest of the process.
        if (quants_unshuffled) {
            ggml_v2_init_cublas();
        } else {
            ggml_v2_init_cublas_legacy();
        }
        g_is_first_call = false;
    }
    ggml_v2_context_container * slot = nullptr;
    for (auto & s : g_slots) {
        if (!s.used) {
            slot = &s;
            break;
        }
    }
    if (slot == nullptr) {
        critical_section_end();
        return nullptr;
    }
    const size_t mem_size = pad_to_align(params.mem_size);
    void *       buffer   = params.mem_buffer;
    if (buffer == nullptr) {
        // aligned_alloc wants a multiple of the alignment, which mem_size is; it may not be 0.
        buffer = aligned_alloc(GGML_V2_MEM_ALIGN, mem_size > 0 ? mem_size : GGML_V2_MEM_ALIGN);
        if (buffer == nullptr) {
            // The callers treat a null context as failure: leave the slot free rather than stop.
            critical_section_end();
            return nullptr;
        }
    }
    slot->used                   = true;
    // Slots are reused, so the object list, counters and scratch settings of the previous holder
    // must be wiped before the new values go in.
    slot->context                = ggml_v2_context{};
    struct ggml_v2_context * ctx = &slot->context;
    ctx->mem_size                = mem_size;
    ctx->mem_buffer              = buffer;
    // Records who releases the arena: ggml_v2_free leaves a buffer supplied by the caller alone.
    ctx->mem_buffer_owned        = params.mem_buffer == nullptr;
    ctx->no_alloc                = params.no_alloc;
    // Offsets inside the arena are kept aligned relative to its start, which helps only if the
    // start is aligned. This matters for a buffer that came from the caller.
    GGML_V2_ASSERT(((uintptr_t) (ctx->mem_buffer))%GGML_V2_MEM_ALIGN == 0);
    critical_section_end();
    return ctx;
}

// Finds the slot by address, so a null or already freed context matches no used slot and nothing
// happens. With an owned arena, every tensor record and all data placed in it go at once.
void ggml_v2_free(struct ggml_v2_context * ctx) {
    critical_section_start();
    for (auto & slot : g_slots) {
        if (slot.used && &slot.context == ctx) {
            slot.used = false;
            if (ctx->mem_buffer_owned) {
                free(ctx->mem_buffer);
            }
            break;
        }
    }
    critical_section_end();
}

// The end of the last object, hence headers, tensor records and padding are included, while data
// placed in a scratch buffer is not.
size_t ggml_v2_used_mem(const struct ggml_v2_context * ctx) {
    return ctx->objects_end == nullptr ? 0 : ctx->objects_end->offs + ctx->objects_end->size;
}

// Returns how many bytes of the outgoing scratch buffer were in use, or 0 if none was set. Passing
// a scratch with null data sends later tensors back to the arena.
size_t ggml_v2_set_scratch(struct ggml_v2_context * ctx, struct ggml_v2_scratch scratch) {
    const size_t result = ctx->scratch.data != nullptr ? ctx->scratch.offs : 0;
    ctx->scratch        = scratch;
    return result;
}

// There is one save slot, so calls must pair with ggml_v2_scratch_load and not nest: a second save
// would store the null data pointer over the real one.
void ggml_v2_scratch_save(struct ggml_v2_context * ctx) {
    ctx->scratch_save = ctx->scratch;
    ctx->scratch.data = nullptr;
}

void ggml_v2_scratch_load(struct ggml_v2_context * ctx) { ctx->scratch = ctx->scratch_save; }

// Appends one object: a header, then the tensor record, then the data if it belongs in the arena.
// Data may instead be the caller's, as for views, or come from the scratch buffer. Null is
// returned when space runs out, before the context has been changed.
struct ggml_v2_tensor * ggml_v2_new_tensor_impl(struct ggml_v2_context * ctx, enum ggml_v2_type type, int n_dims,
                                                const int64_t * ne, void * data) {
    GGML_V2_ASSERT(n_dims >= 1 && n_dims <= GGML_V2_MAX_DIMS);
    struct ggml_v2_object * obj_cur = ctx->objects_end;
    // offs points past the header to the record, and size counts from there, so their sum is the
    // first free byte.
    const size_t            cur_end = obj_cur == nullptr ? 0 : obj_cur->offs + obj_cur->size;

    size_t size_needed = 0;
    if (data == nullptr && !ctx->no_alloc) {
        // Counted in blocks along the first dimension, which should be a whole number of blocks
        // because the division truncates. If a block held 32 values in 18 bytes, a 64 x 10 tensor
        // would take 18 * 2 * 10 = 360 bytes before padding.
        size_needed = GGML_V2_TYPE_SIZE[type] * static_cast<size_t>(ne[0] / GGML_V2_BLCK_SIZE[type]);
        for (int i = 1; i < n_dims; ++i) {
            size_needed *= static_cast<size_t>(ne[i]);
        }
        size_needed = pad_to_align(size_needed);
    }

    char * const mem_buffer = static_cast<char *>(ctx->mem_buffer);
    size_t       payload    = 0;
    void *       placed     = data;
    // Tensors with data of their own take this path even while a scratch buffer is active, since
    // they need just a record.
    if (data != nullptr || ctx->scratch.data == nullptr) {
        size_needed += k_tensor_size;
        if (cur_end + size_needed + k_object_size > ctx->mem_size) {
            report_pool_full(cur_end + size_needed + k_object_size, ctx->mem_size);
            return nullptr;
        }
        payload = size_needed;
    } else {
        if (ctx->scratch.offs + size_needed > ctx->scratch.size) {
            printf("%s: not enough space in the scratch memory\n", "ggml_v2_new_tensor_impl");
            return nullptr;
        }
        // Scratch tensors still use the arena for header and record. Both limits are tested before
        // scratch.offs moves, so a failed call consumes nothing.
        if (cur_end + k_object_size + k_tensor_size > ctx->mem_size) {
            report_pool_full(cur_end + k_object_size + k_tensor_size, ctx->mem_size);
            return nullptr;
        }
        placed = static_cast<char *>(ctx->scratch.data) + ctx->scratch.offs;
        ctx->scratch.offs += size_needed;
        payload = k_tensor_size;
    }

    auto * obj_new = reinterpret_cast<struct ggml_v2_object *>(mem_buffer + cur_end);
    *obj_new       = ggml_v2_object{ cur_end + k_object_size, payload, nullptr, {} };
    // Links the object into the list that ggml_v2_print_objects walks; the first object of a
    // context also becomes its head.
    if (obj_cur != nullptr) {
        obj_cur->next = obj_new;
    } else {
        ctx->objects_begin = obj_new;
    }
    ctx->objects_end = obj_new;

    auto * result = reinterpret_cast<struct ggml_v2_tensor *>(mem_buffer + obj_new->offs);
    // Holds as long as the header, record and padded data sizes are all multiples of the
    // alignment.
    GGML_V2_ASSERT(((uintptr_t) (result)) % GGML_V2_MEM_ALIGN == 0);
    *result        = ggml_v2_tensor{};
    result->type   = type;
    result->n_dims = n_dims;
    for (int i = 0; i < GGML_V2_MAX_DIMS; ++i) {
        // Unused dimensions are 1 and not 0, so products and loops over all dimensions work for
        // any rank: 8 x 3 becomes 8, 3, 1, 1.
        result->ne[i] = i < n_dims ? ne[i] : 1;
    }
    // Arena data starts right behind the record. Under no_alloc the pointer stays null for the
    // caller to fill in.
    if (placed == nullptr && !ctx->no_alloc) {
        placed = result + 1;
    }
    result->data  = placed;
    // nb[0] is the size of a block, which equals an element for unblocked types. An F32 tensor of
    // 8 x 3 gets strides 4, 32, 96, 96, that is, tightly packed.
    result->nb[0] = GGML_V2_TYPE_SIZE[type];
    result->nb[1] = result->nb[0] * static_cast<size_t>(result->ne[0] / GGML_V2_BLCK_SIZE[type]);
    for (int i = 2; i < GGML_V2_MAX_DIMS; ++i) {
        result->nb[i] = result->nb[i - 1] * static_cast<size_t>(result->ne[i - 1]);
    }
    ctx->n_objects++;
    return result;
}

struct ggml_v2_tensor * ggml_v2_new_tensor(struct ggml_v2_context * ctx, enum ggml_v2_type type, int n_dims,
                                           const int64_t * ne) {
    return ggml_v2_new_tensor_impl(ctx, type, n_dims, ne, nullptr);
}

struct ggml_v2_tensor * ggml_v2_new_tensor_1d(struct ggml_v2_context * ctx, enum ggml_v2_type type, int64_t ne0) {
    return ggml_v2_new_tensor(ctx, type, 1, &ne0);
}

struct ggml_v2_tensor * ggml_v2_new_tensor_2d(struct ggml_v2_context * ctx, enum ggml_v2_type type, int64_t ne0,
                                              int64_t ne1) {
    const int64_t ne[2] = { ne0, ne1 };
    return ggml_v2_new_tensor(ctx, type, 2, ne);
}

struct ggml_v2_tensor * ggml_v2_new_tensor_3d(struct ggml_v2_context * ctx, enum ggml_v2_type type, int64_t ne0,
                                              int64_t ne1, int64_t ne2) {
    const int64_t ne[3] = { ne0, ne1, ne2 };
    return ggml_v2_new_tensor(ctx, type, 3, ne);
}

struct ggml_v2_tensor * ggml_v2_new_tensor_4d(struct ggml_v2_context * ctx, enum ggml_v2_type type, int64_t ne0,
                                              int64_t ne1, int64_t ne2, int64_t ne3) {
    const int64_t ne[4] = { ne0, ne1, ne2, ne3 };
    return ggml_v2_new_tensor(ctx, type, 4, ne);
}

// One-value tensors always live in the arena: a scratch buffer is rewound between layers, a
// constant must outlive that.
template <typename T, typename Fill>
static struct ggml_v2_tensor * new_one_value(struct ggml_v2_context * ctx, enum ggml_v2_type type, T value, Fill fill) {
    ggml_v2_scratch_save(ctx);
    struct ggml_v2_tensor * result = ggml_v2_new_tensor_1d(ctx, type, 1);
    // Restored before the assert and before the value is written, so the scratch settings are back
    // in place whatever the creation returned.
    ggml_v2_scratch_load(ctx);
    GGML_V2_ASSERT(result != nullptr);
    return fill(result, value);
}

struct ggml_v2_tensor * ggml_v2_new_i32(struct ggml_v2_context * ctx, int32_t value) {
    return new_one_value(ctx, GGML_V2_TYPE_I32, value, ggml_v2_set_i32);
}

struct ggml_v2_tensor * ggml_v2_new_f32(struct ggml_v2_context * ctx, float value) {
    return new_one_value(ctx, GGML_V2_TYPE_F32, value, ggml_v2_set_f32);
}

// Copies type and shape, not contents. Strides are computed afresh, so the duplicate is packed
// even when src is permuted.
struct ggml_v2_tensor * ggml_v2_dup_tensor(struct ggml_v2_context * ctx, const struct ggml_v2_tensor * src) {
    return ggml_v2_new_tensor_impl(ctx, src->type, src->n_dims, src->ne, nullptr);
}

struct ggml_v2_tensor * ggml_v2_view_tensor(struct ggml_v2_context * ctx, const struct ggml_v2_tensor * src) {
    // The view shares src's data and holds no claim on it, so it is valid only as long as that
    // memory is.
    struct ggml_v2_tensor * result = ggml_v2_new_tensor_impl(ctx, src->type, src->n_dims, src->ne, src->data);
    GGML_V2_ASSERT(result != nullptr);
    for (int i = 0; i < GGML_V2_MAX_DIMS; ++i) {
        // The allocator has set packed strides; a source that was permuted or cut from a larger
        // tensor needs its own, or the view would address the wrong elements.
        result->nb[i] = src->nb[i];
    }
    return result;
}

void ggml_v2_print_object(const struct ggml_v2_object * obj) {
    // The offset printed is that of the tensor record, not of the header in front of it.
    printf(" - ggml_v2_object: offset = %zu, size = %zu, next = %p\n", obj->offs, obj->size,
           static_cast<const void *>(obj->next));
}

void ggml_v2_print_objects(const struct ggml_v2_context * ctx) {
    printf("%s: objects in context %p:\n", "ggml_v2_print_objects", static_cast<const void *>(ctx));
    // Follows allocation order; an empty context prints just the two framing lines.
    for (const struct ggml_v2_object * obj = ctx->objects_begin; obj != nullptr; obj = obj->next) {
        ggml_v2_print_object(obj);
    }
    printf("%s: --- end ---\n", "ggml_v2_print_objects");
}
