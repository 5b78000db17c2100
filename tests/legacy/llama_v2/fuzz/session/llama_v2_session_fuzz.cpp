// libFuzzer target for the llama_v2 engine's session files and state images: each input is loaded
// as a session file, and read as a state image, into a context of a tiny fixed model. Refusals are
// expected (file errors leave the session loader as exceptions, by its contract); a crash, an
// out-of-bounds access, an allocation beyond the input or a cache that claims more than the context
// is not. What was restored is then saved as an image again.
#include "llama-v2-impl.h"
#include "fuzz-input-file.h"
#include "fuzz-mutate-outside.h"
#include "session-rng-field.h"
#include "tiny-ggjt-llama.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

fuzz_input_file g_input;
llama_v2_context * g_ctx = nullptr;
constexpr int k_n_ctx = 8;

void check(bool cond) {
    if (!cond) {
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_input.open("llama-v2-session");
    const std::vector<uint8_t> model = tiny_ggjt::llama_model(LLAMA_V2_FILE_MAGIC_GGJT, 1);
    const char * model_path = g_input.write(model.data(), model.size());
    llama_v2_context_params p = llama_v2_context_default_params();
    p.seed = 1;
    p.n_ctx = k_n_ctx;
    p.use_mmap = false;
    p.logits_all = true;
    p.embedding = true;
    p.progress_callback = [](float, void *) {};
    g_ctx = llama_v2_init_from_file(model_path, p);
    check(g_ctx != nullptr);
    // QLFN_WRITE_SEEDS=<dir>: write a session file and a state image of this model after three
    // tokens, the seeds the committed corpus starts from.
    if (const char * dir = getenv("QLFN_WRITE_SEEDS")) {
        const llama_v2_token ids[3] = { 1, 4, 6 };
        check(llama_v2_eval(g_ctx, ids, 3, 0, 1) == 0);
        check(llama_v2_save_session_file(g_ctx, (std::string(dir) + "/session-3.bin").c_str(), ids, 3));
        std::vector<uint8_t> image(llama_v2_get_state_size(g_ctx));
        image.resize(llama_v2_copy_state_data(g_ctx, image.data()));
        FILE * f = fopen((std::string(dir) + "/state-3.bin").c_str(), "wb");
        check(f != nullptr && fwrite(image.data(), 1, image.size(), f) == image.size());
        fclose(f);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    const char * path = g_input.write(data, size);
    llama_v2_token tokens[k_n_ctx];
    size_t n_tokens = 0;
    try {
        if (llama_v2_load_session_file(g_ctx, path, tokens, k_n_ctx, &n_tokens)) {
            check(n_tokens <= size_t(k_n_ctx));
        }
    } catch (const std::exception &) {
    }
    check(llama_v2_get_kv_cache_token_count(g_ctx) <= k_n_ctx);
    // the input as a state image, in a buffer of the bound the image may use
    std::vector<uint8_t> image(llama_v2_get_state_size(g_ctx), 0);
    memcpy(image.data(), data, std::min(size, image.size()));
    const size_t read = llama_v2_set_state_data(g_ctx, image.data());
    check(read <= image.size());
    check(llama_v2_get_kv_cache_token_count(g_ctx) <= k_n_ctx);
    // what was restored is saved again within the bound the context gives
    std::vector<uint8_t> saved(llama_v2_get_state_size(g_ctx));
    check(llama_v2_copy_state_data(g_ctx, saved.data()) <= saved.size());
    return 0;
}

// Mutations mostly spare the generator's text field, so the logits, embedding and cache fields
// after it are reached.
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t * data, size_t size, size_t max_size, unsigned seed) {
    static_assert(sizeof(llama_v2_token) == sizeof(int32_t), "session files hold 32-bit token ids");
    const size_t begin = session_rng_field_begin(data, size, LLAMA_V2_SESSION_MAGIC, sizeof(llama_v2_hparams), k_n_ctx);
    return fuzz_mutate_outside(data, size, max_size, seed, begin, begin + LLAMA_V2_MAX_RNG_STATE);
}
