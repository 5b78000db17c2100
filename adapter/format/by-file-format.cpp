// Token-level operations by file format (see by-file-format.h).
#include "format/by-file-format.h"

#include "adapter-state.h"
#include "load/legacy-load.h"

#include "llama_v2.h"
#include "llama_v3.h"

#include "grammar/llama-grammar.h"
#include "token/token-helpers.h"

#include <algorithm>

namespace {

// Texts of the loaded model's tokens, id = index (GGUF models, and the older formats' vocabulary).
std::vector<std::string> g_texts_plain;   // control tokens empty
std::vector<std::string> g_texts_special; // control tokens as their text

bool is_cached(int32_t id) {
    return id >= 0 && (size_t) id < g_texts_plain.size();
}

// The grammar's view of the vocabulary: texts without special rendering, so a control token has
// none and no grammar takes it; the end ids are the format's.
llama_grammar_vocab grammar_vocab(FileFormat format, int32_t vocab_size) {
    const int32_t eos = eos_token_by_file_format(format, vocab_size);
    const int32_t eot = eot_token_by_file_format(format);
    return { g_texts_plain, [eos, eot](llama_token t) { return t == eos || (eot != -1 && t == eot); } };
}

// The text of an id in an older format's vocabulary: the llama_v2 engine's for the older LLaMA
// files, the v3 engine's for GGJT v3 files, else the shared legacy vocabulary. An id without one has
// the empty text.
std::string older_token_text(FileFormat format, int32_t id) {
    if (format >= FF_LLAMA_GGML && format <= FF_LLAMA_GGJT_V2) {
        const char * text = llama_ctx_v2 != nullptr ? llama_v2_token_to_str(llama_ctx_v2, id) : nullptr;
        return text != nullptr ? text : std::string();
    }
    if (format == FF_LLAMA_GGJT_V3) {
        const char * text = llama_ctx_v3 != nullptr ? llama_v3_token_to_str(llama_ctx_v3, id) : nullptr;
        return text != nullptr ? text : std::string();
    }
    const auto it = legacy_vocab.id_to_token.find(id);
    return it != legacy_vocab.id_to_token.end() ? it->second : std::string();
}

} // namespace

void cache_gguf_token_texts(const llama_context * ctx) {
    const int32_t n = llama_n_vocab(llama_get_model(ctx));
    g_texts_plain.resize((size_t) n);
    g_texts_special.resize((size_t) n);
    for (int32_t id = 0; id < n; ++id) {
        g_texts_plain[id]   = llama_token_to_piece(ctx, id, false);
        g_texts_special[id] = llama_token_to_piece(ctx, id, true);
    }
}

void cache_legacy_token_texts() {
    g_texts_plain.assign((size_t) std::max(0, n_vocab), std::string());
    for (int32_t id = 0; id < n_vocab; ++id) {
        g_texts_plain[id] = older_token_text(file_format, id);
    }
    // The older vocabularies have no control tokens: both renderings are the same text.
    g_texts_special = g_texts_plain;
}

void clear_gguf_token_texts() {
    g_texts_plain   = {};
    g_texts_special = {};
}

void tokenize_by_file_format(const std::string & text, std::vector<int32_t> & out, FileFormat format, bool add_bos) {
    out.clear();
    if (uses_legacy_vocab(format)) {
        // These formats never add a beginning-of-text id.
        out = gpt_tokenize(legacy_vocab, text);
        return;
    }
    if (format == FF_LLAMA_GGJT_V3) {
        if (llama_ctx_v3 != nullptr) {
            out = llama_v3_tokenize(llama_ctx_v3, text, add_bos);
        }
        return;
    }
    if (format >= FF_LLAMA_GGML && format <= FF_LLAMA_GGJT_V2) {
        // the unversioned files have no scores: they take the older tokenizer
        if (llama_ctx_v2 != nullptr) {
            out = format == FF_LLAMA_GGML ? legacy_llama_v2_tokenize(llama_ctx_v2, text, add_bos)
                                          : llama_v2_tokenize(llama_ctx_v2, text, add_bos);
        }
        return;
    }
    if (format != FF_GGUF || llama_ctx == nullptr) {
        return;
    }
    out = llama_tokenize(llama_ctx, text, add_bos, true);
    const int32_t bos = llama_token_bos(llama_get_model(llama_ctx));
    if (add_bos && bos >= 0 && bos < n_vocab && (out.empty() || out[0] != bos)) {
        out.insert(out.begin(), bos);
    }
}

std::string token_to_text_by_file_format(int32_t id, FileFormat format, bool render_special) {
    if (uses_legacy_vocab(format) || (format >= FF_LLAMA_GGML && format <= FF_LLAMA_GGJT_V3)) {
        return older_token_text(format, id);
    }
    if (format != FF_GGUF || !is_cached(id)) {
        return std::string();
    }
    return render_special ? g_texts_special[id] : g_texts_plain[id];
}

int32_t eos_token_by_file_format(FileFormat format, int32_t vocab_size) {
    if (format >= FF_LLAMA_GGML && format <= FF_LLAMA_GGJT_V3) {
        return 2; // the older LLaMA engines' end of stream
    }
    if (format == FF_GGUF) {
        return llama_ctx != nullptr ? llama_token_eos(llama_get_model(llama_ctx)) : -1;
    }
    if ((format >= FF_GPTJ_1 && format <= FF_GPTJ_5) || (format >= FF_GPT2_1 && format <= FF_GPT2_4)) {
        return vocab_size >= 50257 ? 50256 : 0;
    }
    return 0;
}

int32_t eot_token_by_file_format(FileFormat format) {
    if (format != FF_GGUF || llama_ctx == nullptr) {
        return -1;
    }
    return llama_token_eot(llama_get_model(llama_ctx));
}

void sample_grammar(FileFormat format, int32_t vocab_size, llama_token_data_array * candidates,
                    const llama_grammar * grammar_in_use) {
    llama_grammar_apply(*grammar_in_use, grammar_vocab(format, vocab_size), candidates);
}

bool grammar_accept_by_file_format(FileFormat format, int32_t vocab_size, llama_grammar * grammar_in_use, int32_t id) {
    return llama_grammar_accept_piece(*grammar_in_use, grammar_vocab(format, vocab_size), id);
}
