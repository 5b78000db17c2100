// The runtime tests' shared helpers (see runtime_fixture.h).
#include "runtime_fixture.h"

#include "ggml-backend.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

namespace runtime_test {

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
    gguf_set_val_f32(g.meta, "llama.rope.freq_base", 50000.0f);
    gguf_set_val_str(g.meta, "llama.rope.scaling.type", "linear");
    gguf_set_val_f32(g.meta, "llama.rope.scaling.factor", 2.0f);
    gguf_set_val_f32(g.meta, "llama.attention.layer_norm_rms_epsilon", 1e-2f);
    // products of values in [-1, 1] over 128 inputs would make every attention row one-hot
    for (tiny_tensor & t : g.tensors) {
        if (t.ne.size() == 2 && t.name != "token_embd.weight") {
            t.scale = 0.1f;
        }
    }
}

model_ptr load_model(const std::string & path) {
    llama_model_params p = llama_model_default_params();
    return model_ptr(llama_load_model_from_file(path.c_str(), p), llama_free_model);
}

context_ptr new_context(llama_model * model, llama_context_params params) {
    return context_ptr(llama_new_context_with_model(model, params), llama_free);
}

llama_context_params small_params(uint32_t n_ctx) {
    llama_context_params p = llama_context_default_params();
    p.n_ctx           = n_ctx;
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

llama_batch token_batch::view() {
    seq_ptrs_.clear();
    n_seq_.clear();
    for (auto & ids : seq_ids_) {
        seq_ptrs_.push_back(ids.data());
        n_seq_.push_back((int32_t) ids.size());
    }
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
        b.add(tokens[i], pos0 + (llama_pos) i, { seq }, all_outputs || i + 1 == tokens.size());
    }
    return b;
}

std::vector<float> logits_row(llama_context * ctx, int32_t i) {
    const float * row = llama_get_logits_ith(ctx, i);
    if (!row) {
        return {};
    }
    const int32_t n_vocab = llama_n_vocab(llama_get_model(ctx));
    return std::vector<float>(row, row + n_vocab);
}

double max_abs_diff(const std::vector<float> & a, const std::vector<float> & b) {
    double m = a.size() == b.size() ? 0.0 : INFINITY;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        m = std::max(m, (double) std::fabs(a[i] - b[i]));
    }
    return m;
}

double max_abs(const std::vector<float> & a) {
    double m = 0.0;
    for (float v : a) {
        m = std::max(m, (double) std::fabs(v));
    }
    return m;
}

std::vector<llama_token> prompt_tokens(size_t n, uint32_t n_vocab, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<llama_token> tokens(n);
    for (auto & t : tokens) {
        t = (llama_token) (rng() % n_vocab);
    }
    return tokens;
}

reference_llama::matrix reference_llama::get(llama_model * model, const std::string & name) const {
    ggml_tensor * t = llama_get_model_tensor(model, name.c_str());
    matrix m;
    if (!t) {
        return m;
    }
    m.cols = t->ne[0];
    m.rows = ggml_nelements(t) / t->ne[0];
    std::vector<uint8_t> raw(ggml_nbytes(t));
    ggml_backend_tensor_get(t, raw.data(), 0, raw.size());
    std::vector<float> f(ggml_nelements(t));
    if (t->type == GGML_TYPE_F32) {
        memcpy(f.data(), raw.data(), raw.size());
    } else {
        ggml_internal_get_type_traits(t->type).to_float(raw.data(), f.data(), (int64_t) f.size());
    }
    m.v.assign(f.begin(), f.end());
    return m;
}

reference_llama::reference_llama(llama_model * model) {
    char buf[64];
    auto meta_float = [&](const char * key, float fallback) {
        return llama_model_meta_val_str(model, key, buf, sizeof(buf)) > 0 ? (float) atof(buf) : fallback;
    };
    auto meta_int = [&](const char * key) {
        return llama_model_meta_val_str(model, key, buf, sizeof(buf)) > 0 ? (uint32_t) atoi(buf) : 0u;
    };
    n_embd     = meta_int("llama.embedding_length");
    n_head     = meta_int("llama.attention.head_count");
    n_head_kv  = meta_int("llama.attention.head_count_kv");
    n_layer    = meta_int("llama.block_count");
    n_ff       = meta_int("llama.feed_forward_length");
    n_vocab    = (uint32_t) llama_n_vocab(model);
    n_rot      = n_embd / n_head;
    rms_eps    = meta_float("llama.attention.layer_norm_rms_epsilon", 1e-5f);
    freq_base  = meta_float("llama.rope.freq_base", 10000.0f);
    freq_scale = 1.0f / meta_float("llama.rope.scaling.factor", 1.0f);

    tok_embd    = get(model, "token_embd.weight");
    output_norm = get(model, "output_norm.weight");
    output      = get(model, "output.weight");
    for (uint32_t il = 0; il < n_layer; ++il) {
        const std::string b = "blk." + std::to_string(il) + ".";
        layers.push_back({ get(model, b + "attn_norm.weight"), get(model, b + "attn_q.weight"),
                           get(model, b + "attn_k.weight"), get(model, b + "attn_v.weight"),
                           get(model, b + "attn_output.weight"), get(model, b + "ffn_norm.weight"),
                           get(model, b + "ffn_gate.weight"), get(model, b + "ffn_up.weight"),
                           get(model, b + "ffn_down.weight") });
    }
}

namespace {

using vec = std::vector<double>;

vec mat_vec(const std::vector<double> & w, int64_t cols, int64_t rows, const vec & x) {
    vec y(rows, 0.0);
    for (int64_t r = 0; r < rows; ++r) {
        double s = 0.0;
        for (int64_t c = 0; c < cols; ++c) {
            s += w[r * cols + c] * x[c];
        }
        y[r] = s;
    }
    return y;
}

vec rms_norm(const vec & x, const std::vector<double> & w, double eps) {
    double ss = 0.0;
    for (double v : x) {
        ss += v * v;
    }
    const double scale = 1.0 / std::sqrt(ss / (double) x.size() + eps);
    vec y(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        y[i] = x[i] * scale * w[i];
    }
    return y;
}

// Rotates adjacent pairs of each head by pos * freq_scale * base^(-2i / n_rot).
void rope(vec & x, int64_t n_heads, int64_t head, int64_t n_rot, double pos, double base, double freq_scale) {
    for (int64_t h = 0; h < n_heads; ++h) {
        for (int64_t i = 0; i < n_rot / 2; ++i) {
            const double theta = pos * freq_scale * std::pow(base, -2.0 * (double) i / (double) n_rot);
            const double c = std::cos(theta), s = std::sin(theta);
            double & x0 = x[h * head + 2 * i];
            double & x1 = x[h * head + 2 * i + 1];
            const double a = x0, b = x1;
            x0 = a * c - b * s;
            x1 = a * s + b * c;
        }
    }
}

} // namespace

std::vector<std::vector<double>> reference_llama::forward(const std::vector<llama_token> & tokens,
                                                          const std::vector<llama_pos> & positions) const {
    const size_t n = tokens.size();
    const int64_t head = n_embd / n_head;
    const int64_t n_embd_gqa = head * n_head_kv;

    std::vector<vec> x(n);
    for (size_t t = 0; t < n; ++t) {
        x[t].assign(tok_embd.v.begin() + (int64_t) tokens[t] * n_embd, tok_embd.v.begin() + (int64_t) (tokens[t] + 1) * n_embd);
    }

    for (const layer & L : layers) {
        std::vector<vec> q(n), k(n), v(n);
        for (size_t t = 0; t < n; ++t) {
            const vec h = rms_norm(x[t], L.attn_norm.v, rms_eps);
            q[t] = mat_vec(L.wq.v, n_embd, n_embd, h);
            k[t] = mat_vec(L.wk.v, n_embd, n_embd_gqa, h);
            v[t] = mat_vec(L.wv.v, n_embd, n_embd_gqa, h);
            rope(q[t], n_head, head, n_rot, positions[t], freq_base, freq_scale);
            rope(k[t], n_head_kv, head, n_rot, positions[t], freq_base, freq_scale);
        }
        for (size_t t = 0; t < n; ++t) {
            vec attn(n_embd, 0.0);
            for (uint32_t hq = 0; hq < n_head; ++hq) {
                const uint32_t hk = hq / (n_head / n_head_kv);
                std::vector<double> scores;
                std::vector<size_t> seen;
                for (size_t s = 0; s <= t; ++s) {
                    if (positions[s] > positions[t]) {
                        continue;
                    }
                    double dot = 0.0;
                    for (int64_t d = 0; d < head; ++d) {
                        dot += q[t][hq * head + d] * k[s][hk * head + d];
                    }
                    scores.push_back(dot / std::sqrt((double) head));
                    seen.push_back(s);
                }
                const double m = *std::max_element(scores.begin(), scores.end());
                double sum = 0.0;
                for (double & sc : scores) {
                    sc = std::exp(sc - m);
                    sum += sc;
                }
                for (size_t j = 0; j < seen.size(); ++j) {
                    for (int64_t d = 0; d < head; ++d) {
                        attn[hq * head + d] += scores[j] / sum * v[seen[j]][hk * head + d];
                    }
                }
            }
            const vec o = mat_vec(L.wo.v, n_embd, n_embd, attn);
            for (uint32_t i = 0; i < n_embd; ++i) {
                x[t][i] += o[i];
            }
        }
        for (size_t t = 0; t < n; ++t) {
            const vec h = rms_norm(x[t], L.ffn_norm.v, rms_eps);
            const vec g = mat_vec(L.w_gate.v, n_embd, n_ff, h);
            const vec u = mat_vec(L.w_up.v, n_embd, n_ff, h);
            vec a(n_ff);
            for (uint32_t i = 0; i < n_ff; ++i) {
                a[i] = g[i] / (1.0 + std::exp(-g[i])) * u[i];
            }
            const vec d = mat_vec(L.w_down.v, n_ff, n_embd, a);
            for (uint32_t i = 0; i < n_embd; ++i) {
                x[t][i] += d[i];
            }
        }
    }

    std::vector<vec> logits(n);
    for (size_t t = 0; t < n; ++t) {
        const vec h = rms_norm(x[t], output_norm.v, rms_eps);
        logits[t] = mat_vec(output.v, n_embd, n_vocab, h);
    }
    return logits;
}

} // namespace runtime_test
