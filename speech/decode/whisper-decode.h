// Decoding the windows of a transcription: the logits filter that turns a decoder's row of logits
// into the distribution it may choose from, the token choice (greedy, sampled, beam candidates), the
// decoding of one window with temperature fallback, and the segments the driver emits.
#pragma once

#include "whisper-impl.h"

#include <functional>
#include <string>
#include <vector>

// What a transcription call prepares once for every filter run: the ids whose whole text matches
// the suppression pattern. Pattern and vocabulary stay fixed through the call, so each text is
// matched once rather than at every step of every decoder.
struct whisper_filter_setup {
    std::vector<whisper_token> suppressed_ids;
};

// Compiles params.suppress_regex and matches every text of the vocabulary with it; false (after an
// error line) when it is not a valid pattern or a text is too long to be matched.
bool whisper_filter_setup_init(whisper_filter_setup & setup, const whisper_full_params & params,
                               const whisper_vocab & vocab);

// The decoder's row of state.logits (row i_batch), scaled by the temperature, with every token that
// may not come next masked, into its logits, logprobs and probs.
void whisper_filter_logits(whisper_context & ctx, whisper_state & state, whisper_decoder & decoder,
                           const whisper_full_params & params, const whisper_filter_setup & setup,
                           float temperature);

// The 54 texts whose tokens suppress_non_speech_tokens masks (also with a leading space).
const std::vector<std::string> & whisper_non_speech_tokens();

// One proposed continuation of a beam-search step.
struct whisper_beam_candidate {
    int              decoder_idx = 0;
    int              seek_delta  = 0;
    bool             has_ts      = false;
    whisper_sequence sequence;
    whisper_grammar  grammar;
};

// The most probable token (best) or one drawn with the decoder's generator, with its timestamp
// statistics.
whisper_token_data whisper_choose_token(whisper_context & ctx, whisper_decoder & decoder, bool best);

// Greedy: appends the chosen token to the decoder. Beam search: pushes beam_size drawn candidates
// onto candidates.
void whisper_sample_decoder(whisper_context & ctx, whisper_decoder & decoder, int decoder_idx,
                            const whisper_full_params & params, float temperature,
                            std::vector<whisper_beam_candidate> & candidates);

// Orders gathered candidates: larger sum_logprobs_all first, then the lower proposing decoder.
void whisper_sort_candidates(std::vector<whisper_beam_candidate> & candidates);

// Runs job(j) for j in 0 .. n - 1 on min(n_threads, n) threads (the caller among them), each thread
// taking the next index from one shared counter.
void whisper_parallel_for(int n, int n_threads, const std::function<void(int)> & job);

// The window prompt and fixed values a window decoding needs from the driver.
struct whisper_window {
    const std::vector<float> *         temperatures;
    const std::vector<whisper_token> * prompt_init;
    std::vector<whisper_token> *       prompt; // the window prompt, rebuilt per temperature
    int                                seek;
    int                                seek_end;
};

// Decodes the encoded window with temperature fallback: the index of the best decoder, or -7 (the
// prompt failed to decode) or -8 (a token step failed) after an error line.
int whisper_decode_window(whisper_context & ctx, whisper_state & state, const whisper_full_params & params,
                          const whisper_filter_setup & setup, const whisper_window & window);

// Cuts the last segment of state.result_all into pieces of at most max_len bytes by the tokens' t0;
// the number of segments it became.
int whisper_split_long_segment(whisper_context & ctx, whisper_state & state, int max_len, bool split_on_word);

// "hh:mm:ss.mmm" (or with a comma before the milliseconds) of t in 10 ms units.
std::string to_timestamp(int64_t t, bool comma = false);
