// libFuzzer target for the llama_v2 engine's session files and state images: each input is loaded
// as a session file, and read as a state image, into a context of a tiny fixed model. Refusals are
// expected (file errors leave the session loader as exceptions, by its contract); a crash, an
// out-of-bounds access, an allocation beyond the input or a cache that claims more than the context
// is not.
#include "llama-v2-impl.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

int g_in_fd = -1;
std::string g_in_path;
llama_v2_context * g_ctx = nullptr;
constexpr int k_n_ctx = 8;

void check(bool cond) {
    if (!cond) {
        __builtin_trap();
    }
}

void put_u32(std::vector<uint8_t> & out, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(uint8_t(v >> (8 * i)));
    }
}

// A one-layer F32 "ggjt" v1 model of 8 embeddings and 8 tokens, weights all 0.01.
std::vector<uint8_t> tiny_model() {
    const uint32_t e = 8, v = 8, f = 24;
    std::vector<uint8_t> out;
    for (uint32_t w : { LLAMA_V2_FILE_MAGIC_GGJT, 1u, v, e, 8u /* n_mult */, 2u /* heads */, 1u /* layers */,
                        4u /* n_rot */, 0u /* all F32 */ }) {
        put_u32(out, w);
    }
    for (uint32_t i = 0; i < v; ++i) {
        put_u32(out, 1);
        out.push_back(uint8_t('a' + i));
        put_u32(out, 0);
    }
    auto tensor = [&](const std::string & name, std::vector<uint32_t> ne) {
        put_u32(out, uint32_t(ne.size()));
        put_u32(out, uint32_t(name.size()));
        put_u32(out, 0);
        size_t n = 1;
        for (uint32_t d : ne) {
            put_u32(out, d);
            n *= d;
        }
        out.insert(out.end(), name.begin(), name.end());
        while (out.size() % 32) {
            out.push_back(0);
        }
        const float w = 0.01f;
        for (size_t i = 0; i < n; ++i) {
            const uint8_t * p = (const uint8_t *) &w;
            out.insert(out.end(), p, p + 4);
        }
    };
    tensor("tok_embeddings.weight", { e, v });
    tensor("norm.weight", { e });
    tensor("output.weight", { e, v });
    tensor("layers.0.attention_norm.weight", { e });
    for (const char * s : { ".attention.wq.weight", ".attention.wk.weight", ".attention.wv.weight",
                            ".attention.wo.weight" }) {
        tensor(std::string("layers.0") + s, { e, e });
    }
    tensor("layers.0.ffn_norm.weight", { e });
    tensor("layers.0.feed_forward.w1.weight", { e, f });
    tensor("layers.0.feed_forward.w2.weight", { f, e });
    tensor("layers.0.feed_forward.w3.weight", { e, f });
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_in_fd = memfd_create("llama-v2-session", 0);
    check(g_in_fd >= 0);
    g_in_path = "/proc/self/fd/" + std::to_string(g_in_fd);
    const std::vector<uint8_t> model = tiny_model();
    check(pwrite(g_in_fd, model.data(), model.size(), 0) == ssize_t(model.size()));
    llama_v2_context_params p = llama_v2_context_default_params();
    p.seed = 1;
    p.n_ctx = k_n_ctx;
    p.use_mmap = false;
    p.logits_all = true;
    p.embedding = true;
    p.progress_callback = [](float, void *) {};
    g_ctx = llama_v2_init_from_file(g_in_path.c_str(), p);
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
    check(ftruncate(g_in_fd, 0) == 0 && pwrite(g_in_fd, data, size, 0) == ssize_t(size));
    llama_v2_token tokens[k_n_ctx];
    size_t n_tokens = 0;
    try {
        if (llama_v2_load_session_file(g_ctx, g_in_path.c_str(), tokens, k_n_ctx, &n_tokens)) {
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
    return 0;
}
