// The records of one transcription's working state: key/value caches with their cells, the decoder
// batch, the decoding hypotheses, the graph allocators, the alignment-head masks, the spectrogram
// and the results. A state is created for one context (state/whisper-init-state.cpp) and released
// before it; everything it owns is released by its destructor.
#pragma once

#include "grammar/whisper-grammar.h"
#include "whisper-ggml-ptr.h"

#include <array>
#include <cstdint>
#include <deque>
#include <random>
#include <set>
#include <string>
#include <vector>

// Hypotheses decoded side by side (best-of or beam width), each in its own cache sequence.
constexpr int WHISPER_MAX_DECODERS = 8;
// Sequence ids a batch token may belong to.
constexpr int WHISPER_MAX_SEQ_ID = 8;

struct whisper_kv_cell {
    whisper_pos              pos = -1; // -1: free
    std::set<whisper_seq_id> seq_id;

    bool has_seq_id(whisper_seq_id id) const { return seq_id.count(id) != 0; }
};

// Keys and values of every layer in two 1-D tensors of one buffer; cells record which position and
// sequences each row holds.
struct whisper_kv_cache {
    uint32_t head = 0;
    uint32_t size = 0;
    uint32_t n    = 0; // cells the next graph attends to

    std::vector<whisper_kv_cell> cells;

    ggml_tensor * k = nullptr;
    ggml_tensor * v = nullptr;

    whisper_ggml_context_ptr ctx;
    whisper_buffer_ptr       buffer;
};

// The tokens of one decoder run: position, sequences and whether its logits are wanted, per token.
struct whisper_batch {
    int32_t n_tokens = 0;

    std::vector<whisper_token>                                       token;
    std::vector<whisper_pos>                                         pos;
    std::vector<int32_t>                                             n_seq_id;
    std::vector<std::array<whisper_seq_id, WHISPER_MAX_SEQ_ID>>      seq_id;
    std::vector<int8_t>                                              logits;

    // Room for n_tokens tokens.
    void resize(int32_t capacity) {
        token.resize(capacity);
        pos.resize(capacity);
        n_seq_id.resize(capacity);
        seq_id.resize(capacity);
        logits.resize(capacity);
    }
    int32_t capacity() const { return (int32_t) token.size(); }
};

struct whisper_sequence {
    std::vector<whisper_token_data> tokens;

    int32_t result_len = 0; // tokens that count (the rest is cut before ranking)

    double sum_logprobs_all = 0.0; // of every token
    double sum_logprobs     = 0.0; // of the first result_len
    double avg_logprobs     = 0.0;
    double entropy          = 0.0;
    double score            = 0.0;
};

// One decoding hypothesis.
struct whisper_decoder {
    whisper_sequence sequence;
    whisper_grammar  grammar;

    int32_t i_batch    = 0; // row of the state's logits that holds this decoder's next-token logits
    int32_t seek_delta = 0; // frames the window advances by

    bool failed    = false;
    bool completed = false;
    bool has_ts    = false; // a timestamp token was chosen

    std::vector<float> probs;
    std::vector<float> logits;
    std::vector<float> logprobs;

    std::vector<std::pair<double, whisper_token>> logits_id; // work list

    std::mt19937 rng; // default seed 5489
};

// A graph allocator and the buffer that holds the records of the graph built for it.
struct whisper_allocr {
    whisper_gallocr_ptr  alloc;
    std::vector<uint8_t> meta;
};

// Per text layer, [n_text_head, heads chosen] selecting that layer's alignment heads (null: none).
struct whisper_aheads_masks {
    std::vector<ggml_tensor *> m;
    whisper_ggml_context_ptr   ctx;
    whisper_buffer_ptr         buffer;
};

// A spectrogram, band-major: band b at frame i is data[b * n_len + i].
struct whisper_mel {
    int n_len       = 0; // frames in data
    int n_len_audio = 0; // frames that carry audio rather than the trailing padding
    int n_mel       = 0;
    std::vector<float> data; // [n_len, n_mel]
};

struct whisper_segment {
    int64_t t0 = 0; // 10 ms units
    int64_t t1 = 0;

    std::string                     text;
    std::vector<whisper_token_data> tokens;

    bool speaker_turn_next = false;
};

struct whisper_state {
    int64_t t_sample_us = 0;
    int64_t t_encode_us = 0;
    int64_t t_decode_us = 0;
    int64_t t_batchd_us = 0;
    int64_t t_prompt_us = 0;
    int64_t t_mel_us    = 0;

    int32_t n_sample = 0; // tokens sampled
    int32_t n_encode = 0; // encoder runs
    int32_t n_decode = 0; // decoder runs of one token
    int32_t n_batchd = 0; // tokens decoded in runs of 2 to 15
    int32_t n_prompt = 0; // tokens decoded in runs of 16 or more
    int32_t n_fail_p = 0; // fallbacks for the log-probability threshold
    int32_t n_fail_h = 0; // fallbacks for the entropy threshold

    int32_t kv_self_decoders = 0;

    whisper_kv_cache kv_self;  // self-attention of every decoder
    whisper_kv_cache kv_cross; // cross-attention keys and values of the window
    whisper_kv_cache kv_pad;   // one layer padded to 256 rows for the encoder's fused attention

    whisper_mel mel;

    whisper_batch batch;

    std::array<whisper_decoder, WHISPER_MAX_DECODERS> decoders;

    whisper_backend_ptr backend;

    whisper_allocr alloc_conv;
    whisper_allocr alloc_encode;
    whisper_allocr alloc_cross;
    whisper_allocr alloc_decode;

    ggml_tensor * embd_conv = nullptr;
    ggml_tensor * embd_enc  = nullptr;

    std::vector<float> inp_mel;
    std::vector<float> inp_mask;

    std::vector<float> logits; // n_vocab per batch row

    // A deque: a segment's text, once handed out, stays where it is while later segments are added.
    std::deque<whisper_segment> result_all;
    std::vector<whisper_token>  prompt_past;

    int lang_id = 0;

    std::string path_model;

    int64_t       timestamp_begin      = 0;
    int64_t       timestamp_last       = 0;
    whisper_token last_timestamp_token = 0;

    std::vector<float> energy; // signal energy per sample, for token timestamps

    whisper_aheads_masks aheads_masks;
    ggml_tensor *        aheads_cross_QKs = nullptr;
    std::vector<float>   aheads_cross_QKs_data;

    int32_t audio_ctx_override = 0; // 0: the model's n_audio_ctx
};
