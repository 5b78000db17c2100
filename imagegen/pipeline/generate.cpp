// The generation entries: txt2img (a batch from a prompt, optionally steered by a control image),
// img2img (one image from a source and a prompt) and img2vid (video frames from one image). Each
// works in one work context of its own, sized up front and freed before it returns.
#include "pipeline/stable-diffusion.h"
#include "tensor/tensor-access.h"
#include "tensor/work-context.h"
#include "util/log.h"

#include <cstdlib>
#include <exception>
#include <cstring>
#include <ctime>

namespace {

// Runs an entry so that nothing it throws (memory running out in a container) leaves the C
// interface: the request fails with a log line instead.
template <class F>
sd_image_t * guarded(const char * entry, F && run) {
    // Only exceptions end here. A failed GGML_ASSERT aborts the process and does not reach these
    // handlers.
    try {
        return run();
    } catch (const std::exception & e) {
        log_message("%s failed: %s", entry, e.what());
    } catch (...) {
        log_message("%s failed", entry);
    }
    return nullptr;
}

// Largest side the entries take: bounds every size computed from it.
constexpr int k_max_side = 4096;

bool sizes_fit(int width, int height) {
    // Multiples of 64 make the division by 8 to latent size exact and leave latent sides that are
    // multiples of 8: 576 gives 72, while 500 is refused.
    if (width <= 0 || height <= 0 || width % 64 != 0 || height % 64 != 0 || width > k_max_side ||
        height > k_max_side) {
        log_message("bad request image dimensions %dx%d: positive multiples of 64 up to %d", width, height,
                    k_max_side);
        return false;
    }
    return true;
}

bool request_fits(sd_ctx_t * sd_ctx, int width, int height, int method, int steps) {
    // The context is tested before anything reads it, so the entries call this first and
    // dereference sd_ctx only after it has passed. A null context fails without a log line.
    if (sd_ctx == nullptr || sd_ctx->sd == nullptr || !sizes_fit(width, height)) {
        return false;
    }
    // The method later indexes sampling_methods_str, so a value outside the enum has to stop here.
    if (method < 0 || method >= N_SAMPLE_METHODS) {
        log_message("Attempting to sample with nonexisting sample method %i", method);
        return false;
    }
    // At least one step is also what keeps the unsigned sample_steps - 1 in img2img from wrapping.
    if (steps < 1 || steps > 1000) {
        log_message("bad step count %d: 1 to 1000", steps);
        return false;
    }
    return true;
}

// The request's image of the requested size and three channels.
bool image_fits(const sd_image_t & image, int width, int height, const char * what) {
    // A side too large for int turns negative in the cast and cannot equal a valid width or
    // height.
    if (image.data == nullptr || (int) image.width != width || (int) image.height != height || image.channel != 3) {
        log_message("the %s must be %dx%d with 3 channels", what, width, height);
        return false;
    }
    return true;
}

// Besides its images a request keeps latent-sized tensors in its work context: the starting noise
// and the sampler's working latents (up to nine) per image, and for img2img the encoder's moments
// (two latents), the latent drawn from them and its noise. Without room for them beside the
// 10 MiB of the fixed part, images of 2048 x 2048 and more ran the context out at their decode.
size_t latent_room(int width, int height, int count) {
    // The leading size_t makes the whole product size_t arithmetic. For 512 x 512 it is 16 x 64 x
    // 64 x 4 x 4 = 1048576 bytes, 1 MiB per image, room for 16 latents of 4 float channels.
    return (size_t) 16 * (width / 8) * (height / 8) * 4 * sizeof(float) * count;
}

} // namespace

size_t img2img_work_size(int width, int height) {
    // The factor 8 is two float images of 4 bytes per value: the source tensor and the decoded
    // result. For 512 x 512: 6291456 + 10485760 + 1048576 = 17825792 bytes.
    return (size_t) width * height * 3 * 8 + 10485760 + latent_room(width, height, 1);
}

namespace {

sd_context_ptr new_work_ctx(size_t bytes) {
    // The null buffer makes ggml allocate the memory itself, and false lets tensor data live
    // inside the context. Every tensor made in it dies with this pointer, so results must be
    // copied out before an entry returns.
    sd_context_ptr ctx(ggml_init({bytes, nullptr, false}));
    if (!ctx) {
        log_message("ggml_init() failed");
    }
    return ctx;
}

// Result records of the decoded images: image i of a [W, H, 3, n] tensor at fourth index i.
sd_image_t * to_images(const std::vector<ggml_tensor *> & decoded, size_t count) {
    // calloc leaves null data in any record that is not filled, which happens when fewer images
    // than count were decoded.
    sd_image_t * images = (sd_image_t *) calloc(count, sizeof(sd_image_t));
    if (images == nullptr) {
        return nullptr;
    }
    for (size_t i = 0; i < decoded.size() && i < count; ++i) {
        ggml_tensor * image = decoded[i];
        // The pixels are copied out of the work context into a block of their own. The array and
        // these blocks pass to the entry's caller.
        images[i]           = {(uint32_t) image->ne[0], (uint32_t) image->ne[1], 3, sd_tensor_to_image(image)};
        if (images[i].data == nullptr) {
            // Image i has no data, so only the blocks before it are freed, then the array: the
            // caller gets all images or null.
            for (size_t j = 0; j < i; ++j) free(images[j].data);
            free(images);
            return nullptr;
        }
    }
    return images;
}

// The conditioning of both sides: false when an encoder fails.
struct text_conditions {
    // The tensors belong to the work context. The vectors are set for XL only, and uc and
    // uc_vector stay null when cfg_scale is exactly 1.
    ggml_tensor * c = nullptr, *c_vector = nullptr, *uc = nullptr, *uc_vector = nullptr;
};

bool condition(StableDiffusionGGML * sd, ggml_context * work_ctx, const std::string & prompt,
               const std::string & negative_prompt, int clip_skip, float cfg_scale, int width, int height,
               text_conditions & out) {
    const int64_t t0 = ggml_time_ms();
    std::tie(out.c, out.c_vector) = sd->get_learned_condition(work_ctx, prompt, clip_skip, width, height);
    if (out.c == nullptr) {
        return false;
    }
    // At scale 1 there is no unconditioned side: the negative prompt is not encoded and the
    // sampler gets a null uc.
    if (cfg_scale != 1.0f) {
        // An empty negative prompt for XL gives zeroed token states. The encoder still runs,
        // because the pooled part of the vector comes from it.
        const bool force_zero = sd->version == SD_VERSION_XL && negative_prompt.empty();
        std::tie(out.uc, out.uc_vector) =
            sd->get_learned_condition(work_ctx, negative_prompt, clip_skip, width, height, force_zero);
        if (out.uc == nullptr) {
            return false;
        }
    }
    log_message("get_learned_condition completed, taking %d ms", (int) (ggml_time_ms() - t0));
    // Only after both prompts are encoded, since the second needs the same weights. The next text
    // request is then turned down by modules_ready.
    if (sd->release_params_after_use) {
        sd->text_conditioner->release_params_buffer();
    }
    return true;
}

// The text entries need the text conditioner, UNet and first stage with their weights.
bool modules_ready(StableDiffusionGGML * sd) {
    // Only the first stage in use is checked. Each pointer is tested before its buffer is asked
    // for, so a model without that module fails with the log line.
    const bool first_stage = sd->uses_tiny_vae ? sd->tiny_vae && sd->tiny_vae->has_params_buffer()
                                               : sd->vae && sd->vae->has_params_buffer();
    if (!sd->text_conditioner || !sd->text_conditioner->has_params_buffer() || !sd->unet->has_params_buffer() ||
        !first_stage) {
        log_message("the model's weights were released after use: load it again");
        return false;
    }
    return true;
}

} // namespace

static sd_image_t * txt2img_unguarded(sd_ctx_t * sd_ctx, const char * prompt_c_str, const char * negative_prompt_c_str,
                                int clip_skip, float cfg_scale, int width, int height, enum sample_method_t sample_method,
                                int sample_steps, int64_t seed, int batch_count, const sd_image_t * control_cond,
                                float control_strength) {
    log_message("txt2img %dx%d", width, height);
    if (!request_fits(sd_ctx, width, height, sample_method, sample_steps) || prompt_c_str == nullptr ||
        negative_prompt_c_str == nullptr) {
        return nullptr;
    }
    // Checked before the count enters the size of the work context below.
    if (batch_count < 1 || batch_count > 64) {
        log_message("bad batch count %d: 1 to 64", batch_count);
        return nullptr;
    }
    StableDiffusionGGML * sd = sd_ctx->sd;
    // A null control image is valid and means no steering; a given one must match the output size
    // exactly, as nothing here resizes it.
    if (!modules_ready(sd) || (control_cond != nullptr && !image_fits(*control_cond, width, height, "control image"))) {
        return nullptr;
    }
    // The returned prompt is what gets encoded, not the caller's text. The negative prompt does
    // not pass through apply_loras.
    const std::string prompt = sd->apply_loras(prompt_c_str);

    // The control image's hint is one more image-sized tensor.
    const size_t   hint_bytes = control_cond != nullptr ? (size_t) width * height * 3 * 4 : 0;
    // The context frees nothing before the end, so the latents and decoded images of the whole
    // batch must fit side by side. For two 512 x 512 images without a control image: 2 x (3145728
    // + 10485760) + 2 x 1048576 = 29360128 bytes.
    const sd_context_ptr work = new_work_ctx(((size_t) width * height * 3 * 4 + 10485760) * batch_count + hint_bytes +
                                             latent_room(width, height, batch_count));
    if (!work) {
        return nullptr;
    }
    ggml_context * work_ctx = work.get();
    // A negative seed asks for a random one; rand() returns 0 or more, so the seed used is not
    // negative.
    if (seed < 0) {
        srand((unsigned) time(nullptr));
        seed = rand();
    }

    const int64_t   t0 = ggml_time_ms();
    text_conditions cond;
    // Encoded once; every image of the batch shares these tensors and the hint, and only the noise
    // differs.
    if (!condition(sd, work_ctx, prompt, negative_prompt_c_str, clip_skip, cfg_scale, width, height, cond)) {
        return nullptr;
    }
    ggml_tensor * image_hint = nullptr;
    if (control_cond != nullptr) {
        image_hint = ggml_new_tensor_4d(work_ctx, GGML_TYPE_F32, width, height, 3, 1);
        sd_image_to_tensor(control_cond->data, image_hint);
    }

    log_message("sampling using %s method", sampling_methods_str[sample_method]);
    std::vector<ggml_tensor *> final_latents;
    for (int b = 0; b < batch_count; ++b) {
        const int64_t sampling_start = ggml_time_ms();
        // Wraps past INT64_MAX like the generator's unsigned seed does.
        const int64_t cur_seed       = (int64_t) ((uint64_t) seed + (uint64_t) b);
        log_message("generating image: %i/%i - seed %i", b + 1, batch_count, (int) cur_seed);
        // Reseeding per image makes each independent of the draws before it: with seed 42, the
        // image at b = 2 starts from the same noise as a single image with seed 44.
        sd->rng->manual_seed((uint64_t) cur_seed);
        ggml_tensor * x_t = ggml_new_tensor_4d(work_ctx, GGML_TYPE_F32, width / 8, height / 8, 4, 1);
        fill_tensor_randn(x_t, *sd->rng);
        const std::vector<float> sigmas = sd->denoiser->schedule->get_sigmas(sample_steps);
        // The starting latent is pure noise, so the separate noise argument is null. cfg_scale is
        // passed twice where img2vid passes min_cfg and cfg_scale, which keeps the guidance
        // constant.
        ggml_tensor * x_0 = sd->sample(work_ctx, x_t, nullptr, cond.c, nullptr, cond.c_vector, cond.uc, nullptr,
                                       cond.uc_vector, image_hint, control_strength, cfg_scale, cfg_scale,
                                       sample_method, sigmas);
        if (x_0 == nullptr) {
            return nullptr;
        }
        log_message("sampling completed, taking %.2fs", (ggml_time_ms() - sampling_start) / 1000.0);
        // Latents are collected and decoded only after the whole batch is sampled, so the UNet's
        // weights can go before the first stage runs.
        final_latents.push_back(x_0);
    }
    if (sd->release_params_after_use) {
        sd->unet->release_params_buffer();
    }
    const int64_t t3 = ggml_time_ms();
    log_message("generating %d latent images completed, taking %.2fs", (int) final_latents.size(), (t3 - t0) / 1000.0);

    log_message("decoding %zu latents", final_latents.size());
    std::vector<ggml_tensor *> decoded_images;
    for (size_t i = 0; i < final_latents.size(); ++i) {
        const int64_t t1  = ggml_time_ms();
        // Decoding with the full VAE overwrites the latent, so each one can be decoded only once.
        ggml_tensor * img = sd->compute_first_stage(work_ctx, final_latents[i], true);
        if (img == nullptr) {
            return nullptr;
        }
        decoded_images.push_back(img);
        log_message("latent %zu decoded, taking %.2fs", i + 1, (ggml_time_ms() - t1) / 1000.0);
    }
    log_message("decode_first_stage completed, taking %.2fs", (ggml_time_ms() - t3) / 1000.0);
    // The tiny VAE keeps its weights even when the others are released after use.
    if (sd->release_params_after_use && !sd->uses_tiny_vae) {
        sd->vae->release_params_buffer();
    }
    // Must run while work is alive, because the decoded tensors lie in its memory.
    sd_image_t * result_images = to_images(decoded_images, (size_t) batch_count);
    log_message("txt2img completed in %.2fs", (ggml_time_ms() - t0) / 1000.0);
    return result_images;
}

static sd_image_t * img2img_unguarded(sd_ctx_t * sd_ctx, sd_image_t init_image, const char * prompt_c_str,
                                const char * negative_prompt_c_str, int clip_skip, float cfg_scale, int width,
                                int height, enum sample_method_t sample_method, int sample_steps, float strength,
                                int64_t seed, int batch_count) {
    (void) batch_count; // one image
    // The source must already have the requested size; unlike img2vid, this entry does not
    // resample it.
    if (!request_fits(sd_ctx, width, height, sample_method, sample_steps) || prompt_c_str == nullptr ||
        negative_prompt_c_str == nullptr || !image_fits(init_image, width, height, "source image")) {
        return nullptr;
    }
    // Written as a negated range so that NaN, which fails both comparisons, is refused as well.
    if (!(strength >= 0.0f && strength <= 1.0f)) {
        log_message("bad strength %f: 0 to 1", strength);
        return nullptr;
    }
    StableDiffusionGGML * sd = sd_ctx->sd;
    log_message("img2img %dx%d", width, height);
    // The full VAE may have been loaded for decoding only, which is enough for txt2img but not for
    // encoding the source.
    if (!modules_ready(sd) || (!sd->uses_tiny_vae && sd->vae_decode_only)) {
        log_message("img2img needs the first stage's encoder");
        return nullptr;
    }

    std::vector<float> sigmas = sd->denoiser->schedule->get_sigmas(sample_steps);
    // Strength 1 is a full denoise: at most steps - 1 so the run starts inside the list.
    size_t t_enc = (size_t) (sample_steps * strength);
    t_enc        = std::min(t_enc, (size_t) sample_steps - 1);
    log_message("target t_enc is %zu steps", t_enc);
    // With 20 steps, strength 0.75 gives t_enc 15 and the list starts at index 4, skipping the
    // four highest noise levels. Strength 1 gives 20, capped to 19, and starts at 0; strength 0
    // starts at 19.
    const std::vector<float> sigma_sched(sigmas.begin() + (sample_steps - t_enc - 1), sigmas.end());

    const sd_context_ptr work = new_work_ctx(img2img_work_size(width, height));
    if (!work) {
        return nullptr;
    }
    ggml_context * work_ctx = work.get();
    if (seed < 0) {
        seed = (int64_t) (int32_t) time(nullptr);
    }
    // Seeded before the encode because get_first_stage_encoding draws the latent sample from this
    // generator.
    sd->rng->manual_seed((uint64_t) seed);
    const std::string prompt = sd->apply_loras(prompt_c_str);

    ggml_tensor * init_img = ggml_new_tensor_4d(work_ctx, GGML_TYPE_F32, width, height, 3, 1);
    sd_image_to_tensor(init_image.data, init_img);
    const int64_t t1 = ggml_time_ms();
    ggml_tensor * init_latent = nullptr;
    // The tiny VAE returns the latent itself and draws no noise; the full VAE returns moments,
    // from which the latent is sampled.
    if (sd->uses_tiny_vae) {
        init_latent = sd->compute_first_stage(work_ctx, init_img, false);
    } else {
        ggml_tensor * moments = sd->compute_first_stage(work_ctx, init_img, false);
        init_latent           = moments ? sd->get_first_stage_encoding(work_ctx, moments) : nullptr;
    }
    if (init_latent == nullptr) {
        return nullptr;
    }
    log_message("encode_first_stage completed, taking %.2fs", (ggml_time_ms() - t1) / 1000.0);

    text_conditions cond;
    if (!condition(sd, work_ctx, prompt, negative_prompt_c_str, clip_skip, cfg_scale, width, height, cond)) {
        return nullptr;
    }
    // Seeded again so that the sampling noise does not depend on how many numbers the encode drew,
    // which differs between the two first stages.
    sd->rng->manual_seed((uint64_t) seed);
    ggml_tensor * noise = ggml_dup_tensor(work_ctx, init_latent);
    fill_tensor_randn(noise, *sd->rng);

    log_message("sampling using %s method", sampling_methods_str[sample_method]);
    const int64_t t2  = ggml_time_ms();
    // Unlike in txt2img, the start is the encoded source with its noise given separately, and the
    // schedule is the shortened one. There is no control hint.
    ggml_tensor * x_0 = sd->sample(work_ctx, init_latent, noise, cond.c, nullptr, cond.c_vector, cond.uc, nullptr,
                                   cond.uc_vector, nullptr, 0.0f, cfg_scale, cfg_scale, sample_method, sigma_sched);
    if (x_0 == nullptr) {
        return nullptr;
    }
    const int64_t t3 = ggml_time_ms();
    log_message("sampling completed, taking %.2fs", (t3 - t2) / 1000.0);
    if (sd->release_params_after_use) {
        sd->unet->release_params_buffer();
    }
    // Decoding comes last; the VAE's weights are released before img is tested, so that happens on
    // failure too.
    ggml_tensor * img = sd->compute_first_stage(work_ctx, x_0, true);
    if (sd->release_params_after_use && !sd->uses_tiny_vae) {
        sd->vae->release_params_buffer();
    }
    sd_image_t * result = img ? to_images({img}, 1) : nullptr;
    log_message("decode_first_stage completed, taking %.2fs", (ggml_time_ms() - t3) / 1000.0);
    log_message("img2img completed in %.2fs", (ggml_time_ms() - t1) / 1000.0);
    return result;
}

static sd_image_t * img2vid_unguarded(sd_ctx_t * sd_ctx, sd_image_t init_image, int width, int height, int video_frames,
                                int motion_bucket_id, int fps, float augmentation_level, float min_cfg,
                                float cfg_scale, enum sample_method_t sample_method, int sample_steps, int64_t seed) {
    // The image is compared with its own size, so that test always holds and only the data pointer
    // and the channel count are really checked. Any size is allowed, as get_svd_condition
    // resamples.
    if (!request_fits(sd_ctx, width, height, sample_method, sample_steps) ||
        !image_fits(init_image, (int) init_image.width, (int) init_image.height, "source image")) {
        return nullptr;
    }
    StableDiffusionGGML * sd = sd_ctx->sd;
    log_message("img2vid %dx%d", width, height);
    // Comes before the weight checks: it establishes that this is a video model before its vision
    // conditioner is used.
    if (sd->version != SD_VERSION_SVD || sd->vae_decode_only) {
        log_message("img2vid needs a video model loaded with its VAE encoder");
        return nullptr;
    }
    // Bounds the count before it multiplies the work size and becomes the fourth dimension of the
    // latents.
    if (video_frames < 1 || video_frames > 64) {
        log_message("bad frame count %d: 1 to 64", video_frames);
        return nullptr;
    }
    if (!sd->vision_conditioner->has_params_buffer() || !sd->unet->has_params_buffer() || !sd->vae->has_params_buffer()) {
        log_message("the model's weights were released after use: load it again");
        return nullptr;
    }
    const std::vector<float> sigmas = sd->denoiser->schedule->get_sigmas(sample_steps);
    // The condition keeps the source at the request's size and its augmentation noise beside the
    // frames, and the sampler its latents.
    const sd_context_ptr work = new_work_ctx((size_t) (video_frames + 2) * width * height * 3 * 4 + 10485760 +
                                             latent_room(width, height, video_frames));
    if (!work) {
        return nullptr;
    }
    ggml_context * work_ctx = work.get();
    if (seed < 0) {
        seed = (int64_t) (int32_t) time(nullptr);
    }
    // get_svd_condition draws the augmentation noise and the latent sample, so the seed has to be
    // set first.
    sd->rng->manual_seed((uint64_t) seed);
    const int64_t t0 = ggml_time_ms();

    ggml_tensor * y = nullptr, *c_concat = nullptr, *c_crossattn = nullptr;
    // The targets follow the order of the returned tuple: vector, latent, image embedding.
    std::tie(y, c_concat, c_crossattn) = sd->get_svd_condition(work_ctx, init_image, width, height, fps,
                                                               motion_bucket_id, augmentation_level);
    if (y == nullptr) {
        return nullptr;
    }
    // The unconditioned side drops the image (zero embedding and latent) but keeps the frame rate,
    // motion and augmentation: guidance is against the image alone, and a zero vector is the
    // embedding of no value at all (cosines of 0 are 1).
    ggml_tensor * uc_crossattn = ggml_dup_tensor(work_ctx, c_crossattn);
    // ggml_dup_tensor copies type and shape, not values, so the new tensor must be filled
    // explicitly.
    ggml_set_f32(uc_crossattn, 0.0f);
    ggml_tensor * uc_concat = ggml_dup_tensor(work_ctx, c_concat);
    ggml_set_f32(uc_concat, 0.0f);
    ggml_tensor * uc_vector = ggml_dup_tensor(work_ctx, y);
    // The same holds here: without this copy the unconditioned vector would hold whatever was in
    // memory.
    memcpy(uc_vector->data, y->data, ggml_nbytes(y));
    log_message("get_learned_condition completed, taking %d ms", (int) (ggml_time_ms() - t0));
    if (sd->release_params_after_use) {
        sd->vision_conditioner->release_params_buffer();
    }

    // Seeded again so that the starting noise is the same whether or not the augmentation drew
    // numbers.
    sd->rng->manual_seed((uint64_t) seed);
    // All frames form one tensor along the fourth dimension and are denoised together, not one
    // after another as in a txt2img batch.
    ggml_tensor * x_t = ggml_new_tensor_4d(work_ctx, GGML_TYPE_F32, width / 8, height / 8, 4, video_frames);
    fill_tensor_randn(x_t, *sd->rng);
    log_message("sampling using %s method", sampling_methods_str[sample_method]);
    const int64_t t1  = ggml_time_ms();
    // min_cfg and cfg_scale are both handed over, so the guidance may differ between frames; the
    // text entries pass one value for both.
    ggml_tensor * x_0 = sd->sample(work_ctx, x_t, nullptr, c_crossattn, c_concat, y, uc_crossattn, uc_concat,
                                   uc_vector, nullptr, 0.0f, min_cfg, cfg_scale, sample_method, sigmas);
    if (x_0 == nullptr) {
        return nullptr;
    }
    log_message("sampling completed, taking %.2fs", (ggml_time_ms() - t1) / 1000.0);
    if (sd->release_params_after_use) {
        sd->unet->release_params_buffer();
    }
    // Several frames are decoded in one call and never in tiles; a single frame can still be tiled
    // if tiling is on.
    ggml_tensor * frames = sd->compute_first_stage(work_ctx, x_0, true);
    if (sd->release_params_after_use) {
        sd->vae->release_params_buffer();
    }
    sd_image_t * result = nullptr;
    if (frames != nullptr) {
        std::vector<ggml_tensor *> views;
        for (int i = 0; i < video_frames; ++i) {
            // Each view is a header over the memory of frames, starting i x nb[3] bytes in, so
            // splitting copies no pixels. to_images then copies each frame out.
            views.push_back(ggml_view_3d(work_ctx, frames, frames->ne[0], frames->ne[1], frames->ne[2], frames->nb[1],
                                         frames->nb[2], frames->nb[3] * i));
        }
        result = to_images(views, (size_t) video_frames);
    }
    log_message("img2vid completed in %.2fs", (ggml_time_ms() - t0) / 1000.0);
    return result;
}

extern "C" sd_image_t * txt2img(sd_ctx_t * sd_ctx, const char * prompt_c_str, const char * negative_prompt_c_str,
                                int clip_skip, float cfg_scale, int width, int height, enum sample_method_t sample_method,
                                int sample_steps, int64_t seed, int batch_count, const sd_image_t * control_cond,
                                float control_strength) {
    // Capturing by reference is enough because guarded runs the lambda before it returns. The
    // result is an array of batch_count records, or null on failure.
    return guarded("txt2img", [&] {
        return txt2img_unguarded(sd_ctx, prompt_c_str, negative_prompt_c_str, clip_skip, cfg_scale, width, height,
                                 sample_method, sample_steps, seed, batch_count, control_cond, control_strength);
    });
}

extern "C" sd_image_t * img2img(sd_ctx_t * sd_ctx, sd_image_t init_image, const char * prompt_c_str,
                                const char * negative_prompt_c_str, int clip_skip, float cfg_scale, int width,
                                int height, enum sample_method_t sample_method, int sample_steps, float strength,
                                int64_t seed, int batch_count) {
    // init_image arrives as a copy of the record, but its pixels are shared with the caller and
    // are only read here. The result is one record whatever batch_count says.
    return guarded("img2img", [&] {
        return img2img_unguarded(sd_ctx, init_image, prompt_c_str, negative_prompt_c_str, clip_skip, cfg_scale, width,
                                 height, sample_method, sample_steps, strength, seed, batch_count);
    });
}

extern "C" sd_image_t * img2vid(sd_ctx_t * sd_ctx, sd_image_t init_image, int width, int height, int video_frames,
                                int motion_bucket_id, int fps, float augmentation_level, float min_cfg,
                                float cfg_scale, enum sample_method_t sample_method, int sample_steps, int64_t seed) {
    // The result is an array of video_frames records in frame order, or null. min_cfg comes before
    // cfg_scale in both signatures; both are floats, so swapping them would compile unnoticed.
    return guarded("img2vid", [&] {
        return img2vid_unguarded(sd_ctx, init_image, width, height, video_frames, motion_bucket_id, fps,
                                 augmentation_level, min_cfg, cfg_scale, sample_method, sample_steps, seed);
    });
}
