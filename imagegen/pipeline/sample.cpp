// sample(): the samplers of sampler.h driven by the context's UNet (steered by its ControlNet when a
// hint is given), denoiser and generator. The network buffers stay from the first evaluation to the
// end of the run.
#include "pipeline/stable-diffusion.h"
#include "util/log.h"

bool StableDiffusionGGML::run_denoiser(ggml_tensor * input, ggml_tensor * timesteps, const sample_condition & cond,
                                       ggml_tensor * control_hint, float control_strength, ggml_tensor * out) {
    std::vector<ggml_tensor *> controls;
    if (control_hint != nullptr && control_net) {
        if (!control_net->compute(thread_count, input, control_hint, timesteps, cond.context, cond.vector)) {
            return false;
        }
        controls = control_net->controls;
    }
    return unet->compute(thread_count, input, timesteps, cond.context, cond.concat, cond.vector, -1, controls,
                         control_strength, &out);
}

ggml_tensor * StableDiffusionGGML::sample(ggml_context * work_ctx, ggml_tensor * x_t, ggml_tensor * noise,
                                          ggml_tensor * c, ggml_tensor * c_concat, ggml_tensor * c_vector,
                                          ggml_tensor * uc, ggml_tensor * uc_concat, ggml_tensor * uc_vector,
                                          ggml_tensor * control_hint, float control_strength, float min_cfg_scale,
                                          float cfg_scale, int method, const std::vector<float> & sigmas) {
    const sample_network_fn network =
        network_stand_in ? network_stand_in
                         : sample_network_fn([&](ggml_tensor * input, ggml_tensor * timesteps,
                                                 const sample_condition & cond, ggml_tensor * out) {
                               return run_denoiser(input, timesteps, cond, control_hint, control_strength, out);
                           });
    // The run's network state goes however the run ends: a run that throws (memory running out)
    // would otherwise leave its control image's hint marked cached for the next request.
    struct run_teardown {
        StableDiffusionGGML & sd;
        ~run_teardown() {
            if (sd.control_net) {
                sd.control_net->free_control_ctx();
                sd.control_net->release_compute_buffer();
            }
            sd.unet->release_compute_buffer();
        }
    } teardown{*this};
    return sample_latent(work_ctx, x_t, noise, {c, c_concat, c_vector}, {uc, uc_concat, uc_vector}, min_cfg_scale,
                         cfg_scale, method, sigmas, *denoiser, *rng, network);
}
