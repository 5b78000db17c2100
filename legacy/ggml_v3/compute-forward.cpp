// The dispatcher from a node's operation to its CPU kernel, for one phase of one node. Views and
// reshapes share their source's data and need nothing.
#include "ggml_v3-impl.h"

void ggml_v3_compute_forward(struct ggml_v3_compute_params * params, struct ggml_v3_tensor * tensor) {
    GGML_V3_ASSERT(params);
    GGML_V3_ASSERT(tensor->src[0] == NULL || tensor->src[0]->backend == GGML_V3_BACKEND_CPU);
    GGML_V3_ASSERT(tensor->src[1] == NULL || tensor->src[1]->backend == GGML_V3_BACKEND_CPU);

    switch (tensor->op) {
        case GGML_V3_OP_NONE:
        case GGML_V3_OP_RESHAPE:
        case GGML_V3_OP_VIEW:
        case GGML_V3_OP_PERMUTE:
        case GGML_V3_OP_TRANSPOSE:
            break;
        case GGML_V3_OP_COUNT:
            GGML_V3_FAIL();
        default:
            // An op of the table whose kernel this build lacks ends here; values past the table do nothing.
            GGML_V3_ASSERT(tensor->op > GGML_V3_OP_COUNT && "no CPU kernel for this op");
            break;
    }
}
