// Which builder makes the graph of each architecture, and how many graph entries a block of it
// adds at most. Entries are nodes and leafs alike: the scheduler keeps one hash slot for each, as
// many as a graph holds nodes. A block adds two entries per weight tensor it reads (the leaf and
// the node applying it, counted from the model's tensors, so optional biases and norms cost only
// what they add), three leafs of its own (the K and V cache, a control vector), two nodes per
// expert used (the weighted sum), and the row's count of further nodes (measured by the builder
// tests with every optional tensor and a control vector). An architecture without a row has no
// graph: its contexts are refused when the worst-case graph is built, by name.
#include "graph/arch/llm-builders.h"

#include "arch/llama-arch.h"
#include "model/llama-model.h"

namespace {

struct builder_row {
    llm_arch       arch;
    llm_builder_fn build;
    int64_t        block_nodes;
};

constexpr builder_row k_builders[] = {
    // at most 24 dense, 35 with experts: kept close, since merged llama models of 140 blocks are in
    // use and fit a graph
    { LLM_ARCH_LLAMA,        llm_build_llama,       37 },
    { LLM_ARCH_FALCON,       llm_build_falcon,      40 },
    { LLM_ARCH_BAICHUAN,     llm_build_baichuan,    40 },
    { LLM_ARCH_GROK,         llm_build_grok,        48 },
    { LLM_ARCH_GPT2,         llm_build_gpt2,        40 },
    { LLM_ARCH_GPTNEOX,      llm_build_gptneox,     40 },
    { LLM_ARCH_MPT,          llm_build_mpt,         40 },
    { LLM_ARCH_STARCODER,    llm_build_starcoder,   40 },
    { LLM_ARCH_REFACT,       llm_build_refact,      40 },
    { LLM_ARCH_BERT,         llm_build_bert,        40 },
    { LLM_ARCH_NOMIC_BERT,   llm_build_bert,        40 },
    { LLM_ARCH_JINA_BERT_V2, llm_build_bert,        40 },
    { LLM_ARCH_BLOOM,        llm_build_bloom,       40 },
    { LLM_ARCH_STABLELM,     llm_build_stablelm,    40 },
    { LLM_ARCH_QWEN,         llm_build_qwen,        40 },
    { LLM_ARCH_QWEN2,        llm_build_qwen2,       40 },
    { LLM_ARCH_QWEN2MOE,     llm_build_qwen2moe,    48 },
    { LLM_ARCH_PHI2,         llm_build_phi2,        40 },
    { LLM_ARCH_PHI3,         llm_build_phi3,        40 },
    { LLM_ARCH_PLAMO,        llm_build_plamo,       40 },
    { LLM_ARCH_CODESHELL,    llm_build_codeshell,   40 },
    { LLM_ARCH_ORION,        llm_build_orion,       40 },
    { LLM_ARCH_INTERNLM2,    llm_build_internlm2,   40 },
    { LLM_ARCH_MINICPM,      llm_build_minicpm,     40 },
    { LLM_ARCH_GEMMA,        llm_build_gemma,       40 },
    { LLM_ARCH_STARCODER2,   llm_build_starcoder2,  40 },
    { LLM_ARCH_MAMBA,        llm_build_mamba,       40 },
    { LLM_ARCH_XVERSE,       llm_build_xverse,      40 },
    { LLM_ARCH_COMMAND_R,    llm_build_command_r,   40 },
    { LLM_ARCH_DBRX,         llm_build_dbrx,        48 },
    { LLM_ARCH_OLMO,         llm_build_olmo,        40 },
    { LLM_ARCH_ARCTIC,       llm_build_arctic,      48 },
    { LLM_ARCH_DEEPSEEK2,    llm_build_deepseek2,   56 },
};

// inputs, the output head and their casts
constexpr int64_t k_outside_nodes = 32;
// a block's K and V cache and its control vector
constexpr int64_t k_block_leafs = 3;

const builder_row * row_of(int arch) {
    for (const builder_row & row : k_builders) {
        if (row.arch == arch) {
            return &row;
        }
    }
    return nullptr;
}

} // namespace

llm_builder_fn llm_builder_for(int arch) {
    const builder_row * row = row_of(arch);
    return row ? row->build : nullptr;
}

int64_t llm_graph_nodes_bound(const llama_model & model) {
    const builder_row * row = row_of(model.arch);
    if (!row) {
        return 0;
    }
    const llama_hparams & hp = model.hparams;
    const int64_t per_block = row->block_nodes + k_block_leafs + 2 * (int64_t) hp.n_expert_used;
    return k_outside_nodes + (int64_t) hp.n_layer * per_block + 2 * (int64_t) model.tensors_by_name.size();
}
