// Architecture code -> weight table. Architectures whose table is not built yet have none and are
// refused by llm_load_tensors with a message that names them.
#include "weights/weight-tables.h"

namespace {

struct arch_weights {
    llm_arch                arch;
    llama_create_weights_fn create;
};

const arch_weights weight_tables[] = {
    { LLM_ARCH_LLAMA,   llama_create_weights_llama },
    { LLM_ARCH_REFACT,  llama_create_weights_llama },
    { LLM_ARCH_MINICPM, llama_create_weights_llama },
};

} // namespace

llama_create_weights_fn llama_weights_of_arch(llm_arch arch) {
    for (const arch_weights & w : weight_tables) {
        if (w.arch == arch) {
            return w.create;
        }
    }
    return nullptr;
}
