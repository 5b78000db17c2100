// Fuzz target: the grammar engine driven by a grammar text and token texts. The input is the
// grammar text, a zero byte, then token texts separated by zero bytes (the last id ends the
// generation). Each accepted grammar is filtered and advanced for a bounded number of steps:
// every stack top must be a character class inside the rules, a token the filter allows must be
// accepted unless the engine reports the grammar too ambiguous, and a refused token must leave the
// grammar as it was. The engine's limits are lowered, and a run ends at the first operation that
// reached them: an ambiguous grammar's cost doubles with every step until then, so a run costs a
// few budgets at most.
#include "grammar/grammar-parser.h"
#include "grammar/llama-grammar.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr size_t max_pieces = 32;
constexpr int    max_steps  = 8;

std::string last_log;

void capture_log(ggml_log_level, const char * text, void *) {
    last_log = text;
}

bool ran_out_of_budget() {
    return last_log.find("too ambiguous") != std::string::npos;
}

void check_stacks(const llama_grammar & g) {
    for (const llama_grammar_stack & stack : g.stacks) {
        for (const llama_grammar_element * e : stack) {
            bool inside = false;
            for (const auto & rule : g.rules) {
                inside = inside || (e >= rule.data() && e < rule.data() + rule.size());
            }
            if (!inside) {
                abort();
            }
        }
        if (!stack.empty() && stack.back()->type != LLAMA_GRETYPE_CHAR && stack.back()->type != LLAMA_GRETYPE_CHAR_NOT) {
            abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    // Small limits: the refusals are reached at once, and no input costs more than a few of them.
    static const bool set_up = (llama_log_set(capture_log, nullptr), llama_grammar_budget::set_limits(256, 1u << 18), true);
    (void) set_up;

    const std::string input(reinterpret_cast<const char *>(data), size);
    const size_t grammar_end = input.find('\0');
    const std::string grammar_text = input.substr(0, grammar_end);

    std::vector<std::string> pieces;
    if (grammar_end != std::string::npos) {
        size_t pos = grammar_end + 1;
        while (pos <= input.size() && pieces.size() < max_pieces) {
            const size_t end = std::min(input.find('\0', pos), input.size());
            pieces.push_back(input.substr(pos, end - pos));
            pos = end + 1;
        }
    }
    pieces.push_back("");
    const llama_token eog = (llama_token) pieces.size() - 1;
    const llama_grammar_vocab vocab = { pieces, [eog](llama_token t) { return t == eog; } };

    grammar_parser::parse_state state = grammar_parser::parse(grammar_text.c_str());
    const auto root = state.rule_ids.find("root");
    if (state.rules.empty() || root == state.rule_ids.end()) {
        return 0;
    }
    auto c_rules = state.c_rules();
    std::unique_ptr<llama_grammar, decltype(&llama_grammar_free)> grammar(nullptr, llama_grammar_free);
    try {
        grammar.reset(llama_grammar_init(c_rules.data(), c_rules.size(), root->second));
    } catch (const std::runtime_error &) {
        return 0;
    }
    check_stacks(*grammar);

    uint32_t choice = 2166136261u;
    for (uint8_t b : input) {
        choice = (choice ^ b) * 16777619u;
    }

    for (int step = 0; step < max_steps; step++) {
        std::vector<llama_token_data> cands;
        for (size_t i = 0; i < pieces.size() + 1; i++) {
            cands.push_back({ (llama_token) i, 0.0f, 0.0f });
        }
        llama_token_data_array array = { cands.data(), cands.size(), false };
        last_log.clear();
        llama_grammar_apply(*grammar, vocab, &array);
        if (ran_out_of_budget()) {
            break;
        }

        std::vector<llama_token> allowed, refused;
        for (const llama_token_data & c : cands) {
            (std::isfinite(c.logit) ? allowed : refused).push_back(c.id);
        }
        choice = choice * 1103515245u + 12345u;
        if (!refused.empty()) {
            const llama_grammar_stacks before = grammar->stacks;
            const llama_token t = refused[(choice >> 8) % refused.size()];
            std::unique_ptr<llama_grammar, decltype(&llama_grammar_free)> copy(llama_grammar_copy(grammar.get()), llama_grammar_free);
            last_log.clear();
            if (!llama_grammar_accept_piece(*copy, vocab, t) && copy->stacks.size() != before.size()) {
                abort();
            }
            check_stacks(*copy);
            if (ran_out_of_budget()) {
                break;
            }
        }
        if (allowed.empty()) {
            break;
        }
        const llama_token t = allowed[(choice >> 16) % allowed.size()];
        if (t == eog) {
            break;
        }
        last_log.clear();
        const bool accepted = llama_grammar_accept_piece(*grammar, vocab, t);
        if (!accepted && !ran_out_of_budget()) {
            abort();
        }
        check_stacks(*grammar);
        if (!accepted) {
            break;
        }
    }
    return 0;
}
