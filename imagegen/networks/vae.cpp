// The autoencoder (see vae.h). Levels are numbered from the full resolution (0) down; the decoder
// runs one more residual block per level than the encoder and upsamples after every level but 0.
#include "networks/vae.h"
#include "util/log.h"

#include <memory>
#include <string>

namespace {

// Encoder and Decoder each walk their levels twice: the constructor registers children under
// generated names, and forward rebuilds those names to fetch them. The loop bounds, the level
// order and the name parts must therefore agree between the two, or a lookup misses its child.
// AutoencodingEngine puts the 1x1 convolutions around both halves, and AutoEncoderKL checks the
// input before it builds a graph from either one.
const std::pair<int, int> k1 = {1, 1}, k3 = {3, 3}, s1 = {1, 1}, p1 = {1, 1}, p0 = {0, 0};

// Builds child names: ("down", 0, "block", 1) gives "down.0.block.1", while a negative j leaves
// the last part off, as in "down.0.downsample".
std::string level_name(const char * part, int i, const char * kind, int j = -1) {
    std::string name = std::string(part) + "." + std::to_string(i) + "." + kind;
    return j < 0 ? name : name + "." + std::to_string(j);
}

// The forward of the one-input child under name.
ggml_tensor * run(const std::map<std::string, std::shared_ptr<GGMLBlock>> & blocks, const std::string & name,
                  ggml_context * ctx, ggml_tensor * x) {
    // The cast is unchecked, so the child must really derive from UnaryBlock; a name that was
    // never registered makes at() throw. The call is virtual, which lets the decoder run image and
    // video blocks through the same line.
    return static_cast<UnaryBlock *>(blocks.at(name).get())->forward(ctx, x);
}

} // namespace

// Tracks the running width in block_in. With ch 128 and ch_mult {1, 2, 4, 4} the levels are 128,
// 256, 512 and 512 wide.
Encoder::Encoder(int ch, std::vector<int> ch_mult, int num_res_blocks, int in_channels, int z_channels, bool double_z)
    : ch(ch), ch_mult(std::move(ch_mult)), num_res_blocks(num_res_blocks), in_channels(in_channels),
      z_channels(z_channels), double_z(double_z) {
    blocks["conv_in"] = std::make_shared<Conv2d>(in_channels, ch, k3, s1, p1);
    int64_t   block_in = ch;
    // this-> is needed: the plain name is the constructor's parameter, which the initializer list
    // has moved from.
    const int levels   = (int) this->ch_mult.size();
    for (int i = 0; i < levels; ++i) {
        const int64_t block_out = (int64_t) ch * this->ch_mult[i];
        for (int j = 0; j < num_res_blocks; ++j) {
            // Only the first block of a level changes the width (128 to 256 at level 1); the later
            // ones map block_out to itself.
            blocks[level_name("down", i, "block", j)] = std::make_shared<ResnetBlock>(block_in, block_out);
            block_in                                  = block_out;
        }
        // The last level keeps its size, so four levels halve the image three times: 512 pixels
        // become 64.
        if (i != levels - 1) {
            blocks[level_name("down", i, "downsample")] = std::make_shared<DownSampleBlock>((int) block_in, (int) block_in, true);
        }
    }
    blocks["mid.block_1"] = std::make_shared<ResnetBlock>(block_in, block_in);
    blocks["mid.attn_1"]  = std::make_shared<AttnBlock>(block_in);
    blocks["mid.block_2"] = std::make_shared<ResnetBlock>(block_in, block_in);
    blocks["norm_out"]    = std::make_shared<GroupNorm32>(block_in);
    // With double_z the output holds mean and log-variance side by side in the channels: 8 for a
    // z_channels of 4.
    blocks["conv_out"]    = std::make_shared<Conv2d>(block_in, double_z ? 2 * z_channels : z_channels, k3, s1, p1);
}

ggml_tensor * Encoder::forward(ggml_context * ctx, ggml_tensor * x) {
    ggml_tensor * h      = child<Conv2d>("conv_in")->forward(ctx, x);
    const int     levels = (int) ch_mult.size();
    for (int i = 0; i < levels; ++i) {
        for (int j = 0; j < num_res_blocks; ++j) {
            h = run(blocks, level_name("down", i, "block", j), ctx, h);
        }
        // Must skip the same level as the constructor, which registered no "downsample" child for
        // the last one.
        if (i != levels - 1) {
            h = child<DownSampleBlock>(level_name("down", i, "downsample"))->forward(ctx, h);
        }
    }
    h = run(blocks, "mid.block_1", ctx, h);
    h = run(blocks, "mid.attn_1", ctx, h);
    h = run(blocks, "mid.block_2", ctx, h);
    h = child<GroupNorm>("norm_out")->forward(ctx, h);
    return child<Conv2d>("conv_out")->forward(ctx, ggml_silu_inplace(ctx, h));
}

Decoder::Decoder(int ch, int out_ch, std::vector<int> ch_mult, int num_res_blocks, int z_channels, bool video_decoder,
                 int video_kernel_size)
    : ch(ch), out_ch(out_ch), ch_mult(std::move(ch_mult)), num_res_blocks(num_res_blocks), z_channels(z_channels),
      video_decoder(video_decoder), video_kernel_size(video_kernel_size) {
    // Starts at the width where the encoder ends, 4 * 128 = 512 by default. back() requires
    // ch_mult to have at least one entry.
    int64_t block_in = (int64_t) ch * this->ch_mult.back();
    blocks["conv_in"]     = std::make_shared<Conv2d>(z_channels, block_in, k3, s1, p1);
    blocks["mid.block_1"] = get_resnet_block(block_in, block_in);
    blocks["mid.attn_1"]  = std::make_shared<AttnBlock>(block_in);
    blocks["mid.block_2"] = get_resnet_block(block_in, block_in);
    // Runs from the smallest level up, so that block_in carries the width from one level to the
    // next: 512, 512, 256, 128 by default. The index is signed, so the loop can end below 0.
    for (int i = (int) this->ch_mult.size() - 1; i >= 0; --i) {
        const int64_t block_out = (int64_t) ch * this->ch_mult[i];
        // The <= gives num_res_blocks + 1 blocks per level, three by default; forward uses the
        // same bound.
        for (int j = 0; j <= num_res_blocks; ++j) {
            blocks[level_name("up", i, "block", j)] = get_resnet_block(block_in, block_out);
            block_in                                = block_out;
        }
        if (i != 0) {
            blocks[level_name("up", i, "upsample")] = std::make_shared<UpSampleBlock>((int) block_in, (int) block_in);
        }
    }
    blocks["norm_out"] = std::make_shared<GroupNorm32>(block_in);
    blocks["conv_out"] = get_conv_out(block_in, out_ch, k3, s1, p1);
}

// Reads video_decoder and video_kernel_size, which the initializer list has set before the
// constructor body calls this. Either result must be a UnaryBlock, since forward runs it through
// run().
std::shared_ptr<GGMLBlock> Decoder::get_conv_out(int64_t in_channels, int64_t out_channels, std::pair<int, int> kernel_size,
                                                 std::pair<int, int> stride, std::pair<int, int> padding) {
    if (video_decoder) {
        return std::make_shared<AE3DConv>(in_channels, out_channels, kernel_size, video_kernel_size, stride, padding);
    }
    return std::make_shared<Conv2d>(in_channels, out_channels, kernel_size, stride, padding);
}

// Both kinds take and return [W, H, C, N], so forward needs no video case. The video kind treats
// the whole batch as the consecutive frames of one video.
std::shared_ptr<GGMLBlock> Decoder::get_resnet_block(int64_t in_channels, int64_t out_channels) {
    if (video_decoder) {
        return std::make_shared<VideoResnetBlock>(in_channels, out_channels, video_kernel_size);
    }
    return std::make_shared<ResnetBlock>(in_channels, out_channels);
}

// Mirrors the constructor's order: middle blocks at the smallest size, then levels from last to 0.
// Level 0 has no upsampling, so a 64x64 latent with four levels doubles three times to 512x512.
ggml_tensor * Decoder::forward(ggml_context * ctx, ggml_tensor * z) {
    ggml_tensor * h = child<Conv2d>("conv_in")->forward(ctx, z);
    h               = run(blocks, "mid.block_1", ctx, h);
    h               = run(blocks, "mid.attn_1", ctx, h);
    h               = run(blocks, "mid.block_2", ctx, h);
    for (int i = (int) ch_mult.size() - 1; i >= 0; --i) {
        for (int j = 0; j <= num_res_blocks; ++j) {
            h = run(blocks, level_name("up", i, "block", j), ctx, h);
        }
        if (i != 0) {
            h = child<UpSampleBlock>(level_name("up", i, "upsample"))->forward(ctx, h);
        }
    }
    h = child<GroupNorm>("norm_out")->forward(ctx, h);
    return run(blocks, "conv_out", ctx, ggml_silu_inplace(ctx, h));
}

// decode_only leaves out the encoder and "quant_conv" altogether, so encode has no children to run
// in such an engine. The flags are const because the set of children is fixed here and decode and
// encode branch on the same flags.
AutoencodingEngine::AutoencodingEngine(bool decode_only, bool use_video_decoder, const vae_layout & layout)
    : decode_only(decode_only), use_video_decoder(use_video_decoder), layout(layout) {
    blocks["decoder"] = std::make_shared<Decoder>(layout.ch, layout.out_ch, layout.ch_mult, layout.num_res_blocks,
                                                  layout.z_channels, use_video_decoder, 3);
    if (!use_video_decoder) {
        blocks["post_quant_conv"] = std::make_shared<Conv2d>(layout.z_channels, layout.embed_dim, k1, s1, p0);
    }
    if (!decode_only) {
        blocks["encoder"] = std::make_shared<Encoder>(layout.ch, layout.ch_mult, layout.num_res_blocks, layout.in_channels,
                                                      layout.z_channels, layout.double_z);
        if (!use_video_decoder) {
            // With double_z the convolution must carry mean and log-variance together: 2 * 4 = 8
            // channels in and out by default.
            const int f            = layout.double_z ? 2 : 1;
            blocks["quant_conv"] = std::make_shared<Conv2d>(f * layout.embed_dim, f * layout.z_channels, k1, s1, p0);
        }
    }
}

ggml_tensor * AutoencodingEngine::decode(ggml_context * ctx, ggml_tensor * z) {
    if (!use_video_decoder) {
        z = child<Conv2d>("post_quant_conv")->forward(ctx, z);
    }
    // Without "post_quant_conv", as with the video decoder, z is still the caller's tensor, so the
    // name is set on the graph input itself.
    ggml_set_name(z, "bench-start");
    ggml_tensor * h = child<Decoder>("decoder")->forward(ctx, z);
    ggml_set_name(h, "bench-end");
    return h;
}

// Needs an engine built with decode_only false; AutoEncoderKL::compute refuses the call otherwise.
// The result is the raw mean and log-variance; no latent is sampled here.
ggml_tensor * AutoencodingEngine::encode(ggml_context * ctx, ggml_tensor * x) {
    ggml_tensor * h = child<Encoder>("encoder")->forward(ctx, x);
    if (!use_video_decoder) {
        h = child<Conv2d>("quant_conv")->forward(ctx, h);
    }
    return h;
}

AutoEncoderKL::AutoEncoderKL(ggml_backend_t backend, ggml_type wtype, bool decode_only, bool use_video_decoder,
                             const vae_layout & layout)
    : GGMLModule(backend, wtype), ae(decode_only, use_video_decoder, layout) {
    // Runs in the body, after the base class and the whole block tree have been constructed.
    ae.init(params_ctx, wtype);
}

// Runs one decode or encode pass over z, as decode_graph says. The checks come before any graph is
// built, because ggml answers mismatched shapes with an assertion that ends the process, whereas
// here the caller gets false and a log line.
bool AutoEncoderKL::compute(int n_threads, ggml_tensor * z, bool decode_graph, ggml_tensor ** output,
                            ggml_context * output_ctx) {
    const vae_layout & l = ae.layout;
    if (!decode_graph && ae.decode_only) {
        log_message("vae: this model was loaded to decode only");
        return false;
    }
    const int64_t channels = decode_graph ? l.z_channels : l.in_channels;
    // The null test must come first, as the other two read through z. By default decoding expects
    // 4 channels and encoding 3.
    if (z == nullptr || z->type != GGML_TYPE_F32 || z->ne[2] != channels) {
        log_message("vae: %s takes an F32 input of %lld channels", decode_graph ? "decoding" : "encoding",
                    (long long) channels);
        return false;
    }
    // Captures z and decode_graph by reference, which holds because the graph is built and run
    // within this call. With the video decoder, building also reads the blend factors, so the
    // weights must be loaded by then.
    auto build = [&]() {
        ggml_cgraph * gf = ggml_new_graph(compute_ctx);
        ggml_tensor * in = to_backend(z);
        ggml_build_forward_expand(gf, decode_graph ? ae.decode(compute_ctx, in) : ae.encode(compute_ctx, in));
        return gf;
    };
    return GGMLModule::compute(build, n_threads, true, output, output_ctx);
}
