// Creating and loading an image-generation context: backend, modules laid out for the model's
// version, weights streamed from the files into the modules' buffers, the trained noise schedule,
// the prediction type, and the exported new_sd_ctx / free_sd_ctx around them.
#include "pipeline/stable-diffusion.h"

#include "model/model-loader.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/threads.h"

#include <cmath>
#include <algorithm>
#include <cstring>
#include <set>

// Only stores settings; load_from_file starts the backend and builds the modules, so a new object
// cannot generate yet. A positive n_threads goes through sd_capped_thread_count, while zero or a
// negative value takes the number of physical cores.
StableDiffusionGGML::StableDiffusionGGML(int n_threads, bool vae_decode_only, bool free_params_immediately,
                                         std::string lora_model_dir, int rng_type)
    : vae_decode_only(vae_decode_only), release_params_after_use(free_params_immediately),
      thread_count(n_threads > 0 ? sd_capped_thread_count(n_threads) : sd_get_num_physical_cores()),
      lora_directory(std::move(lora_model_dir)) {
    if (rng_type == 0) {
        rng = std::make_shared<STDDefaultRNG>();
    } else if (rng_type == 1) {
        rng = std::make_shared<PhiloxRNG>();
    }
}

StableDiffusionGGML::~StableDiffusionGGML() {
    // The modules release their buffers on their backends, so they go before the backends do.
    denoiser.reset();
    // The map holds plain pointers to tensors that belong to the modules, so it is emptied before
    // the modules go and never names a freed tensor.
    model_tensors.clear();
    control_net.reset();
    tiny_vae.reset();
    vae.reset();
    unet.reset();
    vision_conditioner.reset();
    text_conditioner.reset();
    // Set only when the ControlNet was given a CPU backend of its own. When it shares the main
    // backend this stays null, so that backend is freed just once, below.
    if (control_net_backend != nullptr) {
        ggml_backend_free(control_net_backend);
    }
    if (backend != nullptr) {
        ggml_backend_free(backend);
    }
}

// Builds the networks for the version and registers their weights by name in model_tensors, which
// load_from_file then fills. backend, version, weight_type and uses_tiny_vae must be settled
// before the call. Without a layout the VAE takes default sizes and the other modules get a null
// layout or a shorter constructor. On false, the modules made so far stay in their members for the
// destructor to release.
bool StableDiffusionGGML::create_modules(const sd_ctx_params & params, const sd_model_layout * layout) {
    const unet_layout * unet_sizes = layout ? &layout->unet : nullptr;
    const vae_layout    vae_sizes  = layout ? layout->vae : vae_layout();
    auto register_params = [&](GGMLModule & module, const std::function<void()> & add) {
        if (!module.alloc_params_buffer()) {
            return false;
        }
        // Names are registered only once the module's buffer exists, so a module whose allocation
        // failed adds no entries to the map the loader writes through.
        add();
        return true;
    };

    // The video model returns from this branch with an image encoder in place of the text one.
    // text_conditioner, tiny_vae and control_net are not created here, which is why load_from_file
    // guards its uses of them by version or by a null test.
    if (version == SD_VERSION_SVD) {
        vision_conditioner = layout ? std::make_shared<FrozenCLIPVisionEmbedder>(backend, weight_type, layout->vision)
                                    : std::make_shared<FrozenCLIPVisionEmbedder>(backend, weight_type);
        if (!register_params(*vision_conditioner,
                             [&] { vision_conditioner->get_param_tensors(model_tensors, "cond_stage_model."); })) {
            return false;
        }
        unet = std::make_shared<UNetModel>(backend, weight_type, version, unet_sizes);
        if (!register_params(*unet, [&] { unet->get_param_tensors(model_tensors); })) {
            return false;
        }
        log_message("vae_decode_only %d", vae_decode_only);
        vae = std::make_shared<AutoEncoderKL>(backend, weight_type, vae_decode_only, true, vae_sizes);
        return register_params(*vae, [&] { vae->get_param_tensors(model_tensors); });
    }

    text_conditioner = std::make_shared<FrozenCLIPEmbedderWithCustomWords>(
        backend, weight_type, version, -1, layout ? &layout->text : nullptr, layout ? &layout->text2 : nullptr);
    if (!register_params(*text_conditioner,
                         [&] { text_conditioner->get_param_tensors(model_tensors, "cond_stage_model."); })) {
        return false;
    }
    text_conditioner->embd_dir = params.embeddings_dir;
    unet = std::make_shared<UNetModel>(backend, weight_type, version, unet_sizes);
    if (!register_params(*unet, [&] { unet->get_param_tensors(model_tensors); })) {
        return false;
    }
    if (uses_tiny_vae) {
        // Neither the tiny VAE nor the ControlNet below is registered in model_tensors: each reads
        // its own file through load_from_file, after the main weights are in.
        tiny_vae = std::make_shared<TinyAutoEncoder>(backend, weight_type, vae_decode_only);
    } else {
        // The XL autoencoder is kept in full precision whatever type was chosen: with F16 weights,
        // for example, the UNet and text encoder are F16 but this module is F32.
        const ggml_type vae_type = version == SD_VERSION_XL ? GGML_TYPE_F32 : weight_type;
        vae = std::make_shared<AutoEncoderKL>(backend, vae_type, vae_decode_only, false, vae_sizes);
        if (!register_params(*vae, [&] { vae->get_param_tensors(model_tensors); })) {
            return false;
        }
    }
    if (!params.control_net_path.empty()) {
        ggml_backend_t control_backend = backend;
        if (params.keep_control_net_cpu && !ggml_backend_is_cpu(backend)) {
            log_message("ControlNet: Using CPU backend");
            control_net_backend = ggml_backend_cpu_init();
            control_backend     = control_net_backend;
        }
        control_net = std::make_shared<ControlNet>(control_backend, weight_type, version, unet_sizes);
    }
    return true;
}

// Takes the object from empty to ready, in an order set by dependencies: the files give the
// version and weight type, those shape the modules, the modules give the loader its destinations,
// and the loaded UNet may be run to find the prediction type. Any false return leaves the object
// half built, to be deleted and not used or loaded again.
bool StableDiffusionGGML::load_from_file(const sd_ctx_params & params, const sd_model_layout * layout) {
    // Provisional, since the version is not known yet: the flag is cleared below for the video
    // model, and create_modules relies on that final value.
    uses_tiny_vae = !params.taesd_path.empty();
    tiled_vae     = params.vae_tiling;

    backend = sd_backend_init();
    if (backend == nullptr) {
        log_message("no backend could be started");
        return false;
    }

    ModelLoader model_loader;
    log_message("loading model from '%s'", params.model_path.c_str());
    if (!model_loader.init_from_file(params.model_path)) {
        log_message("init model loader from file failed: '%s'", params.model_path.c_str());
        return false;
    }
    if (!params.vae_path.empty()) {
        log_message("loading vae from '%s'", params.vae_path.c_str());
        // A file refused part-way gives none of its tensors: the model keeps its own first stage
        // rather than one mixed from the two.
        const size_t model_files   = model_loader.files().size();
        // Both counts are taken before the VAE file is opened and mark where its additions begin.
        // With one model file of 1000 records they are 1 and 1000, and on failure whatever was
        // added past them is dropped. The load then carries on, as a VAE that cannot be read is
        // not fatal.
        const size_t model_records = model_loader.storages().size();
        if (!model_loader.init_from_file(params.vae_path, "vae.")) {
            model_loader.drop_sources_from(model_files, model_records);
            log_message("loading vae from '%s' failed", params.vae_path.c_str());
        }
    }

    // A given layout also dictates the version, so nothing is detected from the files then.
    version = layout ? layout->version : model_loader.get_sd_version();
    if (version == SD_VERSION_COUNT) {
        log_message("get sd version from file failed: '%s'", params.model_path.c_str());
        return false;
    }
    log_message("Stable Diffusion %s ", model_version_to_str[version]);
    // The video model always decodes with its own VAE: no tiny VAE is made for it.
    if (uses_tiny_vae && version == SD_VERSION_SVD) {
        log_message("the video model has no tiny VAE: '%s' is not used", params.taesd_path.c_str());
        uses_tiny_vae = false;
    }

    std::string taesd_path = params.taesd_path;
    if (uses_tiny_vae && version == SD_VERSION_XL) {
        const size_t at = taesd_path.find("taesd.embd");
        if (at != std::string::npos) {
            // Only the first match is replaced, so "models/taesd.embd" becomes
            // "models/taesd_xl.embd". A path without that file name is used as given.
            taesd_path.replace(at, strlen("taesd.embd"), "taesd_xl.embd");
        }
    }

    // The type comes from the caller: a value past the table or a retired type has no tensors.
    if (params.wtype != GGML_TYPE_COUNT &&
        ((unsigned) params.wtype >= GGML_TYPE_COUNT || ggml_blck_size(params.wtype) == 0)) {
        log_message("weight type %d names no tensor type", (int) params.wtype);
        return false;
    }
    // GGML_TYPE_COUNT from the caller means no preference, and the type is then taken from the
    // files. It has to be final before create_modules, which allocates the buffers with it.
    weight_type = params.wtype == GGML_TYPE_COUNT ? model_loader.get_sd_wtype() : params.wtype;
    if (weight_type == GGML_TYPE_COUNT) {
        weight_type = GGML_TYPE_F32; // no time-embedding weight to tell the type: keep full precision
    }
    log_message("Stable Diffusion weight type: %s", ggml_type_name(weight_type));
    // The networks multiply by their weights: a file of weights without a dot product (integer
    // types, the activation-only block formats) loads as stored and stops the first step.
    if (ggml_internal_get_type_traits(weight_type).vec_dot == nullptr) {
        log_message("weight type %s has no matrix product: the networks cannot run with it", ggml_type_name(weight_type));
        return false;
    }
    log_message("ggml tensor size = %d bytes", (int) sizeof(ggml_tensor));

    if (version == SD_VERSION_XL) {
        latent_scale = 0.13025f;
        if (params.vae_path.empty() && params.taesd_path.empty()) {
            log_message("!!!It looks like you are using SDXL model. If you find that the generated images are "
                        "completely black, try specifying SDXL VAE FP16 Fix with the --vae parameter.");
        }
    }

    if (!create_modules(params, layout)) {
        return false;
    }
    if (version != SD_VERSION_SVD) {
        log_message("loading vocab");
        const std::string merges = model_loader.load_merges();
        if (merges.empty()) {
            log_message("get merges failed: '%s'", params.model_path.c_str());
            return false;
        }
        // The tokenizer has no vocabulary until this runs, so an empty merge list ends the load
        // above. The video model has no text conditioner and skips the step.
        text_conditioner->tokenizer.load_from_merges(merges);
    }

    ggml_context * work_ctx = ggml_init({10 * 1024 * 1024, nullptr, false});
    if (work_ctx == nullptr) {
        log_message("ggml_init() failed");
        return false;
    }
    // Frees the work context on every way out from here, exceptions included. Nothing allocated in
    // it may therefore be kept by a member of the object.
    struct work_guard {
        ggml_context * ctx;
        ~work_guard() { ggml_free(ctx); }
    } guard{work_ctx};

    ggml_tensor * alphas_cumprod_tensor = ggml_new_tensor_1d(work_ctx, GGML_TYPE_F32, TIMESTEPS);
    // Betas run from 0.00085 to 0.012, so the first entry is 1 - 0.00085 = 0.99915, which
    // set_schedule_tables turns into a sigma of about 0.029.
    calculate_alphas_cumprod((float *) alphas_cumprod_tensor->data, 0.00085f, 0.012f, TIMESTEPS);

    log_message("loading weights");
    const int64_t t0 = ggml_time_ms();

    // The schedule is filled from the file when it has one, else keeps the computed values.
    std::map<std::string, ggml_tensor *> tensors = model_tensors;
    std::set<std::string>                ignore_tensors;
    if (model_loader.storages().end() != std::find_if(model_loader.storages().begin(), model_loader.storages().end(),
                                                      [](const TensorStorage & ts) { return ts.name == "alphas_cumprod"; })) {
        // Added to the local copy, not to model_tensors: this tensor lives in the work context,
        // and an entry in the member map would dangle once the guard frees it.
        tensors["alphas_cumprod"] = alphas_cumprod_tensor;
    } else {
        ignore_tensors.insert("alphas_cumprod");
    }
    if (uses_tiny_vae) {
        // With the tiny VAE no autoencoder was registered, so the model's own first-stage weights
        // have no destination.
        ignore_tensors.insert("first_stage_model.");
    }
    if (vae_decode_only) {
        // The autoencoder was also built with vae_decode_only, so these skipped names and the
        // module's own setting have to agree.
        ignore_tensors.insert("first_stage_model.encoder");
        ignore_tensors.insert("first_stage_model.quant");
    }
    if (version == SD_VERSION_SVD) {
        ignore_tensors.insert("conditioner.embedders.3");
    }
    if (!model_loader.load_tensors(tensors, backend, ignore_tensors)) {
        log_message("load tensors from model loader failed");
        return false;
    }

    if (version != SD_VERSION_SVD) {
        const size_t clip_size = text_conditioner->get_params_mem_size();
        const size_t unet_size = unet->get_params_mem_size();
        size_t       vae_size  = 0;
        if (uses_tiny_vae) {
            if (!tiny_vae->load_from_file(taesd_path)) {
                return false;
            }
            vae_size = tiny_vae->get_params_mem_size();
        } else {
            vae_size = vae->get_params_mem_size();
        }
        size_t control_net_size = 0;
        if (control_net) {
            if (!control_net->load_from_file(params.control_net_path)) {
                return false;
            }
            control_net_size = control_net->get_params_mem_size();
        }
        const double mb = 1024.0 * 1024.0;
        log_message("total params memory size = %.2fMB (clip %.2fMB, unet %.2fMB, vae %.2fMB, controlnet %.2fMB)",
                    (clip_size + unet_size + vae_size + control_net_size) / mb, clip_size / mb, unet_size / mb,
                    vae_size / mb, control_net_size / mb);
    }
    log_message("loading model from '%s' completed, taking %.2fs", params.model_path.c_str(),
                (ggml_time_ms() - t0) / 1000.0);

    // The video model is known to predict v, and only the 2.x family is probed. The remaining
    // versions are taken as noise predicting.
    bool v_prediction = version == SD_VERSION_SVD;
    if (version == SD_VERSION_2X) {
        // Guessing noise prediction for a v model would make every image wrong.
        const std::optional<bool> probed = is_using_v_parameterization_for_sd2(work_ctx);
        if (!probed) {
            log_message("the prediction type of the model cannot be told: its UNet did not run");
            return false;
        }
        v_prediction = *probed;
    }
    if (v_prediction) {
        // Replaces the whole denoiser, its schedule included, so it has to come before the
        // schedule is chosen below; the other order would lose the caller's choice.
        denoiser = std::make_shared<CompVisVDenoiser>();
        log_message("running in v-prediction mode");
    } else {
        log_message("running in eps-prediction mode");
    }
    if (params.schedule == 1) {
        log_message("running with discrete schedule");
        denoiser->schedule = std::make_shared<DiscreteSchedule>();
    } else if (params.schedule == 2) {
        log_message("running with Karras schedule");
        denoiser->schedule = std::make_shared<KarrasSchedule>();
    } else if (params.schedule != 0) {
        log_message("Unknown schedule %i", params.schedule); // the denoiser keeps its own
    }
    // Must follow the last change of denoiser or schedule, as a new schedule starts with zeroed
    // tables. Karras needs them too: its sigma list ignores them, but sigma_to_timestep and
    // timestep_to_sigma read log_sigmas. The values are copied, so the work context can go
    // afterwards.
    set_schedule_tables(*denoiser->schedule, (const float *) alphas_cumprod_tensor->data);
    log_message("finished loaded file");
    return true;
}

// Runs the UNet once on a constant latent at the last trained timestep, where a noise predictor
// largely returns its input while a v predictor does not. Needs loaded weights; an empty result
// means the run failed, which differs from an answer of false.
std::optional<bool> StableDiffusionGGML::is_using_v_parameterization_for_sd2(ggml_context * work_ctx) {
    ggml_tensor * x = ggml_new_tensor_4d(work_ctx, GGML_TYPE_F32, 8, 8, 4, 1);
    ggml_set_f32(x, 0.5f);
    // The width comes from the UNet's own layout, so the probe also fits a model built with custom
    // sizes.
    ggml_tensor * c = ggml_new_tensor_4d(work_ctx, GGML_TYPE_F32, unet->unet.layout.context_dim, 2, 1, 1);
    ggml_set_f32(c, 0.5f);
    ggml_tensor * t = ggml_new_tensor_1d(work_ctx, GGML_TYPE_F32, 1);
    ggml_set_f32(t, 999.0f);
    ggml_tensor * out = ggml_dup_tensor(work_ctx, x);

    const int64_t t0 = ggml_time_ms();
    const bool    ok = unet->compute(thread_count, x, t, c, nullptr, nullptr, -1, {}, 0.0f, &out);
    // Released before ok is looked at, so a failed run gives the buffer back too.
    unet->release_compute_buffer();
    if (!ok) {
        return std::nullopt;
    }
    double result = 0.0;
    for (int64_t i = 0; i < ggml_nelements(out); ++i) {
        result += ((const float *) out->data)[i] - ((const float *) x->data)[i];
    }
    result /= (double) ggml_nelements(out);
    log_message("check is_using_v_parameterization_for_sd2, taking %.2fs", (ggml_time_ms() - t0) / 1000.0);
    // The mean of output minus input decides. The input is 0.5 everywhere, so an output averaging
    // -0.8 gives -1.3 and means v-prediction, while one averaging 0.4 gives -0.1 and means noise
    // prediction.
    return result < -1;
}

// Returns a fully loaded context or null, never a partial one. A false from the load and a
// standard exception both end at the free_sd_ctx call below, which releases whatever had been
// built.
sd_ctx_t * new_sd_ctx_with(const sd_ctx_params & params, const sd_model_layout * layout) {
    sd_ctx_t * sd_ctx = new (std::nothrow) sd_ctx_t();
    if (sd_ctx == nullptr) {
        return nullptr;
    }
    try {
        sd_ctx->sd = new StableDiffusionGGML(params.n_threads, params.vae_decode_only, params.free_params_immediately,
                                             params.lora_model_dir, params.rng_type);
        if (sd_ctx->sd->load_from_file(params, layout)) {
            return sd_ctx;
        }
    } catch (const std::exception & e) {
        log_message("loading the image model failed: %s", e.what());
    }
    free_sd_ctx(sd_ctx);
    return nullptr;
}

extern "C" sd_ctx_t * new_sd_ctx(const char * model_path, const char * vae_path, const char * taesd_path,
                                 const char * control_net_path, const char * lora_model_dir,
                                 const char * embed_dir, bool vae_decode_only, bool vae_tiling,
                                 bool free_params_immediately, int n_threads, enum ggml_type wtype, int rng_type,
                                 int schedule, bool keep_control_net_cpu) {
    // A null argument becomes an empty string, which the load reads as not given: an empty
    // vae_path keeps the model's own VAE, and empty taesd_path and control_net_path leave those
    // modules out.
    auto text = [](const char * s) { return std::string(s ? s : ""); };
    sd_ctx_params params;
    // The paths' copies are made before the load's own guard.
    try {
        params.model_path       = text(model_path);
        params.vae_path         = text(vae_path);
        params.taesd_path       = text(taesd_path);
        params.control_net_path = text(control_net_path);
        params.lora_model_dir   = text(lora_model_dir);
        params.embeddings_dir   = text(embed_dir);
    } catch (const std::exception & e) {
        log_message("loading the image model failed: %s", e.what());
        return nullptr;
    }
    params.vae_decode_only         = vae_decode_only;
    params.vae_tiling              = vae_tiling;
    params.free_params_immediately = free_params_immediately;
    params.n_threads               = n_threads;
    params.wtype                   = wtype;
    params.rng_type                = rng_type;
    params.schedule                = schedule;
    params.keep_control_net_cpu    = keep_control_net_cpu;
    return new_sd_ctx_with(params);
}

extern "C" void free_sd_ctx(sd_ctx_t * sd_ctx) {
    if (sd_ctx == nullptr) {
        return;
    }
    // The model goes first because the wrapper holds the only pointer to it used here. Its
    // destructor copes with a load that stopped early, since it tests the backends for null and
    // resetting an empty module pointer does nothing.
    delete sd_ctx->sd;
    delete sd_ctx;
}
