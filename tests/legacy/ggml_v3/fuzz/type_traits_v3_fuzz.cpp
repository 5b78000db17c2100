// libFuzzer target for the v3 library's F16 row of the type traits: the input's bytes as floats go
// through its from_float, from_float_reference and to_float, called through the table's pointers
// as the kernels call them, and must give the scalar conversions' values. The conversions are
// instrumented, so one whose own type is not the table's signature stops the run.
#include "ggml_v3.h"

#include <stdint.h>
#include <string.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    // The first context fills the half-precision table; it is kept for the whole run.
    static ggml_v3_context * ctx = ggml_v3_init({1024, nullptr, true});
    (void) ctx;
    const size_t       n = size / sizeof(float);
    std::vector<float> x(n), back(n);
    if (n > 0) {
        memcpy(x.data(), data, n * sizeof(float));
    }
    const ggml_v3_type_traits_t t = ggml_v3_internal_get_type_traits(GGML_V3_TYPE_F16);
    std::vector<ggml_v3_fp16_t> packed(n), packed_ref(n);
    t.from_float(x.data(), packed.data(), (int) n);
    t.from_float_reference(x.data(), packed_ref.data(), (int) n);
    t.to_float(packed.data(), back.data(), (int) n);
    for (size_t i = 0; i < n; ++i) {
        const float want = ggml_v3_fp16_to_fp32(ggml_v3_fp32_to_fp16(x[i]));
        if (packed[i] != packed_ref[i] || (memcmp(&back[i], &want, sizeof want) != 0 && !(want != want && back[i] != back[i]))) {
            __builtin_trap();
        }
    }
    return 0;
}
