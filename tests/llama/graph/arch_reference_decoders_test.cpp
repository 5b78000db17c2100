// The GPT-2-style, ALiBi, parallel-residual and sequential rotary decoders against forward passes
// written here in double precision from the file's dequantised tensors, one per architecture and
// variant: learned positions or rotations (adjacent pairs or halves, whole heads or the first
// n_rot values), ALiBi slopes of six heads, the fused Q/K/V split with grouped key heads, where
// each norm sits and which epsilon it takes, parallel or sequential residuals, the feed-forward
// kind and the output head (tied to the embedding where the file has no output matrix). Each row
// runs one prompt, a prompt with some output rows, one without outputs and its continuation, a
// prompt shifted back in the cache (not with learned positions), and two sequences sharing the
// cache (a token's cell is not its position); olmo also adds a control vector to the blocks of its
// range.
//
// The two epsilons are set apart (0.05 for layer norms, 0.3 for RMS norms) so that a norm reading
// the wrong one disagrees. Tolerances relative to the largest reference value: 2e-4 where the F16
// K/V cache rounds, 1e-3 where GELU also goes through the engine's half-precision table.
#include "arch_reference.h"
#include "arch_support.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace arch_ref;
using namespace arch_test;
using namespace runtime_test;

namespace {

using rows = std::vector<vec>;

constexpr float k_layer_eps = 0.05f, k_rms_eps = 0.3f;

// ---- the steps the references are made of ----

struct ref {
    const weights & w;
    const llama_hparams & hp;
    int64_t E, gqa, head;

    explicit ref(const weights & weights_)
        : w(weights_), hp(weights_.hp), E(hp.n_embd), gqa(hp.n_embd_v_gqa()), head(hp.n_embd_head_k) {}

    double scale() const { return 1.0 / std::sqrt((double) head); }

    // the token rows, plus the learned position rows when asked
    rows embed(const std::vector<llama_token> & tokens, bool positions) const {
        const mat tok = w.get("token_embd.weight"), pos = w.get("position_embd.weight");
        rows x;
        for (size_t t = 0; t < tokens.size(); ++t) {
            x.push_back(row(tok, tokens[t]));
            if (positions) {
                add_to(x.back(), row(pos, (int64_t) t));
            }
        }
        return x;
    }

    // a norm of block il by its tensor kind (weight and bias when the file has them)
    vec ln(int il, const std::string & kind, const vec & x) const {
        return layer_norm(x, w.blk(il, kind + ".weight"), w.blk(il, kind + ".bias"), hp.f_norm_eps);
    }
    vec rms(int il, const std::string & kind, const vec & x) const {
        return rms_norm(x, w.blk(il, kind + ".weight"), hp.f_norm_rms_eps);
    }
    // w x + b of block il (the bias when the file has one)
    vec proj(int il, const std::string & kind, const vec & x) const {
        return affine(w.blk(il, kind + ".weight"), x, w.blk(il, kind + ".bias"));
    }

    // up (+ bias), GELU, down (+ bias)
    vec gelu_ffn(int il, const vec & h) const {
        vec u = proj(il, "ffn_up", h);
        for (double & c : u) {
            c = gelu(c);
        }
        return proj(il, "ffn_down", u);
    }
    // silu(gate h) * up h, down; no biases
    vec gated_ffn(int il, const vec & h) const {
        const vec g = affine(w.blk(il, "ffn_gate.weight"), h), u = affine(w.blk(il, "ffn_up.weight"), h);
        vec a(g.size());
        for (size_t i = 0; i < a.size(); ++i) {
            a[i] = silu(g[i]) * u[i];
        }
        return affine(w.blk(il, "ffn_down.weight"), a);
    }

    void rotate(vec & q, vec & k, size_t t, bool neox) const {
        rope(q, hp.n_head, head, hp.n_rot, (double) t, hp.freq_base_train, neox);
        rope(k, hp.n_head_kv, head, hp.n_rot, (double) t, hp.freq_base_train, neox);
    }

    rows attend_causal(const rows & q, const rows & k, const rows & v, const vec & slopes = {}) const {
        return attend(q, k, v, { hp.n_head, hp.n_head_kv, hp.n_embd_head_k, hp.n_embd_head_v }, scale(), true,
                      slopes);
    }

    // the final norm (layer norm or RMS, with the tensors the file has) and the output matrix, or
    // the token embedding where the file has none, plus the output bias where it has one
    rows logits(const rows & x, bool layer) const {
        const mat out_norm = w.get("output_norm.weight"), out_norm_b = w.get("output_norm.bias"),
                  out_b = w.get("output.bias");
        mat output = w.get("output.weight");
        if (output.empty()) {
            output = w.get("token_embd.weight");
        }
        rows out;
        for (const vec & xt : x) {
            const vec h = layer ? layer_norm(xt, out_norm, out_norm_b, hp.f_norm_eps)
                                : rms_norm(xt, out_norm, hp.f_norm_rms_eps);
            out.push_back(affine(output, h, out_b));
        }
        return out;
    }
};

// q, k and v of one token from a fused row: Q n_embd wide, then K and V of width kv each
void split(const vec & qkv, int64_t E, int64_t kv, rows & q, rows & k, rows & v) {
    q.push_back(slice(qkv, 0, E));
    k.push_back(slice(qkv, E, kv));
    v.push_back(slice(qkv, E + kv, kv));
}

// ---- the references ----

// gpt2, starcoder (learned positions), codeshell (the halves of each head rotated instead),
// bloom (the embedding normalised first, ALiBi with the maximum bias 8) and mpt (ALiBi with the
// file's maximum bias; learned positions, biases, Q/K layer norms over the whole Q and K rows and
// activation scales where the file has them, the fused row clamped by a positive bound).
// *clamped counts the values the clamp changed.
rows gpt2_block_forward(const weights & w, const std::vector<llama_token> & tokens, const std::string & arch,
                        int64_t * clamped) {
    const ref r(w);
    const bool mpt = arch == "mpt";
    rows x = r.embed(tokens, arch == "gpt2" || arch == "starcoder" || (mpt && !w.get("position_embd.weight").empty()));
    if (arch == "bloom") {
        for (vec & xt : x) {
            xt = layer_norm(xt, w.get("token_embd_norm.weight"), w.get("token_embd_norm.bias"), r.hp.f_norm_eps);
        }
    }
    const vec slopes = arch == "bloom" ? alibi_slopes(r.hp.n_head, 8.0)
                       : mpt          ? alibi_slopes(r.hp.n_head, r.hp.f_max_alibi_bias)
                                      : vec();
    const double bound = mpt ? r.hp.f_clamp_kqv : 0.0;
    for (int il = 0; il < (int) r.hp.n_layer; ++il) {
        const bool qk_norms = mpt && !w.blk(il, "attn_q_norm.weight").empty();
        rows q, k, v;
        for (size_t t = 0; t < x.size(); ++t) {
            vec qkv = r.proj(il, "attn_qkv", r.ln(il, "attn_norm", x[t]));
            if (bound > 0.0) {
                for (double & c : qkv) {
                    *clamped += std::fabs(c) > bound;
                    c = std::clamp(c, -bound, bound);
                }
            }
            split(qkv, r.E, r.gqa, q, k, v);
            if (qk_norms) {
                q.back() = r.ln(il, "attn_q_norm", q.back());
                k.back() = r.ln(il, "attn_k_norm", k.back());
            }
            if (arch == "codeshell") {
                r.rotate(q.back(), k.back(), t, true);
            }
        }
        const rows a = r.attend_causal(q, k, v, slopes);
        const mat act = mpt ? w.blk(il, "ffn.act.scales") : mat();
        for (size_t t = 0; t < x.size(); ++t) {
            add_to(x[t], r.proj(il, "attn_output", a[t]));
            vec u = r.proj(il, "ffn_up", r.ln(il, "ffn_norm", x[t]));
            for (size_t i = 0; i < u.size(); ++i) {
                u[i] = gelu(u[i]) / (act.empty() ? 1.0 : act.v[i]);
            }
            add_to(x[t], r.proj(il, "ffn_down", u));
        }
    }
    return r.logits(x, true);
}

// refact: RMS norms, separate projections without biases (also where the file has an output
// bias), ALiBi with the maximum bias 8, the gated feed-forward.
rows refact_forward(const weights & w, const std::vector<llama_token> & tokens) {
    const ref r(w);
    rows x = r.embed(tokens, false);
    const vec slopes = alibi_slopes(r.hp.n_head, 8.0);
    for (int il = 0; il < (int) r.hp.n_layer; ++il) {
        rows q, k, v;
        for (const vec & xt : x) {
            const vec h = r.rms(il, "attn_norm", xt);
            q.push_back(r.proj(il, "attn_q", h));
            k.push_back(r.proj(il, "attn_k", h));
            v.push_back(r.proj(il, "attn_v", h));
        }
        const rows a = r.attend_causal(q, k, v, slopes);
        for (size_t t = 0; t < x.size(); ++t) {
            add_to(x[t], affine(w.blk(il, "attn_output.weight"), a[t]));
            add_to(x[t], r.gated_ffn(il, r.rms(il, "ffn_norm", x[t])));
        }
    }
    return r.logits(x, false);
}

// falcon: Q/K/V from the second attention norm when the block has one, the feed-forward (GELU,
// no biases) from the first, both added to the block input.
rows falcon_forward(const weights & w, const std::vector<llama_token> & tokens) {
    const ref r(w);
    rows x = r.embed(tokens, false);
    for (int il = 0; il < (int) r.hp.n_layer; ++il) {
        const bool second = !w.blk(il, "attn_norm_2.weight").empty();
        rows n, q, k, v;
        for (size_t t = 0; t < x.size(); ++t) {
            n.push_back(r.ln(il, "attn_norm", x[t]));
            const vec h = second ? r.ln(il, "attn_norm_2", x[t]) : n.back();
            split(affine(w.blk(il, "attn_qkv.weight"), h), r.E, r.gqa, q, k, v);
            r.rotate(q.back(), k.back(), t, true);
        }
        const rows a = r.attend_causal(q, k, v);
        for (size_t t = 0; t < x.size(); ++t) {
            add_to(x[t], affine(w.blk(il, "attn_output.weight"), a[t]));
            add_to(x[t], r.gelu_ffn(il, n[t]));
        }
    }
    return r.logits(x, true);
}

// gptneox: fused biased projection, halves rotated over n_rot values; parallel: the feed-forward
// reads the norm of the block input; sequential: of the block input plus attention.
rows gptneox_forward(const weights & w, const std::vector<llama_token> & tokens) {
    const ref r(w);
    rows x = r.embed(tokens, false);
    for (int il = 0; il < (int) r.hp.n_layer; ++il) {
        rows q, k, v;
        for (size_t t = 0; t < x.size(); ++t) {
            split(r.proj(il, "attn_qkv", r.ln(il, "attn_norm", x[t])), r.E, r.gqa, q, k, v);
            r.rotate(q.back(), k.back(), t, true);
        }
        const rows a = r.attend_causal(q, k, v);
        for (size_t t = 0; t < x.size(); ++t) {
            const vec attn = r.proj(il, "attn_output", a[t]);
            if (r.hp.use_parallel_residual) {
                const vec f = r.gelu_ffn(il, r.ln(il, "ffn_norm", x[t]));
                add_to(x[t], attn);
                add_to(x[t], f);
            } else {
                add_to(x[t], attn);
                add_to(x[t], r.gelu_ffn(il, r.ln(il, "ffn_norm", x[t])));
            }
        }
    }
    return r.logits(x, true);
}

// phi2: the fused biased projection, or three biased ones; halves rotated over n_rot values, Q
// scaled by 1/sqrt(head) after its rotation; the feed-forward beside attention on the same norm.
rows phi2_forward(const weights & w, const std::vector<llama_token> & tokens) {
    const ref r(w);
    rows x = r.embed(tokens, false);
    for (int il = 0; il < (int) r.hp.n_layer; ++il) {
        const bool fused = !w.blk(il, "attn_qkv.weight").empty();
        rows n, q, k, v;
        for (size_t t = 0; t < x.size(); ++t) {
            n.push_back(r.ln(il, "attn_norm", x[t]));
            if (fused) {
                split(r.proj(il, "attn_qkv", n.back()), r.E, r.gqa, q, k, v);
            } else {
                q.push_back(r.proj(il, "attn_q", n.back()));
                k.push_back(r.proj(il, "attn_k", n.back()));
                v.push_back(r.proj(il, "attn_v", n.back()));
            }
            r.rotate(q.back(), k.back(), t, true);
            for (double & c : q.back()) {
                c *= r.scale();
            }
        }
        const rows a = attend(q, k, v, { r.hp.n_head, r.hp.n_head_kv, r.head, r.head }, 1.0, true);
        for (size_t t = 0; t < x.size(); ++t) {
            const vec f = r.gelu_ffn(il, n[t]);
            add_to(x[t], r.proj(il, "attn_output", a[t]));
            add_to(x[t], f);
        }
    }
    return r.logits(x, true);
}

// A layer norm of each head on its own (no weight, no bias), then times the per-head weights.
void head_norm(vec & x, const mat & weight, int64_t n_heads, int64_t head, double eps) {
    for (int64_t h = 0; h < n_heads; ++h) {
        const vec y = layer_norm(slice(x, (size_t) (h * head), (size_t) head), {}, {}, eps);
        for (int64_t d = 0; d < head; ++d) {
            x[h * head + d] = y[d] * weight.v[h * head + d];
        }
    }
}

// stablelm: separate projections with their optional biases, optional per-head Q and K norms,
// halves rotated over n_rot values, no output bias; the gated feed-forward reads the norm of the
// block input plus attention, or the attention norm in a block without a feed-forward norm.
rows stablelm_forward(const weights & w, const std::vector<llama_token> & tokens) {
    const ref r(w);
    rows x = r.embed(tokens, false);
    for (int il = 0; il < (int) r.hp.n_layer; ++il) {
        const mat q_norm = w.blk(il, "attn_q_norm.weight"), k_norm = w.blk(il, "attn_k_norm.weight");
        rows n, q, k, v;
        for (size_t t = 0; t < x.size(); ++t) {
            n.push_back(r.ln(il, "attn_norm", x[t]));
            q.push_back(r.proj(il, "attn_q", n.back()));
            k.push_back(r.proj(il, "attn_k", n.back()));
            v.push_back(r.proj(il, "attn_v", n.back()));
            if (!q_norm.empty()) {
                head_norm(q.back(), q_norm, r.hp.n_head, r.head, r.hp.f_norm_eps);
            }
            if (!k_norm.empty()) {
                head_norm(k.back(), k_norm, r.hp.n_head_kv, r.head, r.hp.f_norm_eps);
            }
            r.rotate(q.back(), k.back(), t, true);
        }
        const rows a = r.attend_causal(q, k, v);
        const bool has_ffn_norm = !w.blk(il, "ffn_norm.weight").empty();
        for (size_t t = 0; t < x.size(); ++t) {
            add_to(x[t], affine(w.blk(il, "attn_output.weight"), a[t]));
            add_to(x[t], r.gated_ffn(il, has_ffn_norm ? r.ln(il, "ffn_norm", x[t]) : n[t]));
        }
    }
    return r.logits(x, true);
}

// plamo: RMS norm, adjacent pairs rotated over whole heads, the gated feed-forward beside
// attention on the same norm.
rows plamo_forward(const weights & w, const std::vector<llama_token> & tokens) {
    const ref r(w);
    rows x = r.embed(tokens, false);
    for (int il = 0; il < (int) r.hp.n_layer; ++il) {
        rows n, q, k, v;
        for (size_t t = 0; t < x.size(); ++t) {
            n.push_back(r.rms(il, "attn_norm", x[t]));
            q.push_back(r.proj(il, "attn_q", n.back()));
            k.push_back(r.proj(il, "attn_k", n.back()));
            v.push_back(r.proj(il, "attn_v", n.back()));
            r.rotate(q.back(), k.back(), t, false);
        }
        const rows a = r.attend_causal(q, k, v);
        for (size_t t = 0; t < x.size(); ++t) {
            add_to(x[t], affine(w.blk(il, "attn_output.weight"), a[t]));
            add_to(x[t], r.gated_ffn(il, n[t]));
        }
    }
    return r.logits(x, false);
}

// qwen: RMS norms, one biased fused row cut into three n_embd-wide pieces, halves rotated over
// n_rot values, the gated feed-forward after attention.
rows qwen_forward(const weights & w, const std::vector<llama_token> & tokens) {
    const ref r(w);
    rows x = r.embed(tokens, false);
    for (int il = 0; il < (int) r.hp.n_layer; ++il) {
        rows q, k, v;
        for (size_t t = 0; t < x.size(); ++t) {
            split(r.proj(il, "attn_qkv", r.rms(il, "attn_norm", x[t])), r.E, r.E, q, k, v);
            r.rotate(q.back(), k.back(), t, true);
        }
        const rows a = r.attend_causal(q, k, v);
        for (size_t t = 0; t < x.size(); ++t) {
            add_to(x[t], affine(w.blk(il, "attn_output.weight"), a[t]));
            add_to(x[t], r.gated_ffn(il, r.rms(il, "ffn_norm", x[t])));
        }
    }
    return r.logits(x, false);
}

// starcoder2: layer norms with biases, biased separate projections, halves rotated, the output
// bias, the biased GELU feed-forward after attention.
rows starcoder2_forward(const weights & w, const std::vector<llama_token> & tokens) {
    const ref r(w);
    rows x = r.embed(tokens, false);
    for (int il = 0; il < (int) r.hp.n_layer; ++il) {
        rows q, k, v;
        for (size_t t = 0; t < x.size(); ++t) {
            const vec h = r.ln(il, "attn_norm", x[t]);
            q.push_back(r.proj(il, "attn_q", h));
            k.push_back(r.proj(il, "attn_k", h));
            v.push_back(r.proj(il, "attn_v", h));
            r.rotate(q.back(), k.back(), t, true);
        }
        const rows a = r.attend_causal(q, k, v);
        for (size_t t = 0; t < x.size(); ++t) {
            add_to(x[t], r.proj(il, "attn_output", a[t]));
            add_to(x[t], r.gelu_ffn(il, r.ln(il, "ffn_norm", x[t])));
        }
    }
    return r.logits(x, true);
}

// olmo: layer norms without parameters, each projection clamped on its own, adjacent pairs
// rotated, the gated feed-forward after attention, then the control vector of the block when
// added has one (by block, empty for none). *clamped counts the values the clamp changed.
rows olmo_forward(const weights & w, const std::vector<llama_token> & tokens, int64_t * clamped,
                  const std::vector<vec> & added = {}) {
    const ref r(w);
    const double bound = r.hp.f_clamp_kqv;
    rows x = r.embed(tokens, false);
    *clamped = 0;
    auto clamp = [&](vec c) {
        if (!(bound > 0.0)) {
            return c; // a bound of 0 or less leaves the projections alone
        }
        for (double & e : c) {
            *clamped += std::fabs(e) > bound;
            e = std::clamp(e, -bound, bound);
        }
        return c;
    };
    for (int il = 0; il < (int) r.hp.n_layer; ++il) {
        rows q, k, v;
        for (size_t t = 0; t < x.size(); ++t) {
            const vec h = layer_norm(x[t], {}, {}, r.hp.f_norm_eps);
            q.push_back(clamp(affine(w.blk(il, "attn_q.weight"), h)));
            k.push_back(clamp(affine(w.blk(il, "attn_k.weight"), h)));
            v.push_back(clamp(affine(w.blk(il, "attn_v.weight"), h)));
            r.rotate(q.back(), k.back(), t, false);
        }
        const rows a = r.attend_causal(q, k, v);
        for (size_t t = 0; t < x.size(); ++t) {
            add_to(x[t], affine(w.blk(il, "attn_output.weight"), a[t]));
            add_to(x[t], r.gated_ffn(il, layer_norm(x[t], {}, {}, r.hp.f_norm_eps)));
            if ((size_t) il < added.size() && !added[il].empty()) {
                add_to(x[t], added[il]);
            }
        }
    }
    return r.logits(x, true);
}

// ---- the rows ----

struct decoder_case {
    const char *                            name;
    const char *                            arch;
    std::function<void(tiny_arch_config &)> config;
    double                                  tolerance;
    bool                                    flash_attn = false;
    std::function<void(tiny_gguf &)>        edit       = nullptr; // after the tiny model is laid out
};

TEST_ROW_NAME(decoder_case, name)

// The reference of one sequence (positions 0, 1, ...), by the architecture's own steps.
rows reference_of(const weights & w, const std::string & arch, const std::vector<llama_token> & tokens,
                  int64_t * clamped) {
    *clamped = 0;
    if (arch == "gpt2" || arch == "starcoder" || arch == "codeshell" || arch == "bloom" || arch == "mpt") {
        return gpt2_block_forward(w, tokens, arch, clamped);
    }
    if (arch == "refact") {
        return refact_forward(w, tokens);
    }
    if (arch == "falcon") {
        return falcon_forward(w, tokens);
    }
    if (arch == "gptneox") {
        return gptneox_forward(w, tokens);
    }
    if (arch == "stablelm") {
        return stablelm_forward(w, tokens);
    }
    if (arch == "phi2") {
        return phi2_forward(w, tokens);
    }
    if (arch == "plamo") {
        return plamo_forward(w, tokens);
    }
    if (arch == "qwen") {
        return qwen_forward(w, tokens);
    }
    if (arch == "starcoder2") {
        return starcoder2_forward(w, tokens);
    }
    if (arch == "olmo") {
        return olmo_forward(w, tokens, clamped);
    }
    ADD_FAILURE() << "no reference for " << arch;
    return {};
}

class DecoderReference : public testing::TestWithParam<decoder_case> {
protected:
    // The row's model (epsilons set apart) and a context for n_seq sequences.
    void SetUp() override {
        const decoder_case & c = GetParam();
        cfg_ = config_for(c.arch, c.config);
        model_ = load(cfg_, [&](tiny_gguf & g) {
            gguf_set_val_f32(g.meta, (cfg_.arch + ".attention.layer_norm_epsilon").c_str(), k_layer_eps);
            gguf_set_val_f32(g.meta, (cfg_.arch + ".attention.layer_norm_rms_epsilon").c_str(), k_rms_eps);
            if (GetParam().edit) {
                GetParam().edit(g);
            }
        });
        ASSERT_NE(model_->model, nullptr) << model_->log.text;
        llama_context_params params = params_for(cfg_.arch, 128, 2);
        params.flash_attn = c.flash_attn;
        ctx_ = new_context(model_->model.get(), params);
        ASSERT_NE(ctx_, nullptr) << model_->log.text;
    }

    rows reference(const std::vector<llama_token> & tokens) {
        const weights w(model_->model.get());
        int64_t clamped = 0;
        rows want = reference_of(w, cfg_.arch, tokens, &clamped);
        EXPECT_EQ(clamped > 0, cfg_.clamp_kqv > 0.0f) << "values clamped: " << clamped;
        return want;
    }

    // the logits of batch rows [first, first + n) against rows [from, from + n) of want
    void expect_rows(int32_t first, const rows & want, size_t from, size_t n, const char * what) {
        std::vector<std::vector<float>> got;
        for (int32_t i = first; i < first + (int32_t) n; ++i) {
            got.push_back(logits_row(ctx_.get(), i));
        }
        double scale = 0.0;
        const double worst = worst_diff(got, rows(want.begin() + (std::ptrdiff_t) from,
                                                  want.begin() + (std::ptrdiff_t) (from + n)), &scale);
        ASSERT_GT(scale, 0.1) << what;
        EXPECT_LE(worst, GetParam().tolerance * scale) << what << ", largest logit " << scale;
    }

    tiny_arch_config              cfg_;
    std::unique_ptr<loaded_model> model_;
    context_ptr                   ctx_{ nullptr, llama_free };
};

TEST_P(DecoderReference, EveryLogitsRowMatchesTheReference) {
    const std::vector<llama_token> tokens = prompt_tokens(20, cfg_.n_vocab, 5);
    token_batch batch = sequence_batch(tokens, 0, 0, true);
    ASSERT_EQ(llama_decode(ctx_.get(), batch.view()), 0) << model_->log.text;
    expect_rows(0, reference(tokens), 0, tokens.size(), "one sequence");
}

// Only some tokens are outputs: the last block narrows to their rows (with every tensor the rest of
// the block reads), and those rows are the reference's.
TEST_P(DecoderReference, SomeOutputRowsMatchTheReference) {
    const std::vector<llama_token> tokens = prompt_tokens(20, cfg_.n_vocab, 6);
    const std::vector<size_t> outputs = { 2, 9, 10, 19 };
    token_batch batch;
    for (size_t i = 0; i < tokens.size(); ++i) {
        batch.add(tokens[i], (llama_pos) i, { 0 }, std::find(outputs.begin(), outputs.end(), i) != outputs.end());
    }
    ASSERT_EQ(llama_decode(ctx_.get(), batch.view()), 0) << model_->log.text;
    const rows want = reference(tokens);
    for (size_t i : outputs) {
        expect_rows((int32_t) i, want, i, 1, ("token " + std::to_string(i)).c_str());
    }
}

// A first decode without any output row (the last block narrows to nothing), then the rest of the
// prompt reading the cache the first one filled.
TEST_P(DecoderReference, APromptWithoutOutputsThenItsContinuation) {
    const std::vector<llama_token> tokens = prompt_tokens(20, cfg_.n_vocab, 4);
    const size_t n_first = 12;
    token_batch first;
    for (size_t i = 0; i < n_first; ++i) {
        first.add(tokens[i], (llama_pos) i, { 0 }, false);
    }
    ASSERT_EQ(llama_decode(ctx_.get(), first.view()), 0) << model_->log.text;
    token_batch rest;
    for (size_t i = n_first; i < tokens.size(); ++i) {
        rest.add(tokens[i], (llama_pos) i, { 0 }, true);
    }
    ASSERT_EQ(llama_decode(ctx_.get(), rest.view()), 0) << model_->log.text;
    expect_rows(0, reference(tokens), n_first, tokens.size() - n_first, "continuation");
}

// A prompt decoded five positions late and shifted back in the cache (its keys rotated again by the
// shift, its ALiBi distances unchanged), then continued: the continuation is the reference's.
// Learned positions cannot be shifted.
TEST_P(DecoderReference, AShiftedPromptContinuesLikeTheReference) {
    if (llama_get_model_tensor(model_->model.get(), "position_embd.weight")) {
        GTEST_SKIP() << "learned positions";
    }
    const std::vector<llama_token> tokens = prompt_tokens(20, cfg_.n_vocab, 9);
    const size_t n_first = 12;
    const llama_pos late = 5;
    token_batch first;
    for (size_t i = 0; i < n_first; ++i) {
        first.add(tokens[i], (llama_pos) i + late, { 0 }, false);
    }
    ASSERT_EQ(llama_decode(ctx_.get(), first.view()), 0) << model_->log.text;
    llama_kv_cache_seq_add(ctx_.get(), 0, -1, -1, -late);
    token_batch rest;
    for (size_t i = n_first; i < tokens.size(); ++i) {
        rest.add(tokens[i], (llama_pos) i, { 0 }, true);
    }
    ASSERT_EQ(llama_decode(ctx_.get(), rest.view()), 0) << model_->log.text;
    expect_rows(0, reference(tokens), n_first, tokens.size() - n_first, "continuation after the shift");
}

// Two sequences share the cache, so a token's cell differs from its position: the second starts
// at position 0 in cells after the first's, and both continue in a second decode. Each sequence's
// logits are those of the sequence alone.
TEST_P(DecoderReference, TwoSequencesInTheCacheMatchTheirReferences) {
    const std::vector<llama_token> a = prompt_tokens(11, cfg_.n_vocab, 3), b = prompt_tokens(10, cfg_.n_vocab, 8);
    const size_t a_first = 8, b_first = 6;
    token_batch first;
    for (size_t i = 0; i < a_first; ++i) {
        first.add(a[i], (llama_pos) i, { 0 }, true);
    }
    for (size_t i = 0; i < b_first; ++i) {
        first.add(b[i], (llama_pos) i, { 1 }, true);
    }
    ASSERT_EQ(llama_decode(ctx_.get(), first.view()), 0) << model_->log.text;
    const rows want_a = reference(a), want_b = reference(b);
    expect_rows(0, want_a, 0, a_first, "first decode, sequence 0");
    expect_rows((int32_t) a_first, want_b, 0, b_first, "first decode, sequence 1");

    token_batch second;
    for (size_t i = b_first; i < b.size(); ++i) {
        second.add(b[i], (llama_pos) i, { 1 }, true);
    }
    for (size_t i = a_first; i < a.size(); ++i) {
        second.add(a[i], (llama_pos) i, { 0 }, true);
    }
    ASSERT_EQ(llama_decode(ctx_.get(), second.view()), 0) << model_->log.text;
    expect_rows(0, want_b, b_first, b.size() - b_first, "second decode, sequence 1");
    expect_rows((int32_t) (b.size() - b_first), want_a, a_first, a.size() - a_first, "second decode, sequence 0");
}

// the file without the tensors whose names contain part
std::function<void(tiny_gguf &)> without(std::string part) {
    return [part](tiny_gguf & g) {
        g.tensors.erase(std::remove_if(g.tensors.begin(), g.tensors.end(),
                                       [&](const tiny_tensor & t) { return t.name.find(part) != std::string::npos; }),
                        g.tensors.end());
    };
}

// six heads: ALiBi slopes of a head count that is no power of two, over three key heads
void six_heads(tiny_arch_config & c) {
    c.n_embd = 48;
    c.n_head = 6;
    c.n_head_kv = 3;
}

const decoder_case k_decoders[] = {
    { "gpt2", "gpt2", nullptr, 1e-3 },
    { "starcoder_tied_output", "starcoder", [](tiny_arch_config & c) { c.output = false; }, 1e-3 },
    { "codeshell", "codeshell", nullptr, 1e-3 },
    { "codeshell_one_key_head_flash_attention", "codeshell", [](tiny_arch_config & c) { c.n_head_kv = 1; }, 1e-3, true },
    { "bloom_six_heads", "bloom", six_heads, 1e-3 },
    { "mpt_six_heads_no_optional_tensors_bias_4", "mpt",
      [](tiny_arch_config & c) { six_heads(c); c.n_head_kv = 6; c.optional_tensors = false; c.max_alibi_bias = 4.0f; },
      1e-3 },
    { "refact_six_heads_tied_output", "refact", [](tiny_arch_config & c) { six_heads(c); c.output = false; }, 2e-4 },
    { "falcon_second_norm", "falcon", nullptr, 1e-3 },
    { "falcon_one_norm_tied_output", "falcon",
      [](tiny_arch_config & c) { c.optional_tensors = false; c.output = false; }, 1e-3 },
    { "gptneox_parallel_partial_rotation", "gptneox", [](tiny_arch_config & c) { c.n_rot = 4; }, 1e-3 },
    { "gptneox_rotation_of_2_of_16", "gptneox",
      [](tiny_arch_config & c) { c.n_head = 2; c.n_head_kv = 2; c.n_rot = 2; }, 1e-3 },
    { "gptneox_sequential", "gptneox", [](tiny_arch_config & c) { c.parallel_residual = false; }, 1e-3 },
    { "stablelm_head_norms_partial_rotation", "stablelm", [](tiny_arch_config & c) { c.n_rot = 4; }, 2e-4 },
    { "stablelm_rotation_of_6_of_16", "stablelm",
      [](tiny_arch_config & c) { c.n_head = 2; c.n_head_kv = 1; c.n_rot = 6; }, 2e-4 },
    { "stablelm_parallel_no_biases", "stablelm",
      [](tiny_arch_config & c) { c.ffn_norm = false; c.optional_tensors = false; }, 2e-4 },
    { "phi2_separate_projections", "phi2", [](tiny_arch_config & c) { c.fused_qkv = false; }, 1e-3 },
    { "phi2_partial_rotation_flash_attention", "phi2", [](tiny_arch_config & c) { c.n_rot = 4; }, 1e-3, true },
    { "plamo", "plamo", nullptr, 2e-4 },
    { "qwen_partial_rotation", "qwen", [](tiny_arch_config & c) { c.n_rot = 4; }, 2e-4 },
    { "starcoder2_tied_output", "starcoder2", [](tiny_arch_config & c) { c.output = false; }, 1e-3 },
    { "olmo", "olmo", nullptr, 2e-4 },
    { "bloom_six_heads_flash_attention", "bloom", six_heads, 1e-3, true },
    { "refact_six_heads_flash_attention", "refact", six_heads, 2e-4, true },
    { "refact_with_an_output_bias_in_the_file", "refact", nullptr, 2e-4, false,
      [](tiny_gguf & g) {
          for (int il = 0; il < 2; ++il) {
              g.add("blk." + std::to_string(il) + ".attn_output.bias", { 32 });
          }
      } },
    { "gptneox_partial_rotation_flash_attention", "gptneox", [](tiny_arch_config & c) { c.n_rot = 4; }, 1e-3, true },
    { "bloom_twelve_heads_flash_attention", "bloom",
      [](tiny_arch_config & c) { c.n_embd = 96; c.n_head = 12; c.n_head_kv = 12; }, 1e-3, true },
    { "mpt_six_heads_q_k_norms_no_positions", "mpt", [](tiny_arch_config & c) { six_heads(c); c.n_head_kv = 6; },
      1e-3, false, without("position_embd") },
    { "mpt_q_norm_only_clamped_flash_attention", "mpt",
      [](tiny_arch_config & c) { six_heads(c); c.n_head_kv = 6; c.clamp_kqv = 1.0f; }, 1e-3, true,
      without("attn_k_norm") },
    { "stablelm_q_norm_only_no_k_bias", "stablelm", nullptr, 2e-4, false,
      [](tiny_gguf & g) { without("attn_k_norm")(g); without("attn_k.bias")(g); } },
    { "falcon_one_key_head", "falcon", [](tiny_arch_config & c) { c.n_head_kv = 1; }, 1e-3 },
    { "starcoder_one_key_head", "starcoder", [](tiny_arch_config & c) { c.n_head_kv = 1; }, 1e-3 },
    { "bloom_one_key_head", "bloom", [](tiny_arch_config & c) { six_heads(c); c.n_head_kv = 1; }, 1e-3 },
    // a file's maximum bias of 200: the slope of head 3 is 0 in single precision
    { "mpt_six_heads_alibi_bias_200", "mpt",
      [](tiny_arch_config & c) { six_heads(c); c.n_head_kv = 6; c.max_alibi_bias = 200.0f; }, 1e-3 },
    { "mpt_six_heads_alibi_bias_200_flash_attention", "mpt",
      [](tiny_arch_config & c) { six_heads(c); c.n_head_kv = 6; c.max_alibi_bias = 200.0f; }, 1e-3, true },
    { "olmo_clamped_tied_output", "olmo", [](tiny_arch_config & c) { c.clamp_kqv = 1.0f; c.output = false; }, 2e-4 },
};

// olmo adds the context's control vector to the output of the blocks in its range only: vectors
// for blocks 1 to 3 are given, blocks 2 to 2 use theirs.
TEST(DecoderReferenceControlVector, OlmoAddsTheVectorOfEachBlockInRange) {
    tiny_arch_config cfg;
    cfg.arch = "olmo";
    cfg.n_layer = 4;
    auto m = load(cfg);
    ASSERT_NE(m->model, nullptr) << m->log.text;
    context_ptr ctx = new_context(m->model.get(), params_for(cfg.arch));
    ASSERT_NE(ctx, nullptr) << m->log.text;

    std::vector<float> data;
    std::vector<vec> added(cfg.n_layer);
    for (uint32_t il = 1; il < cfg.n_layer; ++il) {
        for (uint32_t i = 0; i < cfg.n_embd; ++i) {
            data.push_back(0.25f * (float) il * (i % 3 == 0 ? 1.0f : -0.5f));
        }
    }
    ASSERT_EQ(llama_control_vector_apply(ctx.get(), data.data(), data.size(), (int32_t) cfg.n_embd, 2, 2), 0);
    added[2].assign(data.begin() + cfg.n_embd, data.begin() + 2 * cfg.n_embd);

    const std::vector<llama_token> tokens = prompt_tokens(12, cfg.n_vocab, 2);
    token_batch batch = sequence_batch(tokens, 0, 0, true);
    ASSERT_EQ(llama_decode(ctx.get(), batch.view()), 0) << m->log.text;
    const weights w(m->model.get());
    int64_t clamped = 0;
    double scale = 0.0;
    const double worst =
        worst_diff(output_rows(ctx.get(), (int32_t) tokens.size(), false), olmo_forward(w, tokens, &clamped, added),
                   &scale);
    ASSERT_GT(scale, 0.1);
    EXPECT_LE(worst, 2e-4 * scale) << "largest logit " << scale;
}

// refact's graph adds no bias: a file that also stores biases of its projections (which the
// llama-family tables it shares accept) decodes as the same file without them.
TEST(DecoderReferenceRefact, StoredBiasesAreNotAdded) {
    tiny_arch_config cfg;
    cfg.arch = "refact";
    const std::vector<llama_token> tokens = prompt_tokens(10, cfg.n_vocab, 3);
    std::vector<std::vector<float>> logits[2];
    for (int with_biases = 0; with_biases < 2; ++with_biases) {
        auto m = load(cfg, [&](tiny_gguf & g) {
            if (!with_biases) {
                return;
            }
            const int64_t gqa = (int64_t) cfg.n_embd / cfg.n_head * cfg.n_head_kv;
            for (uint32_t il = 0; il < cfg.n_layer; ++il) {
                const std::string blk = "blk." + std::to_string(il) + ".";
                g.add(blk + "attn_q.bias", { cfg.n_embd });
                g.add(blk + "attn_k.bias", { gqa });
                g.add(blk + "attn_v.bias", { gqa });
                g.add(blk + "attn_output.bias", { cfg.n_embd });
                g.add(blk + "ffn_up.bias", { cfg.n_ff });
                g.add(blk + "ffn_down.bias", { cfg.n_embd });
            }
        });
        ASSERT_NE(m->model, nullptr) << m->log.text;
        context_ptr ctx = new_context(m->model.get(), params_for(cfg.arch));
        ASSERT_NE(ctx, nullptr) << m->log.text;
        token_batch batch = sequence_batch(tokens, 0, 0, true);
        ASSERT_EQ(llama_decode(ctx.get(), batch.view()), 0) << m->log.text;
        logits[with_biases] = output_rows(ctx.get(), (int32_t) tokens.size(), false);
    }
    double scale = 0.0;
    EXPECT_EQ(worst_diff(logits[1], logits[0], &scale), 0.0);
    EXPECT_GT(scale, 0.1);
}

INSTANTIATE_TEST_SUITE_P(Architectures, DecoderReference, testing::ValuesIn(k_decoders), test_names::param_name);

} // namespace

