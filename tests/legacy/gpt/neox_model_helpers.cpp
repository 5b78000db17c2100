// The tiny GPT-NeoX test model (see neox-test-model.h).
#include "neox-test-model.h"

#include <cmath>

namespace gpt_test {

using namespace neox_dims;

namespace {

// Norms and biases are stored as 32-bit floats through the v3 encoder, even when the matrices use
// another encoding.
weight f32_vector(const std::vector<float> & v) {
    return v3_weight(v, (int32_t) v.size(), 0, stored::f32);
}

// Pairs value j with value j + n_rot/2 of every head at position p.
void rotate(vec & x, int head_offset, double p) {
    for (int j = 0; j < k_rot / 2; ++j) {
        // With k_rot = 4 the angles are p for j = 0 and p / 100 for j = 1. Only the first four of
        // a head's eight values turn, value 0 with 2 and 1 with 3, and position 0 leaves them
        // unchanged.
        const double theta = p * std::pow(10000.0, -2.0 * j / k_rot);
        double & a = x[head_offset + j];
        double & b = x[head_offset + j + k_rot / 2];
        // a and b refer into x, so the old values are kept: the second formula needs a from before
        // the first assignment.
        const double a0 = a, b0 = b;
        a = a0 * std::cos(theta) - b0 * std::sin(theta);
        b = a0 * std::sin(theta) + b0 * std::cos(theta);
    }
}

// Applies the post-attention norm itself and leaves out the residual. The caller selects the
// residual form by what it passes as x and adds to the result.
vec feed_forward(const neox_weights::layer & L, const vec & x) {
    vec f = mat_vec(L.up, layer_norm(x, L.post_w, &L.post_b));
    add_bias(f, L.up_b);
    for (double & z : f) {
        z = gelu(z);
    }
    vec y = mat_vec(L.down, f);
    add_bias(y, L.down_b);
    return y;
}

} // namespace

neox_weights make_neox_weights(stored as, uint32_t seed, int32_t par_res) {
    // Any type other than F32 and F16 gets code 2, so a new storage type needs its own case here.
    const int32_t ftype = as == stored::f32 ? 0 : as == stored::f16 ? 1 : 2;
    return make_neox_weights(
        [as](const std::vector<float> & x, int32_t cols, int32_t rows) { return v3_weight(x, cols, rows, as); }, ftype,
        seed, par_res);
}

neox_weights make_neox_v2_f32_weights() {
    return make_neox_weights(
        [](const std::vector<float> & x, int32_t cols, int32_t rows) { return v2_weight(x, cols, rows, stored::f32); },
        0, 5, 1);
}

// The draws follow one fixed order and never depend on the encoder, so equal seeds give the same
// values before encoding in the v2 and v3 libraries. Inserting or reordering a draw changes all
// later weights. The encoder receives the input width first, then the output rows.
neox_weights make_neox_weights(const neox_encoder & encode, int32_t ftype, uint32_t seed, int32_t par_res) {
    weight_source src(seed);
    const int e = k_embd;
    neox_weights m;
    m.ftype = ftype;
    m.par_res   = par_res;
    m.embed_in = encode(src.uniform((size_t) k_vocab * e, 0.5f), e, k_vocab);
    m.ln_f_w    = src.around(e, 1.0f, 0.2f);
    m.ln_f_b    = src.uniform(e, 0.1f);
    m.embed_out = encode(src.uniform((size_t) k_vocab * e, 0.5f), e, k_vocab);
    for (int l = 0; l < k_layer; ++l) {
        neox_weights::layer L;
        L.in_w    = src.around(e, 1.0f, 0.2f);
        L.in_b    = src.uniform(e, 0.1f);
        L.qkv = encode(src.uniform((size_t) 3 * e * e, 0.3f), e, 3 * e);
        L.qkv_b   = src.uniform(3 * e, 0.1f);
        L.dense = encode(src.uniform((size_t) e * e, 0.3f), e, e);
        L.dense_b = src.uniform(e, 0.1f);
        L.post_w  = src.around(e, 1.0f, 0.2f);
        L.post_b  = src.uniform(e, 0.1f);
        L.up = encode(src.uniform((size_t) 4 * e * e, 0.3f), e, 4 * e);
        L.up_b    = src.uniform(4 * e, 0.1f);
        L.down = encode(src.uniform((size_t) 4 * e * e, 0.2f), 4 * e, e);
        L.down_b  = src.uniform(e, 0.1f);
        m.layers.push_back(L);
    }
    return m;
}

bytes neox_file(const neox_weights & m, const neox_file_options & opt) {
    file_builder f;
    f.u32(0x67676d6c);
    // The layer count is the fifth word after the magic, at byte 4 + 4 * 4 = 20, where the
    // reused-record test patches it.
    for (int32_t v : {k_vocab, k_ctx, k_embd, k_head, (int32_t) m.layers.size(), k_rot}) {
        f.i32(v);
    }
    // Leaving this word out moves the ftype word from byte 32 to byte 28, so the format a test
    // loads the file as must agree with this option.
    if (opt.has_par_res_word) {
        f.i32(m.par_res);
    }
    f.i32(2000 + m.ftype);
    for (int i = 0; i < k_vocab; ++i) {
        const auto text = opt.texts.find(i);
        f.text(text != opt.texts.end() ? text->second : token_text(i));
    }
    f.record("gpt_neox.embed_in.weight", m.embed_in);
    f.record("gpt_neox.final_layer_norm.weight", f32_vector(m.ln_f_w));
    f.record("gpt_neox.final_layer_norm.bias", f32_vector(m.ln_f_b));
    f.record("embed_out.weight", m.embed_out);
    for (size_t l = 0; l < m.layers.size(); ++l) {
        const auto & L = m.layers[l];
        const std::string p = "gpt_neox.layers." + std::to_string(l);
        f.record(p + ".input_layernorm.weight", f32_vector(L.in_w));
        f.record(p + ".input_layernorm.bias", f32_vector(L.in_b));
        f.record(p + ".attention.query_key_value.weight", L.qkv);
        f.record(p + ".attention.query_key_value.bias", f32_vector(L.qkv_b));
        f.record(p + ".attention.dense.weight", L.dense);
        f.record(p + ".attention.dense.bias", f32_vector(L.dense_b));
        f.record(p + ".post_attention_layernorm.weight", f32_vector(L.post_w));
        f.record(p + ".post_attention_layernorm.bias", f32_vector(L.post_b));
        f.record(p + ".mlp.dense_h_to_4h.weight", L.up);
        f.record(p + ".mlp.dense_h_to_4h.bias", f32_vector(L.up_b));
        f.record(p + ".mlp.dense_4h_to_h.weight", L.down);
        f.record(p + ".mlp.dense_4h_to_h.bias", f32_vector(L.down_b));
    }
    return f.contents();
}

// The residual form comes from the par_res argument; m.par_res is not consulted, so a file without
// that word can still be checked against a chosen form. ids must hold at least one token, because
// the result is read from position T - 1.
vec neox_reference_logits(const neox_weights & m, const std::vector<int32_t> & ids, int32_t par_res) {
    const int e = k_embd, d = k_embd / k_head, T = (int) ids.size();
    std::vector<vec> x(T, vec(e));
    for (int t = 0; t < T; ++t) {
        for (int c = 0; c < e; ++c) {
            x[t][c] = m.embed_in.at(ids[t], c);
        }
    }
    for (const auto & L : m.layers) {
        // Per token: q, k, v of each head side by side (head h at h*d in each).
        std::vector<vec> q(T, vec(e)), k(T, vec(e)), v(T, vec(e));
        for (int t = 0; t < T; ++t) {
            vec qkv = mat_vec(L.qkv, layer_norm(x[t], L.in_w, &L.in_b));
            add_bias(qkv, L.qkv_b);
            // The combined output is grouped by head: with d = 8, head 0 has its query at 0, key
            // at 8 and value at 16, and head 1 starts at 24. The copy regroups this so that head h
            // starts at 8 * h in each of q, k and v.
            for (int h = 0; h < k_head; ++h) {
                for (int j = 0; j < d; ++j) {
                    q[t][h * d + j] = qkv[h * 3 * d + j];
                    k[t][h * d + j] = qkv[h * 3 * d + d + j];
                    v[t][h * d + j] = qkv[h * 3 * d + 2 * d + j];
                }
                // Position enters only through queries and keys; values are left unrotated.
                rotate(q[t], h * d, t);
                rotate(k[t], h * d, t);
            }
        }
        // Results are collected apart from x, so x[t] remains the layer's input while both the
        // attention and feed-forward branches still need it.
        std::vector<vec> next(T);
        for (int t = 0; t < T; ++t) {
            const vec o = causal_attention(q, 0, k, 0, v, 0, t, k_head, d);
            vec attn = mat_vec(L.dense, o);
            add_bias(attn, L.dense_b);
            next[t] = vec(e);
            // In the parallel form the feed-forward part sees the layer's input, not the attention
            // result, and both are added to that input once.
            if (par_res != 0) {
                const vec ff = feed_forward(L, x[t]);
                for (int c = 0; c < e; ++c) {
                    next[t][c] = ff[c] + attn[c] + x[t][c];
                }
            } else {
                // In the sequential form h already contains x[t], so the final sum adds h and must
                // not add x[t] again.
                vec h(e);
                for (int c = 0; c < e; ++c) {
                    h[c] = attn[c] + x[t][c];
                }
                const vec ff = feed_forward(L, h);
                for (int c = 0; c < e; ++c) {
                    next[t][c] = ff[c] + h[c];
                }
            }
        }
        x = next;
    }
    // The output matrix is separate from the input embedding, and only the last position is
    // projected to logits.
    return mat_vec(m.embed_out, layer_norm(x[T - 1], m.ln_f_w, &m.ln_f_b));
}

} // namespace gpt_test
