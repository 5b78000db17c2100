// libFuzzer target for the llama_v2 engine's LoRA reader. Each input is an adapter file applied to a
// tiny F32 model written here (every weight of a 1-layer, 8-wide model), once on its own weights and
// once with the model's own file as the base. Refusals are expected; a crash, an out-of-bounds access,
// a hang or an allocation beyond what the input backs is not, and a refused adapter must leave the
// weights as they were.
#include "llama-v2-impl.h"

#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

int g_lora_fd = -1;
std::string g_lora_path;
std::string g_model_path;
llama_v2_context * g_ctx = nullptr;

void check(bool cond) {
    if (!cond) {
        __builtin_trap();
    }
}

struct writer {
    std::vector<uint8_t> out;
    void u32(uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            out.push_back(uint8_t(v >> (8 * i)));
        }
    }
    void tensor(const std::string & name, std::vector<uint32_t> ne) {
        u32(uint32_t(ne.size()));
        u32(uint32_t(name.size()));
        u32(0);
        size_t n = 1;
        for (uint32_t d : ne) {
            u32(d);
            n *= d;
        }
        out.insert(out.end(), name.begin(), name.end());
        while (out.size() % 32) {
            out.push_back(0);
        }
        for (size_t i = 0; i < n; ++i) {
            float v = float(int(i % 7) - 3) * 0.125f;
            uint32_t u;
            memcpy(&u, &v, 4);
            u32(u);
        }
    }
};

// "ggjt" v1: n_vocab 4, n_embd 8, n_mult 8, n_head 2, n_layer 1, n_rot 4, all F32 (n_ff 24).
std::vector<uint8_t> tiny_model() {
    writer w;
    for (uint32_t v : { LLAMA_V2_FILE_MAGIC_GGJT, 1u, 4u, 8u, 8u, 2u, 1u, 4u, 0u }) {
        w.u32(v);
    }
    for (int i = 0; i < 4; ++i) {
        w.u32(1);
        w.out.push_back(uint8_t('a' + i));
        w.u32(0);
    }
    w.tensor("tok_embeddings.weight", { 8, 4 });
    w.tensor("norm.weight", { 8 });
    w.tensor("output.weight", { 8, 4 });
    w.tensor("layers.0.attention_norm.weight", { 8 });
    for (const char * m : { "wq", "wk", "wv", "wo" }) {
        w.tensor(std::string("layers.0.attention.") + m + ".weight", { 8, 8 });
    }
    w.tensor("layers.0.ffn_norm.weight", { 8 });
    w.tensor("layers.0.feed_forward.w1.weight", { 8, 24 });
    w.tensor("layers.0.feed_forward.w2.weight", { 24, 8 });
    w.tensor("layers.0.feed_forward.w3.weight", { 8, 24 });
    return w.out;
}

std::vector<std::vector<uint8_t>> snapshot() {
    std::vector<std::vector<uint8_t>> all;
    for (auto & kv : llama_v2_internal_get_tensor_map(g_ctx)) {
        const uint8_t * d = static_cast<const uint8_t *>(kv.second->data);
        all.emplace_back(d, d + ggml_v2_nbytes(kv.second));
    }
    return all;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_lora_fd = memfd_create("llama-v2-lora", 0);
    const int model_fd = memfd_create("llama-v2-model", 0);
    check(g_lora_fd >= 0 && model_fd >= 0);
    g_lora_path = "/proc/self/fd/" + std::to_string(g_lora_fd);
    g_model_path = "/proc/self/fd/" + std::to_string(model_fd);
    const std::vector<uint8_t> model = tiny_model();
    check(pwrite(model_fd, model.data(), model.size(), 0) == ssize_t(model.size()));
    llama_v2_context_params p = llama_v2_context_default_params();
    p.n_ctx = 8;
    p.use_mmap = false;
    p.progress_callback = [](float, void *) {};
    g_ctx = llama_v2_init_from_file(g_model_path.c_str(), p);
    check(g_ctx != nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    check(ftruncate(g_lora_fd, 0) == 0 && pwrite(g_lora_fd, data, size, 0) == ssize_t(size));
    for (const char * base : { (const char *) nullptr, g_model_path.c_str() }) {
        const auto before = snapshot();
        if (llama_v2_apply_lora_from_file(g_ctx, g_lora_path.c_str(), base, 1) != 0) {
            check(snapshot() == before);
        }
    }
    return 0;
}
