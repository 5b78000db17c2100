// The autoencoder's own blocks: the residual block without time embedding and the single-head
// attention over all pixels of an image. Images are [W, H, C, N].
#pragma once

#include "module/layers.h"

class ResnetBlock : public UnaryBlock {
public:
    ResnetBlock(int64_t in_channels, int64_t out_channels);
    ggml_tensor * forward(ggml_context * ctx, ggml_tensor * x) override; // [W, H, in, N] -> [W, H, out, N]

protected:
    int64_t in_channels;
    int64_t out_channels;
};

class AttnBlock : public UnaryBlock {
public:
    explicit AttnBlock(int64_t in_channels);
    // Keeps the [W*H, W*H] score matrix of every image: callers bound W and H (tiles).
    ggml_tensor * forward(ggml_context * ctx, ggml_tensor * x) override;

protected:
    int64_t in_channels;
};
