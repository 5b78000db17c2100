// The stand-alone 4x upscaler: an ESRGAN on its own backend, run over 128-pixel tiles with a
// quarter overlap. Inputs the tiling cannot take directly (odd sides, smaller than one tile, 1, 2
// or 4 channels) are padded by repeating their edges and converted to RGB, and the result cropped.
#include "imagegen.h"

#include "module/tiling.h"
#include "networks/esrgan.h"
#include "tensor/tensor-access.h"
#include "tensor/work-context.h"
#include "util/log.h"
#include "util/threads.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>
#include <new>

// Owns the backend and the network built on it. One object serves any number of upscale calls
// after load_from_file has returned true; upscale itself reads esrgan_upscaler without a check, so
// it must not run before that.
struct UpscalerGGML {
    ggml_backend_t          backend    = nullptr;
    ggml_type               model_data_type = GGML_TYPE_F16;
    std::shared_ptr<ESRGAN> esrgan_upscaler;
    int                     n_threads = 1;

    // The parameter hides the member of the same name, so the capped value is computed from the
    // argument.
    explicit UpscalerGGML(int n_threads) : n_threads(sd_capped_thread_count(n_threads)) {}
    ~UpscalerGGML() {
        // The network was created on the backend and has to go first. Left to the automatic member
        // destruction, it would be released only after this body had already freed the backend.
        esrgan_upscaler.reset();
        if (backend != nullptr) {
            ggml_backend_free(backend);
        }
    }

    // A false return may leave the backend or the network already set; the destructor releases
    // whichever exist, so the caller only has to delete the object.
    bool load_from_file(const std::string & esrgan_path) {
        backend = sd_backend_init();
        if (backend == nullptr) {
            return false;
        }
        log_message("Upscaler weight type: %s", ggml_type_name(model_data_type));
        esrgan_upscaler = std::make_shared<ESRGAN>(backend, model_data_type);
        return esrgan_upscaler->load_weights(esrgan_path);
    }

    sd_image_t upscale(sd_image_t input_image) {
        const sd_image_t empty{0, 0, 0, nullptr};
        const int        scale = esrgan_upscaler->scale;
        const int        tile  = esrgan_upscaler->tile_size;
        // These bounds come before the narrowing to int below and keep the size products small
        // enough for the types used.
        if (input_image.data == nullptr || input_image.width == 0 || input_image.height == 0 ||
            input_image.channel < 1 || input_image.channel > 4 || input_image.width > 16384 ||
            input_image.height > 16384) {
            log_message("upscale: the input must be 1 to 16384 pixels a side with 1 to 4 channels");
            return empty;
        }
        // With a tile of 128, a 301 x 100 input is worked on as 302 x 128: the odd width gains one
        // column and the short height is raised to a full tile.
        const int w = (int) input_image.width, h = (int) input_image.height, c = (int) input_image.channel;
        // The tiling takes even sides of at least one tile.
        const int pw = std::max(tile, w + w % 2), ph = std::max(tile, h + h % 2);
        // Taken from the unpadded size, so at scale 4 the 301 x 100 input returns 1204 x 400
        // although the output tensor is 1208 x 512.
        const int output_width = w * scale, output_height = h * scale;
        log_message("upscaling from (%i x %i) to (%i x %i)", w, h, output_width, output_height);

        // Both tensors keep their data inside the context. The output has scale * scale times the
        // input's pixels: at scale 4 a 512 x 512 image needs 3 MiB for the input and 48 MiB for
        // the output, plus the two records.
        const size_t   mem_size = 2 * ggml_tensor_overhead() + (size_t) pw * ph * 3 * sizeof(float) * (1 + scale * scale);
        const sd_context_ptr work(ggml_init({mem_size, nullptr, false}));
        ggml_context *       work_ctx = work.get();
        if (work_ctx == nullptr) {
            log_message("ggml_init() failed");
            return empty;
        }
        log_message("upscale work buffer size: %.2f MB", mem_size / 1024.0 / 1024.0);
        ggml_tensor * input  = ggml_new_tensor_4d(work_ctx, GGML_TYPE_F32, pw, ph, 3, 1);
        ggml_tensor * output = ggml_new_tensor_4d(work_ctx, GGML_TYPE_F32, pw * scale, ph * scale, 3, 1);
        float *       in     = (float *) input->data;
        for (int y = 0; y < ph; ++y) {
            for (int x = 0; x < pw; ++x) {
                // Clamping the coordinates repeats the last column and row into the padding: with
                // w = 100 and pw = 128, columns 100 to 127 all read column 99.
                const uint8_t * px = input_image.data + ((size_t) std::min(y, h - 1) * w + std::min(x, w - 1)) * c;
                for (int k = 0; k < 3; ++k) {
                    const uint8_t v = c >= 3 ? px[k] : px[0]; // grey (and alpha) to RGB
                    // The source is interleaved by pixel, the tensor holds one whole plane per
                    // channel, hence k in the outermost position.
                    in[((size_t) k * ph + y) * pw + x] = v / 255.0f;
                }
            }
        }
        const int64_t t0 = ggml_time_ms();
        // The tiles' results gather in ok, which must hold true before the first tile runs.
        bool ok = true;
        ok      = process_image_in_tiles(input, output, scale, tile, 0.25f,
                                         [&](ggml_tensor * in_tile, ggml_tensor * out_tile, bool init) {
                                        // The init call carries no tile to compute. Otherwise
                                        // compute stands left of the && so that later tiles still
                                        // run after a failure, while the failure itself sticks.
                                        if (!init) {
                                            ok = esrgan_upscaler->compute(n_threads, in_tile, &out_tile) && ok;
                                        }
                                    }) &&
             ok;
        esrgan_upscaler->release_compute_buffer();
        // The pixels are allocated outside the work context, which ends with this call; the caller
        // receives them and releases them with free.
        uint8_t * bytes = ok ? (uint8_t *) malloc((size_t) output_width * output_height * 3) : nullptr;
        if (bytes == nullptr) {
            log_message("upscale failed");
            return empty;
        }
        const float * out = (const float *) output->data;
        // Rows are stepped by the padded width OW while the loops stop at the unpadded output
        // size, which crops the padding off the right and bottom.
        const int64_t OW = output->ne[0], OH = output->ne[1];
        for (int y = 0; y < output_height; ++y) {
            for (int x = 0; x < output_width; ++x) {
                for (int k = 0; k < 3; ++k) {
                    // A network with NaN weights gives NaN, which has no byte: clamped to 0.
                    bytes[((size_t) y * output_width + x) * 3 + k] = sd_unit_to_byte(out[((size_t) k * OH + y) * OW + x]);
                }
            }
        }
        log_message("input_image_tensor upscaled, taking %.2fs", (ggml_time_ms() - t0) / 1000.0);
        return {(uint32_t) output_width, (uint32_t) output_height, 3, bytes};
    }
};

struct upscaler_ctx_t {
    UpscalerGGML * upscaler = nullptr;
};

extern "C" upscaler_ctx_t * new_upscaler_ctx(const char * esrgan_path, int n_threads) {
    // malloc runs no member initialiser, so the pointer is indefinite until the assignment below.
    // The record is paired with free, the object inside it with delete.
    upscaler_ctx_t * ctx = (upscaler_ctx_t *) malloc(sizeof(upscaler_ctx_t));
    if (ctx == nullptr) {
        return nullptr;
    }
    ctx->upscaler = new (std::nothrow) UpscalerGGML(n_threads);
    bool loaded   = false;
    try {
        // The order of the tests matters: a failed allocation or a null path ends the chain before
        // the load. An exception leaves loaded false and so reaches the same cleanup.
        loaded = ctx->upscaler != nullptr && esrgan_path != nullptr && ctx->upscaler->load_from_file(esrgan_path);
    } catch (const std::exception & e) {
        log_message("loading the upscaler failed: %s", e.what());
    }
    if (!loaded) {
        delete ctx->upscaler;
        free(ctx);
        return nullptr;
    }
    return ctx;
}

extern "C" sd_image_t upscale(upscaler_ctx_t * upscaler_ctx, sd_image_t input_image, uint32_t upscale_factor) {
    (void) upscale_factor; // the network's factor, 4
    if (upscaler_ctx == nullptr || upscaler_ctx->upscaler == nullptr) {
        return {0, 0, 0, nullptr};
    }
    // Exceptions end here and become the empty image, so callers of the C interface test for null
    // data only.
    try {
        return upscaler_ctx->upscaler->upscale(input_image);
    } catch (const std::exception & e) {
        log_message("upscale failed: %s", e.what());
    }
    return {0, 0, 0, nullptr};
}

extern "C" void free_upscaler_ctx(upscaler_ctx_t * upscaler_ctx) {
    if (upscaler_ctx == nullptr) {
        return;
    }
    delete upscaler_ctx->upscaler;
    free(upscaler_ctx);
}
