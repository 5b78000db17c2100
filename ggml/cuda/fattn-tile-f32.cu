// The tile kernel with single-precision tiles: batches of more than 8 queries on devices without
// fast half arithmetic, and single-precision requests on devices without tensor cores.
#include "fattn-tile.cuh"

void ggml_cuda_flash_attn_ext_tile_f32(ggml_backend_cuda_context & ctx, ggml_tensor * dst) {
    flash_attn_tile_launch<float>(ctx, dst);
}
