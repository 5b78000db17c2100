// The CPU implementation of the backend tables: the host buffer type and its buffers (also over
// caller memory), and the backend that plans and computes graphs with the threaded executor.
#include "backend/ggml-backend-impl.h"
#include "ggml-cpu.h"
#include "thread-pool.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#define TENSOR_ALIGNMENT 32

// ---- buffers ----

static const char * cpu_buffer_get_name(ggml_backend_buffer_t) {
    return "CPU";
}

static void * cpu_buffer_get_base(ggml_backend_buffer_t buffer) {
    uintptr_t data = (uintptr_t) buffer->context;
    // The block was allocated TENSOR_ALIGNMENT bytes larger, so rounding up loses no room.
    if (data % TENSOR_ALIGNMENT != 0) {
        data = GGML_PAD(data, TENSOR_ALIGNMENT);
    }
    return (void *) data;
}

static void cpu_buffer_free_buffer(ggml_backend_buffer_t buffer) {
    free(buffer->context);
}

static void cpu_buffer_set_tensor(ggml_backend_buffer_t, struct ggml_tensor * tensor, const void * data, size_t offset, size_t size) {
    memcpy((char *) tensor->data + offset, data, size);
}

static void cpu_buffer_get_tensor(ggml_backend_buffer_t, const struct ggml_tensor * tensor, void * data, size_t offset, size_t size) {
    memcpy(data, (const char *) tensor->data + offset, size);
}

static bool cpu_buffer_cpy_tensor(ggml_backend_buffer_t, const struct ggml_tensor * src, struct ggml_tensor * dst) {
    if (ggml_backend_buffer_is_host(src->buffer)) {
        memcpy(dst->data, src->data, ggml_nbytes(src));
        return true;
    }
    return false;
}

static void cpu_buffer_clear(ggml_backend_buffer_t buffer, uint8_t value) {
    memset(buffer->context, value, buffer->size);
}

static const struct ggml_backend_buffer_i cpu_backend_buffer_i = {
    /* .get_name    = */ cpu_buffer_get_name,
    /* .free_buffer = */ cpu_buffer_free_buffer,
    /* .get_base    = */ cpu_buffer_get_base,
    /* .init_tensor = */ NULL,
    /* .set_tensor  = */ cpu_buffer_set_tensor,
    /* .get_tensor  = */ cpu_buffer_get_tensor,
    /* .cpy_tensor  = */ cpu_buffer_cpy_tensor,
    /* .clear       = */ cpu_buffer_clear,
    /* .reset       = */ NULL,
};

// Buffers over caller memory never free it.
static const struct ggml_backend_buffer_i cpu_backend_buffer_i_from_ptr = {
    /* .get_name    = */ cpu_buffer_get_name,
    /* .free_buffer = */ NULL,
    /* .get_base    = */ cpu_buffer_get_base,
    /* .init_tensor = */ NULL,
    /* .set_tensor  = */ cpu_buffer_set_tensor,
    /* .get_tensor  = */ cpu_buffer_get_tensor,
    /* .cpy_tensor  = */ cpu_buffer_cpy_tensor,
    /* .clear       = */ cpu_buffer_clear,
    /* .reset       = */ NULL,
};

// ---- buffer type ----

static const char * cpu_buft_get_name(ggml_backend_buffer_type_t) {
    return "CPU";
}

// Asks for 2 MiB pages over the whole such pages inside a block (weights read without a file
// mapping, KV caches). A matrix-vector product streams several weight rows at once per thread; with
// 4 KiB pages each stream takes a TLB miss and restarts the hardware prefetcher at every page
// boundary, which cost the Q4_0/Q8_0 products up to a quarter of their speed here. Only advice: the
// contents and the block's lifetime are the heap's as before, and a system without such pages
// ignores it.
static void advise_huge_pages(void * block, size_t size) {
    constexpr uintptr_t k_huge_page_bytes = (uintptr_t) 2 << 20;
    const uintptr_t begin = ((uintptr_t) block + k_huge_page_bytes - 1) & ~(k_huge_page_bytes - 1);
    const uintptr_t end   = ((uintptr_t) block + size) & ~(k_huge_page_bytes - 1);
    if (end > begin) {
        madvise((void *) begin, end - begin, MADV_HUGEPAGE);
    }
}

static ggml_backend_buffer_t cpu_buft_alloc_buffer(ggml_backend_buffer_type_t buft, size_t size) {
    // Refuse sizes whose enlargement would wrap to a tiny block. The block starts on the alignment,
    // so the base is its first byte and all of the buffer's size lies after it: a block from plain
    // malloc may start 16 bytes off, and a plan that grew into the last of those bytes (the graph
    // allocator keeps a buffer whose size covers its plan) wrote past the block's end.
    void * data = NULL;
    if (size <= SIZE_MAX - TENSOR_ALIGNMENT && posix_memalign(&data, TENSOR_ALIGNMENT, size + TENSOR_ALIGNMENT) != 0) {
        data = NULL;
    }
    if (data == NULL) {
        fprintf(stderr, "%s: failed to allocate buffer of size %zu\n", "ggml_backend_cpu_buffer_type_alloc_buffer",
                size <= SIZE_MAX - TENSOR_ALIGNMENT ? size + TENSOR_ALIGNMENT : size);
        return NULL;
    }
    advise_huge_pages(data, size + TENSOR_ALIGNMENT);
    return ggml_backend_buffer_init(buft, cpu_backend_buffer_i, data, size + TENSOR_ALIGNMENT);
}

static size_t cpu_buft_get_alignment(ggml_backend_buffer_type_t) {
    return TENSOR_ALIGNMENT;
}

static bool cpu_buft_supports_backend(ggml_backend_buffer_type_t, ggml_backend_t backend) {
    return ggml_backend_is_cpu(backend);
}

static bool cpu_buft_is_host(ggml_backend_buffer_type_t) {
    return true;
}

ggml_backend_buffer_type_t ggml_backend_cpu_buffer_type(void) {
    static struct ggml_backend_buffer_type cpu_buffer_type = {
        /* .iface = */ {
            /* .get_name         = */ cpu_buft_get_name,
            /* .alloc_buffer     = */ cpu_buft_alloc_buffer,
            /* .get_alignment    = */ cpu_buft_get_alignment,
            /* .get_max_size     = */ NULL,
            /* .get_alloc_size   = */ NULL,
            /* .supports_backend = */ cpu_buft_supports_backend,
            /* .is_host          = */ cpu_buft_is_host,
        },
        /* .context = */ NULL,
    };
    return &cpu_buffer_type;
}

ggml_backend_buffer_t ggml_backend_cpu_buffer_from_ptr(void * ptr, size_t size) {
    GGML_ASSERT((uintptr_t) ptr % TENSOR_ALIGNMENT == 0 && "buffer pointer must be aligned");
    return ggml_backend_buffer_init(ggml_backend_cpu_buffer_type(), cpu_backend_buffer_i_from_ptr, ptr, size);
}

// ---- backend ----

namespace {

struct ggml_backend_cpu_context {
    int    n_threads;
    void * work_data;
    size_t work_size;

    ggml_abort_callback abort_callback;
    void *              abort_callback_data;

    // The workers of this backend's graphs, whichever thread computes them: they end with it.
    qlfn::cpu::thread_pool * pool;
};

struct ggml_backend_plan_cpu {
    struct ggml_cplan  cplan;
    struct ggml_cgraph cgraph;
};

const char * cpu_backend_get_name(ggml_backend_t) {
    return "CPU";
}

void cpu_backend_free(ggml_backend_t backend) {
    // Those of graphs computed directly on this thread too, as callers freeing an engine expect.
    qlfn::cpu::thread_pool::of_caller().stop_workers();
    auto * ctx = static_cast<ggml_backend_cpu_context *>(backend->context);
    delete ctx->pool;
    free(ctx->work_data);
    free(ctx);
    free(backend);
}

ggml_backend_buffer_type_t cpu_backend_get_default_buffer_type(ggml_backend_t) {
    return ggml_backend_cpu_buffer_type();
}

ggml_backend_graph_plan_t cpu_backend_graph_plan_create(ggml_backend_t backend, const struct ggml_cgraph * cgraph) {
    auto * ctx = static_cast<ggml_backend_cpu_context *>(backend->context);
    auto * plan = static_cast<ggml_backend_plan_cpu *>(malloc(sizeof(ggml_backend_plan_cpu)));
    if (plan == NULL) {
        return NULL;
    }
    plan->cplan = ggml_graph_plan(cgraph, ctx->n_threads);
    plan->cgraph = *cgraph; // shares the node arrays: the caller's graph must outlive the plan
    plan->cplan.work_data = NULL;
    if (plan->cplan.work_size > 0) {
        plan->cplan.work_data = static_cast<uint8_t *>(malloc(plan->cplan.work_size));
        if (plan->cplan.work_data == NULL) {
            free(plan);
            return NULL;
        }
    }
    plan->cplan.abort_callback = ctx->abort_callback;
    plan->cplan.abort_callback_data = ctx->abort_callback_data;
    return plan;
}

void cpu_backend_graph_plan_free(ggml_backend_t, ggml_backend_graph_plan_t plan) {
    auto * cpu_plan = static_cast<ggml_backend_plan_cpu *>(plan);
    free(cpu_plan->cplan.work_data);
    free(cpu_plan);
}

enum ggml_status cpu_backend_graph_plan_compute(ggml_backend_t backend, ggml_backend_graph_plan_t plan) {
    auto * ctx      = static_cast<ggml_backend_cpu_context *>(backend->context);
    auto * cpu_plan = static_cast<ggml_backend_plan_cpu *>(plan);
    return qlfn::cpu::compute_graph_on(ctx->pool, &cpu_plan->cgraph, &cpu_plan->cplan);
}

enum ggml_status cpu_backend_graph_compute(ggml_backend_t backend, struct ggml_cgraph * cgraph) {
    auto * ctx = static_cast<ggml_backend_cpu_context *>(backend->context);
    struct ggml_cplan cplan = ggml_graph_plan(cgraph, ctx->n_threads);

    // The work buffer only grows, so repeated computations allocate nothing.
    if (cplan.work_size > ctx->work_size) {
        free(ctx->work_data);
        ctx->work_data = malloc(cplan.work_size);
        if (ctx->work_data == NULL) {
            ctx->work_size = 0;
            return GGML_STATUS_ALLOC_FAILED;
        }
        ctx->work_size = cplan.work_size;
    }
    cplan.work_data = static_cast<uint8_t *>(ctx->work_data);
    cplan.abort_callback = ctx->abort_callback;
    cplan.abort_callback_data = ctx->abort_callback_data;
    return qlfn::cpu::compute_graph_on(ctx->pool, cgraph, &cplan);
}

bool cpu_backend_supports_op(ggml_backend_t, const struct ggml_tensor * op) {
    switch (op->op) {
        case GGML_OP_CPY:
            // These types have no conversion from f32.
            return op->type != GGML_TYPE_IQ2_XXS && op->type != GGML_TYPE_IQ2_XS &&
                   op->type != GGML_TYPE_IQ1_S && op->type != GGML_TYPE_IQ1_M;
        case GGML_OP_MUL_MAT:
            return op->src[1]->type == GGML_TYPE_F32 ||
                   op->src[1]->type == ggml_internal_get_type_traits(op->src[0]->type).vec_dot_type;
        default:
            return true;
    }
}

const struct ggml_backend_i cpu_backend_i = {
    /* .get_name                = */ cpu_backend_get_name,
    /* .free                    = */ cpu_backend_free,
    /* .get_default_buffer_type = */ cpu_backend_get_default_buffer_type,
    /* .set_tensor_async        = */ NULL,
    /* .get_tensor_async        = */ NULL,
    /* .cpy_tensor_async        = */ NULL,
    /* .synchronize             = */ NULL,
    /* .graph_plan_create       = */ cpu_backend_graph_plan_create,
    /* .graph_plan_free         = */ cpu_backend_graph_plan_free,
    /* .graph_plan_compute      = */ cpu_backend_graph_plan_compute,
    /* .graph_compute           = */ cpu_backend_graph_compute,
    /* .supports_op             = */ cpu_backend_supports_op,
    /* .offload_op              = */ NULL,
    /* .event_new               = */ NULL,
    /* .event_free              = */ NULL,
    /* .event_record            = */ NULL,
    /* .event_wait              = */ NULL,
    /* .event_synchronize       = */ NULL,
};

} // namespace

ggml_backend_t ggml_backend_cpu_init(void) {
    auto * ctx = static_cast<ggml_backend_cpu_context *>(malloc(sizeof(ggml_backend_cpu_context)));
    if (ctx == NULL) {
        return NULL;
    }
    *ctx = ggml_backend_cpu_context{GGML_DEFAULT_N_THREADS, NULL, 0, NULL, NULL, new (std::nothrow) qlfn::cpu::thread_pool};
    auto * backend = static_cast<ggml_backend *>(malloc(sizeof(ggml_backend)));
    if (backend == NULL || ctx->pool == NULL) {
        delete ctx->pool;
        free(backend);
        free(ctx);
        return NULL;
    }
    *backend = ggml_backend{ggml_backend_cpu_guid(), cpu_backend_i, ctx};
    return backend;
}

void ggml_backend_cpu_set_n_threads(ggml_backend_t backend_cpu, int n_threads) {
    GGML_ASSERT(ggml_backend_is_cpu(backend_cpu));
    static_cast<ggml_backend_cpu_context *>(backend_cpu->context)->n_threads = n_threads;
}

void ggml_backend_cpu_set_abort_callback(ggml_backend_t backend_cpu, ggml_abort_callback abort_callback, void * abort_callback_data) {
    GGML_ASSERT(ggml_backend_is_cpu(backend_cpu));
    auto * ctx = static_cast<ggml_backend_cpu_context *>(backend_cpu->context);
    ctx->abort_callback = abort_callback;
    ctx->abort_callback_data = abort_callback_data;
}
