// Image requests of the front end (see image-adapter.h). Prints its own progress and errors to
// standard output, each message starting on a new line, whatever the image log level.
#include "image/image-adapter.h"

#include "adapter-state.h"
#include "pipeline/stable-diffusion.h"
#include "decode/image-decoder.h"
#include "util/base64.h"
#include "util/device-environment.h"
#include "util/exclusive-call.h"
#include "util/log.h"
#include "util/png-write.h"
#include "util/strings.h"

#define STB_IMAGE_RESIZE_STATIC
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include <stb/stb_image_resize.h>
#pragma GCC diagnostic pop

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <vector>

namespace {

// The request settings the adapter keeps between calls.
struct image_params_t {
    // The load replaces this with the caller's thread count right after it allocates the record.
    int32_t         thread_count = -1;
    int32_t         mode         = 0; // 0 text to image, 1 image to image
    // The load fills the model, VAE and tiny VAE paths. The other three stay empty and reach the
    // context that way.
    std::string     model_path, vae_path, tiny_vae_path, control_net_path, embeddings_directory, lora_directory;
    ggml_type       weight_type = GGML_TYPE_F16;
    std::string     prompt, negative_prompt;
    float           cfg_scale        = 7.0f;
    int32_t         clip_skip        = -1;
    int32_t         width            = 512;
    int32_t         height           = 512;
    // Stays 1: the load writes 1 again and requests do not change it. The same value tells the
    // generation call how many images to make and generated_images how many to free, so the two
    // must not drift apart.
    int32_t         batch_count      = 1;
    sample_method_t sample_method    = EULER_A;
    // No request sets this, nor rng_type, control_strength, tiled_vae or control_net_on_cpu: they
    // keep the defaults given here.
    int32_t         schedule_type    = 0;
    int32_t         steps            = 20;
    float           denoise_strength = 0.75f;
    float           control_strength = 0.9f;
    int32_t         rng_type         = 1;
    int64_t         seed             = 42;
    bool            tiled_vae = false, control_net_on_cpu = false;
};

// Allocated anew by each load. An unload frees the context but leaves this record, so a non-null
// record does not mean that a model is loaded.
std::unique_ptr<image_params_t> image_params;
sd_ctx_t *                      image_context    = nullptr;
int32_t                         image_debug_mode = 0;
// Owns the base64 text that a successful request returns by pointer. The next request that encodes
// an image overwrites it, so the caller must copy the text before then.
std::string                     image_result_text;

// Held while a load or a request runs.
std::atomic<bool> is_image_busy{false};

// Largest side of a text-to-image request: the work memory grows with its square.
constexpr int k_max_request_side = 2048;

// Status 0 with a literal empty text, so the result does not point into image_result_text, which
// may still hold an earlier image.
sd_generation_outputs failed() {
    return {0, ""};
}

// The images a generation returns, freed however the request ends (encoding them can throw).
struct generated_images {
    sd_image_t * images = nullptr;
    int          count  = 0;

    // Each image's samples are a separate allocation from the array, so they go first. An entry
    // without data is harmless, as free accepts null.
    ~generated_images() {
        if (images != nullptr) {
            for (int i = 0; i < count; ++i) {
                free(images[i].data);
            }
            free(images);
        }
    }
};

// Both modes go through this check. 512 x 768 passes; 500 fails because 500 % 64 is 52; 2048 is
// the largest side accepted and the next multiple, 2112, is refused.
bool request_size_fits(int width, int height) {
    return width > 0 && height > 0 && width % 64 == 0 && height % 64 == 0 && width <= k_max_request_side &&
           height <= k_max_request_side;
}

// The source image resized to width x height RGB; false after the adapter's message.
bool decode_source(const std::string & base64, int width, int height, std::vector<uint8_t> & pixels) {
    const std::vector<uint8_t> bytes = qlfn_base64_decode(base64);
    rgb_image                  decoded;
    std::string                why;
    if (bytes.empty() || !image_decode(bytes.data(), bytes.size(), &decoded, &why)) {
        printf("\nQLFN SD: load image from memory failed!\n");
        return false;
    }
    // These limits concern the source as decoded, not the request: a 1024 x 1024 source may still
    // be enlarged to a 2048 x 2048 request. Three channels are required because the buffer and the
    // resize below both count three bytes per pixel.
    if (decoded.width < 64 || decoded.width > 1024 || decoded.height < 64 || decoded.height > 1024 ||
        decoded.channels != 3) {
        printf("\nQLFN SD: bad input image dimensions %d x %d!\n", decoded.width, decoded.height);
        return false;
    }
    // The cast comes first so that the whole product is computed as size_t. A 512 x 512 request
    // reserves 786432 bytes.
    pixels.assign((size_t) width * height * 3, 0);
    // The zero strides tell stb that rows are packed without padding. Width and height are scaled
    // independently, so the proportions are not kept: a 1024 x 512 source for a 512 x 512 request
    // is squeezed to half its width.
    if (!stbir_resize_uint8(decoded.samples.data(), decoded.width, decoded.height, 0, pixels.data(), width, height, 0, 3)) {
        printf("\nQLFN SD: resize image failed!\n");
        return false;
    }
    return true;
}

} // namespace

// Several spellings share one method, and the first exact match in the table wins. The result is
// the method alone: a name ending in "karras" leaves the schedule as the load set it.
sample_method_t sample_method_of(const std::string & name) {
    static const struct {
        const char *    name;
        sample_method_t method;
    } names[] = {
        {"euler a", EULER_A}, {"k_euler_a", EULER_A}, {"euler_a", EULER_A},       {"euler", EULER},
        {"k_euler", EULER},   {"heun", HEUN},         {"k_heun", HEUN},           {"dpm2", DPM2},
        {"k_dpm_2", DPM2},    {"dpm++ 2m karras", DPMPP2M}, {"dpm++ 2m", DPMPP2M}, {"k_dpmpp_2m", DPMPP2M},
        {"lcm", LCM},         {"k_lcm", LCM},
    };
    for (const auto & n : names) {
        if (name == n.name) {
            return n.method;
        }
    }
    // An unknown name is not an error. Because case counts, "Heun" ends here and gives Euler A,
    // while "heun" gives HEUN.
    return EULER_A;
}

// Works on the inputs and the caller's request alone, without touching the loaded context or the
// kept settings. A refusal therefore leaves the adapter as it was.
bool prepare_image_request(const sd_generation_inputs & inputs, image_request & request) {
    request.prompt          = clean_input_prompt(inputs.prompt);
    request.negative_prompt = clean_input_prompt(inputs.negative_prompt);
    // Must be a NUL-terminated text, since a null pointer cannot initialise a std::string. An
    // empty text is what selects text to image.
    const std::string init_image = inputs.init_image;
    request.mode                 = init_image.empty() ? 0 : 1;
    // Checked before anything is reserved or decoded.
    if (!request_size_fits(inputs.width, inputs.height)) {
        printf("\nQLFN SD: bad request image dimensions!\n");
        return false;
    }
    // The strength only steers image to image: a text request does not read it.
    const bool strength_fits = inputs.denoise_strength >= 0.0f && inputs.denoise_strength <= 1.0f;
    // A strength of 1.5 is refused with a source image and ignored without one. A NaN strength
    // fails both comparisons, so it counts as not fitting.
    if (inputs.steps < 1 || inputs.steps > 1000 || (request.mode == 1 && !strength_fits)) {
        printf("\nQLFN SD: bad request steps or strength!\n");
        return false;
    }
    if (inputs.quiet) {
        printf("\nGenerating (%d st.)\n", inputs.steps);
    } else {
        printf("\nGenerating Image (%d steps)\n", inputs.steps);
    }
    fflush(stdout);
    request.sample_method = sample_method_of(inputs.sampler_name);
    // Decoding comes last because it is the costly step, and a request with bad numbers has
    // already been turned away. For text to image the source stays empty.
    return request.mode == 0 || decode_source(init_image, inputs.width, inputs.height, request.source);
}

// Resetting the pointer makes a repeated call harmless, which the load relies on: a failed reload
// may come here a second time after the old context is already gone.
void sdtype_unload() {
    if (image_context != nullptr) {
        free_sd_ctx(image_context);
        image_context = nullptr;
    }
}

bool sdtype_load_model(const sd_load_model_inputs inputs) {
    return sdtype_load_model_with(inputs, nullptr);
}

namespace {

// Does the actual load and lets exceptions pass to sdtype_load_model_with, which clears up. A
// false return means that no context could be created; the previous one has been freed by then.
bool load_image_context(const sd_load_model_inputs & inputs, const sd_model_layout * layout) {
    std::string program_directory = inputs.executable_path;
    {
        // The path is shared with other code, so the lock covers just the assignment. The rest of
        // the load uses the local copy.
        const std::lock_guard<std::mutex> lock(executable_path_mutex);
        executable_path = program_directory;
    }
    const std::string model_path = inputs.model_path, lora_path = inputs.lora_path, vae_path = inputs.vae_path;
    printf("\nImageGen Init - Load Model: %s\n", model_path.c_str());
    if (!lora_path.empty()) {
        printf("With LoRA: %s at %f power\n", lora_path.c_str(), inputs.lora_power);
    }
    std::string tiny_vae_path;
    // The file name is appended without a separator, so the executable path has to end in one:
    // "/opt/app/" gives "/opt/app/taesd.embd". A custom VAE path given as well is still passed to
    // the context, though only the tiny one is printed.
    if (inputs.use_tiny_vae) {
        tiny_vae_path = program_directory + "taesd.embd";
        printf("With TAE SD VAE: %s\n", tiny_vae_path.c_str());
    } else if (!vae_path.empty()) {
        printf("With Custom VAE: %s\n", vae_path.c_str());
    }

    publish_device_environment(inputs.opencl_selection, inputs.vulkan_devices);

    // A reload replaces the context: the old one is freed first.
    sdtype_unload();
    // A fresh record puts every setting back to its default, so no prompt, size or seed from
    // requests to the previous model survives.
    image_params                = std::make_unique<image_params_t>();
    image_params->model_path    = model_path;
    image_params->weight_type   = inputs.quantize != 0 ? GGML_TYPE_Q4_0 : GGML_TYPE_F16;
    image_params->thread_count  = inputs.thread_count;
    image_params->batch_count   = 1;
    image_params->vae_path      = vae_path;
    image_params->tiny_vae_path = tiny_vae_path;

    image_debug_mode = inputs.debug_mode;
    set_sd_log_level(inputs.debug_mode);
    const image_params_t & p = *image_params;
    if (image_debug_mode == 1) {
        printf("\nMODEL:%s\nVAE:%s\nTAESD:%s\nCNET:%s\nLORA:%s\nEMBD:%s\nVAE_DEC:%d\nVAE_TILE:%d\nFREE_PARAM:%d\nTHREADS:%d"
               "\nWTYPE:%d\nRNGTYPE:%d\nSCHED:%d\nCNETCPU:%d\n\n",
               p.model_path.c_str(), p.vae_path.c_str(), p.tiny_vae_path.c_str(), p.control_net_path.c_str(),
               p.lora_directory.c_str(), p.embeddings_directory.c_str(), 0, p.tiled_vae, 0, p.thread_count,
               (int) p.weight_type, p.rng_type, p.schedule_type, p.control_net_on_cpu);
    }
    sd_ctx_params params;
    params.model_path           = p.model_path;
    params.vae_path             = p.vae_path;
    params.taesd_path           = p.tiny_vae_path;
    params.control_net_path     = p.control_net_path;
    params.lora_model_dir       = p.lora_directory;
    params.embeddings_dir       = p.embeddings_directory;
    params.vae_tiling           = p.tiled_vae;
    params.n_threads            = p.thread_count;
    params.wtype                = p.weight_type;
    params.rng_type             = p.rng_type;
    params.schedule             = p.schedule_type;
    params.keep_control_net_cpu = p.control_net_on_cpu;
    image_context               = new_sd_ctx_with(params, layout);
    if (image_context == nullptr) {
        printf("\nError: QLFN SD Failed to create context!\n");
        return false;
    }
    // The LoRA changes the weights of the finished context, so it has to follow the creation. A
    // power of zero or below skips it, even though its path was printed above.
    if (!lora_path.empty() && inputs.lora_power > 0) {
        printf("\nApply LoRA...\n");
        image_context->sd->apply_lora_from_file(lora_path, inputs.lora_power);
    }
    return true;
}

} // namespace

bool sdtype_load_model_with(const sd_load_model_inputs inputs, const sd_model_layout * layout) {
    // A throw (memory running out) fails the load wherever it comes: before the old context is
    // freed, or from a LoRA step that may leave the weights half changed. The failed load keeps no
    // model either way, so requests are refused until a load succeeds.
    try {
        return load_image_context(inputs, layout);
    } catch (...) {
        // Unload before rethrowing: the exported function just prints the message, so this is the
        // place where a half-changed context is dropped.
        sdtype_unload();
        throw;
    }
}

// Does not take the busy flag itself; sd_generate holds it around this call. A direct caller must
// make sure that no load or other request runs meanwhile, because the settings, the context and
// the result text are shared.
sd_generation_outputs sdtype_generate(const sd_generation_inputs inputs) {
    // Both are tested because the record outlives the context after an unload or a failed load.
    if (image_context == nullptr || !image_params) {
        printf("\nWarning: QLFN image generation not initialized!\n");
        return failed();
    }
    image_params_t & p = *image_params;
    set_sd_quiet(inputs.quiet);
    image_request request;
    if (!prepare_image_request(inputs, request)) {
        return failed();
    }
    // The settings are copied once the request has passed its checks. The prompts then live in the
    // record, which keeps the pointers handed to the generation call valid while it runs.
    p.prompt           = request.prompt;
    p.negative_prompt  = request.negative_prompt;
    p.cfg_scale        = inputs.cfg_scale;
    p.seed             = inputs.seed;
    p.denoise_strength = inputs.denoise_strength;
    p.steps            = inputs.steps;
    p.width            = inputs.width;
    p.height           = inputs.height;
    p.clip_skip        = inputs.clip_skip;
    p.mode             = request.mode;
    p.sample_method    = request.sample_method;

    sd_image_t * results = nullptr;
    if (p.mode == 1) {
        // Borrows the pixels of request.source, so request must outlive the img2img call. The
        // vector frees them, not generated_images.
        const sd_image_t source{(uint32_t) p.width, (uint32_t) p.height, 3, request.source.data()};
        if (!inputs.quiet && image_debug_mode == 1) {
            // The seed is cut to int for this print, while the generation call gets the full value
            // from the record.
            printf("\nIMG2IMG PROMPT:%s\nNPROMPT:%s\nCLPSKP:%d\nCFGSCLE:%f\nW:%d\nH:%d\nSM:%d\nSTEP:%d\nSEED:%d\nBATCH:%d"
                   "\nCIMG:%p\nSTR:%f\n\n",
                   p.prompt.c_str(), p.negative_prompt.c_str(), p.clip_skip, p.cfg_scale, p.width, p.height,
                   (int) p.sample_method, p.steps, (int) p.seed, p.batch_count, (void *) nullptr, p.denoise_strength);
        }
        results = img2img(image_context, source, p.prompt.c_str(), p.negative_prompt.c_str(), p.clip_skip,
                          p.cfg_scale, p.width, p.height, p.sample_method, p.steps, p.denoise_strength, p.seed,
                          p.batch_count);
    } else {
        if (!inputs.quiet && image_debug_mode == 1) {
            printf("\nTXT2IMG PROMPT:%s\nNPROMPT:%s\nCLPSKP:%d\nCFGSCLE:%f\nW:%d\nH:%d\nSM:%d\nSTEP:%d\nSEED:%d\nBATCH:%d"
                   "\nCIMG:%p\nCSTR:%f\n\n",
                   p.prompt.c_str(), p.negative_prompt.c_str(), p.clip_skip, p.cfg_scale, p.width, p.height,
                   (int) p.sample_method, p.steps, (int) p.seed, p.batch_count, (void *) nullptr, p.control_strength);
        }
        // The null argument means that no control image is given.
        results = txt2img(image_context, p.prompt.c_str(), p.negative_prompt.c_str(), p.clip_skip, p.cfg_scale,
                          p.width, p.height, p.sample_method, p.steps, p.seed, p.batch_count, nullptr,
                          p.control_strength);
    }
    // Takes ownership before anything can return or throw. A null result is fine here, as the
    // destructor tests for it.
    const generated_images owned{results, p.batch_count};
    if (results == nullptr) {
        printf("\nQLFN SD generate failed!\n");
        return failed();
    }
    bool encoded = false;
    for (int i = 0; i < p.batch_count; ++i) {
        if (results[i].data == nullptr) {
            continue;
        }
        const std::vector<uint8_t> png = encode_png_with_parameters(results[i].data, (int) results[i].width,
                                                                    (int) results[i].height, (int) results[i].channel);
        // An empty result means that the encoding failed, and the image is skipped like one
        // without data. With several images the last one encoded would be the one returned, since
        // each replaces the text.
        if (!png.empty()) {
            image_result_text = base64_encode(png.data(), (uint32_t) png.size());
            encoded           = true;
        }
    }
    if (!encoded) {
        printf("\nQLFN SD generate failed!\n");
        return failed();
    }
    // Counts successful requests, not images, and is not reached by any failure above.
    total_img_gens += 1;
    return {1, image_result_text.c_str()};
}

// Nothing thrown inside (memory running out) leaves the C interface.
extern "C" bool sd_load_model(const struct sd_load_model_inputs inputs) {
    // Loads and requests share this one flag because a load frees the context that a running
    // request would still be using. The guard is a local of the whole function, so the flag covers
    // the load to its end.
    const exclusive_call call(is_image_busy);
    if (!call.is_held()) {
        printf("\nQLFN SD load refused: a request or another load is still running; the loaded model stays\n");
        return false;
    }
    try {
        return sdtype_load_model(inputs);
    } catch (const std::exception & e) {
        // The context has already been freed when this message is printed, so later requests are
        // refused until a load succeeds.
        printf("\nError: QLFN SD Failed to create context! (%s)\n", e.what());
    }
    return false;
}

extern "C" struct sd_generation_outputs sd_generate(const struct sd_generation_inputs inputs) {
    const exclusive_call call(is_image_busy);
    if (!call.is_held()) {
        // The running call and its result text stay as they are.
        printf("\nQLFN SD generate refused: another request or a model load is still running\n");
        return failed();
    }
    try {
        return sdtype_generate(inputs);
    } catch (const std::exception & e) {
        // Unlike a failed load, a failed request keeps the model, so the next request can run
        // without a reload. The images were released while the exception unwound.
        printf("\nQLFN SD generate failed! (%s)\n", e.what());
    }
    return failed();
}
