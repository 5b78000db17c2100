// The metadata print of a model load: format, architecture, vocabulary, hyper-parameters, size
// class, file type, parameter count, size and special tokens, one line each on the log.
#pragma once

#include <cstdint>

struct llama_model;
struct llama_model_loader;

void llm_load_print_meta(llama_model_loader & ml, llama_model & model);

// The "model params" and "model size" lines of the print (T/B/M/K, GiB from 2^30 bytes on).
void llm_print_model_size(int64_t n_elements, uint64_t n_bytes);
