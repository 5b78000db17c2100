// Conditioning: a prompt to the weighted text-encoder states (and XL's vector of the pooled
// embedding and the size embeddings), and a video's first image to its CLIP vision embedding, its
// VAE latent and the vector of frame rate, motion and noise augmentation.
#include "pipeline/stable-diffusion.h"
#include "preprocess/float-image.h"
#include "tensor/tensor-access.h"
#include "util/log.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// No type or layout check: it suits packed F32 tensors, which the callers below index as one flat
// array.
float * f32(ggml_tensor * t) {
    return (float *) t->data;
}

// 128 cosines then 128 sines of x f_j, f_j = exp(-ln(10000) j / 128), for each value in turn.
void sinusoidal_embedding(const std::vector<float> & values, ggml_tensor * dst) {
    // Each value takes 2 x 128 = 256 floats of the output, so a pair fills 512 and the three
    // values of a video fill 768.
    constexpr int      half = 128;
    std::vector<float> freqs(half);
    for (int j = 0; j < half; ++j) {
        freqs[j] = (float) std::exp(-std::log(10000.0) * j / half);
    }
    std::vector<float> out(values.size() * 2 * half);
    for (size_t v = 0; v < values.size(); ++v) {
        for (int j = 0; j < half; ++j) {
            const float arg        = values[v] * freqs[j];
            out[v * 2 * half + j]        = std::cos(arg);
            out[v * 2 * half + half + j] = std::sin(arg);
        }
    }
    // The copy ignores strides, so dst must be packed F32 and hold exactly 256 floats per value. A
    // pair needs 2 x 256 x 4 = 2048 bytes; another size stops here instead of writing past the
    // tensor.
    GGML_ASSERT(ggml_nbytes(dst) == out.size() * sizeof(float));
    memcpy(dst->data, out.data(), ggml_nbytes(dst));
}

// Each element is divided before it is added, which keeps the running sum near the size of the
// mean instead of the size of the total. Reads the data flat, so the tensor must be packed F32. An
// empty tensor gives 0.
float mean_of(const ggml_tensor * t) {
    const int64_t n   = ggml_nelements(t);
    float         sum = 0.0f;
    for (int64_t k = 0; k < n; ++k) {
        sum += ((const float *) t->data)[k] / (float) n;
    }
    return sum;
}

// The shape, then every element whose indices are all among the first or last three of their
// dimension (F32 values, F16 bit patterns), on standard output. Elements are found through the
// strides, so a view prints as well as a packed tensor and needs no layout check.
void print_ggml_tensor(const ggml_tensor * tensor) {
    printf("shape(%zu, %zu, %zu, %zu)\n", (size_t) tensor->ne[0], (size_t) tensor->ne[1], (size_t) tensor->ne[2],
           (size_t) tensor->ne[3]);
    // Flushed at once, so the text is already out if a later assertion ends the process.
    fflush(stdout);
    if (tensor->type != GGML_TYPE_F32 && tensor->type != GGML_TYPE_F16) {
        return;
    }
    // For n = 8 this admits 0, 1, 2, 5, 6 and 7; for n up to 6 it admits every index.
    auto shown = [](int64_t i, int64_t n) { return i < 3 || i >= n - 3; };
    for (int64_t i3 = 0; i3 < tensor->ne[3]; ++i3) {
        for (int64_t i2 = 0; i2 < tensor->ne[2]; ++i2) {
            for (int64_t i1 = 0; i1 < tensor->ne[1]; ++i1) {
                for (int64_t i0 = 0; i0 < tensor->ne[0]; ++i0) {
                    if (!shown(i0, tensor->ne[0]) || !shown(i1, tensor->ne[1]) || !shown(i2, tensor->ne[2]) ||
                        !shown(i3, tensor->ne[3])) {
                        continue;
                    }
                    const char * at = (const char *) tensor->data + i0 * tensor->nb[0] + i1 * tensor->nb[1] +
                                      i2 * tensor->nb[2] + i3 * tensor->nb[3];
                    if (tensor->type == GGML_TYPE_F32) {
                        printf("  [%d, %d, %d, %d] = %f\n", (int) i3, (int) i2, (int) i1, (int) i0, *(const float *) at);
                    } else {
                        printf("  [%d, %d, %d, %d] = %i\n", (int) i3, (int) i2, (int) i1, (int) i0,
                               (int) *(const ggml_fp16_t *) at);
                    }
                    fflush(stdout);
                }
            }
        }
    }
}

} // namespace

// Returns the token states and, for XL, the added vector; for other versions the second is null.
// Failure is a null first element, which is what condition() tests. Both tensors live in work_ctx
// and go with it.
std::pair<ggml_tensor *, ggml_tensor *> StableDiffusionGGML::get_learned_condition(ggml_context * work_ctx,
                                                                                   const std::string & text,
                                                                                   int clip_skip, int width, int height,
                                                                                   bool force_zero_embeddings) {
    text_conditioner->set_clip_skip(clip_skip);
    // The two lists run in parallel: weight i belongs to token i and later scales row i of the
    // hidden states. The encoder must therefore return no more rows than there are weights.
    auto tokens_and_weights = text_conditioner->tokenize(text, 77, true);
    std::vector<int> &         tokens  = tokens_and_weights.first;
    std::vector<float> &       weights = tokens_and_weights.second;
    const int64_t              t0      = ggml_time_ms();
    ggml_tensor * input_ids = ggml_new_tensor_1d(work_ctx, GGML_TYPE_I32, (int64_t) tokens.size());
    memcpy(input_ids->data, tokens.data(), tokens.size() * sizeof(int32_t));

    ggml_tensor * input_ids2 = nullptr;
    size_t        max_token_idx = 0;
    if (version == SD_VERSION_XL) {
        // The second id list equals the first up to and including the first end token, then holds
        // zeros. Tokens {49406, 320, 49407, 49407, 49407} become {49406, 320, 49407, 0, 0}, with
        // max_token_idx 2. input_ids was copied before this edit and keeps the repeated end
        // tokens.
        const auto end = std::find(tokens.begin(), tokens.end(), 49407);
        if (end != tokens.end()) {
            std::fill(end + 1, tokens.end(), 0);
        }
        // Without an end token the distance equals the token count, one past the end; the minimum
        // brings it back to the last token.
        max_token_idx = std::min<size_t>(end - tokens.begin(), tokens.size() - 1);
        input_ids2    = ggml_new_tensor_1d(work_ctx, GGML_TYPE_I32, (int64_t) tokens.size());
        memcpy(input_ids2->data, tokens.data(), tokens.size() * sizeof(int32_t));
    }

    ggml_tensor * hidden_states = nullptr;
    ggml_tensor * pooled        = nullptr;
    // XL runs the encoders twice on the same input: this call fills the hidden states, and the one
    // with the flag set fills the pooled embedding. The second is skipped once the first has
    // failed.
    bool ok = text_conditioner->compute(thread_count, input_ids, input_ids2, max_token_idx, false, &hidden_states,
                                        work_ctx);
    if (ok && version == SD_VERSION_XL) {
        ok = text_conditioner->compute(thread_count, input_ids, input_ids2, max_token_idx, true, &pooled, work_ctx);
    }
    // Comes before the test of ok, so the failing path gives the buffer back too.
    text_conditioner->release_compute_buffer();
    if (!ok) {
        log_message("computing condition graph failed");
        return {nullptr, nullptr};
    }
    log_message("computing condition graph completed, taking %d ms", (int) (ggml_time_ms() - t0));

    // Token weights scale their rows; the overall mean is then restored.
    ggml_tensor * result = ggml_dup_tensor(work_ctx, hidden_states);
    {
        // Two rows of one element, 1 and 3, with weights 1 and 1.5 become 1 and 4.5. The mean went
        // from 2 to 2.75, so both are multiplied by 2 / 2.75 and end at about 0.73 and 3.27: the
        // ratio between rows stays, the overall level returns. With all weights 1 the factor is 1.
        const float   original_mean = mean_of(hidden_states);
        const int64_t row = hidden_states->ne[0], rows = hidden_states->ne[1];
        for (int64_t i2 = 0; i2 < hidden_states->ne[2]; ++i2) {
            for (int64_t i1 = 0; i1 < rows; ++i1) {
                for (int64_t i0 = 0; i0 < row; ++i0) {
                    // Assumes packed F32 states. The weight depends on i1 alone, so each slice i2
                    // is scaled by the same list.
                    const int64_t k = (i2 * rows + i1) * row + i0;
                    f32(result)[k]  = f32(hidden_states)[k] * weights[i1];
                }
            }
        }
        // A weighted mean of 0 (hidden states of zeros, say) has no scale to restore: dividing by
        // it would turn the whole condition into NaN or infinity.
        const float new_mean = mean_of(result);
        if (new_mean != 0.0f) {
            for (int64_t k = 0; k < ggml_nelements(result); ++k) {
                f32(result)[k] *= original_mean / new_mean;
            }
        }
    }
    // Zeroes only the token states. The pooled embedding is left as computed and still goes into
    // the XL vector below.
    if (force_zero_embeddings) {
        memset(result->data, 0, ggml_nbytes(result));
    }

    ggml_tensor * vec = nullptr;
    if (version == SD_VERSION_XL) {
        vec = ggml_new_tensor_1d(work_ctx, GGML_TYPE_F32, unet->unet.layout.adm_in_channels);
        // The vector must be exactly the pooled embedding plus three pairs of 2 x 256 floats, 1536
        // in all. The check precedes the copies, which would otherwise run past the end or leave a
        // tail unset.
        GGML_ASSERT(ggml_nbytes(pooled) + 3 * 2 * 256 * sizeof(float) == ggml_nbytes(vec));
        size_t offset = 0;
        memcpy(vec->data, pooled->data, ggml_nbytes(pooled));
        offset += ggml_nbytes(pooled);
        // The order is fixed: height before width in the first and last pair, with a pair of zeros
        // between. That pair does not embed as zeros: each 0 gives 128 ones (cosines) and then 128
        // zeros (sines).
        const std::vector<float> pairs[3] = {{(float) height, (float) width}, {0.0f, 0.0f},
                                             {(float) height, (float) width}};
        for (const auto & pair : pairs) {
            // The view shares the memory of vec, so the embedding is written in place. The offset
            // is in bytes and advances by 2048 per pair.
            ggml_tensor * view = ggml_view_2d(work_ctx, vec, 256, 2, 256 * sizeof(float), offset);
            sinusoidal_embedding(pair, view);
            offset += ggml_nbytes(view);
        }
        GGML_ASSERT(offset == ggml_nbytes(vec));
    }
    return {result, vec};
}

// The result is ordered vector, latent, image embedding, and a failure gives three nulls, so a
// caller can test the first alone. Noise comes from the shared generator, first for the
// augmentation and then for the latent sample, so the seed must be set before the call.
std::tuple<ggml_tensor *, ggml_tensor *, ggml_tensor *> StableDiffusionGGML::get_svd_condition(
    ggml_context * work_ctx, sd_image_t init_image, int width, int height, int fps, int motion_bucket_id,
    float augmentation_level, bool force_zero_embeddings) {
    const int64_t t0 = ggml_time_ms();
    ggml_tensor * c_crossattn = nullptr;
    ggml_tensor * c_concat    = nullptr;
    const std::tuple<ggml_tensor *, ggml_tensor *, ggml_tensor *> failed{nullptr, nullptr, nullptr};

    // Runs neither encoder and needs no image, but keeps the latent's size: an eighth of each side
    // with 4 channels.
    if (force_zero_embeddings) {
        c_crossattn = ggml_new_tensor_1d(work_ctx, GGML_TYPE_F32, vision_conditioner->projection_dim());
        ggml_set_f32(c_crossattn, 0.0f);
        c_concat = ggml_new_tensor_4d(work_ctx, GGML_TYPE_F32, width / 8, height / 8, 4, 1);
        ggml_set_f32(c_concat, 0.0f);
    } else {
        const int      image_size = vision_conditioner->image_size();
        sd_image_f32_t image      = sd_image_t_to_sd_image_f32_t(init_image);
        sd_image_f32_t resized    = clip_preprocess(image, image_size);
        // The float copy is needed only by clip_preprocess, so it goes before the null test and no
        // path leaks it.
        free(image.data);
        if (resized.data == nullptr) {
            log_message("preparing the video's first image failed");
            return failed;
        }
        ggml_tensor * pixels = ggml_new_tensor_4d(work_ctx, GGML_TYPE_F32, resized.width, resized.height, 3, 1);
        sd_image_floats_to_tensor(resized.data, pixels);
        free(resized.data);
        const bool ok = vision_conditioner->compute(thread_count, pixels, &c_crossattn, work_ctx);
        vision_conditioner->release_compute_buffer();
        if (!ok) {
            log_message("computing the video image embedding failed");
            return failed;
        }

        ggml_tensor * init_img = ggml_new_tensor_4d(work_ctx, GGML_TYPE_F32, width, height, 3, 1);
        // The image embedding above is made from the source at its own size; the VAE needs it at
        // the request's size, and only a source of another size is resampled.
        if ((int) init_image.width == width && (int) init_image.height == height) {
            sd_image_to_tensor(init_image.data, init_img);
        } else {
            sd_image_f32_t as_float = sd_image_t_to_sd_image_f32_t(init_image);
            sd_image_f32_t scaled   = resize_sd_image_f32_t(as_float, width, height);
            free(as_float.data);
            if (scaled.data == nullptr) {
                return failed;
            }
            // compute_first_stage expects 0..1 and maps it to -1..1 itself, so the resized values
            // come down from 0..255 first: 255 becomes 1.
            for (size_t i = 0; i < (size_t) width * height * 3; ++i) scaled.data[i] /= 255.0f;
            sd_image_floats_to_tensor(scaled.data, init_img);
            free(scaled.data);
        }
        // The noise is added on the 0..1 scale, before the VAE path doubles the values, so level
        // 0.02 reaches the encoder as 0.04. Level 0 draws no numbers, which also changes the noise
        // the latent sample gets from the same seed.
        if (augmentation_level > 0.0f) {
            ggml_tensor * noise = ggml_dup_tensor(work_ctx, init_img);
            fill_tensor_randn(noise, *rng);
            for (int64_t k = 0; k < ggml_nelements(init_img); ++k) {
                f32(init_img)[k] += f32(noise)[k] * augmentation_level;
            }
        }
        // Printed before the encode because compute_first_stage rescales its input in place for
        // the full VAE.
        print_ggml_tensor(init_img);
        ggml_tensor * moments = compute_first_stage(work_ctx, init_img, false);
        if (moments == nullptr) {
            return failed;
        }
        print_ggml_tensor(moments);
        c_concat = get_first_stage_encoding(work_ctx, moments);
        if (c_concat == nullptr) {
            return failed;
        }
    }
    print_ggml_tensor(c_concat);

    // Three values of 256 floats each: the model's vector must hold 768, or sinusoidal_embedding
    // asserts. A frame rate of 6 is embedded as 5.
    ggml_tensor * y = ggml_new_tensor_1d(work_ctx, GGML_TYPE_F32, unet->unet.layout.adm_in_channels);
    // fps - 1 in 64 bits: the lowest int has no predecessor in 32.
    sinusoidal_embedding({(float) ((int64_t) fps - 1), (float) motion_bucket_id, augmentation_level}, y);
    print_ggml_tensor(y);
    log_message("computing svd condition graph completed, taking %d ms", (int) (ggml_time_ms() - t0));
    return {y, c_concat, c_crossattn};
}
