// Helpers of the pipeline tests: tiny models of each version's structure written once per process
// (a narrow text encoder with the full vocabulary, the networks' narrow reference layouts) and
// loaded through the internal form of new_sd_ctx, and a capture of the image log.
#pragma once

#include "pipeline/stable-diffusion.h"

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace pipeline_test {

struct tiny_model {
    std::string     path;
    sd_model_layout layout;
};

// A tiny 1.x model file (F32 weights).
const tiny_model & tiny_sd1();
// The same for XL (two text encoders, vector conditioning) and SVD (vision encoder, video UNet
// and VAE decoder).
const tiny_model & tiny_xl();
const tiny_model & tiny_sd2();
const tiny_model & tiny_svd();
// A tiny 2.x model whose UNet outputs `output` everywhere (its last convolution's weights zero).
tiny_model tiny_sd2_with_output(float output);
// A tiny 1.x model whose text encoder outputs zeros (its final norm's weight and bias zero).
const tiny_model & tiny_sd1_with_silent_text();

// The model's file written again under name with its parameter list changed by edit (a tensor
// replaced by one of another shape or type made in ctx, removed, or added) before writing.
using params_edit = std::function<void(std::map<std::string, ggml_tensor *> & params, ggml_context * ctx)>;
tiny_model write_tiny_edited(const std::string & name, const tiny_model & base, const params_edit & edit);
// The model's file written again under name with the networks' weights stored as wtype (the
// values converted as ggml_set_f32_1d does).
tiny_model write_tiny_in_type(const std::string & name, const tiny_model & base, ggml_type wtype);

// A loaded tiny 1.x context; the deleter frees it.
struct ctx_deleter {
    void operator()(sd_ctx_t * ctx) const { free_sd_ctx(ctx); }
};
using ctx_ptr = std::unique_ptr<sd_ctx_t, ctx_deleter>;

ctx_ptr load_tiny_sd1(int n_threads = 2, const std::string & lora_dir = "", bool tiled = false);
ctx_ptr load_tiny(const tiny_model & model, int n_threads = 2);

// A ControlNet file of the tiny 1.x model's layout, and the tiny 1.x context loading it.
const std::string & tiny_sd1_control_net();
ctx_ptr             load_tiny_sd1_controlled(int n_threads = 2);

// A network stand-in that predicts nothing (all zeros), for tests where the UNet's step is beside
// the point.
bool predicts_nothing(ggml_tensor * input, ggml_tensor * timesteps, const sample_condition & condition,
                      ggml_tensor * out);

// A fresh temporary directory for the process's generated files.
const std::string & scratch();

// The contexts the process could still make (of GGML_MAX_CONTEXTS): a call that keeps a work
// context it no longer uses lowers the count for good.
int free_context_slots();

// Standard output captured while it lives, with the image log on.
struct log_capture {
    log_capture();
    ~log_capture();
    std::string text(); // ends the capture
    bool        done = false;
};

} // namespace pipeline_test
