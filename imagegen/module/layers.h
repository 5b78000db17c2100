// The leaf blocks every image network is assembled from: fully connected, 2-D convolution,
// convolution along dimension 1 (frames), layer and group normalisation. Parameters are "weight"
// and "bias"; matrices take the module's weight type, convolution kernels are F16, biases and
// normalisation weights F32. Shapes fastest first: images [W, H, C, N], tokens [dim, T, N].
#pragma once

#include "module/ggml-block.h"

#include <utility>

class Linear : public UnaryBlock {
public:
    Linear(int64_t in_features, int64_t out_features, bool bias = true);
    ggml_tensor * forward(ggml_context * ctx, ggml_tensor * x) override; // [in, ...] -> [out, ...]

protected:
    void init_params(ggml_context * ctx, ggml_type wtype) override;

    int64_t in_features;
    int64_t out_features;
    bool    bias;
};

class Conv2d : public UnaryBlock {
public:
    // Pairs are (height, width).
    Conv2d(int64_t in_channels, int64_t out_channels, std::pair<int, int> kernel_size, std::pair<int, int> stride = {1, 1},
           std::pair<int, int> padding = {0, 0}, std::pair<int, int> dilation = {1, 1}, bool bias = true);
    ggml_tensor * forward(ggml_context * ctx, ggml_tensor * x) override; // [W, H, in, N] -> [W', H', out, N]

protected:
    void init_params(ggml_context * ctx, ggml_type wtype) override;

    int64_t             in_channels;
    int64_t             out_channels;
    std::pair<int, int> kernel_size;
    std::pair<int, int> stride;
    std::pair<int, int> padding;
    std::pair<int, int> dilation;
    bool                bias;
};

// Convolution along dimension 1 only (frames), with a kernel of 1 across dimension 0 (pixels).
class Conv3dnx1x1 : public UnaryBlock {
public:
    Conv3dnx1x1(int64_t in_channels, int64_t out_channels, int64_t kernel_size, int64_t stride = 1, int64_t padding = 0,
                int64_t dilation = 1, bool bias = true);
    ggml_tensor * forward(ggml_context * ctx, ggml_tensor * x) override; // [P, T, in, N] -> [P, T', out, N]

protected:
    void init_params(ggml_context * ctx, ggml_type wtype) override;

    int64_t in_channels;
    int64_t out_channels;
    int64_t kernel_size;
    int64_t stride;
    int64_t padding;
    int64_t dilation;
    bool    bias;
};

class LayerNorm : public UnaryBlock {
public:
    LayerNorm(int64_t normalized_shape, float eps = 1e-05f, bool elementwise_affine = true, bool bias = true);
    ggml_tensor * forward(ggml_context * ctx, ggml_tensor * x) override; // over dimension 0

protected:
    void init_params(ggml_context * ctx, ggml_type wtype) override;

    int64_t normalized_shape;
    float   eps;
    bool    elementwise_affine;
    bool    bias;
};

// Normalises over groups of channels: x is [W, H, C, N] or [C, N]. The tensor library applies its
// own fixed epsilon; eps is kept for the record.
class GroupNorm : public GGMLBlock {
public:
    GroupNorm(int64_t num_groups, int64_t num_channels, float eps = 1e-05f, bool affine = true);
    ggml_tensor * forward(ggml_context * ctx, ggml_tensor * x);

protected:
    void init_params(ggml_context * ctx, ggml_type wtype) override;

    int64_t num_groups;
    int64_t num_channels;
    float   eps;
    bool    affine;
};

class GroupNorm32 : public GroupNorm {
public:
    explicit GroupNorm32(int64_t num_channels) : GroupNorm(32, num_channels, 1e-06f) {}
};
