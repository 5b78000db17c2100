// Image generation: the exported functions of the image pipeline, with C linkage.
#pragma once

#include "ggml.h"

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- images and contexts -------------------------------------------------------------------------
// An 8-bit image: width * height pixels of `channel` bytes (3: red, green, blue), rows from the top,
// no gaps. Images the functions return come from malloc; the caller frees data, then the array.
typedef struct {
    uint32_t  width;
    uint32_t  height;
    uint32_t  channel;
    uint8_t * data;
} sd_image_t;

// The eight samplers.
enum sample_method_t {
    EULER_A = 0,
    EULER,
    HEUN,
    DPM2,
    DPMPP2S_A,
    DPMPP2M,
    DPMPP2Mv2,
    LCM,
    N_SAMPLE_METHODS
};

// A loaded image-generation model.
typedef struct sd_ctx_t sd_ctx_t;

// Loads a model (with an optional separate VAE, tiny VAE and ControlNet; empty texts mean absent).
// wtype GGML_TYPE_COUNT keeps the file's type; rng_type 0 is the standard generator, 1 the counter
// generator; schedule 0 keeps the default, 1 discrete, 2 Karras. NULL on any failure (logged).
GGML_API sd_ctx_t * new_sd_ctx(const char * model_path, const char * vae_path, const char * taesd_path,
                               const char * control_net_path, const char * lora_model_dir, const char * embed_dir,
                               bool vae_decode_only, bool vae_tiling, bool free_params_immediately, int n_threads,
                               enum ggml_type wtype, int rng_type, int schedule, bool keep_control_net_cpu);
GGML_API void free_sd_ctx(sd_ctx_t * sd_ctx);

// ---- generation ----------------------------------------------------------------------------------
// Sizes are positive multiples of 64 (at most 4096), steps 1 to 1000; a seed below 0 picks one.
// Batch image b uses seed + b (wrapping as unsigned). Each returns NULL (logged) for a request it
// cannot run.
GGML_API sd_image_t * txt2img(sd_ctx_t * sd_ctx, const char * prompt, const char * negative_prompt, int clip_skip,
                              float cfg_scale, int width, int height, enum sample_method_t sample_method,
                              int sample_steps, int64_t seed, int batch_count, const sd_image_t * control_cond,
                              float control_strength);
// init_image is width x height with 3 channels; strength 0 to 1 (1: denoise fully). One image.
GGML_API sd_image_t * img2img(sd_ctx_t * sd_ctx, sd_image_t init_image, const char * prompt,
                              const char * negative_prompt, int clip_skip, float cfg_scale, int width, int height,
                              enum sample_method_t sample_method, int sample_steps, float strength, int64_t seed,
                              int batch_count);
// video_frames images of a video model; guidance rises from min_cfg (first frame) to cfg_scale (last).
GGML_API sd_image_t * img2vid(sd_ctx_t * sd_ctx, sd_image_t init_image, int width, int height, int video_frames,
                              int motion_bucket_id, int fps, float augmentation_level, float min_cfg,
                              float cfg_scale, enum sample_method_t sample_method, int sample_steps, int64_t seed);

// ---- upscaler -------------------------------------------------------------------------------------
// A 4x ESRGAN upscaler of its own (CUDA device 0 when usable, else the CPU). NULL when the model
// does not load.
typedef struct upscaler_ctx_t upscaler_ctx_t;
GGML_API upscaler_ctx_t * new_upscaler_ctx(const char * esrgan_path, int n_threads);
GGML_API void             free_upscaler_ctx(upscaler_ctx_t * upscaler_ctx);
// A 4x larger 3-channel image (data from malloc), whatever upscale_factor says. Inputs of 1 to 4
// channels are taken (grey, grey and alpha, RGB, RGBA: alpha dropped); any size of at least one
// pixel. All fields zero when the input cannot be read or memory runs out.
GGML_API sd_image_t upscale(upscaler_ctx_t * upscaler_ctx, sd_image_t input_image, uint32_t upscale_factor);

// ---- logging and system ---------------------------------------------------------------------------
enum sd_log_level_t { SD_LOG_DEBUG = 0, SD_LOG_INFO = 1, SD_LOG_WARN = 2, SD_LOG_ERROR = 3 };
typedef void (*sd_log_cb_t)(int level, const char * text, void * data);
// Installs (or with NULL removes) the receiver of "[LEVEL] file:line - message" lines.
GGML_API void         sd_set_log_callback(sd_log_cb_t cb, void * data);
// The type's name, "unknown" for a value that names no type.
GGML_API const char * sd_type_name(enum ggml_type type);
// "System Info: \n" and one "    NAME = 0|1" line per feature flag; valid until the next call.
GGML_API const char * sd_get_system_info(void);
GGML_API int32_t      sd_get_num_physical_cores(void);

// ---- the front end's image requests -----------------------------------------------------------------
// Records passed by value; texts are never NULL (empty: not given).
struct sd_load_model_inputs {
    const char * model_path;
    const char * executable_path; // ends with a separator; the tiny VAE file lies there
    int32_t      opencl_selection;
    const char * vulkan_devices;
    int32_t      thread_count;
    int32_t      quantize; // non-zero: Q4_0 weights, else F16
    bool         use_tiny_vae;
    const char * vae_path;
    const char * lora_path;
    float        lora_power;
    int32_t      debug_mode; // 1 verbose, 0 normal, negative silent
};

struct sd_generation_inputs {
    const char * prompt;
    const char * negative_prompt;
    const char * init_image; // base64 of a source image: image-to-image
    float        denoise_strength;
    float        cfg_scale;
    int32_t      steps;
    int32_t      width;
    int32_t      height;
    int32_t      seed;
    const char * sampler_name;
    int32_t      clip_skip;
    bool         quiet;
};

// status 1 and the base64 text of a PNG (valid until the next successful request), or status 0
// and an empty text.
struct sd_generation_outputs {
    int32_t      status;
    const char * base64_png;
};

// A call made while another load or request runs is refused (false, or status 0) and leaves the
// running one and the loaded model alone.
GGML_API bool                         sd_load_model(const struct sd_load_model_inputs inputs);
GGML_API struct sd_generation_outputs sd_generate(const struct sd_generation_inputs inputs);

// ---- Canny preprocessing -------------------------------------------------------------------------
// An edge map of an 8-bit RGB image (width * height pixels, 3 bytes each, row by row) of the same
// size and layout, with the edge value in all three channels. The thresholds are fractions: high of
// the largest suppressed magnitude, low of the resulting high bound; weak and strong are the values
// (0 to 1) written for weak and strong edge pixels; inverse writes 1 - value.
// On success the function takes ownership of img (a malloc'd buffer) and frees it, and returns a new
// malloc'd buffer of width * height * 3 bytes for the caller to free. It returns NULL, leaving img to
// the caller, when img is NULL, a size is below 1 or too large, or memory runs out.
GGML_API uint8_t * preprocess_canny(uint8_t * img, int width, int height, bool inverse, float high_threshold,
                                    float low_threshold, float weak, float strong);

// ---- model conversion ----------------------------------------------------------------------------
// Writes the image model at input_path (a safetensors or GGUF file, or a diffusers directory) and,
// when vae_path is given and not empty, the VAE there, as one GGUF file with the internal tensor
// names and no metadata. output_type GGML_TYPE_COUNT keeps each tensor's type; a block type that does
// not tile a tensor's rows gives F16 for that tensor. Returns false, leaving no output file, when a
// source cannot be read, the type cannot be produced or the file cannot be written.
GGML_API bool convert(const char * input_path, const char * vae_path, const char * output_path,
                      enum ggml_type output_type);

#ifdef __cplusplus
}
#endif
