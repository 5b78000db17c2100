// The CLIP vision transformer (see clip-vision.h). Attention is not masked: the class position
// must see every patch, or the embedding would not depend on the image at all.
#include "networks/clip/clip-vision.h"

#include <memory>

// Builds the graph that turns one square image into a single projected embedding vector. The image
// is cut into patches, each becoming one token, and a learned class token is put in front of them.
// After the unmasked encoder only that class token is read, so it has to gather what the patches
// hold. The order set in the embeddings and the view taken at the end of the model must therefore
// agree.
clip_vision_config clip_vision_config_of(CLIPVersion version) {
    clip_vision_config c;
    if (version == OPENAI_CLIP_VIT_L_14) {
        c.use_gelu = false; // OpenAI's ViT-L/14 uses the quick GELU in its vision tower as in its text tower
    } else if (version == OPEN_CLIP_VIT_H_14) {
        // n_head keeps its default of 16, which gives heads of 1280 / 16 = 80 here and 1664 / 16 =
        // 104 below.
        c.hidden_size = 1280, c.intermediate_size = 5120, c.n_layer = 32, c.projection_dim = 1024;
    } else if (version == OPEN_CLIP_VIT_BIGG_14) {
        c.hidden_size = 1664, c.intermediate_size = 8192, c.n_layer = 48, c.projection_dim = 768;
    }
    return c;
}

// With the default sizes 224 / 14 = 16 patches fit along a side, giving 256 patches and 257
// positions with the class token.
CLIPVisionEmbeddings::CLIPVisionEmbeddings(int64_t embed_dim, int64_t num_channels, int64_t patch_size, int64_t image_size)
    : embed_dim(embed_dim), num_channels(num_channels), patch_size(patch_size), image_size(image_size),
      num_patches((image_size / patch_size) * (image_size / patch_size)), num_positions(num_patches + 1) {}

void CLIPVisionEmbeddings::init_params(ggml_context * ctx, ggml_type /*wtype*/) {
    params["patch_embedding.weight"]    = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, patch_size, patch_size, num_channels, embed_dim);
    params["class_embedding"]           = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, embed_dim);
    params["position_embedding.weight"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, embed_dim, num_positions);
}

ggml_tensor * CLIPVisionEmbeddings::forward(ggml_context * ctx, ggml_tensor * pixel_values) {
    GGML_ASSERT(pixel_values->ne[0] == image_size && pixel_values->ne[1] == image_size &&
                pixel_values->ne[2] == num_channels);
    const int64_t N = pixel_values->ne[3];
    // Stride equals kernel size and there is no padding, so patches do not overlap: 224 x 224
    // pixels give a 16 x 16 grid with embed_dim channels.
    ggml_tensor * p = ggml_conv_2d(ctx, param("patch_embedding.weight"), pixel_values, (int) patch_size, (int) patch_size,
                                   0, 0, 1, 1);
    p               = ggml_reshape_3d(ctx, p, num_patches, embed_dim, N);
    // The convolution leaves the channels behind the grid, while the encoder wants the width
    // first. ggml_cont makes the permuted data contiguous, as the reshape after it requires.
    p               = ggml_cont(ctx, ggml_permute(ctx, p, 1, 0, 2, 3)); // [embed_dim, num_patches, N]
    p               = ggml_reshape_4d(ctx, p, 1, embed_dim, num_patches, N);
    // The new tensor only supplies the target shape [embed_dim, N] for the repeat; its contents
    // are not read.
    ggml_tensor * c = ggml_repeat(ctx, param("class_embedding"), ggml_new_tensor_2d(ctx, GGML_TYPE_F32, embed_dim, N));
    c               = ggml_reshape_4d(ctx, c, 1, embed_dim, 1, N);
    ggml_tensor * x = ggml_concat(ctx, c, p, 2); // the class position first
    x               = ggml_reshape_3d(ctx, x, embed_dim, num_positions, N);
    return ggml_add(ctx, x, param("position_embedding.weight"));
}

CLIPVisionModel::CLIPVisionModel(const clip_vision_config & config) : cfg(config) {
    blocks["embeddings"] = std::make_shared<CLIPVisionEmbeddings>(cfg.hidden_size, cfg.num_channels, cfg.patch_size, cfg.image_size);
    blocks["pre_layernorm"]  = std::make_shared<LayerNorm>(cfg.hidden_size);
    blocks["encoder"]        = std::make_shared<CLIPEncoder>(cfg.n_layer, cfg.hidden_size, cfg.n_head, cfg.intermediate_size,
                                                             cfg.use_gelu);
    blocks["post_layernorm"] = std::make_shared<LayerNorm>(cfg.hidden_size);
}

void CLIPVisionModel::init_params(ggml_context * ctx, ggml_type /*wtype*/) {
    params["visual_projection"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, cfg.projection_dim, cfg.hidden_size);
}

ggml_tensor * CLIPVisionModel::forward(ggml_context * ctx, ggml_tensor * pixel_values) {
    ggml_tensor * x = child<CLIPVisionEmbeddings>("embeddings")->forward(ctx, pixel_values);
    x               = child<LayerNorm>("pre_layernorm")->forward(ctx, x);
    x               = child<CLIPEncoder>("encoder")->forward(ctx, x, -1, false);
    x               = child<LayerNorm>("post_layernorm")->forward(ctx, x);
    // The view below covers the first image alone, so a larger batch must stop here instead of
    // losing its other images.
    GGML_ASSERT(x->ne[2] == 1);
    // Offset 0 is the class position, because the embeddings concatenate it ahead of the patches.
    ggml_tensor * v = ggml_view_1d(ctx, x, cfg.hidden_size, 0);
    return ggml_mul_mat(ctx, ggml_cont(ctx, ggml_transpose(ctx, param("visual_projection"))), v);
}
