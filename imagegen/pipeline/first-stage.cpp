// The first stage: pixels to latents and back with the VAE (scaled, optionally decoded in tiles)
// or the tiny VAE (unscaled), and the latent sample drawn from the VAE encoder's moments.
#include "module/tiling.h"
#include "pipeline/stable-diffusion.h"
#include "util/log.h"

#include <algorithm>
#include <cmath>

namespace {

float * f32(ggml_tensor * t) {
    return (float *) t->data;
}

} // namespace

// With the full VAE x is rescaled in place, so its old values are gone afterwards, even when the
// run fails. The result belongs to work_ctx.
ggml_tensor * StableDiffusionGGML::compute_first_stage(ggml_context * work_ctx, ggml_tensor * x, bool decode) {
    GGML_ASSERT(x->type == GGML_TYPE_F32 && ggml_is_contiguous(x));
    // A 512 x 512 image encodes to 64 x 64 with 8 channels of moments, or directly to 4 latent
    // channels with the tiny VAE; a 64 x 64 latent decodes to 512 x 512 x 3.
    const int64_t W = decode ? x->ne[0] * 8 : x->ne[0] / 8;
    const int64_t H = decode ? x->ne[1] * 8 : x->ne[1] / 8;
    const int64_t C = decode ? 3 : (uses_tiny_vae ? 4 : 8);
    ggml_tensor * result = ggml_new_tensor_4d(work_ctx, GGML_TYPE_F32, W, H, C, x->ne[3]);
    if (result == nullptr) {
        // The caller's work memory is full: a failed stage, with x left as it came.
        log_message("computing vae [mode: %s] graph failed: no room for its output", decode ? "DECODE" : "ENCODE");
        return nullptr;
    }
    const int64_t t0     = ggml_time_ms();
    bool          ok     = true;

    // A latent smaller than one tile is decoded whole, and so are the frames of a video: tiles are
    // single images, and the video decoder mixes the frames.
    auto tiles_fit = [&](int tile) {
        return decode && tiled_vae && x->ne[0] >= tile && x->ne[1] >= tile && x->ne[3] == 1;
    };
    if (uses_tiny_vae) {
        if (tiles_fit(64)) {
            // The callback clears ok by reference, and the outer && reads it only after the tiling
            // has returned, so one failed tile fails the whole. In the callback compute stands
            // left of && and so still runs for the tiles after a failure.
            ok = process_image_in_tiles(x, result, 8, 64, 0.5f, [&](ggml_tensor * in, ggml_tensor * out, bool init) {
                if (!init) {
                    ok = tiny_vae->compute(thread_count, in, decode, &out) && ok;
                }
            }) && ok;
        } else {
            ok = tiny_vae->compute(thread_count, x, decode, &result);
        }
        tiny_vae->release_compute_buffer();
    } else {
        // Brings the input to the network's range. Decoding undoes the latent_scale that
        // get_first_stage_encoding applied; encoding maps 0..1 to -1..1, so 0.25 becomes -0.5.
        const int64_t n = ggml_nelements(x);
        if (decode) {
            for (int64_t k = 0; k < n; ++k) f32(x)[k] = 1.0f / latent_scale * f32(x)[k];
        } else {
            for (int64_t k = 0; k < n; ++k) f32(x)[k] = 2.0f * f32(x)[k] - 1.0f;
        }
        if (tiles_fit(32)) {
            ok = process_image_in_tiles(x, result, 8, 32, 0.5f, [&](ggml_tensor * in, ggml_tensor * out, bool init) {
                if (!init) {
                    ok = vae->compute(thread_count, in, decode, &out) && ok;
                    vae->release_compute_buffer();
                }
            }) && ok;
        } else {
            ok = vae->compute(thread_count, x, decode, &result);
        }
        vae->release_compute_buffer();
        if (decode) {
            // The inverse of the encoder's mapping: -0.5 becomes 0.25. Values beyond -1..1 land
            // outside 0..1 and are clamped below.
            for (int64_t k = 0; k < ggml_nelements(result); ++k) f32(result)[k] = (f32(result)[k] + 1.0f) * 0.5f;
        }
    }
    if (!ok) {
        log_message("computing vae [mode: %s] graph failed", decode ? "DECODE" : "ENCODE");
        return nullptr;
    }
    log_message("computing vae [mode: %s] graph completed, taking %.2fs", decode ? "DECODE" : "ENCODE",
                (ggml_time_ms() - t0) / 1000.0);
    if (decode) {
        // NaN stays NaN: only values outside 0..1 move.
        for (int64_t k = 0; k < ggml_nelements(result); ++k) {
            float & v = f32(result)[k];
            v         = v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
        }
    }
    return result;
}

// The channels of moments hold the means in the first half and the log variances in the second, so
// 8 channels give a latent of 4. The result is mean + deviation x noise, times latent_scale.
ggml_tensor * StableDiffusionGGML::get_first_stage_encoding(ggml_context * work_ctx, ggml_tensor * moments) {
    GGML_ASSERT(moments->type == GGML_TYPE_F32 && ggml_is_contiguous(moments));
    ggml_tensor * latent = ggml_new_tensor_4d(work_ctx, moments->type, moments->ne[0], moments->ne[1],
                                              moments->ne[2] / 2, moments->ne[3]);
    // A null noise stands for either allocation failing, so one test covers both.
    ggml_tensor * noise  = latent != nullptr ? ggml_dup_tensor(work_ctx, latent) : nullptr;
    if (noise == nullptr) {
        log_message("no room for the latent sample of the first stage");
        return nullptr;
    }
    fill_tensor_randn(noise, *rng);
    const int64_t plane = latent->ne[0] * latent->ne[1];
    const int64_t C     = latent->ne[2];
    for (int64_t i3 = 0; i3 < latent->ne[3]; ++i3) {
        for (int64_t c = 0; c < C; ++c) {
            // Offsets count whole planes. With C = 4, image 1 and channel 2, the mean is plane 10,
            // the log variance plane 14, and output and noise plane 6.
            const float * mean   = f32(moments) + (i3 * 2 * C + c) * plane;
            const float * logvar = f32(moments) + (i3 * 2 * C + c + C) * plane;
            float *       out    = f32(latent) + (i3 * C + c) * plane;
            const float * e      = f32(noise) + (i3 * C + c) * plane;
            for (int64_t k = 0; k < plane; ++k) {
                // The clamp keeps the deviation between exp(-15), about 3e-7, and exp(10), about
                // 22026, so an extreme log variance cannot overflow to infinity. A log variance of
                // 0 gives a deviation of 1.
                const float std_dev = std::exp(0.5f * std::min(std::max(logvar[k], -30.0f), 20.0f));
                out[k]              = (mean[k] + std_dev * e[k]) * latent_scale;
            }
        }
    }
    return latent;
}
