// Tiny GGUF model files for the loader tests, written with the library's own GGUF writer into a
// scratch directory that is removed afterwards. Tensor bytes are (position mod 251) so a wrong
// offset shows up as wrong bytes.
#pragma once

#include "gguf.h"
#include "ggml.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace llama_test {

// A scratch directory, removed with everything in it.
class scratch_dir {
public:
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir & operator=(const scratch_dir &) = delete;

    std::string path(const std::string & name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
};

// Sets (or, given nullptr, removes) an environment variable for one scope and puts back what the
// process had, so a test neither depends on the caller's environment nor leaves its own behind.
class scoped_env {
public:
    scoped_env(const char * name, const char * value);
    ~scoped_env();
    scoped_env(const scoped_env &) = delete;
    scoped_env & operator=(const scoped_env &) = delete;

private:
    std::string                name_;
    std::optional<std::string> saved_;
};

// One GGUF file being assembled: metadata through gguf_set_* on meta(), tensors with data.
class gguf_file_builder {
public:
    gguf_file_builder();
    ~gguf_file_builder();
    gguf_file_builder(const gguf_file_builder &) = delete;
    gguf_file_builder & operator=(const gguf_file_builder &) = delete;

    gguf_context * meta() { return meta_; }

    // A tensor of shape {ne0, ne1} whose bytes are (seed + position) mod 251.
    ggml_tensor * add_tensor(const std::string & name, ggml_type type, int64_t ne0, int64_t ne1 = 1, int seed = 0);

    // Writes the file; fails the test (via ADD_FAILURE) when writing fails.
    void write(const std::string & path) const;

private:
    gguf_context * meta_;
    ggml_context * tensors_;
};

// The byte pattern add_tensor fills a tensor with.
std::vector<uint8_t> tensor_pattern(size_t nbytes, int seed);

// A small llama model file: architecture "llama", a name, a context length and `n_tensors`
// F32 tensors named token_embd.weight, blk.0.attn_q.weight, blk.1.attn_q.weight, ...
void write_small_model(const std::string & path, int n_tensors = 3);

// Cuts a file to `size` bytes.
void truncate_file(const std::string & path, size_t size);

size_t file_size(const std::string & path);

} // namespace llama_test
