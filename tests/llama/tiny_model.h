// Tiny GGUF language models for the engine's tests, written with the library's own GGUF writer:
// a few layers of a few values each, every tensor's values derived from its name so a test can
// check what was loaded. tiny_gguf holds metadata and tensor descriptions that a test may edit
// (drop a tensor, change a shape, a type or a key) before writing the file.
#pragma once

#include "ggml.h"
#include "gguf.h"

#include <cstdint>
#include <string>
#include <vector>

struct tiny_tensor {
    std::string          name;
    std::vector<int64_t> ne;
    ggml_type            type = GGML_TYPE_F32;
    bool                 poison = false; // one value is NaN (for the tensor checks)
};

// The value i of a tiny tensor's F32 data; the second form takes tiny_name_hash(name), for loops.
float tiny_value(const std::string & name, int64_t i);
float tiny_value(uint32_t name_hash, int64_t i);
uint32_t tiny_name_hash(const std::string & name);

class tiny_gguf {
public:
    tiny_gguf();
    ~tiny_gguf();
    tiny_gguf(const tiny_gguf &) = delete;
    tiny_gguf & operator=(const tiny_gguf &) = delete;

    gguf_context * meta; // edit freely with gguf_set_val_* / gguf_remove_key

    std::vector<tiny_tensor> tensors;

    void add(const std::string & name, std::vector<int64_t> ne, ggml_type type = GGML_TYPE_F32);
    tiny_tensor * find(const std::string & name);
    void remove(const std::string & name);

    // Writes the file (tensors in list order) and returns its path; removed by the destructor.
    const std::string & write();
    // The same at a path of the caller's choosing (also removed by the destructor).
    const std::string & write_as(const std::string & path);

private:
    std::string path_;
};

struct tiny_llama_config {
    std::string arch     = "llama";
    uint32_t n_vocab     = 16;
    uint32_t n_embd      = 32;
    uint32_t n_head      = 4;
    uint32_t n_head_kv   = 2;
    uint32_t n_layer     = 2;
    uint32_t n_ff        = 64;
    uint32_t n_ctx       = 128;
    uint32_t n_expert    = 0;
    uint32_t n_expert_used = 0;
    bool     per_expert  = false; // experts stored one tensor per expert (older files)
    bool     output      = true;  // an output matrix of its own
    bool     attn_biases = false;
    bool     ffn_biases  = false;
    ggml_type matrix_type = GGML_TYPE_F32;
};

// Metadata of a llama-family model and its vocabulary (SPM, n_vocab tokens), no tensors.
void tiny_llama_metadata(tiny_gguf & g, const tiny_llama_config & s);
// Metadata and every weight tensor of the cfg.
void tiny_llama(tiny_gguf & g, const tiny_llama_config & s);

// Collects the engine's log for the lifetime of the object.
class log_capture {
public:
    log_capture();
    ~log_capture();
    std::string text;
};
