// The engine's entries as a caller strings them together: one model's default state, a second
// state and a second context transcribing the same audio; the same call twice; a refused call
// between two good ones; and the free functions on what a failed call left. A transcription
// depends on its own audio and parameters, and on nothing an earlier call left in another state.
#include "whisper_fixture.h"

#include <cmath>
#include <string>
#include <vector>

namespace {

const tiny_whisper_file & sequence_model() {
    static const tiny_whisper_file file = [] {
        tiny_whisper_config c;
        c.n_text_layer = 3;
        c.seed         = 3;
        return tiny_whisper(c);
    }();
    return file;
}

constexpr double k_pi = 3.14159265358979323846;

// Seconds of a tone that rises and falls, so the spectrogram is not flat.
std::vector<float> tone(int seconds = 2) {
    std::vector<float> s((size_t) seconds * 16000);
    for (size_t i = 0; i < s.size(); ++i) {
        const double t = (double) i / 16000.0;
        s[i] = (float) (0.4 * std::sin(2 * k_pi * (300 + 200 * t) * t) * std::sin(k_pi * t / 2));
    }
    return s;
}

// Greedy English with at most a few tokens a window; fallback: the default temperature steps.
whisper_full_params params(bool fallback) {
    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    p.language   = "en";
    p.n_threads  = 2;
    p.max_tokens = 6;
    if (!fallback) {
        p.temperature_increment = 0.0f;
    }
    return p;
}

// One transcription of the audio on the state (the default state when null), or in chunks.
int run(whisper_context * ctx, whisper_state * state, const whisper_full_params & p,
        const std::vector<float> & audio) {
    const int n = (int) audio.size();
    return state != nullptr ? whisper_full_with_state(ctx, state, p, audio.data(), n)
                            : whisper_full(ctx, p, audio.data(), n);
}

int run_chunks(whisper_context * ctx, const std::vector<float> & audio, int n_processors) {
    const int n = (int) audio.size();
    return whisper_full_parallel(ctx, params(false), audio.data(), n, n_processors);
}

// Everything a caller can read of a state's results.
struct result {
    int                        n_segments = -1;
    std::vector<std::string>   texts;
    std::vector<int64_t>       times;
    std::vector<whisper_token> ids;
    bool operator==(const result & o) const {
        return n_segments == o.n_segments && texts == o.texts && times == o.times && ids == o.ids;
    }
};

result read(whisper_context * ctx, whisper_state * state) {
    result r;
    r.n_segments = whisper_full_n_segments_from_state(state);
    for (int i = 0; i < r.n_segments; ++i) {
        r.texts.push_back(whisper_full_get_segment_text_from_state(state, i));
        r.times.push_back(whisper_full_get_segment_t0_from_state(state, i));
        r.times.push_back(whisper_full_get_segment_t1_from_state(state, i));
        for (int k = 0; k < whisper_full_n_tokens_from_state(state, i); ++k) {
            r.ids.push_back(whisper_full_get_token_id_from_state(state, i, k));
            EXPECT_NE(whisper_full_get_token_text_from_state(ctx, state, i, k), nullptr);
        }
    }
    return r;
}

// The same through the forms that read the context's default state.
result read_default(whisper_context * ctx) {
    result r;
    r.n_segments = whisper_full_n_segments(ctx);
    for (int i = 0; i < r.n_segments; ++i) {
        r.texts.push_back(whisper_full_get_segment_text(ctx, i));
        r.times.push_back(whisper_full_get_segment_t0(ctx, i));
        r.times.push_back(whisper_full_get_segment_t1(ctx, i));
        for (int k = 0; k < whisper_full_n_tokens(ctx, i); ++k) {
            r.ids.push_back(whisper_full_get_token_id(ctx, i, k));
            EXPECT_NE(whisper_full_get_token_text(ctx, i, k), nullptr);
        }
    }
    return r;
}

TEST(WhisperSequence, StatesAndContextsOfOneModelTranscribeAlike) {
    const log_capture   quiet;
    const auto          audio = tone();
    whisper_context_ptr a     = load_with_state(sequence_model());
    ASSERT_TRUE(a);
    for (const bool fallback : {false, true}) {
        SCOPED_TRACE(fallback ? "with fallback" : "greedy only");
        // Each state's first run: the decoders' generators are where a new state starts them.
        whisper_state_ptr fresh(whisper_init_state(a.get()));
        ASSERT_TRUE(fresh);
        ASSERT_EQ(run(a.get(), fresh.get(), params(fallback), audio), 0);
        const result first = read(a.get(), fresh.get());
        ASSERT_GT(first.n_segments, 0);

        whisper_state_ptr beside(whisper_init_state(a.get()));
        ASSERT_TRUE(beside);
        ASSERT_EQ(run(a.get(), beside.get(), params(fallback), audio), 0);
        EXPECT_TRUE(read(a.get(), beside.get()) == first);
        // The first state's results are its own still.
        EXPECT_TRUE(read(a.get(), fresh.get()) == first);

        whisper_context_ptr b = load_no_state(sequence_model());
        ASSERT_TRUE(b);
        whisper_state_ptr of_b(whisper_init_state(b.get()));
        ASSERT_TRUE(of_b);
        ASSERT_EQ(run(b.get(), of_b.get(), params(fallback), audio), 0);
        EXPECT_TRUE(read(b.get(), of_b.get()) == first);
        // States go before their context.
        of_b.reset();
        b.reset();
        fresh.reset();
        EXPECT_TRUE(read(a.get(), beside.get()) == first);
    }
}

// Without sampling a second run on the same state decodes as the first: no earlier text is kept
// (no_context) and nothing else of the first run reaches the second. A refused call between them
// changes nothing either.
TEST(WhisperSequence, TheSameCallTwiceAcrossARefusedOne) {
    const log_capture   quiet;
    const auto          audio = tone();
    whisper_context_ptr ctx   = load_with_state(sequence_model());
    ASSERT_TRUE(ctx);
    ASSERT_EQ(run(ctx.get(), nullptr, params(false), audio), 0);
    const result first = read_default(ctx.get());
    ASSERT_GT(first.n_segments, 0);

    whisper_full_params bad = params(false);
    bad.n_threads = 0;
    EXPECT_EQ(run(ctx.get(), nullptr, bad, audio), WHISPER_ERR_INVALID_PARAMS);
    EXPECT_EQ(whisper_full(ctx.get(), params(false), nullptr, 100), -2);
    bad = params(false);
    bad.audio_ctx = whisper_n_audio_ctx(ctx.get()) + 1;
    EXPECT_EQ(run(ctx.get(), nullptr, bad, audio), -5);

    ASSERT_EQ(run(ctx.get(), nullptr, params(false), audio), 0);
    EXPECT_TRUE(read_default(ctx.get()) == first);
    // The parallel form with one processor is the same call.
    ASSERT_EQ(run_chunks(ctx.get(), audio, 1), 0);
    EXPECT_TRUE(read_default(ctx.get()) == first);

    // Two chunks of two seconds at once, twice: each call cuts and merges afresh, and a plain call
    // after them is the first one again.
    const auto longer = tone(4);
    ASSERT_EQ(run_chunks(ctx.get(), longer, 2), 0);
    const result chunked = read_default(ctx.get());
    EXPECT_GT(chunked.n_segments, 0);
    ASSERT_EQ(run_chunks(ctx.get(), longer, 2), 0);
    EXPECT_TRUE(read_default(ctx.get()) == chunked);
    ASSERT_EQ(run(ctx.get(), nullptr, params(false), audio), 0);
    EXPECT_TRUE(read_default(ctx.get()) == first);

    // Language detection twice gives the same probabilities.
    std::vector<float> p1(whisper_lang_max_id() + 1), p2(whisper_lang_max_id() + 1);
    const int id1 = whisper_lang_auto_detect(ctx.get(), 0, 2, p1.data());
    const int id2 = whisper_lang_auto_detect(ctx.get(), 0, 2, p2.data());
    EXPECT_GE(id1, 0);
    EXPECT_EQ(id1, id2);
    EXPECT_TRUE(p1 == p2);
}

TEST(WhisperSequence, FailedCreationsThenGoodOnes) {
    const log_capture quiet;
    const char *      no_file = "/nonexistent/ggml-tiny.bin";
    whisper_context * missing = whisper_init_from_file_with_params(no_file, test_context_params());
    EXPECT_EQ(missing, nullptr);
    whisper_free(missing);
    whisper_free_state(nullptr);
    // Cut inside the first tensor's data (a file that ends after its vocabulary is the empty model
    // the tests load on purpose).
    const tiny_whisper_file & whole = sequence_model();
    const long           cut_at = (long) whole.tensors[0].data_offset + 4;
    std::vector<uint8_t> cut(whole.bytes.begin(), whole.bytes.begin() + cut_at);
    EXPECT_EQ(whisper_init_from_buffer_with_params(cut.data(), cut.size(), test_context_params()),
              nullptr);

    whisper_context_ptr ctx = load_no_state(sequence_model());
    ASSERT_TRUE(ctx);
    // No default state: the default-state forms refuse, a state of the caller's works.
    const auto audio = tone();
    EXPECT_EQ(run(ctx.get(), nullptr, params(false), audio), -2);
    whisper_state_ptr state(whisper_init_state(ctx.get()));
    ASSERT_TRUE(state);
    EXPECT_EQ(run(ctx.get(), state.get(), params(false), audio), 0);
}

}  // namespace
