// The tiny GPT-2 test model (see gpt2-test-model.h).
#include "gpt2-test-model.h"

namespace gpt_test {

namespace {

// A row count of 0 makes `file_builder::record` write a single dimension, so norm gains and biases
// go out as [n] and always as F32, whatever type the matrices have.
weight vector_weight(const std::vector<float> & v) {
    weight w = v3_weight(v, (int32_t) v.size(), 0, stored::f32);
    return w;
}

using encoder = weight (*)(const std::vector<float> &, int32_t, int32_t, stored);

// The first generation's matrices: 16-bit, three of them with rows and columns exchanged.
gpt2_weights make_weights(stored as, uint32_t seed, encoder encode, bool first_generation) {
    // One generator feeds every tensor, so the order and size of the draws below fix all values.
    // An added or moved draw changes everything after it, and with it the files the committed fuzz
    // seeds are compared with.
    weight_source src(seed);
    const int e = k_embd;
    gpt2_weights m;
    m.first_generation = first_generation;
    m.ftype   = ftype_of(as);
    // `cols` and `rows` are given in the later orientation. For an exchanged matrix the same
    // numbers are read under swapped dimensions, not transposed: attention becomes 64 rows of 192
    // values instead of 192 rows of 64. The first generation ignores `encode` and `as` here and
    // stores F16.
    const auto matrix = [&](int cols, int rows, float scale, bool exchanged) {
        const std::vector<float> x = src.uniform((size_t) cols * rows, scale);
        if (first_generation) {
            return exchanged ? v1_weight(x, rows, cols, stored::f16) : v1_weight(x, cols, rows, stored::f16);
        }
        return encode(x, cols, rows, as);
    };
    m.ln_f_g  = src.around(e, 1.0f, 0.2f);
    m.ln_f_b  = src.uniform(e, 0.1f);
    m.wte     = matrix(e, k_vocab, 0.5f, false);
    m.wpe     = v3_weight(src.uniform((size_t) k_ctx * e, 0.2f), e, k_ctx, stored::f32);
    // Drawn for the first generation too, although `gpt2_file` leaves it out there, so one seed
    // gives the layers the same numbers in both generations.
    m.lm_head = encode(src.uniform((size_t) k_vocab * e, 0.5f), e, k_vocab, as);
    for (int l = 0; l < k_layer; ++l) {
        gpt2_weights::layer L;
        L.ln_1_g     = src.around(e, 1.0f, 0.2f);
        L.ln_1_b     = src.uniform(e, 0.1f);
        // The 3e = 192 outputs are query, key and value side by side, 64 each.
        L.attn_w     = matrix(e, 3 * e, 0.3f, true);
        L.attn_b     = src.uniform(3 * e, 0.1f);
        L.proj_w     = matrix(e, e, 0.3f, true);
        L.proj_b     = src.uniform(e, 0.1f);
        L.ln_2_g     = src.around(e, 1.0f, 0.2f);
        L.ln_2_b     = src.uniform(e, 0.1f);
        L.fc_w       = matrix(e, 4 * e, 0.3f, true);
        L.fc_b       = src.uniform(4 * e, 0.1f);
        L.mlp_proj_w = matrix(4 * e, e, 0.2f, false);
        L.mlp_proj_b = src.uniform(e, 0.1f);
        m.layers.push_back(L);
    }
    return m;
}

} // namespace

gpt2_weights make_gpt2_weights(stored as, uint32_t seed, bool first_generation) {
    return make_weights(as, seed, v3_weight, first_generation);
}

gpt2_weights make_gpt2_v2_weights(stored as, uint32_t seed) {
    gpt2_weights m = make_weights(as, seed, v2_weight, false);
    // The switch must stand as it did while the weights were encoded, since the header announces
    // this layout: Q5_1 blocks of the newer one get 1000 plus their ftype.
    m.qntvr = GetQuantsUnshuffled() ? 1 : 0;
    return m;
}

bytes gpt2_file(const gpt2_weights & m, const file_options & opt) {
    file_builder f;
    f.u32(0x67676d6c);
    // The layer count comes from the weights, so a model cut to one block still gets a matching
    // header. Each word takes four bytes after the magic, which puts the width at byte 12, where a
    // damage case overwrites it.
    for (int32_t v : { k_vocab, k_ctx, k_embd, k_head, (int32_t) m.layers.size() }) {
        f.i32(v);
    }
    // The first generation stores its f16 word as is.
    f.i32(opt.ftype_word >= 0 ? opt.ftype_word : m.first_generation ? 1 : 1000 * m.qntvr + m.ftype);
    // Only this count follows the option; the loop still writes k_vocab tokens, so another value
    // makes the file contradict its own header.
    f.i32(opt.vocab_count);
    for (int i = 0; i < k_vocab; ++i) {
        f.text(i == k_vocab - 1 ? opt.last_token : token_text(i));
    }
    f.record("model/ln_f/g", vector_weight(m.ln_f_g));
    f.record("model/ln_f/b", vector_weight(m.ln_f_b));
    f.record("model/wte", m.wte);
    f.record("model/wpe", m.wpe);
    if (opt.with_lm_head && !m.first_generation) {
        f.record("model/lm_head", m.lm_head);
    }
    // The blocks come after the shared tensors, and the last block's projection bias ends the
    // file. Tests that cut the tail or expect the first refused record in layer 0 depend on this
    // order.
    for (size_t l = 0; l < m.layers.size(); ++l) {
        const auto & L = m.layers[l];
        const std::string p = "model/h" + std::to_string(l);
        f.record(p + "/ln_1/g", vector_weight(L.ln_1_g));
        f.record(p + "/ln_1/b", vector_weight(L.ln_1_b));
        f.record(p + "/ln_2/g", vector_weight(L.ln_2_g));
        f.record(p + "/ln_2/b", vector_weight(L.ln_2_b));
        f.record(p + "/attn/c_attn/w", L.attn_w);
        f.record(p + "/attn/c_attn/b", vector_weight(L.attn_b));
        f.record(p + "/attn/c_proj/w", L.proj_w);
        f.record(p + "/attn/c_proj/b", vector_weight(L.proj_b));
        f.record(p + "/mlp/c_fc/w", L.fc_w);
        f.record(p + "/mlp/c_fc/b", vector_weight(L.fc_b));
        f.record(p + "/mlp/c_proj/w", L.mlp_proj_w);
        f.record(p + "/mlp/c_proj/b", vector_weight(L.mlp_proj_b));
    }
    return f.contents();
}

// The last position's logits of a causal pass over all of `ids` from position 0.
vec gpt2_reference_logits(const gpt2_weights & m, const std::vector<int32_t> & ids, bool tied_output) {
    // The exchanged matrices of the first generation multiply as their transposes.
    const auto product = [&m](const weight & w, const vec & x) {
        return m.first_generation ? mat_t_vec(w, x) : mat_vec(w, x);
    };
    // `ids` must hold 1 to k_ctx tokens: the position table has 16 rows, and the last token is
    // read at T - 1.
    const int e = k_embd, d = k_embd / k_head, T = (int) ids.size();
    std::vector<vec> x(T, vec(e));
    for (int t = 0; t < T; ++t) {
        for (int c = 0; c < e; ++c) {
            x[t][c] = m.wte.at(ids[t], c) + m.wpe.at(t, c);
        }
    }
    for (const auto & L : m.layers) {
        std::vector<vec> qkv(T);
        for (int t = 0; t < T; ++t) {
            qkv[t] = product(L.attn_w, layer_norm(x[t], L.ln_1_g, &L.ln_1_b));
            add_bias(qkv[t], L.attn_b);
        }
        for (int t = 0; t < T; ++t) {
            // Queries start at 0, keys at 64 and values at 128 of each token's 192 outputs.
            const vec o = causal_attention(qkv, 0, qkv, e, qkv, 2 * e, t, k_head, d);
            vec a = product(L.proj_w, o);
            add_bias(a, L.proj_b);
            // `a` becomes the layer's input plus its attention output; the second residual below
            // therefore adds `a`, not `x[t]`.
            for (int c = 0; c < e; ++c) {
                a[c] += x[t][c];
            }
            vec f = product(L.fc_w, layer_norm(a, L.ln_2_g, &L.ln_2_b));
            add_bias(f, L.fc_b);
            for (double & v : f) {
                v = gelu(v);
            }
            // This matrix has the same orientation in both generations, so it bypasses `product`.
            vec y = mat_vec(L.mlp_proj_w, f);
            add_bias(y, L.mlp_proj_b);
            for (int c = 0; c < e; ++c) {
                x[t][c] = y[c] + a[c];
            }
        }
    }
    const vec last = layer_norm(x[T - 1], m.ln_f_g, &m.ln_f_b);
    return mat_vec(tied_output || m.first_generation ? m.wte : m.lm_head, last);
}

} // namespace gpt_test
