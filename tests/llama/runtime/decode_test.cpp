// The decode step's contract: result codes and their log lines, the output map and the row
// getters with their reasons, the all-or-nothing rule of a batch that does not fit, malformed
// batches refused with -1, failed and aborted graphs, and the timings a decode books.
#include "abs-diff.h"
#include "runtime_fixture.h"
#include "test-names.h"

#include "../graph/arch_support.h"

#include "backend/ggml-backend-impl.h"
#include "graph/llm-build-context.h"
#include "runtime/llama-context.h"

#include "failing-requests.h"
#include "test-sanitizers.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <thread>
#include <utility>

using namespace runtime_test;

namespace {

// A plain substring search, for logs that hold more lines than the one under test; tests that fix
// the whole output compare log.text with EXPECT_EQ instead.
bool contains(const std::string & text, const std::string & what) {
    return text.find(what) != std::string::npos;
}

// Each test gets its own tiny model file and loaded model, and makes its contexts as locals, so
// they are gone before the fixture frees model_. path_ is kept so that a test can load the same
// file again with other model parameters, as the vocabulary-only tests do.
class Decode : public testing::Test {
protected:
    void SetUp() override {
        write_reference_llama(g_, reference_config());
        path_ = g_.write();
        model_ = load_model(path_);
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests use model_
        // without checking it again.
        ASSERT_NE(model_, nullptr);
    }

    context_ptr context(llama_context_params p) {
        context_ptr ctx = new_context(model_.get(), p);
        // ASSERT_ macros need a function returning void, so a context that could not be made is
        // reported here and still returned as null.
        EXPECT_NE(ctx, nullptr);
        return ctx;
    }

    std::vector<llama_token> tokens(size_t n, uint32_t seed = 7) const {
        return prompt_tokens(n, llama_n_vocab(model_.get()), seed);
    }

    tiny_gguf   g_;
    std::string path_;
    // A unique_ptr with a function pointer as deleter has to be given that pointer at
    // construction, even while it holds null.
    model_ptr   model_{ nullptr, llama_free_model };
};

TEST_F(Decode, AnEmptyBatchIsRefusedWithBothLines) {
    context_ptr ctx = context(small_params());
    log_capture log;
    llama_token t = 1;
    EXPECT_EQ(llama_decode(ctx.get(), llama_batch_get_one(&t, 0, 0, 0)), -1);
    // The first message ends without a newline, so the two run together in the captured text. The
    // comparison is exact: another line, or a newline added to the first message, fails it.
    EXPECT_EQ(log.text, "llama_decode_internal: n_tokens == 0llama_decode: failed to decode, ret = -1\n");
}

// The output buffer holds rows for the flagged tokens only, packed in batch order. Of ten tokens,
// 3 and 7 are flagged: position 3 maps to row 0 and position 7 to row 1, which starts n_vocab
// floats later.
TEST_F(Decode, FlaggedTokensMapToConsecutiveRows) {
    context_ptr ctx = context(small_params());
    token_batch b;
    const auto ts = tokens(10);
    for (int i = 0; i < 10; ++i) {
        b.add(ts[i], i, { 0 }, i == 3 || i == 7);
    }
    ASSERT_EQ(llama_decode(ctx.get(), b.view()), 0);
    const float * logits = llama_get_logits(ctx.get());
    const int32_t n_vocab = llama_n_vocab(model_.get());
    EXPECT_EQ(llama_get_logits_ith(ctx.get(), 3), logits);
    EXPECT_EQ(llama_get_logits_ith(ctx.get(), 7), logits + n_vocab);
    // Negative ids count back from the end of the output rows, not of the batch: with two rows, -1
    // is row 1, the one position 7 has.
    EXPECT_EQ(llama_get_logits_ith(ctx.get(), -1), logits + n_vocab);
    EXPECT_EQ(ctx->n_outputs, 2);
}

TEST_F(Decode, RowGettersNameTheReason) {
    context_ptr ctx = context(small_params());
    auto ts = tokens(10);
    // llama_batch_get_one carries no logits array, so without logits_all just one row is kept out
    // of the ten tokens.
    ASSERT_EQ(llama_decode(ctx.get(), llama_batch_get_one(ts.data(), 10, 0, 0)), 0);
    // one output row: the last token's, mapped from batch position 0
    EXPECT_EQ(llama_get_logits_ith(ctx.get(), -1), llama_get_logits(ctx.get()));
    EXPECT_EQ(llama_get_logits_ith(ctx.get(), 0), llama_get_logits(ctx.get()));

    struct row {
        int32_t     i;
        std::string reason;
    };
    // Three ways to miss. Position 9 lies inside the map but has no row. -2 counts back from the
    // single output row and lands at -1, below the range [0, 1). 256 is past the map from batch
    // positions to rows, whose bound is independent of the ten tokens decoded.
    const row rows[] = {
        { 9,     "batch.logits[9] != true" },
        { -2,    "negative index out of range [0, 1)" },
        { 256,   "out of range [0, 256)" },
    };
    for (const row & r : rows) {
        // A capture per round keeps the exact comparison to the one line that this call logs.
        log_capture log;
        EXPECT_EQ(llama_get_logits_ith(ctx.get(), r.i), nullptr);
        EXPECT_EQ(log.text, "llama_get_logits_ith: invalid logits id " + std::to_string(r.i) + ", reason: " + r.reason + "\n");
    }
    log_capture log;
    // Index 0 is good for logits, as shown above, so the refusal comes from the context having no
    // embeddings and not from the index.
    EXPECT_EQ(llama_get_embeddings_ith(ctx.get(), 0), nullptr);
    EXPECT_EQ(log.text, "llama_get_embeddings_ith: invalid embeddings id 0, reason: no embeddings\n");
    EXPECT_EQ(llama_get_embeddings_seq(ctx.get(), 0), nullptr);
}

TEST_F(Decode, LogitsAllGivesARowPerToken) {
    llama_context_params p = small_params();
    // The batch below has no logits array either; the context's flag alone makes each of its five
    // positions readable.
    p.logits_all = true;
    context_ptr ctx = context(p);
    auto ts = tokens(5);
    ASSERT_EQ(llama_decode(ctx.get(), llama_batch_get_one(ts.data(), 5, 0, 0)), 0);
    for (int32_t i = 0; i < 5; ++i) {
        EXPECT_NE(llama_get_logits_ith(ctx.get(), i), nullptr);
    }
}

TEST_F(Decode, EmbeddingsOfACausalModelAreTheFinalNormRows) {
    llama_context_params p = small_params();
    // Embeddings are asked for on top of the logits, not in their place: with causal attention
    // left on, one decode has to fill both outputs.
    p.embeddings = true;
    context_ptr ctx = context(p);
    auto ts = tokens(4);
    token_batch b = sequence_batch(ts, 0, 0, true);
    ASSERT_EQ(llama_decode(ctx.get(), b.view()), 0);
    const int32_t n_embd = llama_n_embd(model_.get());
    // Against the double-precision pass: each batch position gets its own token's row. The
    // tolerance is that of the logits for these F32 weights and the F16 V cache.
    const std::vector<llama_pos> positions = { 0, 1, 2, 3 };
    const auto want = reference_llama(model_.get()).final_norm_rows(ts, positions);
    for (int32_t i = 0; i < 4; ++i) {
        const float * e = llama_get_embeddings_ith(ctx.get(), i);
        ASSERT_NE(e, nullptr);
        double worst = 0.0, scale = 0.0;
        for (int32_t k = 0; k < n_embd; ++k) {
            // The error and the scale are both taken per row, so a row of small values is not
            // excused by a larger one elsewhere.
            worst = std::max(worst, abs_diff(e[k], want[i][k]));
            scale = std::max(scale, std::fabs(want[i][k]));
        }
        // The tolerance is relative, so a row of near zeros would leave nothing to compare; the
        // row must have some size before the match counts.
        ASSERT_GT(scale, 0.1);
        EXPECT_LE(worst, 5e-4 * scale) << "row " << i;
    }
    EXPECT_NE(llama_get_logits_ith(ctx.get(), 0), nullptr); // causal attention: the logits too
}

// 32 tokens fill all 32 cells and the 33rd finds none. A full cache is an answer the caller can
// act on, by freeing cells and trying again, so it is a positive code with no log line, unlike the
// negative codes for refused or failed batches.
TEST_F(Decode, AFullCacheReturnsOneAndKeepsTheCacheAsItWas) {
    context_ptr ctx = context(small_params(32));
    auto ts = tokens(33);
    ASSERT_EQ(llama_decode(ctx.get(), llama_batch_get_one(ts.data(), 32, 0, 0)), 0);
    // A copy by value: the comparison below needs the cells as they stood before the refused call,
    // position and sequence set alike.
    const std::vector<llama_kv_cell> before = ctx->kv_self.cells;
    log_capture log;
    EXPECT_EQ(llama_decode(ctx.get(), llama_batch_get_one(ts.data() + 32, 1, 32, 0)), 1);
    EXPECT_EQ(log.text, "");
    EXPECT_EQ(ctx->kv_self.used, 32u);
    for (size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(ctx->kv_self.cells[i].pos, before[i].pos);
        EXPECT_EQ(ctx->kv_self.cells[i].seq_id, before[i].seq_id);
    }
}

TEST_F(Decode, ABatchThatDoesNotFitLeavesNoneOfItsMicroBatches) {
    llama_context_params p = small_params(64);
    // Micro-batches of 16 let a batch fail halfway. The 32 tokens need two of them; the first
    // would leave 24 - 16 = 8 cells, too few for the second, so the cells already taken by the
    // first have to be given back.
    p.n_ubatch = 16;
    context_ptr ctx = context(p);
    auto ts = tokens(72);
    ASSERT_EQ(llama_decode(ctx.get(), llama_batch_get_one(ts.data(), 40, 0, 0)), 0);
    // 24 cells left: the first 16-token micro-batch fits, the second does not
    EXPECT_EQ(llama_decode(ctx.get(), llama_batch_get_one(ts.data() + 40, 32, 40, 0)), 1);
    EXPECT_EQ(ctx->kv_self.used, 40u);
    EXPECT_EQ(llama_kv_cache_seq_pos_max(ctx.get(), 0), 39);
    // No synchronisation has run yet, so the 40 tokens of the first call are still queued. The
    // refused batch adds nothing to them and does not clear them.
    EXPECT_EQ(ctx->queued_tokens, 40);

    // a retry that fits stores every token once
    ASSERT_EQ(llama_decode(ctx.get(), llama_batch_get_one(ts.data() + 40, 24, 40, 0)), 0);
    // 40 + 24 is exactly 64. Cells left over from the refused call would make this batch fail to
    // fit.
    EXPECT_EQ(ctx->kv_self.used, 64u);
    EXPECT_EQ(llama_get_kv_cache_token_count(ctx.get()), 64);
}

// A failure for memory once a micro-batch is placed frees its cells like any other failure: here
// the first request of a placement record's size, which without room kept in advance is the
// record of the cells just placed.
TEST_F(Decode, ABatchWhoseRecordCannotBeKeptLeavesNoCells) {
    if (!failing_requests::is_installed()) {
        GTEST_SKIP() << "allocations cannot be made to fail in this build";
    }
    context_ptr ctx = context(small_params(64));
    const auto  ts  = tokens(3);
    token_batch b;
    for (size_t i = 0; i < ts.size(); ++i) {
        b.add(ts[i], (llama_pos) i, { 0 }, i + 1 == ts.size());
    }
    // The batch, its view and the log capture are all set up before the failure is armed, so that
    // an allocation made for them cannot use it up.
    const llama_batch batch = b.view();
    log_capture       log;
    failing_requests::only_thread  = std::this_thread::get_id();
    // Arms one failure, for a request of exactly this many bytes and from this thread only.
    failing_requests::next_of_size = sizeof(std::pair<uint32_t, uint32_t>);
    // The result is stored first and checked afterwards, so that nothing but the decode runs while
    // the failure is armed.
    const int32_t result = llama_decode(ctx.get(), batch);
    EXPECT_EQ(result, -3);
    // exchange both disarms the failure and tells whether it was used: a value other than 0 means
    // that no request of this size came, and the test would then have shown nothing.
    EXPECT_EQ(failing_requests::next_of_size.exchange(0), 0u) << "no record was asked for";
    failing_requests::only_thread = std::thread::id();
    EXPECT_EQ(ctx->kv_self.used, 0u);
    for (const llama_kv_cell & cell : ctx->kv_self.cells) {
        EXPECT_EQ(cell.pos, -1);
    }
    // The same batch again, now with memory: the failed call must not have left a mark on the
    // cache that refuses decoding.
    EXPECT_EQ(llama_decode(ctx.get(), batch), 0);
    EXPECT_EQ(ctx->kv_self.used, 3u);
}

// One way to break a batch that is otherwise good. spoil edits the view of a four-token batch, and
// message is the text expected right after the "llama_decode_internal: " prefix, newline included.
struct malformed_case {
    const char * name;
    std::function<void(llama_batch &)> spoil;
    const char * message;
};

TEST_ROW_NAME(malformed_case, name)

class DecodeMalformed : public Decode, public testing::WithParamInterface<malformed_case> {};

TEST_P(DecodeMalformed, IsRefusedWithMinusOneAndLeavesTheCacheAlone) {
    const malformed_case & c = GetParam();
    llama_context_params p = small_params(64);
    // Two sequences at most, which is where the bound in the "outside [0, 2)" messages comes from;
    // the cache size of 64 likewise shows up as n_batch in the case of 65 tokens.
    p.n_seq_max = 2;
    context_ptr ctx = context(p);
    token_batch tb = sequence_batch(tokens(4), 0, 0, true);
    llama_batch b = tb.view();
    // Many cases write through the batch's pointers and not only into the struct, so tb is built
    // anew for each case and stays alive through the decode.
    c.spoil(b);
    log_capture log;
    EXPECT_EQ(llama_decode(ctx.get(), b), -1);
    EXPECT_TRUE(contains(log.text, std::string("llama_decode_internal: ") + c.message)) << log.text;
    EXPECT_TRUE(contains(log.text, "llama_decode: failed to decode, ret = -1\n"));
    // No cell is taken, so the checks have to come before any micro-batch is placed.
    EXPECT_EQ(ctx->kv_self.used, 0u);
}

// The count cases change n_tokens while the arrays still hold four entries, so the count must be
// checked before any array is read: 65 would run past their ends. The "rule" cases drop the
// arrays, and positions then follow all_pos_0 + i * all_pos_1, here -1 + i * 0, with all_seq_id
// for each token. The embedding rows are static because the batch keeps a bare pointer to them
// after the lambda returns.
const malformed_case k_malformed[] = {
    { "tokens_and_embeddings", [](llama_batch & b) { static std::vector<float> e(4 * 128); b.embd = e.data(); }, "a batch carries either token ids or embeddings, not both\n" },
    { "neither", [](llama_batch & b) { b.token = nullptr; }, "a batch carries either token ids or embeddings, not neither\n" },
    { "more_than_n_batch", [](llama_batch & b) { b.n_tokens = 65; }, "n_tokens = 65 exceeds n_batch = 64\n" },
    { "negative_count", [](llama_batch & b) { b.n_tokens = -3; }, "negative n_tokens -3\n" },
    { "token_below_zero", [](llama_batch & b) { b.token[2] = -1; },
      "token -1 at batch position 2 is outside the vocabulary [0, 64)\n" },
    { "token_past_vocab", [](llama_batch & b) { b.token[0] = 64; },
      "token 64 at batch position 0 is outside the vocabulary [0, 64)\n" },
    { "negative_position", [](llama_batch & b) { b.pos[1] = -5; }, "negative position -5 at batch position 1\n" },
    { "no_sequence", [](llama_batch & b) { b.n_seq_id[3] = 0; },
      "token at batch position 3 belongs to 0 sequences, at least 1 is needed\n" },
    { "sequence_past_max", [](llama_batch & b) { b.seq_id[1][0] = 2; }, "seq_id 2 at batch position 1 is outside [0, 2)\n" },
    { "negative_sequence", [](llama_batch & b) { b.seq_id[0][0] = -1; }, "seq_id -1 at batch position 0 is outside [0, 2)\n" },
    { "ids_without_counts", [](llama_batch & b) { b.n_seq_id = nullptr; },
      "a batch with sequence ids needs their counts (n_seq_id)\n" },
    { "rule_positions_negative", [](llama_batch & b) { b.pos = nullptr; b.all_pos_0 = -1; },
      "positions -1 + i * 0 leave [0, 2147483647]\n" },
    { "rule_sequence_past_max", [](llama_batch & b) { b.seq_id = nullptr; b.n_seq_id = nullptr; b.all_seq_id = 9; },
      "seq_id 9 at batch position 0 is outside [0, 2)\n" },
};

// The name field becomes part of the test's name, so each row needs its own, made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Batches, DecodeMalformed, testing::ValuesIn(k_malformed),
                         test_names::param_name);

// Without a causal mask a token may look at later ones, which a split would put in a graph not yet
// run. Nine tokens fit the batch limit of 64 but not one micro-batch of 8, so the call is refused
// instead of split.
TEST_F(Decode, NonCausalAttentionNeedsTheWholeBatchInOneMicroBatch) {
    llama_context_params p = small_params(64);
    p.n_ubatch = 8;
    context_ptr ctx = context(p);
    llama_set_causal_attn(ctx.get(), false);
    auto ts = tokens(9);
    log_capture log;
    EXPECT_EQ(llama_decode(ctx.get(), llama_batch_get_one(ts.data(), 9, 0, 0)), -1);
    EXPECT_TRUE(contains(log.text, "non-causal attention requires n_ubatch >= n_tokens (9 > 8)")) << log.text;
}

// Contexts whose graphs give rows that have no place in the output buffer: a decoder whose
// causal attention was switched off gives embeddings only, and so does an encoder that does not
// pool. With the embeddings off a batch asking for rows is refused; one asking for none, or the
// same context with the embeddings on, decodes.
struct no_room_case {
    const char * name;
    const char * arch;
    bool         causal_attn;
    const char * message;
};

TEST_ROW_NAME(no_room_case, name)

class DecodeNoOutputRoom : public testing::TestWithParam<no_room_case> {};

TEST_P(DecodeNoOutputRoom, ABatchAskingForRowsIsRefusedWithMinusOne) {
    const no_room_case & c = GetParam();
    tiny_arch_config cfg;
    cfg.arch = c.arch;
    auto m = arch_test::load(cfg);
    ASSERT_NE(m->model, nullptr) << m->log.text;
    const std::vector<llama_token> ts = prompt_tokens(5, cfg.n_vocab, 3);

    // The same context setup runs twice. With the embeddings off, flagged rows have nowhere to go;
    // with them on, the same batch must decode.
    for (const bool embeddings : { false, true }) {
        llama_context_params p = arch_test::params_for(c.arch, 64, 1);
        // Without pooling the encoder gives a row per token, the case its message speaks of.
        p.pooling_type = LLAMA_POOLING_TYPE_NONE;
        p.embeddings   = embeddings;
        context_ptr ctx = new_context(m->model.get(), p);
        ASSERT_NE(ctx, nullptr) << m->log.text;
        llama_set_causal_attn(ctx.get(), c.causal_attn);

        token_batch rows = sequence_batch(ts, 0, 0, true);
        log_capture log;
        if (!embeddings) {
            EXPECT_EQ(llama_decode(ctx.get(), rows.view()), -1);
            EXPECT_TRUE(contains(log.text, std::string("llama_decode_internal: ") + c.message)) << log.text;
            EXPECT_EQ(ctx->kv_self.used, 0u);

            // The same tokens with no row flagged, in the context that has just refused them: what
            // was refused is the request for output, and the context stays usable.
            token_batch none;
            for (size_t i = 0; i < ts.size(); ++i) {
                none.add(ts[i], (llama_pos) i, { 0 }, false);
            }
            EXPECT_EQ(llama_decode(ctx.get(), none.view()), 0) << log.text;
            continue;
        }
        ASSERT_EQ(llama_decode(ctx.get(), rows.view()), 0) << log.text;
        // Position 4 is the last of the five tokens, all of them flagged.
        EXPECT_NE(llama_get_embeddings_ith(ctx.get(), 4), nullptr);
    }
}

const no_room_case k_no_room[] = {
    { "decoder_without_causal_attention", "llama", false,
      "without causal attention this context gives embeddings only, and they are off\n" },
    { "encoder_without_pooling", "bert", false,
      "an embedding model without pooling gives embeddings only, and they are off\n" },
};

INSTANTIATE_TEST_SUITE_P(Contexts, DecodeNoOutputRoom, testing::ValuesIn(k_no_room), test_names::param_name);

// Without causal attention a batch sees its own sequence's cells wherever they were placed: what
// the cache holds of another sequence before it changes nothing.
TEST_F(Decode, EmbeddingsWithoutCausalAttentionIgnoreOtherSequencesCells) {
    llama_context_params p = small_params(64);
    p.n_seq_max  = 2;
    p.embeddings = true;
    const auto ts = tokens(5);

    context_ptr fresh = context(p);
    llama_set_causal_attn(fresh.get(), false);
    token_batch alone = sequence_batch(ts, 0, 0, true);
    ASSERT_EQ(llama_decode(fresh.get(), alone.view()), 0);

    context_ptr used = context(p);
    // Seven tokens of sequence 1 at positions 0 to 6, decoded first, so the five tokens of
    // sequence 0 have to go into other cells than in the fresh context. The positions overlap, so
    // only the sequence id can keep the two apart.
    token_batch other = sequence_batch(tokens(7, 11), 0, 1, false);
    ASSERT_EQ(llama_decode(used.get(), other.view()), 0);
    // Causal attention is switched off only after the other sequence is in place; the batch under
    // test then runs in the same mode as in the fresh context.
    llama_set_causal_attn(used.get(), false);
    token_batch again = sequence_batch(ts, 0, 0, true);
    ASSERT_EQ(llama_decode(used.get(), again.view()), 0);

    const int64_t n_embd = llama_n_embd(model_.get());
    for (int32_t i = 0; i < 5; ++i) {
        const float * want = llama_get_embeddings_ith(fresh.get(), i);
        const float * got  = llama_get_embeddings_ith(used.get(), i);
        ASSERT_NE(want, nullptr);
        ASSERT_NE(got, nullptr);
        // Copies the rows out of the two contexts' buffers, since the helpers compare vectors.
        const std::vector<float> a(got, got + n_embd), b(want, want + n_embd);
        EXPECT_LE(max_abs_diff(a, b), 1e-5 * max_abs(b)) << "token " << i;
    }
}

// ggml asks this callback while it computes a graph, and true stops the computation.
bool abort_always(void *) {
    return true;
}

TEST_F(Decode, AnAbortedComputationReturnsMinusThreeAndKeepsNothing) {
    context_ptr ctx = context(small_params(64));
    auto ts = tokens(8);
    llama_set_abort_callback(ctx.get(), abort_always, nullptr);
    log_capture log;
    EXPECT_EQ(llama_decode(ctx.get(), llama_batch_get_one(ts.data(), 8, 0, 0)), -3);
    EXPECT_TRUE(contains(log.text, "llama_decode_internal: the graph computation was aborted\n")) << log.text;
    EXPECT_EQ(ctx->kv_self.used, 0u);
    // The aborted call leaves no output row to read, so even -1, the last row, gives null.
    EXPECT_EQ(llama_get_logits_ith(ctx.get(), -1), nullptr);

    llama_set_abort_callback(ctx.get(), nullptr, nullptr);
    // The same batch decodes at once, with no clearing: the cells were freed, and the retry writes
    // their keys and values again. A state-space model's cache cannot do this, as the recurrent
    // tests below show.
    EXPECT_EQ(llama_decode(ctx.get(), llama_batch_get_one(ts.data(), 8, 0, 0)), 0);
}

// A tiny state-space model (its cache holds one state per sequence) and contexts over it.
class DecodeRecurrent : public testing::Test {
protected:
    void SetUp() override { ASSERT_NE(m->model, nullptr) << m->log.text; }

    // An n_ubatch of 0 keeps the micro-batch size that params_for chose.
    context_ptr context(uint32_t n_seq, uint32_t n_ubatch = 0) {
        llama_context_params params = arch_test::params_for("mamba", 64, n_seq);
        if (n_ubatch != 0) {
            params.n_ubatch = n_ubatch;
        }
        context_ptr ctx = new_context(m->model.get(), params);
        EXPECT_NE(ctx, nullptr);
        return ctx;
    }
    std::vector<llama_token> tokens(size_t n, uint32_t seed) const {
        return prompt_tokens(n, (uint32_t) llama_n_vocab(m->model.get()), seed);
    }

    // Loaded by the member's initialiser, so SetUp has only to check the result. The contexts are
    // locals of the tests and go before the model does.
    const std::unique_ptr<arch_test::loaded_model> m = arch_test::load(arch_test::config_for("mamba", nullptr));
};

TEST_F(DecodeRecurrent, AnAbortedStepRefusesDecodingUntilTheCacheIsCleared) {
    // the scan writes the sequences' states in place: an aborted step leaves them half done
    context_ptr ctx = context(1), fresh = context(1);
    ASSERT_TRUE(ctx && fresh);
    std::vector<llama_token> ts = tokens(6, 3);
    ASSERT_EQ(llama_decode(ctx.get(), llama_batch_get_one(ts.data(), 5, 0, 0)), 0);

    llama_set_abort_callback(ctx.get(), abort_always, nullptr);
    log_capture log;
    EXPECT_EQ(llama_decode(ctx.get(), llama_batch_get_one(ts.data() + 5, 1, 5, 0)), -3);
    EXPECT_TRUE(contains(log.text, "llama_decode_internal: the graph computation was aborted\n")) << log.text;
    llama_set_abort_callback(ctx.get(), nullptr, nullptr);
    // The callback is gone by now, so this -3 comes from the state the cache was left in and not
    // from another abort.
    EXPECT_EQ(llama_decode(ctx.get(), llama_batch_get_one(ts.data() + 5, 1, 5, 0)), -3);
    EXPECT_TRUE(contains(log.text, "a failed cache update left the KV cache inconsistent; clear it first")) << log.text;

    llama_kv_cache_clear(ctx.get());
    // Clearing drops the five tokens decoded before the abort as well, so the whole prompt is fed
    // again from position 0.
    ASSERT_EQ(llama_decode(ctx.get(), llama_batch_get_one(ts.data(), 6, 0, 0)), 0);
    ASSERT_EQ(llama_decode(fresh.get(), llama_batch_get_one(ts.data(), 6, 0, 0)), 0);
    // Exact equality: both contexts run the same six tokens from empty states, so anything left
    // behind by the aborted step would show.
    EXPECT_EQ(logits_row(ctx.get(), 5), logits_row(fresh.get(), 5));
}

// Host memory for the context's graphs that runs out after `allowed` buffers: the scheduler then
// cannot place a micro-batch's graph and the decode fails for memory after the slot search.
struct scarce_memory {
    // How many more buffers may be handed out; each allocation takes one off, and at 0 the next
    // request fails.
    int                       allowed = 0;
    // The scheduler refers to this member by address and alloc finds the object through its
    // context pointer, so a scarce_memory must stay where it was built.
    ggml_backend_buffer_type  buft{};
    llama_context *           ctx   = nullptr;
    ggml_backend_sched_t      saved = nullptr;

    static ggml_backend_buffer_t alloc(ggml_backend_buffer_type_t buft, size_t size) {
        auto * self = static_cast<scarce_memory *>(buft->context);
        if (self->allowed <= 0) {
            return nullptr;
        }
        --self->allowed;
        // The memory comes from the real CPU buffer type, so the buffer is an ordinary CPU one and
        // is freed as such, without coming back here.
        return ggml_backend_buft_alloc_buffer(ggml_backend_cpu_buffer_type(), size);
    }

    // Gives the context a scheduler of its own over this memory until destroyed.
    scarce_memory(llama_context * c, int n_buffers) : allowed(n_buffers), ctx(c), saved(c->sched) {
        // Starts from a copy of the CPU type so that all but the allocation, such as alignment,
        // behaves as usual.
        buft              = *ggml_backend_cpu_buffer_type();
        buft.iface.alloc_buffer = alloc;
        buft.context      = this;
        ggml_backend_buffer_type_t types[] = { &buft };
        ctx->sched = ggml_backend_sched_new(&ctx->backend_cpu, types, 1, LLAMA_MAX_NODES, false);
    }
    // The scheduler goes first, while buft still exists, and then the context gets its own back.
    // Without that the context would be left with a freed scheduler.
    ~scarce_memory() {
        ggml_backend_sched_free(ctx->sched);
        ctx->sched = saved;
    }
};

// Decodes a batch of 2-token micro-batches with memory for n_buffers graph buffers: the call
// fails where a graph cannot be allocated.
void expect_graph_allocation_fails(llama_context * ctx, llama_batch batch, int n_buffers) {
    // Lives until the function returns, so the caller's next decode runs with the context's own
    // scheduler and memory again.
    const scarce_memory memory(ctx, n_buffers);
    log_capture         log;
    EXPECT_EQ(llama_decode(ctx, batch), -3);
    EXPECT_TRUE(contains(log.text, "failed to allocate the graph of 2 tokens")) << log.text;
}

// A state-space model's decode that fails for memory before its graph runs keeps the cells as
// they were: the sequences' positions and the used count do not claim tokens their states never
// took, and the same batch decodes afterwards as if the failure had not happened.
TEST_F(DecodeRecurrent, AGraphThatCannotBeAllocatedLeavesTheStatesAsTheyWere) {
    // Two contexts take the same steps, except that one has a failed call in between; the other
    // gives the rows to expect.
    context_ptr ctx = context(2), unfailed = context(2);
    ASSERT_TRUE(ctx && unfailed);
    std::vector<llama_token> ts = tokens(6, 3);
    ASSERT_EQ(llama_decode(ctx.get(), llama_batch_get_one(ts.data(), 5, 0, 0)), 0);
    ASSERT_EQ(llama_decode(unfailed.get(), llama_batch_get_one(ts.data(), 5, 0, 0)), 0);
    const std::vector<llama_kv_cell> before = ctx->kv_self.cells;

    // the next token of sequence 0 and the first of sequence 1
    token_batch next;
    next.add(ts[5], 5, { 0 }, true);
    next.add(ts[0], 0, { 1 }, true);
    // With no buffer at all the very first graph fails, so no state has moved yet and everything
    // can be put back.
    expect_graph_allocation_fails(ctx.get(), next.view(), 0);
    // The cache counts one cell per sequence and not per token: sequence 0 keeps its cell, and the
    // one sequence 1 was about to take is free again.
    EXPECT_EQ(ctx->kv_self.used, 1u);
    for (size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(ctx->kv_self.cells[i].pos, before[i].pos) << "cell " << i;
        EXPECT_EQ(ctx->kv_self.cells[i].seq_id, before[i].seq_id) << "cell " << i;
    }
    // The five tokens sit at positions 0 to 4; a 5 here would claim the token whose graph never
    // ran.
    EXPECT_EQ(llama_kv_cache_seq_pos_max(ctx.get(), 0), 4);

    ASSERT_EQ(llama_decode(ctx.get(), next.view()), 0);
    ASSERT_EQ(llama_decode(unfailed.get(), next.view()), 0);
    for (int32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(logits_row(ctx.get(), i), logits_row(unfailed.get(), i)) << "row " << i;
    }
}

// When an earlier micro-batch of the call has already moved the states, they cannot be taken back:
// the failed call leaves the cells as those states are and refuses decoding until the cache is
// cleared, instead of letting a retry feed the same tokens twice.
TEST_F(DecodeRecurrent, AFailureAfterAnEarlierMicroBatchRanRefusesDecodingUntilCleared) {
    // Room for four sequences and micro-batches of 2, so the batch of four tokens below takes two
    // graphs and can fail between them.
    context_ptr ctx = context(4, 2);
    ASSERT_NE(ctx, nullptr);
    std::vector<llama_token> ts = tokens(8, 5);
    ASSERT_EQ(llama_decode(ctx.get(), llama_batch_get_one(ts.data(), 4, 0, 0)), 0);

    // two tokens of sequence 0, then one of 0 and one of 3: the second graph spans four states and
    // needs more memory than the first was given
    token_batch batch;
    batch.add(ts[4], 4, { 0 }, false);
    batch.add(ts[5], 5, { 0 }, false);
    batch.add(ts[6], 6, { 0 }, false);
    batch.add(ts[7], 0, { 3 }, true);
    // The single buffer serves the first graph. The second needs a larger one, and that request is
    // refused once the tokens at positions 4 and 5 are already in sequence 0's state.
    expect_graph_allocation_fails(ctx.get(), batch.view(), 1);
    EXPECT_EQ(llama_kv_cache_seq_pos_max(ctx.get(), 0), 5) << "what the state of sequence 0 holds";
    EXPECT_EQ(ctx->kv_self.cells[3].pos, -1) << "sequence 3's state was never computed";
    EXPECT_TRUE(ctx->kv_self.cells[3].is_empty());
    EXPECT_EQ(ctx->kv_self.used, 1u);

    log_capture log;
    // The context's own scheduler is back, so memory is no longer the reason: the cache itself
    // refuses until it is cleared.
    EXPECT_EQ(llama_decode(ctx.get(), batch.view()), -3);
    EXPECT_TRUE(contains(log.text, "clear it first")) << log.text;
    llama_kv_cache_clear(ctx.get());
    EXPECT_EQ(llama_decode(ctx.get(), llama_batch_get_one(ts.data(), 4, 0, 0)), 0);
}

// Aborts the next computation only.
bool abort_once(void * data) {
    int & remaining = *static_cast<int *>(data);
    // The callback may be asked many times in one graph. With a count of 1 the first call takes it
    // to 0 and returns true, and later calls return false; the first test keeps the count from
    // going below 0.
    return remaining > 0 && remaining-- > 0;
}

TEST_F(Decode, AFailedShiftRefusesDecodingUntilTheCacheIsCleared) {
    context_ptr ctx = context(small_params(64));
    auto ts = tokens(9);
    ASSERT_EQ(llama_decode(ctx.get(), llama_batch_get_one(ts.data(), 8, 0, 0)), 0);
    // Drops positions 0 and 1 and moves the rest back by 2, so 2 to 7 become 0 to 5 and the next
    // token belongs at 6. The stored keys are only brought into line by the K-shift graph of the
    // next update, which is the one aborted here.
    llama_kv_cache_seq_rm(ctx.get(), 0, 0, 2);
    llama_kv_cache_seq_add(ctx.get(), 0, 2, -1, -2);

    int aborts = 1;
    llama_set_abort_callback(ctx.get(), abort_once, &aborts);
    log_capture log;
    llama_kv_cache_update(ctx.get());
    EXPECT_TRUE(contains(log.text, "llama_kv_cache_update_internal: the K-shift graph was aborted\n")) << log.text;
    // The single abort is already spent, so this decode is refused because of the failed shift and
    // not by the callback.
    EXPECT_EQ(llama_decode(ctx.get(), llama_batch_get_one(ts.data() + 8, 1, 6, 0)), -3);
    EXPECT_TRUE(contains(log.text, "a failed cache update left the KV cache inconsistent; clear it first"));

    llama_kv_cache_clear(ctx.get());
    EXPECT_EQ(llama_decode(ctx.get(), llama_batch_get_one(ts.data(), 8, 0, 0)), 0);
}

TEST_F(Decode, AFailedShiftInsideDecodeReturnsMinusThree) {
    context_ptr ctx = context(small_params(64));
    auto ts = tokens(9);
    ASSERT_EQ(llama_decode(ctx.get(), llama_batch_get_one(ts.data(), 8, 0, 0)), 0);
    // Moves positions 0 to 7 up to 3 to 10, so the next token goes to 11. No update is called
    // here: the shift stays pending until the decode runs it.
    llama_kv_cache_seq_add(ctx.get(), 0, -1, -1, 3);
    int aborts = 1;
    llama_set_abort_callback(ctx.get(), abort_once, &aborts);
    log_capture log;
    EXPECT_EQ(llama_decode(ctx.get(), llama_batch_get_one(ts.data() + 8, 1, 11, 0)), -3);
    // The shift comes before the new token is placed, so its failure leaves the eight old cells
    // and adds none.
    EXPECT_EQ(ctx->kv_self.used, 8u);
}

TEST_F(Decode, SynchronisingBooksPromptAndGenerationTimes) {
    context_ptr ctx = context(small_params(64));
    auto ts = tokens(6);
    ASSERT_EQ(llama_decode(ctx.get(), llama_batch_get_one(ts.data(), 5, 0, 0)), 0);
    // Decoding only queues the count; the tokens are booked when something synchronises.
    EXPECT_EQ(ctx->queued_tokens, 5);
    llama_synchronize(ctx.get());
    // The five tokens decoded together count as prompt. The single token decoded further down
    // counts as generation.
    EXPECT_EQ(ctx->n_p_eval, 5);
    EXPECT_EQ(ctx->n_eval, 0);
    EXPECT_TRUE(ctx->first_eval_done);
    ASSERT_EQ(llama_decode(ctx.get(), llama_batch_get_one(ts.data() + 5, 1, 5, 0)), 0);
    // Reading the logits synchronises too, so this call alone books the queued token and resets
    // the queue's count and start time.
    llama_get_logits(ctx.get());
    EXPECT_EQ(ctx->n_eval, 1);
    EXPECT_EQ(ctx->queued_tokens, 0);
    EXPECT_EQ(ctx->t_queue_start_us, 0);
}

TEST_F(Decode, AVocabularyOnlyContextCannotDecode) {
    llama_model_params mp = llama_model_default_params();
    // The same file as the fixture's model, loaded for its vocabulary only. A context can still be
    // made from it, so it is the decode that has to refuse.
    mp.vocab_only = true;
    log_capture log;
    model_ptr vocab(llama_load_model_from_file(path_.c_str(), mp), llama_free_model);
    ASSERT_NE(vocab, nullptr) << log.text;
    context_ptr ctx = new_context(vocab.get(), small_params());
    ASSERT_NE(ctx, nullptr) << log.text;
    llama_token t = 1;
    EXPECT_EQ(llama_decode(ctx.get(), llama_batch_get_one(&t, 1, 0, 0)), -1);
}

TEST_F(Decode, AVocabularyOnlyContextHasNoCacheToUpdate) {
    llama_model_params mp = llama_model_default_params();
    mp.vocab_only = true;
    log_capture log;
    model_ptr vocab(llama_load_model_from_file(path_.c_str(), mp), llama_free_model);
    ASSERT_NE(vocab, nullptr) << log.text;
    context_ptr ctx = new_context(vocab.get(), small_params());
    ASSERT_NE(ctx, nullptr) << log.text;
    // A defragmentation and a shift are both requested, so that the update has work pending and
    // still has to cope with a context that holds no cache.
    llama_kv_cache_defrag(ctx.get());
    llama_kv_cache_seq_add(ctx.get(), 0, 0, -1, 3);
    llama_kv_cache_update(ctx.get());
    EXPECT_EQ(llama_get_kv_cache_used_cells(ctx.get()), 0);
    llama_token t = 1;
    EXPECT_EQ(llama_decode(ctx.get(), llama_batch_get_one(&t, 1, 0, 0)), -1);
}

} // namespace

namespace {

TEST_F(Decode, EmbeddingRowsInsteadOfIdsGiveTheSameLogits) {
    const auto ts = tokens(6);
    context_ptr by_id = context(small_params());
    token_batch b = sequence_batch(ts, 0, 0, true);
    ASSERT_EQ(llama_decode(by_id.get(), b.view()), 0);

    // the rows the ids select, as the engine holds them (F32 here)
    const int32_t n_embd = llama_n_embd(model_.get());
    ggml_tensor * table = llama_get_model_tensor(model_.get(), "token_embd.weight");
    // The byte offsets below assume plain floats; a quantised table would need its rows decoded
    // first.
    ASSERT_EQ(table->type, GGML_TYPE_F32);
    std::vector<float> rows(ts.size() * n_embd);
    for (size_t i = 0; i < ts.size(); ++i) {
        // Row ts[i] of the table starts ts[i] * n_embd floats in, and the rows are packed in
        // prompt order, one for each batch position.
        ggml_backend_tensor_get(table, rows.data() + i * n_embd, (size_t) ts[i] * n_embd * sizeof(float),
                                n_embd * sizeof(float));
    }
    context_ptr by_row = context(small_params());
    // Copies the struct, so positions, sequences and output flags stay those of the first batch.
    // The ids must be set to null because a batch may carry only one of the two.
    llama_batch e = b.view();
    e.token = nullptr;
    e.embd = rows.data();
    ASSERT_EQ(llama_decode(by_row.get(), e), 0);
    for (int32_t i = 0; i < (int32_t) ts.size(); ++i) {
        // Exact equality: the rows are the very values the ids select, so both decodes start from
        // the same numbers.
        EXPECT_EQ(logits_row(by_row.get(), i), logits_row(by_id.get(), i)) << i;
    }
}

TEST_F(Decode, AllocatedBatchesHoldTheirArraysUntilFreed) {
    // An embd of 0 asks for token ids; the second batch below, with an embd of 16, gets embedding
    // rows and no ids.
    llama_batch b = llama_batch_init(8, 0, 3);
    ASSERT_NE(b.token, nullptr);
    EXPECT_EQ(b.embd, nullptr);
    EXPECT_EQ(b.n_tokens, 0);
    for (int i = 0; i < 8; ++i) {
        ASSERT_NE(b.seq_id[i], nullptr);
        b.seq_id[i][2] = 1; // room for three ids
    }
    // The array of id lists has one entry more than there are tokens, and that last one is null to
    // mark the end.
    EXPECT_EQ(b.seq_id[8], nullptr);
    llama_batch_free(b);

    llama_batch e = llama_batch_init(4, 16, 1);
    EXPECT_EQ(e.token, nullptr);
    ASSERT_NE(e.embd, nullptr);
    // The last float of 4 rows of 16, index 63: writing it touches the far end of the array.
    e.embd[4 * 16 - 1] = 1.0f;
    llama_batch_free(e);

    // This one allocates nothing and so is not freed. Positions follow the rule 7 + i * 1, giving
    // 7 to 11 for the five tokens, all in sequence 2.
    const llama_batch one = llama_batch_get_one(nullptr, 5, 7, 2);
    EXPECT_EQ(one.all_pos_0, 7);
    EXPECT_EQ(one.all_pos_1, 1);
    EXPECT_EQ(one.all_seq_id, 2);
    EXPECT_EQ(one.pos, nullptr);
    EXPECT_EQ(one.logits, nullptr);
}

// In a child limited to 1 GiB of address space: a batch whose arrays cannot all be had comes
// back without any (and frees cleanly), whether the first arrays or the per-token id arrays
// run out.
[[noreturn]] void init_batches_beyond_the_memory() {
    rlimit limit;
    // The hard limit is lowered along with the soft one, so the process cannot raise it again;
    // this must run only in a child that exits.
    limit.rlim_cur = limit.rlim_max = 1ull << 30;
    setrlimit(RLIMIT_AS, &limit);
    // The first request needs 2^28 ids of 4 bytes, 1 GiB for that array alone. The second gets its
    // small arrays, but 2^20 lists of 1024 ids come to 4 GiB. The third asks for 4 GiB of
    // embeddings. The last has a negative embd and must come back empty as well, whatever the
    // memory.
    const struct {
        int32_t n_tokens, embd, n_seq_max;
    } requests[] = { { 1 << 28, 0, 1 }, { 1 << 20, 0, 1 << 10 }, { 1 << 16, 1 << 14, 1 }, { 4, -1, 1 } };
    bool all_empty = true;
    for (const auto & r : requests) {
        llama_batch b = llama_batch_init(r.n_tokens, r.embd, r.n_seq_max);
        all_empty = all_empty && !b.token && !b.embd && !b.pos && !b.n_seq_id && !b.seq_id && !b.logits;
        // Freeing a batch that holds nothing must do no harm, so callers can free without checking
        // first.
        llama_batch_free(b);
    }
    // The exit status is the only result the parent sees, apart from what is written to stderr.
    exit(all_empty ? 0 : 1);
}

TEST(BatchInitDeathTest, BatchesThatCannotBeAllocatedComeEmpty) {
    // AddressSanitizer reserves far more address space for its own use than the limit allows.
    SKIP_UNDER_ADDRESS_SANITIZER("a small address-space limit");
    // The pattern is a regular expression matched against the child's stderr, hence the escaped
    // parentheses. 268435456 is 2^28, the first request.
    EXPECT_EXIT(init_batches_beyond_the_memory(), testing::ExitedWithCode(0),
                "llama_batch_init: cannot allocate a batch of 268435456 tokens \\(embd 0, n_seq_max 1\\)");
}

} // namespace
