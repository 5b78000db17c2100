// What the projector fuzz harnesses share: whether a projector file is small enough to load and
// encode quickly (the loader's own limits are tested elsewhere), and the encoding of one image of
// the model's size, which a model the loader admitted must manage.
#pragma once

#include "clip.h"
#include "fuzz-touch.h"
#include "gguf.h"
#include "image/clip-image.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// The u32 value of key, or 0 when absent or of another type.
inline uint32_t fuzz_projector_u32(const gguf_context * g, const char * key) {
    const int i = gguf_find_key(g, key);
    return i >= 0 && gguf_get_kv_type(g, i) == GGUF_TYPE_UINT32 ? gguf_get_val_u32(g, i) : 0;
}

// True also for a file the loader refuses at once. small_grid: the grid pinpoints are at most four
// image sizes (a grid of large pinpoints is many tiles, each encoded: correct, but slow to fuzz).
inline bool fuzz_projector_is_quick(const char * path, bool & small_grid) {
    gguf_context * g = gguf_init_from_file(path, {true, nullptr});
    if (g == nullptr) {
        return true;
    }
    const uint32_t image = fuzz_projector_u32(g, "clip.vision.image_size");
    const uint32_t patch = fuzz_projector_u32(g, "clip.vision.patch_size");
    const bool quick = image <= 64 && (patch == 0 || image / patch <= 32) &&
                       fuzz_projector_u32(g, "clip.vision.embedding_length") <= 64 &&
                       fuzz_projector_u32(g, "clip.vision.attention.head_count") <= 4 &&
                       fuzz_projector_u32(g, "clip.vision.feed_forward_length") <= 256 &&
                       fuzz_projector_u32(g, "clip.vision.block_count") <= 8;
    small_grid = true;
    const int i = gguf_find_key(g, "clip.vision.image_grid_pinpoints");
    if (i >= 0 && gguf_get_kv_type(g, i) == GGUF_TYPE_ARRAY &&
        (gguf_get_arr_type(g, i) == GGUF_TYPE_INT32 || gguf_get_arr_type(g, i) == GGUF_TYPE_UINT32)) {
        const int32_t * v = static_cast<const int32_t *>(gguf_get_arr_data(g, i));
        for (int k = 0; k < gguf_get_arr_n(g, i); k++) {
            small_grid = small_grid && uint32_t(v[k]) <= 4 * (image > 0 ? image : 1);
        }
    }
    gguf_free(g);
    return quick;
}

// One image of the model's size, as the preprocessing would hand it over, encoded on one thread.
inline void fuzz_projector_encode_square(clip_context * ctx) {
    const int    size_px = clip_image_size(ctx);
    const size_t nbytes  = clip_embd_nbytes(ctx);
    fuzz_check(size_px > 0 && nbytes > 0); // the loader admitted a model that cannot encode
    clip_image_f32 square;
    square.width = square.height = size_px;
    square.values.assign(size_t(size_px) * size_t(size_px) * 3, 0.25f);
    std::vector<float> out(nbytes / sizeof(float));
    fuzz_check(clip_image_encode(ctx, 1, &square, out.data()));
}
