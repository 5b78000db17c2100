// libFuzzer target for the float rows of the type traits: the input's bytes as floats go through
// the F16 and BF16 rows' from_float, from_float_reference and to_float and every float row's
// vec_dot, all called through the table's pointers as the kernels call them. The round trip must
// give the scalar conversions' values; the routines are instrumented, so a routine whose own type
// is not the table's signature stops the run.
#include "ggml.h"

#include <stdint.h>
#include <string.h>
#include <vector>

namespace {

void check(bool cond) {
    if (!cond) {
        __builtin_trap();
    }
}

bool same_value(float a, float b) {
    return (a != a && b != b) || memcmp(&a, &b, sizeof a) == 0;
}

// The scalar round trips the rows must match.
float via_f16(float x) {
    return ggml_fp16_to_fp32(ggml_fp32_to_fp16(x));
}

float via_bf16(float x) {
    return ggml_bf16_to_fp32(ggml_fp32_to_bf16(x));
}

volatile float g_sink;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    const size_t      n = size / sizeof(float);
    std::vector<float> x(n), back(n);
    if (n > 0) {
        memcpy(x.data(), data, n * sizeof(float));
    }
    struct row {
        ggml_type type;
        float (*scalar)(float);
    };
    for (const row r : {row{GGML_TYPE_F16, via_f16}, row{GGML_TYPE_BF16, via_bf16}}) {
        const ggml_type_traits_t t = ggml_internal_get_type_traits(r.type);
        std::vector<uint16_t>    packed(n), packed_ref(n);
        t.from_float(x.data(), packed.data(), (int64_t) n);
        t.from_float_reference(x.data(), packed_ref.data(), (int64_t) n);
        check(packed == packed_ref);
        t.to_float(packed.data(), back.data(), (int64_t) n);
        for (size_t i = 0; i < n; ++i) {
            check(same_value(back[i], r.scalar(x[i])));
        }
        float s = 0.0f;
        t.vec_dot((int) n, &s, 0, packed.data(), 0, packed.data(), 0, 1);
        g_sink = s;
    }
    float s = 0.0f;
    ggml_internal_get_type_traits(GGML_TYPE_F32).vec_dot((int) n, &s, 0, x.data(), 0, x.data(), 0, 1);
    g_sink = s;
    return 0;
}
