// The architecture, metadata-key, RoPE-scaling and weight-name tables, as flat arrays indexed by
// code, and the LLM_KV / LLM_TN formatters over them. An architecture's weight kinds are a bit
// set over llm_tensor, so "does this architecture have kind k" is one test.
#include "arch/llama-arch.h"
#include "llama-impl.h"

#include <initializer_list>
#include <stdexcept>

namespace {

// Folds the listed weight kinds into one 64-bit mask, bit t standing for the kind with code t.
// Being constexpr, it lets the whole architecture table be computed at compile time. The order of
// the list does not matter, a kind listed twice sets the same bit again, and an empty list gives
// 0. Kinds with codes 0 and 4, for example, give 1 + 16 = 17.
constexpr uint64_t tensor_set(std::initializer_list<llm_tensor> kinds) {
    uint64_t set = 0;
    for (llm_tensor t : kinds) {
        // The 1 is widened before the shift because codes here go past 31:
        // LLM_TENSOR_FFN_DOWN_SHEXP is 32 and LLM_TENSOR_ATTN_KV_A_NORM is 50. A plain int 1
        // shifted that far would be undefined.
        set |= uint64_t(1) << t;
    }
    return set;
}

// A code of 64 or more would need a shift as wide as the mask itself, which the language leaves
// undefined. The pattern table below has 51 rows, codes 0 to 50, so 13 more kinds fit before
// `tensors` needs a wider type. tensor_set and llm_arch_has_tensor would then have to change with
// it.
static_assert(LLM_TENSOR_COUNT <= 64, "weight kinds must fit the per-architecture bit set");

// One architecture: its code, its name in model files and the weight kinds it may have. Adding an
// architecture takes an enum value and a row at the same position; forgetting the row breaks the
// order check further down.
struct arch_row {
    // Repeats the row's own index. It lets archs_in_order compare position with code, and it is
    // the value llm_arch_from_string returns for a matching name.
    llm_arch     arch;
    // Serves in both directions: llm_arch_from_string compares it exactly, and LLM_KV puts it in
    // front of the architecture's own metadata keys. Changing it therefore also changes keys such
    // as "llama.context_length".
    const char * name;
    // The mask built by tensor_set and read by llm_arch_has_tensor. A kind left out here makes
    // LLM_TN answer LLM_TN_MISSING for it. The "gptj" row, for instance, holds only
    // LLM_TENSOR_TOKEN_EMBD (code 0), so its mask is 1.
    uint64_t     tensors;
};

// clang-format off
constexpr arch_row k_archs[LLM_ARCH_COUNT] = {
    { LLM_ARCH_LLAMA, "llama", tensor_set({
        LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_OUTPUT, LLM_TENSOR_ROPE_FREQS,
        LLM_TENSOR_ATTN_NORM, LLM_TENSOR_ATTN_Q, LLM_TENSOR_ATTN_K, LLM_TENSOR_ATTN_V, LLM_TENSOR_ATTN_OUT,
        LLM_TENSOR_ATTN_ROT_EMBD, LLM_TENSOR_FFN_GATE_INP, LLM_TENSOR_FFN_NORM, LLM_TENSOR_FFN_GATE,
        LLM_TENSOR_FFN_DOWN, LLM_TENSOR_FFN_UP, LLM_TENSOR_FFN_GATE_EXP, LLM_TENSOR_FFN_DOWN_EXP,
        LLM_TENSOR_FFN_UP_EXP, LLM_TENSOR_FFN_GATE_EXPS, LLM_TENSOR_FFN_DOWN_EXPS, LLM_TENSOR_FFN_UP_EXPS }) },
    { LLM_ARCH_FALCON, "falcon", tensor_set({
        LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_OUTPUT, LLM_TENSOR_ATTN_NORM,
        LLM_TENSOR_ATTN_NORM_2, LLM_TENSOR_ATTN_QKV, LLM_TENSOR_ATTN_OUT, LLM_TENSOR_FFN_DOWN, LLM_TENSOR_FFN_UP }) },
    { LLM_ARCH_BAICHUAN, "baichuan", tensor_set({
        LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_OUTPUT, LLM_TENSOR_ROPE_FREQS,
        LLM_TENSOR_ATTN_NORM, LLM_TENSOR_ATTN_Q, LLM_TENSOR_ATTN_K, LLM_TENSOR_ATTN_V, LLM_TENSOR_ATTN_OUT,
        LLM_TENSOR_ATTN_ROT_EMBD, LLM_TENSOR_FFN_NORM, LLM_TENSOR_FFN_GATE, LLM_TENSOR_FFN_DOWN, LLM_TENSOR_FFN_UP }) },
    { LLM_ARCH_GROK, "grok", tensor_set({
        LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_OUTPUT, LLM_TENSOR_ROPE_FREQS,
        LLM_TENSOR_ATTN_NORM, LLM_TENSOR_ATTN_Q, LLM_TENSOR_ATTN_K, LLM_TENSOR_ATTN_V, LLM_TENSOR_ATTN_OUT,
        LLM_TENSOR_ATTN_ROT_EMBD, LLM_TENSOR_FFN_GATE_INP, LLM_TENSOR_FFN_NORM, LLM_TENSOR_FFN_GATE_EXP,
        LLM_TENSOR_FFN_DOWN_EXP, LLM_TENSOR_FFN_UP_EXP, LLM_TENSOR_FFN_GATE_EXPS, LLM_TENSOR_FFN_DOWN_EXPS,
        LLM_TENSOR_FFN_UP_EXPS, LLM_TENSOR_LAYER_OUT_NORM, LLM_TENSOR_ATTN_OUT_NORM }) },
    { LLM_ARCH_GPT2, "gpt2", tensor_set({
        LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_POS_EMBD, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_OUTPUT,
        LLM_TENSOR_ATTN_NORM, LLM_TENSOR_ATTN_QKV, LLM_TENSOR_ATTN_OUT, LLM_TENSOR_FFN_NORM, LLM_TENSOR_FFN_UP,
        LLM_TENSOR_FFN_DOWN }) },
    { LLM_ARCH_GPTJ, "gptj", tensor_set({ LLM_TENSOR_TOKEN_EMBD }) },
    { LLM_ARCH_GPTNEOX, "gptneox", tensor_set({
        LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_OUTPUT, LLM_TENSOR_ATTN_NORM,
        LLM_TENSOR_ATTN_QKV, LLM_TENSOR_ATTN_OUT, LLM_TENSOR_FFN_NORM, LLM_TENSOR_FFN_DOWN, LLM_TENSOR_FFN_UP }) },
    { LLM_ARCH_MPT, "mpt", tensor_set({
        LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_OUTPUT, LLM_TENSOR_ATTN_NORM,
        LLM_TENSOR_FFN_NORM, LLM_TENSOR_ATTN_QKV, LLM_TENSOR_ATTN_OUT, LLM_TENSOR_FFN_DOWN, LLM_TENSOR_FFN_UP,
        LLM_TENSOR_FFN_ACT, LLM_TENSOR_POS_EMBD, LLM_TENSOR_ATTN_Q_NORM, LLM_TENSOR_ATTN_K_NORM }) },
    { LLM_ARCH_STARCODER, "starcoder", tensor_set({
        LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_POS_EMBD, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_OUTPUT,
        LLM_TENSOR_ATTN_NORM, LLM_TENSOR_ATTN_QKV, LLM_TENSOR_ATTN_OUT, LLM_TENSOR_FFN_NORM, LLM_TENSOR_FFN_UP,
        LLM_TENSOR_FFN_DOWN }) },
    { LLM_ARCH_REFACT, "refact", tensor_set({
        LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_OUTPUT, LLM_TENSOR_ATTN_NORM,
        LLM_TENSOR_ATTN_Q, LLM_TENSOR_ATTN_K, LLM_TENSOR_ATTN_V, LLM_TENSOR_ATTN_OUT, LLM_TENSOR_FFN_NORM,
        LLM_TENSOR_FFN_GATE, LLM_TENSOR_FFN_DOWN, LLM_TENSOR_FFN_UP }) },
    { LLM_ARCH_BERT, "bert", tensor_set({
        LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_TOKEN_EMBD_NORM, LLM_TENSOR_TOKEN_TYPES, LLM_TENSOR_POS_EMBD,
        LLM_TENSOR_ATTN_OUT_NORM, LLM_TENSOR_ATTN_Q, LLM_TENSOR_ATTN_K, LLM_TENSOR_ATTN_V, LLM_TENSOR_ATTN_OUT,
        LLM_TENSOR_LAYER_OUT_NORM, LLM_TENSOR_FFN_DOWN, LLM_TENSOR_FFN_UP }) },
    { LLM_ARCH_NOMIC_BERT, "nomic-bert", tensor_set({
        LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_TOKEN_EMBD_NORM, LLM_TENSOR_TOKEN_TYPES, LLM_TENSOR_ATTN_OUT_NORM,
        LLM_TENSOR_ATTN_QKV, LLM_TENSOR_ATTN_OUT, LLM_TENSOR_LAYER_OUT_NORM, LLM_TENSOR_FFN_GATE,
        LLM_TENSOR_FFN_DOWN, LLM_TENSOR_FFN_UP }) },
    { LLM_ARCH_JINA_BERT_V2, "jina-bert-v2", tensor_set({
        LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_TOKEN_EMBD_NORM, LLM_TENSOR_TOKEN_TYPES, LLM_TENSOR_ATTN_OUT_NORM,
        LLM_TENSOR_ATTN_Q, LLM_TENSOR_ATTN_Q_NORM, LLM_TENSOR_ATTN_K, LLM_TENSOR_ATTN_K_NORM, LLM_TENSOR_ATTN_V,
        LLM_TENSOR_ATTN_OUT, LLM_TENSOR_LAYER_OUT_NORM, LLM_TENSOR_FFN_DOWN, LLM_TENSOR_FFN_GATE,
        LLM_TENSOR_FFN_UP }) },
    { LLM_ARCH_BLOOM, "bloom", tensor_set({
        LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_TOKEN_EMBD_NORM, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_OUTPUT,
        LLM_TENSOR_ATTN_NORM, LLM_TENSOR_ATTN_QKV, LLM_TENSOR_ATTN_OUT, LLM_TENSOR_FFN_NORM, LLM_TENSOR_FFN_UP,
        LLM_TENSOR_FFN_DOWN }) },
    { LLM_ARCH_STABLELM, "stablelm", tensor_set({
        LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_OUTPUT, LLM_TENSOR_ROPE_FREQS,
        LLM_TENSOR_ATTN_NORM, LLM_TENSOR_ATTN_Q, LLM_TENSOR_ATTN_K, LLM_TENSOR_ATTN_V, LLM_TENSOR_ATTN_OUT,
        LLM_TENSOR_FFN_NORM, LLM_TENSOR_FFN_GATE, LLM_TENSOR_FFN_DOWN, LLM_TENSOR_FFN_UP, LLM_TENSOR_ATTN_Q_NORM,
        LLM_TENSOR_ATTN_K_NORM }) },
    { LLM_ARCH_QWEN, "qwen", tensor_set({
        LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_OUTPUT, LLM_TENSOR_ROPE_FREQS,
        LLM_TENSOR_ATTN_NORM, LLM_TENSOR_ATTN_QKV, LLM_TENSOR_ATTN_OUT, LLM_TENSOR_FFN_NORM, LLM_TENSOR_FFN_GATE,
        LLM_TENSOR_FFN_DOWN, LLM_TENSOR_FFN_UP }) },
    { LLM_ARCH_QWEN2, "qwen2", tensor_set({
        LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_OUTPUT, LLM_TENSOR_ATTN_NORM,
        LLM_TENSOR_ATTN_Q, LLM_TENSOR_ATTN_K, LLM_TENSOR_ATTN_V, LLM_TENSOR_ATTN_OUT, LLM_TENSOR_FFN_NORM,
        LLM_TENSOR_FFN_GATE, LLM_TENSOR_FFN_DOWN, LLM_TENSOR_FFN_UP }) },
    { LLM_ARCH_QWEN2MOE, "qwen2moe", tensor_set({
        LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_OUTPUT, LLM_TENSOR_ATTN_NORM,
        LLM_TENSOR_ATTN_Q, LLM_TENSOR_ATTN_K, LLM_TENSOR_ATTN_V, LLM_TENSOR_ATTN_OUT, LLM_TENSOR_FFN_NORM,
        LLM_TENSOR_FFN_GATE_INP, LLM_TENSOR_FFN_GATE_EXPS, LLM_TENSOR_FFN_DOWN_EXPS, LLM_TENSOR_FFN_UP_EXPS,
        LLM_TENSOR_FFN_GATE_INP_SHEXP, LLM_TENSOR_FFN_GATE_SHEXP, LLM_TENSOR_FFN_DOWN_SHEXP,
        LLM_TENSOR_FFN_UP_SHEXP }) },
    { LLM_ARCH_PHI2, "phi2", tensor_set({
        LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_OUTPUT, LLM_TENSOR_ATTN_NORM,
        LLM_TENSOR_ATTN_QKV, LLM_TENSOR_ATTN_Q, LLM_TENSOR_ATTN_K, LLM_TENSOR_ATTN_V, LLM_TENSOR_ATTN_OUT,
        LLM_TENSOR_FFN_DOWN, LLM_TENSOR_FFN_UP }) },
    { LLM_ARCH_PHI3, "phi3", tensor_set({
        LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_OUTPUT, LLM_TENSOR_ROPE_FACTORS_LONG,
        LLM_TENSOR_ROPE_FACTORS_SHORT, LLM_TENSOR_ATTN_NORM, LLM_TENSOR_ATTN_QKV, LLM_TENSOR_ATTN_Q,
        LLM_TENSOR_ATTN_K, LLM_TENSOR_ATTN_V, LLM_TENSOR_ATTN_OUT, LLM_TENSOR_FFN_NORM, LLM_TENSOR_FFN_DOWN,
        LLM_TENSOR_FFN_UP }) },
    { LLM_ARCH_PLAMO, "plamo", tensor_set({
        LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_OUTPUT, LLM_TENSOR_ROPE_FREQS,
        LLM_TENSOR_ATTN_NORM, LLM_TENSOR_ATTN_Q, LLM_TENSOR_ATTN_K, LLM_TENSOR_ATTN_V, LLM_TENSOR_ATTN_OUT,
        LLM_TENSOR_ATTN_ROT_EMBD, LLM_TENSOR_FFN_GATE, LLM_TENSOR_FFN_DOWN, LLM_TENSOR_FFN_UP }) },
    { LLM_ARCH_CODESHELL, "codeshell", tensor_set({
        LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_OUTPUT, LLM_TENSOR_ROPE_FREQS,
        LLM_TENSOR_ATTN_NORM, LLM_TENSOR_ATTN_Q, LLM_TENSOR_ATTN_K, LLM_TENSOR_ATTN_V, LLM_TENSOR_ATTN_QKV,
        LLM_TENSOR_ATTN_OUT, LLM_TENSOR_ATTN_ROT_EMBD, LLM_TENSOR_FFN_NORM, LLM_TENSOR_FFN_GATE,
        LLM_TENSOR_FFN_DOWN, LLM_TENSOR_FFN_UP }) },
    { LLM_ARCH_ORION, "orion", tensor_set({
        LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_OUTPUT, LLM_TENSOR_ROPE_FREQS,
        LLM_TENSOR_ATTN_NORM, LLM_TENSOR_ATTN_Q, LLM_TENSOR_ATTN_K, LLM_TENSOR_ATTN_V, LLM_TENSOR_ATTN_OUT,
        LLM_TENSOR_ATTN_ROT_EMBD, LLM_TENSOR_FFN_NORM, LLM_TENSOR_FFN_GATE, LLM_TENSOR_FFN_DOWN, LLM_TENSOR_FFN_UP }) },
    { LLM_ARCH_INTERNLM2, "internlm2", tensor_set({
        LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_OUTPUT, LLM_TENSOR_ATTN_NORM,
        LLM_TENSOR_ATTN_Q, LLM_TENSOR_ATTN_K, LLM_TENSOR_ATTN_V, LLM_TENSOR_ATTN_OUT, LLM_TENSOR_FFN_NORM,
        LLM_TENSOR_FFN_GATE, LLM_TENSOR_FFN_DOWN, LLM_TENSOR_FFN_UP }) },
    { LLM_ARCH_MINICPM, "minicpm", tensor_set({
        LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_OUTPUT, LLM_TENSOR_ROPE_FREQS,
        LLM_TENSOR_ATTN_NORM, LLM_TENSOR_ATTN_Q, LLM_TENSOR_ATTN_K, LLM_TENSOR_ATTN_V, LLM_TENSOR_ATTN_OUT,
        LLM_TENSOR_ATTN_ROT_EMBD, LLM_TENSOR_FFN_GATE_INP, LLM_TENSOR_FFN_NORM, LLM_TENSOR_FFN_GATE,
        LLM_TENSOR_FFN_DOWN, LLM_TENSOR_FFN_UP, LLM_TENSOR_FFN_GATE_EXP, LLM_TENSOR_FFN_DOWN_EXP,
        LLM_TENSOR_FFN_UP_EXP }) },
    { LLM_ARCH_GEMMA, "gemma", tensor_set({
        LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_ATTN_NORM, LLM_TENSOR_ATTN_Q,
        LLM_TENSOR_ATTN_K, LLM_TENSOR_ATTN_V, LLM_TENSOR_ATTN_OUT, LLM_TENSOR_FFN_NORM, LLM_TENSOR_FFN_GATE,
        LLM_TENSOR_FFN_DOWN, LLM_TENSOR_FFN_UP }) },
    { LLM_ARCH_STARCODER2, "starcoder2", tensor_set({
        LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_OUTPUT, LLM_TENSOR_ROPE_FREQS,
        LLM_TENSOR_ATTN_NORM, LLM_TENSOR_ATTN_Q, LLM_TENSOR_ATTN_K, LLM_TENSOR_ATTN_V, LLM_TENSOR_ATTN_OUT,
        LLM_TENSOR_ATTN_ROT_EMBD, LLM_TENSOR_FFN_NORM, LLM_TENSOR_FFN_DOWN, LLM_TENSOR_FFN_UP }) },
    { LLM_ARCH_MAMBA, "mamba", tensor_set({
        LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_OUTPUT, LLM_TENSOR_ATTN_NORM,
        LLM_TENSOR_SSM_IN, LLM_TENSOR_SSM_CONV1D, LLM_TENSOR_SSM_X, LLM_TENSOR_SSM_DT, LLM_TENSOR_SSM_A,
        LLM_TENSOR_SSM_D, LLM_TENSOR_SSM_OUT }) },
    { LLM_ARCH_XVERSE, "xverse", tensor_set({
        LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_OUTPUT, LLM_TENSOR_ROPE_FREQS,
        LLM_TENSOR_ATTN_NORM, LLM_TENSOR_ATTN_Q, LLM_TENSOR_ATTN_K, LLM_TENSOR_ATTN_V, LLM_TENSOR_ATTN_OUT,
        LLM_TENSOR_ATTN_ROT_EMBD, LLM_TENSOR_FFN_NORM, LLM_TENSOR_FFN_GATE, LLM_TENSOR_FFN_DOWN, LLM_TENSOR_FFN_UP }) },
    { LLM_ARCH_COMMAND_R, "command-r", tensor_set({
        LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_ATTN_NORM, LLM_TENSOR_ATTN_Q,
        LLM_TENSOR_ATTN_K, LLM_TENSOR_ATTN_V, LLM_TENSOR_ATTN_OUT, LLM_TENSOR_FFN_GATE, LLM_TENSOR_FFN_DOWN,
        LLM_TENSOR_FFN_UP, LLM_TENSOR_ATTN_Q_NORM, LLM_TENSOR_ATTN_K_NORM }) },
    { LLM_ARCH_DBRX, "dbrx", tensor_set({
        LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_OUTPUT, LLM_TENSOR_ATTN_QKV,
        LLM_TENSOR_ATTN_NORM, LLM_TENSOR_ATTN_OUT, LLM_TENSOR_ATTN_OUT_NORM, LLM_TENSOR_FFN_GATE_INP,
        LLM_TENSOR_FFN_GATE_EXPS, LLM_TENSOR_FFN_DOWN_EXPS, LLM_TENSOR_FFN_UP_EXPS }) },
    { LLM_ARCH_OLMO, "olmo", tensor_set({
        LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_OUTPUT, LLM_TENSOR_ATTN_Q, LLM_TENSOR_ATTN_K, LLM_TENSOR_ATTN_V,
        LLM_TENSOR_ATTN_OUT, LLM_TENSOR_FFN_GATE, LLM_TENSOR_FFN_DOWN, LLM_TENSOR_FFN_UP }) },
    { LLM_ARCH_ARCTIC, "arctic", tensor_set({
        LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_OUTPUT, LLM_TENSOR_ATTN_NORM,
        LLM_TENSOR_ATTN_Q, LLM_TENSOR_ATTN_K, LLM_TENSOR_ATTN_V, LLM_TENSOR_ATTN_OUT, LLM_TENSOR_FFN_GATE_INP,
        LLM_TENSOR_FFN_NORM, LLM_TENSOR_FFN_GATE, LLM_TENSOR_FFN_DOWN, LLM_TENSOR_FFN_UP,
        LLM_TENSOR_FFN_NORM_EXPS, LLM_TENSOR_FFN_GATE_EXPS, LLM_TENSOR_FFN_DOWN_EXPS, LLM_TENSOR_FFN_UP_EXPS }) },
    { LLM_ARCH_DEEPSEEK2, "deepseek2", tensor_set({
        LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_OUTPUT, LLM_TENSOR_ATTN_NORM,
        LLM_TENSOR_ATTN_Q_A_NORM, LLM_TENSOR_ATTN_KV_A_NORM, LLM_TENSOR_ATTN_Q, LLM_TENSOR_ATTN_Q_A,
        LLM_TENSOR_ATTN_Q_B, LLM_TENSOR_ATTN_KV_A_MQA, LLM_TENSOR_ATTN_KV_B, LLM_TENSOR_ATTN_OUT,
        LLM_TENSOR_FFN_NORM, LLM_TENSOR_FFN_GATE, LLM_TENSOR_FFN_UP, LLM_TENSOR_FFN_DOWN,
        LLM_TENSOR_FFN_GATE_INP, LLM_TENSOR_FFN_GATE_EXPS, LLM_TENSOR_FFN_DOWN_EXPS, LLM_TENSOR_FFN_UP_EXPS,
        LLM_TENSOR_FFN_GATE_INP_SHEXP, LLM_TENSOR_FFN_GATE_SHEXP, LLM_TENSOR_FFN_DOWN_SHEXP,
        LLM_TENSOR_FFN_UP_SHEXP }) },
    { LLM_ARCH_UNKNOWN, "(unknown)", tensor_set({ LLM_TENSOR_TOKEN_EMBD }) },
};

// Ties a metadata key's id to its text. The pattern is used as a printf-style format whose single
// argument is the architecture name, so it may hold one "%s" or none, and a literal percent sign
// would have to be doubled.
struct kv_row {
    llm_kv       kv;
    const char * pattern;
};

// The general, split and tokenizer keys are fixed text; the others start with "%s" and so differ
// by architecture. These strings are the names looked up in model files, so a changed spelling
// would no longer match existing files. A new key goes at the position its id has in llm_kv, not
// simply at the end of the group it resembles.
constexpr kv_row k_kv_names[LLM_KV_COUNT] = {
    { LLM_KV_GENERAL_ARCHITECTURE,          "general.architecture"                  },
    { LLM_KV_GENERAL_QUANTIZATION_VERSION,  "general.quantization_version"          },
    { LLM_KV_GENERAL_ALIGNMENT,             "general.alignment"                     },
    { LLM_KV_GENERAL_NAME,                  "general.name"                          },
    { LLM_KV_GENERAL_AUTHOR,                "general.author"                        },
    { LLM_KV_GENERAL_VERSION,               "general.version"                       },
    { LLM_KV_GENERAL_URL,                   "general.url"                           },
    { LLM_KV_GENERAL_DESCRIPTION,           "general.description"                   },
    { LLM_KV_GENERAL_LICENSE,               "general.license"                       },
    { LLM_KV_GENERAL_SOURCE_URL,            "general.source.url"                    },
    { LLM_KV_GENERAL_SOURCE_HF_REPO,        "general.source.huggingface.repository" },

    { LLM_KV_VOCAB_SIZE,                    "%s.vocab_size"                         },
    { LLM_KV_CONTEXT_LENGTH,                "%s.context_length"                     },
    { LLM_KV_EMBEDDING_LENGTH,              "%s.embedding_length"                   },
    { LLM_KV_BLOCK_COUNT,                   "%s.block_count"                        },
    { LLM_KV_LEADING_DENSE_BLOCK_COUNT,     "%s.leading_dense_block_count"          },
    { LLM_KV_FEED_FORWARD_LENGTH,           "%s.feed_forward_length"                },
    { LLM_KV_EXPERT_FEED_FORWARD_LENGTH,    "%s.expert_feed_forward_length"         },
    { LLM_KV_USE_PARALLEL_RESIDUAL,         "%s.use_parallel_residual"              },
    { LLM_KV_TENSOR_DATA_LAYOUT,            "%s.tensor_data_layout"                 },
    { LLM_KV_EXPERT_COUNT,                  "%s.expert_count"                       },
    { LLM_KV_EXPERT_USED_COUNT,             "%s.expert_used_count"                  },
    { LLM_KV_EXPERT_SHARED_COUNT,           "%s.expert_shared_count"                },
    { LLM_KV_EXPERT_WEIGHTS_SCALE,          "%s.expert_weights_scale"               },
    { LLM_KV_POOLING_TYPE,                  "%s.pooling_type"                       },
    { LLM_KV_LOGIT_SCALE,                   "%s.logit_scale"                        },

    { LLM_KV_ATTENTION_HEAD_COUNT,          "%s.attention.head_count"               },
    { LLM_KV_ATTENTION_HEAD_COUNT_KV,       "%s.attention.head_count_kv"            },
    { LLM_KV_ATTENTION_MAX_ALIBI_BIAS,      "%s.attention.max_alibi_bias"           },
    { LLM_KV_ATTENTION_CLAMP_KQV,           "%s.attention.clamp_kqv"                },
    { LLM_KV_ATTENTION_KEY_LENGTH,          "%s.attention.key_length"               },
    { LLM_KV_ATTENTION_VALUE_LENGTH,        "%s.attention.value_length"             },
    { LLM_KV_ATTENTION_LAYERNORM_EPS,       "%s.attention.layer_norm_epsilon"       },
    { LLM_KV_ATTENTION_LAYERNORM_RMS_EPS,   "%s.attention.layer_norm_rms_epsilon"   },
    { LLM_KV_ATTENTION_CAUSAL,              "%s.attention.causal"                   },
    { LLM_KV_ATTENTION_Q_LORA_RANK,         "%s.attention.q_lora_rank"              },
    { LLM_KV_ATTENTION_KV_LORA_RANK,        "%s.attention.kv_lora_rank"             },

    { LLM_KV_ROPE_DIMENSION_COUNT,          "%s.rope.dimension_count"               },
    { LLM_KV_ROPE_FREQ_BASE,                "%s.rope.freq_base"                     },
    { LLM_KV_ROPE_SCALE_LINEAR,             "%s.rope.scale_linear"                  },
    { LLM_KV_ROPE_SCALING_TYPE,             "%s.rope.scaling.type"                  },
    { LLM_KV_ROPE_SCALING_FACTOR,           "%s.rope.scaling.factor"                },
    { LLM_KV_ROPE_SCALING_ATTN_FACTOR,      "%s.rope.scaling.attn_factor"           },
    { LLM_KV_ROPE_SCALING_ORIG_CTX_LEN,     "%s.rope.scaling.original_context_length" },
    { LLM_KV_ROPE_SCALING_FINETUNED,        "%s.rope.scaling.finetuned"             },
    { LLM_KV_ROPE_SCALING_YARN_LOG_MUL,     "%s.rope.scaling.yarn_log_multiplier"   },

    { LLM_KV_SPLIT_NO,                      "split.no"                              },
    { LLM_KV_SPLIT_COUNT,                   "split.count"                           },
    { LLM_KV_SPLIT_TENSORS_COUNT,           "split.tensors.count"                   },

    { LLM_KV_SSM_INNER_SIZE,                "%s.ssm.inner_size"                     },
    { LLM_KV_SSM_CONV_KERNEL,               "%s.ssm.conv_kernel"                    },
    { LLM_KV_SSM_STATE_SIZE,                "%s.ssm.state_size"                     },
    { LLM_KV_SSM_TIME_STEP_RANK,            "%s.ssm.time_step_rank"                 },

    { LLM_KV_TOKENIZER_MODEL,               "tokenizer.ggml.model"                  },
    { LLM_KV_TOKENIZER_PRE,                 "tokenizer.ggml.pre"                    },
    { LLM_KV_TOKENIZER_LIST,                "tokenizer.ggml.tokens"                 },
    { LLM_KV_TOKENIZER_TOKEN_TYPE,          "tokenizer.ggml.token_type"             },
    { LLM_KV_TOKENIZER_TOKEN_TYPE_COUNT,    "tokenizer.ggml.token_type_count"       },
    { LLM_KV_TOKENIZER_SCORES,              "tokenizer.ggml.scores"                 },
    { LLM_KV_TOKENIZER_MERGES,              "tokenizer.ggml.merges"                 },
    { LLM_KV_TOKENIZER_BOS_ID,              "tokenizer.ggml.bos_token_id"           },
    { LLM_KV_TOKENIZER_EOS_ID,              "tokenizer.ggml.eos_token_id"           },
    { LLM_KV_TOKENIZER_UNK_ID,              "tokenizer.ggml.unknown_token_id"       },
    { LLM_KV_TOKENIZER_SEP_ID,              "tokenizer.ggml.seperator_token_id"     },
    { LLM_KV_TOKENIZER_PAD_ID,              "tokenizer.ggml.padding_token_id"       },
    { LLM_KV_TOKENIZER_CLS_ID,              "tokenizer.ggml.cls_token_id"           },
    { LLM_KV_TOKENIZER_MASK_ID,             "tokenizer.ggml.mask_token_id"          },
    { LLM_KV_TOKENIZER_ADD_BOS,             "tokenizer.ggml.add_bos_token"          },
    { LLM_KV_TOKENIZER_ADD_EOS,             "tokenizer.ggml.add_eos_token"          },
    { LLM_KV_TOKENIZER_ADD_PREFIX,          "tokenizer.ggml.add_space_prefix"       },
    { LLM_KV_TOKENIZER_HF_JSON,             "tokenizer.huggingface.json"            },
    { LLM_KV_TOKENIZER_RWKV,                "tokenizer.rwkv.world"                  },
    { LLM_KV_TOKENIZER_PREFIX_ID,           "tokenizer.ggml.prefix_token_id"        },
    { LLM_KV_TOKENIZER_SUFFIX_ID,           "tokenizer.ggml.suffix_token_id"        },
    { LLM_KV_TOKENIZER_MIDDLE_ID,           "tokenizer.ggml.middle_token_id"        },
    { LLM_KV_TOKENIZER_EOT_ID,              "tokenizer.ggml.eot_token_id"           },
};

// Ties a weight kind to the base name of its tensors, without the suffix such as "weight" that
// LLM_TN appends after a dot.
struct tensor_row {
    llm_tensor   tensor;
    const char * pattern;
};

// Kinds that exist once per model have no "%d", per-block kinds have one for the block, and the
// three _EXP kinds have a second one for the expert. The _EXPS kinds carry only the block number,
// so one name covers the block's experts together. The position of a row is also the bit number
// used in the architecture masks.
constexpr tensor_row k_tensor_patterns[LLM_TENSOR_COUNT] = {
    { LLM_TENSOR_TOKEN_EMBD,         "token_embd"               },
    { LLM_TENSOR_TOKEN_EMBD_NORM,    "token_embd_norm"          },
    { LLM_TENSOR_TOKEN_TYPES,        "token_types"              },
    { LLM_TENSOR_POS_EMBD,           "position_embd"            },
    { LLM_TENSOR_OUTPUT,             "output"                   },
    { LLM_TENSOR_OUTPUT_NORM,        "output_norm"              },
    { LLM_TENSOR_ROPE_FREQS,         "rope_freqs"               },
    { LLM_TENSOR_ROPE_FACTORS_LONG,  "rope_factors_long"        },
    { LLM_TENSOR_ROPE_FACTORS_SHORT, "rope_factors_short"       },
    { LLM_TENSOR_ATTN_Q,             "blk.%d.attn_q"            },
    { LLM_TENSOR_ATTN_K,             "blk.%d.attn_k"            },
    { LLM_TENSOR_ATTN_V,             "blk.%d.attn_v"            },
    { LLM_TENSOR_ATTN_QKV,           "blk.%d.attn_qkv"          },
    { LLM_TENSOR_ATTN_OUT,           "blk.%d.attn_output"       },
    { LLM_TENSOR_ATTN_NORM,          "blk.%d.attn_norm"         },
    { LLM_TENSOR_ATTN_NORM_2,        "blk.%d.attn_norm_2"       },
    { LLM_TENSOR_ATTN_OUT_NORM,      "blk.%d.attn_output_norm"  },
    { LLM_TENSOR_ATTN_ROT_EMBD,      "blk.%d.attn_rot_embd"     },
    { LLM_TENSOR_FFN_GATE_INP,       "blk.%d.ffn_gate_inp"      },
    { LLM_TENSOR_FFN_GATE_INP_SHEXP, "blk.%d.ffn_gate_inp_shexp" },
    { LLM_TENSOR_FFN_NORM,           "blk.%d.ffn_norm"          },
    { LLM_TENSOR_FFN_GATE,           "blk.%d.ffn_gate"          },
    { LLM_TENSOR_FFN_DOWN,           "blk.%d.ffn_down"          },
    { LLM_TENSOR_FFN_UP,             "blk.%d.ffn_up"            },
    { LLM_TENSOR_FFN_ACT,            "blk.%d.ffn.act"           },
    { LLM_TENSOR_FFN_DOWN_EXP,       "blk.%d.ffn_down.%d"       },
    { LLM_TENSOR_FFN_GATE_EXP,       "blk.%d.ffn_gate.%d"       },
    { LLM_TENSOR_FFN_UP_EXP,         "blk.%d.ffn_up.%d"         },
    { LLM_TENSOR_FFN_NORM_EXPS,      "blk.%d.ffn_norm_exps"     },
    { LLM_TENSOR_FFN_DOWN_EXPS,      "blk.%d.ffn_down_exps"     },
    { LLM_TENSOR_FFN_GATE_EXPS,      "blk.%d.ffn_gate_exps"     },
    { LLM_TENSOR_FFN_UP_EXPS,        "blk.%d.ffn_up_exps"       },
    { LLM_TENSOR_FFN_DOWN_SHEXP,     "blk.%d.ffn_down_shexp"    },
    { LLM_TENSOR_FFN_GATE_SHEXP,     "blk.%d.ffn_gate_shexp"    },
    { LLM_TENSOR_FFN_UP_SHEXP,       "blk.%d.ffn_up_shexp"      },
    { LLM_TENSOR_ATTN_Q_NORM,        "blk.%d.attn_q_norm"       },
    { LLM_TENSOR_ATTN_K_NORM,        "blk.%d.attn_k_norm"       },
    { LLM_TENSOR_LAYER_OUT_NORM,     "blk.%d.layer_output_norm" },
    { LLM_TENSOR_SSM_IN,             "blk.%d.ssm_in"            },
    { LLM_TENSOR_SSM_CONV1D,         "blk.%d.ssm_conv1d"        },
    { LLM_TENSOR_SSM_X,              "blk.%d.ssm_x"             },
    { LLM_TENSOR_SSM_DT,             "blk.%d.ssm_dt"            },
    { LLM_TENSOR_SSM_A,              "blk.%d.ssm_a"             },
    { LLM_TENSOR_SSM_D,              "blk.%d.ssm_d"             },
    { LLM_TENSOR_SSM_OUT,            "blk.%d.ssm_out"           },
    { LLM_TENSOR_ATTN_Q_A,           "blk.%d.attn_q_a"          },
    { LLM_TENSOR_ATTN_Q_B,           "blk.%d.attn_q_b"          },
    { LLM_TENSOR_ATTN_KV_A_MQA,      "blk.%d.attn_kv_a_mqa"     },
    { LLM_TENSOR_ATTN_KV_B,          "blk.%d.attn_kv_b"         },
    { LLM_TENSOR_ATTN_Q_A_NORM,      "blk.%d.attn_q_a_norm"     },
    { LLM_TENSOR_ATTN_KV_A_NORM,     "blk.%d.attn_kv_a_norm"    },
};

// Indexed directly by the scaling type: 0 is "none", 1 is "linear" and 2 is "yarn". Both lookups
// below bound their index by LLAMA_ROPE_SCALING_TYPE_MAX_VALUE and not by the length of this
// array, so a new type needs its name added here in the same change that raises the maximum.
constexpr const char * k_rope_scaling_type_names[] = { "none", "linear", "yarn" };
// clang-format on

// Every row sits at its own code, so a table is indexed directly by the code.
constexpr bool archs_in_order() {
    // The loop runs to the enum's count, not to the number of rows written. If a row is missing,
    // the tail of the array is zero-initialised, so its last entry carries code 0 at a non-zero
    // index and the check fails. Surplus rows are already refused by the array's declared size.
    for (int i = 0; i < LLM_ARCH_COUNT; ++i) {
        // Swapping the "falcon" and "baichuan" rows, for example, would put code 2 at index 1 and
        // stop here. Only codes are compared, so a wrong name or a wrong weight set beside the
        // right code passes.
        if (k_archs[i].arch != i) return false;
    }
    // Reaching this point also shows that LLM_ARCH_UNKNOWN, the last row, is the highest code
    // below LLM_ARCH_COUNT; it is a valid index like the others.
    return true;
}
// The same test for the metadata keys, where it matters most in practice: the table is long and
// grouped by topic, and a row placed in the wrong group would otherwise shift the text of the keys
// after it without any error.
constexpr bool kvs_in_order() {
    for (int i = 0; i < LLM_KV_COUNT; ++i) {
        // With two rows exchanged, a lookup would return a well-formed key belonging to another
        // id, and the reader would fetch the wrong value instead of failing.
        if (k_kv_names[i].kv != i) return false;
    }
    return true;
}
// The same test for the weight kinds. A shifted row here would give tensors the name of a
// neighbouring kind, while the architecture masks, which are built from the codes themselves,
// would still look right.
constexpr bool tensors_in_order() {
    for (int i = 0; i < LLM_TENSOR_COUNT; ++i) {
        if (k_tensor_patterns[i].tensor != i) return false;
    }
    return true;
}
// Lets arch_at index k_archs with the code and no search. The check runs in the compiler and costs
// nothing at run time.
static_assert(archs_in_order(), "architecture rows out of code order");
// Lets llm_kv_pattern use the key id as an index.
static_assert(kvs_in_order(), "key rows out of id order");
// Lets llm_tensor_pattern use the kind as an index.
static_assert(tensors_in_order(), "weight-kind rows out of code order");

// The common gate for lookups by architecture code: llm_arch_name and llm_arch_has_tensor both go
// through it, so a bad code throws the same std::out_of_range from either. The reference points
// into the static table and stays valid for the whole run. LLM_ARCH_UNKNOWN is accepted and yields
// the "(unknown)" row.
const arch_row & arch_at(llm_arch arch) {
    // The cast to int comes first so that the test for negative values works whichever integer
    // type the compiler picks for the enum; with an unsigned one, comparing the enum itself with 0
    // could never be true.
    if ((int) arch < 0 || (int) arch >= LLM_ARCH_COUNT) {
        // The cast also makes the argument match "%d", since a variadic call does not convert an
        // enum to the type its format expects.
        throw std::out_of_range(llama_format("unknown architecture code %d", (int) arch));
    }
    return k_archs[arch];
}

} // namespace

// The answer of the LLM_TN forms for a kind outside the architecture's set. They return it as a
// std::string, so callers have to compare the text and not this pointer. No pattern above begins
// with underscores, so it cannot be confused with a real tensor name.
const char * const LLM_TN_MISSING = "__missing__";

// Returns a string literal from the table: it needs no freeing and does not expire. Throws for a
// code outside the enum, but gives "(unknown)" for LLM_ARCH_UNKNOWN.
const char * llm_arch_name(llm_arch arch) {
    return arch_at(arch).name;
}

// Gives the raw pattern with any "%s" still in it; LLM_KV is the form that fills in the
// architecture. Throws std::out_of_range for an id outside the table.
const char * llm_kv_pattern(llm_kv kv) {
    if ((int) kv < 0 || (int) kv >= LLM_KV_COUNT) {
        throw std::out_of_range(llama_format("unknown metadata key id %d", (int) kv));
    }
    return k_kv_names[kv].pattern;
}

// Unlike the enums that end in a count, this one is bounded by its largest valid value, so the
// upper test is `>` and not `>=`. A value outside 0 to that maximum throws, so a caller that may
// hold an unspecified type should deal with it before asking for its name.
const char * llama_rope_scaling_type_name(llama_rope_scaling_type type) {
    if ((int) type < 0 || (int) type > LLAMA_ROPE_SCALING_TYPE_MAX_VALUE) {
        throw std::out_of_range(llama_format("unknown rope scaling type %d", (int) type));
    }
    return k_rope_scaling_type_names[type];
}

// The inverse of llm_arch_name, by linear search over the rows. The comparison is exact and
// case-sensitive: "llama" is found, "LLaMA" is not.
llm_arch llm_arch_from_string(const std::string & name) {
    for (const arch_row & row : k_archs) {
        if (name == row.name) {
            return row.arch;
        }
    }
    // An unrecognised name is reported by value, not by an exception, so the caller decides
    // whether it is an error. The text "(unknown)" leads to the same code through its own row,
    // which makes the two cases indistinguishable.
    return LLM_ARCH_UNKNOWN;
}

// The inverse of llama_rope_scaling_type_name, also exact: "yarn" gives type 2. While the name
// lookup throws on a bad type, a text that matches nothing comes back as
// LLAMA_ROPE_SCALING_TYPE_UNSPECIFIED.
llama_rope_scaling_type llama_rope_scaling_type_from_string(const std::string & name) {
    // The bound is inclusive because the maximum is itself a valid type; with `<` its name would
    // never be matched.
    for (int i = 0; i <= LLAMA_ROPE_SCALING_TYPE_MAX_VALUE; ++i) {
        if (name == k_rope_scaling_type_names[i]) {
            return (llama_rope_scaling_type) i;
        }
    }
    return LLAMA_ROPE_SCALING_TYPE_UNSPECIFIED;
}

// Gives the raw pattern, with its "%d" places unfilled and no suffix. Throws for a kind outside
// the table, though the LLM_TN forms never get that far: they test the kind with
// llm_arch_has_tensor first.
const char * llm_tensor_pattern(llm_tensor tensor) {
    if ((int) tensor < 0 || (int) tensor >= LLM_TENSOR_COUNT) {
        throw std::out_of_range(llama_format("unknown weight kind %d", (int) tensor));
    }
    return k_tensor_patterns[tensor].pattern;
}

// Decides whether LLM_TN builds a name or answers LLM_TN_MISSING. The two arguments fail
// differently: a bad architecture code throws, while a bad weight kind is simply one the
// architecture does not have.
bool llm_arch_has_tensor(llm_arch arch, llm_tensor tensor) {
    const arch_row & row = arch_at(arch);
    // The range tests must come before the shift, since shifting by a negative amount or by 64 and
    // more is undefined; && stops before it. The final & binds tighter than &&, so it picks out
    // the single bit. LLM_TENSOR_OUTPUT has code 4: for "llama" bit 4 is set and the result is
    // true, for "gemma", whose row leaves it out, it is false.
    return (int) tensor >= 0 && (int) tensor < LLM_TENSOR_COUNT && (row.tensors >> tensor) & 1;
}

std::string LLM_KV::operator()(llm_kv kv) const {
    // The architecture name is passed for fixed keys too, where the format has no "%s" and the
    // extra argument is ignored. LLM_KV_CONTEXT_LENGTH under "llama" gives "llama.context_length",
    // while LLM_KV_SPLIT_NO gives "split.no" under any architecture. The name is looked up in both
    // cases, so an invalid architecture code throws even for a fixed key.
    return llama_format(llm_kv_pattern(kv), llm_arch_name(arch));
}

// Patterns hold at most two "%d" (block, then expert); both indices are always passed so that a
// form given fewer indices than its pattern asks for still formats defined values.
std::string LLM_TN::operator()(llm_tensor tensor, const std::string & suffix) const {
    // Tested before the pattern is fetched, so asking for a kind the architecture lacks is an
    // ordinary question with a recognisable answer. An invalid architecture code still throws from
    // inside the test.
    if (!llm_arch_has_tensor(arch, tensor)) {
        return LLM_TN_MISSING;
    }
    // The pattern is joined as it stands, without formatting, so this form is for kinds that exist
    // once per model: LLM_TENSOR_TOKEN_EMBD with "weight" gives "token_embd.weight". A per-block
    // kind would keep its "%d" in the result and needs one of the forms taking a block index.
    return std::string(llm_tensor_pattern(tensor)) + "." + suffix;
}

std::string LLM_TN::operator()(llm_tensor tensor, int bid) const {
    // The answer depends only on the architecture and the kind. The block index is not checked
    // against the number of blocks in a model, so a name coming back does not mean that such a
    // tensor exists.
    if (!llm_arch_has_tensor(arch, tensor)) {
        return LLM_TN_MISSING;
    }
    // No dot or suffix is added: LLM_TENSOR_FFN_NORM with block 7 gives "blk.7.ffn_norm". The 0
    // stands in for the expert index, so an _EXP kind names expert 0, as in "blk.2.ffn_up.0";
    // patterns with fewer places ignore the arguments left over.
    return llama_format(llm_tensor_pattern(tensor), bid, 0);
}

std::string LLM_TN::operator()(llm_tensor tensor, const std::string & suffix, int bid) const {
    // The early return also keeps the suffix off the marker, so a caller can compare the whole
    // result with LLM_TN_MISSING.
    if (!llm_arch_has_tensor(arch, tensor)) {
        return LLM_TN_MISSING;
    }
    // The suffix is joined after formatting and never becomes part of the format, so a percent
    // sign in it would stay plain text. LLM_TENSOR_ATTN_Q, "weight" and block 3 give
    // "blk.3.attn_q.weight".
    return llama_format(llm_tensor_pattern(tensor), bid, 0) + "." + suffix;
}

std::string LLM_TN::operator()(llm_tensor tensor, const std::string & suffix, int bid, int xid) const {
    // The expert index plays no part in this test: the separate _EXP kinds and the merged _EXPS
    // kinds have their own bits, and an architecture may have one set without the other, as "dbrx"
    // has only the merged one.
    if (!llm_arch_has_tensor(arch, tensor)) {
        return LLM_TN_MISSING;
    }
    // The argument order must follow the patterns, block first and expert second.
    // LLM_TENSOR_FFN_DOWN_EXP with "weight", block 3 and expert 5 gives "blk.3.ffn_down.5.weight";
    // swapped arguments would name a different tensor without any error. For a kind with a single
    // "%d" the expert is ignored, so LLM_TENSOR_FFN_DOWN_EXPS gives "blk.3.ffn_down_exps.weight"
    // for any expert.
    return llama_format(llm_tensor_pattern(tensor), bid, xid) + "." + suffix;
}
