// Layer placement: the split of offloaded layers over devices by share (the arithmetic alone,
// since this machine has no GPU), the contexts an architecture's weights land in under row split
// (with stand-in buffer types), and the placement report of a load where everything stays on the
// host.
#include "../tiny_model.h"

#include "llama.h"
#include "model/llama-model.h"
#include "weights/llama-load-tensors.h"

#include "ggml-backend.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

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

// Row split, with stand-in buffer types (see tiny_row_split_weights).
struct row_split_case {
    const char *      name;
    tiny_llama_config cfg;
};
TEST_ROW_NAME(row_split_case, name)

tiny_llama_config with_experts(bool per_expert) {
    tiny_llama_config cfg;
    cfg.n_expert = 4;
    cfg.n_expert_used = 2;
    cfg.per_expert = per_expert;
    return cfg;
}

const row_split_case k_row_split_cases[] = {
    { "merged_experts", with_experts(false) },
    { "one_tensor_per_expert", with_experts(true) },
};

class RowSplitExperts : public testing::TestWithParam<row_split_case> {};

// The expert product reads whole expert matrices and refuses rows split over devices, so the
// experts (and the views that fill them) stay on the main device while the attention matrices
// are split.
TEST_P(RowSplitExperts, StayWholeOnTheMainDevice) {
    log_capture quiet;
    tiny_gguf g;
    tiny_llama(g, GetParam().cfg);
    const row_split_weights w = tiny_row_split_weights(g.write());

    std::set<std::string> split, expected_split, whole;
    for (const row_split_tensor & t : w.split) {
        split.insert(t.name);
    }
    for (const row_split_tensor & t : w.whole) {
        whole.insert(t.name);
    }
    for (int il = 0; il < (int) GetParam().cfg.n_layer; ++il) {
        const std::string blk = "blk." + std::to_string(il) + ".";
        for (const char * kind : { "attn_q", "attn_k", "attn_v", "attn_output" }) {
            expected_split.insert(blk + kind + ".weight");
        }
        for (const char * kind : { "ffn_gate_exps", "ffn_down_exps", "ffn_up_exps" }) {
            EXPECT_EQ(whole.count(blk + kind + ".weight"), 1u) << blk + kind;
        }
    }
    EXPECT_EQ(split, expected_split);
    EXPECT_TRUE(tiny_unsplittable(w).empty());
}

INSTANTIATE_TEST_SUITE_P(Layouts, RowSplitExperts, testing::ValuesIn(k_row_split_cases), test_names::param_name);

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
