// State creation (cache sizes, alignment-head masks and their refusals, the decoders' generators),
// the cache cell bookkeeping shared by the decoders, and the parameter defaults.
#include "graph/whisper-graph.h"
#include "state/whisper-aheads.h"
#include "state/whisper-kv-cache.h"
#include "test-sanitizers.h"
#include "whisper_fixture.h"

#include <random>

namespace {

// Drives whisper_init_state, directly or through a loader that also creates the state, on tiny
// generated models, then reads back cache sizes, mask tensors, generators and log lines. The model
// here is built once and shared by the tests that need no other shape, while each of those loads
// its own context and may change its parameters. A refused state shows as a null pointer plus log
// text, so the failing tests check both. The cache tests need no model: they place batches by
// hand, moving head between calls, and inspect the cells afterwards. The last test compares
// parameter defaults and releases the heap copies.
const tiny_whisper_file & state_model() {
    static const tiny_whisper_file file = [] {
        tiny_whisper_config c;
        c.ftype = 1;
        return tiny_whisper(c);
    }();
    return file;
}

TEST(WhisperState, CreationLogsTheCachesAndSeedsTheDecoders) {
    whisper_context_ptr ctx = load_no_state(state_model());
    ASSERT_TRUE(ctx);
    // The capture starts after the model load, so the lines checked below come from state creation
    // alone.
    log_capture log;
    whisper_state_ptr state(whisper_init_state(ctx.get()));
    ASSERT_TRUE(state) << log.all();
    // 64 wide, 2 text layers, F16 keys and values. The self-attention cache holds the longest window
    // prompt (224 + 5 tokens) and 220 tokens for each of 8 decoders: 1989, padded to 2048 cells; the
    // cross and padding caches one row per encoder position, padded to 1536.
    EXPECT_EQ(state->kv_self.size, 2048u);
    EXPECT_EQ(state->kv_cross.size, 1536u);
    EXPECT_EQ(state->kv_pad.size, 1536u);
    EXPECT_EQ(ggml_nelements(state->kv_self.k), 64 * 2 * 2048);
    // The log counts in units of 10^6 bytes: 64 x 2 x 2048 elements of 2 bytes, for keys and
    // values, make 1048576 bytes, or 1.05 MB. The cross cache has 1536 rows instead, 786432 bytes.
    // The padding cache comes to half of that, the size of a single layer.
    EXPECT_TRUE(log.has("whisper_init_state: kv self size  =    1.05 MB\n")) << log.all();
    EXPECT_TRUE(log.has("whisper_init_state: kv cross size =    0.79 MB\n"));
    EXPECT_TRUE(log.has("whisper_init_state: kv pad  size  =    0.39 MB\n"));
    EXPECT_FALSE(log.contains("alignment heads masks"));
    EXPECT_TRUE(state->aheads_masks.m.empty());
    EXPECT_EQ(state->batch.capacity(), 448);

    // Decoder 0 starts from seed 0, the others from the default seed of std::mt19937, so decoders
    // 1 and up all begin with the same draw. Each comparison consumes one number from the
    // generator it tests.
    std::mt19937 seeded(0);
    EXPECT_EQ(state->decoders[0].rng(), seeded());
    for (int i = 1; i < WHISPER_MAX_DECODERS; ++i) {
        std::mt19937 fresh;
        EXPECT_EQ(state->decoders[i].rng(), fresh()) << i;
    }
}

// A text context of 2^20 asks for logits rows of every position (51865 x 2^20 floats, about 217 GB)
// no allocation gives: the load returns null with an error line instead of throwing. The file ends
// after its vocabulary, so only the header's sizes count.
TEST(WhisperState, TextContextTooLargeToAllocateGivesNull) {
    // The test needs the oversized allocation to throw, whereas AddressSanitizer by default ends
    // the process there.
    SKIP_UNDER_ADDRESS_SANITIZER("a failed operator new to throw");
    tiny_whisper_config c;
    c.n_text_ctx = 1 << 20;
    // The self-attention cache grows with the text context too. Narrow states and single layers
    // keep it small, so that the logits are what cannot be allocated.
    c.n_audio_ctx = 64;
    c.n_audio_state = c.n_text_state = 4;
    c.n_audio_head = c.n_text_head = 1;
    c.n_audio_layer = c.n_text_layer = 1;
    c.write_tensors = false;
    const tiny_whisper_file file = tiny_whisper(c);
    log_capture log;
    // Declared outside the macro because EXPECT_NO_THROW runs its statement in a scope of its own,
    // and the result is checked afterwards.
    whisper_context_ptr ctx;
    EXPECT_NO_THROW(ctx = load_with_state(file));
    EXPECT_FALSE(ctx);
    EXPECT_TRUE(log.contains("whisper_init_state: failed to create the state: ")) << log.all();
}

// The self-attention cells of a text context: 448 gives 1989, padded to 2048; the largest header
// value gives more than an int counts, which the state refuses rather than wrapping.
TEST(WhisperState, SelfCacheCellsAreCountedIn64Bits) {
    whisper_hparams hp;
    hp.n_text_ctx = 448;
    EXPECT_EQ(whisper_kv_self_cells(hp), 2048);
    // Half of 6 leaves 3 + 5 prompt cells and no room for decoder tokens, yet the result is a full
    // block of 256 and not zero.
    hp.n_text_ctx = 6;
    EXPECT_EQ(whisper_kv_self_cells(hp), 256);
    // Half the context is 1073741823: the prompt takes 1073741828 cells and the decoders 8 x
    // 1073741819, together 9663676380. The next multiple of 256 is 9663676416, which needs more
    // than 32 bits.
    hp.n_text_ctx = INT32_MAX;
    EXPECT_EQ(whisper_kv_self_cells(hp), 9663676416LL);
}

TEST(WhisperState, TopLayerMaskSelectsEveryHead) {
    whisper_context_params p = test_context_params();
    p.dtw_token_timestamps = true;
    p.dtw_aheads_preset = WHISPER_AHEADS_N_TOP;
    // One top layer out of two selects layer 1 alone. The mask vector still has an entry for layer
    // 0, but it is null, so code that walks the masks must test each entry.
    p.dtw_n_top = 1;
    log_capture log;
    whisper_context_ptr ctx = load_with_state(state_model(), p);
    ASSERT_TRUE(ctx) << log.all();
    const whisper_aheads_masks & masks = ctx->state->aheads_masks;
    ASSERT_EQ(masks.m.size(), 2u);
    EXPECT_EQ(masks.m[0], nullptr);
    ASSERT_NE(masks.m[1], nullptr);
    ASSERT_EQ(masks.m[1]->ne[0], 2);
    ASSERT_EQ(masks.m[1]->ne[1], 2);
    std::vector<float> v(4);
    // Read through the backend, since a tensor's data need not lie in memory the host can address.
    // The second selected head, head 1, has its 1 at offset 1 + 2 x 1 = 3.
    ggml_backend_tensor_get(masks.m[1], v.data(), 0, sizeof(float) * 4);
    EXPECT_EQ(v, (std::vector<float>{ 1, 0, 0, 1 }));
    EXPECT_TRUE(log.has("whisper_init_state: alignment heads masks size = 16 B\n"));
}

TEST(WhisperState, CustomHeadsMarkTheirColumns) {
    // Each pair is a text layer and a head, both counted from 0. The parameters hold only a
    // pointer to this array, so it must live until the state has been created.
    const whisper_ahead heads[] = { { 0, 1 }, { 1, 0 }, { 1, 1 } };
    whisper_context_params p = test_context_params();
    p.dtw_token_timestamps = true;
    p.dtw_aheads_preset = WHISPER_AHEADS_CUSTOM;
    p.dtw_aheads = { 3, heads };
    whisper_context_ptr ctx = load_with_state(state_model(), p);
    ASSERT_TRUE(ctx);
    const whisper_aheads_masks & masks = ctx->state->aheads_masks;
    ASSERT_EQ(masks.m.size(), 2u);
    // Layer 0 has one selected head and so a single row of 2 floats, with head 1 marked. Layer 1
    // has two rows, for heads 0 and 1.
    std::vector<float> v0(2), v1(4);
    ggml_backend_tensor_get(masks.m[0], v0.data(), 0, sizeof(float) * 2);
    ggml_backend_tensor_get(masks.m[1], v1.data(), 0, sizeof(float) * 4);
    EXPECT_EQ(v0, (std::vector<float>{ 0, 1 }));
    EXPECT_EQ(v1, (std::vector<float>{ 1, 0, 0, 1 }));
}

TEST(WhisperState, PresetsListTheirHeads) {
    const std::map<int, whisper_aheads> & presets = whisper_aheads_presets();
    ASSERT_EQ(presets.size(), 11u);
    EXPECT_EQ(presets.at(WHISPER_AHEADS_TINY_A).n_heads, 8u);
    EXPECT_EQ(presets.at(WHISPER_AHEADS_LARGE_B).n_heads, 23u);
    const whisper_ahead & last = presets.at(WHISPER_AHEADS_LARGE_C).heads[9];
    EXPECT_EQ(last.text_layer, 25);
    EXPECT_EQ(last.head, 6);

    whisper_context_params p = test_context_params();
    p.dtw_aheads_preset = WHISPER_AHEADS_BASE_A; // (3,3) (4,7) (5,1) (5,5) (5,7)
    // The arguments after the parameters are the layer asked for, the number of text layers and
    // the heads per layer. Layer 5 collects the second numbers of its three pairs; layer 0 has no
    // pair and gives an empty list.
    EXPECT_EQ(whisper_aheads_by_layer(p, 5, 6, 8), (std::vector<int32_t>{ 1, 5, 7 }));
    EXPECT_TRUE(whisper_aheads_by_layer(p, 0, 6, 8).empty());
    p.dtw_aheads_preset = WHISPER_AHEADS_N_TOP;
    p.dtw_n_top = 2;
    // The top 2 of 6 layers are 4 and 5. Layer 4 therefore yields all 3 heads, and layer 3, just
    // below the limit, yields none.
    EXPECT_EQ(whisper_aheads_by_layer(p, 4, 6, 3), (std::vector<int32_t>{ 0, 1, 2 }));
    EXPECT_TRUE(whisper_aheads_by_layer(p, 3, 6, 3).empty());
}

// One refused choice of alignment heads. The vector owns the custom pairs, and error needs to be
// only a part of the expected log text.
struct aheads_failure_case {
    const char *                        name;
    enum whisper_alignment_heads_preset preset;
    int                                 n_top;
    std::vector<whisper_ahead>          heads;
    const char *                        error;
};
TEST_ROW_NAME(aheads_failure_case, name)

class WhisperAheadsFailure : public ::testing::TestWithParam<aheads_failure_case> {};

// The context is loaded without a state and its parameters are changed afterwards, so the refusal
// comes from whisper_init_state itself and not from the load.
TEST_P(WhisperAheadsFailure, StateCreationFails) {
    const aheads_failure_case & c = GetParam();
    whisper_context_ptr ctx = load_no_state(state_model());
    ASSERT_TRUE(ctx);
    ctx->params.dtw_token_timestamps = true;
    ctx->params.dtw_aheads_preset = c.preset;
    ctx->params.dtw_n_top = c.n_top;
    // The pointer leads into the test parameter, which outlives the call. An empty list is passed
    // as an explicit null with a count of 0.
    ctx->params.dtw_aheads = { c.heads.size(), c.heads.empty() ? nullptr : c.heads.data() };
    log_capture log;
    EXPECT_EQ(whisper_init_state(ctx.get()), nullptr);
    EXPECT_TRUE(log.contains(c.error)) << log.all();
    // The specific cause is logged first, then this general line from state creation; both must
    // appear.
    EXPECT_TRUE(log.has("whisper_init_state: aheads_masks_init() failed for alignment heads masks\n")) << log.all();
}

// Messages count layers and heads from 1 while the pairs count from 0: layer 2 is reported as
// layer 3, and head 2 as head 3. Limits are those of the shared model, 2 text layers with 2 heads
// each.
INSTANTIATE_TEST_SUITE_P(
    Heads, WhisperAheadsFailure,
    ::testing::Values(
        aheads_failure_case{ "none", WHISPER_AHEADS_NONE, -1, {},
                             "aheads_masks_init: dtw_aheads_preset should be != DTW_AHEADS_NONE\n" },
        aheads_failure_case{ "n_top_zero", WHISPER_AHEADS_N_TOP, 0, {},
                             "aheads_masks_init: dtw_n_top must be between 1 and 2 for this model." },
        aheads_failure_case{ "n_top_past_layers", WHISPER_AHEADS_N_TOP, 3, {}, "dtw_n_top must be between 1 and 2" },
        aheads_failure_case{ "custom_empty", WHISPER_AHEADS_CUSTOM, -1, {},
                             "aheads_masks_init: dtw_aheads.n_heads should be > 0" },
        aheads_failure_case{ "custom_layer_past", WHISPER_AHEADS_CUSTOM, -1, { { 2, 0 } },
                             "tried to set alignment head on text layer 3, but model only has 2 text layers" },
        aheads_failure_case{ "custom_layer_negative", WHISPER_AHEADS_CUSTOM, -1, { { -1, 0 } },
                             "tried to set alignment head on text layer < 0" },
        aheads_failure_case{ "custom_head_past", WHISPER_AHEADS_CUSTOM, -1, { { 0, 2 } },
                             "tried to set alignment head on head 3, but model only has 2 heads" },
        aheads_failure_case{ "custom_head_negative", WHISPER_AHEADS_CUSTOM, -1, { { 0, -1 } },
                             "tried to set alignment head on head < 0" },
        // The tiny preset names layer 3 of a 4-layer decoder: this one has 2.
        aheads_failure_case{ "preset_too_deep", WHISPER_AHEADS_TINY_A, -1, {}, "but model only has 2 text layers" },
        aheads_failure_case{ "preset_unknown", (enum whisper_alignment_heads_preset) 14, -1, {},
                             "aheads_masks_init: unknown dtw_aheads_preset 14" }),
    test_names::param_name);

// A count of 2 passes the check for an empty list, so the null pointer has to be caught
// separately. The table above cannot express this case, as it takes the count from the vector.
TEST(WhisperState, CustomHeadsWithoutAnArrayFail) {
    whisper_context_ptr ctx = load_no_state(state_model());
    ASSERT_TRUE(ctx);
    ctx->params.dtw_token_timestamps = true;
    ctx->params.dtw_aheads_preset = WHISPER_AHEADS_CUSTOM;
    ctx->params.dtw_aheads = { 2, nullptr };
    log_capture log;
    EXPECT_EQ(whisper_init_state(ctx.get()), nullptr);
    EXPECT_TRUE(log.contains("aheads_masks_init: dtw_aheads.heads unset")) << log.all();
}

// Cells only: the bookkeeping needs no tensors.
whisper_kv_cache cells_only(uint32_t n) {
    whisper_kv_cache cache;
    // size and the length of cells must agree, so both are set from n.
    cache.size = n;
    cache.cells.resize(n);
    return cache;
}

// Makes n consecutive positions from p0, all in one sequence. Tokens are null because placing
// cells depends only on positions and sequence ids.
whisper_batch batch_of(int n, whisper_pos p0, whisper_seq_id seq) {
    whisper_batch batch;
    batch.resize(n);
    whisper_batch_prepare(batch, nullptr, n, p0);
    for (int i = 0; i < n; ++i) {
        batch.seq_id[i][0] = seq;
    }
    return batch;
}

TEST(WhisperKvCache, CopyThenRemoveFreesOnlyTheCellsOneSequenceHeld) {
    whisper_kv_cache cache = cells_only(16);
    ASSERT_TRUE(whisper_kv_cache_find_slot(cache, batch_of(6, 0, 0)));
    whisper_kv_cache_copy_sequence(cache, 0, 1);
    EXPECT_EQ(cache.head, 0u);
    // Finding a slot leaves head at the slot's first cell and does not step past it, and the copy
    // has put it at 0. The test moves it behind the six used cells, so positions 6 and 7 land in
    // cells 6 and 7.
    cache.head = 6;
    ASSERT_TRUE(whisper_kv_cache_find_slot(cache, batch_of(2, 6, 1)));
    EXPECT_EQ(whisper_kv_cache_cell_max(cache), 8u);

    // Takes sequence 1 out of positions 3 and up. Cells 3 to 5 are still held by sequence 0 and
    // keep their positions; cells 6 and 7 lose their only owner and become free.
    whisper_kv_cache_remove_sequence(cache, 1, 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(cache.cells[i].seq_id, (std::set<whisper_seq_id>{ 0, 1 })) << i;
    }
    for (int i = 3; i < 6; ++i) {
        EXPECT_EQ(cache.cells[i].seq_id, (std::set<whisper_seq_id>{ 0 })) << i;
        EXPECT_EQ(cache.cells[i].pos, i);
    }
    for (int i = 6; i < 8; ++i) {
        EXPECT_EQ(cache.cells[i].pos, -1) << i;
        EXPECT_TRUE(cache.cells[i].seq_id.empty());
    }
    // head falls back to the first freed cell, 6, where the next search begins.
    EXPECT_EQ(cache.head, 6u);
    EXPECT_EQ(whisper_kv_cache_cell_max(cache), 6u);

    // A negative sequence id matches every sequence and a negative start means from the beginning,
    // so this empties the cache.
    whisper_kv_cache_remove_sequence(cache, -1, -4);
    for (const whisper_kv_cell & cell : cache.cells) {
        EXPECT_EQ(cell.pos, -1);
    }
    EXPECT_EQ(cache.head, 0u);
    // Even an empty cache reports 1 and not 0; otherwise the value is one past the last used cell.
    EXPECT_EQ(whisper_kv_cache_cell_max(cache), 1u);
}

TEST(WhisperKvCache, SlotSearchWrapsAndFailsWhenFull) {
    whisper_kv_cache cache = cells_only(8);
    ASSERT_TRUE(whisper_kv_cache_find_slot(cache, batch_of(3, 0, 1)));
    cache.head = 3;
    ASSERT_TRUE(whisper_kv_cache_find_slot(cache, batch_of(3, 3, 0)));
    EXPECT_EQ(cache.head, 3u);
    // Cells 6 and 7 are free but too few for 3 tokens.
    cache.head = 6;
    EXPECT_FALSE(whisper_kv_cache_find_slot(cache, batch_of(3, 6, 0)));
    // Freeing cells 0 .. 2 lets the search wrap to them.
    whisper_kv_cache_remove_sequence(cache, 1, 0);
    EXPECT_EQ(cache.head, 0u);
    // The removal moved head to the freed cells, so it is set back to 6 to make the search run off
    // the end first.
    cache.head = 6;
    ASSERT_TRUE(whisper_kv_cache_find_slot(cache, batch_of(3, 6, 0)));
    EXPECT_EQ(cache.head, 0u);
    EXPECT_EQ(cache.cells[0].pos, 6);
    // The search starts at head 0, passes the six taken cells and settles on 6 and 7, which fills
    // the cache.
    ASSERT_TRUE(whisper_kv_cache_find_slot(cache, batch_of(2, 9, 0)));
    EXPECT_EQ(cache.head, 6u);
    // Every cell taken: one token finds nothing after testing each cell once.
    EXPECT_FALSE(whisper_kv_cache_find_slot(cache, batch_of(1, 11, 0)));

    log_capture log;
    // A batch larger than the whole cache is refused with a log line, whatever the cells hold.
    EXPECT_FALSE(whisper_kv_cache_find_slot(cache, batch_of(9, 0, 0)));
    EXPECT_TRUE(log.has("whisper_kv_cache_find_slot: n_tokens=9 > n_ctx=8\n"));
}

TEST(WhisperParams, DefaultsFollowTheStrategy) {
    const whisper_full_params greedy = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    const whisper_full_params beam = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
    // Each strategy sets only its own option and leaves the other's at -1.
    EXPECT_EQ(greedy.greedy.best_of, 5);
    EXPECT_EQ(greedy.beam_search.beam_size, -1);
    EXPECT_EQ(beam.greedy.best_of, -1);
    EXPECT_EQ(beam.beam_search.beam_size, 5);
    for (const whisper_full_params * p : { &greedy, &beam }) {
        // The thread count can vary with the machine, so only its range is checked.
        EXPECT_GE(p->n_threads, 1);
        EXPECT_LE(p->n_threads, 4);
        EXPECT_STREQ(p->language, "en");
        EXPECT_TRUE(p->no_context);
        EXPECT_TRUE(p->suppress_blank);
        EXPECT_EQ(p->max_text_context, 16384);
        EXPECT_FLOAT_EQ(p->entropy_threshold, 2.4f);
        EXPECT_FLOAT_EQ(p->grammar_penalty, 100.0f);
        EXPECT_EQ(p->grammar_rules, nullptr);
    }
    // The by_ref forms return an object the caller must release with the matching free function.
    // Both free functions accept null.
    whisper_full_params * by_ref = whisper_full_default_params_by_ref(WHISPER_SAMPLING_BEAM_SEARCH);
    EXPECT_EQ(by_ref->beam_search.beam_size, 5);
    whisper_free_params(by_ref);
    whisper_free_params(nullptr);

    const whisper_context_params c = whisper_context_default_params();
    EXPECT_TRUE(c.use_gpu);
    EXPECT_FALSE(c.flash_attn);
    EXPECT_EQ(c.dtw_aheads_preset, WHISPER_AHEADS_NONE);
    EXPECT_EQ(c.dtw_n_top, -1);
    // The cast applies before the shift, so the product, 134217728 bytes, is computed as size_t.
    EXPECT_EQ(c.dtw_memory_size, (size_t) 128 << 20);
    whisper_context_params * c_ref = whisper_context_default_params_by_ref();
    EXPECT_EQ(c_ref->dtw_memory_size, c.dtw_memory_size);
    whisper_free_context_params(c_ref);
    whisper_free_context_params(nullptr);
}

} // namespace
