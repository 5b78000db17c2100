// Full-size trees of every network, built without memory: names, shapes and types against the
// generator's list (type W is the module's weight type, here Q8_0 so it stands out), and the
// parameter counts the model files of each version carry.
#include "network_helpers.h"
#include "test-names.h"

#include "networks/controlnet.h"
#include "networks/esrgan.h"
#include "networks/tae.h"
#include "networks/vae.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

namespace {

using namespace network_test;

// Each row pairs a key with an expected tensor count and a builder. The one parameterised test
// runs the builder, turns each tensor record into a text line and compares the lines, in order,
// with the list stored under the same key. The order comes from std::map, which sorts names
// bytewise, so the stored list has to be sorted the same way. Only shapes and types are read,
// never tensor data, which is why the modules can be built on a null backend.
constexpr ggml_type kWeightType = GGML_TYPE_Q8_0;

// count is kept apart from the stored list, so a list that lost entries together with the module
// still fails.
struct tree_row {
    const char * key;
    size_t       count;
    std::function<std::map<std::string, ggml_tensor *>()> build;
};
TEST_ROW_NAME(tree_row, key)

// The module stays alive for the tensor records: one per row, kept to the end of the program.
template <class Module, class... Args>
std::function<std::map<std::string, ggml_tensor *>()> tree_of(Args... args) {
    // Captures by value: the builder runs inside the test, long after tree_of and its arguments
    // are gone.
    return [=]() {
        // One vector per instantiation of tree_of: the four UNet rows have the same argument types
        // and so add to the same one.
        static std::vector<std::shared_ptr<GGMLModule>> keep;
        auto module = std::make_shared<Module>(nullptr, kWeightType, args...);
        keep.push_back(module);
        std::map<std::string, ggml_tensor *> tensors;
        module->get_param_tensors(tensors);
        return tensors;
    };
}

// ggml_n_dims drops trailing dimensions of 1, so a Q8_0 tensor "a.weight" of 768x320x1x1 gives
// "a.weight 768,320 W"; the stored lines must drop them too.
std::string describe(const std::string & name, const ggml_tensor * t) {
    std::ostringstream out;
    out << name << ' ';
    for (int d = 0; d < ggml_n_dims(t); ++d) {
        out << (d ? "," : "") << t->ne[d];
    }
    // W can be told apart only because the weight type is neither F16 nor F32; a type outside
    // these three prints as "?".
    out << ' ' << (t->type == kWeightType ? "W" : t->type == GGML_TYPE_F16 ? "F16" : t->type == GGML_TYPE_F32 ? "F32" : "?");
    return out.str();
}

// The first flag of the autoencoder rows is decode_only, the second one of AutoEncoderKL is video.
const tree_row tree_rows[] = {
    {"unet_1x", 686, tree_of<UNetModel>(SD_VERSION_1X, nullptr)},
    {"unet_2x", 686, tree_of<UNetModel>(SD_VERSION_2X, nullptr)},
    {"unet_xl", 1680, tree_of<UNetModel>(SD_VERSION_XL, nullptr)},
    {"unet_svd", 1428, tree_of<UNetModel>(SD_VERSION_SVD, nullptr)},
    {"controlnet_1x", 340, tree_of<ControlNet>(SD_VERSION_1X, nullptr)},
    {"controlnet_2x", 340, tree_of<ControlNet>(SD_VERSION_2X, nullptr)},
    {"controlnet_xl", 844, tree_of<ControlNet>(SD_VERSION_XL, nullptr)},
    {"controlnet_svd", 344, tree_of<ControlNet>(SD_VERSION_SVD, nullptr)},
    {"vae", 248, tree_of<AutoEncoderKL>(false, false, vae_layout())},
    {"vae_decode_only", 140, tree_of<AutoEncoderKL>(true, false, vae_layout())},
    {"vae_video", 372, tree_of<AutoEncoderKL>(false, true, vae_layout())},
    {"vae_video_decode_only", 266, tree_of<AutoEncoderKL>(true, true, vae_layout())},
    {"taesd", 134, tree_of<TinyAutoEncoder>(false)},
    {"taesd_decode_only", 67, tree_of<TinyAutoEncoder>(true)},
    {"esrgan", 192, tree_of<ESRGAN>()},
};

class FullSizeTree : public testing::TestWithParam<tree_row> {};

TEST_P(FullSizeTree, MatchesTheGeneratorsList) {
    const tree_row &                     row     = GetParam();
    const std::map<std::string, ggml_tensor *> tensors = row.build();
    EXPECT_EQ(tensors.size(), row.count);
    std::vector<std::string> got;
    for (const auto & t : tensors) {
        got.push_back(describe(t.first, t.second));
    }
    const std::vector<std::string> & want = tree(row.key);
    // Stops here on a length mismatch, since the loop indexes want by positions of got.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        // Ends at the first difference: one missing or extra name shifts the entries after it, and
        // reporting them all would hide the cause.
        ASSERT_EQ(got[i], want[i]) << "entry " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Networks, FullSizeTree, testing::ValuesIn(tree_rows), test_names::param_name);

} // namespace
