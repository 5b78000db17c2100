// check_file_format: reads the magic and at most eight further header words of a model file and
// maps them to a FileFormat code; GGUF files are opened with the GGUF reader (metadata only) for
// the architecture, its training context length and the container version.
#include "load/file-format.h"

#include "ggml.h"
#include "gguf.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <sys/stat.h>

namespace {

constexpr uint32_t k_magic_ggml = 0x67676D6C;  // bytes "lmgg" on disk
constexpr uint32_t k_magic_ggmf = 0x67676D66;
constexpr uint32_t k_magic_ggjt = 0x67676A74;
constexpr uint32_t k_magic_gguf = 0x46554747;  // bytes "GGUF"

// Header words from offset 0; the deepest test (the NeoX ftype) reads the word at offset 32.
constexpr size_t k_header_words = 9;

struct header_words {
    uint32_t w[k_header_words] = {};

    // The word at a byte offset (a multiple of 4 below 36).
    uint32_t at(size_t offset) const { return w[offset / 4]; }
};

// Reads what the file holds of the first header words, little-endian; a word past the end of the
// file reads as 0. False when the stream reports a read error (a directory, an I/O fault).
bool read_header_words(FILE * f, header_words & h) {
    unsigned char bytes[k_header_words * 4] = {};
    const size_t got = fread(bytes, 1, sizeof(bytes), f);
    if (got < sizeof(bytes) && ferror(f)) {
        return false;
    }
    for (size_t i = 0; i < k_header_words; ++i) {
        const unsigned char * b = bytes + 4 * i;
        h.w[i] = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    }
    return true;
}

FileFormat ftype_band(uint32_t ftype, FileFormat below_2, FileFormat below_1000, FileFormat below_2000,
                      FileFormat rest) {
    if (ftype < 2)    return below_2;
    if (ftype < 1000) return below_1000;
    if (ftype < 2000) return below_2000;
    return rest;
}

// Unversioned "ggml" files: the second word is the vocabulary size (the model width for MPT),
// which is what tells the families apart.
FileFormat identify_ggml(const header_words & h) {
    const uint32_t a = h.at(4);
    if (a == 4096 || a == 7168) {
        return FF_MPT_1;
    }
    if (a == 50400) {  // GPT-J
        return ftype_band(h.at(28), FF_GPTJ_1, FF_GPTJ_3, FF_GPTJ_4, FF_GPTJ_5);
    }
    if (a == 50257 || (a >= 49152 && a <= 49157)) {
        // A GPT-NeoX model with a GPT-2-sized vocabulary, known by its exact shape.
        if (a == 49152 && h.at(8) == 4096 && h.at(12) == 2560 && h.at(16) == 32 && h.at(20) == 32) {
            return FF_NEOX_6;
        }
        return ftype_band(h.at(24), FF_GPT2_1, FF_GPT2_2, FF_GPT2_3, FF_GPT2_4);
    }
    if (a >= 31998 && a <= 33000) {
        return FF_LLAMA_GGML;
    }
    // GPT-NeoX. A par_res word above 1 is really the type of a header that has no par_res word.
    const uint32_t par_res = h.at(28);
    if (par_res > 1) {
        return FF_NEOX_2;
    }
    const uint32_t ftype = h.at(32);
    if (ftype >= 1000 && ftype <= 9000) {
        if (ftype % 1000 > 19) {
            return FF_NEOX_2;
        }
        if (ftype < 2000) {
            return par_res == 1 ? FF_NEOX_4 : FF_NEOX_5;
        }
        return par_res == 1 ? FF_NEOX_6 : FF_NEOX_7;
    }
    if (ftype > 1) {
        return FF_NEOX_2;
    }
    return par_res == 1 ? FF_NEOX_6 : FF_NEOX_7;
}

FileFormat identify_ggmf(const header_words & h) {
    switch (h.at(4)) {
        case 100: return FF_RWKV_1;
        case 101: return FF_RWKV_2;
        default:  return FF_LLAMA_GGMF;
    }
}

FileFormat identify_ggjt(const header_words & h) {
    switch (h.at(4)) {
        case 1:  return FF_LLAMA_GGJT_V1;
        case 2:  return FF_LLAMA_GGJT_V2;
        default: return FF_LLAMA_GGJT_V3;
    }
}

struct architecture_name {
    const char *       name;
    model_architecture code;
};

constexpr architecture_name k_architectures[] = {
    {"falcon", MODEL_ARCH_FALCON},
    {"phi2",   MODEL_ARCH_PHI2},
    {"mamba",  MODEL_ARCH_MAMBA},
};

model_architecture architecture_code(const std::string & arch) {
    for (const auto & a : k_architectures) {
        if (arch == a.name) {
            return a.code;
        }
    }
    return MODEL_ARCH_OTHER;
}

struct gguf_deleter {
    void operator()(gguf_context * ctx) const { gguf_free(ctx); }
};

// The training context length stored under `key`, when it is a usable one. The typed getters of
// the GGUF reader insist on the exact type, and the value comes from outside: any integer type is
// accepted, a value outside 1 .. INT32_MAX is reported and ignored.
bool read_context_length(const gguf_context * ctx, int key_id, const char * key, int32_t & out) {
    int64_t value = -1;
    switch (gguf_get_kv_type(ctx, key_id)) {
        case GGUF_TYPE_UINT32: value = gguf_get_val_u32(ctx, key_id); break;
        case GGUF_TYPE_INT32:  value = gguf_get_val_i32(ctx, key_id); break;
        case GGUF_TYPE_UINT16: value = gguf_get_val_u16(ctx, key_id); break;
        case GGUF_TYPE_INT16:  value = gguf_get_val_i16(ctx, key_id); break;
        case GGUF_TYPE_UINT64: {
            const uint64_t v = gguf_get_val_u64(ctx, key_id);
            value = v > uint64_t(INT64_MAX) ? -1 : int64_t(v);
            break;
        }
        case GGUF_TYPE_INT64:  value = gguf_get_val_i64(ctx, key_id); break;
        default:
            fprintf(stderr, "check_file_format: ignoring '%s': a %s, not an integer\n", key,
                    gguf_type_name(gguf_get_kv_type(ctx, key_id)));
            return false;
    }
    if (value < 1 || value > INT32_MAX) {
        fprintf(stderr, "check_file_format: ignoring '%s' = %" PRId64 ": not a context length (1 to %d)\n",
                key, value, INT32_MAX);
        return false;
    }
    out = int32_t(value);
    return true;
}

FileFormat identify_gguf(const char * path, FileFormatExtraMeta * meta) {
    const gguf_init_params params = {/*no_alloc =*/ true, /*ctx =*/ nullptr};
    std::unique_ptr<gguf_context, gguf_deleter> ctx(gguf_init_from_file(path, params));
    if (!ctx) {
        // The magic says GGUF: the GGUF load reports what is wrong with the file in detail.
        fprintf(stderr, "check_file_format: '%s' starts like a GGUF file but its metadata cannot be read\n",
                path);
        return FF_GGUF;
    }

    std::string arch;
    const int arch_id = gguf_find_key(ctx.get(), "general.architecture");
    if (arch_id >= 0) {
        if (gguf_get_kv_type(ctx.get(), arch_id) == GGUF_TYPE_STRING) {
            arch = gguf_get_val_str(ctx.get(), arch_id);
        } else {
            fprintf(stderr, "check_file_format: ignoring 'general.architecture': a %s, not a string\n",
                    gguf_type_name(gguf_get_kv_type(ctx.get(), arch_id)));
        }
    }
    printf("\nThe reported GGUF Arch is: %s\n", arch.empty() ? "unknown" : arch.c_str());

    if (!arch.empty() && meta) {
        const std::string key = arch + ".context_length";
        const int ctx_id = gguf_find_key(ctx.get(), key.c_str());
        if (ctx_id >= 0) {
            read_context_length(ctx.get(), ctx_id, key.c_str(), meta->n_ctx_train);
        }
        meta->gguf_version = gguf_get_version(ctx.get());
        meta->architecture = architecture_code(arch);
    }
    return FF_GGUF;
}

struct file_closer {
    void operator()(FILE * f) const { fclose(f); }
};

}  // namespace

FileFormat check_file_format(const char * path, FileFormatExtraMeta * meta) {
    if (!path) {
        path = "";
    }
    // Opening a pipe with no writer waits for one, and a device never ends: only files are read.
    struct stat st;
    if (stat(path, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        fprintf(stderr, "check_file_format: '%s' is not a regular file\n", path);
        return FF_UNKNOWN;
    }
    header_words h;
    {
        std::unique_ptr<FILE, file_closer> f(ggml_fopen(path, "rb"));
        if (!f) {
            fprintf(stderr, "%s: failed to open '%s'\n", "check_file_format", path);
            return FF_UNKNOWN;
        }
        if (!read_header_words(f.get(), h)) {
            fprintf(stderr, "check_file_format: failed to read '%s': %s\n", path, strerror(errno));
            return FF_UNKNOWN;
        }
    }
    switch (h.at(0)) {
        case k_magic_ggml: return identify_ggml(h);
        case k_magic_ggmf: return identify_ggmf(h);
        case k_magic_ggjt: return identify_ggjt(h);
        case k_magic_gguf: return identify_gguf(path, meta);
        default:           return FF_UNKNOWN;
    }
}
