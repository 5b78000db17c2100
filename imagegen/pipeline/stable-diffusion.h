// StableDiffusionGGML: one loaded image-generation model with everything a request needs: the
// backend, the network modules (text or video-image conditioner, UNet, VAE or tiny VAE, optional
// ControlNet), the named weight tensors, the random generator, the denoiser with its schedule and
// the prompt LoRAs currently added into the weights. Loading is here; conditioning, sampling, the
// first stage, LoRA application and the generation entries are members defined in files of their
// own in this folder.
#pragma once

#include "imagegen.h"
#include "model/sd-version.h"
#include "networks/clip/clip-conditioner.h"
#include "networks/controlnet.h"
#include "networks/tae.h"
#include "networks/unet.h"
#include "networks/vae.h"
#include "pipeline/denoiser.h"
#include "pipeline/rng.h"
#include "pipeline/sampler.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>

// What new_sd_ctx takes, as one record.
struct sd_ctx_params {
    std::string model_path;
    std::string vae_path;
    std::string taesd_path;
    std::string control_net_path;
    std::string lora_model_dir;
    std::string embeddings_dir;
    bool        vae_decode_only          = false;
    bool        vae_tiling               = false;
    bool        free_params_immediately  = false;
    int         n_threads                = 1;
    ggml_type   wtype                    = GGML_TYPE_COUNT; // the file's type
    int         rng_type                 = 0;
    int         schedule                 = 0;
    bool        keep_control_net_cpu     = false;
};

// Network sizes other than the version's: narrow models of the same structure (tests, tools).
// The version is taken as given instead of being told from the file.
struct sd_model_layout {
    SDVersion          version = SD_VERSION_1X;
    unet_layout        unet;
    vae_layout         vae;
    clip_text_config   text;
    clip_text_config   text2;  // XL's second encoder
    clip_vision_config vision; // SVD
};

class StableDiffusionGGML {
public:
    StableDiffusionGGML(int n_threads, bool vae_decode_only, bool free_params_immediately, std::string lora_model_dir,
                        int rng_type);
    ~StableDiffusionGGML();
    StableDiffusionGGML(const StableDiffusionGGML &) = delete;
    StableDiffusionGGML & operator=(const StableDiffusionGGML &) = delete;

    // Everything new_sd_ctx does after creating the record; false after a log line.
    bool load_from_file(const sd_ctx_params & params, const sd_model_layout * layout = nullptr);
    // Whether the 2.x UNet predicts v rather than noise; empty when the UNet could not be run.
    std::optional<bool> is_using_v_parameterization_for_sd2(ggml_context * work_ctx);

    // ---- conditioning ----
    // (cross-attention context, vector or null) of a prompt; null context when an encoder fails.
    std::pair<ggml_tensor *, ggml_tensor *> get_learned_condition(ggml_context * work_ctx, const std::string & text,
                                                                  int clip_skip, int width, int height,
                                                                  bool force_zero_embeddings = false);
    // (vector, concat latent, context) of a video's first image; all null when a network fails.
    std::tuple<ggml_tensor *, ggml_tensor *, ggml_tensor *> get_svd_condition(ggml_context * work_ctx,
                                                                              sd_image_t init_image, int width,
                                                                              int height, int fps, int motion_bucket_id,
                                                                              float augmentation_level,
                                                                              bool force_zero_embeddings = false);

    // ---- sampling ----
    // The clean latent, or null when the method is not one of the eight or a network fails.
    ggml_tensor * sample(ggml_context * work_ctx, ggml_tensor * x_t, ggml_tensor * noise, ggml_tensor * c,
                         ggml_tensor * c_concat, ggml_tensor * c_vector, ggml_tensor * uc, ggml_tensor * uc_concat,
                         ggml_tensor * uc_vector, ggml_tensor * control_hint, float control_strength,
                         float min_cfg_scale, float cfg_scale, int method, const std::vector<float> & sigmas);

    // ---- first stage ----
    // Decoding: latent [w, h, 4, n] -> image [8w, 8h, 3, n] in 0..1; encoding: image in 0..1 ->
    // moments [W/8, H/8, 8, n] (VAE) or a latent [W/8, H/8, 4, n] (tiny VAE). The VAE path rescales x
    // in place. Null when the network fails.
    ggml_tensor * compute_first_stage(ggml_context * work_ctx, ggml_tensor * x, bool decode);
    ggml_tensor * get_first_stage_encoding(ggml_context * work_ctx, ggml_tensor * moments);

    // ---- LoRA ----
    bool        apply_lora(const std::string & lora_name, float multiplier);
    bool        apply_lora_from_file(const std::string & lora_path, float multiplier);
    std::string apply_loras(const std::string & prompt); // the prompt without its tags

    ggml_backend_t backend     = nullptr;
    ggml_type      weight_type = GGML_TYPE_COUNT;
    SDVersion      version     = SD_VERSION_COUNT;
    bool           vae_decode_only;
    bool           release_params_after_use;
    std::shared_ptr<RNG> rng = std::make_shared<STDDefaultRNG>();
    int            thread_count;
    float          latent_scale = 0.18215f;

    std::shared_ptr<FrozenCLIPEmbedderWithCustomWords> text_conditioner;
    std::shared_ptr<FrozenCLIPVisionEmbedder>          vision_conditioner;
    std::shared_ptr<UNetModel>                         unet;
    std::shared_ptr<AutoEncoderKL>                     vae;
    std::shared_ptr<TinyAutoEncoder>                   tiny_vae;
    std::shared_ptr<ControlNet>                        control_net;

    bool uses_tiny_vae = false;
    bool tiled_vae     = false;

    std::map<std::string, ggml_tensor *>   model_tensors;
    std::string                            lora_directory;
    std::unordered_map<std::string, float> applied_loras;
    std::shared_ptr<Denoiser>              denoiser = std::make_shared<CompVisDenoiser>();

    // A CPU backend of the ControlNet's own when it is kept off the GPU; freed with the context.
    ggml_backend_t control_net_backend = nullptr;

    // When set, answers every network evaluation of sample() in place of the UNet and ControlNet.
    sample_network_fn network_stand_in;

private:
    bool create_modules(const sd_ctx_params & params, const sd_model_layout * layout);
    bool run_denoiser(ggml_tensor * input, ggml_tensor * timesteps, const sample_condition & cond,
                      ggml_tensor * control_hint, float control_strength, ggml_tensor * out);
    bool apply_lora_file(const std::string & file_path, const std::string & label, float multiplier);
};

// The handle of the exported functions: owns its context.
struct sd_ctx_t {
    StableDiffusionGGML * sd = nullptr;
};

// The bytes of img2img's work context at a request's size: the source and the decoded image
// (three floats a pixel each), the latents of the encoding and the sampler, and 10 MiB for the
// conditioning and the rest.
size_t img2img_work_size(int width, int height);

// The internal form of new_sd_ctx: null after a log line on any failure.
sd_ctx_t * new_sd_ctx_with(const sd_ctx_params & params, const sd_model_layout * layout = nullptr);
