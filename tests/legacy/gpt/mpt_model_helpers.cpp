// The tiny MPT test model (see mpt-test-model.h).
#include "mpt-test-model.h"

#include <algorithm>
#include <cmath>

namespace gpt_test {

using namespace mpt_dims;

namespace {

// Norm weights go through here, so they stay 32-bit floats even in files whose matrices are F16 or
// Q4_0.
weight f32_vector(const std::vector<float> & v) {
    return v3_weight(v, (int32_t) v.size(), 0, stored::f32);
}

// Heads 0 to 3 get 2^-2, 2^-4, 2^-6 and 2^-8. Heads 4 and 5 take the odd steps of a sequence twice
// as fine, 2^-1 and 2^-3. The fixed 4 matches k_heads = 6 and has to change if the head count
// reaches eight or drops below four.
double alibi_slope(int head) {
    const int m = 4; // the largest power of two not above six
    return head < m ? std::pow(2.0, -k_bias_max * (head + 1) / m)
                    : std::pow(2.0, -(k_bias_max / 2) * (2 * (head - m) + 1) / m);
}

} // namespace

// All values come from one seeded source, so the order of the draws is part of the model: moving
// or adding a draw changes every weight after it. The storage type is applied only after a draw,
// and matrices are given as input width, then output rows.
mpt_weights make_mpt_weights(stored as, uint32_t seed, float clip) {
    weight_source src(seed);
    const int e = k_model;
    mpt_weights m;
    m.ftype  = as == stored::f32 ? 0 : as == stored::f16 ? 1 : 2;
    m.clip   = clip;
    m.wte    = v3_weight(src.uniform((size_t) k_vocab * e, 0.5f), e, k_vocab, as);
    m.norm_f = src.around(e, 1.0f, 0.2f);
    for (int l = 0; l < k_layers; ++l) {
        mpt_weights::layer L;
        L.norm_1 = src.around(e, 1.0f, 0.2f);
        L.wqkv   = v3_weight(src.uniform((size_t) 3 * e * e, 0.2f), e, 3 * e, as);
        L.out    = v3_weight(src.uniform((size_t) e * e, 0.2f), e, e, as);
        L.norm_2 = src.around(e, 1.0f, 0.2f);
        L.up     = v3_weight(src.uniform((size_t) 4 * e * e, 0.2f), e, 4 * e, as);
        L.down   = v3_weight(src.uniform((size_t) 4 * e * e, 0.1f), 4 * e, e, as);
        m.layers.push_back(L);
    }
    return m;
}

bytes mpt_file(const mpt_weights & m) {
    file_builder f;
    f.u32(0x67676d6c);
    // The layer count is the fourth word after the magic, at byte 4 + 3 * 4 = 16. The
    // reused-record test patches it at that offset, so the order here must stay in step.
    for (int32_t v : { k_model, k_seq, k_heads, (int32_t) m.layers.size(), k_vocab }) {
        f.i32(v);
    }
    f.f32(k_bias_max);
    f.f32(m.clip);
    f.i32(2000 + m.ftype);
    for (int i = 0; i < k_vocab; ++i) {
        f.text(token_text(i));
    }
    f.record("transformer.wte.weight", m.wte);
    f.record("transformer.norm_f.weight", f32_vector(m.norm_f));
    for (size_t l = 0; l < m.layers.size(); ++l) {
        const auto & L = m.layers[l];
        const std::string p = "transformer.blocks." + std::to_string(l);
        f.record(p + ".norm_1.weight", f32_vector(L.norm_1));
        f.record(p + ".attn.Wqkv.weight", L.wqkv);
        f.record(p + ".attn.out_proj.weight", L.out);
        f.record(p + ".norm_2.weight", f32_vector(L.norm_2));
        f.record(p + ".ffn.up_proj.weight", L.up);
        f.record(p + ".ffn.down_proj.weight", L.down);
    }
    return f.contents();
}

// Every position's logits of a causal pass over `ids` from position 0.
std::vector<vec> mpt_reference_logits(const mpt_weights & m, const std::vector<int32_t> & ids) {
    const int e = k_model, d = k_model / k_heads, T = (int) ids.size();
    std::vector<vec> x(T, vec(e));
    for (int t = 0; t < T; ++t) {
        for (int c = 0; c < e; ++c) {
            x[t][c] = m.wte.at(ids[t], c);
        }
    }
    for (const auto & L : m.layers) {
        std::vector<vec> qkv(T);
        for (int t = 0; t < T; ++t) {
            qkv[t] = mat_vec(L.wqkv, layer_norm(x[t], L.norm_1, nullptr));
            // A clip of zero means no clamp. Clamping before the split treats queries, keys and
            // values alike.
            if (m.clip > 0) {
                for (double & z : qkv[t]) {
                    z = std::min<double>(std::max<double>(z, -m.clip), m.clip);
                }
            }
        }
        for (int t = 0; t < T; ++t) {
            // Each row of qkv holds all queries, then all keys, then all values, hence the offsets
            // 0, 96 and 192. Updating x[t] in place is fine because attention reads only qkv,
            // which was filled for every position beforehand.
            const vec o = causal_attention(qkv, 0, qkv, e, qkv, 2 * e, t, k_heads, d,
                                           [](int h, int u) { return alibi_slope(h) * u; });
            const vec attn = mat_vec(L.out, o);
            for (int c = 0; c < e; ++c) {
                x[t][c] += attn[c];
            }
            // The norm reads x[t] after attention was added, so the two residual steps are
            // sequential.
            vec f = mat_vec(L.up, layer_norm(x[t], L.norm_2, nullptr));
            for (double & z : f) {
                z = gelu(z);
            }
            const vec y = mat_vec(L.down, f);
            for (int c = 0; c < e; ++c) {
                x[t][c] += y[c];
            }
        }
    }
    std::vector<vec> logits;
    for (int t = 0; t < T; ++t) {
        // The token embedding serves again as the output matrix, which is why the file has no
        // separate output record.
        logits.push_back(mat_vec(m.wte, layer_norm(x[t], m.norm_f, nullptr)));
    }
    return logits;
}

} // namespace gpt_test
