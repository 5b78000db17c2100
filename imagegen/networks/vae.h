// The variational autoencoder between images and latents: the encoder (image to the mean and log-
// variance of a latent at 1/2^(L-1) of the size), the decoder (latent to image), the 1x1 "quant"
// convolutions around the latent, and the module holding them under "first_stage_model". The video
// model's decoder uses the video residual blocks and output convolution and no quant convolutions.
#pragma once

#include "module/ggml-module.h"
#include "networks/video-blocks.h"

#include <vector>

// The first-stage sizes (the same for every model version).
struct vae_layout {
    int              embed_dim      = 4;
    int              z_channels     = 4;
    int              in_channels    = 3;
    int              out_ch         = 3;
    int              ch             = 128;
    std::vector<int> ch_mult        = {1, 2, 4, 4};
    int              num_res_blocks = 2;
    bool             double_z       = true;
};

class Encoder : public GGMLBlock {
public:
    Encoder(int ch, std::vector<int> ch_mult, int num_res_blocks, int in_channels, int z_channels, bool double_z);
    virtual ggml_tensor * forward(ggml_context * ctx, ggml_tensor * x); // [W, H, in, N] -> [W/f, H/f, 2z or z, N]

protected:
    int              ch;
    std::vector<int> ch_mult;
    int              num_res_blocks;
    int              in_channels;
    int              z_channels;
    bool             double_z;
};

class Decoder : public GGMLBlock {
public:
    Decoder(int ch, int out_ch, std::vector<int> ch_mult, int num_res_blocks, int z_channels, bool video_decoder = false,
            int video_kernel_size = 3);
    virtual ggml_tensor * forward(ggml_context * ctx, ggml_tensor * z); // [w, h, z, N] -> [w f, h f, out_ch, N]

protected:
    // The output convolution and residual blocks: video forms with video_decoder.
    virtual std::shared_ptr<GGMLBlock> get_conv_out(int64_t in_channels, int64_t out_channels, std::pair<int, int> kernel_size,
                                                    std::pair<int, int> stride, std::pair<int, int> padding);
    virtual std::shared_ptr<GGMLBlock> get_resnet_block(int64_t in_channels, int64_t out_channels);

    int              ch;
    int              out_ch;
    std::vector<int> ch_mult;
    int              num_res_blocks;
    int              z_channels;
    bool             video_decoder;
    int              video_kernel_size;
};

class AutoencodingEngine : public GGMLBlock {
public:
    AutoencodingEngine(bool decode_only, bool use_video_decoder, const vae_layout & layout = vae_layout());
    ggml_tensor * decode(ggml_context * ctx, ggml_tensor * z); // "post_quant_conv" (not video), decoder
    ggml_tensor * encode(ggml_context * ctx, ggml_tensor * x); // encoder, "quant_conv" (not video)

    const bool       decode_only;
    const bool       use_video_decoder;
    const vae_layout layout;
};

class AutoEncoderKL : public GGMLModule {
public:
    AutoEncoderKL(ggml_backend_t backend, ggml_type wtype, bool decode_only = false, bool use_video_decoder = false,
                  const vae_layout & layout = vae_layout());

    size_t      get_params_mem_size() override { return ae.get_params_mem_size(); }
    size_t      get_params_num() override { return ae.get_params_num(); }
    std::string get_desc() override { return "vae"; }

    void get_param_tensors(std::map<std::string, ggml_tensor *> & tensors, const std::string & prefix = "first_stage_model") {
        ae.get_param_tensors(tensors, prefix);
    }

    // Decoding: z a latent [w, h, z_channels, N] -> image [8w, 8h, 3, N] (values about -1..1).
    // Encoding: an image [W, H, 3, N] -> mean and log-variance [W/8, H/8, 2 z_channels, N]. The
    // video decoder takes the N frames of one video. False, logged, for an input of another shape,
    // encoding without an encoder, or a failed run. The compute buffer is freed afterwards.
    bool compute(int n_threads, ggml_tensor * z, bool decode_graph, ggml_tensor ** output,
                 ggml_context * output_ctx = nullptr);

    AutoencodingEngine ae;
};
