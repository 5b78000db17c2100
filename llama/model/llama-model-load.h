// Steps of the model load that other readers of a model file (the quantiser) share.
#pragma once

struct llama_model;
struct llama_model_loader;

// Sets model.arch from the file; fails with "unknown model architecture: '%s'".
void llm_read_arch(llama_model_loader & ml, llama_model & model);
