// Loading tiny vocabularies (see vocab_fixture.h).
#include "vocab_fixture.h"

#include "model/llama-model.h"

// The three bytes are the UTF-8 form of the mark. Being a std::string, it is built at start-up, so
// no static initialiser in another file may read it.
const std::string WORD_START = "\xE2\x96\x81";

model_ptr load_tiny_vocab(const tiny_vocab & v, const std::function<void(gguf_context *)> & edit, std::string * log,
                          const std::string & arch) {
    tiny_gguf g;
    tiny_vocab_metadata(g, v, arch);
    // The edit runs after the standard keys are set, so it can replace or remove them as well as
    // add new ones.
    if (edit) {
        edit(g.meta);
    }
    // Must exist before the load starts, or the load's messages would be missed.
    log_capture capture;
    llama_model_params params = llama_model_default_params();
    params.vocab_only = true;
    model_ptr model(llama_load_model_from_file(g.write().c_str(), params), llama_free_model);
    // Copied even when the load failed, because the refusal tests read the reason from here.
    if (log) {
        *log = capture.text;
    }
    return model;
}

std::vector<llama_token> tokenize(const llama_model * model, const std::string & text, bool add_special,
                                  bool parse_special) {
    std::vector<llama_token> tokens(text.size() + 4);
    int32_t n = llama_tokenize(model, text.data(), (int32_t) text.size(), tokens.data(), (int32_t) tokens.size(),
                               add_special, parse_special);
    // A negative result is the needed count negated, so the second call has exactly enough room.
    if (n < 0) {
        tokens.resize((size_t) -n);
        n = llama_tokenize(model, text.data(), (int32_t) text.size(), tokens.data(), (int32_t) tokens.size(),
                           add_special, parse_special);
    }
    tokens.resize((size_t) n);
    return tokens;
}

std::string detokenize(const llama_model * model, const std::vector<llama_token> & tokens, bool special) {
    std::string text;
    std::string piece(8, '\0');
    for (const llama_token t : tokens) {
        int32_t n = llama_token_to_piece(model, t, piece.data(), (int32_t) piece.size(), special);
        if (n < 0) {
            piece.resize((size_t) -n);
            n = llama_token_to_piece(model, t, piece.data(), (int32_t) piece.size(), special);
        }
        // The buffer keeps its largest size between tokens, so the length comes from n, not from
        // piece.
        text.append(piece.data(), (size_t) n);
    }
    return text;
}

llama_token token_id(const llama_model * model, const std::string & text) {
    // A const find adds nothing to the map, and token_ids keeps the -1 of an unknown text in its
    // place.
    const auto it = model->vocab.token_to_id.find(text);
    return it == model->vocab.token_to_id.end() ? -1 : it->second;
}

std::vector<llama_token> token_ids(const llama_model * model, const std::vector<std::string> & texts) {
    std::vector<llama_token> ids;
    for (const std::string & t : texts) {
        ids.push_back(token_id(model, t));
    }
    return ids;
}
