// The runtime tests' shared helpers (see runtime_fixture.h).
#include "runtime_fixture.h"
#include "abs-diff.h"

#include "ggml-backend.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

namespace runtime_test {

// Builds the tiny models, contexts and batches the runtime tests work on, and computes the logits
// they should give. A configuration becomes tensors and metadata in a tiny_gguf, and the file
// written from it is loaded as a model. reference_llama reads its sizes and weights back from that
// loaded model, final_norm_rows runs the layers, and forward turns the rows into logits.
// worst_logit_error then compares them with the context's last decode, so the reference needs the
// same tokens and positions in the same order as the decoded batch.
tiny_llama_config reference_config(ggml_type matrix_type) {
    tiny_llama_config cfg;
    cfg.n_vocab     = 64;
    cfg.n_embd      = 128;
    cfg.n_head      = 4;
    cfg.n_head_kv   = 2;
    cfg.n_layer     = 2;
    cfg.n_ff        = 128;
    cfg.n_ctx       = 256;
    cfg.matrix_type = matrix_type;
    return cfg;
}

void write_reference_llama(tiny_gguf & g, const tiny_llama_config & cfg) {
    tiny_llama(g, cfg);
    // Comes after tiny_llama because the weight scale is applied to the tensors already in g; one
    // added later keeps its own scale.
    set_reference_values(g, cfg.arch);
}

void set_reference_values(tiny_gguf & g, const std::string & a) {
    gguf_set_val_f32(g.meta, (a + ".rope.freq_base").c_str(), 50000.0f);
    gguf_set_val_str(g.meta, (a + ".rope.scaling.type").c_str(), "linear");
    gguf_set_val_f32(g.meta, (a + ".rope.scaling.factor").c_str(), 2.0f);
    // Both epsilon keys get the same value, so it holds whether the reference is run with RMS
    // norms or with layer norms.
    gguf_set_val_f32(g.meta, (a + ".attention.layer_norm_rms_epsilon").c_str(), 1e-2f);
    gguf_set_val_f32(g.meta, (a + ".attention.layer_norm_epsilon").c_str(), 1e-2f);
    // products of values in [-1, 1] over 128 inputs would make every attention row one-hot
    for (tiny_tensor & t : g.tensors) {
        // The length check comes first because size() - 5 is unsigned and would wrap around for a
        // shorter name.
        const bool is_bias = t.name.size() > 5 && t.name.compare(t.name.size() - 5, 5, ".bias") == 0;
        // Matrices and biases are scaled down. The token embeddings and one-dimensional weights
        // such as those of the norms keep their scale.
        if ((t.ne.size() >= 2 && t.name != "token_embd.weight") || is_bias) {
            t.scale = 0.1f;
        }
    }
}

model_ptr load_model(const std::string & path) {
    llama_model_params p = llama_model_default_params();
    // A failed load gives an empty pointer, which callers have to check; unique_ptr does not call
    // its deleter on null.
    return model_ptr(llama_load_model_from_file(path.c_str(), p), llama_free_model);
}

context_ptr new_context(llama_model * model, llama_context_params params) {
    // The context uses the model without owning it, so the model_ptr must outlive the result.
    return context_ptr(llama_new_context_with_model(model, params), llama_free);
}

llama_context_params small_params(uint32_t n_ctx) {
    llama_context_params p = llama_context_default_params();
    p.n_ctx           = n_ctx;
    // Both batch limits equal the context size, so a prompt that fills the cache can still be
    // passed in a single decode.
    p.n_batch         = n_ctx;
    p.n_ubatch        = n_ctx;
    p.seed            = 1234;
    p.n_threads       = 2;
    p.n_threads_batch = 2;
    return p;
}

void token_batch::add(llama_token token, llama_pos pos, std::vector<llama_seq_id> seq_ids, bool output) {
    tokens_.push_back(token);
    pos_.push_back(pos);
    seq_ids_.push_back(std::move(seq_ids));
    logits_.push_back(output ? 1 : 0);
}

// The pointer and count arrays are rebuilt on each call, since seq_ids_ may have grown since the
// last one. The returned batch only borrows the arrays: it is valid until the next add() or view()
// and no longer than this object lives.
llama_batch token_batch::view() {
    seq_ptrs_.clear();
    n_seq_.clear();
    for (auto & ids : seq_ids_) {
        seq_ptrs_.push_back(ids.data());
        n_seq_.push_back((int32_t) ids.size());
    }
    // Fields not assigned below stay null or zero.
    llama_batch b = {};
    b.n_tokens = (int32_t) tokens_.size();
    b.token    = tokens_.data();
    b.pos      = pos_.data();
    b.n_seq_id = n_seq_.data();
    b.seq_id   = seq_ptrs_.data();
    b.logits   = logits_.data();
    return b;
}

token_batch sequence_batch(const std::vector<llama_token> & tokens, llama_pos pos0, llama_seq_id seq,
                           bool all_outputs) {
    token_batch b;
    for (size_t i = 0; i < tokens.size(); ++i) {
        // Three tokens from pos0 = 5 get positions 5, 6 and 7; without all_outputs only i = 2 is
        // flagged, as 2 + 1 equals the size.
        b.add(tokens[i], pos0 + (llama_pos) i, { seq }, all_outputs || i + 1 == tokens.size());
    }
    return b;
}

std::vector<float> logits_row(llama_context * ctx, int32_t i) {
    const float * row = llama_get_logits_ith(ctx, i);
    // A position without logits gives an empty row, which the comparing helpers then see as a
    // length mismatch.
    if (!row) {
        return {};
    }
    const int32_t n_vocab = llama_n_vocab(llama_get_model(ctx));
    return std::vector<float>(row, row + n_vocab);
}

double max_abs_diff(const std::vector<float> & a, const std::vector<float> & b) {
    // Rows of different length count as infinitely far apart. The loop still covers their common
    // part, but the maximum cannot drop again.
    double m = a.size() == b.size() ? 0.0 : INFINITY;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        m = std::max(m, abs_diff(a[i], b[i]));
    }
    return m;
}

double max_abs(const std::vector<float> & a) {
    double m = 0.0;
    for (float v : a) {
        m = std::max(m, finite_abs(v));
    }
    return m;
}

double worst_logit_error(llama_context * ctx, const std::vector<std::vector<double>> & expected, double * scale) {
    *scale = 0.0;
    double worst = 0.0;
    for (size_t t = 0; t < expected.size(); ++t) {
        // Row t is looked up by batch position, so the decoded batch must have flagged each of
        // these tokens as an output.
        const std::vector<float> got = logits_row(ctx, (int32_t) t);
        if (got.size() != expected[t].size()) {
            // On this early return *scale covers only the rows before t, so it should not be used
            // once the error is infinite.
            return INFINITY;
        }
        for (size_t v = 0; v < got.size(); ++v) {
            *scale = std::max(*scale, std::fabs(expected[t][v]));
            worst = std::max(worst, abs_diff(got[v], expected[t][v]));
        }
    }
    return worst;
}

std::vector<llama_token> prompt_tokens(size_t n, uint32_t n_vocab, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<llama_token> tokens(n);
    for (auto & t : tokens) {
        // The standard fixes the output of mt19937 but not that of the library's distributions, so
        // a plain remainder gives the same tokens for a seed on any platform. n_vocab must not be
        // 0.
        t = (llama_token) (rng() % n_vocab);
    }
    return tokens;
}

reference_llama::matrix reference_llama::get(llama_model * model, const std::string & name) const {
    return arch_ref::weights(model).get(name);
}

reference_llama::reference_llama(llama_model * model, const std::string & arch, reference_options options)
    : opt(options) {
    // Both lambdas share this buffer, which works because each parses the text before the next
    // lookup overwrites it.
    char buf[64];
    auto meta_float = [&](const std::string & key, float fallback) {
        // A missing key answers -1 and an empty value 0; both lead to the fallback.
        return llama_model_meta_val_str(model, (arch + key).c_str(), buf, sizeof(buf)) > 0 ? (float) atof(buf) : fallback;
    };
    // A missing integer becomes 0. That suits the expert count of a dense model, but both head
    // counts are used as divisors, so the model has to carry them.
    auto meta_int = [&](const std::string & key) {
        return llama_model_meta_val_str(model, (arch + key).c_str(), buf, sizeof(buf)) > 0 ? (uint32_t) atoi(buf) : 0u;
    };
    n_embd     = meta_int(".embedding_length");
    n_head     = meta_int(".attention.head_count");
    n_head_kv  = meta_int(".attention.head_count_kv");
    n_layer    = meta_int(".block_count");
    n_ff       = meta_int(".feed_forward_length");
    n_vocab    = (uint32_t) llama_n_vocab(model);
    n_rot      = n_embd / n_head;
    n_expert_used = meta_int(".expert_used_count");
    norm_eps   = opt.layer_norm ? meta_float(".attention.layer_norm_epsilon", 1e-5f)
                                : meta_float(".attention.layer_norm_rms_epsilon", 1e-5f);
    freq_base  = meta_float(".rope.freq_base", 10000.0f);
    // The file holds the factor by which positions are stretched, so its inverse multiplies them:
    // with a factor of 2, position 6 is rotated like position 3.
    freq_scale = 1.0f / meta_float(".rope.scaling.factor", 1.0f);

    tok_embd      = get(model, "token_embd.weight");
    output_norm   = get(model, "output_norm.weight");
    output_norm_b = get(model, "output_norm.bias");
    output        = get(model, "output.weight");
    if (output.v.empty()) {
        output = tok_embd;
    }
    for (uint32_t il = 0; il < n_layer; ++il) {
        const std::string b = "blk." + std::to_string(il) + ".";
        // Each layer asks for every tensor name, and the ones the model lacks stay empty. An empty
        // router is what later selects the dense feed-forward.
        layer L;
        L.attn_norm   = get(model, b + "attn_norm.weight");
        L.attn_norm_b = get(model, b + "attn_norm.bias");
        L.wq = get(model, b + "attn_q.weight");
        L.bq = get(model, b + "attn_q.bias");
        L.wk = get(model, b + "attn_k.weight");
        L.bk = get(model, b + "attn_k.bias");
        L.wv = get(model, b + "attn_v.weight");
        L.bv = get(model, b + "attn_v.bias");
        L.wo = get(model, b + "attn_output.weight");
        L.bo = get(model, b + "attn_output.bias");
        L.ffn_norm   = get(model, b + "ffn_norm.weight");
        L.ffn_norm_b = get(model, b + "ffn_norm.bias");
        L.w_gate = get(model, b + "ffn_gate.weight");
        L.b_gate = get(model, b + "ffn_gate.bias");
        L.w_up   = get(model, b + "ffn_up.weight");
        L.b_up   = get(model, b + "ffn_up.bias");
        L.w_down = get(model, b + "ffn_down.weight");
        L.b_down = get(model, b + "ffn_down.bias");
        L.router    = get(model, b + "ffn_gate_inp.weight");
        L.gate_exps = get(model, b + "ffn_gate_exps.weight");
        L.up_exps   = get(model, b + "ffn_up_exps.weight");
        L.down_exps = get(model, b + "ffn_down_exps.weight");
        layers.push_back(std::move(L));
    }
}

namespace {

using vec = std::vector<double>;
using arch_ref::affine;
using arch_ref::gelu;
using arch_ref::norm;
using arch_ref::rope;

} // namespace

std::vector<std::vector<double>> reference_llama::forward(const std::vector<llama_token> & tokens,
                                                          const std::vector<llama_pos> & positions) const {
    std::vector<vec> logits = final_norm_rows(tokens, positions);
    for (vec & row : logits) {
        // Each row goes from n_embd values to n_vocab logits, with no bias on the output matrix.
        row = affine(output, row);
    }
    return logits;
}

// Runs the whole sequence at once, layer by layer and without a cache, so the work grows with the
// square of its length. positions needs one entry per token.
std::vector<std::vector<double>> reference_llama::final_norm_rows(const std::vector<llama_token> & tokens,
                                                                  const std::vector<llama_pos> & positions) const {
    const size_t n = tokens.size();
    const int64_t head = n_embd / n_head;

    std::vector<vec> x(n);
    for (size_t t = 0; t < n; ++t) {
        // The embeddings lie row after row: with 128 values each, token 3 takes values 384 to 511.
        x[t].assign(tok_embd.v.begin() + (int64_t) tokens[t] * n_embd, tok_embd.v.begin() + (int64_t) (tokens[t] + 1) * n_embd);
        for (double & v : x[t]) {
            v *= opt.input_scale;
        }
    }

    // ALiBi slopes of a power-of-two head count with the maximum bias 8
    std::vector<double> slope(n_head, 0.0);
    // Without ALiBi the loop does not run and the slopes stay 0, which removes the distance term
    // from the scores below.
    for (uint32_t h = 0; h < n_head && opt.alibi; ++h) {
        // Four heads get 2^-2, 2^-4, 2^-6 and 2^-8, that is 1/4, 1/16, 1/64 and 1/256.
        slope[h] = std::pow(2.0, -8.0 * (h + 1) / n_head);
    }

    for (const layer & L : layers) {
        // Queries, keys and values of all tokens are computed before any x[t] changes. In a single
        // loop, later tokens would read the same keys, but rows would be updated while the layer's
        // input is still needed.
        std::vector<vec> q(n), k(n), v(n);
        for (size_t t = 0; t < n; ++t) {
            const vec h = norm(x[t], L.attn_norm, L.attn_norm_b, norm_eps, opt.layer_norm);
            q[t] = affine(L.wq, h, L.bq);
            k[t] = affine(L.wk, h, L.bk);
            v[t] = affine(L.wv, h, L.bv);
            if (!opt.alibi) {
                rope(q[t], n_head, head, n_rot, positions[t] * (double) freq_scale, freq_base, opt.neox);
                rope(k[t], n_head_kv, head, n_rot, positions[t] * (double) freq_scale, freq_base, opt.neox);
            }
        }
        for (size_t t = 0; t < n; ++t) {
            vec attn(n_embd, 0.0);
            for (uint32_t hq = 0; hq < n_head; ++hq) {
                // Neighbouring query heads share a key/value head: with 4 and 2 heads, query heads
                // 0 and 1 use 0, and 2 and 3 use 1. n_head must be a multiple of n_head_kv.
                const uint32_t hk = hq / (n_head / n_head_kv);
                std::vector<double> scores;
                std::vector<size_t> seen;
                for (size_t s = 0; s <= t; ++s) {
                    // Batch order and position both limit what is seen: if token 0 is at position
                    // 5 and token 1 at 3, neither attends the other. A token always sees itself,
                    // so scores is never empty.
                    if (positions[s] > positions[t]) {
                        continue;
                    }
                    double dot = 0.0;
                    for (int64_t d = 0; d < head; ++d) {
                        dot += q[t][hq * head + d] * k[s][hk * head + d];
                    }
                    // With a slope of 1/4, a token 4 positions away loses 1 from its score.
                    scores.push_back(dot / std::sqrt((double) head) - slope[hq] * std::abs(positions[t] - positions[s]));
                    seen.push_back(s);
                }
                // Subtracting the largest score leaves the softmax unchanged but makes the largest
                // exponential 1, so nothing overflows and the sum is at least 1.
                const double m = *std::max_element(scores.begin(), scores.end());
                double sum = 0.0;
                for (double & sc : scores) {
                    sc = std::exp(sc - m);
                    sum += sc;
                }
                for (size_t j = 0; j < seen.size(); ++j) {
                    for (int64_t d = 0; d < head; ++d) {
                        // Skipped tokens leave gaps, so score j belongs to token seen[j], not to
                        // token j.
                        attn[hq * head + d] += scores[j] / sum * v[seen[j]][hk * head + d];
                    }
                }
            }
            const vec o = affine(L.wo, attn, L.bo);
            for (uint32_t i = 0; i < n_embd; ++i) {
                x[t][i] += opt.residual_scale * o[i];
            }
        }
        for (size_t t = 0; t < n; ++t) {
            // This norm reads x[t] after the attention branch has been added, so the two loops
            // cannot be merged into parallel branches.
            const vec h = norm(x[t], L.ffn_norm, L.ffn_norm_b, norm_eps, opt.layer_norm);
            // one gated feed-forward: expert e of stacked matrices, or the dense one (e -1)
            auto feed_forward = [&](int e) {
                const bool dense = e < 0;
                const int64_t expert = dense ? 0 : e;
                const arch_ref::mat no_bias;
                // Expert e owns n_ff consecutive rows of the stacked matrix: with n_ff = 128,
                // expert 2 uses rows 256 to 383. The down matrix is cut the same way in steps of
                // n_embd.
                const vec g = affine(dense ? L.w_gate : L.gate_exps, h, dense ? L.b_gate : no_bias, expert * n_ff, n_ff);
                const vec u = affine(dense ? L.w_up : L.up_exps, h, dense ? L.b_up : no_bias, expert * n_ff, n_ff);
                vec a(n_ff);
                for (uint32_t i = 0; i < n_ff; ++i) {
                    a[i] = (opt.gelu ? gelu(g[i]) : arch_ref::silu(g[i])) * u[i];
                }
                return affine(dense ? L.w_down : L.down_exps, a, dense ? L.b_down : no_bias, expert * n_embd, n_embd);
            };
            vec d(n_embd, 0.0);
            if (L.router.v.empty()) {
                d = feed_forward(-1);
            } else {
                const int64_t n_expert = L.router.rows;
                vec logit = affine(L.router, h);
                const double m = *std::max_element(logit.begin(), logit.end());
                double sum = 0.0;
                for (double & l : logit) {
                    l = std::exp(l - m);
                    sum += l;
                }
                std::vector<int> order(n_expert);
                for (int e = 0; e < n_expert; ++e) {
                    order[e] = e;
                }
                // The logits have become exponentials by now, which keeps their order, so sorting
                // the indices puts the most likely experts first.
                std::sort(order.begin(), order.end(), [&](int a, int b) { return logit[a] > logit[b]; });
                double chosen = 0.0;
                // order has one entry per expert, so the model must not use more experts than it
                // has.
                for (uint32_t k = 0; k < n_expert_used; ++k) {
                    chosen += logit[order[k]] / sum;
                }
                for (uint32_t k = 0; k < n_expert_used; ++k) {
                    const vec out = feed_forward(order[k]);
                    // The chosen probabilities are rescaled to sum to 1: with 0.5, 0.3 and 0.2 and
                    // two experts used, chosen is 0.8 and the weights are 0.625 and 0.375.
                    const double w = logit[order[k]] / sum / chosen;
                    for (uint32_t i = 0; i < n_embd; ++i) {
                        d[i] += w * out[i];
                    }
                }
            }
            for (uint32_t i = 0; i < n_embd; ++i) {
                x[t][i] += opt.residual_scale * d[i];
            }
        }
        // The index comes from the address of L inside layers, which works only because the loop
        // takes each layer by reference.
        const int il = (int) (&L - layers.data());
        for (const auto & [layer_index, add] : opt.layer_add) {
            if (layer_index != il) {
                continue;
            }
            for (size_t t = 0; t < n; ++t) {
                for (uint32_t i = 0; i < n_embd; ++i) {
                    // Added after both residual sums, so residual_scale does not touch it and the
                    // next layer sees it. Several entries for one layer add up, and each needs
                    // n_embd values.
                    x[t][i] += add[i];
                }
            }
        }
    }

    std::vector<vec> rows(n);
    for (size_t t = 0; t < n; ++t) {
        rows[t] = norm(x[t], output_norm, output_norm_b, norm_eps, opt.layer_norm);
        for (double & v : rows[t]) {
            // Applied here and not in forward, so the rows returned to a caller and the logits
            // made from them carry the same scale.
            v *= opt.head_scale;
        }
    }
    return rows;
}

} // namespace runtime_test
