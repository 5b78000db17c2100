// The SentencePiece-style tokeniser: starts from single UTF-8 characters and repeatedly joins the
// two neighbours whose joined text is the token of highest score; pieces that are no token fall
// back to byte tokens. The text arrives prepared (leading space, spaces as U+2581) from
// llama-tokenize.cpp. Stale queue entries are recognised by their length instead of removed.
#include "vocab/llama-tokenizers.h"

#include <algorithm>

void llm_split_symbols(const char * text, size_t n_bytes, std::vector<llm_symbol> & symbols) {
    // sequence length by the lead byte's upper four bits; continuation bytes stand alone
    static const uint8_t lengths[16] = { 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4 };
    symbols.reserve(symbols.size() + n_bytes);
    size_t offs = 0;
    int32_t index = 0;
    while (offs < n_bytes) {
        const size_t len = std::min<size_t>(lengths[(uint8_t) text[offs] >> 4], n_bytes - offs);
        symbols.push_back({ index - 1, offs + len == n_bytes ? -1 : index + 1, text + offs, len });
        offs += len;
        ++index;
    }
}

void llm_tokenizer_spm::tokenize(const std::string & text, std::vector<llama_token> & output) {
    symbols.clear();
    llm_split_symbols(text.data(), text.size(), symbols);

    for (int32_t i = 1; i < (int32_t) symbols.size(); ++i) {
        try_add_bigram(i - 1, i);
    }

    while (!work_queue.empty()) {
        const llm_bigram_spm bigram = work_queue.top();
        work_queue.pop();

        llm_symbol & left  = symbols[bigram.left];
        llm_symbol & right = symbols[bigram.right];
        if (left.n == 0 || right.n == 0 || left.n + right.n != bigram.size) {
            continue; // one side was joined elsewhere since this entry was queued
        }

        left.n += right.n;
        right.n = 0;
        left.next = right.next;
        if (right.next >= 0) {
            symbols[right.next].prev = bigram.left;
        }

        try_add_bigram(left.prev, bigram.left);
        try_add_bigram(bigram.left, left.next);
    }

    for (int32_t i = 0; i != -1 && !symbols.empty(); i = symbols[i].next) {
        resegment(symbols[i], output);
    }
}

void llm_tokenizer_spm::try_add_bigram(int32_t left, int32_t right) {
    if (left == -1 || right == -1) {
        return;
    }
    const llm_symbol & l = symbols[left];
    const llm_symbol & r = symbols[right];
    // the two pieces are adjacent in the text
    const std::string joined(l.text, l.n + r.n);
    const auto it = vocab.token_to_id.find(joined);
    if (it == vocab.token_to_id.end() || !vocab.is_valid_id(it->second)) {
        return;
    }
    work_queue.push({ left, right, vocab.id_to_token[it->second].score, joined.size() });
}

void llm_tokenizer_spm::resegment(const llm_symbol & symbol, std::vector<llama_token> & output) {
    // every joined piece is a token; a single character may not be
    const auto it = vocab.token_to_id.find(std::string(symbol.text, symbol.n));
    if (it != vocab.token_to_id.end()) {
        output.push_back(it->second);
        return;
    }
    for (size_t j = 0; j < symbol.n; ++j) {
        output.push_back(llama_byte_to_token(vocab, (uint8_t) symbol.text[j]));
    }
}
