// Fuzz target: one generate request on the fixed-logit model, its texts, grammar and numbers from
// the input. The input is a header of request numbers (see request_of), then zero-separated texts:
// prompt, memory text, three stop texts, two banned texts and the grammar. Budgets stay at a few
// tokens, so a run costs little more than the set-up. Every request must end in an orderly
// result: status 1 with a text and a stop reason of 0 to 2 and no more tokens than its budget, or
// status 0 with stop reason -1 and no text; the polling entries must agree with it. The adapter's
// state carries over between inputs, so one input's context is the next one's to reuse; a flag
// turns smart context on for the request, which a load would otherwise fix for the whole run.
#include "adapter-state.h"
#include "qlfn-text.h"
#include "tiny-text-models.h"

#include "grammar/llama-grammar.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct header {
    uint8_t budget;        // 0 .. 7 tokens
    uint8_t context;       // context_length (0 takes the loaded size)
    int8_t  top_k;
    uint8_t temperature;   // / 32
    uint8_t flags;         // eos_allowed, eos_ignored, show_special, stream, keep grammar, mirostat 1, 2,
                           // smart context
    int8_t  sampler_count; // may be out of range
    int8_t  samplers[7];   // may be unknown codes
    uint8_t repeat_window;
    uint8_t repeat_penalty; // / 64
    int8_t  seed;
    int16_t bias_ids[2];
    int8_t  bias_values[2]; // / 4; -128 is -inf, 127 NaN
    uint8_t top_p, min_p, typical_p, tfs, top_a; // / 255
    uint8_t dyn_temp;       // / 64
};

float bias_of(int8_t v) {
    return v == -128 ? -INFINITY : v == 127 ? NAN : (float) v / 4.0f;
}

void check(bool ok) {
    if (!ok) {
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // An ambiguous fuzzed grammar may expand with every character: keep each step cheap.
    llama_grammar_budget::set_limits(256, 1u << 16);
    static tiny_gguf model;
    tiny_fixed_logit_model(model, tiny_fixed_default_logits(), 64);
    static const std::string path = model.write();
    load_model_inputs in = {};
    in.threads = in.batch_threads = 1;
    in.requested_context = 64;
    in.model_file = path.c_str();
    in.eval_batch_size = 32;
    in.debug_level = -1;
    if (!load_model(in)) {
        abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    header h = {};
    memcpy(&h, data, std::min(size, sizeof(h)));
    const size_t skip = std::min(size, sizeof(h));
    std::vector<std::string> texts(8);
    size_t t = 0;
    for (size_t i = skip; i < size && t < texts.size(); ++i) {
        if (data[i] == 0) {
            ++t;
        } else {
            texts[t] += (char) data[i];
        }
    }

    generation_inputs in = {};
    in.seed = h.seed;
    in.prompt = texts[0].c_str();
    in.memory_text = texts[1].c_str();
    in.stop_texts[0] = texts[2].c_str();
    in.stop_texts[1] = texts[3].c_str();
    in.stop_texts[5] = texts[4].c_str();
    in.banned_texts[0] = texts[5].c_str();
    in.banned_texts[3] = texts[6].c_str();
    in.grammar_text = texts[7].c_str();
    in.context_length = h.context;
    in.token_budget = h.budget % 8;
    in.temperature = h.temperature / 32.0f;
    in.top_k = h.top_k;
    in.top_a = h.top_a / 255.0f;
    in.top_p = h.top_p / 255.0f;
    in.min_p = h.min_p / 255.0f;
    in.typical_p = h.typical_p / 255.0f;
    in.tail_free_z = h.tfs / 255.0f;
    in.repeat_penalty = h.repeat_penalty / 64.0f;
    in.repeat_window = h.repeat_window;
    in.repeat_slope = 0.5f;
    in.mirostat_mode = (h.flags >> 5) & 3;
    in.mirostat_tau = 5.0f;
    in.mirostat_eta = 0.1f;
    in.sampler_count = h.sampler_count;
    for (int i = 0; i < 7; ++i) {
        in.sampler_sequence[i] = h.samplers[i];
    }
    in.eos_allowed = h.flags & 1;
    in.eos_ignored = h.flags & 2;
    in.show_special_tokens = h.flags & 4;
    in.stream_tokens = h.flags & 8;
    in.keep_grammar_state = h.flags & 16;
    in.dyn_temp_range = h.dyn_temp / 64.0f;
    in.dyn_temp_exponent = 1.0f;
    in.quiet = true;
    for (int i = 0; i < 2; ++i) {
        in.logit_biases[i] = { h.bias_ids[i], bias_of(h.bias_values[i]) };
    }

    use_smart_context = (h.flags & 128) != 0;
    const generation_outputs out = generate(in);
    check(has_finished());
    if (out.status == 1) {
        check(out.text != nullptr && out.stop_reason >= STOP_BUDGET && out.stop_reason <= STOP_SEQUENCE);
        check(get_last_token_count() <= in.token_budget);
        check(!in.stream_tokens || get_stream_count() == get_last_token_count());
        check(std::strcmp(get_pending_output(), out.text) == 0);
    } else {
        check(out.status == 0 && out.stop_reason == STOP_NONE && out.text == nullptr);
    }
    const token_count_outputs tc = token_count(texts[0].c_str());
    check(tc.count == 0 || tc.ids != nullptr);
    return 0;
}
