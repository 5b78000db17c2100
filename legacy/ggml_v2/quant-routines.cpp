// The block routines the non-product kernels use (gather, addition and copies of quantised rows),
// looked up under the layout switch when the kernel runs.
#include "ggml_v2-impl.h"

// The block tables are not part of this build yet: no quantised row can be converted.
ggml_v2_dequantize_row_q_t ggml_v2_dequantizer(enum ggml_v2_type) {
    GGML_V2_FAIL();
}

ggml_v2_quantize_row_q_t ggml_v2_quantizer(enum ggml_v2_type) {
    GGML_V2_FAIL();
}

enum ggml_v2_type ggml_v2_quantised_vec_dot_type(enum ggml_v2_type) {
    GGML_V2_FAIL();
}
