// Reading the vocabulary from the "tokenizer." metadata: its type and pre-tokeniser kind, the
// tokens with scores and types, the merge ranks, the newline and special ids, then the two caches.
// Arrays are checked for their element type and length before they are read, and special ids are
// kept inside the vocabulary, since model files are outside input.
#include "vocab/llama-vocab.h"

#include "llama-impl.h"
#include "loader/llama-model-loader.h"
#include "model/llama-model.h"
#include "unicode/unicode.h"

#include "gguf.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <stdexcept>

// A check that reports and carries on: the vocabulary is still usable.
#define LLAMA_ASSERT_CONTINUE(x)                                                          \
    do {                                                                                  \
        if (!(x)) {                                                                       \
            fprintf(stderr, "GGML_ASSERT_CONTINUE: %s:%d: %s\n", "llama", __LINE__, #x);  \
        }                                                                                 \
    } while (0)

namespace {

// The index of an array key whose elements have the given type, or -1 when the key is absent.
int find_array(const gguf_context * meta, const char * key, gguf_type elem_type) {
    // A missing key and a wrong one are treated differently: absence returns -1 and leaves the
    // decision to the caller, while a present key of the wrong shape throws. The tokens and merges
    // are required, so their readers turn -1 into an error; scores and types are optional.
    const int i = gguf_find_key(meta, key);
    if (i < 0) {
        return -1;
    }
    // The container type is tested first because an element type only exists for an array. Callers
    // cast the raw data straight to float or int32_t, so an array of 8-byte elements let through
    // here would be read at the wrong stride.
    if (gguf_get_kv_type(meta, i) != GGUF_TYPE_ARRAY || gguf_get_arr_type(meta, i) != elem_type) {
        throw std::runtime_error(llama_format("key %s must be an array of %s", key, gguf_type_name(elem_type)));
    }
    return i;
}

// A per-token array (scores, types) must have one entry per token.
const void * per_token_array(const gguf_context * meta, const char * key, gguf_type elem_type, size_t n_vocab) {
    const int i = find_array(meta, key, elem_type);
    if (i < 0) {
        return nullptr;
    }
    // read_tokens indexes the returned data with every token id and has no length of its own to
    // check, so a shorter array would be read past its end.
    if ((size_t) gguf_get_arr_n(meta, i) != n_vocab) {
        throw std::runtime_error(llama_format("key %s has %d entries but the vocabulary has %zu tokens",
                                              key, gguf_get_arr_n(meta, i), n_vocab));
    }
    // This points into the gguf context's own data, nothing is copied, so the pointer is good only
    // while that context lives.
    return gguf_get_arr_data(meta, i);
}

// A text that holds no code point (an empty one) marks an older vocabulary: from here on its texts
// need not be UTF-8 and it tokenises with the older byte-pair tokeniser.
void check_code_points(llama_vocab & vocab, const std::string & text) {
    // The flag only ever goes from false to true here. Once set, by an earlier text or by a
    // version 1 file, the remaining texts are not decoded at all, and the message below is printed
    // at most once per load.
    if (vocab.use_older_tokenizer) {
        return;
    }
    const bool validcodepoints = !unicode_cpts_from_utf8(text).empty();
    LLAMA_ASSERT_CONTINUE(validcodepoints);
    if (!validcodepoints) {
        vocab.use_older_tokenizer = true;
        printf("\nFalling Back to older tokenizer...");
        // The message has no newline at its end, so without the flush it could sit in the stdout
        // buffer.
        fflush(stdout);
    }
}

// Names are compared exactly, case included, and several names may share one kind. A new name for
// an existing kind needs only a row here.
const std::pair<const char *, llama_vocab_pre_type> PRE_TYPES[] = {
    { "default",        LLAMA_VOCAB_PRE_TYPE_DEFAULT        },
    { "llama3",         LLAMA_VOCAB_PRE_TYPE_LLAMA3         },
    { "llama-v3",       LLAMA_VOCAB_PRE_TYPE_LLAMA3         },
    { "llama-bpe",      LLAMA_VOCAB_PRE_TYPE_LLAMA3         },
    { "deepseek-llm",   LLAMA_VOCAB_PRE_TYPE_DEEPSEEK_LLM   },
    { "deepseek-coder", LLAMA_VOCAB_PRE_TYPE_DEEPSEEK_CODER },
    { "falcon",         LLAMA_VOCAB_PRE_TYPE_FALCON         },
    { "mpt",            LLAMA_VOCAB_PRE_TYPE_MPT            },
    { "starcoder",      LLAMA_VOCAB_PRE_TYPE_STARCODER      },
    { "gpt-2",          LLAMA_VOCAB_PRE_TYPE_GPT_2          },
    { "jina-es",        LLAMA_VOCAB_PRE_TYPE_GPT_2          },
    { "jina-de",        LLAMA_VOCAB_PRE_TYPE_GPT_2          },
    { "jina-v2-es",     LLAMA_VOCAB_PRE_TYPE_GPT_2          },
    { "jina-v2-de",     LLAMA_VOCAB_PRE_TYPE_GPT_2          },
    { "refact",         LLAMA_VOCAB_PRE_TYPE_REFACT         },
    { "command-r",      LLAMA_VOCAB_PRE_TYPE_COMMAND_R      },
    { "stablelm2",      LLAMA_VOCAB_PRE_TYPE_STABLELM2      },
    { "qwen2",          LLAMA_VOCAB_PRE_TYPE_QWEN2          },
    { "olmo",           LLAMA_VOCAB_PRE_TYPE_OLMO           },
    { "dbrx",           LLAMA_VOCAB_PRE_TYPE_DBRX           },
    { "smaug-bpe",      LLAMA_VOCAB_PRE_TYPE_SMAUG_BPE      },
};

llama_vocab_pre_type pre_type_of(const std::string & name) {
    // A missing name is tolerated with a loud warning, but an unknown one throws below: a wrong
    // split would give wrong tokens without any sign of it.
    if (name.empty()) {
        static const char * const banner[] = {
            "%s: missing pre-tokenizer type, using: 'default'\n",
            "%s:                                             \n",
            "%s: ************************************        \n",
            "%s: GENERATION QUALITY WILL BE DEGRADED!        \n",
            "%s: CONSIDER REGENERATING THE MODEL             \n",
            "%s: ************************************        \n",
            "%s:                                             \n",
        };
        for (const char * line : banner) {
            // Each banner line is itself the format string, and its %s takes the function name.
            llama_log_warn(line, "llm_load_vocab");
        }
        return LLAMA_VOCAB_PRE_TYPE_DEFAULT;
    }
    for (const auto & [text, type] : PRE_TYPES) {
        if (name == text) {
            return type;
        }
    }
    throw std::runtime_error(llama_format("unknown pre-tokenizer type: '%s'", name.c_str()));
}

// Fill-in-the-middle ids of code models that do not name them: a general name holding "code".
void set_fim_defaults(llama_model_loader & ml, const llama_model & model, llama_vocab & vocab) {
    std::string general_name;
    // The key is optional. When it is absent the name stays empty, "code" is not found in it, and
    // no defaults are set.
    ml.get_key(LLM_KV_GENERAL_NAME, general_name, false);
    // Only A to Z are lowered, independent of the locale, so "MyCode-7B" becomes "mycode-7b" and
    // matches.
    std::transform(general_name.begin(), general_name.end(), general_name.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? (char) (c - 'A' + 'a') : c; });
    if (general_name.find("code") == std::string::npos) {
        return;
    }
    // model.arch must be set before the vocabulary is loaded. The ids are only defaults:
    // read_special_ids later replaces them with those the metadata names, and drops those beyond
    // the table. An end-of-turn id that survives also keeps find_eot_by_text from searching.
    if (model.arch == LLM_ARCH_LLAMA) {
        vocab.special_prefix_id = 32007;
        vocab.special_suffix_id = 32008;
        vocab.special_middle_id = 32009;
        vocab.special_eot_id    = 32010;
    } else if (model.arch == LLM_ARCH_GEMMA) {
        vocab.special_prefix_id = 67;
        vocab.special_suffix_id = 69;
        vocab.special_middle_id = 68;
        vocab.special_eot_id    = 107;
    }
}

void read_add_space_prefix(const gguf_context * meta, llama_vocab & vocab) {
    const char * key = "tokenizer.ggml.add_space_prefix";
    const int i = gguf_find_key(meta, key);
    // Without the key the record keeps the value it already had.
    if (i < 0) {
        return;
    }
    if (gguf_get_kv_type(meta, i) != GGUF_TYPE_BOOL) {
        throw std::runtime_error(llama_format("key %s has wrong type %s but expected type %s", key,
                                              gguf_type_name(gguf_get_kv_type(meta, i)), gguf_type_name(GGUF_TYPE_BOOL)));
    }
    vocab.add_space_prefix = gguf_get_val_bool(meta, i);
}

void read_merges(const gguf_context * meta, llama_vocab & vocab) {
    const int i = find_array(meta, "tokenizer.ggml.merges", GGUF_TYPE_STRING);
    if (i < 0) {
        throw std::runtime_error("cannot find tokenizer merges in model file\n");
    }
    const int n = gguf_get_arr_n(meta, i);
    // The position in the array is the rank, and lower ranks are joined first, so the file's order
    // is significant.
    for (int r = 0; r < n; ++r) {
        const std::string merge = gguf_get_arr_str(meta, i, r);
        check_code_points(vocab, merge);
        // a space in byte 0 belongs to the left text
        const size_t pos = merge.find(' ', 1);
        std::string left, right;
        if (pos != std::string::npos) {
            // The separating space belongs to neither side: "th e" gives "th" and "e", and " a b"
            // gives " a" and "b", the search having skipped byte 0.
            left  = merge.substr(0, pos);
            right = merge.substr(pos + 1);
        }
        // emplace keeps the first entry for a repeated pair: listed at 3 and again at 9, it stays
        // at rank 3, the stronger one.
        vocab.bpe_ranks.emplace(std::make_pair(std::move(left), std::move(right)), r);
    }
}

void read_tokens(const gguf_context * meta, llama_vocab & vocab) {
    const int i = find_array(meta, "tokenizer.ggml.tokens", GGUF_TYPE_STRING);
    if (i < 0) {
        throw std::runtime_error("cannot find tokenizer vocab in model file\n");
    }
    const size_t n_vocab = (size_t) gguf_get_arr_n(meta, i);
    // Both arrays are optional and may be null; a null one gives every token the score 0 or the
    // normal type below.
    const float *   scores = (const float *)   per_token_array(meta, "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, n_vocab);
    const int32_t * types  = (const int32_t *) per_token_array(meta, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, n_vocab);

    vocab.id_to_token.resize(n_vocab);
    vocab.token_to_id.reserve(n_vocab);
    for (size_t id = 0; id < n_vocab; ++id) {
        llama_vocab::token_data & t = vocab.id_to_token[id];
        t.text = gguf_get_arr_str(meta, i, (int) id);
        check_code_points(vocab, t.text);
        t.score = scores ? scores[id] : 0.0f;
        t.type  = types ? types[id] : LLAMA_TOKEN_TYPE_NORMAL;
        // When two tokens share a text the later id wins the lookup, while both keep their row in
        // id_to_token and can still be turned back into text.
        vocab.token_to_id[t.text] = (llama_vocab::id) id;
        // The length is counted in bytes, not code points.
        vocab.max_token_len = std::max(vocab.max_token_len, t.text.size());
    }
    // Fails when texts repeat: 100 tokens with one duplicate leave 99 entries in the map. Loading
    // goes on after the report.
    LLAMA_ASSERT_CONTINUE(vocab.id_to_token.size() == vocab.token_to_id.size());
}

// Runs the vocabulary's own lookups, so the type, the pre-tokeniser kind and the indices from
// build_indices must be ready before the call.
llama_vocab::id newline_token(llama_vocab & vocab) {
    switch (vocab.type) {
        case LLAMA_VOCAB_TYPE_SPM:
            try {
                return llama_byte_to_token(vocab, '\n');
            } catch (const std::exception & e) {
                llama_log_warn("%s: SPM vocabulary, but newline token not found: %s! Using special_pad_id instead.",
                               "llm_load_vocab", e.what());
                // The metadata ids have not been read at this point, so this is the padding id the
                // record started with, not one named by the file.
                return vocab.special_pad_id;
            }
        case LLAMA_VOCAB_TYPE_BPE:
            // the vocabulary's own tokens of "\n" (as a byte-level vocabulary, the token of U+010A)
            try {
                const std::vector<llama_token> ids = llama_tokenize_internal(vocab, "\n", false, false);
                // Only the first id is kept if the newline splits into several. An empty result
                // and a swallowed exception both end at the warning and -1.
                if (!ids.empty()) {
                    return ids[0];
                }
            } catch (const std::exception &) {
            }
            llama_log_warn("%s: BPE vocabulary, but newline token not found! Using -1 instead.\n", "llm_load_vocab");
            return -1;
        default:
            return vocab.special_pad_id;
    }
}

// Ties a metadata key to the field it fills through a pointer to member, so that reading and range
// checking can walk one table.
struct special_id_key {
    llm_kv            kv;
    llama_vocab::id   llama_vocab::*id;
};

// The newline id has no row, since newline_token works it out. A row added here gets both the read
// and the range check.
const special_id_key SPECIAL_IDS[] = {
    { LLM_KV_TOKENIZER_BOS_ID,    &llama_vocab::special_bos_id    },
    { LLM_KV_TOKENIZER_EOS_ID,    &llama_vocab::special_eos_id    },
    { LLM_KV_TOKENIZER_UNK_ID,    &llama_vocab::special_unk_id    },
    { LLM_KV_TOKENIZER_SEP_ID,    &llama_vocab::special_sep_id    },
    { LLM_KV_TOKENIZER_PAD_ID,    &llama_vocab::special_pad_id    },
    { LLM_KV_TOKENIZER_CLS_ID,    &llama_vocab::special_cls_id    },
    { LLM_KV_TOKENIZER_MASK_ID,   &llama_vocab::special_mask_id   },
    { LLM_KV_TOKENIZER_PREFIX_ID, &llama_vocab::special_prefix_id },
    { LLM_KV_TOKENIZER_SUFFIX_ID, &llama_vocab::special_suffix_id },
    { LLM_KV_TOKENIZER_MIDDLE_ID, &llama_vocab::special_middle_id },
    { LLM_KV_TOKENIZER_EOT_ID,    &llama_vocab::special_eot_id    },
};

void read_special_ids(llama_model_loader & ml, llama_vocab & vocab) {
    for (const special_id_key & s : SPECIAL_IDS) {
        uint32_t value = 0;
        // An absent key leaves the default set for the tokeniser type or by set_fim_defaults.
        if (!ml.get_key(s.kv, value, false)) {
            continue;
        }
        llama_vocab::id & id = vocab.*s.id;
        // The comparison is made unsigned, before the narrowing cast: 4294967295 is rejected here
        // instead of turning into -1, and the default stays.
        if (value < vocab.id_to_token.size()) {
            id = (llama_vocab::id) value;
        } else {
            llama_log_warn("%s: bad special token: '%s' = %ud, using default id %d\n", "llm_load_vocab",
                           ml.key_names(s.kv).c_str(), value, id);
        }
    }
    // The type defaults (11 for byte-pair, 100 to 103 for WordPiece, the fill-in-the-middle ids)
    // may lie outside a small vocabulary: such an id is none rather than an index past the table.
    for (const special_id_key & s : SPECIAL_IDS) {
        llama_vocab::id & id = vocab.*s.id;
        // -1 already means none and passes without a warning. A default of 11 in a vocabulary of 8
        // tokens is reset to -1.
        if (id != -1 && !vocab.is_valid_id(id)) {
            llama_log_warn("%s: special token '%s' id %d is outside the vocabulary of %d tokens, using -1\n",
                           "llm_load_vocab", ml.key_names(s.kv).c_str(), id, vocab.n_vocab());
            id = -1;
        }
    }
}

void find_eot_by_text(llama_vocab & vocab) {
    // An id from the metadata or the fill-in-the-middle defaults takes precedence, so this has to
    // run after read_special_ids.
    if (vocab.special_eot_id != -1) {
        return;
    }
    // The order is the preference: the first text present is taken, even if later ones exist too.
    for (const char * text : { "<|eot_id|>", "<|im_end|>", "<|end|>", "<end_of_turn>", "<|endoftext|>" }) {
        const auto it = vocab.token_to_id.find(text);
        if (it != vocab.token_to_id.end()) {
            vocab.special_eot_id = it->second;
            return;
        }
    }
}

void build_special_cache(llama_vocab & vocab) {
    for (llama_vocab::id id = 0; id < vocab.n_vocab(); ++id) {
        // Everything that is not a normal token is collected, not just control tokens. A file
        // without a type array therefore yields an empty cache.
        if (vocab.id_to_token[id].type != LLAMA_TOKEN_TYPE_NORMAL) {
            vocab.cache_special_tokens.push_back(id);
        }
    }
    // longest text first; equal lengths keep id order
    std::stable_sort(vocab.cache_special_tokens.begin(), vocab.cache_special_tokens.end(),
                     [&](llama_vocab::id a, llama_vocab::id b) {
                         // A scan in this order meets a longer text before any shorter one it
                         // contains. The stable sort keeps the result the same from run to run.
                         return vocab.id_to_token[a].text.size() > vocab.id_to_token[b].text.size();
                     });
    llama_log_info("%s: special tokens cache size = %u\n", "llm_load_vocab",
                   (unsigned) vocab.cache_special_tokens.size());
}

void build_piece_cache(llama_vocab & vocab) {
    // the record's cache stays empty meanwhile, so every piece is computed
    std::vector<std::string> cache(vocab.id_to_token.size());
    size_t size_cache = 0;
    for (llama_vocab::id id = 0; id < vocab.n_vocab(); ++id) {
        cache[id] = llama_token_piece(vocab, id, true);
        size_cache += cache[id].size();
    }
    vocab.cache_token_to_piece = std::move(cache);
    llama_log_info("%s: token to piece cache size = %.4f MB\n", "llm_load_vocab", size_cache / 1024.0 / 1024.0);
}

} // namespace

// The tables are derived from token_to_id and bpe_ranks and do not follow later changes, so this
// must run after both are filled and again if either is altered. The type must be set too, as it
// decides whether the rolling index is built.
void llama_vocab::build_indices() {
    // reserve also wipes the slots and makes at least twice as many as there are entries (10
    // entries get 32). A free slot therefore always remains, which is what ends a failed search.
    token_index.reserve(token_to_id.size());
    has_inner_word_start = false;
    for (const auto & [text, id] : token_to_id) {
        // Map keys are distinct, as insert requires. Ids are never negative, which matters because
        // a negative value marks a free slot.
        token_index.insert(llama_text_hash(text), id);
        // The search begins at byte 1, so a marker that opens the text does not count, only one
        // further in.
        has_inner_word_start |= text.find("\xE2\x96\x81", 1) != std::string::npos;
    }
    // Other types get an empty table, where every search returns -1 at once, instead of leftovers
    // from an earlier build.
    token_rolling_index = llama_view_table();
    token_lengths.clear();
    if (type == LLAMA_VOCAB_TYPE_WPM) {
        token_rolling_index.reserve(token_to_id.size());
        for (const auto & [text, id] : token_to_id) {
            token_rolling_index.insert(llama_rolling_hash::of(text), id);
            token_lengths.push_back(text.size());
        }
        // The WordPiece search needs this descending order without repeats: its lower_bound uses
        // the same comparison to find the first length that fits. With lengths 9, 5, 3 and 6 bytes
        // left it starts at 5.
        std::sort(token_lengths.begin(), token_lengths.end(), std::greater<size_t>());
        token_lengths.erase(std::unique(token_lengths.begin(), token_lengths.end()), token_lengths.end());
    }
    bpe_entries.clear();
    bpe_entries.reserve(bpe_ranks.size());
    bpe_index.reserve(bpe_ranks.size());
    bpe_joined.reserve(bpe_ranks.size());
    max_merge_len = 0;
    // pairs that join to the same text ("a" "bc", "ab" "c") enter the joined table once
    std::unordered_map<std::string, int32_t> joined_texts;
    for (const auto & [pair, rank] : bpe_ranks) {
        // The tables store this position in bpe_entries rather than the rank, so a search can
        // compare the real texts after a hash match.
        const int32_t entry = (int32_t) bpe_entries.size();
        bpe_index.insert(llama_pair_hash(pair.first, pair.second), entry);
        bpe_entries.push_back({ pair.first, pair.second, rank });
        const std::string joined = pair.first + pair.second;
        // insert does not look for an equal key, so the set of seen texts is what keeps the
        // table's keys distinct. The stored entry is just one of the pairs giving that text, so
        // its rank says nothing about the others.
        if (joined_texts.emplace(joined, entry).second) {
            bpe_joined.insert(llama_text_hash(joined), entry);
        }
        max_merge_len = std::max(max_merge_len, joined.size());
    }
}

void llm_load_vocab(llama_model_loader & ml, llama_model & model) {
    llama_vocab & vocab = model.vocab;
    const gguf_context * meta = ml.metadata;

    std::string tokenizer_model;
    std::string tokenizer_pre;
    ml.get_key(LLM_KV_TOKENIZER_MODEL, tokenizer_model, true);
    ml.get_key(LLM_KV_TOKENIZER_PRE, tokenizer_pre, false);

    // version 1 files come from before texts had to be UTF-8
    vocab.use_older_tokenizer = ml.gguf_version == 1;

    // Leaves before any token or index is read, so the tables stay as they were.
    if (tokenizer_model == "no_vocab") {
        vocab.type = LLAMA_VOCAB_TYPE_NONE;
        vocab.special_bos_id = vocab.special_eos_id = vocab.special_unk_id = -1;
        vocab.special_sep_id = vocab.special_pad_id = vocab.special_cls_id = vocab.special_mask_id = -1;
        vocab.special_nl_id = -1;
        return;
    }
    if (tokenizer_model == "llama") {
        vocab.type = LLAMA_VOCAB_TYPE_SPM;
        set_fim_defaults(ml, model, vocab);
        read_add_space_prefix(meta, vocab);
    } else if (tokenizer_model == "bert") {
        vocab.type = LLAMA_VOCAB_TYPE_WPM;
        vocab.special_bos_id  = -1;
        vocab.special_eos_id  = -1;
        vocab.special_unk_id  = 100;
        vocab.special_sep_id  = 102;
        vocab.special_pad_id  = 0;
        vocab.special_cls_id  = 101;
        vocab.special_mask_id = 103;
        vocab.add_space_prefix = false;
    } else if (tokenizer_model == "gpt2") {
        vocab.type = LLAMA_VOCAB_TYPE_BPE;
        vocab.special_bos_id = 11;
        vocab.special_eos_id = 11;
        vocab.special_unk_id = -1;
        read_add_space_prefix(meta, vocab);
        read_merges(meta, vocab);
    } else {
        throw std::runtime_error(llama_format("unknown tokenizer: '%s'", tokenizer_model.c_str()));
    }

    // Only byte-pair vocabularies look at the name, so the others neither warn when it is missing
    // nor fail when it is unknown.
    vocab.type_pre = vocab.type == LLAMA_VOCAB_TYPE_BPE ? pre_type_of(tokenizer_pre) : LLAMA_VOCAB_PRE_TYPE_DEFAULT;

    read_tokens(meta, vocab);
    // Has to come after read_merges and read_tokens, whose maps it indexes, and before
    // newline_token, which tokenises through it.
    vocab.build_indices();

    // before the metadata ids are read, so WordPiece takes the type's default padding id
    vocab.special_nl_id = newline_token(vocab);

    read_special_ids(ml, vocab);

    bool add = true;
    // The field is written only when the key is present, so an unset choice stays distinct from an
    // explicit false, stored as 0.
    if (ml.get_key(LLM_KV_TOKENIZER_ADD_BOS, add, false)) {
        vocab.special_add_bos = add ? 1 : 0;
    }
    if (ml.get_key(LLM_KV_TOKENIZER_ADD_EOS, add, false)) {
        vocab.special_add_eos = add ? 1 : 0;
    }

    find_eot_by_text(vocab);
    build_special_cache(vocab);
    build_piece_cache(vocab);
}
