// The tiny autoencoder: a plain stack of 3x3 convolutions and small residual blocks between images
// and latents at one eighth of the size, loaded from a weight file of its own. Layers are named by
// position ("decoder.layers.2.conv.0.weight"); positions without parameters are activations and
// (decoder) nearest-neighbour doublings.
#pragma once

#include "module/ggml-module.h"
#include "module/layers.h"

class TAEBlock : public UnaryBlock {
public:
    TAEBlock(int in_channels, int out_channels);
    ggml_tensor * forward(ggml_context * ctx, ggml_tensor * x) override; // [W, H, in, N] -> [W, H, out, N]

protected:
    int in_channels;
    int out_channels;
};

class TinyEncoder : public UnaryBlock {
public:
    TinyEncoder();
    ggml_tensor * forward(ggml_context * ctx, ggml_tensor * x) override; // [W, H, 3, N] -> [W/8, H/8, 4, N]

protected:
    int in_channels = 3;
    int channels    = 64;
    int z_channels  = 4;
    int num_blocks  = 3;
};

class TinyDecoder : public UnaryBlock {
public:
    explicit TinyDecoder(int index = 0); // index: the position of the first layer
    ggml_tensor * forward(ggml_context * ctx, ggml_tensor * z) override; // [w, h, 4, N] -> [8w, 8h, 3, N]

protected:
    int z_channels   = 4;
    int channels     = 64;
    int out_channels = 3;
    int num_blocks   = 3;
    int first;
};

class TAESD : public GGMLBlock {
public:
    explicit TAESD(bool decode_only = true);
    ggml_tensor * decode(ggml_context * ctx, ggml_tensor * z);
    ggml_tensor * encode(ggml_context * ctx, ggml_tensor * x);

    const bool decode_only;
};

class TinyAutoEncoder : public GGMLModule {
public:
    TinyAutoEncoder(ggml_backend_t backend, ggml_type wtype, bool decode_only = false);

    size_t      get_params_mem_size() override { return taesd.get_params_mem_size(); }
    size_t      get_params_num() override { return taesd.get_params_num(); }
    std::string get_desc() override { return "taesd"; }

    void get_param_tensors(std::map<std::string, ggml_tensor *> & tensors, const std::string & prefix = "") {
        taesd.get_param_tensors(tensors, prefix);
    }

    // Its own weight file, names without prefix (decode-only: "encoder." tensors are skipped);
    // false, logged, when it cannot be read or lacks or misshapes a tensor.
    bool load_from_file(const std::string & path);

    // Decoding: latent [w, h, 4, N] -> image [8w, 8h, 3, N] (about 0..1); encoding the reverse.
    // False, logged, for an input of another shape, encoding without an encoder, or a failed run.
    bool compute(int n_threads, ggml_tensor * z, bool decode_graph, ggml_tensor ** output,
                 ggml_context * output_ctx = nullptr);

    TAESD taesd;
};
