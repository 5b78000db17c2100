// The GPT-NeoX evaluations of both generations on a small model (512 wide, 8 heads, 4 layers,
// 4096 tokens) per weight type: one token after a 64-token prompt (a decoding step) and a 32-token
// prompt batch, on 1 and 4 threads, in tokens per second and in weight bytes read per second
// (every weight is read once per evaluation: the figure to hold against memory bandwidth).
#include "gpt-neox.h"
#include "quants/quants.h" // the v3 block quantisers

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Each benchmark writes a synthetic model file, loads it with standard output silenced, evaluates
// a 64-token prompt and then times one evaluation repeated at a fixed position. Both generations
// share the file writer, the prompt and the reporting; the encoder carried by weight_kind, the
// loader and the evaluator differ. These sizes feed both the file header and the tensor shapes,
// which keeps the two in agreement.
constexpr int k_vocab = 4096, k_ctx = 256, k_embd = 512, k_head = 8, k_layer = 4, k_rot = 16;

using bytes = std::vector<uint8_t>;

// One weight type of one generation: its ftype code and record type, and how it encodes floats.
struct weight_kind {
    // Goes into the file header, while ttype goes into each matrix record. The two are numbered
    // separately, so a new registration has to give both.
    int32_t ftype;
    int32_t ttype;
    // Replaces the contents of out and returns its size in bytes, which lets write_model serve
    // both libraries.
    size_t (*encode)(int32_t ttype, const std::vector<float> & x, bytes & out);
};

size_t encode_v3(int32_t ttype, const std::vector<float> & x, bytes & out) {
    const enum ggml_v3_type t = (enum ggml_v3_type) ttype;
    // Whole blocks only: the division drops a remainder, so the element count must be a multiple
    // of the block size. For Q4_0, with 18 bytes per 32 values, a 512 x 512 matrix takes 262144 /
    // 32 * 18 = 147456 bytes.
    const size_t n_bytes = x.size() / ggml_v3_blck_size(t) * ggml_v3_type_size(t);
    out.resize(n_bytes);
    if (t == GGML_V3_TYPE_F32) {
        memcpy(out.data(), x.data(), n_bytes);
    } else if (t == GGML_V3_TYPE_F16) {
        ggml_v3_fp32_to_fp16_row(x.data(), (ggml_v3_fp16_t *) out.data(), (int) x.size());
    } else {
        int64_t hist[16] = {};
        ggml_v3_quantize_chunk(t, x.data(), out.data(), 0, (int) x.size(), hist);
    }
    return n_bytes;
}

// Counterpart of encode_v3 that goes through the v2 library; ttype must be a ggml_v2_type value,
// since it is cast without conversion.
size_t encode_v2(int32_t ttype, const std::vector<float> & x, bytes & out) {
    const enum ggml_v2_type t = (enum ggml_v2_type) ttype;
    const size_t n_bytes = x.size() / ggml_v2_blck_size(t) * ggml_v2_type_size(t);
    out.resize(n_bytes);
    if (t == GGML_V2_TYPE_F32) {
        memcpy(out.data(), x.data(), n_bytes);
    } else if (t == GGML_V2_TYPE_F16) {
        ggml_v2_fp32_to_fp16_row(x.data(), (ggml_v2_fp16_t *) out.data(), x.size());
    } else {
        int64_t hist[16] = {};
        ggml_v2_quantize_chunk(t, x.data(), out.data(), 0, (int) x.size(), hist);
    }
    return n_bytes;
}

// Builds the whole file in memory; integers are appended as four bytes in the host's byte order.
struct file_writer {
    bytes out;
    void i32(int32_t v) {
        const uint8_t * p = (const uint8_t *) &v;
        out.insert(out.end(), p, p + 4);
    }
    // Field order is part of the format: dimension count, name length, type, dimensions, name,
    // then data. The name has no terminator, so its length has to precede it.
    void record(const std::string & name, std::vector<int32_t> ne, int32_t ttype, const bytes & data) {
        i32((int32_t) ne.size());
        i32((int32_t) name.size());
        i32(ttype);
        for (int32_t n : ne) {
            i32(n);
        }
        out.insert(out.end(), name.begin(), name.end());
        out.insert(out.end(), data.begin(), data.end());
    }
};

struct bench_model {
    std::string path;
    size_t      weight_bytes = 0;
};

// A model of random weights in `kind`, written to a temporary file.
bench_model write_model(const weight_kind & kind, const char * tag) {
    // The fixed seed and fixed order of draws give each weight kind the same float values before
    // encoding.
    std::mt19937 gen(7);
    std::uniform_real_distribution<float> dist(-0.05f, 0.05f);
    auto values = [&](size_t n) {
        std::vector<float> x(n);
        for (float & v : x) {
            v = dist(gen);
        }
        return x;
    };
    bench_model m;
    file_writer f;
    bytes data;
    // Vectors are stored as raw floats under type 0 whatever the kind, and are left out of
    // weight_bytes. A centre of 1 puts normalisation weights in about 0.95 to 1.05, so they scale
    // activations only slightly.
    auto vector = [&](const std::string & name, int32_t n, float centre) {
        std::vector<float> x = values((size_t) n);
        for (float & v : x) {
            v += centre;
        }
        f.record(name, { n }, 0, bytes((const uint8_t *) x.data(), (const uint8_t *) (x.data() + n)));
    };
    // The row length comes first in the record. Over the whole model the matrices hold 16,777,216
    // values, so weight_bytes is 32 MiB for f16.
    auto matrix = [&](const std::string & name, int32_t cols, int32_t rows) {
        m.weight_bytes += kind.encode(kind.ttype, values((size_t) cols * rows), data);
        f.record(name, { cols, rows }, kind.ttype, data);
    };
    f.i32(0x67676d6c);
    for (int32_t v : { k_vocab, k_ctx, k_embd, k_head, k_layer, k_rot, 1, kind.ftype }) {
        f.i32(v);
    }
    // Token ids aren't stored: a text's position is its id, so exactly k_vocab entries must follow
    // the header.
    for (int i = 0; i < k_vocab; ++i) {
        const std::string text = "t" + std::to_string(i);
        f.i32((int32_t) text.size());
        f.out.insert(f.out.end(), text.begin(), text.end());
    }
    const int e = k_embd;
    matrix("gpt_neox.embed_in.weight", e, k_vocab);
    vector("gpt_neox.final_layer_norm.weight", e, 1.0f);
    vector("gpt_neox.final_layer_norm.bias", e, 0.0f);
    matrix("embed_out.weight", e, k_vocab);
    for (int l = 0; l < k_layer; ++l) {
        const std::string p = "gpt_neox.layers." + std::to_string(l);
        vector(p + ".input_layernorm.weight", e, 1.0f);
        vector(p + ".input_layernorm.bias", e, 0.0f);
        matrix(p + ".attention.query_key_value.weight", e, 3 * e);
        vector(p + ".attention.query_key_value.bias", 3 * e, 0.0f);
        matrix(p + ".attention.dense.weight", e, e);
        vector(p + ".attention.dense.bias", e, 0.0f);
        vector(p + ".post_attention_layernorm.weight", e, 1.0f);
        vector(p + ".post_attention_layernorm.bias", e, 0.0f);
        matrix(p + ".mlp.dense_h_to_4h.weight", e, 4 * e);
        vector(p + ".mlp.dense_h_to_4h.bias", 4 * e, 0.0f);
        matrix(p + ".mlp.dense_4h_to_h.weight", 4 * e, e);
        vector(p + ".mlp.dense_4h_to_h.bias", e, 0.0f);
    }
    // Both generations use the tags f16 and q4_0 and so share a path within one process. That
    // works because each benchmark rewrites the file before loading and removes it when done.
    m.path = "/tmp/qlfn-neox-bench-" + std::to_string(getpid()) + "-" + tag + ".bin";
    FILE * file = fopen(m.path.c_str(), "wb");
    fwrite(f.out.data(), f.out.size(), 1, file);
    fclose(file);
    return m;
}

std::vector<int32_t> prompt_ids(int n) {
    std::vector<int32_t> ids((size_t) n);
    for (int i = 0; i < n; ++i) {
        // Gives 0, 37, 74 and so on; for 64 ids the largest is 63 * 37 = 2331, so they are all
        // distinct and below the vocabulary size.
        ids[i] = i * 37 % k_vocab;
    }
    return ids;
}

void report(benchmark::State & state, int n_batch, const bench_model & m) {
    // Tokens scale with the batch but bytes don't: a batch of 32 still counts one pass over the
    // matrices.
    state.counters["tokens/s"] = benchmark::Counter(double(n_batch) * state.iterations(), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(m.weight_bytes));
}

// Loads quietly: the loaders print their progress to standard output.
template <typename Load> LoadResult quiet_load(Load load) {
    // Text already buffered must leave before descriptor 1 is redirected, or it would end up in
    // /dev/null.
    fflush(stdout);
    const int saved = dup(1);
    const int null  = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    const LoadResult result = load();
    // Flushed while descriptor 1 still points at /dev/null; otherwise the loader's buffered text
    // would appear once the output is restored.
    fflush(stdout);
    dup2(saved, 1);
    close(null);
    close(saved);
    return result;
}

void BM_NeoxV3Eval(benchmark::State & state, weight_kind kind, const char * tag) {
    const int n_batch = (int) state.range(0), n_threads = (int) state.range(1);
    const bench_model m = write_model(kind, tag);
    gpt_neox_model model;
    gpt_vocab vocab;
    model.hparams.n_ctx = k_ctx;
    std::vector<float> logits;
    uint64_t mem_per_token = 0;
    const std::vector<int32_t> prompt = prompt_ids(64);
    // The || skips the prompt evaluation when loading fails. The prompt runs untimed and fills the
    // 64 positions that the single-token step continues from.
    if (quiet_load([&] { return gpt_neox_model_load(m.path, model, vocab, 405, 0); }) != LOAD_SUCCESS ||
        !gpt_neox_eval(model, n_threads, 0, prompt, logits, mem_per_token, true)) {
        // No return is needed: once an error is set, the timed loop runs no iterations, and
        // control still reaches the cleanup below.
        state.SkipWithError("the model did not load");
    }
    const std::vector<int32_t> batch(prompt.begin(), prompt.begin() + n_batch);
    for (auto _ : state) {
        // a step after the prompt, or a prompt batch from the start
        if (!gpt_neox_eval(model, n_threads, n_batch == 1 ? 64 : 0, batch, logits, mem_per_token, true)) {
            state.SkipWithError("evaluation failed");
            // SkipWithError doesn't leave a loop that is already running, so the break is
            // required.
            break;
        }
    }
    report(state, n_batch, m);
    if (model.ctx != nullptr) {
        ggml_v3_free(model.ctx);
    }
    std::remove(m.path.c_str());
}

void BM_NeoxV2Eval(benchmark::State & state, weight_kind kind, const char * tag) {
    const int n_batch = (int) state.range(0), n_threads = (int) state.range(1);
    // Set before the model is written and kept through loading and evaluation. It outlasts this
    // function unless reset, so an early return added here would leak the setting into later
    // benchmarks.
    SetQuantsUnshuffled(true);
    const bench_model m = write_model(kind, tag);
    gpt_neox_v2_model model;
    gpt_vocab vocab;
    std::vector<float> logits;
    uint64_t mem_per_token = 0;
    const std::vector<int32_t> prompt = prompt_ids(64);
    if (quiet_load([&] { return gpt_neox_v2_model_load(m.path, model, vocab, 403); }) != LOAD_SUCCESS ||
        !gpt_neox_v2_eval(model, n_threads, 0, prompt, logits, mem_per_token)) {
        state.SkipWithError("the model did not load");
    }
    const std::vector<int32_t> batch(prompt.begin(), prompt.begin() + n_batch);
    for (auto _ : state) {
        // The position stays at 64 or 0 in every iteration, so the context doesn't grow and each
        // iteration does the same amount of work.
        if (!gpt_neox_v2_eval(model, n_threads, n_batch == 1 ? 64 : 0, batch, logits, mem_per_token)) {
            state.SkipWithError("evaluation failed");
            break;
        }
    }
    report(state, n_batch, m);
    if (model.ctx != nullptr) {
        ggml_v2_free(model.ctx);
    }
    SetQuantsUnshuffled(false);
    std::remove(m.path.c_str());
}

// The name doubles as the file tag through #name. Wall time is used because the default CPU time
// covers the main thread only and would miss the work of the other threads.
#define NEOX_EVAL(fn, name, ftype, ttype, encode)                                                              \
    BENCHMARK_CAPTURE(fn, name, weight_kind{ ftype, ttype, encode }, #name)->ArgNames({ "batch", "threads" })  \
        ->Args({ 1, 1 })->Args({ 1, 4 })->Args({ 32, 1 })->Args({ 32, 4 })->Unit(benchmark::kMillisecond)     \
        ->UseRealTime()
NEOX_EVAL(BM_NeoxV3Eval, f16, 1, GGML_V3_TYPE_F16, encode_v3);
NEOX_EVAL(BM_NeoxV3Eval, q4_0, 2, GGML_V3_TYPE_Q4_0, encode_v3);
NEOX_EVAL(BM_NeoxV2Eval, f16, 1, GGML_V2_TYPE_F16, encode_v2);
NEOX_EVAL(BM_NeoxV2Eval, q4_0, 2, GGML_V2_TYPE_Q4_0, encode_v2);
NEOX_EVAL(BM_NeoxV2Eval, q5_1, 9, GGML_V2_TYPE_Q5_1, encode_v2);

} // namespace
