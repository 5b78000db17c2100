// The logits filter over one prepared row (text logits 10, timestamps 0) under each rule, with the
// probabilities recomputed in double precision; the order of beam candidates; and draws at the ends
// of the generator's range.
#include "decode/whisper-decode.h"
#include "whisper_fixture.h"

#include <cmath>
#include <random>
#include <regex>
#include <sstream>

namespace {

// A generator whose next two outputs are a and b: the state words they come from untempered, and
// the position set just before them (the state is written and read as its words, then the position).
uint32_t untemper(uint32_t y) {
    y ^= y >> 18;
    y ^= (y << 15) & 0xefc60000u;
    uint32_t x = y;
    for (int i = 0; i < 5; ++i) {
        x = y ^ ((x << 7) & 0x9d2c5680u);
    }
    y = x;
    for (int i = 0; i < 3; ++i) {
        x = y ^ (x >> 11);
    }
    return x;
}

std::mt19937 generator_about_to_give(uint32_t a, uint32_t b) {
    std::stringstream in;
    in << std::mt19937();
    std::vector<uint32_t> words(std::mt19937::state_size);
    for (uint32_t & w : words) {
        in >> w;
    }
    words[std::mt19937::state_size - 2] = untemper(a);
    words[std::mt19937::state_size - 1] = untemper(b);
    std::stringstream out;
    for (uint32_t w : words) {
        out << w << ' ';
    }
    out << std::mt19937::state_size - 2;
    std::mt19937 g;
    out >> g;
    return g;
}

class WhisperFilter : public ::testing::Test {
protected:
    void SetUp() override {
        tiny_whisper_config c;
        c.n_audio_ctx = 1500;
        c.n_text_ctx = 32;
        c.write_tensors = false;
        adjust(c);
        ctx = load_no_state(tiny_whisper(c));
        ASSERT_TRUE(ctx);
        n_vocab = whisper_n_vocab(ctx.get());
        beg = whisper_token_beg(ctx.get());
        eot = whisper_token_eot(ctx.get());
        state.logits.assign(n_vocab, 0.0f);
        std::fill(state.logits.begin(), state.logits.begin() + beg, 10.0f);
        params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
        params.suppress_blank = false;
        params.max_initial_timestamp = 0.0f;
    }
    virtual void adjust(tiny_whisper_config &) {}
    whisper_token id_of(const char * text) const { return ctx->vocab.token_to_id.at(text); }
    void with_tokens(std::vector<whisper_token> ids) {
        decoder.sequence.tokens.clear();
        for (whisper_token id : ids) {
            whisper_token_data t = {};
            t.id = id;
            decoder.sequence.tokens.push_back(t);
        }
    }
    void filter() {
        ASSERT_TRUE(whisper_filter_setup_init(setup, params, ctx->vocab));
        whisper_filter_logits(*ctx, state, decoder, params, setup, 0.0f);
    }
    float p(whisper_token id) const { return decoder.probs[id]; }
    // exp(logprob) summed in double over the unmasked tokens; the filter's single-precision
    // log-sum over some 1500 timestamps leaves a few 1e-5.
    double p_sum() const {
        double s = 0.0;
        for (float lp : decoder.logprobs) {
            s += lp == -INFINITY ? 0.0 : std::exp((double) lp);
        }
        return s;
    }
    bool all_zero(int64_t from, int64_t to) const {
        for (int64_t i = from; i < to; ++i) {
            if (decoder.probs[i] != 0.0f) {
                return false;
            }
        }
        return true;
    }

    whisper_context_ptr  ctx;
    whisper_state        state;
    whisper_decoder      decoder;
    whisper_full_params  params;
    whisper_filter_setup setup;
    int                  n_vocab = 0;
    whisper_token        beg = 0, eot = 0;
};

TEST_F(WhisperFilter, SpecialTokensAreAlwaysMasked) {
    filter();
    for (whisper_token t : { whisper_token_sot(ctx.get()), whisper_token_not(ctx.get()), whisper_token_nosp(ctx.get()),
                             whisper_token_solm(ctx.get()), whisper_token_translate(ctx.get()),
                             whisper_token_transcribe(ctx.get()), whisper_token_prev(ctx.get()),
                             whisper_token_lang(ctx.get(), 0), whisper_token_lang(ctx.get(), 98) }) {
        EXPECT_EQ(p(t), 0.0f) << t;
    }
    EXPECT_GT(p(id_of("hello")), 0.0f);
    EXPECT_NEAR(p_sum(), 1.0, 1e-4);
}

TEST_F(WhisperFilter, BlankStartAndInitialTimestampLimit) {
    params.suppress_blank = true;
    params.max_initial_timestamp = 1.0f;
    state.logits.assign(n_vocab, 0.0f); // timestamps compete: text does not win outright
    filter();
    EXPECT_EQ(p(eot), 0.0f);
    EXPECT_EQ(p(id_of(" ")), 0.0f);
    EXPECT_GT(p(beg + 50), 0.0f);
    EXPECT_TRUE(all_zero(beg + 51, n_vocab));
}

// The first timestamp's limit in steps of 30 s / n_audio_ctx (0.02 s here), the quotient taken in
// single precision and rounded half away from zero: 0.13 s comes out as 6.5 steps, so 7.
struct initial_limit_case {
    const char * name;
    float        max_initial_timestamp;
    int          last_step; // the last timestamp allowed first, in steps above beg
};
TEST_ROW_NAME(initial_limit_case, name)

class WhisperFilterInitialLimit : public WhisperFilter, public ::testing::WithParamInterface<initial_limit_case> {};

TEST_P(WhisperFilterInitialLimit, LastAllowedFirstTimestamp) {
    const initial_limit_case & c = GetParam();
    params.max_initial_timestamp = c.max_initial_timestamp;
    state.logits.assign(n_vocab, 0.0f);
    filter();
    EXPECT_GT(p(beg + c.last_step), 0.0f);
    EXPECT_TRUE(all_zero(beg + c.last_step + 1, n_vocab));
}

INSTANTIATE_TEST_SUITE_P(Limits, WhisperFilterInitialLimit,
                         ::testing::Values(initial_limit_case{ "one_second", 1.0f, 50 },
                                           initial_limit_case{ "half_step_rounds_up", 0.01f, 1 },
                                           initial_limit_case{ "0_13_s_is_six_and_a_half_steps", 0.13f, 7 },
                                           initial_limit_case{ "0_05_s", 0.05f, 3 }),
                         test_names::param_name);

TEST_F(WhisperFilter, TimestampsComeInPairs) {
    with_tokens({ id_of("hello"), beg + 10 });
    filter();
    EXPECT_TRUE(all_zero(0, eot)); // after text and a timestamp: a timestamp or the end
    EXPECT_GT(p(eot), 0.0f);
    EXPECT_NEAR(p_sum(), 1.0, 1e-4);

    with_tokens({ id_of("hello"), beg + 10, beg + 10 });
    filter();
    EXPECT_TRUE(all_zero(beg, n_vocab)); // after a pair: no timestamp
    with_tokens({ beg + 3 });
    filter();
    EXPECT_TRUE(all_zero(beg, n_vocab));
}

TEST_F(WhisperFilter, TimestampsNeverGoBack) {
    state.logits.assign(n_vocab, 0.0f);
    with_tokens({ beg + 3, id_of("hello") });
    decoder.has_ts = true;
    decoder.seek_delta = 6;
    filter();
    EXPECT_TRUE(all_zero(beg, beg + 3));
    EXPECT_GT(p(beg + 3), 0.0f);
}

TEST_F(WhisperFilter, NoTimestampsMasksThemAll) {
    params.no_timestamps = true;
    state.logits.assign(n_vocab, 0.0f);
    filter();
    EXPECT_TRUE(all_zero(beg, n_vocab));
    EXPECT_GT(p(id_of("hello")), 0.0f);
    EXPECT_NEAR(p_sum(), 1.0, 1e-4);
}

TEST_F(WhisperFilter, SuppressionPatternMatchesWholeTexts) {
    params.suppress_regex = "[0-9]+";
    filter();
    EXPECT_EQ(p(id_of("12")), 0.0f);
    EXPECT_EQ(p(id_of("345")), 0.0f);
    EXPECT_EQ(p('7'), 0.0f);
    EXPECT_GT(p(id_of(" 7")), 0.0f);
    EXPECT_NEAR(p_sum(), 1.0, 1e-4);
    params.suppress_regex = "[unclosed";
    log_capture log;
    EXPECT_FALSE(whisper_filter_setup_init(setup, params, ctx->vocab));
}

struct pattern_case {
    const char * name;
    const char * pattern;
};
TEST_ROW_NAME(pattern_case, name)

class WhisperFilterPattern : public WhisperFilter, public ::testing::WithParamInterface<pattern_case> {};

// The ids masked are those whose whole text the pattern matches, as matching every text anew finds.
TEST_P(WhisperFilterPattern, MasksExactlyTheMatchingTexts) {
    params.suppress_regex = GetParam().pattern;
    filter();
    const std::regex pattern(GetParam().pattern);
    size_t masked = 0;
    for (const auto & [text, id] : ctx->vocab.token_to_id) {
        if (std::regex_match(text, pattern)) {
            EXPECT_EQ(p(id), 0.0f) << id;
            masked++;
        } else if (id < eot) {
            EXPECT_GT(p(id), 0.0f) << id;
        }
    }
    EXPECT_EQ(setup.suppressed_ids.size(), masked);
}

INSTANTIATE_TEST_SUITE_P(Patterns, WhisperFilterPattern,
                         ::testing::Values(pattern_case{ "digits", "[0-9]+" }, pattern_case{ "spaced_words", " [a-z]+" },
                                           pattern_case{ "any_text", ".*" }, pattern_case{ "nothing", "x{1000}" },
                                           pattern_case{ "empty_text_only", "" }, pattern_case{ "alternation", "hello|(\\()+" },
                                           pattern_case{ "high_bytes", "[\\x80-\\xff]+" }),
                         test_names::param_name);

// A vocabulary text that takes the pattern's backtracking about 2^24 steps.
class WhisperFilterHardText : public WhisperFilter {
protected:
    void adjust(tiny_whisper_config & c) override {
        c.tokens = tiny_whisper_vocab();
        c.tokens.push_back(std::string(24, 'a'));
    }
};

TEST_F(WhisperFilterHardText, MatchesEachTextOncePerCallNotPerStep) {
    // 1000 steps of one decoder: matching that text at every step would take many minutes.
    params.suppress_regex = "(a|a)*b|[0-9]+";
    ASSERT_TRUE(whisper_filter_setup_init(setup, params, ctx->vocab));
    for (int step = 0; step < 1000; ++step) {
        whisper_filter_logits(*ctx, state, decoder, params, setup, 0.0f);
    }
    EXPECT_EQ(p(id_of("12")), 0.0f);
    EXPECT_GT(p(id_of(std::string(24, 'a').c_str())), 0.0f);
    EXPECT_GT(p(id_of("hello")), 0.0f);
}

// A model file may declare a token text of any length; the pattern's matcher recursed over it.
class WhisperFilterLongText : public WhisperFilter {
protected:
    void adjust(tiny_whisper_config & c) override {
        c.tokens = tiny_whisper_vocab();
        for (size_t n : lengths()) {
            c.tokens.push_back(std::string(n, '7'));
        }
    }
    virtual std::vector<size_t> lengths() const { return { 1024, 200000 }; }
};

TEST_F(WhisperFilterLongText, PatternOverAnOverlongTextIsRefused) {
    params.suppress_regex = "[0-9]+";
    {
        log_capture log;
        EXPECT_FALSE(whisper_filter_setup_init(setup, params, ctx->vocab));
        EXPECT_TRUE(log.contains("200000 bytes"));
    }
    params.suppress_regex = nullptr;
    filter();
    EXPECT_GT(p(id_of(std::string(200000, '7').c_str())), 0.0f);
}

class WhisperFilterLongestText : public WhisperFilterLongText {
protected:
    std::vector<size_t> lengths() const override { return { 1024 }; }
};

TEST_F(WhisperFilterLongestText, PatternStillMatchesATextAtTheLimit) {
    params.suppress_regex = "[0-9]+";
    filter();
    EXPECT_EQ(p(id_of(std::string(1024, '7').c_str())), 0.0f);
    EXPECT_EQ(p(id_of("12")), 0.0f);
}

TEST_F(WhisperFilter, NonSpeechTokens) {
    params.suppress_non_speech_tokens = true;
    filter();
    for (const char * t : { "((", "\xe2\x99\xaa", " \xe2\x99\xaa", " -", " '", "--", "(", "[" }) {
        EXPECT_EQ(p(id_of(t)), 0.0f) << t;
    }
    EXPECT_GT(p('-'), 0.0f);
    EXPECT_GT(p('\''), 0.0f);
    EXPECT_EQ(whisper_non_speech_tokens().size(), 54u);
}

TEST_F(WhisperFilter, TemperatureScalesAndCallbackRunsBeforeTheRules) {
    params.logits_filter_callback = [](whisper_context *, whisper_state *, const whisper_token_data *, int,
                                       float * logits, void *) { logits[300] = 20.0f; };
    ASSERT_TRUE(whisper_filter_setup_init(setup, params, ctx->vocab));
    whisper_filter_logits(*ctx, state, decoder, params, setup, 2.0f);
    EXPECT_FLOAT_EQ(decoder.logits[300], 20.0f);
    EXPECT_FLOAT_EQ(decoder.logits[301], 5.0f);
}

TEST_F(WhisperFilter, BeamCandidatesOfThreeDecodersInOrder) {
    params = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
    std::vector<whisper_beam_candidate> candidates;
    for (int j = 0; j < 3; ++j) {
        whisper_decoder d;
        d.probs.assign(n_vocab, 0.0f);
        d.logprobs.assign(n_vocab, -INFINITY);
        d.probs[300 + j] = 1.0f;
        d.logprobs[300 + j] = 0.0f;
        d.sequence.sum_logprobs_all = -1.0 * (j == 1 ? 0 : 1); // decoder 1 is ahead
        whisper_sample_decoder(*ctx, d, j, params, 0.0f, candidates);
    }
    ASSERT_EQ(candidates.size(), 15u);
    whisper_sort_candidates(candidates);
    for (int k = 0; k < 5; ++k) {
        EXPECT_EQ(candidates[k].decoder_idx, 1);
    }
    for (int k = 5; k < 10; ++k) {
        EXPECT_EQ(candidates[k].decoder_idx, 0);
    }
    for (int k = 10; k < 15; ++k) {
        EXPECT_EQ(candidates[k].decoder_idx, 2);
        EXPECT_EQ(candidates[k].sequence.tokens.back().id, 302);
        EXPECT_EQ(candidates[k].sequence.tokens.back().tid, beg); // no timestamp had a chance
    }
}

// A sequence whose summed log-probability is NaN (a model with NaN weights) ranks after every
// number, and the others keep their order: larger sums first, equal sums by proposing decoder.
struct nan_sum_case {
    const char *        name;
    std::vector<double> sums;     // of decoders 0, 1, ... in proposal order
    std::vector<int>    expected; // proposing decoders after the sort
};

TEST_ROW_NAME(nan_sum_case, name)

class WhisperBeamOrder : public ::testing::TestWithParam<nan_sum_case> {};

TEST_P(WhisperBeamOrder, NaNSumsRankLast) {
    const nan_sum_case & c = GetParam();
    std::vector<whisper_beam_candidate> candidates(c.sums.size());
    for (size_t j = 0; j < c.sums.size(); ++j) {
        candidates[j].decoder_idx = (int) j;
        candidates[j].sequence.sum_logprobs_all = c.sums[j];
    }
    whisper_sort_candidates(candidates);
    std::vector<int> order;
    for (const whisper_beam_candidate & cand : candidates) {
        order.push_back(cand.decoder_idx);
    }
    EXPECT_EQ(order, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    WhisperFilter, WhisperBeamOrder,
    ::testing::Values(nan_sum_case{ "nan_first", { NAN, -2.0, -1.0 }, { 2, 1, 0 } },
                      nan_sum_case{ "nan_between", { -1.0, NAN, -0.5, -3.0 }, { 2, 0, 3, 1 } },
                      nan_sum_case{ "nan_and_minus_inf", { -INFINITY, NAN, -5.0, -INFINITY }, { 2, 0, 3, 1 } },
                      nan_sum_case{ "all_nan", { NAN, NAN, NAN }, { 0, 1, 2 } }),
    test_names::param_name);

// Seven equal weights (ids 300 to 306) between masked tokens. Their cumulative weights end two
// steps of 2^-53 short of 1, so a draw at the top of the generator's range (two outputs of all
// ones) lands past them, and a draw of exactly 0 (two zero outputs) meets the first masked token.
// Either must take one of the seven, the nearest, in a sampled choice and in a beam candidate.
struct edge_draw_case {
    const char *  name;
    uint32_t      output; // both generator outputs of the draw
    whisper_token id;
};
TEST_ROW_NAME(edge_draw_case, name)

class WhisperEdgeDraw : public WhisperFilter, public ::testing::WithParamInterface<edge_draw_case> {};

TEST_P(WhisperEdgeDraw, TakesATokenWithWeight) {
    const edge_draw_case & c = GetParam();
    decoder.probs.assign(n_vocab, 0.0f);
    decoder.logprobs.assign(n_vocab, -INFINITY);
    for (int k = 0; k < 7; ++k) {
        decoder.probs[300 + k] = 0.1f;
        decoder.logprobs[300 + k] = std::log(0.1f);
    }
    const std::mt19937 edge = generator_about_to_give(c.output, c.output);
    std::mt19937 check = edge;
    ASSERT_EQ(check(), c.output);
    ASSERT_EQ(check(), c.output);

    decoder.rng = edge;
    const whisper_token_data t = whisper_choose_token(*ctx, decoder, false);
    EXPECT_EQ(t.id, c.id);
    EXPECT_FLOAT_EQ(t.p, 0.1f);
    EXPECT_FLOAT_EQ(t.plog, std::log(0.1f));

    params = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
    params.beam_search.beam_size = 1;
    decoder.rng = edge;
    std::vector<whisper_beam_candidate> candidates;
    whisper_sample_decoder(*ctx, decoder, 0, params, 0.0f, candidates);
    ASSERT_EQ(candidates.size(), 1u);
    EXPECT_EQ(candidates[0].sequence.tokens.back().id, c.id);
    EXPECT_EQ(candidates[0].sequence.sum_logprobs_all, (double) std::log(0.1f));
}

INSTANTIATE_TEST_SUITE_P(Ends, WhisperEdgeDraw,
                         ::testing::Values(edge_draw_case{ "top_of_the_range", 0xffffffffu, 306 },
                                           edge_draw_case{ "exactly_zero", 0u, 300 }),
                         test_names::param_name);

} // namespace
