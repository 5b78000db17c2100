// libFuzzer target for the graph builders, seeded with a tiny model of every architecture: each
// input is a model file; one that loads gets a context of 64 cells (embeddings on, so that the
// encoders pool) and decodes one token. A builder that asserts on a file's hyper-parameters, or
// reads a weight the file left out, shows here; refusals (no model, no context, a failed decode)
// are the expected outcomes.
#include "llama.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

namespace {

std::string g_path;

void quiet(ggml_log_level, const char *, void *) {}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    char path[] = "/tmp/qlfn-arch-fuzz-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        abort();
    }
    close(fd);
    g_path = path;
    atexit([] { std::remove(g_path.c_str()); });
    llama_log_set(quiet, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    FILE * f = fopen(g_path.c_str(), "wb");
    if (f == nullptr || fwrite(data, 1, size, f) != size || fclose(f) != 0) {
        abort();
    }
    llama_model * model = llama_load_model_from_file(g_path.c_str(), llama_model_default_params());
    if (model == nullptr) {
        return 0;
    }
    llama_context_params p = llama_context_default_params();
    p.n_ctx           = 64;
    p.n_batch         = 64;
    p.n_ubatch        = 64;
    p.n_threads       = 1;
    p.n_threads_batch = 1;
    p.embeddings      = true;
    if (llama_context * ctx = llama_new_context_with_model(model, p)) {
        llama_token token = 0;
        llama_decode(ctx, llama_batch_get_one(&token, 1, 0, 0));
        llama_synchronize(ctx);
        llama_free(ctx);
    }
    llama_free_model(model);
    return 0;
}
