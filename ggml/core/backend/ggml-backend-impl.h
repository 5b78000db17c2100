// The records behind the backend handles and their operation tables. Device implementations
// (the CPU backend, the CUDA backend, tests' fake devices) fill these tables; everyone else goes
// through the functions of ggml-backend.h.
#pragma once

#include "ggml-backend.h"
#include "ggml-impl.h"

#ifdef __cplusplus
extern "C" {
#endif

// Buffer types.
typedef void * ggml_backend_buffer_type_context_t;

struct ggml_backend_buffer_type_i {
    const char *          (*get_name)        (ggml_backend_buffer_type_t buft);
    ggml_backend_buffer_t (*alloc_buffer)    (ggml_backend_buffer_type_t buft, size_t size);
    size_t                (*get_alignment)   (ggml_backend_buffer_type_t buft);
    size_t                (*get_max_size)    (ggml_backend_buffer_type_t buft);                             // optional: no limit
    size_t                (*get_alloc_size)  (ggml_backend_buffer_type_t buft, const struct ggml_tensor * tensor); // optional: ggml_nbytes
    bool                  (*supports_backend)(ggml_backend_buffer_type_t buft, ggml_backend_t backend);
    bool                  (*is_host)         (ggml_backend_buffer_type_t buft);                             // optional: false
};

struct ggml_backend_buffer_type {
    struct ggml_backend_buffer_type_i  iface;
    ggml_backend_buffer_type_context_t context;
};

// Buffers.
typedef void * ggml_backend_buffer_context_t;

struct ggml_backend_buffer_i {
    const char * (*get_name)   (ggml_backend_buffer_t buffer);
    void         (*free_buffer)(ggml_backend_buffer_t buffer);                                 // optional
    void *       (*get_base)   (ggml_backend_buffer_t buffer);
    void         (*init_tensor)(ggml_backend_buffer_t buffer, struct ggml_tensor * tensor);    // optional
    void         (*set_tensor) (ggml_backend_buffer_t buffer, struct ggml_tensor * tensor, const void * data, size_t offset, size_t size);
    void         (*get_tensor) (ggml_backend_buffer_t buffer, const struct ggml_tensor * tensor, void * data, size_t offset, size_t size);
    bool         (*cpy_tensor) (ggml_backend_buffer_t buffer, const struct ggml_tensor * src, struct ggml_tensor * dst); // optional
    void         (*clear)      (ggml_backend_buffer_t buffer, uint8_t value);
    void         (*reset)      (ggml_backend_buffer_t buffer);                                 // optional
};

struct ggml_backend_buffer {
    struct ggml_backend_buffer_i   iface;
    ggml_backend_buffer_type_t     buft;
    ggml_backend_buffer_context_t  context;
    size_t                         size;
    enum ggml_backend_buffer_usage usage;
};

ggml_backend_buffer_t ggml_backend_buffer_init(ggml_backend_buffer_type_t buft, struct ggml_backend_buffer_i iface,
                                               ggml_backend_buffer_context_t context, size_t size);

// Copies the whole of src into dst through dst's buffer, when that buffer can.
bool ggml_backend_buffer_copy_tensor(const struct ggml_tensor * src, struct ggml_tensor * dst);

// Backends.
typedef void * ggml_backend_context_t;

struct ggml_backend_i {
    const char * (*get_name)(ggml_backend_t backend);
    void         (*free)    (ggml_backend_t backend);

    ggml_backend_buffer_type_t (*get_default_buffer_type)(ggml_backend_t backend);

    // Optional asynchronous transfers.
    void (*set_tensor_async)(ggml_backend_t backend, struct ggml_tensor * tensor, const void * data, size_t offset, size_t size);
    void (*get_tensor_async)(ggml_backend_t backend, const struct ggml_tensor * tensor, void * data, size_t offset, size_t size);
    bool (*cpy_tensor_async)(ggml_backend_t backend_src, ggml_backend_t backend_dst, const struct ggml_tensor * src, struct ggml_tensor * dst);

    void (*synchronize)(ggml_backend_t backend); // optional: synchronous backend

    // Optional graph plans.
    ggml_backend_graph_plan_t (*graph_plan_create) (ggml_backend_t backend, const struct ggml_cgraph * cgraph);
    void                      (*graph_plan_free)   (ggml_backend_t backend, ggml_backend_graph_plan_t plan);
    enum ggml_status          (*graph_plan_compute)(ggml_backend_t backend, ggml_backend_graph_plan_t plan);

    // May return before the work is done.
    enum ggml_status (*graph_compute)(ggml_backend_t backend, struct ggml_cgraph * cgraph);

    bool (*supports_op)(ggml_backend_t backend, const struct ggml_tensor * op);
    bool (*offload_op) (ggml_backend_t backend, const struct ggml_tensor * op); // optional: false

    // Optional events (all or none).
    ggml_backend_event_t (*event_new)        (ggml_backend_t backend);
    void                 (*event_free)       (ggml_backend_event_t event);
    void                 (*event_record)     (ggml_backend_event_t event);
    void                 (*event_wait)       (ggml_backend_t backend, ggml_backend_event_t event);
    void                 (*event_synchronize)(ggml_backend_event_t event);
};

struct ggml_backend {
    ggml_guid_t            guid;
    struct ggml_backend_i  iface;
    ggml_backend_context_t context;
};

// Identity of the CPU backend kind.
ggml_guid_t ggml_backend_cpu_guid(void);

// The first node of a graph that a device backend's filter refuses, or NULL (always for the CPU
// backend). A caller that computes a whole graph on one backend, with no scheduler to move such
// nodes, asks before computing: a device computing a node it refuses may stop the process.
const struct ggml_tensor * ggml_backend_graph_refused_node(ggml_backend_t backend, const struct ggml_cgraph * cgraph);

struct ggml_backend_event {
    ggml_backend_t backend;
    void *         context;
};

#ifdef __cplusplus
}
#endif
