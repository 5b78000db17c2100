// Weights of falcon, gpt2, gptneox, mpt, starcoder, bloom, baichuan, stablelm, qwen, qwen2, bert,
// nomic-bert, jina-bert-v2, grok and qwen2moe, loaded end to end from tiny files written from
// each architecture's tensor list: every field the list names gets its tensor and shape and every
// other field stays null; each required tensor is left out in turn, the optional ones together.
#include "../tiny_model.h"

#include "llama.h"
#include "model/llama-model.h"

#include "ggml-backend.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

// The tiny models' sizes: 4 heads of 8 values, 2 key/value heads.
constexpr int64_t E = 32;          // n_embd
constexpr int64_t V = 16;          // n_vocab
constexpr int64_t C = 128;         // n_ctx_train
constexpr int64_t F = 64;          // n_ff
// 2 key/value heads of 8 values, so keys and values are half as wide as the queries.
constexpr int64_t G = 16;          // n_embd_v_gqa
// 32 + 2 * 16 = 64: full-width queries, then the narrower keys and values. The qwen row uses 3 * E
// = 96 instead.
constexpr int64_t QKV = E + 2 * G; // fused projection
constexpr int64_t T = 2;           // token types
constexpr int64_t X = 4;           // experts
constexpr int64_t XU = 2;          // experts used
// Two blocks let a test change one and leave the other intact. The grok row's refusal text names
// blk.1, the last block, so it has to change along with this number.
constexpr uint32_t N_LAYER = 2;

using model_field = ggml_tensor * llama_model::*;
using layer_field = ggml_tensor * llama_layer::*;

// One tensor of an architecture's file: model-wide (mf) or in every block (lf, name without
// the "blk.N." prefix).
struct arch_tensor {
    std::string          name;
    // Given without trailing ones; padded() fills up to ggml's four dimensions before a
    // comparison.
    std::vector<int64_t> ne;
    // M() sets mf and L() sets lf, leaving the other null. Code below tests which one is set to
    // tell model-wide tensors from block tensors.
    model_field          mf = nullptr;
    layer_field          lf = nullptr;
    // An optional tensor may be absent, but if present it must still have the right shape.
    bool                 optional = false;
    std::string          when_missing = {}; // the refusal when left out, if not the usual not-found
};

// Leaves when_missing empty, so the usual not-found text is expected; with_missing() overrides it.
arch_tensor M(std::string name, std::vector<int64_t> ne, model_field f, bool optional = false) {
    return { std::move(name), std::move(ne), f, nullptr, optional };
}
arch_tensor L(std::string name, std::vector<int64_t> ne, layer_field f, bool optional = false) {
    return { std::move(name), std::move(ne), nullptr, f, optional };
}
constexpr bool OPT = true;

// Works on its own copy, so it can wrap an L(...) call inside a list.
arch_tensor with_missing(arch_tensor t, std::string message) {
    t.when_missing = std::move(message);
    return t;
}

struct arch_case {
    const char *             arch;
    // Order matters: files are written in it, and the last entry has to be a block tensor, because
    // a test reads its values through lf.
    std::vector<arch_tensor> tensors;
    bool                     tied_output = false; // a missing output.weight reuses the token embedding
    // Zero means no experts, and write_arch_model then writes zero used experts as well.
    uint32_t                 n_expert = 0;
};

TEST_ROW_NAME(arch_case, arch)

#define MODEL_FIELD(x) { #x, &llama_model::x }
#define LAYER_FIELD(x) { #x, &llama_layer::x }

const std::pair<const char *, model_field> model_fields[] = {
    MODEL_FIELD(token_embd), MODEL_FIELD(token_types), MODEL_FIELD(position_embd), MODEL_FIELD(token_embd_norm),
    MODEL_FIELD(token_embd_norm_b), MODEL_FIELD(output_norm), MODEL_FIELD(output_norm_b), MODEL_FIELD(output),
    MODEL_FIELD(output_b),
};

// The tables pair each field's name, for failure messages, with its member pointer. expect_fields
// walks these tables, so a tensor field without an entry here is never checked for being null; a
// new field needs its own line.
const std::pair<const char *, layer_field> layer_fields[] = {
    LAYER_FIELD(attn_norm), LAYER_FIELD(attn_norm_b), LAYER_FIELD(attn_norm_2), LAYER_FIELD(attn_norm_2_b),
    LAYER_FIELD(attn_q_norm), LAYER_FIELD(attn_q_norm_b), LAYER_FIELD(attn_k_norm), LAYER_FIELD(attn_k_norm_b),
    LAYER_FIELD(attn_output_norm), LAYER_FIELD(attn_output_norm_b), LAYER_FIELD(attn_q_a_norm),
    LAYER_FIELD(attn_kv_a_norm), LAYER_FIELD(attn_q), LAYER_FIELD(attn_k), LAYER_FIELD(attn_v),
    LAYER_FIELD(attn_output), LAYER_FIELD(attn_qkv), LAYER_FIELD(attn_q_a), LAYER_FIELD(attn_q_b_proj),
    LAYER_FIELD(attn_kv_a_mqa), LAYER_FIELD(attn_kv_b), LAYER_FIELD(attn_q_b), LAYER_FIELD(attn_k_b),
    LAYER_FIELD(attn_v_b), LAYER_FIELD(attn_output_b), LAYER_FIELD(attn_qkv_b), LAYER_FIELD(ffn_norm),
    LAYER_FIELD(ffn_norm_b), LAYER_FIELD(layer_output_norm), LAYER_FIELD(layer_output_norm_b),
    LAYER_FIELD(ffn_norm_exps), LAYER_FIELD(ffn_gate), LAYER_FIELD(ffn_down), LAYER_FIELD(ffn_up),
    LAYER_FIELD(ffn_gate_inp), LAYER_FIELD(ffn_gate_exps), LAYER_FIELD(ffn_down_exps), LAYER_FIELD(ffn_up_exps),
    LAYER_FIELD(ffn_gate_inp_shexp), LAYER_FIELD(ffn_gate_shexp), LAYER_FIELD(ffn_down_shexp),
    LAYER_FIELD(ffn_up_shexp), LAYER_FIELD(ffn_gate_b), LAYER_FIELD(ffn_down_b), LAYER_FIELD(ffn_up_b),
    LAYER_FIELD(ffn_act), LAYER_FIELD(ssm_in), LAYER_FIELD(ssm_x), LAYER_FIELD(ssm_dt), LAYER_FIELD(ssm_out),
    LAYER_FIELD(ssm_conv1d), LAYER_FIELD(ssm_a), LAYER_FIELD(ssm_d), LAYER_FIELD(ssm_conv1d_b),
    LAYER_FIELD(ssm_dt_b), LAYER_FIELD(rope_factors_long), LAYER_FIELD(rope_factors_short),
};

using lm = llama_model;
using ll = llama_layer;

// The block shared by gpt2, gptneox, starcoder and bloom; mpt's has every bias optional.
std::vector<arch_tensor> gpt2_block(bool optional_biases) {
    // Passed to the biases alone: the weights stay required even when this is true.
    const bool B = optional_biases;
    return {
        L("attn_norm.weight", { E }, &ll::attn_norm),          L("attn_norm.bias", { E }, &ll::attn_norm_b, B),
        L("attn_qkv.weight", { E, QKV }, &ll::attn_qkv),       L("attn_qkv.bias", { QKV }, &ll::attn_qkv_b, B),
        L("attn_output.weight", { E, E }, &ll::attn_output),   L("attn_output.bias", { E }, &ll::attn_output_b, B),
        L("ffn_norm.weight", { E }, &ll::ffn_norm),            L("ffn_norm.bias", { E }, &ll::ffn_norm_b, B),
        L("ffn_down.weight", { F, E }, &ll::ffn_down),         L("ffn_down.bias", { E }, &ll::ffn_down_b, B),
        L("ffn_up.weight", { E, F }, &ll::ffn_up),             L("ffn_up.bias", { F }, &ll::ffn_up_b, B),
    };
}

// Keeps the order, a before b, so the last entry of b becomes the last of the result. The first
// list is taken by value and can be a temporary.
std::vector<arch_tensor> join(std::vector<arch_tensor> a, const std::vector<arch_tensor> & b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Keys and values are E x G = 32 x 16 because there are fewer key/value heads than query heads.
// Namespace-scope objects of one source file are initialised from top to bottom, so these lists
// must stay above any such object that calls arch_cases().
const std::vector<arch_tensor> separate_qkv = {
    L("attn_q.weight", { E, E }, &ll::attn_q), L("attn_k.weight", { E, G }, &ll::attn_k),
    L("attn_v.weight", { E, G }, &ll::attn_v), L("attn_output.weight", { E, E }, &ll::attn_output),
};
// The down projection has its dimensions swapped, { F, E }, as it maps the inner width back to the
// embedding.
const std::vector<arch_tensor> gated_ffn = {
    L("ffn_gate.weight", { E, F }, &ll::ffn_gate), L("ffn_down.weight", { F, E }, &ll::ffn_down),
    L("ffn_up.weight", { E, F }, &ll::ffn_up),
};

// Builds the table anew on each call; case_of keeps one copy for the tests that need a single row.
// A new architecture needs a row here, and the parameterised tests then pick it up.
std::vector<arch_case> arch_cases() {
    const arch_tensor embd = M("token_embd.weight", { E, V }, &lm::token_embd);
    const arch_tensor pos = M("position_embd.weight", { E, C }, &lm::position_embd);
    const arch_tensor norm = M("output_norm.weight", { E }, &lm::output_norm);
    const arch_tensor norm_b = M("output_norm.bias", { E }, &lm::output_norm_b);
    const arch_tensor out = M("output.weight", { E, V }, &lm::output);
    const arch_tensor types = M("token_types.weight", { E, T }, &lm::token_types);
    const arch_tensor embd_norm = M("token_embd_norm.weight", { E }, &lm::token_embd_norm);
    const arch_tensor embd_norm_b = M("token_embd_norm.bias", { E }, &lm::token_embd_norm_b);
    // Shared starts of the lists. An architecture without position embeddings, or with some of
    // these optional, spells out its own.
    const std::vector<arch_tensor> gpt2_head = { embd, pos, norm, norm_b, out };
    const std::vector<arch_tensor> plain_head = { embd, norm, out };

    // Each row gives the architecture, its tensors, whether the output may be tied, and the expert
    // count. Shapes that break the common pattern are stablelm's query and key norms, sized per
    // head (8 values by 4 query heads or 2 key/value heads), and qwen's feed-forward, which is F /
    // 2 = 32 wide.
    return {
        { "falcon", { embd, norm, norm_b, out,
                      L("attn_norm.weight", { E }, &ll::attn_norm), L("attn_norm.bias", { E }, &ll::attn_norm_b),
                      L("attn_norm_2.weight", { E }, &ll::attn_norm_2, OPT),
                      L("attn_norm_2.bias", { E }, &ll::attn_norm_2_b, OPT),
                      L("attn_qkv.weight", { E, QKV }, &ll::attn_qkv),
                      L("attn_output.weight", { E, E }, &ll::attn_output),
                      L("ffn_down.weight", { F, E }, &ll::ffn_down), L("ffn_up.weight", { E, F }, &ll::ffn_up) },
          true },
        { "gpt2", join(gpt2_head, gpt2_block(false)) },
        { "gptneox", join({ embd, norm, norm_b, out }, gpt2_block(false)) },
        { "mpt", join(join({ embd, M("position_embd.weight", { E, C }, &lm::position_embd, OPT), norm,
                             M("output_norm.bias", { E }, &lm::output_norm_b, OPT), out },
                           gpt2_block(true)),
                      { L("attn_q_norm.weight", { E }, &ll::attn_q_norm, OPT),
                        L("attn_q_norm.bias", { E }, &ll::attn_q_norm_b, OPT),
                        L("attn_k_norm.weight", { E }, &ll::attn_k_norm, OPT),
                        L("attn_k_norm.bias", { E }, &ll::attn_k_norm_b, OPT),
                        L("ffn.act.scales", { F }, &ll::ffn_act, OPT) }),
          true },
        { "starcoder", join(gpt2_head, gpt2_block(false)), true },
        { "bloom", join({ embd, embd_norm, embd_norm_b, norm, norm_b, out }, gpt2_block(false)) },

        { "baichuan", join(join(join(plain_head, { L("attn_norm.weight", { E }, &ll::attn_norm) }), separate_qkv),
                           join({ L("ffn_norm.weight", { E }, &ll::ffn_norm) }, gated_ffn)) },
        { "stablelm", join(join({ embd, norm_b, norm, out, L("attn_norm.weight", { E }, &ll::attn_norm),
                                  L("attn_norm.bias", { E }, &ll::attn_norm_b) }, separate_qkv),
                           join({ L("attn_q.bias", { E }, &ll::attn_q_b, OPT), L("attn_k.bias", { G }, &ll::attn_k_b, OPT),
                                  L("attn_v.bias", { G }, &ll::attn_v_b, OPT),
                                  L("attn_q_norm.weight", { 8, 4 }, &ll::attn_q_norm, OPT),
                                  L("attn_k_norm.weight", { 8, 2 }, &ll::attn_k_norm, OPT),
                                  L("ffn_norm.weight", { E }, &ll::ffn_norm, OPT),
                                  L("ffn_norm.bias", { E }, &ll::ffn_norm_b, OPT) }, gated_ffn)) },
        { "qwen", join(plain_head, { L("attn_norm.weight", { E }, &ll::attn_norm),
                                     L("attn_qkv.weight", { E, 3 * E }, &ll::attn_qkv),
                                     L("attn_qkv.bias", { 3 * E }, &ll::attn_qkv_b),
                                     L("attn_output.weight", { E, E }, &ll::attn_output),
                                     L("ffn_norm.weight", { E }, &ll::ffn_norm),
                                     L("ffn_gate.weight", { E, F / 2 }, &ll::ffn_gate),
                                     L("ffn_down.weight", { F / 2, E }, &ll::ffn_down),
                                     L("ffn_up.weight", { E, F / 2 }, &ll::ffn_up) }) },
        { "qwen2", join(join(join(plain_head, { L("attn_norm.weight", { E }, &ll::attn_norm) }), separate_qkv),
                        join({ L("attn_q.bias", { E }, &ll::attn_q_b), L("attn_k.bias", { G }, &ll::attn_k_b),
                               L("attn_v.bias", { G }, &ll::attn_v_b), L("ffn_norm.weight", { E }, &ll::ffn_norm) },
                             gated_ffn)),
          true },

        { "bert", { embd, types, pos, embd_norm, embd_norm_b,
                    L("attn_q.weight", { E, E }, &ll::attn_q), L("attn_q.bias", { E }, &ll::attn_q_b),
                    L("attn_k.weight", { E, G }, &ll::attn_k), L("attn_k.bias", { G }, &ll::attn_k_b),
                    L("attn_v.weight", { E, G }, &ll::attn_v), L("attn_v.bias", { G }, &ll::attn_v_b),
                    L("attn_output.weight", { E, E }, &ll::attn_output),
                    L("attn_output_norm.weight", { E }, &ll::attn_output_norm),
                    L("attn_output_norm.bias", { E }, &ll::attn_output_norm_b),
                    L("ffn_up.weight", { E, F }, &ll::ffn_up), L("ffn_down.weight", { F, E }, &ll::ffn_down),
                    L("attn_output.bias", { E }, &ll::attn_output_b), L("ffn_up.bias", { F }, &ll::ffn_up_b),
                    L("ffn_down.bias", { E }, &ll::ffn_down_b),
                    L("layer_output_norm.weight", { E }, &ll::layer_output_norm),
                    L("layer_output_norm.bias", { E }, &ll::layer_output_norm_b) } },
        { "nomic-bert", { embd, types, embd_norm, embd_norm_b,
                          L("attn_qkv.weight", { E, QKV }, &ll::attn_qkv),
                          L("attn_output.weight", { E, E }, &ll::attn_output),
                          L("attn_output_norm.weight", { E }, &ll::attn_output_norm),
                          L("attn_output_norm.bias", { E }, &ll::attn_output_norm_b),
                          L("ffn_up.weight", { E, F }, &ll::ffn_up), L("ffn_down.weight", { F, E }, &ll::ffn_down),
                          L("ffn_gate.weight", { E, F }, &ll::ffn_gate),
                          L("layer_output_norm.weight", { E }, &ll::layer_output_norm),
                          L("layer_output_norm.bias", { E }, &ll::layer_output_norm_b) } },
        { "jina-bert-v2", { embd, types, embd_norm, embd_norm_b,
                            L("attn_q.weight", { E, E }, &ll::attn_q), L("attn_q.bias", { E }, &ll::attn_q_b),
                            L("attn_q_norm.weight", { E }, &ll::attn_q_norm, OPT),
                            L("attn_q_norm.bias", { E }, &ll::attn_q_norm_b, OPT),
                            L("attn_k.weight", { E, G }, &ll::attn_k), L("attn_k.bias", { G }, &ll::attn_k_b),
                            L("attn_k_norm.weight", { E }, &ll::attn_k_norm, OPT),
                            L("attn_k_norm.bias", { E }, &ll::attn_k_norm_b, OPT),
                            L("attn_v.weight", { E, G }, &ll::attn_v), L("attn_v.bias", { G }, &ll::attn_v_b),
                            L("attn_output.weight", { E, E }, &ll::attn_output),
                            L("attn_output.bias", { E }, &ll::attn_output_b),
                            L("attn_output_norm.weight", { E }, &ll::attn_output_norm),
                            L("attn_output_norm.bias", { E }, &ll::attn_output_norm_b),
                            L("ffn_up.weight", { E, F }, &ll::ffn_up), L("ffn_gate.weight", { E, F }, &ll::ffn_gate),
                            L("ffn_down.weight", { F, E }, &ll::ffn_down), L("ffn_down.bias", { E }, &ll::ffn_down_b),
                            L("layer_output_norm.weight", { E }, &ll::layer_output_norm),
                            L("layer_output_norm.bias", { E }, &ll::layer_output_norm_b) } },

        { "grok", join(join(join(plain_head, { L("attn_norm.weight", { E }, &ll::attn_norm) }), separate_qkv),
                       { L("attn_output_norm.weight", { E }, &ll::attn_output_norm),
                         L("ffn_norm.weight", { E }, &ll::ffn_norm),
                         L("ffn_gate_inp.weight", { E, X }, &ll::ffn_gate_inp),
                         // without it, the block's experts are looked for one per tensor
                         with_missing(L("ffn_gate_exps.weight", { E, F, X }, &ll::ffn_gate_exps),
                                      "require_tensor_meta: tensor 'blk.1.ffn_gate.0.weight' not found"),
                         L("ffn_down_exps.weight", { F, E, X }, &ll::ffn_down_exps),
                         L("ffn_up_exps.weight", { E, F, X }, &ll::ffn_up_exps),
                         L("layer_output_norm.weight", { E }, &ll::layer_output_norm) }),
          true, X },
        // routed experts are n_ff / n_expert_used wide, the shared one n_ff
        { "qwen2moe", join(join(join(plain_head, { L("attn_norm.weight", { E }, &ll::attn_norm) }), separate_qkv),
                           { L("attn_q.bias", { E }, &ll::attn_q_b), L("attn_k.bias", { G }, &ll::attn_k_b),
                             L("attn_v.bias", { G }, &ll::attn_v_b), L("ffn_norm.weight", { E }, &ll::ffn_norm),
                             L("ffn_gate_inp.weight", { E, X }, &ll::ffn_gate_inp),
                             L("ffn_gate_exps.weight", { E, F / XU, X }, &ll::ffn_gate_exps),
                             L("ffn_down_exps.weight", { F / XU, E, X }, &ll::ffn_down_exps),
                             L("ffn_up_exps.weight", { E, F / XU, X }, &ll::ffn_up_exps),
                             L("ffn_gate_inp_shexp.weight", { E }, &ll::ffn_gate_inp_shexp),
                             L("ffn_gate_shexp.weight", { E, F }, &ll::ffn_gate_shexp),
                             L("ffn_down_shexp.weight", { F, E }, &ll::ffn_down_shexp),
                             L("ffn_up_shexp.weight", { E, F }, &ll::ffn_up_shexp) }),
          false, X },
    };
}

std::string block_name(const arch_tensor & t, uint32_t il) {
    // A model-wide name ignores il, so callers can pass any block number: "ffn_up.weight" with il
    // 1 becomes "blk.1.ffn_up.weight", while "output.weight" stays as it is.
    return t.lf ? "blk." + std::to_string(il) + "." + t.name : t.name;
}

// Metadata of the case's architecture (the keys every one of them needs, and a few more) and
// every tensor of its list, model-wide ones first, then block by block.
void write_arch_model(tiny_gguf & g, const arch_case & c) {
    tiny_llama_config cfg;
    cfg.arch = c.arch;
    cfg.n_layer = N_LAYER;
    cfg.n_expert = c.n_expert;
    // The used count follows the expert count, so a case without experts has zero in both.
    cfg.n_expert_used = c.n_expert ? (uint32_t) XU : 0;
    tiny_llama_metadata(g, cfg);
    // These keys carry the architecture's name as prefix, for example "bert.pooling_type". They
    // are written for each case, whether or not its architecture has a use for them.
    const std::string a = c.arch;
    gguf_set_val_f32(g.meta, (a + ".attention.layer_norm_epsilon").c_str(), 1e-5f);
    gguf_set_val_bool(g.meta, (a + ".attention.causal").c_str(), false);
    gguf_set_val_u32(g.meta, (a + ".pooling_type").c_str(), 1);
    gguf_set_val_bool(g.meta, (a + ".use_parallel_residual").c_str(), true);
    gguf_set_val_f32(g.meta, (a + ".attention.max_alibi_bias").c_str(), 8.0f);
    // Has to agree with the second dimension of token_types.weight, which the encoder rows give as
    // T.
    gguf_set_val_u32(g.meta, "tokenizer.ggml.token_type_count", (uint32_t) T);

    for (const arch_tensor & t : c.tensors) {
        if (t.mf) {
            g.add(t.name, t.ne);
        }
    }
    // Block tensors are repeated per block: bloom has 6 model-wide tensors and 12 per block, so
    // its file holds 6 + 2 * 12 = 30.
    for (uint32_t il = 0; il < N_LAYER; ++il) {
        for (const arch_tensor & t : c.tensors) {
            if (t.lf) {
                g.add(block_name(t, il), t.ne);
            }
        }
    }
}

using model_ptr = std::unique_ptr<llama_model, decltype(&llama_free_model)>;

// Keeps together what a test looks at after a load. Destruction runs in reverse order: the model
// is freed first, while the log capture and the file object still exist.
struct loaded {
    tiny_gguf   file;
    log_capture log;
    // The deleter has to be named even for a null model, since a unique_ptr with a
    // function-pointer deleter cannot be default constructed.
    model_ptr   model{ nullptr, llama_free_model };
};

// Writes the case's file, applies the edit and loads the result. A refused load is no error here:
// model stays null and the reason is in log.text, so callers check both.
std::unique_ptr<loaded> load(const arch_case & c, const std::function<void(tiny_gguf &)> & edit = nullptr,
                             bool use_mmap = true) {
    // Created before anything else, so that the log capture is in place when the load starts.
    auto l = std::make_unique<loaded>();
    write_arch_model(l->file, c);
    // The edit runs after the full list is added and before write(), so it can remove, add or
    // reshape tensors and overwrite metadata keys. A null function is skipped.
    if (edit) {
        edit(l->file);
    }
    llama_model_params p = llama_model_default_params();
    p.use_mmap = use_mmap;
    l->model.reset(llama_load_model_from_file(l->file.write().c_str(), p));
    return l;
}

std::vector<int64_t> padded(std::vector<int64_t> ne) {
    // { 64 } becomes { 64, 1, 1, 1 }, the form in which ggml stores a shape.
    ne.resize(4, 1);
    return ne;
}

std::vector<int64_t> shape(const ggml_tensor * t) {
    return { t->ne[0], t->ne[1], t->ne[2], t->ne[3] };
}

// Every model and layer field: the case's tensor (its shape and name) when `present` says so,
// null otherwise.
void expect_fields(const llama_model & m, const arch_case & c, const std::function<bool(const arch_tensor &)> & present) {
    // Goes through the fields rather than the case's list, so a tensor stored in a field the list
    // does not name is found too.
    for (const auto & [field_name, field] : model_fields) {
        const ggml_tensor * t = m.*field;
        const arch_tensor * want = nullptr;
        for (const arch_tensor & a : c.tensors) {
            // Entries for block tensors have a null mf and match no field here.
            if (a.mf == field && present(a)) {
                want = &a;
            }
        }
        // No entry, or one that `present` rules out: the field must have been left null.
        if (want == nullptr) {
            EXPECT_EQ(t, nullptr) << field_name;
            continue;
        }
        // A fatal assertion in a helper leaves only the helper; the calling test goes on after
        // expect_fields.
        ASSERT_NE(t, nullptr) << field_name;
        EXPECT_EQ(shape(t), padded(want->ne)) << field_name;
        EXPECT_EQ(t->name, want->name) << field_name;
    }
    // Checked before the loop, which indexes layers up to N_LAYER.
    ASSERT_EQ(m.layers.size(), N_LAYER);
    for (uint32_t il = 0; il < N_LAYER; ++il) {
        for (const auto & [field_name, field] : layer_fields) {
            const ggml_tensor * t = m.layers[il].*field;
            const arch_tensor * want = nullptr;
            for (const arch_tensor & a : c.tensors) {
                if (a.lf == field && present(a)) {
                    want = &a;
                }
            }
            if (want == nullptr) {
                EXPECT_EQ(t, nullptr) << field_name << " of block " << il;
                continue;
            }
            ASSERT_NE(t, nullptr) << field_name << " of block " << il;
            EXPECT_EQ(shape(t), padded(want->ne)) << field_name << " of block " << il;
            // The name carries the block number. Blocks have equal shapes, so this comparison is
            // what notices a tensor of block 0 placed in block 1.
            EXPECT_EQ(t->name, block_name(*want, il)) << field_name << " of block " << il;
        }
    }
}

// Refusals are matched as part of the captured log, which may hold other lines as well.
bool contains(const std::string & text, const std::string & part) { return text.find(part) != std::string::npos; }

class WeightsOfArch : public testing::TestWithParam<arch_case> {};

TEST_P(WeightsOfArch, EveryFieldOfTheListIsSetAndNoOther) {
    const arch_case & c = GetParam();
    // Both ways of reading the file must give the same fields and values.
    for (const bool use_mmap : { true, false }) {
        auto l = load(c, nullptr, use_mmap);
        ASSERT_NE(l->model, nullptr) << l->log.text;
        const llama_model & m = *l->model;
        // Everything on the list is in the file, optional tensors included.
        expect_fields(m, c, [](const arch_tensor &) { return true; });
        // As many named tensors as the file holds, so none was dropped or registered in addition.
        EXPECT_EQ(m.tensors_by_name.size(), l->file.tensors.size());
        // One file gives one mapping; without mmap there is none.
        EXPECT_EQ(m.mappings.size(), use_mmap ? 1u : 0u);

        // the last tensor of the last block holds the file's values
        const arch_tensor & last = c.tensors.back();
        // Relies on the last entry of each list being a block tensor; with a null lf this access
        // would be undefined.
        const ggml_tensor * t = m.layers[N_LAYER - 1].*last.lf;
        std::vector<float> data(ggml_nelements(t));
        // Reads through the backend interface instead of t->data, so the test need not know which
        // buffer holds the tensor.
        ggml_backend_tensor_get(t, data.data(), 0, data.size() * sizeof(float));
        for (size_t i = 0; i < data.size(); ++i) {
            // The expected value depends on the tensor's name and the element's index, so data
            // taken from another tensor or offset shows up. The assertion stops at the first
            // difference.
            ASSERT_EQ(data[i], tiny_value(block_name(last, N_LAYER - 1), (int64_t) i)) << i;
        }
    }
}

TEST_P(WeightsOfArch, EachRequiredTensorIsMissedByName) {
    const arch_case & c = GetParam();
    // One file is written and loaded per required tensor, as a load stops at its first refusal and
    // could not report several.
    for (const arch_tensor & t : c.tensors) {
        if (t.optional) {
            continue;
        }
        // Block tensors are dropped from the last block only, so the loader has to get through
        // block 0 and still notice the gap. For model-wide tensors the number has no effect.
        const std::string name = block_name(t, N_LAYER - 1);
        auto l = load(c, [&](tiny_gguf & g) { g.remove(name); });
        // Only rows with tied_output may lose this tensor. For the others that list it, such as
        // gpt2 or bloom, its absence is refused like that of any required tensor.
        if (c.tied_output && name == "output.weight") {
            // the output then shares the stored embedding: a second tensor, not counted
            ASSERT_NE(l->model, nullptr) << l->log.text;
            ASSERT_NE(l->model->output, nullptr);
            // A tensor object of its own, though it bears the embedding's name and shape.
            EXPECT_NE(l->model->output, l->model->token_embd);
            EXPECT_STREQ(l->model->output->name, "token_embd.weight");
            EXPECT_EQ(shape(l->model->output), padded({ E, V }));
            continue;
        }
        EXPECT_EQ(l->model, nullptr) << name;
        // grok's merged gate experts are the exception with a text of their own: when they are
        // missing, the search moves on to single experts and fails there.
        const std::string message = t.when_missing.empty() ? "check_tensor_dims: tensor '" + name + "' not found"
                                                           : t.when_missing;
        EXPECT_TRUE(contains(l->log.text, message)) << l->log.text;
    }
}

TEST_P(WeightsOfArch, OptionalTensorsMayBeAbsent) {
    const arch_case & c = GetParam();
    auto l = load(c, [&](tiny_gguf & g) {
        for (const arch_tensor & t : c.tensors) {
            // Having t.optional in the loop condition skips required tensors without a separate
            // branch.
            for (uint32_t il = 0; il < N_LAYER && t.optional; ++il) {
                // A model-wide name is the same for each il, so mpt's position_embd.weight is
                // already gone on the second pass; without this check it would be removed twice.
                if (g.find(block_name(t, il))) {
                    g.remove(block_name(t, il));
                }
            }
        }
    });
    ASSERT_NE(l->model, nullptr) << l->log.text;
    // Now the optional fields must be null and the required ones still set. For a list without
    // optional tensors this is a plain load of the full file.
    expect_fields(*l->model, c, [](const arch_tensor & t) { return !t.optional; });
}

TEST_P(WeightsOfArch, WrongShapesAreRefused) {
    const arch_case & c = GetParam();
    // the first required tensor of a block, and the first optional one: present, it must match
    std::vector<const arch_tensor *> picks;
    // The picks point into the case's own list, which outlives them.
    for (const arch_tensor & t : c.tensors) {
        if (t.lf && !t.optional) {
            picks.push_back(&t);
            break;
        }
    }
    // May be model-wide, as mpt's position_embd.weight is. Lists without optional tensors, such as
    // gpt2's, give one pick only.
    for (const arch_tensor & t : c.tensors) {
        if (t.optional) {
            picks.push_back(&t);
            break;
        }
    }
    for (const arch_tensor * t : picks) {
        const std::string name = block_name(*t, 0);
        // One more than the expected first dimension: falcon's attn_norm.weight becomes 33 instead
        // of 32. The change is made before the file is written, so the file itself is consistent
        // and only the architecture's expectation is broken.
        auto l = load(c, [&](tiny_gguf & g) { g.find(name)->ne[0] += 1; });
        EXPECT_EQ(l->model, nullptr) << name;
        EXPECT_TRUE(contains(l->log.text, "check_tensor_dims: tensor '" + name + "' has wrong shape")) << l->log.text;
    }
}

// Under row split no tensor goes where a buffer splitting rows cannot hold it.
TEST_P(WeightsOfArch, RowSplitTakesOnlyWholeMatrices) {
    log_capture quiet;
    tiny_gguf g;
    write_arch_model(g, GetParam());
    // Compared with an empty list rather than tested with empty(), so that a failure prints the
    // offending names.
    EXPECT_EQ(tiny_unsplittable(tiny_row_split_weights(g.write())), std::vector<std::string>{});
}

// The prefix makes the suite "Architectures/WeightsOfArch", which keeps it apart from the plain
// TEST cases below that use the bare name.
INSTANTIATE_TEST_SUITE_P(Architectures, WeightsOfArch, testing::ValuesIn(arch_cases()), test_names::param_name);

// The reference stays valid until the program ends, as the table is a static built on the first
// call. Tests that want a changed case have to copy it.
const arch_case & case_of(const std::string & arch) {
    static const std::vector<arch_case> cases = arch_cases();
    for (const arch_case & c : cases) {
        if (arch == c.arch) {
            return c;
        }
    }
    // A misspelt name ends the test with this text instead of running it on a wrong case.
    throw std::logic_error("no case " + arch);
}

TEST(WeightsOfArch, FalconSecondNormWithoutItsBias) {
    auto l = load(case_of("falcon"), [](tiny_gguf & g) {
        // The weight stays while its bias goes, a mix that the test with all optional tensors
        // removed does not reach.
        g.remove("blk.0.attn_norm_2.bias");
        g.remove("blk.1.attn_norm_2.bias");
    });
    ASSERT_NE(l->model, nullptr) << l->log.text;
    EXPECT_NE(l->model->layers[0].attn_norm_2, nullptr);
    EXPECT_EQ(l->model->layers[0].attn_norm_2_b, nullptr);
}

TEST(WeightsOfArch, QwenFeedForwardIsHalfOfAnOddWidth) {
    auto l = load(case_of("qwen"), [](tiny_gguf & g) {
        // Integer division gives 65 / 2 = 32, the same as F / 2, so the tensors already in the
        // file still fit.
        gguf_set_val_u32(g.meta, "qwen.feed_forward_length", 65);
    });
    ASSERT_NE(l->model, nullptr) << l->log.text;
    EXPECT_EQ(shape(l->model->layers[1].ffn_down), padded({ 32, E }));
}

TEST(WeightsOfArch, EncodersConsumeNoOutputMatrix) {
    for (const char * arch : { "bert", "nomic-bert", "jina-bert-v2" }) {
        // These lists have no output.weight. The added one has a plausible shape but is never
        // asked for, so the count of created tensors falls short of the file's and the load is
        // refused.
        auto l = load(case_of(arch), [](tiny_gguf & g) { g.add("output.weight", { E, V }); });
        EXPECT_EQ(l->model, nullptr) << arch;
        EXPECT_TRUE(contains(l->log.text, "done_getting_tensors: wrong number of tensors")) << l->log.text;
    }
}

TEST(WeightsOfArch, GrokNeedsExperts) {
    // A copy, because case_of returns a reference to the shared table.
    arch_case c = case_of("grok");
    // The expert tensors stay in the file; only the metadata now says zero, and the refusal must
    // come from that count.
    c.n_expert = 0;
    auto l = load(c);
    EXPECT_EQ(l->model, nullptr);
    EXPECT_TRUE(contains(l->log.text, "Grok model cannot have zero experts")) << l->log.text;
}

// grok files may store block 0's experts one matrix per expert and block 1's merged
void store_block0_per_expert(tiny_gguf & g) {
    // The merged tensors have to go, or the block would hold its experts in both forms.
    g.remove("blk.0.ffn_gate_exps.weight");
    g.remove("blk.0.ffn_down_exps.weight");
    g.remove("blk.0.ffn_up_exps.weight");
    for (int x = 0; x < X; ++x) {
        // For x = 2 this gives "blk.0.ffn_gate.2.weight" and its siblings; in total 4 * 3 = 12
        // matrices replace 3 merged tensors.
        const std::string e = "." + std::to_string(x) + ".weight";
        g.add("blk.0.ffn_gate" + e, { E, F });
        g.add("blk.0.ffn_down" + e, { F, E });
        g.add("blk.0.ffn_up" + e, { E, F });
    }
}

TEST(WeightsOfArch, GrokMergesPerExpertBlocks) {
    // With mmap requested as well, the mappings must end up empty.
    for (const bool use_mmap : { true, false }) {
        auto l = load(case_of("grok"), store_block0_per_expert, use_mmap);
        ASSERT_NE(l->model, nullptr) << l->log.text;
        const llama_model & m = *l->model;
        const llama_layer & b0 = m.layers[0];
        EXPECT_STREQ(b0.ffn_down_exps->name, "blk.0.ffn_down_exps.weight");
        // Four 64 x 32 matrices stacked along the third dimension, under the name a merged file
        // would have used.
        EXPECT_EQ(shape(b0.ffn_down_exps), padded({ F, E, X }));
        EXPECT_EQ(shape(b0.ffn_gate_exps), padded({ E, F, X }));
        // Room for exactly one expert, 64 * 32 = 2048 floats.
        std::vector<float> slice(F * E);
        // nb[2] is the size of one expert, 64 * 32 * 4 = 8192 bytes, so reading starts at 16384,
        // where expert 2 begins. Its values must be those of the file's separate matrix, which
        // shows that the experts were merged in order.
        ggml_backend_tensor_get(b0.ffn_down_exps, slice.data(), 2 * b0.ffn_down_exps->nb[2], slice.size() * sizeof(float));
        for (size_t i = 0; i < slice.size(); ++i) {
            ASSERT_EQ(slice[i], tiny_value("blk.0.ffn_down.2.weight", (int64_t) i)) << i;
        }
        // Block 1 was stored merged and is loaded beside the per-expert block, so the form is
        // chosen block by block.
        EXPECT_STREQ(m.layers[1].ffn_up_exps->name, "blk.1.ffn_up_exps.weight");
        // the merged tensors are not in the file: nothing is served from a mapping
        EXPECT_TRUE(m.mappings.empty());
        // A tensor outside the experts is still loaded in the block that was merged.
        EXPECT_EQ(m.layers[0].layer_output_norm->ne[0], E);
    }
}

struct refusal_case {
    const char * name;
    const char * arch;
    // A plain function pointer: lambdas convert to it only if they capture nothing. load() accepts
    // it as a std::function.
    void (*edit)(tiny_gguf & g);
    // Searched for within the log, so it can be just the start of the full text, as in the mpt
    // row.
    const char * message;
};

TEST_ROW_NAME(refusal_case, name)

class WeightsOfArchRefusal : public testing::TestWithParam<refusal_case> {};

TEST_P(WeightsOfArchRefusal, NamesTheFault) {
    // Starts from the architecture's complete file, so the row's edit is the only thing that can
    // cause the refusal.
    auto l = load(case_of(GetParam().arch), GetParam().edit);
    EXPECT_EQ(l->model, nullptr);
    EXPECT_TRUE(contains(l->log.text, GetParam().message)) << l->log.text;
}

// The grok rows separate two lookups: expert 0 is fetched first for its metadata and fails in
// require_tensor_meta, while a later expert fails in check_tensor_dims. A merged tensor has a
// single type, so an f16 expert cannot be a view into an f32 one. In the qwen2moe row routed
// experts should be F / XU = 64 / 2 = 32 wide, and the full 64 is refused.
INSTANTIATE_TEST_SUITE_P(Cases, WeightsOfArchRefusal, testing::Values(
    refusal_case{ "stablelmNormPerHead", "stablelm", [](tiny_gguf & g) { g.find("blk.0.attn_q_norm.weight")->ne = { E }; },
                  "check_tensor_dims: tensor 'blk.0.attn_q_norm.weight' has wrong shape; "
                  "expected     8,     4, got    32,     1,     1,     1" },
    refusal_case{ "mptActivationScales", "mpt", [](tiny_gguf & g) { g.find("blk.1.ffn.act.scales")->ne = { F + 1 }; },
                  "check_tensor_dims: tensor 'blk.1.ffn.act.scales' has wrong shape" },
    refusal_case{ "nomicBertSeparateProjections", "nomic-bert",
                  [](tiny_gguf & g) {
                      // One tensor is removed and one added, so the total is unchanged and the
                      // refusal has to come from the lookup of the fused projection.
                      g.remove("blk.0.attn_qkv.weight");
                      g.add("blk.0.attn_q.weight", { E, E });
                  },
                  "check_tensor_dims: tensor 'blk.0.attn_qkv.weight' not found" },
    refusal_case{ "grokExpertZeroMissing", "grok",
                  [](tiny_gguf & g) { store_block0_per_expert(g); g.remove("blk.0.ffn_up.0.weight"); },
                  "require_tensor_meta: tensor 'blk.0.ffn_up.0.weight' not found" },
    refusal_case{ "grokLaterExpertMissing", "grok",
                  [](tiny_gguf & g) { store_block0_per_expert(g); g.remove("blk.0.ffn_gate.3.weight"); },
                  "check_tensor_dims: tensor 'blk.0.ffn_gate.3.weight' not found" },
    refusal_case{ "grokExpertOfAnotherType", "grok",
                  [](tiny_gguf & g) { store_block0_per_expert(g); g.find("blk.0.ffn_down.1.weight")->type = GGML_TYPE_F16; },
                  "create_tensor_as_view: tensor 'blk.0.ffn_down.1.weight' has wrong type; expected f32, got f16" },
    refusal_case{ "qwen2moeExpertsOfFullWidth", "qwen2moe",
                  [](tiny_gguf & g) { g.find("blk.0.ffn_up_exps.weight")->ne = { E, F, X }; },
                  "check_tensor_dims: tensor 'blk.0.ffn_up_exps.weight' has wrong shape; "
                  "expected    32,    32,     4, got    32,    64,     4,     1" }),
    test_names::param_name);

} // namespace
