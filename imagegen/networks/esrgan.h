// The ESRGAN upscaler: a residual-in-residual dense network that enlarges an RGB image four times
// in width and height (two nearest-neighbour doublings, each followed by a convolution), loaded
// from a weight file of its own (names without prefix: "conv_first.weight", "body.0.rdb1.conv1.bias").
#pragma once

#include "module/ggml-module.h"
#include "module/layers.h"

class ResidualDenseBlock : public GGMLBlock {
public:
    ResidualDenseBlock(int feature_channels = 64, int growth_channels = 32);
    ggml_tensor * forward(ggml_context * ctx, ggml_tensor * x); // [W, H, F, N] -> same

protected:
    int feature_channels;
    int growth_channels;
};

class RRDB : public GGMLBlock {
public:
    RRDB(int feature_channels, int growth_channels = 32);
    ggml_tensor * forward(ggml_context * ctx, ggml_tensor * x);
};

class RRDBNet : public GGMLBlock {
public:
    RRDBNet();
    ggml_tensor * forward(ggml_context * ctx, ggml_tensor * x); // [W, H, 3, N] -> [4W, 4H, 3, N]

protected:
    int scale            = 4; // the graph always enlarges four times
    int num_rrdb         = 6;
    int in_channels      = 3;
    int out_channels     = 3;
    int feature_channels = 64;
    int growth_channels  = 32;
};

class ESRGAN : public GGMLModule {
public:
    ESRGAN(ggml_backend_t backend, ggml_type wtype);

    size_t      get_params_mem_size() override { return rrdb_net.get_params_mem_size(); }
    size_t      get_params_num() override { return rrdb_net.get_params_num(); }
    std::string get_desc() override { return "esrgan"; }

    void get_param_tensors(std::map<std::string, ggml_tensor *> & tensors, const std::string & prefix = "") {
        rrdb_net.get_param_tensors(tensors, prefix);
    }

    // False, logged, when the file cannot be read or lacks or misshapes a tensor; tensors the tree
    // lacks are reported and skipped.
    bool load_weights(const std::string & path);

    // x [W, H, 3, N] with values 0..1 -> [4W, 4H, 3, N], not clamped. False, logged, for an input
    // of another shape or a failed run.
    bool compute(int n_threads, ggml_tensor * x, ggml_tensor ** output, ggml_context * output_ctx = nullptr);

    RRDBNet   rrdb_net;
    const int scale     = 4;
    const int tile_size = 128; // input pixels per tile side
};
