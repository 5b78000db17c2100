// Thread counts at every entry that takes one: a count the CPU executor cannot run with (it stops
// the process past GGML_CPU_MAX_N_THREADS) is refused with the entry's failure value and a line
// naming the count, and the context keeps working with a valid count.
#include "whisper_fixture.h"
#include "test-sanitizers.h"
#include "thread-counts.h"

#include "ggml-cpu.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>

namespace {


// What an entry needs: the context with its default state, one second of audio and the
// start-of-transcript token.
struct entry_inputs {
    whisper_context *  ctx;
    std::vector<float> audio;
    whisper_token      sot;
};

struct entry_case {
    const char * name;
    std::function<int(entry_inputs &, int n_threads)> call; // 0 on success (a language id counts as 0)
    int          refused;     // the entry's failure value
    const char * logged_by;   // the function whose line names the count
    const char * what;        // the argument it names
};
TEST_ROW_NAME(entry_case, name)

whisper_full_params params_with(int n_threads) {
    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    p.n_threads = n_threads;
    return p;
}

const entry_case k_entries[] = {
    { "pcm_to_mel",
      [](entry_inputs & in, int n) { return whisper_pcm_to_mel(in.ctx, in.audio.data(), (int) in.audio.size(), n); },
      -1, "whisper_pcm_to_mel_with_state", "n_threads" },
    { "pcm_to_mel_with_state",
      [](entry_inputs & in, int n) {
          return whisper_pcm_to_mel_with_state(in.ctx, in.ctx->state, in.audio.data(), (int) in.audio.size(), n);
      },
      -1, "whisper_pcm_to_mel_with_state", "n_threads" },
    { "pcm_to_mel_phase_vocoder",
      [](entry_inputs & in, int n) {
          return whisper_pcm_to_mel_phase_vocoder(in.ctx, in.audio.data(), (int) in.audio.size(), n);
      },
      -1, "whisper_pcm_to_mel_phase_vocoder_with_state", "n_threads" },
    { "pcm_to_mel_phase_vocoder_with_state",
      [](entry_inputs & in, int n) {
          return whisper_pcm_to_mel_phase_vocoder_with_state(in.ctx, in.ctx->state, in.audio.data(),
                                                             (int) in.audio.size(), n);
      },
      -1, "whisper_pcm_to_mel_phase_vocoder_with_state", "n_threads" },
    { "encode", [](entry_inputs & in, int n) { return whisper_encode(in.ctx, 0, n); }, -1, "whisper_encode",
      "n_threads" },
    { "encode_with_state", [](entry_inputs & in, int n) { return whisper_encode_with_state(in.ctx, in.ctx->state, 0, n); },
      -1, "whisper_encode_with_state", "n_threads" },
    { "decode", [](entry_inputs & in, int n) { return whisper_decode(in.ctx, &in.sot, 1, 0, n); }, 1,
      "whisper_decode_with_state", "n_threads" },
    { "decode_with_state",
      [](entry_inputs & in, int n) { return whisper_decode_with_state(in.ctx, in.ctx->state, &in.sot, 1, 0, n); }, 1,
      "whisper_decode_with_state", "n_threads" },
    { "lang_auto_detect",
      [](entry_inputs & in, int n) { return std::min(0, whisper_lang_auto_detect(in.ctx, 0, n, nullptr)); }, -6,
      "whisper_lang_auto_detect_with_state", "n_threads" },
    { "lang_auto_detect_with_state",
      [](entry_inputs & in, int n) {
          return std::min(0, whisper_lang_auto_detect_with_state(in.ctx, in.ctx->state, 0, n, nullptr));
      },
      -6, "whisper_lang_auto_detect_with_state", "n_threads" },
    { "full",
      [](entry_inputs & in, int n) {
          return whisper_full(in.ctx, params_with(n), in.audio.data(), (int) in.audio.size());
      },
      WHISPER_ERR_INVALID_PARAMS, "whisper_full_with_state", "n_threads" },
    { "full_with_state",
      [](entry_inputs & in, int n) {
          return whisper_full_with_state(in.ctx, in.ctx->state, params_with(n), in.audio.data(),
                                         (int) in.audio.size());
      },
      WHISPER_ERR_INVALID_PARAMS, "whisper_full_with_state", "n_threads" },
    { "full_parallel_threads",
      [](entry_inputs & in, int n) {
          return whisper_full_parallel(in.ctx, params_with(n), in.audio.data(), (int) in.audio.size(), 2);
      },
      WHISPER_ERR_INVALID_PARAMS, "whisper_full_with_state", "n_threads" },
    { "full_parallel_processors",
      [](entry_inputs & in, int n) {
          return whisper_full_parallel(in.ctx, params_with(2), in.audio.data(), (int) in.audio.size(), n);
      },
      WHISPER_ERR_INVALID_PARAMS, "whisper_full_parallel", "n_processors" },
};

class WhisperThreads : public ::testing::TestWithParam<std::tuple<entry_case, thread_count_case>> {};

TEST_P(WhisperThreads, CountsOutsideTheExecutorsRangeAreRefused) {
    const entry_case & entry = std::get<0>(GetParam());
    const int n_threads = std::get<1>(GetParam()).n_threads;
    log_capture log;
    whisper_context_ptr ctx = load_with_state(tiny_whisper_model());
    ASSERT_TRUE(ctx) << log.all();
    entry_inputs in{ ctx.get(), std::vector<float>(16000, 0.0f), whisper_token_sot(ctx.get()) };
    ASSERT_EQ(whisper_pcm_to_mel(ctx.get(), in.audio.data(), (int) in.audio.size(), 2), 0) << log.all();

    EXPECT_EQ(entry.call(in, n_threads), entry.refused) << log.all();
    EXPECT_TRUE(log.has(std::string(entry.logged_by) + ": " + entry.what + " " + std::to_string(n_threads) +
                        " is outside 1 to " + std::to_string(GGML_CPU_MAX_N_THREADS) + "\n"))
        << log.all();
    EXPECT_EQ(entry.call(in, 2), 0) << log.all();
}

INSTANTIATE_TEST_SUITE_P(Entries, WhisperThreads,
                         ::testing::Combine(::testing::ValuesIn(k_entries),
                                            ::testing::ValuesIn(k_invalid_thread_counts)),
                         test_names::param_name);

// The benchmarks answer such a count with one line of text instead of running.
class WhisperBenchThreads : public ::testing::TestWithParam<thread_count_case> {};

TEST_P(WhisperBenchThreads, CountsOutsideTheExecutorsRangeGiveOneLine) {
    const int n_threads = GetParam().n_threads;
    const std::string memcpy_text = whisper_bench_memcpy_str(n_threads);
    const std::string mul_mat_text = whisper_bench_ggml_mul_mat_str(n_threads);
    EXPECT_EQ(memcpy_text.rfind("memcpy: needs ", 0), 0u) << memcpy_text;
    EXPECT_EQ(mul_mat_text, "mul_mat: needs 1 to " + std::to_string(GGML_CPU_MAX_N_THREADS) + " threads, got " +
                                std::to_string(n_threads) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Counts, WhisperBenchThreads, ::testing::ValuesIn(k_invalid_thread_counts),
                         test_names::param_name);

// The memory benchmark with threads the system refuses (each asks for a stack no address space
// holds): the started ones are joined and the text says so, where an unjoined thread ended the
// process. It copies 1 GB buffers for the heat-up, one thread and one thread again before that.
[[noreturn]] void bench_memcpy_without_threads() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, (size_t) 1 << 50);
    pthread_setattr_default_np(&attr);
    const std::string text = whisper_bench_memcpy_str(2);
    fputs(text.c_str(), stderr);
    exit(text.find("(heat-up)") != std::string::npos ? 0 : 1);
}

TEST(WhisperBenchDeathTest, MemcpyThreadsThatCannotStartEndTheText) {
    SKIP_UNDER_ADDRESS_SANITIZER("threads without stacks of its own");
    EXPECT_EXIT(bench_memcpy_without_threads(), testing::ExitedWithCode(0),
                "memcpy: failed to start the threads of 2: ");
}

} // namespace
