// Which builder makes the graph of each architecture. An architecture without a row has no
// graph here yet: its contexts are refused when the worst-case graph is built, by name.
#include "graph/arch/llm-builders.h"

#include "arch/llama-arch.h"

namespace {

struct builder_row {
    llm_arch       arch;
    llm_builder_fn build;
};

constexpr builder_row k_builders[] = {
    { LLM_ARCH_LLAMA,     llm_build_llama     },
    { LLM_ARCH_BAICHUAN,  llm_build_baichuan  },
    { LLM_ARCH_QWEN2,     llm_build_qwen2     },
    { LLM_ARCH_ORION,     llm_build_orion     },
    { LLM_ARCH_INTERNLM2, llm_build_internlm2 },
    { LLM_ARCH_MINICPM,   llm_build_minicpm   },
    { LLM_ARCH_GEMMA,     llm_build_gemma     },
    { LLM_ARCH_XVERSE,    llm_build_xverse    },
};

} // namespace

llm_builder_fn llm_builder_for(int arch) {
    for (const builder_row & row : k_builders) {
        if (row.arch == arch) {
            return row.build;
        }
    }
    return nullptr;
}

bool llama_arch_has_builder(int arch) {
    return llm_builder_for(arch) != nullptr;
}
