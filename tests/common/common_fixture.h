// What the common layer's tests share: the SentencePiece test vocabulary loaded as a model.
#pragma once

#include "llama.h"
#include "tiny-vocab.h"

#include <memory>

using model_ptr = std::unique_ptr<llama_model, decltype(&llama_free_model)>;

// The vocabulary of tiny_vocab_spm() alone (no weights); null when the load failed.
inline model_ptr load_vocab_model() {
    tiny_gguf g;
    tiny_vocab_metadata(g, tiny_vocab_spm());
    llama_model_params params = llama_model_default_params();
    params.vocab_only = true;
    return model_ptr(llama_load_model_from_file(g.write().c_str(), params), llama_free_model);
}
