// GGMLModule: one loadable image network. It owns the record-only parameter context, the single
// backend buffer holding every parameter, and the graph allocator with its compute buffer, and runs
// one graph at a time on its backend: the first compute reserves the buffer from a first build of
// the graph, later ones reuse it until it is released.
#pragma once

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"

#include <functional>
#include <map>
#include <string>

using get_graph_cb_t = std::function<ggml_cgraph *()>;

// Record room of the parameter context and (unless a module raises it) the compute context.
constexpr size_t SD_MAX_MODULE_TENSORS = 15360;

class GGMLModule {
public:
    GGMLModule(ggml_backend_t backend, ggml_type wtype);
    virtual ~GGMLModule();
    GGMLModule(const GGMLModule &) = delete;
    GGMLModule & operator=(const GGMLModule &) = delete;

    virtual size_t      get_params_mem_size() = 0;
    virtual size_t      get_params_num()      = 0;
    virtual std::string get_desc()            = 0;

    // One buffer on the backend for every parameter; false (logged) when it cannot be had.
    bool alloc_params_buffer();
    void release_params_buffer();

    // Builds (with get_graph, which must build the same shapes every call) and runs one graph. With
    // output, the graph's last node is copied into *output, which is first made in output_ctx when
    // it is null. False, logged, when the compute buffer cannot be reserved or placed, the backend
    // fails the graph, or output_ctx has no room for the output.
    bool compute(const get_graph_cb_t & get_graph, int n_threads, bool free_after, ggml_tensor ** output = nullptr,
                 ggml_context * output_ctx = nullptr);
    void release_compute_buffer();

    // Within a graph builder: a host tensor as the graph's input. On the CPU it is used in place;
    // elsewhere a copy in the compute context is uploaded before the run. A tensor already in a
    // device buffer is used as it is.
    ggml_tensor * to_backend(ggml_tensor * tensor);

    ggml_backend_t backend() const { return backend_; }
    ggml_type      weight_type() const { return wtype_; }
    bool           has_params_buffer() const { return params_buffer_ != nullptr; }
    bool           has_compute_buffer() const { return compute_allocr_ != nullptr; }
    // Bytes of the compute buffer the last reservation made (kept when the buffer is released).
    size_t         compute_buffer_bytes() const { return compute_buffer_bytes_; }

protected:
    // Host bytes copied into tensor (of the compute context) before the next run.
    void register_upload(ggml_tensor * tensor, const void * data);

    ggml_context * params_ctx  = nullptr;
    ggml_context * compute_ctx = nullptr;
    // Room of the compute context: tensor records and graph nodes. A module whose graph grows with
    // its input raises them before computing.
    size_t compute_records    = SD_MAX_MODULE_TENSORS;
    size_t compute_graph_size = GGML_DEFAULT_GRAPH_SIZE;

private:
    bool reserve_compute_buffer(const get_graph_cb_t & get_graph);
    void renew_compute_ctx();

    ggml_backend_buffer_t               params_buffer_  = nullptr;
    ggml_gallocr_t                      compute_allocr_ = nullptr;
    std::map<ggml_tensor *, const void *> pending_uploads_;
    size_t                              compute_buffer_bytes_ = 0;
    ggml_type                           wtype_;
    ggml_backend_t                      backend_;
};

// The backend image networks run on: CUDA device 0 when it starts, else the CPU (each logged);
// null when neither starts.
ggml_backend_t sd_backend_init();

