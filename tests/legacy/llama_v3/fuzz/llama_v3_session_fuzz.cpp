// libFuzzer target for the v3 engine's session files and state images: each input is loaded as a
// session file, and read as a state image, into a context of a tiny fixed model. Refusals are
// expected; a crash, an out-of-bounds access or an allocation beyond the input is not. What was
// restored is then saved as an image again.
#include "llama-v3-impl.h"
#include "fuzz-input-file.h"
#include "fuzz-mutate-outside.h"
#include "session-rng-field.h"
#include "tiny-ggjt-llama.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

fuzz_input_file g_input;
llama_v3_context * g_ctx = nullptr;

void check(bool cond) {
    if (!cond) {
        __builtin_trap();
    }
}

void quiet(enum llama_v3_log_level, const char *, void *) {}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_input.open("llama-v3-session");
    llama_v3_log_set(quiet, nullptr);
    const std::vector<uint8_t> model = tiny_ggjt::llama_model(LLAMA_V3_FILE_MAGIC_GGJT, 3);
    const char * model_path = g_input.write(model.data(), model.size());
    llama_v3_context_params p = llama_v3_context_default_params();
    p.seed = 1;
    p.n_ctx = 8;
    p.n_batch = 4;
    p.use_mmap = false;
    p.logits_all = true;
    p.embedding = true;
    g_ctx = llama_v3_init_from_file(model_path, p);
    check(g_ctx != nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    const char * path = g_input.write(data, size);
    llama_v3_token tokens[8];
    size_t n_tokens = 0;
    if (llama_v3_load_session_file(g_ctx, path, tokens, 8, &n_tokens)) {
        check(n_tokens <= 8);
    }
    // the input as a state image, in a buffer of the bound the image may use
    std::vector<uint8_t> image(llama_v3_get_state_size(g_ctx), 0);
    memcpy(image.data(), data, std::min(size, image.size()));
    const size_t read = llama_v3_set_state_data(g_ctx, image.data());
    check(read <= image.size());
    check(llama_v3_get_kv_cache_token_count(g_ctx) <= 8);
    // what was restored is saved again within the bound the context gives
    std::vector<uint8_t> saved(llama_v3_get_state_size(g_ctx));
    check(llama_v3_copy_state_data(g_ctx, saved.data()) <= saved.size());
    return 0;
}

// Mutations mostly spare the generator's text field, so the logits, embedding and cache fields
// after it are reached.
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t * data, size_t size, size_t max_size, unsigned seed) {
    static_assert(sizeof(llama_v3_token) == sizeof(int32_t), "session files hold 32-bit token ids");
    const size_t begin = session_rng_field_begin(data, size, LLAMA_V3_SESSION_MAGIC, sizeof(llama_v3_hparams), 8);
    return fuzz_mutate_outside(data, size, max_size, seed, begin, begin + LLAMA_V3_MAX_RNG_STATE);
}
