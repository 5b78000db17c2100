// The transcription driver: the spectrogram, the language, the prompts, then window by window the
// encoder, the decoding with temperature fallback and the timed segments; and the entries that run
// it on the default state or on equal chunks of the audio at once.
#include "decode/whisper-decode.h"
#include "graph/whisper-graph.h"
#include "mel/whisper-mel.h"
#include "timestamps/whisper-timestamps.h"
#include "whisper-lang.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>

namespace {

// Refuses parameters the decoding cannot run with. False after an error line.
bool whisper_check_params(const whisper_context & ctx, const whisper_full_params & params,
                          whisper_filter_setup & setup) {
    const char * fn = "whisper_full_with_state";
    if (params.offset_ms < 0 || params.duration_ms < 0) {
        WHISPER_LOG_ERROR("%s: offset_ms %d and duration_ms %d must not be negative\n", fn, params.offset_ms,
                          params.duration_ms);
        return false;
    }
    if (!whisper_check_n_threads(fn, "n_threads", params.n_threads)) {
        return false;
    }
    // Another strategy would choose no token, and a window's steps need one from every decoder.
    if (params.strategy != WHISPER_SAMPLING_GREEDY && params.strategy != WHISPER_SAMPLING_BEAM_SEARCH) {
        WHISPER_LOG_ERROR("%s: strategy %d is neither greedy nor beam search\n", fn, (int) params.strategy);
        return false;
    }
    // The prompt joins the state's previous text, which later calls decode again: an id the
    // decoder cannot embed would make every one of them fail.
    if (params.prompt_tokens != nullptr) {
        const int n_vocab = ctx.model.hparams.n_vocab;
        for (int i = 0; i < params.prompt_token_count; ++i) {
            const whisper_token id = params.prompt_tokens[i];
            if (id < 0 || id >= n_vocab) {
                WHISPER_LOG_ERROR("%s: prompt token %d has id %d, outside the vocabulary of %d\n", fn, i, id, n_vocab);
                return false;
            }
        }
    }
    if (params.grammar_rules != nullptr &&
        !whisper_grammar_validate(params.grammar_rules, params.n_grammar_rules, params.start_rule_index)) {
        WHISPER_LOG_ERROR("%s: invalid grammar\n", fn);
        return false;
    }
    // Runs last because it matches the whole vocabulary against the pattern, while the checks
    // above are cheap. It also fills setup, so no window may be filtered before it has succeeded.
    return whisper_filter_setup_init(setup, params, ctx.vocab);
}

// Decoder j's generator starts from seed j: the decoders of a sampled attempt share one distribution,
// and from one seed they would all draw the same tokens, leaving best-of and the beams nothing to
// choose from. Decoder 0 keeps the generator its state started at seed 0.
void prepare_decoder(whisper_decoder & d, int j, const whisper_context & ctx) {
    d.sequence.tokens.reserve(ctx.model.hparams.n_text_ctx);
    d.probs.resize(ctx.vocab.n_vocab);
    d.logits.resize(ctx.vocab.n_vocab);
    d.logprobs.resize(ctx.vocab.n_vocab);
    d.logits_id.reserve(ctx.model.hparams.n_vocab);
    // Assigned anew on each call, so decoders 1 and up start the next transcription at the
    // beginning of their sequences again. The driver never passes decoder 0 here.
    d.rng = std::mt19937((uint32_t) j);
}

// The steps depend on their order: the spectrogram feeds language detection, the language feeds
// the prompt, and all of it feeds the window loop. params is a copy, so the changes made to it
// below stay within the call. A failure inside the loop returns with the segments of the earlier
// windows still in result_all.
int full_with_state(whisper_context * ctx, whisper_state * state, whisper_full_params params, const float * samples,
                    int n_samples) {
    const char * fn = "whisper_full_with_state";
    // A null samples pointer is accepted together with a count of 0: the spectrogram the state
    // already holds is then transcribed.
    if (ctx == nullptr || state == nullptr || (samples == nullptr && n_samples > 0) || n_samples < 0) {
        WHISPER_LOG_ERROR("%s: no context, state or samples\n", fn);
        return -2;
    }
    whisper_filter_setup setup;
    if (!whisper_check_params(*ctx, params, setup)) {
        return WHISPER_ERR_INVALID_PARAMS;
    }
    whisper_context & c = *ctx;
    whisper_state & s = *state;
    const whisper_vocab & vocab = c.vocab;

    // Cleared only after the parameters passed their check, so a call refused there keeps the
    // previous segments. A failure from here on has already lost them.
    s.result_all.clear();

    if (n_samples > 0) {
        if (params.double_speed) {
            WHISPER_LOG_ERROR("%s: failed to compute log mel spectrogram\n", fn);
            return -1;
        }
        if (whisper_pcm_to_mel_with_state(ctx, state, samples, n_samples, params.n_threads) != 0) {
            WHISPER_LOG_ERROR("%s: failed to compute log mel spectrogram\n", fn);
            return -2;
        }
    }

    std::string language = params.language != nullptr ? params.language : "";
    // A null, empty or "auto" language asks for detection. detect_language forces it even when a
    // language is named, and the detected one then replaces it.
    if (language.empty() || language == "auto" || params.detect_language) {
        // One slot per language id, from 0 to the highest id, hence the + 1.
        std::vector<float> probs(whisper_lang_max_id() + 1, 0.0f);
        const int lang_id = whisper_lang_auto_detect_with_state(ctx, state, 0, params.n_threads, probs.data());
        if (lang_id < 0) {
            WHISPER_LOG_ERROR("%s: failed to auto-detect language\n", fn);
            return -3;
        }
        s.lang_id = lang_id;
        language = whisper_lang_str(lang_id);
        WHISPER_LOG_INFO("%s: auto-detected language: %s (p = %f)\n", fn, language.c_str(),
                         probs[whisper_lang_id(language.c_str())]);
        // Detection alone was asked for: the answer is in the state's lang_id, and result_all
        // stays empty.
        if (params.detect_language) {
            return 0;
        }
    }

    if (params.token_timestamps) {
        s.timestamp_begin = 0;
        s.timestamp_last = 0;
        s.last_timestamp_token = 0;
        // Without samples the energy of an earlier call is left as it is, matching the spectrogram
        // that is reused.
        if (n_samples > 0) {
            const int hw = 32;
            s.energy.assign(n_samples, 0.0f);
            for (int i = 0; i < n_samples; ++i) {
                float sum = 0.0f;
                // Mean absolute amplitude over up to 65 samples around i. The window is cut at
                // both ends of the audio but the divisor stays 65: at i = 0 the 33 values 0 to 32
                // are summed and still divided by 65.
                for (int j = std::max(0, i - hw); j <= std::min(n_samples - 1, i + hw); ++j) {
                    sum += std::fabs(samples[j]);
                }
                s.energy[i] = sum / (2 * hw + 1);
            }
        }
    }

    // Positions count spectrogram frames of 10 ms: an offset of 1500 ms starts at frame 150. A
    // duration of 0 means up to the end of the spectrogram.
    const int seek_start = params.offset_ms / 10;
    const int seek_end = params.duration_ms == 0 ? whisper_n_len_from_state(state) : seek_start + params.duration_ms / 10;
    // With offset 0 and a duration of 900 ms, seek_end is 90, below 100, so the call succeeds
    // without any segment. Passing this test also guarantees that seek_end lies past seek_start,
    // which the progress division in the loop needs.
    if (seek_end < seek_start + (params.double_speed ? 50 : 100)) {
        WHISPER_LOG_WARN("%s: input is too short - %d ms < 1000 ms. consider padding the input audio with silence\n",
                         fn, (seek_end - seek_start) * 10);
        return 0;
    }

    std::vector<float> temperatures;
    // An increment of zero or less leaves the list empty here, so only the starting temperature is
    // tried.
    if (params.temperature_increment > 0.0f) {
        // From 0 in steps of 0.2 this lists 0, 0.2, 0.4, 0.6, 0.8 and 1.0. The slack of 1e-6 keeps
        // the last one, since the repeated float additions may land slightly above 1.
        for (float t = params.temperature; t < 1.0f + 1e-6f; t += params.temperature_increment) {
            // A step too small to raise the temperature would list it without end.
            if (t + params.temperature_increment == t) {
                WHISPER_LOG_ERROR("%s: temperature_increment %g does not raise the temperature %g\n", fn,
                                  (double) params.temperature_increment, (double) t);
                return WHISPER_ERR_INVALID_PARAMS;
            }
            temperatures.push_back(t);
        }
    }
    if (temperatures.empty()) {
        temperatures.push_back(params.temperature); // a start at or past 1, or NaN: try it once
    }

    int n_decoders = 1;
    if (params.strategy == WHISPER_SAMPLING_GREEDY) {
        n_decoders = params.greedy.best_of;
    } else if (params.strategy == WHISPER_SAMPLING_BEAM_SEARCH) {
        // Both numbers count for beam search, and the larger one decides: best_of 5 with beam_size
        // 2 prepares 5 decoders.
        n_decoders = std::max(params.greedy.best_of, params.beam_search.beam_size);
    }
    // A best_of or beam_size of zero or below still leaves one decoder to run.
    n_decoders = std::max(1, n_decoders);
    // Must come before the loop below, which indexes s.decoders up to n_decoders - 1.
    if (n_decoders > WHISPER_MAX_DECODERS) {
        WHISPER_LOG_ERROR("%s: too many decoders requested (%d), max = %d\n", fn, n_decoders, WHISPER_MAX_DECODERS);
        return -4;
    }
    // Refused before the previous text changes: a refused call must not alter what the next one
    // decodes after.
    if (params.audio_ctx > whisper_n_audio_ctx(ctx)) {
        WHISPER_LOG_ERROR("%s: audio_ctx is larger than the maximum allowed (%d > %d)\n", fn, params.audio_ctx,
                          whisper_n_audio_ctx(ctx));
        return -5;
    }
    for (int j = 1; j < n_decoders; ++j) {
        prepare_decoder(s.decoders[j], j, c);
    }

    // Comes before the caller's prompt is added, so no_context forgets the text of earlier calls
    // but not the prompt given with this one.
    if (params.no_context) {
        s.prompt_past.clear();
    }

    // Explicit prompt tokens win over initial_prompt, which is tokenized only without them. The
    // vector lives at function scope because params.prompt_tokens will point into it while params
    // is handed on to later calls.
    std::vector<whisper_token> prompt_tokens;
    if (params.prompt_tokens == nullptr && params.initial_prompt != nullptr) {
        prompt_tokens.resize(1024);
        int n = whisper_tokenize(ctx, params.initial_prompt, prompt_tokens.data(), (int) prompt_tokens.size());
        // A negative result is minus the number of tokens needed: -1500 means the 1024 slots were
        // too few, so the buffer grows to 1500 and the text is tokenized again. A second failure
        // ends as an empty prompt.
        if (n < 0) {
            prompt_tokens.resize(-n);
            n = whisper_tokenize(ctx, params.initial_prompt, prompt_tokens.data(), (int) prompt_tokens.size());
        }
        prompt_tokens.resize(std::max(0, n));
        params.prompt_tokens = prompt_tokens.data();
        params.prompt_token_count = (int) prompt_tokens.size();
    }
    if (params.prompt_tokens != nullptr && params.prompt_token_count > 0) {
        // The caller's prompt goes in front of the remembered text: prompt {1, 2} and past {7, 8}
        // become {1, 2, 7, 8}.
        std::vector<whisper_token> past(params.prompt_tokens, params.prompt_tokens + params.prompt_token_count);
        past.insert(past.end(), s.prompt_past.begin(), s.prompt_past.end());
        s.prompt_past = std::move(past);
    }

    s.audio_ctx_override = params.audio_ctx;

    // The order is fixed: start token, then language and task for a multilingual vocabulary, then
    // the no-timestamps token if wanted. The length matters later too, when this tail is cut off
    // the window prompt to recover the text in front of it.
    std::vector<whisper_token> prompt_init = { vocab.token_sot };
    if (vocab.is_multilingual()) {
        const int lang_id = whisper_lang_id(language.c_str());
        s.lang_id = lang_id;
        prompt_init.push_back(whisper_token_lang(ctx, lang_id));
        prompt_init.push_back(params.translate ? vocab.token_translate : vocab.token_transcribe);
    }
    // Has to run before the no-timestamps token is considered below. The flag is set in params,
    // not just acted on in the prompt, so the logits filter masks the timestamp tokens as well.
    if (c.model.hparams.n_text_layer == 2 && vocab.n_vocab != 51866) {
        if (!params.no_timestamps) {
            WHISPER_LOG_WARN("%s: using first release distilled models - forcing no_timestamps\n", fn);
            params.no_timestamps = true;
        }
    }
    if (params.no_timestamps) {
        prompt_init.push_back(vocab.token_not);
    }

    // Lent to whisper_decode_window through a pointer. After the call it holds the prompt the
    // window was decoded with, which is read back to rebuild prompt_past.
    std::vector<whisper_token> window_prompt;
    window_prompt.reserve(c.model.hparams.n_text_ctx);
    int seek = seek_start;
    // Each pass encodes and decodes one window at seek, turns its tokens into segments, and moves
    // seek on by what the chosen decoder covered.
    while (true) {
        // Reported before the end test, so the final pass reports as well. That last value can
        // stay below 100: with a start at 0, seek 2950 of 3000 gives 98.
        if (params.progress_callback != nullptr) {
            // The last window may advance past the end; what is done is then the whole.
            const int progress = (int) std::min<int64_t>(100, 100LL * (seek - seek_start) / (seek_end - seek_start));
            params.progress_callback(ctx, state, progress, params.progress_callback_user_data);
        }
        // A rest of one second or less is not decoded: with seek_end 3000 the loop stops at seek
        // 2900 but still runs at 2899.
        if (seek + 100 >= seek_end) {
            break;
        }
        // A false return ends the loop, not the call: the segments gathered so far are kept and
        // the result is 0, unlike an encoder failure, which returns -6.
        if (params.encoder_begin_callback != nullptr &&
            !params.encoder_begin_callback(ctx, state, params.encoder_begin_callback_user_data)) {
            WHISPER_LOG_ERROR("%s: encoder_begin_callback returned false - aborting\n", fn);
            break;
        }
        if (!whisper_run_encoder(c, s, seek, params.n_threads, params.abort_callback, params.abort_callback_user_data)) {
            WHISPER_LOG_ERROR("%s: failed to encode\n", fn);
            return -6;
        }
        // With at most 5 s left, for example seek 2600 of 3000, the window is decoded without the
        // preceding text. The first window is exempt, so a caller's prompt still reaches a short
        // recording.
        if (seek > seek_start && seek + 500 >= seek_end) {
            s.prompt_past.clear();
        }

        // Holds pointers to this function's locals, so it is valid for this call only.
        const whisper_window window = { &temperatures, &prompt_init, &window_prompt, seek, seek_end };
        const int best = whisper_decode_window(c, s, params, setup, window);
        if (best < 0) {
            return best;
        }

        // These are references into the decoder, not copies. The decoder must stay unchanged until
        // the segments below have taken their tokens.
        const whisper_decoder & bd = s.decoders[best];
        const int seek_delta = bd.seek_delta;
        const int result_len = bd.sequence.result_len;
        const std::vector<whisper_token_data> & tokens_cur = bd.sequence.tokens;
        const int n_segments_before = (int) s.result_all.size();

        // Rebuilds the remembered text from what this window's prompt really carried plus what it
        // produced. A prompt {prev, a, b, sot, lang, task} with a prompt_init of 3 ids yields a,
        // b. Older text that was not in the prompt is forgotten.
        s.prompt_past.clear();
        if (!window_prompt.empty() && window_prompt.front() == vocab.token_prev) {
            s.prompt_past.insert(s.prompt_past.end(), window_prompt.begin() + 1,
                                 window_prompt.end() - (ptrdiff_t) prompt_init.size());
        }
        // Only the first result_len tokens count as the window's result; what the decoder produced
        // after them must not become context for the next window.
        for (int i = 0; i < result_len && i < (int) tokens_cur.size(); ++i) {
            s.prompt_past.push_back(tokens_cur[i].id);
        }

        // Appends one segment made of tokens i0 to i1 - 1. Printing comes first because the text
        // is moved into the segment afterwards, so the console shows the segment whole even when
        // it is split later.
        const auto emit = [&](int64_t t0, int64_t t1, std::string text, size_t i0, size_t i1, bool speaker_turn) {
            if (params.double_speed) {
                t0 *= 2;
                t1 *= 2;
            }
            if (params.print_realtime) {
                if (params.print_timestamps) {
                    printf("[%s --> %s]  %s\n", to_timestamp(t0).c_str(), to_timestamp(t1).c_str(), text.c_str());
                } else {
                    printf("%s", text.c_str());
                    fflush(stdout);
                }
            }
            whisper_segment seg;
            seg.t0 = t0;
            seg.t1 = t1;
            seg.text = std::move(text);
            seg.tokens.assign(tokens_cur.begin() + i0, tokens_cur.begin() + i1);
            seg.speaker_turn_next = speaker_turn;
            s.result_all.push_back(std::move(seg));
            // Token times must be measured before the split, which cuts by their t0; hence max_len
            // has no effect without token_timestamps. The callback comes last and receives the
            // number of entries added at the end of result_all, such as 3 for a segment cut into
            // three.
            int n_new = 1;
            if (params.token_timestamps) {
                whisper_exp_compute_token_level_timestamps(c, s, (int) s.result_all.size() - 1,
                                                           params.timestamp_threshold, params.timestamp_sum_threshold);
                if (params.max_len > 0) {
                    n_new = whisper_split_long_segment(c, s, params.max_len, params.split_on_word);
                }
            }
            if (params.new_segment_callback != nullptr) {
                params.new_segment_callback(ctx, state, n_new, params.new_segment_callback_user_data);
            }
        };

        if (!tokens_cur.empty() && c.model.n_loaded > 0) {
            size_t i0 = 0;
            // Without timestamps the first token has none: the segment starts at the window.
            const whisper_token tid0 = tokens_cur.front().tid;
            // One timestamp step is 20 ms, two frames: with seek 3000 and a first timestamp 50
            // steps past token_beg, the segment starts at 3100.
            int64_t t0 = seek + (tid0 >= vocab.token_beg ? 2 * (int64_t) (tid0 - vocab.token_beg) : 0);
            std::string text;
            bool speaker_turn_next = false;
            // Collects text until a timestamp closes the segment. With seek 0 and tokens beg, A,
            // B, beg+100, beg+100, C, beg+150, each timestamp's tid equal to its id, the first
            // segment is AB from 0 to 200 with tokens 0 to 3, and the second is C from 200 to 300
            // with tokens 5 and 6.
            for (size_t i = 0; i < tokens_cur.size(); ++i) {
                const whisper_token_data & token = tokens_cur[i];
                // Ids from token_eot up are special or timestamps and add text only with
                // print_special. An id without a text adds nothing.
                if (params.print_special || token.id < vocab.token_eot) {
                    const std::string * t = vocab.text(token.id);
                    text += t != nullptr ? *t : "";
                }
                if (params.speaker_turn_detection && token.id == vocab.token_solm) {
                    speaker_turn_next = true;
                }
                // The comparison is strict, so the timestamp for time 0 never closes a segment.
                // With single_segment no timestamp does, and all text goes to the emit after the
                // loop.
                if (token.id > vocab.token_beg && !params.single_segment) {
                    const int64_t t1 = seek + 2 * (int64_t) (token.tid - vocab.token_beg);
                    // A timestamp with no text before it, such as a late first one, emits nothing
                    // but still moves the start of the next segment. The closing timestamp itself
                    // belongs to the emitted tokens, hence i + 1.
                    if (!text.empty()) {
                        emit(t0, t1, std::move(text), i0, i + 1, speaker_turn_next);
                    }
                    text.clear();
                    // Skips the whole run of timestamps, so the opening one of a pair belongs to
                    // no segment. The step back makes up for the loop's own increment, which would
                    // otherwise skip the first token after the run.
                    while (i < tokens_cur.size() && tokens_cur[i].id > vocab.token_beg) {
                        ++i;
                    }
                    --i;
                    t0 = t1;
                    i0 = i + 1;
                    speaker_turn_next = false;
                }
            }
            // Text left without a closing timestamp ends where the window ends, at the point the
            // next one starts from.
            if (!text.empty()) {
                emit(t0, seek + seek_delta, std::move(text), i0, tokens_cur.size(), speaker_turn_next);
            }
        }

        const int n_new_segments = (int) s.result_all.size() - n_segments_before;
        // Works on this window's segments only, from n_segments_before on, and so has to run
        // before seek moves.
        if (c.params.dtw_token_timestamps && n_new_segments > 0) {
            // The encoder saw two frames for each position of the audio context in use, no more.
            const int n_frames = std::min({ 3000, seek_delta, seek_end - seek, 2 * whisper_n_audio_ctx_of(c, s) });
            whisper_dtw_token_timestamps(c, s, language.c_str(), n_segments_before, n_new_segments, seek, n_frames,
                                         params.n_threads);
        }
        // The loop counts on a positive seek_delta: zero would decode the same window again
        // without end.
        seek += seek_delta;
    }
    return 0;
}

} // namespace

// Buffers sized by the audio (its energy, the segments' texts) can fail to allocate after the
// spectrogram did; the exception must not leave through the C entry.
int whisper_full_with_state(whisper_context * ctx, whisper_state * state, whisper_full_params params,
                            const float * samples, int n_samples) {
    try {
        return full_with_state(ctx, state, params, samples, n_samples);
    } catch (const std::exception & e) {
        WHISPER_LOG_ERROR("%s: failed to transcribe: %s\n", __func__, e.what());
        return -2;
    }
}

int whisper_full(whisper_context * ctx, whisper_full_params params, const float * samples, int n_samples) {
    whisper_state * state = whisper_default_state(__func__, ctx);
    if (state == nullptr) {
        return -2;
    }
    // The segments replace those of the previous call in the context's default state, so two calls
    // on one context must not overlap.
    return whisper_full_with_state(ctx, state, params, samples, n_samples);
}

namespace {

// Names the public entry in the log lines of the helper below, where __func__ would give the
// helper's own name.
const char * const k_full_parallel = "whisper_full_parallel";

// The extra chunks' states, freed however the call ends (a merged chunk's entry is already null).
struct chunk_states {
    // Entry i belongs to chunk i + 1. Chunk 0 runs on the context's default state, which is not
    // held here and so is not freed.
    std::vector<whisper_state *> states;
    ~chunk_states() {
        for (whisper_state * s : states) {
            whisper_free_state(s);
        }
    }
};

// The extra chunks' threads, joined however the call ends: one destroyed unjoined ends the process.
struct chunk_threads {
    // Holds only threads that were really started, so each can be joined, and the destructor waits
    // until their chunks are done.
    std::vector<std::thread> threads;
    ~chunk_threads() {
        for (std::thread & t : threads) {
            t.join();
        }
    }
};

// Cuts the requested stretch into equal chunks, runs chunk 0 on the calling thread and the others
// on their own threads and states, then merges all segments into the default state in chunk order
// with their times shifted.
int full_parallel(whisper_context * ctx, whisper_full_params params, const float * samples, int n_samples,
                  int n_processors) {
    const char * fn = k_full_parallel;
    if (!whisper_check_n_threads(fn, "n_processors", n_processors)) {
        return WHISPER_ERR_INVALID_PARAMS;
    }
    if (n_processors == 1) {
        return whisper_full(ctx, params, samples, n_samples);
    }
    whisper_state * state0 = whisper_default_state(fn, ctx);
    if (state0 == nullptr) {
        return -2;
    }
    // Checked before the chunks are cut: a chunk's start past a null pointer would pass its own check.
    if ((samples == nullptr && n_samples > 0) || n_samples < 0) {
        WHISPER_LOG_ERROR("%s: no context, state or samples\n", fn);
        return -2;
    }
    if (params.offset_ms < 0) {
        WHISPER_LOG_ERROR("%s: offset_ms %d must not be negative\n", fn, params.offset_ms);
        return WHISPER_ERR_INVALID_PARAMS;
    }
    if (params.duration_ms < 0) {
        WHISPER_LOG_ERROR("%s: duration_ms %d must not be negative\n", fn, params.duration_ms);
        return WHISPER_ERR_INVALID_PARAMS;
    }
    // 16 samples make one millisecond. An offset past the end is clamped to it, which leaves every
    // chunk without audio of its own.
    const int64_t offset_samples = std::min<int64_t>(16LL * params.offset_ms, n_samples);
    // The chunks share the requested stretch; each then runs to the end of its own samples, or every
    // chunk would transcribe the whole duration from its own start, past the stretch asked for.
    const int64_t end_samples =
        params.duration_ms > 0 ? std::min<int64_t>(offset_samples + 16LL * params.duration_ms, n_samples) : n_samples;
    params.duration_ms = 0;
    // Rounded down; the last chunk takes the remainder. 100000 samples for 3 processors give 33333
    // each, and the last one runs from 66666 with 33334.
    const int n_samples_per_processor = (int) ((end_samples - offset_samples) / n_processors);

    // Every chunk's state before any chunk runs, so a failure leaves nothing half done.
    chunk_states extra;
    // With the room reserved, push_back cannot throw between creating a state and handing it to
    // its owner, which would leak it.
    extra.states.reserve(n_processors - 1);
    for (int i = 0; i < n_processors - 1; ++i) {
        whisper_state * s = whisper_init_state(ctx);
        if (s == nullptr) {
            WHISPER_LOG_ERROR("%s: failed to create the state of chunk %d\n", fn, i + 1);
            return -2;
        }
        extra.states.push_back(s);
    }
    std::vector<whisper_state *> & states = extra.states;

    // The default state's times of earlier calls stay as they are: only this call's are averaged.
    int64_t * const averaged[] = { &state0->t_mel_us, &state0->t_sample_us, &state0->t_encode_us,
                                   &state0->t_decode_us };
    int64_t earlier[4];
    for (int k = 0; k < 4; ++k) {
        earlier[k] = *averaged[k];
    }

    // One slot per chunk, each written by its own thread. The vector must not be resized while
    // they run.
    std::vector<int> results(n_processors, 0);
    {
        // Declared after the states and results its threads use, so it is destroyed first. The end
        // of this block joins the threads, and only then may the results be read and the states
        // merged.
        chunk_threads workers;
        workers.threads.reserve(n_processors - 1);
        for (int i = 0; i < n_processors - 1; ++i) {
            whisper_full_params p = params;
            // start already includes the offset, so it must not be applied twice. The callbacks
            // cleared below would otherwise run on worker threads with times counted from the
            // chunk's start. The encoder, abort and logits filter callbacks stay set and may be
            // called from several threads at once.
            p.offset_ms = 0;
            p.print_progress = false;
            p.print_realtime = false;
            p.new_segment_callback = nullptr;
            p.new_segment_callback_user_data = nullptr;
            p.progress_callback = nullptr;
            p.progress_callback_user_data = nullptr;
            const int64_t start = offset_samples + (int64_t) (i + 1) * n_samples_per_processor;
            const int n = i == n_processors - 2 ? (int) (end_samples - start) : n_samples_per_processor;
            try {
                // p, i, start and n are copied because they end with this pass of the loop while
                // the thread runs on. The entry called here catches standard exceptions itself;
                // one leaving the thread's function would end the process.
                workers.threads.emplace_back([&, p, i, start, n]() {
                    results[i + 1] = whisper_full_with_state(ctx, states[i], p, samples + start, n);
                });
            } catch (const std::system_error & e) {
                // The chunks already started finish before their states go.
                WHISPER_LOG_ERROR("%s: failed to start the thread of chunk %d: %s\n", fn, i + 1, e.what());
                return -2;
            }
        }
        whisper_full_params p = params;
        p.print_realtime = false;
        // Chunk 0 gets the samples from the very beginning and skips the offset through offset_ms,
        // so its times are already right and need no shift. Its callbacks stay set and report
        // while it runs.
        const int n_first = (int) (offset_samples + n_samples_per_processor);
        // With no samples the driver would transcribe the spectrogram an earlier call left in the
        // default state; the first chunk holds no audio, as the fresh states of empty chunks do.
        if (n_first == 0) {
            state0->mel = whisper_mel();
        }
        results[0] = whisper_full_with_state(ctx, state0, p, samples, n_first);
    }

    const int64_t offset_t = (int64_t) (params.offset_ms / 10.0);
    for (int i = 0; i < n_processors - 1; ++i) {
        whisper_state * s = states[i];
        for (whisper_segment & seg : s->result_all) {
            // 160 samples make one 10 ms unit: chunk 1 with 160000 samples per chunk and an offset
            // of 500 ms shifts by 1000 + 50 = 1050.
            const int64_t shift = (int64_t) (i + 1) * n_samples_per_processor / 160 + offset_t;
            seg.t0 += shift;
            seg.t1 += shift;
            // The tokens' times are the chunk's too; -1 marks one never measured.
            for (whisper_token_data & t : seg.tokens) {
                for (int64_t * time : { &t.t0, &t.t1, &t.t_dtw }) {
                    if (*time >= 0) {
                        *time += shift;
                    }
                }
            }
            // Keeps a segment from starting before the last merged one ends: a start of 1005 after
            // an end of 1010 becomes 1010. Its own end is left alone.
            if (!state0->result_all.empty()) {
                seg.t0 = std::max(seg.t0, state0->result_all.back().t1);
            }
            state0->result_all.push_back(std::move(seg));
            // Called on the calling thread once all chunks have finished, one segment at a time,
            // with that segment last in the default state's list.
            if (params.new_segment_callback != nullptr) {
                params.new_segment_callback(ctx, state0, 1, params.new_segment_callback_user_data);
            }
        }
        state0->t_mel_us += s->t_mel_us;
        state0->t_sample_us += s->t_sample_us;
        state0->t_encode_us += s->t_encode_us;
        state0->t_decode_us += s->t_decode_us;
        state0->t_batchd_us += s->t_batchd_us;
        state0->t_prompt_us += s->t_prompt_us;
        state0->n_sample += s->n_sample;
        state0->n_encode += s->n_encode;
        state0->n_decode += s->n_decode;
        state0->n_batchd += s->n_batchd;
        state0->n_prompt += s->n_prompt;
        // Freed as soon as it is merged; the null keeps the owner's destructor from freeing it a
        // second time.
        whisper_free_state(s);
        states[i] = nullptr;
    }
    // Chunks run side by side, so their summed times are divided by their number. With 100 from
    // earlier calls and 40 and 60 from two chunks, 200 becomes 100 + 100 / 2 = 150. The counters
    // and the batch and prompt times stay sums.
    for (int k = 0; k < 4; ++k) {
        *averaged[k] = earlier[k] + (*averaged[k] - earlier[k]) / n_processors;
    }

    WHISPER_LOG_WARN("\n");
    WHISPER_LOG_WARN("%s: the audio has been split into %d chunks at the following times:\n", fn, n_processors);
    for (int i = 0; i < n_processors - 1; ++i) {
        WHISPER_LOG_WARN("%s: split %d - %s\n", fn, i + 1,
                         to_timestamp((int64_t) (i + 1) * n_samples_per_processor / 160 + offset_t).c_str());
    }
    WHISPER_LOG_WARN("%s: the transcription quality may be degraded near these boundaries\n", fn);

    // The first failure in chunk order is returned, but only after merging, so the segments the
    // chunks did produce remain available.
    for (int r : results) {
        if (r < 0) {
            return r;
        }
    }
    return 0;
}

} // namespace

int whisper_full_parallel(whisper_context * ctx, whisper_full_params params, const float * samples, int n_samples,
                          int n_processors) {
    // By the time an exception arrives here, the owners inside have joined the threads and freed
    // the extra states.
    try {
        return full_parallel(ctx, params, samples, n_samples, n_processors);
    } catch (const std::exception & e) {
        WHISPER_LOG_ERROR("%s: failed to transcribe: %s\n", __func__, e.what());
        return -2;
    }
}
