// What the v3 block-format tests share: the half-precision table filled by a first context, seeded
// random rows, and one row per block format with its routines.
#pragma once

#include "ggml_v3-impl.h"
#include "quants/blocks.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace v3_quants_test {

// The first context of the process fills the half-precision table the routines read.
inline void fill_tables() {
    static const bool filled = [] {
        ggml_v3_context * ctx = ggml_v3_init({ 1024, nullptr, false });
        ggml_v3_free(ctx);
        return true;
    }();
    (void) filled;
}

class QuantsTest : public testing::Test {
protected:
    void SetUp() override { fill_tables(); }
};

// Values in [-scale, scale) with an occasional outlier, so blocks differ in range.
inline std::vector<float> random_row(size_t n, uint32_t seed, float scale = 1.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-scale, scale);
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i) {
        x[i] = u(rng) * (i % 37 == 5 ? 4.0f : 1.0f);
    }
    return x;
}

using quantize_fn = void (*)(const float *, void *, int);
using dequantize_fn = void (*)(const void *, float *, int);
using dot_fn = void (*)(int, float *, const void *, const void *);
using dot_ref_fn = float (*)(int, const void *, const void *);

// One block format as the kernels reach it: its traits row, with the scalar reference of its dot.
struct format_row {
    const char * name;
    ggml_v3_type type;
    dot_ref_fn dot_ref;
    // Largest |x - dequantised| over the row relative to max |x|: half a step of the 32-value
    // formats (their range over their levels, plus half-precision scales), measured bounds with a
    // margin for the searched K-quant scales.
    float round_trip_tolerance;

    int qk() const { return ggml_v3_blck_size(type); }
    size_t block_bytes() const { return ggml_v3_type_size(type); }
    ggml_v3_type_traits_t traits() const { return ggml_v3_internal_get_type_traits(type); }
    ggml_v3_type_traits_t partner() const { return ggml_v3_internal_get_type_traits(traits().vec_dot_type); }
};

TEST_ROW_NAME(format_row, name)

inline std::vector<format_row> formats() {
    using namespace ggml_v3;
    return {
        { "q4_0", GGML_V3_TYPE_Q4_0, vec_dot_q4_0_q8_0_ref, 0.065f }, { "q4_1", GGML_V3_TYPE_Q4_1, vec_dot_q4_1_q8_1_ref, 0.07f },
        { "q5_0", GGML_V3_TYPE_Q5_0, vec_dot_q5_0_q8_0_ref, 0.033f }, { "q5_1", GGML_V3_TYPE_Q5_1, vec_dot_q5_1_q8_1_ref, 0.034f },
        { "q8_0", GGML_V3_TYPE_Q8_0, vec_dot_q8_0_q8_0_ref, 0.0042f }, { "q2_K", GGML_V3_TYPE_Q2_K, vec_dot_q2_K_q8_K_ref, 0.25f },
        { "q3_K", GGML_V3_TYPE_Q3_K, vec_dot_q3_K_q8_K_ref, 0.15f },   { "q4_K", GGML_V3_TYPE_Q4_K, vec_dot_q4_K_q8_K_ref, 0.05f },
        { "q5_K", GGML_V3_TYPE_Q5_K, vec_dot_q5_K_q8_K_ref, 0.025f },  { "q6_K", GGML_V3_TYPE_Q6_K, vec_dot_q6_K_q8_K_ref, 0.02f },
    };
}

} // namespace v3_quants_test
