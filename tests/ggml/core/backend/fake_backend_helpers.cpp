// The tests' fake device (see fake_backend.h).
#include "fake_backend.h"

#include "ggml-cpu.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Presents ordinary host memory as a separate device. Options and the stats pointer travel in a
// fake_buft_ctx: buffer functions reach it through the buffer's type, and backend functions
// through the backend's context, which embeds a type of its own. Computing first applies the
// configured failures and then hands the graph to the CPU executor. Identity rests on this guid
// alone, so all fake backends count as the same kind, whatever their options.
ggml_guid fake_guid = {0xfa, 0x4e, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d};

struct fake_buft_ctx {
    fake_backend_options opts;
    // Not owned and may be null. It must outlive the buffers and backends that count into it,
    // since freeing a buffer still writes here.
    fake_stats * stats;
};

// buft.context points at buft_ctx in the same object, so this struct must stay at one address once
// filled in.
struct fake_backend_ctx {
    ggml_backend_buffer_type buft;
    fake_buft_ctx           buft_ctx;
    // Scratch memory for the executor, kept between graphs so that its capacity is reused.
    std::vector<uint8_t>    work;
};

const char * fake_buffer_name(ggml_backend_buffer_t) { return "FAKE"; }
void * fake_buffer_base(ggml_backend_buffer_t b) { return b->context; }
void fake_buffer_free(ggml_backend_buffer_t b) {
    // Reads the type's context, so the type must still exist: buffers of a backend's default type
    // have to be freed before that backend.
    auto * ctx = static_cast<fake_buft_ctx *>(b->buft->context);
    if (ctx->stats) {
        ctx->stats->buffers_freed++;
    }
    free(b->context);
}
void fake_set(ggml_backend_buffer_t, ggml_tensor * t, const void * data, size_t offset, size_t size) {
    memcpy((char *) t->data + offset, data, size);
}
void fake_get(ggml_backend_buffer_t, const ggml_tensor * t, void * data, size_t offset, size_t size) {
    memcpy(data, (const char *) t->data + offset, size);
}
// Covers the size asked for, not the padding: a 100-byte buffer in a 128-byte block leaves the
// last 28 bytes alone.
void fake_clear(ggml_backend_buffer_t b, uint8_t v) { memset(b->context, v, b->size); }

// The empty slot after fake_get is the direct tensor copy; without it copies fall back to reading
// and writing.
const ggml_backend_buffer_i fake_buffer_i = {
    fake_buffer_name, fake_buffer_free, fake_buffer_base, NULL, fake_set, fake_get, NULL, fake_clear, NULL,
};

const char * fake_buft_name(ggml_backend_buffer_type_t) { return "FAKE"; }
ggml_backend_buffer_t fake_buft_alloc(ggml_backend_buffer_type_t buft, size_t size) {
    auto * ctx = static_cast<fake_buft_ctx *>(buft->context);
    if (ctx->opts.refuse_alloc != nullptr && *ctx->opts.refuse_alloc) {
        return NULL;
    }
    // With the counter at 1 this allocation succeeds and leaves 0; the next one fails. A refusal
    // by refuse_alloc returns earlier and uses up nothing.
    if (ctx->opts.allocs_left != nullptr && (*ctx->opts.allocs_left)-- <= 0) {
        return NULL;
    }
    // aligned_alloc wants a size that is a multiple of the alignment, so at alignment 32 a request
    // for 100 takes 128 bytes and one for 0 takes 32.
    void * data = aligned_alloc(ctx->opts.alignment, GGML_PAD(size ? size : 1, ctx->opts.alignment));
    return ggml_backend_buffer_init(buft, fake_buffer_i, data, size);
}
size_t fake_buft_alignment(ggml_backend_buffer_type_t buft) {
    return static_cast<fake_buft_ctx *>(buft->context)->opts.alignment;
}
size_t fake_buft_max_size(ggml_backend_buffer_type_t buft) {
    return static_cast<fake_buft_ctx *>(buft->context)->opts.max_size;
}
// Accepts any fake backend, not just the one the type came from.
bool fake_buft_supports(ggml_backend_buffer_type_t, ggml_backend_t backend) { return is_fake_backend(backend); }

// The final empty slot is the host query, which makes these buffers non-host although their memory
// is ordinary.
ggml_backend_buffer_type_i fake_buft_iface(const fake_backend_options & opts) {
    return {fake_buft_name, fake_buft_alloc, fake_buft_alignment,
            opts.max_size == SIZE_MAX ? NULL : fake_buft_max_size, NULL, fake_buft_supports, NULL};
}

const char * fake_name(ggml_backend_t) { return "FAKE"; }
void fake_free(ggml_backend_t backend) {
    delete static_cast<fake_backend_ctx *>(backend->context);
    delete backend;
}
ggml_backend_buffer_type_t fake_default_buft(ggml_backend_t backend) {
    return &static_cast<fake_backend_ctx *>(backend->context)->buft;
}
ggml_status fake_compute(ggml_backend_t backend, ggml_cgraph * graph) {
    auto * ctx = static_cast<fake_backend_ctx *>(backend->context);
    if (ctx->buft_ctx.opts.fail_compute) {
        return GGML_STATUS_FAILED;
    }
    // The whole graph is searched before anything runs, so a refused graph computes no node,
    // counts one refused node and leaves the other counters unchanged. The supports callback is
    // not consulted here.
    for (int i = 0; i < graph->n_nodes; i++) {
        if (graph->nodes[i]->op == ctx->buft_ctx.opts.refused_op) {
            if (ctx->buft_ctx.stats) {
                ctx->buft_ctx.stats->refused_nodes_sent++;
            }
            return GGML_STATUS_FAILED;
        }
    }
    if (ctx->buft_ctx.stats) {
        ctx->buft_ctx.stats->graphs_computed++;
        ctx->buft_ctx.stats->nodes_computed += graph->n_nodes;
    }
    // Planned for 2 threads. The executor needs work_data set before it starts, and the plan only
    // reports how large it must be.
    ggml_cplan plan = ggml_graph_plan(graph, 2);
    ctx->work.resize(plan.work_size);
    plan.work_data = ctx->work.data();
    return ggml_graph_compute(graph, &plan);
}
bool fake_supports_op(ggml_backend_t backend, const ggml_tensor * op) {
    const fake_backend_options & opts = static_cast<fake_backend_ctx *>(backend->context)->buft_ctx.opts;
    // GGML_OP_COUNT is no node's operation, so the default refuses nothing. An empty supports
    // accepts every node and must not be called.
    return op->op != opts.refused_op && (!opts.supports || opts.supports(op));
}
bool fake_offload_op(ggml_backend_t backend, const ggml_tensor *) {
    return static_cast<fake_backend_ctx *>(backend->context)->buft_ctx.opts.offload_all;
}

// Events of a synchronous device: recording and waiting have nothing to order.
ggml_backend_event_t fake_event_new(ggml_backend_t backend) { return new ggml_backend_event{backend, NULL}; }
void fake_event_free(ggml_backend_event_t e) { delete e; }
void fake_event_record(ggml_backend_event_t) {}
void fake_event_wait(ggml_backend_t, ggml_backend_event_t) {}
void fake_event_sync(ggml_backend_event_t) {}

} // namespace

// Each call makes a new type, so two calls with equal options still return different pointers.
ggml_backend_buffer_type_t fake_buffer_type(const fake_backend_options & opts, fake_stats * stats) {
    // Buffer types live as long as the process, like the real ones: never freed, and kept reachable
    // here so leak checkers know they are meant to stay.
    static std::vector<std::unique_ptr<ggml_backend_buffer_type>> kept;
    static std::vector<std::unique_ptr<fake_buft_ctx>>            kept_ctx;
    // The context is stored first because the type keeps a pointer to it. Holding both through
    // unique_ptr keeps their addresses fixed when the vectors grow.
    kept_ctx.push_back(std::make_unique<fake_buft_ctx>(fake_buft_ctx{opts, stats}));
    kept.push_back(std::make_unique<ggml_backend_buffer_type>(ggml_backend_buffer_type{fake_buft_iface(opts), kept_ctx.back().get()}));
    return kept.back().get();
}

ggml_backend_t fake_backend_new(const fake_backend_options & opts, fake_stats * stats) {
    auto * ctx = new fake_backend_ctx;
    ctx->buft_ctx = fake_buft_ctx{opts, stats};
    // Set only now that ctx is at its final heap address, as the type points back into it.
    ctx->buft = ggml_backend_buffer_type{fake_buft_iface(opts), &ctx->buft_ctx};
    ggml_backend_i iface = {
        fake_name, fake_free, fake_default_buft, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
        fake_compute, fake_supports_op, fake_offload_op,
        opts.has_events ? fake_event_new : NULL, opts.has_events ? fake_event_free : NULL,
        opts.has_events ? fake_event_record : NULL, opts.has_events ? fake_event_wait : NULL,
        opts.has_events ? fake_event_sync : NULL,
    };
    return new ggml_backend{&fake_guid, iface, ctx};
}

// Null gives false.
bool is_fake_backend(ggml_backend_t backend) {
    return backend != NULL && ggml_guid_matches(backend->guid, &fake_guid);
}
