// Reading the vocabulary from the "tokenizer." metadata: type, tokens with scores and types,
// merge ranks and special ids. Arrays are checked for their element type and length before they
// are read, since model files are outside input. The tokenisers and their caches are not here.
#include "vocab/llama-vocab.h"

#include "llama-impl.h"
#include "loader/llama-model-loader.h"
#include "model/llama-model.h"

#include "gguf.h"

#include <stdexcept>

namespace {

// The index of an array key whose elements have the given type, or -1 when the key is absent.
int find_array(const gguf_context * meta, const char * key, gguf_type elem_type) {
    const int i = gguf_find_key(meta, key);
    if (i < 0) {
        return -1;
    }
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
    if ((size_t) gguf_get_arr_n(meta, i) != n_vocab) {
        throw std::runtime_error(llama_format("key %s has %d entries but the vocabulary has %zu tokens",
                                              key, gguf_get_arr_n(meta, i), n_vocab));
    }
    return gguf_get_arr_data(meta, i);
}

void read_merges(const gguf_context * meta, llama_vocab & vocab) {
    const int i = find_array(meta, "tokenizer.ggml.merges", GGUF_TYPE_STRING);
    if (i < 0) {
        throw std::runtime_error("cannot find tokenizer merges in model file\n");
    }
    const int n = gguf_get_arr_n(meta, i);
    for (int r = 0; r < n; ++r) {
        const std::string merge = gguf_get_arr_str(meta, i, r);
        // a blank in byte 0 belongs to the left text
        const size_t pos = merge.find(' ', 1);
        std::string left, right;
        if (pos != std::string::npos) {
            left  = merge.substr(0, pos);
            right = merge.substr(pos + 1);
        }
        vocab.bpe_ranks.emplace(std::make_pair(left, right), r);
    }
}

void read_tokens(const gguf_context * meta, llama_vocab & vocab) {
    const int i = find_array(meta, "tokenizer.ggml.tokens", GGUF_TYPE_STRING);
    if (i < 0) {
        throw std::runtime_error("cannot find tokenizer vocab in model file\n");
    }
    const size_t n_vocab = (size_t) gguf_get_arr_n(meta, i);
    const float *   scores = (const float *)   per_token_array(meta, "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, n_vocab);
    const int32_t * types  = (const int32_t *) per_token_array(meta, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, n_vocab);

    vocab.id_to_token.resize(n_vocab);
    for (size_t id = 0; id < n_vocab; ++id) {
        llama_vocab::token_data & t = vocab.id_to_token[id];
        t.text  = gguf_get_arr_str(meta, i, (int) id);
        t.score = scores ? scores[id] : 0.0f;
        t.type  = types ? types[id] : 1;
        vocab.token_to_id[t.text] = (llama_vocab::id) id;
    }
}

llama_vocab::id find_token(const llama_vocab & vocab, const std::string & text, llama_vocab::id fallback) {
    const auto it = vocab.token_to_id.find(text);
    return it == vocab.token_to_id.end() ? fallback : it->second;
}

} // namespace

void llm_load_vocab(llama_model_loader & ml, llama_model & model) {
    llama_vocab & vocab = model.vocab;
    const gguf_context * meta = ml.metadata;

    std::string tokenizer_model;
    ml.get_key(ml.key_names(LLM_KV_TOKENIZER_MODEL), tokenizer_model, true);

    if (tokenizer_model == "no_vocab") {
        vocab.type = LLAMA_VOCAB_TYPE_NONE;
        vocab.special_bos_id = vocab.special_eos_id = vocab.special_unk_id = -1;
        vocab.special_sep_id = vocab.special_pad_id = vocab.special_cls_id = vocab.special_mask_id = -1;
        vocab.special_nl_id = -1;
        return;
    }
    if (tokenizer_model == "llama") {
        vocab.type = LLAMA_VOCAB_TYPE_SPM;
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
    } else {
        throw std::runtime_error(llama_format("unknown tokenizer: '%s'", tokenizer_model.c_str()));
    }

    if (vocab.type != LLAMA_VOCAB_TYPE_WPM) {
        const int i = gguf_find_key(meta, "tokenizer.ggml.add_space_prefix");
        if (i >= 0 && gguf_get_kv_type(meta, i) == GGUF_TYPE_BOOL) {
            vocab.add_space_prefix = gguf_get_val_bool(meta, i);
        }
    }
    if (vocab.type == LLAMA_VOCAB_TYPE_BPE) {
        read_merges(meta, vocab);
    }

    read_tokens(meta, vocab);

    // the newline token: the byte token of 0x0A, or its byte-level form U+010A
    switch (vocab.type) {
        case LLAMA_VOCAB_TYPE_SPM: vocab.special_nl_id = find_token(vocab, "<0x0A>", vocab.special_pad_id); break;
        case LLAMA_VOCAB_TYPE_BPE: vocab.special_nl_id = find_token(vocab, "\xC4\x8A", vocab.special_pad_id); break;
        default:                   vocab.special_nl_id = vocab.special_pad_id; break;
    }

    const std::pair<llm_kv, llama_vocab::id *> special_ids[] = {
        { LLM_KV_TOKENIZER_BOS_ID,    &vocab.special_bos_id    },
        { LLM_KV_TOKENIZER_EOS_ID,    &vocab.special_eos_id    },
        { LLM_KV_TOKENIZER_UNK_ID,    &vocab.special_unk_id    },
        { LLM_KV_TOKENIZER_SEP_ID,    &vocab.special_sep_id    },
        { LLM_KV_TOKENIZER_PAD_ID,    &vocab.special_pad_id    },
        { LLM_KV_TOKENIZER_CLS_ID,    &vocab.special_cls_id    },
        { LLM_KV_TOKENIZER_MASK_ID,   &vocab.special_mask_id   },
        { LLM_KV_TOKENIZER_PREFIX_ID, &vocab.special_prefix_id },
        { LLM_KV_TOKENIZER_SUFFIX_ID, &vocab.special_suffix_id },
        { LLM_KV_TOKENIZER_MIDDLE_ID, &vocab.special_middle_id },
        { LLM_KV_TOKENIZER_EOT_ID,    &vocab.special_eot_id    },
    };
    for (const auto & [kv, id] : special_ids) {
        uint32_t value = 0;
        if (!ml.get_key(kv, value, false)) {
            continue;
        }
        if (value < vocab.id_to_token.size()) {
            *id = (llama_vocab::id) value;
        } else {
            llama_log_warn("%s: bad special token: '%s' = %ud, using default id %d\n", __func__,
                           ml.key_names(kv).c_str(), value, *id);
        }
    }

    bool add = true;
    if (ml.get_key(LLM_KV_TOKENIZER_ADD_BOS, add, false)) {
        vocab.special_add_bos = add ? 1 : 0;
    }
    if (ml.get_key(LLM_KV_TOKENIZER_ADD_EOS, add, false)) {
        vocab.special_add_eos = add ? 1 : 0;
    }
}
