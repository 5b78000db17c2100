// The SentencePiece-style tokeniser: starts from single UTF-8 characters and repeatedly joins the
// two neighbours whose joined text is the token of highest score; pieces that are no token fall
// back to byte tokens. The text arrives prepared (leading space, spaces as U+2581) from
// llama-tokenize.cpp. Stale queue entries are recognised by their length instead of removed.
#include "vocab/llama-tokenizers.h"

#include <algorithm>

void llm_split_symbols(const char * text, size_t n_bytes, std::vector<llm_symbol> & symbols) {
    symbols.reserve(symbols.size() + n_bytes);
    size_t offs = 0;
    int32_t index = 0;
    while (offs < n_bytes) {
        const size_t len = llm_sequence_length(std::string_view(text, n_bytes), offs);
        symbols.push_back({ index - 1, offs + len == n_bytes ? -1 : index + 1, (uint32_t) offs, (uint32_t) len });
        offs += len;
        ++index;
    }
}

void llm_tokenizer_spm::tokenize(const std::string & text, std::vector<llama_token> & output) {
    if (vocab.has_inner_word_start) {
        tokenize_segment(text.data(), text.size(), output);
        return;
    }
    // No token holds U+2581 after its start, so no join crosses the start of a word: each word is
    // joined on its own, with a small queue, to the same pieces.
    size_t begin = 0;
    for (size_t offs = 0; offs < text.size();) {
        if (offs > begin && text.compare(offs, 3, "\xE2\x96\x81") == 0) {
            tokenize_segment(text.data() + begin, offs - begin, output);
            begin = offs;
        }
        offs += llm_sequence_length(text, offs);
    }
    tokenize_segment(text.data() + begin, text.size() - begin, output);
}

void llm_tokenizer_spm::tokenize_segment(const char * text, size_t n_bytes, std::vector<llama_token> & output) {
    // a long segment joins piece by piece, so its queue stays small enough for the caches
    size_t begin = 0;
    const auto is_token = [&](std::string_view t, uint64_t h) { return vocab.find_token(t, h) >= 0; };
    for (const size_t cut : llm_safe_cuts(std::string_view(text, n_bytes), vocab.max_token_len, is_token)) {
        join_piece(text + begin, cut - begin, output);
        begin = cut;
    }
    join_piece(text + begin, n_bytes - begin, output);
}

void llm_tokenizer_spm::join_piece(const char * text, size_t n_bytes, std::vector<llama_token> & output) {
    symbols.clear();
    work_queue.clear();
    llm_split_symbols(text, n_bytes, symbols);
    llm_join_symbols(symbols, work_queue, [&](int32_t left, int32_t right) { try_add_bigram(text, left, right); });
    for (int32_t i = symbols.empty() ? -1 : 0; i != -1; i = symbols[i].next) {
        resegment(text, symbols[i], output);
    }
}

void llm_tokenizer_spm::try_add_bigram(const char * text, int32_t left, int32_t right) {
    if (left == -1 || right == -1) {
        return;
    }
    const llm_symbol & l = symbols[left];
    const llm_symbol & r = symbols[right];
    // the two pieces are adjacent in the text
    const llama_token id = vocab.find_token(std::string_view(text + l.offset, l.n + r.n));
    if (id < 0) {
        return;
    }
    work_queue.push({ left, vocab.id_to_token[id].score, l.n + r.n });
}

void llm_tokenizer_spm::resegment(const char * text, const llm_symbol & symbol, std::vector<llama_token> & output) {
    // every joined piece is a token; a single character may not be
    const llama_token id = vocab.find_token(std::string_view(text + symbol.offset, symbol.n));
    if (id >= 0) {
        output.push_back(id);
        return;
    }
    for (uint32_t j = 0; j < symbol.n; ++j) {
        output.push_back(llama_byte_to_token(vocab, (uint8_t) text[symbol.offset + j]));
    }
}
