// The video forms of the denoising and decoding blocks. N = T * B images are the T frames of B
// videos; each block runs its image form frame by frame, mixes across frames with a temporal layer
// and blends the two with alpha = sigmoid(mix_factor). The blend factor is read from the loaded
// weights while the graph is built. Also the factories that pick the video forms for SVD.
#pragma once

#include "model/sd-version.h"
#include "networks/transformer-blocks.h"
#include "networks/unet-blocks.h"
#include "networks/vae-blocks.h"

#include <memory>

// Holds the learned blend factor "mix_factor" (F32 [1]).
class AlphaBlender : public GGMLBlock {
public:
    float get_alpha() const; // sigmoid of the stored factor (F32 or F16)

protected:
    void init_params(ggml_context * ctx, ggml_type wtype) override;
};

class VideoResBlock : public ResBlock {
public:
    VideoResBlock(int64_t channels, int64_t emb_channels, int64_t out_channels);
    using ResBlock::forward;
    // x [W, H, C, T*B], emb [E, T*B] -> [W, H, C', T*B]
    ggml_tensor * forward(ggml_context * ctx, ggml_tensor * x, ggml_tensor * emb, int num_video_frames);
};

class SpatialVideoTransformer : public SpatialTransformer {
public:
    SpatialVideoTransformer(int64_t in_channels, int64_t n_head, int64_t d_head, int64_t depth, int64_t context_dim);
    using SpatialTransformer::forward;
    // x [W, H, C, T] (one video: N must equal timesteps, the frame count), context [D, n_ctx, T].
    ggml_tensor * forward(ggml_context * ctx, ggml_tensor * x, ggml_tensor * context, int timesteps);

protected:
    int max_period = 10000;
};

// The decoder's residual block with a temporal residual block over the frames of one video.
class VideoResnetBlock : public ResnetBlock {
public:
    VideoResnetBlock(int64_t in_channels, int64_t out_channels, int video_kernel_size);
    ggml_tensor * forward(ggml_context * ctx, ggml_tensor * x) override; // x [W, H, in, T]

protected:
    void init_params(ggml_context * ctx, ggml_type wtype) override;
};

// A 2-D convolution followed by a convolution over the frames of one video ("time_mix_conv").
class AE3DConv : public Conv2d {
public:
    AE3DConv(int64_t in_channels, int64_t out_channels, std::pair<int, int> kernel_size, int video_kernel_size = 3,
             std::pair<int, int> stride = {1, 1}, std::pair<int, int> padding = {0, 0});
    ggml_tensor * forward(ggml_context * ctx, ggml_tensor * x) override; // x [W, H, in, T]
};

// The UNet's residual block and attention layer: video forms for SVD, image forms otherwise.
std::shared_ptr<GGMLBlock> make_resblock(SDVersion version, int64_t channels, int64_t emb_channels, int64_t out_channels);
std::shared_ptr<GGMLBlock> make_attention_layer(SDVersion version, int64_t in_channels, int64_t n_head, int64_t d_head,
                                                int64_t depth, int64_t context_dim);
