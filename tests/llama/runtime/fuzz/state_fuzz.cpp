// libFuzzer target for saved state: each input goes to one of the four readers (its first byte
// picks which) against a context holding two sequences. A refused input must leave the context's
// state byte for byte as it was; an accepted one must leave a context that decodes.
#include "state-fuzz-model.h"

#include "runtime/llama-state.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

std::string     g_dir;
std::string     g_file;
llama_model *   g_model = nullptr;
llama_context * g_ctx   = nullptr;
std::vector<uint8_t> g_base; // the context's state before every input

void quiet(ggml_log_level, const char *, void *) {}

std::vector<uint8_t> state() {
    std::vector<uint8_t> blob(llama_state_get_size(g_ctx));
    blob.resize(llama_state_get_data(g_ctx, blob.data()));
    return blob;
}

bool write_input(const uint8_t * data, size_t size) {
    FILE * f = fopen(g_file.c_str(), "wb");
    return f != nullptr && fwrite(data, 1, size, f) == size && fclose(f) == 0;
}

// One token more in every sequence the restore left, at the position after its last.
void decode_after(llama_context * ctx) {
    for (llama_seq_id s = 0; s < 2; ++s) {
        const llama_pos pos = llama_kv_cache_seq_pos_max(ctx, s) + 1;
        llama_token token = 3;
        llama_batch batch = llama_batch_get_one(&token, 1, pos, s);
        llama_decode(ctx, batch); // a full cache may refuse; it must not crash
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    char dir[] = "/tmp/qlfn-state-fuzz-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        abort();
    }
    g_dir  = dir;
    g_file = g_dir + "/input.bin";
    llama_log_set(quiet, nullptr);

    static tiny_gguf g; // removes its file at exit
    state_fuzz::write_model(g);
    g_model = llama_load_model_from_file(g.write_as(g_dir + "/m.gguf").c_str(), llama_model_default_params());
    g_ctx   = g_model ? state_fuzz::new_context(g_model) : nullptr;
    if (g_ctx == nullptr || !state_fuzz::decode_history(g_ctx)) {
        abort();
    }
    g_base = state();
    atexit([] {
        llama_free(g_ctx);
        llama_free_model(g_model);
        std::remove(g_file.c_str());
        rmdir(g_dir.c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const uint8_t reader = data[0] % state_fuzz::N_READERS;
    const uint8_t * input = data + 1;
    const size_t    n     = size - 1;
    bool accepted = false;
    switch (reader) {
        case state_fuzz::BLOB: {
            // the memory form reads at most the size bound: hand it that many bytes, the input
            // first and zeros after it, in a buffer the sanitizer watches
            std::vector<uint8_t> buf(input, input + n);
            buf.resize(std::max(n, llama_state_get_size(g_ctx)), 0);
            accepted = llama_state_set_data(g_ctx, buf.data()) > 0;
            break;
        }
        case state_fuzz::SEQ: {
            std::vector<uint8_t> buf(input, input + n);
            buf.resize(std::max(n, llama_state_seq_max_size(*g_ctx)), 0);
            accepted = llama_state_seq_set_data(g_ctx, buf.data(), state_fuzz::k_dest_seq) > 0;
            break;
        }
        case state_fuzz::SESSION:
        case state_fuzz::SEQ_FILE: {
            if (!write_input(input, n)) {
                abort();
            }
            std::vector<llama_token> tokens(64);
            size_t n_tokens = 0;
            accepted = reader == state_fuzz::SESSION
                           ? llama_state_load_file(g_ctx, g_file.c_str(), tokens.data(), tokens.size(), &n_tokens)
                           : llama_state_seq_load_file(g_ctx, g_file.c_str(), state_fuzz::k_dest_seq, tokens.data(),
                                                       tokens.size(), &n_tokens) > 0;
            break;
        }
    }
    if (!accepted) {
        if (state() != g_base) {
            __builtin_trap(); // a refusal changed the context
        }
        return 0;
    }
    decode_after(g_ctx);
    if (llama_state_set_data(g_ctx, g_base.data()) == 0) {
        __builtin_trap(); // the context no longer takes its own state
    }
    return 0;
}
