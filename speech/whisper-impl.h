// The speech engine's internal records and helpers: the context and state records (so far the
// members the spectrogram reads and fills), the engine's log macros and its assertion.
// Log lines start with the logging function's name: WHISPER_LOG_ERROR("%s: ...", __func__, ...).
#pragma once

#include "whisper.h"

#include <cstdint>
#include <vector>

#define WHISPER_ATTRIBUTE_FORMAT(fmt_idx, args_idx) __attribute__((format(printf, fmt_idx, args_idx)))

void whisper_log_message(enum ggml_log_level level, const char * format, ...) WHISPER_ATTRIBUTE_FORMAT(2, 3);

#define WHISPER_LOG_ERROR(...) whisper_log_message(GGML_LOG_LEVEL_ERROR, __VA_ARGS__)
#define WHISPER_LOG_WARN(...)  whisper_log_message(GGML_LOG_LEVEL_WARN, __VA_ARGS__)
#define WHISPER_LOG_INFO(...)  whisper_log_message(GGML_LOG_LEVEL_INFO, __VA_ARGS__)

// A broken invariant: prints "WHISPER_ASSERT: <file>:<line>: <condition>" and aborts.
[[noreturn]] void whisper_abort_assert(const char * file, int line, const char * cond);
#define WHISPER_ASSERT(x)                                   \
    do {                                                    \
        if (!(x)) {                                         \
            whisper_abort_assert(__FILE__, __LINE__, #x);   \
        }                                                   \
    } while (0)

// The model's mel filter bank: n_mel rows of n_fft weights over the power bins of one frame.
struct whisper_filters {
    int32_t n_mel = 0;
    int32_t n_fft = 0;
    std::vector<float> data; // [n_fft, n_mel]
};

// A spectrogram, band-major: band b at frame i is data[b * n_len + i].
struct whisper_mel {
    int n_len       = 0; // frames in data
    int n_len_audio = 0; // frames that carry audio rather than the trailing padding
    int n_mel       = 0;
    std::vector<float> data; // [n_len, n_mel]
};

// The start of the model record: so far only the filter bank (hyper-parameters and weights follow).
struct whisper_model {
    whisper_filters filters;
};

// The start of the state record: the timings, then the spectrogram (counters, caches, decoders,
// backend and results follow).
struct whisper_state {
    int64_t t_sample_us = 0;
    int64_t t_encode_us = 0;
    int64_t t_decode_us = 0;
    int64_t t_batchd_us = 0;
    int64_t t_prompt_us = 0;
    int64_t t_mel_us    = 0;

    whisper_mel mel;
};

// The start of the context record: the model and the default state (timings, vocabulary, parameters
// and backend follow).
struct whisper_context {
    whisper_model model;
    whisper_state * state = nullptr; // the default state, or null
};
