// Process-wide state of the text adapter: one text model per process, so what the loader learns
// about it and what a request leaves behind lives here for every later call. All of it is written
// on the caller's thread by the load and generate entries (the output strings also under
// output_mutex) and read by the loaders, the generation loop and the polling calls.
//
// Every object is defined in adapter-state.cpp in one translation unit, in the order the library
// builds them at load, so each holds its start-up value (empty, or the constant given here)
// before the first exported call; none is read by a load-time initialiser.
#pragma once

#include "load/file-format.h"

#include "grammar/grammar-parser.h"
#include "llama.h"

#include <cstdint>
#include <string>
#include <vector>

// One image of a request: its base64 text, the context positions its embedding takes (0 until
// embedded) and the embedding's floats (null until embedded; released with free()).
struct llava_image {
    std::string base64_text;
    int32_t     position_count = 0;
    float *     embedding      = nullptr;
};

// A request's bias for one token: added to that token's logit.
struct logit_bias {
    int32_t token_id;
    float   bias;
};

// Filled in place by each identification and never reset (the loader relies on it:
// a field an identification does not write keeps the earlier value).
extern FileFormatExtraMeta file_format_meta;

// Token texts of an RWKV model, index = token id. Both vocabulary readers append to it.
extern std::vector<std::string> rwkv_vocab;

// The program's directory, ending in a separator; the RWKV vocabulary files are read from it.
extern std::string executable_path;
// Files named by the load request: LoRA adapter, its base model, multimodal projector.
extern std::string lora_filename;
extern std::string lora_base;
extern std::string mmproj_filename;

// Texts of the tokens streamed in the current request.
extern std::vector<std::string> generated_tokens;

// The active grammar text's parse and that text.
extern grammar_parser::parse_state parsed_grammar;
extern std::string                 grammar_source;

// The request's images, and their base64 texts joined (a change invalidates the reused context).
extern std::vector<llava_image> request_images;
extern std::string              image_signature;

extern std::string model_filename;

// The repetition window, the ids the engine context holds, and the logits of the last legacy
// or RWKV evaluation.
extern std::vector<int32_t> last_n_tokens;
extern std::vector<int32_t> context_tokens;
extern std::vector<float>   logits;
// The buffered second half of a prompt kept by smart-context reuse.
extern std::vector<int32_t> smart_buffer;

// The request's stop texts and banned texts (non-empty ones), the control-token stops and every
// id whose text holds a banned text.
extern std::vector<std::string> stop_texts;
extern std::vector<int32_t>     stop_token_ids;
extern std::vector<std::string> banned_texts;
extern std::vector<int32_t>     banned_ids;

// Candidates of the last sampled token, for the debug print.
extern std::vector<llama_token_data> top_picks;

// Guarded by output_mutex: the text generated so far, the copy handed to a polling caller, and
// the whole text of the last completed request.
extern std::string stream_output;
extern std::string pending_output;
extern std::string final_output;

extern std::vector<logit_bias> logit_biases;
