// GGUF metadata throughput: reading and writing the metadata of a language-model-sized file (a
// 150,000-token vocabulary with scores and token types, and 300 tensor infos).
#include "gguf/gguf-impl.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Builds synthetic model metadata once and keeps it in two forms: the live context, which the
// write benchmark serializes, and its serialized image, which the read benchmark parses. Both
// share the one instance and leave it unchanged, so building it stays out of the timed loops.
struct model_meta {
    ggml_context *       tctx = nullptr;
    gguf_context *       ctx  = nullptr;
    std::vector<uint8_t> image;

    model_meta() {
        const int n_vocab = 150000;
        std::vector<std::string>  tokens(n_vocab);
        std::vector<const char *> ptrs(n_vocab);
        std::vector<float>        scores(n_vocab);
        std::vector<int32_t>      types(n_vocab, 1);
        for (int i = 0; i < n_vocab; ++i) {
            // The product peaks near 1.19 billion, so it fits an int. The modulus is prime and
            // larger than the vocabulary, so no token repeats: i = 127 gives 1005713 % 1000003,
            // "tok_5710".
            tokens[i] = "tok_" + std::to_string(i * 7919 % 1000003);
            // The pointers stay valid because the token vector got its full size up front and each
            // string is set before its address is taken.
            ptrs[i]   = tokens[i].c_str();
            scores[i] = -(float) i;
        }
        ctx = gguf_init_empty();
        gguf_set_val_str(ctx, "general.architecture", "llama");
        gguf_set_val_u32(ctx, "llama.context_length", 4096);
        gguf_set_arr_str(ctx, "tokenizer.ggml.tokens", ptrs.data(), n_vocab);
        gguf_set_arr_data(ctx, "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, scores.data(), n_vocab);
        gguf_set_arr_data(ctx, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, types.data(), n_vocab);
        // With no_alloc set, the arena holds just the 300 tensor headers, not the weights they
        // describe.
        tctx = ggml_init({ 300 * ggml_tensor_overhead(), nullptr, true });
        for (int i = 0; i < 300; ++i) {
            ggml_tensor * t = ggml_new_tensor_2d(tctx, GGML_TYPE_Q4_0, 4096, 4096);
            ggml_format_name(t, "blk.%d.ffn_down.weight", i);
            gguf_add_tensor(ctx, t);
        }
        // Sized after the last tensor is added, since every key and tensor info adds to the
        // metadata.
        image.resize(gguf_get_meta_size(ctx));
        gguf_get_meta_data(ctx, image.data());
    }
    ~model_meta() {
        gguf_free(ctx);
        ggml_free(tctx);
    }
};

const model_meta & meta() {
    static model_meta m;
    return m;
}

void BM_gguf_read_meta(benchmark::State & state) {
    const model_meta & m = meta();
    for (auto _ : state) {
        gguf_context * ctx = gguf_init_from_buffer(m.image.data(), m.image.size(), { true, nullptr });
        benchmark::DoNotOptimize(ctx);
        // Freed inside the loop, so the read time includes releasing the parsed context.
        gguf_free(ctx);
    }
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) m.image.size());
}
BENCHMARK(BM_gguf_read_meta)->Unit(benchmark::kMillisecond);

void BM_gguf_write_meta(benchmark::State & state) {
    const model_meta & m = meta();
    std::vector<uint8_t> out(m.image.size());
    for (auto _ : state) {
        gguf_get_meta_data(m.ctx, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) m.image.size());
}
BENCHMARK(BM_gguf_write_meta)->Unit(benchmark::kMillisecond);

} // namespace
