// Tiny LLaMA model files for the v3 engine's tests: a "ggjt" v3 (or older) file assembled from set
// hyper-parameters and seeded random weights, byte by byte so a test can damage any field; and a
// double-precision forward pass over the file's dequantised weights to check evaluation against.
#pragma once

#include "ggml_v3.h"
#include "llama_v3.h"

#include <cstdint>
#include <map>
#include <memory>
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

// The weights of a model of that shape: matrices of `matrix_type` (the token embedding too), norms
// in F32, all seeded random values.
std::vector<tensor_record> make_weights(const model_shape & shape, enum ggml_v3_type matrix_type, uint32_t seed);

// Vocabulary entry i is "t<i>" with score -i, unless a test gives its own.
struct vocab_entry {
    std::string text;
    float score;
};
std::vector<vocab_entry> default_vocab(uint32_t n_vocab);

// The whole file: magic and version words as given (version left out for "ggml"), header, vocab,
// records with the 32-byte alignment of "ggjt" files.
bytes file_bytes(const model_shape & shape, const std::vector<vocab_entry> & vocab,
                 const std::vector<tensor_record> & tensors, uint32_t magic = LLAMA_V3_FILE_MAGIC_GGJT,
                 uint32_t version = 3);

// The encoded data of one record (F32, F16 or a block format).
bytes encode(const tensor_record & t);

void write_file(const std::string & path, const bytes & data);
std::string temp_path(const std::string & name);

// The forward pass in double over the weights as the engine sees them (dequantised from `tensors`'
// encoded bytes). Returns n_vocab logits per position of `tokens`, position-major, all evaluated
// from position 0; the final hidden states go to `hidden` when given.
std::vector<double> reference_logits(const model_shape & shape, const std::vector<tensor_record> & tensors,
                                     const std::vector<int> & tokens, float rms_eps = 5e-6f,
                                     std::vector<double> * hidden = nullptr);

// Parameters of a small context: no mapping of the test file required, a fixed seed.
llama_v3_context_params small_params(int n_ctx = 64);

// Models and contexts that release themselves.
struct model_deleter {
    void operator()(llama_v3_model * m) const { llama_v3_free_model(m); }
};
using model_ptr = std::unique_ptr<llama_v3_model, model_deleter>;
struct context_deleter {
    void operator()(llama_v3_context * c) const { llama_v3_free(c); }
};
using context_ptr = std::unique_ptr<llama_v3_context, context_deleter>;

} // namespace v3_test
