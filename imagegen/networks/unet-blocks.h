// The convolutional blocks of the denoising networks: the time-conditioned residual block (image
// form, and the frame-axis form the video blocks use), and the 2x up- and down-sampling blocks the
// UNet, ControlNet and VAE share. Images are [W, H, C, N]; the frame form takes [P, T, C, B]
// (pixels, frames, channels, videos) and convolves along T only.
#pragma once

#include "module/layers.h"

#include <utility>

class ResBlock : public GGMLBlock {
public:
    // kernel_size is (height, width); dims 3 convolves along frames with kernel_size.first.
    // swap_emb_dims: the projected embedding [C', T, B] is added as [1, T, C', B] (frames of one
    // video on dimension 1). skip_t_emb: no embedding layer; forward then takes no emb.
    ResBlock(int64_t channels, int64_t emb_channels, int64_t out_channels, std::pair<int, int> kernel_size = {3, 3},
             int dims = 2, bool swap_emb_dims = false, bool skip_t_emb = false);

    // x [W, H, channels, N] (dims 3: [P, T, channels, B]), emb [emb_channels, N] (dims 3:
    // [emb_channels, T, B]) or null with skip_t_emb -> [W, H, out_channels, N].
    virtual ggml_tensor * forward(ggml_context * ctx, ggml_tensor * x, ggml_tensor * emb);

protected:
    int64_t             channels;
    int64_t             emb_channels;
    int64_t             out_channels;
    std::pair<int, int> kernel_size;
    int                 dims;
    bool                skip_t_emb;
    bool                swap_emb_dims;
};

// Nearest-neighbour doubling, then a 3x3 convolution ("conv").
class UpSampleBlock : public GGMLBlock {
public:
    UpSampleBlock(int channels, int out_channels);
    ggml_tensor * forward(ggml_context * ctx, ggml_tensor * x); // [W, H, C, N] -> [2W, 2H, out, N]

protected:
    int channels;
    int out_channels;
};

// A 3x3 stride-2 convolution: "op" with padding 1, or (vae_downsample) "conv" without padding after
// one zero column on the right and one zero row at the bottom.
class DownSampleBlock : public GGMLBlock {
public:
    DownSampleBlock(int channels, int out_channels, bool vae_downsample = false);
    ggml_tensor * forward(ggml_context * ctx, ggml_tensor * x);

protected:
    int  channels;
    int  out_channels;
    bool vae_downsample;
};
