// The loaded CLIP vision model: its vision hyper-parameters and image normalisation. This is the
// start of the context record; the model loader adds the weight tensors, the projector and the
// backend state in their places (marked below) as it grows.
#pragma once

#include <cstdint>

// Vision hyper-parameters, read from the projector file.
struct clip_vision_hparams {
    int32_t image_size     = 0;
    int32_t patch_size     = 0;
    int32_t hidden_size    = 0;
    int32_t n_intermediate = 0;
    int32_t projection_dim = 0;
    int32_t n_head         = 0;
    int32_t n_layer        = 0;
    float   eps            = 0.0f;

    char mm_patch_merge_type[32] = "flat";

    // Width/height pairs, zero-terminated unless all 32 slots are used.
    int32_t image_grid_pinpoints[32] = {};

    int32_t image_crop_resolution = 0;
};

struct clip_context {
    bool has_text_encoder    = false;
    bool has_vision_encoder  = false;
    bool has_llava_projector = false;

    clip_vision_hparams hparams;

    // (encoder tensors, layers and projector tensors go here)

    // Per-channel normalisation, R, G, B.
    float image_mean[3] = {};
    float image_std[3]  = {};

    // (encoder flags, metadata and backend state go here)
};
