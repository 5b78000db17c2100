// Tiny pipeline models: the modules built with narrow layouts on the CPU, their parameters written
// with the network tests' weight formula into one GGUF file, loaded back by new_sd_ctx_with.
#include "pipeline_helpers.h"

#include "../networks/network_helpers.h"
#include "util/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace pipeline_test {

namespace {

clip_text_config tiny_text(int64_t width) {
    clip_text_config c;
    c.hidden_size       = width;
    c.intermediate_size = 2 * width;
    c.n_head            = 2;
    c.n_layer           = 2;
    return c;
}

void remove_scratch() {
    const std::string cmd = "rm -rf '" + scratch() + "'";
    if (system(cmd.c_str()) != 0) {
        fprintf(stderr, "could not remove %s\n", scratch().c_str());
    }
}

} // namespace

const std::string & scratch() {
    static const std::string dir = [] {
        char path[] = "/tmp/qlfn-pipeline-XXXXXX";
        const char * made = mkdtemp(path);
        std::string  result = made ? made : "/tmp";
        return result;
    }();
    static const bool registered = [] { return atexit(remove_scratch) == 0; }();
    (void) registered;
    return dir;
}

const tiny_model & tiny_sd1() {
    static const tiny_model model = [] {
        tiny_model m;
        m.path           = scratch() + "/tiny-sd1.gguf";
        m.layout.version = SD_VERSION_1X;
        m.layout.unet    = network_test::unet_layout_from(network_test::reference()["unet_1x"]["layout"]);
        m.layout.vae     = network_test::vae_layout_from(network_test::reference()["vae"]["layout"]);
        m.layout.text    = tiny_text(m.layout.unet.context_dim);

        ggml_backend_t backend = ggml_backend_cpu_init();
        {
            FrozenCLIPEmbedderWithCustomWords text(backend, GGML_TYPE_F32, SD_VERSION_1X, -1, &m.layout.text);
            UNetModel                         unet(backend, GGML_TYPE_F32, SD_VERSION_1X, &m.layout.unet);
            AutoEncoderKL                     vae(backend, GGML_TYPE_F32, false, false, m.layout.vae);
            std::map<std::string, ggml_tensor *> params;
            text.get_param_tensors(params, "cond_stage_model.");
            unet.get_param_tensors(params);
            vae.get_param_tensors(params);
            network_test::write_weights(params, m.path);
        }
        ggml_backend_free(backend);
        return m;
    }();
    return model;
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
    fflush(stdout);
    testing::internal::CaptureStdout();
}

log_capture::~log_capture() {
    if (!done) {
        text();
    }
}

std::string log_capture::text() {
    done = true;
    set_sd_log_level(0);
    return testing::internal::GetCapturedStdout();
}

} // namespace pipeline_test
