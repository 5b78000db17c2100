// libFuzzer target for the v3 engine's LoRA reader. Each input is an adapter file applied to a tiny
// model written here (1 layer, 8 wide: F32 matrices read into memory, or F16 ones mapped), loaded
// afresh, on its own weights and with its own file as the base.
// Refusals are expected; a crash, an out-of-bounds access, a hang or an allocation beyond what the
// input backs is not.
#include "fuzz-input-file.h"
#include "llama-v3-impl.h"
#include "v3-model-writer.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

fuzz_input_file g_lora;
fuzz_input_file g_model[2];
std::string g_model_path[2];

void check(bool cond) {
    if (!cond) {
        __builtin_trap();
    }
}

void quiet(enum llama_v3_log_level, const char *, void *) {}

v3_test::model_shape tiny_shape() {
    v3_test::model_shape s;
    s.n_vocab = 4;
    s.n_embd = 8;
    s.n_mult = 8;
    s.n_head = 2;
    s.n_layer = 1;
    return s;
}

void put_i32(v3_test::bytes & out, int32_t v) { v3_test::put_u32(out, uint32_t(v)); }

// A "ggla" v1 adapter of rank 2 for wq and w2 of the tiny model (A before B for one, after for the
// other), the seed the committed corpus starts from.
v3_test::bytes seed_adapter() {
    v3_test::bytes out;
    for (int32_t v : { int32_t(LLAMA_V3_FILE_MAGIC_GGLA), 1, 2, 4 }) {
        put_i32(out, v);
    }
    const v3_test::model_shape s = tiny_shape();
    const struct {
        const char * name;
        int32_t ne0, ne1;
    } records[] = {
        { "layers.0.attention.wq.weight.loraA", 2, int32_t(s.n_embd) },
        { "layers.0.attention.wq.weight.loraB", 2, int32_t(s.n_embd) },
        { "layers.0.feed_forward.w2.weight.loraB", 2, int32_t(s.n_embd) },
        { "layers.0.feed_forward.w2.weight.loraA", 2, int32_t(s.n_ff()) },
    };
    for (const auto & r : records) {
        const std::string name = r.name;
        for (int32_t v : { 2, int32_t(name.size()), 0, r.ne0, r.ne1 }) {
            put_i32(out, v);
        }
        out.insert(out.end(), name.begin(), name.end());
        while (out.size() % 32 != 0) {
            out.push_back(0);
        }
        for (int32_t i = 0; i < r.ne0 * r.ne1; ++i) {
            v3_test::put_f32(out, float(i % 5 - 2) * 0.125f);
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    llama_v3_log_set(quiet, nullptr);
    llama_v3_backend_init(false);
    g_lora.open("llama-v3-lora");
    const v3_test::model_shape s = tiny_shape();
    const enum ggml_v3_type types[2] = { GGML_V3_TYPE_F32, GGML_V3_TYPE_F16 };
    for (int i = 0; i < 2; ++i) {
        v3_test::model_shape si = s;
        si.ftype = types[i] == GGML_V3_TYPE_F32 ? LLAMA_V3_FTYPE_ALL_F32 : LLAMA_V3_FTYPE_MOSTLY_F16;
        const v3_test::bytes model =
            v3_test::file_bytes(si, v3_test::default_vocab(s.n_vocab), v3_test::make_weights(si, types[i], 7));
        g_model[i].open("llama-v3-model");
        g_model_path[i] = g_model[i].write(model.data(), model.size());
    }
    // QLFN_WRITE_SEEDS=<dir>: write the seed adapter.
    if (const char * dir = getenv("QLFN_WRITE_SEEDS")) {
        const v3_test::bytes seed = seed_adapter();
        FILE * f = fopen((std::string(dir) + "/two-pairs.bin").c_str(), "wb");
        check(f != nullptr && fwrite(seed.data(), 1, seed.size(), f) == seed.size());
        fclose(f);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    const char * lora_path = g_lora.write(data, size);
    // The fuzz build's working buffer is small, so every input goes to both models, both ways.
    for (int i = 0; i < 2; ++i) {
        for (const char * base : { (const char *) nullptr, g_model_path[i].c_str() }) {
            llama_v3_context_params p = llama_v3_context_default_params();
            p.use_mmap = i == 1;
            llama_v3_model * model = llama_v3_load_model_from_file(g_model_path[i].c_str(), p);
            check(model != nullptr);
            llama_v3_model_apply_lora_from_file(model, lora_path, base, 1);
            llama_v3_free_model(model);
        }
    }
    return 0;
}
