// Backends: buffer types, buffers, backends and events; the CPU backend, the registry, the
// multi-backend scheduler and graph copy between backends.
#pragma once

#include "ggml-alloc.h"

#ifdef __cplusplus
extern "C" {
#endif

// The struct behind this handle is only forward-declared, so callers can hold and pass it but must
// go through the event functions below to use it.
typedef struct ggml_backend_event * ggml_backend_event_t;
// Being a plain void pointer, a plan carries no type check: the compiler will not notice one
// handed to a different backend from the one that created it.
typedef void * ggml_backend_graph_plan_t;

enum ggml_backend_buffer_usage {
    // ANY is zero, so a zero-initialised usage field means no particular role.
    GGML_BACKEND_BUFFER_USAGE_ANY     = 0,
    GGML_BACKEND_BUFFER_USAGE_WEIGHTS = 1,
};

// Buffer types.
GGML_API const char *          ggml_backend_buft_name(ggml_backend_buffer_type_t buft);
GGML_API ggml_backend_buffer_t ggml_backend_buft_alloc_buffer(ggml_backend_buffer_type_t buft, size_t size);
// Start addresses of tensors must be multiples of this. With an alignment of 32, a tensor that
// would start at offset 100 moves up to 128.
GGML_API size_t                ggml_backend_buft_get_alignment(ggml_backend_buffer_type_t buft);
// This limit is why a context's tensors may need several buffers: 10 GiB of tensors under a 4 GiB
// limit takes at least three.
GGML_API size_t                ggml_backend_buft_get_max_size(ggml_backend_buffer_type_t buft);
// Takes the whole tensor rather than a byte count because a buffer type may need more room than
// ggml_nbytes reports. Size buffers with this value, or neighbouring tensors can overlap.
GGML_API size_t                ggml_backend_buft_get_alloc_size(ggml_backend_buffer_type_t buft, struct ggml_tensor * tensor);
GGML_API bool                  ggml_backend_buft_supports_backend(ggml_backend_buffer_type_t buft, ggml_backend_t backend);
// Host memory can be read and written by the CPU through tensor->data. For other types, go through
// ggml_backend_tensor_set and ggml_backend_tensor_get instead.
GGML_API bool                  ggml_backend_buft_is_host(ggml_backend_buffer_type_t buft);

// Buffers.
GGML_API const char *               ggml_backend_buffer_name(ggml_backend_buffer_t buffer);
// Tensors placed in the buffer keep their old data and buffer pointers, so they must not be used
// afterwards.
GGML_API void                       ggml_backend_buffer_free(ggml_backend_buffer_t buffer);
// For a buffer that is not host memory, treat the result as a base for computing tensor addresses,
// not as a pointer to dereference.
GGML_API void *                     ggml_backend_buffer_get_base(ggml_backend_buffer_t buffer);
GGML_API size_t                     ggml_backend_buffer_get_size(ggml_backend_buffer_t buffer);
GGML_API void                       ggml_backend_buffer_init_tensor(ggml_backend_buffer_t buffer, struct ggml_tensor * tensor);
GGML_API size_t                     ggml_backend_buffer_get_alignment(ggml_backend_buffer_t buffer);
GGML_API size_t                     ggml_backend_buffer_get_max_size(ggml_backend_buffer_t buffer);
GGML_API size_t                     ggml_backend_buffer_get_alloc_size(ggml_backend_buffer_t buffer, struct ggml_tensor * tensor);
// The value is a byte, not an element: clearing with 1 turns each I32 element into 0x01010101,
// which is 16843009. Zero gives 0 for integers and floats alike.
GGML_API void                       ggml_backend_buffer_clear(ggml_backend_buffer_t buffer, uint8_t value);
GGML_API bool                       ggml_backend_buffer_is_host(ggml_backend_buffer_t buffer);
GGML_API void                       ggml_backend_buffer_set_usage(ggml_backend_buffer_t buffer, enum ggml_backend_buffer_usage usage);
GGML_API ggml_backend_buffer_type_t ggml_backend_buffer_get_type(ggml_backend_buffer_t buffer);
GGML_API void                       ggml_backend_buffer_reset(ggml_backend_buffer_t buffer);

// Backends.
GGML_API ggml_guid_t  ggml_backend_guid(ggml_backend_t backend);
GGML_API const char * ggml_backend_name(ggml_backend_t backend);
GGML_API void         ggml_backend_free(ggml_backend_t backend);

GGML_API ggml_backend_buffer_type_t ggml_backend_get_default_buffer_type(ggml_backend_t backend);
GGML_API ggml_backend_buffer_t      ggml_backend_alloc_buffer(ggml_backend_t backend, size_t size);
GGML_API size_t                     ggml_backend_get_alignment(ggml_backend_t backend);
GGML_API size_t                     ggml_backend_get_max_size(ggml_backend_t backend);

// The transfer may still be running on return, so keep data alive and unchanged until
// ggml_backend_synchronize. Offset and size are in bytes: row 2 of a contiguous F32 tensor with 8
// columns starts at 2 * 32 = 64.
GGML_API void ggml_backend_tensor_set_async(ggml_backend_t backend, struct ggml_tensor * tensor, const void * data, size_t offset, size_t size);
// The destination holds valid contents only after ggml_backend_synchronize on the same backend.
GGML_API void ggml_backend_tensor_get_async(ggml_backend_t backend, const struct ggml_tensor * tensor, void * data, size_t offset, size_t size);
// There is no backend argument because the tensor's own buffer does the transfer, so the tensor
// must have been placed in a buffer first.
GGML_API void ggml_backend_tensor_set(struct ggml_tensor * tensor, const void * data, size_t offset, size_t size);
GGML_API void ggml_backend_tensor_get(const struct ggml_tensor * tensor, void * data, size_t offset, size_t size);

GGML_API void ggml_backend_synchronize(ggml_backend_t backend);

// Pair each plan with ggml_backend_graph_plan_free on the same backend.
GGML_API ggml_backend_graph_plan_t ggml_backend_graph_plan_create(ggml_backend_t backend, struct ggml_cgraph * cgraph);
GGML_API void                      ggml_backend_graph_plan_free(ggml_backend_t backend, ggml_backend_graph_plan_t plan);

GGML_API enum ggml_status ggml_backend_graph_plan_compute(ggml_backend_t backend, ggml_backend_graph_plan_t plan);
GGML_API enum ggml_status ggml_backend_graph_compute(ggml_backend_t backend, struct ggml_cgraph * cgraph);
// Success here does not mean that the results are ready; synchronize the backend before reading
// them.
GGML_API enum ggml_status ggml_backend_graph_compute_async(ggml_backend_t backend, struct ggml_cgraph * cgraph);
GGML_API bool             ggml_backend_supports_op(ggml_backend_t backend, const struct ggml_tensor * op);
// Separate from ggml_backend_supports_op: that one asks whether the backend can run the operation,
// this one whether moving it there is worthwhile.
GGML_API bool             ggml_backend_offload_op(ggml_backend_t backend, const struct ggml_tensor * op);

// Tensor copies between backends.
GGML_API bool ggml_are_same_layout(const struct ggml_tensor * a, const struct ggml_tensor * b);
// Bytes are copied without conversion, so both tensors need the same layout; ggml_are_same_layout
// tests this.
GGML_API void ggml_backend_tensor_copy(struct ggml_tensor * src, struct ggml_tensor * dst);
GGML_API void ggml_backend_tensor_copy_async(ggml_backend_t backend_src, ggml_backend_t backend_dst,
                                             struct ggml_tensor * src, struct ggml_tensor * dst);

// Events.
GGML_API ggml_backend_event_t ggml_backend_event_new(ggml_backend_t backend);
GGML_API void                 ggml_backend_event_free(ggml_backend_event_t event);
// Marks a point in the work queued on the event's backend. Record before waiting, since the two
// calls below wait for the recorded point.
GGML_API void                 ggml_backend_event_record(ggml_backend_event_t event);
// Blocks the calling thread, whereas ggml_backend_event_wait makes the given backend's later work
// wait.
GGML_API void                 ggml_backend_event_synchronize(ggml_backend_event_t event);
GGML_API void                 ggml_backend_event_wait(ggml_backend_t backend, ggml_backend_event_t event);

// Placement of tensors inside buffers.
GGML_API void ggml_backend_tensor_alloc(ggml_backend_buffer_t buffer, struct ggml_tensor * tensor, void * addr);
// Needs no address, unlike ggml_backend_tensor_alloc: a view's position follows from view_src and
// view_offs. The source must therefore be placed first.
GGML_API void ggml_backend_view_init(ggml_backend_buffer_t buffer, struct ggml_tensor * tensor);

// Multi-buffers: several buffers that a caller treats as one.
GGML_API ggml_backend_buffer_t ggml_backend_multi_buffer_alloc_buffer(ggml_backend_buffer_t * buffers, size_t n_buffers);
GGML_API bool                  ggml_backend_buffer_is_multi_buffer(ggml_backend_buffer_t buffer);
GGML_API void                  ggml_backend_multi_buffer_set_usage(ggml_backend_buffer_t buffer, enum ggml_backend_buffer_usage usage);

// ---- CPU backend and registry ----

// The CPU backend computes graphs with the threaded executor; its buffers are host memory.
GGML_API ggml_backend_t ggml_backend_cpu_init(void);
GGML_API bool           ggml_backend_is_cpu(ggml_backend_t backend);
GGML_API void           ggml_backend_cpu_set_n_threads(ggml_backend_t backend_cpu, int n_threads);
// The callback type comes from ggml-cpu.h, which arrives through ggml-alloc.h and the include at
// the end of ggml.h; dropping that include breaks this declaration.
GGML_API void           ggml_backend_cpu_set_abort_callback(ggml_backend_t backend_cpu, ggml_abort_callback abort_callback, void * abort_callback_data);

// A CPU buffer over memory the caller keeps owning (32-byte aligned).
GGML_API ggml_backend_buffer_t      ggml_backend_cpu_buffer_from_ptr(void * ptr, size_t size);
GGML_API ggml_backend_buffer_type_t ggml_backend_cpu_buffer_type(void);

// The registry: "CPU" first, then one entry per CUDA device.
#define GGML_REG_MAX_BACKENDS 16

// In a string such as "name:params", params is the part after the colon; user_data is the pointer
// given at registration.
typedef ggml_backend_t (*ggml_backend_init_fn)(const char * params, void * user_data);

GGML_API void                       ggml_backend_register(const char * name, ggml_backend_init_fn init_fn,
                                                          ggml_backend_buffer_type_t default_buffer_type, void * user_data);
GGML_API size_t                     ggml_backend_reg_get_count(void);
// Compare the result with SIZE_MAX before using it as an index in the functions below.
GGML_API size_t                     ggml_backend_reg_find_by_name(const char * name); // SIZE_MAX when absent
GGML_API ggml_backend_t             ggml_backend_reg_init_backend_from_str(const char * backend_str); // "name" or "name:params"
GGML_API const char *               ggml_backend_reg_get_name(size_t i);
GGML_API ggml_backend_t             ggml_backend_reg_init_backend(size_t i, const char * params);
GGML_API ggml_backend_buffer_type_t ggml_backend_reg_get_default_buffer_type(size_t i);
GGML_API ggml_backend_buffer_t      ggml_backend_reg_alloc_buffer(size_t i, size_t size);


// ---- scheduler ----

// Runs one graph over several backends (priority order, the CPU last): assigns every node a
// backend, cuts the node sequence into splits, copies the inputs each split reads from other
// backends, and optionally pipelines consecutive evaluations over several input copies.
#define GGML_SCHED_MAX_BACKENDS     16
#define GGML_SCHED_MAX_SPLITS       2048
// Equal to the most sources one node can have, so even a node whose ten sources all come from
// other backends fits in a split.
#define GGML_SCHED_MAX_SPLIT_INPUTS GGML_MAX_SRC
#define GGML_SCHED_MAX_COPIES       4

typedef struct ggml_backend_sched * ggml_backend_sched_t;

// ask true: does the caller want to see this node? ask false: the computed node; false stops the split.
typedef bool (*ggml_backend_sched_eval_callback)(struct ggml_tensor * t, bool ask, void * user_data);

// Entry i of bufts belongs to entry i of backends, so both arrays follow the same priority order.
GGML_API ggml_backend_sched_t ggml_backend_sched_new(ggml_backend_t * backends, ggml_backend_buffer_type_t * bufts,
                                                     int n_backends, size_t graph_size, bool parallel);
GGML_API void                 ggml_backend_sched_free(ggml_backend_sched_t sched);

// Pass the largest graph expected, so that later graphs of no greater need can reuse the buffers
// without growing them.
GGML_API bool ggml_backend_sched_reserve(ggml_backend_sched_t sched, struct ggml_cgraph * measure_graph);
GGML_API bool ggml_backend_sched_alloc_graph(ggml_backend_sched_t sched, struct ggml_cgraph * graph);

GGML_API enum ggml_status ggml_backend_sched_graph_compute(ggml_backend_sched_t sched, struct ggml_cgraph * graph);
// Call ggml_backend_sched_synchronize before reading results.
GGML_API enum ggml_status ggml_backend_sched_graph_compute_async(ggml_backend_sched_t sched, struct ggml_cgraph * graph);
GGML_API void             ggml_backend_sched_synchronize(ggml_backend_sched_t sched);
GGML_API void             ggml_backend_sched_reset(ggml_backend_sched_t sched);

GGML_API void ggml_backend_sched_set_eval_callback(ggml_backend_sched_t sched, ggml_backend_sched_eval_callback callback, void * user_data);
// Overrides the automatic choice for this node, so call it before the graph is allocated.
GGML_API void           ggml_backend_sched_set_tensor_backend(ggml_backend_sched_t sched, struct ggml_tensor * node, ggml_backend_t backend);
GGML_API ggml_backend_t ggml_backend_sched_get_tensor_backend(ggml_backend_sched_t sched, struct ggml_tensor * node);

GGML_API int    ggml_backend_sched_get_n_splits(ggml_backend_sched_t sched);
GGML_API int    ggml_backend_sched_get_n_copies(ggml_backend_sched_t sched);
GGML_API size_t ggml_backend_sched_get_buffer_size(ggml_backend_sched_t sched, ggml_backend_t backend);


// ---- graph copy ----

// A complete copy of an allocated graph on another backend, and a node-by-node comparison of two
// backends' results.
struct ggml_backend_graph_copy {
    // Backs the data of the copied tensors, so it must outlive use of the graph.
    ggml_backend_buffer_t buffer;
    struct ggml_context * ctx_allocated;
    struct ggml_context * ctx_unallocated;
    // Lives in a context's arena and is not released separately.
    struct ggml_cgraph *  graph;
};

// Returns false to stop the comparison.
typedef bool (*ggml_backend_eval_callback)(int node_index, struct ggml_tensor * t1, struct ggml_tensor * t2, void * user_data);

// The function shares its name with the struct, so C++ callers must also write "struct" when
// naming the type.
GGML_API struct ggml_backend_graph_copy ggml_backend_graph_copy(ggml_backend_t backend, struct ggml_cgraph * graph);
// The argument is passed by value: the caller's own struct keeps its pointers, which are dangling
// after this call.
GGML_API void ggml_backend_graph_copy_free(struct ggml_backend_graph_copy copy);

// False when no copy could be made or a computation failed.
GGML_API bool ggml_backend_compare_graph_backend(ggml_backend_t backend1, ggml_backend_t backend2, struct ggml_cgraph * graph,
                                                 ggml_backend_eval_callback callback, void * user_data);


#ifdef __cplusplus
}
#endif
