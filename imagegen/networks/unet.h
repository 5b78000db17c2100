// The denoising UNet of every model family: its layout record per version, the block tree
// (encoder levels with skip outputs, middle block, decoder levels taking the skips back in reverse
// order) and the module that holds its weights under "model.diffusion_model" and runs one
// prediction of noise (or velocity) for a batch of latents. SVD swaps in the video blocks.
#pragma once

#include "model/sd-version.h"
#include "module/ggml-module.h"
#include "networks/video-blocks.h"

#include <array>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// The sizes that make one UNet layout. Head count and width of an attention layer of width ch:
// num_heads heads of ch / num_heads when num_head_channels is -1, else heads of
// num_head_channels. adm_in_channels is the vector-conditioning width (XL and SVD only).
struct unet_layout {
    int              in_channels           = 4;
    int              out_channels          = 4;
    int              num_res_blocks        = 2;
    std::vector<int> attention_resolutions = {4, 2, 1};
    std::vector<int> channel_mult          = {1, 2, 4, 4};
    std::vector<int> transformer_depth     = {1, 1, 1, 1};
    int              time_embed_dim        = 1280;
    int              num_heads             = 8;
    int              num_head_channels     = -1;
    int              context_dim           = 768;
    int              model_channels        = 320;
    int              adm_in_channels       = 2816;
};

// The published layout of a version (1.x for any value it does not know).
unet_layout unet_layout_of(SDVersion version);

// Whether a version's networks take vector conditioning ("label_emb").
inline bool has_label_embedding(SDVersion version) {
    return version == SD_VERSION_XL || version == SD_VERSION_SVD;
}

// (heads, head width) of an attention layer of width ch.
std::pair<int64_t, int64_t> attention_heads(const unet_layout & layout, int64_t ch);

// Shapes [W, H, C] of the encoder outputs a layout keeps for its decoder, in encoder order, for a
// latent of width W and height H; the middle block's output is last.
std::vector<std::array<int64_t, 3>> skip_shapes(const unet_layout & layout, int64_t W, int64_t H);

// The encoder half and middle block the UNet and ControlNet trees share: time (and label)
// embedding, "input_blocks.*" and "middle_block.*" under the layout's loops, and the batch
// alignment of the conditioning. video_blocks picks the video forms (the SVD UNet only).
class UnetEncoderBlock : public GGMLBlock {
public:
    ggml_tensor * resblock_forward(const std::string & name, ggml_context * ctx, ggml_tensor * x, ggml_tensor * emb,
                                   int num_video_frames);
    ggml_tensor * attention_layer_forward(const std::string & name, ggml_context * ctx, ggml_tensor * x,
                                          ggml_tensor * context, int num_video_frames);

    const SDVersion   version;
    const unet_layout layout;

protected:
    UnetEncoderBlock(SDVersion version, const unet_layout & layout, bool video_blocks);

    using on_encoder_block = std::function<void(int index, int64_t channels)>;
    using on_encoder_output = std::function<void(int index, ggml_tensor * h)>;

    // Creates the shared children; on_block(k, width) follows input block k (0: the input
    // convolution). Returns the widths of the encoder outputs in order; the current width is last.
    std::vector<int64_t> build_encoder(const on_encoder_block & on_block);

    // Tiles context [D, n, 1] to [D, n, N] and y [A, 1] to [A, N].
    void align_batch(ggml_context * ctx, int64_t N, ggml_tensor *& context, ggml_tensor *& y);
    ggml_tensor * embed_time(ggml_context * ctx, ggml_tensor * timesteps, ggml_tensor * y); // -> [time_embed_dim, N]

    // h: the input convolution's output (block 0, not reported again); on_output(k, h) after each
    // later input block k. Returns the middle block's output.
    ggml_tensor * encoder_forward(ggml_context * ctx, ggml_tensor * h, ggml_tensor * emb, ggml_tensor * context,
                                  int num_video_frames, const on_encoder_output & on_output);

private:
    bool video_blocks;
};

class UnetModelBlock : public UnetEncoderBlock {
public:
    explicit UnetModelBlock(SDVersion version = SD_VERSION_1X) : UnetModelBlock(version, unet_layout_of(version)) {}
    UnetModelBlock(SDVersion version, const unet_layout & layout);

    // x [W, H, C, N]; timesteps F32 [N]; context [context_dim, n_ctx, N or 1]; c_concat
    // [W, H, C', N or 1] or null (joined to x along channels); y [adm_in_channels, N or 1] or null;
    // num_video_frames the frames per video (SVD); controls empty or one per skip and one for the
    // middle block, each added times control_strength. -> [W, H, out_channels, N]
    ggml_tensor * forward(ggml_context * ctx, ggml_tensor * x, ggml_tensor * timesteps, ggml_tensor * context,
                          ggml_tensor * c_concat, ggml_tensor * y, int num_video_frames,
                          const std::vector<ggml_tensor *> & controls, float control_strength);
};

// Checks of the inputs the UNet and ControlNet modules share; false after a log line naming what.
bool check_denoiser_inputs(const char * desc, const UnetEncoderBlock & tree, const ggml_tensor * x,
                           const ggml_tensor * timesteps, const ggml_tensor * context, const ggml_tensor * y);

class UNetModel : public GGMLModule {
public:
    // layout: another layout of the version's structure (narrow test models); null: the version's.
    UNetModel(ggml_backend_t backend, ggml_type wtype, SDVersion version = SD_VERSION_1X,
              const unet_layout * layout = nullptr);

    size_t      get_params_mem_size() override { return unet.get_params_mem_size(); }
    size_t      get_params_num() override { return unet.get_params_num(); }
    std::string get_desc() override { return "unet"; }

    void get_param_tensors(std::map<std::string, ggml_tensor *> & tensors,
                           const std::string & prefix = "model.diffusion_model") {
        unet.get_param_tensors(tensors, prefix);
    }

    // Inputs as UnetModelBlock::forward, host tensors; num_video_frames -1 means N. Controls whose
    // count or shapes do not fit this network are logged and left out. False, logged, for inputs
    // of other shapes or types, or a failed run. The compute buffer stays for the next call.
    bool compute(int n_threads, ggml_tensor * x, ggml_tensor * timesteps, ggml_tensor * context, ggml_tensor * c_concat,
                 ggml_tensor * y, int num_video_frames = -1, std::vector<ggml_tensor *> controls = {},
                 float control_strength = 0.0f, ggml_tensor ** output = nullptr, ggml_context * output_ctx = nullptr);

    UnetModelBlock unet;

private:
    bool check_inputs(ggml_tensor * x, ggml_tensor * timesteps, ggml_tensor * context, ggml_tensor * c_concat,
                      ggml_tensor * y, int num_video_frames) const;
    bool controls_fit(const std::vector<ggml_tensor *> & controls, const ggml_tensor * x) const;
};
