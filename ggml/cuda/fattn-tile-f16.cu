// The tile kernel with half-precision tiles: batches of more than 8 queries on devices with fast
// half arithmetic but without tensor cores.
#include "fattn-tile.cuh"

void ggml_cuda_flash_attn_ext_tile_f16(ggml_backend_cuda_context & ctx, ggml_tensor * dst) {
    const int32_t precision = dst->op_params[2];
    GGML_ASSERT(precision == GGML_PREC_DEFAULT);
    flash_attn_tile_launch<half>(ctx, dst);
}
