// The block and module framework: weight names, parameter buffers, graph runs on the CPU and on
// the backend tests' fake device (inputs uploaded there), reservation reuse, outputs, and the
// failures a caller must see.
#include "module/ggml-module.h"
#include "module/layers.h"
#include "util/log.h"

#include "fake_backend.h"
#include "ggml-cpu.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

// Two levels of children, one with a dotted name.
class TinyBlock : public GGMLBlock {
public:
    TinyBlock() {
        blocks["layers.0"] = std::make_shared<Linear>(3, 2);
        blocks["norm"]     = std::make_shared<LayerNorm>(2, 1e-5f, false);
    }
    ggml_tensor * forward(ggml_context * ctx, ggml_tensor * x) { return child<Linear>("layers.0")->forward(ctx, x); }

protected:
    void init_params(ggml_context * ctx, ggml_type) override { params["scale"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1); }
};

class TinyModule : public GGMLModule {
public:
    TinyModule(ggml_backend_t backend) : GGMLModule(backend, GGML_TYPE_F32) { block.init(params_ctx, GGML_TYPE_F32); }
    size_t      get_params_mem_size() override { return block.get_params_mem_size(); }
    size_t      get_params_num() override { return block.get_params_num(); }
    std::string get_desc() override { return "tiny"; }

    // W = [[1, 2, 3], [4, 5, 6]], b = [0.5, -1], into the parameter buffer.
    void set_weights() {
        std::map<std::string, ggml_tensor *> names;
        block.get_param_tensors(names);
        const float w[6] = {1, 2, 3, 4, 5, 6}, b[2] = {0.5f, -1};
        ggml_backend_tensor_set(names["layers.0.weight"], w, 0, sizeof(w));
        ggml_backend_tensor_set(names["layers.0.bias"], b, 0, sizeof(b));
    }

    // y = W x + b for x [3, n] on the host.
    bool run(ggml_tensor * x, ggml_tensor ** out, ggml_context * out_ctx, bool free_after, int * builds = nullptr) {
        return compute(
            [&]() {
                if (builds) {
                    ++*builds;
                }
                ggml_cgraph * gf = ggml_new_graph(compute_ctx);
                last_input       = to_backend(x);
                ggml_build_forward_expand(gf, block.forward(compute_ctx, last_input));
                return gf;
            },
            2, free_after, out, out_ctx);
    }

    TinyBlock     block;
    ggml_tensor * last_input = nullptr; // what the last graph build read x as
};

TEST(GGMLBlock, NamesJoinPrefixChildrenAndParameters) {
    TinyModule                           m(nullptr);
    std::map<std::string, ggml_tensor *> names;
    m.block.get_param_tensors(names, "model.x");
    std::vector<std::string> keys;
    for (const auto & e : names) {
        keys.push_back(e.first);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"model.x.layers.0.bias", "model.x.layers.0.weight", "model.x.scale"}));
    m.block.get_param_tensors(names, "model.x"); // twice: still one entry per name
    EXPECT_EQ(names.size(), 3u);
    std::map<std::string, ggml_tensor *> bare;
    m.block.get_param_tensors(bare);
    EXPECT_EQ(bare.begin()->first, "layers.0.bias");
    EXPECT_EQ(m.get_params_num(), 3u);
    EXPECT_EQ(m.get_params_mem_size(), (6u + 2 + 1) * 4);
}

struct device_case {
    const char * label;
    bool         is_fake;
};
TEST_ROW_NAME(device_case, label)

class ModuleCompute : public testing::TestWithParam<device_case> {};

TEST_P(ModuleCompute, RunsAndCopiesTheResult) {
    fake_backend_options opts;
    fake_stats           stats;
    ggml_backend_t       backend = GetParam().is_fake ? fake_backend_new(opts, &stats) : ggml_backend_cpu_init();
    // Freed after the module, whose parameter buffer belongs to the backend.
    std::unique_ptr<ggml_backend, void (*)(ggml_backend_t)> backend_owner(backend, ggml_backend_free);
    TinyModule           m(backend);
    set_sd_log_level(1);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(m.alloc_params_buffer());
    m.set_weights();

    ggml_init_params params = {8 * ggml_tensor_overhead() + 1024, nullptr, false};
    ggml_context *   host   = ggml_init(params);
    ggml_tensor *    x      = ggml_new_tensor_2d(host, GGML_TYPE_F32, 3, 2);
    const float      xs[6]  = {1, 0, -1, 2, 1, 0};
    memcpy(x->data, xs, sizeof(xs));

    ggml_tensor * out    = nullptr;
    int           builds = 0;
    ASSERT_TRUE(m.run(x, &out, host, false, &builds));
    EXPECT_EQ(builds, 2); // the reservation builds once more
    ASSERT_NE(out, nullptr);
    const float * y = (const float *) out->data;
    EXPECT_EQ(std::vector<float>(y, y + 4), (std::vector<float>{1 - 3 + 0.5f, 4 - 6 - 1, 2 + 2 + 0.5f, 8 + 5 - 1}));

    // Kept buffer: no second reservation; the existing output tensor receives the new result.
    {
        const float x2[6] = {0, 0, 1, 0, 0, 0};
        memcpy(x->data, x2, sizeof(x2));
        builds = 0;
        ASSERT_TRUE(m.run(x, &out, nullptr, true, &builds));
        EXPECT_EQ(builds, 1);
        EXPECT_EQ(y[0], 3 + 0.5f);
        EXPECT_EQ(y[2], 0.5f);
    }
    const std::string log = testing::internal::GetCapturedStdout();
    set_sd_log_level(0);
    EXPECT_EQ(log.find("tiny compute buffer size"), log.rfind("tiny compute buffer size"));
    EXPECT_NE(log.find("tiny params backend buffer size ="), std::string::npos);
    EXPECT_FALSE(m.has_compute_buffer()); // free_after released it
    if (GetParam().is_fake) {
        EXPECT_EQ(stats.graphs_computed, 2);
    }
    ggml_free(host);
}

INSTANTIATE_TEST_SUITE_P(Devices, ModuleCompute, testing::Values(device_case{"cpu", false}, device_case{"fake", true}),
                         test_names::param_name);

// A tensor already in a device buffer (as another module's stored outputs are) is read where it
// lives: its data pointer is device memory, not host bytes to upload.
TEST(ModuleCompute, DeviceTensorsAreReadWhereTheyLive) {
    ggml_backend_t backend = fake_backend_new(fake_backend_options{}, nullptr);
    ggml_init_params params = {4 * ggml_tensor_overhead(), nullptr, true};
    ggml_context *   device = ggml_init(params);
    ggml_tensor *    x      = ggml_new_tensor_2d(device, GGML_TYPE_F32, 3, 2);
    ggml_backend_buffer_t stored = ggml_backend_alloc_ctx_tensors(device, backend);
    ASSERT_NE(stored, nullptr);
    const float xs[6] = {1, 0, -1, 2, 1, 0};
    ggml_backend_tensor_set(x, xs, 0, sizeof(xs));
    ggml_init_params out_params = {4 * ggml_tensor_overhead() + 1024, nullptr, false};
    ggml_context *   host       = ggml_init(out_params);
    {
        TinyModule m(backend);
        ASSERT_TRUE(m.alloc_params_buffer());
        m.set_weights();
        ggml_tensor * out = nullptr;
        ASSERT_TRUE(m.run(x, &out, host, true));
        EXPECT_EQ(m.last_input, x);
        ASSERT_NE(out, nullptr);
        const float * y = (const float *) out->data;
        EXPECT_EQ(std::vector<float>(y, y + 4), (std::vector<float>{1 - 3 + 0.5f, 4 - 6 - 1, 2 + 2 + 0.5f, 8 + 5 - 1}));
    }
    ggml_free(host);
    ggml_backend_buffer_free(stored);
    ggml_free(device);
    ggml_backend_free(backend);
}

TEST(ModuleCompute, FailuresAreResults) {
    ggml_init_params params = {4 * ggml_tensor_overhead() + 1024, nullptr, false};
    ggml_context *   host   = ggml_init(params);
    ggml_tensor *    x      = ggml_new_tensor_2d(host, GGML_TYPE_F32, 3, 2);
    memset(x->data, 0, ggml_nbytes(x));

    fake_backend_options failing;
    failing.fail_compute   = true;
    ggml_backend_t backend = fake_backend_new(failing, nullptr);
    {
        TinyModule m(backend);
        ASSERT_TRUE(m.alloc_params_buffer());
        ggml_tensor * out = nullptr;
        EXPECT_FALSE(m.run(x, &out, host, false));
        EXPECT_EQ(out, nullptr);
    }
    ggml_backend_free(backend);

    // A device that refuses one of the graph's nodes: the run fails before the device computes.
    fake_backend_options refusing;
    fake_stats           stats;
    refusing.supports = [](const ggml_tensor * op) { return op->op != GGML_OP_MUL_MAT; };
    backend           = fake_backend_new(refusing, &stats);
    {
        TinyModule m(backend);
        ASSERT_TRUE(m.alloc_params_buffer());
        ggml_tensor * out = nullptr;
        set_sd_log_level(1);
        testing::internal::CaptureStdout();
        EXPECT_FALSE(m.run(x, &out, host, false));
        const std::string log = testing::internal::GetCapturedStdout();
        set_sd_log_level(0);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(stats.graphs_computed, 0);
        EXPECT_NE(log.find("tiny: the FAKE backend cannot compute node"), std::string::npos) << log;
        EXPECT_NE(log.find("(MUL_MAT)"), std::string::npos) << log;
    }
    ggml_backend_free(backend);

    // An output context without room for the result: no output, and the run says so.
    backend = ggml_backend_cpu_init();
    {
        TinyModule m(backend);
        ASSERT_TRUE(m.alloc_params_buffer());
        ggml_init_params full_params = {ggml_tensor_overhead(), nullptr, false};
        ggml_context *   full        = ggml_init(full_params);
        ggml_tensor *    out         = nullptr;
        EXPECT_FALSE(m.run(x, &out, full, true));
        EXPECT_EQ(out, nullptr);
        ggml_free(full);
    }
    ggml_backend_free(backend);

    fake_backend_options tiny;
    tiny.max_size = 8; // neither parameters nor activations fit
    backend       = fake_backend_new(tiny, nullptr);
    {
        TinyModule m(backend);
        EXPECT_FALSE(m.alloc_params_buffer());
        EXPECT_FALSE(m.has_params_buffer());
        EXPECT_FALSE(m.run(x, nullptr, nullptr, false));
        EXPECT_FALSE(m.has_compute_buffer());
    }
    ggml_backend_free(backend);
    ggml_free(host);
}

} // namespace
