// Helpers of the model-file tests: the committed fixtures and their value formula, a scratch
// directory, and writers of small safetensors, GGUF and zip files.
#pragma once

#include "ggml.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Path of a file under the committed fixtures (tools/fixtures/imagegen/gen_model_files.py).
std::string fixture_path(const std::string & relative);

// The fixtures' element k (flat, slowest dimension first) of the tensor numbered salt.
float fixture_value(int salt, int64_t k);

// A fresh directory, removed with its files at the end of the test.
struct scratch_dir {
    std::string path;
    scratch_dir();
    ~scratch_dir();
    std::string file(const std::string & name) const { return path + "/" + name; }
};

void write_bytes(const std::string & path, const std::string & bytes);
std::string read_bytes(const std::string & path);

// A safetensors file of the given header text and data_bytes zero bytes of data; header_length
// other than -1 is written in place of the text's real length.
std::string safetensors_bytes(const std::string & header, size_t data_bytes, int64_t header_length = -1);

// A safetensors file of the listed tensors (dtype text, shape slowest first), data laid out in list
// order; each tensor's bytes are given, or zero bytes of its size when empty.
struct st_tensor {
    std::string          name;
    std::string          dtype;
    std::vector<int64_t> shape;
    std::string          data;
};
std::string safetensors_of(const std::vector<st_tensor> & tensors);

// A GGUF file of the listed tensors (shape innermost first), zeros of F32 or the given type. Reading
// it parses no JSON (whose value destructor allocates), so every request of a read can be refused in
// turn.
struct gguf_zeros {
    std::string          name;
    std::vector<int64_t> ne;
    ggml_type            type = GGML_TYPE_F32;
};
void write_gguf_zeros(const std::string & path, const std::vector<gguf_zeros> & tensors);

// Every processed tensor of a filled loader loaded into F32 host memory, by processed name (in
// load order in `order` when given). Fails the test when loading fails.
class ModelLoader;
std::map<std::string, std::vector<float>> load_all_f32(ModelLoader & loader, std::vector<std::string> * order = nullptr);

// A zip archive of (name, content) members, stored or deflated.
struct zip_member {
    std::string name;
    std::string content;
};
std::string zip_bytes(const std::vector<zip_member> & members, bool is_deflated);
