// libFuzzer target for LoRA adapters. Each input is written as an adapter file and applied to a
// tiny model loaded without mapping: the reader, the checks and, for what passes them, the
// computation of every update. A refused adapter must leave the weights bit-identical.
#include "tiny-model.h"

#include "llama.h"
#include "model/llama-model.h"

#include "ggml-backend.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

std::string   g_dir;
std::string   g_adapter_path;
llama_model * g_model = nullptr;

void quiet(ggml_log_level, const char *, void *) {}

std::vector<uint8_t> weights() {
    std::vector<uint8_t> all;
    for (const auto & e : g_model->tensors_by_name) {
        const size_t n = ggml_nbytes(e.second);
        all.resize(all.size() + n);
        ggml_backend_tensor_get(e.second, all.data() + all.size() - n, 0, n);
    }
    return all;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    char dir[] = "/tmp/qlfn-lora-fuzz-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        abort();
    }
    g_dir          = dir;
    g_adapter_path = g_dir + "/a.ggla";
    llama_log_set(quiet, nullptr);

    // 8 values wide, 2 layers: the seeds' factor shapes
    tiny_llama_config cfg;
    cfg.n_embd    = 8;
    cfg.n_ff      = 16;
    cfg.n_head    = 2;
    cfg.n_head_kv = 1;
    cfg.n_vocab   = 4;
    static tiny_gguf g; // removes its file at exit
    tiny_llama(g, cfg);
    const std::string model_path = g.write_as(g_dir + "/m.gguf");
    llama_model_params p = llama_model_default_params();
    p.use_mmap = false;
    g_model = llama_load_model_from_file(model_path.c_str(), p);
    if (g_model == nullptr) {
        abort();
    }
    atexit([] {
        llama_free_model(g_model);
        std::remove(g_adapter_path.c_str());
        rmdir(g_dir.c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    FILE * f = fopen(g_adapter_path.c_str(), "wb");
    if (f == nullptr || fwrite(data, 1, size, f) != size || fclose(f) != 0) {
        abort();
    }
    const std::vector<uint8_t> before = weights();
    if (llama_model_apply_lora_from_file(g_model, g_adapter_path.c_str(), 1.0f, nullptr, 1) != 0 &&
        weights() != before) {
        __builtin_trap(); // a refusal changed the model
    }
    return 0;
}
