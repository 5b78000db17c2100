// The video blocks (see video-blocks.h). Frames move between the batch axis and dimension 1 by
// reshape and permute; each temporal layer sees [pixels, frames, channels, videos] (convolutions)
// or [dim, frames, positions] (attention).
#include "networks/video-blocks.h"
#include "tensor/tensor-access.h"

#include <cmath>
#include <string>

namespace {

// alpha * a + (1 - alpha) * b
ggml_tensor * blend(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, float alpha) {
    // Uses the copying ggml_scale, not the in-place one: callers also feed one of the inputs to
    // their temporal layer, so it must not be overwritten.
    return ggml_add(ctx, ggml_scale(ctx, a, alpha), ggml_scale(ctx, b, 1.0f - alpha));
}

// sigmoid of a one-element F32 or F16 blend factor, fetched from its buffer.
float mix_alpha(const ggml_tensor * mix_factor) {
    // A stored 0 gives 0.5, an even blend; 2 gives about 0.88. The result is a plain float that
    // becomes a constant in the graph, so a graph built before the weights are loaded or changed
    // keeps the old value.
    return 1.0f / (1.0f + std::exp(-sd_backend_tensor_get_f32(mix_factor)));
}

} // namespace

// Ignores the weight type: a single element cannot fill a block of a quantized type.
void AlphaBlender::init_params(ggml_context * ctx, ggml_type /*wtype*/) {
    params["mix_factor"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
}

float AlphaBlender::get_alpha() const {
    return mix_alpha(param("mix_factor"));
}

// The temporal block runs on the image block's result, so it has out_channels on both sides.
VideoResBlock::VideoResBlock(int64_t channels, int64_t emb_channels, int64_t out_channels)
    : ResBlock(channels, emb_channels, out_channels) {
    blocks["time_stack"] = std::make_shared<ResBlock>(out_channels, emb_channels, out_channels, std::pair<int, int>{3, 3},
                                                      3, true, false);
    blocks["time_mixer"] = std::make_shared<AlphaBlender>();
}

// The batch must be a multiple of num_video_frames, with each video's frames next to each other:
// 28 images at 14 frames are split into B = 2 videos.
ggml_tensor * VideoResBlock::forward(ggml_context * ctx, ggml_tensor * x, ggml_tensor * emb, int num_video_frames) {
    const int64_t T = num_video_frames, B = x->ne[3] / T;
    x                = ResBlock::forward(ctx, x, emb); // [W, H, C', T*B]
    const int64_t W = x->ne[0], H = x->ne[1], C = x->ne[2];

    ggml_tensor * x_mix = ggml_reshape_4d(ctx, x, W * H, C, T, B);
    // Swaps channels and frames, so that the temporal block finds frames in dimension 1 and
    // channels in dimension 2, where a convolution expects them. The ggml_cont is needed before
    // the data can be reshaped or convolved as a plain block.
    x_mix               = ggml_cont(ctx, ggml_permute(ctx, x_mix, 0, 2, 1, 3)); // [W*H, T, C', B]
    // emb is two-dimensional, so its ne[3] is 1 and the result is [E, T, B, 1]: one embedding per
    // frame of each video.
    ggml_tensor * e     = ggml_reshape_4d(ctx, emb, emb->ne[0], T, B, emb->ne[3]);
    ggml_tensor * x_t   = child<ResBlock>("time_stack")->forward(ctx, x_mix, e);

    // Alpha weights the image result here, the reverse of VideoResnetBlock; swapping the arguments
    // would invert the learned mix.
    x = blend(ctx, x_mix, x_t, child<AlphaBlender>("time_mixer")->get_alpha());
    // Swapping dimensions 1 and 2 is its own inverse, so the same permute restores the order.
    x = ggml_cont(ctx, ggml_permute(ctx, x, 0, 2, 1, 3)); // [W*H, C', T, B]
    return ggml_reshape_4d(ctx, x, W, H, C, T * B);
}

SpatialVideoTransformer::SpatialVideoTransformer(int64_t in_channels, int64_t n_head, int64_t d_head, int64_t depth,
                                                 int64_t context_dim)
    : SpatialTransformer(in_channels, n_head, d_head, depth, context_dim) {
    const int64_t time_depth = 1, inner_dim = n_head * d_head;
    // forward looks up one "time_stack" child per transformer block, and only time_depth of them
    // exist.
    GGML_ASSERT(depth == time_depth);
    // The frame embedding is in_channels wide and is added to tokens of width inner, so the two
    // must match.
    GGML_ASSERT(in_channels == inner_dim);
    for (int64_t i = 0; i < time_depth; ++i) {
        blocks["time_stack." + std::to_string(i)] =
            std::make_shared<BasicTransformerBlock>(inner_dim, n_head, d_head, context_dim, true);
    }
    blocks["time_pos_embed.0"] = std::make_shared<Linear>(in_channels, 4 * in_channels);
    blocks["time_pos_embed.2"] = std::make_shared<Linear>(4 * in_channels, in_channels);
    blocks["time_mixer"]       = std::make_shared<AlphaBlender>();
}

ggml_tensor * SpatialVideoTransformer::forward(ggml_context * ctx, ggml_tensor * x, ggml_tensor * context, int timesteps) {
    const int64_t W = x->ne[0], H = x->ne[1], n = x->ne[3], T = timesteps, inner = n_head * d_head;
    GGML_ASSERT(n == timesteps); // one video per call

    // The first frame's context, once per pixel position: the temporal attention's context.
    ggml_tensor * first = ggml_view_3d(ctx, context, context->ne[0], context->ne[1], 1, context->nb[1], context->nb[2], 0);
    // The new tensor only supplies the target shape; its contents are never read. A 64x64 input
    // gives 4096 copies, one for each sequence in the temporal attention's batch.
    ggml_tensor * time_context =
        ggml_repeat(ctx, first, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, context->ne[0], context->ne[1], W * H));

    ggml_tensor * h = project_in(ctx, x); // [inner, W*H, N]

    // Frame numbers 0 to T - 1 are embedded like timesteps, which tells the temporal attention the
    // order of the frames.
    ggml_tensor * frames = ggml_arange(ctx, 0, (float) T, 1);
    ggml_tensor * e      = ggml_timestep_embedding(ctx, frames, (int) in_channels, max_period);
    e = child<Linear>("time_pos_embed.0")->forward(ctx, e);
    e = child<Linear>("time_pos_embed.2")->forward(ctx, ggml_silu_inplace(ctx, e));
    // The middle dimension of 1 lets the addition below broadcast a frame's embedding over all its
    // W*H positions.
    e = ggml_reshape_3d(ctx, e, inner, 1, T);

    const float alpha = child<AlphaBlender>("time_mixer")->get_alpha();
    for (int64_t i = 0; i < depth; ++i) {
        const std::string index = std::to_string(i);
        ggml_tensor * h_s = child<BasicTransformerBlock>("transformer_blocks." + index)->forward(ctx, h, context);
        // The embedding goes into the temporal branch only; the blend below takes h_s without it.
        ggml_tensor * m   = ggml_add(ctx, h_s, e);
        // Each pixel position becomes a sequence of its T frames.
        m = ggml_reshape_4d(ctx, m, inner, W * H, T, n / T);
        m = ggml_cont(ctx, ggml_permute(ctx, m, 0, 2, 1, 3));
        // Positions become the batch: [inner, T, W*H], matching the batch size of time_context. n
        // / T is 1 here because of the assertion above.
        m = ggml_reshape_3d(ctx, m, inner, T, W * H * (n / T));
        m = child<BasicTransformerBlock>("time_stack." + index)->forward(ctx, m, time_context);
        m = ggml_reshape_4d(ctx, m, inner, T, W * H, n / T);
        m = ggml_cont(ctx, ggml_permute(ctx, m, 0, 2, 1, 3));
        // The steps above are undone in reverse order, so m lines up with h_s token by token for
        // the blend.
        m = ggml_reshape_3d(ctx, m, inner, W * H, n);
        h = blend(ctx, h_s, m, alpha);
    }
    return project_out(ctx, h, x);
}

// The temporal block has no embedding: it is built with 0 embedding channels, and forward passes a
// null one.
VideoResnetBlock::VideoResnetBlock(int64_t in_channels, int64_t out_channels, int video_kernel_size)
    : ResnetBlock(in_channels, out_channels) {
    blocks["time_stack"] = std::make_shared<ResBlock>(out_channels, 0, out_channels,
                                                      std::pair<int, int>{video_kernel_size, 1}, 3, false, true);
}

// The factor belongs to this block itself, not to an AlphaBlender child, so its weight name has no
// "time_mixer" part.
void VideoResnetBlock::init_params(ggml_context * ctx, ggml_type /*wtype*/) {
    params["mix_factor"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
}

// Takes the whole batch as one video: T is the batch size, and no frame count is passed. Batching
// frames of different videos would mix them.
ggml_tensor * VideoResnetBlock::forward(ggml_context * ctx, ggml_tensor * x) {
    x                   = ResnetBlock::forward(ctx, x); // [W, H, C', T]
    const int64_t W = x->ne[0], H = x->ne[1], C = x->ne[2], T = x->ne[3];
    ggml_tensor * x_mix = ggml_reshape_4d(ctx, x, W * H, C, T, 1);
    x_mix               = ggml_cont(ctx, ggml_permute(ctx, x_mix, 0, 2, 1, 3)); // [W*H, T, C', 1]
    ggml_tensor * x_t   = child<ResBlock>("time_stack")->forward(ctx, x_mix, nullptr);
    // Here alpha weights the temporal result.
    x = blend(ctx, x_t, x_mix, mix_alpha(param("mix_factor")));
    x                 = ggml_cont(ctx, ggml_permute(ctx, x, 0, 2, 1, 3));
    return ggml_reshape_4d(ctx, x, W, H, C, T);
}

AE3DConv::AE3DConv(int64_t in_channels, int64_t out_channels, std::pair<int, int> kernel_size, int video_kernel_size,
                   std::pair<int, int> stride, std::pair<int, int> padding)
    : Conv2d(in_channels, out_channels, kernel_size, stride, padding) {
    // Padding by half the kernel keeps the frame count for odd kernels: with 3, T + 2 * 1 - 3 + 1
    // = T. The final reshape in forward relies on that.
    blocks["time_mix_conv"] = std::make_shared<Conv3dnx1x1>(out_channels, out_channels, video_kernel_size, 1,
                                                            video_kernel_size / 2);
}

ggml_tensor * AE3DConv::forward(ggml_context * ctx, ggml_tensor * x) {
    ggml_tensor * y = Conv2d::forward(ctx, x); // [W', H', C', T]
    // Sizes are read after the 2-D convolution, since its stride and padding may change W and H.
    // Unlike the residual blocks there is no blend: the frame convolution's output is the result.
    const int64_t W = y->ne[0], H = y->ne[1], C = y->ne[2], T = y->ne[3];
    y = ggml_reshape_4d(ctx, y, W * H, C, T, 1);
    y = ggml_cont(ctx, ggml_permute(ctx, y, 0, 2, 1, 3)); // [W'*H', T, C', 1]
    y = child<Conv3dnx1x1>("time_mix_conv")->forward(ctx, y);
    y = ggml_cont(ctx, ggml_permute(ctx, y, 0, 2, 1, 3));
    return ggml_reshape_4d(ctx, y, W, H, C, T);
}

// VideoResBlock::forward takes an extra frame count and so does not override the base one; a
// caller must use the video type to get any mixing across frames.
std::shared_ptr<GGMLBlock> make_resblock(SDVersion version, int64_t channels, int64_t emb_channels, int64_t out_channels) {
    if (version == SD_VERSION_SVD) {
        return std::make_shared<VideoResBlock>(channels, emb_channels, out_channels);
    }
    return std::make_shared<ResBlock>(channels, emb_channels, out_channels);
}

// For SVD the arguments must satisfy the constructor's assertions: depth 1 and in_channels equal
// to n_head * d_head, for example 320 = 5 * 64.
std::shared_ptr<GGMLBlock> make_attention_layer(SDVersion version, int64_t in_channels, int64_t n_head, int64_t d_head,
                                                int64_t depth, int64_t context_dim) {
    if (version == SD_VERSION_SVD) {
        return std::make_shared<SpatialVideoTransformer>(in_channels, n_head, d_head, depth, context_dim);
    }
    return std::make_shared<SpatialTransformer>(in_channels, n_head, d_head, depth, context_dim);
}
