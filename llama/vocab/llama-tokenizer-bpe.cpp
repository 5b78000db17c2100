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
const std::string TRAILING_SPACE    = UNICODE_REGEX_TRAILING_SPACE;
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
    const auto has_raw = [](std::string_view s) { return s.find_first_of(" \n") != std::string_view::npos; };
    if (!has_raw(left) && !has_raw(right)) {
        return find_bpe_rank_byte_level(left, right);
    }
    std::string l(left), r(right);
    for (std::string * s : { &l, &r }) {
        replace_all(*s, " ", "\u0120");
        replace_all(*s, "\n", "\u010A");
    }
    return find_bpe_rank_byte_level(l, r);
}

void llm_bpe_merger::merge_word(std::string_view text, llm_pieces & pieces) {
    word = text;
    size_t begin = 0;
    if (words_are_byte_level) {
        // a long word merges part by part, so its queue stays small enough for the caches
        const auto is_merged = [&](std::string_view t, uint64_t h) { return vocab.is_bpe_merge_result(t, h); };
        for (const size_t cut : llm_safe_cuts(word, vocab.max_merge_len, is_merged)) {
            merge_part(begin, cut - begin, pieces);
            begin = cut;
        }
    }
    merge_part(begin, word.size() - begin, pieces);
}

template <class Queue>
void llm_bpe_merger::add_new_bigram(Queue & queue, int32_t left, int32_t right) {
    if (left == -1 || right == -1) {
        return;
    }
    const llm_symbol & l = symbols[left];
    const llm_symbol & r = symbols[right];
    const std::string_view lt = part.substr(l.offset, l.n), rt = part.substr(r.offset, r.n);
    // words from the pre-tokeniser are in byte-level form already; the older tokeniser's are raw
    const int rank = words_are_byte_level ? vocab.find_bpe_rank_byte_level(lt, rt) : vocab.find_bpe_rank(lt, rt);
    if (rank >= 0) {
        queue.push({ left, rank, l.n + r.n });
    }
}

template <class Queue>
void llm_bpe_merger::join_part(Queue & queue) {
    queue.clear();
    llm_join_symbols(symbols, queue, [&](int32_t left, int32_t right) { add_new_bigram(queue, left, right); });
}

void llm_bpe_merger::merge_part(size_t begin, size_t n_bytes, llm_pieces & pieces) {
    // parts that stay long (no cut was found) take the queue that reads memory in order
    constexpr size_t long_part_bytes = 4096;
    part = word.substr(begin, n_bytes);
    symbols.clear();
    llm_split_symbols(part.data(), part.size(), symbols);
    if (part.size() >= long_part_bytes) {
        join_part(long_work_queue);
    } else {
        join_part(work_queue);
    }
    for (const llm_symbol & sym : symbols) {
        if (sym.n > 0) {
            pieces.emplace_back((uint32_t) (begin + sym.offset), sym.n);
        }
    }
}

llm_tokenizer_bpe::llm_tokenizer_bpe(const llama_vocab & vocab) : vocab(vocab), merger(vocab, true) {
    LLAMA_ASSERT(vocab.type == LLAMA_VOCAB_TYPE_BPE);
}

void llm_tokenizer_bpe::tokenize(const std::string & text, std::vector<llama_token> & output) {
    const bool whole_words = uses_whole_words(vocab.type_pre);
    const std::vector<std::string> words = unicode_regex_split(text, regex_exprs(vocab.type_pre));

    // Each word's pieces are emitted as soon as it is merged: no piece depends on another word.
    const auto emit = [&](std::string_view piece) {
        const llama_token id = vocab.find_token(piece);
        if (id >= 0) {
            output.push_back(id);
            return;
        }
        for (size_t k = 0; k < piece.size(); ++k) {
            const llama_token byte_id = vocab.find_token(piece.substr(k, 1));
            if (byte_id < 0) {
                throw std::runtime_error("ERROR: byte not found in vocab");
            }
            output.push_back(byte_id);
        }
    };
    for (const std::string & word : words) {
        if (whole_words && vocab.find_token(word) >= 0) {
            emit(word);
            continue;
        }
        pieces.clear();
        merger.merge_word(word, pieces);
        for (const auto & [offset, n] : pieces) {
            emit(std::string_view(word).substr(offset, n));
        }
    }
}
