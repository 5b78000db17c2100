// The committed seeds of the GPT-family model-file fuzz target are files of this program's writers:
// this test rebuilds them and compares (QLFN_WRITE_GPT_SEEDS=1 rewrites them instead).
#include "gpt-test-load.h"
#include "gpt2-test-model.h"
#include "gpt2.h"
#include "gptj-test-model.h"
#include "gptj.h"
#include "mpt-test-model.h"
#include "neox-test-model.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace {

using namespace gpt_test;

void check_seed(const std::string & name, const bytes & want) {
    const std::string path = std::string(QLFN_GPT_FUZZ_SEEDS) + "/" + name;
    if (std::getenv("QLFN_WRITE_GPT_SEEDS") != nullptr) {
        std::ofstream(path, std::ios::binary).write((const char *) want.data(), (std::streamsize) want.size());
    }
    std::ifstream in(path, std::ios::binary);
    const bytes got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(got == want) << name << " differs from what the writer makes; rewrite with QLFN_WRITE_GPT_SEEDS=1";
}

// Of one block, within the target's input length limit.
bytes gpt2_v1_seed() {
    gpt2_weights m = make_gpt2_weights(stored::f16, 4, true);
    m.layers.resize(1);
    return gpt2_file(m);
}
bytes gptj_v1_seed() {
    gptj_weights m = make_gptj_weights(stored::f16, 4, true, true);
    m.layers.resize(1);
    return gptj_file(m);
}

// The target mutates inputs no longer than this (its MAX_LEN); a longer seed is cut and no longer loads.
constexpr size_t k_fuzz_max_len = 131072;

TEST(GptFuzzSeeds, AreTheWritersFiles) {
    // A whole Q4_0 model of the v3 engine, loaded and evaluated by the target.
    check_seed("gpt2-v3-q4_0.bin", gpt2_file(make_gpt2_weights(stored::q4_0, 4)));
    // Whole Q4_0 models of the v3 engine's other families, so that their loaders and graphs are
    // reached too.
    check_seed("gptj-v3-q4_0.bin", gptj_file(make_gptj_weights(stored::q4_0, 4)));
    check_seed("neox-v3-q4_0.bin", neox_file(make_neox_weights(stored::q4_0, 4, 1)));
    check_seed("mpt-v3-q4_0.bin", mpt_file(make_mpt_weights(stored::q4_0, 4, 0.0f)));
    // The header, vocabulary and first records of a first-generation file.
    bytes v1 = gpt2_file(make_gpt2_weights(stored::f16, 4, true));
    v1.resize(2048);
    check_seed("gpt2-v1-prefix.bin", v1);
    // Whole first-generation files of one block, so that they fit the inputs' length limit and
    // their loaders and graphs see mutated whole files: GPT-2 and GPT-J (format 100's orientation).
    check_seed("gpt2-v1-f16.bin", gpt2_v1_seed());
    check_seed("gptj-v1-f16.bin", gptj_v1_seed());
    // Whole v2 models: GPT-J of Q4_2 blocks, which only the legacy layout has, and GPT-2 of newer
    // Q5_1 blocks.
    {
        v2_block_layout legacy(false);
        check_seed("gptj-v2-q4_2.bin", gptj_file(make_gptj_v2_weights(stored::q4_2, 4)));
    }
    {
        v2_block_layout newer(true);
        check_seed("gpt2-v2-q5_1.bin", gpt2_file(make_gpt2_v2_weights(stored::q5_1, 4)));
    }
    // A whole GPT-NeoX model of the v2 engine in the newer Q4_0 layout (format 404).
    const v2_stored q4_0_newer = {GGML_V2_TYPE_Q4_0, true};
    check_seed("neox-v2-q4_0.bin",
               neox_file(make_neox_weights([q4_0_newer](const std::vector<float> & x, int32_t cols,
                                                        int32_t rows) { return v2_weight(x, cols, rows, q4_0_newer); },
                                           2, 4, 0)));
}

// The first-generation seeds are whole files those loaders take, short enough to be mutated whole.
TEST(GptFuzzSeeds, FirstGenerationSeedsLoadWhole) {
    const bytes gpt2 = gpt2_v1_seed(), gptj = gptj_v1_seed();
    EXPECT_LE(gpt2.size(), k_fuzz_max_len);
    EXPECT_LE(gptj.size(), k_fuzz_max_len);
    loaded_model<gpt2_v1_model> a(gpt2, k_ctx, [](const std::string & path, gpt2_v1_model & m, gpt_vocab & v) {
        return legacy_gpt2_model_load(path, m, v, 200);
    });
    EXPECT_EQ(a.result, LOAD_SUCCESS) << a.err;
    loaded_model<gptj_v1_model> b(gptj, k_ctx, [](const std::string & path, gptj_v1_model & m, gpt_vocab & v) {
        return legacy_gptj_model_load(path, m, v, 100);
    });
    EXPECT_EQ(b.result, LOAD_SUCCESS) << b.err;
}

} // namespace
