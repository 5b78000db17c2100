// The timing report and the system information text.
#include "whisper_fixture.h"

#include <sstream>

namespace {

TEST(WhisperInfo, SystemInfoListsSeventeenFeatures) {
    const std::string info = whisper_print_system_info();
    std::vector<std::string> entries;
    std::string::size_type at = 0;
    for (std::string::size_type bar; (bar = info.find(" | ", at)) != std::string::npos; at = bar + 3) {
        entries.push_back(info.substr(at, bar - at));
    }
    entries.push_back(info.substr(at));
    ASSERT_EQ(entries.size(), 17u) << info;
    EXPECT_EQ(entries.front().rfind("AVX = ", 0), 0u);
    EXPECT_EQ(entries[1], std::string("AVX2 = ") + (ggml_cpu_has_avx2() ? "1" : "0"));
    EXPECT_EQ(entries[15], "COREML = 0");
    EXPECT_EQ(entries.back(), "OPENVINO = 0");
}

TEST(WhisperInfo, TimingsWithoutStateHaveThreeLines) {
    tiny_whisper_config c;
    c.n_audio_ctx = 64;
    c.n_text_ctx = 32;
    c.write_tensors = false;
    const tiny_whisper_file file = tiny_whisper(c);
    whisper_context_ptr ctx = load_no_state(file);
    ASSERT_TRUE(ctx);
    log_capture log;
    whisper_print_timings(ctx.get());
    ASSERT_EQ(log.lines.size(), 3u) << log.all();
    EXPECT_EQ(log.lines[0], "\n");
    EXPECT_EQ(log.lines[1].rfind("whisper_print_timings:     load time = ", 0), 0u);
    EXPECT_EQ(log.lines[2].rfind("whisper_print_timings:    total time = ", 0), 0u);

    ctx->state = whisper_init_state(ctx.get());
    ASSERT_NE(ctx->state, nullptr);
    ctx->state->t_encode_us = 5000;
    ctx->state->n_fail_p = 2;
    whisper_reset_timings(ctx.get());
    EXPECT_EQ(ctx->state->t_encode_us, 0);
    EXPECT_EQ(ctx->state->n_fail_p, 2);
    ctx->state->t_decode_us = 3000;
    log.lines.clear();
    whisper_print_timings(ctx.get());
    EXPECT_EQ(log.lines.size(), 10u);
    EXPECT_TRUE(log.has("whisper_print_timings:     fallbacks =   2 p /   0 h\n")) << log.all();
    EXPECT_TRUE(log.has("whisper_print_timings:   decode time =     3.00 ms /     1 runs (    3.00 ms per run)\n"))
        << log.all();
    EXPECT_EQ(whisper_n_len(ctx.get()), 0);
}

} // namespace
