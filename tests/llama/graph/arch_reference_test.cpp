// The builders whose departures from the plain decoder are easiest to get wrong, against forward
// passes written here in double precision from the file's dequantised tensors:
// - qwen2moe: soft-max router, the top two experts weighted by their raw probabilities, and the
//   shared expert behind a sigmoid gate (also with a gate logit of exactly 0, where the gate is 0.5);
// - mpt with 6 heads (ALiBi slopes of a head count that is no power of two), learned positions,
//   Q/K layer norms, activation scales and the fused projection clamped to [-8, 8];
// - phi2: rotation of 4 of the 8 values of a head, Q scaled before attention, the feed-forward
//   beside attention on the same norm, the output bias;
// - bert: post-norm blocks over the batch without a causal mask, the type-0 row, mean and CLS
//   pooling of two sequences decoded in one batch; per-token embeddings of bert, nomic-bert (the
//   fused projection rotated, SiLU-gated) and jina-bert-v2 (ALiBi alone, Q/K norms, GELU-gated);
// - mamba: convolution and selective scan with their states carried over three decode calls, and
//   a sequence copied in the cache continuing as its source does;
// - deepseek2: the low-rank query and key/value, the rotated key part shared by every head, the
//   attention scale and rotation magnitude corrected for a frequency scale of 1/4, the dense lead
//   block and the scaled experts beside the shared expert; 27 blocks with the single query;
// - gemma with heads wider than n_embd / n_head: the embedding scale, the rotation of the whole
//   head, Q pre-scaled, GELU (the other LLaMA-style departures: llama_style_test.cpp);
// - command-r's parallel block on one layer norm, per-head Q/K norms of 64 blocks and the logit
//   scale; phi3's fused projection, short and long rotation factors and the split up projection;
// - dbrx's clamped fused projection and layer norms, grok's multipliers, soft-capped scores and
//   norms around the experts, arctic's residual experts fed from the block input.
// Every decoder row also runs with every third row kept (the last block's narrowing), and with two
// sequences interleaved in one batch decoded in micro-batches of 8, and after a prompt decoded
// without output rows; phi3's shifted keys keep the rotation factors of its decode.
//
// Tolerances relative to the largest reference value: 1e-5 for mamba (single-precision rounding
// alone: its states are F32), 2e-4 where the F16 V cache rounds too, 1e-3 where GELU also goes
// through the engine's half-precision table, flash attention multiplies in half precision, or the
// V cache's rounding piles up over 27 or 64 blocks.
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

// The context's rotation: angles pos x base^(-2i / n_rot) x freq_scale, divided by the pair's
// frequency factor when there are factors, and the rotated pair multiplied by mscale.
struct rotation {
    double      base       = 10000.0;
    double      freq_scale = 1.0;
    double      mscale     = 1.0;
    const mat * factors    = nullptr;
};

rotation rotation_of(const llama_hparams & hp, const llama_context_params & cp) {
    rotation r;
    r.base       = cp.rope_freq_base == 0.0f ? hp.freq_base_train : cp.rope_freq_base;
    r.freq_scale = cp.rope_freq_scale == 0.0f ? hp.freq_scale_train : cp.rope_freq_scale;
    return r;
}

void rotate(vec & x, int64_t n_heads, int64_t head, int64_t offset, int64_t n_rot, double pos, const rotation & r,
            bool neox) {
    for (int64_t h = 0; h < n_heads; ++h) {
        for (int64_t i = 0; i < n_rot / 2; ++i) {
            double theta = r.freq_scale * pos * std::pow(r.base, -2.0 * (double) i / (double) n_rot);
            if (r.factors) {
                theta /= r.factors->v[i];
            }
            const double c = std::cos(theta) * r.mscale, s = std::sin(theta) * r.mscale;
            double & x0 = x[h * head + offset + (neox ? i : 2 * i)];
            double & x1 = x[h * head + offset + (neox ? i + n_rot / 2 : 2 * i + 1)];
            const double a = x0, b = x1;
            x0 = a * c - b * s;
            x1 = a * s + b * c;
        }
    }
}

bool neox_of(const llama_hparams & hp) { return hp.rope_type == LLAMA_ROPE_TYPE_NEOX; }

// The last block's output of one sequence (positions 0, 1, ...): bert with learned positions and
// biased projections; nomic-bert rotating its fused projection, SiLU-gated; jina-bert-v2 with
// ALiBi alone, Q/K layer norms and a GELU-gated feed-forward.
rows bert_forward(const weights & w, const std::vector<llama_token> & tokens) {
    const llama_hparams & hp = w.hp;
    const double eps = hp.f_norm_eps;
    const bool nomic = !w.blk(0, "attn_qkv.weight").empty();
    const bool jina = w.get("position_embd.weight").empty() && !nomic;
    const int64_t E = hp.n_embd, gqa = hp.n_embd_v_gqa(), head = hp.n_embd_head_k;
    const mat tok = w.get("token_embd.weight"), types = w.get("token_types.weight"),
              pos = w.get("position_embd.weight");
    rotation r;
    r.base = hp.freq_base_train;
    rows x;
    for (size_t t = 0; t < tokens.size(); ++t) {
        vec e = row(tok, tokens[t]);
        add_to(e, row(types, 0));
        if (!pos.empty()) {
            add_to(e, row(pos, (int64_t) t));
        }
        x.push_back(layer_norm(e, w.get("token_embd_norm.weight"), w.get("token_embd_norm.bias"), eps));
    }
    for (int il = 0; il < (int) hp.n_layer; ++il) {
        rows q, k, v;
        for (size_t t = 0; t < x.size(); ++t) {
            const vec & xt = x[t];
            if (nomic) {
                const vec qkv = affine(w.blk(il, "attn_qkv.weight"), xt);
                q.push_back(slice(qkv, 0, E));
                k.push_back(slice(qkv, E, gqa));
                v.push_back(slice(qkv, E + gqa, gqa));
                rotate(q.back(), hp.n_head, head, 0, hp.n_rot, (double) t, r, true);
                rotate(k.back(), hp.n_head_kv, head, 0, hp.n_rot, (double) t, r, true);
                continue;
            }
            q.push_back(affine(w.blk(il, "attn_q.weight"), xt, w.blk(il, "attn_q.bias")));
            k.push_back(affine(w.blk(il, "attn_k.weight"), xt, w.blk(il, "attn_k.bias")));
            v.push_back(affine(w.blk(il, "attn_v.weight"), xt, w.blk(il, "attn_v.bias")));
            if (!w.blk(il, "attn_q_norm.weight").empty()) {
                q.back() = layer_norm(q.back(), w.blk(il, "attn_q_norm.weight"), w.blk(il, "attn_q_norm.bias"), eps);
                k.back() = layer_norm(k.back(), w.blk(il, "attn_k_norm.weight"), w.blk(il, "attn_k_norm.bias"), eps);
            }
        }
        const rows a = attend(q, k, v, shape_of(hp), 1.0 / std::sqrt((double) head), false,
                              jina ? alibi_slopes(hp.n_head, 8.0) : vec());
        for (size_t t = 0; t < x.size(); ++t) {
            vec h = x[t];
            add_to(h, affine(w.blk(il, "attn_output.weight"), a[t], w.blk(il, "attn_output.bias")));
            h = layer_norm(h, w.blk(il, "attn_output_norm.weight"), w.blk(il, "attn_output_norm.bias"), eps);
            vec f;
            if (nomic || jina) {
                const vec g = affine(w.blk(il, "ffn_gate.weight"), h);
                vec u = affine(w.blk(il, "ffn_up.weight"), h);
                for (size_t i = 0; i < u.size(); ++i) {
                    u[i] *= nomic ? silu(g[i]) : gelu(g[i]);
                }
                f = affine(w.blk(il, "ffn_down.weight"), u, w.blk(il, "ffn_down.bias"));
            } else {
                vec u = affine(w.blk(il, "ffn_up.weight"), h, w.blk(il, "ffn_up.bias"));
                for (double & c : u) {
                    c = gelu(c);
                }
                f = affine(w.blk(il, "ffn_down.weight"), u, w.blk(il, "ffn_down.bias"));
            }
            add_to(h, f);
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

// ---- the rotary decoders of the LLaMA family, the experts, deepseek2, phi3 and command-r ----


// A gated feed-forward with either activation: down x (act(gate x h) * (up x h)), rows
// [first, first + n_ff) of stacked matrices.
vec dense_ffn(const mat & gate, const mat & up, const mat & down, const vec & h, bool use_gelu, int64_t expert = 0,
              int64_t n_ff = 0) {
    if (n_ff == 0) {
        n_ff = gate.rows;
    }
    const vec g = affine(gate, h, {}, expert * n_ff, n_ff);
    const vec u = affine(up, h, {}, expert * n_ff, n_ff);
    vec a(n_ff);
    for (int64_t i = 0; i < n_ff; ++i) {
        a[i] = (use_gelu ? gelu(g[i]) : silu(g[i])) * u[i];
    }
    const int64_t n_embd = (int64_t) h.size();
    return affine(down, a, {}, expert * n_embd, n_embd);
}

// The routed experts of block il: the soft-max over the router's logits, the n_used most probable
// experts, their probabilities divided by their sum (normalise) and times scale.
vec routed_experts(const weights & w, int il, const vec & h, bool normalise, double scale, bool use_gelu) {
    const mat router = w.blk(il, "ffn_gate_inp.weight"), gate = w.blk(il, "ffn_gate_exps.weight"),
              up = w.blk(il, "ffn_up_exps.weight"), down = w.blk(il, "ffn_down_exps.weight");
    const int64_t n_ff = gate.rows / router.rows, n_used = w.hp.n_expert_used;
    const vec p = softmax(affine(router, h));
    std::vector<int64_t> order(p.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](int64_t a, int64_t b) { return p[a] > p[b]; });
    double sum = 0.0;
    for (int64_t j = 0; j < n_used; ++j) {
        sum += p[order[j]];
    }
    vec out(h.size(), 0.0);
    for (int64_t j = 0; j < n_used; ++j) {
        const double weight = (normalise ? p[order[j]] / sum : p[order[j]]) * scale;
        add_to(out, dense_ffn(gate, up, down, h, use_gelu, order[j], n_ff), weight);
    }
    return out;
}

// Attention with an optional soft cap of the scores: cap x tanh(score / cap) before the scale.
rows attend_capped(const rows & q, const rows & k, const rows & v, const attention_shape & a, double scale,
                   double cap_in, double cap_out) {
    if (cap_out == 0.0) {
        return attend(q, k, v, a, scale, true);
    }
    rows out(q.size(), vec(a.n_head * a.head_v, 0.0));
    for (size_t t = 0; t < q.size(); ++t) {
        for (int64_t hq = 0; hq < a.n_head; ++hq) {
            const int64_t hk = hq / (a.n_head / a.n_head_kv);
            vec scores(t + 1);
            for (size_t s = 0; s <= t; ++s) {
                double dot = 0.0;
                for (int64_t d = 0; d < a.head_k; ++d) {
                    dot += q[t][hq * a.head_k + d] * k[s][hk * a.head_k + d];
                }
                scores[s] = cap_out * std::tanh(dot * cap_in) * scale;
            }
            const vec p = softmax(scores);
            for (size_t s = 0; s <= t; ++s) {
                for (int64_t d = 0; d < a.head_v; ++d) {
                    out[t][hq * a.head_v + d] += p[s] * v[s][hk * a.head_v + d];
                }
            }
        }
    }
    return out;
}

rows embeddings_of(const weights & w, const std::vector<llama_token> & tokens, double scale) {
    const mat tok = w.get("token_embd.weight");
    rows x;
    for (llama_token t : tokens) {
        x.push_back(row(tok, t));
        for (double & c : x.back()) {
            c *= scale;
        }
    }
    return x;
}

// The final norm, a factor on its result, the output head (the embedding where the model has no
// output matrix) and a factor on the logits.
rows head_of(const weights & w, const rows & x, bool layer, double norm_scale, double logit_scale) {
    const mat out_norm = w.get("output_norm.weight"), out_norm_b = w.get("output_norm.bias");
    mat output = w.get("output.weight");
    if (output.empty()) {
        output = w.get("token_embd.weight");
    }
    const double eps = layer ? w.hp.f_norm_eps : w.hp.f_norm_rms_eps;
    rows logits;
    for (const vec & xt : x) {
        vec h = norm(xt, out_norm, out_norm_b, eps, layer);
        for (double & c : h) {
            c *= norm_scale;
        }
        logits.push_back(affine(output, h));
        for (double & c : logits.back()) {
            c *= logit_scale;
        }
    }
    return logits;
}

// gemma: the embeddings times sqrt(n_embd), the rotation over the whole key head whatever n_rot
// says, Q divided by sqrt(head) after it and unscaled scores, the GELU-gated feed-forward and
// the embedding as the output head.
rows gemma_forward(const weights & w, const std::vector<llama_token> & tokens, const llama_context_params & cp) {
    const llama_hparams & hp = w.hp;
    const int64_t head = hp.n_embd_head_k;
    const double eps = hp.f_norm_rms_eps;
    const rotation r = rotation_of(hp, cp);
    rows x = embeddings_of(w, tokens, std::sqrt((double) hp.n_embd));
    for (int il = 0; il < (int) hp.n_layer; ++il) {
        rows q, k, v;
        for (size_t t = 0; t < x.size(); ++t) {
            const vec h = rms_norm(x[t], w.blk(il, "attn_norm.weight"), eps);
            q.push_back(affine(w.blk(il, "attn_q.weight"), h));
            k.push_back(affine(w.blk(il, "attn_k.weight"), h));
            v.push_back(affine(w.blk(il, "attn_v.weight"), h));
            rotate(q.back(), hp.n_head, head, 0, head, (double) t, r, neox_of(hp));
            rotate(k.back(), hp.n_head_kv, head, 0, head, (double) t, r, neox_of(hp));
            for (double & c : q.back()) {
                c /= std::sqrt((double) head);
            }
        }
        const rows a = attend(q, k, v, shape_of(hp), 1.0, true);
        for (size_t t = 0; t < x.size(); ++t) {
            add_to(x[t], affine(w.blk(il, "attn_output.weight"), a[t]));
            const vec h = rms_norm(x[t], w.blk(il, "ffn_norm.weight"), eps);
            add_to(x[t], dense_ffn(w.blk(il, "ffn_gate.weight"), w.blk(il, "ffn_up.weight"),
                                   w.blk(il, "ffn_down.weight"), h, true));
        }
    }
    return head_of(w, x, false, 1.0, 1.0);
}

// grok and dbrx: attention, then the experts with their norms.
rows grok_dbrx_forward(const weights & w, const std::vector<llama_token> & tokens, const llama_context_params & cp,
                       bool grok, int64_t * clamped) {
    const llama_hparams & hp = w.hp;
    const int64_t E = hp.n_embd, gqa = hp.n_embd_v_gqa(), head = hp.n_embd_head_k;
    const bool layer = !grok;
    const double eps = layer ? hp.f_norm_eps : hp.f_norm_rms_eps;
    const rotation r = rotation_of(hp, cp);
    rows x = embeddings_of(w, tokens, grok ? 78.38367 : 1.0);
    *clamped = 0;
    for (int il = 0; il < (int) hp.n_layer; ++il) {
        rows q, k, v;
        for (size_t t = 0; t < x.size(); ++t) {
            const vec h = norm(x[t], w.blk(il, "attn_norm.weight"), {}, eps, layer);
            if (grok) {
                q.push_back(affine(w.blk(il, "attn_q.weight"), h));
                k.push_back(affine(w.blk(il, "attn_k.weight"), h));
                v.push_back(affine(w.blk(il, "attn_v.weight"), h));
            } else {
                vec qkv = affine(w.blk(il, "attn_qkv.weight"), h);
                const double bound = hp.f_clamp_kqv;
                for (double & c : qkv) {
                    *clamped += std::fabs(c) > bound;
                    c = std::clamp(c, -bound, bound);
                }
                q.push_back(slice(qkv, 0, E));
                k.push_back(slice(qkv, E, gqa));
                v.push_back(slice(qkv, E + gqa, gqa));
            }
            rotate(q.back(), hp.n_head, head, 0, hp.n_rot, (double) t, r, neox_of(hp));
            rotate(k.back(), hp.n_head_kv, head, 0, hp.n_rot, (double) t, r, neox_of(hp));
        }
        const rows a = grok ? attend_capped(q, k, v, shape_of(hp), 1.0, (1.0 / std::sqrt(128.0)) / 30.0, 30.0)
                            : attend(q, k, v, shape_of(hp), 1.0 / std::sqrt((double) head), true);
        for (size_t t = 0; t < x.size(); ++t) {
            vec o = affine(w.blk(il, "attn_output.weight"), a[t]);
            if (grok) {
                o = rms_norm(o, w.blk(il, "attn_output_norm.weight"), eps);
            }
            add_to(x[t], o); // ffn_inp
            const vec h = grok ? rms_norm(x[t], w.blk(il, "ffn_norm.weight"), eps)
                               : layer_norm(x[t], w.blk(il, "attn_output_norm.weight"), {}, eps);
            vec e = routed_experts(w, il, h, true, 1.0, grok);
            if (grok) {
                e = rms_norm(e, w.blk(il, "layer_output_norm.weight"), eps);
            }
            add_to(x[t], e);
        }
    }
    return head_of(w, x, layer, 1.0, grok ? 0.57735026 : 1.0);
}

rows grok_forward(const weights & w, const std::vector<llama_token> & tokens, const llama_context_params & cp) {
    int64_t clamped = 0;
    return grok_dbrx_forward(w, tokens, cp, true, &clamped);
}

rows dbrx_forward(const weights & w, const std::vector<llama_token> & tokens, const llama_context_params & cp) {
    int64_t clamped = 0;
    rows logits = grok_dbrx_forward(w, tokens, cp, false, &clamped);
    EXPECT_GT(clamped, 0) << "the clamp never acts";
    return logits;
}

// arctic: the dense feed-forward after attention, and residual experts fed from the block input.
rows arctic_forward(const weights & w, const std::vector<llama_token> & tokens, const llama_context_params & cp) {
    const llama_hparams & hp = w.hp;
    const int64_t head = hp.n_embd_head_k;
    const double eps = hp.f_norm_rms_eps;
    const rotation r = rotation_of(hp, cp);
    rows x = embeddings_of(w, tokens, 1.0);
    for (int il = 0; il < (int) hp.n_layer; ++il) {
        rows q, k, v;
        for (size_t t = 0; t < x.size(); ++t) {
            const vec h = rms_norm(x[t], w.blk(il, "attn_norm.weight"), eps);
            q.push_back(affine(w.blk(il, "attn_q.weight"), h));
            k.push_back(affine(w.blk(il, "attn_k.weight"), h));
            v.push_back(affine(w.blk(il, "attn_v.weight"), h));
            rotate(q.back(), hp.n_head, head, 0, hp.n_rot, (double) t, r, neox_of(hp));
            rotate(k.back(), hp.n_head_kv, head, 0, hp.n_rot, (double) t, r, neox_of(hp));
        }
        const rows a = attend(q, k, v, shape_of(hp), 1.0 / std::sqrt((double) head), true);
        for (size_t t = 0; t < x.size(); ++t) {
            const vec block_in = x[t];
            add_to(x[t], affine(w.blk(il, "attn_output.weight"), a[t]));
            const vec h = rms_norm(x[t], w.blk(il, "ffn_norm.weight"), eps);
            add_to(x[t], dense_ffn(w.blk(il, "ffn_gate.weight"), w.blk(il, "ffn_up.weight"),
                                   w.blk(il, "ffn_down.weight"), h, false));
            add_to(x[t], routed_experts(w, il, rms_norm(block_in, w.blk(il, "ffn_norm_exps.weight"), eps), true, 1.0,
                                        false));
        }
    }
    return head_of(w, x, false, 1.0, 1.0);
}

rows phi3_forward(const weights & w, const std::vector<llama_token> & tokens, const llama_context_params & cp) {
    const llama_hparams & hp = w.hp;
    const int64_t E = hp.n_embd, gqa = hp.n_embd_v_gqa(), head = hp.n_embd_head_k;
    const double eps = hp.f_norm_rms_eps;
    // the long factors once a sequence's share of the context exceeds the model's original length
    const mat factors = w.get(cp.n_ctx / cp.n_seq_max > hp.n_yarn_orig_ctx ? "rope_factors_long.weight"
                                                                          : "rope_factors_short.weight");
    rotation r = rotation_of(hp, cp);
    r.factors = factors.empty() ? nullptr : &factors;
    rows x = embeddings_of(w, tokens, 1.0);
    for (int il = 0; il < (int) hp.n_layer; ++il) {
        rows q, k, v;
        for (size_t t = 0; t < x.size(); ++t) {
            const vec qkv = affine(w.blk(il, "attn_qkv.weight"), rms_norm(x[t], w.blk(il, "attn_norm.weight"), eps));
            q.push_back(slice(qkv, 0, E));
            k.push_back(slice(qkv, E, gqa));
            v.push_back(slice(qkv, E + gqa, gqa));
            rotate(q.back(), hp.n_head, head, 0, hp.n_rot, (double) t, r, neox_of(hp));
            rotate(k.back(), hp.n_head_kv, head, 0, hp.n_rot, (double) t, r, neox_of(hp));
            for (double & c : q.back()) {
                c /= std::sqrt((double) head);
            }
        }
        const rows a = attend(q, k, v, shape_of(hp), 1.0, true);
        for (size_t t = 0; t < x.size(); ++t) {
            add_to(x[t], affine(w.blk(il, "attn_output.weight"), a[t]));
            const vec up = affine(w.blk(il, "ffn_up.weight"), rms_norm(x[t], w.blk(il, "ffn_norm.weight"), eps));
            const size_t half = up.size() / 2; // the gate half first, then the values
            vec y(half);
            for (size_t i = 0; i < half; ++i) {
                y[i] = up[half + i] * silu(up[i]);
            }
            add_to(x[t], affine(w.blk(il, "ffn_down.weight"), y));
        }
    }
    return head_of(w, x, false, 1.0, 1.0);
}

// Layer norm of each head on its own, with that head's row of the weights.
void norm_heads(vec & x, int64_t n_heads, int64_t head, const mat & weights_per_head, double eps) {
    for (int64_t h = 0; h < n_heads; ++h) {
        mat wh;
        wh.cols = head;
        wh.rows = 1;
        wh.v    = row(weights_per_head, h);
        const vec y = layer_norm(slice(x, (size_t) (h * head), (size_t) head), wh, {}, eps);
        std::copy(y.begin(), y.end(), x.begin() + h * head);
    }
}

rows command_r_forward(const weights & w, const std::vector<llama_token> & tokens, const llama_context_params & cp) {
    const llama_hparams & hp = w.hp;
    const int64_t head = hp.n_embd_head_k;
    const double eps = hp.f_norm_eps;
    const rotation r = rotation_of(hp, cp);
    rows x = embeddings_of(w, tokens, 1.0);
    for (int il = 0; il < (int) hp.n_layer; ++il) {
        const mat q_norm = w.blk(il, "attn_q_norm.weight"), k_norm = w.blk(il, "attn_k_norm.weight");
        rows n, q, k, v;
        for (size_t t = 0; t < x.size(); ++t) {
            n.push_back(layer_norm(x[t], w.blk(il, "attn_norm.weight"), {}, eps));
            q.push_back(affine(w.blk(il, "attn_q.weight"), n.back()));
            k.push_back(affine(w.blk(il, "attn_k.weight"), n.back()));
            v.push_back(affine(w.blk(il, "attn_v.weight"), n.back()));
            if (!q_norm.empty()) {
                norm_heads(q.back(), hp.n_head, head, q_norm, eps);
                norm_heads(k.back(), hp.n_head_kv, head, k_norm, eps);
            }
            rotate(q.back(), hp.n_head, head, 0, hp.n_rot, (double) t, r, neox_of(hp));
            rotate(k.back(), hp.n_head_kv, head, 0, hp.n_rot, (double) t, r, neox_of(hp));
        }
        const rows a = attend(q, k, v, shape_of(hp), 1.0 / std::sqrt((double) head), true);
        for (size_t t = 0; t < x.size(); ++t) {
            // attention and feed-forward side by side, both from the normed block input
            add_to(x[t], affine(w.blk(il, "attn_output.weight"), a[t]));
            add_to(x[t], dense_ffn(w.blk(il, "ffn_gate.weight"), w.blk(il, "ffn_up.weight"),
                                   w.blk(il, "ffn_down.weight"), n[t], false));
        }
    }
    return head_of(w, x, true, 1.0, hp.f_logit_scale);
}

rows deepseek2_forward(const weights & w, const std::vector<llama_token> & tokens, const llama_context_params & cp) {
    const llama_hparams & hp = w.hp;
    const int64_t H = hp.n_head, hk = hp.n_embd_head_k, hv = hp.n_embd_head_v, n_rot = hp.n_rot;
    const int64_t nope = hk - n_rot, lora_kv = hp.n_lora_kv;
    const double eps = hp.f_norm_rms_eps;
    rotation r = rotation_of(hp, cp);
    const double attn_factor = cp.yarn_attn_factor;
    const double mscale = attn_factor * (1.0 + hp.rope_yarn_log_mul * std::log(1.0 / r.freq_scale));
    const double kq_scale = mscale * mscale / std::sqrt((double) hk);
    r.mscale = 1.0 / (1.0 + 0.1 * std::log(1.0 / r.freq_scale));
    const bool lite = hp.n_layer == 27;
    rows x = embeddings_of(w, tokens, 1.0);
    for (int il = 0; il < (int) hp.n_layer; ++il) {
        rows q, k, v;
        for (size_t t = 0; t < x.size(); ++t) {
            const vec h = rms_norm(x[t], w.blk(il, "attn_norm.weight"), eps);
            vec qt = lite ? affine(w.blk(il, "attn_q.weight"), h)
                          : affine(w.blk(il, "attn_q_b.weight"),
                                   rms_norm(affine(w.blk(il, "attn_q_a.weight"), h), w.blk(il, "attn_q_a_norm.weight"),
                                            eps));
            rotate(qt, H, hk, nope, n_rot, (double) t, r, false); // each head's last n_rot values
            const vec kv_pe = affine(w.blk(il, "attn_kv_a_mqa.weight"), h);
            vec k_pe = slice(kv_pe, (size_t) lora_kv, (size_t) n_rot);
            rotate(k_pe, 1, n_rot, 0, n_rot, (double) t, r, false);
            const vec kv = affine(w.blk(il, "attn_kv_b.weight"),
                                  rms_norm(slice(kv_pe, 0, (size_t) lora_kv), w.blk(il, "attn_kv_a_norm.weight"), eps));
            vec kt, vt;
            for (int64_t hd = 0; hd < H; ++hd) {
                const vec k_nope = slice(kv, (size_t) (hd * (nope + hv)), (size_t) nope);
                const vec v_head = slice(kv, (size_t) (hd * (nope + hv) + nope), (size_t) hv);
                kt.insert(kt.end(), k_nope.begin(), k_nope.end());
                kt.insert(kt.end(), k_pe.begin(), k_pe.end()); // one rotated key part for every head
                vt.insert(vt.end(), v_head.begin(), v_head.end());
            }
            q.push_back(qt);
            k.push_back(kt);
            v.push_back(vt);
        }
        const rows a = attend(q, k, v, { H, H, hk, hv }, kq_scale, true);
        for (size_t t = 0; t < x.size(); ++t) {
            add_to(x[t], affine(w.blk(il, "attn_output.weight"), a[t]));
            const vec h = rms_norm(x[t], w.blk(il, "ffn_norm.weight"), eps);
            if ((uint32_t) il < hp.n_layer_dense_lead) {
                add_to(x[t], dense_ffn(w.blk(il, "ffn_gate.weight"), w.blk(il, "ffn_up.weight"),
                                       w.blk(il, "ffn_down.weight"), h, false));
                continue;
            }
            add_to(x[t], routed_experts(w, il, h, false, hp.expert_weights_scale, false));
            add_to(x[t], dense_ffn(w.blk(il, "ffn_gate_shexp.weight"), w.blk(il, "ffn_up_shexp.weight"),
                                   w.blk(il, "ffn_down_shexp.weight"), h, false));
        }
    }
    return head_of(w, x, false, 1.0, 1.0);
}

// ---- the decoders: every logits row of one prompt ----

using reference_fn = rows (*)(const weights &, const std::vector<llama_token> &, const llama_context_params &);

rows qwen2moe_reference(const weights & w, const std::vector<llama_token> & tokens, const llama_context_params &) {
    return qwen2moe_forward(w, tokens);
}

rows mpt_reference(const weights & w, const std::vector<llama_token> & tokens, const llama_context_params &) {
    int64_t clamped = 0;
    rows logits = mpt_forward(w, tokens, &clamped);
    EXPECT_GT(clamped, 0) << "the clamp never acts";
    return logits;
}

rows phi2_reference(const weights & w, const std::vector<llama_token> & tokens, const llama_context_params &) {
    return phi2_forward(w, tokens);
}

struct decoder_case {
    const char *                                      name;
    const char *                                      arch;
    reference_fn                                      reference;
    std::function<void(tiny_arch_config &)>           config;
    std::function<void(tiny_gguf &)>                  edit; // after the tiny model is laid out
    std::function<void(llama_context_params &)>       context;
    double                                            tolerance;
};

TEST_ROW_NAME(decoder_case, name)

class ArchReference : public testing::TestWithParam<decoder_case> {
protected:
    // The row's model.
    void SetUp() override {
        const decoder_case & c = GetParam();
        cfg = config_for(c.arch, c.config);
        m = load(cfg, c.edit);
        ASSERT_NE(m->model, nullptr) << m->log.text;
    }

    // A context for n_seq sequences with the row's changes, then micro-batches of n_ubatch where
    // that is not 0; cp.n_ctx is then the context's own.
    void open(uint32_t n_seq, uint32_t n_ubatch = 0) {
        cp = params_for(cfg.arch, 128, n_seq);
        if (GetParam().context) {
            GetParam().context(cp);
        }
        if (n_ubatch != 0) {
            cp.n_ubatch = n_ubatch;
        }
        ctx = new_context(m->model.get(), cp);
        ASSERT_NE(ctx, nullptr) << m->log.text;
        cp.n_ctx = llama_n_ctx(ctx.get()); // padded: 256 cells under flash attention
    }

    tiny_arch_config              cfg;
    std::unique_ptr<loaded_model> m;
    llama_context_params          cp{};
    context_ptr                   ctx{ nullptr, llama_free };
};

TEST_P(ArchReference, EveryLogitsRowMatchesTheReference) {
    const decoder_case & c = GetParam();
    ASSERT_NO_FATAL_FAILURE(open(1));

    const std::vector<llama_token> tokens = prompt_tokens(20, cfg.n_vocab, 5);
    token_batch batch = sequence_batch(tokens, 0, 0, true);
    ASSERT_EQ(llama_decode(ctx.get(), batch.view()), 0) << m->log.text;

    const rows want = c.reference(weights(m->model.get()), tokens, cp);
    double scale = 0.0;
    const double worst = worst_diff(output_rows(ctx.get(), (int32_t) tokens.size(), false), want, &scale);
    ASSERT_GT(scale, 0.1);
    EXPECT_LE(worst, c.tolerance * scale) << "largest logit " << scale;

    // The same prompt again with every third row kept: the last block narrows to those rows after
    // its attention, and what it reduces must still line up.
    llama_kv_cache_clear(ctx.get());
    token_batch some;
    std::vector<std::vector<float>> got;
    rows want_some;
    for (size_t t = 0; t < tokens.size(); ++t) {
        const bool keep = t % 3 == 1;
        some.add(tokens[t], (llama_pos) t, { 0 }, keep);
        if (keep) {
            want_some.push_back(want[t]);
        }
    }
    ASSERT_EQ(llama_decode(ctx.get(), some.view()), 0) << m->log.text;
    for (size_t t = 1; t < tokens.size(); t += 3) {
        const float * row = llama_get_logits_ith(ctx.get(), (int32_t) t);
        ASSERT_NE(row, nullptr) << "row " << t;
        got.emplace_back(row, row + cfg.n_vocab);
    }
    EXPECT_LE(worst_diff(got, want_some, &scale), c.tolerance * scale) << "every third row kept";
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

// Two sequences interleaved in one batch that decodes in micro-batches of 8: each micro-batch
// writes its own cells of the cache and attends to the cells of its tokens' sequences only.
TEST_P(ArchReference, TwoSequencesInMicroBatchesMatchTheReference) {
    const decoder_case & c = GetParam();
    ASSERT_NO_FATAL_FAILURE(open(2, 8));

    const std::vector<std::vector<llama_token>> seqs = { prompt_tokens(14, cfg.n_vocab, 5),
                                                         prompt_tokens(9, cfg.n_vocab, 11) };
    token_batch batch;
    std::vector<std::pair<int, size_t>> at; // batch row -> (sequence, position)
    for (size_t i = 0; i < seqs[0].size(); ++i) {
        for (int s = 0; s < 2; ++s) {
            if (i < seqs[s].size()) {
                batch.add(seqs[s][i], (llama_pos) i, { s }, true);
                at.emplace_back(s, i);
            }
        }
    }
    ASSERT_EQ(llama_decode(ctx.get(), batch.view()), 0) << m->log.text;

    const weights w(m->model.get());
    const rows want_of[2] = { c.reference(w, seqs[0], cp), c.reference(w, seqs[1], cp) };
    rows want;
    for (const auto & [s, i] : at) {
        want.push_back(want_of[s][i]);
    }
    double scale = 0.0;
    const double worst = worst_diff(output_rows(ctx.get(), (int32_t) at.size(), false), want, &scale);
    ASSERT_GT(scale, 0.1);
    EXPECT_LE(worst, c.tolerance * scale) << "largest logit " << scale;
}

// A prompt decoded without any output row (the last block reduces to zero rows) still fills the
// cache: the next token, decoded alone, gets the logits of the whole sequence's last row.
TEST_P(ArchReference, APromptWithoutOutputsStillFillsTheCache) {
    const decoder_case & c = GetParam();
    ASSERT_NO_FATAL_FAILURE(open(1));

    const std::vector<llama_token> tokens = prompt_tokens(12, cfg.n_vocab, 3);
    token_batch prompt;
    for (size_t t = 0; t + 1 < tokens.size(); ++t) {
        prompt.add(tokens[t], (llama_pos) t, { 0 }, false);
    }
    ASSERT_EQ(llama_decode(ctx.get(), prompt.view()), 0) << m->log.text;
    token_batch last;
    last.add(tokens.back(), (llama_pos) tokens.size() - 1, { 0 }, true);
    ASSERT_EQ(llama_decode(ctx.get(), last.view()), 0) << m->log.text;

    const rows want = c.reference(weights(m->model.get()), tokens, cp);
    double scale = 0.0;
    const double worst = worst_diff(output_rows(ctx.get(), 1, false), { want.back() }, &scale);
    ASSERT_GT(scale, 0.1);
    EXPECT_LE(worst, c.tolerance * scale) << "largest logit " << scale;
}

void quarter_frequency_scale(llama_context_params & p) { p.rope_freq_scale = 0.25f; }
void flash_attention(llama_context_params & p) { p.flash_attn = true; }

void large_queries_and_keys(tiny_gguf & g) {
    for (tiny_tensor & t : g.tensors) {
        if (t.name.find("attn_q.") != std::string::npos || t.name.find("attn_k.") != std::string::npos) {
            t.scale = 2.0f; // scores of a few hundred, where the soft cap bends them
        }
    }
}


const decoder_case k_decoders[] = {
    { "qwen2moe", "qwen2moe", qwen2moe_reference, nullptr, nullptr, nullptr, 2e-4 },
    { "qwen2moe_shared_gate_at_zero", "qwen2moe", qwen2moe_reference, nullptr, zero_shared_gates, nullptr, 2e-4 },
    { "mpt_six_heads_clamped", "mpt", mpt_reference,
      [](tiny_arch_config & c) { c.n_head = 6; c.n_head_kv = 6; c.n_embd = 48; c.clamp_kqv = 8.0f; },
      large_fused_projections, nullptr, 1e-3 },
    { "phi2_partial_rotation", "phi2", phi2_reference, [](tiny_arch_config & c) { c.n_rot = 4; }, nullptr, nullptr,
      1e-3 },
    { "deepseek2", "deepseek2", deepseek2_forward, nullptr, nullptr, nullptr, 2e-4 },
    { "deepseek2_quarter_frequency_scale", "deepseek2", deepseek2_forward, nullptr, nullptr, quarter_frequency_scale,
      2e-4 },
    { "deepseek2_27_blocks_one_query_projection", "deepseek2", deepseek2_forward,
      [](tiny_arch_config & c) { c.n_layer = 27; }, nullptr, nullptr, 1e-3 },
    { "gemma_heads_wider_than_n_embd_over_n_head", "gemma", gemma_forward,
      [](tiny_arch_config & c) { c.head_k = 16; c.head_v = 16; }, nullptr, nullptr, 1e-3 },
    { "command_r", "command-r", command_r_forward, nullptr, nullptr, nullptr, 2e-4 },
    { "command_r_64_blocks_head_norms", "command-r", command_r_forward, [](tiny_arch_config & c) { c.n_layer = 64; },
      nullptr, nullptr, 1e-3 },
    { "phi3_short_factors", "phi3", phi3_forward, nullptr, nullptr, nullptr, 2e-4 },
    { "phi3_long_factors", "phi3", phi3_forward, [](tiny_arch_config & c) { c.n_ctx = 64; }, nullptr, nullptr, 2e-4 },
    { "dbrx_clamped", "dbrx", dbrx_forward, [](tiny_arch_config & c) { c.clamp_kqv = 0.3f; }, nullptr, nullptr, 2e-4 },
    { "grok", "grok", grok_forward, nullptr, nullptr, nullptr, 1e-3 },
    { "arctic", "arctic", arctic_forward, nullptr, nullptr, nullptr, 2e-4 },
    { "grok_capped_scores", "grok", grok_forward, nullptr, large_queries_and_keys, nullptr, 1e-3 },
    { "phi3_partial_rotation_long_factors", "phi3", phi3_forward, [](tiny_arch_config & c) { c.n_rot = 4; c.n_ctx = 64; },
      nullptr, nullptr, 2e-4 },
    { "phi3_short_factors_whatever_the_yarn_option", "phi3", phi3_forward, nullptr, nullptr,
      [](llama_context_params & p) { p.yarn_orig_ctx = 32; }, 2e-4 },
    { "phi3_flash_attention_long_factors", "phi3", phi3_forward, nullptr, nullptr, flash_attention, 1e-3 },
    { "command_r_flash_attention", "command-r", command_r_forward, nullptr, nullptr, flash_attention, 1e-3 },
    { "gemma_flash_attention", "gemma", gemma_forward, [](tiny_arch_config & c) { c.head_k = 16; c.head_v = 16; },
      nullptr, flash_attention, 1e-3 },
    { "deepseek2_one_expert", "deepseek2", deepseek2_forward, [](tiny_arch_config & c) { c.n_expert_used = 1; }, nullptr,
      nullptr, 2e-4 },
    { "dbrx_one_expert", "dbrx", dbrx_forward, [](tiny_arch_config & c) { c.clamp_kqv = 0.3f; c.n_expert_used = 1; },
      nullptr, nullptr, 2e-4 },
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

// A batch asking for no rows gives no pooled embedding: the previous batch's are not its own.
TEST_P(BertPooling, ABatchWithoutOutputsLeavesNoPooledRows) {
    tiny_arch_config cfg;
    cfg.arch = "bert";
    auto m = load(cfg);
    ASSERT_NE(m->model, nullptr) << m->log.text;
    llama_context_params p = params_for(cfg.arch, 128, 2);
    p.pooling_type = GetParam().pooling;
    context_ptr ctx = new_context(m->model.get(), p);
    ASSERT_NE(ctx, nullptr) << m->log.text;

    const std::vector<llama_token> ts = prompt_tokens(5, cfg.n_vocab, 3);
    token_batch rows = sequence_batch(ts, 0, 0, true);
    ASSERT_EQ(llama_decode(ctx.get(), rows.view()), 0) << m->log.text;
    ASSERT_NE(llama_get_embeddings_seq(ctx.get(), 0), nullptr);

    token_batch none;
    for (size_t i = 0; i < ts.size(); ++i) {
        none.add(ts[i], (llama_pos) i, { 0 }, false);
    }
    ASSERT_EQ(llama_decode(ctx.get(), none.view()), 0) << m->log.text;
    EXPECT_EQ(llama_get_embeddings_seq(ctx.get(), 0), nullptr);
}

const pooling_case k_poolings[] = {
    { "mean", LLAMA_POOLING_TYPE_MEAN },
    { "cls", LLAMA_POOLING_TYPE_CLS },
};

INSTANTIATE_TEST_SUITE_P(Pooling, BertPooling, testing::ValuesIn(k_poolings), test_names::param_name);

// ---- the three encoders: per-token embeddings of one sequence, every third row kept ----

struct encoder_case {
    const char * name;
    const char * arch;
};

TEST_ROW_NAME(encoder_case, name)

class EncoderReference : public testing::TestWithParam<encoder_case> {};

TEST_P(EncoderReference, KeptTokenEmbeddingsMatchTheReference) {
    tiny_arch_config cfg;
    cfg.arch = GetParam().arch;
    auto m = load(cfg);
    ASSERT_NE(m->model, nullptr) << m->log.text;
    llama_context_params p = params_for(cfg.arch);
    p.pooling_type = LLAMA_POOLING_TYPE_NONE;
    context_ptr ctx = new_context(m->model.get(), p);
    ASSERT_NE(ctx, nullptr) << m->log.text;

    const std::vector<llama_token> tokens = prompt_tokens(11, cfg.n_vocab, 6);
    token_batch batch;
    for (size_t t = 0; t < tokens.size(); ++t) {
        batch.add(tokens[t], (llama_pos) t, { 0 }, t % 3 == 1);
    }
    ASSERT_EQ(llama_decode(ctx.get(), batch.view()), 0) << m->log.text;

    const rows x = bert_forward(weights(m->model.get()), tokens);
    std::vector<std::vector<float>> got;
    rows want;
    for (size_t t = 1; t < tokens.size(); t += 3) {
        const float * e = llama_get_embeddings_ith(ctx.get(), (int32_t) t);
        ASSERT_NE(e, nullptr) << "token " << t;
        got.emplace_back(e, e + cfg.n_embd);
        want.push_back(x[t]);
    }
    double scale = 0.0;
    const double worst = worst_diff(got, want, &scale);
    ASSERT_GT(scale, 0.1);
    EXPECT_LE(worst, 1e-3 * scale) << "largest value " << scale;
}

const encoder_case k_encoders[] = {
    { "bert", "bert" },
    { "nomic_bert_rotary_fused", "nomic-bert" },
    { "jina_bert_v2_alibi_qk_norms", "jina-bert-v2" },
};

INSTANTIATE_TEST_SUITE_P(Encoders, EncoderReference, testing::ValuesIn(k_encoders), test_names::param_name);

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

namespace {

// phi3's shifted keys are re-rotated with the factors its decode rotated them with: those the
// model's original context length picks, whatever the context's YaRN option says. One block, so
// a cached key depends only on its token and position and the shifted cache must give what a
// fresh context fed the surviving tokens gives (up to the F16 key rounded twice).
TEST(Phi3Reference, ShiftedKeysKeepTheFactorsOfTheDecode) {
    tiny_arch_config cfg;
    cfg.arch    = "phi3";
    cfg.n_layer = 1;
    auto m = load(cfg);
    ASSERT_NE(m->model, nullptr) << m->log.text;
    llama_context_params p = params_for(cfg.arch);
    p.yarn_orig_ctx = 32; // would pick the long factors if it counted

    const std::vector<llama_token> tokens = prompt_tokens(17, cfg.n_vocab, 8);
    const std::vector<llama_token> first(tokens.begin(), tokens.begin() + 16);
    context_ptr ctx = new_context(m->model.get(), p);
    ASSERT_NE(ctx, nullptr) << m->log.text;
    token_batch prompt = sequence_batch(first, 0, 0, false);
    ASSERT_EQ(llama_decode(ctx.get(), prompt.view()), 0) << m->log.text;
    ASSERT_TRUE(llama_kv_cache_seq_rm(ctx.get(), 0, 4, 8));
    llama_kv_cache_seq_add(ctx.get(), 0, 8, -1, -4);
    llama_kv_cache_update(ctx.get());
    token_batch next = sequence_batch({ tokens[16] }, 12, 0, true);
    ASSERT_EQ(llama_decode(ctx.get(), next.view()), 0) << m->log.text;
    const std::vector<std::vector<float>> got = output_rows(ctx.get(), 1, false);

    std::vector<llama_token> kept(first.begin(), first.begin() + 4);
    kept.insert(kept.end(), first.begin() + 8, first.end());
    kept.push_back(tokens[16]);
    context_ptr fresh = new_context(m->model.get(), p);
    ASSERT_NE(fresh, nullptr) << m->log.text;
    token_batch all = sequence_batch(kept, 0, 0, false);
    ASSERT_EQ(llama_decode(fresh.get(), all.view()), 0) << m->log.text;
    const std::vector<float> want = logits_row(fresh.get(), (int32_t) kept.size() - 1);
    ASSERT_FALSE(want.empty());

    double scale = 0.0;
    const double worst = arch_test::worst_diff(got, { want }, &scale);
    ASSERT_GT(scale, 0.1);
    EXPECT_LE(worst, 1e-4 * scale) << "largest logit " << scale;
}

} // namespace
