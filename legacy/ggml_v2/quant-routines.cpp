// The block routines the non-product kernels use (gather, addition and copies of quantised rows),
// looked up under the layout switch when the kernel runs.
#include "ggml_v2-impl.h"

ggml_v2_dequantize_row_q_t ggml_v2_dequantizer(enum ggml_v2_type type) {
    const ggml_v2_quantize_fns fns = ggml_v2_get_quantize_fns(type);
    GGML_V2_ASSERT(fns.dequantize_row_q != NULL);
    return fns.dequantize_row_q;
}

ggml_v2_quantize_row_q_t ggml_v2_quantizer(enum ggml_v2_type type) {
    const ggml_v2_quantize_fns fns = ggml_v2_get_quantize_fns(type);
    GGML_V2_ASSERT(fns.quantize_row_q != NULL);
    return fns.quantize_row_q;
}

// F32 for a type the active layout has no product for; the product itself then stops.
enum ggml_v2_type ggml_v2_quantised_vec_dot_type(enum ggml_v2_type type) { return ggml_v2_get_quantize_fns(type).vec_dot_type; }
