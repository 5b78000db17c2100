// The logits filter: a decoder's next-token distribution with the tokens that may not come next
// masked (set to -inf): special tokens, a blank start, non-speech texts, a suppression pattern, and
// the timestamp rules (in pairs, never back, a bounded first one, and all timestamps when their
// summed probability beats every text token).
#include "decode/whisper-decode.h"
#include "whisper-lang.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <regex>

namespace {

// Dividing by a positive temperature leaves this value unchanged and its exponential is 0, so a
// masked token stays masked through every later step.
constexpr float k_neg_inf = -std::numeric_limits<float>::infinity();
// Longest token text the suppression pattern is matched against, far above any real vocabulary's.
constexpr size_t k_max_suppress_text = 1024;

// Masks from up to but not including to. Both ends are clamped, so callers may pass bounds past
// the vocabulary, and an empty or reversed range does nothing.
void mask_range(std::vector<float> & logits, int64_t from, int64_t to) {
    from = std::max<int64_t>(from, 0);
    to = std::min<int64_t>(to, (int64_t) logits.size());
    if (from < to) {
        std::fill(logits.begin() + from, logits.begin() + to, k_neg_inf);
    }
}

// An id outside the row is ignored, so a special token the vocabulary lacks needs no check by the
// caller.
void mask_id(std::vector<float> & logits, int64_t id) {
    if (id >= 0 && id < (int64_t) logits.size()) {
        logits[id] = k_neg_inf;
    }
}

// Looks up the exact text; one that is not a single token of the vocabulary masks nothing.
void mask_text(const whisper_vocab & vocab, std::vector<float> & logits, const std::string & text) {
    const auto it = vocab.token_to_id.find(text);
    if (it != vocab.token_to_id.end()) {
        mask_id(logits, it->second);
    }
}

// Subtracting the maximum keeps exp from overflowing: logits 1000 and 999 sum to 1 + 0.368, giving
// logprobs of about -0.313 and -1.313. Masked entries are left out of the sum and stay at -inf,
// also when everything is masked. logprobs must already have the size of logits.
void log_softmax(const std::vector<float> & logits, std::vector<float> & logprobs) {
    float max = k_neg_inf;
    for (float l : logits) {
        max = std::max(max, l);
    }
    float sum = 0.0f;
    for (float l : logits) {
        if (l > k_neg_inf) {
            sum += std::exp(l - max);
        }
    }
    const float logsumexp = std::log(sum) + max;
    for (size_t i = 0; i < logits.size(); ++i) {
        logprobs[i] = logits[i] > k_neg_inf ? logits[i] - logsumexp : k_neg_inf;
    }
}

} // namespace

const std::vector<std::string> & whisper_non_speech_tokens() {
    static const std::vector<std::string> tokens = {
        "\"", "#", "(", ")", "*", "+", "/", ":", ";", "<", "=", ">", "@", "[", "\\", "]", "^", "_",
        "`", "{", "|", "}", "~",
        "\xe3\x80\x8c", "\xe3\x80\x8d", "\xe3\x80\x8e", "\xe3\x80\x8f", // corner brackets
        "<<", ">>", "<<<", ">>>", "--", "---", "-(", "-[", "('", "(\"", "((", "))", "(((", ")))", "[[", "]]", "{{",
        "}}",
        "\xe2\x99\xaa\xe2\x99\xaa", "\xe2\x99\xaa\xe2\x99\xaa\xe2\x99\xaa", // musical notes and signs
        "\xe2\x99\xa9", "\xe2\x99\xaa", "\xe2\x99\xab", "\xe2\x99\xac", "\xe2\x99\xad", "\xe2\x99\xae",
        "\xe2\x99\xaf",
    };
    return tokens;
}

bool whisper_filter_setup_init(whisper_filter_setup & setup, const whisper_full_params & params,
                               const whisper_vocab & vocab) {
    // Emptied first, so a call without a pattern suppresses nothing.
    setup.suppressed_ids.clear();
    if (params.suppress_regex == nullptr) {
        return true;
    }
    std::regex regex;
    try {
        regex = std::regex(params.suppress_regex);
    } catch (const std::regex_error & e) {
        WHISPER_LOG_ERROR("%s: invalid suppress_regex '%s': %s\n", __func__, params.suppress_regex, e.what());
        return false;
    }
    for (const auto & kv : vocab.token_to_id) {
        // The platform's matcher recurses once per byte or so: a text as long as a model file may
        // declare would overflow the stack.
        if (kv.first.size() > k_max_suppress_text) {
            WHISPER_LOG_ERROR("%s: token %d has a text of %zu bytes, more than the %zu suppress_regex is matched "
                              "against\n", __func__, kv.second, kv.first.size(), k_max_suppress_text);
            // An overlong text refuses the whole call rather than being passed over, and the ids
            // gathered so far must not be used.
            return false;
        }
        // The whole text must match, not a part: the pattern "a" suppresses the token "a" but
        // neither "ab" nor " a".
        if (std::regex_match(kv.first, regex)) {
            setup.suppressed_ids.push_back(kv.second);
        }
    }
    return true;
}

// Works in a fixed order: copy and scale, mask, normalise, then compare timestamps with text.
// Masks have to precede the normalisation, or probability would remain on tokens that cannot be
// chosen.
void whisper_filter_logits(whisper_context & ctx, whisper_state & state, whisper_decoder & decoder,
                           const whisper_full_params & params, const whisper_filter_setup & setup,
                           float temperature) {
    const whisper_vocab & vocab = ctx.vocab;
    const int n_logits = (int) vocab.id_to_token.size();
    // The row below is found with n_logits as its stride, so both sizes must agree.
    WHISPER_ASSERT(n_logits == ctx.vocab.n_vocab);

    std::vector<float> & logits = decoder.logits;
    std::vector<float> & logprobs = decoder.logprobs;
    std::vector<float> & probs = decoder.probs;
    const std::vector<whisper_token_data> & tokens = decoder.sequence.tokens;

    logits.resize(n_logits);
    // With 5 logits per row, row 2 starts at index 10. The row is copied, so the state's logits
    // stay unmasked.
    const float * row = state.logits.data() + (size_t) decoder.i_batch * n_logits;
    std::copy(row, row + n_logits, logits.begin());
    // A temperature of 0 leaves the logits unscaled instead of dividing by zero.
    if (temperature > 0.0f) {
        for (float & l : logits) {
            l /= temperature;
        }
    }
    probs.resize(n_logits);
    logprobs.resize(n_logits);

    // Applies to the first token only: the text may neither end at once nor open with a lone
    // space.
    if (params.suppress_blank && tokens.empty()) {
        mask_id(logits, vocab.token_eot);
        mask_text(vocab, logits, " ");
    }
    mask_id(logits, vocab.token_not);
    if (params.no_timestamps) {
        mask_range(logits, vocab.token_beg, n_logits);
    }
    mask_id(logits, vocab.token_sot);
    mask_id(logits, vocab.token_nosp);
    if (!params.speaker_turn_detection) {
        mask_id(logits, vocab.token_solm);
    }
    mask_id(logits, vocab.token_translate);
    mask_id(logits, vocab.token_transcribe);
    mask_id(logits, vocab.token_prev);
    for (const auto & kv : whisper_lang_table()) {
        mask_id(logits, whisper_token_lang(&ctx, kv.second.first));
    }

    // Sees the special tokens already masked and may change any logit. The suppression and
    // timestamp rules follow, so they override what it sets for the tokens they mask.
    if (params.logits_filter_callback != nullptr) {
        params.logits_filter_callback(&ctx, &state, tokens.data(), (int) tokens.size(), logits.data(),
                                      params.logits_filter_callback_user_data);
    }

    for (const whisper_token id : setup.suppressed_ids) {
        mask_id(logits, id);
    }

    if (params.suppress_non_speech_tokens) {
        for (const std::string & t : whisper_non_speech_tokens()) {
            mask_text(vocab, logits, t);
            mask_text(vocab, logits, " " + t);
        }
        // Only the forms with a leading space are masked, so a plain hyphen or apostrophe inside a
        // word remains possible.
        mask_text(vocab, logits, " -");
        mask_text(vocab, logits, " '");
    }

    // Timestamps come in pairs: after text and one timestamp only a timestamp or the end; after two
    // (or a lone one) text or the end.
    if (!tokens.empty() && tokens.back().id >= vocab.token_beg) {
        // After text and one timestamp the ids below token_eot are masked, leaving the end or a
        // second timestamp. After two timestamps, or a single one that opens the sequence, all
        // timestamps are masked.
        const bool is_pair = tokens.size() < 2 || tokens[tokens.size() - 2].id >= vocab.token_beg;
        if (is_pair) {
            mask_range(logits, vocab.token_beg, n_logits);
        } else {
            mask_range(logits, 0, vocab.token_eot);
        }
    }

    if (tokens.empty() && params.max_initial_timestamp > 0.0f) {
        // With an audio context of 1500 a step is 0.02 s, so a limit of 1.0 s gives 50 steps and
        // masking starts at token_beg + 51: a first timestamp of exactly 1.0 s is still allowed.
        const float precision = 30.0f / (float) ctx.model.hparams.n_audio_ctx;
        // The quotient in single precision, as the limit is given; clamped before the conversion,
        // so a huge limit masks nothing.
        const float steps = std::round(params.max_initial_timestamp / precision);
        const int64_t tid0 = (int64_t) std::min<double>(steps, (double) n_logits);
        mask_range(logits, (int64_t) vocab.token_beg + tid0 + 1, n_logits);
    }

    if (decoder.has_ts) {
        // seek_delta counts 10 ms and a timestamp step 20 ms: a value of 300 masks the timestamps
        // below token_beg + 150, while that one may be repeated.
        mask_range(logits, vocab.token_beg, (int64_t) vocab.token_beg + decoder.seek_delta / 2);
    }

    log_softmax(logits, logprobs);

    {
        // Adds up the timestamps' probabilities in log space, again relative to their maximum. If
        // all are masked the sum is 0 and the total stays at -inf, so text can never lose to it.
        float timestamp_logprob = k_neg_inf;
        float max_ts = k_neg_inf;
        for (int i = vocab.token_beg; i < n_logits; ++i) {
            max_ts = std::max(max_ts, logprobs[i]);
        }
        float sum_ts = 0.0f;
        for (int i = vocab.token_beg; i < n_logits; ++i) {
            if (logprobs[i] > k_neg_inf) {
                sum_ts += std::exp(logprobs[i] - max_ts);
            }
        }
        if (sum_ts > 0.0f) {
            timestamp_logprob = std::log(sum_ts) + max_ts;
        }
        float max_text = k_neg_inf;
        for (int i = 0; i < std::min(vocab.token_beg, n_logits); ++i) {
            max_text = std::max(max_text, logprobs[i]);
        }
        // Four timestamps at 0.1 each beat a best text token at 0.3, although each alone is less
        // likely. The logprobs are not normalised again, so here they add up to the timestamps'
        // share rather than to 1.
        if (timestamp_logprob > max_text) {
            mask_range(logits, 0, vocab.token_beg);
            std::fill(logprobs.begin(), logprobs.begin() + std::min(vocab.token_beg, n_logits), k_neg_inf);
        } else if (params.n_grammar_rules > 0 && !decoder.grammar.is_empty()) {
            // The grammar is applied only when text remains possible. It changes the logits, so
            // the logprobs have to be computed again.
            whisper_grammar_apply_penalty(ctx, decoder.grammar, logits, params.grammar_penalty);
            log_softmax(logits, logprobs);
        }
    }

    for (int i = 0; i < n_logits; ++i) {
        probs[i] = logits[i] == k_neg_inf ? 0.0f : std::exp(logprobs[i]);
    }
}
