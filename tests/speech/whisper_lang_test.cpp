// The language table and its lookups, and language detection on tiny models whose last norm is set
// so that the decoder's hidden state is one chosen token's embedding row.
#include "graph/whisper_graph_fixture.h"

#include <numeric>

namespace {

TEST(WhisperLang, TableLookups) {
    log_capture log;
    EXPECT_EQ(whisper_lang_max_id(), 99);
    EXPECT_EQ(whisper_lang_id("de"), 2);
    EXPECT_EQ(whisper_lang_id("german"), 2);
    EXPECT_EQ(whisper_lang_id("haw"), 93);
    EXPECT_EQ(whisper_lang_id("haitian creole"), 80);
    EXPECT_TRUE(log.lines.empty());
    EXPECT_EQ(whisper_lang_id("German"), -1);
    EXPECT_TRUE(log.has("whisper_lang_id: unknown language 'German'\n"));
    EXPECT_EQ(whisper_lang_id("xx"), -1);
    EXPECT_STREQ(whisper_lang_str(99), "yue");
    EXPECT_STREQ(whisper_lang_str_full(99), "cantonese");
    EXPECT_STREQ(whisper_lang_str(0), "en");
    EXPECT_EQ(whisper_lang_str(100), nullptr);
    EXPECT_TRUE(log.has("whisper_lang_str: unknown language id 100\n"));
    EXPECT_EQ(whisper_lang_str_full(-1), nullptr);
    EXPECT_TRUE(log.has("whisper_lang_str_full: unknown language id -1\n"));
    for (int id = 0; id <= 99; ++id) {
        EXPECT_EQ(whisper_lang_id(whisper_lang_str(id)), id);
        EXPECT_EQ(whisper_lang_id(whisper_lang_str_full(id)), id);
    }
}

// A model whose decoder ends in the embedding row of token `target`: the final norm has weight 0
// and that row as its bias, so the logits are the row's products with every embedding row, the
// target's own (its squared length) the largest with near certainty. The rows of nan_tokens are
// NaN, and so are those tokens' logits.
tiny_whisper_file model_pointing_at(whisper_token target, const std::vector<whisper_token> & nan_tokens = {}) {
    tiny_whisper_config c;
    const tiny_whisper_tensor & emb = tiny_whisper_model(0).tensor("decoder.token_embedding.weight");
    const int T = c.n_text_state;
    c.values["decoder.ln.weight"] = std::vector<float>(T, 0.0f);
    c.values["decoder.ln.bias"] =
        std::vector<float>(emb.values.begin() + (size_t) target * T, emb.values.begin() + (size_t) (target + 1) * T);
    if (!nan_tokens.empty()) {
        std::vector<float> rows = emb.values;
        for (whisper_token t : nan_tokens) {
            std::fill_n(rows.begin() + (size_t) t * T, T, NAN);
        }
        c.values["decoder.token_embedding.weight"] = rows;
    }
    return tiny_whisper(c);
}

TEST(WhisperLangDetect, FindsTheLanguageTheModelPointsAt) {
    const whisper_token de = 50258 + 1 + 2;
    whisper_context_ptr ctx = load_with_state(model_pointing_at(de));
    ASSERT_TRUE(ctx);
    ASSERT_EQ(whisper_token_lang(ctx.get(), 2), de);
    ASSERT_EQ(whisper_set_mel(ctx.get(), reference_mel().data(), k_mel_frames, 80), 0);
    std::vector<float> probs(100, -1.0f);
    EXPECT_EQ(whisper_lang_auto_detect(ctx.get(), 0, 4, probs.data()), 2);
    EXPECT_NEAR(std::accumulate(probs.begin(), probs.end(), 0.0), 1.0, 1e-5);
    EXPECT_EQ(std::max_element(probs.begin(), probs.end()) - probs.begin(), 2);
    // 99 languages: the id after them is the translate token, not a language.
    EXPECT_EQ(probs[99], 0.0f);
}

// The transcription detects the language when none is given: with detect_language it stops there,
// without it the detected language is the one it transcribes in.
TEST(WhisperLangDetect, TranscriptionWithoutALanguageDetectsIt) {
    const whisper_token de = 50258 + 1 + 2;
    whisper_context_ptr ctx = load_with_state(model_pointing_at(de));
    ASSERT_TRUE(ctx);
    ASSERT_EQ(whisper_set_mel(ctx.get(), reference_mel().data(), k_mel_frames, 80), 0);
    const struct {
        const char * language;
        bool         detect_only;
    } rows[] = { { "auto", true }, { "en", true }, { nullptr, false }, { "", false }, { "auto", false } };
    for (const auto & row : rows) {
        SCOPED_TRACE(row.language == nullptr ? "null" : row.language);
        whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
        p.language = row.language;
        p.detect_language = row.detect_only;
        p.n_threads = 2;
        p.logits_filter_callback = [](whisper_context * c, whisper_state *, const whisper_token_data *, int,
                                      float * logits, void *) {
            std::fill(logits, logits + whisper_n_vocab(c), -INFINITY);
            logits[whisper_token_eot(c)] = 0.0f;
        };
        ctx->state->lang_id = -1;
        log_capture log;
        ASSERT_EQ(whisper_full(ctx.get(), p, nullptr, 0), 0) << log.all();
        EXPECT_TRUE(log.contains("whisper_full_with_state: auto-detected language: de (p = ")) << log.all();
        EXPECT_EQ(whisper_full_lang_id(ctx.get()), 2);
        EXPECT_EQ(whisper_full_n_segments(ctx.get()), 0);
        // Detection alone decodes nothing after the language.
        EXPECT_EQ(log.contains("first release distilled"), !row.detect_only) << log.all();
    }

    // A state without a spectrogram has nothing to detect from.
    whisper_state_ptr fresh(whisper_init_state(ctx.get()));
    ASSERT_TRUE(fresh);
    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    p.language = "auto";
    log_capture log;
    EXPECT_EQ(whisper_full_with_state(ctx.get(), fresh.get(), p, nullptr, 0), -3);
    EXPECT_TRUE(log.has("whisper_full_with_state: failed to auto-detect language\n")) << log.all();
}

TEST(WhisperLangDetect, RanksOnlyTheModelsOwnLanguages) {
    whisper_context_ptr ctx = load_with_state(model_pointing_at(50258 + 1 + 99));
    ASSERT_TRUE(ctx);
    ASSERT_EQ(whisper_token_lang(ctx.get(), 99), whisper_token_translate(ctx.get()));
    ASSERT_EQ(whisper_set_mel(ctx.get(), reference_mel().data(), k_mel_frames, 80), 0);
    const int id = whisper_lang_auto_detect(ctx.get(), 0, 4, nullptr);
    EXPECT_GE(id, 0);
    EXPECT_LT(id, 99);
}

// A broken model can give some language tokens NaN logits (NaN in their embedding rows). A NaN
// ranks below every number, so the detected language is still the most probable of the others.
struct nan_rows_case {
    const char *     name;
    std::vector<int> nan_ids; // language ids whose embedding rows are NaN
};

TEST_ROW_NAME(nan_rows_case, name)

// The language ids that are multiples of step, without except.
std::vector<int> language_ids(int step, int except) {
    std::vector<int> ids;
    for (int id = 0; id < 99; id += step) {
        if (id != except) {
            ids.push_back(id);
        }
    }
    return ids;
}

class WhisperLangDetectNaN : public ::testing::TestWithParam<nan_rows_case> {};

TEST_P(WhisperLangDetectNaN, RanksNaNLogitsLast) {
    const int de = 2;
    std::vector<whisper_token> nan_tokens;
    for (int id : GetParam().nan_ids) {
        nan_tokens.push_back(50258 + 1 + id);
    }
    whisper_context_ptr ctx = load_with_state(model_pointing_at(50258 + 1 + de, nan_tokens));
    ASSERT_TRUE(ctx);
    ASSERT_EQ(whisper_set_mel(ctx.get(), reference_mel().data(), k_mel_frames, 80), 0);
    EXPECT_EQ(whisper_lang_auto_detect(ctx.get(), 0, 2, nullptr), de);

    // The scalar reference: the largest logit that is a number, over the model's 99 languages.
    const float * logits = ctx->state->logits.data();
    int best = -1;
    for (int id = 0; id < 99; ++id) {
        const float l = logits[whisper_token_lang(ctx.get(), id)];
        if (!std::isnan(l) && (best < 0 || l > logits[whisper_token_lang(ctx.get(), best)])) {
            best = id;
        }
    }
    EXPECT_EQ(best, de);
}

INSTANTIATE_TEST_SUITE_P(WhisperLangDetect, WhisperLangDetectNaN,
                         ::testing::Values(nan_rows_case{ "first_language", { 0 } },
                                           nan_rows_case{ "every_third", language_ids(3, -1) },
                                           nan_rows_case{ "all_but_the_target", language_ids(1, 2) }),
                         test_names::param_name);

TEST(WhisperLangDetect, OffsetsOutsideTheAudioFail) {
    whisper_context_ptr ctx = load_with_state(tiny_whisper_model(0));
    ASSERT_TRUE(ctx);
    ASSERT_EQ(whisper_set_mel(ctx.get(), reference_mel().data(), k_mel_frames, 80), 0);
    const int n_len = whisper_n_len(ctx.get());
    log_capture log;
    std::vector<float> probs(100, -1.0f);
    EXPECT_EQ(whisper_lang_auto_detect(ctx.get(), -10, 2, probs.data()), -1);
    EXPECT_TRUE(log.has("whisper_lang_auto_detect_with_state: offset -10ms is before the start of the audio\n"));
    EXPECT_EQ(whisper_lang_auto_detect(ctx.get(), 10 * n_len, 2, probs.data()), -2);
    EXPECT_TRUE(log.has("whisper_lang_auto_detect_with_state: offset " + std::to_string(10 * n_len) +
                        "ms is past the end of the audio (" + std::to_string(10 * n_len) + "ms)\n"));
    EXPECT_EQ(probs, std::vector<float>(100, -1.0f));
    EXPECT_GE(whisper_lang_auto_detect(ctx.get(), -5, 2, nullptr), 0);
}

TEST(WhisperLangDetect, NoStateFails) {
    whisper_context_ptr ctx = load_no_state(tiny_whisper_model(0));
    ASSERT_TRUE(ctx);
    log_capture log;
    EXPECT_LT(whisper_lang_auto_detect(ctx.get(), 0, 2, nullptr), 0);
}

} // namespace
