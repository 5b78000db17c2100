// The leaf blocks (see layers.h).
#include "module/layers.h"

namespace {

// Columns of up to this many bytes stay in single precision.
constexpr size_t kF32ColumnBytes = (size_t) 1 << 30;

// kernel F16 [KW, KH, IC, OC], x [W, H, IC, N] -> [OW, OH, OC, N]. The patch columns stay in single
// precision where they fit kF32ColumnBytes, so the product is kernel x columns: the tiled F16 x F32
// path, far faster than the F16 x F16 row dot products the library's own convolution takes (and
// the activations are not rounded to F16). Larger columns take that path at half the memory.
ggml_tensor * conv_2d(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * x, int s0, int s1, int p0, int p1, int d0,
                      int d1) {
    const int64_t K  = kernel->ne[0] * kernel->ne[1] * kernel->ne[2], OC = kernel->ne[3];
    const int64_t OW = (x->ne[0] + 2 * p0 - d0 * (kernel->ne[0] - 1) - 1) / s0 + 1;
    const int64_t OH = (x->ne[1] + 2 * p1 - d1 * (kernel->ne[1] - 1) - 1) / s1 + 1;
    const int64_t N  = x->ne[3];
    if ((size_t) (K * OW * OH * N) * sizeof(float) > kF32ColumnBytes) {
        return ggml_conv_2d(ctx, kernel, x, s0, s1, p0, p1, d0, d1);
    }
    ggml_tensor * cols = ggml_im2col(ctx, kernel, x, s0, s1, p0, p1, d0, d1, true, GGML_TYPE_F32); // [K, OW, OH, N]
    ggml_tensor * y    = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, kernel, K, OC), ggml_reshape_2d(ctx, cols, K, OW * OH * N));
    y                  = ggml_reshape_3d(ctx, y, OC, OW * OH, N);
    y                  = ggml_cont(ctx, ggml_permute(ctx, y, 1, 0, 2, 3)); // [OW * OH, OC, N]
    return ggml_reshape_4d(ctx, y, OW, OH, OC, N);
}

ggml_tensor * add_channel_bias(ggml_context * ctx, ggml_tensor * y, ggml_tensor * bias, int64_t channels) {
    return bias == nullptr ? y : ggml_add(ctx, y, ggml_reshape_4d(ctx, bias, 1, 1, channels, 1));
}

} // namespace

Linear::Linear(int64_t in_features, int64_t out_features, bool bias)
    : in_features(in_features), out_features(out_features), bias(bias) {}

void Linear::init_params(ggml_context * ctx, ggml_type wtype) {
    params["weight"] = ggml_new_tensor_2d(ctx, wtype, in_features, out_features);
    if (bias) {
        params["bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, out_features);
    }
}

ggml_tensor * Linear::forward(ggml_context * ctx, ggml_tensor * x) {
    ggml_tensor * y = ggml_mul_mat(ctx, param("weight"), x);
    ggml_tensor * b = bias ? param("bias") : nullptr;
    return b != nullptr ? ggml_add(ctx, y, b) : y;
}

Conv2d::Conv2d(int64_t in_channels, int64_t out_channels, std::pair<int, int> kernel_size, std::pair<int, int> stride,
               std::pair<int, int> padding, std::pair<int, int> dilation, bool bias)
    : in_channels(in_channels), out_channels(out_channels), kernel_size(kernel_size), stride(stride), padding(padding),
      dilation(dilation), bias(bias) {}

void Conv2d::init_params(ggml_context * ctx, ggml_type /*wtype*/) {
    params["weight"] = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, kernel_size.second, kernel_size.first, in_channels, out_channels);
    if (bias) {
        params["bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, out_channels);
    }
}

ggml_tensor * Conv2d::forward(ggml_context * ctx, ggml_tensor * x) {
    // The tensor library takes the width values first; the block keeps height first.
    ggml_tensor * y = conv_2d(ctx, param("weight"), x, stride.second, stride.first, padding.second, padding.first,
                              dilation.second, dilation.first);
    return add_channel_bias(ctx, y, bias ? param("bias") : nullptr, out_channels);
}

Conv3dnx1x1::Conv3dnx1x1(int64_t in_channels, int64_t out_channels, int64_t kernel_size, int64_t stride, int64_t padding,
                         int64_t dilation, bool bias)
    : in_channels(in_channels), out_channels(out_channels), kernel_size(kernel_size), stride(stride), padding(padding),
      dilation(dilation), bias(bias) {}

void Conv3dnx1x1::init_params(ggml_context * ctx, ggml_type /*wtype*/) {
    params["weight"] = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, 1, kernel_size, in_channels, out_channels);
    if (bias) {
        params["bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, out_channels);
    }
}

ggml_tensor * Conv3dnx1x1::forward(ggml_context * ctx, ggml_tensor * x) {
    ggml_tensor * y = conv_2d(ctx, param("weight"), x, 1, (int) stride, 0, (int) padding, 1, (int) dilation);
    return add_channel_bias(ctx, y, bias ? param("bias") : nullptr, out_channels);
}

LayerNorm::LayerNorm(int64_t normalized_shape, float eps, bool elementwise_affine, bool bias)
    : normalized_shape(normalized_shape), eps(eps), elementwise_affine(elementwise_affine), bias(bias) {}

void LayerNorm::init_params(ggml_context * ctx, ggml_type /*wtype*/) {
    if (elementwise_affine) {
        params["weight"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, normalized_shape);
        if (bias) {
            params["bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, normalized_shape);
        }
    }
}

ggml_tensor * LayerNorm::forward(ggml_context * ctx, ggml_tensor * x) {
    ggml_tensor * y = ggml_norm(ctx, x, eps);
    ggml_tensor * w = param("weight");
    if (elementwise_affine && w != nullptr) {
        y               = ggml_mul(ctx, y, w);
        ggml_tensor * b = param("bias");
        if (b != nullptr) {
            y = ggml_add(ctx, y, b);
        }
    }
    return y;
}

GroupNorm::GroupNorm(int64_t num_groups, int64_t num_channels, float eps, bool affine)
    : num_groups(num_groups), num_channels(num_channels), eps(eps), affine(affine) {}

void GroupNorm::init_params(ggml_context * ctx, ggml_type /*wtype*/) {
    if (affine) {
        params["weight"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, num_channels);
        params["bias"]   = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, num_channels);
    }
}

ggml_tensor * GroupNorm::forward(ggml_context * ctx, ggml_tensor * x) {
    // The library groups dimension 2: rows of channels [C, N] go in as N images of one pixel, so
    // each sample's groups are normalised on their own.
    const bool    rows = ggml_n_dims(x) <= 2 && x->ne[0] == num_channels;
    ggml_tensor * y    = rows ? ggml_reshape_4d(ctx, ggml_is_contiguous(x) ? x : ggml_cont(ctx, x), 1, 1, x->ne[0], x->ne[1]) : x;
    y                  = ggml_group_norm(ctx, y, (int) num_groups);
    if (rows) {
        y = ggml_reshape_2d(ctx, y, x->ne[0], x->ne[1]);
    }
    if (!affine) {
        return y;
    }
    ggml_tensor * w = param("weight");
    ggml_tensor * b = param("bias");
    if (ggml_n_dims(x) > 2 && w != nullptr && b != nullptr) {
        w = ggml_reshape_4d(ctx, w, 1, 1, w->ne[0], 1);
        b = ggml_reshape_4d(ctx, b, 1, 1, b->ne[0], 1);
    }
    return w != nullptr && b != nullptr ? ggml_add(ctx, ggml_mul(ctx, y, w), b) : y;
}
