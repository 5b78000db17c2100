// Tiny older-format LLaMA files for the llama_v2 engine's tests, written field by field so a test can
// give any version, any record or any damage.
#pragma once

#include "llama_v2.h"
#include "scratch-owner.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace v2_test {

using bytes = std::vector<uint8_t>;

struct file_writer {
    bytes out;
    bool aligned = false; // "ggjt": tensor data starts on a multiple of 32

    void u32(uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            out.push_back(uint8_t(v >> (8 * i)));
        }
    }
    void f32(float v) {
        uint32_t u;
        memcpy(&u, &v, 4);
        u32(u);
    }
    void text(const std::string & s) { out.insert(out.end(), s.begin(), s.end()); }

    // magic, version word (not for "ggml"), the seven header words
    void header(uint32_t magic, uint32_t version, uint32_t n_vocab, uint32_t n_embd, uint32_t n_mult, uint32_t n_head,
                uint32_t n_layer, uint32_t n_rot, uint32_t ftype) {
        u32(magic);
        if (magic != LLAMA_V2_FILE_MAGIC_GGML) {
            u32(version);
        }
        for (uint32_t w : { n_vocab, n_embd, n_mult, n_head, n_layer, n_rot, ftype }) {
            u32(w);
        }
        aligned = magic == LLAMA_V2_FILE_MAGIC_GGJT;
    }
    void token(const std::string & s, bool with_score, float score) {
        u32(uint32_t(s.size()));
        text(s);
        if (with_score) {
            f32(score);
        }
    }
    // One record; data given as bytes (already encoded).
    void tensor(const std::string & name, const std::vector<uint32_t> & ne, uint32_t type, const bytes & data) {
        u32(uint32_t(ne.size()));
        u32(uint32_t(name.size()));
        u32(type);
        for (uint32_t d : ne) {
            u32(d);
        }
        text(name);
        if (aligned) {
            while (out.size() % 32) {
                out.push_back(0);
            }
        }
        out.insert(out.end(), data.begin(), data.end());
    }
};

inline bytes f32_bytes(const std::vector<float> & v) {
    bytes b(v.size() * 4);
    if (!b.empty()) { // an empty vector's data may be null
        memcpy(b.data(), v.data(), b.size());
    }
    return b;
}

inline std::string temp_path(const std::string & name) {
    return std::string(testing::TempDir()) + "llama-v2-" + std::to_string(scratch_owner_pid()) + "-" + name;
}

inline void write_file(const std::string & path, const bytes & data) {
    FILE * f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(data.data(), 1, data.size(), f), data.size());
    fclose(f);
}

} // namespace v2_test
