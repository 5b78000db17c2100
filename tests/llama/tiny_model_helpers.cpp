// Capturing the engine's log and creating weights as under row split (see tiny_model.h).
#include "tiny_model.h"

#include "llama.h"
#include "loader/llama-model-loader.h"
#include "model/llama-hparams.h"
#include "model/llama-model.h"
#include "weights/weights-of-arch.h"

#include "ggml-backend.h"

#include <map>
#include <memory>
#include <stdexcept>

namespace {

// The level is ignored, so the text joins messages of every level in arrival order; user_data is
// the log_capture its constructor registered.
void capture_sink(ggml_log_level, const char * text, void * user_data) {
    static_cast<log_capture *>(user_data)->text += text;
}

// Walks the context in creation order and copies each name into a string, so the list stays valid
// after the context is freed.
std::vector<row_split_tensor> tensors_of(ggml_context * ctx) {
    std::vector<row_split_tensor> tensors;
    for (ggml_tensor * t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) {
        tensors.push_back({ ggml_get_name(t), t->ne[2], t->view_src != nullptr });
    }
    return tensors;
}

} // namespace

// The sink keeps this object's address, and there is one sink at a time: a second capture takes
// over from the first, and destroying either restores the default logger.
log_capture::log_capture() {
    llama_log_set(capture_sink, this);
}

log_capture::~log_capture() {
    llama_log_set(nullptr, nullptr);
}

row_split_weights tiny_row_split_weights(const std::string & path) {
    llama_model_loader ml(path, false, false, nullptr);
    llama_model model;
    model.arch = ml.get_arch();
    llm_read_hyperparams(ml, model);
    const int n_layer = (int) model.hparams.n_layer;

    // the choice of contexts tells buffer types apart by identity alone
    static char split_stand_in;
    const ggml_backend_buffer_type_t split = reinterpret_cast<ggml_backend_buffer_type_t>(&split_stand_in);
    const ggml_backend_buffer_type_t device = ggml_backend_cpu_buffer_type();
    model.buft_input = { device, device };
    model.buft_output = { device, device };
    // Only blocks get the split type, and only as the first of the pair; input and output name the
    // device type twice, so their tensors stay out of the split context.
    model.buft_layer.assign(n_layer, { split, device });

    // Each context has room for the full count, however the tensors divide between the two: 20
    // file tensors and 2 layers give 20 + 1 + 6 = 27 headers.
    const size_t ctx_size = ggml_tensor_overhead() * ((size_t) ml.n_tensors + 1 + (size_t) n_layer * 3);
    using ctx_ptr = std::unique_ptr<ggml_context, decltype(&ggml_free)>;
    ctx_ptr split_ctx(ggml_init({ ctx_size, nullptr, true }), ggml_free);
    ctx_ptr device_ctx(ggml_init({ ctx_size, nullptr, true }), ggml_free);
    const std::map<ggml_backend_buffer_type_t, ggml_context *> ctx_map = {
        { split, split_ctx.get() },
        { device, device_ctx.get() },
    };

    llama_weight_builder b = { ml, model, llama_weight_contexts_of(model, ctx_map), LLM_TN(model.arch) };
    model.layers.resize(n_layer);
    const llama_create_weights_fn create = llama_weights_of_arch(model.arch);
    if (create == nullptr) {
        throw std::runtime_error("no weights for the file's architecture");
    }
    create(b);
    if (ml.n_created != ml.n_tensors) {
        throw std::runtime_error("the architecture left tensors of the file unread");
    }
    // Both lists are built before the context owners go out of scope and free the tensors.
    return { tensors_of(split_ctx.get()), tensors_of(device_ctx.get()) };
}

std::vector<std::string> tiny_unsplittable(const row_split_weights & w) {
    std::vector<std::string> names;
    for (const row_split_tensor & t : w.split) {
        // A plain matrix has ne2 of 1 and passes; one with ne2 of 4, or a view of any shape, is
        // listed once.
        if (t.ne2 > 1 || t.view) {
            names.push_back(t.name);
        }
    }
    return names;
}
