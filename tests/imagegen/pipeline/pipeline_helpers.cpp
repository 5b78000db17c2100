// Tiny pipeline models: the modules built with narrow layouts on the CPU, their parameters written
// with the network tests' weight formula into one GGUF file, loaded back by new_sd_ctx_with.
#include "pipeline_helpers.h"

#include "../networks/network_helpers.h"
#include "layout-modules.h"
#include "context-slots.h"
#include "util/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace pipeline_test {

namespace {

// Shrinks the text encoder to two layers and two heads; fields not set here keep
// clip_text_config's defaults. width must be even, since the two heads split it equally.
clip_text_config tiny_text(int64_t width) {
    clip_text_config c;
    c.hidden_size       = width;
    c.intermediate_size = 2 * width;
    c.n_head            = 2;
    c.n_layer           = 2;
    return c;
}

// Process id that made the scratch folder. Zero means there is nothing to remove, as getpid()
// never returns it.
pid_t scratch_owner = 0;

void remove_scratch() {
    // A forked child that exits (a death test's) runs this too: only the maker removes the folder.
    if (getpid() != scratch_owner) {
        return;
    }
    // The single quotes keep the path one shell word. A failure is only printed, since the process
    // is already exiting.
    const std::string cmd = "rm -rf '" + scratch() + "'";
    if (system(cmd.c_str()) != 0) {
        fprintf(stderr, "could not remove %s\n", scratch().c_str());
    }
}

} // namespace

const std::string & scratch() {
    static const std::string dir = [] {
        // mkdtemp replaces the X characters in place, so the path must be a writable array; it is
        // copied into a string because the array ends with the lambda.
        char path[] = "/tmp/qlfn-pipeline-XXXXXX";
        const char * made = mkdtemp(path);
        std::string  result = made ? made : "/tmp";
        scratch_owner       = made ? getpid() : 0; // never the shared /tmp
        return result;
    }();
    // Registered after dir is built: exit runs handlers and static destructors in reverse order,
    // so remove_scratch still finds the string alive. With the two statics swapped it would read a
    // destroyed path.
    static const bool registered = [] { return atexit(remove_scratch) == 0; }();
    (void) registered;
    return dir;
}

// Writes every module's parameters, as the context registers them with weights of wtype, into
// one file, the list changed by edit first when one is given.
tiny_model write_tiny(const std::string & name, const sd_model_layout & layout,
                      const network_test::weight_formula & value = network_test::weight_value,
                      const params_edit & edit = nullptr, ggml_type wtype = GGML_TYPE_F32) {
    // The result holds its own copy of the layout, so a caller may pass a local or a temporary.
    tiny_model m{scratch() + "/" + name, layout};
    ggml_backend_t backend = ggml_backend_cpu_init();
    {
        // The inner block ends the modules and the shapes context before the backend is freed. An
        // edited list can point at tensors made in shapes, so both must live until write_weights
        // returns.
        layout_modules         modules(backend, layout, wtype);
        network_test::host_ctx shapes;
        if (edit) {
            edit(modules.params, shapes);
        }
        network_test::write_weights(modules.params, m.path, value);
    }
    ggml_backend_free(backend);
    return m;
}

// Leaves the encoders unset: callers size them from the context_dim loaded here, so this has to
// run before tiny_text.
sd_model_layout base_layout(SDVersion version, const char * unet_key) {
    sd_model_layout l;
    l.version = version;
    l.unet    = network_test::unet_layout_from(network_test::reference()[unet_key]["layout"]);
    l.vae     = network_test::vae_layout_from(network_test::reference()["vae"]["layout"]);
    return l;
}

// The static writes the file on the first call only; later calls return the same path and layout.
const tiny_model & tiny_sd1() {
    static const tiny_model model = [] {
        sd_model_layout l = base_layout(SD_VERSION_1X, "unet_1x");
        l.text            = tiny_text(l.unet.context_dim);
        return write_tiny("tiny-sd1.gguf", l);
    }();
    return model;
}

// tiny_sd2 and tiny_sd2_with_output both build from this layout, so their files differ in weight
// values only.
sd_model_layout sd2_layout() {
    sd_model_layout l = base_layout(SD_VERSION_2X, "unet_2x");
    l.text            = tiny_text(l.unet.context_dim);
    l.text.use_gelu   = true;
    return l;
}

const tiny_model & tiny_sd2() {
    static const tiny_model model = write_tiny("tiny-sd2.gguf", sd2_layout());
    return model;
}

tiny_model tiny_sd2_with_output(float output) {
    char name[64];
    // The value is part of the file name, so models with different outputs coexist: 0.5 gives
    // tiny-sd2-out+0.5.gguf and -1 gives tiny-sd2-out-1.gguf. %g keeps six digits, so values
    // closer than that share a file.
    snprintf(name, sizeof name, "tiny-sd2-out%+g.gguf", output);
    return write_tiny(name, sd2_layout(), [output](const std::string & tensor, const ggml_tensor * shape, int64_t k) {
        if (tensor == "model.diffusion_model.out.2.weight") return 0.0f;
        if (tensor == "model.diffusion_model.out.2.bias") return output;
        return network_test::weight_value(tensor, shape, k);
    });
}

const tiny_model & tiny_sd1_with_silent_text() {
    // Asking tiny_sd1 for its layout writes that model too if no test has used it yet.
    static const tiny_model model =
        write_tiny("tiny-sd1-silent-text.gguf", tiny_sd1().layout,
                   [](const std::string & tensor, const ggml_tensor * shape, int64_t k) {
                       if (tensor == "cond_stage_model.transformer.text_model.final_layer_norm.weight" ||
                           tensor == "cond_stage_model.transformer.text_model.final_layer_norm.bias") {
                           return 0.0f;
                       }
                       return network_test::weight_value(tensor, shape, k);
                   });
    return model;
}

const tiny_model & tiny_xl() {
    static const tiny_model model = [] {
        sd_model_layout l = base_layout(SD_VERSION_XL, "unet_xl");
        // Each encoder gets half the width, because XL joins the two hidden states along the
        // feature axis and the UNet's context_dim must equal the sum.
        l.text            = tiny_text(l.unet.context_dim / 2);
        l.text2           = tiny_text(l.unet.context_dim / 2);
        l.text2.has_projection = true;
        // Must equal the 32 in adm_in_channels below, which comes to 32 + 1536 = 1568.
        l.text2.projection_dim = 32;
        l.text2.use_gelu       = true;
        // The vector: the pooled projection and six 256-wide size embeddings.
        l.unet.adm_in_channels = 32 + 6 * 256;
        return write_tiny("tiny-xl.gguf", l);
    }();
    return model;
}

const tiny_model & tiny_svd() {
    static const tiny_model model = [] {
        sd_model_layout l = base_layout(SD_VERSION_SVD, "unet_svd");
        l.unet.adm_in_channels  = 3 * 256; // frame rate, motion, augmentation
        l.vision.hidden_size    = 32;
        l.vision.intermediate_size = 64;
        l.vision.n_head         = 2;
        l.vision.n_layer        = 1;
        l.vision.image_size     = 28;
        // The image embedding serves as the UNet's cross-attention context, so its width has to be
        // context_dim.
        l.vision.projection_dim = l.unet.context_dim;
        return write_tiny("tiny-svd.gguf", l);
    }();
    return model;
}

// name must differ from the base's own file name: both live in the scratch folder, and an equal
// name would overwrite the base.
tiny_model write_tiny_edited(const std::string & name, const tiny_model & base, const params_edit & edit) {
    return write_tiny(name, base.layout, network_test::weight_value, edit);
}

tiny_model write_tiny_in_type(const std::string & name, const tiny_model & base, ggml_type wtype) {
    return write_tiny(name, base.layout, network_test::weight_value, nullptr, wtype);
}

// The layout goes in beside the path, so the modules are built with the narrow shapes of the file.
// A null context gives an empty ctx_ptr, on which the deleter is not run.
ctx_ptr load_tiny(const tiny_model & model, int n_threads) {
    sd_ctx_params params;
    params.model_path = model.path;
    params.n_threads  = n_threads;
    return ctx_ptr(new_sd_ctx_with(params, &model.layout));
}

const std::string & tiny_sd1_control_net() {
    static const std::string path = [] {
        const std::string p       = scratch() + "/tiny-sd1-control.gguf";
        ggml_backend_t    backend = ggml_backend_cpu_init();
        {
            // Built from the tiny model's own UNet layout so that its outputs fit that UNet. The
            // map only points at tensors of net, hence the write inside the block, before net and
            // then the backend go.
            ControlNet                           net(backend, GGML_TYPE_F32, SD_VERSION_1X, &tiny_sd1().layout.unet);
            std::map<std::string, ggml_tensor *> params;
            net.get_param_tensors(params);
            network_test::write_weights(params, p);
        }
        ggml_backend_free(backend);
        return p;
    }();
    return path;
}

ctx_ptr load_tiny_sd1_controlled(int n_threads) {
    sd_ctx_params params;
    params.model_path       = tiny_sd1().path;
    params.control_net_path = tiny_sd1_control_net();
    params.n_threads        = n_threads;
    return ctx_ptr(new_sd_ctx_with(params, &tiny_sd1().layout));
}

ctx_ptr load_tiny_sd1(int n_threads, const std::string & lora_dir, bool tiled) {
    sd_ctx_params params;
    params.model_path     = tiny_sd1().path;
    params.n_threads      = n_threads;
    params.lora_model_dir = lora_dir;
    params.vae_tiling     = tiled;
    return ctx_ptr(new_sd_ctx_with(params, &tiny_sd1().layout));
}

log_capture::log_capture() {
    set_sd_log_level(1);
    set_sd_quiet(true);
    // Flushed first, or text still buffered from earlier would land in the capture. GoogleTest
    // allows one stdout capture at a time, so two log_capture objects must not overlap.
    fflush(stdout);
    testing::internal::CaptureStdout();
}

// Ends a capture the test never read; left open, it would make the next capture abort.
log_capture::~log_capture() {
    if (!done) {
        text();
    }
}

std::string log_capture::text() {
    // Set first so that the destructor does not fetch a second time. Call text() once per object:
    // the capture is gone afterwards. The log level returns to 0, while quiet stays on.
    done = true;
    set_sd_log_level(0);
    return testing::internal::GetCapturedStdout();
}

int free_context_slots() { return context_slots::free_count(); }

bool predicts_nothing(ggml_tensor *, ggml_tensor *, const sample_condition &, ggml_tensor * out) {
    // All-zero bytes are 0.0f in F32. Returning true tells the sampler that the pass succeeded.
    memset(out->data, 0, ggml_nbytes(out));
    return true;
}

} // namespace pipeline_test
