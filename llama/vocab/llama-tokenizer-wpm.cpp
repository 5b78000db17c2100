// The WordPiece tokeniser of BERT-family encoders. Pre-processing lower-cases, keeps the first code
// point of each canonical decomposition (the Unicode layer's NFD: "É" becomes "e"; a Hangul
// syllable keeps all its jamo), drops control characters and cuts words at whitespace,
// punctuation, ASCII symbols and CJK ideographs. Each
// word, marked with a leading U+2581, is covered from the left by the longest pieces the
// vocabulary has, or becomes the unknown token as a whole.
#include "vocab/llama-tokenizers.h"

#include "unicode/unicode.h"

#include <algorithm>
#include <functional>

namespace {

bool is_cjk(uint32_t cpt) {
    return (cpt >= 0x4E00 && cpt <= 0x9FFF) || (cpt >= 0x3400 && cpt <= 0x4DBF) ||
           (cpt >= 0x20000 && cpt <= 0x2A6DF) || (cpt >= 0x2A700 && cpt <= 0x2B81F) ||
           (cpt >= 0x2B920 && cpt <= 0x2CEAF) || (cpt >= 0xF900 && cpt <= 0xFAFF) ||
           (cpt >= 0x2F800 && cpt <= 0x2FA1F);
}

const std::string WORD_START = "\xE2\x96\x81"; // U+2581

} // namespace

std::vector<std::string> llm_tokenizer_wpm::llm_wpm_preprocess(const std::string & text) {
    const std::vector<uint32_t> cpts = unicode_cpts_normalize_nfd(unicode_cpts_from_utf8(text));

    std::vector<std::string> words(1);
    for (const uint32_t cpt : cpts) {
        const codepoint_flags flags = unicode_cpt_flags(cpt);
        if (flags.has(codepoint_flags::WHITESPACE)) {
            if (!words.back().empty()) {
                words.emplace_back();
            }
            continue;
        }
        if (cpt == 0 || cpt == 0xFFFD || flags.has(codepoint_flags::OTHER)) {
            continue;
        }
        const std::string s = unicode_cpt_to_utf8(unicode_tolower(cpt));
        if (flags.has(codepoint_flags::PUNCTUATION) || (flags.has(codepoint_flags::SYMBOL) && cpt <= 0x7E) ||
            is_cjk(cpt)) {
            if (!words.back().empty()) {
                words.emplace_back();
            }
            words.back() = s;
            words.emplace_back();
        } else {
            words.back() += s;
        }
    }
    if (words.back().empty()) {
        words.pop_back();
    }
    return words;
}

void llm_tokenizer_wpm::tokenize(const std::string & text, std::vector<llama_token> & output) {
    const std::vector<std::string> words = llm_wpm_preprocess(text);

    for (const std::string & w : words) {
        if (w.empty()) {
            continue;
        }
        const std::string marked = WORD_START + w;
        const std::string_view word = marked;
        const size_t n = word.size();
        const size_t n_before = output.size();

        // Only the lengths some token has are tried, longest first, each hashed in constant time
        // from the word's prefix hashes: a vocabulary with one very long token and a long word
        // would otherwise hash up to that token's length at every candidate end.
        const llama_prefix_hashes hashes(word);
        for (size_t i = 0; i < n;) {
            bool matched = false;
            const auto fits = std::lower_bound(vocab.token_lengths.begin(), vocab.token_lengths.end(), n - i,
                                               std::greater<size_t>());
            for (auto len = fits; len != vocab.token_lengths.end() && *len > 0; ++len) {
                const size_t j = i + *len;
                const llama_token id = vocab.find_token_rolling(word.substr(i, *len), hashes.of(i, j));
                if (id >= 0) {
                    output.push_back(id);
                    matched = true;
                    i = j;
                    break;
                }
            }
            if (!matched) {
                output.resize(n_before);
                break;
            }
        }

        if (output.size() == n_before && vocab.special_unk_id != -1) {
            output.push_back(vocab.special_unk_id);
        }
    }
}
