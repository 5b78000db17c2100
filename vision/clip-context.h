// The loaded CLIP vision model: hyper-parameters, image normalisation, the weight tensors of the
// encoder and of its projector, and the backend state one encoding uses. clip_model_load fills
// it (vision/model), the graph builder and the encoder read it (vision/graph), and the
// preprocessing and the embedding glue read its image settings. A record made by hand (the image
// tests do) holds no resources; everything it owns is released by its members.
#pragma once

#include "clip.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Projector kinds; the codes are those of the projector-type key's table.
enum projector_type {
    PROJECTOR_MLP      = 0,
    PROJECTOR_MLP_NORM = 1,
    PROJECTOR_LDP      = 2,
    PROJECTOR_LDPV2    = 3,
    PROJECTOR_UNKNOWN  = 4,
};

// The key text of a kind ("mlp", "ldp", "ldpv2"); empty for kinds the files never name.
const char * clip_projector_name(projector_type kind);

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

// One encoder block. ffn_down is the first feed-forward matrix (hidden to intermediate) and
// ffn_up the second, whatever the file's names suggest.
struct clip_layer {
    ggml_tensor * k_w = nullptr, * k_b = nullptr;
    ggml_tensor * q_w = nullptr, * q_b = nullptr;
    ggml_tensor * v_w = nullptr, * v_b = nullptr;
    ggml_tensor * o_w = nullptr, * o_b = nullptr;

    ggml_tensor * ln_1_w = nullptr, * ln_1_b = nullptr;

    ggml_tensor * ff_down_w = nullptr, * ff_down_b = nullptr;
    ggml_tensor * ff_up_w   = nullptr, * ff_up_b   = nullptr;

    ggml_tensor * ln_2_w = nullptr, * ln_2_b = nullptr;
};

// One inverted-residual block of the downsample projector: a depthwise convolution with its
// normalisation, a squeeze-and-excite gate, a pointwise convolution with its normalisation.
struct clip_ldp_block {
    ggml_tensor * dw_w = nullptr, * dw_norm_w = nullptr, * dw_norm_b = nullptr;
    ggml_tensor * fc1_w = nullptr, * fc1_b = nullptr;
    ggml_tensor * fc2_w = nullptr, * fc2_b = nullptr;
    ggml_tensor * pw_w = nullptr, * pw_norm_w = nullptr, * pw_norm_b = nullptr;
};

struct clip_gguf_deleter {
    void operator()(gguf_context * p) const { gguf_free(p); }
};
struct clip_ggml_deleter {
    void operator()(ggml_context * p) const { ggml_free(p); }
};
struct clip_buffer_deleter {
    void operator()(ggml_backend_buffer * p) const { ggml_backend_buffer_free(p); }
};
struct clip_backend_deleter {
    void operator()(ggml_backend * p) const { ggml_backend_free(p); }
};
struct clip_gallocr_deleter {
    void operator()(ggml_gallocr * p) const { ggml_gallocr_free(p); }
};

struct clip_context {
    bool has_text_encoder    = false;
    bool has_vision_encoder  = false;
    bool has_llava_projector = false;

    clip_vision_hparams hparams;

    // Encoder.
    ggml_tensor * class_embedding  = nullptr; // [hidden]
    ggml_tensor * patch_embeddings = nullptr; // [patch, patch, 3, hidden]
    ggml_tensor * patch_bias       = nullptr; // [hidden]
    ggml_tensor * position_embeddings = nullptr; // [hidden, positions]
    ggml_tensor * pre_ln_w = nullptr, * pre_ln_b = nullptr;

    std::vector<clip_layer> layers;

    ggml_tensor * post_ln_w = nullptr, * post_ln_b = nullptr;

    // MLP projectors: "mm.<i>" pairs, and the image-newline vector some files carry.
    ggml_tensor * mm_0_w = nullptr, * mm_0_b = nullptr;
    ggml_tensor * mm_2_w = nullptr, * mm_2_b = nullptr;
    ggml_tensor * image_newline = nullptr;
    ggml_tensor * mm_1_w = nullptr, * mm_1_b = nullptr;
    ggml_tensor * mm_3_w = nullptr, * mm_3_b = nullptr;
    ggml_tensor * mm_4_w = nullptr, * mm_4_b = nullptr;

    // Downsample projector: mlp 1 and 3, then its two blocks.
    ggml_tensor * mm_model_mlp_1_w = nullptr, * mm_model_mlp_1_b = nullptr;
    ggml_tensor * mm_model_mlp_3_w = nullptr, * mm_model_mlp_3_b = nullptr;
    clip_ldp_block mm_model_block_1;
    clip_ldp_block mm_model_block_2;

    // Pooling projector: mlp 0 and 2, then the position block.
    ggml_tensor * mm_model_mlp_0_w = nullptr, * mm_model_mlp_0_b = nullptr;
    ggml_tensor * mm_model_mlp_2_w = nullptr, * mm_model_mlp_2_b = nullptr;
    ggml_tensor * mm_model_peg_0_w = nullptr, * mm_model_peg_0_b = nullptr;

    projector_type projector = PROJECTOR_MLP;

    // Per-channel normalisation, R, G, B.
    float image_mean[3] = {};
    float image_std[3]  = {};

    bool use_gelu       = false; // GELU in the encoder's feed-forward, else quick GELU
    bool has_class_embd = true;
    bool has_pre_ln     = true;
    bool has_post_ln    = false;
    bool has_patch_bias = false;

    std::unique_ptr<gguf_context, clip_gguf_deleter> gguf_meta; // kept for the quantiser
    std::unique_ptr<ggml_context, clip_ggml_deleter> weights_ctx; // records of every weight

    // Memory every graph-building context is made over, and the graph capacity it was sized for.
    std::vector<uint8_t> compute_meta;
    size_t               graph_size = 0;

    // Members are released in reverse order: the allocator and its compute buffer first, then
    // the weights, then the backend they were made for.
    std::unique_ptr<ggml_backend, clip_backend_deleter>       backend; // CUDA device 0 or the CPU
    std::unique_ptr<ggml_backend_buffer, clip_buffer_deleter> weights_buffer;
    std::unique_ptr<ggml_gallocr, clip_gallocr_deleter>       allocator;
};

// printf into a string.
std::string clip_format(const char * fmt, ...) __attribute__((format(printf, 1, 2)));
