// Writes the identification fuzz target's seeds: the first header words of every legacy family
// and version, and GGUF files (the library's writer) naming each architecture identification
// knows, with the context length as u32, i64, out of range, as a string, or absent.
#include "gguf.h"

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <sys/stat.h>

namespace {

// Writes each word low byte first by shifting, so a seed has the same bytes whatever the host's
// byte order: 0x67676D6C goes out as 6C 6D 67 67. An existing file at the path is replaced.
bool save_words(const std::string & path, std::initializer_list<uint32_t> words) {
    FILE * f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    bool ok = true;
    for (uint32_t w : words) {
        const unsigned char b[4] = { (unsigned char) w, (unsigned char) (w >> 8), (unsigned char) (w >> 16),
                                     (unsigned char) (w >> 24) };
        // Once a write falls short, ok stays false and the remaining words are skipped.
        ok = ok && fwrite(b, 1, 4, f) == 4;
    }
    // fclose comes first so the file is closed even after a failed write, and an error while
    // flushing buffered bytes also counts as failure.
    return fclose(f) == 0 && ok;
}

enum class ctx_len { u32, i64, too_large, text, absent };

bool save_gguf(const std::string & path, const char * arch, ctx_len form) {
    gguf_context * ctx = gguf_init_empty();
    gguf_set_val_str(ctx, "general.architecture", arch);
    // The key carries the architecture as its prefix, for example "falcon.context_length".
    const std::string key = std::string(arch) + ".context_length";
    switch (form) {
        case ctx_len::u32:       gguf_set_val_u32(ctx, key.c_str(), 4096); break;
        case ctx_len::i64:       gguf_set_val_i64(ctx, key.c_str(), 8192); break;
        // 2^40 does not fit in 32 bits; the cast widens the 1 before the shift, which would be
        // undefined on a 32-bit int.
        case ctx_len::too_large: gguf_set_val_u64(ctx, key.c_str(), uint64_t(1) << 40); break;
        case ctx_len::text:      gguf_set_val_str(ctx, key.c_str(), "2048"); break;
        case ctx_len::absent:    break;
    }
    // The result is kept so the context can be freed on success and failure alike.
    const bool ok = gguf_write_to_file(ctx, path.c_str(), false);
    gguf_free(ctx);
    return ok;
}

} // namespace

int main(int argc, char ** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <seed dir>\n", argv[0]);
        return 2;
    }
    const std::string d = std::string(argv[1]) + "/";
    // The result is ignored because the directory may already exist; if it cannot be made, the
    // first fopen in it fails and is reported below. Parent directories are not created.
    mkdir(argv[1], 0755);
    constexpr uint32_t GGML = 0x67676D6C, GGMF = 0x67676D66, GGJT = 0x67676A74;
    // Five families share the GGML magic, so only the words after it tell these seeds apart. The
    // chain stops at the first failure, leaving later seeds unwritten and earlier ones on disk.
    bool ok = save_words(d + "llama.bin", { GGML, 32000, 512, 4096, 256, 32, 32, 128, 2 }) &&
              save_words(d + "mpt.bin", { GGML, 4096, 2048, 32, 32, 50432, 8, 0, 1 }) &&
              save_words(d + "gptj.bin", { GGML, 50400, 2048, 4096, 16, 28, 64, 1002 }) &&
              save_words(d + "gpt2.bin", { GGML, 50257, 1024, 768, 12, 12, 2001 }) &&
              save_words(d + "neox.bin", { GGML, 50432, 2048, 2560, 32, 32, 80, 1, 2001 }) &&
              save_words(d + "neox-shaped-49152.bin", { GGML, 49152, 4096, 2560, 32, 32, 2001 }) &&
              save_words(d + "rwkv.bin", { GGMF, 101, 50277, 768, 12, 1 }) &&
              save_words(d + "ggmf.bin", { GGMF, 1, 32000, 4096 }) &&
              save_words(d + "ggjt-v1.bin", { GGJT, 1, 32000 }) && save_words(d + "ggjt-v3.bin", { GGJT, 3, 32000 });
    // Each ctx_len form is used once, each with a different architecture, rather than every
    // combination.
    ok = ok && save_gguf(d + "falcon-u32.gguf", "falcon", ctx_len::u32) &&
         save_gguf(d + "phi2-i64.gguf", "phi2", ctx_len::i64) &&
         save_gguf(d + "mamba-too-large.gguf", "mamba", ctx_len::too_large) &&
         save_gguf(d + "llama-text.gguf", "llama", ctx_len::text) &&
         save_gguf(d + "gemma-absent.gguf", "gemma", ctx_len::absent);
    if (!ok) {
        fprintf(stderr, "%s: could not write the seeds to %s\n", argv[0], argv[1]);
    }
    // A failed write exits with 1, distinct from the 2 of a wrong argument count.
    return ok ? 0 : 1;
}
