// The projector file's metadata: typed key reads that refuse a key of the wrong type or an array
// too short for what is read from it, and the vision hyper-parameters with the limits the graph
// builder and the preprocessing rely on (no zero divisors, 32-bit products, the projectors' grid).
#include "model/clip-model.h"
#include "image/clip-image.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace {

const char * k_fn = "clip_model_load";

[[noreturn]] void refuse(const std::string & why) {
    throw std::runtime_error(clip_format("%s: %s\n", k_fn, why.c_str()));
}

void expect_type(const gguf_context * ctx, int i, gguf_type type) {
    const gguf_type found = gguf_get_kv_type(ctx, i);
    if (found != type) {
        refuse(clip_format("key %s is of type %s, expected %s", gguf_get_key(ctx, i), gguf_type_name(found),
                           gguf_type_name(type)));
    }
}

// An array key of one of the element types, with at least min_n elements.
void expect_array(const gguf_context * ctx, int i, gguf_type elem, gguf_type elem_alt, int min_n) {
    expect_type(ctx, i, GGUF_TYPE_ARRAY);
    const gguf_type found = gguf_get_arr_type(ctx, i);
    if (found != elem && found != elem_alt) {
        refuse(clip_format("key %s is an array of %s, expected %s", gguf_get_key(ctx, i), gguf_type_name(found),
                           gguf_type_name(elem)));
    }
    if (gguf_get_arr_n(ctx, i) < min_n) {
        refuse(clip_format("key %s has %d values, expected at least %d", gguf_get_key(ctx, i), gguf_get_arr_n(ctx, i),
                           min_n));
    }
}

// The first three values of a float array key.
void read_rgb(const gguf_context * ctx, const char * key, float out[3]) {
    const int i = clip_find_key(ctx, key);
    expect_array(ctx, i, GGUF_TYPE_FLOAT32, GGUF_TYPE_FLOAT32, 3);
    std::memcpy(out, gguf_get_arr_data(ctx, i), 3 * sizeof(float));
}

// Pinpoints are copied up to the first zero, at most 32 values; a zero follows the last value when
// there is room. Unsigned values have the same bytes, so both element types are taken.
void read_pinpoints(const gguf_context * ctx, int32_t out[32]) {
    std::memset(out, 0, 32 * sizeof(int32_t));
    const int i = gguf_find_key(ctx, "clip.vision.image_grid_pinpoints");
    if (i < 0) {
        return;
    }
    expect_array(ctx, i, GGUF_TYPE_INT32, GGUF_TYPE_UINT32, 0);
    const int32_t * values = static_cast<const int32_t *>(gguf_get_arr_data(ctx, i));
    const int       n      = gguf_get_arr_n(ctx, i);
    for (int j = 0; j < 32 && j < n && values[j] != 0; j++) {
        if (values[j] < 0) {
            refuse(clip_format("grid pinpoint %d is %d, expected a positive size", j, values[j]));
        }
        out[j] = values[j];
    }
}

}  // namespace

void clip_check_hparams(const clip_context & ctx) {
    const clip_vision_hparams & hp = ctx.hparams;
    if (hp.hidden_size <= 0 || hp.n_head <= 0 || hp.n_intermediate <= 0) {
        refuse(clip_format("embedding length %d, head count %d and feed-forward length %d must be positive",
                           hp.hidden_size, hp.n_head, hp.n_intermediate));
    }
    if (hp.hidden_size % hp.n_head != 0) {
        refuse(clip_format("embedding length %d is not a multiple of the head count %d", hp.hidden_size, hp.n_head));
    }
    // Every layer norm divides by sqrt(variance + eps), and its kernel stops the process on an
    // epsilon that is not positive.
    if (!(hp.eps > 0.0f) || !std::isfinite(hp.eps)) {
        refuse(clip_format("layer norm epsilon %g must be positive and finite", (double) hp.eps));
    }
    if (hp.patch_size <= 0 || hp.image_size < hp.patch_size) {
        refuse(clip_format("image size %d and patch size %d leave no patch", hp.image_size, hp.patch_size));
    }
    // The preprocessing refuses larger images, so such a model could never encode one.
    if (int64_t(hp.image_size) * hp.image_size > CLIP_MAX_GRID_PIXELS) {
        refuse(clip_format("image size %d is too large", hp.image_size));
    }
    const int per_side = hp.image_size / hp.patch_size;
    if ((ctx.projector == PROJECTOR_LDP || ctx.projector == PROJECTOR_LDPV2) && per_side != 24) {
        refuse(clip_format("the %s projector needs a 24 x 24 patch grid, image size %d and patch size %d give %d x %d",
                           clip_projector_name(ctx.projector), hp.image_size, hp.patch_size, per_side, per_side));
    }
    // Every pixel is divided by its channel's deviation: a zero or non-finite one makes every
    // embedding infinite or not a number, which the encoder would hand on as a success.
    for (int c = 0; c < 3; c++) {
        if (!std::isfinite(ctx.image_mean[c]) || !std::isfinite(ctx.image_std[c]) || ctx.image_std[c] == 0.0f) {
            refuse(clip_format("image mean %g and standard deviation %g of channel %d must be finite, the deviation "
                               "not zero", (double) ctx.image_mean[c], (double) ctx.image_std[c], c));
        }
    }
}

int clip_find_key(const gguf_context * ctx, const char * key) {
    const int i = gguf_find_key(ctx, key);
    if (i < 0) {
        fprintf(stderr, "key %s not found in file\n", key);
        throw std::runtime_error(clip_format("Missing required key: %s", key));
    }
    return i;
}

bool clip_read_bool(const gguf_context * ctx, const char * key) {
    const int i = clip_find_key(ctx, key);
    expect_type(ctx, i, GGUF_TYPE_BOOL);
    return gguf_get_val_bool(ctx, i);
}

bool clip_read_bool(const gguf_context * ctx, const char * key, bool fallback) {
    return gguf_find_key(ctx, key) < 0 ? fallback : clip_read_bool(ctx, key);
}

uint32_t clip_read_u32(const gguf_context * ctx, const char * key) {
    const int i = clip_find_key(ctx, key);
    expect_type(ctx, i, GGUF_TYPE_UINT32);
    return gguf_get_val_u32(ctx, i);
}

int32_t clip_read_i32_field(const gguf_context * ctx, const char * key) {
    const uint32_t v = clip_read_u32(ctx, key);
    if (v > uint32_t(INT32_MAX)) {
        refuse(clip_format("key %s is %" PRIu32 ", more than %d", key, v, INT32_MAX));
    }
    return int32_t(v);
}

std::string clip_read_str(const gguf_context * ctx, const char * key) {
    const int i = clip_find_key(ctx, key);
    expect_type(ctx, i, GGUF_TYPE_STRING);
    return gguf_get_val_str(ctx, i);
}

bool clip_read_str(const gguf_context * ctx, const char * key, std::string & out) {
    if (gguf_find_key(ctx, key) < 0) {
        return false;
    }
    out = clip_read_str(ctx, key);
    return true;
}

void clip_read_hparams(clip_context & ctx) {
    const gguf_context * meta = ctx.gguf_meta.get();
    clip_vision_hparams & hp  = ctx.hparams;

    hp.hidden_size    = clip_read_i32_field(meta, "clip.vision.embedding_length");
    hp.n_head         = clip_read_i32_field(meta, "clip.vision.attention.head_count");
    hp.n_intermediate = clip_read_i32_field(meta, "clip.vision.feed_forward_length");
    hp.n_layer        = clip_read_i32_field(meta, "clip.vision.block_count");
    hp.image_size     = clip_read_i32_field(meta, "clip.vision.image_size");
    hp.patch_size     = clip_read_i32_field(meta, "clip.vision.patch_size");
    hp.projection_dim = clip_read_i32_field(meta, "clip.vision.projection_dim");
    {
        const int i = clip_find_key(meta, "clip.vision.attention.layer_norm_epsilon");
        expect_type(meta, i, GGUF_TYPE_FLOAT32);
        hp.eps = gguf_get_val_f32(meta, i);
    }

    read_pinpoints(meta, hp.image_grid_pinpoints);

    std::string merge_type;
    if (clip_read_str(meta, "clip.vision.mm_patch_merge_type", merge_type)) {
        if (merge_type.size() >= sizeof(hp.mm_patch_merge_type)) {
            refuse(clip_format("patch merge type of %zu characters, at most %zu are allowed", merge_type.size(),
                               sizeof(hp.mm_patch_merge_type) - 1));
        }
        std::strcpy(hp.mm_patch_merge_type, merge_type.c_str());
    }

    hp.image_crop_resolution = gguf_find_key(meta, "clip.vision.image_crop_resolution") < 0
                                   ? hp.image_size
                                   : clip_read_i32_field(meta, "clip.vision.image_crop_resolution");

    read_rgb(meta, "clip.vision.image_mean", ctx.image_mean);
    read_rgb(meta, "clip.vision.image_std", ctx.image_std);
}
