// The grammar's flat interface over a model: token texts from the vocabulary's piece cache
// (special tokens rendered), end-of-generation ids from the model, time booked to the context.
#include "grammar/llama-grammar.h"
#include "llama-impl.h"
#include "model/llama-model.h"
#include "runtime/llama-context.h"

namespace {

llama_grammar_vocab model_vocab(const llama_model * model) {
    return { model->vocab.cache_token_to_piece, [model](llama_token t) { return llama_token_is_eog(model, t); } };
}

} // namespace

void llama_sample_grammar(llama_context * ctx, llama_token_data_array * candidates, const llama_grammar * grammar) {
    LLAMA_ASSERT(ctx);
    const int64_t t_start_us = ggml_time_us();
    llama_grammar_apply(*grammar, model_vocab(ctx->model), candidates);
    ctx->t_sample_us += ggml_time_us() - t_start_us;
}

void llama_grammar_accept_token(llama_context * ctx, llama_grammar * grammar, llama_token token) {
    // An end of generation the grammar allows changes nothing and books no time.
    if (llama_token_is_eog(ctx->model, token) && llama_grammar_may_end(*grammar)) {
        return;
    }
    const int64_t t_start_us = ggml_time_us();
    llama_grammar_accept_piece(*grammar, model_vocab(ctx->model), token);
    ctx->t_sample_us += ggml_time_us() - t_start_us;
}
