// Applying control vectors to a context: the first apply makes one F32 vector per layer (from
// layer 1 on) in the buffer type of that layer, zeroed; every apply then writes the vectors the
// data holds and the layer range the graphs add them in. The tensors live until the context is
// freed; a null apply only switches them off.
#include "llama.h"

#include "llama-impl.h"
#include "model/llama-model.h"
#include "runtime/llama-context.h"

#include <map>
#include <new>

namespace {

constexpr const char * k_init_name = "llama_control_vector_init";

// Makes the per-layer tensors; false, with the record unchanged, when memory runs out. The
// records of the tensors and buffers are allocated as well, so that may throw std::bad_alloc.
bool make_control_vector(llama_control_vector & cvec, const llama_model & model) {
    LLAMA_ASSERT(cvec.ctxs.empty());
    LLAMA_ASSERT(cvec.bufs.empty());
    const int n_layer = (int) model.hparams.n_layer;
    if (model.buft_layer.size() != (size_t) n_layer) {
        llama_log_error("%s: the model's layers were not loaded\n", k_init_name);
        return false;
    }

    std::map<ggml_backend_buffer_type_t, int> layers_per_buft;
    for (int il = 0; il < n_layer; ++il) {
        layers_per_buft[model.buft_layer[il].buft_other]++;
    }

    llama_control_vector made; // released by its destructor unless moved into cvec
    // room first, so that a context or buffer, once made, is owned without a throw between
    made.ctxs.reserve(layers_per_buft.size());
    made.bufs.reserve(layers_per_buft.size());
    std::map<ggml_backend_buffer_type_t, ggml_context *> ctx_map;
    for (const auto & [buft, count] : layers_per_buft) {
        ggml_init_params params = { (size_t) count * ggml_tensor_overhead(), nullptr, true };
        ggml_context * ctx = ggml_init(params);
        if (!ctx) {
            llama_log_error("%s: failed to allocate context for control vector\n", k_init_name);
            return false;
        }
        made.ctxs.push_back(ctx);
        ctx_map[buft] = ctx;
    }

    made.layer_vectors.push_back(nullptr); // layer 0 takes no vector
    for (int il = 1; il < n_layer; ++il) {
        ggml_context * ctx = ctx_map.at(model.buft_layer[il].buft_other);
        made.layer_vectors.push_back(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, model.hparams.n_embd));
    }

    for (const auto & [buft, ctx] : ctx_map) {
        ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors_from_buft(ctx, buft);
        if (!buf) {
            // a context whose layers are all layer 0 holds no tensor and needs no buffer
            if (ggml_get_first_tensor(ctx) == nullptr) {
                continue;
            }
            llama_log_error("%s: failed to allocate buffer for control vector\n", k_init_name);
            return false;
        }
        ggml_backend_buffer_clear(buf, 0);
        made.bufs.push_back(buf);
    }

    cvec.layer_vectors.swap(made.layer_vectors);
    cvec.ctxs.swap(made.ctxs);
    cvec.bufs.swap(made.bufs);
    return true;
}

bool init_control_vector(llama_control_vector & cvec, const llama_model & model) {
    try {
        return make_control_vector(cvec, model);
    } catch (const std::bad_alloc &) {
        llama_log_error("%s: failed to allocate the records of the control vector\n", k_init_name);
        return false;
    }
}

} // namespace

int32_t llama_control_vector_apply(struct llama_context * lctx, const float * data, size_t len, int32_t n_embd,
                                   int32_t il_start, int32_t il_end) {
    const llama_model & model = *lctx->model;
    llama_control_vector & cvec = lctx->cvec;

    if (data == nullptr) {
        cvec.first_layer = -1;
        cvec.last_layer  = -1;
        return 0;
    }
    if (n_embd != (int32_t) model.hparams.n_embd) {
        llama_log_error("%s: control vector n_embd does not match model\n", "llama_control_vector_apply");
        return 1;
    }
    if (cvec.layer_vectors.empty() && !init_control_vector(cvec, model)) {
        return 1;
    }

    cvec.first_layer = il_start;
    cvec.last_layer  = il_end;

    for (size_t il = 1; il < cvec.layer_vectors.size(); ++il) {
        const size_t off = (il - 1) * (size_t) n_embd;
        if (off + n_embd <= len) {
            ggml_backend_tensor_set(cvec.layer_vectors[il], data + off, 0, (size_t) n_embd * sizeof(float));
        }
    }
    return 0;
}
