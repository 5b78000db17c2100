// libFuzzer target for the v3 grammar engine: the input holds rule lines, an empty line, then token
// texts, one a line. A rule line is words: c<hex> (character), n<hex> (inverted class), a<hex> (a
// further member), u<hex> (range end), r<dec> (rule reference), | (next alternative), t<dec>:<hex>
// (an element of any type code). Rules init refuses must come back as null; for the others the
// filter and the advance must agree: every token the filter lets through is accepted, every other
// one is refused and leaves the grammar as it was. A grammar too ambiguous to follow within the
// engine's limits says so in the log; the walk stops there, since the filter and the advance then
// each give up on their own terms.
#include "llama-v3-grammar.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

bool ran_out = false;

void capture_log(llama_v3_log_level, const char * text, void *) {
    ran_out = ran_out || std::strstr(text, "too ambiguous") != nullptr;
}

std::vector<std::string> split_lines(const std::string & input) {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(input);
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

bool parse_rule(const std::string & line, std::vector<llama_v3_grammar_element> & rule) {
    std::istringstream words(line);
    std::string w;
    while (words >> w) {
        if (w == "|") {
            rule.push_back({LLAMA_V3_GRETYPE_ALT, 0});
            continue;
        }
        const uint32_t value = static_cast<uint32_t>(strtoul(w.c_str() + 1, nullptr, w[0] == 'r' ? 10 : 16));
        switch (w[0]) {
            case 'c': rule.push_back({LLAMA_V3_GRETYPE_CHAR, value}); break;
            case 'n': rule.push_back({LLAMA_V3_GRETYPE_CHAR_NOT, value}); break;
            case 'a': rule.push_back({LLAMA_V3_GRETYPE_CHAR_ALT, value}); break;
            case 'u': rule.push_back({LLAMA_V3_GRETYPE_CHAR_RNG_UPPER, value}); break;
            case 'r': rule.push_back({LLAMA_V3_GRETYPE_RULE_REF, value}); break;
            case 't': {
                // Type codes stay within the enumeration's range (three bits); END would end the rule early.
                const uint32_t type = static_cast<uint32_t>(strtoul(w.c_str() + 1, nullptr, 10)) % 8;
                const size_t colon = w.find(':');
                const uint32_t v =
                    colon == std::string::npos ? 0 : static_cast<uint32_t>(strtoul(w.c_str() + colon + 1, nullptr, 16));
                if (type != LLAMA_V3_GRETYPE_END) {
                    rule.push_back({static_cast<llama_v3_gretype>(type), v});
                }
                break;
            }
            default: return false;
        }
    }
    rule.push_back({LLAMA_V3_GRETYPE_END, 0});
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    // Small limits: the refusals are reached at once, and no input costs more than a few of them.
    static const bool set_up =
        (llama_v3_log_set(capture_log, nullptr), llama_v3_grammar_budget::set_limits(256, 1u << 18), true);
    (void) set_up;
    ran_out = false;
    const auto lines = split_lines(std::string(reinterpret_cast<const char *>(data), size));
    std::vector<std::vector<llama_v3_grammar_element>> rules;
    size_t i = 0;
    for (; i < lines.size() && !lines[i].empty(); i++) {
        rules.emplace_back();
        if (!parse_rule(lines[i], rules.back()) || rules.size() > 64) {
            return 0;
        }
    }
    std::vector<const llama_v3_grammar_element *> ptrs;
    for (const auto & r : rules) {
        ptrs.push_back(r.data());
    }
    llama_v3_grammar * grammar = llama_v3_grammar_init(ptrs.data(), ptrs.size(), 0);
    if (grammar == nullptr) {
        return 0;
    }

    // Ids 0..2 are control tokens (2 the end of sequence), then the token lines.
    llama_v3_vocab vocab;
    vocab.id_to_token = {{"", 0.0f}, {"", 0.0f}, {"", 0.0f}};
    for (i++; i < lines.size() && vocab.id_to_token.size() < 256; i++) {
        vocab.token_to_id[lines[i]] = static_cast<llama_v3_token>(vocab.id_to_token.size());
        vocab.id_to_token.push_back({lines[i], 0.0f});
    }

    for (size_t step = 0; step < 32 && grammar->stacks.size() < 4096; step++) {
        std::vector<llama_v3_token_data> cands;
        for (size_t id = 0; id < vocab.id_to_token.size(); id++) {
            cands.push_back({static_cast<llama_v3_token>(id), 0.0f, 0.0f});
        }
        llama_v3_token_data_array array = {cands.data(), cands.size(), false};
        llama_v3_grammar_sample_vocab(vocab, &array, grammar);
        if (ran_out) {
            break;
        }

        llama_v3_token pick = -1;
        for (size_t k = 0; k < cands.size(); k++) {
            const auto & c = cands[(k + step) % cands.size()];
            if (std::isinf(c.logit)) {
                const auto stacks = grammar->stacks;
                const auto partial = grammar->partial;
                // Texts are read as C strings: one that starts with a zero byte is empty, a control token.
                const bool is_control = vocab.id_to_token[c.id].text.c_str()[0] == 0;
                if (llama_v3_grammar_accept_vocab(vocab, grammar, c.id) && c.id != 2 && !is_control) {
                    abort(); // a masked token was taken
                }
                if (grammar->stacks != stacks || grammar->partial.value != partial.value ||
                    grammar->partial.remaining != partial.remaining) {
                    // Control tokens are taken as no-ops; anything else refused must leave no trace.
                    abort();
                }
            } else if (pick < 0 && c.id != 2) {
                pick = c.id;
            }
        }
        if (pick < 0) {
            break;
        }
        ran_out = false;
        if (!llama_v3_grammar_accept_vocab(vocab, grammar, pick)) {
            if (!ran_out) {
                abort(); // a token the filter let through was refused
            }
            break;
        }
    }
    llama_v3_grammar_free(grammar);
    return 0;
}
