// Fuzz target: any byte string as request image bytes. Decoding either fails or gives a record whose
// pixels match its size, and preprocessing a decoded image in both modes fills a consistent batch.
#include "clip-context.h"
#include "decode/image-decoder.h"
#include "image/clip-image.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void check_batch(const clip_image_f32_batch & b) {
    for (size_t i = 0; i < b.count; i++) {
        const clip_image_f32 & img = b.images[i];
        if (img.width <= 0 || img.height <= 0 || img.values.size() != size_t(img.width) * img.height * 3) {
            abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    // A few bytes can legitimately describe tens of megapixels, which take seconds to decode under
    // the sanitizers: inputs above a megapixel are only probed.
    rgb_image   header;
    std::string why;
    if (size <= 4096 && image_probe(data, size, &header, &why) && int64_t(header.width) * header.height > (1 << 20)) {
        return 0;
    }
    clip_image_u8 img;
    if (!clip_image_load_from_bytes(data, size, &img)) {
        return 0;
    }
    if (img.width <= 0 || img.height <= 0 || img.pixels.size() != size_t(img.width) * img.height * 3) {
        abort();
    }
    // Small encoder images keep each run quick; the grid has an uneven pinpoint for edge tiles.
    clip_context ctx;
    ctx.has_vision_encoder = true;
    ctx.hparams.image_size = 16;
    const int32_t pinpoints[] = {16, 32, 32, 16, 32, 32, 40, 24};
    std::memcpy(ctx.hparams.image_grid_pinpoints, pinpoints, sizeof(pinpoints));
    for (float & v : ctx.image_std) {
        v = 1.0f;
    }
    clip_image_f32_batch batch{nullptr, 0};
    for (const char * mode : {"flat", "spatial_unpad"}) {
        std::strcpy(ctx.hparams.mm_patch_merge_type, mode);
        if (!clip_image_preprocess(&ctx, &img, &batch) || batch.count == 0) {
            abort();
        }
        check_batch(batch);
    }
    clip_image_f32_batch_free(&batch);
    return 0;
}
