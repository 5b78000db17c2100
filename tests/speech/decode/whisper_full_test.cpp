// The transcription driver through scripted decoders: the public logits-filter callback sets every
// step's logits from a script (everything else -inf), so the tiny random model decodes chosen
// token sequences through the real window loop, fallback, ranking, beam search and segments.
#include "decode/whisper-decode.h"
#include "graph/whisper-graph.h"
#include "failing-requests.h"
#include "whisper_fixture.h"

#include "test-sanitizers.h"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <new>
#include <numeric>
#include <system_error>
#include <thread>

namespace {

// Three text layers: two would make it a first-release distilled model, which forces no timestamps.
const tiny_whisper_file & driver_model() {
    static const tiny_whisper_file file = [] {
        tiny_whisper_config c;
        c.n_text_layer = 3;
        return tiny_whisper(c);
    }();
    return file;
}

using step_logits = std::vector<std::pair<whisper_token, float>>;

// The script: the logits of the next token from the tokens so far and the attempt (1 for the
// first temperature, counted by the first step of decoder 0).
struct script {
    std::function<step_logits(const std::vector<whisper_token> &, int attempt)> next;
    std::atomic<int> attempt{ 0 };

    static void filter(whisper_context *, whisper_state *, const whisper_token_data * tokens, int n_tokens,
                       float * logits, void * user_data) {
        script * self = static_cast<script *>(user_data);
        std::vector<whisper_token> so_far;
        for (int i = 0; i < n_tokens; ++i) {
            so_far.push_back(tokens[i].id);
        }
        if (n_tokens == 0) {
            self->attempt++;
        }
        const int n_vocab = 51865;
        std::fill(logits, logits + n_vocab, -INFINITY);
        for (const auto & l : self->next(so_far, self->attempt)) {
            logits[l.first] = l.second;
        }
    }
};

// One certain token per step.
step_logits sure(whisper_token id) {
    return { { id, 0.0f } };
}

class WhisperFull : public ::testing::Test {
protected:
    void SetUp() override {
        ctx = load_with_state(driver_model());
        ASSERT_TRUE(ctx);
        beg = whisper_token_beg(ctx.get());
        eot = whisper_token_eot(ctx.get());
        hi = id_of("hi");
        the = id_of("the");
        dog = id_of("dog");
    }
    whisper_token id_of(const char * text) {
        whisper_token id = -1;
        EXPECT_EQ(whisper_tokenize(ctx.get(), text, &id, 1), 1) << text;
        return id;
    }
    // Greedy English on two threads, with the script choosing every token.
    static whisper_full_params scripted(script & s, whisper_full_params p) {
        p.language = "en";
        p.n_threads = 2;
        p.logits_filter_callback = script::filter;
        p.logits_filter_callback_user_data = &s;
        return p;
    }
    // Runs the script over seconds of silence.
    int run(script & s, whisper_full_params p, double seconds = 2.0) {
        std::vector<float> audio((size_t) (seconds * 16000), 0.0f);
        return whisper_full(ctx.get(), scripted(s, p), audio.data(), (int) audio.size());
    }
    std::vector<whisper_token> segment_ids(int i) {
        std::vector<whisper_token> ids;
        for (int k = 0; k < whisper_full_n_tokens(ctx.get(), i); ++k) {
            ids.push_back(whisper_full_get_token_id(ctx.get(), i, k));
        }
        return ids;
    }
    whisper_state & state() { return *ctx->state; }
    // The script of one timed segment: "hi" from 0 to 1 s.
    std::function<step_logits(const std::vector<whisper_token> &, int)> one_timed_segment() {
        return [this](const std::vector<whisper_token> & t, int) {
            const whisper_token seq[] = { beg, hi, beg + 50, eot };
            return sure(seq[std::min<size_t>(t.size(), 3)]);
        };
    }
    // Greedy defaults with the script of one timed segment.
    whisper_full_params one_timed_segment_params(script & s) {
        s.next = one_timed_segment();
        return scripted(s, whisper_full_default_params(WHISPER_SAMPLING_GREEDY));
    }
    // The script of three words, "hi the dog", in one segment from 0 to 1.8 s.
    std::function<step_logits(const std::vector<whisper_token> &, int)> three_words() {
        const whisper_token space_the = id_of(" the"), space_dog = id_of(" dog");
        return [this, space_the, space_dog](const std::vector<whisper_token> & t, int) {
            const whisper_token seq[] = { beg, hi, space_the, space_dog, beg + 90, eot };
            return sure(seq[std::min<size_t>(t.size(), 5)]);
        };
    }

    whisper_context_ptr ctx;
    whisper_token beg = 0, eot = 0, hi = 0, the = 0, dog = 0;
};

TEST_F(WhisperFull, OneTimedSegment) {
    script s;
    s.next = one_timed_segment();
    log_capture log;
    ASSERT_EQ(run(s, whisper_full_default_params(WHISPER_SAMPLING_GREEDY)), 0) << log.all();
    ASSERT_EQ(whisper_full_n_segments(ctx.get()), 1);
    EXPECT_STREQ(whisper_full_get_segment_text(ctx.get(), 0), "hi");
    EXPECT_EQ(whisper_full_get_segment_t0(ctx.get(), 0), 0);
    EXPECT_EQ(whisper_full_get_segment_t1(ctx.get(), 0), 100);
    EXPECT_EQ(state().decoders[0].seek_delta, 100);
    EXPECT_EQ(state().n_fail_p, 0);
}

// Token timestamps keep the audio's energy, a buffer as large as the samples: when it cannot be had
// the call fails with -2 and a line instead of throwing through the C entry.
TEST_F(WhisperFull, TimestampEnergyWithoutMemoryFails) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "needs an operator new of its own, which AddressSanitizer keeps";
#else
    script s;
    whisper_full_params p = one_timed_segment_params(s);
    p.token_timestamps = true;
    std::vector<float> audio(32003, 0.0f);
    log_capture log;
    failing_requests::next_of_size = audio.size() * sizeof(float);
    EXPECT_EQ(whisper_full(ctx.get(), p, audio.data(), (int) audio.size()), -2);
    EXPECT_EQ(failing_requests::next_of_size.load(), 0u) << "no allocation of the energy's size";
    failing_requests::next_of_size = 0;
    EXPECT_TRUE(log.contains("whisper_full_with_state: failed to transcribe: std::bad_alloc")) << log.all();
    EXPECT_EQ(run(s, p), 0) << "the state works afterwards";
#endif
}

// The spectrogram's frame buffers, allocated by each of its threads: when one of them cannot be
// had the call fails with -2 and a line instead of ending the process from that thread.
TEST_F(WhisperFull, SpectrogramThreadWithoutMemoryFails) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "needs an operator new of its own, which AddressSanitizer keeps";
#else
    script s;
    whisper_full_params p = one_timed_segment_params(s);
    p.n_threads = 4;
    std::vector<float> audio(32003, 0.0f);
    log_capture log;
    failing_requests::next_of_size = 2 * 400 * sizeof(float); // a frame's transform output
    EXPECT_EQ(whisper_full(ctx.get(), p, audio.data(), (int) audio.size()), -2);
    EXPECT_EQ(failing_requests::next_of_size.load(), 0u) << "no allocation of a frame's transform size";
    failing_requests::next_of_size = 0;
    EXPECT_TRUE(log.has("whisper_full_with_state: failed to compute log mel spectrogram\n")) << log.all();
    EXPECT_EQ(run(s, p), 0) << "the state works afterwards";
#endif
}

// Every step's choice at log-probability -1.2 (three rivals at ln(2.32 / 3)) in the first attempt,
// certain ones after: the first temperature falls back, the second runs five decoders.
TEST_F(WhisperFull, LowLogProbabilityFallsBackToTheNextTemperature) {
    const float rival = std::log((std::exp(1.2f) - 1.0f) / 3.0f);
    script s;
    s.next = [&](const std::vector<whisper_token> & t, int attempt) {
        const whisper_token seq[] = { beg, hi, beg + 50, eot };
        const whisper_token want = seq[std::min<size_t>(t.size(), 3)];
        step_logits l = sure(want);
        if (attempt == 1 && t.size() < 3) {
            const whisper_token base = want == hi ? the : want + 1;
            for (int k = 0; k < 3; ++k) {
                l.push_back({ base + k, rival });
            }
        }
        return l;
    };
    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    ASSERT_EQ(run(s, p), 0);
    EXPECT_EQ(state().n_fail_p, 1);
    EXPECT_EQ(s.attempt, 2);
    for (int j = 0; j < 5; ++j) {
        EXPECT_FALSE(state().decoders[j].sequence.tokens.empty()) << j;
    }
    EXPECT_STREQ(whisper_full_get_segment_text(ctx.get(), 0), "hi");
}

// The timings split the call's time: sampling counts the filtering and choosing of tokens, not
// the decoder runs, which have their own timings. Timed apart, the parts cannot add up to more
// than the whole call.
TEST_F(WhisperFull, SampleTimeLeavesTheDecoderRunsToTheirOwnTimings) {
    script s;
    s.next = [&](const std::vector<whisper_token> & t, int) {
        return sure(t.size() < 24 ? hi : eot);
    };
    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    p.no_timestamps = true;
    const auto parts = [this] {
        const whisper_state & st = state();
        return st.t_mel_us + st.t_sample_us + st.t_encode_us + st.t_decode_us + st.t_batchd_us +
               st.t_prompt_us;
    };
    const int64_t parts_before = parts();
    const int64_t t_start_us = ggml_time_us();
    ASSERT_EQ(run(s, p), 0);
    const int64_t t_call_us = ggml_time_us() - t_start_us;
    ASSERT_EQ(whisper_full_n_tokens(ctx.get(), 0), 25);
    EXPECT_GT(state().t_sample_us, 0);
    EXPECT_LE(parts() - parts_before, t_call_us);
}

// 41 tokens of one text fail the entropy test at every temperature; the window is still emitted.
TEST_F(WhisperFull, RepetitionFailsEveryTemperatureButIsEmitted) {
    script s;
    s.next = [&](const std::vector<whisper_token> & t, int) { return sure(t.size() < 40 ? hi : eot); };
    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    p.no_timestamps = true;
    ASSERT_EQ(run(s, p), 0);
    EXPECT_EQ(state().n_fail_h, 1 + 5 * 5);
    EXPECT_EQ(state().n_fail_p, 5);
    ASSERT_EQ(whisper_full_n_segments(ctx.get()), 1);
    std::string forty;
    for (int i = 0; i < 40; ++i) {
        forty += "hi";
    }
    EXPECT_EQ(whisper_full_get_segment_text(ctx.get(), 0), forty);
    EXPECT_EQ(whisper_full_get_segment_t0(ctx.get(), 0), 0);
}

// At double speed the spectrogram already in the state is transcribed (samples are refused) and the
// segment times are doubled.
TEST_F(WhisperFull, DoubleSpeedDoublesTheTimesOfTheStoredSpectrogram) {
    std::vector<float> audio(2 * 16000, 0.0f);
    ASSERT_EQ(whisper_pcm_to_mel(ctx.get(), audio.data(), (int) audio.size(), 2), 0);
    script s;
    whisper_full_params p = one_timed_segment_params(s);
    p.double_speed = true;
    ASSERT_EQ(whisper_full(ctx.get(), p, nullptr, 0), 0);
    ASSERT_EQ(whisper_full_n_segments(ctx.get()), 1);
    EXPECT_EQ(whisper_full_get_segment_t0(ctx.get(), 0), 0);
    EXPECT_EQ(whisper_full_get_segment_t1(ctx.get(), 0), 200);
}

// With timestamps on, text that ends before any timestamp fails its decoder at every temperature
// while more than the window is left: the last attempt is emitted uncut (the end-of-text stays in
// its tokens) over the whole window. The 5 s after it end the audio, so there the same text is
// taken at once.
TEST_F(WhisperFull, EndWithoutATimestampFailsEveryTemperatureButIsEmitted) {
    script s;
    s.next = [&](const std::vector<whisper_token> & t, int) { return sure(t.empty() ? hi : eot); };
    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    ASSERT_EQ(run(s, p, 35.0), 0);
    EXPECT_EQ(state().n_fail_p, 5);
    EXPECT_EQ(s.attempt, 6 + 1);
    ASSERT_EQ(whisper_full_n_segments(ctx.get()), 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(segment_ids(i), (std::vector<whisper_token>{ hi, eot })) << i;
        EXPECT_STREQ(whisper_full_get_segment_text(ctx.get(), i), "hi") << i;
        EXPECT_EQ(whisper_full_get_segment_t0(ctx.get(), i), 3000 * i) << i;
        EXPECT_EQ(whisper_full_get_segment_t1(ctx.get(), i), 3000 * (i + 1)) << i;
    }
}

// A window without timestamps advances by 30 s, past the end of shorter audio: the progress that
// reports it is still a percentage, and the last report is the whole.
TEST_F(WhisperFull, ProgressStaysWithinAHundred) {
    for (const double seconds : { 2.0, 35.0 }) {
        SCOPED_TRACE(seconds == 2.0 ? "one short window" : "two windows");
        script s;
        s.next = [&](const std::vector<whisper_token> & t, int) { return sure(t.empty() ? hi : eot); };
        whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
        p.no_timestamps = true;
        std::vector<int> progress;
        p.progress_callback = [](whisper_context *, whisper_state *, int percent, void * user_data) {
            static_cast<std::vector<int> *>(user_data)->push_back(percent);
        };
        p.progress_callback_user_data = &progress;
        ASSERT_EQ(run(s, p, seconds), 0);
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.front(), 0);
        EXPECT_EQ(progress.back(), 100);
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
        EXPECT_EQ((int) progress.size(), seconds == 2.0 ? 2 : 3);
    }
}

TEST_F(WhisperFull, MaxTokensEndsTheWindow) {
    script s;
    s.next = [&](const std::vector<whisper_token> &, int) { return sure(hi); };
    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    p.no_timestamps = true;
    p.max_tokens = 10;
    ASSERT_EQ(run(s, p), 0);
    ASSERT_EQ(whisper_full_n_segments(ctx.get()), 1);
    EXPECT_EQ(whisper_full_n_tokens(ctx.get(), 0), 11);
}

// The script prefers what the timestamp rules forbid: a first timestamp past beg + 50, text after
// text and a timestamp, a timestamp before the last one. None of them is chosen.
TEST_F(WhisperFull, TimestampRulesOverruleTheScript) {
    script s;
    s.next = [&](const std::vector<whisper_token> & t, int) -> step_logits {
        switch (t.size()) {
            case 0: return { { beg + 80, 10.0f }, { beg + 5, 0.0f } };  // past the first limit
            case 1: return sure(hi);
            case 2: return sure(beg + 30);
            case 3: return { { dog, 10.0f }, { beg + 30, 0.0f } };     // text after text and a timestamp
            case 4: return sure(dog);
            case 5: return { { beg + 10, 10.0f }, { beg + 90, 0.0f } }; // back in time
            default: return sure(eot);
        }
    };
    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    ASSERT_EQ(run(s, p), 0);
    std::vector<whisper_token> chosen;
    for (const whisper_token_data & t : state().decoders[0].sequence.tokens) {
        chosen.push_back(t.id);
    }
    EXPECT_EQ(chosen, (std::vector<whisper_token>{ beg + 5, hi, beg + 30, beg + 30, dog, beg + 90 }));
    ASSERT_EQ(whisper_full_n_segments(ctx.get()), 2);
    EXPECT_STREQ(whisper_full_get_segment_text(ctx.get(), 0), "hi");
    EXPECT_EQ(whisper_full_get_segment_t0(ctx.get(), 0), 10);
    EXPECT_EQ(whisper_full_get_segment_t1(ctx.get(), 0), 60);
    EXPECT_STREQ(whisper_full_get_segment_text(ctx.get(), 1), "dog");
    EXPECT_EQ(whisper_full_get_segment_t1(ctx.get(), 1), 180);
}

// A grammar of the one text "hi the": the script prefers a token the grammar has no room for at
// every text step, and the penalty turns each choice. The second step tells whether the grammar
// advanced over "hi" (" the" then fits where "hi" does not); after the whole text, nothing more does,
// so the timestamp wins over "dog".
TEST_F(WhisperFull, GrammarPenaltyKeepsTheTextInTheLanguage) {
    const whisper_token space_the = id_of(" the");
    std::vector<whisper_grammar_element> root;
    for (const char ch : std::string("hi the")) {
        root.push_back({ WHISPER_GRETYPE_CHAR, (uint32_t) ch });
    }
    root.push_back({ WHISPER_GRETYPE_END, 0 });
    const whisper_grammar_element * rules[] = { root.data() };
    script s;
    s.next = [&](const std::vector<whisper_token> & t, int) -> step_logits {
        switch (t.size()) {
            case 0: return sure(beg);
            case 1: return { { dog, 1.0f }, { hi, 0.0f } };
            case 2: return { { hi, 1.0f }, { space_the, 0.0f }, { beg + 50, -1.0f } };
            case 3: return { { dog, 1.0f }, { beg + 50, 0.0f } };
            default: return sure(eot);
        }
    };
    for (const whisper_sampling_strategy strategy : { WHISPER_SAMPLING_GREEDY, WHISPER_SAMPLING_BEAM_SEARCH }) {
        SCOPED_TRACE(strategy);
        whisper_full_params p = whisper_full_default_params(strategy);
        p.temperature_increment = 0.0f; // the penalised steps must not fall back
        p.grammar_rules = rules;
        p.n_grammar_rules = 1;
        p.start_rule_index = 0;
        ASSERT_EQ(run(s, p), 0);
        ASSERT_EQ(whisper_full_n_segments(ctx.get()), 1);
        EXPECT_EQ(segment_ids(0), (std::vector<whisper_token>{ beg, hi, space_the, beg + 50 }));
        EXPECT_STREQ(whisper_full_get_segment_text(ctx.get(), 0), "hi the");

        // Without the grammar the script's favourites win.
        p.grammar_rules = nullptr;
        p.n_grammar_rules = 0;
        ASSERT_EQ(run(s, p), 0);
        ASSERT_GE(whisper_full_n_tokens(ctx.get(), 0), 3);
        EXPECT_EQ(segment_ids(0)[1], dog);
    }
}

// A grammar of one musical note, U+266A, which the vocabulary holds cut after two of its three
// bytes: that token fits (some completion is a note), the grammar carries the open character into
// the next step, where only the last byte completes it and "dog" breaks it.
TEST_F(WhisperFull, GrammarFollowsACharacterSplitAcrossTokens) {
    const whisper_token cut = id_of("\xe2\x99"), last_byte = 0xAA;
    const whisper_grammar_element root[] = { { WHISPER_GRETYPE_CHAR, 0x266A }, { WHISPER_GRETYPE_END, 0 } };
    const whisper_grammar_element * rules[] = { root };
    script s;
    s.next = [&](const std::vector<whisper_token> & t, int) -> step_logits {
        switch (t.size()) {
            case 0: return sure(beg);
            case 1: return { { dog, 1.0f }, { cut, 0.0f } };
            case 2: return { { dog, 1.0f }, { last_byte, 0.0f } };
            case 3: return { { dog, 1.0f }, { beg + 50, 0.0f } };
            default: return sure(eot);
        }
    };
    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    p.temperature_increment = 0.0f;
    p.grammar_rules = rules;
    p.n_grammar_rules = 1;
    ASSERT_EQ(run(s, p), 0);
    ASSERT_EQ(whisper_full_n_segments(ctx.get()), 1);
    EXPECT_EQ(segment_ids(0), (std::vector<whisper_token>{ beg, cut, last_byte, beg + 50 }));
    EXPECT_STREQ(whisper_full_get_segment_text(ctx.get(), 0), "\xe2\x99\xaa");
}

// A trap after the first token: 0.6 into a flat tail of ten tokens, 0.4 into a certain one. Greedy
// takes the trap, beam search the certain path.
TEST_F(WhisperFull, BeamSearchAvoidsTheTrapGreedyFallsIn) {
    // The certain path has the lower id, so the lower draws of the decoders take it.
    const whisper_token a = dog, b = the, c = hi;
    script s;
    s.next = [&](const std::vector<whisper_token> & t, int) -> step_logits {
        if (t.empty()) {
            return sure(beg);
        }
        if (t.size() == 1) {
            return { { a, std::log(0.6f) }, { b, std::log(0.4f) } };
        }
        const bool trapped = t[1] == a;
        if (t.size() < 5 && (trapped || t.size() < 3)) {
            if (!trapped) {
                return sure(c);
            }
            step_logits flat;
            for (int k = 0; k < 10; ++k) {
                flat.push_back({ 300 + k, 0.0f });
            }
            return flat;
        }
        return t.back() >= beg ? sure(eot) : sure(beg + 50);
    };
    whisper_full_params greedy = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    greedy.temperature_increment = 0.0f; // the trap's low log-probability must not fall back
    ASSERT_EQ(run(s, greedy), 0);
    ASSERT_EQ(whisper_full_n_segments(ctx.get()), 1);
    EXPECT_EQ(segment_ids(0)[1], a);

    whisper_full_params beam = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
    beam.temperature_increment = 0.0f;
    ASSERT_EQ(run(s, beam), 0);
    ASSERT_EQ(whisper_full_n_segments(ctx.get()), 1);
    const std::vector<whisper_token> ids = segment_ids(0);
    ASSERT_GE(ids.size(), 3u);
    EXPECT_EQ(ids[1], b);
    EXPECT_EQ(ids[2], c);
}

// Two beams: a short one (3 tokens, log-probability -0.69) and a long one (9 tokens, -1.58). The
// average ranks the long one first; the length penalty 1.0 divides by (5 + length) / 6 instead,
// which ranks the short one first.
TEST_F(WhisperFull, LengthPenaltyRanksByItsOwnDivisor) {
    script s;
    s.next = [&](const std::vector<whisper_token> & t, int) -> step_logits {
        if (t.empty()) {
            return sure(beg);
        }
        if (t.size() == 1) {
            return { { hi, 0.0f }, { dog, 0.0f } };
        }
        if (t[1] == hi) {
            return sure(t.back() == hi ? beg + 50 : eot);
        }
        if (t.size() == 2) {
            // "the" at p = 0.41, ahead of ten others
            step_logits l = { { the, 0.0f } };
            for (int k = 0; k < 10; ++k) {
                l.push_back({ 300 + k, -1.94f });
            }
            return l;
        }
        return sure(t.size() < 8 ? the : t.size() == 8 ? beg + 50 : eot);
    };
    const struct {
        float         length_penalty;
        whisper_token first_text;
        size_t        n_tokens;
    } rows[] = { { -1.0f, dog, 9 }, { 1.0f, hi, 3 } };
    for (const auto & row : rows) {
        SCOPED_TRACE(row.length_penalty);
        whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
        p.beam_search.beam_size = 2;
        p.temperature_increment = 0.0f;
        p.length_penalty = row.length_penalty;
        ASSERT_EQ(run(s, p), 0);
        ASSERT_EQ(whisper_full_n_segments(ctx.get()), 1);
        const std::vector<whisper_token> ids = segment_ids(0);
        ASSERT_GE(ids.size(), 2u);
        EXPECT_EQ(ids[1], row.first_text);
        EXPECT_EQ(ids.size(), row.n_tokens);
    }
}

// Best-of sampling: the five decoders of a sampled attempt draw from one distribution (flat over
// ten tokens) with generators of their own, so they do not all take the same token; decoders 1 to 4
// start afresh on every call, so a second call draws the same tokens for them.
TEST_F(WhisperFull, BestOfDecodersDrawIndependently) {
    script s;
    s.next = [&](const std::vector<whisper_token> & t, int) -> step_logits {
        if (!t.empty()) {
            return sure(eot);
        }
        step_logits flat;
        for (int k = 0; k < 10; ++k) {
            flat.push_back({ 300 + k, 0.0f });
        }
        return flat;
    };
    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    p.no_timestamps = true;
    p.temperature = 0.5f;
    p.temperature_increment = 0.0f;
    const auto first_tokens = [&] {
        std::vector<whisper_token> ids;
        for (int j = 0; j < 5; ++j) {
            const std::vector<whisper_token_data> & t = state().decoders[j].sequence.tokens;
            ids.push_back(t.empty() ? -1 : t[0].id);
        }
        return ids;
    };
    ASSERT_EQ(run(s, p), 0);
    const std::vector<whisper_token> first = first_tokens();
    std::vector<whisper_token> distinct = first;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    EXPECT_GE(distinct.size(), 3u) << "decoders drawing in step";
    EXPECT_EQ(std::count(first.begin(), first.end(), -1), 0);

    ASSERT_EQ(run(s, p), 0);
    const std::vector<whisper_token> again = first_tokens();
    EXPECT_EQ(std::vector<whisper_token>(again.begin() + 1, again.end()),
              std::vector<whisper_token>(first.begin() + 1, first.end()));
}

TEST_F(WhisperFull, InvalidParametersAreRefused) {
    script s;
    s.next = [&](const std::vector<whisper_token> &, int) { return sure(eot); };
    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    log_capture log;
    p.suppress_regex = "([";
    EXPECT_EQ(run(s, p), WHISPER_ERR_INVALID_PARAMS);
    p.suppress_regex = nullptr;
    p.offset_ms = -10;
    EXPECT_EQ(run(s, p), WHISPER_ERR_INVALID_PARAMS);
    p.offset_ms = 0;
    // A rule that names a rule the grammar does not have.
    const whisper_grammar_element dangling[] = { { WHISPER_GRETYPE_RULE_REF, 1 }, { WHISPER_GRETYPE_END, 0 } };
    const whisper_grammar_element * rules[] = { dangling };
    p.grammar_rules = rules;
    p.n_grammar_rules = 1;
    EXPECT_EQ(run(s, p), WHISPER_ERR_INVALID_PARAMS);
    EXPECT_TRUE(log.has("whisper_full_with_state: invalid grammar\n"));
    p.grammar_rules = nullptr;
    p.n_grammar_rules = 0;
    // Samples at double speed have no spectrogram.
    p.double_speed = true;
    EXPECT_EQ(run(s, p), -1);
    EXPECT_TRUE(log.has("whisper_full_with_state: failed to compute log mel spectrogram\n"));
    p.double_speed = false;
    p.greedy.best_of = 9;
    p.temperature = 0.5f;
    EXPECT_EQ(run(s, p), -4);
    EXPECT_TRUE(log.has("whisper_full_with_state: too many decoders requested (9), max = 8\n"));
    p.greedy.best_of = 5;
    p.audio_ctx = 1501;
    EXPECT_EQ(run(s, p), -5);
    p.audio_ctx = 0;
    EXPECT_EQ(run(s, p, 0.5), 0);
    EXPECT_TRUE(log.contains("input is too short - 490 ms < 1000 ms"));
    // A start temperature past 1 still decodes once.
    p.temperature = 1.5f;
    s.next = one_timed_segment();
    EXPECT_EQ(run(s, p), 0);
    EXPECT_EQ(whisper_full_n_segments(ctx.get()), 1);
}

// The abort callback is asked once after each run of the window's encoder, its prompt and its
// token steps: an abort on each of them fails the call with its own code.
TEST_F(WhisperFull, AbortFailsTheRunThatAskedForIt) {
    script s;
    s.next = one_timed_segment();
    struct abort_at {
        int call;
        int calls = 0;
    };
    const struct {
        int call;
        int code;
    } rows[] = { { 1, -6 }, { 2, -7 }, { 3, -8 } };
    for (const auto & row : rows) {
        SCOPED_TRACE(row.call);
        abort_at a{ row.call };
        whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
        p.abort_callback = [](void * user_data) {
            abort_at * self = static_cast<abort_at *>(user_data);
            return ++self->calls == self->call;
        };
        p.abort_callback_user_data = &a;
        log_capture log;
        EXPECT_EQ(run(s, p), row.code);
        EXPECT_EQ(a.calls, row.call);
        EXPECT_TRUE(log.has(row.code == -6 ? "whisper_full_with_state: failed to encode\n"
                                           : "whisper_full_with_state: failed to decode\n"))
            << log.all();
        EXPECT_EQ(whisper_full_n_segments(ctx.get()), 0);
    }
}

// The new-segment callback hears of every segment as it is emitted; an encoder-begin callback that
// says no stops the run before the window, with success and no segments.
TEST_F(WhisperFull, SegmentAndEncoderBeginCallbacks) {
    script s;
    s.next = [&](const std::vector<whisper_token> & t, int) {
        const whisper_token seq[] = { beg, hi, beg + 50, beg + 50, dog, beg + 100, eot };
        return sure(seq[std::min<size_t>(t.size(), 6)]);
    };
    struct heard {
        std::vector<int> counts;
        std::vector<int> totals;
        int              begins = 0;
        bool             go_on = true;
    } h;
    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    p.new_segment_callback = [](whisper_context * c, whisper_state *, int n_new, void * user_data) {
        static_cast<heard *>(user_data)->counts.push_back(n_new);
        static_cast<heard *>(user_data)->totals.push_back(whisper_full_n_segments(c));
    };
    p.new_segment_callback_user_data = &h;
    p.encoder_begin_callback = [](whisper_context *, whisper_state *, void * user_data) {
        heard * self = static_cast<heard *>(user_data);
        self->begins++;
        return self->go_on;
    };
    p.encoder_begin_callback_user_data = &h;
    ASSERT_EQ(run(s, p, 5.0), 0);
    // Two windows (the first ends at 2 s of 5) of two segments each.
    EXPECT_EQ(h.begins, 2);
    EXPECT_EQ(h.counts, (std::vector<int>{ 1, 1, 1, 1 }));
    EXPECT_EQ(h.totals, (std::vector<int>{ 1, 2, 3, 4 }));

    h = heard();
    h.go_on = false;
    log_capture log;
    ASSERT_EQ(run(s, p, 5.0), 0);
    EXPECT_EQ(h.begins, 1);
    EXPECT_TRUE(h.counts.empty());
    EXPECT_EQ(whisper_full_n_segments(ctx.get()), 0);
    EXPECT_TRUE(log.has("whisper_full_with_state: encoder_begin_callback returned false - aborting\n"));
}

// A call refused for its audio context leaves the state's previous text as it was, with or without
// context: the next call decodes after the same text as on a state that never saw the refused one.
TEST_F(WhisperFull, RefusedAudioContextKeepsThePreviousText) {
    script s;
    s.next = one_timed_segment();
    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    p.no_context = false;
    p.initial_prompt = "the dog";
    const auto twice = [&](bool is_refused_between) {
        whisper_full_params ok = p;
        EXPECT_EQ(run(s, ok), 0);
        if (is_refused_between) {
            const std::vector<whisper_token> past = state().prompt_past;
            for (const bool no_context : { false, true }) {
                whisper_full_params refused = p;
                refused.no_context = no_context;
                refused.audio_ctx = whisper_n_audio_ctx(ctx.get()) + 1;
                EXPECT_EQ(run(s, refused), -5);
                EXPECT_EQ(state().prompt_past, past) << "no_context " << no_context;
            }
        }
        EXPECT_EQ(run(s, ok), 0);
        return state().prompt_past;
    };
    const std::vector<whisper_token> after_refusals = twice(true);
    ctx = load_with_state(driver_model());
    ASSERT_TRUE(ctx);
    EXPECT_EQ(after_refusals, twice(false));
}

// An initial prompt of more tokens than the first buffer holds is tokenised again into a larger one:
// the window decodes its tail (half the text context) as the previous text, which stays at the
// front of the state's next prompt.
TEST_F(WhisperFull, LongInitialPromptIsTokenisedWhole) {
    const whisper_token space_hi = id_of(" hi"), space_the = id_of(" the");
    std::string prompt = "hi";
    for (int i = 0; i < 1100; ++i) {
        prompt += " hi";
    }
    prompt += " the";
    script s;
    s.next = one_timed_segment();
    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    p.initial_prompt = prompt.c_str();
    log_capture log;
    ASSERT_EQ(run(s, p), 0);
    EXPECT_TRUE(log.has("whisper_tokenize: too many resulting tokens: 1102 (max 1024)\n")) << log.all();
    const size_t n_prev = whisper_n_text_ctx(ctx.get()) / 2;
    const std::vector<whisper_token> & past = state().prompt_past;
    ASSERT_EQ(past.size(), n_prev + 3); // then the window's "hi" between its timestamps
    EXPECT_EQ(std::vector<whisper_token>(past.begin(), past.begin() + n_prev - 1),
              std::vector<whisper_token>(n_prev - 1, space_hi));
    EXPECT_EQ(past[n_prev - 1], space_the);
    EXPECT_EQ(std::vector<whisper_token>(past.begin() + n_prev, past.end()),
              (std::vector<whisper_token>{ beg, hi, beg + 50 }));
}

// With token timestamps and a maximum length the window's segment is split as it is emitted, and
// the new-segment callback is told how many pieces it became.
TEST_F(WhisperFull, MaxLenSplitsTheEmittedSegment) {
    script s;
    s.next = three_words();
    std::vector<int> heard;
    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    p.token_timestamps = true;
    p.max_len = 4;
    p.new_segment_callback = [](whisper_context *, whisper_state *, int n_new, void * user_data) {
        static_cast<std::vector<int> *>(user_data)->push_back(n_new);
    };
    p.new_segment_callback_user_data = &heard;
    ASSERT_EQ(run(s, p), 0);
    const int n = whisper_full_n_segments(ctx.get());
    ASSERT_EQ(n, 3);
    EXPECT_EQ(heard, std::vector<int>{ n });
    EXPECT_STREQ(whisper_full_get_segment_text(ctx.get(), 0), "hi");
    EXPECT_STREQ(whisper_full_get_segment_text(ctx.get(), 1), " the");
    EXPECT_STREQ(whisper_full_get_segment_text(ctx.get(), 2), " dog");
    EXPECT_EQ(whisper_full_get_segment_t0(ctx.get(), 0), 0);
    EXPECT_EQ(whisper_full_get_segment_t1(ctx.get(), n - 1), 180);
    for (int i = 1; i < n; ++i) {
        EXPECT_EQ(whisper_full_get_segment_t0(ctx.get(), i), whisper_full_get_segment_t1(ctx.get(), i - 1)) << i;
    }
}

// A new spectrogram, however it comes, leaves no energy of the audio before it: a transcription
// of it without samples gives the token times a state that never heard that audio gives, instead
// of timing its tokens by the earlier audio's energy.
struct spectrogram_swap_case {
    const char * name;
    std::function<void(whisper_context *, const std::vector<float> &)> swap;
};
TEST_ROW_NAME(spectrogram_swap_case, name)

class WhisperFullSpectrogramSwap : public WhisperFull, public ::testing::WithParamInterface<spectrogram_swap_case> {
protected:
    std::vector<std::pair<int64_t, int64_t>> token_times(whisper_context * c) {
        std::vector<std::pair<int64_t, int64_t>> times;
        for (int i = 0; i < whisper_full_n_segments(c); ++i) {
            for (int k = 0; k < whisper_full_n_tokens(c, i); ++k) {
                const whisper_token_data t = whisper_full_get_token_data(c, i, k);
                times.emplace_back(t.t0, t.t1);
            }
        }
        return times;
    }
};

TEST_P(WhisperFullSpectrogramSwap, LeavesNoEnergyOfTheEarlierAudio) {
    script s;
    s.next = three_words();
    whisper_full_params p = scripted(s, whisper_full_default_params(WHISPER_SAMPLING_GREEDY));
    p.token_timestamps = true;
    // Two seconds each: a burst in the first second of the earlier audio, in the second of the new.
    std::vector<float> earlier(32000, 0.0f), later(32000, 0.0f);
    std::fill(earlier.begin(), earlier.begin() + 16000, 0.8f);
    std::fill(later.begin() + 16000, later.end(), 0.8f);
    log_capture log;
    ASSERT_EQ(whisper_full(ctx.get(), p, earlier.data(), (int) earlier.size()), 0) << log.all();
    ASSERT_EQ(state().energy.size(), earlier.size());

    GetParam().swap(ctx.get(), later);
    EXPECT_TRUE(state().energy.empty());
    ASSERT_EQ(whisper_full(ctx.get(), p, nullptr, 0), 0) << log.all();

    whisper_context_ptr fresh = load_with_state(driver_model());
    ASSERT_TRUE(fresh);
    GetParam().swap(fresh.get(), later);
    ASSERT_EQ(whisper_full(fresh.get(), p, nullptr, 0), 0) << log.all();
    ASSERT_GT(whisper_full_n_segments(fresh.get()), 0);
    EXPECT_EQ(token_times(ctx.get()), token_times(fresh.get()));
}

INSTANTIATE_TEST_SUITE_P(
    Swaps, WhisperFullSpectrogramSwap,
    ::testing::Values(
        spectrogram_swap_case{ "transcription_without_timestamps",
                               [](whisper_context * c, const std::vector<float> & audio) {
                                   whisper_full_params q = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
                                   q.language = "en";
                                   q.max_tokens = 1;
                                   ASSERT_EQ(whisper_full(c, q, audio.data(), (int) audio.size()), 0);
                               } },
        spectrogram_swap_case{ "spectrogram_of_samples",
                               [](whisper_context * c, const std::vector<float> & audio) {
                                   ASSERT_EQ(whisper_pcm_to_mel(c, audio.data(), (int) audio.size(), 1), 0);
                               } },
        spectrogram_swap_case{ "spectrogram_given",
                               [](whisper_context * c, const std::vector<float> & audio) {
                                   whisper_state_ptr side(whisper_init_state(c));
                                   ASSERT_TRUE(side);
                                   ASSERT_EQ(whisper_pcm_to_mel_with_state(c, side.get(), audio.data(),
                                                                           (int) audio.size(), 1),
                                             0);
                                   const whisper_mel & mel = side->mel;
                                   ASSERT_EQ(whisper_set_mel(c, mel.data.data(), mel.n_len, mel.n_mel), 0);
                               } }),
    test_names::param_name);

// How a window's tokens become segments: timestamps cut the text unless single_segment is set
// (then the window is one segment up to seek + seek_delta, which it sets to 30 s), and special
// texts join a segment's text only with print_special. The script: "hi" from 0 to 1 s, "the" to
// 1.8 s, in three seconds of audio, whose last 1.2 s the script starts again in a second window.
struct segment_output_case {
    const char * name;
    bool single_segment;
    bool print_special;
    struct segment {
        int64_t t0, t1;
        const char * text;
        int n_tokens;
    };
    std::vector<segment> segments;
};
TEST_ROW_NAME(segment_output_case, name)

class WhisperFullSegmentOutput : public WhisperFull,
                                 public ::testing::WithParamInterface<segment_output_case> {};

TEST_P(WhisperFullSegmentOutput, FollowsTheFlags) {
    const segment_output_case & c = GetParam();
    script s;
    s.next = [this](const std::vector<whisper_token> & t, int) {
        const whisper_token seq[] = { beg, hi, beg + 50, beg + 50, the, beg + 90, eot };
        return sure(seq[std::min<size_t>(t.size(), 6)]);
    };
    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    p.single_segment = c.single_segment;
    p.print_special = c.print_special;
    log_capture log;
    ASSERT_EQ(run(s, p, 3.0), 0) << log.all();
    ASSERT_EQ(whisper_full_n_segments(ctx.get()), (int) c.segments.size());
    for (size_t i = 0; i < c.segments.size(); ++i) {
        SCOPED_TRACE(i);
        const int k = (int) i;
        EXPECT_EQ(whisper_full_get_segment_t0(ctx.get(), k), c.segments[i].t0);
        EXPECT_EQ(whisper_full_get_segment_t1(ctx.get(), k), c.segments[i].t1);
        EXPECT_STREQ(whisper_full_get_segment_text(ctx.get(), k), c.segments[i].text);
        EXPECT_EQ(whisper_full_n_tokens(ctx.get(), k), c.segments[i].n_tokens);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Flags, WhisperFullSegmentOutput,
    ::testing::Values(
        segment_output_case{ "timestamps_cut",
                             false,
                             false,
                             { { 0, 100, "hi", 3 },
                               { 100, 180, "the", 2 },
                               { 180, 280, "hi", 3 } } },
        segment_output_case{ "single_segment", true, false, { { 0, 3000, "hithe", 7 } } },
        segment_output_case{ "print_special",
                             false,
                             true,
                             { { 0, 100, "[_BEG_]hi[_TT_50]", 3 },
                               { 100, 180, "the[_TT_90]", 2 },
                               { 180, 280, "[_BEG_]hi[_TT_50]", 3 } } }),
    test_names::param_name);

// A speaker-turn token marks its own segment's turn (and is no text) only with speaker-turn
// detection; the script, which runs after the filter's masks, chooses it either way.
TEST_F(WhisperFull, SpeakerTurnMarksItsSegment) {
    const whisper_token solm = whisper_token_solm(ctx.get());
    script s;
    s.next = [&](const std::vector<whisper_token> & t, int) -> step_logits {
        if (t.empty()) {
            return sure(beg);
        }
        const whisper_token last = t.back(), before = t.size() > 1 ? t[t.size() - 2] : -1;
        if (last == beg) return sure(hi);
        if (last == hi) return { { solm, 1.0f }, { beg + 50, 0.0f } };
        if (last == solm) return sure(beg + 50);
        if (last == beg + 50) return sure(before == beg + 50 ? dog : beg + 50);
        if (last == dog) return sure(beg + 100);
        return sure(eot);
    };
    for (const bool detect : { true, false }) {
        SCOPED_TRACE(detect);
        whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
        p.speaker_turn_detection = detect;
        ASSERT_EQ(run(s, p, 3.0), 0);
        ASSERT_EQ(whisper_full_n_segments(ctx.get()), 2);
        EXPECT_STREQ(whisper_full_get_segment_text(ctx.get(), 0), "hi");
        EXPECT_EQ(whisper_full_get_segment_speaker_turn_next(ctx.get(), 0), detect);
        EXPECT_FALSE(whisper_full_get_segment_speaker_turn_next(ctx.get(), 1));
        EXPECT_EQ(segment_ids(0), (std::vector<whisper_token>{ beg, hi, solm, beg + 50 }));
    }
}

// Prompt tokens join the state's previous text, which the next call with no_context unset decodes
// again: an id outside the model's vocabulary is refused before the state changes, so that call
// still transcribes.
TEST_F(WhisperFull, PromptIdsOutsideTheVocabularyAreRefused) {
    script s;
    s.next = one_timed_segment();
    const int n_vocab = whisper_model_n_vocab(ctx.get());
    for (const whisper_token id : { -1, n_vocab, 1 << 30 }) {
        SCOPED_TRACE(id);
        whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
        p.no_context = false;
        const whisper_token prompt[] = { hi, id };
        p.prompt_tokens = prompt;
        p.prompt_token_count = 2;
        log_capture log;
        EXPECT_EQ(run(s, p), WHISPER_ERR_INVALID_PARAMS);
        EXPECT_TRUE(log.has("whisper_full_with_state: prompt token 1 has id " + std::to_string(id) +
                            ", outside the vocabulary of " + std::to_string(n_vocab) + "\n"))
            << log.all();
        p.prompt_tokens = nullptr;
        p.prompt_token_count = 0;
        EXPECT_EQ(run(s, p), 0) << log.all();
        EXPECT_EQ(whisper_full_n_segments(ctx.get()), 1);
    }
}

// A strategy other than greedy and beam search chooses no token, and the next step would feed the
// last token of an empty sequence to the decoder: such a value is refused before decoding.
TEST_F(WhisperFull, UnknownStrategiesAreRefused) {
    script s;
    s.next = [&](const std::vector<whisper_token> &, int) { return sure(eot); };
    for (const int strategy : { 2, -1 }) {
        SCOPED_TRACE(strategy);
        whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
        p.strategy = static_cast<whisper_sampling_strategy>(strategy);
        log_capture log;
        EXPECT_EQ(run(s, p), WHISPER_ERR_INVALID_PARAMS);
        EXPECT_TRUE(log.has("whisper_full_with_state: strategy " + std::to_string(strategy) +
                            " is neither greedy nor beam search\n"))
            << log.all();
        EXPECT_EQ(whisper_full_n_segments(ctx.get()), 0);
    }
}

// Temperature steps that cannot raise the temperature (too small for its precision, or a start at
// minus infinity) are refused instead of listing it without end.
struct stalled_temperature_case {
    const char * name;
    float        temperature;
    float        increment;
};
TEST_ROW_NAME(stalled_temperature_case, name)

class WhisperFullStalledTemperature : public ::testing::TestWithParam<stalled_temperature_case> {};

TEST_P(WhisperFullStalledTemperature, IsRefused) {
    const stalled_temperature_case & c = GetParam();
    log_capture log;
    whisper_context_ptr ctx = load_with_state(driver_model());
    ASSERT_TRUE(ctx) << log.all();
    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    p.language = "en";
    p.n_threads = 2;
    p.temperature = c.temperature;
    p.temperature_increment = c.increment;
    std::vector<float> audio(32000, 0.0f);
    EXPECT_EQ(whisper_full(ctx.get(), p, audio.data(), (int) audio.size()), WHISPER_ERR_INVALID_PARAMS);
    EXPECT_TRUE(log.contains("whisper_full_with_state: temperature_increment")) << log.all();
    EXPECT_EQ(whisper_full_n_segments(ctx.get()), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, WhisperFullStalledTemperature,
    ::testing::Values(stalled_temperature_case{ "half_by_1e_minus_9", 0.5f, 1e-9f },
                      stalled_temperature_case{ "zero_by_smallest_float", 0.0f, 1e-45f },
                      stalled_temperature_case{ "minus_infinity_by_0p2", -INFINITY, 0.2f }),
    test_names::param_name);

// Alignment timestamps over 12 s with an audio context of 500 positions (the model's or the
// parameter's): a window without timestamps advances 30 s, but only its 1000 frames are aligned.
struct short_audio_case {
    const char * name;
    int32_t      n_audio_ctx; // the model's
    int          audio_ctx;   // the parameter
};
TEST_ROW_NAME(short_audio_case, name)

class WhisperFullShortAudio : public ::testing::TestWithParam<short_audio_case> {};

TEST_P(WhisperFullShortAudio, AlignsOnlyTheFramesTheEncoderSaw) {
    const short_audio_case & c = GetParam();
    tiny_whisper_config config;
    config.n_text_layer = 3;
    config.n_audio_ctx = c.n_audio_ctx;
    whisper_context_params cp = test_context_params();
    cp.dtw_token_timestamps = true;
    cp.dtw_aheads_preset = WHISPER_AHEADS_N_TOP;
    cp.dtw_n_top = 1;
    log_capture log;
    whisper_context_ptr ctx = load_with_state(tiny_whisper(config), cp);
    ASSERT_TRUE(ctx) << log.all();
    whisper_token hi = -1;
    ASSERT_EQ(whisper_tokenize(ctx.get(), "hi", &hi, 1), 1);
    const whisper_token eot = whisper_token_eot(ctx.get());
    script s;
    s.next = [&](const std::vector<whisper_token> & t, int) { return sure(t.size() < 2 ? hi : eot); };
    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    p.language = "en";
    p.n_threads = 2;
    p.no_timestamps = true;
    p.audio_ctx = c.audio_ctx;
    p.logits_filter_callback = script::filter;
    p.logits_filter_callback_user_data = &s;
    std::vector<float> audio(12 * 16000, 0.0f);
    ASSERT_EQ(whisper_full(ctx.get(), p, audio.data(), (int) audio.size()), 0) << log.all();
    ASSERT_EQ(whisper_full_n_segments(ctx.get()), 1);
    ASSERT_EQ(whisper_full_n_tokens(ctx.get(), 0), 3);
    for (int k = 0; k < 2; ++k) {
        const whisper_token_data d = whisper_full_get_token_data(ctx.get(), 0, k);
        EXPECT_EQ(d.id, hi) << k;
        EXPECT_GE(d.t_dtw, 0) << k;
        EXPECT_LE(d.t_dtw, 1000) << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Contexts, WhisperFullShortAudio,
                         ::testing::Values(short_audio_case{ "model_of_500", 500, 0 },
                                           short_audio_case{ "parameter_of_500", 1500, 500 }),
                         test_names::param_name);

// Text contexts too small for the window's prompt: the task tokens with no-timestamps (4 in 3), the
// previous text, its marker and the task tokens (1 + 3 + 3 in 6). The window is refused before the
// batch is filled.
struct small_text_case {
    const char * name;
    int32_t      n_text_ctx;
    bool         no_timestamps;
    const char * initial_prompt;
    const char * message;
};
TEST_ROW_NAME(small_text_case, name)

class WhisperFullSmallText : public ::testing::TestWithParam<small_text_case> {};

TEST_P(WhisperFullSmallText, PromptPastTheTextContextIsRefused) {
    const small_text_case & c = GetParam();
    tiny_whisper_config config;
    config.n_text_layer = 3;
    config.n_text_ctx = c.n_text_ctx;
    log_capture log;
    whisper_context_ptr ctx = load_with_state(tiny_whisper(config));
    ASSERT_TRUE(ctx) << log.all();
    ASSERT_EQ(ctx->state->batch.capacity(), c.n_text_ctx);
    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    p.language = "en";
    p.n_threads = 2;
    p.no_timestamps = c.no_timestamps;
    p.initial_prompt = c.initial_prompt;
    std::vector<float> audio(32000, 0.0f);
    EXPECT_EQ(whisper_full(ctx.get(), p, audio.data(), (int) audio.size()), -7);
    EXPECT_TRUE(log.has(c.message)) << log.all();
    EXPECT_LE(ctx->state->batch.n_tokens, c.n_text_ctx);
    EXPECT_EQ(whisper_full_n_segments(ctx.get()), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Models, WhisperFullSmallText,
    ::testing::Values(small_text_case{ "three_cells_no_timestamps", 3, true, nullptr,
                                       "whisper_full_with_state: a prompt of 4 tokens does not fit the text "
                                       "context of 3\n" },
                      small_text_case{ "six_cells_previous_text", 6, false, " hi the dog",
                                       "whisper_full_with_state: a prompt of 7 tokens does not fit the text "
                                       "context of 6\n" }),
    test_names::param_name);

// A window decodes up to n_text_ctx / 2 - 4 tokens whatever the prompt before them: with a text
// context of 32 that is 12, also after the longest prompt (the marker, 16 tokens of previous text
// and the four task tokens), where the twelfth token still has position 31 to come from.
TEST(WhisperFullTextContext, LongPromptKeepsEveryTokenStep) {
    tiny_whisper_config config;
    config.n_text_layer = 3;
    config.n_text_ctx = 32;
    log_capture log;
    whisper_context_ptr ctx = load_with_state(tiny_whisper(config));
    ASSERT_TRUE(ctx) << log.all();
    whisper_token hi = -1;
    ASSERT_EQ(whisper_tokenize(ctx.get(), "hi", &hi, 1), 1);
    const whisper_token eot = whisper_token_eot(ctx.get());
    script s;
    s.next = [&](const std::vector<whisper_token> & t, int) { return sure(t.size() < 11 ? hi : eot); };
    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    p.language = "en";
    p.n_threads = 2;
    p.no_timestamps = true;
    const std::vector<whisper_token> prompt(16, hi);
    p.prompt_tokens = prompt.data();
    p.prompt_token_count = (int) prompt.size();
    p.logits_filter_callback = script::filter;
    p.logits_filter_callback_user_data = &s;
    std::vector<float> audio(32000, 0.0f);
    ASSERT_EQ(whisper_full(ctx.get(), p, audio.data(), (int) audio.size()), 0) << log.all();
    EXPECT_EQ(ctx->state->n_fail_p, 0);
    ASSERT_EQ(whisper_full_n_segments(ctx.get()), 1);
    EXPECT_EQ(whisper_full_n_tokens(ctx.get(), 0), 12);
    EXPECT_EQ(whisper_full_get_token_id(ctx.get(), 0, 11), eot);
}

// The batch takes no more tokens than its arrays hold and is left as it was when refused.
TEST(WhisperBatch, PrepareRefusesMoreTokensThanItHolds) {
    whisper_batch batch;
    batch.resize(3);
    const whisper_token ids[] = { 7, 8, 9, 10 };
    ASSERT_TRUE(whisper_batch_prepare(batch, ids, 3, 5));
    EXPECT_EQ(batch.n_tokens, 3);
    EXPECT_EQ(batch.pos[2], 7);
    EXPECT_FALSE(whisper_batch_prepare(batch, ids, 4, 0));
    EXPECT_FALSE(whisper_batch_prepare(batch, ids, -1, 0));
    EXPECT_EQ(batch.n_tokens, 3);
    EXPECT_EQ(batch.token, (std::vector<whisper_token>{ 7, 8, 9 }));
    EXPECT_EQ(batch.pos[0], 5);
}

TEST(WhisperSegments, TimestampTexts) {
    EXPECT_EQ(to_timestamp(0), "00:00:00.000");
    EXPECT_EQ(to_timestamp(6123, true), "00:01:01,230");
    EXPECT_EQ(to_timestamp(360000), "01:00:00.000");
}

TEST(WhisperSegments, LongSegmentSplitsByTokenTimes) {
    tiny_whisper_config c;
    c.n_audio_ctx = 64;
    c.n_text_ctx = 32;
    c.write_tensors = false;
    c.tokens = { " hello", " world", " again", "x" };
    whisper_context_ptr ctx = load_no_state(tiny_whisper(c));
    ASSERT_TRUE(ctx);
    whisper_state state;
    const auto segment = [](std::vector<whisper_token> ids) {
        whisper_segment seg;
        seg.t0 = 0;
        seg.t1 = 300;
        for (size_t i = 0; i < ids.size(); ++i) {
            whisper_token_data t = {};
            t.id = ids[i];
            t.t0 = 100 * (int64_t) i;
            seg.tokens.push_back(t);
        }
        return seg;
    };
    state.result_all = { segment({ 0, 1, 2 }) };
    ASSERT_EQ(whisper_split_long_segment(*ctx, state, 10, false), 3);
    ASSERT_EQ(state.result_all.size(), 3u);
    EXPECT_EQ(state.result_all[0].text, " hello");
    EXPECT_EQ(state.result_all[0].t1, 100);
    EXPECT_EQ(state.result_all[1].text, " world");
    EXPECT_EQ(state.result_all[1].t0, 100);
    EXPECT_EQ(state.result_all[2].text, " again");
    EXPECT_EQ(state.result_all[2].t1, 300);

    // Split on words: "x" has no leading space, so it stays with the word before it.
    state.result_all = { segment({ 0, 3, 3, 1 }) };
    ASSERT_EQ(whisper_split_long_segment(*ctx, state, 6, true), 2);
    EXPECT_EQ(state.result_all[0].text, " helloxx");
    EXPECT_EQ(state.result_all[1].text, " world");
}

// A segment that opens with a timestamp (the first of a window): the special token is no text, so
// the first word is still the first token of its piece and no piece comes out empty.
TEST(WhisperSegments, LeadingSpecialTokenGivesNoEmptyPiece) {
    tiny_whisper_config c;
    c.n_audio_ctx = 64;
    c.n_text_ctx = 32;
    c.write_tensors = false;
    c.tokens = { " hello", " world" };
    whisper_context_ptr ctx = load_no_state(tiny_whisper(c));
    ASSERT_TRUE(ctx);
    const whisper_token beg = ctx->vocab.token_beg;
    for (const bool split_on_word : { false, true }) {
        SCOPED_TRACE(split_on_word ? "split on word" : "split anywhere");
        whisper_state state;
        whisper_segment seg;
        seg.t0 = 0;
        seg.t1 = 300;
        const whisper_token ids[] = { beg, 0, 1, beg + 50 };
        for (int i = 0; i < 4; ++i) {
            whisper_token_data t = {};
            t.id = ids[i];
            t.t0 = 100 * (int64_t) i;
            seg.tokens.push_back(t);
        }
        state.result_all = { seg };
        ASSERT_EQ(whisper_split_long_segment(*ctx, state, 1, split_on_word), 2);
        ASSERT_EQ(state.result_all.size(), 2u);
        EXPECT_EQ(state.result_all[0].text, " hello");
        EXPECT_EQ(state.result_all[0].t0, 0);
        EXPECT_EQ(state.result_all[0].t1, 200);
        EXPECT_EQ(state.result_all[0].tokens.size(), 2u);
        EXPECT_EQ(state.result_all[1].text, " world");
        EXPECT_EQ(state.result_all[1].t0, 200);
        EXPECT_EQ(state.result_all[1].t1, 300);
        EXPECT_EQ(state.result_all[1].tokens.size(), 2u);
    }
}

TEST_F(WhisperFull, ParallelChunksShiftTheirSegments) {
    script s;
    whisper_full_params p = one_timed_segment_params(s);
    // The first chunk's segments are heard as it emits them, the later chunks' as they are merged.
    std::vector<int> heard;
    p.new_segment_callback = [](whisper_context * c, whisper_state *, int n_new, void * user_data) {
        static_cast<std::vector<int> *>(user_data)->push_back(n_new == 1 ? whisper_full_n_segments(c) : -1);
    };
    p.new_segment_callback_user_data = &heard;
    std::vector<float> audio(160000, 0.0f);
    log_capture log;
    ASSERT_EQ(whisper_full_parallel(ctx.get(), p, audio.data(), (int) audio.size(), 2), 0);
    EXPECT_TRUE(log.has("whisper_full_parallel: split 1 - 00:00:05.000\n")) << log.all();
    const int n = whisper_full_n_segments(ctx.get());
    ASSERT_GE(n, 2);
    std::vector<int> expected(n);
    std::iota(expected.begin(), expected.end(), 1);
    EXPECT_EQ(heard, expected);
    EXPECT_EQ(whisper_full_get_segment_t0(ctx.get(), n - 1) % 100, 0);
    EXPECT_GE(whisper_full_get_segment_t0(ctx.get(), n - 1), 500);
}

// The chunks' times are averaged over the chunks, but the times that earlier calls left in the
// default state are kept whole: a second parallel call must not halve the first one's.
TEST_F(WhisperFull, ParallelChunksAverageOnlyTheirOwnTimes) {
    script s;
    const whisper_full_params p = one_timed_segment_params(s);
    std::vector<float> audio(64000, 0.0f);
    // far more than this call can take, so that halving them shows
    const int64_t earlier = 1000000000000LL;
    int64_t * const times[] = { &state().t_mel_us, &state().t_sample_us, &state().t_encode_us,
                                &state().t_decode_us };
    for (int64_t * t : times) {
        *t = earlier;
    }
    log_capture log;
    ASSERT_EQ(whisper_full_parallel(ctx.get(), p, audio.data(), (int) audio.size(), 2), 0)
        << log.all();
    for (size_t k = 0; k < std::size(times); ++k) {
        EXPECT_GE(*times[k], earlier) << "time " << k;
        EXPECT_LT(*times[k], 2 * earlier) << "time " << k;
    }
}

// The token times of a later chunk move with its segments: every text token of the merged
// segments lies within its segment, in the whole recording's time.
TEST_F(WhisperFull, ParallelChunksShiftTheirTokenTimes) {
    script s;
    whisper_full_params p = one_timed_segment_params(s);
    p.token_timestamps = true;
    std::vector<float> audio(160000, 0.0f);
    log_capture log;
    ASSERT_EQ(whisper_full_parallel(ctx.get(), p, audio.data(), (int) audio.size(), 2), 0) << log.all();
    const int n = whisper_full_n_segments(ctx.get());
    ASSERT_GE(n, 2);
    EXPECT_GE(whisper_full_get_segment_t0(ctx.get(), n - 1), 500);
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE("segment " + std::to_string(i));
        const int64_t t0 = whisper_full_get_segment_t0(ctx.get(), i), t1 = whisper_full_get_segment_t1(ctx.get(), i);
        int n_text = 0;
        for (int k = 0; k < whisper_full_n_tokens(ctx.get(), i); ++k) {
            const whisper_token_data t = whisper_full_get_token_data(ctx.get(), i, k);
            if (t.id >= eot) {
                continue;
            }
            n_text++;
            EXPECT_GE(t.t0, t0);
            EXPECT_LE(t.t1, t1);
            EXPECT_LE(t.t0, t.t1);
        }
        EXPECT_EQ(n_text, 1);
    }
}

// A duration limits the audio the chunks are cut from: with 4 s of 10 s asked for on two processors,
// the chunks hold 0 to 2 s and 2 to 4 s, and no segment lies past 4 s.
TEST_F(WhisperFull, ParallelChunksShareTheDuration) {
    script s;
    whisper_full_params p = one_timed_segment_params(s);
    p.duration_ms = 4000;
    std::vector<float> audio(160000, 0.0f);
    log_capture log;
    ASSERT_EQ(whisper_full_parallel(ctx.get(), p, audio.data(), (int) audio.size(), 2), 0) << log.all();
    EXPECT_TRUE(log.has("whisper_full_parallel: split 1 - 00:00:02.000\n")) << log.all();
    const int n = whisper_full_n_segments(ctx.get());
    ASSERT_GE(n, 2);
    for (int i = 0; i < n; ++i) {
        EXPECT_LE(whisper_full_get_segment_t1(ctx.get(), i), 400) << "segment " << i;
    }
    EXPECT_EQ(whisper_full_get_segment_t0(ctx.get(), n - 1), 200);

    p.duration_ms = -10;
    EXPECT_EQ(whisper_full_parallel(ctx.get(), p, audio.data(), (int) audio.size(), 2), WHISPER_ERR_INVALID_PARAMS);
    EXPECT_TRUE(log.has("whisper_full_parallel: duration_ms -10 must not be negative\n")) << log.all();
}

// No samples behind a count, or a negative count: refused before any chunk is cut from them, as
// whisper_full refuses them.
TEST_F(WhisperFull, ParallelChunksRefuseMissingSamples) {
    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    p.language = "en";
    p.n_threads = 2;
    std::vector<float> audio(32000, 0.0f);
    log_capture log;
    EXPECT_EQ(whisper_full_parallel(ctx.get(), p, nullptr, 32000, 2), -2);
    EXPECT_EQ(whisper_full_parallel(ctx.get(), p, audio.data(), -32000, 2), -2);
    EXPECT_TRUE(log.has("whisper_full_parallel: no context, state or samples\n")) << log.all();
    p.offset_ms = -10;
    EXPECT_EQ(whisper_full_parallel(ctx.get(), p, audio.data(), 32000, 2), WHISPER_ERR_INVALID_PARAMS);
    EXPECT_TRUE(log.has("whisper_full_parallel: offset_ms -10 must not be negative\n")) << log.all();
    EXPECT_EQ(whisper_full_n_segments(ctx.get()), 0);
}

// Fewer samples than chunks leave the first chunk without samples of its own: it must not
// transcribe the spectrogram that the previous call left in the default state.
TEST_F(WhisperFull, ParallelChunksWithoutSamplesDoNotRepeatThePreviousAudio) {
    script s;
    s.next = one_timed_segment();
    ASSERT_EQ(run(s, whisper_full_default_params(WHISPER_SAMPLING_GREEDY)), 0);
    ASSERT_EQ(whisper_full_n_segments(ctx.get()), 1);

    const whisper_full_params p = scripted(s, whisper_full_default_params(WHISPER_SAMPLING_GREEDY));
    std::vector<float> audio(3, 0.0f);
    log_capture log;
    EXPECT_EQ(whisper_full_parallel(ctx.get(), p, audio.data(), (int) audio.size(), 8), 0) << log.all();
    EXPECT_EQ(whisper_full_n_segments(ctx.get()), 0) << log.all();
    EXPECT_EQ(whisper_n_len(ctx.get()), 0);
}

// Failures a child process provokes; the parent's loaded context is the child's copy.
class WhisperFullDeathTest : public WhisperFull {
protected:
    static whisper_full_params english() {
        whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
        p.language = "en";
        p.n_threads = 2;
        return p;
    }
};

// Chunk threads the system refuses: every new thread asks for a stack larger than the address space.
[[noreturn]] void transcribe_without_threads(whisper_context * ctx, const whisper_full_params & p) {
    const std::vector<float> audio(160000, 0.0f);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, (size_t) 1 << 50);
    pthread_setattr_default_np(&attr);
    const int rc = whisper_full_parallel(ctx, p, audio.data(), (int) audio.size(), 3);
    exit(rc == -2 && whisper_full_n_segments(ctx) == 0 ? 0 : 1);
}

TEST_F(WhisperFullDeathTest, ParallelChunksWhoseThreadsCannotStartFail) {
    SKIP_UNDER_ADDRESS_SANITIZER("threads without stacks of its own");
    EXPECT_EXIT(transcribe_without_threads(ctx.get(), english()), testing::ExitedWithCode(0),
                "whisper_full_parallel: failed to start the thread of chunk 1");
}

// Decoder workers the system refuses after the first: each thread asks for a 64 MiB stack in an
// address space with room for one more. Every decoder index is still handled, exactly once.
[[noreturn]] void run_decoders_with_one_spare_thread() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, (size_t) 64 << 20);
    pthread_setattr_default_np(&attr);
    unsigned long vm_pages = 0;
    FILE * statm = fopen("/proc/self/statm", "r");
    if (statm == nullptr || fscanf(statm, "%lu", &vm_pages) != 1) {
        exit(2);
    }
    fclose(statm);
    rlimit limit;
    limit.rlim_cur = limit.rlim_max = vm_pages * (rlim_t) sysconf(_SC_PAGESIZE) + (96u << 20);
    setrlimit(RLIMIT_AS, &limit);
    // The limit must refuse a second thread while one runs, or the refused path is never taken.
    {
        std::atomic<bool> release{ false };
        std::thread       first([&] {
            while (!release) {
                std::this_thread::yield();
            }
        });
        bool second_started = false;
        try {
            std::thread second([] {});
            second.join();
            second_started = true;
        } catch (const std::system_error &) {
        }
        release = true;
        first.join();
        if (second_started) {
            exit(3);
        }
    }
    std::atomic<int> runs[5] = {};
    whisper_parallel_for(5, 4, [&](int j) { runs[j]++; });
    for (const std::atomic<int> & r : runs) {
        if (r != 1) {
            exit(1);
        }
    }
    exit(0);
}

TEST_F(WhisperFullDeathTest, DecoderWorkersWhoseThreadsCannotStartLeaveTheirWork) {
    SKIP_UNDER_ADDRESS_SANITIZER("a small address-space limit");
    EXPECT_EXIT(run_decoders_with_one_spare_thread(), testing::ExitedWithCode(0), "");
}

// Decoder jobs that throw (memory running out in a step): the exception reaches the caller once
// every worker is joined, whichever thread met it, and every other index is still handled once.
struct throwing_job_case {
    const char * name;
    int          n_threads;
    bool         throws[5];
};
TEST_ROW_NAME(throwing_job_case, name)

const throwing_job_case k_throwing_jobs[] = {
    { "one_index_on_four_threads", 4, { false, false, true, false, false } },
    { "every_index_on_four_threads", 4, { true, true, true, true, true } },
    { "last_index_on_eight_threads", 8, { false, false, false, false, true } },
};

class WhisperParallelForThrowing : public ::testing::TestWithParam<throwing_job_case> {};

TEST_P(WhisperParallelForThrowing, ReachesTheCallerAfterEveryWorker) {
    const throwing_job_case & c = GetParam();
    for (int repeat = 0; repeat < 50; ++repeat) {
        std::atomic<int> runs[5] = {};
        EXPECT_THROW(whisper_parallel_for(5, c.n_threads,
                                          [&](int j) {
                                              runs[j]++;
                                              if (c.throws[j]) {
                                                  throw std::bad_alloc();
                                              }
                                          }),
                     std::bad_alloc);
        for (int j = 0; j < 5; ++j) {
            EXPECT_EQ(runs[j].load(), 1) << "index " << j;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Jobs, WhisperParallelForThrowing, ::testing::ValuesIn(k_throwing_jobs),
                         test_names::param_name);

// An entry point over audio, with the code it gives when memory runs out and its error line.
struct memory_entry {
    const char * name;
    int (*run)(whisper_context * ctx, const whisper_full_params & p, const float * samples, int n_samples);
    int code;
    const char * message;
};

const memory_entry memory_entries[] = {
    { "pcm_to_mel",
      [](whisper_context * ctx, const whisper_full_params &, const float * samples, int n) {
          return whisper_pcm_to_mel(ctx, samples, n, 2);
      },
      -1, "whisper_pcm_to_mel_with_state: failed to compute mel spectrogram" },
    { "full",
      [](whisper_context * ctx, const whisper_full_params & p, const float * samples, int n) {
          return whisper_full(ctx, p, samples, n);
      },
      -2, "whisper_full_with_state: failed to compute log mel spectrogram" },
    { "full_parallel_1",
      [](whisper_context * ctx, const whisper_full_params & p, const float * samples, int n) {
          return whisper_full_parallel(ctx, p, samples, n, 1);
      },
      -2, "whisper_full_with_state: failed to compute log mel spectrogram" },
    { "full_parallel_2",
      [](whisper_context * ctx, const whisper_full_params & p, const float * samples, int n) {
          return whisper_full_parallel(ctx, p, samples, n, 2);
      },
      -2, "whisper_full_with_state: failed to compute log mel spectrogram" },
};

// Four and a half hours of silence (read-only zero pages, so nothing is touched) in a child whose
// address space ends 256 MiB past what it already maps: room for the states of the chunks, not for
// the padded copy of a chunk's samples (512 MiB or more) that its spectrogram starts from.
[[noreturn]] void run_without_memory(whisper_context * ctx, const whisper_full_params & p, const memory_entry & entry) {
    const int n_samples = 1 << 28;
    void * audio = mmap(nullptr, (size_t) n_samples * sizeof(float), PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    unsigned long vm_pages = 0;
    FILE * statm = fopen("/proc/self/statm", "r");
    if (audio == MAP_FAILED || statm == nullptr || fscanf(statm, "%lu", &vm_pages) != 1) {
        exit(2);
    }
    fclose(statm);
    rlimit limit;
    limit.rlim_cur = limit.rlim_max = vm_pages * (rlim_t) sysconf(_SC_PAGESIZE) + (256u << 20);
    setrlimit(RLIMIT_AS, &limit);
    const int rc = entry.run(ctx, p, static_cast<const float *>(audio), n_samples);
    exit(rc == entry.code ? 0 : 1);
}

TEST_F(WhisperFullDeathTest, AudioTooLongForMemoryFails) {
    SKIP_UNDER_ADDRESS_SANITIZER("a small address-space limit");
    for (const memory_entry & entry : memory_entries) {
        SCOPED_TRACE(entry.name);
        EXPECT_EXIT(run_without_memory(ctx.get(), english(), entry), testing::ExitedWithCode(0), entry.message);
    }
}

} // namespace

// A segment's text stays where it is until the next transcription: a front end may keep the
// pointer it read in the new-segment callback and use it once the call has returned, also after
// later segments (short texts included) were added behind it.
struct text_life_case {
    const char * name;
    bool         is_split;     // token times and max_len cut every segment into single tokens
    int          n_processors;
};
TEST_ROW_NAME(text_life_case, name)

class WhisperFullTextLife : public WhisperFull, public ::testing::WithParamInterface<text_life_case> {};

TEST_P(WhisperFullTextLife, TextsReadInTheCallbackStayValid) {
    const text_life_case & c = GetParam();
    const whisper_token space_the = id_of(" the"), space_dog = id_of(" dog");
    script s;
    s.next = [&](const std::vector<whisper_token> & t, int) {
        const whisper_token seq[] = { beg, hi, beg + 20, beg + 20, space_the, space_dog, beg + 40, eot };
        return sure(seq[std::min<size_t>(t.size(), 7)]);
    };
    struct read_text {
        int          index;
        const char * text;
        std::string  copy;
    };
    std::vector<read_text> heard;
    whisper_full_params p = scripted(s, whisper_full_default_params(WHISPER_SAMPLING_GREEDY));
    p.token_timestamps = c.is_split;
    p.max_len = c.is_split ? 1 : 0;
    p.new_segment_callback = [](whisper_context * ctx, whisper_state *, int n_new, void * user_data) {
        const int n = whisper_full_n_segments(ctx);
        for (int i = n - n_new; i < n; ++i) {
            const char * text = whisper_full_get_segment_text(ctx, i);
            static_cast<std::vector<read_text> *>(user_data)->push_back({ i, text, text });
        }
    };
    p.new_segment_callback_user_data = &heard;
    std::vector<float> audio(16000 * 8, 0.0f);
    log_capture log;
    ASSERT_EQ(whisper_full_parallel(ctx.get(), p, audio.data(), (int) audio.size(), c.n_processors), 0) << log.all();
    const int n = whisper_full_n_segments(ctx.get());
    ASSERT_GE(n, 3);
    ASSERT_EQ((int) heard.size(), n);
    for (const read_text & r : heard) {
        SCOPED_TRACE("segment " + std::to_string(r.index));
        const char * now = whisper_full_get_segment_text(ctx.get(), r.index);
        ASSERT_EQ(r.text, now); // the same storage, not a copy that moved
        EXPECT_EQ(r.copy, now);
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, WhisperFullTextLife,
                         ::testing::Values(text_life_case{ "two_segments_a_window", false, 1 },
                                           text_life_case{ "split_into_single_tokens", true, 1 },
                                           text_life_case{ "merged_from_two_chunks", false, 2 }),
                         test_names::param_name);
