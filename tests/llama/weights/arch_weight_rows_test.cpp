// Weight tables of plamo, orion, internlm2, gemma, starcoder2, xverse, command-r, olmo, phi2, phi3,
// codeshell, mamba, dbrx, arctic and deepseek2, loaded end to end from tiny files. Each case lists
// its expected rows (name, shape, field, required or not) in creation order; the file is written
// from them, and the loaded model must fill exactly those fields, with those shapes, values and
// creation order, and leave every other weight field empty. Every required row is then dropped
// and reshaped in turn, and the optional ones dropped together. The edge cases of single
// architectures follow the table.
#include "../tiny_model.h"

#include "llama.h"
#include "model/llama-model.h"

#include "ggml-backend.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using model_ptr = std::unique_ptr<llama_model, decltype(&llama_free_model)>;

using model_field = ggml_tensor * llama_model::*;
using layer_field = ggml_tensor * llama_layer::*;

// Every weight field of the record, to check that a table sets no other.
const model_field k_model_fields[] = {
    &llama_model::token_embd, &llama_model::token_types, &llama_model::position_embd, &llama_model::token_embd_norm,
    &llama_model::token_embd_norm_b, &llama_model::output_norm, &llama_model::output_norm_b, &llama_model::output,
    &llama_model::output_b,
};

// expect_fields walks this list to find fields that should be empty, and reports one by its index
// here. A weight field added to llama_layer has to be added here as well, or a loader that fills
// it by mistake goes unnoticed. Note that attn_q_b is a bias, while attn_q_b_proj is the second
// low-rank matrix, stored as attn_q_b.weight.
const layer_field k_layer_fields[] = {
    &llama_layer::attn_norm, &llama_layer::attn_norm_b, &llama_layer::attn_norm_2, &llama_layer::attn_norm_2_b,
    &llama_layer::attn_q_norm, &llama_layer::attn_q_norm_b, &llama_layer::attn_k_norm, &llama_layer::attn_k_norm_b,
    &llama_layer::attn_output_norm, &llama_layer::attn_output_norm_b, &llama_layer::attn_q_a_norm,
    &llama_layer::attn_kv_a_norm, &llama_layer::attn_q, &llama_layer::attn_k, &llama_layer::attn_v,
    &llama_layer::attn_output, &llama_layer::attn_qkv, &llama_layer::attn_q_a, &llama_layer::attn_q_b_proj,
    &llama_layer::attn_kv_a_mqa, &llama_layer::attn_kv_b, &llama_layer::attn_q_b, &llama_layer::attn_k_b,
    &llama_layer::attn_v_b, &llama_layer::attn_output_b, &llama_layer::attn_qkv_b, &llama_layer::ffn_norm,
    &llama_layer::ffn_norm_b, &llama_layer::layer_output_norm, &llama_layer::layer_output_norm_b,
    &llama_layer::ffn_norm_exps, &llama_layer::ffn_gate, &llama_layer::ffn_down, &llama_layer::ffn_up,
    &llama_layer::ffn_gate_inp, &llama_layer::ffn_gate_exps, &llama_layer::ffn_down_exps, &llama_layer::ffn_up_exps,
    &llama_layer::ffn_gate_inp_shexp, &llama_layer::ffn_gate_shexp, &llama_layer::ffn_down_shexp,
    &llama_layer::ffn_up_shexp, &llama_layer::ffn_gate_b, &llama_layer::ffn_down_b, &llama_layer::ffn_up_b,
    &llama_layer::ffn_act, &llama_layer::ssm_in, &llama_layer::ssm_x, &llama_layer::ssm_dt, &llama_layer::ssm_out,
    &llama_layer::ssm_conv1d, &llama_layer::ssm_a, &llama_layer::ssm_d, &llama_layer::ssm_conv1d_b,
    &llama_layer::ssm_dt_b, &llama_layer::rope_factors_long, &llama_layer::rope_factors_short,
};

// Decides which tests use a row. Required rows are removed one at a time and the load must fail;
// optional rows are removed together and it must succeed. All three kinds are tried with a wrong
// shape.
enum class need {
    required,
    optional, // absence leaves the field empty
    fallback, // absence brings other tensors in (tested on its own below)
};

// One expected tensor: its full name, shape and field (a model field, or a field of block `il`).
struct row {
    std::string          name;
    // Extents in ggml order, the innermost first and trailing ones left out: { 32, 16 } is 16 rows
    // of 32 values.
    std::vector<int64_t> ne;
    // Exactly one of mf and lf is set. field_of looks at mf first, and il counts only when lf is
    // used.
    model_field          mf = nullptr;
    layer_field          lf = nullptr;
    int                  il = -1;
    need                 kind = need::required;
};

// The hyper-parameters of the tiny files; the cases derive their shapes from them.
struct tiny_dims {
    // write_metadata puts these into the file as embedding length, vocabulary size, feed-forward
    // length, heads and key/value heads. They differ from one another, so most mixed-up extents
    // show as a wrong shape.
    int64_t E = 32, V = 16, F = 64, H = 4, HKV = 2;
    // By default 32 / 4 = 8 values per head, for keys and values alike.
    int64_t hk = 8, hv = 8;       // head sizes (n_embd / n_head unless a case sets them)
    int64_t n_layer = 2, n_expert = 0, n_expert_used = 0;
    // mamba
    int64_t d_conv = 4, d_inner = 64, d_state = 16, dt_rank = 2;
    // deepseek2
    int64_t n_rot = 8, lora_q = 12, lora_kv = 10, ff_exp = 16, n_shared = 3, dense_lead = 1;

    // Width of all key heads together: 8 * 2 = 16 by default, half the embedding, so a loader that
    // forgets the smaller number of key/value heads fails the shape check.
    int64_t k_gqa() const { return hk * HKV; }
    int64_t v_gqa() const { return hv * HKV; }
};

// Appends rows in creation order.
struct rows_builder {
    std::vector<row> rows;

    void model(const std::string & name, std::vector<int64_t> ne, model_field f, need k = need::required) {
        // Block -1 marks a tensor of the whole model. expect_fields uses the same number for model
        // fields.
        rows.push_back({ name, std::move(ne), f, nullptr, -1, k });
    }
    void layer(int il, const std::string & tail, std::vector<int64_t> ne, layer_field f, need k = need::required) {
        // Builds the full name, so block 1 with the tail "attn_q.weight" gives
        // "blk.1.attn_q.weight".
        rows.push_back({ "blk." + std::to_string(il) + "." + tail, std::move(ne), nullptr, f, il, k });
    }
    // a model-wide tensor referenced from block il
    void shared(int il, const std::string & name, std::vector<int64_t> ne, layer_field f, need k) {
        // The name has no block in it, so calling this for each block gives several rows of one
        // name that differ in il. write_tensors stores such a tensor once.
        rows.push_back({ name, std::move(ne), nullptr, f, il, k });
    }
};

using rows_fn = void (*)(rows_builder & r, const tiny_dims & d);

// One line of the table: the changes to the sizes and the function that lists the expected
// tensors. An empty dims keeps all defaults. The test name is separate from arch because names
// such as "command-r" are not valid in a test name.
struct arch_case {
    const char *                                  test_name;
    const char *                                  arch;
    std::function<void(tiny_dims &)>              dims;   // changes to the default dimensions
    rows_fn                                       rows;
};

TEST_ROW_NAME(arch_case, test_name)

// ---- the expected tables ----

void head(rows_builder & r, const tiny_dims & d, bool norm, bool norm_bias, const char * output, need output_need) {
    r.model("token_embd.weight", { d.E, d.V }, &llama_model::token_embd);
    if (norm) {
        r.model("output_norm.weight", { d.E }, &llama_model::output_norm);
    }
    if (norm_bias) {
        r.model("output_norm.bias", { d.E }, &llama_model::output_norm_b);
    }
    // For gemma and command-r the name passed in is token_embd.weight again. That makes two rows
    // and two tensors in the model, but one tensor in the file.
    r.model(output, { d.E, d.V }, &llama_model::output, output_need);
}

// The four separate projections of architectures whose heads share out the embedding evenly. The
// query matrix is square, 32 by 32, and keys and values are 32 by 16.
void attention(rows_builder & r, const tiny_dims & d, int i) {
    r.layer(i, "attn_q.weight", { d.E, d.E }, &llama_layer::attn_q);
    // The value width serves for the keys too. That holds because every case using this helper
    // keeps hk and hv at 8.
    r.layer(i, "attn_k.weight", { d.E, d.v_gqa() }, &llama_layer::attn_k);
    r.layer(i, "attn_v.weight", { d.E, d.v_gqa() }, &llama_layer::attn_v);
    r.layer(i, "attn_output.weight", { d.E, d.E }, &llama_layer::attn_output);
}

// Creation order is part of what is tested, so only tables with the order gate, down, up may use
// this. The width is a parameter because arctic's dense block is as wide as the embedding.
void gate_down_up(rows_builder & r, const tiny_dims & d, int i, int64_t n_ff) {
    r.layer(i, "ffn_gate.weight", { d.E, n_ff }, &llama_layer::ffn_gate);
    r.layer(i, "ffn_down.weight", { n_ff, d.E }, &llama_layer::ffn_down);
    r.layer(i, "ffn_up.weight", { d.E, n_ff }, &llama_layer::ffn_up);
}

// The experts of a block are stacked in the third extent: with 4 experts of width 64 the gate is {
// 32, 64, 4 }.
void merged_experts(rows_builder & r, const tiny_dims & d, int i, int64_t n_ff) {
    r.layer(i, "ffn_gate_exps.weight", { d.E, n_ff, d.n_expert }, &llama_layer::ffn_gate_exps);
    r.layer(i, "ffn_down_exps.weight", { n_ff, d.E, d.n_expert }, &llama_layer::ffn_down_exps);
    r.layer(i, "ffn_up_exps.weight", { d.E, n_ff, d.n_expert }, &llama_layer::ffn_up_exps);
}

// One norm per block and no ffn_norm row, so a loader that asks for a second norm fails on this
// file.
void rows_plamo(rows_builder & r, const tiny_dims & d) {
    head(r, d, true, false, "output.weight", need::required);
    for (int i = 0; i < d.n_layer; ++i) {
        r.layer(i, "attn_norm.weight", { d.E }, &llama_layer::attn_norm);
        attention(r, d, i);
        gate_down_up(r, d, i, d.F);
    }
}

// Biases belong to the norms only; the projections have none.
void rows_orion(rows_builder & r, const tiny_dims & d) {
    head(r, d, true, true, "output.weight", need::required);
    for (int i = 0; i < d.n_layer; ++i) {
        r.layer(i, "attn_norm.weight", { d.E }, &llama_layer::attn_norm);
        r.layer(i, "attn_norm.bias", { d.E }, &llama_layer::attn_norm_b);
        attention(r, d, i);
        r.layer(i, "ffn_norm.weight", { d.E }, &llama_layer::ffn_norm);
        r.layer(i, "ffn_norm.bias", { d.E }, &llama_layer::ffn_norm_b);
        gate_down_up(r, d, i, d.F);
    }
}

// internlm2 and xverse
void rows_internlm2(rows_builder & r, const tiny_dims & d) {
    head(r, d, true, false, "output.weight", need::required);
    for (int i = 0; i < d.n_layer; ++i) {
        r.layer(i, "attn_norm.weight", { d.E }, &llama_layer::attn_norm);
        attention(r, d, i);
        r.layer(i, "ffn_norm.weight", { d.E }, &llama_layer::ffn_norm);
        gate_down_up(r, d, i, d.F);
    }
}

// Written out without the shared helpers for two reasons: the attention width comes from the head
// size, and the up projection is created before the down projection.
void rows_gemma(rows_builder & r, const tiny_dims & d) {
    head(r, d, true, false, "token_embd.weight", need::required);
    for (int i = 0; i < d.n_layer; ++i) {
        r.layer(i, "attn_norm.weight", { d.E }, &llama_layer::attn_norm);
        // With heads of 16 values the queries are 4 * 16 = 64 wide and the keys 16 * 2 = 32, while
        // the embedding stays at 32.
        r.layer(i, "attn_q.weight", { d.E, d.H * d.hk }, &llama_layer::attn_q);
        r.layer(i, "attn_k.weight", { d.E, d.k_gqa() }, &llama_layer::attn_k);
        r.layer(i, "attn_v.weight", { d.E, d.v_gqa() }, &llama_layer::attn_v);
        r.layer(i, "attn_output.weight", { d.H * d.hk, d.E }, &llama_layer::attn_output);
        r.layer(i, "ffn_norm.weight", { d.E }, &llama_layer::ffn_norm);
        r.layer(i, "ffn_gate.weight", { d.E, d.F }, &llama_layer::ffn_gate);
        r.layer(i, "ffn_up.weight", { d.E, d.F }, &llama_layer::ffn_up);
        r.layer(i, "ffn_down.weight", { d.F, d.E }, &llama_layer::ffn_down);
    }
}

// No gate matrix, and a bias for each projection. In the attention and in the feed-forward part
// the weights come first and their biases after them, an order the creation check relies on.
void rows_starcoder2(rows_builder & r, const tiny_dims & d) {
    head(r, d, true, true, "output.weight", need::fallback);
    for (int i = 0; i < d.n_layer; ++i) {
        r.layer(i, "attn_norm.weight", { d.E }, &llama_layer::attn_norm);
        r.layer(i, "attn_norm.bias", { d.E }, &llama_layer::attn_norm_b);
        attention(r, d, i);
        r.layer(i, "attn_q.bias", { d.E }, &llama_layer::attn_q_b);
        r.layer(i, "attn_k.bias", { d.v_gqa() }, &llama_layer::attn_k_b);
        r.layer(i, "attn_v.bias", { d.v_gqa() }, &llama_layer::attn_v_b);
        r.layer(i, "attn_output.bias", { d.E }, &llama_layer::attn_output_b);
        r.layer(i, "ffn_norm.weight", { d.E }, &llama_layer::ffn_norm);
        r.layer(i, "ffn_norm.bias", { d.E }, &llama_layer::ffn_norm_b);
        r.layer(i, "ffn_down.weight", { d.F, d.E }, &llama_layer::ffn_down);
        r.layer(i, "ffn_up.weight", { d.E, d.F }, &llama_layer::ffn_up);
        r.layer(i, "ffn_down.bias", { d.E }, &llama_layer::ffn_down_b);
        r.layer(i, "ffn_up.bias", { d.F }, &llama_layer::ffn_up_b);
    }
}

void rows_command_r(rows_builder & r, const tiny_dims & d) {
    head(r, d, true, false, "token_embd.weight", need::required);
    for (int i = 0; i < d.n_layer; ++i) {
        r.layer(i, "attn_norm.weight", { d.E }, &llama_layer::attn_norm);
        // The head norms belong to models of 64 blocks or more, so the block count alone decides.
        // They hold one row per head: { 8, 4 } for queries and { 8, 2 } for keys.
        if (d.n_layer >= 64) {
            r.layer(i, "attn_q_norm.weight", { d.hk, d.H }, &llama_layer::attn_q_norm);
            r.layer(i, "attn_k_norm.weight", { d.hk, d.HKV }, &llama_layer::attn_k_norm);
        }
        attention(r, d, i);
        gate_down_up(r, d, i, d.F);
    }
}

// There are no norm tensors at all, neither at the output nor in the blocks, so this table holds
// only matrices.
void rows_olmo(rows_builder & r, const tiny_dims & d) {
    head(r, d, false, false, "output.weight", need::fallback);
    for (int i = 0; i < d.n_layer; ++i) {
        attention(r, d, i);
        gate_down_up(r, d, i, d.F);
    }
}

void rows_phi2(rows_builder & r, const tiny_dims & d, bool fused) {
    // Queries, keys and values in one matrix: 32 + 2 * 16 = 64 rows.
    const int64_t qkv = d.E + 2 * d.v_gqa();
    head(r, d, true, true, "output.weight", need::required);
    r.model("output.bias", { d.V }, &llama_model::output_b);
    for (int i = 0; i < d.n_layer; ++i) {
        r.layer(i, "attn_norm.weight", { d.E }, &llama_layer::attn_norm);
        r.layer(i, "attn_norm.bias", { d.E }, &llama_layer::attn_norm_b);
        if (fused) {
            // Without this weight the loader turns to the separate matrices, so its absence gives
            // a different error than a required row would. Without the bias alone the field just
            // stays empty.
            r.layer(i, "attn_qkv.weight", { d.E, qkv }, &llama_layer::attn_qkv, need::fallback);
            r.layer(i, "attn_qkv.bias", { qkv }, &llama_layer::attn_qkv_b, need::optional);
        } else {
            r.layer(i, "attn_q.weight", { d.E, d.E }, &llama_layer::attn_q);
            // Here each bias follows its own weight directly, unlike starcoder2, where all the
            // weights come first.
            r.layer(i, "attn_q.bias", { d.E }, &llama_layer::attn_q_b);
            r.layer(i, "attn_k.weight", { d.E, d.v_gqa() }, &llama_layer::attn_k);
            r.layer(i, "attn_k.bias", { d.v_gqa() }, &llama_layer::attn_k_b);
            r.layer(i, "attn_v.weight", { d.E, d.v_gqa() }, &llama_layer::attn_v);
            r.layer(i, "attn_v.bias", { d.v_gqa() }, &llama_layer::attn_v_b);
        }
        r.layer(i, "attn_output.weight", { d.E, d.E }, &llama_layer::attn_output);
        r.layer(i, "attn_output.bias", { d.E }, &llama_layer::attn_output_b);
        r.layer(i, "ffn_down.weight", { d.F, d.E }, &llama_layer::ffn_down);
        r.layer(i, "ffn_down.bias", { d.E }, &llama_layer::ffn_down_b);
        r.layer(i, "ffn_up.weight", { d.E, d.F }, &llama_layer::ffn_up);
        r.layer(i, "ffn_up.bias", { d.F }, &llama_layer::ffn_up_b);
    }
}

// The table stores plain function pointers with two parameters, so the choice of layout is fixed
// in these two wrappers.
void rows_phi2_fused(rows_builder & r, const tiny_dims & d) { rows_phi2(r, d, true); }
void rows_phi2_separate(rows_builder & r, const tiny_dims & d) { rows_phi2(r, d, false); }

void rows_phi3(rows_builder & r, const tiny_dims & d) {
    head(r, d, true, false, "output.weight", need::required);
    for (int i = 0; i < d.n_layer; ++i) {
        r.layer(i, "attn_norm.weight", { d.E }, &llama_layer::attn_norm);
        r.layer(i, "attn_qkv.weight", { d.E, d.E + 2 * d.v_gqa() }, &llama_layer::attn_qkv);
        r.layer(i, "attn_output.weight", { d.E, d.E }, &llama_layer::attn_output);
        r.layer(i, "ffn_norm.weight", { d.E }, &llama_layer::ffn_norm);
        r.layer(i, "ffn_down.weight", { d.F, d.E }, &llama_layer::ffn_down);
        // Gate and up projection share one matrix, so it is twice the feed-forward width: 2 * 64 =
        // 128.
        r.layer(i, "ffn_up.weight", { d.E, 2 * d.F }, &llama_layer::ffn_up);
        // One factor for each pair of values in a head: 32 / 4 / 2 = 4. Both factor tensors are
        // stored once and referenced from every block.
        r.shared(i, "rope_factors_long.weight", { d.E / d.H / 2 }, &llama_layer::rope_factors_long, need::optional);
        r.shared(i, "rope_factors_short.weight", { d.E / d.H / 2 }, &llama_layer::rope_factors_short, need::optional);
    }
}

void rows_codeshell(rows_builder & r, const tiny_dims & d) {
    const int64_t qkv = d.E + 2 * d.v_gqa();
    head(r, d, true, true, "output.weight", need::required);
    for (int i = 0; i < d.n_layer; ++i) {
        r.layer(i, "attn_norm.weight", { d.E }, &llama_layer::attn_norm);
        r.layer(i, "attn_norm.bias", { d.E }, &llama_layer::attn_norm_b);
        // Required here, whereas phi2 has a second layout to turn to when the same matrix is
        // missing.
        r.layer(i, "attn_qkv.weight", { d.E, qkv }, &llama_layer::attn_qkv);
        r.layer(i, "attn_qkv.bias", { qkv }, &llama_layer::attn_qkv_b);
        r.layer(i, "attn_output.weight", { d.E, d.E }, &llama_layer::attn_output);
        r.layer(i, "attn_output.bias", { d.E }, &llama_layer::attn_output_b);
        r.layer(i, "ffn_norm.weight", { d.E }, &llama_layer::ffn_norm);
        r.layer(i, "ffn_norm.bias", { d.E }, &llama_layer::ffn_norm_b);
        r.layer(i, "ffn_down.weight", { d.F, d.E }, &llama_layer::ffn_down);
        r.layer(i, "ffn_down.bias", { d.E }, &llama_layer::ffn_down_b);
        r.layer(i, "ffn_up.weight", { d.E, d.F }, &llama_layer::ffn_up);
        r.layer(i, "ffn_up.bias", { d.F }, &llama_layer::ffn_up_b);
    }
}

void rows_mamba(rows_builder & r, const tiny_dims & d) {
    head(r, d, true, false, "output.weight", need::fallback);
    for (int i = 0; i < d.n_layer; ++i) {
        r.layer(i, "attn_norm.weight", { d.E }, &llama_layer::attn_norm);
        // Twice the inner size, 2 * 64 = 128, because the input projection produces two branches
        // of that size.
        r.layer(i, "ssm_in.weight", { d.E, 2 * d.d_inner }, &llama_layer::ssm_in);
        r.layer(i, "ssm_conv1d.weight", { d.d_conv, d.d_inner }, &llama_layer::ssm_conv1d);
        r.layer(i, "ssm_conv1d.bias", { d.d_inner }, &llama_layer::ssm_conv1d_b);
        // The time-step rank and two state vectors side by side: 2 + 2 * 16 = 34.
        r.layer(i, "ssm_x.weight", { d.d_inner, d.dt_rank + 2 * d.d_state }, &llama_layer::ssm_x);
        r.layer(i, "ssm_dt.weight", { d.dt_rank, d.d_inner }, &llama_layer::ssm_dt);
        r.layer(i, "ssm_dt.bias", { d.d_inner }, &llama_layer::ssm_dt_b);
        // This tensor and ssm_d are stored without the ".weight" ending, so the name has to be
        // given exactly like this.
        r.layer(i, "ssm_a", { d.d_state, d.d_inner }, &llama_layer::ssm_a);
        r.layer(i, "ssm_d", { d.d_inner }, &llama_layer::ssm_d);
        r.layer(i, "ssm_out.weight", { d.d_inner, d.E }, &llama_layer::ssm_out);
    }
}

void rows_dbrx(rows_builder & r, const tiny_dims & d) {
    head(r, d, true, false, "output.weight", need::required);
    for (int i = 0; i < d.n_layer; ++i) {
        r.layer(i, "attn_norm.weight", { d.E }, &llama_layer::attn_norm);
        r.layer(i, "attn_qkv.weight", { d.E, d.E + 2 * d.v_gqa() }, &llama_layer::attn_qkv);
        r.layer(i, "attn_output.weight", { d.E, d.E }, &llama_layer::attn_output);
        // The second norm of the block is stored under this name, and there is no ffn_norm row.
        r.layer(i, "attn_output_norm.weight", { d.E }, &llama_layer::attn_output_norm);
        r.layer(i, "ffn_gate_inp.weight", { d.E, d.n_expert }, &llama_layer::ffn_gate_inp);
        merged_experts(r, d, i, d.F);
    }
}

void rows_arctic(rows_builder & r, const tiny_dims & d) {
    head(r, d, true, false, "output.weight", need::fallback);
    for (int i = 0; i < d.n_layer; ++i) {
        r.layer(i, "attn_norm.weight", { d.E }, &llama_layer::attn_norm);
        attention(r, d, i);
        r.layer(i, "ffn_norm.weight", { d.E }, &llama_layer::ffn_norm);
        // The dense part is as wide as the embedding, so its matrices are 32 by 32. The experts
        // below use the feed-forward length of 64 and have a norm of their own.
        gate_down_up(r, d, i, d.E);
        r.layer(i, "ffn_gate_inp.weight", { d.E, d.n_expert }, &llama_layer::ffn_gate_inp);
        r.layer(i, "ffn_norm_exps.weight", { d.E }, &llama_layer::ffn_norm_exps);
        merged_experts(r, d, i, d.F);
    }
}

void rows_deepseek2(rows_builder & r, const tiny_dims & d) {
    // The smaller variant is recognised by its 27 blocks alone. It has one query matrix in place
    // of the two low-rank ones and their norm.
    const bool lite = d.n_layer == 27;
    // The shared experts are stored as one wider expert: 16 * 3 = 48.
    const int64_t shexp = d.ff_exp * d.n_shared;
    head(r, d, true, false, "output.weight", need::required);
    for (int i = 0; i < d.n_layer; ++i) {
        r.layer(i, "attn_norm.weight", { d.E }, &llama_layer::attn_norm);
        if (!lite) {
            r.layer(i, "attn_q_a_norm.weight", { d.lora_q }, &llama_layer::attn_q_a_norm);
        }
        r.layer(i, "attn_kv_a_norm.weight", { d.lora_kv }, &llama_layer::attn_kv_a_norm);
        if (lite) {
            // The key width serves as the query width. That works because deepseek2_dims gives
            // every head its own key head: 24 * 4 = 96.
            r.layer(i, "attn_q.weight", { d.E, d.k_gqa() }, &llama_layer::attn_q);
        } else {
            // The queries go through a narrow middle, from 32 to 12 and then to 4 * 24 = 96
            // values.
            r.layer(i, "attn_q_a.weight", { d.E, d.lora_q }, &llama_layer::attn_q_a);
            r.layer(i, "attn_q_b.weight", { d.lora_q, d.H * d.hk }, &llama_layer::attn_q_b_proj);
        }
        // The compressed keys and values plus the rotary part: 10 + 8 = 18.
        r.layer(i, "attn_kv_a_mqa.weight", { d.E, d.lora_kv + d.n_rot }, &llama_layer::attn_kv_a_mqa);
        // For each head, the part of the key without rotation and the value: 4 * (24 - 8 + 16) =
        // 128.
        r.layer(i, "attn_kv_b.weight", { d.lora_kv, d.H * (d.hk - d.n_rot + d.hv) }, &llama_layer::attn_kv_b);
        r.layer(i, "attn_output.weight", { d.H * d.hv, d.E }, &llama_layer::attn_output);
        r.layer(i, "ffn_norm.weight", { d.E }, &llama_layer::ffn_norm);
        // The leading blocks have an ordinary feed-forward part and no router or expert rows. With
        // dense_lead at 1 that is block 0 only.
        if (i < d.dense_lead) {
            gate_down_up(r, d, i, d.F);
            continue;
        }
        r.layer(i, "ffn_gate_inp.weight", { d.E, d.n_expert }, &llama_layer::ffn_gate_inp);
        merged_experts(r, d, i, d.ff_exp);
        r.layer(i, "ffn_gate_shexp.weight", { d.E, shexp }, &llama_layer::ffn_gate_shexp);
        r.layer(i, "ffn_down_shexp.weight", { shexp, d.E }, &llama_layer::ffn_down_shexp);
        r.layer(i, "ffn_up_shexp.weight", { d.E, shexp }, &llama_layer::ffn_up_shexp);
    }
}

void with_experts(tiny_dims & d) {
    d.n_expert = 4;
    d.n_expert_used = 2;
}

// Head sizes that differ from n_embd / n_head, and deepseek2's own sizes.
void deepseek2_dims(tiny_dims & d, int64_t n_layer) {
    with_experts(d);
    d.n_layer = n_layer;
    // Makes the key/value head count equal to the head count, which the query matrix of the
    // smaller variant depends on.
    d.HKV = d.H;
    // An even division would give 32 / 4 = 8, so a loader that ignores the stored key and value
    // lengths gets every attention shape wrong.
    d.hk = 24;
    d.hv = 16;
}

// To cover another architecture, add a line here and a function for its rows; all the tests of the
// table then run on it. case_named returns references to these entries.
const arch_case k_cases[] = {
    { "plamo", "plamo", nullptr, rows_plamo },
    { "orion", "orion", nullptr, rows_orion },
    { "internlm2", "internlm2", nullptr, rows_internlm2 },
    // attention widths from the heads: 4 heads of 16 values with n_embd 32
    { "gemma", "gemma", [](tiny_dims & d) { d.hk = d.hv = 16; }, rows_gemma },
    { "starcoder2", "starcoder2", nullptr, rows_starcoder2 },
    { "xverse", "xverse", nullptr, rows_internlm2 },
    { "command_r", "command-r", nullptr, rows_command_r },
    { "command_r_64_blocks", "command-r", [](tiny_dims & d) { d.n_layer = 64; }, rows_command_r },
    { "olmo", "olmo", nullptr, rows_olmo },
    { "phi2_fused", "phi2", nullptr, rows_phi2_fused },
    { "phi2_separate", "phi2", nullptr, rows_phi2_separate },
    { "phi3", "phi3", [](tiny_dims & d) { d.n_layer = 3; }, rows_phi3 },
    { "codeshell", "codeshell", nullptr, rows_codeshell },
    // state-space blocks have no attention heads
    { "mamba", "mamba", [](tiny_dims & d) { d.H = d.HKV = 0; }, rows_mamba },
    { "dbrx", "dbrx", with_experts, rows_dbrx },
    { "arctic", "arctic", with_experts, rows_arctic },
    { "deepseek2", "deepseek2", [](tiny_dims & d) { deepseek2_dims(d, 3); }, rows_deepseek2 },
    { "deepseek2_lite", "deepseek2", [](tiny_dims & d) { deepseek2_dims(d, 27); }, rows_deepseek2 },
};

// ---- files and loading ----

tiny_dims dims_of(const arch_case & c) {
    tiny_dims d;
    // An entry with nullptr leaves the function empty, and calling an empty std::function would
    // throw.
    if (c.dims) {
        c.dims(d);
    }
    return d;
}

std::vector<row> rows_of(const arch_case & c) {
    rows_builder r;
    // Built anew on each call from the case alone, so an edit to a loaded file never changes the
    // expected rows.
    c.rows(r, dims_of(c));
    return r.rows;
}

// The metadata of a case: the shared keys, then every architecture-specific key any case needs
// (keys an architecture does not read are harmless).
void write_metadata(tiny_gguf & g, const arch_case & c) {
    const tiny_dims d = dims_of(c);
    tiny_llama_config cfg;
    cfg.arch          = c.arch;
    cfg.n_vocab       = (uint32_t) d.V;
    cfg.n_embd        = (uint32_t) d.E;
    cfg.n_head        = (uint32_t) d.H;
    cfg.n_head_kv     = (uint32_t) d.HKV;
    cfg.n_layer       = (uint32_t) d.n_layer;
    cfg.n_ff          = (uint32_t) d.F;
    cfg.n_expert      = (uint32_t) d.n_expert;
    cfg.n_expert_used = (uint32_t) d.n_expert_used;
    // The shared keys go in first and the architecture's keys after them, so a key set by both
    // ends with the value given below.
    tiny_llama_metadata(g, cfg);

    const std::string a = c.arch;
    // Puts the architecture name in front: for gemma, ".attention.key_length" becomes
    // "gemma.attention.key_length".
    auto u32 = [&](const char * key, int64_t v) { gguf_set_val_u32(g.meta, (a + key).c_str(), (uint32_t) v); };
    auto f32 = [&](const char * key, float v) { gguf_set_val_f32(g.meta, (a + key).c_str(), v); };
    u32(".attention.key_length", d.hk);
    u32(".attention.value_length", d.hv);
    f32(".attention.layer_norm_epsilon", 1e-5f);
    f32(".attention.clamp_kqv", 8.0f);
    f32(".logit_scale", 0.125f);
    u32(".ssm.conv_kernel", d.d_conv);
    u32(".ssm.inner_size", d.d_inner);
    u32(".ssm.state_size", d.d_state);
    u32(".ssm.time_step_rank", d.dt_rank);
    // Unlike the sizes around it, this key is not particular to one architecture. n_rot is a size
    // of the deepseek2 table, 8 of the 24 key values of a head, so the other cases do not get it.
    if (a == "deepseek2") {
        u32(".rope.dimension_count", d.n_rot);
    }
    u32(".leading_dense_block_count", d.dense_lead);
    u32(".attention.q_lora_rank", d.lora_q);
    u32(".attention.kv_lora_rank", d.lora_kv);
    u32(".expert_feed_forward_length", d.ff_exp);
    u32(".expert_shared_count", d.n_shared);
    f32(".expert_weights_scale", 1.0f);
    f32(".rope.scaling.yarn_log_multiplier", 0.1f);
}

// Every distinct tensor of the rows, first occurrence first.
void write_tensors(tiny_gguf & g, const std::vector<row> & rows) {
    std::set<std::string> seen;
    for (const row & r : rows) {
        // insert tells whether the name is new. Repeated names are normal here: the embedding used
        // as output, and phi3's factors in each block.
        if (seen.insert(r.name).second) {
            g.add(r.name, r.ne);
        }
    }
}

struct loaded {
    // The order of the members matters. They are destroyed from the last to the first, so the
    // model is freed before the log capture ends and before its file object goes away.
    tiny_gguf   file;
    log_capture log;
    model_ptr   model{ nullptr, llama_free_model };
};

// Writes the case's file (after edit) and loads it with mapping on.
std::unique_ptr<loaded> load(const arch_case & c, const std::function<void(tiny_gguf &)> & edit = nullptr) {
    auto l = std::make_unique<loaded>();
    write_metadata(l->file, c);
    write_tensors(l->file, rows_of(c));
    // The edit sees the finished metadata and tensor list, and the file is written only after it,
    // so a test can remove, add or reshape whatever it likes.
    if (edit) {
        edit(l->file);
    }
    llama_model_params p = llama_model_default_params();
    // A failed load leaves the pointer null, which many callers want, so nothing is asserted here.
    l->model.reset(llama_load_model_from_file(l->file.write().c_str(), p));
    return l;
}

const arch_case & case_named(const std::string & name) {
    for (const arch_case & c : k_cases) {
        // Looks at the test name, not the architecture: "command_r" is found, "command-r" is not.
        if (name == c.test_name) {
            return c;
        }
    }
    throw std::logic_error("no case " + name);
}

std::vector<int64_t> shape4(std::vector<int64_t> ne) {
    // Fills up with ones, so { 32 } becomes { 32, 1, 1, 1 } and can be compared with a tensor,
    // which has four extents at all times.
    ne.resize(4, 1);
    return ne;
}

std::vector<int64_t> shape_of(const ggml_tensor * t) {
    return { t->ne[0], t->ne[1], t->ne[2], t->ne[3] };
}

ggml_tensor * field_of(const llama_model & m, const row & r) {
    // at() turns a missing block into an exception, so a loader that created too few blocks fails
    // the test instead of reading past the end.
    return r.mf ? m.*(r.mf) : m.layers.at(r.il).*(r.lf);
}

void expect_values(const ggml_tensor * t, const std::string & name) {
    std::vector<float> data(ggml_nelements(t));
    // Fetched through the backend, so the check does not depend on where the data lies. The size
    // assumes tensors of 32-bit floats.
    ggml_backend_tensor_get(t, data.data(), 0, data.size() * sizeof(float));
    // The expected values depend on the name as well as the position. Two tensors of the same
    // shape that were swapped are therefore found out.
    const uint32_t name_hash = tiny_name_hash(name);
    for (size_t i = 0; i < data.size(); ++i) {
        // An assertion leaves only this helper, so a wrong tensor gives one message and not one
        // per element.
        ASSERT_EQ(data[i], tiny_value(name_hash, (int64_t) i)) << name << " at " << i;
    }
}

// The fields the rows set hold their tensors; every other weight field is empty.
void expect_fields(const llama_model & m, const std::vector<row> & rows, int n_layer) {
    // Each entry is a block number, or -1 for the model, with the address of the field itself. The
    // address of the tensor would not do, since the question is which fields were filled.
    std::set<std::pair<int, const void *>> set_fields;
    for (const row & r : rows) {
        ggml_tensor * t = field_of(m, r);
        ASSERT_NE(t, nullptr) << r.name;
        // This is the stored name, so for gemma the output field is expected to hold a tensor
        // called token_embd.weight.
        EXPECT_STREQ(t->name, r.name.c_str());
        EXPECT_EQ(shape_of(t), shape4(r.ne)) << r.name;
        expect_values(t, r.name);
        if (r.mf) {
            set_fields.insert({ -1, &(m.*(r.mf)) });
        } else {
            set_fields.insert({ r.il, &(m.layers[r.il].*(r.lf)) });
        }
    }
    for (size_t k = 0; k < std::size(k_model_fields); ++k) {
        const model_field f = k_model_fields[k];
        // The reverse check: a field no row has claimed must be null, which catches a loader that
        // creates too much or stores a tensor in the wrong field.
        if (!set_fields.count({ -1, &(m.*f) })) {
            EXPECT_EQ(m.*f, nullptr) << "model field " << k;
        }
    }
    // Has to hold before the loop, which indexes the blocks without a range check.
    ASSERT_EQ((int) m.layers.size(), n_layer);
    for (int i = 0; i < n_layer; ++i) {
        const llama_layer & l = m.layers[i];
        for (size_t k = 0; k < std::size(k_layer_fields); ++k) {
            const layer_field f = k_layer_fields[k];
            if (!set_fields.count({ i, &(l.*f) })) {
                EXPECT_EQ(l.*f, nullptr) << "block " << i << " field " << k;
            }
        }
    }
}

// The names of the rows of kind k, one per tensor kind: the whole model's, and of each per-block
// kind its occurrence in the last block that has it (blocks repeat the same rows).
std::vector<std::string> sample_names(const arch_case & c, need k) {
    std::map<std::string, std::string> last_of_kind; // "attn_q.weight" -> "blk.1.attn_q.weight"
    std::vector<std::string> order;
    for (const row & r : rows_of(c)) {
        if (r.kind != k) {
            continue;
        }
        // Cuts off the block part. The search for the dot starts at position 4, the first digit,
        // so block numbers of any length work: "blk.26.attn_q.weight" gives "attn_q.weight".
        const std::string tail = r.name.rfind("blk.", 0) == 0 ? r.name.substr(r.name.find('.', 4) + 1) : r.name;
        if (!last_of_kind.count(tail)) {
            order.push_back(tail);
        }
        // Later blocks overwrite earlier ones, while order keeps the place of the first
        // occurrence. This saves many loads: the case with 64 blocks has 643 rows but only 12
        // names to try. For deepseek2, "ffn_gate.weight" stays with block 0, the only dense one.
        last_of_kind[tail] = r.name;
    }
    std::vector<std::string> names;
    for (const std::string & tail : order) {
        names.push_back(last_of_kind[tail]);
    }
    return names;
}

class ArchWeights : public testing::TestWithParam<arch_case> {};

TEST_P(ArchWeights, LoadsEveryRowIntoItsField) {
    const arch_case & c = GetParam();
    const std::vector<row> rows = rows_of(c);
    auto l = load(c);
    ASSERT_NE(l->model, nullptr) << l->log.text;
    const llama_model & m = *l->model;

    expect_fields(m, rows, (int) dims_of(c).n_layer);

    // one context on the CPU: its tensors are in creation order, which is the rows' order
    ASSERT_EQ(m.ctxs.size(), 1u);
    // Compared with the rows and not with the tensors in the file, because a tensor used in two
    // fields is created twice. The loop below needs equal lengths.
    ASSERT_EQ(m.tensors_by_name.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        // Stops at the first difference, since one missing or extra tensor would shift all the
        // names after it.
        ASSERT_EQ(m.tensors_by_name[i].first, rows[i].name) << "creation " << i;
    }
    // no merged tensors: the weights are served from the mapping
    EXPECT_EQ(m.mappings.size(), 1u);
}

TEST_P(ArchWeights, EachMissingRequiredTensorIsNamed) {
    const arch_case & c = GetParam();
    for (const std::string & name : sample_names(c, need::required)) {
        // A fresh file for every name, with a single tensor missing, so the message can only be
        // about that one.
        auto l = load(c, [&](tiny_gguf & g) { g.remove(name); });
        EXPECT_EQ(l->model, nullptr) << name;
        EXPECT_NE(l->log.text.find("check_tensor_dims: tensor '" + name + "' not found"), std::string::npos)
            << name << "\n" << l->log.text;
    }
}

TEST_P(ArchWeights, EachWrongShapeIsNamed) {
    const arch_case & c = GetParam();
    // present optional tensors are checked as well
    std::vector<std::string> names;
    // A tensor that is present with a wrong shape must not be treated like an absent one. If it
    // were, a fallback row would load quietly through its replacement.
    for (need k : { need::required, need::optional, need::fallback }) {
        for (const std::string & name : sample_names(c, k)) {
            names.push_back(name);
        }
    }
    for (const std::string & name : names) {
        // The smallest possible change, one more in the first extent. The file itself stays well
        // formed, so the refusal must come from the comparison with the expected shape.
        auto l = load(c, [&](tiny_gguf & g) { g.find(name)->ne[0] += 1; });
        EXPECT_EQ(l->model, nullptr) << name;
        EXPECT_NE(l->log.text.find("check_tensor_dims: tensor '" + name + "' has wrong shape"), std::string::npos)
            << name << "\n" << l->log.text;
    }
}

// Under row split no tensor of the table goes where a buffer splitting rows cannot hold it.
TEST_P(ArchWeights, RowSplitTakesOnlyWholeMatrices) {
    log_capture quiet;
    tiny_gguf g;
    write_metadata(g, GetParam());
    write_tensors(g, rows_of(GetParam()));
    // Compared with an empty list rather than tested for emptiness, so that a failure prints the
    // names of the tensors concerned.
    EXPECT_EQ(tiny_unsplittable(tiny_row_split_weights(g.write())), std::vector<std::string>{});
}

// Runs each of the four tests above on each entry of the table, with the entry's test name in the
// name of the test.
INSTANTIATE_TEST_SUITE_P(Tables, ArchWeights, testing::ValuesIn(k_cases), test_names::param_name);

// ---- edge cases of single architectures ----

// Cases with optional rows (phi2's fused bias, phi3's RoPE factors): without them the load
// succeeds with those fields empty in every block.
TEST(ArchWeightsEdge, OptionalTensorsMayBeAbsent) {
    for (const char * name : { "phi2_fused", "phi3" }) {
        const arch_case & c = case_named(name);
        // A set, because phi3's factors appear in a row for every block but are stored, and must
        // be removed, only once.
        std::set<std::string> optional;
        for (const row & r : rows_of(c)) {
            if (r.kind == need::optional) {
                optional.insert(r.name);
            }
        }
        // Without an optional row the rest of the loop would prove nothing, so a changed table has
        // to fail here.
        ASSERT_FALSE(optional.empty()) << name;
        auto l = load(c, [&](tiny_gguf & g) {
            for (const std::string & opt : optional) {
                g.remove(opt);
            }
        });
        ASSERT_NE(l->model, nullptr) << l->log.text;
        std::vector<row> present;
        for (const row & r : rows_of(c)) {
            if (r.kind == need::optional) {
                EXPECT_EQ(field_of(*l->model, r), nullptr) << r.name << " in block " << r.il;
            } else {
                present.push_back(r);
            }
        }
        // With the optional rows left out, their fields count as unclaimed and must be null, and
        // all other tensors must be as complete as before.
        expect_fields(*l->model, present, (int) dims_of(c).n_layer);
    }
}

// Runs a load that has to fail and hands back its log. The text is returned by value because the
// capture ends with this function.
std::string load_error(const arch_case & c, const std::function<void(tiny_gguf &)> & edit) {
    auto l = load(c, edit);
    EXPECT_EQ(l->model, nullptr);
    return l->log.text;
}

TEST(ArchWeightsEdge, MissingOutputReusesTheEmbedding) {
    for (const char * name : { "starcoder2", "olmo", "mamba", "arctic" }) {
        auto l = load(case_named(name), [](tiny_gguf & g) { g.remove("output.weight"); });
        ASSERT_NE(l->model, nullptr) << name << "\n" << l->log.text;
        const llama_model & m = *l->model;
        ASSERT_NE(m.output, nullptr) << name;
        // A second tensor with the same name and values, not the same pointer, so the two can be
        // placed independently.
        EXPECT_NE(m.output, m.token_embd) << name;
        EXPECT_STREQ(m.output->name, "token_embd.weight");
        expect_values(m.output, "token_embd.weight");
        // the duplicate is not counted against the file's tensors
        EXPECT_EQ(m.tensors_by_name.size(), l->file.tensors.size() + 1) << name;
    }
}

TEST(ArchWeightsEdge, GemmaAndCommandROutputIsAlwaysTheEmbedding) {
    for (const char * name : { "gemma", "command_r" }) {
        const arch_case & c = case_named(name);
        auto l = load(c);
        ASSERT_NE(l->model, nullptr) << l->log.text;
        EXPECT_NE(l->model->output, l->model->token_embd);
        // a stored output matrix is never looked for, so the file holds a tensor too many
        const std::string log = load_error(c, [](tiny_gguf & g) { g.add("output.weight", { 32, 16 }); });
        // The added matrix has the right shape for an output, so only the final comparison of the
        // tensor counts can refuse it.
        EXPECT_NE(log.find("done_getting_tensors: wrong number of tensors; expected"), std::string::npos) << log;
    }
}

TEST(ArchWeightsEdge, CommandRLooksForHeadNormsOnlyInDeepModels) {
    // 63 blocks: a file with the norms has tensors the table never asks for
    const arch_case c63 = { "command_r_63_blocks", "command-r", [](tiny_dims & d) { d.n_layer = 63; }, rows_command_r };
    // One block below the limit, and without the norms in the file, the model loads and the field
    // stays empty.
    auto l = load(c63);
    ASSERT_NE(l->model, nullptr) << l->log.text;
    EXPECT_EQ(l->model->layers[0].attn_q_norm, nullptr);
    const tiny_dims d;
    // The default sizes give { 8, 4 }, the very shape a deep model would ask for. The refusal is
    // therefore about a tensor nobody asked for and not about its shape.
    const std::string log = load_error(c63, [&](tiny_gguf & g) { g.add("blk.0.attn_q_norm.weight", { d.hk, d.H }); });
    EXPECT_NE(log.find("wrong number of tensors"), std::string::npos) << log;
}

TEST(ArchWeightsEdge, Phi2FusedWithoutBiasTakesNoSeparateProjections) {
    auto l = load(case_named("phi2_fused"), [](tiny_gguf & g) {
        // The table has 25 rows. Taking out the bias and adding a query matrix leaves 25 tensors
        // in the file, but the loader asks for only 24, and that difference is the error.
        g.remove("blk.0.attn_qkv.bias");
        g.add("blk.0.attn_q.weight", { 32, 32 }); // not looked for: the count check refuses it
    });
    EXPECT_EQ(l->model, nullptr);
    EXPECT_NE(l->log.text.find("wrong number of tensors"), std::string::npos) << l->log.text;

    auto ok = load(case_named("phi2_fused"), [](tiny_gguf & g) { g.remove("blk.1.attn_qkv.bias"); });
    ASSERT_NE(ok->model, nullptr) << ok->log.text;
    EXPECT_EQ(ok->model->layers[1].attn_qkv_b, nullptr);
    EXPECT_EQ(ok->model->layers[1].attn_q, nullptr);
    // Block 0 still has its bias, so the presence of the tensor is decided for each block and not
    // once for the model.
    EXPECT_NE(ok->model->layers[0].attn_qkv_b, nullptr);
}

TEST(ArchWeightsEdge, Phi2WithoutFusedProjectionNeedsAllSeparateOnes) {
    // block 1 without its fused projection looks for the six separate tensors
    const std::string log = load_error(case_named("phi2_fused"), [](tiny_gguf & g) {
        // Only the fused weight goes; its bias stays in the file. The separate query weight is the
        // first replacement asked for, so it is the one the message names.
        g.remove("blk.1.attn_qkv.weight");
    });
    EXPECT_NE(log.find("tensor 'blk.1.attn_q.weight' not found"), std::string::npos) << log;

    const std::string log_k = load_error(case_named("phi2_separate"), [](tiny_gguf & g) {
        // None of the separate tensors may be missing, biases included, although the bias of the
        // fused layout is optional.
        g.remove("blk.0.attn_k.bias");
    });
    EXPECT_NE(log_k.find("tensor 'blk.0.attn_k.bias' not found"), std::string::npos) << log_k;
}

TEST(ArchWeightsEdge, Phi3SharesItsRopeFactorsBetweenBlocks) {
    // The file holds 3 model tensors, 6 for each of the 3 blocks and the 2 factor tensors, 23 in
    // all. The model has 3 + 3 * 8 = 27, and the difference of 4 comes from the blocks after the
    // first.
    auto l = load(case_named("phi3"));
    ASSERT_NE(l->model, nullptr) << l->log.text;
    const llama_model & m = *l->model;
    // each block has tensors of its own over the one stored pair
    EXPECT_NE(m.layers[0].rope_factors_long, m.layers[2].rope_factors_long);
    EXPECT_STREQ(m.layers[2].rope_factors_short->name, "rope_factors_short.weight");
    // two counted copies and two duplicates per later block
    EXPECT_EQ(m.tensors_by_name.size(), l->file.tensors.size() + 2 * 2);
}

TEST(ArchWeightsEdge, Phi3Refusals) {
    const arch_case & c = case_named("phi3");
    // without a fused projection the block could not be evaluated
    std::string log = load_error(c, [](tiny_gguf & g) { g.remove("blk.1.attn_qkv.weight"); });
    EXPECT_NE(log.find("tensor 'blk.1.attn_qkv.weight' not found"), std::string::npos) << log;

    // the up projection carries the gate: n_ff wide alone is wrong
    log = load_error(c, [](tiny_gguf & g) { g.find("blk.0.ffn_up.weight")->ne = { 32, 64 }; });
    // The numbers are padded to a fixed width in the message, so the spaces are part of the text
    // searched for. The expected 128 is twice the feed-forward length of 64.
    EXPECT_NE(log.find("tensor 'blk.0.ffn_up.weight' has wrong shape; expected    32,   128, got    32,    64"),
              std::string::npos) << log;

    // Only the metadata changes, the tensors are still those of 4 heads. The length of the RoPE
    // factors is divided by the head count, so zero heads must end in a message before that.
    log = load_error(c, [](tiny_gguf & g) { gguf_set_val_u32(g.meta, "phi3.attention.head_count", 0);
                                            gguf_set_val_u32(g.meta, "phi3.attention.head_count_kv", 0); });
    EXPECT_NE(log.find("phi3 model has no attention heads"), std::string::npos) << log;
}

TEST(ArchWeightsEdge, MambaNeedsAnInnerSizeOfTwiceTheEmbedding) {
    const std::string log = load_error(case_named("mamba"), [](tiny_gguf & g) {
        // The stored tensors keep the inner size of 64. The message speaks of the metadata, so
        // this check has to come before any shape is compared.
        gguf_set_val_u32(g.meta, "mamba.ssm.inner_size", 48);
    });
    EXPECT_NE(log.find("mamba model's ssm inner size 48 is not twice its embedding length 32"), std::string::npos)
        << log;
}

TEST(ArchWeightsEdge, DbrxNeedsExperts) {
    const std::string log = load_error(case_named("dbrx"), [](tiny_gguf & g) {
        // The expert tensors are still in the file, yet the message must name the missing experts
        // and not the wrong shape of some tensor.
        gguf_remove_key(g.meta, "dbrx.expert_count");
        gguf_remove_key(g.meta, "dbrx.expert_used_count");
    });
    EXPECT_NE(log.find("DBRX model cannot have zero experts"), std::string::npos) << log;
}

TEST(ArchWeightsEdge, ArcticDenseBlockIsSquare) {
    const std::string log = load_error(case_named("arctic"), [](tiny_gguf & g) {
        // This would be the usual shape, embedding by feed-forward length. For arctic's dense part
        // it is wrong, because that part is only 32 wide.
        g.find("blk.0.ffn_gate.weight")->ne = { 32, 64 };
    });
    EXPECT_NE(log.find("tensor 'blk.0.ffn_gate.weight' has wrong shape"), std::string::npos) << log;
}

TEST(ArchWeightsEdge, Deepseek2ExpertBlocksNeedExperts) {
    // one leading dense block, then expert blocks in a model that declares no experts: the
    // router of no experts cannot match a stored tensor (the file reader refuses zero extents)
    const std::string log = load_error(case_named("deepseek2"), [](tiny_gguf & g) {
        gguf_remove_key(g.meta, "deepseek2.expert_count");
        gguf_remove_key(g.meta, "deepseek2.expert_used_count");
    });
    // Block 0 is dense and loads without experts, so the router of block 1 is the first tensor to
    // fail. The 0 in the expected shape is the expert count.
    EXPECT_NE(log.find("tensor 'blk.1.ffn_gate_inp.weight' has wrong shape; expected    32,     0"),
              std::string::npos) << log;

    // all blocks dense: no experts are needed
    auto l = load(case_named("deepseek2"), [](tiny_gguf & g) {
        gguf_remove_key(g.meta, "deepseek2.expert_count");
        gguf_remove_key(g.meta, "deepseek2.expert_used_count");
        gguf_set_val_u32(g.meta, "deepseek2.leading_dense_block_count", 3);
        // The case's own table still has expert rows from block 1 on, so the whole list is
        // replaced by one built with three dense blocks. The expert count in d does not matter
        // then, since no row uses it.
        g.tensors.clear();
        rows_builder r;
        tiny_dims d;
        deepseek2_dims(d, 3);
        d.dense_lead = 3;
        rows_deepseek2(r, d);
        write_tensors(g, r.rows);
    });
    ASSERT_NE(l->model, nullptr) << l->log.text;
    // The last block is checked because it would be the first to show experts if the new count of
    // dense blocks were ignored: with the default of 1 it would have a router and no gate.
    EXPECT_NE(l->model->layers[2].ffn_gate, nullptr);
    EXPECT_EQ(l->model->layers[2].ffn_gate_inp, nullptr);
}

} // namespace
