// libFuzzer target for projector files: each input is written to a file and loaded; a model the
// loader accepts must encode an image of its size, and (when its grid is small) embeds a small
// picture through the preprocessing. Models
// whose sizes would make one run slow are skipped before loading; the loader's own limits are
// tested elsewhere. A refusal is the expected outcome for most inputs.
#include "gguf.h"
#include "image/clip-image.h"
#include "llava.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

std::string g_path;

// The u32 value of key, or 0 when absent or of another type.
uint32_t u32_key(const gguf_context * g, const char * key) {
    const int i = gguf_find_key(g, key);
    return i >= 0 && gguf_get_kv_type(g, i) == GGUF_TYPE_UINT32 ? gguf_get_val_u32(g, i) : 0;
}

bool is_quick(const char * path, bool & small_grid) {
    gguf_context * g = gguf_init_from_file(path, {true, nullptr});
    if (g == nullptr) {
        return true; // the loader refuses it at once
    }
    const uint32_t image = u32_key(g, "clip.vision.image_size");
    const uint32_t patch = u32_key(g, "clip.vision.patch_size");
    const bool quick = image <= 64 && (patch == 0 || image / patch <= 32) && u32_key(g, "clip.vision.embedding_length") <= 64 &&
                       u32_key(g, "clip.vision.attention.head_count") <= 4 &&
                       u32_key(g, "clip.vision.feed_forward_length") <= 256 && u32_key(g, "clip.vision.block_count") <= 8;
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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    char path[] = "/tmp/qlfn-clip-fuzz-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        abort();
    }
    close(fd);
    g_path = path;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    FILE * f = fopen(g_path.c_str(), "wb");
    if (f == nullptr || fwrite(data, 1, size, f) != size || fclose(f) != 0) {
        abort();
    }
    bool small_grid = false;
    if (!is_quick(g_path.c_str(), small_grid)) {
        return 0;
    }
    clip_context * ctx = clip_model_load(g_path.c_str(), 3);
    if (ctx == nullptr) {
        return 0;
    }
    const int    size_px = clip_image_size(ctx);
    const size_t nbytes  = clip_embd_nbytes(ctx);
    if (size_px <= 0 || nbytes == 0) {
        abort(); // the loader admitted a model that cannot encode
    }

    // One image of the model's size, as the preprocessing would hand it over.
    clip_image_f32 square;
    square.width = square.height = size_px;
    square.values.assign(size_t(size_px) * size_t(size_px) * 3, 0.25f);
    std::vector<float> out(nbytes / sizeof(float));
    if (!clip_image_encode(ctx, 1, &square, out.data())) {
        abort(); // a model the loader admitted encodes an image of its size
    }

    // A decoded picture through the preprocessing and the embedding glue, when its grid is small
    // (a grid of large pinpoints is many tiles, each encoded: correct, but slow to fuzz).
    // The picture is made in place: decoding is the image decoder's fuzz target's business.
    clip_image_u8 * img = clip_image_u8_init();
    img->width  = 12;
    img->height = 6;
    for (int i = 0; i < 12 * 6 * 3; i++) {
        img->pixels.push_back(static_cast<unsigned char>(i * 37));
    }
    if (small_grid) {
        float * rows = nullptr;
        int     n    = 0;
        if (llava_image_embed_make_with_clip_img(ctx, 1, img, &rows, &n)) {
            if (n < clip_n_patches(ctx)) {
                abort();
            }
            free(rows);
        }
    }
    clip_image_u8_free(img);
    clip_free(ctx);
    return 0;
}
