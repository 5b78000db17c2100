// libFuzzer target for projector files: each input is written to a file and loaded; a model the
// loader accepts must encode an image of its size, and (when its grid is small) embeds a small
// picture through the preprocessing. Models
// whose sizes would make one run slow are skipped before loading; the loader's own limits are
// tested elsewhere. A refusal is the expected outcome for most inputs.
#include "fuzz-projector.h"
#include "llava.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

std::string g_path;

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
    if (!fuzz_projector_is_quick(g_path.c_str(), small_grid)) {
        return 0;
    }
    clip_context * ctx = clip_model_load(g_path.c_str(), 3);
    if (ctx == nullptr) {
        return 0;
    }
    fuzz_projector_encode_square(ctx);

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
