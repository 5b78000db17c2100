// The narrow network layouts the generation fuzz target runs and its seed writer writes: each
// version's published structure (levels, blocks, attention placement, conditioning) at widths that
// make one generation take milliseconds. The text encoders keep the whole vocabulary, so the
// tokenizer's ids all have rows; their widths (2 for 1.x, 4 for 2.x) stand in for the published
// 768 and 1024, by which the loader tells the two apart.
#pragma once

#include "pipeline/stable-diffusion.h"

namespace tiny_layouts {

constexpr int64_t sd1_text_width = 2;
constexpr int64_t sd2_text_width = 4;

inline clip_text_config text(int64_t width, bool use_gelu) {
    clip_text_config c;
    c.hidden_size       = width;
    c.intermediate_size = 2 * width;
    c.n_head            = width / 2;
    c.n_layer           = 2; // 2.x and XL skip the last layer
    c.use_gelu          = use_gelu;
    return c;
}

inline sd_model_layout of(SDVersion version) {
    sd_model_layout l;
    l.version = version;
    l.unet    = unet_layout_of(version);
    l.unet.channel_mult.assign(l.unet.channel_mult.size(), 1);
    l.unet.model_channels = 8;
    l.unet.time_embed_dim = 16;
    if (l.unet.num_head_channels > 0) {
        l.unet.num_head_channels = 4;
    } else {
        l.unet.num_heads = 2;
    }
    l.vae.ch = 8;
    l.vae.ch_mult.assign(l.vae.ch_mult.size(), 1);
    switch (version) {
    case SD_VERSION_1X:
        l.text             = text(sd1_text_width, false);
        l.unet.context_dim = (int) sd1_text_width;
        break;
    case SD_VERSION_2X:
        l.text             = text(sd2_text_width, true);
        l.unet.context_dim = (int) sd2_text_width;
        break;
    case SD_VERSION_XL:
        l.text                 = text(sd1_text_width, false);
        l.text2                = text(sd1_text_width, true);
        l.text2.has_projection = true;
        l.text2.projection_dim = 4;
        l.unet.context_dim     = (int) (2 * sd1_text_width);
        // The vector: the pooled projection and six 256-wide size embeddings.
        l.unet.adm_in_channels = 4 + 6 * 256;
        break;
    default: // the video model: an image encoder instead of text
        l.vision.hidden_size       = 8;
        l.vision.intermediate_size = 16;
        l.vision.n_head            = 2;
        l.vision.n_layer           = 1;
        l.vision.image_size        = 28;
        l.vision.projection_dim    = 8;
        l.unet.context_dim         = 8;
        break;
    }
    return l;
}

} // namespace tiny_layouts
