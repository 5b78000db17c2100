// The GPT-2 engines: tiny files with fixed-seed weights written here, logits against a
// double-precision forward pass written from the model's definition, the loaders' checks and
// messages, and what the evaluations promise across calls.
#include "gpt2.h"
#include "gpt-test-load.h"
#include "gpt2-test-model.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace gpt_test;

// Loads as format 203 with no layers asked for the GPU; the base class frees the context.
struct loaded_gpt2 : loaded_model<gpt2_model> {
    explicit loaded_gpt2(const bytes & file, int32_t preset_ctx = k_ctx)
        : loaded_model(file, preset_ctx, [](const std::string & path, gpt2_model & m, gpt_vocab & v) {
              return gpt2_model_load(path, m, v, 203, 0);
          }) {}

    // The key and value cache lives in the model, so a call with `n_past` above 0 builds on what
    // earlier calls on the same object left there. A refused evaluation fails the test but still
    // returns, possibly with empty logits.
    std::vector<float> eval(int n_past, const std::vector<int32_t> & ids, bool use_scratch = true) {
        std::vector<float> logits;
        uint64_t mem_per_token = 0;
        EXPECT_TRUE(gpt2_eval(model, 2, n_past, ids, logits, mem_per_token, use_scratch));
        return logits;
    }
};

struct weight_case {
    const char * name;
    stored       as;
    // Of the largest logit: the F16 cache and the half-precision GELU table bound the float cases
    // (errors seen: 5e-4, 7e-4), Q8_0 activations the Q4_0 case (1e-2).
    double tolerance;
};
TEST_ROW_NAME(weight_case, name)

class Gpt2V3Logits : public testing::TestWithParam<weight_case> {};

TEST_P(Gpt2V3Logits, MatchTheReferencePass) {
    // The file and the reference share these weights, and the reference uses the values as read
    // back from the stored type. Rounding of the weights themselves is thus not part of the
    // measured error.
    const gpt2_weights m = make_gpt2_weights(GetParam().as, 7);
    loaded_gpt2 g(gpt2_file(m));
    ASSERT_EQ(g.result, LOAD_SUCCESS) << g.err;
    const std::vector<int32_t> ids = { 3, 17, 26, 9, 39 };
    const std::vector<float> got = g.eval(0, ids);
    EXPECT_LT(relative_error(got, gpt2_reference_logits(m, ids, false)), GetParam().tolerance);
}

INSTANTIATE_TEST_SUITE_P(Weights, Gpt2V3Logits,
                         testing::Values(weight_case{ "f32", stored::f32, 2e-3 }, weight_case{ "f16", stored::f16, 2e-3 },
                                         // Activations meet Q4_0 weights as Q8_0 rows.
                                         weight_case{ "q4_0", stored::q4_0, 3e-2 }),
                         test_names::param_name);

TEST(Gpt2V3Eval, CallsInStepsMatchOneCallAndScratchChangesNothing) {
    const gpt2_weights m = make_gpt2_weights(stored::f16, 11);
    loaded_gpt2 g(gpt2_file(m));
    ASSERT_EQ(g.result, LOAD_SUCCESS) << g.err;
    // Kept before the shorter calls start again at position 0 and write over the same cache.
    const std::vector<float> whole = g.eval(0, { 1, 2, 3 });
    // Called for its effect on the cache: it fills positions 0 and 1, which the next call
    // continues from with token 3 at position 2.
    g.eval(0, { 1, 2 });
    const std::vector<float> stepped = g.eval(2, { 3 });
    ASSERT_EQ(stepped.size(), (size_t) k_vocab);
    for (int i = 0; i < k_vocab; ++i) {
        // The margin grows with the logit: one of 9 may differ by 1e-3, one near 0 by 1e-4.
        EXPECT_NEAR(stepped[i], whole[i], 1e-4f * (1.0f + std::fabs(whole[i])));
    }
    // Compared exactly: scratch buffers may change where results are kept, but not a single bit of
    // them.
    EXPECT_EQ(g.eval(0, { 1, 2, 3 }, false), whole);
}

// Layers asked for the GPU on a machine without a device (every machine these tests run on) stay
// on the CPU, are counted no further than the model's layers, and evaluate as a CPU-only load.
TEST(Gpt2V3Eval, LayersAskedForTheGpuWithoutADeviceStayOnTheCpu) {
    const gpt2_weights m = make_gpt2_weights(stored::f16, 5);
    loaded_gpt2 cpu(gpt2_file(m));
    loaded_model<gpt2_model> asked(gpt2_file(m), k_ctx, [](const std::string & path, gpt2_model & g, gpt_vocab & v) {
        // Asks for 5 layers of a model that has 2, so the message below must count 2.
        return gpt2_model_load(path, g, v, 203, k_layer + 3);
    });
    ASSERT_EQ(cpu.result, LOAD_SUCCESS) << cpu.err;
    ASSERT_EQ(asked.result, LOAD_SUCCESS) << asked.err;
    EXPECT_NE(asked.err.find("gpt2_model_load: [CUDA] no GPU device: 2 layers stay on the CPU\n"), std::string::npos)
        << asked.err;
    EXPECT_EQ(asked.err.find("offloading"), std::string::npos) << asked.err;
    for (const gpt2_layer & layer : asked.model.layers) {
        EXPECT_EQ(layer.c_attn_attn_w->backend, GGML_V3_BACKEND_CPU);
    }
    std::vector<float> logits;
    uint64_t mem_per_token = 0;
    // Called directly because `asked` is a plain `loaded_model` without the `eval` helper. The
    // arguments match the helper's, so the logits can be compared exactly.
    ASSERT_TRUE(gpt2_eval(asked.model, 2, 0, { 3, 17, 26 }, logits, mem_per_token, true));
    EXPECT_EQ(logits, cpu.eval(0, { 3, 17, 26 }));
}

TEST(Gpt2V3Eval, PositionsBeyondTheFileContextAreRefused) {
    // The preset of 64 gives the cache room for these positions, so the refusal has to come from
    // the file's own context of 16.
    loaded_gpt2 g(gpt2_file(make_gpt2_weights(stored::f32, 3)), 64);
    ASSERT_EQ(g.result, LOAD_SUCCESS) << g.err;
    std::vector<float> logits;
    uint64_t mem_per_token = 0;
    testing::internal::CaptureStderr();
    // Two tokens after 15 past ones take positions 15 and 16; the last row of the position table
    // is 15.
    EXPECT_FALSE(gpt2_eval(g.model, 1, k_ctx - 1, { 1, 2 }, logits, mem_per_token, true));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("gpt2_eval: positions 15 to 16"), std::string::npos);
}

TEST(Gpt2V3Load, AMissingOutputProjectionIsTheEmbedding) {
    const gpt2_weights m = make_gpt2_weights(stored::f32, 5);
    file_options opt;
    opt.with_lm_head = false;
    // The weights still hold a separate projection, but the file does not; passing true below
    // makes the reference multiply by the embedding instead.
    loaded_gpt2 g(gpt2_file(m, opt));
    ASSERT_EQ(g.result, LOAD_SUCCESS) << g.err;
    const std::vector<int32_t> ids = { 4, 5 };
    EXPECT_LT(relative_error(g.eval(0, ids), gpt2_reference_logits(m, ids, true)), 5e-3);
}

TEST(Gpt2V3Load, RecordsTheHeaderVocabularyAndChatMarkers) {
    gpt2_weights m = make_gpt2_weights(stored::f32, 1);
    loaded_gpt2 g(gpt2_file(m), 64);
    ASSERT_EQ(g.result, LOAD_SUCCESS) << g.err;
    EXPECT_EQ(g.model.hparams.n_ctx, k_ctx);  // the file's value; the cache holds the longer preset
    // 64 values for each of 2 layers and 64 positions, 8192 in all; with the file's context it
    // would be 2048.
    EXPECT_EQ(ggml_v3_nelements(g.model.memory_k), (int64_t) k_embd * k_layer * 64);
    // The header word is 2000, the layout version 2 times 1000 plus ftype 0; the loader keeps only
    // the ftype.
    EXPECT_EQ(g.model.hparams.ftype, 0);
    EXPECT_EQ(g.vocab.id_to_token.at(26), " ");
    EXPECT_EQ(g.vocab.token_to_id.at("<39>"), 39);
    EXPECT_TRUE(g.vocab.special_tokens.empty());
}

// Damaged files: each refused with its message, never read past the end.
struct damage_case {
    // One way to damage a good file: `make` builds the bytes from intact weights, and `message` is
    // a part of what the loader must print to stderr. `make` is a plain function pointer, so its
    // lambdas cannot capture anything.
    const char * name;
    const char * message;
    bytes (*make)(const gpt2_weights & m);
};
TEST_ROW_NAME(damage_case, name)

class Gpt2V3Damaged : public testing::TestWithParam<damage_case> {};

TEST_P(Gpt2V3Damaged, FailsWithItsMessage) {
    const gpt2_weights m = make_gpt2_weights(stored::f32, 2);
    loaded_gpt2 g(GetParam().make(m));
    // A retry would not do: even the case with exchanged attention dimensions must end in a plain
    // failure here.
    EXPECT_EQ(g.result, LOAD_FAIL);
    EXPECT_NE(g.err.find(GetParam().message), std::string::npos) << g.err;
}

INSTANTIATE_TEST_SUITE_P(
    Files, Gpt2V3Damaged,
    testing::Values(
        damage_case{ "bad_magic", "(bad magic)",
                     [](const gpt2_weights & m) {
                         bytes b = gpt2_file(m);
                         b[0] ^= 1;
                         return b;
                     } },
        damage_case{ "vocab_count", "(bad vocab size 41 != 40)",
                     [](const gpt2_weights & m) {
                         file_options opt;
                         // The header still says 40, so the two counts disagree.
                         opt.vocab_count = k_vocab + 1;
                         return gpt2_file(m, opt);
                     } },
        damage_case{ "ftype", "(bad ftype value 5)",
                     [](const gpt2_weights & m) {
                         file_options opt;
                         // 2005 splits into layout version 2 and ftype 5, and the message names
                         // the 5.
                         opt.ftype_word = 2005;
                         return gpt2_file(m, opt);
                     } },
        damage_case{ "extra_tensor", "unknown tensor 'model/extra' in model file",
                     [](const gpt2_weights & m) {
                         file_builder f;
                         f.contents() = gpt2_file(m);
                         // The record is well formed, four F32 values in 16 bytes, so its name is
                         // the only reason to refuse it.
                         f.record("model/extra", { 4 }, 0, bytes(16));
                         return f.contents();
                     } },
        damage_case{ "transposed_attention", "tensor 'model/h0/attn/c_attn/w' has wrong shape in model file: got [64, 192], expected [192, 64]",
                     [](const gpt2_weights & m) {
                         gpt2_weights t = m;
                         // Only the dimensions change places. The byte count stays 64 x 192 x 4 =
                         // 49152, so a size check alone would let this through.
                         std::swap(t.layers[0].attn_w.cols, t.layers[0].attn_w.rows);
                         return gpt2_file(t);
                     } },
        damage_case{ "f16_record_for_f32", "tensor 'model/wte' has wrong size in model file: got 10240, expected 5120",
                     [](const gpt2_weights & m) {
                         gpt2_weights t = m;
                         // The table has 40 x 64 = 2560 values: 10240 bytes as F32, 5120 as F16.
                         // Type code and data are changed together, so the record is consistent in
                         // itself and clashes only with the F32 type the header announces.
                         t.wte.ttype = 1;
                         t.wte.data.resize(t.wte.data.size() / 2);
                         return gpt2_file(t);
                     } },
        damage_case{ "unknown_type", "gpt2_model_load: unknown ftype 4 in model file",
                     [](const gpt2_weights & m) {
                         gpt2_weights t = m;
                         // Only the type code changes; name, dimensions and data stay as they
                         // were.
                         t.wte.ttype = 4;
                         return gpt2_file(t);
                     } },
        damage_case{ "cut_in_data", "is cut short in model file",
                     [](const gpt2_weights & m) {
                         bytes b = gpt2_file(m);
                         // The file ends with a bias of 64 floats, so 253 of its 256 bytes remain
                         // and the record's own header is whole.
                         b.resize(b.size() - 3);
                         return b;
                     } },
        damage_case{ "three_dimensions", "tensor record with 3 dimensions",
                     [](const gpt2_weights & m) {
                         file_builder f;
                         f.contents() = gpt2_file(m);
                         // The name is known and the 128 bytes fit 32 F32 values, which leaves the
                         // number of dimensions as the fault.
                         f.record("model/ln_f/g", { 32, 1, 1 }, 0, bytes(128));
                         return f.contents();
                     } },
        damage_case{ "huge_header", "describes",
                     [](const gpt2_weights & m) {
                         bytes b = gpt2_file(m);
                         const int32_t big = 1 << 14; // a width whose matrices the file cannot hold
                         // Byte 12 holds the embedding width. At 16384 the token embedding alone
                         // would take 40 x 16384 x 4 = 2621440 bytes, far more than the file has.
                         memcpy(&b[12], &big, 4);
                         return b;
                     } }),
    test_names::param_name);

TEST(Gpt2V3Load, EveryPrefixOfAFileFailsOrLoadsWithoutReadingPastIt) {
    const bytes whole = gpt2_file(make_gpt2_weights(stored::q4_0, 4));
    // The step gives at most 97 lengths, from the empty file up to just short of the whole one.
    for (size_t n = 0; n < whole.size(); n += whole.size() / 97 + 1) {
        loaded_gpt2 g(bytes(whole.begin(), whole.begin() + n));
        // A short file may fail or load, but must not be taken for one of another orientation,
        // which is what a retry means.
        EXPECT_NE(g.result, LOAD_RETRY) << n;
    }
}

TEST(Gpt2V3Load, RegistersOnlyTheChatMarkersTheVocabularyHolds) {
    file_options opt;
    // Replaces "<39>" as the last token, so the vocabulary keeps its 40 entries and gains one chat
    // marker.
    opt.last_token = "<|end|>";
    loaded_gpt2 g(gpt2_file(make_gpt2_weights(stored::f32, 1), opt));
    ASSERT_EQ(g.result, LOAD_SUCCESS) << g.err;
    EXPECT_EQ(g.vocab.special_tokens, std::vector<std::string>{ "<|end|>" });
}

// ---- the first generation (format 200) ----

struct loaded_gpt2_v1 : loaded_model<gpt2_v1_model> {
    // The loader and the evaluation both take the format number, so 200 here must match the one in
    // `eval`.
    explicit loaded_gpt2_v1(const bytes & file, int32_t preset_ctx = k_ctx)
        : loaded_model(file, preset_ctx, [](const std::string & path, gpt2_v1_model & m, gpt_vocab & v) {
              return legacy_gpt2_model_load(path, m, v, 200);
          }) {}

    std::vector<float> eval(int n_past, const std::vector<int32_t> & ids) {
        std::vector<float> logits;
        uint64_t mem_per_token = 0;
        EXPECT_TRUE(legacy_gpt2_eval(model, 2, n_past, ids, logits, mem_per_token, 200));
        return logits;
    }
};

TEST(Gpt2V1, LogitsMatchTheReferencePassWithTheExchangedMatrices) {
    const gpt2_weights m = make_gpt2_weights(stored::f16, 9, true);
    loaded_gpt2_v1 g(gpt2_file(m));
    ASSERT_EQ(g.result, LOAD_SUCCESS) << g.err;
    const std::vector<int32_t> ids = { 3, 17, 26, 9, 39 };
    // Half-precision matrices, cache and GELU table.
    EXPECT_LT(relative_error(g.eval(0, ids), gpt2_reference_logits(m, ids, true)), 2e-3);

    // Products of one and of several columns take different half-precision paths.
    const std::vector<float> whole = g.eval(0, { 1, 2, 3 });
    g.eval(0, { 1, 2 });
    const std::vector<float> stepped = g.eval(2, { 3 });
    // Unlike the v3 test this uses the reference tolerance, since three columns at once and a
    // single one need not round alike.
    EXPECT_LT(relative_error(stepped, vec(whole.begin(), whole.end())), 2e-3);
}

TEST(Gpt2V1, AFileOfTheLaterOrientationAsksForARetryAndReleasesItsContext) {
    // Its attention is stored as [64, 192] where this loader wants [192, 64]: the same number of
    // values, so only the shape tells them apart.
    const gpt2_weights later = make_gpt2_weights(stored::f16, 9, false);
    file_options opt;
    opt.with_lm_head = false; // the first record it cannot take is then layer 0's attention
    loaded_gpt2_v1 g(gpt2_file(later, opt));
    EXPECT_EQ(g.result, LOAD_RETRY) << g.err;
    // The notice goes to stdout, not to stderr like the failure messages.
    EXPECT_NE(g.out.find("Found a transposed tensor. This could be an older or newer model. Retrying load..."),
              std::string::npos);
    // The destructor frees any context that is not null, so a pointer left behind after the
    // loader's own release would be freed twice.
    EXPECT_EQ(g.model.ctx, nullptr);
}

TEST(Gpt2V1, ThirtyTwoBitMatricesFailTheByteSizeTest) {
    gpt2_weights m = make_gpt2_weights(stored::f16, 9, true);
    // The values and the shape stay the same, and only the storage doubles, from 5120 to 10240
    // bytes. The header keeps its F16 word, so the loader still prepares a 16-bit table.
    m.wte = v1_weight(m.wte.values, m.wte.cols, m.wte.rows, stored::f32);
    loaded_gpt2_v1 g(gpt2_file(m));
    EXPECT_EQ(g.result, LOAD_FAIL);
    EXPECT_NE(g.err.find("tensor 'model/wte' has wrong size in model file: got 5120, expected 10240"), std::string::npos)
        << g.err;
}

} // namespace
