// The parameter records of a context and of a transcription with their defaults, by value or in a
// record the caller releases.
#include "whisper-impl.h"

#include <algorithm>
#include <cstring>
#include <thread>

// The record starts uninitialised and is set field by field, so a field added to it needs a line
// here.
whisper_context_params whisper_context_default_params(void) {
    whisper_context_params params;
    params.use_gpu              = true;
    params.flash_attn           = false;
    params.gpu_device           = 0;
    params.dtw_token_timestamps = false;
    params.dtw_aheads_preset    = WHISPER_AHEADS_NONE;
    params.dtw_n_top            = -1;
    params.dtw_aheads           = { 0, nullptr };
    // 134217728 bytes (128 MiB); the cast comes first so that the shift is done in size_t.
    params.dtw_memory_size      = (size_t) 128 << 20;
    return params;
}

// Made with new, so it has to be released through whisper_free_context_params, not with free.
whisper_context_params * whisper_context_default_params_by_ref(void) {
    return new whisper_context_params(whisper_context_default_params());
}

// Null is accepted and does nothing.
void whisper_free_context_params(whisper_context_params * params) {
    delete params;
}

whisper_full_params whisper_full_default_params(whisper_sampling_strategy strategy) {
    whisper_full_params params;
    memset(&params, 0, sizeof(params)); // every flag false, every pointer null, then the defaults

    params.strategy         = strategy;
    // At most 4 threads and at least 1: 16 cores give 4, 2 give 2, and the 0 that
    // hardware_concurrency returns when it can't tell gives 1.
    params.n_threads        = (int) std::min(4u, std::max(1u, std::thread::hardware_concurrency()));
    params.max_text_context = 16384;

    params.no_context       = true;
    params.print_progress   = true;
    params.print_timestamps = true;

    params.timestamp_threshold     = 0.01f;
    params.timestamp_sum_threshold = 0.01f;

    // Points to a literal that the record doesn't own.
    params.language       = "en";
    params.suppress_blank = true;

    params.max_initial_timestamp = 1.0f;
    params.length_penalty        = -1.0f;
    params.temperature_increment = 0.2f;
    params.entropy_threshold     = 2.4f;
    params.logprob_threshold     = -1.0f;
    params.no_speech_threshold   = 0.6f;

    // Both start at -1 and the switch sets only the chosen strategy's: greedy gets best_of 5 and
    // keeps beam_size -1.
    params.greedy.best_of        = -1;
    params.beam_search.beam_size = -1;
    params.beam_search.patience  = -1.0f;

    params.grammar_penalty = 100.0f;

    switch (strategy) {
        case WHISPER_SAMPLING_GREEDY:      params.greedy.best_of = 5; break;
        case WHISPER_SAMPLING_BEAM_SEARCH: params.beam_search.beam_size = 5; break;
    }
    return params;
}

whisper_full_params * whisper_full_default_params_by_ref(whisper_sampling_strategy strategy) {
    return new whisper_full_params(whisper_full_default_params(strategy));
}

// Releases the record alone; whatever its pointers refer to stays with the caller.
void whisper_free_params(whisper_full_params * params) {
    delete params;
}
