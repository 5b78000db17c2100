// The request set-up: stop texts and control-token stops, banned tokens, logit biases, images,
// the sampler settings in the adapter's parameter record, the grammar, the seed, and the prompt
// ids with memory and image positions, cut to fit the context.
#include "generate/request.h"

#include "adapter-state.h"
#include "format/by-file-format.h"
#include "load/load-model.h"
#include "util/base64.h"

#include "grammar/llama-grammar.h"

#include "clip.h"
#include "llava.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <exception>

namespace {

const std::vector<int32_t> k_default_sampler_order = { SAMPLER_REP_PEN, SAMPLER_TOP_K, SAMPLER_TOP_A, SAMPLER_TFS,
                                                       SAMPLER_TYP,     SAMPLER_TOP_P, SAMPLER_TEMP };

void collect_stop_texts(const generation_inputs & inputs) {
    stop_texts.clear();
    stop_token_ids.clear();
    for (const char * entry : inputs.stop_texts) {
        const std::string text = record_text(entry);
        if (text.empty()) {
            continue;
        }
        stop_texts.push_back(text);
        std::vector<int32_t> ids;
        tokenize_by_file_format(text, ids, file_format, false);
        if (ids.size() == 1 && token_to_text_by_file_format(ids[0], file_format, false).empty()) {
            stop_token_ids.push_back(ids[0]);
        }
    }
}

void collect_banned_ids(const generation_inputs & inputs) {
    banned_texts.clear();
    banned_ids.clear();
    for (const char * entry : inputs.banned_texts) {
        const std::string text = record_text(entry);
        if (!text.empty()) {
            banned_texts.push_back(text);
        }
    }
    if (banned_texts.empty()) {
        return;
    }
    if (debug_mode == 1) {
        printf("\nBanning %zu token sequences...", banned_texts.size());
    }
    for (int32_t id = 0; id < n_vocab; ++id) {
        const std::string text = token_to_text_by_file_format(id, file_format, true);
        for (const std::string & banned : banned_texts) {
            if (text.find(banned) != std::string::npos) {
                banned_ids.push_back(id);
                break;
            }
        }
    }
    if (debug_mode == 1) {
        printf("\nBanned a total of %zu tokens.\n", banned_ids.size());
    }
}

void collect_logit_biases(const generation_inputs & inputs) {
    logit_biases.clear();
    for (const logit_bias & lb : inputs.logit_biases) {
        // A NaN bias would turn that token's logit, and every probability after the soft-max, into NaN.
        if (lb.token_id >= 0 && lb.token_id < n_vocab && lb.bias != 0.0f && !std::isnan(lb.bias)) {
            logit_biases.push_back(lb);
        }
    }
}

void collect_images(const generation_inputs & inputs) {
    request_images.clear();
    std::string signature;
    for (const char * entry : inputs.images) {
        std::string text = record_text(entry);
        if (text.empty()) {
            continue;
        }
        signature += text;
        request_images.push_back({ std::move(text), 0, nullptr });
    }
    if (signature != image_signature) {
        image_signature = signature;
        image_placeholder_id = image_placeholder_id == IMAGE_PLACEHOLDER_A ? IMAGE_PLACEHOLDER_B : IMAGE_PLACEHOLDER_A;
        if (debug_mode == 1) {
            printf("\nLLAVA images changed, existing cache invalidated");
        }
    }
}

void copy_settings(const generation_inputs & inputs, int32_t n_predict) {
    gpt_params & p = *adapter_params;
    p.seed              = (uint32_t) inputs.seed;
    p.prompt            = record_text(inputs.prompt);
    p.n_predict         = n_predict;
    p.ctx_size          = inputs.context_length;
    p.temp              = inputs.temperature;
    p.top_k             = inputs.top_k;
    p.top_p             = inputs.top_p;
    p.min_p             = inputs.min_p;
    p.typical_p         = inputs.typical_p;
    p.presence_penalty  = inputs.presence_penalty;
    p.mirostat_tau      = inputs.mirostat_tau;
    p.mirostat_eta      = inputs.mirostat_eta;
    p.smoothing_factor  = inputs.smoothing_factor;
    p.tfs               = inputs.tail_free_z;
    p.rep_penalty       = inputs.repeat_penalty;
    p.rep_penalty_range = inputs.repeat_window;
    p.rep_penalty_slope = inputs.repeat_slope;
    p.mirostat          = inputs.mirostat_mode;
    p.dynatemp_range    = inputs.dyn_temp_range;
    p.dynatemp_exponent = inputs.dyn_temp_exponent;
}

void limit_settings() {
    gpt_params & p = *adapter_params;
    if (p.rep_penalty_range <= 0) {
        p.rep_penalty_range = 1;
    }
    if (p.rep_penalty_slope > 1.0f || !(p.rep_penalty_slope > 0.0f)) {
        p.rep_penalty_slope = 1.0f;
    }
    if (p.top_k <= 0) {
        p.top_k = n_vocab;
    }
    const int32_t seed = (int32_t) p.seed;
    if (seed == 0 || seed == -1) {
        p.seed = (uint32_t) (uint64_t(time(nullptr)) % 1000000u);
        if (debug_mode == 1) {
            printf("\nUsing Seed: %d", (int32_t) p.seed);
        }
    }
}

// The BOS a format puts before a text, when it has one.
std::vector<int32_t> bos_only() {
    std::vector<int32_t> bos;
    tokenize_by_file_format("", bos, file_format, true);
    return bos;
}

// Decodes and embeds the request's images with the projector; the placeholder ids of every image
// that fits, in order.
std::vector<int32_t> embed_images(int32_t n_ctx) {
    std::vector<int32_t> positions;
    for (size_t i = 0; i < request_images.size(); ++i) {
        llava_image & image = request_images[i];
        const std::vector<uint8_t> bytes = qlfn_base64_decode(image.base64_text);
        if (!clip_image_load_from_bytes(bytes.data(), bytes.size(), clip_img)) {
            printf("\nError: Clip image %d failed to load!", (int) i);
            continue;
        }
        float * embedding   = nullptr;
        int     n_positions = 0;
        if (!llava_image_embed_make_with_clip_img(clip_ctx, adapter_params->n_threads, clip_img, &embedding,
                                                  &n_positions)) {
            printf("\nError: Clip image %d failed to create embd!", (int) i);
            embedding   = nullptr;
            n_positions = 0;
        }
        image.embedding.reset(embedding);
        image.position_count = n_positions;
        if (debug_mode == 1) {
            printf("\nLLAVA Clip Embed %i used Tokens: %d", (int) i, image.position_count);
        }
        if (image.position_count > 0 && image.position_count < n_ctx) {
            positions.insert(positions.end(), (size_t) image.position_count, image_placeholder_id);
        } else {
            printf("\nWarning: LLAVA Image excluded - Context size too low or not enough clip tokens!\n");
            // It holds no placeholder, so it must not be evaluated with the images that do.
            image.embedding.reset();
            image.position_count = 0;
        }
    }
    return positions;
}

// Keeps the last `keep` ids (all when there are fewer); keep may be 0.
void keep_last(std::vector<int32_t> & ids, int64_t keep) {
    keep = std::max<int64_t>(0, keep);
    if ((int64_t) ids.size() > keep) {
        ids.erase(ids.begin(), ids.end() - keep);
    }
}

} // namespace

void reload_grammar(const std::string & text) {
    if (grammar != nullptr) {
        llama_grammar_free(grammar);
        grammar = nullptr;
    }
    parsed_grammar = {};
    if (text.empty()) {
        return;
    }
    parsed_grammar = grammar_parser::parse(text.c_str());
    const auto root = parsed_grammar.rule_ids.find("root");
    if (parsed_grammar.rules.empty() || root == parsed_grammar.rule_ids.end()) {
        // No rules (the parser refused the text) or nothing to start from.
        printf("\nIgnored invalid grammar sampler.");
        parsed_grammar = {};
        return;
    }
    if (debug_mode == 1) {
        grammar_parser::print_grammar(stderr, parsed_grammar);
    }
    std::vector<const llama_grammar_element *> rules = parsed_grammar.c_rules();
    try {
        grammar = llama_grammar_init(rules.data(), rules.size(), root->second);
    } catch (const std::exception &) {
        // The engine refuses what it cannot run (left recursion, references to missing rules).
        grammar = nullptr;
    }
    if (grammar == nullptr) {
        printf("\nIgnored invalid grammar sampler.");
        parsed_grammar = {};
    }
}

void setup_request(const generation_inputs & inputs, request_state & rq) {
    // An abort from before this request was meant for the last one.
    abort_requested = false;
    if (debug_mode == 1 && file_format == FF_GGUF) {
        llama_reset_timings(llama_ctx);
    }
    {
        // pending_output belongs to the poller: the text get_pending_output last returned may be
        // read on its thread right now, and every call rewrites it from stream_output anyway.
        std::lock_guard<std::mutex> lock(output_mutex);
        stream_output.clear();
        final_output.clear();
    }
    last_stop_reason = STOP_BUDGET;

    collect_stop_texts(inputs);
    collect_banned_ids(inputs);
    collect_logit_biases(inputs);
    collect_images(inputs);

    // The request's context size: 0 or less means the size the model was loaded with, and never
    // more than that, which is all the engine holds (the prompt cuts and the repetition window's
    // cap rely on it). The budget leaves at least one prompt position (five with a memory text,
    // whose cut keeps four more).
    rq.n_ctx = inputs.context_length > 0 ? std::min(inputs.context_length, loaded_context_size) : loaded_context_size;
    const std::string memory = record_text(inputs.memory_text);
    const int32_t budget_cap = std::max(0, rq.n_ctx - (memory.empty() ? 1 : 5));
    rq.n_predict = std::clamp(inputs.token_budget, 0, budget_cap);

    copy_settings(inputs, rq.n_predict);
    adapter_params->ctx_size = rq.n_ctx;
    rq.show_progress       = debug_mode != -1 && !(inputs.quiet && debug_mode <= 0);
    rq.stream_tokens       = inputs.stream_tokens;
    rq.eos_allowed         = inputs.eos_allowed;
    rq.eos_ignored         = inputs.eos_ignored;
    rq.show_special_tokens = inputs.show_special_tokens;
    rq.top_a               = inputs.top_a;
    const int32_t n_samplers = std::min<int32_t>(inputs.sampler_count, 7);
    rq.sampler_order = n_samplers > 0 ? std::vector<int32_t>(inputs.sampler_sequence, inputs.sampler_sequence + n_samplers)
                                      : k_default_sampler_order;

    {
        // The last request's texts stay readable through this one: a poller may still hold one.
        std::lock_guard<std::mutex> lock(output_mutex);
        retired_tokens = std::move(generated_tokens);
        generated_tokens.clear();
    }
    generation_finished = false;

    const std::string grammar_text = record_text(inputs.grammar_text);
    if (!(inputs.keep_grammar_state && !grammar_text.empty() && grammar_text == grammar_source)) {
        // Until the new text is recorded the source names no grammar: a reload or a copy that runs
        // out of memory must not leave the old text beside the new grammar, or a later request
        // keeping that text would run on under the wrong grammar.
        grammar_source.clear();
        reload_grammar(grammar_text);
        grammar_source = grammar_text;
    }

    limit_settings();
    // The window never holds more than the context: a larger one only costs memory.
    adapter_params->rep_penalty_range = std::min(adapter_params->rep_penalty_range, std::max(1, rq.n_ctx));

    tokenize_by_file_format(adapter_params->prompt, rq.prompt_tokens, file_format, true);
    const int32_t n_ctx = rq.n_ctx;
    const int32_t budget = rq.n_predict;

    std::vector<int32_t> image_positions;
    if (clip_ctx != nullptr && clip_img != nullptr && !request_images.empty()) {
        image_positions = embed_images(n_ctx);
    }

    std::vector<int32_t> memory_tokens;
    if (!memory.empty()) {
        tokenize_by_file_format(memory, memory_tokens, file_format, true);
    }

    const std::vector<int32_t> bos = bos_only();
    if ((int64_t) rq.prompt_tokens.size() + budget > n_ctx) {
        keep_last(rq.prompt_tokens, (int64_t) n_ctx - budget);
        if (!bos.empty() && !rq.prompt_tokens.empty()) {
            rq.prompt_tokens[0] = bos[0];
        }
    }

    if (!image_positions.empty()) {
        // The BOS goes in front of the images and must fit with them: the cut below keeps the
        // list's beginning, and ending inside an image would fail its evaluation.
        const int64_t n_bos = bos.empty() ? 0 : 1;
        if ((int64_t) image_positions.size() + n_bos + budget + 4 <= n_ctx) {
            if (!bos.empty() && !memory_tokens.empty() && memory_tokens[0] == bos[0]) {
                memory_tokens.erase(memory_tokens.begin());
            }
            memory_tokens.insert(memory_tokens.begin(), image_positions.begin(), image_positions.end());
            if (!bos.empty()) {
                memory_tokens.insert(memory_tokens.begin(), bos[0]);
            }
            const int64_t room = (int64_t) n_ctx - budget - 4;
            if ((int64_t) memory_tokens.size() > room) {
                memory_tokens.resize((size_t) std::max<int64_t>(0, room));
            }
        } else {
            printf("\nWarning: Too many LLaVA tokens, max context exceeded! They will be ignored!\n");
        }
    }

    if (!memory_tokens.empty()) {
        if (!bos.empty() && !rq.prompt_tokens.empty() && rq.prompt_tokens[0] == bos[0]) {
            rq.prompt_tokens.erase(rq.prompt_tokens.begin());
        }
        if ((int64_t) memory_tokens.size() + budget + 4 > n_ctx) {
            keep_last(memory_tokens, (int64_t) n_ctx - budget - 4);
        }
        const int64_t excess = (int64_t) budget + (int64_t) memory_tokens.size() + (int64_t) rq.prompt_tokens.size() - n_ctx;
        if (excess > 0) {
            rq.prompt_tokens.erase(rq.prompt_tokens.begin(),
                                   rq.prompt_tokens.begin() + std::min<int64_t>(excess, (int64_t) rq.prompt_tokens.size()));
        }
        rq.prompt_tokens.insert(rq.prompt_tokens.begin(), memory_tokens.begin(), memory_tokens.end());
    }

    last_n_tokens.assign((size_t) adapter_params->rep_penalty_range, 0);
    n_past = 0;

    if (debug_mode == 1) {
        printf("\n\n[Debug: Dump Raw Input Tokens, format: %d]\n", (int) file_format);
        printf("%s\n", strip_bell_characters(tok_vec_to_debug_text(rq.prompt_tokens)).c_str());
    }
}
