// Weights of the llama family loaded end to end from tiny files: which fields are filled, with
// which shapes and values, mapped or read, dense and with experts in both storage forms, and the
// messages of files that do not match the table.
#include "../tiny_model.h"

#include "llama.h"
#include "model/llama-model.h"

#include "ggml-backend.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <ostream>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using model_ptr = std::unique_ptr<llama_model, decltype(&llama_free_model)>;

// Members are destroyed in reverse order, so the model is freed first, while the log capture and
// the file still exist; keep model last. The log is constructed together with the struct, before
// any load starts, which is why load's messages can be read from it afterwards.
struct loaded {
    tiny_gguf   file;
    log_capture log;
    model_ptr   model{ nullptr, llama_free_model };
};

// Writes the cfg's file (after edit), loads it and keeps file, log and model together.
std::unique_ptr<loaded> load(const tiny_llama_config & cfg, bool use_mmap = true,
                             const std::function<void(tiny_gguf &)> & edit = nullptr) {
    // A refused load is not an error here: model simply stays null, and the caller decides whether
    // that is expected. The unique_ptr does not call its deleter on null.
    auto l = std::make_unique<loaded>();
    tiny_llama(l->file, cfg);
    // The edit runs between filling the tensors and writing them, so its changes reach the file
    // that is loaded. An empty std::function would throw if called, hence the test.
    if (edit) {
        edit(l->file);
    }
    llama_model_params p = llama_model_default_params();
    p.use_mmap = use_mmap;
    // The poisonedMatrix case depends on this flag: its invalid data is reported while the tensor
    // data is loaded and checked.
    p.check_tensors = true;
    l->model.reset(llama_load_model_from_file(l->file.write().c_str(), p));
    return l;
}

// ggml keeps four dimensions and sets unused ones to 1, so a 32 x 16 matrix gives { 32, 16, 1, 1
// }. t must not be null.
std::vector<int64_t> shape(const ggml_tensor * t) {
    return { t->ne[0], t->ne[1], t->ne[2], t->ne[3] };
}

// The first n values of t's data equal the file's values of `name` from element `first` on.
void expect_values(const ggml_tensor * t, const std::string & name, int64_t first = 0) {
    ASSERT_NE(t, nullptr);
    // The type has to be checked before the read, because the buffer below holds one float per
    // element. A failed ASSERT returns from this helper only; the calling test goes on.
    ASSERT_EQ(t->type, GGML_TYPE_F32);
    std::vector<float> data(ggml_nelements(t));
    ggml_backend_tensor_get(t, data.data(), 0, data.size() * sizeof(float));
    for (size_t i = 0; i < data.size(); ++i) {
        // The comparison is exact, without tolerance: F32 values are expected to pass through the
        // file and the loader unchanged.
        ASSERT_EQ(data[i], tiny_value(name, first + (int64_t) i)) << name << " at " << i;
    }
}

class WeightsLlama : public testing::TestWithParam<bool> {}; // mapped or read

TEST_P(WeightsLlama, DenseModelFillsEveryField) {
    auto l = load({}, GetParam());
    const llama_model * m = l->model.get();
    ASSERT_NE(m, nullptr) << l->log.text;

    // ne[0] is the embedding width, 32, and ne[1] the number of tokens, 16.
    EXPECT_EQ(shape(m->token_embd), (std::vector<int64_t>{ 32, 16, 1, 1 }));
    // The file has an output matrix of its own here, so the embedding must not be taken in its
    // place; MissingOutputReusesTheEmbedding covers the other case.
    EXPECT_STREQ(m->output->name, "output.weight");
    ASSERT_EQ(m->layers.size(), 2u);
    for (const llama_layer & layer : m->layers) {
        // grouped-query attention: keys and values are n_embd_head_v x n_head_kv wide
        EXPECT_EQ(shape(layer.attn_k), (std::vector<int64_t>{ 32, 16, 1, 1 }));
        EXPECT_EQ(shape(layer.attn_v), (std::vector<int64_t>{ 32, 16, 1, 1 }));
        // ne[0] is the input width of a matrix and ne[1] its output width: this one goes from the
        // feed-forward width 64 back to the embedding width 32.
        EXPECT_EQ(shape(layer.ffn_down), (std::vector<int64_t>{ 64, 32, 1, 1 }));
        EXPECT_NE(layer.attn_norm, nullptr);
        EXPECT_NE(layer.ffn_norm, nullptr);
        // Optional tensors that the file lacks leave their fields null instead of failing the
        // load. The expert gate is null as well, since this config has no experts.
        EXPECT_EQ(layer.attn_q_b, nullptr);
        EXPECT_EQ(layer.ffn_up_b, nullptr);
        EXPECT_EQ(layer.ffn_gate_inp, nullptr);
    }
    expect_values(m->token_embd, "token_embd.weight");
    expect_values(m->layers[1].ffn_up, "blk.1.ffn_up.weight");
    expect_values(m->output_norm, "output_norm.weight");

    // Each file tensor is registered once: 3 outside the layers (embedding, output norm, output)
    // and 9 in each of the 2 layers, 21 in all.
    EXPECT_EQ(m->tensors_by_name.size(), l->file.tensors.size());
    EXPECT_EQ(m->ctxs.size(), 1u);
    ASSERT_EQ(m->bufs.size(), 1u);
    EXPECT_EQ(ggml_backend_buffer_get_type(m->bufs[0]), ggml_backend_cpu_buffer_type());
    // mapped: the buffer is the file's range and the model keeps the mapping
    EXPECT_EQ(m->mappings.size(), GetParam() ? 1u : 0u);
    EXPECT_GT(m->t_load_us, 0);
    EXPECT_EQ(m->n_gpu_layers, 0);
}

// When output.weight is absent, the loader makes a second tensor from the embedding's entry in the
// file. It is a separate object, so the pointers differ, but its name and values are those of
// token_embd.weight.
TEST_P(WeightsLlama, MissingOutputReusesTheEmbedding) {
    tiny_llama_config cfg;
    cfg.output = false;
    auto l = load(cfg, GetParam());
    const llama_model * m = l->model.get();
    ASSERT_NE(m, nullptr) << l->log.text;
    ASSERT_NE(m->output, nullptr);
    EXPECT_NE(m->output, m->token_embd);
    EXPECT_STREQ(m->output->name, "token_embd.weight");
    expect_values(m->output, "token_embd.weight");
}

TEST_P(WeightsLlama, BiasesWhenTheFileHasThem) {
    tiny_llama_config cfg;
    cfg.attn_biases = true;
    cfg.ffn_biases = true;
    auto l = load(cfg, GetParam());
    const llama_model * m = l->model.get();
    ASSERT_NE(m, nullptr) << l->log.text;
    for (const llama_layer & layer : m->layers) {
        // A bias is as long as its matrix's output: 16 for the keys, and 64 for ffn_up below.
        EXPECT_EQ(shape(layer.attn_k_b), (std::vector<int64_t>{ 16, 1, 1, 1 }));
        EXPECT_NE(layer.attn_q_b, nullptr);
        EXPECT_NE(layer.attn_v_b, nullptr);
        EXPECT_NE(layer.attn_output_b, nullptr);
        EXPECT_EQ(shape(layer.ffn_up_b), (std::vector<int64_t>{ 64, 1, 1, 1 }));
        EXPECT_NE(layer.ffn_gate_b, nullptr);
        EXPECT_NE(layer.ffn_down_b, nullptr);
    }
    expect_values(m->layers[0].attn_v_b, "blk.0.attn_v.bias");
}

TEST_P(WeightsLlama, MergedExperts) {
    tiny_llama_config cfg;
    cfg.n_expert = 4;
    cfg.n_expert_used = 2;
    auto l = load(cfg, GetParam());
    const llama_model * m = l->model.get();
    ASSERT_NE(m, nullptr) << l->log.text;
    const llama_layer & layer = m->layers[1];
    EXPECT_EQ(shape(layer.ffn_gate_inp), (std::vector<int64_t>{ 32, 4, 1, 1 }));
    // The experts are stacked along the third dimension, each slice being a 64 x 32 matrix like
    // the dense ffn_down.
    EXPECT_EQ(shape(layer.ffn_down_exps), (std::vector<int64_t>{ 64, 32, 4, 1 }));
    // With experts, the expert tensors take the place of the dense feed-forward matrices, whose
    // fields stay null.
    EXPECT_EQ(layer.ffn_gate, nullptr);
    expect_values(layer.ffn_up_exps, "blk.1.ffn_up_exps.weight");
    // Merged experts are stored in the file just as the model uses them, so mapping still works,
    // unlike in the per-expert test that follows.
    EXPECT_EQ(m->mappings.size(), GetParam() ? 1u : 0u);
}

// The file holds one matrix per expert, while the model wants one tensor per kind. The loader
// creates the merged tensor and reads every expert through a view into its slice. The views carry
// the names of file tensors, so only the 2 * 3 merged tensors raise the count above the file's.
TEST_P(WeightsLlama, PerExpertTensorsAreMergedThroughViews) {
    tiny_llama_config cfg;
    cfg.n_expert = 4;
    cfg.n_expert_used = 2;
    cfg.per_expert = true;
    auto l = load(cfg, GetParam());
    const llama_model * m = l->model.get();
    ASSERT_NE(m, nullptr) << l->log.text;
    const llama_layer & layer = m->layers[0];
    EXPECT_STREQ(layer.ffn_up_exps->name, "blk.0.ffn_up_exps.weight");
    EXPECT_EQ(shape(layer.ffn_gate_exps), (std::vector<int64_t>{ 32, 64, 4, 1 }));
    // expert 3's slice of the merged tensor holds blk.0.ffn_up.3.weight
    std::vector<float> slice(32 * 64);
    // nb[2] is the byte distance between experts: 32 * 64 floats of 4 bytes make 8192, so expert 3
    // starts at byte 24576.
    ggml_backend_tensor_get(layer.ffn_up_exps, slice.data(), 3 * layer.ffn_up_exps->nb[2], slice.size() * sizeof(float));
    for (size_t i = 0; i < slice.size(); ++i) {
        ASSERT_EQ(slice[i], tiny_value("blk.0.ffn_up.3.weight", (int64_t) i));
    }
    // the merged tensors are not in the file: nothing is served from the mapping
    EXPECT_TRUE(m->mappings.empty());
    // three merged tensors and twelve views per layer beside the other tensors
    EXPECT_EQ(m->tensors_by_name.size(), l->file.tensors.size() + 2 * 3);
}

// Bool() yields false and true, so each TEST_P above runs once read and once mapped, with the mode
// as the suffix of its name.
INSTANTIATE_TEST_SUITE_P(MmapOrRead, WeightsLlama, testing::Bool(),
                         [](const auto & info) { return info.param ? "mapped" : "read"; });

// A plain TEST under this suite name derives from testing::Test, not from the fixture class, and
// has no GetParam(). It does not clash with the parameterised tests, which are registered as
// MmapOrRead/WeightsLlama. These tests use load's default, mapped.
TEST(WeightsLlama, ArchitecturesSharingTheTable) {
    for (const char * arch : { "refact", "minicpm" }) {
        tiny_llama_config cfg;
        cfg.arch = arch;
        auto l = load(cfg);
        ASSERT_NE(l->model, nullptr) << arch << "\n" << l->log.text;
        EXPECT_NE(l->model->layers[1].ffn_gate, nullptr);
    }
}

// The per-expert form loads for this architecture, while the merged form is refused; see
// minicpmMergedExperts in the table below.
TEST(WeightsLlama, MinicpmExpertsAreAlwaysMergedFromViews) {
    tiny_llama_config cfg;
    cfg.arch = "minicpm";
    cfg.n_expert = 2;
    cfg.n_expert_used = 1;
    cfg.per_expert = true;
    auto l = load(cfg);
    ASSERT_NE(l->model, nullptr) << l->log.text;
    // minicpm's name table has no merged kinds
    EXPECT_STREQ(l->model->layers[0].ffn_gate_exps->name, "__missing__");
}

TEST(WeightsLlama, QuantisedMatrices) {
    tiny_llama_config cfg;
    // Q8_0 packs 32 values to a block, so the rows of 32 and 64 values are whole blocks. The
    // setting applies to matrices; the norms stay F32.
    cfg.matrix_type = GGML_TYPE_Q8_0;
    auto l = load(cfg);
    ASSERT_NE(l->model, nullptr) << l->log.text;
    EXPECT_EQ(l->model->layers[0].attn_q->type, GGML_TYPE_Q8_0);
    EXPECT_EQ(l->model->output_norm->type, GGML_TYPE_F32);
}

TEST(WeightsLlama, NoLayers) {
    tiny_llama_config cfg;
    cfg.n_layer = 0;
    auto l = load(cfg);
    ASSERT_NE(l->model, nullptr) << l->log.text;
    EXPECT_TRUE(l->model->layers.empty());
    // The three left are the tensors outside the layers: embedding, output norm and output.
    EXPECT_EQ(l->model->tensors_by_name.size(), 3u);
}

struct mismatch_case {
    const char *    name;
    tiny_llama_config cfg;
    // A plain function pointer, which a lambda without captures converts to. It is null where the
    // config alone causes the refusal.
    void (*edit)(tiny_gguf & g);
    // Part of the expected log text, searched for as a substring.
    const char *    message;
};

TEST_ROW_NAME(mismatch_case, name)

tiny_llama_config with_experts(const char * arch, bool per_expert) {
    tiny_llama_config s;
    s.arch = arch;
    s.n_expert = 4;
    s.n_expert_used = 2;
    s.per_expert = per_expert;
    return s;
}

// minicpm's name table has no merged expert kinds, so all three of every layer are looked up as
// "__missing__". Square experts give them one shape: a file holding one merged tensor under that
// name (the other five kept under unused names, so that the tensor count matches the creations)
// must not have it bound six times.
tiny_llama_config square_experts(const char * arch) {
    tiny_llama_config s = with_experts(arch, false);
    // At the default width, gate and up are { 32, 64, 4 } and down is { 64, 32, 4 }; with n_ff
    // equal to n_embd all three become { 32, 32, 4 }, so a shape check cannot tell them apart.
    s.n_ff = s.n_embd;
    return s;
}

void name_merged_experts_missing(tiny_gguf & g) {
    int n = 0;
    for (tiny_tensor & t : g.tensors) {
        if (t.name.find("_exps.") != std::string::npos) {
            // n is already incremented when the second branch reads it: the first match becomes
            // "__missing__" and the next five "unused.2" to "unused.6", all distinct. The dot in
            // "_exps." limits the match to the merged tensors.
            t.name = n++ == 0 ? "__missing__" : "unused." + std::to_string(n);
        }
    }
}

class WeightsLlamaMismatch : public testing::TestWithParam<mismatch_case> {};

TEST_P(WeightsLlamaMismatch, IsRefusedWithItsMessage) {
    const auto edit = GetParam().edit;
    // The wrapping lambda makes a non-empty std::function even for a null edit, so load's own test
    // would not catch it and the pointer is tested again inside.
    auto l = load(GetParam().cfg, true, [edit](tiny_gguf & g) { if (edit) edit(g); });
    EXPECT_EQ(l->model, nullptr);
    // The null model alone would not show that the load failed for the intended reason, so the
    // message is checked too.
    EXPECT_NE(l->log.text.find(GetParam().message), std::string::npos) << l->log.text;
}

// The counts and shapes in the messages follow from the default config: an added tensor makes 22
// in the file against 21 created, and attn_q is 32 x 32. In expertOfAnotherType the other experts
// stay f32, so expert 3 is the one that does not fit the merged tensor. When the merged gate is
// not found, the loader turns to expert 0 of layer 0, which is why two minicpm cases end at
// blk.0.ffn_gate.0.weight. Changing the tiny model's defaults means changing these texts.
INSTANTIATE_TEST_SUITE_P(Cases, WeightsLlamaMismatch, testing::Values(
    mismatch_case{ "missingRequired", {}, [](tiny_gguf & g) { g.remove("blk.1.ffn_norm.weight"); },
                   "check_tensor_dims: tensor 'blk.1.ffn_norm.weight' not found" },
    mismatch_case{ "wrongShape", {}, [](tiny_gguf & g) { g.find("blk.0.attn_q.weight")->ne = { 32, 16 }; },
                   "check_tensor_dims: tensor 'blk.0.attn_q.weight' has wrong shape; "
                   "expected    32,    32, got    32,    16,     1,     1" },
    mismatch_case{ "optionalWithWrongShape", {}, [](tiny_gguf & g) { g.add("blk.0.attn_q.bias", { 31 }); },
                   "tensor 'blk.0.attn_q.bias' has wrong shape" },
    mismatch_case{ "extraTensor", {}, [](tiny_gguf & g) { g.add("blk.0.extra.weight", { 4 }); },
                   "done_getting_tensors: wrong number of tensors; expected 22, got 21" },
    mismatch_case{ "missingDownExps", with_experts("llama", false),
                   [](tiny_gguf & g) { g.remove("blk.0.ffn_down_exps.weight"); },
                   "check_tensor_dims: tensor 'blk.0.ffn_down_exps.weight' not found" },
    mismatch_case{ "expertOfAnotherType", with_experts("llama", true),
                   [](tiny_gguf & g) { g.find("blk.0.ffn_gate.3.weight")->type = GGML_TYPE_F16; },
                   "create_tensor_as_view: tensor 'blk.0.ffn_gate.3.weight' has wrong type; expected f32, got f16" },
    mismatch_case{ "expertMissing", with_experts("llama", true),
                   [](tiny_gguf & g) { g.remove("blk.1.ffn_down.2.weight"); },
                   "check_tensor_dims: tensor 'blk.1.ffn_down.2.weight' not found" },
    mismatch_case{ "expertZeroOfAnotherShape", with_experts("llama", true),
                   [](tiny_gguf & g) { g.find("blk.0.ffn_up.0.weight")->ne = { 32, 32 }; },
                   "check_tensor_dims: tensor 'blk.0.ffn_up.0.weight' has wrong shape" },
    mismatch_case{ "refactWithExperts", with_experts("refact", false), nullptr,
                   "check_tensor_dims: tensor '__missing__' not found" },
    mismatch_case{ "minicpmMergedExperts", with_experts("minicpm", false), nullptr,
                   "require_tensor_meta: tensor 'blk.0.ffn_gate.0.weight' not found" },
    mismatch_case{ "fileTensorNamedAsAMissingKind", square_experts("minicpm"), name_merged_experts_missing,
                   "require_tensor_meta: tensor 'blk.0.ffn_gate.0.weight' not found" },
    mismatch_case{ "poisonedMatrix", {}, [](tiny_gguf & g) { g.find("blk.1.ffn_down.weight")->poison = true; },
                   "load_all_data: tensor 'blk.1.ffn_down.weight' has invalid data" }),
    test_names::param_name);

} // namespace
