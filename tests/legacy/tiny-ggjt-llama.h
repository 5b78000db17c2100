// A tiny "ggjt" LLaMA file for the older LLaMA engines' fuzz harnesses: one F32 layer of 8
// embeddings and 8 tokens ("a".."h"), every weight 0.01, so the harness needs no fixture on disk.
// The caller gives the magic word and the version its engine reads.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tiny_ggjt {

inline void put_u32(std::vector<uint8_t> & out, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(uint8_t(v >> (8 * i)));
    }
}

inline std::vector<uint8_t> llama_model(uint32_t magic, uint32_t version) {
    const uint32_t e = 8, v = 8, f = 24;
    std::vector<uint8_t> out;
    for (uint32_t w : { magic, version, v, e, 8u /* n_mult */, 2u /* heads */, 1u /* layers */, 4u /* n_rot */,
                        0u /* all F32 */ }) {
        put_u32(out, w);
    }
    for (uint32_t i = 0; i < v; ++i) {
        put_u32(out, 1);
        out.push_back(uint8_t('a' + i));
        put_u32(out, 0); // score 0.0f
    }
    // A record: dimensions, name, F32, then the data on a 32-byte boundary.
    auto tensor = [&](const std::string & name, std::vector<uint32_t> ne) {
        put_u32(out, uint32_t(ne.size()));
        put_u32(out, uint32_t(name.size()));
        put_u32(out, 0);
        size_t n = 1;
        for (uint32_t d : ne) {
            put_u32(out, d);
            n *= d;
        }
        out.insert(out.end(), name.begin(), name.end());
        while (out.size() % 32) {
            out.push_back(0);
        }
        const float w = 0.01f;
        uint32_t bits;
        memcpy(&bits, &w, 4);
        for (size_t i = 0; i < n; ++i) {
            put_u32(out, bits);
        }
    };
    tensor("tok_embeddings.weight", { e, v });
    tensor("norm.weight", { e });
    tensor("output.weight", { e, v });
    tensor("layers.0.attention_norm.weight", { e });
    for (const char * s : { ".attention.wq.weight", ".attention.wk.weight", ".attention.wv.weight",
                            ".attention.wo.weight" }) {
        tensor(std::string("layers.0") + s, { e, e });
    }
    tensor("layers.0.ffn_norm.weight", { e });
    tensor("layers.0.feed_forward.w1.weight", { e, f });
    tensor("layers.0.feed_forward.w2.weight", { f, e });
    tensor("layers.0.feed_forward.w3.weight", { e, f });
    return out;
}

} // namespace tiny_ggjt
