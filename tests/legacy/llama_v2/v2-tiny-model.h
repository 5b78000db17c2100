// Tiny complete llama_v2 models for the engine's tests: every weight of a small shape, encoded in one
// type with the v2 library's own routines (of the block layout now selected), with the values the
// engine will see kept beside the bytes.
#pragma once

#include "ggml_v2-impl.h"
#include "llama-v2-util.h"
#include "v2-model-file.h"

#include <random>

namespace v2_test {

struct shape {
    uint32_t n_vocab = 24, n_embd = 32, n_mult = 32, n_head = 4, n_layer = 2;
    uint32_t n_ff() const { return ((8 * n_embd / 3 + n_mult - 1) / n_mult) * n_mult; } // 96
    uint32_t head() const { return n_embd / n_head; }
};

struct weight {
    std::string name;
    std::vector<uint32_t> ne;
    std::vector<float> values; // as the engine sees them (after the round trip through the type)
    bytes data;
    uint32_t type;
};

// Encodes `values` as `type` with the v2 library's own row quantiser (of the layout now selected) and
// keeps the decoded values for the reference.
inline weight make_weight(const std::string & name, std::vector<uint32_t> ne, uint32_t type, std::mt19937 & rng,
                   float scale) {
    weight w{ name, ne, {}, {}, type };
    size_t n = 1;
    for (uint32_t d : ne) {
        n *= d;
    }
    std::uniform_real_distribution<float> dist(-scale, scale);
    std::vector<float> v(n);
    for (float & x : v) {
        x = dist(rng);
    }
    if (type == GGML_V2_TYPE_F32) {
        w.values = v;
        w.data = f32_bytes(v);
    } else if (type == GGML_V2_TYPE_F16) {
        w.data.resize(n * 2);
        for (size_t i = 0; i < n; ++i) {
            const ggml_v2_fp16_t h = ggml_v2_fp32_to_fp16(v[i]);
            memcpy(&w.data[2 * i], &h, 2);
            w.values.push_back(ggml_v2_fp16_to_fp32(h));
        }
    } else {
        const ggml_v2_quantize_fns fns = ggml_v2_get_quantize_fns((ggml_v2_type) type);
        w.data.resize(llama_v2_calc_tensor_size(ne, (ggml_v2_type) type));
        fns.quantize_row_q_reference(v.data(), w.data.data(), (int) n);
        w.values.resize(n);
        fns.dequantize_row_q(w.data.data(), w.values.data(), (int) n);
    }
    return w;
}

// Matrices (the token embedding and output too) of `matrix_type`, norms in F32 near 1.
inline std::vector<weight> make_weights(const shape & s, uint32_t matrix_type, uint32_t seed) {
    // the library's half-precision tables are filled by its first context
    ggml_v2_free(ggml_v2_init({ 1024, nullptr, false }));
    std::mt19937 rng(seed);
    const uint32_t e = s.n_embd, f = s.n_ff(), v = s.n_vocab;
    std::vector<weight> ws;
    auto norm = [&](const std::string & name) {
        weight w = make_weight(name, { e }, GGML_V2_TYPE_F32, rng, 0.2f);
        for (float & x : w.values) {
            x += 1.0f;
        }
        w.data = f32_bytes(w.values);
        ws.push_back(w);
    };
    ws.push_back(make_weight("tok_embeddings.weight", { e, v }, matrix_type, rng, 1.0f));
    norm("norm.weight");
    ws.push_back(make_weight("output.weight", { e, v }, matrix_type, rng, 0.3f));
    for (uint32_t il = 0; il < s.n_layer; ++il) {
        const std::string p = "layers." + std::to_string(il);
        norm(p + ".attention_norm.weight");
        for (const char * m : { ".attention.wq.weight", ".attention.wk.weight", ".attention.wv.weight",
                                ".attention.wo.weight" }) {
            ws.push_back(make_weight(p + m, { e, e }, matrix_type, rng, 0.3f));
        }
        norm(p + ".ffn_norm.weight");
        ws.push_back(make_weight(p + ".feed_forward.w1.weight", { e, f }, matrix_type, rng, 0.3f));
        ws.push_back(make_weight(p + ".feed_forward.w2.weight", { f, e }, matrix_type, rng, 0.3f));
        ws.push_back(make_weight(p + ".feed_forward.w3.weight", { e, f }, matrix_type, rng, 0.3f));
    }
    return ws;
}

inline bytes model_file(const shape & s, const std::vector<weight> & ws, uint32_t magic, uint32_t version, uint32_t ftype) {
    file_writer w;
    w.header(magic, version, s.n_vocab, s.n_embd, s.n_mult, s.n_head, s.n_layer, s.head(), ftype);
    for (uint32_t i = 0; i < s.n_vocab; ++i) {
        w.token("w" + std::to_string(i), magic != LLAMA_V2_FILE_MAGIC_GGML, -float(i));
    }
    for (const weight & t : ws) {
        w.tensor(t.name, t.ne, t.type, t.data);
    }
    return w.out;
}

} // namespace v2_test
