// The tiny GPT-J test model (see gptj-test-model.h).
#include "gptj-test-model.h"

#include <cmath>

namespace gpt_test {

using namespace gptj_dims;

namespace {

// Builds a tiny GPT-J model from a seed, writes it as a model file, and computes in double
// precision the logits that file should give. Both public makers go through make_weights and
// differ in the encoding function they hand it. The file and the reference pass read the same
// gptj_weights, so an engine that loads the one can be held against the other. The fc_swapped flag
// ties the steps together: it decides how five matrices are stored and how the reference
// multiplies by them.
weight f32_vector(const std::vector<float> & v) {
    // Norms and biases go through here and stay F32 whatever encoding the matrices use.
    return v3_weight(v, (int32_t) v.size(), 0, stored::f32);
}

// Turns the pairs (2j, 2j+1), j < n_rot/2, of every head's values at position p.
void rotate(vec & x, double p) {
    const int d = k_embd / k_head;
    for (int h = 0; h < k_head; ++h) {
        for (int j = 0; j < k_rot / 2; ++j) {
            // The angle falls with j: pair 0 turns by p itself, pair 4 by p * 10000^(-8/16) = 0.01
            // p. With k_rot 16 and heads 32 wide, the upper 16 values of each head are left alone.
            const double theta = p * std::pow(10000.0, -2.0 * j / k_rot);
            double & a = x[h * d + 2 * j];
            double & b = x[h * d + 2 * j + 1];
            // `a` and `b` are references into x, so the old values are kept: the second line needs
            // `a` as it was before the first changed it.
            const double a0 = a, b0 = b;
            a = a0 * std::cos(theta) - b0 * std::sin(theta);
            b = a0 * std::sin(theta) + b0 * std::cos(theta);
        }
    }
}

using encoder = weight (*)(const std::vector<float> &, int32_t, int32_t, stored);

gptj_weights make_weights(stored as, uint32_t seed, encoder encode, bool fc_swapped) {
    // All values come from this one source in sequence, so adding, removing or moving a draw below
    // changes each weight drawn after it for the same seed.
    weight_source src(seed);
    const int e = k_embd;
    gptj_weights m;
    m.fc_swapped = fc_swapped;
    m.ftype      = ftype_of(as);
    // A transposed matrix is stored with rows and columns exchanged and multiplies as its transpose.
    const auto matrix = [&](int cols, int rows, float scale, bool transposed) {
        // The same numbers are drawn either way; only the dimensions handed to the encoder change
        // places. A swapped fc is stored with 256 columns and 64 rows instead of 64 and 256.
        const std::vector<float> x = src.uniform((size_t) cols * rows, scale);
        return transposed ? encode(x, rows, cols, as) : encode(x, cols, rows, as);
    };
    m.ln_f_g = src.around(e, 1.0f, 0.2f);
    m.ln_f_b = src.uniform(e, 0.1f);
    m.wte    = matrix(e, k_vocab, 0.5f, false);
    m.lmh_g  = matrix(e, k_vocab, 0.5f, false);
    m.lmh_b  = src.uniform(k_vocab, 0.1f);
    for (int l = 0; l < k_layer; ++l) {
        gptj_weights::layer L;
        L.ln_1_g = src.around(e, 1.0f, 0.2f);
        L.ln_1_b = src.uniform(e, 0.1f);
        L.q      = matrix(e, e, 0.3f, fc_swapped);
        L.k      = matrix(e, e, 0.3f, fc_swapped);
        L.v      = matrix(e, e, 0.3f, fc_swapped);
        L.out    = matrix(e, e, 0.3f, fc_swapped);
        L.fc     = matrix(e, 4 * e, 0.3f, fc_swapped);
        L.fc_b   = src.uniform(4 * e, 0.1f);
        // This is the one layer matrix that is never transposed, which is why the reference pass
        // multiplies it with plain mat_vec.
        L.proj   = matrix(4 * e, e, 0.2f, false);
        L.proj_b = src.uniform(e, 0.1f);
        m.layers.push_back(L);
    }
    return m;
}

} // namespace

gptj_weights make_gptj_weights(stored as, uint32_t seed, bool first_generation, bool fc_swapped) {
    gptj_weights m = make_weights(as, seed, first_generation ? v1_weight : v3_weight, fc_swapped);
    m.first_generation = first_generation;
    return m;
}

gptj_weights make_gptj_v2_weights(stored as, uint32_t seed, bool fc_swapped) {
    gptj_weights m = make_weights(as, seed, v2_weight, fc_swapped);
    // The layout switch is read when the weights are made, so a test has to set it before this
    // call; changing it later leaves the weights and the recorded layout as they were.
    m.qntvr = GetQuantsUnshuffled() ? 1 : 0;
    return m;
}

bytes gptj_file(const gptj_weights & m, int32_t vocab_count) {
    file_builder f;
    f.u32(0x67676d6c);
    // The vocabulary is as large as the embedding matrix is tall (k_vocab unless a test cut it).
    const int32_t n_vocab = m.wte.rows;
    for (int32_t v : { n_vocab, k_ctx, k_embd, k_head, (int32_t) m.layers.size(), k_rot }) {
        f.i32(v);
    }
    // The block layout is packed into the thousands: layout 1 with file type 2 is written as 1002.
    // First-generation files carry the bare file type.
    f.i32(m.first_generation ? m.ftype : 1000 * m.qntvr + m.ftype);
    // Normally equal to the count in the header. A test can pass another value to make the two
    // disagree, and the number of token texts below still follows n_vocab.
    f.i32(vocab_count);
    for (int i = 0; i < n_vocab; ++i) {
        f.text(token_text(i));
    }
    f.record("transformer.wte.weight", m.wte);
    f.record("transformer.ln_f.weight", f32_vector(m.ln_f_g));
    f.record("transformer.ln_f.bias", f32_vector(m.ln_f_b));
    f.record("lm_head.weight", m.lmh_g);
    f.record("lm_head.bias", f32_vector(m.lmh_b));
    for (size_t l = 0; l < m.layers.size(); ++l) {
        const auto & L = m.layers[l];
        const std::string p = "transformer.h." + std::to_string(l);
        f.record(p + ".ln_1.weight", f32_vector(L.ln_1_g));
        f.record(p + ".ln_1.bias", f32_vector(L.ln_1_b));
        f.record(p + ".attn.q_proj.weight", L.q);
        f.record(p + ".attn.k_proj.weight", L.k);
        f.record(p + ".attn.v_proj.weight", L.v);
        f.record(p + ".attn.out_proj.weight", L.out);
        f.record(p + ".mlp.fc_in.weight", L.fc);
        f.record(p + ".mlp.fc_in.bias", f32_vector(L.fc_b));
        f.record(p + ".mlp.fc_out.weight", L.proj);
        f.record(p + ".mlp.fc_out.bias", f32_vector(L.proj_b));
    }
    return f.contents();
}

// `ids` must hold at least one token, since the last position is read at the end, and each id must
// be a row of the embedding matrix.
vec gptj_reference_logits(const gptj_weights & m, const std::vector<int32_t> & ids) {
    const int e = k_embd, d = k_embd / k_head, T = (int) ids.size();
    const auto product = [&m](const weight & w, const vec & x) { return m.fc_swapped ? mat_t_vec(w, x) : mat_vec(w, x); };
    std::vector<vec> x(T, vec(e));
    for (int t = 0; t < T; ++t) {
        for (int c = 0; c < e; ++c) {
            x[t][c] = m.wte.at(ids[t], c);
        }
    }
    for (const auto & L : m.layers) {
        std::vector<vec> a(T), q(T), k(T), v(T);
        for (int t = 0; t < T; ++t) {
            a[t] = layer_norm(x[t], L.ln_1_g, &L.ln_1_b);
            q[t] = product(L.q, a[t]);
            k[t] = product(L.k, a[t]);
            v[t] = product(L.v, a[t]);
            // Queries and keys are turned by their position, values are not. All positions are
            // prepared from the layer's input before the next loop starts to change x.
            rotate(q[t], t);
            rotate(k[t], t);
        }
        for (int t = 0; t < T; ++t) {
            const vec o = causal_attention(q, 0, k, 0, v, 0, t, k_head, d);
            const vec attn = product(L.out, o);
            // The feed-forward part reads the same normalised input as the attention, not the
            // attention's result, and both are added to x in one step.
            vec f = product(L.fc, a[t]);
            add_bias(f, L.fc_b);
            for (double & z : f) {
                z = gelu(z);
            }
            vec ff = mat_vec(L.proj, f);
            add_bias(ff, L.proj_b);
            for (int c = 0; c < e; ++c) {
                x[t][c] += attn[c] + ff[c];
            }
        }
    }
    vec logits = mat_vec(m.lmh_g, layer_norm(x[T - 1], m.ln_f_g, &m.ln_f_b));
    add_bias(logits, m.lmh_b);
    return logits;
}

} // namespace gpt_test
