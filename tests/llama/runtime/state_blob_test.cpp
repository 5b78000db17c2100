// The state blob: a prompt decoded, saved, four more tokens decoded; restored into the same and
// into a fresh context, the same four tokens give bit-identical logits, for each cache layout.
// Also the blob's shape (empty context, cells up to the last used one), the size bound, caches of
// other sizes and layouts, a recurrent cache's states and an encoder's pooled rows.
#include "state_fixture.h"
#include "test-names.h"

#include "../graph/arch_support.h"

#include "model/llama-model.h"
#include "runtime/llama-context-params.h"
#include "runtime/llama-context.h"
#include "runtime/llama-outputs.h"
#include "runtime/llama-state-io.h"
#include "runtime/llama-state.h"

#include "ggml-backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <locale>
#include <string>

using namespace state_test;

namespace {

bool contains(const std::string & text, const std::string & what) {
    return text.find(what) != std::string::npos;
}

struct layout_case {
    const char * name;
    ggml_type    type_k;
    bool         flash_attn; // V in cell rows; without it V is transposed
};
TEST_ROW_NAME(layout_case, name)

class StateRoundTrip : public StateModel, public testing::WithParamInterface<layout_case> {};

TEST_P(StateRoundTrip, RestoredContextsContinueBitForBit) {
    const layout_case & c = GetParam();
    context_ptr a = context(c.flash_attn, c.type_k);
    ASSERT_EQ(a->kv_self.v_trans, !c.flash_attn);
    const std::vector<llama_token> prompt = tokens(20);
    const std::vector<llama_token> next = tokens(4, 99);

    decode_prompt(a.get(), prompt);
    const std::vector<float> last = logits_row(a.get(), 19);
    const std::vector<uint8_t> blob = save_state(a.get());
    EXPECT_LE(blob.size(), llama_state_get_size(a.get()));
    EXPECT_EQ(save_state(a.get()), blob) << "two saves without a decode in between";
    const std::vector<std::vector<float>> want = step(a.get(), next, 20);

    // the same context, after decoding past the saved state
    log_capture log;
    ASSERT_EQ(llama_state_set_data(a.get(), blob.data()), blob.size()) << log.text;
    EXPECT_EQ(logits_row(a.get(), 19), last);
    EXPECT_EQ(save_state(a.get()), blob);
    EXPECT_EQ(step(a.get(), next, 20), want);

    // a fresh context
    context_ptr b = context(c.flash_attn, c.type_k);
    ASSERT_EQ(llama_state_set_data(b.get(), blob.data()), blob.size()) << log.text;
    EXPECT_EQ(logits_row(b.get(), 19), last);
    EXPECT_EQ(save_state(b.get()), blob);
    EXPECT_EQ(step(b.get(), next, 20), want);
    EXPECT_EQ(log.text.find("error"), std::string::npos) << log.text;
}

const layout_case k_layouts[] = {
    { "f16_k_v_transposed", GGML_TYPE_F16, false },
    { "f16_k_v_in_rows", GGML_TYPE_F16, true },
    { "q8_0_k_v_transposed", GGML_TYPE_Q8_0, false },
    { "q8_0_k_v_in_rows", GGML_TYPE_Q8_0, true },
};
INSTANTIATE_TEST_SUITE_P(Caches, StateRoundTrip, testing::ValuesIn(k_layouts), test_names::param_name);

// The K and V data of a saved blob, against the tensors read by the table: per layer the first
// kv_head K rows, then the V rows, or with V transposed each V component's first kv_head elements
// at that component's row of the cache. Round trips cannot show this: a restore reading the same
// wrong layout would take its own blobs back.
class StateKvData : public StateModel, public testing::WithParamInterface<layout_case> {};

TEST_P(StateKvData, AreLaidOutByTheTable) {
    const layout_case & c = GetParam();
    context_ptr ctx = context(c.flash_attn, c.type_k, 64, 3);
    // sequence 0 in cells 0-6, sequence 2 in 7-11, cells 2 and 3 freed
    decode_prompt(ctx.get(), tokens(7), 0, 0);
    decode_prompt(ctx.get(), tokens(5, 3), 0, 2);
    ASSERT_TRUE(llama_kv_cache_seq_rm(ctx.get(), 0, 2, 4));

    const std::vector<uint8_t> blob = save_state(ctx.get());
    const blob_layout l = layout_of(blob);
    const llama_kv_cache & kv = ctx->kv_self;
    const uint32_t n_cells = get<uint32_t>(blob, l.kv_head);
    ASSERT_EQ(n_cells, 12u);
    EXPECT_EQ(get<uint32_t>(blob, l.kv_size), kv.size);

    const int64_t w_k = ctx->model->hparams.n_embd_k_gqa();
    const int64_t w_v = ctx->model->hparams.n_embd_v_gqa();
    std::vector<uint8_t> want;
    for (size_t il = 0; il < kv.k_l.size(); ++il) {
        const ggml_tensor * k = kv.k_l[il];
        const ggml_tensor * v = kv.v_l[il];
        append_tensor_bytes(k, 0, ggml_row_size(k->type, w_k * n_cells), want);
        if (!kv.v_trans) {
            append_tensor_bytes(v, 0, ggml_row_size(v->type, w_v * n_cells), want);
            continue;
        }
        for (int64_t j = 0; j < w_v; ++j) {
            append_tensor_bytes(v, j * ggml_row_size(v->type, kv.size), ggml_row_size(v->type, n_cells), want);
        }
    }
    EXPECT_EQ(get<uint64_t>(blob, l.kv_buf_size), want.size());
    // the size from the cache's buffers, per cell (these buffers carry no padding)
    EXPECT_EQ(kv.total_size() / kv.size * n_cells, want.size());
    ASSERT_LE(l.kv_data + want.size(), blob.size());
    EXPECT_TRUE(std::equal(want.begin(), want.end(), blob.begin() + (std::ptrdiff_t) l.kv_data));
}

INSTANTIATE_TEST_SUITE_P(Caches, StateKvData, testing::ValuesIn(k_layouts), test_names::param_name);

// A mamba model's recurrent cache through the blob: the states of two sequences come back and
// both sequences continue bit for bit, in the same and in a fresh context.
TEST(StateRecurrentDecode, RestoredContextsContinueBitForBit) {
    tiny_arch_config cfg;
    cfg.arch = "mamba";
    auto m = arch_test::load(cfg);
    ASSERT_NE(m->model, nullptr) << m->log.text;
    const llama_context_params params = arch_test::params_for("mamba", 64, 2);
    context_ptr a = new_context(m->model.get(), params);
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(a->kv_self.recurrent);
    decode_prompt(a.get(), prompt_tokens(12, cfg.n_vocab, 3), 0, 0);
    decode_prompt(a.get(), prompt_tokens(5, cfg.n_vocab, 4), 0, 1);
    const std::vector<float> last = logits_row(a.get(), 4);
    const std::vector<uint8_t> blob = save_state(a.get());
    EXPECT_LE(blob.size(), llama_state_get_size(a.get()));
    EXPECT_EQ(save_state(a.get()), blob);
    const std::vector<llama_token> next = prompt_tokens(4, cfg.n_vocab, 5);
    const auto want0 = step(a.get(), next, 12, 0);
    const auto want1 = step(a.get(), next, 5, 1);

    context_ptr b = new_context(m->model.get(), params);
    ASSERT_NE(b, nullptr);
    for (llama_context * ctx : { a.get(), b.get() }) {
        log_capture log;
        ASSERT_EQ(llama_state_set_data(ctx, blob.data()), blob.size()) << log.text;
        EXPECT_EQ(logits_row(ctx, 4), last);
        EXPECT_EQ(step(ctx, next, 12, 0), want0);
        EXPECT_EQ(step(ctx, next, 5, 1), want1);
    }

    // a copy of sequence 0 over sequence 1 not yet carried out: the blob holds the copied state
    llama_kv_cache_seq_cp(a.get(), 0, 1, -1, -1);
    ASSERT_TRUE(a->kv_self.copy_pending);
    const std::vector<uint8_t> copied = save_state(a.get());
    const auto want_copy = step(a.get(), next, 16, 1);
    ASSERT_EQ(llama_state_set_data(b.get(), copied.data()), copied.size());
    EXPECT_EQ(step(b.get(), next, 16, 1), want_copy);
}

// The V layout flag follows flash attention, which a recurrent model never uses: its states are
// cell rows either way, so a blob saved with the flag set is taken without it, and the reverse.
TEST(StateRecurrentDecode, TheVLayoutFlagDoesNotRefuseABlob) {
    tiny_arch_config cfg;
    cfg.arch = "mamba";
    auto m = arch_test::load(cfg);
    ASSERT_NE(m->model, nullptr) << m->log.text;
    const std::vector<llama_token> next = prompt_tokens(3, cfg.n_vocab, 5);
    for (bool flash_attn : { false, true }) {
        llama_context_params params = arch_test::params_for("mamba", 64, 2);
        params.flash_attn = flash_attn;
        context_ptr a = new_context(m->model.get(), params);
        params.flash_attn = !flash_attn;
        context_ptr b = new_context(m->model.get(), params);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        ASSERT_NE(a->kv_self.v_trans, b->kv_self.v_trans);
        decode_prompt(a.get(), prompt_tokens(9, cfg.n_vocab, 3), 0, 0);
        decode_prompt(a.get(), prompt_tokens(4, cfg.n_vocab, 4), 0, 1);
        const std::vector<uint8_t> blob = save_state(a.get());
        const auto want0 = step(a.get(), next, 9, 0);
        const auto want1 = step(a.get(), next, 4, 1);

        log_capture log;
        ASSERT_EQ(llama_state_set_data(b.get(), blob.data()), blob.size()) << flash_attn << log.text;
        EXPECT_EQ(step(b.get(), next, 9, 0), want0) << flash_attn;
        EXPECT_EQ(step(b.get(), next, 4, 1), want1) << flash_attn;
    }
}

class StateBlob : public StateModel {};

TEST_F(StateBlob, AFreshContextSavesOnlyItsGenerator) {
    context_ptr ctx = context();
    const std::vector<uint8_t> blob = save_state(ctx.get());
    const uint64_t rng_size = get<uint64_t>(blob, 0);
    EXPECT_EQ(blob.size(), rng_size + 56);
    const blob_layout l = layout_of(blob);
    EXPECT_EQ(get<uint64_t>(blob, l.n_outputs), 0u);
    EXPECT_EQ(get<uint64_t>(blob, l.logits_size), 0u);
    EXPECT_EQ(get<uint64_t>(blob, l.kv_buf_size), 0u);
    EXPECT_EQ(get<uint32_t>(blob, l.kv_head), 0u);
    EXPECT_EQ(get<uint32_t>(blob, l.kv_size), 64u);
    EXPECT_EQ(get<uint32_t>(blob, l.v_trans), 1u);

    // the generator round-trips: the next draws agree
    std::mt19937 saved = ctx->rng;
    for (int i = 0; i < 10; ++i) {
        ctx->rng();
    }
    ASSERT_EQ(llama_state_set_data(ctx.get(), blob.data()), blob.size());
    EXPECT_EQ(ctx->rng, saved);
    for (int i = 0; i < 32; ++i) {
        EXPECT_EQ(ctx->rng(), saved());
    }
}

// Digits grouped with separators, as some national locales print numbers.
struct grouping_numpunct : std::numpunct<char> {
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
};

// The generator's text does not depend on the program's global locale: under one that groups
// digits the save wrote "3.499.211.612 ..." and the restore refused the context's own blob.
TEST_F(StateBlob, AnEmbeddingsContextGetsItsEmbeddingsBack) {
    llama_context_params p = small_params(64);
    p.embeddings = true;
    const int32_t n_embd = llama_n_embd(model_.get());
    const auto embd_row = [&](llama_context * ctx, int32_t i) {
        const float * e = llama_get_embeddings_ith(ctx, i);
        return e ? std::vector<float>(e, e + n_embd) : std::vector<float>();
    };
    context_ptr a = new_context(model_.get(), p);
    ASSERT_NE(a, nullptr);
    decode_prompt(a.get(), tokens(6));
    const std::vector<float> want = embd_row(a.get(), 5);
    ASSERT_EQ(want.size(), (size_t) n_embd);
    const std::vector<uint8_t> blob = save_state(a.get());
    EXPECT_EQ(get<uint64_t>(blob, layout_of(blob).embd_size), 6u * n_embd);
    EXPECT_LE(blob.size(), llama_state_get_size(a.get()));

    context_ptr b = new_context(model_.get(), p);
    ASSERT_NE(b, nullptr);
    log_capture log;
    ASSERT_EQ(llama_state_set_data(b.get(), blob.data()), blob.size()) << log.text;
    EXPECT_EQ(embd_row(b.get(), 5), want);
    EXPECT_EQ(logits_row(b.get(), 5), logits_row(a.get(), 5));
    EXPECT_EQ(save_state(b.get()), blob);
}

// The blob holds no pooled rows, so a restored encoder context has none, as a fresh one restored
// from it has none: the pooled rows of the batch the context decoded before stayed readable and
// passed for the restored state's. A refused restore changes nothing and keeps them.
TEST(StateBlobPooled, ARestoredContextHasNoPooledRowsOfItsEarlierBatch) {
    const auto m = arch_test::load(arch_test::config_for("bert", nullptr));
    ASSERT_NE(m->model, nullptr) << m->log.text;
    llama_context_params p = arch_test::params_for("bert", 64, 1);
    p.pooling_type = LLAMA_POOLING_TYPE_MEAN;

    context_ptr saved = new_context(m->model.get(), p);
    const std::vector<uint8_t> blob = save_state(saved.get());

    context_ptr fresh = new_context(m->model.get(), p);
    ASSERT_EQ(llama_state_set_data(fresh.get(), blob.data()), blob.size());
    EXPECT_EQ(llama_get_embeddings_seq(fresh.get(), 0), nullptr);

    context_ptr used = new_context(m->model.get(), p);
    token_batch b = sequence_batch(prompt_tokens(5, (uint32_t) llama_n_vocab(m->model.get()), 2), 0, 0, true);
    ASSERT_EQ(llama_decode(used.get(), b.view()), 0);
    ASSERT_NE(llama_get_embeddings_seq(used.get(), 0), nullptr);
    std::vector<uint8_t> damaged = blob;
    put<uint64_t>(damaged, layout_of(blob).rng_size, 70000); // above the generator text's limit
    {
        log_capture log;
        ASSERT_EQ(llama_state_set_data(used.get(), damaged.data()), 0u);
    }
    EXPECT_NE(llama_get_embeddings_seq(used.get(), 0), nullptr) << "a refused restore changes nothing";
    ASSERT_EQ(llama_state_set_data(used.get(), blob.data()), blob.size());
    EXPECT_EQ(llama_get_embeddings_seq(used.get(), 0), nullptr);
}

TEST_F(StateBlob, TheGeneratorTextIgnoresTheGlobalLocale) {
    context_ptr ctx = context();
    decode_prompt(ctx.get(), tokens(6));
    const std::vector<uint8_t> blob = save_state(ctx.get());

    const std::locale old = std::locale::global(std::locale(std::locale::classic(), new grouping_numpunct));
    const std::vector<uint8_t> grouped = save_state(ctx.get());
    log_capture log;
    const size_t n_read = llama_state_set_data(ctx.get(), blob.data());
    std::locale::global(old);
    EXPECT_TRUE(grouped == blob) << "the blob saved under a grouping locale differs";
    EXPECT_EQ(n_read, blob.size()) << log.text;
}

// A reservation of output rows that cannot be had (no memory for them, or more than sizes can
// count) changes nothing: the logits stay readable and the state saves as before. The old buffer
// was freed first, so a restore refused for want of memory left null logits behind a nonzero
// output count, and the next save read through them.
TEST_F(StateBlob, AnOutputReservationThatFailsChangesNothing) {
    context_ptr ctx = context();
    decode_prompt(ctx.get(), tokens(6));
    const std::vector<float>   last = logits_row(ctx.get(), 5);
    const std::vector<uint8_t> blob = save_state(ctx.get());
    for (const size_t n_outputs : { (size_t) 1 << 40, SIZE_MAX / 2 }) {
        log_capture log;
        EXPECT_EQ(llama_output_reserve(*ctx, n_outputs), 0u) << n_outputs;
        EXPECT_NE(log.text.find("llama_output_reserve"), std::string::npos) << log.text;
        EXPECT_EQ(logits_row(ctx.get(), 5), last) << n_outputs;
        EXPECT_EQ(save_state(ctx.get()), blob) << n_outputs;
    }
}

TEST_F(StateBlob, CellsUpToTheLastUsedOneAreStored) {
    context_ptr ctx = context(false, GGML_TYPE_F16, 64, 4);
    // cells 0-5 of sequence 0, 6-9 of sequence 2, then cells 2 and 3 freed
    decode_prompt(ctx.get(), tokens(6), 0, 0);
    decode_prompt(ctx.get(), tokens(4, 3), 0, 2);
    ASSERT_TRUE(llama_kv_cache_seq_rm(ctx.get(), 0, 2, 4));
    llama_kv_cache_seq_cp(ctx.get(), 2, 1, 0, 2);

    const std::vector<uint8_t> blob = save_state(ctx.get());
    const blob_layout l = layout_of(blob);
    EXPECT_EQ(get<uint32_t>(blob, l.kv_head), 10u);
    EXPECT_EQ(get<uint32_t>(blob, l.kv_used), 8u);
    EXPECT_EQ(get<uint64_t>(blob, l.n_outputs), 4u);
    // cell records: pos, count, ids
    struct record {
        llama_pos pos;
        std::vector<llama_seq_id> ids;
    };
    const std::vector<record> want = {
        { 0, { 0 } }, { 1, { 0 } }, { -1, {} }, { -1, {} }, { 4, { 0 } }, { 5, { 0 } },
        { 0, { 1, 2 } }, { 1, { 1, 2 } }, { 2, { 2 } }, { 3, { 2 } },
    };
    size_t at = l.cells;
    for (const record & r : want) {
        EXPECT_EQ(get<int32_t>(blob, at), r.pos);
        ASSERT_EQ(get<uint64_t>(blob, at + 4), r.ids.size());
        for (size_t i = 0; i < r.ids.size(); ++i) {
            EXPECT_EQ(get<int32_t>(blob, at + 12 + 4 * i), r.ids[i]);
        }
        at += 12 + 4 * r.ids.size();
    }
    EXPECT_EQ(at, blob.size());

    context_ptr fresh = context(false, GGML_TYPE_F16, 64, 4);
    ASSERT_EQ(llama_state_set_data(fresh.get(), blob.data()), blob.size());
    EXPECT_EQ(cells_of(fresh.get()), cells_of(ctx.get()));
    EXPECT_EQ(fresh->kv_self.used, 8u);
    EXPECT_EQ(cache_bytes(fresh.get()).size(), cache_bytes(ctx.get()).size());
    // restored, both place the next token of sequence 1 in the same cell and see the same cells
    ASSERT_EQ(llama_state_set_data(ctx.get(), blob.data()), blob.size());
    EXPECT_EQ(step(fresh.get(), { 5 }, 2, 1), step(ctx.get(), { 5 }, 2, 1));
}

TEST_F(StateBlob, APendingShiftIsAppliedBeforeSaving) {
    // a context shift: two cells dropped, the later ones moved down, not yet applied to the keys
    context_ptr a = context();
    decode_prompt(a.get(), tokens(10));
    ASSERT_TRUE(llama_kv_cache_seq_rm(a.get(), 0, 2, 4));
    llama_kv_cache_seq_add(a.get(), 0, 4, -1, -2);
    ASSERT_TRUE(a->kv_self.shift_pending);
    const std::vector<uint8_t> blob = save_state(a.get());
    EXPECT_FALSE(a->kv_self.shift_pending);
    const std::vector<uint8_t> seq = save_seq(a.get(), 0);
    const std::vector<std::vector<float>> want = step(a.get(), tokens(3, 8), 8);

    // the restored contexts place the next tokens after the stored cells, A in the freed ones:
    // the sums run in another order, keys rotated for the old positions would be far off
    context_ptr b = context();
    ASSERT_EQ(llama_state_set_data(b.get(), blob.data()), blob.size());
    context_ptr c = context();
    ASSERT_EQ(llama_state_seq_set_data(c.get(), seq.data(), 0), seq.size());
    for (llama_context * ctx : { b.get(), c.get() }) {
        const std::vector<std::vector<float>> got = step(ctx, tokens(3, 8), 8);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_LE(max_abs_diff(got[i], want[i]), 1e-5 * max_abs(want[i])) << i;
        }
    }
}

// Stops the computation at its n-th poll, and every one after.
bool abort_from_poll(void * data) {
    int & polls_left = *static_cast<int *>(data);
    return polls_left-- <= 0;
}

TEST_F(StateBlob, ACacheAFailedUpdateLeftInconsistentIsNotSaved) {
    // a shift whose graph stops after its first layers: those keys are rotated, the others not,
    // and the shift stays pending; a save would run it again over the rotated ones and hand the
    // result to any context as a sound cache
    context_ptr a = context();
    decode_prompt(a.get(), tokens(10));
    ASSERT_TRUE(llama_kv_cache_seq_rm(a.get(), 0, 2, 4));
    llama_kv_cache_seq_add(a.get(), 0, 4, -1, -2);
    int polls_left = 2;
    llama_set_abort_callback(a.get(), abort_from_poll, &polls_left);
    llama_kv_cache_update(a.get());
    llama_set_abort_callback(a.get(), nullptr, nullptr);
    ASSERT_TRUE(a->is_kv_inconsistent);

    temp_dir dir;
    const llama_token history[2] = { 1, 2 };
    log_capture log;
    std::vector<uint8_t> blob(llama_state_get_size(a.get()));
    EXPECT_EQ(llama_state_get_data(a.get(), blob.data()), 0u);
    std::vector<uint8_t> seq(llama_state_seq_get_size(a.get(), 0));
    EXPECT_EQ(llama_state_seq_get_data(a.get(), seq.data(), 0), 0u);
    EXPECT_FALSE(llama_state_save_file(a.get(), dir.path("session").c_str(), history, 2));
    EXPECT_EQ(llama_state_seq_save_file(a.get(), dir.path("seq").c_str(), 0, history, 2), 0u);
    EXPECT_TRUE(dir.entries().empty());
    EXPECT_TRUE(contains(log.text, "llama_state_get_data: failed to save the state: a failed cache update left the "
                                   "KV cache inconsistent; clear it first\n"))
        << log.text;

    // a cleared cache is consistent again and saves
    llama_kv_cache_clear(a.get());
    EXPECT_FALSE(save_state(a.get()).empty());
    EXPECT_FALSE(save_seq(a.get(), 0).empty());
}

TEST_F(StateBlob, TheBoundCountsTheIdsCellsHold) {
    // 4 sequences share every cell: 4 ids per cell, as many as n_seq_max allows
    context_ptr ctx = context(false, GGML_TYPE_F16, 64, 4);
    token_batch b;
    const std::vector<llama_token> ts = tokens(64);
    for (llama_pos p = 0; p < 64; ++p) {
        b.add(ts[p], p, { 0, 1, 2, 3 }, p == 63);
    }
    ASSERT_EQ(llama_decode(ctx.get(), b.view()), 0);
    const size_t bound = llama_state_get_size(ctx.get());
    const std::vector<uint8_t> blob = save_state(ctx.get());
    EXPECT_LE(blob.size(), bound);

    // a buffer one byte short of the blob: the writer stops instead of running past it
    std::vector<uint8_t> small(blob.size() - 1);
    llama_data_buffer_context out(small.data(), small.size());
    EXPECT_THROW(llama_state_get_data_internal(ctx.get(), &out), std::runtime_error);
    EXPECT_LE(out.get_size_written(), small.size());
}

TEST_F(StateBlob, CachesOfOtherSizesTakeTheBlobWhenItsCellsFit) {
    // cache sizes are multiples of 32
    context_ptr a = context(false, GGML_TYPE_F16, 96);
    std::vector<llama_token> prompt = tokens(40);
    ASSERT_EQ(llama_decode(a.get(), llama_batch_get_one(prompt.data(), 40, 0, 0)), 0); // one output row
    const std::vector<uint8_t> blob = save_state(a.get());
    const std::vector<std::vector<float>> want = step(a.get(), tokens(3, 5), 40);

    for (uint32_t n_ctx : { 128u, 64u }) {
        context_ptr b = context(false, GGML_TYPE_F16, n_ctx);
        ASSERT_EQ(b->kv_self.size, n_ctx);
        log_capture log;
        ASSERT_EQ(llama_state_set_data(b.get(), blob.data()), blob.size()) << log.text;
        const std::string info = "llama_state_set_data: state contains 40 KV cells, was saved with kv_size=96, but is "
                                 "loaded with kv_size=" + std::to_string(n_ctx) + " (fine, but different)";
        EXPECT_TRUE(contains(log.text, info))
            << log.text;
        const std::vector<std::vector<float>> got = step(b.get(), tokens(3, 5), 40);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            // the transposed V rows moved to this cache's stride; the attention sees the same cells
            EXPECT_EQ(got[i], want[i]) << n_ctx << " " << i;
        }
    }
    context_ptr small = context(false, GGML_TYPE_F16, 32);
    const std::vector<uint8_t> before = save_state(small.get());
    log_capture log;
    EXPECT_EQ(llama_state_set_data(small.get(), blob.data()), 0u);
    EXPECT_TRUE(contains(log.text, "llama_state_set_data: failed to restore the state: 40 cells do not fit this "
                                   "cache of 32")) << log.text;
    EXPECT_EQ(save_state(small.get()), before);
}

TEST_F(StateBlob, AnotherVLayoutIsRefusedBothWays) {
    for (bool flash : { false, true }) {
        context_ptr a = context(flash);
        decode_prompt(a.get(), tokens(8));
        const std::vector<uint8_t> blob = save_state(a.get());
        context_ptr b = context(!flash);
        decode_prompt(b.get(), tokens(5, 11));
        const std::vector<uint8_t> before = save_state(b.get());
        log_capture log;
        EXPECT_EQ(llama_state_set_data(b.get(), blob.data()), 0u);
        EXPECT_TRUE(contains(log.text, flash ? "the state keeps V in rows, this cache transposed"
                                             : "the state keeps V transposed, this cache in rows")) << log.text;
        EXPECT_EQ(save_state(b.get()), before);
    }
}

TEST_F(StateBlob, AnotherKTypeIsRefusedByItsDataSize) {
    context_ptr a = context(false, GGML_TYPE_Q8_0);
    decode_prompt(a.get(), tokens(8));
    const std::vector<uint8_t> blob = save_state(a.get());
    context_ptr b = context(false, GGML_TYPE_F16);
    log_capture log;
    EXPECT_EQ(llama_state_set_data(b.get(), blob.data()), 0u);
    EXPECT_TRUE(contains(log.text, "bytes of K and V data for 8 cells; this cache's types and widths take"))
        << log.text;
}

// A recurrent cache assembled by hand (one state cell per sequence): the states and cells of
// the saved sequences come back, in the same and in a fresh context.
struct recurrent_context {
    llama_model   model;
    llama_context ctx;

    recurrent_context() {
        model.arch = LLM_ARCH_MAMBA;
        model.hparams.n_layer     = 2;
        model.hparams.n_vocab     = 8;
        model.hparams.n_embd      = 16;
        model.hparams.n_ctx_train = 64;
        model.hparams.ssm_d_conv  = 4;
        model.hparams.ssm_d_inner = 8;
        model.hparams.ssm_d_state = 4;
        model.hparams.rope_scaling_attn_factor = 1.0f;
        model.buft_layer.assign(2, { ggml_backend_cpu_buffer_type(), ggml_backend_cpu_buffer_type() });
        ctx.model = &model;
        bool raised = false;
        llama_context_params p = llama_context_default_params();
        p.n_seq_max = 4;
        ctx.cparams = llama_derive_cparams(model, p, false, &raised);
        log_capture quiet;
        EXPECT_TRUE(llama_kv_cache_init(ctx.kv_self, model, ctx.cparams, GGML_TYPE_F32, GGML_TYPE_F32, 4, true));
        EXPECT_EQ(llama_output_reserve(ctx, 4), 4u);
    }

    // cell c of layer il holds 100 il + c + salt in every state element
    void fill(float salt) {
        for (size_t il = 0; il < 2; ++il) {
            for (ggml_tensor * t : { ctx.kv_self.k_l[il], ctx.kv_self.v_l[il] }) {
                const int64_t row = ggml_nelements(t) / 4;
                for (int c = 0; c < 4; ++c) {
                    std::vector<float> v(row, 100.0f * il + c + salt + (t == ctx.kv_self.v_l[il] ? 0.5f : 0.0f));
                    ggml_backend_tensor_set(t, v.data(), c * row * sizeof(float), row * sizeof(float));
                }
            }
        }
    }
};

TEST(StateRecurrent, TheStatesOfEverySequenceComeBack) {
    recurrent_context a;
    a.fill(0.0f);
    // sequences 0 and 2 have states at positions 7 and 3; cell 1 holds a copied position only
    a.ctx.kv_self.cells[0].pos = 7;
    a.ctx.kv_self.cells[0].seq_id.insert(0);
    a.ctx.kv_self.cells[2].pos = 3;
    a.ctx.kv_self.cells[2].seq_id.insert(2);
    a.ctx.kv_self.cells[1].pos = 7;
    a.ctx.kv_self.used = 3;
    const std::vector<uint8_t> blob = save_state(&a.ctx);
    const blob_layout l = layout_of(blob);
    EXPECT_EQ(get<uint32_t>(blob, l.kv_head), 3u);
    // per layer the first 3 cells of K (3 x 8 values) and of V (4 x 8), F32
    EXPECT_EQ(get<uint64_t>(blob, l.kv_buf_size), 2u * 3u * (24u + 32u) * 4u);
    const auto cells = cells_of(&a.ctx);

    a.fill(50.0f);
    a.ctx.kv_self.cells[3].pos = 1;
    a.ctx.kv_self.cells[3].seq_id.insert(3);
    llama_kv_cache_seq_cp_cells(a.ctx.kv_self, 0, 3, -1, -1);
    ASSERT_EQ(llama_state_set_data(&a.ctx, blob.data()), blob.size());
    EXPECT_EQ(cells_of(&a.ctx), cells);
    EXPECT_FALSE(a.ctx.kv_self.copy_pending);
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(a.ctx.kv_self.cells[i].src, (int32_t) i);
    }
    EXPECT_EQ(a.ctx.kv_self.used, 3u);
    const std::vector<uint8_t> got = cache_bytes(&a.ctx);
    EXPECT_EQ(save_state(&a.ctx), blob);

    recurrent_context b;
    b.fill(9.0f);
    ASSERT_EQ(llama_state_set_data(&b.ctx, blob.data()), blob.size());
    EXPECT_EQ(cells_of(&b.ctx), cells);
    EXPECT_EQ(cache_bytes(&b.ctx), got);
    EXPECT_EQ(save_state(&b.ctx), blob);
    // the saved state cells hold their values, the rest zeros
    for (size_t il = 0; il < 2; ++il) {
        for (ggml_tensor * t : { b.ctx.kv_self.k_l[il], b.ctx.kv_self.v_l[il] }) {
            const int64_t row = ggml_nelements(t) / 4;
            std::vector<float> v(ggml_nelements(t));
            ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
            for (int c = 0; c < 4; ++c) {
                const float want = c < 3 ? 100.0f * il + c + (t == b.ctx.kv_self.v_l[il] ? 0.5f : 0.0f) : 0.0f;
                EXPECT_EQ(v[c * row], want) << il << " " << c;
                EXPECT_EQ(v[c * row + row - 1], want) << il << " " << c;
            }
        }
    }
}

TEST(StateRecurrent, ACellHoldsOnlyItsOwnSequence) {
    recurrent_context a;
    a.ctx.kv_self.cells[0].pos = 2;
    a.ctx.kv_self.cells[0].seq_id.insert(0);
    a.ctx.kv_self.used = 1;
    std::vector<uint8_t> blob = save_state(&a.ctx);
    const blob_layout l = layout_of(blob);
    put<int32_t>(blob, l.cells + 12, 1);
    log_capture log;
    EXPECT_EQ(llama_state_set_data(&a.ctx, blob.data()), 0u);
    EXPECT_TRUE(contains(log.text, "state cell 0 holds sequence 1")) << log.text;
}

} // namespace
