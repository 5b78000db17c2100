// libFuzzer target for the graph builders, seeded with a tiny model of every architecture: each
// input is a model file; one that loads gets a context of 64 cells (embeddings on, so that the
// encoders pool) and decodes one token. A builder that asserts on a file's hyper-parameters, or
// reads a weight the file left out, shows here; refusals (no model, no context, a failed decode)
// are the expected outcomes.
//
// Byte mutations of a model file seldom reach a new graph: most bytes are weights, and a changed
// count, length or offset only makes the file unreadable. The custom mutator edits the file as
// the GGUF library reads it (a value changed, a pair or a tensor left out, a key the engine knows
// added, a tensor stored in the other float width, the architecture renamed with its keys) and
// writes it again with the library, so that counts, offsets and alignment stay whole; now and
// then it mutates the bytes instead.
#include "arch/llama-arch.h"
#include "fuzz-mutated-number.h"
#include "ggml.h"
#include "gguf.h"
#include "llama.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

extern "C" size_t LLVMFuzzerMutate(uint8_t * data, size_t size, size_t max_size);

namespace {

std::string g_path;
std::string g_edit_path; // the mutator's own file: the target's may be in use

void quiet(ggml_log_level, const char *, void *) {}

std::string temp_file() {
    char path[] = "/tmp/qlfn-arch-fuzz-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        abort();
    }
    close(fd);
    return path;
}

bool write_file(const std::string & path, const uint8_t * data, size_t size) {
    FILE * f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    const bool ok = fwrite(data, 1, size, f) == size;
    return fclose(f) == 0 && ok;
}

using rng_t = std::minstd_rand;

double mutated_real(double v, rng_t & rng) {
    switch (rng() % 6) {
        case 0: return v * 2;
        case 1: return v / 2;
        case 2: return -v;
        case 3: return 0.0;
        case 4: return 1.0;
        default: return (double) (rng() % 1000) / 100.0;
    }
}

// Sets `key` in dst to pair `id` of src, its value changed when `mutate` (scalars; one element of
// a number array). A pair whose value cannot be set again (an array of arrays) is left out.
void copy_pair(gguf_context * dst, const char * key, const gguf_context * src, int id, bool mutate, rng_t & rng) {
    const auto i = [&](int64_t v) { return mutate ? fuzz_mutated_int(v, rng, true) : v; };
    const auto r = [&](double v) { return mutate ? mutated_real(v, rng) : v; };
    switch (gguf_get_kv_type(src, id)) {
        case GGUF_TYPE_UINT8: gguf_set_val_u8(dst, key, (uint8_t) i(gguf_get_val_u8(src, id))); break;
        case GGUF_TYPE_INT8: gguf_set_val_i8(dst, key, (int8_t) i(gguf_get_val_i8(src, id))); break;
        case GGUF_TYPE_UINT16: gguf_set_val_u16(dst, key, (uint16_t) i(gguf_get_val_u16(src, id))); break;
        case GGUF_TYPE_INT16: gguf_set_val_i16(dst, key, (int16_t) i(gguf_get_val_i16(src, id))); break;
        case GGUF_TYPE_UINT32: gguf_set_val_u32(dst, key, (uint32_t) i(gguf_get_val_u32(src, id))); break;
        case GGUF_TYPE_INT32: gguf_set_val_i32(dst, key, (int32_t) i(gguf_get_val_i32(src, id))); break;
        case GGUF_TYPE_UINT64: gguf_set_val_u64(dst, key, (uint64_t) i((int64_t) gguf_get_val_u64(src, id))); break;
        case GGUF_TYPE_INT64: gguf_set_val_i64(dst, key, i(gguf_get_val_i64(src, id))); break;
        case GGUF_TYPE_FLOAT32: gguf_set_val_f32(dst, key, (float) r(gguf_get_val_f32(src, id))); break;
        case GGUF_TYPE_FLOAT64: gguf_set_val_f64(dst, key, r(gguf_get_val_f64(src, id))); break;
        case GGUF_TYPE_BOOL: gguf_set_val_bool(dst, key, gguf_get_val_bool(src, id) != mutate); break;
        case GGUF_TYPE_STRING: gguf_set_val_str(dst, key, gguf_get_val_str(src, id)); break;
        case GGUF_TYPE_ARRAY: {
            const gguf_type type = gguf_get_arr_type(src, id);
            const int n = gguf_get_arr_n(src, id);
            if (type == GGUF_TYPE_STRING) {
                std::vector<const char *> texts((size_t) n);
                for (int k = 0; k < n; ++k) {
                    texts[(size_t) k] = gguf_get_arr_str(src, id, k);
                }
                gguf_set_arr_str(dst, key, texts.data(), n);
            } else if (type != GGUF_TYPE_ARRAY) {
                size_t width = 0;
                switch (type) {
                    case GGUF_TYPE_UINT8: case GGUF_TYPE_INT8: case GGUF_TYPE_BOOL: width = 1; break;
                    case GGUF_TYPE_UINT16: case GGUF_TYPE_INT16: width = 2; break;
                    case GGUF_TYPE_UINT64: case GGUF_TYPE_INT64: case GGUF_TYPE_FLOAT64: width = 8; break;
                    default: width = 4; break;
                }
                const uint8_t * from = (const uint8_t *) gguf_get_arr_data(src, id);
                std::vector<uint8_t> values(from, from + width * (size_t) n);
                if (mutate && n > 0) {
                    uint8_t * at = values.data() + width * (rng() % (size_t) n);
                    if (type == GGUF_TYPE_INT32 || type == GGUF_TYPE_UINT32) {
                        int32_t v;
                        memcpy(&v, at, 4);
                        v = (int32_t) fuzz_mutated_int(v, rng, true);
                        memcpy(at, &v, 4);
                    } else if (type == GGUF_TYPE_FLOAT32) {
                        float v;
                        memcpy(&v, at, 4);
                        v = (float) mutated_real(v, rng);
                        memcpy(at, &v, 4);
                    } else {
                        LLVMFuzzerMutate(at, width, width);
                    }
                }
                gguf_set_arr_data(dst, key, type, values.data(), n);
            }
            break;
        }
        default: break;
    }
}

enum class edit { value, drop_pair, add_pair, rename_arch, drop_tensor, other_width };

edit pick_edit(rng_t & rng) {
    static const edit weighted[] = {
        edit::value,    edit::value,       edit::value,       edit::value,       edit::value,       edit::value,
        edit::value,    edit::drop_pair,   edit::drop_pair,   edit::add_pair,    edit::add_pair,    edit::add_pair,
        edit::rename_arch, edit::rename_arch, edit::drop_tensor, edit::drop_tensor, edit::drop_tensor,
        edit::other_width, edit::other_width, edit::other_width,
    };
    return weighted[rng() % (sizeof(weighted) / sizeof(weighted[0]))];
}

// A key the engine knows, of the file's architecture, that the file lacks, with a small value of a
// type picked at random (the reader takes only the key's own type).
void add_pair(gguf_context * out, const char * arch, rng_t & rng) {
    const llm_arch code = llm_arch_from_string(arch);
    if (code == LLM_ARCH_UNKNOWN) {
        return;
    }
    const std::string key = LLM_KV(code)((llm_kv) (rng() % LLM_KV_COUNT));
    if (key == GGUF_KEY_GENERAL_ALIGNMENT || gguf_find_key(out, key.c_str()) >= 0) {
        return;
    }
    static const char * const texts[] = { "linear", "yarn", "none", "gpt2", "llama" };
    switch (rng() % 4) {
        case 0: gguf_set_val_u32(out, key.c_str(), rng() % 9); break;
        case 1: gguf_set_val_f32(out, key.c_str(), (float) mutated_real(1.0, rng)); break;
        case 2: gguf_set_val_bool(out, key.c_str(), rng() % 2 == 0); break;
        default: gguf_set_val_str(out, key.c_str(), texts[rng() % 5]); break;
    }
}

// One edit of the model file in data, written back in place; 0 when the bytes are no GGUF file the
// library reads, or the edited file is longer than max_size.
size_t edit_model(uint8_t * data, size_t size, size_t max_size, rng_t & rng) {
    if (!write_file(g_edit_path, data, size)) {
        return 0;
    }
    ggml_context * tensors = nullptr;
    gguf_context * in = gguf_init_from_file(g_edit_path.c_str(), { false, &tensors });
    if (in == nullptr) {
        return 0;
    }
    const edit what = pick_edit(rng);
    const int n_kv = gguf_get_n_kv(in), n_tensors = gguf_get_n_tensors(in);
    const int arch_id = gguf_find_key(in, "general.architecture");
    std::string from_arch, to_arch;
    if (what == edit::rename_arch && arch_id >= 0 && gguf_get_kv_type(in, arch_id) == GGUF_TYPE_STRING) {
        from_arch = std::string(gguf_get_val_str(in, arch_id)) + ".";
        to_arch = llm_arch_name((llm_arch) (rng() % LLM_ARCH_UNKNOWN));
    }
    const int chosen_kv = n_kv > 0 ? (int) (rng() % (unsigned) n_kv) : -1;
    const int chosen_tensor = n_tensors > 0 ? (int) (rng() % (unsigned) n_tensors) : -1;

    gguf_context * out = gguf_init_empty();
    for (int id = 0; id < n_kv; ++id) {
        std::string key = gguf_get_key(in, id);
        if (what == edit::drop_pair && id == chosen_kv) {
            continue;
        }
        if (!to_arch.empty()) {
            if (id == arch_id) {
                gguf_set_val_str(out, key.c_str(), to_arch.c_str());
                continue;
            }
            if (key.compare(0, from_arch.size(), from_arch) == 0) {
                key = to_arch + "." + key.substr(from_arch.size());
            }
        }
        // The writer takes only a power of two for the alignment: that value stays.
        const bool mutate = what == edit::value && id == chosen_kv && key != GGUF_KEY_GENERAL_ALIGNMENT;
        copy_pair(out, key.c_str(), in, id, mutate, rng);
    }
    if (what == edit::add_pair && arch_id >= 0 && gguf_get_kv_type(in, arch_id) == GGUF_TYPE_STRING) {
        add_pair(out, gguf_get_val_str(in, arch_id), rng);
    }
    // A tensor in the other float width lives in a context of its own until the file is written.
    ggml_context * converted = nullptr;
    for (int k = 0; k < n_tensors; ++k) {
        const ggml_tensor * t = ggml_get_tensor(tensors, gguf_get_tensor_name(in, k));
        if (t == nullptr || (what == edit::drop_tensor && k == chosen_tensor)) {
            continue;
        }
        if (what == edit::other_width && k == chosen_tensor && (t->type == GGML_TYPE_F32 || t->type == GGML_TYPE_F16)) {
            const int64_t n = ggml_nelements(t);
            converted = ggml_init({ ggml_tensor_overhead() + (size_t) n * 4 + 64, nullptr, false });
            if (converted != nullptr) {
                const ggml_type to = t->type == GGML_TYPE_F32 ? GGML_TYPE_F16 : GGML_TYPE_F32;
                ggml_tensor * c = ggml_new_tensor(converted, to, ggml_n_dims(t), t->ne);
                ggml_set_name(c, t->name);
                if (to == GGML_TYPE_F16) {
                    ggml_fp32_to_fp16_row((const float *) t->data, (ggml_fp16_t *) c->data, n);
                } else {
                    ggml_fp16_to_fp32_row((const ggml_fp16_t *) t->data, (float *) c->data, n);
                }
                t = c;
            }
        }
        gguf_add_tensor(out, t);
    }
    size_t n = 0;
    if (gguf_write_to_file(out, g_edit_path.c_str(), false)) {
        FILE * f = fopen(g_edit_path.c_str(), "rb");
        if (f != nullptr && fseek(f, 0, SEEK_END) == 0) {
            const long length = ftell(f);
            if (length > 0 && (size_t) length <= max_size && fseek(f, 0, SEEK_SET) == 0 &&
                fread(data, 1, (size_t) length, f) == (size_t) length) {
                n = (size_t) length;
            }
        }
        if (f != nullptr) {
            fclose(f);
        }
    }
    gguf_free(out);
    gguf_free(in);
    ggml_free(tensors);
    if (converted != nullptr) {
        ggml_free(converted);
    }
    return n;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_path = temp_file();
    g_edit_path = temp_file();
    atexit([] {
        std::remove(g_path.c_str());
        std::remove(g_edit_path.c_str());
    });
    llama_log_set(quiet, nullptr);
    return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t * data, size_t size, size_t max_size, unsigned int seed) {
    rng_t rng(seed);
    if (rng() % 8 != 0) {
        const size_t n = edit_model(data, size, max_size, rng);
        if (n != 0) {
            return n;
        }
    }
    return LLVMFuzzerMutate(data, size, max_size);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    if (!write_file(g_path, data, size)) {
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
