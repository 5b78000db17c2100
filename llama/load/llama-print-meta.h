// The metadata print of a model load: format, architecture, vocabulary, hyper-parameters, size
// class, file type, parameter count, size and special tokens, one line each on the log.
#pragma once

struct llama_model;
struct llama_model_loader;

void llm_load_print_meta(llama_model_loader & ml, llama_model & model);
