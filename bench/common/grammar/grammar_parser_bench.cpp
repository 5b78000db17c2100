// Parsing a JSON-shaped grammar of the size requests send (a few KB, every construct: literals,
// classes with ranges and escapes, groups, all three operators), reported as grammar text bytes per second.
#include "grammar/grammar-parser.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

std::string json_grammar(int n_objects) {
    std::string g =
        "root ::= object\n"
        "value ::= object | array | string | number | (\"true\" | \"false\" | \"null\") ws\n"
        "array ::= \"[\" ws ( value (\",\" ws value)* )? \"]\" ws\n"
        "string ::= \"\\\"\" ( [^\"\\\\\\x7F\\x00-\\x1F] | \"\\\\\" ([\"\\\\/bfnrt] | \"u\" [0-9a-fA-F] [0-9a-fA-F] [0-9a-fA-F] [0-9a-fA-F]) )* \"\\\"\" ws\n"
        "number ::= (\"-\"? ([0-9] | [1-9] [0-9]*)) (\".\" [0-9]+)? ([eE] [-+]? [0-9]+)? ws\n"
        "ws ::= ([ \\t\\n] ws)?\n";
    g += "object ::= \"{\" ws (";
    for (int i = 0; i < n_objects; i++) {
        g += (i ? " |\n  " : "") + std::string("\"\\\"key") + std::to_string(i) + "\\\"\" ws \":\" ws value";
    }
    g += ")* \"}\" ws\n";
    return g;
}

void BM_grammar_parse(benchmark::State & state) {
    const std::string text = json_grammar(static_cast<int>(state.range(0)));
    size_t n_rules = 0;
    for (auto _ : state) {
        grammar_parser::parse_state parsed = grammar_parser::parse(text.c_str());
        n_rules = parsed.rules.size();
        benchmark::DoNotOptimize(parsed.rules.data());
    }
    if (n_rules == 0) {
        state.SkipWithError("the benchmark grammar did not parse");
    }
    state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
    state.counters["rules"] = static_cast<double>(n_rules);
}
BENCHMARK(BM_grammar_parse)->Arg(4)->Arg(256);

} // namespace
