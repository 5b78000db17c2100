// Tiny LLaMA model files for the v3 engine's tests and benchmarks: a "ggjt" v3 (or older) file
// assembled from set hyper-parameters and seeded random weights, byte by byte so a test can damage
// any field. Header-only and free of the test framework, so the benchmarks write the same files.
#pragma once

#include "ggml_v3.h"
#include "llama_v3.h"
#include "quants/quants.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace v3_test {

using bytes = std::vector<uint8_t>;

struct model_shape {
    uint32_t n_vocab = 32;
    uint32_t n_embd  = 32;
    uint32_t n_mult  = 16; // n_ff = 96
    uint32_t n_head  = 4;
    uint32_t n_layer = 2;
    uint32_t n_gqa   = 1;  // key/value heads = n_head / n_gqa (the file holds the narrower wk, wv)
    uint32_t ftype   = LLAMA_V3_FTYPE_ALL_F32;
    uint32_t rot     = 0;  // the header's n_rot when not 0 (else the head size)

    uint32_t n_rot() const { return rot ? rot : n_embd / n_head; }
    uint32_t n_embd_gqa() const { return n_embd / n_gqa; }
    uint32_t n_ff() const { return ((8 * n_embd / 3 + n_mult - 1) / n_mult) * n_mult; }
};

struct tensor_record {
    std::string name;
    std::vector<uint32_t> ne;
    enum ggml_v3_type type;
    std::vector<float> values; // before quantisation
};

// Vocabulary entry i is "t<i>" with score -i, unless a test gives its own.
struct vocab_entry {
    std::string text;
    float score;
};

inline void put_u32(bytes & out, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(uint8_t(v >> (8 * i)));
    }
}

inline void put_f32(bytes & out, float f) {
    uint32_t v;
    memcpy(&v, &f, 4);
    put_u32(out, v);
}

// The weights of a model of that shape: matrices of `matrix_type` (the token embedding too), norms
// in F32, all seeded random values.
inline std::vector<tensor_record> make_weights(const model_shape & s, enum ggml_v3_type matrix_type, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> uni(-1.0f, 1.0f);
    auto matrix = [&](const std::string & name, uint32_t n0, uint32_t n1, float scale) {
        tensor_record t{ name, { n0, n1 }, matrix_type, std::vector<float>((size_t) n0 * n1) };
        for (float & v : t.values) {
            v = scale * uni(rng);
        }
        return t;
    };
    auto norm = [&](const std::string & name, uint32_t n0) {
        tensor_record t{ name, { n0 }, GGML_V3_TYPE_F32, std::vector<float>(n0) };
        for (float & v : t.values) {
            v = 1.0f + 0.25f * uni(rng);
        }
        return t;
    };
    const float w_scale = 1.5f / std::sqrt((float) s.n_embd);
    std::vector<tensor_record> out;
    out.push_back(matrix("tok_embeddings.weight", s.n_embd, s.n_vocab, 1.0f));
    out.push_back(norm("norm.weight", s.n_embd));
    out.push_back(matrix("output.weight", s.n_embd, s.n_vocab, w_scale));
    for (uint32_t il = 0; il < s.n_layer; ++il) {
        const std::string p = "layers." + std::to_string(il);
        out.push_back(norm(p + ".attention_norm.weight", s.n_embd));
        out.push_back(matrix(p + ".attention.wq.weight", s.n_embd, s.n_embd, w_scale));
        out.push_back(matrix(p + ".attention.wk.weight", s.n_embd, s.n_embd_gqa(), w_scale));
        out.push_back(matrix(p + ".attention.wv.weight", s.n_embd, s.n_embd_gqa(), w_scale));
        out.push_back(matrix(p + ".attention.wo.weight", s.n_embd, s.n_embd, w_scale));
        out.push_back(norm(p + ".ffn_norm.weight", s.n_embd));
        out.push_back(matrix(p + ".feed_forward.w1.weight", s.n_embd, s.n_ff(), w_scale));
        out.push_back(matrix(p + ".feed_forward.w2.weight", s.n_ff(), s.n_embd, 1.5f / std::sqrt((float) s.n_ff())));
        out.push_back(matrix(p + ".feed_forward.w3.weight", s.n_embd, s.n_ff(), w_scale));
    }
    return out;
}

inline std::vector<vocab_entry> default_vocab(uint32_t n_vocab) {
    std::vector<vocab_entry> v;
    for (uint32_t i = 0; i < n_vocab; ++i) {
        v.push_back({ "t" + std::to_string(i), -float(i) });
    }
    return v;
}

// The encoded data of one record (F32, F16 or a block format).
inline bytes encode(const tensor_record & t) {
    llama_v3_backend_init(false); // the half-precision tables come with the library's first context
    const size_t n = t.values.size();
    bytes out(n * ggml_v3_type_size(t.type) / ggml_v3_blck_size(t.type));
    std::vector<int64_t> hist(16, 0);
    // Q8_1 has no quantiser of its own here (0 bytes written): its records exist only to be
    // refused, zero-filled.
    ggml_v3_quantize_chunk(t.type, t.values.data(), out.data(), 0, (int) n, hist.data());
    return out;
}

// The whole file: magic and version words as given (version left out for "ggml"), header, vocab,
// records with the 32-byte alignment of "ggjt" files.
inline bytes file_bytes(const model_shape & s, const std::vector<vocab_entry> & vocab,
                        const std::vector<tensor_record> & tensors, uint32_t magic = LLAMA_V3_FILE_MAGIC_GGJT,
                        uint32_t version = 3) {
    bytes out;
    put_u32(out, magic);
    if (magic != LLAMA_V3_FILE_MAGIC_GGML) {
        put_u32(out, version);
    }
    for (uint32_t v : { s.n_vocab, s.n_embd, s.n_mult, s.n_head, s.n_layer, s.n_rot(), s.ftype }) {
        put_u32(out, v);
    }
    for (const vocab_entry & e : vocab) {
        put_u32(out, uint32_t(e.text.size()));
        out.insert(out.end(), e.text.begin(), e.text.end());
        put_f32(out, e.score);
    }
    const bool aligned = magic == LLAMA_V3_FILE_MAGIC_GGJT;
    for (const tensor_record & t : tensors) {
        put_u32(out, uint32_t(t.ne.size()));
        put_u32(out, uint32_t(t.name.size()));
        put_u32(out, uint32_t(t.type));
        for (uint32_t d : t.ne) {
            put_u32(out, d);
        }
        out.insert(out.end(), t.name.begin(), t.name.end());
        while (aligned && out.size() % 32 != 0) {
            out.push_back(0);
        }
        const bytes data = encode(t);
        out.insert(out.end(), data.begin(), data.end());
    }
    return out;
}

} // namespace v3_test
