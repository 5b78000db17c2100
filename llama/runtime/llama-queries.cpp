// Read-only queries of a context's derived parameters and of a model's hyper-parameters,
// metadata, description, size and tensors.
#include "llama.h"

#include "model/llama-model.h"
#include "runtime/llama-context.h"

#include <cstdio>
#include <cstring>
#include <iterator>

// Hands out values already held by a context or a model; none of these functions waits for a
// computation. Context getters read cparams or the KV cache, model getters read hparams, the
// vocabulary or the gguf_kv metadata. The metadata text getters end in two helpers, so they share
// one convention: the full length on success, -1 for an unknown key or index. The size and
// parameter totals run one summing template over tensors_by_name, the same list that the lookup by
// name searches.
const struct llama_model * llama_get_model(const struct llama_context * ctx) {
    return ctx->model;
}

uint32_t llama_n_ctx(const struct llama_context * ctx) {
    return ctx->cparams.n_ctx;
}

uint32_t llama_n_batch(const struct llama_context * ctx) {
    return ctx->cparams.n_batch;
}

uint32_t llama_n_ubatch(const struct llama_context * ctx) {
    return ctx->cparams.n_ubatch;
}

uint32_t llama_n_seq_max(const struct llama_context * ctx) {
    return ctx->kv_self.size;
}

enum llama_pooling_type llama_pooling_type(const struct llama_context * ctx) {
    return (enum llama_pooling_type) ctx->cparams.pooling_type;
}

enum llama_vocab_type llama_vocab_type(const struct llama_model * model) {
    return (enum llama_vocab_type) model->vocab.type;
}

int32_t llama_n_vocab(const struct llama_model * model) {
    return (int32_t) model->hparams.n_vocab;
}

int32_t llama_n_ctx_train(const struct llama_model * model) {
    return (int32_t) model->hparams.n_ctx_train;
}

int32_t llama_n_embd(const struct llama_model * model) {
    return (int32_t) model->hparams.n_embd;
}

int32_t llama_n_layer(const struct llama_model * model) {
    return (int32_t) model->hparams.n_layer;
}

float llama_rope_freq_scale_train(const struct llama_model * model) {
    return model->hparams.freq_scale_train;
}

int32_t llama_model_meta_count(const struct llama_model * model) {
    return (int32_t) model->gguf_kv.size();
}

namespace {

// "%s" of text into buf as snprintf writes it; the full length.
int32_t write_text(const std::string & text, char * buf, size_t buf_size) {
    // The result is the untruncated length without the terminator, so a value of buf_size or more
    // means the text was cut. A text of 10 characters in a buffer of 8 stores 7 and a terminator
    // and returns 10. With buf_size 0 nothing is stored, which lets a caller ask for the length
    // first.
    return snprintf(buf, buf_size, "%s", text.c_str());
}

int32_t write_missing(char * buf, size_t buf_size) {
    // A buffer of size 0 has no room even for the terminator and is left alone.
    if (buf_size > 0) {
        buf[0] = '\0';
    }
    return -1;
}

} // namespace

int32_t llama_model_meta_val_str(const struct llama_model * model, const char * key, char * buf, size_t buf_size) {
    const auto it = model->gguf_kv.find(key);
    if (it == model->gguf_kv.end()) {
        return write_missing(buf, buf_size);
    }
    return write_text(it->second, buf, buf_size);
}

int32_t llama_model_meta_key_by_index(const struct llama_model * model, int32_t i, char * buf, size_t buf_size) {
    if (i < 0 || i >= (int32_t) model->gguf_kv.size()) {
        return write_missing(buf, buf_size);
    }
    // The index counts in the iteration order of gguf_kv, so the key and the value getter name the
    // same pair for the same i as long as the metadata is unchanged.
    return write_text(std::next(model->gguf_kv.begin(), i)->first, buf, buf_size);
}

int32_t llama_model_meta_val_str_by_index(const struct llama_model * model, int32_t i, char * buf, size_t buf_size) {
    if (i < 0 || i >= (int32_t) model->gguf_kv.size()) {
        return write_missing(buf, buf_size);
    }
    return write_text(std::next(model->gguf_kv.begin(), i)->second, buf, buf_size);
}

int32_t llama_model_desc(const struct llama_model * model, char * buf, size_t buf_size) {
    const char * arch = "unknown";
    // An unrecognised architecture keeps the word "unknown" and is not looked up by name.
    if (model->arch != LLM_ARCH_UNKNOWN) {
        arch = llm_arch_name(model->arch);
    }
    return snprintf(buf, buf_size, "%s %s %s", arch, llama_model_type_name(model->type),
                    llama_model_ftype_name(model->ftype).c_str());
}

namespace {

// Sums f over the weights that hold their own data: the per-expert tensors of older files are
// views into the merged tensors, which hold those bytes already.
template <typename F> uint64_t sum_over_weights(const llama_model & model, F f) {
    uint64_t sum = 0;
    for (const auto & [name, tensor] : model.tensors_by_name) {
        // A merged tensor of 800 bytes with eight views of 100 bytes into it adds 800, not 1600.
        if (tensor->view_src == nullptr) {
            sum += f(tensor);
        }
    }
    return sum;
}

} // namespace

uint64_t llama_model_size(const struct llama_model * model) {
    return sum_over_weights(*model, [](const ggml_tensor * t) { return (uint64_t) ggml_nbytes(t); });
}

uint64_t llama_model_n_params(const struct llama_model * model) {
    return sum_over_weights(*model, [](const ggml_tensor * t) { return (uint64_t) ggml_nelements(t); });
}

// A linear search that compares the name's text and returns the first match, or nullptr when no
// tensor has that name.
struct ggml_tensor * llama_get_model_tensor(struct llama_model * model, const char * name) {
    for (const auto & [tensor_name, tensor] : model->tensors_by_name) {
        if (tensor_name == name) {
            return tensor;
        }
    }
    return nullptr;
}

// The reference points into the model itself and must not be used after the model is gone.
const std::vector<std::pair<std::string, struct ggml_tensor *>> & llama_internal_get_tensor_map(struct llama_context * ctx) {
    return ctx->model->tensors_by_name;
}
