// The records of a loaded whisper model: hyper-parameters, mel filter bank, the encoder and decoder
// weights with the tensor context and buffer that hold them, and the vocabulary with its special
// ids. They are filled by the loader (model/whisper-model-load.cpp) and read-only afterwards.
#pragma once

#include "whisper-ggml-ptr.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Model sizes by encoder layer count (4 tiny, 6 base, 12 small, 24 medium, 32 large).
enum e_model {
    MODEL_UNKNOWN,
    MODEL_TINY,
    MODEL_BASE,
    MODEL_SMALL,
    MODEL_MEDIUM,
    MODEL_LARGE,
};

// The name of a model size ("unknown" outside the table).
const char * whisper_model_type_name(int type);

// The vocabulary size from which a model is multilingual, and the id layout below it.
constexpr int32_t WHISPER_N_VOCAB_MULTILINGUAL = 51865;
constexpr int32_t WHISPER_N_VOCAB_ENGLISH      = 51864;

struct whisper_hparams {
    int32_t n_vocab       = 51864;
    int32_t n_audio_ctx   = 1500;
    int32_t n_audio_state = 384;
    int32_t n_audio_head  = 6;
    int32_t n_audio_layer = 4;
    int32_t n_text_ctx    = 448;
    int32_t n_text_state  = 384;
    int32_t n_text_head   = 6;
    int32_t n_text_layer  = 4;
    int32_t n_mels        = 80;
    int32_t ftype         = 1;
    float   eps           = 1e-5f;
};

// The model's mel filter bank: n_mel rows of n_fft weights over the power bins of one frame.
struct whisper_filters {
    int32_t n_mel = 0;
    int32_t n_fft = 0;
    std::vector<float> data; // [n_fft, n_mel]
};

// One attention block with its pre-norm; the key projection carries no bias.
struct whisper_attention {
    ggml_tensor * ln_weight    = nullptr;
    ggml_tensor * ln_bias      = nullptr;
    ggml_tensor * out_weight   = nullptr;
    ggml_tensor * out_bias     = nullptr;
    ggml_tensor * query_weight = nullptr;
    ggml_tensor * query_bias   = nullptr;
    ggml_tensor * key_weight   = nullptr;
    ggml_tensor * value_weight = nullptr;
    ggml_tensor * value_bias   = nullptr;
};

struct whisper_layer_encoder {
    whisper_attention attn;
    ggml_tensor * mlp_ln_weight = nullptr;
    ggml_tensor * mlp_ln_bias   = nullptr;
    ggml_tensor * mlp_0_weight  = nullptr;
    ggml_tensor * mlp_0_bias    = nullptr;
    ggml_tensor * mlp_2_weight  = nullptr;
    ggml_tensor * mlp_2_bias    = nullptr;
};

// A decoder layer is an encoder layer plus attention over the encoder's output.
struct whisper_layer_decoder : whisper_layer_encoder {
    whisper_attention cross_attn;
};

struct whisper_model {
    e_model type = MODEL_UNKNOWN;

    whisper_hparams hparams;
    whisper_filters filters;

    ggml_tensor * enc_positional_embedding = nullptr; // [n_audio_state, n_audio_ctx]
    ggml_tensor * enc_conv1_weight         = nullptr; // [3, n_mels, n_audio_state]
    ggml_tensor * enc_conv1_bias           = nullptr; // [1, n_audio_state]
    ggml_tensor * enc_conv2_weight         = nullptr; // [3, n_audio_state, n_audio_state]
    ggml_tensor * enc_conv2_bias           = nullptr; // [1, n_audio_state]
    ggml_tensor * enc_ln_post_weight       = nullptr;
    ggml_tensor * enc_ln_post_bias         = nullptr;

    ggml_tensor * dec_positional_embedding = nullptr; // [n_text_state, n_text_ctx]
    ggml_tensor * dec_token_embedding      = nullptr; // [n_text_state, n_vocab], also the output projection
    ggml_tensor * dec_ln_weight            = nullptr;
    ggml_tensor * dec_ln_bias              = nullptr;

    std::vector<whisper_layer_encoder> layers_encoder;
    std::vector<whisper_layer_decoder> layers_decoder;

    whisper_ggml_context_ptr ctx;    // every tensor record, no data
    whisper_buffer_ptr       buffer; // the data of all of them
    int                      n_loaded = 0;

    std::map<std::string, ggml_tensor *> tensors;
};

struct whisper_vocab {
    int32_t n_vocab = 51864;

    std::map<std::string, int32_t, std::less<>> token_to_id; // bytewise order; a later duplicate text wins
    std::vector<std::string>       id_to_token; // every id below n_vocab once loaded
    size_t                         max_token_len = 0; // bytes of the longest text in token_to_id

    int32_t token_eot        = 50256;
    int32_t token_sot        = 50257;
    int32_t token_translate  = 50357;
    int32_t token_transcribe = 50358;
    int32_t token_solm       = 50359; // start of language model (speaker turn)
    int32_t token_prev       = 50360; // previous text follows
    int32_t token_nosp       = 50361; // no speech
    int32_t token_not        = 50362; // no timestamps
    int32_t token_beg        = 50363; // timestamp 0.00; later ids are 0.02 s steps

    bool is_multilingual() const { return n_vocab >= WHISPER_N_VOCAB_MULTILINGUAL; }
    int  num_languages() const { return n_vocab - 51765 - (is_multilingual() ? 1 : 0); }

    // The text of an id, or null for an id outside the vocabulary.
    const std::string * text(int32_t id) const {
        return id >= 0 && (size_t) id < id_to_token.size() ? &id_to_token[id] : nullptr;
    }
};
