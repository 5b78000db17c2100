// What the architecture tests share: a tiny model of any architecture written and loaded, a
// context for it, and the rows a decode leaves (logits, or embeddings for the encoders).
#pragma once

#include "../runtime/runtime_fixture.h"
#include "tiny-arch-model.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace arch_test {

// The written file (removed with it), the loaded model and the log of both.
struct loaded_model {
    tiny_gguf                 file;
    log_capture               log;
    runtime_test::model_ptr   model{ nullptr, llama_free_model };
};

// The tiny configuration of arch, with a table row's changes where it has some.
tiny_arch_config config_for(const std::string & arch, const std::function<void(tiny_arch_config &)> & change);

// Writes the configuration's model (edit may change the file first) and loads it.
std::unique_ptr<loaded_model> load(const tiny_arch_config & cfg, const std::function<void(tiny_gguf &)> & edit = nullptr);

bool is_encoder(const std::string & arch);

// A context of n_ctx cells for n_seq sequences; encoders get their embeddings.
llama_context_params params_for(const std::string & arch, uint32_t n_ctx = 128, uint32_t n_seq = 1);

// Every output row of the last decode, batch positions 0 to n - 1: logits, or per-token embeddings.
std::vector<std::vector<float>> output_rows(llama_context * ctx, int32_t n, bool embeddings);

// The largest |a - b| over rows and the largest |b|.
double worst_diff(const std::vector<std::vector<float>> & a, const std::vector<std::vector<float>> & b, double * scale);

bool all_finite(const std::vector<std::vector<float>> & rows);

} // namespace arch_test
