// Tokeniser throughput (MB of input text per second, one thread) on English prose from Debian's
// fortunes, with vocabularies of a few thousand tokens learnt from the same prose
// (tools/vocab/gen_bench_vocab.py, output in data/): SentencePiece-style, byte-level BPE under each
// pre-tokeniser path (the hand-written GPT-2 and LLaMA-3 splitters, the collapsed byte regex, the
// wide regex), the older BPE and WordPiece, beside plain UTF-8 decoding of the same text. The
// scaling runs tokenise 100 KB and 1 MB of worst-case inputs (no spaces; one repeated digit, space
// or CJK character; a control token every 10 bytes) to show the time grows linearly.
#include "model/llama-model.h"
#include "tiny-vocab.h"
#include "unicode/unicode.h"
#include "vocab/llama-vocab.h"

#include "llama.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

const char * const CORPUS_DIR = "/usr/share/games/fortunes";
const char * const CORPUS_FILES[] = { "literature", "humorists", "people", "wisdom", "miscellaneous" };

std::string read_file(const std::string & path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        throw std::runtime_error("cannot read " + path + " (tools/install-deps installs the fortunes package)");
    }
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

const std::string & corpus() {
    static const std::string text = [] {
        std::string all;
        for (const char * name : CORPUS_FILES) {
            all += read_file(std::string(CORPUS_DIR) + "/" + name);
        }
        return all;
    }();
    return text;
}

std::string unescape(const std::string & s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
            out += (char) std::stoi(s.substr(i + 2, 2), nullptr, 16);
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

// One of the generated vocabularies (see gen_bench_vocab.py for the format).
tiny_vocab read_vocab(const std::string & name) {
    std::istringstream lines(read_file(std::string(QLFN_BENCH_VOCAB_DIR) + "/" + name));
    tiny_vocab v;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string kind;
        fields >> kind;
        if (kind == "model") {
            fields >> v.model;
        } else if (kind == "token") {
            int32_t type;
            float score;
            std::string text;
            fields >> type >> score >> text;
            v.add(unescape(text), score, type);
        } else if (kind == "merge") {
            std::string left, right;
            fields >> left >> right;
            v.merges.push_back(unescape(left) + " " + unescape(right));
        }
    }
    return v;
}

// A byte-level text back to the bytes it stands for (control tokens stay as they are).
std::string raw_bytes(const std::string & text) {
    std::string out;
    try {
        for (const uint32_t cpt : unicode_cpts_from_utf8(text)) {
            out += (char) unicode_utf8_to_byte(unicode_cpt_to_utf8(cpt));
        }
    } catch (const std::out_of_range &) {
        return text;
    }
    return out;
}

void quiet(ggml_log_level, const char *, void *) {}

// The vocabularies the benchmarks run with, loaded once each.
const llama_model * model_for(const std::string & kind) {
    static std::map<std::string, std::unique_ptr<llama_model, decltype(&llama_free_model)>> models;
    auto it = models.find(kind);
    if (it != models.end()) {
        return it->second.get();
    }
    tiny_vocab v;
    if (kind == "spm" || kind == "wpm") {
        v = read_vocab(kind + ".vocab");
    } else {
        v = read_vocab("bpe.vocab");
        if (kind == "bpe_old") {
            // the older tokeniser looks pieces up as raw bytes; an empty merge text switches it on
            for (std::string & text : v.texts) {
                text = raw_bytes(text);
            }
            v.merges.insert(v.merges.begin(), "");
            v.pre = "gpt-2";
        } else {
            v.pre = kind.substr(4);
        }
    }
    llama_log_set(quiet, nullptr);
    tiny_gguf g;
    tiny_vocab_metadata(g, v);
    llama_model_params params = llama_model_default_params();
    params.vocab_only = true;
    // the older tokeniser's fall-back line goes to standard output, among the results
    fflush(stdout);
    const int saved_stdout = dup(STDOUT_FILENO);
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, STDOUT_FILENO);
    close(devnull);
    llama_model * model = llama_load_model_from_file(g.write().c_str(), params);
    fflush(stdout);
    dup2(saved_stdout, STDOUT_FILENO);
    close(saved_stdout);
    llama_log_set(nullptr, nullptr);
    if (model == nullptr) {
        throw std::runtime_error("cannot load the " + kind + " vocabulary");
    }
    models.emplace(kind, std::unique_ptr<llama_model, decltype(&llama_free_model)>(model, llama_free_model));
    return model;
}

void report(benchmark::State & state, size_t bytes, size_t tokens) {
    state.counters["MB/s"] = benchmark::Counter(double(bytes) * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["tokens"] = double(tokens);
}

void utf8_decode(benchmark::State & state) {
    const std::string & text = corpus();
    size_t n = 0;
    for (auto _ : state) {
        const std::vector<uint32_t> cpts = unicode_cpts_from_utf8(text);
        n = cpts.size();
        benchmark::DoNotOptimize(cpts.data());
    }
    report(state, text.size(), n);
}

void tokenize_text(benchmark::State & state, const llama_model * model, const std::string & text, bool parse_special) {
    size_t n = 0;
    for (auto _ : state) {
        const std::vector<llama_token> tokens = llama_tokenize_internal(model->vocab, text, false, parse_special);
        n = tokens.size();
        benchmark::DoNotOptimize(tokens.data());
    }
    report(state, text.size(), n);
}

void tokenize_prose(benchmark::State & state, const std::string & kind) {
    tokenize_text(state, model_for(kind), corpus(), false);
}

// Worst cases: state.range(0) bytes of one kind of input.
std::string worst_case(const std::string & shape, size_t n_bytes) {
    std::string out;
    if (shape == "no_spaces") {
        for (const char c : corpus()) {
            if (c != ' ' && c != '\n' && c != '\t') {
                out += c;
            }
        }
        while (out.size() < n_bytes) {
            out += out;
        }
    } else {
        const std::string unit = shape == "digit" ? "7" : shape == "space" ? " " : shape == "cjk" ? "\xE4\xB8\x80"
                                                                                                   : "<|end|>abc";
        while (out.size() < n_bytes) {
            out += unit;
        }
    }
    out.resize(n_bytes - n_bytes % (shape == "cjk" ? 3 : shape == "control" ? 10 : 1));
    return out;
}

void tokenize_worst(benchmark::State & state, const std::string & kind, const std::string & shape) {
    const std::string text = worst_case(shape, (size_t) state.range(0));
    tokenize_text(state, model_for(kind), text, shape == "control");
}

BENCHMARK(utf8_decode)->Unit(benchmark::kMillisecond);

const char * const PROSE_KINDS[] = {
    "spm",                                                    // SentencePiece-style
    "bpe_gpt-2", "bpe_llama3",                                // hand-written splitters
    "bpe_qwen2", "bpe_default",                               // collapsed byte regex
    "bpe_deepseek-llm",                                       // wide regex (and collapsed)
    "bpe_old", "wpm",
};
const char * const WORST_KINDS[] = { "spm", "bpe_gpt-2", "bpe_llama3", "bpe_old", "wpm" };
const char * const SHAPES[] = { "no_spaces", "digit", "space", "cjk", "control" };

const int registered = [] {
    for (const char * kind : PROSE_KINDS) {
        benchmark::RegisterBenchmark((std::string("tokenize_prose/") + kind).c_str(),
                                     [kind](benchmark::State & s) { tokenize_prose(s, kind); })
            ->Unit(benchmark::kMillisecond);
    }
    for (const char * kind : WORST_KINDS) {
        for (const char * shape : SHAPES) {
            benchmark::RegisterBenchmark((std::string("tokenize_worst/") + kind + "/" + shape).c_str(),
                                         [kind, shape](benchmark::State & s) { tokenize_worst(s, kind, shape); })
                ->Arg(100 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
        }
    }
    return 0;
}();

} // namespace
