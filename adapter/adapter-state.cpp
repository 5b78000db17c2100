// Definitions of the adapter's process-wide state (see adapter-state.h), in the order of their
// construction at load; they are destroyed in the reverse order when the library is unloaded.
// The byte-to-character table `special` and the base64 alphabet live with their readers
// (load/rwkv-vocab.cpp, util/base64.h).
#include "adapter-state.h"

FileFormatExtraMeta file_format_meta;

std::vector<std::string> rwkv_vocab;

std::string executable_path;
std::string lora_filename;
std::string lora_base;
std::string mmproj_filename;

std::vector<std::string> generated_tokens;

grammar_parser::parse_state parsed_grammar;
std::string                 grammar_source;

std::vector<llava_image> request_images;
std::string              image_signature;

std::string model_filename;

std::vector<int32_t> last_n_tokens;
std::vector<int32_t> context_tokens;
std::vector<float>   logits;
std::vector<int32_t> smart_buffer;

std::vector<std::string> stop_texts;
std::vector<int32_t>     stop_token_ids;
std::vector<std::string> banned_texts;
std::vector<int32_t>     banned_ids;

std::vector<llama_token_data> top_picks;

std::string stream_output;
std::string pending_output;
std::string final_output;

std::vector<logit_bias> logit_biases;
