// The UNet (see unet.h). The tree and the forward walk the same loops (levels, residual blocks,
// attention where the downsampling factor is listed), so block names agree by construction.
#include "networks/unet.h"
#include "util/log.h"

#include <algorithm>
#include <memory>

namespace {

// ds is the downsampling factor relative to the latent: 1 at the first level, doubled by each
// downsampling. A list of {4, 2} therefore gives the full-size level no attention. Constructors
// and forwards both ask here, so a block is looked up exactly where one was built.
bool has_attention(const unet_layout & layout, int ds) {
    return std::find(layout.attention_resolutions.begin(), layout.attention_resolutions.end(), ds) !=
           layout.attention_resolutions.end();
}

// For example ("input_blocks", 4, 1) gives "input_blocks.4.1". Child 0 is the residual block or
// the downsampling, child 1 the attention, or the upsampling where a decoder block has no
// attention.
std::string block_name(const char * part, int index, int child) {
    return std::string(part) + "." + std::to_string(index) + "." + std::to_string(child);
}

// A batch of 1 broadcasts over N.
bool batch_fits(int64_t n, int64_t N) {
    return n == N || n == 1;
}

} // namespace

unet_layout unet_layout_of(SDVersion version) {
    unet_layout l;
    // Versions that match no branch keep the defaults of unet_layout. SVD matches twice: it takes
    // the head and context settings here and its input and label widths further down.
    if (version == SD_VERSION_2X || version == SD_VERSION_SVD) {
        l.num_heads         = -1;
        l.num_head_channels = 64;
        l.context_dim       = 1024;
    }
    if (version == SD_VERSION_XL) {
        l.attention_resolutions = {4, 2};
        l.channel_mult          = {1, 2, 4};
        // The depth is indexed by level, not by attention entry. Level 0 has factor 1, which is
        // not in the attention list, so its depth of 1 goes unused; factors 2 and 4 get 2 and 10
        // layers.
        l.transformer_depth     = {1, 2, 10};
        l.num_heads             = -1;
        l.num_head_channels     = 64;
        l.context_dim           = 2048;
        l.adm_in_channels       = 2816;
    }
    if (version == SD_VERSION_SVD) {
        l.in_channels     = 8;
        l.adm_in_channels = 768;
    }
    return l;
}

std::pair<int64_t, int64_t> attention_heads(const unet_layout & layout, int64_t ch) {
    // Returns {number of heads, channels per head}. A num_head_channels of -1 fixes the number of
    // heads and lets their width grow with ch; otherwise the width is fixed and the number grows,
    // so 640 channels at 64 per head give 10 heads. Both divisions truncate, so ch should be a
    // multiple of the divisor for the heads to cover all channels.
    if (layout.num_head_channels == -1) {
        return {layout.num_heads, ch / layout.num_heads};
    }
    return {ch / layout.num_head_channels, layout.num_head_channels};
}

// Predicts the [W, H, C] of every control tensor without building a graph: first the output of
// input block 0, then each later encoder output in order, last the middle block. controls_fit
// compares against this list, so it has to follow the loops of build_encoder.
std::vector<std::array<int64_t, 3>> skip_shapes(const unet_layout & layout, int64_t W, int64_t H) {
    std::vector<std::array<int64_t, 3>> shapes = {{W, H, layout.model_channels}};
    int64_t                             ch     = layout.model_channels;
    const size_t                        levels = layout.channel_mult.size();
    for (size_t i = 0; i < levels; ++i) {
        ch = (int64_t) layout.channel_mult[i] * layout.model_channels;
        for (int j = 0; j < layout.num_res_blocks; ++j) {
            shapes.push_back({W, H, ch});
        }
        if (i + 1 < levels) {
            // A 3x3 stride-2 convolution with padding 1.
            W = (W - 1) / 2 + 1;
            // Integer division rounds odd sizes up: 64 gives 32, 65 gives 33.
            H = (H - 1) / 2 + 1;
            shapes.push_back({W, H, ch});
        }
    }
    // The middle block keeps the size and width of the last level, so this entry repeats the one
    // before it when the level has a residual block.
    shapes.push_back({W, H, ch});
    return shapes;
}

UnetEncoderBlock::UnetEncoderBlock(SDVersion version, const unet_layout & layout, bool video_blocks)
    : version(version), layout(layout), video_blocks(video_blocks) {}

// Creates the time and label embeddings, the input blocks and the middle block, and returns the
// output width of each input block in order. on_block is called with the index and width of each
// input block, block 0 included, but not for the middle block. A decoder takes the widths from the
// back, since the last skip is used first.
std::vector<int64_t> UnetEncoderBlock::build_encoder(const on_encoder_block & on_block) {
    const SDVersion kind = video_blocks ? SD_VERSION_SVD : SD_VERSION_1X; // which block forms
    const int       mc = layout.model_channels, ted = layout.time_embed_dim;
    blocks["time_embed.0"] = std::make_shared<Linear>(mc, ted);
    blocks["time_embed.2"] = std::make_shared<Linear>(ted, ted);
    // The label layers exist only for these versions. check_denoiser_inputs refuses a y for the
    // others, because embed_time would look up children that were never made.
    if (has_label_embedding(version)) {
        blocks["label_emb.0.0"] = std::make_shared<Linear>(layout.adm_in_channels, ted);
        blocks["label_emb.0.2"] = std::make_shared<Linear>(ted, ted);
    }
    blocks["input_blocks.0.0"] = std::make_shared<Conv2d>(layout.in_channels, mc, std::pair<int, int>{3, 3},
                                                          std::pair<int, int>{1, 1}, std::pair<int, int>{1, 1});
    on_block(0, mc);
    auto attention = [&](int64_t ch, int depth) {
        const auto heads = attention_heads(layout, ch);
        return make_attention_layer(kind, ch, heads.first, heads.second, depth, layout.context_dim);
    };

    std::vector<int64_t> widths = {mc};
    int64_t              ch     = mc;
    int                  ds = 1, idx = 0;
    const int            levels = (int) layout.channel_mult.size();
    for (int i = 0; i < levels; ++i) {
        const int64_t width = (int64_t) layout.channel_mult[i] * mc;
        for (int j = 0; j < layout.num_res_blocks; ++j) {
            ++idx;
            // The first residual block of a level changes the width from ch to width; the
            // following ones find the two equal.
            blocks[block_name("input_blocks", idx, 0)] = make_resblock(kind, ch, ted, width);
            ch                                         = width;
            if (has_attention(layout, ds)) {
                blocks[block_name("input_blocks", idx, 1)] = attention(ch, layout.transformer_depth[i]);
            }
            on_block(idx, ch);
            widths.push_back(ch);
        }
        // The last level is not downsampled, so L levels halve the size L - 1 times and ds ends at
        // 1 << (L - 1), the value the decoder starts from.
        if (i != levels - 1) {
            ++idx;
            blocks[block_name("input_blocks", idx, 0)] = std::make_shared<DownSampleBlock>((int) ch, (int) ch, false);
            on_block(idx, ch);
            widths.push_back(ch);
            ds *= 2;
        }
    }
    blocks["middle_block.0"] = make_resblock(kind, ch, ted, ch);
    blocks["middle_block.1"] = attention(ch, layout.transformer_depth.back());
    blocks["middle_block.2"] = make_resblock(kind, ch, ted, ch);
    return widths;
}

ggml_tensor * UnetEncoderBlock::resblock_forward(const std::string & name, ggml_context * ctx, ggml_tensor * x,
                                                 ggml_tensor * emb, int num_video_frames) {
    // The type asked of child must be the one created, so this flag has to agree with the kind
    // given to make_resblock. The frame count is used only by the video forms.
    if (video_blocks) {
        return child<VideoResBlock>(name)->forward(ctx, x, emb, num_video_frames);
    }
    return child<ResBlock>(name)->forward(ctx, x, emb);
}

ggml_tensor * UnetEncoderBlock::attention_layer_forward(const std::string & name, ggml_context * ctx, ggml_tensor * x,
                                                        ggml_tensor * context, int num_video_frames) {
    if (video_blocks) {
        return child<SpatialVideoTransformer>(name)->forward(ctx, x, context, num_video_frames);
    }
    return child<SpatialTransformer>(name)->forward(ctx, x, context);
}

// Replaces the caller's pointers with repeated tensors when the batch sizes differ. ggml_repeat
// needs whole multiples, which the input check ensures by allowing only N or 1. The new tensors
// passed to it serve as shapes only.
void UnetEncoderBlock::align_batch(ggml_context * ctx, int64_t N, ggml_tensor *& context, ggml_tensor *& y) {
    if (context != nullptr && context->ne[2] != N) {
        context = ggml_repeat(ctx, context, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, context->ne[0], context->ne[1], N));
    }
    if (y != nullptr && y->ne[1] != N) {
        y = ggml_repeat(ctx, y, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, y->ne[0], N));
    }
}

ggml_tensor * UnetEncoderBlock::embed_time(ggml_context * ctx, ggml_tensor * timesteps, ggml_tensor * y) {
    // The sinusoidal embedding has model_channels entries per time step, the input width of
    // "time_embed.0".
    ggml_tensor * t_emb = ggml_timestep_embedding(ctx, timesteps, layout.model_channels, 10000);
    ggml_tensor * emb   = child<Linear>("time_embed.0")->forward(ctx, t_emb);
    emb                 = child<Linear>("time_embed.2")->forward(ctx, ggml_silu_inplace(ctx, emb));
    if (y != nullptr) {
        ggml_tensor * label = child<Linear>("label_emb.0.0")->forward(ctx, y);
        label               = child<Linear>("label_emb.0.2")->forward(ctx, ggml_silu_inplace(ctx, label));
        // The label is added to the time embedding, so the residual blocks receive one tensor of
        // width time_embed_dim. No SiLU follows here, as ResBlock applies its own before
        // projecting.
        emb                 = ggml_add(ctx, emb, label);
    }
    return emb;
}

ggml_tensor * UnetEncoderBlock::encoder_forward(ggml_context * ctx, ggml_tensor * h, ggml_tensor * emb,
                                                ggml_tensor * context, int num_video_frames,
                                                const on_encoder_output & on_output) {
    const int levels = (int) layout.channel_mult.size();
    // k is incremented before use: block 0 is the plain convolution, which the caller has to run
    // first, and its output is the h passed in. on_output therefore starts at 1 and the caller
    // stores the output of block 0 itself.
    int       ds = 1, k = 0;
    for (int i = 0; i < levels; ++i) {
        for (int j = 0; j < layout.num_res_blocks; ++j) {
            ++k;
            h = resblock_forward(block_name("input_blocks", k, 0), ctx, h, emb, num_video_frames);
            if (has_attention(layout, ds)) {
                h = attention_layer_forward(block_name("input_blocks", k, 1), ctx, h, context, num_video_frames);
            }
            // Reported after the attention, so a skip carries the result of the whole input block.
            // The middle block's result is returned instead of reported.
            on_output(k, h);
        }
        if (i != levels - 1) {
            ++k;
            h = child<DownSampleBlock>(block_name("input_blocks", k, 0))->forward(ctx, h);
            on_output(k, h);
            ds *= 2;
        }
    }
    h = resblock_forward("middle_block.0", ctx, h, emb, num_video_frames);
    h = attention_layer_forward("middle_block.1", ctx, h, context, num_video_frames);
    return resblock_forward("middle_block.2", ctx, h, emb, num_video_frames);
}

UnetModelBlock::UnetModelBlock(SDVersion version, const unet_layout & layout)
    : UnetEncoderBlock(version, layout, version == SD_VERSION_SVD) {
    // The decoder consumes exactly what the encoder produced. With L levels and R residual blocks
    // there are 1 + L * R + (L - 1) = L * (R + 1) widths, and the loops below pop one in each of
    // their L * (R + 1) steps.
    std::vector<int64_t> skip_widths = build_encoder([](int, int64_t) {});
    const SDVersion      kind        = version == SD_VERSION_SVD ? SD_VERSION_SVD : SD_VERSION_1X;
    const int            mc = layout.model_channels, ted = layout.time_embed_dim;
    const int            levels = (int) layout.channel_mult.size();
    int64_t              ch     = skip_widths.back();
    int                  ds     = 1 << (levels - 1);
    int                  o      = 0;
    for (int i = levels - 1; i >= 0; --i) {
        const int64_t width = (int64_t) layout.channel_mult[i] * mc;
        for (int j = 0; j <= layout.num_res_blocks; ++j) {
            const int64_t ich = skip_widths.back();
            skip_widths.pop_back();
            // The input is the running tensor joined with a skip. With model_channels 320,
            // multipliers {1, 2} and one residual block per level the widths are {320, 320, 320,
            // 640}, so the four blocks take 640+640, 640+320, 640+320 and 320+320 channels.
            blocks[block_name("output_blocks", o, 0)] = make_resblock(kind, ch + ich, ted, width);
            ch                                        = width;
            int next                                  = 1;
            if (has_attention(layout, ds)) {
                const auto heads = attention_heads(layout, ch);
                blocks[block_name("output_blocks", o, 1)] = make_attention_layer(
                    kind, ch, heads.first, heads.second, layout.transformer_depth[i], layout.context_dim);
                next = 2;
            }
            // Upsampling belongs to the last block of each level but the outermost. ds is halved
            // only after that block's attention was decided, and forward keeps the same order.
            if (i > 0 && j == layout.num_res_blocks) {
                blocks[block_name("output_blocks", o, next)] = std::make_shared<UpSampleBlock>((int) ch, (int) ch);
                ds /= 2;
            }
            ++o;
        }
    }
    // ch is now channel_mult[0] * mc while the convolution takes mc channels, so the layout's
    // first multiplier has to be 1.
    blocks["out.0"] = std::make_shared<GroupNorm32>(ch);
    blocks["out.2"] = std::make_shared<Conv2d>(mc, layout.out_channels, std::pair<int, int>{3, 3},
                                               std::pair<int, int>{1, 1}, std::pair<int, int>{1, 1});
}

ggml_tensor * UnetModelBlock::forward(ggml_context * ctx, ggml_tensor * x, ggml_tensor * timesteps, ggml_tensor * context,
                                      ggml_tensor * c_concat, ggml_tensor * y, int num_video_frames,
                                      const std::vector<ggml_tensor *> & controls, float control_strength) {
    const int64_t N = x->ne[3];
    align_batch(ctx, N, context, y);
    if (c_concat != nullptr) {
        if (c_concat->ne[3] != N) {
            c_concat = ggml_repeat(ctx, c_concat,
                                   ggml_new_tensor_4d(ctx, GGML_TYPE_F32, c_concat->ne[0], c_concat->ne[1], c_concat->ne[2], N));
        }
        // Dimension 2 holds the channels: the extra latent widens the input to the layout's
        // in_channels, a sum that check_inputs verifies.
        x = ggml_concat(ctx, x, c_concat, 2);
    }
    ggml_tensor * emb = embed_time(ctx, timesteps, y);

    ggml_tensor * h = child<Conv2d>("input_blocks.0.0")->forward(ctx, x);
    ggml_set_name(h, "bench-start");
    // Block 0 is pushed here and the callback adds the rest, so hs lists the skips in the order of
    // skip_shapes, without the middle block.
    std::vector<ggml_tensor *> hs = {h};
    h = encoder_forward(ctx, h, emb, context, num_video_frames, [&](int, ggml_tensor * out) { hs.push_back(out); });

    int c = 0;
    // Scaled copies: on the CPU the controls are the caller's own tensors, read again next call.
    if (!controls.empty()) {
        h = ggml_add(ctx, h, ggml_scale(ctx, controls.back(), control_strength));
        // The last control belongs to the middle block, the others to the skips. With 13 controls,
        // controls[12] is added to h and c runs from 11 down to 0, in step with hs being popped
        // from the back.
        c = (int) controls.size() - 2;
    }

    const int levels = (int) layout.channel_mult.size();
    int       ds = 1 << (levels - 1), k = 0;
    for (int i = levels - 1; i >= 0; --i) {
        for (int j = 0; j <= layout.num_res_blocks; ++j) {
            ggml_tensor * skip = hs.back();
            hs.pop_back();
            if (!controls.empty()) {
                skip = ggml_add(ctx, skip, ggml_scale(ctx, controls[c--], control_strength));
            }
            // h comes first and the skip second; the convolution weights depend on this channel
            // order. Width and height must already agree, which the size check in
            // check_denoiser_inputs ensures.
            h = ggml_concat(ctx, h, skip, 2);
            h = resblock_forward(block_name("output_blocks", k, 0), ctx, h, emb, num_video_frames);
            int u = 1;
            if (has_attention(layout, ds)) {
                h = attention_layer_forward(block_name("output_blocks", k, 1), ctx, h, context, num_video_frames);
                u = 2;
            }
            if (i > 0 && j == layout.num_res_blocks) {
                h = child<UpSampleBlock>(block_name("output_blocks", k, u))->forward(ctx, h);
                ds /= 2;
            }
            ++k;
        }
    }

    h = child<GroupNorm>("out.0")->forward(ctx, h);
    h = child<Conv2d>("out.2")->forward(ctx, ggml_silu_inplace(ctx, h));
    ggml_set_name(h, "bench-end");
    return h;
}

bool check_denoiser_inputs(const char * desc, const UnetEncoderBlock & tree, const ggml_tensor * x,
                           const ggml_tensor * timesteps, const ggml_tensor * context, const ggml_tensor * y) {
    const unet_layout & l = tree.layout;
    if (x == nullptr || x->type != GGML_TYPE_F32) {
        log_message("%s: the latent must be an F32 tensor", desc);
        return false;
    }
    const int64_t W = x->ne[0], H = x->ne[1], N = x->ne[3];
    // The decoder joins each upsampled level with its skip: sizes must halve evenly.
    const int64_t unit = (int64_t) 1 << (l.channel_mult.size() - 1);
    // With four levels the unit is 8. A width of 100 would go 100, 50, 25, 13, and doubling 13
    // gives 26, which cannot be joined with the skip of width 25.
    if (W % unit != 0 || H % unit != 0) {
        log_message("%s: latent size %lldx%lld is not a multiple of %lld", desc, (long long) W, (long long) H,
                    (long long) unit);
        return false;
    }
    if (timesteps == nullptr || timesteps->type != GGML_TYPE_F32 || ggml_nelements(timesteps) != N) {
        log_message("%s: one F32 time step per batch element is needed", desc);
        return false;
    }
    // Only the token count is left free; the width must match the layout, and a batch of 1 is
    // repeated later by align_batch.
    if (context == nullptr || context->type != GGML_TYPE_F32 || context->ne[0] != l.context_dim ||
        !batch_fits(context->ne[2], N) || context->ne[3] != 1) {
        log_message("%s: the context must be F32 [%d, tokens, N or 1]", desc, l.context_dim);
        return false;
    }
    if (y != nullptr && (!has_label_embedding(tree.version) || y->type != GGML_TYPE_F32 || y->ne[0] != l.adm_in_channels ||
                         !batch_fits(y->ne[1], N) || y->ne[2] != 1 || y->ne[3] != 1)) {
        log_message("%s: this network takes no vector conditioning of that shape", desc);
        return false;
    }
    return true;
}

// A null layout selects the table entry of the version; a given one is copied into the tree and
// replaces it entirely.
UNetModel::UNetModel(ggml_backend_t backend, ggml_type wtype, SDVersion version, const unet_layout * layout)
    : GGMLModule(backend, wtype), unet(version, layout ? *layout : unet_layout_of(version)) {
    unet.init(params_ctx, wtype);
}

bool UNetModel::check_inputs(ggml_tensor * x, ggml_tensor * timesteps, ggml_tensor * context, ggml_tensor * c_concat,
                             ggml_tensor * y, int num_video_frames) const {
    // Must come first: it rejects a null x, which the lines below dereference.
    if (!check_denoiser_inputs("unet", unet, x, timesteps, context, y)) {
        return false;
    }
    const int64_t channels = x->ne[2] + (c_concat ? c_concat->ne[2] : 0);
    if (channels != unet.layout.in_channels) {
        log_message("unet: %lld input channels, the network takes %d", (long long) channels, unet.layout.in_channels);
        return false;
    }
    if (c_concat != nullptr && (c_concat->type != GGML_TYPE_F32 || c_concat->ne[0] != x->ne[0] ||
                                c_concat->ne[1] != x->ne[1] || !batch_fits(c_concat->ne[3], x->ne[3]))) {
        log_message("unet: the concatenated latent does not match the latent");
        return false;
    }
    // The whole batch is taken as the frames of a single video, so the two counts must be equal.
    // Other versions ignore the frame count.
    if (unet.version == SD_VERSION_SVD && num_video_frames != x->ne[3]) {
        log_message("unet: %d frames in a batch of %lld: one video per call", num_video_frames, (long long) x->ne[3]);
        return false;
    }
    return true;
}

// A mismatch is not an error of the call: compute drops the controls and runs the network without
// them. Expects an x that has passed check_inputs.
bool UNetModel::controls_fit(const std::vector<ggml_tensor *> & controls, const ggml_tensor * x) const {
    const auto shapes = skip_shapes(unet.layout, x->ne[0], x->ne[1]);
    if (controls.size() != shapes.size()) {
        log_message("unet: %zu controls for %zu skips and the middle block: running without them", controls.size(),
                    shapes.size());
        return false;
    }
    for (size_t i = 0; i < shapes.size(); ++i) {
        const ggml_tensor * c = controls[i];
        if (c == nullptr || c->type != GGML_TYPE_F32 || c->ne[0] != shapes[i][0] || c->ne[1] != shapes[i][1] ||
            c->ne[2] != shapes[i][2] || !batch_fits(c->ne[3], x->ne[3])) {
            log_message("unet: control %zu does not fit this network: running without controls", i);
            return false;
        }
    }
    return true;
}

bool UNetModel::compute(int n_threads, ggml_tensor * x, ggml_tensor * timesteps, ggml_tensor * context,
                        ggml_tensor * c_concat, ggml_tensor * y, int num_video_frames, std::vector<ggml_tensor *> controls,
                        float control_strength, ggml_tensor ** output, ggml_context * output_ctx) {
    // -1 stands for "every batch element is a frame". A null x is left for check_inputs to report.
    if (x != nullptr && num_video_frames == -1) {
        num_video_frames = (int) x->ne[3];
    }
    if (!check_inputs(x, timesteps, context, c_concat, y, num_video_frames)) {
        return false;
    }
    if (!controls.empty() && !controls_fit(controls, x)) {
        // The vector was passed by value, so clearing it leaves the caller's list untouched.
        controls.clear();
    }
    auto build = [&]() {
        // 10240 is the graph's capacity, and false leaves out gradients. A larger layout adds
        // nodes and may need a higher limit.
        ggml_cgraph * gf = ggml_new_graph_custom(compute_ctx, 10240, false);
        std::vector<ggml_tensor *> controls_in;
        for (ggml_tensor * c : controls) {
            controls_in.push_back(to_backend(c));
        }
        ggml_tensor * out = unet.forward(compute_ctx, to_backend(x), to_backend(timesteps), to_backend(context),
                                         to_backend(c_concat), to_backend(y), num_video_frames, controls_in,
                                         control_strength);
        // Adds out and everything it depends on, which covers the whole network.
        ggml_build_forward_expand(gf, out);
        return gf;
    };
    return GGMLModule::compute(build, n_threads, false, output, output_ctx);
}
