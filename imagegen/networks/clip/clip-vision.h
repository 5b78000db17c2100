// The CLIP vision transformer of video conditioning: patch, class and position embeddings, a
// pre-norm, the layer stack, a post-norm and the projection of the class position.
#pragma once

#include "networks/clip/clip-text.h"

struct clip_vision_config {
    int64_t num_channels      = 3;
    int64_t patch_size        = 14;
    int64_t image_size        = 224;
    int64_t hidden_size       = 1024;
    int64_t intermediate_size = 4096;
    int64_t n_head            = 16;
    int64_t n_layer           = 24;
    int64_t projection_dim    = 768;
    bool    use_gelu          = true;
};

clip_vision_config clip_vision_config_of(CLIPVersion version);

class CLIPVisionEmbeddings : public GGMLBlock {
public:
    CLIPVisionEmbeddings(int64_t embed_dim, int64_t num_channels, int64_t patch_size, int64_t image_size);
    ggml_tensor * forward(ggml_context * ctx, ggml_tensor * pixel_values); // -> [embed_dim, positions, N]

protected:
    void init_params(ggml_context * ctx, ggml_type wtype) override;

private:
    int64_t embed_dim, num_channels, patch_size, image_size, num_patches, num_positions;
};

class CLIPVisionModel : public GGMLBlock {
public:
    explicit CLIPVisionModel(const clip_vision_config & config);
    // pixel_values F32 [image_size, image_size, num_channels, 1] -> [projection_dim]
    ggml_tensor * forward(ggml_context * ctx, ggml_tensor * pixel_values);

    const clip_vision_config & config() const { return cfg; }

protected:
    void init_params(ggml_context * ctx, ggml_type wtype) override;

private:
    clip_vision_config cfg;
};
