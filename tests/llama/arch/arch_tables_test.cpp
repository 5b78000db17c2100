// The architecture, key and weight-name tables and the LLM_KV / LLM_TN formatters.
#include "arch/llama-arch.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

// Pins the tables of llama-arch.h to literal values: names and codes of architectures, the keys
// LLM_KV builds and the weight names LLM_TN builds. Each row of k_arch_cases gives an
// architecture, its name and the number of tensor kinds it has, and the first test uses the enum
// code as the row index, so the rows must stay in enum order. The other tests call the lookups
// directly. They separate two outcomes: a code outside a table throws, while a kind that an
// architecture lacks gives the text "__missing__".
struct arch_case {
    llm_arch     arch;
    const char * name;
    int          n_kinds;
};

// clang-format off
const arch_case k_arch_cases[] = {
    { LLM_ARCH_LLAMA, "llama", 21 },          { LLM_ARCH_FALCON, "falcon", 9 },
    { LLM_ARCH_BAICHUAN, "baichuan", 14 },    { LLM_ARCH_GROK, "grok", 20 },
    { LLM_ARCH_GPT2, "gpt2", 10 },            { LLM_ARCH_GPTJ, "gptj", 1 },
    { LLM_ARCH_GPTNEOX, "gptneox", 9 },       { LLM_ARCH_MPT, "mpt", 13 },
    { LLM_ARCH_STARCODER, "starcoder", 10 },  { LLM_ARCH_REFACT, "refact", 12 },
    { LLM_ARCH_BERT, "bert", 12 },            { LLM_ARCH_NOMIC_BERT, "nomic-bert", 10 },
    { LLM_ARCH_JINA_BERT_V2, "jina-bert-v2", 14 }, { LLM_ARCH_BLOOM, "bloom", 10 },
    { LLM_ARCH_STABLELM, "stablelm", 15 },    { LLM_ARCH_QWEN, "qwen", 11 },
    { LLM_ARCH_QWEN2, "qwen2", 12 },          { LLM_ARCH_QWEN2MOE, "qwen2moe", 17 },
    { LLM_ARCH_PHI2, "phi2", 11 },            { LLM_ARCH_PHI3, "phi3", 14 },
    { LLM_ARCH_PLAMO, "plamo", 13 },          { LLM_ARCH_CODESHELL, "codeshell", 15 },
    { LLM_ARCH_ORION, "orion", 14 },          { LLM_ARCH_INTERNLM2, "internlm2", 12 },
    { LLM_ARCH_MINICPM, "minicpm", 18 },      { LLM_ARCH_GEMMA, "gemma", 11 },
    { LLM_ARCH_STARCODER2, "starcoder2", 13 }, { LLM_ARCH_MAMBA, "mamba", 11 },
    { LLM_ARCH_XVERSE, "xverse", 14 },        { LLM_ARCH_COMMAND_R, "command-r", 12 },
    { LLM_ARCH_DBRX, "dbrx", 11 },            { LLM_ARCH_OLMO, "olmo", 9 },
    { LLM_ARCH_ARCTIC, "arctic", 17 },        { LLM_ARCH_DEEPSEEK2, "deepseek2", 24 },
    { LLM_ARCH_UNKNOWN, "(unknown)", 1 },
};
// clang-format on

} // namespace

TEST(ArchTables, EveryArchitectureHasItsCodeNameAndKindCount) {
    // Fatal, because the loop below indexes the rows up to LLM_ARCH_COUNT.
    ASSERT_EQ(std::size(k_arch_cases), (size_t) LLM_ARCH_COUNT);
    for (int code = 0; code < LLM_ARCH_COUNT; ++code) {
        const arch_case & c = k_arch_cases[code];
        // A row out of enum order stops the test here, before its values are compared with the
        // wrong architecture.
        ASSERT_EQ(c.arch, code);
        EXPECT_STREQ(llm_arch_name(c.arch), c.name);
        EXPECT_EQ(llm_arch_from_string(c.name), c.arch) << c.name;
        int n_kinds = 0;
        for (int k = 0; k < LLM_TENSOR_COUNT; ++k) {
            // The bool adds 0 or 1, so a kind added to or removed from an architecture must be
            // followed by a new count in its row.
            n_kinds += llm_arch_has_tensor(c.arch, (llm_tensor) k);
        }
        EXPECT_EQ(n_kinds, c.n_kinds) << c.name;
    }
    // Names are matched whole: "llama2" does not fall back to "llama", and an unmatched name gives
    // a value and does not throw.
    EXPECT_EQ(llm_arch_from_string("llama2"), LLM_ARCH_UNKNOWN);
    EXPECT_EQ(llm_arch_from_string(""), LLM_ARCH_UNKNOWN);
}

TEST(ArchTables, CodesOutsideTheTablesThrow) {
    // The case table has 35 rows for codes 0 to 34, so 35 is the first code past the end.
    EXPECT_THROW(llm_arch_name((llm_arch) 35), std::out_of_range);
    EXPECT_THROW(llm_arch_name((llm_arch) -1), std::out_of_range);
    EXPECT_THROW(llm_kv_pattern((llm_kv) 76), std::out_of_range);
    EXPECT_THROW(LLM_KV((llm_arch) 99)(LLM_KV_CONTEXT_LENGTH), std::out_of_range);
    EXPECT_THROW(LLM_TN((llm_arch) 99)(LLM_TENSOR_OUTPUT, "weight"), std::out_of_range);
    // A real enum value, but one without a name. llama_rope_scaling_type_from_string returns it
    // for unmatched text, so its result cannot always be turned back into a name.
    EXPECT_THROW(llama_rope_scaling_type_name(LLAMA_ROPE_SCALING_TYPE_UNSPECIFIED), std::out_of_range);
}

TEST(ArchTables, KeyTextsPutTheArchitectureInPlace) {
    const LLM_KV kv(LLM_ARCH_LLAMA);
    EXPECT_EQ(kv(LLM_KV_CONTEXT_LENGTH), "llama.context_length");
    EXPECT_EQ(kv(LLM_KV_GENERAL_NAME), "general.name");
    EXPECT_EQ(kv(LLM_KV_SPLIT_COUNT), "split.count");
    // The spelling "seperator" belongs to the key text itself and has to be kept.
    EXPECT_EQ(kv(LLM_KV_TOKENIZER_SEP_ID), "tokenizer.ggml.seperator_token_id");
    // The architecture's table name goes in, hyphen included, not the spelling of the enum
    // constant.
    EXPECT_EQ(LLM_KV(LLM_ARCH_COMMAND_R)(LLM_KV_ROPE_SCALING_ORIG_CTX_LEN),
              "command-r.rope.scaling.original_context_length");
    EXPECT_EQ(kv(LLM_KV_TOKENIZER_EOT_ID), "tokenizer.ggml.eot_token_id");
    EXPECT_EQ(kv(LLM_KV_SSM_TIME_STEP_RANK), "llama.ssm.time_step_rank");
    // Every pattern is either global or starts with the architecture.
    for (int k = 0; k < LLM_KV_COUNT; ++k) {
        const std::string key = LLM_KV(LLM_ARCH_JINA_BERT_V2)((llm_kv) k);
        // A percent sign left in the key would be a placeholder that was not filled in.
        EXPECT_EQ(key.find("%"), std::string::npos) << key;
    }
}

TEST(ArchTables, RopeScalingNames) {
    EXPECT_STREQ(llama_rope_scaling_type_name(LLAMA_ROPE_SCALING_TYPE_NONE), "none");
    EXPECT_STREQ(llama_rope_scaling_type_name(LLAMA_ROPE_SCALING_TYPE_LINEAR), "linear");
    EXPECT_STREQ(llama_rope_scaling_type_name(LLAMA_ROPE_SCALING_TYPE_YARN), "yarn");
    EXPECT_EQ(llama_rope_scaling_type_from_string("yarn"), LLAMA_ROPE_SCALING_TYPE_YARN);
    // The match is case-sensitive.
    EXPECT_EQ(llama_rope_scaling_type_from_string("YaRN"), LLAMA_ROPE_SCALING_TYPE_UNSPECIFIED);
}

TEST(ArchTables, TensorNameForms) {
    const LLM_TN tn(LLM_ARCH_LLAMA);
    EXPECT_EQ(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), "token_embd.weight");
    // An integer as second argument selects the form without a suffix, so no dot follows the name.
    EXPECT_EQ(tn(LLM_TENSOR_ATTN_Q, 5), "blk.5.attn_q");
    EXPECT_EQ(tn(LLM_TENSOR_ATTN_Q, "weight", 5), "blk.5.attn_q.weight");
    // The block number is printed as given, with no range check.
    EXPECT_EQ(tn(LLM_TENSOR_ATTN_Q, "weight", -1), "blk.-1.attn_q.weight");
    // With two numbers the first fills the block and the second follows the kind's name; the
    // suffix comes last.
    EXPECT_EQ(tn(LLM_TENSOR_FFN_DOWN_EXP, "weight", 0, 15), "blk.0.ffn_down.15.weight");
    EXPECT_EQ(tn(LLM_TENSOR_FFN_GATE_EXP, "weight", 3, 7), "blk.3.ffn_gate.7.weight");
    EXPECT_EQ(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", 0), "blk.0.ffn_down_exps.weight");
    // The suffix form without an index keeps the raw pattern.
    EXPECT_EQ(tn(LLM_TENSOR_ATTN_Q, "weight"), "blk.%d.attn_q.weight");
    EXPECT_EQ(LLM_TN(LLM_ARCH_MPT)(LLM_TENSOR_FFN_ACT, "scales", 2), "blk.2.ffn.act.scales");
    EXPECT_EQ(LLM_TN(LLM_ARCH_MAMBA)(LLM_TENSOR_SSM_A, 4), "blk.4.ssm_a");
    EXPECT_EQ(LLM_TN(LLM_ARCH_PHI3)(LLM_TENSOR_ROPE_FACTORS_LONG, "weight"), "rope_factors_long.weight");
}

TEST(ArchTables, KindsAnArchitectureLacksAreMissing) {
    // Both have a kind count of 1 in k_arch_cases, and that one kind is the token embedding.
    for (llm_arch arch : { LLM_ARCH_GPTJ, LLM_ARCH_UNKNOWN }) {
        const LLM_TN tn(arch);
        EXPECT_EQ(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), "token_embd.weight");
        // Starts at 1 because code 0 is the token embedding checked just above.
        for (int k = 1; k < LLM_TENSOR_COUNT; ++k) {
            EXPECT_EQ(tn((llm_tensor) k, "weight", 0), "__missing__");
        }
    }
    // The suffix and block number are dropped too: the result is the bare placeholder in every
    // form of the call.
    EXPECT_EQ(LLM_TN(LLM_ARCH_OLMO)(LLM_TENSOR_OUTPUT_NORM, "weight"), "__missing__");
    EXPECT_EQ(LLM_TN(LLM_ARCH_OLMO)(LLM_TENSOR_ATTN_NORM, "weight", 0), "__missing__");
    EXPECT_EQ(LLM_TN(LLM_ARCH_GEMMA)(LLM_TENSOR_OUTPUT, "weight"), "__missing__");
    EXPECT_EQ(LLM_TN(LLM_ARCH_COMMAND_R)(LLM_TENSOR_OUTPUT, 0), "__missing__");
    EXPECT_EQ(LLM_TN(LLM_ARCH_COMMAND_R)(LLM_TENSOR_ATTN_K_NORM, "weight", 1), "blk.1.attn_k_norm.weight");
    EXPECT_EQ(LLM_TN(LLM_ARCH_DEEPSEEK2)(LLM_TENSOR_FFN_UP_SHEXP, "weight", 9), "blk.9.ffn_up_shexp.weight");
}

TEST(ArchTables, EveryKindHasItsPattern) {
    EXPECT_STREQ(llm_tensor_pattern(LLM_TENSOR_POS_EMBD), "position_embd");
    EXPECT_STREQ(llm_tensor_pattern(LLM_TENSOR_ATTN_OUT), "blk.%d.attn_output");
    EXPECT_STREQ(llm_tensor_pattern(LLM_TENSOR_LAYER_OUT_NORM), "blk.%d.layer_output_norm");
    EXPECT_STREQ(llm_tensor_pattern(LLM_TENSOR_ATTN_KV_A_NORM), "blk.%d.attn_kv_a_norm");
    // From LLM_TENSOR_ATTN_Q to the end of the enum each pattern is per block, so a new kind
    // without a block number must be placed before it. rfind with position 0 tests for a prefix.
    for (int k = LLM_TENSOR_ATTN_Q; k < LLM_TENSOR_COUNT; ++k) {
        EXPECT_EQ(std::string(llm_tensor_pattern((llm_tensor) k)).rfind("blk.%d.", 0), 0u) << k;
    }
}
