// Pre-tokeniser throughput (MB of input text per second) for the main vocabulary expression
// lists: the hand-written GPT-2 and LLaMA-3 splitters, the collapsed byte regex (the single-digit
// LLaMA-3 variant, the default list) and the wide regex (the CJK ranges). Real time: long texts
// are matched on a helper thread.
#include "unicode/unicode.h"
#include "unicode/unicode-split.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

const char * const QWEN2 =
    "(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}|"
    " ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";
const char * const PUNCT_RUN = "[\\p{P}\\$\\+<=>\\^~\\|]+";
const char * const DIGITS = "\\p{N}+";
const char * const THREE_DIGITS = "[0-9][0-9][0-9]";
const char * const CJK = "[\xe4\xb8\x80-\xe9\xbe\xa5\xe0\xa0\x80-\xe4\xb8\x80\xea\xb0\x80-\xed\x9f\xbf]+";

// About 64 KB of mixed prompt text: prose with contractions, code, numbers, CJK and emoji.
std::string sample_text() {
    const std::string para =
        "The quick brown fox doesn't jump; it's 12345 metres away, isn't it?\n"
        "    for (int i = 0; i < n; ++i) { sum += a[i] * b[i]; }  // dot product\n"
        "\xe4\xbd\xa0\xe5\xa5\xbd\xef\xbc\x8c\xe4\xb8\x96\xe7\x95\x8c\xe3\x80\x82 "
        "Caf\xc3\xa9 na\xc3\xafve r\xc3\xa9sum\xc3\xa9 \xf0\x9f\x98\x80\xf0\x9f\x9a\x80 2024-06-01\n\n";
    std::string text;
    while (text.size() < (64u << 10)) {
        text += para;
    }
    return text;
}

void split(benchmark::State & state, std::vector<std::string> exprs) {
    const std::string text = sample_text();
    size_t words = 0;
    for (auto _ : state) {
        auto out = unicode_regex_split(text, exprs);
        words = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.counters["MB/s"] = benchmark::Counter(double(text.size()) * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["words"] = double(words);
}

BENCHMARK_CAPTURE(split, gpt2_fast, {UNICODE_REGEX_GPT2})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(split, llama3_fast, {UNICODE_REGEX_LLAMA3})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(split, qwen2_collapsed, {QWEN2})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(split, default_list, {PUNCT_RUN, UNICODE_REGEX_GPT2, DIGITS, THREE_DIGITS})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(split, cjk_wide, {CJK})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
