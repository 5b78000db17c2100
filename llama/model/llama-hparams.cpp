// Reading the hyper-parameters: the keys every architecture shares, then one table row per
// architecture for its normalisation epsilon, its extra keys, its size class, its ALiBi default
// and its RoPE kind. Relies on the loader's typed getters (overrides applied there).
#include "llama-hparams.h"
#include "llama-model.h"

#include "llama-impl.h"
#include "loader/llama-model-loader.h"

#include "gguf.h"

#include <cmath>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>

namespace {

// Selects which epsilon key llm_read_hyperparams reads for an architecture. With none, it reads
// neither, and the row's read_extra may read one itself, as mamba and command-r do.
enum class norm_eps { none, norm, rms };

using read_extra_fn = void (*)(llama_model_loader & ml, llama_hparams & hp);
using size_class_fn = llama_model_type (*)(const llama_hparams & hp);

// One architecture's differences from the shared reading. The lambdas in the table capture
// nothing, so they convert to plain function pointers and can work only on the loader and the
// hyper-parameters passed in.
struct arch_hparams_traits {
    llm_arch         arch;
    norm_eps         eps;
    read_extra_fn    read_extra; // null: no further keys
    size_class_fn    size_class; // null: always "?B"
    bool             alibi_8;    // the architecture always uses ALiBi with a maximum bias of 8
    int32_t          rope_type;
};

// A normalisation epsilon from the file: the norm kernels divide by sqrt(mean + eps) and insist on a
// positive epsilon, so another value would stop the first decode.
void read_norm_eps(llama_model_loader & ml, llm_kv kid, float & eps) {
    ml.get_key(kid, eps);
    // The comparison is negated so that NaN, for which every comparison is false, is refused along
    // with zero and negative values. Infinity passes the first test and is caught by the second.
    if (!(eps > 0.0f) || !std::isfinite(eps)) {
        throw std::runtime_error(llama_format("invalid %s: %g: a normalisation epsilon must be positive",
                                              ml.key_names(kid).c_str(), (double) eps));
    }
}

// A factor the graph multiplies activations or scores by: NaN or infinity makes every logit NaN.
void read_finite(llama_model_loader & ml, llm_kv kid, float & value) {
    // Unlike read_norm_eps this accepts zero and negative values, since only NaN and infinity are
    // ruled out here.
    ml.get_key(kid, value);
    if (!std::isfinite(value)) {
        throw std::runtime_error(llama_format("invalid %s: %g: the value must be finite", ml.key_names(kid).c_str(),
                                              (double) value));
    }
}

// Returns the type of the first row whose layer count matches exactly. A count that is not listed
// gives MODEL_UNKNOWN and no error, so a model of unusual depth still gets through this step.
llama_model_type by_layers(uint32_t n_layer, std::initializer_list<std::pair<uint32_t, llama_model_type>> rows) {
    for (const auto & [n, type] : rows) {
        if (n == n_layer) {
            return type;
        }
    }
    return MODEL_UNKNOWN;
}

// The pooling key is optional for BERT, where a missing key leaves the type unspecified, and
// required for the nomic and jina variants. The local is assigned in every case, so
// hp.pooling_type never keeps an earlier value.
void read_bert_keys(llama_model_loader & ml, llama_hparams & hp, bool pooling_required) {
    ml.get_key(LLM_KV_ATTENTION_CAUSAL, hp.causal_attn);
    ml.get_key(LLM_KV_TOKENIZER_TOKEN_TYPE_COUNT, hp.n_token_types);
    enum llama_pooling_type pooling = LLAMA_POOLING_TYPE_UNSPECIFIED;
    ml.get_key(LLM_KV_POOLING_TYPE, pooling, pooling_required);
    hp.pooling_type = pooling;
}

// Rows are found by their arch field, so their order is free, but a second row for the same
// architecture would never be reached. The size-class functions run after the shared keys and
// after read_extra, so they may use any field read there.
const arch_hparams_traits arch_table[] = {
    { LLM_ARCH_LLAMA, norm_eps::rms, nullptr, [](const llama_hparams & hp) {
        // Tested before the dense sizes because the layer counts overlap: 32 layers mean 8x7B with
        // 8 experts but 3B, 7B or 8B otherwise. Any other expert count is classed like a dense
        // model.
        if (hp.n_expert == 8) {
            return by_layers(hp.n_layer, { { 32, MODEL_8x7B }, { 56, MODEL_8x22B } });
        }
        switch (hp.n_layer) {
            // The vocabulary size separates models of equal depth. 49152 has to be tested first,
            // as it would otherwise count as 8B: 32000 gives 7B, 49152 gives 3B and 128256 gives
            // 8B.
            case 32: return hp.n_vocab == 49152 ? MODEL_3B : hp.n_vocab < 40000 ? MODEL_7B : MODEL_8B;
            // Told apart by grouped-query attention: 64 heads with 64 key/value heads give 65B, 64
            // heads with 8 give 70B. This relies on n_head_kv having its default of n_head when
            // the file has no such key.
            case 80: return hp.n_head_kv == hp.n_head ? MODEL_65B : MODEL_70B;
            default: break;
        }
        return by_layers(hp.n_layer, { { 22, MODEL_1B }, { 26, MODEL_3B }, { 36, MODEL_8B },
                                       { 40, MODEL_13B }, { 48, MODEL_34B }, { 60, MODEL_30B } });
    }, false, 0 },
    { LLM_ARCH_FALCON, norm_eps::norm, nullptr, [](const llama_hparams & hp) {
        return by_layers(hp.n_layer, { { 32, MODEL_7B }, { 60, MODEL_40B } });
    }, false, 2 },
    { LLM_ARCH_BAICHUAN, norm_eps::rms, nullptr, [](const llama_hparams & hp) {
        return by_layers(hp.n_layer, { { 32, MODEL_7B }, { 40, MODEL_13B } });
    }, false, 0 }, // the 13B model's ALiBi bias is set below
    { LLM_ARCH_GROK, norm_eps::rms, nullptr, [](const llama_hparams & hp) {
        return by_layers(hp.n_layer, { { 64, MODEL_314B } });
    }, false, 2 },
    { LLM_ARCH_GPT2, norm_eps::norm, nullptr, [](const llama_hparams & hp) {
        return by_layers(hp.n_layer, { { 12, MODEL_SMALL }, { 24, MODEL_MEDIUM }, { 36, MODEL_LARGE }, { 48, MODEL_XL } });
    }, false, -1 },
    { LLM_ARCH_GPTJ, norm_eps::none, nullptr, nullptr, false, -1 },
    { LLM_ARCH_GPTNEOX, norm_eps::norm, [](llama_model_loader & ml, llama_hparams & hp) {
        ml.get_key(LLM_KV_USE_PARALLEL_RESIDUAL, hp.use_parallel_residual);
    }, [](const llama_hparams & hp) {
        // Depth alone is ambiguous here, so the feed-forward width must match as well: 24 layers
        // with n_ff 4096 is 410M, with 8192 it is 1.4B.
        struct row { uint32_t n_layer, n_ff; llama_model_type type; };
        static const row rows[] = {
            { 6, 512, MODEL_14M }, { 6, 2048, MODEL_70M }, { 12, 3072, MODEL_160M }, { 16, 8192, MODEL_1B },
            { 24, 4096, MODEL_410M }, { 24, 8192, MODEL_1_4B }, { 32, 10240, MODEL_2_8B },
            { 32, 16384, MODEL_6_9B }, { 36, 20480, MODEL_12B }, { 44, 24576, MODEL_20B },
        };
        for (const row & r : rows) {
            if (r.n_layer == hp.n_layer && r.n_ff == hp.n_ff) {
                return r.type;
            }
        }
        return MODEL_UNKNOWN;
    }, false, 2 },
    { LLM_ARCH_MPT, norm_eps::norm, [](llama_model_loader & ml, llama_hparams & hp) {
        ml.get_key(LLM_KV_ATTENTION_CLAMP_KQV, hp.f_clamp_kqv, false);
        // The row's alibi_8 flag is false, so this value alone decides whether ALiBi is on:
        // llm_read_hyperparams enables it for a bias above zero.
        read_finite(ml, LLM_KV_ATTENTION_MAX_ALIBI_BIAS, hp.f_max_alibi_bias);
    }, [](const llama_hparams & hp) {
        return by_layers(hp.n_layer, { { 32, MODEL_7B }, { 48, MODEL_30B } });
    }, false, -1 },
    { LLM_ARCH_STARCODER, norm_eps::norm, nullptr, [](const llama_hparams & hp) {
        return by_layers(hp.n_layer, { { 24, MODEL_1B }, { 36, MODEL_3B }, { 40, MODEL_15B }, { 42, MODEL_7B } });
    }, false, 0 },
    { LLM_ARCH_REFACT, norm_eps::rms, nullptr, [](const llama_hparams & hp) {
        return by_layers(hp.n_layer, { { 32, MODEL_1B } });
    }, true, -1 },
    { LLM_ARCH_BERT, norm_eps::norm, [](llama_model_loader & ml, llama_hparams & hp) {
        read_bert_keys(ml, hp, false);
    }, [](const llama_hparams & hp) {
        if (hp.n_layer == 12) {
            // Twelve layers are shared by two widths, 384 for 33M and 768 for 109M. Another width
            // is unknown and does not fall through to the list below.
            return hp.n_embd == 384 ? MODEL_33M : hp.n_embd == 768 ? MODEL_109M : MODEL_UNKNOWN;
        }
        return by_layers(hp.n_layer, { { 3, MODEL_17M }, { 6, MODEL_22M }, { 24, MODEL_335M } });
    }, false, 2 },
    { LLM_ARCH_NOMIC_BERT, norm_eps::norm, [](llama_model_loader & ml, llama_hparams & hp) {
        read_bert_keys(ml, hp, true);
    }, [](const llama_hparams & hp) {
        return hp.n_layer == 12 && hp.n_embd == 768 ? MODEL_137M : MODEL_UNKNOWN;
    }, false, 2 },
    { LLM_ARCH_JINA_BERT_V2, norm_eps::norm, [](llama_model_loader & ml, llama_hparams & hp) {
        read_bert_keys(ml, hp, true);
    }, [](const llama_hparams & hp) {
        return by_layers(hp.n_layer, { { 4, MODEL_33M }, { 12, MODEL_137M } });
    }, true, -1 },
    { LLM_ARCH_BLOOM, norm_eps::norm, nullptr, [](const llama_hparams & hp) {
        if (hp.n_layer == 30) {
            return hp.n_embd == 2560 ? MODEL_3B : hp.n_embd == 4096 ? MODEL_7B : MODEL_UNKNOWN;
        }
        return by_layers(hp.n_layer, { { 24, MODEL_1B } });
    }, true, -1 },
    { LLM_ARCH_STABLELM, norm_eps::norm, nullptr, [](const llama_hparams & hp) {
        return by_layers(hp.n_layer, { { 24, MODEL_1B }, { 32, MODEL_3B }, { 40, MODEL_12B } });
    }, false, 2 },
    { LLM_ARCH_QWEN, norm_eps::rms, nullptr, [](const llama_hparams & hp) {
        return by_layers(hp.n_layer, { { 32, MODEL_7B }, { 40, MODEL_13B } });
    }, false, 2 },
    { LLM_ARCH_QWEN2, norm_eps::rms, nullptr, [](const llama_hparams & hp) {
        switch (hp.n_layer) {
            // Both sizes have 24 layers, so the embedding width decides: 1024 gives 0.5B and
            // anything else 1B. At 40 layers the head count does the same job, with 20 heads for
            // 4B.
            case 24: return hp.n_embd == 1024 ? MODEL_0_5B : MODEL_1B;
            case 32: return MODEL_7B;
            case 40: return hp.n_head == 20 ? MODEL_4B : MODEL_13B;
            case 80: return MODEL_70B;
            default: return MODEL_UNKNOWN;
        }
    }, false, 2 },
    { LLM_ARCH_QWEN2MOE, norm_eps::rms, nullptr, [](const llama_hparams & hp) {
        return by_layers(hp.n_layer, { { 24, MODEL_A2_7B } });
    }, false, 2 },
    { LLM_ARCH_PHI2, norm_eps::norm, nullptr, [](const llama_hparams & hp) {
        return by_layers(hp.n_layer, { { 24, MODEL_1B }, { 32, MODEL_3B } });
    }, false, 2 },
    { LLM_ARCH_PHI3, norm_eps::rms, nullptr, [](const llama_hparams & hp) {
        return by_layers(hp.n_layer, { { 24, MODEL_1B }, { 32, MODEL_3B }, { 40, MODEL_14B } });
    }, false, 2 },
    { LLM_ARCH_PLAMO, norm_eps::rms, nullptr, [](const llama_hparams & hp) {
        return by_layers(hp.n_layer, { { 40, MODEL_13B } });
    }, false, 0 },
    // its fused Q/K/V rows are stored as trained, and it rotates the two halves of each head
    { LLM_ARCH_CODESHELL, norm_eps::norm, nullptr, [](const llama_hparams & hp) {
        return by_layers(hp.n_layer, { { 42, MODEL_SMALL } });
    }, false, 2 },
    { LLM_ARCH_ORION, norm_eps::norm, nullptr, [](const llama_hparams & hp) {
        return by_layers(hp.n_layer, { { 40, MODEL_14B } });
    }, false, 0 },
    { LLM_ARCH_INTERNLM2, norm_eps::rms, nullptr, [](const llama_hparams & hp) {
        return by_layers(hp.n_layer, { { 32, MODEL_7B }, { 48, MODEL_20B } });
    }, false, 0 },
    { LLM_ARCH_MINICPM, norm_eps::rms, nullptr, [](const llama_hparams & hp) {
        return by_layers(hp.n_layer, { { 40, MODEL_2B } });
    }, false, 0 },
    { LLM_ARCH_GEMMA, norm_eps::rms, nullptr, [](const llama_hparams & hp) {
        return by_layers(hp.n_layer, { { 18, MODEL_2B }, { 28, MODEL_7B } });
    }, false, 2 },
    { LLM_ARCH_STARCODER2, norm_eps::norm, nullptr, [](const llama_hparams & hp) {
        return by_layers(hp.n_layer, { { 30, MODEL_3B }, { 32, MODEL_7B }, { 40, MODEL_15B },
                                       { 52, MODEL_20B }, { 88, MODEL_34B } });
    }, false, 2 },
    // mamba reads its epsilon after the state-space keys (see read_hyperparams_of_arch)
    { LLM_ARCH_MAMBA, norm_eps::none, [](llama_model_loader & ml, llama_hparams & hp) {
        ml.get_key(LLM_KV_SSM_CONV_KERNEL, hp.ssm_d_conv);
        ml.get_key(LLM_KV_SSM_INNER_SIZE, hp.ssm_d_inner);
        ml.get_key(LLM_KV_SSM_STATE_SIZE, hp.ssm_d_state);
        ml.get_key(LLM_KV_SSM_TIME_STEP_RANK, hp.ssm_dt_rank);
        read_norm_eps(ml, LLM_KV_ATTENTION_LAYERNORM_RMS_EPS, hp.f_norm_rms_eps);
    }, [](const llama_hparams & hp) {
        // Three of the sizes have 48 layers and differ only in embedding width, so both numbers
        // must match a row.
        struct row { uint32_t n_layer, n_embd; llama_model_type type; };
        static const row rows[] = {
            { 24, 768, MODEL_SMALL }, { 48, 1024, MODEL_MEDIUM }, { 48, 1536, MODEL_LARGE },
            { 48, 2048, MODEL_XL }, { 64, 2560, MODEL_3B },
        };
        for (const row & r : rows) {
            if (r.n_layer == hp.n_layer && r.n_embd == hp.n_embd) {
                return r.type;
            }
        }
        return MODEL_UNKNOWN;
    }, false, -1 },
    { LLM_ARCH_XVERSE, norm_eps::rms, nullptr, [](const llama_hparams & hp) {
        return by_layers(hp.n_layer, { { 32, MODEL_7B }, { 40, MODEL_13B }, { 80, MODEL_65B } });
    }, false, 0 },
    // command-r reads its epsilon after the logit scale
    { LLM_ARCH_COMMAND_R, norm_eps::none, [](llama_model_loader & ml, llama_hparams & hp) {
        read_finite(ml, LLM_KV_LOGIT_SCALE, hp.f_logit_scale);
        read_norm_eps(ml, LLM_KV_ATTENTION_LAYERNORM_EPS, hp.f_norm_eps);
    }, [](const llama_hparams & hp) {
        return by_layers(hp.n_layer, { { 40, MODEL_35B } });
    }, false, 0 },
    { LLM_ARCH_DBRX, norm_eps::norm, [](llama_model_loader & ml, llama_hparams & hp) {
        ml.get_key(LLM_KV_ATTENTION_CLAMP_KQV, hp.f_clamp_kqv);
        // every block clamps its fused projection to [-clamp, clamp]: zero would clear Q, K and V,
        // and a NaN bound makes every logit NaN
        if (!(hp.f_clamp_kqv > 0.0f)) {
            throw std::runtime_error(llama_format("invalid %s: %g: the projection clamp must be positive",
                                                  ml.key_names(LLM_KV_ATTENTION_CLAMP_KQV).c_str(),
                                                  (double) hp.f_clamp_kqv));
        }
    }, [](const llama_hparams & hp) {
        return by_layers(hp.n_layer, { { 40, MODEL_16x12B } });
    }, false, 2 },
    { LLM_ARCH_OLMO, norm_eps::norm, [](llama_model_loader & ml, llama_hparams & hp) {
        ml.get_key(LLM_KV_ATTENTION_CLAMP_KQV, hp.f_clamp_kqv, false);
    }, [](const llama_hparams & hp) {
        return by_layers(hp.n_layer, { { 22, MODEL_1B }, { 32, MODEL_7B }, { 80, MODEL_70B } });
    }, false, 0 },
    { LLM_ARCH_ARCTIC, norm_eps::rms, nullptr, [](const llama_hparams & hp) {
        return hp.n_expert == 128 && hp.n_layer == 35 ? MODEL_10B_128x3_66B : MODEL_UNKNOWN;
    }, false, 0 },
    { LLM_ARCH_DEEPSEEK2, norm_eps::rms, [](llama_model_loader & ml, llama_hparams & hp) {
        // The shared keys are read before this function runs, so n_layer is already known. For the
        // 27-layer model the query rank key is not even looked up, and n_lora_q keeps the value it
        // had.
        const bool is_lite = hp.n_layer == 27; // the lite model has no low-rank query
        ml.get_key(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hp.n_layer_dense_lead);
        if (!is_lite) {
            ml.get_key(LLM_KV_ATTENTION_Q_LORA_RANK, hp.n_lora_q);
        }
        ml.get_key(LLM_KV_ATTENTION_KV_LORA_RANK, hp.n_lora_kv);
        ml.get_key(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp);
        ml.get_key(LLM_KV_EXPERT_SHARED_COUNT, hp.n_expert_shared);
        read_finite(ml, LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale);
        read_finite(ml, LLM_KV_ROPE_SCALING_YARN_LOG_MUL, hp.rope_yarn_log_mul);
    }, [](const llama_hparams & hp) {
        return by_layers(hp.n_layer, { { 27, MODEL_16B }, { 60, MODEL_236B } });
    }, false, 0 },
};

// The pointer refers to the static table and stays valid for the whole run. Null means the
// architecture has no row, which both callers handle.
const arch_hparams_traits * find_arch_traits(llm_arch arch) {
    for (const arch_hparams_traits & t : arch_table) {
        if (t.arch == arch) {
            return &t;
        }
    }
    return nullptr;
}

// The default width of one head by integer division: 4096 / 32 = 128. A head count of zero gives 0
// and avoids a division by zero, so files that state no attention heads can still be read.
uint32_t head_width(const llama_hparams & hp) {
    return hp.n_head == 0 ? 0 : hp.n_embd / hp.n_head;
}

// Passes a dense model (0 experts, 0 used) or a mixture with 1 <= used <= experts <=
// LLAMA_MAX_EXPERTS, for example 8 experts with 2 used.
void check_experts(const llama_hparams & hp) {
    if (hp.n_expert > LLAMA_MAX_EXPERTS) {
        throw std::runtime_error(llama_format("model has %u experts, at most %d are supported",
                                              hp.n_expert, LLAMA_MAX_EXPERTS));
    }
    // The next test would also refuse this case; testing it first gives the clearer message that
    // the model has no experts at all.
    if (hp.n_expert == 0 && hp.n_expert_used > 0) {
        throw std::runtime_error(llama_format("model uses %u experts but has none", hp.n_expert_used));
    }
    if (hp.n_expert_used > hp.n_expert) {
        throw std::runtime_error(llama_format("model uses %u experts but has only %u",
                                              hp.n_expert_used, hp.n_expert));
    }
    if (hp.n_expert > 0 && hp.n_expert_used == 0) {
        throw std::runtime_error(llama_format("model has %u experts but uses none", hp.n_expert));
    }
}

// Turns an unknown name into a load error, so the stored training type is never UNSPECIFIED.
int32_t rope_scaling_type_from_name(const std::string & name) {
    const llama_rope_scaling_type type = llama_rope_scaling_type_from_string(name);
    if (type == LLAMA_ROPE_SCALING_TYPE_UNSPECIFIED) {
        throw std::runtime_error(llama_format("unknown rope scaling type '%s'", name.c_str()));
    }
    return type;
}

} // namespace

const char * llama_model_type_name(int type) {
    // Indexed directly by the model type, so the strings must stand in the same order as the
    // enumerators. A new type needs its name at the matching position: too few strings would leave
    // null pointers at the end of the array.
    static const char * const names[MODEL_TYPE_COUNT] = {
        "?B", "14M", "17M", "22M", "33M", "70M", "109M", "137M", "160M", "335M", "410M",
        "0.5B", "1B", "1.4B", "2B", "2.8B", "3B", "4B", "6.9B", "7B", "8B",
        "12B", "13B", "14B", "15B", "16B", "20B", "30B", "34B", "35B", "40B",
        "65B", "70B", "236B", "314B", "0.1B", "0.4B", "0.8B", "1.5B", "A2.7B", "8x7B",
        "8x22B", "16x12B", "10B+128x3.66B",
    };
    // The range test comes before the indexing, so a negative or too large number gives the same
    // "?B" as an unknown model.
    return type >= 0 && type < MODEL_TYPE_COUNT ? names[type] : "?B";
}

int32_t llm_arch_rope_type(llm_arch arch) {
    const arch_hparams_traits * t = find_arch_traits(arch);
    // An architecture without a row gets -1, the same value that rows such as GPT-2 and mamba
    // carry.
    return t ? t->rope_type : -1;
}

// Fills model.hparams in dependency order: shared keys first, then defaults derived from them,
// then the architecture's row, and last the fields that combine these. Optional keys follow one
// pattern: the default is assigned first and the getter, called with false, replaces it only if
// the key is present. Moving a default below its getter would discard the file's value.
void llm_read_hyperparams(llama_model_loader & ml, llama_model & model) {
    llama_hparams & hp = model.hparams;

    model.gguf_kv = ml.kv_text_map();

    ml.get_key(LLM_KV_GENERAL_NAME, model.name, false);

    // Without an explicit size, the vocabulary size is the number of entries in the tokenizer's
    // token list.
    if (!ml.get_key(LLM_KV_VOCAB_SIZE, hp.n_vocab, false)) {
        ml.get_arr_n(LLM_KV_TOKENIZER_LIST, hp.n_vocab);
    }

    // Stops before the keys that describe the network, so a file holding only a vocabulary can be
    // read. The model's type, ftype and rope type are not set on this path.
    if (hp.vocab_only) {
        return;
    }

    ml.get_key(LLM_KV_CONTEXT_LENGTH, hp.n_ctx_train);
    ml.get_key(LLM_KV_EMBEDDING_LENGTH, hp.n_embd);
    ml.get_key(LLM_KV_FEED_FORWARD_LENGTH, hp.n_ff);
    ml.get_key(LLM_KV_ATTENTION_HEAD_COUNT, hp.n_head);
    ml.get_key(LLM_KV_BLOCK_COUNT, hp.n_layer);
    ml.get_key(LLM_KV_EXPERT_COUNT, hp.n_expert, false);
    ml.get_key(LLM_KV_EXPERT_USED_COUNT, hp.n_expert_used, false);
    check_experts(hp);

    // Without its own key, every head has its own key/value head, which means no grouping. This
    // must follow the reading of n_head.
    hp.n_head_kv = hp.n_head;
    ml.get_key(LLM_KV_ATTENTION_HEAD_COUNT_KV, hp.n_head_kv, false);

    hp.rope_finetuned = false;
    ml.get_key(LLM_KV_ROPE_SCALING_FINETUNED, hp.rope_finetuned, false);

    // The original context defaults to the training context, so n_ctx_train must have been read by
    // now.
    hp.n_yarn_orig_ctx = hp.n_ctx_train;
    ml.get_key(LLM_KV_ROPE_SCALING_ORIG_CTX_LEN, hp.n_yarn_orig_ctx, false);

    hp.freq_base_train = 10000.0f;
    ml.get_key(LLM_KV_ROPE_FREQ_BASE, hp.freq_base_train, false);

    // A file without a scaling type counts as linear. Together with a missing factor that means no
    // scaling, since the frequency scale below then becomes 1.
    std::string scaling_type = "linear";
    ml.get_key(ml.key_names(LLM_KV_ROPE_SCALING_TYPE), scaling_type, false);
    hp.rope_scaling_type_train = rope_scaling_type_from_name(scaling_type);

    // the older key holds the same factor; the newer one wins when both are present
    float scale = 0.0f;
    // The older key is consulted only when the newer one is absent, not when the newer one holds
    // 0.
    if (!ml.get_key(LLM_KV_ROPE_SCALING_FACTOR, scale, false)) {
        ml.get_key(LLM_KV_ROPE_SCALE_LINEAR, scale, false);
    }
    // The file stores how far the context is stretched, and the frequency scale is its inverse: a
    // factor of 4 gives 0.25. Zero stands for both a missing key and a stored 0, and gives 1
    // instead of a division by zero.
    hp.freq_scale_train = scale != 0.0f ? 1.0f / scale : 1.0f;

    hp.rope_scaling_attn_factor = 1.0f;
    ml.get_key(LLM_KV_ROPE_SCALING_ATTN_FACTOR, hp.rope_scaling_attn_factor, false);

    // By default the whole head is rotated. Other architectures may rotate fewer dimensions
    // through the key, but LLaMA and Falcon are refused unless the count equals the head width,
    // for example 128 for 4096 / 32.
    hp.n_rot = head_width(hp);
    ml.get_key(LLM_KV_ROPE_DIMENSION_COUNT, hp.n_rot, false);
    if ((model.arch == LLM_ARCH_LLAMA || model.arch == LLM_ARCH_FALCON) && hp.n_rot != head_width(hp)) {
        throw std::runtime_error(llama_format("invalid n_rot: %u, expected %u", hp.n_rot, head_width(hp)));
    }

    // Key and value widths start from n_embd / n_head, and each can be overridden by itself, for
    // models whose heads are not an even split of the embedding.
    hp.n_embd_head_k = head_width(hp);
    ml.get_key(LLM_KV_ATTENTION_KEY_LENGTH, hp.n_embd_head_k, false);
    hp.n_embd_head_v = head_width(hp);
    ml.get_key(LLM_KV_ATTENTION_VALUE_LENGTH, hp.n_embd_head_v, false);

    const arch_hparams_traits * traits = find_arch_traits(model.arch);
    bool alibi_8 = false;
    // An architecture without a row is not an error here: no epsilon or extra key is read,
    // model.type is left as it was and ALiBi is not forced on.
    if (traits) {
        switch (traits->eps) {
            case norm_eps::rms:  read_norm_eps(ml, LLM_KV_ATTENTION_LAYERNORM_RMS_EPS, hp.f_norm_rms_eps); break;
            case norm_eps::norm: read_norm_eps(ml, LLM_KV_ATTENTION_LAYERNORM_EPS, hp.f_norm_eps); break;
            case norm_eps::none: break;
        }
        // Runs after the shared epsilon and before the size class.
        if (traits->read_extra) {
            traits->read_extra(ml, hp);
        }
        model.type = traits->size_class ? traits->size_class(hp) : MODEL_UNKNOWN;
        // Baichuan's two sizes differ in position encoding, which a per-architecture flag cannot
        // express, so the 40-layer 13B model is picked out by its depth. The 32-layer model keeps
        // ALiBi off.
        alibi_8 = traits->alibi_8 || (model.arch == LLM_ARCH_BAICHUAN && hp.n_layer == 40);
        if (alibi_8) {
            hp.f_max_alibi_bias = 8.0f;
        }
    }

    // A recurrent cache cell holds a sequence's states alone: a mamba file whose heads would give
    // its cells key or value rows cannot make a context.
    if (model.arch == LLM_ARCH_MAMBA && (hp.n_embd_k_gqa() != 0 || hp.n_embd_v_gqa() != 0)) {
        throw std::runtime_error(llama_format(
            "invalid mamba model: attention key and value widths %u and %u, expected 0", hp.n_embd_k_gqa(),
            hp.n_embd_v_gqa()));
    }

    model.ftype = ml.ftype;
    // Enabled either by the fixed bias of 8 set above or by a positive bias read from the file, as
    // for MPT. An MPT file with a bias of 0 therefore runs without ALiBi, so this line must come
    // after read_extra.
    hp.alibi_enabled = alibi_8 || hp.f_max_alibi_bias > 0.0f;
    hp.rope_type = llama_rope_type(&model);
}
