// Helpers of the image-network tests: the committed references of
// tools/fixtures/imagegen/gen_network_reference.py (full-size trees, narrow-network outputs), its
// weight and input formulas, filling a module from a GGUF file written here, and comparison by RMS.
#pragma once

#include "module/ggml-module.h"
#include "networks/unet.h"
#include "networks/vae.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace network_test {

using json = nlohmann::json;

const json & reference();

// "name ne0,ne1,.. type" lines of one full-size tree, in name order.
const std::vector<std::string> & tree(const std::string & key);

// The generators' hash: u in [-1, 1] for element k of the tensor named name.
double unit(const std::string & name, int64_t k);

// The reference weight of element k (flat, fastest dimension first) of a tensor of that name and
// shape, before rounding to its stored type.
float weight_value(const std::string & name, const ggml_tensor * shape, int64_t k);

// Writes every tensor of params (values from weight_value, or from value when given) to a GGUF
// file at path.
using weight_formula = std::function<float(const std::string & name, const ggml_tensor * shape, int64_t k)>;
void write_weights(const std::map<std::string, ggml_tensor *> & params, const std::string & path,
                   const weight_formula & value = weight_value);

// Allocates the module's parameters and loads them through a GGUF file and the model loader.
void load_reference_weights(GGMLModule & module, const std::map<std::string, ggml_tensor *> & params);

// A host F32 tensor of the listed input (reference()[case]["inputs"][what]) in ctx.
ggml_tensor * input(ggml_context * ctx, const json & listed, const std::string & what);

std::vector<float> values(const ggml_tensor * t);

// The narrow layouts of the reference ("1x", "2x", "xl", "svd"; the VAE's).
SDVersion   version_of(const std::string & key);
unet_layout unet_layout_from(const json & layout);
vae_layout  vae_layout_from(const json & layout);

// RMS of the difference over RMS of want.
double relative_rms(const std::vector<float> & got, const json & want);
double relative_rms(const std::vector<float> & got, const std::vector<float> & want);

// A host context of its own size, freed at the end of the test.
struct host_ctx {
    ggml_context * ctx;
    explicit host_ctx(size_t bytes = 64 << 20);
    ~host_ctx();
    operator ggml_context *() const { return ctx; }
};

// Output captured from standard output while it lives (image log on).
struct captured_log {
    captured_log();
    ~captured_log();
    std::string text(); // ends the capture
    bool        done = false;
};

size_t count_of(const std::string & text, const std::string & part);

// One load of a network's own file: its result and lines that must (and must not) be logged.
struct load_case {
    std::string              path;
    bool                     ok;
    std::vector<std::string> lines;
    std::vector<std::string> absent = {};
};
void expect_load(const std::function<bool(const std::string &)> & load, const load_case & c);

// A text file and the first half of good, beside good: both must fail to load, with the first
// naming its path.
std::vector<std::string> damaged_files(const std::string & good);

// Every output pixel's difference between a and b, as RMS over the pixels whose x or y position
// (output columns/rows) satisfies in_seam, and over the others; both images [W, H, C, 1].
std::pair<double, double> seam_and_core_rms(const std::vector<float> & a, const std::vector<float> & b, int64_t W,
                                            int64_t H, int64_t C, const std::function<bool(int64_t x, int64_t y)> & in_seam);

// The inputs of a reference denoiser case ("1x", ...), host tensors in ctx.
struct denoiser_inputs {
    ggml_tensor * x        = nullptr;
    ggml_tensor * t        = nullptr;
    ggml_tensor * context  = nullptr;
    ggml_tensor * c_concat = nullptr;
    ggml_tensor * y        = nullptr;
    ggml_tensor * hint     = nullptr;
    int           frames   = 1;
    denoiser_inputs(ggml_context * ctx, const std::string & key);
    // The ControlNet's latent: x with c_concat joined along channels (SVD), else x.
    ggml_tensor * control_latent(ggml_context * ctx) const;
};

// A narrow network of a reference case with the reference weights, on the CPU or on the caller's
// device (which the caller frees).
template <class Module>
struct tiny_denoiser {
    const bool                           own_backend;
    ggml_backend_t                       backend;
    const std::string                    key;
    const unet_layout                    layout;
    std::unique_ptr<Module>              module;
    std::map<std::string, ggml_tensor *> params;

    explicit tiny_denoiser(const std::string & key, ggml_type wtype = GGML_TYPE_F32, ggml_backend_t device = nullptr)
        : own_backend(device == nullptr), backend(device ? device : ggml_backend_cpu_init()), key(key),
          layout(unet_layout_from(reference()["unet_" + key]["layout"])) {
        module = std::make_unique<Module>(backend, wtype, version_of(key), &layout);
        module->get_param_tensors(params);
        load_reference_weights(*module, params);
    }
    ~tiny_denoiser() {
        module.reset();
        if (own_backend) {
            ggml_backend_free(backend);
        }
    }
    const json & ref() const { return reference()["unet_" + key]; }
};

// One UNet prediction (empty when compute fails).
std::vector<float> predict(UNetModel & unet, ggml_context * ctx, const denoiser_inputs & in,
                           const std::vector<ggml_tensor *> & controls = {}, float strength = 0.0f, int threads = 2);

} // namespace network_test
