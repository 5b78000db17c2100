// libFuzzer target for the v3 engine's model file reader. Each input is loaded as a model file,
// read and mapped, and one of the two loads (which one by the input's size) gets a context that
// evaluates two tokens and saves and reads back its session image. Failures are expected; a crash,
// an out-of-bounds access, a hang or an allocation beyond what the input backs is not.
//
// One context an input, not two: a context's compute and scratch areas follow the size-class
// tables (some 400 MiB for the smallest class, whatever the file's size), and although the engine
// touches little of them, the sanitizer's bookkeeping of each such block dominates the run.
#include "llama-v3-impl.h"

#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

int g_in_fd = -1;
std::string g_in_path;

void check(bool cond) {
    if (!cond) {
        __builtin_trap();
    }
}

void quiet(enum llama_v3_log_level, const char *, void *) {}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_in_fd = memfd_create("llama-v3-in", 0);
    check(g_in_fd >= 0);
    g_in_path = "/proc/self/fd/" + std::to_string(g_in_fd);
    llama_v3_log_set(quiet, nullptr);
    llama_v3_backend_init(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    check(ftruncate(g_in_fd, 0) == 0 && pwrite(g_in_fd, data, size, 0) == ssize_t(size));
    const bool evaluate_mapped = (size >> 1) & 1;
    for (bool use_mmap : { false, true }) {
        llama_v3_context_params p = llama_v3_context_default_params();
        p.seed = 1;
        p.n_ctx = 8;
        p.n_batch = 2;
        p.use_mmap = use_mmap;
        p.f16_kv = size & 1;
        llama_v3_model * model = llama_v3_load_model_from_file(g_in_path.c_str(), p);
        if (!model) {
            continue;
        }
        llama_v3_context * ctx = use_mmap == evaluate_mapped ? llama_v3_new_context_with_model(model, p) : nullptr;
        if (ctx) {
            const int n_vocab = llama_v3_n_vocab(ctx);
            const llama_v3_token tokens[2] = { 0, n_vocab - 1 };
            check(llama_v3_eval(ctx, tokens, 2, 0, 2) == 0);
            std::vector<uint8_t> image(llama_v3_get_state_size(ctx));
            const size_t written = llama_v3_copy_state_data(ctx, image.data());
            check(written <= image.size());
            check(llama_v3_set_state_data(ctx, image.data()) == written);
            llama_v3_free(ctx);
        }
        llama_v3_free_model(model);
    }
    return 0;
}
