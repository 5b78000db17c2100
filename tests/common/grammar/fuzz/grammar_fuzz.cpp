// Fuzz target: any byte string as a grammar text. parse must return either an empty state or one the
// grammar engine can walk (every rule ends with END, references stay in range, range ends and
// further class members follow a character element), and print_grammar must accept it silently.
#include "grammar/grammar-parser.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

bool is_char_kind(llama_gretype t) {
    return t >= LLAMA_GRETYPE_CHAR && t <= LLAMA_GRETYPE_CHAR_ALT;
}

void check_engine_ready(const grammar_parser::parse_state & state) {
    if (state.rules.empty() != state.rule_ids.empty() || state.rules.size() != state.rule_ids.size()) {
        abort();
    }
    for (const auto & rule : state.rules) {
        if (rule.empty() || rule.back().type != LLAMA_GRETYPE_END) {
            abort();
        }
        for (size_t i = 0; i < rule.size(); i++) {
            const auto & e = rule[i];
            if (e.type == LLAMA_GRETYPE_END && i + 1 != rule.size()) abort();
            if (e.type == LLAMA_GRETYPE_RULE_REF && e.value >= state.rules.size()) abort();
            if ((e.type == LLAMA_GRETYPE_CHAR_RNG_UPPER || e.type == LLAMA_GRETYPE_CHAR_ALT) &&
                (i == 0 || !is_char_kind(rule[i - 1].type))) {
                abort();
            }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size); // cut at the first NUL by parse
    const grammar_parser::parse_state state = grammar_parser::parse(text.c_str());
    check_engine_ready(state);
    static FILE * sink = fopen("/dev/null", "w");
    grammar_parser::print_grammar(sink, state);
    return 0;
}
