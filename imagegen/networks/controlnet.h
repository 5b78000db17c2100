// ControlNet: a copy of the UNet's encoder and middle block that reads the latent together with
// features of a hint image (an edge map, say) and gives one residual per UNet skip plus one for the
// middle block, each through a 1x1 "zero" convolution. The module loads its own weight file and
// keeps the residuals and the hint features in a buffer of its own between calls of one sampling
// run, so the hint network runs once per run.
#pragma once

#include "networks/unet.h"

class ControlNetBlock : public UnetEncoderBlock {
public:
    explicit ControlNetBlock(SDVersion version = SD_VERSION_1X) : ControlNetBlock(version, unet_layout_of(version)) {}
    ControlNetBlock(SDVersion version, const unet_layout & layout);

    // x [W, H, C, N]; hint [8W, 8H, 3, N or 1], or hint_features [W, H, model_channels, N or 1] from
    // an earlier run; other inputs as the UNet's. -> the hint features, the residual of every input
    // block in order, the middle block's residual.
    std::vector<ggml_tensor *> forward(ggml_context * ctx, ggml_tensor * x, ggml_tensor * hint,
                                       ggml_tensor * hint_features, ggml_tensor * timesteps, ggml_tensor * context,
                                       ggml_tensor * y);

    const int hint_channels = 3;
};

class ControlNet : public GGMLModule {
public:
    ControlNet(ggml_backend_t backend, ggml_type wtype, SDVersion version = SD_VERSION_1X,
               const unet_layout * layout = nullptr);
    ~ControlNet() override;

    size_t      get_params_mem_size() override { return control_net.get_params_mem_size(); }
    size_t      get_params_num() override { return control_net.get_params_num(); }
    std::string get_desc() override { return "control_net"; }

    void get_param_tensors(std::map<std::string, ggml_tensor *> & tensors, const std::string & prefix = "") {
        control_net.get_param_tensors(tensors, prefix);
    }

    // Its own weight file, names without prefix; false, logged, when it cannot be read or lacks or
    // misshapes a tensor (or the parameters get no buffer).
    bool load_from_file(const std::string & path);

    // Leaves the residuals in controls (and the hint features in hint_features). Once a run has
    // hint features of the latent's size, later calls reuse them and may pass no hint. False,
    // logged, for inputs that do not fit (a hint not 8 times the latent) or a failed run.
    bool compute(int n_threads, ggml_tensor * x, ggml_tensor * hint, ggml_tensor * timesteps, ggml_tensor * context,
                 ggml_tensor * y, ggml_tensor ** output = nullptr, ggml_context * output_ctx = nullptr);

    // End of a sampling run: the stored outputs go; the next compute starts from a fresh hint.
    void free_control_ctx();

    ControlNetBlock            control_net;
    ggml_backend_buffer_t      control_buffer = nullptr;
    ggml_context *             control_ctx    = nullptr;
    std::vector<ggml_tensor *> controls;
    ggml_tensor *              hint_features        = nullptr;
    bool                       hint_features_cached = false;

private:
    ggml_cgraph * build_graph(ggml_tensor * x, ggml_tensor * hint, ggml_tensor * timesteps, ggml_tensor * context,
                              ggml_tensor * y, bool use_cache);
    bool          store_outputs(const std::vector<ggml_tensor *> & outs);
    bool          cache_fits(const ggml_tensor * x) const;
};
