// What the text API's tests share: tiny model files written once per test program, load and
// request records with quiet, deterministic defaults, and the engine state a test may inspect.
#pragma once

#include "qlfn-text.h"
#include "tiny-text-models.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace text_api_test {

// A model file kept for the whole test program (written on first use).
const std::string & fixed_logit_model_path();   // tiny_fixed_default_logits()
const std::string & text_model_path();          // tiny_text_model() with the default settings

// A fixed-logit model of other logits, written for the caller and removed with the returned object.
std::unique_ptr<tiny_gguf> write_fixed_logit_model(const std::vector<float> & logits, uint32_t n_ctx = 512);

// 2 threads, context 512, memory-mapped, quiet.
load_model_inputs load_inputs(const std::string & model_file);

// A load with both output streams captured: the loaders print their progress, retries and refusals.
struct captured_load {
    bool        loaded;
    std::string out;
    std::string err;
};
captured_load load_captured(const load_model_inputs & in);

// The standard base64 form in which request records carry images and audio.
std::string base64(const std::string & bytes);

// A small PNG image of w x h pixels with a fixed pattern.
std::string png_image(int w, int h);

// The vocabulary of the tiny older LLaMA files: ids 0-2 control tokens (no text), 3-28 the
// letters, 29 a space, then the merges "ab" and "bc".
std::vector<std::pair<std::string, float>> letter_vocab();

// Seed 42, budget 8, greedy (top-k 1) in the default sampler order, no penalties, quiet.
generation_inputs request(const char * prompt, int32_t budget = 8);

// Loads the file (asserting success) unless it is already the loaded model with these options.
// Its failures are fatal to the helper only: call it in ASSERT_NO_FATAL_FAILURE.
void ensure_loaded(const std::string & model_file, int32_t context = 512, bool context_shift = false);

struct result {
    int32_t     status;
    int32_t     stop_reason;
    std::string text;
    int32_t     count; // get_last_token_count
};
result run(const generation_inputs & in);

// Tokens the engine evaluated so far (prompt and single-token evaluations).
int64_t evaluated_tokens();

// What a death test's child does when it is forked rather than started afresh: it exits
// normally, destroying its copies of the program's objects and running its exit handlers. The
// leak check is off in the child, since fork copies only the forking thread and the other
// threads' records would count as leaks.
void fork_a_child_that_exits();

} // namespace text_api_test
