// The update rules of the eight samplers and the per-step denoise they share, in single precision
// over the flat float data of the run's tensors.
#include "pipeline/sampler.h"

#include "util/log.h"

#include <algorithm>
#include <cmath>
#include <cstring>

const char * const sampling_methods_str[N_SAMPLE_METHODS] = {
    "Euler A", "Euler", "Heun", "DPM2", "DPM++ (2s)", "DPM++ (2M)", "modified DPM++ (2M)", "LCM",
};

// Same order as the table above, so one method index gives both spellings. The array bound is
// fixed, so raising N_SAMPLE_METHODS without adding an entry compiles and leaves a null pointer at
// the end.
const char * const sample_method_str[N_SAMPLE_METHODS] = {
    "euler_a", "euler", "heun", "dpm2", "dpm++2s_a", "dpm++2m", "dpm++2mv2", "lcm",
};

namespace {

// Valid only for F32 tensors whose data is already allocated; the cast checks nothing, so
// tensors_fit has to pass before the latent or the noise is read this way.
float * data_of(ggml_tensor * t) {
    return (float *) t->data;
}

// One sampling run: its tensors and the evaluation of the network at one noise level.
class sampler_run {
public:
    // Copies x_t into a tensor of its own, so the caller's latent stays unchanged. The conditions
    // and the network are kept by reference and must outlive the run.
    sampler_run(ggml_context * work, ggml_tensor * x_t, const sample_condition & positive,
                const sample_condition & negative, float min_cfg_scale, float cfg_scale, int steps, Denoiser & denoiser,
                const sample_network_fn & network)
        : work(work), positive(positive), negative(negative), min_cfg_scale(min_cfg_scale), cfg_scale(cfg_scale),
          steps(steps), denoiser(denoiser), network(network), n(ggml_nelements(x_t)) {
        x          = like(x_t);
        memcpy(x->data, x_t->data, ggml_nbytes(x_t));
        noised     = like(x_t);
        // At scale 1 the guidance formula u + 1 * (c - u) is just c, so the second network
        // evaluation and its output tensor are left out. A negative condition without a context
        // turns guidance off as well.
        guided     = cfg_scale != 1.0f && negative.context != nullptr;
        cond_out   = like(x_t);
        uncond_out = guided ? like(x_t) : nullptr;
        denoised   = like(x_t);
    }

    // Copies type and shape, not contents. The memory comes from the work context, which must
    // allocate tensor data and have room for all the run's tensors.
    ggml_tensor * like(const ggml_tensor * t) { return ggml_dup_tensor(work, t); }

    // denoised = input * c_skip + guided(network(input * c_in)) * c_out. step > 0 reports
    // progress for that step (step 1 first reports step 0); step < 0 reports nothing.
    bool denoise(const ggml_tensor * input, float sigma, int step) {
        // Step 1 reports 0 before the network runs, so the progress display appears before the
        // first evaluation has finished.
        if (step == 1) {
            pretty_progress(0, steps, 0.0f);
        }
        const int64_t t0 = ggml_time_us();

        // The last two entries are c_out and c_in; a leading c_skip is present only when there are
        // three. With two entries the input passes through at weight 1. Fewer than two would index
        // before the start of the vector.
        const std::vector<float> scalings = denoiser.get_scalings(sigma);
        const float c_skip = scalings.size() == 3 ? scalings[0] : 1.0f;
        const float c_out  = scalings[scalings.size() - 2];
        const float c_in   = scalings[scalings.size() - 1];

        const float   t         = denoiser.schedule->sigma_to_timestep(sigma);
        // Every evaluation takes a new small tensor from the work context, one entry per frame
        // with the same timestep, so the context's size has to grow with the number of
        // evaluations.
        ggml_tensor * timesteps = ggml_new_tensor_1d(work, GGML_TYPE_F32, x->ne[3]);
        std::fill_n(data_of(timesteps), x->ne[3], t);

        const float * in = (const float *) input->data;
        float *       xs = data_of(noised);
        // The scaled input goes to a separate tensor because the unscaled one is needed again
        // below for the c_skip term.
        for (int64_t k = 0; k < n; ++k) {
            xs[k] = in[k] * c_in;
        }
        if (!network(noised, timesteps, positive, cond_out)) {
            return false;
        }
        if (guided && !network(noised, timesteps, negative, uncond_out)) {
            return false;
        }

        const float * c      = data_of(cond_out);
        const float * u      = guided ? data_of(uncond_out) : nullptr;
        float *       out    = data_of(denoised);
        const int64_t frames = x->ne[3];
        const int64_t per    = n / frames;
        for (int64_t f = 0; f < frames; ++f) {
            // Video guidance rises linearly from the minimum scale on the first frame.
            const float scale = frames == 1 || min_cfg_scale == cfg_scale
                                    ? cfg_scale
                                    : min_cfg_scale + (cfg_scale - min_cfg_scale) * (float) f / (float) (frames - 1);
            // Example for one element: u = 1, c = 3 and scale = 7 give 1 + 7 * 2 = 15. For the
            // scale itself, a minimum of 1 and a cfg_scale of 3 over 5 frames give frame 2 the
            // value 1 + 2 * 2 / 4 = 2.
            for (int64_t k = f * per; k < (f + 1) * per; ++k) {
                const float r = guided ? u[k] + scale * (c[k] - u[k]) : c[k];
                out[k]        = in[k] * c_skip + r * c_out;
            }
        }
        if (step > 0) {
            pretty_progress(step, steps, (float) (ggml_time_us() - t0) / 1e6f);
        }
        return true;
    }

    ggml_context *           work;
    // References, not copies: the run lives inside one sample_latent call, whose arguments outlast
    // it.
    const sample_condition & positive;
    const sample_condition & negative;
    const float              min_cfg_scale, cfg_scale;
    const int                steps;
    Denoiser &               denoiser;
    const sample_network_fn & network;
    const int64_t            n;
    bool                     guided = false;
    ggml_tensor *            x = nullptr, *noised = nullptr, *cond_out = nullptr, *uncond_out = nullptr,
                *denoised = nullptr;
};

// sigma_up and sigma_down of the ancestral step from s to s_next.
void ancestral_split(float s, float s_next, float & up, float & down) {
    // The cap at s_next keeps rounding from making the next line's root argument negative.
    up   = std::min(s_next, std::sqrt(s_next * s_next * (s * s - s_next * s_next) / (s * s)));
    down = std::sqrt(s_next * s_next - up * up);
}

// The update loops walk the data as one flat float array, so another type or padded strides would
// be misread. Noise may be null; its element count is compared, not its shape.
bool tensors_fit(ggml_tensor * x_t, ggml_tensor * noise) {
    if (x_t->type != GGML_TYPE_F32 || !ggml_is_contiguous(x_t)) {
        log_message("sampling needs a contiguous F32 latent");
        return false;
    }
    if (noise != nullptr &&
        (noise->type != GGML_TYPE_F32 || !ggml_is_contiguous(noise) || ggml_nelements(noise) != ggml_nelements(x_t))) {
        log_message("sampling noise must be a contiguous F32 tensor of the latent's size");
        return false;
    }
    return true;
}

} // namespace

ggml_tensor * sample_latent(ggml_context * work, ggml_tensor * x_t, ggml_tensor * noise, const sample_condition & positive,
                            const sample_condition & negative, float min_cfg_scale, float cfg_scale, int method,
                            const std::vector<float> & sigmas, Denoiser & denoiser, RNG & rng,
                            const sample_network_fn & network) {
    if (method < 0 || method >= N_SAMPLE_METHODS) {
        log_message("Attempting to sample with nonexisting sample method %i", method);
        return nullptr;
    }
    if (sigmas.empty()) {
        log_message("sampling needs at least one sigma");
        return nullptr;
    }
    if (!tensors_fit(x_t, noise)) {
        return nullptr;
    }
    // Each step goes from one sigma to the next, so 21 sigmas make 20 steps. A single sigma makes
    // none, and the scaled start latent is returned without running the network.
    const int   steps = (int) sigmas.size() - 1;
    sampler_run run(work, x_t, positive, negative, min_cfg_scale, cfg_scale, steps, denoiser, network);
    const int64_t n  = run.n;
    float *       x  = data_of(run.x);
    // Points at the run's one denoised tensor, which every denoise call overwrites. A sampler that
    // needs an earlier result after a second evaluation must have saved it or a value derived from
    // it.
    const float * dn = data_of(run.denoised);

    // With noise, the latent is a start image and gets noise at the first sigma's level. Without
    // it, the latent itself is taken as unit noise and scaled. The noise tensor is scaled in
    // place, so the caller gets it back multiplied by sigmas[0].
    if (noise != nullptr) {
        float * e = data_of(noise);
        for (int64_t k = 0; k < n; ++k) {
            e[k] *= sigmas[0];
            x[k] += e[k];
        }
    } else {
        for (int64_t k = 0; k < n; ++k) {
            x[k] *= sigmas[0];
        }
    }

    ggml_tensor * d_t    = run.like(x_t); // derivative
    ggml_tensor * x2_t   = run.like(x_t); // trial latent
    ggml_tensor * prev_t = run.like(x_t); // previous denoised (DPM++ 2M)
    ggml_tensor * eps_t  = run.like(x_t); // ancestral noise
    float *       d      = data_of(d_t);
    float *       x2     = data_of(x2_t);
    float *       prev   = data_of(prev_t);
    float *       eps    = data_of(eps_t);

    // One generator call per use. Samplers skip it when the next sigma is 0, so the final latent
    // carries no new noise and the generator does not advance.
    auto add_noise = [&](float scale) {
        fill_tensor_randn(eps_t, rng);
        for (int64_t k = 0; k < n; ++k) {
            x[k] = x[k] + eps[k] * scale;
        }
    };

    for (int i = 0; i < steps; ++i) {
        const float s  = sigmas[i];
        const float s1 = sigmas[i + 1];
        switch (method) {
            case EULER_A: {
                if (!run.denoise(run.x, s, i + 1)) return nullptr;
                float up, down;
                ancestral_split(s, s1, up, down);
                // The step aims at down, below s1; the noise added afterwards brings the level
                // back up to s1.
                for (int64_t k = 0; k < n; ++k) {
                    d[k] = (x[k] - dn[k]) / s;
                    x[k] = x[k] + d[k] * (down - s);
                }
                if (s1 > 0) add_noise(up);
                break;
            }
            case EULER: {
                if (!run.denoise(run.x, s, i + 1)) return nullptr;
                // With s = 2, s1 = 1, x = 5 and dn = 1, d is 2 and x becomes 3. At s1 = 0 the step
                // lands on the denoised value itself.
                for (int64_t k = 0; k < n; ++k) {
                    d[k] = (x[k] - dn[k]) / s;
                    x[k] = x[k] + d[k] * (s1 - s);
                }
                break;
            }
            case HEUN: {
                // A negative step keeps this evaluation quiet; the second one at s1 reports the
                // step.
                if (!run.denoise(run.x, s, -(i + 1))) return nullptr;
                const float dt = s1 - s;
                for (int64_t k = 0; k < n; ++k) {
                    d[k] = (x[k] - dn[k]) / s;
                }
                // The correction below divides by s1, so a step to 0 ends as a plain Euler step.
                if (s1 == 0) {
                    for (int64_t k = 0; k < n; ++k) x[k] = x[k] + d[k] * dt;
                    break;
                }
                for (int64_t k = 0; k < n; ++k) x2[k] = x[k] + d[k] * dt;
                if (!run.denoise(x2_t, s1, i + 1)) return nullptr;
                for (int64_t k = 0; k < n; ++k) {
                    // Averages the slopes at both ends of the step. d had to be stored before the
                    // second evaluation because dn now belongs to x2. With s = 2, s1 = 1, x = 5
                    // and a first dn of 1, d is 2 and x2 is 3; a second dn of 1.5 gives d2 = 1.75
                    // and x = 3.25.
                    const float d2 = ((x2[k] - dn[k]) / s1 + d[k]) * 0.5f;
                    x[k]           = x[k] + d2 * dt;
                }
                break;
            }
            case DPM2: {
                if (!run.denoise(run.x, s, i + 1)) return nullptr;
                for (int64_t k = 0; k < n; ++k) d[k] = (x[k] - dn[k]) / s;
                // The logarithm of 0 would make the midpoint 0, and the slope there divides by it.
                if (s1 == 0) {
                    for (int64_t k = 0; k < n; ++k) x[k] = x[k] + d[k] * (s1 - s);
                    break;
                }
                // The geometric mean of both sigmas: 4 and 1 give 2. The full step then starts
                // again from x, using the slope found at this midpoint.
                const float mid = std::exp((std::log(s) + std::log(s1)) * 0.5f);
                for (int64_t k = 0; k < n; ++k) x2[k] = x[k] + d[k] * (mid - s);
                if (!run.denoise(x2_t, mid, i + 1)) return nullptr;
                for (int64_t k = 0; k < n; ++k) x[k] = x[k] + ((x2[k] - dn[k]) / mid) * (s1 - s);
                break;
            }
            case DPMPP2S_A: {
                if (!run.denoise(run.x, s, i + 1)) return nullptr;
                float up, down;
                ancestral_split(s, s1, up, down);
                // Stepping to 0 has no finite logarithm, so this case takes an Euler step, which
                // ends on the denoised value.
                if (down == 0) {
                    for (int64_t k = 0; k < n; ++k) {
                        d[k] = (x[k] - dn[k]) / s;
                        x[k] = x[k] + d[k] * (down - s);
                    }
                } else {
                    const float ls   = std::log(s);
                    const float h    = ls - std::log(down);
                    // Equals sqrt(down / s), which places x2 at the geometric mean of s and down.
                    // Since ancestral_split makes down = s1^2 / s, that mean is s1, the sigma of
                    // the second evaluation. For s = 2 and s1 = 1, down is 0.5, half is 0.5 and x2
                    // is the average of x and dn.
                    const float half = std::exp(ls - h * 0.5f) / std::exp(ls);
                    for (int64_t k = 0; k < n; ++k) x2[k] = half * x[k] - (half - 1) * dn[k];
                    if (!run.denoise(x2_t, s1, i + 1)) return nullptr;
                    const float ratio = std::exp(std::log(down)) / std::exp(ls);
                    const float b     = std::exp(-h) - 1;
                    // ratio is down / s and b is that minus 1, so the weights of x and dn add up
                    // to 1: with s = 2 and down = 0.5, x = 0.25 * x + 0.75 * dn, where dn is the
                    // second evaluation's result.
                    for (int64_t k = 0; k < n; ++k) x[k] = ratio * x[k] - b * dn[k];
                }
                if (s1 > 0) add_noise(up);
                break;
            }
            case DPMPP2M:
            case DPMPP2Mv2: {
                if (!run.denoise(run.x, s, i + 1)) return nullptr;
                const float h = std::log(s) - std::log(s1);
                const float a = s1 / s;
                float       b = std::exp(-h) - 1;
                // The first step has no previous result in prev yet. When s1 is 0, h is infinite,
                // a is 0 and b is -1, so this form gives exactly dn.
                if (i == 0 || s1 == 0) {
                    for (int64_t k = 0; k < n; ++k) x[k] = a * x[k] - b * dn[k];
                } else {
                    const float h_last = std::log(sigmas[i - 1]) - std::log(s);
                    float       r      = h_last / h;
                    if (method == DPMPP2Mv2) {
                        // Larger over smaller keeps r at 1 or above, so the weight q of the
                        // previous result never exceeds 0.5; b then uses the mean of the two log
                        // steps in place of h.
                        const float h_max = std::max(h, h_last), h_min = std::min(h, h_last);
                        r = h_max / h_min;
                        b = std::exp(-(h_min + h_max) * 0.5f) - 1;
                    }
                    // Extrapolates from the last two denoised results. Equal log steps give r = 1
                    // and q = 0.5, so the blend is 1.5 * dn - 0.5 * prev.
                    const float q = 1 / (2 * r);
                    for (int64_t k = 0; k < n; ++k) x[k] = a * x[k] - ((1 + q) * dn[k] - q * prev[k]) * b;
                }
                // Must follow the update, which still reads the preceding step's result from prev.
                memcpy(prev, dn, ggml_nbytes(run.denoised));
                break;
            }
            case LCM: {
                if (!run.denoise(run.x, s, i + 1)) return nullptr;
                // Takes the denoised result as the new latent outright, then noises it again to
                // the next level; the last step to 0 leaves it as it is.
                memcpy(x, dn, ggml_nbytes(run.denoised));
                if (s1 > 0) add_noise(s1);
                break;
            }
        }
    }
    // The result lives in the work context and is valid only as long as that context.
    return run.x;
}
