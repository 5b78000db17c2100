// Text to token ids and back for the v3 engine: the merging tokenizer and the exported functions
// around it. The vocabulary is the model loader's record, read only; the special ids are constants.
#include "llama-v3-vocab.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Bytes of the UTF-8 sequence a lead byte opens, by its high four bits. Continuation bytes are not
// checked: a stray one is a piece of its own.
size_t utf8_len(char lead) {
    static const size_t lookup[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};
    return lookup[static_cast<uint8_t>(lead) >> 4];
}

// A not-a-number score (from a file) ranks lowest, so the queue keeps a strict order.
float rank_of(float score) {
    return std::isnan(score) ? -std::numeric_limits<float>::infinity() : score;
}

} // namespace

bool llama_v3_sp_bigram::comparator::operator()(const llama_v3_sp_bigram & a, const llama_v3_sp_bigram & b) const {
    const float sa = rank_of(a.score);
    const float sb = rank_of(b.score);
    return sa < sb || (sa == sb && a.left > b.left);
}

void llama_v3_tokenizer::tokenize(const std::string & text, std::vector<llama_v3_vocab::id> & output) {
    // Split into UTF-8 pieces; a sequence cut by the end of the text is a shorter piece.
    int index = 0;
    size_t offs = 0;
    while (offs < text.size()) {
        const size_t len = std::min(utf8_len(text[offs]), text.size() - offs);
        symbols_.push_back({index - 1, offs + len == text.size() ? -1 : index + 1, text.c_str() + offs, len});
        offs += len;
        index++;
    }

    for (size_t i = 1; i < symbols_.size(); i++) {
        try_add_bigram(static_cast<int>(i) - 1, static_cast<int>(i));
    }

    // Stale candidates (a side already merged, or grown since) are skipped as they surface.
    while (!work_queue_.empty()) {
        const llama_v3_sp_bigram bigram = work_queue_.top();
        work_queue_.pop();

        llama_v3_sp_symbol & left = symbols_[bigram.left];
        llama_v3_sp_symbol & right = symbols_[bigram.right];
        if (left.len == 0 || right.len == 0 || left.len + right.len != bigram.size) {
            continue;
        }
        left.len += right.len;
        right.len = 0;
        left.next = right.next;
        if (right.next >= 0) {
            symbols_[right.next].prev = bigram.left;
        }
        try_add_bigram(left.prev, bigram.left);
        try_add_bigram(bigram.left, left.next);
    }

    // Symbol 0 is never merged away, so the chain starts there.
    for (int i = 0; i != -1; i = symbols_[i].next) {
        const llama_v3_sp_symbol & symbol = symbols_[i];
        const auto token = vocab_.token_to_id.find(std::string(symbol.text, symbol.len));
        if (token != vocab_.token_to_id.end()) {
            output.push_back(token->second);
            continue;
        }
        for (size_t j = 0; j < symbol.len; j++) {
            const auto byte = vocab_.token_to_id.find(std::string(1, symbol.text[j]));
            if (byte != vocab_.token_to_id.end()) {
                output.push_back(byte->second);
            } else if (!vocab_.id_to_token.empty()) {
                // A byte the vocabulary cannot spell: the unknown id keeps one id per byte.
                output.push_back(LLAMA_V3_TOKEN_UNKNOWN);
            }
        }
    }
}

void llama_v3_tokenizer::try_add_bigram(int left, int right) {
    if (left == -1 || right == -1) {
        return;
    }
    const std::string text(symbols_[left].text, symbols_[left].len + symbols_[right].len);
    const auto token = vocab_.token_to_id.find(text);
    if (token == vocab_.token_to_id.end() || static_cast<size_t>(token->second) >= vocab_.id_to_token.size()) {
        return;
    }
    work_queue_.push({left, right, vocab_.id_to_token[token->second].score, text.size()});
}

int llama_v3_tokenize_with_model(const llama_v3_model * model, const char * text, llama_v3_token * tokens,
                                 int n_max_tokens, bool add_bos) {
    if (text == nullptr) {
        LLAMA_V3_LOG_ERROR("%s: no text given\n", __func__);
        return 0;
    }
    const std::string str(text);
    std::vector<llama_v3_token> ids;
    // The beginning-of-sequence id only ever accompanies text.
    if (!str.empty()) {
        if (add_bos) {
            ids.push_back(llama_v3_token_bos());
        }
        llama_v3_tokenizer tokenizer(model->vocab);
        tokenizer.tokenize(str, ids);
    }
    const int n = static_cast<int>(ids.size());
    if (n_max_tokens < n) {
        LLAMA_V3_LOG_ERROR("%s: too many tokens\n", __func__);
        return -n;
    }
    std::copy(ids.begin(), ids.end(), tokens);
    return n;
}

int llama_v3_tokenize(llama_v3_context * ctx, const char * text, llama_v3_token * tokens, int n_max_tokens,
                      bool add_bos) {
    return llama_v3_tokenize_with_model(&ctx->model, text, tokens, n_max_tokens, add_bos);
}

std::vector<llama_v3_token> llama_v3_tokenize(llama_v3_context * ctx, const std::string & text, bool add_bos) {
    // Every id covers at least one byte, so this capacity always suffices; the retry is a safeguard.
    std::vector<llama_v3_token> res(text.size() + (add_bos ? 1 : 0));
    const int n_tokens = llama_v3_tokenize(ctx, text.c_str(), res.data(), static_cast<int>(res.size()), add_bos);
    if (n_tokens < 0) {
        res.resize(static_cast<size_t>(-n_tokens));
        const int check = llama_v3_tokenize(ctx, text.c_str(), res.data(), static_cast<int>(res.size()), add_bos);
        GGML_V3_ASSERT(check == -n_tokens);
        return res;
    }
    res.resize(static_cast<size_t>(n_tokens));
    return res;
}

int llama_v3_get_vocab_from_model(const llama_v3_model * model, const char ** strings, float * scores, int capacity) {
    const int n = std::min(capacity, static_cast<int>(model->vocab.id_to_token.size()));
    for (int i = 0; i < n; i++) {
        strings[i] = model->vocab.id_to_token[i].text.c_str();
        scores[i] = model->vocab.id_to_token[i].score;
    }
    return n;
}

int llama_v3_get_vocab(const llama_v3_context * ctx, const char ** strings, float * scores, int capacity) {
    return llama_v3_get_vocab_from_model(&ctx->model, strings, scores, capacity);
}

const char * llama_v3_vocab_text(const llama_v3_vocab & vocab, llama_v3_token token) {
    if (token < 0 || static_cast<size_t>(token) >= vocab.id_to_token.size()) {
        return nullptr;
    }
    return vocab.id_to_token[token].text.c_str();
}

const char * llama_v3_token_to_str_with_model(const llama_v3_model * model, llama_v3_token token) {
    return llama_v3_vocab_text(model->vocab, token);
}

const char * llama_v3_token_to_str(const llama_v3_context * ctx, llama_v3_token token) {
    return llama_v3_token_to_str_with_model(&ctx->model, token);
}

llama_v3_token llama_v3_token_bos(void) {
    return 1;
}

llama_v3_token llama_v3_token_eos(void) {
    return 2;
}

llama_v3_token llama_v3_token_nl(void) {
    return 13;
}
