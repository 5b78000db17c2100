// Engine set-up from the general parameter record: the model and context parameters it asks for,
// and one call that loads the model, makes its context, applies the LoRA adapters, bans the
// end-of-sequence token when asked and runs a warm-up decode. The text-generation adapter sets up
// its engine itself; these serve other front ends. There is no downloader: the two download
// entries refuse.
#pragma once

#include "params/gpt-params.h"

#include "llama.h"

#include <string>
#include <tuple>

// The pointers in the result refer into params, which must outlive the load.
struct llama_model_params   llama_model_params_from_gpt_params(const gpt_params & params);
// Throws std::runtime_error("Invalid cache type: <name>") for a cache type it does not know.
struct llama_context_params llama_context_params_from_gpt_params(const gpt_params & params);

// The element type named by a cache type text ("f32", "f16", "q8_0", "q4_0", "q4_1", "iq4_nl",
// "q5_0", "q5_1"); throws std::runtime_error("Invalid cache type: <name>") for any other.
enum ggml_type cache_type_from_name(const std::string & name);

// Always null: this library cannot download models.
struct llama_model * llama_load_model_from_url(const char * model_url, const char * path_model,
                                               const struct llama_model_params & params);
struct llama_model * llama_load_model_from_hf(const char * repo, const char * file, const char * path_model,
                                              const struct llama_model_params & params);

// (model, context), both null after any failure (the model freed, one message on standard
// error); an unknown cache type name throws as above, with the model freed too. Writes the
// control-vector layer range it used and, with ignore_eos, the end-of-sequence bias back into
// params. The caller frees both.
std::tuple<struct llama_model *, struct llama_context *> llama_init_from_gpt_params(gpt_params & params);
