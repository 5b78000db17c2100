// The residual, up- and down-sampling blocks (see unet-blocks.h).
#include "networks/unet-blocks.h"

#include <memory>

namespace {

// The block's convolution: 2-D with half padding, or along frames only.
std::shared_ptr<GGMLBlock> make_conv(int dims, int64_t in, int64_t out, std::pair<int, int> kernel) {
    // Stride 1 with half padding keeps the size for odd kernels: a 3 pads 1 on each side, a 1 pads
    // 0. The frame form reads kernel.first alone, so kernel.second has no effect there.
    if (dims == 3) {
        return std::make_shared<Conv3dnx1x1>(in, out, kernel.first, 1, kernel.first / 2);
    }
    return std::make_shared<Conv2d>(in, out, kernel, std::pair<int, int>{1, 1},
                                    std::pair<int, int>{kernel.first / 2, kernel.second / 2});
}

} // namespace

ResBlock::ResBlock(int64_t channels, int64_t emb_channels, int64_t out_channels, std::pair<int, int> kernel_size,
                   int dims, bool swap_emb_dims, bool skip_t_emb)
    : channels(channels), emb_channels(emb_channels), out_channels(out_channels), kernel_size(kernel_size), dims(dims),
      skip_t_emb(skip_t_emb), swap_emb_dims(swap_emb_dims) {
    GGML_ASSERT(dims == 2 || dims == 3);
    blocks["in_layers.0"] = std::make_shared<GroupNorm32>(channels);
    blocks["in_layers.2"] = make_conv(dims, channels, out_channels, kernel_size);
    // forward tests the same flag before it looks up "emb_layers.1", so the lookup happens only in
    // blocks that own the layer.
    if (!skip_t_emb) {
        blocks["emb_layers.1"] = std::make_shared<Linear>(emb_channels, out_channels);
    }
    blocks["out_layers.0"] = std::make_shared<GroupNorm32>(out_channels);
    blocks["out_layers.3"] = make_conv(dims, out_channels, out_channels, kernel_size);
    // With equal widths the input itself is the skip and no child exists. forward repeats this
    // comparison and must stay in step with it.
    if (out_channels != channels) {
        blocks["skip_connection"] = make_conv(dims, channels, out_channels, {1, 1});
    }
}

ggml_tensor * ResBlock::forward(ggml_context * ctx, ggml_tensor * x, ggml_tensor * emb) {
    if (emb == nullptr) {
        GGML_ASSERT(skip_t_emb);
    }
    ggml_tensor * h = child<GroupNorm>("in_layers.0")->forward(ctx, x);
    h               = child<UnaryBlock>("in_layers.2")->forward(ctx, ggml_silu_inplace(ctx, h));
    if (!skip_t_emb) {
        // Not in place: one embedding feeds every residual block of the network.
        ggml_tensor * e = child<Linear>("emb_layers.1")->forward(ctx, ggml_silu(ctx, emb));
        // [C', N] becomes [1, 1, C', N]: one offset per channel and image, which ggml_add
        // broadcasts over W and H.
        if (dims == 2) {
            e = ggml_reshape_4d(ctx, e, 1, 1, e->ne[0], e->ne[1]);
        } else {
            e = ggml_reshape_4d(ctx, e, 1, e->ne[0], e->ne[1], e->ne[2]);
            // [1, C', T, B] turns into [1, T, C', B] and so lines up with h [P, T, C', B],
            // broadcasting over the pixels. ggml_permute only changes the strides; ggml_cont
            // writes the result out contiguously.
            if (swap_emb_dims) {
                e = ggml_cont(ctx, ggml_permute(ctx, e, 0, 2, 1, 3));
            }
        }
        h = ggml_add(ctx, h, e);
    }
    h = child<GroupNorm>("out_layers.0")->forward(ctx, h);
    h = child<UnaryBlock>("out_layers.3")->forward(ctx, ggml_silu_inplace(ctx, h));
    ggml_tensor * skip = out_channels == channels ? x : child<UnaryBlock>("skip_connection")->forward(ctx, x);
    return ggml_add(ctx, h, skip);
}

UpSampleBlock::UpSampleBlock(int channels, int out_channels) : channels(channels), out_channels(out_channels) {
    blocks["conv"] = std::make_shared<Conv2d>(channels, out_channels, std::pair<int, int>{3, 3},
                                              std::pair<int, int>{1, 1}, std::pair<int, int>{1, 1});
}

ggml_tensor * UpSampleBlock::forward(ggml_context * ctx, ggml_tensor * x) {
    return child<Conv2d>("conv")->forward(ctx, ggml_upscale(ctx, x, 2));
}

DownSampleBlock::DownSampleBlock(int channels, int out_channels, bool vae_downsample)
    : channels(channels), out_channels(out_channels), vae_downsample(vae_downsample) {
    // Both forms halve an even size: 64 gives (64 + 2 - 3) / 2 + 1 = 32 with padding 1, and (65 -
    // 3) / 2 + 1 = 32 after the one-sided pad. An odd size differs: 65 gives 33 with padding 1 but
    // 32 with the pad.
    const int padding = vae_downsample ? 0 : 1;
    blocks[vae_downsample ? "conv" : "op"] = std::make_shared<Conv2d>(
        channels, out_channels, std::pair<int, int>{3, 3}, std::pair<int, int>{2, 2}, std::pair<int, int>{padding, padding});
}

ggml_tensor * DownSampleBlock::forward(ggml_context * ctx, ggml_tensor * x) {
    if (vae_downsample) {
        return child<Conv2d>("conv")->forward(ctx, ggml_pad(ctx, x, 1, 1, 0, 0));
    }
    return child<Conv2d>("op")->forward(ctx, x);
}
