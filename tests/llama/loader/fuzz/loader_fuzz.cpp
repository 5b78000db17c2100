// libFuzzer target for the model loader. Each input is written as the first file of a two-file
// split set whose second file is a fixed valid split, then opened with mapping on. What the loader
// accepts is walked: every tensor's first and last byte through its mapping, every metadata key
// through every getter, and the key/value text map; then its vocabulary is loaded, a text tokenised
// with both flags and every token turned back into text. Runtime errors are the expected refusals.
#include "fuzz-second-split.h"
#include "loader/llama-model-loader.h"
#include "llama-impl.h"
#include "model/llama-model.h"
#include "vocab/llama-vocab.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>

#include <unistd.h>

namespace {

std::string g_dir;
std::string g_main_path;
std::string g_second_path;
volatile uint8_t g_sink;

void quiet(ggml_log_level, const char *, void *) {}

// What a loaded vocabulary must survive: tokenising with each flag pair and every id's text. The
// tokenisers' own errors (no token for a byte, invalid UTF-8) are expected.
void walk_vocab(llama_model_loader & ml) {
    llama_model model;
    model.arch = ml.get_arch();
    try {
        llm_load_vocab(ml, model);
    } catch (const std::exception &) {
        return;
    }
    const llama_vocab & vocab = model.vocab;
    for (int flags = 0; flags < 4; ++flags) {
        try {
            for (const llama_token t : llama_tokenize_internal(vocab, "<s>ab a\n\xC3\xA9<|end|>", flags & 1, flags & 2)) {
                if (!vocab.is_valid_id(t)) {
                    __builtin_trap();
                }
            }
        } catch (const std::exception &) {
        }
    }
    if (vocab.type == LLAMA_VOCAB_TYPE_NONE) {
        return;
    }
    char piece[4];
    for (llama_token t = -1; t <= vocab.n_vocab(); ++t) {
        g_sink = (uint8_t) llama_token_to_piece(vocab, t, piece, sizeof(piece), t & 1);
    }
}

template <typename T>
void try_get(llama_model_loader & ml, const std::string & key) {
    T value{};
    try {
        ml.get_key(key, value, false);
    } catch (const std::runtime_error &) {
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    char dir[] = "/tmp/qlfn-loader-fuzz-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        abort();
    }
    g_dir         = dir;
    g_main_path   = g_dir + "/m-00001-of-00002.gguf";
    g_second_path = g_dir + "/m-00002-of-00002.gguf";
    // two small tensors, so inputs derived from a split seed find a partner
    if (!fuzz_write_second_split(g_second_path, 4, { { "s1_t0", GGML_TYPE_F32, 32, 2 }, { "s1_t1", GGML_TYPE_Q4_0, 32, 2 } })) {
        abort();
    }
    atexit([] {
        std::remove(g_main_path.c_str());
        std::remove(g_second_path.c_str());
        rmdir(g_dir.c_str());
    });
    llama_log_set(quiet, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    FILE * f = fopen(g_main_path.c_str(), "wb");
    if (f == nullptr || fwrite(data, 1, size, f) != size || fclose(f) != 0) {
        abort();
    }
    try {
        llama_model_loader ml(g_main_path, true, false, nullptr);
        ml.init_mappings(false, nullptr);
        for (const auto & w : ml.weights) {
            const size_t n = ggml_nbytes(w.tensor);
            if (w.offset + n > ml.files.at(w.idx)->size) {
                __builtin_trap();
            }
            if (n > 0) {
                const uint8_t * p = (const uint8_t *) ml.mappings.at(w.idx)->addr + w.offset;
                g_sink = p[0];
                g_sink = p[n - 1];
            }
        }
        for (int i = 0; i < gguf_get_n_kv(ml.metadata); ++i) {
            const std::string key = gguf_get_key(ml.metadata, i);
            try_get<uint32_t>(ml, key);
            try_get<int32_t>(ml, key);
            try_get<uint16_t>(ml, key);
            try_get<bool>(ml, key);
            try_get<float>(ml, key);
            try_get<std::string>(ml, key);
            try_get<enum llama_pooling_type>(ml, key);
            uint32_t n = 0;
            try {
                ml.get_arr_n(key, n);
            } catch (const std::runtime_error &) {
            }
        }
        const auto texts = ml.kv_text_map();
        for (const auto & kv : texts) {
            g_sink = (uint8_t) kv.second.size();
        }
        walk_vocab(ml);
    } catch (const std::runtime_error &) {
    }
    return 0;
}
