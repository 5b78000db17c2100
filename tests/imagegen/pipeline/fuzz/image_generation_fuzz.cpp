// Fuzz target: any bytes as an image-generation model file (GGUF or safetensors), run as a caller
// runs one. The file is recorded and its version told as a load tells it; a version the narrow
// layouts cover (tiny-layouts.h) is then loaded into them on one thread and makes one 64x64 image
// in one step (text or image conditioning, one guided UNet step, the VAE decode; for the video
// model one frame from a small picture). The input's length picks the sampler and the schedule, so
// the corpus walks all of them, with the file's own noise table or without it. A file the
// recording refuses, or whose version cannot be told (a load refuses it too), is skipped before
// loading. The layouts, not the file, set every network size, so a file of published widths fails
// the load's shape check at once instead of allocating networks of gigabytes, and recorded tensors
// the networks do not take are never read. A load that succeeds must give an image.
#include "model/model-loader.h"
#include "pipeline/stable-diffusion.h"
#include "util/log.h"

#include "fuzz-input-file.h"
#include "tiny-layouts.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

fuzz_input_file g_input;

// The version a load would tell from the recorded names and text width; the narrow 1.x and 2.x
// layouts are told by their own widths in place of the published 768 and 1024.
SDVersion version_of(const ModelLoader & loader) {
    const SDVersion told = loader.get_sd_version();
    if (told != SD_VERSION_COUNT) {
        return told;
    }
    for (const TensorStorage & ts : loader.storages()) {
        if (ts.name.find("token_embedding.weight") == std::string::npos) {
            continue;
        }
        if (ts.ne[0] == tiny_layouts::sd1_text_width) {
            return SD_VERSION_1X;
        }
        if (ts.ne[0] == tiny_layouts::sd2_text_width) {
            return SD_VERSION_2X;
        }
    }
    return SD_VERSION_COUNT;
}

void check(bool cond) {
    if (!cond) {
        abort();
    }
}

void free_images(sd_image_t * images, int count) {
    for (int i = 0; images != nullptr && i < count; ++i) {
        free(images[i].data);
    }
    free(images);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_input.open("image-generation");
    set_sd_log_level(0);
    set_sd_quiet(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    const std::string path = g_input.write(data, size);
    SDVersion         version;
    {
        ModelLoader recorded;
        if (!recorded.init_from_file(path)) {
            return 0;
        }
        version = version_of(recorded);
    }
    if (version == SD_VERSION_COUNT) {
        return 0;
    }

    const sd_model_layout layout = tiny_layouts::of(version);
    sd_ctx_params         params;
    params.model_path      = path;
    params.n_threads       = 1;
    params.vae_decode_only = version != SD_VERSION_SVD; // the video model encodes its source image
    params.schedule        = (int) (size / N_SAMPLE_METHODS % 3);
    const auto method      = (sample_method_t) (size % N_SAMPLE_METHODS);
    sd_ctx_t * ctx         = new_sd_ctx_with(params, &layout);
    if (ctx == nullptr) {
        return 0;
    }
    if (version == SD_VERSION_SVD) {
        std::vector<uint8_t> pixels(12 * 10 * 3);
        for (size_t i = 0; i < pixels.size(); ++i) {
            pixels[i] = (uint8_t) (i * 37);
        }
        const sd_image_t source{12, 10, 3, pixels.data()};
        sd_image_t * frames = img2vid(ctx, source, 64, 64, 1, 127, 6, 0.02f, 1.0f, 2.0f, method, 1, 5);
        check(frames != nullptr); // a loaded model makes its frame
        free_images(frames, 1);
    } else {
        sd_image_t * images =
            txt2img(ctx, "a red (house:1.2)", "blurry", -1, 2.0f, 64, 64, method, 1, 5, 1, nullptr, 0.0f);
        check(images != nullptr); // a loaded model makes its image
        free_images(images, 1);
    }
    free_sd_ctx(ctx);
    return 0;
}
