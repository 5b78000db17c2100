// The v1 context table (64 static slots behind a spin lock), the bump allocator that appends
// tensor records and their data to a context's arena or to its scratch buffer, the tensor
// creators and the arena dump. Objects are never freed one by one; a context goes as a whole.
#include "ggml_v1-impl.h"

#include <sched.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The context is stored inside its slot, so the pointer handed to callers stays put and
// ggml_v1_free can find the slot by comparing addresses.
struct ggml_v1_context_container {
    bool                   used;
    struct ggml_v1_context context;
};

ggml_v1_context_container g_slots[GGML_V1_MAX_CONTEXTS];
bool                      g_is_first_call = true;

// One counter guards the slot table and the first-call table fill: a thread that finds it taken
// backs out, yields and retries.
std::atomic<int32_t> g_state_barrier{ 0 };

// The thread that raises the counter from 0 owns the section; another sees a higher value and
// takes its own increment back. The lock is not recursive: entering it twice on one thread would
// spin forever, and each return path has to call critical_section_end.
void critical_section_start() {
    while (g_state_barrier.fetch_add(1) > 0) {
        g_state_barrier.fetch_sub(1);
        sched_yield();
    }
}

void critical_section_end() { g_state_barrier.fetch_sub(1); }

// Names the allocator by a literal because __func__ would give the name of this helper.
void report_pool_full(size_t needed, size_t available) {
    printf("%s: not enough space in the context's memory pool (needed %zu, available %zu)\n",
           "ggml_v1_new_tensor_impl", needed, available);
}

constexpr size_t k_object_size = sizeof(struct ggml_v1_object);
constexpr size_t k_tensor_size = sizeof(struct ggml_v1_tensor);

static_assert(k_object_size % 16 == 0, "object headers keep payloads aligned");
static_assert(k_tensor_size % 16 == 0, "records keep owned data aligned");
static_assert(k_object_size + k_tensor_size <= 256, "the engines budget 256 bytes per tensor");

} // namespace

// Returns null when all slots are taken or the buffer cannot be allocated. The slot is marked used
// after the last step that can fail, so a failure costs no slot.
struct ggml_v1_context * ggml_v1_init(struct ggml_v1_init_params params) {
    critical_section_start();
    // Done under the lock, so a second thread cannot get a context before the tables are filled.
    if (g_is_first_call) {
        ggml_v1_fill_tables();
        for (auto & slot : g_slots) {
            slot.used = false;
        }
        g_is_first_call = false;
    }
    ggml_v1_context_container * slot = nullptr;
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
    void * buffer = params.mem_buffer;
    if (buffer == nullptr) {
        buffer = malloc(params.mem_size);
        // malloc may return null for zero bytes, which is no failure: such a context is accepted,
        // and creating a tensor in it then reports a full pool.
        if (buffer == nullptr && params.mem_size > 0) {
            // The callers treat only a null context as failure: leave the slot free.
            fprintf(stderr, "%s: cannot allocate %zu bytes for the context\n", __func__, params.mem_size);
            critical_section_end();
            return nullptr;
        }
    }
    slot->used    = true;
    // Wipes what the slot's previous context left, above all its object list and scratch buffer.
    slot->context = ggml_v1_context{};
    slot->context.mem_size         = params.mem_size;
    slot->context.mem_buffer       = buffer;
    // Decides who releases the memory: a buffer passed in by the caller stays the caller's and is
    // not freed with the context.
    slot->context.mem_buffer_owned = params.mem_buffer == nullptr;
    critical_section_end();
    return &slot->context;
}

// A pointer that matches no slot, null included, does nothing. Tensors live inside the buffer, so
// pointers to them die with a buffer the context owns.
void ggml_v1_free(struct ggml_v1_context * ctx) {
    critical_section_start();
    for (auto & slot : g_slots) {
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

// An empty context has used nothing.
size_t ggml_v1_used_mem(const struct ggml_v1_context * ctx) {
    // offs is where an object's payload starts, after its header, so the last object's offs + size
    // is the end of the used arena. Scratch bytes are not counted.
    return ctx->objects_end == nullptr ? 0 : ctx->objects_end->offs + ctx->objects_end->size;
}

// Returns how many bytes the outgoing scratch buffer had used, or 0 if there was none. Passing one
// with null data sends later tensors back to the arena.
size_t ggml_v1_set_scratch(struct ggml_v1_context * ctx, struct ggml_v1_scratch scratch) {
    const size_t result = ctx->scratch.data != nullptr ? ctx->scratch.offs : 0;
    ctx->scratch        = scratch;
    return result;
}

// With null data the tensor gets its own storage, left uninitialised here; otherwise it becomes a
// view of data and costs just a header and a record. Returns null, with arena and scratch
// unchanged, when space runs out.
struct ggml_v1_tensor * ggml_v1_new_tensor_impl(struct ggml_v1_context * ctx, enum ggml_v1_type type, int n_dims,
                                                const int32_t * ne, void * data) {
    GGML_V1_ASSERT(n_dims >= 1 && n_dims <= GGML_V1_MAX_DIMS);
    GGML_V1_ASSERT(type >= 0 && type < GGML_V1_TYPE_COUNT);
    struct ggml_v1_object * obj_cur = ctx->objects_end;
    const size_t cur_end = obj_cur == nullptr ? 0 : obj_cur->offs + obj_cur->size;

    size_t size_needed = 0;
    if (data == nullptr) {
        // Counts whole blocks in a row, so ne[0] should be a multiple of the block length; a
        // remainder would get no storage.
        size_needed += GGML_V1_TYPE_SIZE[type] * static_cast<size_t>(ne[0] / GGML_V1_BLCK_SIZE[type]);
        for (int i = 1; i < n_dims; ++i) {
            size_needed *= static_cast<size_t>(ne[i]);
        }
        // Rounds up so the next header starts aligned: an F32 tensor of 10 x 3 takes 120 bytes,
        // which an alignment of 16 would turn into 128.
        size_needed = (size_needed + GGML_V1_MEM_ALIGN - 1) / GGML_V1_MEM_ALIGN * GGML_V1_MEM_ALIGN;
    }

    char * const mem_buffer = static_cast<char *>(ctx->mem_buffer);
    size_t       payload    = 0;
    // Views come this way even with a scratch buffer set, since they need no data bytes.
    if (ctx->scratch.data == nullptr || data != nullptr) {
        size_needed += k_tensor_size;
        const size_t needed = cur_end + k_object_size + size_needed;
        if (needed > ctx->mem_size) {
            report_pool_full(needed, ctx->mem_size);
            return nullptr;
        }
        payload = size_needed;
    } else {
        if (ctx->scratch.offs + size_needed > ctx->scratch.size) {
            printf("%s: not enough space in the scratch memory\n", __func__);
            return nullptr;
        }
        // Both limits are checked before scratch.offs moves, so a full arena does not use up
        // scratch space. The header and record stay in the arena; just the data goes to scratch.
        const size_t needed = cur_end + k_object_size + k_tensor_size;
        if (needed > ctx->mem_size) {
            report_pool_full(needed, ctx->mem_size);
            return nullptr;
        }
        data = static_cast<char *>(ctx->scratch.data) + ctx->scratch.offs;
        ctx->scratch.offs += size_needed;
        payload = k_tensor_size;
    }

    // The header goes at the old end and its payload right behind it: in an empty context the
    // header is at 0, the record at k_object_size, and the next header at k_object_size + payload.
    auto * obj_new = reinterpret_cast<struct ggml_v1_object *>(mem_buffer + cur_end);
    *obj_new       = ggml_v1_object{ cur_end + k_object_size, payload, nullptr, {} };
    if (obj_cur != nullptr) {
        obj_cur->next = obj_new;
    } else {
        ctx->objects_begin = obj_new;
    }
    ctx->objects_end = obj_new;

    auto * result = reinterpret_cast<struct ggml_v1_tensor *>(mem_buffer + obj_new->offs);
    *result        = ggml_v1_tensor{};
    result->type   = type;
    result->n_dims = n_dims;
    for (int i = 0; i < GGML_V1_MAX_DIMS; ++i) {
        // Unused dimensions are 1, so products over all dimensions still give the element count.
        result->ne[i] = i < n_dims ? ne[i] : 1;
    }
    result->op   = GGML_V1_OP_NONE;
    // Own data begins directly after the record, in the bytes that size_needed added to the
    // payload.
    result->data = data != nullptr ? data : static_cast<void *>(result + 1);
    // Strides in bytes for a contiguous layout, where nb[0] is the size of a block. F32 with ne
    // 10, 3, 2 gives 4, 40, 120 and 240.
    result->nb[0] = GGML_V1_TYPE_SIZE[type];
    result->nb[1] = result->nb[0] * static_cast<size_t>(result->ne[0] / GGML_V1_BLCK_SIZE[type]);
    for (int i = 2; i < GGML_V1_MAX_DIMS; ++i) {
        result->nb[i] = result->nb[i - 1] * static_cast<size_t>(result->ne[i - 1]);
    }
    ctx->n_objects++;
    return result;
}

struct ggml_v1_tensor * ggml_v1_new_tensor(struct ggml_v1_context * ctx, enum ggml_v1_type type, int n_dims,
                                           const int32_t * ne) {
    return ggml_v1_new_tensor_impl(ctx, type, n_dims, ne, nullptr);
}

struct ggml_v1_tensor * ggml_v1_new_tensor_1d(struct ggml_v1_context * ctx, enum ggml_v1_type type, int32_t ne0) {
    // The address of a parameter is enough, because the sizes are copied into the record before
    // the call returns.
    return ggml_v1_new_tensor(ctx, type, 1, &ne0);
}

struct ggml_v1_tensor * ggml_v1_new_tensor_2d(struct ggml_v1_context * ctx, enum ggml_v1_type type, int32_t ne0,
                                              int32_t ne1) {
    const int32_t ne[2] = { ne0, ne1 };
    return ggml_v1_new_tensor(ctx, type, 2, ne);
}

struct ggml_v1_tensor * ggml_v1_new_tensor_3d(struct ggml_v1_context * ctx, enum ggml_v1_type type, int32_t ne0,
                                              int32_t ne1, int32_t ne2) {
    const int32_t ne[3] = { ne0, ne1, ne2 };
    return ggml_v1_new_tensor(ctx, type, 3, ne);
}

struct ggml_v1_tensor * ggml_v1_new_tensor_4d(struct ggml_v1_context * ctx, enum ggml_v1_type type, int32_t ne0,
                                              int32_t ne1, int32_t ne2, int32_t ne3) {
    const int32_t ne[4] = { ne0, ne1, ne2, ne3 };
    return ggml_v1_new_tensor(ctx, type, 4, ne);
}

// One-element constants always live in the arena: a scratch buffer is rewound between layers, a
// constant must outlive that.
template <typename Set, typename T>
static struct ggml_v1_tensor * new_constant(struct ggml_v1_context * ctx, enum ggml_v1_type type, T value, Set set) {
    // A null scratch pointer makes the allocator choose the arena. The saved scratch is put back
    // before the result is checked, so a failed allocation restores it too.
    ctx->scratch_save  = ctx->scratch;
    ctx->scratch.data  = nullptr;
    struct ggml_v1_tensor * result = ggml_v1_new_tensor_1d(ctx, type, 1);
    ctx->scratch       = ctx->scratch_save;
    if (result != nullptr) {
        set(result, value);
    }
    return result;
}

struct ggml_v1_tensor * ggml_v1_new_i32(struct ggml_v1_context * ctx, int32_t value) {
    return new_constant(ctx, GGML_V1_TYPE_I32, value, ggml_v1_set_i32);
}

struct ggml_v1_tensor * ggml_v1_new_f32(struct ggml_v1_context * ctx, float value) {
    return new_constant(ctx, GGML_V1_TYPE_F32, value, ggml_v1_set_f32);
}

// Copies type and shape but not the contents; the new data is uninitialised.
struct ggml_v1_tensor * ggml_v1_dup_tensor(struct ggml_v1_context * ctx, const struct ggml_v1_tensor * src) {
    return ggml_v1_new_tensor_impl(ctx, src->type, src->n_dims, src->ne, nullptr);
}

// Shares src's data, but the strides are rebuilt from the shape and not copied, so src should be
// contiguous for both to address the same elements.
struct ggml_v1_tensor * ggml_v1_view_tensor(struct ggml_v1_context * ctx, const struct ggml_v1_tensor * src) {
    return ggml_v1_new_tensor_impl(ctx, src->type, src->n_dims, src->ne, src->data);
}

void ggml_v1_print_object(const struct ggml_v1_object * obj) {
    printf(" - ggml_v1_object: offset = %zu, size = %zu, next = %p\n", obj->offs, obj->size,
           static_cast<const void *>(obj->next));
}

void ggml_v1_print_objects(const struct ggml_v1_context * ctx) {
    printf("%s: objects in context %p:\n", __func__, static_cast<const void *>(ctx));
    // Follows the links in creation order, as the allocator appends each new object at the tail.
    for (const struct ggml_v1_object * obj = ctx->objects_begin; obj != nullptr; obj = obj->next) {
        ggml_v1_print_object(obj);
    }
    printf("%s: --- end ---\n", __func__);
}
