// The encoder, cross and decoder graphs (fused attention on and off, alignment heads on and off)
// walked through the CUDA backend's operation filter on the host: the speech graphs compute whole
// on one backend, so a node the filter refuses would fail a GPU run. Heads of 64 values, as every
// published model has.
#if QLFN_TEST_CUDA_BUILT

#include "cuda-filter-walk.h"
#include "graph/whisper_graph_fixture.h"
#include "test-names.h"

#include <gtest/gtest.h>

namespace {

struct walk_case {
    const char * name;
    bool         flash_attn;
    bool         aheads;
};
TEST_ROW_NAME(walk_case, name)

class WhisperOnTheGpu : public testing::TestWithParam<walk_case> {};

TEST_P(WhisperOnTheGpu, EveryNodeIsAdmitted) {
    tiny_whisper_config c;
    c.n_audio_head = 1;
    c.n_text_head  = 1;
    c.ftype        = 1; // F16 weights
    const tiny_whisper_file file = tiny_whisper(c);
    whisper_context_params  cp   = test_context_params(GetParam().flash_attn);
    if (GetParam().aheads) {
        cp.dtw_token_timestamps = true;
        cp.dtw_aheads_preset    = WHISPER_AHEADS_N_TOP;
        cp.dtw_n_top            = c.n_text_layer;
    }
    for (int cc : {610, 860}) {
        whisper_context_ptr ctx = load_with_state(file, cp);
        ASSERT_TRUE(ctx);
        cuda_filter_walk device(cc);
        // The weights and caches stay in host memory, which the walking device computes on.
        ggml_backend_t ctx_cpu   = ctx->backend.release();
        ggml_backend_t state_cpu = ctx->state->backend.release();
        ctx->backend.reset(device.backend);
        ctx->state->backend.reset(device.backend);
        engine_encode(ctx.get(), 2);
        const whisper_token tokens[3] = { 50258, 50259, 50359 };
        EXPECT_EQ(whisper_decode_with_state(ctx.get(), ctx->state, tokens, 3, 0, 2), 0);
        EXPECT_EQ(whisper_decode_with_state(ctx.get(), ctx->state, tokens, 1, 3, 2), 0);
        ctx->state->backend.release();
        ctx->backend.release();
        ctx->state->backend.reset(state_cpu);
        ctx->backend.reset(ctx_cpu);
        EXPECT_EQ(device.refused, std::vector<std::string>()) << "capability " << cc;
    }
}

INSTANTIATE_TEST_SUITE_P(Graphs, WhisperOnTheGpu,
                         testing::Values(walk_case{ "plain", false, false }, walk_case{ "flash", true, false },
                                         walk_case{ "plain_aheads", false, true },
                                         walk_case{ "flash_aheads", true, true }),
                         test_names::param_name);

} // namespace

#endif
