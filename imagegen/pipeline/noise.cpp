// Noise fill: a tensor's elements in flat order from one call of a generator.
#include "pipeline/rng.h"

#include "ggml.h"

void fill_tensor_randn(struct ggml_tensor * tensor, RNG & rng) {
    GGML_ASSERT(tensor->type == GGML_TYPE_F32);
    // One randn call per tensor keeps the counter generator's call count equal to the tensor count.
    const uint32_t           n      = (uint32_t) ggml_nelements(tensor);
    const std::vector<float> values = rng.randn(n);
    for (uint32_t k = 0; k < n; ++k) {
        ggml_set_f32_1d(tensor, k, values[k]);
    }
}
