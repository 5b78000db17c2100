// libFuzzer target for whisper model files loaded from a buffer. A model the loader accepts must
// take a state, encode a window of silence and decode the start-of-transcript token; models whose
// header asks for more than a small run are skipped before loading (the loader's own limits are
// tested elsewhere). A refusal is the expected outcome for most inputs.
#include "fuzz-header-field.h"
#include "whisper.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void quiet(enum ggml_log_level, const char *, void *) {}

// Encoder positions, widths and layers small enough for a quick run.
bool is_quick(const uint8_t * data, size_t size) {
    const int32_t n_audio_ctx = fuzz_header_field(data, size, 1), n_audio_state = fuzz_header_field(data, size, 2),
                  n_audio_layer = fuzz_header_field(data, size, 4), n_text_ctx = fuzz_header_field(data, size, 5),
                  n_text_state = fuzz_header_field(data, size, 6), n_text_layer = fuzz_header_field(data, size, 8),
                  n_mels = fuzz_header_field(data, size, 9);
    return n_audio_ctx <= 64 && n_audio_state <= 64 && n_audio_layer <= 4 && n_text_ctx <= 64 && n_text_state <= 64 &&
           n_text_layer <= 4 && n_mels <= 128;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    whisper_log_set(quiet, nullptr);
    if (!is_quick(data, size)) {
        return 0;
    }
    std::vector<uint8_t> bytes(data, data + size); // the loader takes a mutable pointer
    whisper_context_params params = whisper_context_default_params();
    params.use_gpu = false;
    whisper_context * ctx = whisper_init_from_buffer_with_params_no_state(bytes.data(), bytes.size(), params);
    if (ctx == nullptr) {
        return 0;
    }
    whisper_state * state = whisper_init_state(ctx);
    if (state == nullptr) {
        abort(); // a loaded model takes a state
    }
    const int n_mels = whisper_model_n_mels(ctx);
    const int n_frames = 2 * whisper_model_n_audio_ctx(ctx);
    std::vector<float> mel((size_t) n_mels * n_frames, -0.5f);
    if (whisper_set_mel_with_state(ctx, state, mel.data(), n_frames, n_mels) != 0 ||
        whisper_encode_with_state(ctx, state, 0, 1) != 0) {
        abort();
    }
    const whisper_token sot = whisper_token_sot(ctx);
    if (whisper_decode_with_state(ctx, state, &sot, 1, 0, 1) != 0) {
        abort();
    }
    whisper_token ids[16];
    whisper_tokenize(ctx, "hello world", ids, 16);
    whisper_free_state(state);
    whisper_free(ctx);
    return 0;
}
