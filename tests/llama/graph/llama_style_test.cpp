// The eight LLaMA-style decoders against the double-precision llama pass with each one's
// departures switched on: biases, NeoX rotation, layer norms with biases, ALiBi instead of
// rotation (baichuan 13B), GELU, and the scalings of MiniCPM and Gemma. Every logits row of a
// 24-token prompt within 1e-4 of the largest logit (single-precision rounding and the F16 V
// cache), 5e-4 for baichuan's 32 and 40 layers of that rounding, 3e-3 where GELU goes through
// its half-precision table.
#include "../runtime/runtime_fixture.h"
#include "test-names.h"

#include "runtime/llama-context.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace runtime_test;

namespace {

// One row per architecture or variant, with its callbacks run at three stages: config edits the
// hyperparameters before any tensor is written, extra changes the tensor set of the unfinished
// file, and prepare works on the finished context. A null callback is skipped. The tolerance is a
// fraction of the largest logit, not an absolute error.
struct style_case {
    const char *                                           name;
    const char *                                           arch;
    std::function<void(tiny_llama_config &)>               config;
    std::function<void(tiny_gguf &, const tiny_llama_config &)> extra; // tensors the architecture adds or drops
    reference_options                                      options;
    double                                                 tolerance;
    std::function<void(llama_context *)>                   prepare = nullptr; // before the decode
};

TEST_ROW_NAME(style_case, name)

class LlamaStyle : public testing::TestWithParam<style_case> {};

// Adds a one-dimensional tensor to every block, so "attn_q.bias" on two blocks gives
// blk.0.attn_q.bias and blk.1.attn_q.bias. The count comes from cfg, which must already hold the
// row's depth.
void add_per_block(tiny_gguf & g, const tiny_llama_config & cfg, const std::string & kind, int64_t width) {
    for (uint32_t i = 0; i < cfg.n_layer; ++i) {
        g.add("blk." + std::to_string(i) + "." + kind, { width });
    }
}

void qkv_biases(tiny_gguf & g, const tiny_llama_config & cfg) {
    // Keys and values are only as wide as their own heads: with 128 wide embeddings, 4 heads and 2
    // KV heads that is 128 / 4 * 2 = 64, while the query bias keeps the full 128.
    const int64_t gqa = cfg.n_embd / cfg.n_head * cfg.n_head_kv;
    add_per_block(g, cfg, "attn_q.bias", cfg.n_embd);
    add_per_block(g, cfg, "attn_k.bias", gqa);
    add_per_block(g, cfg, "attn_v.bias", gqa);
}

void norm_biases(tiny_gguf & g, const tiny_llama_config & cfg) {
    add_per_block(g, cfg, "attn_norm.bias", cfg.n_embd);
    add_per_block(g, cfg, "ffn_norm.bias", cfg.n_embd);
    // The final norm sits outside the blocks, so the per-block helper does not reach it.
    g.add("output_norm.bias", { cfg.n_embd });
}

TEST_P(LlamaStyle, EveryRowMatchesTheReferenceWithItsDepartures) {
    const style_case & c = GetParam();
    tiny_gguf g;
    tiny_llama_config cfg = reference_config();
    cfg.arch = c.arch;
    if (c.config) {
        c.config(cfg);
    }
    tiny_llama(g, cfg);
    if (c.extra) {
        c.extra(g, cfg);
    }
    // Comes after extra, once the file has its full set of tensors.
    set_reference_values(g, c.arch);

    log_capture log;
    model_ptr model = load_model(g.write());
    ASSERT_NE(model, nullptr) << log.text;
    context_ptr ctx = new_context(model.get(), small_params());
    ASSERT_NE(ctx, nullptr) << log.text;

    const std::vector<llama_token> tokens = prompt_tokens(24, cfg.n_vocab);
    std::vector<llama_pos> positions;
    // The reference takes explicit positions; 0 to 23 are those the batch gets by starting at
    // position 0.
    for (size_t i = 0; i < tokens.size(); ++i) {
        positions.push_back((llama_pos) i);
    }
    // The control vector has to be in the context before the decode, which builds the graph that
    // adds it.
    if (c.prepare) {
        c.prepare(ctx.get());
    }
    token_batch batch = sequence_batch(tokens, 0, 0, true);
    ASSERT_EQ(llama_decode(ctx.get(), batch.view()), 0) << log.text;

    const auto expected = reference_llama(model.get(), c.arch, c.options).forward(tokens, positions);
    double scale = 0.0;
    const double worst = worst_logit_error(ctx.get(), expected, &scale);
    // The bound below is relative, so logits that were all zero on both sides would pass it with 0
    // <= 0. Requiring a real magnitude keeps the comparison meaningful.
    ASSERT_GT(scale, 0.1);
    EXPECT_LE(worst, c.tolerance * scale) << "largest logit " << scale;
}

reference_options neox() {
    reference_options o;
    o.neox = true;
    return o;
}

reference_options alibi() {
    reference_options o;
    o.alibi = true;
    return o;
}

reference_options layer_norm() {
    reference_options o;
    o.layer_norm = true;
    return o;
}

// The factors are worked out for the two-block, 128 wide reference model: the residual scale is
// 1.4 / sqrt(2), about 0.99, and the head scale 256 / 128 = 2. A row that changed the depth or
// width would need other values here.
reference_options minicpm() {
    reference_options o;
    o.input_scale    = 12.0;
    o.residual_scale = 1.4 / std::sqrt(2.0);
    o.head_scale     = 256.0 / 128.0;
    return o;
}

// The input scale is the square root of the embedding width, about 11.31 for 128, and must follow
// that width.
reference_options gemma() {
    reference_options o;
    o.neox        = true;
    o.gelu        = true;
    o.input_scale = std::sqrt(128.0);
    return o;
}

// The control vector the test adds to block 1's output (what applying a control-vector file
// leaves in the context).
std::vector<float> control_values() {
    std::vector<float> v(128);
    for (size_t i = 0; i < v.size(); ++i) {
        v[i] = 0.5f * tiny_value("control", (int64_t) i);
    }
    return v;
}

// Fills the context's control vector by hand. Block 0 keeps a null entry and block 1 gets the
// tensor; the ggml context and the buffer are handed to cv, not freed here, since the tensors must
// outlive this call.
void set_control_vector(llama_context * ctx) {
    const int n_layer = 2, il = 1;
    llama_control_vector & cv = ctx->cvec;
    // The last field turns off data allocation: this context holds tensor headers only, and the
    // values live in the backend buffer allocated below.
    ggml_init_params params = { ggml_tensor_overhead() * n_layer, nullptr, true };
    ggml_context * tensors = ggml_init(params);
    cv.layer_vectors.assign(n_layer, nullptr);
    for (int i = 1; i < n_layer; ++i) {
        cv.layer_vectors[i] = ggml_new_tensor_1d(tensors, GGML_TYPE_F32, 128);
    }
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors_from_buft(tensors, ggml_backend_cpu_buffer_type());
    ggml_backend_buffer_clear(buf, 0);
    const std::vector<float> v = control_values();
    ggml_backend_tensor_set(cv.layer_vectors[il], v.data(), 0, v.size() * sizeof(float));
    cv.ctxs.push_back(tensors);
    cv.bufs.push_back(buf);
    // Both ends of the range are the same block, so the vector is added once, as in the reference.
    cv.first_layer = il;
    cv.last_layer  = il;
}

// The reference's side of the same addition: block 1 again, with the same values widened to
// double. The block number here and il in set_control_vector must change together.
reference_options control() {
    reference_options o;
    const std::vector<float> v = control_values();
    o.layer_add.push_back({ 1, std::vector<double>(v.begin(), v.end()) });
    return o;
}

// Baichuan's depth selects its size class: 32 blocks build the 7B graph with rotation, 40 the 13B
// one with ALiBi, which also needs as many KV heads as heads, hence 4. Rows without a config run
// the reference model's shape unchanged.
const style_case k_styles[] = {
    { "llama_experts", "llama", [](tiny_llama_config & c) { c.n_expert = 4; c.n_expert_used = 2; }, nullptr, {}, 1e-4 },
    // one expert used, its weight normalised to 1: each token's output is its chosen expert's
    { "llama_one_expert_used", "llama", [](tiny_llama_config & c) { c.n_expert = 4; c.n_expert_used = 1; }, nullptr,
      {}, 1e-4 },
    { "llama_control_vector", "llama", nullptr, nullptr, control(), 1e-4, set_control_vector },
    { "llama_with_biases", "llama", [](tiny_llama_config & c) { c.attn_biases = true; c.ffn_biases = true; }, nullptr,
      {}, 1e-4 },
    { "baichuan_7b", "baichuan", [](tiny_llama_config & c) { c.n_layer = 32; }, nullptr, {}, 5e-4 },
    { "baichuan_13b_alibi", "baichuan", [](tiny_llama_config & c) { c.n_layer = 40; c.n_head_kv = 4; }, nullptr,
      alibi(), 5e-4 },
    { "xverse", "xverse", nullptr, nullptr, {}, 1e-4 },
    { "qwen2", "qwen2", nullptr, qkv_biases, neox(), 1e-4 },
    { "orion", "orion", nullptr, norm_biases, layer_norm(), 1e-4 },
    { "internlm2", "internlm2", nullptr, nullptr, {}, 1e-4 },
    { "minicpm", "minicpm", nullptr, nullptr, minicpm(), 1e-4 },
    { "gemma", "gemma", [](tiny_llama_config & c) { c.output = false; }, nullptr, gemma(), 3e-3 },
};

INSTANTIATE_TEST_SUITE_P(Architectures, LlamaStyle, testing::ValuesIn(k_styles), test_names::param_name);

} // namespace
