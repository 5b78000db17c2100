// Contexts and their arenas: the 64 process-wide slots, context creation and release, the object
// list inside an arena, scratch regions, and the aligned heap blocks behind arenas.
// Creation and release are serialised by the library-wide spin lock of the base layer; a context
// itself belongs to one thread at a time.
#include "ggml-impl.h"

#include <cerrno>
#include <cstdlib>

// Hands out contexts from a static table and places objects in each context's arena by bumping an
// end offset. ggml_init claims a free slot and attaches an arena, its own or the caller's;
// ggml_new_object then appends header and payload pairs, linked in creation order. No object is
// released singly: ggml_free gives up the slot, and with it an owned arena. The slot table and
// first-call flag are shared and touched only under the critical section, while the per-context
// functions take no lock.
static_assert(sizeof(struct ggml_object) == GGML_OBJECT_SIZE, "arena object header is 32 bytes");
static_assert(sizeof(struct ggml_tensor) == 432, "tensor record is 432 bytes");
static_assert(sizeof(struct ggml_tensor) % GGML_MEM_ALIGN == 0, "tensor data follows the record aligned");

namespace {

// The context is stored by value, so the pointer ggml_init returns points into the static table,
// and its address is what ggml_free matches on.
struct context_slot {
    bool                is_used;
    struct ggml_context context;
};

// The process-wide state. The NUMA record lives with the CPU layer and is not touched here, so a
// ggml_numa_init made before the first ggml_init survives.
struct library_state {
    context_slot slots[GGML_MAX_CONTEXTS];
};

library_state g_state;
bool          g_is_first_call = true;

} // namespace

void * ggml_aligned_malloc(size_t size) {
    if (size == 0) {
        fprintf(stderr, "WARNING: Behavior may be unexpected when allocating 0 bytes for ggml_aligned_malloc!\n");
        return nullptr;
    }
    void * p = nullptr;
    // posix_memalign returns its error code instead of setting errno, so the reason is chosen from
    // rc.
    const int rc = posix_memalign(&p, GGML_MEM_ALIGN, size);
    if (rc != 0) {
        const char * reason = rc == ENOMEM ? "insufficient memory"
                            : rc == EINVAL ? "invalid alignment value"
                                           : "unknown allocation error";
        fprintf(stderr, "%s: %s (attempted to allocate %6.2f MB)\n", "ggml_aligned_malloc", reason,
                size / (1024.0 * 1024.0));
        return nullptr;
    }
    return p;
}

void ggml_aligned_free(void * ptr, size_t size) {
    GGML_UNUSED(size);
    free(ptr);
}

struct ggml_context * ggml_init(struct ggml_init_params params) {
    // The load-time check has already refused such a processor; this keeps the refusal explicit
    // for anyone who reaches ggml_init by another road.
    if (const char * missing = ggml_cpu_missing_isa()) {
        fprintf(stderr, "%s: this processor lacks %s, which the library needs\n", __func__, missing);
        return nullptr;
    }

    // Every return from here on must end the critical section first.
    ggml_critical_section_start();

    // Tested under the lock, so the tables are built once. The memset must not run again later: it
    // would mark live contexts' slots as free.
    if (g_is_first_call) {
        ggml_time_init();
        ggml_fp16_table_init();
        ggml_gelu_tables_init();
        memset(&g_state, 0, sizeof(g_state));
        g_is_first_call = false;
    }

    context_slot * slot = nullptr;
    for (auto & s : g_state.slots) {
        if (!s.is_used) {
            slot = &s;
            break;
        }
    }
    if (slot == nullptr) {
        ggml_critical_section_end();
        return nullptr;
    }

    // ggml_aligned_malloc returns null for 0 bytes, so an owned arena of size zero is raised to
    // one alignment unit.
    if (params.mem_size == 0) {
        params.mem_size = GGML_MEM_ALIGN;
    }
    const bool is_owned = params.mem_buffer == nullptr;
    const size_t mem_size = is_owned ? GGML_PAD(params.mem_size, GGML_MEM_ALIGN) : params.mem_size;
    // Padding a size close to the maximum of size_t wraps to a small number, which shows as a
    // padded size below the requested one.
    if (is_owned && mem_size < params.mem_size) {
        fprintf(stderr, "%s: arena size %zu is too large\n", __func__, params.mem_size);
        ggml_critical_section_end();
        return nullptr;
    }
    void * mem_buffer = is_owned ? ggml_aligned_malloc(mem_size) : params.mem_buffer;
    if (mem_buffer == nullptr) {
        // The slot was never marked in use, so a failed allocation leaves it free.
        fprintf(stderr, "%s: could not allocate an arena of %zu bytes\n", __func__, mem_size);
        ggml_critical_section_end();
        return nullptr;
    }

    struct ggml_context * ctx = &slot->context;
    *ctx = ggml_context{};
    ctx->mem_size         = mem_size;
    ctx->mem_buffer       = mem_buffer;
    ctx->mem_buffer_owned = is_owned;
    ctx->no_alloc         = params.no_alloc;
    ctx->no_alloc_save    = params.no_alloc;

    GGML_ASSERT(ctx->mem_buffer != NULL);
    // A caller's buffer must already be aligned, since object offsets are aligned only relative to
    // its start.
    GGML_ASSERT(((uintptr_t) (ctx->mem_buffer))%GGML_MEM_ALIGN == 0);

    slot->is_used = true;
    ggml_critical_section_end();
    return ctx;
}

void ggml_free(struct ggml_context * ctx) {
    if (ctx == nullptr) {
        return;
    }
    ggml_critical_section_start();
    for (auto & s : g_state.slots) {
        // A pointer that matches no slot in use is ignored. The arena fields can still be read
        // after is_used is cleared because the lock keeps ggml_init from reusing the slot.
        if (s.is_used && &s.context == ctx) {
            s.is_used = false;
            if (ctx->mem_buffer_owned) {
                ggml_aligned_free(ctx->mem_buffer, ctx->mem_size);
            }
            break;
        }
    }
    ggml_critical_section_end();
}

size_t ggml_tensor_overhead(void) {
    return GGML_OBJECT_SIZE + GGML_TENSOR_SIZE;
}

size_t ggml_used_mem(const struct ggml_context * ctx) {
    // The last object ends where the next header goes, so no separate counter is kept. A first
    // object of 432 bytes has offs 32 and size 432, giving 464.
    return ctx->objects_end == nullptr ? 0 : ctx->objects_end->offs + ctx->objects_end->size;
}

// Returns the offset reached in the scratch region being replaced, or 0 if none was set. The new
// region's own offs is taken as passed.
size_t ggml_set_scratch(struct ggml_context * ctx, struct ggml_scratch scratch) {
    const size_t result = ctx->scratch.data ? ctx->scratch.offs : 0;
    ctx->scratch = scratch;
    return result;
}

bool ggml_get_no_alloc(struct ggml_context * ctx) {
    return ctx->no_alloc;
}

void ggml_set_no_alloc(struct ggml_context * ctx, bool no_alloc) {
    ctx->no_alloc = no_alloc;
}

void * ggml_get_mem_buffer(const struct ggml_context * ctx) {
    return ctx->mem_buffer;
}

size_t ggml_get_mem_size(const struct ggml_context * ctx) {
    return ctx->mem_size;
}

// There is one level of saving: a second save before ggml_scratch_load would overwrite the saved
// values with the cleared ones.
void ggml_scratch_save(struct ggml_context * ctx) {
    ctx->no_alloc_save = ctx->no_alloc;
    ctx->no_alloc      = false;
    ctx->scratch_save  = ctx->scratch;
    ctx->scratch.data  = nullptr;
}

void ggml_scratch_load(struct ggml_context * ctx) {
    // Discards any ggml_set_no_alloc or ggml_set_scratch made since the save.
    ctx->no_alloc = ctx->no_alloc_save;
    ctx->scratch  = ctx->scratch_save;
}

struct ggml_object * ggml_new_object(struct ggml_context * ctx, enum ggml_object_type type, size_t size) {
    const size_t cur_end = ggml_used_mem(ctx);
    char * const mem_buffer = (char *) ctx->mem_buffer;

    // Compared without forming sums that could wrap for an absurd size.
    const size_t room = ctx->mem_size - cur_end;
    // Testing the raw size first keeps the padded sum small enough to compare. With 450 bytes of
    // room, a size of 432 passes the first test but is refused by the second, as the 32-byte
    // header brings it to 464.
    if (size > room || GGML_PAD(size, GGML_MEM_ALIGN) + GGML_OBJECT_SIZE > room) {
        fprintf(stderr, "%s: not enough space in the context's memory pool (needed %zu, available %zu)\n",
                "ggml_new_object", cur_end + GGML_PAD(size, GGML_MEM_ALIGN), ctx->mem_size);
        return nullptr;
    }
    const size_t size_needed = GGML_PAD(size, GGML_MEM_ALIGN);

    struct ggml_object * const obj_new = (struct ggml_object *) (mem_buffer + cur_end);
    *obj_new = ggml_object{};
    // offs points past the header to the payload and counts from the arena start, while next is a
    // real pointer.
    obj_new->offs = cur_end + GGML_OBJECT_SIZE;
    obj_new->size = size_needed;
    obj_new->next = nullptr;
    obj_new->type = type;

    GGML_ASSERT(((uintptr_t) (mem_buffer + obj_new->offs))%GGML_MEM_ALIGN == 0);

    // The old tail must be linked before objects_end moves; in an empty arena the new object
    // becomes both ends.
    if (ctx->objects_end != nullptr) {
        ctx->objects_end->next = obj_new;
    } else {
        ctx->objects_begin = obj_new;
    }
    ctx->objects_end = obj_new;
    return obj_new;
}

void ggml_print_object(const struct ggml_object * obj) {
    printf(" - ggml_object: type = %d, offset = %zu, size = %zu, next = %p\n", obj->type, obj->offs,
           obj->size, (const void *) obj->next);
}

void ggml_print_objects(const struct ggml_context * ctx) {
    printf("%s: objects in context %p:\n", "ggml_print_objects", (const void *) ctx);
    for (const struct ggml_object * obj = ctx->objects_begin; obj != nullptr; obj = obj->next) {
        ggml_print_object(obj);
    }
    printf("%s: --- end ---\n", "ggml_print_objects");
}
