// Layer placement: the split of offloaded layers over devices by share (the arithmetic alone,
// since this machine has no GPU), and the placement report of a load where everything stays on
// the host.
#include "../tiny_model.h"

#include "llama.h"
#include "model/llama-model.h"
#include "weights/llama-load-tensors.h"

#include "ggml-backend.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

struct split_case {
    int64_t            n_layer;
    int                n_gpu_layers;
    std::vector<float> shares;
    std::vector<int>   devices; // per layer, then the output
};

void PrintTo(const split_case & c, std::ostream * os) {
    *os << c.n_layer << " layers, " << c.n_gpu_layers << " offloaded";
}

class LayerDevices : public testing::TestWithParam<split_case> {};

TEST_P(LayerDevices, FollowTheShares) {
    const split_case & c = GetParam();
    EXPECT_EQ(llama_layer_devices(c.n_layer, c.n_gpu_layers, c.shares), c.devices);
}

INSTANTIATE_TEST_SUITE_P(Cases, LayerDevices, testing::Values(
    split_case{ 10, 10, { 1, 1 }, { 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, -1 } },
    split_case{ 10, 11, { 1, 1 }, { 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1 } },
    split_case{ 8, 8, { 3, 1 }, { 0, 0, 0, 0, 0, 0, 1, 1, -1 } },
    split_case{ 4, 2, { 1 }, { -1, -1, 0, 0, -1 } },
    split_case{ 4, -3, { 1 }, { -1, -1, -1, -1, -1 } },
    // no device at all: every offloaded layer asks for device 0, which the buffer types map to the host
    split_case{ 3, 3, {}, { 0, 0, 0, -1 } }),
    test_names::param_name);

TEST(Placement, WithoutDevicesEverythingStaysOnTheHost) {
    tiny_gguf g;
    tiny_llama(g, {});
    const std::string & path = g.write();
    for (int n_gpu_layers : { 0, 2, 3, 99, -1 }) {
        for (llama_split_mode mode : { LLAMA_SPLIT_MODE_NONE, LLAMA_SPLIT_MODE_LAYER, LLAMA_SPLIT_MODE_ROW }) {
            log_capture log;
            llama_model_params p = llama_model_default_params();
            p.n_gpu_layers = n_gpu_layers;
            p.split_mode = mode;
            p.main_gpu = 1;
            std::unique_ptr<llama_model, decltype(&llama_free_model)> model(
                llama_load_model_from_file(path.c_str(), p), llama_free_model);
            ASSERT_NE(model, nullptr) << log.text;
            EXPECT_EQ(model->buft_input.buft_matrix, ggml_backend_cpu_buffer_type());
            EXPECT_EQ(model->buft_output.buft_matrix, ggml_backend_cpu_buffer_type());
            ASSERT_EQ(model->buft_layer.size(), 2u);
            for (const auto & lb : model->buft_layer) {
                EXPECT_EQ(lb.buft_matrix, ggml_backend_cpu_buffer_type());
                EXPECT_EQ(lb.buft_other, ggml_backend_cpu_buffer_type());
            }
            EXPECT_EQ(model->ctxs.size(), 1u);
            EXPECT_EQ(model->n_gpu_layers, n_gpu_layers);
            const int reported = std::max(0, std::min(n_gpu_layers, 3));
            EXPECT_NE(log.text.find("llm_load_tensors: offloaded " + std::to_string(reported) + "/3 layers to GPU\n"),
                      std::string::npos) << log.text;
            EXPECT_EQ(log.text.find("offloading non-repeating layers") != std::string::npos, n_gpu_layers > 2);
            EXPECT_NE(log.text.find("llm_load_tensors:        CPU buffer size =     0.07 MiB\n"), std::string::npos)
                << log.text;
        }
    }
}

} // namespace
