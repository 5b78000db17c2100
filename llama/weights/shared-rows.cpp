// The shared rows of the weight tables (see shared-rows.h); every tensor goes through
// llama_model_loader::create_tensor, which checks presence and shape against the file.
#include "weights/shared-rows.h"

#include "llama-impl.h"
#include "loader/llama-model-loader.h"

#include <cinttypes>
#include <stdexcept>

// Creates the weights every block shares and offers a per-block view for the rest. Whole-model
// helpers store each created tensor in the model straight away, while the matrix, weight and bias
// calls of the block view return it for the caller to store. Names come from the builder's name
// table and shapes from hyper-parameters or arguments, so a mismatch with the file throws during
// creation, before any data is loaded.
void llama_create_token_embd(llama_weight_builder & b) {
    const llama_hparams & hp = b.model.hparams;
    b.model.token_embd = b.ml.create_tensor(b.ctx.input, b.tn(LLM_TENSOR_TOKEN_EMBD, "weight"),
                                            { hp.n_embd, hp.n_vocab });
}

void llama_create_output_norm(llama_weight_builder & b, bool has_bias) {
    const int64_t n_embd = b.model.hparams.n_embd;
    b.model.output_norm = b.ml.create_tensor(b.ctx.output, b.tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd });
    if (has_bias) {
        b.model.output_norm_b = b.ml.create_tensor(b.ctx.output, b.tn(LLM_TENSOR_OUTPUT_NORM, "bias"), { n_embd });
    }
}

void llama_create_output(llama_weight_builder & b, llama_output_source source) {
    const llama_hparams & hp = b.model.hparams;
    const std::vector<int64_t> ne = { hp.n_embd, hp.n_vocab };
    if (source != llama_output_source::embd) {
        // Only a source with a fall-back may miss the tensor; for own, flags 0 make create_tensor
        // throw instead of returning null.
        const int flags = source == llama_output_source::own ? 0 : TENSOR_NOT_REQUIRED;
        b.model.output = b.ml.create_tensor(b.ctx.output_split, b.tn(LLM_TENSOR_OUTPUT, "weight"), ne, flags);
        if (b.model.output != nullptr || source == llama_output_source::own) {
            return;
        }
    }
    // the output projection shares the stored embedding matrix
    ggml_context * ctx = source == llama_output_source::own_or_embd_in_matrix ? b.ctx.output_split : b.ctx.output;
    // TENSOR_DUPLICATED adds the bytes to size_data and leaves n_created alone, because the token
    // embedding was already counted once under this name.
    b.model.output = b.ml.create_tensor(ctx, b.tn(LLM_TENSOR_TOKEN_EMBD, "weight"), ne, TENSOR_DUPLICATED);
}

void llama_create_model_ends(llama_weight_builder & b, llama_output_source source, bool has_norm_bias) {
    llama_create_token_embd(b);
    llama_create_output_norm(b, has_norm_bias);
    llama_create_output(b, source);
}

int64_t llama_dim_mul(int64_t a, int64_t b) {
    int64_t r = 0;
    // The builtin reports a result that does not fit int64_t: 4096 x 4 gives 16384, while 2^62 x 2
    // would be 2^63 and throws.
    if (__builtin_mul_overflow(a, b, &r)) {
        throw std::runtime_error(llama_format("weight dimension %" PRId64 " x %" PRId64 " overflows", a, b));
    }
    return r;
}

// Holds references, so the builder's loader, name table and layer entry i must exist beforehand
// and stay in place while the view is used.
llama_layer_rows::llama_layer_rows(llama_weight_builder & b, int i)
    : ml(b.ml), tn(b.tn), ctx(b.ctx.layer[i]), ctx_split(b.ctx.layer_split[i]), layer(b.model.layers[i]), i(i) {}

ggml_tensor * llama_layer_rows::matrix(llm_tensor kind, const std::vector<int64_t> & ne, int flags) const {
    return ml.create_tensor(ctx_split, tn(kind, "weight", i), ne, flags);
}

ggml_tensor * llama_layer_rows::weight(llm_tensor kind, const std::vector<int64_t> & ne, int flags) const {
    return ml.create_tensor(ctx, tn(kind, "weight", i), ne, flags);
}

ggml_tensor * llama_layer_rows::bias(llm_tensor kind, const std::vector<int64_t> & ne, int flags) const {
    return ml.create_tensor(ctx, tn(kind, "bias", i), ne, flags);
}

void llama_layer_rows::attention(int64_t n_embd, int64_t n_q, int64_t n_k, int64_t n_v) const {
    layer.attn_q      = matrix(LLM_TENSOR_ATTN_Q, { n_embd, n_q });
    layer.attn_k      = matrix(LLM_TENSOR_ATTN_K, { n_embd, n_k });
    layer.attn_v      = matrix(LLM_TENSOR_ATTN_V, { n_embd, n_v });
    // Input width comes first in a shape, so this one is reversed: with n_embd 3072 and n_q 4096
    // it is { 4096, 3072 }, leading back to the embedding width.
    layer.attn_output = matrix(LLM_TENSOR_ATTN_OUT, { n_q, n_embd });
}
