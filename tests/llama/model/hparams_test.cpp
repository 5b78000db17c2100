// Hyper-parameters read from tiny metadata-only files: defaults, the derived RoPE values, the
// refusals, the size classes and the architectures' ALiBi defaults.
#include "../tiny_model.h"

#include "loader/llama-model-loader.h"
#include "model/llama-hparams.h"
#include "model/llama-model.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>

#include <functional>
#include <stdexcept>

namespace {

using edit_fn = std::function<void(gguf_context *)>;

// Reads the hyper-parameters of a metadata-only file; rethrows the reader's failure.
void read_hparams(const tiny_llama_config & cfg, const edit_fn & edit, llama_model & model, bool vocab_only = false) {
    // Keeps the loader's messages out of the test output until this function returns or throws.
    log_capture quiet;
    tiny_gguf g;
    tiny_llama_metadata(g, cfg);
    if (edit) {
        // The edit runs on the finished metadata just before the file is written, so it can remove
        // a key, replace a value or change its type, and the reader meets the result as it would
        // in a real file.
        edit(g.meta);
    }
    llama_model_loader ml(g.write(), false, false, nullptr);
    // Both fields have to be set before the read. The architecture decides which key prefix is
    // looked up, such as llama. or bloom., and vocab_only makes the reader stop early.
    model.arch = ml.get_arch();
    model.hparams.vocab_only = vocab_only;
    llm_read_hyperparams(ml, model);
}

// Returns the failure's text, or an empty string when the read succeeds. Searching that empty
// string for a message finds nothing, so a refusal test also fails when the file is wrongly
// accepted.
std::string read_failure(const tiny_llama_config & cfg, const edit_fn & edit) {
    llama_model model;
    try {
        read_hparams(cfg, edit, model);
    } catch (const std::exception & e) {
        return e.what();
    }
    return "";
}

// The derived numbers hang together: n_gqa of 2 means two query heads share each key/value head,
// and 8 values per head times 2 key/value heads give n_embd_v_gqa = 16. n_rot equals the head
// width, and n_yarn_orig_ctx equals the training context of 128.
TEST(Hparams, DefaultsAndDerivedValues) {
    llama_model model;
    read_hparams({}, nullptr, model);
    const llama_hparams & hp = model.hparams;
    EXPECT_EQ(model.name, "tiny");
    EXPECT_EQ(hp.n_vocab, 16u);
    EXPECT_EQ(hp.n_ctx_train, 128u);
    EXPECT_EQ(hp.n_rot, 8u);
    EXPECT_EQ(hp.n_embd_head_k, 8u);
    EXPECT_EQ(hp.n_embd_head_v, 8u);
    EXPECT_EQ(hp.n_gqa(), 2u);
    EXPECT_EQ(hp.n_embd_v_gqa(), 16u);
    EXPECT_EQ(hp.n_yarn_orig_ctx, 128u);
    EXPECT_FLOAT_EQ(hp.freq_base_train, 10000.0f);
    EXPECT_FLOAT_EQ(hp.freq_scale_train, 1.0f);
    EXPECT_FLOAT_EQ(hp.rope_scaling_attn_factor, 1.0f);
    EXPECT_FLOAT_EQ(hp.f_norm_rms_eps, 1e-5f);
    EXPECT_EQ(hp.rope_scaling_type_train, LLAMA_ROPE_SCALING_TYPE_LINEAR);
    EXPECT_EQ(hp.rope_type, LLAMA_ROPE_TYPE_NORM);
    EXPECT_FALSE(hp.alibi_enabled);
    EXPECT_TRUE(hp.causal_attn);
    // the text map holds scalars as text and leaves arrays out
    EXPECT_EQ(model.gguf_kv.at("llama.context_length"), "128");
    EXPECT_EQ(model.gguf_kv.at("general.name"), "tiny");
    EXPECT_EQ(model.gguf_kv.count("tokenizer.ggml.tokens"), 0u);
}

TEST(Hparams, VocabOnlyReadsNameAndVocabularySize) {
    llama_model model;
    // A full read refuses a file without this key, as the missingContext case shows. Its removal
    // therefore proves that a vocabulary-only read stops before the shape keys, leaving n_embd at
    // 0 and rope_type at -1.
    read_hparams({}, [](gguf_context * m) { gguf_remove_key(m, "llama.context_length"); }, model, true);
    EXPECT_EQ(model.name, "tiny");
    EXPECT_EQ(model.hparams.n_vocab, 16u);
    EXPECT_EQ(model.hparams.n_embd, 0u);
    EXPECT_STREQ(llama_model_type_name(model.type), "?B");
    EXPECT_EQ(model.hparams.rope_type, -1);
}

TEST(Hparams, VocabSizeKeyWinsOverTheTokenCount) {
    llama_model model;
    // The file still lists 16 tokens, so 99 can only have come from the key.
    read_hparams({}, [](gguf_context * m) { gguf_set_val_u32(m, "llama.vocab_size", 99); }, model);
    EXPECT_EQ(model.hparams.n_vocab, 99u);
}

// freq_scale is the inverse of the factor in the file. scaling_type is the enum's number: 0 none,
// 1 linear, 2 yarn.
struct rope_case {
    const char * name;
    edit_fn      edit;
    float        freq_scale;
    int32_t      scaling_type;
};

TEST_ROW_NAME(rope_case, name)

class HparamsRope : public testing::TestWithParam<rope_case> {};

TEST_P(HparamsRope, ScaleAndType) {
    llama_model model;
    read_hparams({}, GetParam().edit, model);
    EXPECT_FLOAT_EQ(model.hparams.freq_scale_train, GetParam().freq_scale);
    EXPECT_EQ(model.hparams.rope_scaling_type_train, GetParam().scaling_type);
}

// A factor of 4 gives 1 / 4 = 0.25. A factor of 0 cannot be inverted and means no scaling, so it
// gives 1. The yarn and none cases set only the type and leave the scale at 1.
INSTANTIATE_TEST_SUITE_P(Cases, HparamsRope, testing::Values(
    rope_case{ "factor4", [](gguf_context * m) { gguf_set_val_f32(m, "llama.rope.scaling.factor", 4.0f); }, 0.25f, 1 },
    rope_case{ "factor0", [](gguf_context * m) { gguf_set_val_f32(m, "llama.rope.scaling.factor", 0.0f); }, 1.0f, 1 },
    rope_case{ "linear2", [](gguf_context * m) { gguf_set_val_f32(m, "llama.rope.scale_linear", 2.0f); }, 0.5f, 1 },
    rope_case{ "factorWins", [](gguf_context * m) {
        // Both keys are present: 0.125 shows that 1 / 8 was used, where the other key would have
        // given 0.5.
        gguf_set_val_f32(m, "llama.rope.scaling.factor", 8.0f);
        gguf_set_val_f32(m, "llama.rope.scale_linear", 2.0f);
    }, 0.125f, 1 },
    rope_case{ "yarn", [](gguf_context * m) { gguf_set_val_str(m, "llama.rope.scaling.type", "yarn"); }, 1.0f, 2 },
    rope_case{ "none", [](gguf_context * m) { gguf_set_val_str(m, "llama.rope.scaling.type", "none"); }, 1.0f, 0 }),
    test_names::param_name);

struct refusal_case {
    const char * name;
    edit_fn      edit;
    const char * message; // a part of the failure's text
};

TEST_ROW_NAME(refusal_case, name)

class HparamsRefused : public testing::TestWithParam<refusal_case> {};

TEST_P(HparamsRefused, FailsWithItsMessage) {
    EXPECT_NE(read_failure({}, GetParam().edit).find(GetParam().message), std::string::npos);
}

// Writes both counts without comparing them, so a case can state pairs that contradict each other.
void experts(gguf_context * m, uint32_t n, uint32_t used) {
    gguf_set_val_u32(m, "llama.expert_count", n);
    gguf_set_val_u32(m, "llama.expert_used_count", used);
}

// Each edit breaks one rule in a file that is otherwise readable. wrongType keeps a sensible value
// and changes only the stored type, and 161 experts is the first count above the limit. NaN has
// its own case because each ordered comparison with it is false, so a test for epsilon <= 0 alone
// would let it through.
INSTANTIATE_TEST_SUITE_P(Cases, HparamsRefused, testing::Values(
    refusal_case{ "missingContext", [](gguf_context * m) { gguf_remove_key(m, "llama.context_length"); },
                  "key not found in model: llama.context_length" },
    refusal_case{ "missingTokens", [](gguf_context * m) { gguf_remove_key(m, "tokenizer.ggml.tokens"); },
                  "key not found in model: tokenizer.ggml.tokens" },
    refusal_case{ "wrongType", [](gguf_context * m) { gguf_set_val_i32(m, "llama.block_count", 2); },
                  "key llama.block_count has wrong type i32 but expected type u32" },
    refusal_case{ "nRot", [](gguf_context * m) { gguf_set_val_u32(m, "llama.rope.dimension_count", 4); },
                  "invalid n_rot: 4, expected 8" },
    refusal_case{ "scalingType", [](gguf_context * m) { gguf_set_val_str(m, "llama.rope.scaling.type", "cubic"); },
                  "unknown rope scaling type 'cubic'" },
    refusal_case{ "tooManyExperts", [](gguf_context * m) { experts(m, 161, 2); }, "at most 160" },
    refusal_case{ "moreUsedThanExperts", [](gguf_context * m) { experts(m, 4, 5); }, "uses 5 experts but has only 4" },
    refusal_case{ "expertsUnused", [](gguf_context * m) { experts(m, 4, 0); }, "has 4 experts but uses none" },
    refusal_case{ "usedWithoutExperts", [](gguf_context * m) { experts(m, 0, 2); }, "uses 2 experts but has none" },
    refusal_case{ "zeroEpsilon", [](gguf_context * m) { gguf_set_val_f32(m, "llama.attention.layer_norm_rms_epsilon", 0.0f); },
                  "invalid llama.attention.layer_norm_rms_epsilon: 0: a normalisation epsilon must be positive" },
    refusal_case{ "nanEpsilon", [](gguf_context * m) { gguf_set_val_f32(m, "llama.attention.layer_norm_rms_epsilon", NAN); },
                  "invalid llama.attention.layer_norm_rms_epsilon: nan" }),
    test_names::param_name);

struct size_case {
    const char * name;
    tiny_llama_config cfg;
    const char * size_class;
};

TEST_ROW_NAME(size_case, name)

tiny_llama_config config_of(const char * arch, uint32_t n_layer, uint32_t n_vocab = 16, uint32_t n_head = 4,
                        uint32_t n_head_kv = 4, uint32_t n_expert = 0, uint32_t n_embd = 32) {
    tiny_llama_config s;
    s.arch = arch;
    s.n_layer = n_layer;
    s.n_vocab = n_vocab;
    s.n_head = n_head;
    s.n_head_kv = n_head_kv;
    s.n_expert = n_expert;
    // The reader refuses experts of which none are used, and used experts where there are none, so
    // the two counts must be zero or non-zero together.
    s.n_expert_used = n_expert ? 2 : 0;
    // The width has to suit the head count. The cases with 64 heads pass 128, which gives 2 values
    // per head, where the default 32 would divide to 0.
    s.n_embd = n_embd;
    return s;
}

class HparamsSizeClass : public testing::TestWithParam<size_case> {};

TEST_P(HparamsSizeClass, ByArchitectureAndShape) {
    llama_model model;
    read_hparams(GetParam().cfg, nullptr, model);
    EXPECT_STREQ(llama_model_type_name(model.type), GetParam().size_class);
}

// Layer count alone does not decide the class. At 32 llama layers the vocabulary size separates
// 3B, 7B and 8B, and eight experts make it 8x7B. At 80 layers, 64 heads over 8 key/value heads
// give 70B, but 64 over 64 give 65B. A count with no class, such as 33, yields ?B and is no error.
INSTANTIATE_TEST_SUITE_P(Cases, HparamsSizeClass, testing::Values(
    size_case{ "llama32Vocab49152", config_of("llama", 32, 49152), "3B" },
    size_case{ "llama32Vocab32000", config_of("llama", 32, 32000), "7B" },
    size_case{ "llama32Vocab128256", config_of("llama", 32, 128256), "8B" },
    size_case{ "llama80Gqa", config_of("llama", 80, 16, 64, 8, 0, 128), "70B" },
    size_case{ "llama80NoGqa", config_of("llama", 80, 16, 64, 64, 0, 128), "65B" },
    size_case{ "llama32Experts8", config_of("llama", 32, 16, 4, 4, 8), "8x7B" },
    size_case{ "llama56Experts8", config_of("llama", 56, 16, 4, 4, 8), "8x22B" },
    size_case{ "llama22", config_of("llama", 22), "1B" },
    size_case{ "llama33", config_of("llama", 33), "?B" },
    size_case{ "qwen2Small", config_of("qwen2", 24, 16, 4, 4, 0, 1024), "0.5B" },
    size_case{ "qwen2Other", config_of("qwen2", 24), "1B" },
    size_case{ "minicpm40", config_of("minicpm", 40), "2B" },
    size_case{ "refact32", config_of("refact", 32), "1B" }),
    test_names::param_name);

// The file gives no ALiBi bias, only the epsilon under bloom's own prefix, so the bias of 8 comes
// from the reader. ALiBi takes the place of rotary positions, hence the rope type of none.
TEST(Hparams, BloomAlwaysUsesAlibi) {
    llama_model model;
    read_hparams(config_of("bloom", 24), [](gguf_context * m) {
        gguf_set_val_f32(m, "bloom.attention.layer_norm_epsilon", 1e-5f);
    }, model);
    EXPECT_FLOAT_EQ(model.hparams.f_max_alibi_bias, 8.0f);
    EXPECT_TRUE(model.hparams.alibi_enabled);
    EXPECT_EQ(model.hparams.rope_type, LLAMA_ROPE_TYPE_NONE);
    EXPECT_STREQ(llama_model_type_name(model.type), "1B");
}

TEST(Hparams, MptWithoutAlibiBias) {
    llama_model model;
    read_hparams(config_of("mpt", 32), [](gguf_context * m) {
        gguf_set_val_f32(m, "mpt.attention.layer_norm_epsilon", 1e-5f);
        // Here the bias is read from the file, and zero turns ALiBi off, unlike bloom, where it is
        // on without any key.
        gguf_set_val_f32(m, "mpt.attention.max_alibi_bias", 0.0f);
    }, model);
    EXPECT_FALSE(model.hparams.alibi_enabled);
    EXPECT_STREQ(llama_model_type_name(model.type), "7B");
}

// Both epsilons stay at 0 and the read still succeeds, so the rule that an epsilon must be
// positive applies only to one the architecture reads.
TEST(Hparams, GptjReadsNoEpsilon) {
    llama_model model;
    read_hparams(config_of("gptj", 28), nullptr, model);
    EXPECT_EQ(model.hparams.f_norm_eps, 0.0f);
    EXPECT_EQ(model.hparams.f_norm_rms_eps, 0.0f);
}

TEST(Hparams, Deepseek2LiteNeedsNoQueryRank) {
    const auto deepseek_keys = [](bool with_q_rank) {
        // The flag is captured by value because the returned edit runs after deepseek_keys() has
        // returned.
        return [with_q_rank](gguf_context * m) {
            gguf_set_val_u32(m, "deepseek2.leading_dense_block_count", 1);
            if (with_q_rank) {
                gguf_set_val_u32(m, "deepseek2.attention.q_lora_rank", 8);
            }
            gguf_set_val_u32(m, "deepseek2.attention.kv_lora_rank", 8);
            gguf_set_val_u32(m, "deepseek2.expert_feed_forward_length", 16);
            gguf_set_val_u32(m, "deepseek2.expert_shared_count", 2);
            gguf_set_val_f32(m, "deepseek2.expert_weights_scale", 1.0f);
            gguf_set_val_f32(m, "deepseek2.rope.scaling.yarn_log_multiplier", 0.1f);
        };
    };
    llama_model lite;
    read_hparams(config_of("deepseek2", 27), deepseek_keys(false), lite);
    EXPECT_STREQ(llama_model_type_name(lite.type), "16B");
    // With the same keys, 27 layers are accepted and 60 layers fail on the absent query rank, so
    // the layer count decides whether that key is required. The remaining keys are supplied both
    // times so that no other one can cause the failure.
    EXPECT_NE(read_failure(config_of("deepseek2", 60), deepseek_keys(false)).find("deepseek2.attention.q_lora_rank"),
              std::string::npos);
}

// Mamba has no attention: heads in its file would give the recurrent cache's cells key and value
// rows beside the states, which no context can hold.
TEST(Hparams, MambaWithAttentionHeadsIsRefused) {
    const auto mamba_keys = [](uint32_t n_head) {
        return [n_head](gguf_context * m) {
            gguf_set_val_u32(m, "mamba.attention.head_count", n_head);
            gguf_set_val_u32(m, "mamba.attention.head_count_kv", n_head);
            gguf_set_val_u32(m, "mamba.ssm.conv_kernel", 4);
            gguf_set_val_u32(m, "mamba.ssm.inner_size", 64);
            gguf_set_val_u32(m, "mamba.ssm.state_size", 8);
            gguf_set_val_u32(m, "mamba.ssm.time_step_rank", 4);
            gguf_set_val_f32(m, "mamba.attention.layer_norm_rms_epsilon", 1e-5f);
        };
    };
    llama_model model;
    read_hparams(config_of("mamba", 24), mamba_keys(0), model);
    EXPECT_EQ(model.hparams.n_embd_k_gqa(), 0u);
    // The convolution state keeps the previous conv_kernel - 1 = 3 inputs for each of the 64 inner
    // channels, 192 values in all.
    EXPECT_EQ(model.hparams.n_embd_k_s(), 3u * 64);
    // With 4 heads the width of 32 splits into 8 per head, and 4 key/value heads bring the key and
    // value rows back to 32 each, the two numbers in the message.
    EXPECT_NE(read_failure(config_of("mamba", 24), mamba_keys(4))
                  .find("invalid mamba model: attention key and value widths 32 and 32, expected 0"),
              std::string::npos);
}

// 43 is the last entry, so 44 and -1 test both sides of the table without reading outside it. The
// numbers are written out on purpose of order: a class inserted before entry 35 or 43 shifts it
// and fails here.
TEST(ModelTypeName, OutsideTheTableIsUnknown) {
    EXPECT_STREQ(llama_model_type_name(0), "?B");
    EXPECT_STREQ(llama_model_type_name(35), "0.1B");
    EXPECT_STREQ(llama_model_type_name(43), "10B+128x3.66B");
    EXPECT_STREQ(llama_model_type_name(44), "?B");
    EXPECT_STREQ(llama_model_type_name(-1), "?B");
}

// The guessed flag is a separate bit on top of the code, so it has to be masked off before the
// lookup and then adds its suffix, even to an unknown code. Code 5 is a gap inside the range, 33
// lies past the last name, and 0 is a real code, not a missing one.
TEST(ModelFtypeName, NamesFlagsAndUnknownCodes) {
    EXPECT_EQ(llama_model_ftype_name(LLAMA_FTYPE_MOSTLY_Q4_K_M | LLAMA_FTYPE_GUESSED), "Q4_K - Medium (guessed)");
    EXPECT_EQ(llama_model_ftype_name(5), "unknown, may not work");
    EXPECT_EQ(llama_model_ftype_name(5 | LLAMA_FTYPE_GUESSED), "unknown, may not work (guessed)");
    EXPECT_EQ(llama_model_ftype_name(32), "BF16");
    EXPECT_EQ(llama_model_ftype_name(33), "unknown, may not work");
    EXPECT_EQ(llama_model_ftype_name(0), "all F32");
}

// A record that never loaded a file holds no tensors or buffers, and freeing it must cope with
// that. llama_free_model() deletes the record itself, so the pointer is dead afterwards; a null
// pointer has to be accepted too.
TEST(ModelRecord, DestroyingAFreshRecordReleasesNothing) {
    llama_model * model = new llama_model;
    EXPECT_EQ(model->arch, LLM_ARCH_UNKNOWN);
    EXPECT_EQ(model->name, "n/a");
    EXPECT_EQ(model->vocab.special_bos_id, 1);
    llama_free_model(model);
    llama_free_model(nullptr);
}

} // namespace
