// libFuzzer target for the llama_v2 engine's model-file reader. Each input is read as a model file,
// its tensors created in a context sized by the loader and their data read or mapped; loaded as a
// model (read and mapped); and loaded again for its vocabulary only, which then tokenizes the
// input's bytes. The input is also every further part of a split model (up to 8 parts), so an
// embedding narrower than the header's width has its parts joined. Refusals are expected; a crash,
// an out-of-bounds access, a hang or an allocation beyond what the input backs is not.
#include "llama-v2-impl.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// The parts of a split model are looked for beside the first as "<name>.1", "<name>.2" and so on.
constexpr int k_max_parts = 8;

int g_in_fd = -1;
std::string g_dir;
std::string g_in_path;

std::string part_path(int i) {
    return i == 0 ? g_in_path : g_in_path + "." + std::to_string(i);
}

void remove_parts() {
    for (int i = 0; i < k_max_parts; ++i) {
        unlink(part_path(i).c_str());
    }
    rmdir(g_dir.c_str());
}

void check(bool cond) {
    if (!cond) {
        __builtin_trap();
    }
}

void load(bool use_mmap) {
    ggml_v2_context * ctx = nullptr;
    try {
        llama_v2_model_loader ml(g_in_path, use_mmap, false);
        size_t ctx_size = 0, mmapped = 0;
        ml.compute_sizes(&ctx_size, &mmapped);
        ctx = ggml_v2_init({ ctx_size, nullptr, ml.use_mmap });
        check(ctx != nullptr);
        ml.ctx = ctx;
        for (size_t i = 0; i < ml.tensors_map.tensors.size(); ++i) {
            const llama_v2_load_tensor & lt = ml.tensors_map.tensors[i];
            ml.get_tensor(lt.name, lt.ne);
        }
        ml.done_getting_tensors();
        ml.load_all_data(nullptr, nullptr, nullptr);
        // every byte served must be readable
        volatile uint8_t sum = 0;
        for (const llama_v2_load_tensor & lt : ml.tensors_map.tensors) {
            for (size_t b = 0; b < lt.size; ++b) {
                sum = sum + lt.data[b];
            }
        }
    } catch (const std::string &) {
    } catch (const std::exception &) {
    }
    if (ctx) {
        ggml_v2_free(ctx);
    }
}

// The engine's whole model load (header checks, every weight by name and shape, the data), without
// the context's evaluation buffers, whose size classes start at hundreds of MiB.
void load_model(bool use_mmap) {
    std::unique_ptr<llama_v2_context> lctx(new llama_v2_context);
    try {
        llama_v2_model_load_internal(g_in_path, *lctx, 8, 0, GGML_V2_TYPE_F16, use_mmap, false, false,
                                     [](float, void *) {}, nullptr);
    } catch (const std::string &) {
        return;
    } catch (const std::exception &) {
        return;
    }
    const llama_v2_model & model = lctx->model;
    check(model.layers.size() == model.hparams.n_layer && model.tok_embeddings && model.norm && model.output);
    volatile uint8_t sum = 0;
    for (const auto & named : model.tensors_by_name) {
        const uint8_t * bytes = static_cast<const uint8_t *>(named.second->data);
        for (size_t b = 0; b < ggml_v2_nbytes(named.second); ++b) {
            sum = sum + bytes[b];
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_in_fd = memfd_create("llama-v2-in", 0);
    check(g_in_fd >= 0);
    // every part's name links to the input, in a directory of this process's own
    const char * tmp = getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/llama-v2-fuzz-XXXXXX";
    check(mkdtemp(&dir[0]) != nullptr);
    g_dir = dir;
    g_in_path = g_dir + "/model";
    const std::string input = "/proc/self/fd/" + std::to_string(g_in_fd);
    for (int i = 0; i < k_max_parts; ++i) {
        check(symlink(input.c_str(), part_path(i).c_str()) == 0);
    }
    atexit(remove_parts);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    check(ftruncate(g_in_fd, 0) == 0 && pwrite(g_in_fd, data, size, 0) == ssize_t(size));
    load(false);
    load(true);
    load_model(false);
    load_model(true);
    // vocabulary only, through the flat interface: then the input's bytes as text for both tokenizers
    llama_v2_context_params p = llama_v2_context_default_params();
    p.vocab_only = true;
    p.progress_callback = [](float, void *) {};
    if (llama_v2_context * ctx = llama_v2_init_from_file(g_in_path.c_str(), p)) {
        check(size_t(llama_v2_n_vocab(ctx)) == ctx->model.hparams.n_vocab);
        const std::string text(reinterpret_cast<const char *>(data), std::min<size_t>(size, 512));
        const int n_vocab = llama_v2_n_vocab(ctx);
        // ids of the current tokenizer's byte fallback are 3..258 whatever the vocabulary holds
        for (llama_v2_token id : llama_v2_tokenize(ctx, text, true)) {
            check(id >= 0 && (id < n_vocab || id <= 258));
        }
        for (llama_v2_token id : legacy_llama_v2_tokenize(ctx, text, true)) {
            check(id >= 0 && (id < n_vocab || id == 1));
            (void) llama_v2_token_to_str(ctx, id);
        }
        llama_v2_free(ctx);
    }
    return 0;
}
