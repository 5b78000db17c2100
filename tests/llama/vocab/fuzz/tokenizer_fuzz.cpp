// libFuzzer target for the tokenisers. Each input is tokenised by every tiny vocabulary (SPM,
// byte-level BPE under four pre-tokeniser paths, WordPiece, older BPE) with each combination of
// add_special and parse_special. Errors the tokenisers are specified to raise (no token for a byte,
// invalid UTF-8, a regex refusal) are expected; anything else must not happen. Every id must lie in
// the vocabulary, and without specials the pieces of strictly valid UTF-8 must give the text back:
// exactly for byte-level BPE, with one leading space for SPM (for a text without U+2581); the older
// BPE gives back any text whose bytes all have tokens.
#include "model/llama-model.h"
#include "tiny-vocab.h"
#include "vocab/llama-vocab.h"

#include "llama.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace {

struct fuzz_vocab {
    llama_model * model;
    enum { exact, space_prefix, exact_if_all_bytes, none } round_trip;
};

std::vector<fuzz_vocab> g_vocabs;

void quiet(ggml_log_level, const char *, void *) {}

llama_model * load(const tiny_vocab & v) {
    tiny_gguf g;
    tiny_vocab_metadata(g, v);
    llama_model_params params = llama_model_default_params();
    params.vocab_only = true;
    llama_model * model = llama_load_model_from_file(g.write().c_str(), params);
    if (model == nullptr) {
        abort();
    }
    return model;
}

// Strict UTF-8: shortest forms, no surrogates, nothing above U+10FFFF.
bool is_strict_utf8(const std::string & s) {
    for (size_t i = 0; i < s.size();) {
        const uint8_t c = (uint8_t) s[i];
        size_t n;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 2; cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 3; cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 4; cp = c & 0x07;
        } else {
            return false;
        }
        if (i + n > s.size()) {
            return false;
        }
        for (size_t k = 1; k < n; ++k) {
            const uint8_t cc = (uint8_t) s[i + k];
            if ((cc & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (cc & 0x3F);
        }
        static const uint32_t min_of_len[5] = { 0, 0, 0x80, 0x800, 0x10000 };
        if (cp < min_of_len[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += n;
    }
    return true;
}

std::string detokenize(const llama_model * model, const std::vector<llama_token> & tokens, bool special) {
    std::string text;
    std::string piece(1, '\0'); // small on purpose: every long piece takes the retry path
    for (const llama_token t : tokens) {
        int32_t n = llama_token_to_piece(model, t, piece.data(), (int32_t) piece.size(), special);
        if (n < 0) {
            piece.resize((size_t) -n);
            const int32_t again = llama_token_to_piece(model, t, piece.data(), (int32_t) piece.size(), special);
            if (again != -n) {
                __builtin_trap();
            }
            n = again;
        }
        text.append(piece.data(), (size_t) n);
    }
    return text;
}

void check_round_trip(const fuzz_vocab & v, const std::string & text, const std::vector<llama_token> & tokens) {
    const std::string back = detokenize(v.model, tokens, true);
    switch (v.round_trip) {
        case fuzz_vocab::exact:
            if (is_strict_utf8(text) && back != text) {
                __builtin_trap();
            }
            break;
        case fuzz_vocab::space_prefix:
            // cut by lead bytes, invalid UTF-8 can split the escaped space of U+2581 into byte tokens
            if (is_strict_utf8(text) && text.find("\xE2\x96\x81") == std::string::npos &&
                back != (text.empty() ? "" : " " + text)) {
                __builtin_trap();
            }
            break;
        case fuzz_vocab::exact_if_all_bytes:
            if (text.find_first_of(std::string("\0\xFF", 2)) == std::string::npos && back != text) {
                __builtin_trap();
            }
            break;
        case fuzz_vocab::none:
            break;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    llama_log_set(quiet, nullptr);
    g_vocabs = {
        { load(tiny_vocab_spm()), fuzz_vocab::space_prefix },
        { load(tiny_vocab_bpe("gpt-2")), fuzz_vocab::exact },         // hand-written GPT-2 split
        { load(tiny_vocab_bpe("llama3")), fuzz_vocab::exact },        // hand-written split, whole words
        { load(tiny_vocab_bpe("default")), fuzz_vocab::exact },       // collapsed byte regex
        { load(tiny_vocab_bpe("deepseek-llm")), fuzz_vocab::exact },  // wide regex
        { load(tiny_vocab_wpm()), fuzz_vocab::none },
        { load(tiny_vocab_bpe_old()), fuzz_vocab::exact_if_all_bytes },
    };
    atexit([] {
        for (const fuzz_vocab & v : g_vocabs) {
            llama_free_model(v.model);
        }
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    const std::string text((const char *) data, size);
    for (const fuzz_vocab & v : g_vocabs) {
        for (int flags = 0; flags < 4; ++flags) {
            const bool add_special = flags & 1;
            const bool parse_special = flags & 2;
            std::vector<llama_token> tokens;
            try {
                tokens = llama_tokenize_internal(v.model->vocab, text, add_special, parse_special);
            } catch (const std::exception &) {
                continue; // a byte without a token, invalid UTF-8, a code point the regex cannot take
            }
            for (const llama_token t : tokens) {
                if (!v.model->vocab.is_valid_id(t)) {
                    __builtin_trap();
                }
            }
            detokenize(v.model, tokens, false);
            if (flags == 0) {
                check_round_trip(v, text, tokens);
            }
        }
    }
    return 0;
}
