// Dispatchers of the buffer-type, buffer, backend and event tables, with their checks and the
// documented fallbacks for absent slots; tensor reads, writes and copies; placement of tensors in
// buffers; and the multi-buffer. Implementations of the tables live with each device.
#include "ggml-backend-impl.h"

#include <cstdlib>
#include <cstring>
#include <vector>

// Overflow-safe form of "offset + size <= limit".
static bool range_fits(size_t offset, size_t size, size_t limit) {
    // Subtracting instead of adding keeps the test right near the top of size_t. With offset
    // SIZE_MAX, size 2 and limit 12, offset + size would wrap round to 1 and pass, while here
    // SIZE_MAX <= 10 fails. The first half must come first, since limit - size would wrap if size
    // were larger than limit.
    return size <= limit && offset <= limit - size;
}

// ---- buffer types ----

const char * ggml_backend_buft_name(ggml_backend_buffer_type_t buft) {
    return buft->iface.get_name(buft);
}

ggml_backend_buffer_t ggml_backend_buft_alloc_buffer(ggml_backend_buffer_type_t buft, size_t size) {
    return buft->iface.alloc_buffer(buft, size);
}

size_t ggml_backend_buft_get_alignment(ggml_backend_buffer_type_t buft) {
    return buft->iface.get_alignment(buft);
}

size_t ggml_backend_buft_get_max_size(ggml_backend_buffer_type_t buft) {
    // Without the slot the type counts as unlimited, so callers can compare sizes against the
    // result with no special case.
    return buft->iface.get_max_size ? buft->iface.get_max_size(buft) : SIZE_MAX;
}

size_t ggml_backend_buft_get_alloc_size(ggml_backend_buffer_type_t buft, struct ggml_tensor * tensor) {
    // A device may need more room than the tensor's bytes, for padding for example. Placement must
    // therefore use this size, and ggml_nbytes stands in only when the slot is absent.
    return buft->iface.get_alloc_size ? buft->iface.get_alloc_size(buft, tensor) : ggml_nbytes(tensor);
}

bool ggml_backend_buft_supports_backend(ggml_backend_buffer_type_t buft, ggml_backend_t backend) {
    return buft->iface.supports_backend(buft, backend);
}

bool ggml_backend_buft_is_host(ggml_backend_buffer_type_t buft) {
    // An absent slot means "not host", the cautious answer: tensor copies then go through the
    // buffer's own read and write slots instead of touching the data pointer directly.
    return buft->iface.is_host ? buft->iface.is_host(buft) : false;
}

// ---- buffers ----

ggml_backend_buffer_t ggml_backend_buffer_init(ggml_backend_buffer_type_t buft, struct ggml_backend_buffer_i iface,
                                               ggml_backend_buffer_context_t context, size_t size) {
    // Allocated with malloc because ggml_backend_buffer_free releases it with free; the two must
    // stay paired. The usage starts as GGML_BACKEND_BUFFER_USAGE_ANY until
    // ggml_backend_buffer_set_usage changes it.
    auto * buffer = static_cast<ggml_backend_buffer *>(malloc(sizeof(ggml_backend_buffer)));
    GGML_ASSERT(buffer != NULL);
    *buffer = ggml_backend_buffer{iface, buft, context, size, GGML_BACKEND_BUFFER_USAGE_ANY};
    return buffer;
}

const char * ggml_backend_buffer_name(ggml_backend_buffer_t buffer) {
    return buffer->iface.get_name(buffer);
}

void ggml_backend_buffer_free(ggml_backend_buffer_t buffer) {
    if (buffer == NULL) {
        return;
    }
    // The slot releases what the implementation holds, such as its context, and must leave the
    // ggml_backend_buffer itself alone, because that is freed just below. The order matters too:
    // the slot still reads the struct.
    if (buffer->iface.free_buffer != NULL) {
        buffer->iface.free_buffer(buffer);
    }
    free(buffer);
}

size_t ggml_backend_buffer_get_size(ggml_backend_buffer_t buffer) {
    return buffer->size;
}

void * ggml_backend_buffer_get_base(ggml_backend_buffer_t buffer) {
    void * base = buffer->iface.get_base(buffer);
    // Placement computes offsets from this address, so a NULL base stops here rather than giving
    // meaningless offsets later.
    GGML_ASSERT(base != NULL && "backend buffer base cannot be NULL");
    return base;
}

void ggml_backend_buffer_init_tensor(ggml_backend_buffer_t buffer, struct ggml_tensor * tensor) {
    if (buffer->iface.init_tensor) {
        buffer->iface.init_tensor(buffer, tensor);
    }
}

void ggml_backend_buffer_clear(ggml_backend_buffer_t buffer, uint8_t value) {
    buffer->iface.clear(buffer, value);
}

void ggml_backend_buffer_reset(ggml_backend_buffer_t buffer) {
    if (buffer->iface.reset) {
        buffer->iface.reset(buffer);
    }
}

ggml_backend_buffer_type_t ggml_backend_buffer_get_type(ggml_backend_buffer_t buffer) {
    return buffer->buft;
}

size_t ggml_backend_buffer_get_alignment(ggml_backend_buffer_t buffer) {
    return ggml_backend_buft_get_alignment(ggml_backend_buffer_get_type(buffer));
}

size_t ggml_backend_buffer_get_max_size(ggml_backend_buffer_t buffer) {
    return ggml_backend_buft_get_max_size(ggml_backend_buffer_get_type(buffer));
}

size_t ggml_backend_buffer_get_alloc_size(ggml_backend_buffer_t buffer, struct ggml_tensor * tensor) {
    return ggml_backend_buft_get_alloc_size(ggml_backend_buffer_get_type(buffer), tensor);
}

bool ggml_backend_buffer_is_host(ggml_backend_buffer_t buffer) {
    return ggml_backend_buft_is_host(ggml_backend_buffer_get_type(buffer));
}

void ggml_backend_buffer_set_usage(ggml_backend_buffer_t buffer, enum ggml_backend_buffer_usage usage) {
    buffer->usage = usage;
    // A multi-buffer passes the usage on to its members, since those are the buffers that hold the
    // tensors. The two functions call each other, so a multi-buffer nested in another is covered
    // as well.
    if (ggml_backend_buffer_is_multi_buffer(buffer)) {
        ggml_backend_multi_buffer_set_usage(buffer, usage);
    }
}

// The buffer holding a tensor's data: a view's is its source's.
static ggml_backend_buffer_t tensor_buffer(const struct ggml_tensor * t) {
    // Just one step is followed: if view_src is itself a view, its own buffer field is what
    // counts. The result can be NULL for a tensor that has not been placed.
    return t->view_src ? t->view_src->buffer : t->buffer;
}

// Asks the destination's buffer to copy directly. False means nothing was copied and the caller
// must move the bytes another way; that covers an absent slot as well as an implementation that
// declines this pair of tensors.
bool ggml_backend_buffer_copy_tensor(const struct ggml_tensor * src, struct ggml_tensor * dst) {
    ggml_backend_buffer_t dst_buf = tensor_buffer(dst);
    // Nothing to copy into, or nothing to copy from: the caller's staged copy then reports which.
    if (dst_buf == NULL || src->data == NULL) {
        return false;
    }
    if (dst_buf->iface.cpy_tensor) {
        return dst_buf->iface.cpy_tensor(dst_buf, src, dst);
    }
    return false;
}

// ---- backends ----

// The CPU backend's identity lives here because the scheduler, below the CPU layer, must recognise it.
static ggml_guid cpu_guid = {0xaa, 0x67, 0xc7, 0x43, 0x96, 0xe6, 0xa3, 0x8a,
                             0xe3, 0xaf, 0xea, 0x92, 0x36, 0xbc, 0xfc, 0x89};

ggml_guid_t ggml_backend_cpu_guid(void) {
    return &cpu_guid;
}

bool ggml_backend_is_cpu(ggml_backend_t backend) {
    // Identity rests on the guid rather than on the name or the table's address. A NULL backend is
    // simply not the CPU.
    return backend != NULL && ggml_guid_matches(backend->guid, ggml_backend_cpu_guid());
}

ggml_guid_t ggml_backend_guid(ggml_backend_t backend) {
    return backend == NULL ? NULL : backend->guid;
}

const char * ggml_backend_name(ggml_backend_t backend) {
    return backend == NULL ? "NULL" : backend->iface.get_name(backend);
}

void ggml_backend_free(ggml_backend_t backend) {
    if (backend != NULL) {
        backend->iface.free(backend);
    }
}

ggml_backend_buffer_type_t ggml_backend_get_default_buffer_type(ggml_backend_t backend) {
    return backend->iface.get_default_buffer_type(backend);
}

ggml_backend_buffer_t ggml_backend_alloc_buffer(ggml_backend_t backend, size_t size) {
    return ggml_backend_buft_alloc_buffer(ggml_backend_get_default_buffer_type(backend), size);
}

size_t ggml_backend_get_alignment(ggml_backend_t backend) {
    return ggml_backend_buft_get_alignment(ggml_backend_get_default_buffer_type(backend));
}

size_t ggml_backend_get_max_size(ggml_backend_t backend) {
    return ggml_backend_buft_get_max_size(ggml_backend_get_default_buffer_type(backend));
}

void ggml_backend_tensor_set_async(ggml_backend_t backend, struct ggml_tensor * tensor, const void * data, size_t offset, size_t size) {
    // Checked here, before the choice of path, because an asynchronous slot would otherwise be
    // handed a bad range directly. The fallback repeats the checks in ggml_backend_tensor_set.
    GGML_ASSERT(tensor->data != NULL && "tensor not allocated");
    GGML_ASSERT(range_fits(offset, size, ggml_nbytes(tensor)) && "tensor write out of bounds");
    // Without the slot the write is done synchronously and is complete on return. With it, the
    // write may still be pending, so data must stay valid and unchanged until the backend is
    // synchronized.
    if (backend->iface.set_tensor_async == NULL) {
        ggml_backend_tensor_set(tensor, data, offset, size);
    } else {
        backend->iface.set_tensor_async(backend, tensor, data, offset, size);
    }
}

void ggml_backend_tensor_get_async(ggml_backend_t backend, const struct ggml_tensor * tensor, void * data, size_t offset, size_t size) {
    GGML_ASSERT(tensor->data != NULL && "tensor not allocated");
    GGML_ASSERT(range_fits(offset, size, ggml_nbytes(tensor)) && "tensor read out of bounds");
    // The same choice as for writes: with the slot, the contents of data can be relied on only
    // after ggml_backend_synchronize.
    if (backend->iface.get_tensor_async == NULL) {
        ggml_backend_tensor_get(tensor, data, offset, size);
    } else {
        backend->iface.get_tensor_async(backend, tensor, data, offset, size);
    }
}

void ggml_backend_tensor_set(struct ggml_tensor * tensor, const void * data, size_t offset, size_t size) {
    // For a view, the source's buffer performs the write, but it is given the view tensor itself,
    // so offset counts from the start of the view's own data.
    ggml_backend_buffer_t buf = tensor_buffer(tensor);
    GGML_ASSERT(buf != NULL && "tensor buffer not set");
    GGML_ASSERT(tensor->data != NULL && "tensor not allocated");
    // The range is relative to the tensor, not the buffer. For a tensor of 64 bytes, offset 48
    // with size 16 just fits, since 48 <= 64 - 16; offset 49 aborts.
    GGML_ASSERT(range_fits(offset, size, ggml_nbytes(tensor)) && "tensor write out of bounds");
    // Tested after the asserts, so even an empty write requires a placed tensor, while the
    // buffer's slot never sees a zero size from here.
    if (size == 0) {
        return;
    }
    buf->iface.set_tensor(buf, tensor, data, offset, size);
}

void ggml_backend_tensor_get(const struct ggml_tensor * tensor, void * data, size_t offset, size_t size) {
    ggml_backend_buffer_t buf = tensor_buffer(tensor);
    GGML_ASSERT(buf != NULL && "tensor buffer not set");
    GGML_ASSERT(tensor->data != NULL && "tensor not allocated");
    GGML_ASSERT(range_fits(offset, size, ggml_nbytes(tensor)) && "tensor read out of bounds");
    if (size == 0) {
        return;
    }
    buf->iface.get_tensor(buf, tensor, data, offset, size);
}

void ggml_backend_synchronize(ggml_backend_t backend) {
    // A backend without this slot is treated as having no pending work, so callers may synchronize
    // any backend unconditionally.
    if (backend->iface.synchronize != NULL) {
        backend->iface.synchronize(backend);
    }
}

ggml_backend_graph_plan_t ggml_backend_graph_plan_create(ggml_backend_t backend, struct ggml_cgraph * cgraph) {
    // Plans have no fallback: a backend lacking these slots aborts here, and callers that must
    // work with every backend should use ggml_backend_graph_compute.
    GGML_ASSERT(backend->iface.graph_plan_create != NULL);
    return backend->iface.graph_plan_create(backend, cgraph);
}

void ggml_backend_graph_plan_free(ggml_backend_t backend, ggml_backend_graph_plan_t plan) {
    GGML_ASSERT(backend->iface.graph_plan_free != NULL);
    backend->iface.graph_plan_free(backend, plan);
}

enum ggml_status ggml_backend_graph_plan_compute(ggml_backend_t backend, ggml_backend_graph_plan_t plan) {
    GGML_ASSERT(backend->iface.graph_plan_compute != NULL);
    return backend->iface.graph_plan_compute(backend, plan);
}

enum ggml_status ggml_backend_graph_compute_async(ggml_backend_t backend, struct ggml_cgraph * cgraph) {
    // The work may still be running on return; results are to be read only after
    // ggml_backend_synchronize.
    return backend->iface.graph_compute(backend, cgraph);
}

enum ggml_status ggml_backend_graph_compute(ggml_backend_t backend, struct ggml_cgraph * cgraph) {
    const enum ggml_status status = ggml_backend_graph_compute_async(backend, cgraph);
    // Runs whatever the status is, so queued work is waited for even after a failure. The status
    // returned is the one from submission, as synchronizing reports none.
    ggml_backend_synchronize(backend);
    return status;
}

bool ggml_backend_supports_op(ggml_backend_t backend, const struct ggml_tensor * op) {
    return backend->iface.supports_op(backend, op);
}

const struct ggml_tensor * ggml_backend_graph_refused_node(ggml_backend_t backend, const struct ggml_cgraph * cgraph) {
    // The CPU backend has always computed these graphs whole; its filter only guides a scheduler.
    if (ggml_backend_is_cpu(backend)) {
        return NULL;
    }
    // Scans in graph order and returns the first node the backend cannot run; NULL means it can
    // take the whole graph. With an empty node, a supported one and an unsupported one, the result
    // is the third.
    for (int i = 0; i < cgraph->n_nodes; i++) {
        const struct ggml_tensor * node = cgraph->nodes[i];
        // Empty nodes are skipped by every backend's computation.
        if (!ggml_is_empty(node) && !ggml_backend_supports_op(backend, node)) {
            return node;
        }
    }
    return NULL;
}

bool ggml_backend_offload_op(ggml_backend_t backend, const struct ggml_tensor * op) {
    return backend->iface.offload_op ? backend->iface.offload_op(backend, op) : false;
}

// ---- tensor copies ----

bool ggml_are_same_layout(const struct ggml_tensor * a, const struct ggml_tensor * b) {
    if (a->type != b->type) {
        return false;
    }
    for (int i = 0; i < GGML_MAX_DIMS; i++) {
        // Strides count as well as sizes, because copies move raw bytes. Two F32 tensors of 4 by 3
        // differ if one has rows 16 bytes apart and the other 32, although their elements match in
        // number.
        if (a->ne[i] != b->ne[i] || a->nb[i] != b->nb[i]) {
            return false;
        }
    }
    return true;
}

// Whether a tensor's data is host memory. A tensor with data in no buffer (nor a view of one in a
// buffer) lies in its context's arena, which is host memory; one without data is in no memory.
static bool tensor_data_is_host(const struct ggml_tensor * t) {
    ggml_backend_buffer_t buf = tensor_buffer(t);
    // With neither buffer nor data the answer is false, so copying from such a tensor ends in
    // ggml_backend_tensor_get, whose asserts stop it.
    return buf != NULL ? ggml_backend_buffer_is_host(buf) : t->data != NULL;
}

void ggml_backend_tensor_copy(struct ggml_tensor * src, struct ggml_tensor * dst) {
    GGML_ASSERT(ggml_are_same_layout(src, dst) && "cannot copy tensors with different layouts");
    if (src == dst) {
        return;
    }
    // Host memory on either side allows a single transfer, with the other side's buffer reading or
    // writing the host pointer directly. If both are host, this first branch does the copy.
    if (tensor_data_is_host(src)) {
        ggml_backend_tensor_set(dst, src->data, 0, ggml_nbytes(src));
    } else if (tensor_data_is_host(dst)) {
        ggml_backend_tensor_get(src, dst->data, 0, ggml_nbytes(src));
    } else if (!ggml_backend_buffer_copy_tensor(src, dst)) {
        // Neither side is host memory and the destination cannot copy directly: stage on the host.
        std::vector<uint8_t> staging(ggml_nbytes(src));
        // Both calls are synchronous, so the staging vector can safely go out of scope right after
        // the write.
        ggml_backend_tensor_get(src, staging.data(), 0, staging.size());
        ggml_backend_tensor_set(dst, staging.data(), 0, staging.size());
    }
}

void ggml_backend_tensor_copy_async(ggml_backend_t backend_src, ggml_backend_t backend_dst,
                                    struct ggml_tensor * src, struct ggml_tensor * dst) {
    GGML_ASSERT(ggml_are_same_layout(src, dst) && "cannot copy tensors with different layouts");
    if (src == dst) {
        return;
    }
    // The destination backend gets the first try. A false result means it declined, and the copy
    // falls through to the paths below.
    if (backend_dst->iface.cpy_tensor_async != NULL &&
        backend_dst->iface.cpy_tensor_async(backend_src, backend_dst, src, dst)) {
        return;
    }
    if (tensor_data_is_host(src)) {
        // The write is queued on the destination, so the source's queue must be finished first.
        ggml_backend_synchronize(backend_src);
        ggml_backend_tensor_set_async(backend_dst, dst, src->data, 0, ggml_nbytes(src));
    } else {
        ggml_backend_synchronize(backend_src);
        ggml_backend_tensor_copy(src, dst);
        ggml_backend_synchronize(backend_dst);
    }
}

// ---- events ----

ggml_backend_event_t ggml_backend_event_new(ggml_backend_t backend) {
    // NULL tells the caller that this backend has no events. ggml_backend_event_free accepts that
    // NULL, but recording, synchronizing and waiting do not.
    return backend->iface.event_new ? backend->iface.event_new(backend) : NULL;
}

void ggml_backend_event_free(ggml_backend_event_t event) {
    if (event != NULL) {
        event->backend->iface.event_free(event);
    }
}

void ggml_backend_event_record(ggml_backend_event_t event) {
    GGML_ASSERT(event->backend->iface.event_record != NULL);
    event->backend->iface.event_record(event);
}

void ggml_backend_event_synchronize(ggml_backend_event_t event) {
    GGML_ASSERT(event->backend->iface.event_synchronize != NULL);
    event->backend->iface.event_synchronize(event);
}

void ggml_backend_event_wait(ggml_backend_t backend, ggml_backend_event_t event) {
    // Dispatches on the backend that waits, which need not be the one that created the event; the
    // other event calls use event->backend.
    GGML_ASSERT(backend->iface.event_wait != NULL);
    backend->iface.event_wait(backend, event);
}

// ---- placement ----

void ggml_backend_tensor_alloc(ggml_backend_buffer_t buffer, struct ggml_tensor * tensor, void * addr) {
    // A tensor is placed once, and views are refused: they take their address from their source
    // through ggml_backend_view_init.
    GGML_ASSERT(tensor->buffer == NULL);
    GGML_ASSERT(tensor->data == NULL);
    GGML_ASSERT(tensor->view_src == NULL);
    // Must precede the subtraction, since an address below the base would turn into a huge offset
    // when cast to size_t.
    GGML_ASSERT(addr >= ggml_backend_buffer_get_base(buffer));
    const size_t offset = (size_t) ((char *) addr - (char *) ggml_backend_buffer_get_base(buffer));
    // Uses the buffer type's allocation size, which may exceed ggml_nbytes. In a buffer of 1024
    // bytes, an address 768 past the base leaves room for exactly 256.
    GGML_ASSERT(range_fits(offset, ggml_backend_buffer_get_alloc_size(buffer, tensor), ggml_backend_buffer_get_size(buffer)) &&
                "(char *)addr + ggml_backend_buffer_get_alloc_size(buffer, tensor) <= (char *)ggml_backend_buffer_get_base(buffer) + ggml_backend_buffer_get_size(buffer)");
    // Both fields are set before the init call, so the buffer's init_tensor slot sees a tensor
    // that is already placed.
    tensor->buffer = buffer;
    tensor->data   = addr;
    ggml_backend_buffer_init_tensor(buffer, tensor);
}

void ggml_backend_view_init(ggml_backend_buffer_t buffer, struct ggml_tensor * tensor) {
    GGML_ASSERT(tensor->buffer == NULL);
    GGML_ASSERT(tensor->view_src != NULL);
    // The source must be placed first, as the view's address is derived from it.
    GGML_ASSERT(tensor->view_src->buffer != NULL);
    GGML_ASSERT(tensor->view_src->data != NULL);
    tensor->buffer = buffer;
    // With the source 256 bytes into its buffer and view_offs 64, the view starts at 320. Later
    // reads and writes still go through view_src->buffer, whatever buffer was passed here.
    tensor->data   = (char *) tensor->view_src->data + tensor->view_offs;
    ggml_backend_buffer_init_tensor(buffer, tensor);
}

// ---- multi-buffer ----

namespace {

// Groups several buffers under one handle. The context owns both the array and the buffers it
// lists.
struct multi_buffer_context {
    ggml_backend_buffer_t * buffers;
    size_t                  n_buffers;
};

const char * multi_buffer_get_name(ggml_backend_buffer_t buffer) {
    auto * ctx = static_cast<multi_buffer_context *>(buffer->context);
    // Borrows the first member's name, so the group needs at least one member.
    return ctx->buffers[0]->iface.get_name(ctx->buffers[0]);
}

// Reached through ggml_backend_buffer_free, which afterwards frees the outer struct. The members
// are freed here and must not be freed separately by whoever supplied them.
void multi_buffer_free_buffer(ggml_backend_buffer_t buffer) {
    auto * ctx = static_cast<multi_buffer_context *>(buffer->context);
    for (size_t i = 0; i < ctx->n_buffers; i++) {
        ggml_backend_buffer_free(ctx->buffers[i]);
    }
    free(ctx->buffers);
    free(ctx);
}

void multi_buffer_clear(ggml_backend_buffer_t buffer, uint8_t value) {
    auto * ctx = static_cast<multi_buffer_context *>(buffer->context);
    for (size_t i = 0; i < ctx->n_buffers; i++) {
        ggml_backend_buffer_clear(ctx->buffers[i], value);
    }
}

// Only naming, freeing and clearing act on the group. Tensors are placed in, read from and written
// to the member buffers, since the base and transfer slots are NULL.
const ggml_backend_buffer_i multi_buffer_iface = {
    /* .get_name    = */ multi_buffer_get_name,
    /* .free_buffer = */ multi_buffer_free_buffer,
    /* .get_base    = */ NULL,
    /* .init_tensor = */ NULL,
    /* .set_tensor  = */ NULL,
    /* .get_tensor  = */ NULL,
    /* .cpy_tensor  = */ NULL,
    /* .clear       = */ multi_buffer_clear,
    /* .reset       = */ NULL,
};

} // namespace

ggml_backend_buffer_t ggml_backend_multi_buffer_alloc_buffer(ggml_backend_buffer_t * buffers, size_t n_buffers) {
    auto * ctx = static_cast<multi_buffer_context *>(malloc(sizeof(multi_buffer_context)));
    GGML_ASSERT(ctx != NULL);
    ctx->n_buffers = n_buffers;
    ctx->buffers   = static_cast<ggml_backend_buffer_t *>(malloc(n_buffers * sizeof(ggml_backend_buffer_t)));
    GGML_ASSERT(ctx->buffers != NULL);
    size_t total_size = 0;
    for (size_t i = 0; i < n_buffers; i++) {
        // The handles are copied into a new array, so the caller may release its own array, but
        // the buffers now belong to the group.
        ctx->buffers[i] = buffers[i];
        total_size += buffers[i]->size;
    }
    // The type is taken from the first member, and the size is the sum of all: members of 100, 200
    // and 50 bytes give 350.
    return ggml_backend_buffer_init(buffers[0]->buft, multi_buffer_iface, ctx, total_size);
}

bool ggml_backend_buffer_is_multi_buffer(ggml_backend_buffer_t buffer) {
    // The name function doubles as the type tag, as its address is unique to this table. No other
    // table may reuse it, or the cast of the context to multi_buffer_context would be wrong.
    return buffer->iface.get_name == multi_buffer_get_name;
}

void ggml_backend_multi_buffer_set_usage(ggml_backend_buffer_t buffer, enum ggml_backend_buffer_usage usage) {
    GGML_ASSERT(ggml_backend_buffer_is_multi_buffer(buffer));
    auto * ctx = static_cast<multi_buffer_context *>(buffer->context);
    for (size_t i = 0; i < ctx->n_buffers; i++) {
        ggml_backend_buffer_set_usage(ctx->buffers[i], usage);
    }
}
