// Image generation end to end on a random full-size 1.x model with F16 weights (written once to a
// temporary GGUF file): sd_generate at 512x512 with 20 Euler A steps and guidance, at 8 and all
// threads, beside the parts it is made of run alone (two prompt encodings, 40 UNet evaluations on a
// 64x64 latent, one VAE decode); and the upscaler 512 -> 2048 beside its tiles run alone. Reports
// seconds and the ratio to the parts (targets: at most 1.05 and 1.1).
#include "imagegen.h"
#include "networks/esrgan.h"
#include "pipeline/stable-diffusion.h"

#include "bench-threads.h"
#include "gguf.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

using bench::all_threads;

void threads_args(benchmark::internal::Benchmark * b) {
    // Only one iteration per thread count, so the seconds each benchmark stores by hand come from
    // the very run the framework times. Real time is used because the calling thread's CPU time
    // would miss the workers.
    b->Arg(8)->Arg(all_threads())->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
}

// Small values of a cheap hash: time does not depend on them, but they keep every activation finite.
void write_random_weights(const std::map<std::string, ggml_tensor *> & params, const std::string & path) {
    size_t bytes = 0;
    // Room for each tensor's data and header plus 64 bytes of alignment slack, since the context
    // below holds the values itself; too small a sum would make ggml_new_tensor fail.
    for (const auto & p : params) bytes += ggml_nbytes(p.second) + ggml_tensor_overhead() + 64;
    ggml_context * ctx  = ggml_init({bytes, nullptr, false});
    gguf_context * gguf = gguf_init_empty();
    uint32_t       h    = 12345;
    // The map iterates in name order and h carries on from one tensor to the next, so the same
    // names and shapes give the same values each time.
    for (const auto & p : params) {
        ggml_tensor * t = ggml_new_tensor(ctx, p.second->type, ggml_n_dims(p.second), p.second->ne);
        ggml_set_name(t, p.first.c_str());
        // One-dimensional tensors without bias in their name, such as normalisation scales, become
        // 1; everything else lies between -0.02 and 0.02. With h >> 8 at 0 the value is (0 - 0.5)
        // * 0.04 = -0.02, at 12582912 it is (0.75 - 0.5) * 0.04 = 0.01.
        const bool norm = ggml_n_dims(t) == 1 && p.first.find("bias") == std::string::npos;
        for (int64_t k = 0; k < ggml_nelements(t); ++k) {
            h             = h * 1664525u + 1013904223u;
            const float v = norm ? 1.0f : ((float) (h >> 8) / (float) (1u << 24) - 0.5f) * 0.04f;
            // Anything that is not F16 is stored as 4-byte floats, so parameters have to be F16 or
            // F32.
            if (t->type == GGML_TYPE_F16) {
                ((ggml_fp16_t *) t->data)[k] = ggml_fp32_to_fp16(v);
            } else {
                ((float *) t->data)[k] = v;
            }
        }
        gguf_add_tensor(gguf, t);
    }
    // ctx has to live until the write is done, as gguf refers to the tensor data in it; false asks
    // for the data as well as the metadata.
    if (!gguf_write_to_file(gguf, path.c_str(), false)) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
    }
    gguf_free(gguf);
    ggml_free(ctx);
}

// The full-size 1.x model as the loader reads it; removed at exit.
const std::string & model_file() {
    // Built on the first call and shared by both thread counts; the string is static, so c_str()
    // pointers to it stay valid.
    static const std::string path = [] {
        const std::string p = "/tmp/qlfn-bench-sd1-f16.gguf";
        ggml_backend_t    backend = ggml_backend_cpu_init();
        {
            // The networks serve only for the names, types and shapes of their tensors. The block
            // destroys them before the backend they were built on is freed.
            FrozenCLIPEmbedderWithCustomWords    text(backend, GGML_TYPE_F16, SD_VERSION_1X);
            UNetModel                            unet(backend, GGML_TYPE_F16, SD_VERSION_1X);
            AutoEncoderKL                        vae(backend, GGML_TYPE_F16);
            std::map<std::string, ggml_tensor *> params;
            text.get_param_tensors(params, "cond_stage_model.");
            unet.get_param_tensors(params);
            vae.get_param_tensors(params);
            write_random_weights(params, p);
        }
        ggml_backend_free(backend);
        // atexit takes a plain function pointer, so the lambda cannot capture p and repeats the
        // path; both literals must stay the same.
        atexit([] { remove("/tmp/qlfn-bench-sd1-f16.gguf"); });
        return p;
    }();
    return path;
}

double seconds_since(int64_t t0_us) {
    return (double) (ggml_time_us() - t0_us) / 1e6;
}

void BM_sd_generate_512(benchmark::State & state) {
    const int            threads = (int) state.range(0);
    sd_load_model_inputs load{};
    load.model_path      = model_file().c_str();
    load.executable_path = "";
    load.vulkan_devices  = "";
    load.vae_path        = "";
    load.lora_path       = "";
    load.thread_count    = threads;
    load.debug_mode      = -1;
    if (!sd_load_model(load)) {
        state.SkipWithError("the model does not load");
        return;
    }
    sd_generation_inputs in{};
    in.prompt           = "a photograph of an astronaut riding a horse";
    in.negative_prompt  = "blurry";
    in.init_image       = "";
    in.cfg_scale        = 7.0f;
    in.steps            = 20;
    in.width            = 512;
    in.height           = 512;
    in.seed             = 42;
    in.sampler_name     = "euler a";
    in.clip_skip        = -1;
    in.quiet            = true;
    double whole = 0;
    for (auto _ : state) {
        const int64_t t0 = ggml_time_us();
        benchmark::DoNotOptimize(sd_generate(in));
        whole = seconds_since(t0);
    }

    // The parts alone, on a context of its own.
    sd_ctx_t * ctx = new_sd_ctx(model_file().c_str(), "", "", "", "", "", false, false, false, threads, GGML_TYPE_F16,
                                1, 0, false);
    if (ctx == nullptr) {
        state.SkipWithError("the parts' context does not load");
        return;
    }
    StableDiffusionGGML * sd   = ctx->sd;
    // 6 MiB, the size of two 512x512 RGB float images, plus 64 MiB for the conditions, latents and
    // headers.
    ggml_context *        work = ggml_init({(size_t) 512 * 512 * 3 * 4 * 2 + (64 << 20), nullptr, false});
    int64_t               t0   = ggml_time_us();
    auto                  c    = sd->get_learned_condition(work, in.prompt, -1, 512, 512);
    sd->get_learned_condition(work, in.negative_prompt, -1, 512, 512);
    const double  text = seconds_since(t0);
    ggml_tensor * x    = ggml_new_tensor_4d(work, GGML_TYPE_F32, 64, 64, 4, 1);
    ggml_set_f32(x, 0.1f);
    ggml_tensor * t = ggml_new_tensor_1d(work, GGML_TYPE_F32, 1);
    ggml_set_f32(t, 500.0f);
    ggml_tensor * out = ggml_dup_tensor(work, x);
    sd->unet->compute(threads, x, t, c.first, nullptr, nullptr, -1, {}, 0.0f, &out); // reserves the buffer
    t0 = ggml_time_us();
    sd->unet->compute(threads, x, t, c.first, nullptr, nullptr, -1, {}, 0.0f, &out);
    const double unet = seconds_since(t0);
    sd->unet->release_compute_buffer();
    t0 = ggml_time_us();
    sd->compute_first_stage(work, x, true);
    const double vae = seconds_since(t0);
    ggml_free(work);
    free_sd_ctx(ctx);

    // Guidance evaluates the UNet for the prompt and the negative prompt at each step, hence 2 *
    // 20 = 40 evaluations. With text 0.1 s, unet 0.5 s and vae 2 s the parts make 22.1 s, and a
    // whole of 23 s gives a ratio of about 1.04.
    const double parts        = text + 2 * in.steps * unet + vae;
    state.counters["seconds"] = whole;
    state.counters["parts_s"] = parts;
    state.counters["ratio"]   = whole / parts;
    state.counters["unet_s"]  = unet;
    state.counters["threads"] = threads;
}
BENCHMARK(BM_sd_generate_512)->Apply(threads_args);

const std::string & esrgan_file() {
    static const std::string path = [] {
        const std::string p       = "/tmp/qlfn-bench-esrgan.gguf";
        ggml_backend_t    backend = ggml_backend_cpu_init();
        {
            ESRGAN                               net(backend, GGML_TYPE_F16);
            std::map<std::string, ggml_tensor *> params;
            net.get_param_tensors(params);
            write_random_weights(params, p);
        }
        ggml_backend_free(backend);
        atexit([] { remove("/tmp/qlfn-bench-esrgan.gguf"); });
        return p;
    }();
    return path;
}

void BM_upscale_512(benchmark::State & state) {
    const int        threads = (int) state.range(0);
    upscaler_ctx_t * up      = new_upscaler_ctx(esrgan_file().c_str(), threads);
    if (up == nullptr) {
        state.SkipWithError("the upscaler does not load");
        return;
    }
    std::vector<uint8_t> pixels(512 * 512 * 3, 100);
    double               whole = 0;
    for (auto _ : state) {
        const int64_t    t0  = ggml_time_us();
        const sd_image_t big = upscale(up, {512, 512, 3, pixels.data()}, 4);
        // Taken before free, so releasing the result is not in the ratio, though the framework's
        // own time includes it.
        whole                = seconds_since(t0);
        free(big.data);
    }
    free_upscaler_ctx(up);

    // One tile alone (after a first run that reserves the buffer), times the tiles of the walk:
    // step 96, the last tile of a row flush with the edge.
    ggml_backend_t backend = ggml_backend_cpu_init();
    double         tile    = 0;
    {
        ESRGAN net(backend, GGML_TYPE_F16);
        net.load_weights(esrgan_file());
        // The 128x128 RGB float input takes 196608 bytes and the output, four times larger on each
        // side, 16 times that: 17 inputs in all, plus 1 MiB for headers and padding.
        ggml_context * work = ggml_init({(size_t) 128 * 128 * 3 * 4 * 17 + (1 << 20), nullptr, false});
        ggml_tensor *  x    = ggml_new_tensor_4d(work, GGML_TYPE_F32, 128, 128, 3, 1);
        ggml_set_f32(x, 0.4f);
        ggml_tensor * y = ggml_new_tensor_4d(work, GGML_TYPE_F32, 512, 512, 3, 1);
        net.compute(threads, x, &y);
        const int64_t t0 = ggml_time_us();
        net.compute(threads, x, &y);
        tile = seconds_since(t0);
        ggml_free(work);
    }
    ggml_backend_free(backend);
    // Rounds up the steps that cover the 384 pixels beyond the first tile: (384 + 95) / 96 = 4,
    // plus the first gives 5 per side, 25 in all. Tiles start at 0, 96, 192, 288 and 384, the last
    // ending at 512.
    const int per_side        = (512 - 128 + 95) / 96 + 1;
    const double parts        = tile * per_side * per_side;
    state.counters["seconds"] = whole;
    state.counters["tiles_s"] = parts;
    state.counters["ratio"]   = whole / parts;
    state.counters["threads"] = threads;
}
BENCHMARK(BM_upscale_512)->Apply(threads_args);

} // namespace
