// Text to ids for one vocabulary: cuts the text at the texts of special tokens (when asked),
// hands each remaining fragment of plain text to the vocabulary's tokeniser, and adds the
// sequence-start and -end tokens the vocabulary asks for. Also the lookup of the token that stands
// for one raw byte. Ids of -1 (tokens the vocabulary lacks) are never added.
#include "vocab/llama-tokenizers.h"

#include "llama-impl.h"
#include "model/llama-model.h"
#include "unicode/unicode.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <stdexcept>
#include <string_view>

namespace {

// One piece of the text being tokenised: a special token, or a span of plain text (never empty).
struct llama_text_fragment {
    enum kind : int32_t { TEXT_FRAGMENT_TOKEN = 0, TEXT_FRAGMENT_RAW_TEXT = 1 };

    kind        type;
    llama_token token;  // -1 for raw text
    size_t      offset; // of the span in the text
    size_t      length;

    static llama_text_fragment of_token(llama_token id) { return { TEXT_FRAGMENT_TOKEN, id, 0, 0 }; }

    static llama_text_fragment of_text(const std::string & raw_text, size_t offset, size_t length) {
        LLAMA_ASSERT(length >= 1);
        LLAMA_ASSERT(offset + length <= raw_text.length());
        return { TEXT_FRAGMENT_RAW_TEXT, -1, offset, length };
    }
};

using fragment_list = std::vector<llama_text_fragment>;

// Cuts every occurrence of every special token's text out of the raw spans, longest text first, so
// a shorter special text is never found inside a longer one already cut out. Occurrences are found
// left to right within each span and never overlap.
void llama_partition_special_tokens(const llama_vocab & vocab, const std::string & raw_text, fragment_list & fragments) {
    fragment_list cut;
    for (const llama_token special_id : vocab.cache_special_tokens) {
        const std::string & special = vocab.id_to_token[special_id].text;
        if (special.empty()) {
            continue; // it would match everywhere
        }
        cut.clear();
        cut.reserve(fragments.size());
        bool changed = false;
        for (const llama_text_fragment & fragment : fragments) {
            if (fragment.type != llama_text_fragment::TEXT_FRAGMENT_RAW_TEXT || fragment.length < special.size()) {
                cut.push_back(fragment);
                continue;
            }
            const std::string_view span(raw_text.data() + fragment.offset, fragment.length);
            size_t start = 0;
            for (size_t match = span.find(special); match != std::string_view::npos;
                 match = span.find(special, start)) {
                if (match > start) {
                    cut.push_back(llama_text_fragment::of_text(raw_text, fragment.offset + start, match - start));
                }
                cut.push_back(llama_text_fragment::of_token(special_id));
                start = match + special.size();
                changed = true;
            }
            if (start < span.size()) {
                cut.push_back(llama_text_fragment::of_text(raw_text, fragment.offset + start, span.size() - start));
            }
        }
        if (changed) {
            fragments.swap(cut);
        }
    }
}

// The POSIX-locale whitespace bytes: space, tab, line feed, vertical tab, form feed, carriage return.
bool is_posix_space(char c) {
    return c == ' ' || (uint8_t) (c - '\t') < 5;
}

void push_if_known(std::vector<llama_token> & output, llama_token id) {
    if (id != -1) {
        output.push_back(id);
    }
}

// The end of a SentencePiece or byte-pair sequence with specials: a warning when the prompt brought
// its own BOS after the added one, then the EOS when the model asks for it.
void end_sequence(const llama_vocab & vocab, std::vector<llama_token> & output) {
    if (vocab.special_add_bos != 0 && output.size() >= 2 && output[1] == vocab.special_bos_id) {
        llama_log_warn("%s: Added a BOS token to the prompt as specified by the model but the prompt also starts with a "
                       "BOS token. So now the final prompt starts with 2 BOS tokens. Are you sure this is what you want?\n",
                       "llama_tokenize_internal");
    }
    if (vocab.special_add_eos == 1) {
        push_if_known(output, vocab.special_eos_id);
    }
}

void tokenize_spm(const llama_vocab & vocab, const std::string & raw_text, const fragment_list & fragments,
                  bool add_special, std::vector<llama_token> & output) {
    static const std::string word_start = "\xE2\x96\x81"; // U+2581 stands for a space

    bool is_prev_special = false;
    bool strip_next = false; // drop the whitespace that follows a control-like token

    if (add_special && vocab.special_add_bos != 0 && vocab.special_bos_id != -1) {
        output.push_back(vocab.special_bos_id);
        is_prev_special = true;
    }

    std::string text;
    for (const llama_text_fragment & fragment : fragments) {
        if (fragment.type == llama_text_fragment::TEXT_FRAGMENT_TOKEN) {
            output.push_back(fragment.token);
            is_prev_special = true;
            strip_next = fragment.token != vocab.special_bos_id && fragment.token != vocab.special_unk_id &&
                         fragment.token != vocab.special_eos_id;
            continue;
        }
        size_t begin = fragment.offset;
        const size_t end = fragment.offset + fragment.length;
        if (strip_next) {
            while (begin < end && is_posix_space(raw_text[begin])) {
                ++begin;
            }
            if (begin == end) {
                continue;
            }
        }
        text.clear();
        if (vocab.add_space_prefix && (output.empty() || is_prev_special)) {
            text += word_start;
        }
        for (size_t i = begin; i < end; ++i) {
            if (raw_text[i] == ' ') {
                text += word_start;
            } else {
                text += raw_text[i];
            }
        }
        llm_tokenizer_spm tokenizer(vocab);
        tokenizer.tokenize(text, output);
    }
    if (add_special) {
        end_sequence(vocab, output);
    }
}

void tokenize_bpe(const llama_vocab & vocab, const std::string & raw_text, const fragment_list & fragments,
                  bool add_special, std::vector<llama_token> & output) {
    if (add_special && vocab.special_add_bos != 0) {
        push_if_known(output, vocab.special_bos_id);
    }
    for (const llama_text_fragment & fragment : fragments) {
        if (fragment.type == llama_text_fragment::TEXT_FRAGMENT_TOKEN) {
            output.push_back(fragment.token);
            continue;
        }
        const std::string text = raw_text.substr(fragment.offset, fragment.length);
        if (vocab.use_older_tokenizer) {
            llm_tokenizer_bpe_old tokenizer(vocab);
            tokenizer.tokenize(text, output);
        } else {
            llm_tokenizer_bpe tokenizer(vocab);
            tokenizer.tokenize(text, output);
        }
    }
    if (add_special) {
        end_sequence(vocab, output);
    }
}

void tokenize_wpm(const llama_vocab & vocab, const std::string & raw_text, const fragment_list & fragments,
                  bool add_special, std::vector<llama_token> & output) {
    if (add_special) {
        push_if_known(output, vocab.special_cls_id);
    }
    for (const llama_text_fragment & fragment : fragments) {
        if (fragment.type == llama_text_fragment::TEXT_FRAGMENT_TOKEN) {
            output.push_back(fragment.token);
            continue;
        }
        llm_tokenizer_wpm tokenizer(vocab);
        tokenizer.tokenize(raw_text.substr(fragment.offset, fragment.length), output);
    }
    if (add_special) {
        push_if_known(output, vocab.special_sep_id);
    }
}

} // namespace

enum llama_vocab_type llama_vocab_get_type(const llama_vocab & vocab) {
    return vocab.type;
}

std::vector<llama_token> llama_tokenize_internal(const llama_vocab & vocab, std::string raw_text, bool add_special,
                                                 bool parse_special) {
    std::vector<llama_token> output;
    fragment_list fragments;
    if (!raw_text.empty()) {
        fragments.push_back(llama_text_fragment::of_text(raw_text, 0, raw_text.size()));
        if (parse_special) {
            llama_partition_special_tokens(vocab, raw_text, fragments);
        }
    }

    switch (vocab.type) {
        case LLAMA_VOCAB_TYPE_SPM: tokenize_spm(vocab, raw_text, fragments, add_special, output); break;
        case LLAMA_VOCAB_TYPE_BPE: tokenize_bpe(vocab, raw_text, fragments, add_special, output); break;
        case LLAMA_VOCAB_TYPE_WPM: tokenize_wpm(vocab, raw_text, fragments, add_special, output); break;
        case LLAMA_VOCAB_TYPE_NONE: break; // no tokens to give
    }
    return output;
}

llama_token llama_byte_to_token(const llama_vocab & vocab, uint8_t ch) {
    LLAMA_ASSERT(llama_vocab_get_type(vocab) != LLAMA_VOCAB_TYPE_NONE);
    if (vocab.type == LLAMA_VOCAB_TYPE_SPM) {
        static const char * hex = "0123456789ABCDEF";
        const char byte_text[6] = { '<', '0', 'x', hex[ch >> 4], hex[ch & 15], '>' };
        llama_token id = vocab.find_token(std::string_view(byte_text, sizeof(byte_text)));
        if (id < 0) {
            // the byte's one-byte text as a C string, so the byte 0 looks up the empty text
            const char one = (char) ch;
            id = vocab.find_token(std::string_view(&one, ch == 0 ? 0 : 1));
        }
        if (id < 0) {
            throw std::out_of_range(llama_format("llama_byte_to_token: no token for the byte 0x%02X", ch));
        }
        return id;
    }
    const llama_token id = vocab.find_token(unicode_byte_to_utf8(ch));
    if (id < 0) {
        throw std::out_of_range(llama_format("llama_byte_to_token: no token for the byte 0x%02X", ch));
    }
    return id;
}

int32_t llama_tokenize(const struct llama_model * model, const char * text, int32_t text_len, llama_token * tokens,
                       int32_t n_tokens_max, bool add_special, bool parse_special) {
    LLAMA_ASSERT(text_len >= 0);
    const std::vector<llama_token> res =
        llama_tokenize_internal(model->vocab, text_len > 0 ? std::string(text, (size_t) text_len) : std::string(),
                                add_special, parse_special);
    if (res.size() > (size_t) INT32_MAX) {
        throw std::length_error(llama_format("llama_tokenize: %zu tokens do not fit in a 32-bit count", res.size()));
    }
    const int32_t n = (int32_t) res.size();
    if (n_tokens_max < n) {
        return -n;
    }
    std::copy(res.begin(), res.end(), tokens);
    return n;
}
