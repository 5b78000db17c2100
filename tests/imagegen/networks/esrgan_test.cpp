// The upscaler network at full size: 16x16 to 64x64 against the double-precision reference, and
// loading its own file (extra blocks reported and skipped, misshaped tensors, damaged files, no
// parameter buffer).
#include "network_helpers.h"

#include "../model/model_file_helpers.h"
#include "fake_backend.h"
#include "networks/esrgan.h"

#include <gtest/gtest.h>

namespace {

using namespace network_test;

// Checks the network twice, once by running it and once by loading it, with weights that
// write_weights computes from tensor names. The first test fills a module on the CPU backend, runs
// one fixed input and compares the result with stored values by relative RMS. The second takes
// tensor shapes from a module that has no backend, writes several GGUF files from them, and checks
// the return value and log lines of each load. Modules live in inner scopes so that they are
// destroyed before their backend is freed.
constexpr double kTolerance = 2e-3; // single-precision sums and F16 kernels through 96 convolutions

TEST(EsrganReference, EnlargesFourTimes) {
    const json &   ref     = reference()["esrgan"];
    ggml_backend_t backend = ggml_backend_cpu_init();
    {
        ESRGAN                               esrgan(backend, GGML_TYPE_F16);
        std::map<std::string, ggml_tensor *> params;
        esrgan.get_param_tensors(params);
        load_reference_weights(esrgan, params);
        host_ctx      ctx;
        ggml_tensor * out = nullptr;
        ASSERT_TRUE(esrgan.compute(2, input(ctx, ref["inputs"], "esrgan.x"), &out, ctx));
        EXPECT_EQ(out->ne[0], 64);
        EXPECT_EQ(out->ne[1], 64);
        EXPECT_EQ(out->ne[2], 3);
        EXPECT_LE(relative_rms(values(out), ref["out"]), kTolerance);
    }
    ggml_backend_free(backend);
}

TEST(EsrganFile, LoadsAndReports) {
    scratch_dir                          dir;
    std::map<std::string, ggml_tensor *> params;
    ESRGAN                               shapes(nullptr, GGML_TYPE_F16);
    shapes.get_param_tensors(params);
    const std::string good = dir.file("esrgan.gguf");
    write_weights(params, good);
    // A seventh block of the same sizes.
    std::map<std::string, ggml_tensor *> more = params;
    // Turns "body.0.rdb1..." into "body.6.rdb1..." by cutting the first 7 characters. Both names
    // share one shape tensor, which works because write_weights reads only its type and sizes.
    for (const auto & p : params) {
        if (p.first.compare(0, 7, "body.0.") == 0) {
            more["body.6." + p.first.substr(7)] = p.second;
        }
    }
    const std::string seven = dir.file("seven.gguf");
    write_weights(more, seven);
    host_ctx ctx(1 << 20);
    // Gives the first kernel 4 input channels, which the load must refuse. It is replaced only
    // after the other two files are written, so they keep the real shape.
    params["conv_first.weight"] = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, 3, 3, 4, 64);
    const std::string bad       = dir.file("bad.gguf");
    write_weights(params, bad);
    const std::vector<std::string> damaged = damaged_files(good);

    ggml_backend_t  cpu = ggml_backend_cpu_init();
    const load_case cases[] = {
        {good, true, {"loading esrgan from '" + good + "'", "esrgan params backend buffer size", "(192 tensors)", "esrgan model loaded"}},
        {seven, true, {"unknown tensor 'body.6.rdb1.conv1.weight", "esrgan model loaded"}},
        {bad, false, {"tensor 'conv_first.weight' has wrong shape", "load esrgan tensors from model loader failed"}},
        {damaged[0], false, {"init esrgan model loader from file failed: '" + damaged[0] + "'"}},
        {damaged[1], false, {}},
    };
    for (const auto & c : cases) {
        ESRGAN esrgan(cpu, GGML_TYPE_F16);
        expect_load([&](const std::string & path) { return esrgan.load_weights(path); }, c);
    }
    ggml_backend_free(cpu);

    fake_backend_options tiny;
    // With this limit the parameter buffer cannot be allocated, so even the good file must fail to
    // load.
    tiny.max_size       = 8;
    ggml_backend_t fake = fake_backend_new(tiny, nullptr);
    {
        ESRGAN esrgan(fake, GGML_TYPE_F16);
        expect_load([&](const std::string & path) { return esrgan.load_weights(path); },
                    {good, false, {"esrgan alloc params backend buffer failed"}, {"esrgan model loaded"}});
    }
    ggml_backend_free(fake);
}

} // namespace
