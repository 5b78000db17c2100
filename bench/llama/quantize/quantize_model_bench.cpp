// The model quantiser on a llama model of 272 MB in F32 (136 MB in F16): one block of n_embd
// 2048 and n_ff 5632 with a 4096-token vocabulary, every matrix converted to one type (uniform),
// from 1 and from all threads. Beside it, in the same run, ggml_quantize_chunk alone on the same
// rows from memory, split over the same number of threads: the quantiser's reading, conversion,
// validation and writing should cost little against the quantisation itself. Both report the
// F32 values converted per second ("values/s") and the input bytes per second.
#include "bench-threads.h"

#include "llama.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// Times file-to-file quantisation against the bare quantisation kernel on identical values. rows()
// generates the F32 matrices once; model_file writes them to a GGUF file as F32 or F16, and
// quantize_chunk_alone reads them straight from memory. quantize_model takes its input file from
// model_in() and writes a scratch output that it deletes after each successful pass.
// register_all() pairs the two benchmarks for every target type and thread count, and runs during
// static initialisation, before main starts.
void quiet(ggml_log_level, const char *, void *) {}

// The two row lengths, 2048 and 5632, are 8 and 22 times 256, the super-block size of the K-quants
// and IQ4_XS, so a row splits into whole blocks for each target type.
constexpr int64_t n_vocab = 4096, n_embd = 2048, n_ff = 5632;

struct matrix_desc {
    std::string name;
    int64_t     ne0, ne1;
};

std::vector<matrix_desc> model_matrices() {
    return {
        { "token_embd.weight", n_embd, n_vocab },  { "output.weight", n_embd, n_vocab },
        { "blk.0.attn_q.weight", n_embd, n_embd }, { "blk.0.attn_k.weight", n_embd, n_embd },
        { "blk.0.attn_v.weight", n_embd, n_embd }, { "blk.0.attn_output.weight", n_embd, n_embd },
        { "blk.0.ffn_gate.weight", n_embd, n_ff }, { "blk.0.ffn_down.weight", n_ff, n_embd },
        { "blk.0.ffn_up.weight", n_embd, n_ff },
    };
}

// The rows of every matrix, one F32 buffer each, filled with a fixed pseudo-random pattern.
struct model_rows {
    std::vector<matrix_desc>                 descs = model_matrices();
    // data[i] holds the values of descs[i]; the users of this struct index both with the same i,
    // so the order must stay in step.
    std::vector<bench::aligned_vector<float>> data;
    // Sums to 68157440: 16777216 for the embedding and output pair, the same for the four
    // attention matrices, and 34603008 for the three feed-forward ones. At 4 bytes each that is
    // the 272 MB of the F32 model.
    int64_t                                  n_values = 0;

    model_rows() {
        uint32_t state = 1;
        for (const matrix_desc & d : descs) {
            bench::aligned_vector<float> v((size_t) (d.ne0 * d.ne1));
            for (float & x : v) {
                state = state * 1664525u + 1013904223u;
                x = (float) (state >> 8) / (float) (1u << 24) - 0.5f;
            }
            n_values += d.ne0 * d.ne1;
            data.push_back(std::move(v));
        }
    }
};

// Built on the first call and then shared read-only, so the files and the in-memory benchmark work
// on the same values.
const model_rows & rows() {
    static const model_rows r;
    return r;
}

std::string scratch_dir() {
    // /dev/shm is normally backed by memory, which keeps disk speed out of the measurement; /tmp
    // is the fallback where it is absent or not writable.
    return access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
}

// The model file with its matrices stored as `type` (F32 or F16), written once per process.
struct model_file {
    std::string path;
    size_t      n_bytes = 0;

    explicit model_file(ggml_type type) {
        path = scratch_dir() + "/qlfn-quantize-bench-" + std::to_string(getpid()) + "-" + ggml_type_name(type) + ".gguf";
        gguf_context * g = gguf_init_empty();
        gguf_set_val_str(g, "general.architecture", "llama");
        gguf_set_val_u32(g, "llama.context_length", 4096);
        gguf_set_val_u32(g, "llama.embedding_length", n_embd);
        gguf_set_val_u32(g, "llama.feed_forward_length", n_ff);
        gguf_set_val_u32(g, "llama.attention.head_count", 16);
        gguf_set_val_u32(g, "llama.block_count", 1);
        gguf_set_val_f32(g, "llama.attention.layer_norm_rms_epsilon", 1e-5f);
        gguf_set_val_str(g, "tokenizer.ggml.model", "llama");
        std::vector<std::string>  tokens(n_vocab);
        std::vector<const char *> ptrs(n_vocab);
        for (int64_t i = 0; i < n_vocab; ++i) {
            tokens[i] = "t" + std::to_string(i);
            ptrs[i]   = tokens[i].c_str();
        }
        gguf_set_arr_str(g, "tokenizer.ggml.tokens", ptrs.data(), (int) n_vocab);

        const model_rows & r = rows();
        // One tensor overhead more than there are matrices is reserved as slack; the data itself
        // also lives in this context because no_alloc is false.
        size_t mem = ggml_tensor_overhead() * (r.descs.size() + 1);
        for (const matrix_desc & d : r.descs) {
            mem += ggml_row_size(type, d.ne0) * d.ne1 + 64;
        }
        const ggml_init_params params = { mem, nullptr, false };
        ggml_context * ctx = ggml_init(params);
        for (size_t i = 0; i < r.descs.size(); ++i) {
            const matrix_desc & d = r.descs[i];
            ggml_tensor * t = ggml_new_tensor_2d(ctx, type, d.ne0, d.ne1);
            ggml_set_name(t, d.name.c_str());
            // For F32 this is a plain copy and for F16 a conversion, so one call serves both input
            // types.
            ggml_quantize_chunk(type, r.data[i].data(), t->data, 0, d.ne1, d.ne0, nullptr);
            n_bytes += ggml_nbytes(t);
            gguf_add_tensor(g, t);
        }
        if (!gguf_write_to_file(g, path.c_str(), false)) {
            // An empty path records the failed write: quantize_model then skips its run, and the
            // destructor has no file to unlink.
            path.clear();
        }
        gguf_free(g);
        ggml_free(ctx);
    }
    ~model_file() {
        if (!path.empty()) {
            unlink(path.c_str());
        }
    }
};

const model_file & model_in(ggml_type type) {
    // Both files are written on the first call, whichever type is asked for. As statics they are
    // not retried after a failure, so later benchmarks on that input are skipped too.
    static const model_file f32(GGML_TYPE_F32);
    static const model_file f16(GGML_TYPE_F16);
    return type == GGML_TYPE_F32 ? f32 : f16;
}

llama_ftype ftype_of(ggml_type type) {
    switch (type) {
        case GGML_TYPE_Q8_0:   return LLAMA_FTYPE_MOSTLY_Q8_0;
        case GGML_TYPE_Q4_K:   return LLAMA_FTYPE_MOSTLY_Q4_K_M;
        case GGML_TYPE_Q6_K:   return LLAMA_FTYPE_MOSTLY_Q6_K;
        // IQ4_XS is reached through the default, so a type added to k_targets needs its own case
        // here or it would be quantised as IQ4_XS under another label.
        default:               return LLAMA_FTYPE_MOSTLY_IQ4_XS;
    }
}

const ggml_type k_targets[] = { GGML_TYPE_Q8_0, GGML_TYPE_Q4_K, GGML_TYPE_Q6_K, GGML_TYPE_IQ4_XS };

// args: input type, target type, threads
void quantize_model(benchmark::State & state) {
    const ggml_type input  = (ggml_type) state.range(0);
    const ggml_type target = (ggml_type) state.range(1);
    const int       n_threads = (int) state.range(2);
    const model_file & in = model_in(input);
    if (in.path.empty()) {
        state.SkipWithError("could not write the model");
        return;
    }
    const std::string out = scratch_dir() + "/qlfn-quantize-bench-out-" + std::to_string(getpid()) + ".gguf";
    llama_model_quantize_params p = llama_model_quantize_default_params();
    p.target_ftype = ftype_of(target);
    // Q4_K maps to a mostly-Q4_K_M file type, a recipe that can mix types; uniform holds every
    // matrix to the target, as the comparison with quantize_chunk_alone requires.
    p.uniform      = true;
    p.thread_count = n_threads;
    llama_log_set(quiet, nullptr);
    for (auto _ : state) {
        if (llama_model_quantize(in.path.c_str(), out.c_str(), &p) != 0) {
            state.SkipWithError("quantisation failed");
            break;
        }
        unlink(out.c_str());
    }
    llama_log_set(nullptr, nullptr);
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) in.n_bytes);
    state.counters["values/s"] =
        benchmark::Counter((double) rows().n_values * (double) state.iterations(), benchmark::Counter::kIsRate);
    state.SetLabel(std::string(ggml_type_name(input)) + " -> " + ggml_type_name(target));
}

// ggml_quantize_chunk alone over the same rows: threads take chunks of whole rows (at least 16384
// values, as the quantiser does) from a shared counter, into buffers already in memory.
void quantize_chunk_alone(benchmark::State & state) {
    const ggml_type target    = (ggml_type) state.range(0);
    const int       n_threads = (int) state.range(1);
    const model_rows & r = rows();
    std::vector<std::vector<uint8_t>> out;
    for (const matrix_desc & d : r.descs) {
        // The buffers are allocated and zeroed ahead of the timed loop, so their first page faults
        // are not counted.
        out.emplace_back(ggml_row_size(target, d.ne0) * d.ne1);
    }
    bench::spin_pool pool(n_threads);
    for (auto _ : state) {
        for (size_t i = 0; i < r.descs.size(); ++i) {
            const matrix_desc & d = r.descs[i];
            // Whole rows only: 2048-value rows go 8 to a chunk (16384 values), and the 5632-value
            // rows of ffn_down go 2 to a chunk (11264 values). The lower limit of 1 keeps a row
            // longer than 16384 from giving an empty chunk and an endless loop.
            const int64_t rows_per_chunk = std::max<int64_t>(1, 16384 / d.ne0);
            std::atomic<int64_t> next{ 0 };
            // The lambda captures the loop's locals by reference, next among them, so run() has to
            // return only after its threads have finished.
            pool.run([&](int) {
                for (int64_t first; (first = next.fetch_add(rows_per_chunk)) < d.ne1;) {
                    const int64_t n = std::min(rows_per_chunk, d.ne1 - first);
                    // The start offset counts values, not rows or bytes: in a 2048-wide matrix,
                    // row 24 starts at 49152. The call derives the output position from it, so
                    // threads write to separate rows of one buffer without locking.
                    ggml_quantize_chunk(target, r.data[i].data(), out[i].data(), first * d.ne0, n, d.ne0, nullptr);
                }
            });
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t) state.iterations() * r.n_values * (int64_t) sizeof(float));
    state.counters["values/s"] =
        benchmark::Counter((double) r.n_values * (double) state.iterations(), benchmark::Counter::kIsRate);
    state.SetLabel(std::string("f32 -> ") + ggml_type_name(target));
}

// The kernel is registered just ahead of the two quantiser runs with the same target and threads,
// which puts comparable results side by side. Two thread counts, four targets and three runs make
// 24 benchmarks.
void register_all() {
    for (int threads : { 1, bench::all_threads() }) {
        for (ggml_type target : k_targets) {
            benchmark::RegisterBenchmark("quantize_chunk_alone", quantize_chunk_alone)
                ->Args({ target, threads })->Unit(benchmark::kMillisecond)->UseRealTime();
            for (ggml_type input : { GGML_TYPE_F32, GGML_TYPE_F16 }) {
                benchmark::RegisterBenchmark("llama_model_quantize", quantize_model)
                    ->Args({ input, target, threads })->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
            }
        }
    }
}

// The comma expression exists for its side effect: initialising this constant performs the
// registration.
const bool registered = (register_all(), true);

} // namespace
