// The module: parameter buffer, compute buffer and one graph run (see ggml-module.h). Failures
// the pipeline must see (no parameter buffer, no compute buffer, a failed run) are results, not
// silent log lines: loading or computing through a missing buffer would write through null.
#include "module/ggml-module.h"
#include "util/log.h"

#include "backend/ggml-backend-impl.h"

#include "ggml-cpu.h"
#include "ggml-cuda.h"


// Runs a network's graph on one backend. Contexts hold tensor records only; the data lives in
// backend buffers, so parameters need alloc_params_buffer before compute. A compute with no
// allocator builds the graph twice, once to size the buffer and once to run. While building,
// to_backend queues host inputs in pending_uploads_, and compute copies them once the graph has
// memory.
GGMLModule::GGMLModule(ggml_backend_t backend, ggml_type wtype) : wtype_(wtype), backend_(backend) {
    ggml_init_params params = {SD_MAX_MODULE_TENSORS * ggml_tensor_overhead(), nullptr, true};
    params_ctx              = ggml_init(params);
    GGML_ASSERT(params_ctx != NULL);
}

// backend_ is not freed here; it belongs to the caller.
GGMLModule::~GGMLModule() {
    release_params_buffer();
    release_compute_buffer();
    if (params_ctx != nullptr) {
        ggml_free(params_ctx);
    }
    if (compute_ctx != nullptr) {
        ggml_free(compute_ctx);
    }
    pending_uploads_.clear();
}

bool GGMLModule::alloc_params_buffer() {
    const size_t n = get_params_num();
    params_buffer_ = ggml_backend_alloc_ctx_tensors(params_ctx, backend_);
    if (params_buffer_ == nullptr) {
        log_message("%s alloc params backend buffer failed", get_desc().c_str());
        return false;
    }
    log_message("%s params backend buffer size = % 6.2f MB (%i tensors)", get_desc().c_str(),
                ggml_backend_buffer_get_size(params_buffer_) / (1024.0 * 1024.0), (int) n);
    return true;
}

void GGMLModule::release_params_buffer() {
    if (params_buffer_ != nullptr) {
        ggml_backend_buffer_free(params_buffer_);
        params_buffer_ = nullptr;
    }
}

// Nulling the allocator makes the next compute reserve again. compute_ctx stays, but its tensors
// no longer have memory behind them.
void GGMLModule::release_compute_buffer() {
    if (compute_allocr_ != nullptr) {
        ggml_gallocr_free(compute_allocr_);
        compute_allocr_ = nullptr;
    }
}

// Frees every tensor record of the previous build, so a builder must not keep pointers into
// compute_ctx between calls.
void GGMLModule::renew_compute_ctx() {
    if (compute_ctx != nullptr) {
        ggml_free(compute_ctx);
    }
    // Room for the records plus one graph without gradients. The last field, true, keeps tensor
    // data out of the context.
    ggml_init_params params = {compute_records * ggml_tensor_overhead() +
                                   ggml_graph_overhead_custom(compute_graph_size, false),
                               nullptr, true};
    compute_ctx             = ggml_init(params);
    GGML_ASSERT(compute_ctx != NULL);
}

// Keeps the pointer, not the bytes: data must stay valid until compute uploads it and hold
// ggml_nbytes(tensor) bytes. Registering a tensor again replaces its source.
void GGMLModule::register_upload(ggml_tensor * tensor, const void * data) {
    pending_uploads_[tensor] = data;
}

ggml_tensor * GGMLModule::to_backend(ggml_tensor * tensor) {
    GGML_ASSERT(compute_ctx != NULL);
    // A tensor already in device memory (another module's stored output) is read where it lives:
    // its data pointer is no host memory to upload from.
    const bool on_device =
        tensor != nullptr && tensor->buffer != nullptr && !ggml_backend_buffer_is_host(tensor->buffer);
    // Null passes through, so a builder can hand over an optional input unchecked.
    if (tensor == nullptr || ggml_backend_is_cpu(backend_) || on_device) {
        return tensor;
    }
    // The copy takes type and dimensions but not strides, so the host tensor must be contiguous.
    // It has no memory until compute places the graph, hence the delayed upload.
    ggml_tensor * copy = ggml_dup_tensor(compute_ctx, tensor);
    register_upload(copy, tensor->data);
    return copy;
}

// This build only measures; its graph is never run.
bool GGMLModule::reserve_compute_buffer(const get_graph_cb_t & get_graph) {
    renew_compute_ctx();
    ggml_cgraph * graph = get_graph();
    // The uploads of this build point into a context about to be replaced.
    pending_uploads_.clear();
    compute_allocr_ = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend_));
    if (compute_allocr_ == nullptr || !ggml_gallocr_reserve(compute_allocr_, graph)) {
        log_message("%s: failed to allocate the compute buffer\n", get_desc().c_str());
        // Leaves the allocator null, so a later compute tries the reservation afresh.
        release_compute_buffer();
        return false;
    }
    compute_buffer_bytes_ = ggml_gallocr_get_buffer_size(compute_allocr_, 0);
    log_message("%s compute buffer size: %.2f MB", get_desc().c_str(), compute_buffer_bytes_ / 1024.0 / 1024.0);
    return true;
}

bool GGMLModule::compute(const get_graph_cb_t & get_graph, int n_threads, bool free_after, ggml_tensor ** output,
                         ggml_context * output_ctx) {
    // A module with no parameter tensors may run without a parameter buffer.
    if (params_buffer_ == nullptr && ggml_get_first_tensor(params_ctx) != nullptr) {
        log_message("%s: the parameters have no buffer", get_desc().c_str());
        return false;
    }
    if (compute_allocr_ == nullptr && !reserve_compute_buffer(get_graph)) {
        return false;
    }
    renew_compute_ctx();
    ggml_cgraph * graph = get_graph();
    // Placement gives the input copies their memory, so it has to come before the uploads.
    bool          ok    = ggml_gallocr_alloc_graph(compute_allocr_, graph);
    if (!ok) {
        log_message("%s: failed to place the graph in the compute buffer", get_desc().c_str());
    }
    if (ok) {
        for (const auto & upload : pending_uploads_) {
            ggml_backend_tensor_set(upload.first, upload.second, 0, ggml_nbytes(upload.first));
        }
        if (ggml_backend_is_cpu(backend_)) {
            ggml_backend_cpu_set_n_threads(backend_, n_threads);
        }
        // The whole graph runs on one backend: a node it refuses would stop the process there.
        const ggml_tensor * refused = ggml_backend_graph_refused_node(backend_, graph);
        if (refused != nullptr) {
            log_message("%s: the %s backend cannot compute node '%s' (%s)", get_desc().c_str(),
                        ggml_backend_name(backend_), refused->name, ggml_op_desc(refused));
            ok = false;
        } else {
            const ggml_status status = ggml_backend_graph_compute(backend_, graph);
            ok                       = status == GGML_STATUS_SUCCESS;
            if (!ok) {
                log_message("%s: the graph failed to compute: %s", get_desc().c_str(), ggml_status_to_string(status));
            }
        }
    }
    // Cleared after failures too, because the keys point into a context the next build frees.
    pending_uploads_.clear();
    if (ok && output != nullptr) {
        ggml_tensor * result = graph->nodes[graph->n_nodes - 1];
        // An output supplied by the caller is reused as it is and sets how many bytes are read, so
        // it must not be larger than the result. With both output and context null, nothing is
        // copied and the run still succeeds.
        if (*output == nullptr && output_ctx != nullptr) {
            *output = ggml_dup_tensor(output_ctx, result);
            if (*output == nullptr) {
                log_message("%s: the output context has no room for the result", get_desc().c_str());
                ok = false;
            }
        }
        if (*output != nullptr) {
            if (ggml_backend_is_cpu(backend_)) {
                ggml_backend_tensor_get(result, (*output)->data, 0, ggml_nbytes(*output));
            } else {
                ggml_backend_tensor_get_async(backend_, result, (*output)->data, 0, ggml_nbytes(*output));
                // The read above may return before the bytes arrive; waiting here makes them valid
                // for the caller and lets the compute buffer be released.
                ggml_backend_synchronize(backend_);
            }
        }
    }
    // Comes after the copy because the result lives in the compute buffer, and also applies when
    // the run failed.
    if (free_after) {
        release_compute_buffer();
    }
    return ok;
}

// The CUDA line is logged before the attempt, so falling back to the CPU logs both lines.
ggml_backend_t sd_backend_init() {
    log_message("Using CUDA backend");
    ggml_backend_t backend = ggml_backend_cuda_init(0);
    if (backend == nullptr) {
        log_message("Using CPU backend");
        backend = ggml_backend_cpu_init();
    }
    return backend;
}
