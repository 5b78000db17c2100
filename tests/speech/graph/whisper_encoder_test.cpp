// The encoder against the double-precision reference: the front end, every layer with F32, F16 and
// Q8_0 weights, fused attention on and off, a halved window, a window running past the spectrogram,
// thread counts, the refusal of a negative offset, and a model with hundreds of decoder layers.
//
// Tolerances are on the RMS of the difference over the RMS of the result. The F32 model is checked
// at 1e-4: the reference rounds where the engine stores half precision, and what remains are
// roundings that land on the other side of a half-precision step as small differences carry
// through the layers (the largest single difference is about 1e-3). F16 weights also round the
// activations of every product (1e-2); Q8_0 quantises them to 8 bits per block of 32 (3e-2).
#include "graph/whisper-graph.h"
#include "graph/whisper_graph_fixture.h"

#include <thread>

namespace {

struct encoder_case {
    const char * name;
    int32_t      ftype;
    bool         is_flash;
    double       tolerance;
};
TEST_ROW_NAME(encoder_case, name)

class WhisperEncoderModel : public ::testing::TestWithParam<encoder_case> {};

TEST_P(WhisperEncoderModel, MatchesReference) {
    const encoder_case & c = GetParam();
    log_capture log;
    whisper_context_ptr ctx = load_with_state(tiny_whisper_model(c.ftype), test_context_params(c.is_flash));
    ASSERT_TRUE(ctx) << log.all();
    engine_encode(ctx.get(), 4);
    const std::vector<float> got = tensor_values(ctx->state->embd_enc);
    const std::vector<double> & want = reference_encoding(c.ftype, c.is_flash);
    RecordProperty("relative_rms_error", std::to_string(relative_rms_error(got, want)));
    RecordProperty("relative_max_error", std::to_string(relative_max_error(got, want)));
    EXPECT_LT(relative_rms_error(got, want), c.tolerance);
    EXPECT_LT(relative_max_error(got, want), 30 * c.tolerance);
}

const encoder_case k_encoder_cases[] = {
    { "f32", 0, false, 1e-4 },       { "f32_flash", 0, true, 1e-4 }, { "f16", 1, false, 1e-2 },
    { "f16_flash", 1, true, 1e-2 },  { "q8_0", 7, false, 3e-2 },     { "q8_0_flash", 7, true, 3e-2 },
};
INSTANTIATE_TEST_SUITE_P(Weights, WhisperEncoderModel, ::testing::ValuesIn(k_encoder_cases), test_names::param_name);

TEST(WhisperEncoder, FrontEndMatchesReference) {
    whisper_context_ptr ctx = load_with_state(tiny_whisper_model(0));
    ASSERT_TRUE(ctx);
    engine_encode(ctx.get(), 4);
    const ggml_tensor * conv = ctx->state->embd_conv;
    ASSERT_EQ(conv->ne[0], 1500);
    ASSERT_EQ(conv->ne[1], 64);
    tiny_whisper_config c;
    const whisper_reference ref{ tiny_whisper_model(0), c, false };
    const std::vector<double> want = ref.conv_front(reference_mel(), k_mel_frames, 1500);
    EXPECT_LT(relative_rms_error(tensor_values(conv, true), want), 1e-4);
}

// Fused and plain attention round differently but compute the same thing: the padding rows of the
// fused path's caches (1536 - 1500) must not take part.
TEST(WhisperEncoder, FusedAndPlainAttentionAgree) {
    whisper_context_ptr plain = load_with_state(tiny_whisper_model(0), test_context_params(false));
    whisper_context_ptr fused = load_with_state(tiny_whisper_model(0), test_context_params(true));
    ASSERT_TRUE(plain && fused);
    engine_encode(plain.get(), 4);
    engine_encode(fused.get(), 4);
    const std::vector<float> a = tensor_values(plain->state->embd_enc);
    const std::vector<float> b = tensor_values(fused->state->embd_enc);
    EXPECT_LT(relative_rms_error(a, std::vector<double>(b.begin(), b.end())), 5e-4);
}

TEST(WhisperEncoder, HalvedWindowUsesTheFirstPositions) {
    for (bool is_flash : { false, true }) {
        whisper_context_ptr ctx = load_with_state(tiny_whisper_model(0), test_context_params(is_flash));
        ASSERT_TRUE(ctx);
        engine_encode(ctx.get(), 4, 750);
        const ggml_tensor * enc = ctx->state->embd_enc;
        ASSERT_EQ(enc->ne[1], 750);
        EXPECT_LT(relative_rms_error(tensor_values(enc), reference_encoding(0, is_flash, 750)), 1e-4) << is_flash;
    }
}

// Frames past the spectrogram's end enter as zeros.
TEST(WhisperEncoder, WindowPastTheEndReadsZeros) {
    whisper_context_ptr ctx = load_with_state(tiny_whisper_model(0));
    ASSERT_TRUE(ctx);
    engine_encode(ctx.get(), 4, 0, 2000);

    std::vector<float> shifted((size_t) 80 * k_mel_frames, 0.0f);
    for (int b = 0; b < 80; ++b) {
        for (int i = 0; i < 1000; ++i) {
            shifted[(size_t) b * k_mel_frames + i] = reference_mel()[(size_t) b * k_mel_frames + 2000 + i];
        }
    }
    tiny_whisper_config c;
    const whisper_reference ref{ tiny_whisper_model(0), c, false };
    EXPECT_LT(relative_rms_error(tensor_values(ctx->state->embd_enc), ref.encode(shifted, k_mel_frames, 1500)), 1e-4);
}

TEST(WhisperEncoder, ThreadCountDoesNotChangeTheResult) {
    whisper_context_ptr ctx = load_with_state(tiny_whisper_model(0));
    ASSERT_TRUE(ctx);
    engine_encode(ctx.get(), 1);
    const std::vector<float> one = tensor_values(ctx->state->embd_enc);
    engine_encode(ctx.get(), (int) std::max(2u, std::thread::hardware_concurrency()));
    const std::vector<float> all = tensor_values(ctx->state->embd_enc);
    EXPECT_EQ(one, all);
}

TEST(WhisperEncoder, NegativeOffsetIsRefused) {
    whisper_context_ptr ctx = load_with_state(tiny_whisper_model(0));
    ASSERT_TRUE(ctx);
    log_capture log;
    EXPECT_EQ(whisper_encode_with_state(ctx.get(), ctx->state, -1, 2), -1);
    EXPECT_TRUE(log.has("whisper_encode_with_state: failed to eval\n"));
    EXPECT_EQ(whisper_encode(ctx.get(), -160, 2), -1);
    EXPECT_TRUE(log.has("whisper_encode: failed to eval\n"));
}

// A model of hundreds of decoder layers, shapes only.
tiny_whisper_config deep_decoder_config() {
    tiny_whisper_config c;
    c.n_audio_ctx = 8;
    c.n_text_ctx = 8;
    c.n_audio_layer = 1;
    c.n_text_layer = 256;
    c.write_tensors = false;
    return c;
}

// The cross projection adds about ten nodes per decoder layer: a model with hundreds of decoder
// layers must still get a state (and encode), not stop the process on a full graph.
TEST(WhisperEncoder, DeepDecoderGetsAState) {
    const tiny_whisper_file file = tiny_whisper(deep_decoder_config());
    log_capture log;
    whisper_context_ptr ctx = load_with_state(file);
    ASSERT_TRUE(ctx) << log.all();
    std::vector<float> mel((size_t) 80 * 16, 0.0f);
    ASSERT_EQ(whisper_set_mel_with_state(ctx.get(), ctx->state, mel.data(), 16, 80), 0);
    EXPECT_EQ(whisper_encode_with_state(ctx.get(), ctx->state, 0, 2), 0) << log.all();
}

// Alignment heads on every text layer make the largest decoder graph (about 62 nodes and two
// records of its own per layer): the worst-case graph of a deep model must still fit.
TEST(WhisperEncoder, DeepDecoderWithHeadsOnEveryLayerGetsAState) {
    const tiny_whisper_config c = deep_decoder_config();
    whisper_context_params cp = test_context_params();
    cp.dtw_token_timestamps = true;
    cp.dtw_aheads_preset = WHISPER_AHEADS_N_TOP;
    cp.dtw_n_top = c.n_text_layer;
    log_capture log;
    whisper_context_ptr ctx = load_with_state(tiny_whisper(c), cp);
    ASSERT_TRUE(ctx) << log.all();
    ASSERT_EQ(ctx->state->aheads_masks.m.size(), (size_t) c.n_text_layer);
    for (const ggml_tensor * m : ctx->state->aheads_masks.m) {
        ASSERT_NE(m, nullptr);
    }
}

} // namespace
