// The one-dimensional convolutions and flash attention of the v1 library are not built yet; no
// engine of this system builds such nodes. Their constructors and work-size planning exist, so
// a graph holding one stops here, clearly, when it is computed.
#include "ggml_v1-impl.h"

#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void refuse(const char * op) {
    fprintf(stderr, "ggml_v1: the %s kernel is not available in this build\n", op);
    abort();
}

} // namespace

void ggml_v1_compute_forward_conv_1d_1s(const struct ggml_v1_compute_params *, const struct ggml_v1_tensor *,
                                        const struct ggml_v1_tensor *, struct ggml_v1_tensor *) {
    refuse("CONV_1D_1S");
}

void ggml_v1_compute_forward_conv_1d_2s(const struct ggml_v1_compute_params *, const struct ggml_v1_tensor *,
                                        const struct ggml_v1_tensor *, struct ggml_v1_tensor *) {
    refuse("CONV_1D_2S");
}

void ggml_v1_compute_forward_flash_attn(const struct ggml_v1_compute_params *, const struct ggml_v1_tensor *,
                                        const struct ggml_v1_tensor *, const struct ggml_v1_tensor *, bool,
                                        struct ggml_v1_tensor *) {
    refuse("FLASH_ATTN");
}
