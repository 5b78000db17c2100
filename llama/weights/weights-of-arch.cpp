// Architecture code -> weight table. Architectures whose table is not built yet have none and are
// refused by llm_load_tensors with a message that names them.
#include "weights/weights-of-arch.h"

namespace {

// Pairs one architecture with the function that creates its weights. Several entries may hold the
// same function, which then has to tell its architectures apart through the builder.
struct arch_weights {
    llm_arch                arch;
    llama_create_weights_fn create;
};

// The table is searched by its arch field and not indexed by the enum value, so entries can be
// grouped by family in any order. Each architecture should appear once, since a second entry for
// it would never be reached.
const arch_weights weight_tables[] = {
    { LLM_ARCH_LLAMA,   llama_create_weights_llama },
    { LLM_ARCH_REFACT,  llama_create_weights_llama },
    { LLM_ARCH_MINICPM, llama_create_weights_llama },

    { LLM_ARCH_FALCON,    llama_create_weights_gpt2_family },
    { LLM_ARCH_GPT2,      llama_create_weights_gpt2_family },
    { LLM_ARCH_GPTNEOX,   llama_create_weights_gpt2_family },
    { LLM_ARCH_MPT,       llama_create_weights_gpt2_family },
    { LLM_ARCH_STARCODER, llama_create_weights_gpt2_family },
    { LLM_ARCH_BLOOM,     llama_create_weights_gpt2_family },

    { LLM_ARCH_BAICHUAN, llama_create_weights_gated_ffn },
    { LLM_ARCH_STABLELM, llama_create_weights_gated_ffn },
    { LLM_ARCH_QWEN,     llama_create_weights_gated_ffn },
    { LLM_ARCH_QWEN2,    llama_create_weights_gated_ffn },

    { LLM_ARCH_BERT,         llama_create_weights_bert_family },
    { LLM_ARCH_NOMIC_BERT,   llama_create_weights_bert_family },
    { LLM_ARCH_JINA_BERT_V2, llama_create_weights_bert_family },

    { LLM_ARCH_GROK,     llama_create_weights_grok },
    { LLM_ARCH_QWEN2MOE, llama_create_weights_qwen2moe },

    { LLM_ARCH_PLAMO,      llama_create_weights_decoder },
    { LLM_ARCH_ORION,      llama_create_weights_decoder },
    { LLM_ARCH_INTERNLM2,  llama_create_weights_decoder },
    { LLM_ARCH_GEMMA,      llama_create_weights_decoder },
    { LLM_ARCH_STARCODER2, llama_create_weights_decoder },
    { LLM_ARCH_XVERSE,     llama_create_weights_decoder },
    { LLM_ARCH_COMMAND_R,  llama_create_weights_decoder },
    { LLM_ARCH_OLMO,       llama_create_weights_decoder },

    { LLM_ARCH_PHI2,      llama_create_weights_phi2 },
    { LLM_ARCH_PHI3,      llama_create_weights_phi3 },
    { LLM_ARCH_CODESHELL, llama_create_weights_codeshell },

    { LLM_ARCH_MAMBA,     llama_create_weights_mamba },
    { LLM_ARCH_DBRX,      llama_create_weights_dbrx },
    { LLM_ARCH_ARCTIC,    llama_create_weights_arctic },
    { LLM_ARCH_DEEPSEEK2, llama_create_weights_deepseek2 },
};

} // namespace

// Returns the function without calling it, so a lookup creates no tensors. LLM_ARCH_QWEN2, for
// example, yields llama_create_weights_gated_ffn, the same pointer as LLM_ARCH_QWEN.
llama_create_weights_fn llama_weights_of_arch(llm_arch arch) {
    for (const arch_weights & w : weight_tables) {
        if (w.arch == arch) {
            return w.create;
        }
    }
    // An architecture without an entry ends up here. The caller must test for null before calling
    // the result, because a call through a null function pointer is undefined behaviour.
    return nullptr;
}
