// Token timestamps: the energy method on hand-made segments over silence then a burst, the DTW path
// against a plain dynamic programme, the median filter's reflection at the edges, and the DTW
// times on the tiny model.
#include "graph/whisper_graph_fixture.h"
#include "timestamps/whisper-timestamps.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace {

TEST(WhisperTimestamps, VoiceLengthAndSamples) {
    EXPECT_FLOAT_EQ(whisper_voice_length("ab, 12."), 13.01f);
    EXPECT_FLOAT_EQ(whisper_voice_length(""), 0.0f);
    // Every byte counts, a zero byte too.
    EXPECT_FLOAT_EQ(whisper_voice_length(std::string(1, '\0')), 1.0f);
    EXPECT_FLOAT_EQ(whisper_voice_length(std::string("a\0,", 3)), 4.0f);
    EXPECT_EQ(timestamp_to_sample(250, 16000), 15999);
    EXPECT_EQ(timestamp_to_sample(-3, 100), 0);
    EXPECT_EQ(timestamp_to_sample(250, 100000, 8000), 20000);
    EXPECT_EQ(timestamp_to_sample(1, 1000), 160);
}

// Times whose product with the sample rate passes 64 bits still land on the first or last sample.
struct far_time_case {
    const char * name;
    int64_t      t;
    int          n_samples;
    int          sample_rate; // 0: the two-argument form (16 kHz)
    int64_t      expected;
};

TEST_ROW_NAME(far_time_case, name)

class WhisperFarTimes : public ::testing::TestWithParam<far_time_case> {};

TEST_P(WhisperFarTimes, ClampToTheSamples) {
    const far_time_case & c = GetParam();
    const int64_t sample = c.sample_rate == 0 ? timestamp_to_sample(c.t, c.n_samples)
                                              : timestamp_to_sample(c.t, c.n_samples, c.sample_rate);
    EXPECT_EQ(sample, c.expected);
}

constexpr int64_t k_t_max = std::numeric_limits<int64_t>::max();
constexpr int64_t k_t_min = std::numeric_limits<int64_t>::min();

INSTANTIATE_TEST_SUITE_P(
    WhisperTimestamps, WhisperFarTimes,
    ::testing::Values(far_time_case{ "largest_time", k_t_max, 16000, 0, 15999 },
                      far_time_case{ "smallest_time", k_t_min, 16000, 0, 0 },
                      far_time_case{ "past_64_bits_at_16k", k_t_max / 10000, 16000, 0, 15999 },
                      far_time_case{ "largest_time_any_rate", k_t_max, 100000, 8000, 99999 },
                      far_time_case{ "smallest_time_any_rate", k_t_min, 100000, 8000, 0 },
                      far_time_case{ "negative_rate", k_t_max, 100000, -8000, 0 },
                      far_time_case{ "both_negative", k_t_min, 100000, -8000, 99999 },
                      far_time_case{ "no_samples", k_t_max, 0, 0, 0 }),
    test_names::param_name);

whisper_token_data text_token(whisper_token id) {
    whisper_token_data t = {};
    t.id = id;
    t.t0 = t.t1 = t.t_dtw = -1;
    return t;
}

class WhisperEnergyTimestamps : public ::testing::Test {
protected:
    void SetUp() override {
        tiny_whisper_config c;
        c.n_audio_ctx = 64;
        c.n_text_ctx = 32;
        c.write_tensors = false;
        ctx = load_no_state(tiny_whisper(c));
        ASSERT_TRUE(ctx);
        // Two seconds: silence, then a burst of energy 1.
        state.energy.assign(32000, 0.0f);
        std::fill(state.energy.begin() + 16000, state.energy.end(), 1.0f);
    }
    whisper_token id_of(const char * text) {
        whisper_token id = -1;
        EXPECT_EQ(whisper_tokenize(ctx.get(), text, &id, 1), 1) << text;
        return id;
    }
    // The energy method's times of seg, as the state's only segment.
    const std::vector<whisper_token_data> & times_of(const whisper_segment & seg) {
        state.result_all = { seg };
        whisper_exp_compute_token_level_timestamps(*ctx, state, 0, 0.01f, 0.01f);
        return state.result_all[0].tokens;
    }
    whisper_context_ptr ctx;
    whisper_state       state;
};

// "a", "hi", "c" over 0 .. 2 s without timestamp tokens: the stretch splits by voice length (1 : 2
// before the last token) to [0, 66], [66, 200], [200, 200]; then the first keeps its silence, the
// second starts where the energy rises (1 s) and ends at the last sample before the third, which
// cannot start before the second's end.
TEST_F(WhisperEnergyTimestamps, EdgesMoveToWhereTheEnergyRises) {
    whisper_segment seg;
    seg.t0 = 0;
    seg.t1 = 200;
    seg.tokens = { text_token(id_of("a")), text_token(id_of("hi")), text_token(id_of("c")) };
    state.result_all = { seg };
    whisper_exp_compute_token_level_timestamps(*ctx, state, 0, 0.01f, 0.01f);
    const std::vector<whisper_token_data> & t = state.result_all[0].tokens;
    EXPECT_EQ(t[0].t0, 0);
    EXPECT_EQ(t[0].t1, 66);
    EXPECT_EQ(t[1].t0, 100);
    EXPECT_EQ(t[1].t1, 199);
    EXPECT_EQ(t[2].t0, 199);
    EXPECT_EQ(t[2].t1, 199);
    EXPECT_FLOAT_EQ(t[1].vlen, 2.0f);
    EXPECT_EQ(state.timestamp_last, 200);
}

// A confident timestamp token places the edge between two tokens before the split.
TEST_F(WhisperEnergyTimestamps, ConfidentTimestampTokenPlacesTheEdge) {
    const whisper_token beg = whisper_token_beg(ctx.get());
    whisper_segment seg;
    seg.t0 = 0;
    seg.t1 = 200;
    seg.tokens = { text_token(beg), text_token(id_of("a")), text_token(id_of("hi")), text_token(id_of("c")) };
    seg.tokens[2].tid = beg + 60; // 1.2 s
    seg.tokens[2].pt = 0.5f;
    seg.tokens[2].ptsum = 0.5f;
    state.result_all = { seg };
    state.energy.assign(32000, 1.0f);
    whisper_exp_compute_token_level_timestamps(*ctx, state, 0, 0.01f, 0.01f);
    const std::vector<whisper_token_data> & t = state.result_all[0].tokens;
    EXPECT_EQ(state.timestamp_begin, 0);
    EXPECT_EQ(state.last_timestamp_token, beg + 60);
    EXPECT_EQ(t[0].t0, 0);
    EXPECT_EQ(t[0].t1, 0);
    EXPECT_EQ(t[1].t1, 120);
    EXPECT_EQ(t[2].t0, 120);
    EXPECT_EQ(t[2].t1, 199);
}

// A timestamp token placed before the segment's start (the begin time is an earlier segment's)
// makes the stretch before it run backwards: "a" and "hi" share 100 .. 50 as 1 : 2, and the cut,
// 100 - 50 / 3 = 83.3, is truncated as a whole to 83. Silence leaves the times to the split.
TEST_F(WhisperEnergyTimestamps, BackwardStretchCutIsTruncatedAsAWhole) {
    const whisper_token beg = whisper_token_beg(ctx.get());
    state.timestamp_begin = 0;
    state.timestamp_last = 100;
    state.last_timestamp_token = beg;
    whisper_segment seg;
    seg.t0 = 100;
    seg.t1 = 200;
    seg.tokens = { text_token(id_of("a")), text_token(id_of("hi")), text_token(id_of("c")), text_token(id_of("a")) };
    seg.tokens[2].tid = beg + 25; // 0.5 s
    seg.tokens[2].pt = 0.5f;
    seg.tokens[2].ptsum = 0.5f;
    state.energy.assign(32000, 0.0f);
    const std::vector<whisper_token_data> & t = times_of(seg);
    EXPECT_EQ(t[0].t0, 100);
    EXPECT_EQ(t[0].t1, 83);
    EXPECT_EQ(t[1].t0, 83);
    EXPECT_EQ(t[1].t1, 50);
    EXPECT_EQ(t[2].t0, 50);
}

// The byte token of the zero byte takes its share of the stretch like any one-byte text: "a" and it
// split 0 .. 200 as 1 : 1 (the text ends at the second of three tokens). Silence leaves the times
// to the split.
TEST_F(WhisperEnergyTimestamps, ZeroByteTokenTakesItsShare) {
    const whisper_token zero_byte = 0;
    ASSERT_EQ(ctx->vocab.id_to_token[zero_byte], std::string(1, '\0'));
    whisper_segment seg;
    seg.t0 = 0;
    seg.t1 = 200;
    seg.tokens = { text_token(id_of("a")), text_token(zero_byte), text_token(id_of("c")) };
    state.energy.assign(32000, 0.0f);
    const std::vector<whisper_token_data> & t = times_of(seg);
    EXPECT_FLOAT_EQ(t[1].vlen, 1.0f);
    EXPECT_EQ(t[0].t1, 100);
    EXPECT_EQ(t[1].t0, 100);
}

TEST_F(WhisperEnergyTimestamps, OneTokenTakesTheSegmentAndNoEnergyIsAnError) {
    whisper_segment seg;
    seg.t0 = 40;
    seg.t1 = 90;
    seg.tokens = { text_token(id_of("a")) };
    state.result_all = { seg };
    whisper_exp_compute_token_level_timestamps(*ctx, state, 0, 0.01f, 0.01f);
    EXPECT_EQ(state.result_all[0].tokens[0].t0, 40);
    EXPECT_EQ(state.result_all[0].tokens[0].t1, 90);

    state.energy.clear();
    state.result_all[0].tokens[0].t0 = -1;
    log_capture log;
    whisper_exp_compute_token_level_timestamps(*ctx, state, 0, 0.01f, 0.01f);
    EXPECT_TRUE(log.has("whisper_exp_compute_token_level_timestamps: no signal data available\n"));
    EXPECT_EQ(state.result_all[0].tokens[0].t0, -1);
}

// The programme written out over a (n + 1) x (m + 1) table with the tie rule: the position step
// whenever it is among the cheapest, the diagonal when it ties the token step alone.
std::vector<std::pair<int, int>> naive_dtw(const std::vector<std::vector<float>> & x) {
    const int n = (int) x.size(), m = (int) x[0].size();
    std::vector<std::vector<float>> cost(n + 1, std::vector<float>(m + 1, INFINITY));
    std::vector<std::vector<int>> step(n + 1, std::vector<int>(m + 1, 2));
    cost[0][0] = 0;
    for (int i = 1; i <= n; ++i) {
        step[i][0] = 1;
    }
    for (int j = 1; j <= m; ++j) {
        for (int i = 1; i <= n; ++i) {
            const float d = cost[i - 1][j - 1], up = cost[i - 1][j], left = cost[i][j - 1];
            const float best = std::min({ d, up, left });
            int s = 2;
            if (d == best && d < up && d < left) {
                s = 0;
            } else if (up == best && up < d && up < left) {
                s = 1;
            } else if (left > best) {
                s = 0;
            }
            step[i][j] = s;
            cost[i][j] = x[i - 1][j - 1] + (s == 0 ? d : s == 1 ? up : left);
        }
    }
    std::vector<std::pair<int, int>> path;
    for (int i = n, j = m; i > 0 || j > 0;) {
        path.insert(path.begin(), { i - 1, j - 1 });
        const int s = step[i][j];
        i -= s != 2;
        j -= s != 1;
    }
    return path;
}

TEST(WhisperDtw, PathEqualsAPlainProgramme) {
    std::mt19937 rng(3);
    for (int k = 0; k < 200; ++k) {
        const int n = 1 + (int) (rng() % 7), m = 1 + (int) (rng() % 12);
        std::vector<std::vector<float>> x(n, std::vector<float>(m));
        std::vector<float> flat((size_t) n * m);
        for (int i = 0; i < n; ++i) {
            for (int j = 0; j < m; ++j) {
                x[i][j] = (float) (rng() % 3); // small integers: many ties
                flat[i + (size_t) j * n] = x[i][j];
            }
        }
        ASSERT_EQ(whisper_dtw_path(flat.data(), n, m), naive_dtw(x)) << "case " << k;
    }
    // Three equal predecessors take the position step: (0, 0), (1, 0), (1, 1).
    const float x[] = { 0, 0, 0, 0 };
    const auto path = whisper_dtw_path(x, 2, 2);
    EXPECT_EQ(path.size(), 3u);
    EXPECT_EQ(path.front(), std::make_pair(0, 0));
    EXPECT_EQ(path.back(), std::make_pair(1, 1));
}

// The total of x along the path is the least over all monotone paths from (0, 0) to (n - 1, m - 1).
TEST(WhisperDtw, PathCostIsTheMinimum) {
    std::mt19937 rng(11);
    for (int k = 0; k < 300; ++k) {
        const int n = 1 + (int) (rng() % 6), m = 1 + (int) (rng() % 10);
        std::vector<float> x((size_t) n * m); // x(i, j) at i + j * n
        for (float & v : x) {
            v = (float) (rng() % 4); // small integers: many equal sums
        }
        std::vector<std::vector<float>> least(n, std::vector<float>(m, INFINITY));
        for (int j = 0; j < m; ++j) {
            for (int i = 0; i < n; ++i) {
                float before = i == 0 && j == 0 ? 0.0f : INFINITY;
                if (i > 0 && j > 0) {
                    before = std::min(before, least[i - 1][j - 1]);
                }
                if (i > 0) {
                    before = std::min(before, least[i - 1][j]);
                }
                if (j > 0) {
                    before = std::min(before, least[i][j - 1]);
                }
                least[i][j] = x[i + (size_t) j * n] + before;
            }
        }
        float total = 0.0f;
        for (const auto & step : whisper_dtw_path(x.data(), n, m)) {
            total += x[step.first + (size_t) step.second * n];
        }
        ASSERT_EQ(total, least[n - 1][m - 1]) << "case " << k << " (" << n << " x " << m << ")";
    }
    // Diagonal and token step tie below the position step at table cell (2, 2): the diagonal is taken.
    const float y[] = { 0, 5, 5, 0, 0, 0 }; // 3 x 2: column 0 = (0, 5, 5), column 1 = (0, 0, 0)
    const auto path = whisper_dtw_path(y, 3, 2);
    const std::vector<std::pair<int, int>> want = { { 0, 0 }, { 1, 1 }, { 2, 1 } };
    EXPECT_EQ(path, want);
}

TEST(WhisperMedianFilter, ReflectsAtTheEdges) {
    ggml_init_params params = { 1 << 20, nullptr, false };
    whisper_ggml_context_ptr gctx(ggml_init(params));
    const int L = 12;
    ggml_tensor * a = ggml_new_tensor_3d(gctx.get(), GGML_TYPE_F32, 2, 1, L);
    ggml_tensor * d = ggml_new_tensor_3d(gctx.get(), GGML_TYPE_F32, 2, 1, L);
    std::mt19937 rng(5);
    float * av = (float *) a->data;
    for (int i = 0; i < 2 * L; ++i) {
        av[i] = (float) (rng() % 100);
    }
    whisper_median_filter_params p = { 7 };
    whisper_median_filter_op(d, a, 0, 1, &p);
    const float * dv = (const float *) d->data;
    for (int i = 0; i < 2; ++i) {
        for (int k = 0; k < L; ++k) {
            std::vector<float> w;
            for (int o = -3; o <= 3; ++o) {
                const int idx = k + o < 0 ? -(k + o) : k + o >= L ? 2 * (L - 1) - (k + o) : k + o;
                w.push_back(av[i + 2 * idx]);
            }
            std::sort(w.begin(), w.end());
            EXPECT_EQ(dv[i + 2 * k], w[3]) << i << " " << k;
        }
    }
    // At k = 0 the window reads positions 3, 2, 1, 0, 1, 2, 3.
    std::vector<float> w0 = { av[6], av[4], av[2], av[0], av[2], av[4], av[6] };
    std::sort(w0.begin(), w0.end());
    EXPECT_EQ(dv[0], w0[3]);
}

// Attention weights from a model with NaN weights: a NaN counts above every number, so the median
// does not depend on where in the window the NaNs stand.
struct median_nan_case {
    const char * name;
    float        values[8]; // one row; the window at k = 3 covers positions 0 to 6
    float        median;    // NaN: the middle of the window is a NaN
};

TEST_ROW_NAME(median_nan_case, name)

class WhisperMedianNan : public ::testing::TestWithParam<median_nan_case> {};

constexpr float k_nan = std::numeric_limits<float>::quiet_NaN();

TEST_P(WhisperMedianNan, CountsAboveEveryNumber) {
    const median_nan_case & c = GetParam();
    ggml_init_params params = { 1 << 20, nullptr, false };
    whisper_ggml_context_ptr gctx(ggml_init(params));
    ggml_tensor * a = ggml_new_tensor_3d(gctx.get(), GGML_TYPE_F32, 1, 1, 8);
    ggml_tensor * d = ggml_new_tensor_3d(gctx.get(), GGML_TYPE_F32, 1, 1, 8);
    std::copy(std::begin(c.values), std::end(c.values), (float *) a->data);
    whisper_median_filter_params p = { 7 };
    whisper_median_filter_op(d, a, 0, 1, &p);
    const float got = ((const float *) d->data)[3];
    if (std::isnan(c.median)) {
        EXPECT_TRUE(std::isnan(got)) << got;
    } else {
        EXPECT_EQ(got, c.median);
    }
}

INSTANTIATE_TEST_SUITE_P(
    WhisperMedianFilter, WhisperMedianNan,
    ::testing::Values(median_nan_case{ "nan_first", { k_nan, 5, 1, 4, 2, 3, 0, 9 }, 3 },
                      median_nan_case{ "nan_in_the_middle", { 5, 1, 4, k_nan, 2, 3, 0, 9 }, 3 },
                      median_nan_case{ "nan_last", { 5, 1, 4, 2, 3, 0, k_nan, 9 }, 3 },
                      median_nan_case{ "nans_in_the_majority", { k_nan, 1, k_nan, 2, k_nan, 3, k_nan, 9 }, k_nan }),
    test_names::param_name);

class WhisperDtwModel : public ::testing::Test {
protected:
    void SetUp() override {
        whisper_context_params p = test_context_params();
        p.dtw_token_timestamps = true;
        p.dtw_aheads_preset = WHISPER_AHEADS_N_TOP;
        p.dtw_n_top = 1;
        ctx = load_with_state(tiny_whisper_model(0), p);
        ASSERT_TRUE(ctx);
        engine_encode(ctx.get(), 4);
        whisper_segment a, b;
        for (whisper_token id : { 300, 301, 302, 303 }) {
            a.tokens.push_back(text_token(id));
        }
        a.tokens.push_back(text_token(whisper_token_beg(ctx.get()) + 10)); // not placed
        for (whisper_token id : { 304, 305, 306 }) {
            b.tokens.push_back(text_token(id));
        }
        ctx->state->result_all = { a, b };
    }
    std::vector<int64_t> dtw_times() const {
        std::vector<int64_t> t;
        for (const whisper_segment & s : ctx->state->result_all) {
            for (const whisper_token_data & d : s.tokens) {
                t.push_back(d.t_dtw);
            }
        }
        return t;
    }
    whisper_context_ptr ctx;
};

TEST_F(WhisperDtwModel, TimesNeverDecrease) {
    whisper_dtw_token_timestamps(*ctx, *ctx->state, "en", 0, 2, 100, 3000, 4);
    const std::vector<int64_t> t = dtw_times();
    EXPECT_EQ(t[4], -1); // the timestamp token
    int64_t last = 100;
    for (size_t i = 0; i < t.size(); ++i) {
        if (i == 4) {
            continue;
        }
        EXPECT_GE(t[i], last) << i;
        EXPECT_LE(t[i], 100 + 3000) << i;
        last = t[i];
    }
}

TEST_F(WhisperDtwModel, ShortWindowOrFailedDecodeLeavesTimesAlone) {
    whisper_dtw_token_timestamps(*ctx, *ctx->state, "en", 0, 2, 0, 15, 4);
    EXPECT_EQ(dtw_times(), std::vector<int64_t>(8, -1));

    ctx->state->result_all[1].tokens[0].id = -5; // refused by the decoder
    log_capture log;
    whisper_dtw_token_timestamps(*ctx, *ctx->state, "en", 0, 2, 0, 3000, 4);
    EXPECT_TRUE(log.has("DECODER FAILED\n"));
    EXPECT_EQ(dtw_times(), std::vector<int64_t>(8, -1));
}

// Text past the text context, or weights past the alignment's memory, skip the alignment with a
// line and leave every time as it was.
TEST_F(WhisperDtwModel, AlignmentThatCannotBeHeldIsSkipped) {
    log_capture log;
    const auto saved = ctx->state->result_all;
    ctx->state->result_all[1].tokens.assign(whisper_n_text_ctx(ctx.get()), text_token(304));
    whisper_dtw_token_timestamps(*ctx, *ctx->state, "en", 0, 2, 0, 3000, 4);
    EXPECT_TRUE(log.has("whisper_dtw_token_timestamps: 456 tokens do not fit the text context - skipping\n"))
        << log.all();
    for (const whisper_segment & s : ctx->state->result_all) {
        for (const whisper_token_data & d : s.tokens) {
            ASSERT_EQ(d.t_dtw, -1);
        }
    }

    ctx->state->result_all = saved;
    ctx->params.dtw_memory_size = 1 << 16;
    whisper_dtw_token_timestamps(*ctx, *ctx->state, "en", 0, 2, 0, 3000, 4);
    EXPECT_TRUE(log.contains("bytes, dtw_memory_size is 65536 - skipping\n")) << log.all();
    EXPECT_EQ(dtw_times(), std::vector<int64_t>(8, -1));
}

} // namespace
