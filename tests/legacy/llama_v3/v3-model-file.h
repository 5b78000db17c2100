// What the v3 engine's tests share beside the model-file writer (v3-model-writer.h): files in the
// test's temporary folder, a double-precision forward pass over a file's dequantised weights to
// check evaluation against, small context parameters and self-releasing models and contexts.
#pragma once

#include "v3-model-writer.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace v3_test {

void write_file(const std::string & path, const bytes & data);
std::string temp_path(const std::string & name);

// The forward pass in double over the weights as the engine sees them (dequantised from `tensors`'
// encoded bytes). Returns n_vocab logits per position of `tokens`, position-major, all evaluated
// from position 0; the final hidden states go to `hidden` when given.
std::vector<double> reference_logits(const model_shape & shape, const std::vector<tensor_record> & tensors,
                                     const std::vector<int> & tokens, float rms_eps = 5e-6f,
                                     std::vector<double> * hidden = nullptr, float rope_base = 10000.0f,
                                     float rope_scale = 1.0f);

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
