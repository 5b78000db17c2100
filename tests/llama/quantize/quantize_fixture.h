// Helpers of the quantiser tests: a GGUF file read back with its data, the single-precision
// values a tiny model's tensor was written from (as its stored type rounded them), and
// importance data for every weight matrix of a tiny model.
#pragma once

#include "tiny-model.h"

#include "gguf.h"

#include <string>
#include <unordered_map>
#include <vector>

namespace quantize_test {

// A tiny llama model of 2 layers, 4 heads (2 for keys and values) and n_ff 256.
tiny_llama_config tiny_config(uint32_t n_embd, ggml_type matrix_type = GGML_TYPE_F32);

// A GGUF file's metadata and tensors with their data; ok() is false when the reader refused it.
class gguf_read {
public:
    explicit gguf_read(const std::string & path);
    ~gguf_read();
    gguf_read(const gguf_read &) = delete;
    gguf_read & operator=(const gguf_read &) = delete;

    bool ok() const { return meta_ != nullptr; }
    gguf_context * meta() const { return meta_; }
    ggml_tensor * tensor(const std::string & name) const;
    // Value of a u32 key, or -1 when absent or of another type.
    int64_t u32(const char * key) const;

private:
    gguf_context * meta_ = nullptr;
    ggml_context * ctx_  = nullptr;
};

// The F32 values tiny_gguf wrote a tensor from, after rounding through `stored` (F32 or F16).
std::vector<float> tiny_values(const tiny_tensor & t, ggml_type stored);

using imatrix_map = std::unordered_map<std::string, std::vector<float>>;

// One positive weight per column (ne[0] x ne[2] values) for every tensor of two or more dimensions.
imatrix_map tiny_imatrix(const tiny_gguf & g);

// Whether a file exists at path.
bool exists(const std::string & path);

// Names in dir that start with prefix (leftover temporary files of an output).
std::vector<std::string> files_starting_with(const std::string & dir, const std::string & prefix);

} // namespace quantize_test
