// What the v3 GPU kernels' host tests share: the weight types with their device block records,
// random weight rows (every bit pattern of the codes, finite scales), the CPU library's
// dequantisation as the oracle, and the half-precision table a first context fills.
#pragma once

#include "../v3-test-context.h"

#include "cuda/v3-cuda-quants.cuh"
#include "ggml_v3-impl.h"
#include "test-names.h"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <random>
#include <vector>

namespace v3_cuda_test {

inline void fill_tables() {
    static const bool filled = [] {
        v3_make_context(1024);
        return true;
    }();
    (void) filled;
}

struct weight_type {
    const char * name;
    ggml_v3_type type;
    // The half-precision fields of a block (scale, minimum), by byte offset; -1 where absent.
    int          half_offsets[2];
};

// Every weight type the GPU path converts, in the order of the type enum.
TEST_ROW_NAME(weight_type, name)

#define V3_WEIGHT_TYPE(name, TYPE, block, f0, f1) \
    weight_type{name, TYPE, {(int) offsetof(v3_cuda::block, f0), f1}}
inline const std::vector<weight_type> & weight_types() {
    static const std::vector<weight_type> types = {
        V3_WEIGHT_TYPE("q4_0", GGML_V3_TYPE_Q4_0, block_q4_0, scale, -1),
        V3_WEIGHT_TYPE("q4_1", GGML_V3_TYPE_Q4_1, block_q4_1, scale, (int) offsetof(v3_cuda::block_q4_1, min)),
        V3_WEIGHT_TYPE("q5_0", GGML_V3_TYPE_Q5_0, block_q5_0, scale, -1),
        V3_WEIGHT_TYPE("q5_1", GGML_V3_TYPE_Q5_1, block_q5_1, scale, (int) offsetof(v3_cuda::block_q5_1, min)),
        V3_WEIGHT_TYPE("q8_0", GGML_V3_TYPE_Q8_0, block_q8_0, scale, -1),
        V3_WEIGHT_TYPE("q2_K", GGML_V3_TYPE_Q2_K, block_q2_K, scale, (int) offsetof(v3_cuda::block_q2_K, min_scale)),
        V3_WEIGHT_TYPE("q3_K", GGML_V3_TYPE_Q3_K, block_q3_K, scale, -1),
        V3_WEIGHT_TYPE("q4_K", GGML_V3_TYPE_Q4_K, block_q4_K, scale, (int) offsetof(v3_cuda::block_q4_K, min_scale)),
        V3_WEIGHT_TYPE("q5_K", GGML_V3_TYPE_Q5_K, block_q5_K, scale, (int) offsetof(v3_cuda::block_q5_K, min_scale)),
        V3_WEIGHT_TYPE("q6_K", GGML_V3_TYPE_Q6_K, block_q6_K, scale, -1),
        V3_WEIGHT_TYPE("iq2_xxs", GGML_V3_TYPE_IQ2_XXS, block_iq2_xxs, scale, -1),
        V3_WEIGHT_TYPE("iq2_xs", GGML_V3_TYPE_IQ2_XS, block_iq2_xs, scale, -1),
    };
    return types;
}
#undef V3_WEIGHT_TYPE

inline bool is_k_type(ggml_v3_type type) { return ggml_v3_blck_size(type) == QK_K; }

// n_blocks random blocks: random bytes, the half-precision fields set to finite values of either
// sign in [2^-10, 2^-2) so that products and sums stay well inside single precision.
inline std::vector<uint8_t> random_blocks(const weight_type & w, int n_blocks, uint32_t seed) {
    std::mt19937 rng(seed);
    const size_t bytes = ggml_v3_type_size(w.type);
    std::vector<uint8_t> x(bytes * n_blocks);
    for (uint8_t & b : x) {
        b = (uint8_t) rng();
    }
    std::uniform_real_distribution<float> mag(-10.0f, -2.0f);
    for (int i = 0; i < n_blocks; ++i) {
        for (int off : w.half_offsets) {
            if (off < 0) {
                continue;
            }
            const float v = std::exp2(mag(rng)) * (rng() & 1 ? -1.0f : 1.0f);
            const uint16_t h = v3_cuda::f2h(v);
            std::memcpy(&x[bytes * i + off], &h, sizeof(h));
        }
    }
    return x;
}

inline std::vector<float> dequantize_cpu(ggml_v3_type type, const void * x, int k) {
    std::vector<float> y(k);
    ggml_v3_internal_get_type_traits(type).to_float(x, y.data(), k);
    return y;
}

} // namespace v3_cuda_test
