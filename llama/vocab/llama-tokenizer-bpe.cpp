// The byte-level byte-pair tokeniser: the pre-tokeniser of the vocabulary's kind cuts the text
// into words already in byte-level form (every byte as its printable code point), each word is
// merged on its own by rank, and every surviving piece becomes its token or the tokens of its
// single bytes. The merge loop is shared with the older tokeniser (llama-tokenizer-bpe-old.cpp).
#include "vocab/llama-tokenizers.h"

#include "llama-impl.h"
#include "unicode/unicode.h"
#include "unicode/unicode-split.h"

#include <stdexcept>

namespace {

// The pre-tokeniser expressions, by number; the kinds below list them in order.
const std::string DIGIT             = "\\p{N}";
const std::string GPT2              = UNICODE_REGEX_GPT2;
const std::string LLAMA3            = UNICODE_REGEX_LLAMA3_CLASSES;
const std::string LLAMA3_ONE_DIGIT  = "(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";
const std::string LETTER_RUN        = "\\s?\\p{L}+";
const std::string PUNCT_RUN         = "\\s?\\p{P}+";
const std::string LINE_BREAK        = "[\r\n]";
const std::string LATIN_GREEK_RUN   =
    "\\s?[A-Za-zµÀ-ÖØ-öø-ƺƼ-ƿǄ-ʓʕ-ʯͰ-ͳͶͷͻ-ͽͿΆΈ-ΊΌΎ-ΡΣ-ϵϷ-ҁҊ-ԯԱ-ՖႠ-ჅᎠ-Ᏽᏸ-ᏽᲐ-ᲺᲽ-Ჿᴀ-ᴫᵫ-ᵷᵹ-ᶚḀ-ἕἘ-Ἕἠ-ὅὈ-Ὅὐ-ὗὙὛὝὟ-ώᾀ-ᾴᾶ-ᾼιῂ-ῄῆ-ῌῐ-ΐῖ-Ίῠ-Ῥῲ-ῴῶ-ῼℂℇℊ-ℓℕℙ-ℝℤΩℨK-ℭℯ-ℴℹℼ-ℿⅅ-ⅉⅎↃↄⰀ-ⱻⱾ-ⳤⳫ-ⳮⳲⳳꙀ-ꙭꚀ-ꚛꜢ-ꝯꝱ-ꞇꞋ-ꞎꭰ-ꮿﬀ-ﬆﬓ-ﬗＡ-Ｚａ-ｚ𐐀-𐑏𐒰-𐓓𐓘-𐓻𐲀-𐲲𐳀-𐳲𑢠-𑣟𞤀-𞥃]+";
const std::string ASCII_PUNCT_RUN   = "\\s?[!-/:-~！-／：-～‘-‟\u3000-。]+";
const std::string TRAILING_SPACE    = "\\s+$";
const std::string CJK_HANGUL_RUN    = "[一-龥ࠀ-一가-\uD7FF]+";
const std::string DIGIT_RUN         = "\\p{N}+";
const std::string PUNCT_SYMBOL_RUN  = "[\\p{P}\\$\\+<=>\\^~\\|]+";
const std::string THREE_DIGITS      = "[0-9][0-9][0-9]";

} // namespace

const std::vector<std::string> & llm_tokenizer_bpe::regex_exprs(llama_vocab_pre_type type_pre) {
    static const std::vector<std::string> lists[] = {
        /* DEFAULT        */ { PUNCT_SYMBOL_RUN, GPT2, DIGIT_RUN, THREE_DIGITS },
        /* LLAMA3         */ { LLAMA3 },
        /* DEEPSEEK_LLM   */ { LINE_BREAK, LATIN_GREEK_RUN, ASCII_PUNCT_RUN, TRAILING_SPACE, CJK_HANGUL_RUN, DIGIT_RUN },
        /* DEEPSEEK_CODER */ { LINE_BREAK, LETTER_RUN, PUNCT_RUN, CJK_HANGUL_RUN, DIGIT },
        /* FALCON         */ { PUNCT_SYMBOL_RUN, GPT2, THREE_DIGITS },
        /* MPT            */ { LETTER_RUN, PUNCT_RUN, GPT2 },
        /* STARCODER      */ { DIGIT, GPT2 },
        /* GPT_2          */ { GPT2 },
        /* REFACT         */ { DIGIT, GPT2 },
        /* COMMAND_R      */ { DIGIT, GPT2 },
        /* STABLELM2      */ { LLAMA3_ONE_DIGIT },
        /* QWEN2          */ { LLAMA3_ONE_DIGIT },
        /* OLMO           */ { GPT2 },
        /* DBRX           */ { LLAMA3 },
        /* SMAUG_BPE      */ { LLAMA3 },
    };
    static_assert(sizeof(lists) / sizeof(lists[0]) == LLAMA_VOCAB_PRE_TYPE_SMAUG_BPE + 1, "one list per kind");
    LLAMA_ASSERT(type_pre >= 0 && type_pre <= LLAMA_VOCAB_PRE_TYPE_SMAUG_BPE);
    return lists[type_pre];
}

bool llm_tokenizer_bpe::uses_whole_words(llama_vocab_pre_type type_pre) {
    return type_pre == LLAMA_VOCAB_PRE_TYPE_LLAMA3;
}

int llama_vocab::find_bpe_rank(std::string_view left, std::string_view right) const {
    // words from the pre-tokeniser are in byte-level form already; the older tokeniser's are not
    const auto has_raw = [](std::string_view s) { return s.find_first_of(" \n") != std::string_view::npos; };
    if (has_raw(left) || has_raw(right)) {
        std::string l(left), r(right);
        for (std::string * s : { &l, &r }) {
            replace_all(*s, " ", "\u0120");
            replace_all(*s, "\n", "\u010A");
        }
        const auto it = bpe_ranks.find(llama_bpe_pair_less::views(l, r));
        return it == bpe_ranks.end() ? -1 : it->second;
    }
    const auto it = bpe_ranks.find(llama_bpe_pair_less::views(left, right));
    return it == bpe_ranks.end() ? -1 : it->second;
}

void llm_bpe_merger::add_new_bigram(int32_t left, int32_t right) {
    if (left == -1 || right == -1) {
        return;
    }
    const llm_symbol & l = symbols[left];
    const llm_symbol & r = symbols[right];
    const int rank = vocab.find_bpe_rank(std::string_view(l.text, l.n), std::string_view(r.text, r.n));
    if (rank < 0) {
        return;
    }
    std::string joined;
    joined.reserve(l.n + r.n);
    joined.append(l.text, l.n).append(r.text, r.n);
    work_queue.push({ left, right, std::move(joined), rank, l.n + r.n });
}

void llm_bpe_merger::merge_word(const std::string & word, std::vector<llm_symbol> & final_symbols) {
    work_queue = llm_bigram_bpe::queue();
    symbols.clear();
    llm_split_symbols(word.data(), word.size(), symbols);

    for (int32_t i = 1; i < (int32_t) symbols.size(); ++i) {
        add_new_bigram(i - 1, i);
    }

    while (!work_queue.empty()) {
        const llm_bigram_bpe bigram = work_queue.top();
        work_queue.pop();

        llm_symbol & left  = symbols[bigram.left];
        llm_symbol & right = symbols[bigram.right];
        if (left.n == 0 || right.n == 0) {
            continue;
        }
        // adjacent pieces: their joined text starts at the left one
        if (left.n + right.n != bigram.text.size() || bigram.text.compare(0, bigram.text.size(), left.text,
                                                                          left.n + right.n) != 0) {
            continue; // one side changed since this entry was queued
        }

        left.n += right.n;
        right.n = 0;
        left.next = right.next;
        if (right.next >= 0) {
            symbols[right.next].prev = bigram.left;
        }

        add_new_bigram(left.prev, bigram.left);
        add_new_bigram(bigram.left, left.next);
    }

    for (const llm_symbol & sym : symbols) {
        if (sym.n == 0) {
            continue;
        }
        const int32_t index = (int32_t) final_symbols.size();
        const int32_t prev  = index - 1;
        final_symbols.push_back({ prev, -1, sym.text, sym.n });
        if (prev >= 0) {
            final_symbols[prev].next = index;
        }
    }
}

llm_tokenizer_bpe::llm_tokenizer_bpe(const llama_vocab & vocab) : vocab(vocab), merger(vocab) {
    LLAMA_ASSERT(vocab.type == LLAMA_VOCAB_TYPE_BPE);
}

void llm_tokenizer_bpe::tokenize(const std::string & text, std::vector<llama_token> & output) {
    const bool whole_words = uses_whole_words(vocab.type_pre);
    const std::vector<std::string> words = unicode_regex_split(text, regex_exprs(vocab.type_pre));

    symbols_final.clear();
    for (const std::string & word : words) {
        if (whole_words && vocab.token_to_id.count(word) != 0) {
            const int32_t index = (int32_t) symbols_final.size();
            symbols_final.push_back({ index - 1, -1, word.data(), word.size() });
            if (index > 0) {
                symbols_final[index - 1].next = index;
            }
            continue;
        }
        merger.merge_word(word, symbols_final);
    }

    for (int32_t i = symbols_final.empty() ? -1 : 0; i != -1; i = symbols_final[i].next) {
        const llm_symbol & sym = symbols_final[i];
        const std::string piece(sym.text, sym.n);
        const auto it = vocab.token_to_id.find(piece);
        if (it != vocab.token_to_id.end()) {
            output.push_back(it->second);
            continue;
        }
        for (const char byte : piece) {
            const auto bt = vocab.token_to_id.find(std::string(1, byte));
            if (bt == vocab.token_to_id.end()) {
                throw std::runtime_error("ERROR: byte not found in vocab");
            }
            output.push_back(bt->second);
        }
    }
}
