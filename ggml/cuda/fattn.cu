// FLASH_ATTN_EXT: the choice of fattn.cuh turned into a call of the chosen instance. The vector
// and tensor-core instances are compiled in template-instances/, one group per source.
#include "fattn.cuh"

#include "fattn-common.cuh"
#include "fattn-tile.cuh"
#include "fattn-vec-f16.cuh"
#include "fattn-vec-f32.cuh"
#include "fattn-wmma-f16.cuh"

extern DECL_FATTN_WMMA_F16_CASE(64, 16, float);
extern DECL_FATTN_WMMA_F16_CASE(80, 16, float);
extern DECL_FATTN_WMMA_F16_CASE(96, 16, float);
extern DECL_FATTN_WMMA_F16_CASE(112, 16, float);
extern DECL_FATTN_WMMA_F16_CASE(128, 16, float);
extern DECL_FATTN_WMMA_F16_CASE(256, 16, float);
extern DECL_FATTN_WMMA_F16_CASE(64, 32, float);
extern DECL_FATTN_WMMA_F16_CASE(80, 32, float);
extern DECL_FATTN_WMMA_F16_CASE(96, 32, float);
extern DECL_FATTN_WMMA_F16_CASE(112, 32, float);
extern DECL_FATTN_WMMA_F16_CASE(128, 32, float);
extern DECL_FATTN_WMMA_F16_CASE(64, 8, half);
extern DECL_FATTN_WMMA_F16_CASE(96, 8, half);
extern DECL_FATTN_WMMA_F16_CASE(128, 8, half);
extern DECL_FATTN_WMMA_F16_CASE(256, 8, half);
extern DECL_FATTN_WMMA_F16_CASE(64, 16, half);
extern DECL_FATTN_WMMA_F16_CASE(80, 16, half);
extern DECL_FATTN_WMMA_F16_CASE(96, 16, half);
extern DECL_FATTN_WMMA_F16_CASE(112, 16, half);
extern DECL_FATTN_WMMA_F16_CASE(128, 16, half);
extern DECL_FATTN_WMMA_F16_CASE(256, 16, half);
extern DECL_FATTN_WMMA_F16_CASE(64, 32, half);
extern DECL_FATTN_WMMA_F16_CASE(80, 32, half);
extern DECL_FATTN_WMMA_F16_CASE(96, 32, half);
extern DECL_FATTN_WMMA_F16_CASE(112, 32, half);
extern DECL_FATTN_WMMA_F16_CASE(128, 32, half);
extern DECL_FATTN_WMMA_F16_CASE(256, 32, half);

template <typename T>
static void flash_attn_ext_vec(ggml_backend_cuda_context & ctx, ggml_tensor * dst, const fattn_choice & c) {
    const ggml_type K = dst->src[1]->type;
    constexpr bool f16 = std::is_same<T, half>::value;
    auto run = [&](auto d, auto k, auto v) {
        constexpr int D = decltype(d)::value;
        constexpr ggml_type type_K = decltype(k)::value;
        constexpr ggml_type type_V = decltype(v)::value;
        if (f16) {
            ggml_cuda_flash_attn_ext_vec_f16_case<D, type_K, type_V>(ctx, dst);
        } else {
            ggml_cuda_flash_attn_ext_vec_f32_case<D, type_K, type_V>(ctx, dst);
        }
    };
    using f16_t  = std::integral_constant<ggml_type, GGML_TYPE_F16>;
    using q4_0_t = std::integral_constant<ggml_type, GGML_TYPE_Q4_0>;
    using q8_0_t = std::integral_constant<ggml_type, GGML_TYPE_Q8_0>;
    // fattn_report_missing has stopped every other pair.
    switch (c.D) {
        case 64:  run(std::integral_constant<int, 64>(), f16_t(), f16_t()); break;
        case 256: run(std::integral_constant<int, 256>(), f16_t(), f16_t()); break;
        default:
            if (K == GGML_TYPE_Q4_0) {
                run(std::integral_constant<int, 128>(), q4_0_t(), q4_0_t());
            } else if (K == GGML_TYPE_Q8_0) {
                run(std::integral_constant<int, 128>(), q8_0_t(), q8_0_t());
            } else {
                run(std::integral_constant<int, 128>(), f16_t(), f16_t());
            }
            break;
    }
}

// Head sizes of the tensor-core table: 8 columns lack 80 and 112, 32 columns with float
// accumulation lack 256. The choice has stopped every head size without an instance.
template <int cols, typename KQ_acc_t>
static void flash_attn_ext_wmma(ggml_backend_cuda_context & ctx, ggml_tensor * dst, int D) {
    constexpr bool has_80_112 = cols != 8;
    constexpr bool has_256 = !(cols == 32 && std::is_same<KQ_acc_t, float>::value);
    if (D == 64) {
        ggml_cuda_flash_attn_ext_wmma_f16_case<64, cols, KQ_acc_t>(ctx, dst);
    } else if (D == 96) {
        ggml_cuda_flash_attn_ext_wmma_f16_case<96, cols, KQ_acc_t>(ctx, dst);
    } else if (D == 128) {
        ggml_cuda_flash_attn_ext_wmma_f16_case<128, cols, KQ_acc_t>(ctx, dst);
    } else if constexpr (has_80_112) {
        if (D == 80) {
            ggml_cuda_flash_attn_ext_wmma_f16_case<80, cols, KQ_acc_t>(ctx, dst);
        } else if (D == 112) {
            ggml_cuda_flash_attn_ext_wmma_f16_case<112, cols, KQ_acc_t>(ctx, dst);
        } else if constexpr (has_256) {
            GGML_ASSERT(D == 256);
            ggml_cuda_flash_attn_ext_wmma_f16_case<256, cols, KQ_acc_t>(ctx, dst);
        } else {
            GGML_ASSERT(false);
        }
    } else {
        GGML_ASSERT(D == 256);
        ggml_cuda_flash_attn_ext_wmma_f16_case<256, cols, KQ_acc_t>(ctx, dst);
    }
}

void ggml_cuda_flash_attn_ext(ggml_backend_cuda_context & ctx, ggml_tensor * dst) {
    ggml_cuda_set_device(ctx.device);
    const ggml_tensor * Q = dst->src[0];
    const ggml_tensor * K = dst->src[1];
    const ggml_tensor * V = dst->src[2];
    const int id = ggml_cuda_get_device();

    fattn_problem p;
    p.cc = ggml_cuda_info().devices[id].cc;
    p.nsm = ggml_cuda_info().devices[id].nsm;
    p.D = (int) Q->ne[0];
    p.type_K = K->type;
    p.type_V = V->type;
    p.n_queries = (int) Q->ne[1];
    p.n_head = (int) Q->ne[2];
    p.n_seq = (int) Q->ne[3];
    p.prec_default = dst->op_params[2] == GGML_PREC_DEFAULT;

    const fattn_choice c = fattn_choose(p);
    fattn_report_missing(c);
    switch (c.family) {
        case FATTN_VEC_F16:  flash_attn_ext_vec<half>(ctx, dst, c); break;
        case FATTN_VEC_F32:  flash_attn_ext_vec<float>(ctx, dst, c); break;
        case FATTN_TILE_F16: ggml_cuda_flash_attn_ext_tile_f16(ctx, dst); break;
        case FATTN_TILE_F32: ggml_cuda_flash_attn_ext_tile_f32(ctx, dst); break;
        case FATTN_WMMA_F16:
            if (c.kq_acc_f16) {
                if (c.cols_per_block == 8) {
                    flash_attn_ext_wmma<8, half>(ctx, dst, c.D);
                } else if (c.cols_per_block == 16) {
                    flash_attn_ext_wmma<16, half>(ctx, dst, c.D);
                } else {
                    flash_attn_ext_wmma<32, half>(ctx, dst, c.D);
                }
            } else if (c.cols_per_block == 16) {
                flash_attn_ext_wmma<16, float>(ctx, dst, c.D);
            } else {
                flash_attn_ext_wmma<32, float>(ctx, dst, c.D);
            }
            break;
    }
}
