// What the state tests share: the reference model loaded once per test, blobs saved through the
// exported functions, token steps whose logits are kept, files in a private folder, and the field
// offsets of a saved blob (for the tests that damage one field at a time).
#pragma once

#include "runtime_fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace state_test {

using namespace runtime_test;

std::vector<uint8_t> save_state(llama_context * ctx);
std::vector<uint8_t> save_seq(llama_context * ctx, llama_seq_id seq_id);

// Decodes tokens one at a time in sequence seq from position pos0; the logits row after each.
std::vector<std::vector<float>> step(llama_context * ctx, const std::vector<llama_token> & tokens, llama_pos pos0,
                                     llama_seq_id seq = 0);

// A prompt decoded in one batch, every token an output, in sequence seq.
void decode_prompt(llama_context * ctx, const std::vector<llama_token> & tokens, llama_pos pos0 = 0,
                   llama_seq_id seq = 0);

std::vector<uint8_t> read_file(const std::string & path);
void write_file(const std::string & path, const std::vector<uint8_t> & bytes);

// A private folder, removed with what it holds.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    std::string path(const std::string & name) const { return dir_ + "/" + name; }
    std::vector<std::string> entries() const;

private:
    std::string dir_;
};

// Offsets of a blob's fields, read from the blob itself.
struct blob_layout {
    size_t rng_size = 0;   // u64, then the text
    size_t n_outputs = 0;  // u64, then i32 per row
    size_t logits_size = 0;
    size_t embd_size = 0;
    size_t kv_buf_size = 0;
    size_t kv_head = 0, kv_size = 0, kv_used = 0, v_trans = 0;
    size_t kv_data = 0;
    size_t cells = 0;      // the first cell record
};
blob_layout layout_of(const std::vector<uint8_t> & blob);

template <typename T> void put(std::vector<uint8_t> & bytes, size_t offset, T value) {
    memcpy(bytes.data() + offset, &value, sizeof(value));
}
template <typename T> T get(const std::vector<uint8_t> & bytes, size_t offset) {
    T value;
    memcpy(&value, bytes.data() + offset, sizeof(value));
    return value;
}

// Every cell's position and sequences, for comparing caches.
std::vector<std::pair<llama_pos, std::vector<llama_seq_id>>> cells_of(const llama_context * ctx);
// The bytes of every K and V tensor of the cache.
std::vector<uint8_t> cache_bytes(const llama_context * ctx);
// Appends n bytes of a tensor from offset to out, read straight from the backend.
void append_tensor_bytes(const ggml_tensor * t, size_t offset, size_t n, std::vector<uint8_t> & out);

// The reference model in a file and loaded; contexts from small_params() with the test's cache
// options.
class StateModel : public testing::Test {
protected:
    void SetUp() override;

    context_ptr context(bool flash_attn = false, ggml_type type_k = GGML_TYPE_F16, uint32_t n_ctx = 64,
                        uint32_t n_seq_max = 1);

    std::vector<llama_token> tokens(size_t n, uint32_t seed = 7) const {
        return prompt_tokens(n, llama_n_vocab(model_.get()), seed);
    }

    tiny_gguf   g_;
    std::string path_;
    model_ptr   model_{ nullptr, llama_free_model };
};

} // namespace state_test
