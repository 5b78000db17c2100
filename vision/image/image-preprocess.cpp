// clip_image_preprocess: one decoded image to the batch of normalised images the vision encoder
// takes, either classic (pad to square, resample to image_size) or as a grid of tiles behind a
// downscaled whole image, as the model's merge type and grid pinpoints choose.
#include "clip-context.h"
#include "image/clip-image.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

namespace {

// Grid candidates: pinpoint pairs up to the first zero width or the end of the 32 slots.
std::vector<std::pair<int, int>> grid_candidates(const clip_vision_hparams & hp) {
    std::vector<std::pair<int, int>> candidates;
    for (int k = 0; 2 * k < 32 && hp.image_grid_pinpoints[2 * k] != 0; k++) {
        candidates.emplace_back(hp.image_grid_pinpoints[2 * k], hp.image_grid_pinpoints[2 * k + 1]);
    }
    return candidates;
}

// The batch takes ownership of the images, in order.
void fill_batch(clip_image_f32_batch * res, std::vector<clip_image_f32> images) {
    res->images = new clip_image_f32[images.size()];
    res->count  = images.size();
    for (size_t i = 0; i < images.size(); i++) {
        res->images[i] = std::move(images[i]);
    }
}

// What makes the inputs unusable, or null. The model file and the image are outside input: sizes
// that would divide by zero, overflow a product or index past the pixels are refused here.
const char * check_inputs(const clip_context & ctx, const clip_image_u8 & img,
                          const std::vector<std::pair<int, int>> & grid) {
    if (img.width <= 0 || img.height <= 0) {
        return "image has no pixels";
    }
    if (int64_t(img.width) * img.height > CLIP_MAX_GRID_PIXELS ||
        img.pixels.size() != size_t(img.width) * size_t(img.height) * 3) {
        return "image record is inconsistent or too large";
    }
    const int size = ctx.hparams.image_size;
    if (size <= 0 || int64_t(size) * size > CLIP_MAX_GRID_PIXELS) {
        return "model image size is out of range";
    }
    for (const auto & [w, h] : grid) {
        if (w <= 0 || h <= 0 || int64_t(w) * h > CLIP_MAX_GRID_PIXELS) {
            return "model grid pinpoint is out of range";
        }
    }
    return nullptr;
}

bool preprocess(clip_context * ctx, const clip_image_u8 * img, clip_image_f32_batch * res) {
    if (!ctx->has_vision_encoder) {
        std::fprintf(stderr, "This gguf file seems to have no vision encoder\n");
        return false;
    }
    const clip_vision_hparams & hp = ctx->hparams;
    const std::string_view merge_type(hp.mm_patch_merge_type, strnlen(hp.mm_patch_merge_type, sizeof(hp.mm_patch_merge_type)));
    const bool pad_to_square = merge_type != "spatial_unpad";
    const auto candidates    = grid_candidates(hp);
    // A non-square image in pad mode always takes the classic path; grid mode needs pinpoints.
    const bool is_grid = !(pad_to_square && img->width != img->height) && !candidates.empty();

    if (const char * why = check_inputs(*ctx, *img, is_grid ? candidates : std::vector<std::pair<int, int>>())) {
        std::fprintf(stderr, "%s: %s (image %d x %d, image_size %d)\n", "clip_image_preprocess", why, img->width,
                     img->height, hp.image_size);
        return false;
    }

    clip_image_f32_batch_free(res);

    const int size = hp.image_size;
    if (!is_grid) {
        std::vector<clip_image_f32> one;
        one.push_back(clip_resample_classic(*img, pad_to_square, size, ctx->image_mean, ctx->image_std));
        fill_batch(res, std::move(one));
        return true;
    }

    const auto [gw, gh]  = clip_choose_grid_resolution(img->width, img->height, candidates);
    const auto tiles     = clip_split_into_tiles(clip_resize_and_pad(*img, gw, gh), size);

    std::vector<clip_image_f32> images;
    images.reserve(1 + tiles.size());
    images.push_back(clip_normalize_image(clip_bicubic_resize(*img, size, size), ctx->image_mean, ctx->image_std));
    for (const auto & tile : tiles) {
        images.push_back(clip_normalize_image(tile, ctx->image_mean, ctx->image_std));
    }
    fill_batch(res, std::move(images));
    return true;
}

}  // namespace

// The working images grow with the image and the model's sizes: memory running out fails the call,
// with the batch left empty once it was released.
bool clip_image_preprocess(clip_context * ctx, const clip_image_u8 * img, clip_image_f32_batch * res) {
    try {
        return preprocess(ctx, img, res);
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, "%s: not enough memory to preprocess the image (image %d x %d, image_size %d)\n",
                     __func__, img->width, img->height, ctx->hparams.image_size);
        return false;
    }
}
