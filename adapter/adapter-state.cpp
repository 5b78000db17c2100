// Definitions of the adapter's process-wide state (see adapter-state.h), in the order of their
// construction at load; they are destroyed in the reverse order when the library is unloaded.
// The byte-to-character table `special` and the base64 alphabet live with their readers
// (load/rwkv-vocab.cpp, util/base64.h).
#include "adapter-state.h"

FileFormatExtraMeta file_format_meta;

std::vector<std::string> rwkv_vocab;

std::string executable_path;
std::mutex  executable_path_mutex;
std::string lora_filename;
std::string lora_base;
std::string mmproj_filename;

// new_token returns c_str() after its lock ends, and a short text may sit inside the string
// object, so elements must never be relocated.
std::deque<std::string> generated_tokens;
std::deque<std::string> retired_tokens;

grammar_parser::parse_state parsed_grammar;
std::string                 grammar_source;

std::vector<llava_image> request_images;
std::string              image_signature;

std::string model_path;

std::vector<int32_t> last_n_tokens;
// Entry i mirrors cache position i: PurgeMissingTokens shifts both together, or later prefix
// matches would reuse the wrong cells.
std::vector<int32_t> context_tokens;
std::vector<float>   logits;
gpt_vocab            legacy_vocab;
uint64_t             legacy_mem_per_token = 0;
std::vector<int32_t> smart_buffer;

std::vector<std::string> stop_texts;
std::vector<int32_t>     stop_token_ids;
std::vector<std::string> banned_texts;
std::vector<int32_t>     banned_ids;

std::vector<llama_token_data> top_picks;

std::mutex  output_mutex;
std::string stream_output;
// The pointer a poll returns holds only until the next poll overwrites this text.
std::string pending_output;
std::string final_output;

std::vector<logit_bias> logit_biases;

// token_count hands out a pointer into this list, so the next successful count invalidates it.
std::vector<int32_t> token_count_ids;

std::atomic<bool>    generation_finished{ false };
std::atomic<float>   last_eval_time{ 0.0f };
std::atomic<float>   last_process_time{ 0.0f };
std::atomic<int32_t> last_token_count{ 0 };
std::atomic<int32_t> last_seed{ -1 };
std::atomic<int32_t> total_gens{ 0 };
std::atomic<int32_t> total_img_gens{ 0 };
std::atomic<int32_t> last_stop_reason{ STOP_NONE };

// An abort takes the budget in one atomic exchange: with 40 left, this becomes 0 and unused_tokens
// 40.
std::atomic<int32_t> tokens_left{ 0 };
std::atomic<int32_t> unused_tokens{ 0 };
std::atomic<bool>    abort_requested{ false };

std::unique_ptr<gpt_params> adapter_params;
std::atomic<bool>           has_adapter_params{ false };
int32_t    debug_mode        = 0;
FileFormat file_format       = FF_UNKNOWN;
bool       use_smart_context = false;
bool       use_context_shift = false;
int32_t    loaded_context_size = 0;

// Plain pointers: their destruction at unload frees nothing behind them, unlike adapter_params.
llama_model *   gguf_model = nullptr;
llama_context * llama_ctx  = nullptr;
struct llama_v3_context * llama_ctx_v3 = nullptr;
struct llama_v2_context * llama_ctx_v2 = nullptr;
clip_context *  clip_ctx   = nullptr;
clip_image_u8 * clip_img   = nullptr;
// Must be set before cache_legacy_token_texts, which sizes its table from it.
int32_t         n_vocab    = 0;

llama_grammar * grammar              = nullptr;
int32_t         image_placeholder_id = IMAGE_PLACEHOLDER_A;
// ContextFastForward adds matches to the count it is given, so a prefix match must start from 0:
// context 1,2,3 against prompt 1,2,3 gives 2, leaving the last id to evaluate.
int32_t         n_past               = 0;

float adapter_mirostat_mu     = 0.0f;
bool  adapter_mirostat_mu_set = false;
