// The model's vocabulary record, as far as model loading needs it: the type, the token texts,
// the merge ranks and the special ids. This is the vocabulary's first form; the tokenisers'
// own record (text-to-id map, caches, pre-tokeniser kind) takes its place with the same fields.
#pragma once

#include "llama.h"

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

struct llama_model;
struct llama_model_loader;

struct llama_vocab {
    using id    = int32_t;
    using token = std::string;

    struct token_data {
        token   text;
        float   score = 0.0f;
        int32_t type  = 1; // normal
    };

    int32_t type = LLAMA_VOCAB_TYPE_SPM;

    std::unordered_map<token, id> token_to_id;
    std::vector<token_data>       id_to_token;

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
};

// Fills model.vocab from the "tokenizer." keys; throws std::runtime_error on bad metadata.
void llm_load_vocab(llama_model_loader & ml, llama_model & model);
