// The autoencoder's residual and attention blocks (see vae-blocks.h).
#include "networks/vae-blocks.h"

#include <cmath>
#include <memory>

// Registers the block's layers under the names that forward looks up. Widths change only in conv1,
// so norm2 and conv2 work at out_channels. "nin_shortcut" exists only when the widths differ;
// forward tests the same condition, and the two tests must stay in step.
ResnetBlock::ResnetBlock(int64_t in_channels, int64_t out_channels) : in_channels(in_channels), out_channels(out_channels) {
    const std::pair<int, int> k3 = {3, 3}, s1 = {1, 1}, p1 = {1, 1};
    blocks["norm1"] = std::make_shared<GroupNorm32>(in_channels);
    blocks["conv1"] = std::make_shared<Conv2d>(in_channels, out_channels, k3, s1, p1);
    blocks["norm2"] = std::make_shared<GroupNorm32>(out_channels);
    blocks["conv2"] = std::make_shared<Conv2d>(out_channels, out_channels, k3, s1, p1);
    if (out_channels != in_channels) {
        blocks["nin_shortcut"] = std::make_shared<Conv2d>(in_channels, out_channels, std::pair<int, int>{1, 1});
    }
}

ggml_tensor * ResnetBlock::forward(ggml_context * ctx, ggml_tensor * x) {
    // The in-place SiLUs overwrite only norm outputs, which nothing else reads; x must stay intact
    // for the skip at the end.
    ggml_tensor * h = child<GroupNorm>("norm1")->forward(ctx, x);
    h               = child<Conv2d>("conv1")->forward(ctx, ggml_silu_inplace(ctx, h));
    h               = child<GroupNorm>("norm2")->forward(ctx, h);
    h               = child<Conv2d>("conv2")->forward(ctx, ggml_silu_inplace(ctx, h));
    ggml_tensor * skip = out_channels == in_channels ? x : child<Conv2d>("nin_shortcut")->forward(ctx, x);
    return ggml_add(ctx, h, skip);
}

AttnBlock::AttnBlock(int64_t in_channels) : in_channels(in_channels) {
    blocks["norm"] = std::make_shared<GroupNorm32>(in_channels);
    for (const char * name : {"q", "k", "v", "proj_out"}) {
        blocks[name] = std::make_shared<Conv2d>(in_channels, in_channels, std::pair<int, int>{1, 1});
    }
}

ggml_tensor * AttnBlock::forward(ggml_context * ctx, ggml_tensor * x) {
    const int64_t W = x->ne[0], H = x->ne[1], C = x->ne[2], N = x->ne[3];
    ggml_tensor * h = child<GroupNorm>("norm")->forward(ctx, x);
    // [C, W*H, N]: channels fastest, one row per pixel.
    auto pixels = [&](const char * name) {
        // The permute gives [C, W, H, N] as a view with strided memory; ggml_cont makes it
        // contiguous, which the reshape needs.
        ggml_tensor * t = ggml_cont(ctx, ggml_permute(ctx, child<Conv2d>(name)->forward(ctx, h), 1, 2, 0, 3));
        return ggml_reshape_3d(ctx, t, C, W * H, N);
    };
    ggml_tensor * q = pixels("q");
    ggml_tensor * k = pixels("k");
    // v stays [W*H, C, N], pixels fastest, because the product with the scores sums over its first
    // dimension.
    ggml_tensor * v = ggml_reshape_3d(ctx, child<Conv2d>("v")->forward(ctx, h), W * H, C, N);

    ggml_tensor * w = ggml_mul_mat(ctx, k, q); // [W*H keys, W*H queries, N]
    // q->ne[0] is C, so 512 channels scale the scores by 1/sqrt(512), about 0.044. The softmax
    // then runs over dimension 0, the keys, so each query's weights sum to 1.
    w               = ggml_scale_inplace(ctx, w, 1.0f / std::sqrt((float) q->ne[0]));
    w               = ggml_soft_max_inplace(ctx, w);

    h = ggml_mul_mat(ctx, v, w); // [C, W*H, N]
    // Back to pixels first, [W*H, C, N], so that the row of W*H values can be split into W and H
    // again.
    h = ggml_cont(ctx, ggml_permute(ctx, h, 1, 0, 2, 3));
    h = ggml_reshape_4d(ctx, h, W, H, C, N);
    return ggml_add(ctx, child<Conv2d>("proj_out")->forward(ctx, h), x);
}
