// The grammar filter over a 32k-token vocabulary, in three states of a JSON grammar (at the start,
// inside a string where most tokens pass, inside a number), and the check of one freely chosen
// token that the sampling context makes before it filters everything. Reported as time per call
// and candidates per second; "steps" is the work the filter's budget counted.
#include "grammar/grammar-parser.h"
#include "grammar/llama-grammar.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

const char * const json_grammar = R"(
root   ::= object
value  ::= object | array | string | number | ("true" | "false" | "null") ws
object ::= "{" ws ( string ":" ws value ("," ws string ":" ws value)* )? "}" ws
array  ::= "[" ws ( value ("," ws value)* )? "]" ws
string ::= "\"" ( [^"\\\x7F\x00-\x1F] | "\\" (["\\/bfnrt] | "u" [0-9a-fA-F] [0-9a-fA-F] [0-9a-fA-F] [0-9a-fA-F]) )* "\"" ws
number ::= ("-"? ([0-9] | [1-9] [0-9]*)) ("." [0-9]+)? ([eE] [-+]? [0-9]+)? ws
ws ::= ([ \t\n] ws)?
)";

// Word pieces with and without a leading space, digits, punctuation runs and multi-byte texts,
// some cut inside a character: the mix of a byte-pair vocabulary.
std::vector<std::string> make_pieces(size_t n) {
    std::mt19937 rng(11);
    const std::string letters = "etaoinshrdlucmfwypvbgkjqxz";
    const char * punct[] = { "{", "}", "[", "]", "\"", "\":", "\",", ",", ":", " ", "\n", "  ", "{\"", "\"}", "]}", ". " };
    const char * multi[] = { "\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80", "\xC3", "\xB8\xAD", "\xE4\xB8" };
    std::vector<std::string> pieces;
    while (pieces.size() < n) {
        const uint32_t kind = rng() % 16;
        std::string p;
        if (kind < 10) {
            p = (rng() % 2) ? " " : "";
            const size_t len = 1 + rng() % 8;
            for (size_t i = 0; i < len; i++) {
                p += letters[std::min<size_t>(rng() % letters.size(), rng() % letters.size())];
            }
        } else if (kind < 12) {
            p = std::to_string(rng() % 1000);
        } else if (kind < 14) {
            p = punct[rng() % std::size(punct)];
        } else {
            p = multi[rng() % std::size(multi)];
        }
        pieces.push_back(p);
    }
    pieces.push_back("</s>");
    return pieces;
}

struct setup {
    std::vector<std::string> pieces = make_pieces(32000);
    llama_token eog = (llama_token) pieces.size() - 1;
    llama_grammar_vocab vocab{ pieces, [this](llama_token t) { return t == eog; } };
    std::unique_ptr<llama_grammar, decltype(&llama_grammar_free)> grammar{ nullptr, llama_grammar_free };

    explicit setup(const std::string & prefix) {
        grammar_parser::parse_state state = grammar_parser::parse(json_grammar);
        auto c_rules = state.c_rules();
        grammar.reset(llama_grammar_init(c_rules.data(), c_rules.size(), state.rule_ids.at("root")));
        std::vector<uint32_t> cps;
        llama_grammar_decode_utf8(prefix.c_str(), { 0, 0 }, cps);
        for (size_t i = 0; cps[i] != 0; i++) {
            llama_grammar_stacks next;
            llama_grammar_accept(grammar->rules, grammar->stacks, cps[i], next);
            grammar->stacks.swap(next);
        }
    }
};

const char * const prefixes[] = { "", "{\"name\": \"", "{\"n\": 12" };
const char * const prefix_names[] = { "start", "in_string", "in_number" };

void BM_grammar_filter(benchmark::State & state) {
    setup s(prefixes[state.range(0)]);
    state.SetLabel(prefix_names[state.range(0)]);
    std::vector<llama_token_data> data(s.pieces.size());
    size_t n_allowed = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < data.size(); i++) {
            data[i] = { (llama_token) i, 0.0f, 0.0f };
        }
        llama_token_data_array a = { data.data(), data.size(), false };
        llama_grammar_apply(*s.grammar, s.vocab, &a);
        benchmark::DoNotOptimize(data.data());
    }
    for (const auto & c : data) {
        n_allowed += std::isfinite(c.logit);
    }

    // The work of one filter as the budget counts it.
    std::vector<uint32_t> cps;
    std::vector<size_t> starts;
    llama_grammar_candidates cands;
    for (size_t i = 0; i + 1 < s.pieces.size(); i++) {
        starts.push_back(cps.size());
        cands.push_back({ i, nullptr, llama_grammar_decode_utf8(s.pieces[i].c_str(), s.grammar->partial_utf8, cps) });
    }
    for (size_t i = 0; i < cands.size(); i++) {
        cands[i].code_points = cps.data() + starts[i];
    }
    llama_grammar_budget budget;
    bool is_complete = true;
    llama_grammar_reject_candidates(s.grammar->rules, s.grammar->stacks, cands, budget, is_complete);

    state.SetItemsProcessed((int64_t) data.size() * state.iterations());
    state.counters["allowed"] = (double) n_allowed;
    state.counters["stacks"]  = (double) s.grammar->stacks.size();
    state.counters["steps"]   = (double) budget.steps;
}
BENCHMARK(BM_grammar_filter)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// One allowed token alone, as the sampling context tests its free choice.
void BM_grammar_free_choice(benchmark::State & state) {
    setup s(prefixes[1]);
    const llama_token word = 0; // a letter piece: allowed inside a string
    for (auto _ : state) {
        llama_token_data one = { word, 0.0f, 0.0f };
        llama_token_data_array a = { &one, 1, false };
        llama_grammar_apply(*s.grammar, s.vocab, &a);
        benchmark::DoNotOptimize(one.logit);
    }
}
BENCHMARK(BM_grammar_free_choice)->Unit(benchmark::kMicrosecond);

} // namespace
