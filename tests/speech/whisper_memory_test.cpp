// Memory running out inside the entries that report failure by a value: every allocation an entry
// makes on a fresh state is failed in turn, and each time the entry gives its failure value (or
// gets by without that allocation) instead of letting std::bad_alloc out of the C interface, and
// the context works afterwards.
#include "failing-requests.h"
#include "whisper_fixture.h"

#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <utility>

namespace {

// What an entry needs: one second of audio, its spectrogram in the state, and the
// start-of-transcript token.
struct entry_inputs {
    std::vector<float> audio;
    std::vector<float> mel; // 100 frames of every band
    whisper_token      sot;
};

struct memory_case {
    const char * name;
    // Runs on ctx with state as its default state; 0 on success (a language id counts as 0).
    std::function<int(whisper_context * ctx, whisper_state * state, const entry_inputs & in)> call;
    int failed;       // the entry's failure value
    int failed_other; // a second one, where the entry has two for the steps that can fail
};
TEST_ROW_NAME(memory_case, name)

int n_mel_of(whisper_context * ctx) {
    return whisper_model_n_mels(ctx);
}

const memory_case k_entries[] = {
    { "encode",
      [](whisper_context * ctx, whisper_state *, const entry_inputs &) { return whisper_encode(ctx, 0, 2); }, -1,
      -1 },
    { "encode_with_state",
      [](whisper_context * ctx, whisper_state * s, const entry_inputs &) {
          return whisper_encode_with_state(ctx, s, 0, 2);
      },
      -1, -1 },
    { "decode",
      [](whisper_context * ctx, whisper_state *, const entry_inputs & in) {
          return whisper_decode(ctx, &in.sot, 1, 0, 2);
      },
      1, 1 },
    { "decode_with_state",
      [](whisper_context * ctx, whisper_state * s, const entry_inputs & in) {
          return whisper_decode_with_state(ctx, s, &in.sot, 1, 0, 2);
      },
      1, 1 },
    { "lang_auto_detect",
      [](whisper_context * ctx, whisper_state *, const entry_inputs &) {
          return std::min(0, whisper_lang_auto_detect(ctx, 0, 2, nullptr));
      },
      -6, -7 },
    { "lang_auto_detect_with_state",
      [](whisper_context * ctx, whisper_state * s, const entry_inputs &) {
          return std::min(0, whisper_lang_auto_detect_with_state(ctx, s, 0, 2, nullptr));
      },
      -6, -7 },
    { "set_mel",
      [](whisper_context * ctx, whisper_state *, const entry_inputs & in) {
          return whisper_set_mel(ctx, in.mel.data(), 100, n_mel_of(ctx));
      },
      -1, -1 },
    { "set_mel_with_state",
      [](whisper_context * ctx, whisper_state * s, const entry_inputs & in) {
          return whisper_set_mel_with_state(ctx, s, in.mel.data(), 100, n_mel_of(ctx));
      },
      -1, -1 },
    { "pcm_to_mel",
      [](whisper_context * ctx, whisper_state *, const entry_inputs & in) {
          return whisper_pcm_to_mel(ctx, in.audio.data(), (int) in.audio.size(), 2);
      },
      -1, -1 },
};

// The state stands in as the context's default state while it lives.
class default_state_swap {
public:
    default_state_swap(whisper_context * ctx, whisper_state * state) : ctx_(ctx), kept_(ctx->state) {
        ctx->state = state;
    }
    ~default_state_swap() { ctx_->state = kept_; }
    default_state_swap(const default_state_swap &) = delete;
    default_state_swap & operator=(const default_state_swap &) = delete;

private:
    whisper_context * ctx_;
    whisper_state *   kept_;
};

class WhisperMemory : public ::testing::TestWithParam<memory_case> {};

TEST_P(WhisperMemory, EveryFailedAllocationGivesTheFailureValue) {
    if (!failing_requests::is_installed()) {
        GTEST_SKIP() << "needs an operator new of its own, which AddressSanitizer keeps";
    }
    const memory_case & entry = GetParam();
    whisper_context_ptr ctx = load_with_state(tiny_whisper_model());
    ASSERT_TRUE(ctx);
    const entry_inputs in{ std::vector<float>(16000, 0.0f),
                           std::vector<float>(100 * (size_t) n_mel_of(ctx.get()), -1.0f),
                           whisper_token_sot(ctx.get()) };

    // Once on the default state first, so that this thread's pool of CPU workers exists: the sweep
    // fails the entry's allocations, not the pool's.
    ASSERT_EQ(whisper_pcm_to_mel(ctx.get(), in.audio.data(), (int) in.audio.size(), 2), 0);
    ASSERT_EQ(entry.call(ctx.get(), ctx->state, in), 0);

    // The failure lines are not collected: collecting them allocates too.
    whisper_log_set(cb_log_disable, nullptr);
    int n_failed = 0;
    bool is_done = false;
    for (long k = 1; k <= 5000 && !is_done; ++k) {
        whisper_state_ptr state(whisper_init_state(ctx.get()));
        ASSERT_TRUE(state);
        ASSERT_EQ(whisper_pcm_to_mel_with_state(ctx.get(), state.get(), in.audio.data(), (int) in.audio.size(), 2), 0);
        const default_state_swap swap(ctx.get(), state.get());
        int rc = 0;
        failing_requests::nth_request = k;
        EXPECT_NO_THROW(rc = entry.call(ctx.get(), state.get(), in)) << "allocation " << k;
        is_done = failing_requests::nth_request.exchange(0) > 0; // the call made fewer than k
        if (!is_done) {
            ++n_failed;
            EXPECT_TRUE(rc == 0 || rc == entry.failed || rc == entry.failed_other) << "allocation " << k << ": " << rc;
        } else {
            EXPECT_EQ(rc, 0);
        }
    }
    whisper_log_set(nullptr, nullptr);
    EXPECT_TRUE(is_done) << "more than 5000 allocations";
    EXPECT_GT(n_failed, 0) << "the entry allocated nothing on a fresh state";

    log_capture log;
    EXPECT_EQ(entry.call(ctx.get(), ctx->state, in), 0) << log.all();
}

INSTANTIATE_TEST_SUITE_P(Entries, WhisperMemory, ::testing::ValuesIn(k_entries), test_names::param_name);

// A spectrogram whose frames find no memory leaves the one the state held, whole: its frame count
// stays with its frames, which the encoder reads, and the next computation works as on a fresh
// state.
TEST(WhisperMemoryMel, FailedSpectrogramKeepsTheOldOne) {
    if (!failing_requests::is_installed()) {
        GTEST_SKIP() << "needs an operator new of its own, which AddressSanitizer keeps";
    }
    whisper_context_ptr ctx = load_with_state(tiny_whisper_model());
    ASSERT_TRUE(ctx);
    const std::vector<float> short_audio(16000, 0.25f);
    // Long enough that its frames are more than twice the short one's (both carry 30 s of silent
    // tail): growing the old frames then asks for exactly the new size too.
    const std::vector<float> long_audio(40 * 16000, -0.25f);
    whisper_state_ptr fresh(whisper_init_state(ctx.get()));
    whisper_state_ptr state(whisper_init_state(ctx.get()));
    ASSERT_TRUE(fresh && state);
    ASSERT_EQ(whisper_pcm_to_mel_with_state(ctx.get(), fresh.get(), long_audio.data(), (int) long_audio.size(), 2), 0);
    ASSERT_EQ(whisper_pcm_to_mel_with_state(ctx.get(), state.get(), short_audio.data(), (int) short_audio.size(), 2),
              0);
    const whisper_mel kept = state->mel;

    whisper_log_set(cb_log_disable, nullptr);
    failing_requests::only_thread = std::this_thread::get_id();
    failing_requests::next_of_size = fresh->mel.data.size() * sizeof(float);
    int rc = 0;
    EXPECT_NO_THROW(rc = whisper_pcm_to_mel_with_state(ctx.get(), state.get(), long_audio.data(),
                                                       (int) long_audio.size(), 2));
    const size_t left = failing_requests::next_of_size.exchange(0);
    failing_requests::only_thread = std::thread::id();
    whisper_log_set(nullptr, nullptr);
    ASSERT_EQ(left, 0u) << "no request of the spectrogram's size";
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(state->mel.n_len, kept.n_len);
    EXPECT_EQ(state->mel.n_len_audio, kept.n_len_audio);
    EXPECT_EQ(state->mel.n_mel, kept.n_mel);
    EXPECT_EQ(state->mel.data, kept.data);
    EXPECT_EQ(whisper_encode_with_state(ctx.get(), state.get(), 0, 2), 0);

    ASSERT_EQ(whisper_pcm_to_mel_with_state(ctx.get(), state.get(), long_audio.data(), (int) long_audio.size(), 2), 0);
    EXPECT_EQ(state->mel.n_len, fresh->mel.n_len);
    EXPECT_EQ(state->mel.n_len_audio, fresh->mel.n_len_audio);
    EXPECT_EQ(state->mel.data, fresh->mel.data);
}

// Loading from a file: the first requests (the file's stream) and the copy of the path the context
// keeps lie outside the model load, which catches its own; each failed one gives null. The path is
// long enough that no other request of the load has its copy's size.
TEST(WhisperMemoryLoad, FailedAllocationsAroundAFileLoadGiveNull) {
    if (!failing_requests::is_installed()) {
        GTEST_SKIP() << "needs an operator new of its own, which AddressSanitizer keeps";
    }
    const tiny_whisper_file & file = tiny_whisper_model();
    const std::string path = testing::TempDir() + "whisper_memory_test_" + std::string(180, 'm') + ".bin";
    std::FILE * f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(file.bytes.data(), 1, file.bytes.size(), f), file.bytes.size());
    std::fclose(f);
    const auto load = [&] {
        return whisper_context_ptr(whisper_init_from_file_with_params_no_state(path.c_str(), test_context_params()));
    };

    whisper_log_set(cb_log_disable, nullptr);
    for (const long k : { 1L, 2L, 3L }) {
        whisper_context_ptr ctx;
        failing_requests::nth_request = k;
        EXPECT_NO_THROW(ctx = load()) << "request " << k;
        EXPECT_EQ(failing_requests::nth_request.exchange(0), 0) << "request " << k << " was not made";
        EXPECT_FALSE(ctx) << "request " << k;
    }
    whisper_context_ptr ctx;
    failing_requests::next_of_size = path.size() + 1;
    EXPECT_NO_THROW(ctx = load()) << "the kept path";
    EXPECT_EQ(failing_requests::next_of_size.exchange(0), 0u) << "no request of the kept path's size";
    EXPECT_FALSE(ctx) << "the kept path";
    whisper_log_set(nullptr, nullptr);
    EXPECT_TRUE(load()) << "loads afterwards";
    std::remove(path.c_str());
}

// A caller's language text of any length is looked up without a copy that could fail: with every
// request failing, a long unknown name still gives -1 and a code still its id.
TEST(WhisperMemoryLang, LookupNeedsNoMemory) {
    if (!failing_requests::is_installed()) {
        GTEST_SKIP() << "needs an operator new of its own, which AddressSanitizer keeps";
    }
    EXPECT_EQ(whisper_lang_id("de"), 2); // the table exists before the requests fail
    const std::string long_name(100, 'x');
    whisper_log_set(cb_log_disable, nullptr);
    int unknown = 0, german = 0;
    failing_requests::nth_request = 1;
    EXPECT_NO_THROW(unknown = whisper_lang_id(long_name.c_str()));
    EXPECT_NO_THROW(german = whisper_lang_id("german"));
    const long left = failing_requests::nth_request.exchange(0);
    whisper_log_set(nullptr, nullptr);
    EXPECT_EQ(unknown, -1);
    EXPECT_EQ(german, 2);
    EXPECT_EQ(left, 1) << "the lookups asked for memory";
}

} // namespace
