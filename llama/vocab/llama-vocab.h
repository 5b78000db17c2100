// A model's vocabulary: every token's text, score and type, the text-to-id lookup, the byte-pair
// merge ranks, the special ids and the flags that steer tokenisation, and the two caches built
// once at load time (special tokens longest first, every token's text). Filled by llm_load_vocab
// while the model loads and read-only afterwards, so any number of threads may tokenise at once.
// The tokenisers themselves are declared in llama-tokenizers.h.
#pragma once

#include "llama.h"
#include "vocab/llama-vocab-index.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

struct llama_model;
struct llama_model_loader;

// How byte-pair text is cut into words before merging; "tokenizer.ggml.pre" names it.
enum llama_vocab_pre_type {
    LLAMA_VOCAB_PRE_TYPE_DEFAULT        = 0,
    LLAMA_VOCAB_PRE_TYPE_LLAMA3         = 1,
    LLAMA_VOCAB_PRE_TYPE_DEEPSEEK_LLM   = 2,
    LLAMA_VOCAB_PRE_TYPE_DEEPSEEK_CODER = 3,
    LLAMA_VOCAB_PRE_TYPE_FALCON         = 4,
    LLAMA_VOCAB_PRE_TYPE_MPT            = 5,
    LLAMA_VOCAB_PRE_TYPE_STARCODER      = 6,
    LLAMA_VOCAB_PRE_TYPE_GPT_2          = 7,
    LLAMA_VOCAB_PRE_TYPE_REFACT         = 8,
    LLAMA_VOCAB_PRE_TYPE_COMMAND_R      = 9,
    LLAMA_VOCAB_PRE_TYPE_STABLELM2      = 10,
    LLAMA_VOCAB_PRE_TYPE_QWEN2          = 11,
    LLAMA_VOCAB_PRE_TYPE_OLMO           = 12,
    LLAMA_VOCAB_PRE_TYPE_DBRX           = 13,
    LLAMA_VOCAB_PRE_TYPE_SMAUG_BPE      = 14,
};

struct llama_vocab {
    using id    = llama_token;
    using token = std::string;

    struct token_data {
        token   text;
        float   score = 0.0f;
        int32_t type  = LLAMA_TOKEN_TYPE_NORMAL; // llama_token_type
    };

    enum llama_vocab_type     type     = LLAMA_VOCAB_TYPE_SPM;
    enum llama_vocab_pre_type type_pre = LLAMA_VOCAB_PRE_TYPE_DEFAULT;

    std::unordered_map<token, id> token_to_id;
    std::vector<token_data>       id_to_token;

    std::vector<id>    cache_special_tokens; // every non-normal token, longest text first
    std::vector<token> cache_token_to_piece; // every token's text, special output on

    std::map<std::pair<std::string, std::string>, int> bpe_ranks;

    id special_bos_id  = 1;
    id special_eos_id  = 2;
    id special_unk_id  = 0;
    id special_sep_id  = -1;
    id special_pad_id  = -1;
    id special_cls_id  = -1;
    id special_mask_id = -1;

    int32_t special_add_bos = -1; // -1 not set, 0 no, 1 yes
    int32_t special_add_eos = -1;

    id special_nl_id = 13;

    id special_prefix_id = -1;
    id special_suffix_id = -1;
    id special_middle_id = -1;
    id special_eot_id    = -1;

    bool add_space_prefix = true;

    // Byte-pair text goes through the older tokeniser and token-to-text through the older
    // conversion. Set while loading for GGUF version 1 files and for vocabularies holding a token
    // or merge text without code points; it belongs to this vocabulary only.
    bool use_older_tokenizer = false;

    size_t max_token_len = 0; // bytes of the longest token text

    // Some token holds U+2581 after its first byte, so SentencePiece joins may cross word starts.
    bool has_inner_word_start = false;

    // What the tokenisers search, built from token_to_id and bpe_ranks by build_indices.
    struct bpe_entry {
        std::string left;
        std::string right;
        int         rank;
    };
    llama_view_table       token_index;  // text -> id
    llama_view_table       bpe_index;    // pair -> position in bpe_entries
    llama_view_table       bpe_joined;   // left + right -> position in bpe_entries
    std::vector<bpe_entry> bpe_entries;
    size_t                 max_merge_len = 0; // bytes of the longest left + right
    // WordPiece only: text -> id by the rolling hash, and the distinct text lengths, longest first
    llama_view_table       token_rolling_index;
    std::vector<size_t>    token_lengths;

    void build_indices();

    // The id of the token with exactly this text, or -1 (the second form given the text's hash).
    id find_token(std::string_view text) const { return find_token(text, llama_text_hash(text)); }
    id find_token(std::string_view text, uint64_t hash) const {
        return token_index.find(hash, [&](int32_t t) { return id_to_token[t].text == text; });
    }

    // The same given the text's llama_rolling_hash (WordPiece vocabularies only).
    id find_token_rolling(std::string_view text, uint64_t rolling_hash) const {
        return token_rolling_index.find(rolling_hash, [&](int32_t t) { return id_to_token[t].text == text; });
    }

    // Whether the text is what some merge joins (left followed by right), given its hash.
    bool is_bpe_merge_result(std::string_view text) const { return is_bpe_merge_result(text, llama_text_hash(text)); }
    bool is_bpe_merge_result(std::string_view text, uint64_t hash) const {
        return bpe_joined.find(hash, [&](int32_t i) {
            const bpe_entry & e = bpe_entries[i];
            return text.size() == e.left.size() + e.right.size() && text.compare(0, e.left.size(), e.left) == 0 &&
                   text.compare(e.left.size(), std::string_view::npos, e.right) == 0;
        }) >= 0;
    }

    // The merge rank of a pair (spaces and line feeds written in their byte-level form), or -1.
    int find_bpe_rank(std::string_view left, std::string_view right) const;
    // The same for texts already in byte-level form (no raw space or line feed to rewrite).
    int find_bpe_rank_byte_level(std::string_view left, std::string_view right) const {
        const int32_t e = bpe_index.find(llama_pair_hash(left, right), [&](int32_t i) {
            return bpe_entries[i].left == left && bpe_entries[i].right == right;
        });
        return e < 0 ? -1 : bpe_entries[e].rank;
    }

    bool is_valid_id(id token) const { return token >= 0 && (size_t) token < id_to_token.size(); }
    int32_t n_vocab() const { return (int32_t) id_to_token.size(); }
};

// Fills model.vocab from the "tokenizer." keys; bad metadata throws std::runtime_error.
void llm_load_vocab(llama_model_loader & ml, llama_model & model);

enum llama_vocab_type llama_vocab_get_type(const llama_vocab & vocab);

// Text to ids. add_special adds the sequence-start and -end tokens the vocabulary asks for;
// parse_special turns texts of special tokens into those tokens. A byte without a token or text
// that is not valid UTF-8 throws; the exception is the caller's.
std::vector<llama_token> llama_tokenize_internal(const llama_vocab & vocab, std::string raw_text, bool add_special,
                                                 bool parse_special = false);

// The token of one raw byte; std::out_of_range when the vocabulary has none.
llama_token llama_byte_to_token(const llama_vocab & vocab, uint8_t ch);

// One token's text into buf (no terminator): its length, or minus the length needed when buf is
// too small. The model functions in llama.h forward here.
int32_t llama_token_to_piece(const llama_vocab & vocab, llama_token token, char * buf, int32_t length, bool special);
int32_t llama_token_to_piece_old(const llama_vocab & vocab, llama_token token, char * buf, int32_t length);

// The whole text of one token (special output on or off).
std::string llama_token_piece(const llama_vocab & vocab, llama_token token, bool special);
