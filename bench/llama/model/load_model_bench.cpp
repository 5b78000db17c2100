// Loading a small llama model (4 blocks, n_embd 1024, Q8_0 matrices, about 60 MB) end to end:
// mapped or read, with and without tensor checks. Reported as weight bytes loaded per second;
// the file sits in the page cache after the first run, so this measures the loader, not the disk.
#include "llama.h"
#include "loader/llama-model-loader.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// Builds a small llama-architecture GGUF file in /tmp and times opening and freeing it through the
// public llama API. model_file() creates the file on its first call and keeps it until static
// destruction, so the four argument pairs share one file, whose path carries the process id.
// BM_LoadModel asks for it before its timed loop, which leaves the writing out of the figures,
// then silences the log for the run and restores the default logger afterwards.
void quiet(ggml_log_level, const char *, void *) {}

constexpr int64_t n_vocab = 4096, n_embd = 1024, n_ff = 2816, n_layer = 4;

struct bench_model {
    std::string path;
    uint64_t    n_bytes = 0;

    bench_model() {
        path = "/tmp/qlfn-load-bench-" + std::to_string(getpid()) + ".gguf";
        gguf_context * g = gguf_init_empty();
        gguf_set_val_str(g, "general.architecture", "llama");
        gguf_set_val_u32(g, "llama.context_length", 4096);
        gguf_set_val_u32(g, "llama.embedding_length", n_embd);
        gguf_set_val_u32(g, "llama.feed_forward_length", n_ff);
        gguf_set_val_u32(g, "llama.attention.head_count", 16);
        gguf_set_val_u32(g, "llama.block_count", n_layer);
        gguf_set_val_f32(g, "llama.attention.layer_norm_rms_epsilon", 1e-5f);
        gguf_set_val_str(g, "tokenizer.ggml.model", "llama");
        // Both vectors get their final size here: ptrs points into the strings' own storage, which
        // growing the vector could move.
        std::vector<std::string> tokens(n_vocab);
        std::vector<const char *> ptrs(n_vocab);
        for (int64_t i = 0; i < n_vocab; ++i) {
            tokens[i] = "t" + std::to_string(i);
            ptrs[i] = tokens[i].c_str();
        }
        gguf_set_arr_str(g, "tokenizer.ggml.tokens", ptrs.data(), (int) n_vocab);

        // ne0 is the row length and ne1 the number of rows. Q8_0 packs 32 values to a block, so
        // ne0 must be a multiple of 32: 1024 gives 32 blocks, 2816 gives 88.
        struct desc { std::string name; int64_t ne0, ne1; ggml_type type; };
        std::vector<desc> descs = {
            { "token_embd.weight", n_embd, n_vocab, GGML_TYPE_Q8_0 },
            { "output_norm.weight", n_embd, 1, GGML_TYPE_F32 },
            { "output.weight", n_embd, n_vocab, GGML_TYPE_Q8_0 },
        };
        for (int64_t i = 0; i < n_layer; ++i) {
            const std::string b = "blk." + std::to_string(i) + ".";
            for (const char * m : { "attn_q", "attn_k", "attn_v", "attn_output" }) {
                descs.push_back({ b + m + ".weight", n_embd, n_embd, GGML_TYPE_Q8_0 });
            }
            descs.push_back({ b + "attn_norm.weight", n_embd, 1, GGML_TYPE_F32 });
            descs.push_back({ b + "ffn_norm.weight", n_embd, 1, GGML_TYPE_F32 });
            descs.push_back({ b + "ffn_gate.weight", n_embd, n_ff, GGML_TYPE_Q8_0 });
            descs.push_back({ b + "ffn_down.weight", n_ff, n_embd, GGML_TYPE_Q8_0 });
            descs.push_back({ b + "ffn_up.weight", n_embd, n_ff, GGML_TYPE_Q8_0 });
        }

        size_t mem = ggml_tensor_overhead() * descs.size();
        for (const desc & d : descs) {
            // The context holds the tensor data too, since no_alloc is false below; the 64 spare
            // bytes per tensor cover alignment padding. A Q8_0 row of 1024 values takes 32 blocks
            // of 34 bytes, 1088 in all.
            mem += ggml_row_size(d.type, d.ne0) * d.ne1 + 64;
        }
        const ggml_init_params params = { mem, nullptr, false };
        ggml_context * ctx = ggml_init(params);
        uint32_t state = 1;
        for (const desc & d : descs) {
            ggml_tensor * t = ggml_new_tensor_2d(ctx, d.type, d.ne0, d.ne1);
            ggml_set_name(t, d.name.c_str());
            std::vector<float> values(d.ne0 * d.ne1);
            for (float & v : values) {
                state = state * 1664525u + 1013904223u;
                // The top 24 bits fit a float exactly, giving values in [-0.5, 0.5). The first
                // state, 1015568748, shifts to 3967065 and yields about -0.264.
                v = (float) (state >> 8) / (float) (1u << 24) - 0.5f;
            }
            ggml_quantize_chunk(d.type, values.data(), t->data, 0, d.ne1, d.ne0, nullptr);
            n_bytes += ggml_nbytes(t);
            gguf_add_tensor(g, t);
        }
        // The gguf context refers to tensor data owned by ctx, so the file has to be written
        // before either is freed.
        gguf_write_to_file(g, path.c_str(), false);
        gguf_free(g);
        ggml_free(ctx);
    }
    ~bench_model() { unlink(path.c_str()); }
};

const bench_model & model_file() {
    static const bench_model model;
    return model;
}

void BM_LoadModel(benchmark::State & state) {
    const bench_model & file = model_file();
    llama_log_set(quiet, nullptr);
    llama_model_params p = llama_model_default_params();
    p.use_mmap = state.range(0) != 0;
    p.check_tensors = state.range(1) != 0;
    for (auto _ : state) {
        llama_model * model = llama_load_model_from_file(file.path.c_str(), p);
        if (model == nullptr) {
            state.SkipWithError("load failed");
            break;
        }
        // Freeing stays inside the timed loop, so each iteration's time covers unloading as well.
        llama_free_model(model);
    }
    llama_log_set(nullptr, nullptr);
    state.SetBytesProcessed((int64_t) (state.iterations() * file.n_bytes));
}

BENCHMARK(BM_LoadModel)->ArgNames({ "mmap", "check" })
    ->Args({ 1, 0 })->Args({ 0, 0 })->Args({ 1, 1 })->Args({ 0, 1 })
    ->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
