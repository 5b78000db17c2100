// Decoding one encoded window: one to eight decoders advance token by token in their own cache
// sequences (greedy, sampled best-of, or beam search), each checked after every step for the end of
// its segment, a timestamp going back or a stuck repetition; the finished sequences are ranked, and
// an unreliable best one is decoded again at the next temperature.
#include "decode/whisper-decode.h"
#include "graph/whisper-graph.h"
#include "state/whisper-kv-cache.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace {

// Runs the prompt once, then repeats sampling, checking and evaluation for the active decoders
// until all have completed or failed or the step limit is met. Decoder j works in cache sequence j
// of state.kv_self, and the sequences from WHISPER_MAX_DECODERS on are scratch space for beams
// changing places. Sampling reads the probabilities left by the last filter pass, so filtering has
// to follow each evaluation. Afterwards the sequences are cut and scored, and either the best
// decoder's index is returned or the next temperature starts over from reset decoders.
bool is_active(const whisper_decoder & d) {
    return !d.failed && !d.completed;
}

// Above temperature 0 beam search also takes its decoder count from best_of; beam_size counts only
// at 0. A setting of 0 or less still gives one decoder, and the caller applies the upper limit.
int decoders_at(const whisper_full_params & params, float t) {
    int n = 1;
    if (params.strategy == WHISPER_SAMPLING_GREEDY) {
        n = t > 0.0f ? params.greedy.best_of : 1;
    } else if (params.strategy == WHISPER_SAMPLING_BEAM_SEARCH) {
        n = t > 0.0f ? params.greedy.best_of : params.beam_search.beam_size;
    }
    return std::max(1, n);
}

// Called for every decoder in use before each temperature, so nothing from the previous attempt
// survives. The -INFINITY score means that a decoder which is never scored cannot win the ranking.
void reset_decoder(whisper_decoder & d, const whisper_full_params & params) {
    whisper_sequence & s = d.sequence;
    s.tokens.clear();
    s.result_len = 0;
    s.sum_logprobs_all = 0.0;
    s.sum_logprobs = -INFINITY;
    s.avg_logprobs = -INFINITY;
    s.entropy = 0.0;
    s.score = -INFINITY;
    // Stays in force as the advance until a timestamp token replaces it.
    d.seek_delta = 3000;
    d.failed = false;
    d.completed = false;
    d.has_ts = false;
    d.grammar = params.grammar_rules != nullptr
                    ? whisper_grammar_init(params.grammar_rules, params.n_grammar_rules, params.start_rule_index)
                    : whisper_grammar();
}

// Compares ids only, not probabilities. It starts at the end because candidates drawn from one
// decoder differ in nothing but their last token.
bool same_tokens(const whisper_sequence & a, const whisper_sequence & b) {
    if (a.tokens.size() != b.tokens.size()) {
        return false;
    }
    for (size_t i = a.tokens.size(); i-- > 0;) {
        if (a.tokens[i].id != b.tokens[i].id) {
            return false;
        }
    }
    return true;
}

// Hands the ranked candidates to the active decoders and moves their cache sequences.
void assign_candidates(whisper_state & state, int n_decoders, int step,
                       std::vector<whisper_beam_candidate> & candidates) {
    whisper_sort_candidates(candidates);
    size_t cur_c = 0;
    for (int j = 0; j < n_decoders; ++j) {
        whisper_decoder & d = state.decoders[j];
        if (!is_active(d) || candidates.empty()) {
            continue;
        }
        // With fewer distinct candidates than active decoders, the ranking is handed out again
        // from the top, so two decoders may then hold the same text.
        if (cur_c >= candidates.size()) {
            cur_c = 0;
        }
        const whisper_beam_candidate & cur = candidates[cur_c++];
        // Equal sequences next in the ranking are passed over so that the beams differ. For
        // candidates ranked A, A, B and two decoders, the second gets B from step 1 on, but A at
        // step 0.
        if (step > 0) {
            while (cur_c < candidates.size() && same_tokens(candidates[cur_c].sequence, cur.sequence)) {
                ++cur_c;
            }
        }
        d.seek_delta = cur.seek_delta;
        d.has_ts = cur.has_ts;
        d.sequence = cur.sequence;
        d.grammar = cur.grammar;
        // The copy goes through a scratch sequence because sources and targets overlap: if
        // decoders 0 and 1 take each other's candidates, writing straight into sequence 0 would
        // destroy what decoder 1 still has to read. The second loop therefore starts only when
        // every source has been saved.
        whisper_kv_cache_copy_sequence(state.kv_self, cur.decoder_idx, WHISPER_MAX_DECODERS + j);
    }
    for (int j = 0; j < n_decoders; ++j) {
        if (!is_active(state.decoders[j])) {
            continue;
        }
        whisper_kv_cache_remove_sequence(state.kv_self, j, -1);
        whisper_kv_cache_copy_sequence(state.kv_self, WHISPER_MAX_DECODERS + j, j);
        whisper_kv_cache_remove_sequence(state.kv_self, WHISPER_MAX_DECODERS + j, -1);
    }
}

// The checks after a decoder's step i: its timestamp, grammar, and whether its segment ended.
void update_decoder(whisper_context & ctx, const whisper_full_params & params, const whisper_window & window,
                    whisper_decoder & d, int i, int n_max) {
    const whisper_vocab & vocab = ctx.vocab;
    const whisper_token_data & token = d.sequence.tokens.back();
    whisper_sequence & s = d.sequence;

    // The comparison is strict, so token_beg itself neither moves the advance nor counts as a
    // timestamp here.
    if (token.id > vocab.token_beg) {
        // One timestamp step is two units of seek: token_beg + 250 gives an advance of 500.
        const int seek_delta_new = 2 * (token.id - vocab.token_beg);
        // Going back fails only if another token came in between. After a timestamp at step 4
        // (result_len 5), a lower one at step 5 passes, while at step 6 it fails.
        if (d.has_ts && d.seek_delta > seek_delta_new && s.result_len < i) {
            d.failed = true; // it would go back in time
            return;
        }
        d.seek_delta = seek_delta_new;
        s.result_len = i + 1;
        d.has_ts = true;
    }
    // A beam candidate carries the grammar as it was before its token was drawn, so this is where
    // the token is applied, once for either strategy.
    whisper_grammar_accept_token(ctx, d.grammar, token.id);

    const bool reaches_end = window.seek + d.seek_delta + 100 >= window.seek_end;
    if (token.id == vocab.token_eot || (params.max_tokens > 0 && i >= params.max_tokens) ||
        (d.has_ts && reaches_end)) {
        // No timestamp has closed any text yet. Near the end of the audio everything up to this
        // token is kept; elsewhere the decoder fails, since nothing tells how far the text
        // reaches.
        if (s.result_len == 0 && !params.no_timestamps) {
            if (reaches_end) {
                s.result_len = i + 1;
            } else {
                d.failed = true;
                return;
            }
        }
        // Without segment splitting the whole sequence is kept, including tokens after the last
        // timestamp, and the advance no longer depends on that timestamp.
        if (params.single_segment || params.no_timestamps) {
            s.result_len = i + 1;
            d.seek_delta = 3000;
        }
        d.completed = true;
        return;
    }
    if (ctx.model.n_loaded == 0) {
        d.seek_delta = 3000;
        d.completed = true;
        return;
    }
    // At the last step, a decoder with a timestamp and an advance of at least 1500 is left neither
    // failed nor completed, and is still ranked on the part up to that timestamp.
    if (i == n_max - 1 && (s.result_len == 0 || d.seek_delta < 1500)) {
        d.failed = true; // stuck in a repetition loop
    }
}

// Cuts, scores and judges decoder d; false when it fails for repeating itself.
bool rank_decoder(whisper_state & state, const whisper_full_params & params, whisper_decoder & d) {
    whisper_sequence & s = d.sequence;
    // Drops what follows the last kept position. The minimum keeps resize from appending blank
    // tokens.
    s.tokens.resize(std::min<size_t>(s.tokens.size(), (size_t) std::max(0, s.result_len)));
    if (s.result_len > 0) {
        double sum = 0.0;
        for (int i = 0; i < s.result_len; ++i) {
            sum += s.tokens[i].plog;
        }
        s.sum_logprobs = sum;
        s.avg_logprobs = sum / s.result_len;
        // By default the score is the mean log probability. With length_penalty 1 and 7 tokens the
        // divisor is (12 / 6)^1 = 2, so a sum of -4 scores -2 instead of about -0.57.
        double penalty = s.result_len;
        if (params.length_penalty > 0.0f) {
            penalty = std::pow((5.0 + s.result_len) / 6.0, params.length_penalty);
        }
        s.score = sum / penalty;

        // Entropy of the token ids among the last 32 at most: one id repeated gives 0, two
        // alternating ids about 0.69, 32 different ids about 3.47. Low values mean repetition.
        const int n = std::min(32, s.result_len);
        std::map<whisper_token, int> counts;
        for (int i = s.result_len - n; i < s.result_len; ++i) {
            counts[s.tokens[i].id]++;
        }
        double entropy = 0.0;
        for (const auto & kv : counts) {
            const double p = (double) kv.second / n;
            entropy -= p * std::log(p);
        }
        s.entropy = entropy;
    }
    // Sequences of 32 tokens or fewer are exempt, as few tokens give a low entropy even without
    // repetition.
    if (s.result_len > 32 && s.entropy < params.entropy_threshold) {
        d.failed = true;
        state.n_fail_h++;
        return false;
    }
    return true;
}

} // namespace

// Returns the index of the chosen decoder, -7 when the prompt does not fit or its run fails, or -8
// when a later step fails. The buffer behind window.prompt is overwritten for each temperature.
int whisper_decode_window(whisper_context & ctx, whisper_state & state, const whisper_full_params & params,
                          const whisper_filter_setup & setup, const whisper_window & window) {
    const char * fn = "whisper_full_with_state";
    const int n_text_ctx = ctx.model.hparams.n_text_ctx;
    std::vector<whisper_token> & prompt = *window.prompt;
    int best_decoder_id = 0;

    const std::vector<float> & temperatures = *window.temperatures;
    for (size_t it = 0; it < temperatures.size(); ++it) {
        const float t = temperatures[it];
        // The cap also keeps the decoders' own sequences apart from the scratch ones, which start
        // at WHISPER_MAX_DECODERS.
        const int n_decoders = std::min(decoders_at(params, t), WHISPER_MAX_DECODERS);
        for (int j = 0; j < n_decoders; ++j) {
            reset_decoder(state.decoders[j], params);
        }

        prompt.clear();
        if (!state.prompt_past.empty() && t < 0.5f && params.max_text_context > 0) {
            // The most recent past tokens are taken, at most half the context: with n_text_ctx 448
            // and 300 past tokens, up to 224. From temperature 0.5 on the past is left out
            // altogether.
            const int n_take = std::min({ params.max_text_context, n_text_ctx / 2, (int) state.prompt_past.size() });
            prompt.push_back(ctx.vocab.token_prev);
            prompt.insert(prompt.end(), state.prompt_past.end() - n_take, state.prompt_past.end());
        }
        prompt.insert(prompt.end(), window.prompt_init->begin(), window.prompt_init->end());
        const int n_prompt = (int) prompt.size();

        // The prompt on sequence 0, copied to every other decoder.
        {
            // A model with a tiny text context may not hold even the task tokens.
            if (!whisper_batch_prepare(state.batch, prompt.data(), n_prompt, 0)) {
                WHISPER_LOG_ERROR("%s: a prompt of %d tokens does not fit the text context of %d\n", fn, n_prompt,
                                  state.batch.capacity());
                return -7;
            }
            whisper_kv_cache_reset(state.kv_self);
            if (!whisper_run_decoder(ctx, state, state.batch, params.n_threads, false, params.abort_callback,
                                     params.abort_callback_user_data)) {
                WHISPER_LOG_ERROR("%s: failed to decode\n", fn);
                return -7;
            }
            // Sampling time starts after the run: the decoder's own timings have counted it.
            const int64_t t_start_us = ggml_time_us();
            whisper_decoder & d0 = state.decoders[0];
            // Only the last prompt token predicts the first new one. All decoders have just been
            // reset alike, so one filter pass serves them all and its results are copied.
            d0.i_batch = n_prompt - 1;
            whisper_filter_logits(ctx, state, d0, params, setup, t);
            for (int j = 1; j < n_decoders; ++j) {
                whisper_decoder & d = state.decoders[j];
                whisper_kv_cache_copy_sequence(state.kv_self, 0, j);
                d.probs = d0.probs;
                d.logits = d0.logits;
                d.logprobs = d0.logprobs;
            }
            state.t_sample_us += ggml_time_us() - t_start_us;
        }

        // Token steps: the logits of step i come from the token at position n_prompt + i - 1, which
        // the text context holds for every step even after the longest prompt.
        const int n_max = std::min(n_text_ctx / 2 - 4, n_text_ctx - n_prompt + 1);
        // One list per decoder lets the parallel jobs append without a lock. Merging in decoder
        // order afterwards keeps the outcome independent of thread timing.
        std::vector<std::vector<whisper_beam_candidate>> beam_lists(n_decoders);
        std::vector<whisper_beam_candidate> merged;
        for (int i = 0; i < n_max; ++i) {
            const int64_t t_start_us = ggml_time_us();
            for (auto & l : beam_lists) {
                l.clear();
            }
            whisper_parallel_for(n_decoders, params.n_threads, [&](int j) {
                whisper_decoder & d = state.decoders[j];
                if (is_active(d)) {
                    whisper_sample_decoder(ctx, d, j, params, t, beam_lists[j]);
                }
            });
            merged.clear();
            for (auto & l : beam_lists) {
                if (!l.empty()) {
                    state.n_sample++;
                }
                for (auto & c : l) {
                    merged.push_back(std::move(c));
                }
            }
            // Has to come before the checks: until a candidate is assigned, the decoder's own
            // sequence lacks the new token. Greedy sampling has already appended it.
            if (params.strategy == WHISPER_SAMPLING_BEAM_SEARCH) {
                assign_candidates(state, n_decoders, i, merged);
            }
            for (int j = 0; j < n_decoders; ++j) {
                whisper_decoder & d = state.decoders[j];
                if (is_active(d) && !d.sequence.tokens.empty()) {
                    update_decoder(ctx, params, window, d, i, n_max);
                }
            }
            bool any_active = false;
            for (int j = 0; j < n_decoders; ++j) {
                any_active = any_active || is_active(state.decoders[j]);
            }
            if (!any_active) {
                break;
            }
            state.t_sample_us += ggml_time_us() - t_start_us;

            // Only after the last step can the next token be past the text context; nothing reads it.
            if (n_prompt + i >= n_text_ctx) {
                break;
            }
            whisper_batch & batch = state.batch;
            // One row per active decoder, all at the same position. With decoders 0 and 2 active,
            // decoder 2 gets row 1, and i_batch records that because row and decoder index differ.
            batch.n_tokens = 0;
            for (int j = 0; j < n_decoders; ++j) {
                whisper_decoder & d = state.decoders[j];
                if (!is_active(d)) {
                    continue;
                }
                d.i_batch = batch.n_tokens;
                batch.token[batch.n_tokens] = d.sequence.tokens.back().id;
                batch.pos[batch.n_tokens] = n_prompt + i;
                batch.n_seq_id[batch.n_tokens] = 1;
                batch.seq_id[batch.n_tokens][0] = j;
                batch.logits[batch.n_tokens] = 1;
                batch.n_tokens++;
            }
            if (!whisper_run_decoder(ctx, state, batch, params.n_threads, false, params.abort_callback,
                                     params.abort_callback_user_data)) {
                WHISPER_LOG_ERROR("%s: failed to decode\n", fn);
                return -8;
            }
            const int64_t t_filter_start_us = ggml_time_us();
            whisper_parallel_for(n_decoders, params.n_threads, [&](int j) {
                whisper_decoder & d = state.decoders[j];
                if (is_active(d)) {
                    whisper_filter_logits(ctx, state, d, params, setup, t);
                }
            });
            state.t_sample_us += ggml_time_us() - t_filter_start_us;
        }

        double best_score = -INFINITY;
        for (int j = 0; j < n_decoders; ++j) {
            whisper_decoder & d = state.decoders[j];
            if (d.failed || !rank_decoder(state, params, d)) {
                continue;
            }
            // The strict comparison gives ties to the lowest decoder index.
            if (d.sequence.score > best_score) {
                best_score = d.sequence.score;
                best_decoder_id = j;
            }
        }

        // The last temperature's result is returned without the quality check, as there is nothing
        // left to try.
        if (it + 1 == temperatures.size()) {
            break;
        }
        const whisper_decoder & best = state.decoders[best_decoder_id];
        // With a threshold of -1.0, an average of -1.3 leads to another attempt at the next
        // temperature.
        if (best.failed || best.sequence.avg_logprobs < params.logprob_threshold) {
            state.n_fail_p++;
            continue;
        }
        break;
    }
    return best_decoder_id;
}
