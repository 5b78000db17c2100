// The decoder against the double-precision reference (F32, F16 and Q8_0 weights, fused attention on
// and off, a halved window), batched against token-by-token decoding, two sequences sharing prompt
// cells, thread counts, the attention mask, buffer reuse and the refusal of impossible batches.
// Tolerances as in the encoder tests, on the RMS of the logits.
#include "graph/whisper-graph.h"
#include "graph/whisper_graph_fixture.h"
#include "state/whisper-kv-cache.h"

#include <climits>
#include <cmath>
#include <thread>

namespace {

// The reference's logits row of the last token.
std::vector<double> reference_last_logits(int32_t ftype, bool is_flash, const std::vector<int> & tokens,
                                          int n_audio = 1500) {
    tiny_whisper_config c;
    c.ftype = ftype;
    const whisper_reference ref{ tiny_whisper_model(ftype), c, is_flash };
    // decode returns one row of n_vocab values per token, so the last n_vocab values are the last
    // token's row. The encoding comes from the cache keyed by file type, attention kind and
    // window, so n_audio must be the window the engine encoded.
    const std::vector<double> all = ref.decode(reference_encoding(ftype, is_flash, n_audio), n_audio, tokens);
    return std::vector<double>(all.end() - c.n_vocab, all.end());
}

std::vector<float> last_logits(whisper_context * ctx) {
    const int n_vocab = whisper_n_vocab(ctx);
    const whisper_state & s = *ctx->state;
    // The row count follows from the size, so this works whether the state keeps one row or one
    // per token. It needs at least one row, so call it only after a successful decode.
    const int n_rows = (int) (s.logits.size() / n_vocab);
    return std::vector<float>(s.logits.begin() + (size_t) (n_rows - 1) * n_vocab, s.logits.end());
}

// [sot, de, transcribe, not]
std::vector<int> prompt_of(whisper_context * ctx) {
    // Four tokens, at positions 0 to 3. The tests below count on that length: the token they
    // append lands at position 4.
    return { whisper_token_sot(ctx), whisper_token_lang(ctx, 2), whisper_token_transcribe(ctx),
             whisper_token_not(ctx) };
}

struct decoder_case {
    const char * name;
    int32_t      ftype;
    bool         is_flash;
    double       tolerance;
};
TEST_ROW_NAME(decoder_case, name)

class WhisperDecoderModel : public ::testing::TestWithParam<decoder_case> {};

// The engine and the reference each run their own encoder here, so an encoder difference also
// reaches these logits and has to fit in the same tolerance.
TEST_P(WhisperDecoderModel, PromptLogitsMatchReference) {
    const decoder_case & c = GetParam();
    whisper_context_ptr ctx = load_with_state(tiny_whisper_model(c.ftype), test_context_params(c.is_flash));
    ASSERT_TRUE(ctx);
    engine_encode(ctx.get(), 4);
    const std::vector<int> prompt = prompt_of(ctx.get());
    ASSERT_EQ(whisper_decode(ctx.get(), prompt.data(), (int) prompt.size(), 0, 4), 0);
    const std::vector<float> got = last_logits(ctx.get());
    const std::vector<double> want = reference_last_logits(c.ftype, c.is_flash, prompt);
    // Records the measured error in the test report even when the test passes, so a drift towards
    // the tolerance can be seen.
    RecordProperty("relative_rms_error", std::to_string(relative_rms_error(got, want)));
    EXPECT_LT(relative_rms_error(got, want), c.tolerance);
    // A single logit may stray further than the RMS: with a tolerance of 1e-4 the largest
    // difference may reach 3e-3 of the reference's RMS.
    EXPECT_LT(relative_max_error(got, want), 30 * c.tolerance);
}

const decoder_case k_decoder_cases[] = {
    { "f32", 0, false, 1e-4 },      { "f32_flash", 0, true, 1e-4 }, { "f16", 1, false, 1e-2 },
    { "f16_flash", 1, true, 1e-2 }, { "q8_0", 7, false, 3e-2 },     { "q8_0_flash", 7, true, 3e-2 },
};
INSTANTIATE_TEST_SUITE_P(Weights, WhisperDecoderModel, ::testing::ValuesIn(k_decoder_cases), test_names::param_name);

TEST(WhisperDecoderModes, FusedAndPlainAttentionAgree) {
    std::vector<float> rows[2];
    for (bool is_flash : { false, true }) {
        whisper_context_ptr ctx = load_with_state(tiny_whisper_model(0), test_context_params(is_flash));
        ASSERT_TRUE(ctx);
        engine_encode(ctx.get(), 4);
        const std::vector<int> prompt = prompt_of(ctx.get());
        ASSERT_EQ(whisper_decode(ctx.get(), prompt.data(), (int) prompt.size(), 0, 4), 0);
        // The bool is the index: 0 holds the plain row, 1 the fused one.
        rows[is_flash] = last_logits(ctx.get());
    }
    // The fused row stands in as the reference and is widened to double only because the helper
    // takes doubles. The bound is looser than the 1e-4 against the reference because each path
    // rounds in its own way.
    EXPECT_LT(relative_rms_error(rows[0], std::vector<double>(rows[1].begin(), rows[1].end())), 5e-4);
}

TEST(WhisperDecoderModes, HalvedWindowMatchesReference) {
    for (bool is_flash : { false, true }) {
        whisper_context_ptr ctx = load_with_state(tiny_whisper_model(0), test_context_params(is_flash));
        ASSERT_TRUE(ctx);
        // 750 goes into audio_ctx_override, so the cross-attention must cover 750 positions
        // instead of 1500. The reference below is given the same window; comparing with its
        // default of 1500 would compare different audio.
        engine_encode(ctx.get(), 4, 750);
        const std::vector<int> prompt = prompt_of(ctx.get());
        ASSERT_EQ(whisper_decode(ctx.get(), prompt.data(), (int) prompt.size(), 0, 4), 0);
        EXPECT_LT(relative_rms_error(last_logits(ctx.get()), reference_last_logits(0, is_flash, prompt, 750)), 1e-4)
            << is_flash;
    }
}

// The decoder's heads split the cross-attention keys, so a model whose encoder has other heads
// must still scale each cross product by the decoder head width. This model of 300 audio positions
// rounds a little differently from the default one (1e-3 here); a scale of the wrong width is off
// by about 1e-2.
struct head_case {
    const char * name;
    int32_t      n_audio_head;
    int32_t      n_text_head;
    bool         is_flash;
};
TEST_ROW_NAME(head_case, name)

class WhisperDecoderHeads : public ::testing::TestWithParam<head_case> {};

TEST_P(WhisperDecoderHeads, CrossAttentionScalesByTheDecoderHeads) {
    const head_case & h = GetParam();
    tiny_whisper_config c;
    c.n_audio_ctx = 300;
    c.n_audio_head = h.n_audio_head;
    c.n_text_head = h.n_text_head;
    const tiny_whisper_file file = tiny_whisper(c);
    whisper_context_ptr ctx = load_with_state(file, test_context_params(h.is_flash));
    ASSERT_TRUE(ctx);
    engine_encode(ctx.get(), 4);
    const std::vector<int> prompt = prompt_of(ctx.get());
    ASSERT_EQ(whisper_decode(ctx.get(), prompt.data(), (int) prompt.size(), 0, 4), 0);

    // ref holds references to file and c, so both must outlive it. The cached reference_encoding
    // cannot serve here, as it is built from the default configuration and not from these head
    // counts.
    const whisper_reference ref{ file, c, h.is_flash };
    const std::vector<double> all = ref.decode(ref.encode(reference_mel(), k_mel_frames, c.n_audio_ctx),
                                               c.n_audio_ctx, prompt);
    const std::vector<double> want(all.end() - c.n_vocab, all.end());
    EXPECT_LT(relative_rms_error(last_logits(ctx.get()), want), 1e-3);
}

// The encoder never has the decoder's head count, and it errs on both sides. With a width of 64,
// two decoder heads are 32 wide and scale by 1/sqrt(32), about 0.177; one encoder head would give
// 0.125 and four would give 0.25.
const head_case k_head_cases[] = {
    { "audio1_text2", 1, 2, false }, { "audio1_text2_flash", 1, 2, true },
    { "audio4_text2", 4, 2, false }, { "audio4_text2_flash", 4, 2, true },
};
INSTANTIATE_TEST_SUITE_P(HeadCounts, WhisperDecoderHeads, ::testing::ValuesIn(k_head_cases), test_names::param_name);

// Each test gets a fresh F32 model whose window is already encoded, so the caches and counters
// start without any decoding. A failed load in SetUp keeps the test body from running.
class WhisperDecoder : public ::testing::Test {
protected:
    void SetUp() override {
        ctx = load_with_state(tiny_whisper_model(0));
        ASSERT_TRUE(ctx);
        engine_encode(ctx.get(), 4);
        prompt = prompt_of(ctx.get());
    }
    whisper_state & state() { return *ctx->state; }

    whisper_context_ptr ctx;
    std::vector<int>    prompt;
};

TEST_F(WhisperDecoder, BatchEqualsTokenByToken) {
    std::vector<int> tokens = prompt;
    tokens.push_back(300);
    ASSERT_EQ(whisper_decode(ctx.get(), tokens.data(), 5, 0, 4), 0);
    const std::vector<float> batched = last_logits(ctx.get());
    // The second pass starts again at position 0 without a cache reset, so it also shows that
    // cells left by the batched pass do not leak into the new one. Each call passes i as the
    // number of tokens already decoded.
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(whisper_decode(ctx.get(), &tokens[i], 1, i, 4), 0);
    }
    const std::vector<float> stepped = last_logits(ctx.get());
    EXPECT_LT(relative_rms_error(stepped, std::vector<double>(batched.begin(), batched.end())), 1e-5);
    // The two passes are counted apart: five single-token calls give n_decode 5, and the one batch
    // adds its five tokens to n_batchd.
    EXPECT_EQ(state().n_decode, 5);
    EXPECT_EQ(state().n_batchd, 5);
}

// Two decoders share the prompt's cells (copied from sequence 0 to 1) and each adds its own token at
// the same position: each row equals a decoding of its sequence alone.
TEST_F(WhisperDecoder, SequencesSharingPromptCellsDecodeLikeSeparateOnes) {
    const whisper_token next[2] = { 300, 301 };
    std::vector<float> alone[2];
    for (int s = 0; s < 2; ++s) {
        std::vector<int> tokens = prompt;
        tokens.push_back(next[s]);
        ASSERT_EQ(whisper_decode(ctx.get(), tokens.data(), 5, 0, 4), 0);
        alone[s] = last_logits(ctx.get());
    }

    // Drops what the solo runs left behind, so that the prompt is decoded once, on sequence 0, and
    // its cells are the only ones to share.
    whisper_kv_cache_reset(state().kv_self);
    ASSERT_EQ(whisper_decode(ctx.get(), prompt.data(), 4, 0, 4), 0);
    whisper_kv_cache_copy_sequence(state().kv_self, 0, 1);
    // The state's own batch is filled by hand because whisper_decode takes no sequence ids, and
    // here two tokens need different ones.
    whisper_batch & batch = state().batch;
    batch.n_tokens = 2;
    for (int s = 0; s < 2; ++s) {
        batch.token[s] = next[s];
        // Both tokens follow the prompt's positions 0 to 3. With equal positions only the sequence
        // id can keep them from attending to each other.
        batch.pos[s] = 4;
        batch.n_seq_id[s] = 1;
        batch.seq_id[s][0] = s;
        // Asks for a logits row for this token; both rows are read below, in batch order.
        batch.logits[s] = 1;
    }
    ASSERT_TRUE(whisper_run_decoder(*ctx, state(), batch, 4, false, nullptr, nullptr));
    const int n_vocab = whisper_n_vocab(ctx.get());
    for (int s = 0; s < 2; ++s) {
        const std::vector<float> row(state().logits.begin() + (size_t) s * n_vocab,
                                     state().logits.begin() + (size_t) (s + 1) * n_vocab);
        EXPECT_LT(relative_rms_error(row, std::vector<double>(alone[s].begin(), alone[s].end())), 1e-5) << s;
    }
    // If both tokens gave the same logits, swapped or mixed rows would pass the checks above
    // unnoticed.
    EXPECT_NE(alone[0], alone[1]);
}

TEST_F(WhisperDecoder, ThreadCountDoesNotChangeTheLogits) {
    ASSERT_EQ(whisper_decode(ctx.get(), prompt.data(), 4, 0, 1), 0);
    const std::vector<float> one = last_logits(ctx.get());
    // hardware_concurrency may return 0 or 1, so at least two threads are forced. The comparison
    // below is exact, without a tolerance: splitting the work must not change even the rounding.
    ASSERT_EQ(whisper_decode(ctx.get(), prompt.data(), 4, 0, (int) std::max(2u, std::thread::hardware_concurrency())),
              0);
    EXPECT_EQ(one, last_logits(ctx.get()));
}

TEST_F(WhisperDecoder, OneTokenMaskHasThirtyTwoRows) {
    ASSERT_EQ(whisper_decode(ctx.get(), prompt.data(), 1, 0, 2), 0);
    const uint32_t n_kv = state().kv_self.n;
    // The mask has n_kv values per row and is padded to 32 rows, though one token uses only the
    // first. 0 leaves an attention score as it is, and -INFINITY removes it in the softmax.
    ASSERT_EQ(state().inp_mask.size(), (size_t) n_kv * 32);
    for (uint32_t i = 0; i < n_kv; ++i) {
        EXPECT_EQ(state().inp_mask[i], i == 0 ? 0.0f : -INFINITY) << i;
    }
    // The 31 padding rows must be fully masked. ASSERT stops at the first wrong value instead of
    // printing thousands.
    for (size_t k = n_kv; k < state().inp_mask.size(); ++k) {
        ASSERT_EQ(state().inp_mask[k], -INFINITY) << k;
    }
    EXPECT_EQ(state().n_decode, 1);
}

TEST_F(WhisperDecoder, PromptAttendsCausally) {
    ASSERT_EQ(whisper_decode(ctx.get(), prompt.data(), 4, 0, 2), 0);
    const uint32_t n_kv = state().kv_self.n;
    for (int j = 0; j < 4; ++j) {
        for (uint32_t i = 0; i < n_kv; ++i) {
            // Row j is the token at position j, and the prompt fills cells 0 to 3. Token 2
            // therefore sees cells 0, 1 and 2, but neither cell 3 nor the unused ones from 4 on.
            const bool is_seen = i < 4 && (int) i <= j;
            EXPECT_EQ(state().inp_mask[(size_t) j * n_kv + i], is_seen ? 0.0f : -INFINITY) << j << " " << i;
        }
    }
}

TEST_F(WhisperDecoder, FullWindowGrowsNoBuffer) {
    ggml_gallocr * galloc = state().alloc_decode.alloc.get();
    // Read before the first decode, so it is the size reserved when the state was made. A full
    // window is the largest batch accepted, and growth here would mean that the reservation was
    // too small.
    const size_t reserved = ggml_gallocr_get_buffer_size(galloc, 0);
    const int n_text_ctx = whisper_n_text_ctx(ctx.get());
    std::vector<whisper_token> tokens(n_text_ctx, 300);
    ASSERT_EQ(whisper_decode(ctx.get(), tokens.data(), n_text_ctx, 0, 4), 0);
    EXPECT_EQ(ggml_gallocr_get_buffer_size(galloc, 0), reserved);
    EXPECT_EQ(state().n_prompt, n_text_ctx);
}

TEST_F(WhisperDecoder, RefusesImpossibleBatches) {
    const int n_text_ctx = whisper_n_text_ctx(ctx.get());
    const int n_vocab = whisper_n_vocab(ctx.get());
    // One entry more than the window, so the oversized batch below still points at real tokens and
    // is refused for its length alone.
    std::vector<whisper_token> many(n_text_ctx + 1, 300);
    const whisper_token bad_low = -1, bad_high = n_vocab, good = 300;
    log_capture log;
    EXPECT_EQ(whisper_decode_with_state(ctx.get(), &state(), many.data(), 0, 0, 2), 1);
    EXPECT_EQ(whisper_decode_with_state(ctx.get(), &state(), many.data(), n_text_ctx + 1, 0, 2), 1);
    // Valid positions run from 0 to n_text_ctx - 1. This token starts just past them; in the next
    // call the first of two tokens fits and the second does not.
    EXPECT_EQ(whisper_decode_with_state(ctx.get(), &state(), &good, 1, n_text_ctx, 2), 1);
    EXPECT_EQ(whisper_decode_with_state(ctx.get(), &state(), many.data(), 2, n_text_ctx - 1, 2), 1);
    EXPECT_EQ(whisper_decode_with_state(ctx.get(), &state(), &good, 1, -1, 2), 1);
    EXPECT_EQ(whisper_decode_with_state(ctx.get(), &state(), many.data(), 2, INT_MAX, 2), 1); // past int positions
    EXPECT_EQ(whisper_decode_with_state(ctx.get(), &state(), &bad_low, 1, 0, 2), 1);
    EXPECT_EQ(whisper_decode_with_state(ctx.get(), &state(), &bad_high, 1, 0, 2), 1);
    EXPECT_EQ(whisper_decode_with_state(ctx.get(), &state(), nullptr, 1, 0, 2), 1);
    EXPECT_TRUE(log.has("whisper_decode_with_state: failed to eval\n"));
    // A last valid position still decodes.
    EXPECT_EQ(whisper_decode_with_state(ctx.get(), &state(), &good, 1, n_text_ctx - 1, 2), 0);
}

TEST(WhisperDecoderNoState, DecodeReportsTheMissingState) {
    whisper_context_ptr ctx = load_no_state(tiny_whisper_model(0));
    ASSERT_TRUE(ctx);
    const whisper_token t = 300;
    log_capture log;
    // A missing state gives -1, apart from the 1 that a refused batch gives.
    EXPECT_EQ(whisper_decode(ctx.get(), &t, 1, 0, 1), -1);
    EXPECT_TRUE(log.has("whisper_decode: ERROR state was not loaded.\n"));
}

} // namespace
