// Every architecture and variant end to end on a tiny random model: the context is created, a
// 20-token prompt decodes to finite rows (logits, or embeddings for the encoders); a decoder gives
// the same rows token by token as in one batch; three sequences in one batch give what each gives
// alone; flash attention agrees with the soft-max path where the architecture allows it.
//
// Tolerances are relative to the largest value: one batch against token by token differ only in
// the order of sums (1e-4); flash attention multiplies half-precision K and V with a
// half-precision query (5e-3).
#include "arch_support.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <functional>

using namespace arch_test;
using namespace runtime_test;

namespace {

// One row of the table: config changes only what differs from the defaults of tiny_arch_config.
// The initialisers let a plain row stop after arch, while a row that sets flash has to pass
// nullptr for config to reach it.
struct arch_row {
    const char *                              name;
    const char *                              arch;
    std::function<void(tiny_arch_config &)>   config = nullptr;
    bool                                      flash  = true; // flash attention is not turned off for it
};

TEST_ROW_NAME(arch_row, name)

tiny_arch_config config_of(const arch_row & r) {
    // The architecture is set before config runs, so a row's function works on a configuration
    // that already has it. An empty std::function must not be called, as it would throw.
    tiny_arch_config c;
    c.arch = r.arch;
    if (r.config) {
        r.config(c);
    }
    return c;
}

// Each test gets its own freshly loaded model and opens as many contexts on it as it needs. The
// contexts are locals of the test bodies, so they are gone before the fixture releases the model.
class ArchDecode : public testing::TestWithParam<arch_row> {
protected:
    // A fatal failure here keeps GoogleTest from running the test body, so the tests may use the
    // model without checking it again.
    void SetUp() override {
        cfg = config_of(GetParam());
        model = load(cfg);
        ASSERT_NE(model->model, nullptr) << model->log.text;
        encoder = is_encoder(cfg.arch);
        tokens = prompt_tokens(20, cfg.n_vocab, 11);
    }

    // encoders give one embedding per token unless pooled
    context_ptr context(uint32_t n_seq = 1, bool flash = false,
                        enum llama_pooling_type pooling = LLAMA_POOLING_TYPE_NONE) {
        llama_context_params p = params_for(cfg.arch, 256, n_seq); // the size flash attention pads to
        p.flash_attn = flash;
        // Pooling is set for encoders only; a decoder ignores the argument and keeps what
        // params_for chose.
        if (encoder) {
            p.pooling_type = pooling;
        }
        return new_context(model->model.get(), p);
    }

    // Decodes t as sequence 0 from position 0 with every token marked as an output, and returns
    // one row per token. A failed decode gives no rows, which callers notice by comparing the row
    // count with the token count.
    std::vector<std::vector<float>> decode_all(llama_context * ctx, const std::vector<llama_token> & t) {
        token_batch batch = sequence_batch(t, 0, 0, true);
        if (llama_decode(ctx, batch.view()) != 0) {
            return {};
        }
        return output_rows(ctx, (int32_t) t.size(), encoder);
    }

    tiny_arch_config                cfg;
    std::unique_ptr<loaded_model>   model;
    bool                            encoder = false;
    std::vector<llama_token>        tokens;
};

TEST_P(ArchDecode, APromptGivesFiniteRows) {
    context_ptr ctx = context();
    ASSERT_NE(ctx, nullptr) << model->log.text;
    const auto rows = decode_all(ctx.get(), tokens);
    ASSERT_EQ(rows.size(), tokens.size()) << model->log.text;
    EXPECT_TRUE(all_finite(rows));
    double scale = 0.0;
    // Comparing the rows with themselves serves only to obtain their largest value.
    worst_diff(rows, rows, &scale);
    EXPECT_GT(scale, 1e-3); // not a graph of zeros
}

TEST_P(ArchDecode, TokenByTokenEqualsOneBatch) {
    if (encoder) {
        GTEST_SKIP() << "an encoder sees its whole batch";
    }
    context_ptr whole = context();
    ASSERT_NE(whole, nullptr) << model->log.text;
    const auto expected = decode_all(whole.get(), tokens);
    ASSERT_EQ(expected.size(), tokens.size());

    // A second context with an empty cache: the first already holds these positions from the
    // whole-batch decode.
    context_ptr ctx = context();
    std::vector<std::vector<float>> rows;
    for (size_t i = 0; i < tokens.size(); ++i) {
        token_batch one;
        // Each step adds a single token at the next position, so everything before it has to come
        // from the cache filled by the earlier steps.
        one.add(tokens[i], (llama_pos) i, { 0 }, true);
        ASSERT_EQ(llama_decode(ctx.get(), one.view()), 0) << model->log.text;
        // Every batch here has exactly one output, hence row 0 each time.
        rows.push_back(output_rows(ctx.get(), 1, false)[0]);
    }
    double scale = 0.0;
    const double worst = worst_diff(rows, expected, &scale);
    EXPECT_LE(worst, 1e-4 * scale) << "largest logit " << scale;
}

TEST_P(ArchDecode, ThreeSequencesInOneBatchEqualEachAlone) {
    const std::vector<std::vector<llama_token>> seqs = {
        prompt_tokens(5, cfg.n_vocab, 1), prompt_tokens(7, cfg.n_vocab, 2), prompt_tokens(6, cfg.n_vocab, 3)
    };
    // interleaved, so that every micro-batch mixes the three
    token_batch batch;
    // With lengths 5, 7 and 6 the first 15 positions cycle through sequences 0, 1 and 2. Sequence
    // 0 then runs out, and the last three positions are (1, 5), (2, 5) and (1, 6).
    std::vector<std::pair<int, size_t>> order; // (sequence, index) of each batch position
    for (size_t i = 0; i < 7; ++i) {
        for (int s = 0; s < 3; ++s) {
            if (i < seqs[s].size()) {
                batch.add(seqs[s][i], (llama_pos) i, { s }, true);
                order.push_back({ s, i });
            }
        }
    }
    // Mean pooling gives an encoder one embedding per sequence, so tokens leaking from one
    // sequence into another would show up in the average.
    const enum llama_pooling_type pooling = encoder ? LLAMA_POOLING_TYPE_MEAN : LLAMA_POOLING_TYPE_NONE;
    context_ptr ctx = context(3, false, pooling);
    ASSERT_NE(ctx, nullptr) << model->log.text;
    ASSERT_EQ(llama_decode(ctx.get(), batch.view()), 0) << model->log.text;

    if (encoder) {
        // pooled per sequence
        for (int s = 0; s < 3; ++s) {
            const float * got = llama_get_embeddings_seq(ctx.get(), s);
            ASSERT_NE(got, nullptr) << s;
            const std::vector<float> together(got, got + cfg.n_embd);
            context_ptr alone = context(3, false, pooling); // the same share of the context per sequence
            token_batch one = sequence_batch(seqs[s], 0, 0, true);
            ASSERT_EQ(llama_decode(alone.get(), one.view()), 0);
            // The lone run always decodes as sequence 0, whatever number the sequence had in the
            // shared batch.
            const float * want = llama_get_embeddings_seq(alone.get(), 0);
            ASSERT_NE(want, nullptr);
            double scale = 0.0;
            const double worst = worst_diff({ together }, { std::vector<float>(want, want + cfg.n_embd) }, &scale);
            EXPECT_LE(worst, 1e-4 * scale) << "sequence " << s;
        }
        return;
    }

    const auto rows = output_rows(ctx.get(), (int32_t) order.size(), false);
    for (int s = 0; s < 3; ++s) {
        // Again a context for three sequences, although only one is decoded. A context for one
        // would give it a larger share, and that can change the graph itself, as with the rotation
        // factors phi3 picks by the context per sequence.
        context_ptr alone = context(3);
        const auto expected = decode_all(alone.get(), seqs[s]);
        ASSERT_EQ(expected.size(), seqs[s].size());
        std::vector<std::vector<float>> got;
        // Rows come in batch order, so order[j] tells whose row j is. Picking them in ascending j
        // keeps each sequence's positions ascending, matching the rows of the lone run.
        for (size_t j = 0; j < order.size(); ++j) {
            if (order[j].first == s) {
                got.push_back(rows[j]);
            }
        }
        double scale = 0.0;
        const double worst = worst_diff(got, expected, &scale);
        EXPECT_LE(worst, 1e-4 * scale) << "sequence " << s << ", largest logit " << scale;
    }
}

// The final norm as the graph computed it, seen by the evaluation callback.
struct norm_watch {
    std::vector<float> values;

    // The scheduler calls this twice for a tensor of interest: first with ask set, to learn
    // whether its data is wanted, then with the data computed, where false would stop the
    // evaluation. For other tensors !ask therefore means not wanted in the first case and carry on
    // in the second.
    static bool callback(ggml_tensor * t, bool ask, void * user_data) {
        if (strcmp(t->name, "result_norm") != 0) {
            return !ask;
        }
        if (!ask) {
            auto * w = static_cast<norm_watch *>(user_data);
            // A later graph would overwrite the values of an earlier one, so the prompt must fit
            // in one micro-batch. The size check in the test would catch a split.
            w->values.resize((size_t) ggml_nelements(t));
            // The tensor may live in a backend's own memory, so it is copied out through the
            // backend instead of being read through its data pointer.
            ggml_backend_tensor_get(t, w->values.data(), 0, w->values.size() * sizeof(float));
        }
        return true;
    }
};

TEST_P(ArchDecode, DecoderEmbeddingsAreTheFinalNorm) {
    if (encoder) {
        GTEST_SKIP() << "an encoder's embeddings are its output";
    }
    llama_context_params p = params_for(cfg.arch, 256);
    // Asks a decoder for embeddings too; the last check of this test makes sure that the logits
    // are still delivered beside them.
    p.embeddings = true;
    // Declared before the context, which keeps a pointer to it as callback data, so that it
    // outlives the context.
    norm_watch watch;
    p.eval_callback      = norm_watch::callback;
    p.eval_callback_data = &watch;
    context_ptr ctx = new_context(model->model.get(), p);
    ASSERT_NE(ctx, nullptr) << model->log.text;
    token_batch batch = sequence_batch(tokens, 0, 0, true);
    ASSERT_EQ(llama_decode(ctx.get(), batch.view()), 0) << model->log.text;
    ASSERT_EQ(watch.values.size(), tokens.size() * cfg.n_embd);
    std::vector<std::vector<float>> expected;
    for (size_t i = 0; i < tokens.size(); ++i) {
        // The norm is one flat array with n_embd values per token: at a width of 48, token 3 takes
        // values 144 to 191.
        expected.emplace_back(watch.values.begin() + i * cfg.n_embd, watch.values.begin() + (i + 1) * cfg.n_embd);
    }
    const auto rows = output_rows(ctx.get(), (int32_t) tokens.size(), true);
    double scale = 0.0;
    // Exact equality is right here, since the embeddings should be the very numbers the graph
    // computed, handed over without further arithmetic.
    EXPECT_EQ(worst_diff(rows, expected, &scale), 0.0);
    EXPECT_TRUE(all_finite(output_rows(ctx.get(), (int32_t) tokens.size(), false)));
}

TEST_P(ArchDecode, FlashAttentionAgreesWithSoftMax) {
    if (!GetParam().flash) {
        GTEST_SKIP() << "no attention path to compare";
    }
    // The two contexts share the model and differ only in the flash attention flag, so any
    // difference in the rows comes from the attention path.
    context_ptr plain = context(1, false);
    context_ptr flash = context(1, true);
    ASSERT_NE(plain, nullptr) << model->log.text;
    ASSERT_NE(flash, nullptr) << model->log.text;
    const auto expected = decode_all(plain.get(), tokens);
    const auto rows = decode_all(flash.get(), tokens);
    double scale = 0.0;
    const double worst = worst_diff(rows, expected, &scale);
    EXPECT_LE(worst, 5e-3 * scale) << "largest value " << scale;
}

// The name is separate from arch because GoogleTest wants unique test names without dashes, while
// arch must be the exact identifier, such as nomic-bert. Large block counts are deliberate: 32 and
// 40 blocks select the 7B and 13B forms of baichuan and 27 the lite form of deepseek2, so
// shrinking them to save time would lose the variant.
const arch_row k_rows[] = {
    { "llama", "llama" },
    { "llama_experts", "llama", [](tiny_arch_config & c) { c.n_expert = 4; c.n_expert_used = 2; } },
    { "baichuan_7b", "baichuan", [](tiny_arch_config & c) { c.n_layer = 32; } },
    { "baichuan_13b", "baichuan", [](tiny_arch_config & c) { c.n_layer = 40; c.n_head_kv = 4; } },
    { "falcon", "falcon" },
    { "falcon_one_norm_tied", "falcon", [](tiny_arch_config & c) { c.optional_tensors = false; c.output = false; } },
    { "grok", "grok", nullptr, false },
    { "gpt2", "gpt2" },
    { "gptneox_parallel", "gptneox" },
    { "gptneox_sequential_partial_rotation", "gptneox",
      [](tiny_arch_config & c) { c.parallel_residual = false; c.n_rot = 4; } },
    { "mpt", "mpt", [](tiny_arch_config & c) { c.clamp_kqv = 0.5f; c.n_head = 6; c.n_head_kv = 6; c.n_embd = 48; } },
    { "mpt_plain_gqa", "mpt", [](tiny_arch_config & c) { c.optional_tensors = false; c.output = false; } },
    { "starcoder", "starcoder" },
    { "starcoder_tied", "starcoder", [](tiny_arch_config & c) { c.output = false; } },
    { "refact", "refact" },
    { "bert", "bert" },
    { "nomic_bert_partial_rotation", "nomic-bert", [](tiny_arch_config & c) { c.n_rot = 4; } },
    { "jina_bert_v2", "jina-bert-v2" },
    { "jina_bert_v2_plain", "jina-bert-v2", [](tiny_arch_config & c) { c.optional_tensors = false; } },
    { "bloom", "bloom" },
    { "stablelm", "stablelm", [](tiny_arch_config & c) { c.n_rot = 4; } },
    { "stablelm_parallel_plain", "stablelm", [](tiny_arch_config & c) { c.ffn_norm = false; c.optional_tensors = false; } },
    { "qwen", "qwen", [](tiny_arch_config & c) { c.n_rot = 4; } },
    { "qwen2", "qwen2" },
    { "qwen2moe", "qwen2moe" },
    { "phi2_fused", "phi2", [](tiny_arch_config & c) { c.n_rot = 4; } },
    { "phi2_separate", "phi2", [](tiny_arch_config & c) { c.fused_qkv = false; } },
    { "phi3", "phi3" },
    { "phi3_no_factors", "phi3", [](tiny_arch_config & c) { c.optional_tensors = false; } },
    { "plamo", "plamo" },
    { "codeshell", "codeshell" },
    { "orion", "orion" },
    { "internlm2", "internlm2" },
    { "minicpm", "minicpm" },
    { "gemma", "gemma", [](tiny_arch_config & c) { c.head_k = c.head_v = 16; } },
    { "starcoder2", "starcoder2" },
    { "mamba", "mamba", nullptr, false },
    { "xverse", "xverse" },
    { "command_r", "command-r" },
    { "command_r_64_blocks", "command-r", [](tiny_arch_config & c) { c.n_layer = 64; } },
    { "dbrx", "dbrx" },
    { "olmo", "olmo" },
    { "olmo_clamped_tied", "olmo", [](tiny_arch_config & c) { c.clamp_kqv = 0.5f; c.output = false; } },
    { "arctic", "arctic" },
    { "deepseek2", "deepseek2", [](tiny_arch_config & c) { c.n_layer = 3; } },
    { "deepseek2_lite", "deepseek2", [](tiny_arch_config & c) { c.n_layer = 27; } },
};

// Runs every test of the fixture once for each row, so a new architecture needs only a new row;
// tests that do not apply to it skip themselves by its encoder or flash flag.
INSTANTIATE_TEST_SUITE_P(Architectures, ArchDecode, testing::ValuesIn(k_rows), test_names::param_name);

} // namespace
