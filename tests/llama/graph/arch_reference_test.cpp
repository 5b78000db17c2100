// The builders whose departures from the plain decoder are easiest to get wrong, against forward
// passes written here in double precision from the file's dequantised tensors:
// - qwen2moe: soft-max router, the top two experts weighted by their raw probabilities, and the
//   shared expert behind a sigmoid gate (also with a gate logit of exactly 0, where the gate is 0.5);
// - mpt with 6 heads (ALiBi slopes of a head count that is no power of two), learned positions,
//   Q/K layer norms, activation scales and the fused projection clamped to [-8, 8];
// - phi2: rotation of 4 of the 8 values of a head, Q scaled before attention, the feed-forward
//   beside attention on the same norm, the output bias;
// - bert: post-norm blocks over the batch without a causal mask, the type-0 row, mean and CLS
//   pooling of two sequences decoded in one batch;
// - mamba: convolution and selective scan with their states carried over three decode calls, and
//   a sequence copied in the cache continuing as its source does.
//
// Tolerances relative to the largest reference value: 1e-5 for mamba (single-precision rounding
// alone: its states are F32), 2e-4 where the F16 V cache rounds too, 1e-3 where GELU also goes
// through the engine's half-precision table.
#include "arch_reference.h"
#include "arch_support.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>

using namespace arch_ref;
using namespace arch_test;
using namespace runtime_test;

namespace {

using rows = std::vector<vec>;

// ---- the references ----

rows logits_of(const weights & w, const std::vector<vec> & x, bool layer, const mat & output_bias = {}) {
    const mat out_norm = w.get("output_norm.weight"), out_norm_b = w.get("output_norm.bias");
    mat output = w.get("output.weight");
    if (output.empty()) {
        output = w.get("token_embd.weight");
    }
    const double eps = layer ? w.hp.f_norm_eps : w.hp.f_norm_rms_eps;
    rows logits;
    for (const vec & xt : x) {
        logits.push_back(affine(output, norm(xt, out_norm, out_norm_b, eps, layer), output_bias));
    }
    return logits;
}

attention_shape shape_of(const llama_hparams & hp) {
    return { hp.n_head, hp.n_head_kv, hp.n_embd_head_k, hp.n_embd_head_v };
}

// One SiLU-gated feed-forward: rows [first, first + n_ff) of stacked gate and up matrices.
vec gated_ffn(const mat & gate, const mat & up, const mat & down, const vec & h, int64_t expert, int64_t n_ff) {
    const vec g = affine(gate, h, {}, expert * n_ff, n_ff);
    const vec u = affine(up, h, {}, expert * n_ff, n_ff);
    vec a(n_ff);
    for (int64_t i = 0; i < n_ff; ++i) {
        a[i] = silu(g[i]) * u[i];
    }
    const int64_t n_embd = (int64_t) h.size();
    return affine(down, a, {}, expert * n_embd, n_embd);
}

rows qwen2moe_forward(const weights & w, const std::vector<llama_token> & tokens) {
    const llama_hparams & hp = w.hp;
    const int64_t head = hp.n_embd_head_k, n_used = hp.n_expert_used;
    const mat tok = w.get("token_embd.weight");
    rows x;
    for (llama_token t : tokens) {
        x.push_back(row(tok, t));
    }
    for (int il = 0; il < (int) hp.n_layer; ++il) {
        rows q, k, v;
        for (size_t t = 0; t < x.size(); ++t) {
            const vec h = rms_norm(x[t], w.blk(il, "attn_norm.weight"), hp.f_norm_rms_eps);
            q.push_back(affine(w.blk(il, "attn_q.weight"), h, w.blk(il, "attn_q.bias")));
            k.push_back(affine(w.blk(il, "attn_k.weight"), h, w.blk(il, "attn_k.bias")));
            v.push_back(affine(w.blk(il, "attn_v.weight"), h, w.blk(il, "attn_v.bias")));
            rope(q.back(), hp.n_head, head, hp.n_rot, (double) t, hp.freq_base_train, true);
            rope(k.back(), hp.n_head_kv, head, hp.n_rot, (double) t, hp.freq_base_train, true);
        }
        const rows a = attend(q, k, v, shape_of(hp), 1.0 / std::sqrt((double) head), true);
        const mat router = w.blk(il, "ffn_gate_inp.weight"), gate_exps = w.blk(il, "ffn_gate_exps.weight"),
                  up_exps = w.blk(il, "ffn_up_exps.weight"), down_exps = w.blk(il, "ffn_down_exps.weight");
        const int64_t n_ff_exp = gate_exps.rows / router.rows;
        const mat sh_gate = w.blk(il, "ffn_gate_shexp.weight"), sh_up = w.blk(il, "ffn_up_shexp.weight"),
                  sh_down = w.blk(il, "ffn_down_shexp.weight"), sh_inp = w.blk(il, "ffn_gate_inp_shexp.weight");
        for (size_t t = 0; t < x.size(); ++t) {
            add_to(x[t], affine(w.blk(il, "attn_output.weight"), a[t]));
            const vec h = rms_norm(x[t], w.blk(il, "ffn_norm.weight"), hp.f_norm_rms_eps);
            const vec p = softmax(affine(router, h));
            std::vector<int64_t> order(p.size());
            std::iota(order.begin(), order.end(), 0);
            std::sort(order.begin(), order.end(), [&](int64_t a, int64_t b) { return p[a] > p[b]; });
            for (int64_t j = 0; j < n_used; ++j) {
                add_to(x[t], gated_ffn(gate_exps, up_exps, down_exps, h, order[j], n_ff_exp), p[order[j]]);
            }
            const double g = sigmoid(affine(sh_inp, h)[0]);
            add_to(x[t], gated_ffn(sh_gate, sh_up, sh_down, h, 0, sh_gate.rows), g);
        }
    }
    return logits_of(w, x, false);
}

constexpr double k_mpt_clamp = 8.0, k_max_alibi_bias = 8.0;

rows mpt_forward(const weights & w, const std::vector<llama_token> & tokens, int64_t * clamped) {
    const llama_hparams & hp = w.hp;
    const int64_t E = hp.n_embd, gqa = hp.n_embd_v_gqa(), head = hp.n_embd_head_k;
    const double eps = hp.f_norm_eps;
    const mat tok = w.get("token_embd.weight"), pos = w.get("position_embd.weight");
    rows x;
    for (size_t t = 0; t < tokens.size(); ++t) {
        x.push_back(row(tok, tokens[t]));
        add_to(x.back(), row(pos, (int64_t) t));
    }
    *clamped = 0;
    for (int il = 0; il < (int) hp.n_layer; ++il) {
        rows q, k, v;
        for (const vec & xt : x) {
            const vec h = layer_norm(xt, w.blk(il, "attn_norm.weight"), w.blk(il, "attn_norm.bias"), eps);
            vec qkv = affine(w.blk(il, "attn_qkv.weight"), h, w.blk(il, "attn_qkv.bias"));
            for (double & c : qkv) {
                *clamped += std::fabs(c) > k_mpt_clamp;
                c = std::clamp(c, -k_mpt_clamp, k_mpt_clamp);
            }
            q.push_back(layer_norm(slice(qkv, 0, E), w.blk(il, "attn_q_norm.weight"), w.blk(il, "attn_q_norm.bias"), eps));
            k.push_back(layer_norm(slice(qkv, E, gqa), w.blk(il, "attn_k_norm.weight"), w.blk(il, "attn_k_norm.bias"), eps));
            v.push_back(slice(qkv, E + gqa, gqa));
        }
        const rows a = attend(q, k, v, shape_of(hp), 1.0 / std::sqrt((double) head), true,
                              alibi_slopes(hp.n_head, k_max_alibi_bias));
        const mat act = w.blk(il, "ffn.act.scales");
        for (size_t t = 0; t < x.size(); ++t) {
            add_to(x[t], affine(w.blk(il, "attn_output.weight"), a[t], w.blk(il, "attn_output.bias")));
            const vec h = layer_norm(x[t], w.blk(il, "ffn_norm.weight"), w.blk(il, "ffn_norm.bias"), eps);
            vec u = affine(w.blk(il, "ffn_up.weight"), h, w.blk(il, "ffn_up.bias"));
            for (size_t i = 0; i < u.size(); ++i) {
                u[i] = gelu(u[i]) / act.v[i];
            }
            add_to(x[t], affine(w.blk(il, "ffn_down.weight"), u, w.blk(il, "ffn_down.bias")));
        }
    }
    return logits_of(w, x, true);
}

rows phi2_forward(const weights & w, const std::vector<llama_token> & tokens) {
    const llama_hparams & hp = w.hp;
    const int64_t E = hp.n_embd, gqa = hp.n_embd_v_gqa(), head = hp.n_embd_head_k;
    const double eps = hp.f_norm_eps;
    const mat tok = w.get("token_embd.weight");
    rows x;
    for (llama_token t : tokens) {
        x.push_back(row(tok, t));
    }
    for (int il = 0; il < (int) hp.n_layer; ++il) {
        rows n, q, k, v;
        for (size_t t = 0; t < x.size(); ++t) {
            n.push_back(layer_norm(x[t], w.blk(il, "attn_norm.weight"), w.blk(il, "attn_norm.bias"), eps));
            const vec qkv = affine(w.blk(il, "attn_qkv.weight"), n.back(), w.blk(il, "attn_qkv.bias"));
            q.push_back(slice(qkv, 0, E));
            k.push_back(slice(qkv, E, gqa));
            v.push_back(slice(qkv, E + gqa, gqa));
            rope(q.back(), hp.n_head, head, hp.n_rot, (double) t, hp.freq_base_train, true);
            rope(k.back(), hp.n_head_kv, head, hp.n_rot, (double) t, hp.freq_base_train, true);
            for (double & c : q.back()) {
                c /= std::sqrt((double) head);
            }
        }
        const rows a = attend(q, k, v, shape_of(hp), 1.0, true);
        for (size_t t = 0; t < x.size(); ++t) {
            vec u = affine(w.blk(il, "ffn_up.weight"), n[t], w.blk(il, "ffn_up.bias"));
            for (double & c : u) {
                c = gelu(c);
            }
            add_to(x[t], affine(w.blk(il, "attn_output.weight"), a[t], w.blk(il, "attn_output.bias")));
            add_to(x[t], affine(w.blk(il, "ffn_down.weight"), u, w.blk(il, "ffn_down.bias")));
        }
    }
    return logits_of(w, x, true, w.get("output.bias"));
}

// The last block's output of one sequence (positions 0, 1, ...).
rows bert_forward(const weights & w, const std::vector<llama_token> & tokens) {
    const llama_hparams & hp = w.hp;
    const double eps = hp.f_norm_eps;
    const mat tok = w.get("token_embd.weight"), types = w.get("token_types.weight"),
              pos = w.get("position_embd.weight");
    rows x;
    for (size_t t = 0; t < tokens.size(); ++t) {
        vec e = row(tok, tokens[t]);
        add_to(e, row(types, 0));
        add_to(e, row(pos, (int64_t) t));
        x.push_back(layer_norm(e, w.get("token_embd_norm.weight"), w.get("token_embd_norm.bias"), eps));
    }
    for (int il = 0; il < (int) hp.n_layer; ++il) {
        rows q, k, v;
        for (const vec & xt : x) {
            q.push_back(affine(w.blk(il, "attn_q.weight"), xt, w.blk(il, "attn_q.bias")));
            k.push_back(affine(w.blk(il, "attn_k.weight"), xt, w.blk(il, "attn_k.bias")));
            v.push_back(affine(w.blk(il, "attn_v.weight"), xt, w.blk(il, "attn_v.bias")));
        }
        const rows a = attend(q, k, v, shape_of(hp), 1.0 / std::sqrt((double) hp.n_embd_head_k), false);
        for (size_t t = 0; t < x.size(); ++t) {
            vec h = x[t];
            add_to(h, affine(w.blk(il, "attn_output.weight"), a[t], w.blk(il, "attn_output.bias")));
            h = layer_norm(h, w.blk(il, "attn_output_norm.weight"), w.blk(il, "attn_output_norm.bias"), eps);
            vec u = affine(w.blk(il, "ffn_up.weight"), h, w.blk(il, "ffn_up.bias"));
            for (double & c : u) {
                c = gelu(c);
            }
            add_to(h, affine(w.blk(il, "ffn_down.weight"), u, w.blk(il, "ffn_down.bias")));
            x[t] = layer_norm(h, w.blk(il, "layer_output_norm.weight"), w.blk(il, "layer_output_norm.bias"), eps);
        }
    }
    return x;
}

// A mamba sequence: the states of every block, advanced token by token.
class mamba_reference {
public:
    explicit mamba_reference(const weights & w) : w_(w) {
        const llama_hparams & hp = w.hp;
        conv_.assign(hp.n_layer, vec((hp.ssm_d_conv - 1) * hp.ssm_d_inner, 0.0));
        scan_.assign(hp.n_layer, vec(hp.ssm_d_state * hp.ssm_d_inner, 0.0));
    }

    // The logits of each token, the states carried from the tokens before.
    rows advance(const std::vector<llama_token> & tokens) {
        rows x;
        for (llama_token t : tokens) {
            x.push_back(token(t));
        }
        return logits_of(w_, x, false);
    }

private:
    vec token(llama_token token) {
        const llama_hparams & hp = w_.hp;
        const int64_t D = hp.ssm_d_inner, K = hp.ssm_d_conv, S = hp.ssm_d_state, R = hp.ssm_dt_rank;
        vec x = row(w_.get("token_embd.weight"), token);
        for (int il = 0; il < (int) hp.n_layer; ++il) {
            const vec h = rms_norm(x, w_.blk(il, "attn_norm.weight"), hp.f_norm_rms_eps);
            const vec xz = affine(w_.blk(il, "ssm_in.weight"), h);
            const mat taps = w_.blk(il, "ssm_conv1d.weight"), conv_b = w_.blk(il, "ssm_conv1d.bias");
            vec & conv = conv_[il];
            vec xc(D);
            for (int64_t c = 0; c < D; ++c) {
                // the window: the K - 1 previous inputs of the channel, oldest first, then this one
                double s = taps.v[c * K + K - 1] * xz[c];
                for (int64_t j = 0; j < K - 1; ++j) {
                    s += taps.v[c * K + j] * conv[c * (K - 1) + j];
                }
                for (int64_t j = 0; j + 1 < K - 1; ++j) {
                    conv[c * (K - 1) + j] = conv[c * (K - 1) + j + 1];
                }
                conv[c * (K - 1) + K - 2] = xz[c];
                xc[c] = silu(s + conv_b.v[c]);
            }
            const vec xp = affine(w_.blk(il, "ssm_x.weight"), xc);
            const vec dt = affine(w_.blk(il, "ssm_dt.weight"), slice(xp, 0, R), w_.blk(il, "ssm_dt.bias"));
            const mat A = w_.blk(il, "ssm_a"), skip = w_.blk(il, "ssm_d");
            vec & state = scan_[il];
            vec y(D, 0.0);
            for (int64_t c = 0; c < D; ++c) {
                const double step = softplus(dt[c]);
                for (int64_t s = 0; s < S; ++s) {
                    double & st = state[c * S + s];
                    st = st * std::exp(step * A.v[c * S + s]) + xp[R + s] * xc[c] * step;
                    y[c] += st * xp[R + S + s];
                }
                y[c] = (y[c] + xc[c] * skip.v[c]) * silu(xz[D + c]);
            }
            add_to(x, affine(w_.blk(il, "ssm_out.weight"), y));
        }
        return x;
    }

    const weights &  w_;
    std::vector<vec> conv_, scan_; // per block
};

// ---- the decoders: every logits row of one prompt ----

struct decoder_case {
    const char *                                      name;
    const char *                                      arch;
    std::function<void(tiny_arch_config &)>           config;
    std::function<void(tiny_gguf &)>                  edit; // after the tiny model is laid out
    double                                            tolerance;
};

TEST_ROW_NAME(decoder_case, name)

class ArchReference : public testing::TestWithParam<decoder_case> {};

TEST_P(ArchReference, EveryLogitsRowMatchesTheReference) {
    const decoder_case & c = GetParam();
    tiny_arch_config cfg;
    cfg.arch = c.arch;
    if (c.config) {
        c.config(cfg);
    }
    auto m = load(cfg, c.edit);
    ASSERT_NE(m->model, nullptr) << m->log.text;
    context_ptr ctx = new_context(m->model.get(), params_for(cfg.arch));
    ASSERT_NE(ctx, nullptr) << m->log.text;

    const std::vector<llama_token> tokens = prompt_tokens(20, cfg.n_vocab, 5);
    token_batch batch = sequence_batch(tokens, 0, 0, true);
    ASSERT_EQ(llama_decode(ctx.get(), batch.view()), 0) << m->log.text;

    const weights w(m->model.get());
    rows want;
    const std::string arch = c.arch;
    if (arch == "qwen2moe") {
        want = qwen2moe_forward(w, tokens);
    } else if (arch == "mpt") {
        int64_t clamped = 0;
        want = mpt_forward(w, tokens, &clamped);
        EXPECT_GT(clamped, 0) << "the clamp never acts";
    } else {
        want = phi2_forward(w, tokens);
    }
    double scale = 0.0;
    const double worst = worst_diff(output_rows(ctx.get(), (int32_t) tokens.size(), false), want, &scale);
    ASSERT_GT(scale, 0.1);
    EXPECT_LE(worst, c.tolerance * scale) << "largest logit " << scale;
}

void zero_shared_gates(tiny_gguf & g) {
    for (tiny_tensor & t : g.tensors) {
        if (t.name.find("ffn_gate_inp_shexp") != std::string::npos) {
            t.scale = 0.0f; // a gate logit of 0: the shared expert counts half
        }
    }
}

void large_fused_projections(tiny_gguf & g) {
    for (tiny_tensor & t : g.tensors) {
        if (t.name.find("attn_qkv") != std::string::npos) {
            t.scale = 4.0f; // values beyond the bound of 8; the Q/K norms keep attention spread
        }
    }
}

const decoder_case k_decoders[] = {
    { "qwen2moe", "qwen2moe", nullptr, nullptr, 2e-4 },
    { "qwen2moe_shared_gate_at_zero", "qwen2moe", nullptr, zero_shared_gates, 2e-4 },
    { "mpt_six_heads_clamped", "mpt",
      [](tiny_arch_config & c) { c.n_head = 6; c.n_head_kv = 6; c.n_embd = 48; c.clamp_kqv = 8.0f; },
      large_fused_projections, 1e-3 },
    { "phi2_partial_rotation", "phi2", [](tiny_arch_config & c) { c.n_rot = 4; }, nullptr, 1e-3 },
};

INSTANTIATE_TEST_SUITE_P(Architectures, ArchReference, testing::ValuesIn(k_decoders), test_names::param_name);

// ---- bert: pooled embeddings of two sequences in one batch ----

struct pooling_case {
    const char *           name;
    enum llama_pooling_type pooling;
};

TEST_ROW_NAME(pooling_case, name)

class BertPooling : public testing::TestWithParam<pooling_case> {};

TEST_P(BertPooling, TwoSequencesInOneBatchPoolLikeTheReference) {
    tiny_arch_config cfg;
    cfg.arch = "bert";
    auto m = load(cfg);
    ASSERT_NE(m->model, nullptr) << m->log.text;
    llama_context_params p = params_for(cfg.arch, 128, 2);
    p.pooling_type = GetParam().pooling;
    context_ptr ctx = new_context(m->model.get(), p);
    ASSERT_NE(ctx, nullptr) << m->log.text;

    const std::vector<std::vector<llama_token>> seqs = { prompt_tokens(7, cfg.n_vocab, 3),
                                                         prompt_tokens(5, cfg.n_vocab, 4) };
    token_batch batch;
    for (int s = 0; s < 2; ++s) {
        for (size_t i = 0; i < seqs[s].size(); ++i) {
            batch.add(seqs[s][i], (llama_pos) i, { s }, true);
        }
    }
    ASSERT_EQ(llama_decode(ctx.get(), batch.view()), 0) << m->log.text;

    const weights w(m->model.get());
    for (int s = 0; s < 2; ++s) {
        const rows x = bert_forward(w, seqs[s]);
        vec want(cfg.n_embd, 0.0);
        if (GetParam().pooling == LLAMA_POOLING_TYPE_CLS) {
            want = x[0];
        } else {
            for (const vec & xt : x) {
                add_to(want, xt, 1.0 / (double) x.size());
            }
        }
        const float * got = llama_get_embeddings_seq(ctx.get(), s);
        ASSERT_NE(got, nullptr) << "sequence " << s;
        double scale = 0.0;
        const double worst = worst_diff({ std::vector<float>(got, got + cfg.n_embd) }, { want }, &scale);
        ASSERT_GT(scale, 0.1);
        EXPECT_LE(worst, 1e-3 * scale) << "sequence " << s << ", largest value " << scale;
    }
}

const pooling_case k_poolings[] = {
    { "mean", LLAMA_POOLING_TYPE_MEAN },
    { "cls", LLAMA_POOLING_TYPE_CLS },
};

INSTANTIATE_TEST_SUITE_P(Pooling, BertPooling, testing::ValuesIn(k_poolings), test_names::param_name);

// ---- mamba: states over three decode calls ----

TEST(MambaReference, StatesCarryOverThreeDecodeCalls) {
    tiny_arch_config cfg;
    cfg.arch = "mamba";
    auto m = load(cfg);
    ASSERT_NE(m->model, nullptr) << m->log.text;
    context_ptr ctx = new_context(m->model.get(), params_for(cfg.arch));
    ASSERT_NE(ctx, nullptr) << m->log.text;

    const weights w(m->model.get());
    mamba_reference reference(w);
    const std::vector<llama_token> tokens = prompt_tokens(14, cfg.n_vocab, 9);
    size_t begin = 0;
    for (size_t n : { 6, 1, 7 }) {
        const std::vector<llama_token> part(tokens.begin() + (std::ptrdiff_t) begin,
                                            tokens.begin() + (std::ptrdiff_t) (begin + n));
        token_batch batch = sequence_batch(part, (llama_pos) begin, 0, true);
        ASSERT_EQ(llama_decode(ctx.get(), batch.view()), 0) << m->log.text;
        double scale = 0.0;
        const double worst = worst_diff(output_rows(ctx.get(), (int32_t) n, false), reference.advance(part), &scale);
        ASSERT_GT(scale, 0.1);
        EXPECT_LE(worst, 1e-5 * scale) << "call from token " << begin << ", largest logit " << scale;
        begin += n;
    }
}

// A sequence copied in the recurrent cache continues as the original does: the states are copied
// by the cache update before the next decode.
TEST(MambaReference, ACopiedSequenceContinuesLikeItsSource) {
    tiny_arch_config cfg;
    cfg.arch = "mamba";
    auto m = load(cfg);
    ASSERT_NE(m->model, nullptr) << m->log.text;
    context_ptr ctx = new_context(m->model.get(), params_for(cfg.arch, 128, 2));
    ASSERT_NE(ctx, nullptr) << m->log.text;

    const weights w(m->model.get());
    mamba_reference reference(w);
    const std::vector<llama_token> prompt = prompt_tokens(8, cfg.n_vocab, 4);
    token_batch first = sequence_batch(prompt, 0, 0, false);
    ASSERT_EQ(llama_decode(ctx.get(), first.view()), 0) << m->log.text;
    reference.advance(prompt);
    llama_kv_cache_seq_cp(ctx.get(), 0, 1, -1, -1);

    const llama_token next = 3;
    const rows want = reference.advance({ next });
    for (llama_seq_id seq : { 1, 0 }) {
        token_batch one;
        one.add(next, (llama_pos) prompt.size(), { seq }, true);
        ASSERT_EQ(llama_decode(ctx.get(), one.view()), 0) << m->log.text;
        double scale = 0.0;
        const double worst = worst_diff(output_rows(ctx.get(), 1, false), want, &scale);
        ASSERT_GT(scale, 0.1);
        EXPECT_LE(worst, 1e-5 * scale) << "sequence " << seq << ", largest logit " << scale;
    }
}

} // namespace
