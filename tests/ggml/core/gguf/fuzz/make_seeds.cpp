// Writes the GGUF fuzz target's seed files: the sample image in versions 1 to 3 and with a larger
// alignment, and files of several tensor types written by the library's own writer.
#include "../gguf_builder.h"

#include <cstdio>
#include <string>
#include <sys/stat.h>

namespace {

// Fills the seed directory in one pass: main creates the directories, save writes images assembled
// in memory, and write_typed lets the library write a file from real tensors. The steps are
// chained with &&, so the first failure skips the rest and the exit code becomes 1; wrong
// arguments give 2.
bool save(const std::string & dir, const std::string & name, const std::vector<uint8_t> & bytes) {
    FILE * f = fopen((dir + "/" + name).c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose comes first in the condition so the file is closed even after a short write, and a
    // failed final flush also counts as failure.
    return fclose(f) == 0 && ok;
}

bool write_typed(const std::string & dir) {
    ggml_context * tctx = ggml_init({ 1 << 16, nullptr, false });
    gguf_context * ctx  = gguf_init_empty();
    gguf_set_val_u32(ctx, "general.alignment", 16);
    gguf_set_val_str(ctx, "general.architecture", "llama");
    const float scores[3] = { 0.0f, -1.0f, -2.0f };
    gguf_set_arr_data(ctx, "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, scores, 3);
    const ggml_type types[] = { GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q4_0, GGML_TYPE_Q8_0, GGML_TYPE_Q4_K, GGML_TYPE_I32 };
    int i = 0;
    for (ggml_type type : types) {
        // A row must hold whole blocks, so a block type gets exactly one block per row and the
        // others get 8 elements.
        ggml_tensor * t = ggml_new_tensor_2d(tctx, type, ggml_blck_size(type) == 1 ? 8 : ggml_blck_size(type), 2);
        ggml_format_name(t, "t%d", i++);
        gguf_add_tensor(ctx, t);
    }
    const bool ok = gguf_write_to_file(ctx, (dir + "/typed.gguf").c_str(), false);
    gguf_free(ctx);
    ggml_free(tctx);
    return ok;
}

} // namespace

int main(int argc, char ** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s <seed dir> <corpus dir>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    // The result is ignored because the directory may already exist.
    mkdir(argv[1], 0755);
    mkdir(argv[2], 0755);
    bool ok = save(dir, "v1.gguf", sample_image(1)) && save(dir, "v2.gguf", sample_image(2)) &&
              save(dir, "v3.gguf", sample_image(3)) && save(dir, "v3_align64.gguf", sample_image(3, 64));
    gguf_builder empty(3);
    // The version 3 header takes 4 + 4 + 8 + 8 = 24 bytes, padded here to 32.
    ok = ok && save(dir, "empty.gguf", empty.header(0, 0).pad(32).bytes) && write_typed(dir);
    if (!ok) {
        fprintf(stderr, "%s: could not write the seeds to %s\n", argv[0], argv[1]);
    }
    return ok ? 0 : 1;
}
