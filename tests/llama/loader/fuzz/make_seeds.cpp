// Writes the loader fuzz target's seeds: a first split (with its split keys) and a single-file
// model with scalar, string and array metadata and tensors of several types.
#include "gguf.h"

#include <cstdio>
#include <string>

#include <sys/stat.h>

namespace {

bool write_seed(const std::string & path, bool split) {
    gguf_context * g = gguf_init_empty();
    const ggml_init_params params = { 1 << 16, nullptr, false };
    ggml_context * c = ggml_init(params);
    gguf_set_val_str(g, "general.architecture", "llama");
    gguf_set_val_u32(g, "llama.context_length", 5);
    gguf_set_val_f32(g, "llama.rope.freq_base", 1.5f);
    gguf_set_val_bool(g, "llama.attention.causal", true);
    gguf_set_val_u32(g, "general.file_type", 2);
    const char * tokens[] = { "a", "b" };
    gguf_set_arr_str(g, "tokenizer.ggml.tokens", tokens, 2);
    if (split) {
        gguf_set_val_u16(g, "split.no", 0);
        gguf_set_val_u16(g, "split.count", 2);
        gguf_set_val_i32(g, "split.tensors.count", 4);
    }
    for (int t = 0; t < 2; ++t) {
        ggml_tensor * x = ggml_new_tensor_2d(c, t ? GGML_TYPE_Q4_0 : GGML_TYPE_F32, 32, 2);
        ggml_format_name(x, "s0_t%d", t);
        gguf_add_tensor(g, x);
    }
    const bool ok = gguf_write_to_file(g, path.c_str(), false);
    gguf_free(g);
    ggml_free(c);
    return ok;
}

} // namespace

int main(int argc, char ** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s <seed dir> <corpus dir>\n", argv[0]);
        return 2;
    }
    mkdir(argv[1], 0755);
    mkdir(argv[2], 0755);
    const std::string dir = argv[1];
    return write_seed(dir + "/split0.gguf", true) && write_seed(dir + "/single.gguf", false) ? 0 : 1;
}
