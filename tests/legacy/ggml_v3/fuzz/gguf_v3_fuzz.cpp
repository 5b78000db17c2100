// libFuzzer target for the v3 library's GGUF reader. Each input is read from a file with no tensor
// context, with a no_alloc one and with an allocating one; what was accepted is walked through the
// public queries (every pair through its typed getter, string, array element and tensor), and its
// metadata is written and read back. A crash, an out-of-bounds read or a leak is a fault; a refusal
// is not.
#include "fuzz-input-file.h"
#include "fuzz-touch.h"
#include "gguf_v3.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

fuzz_input_file g_input;
fuzz_input_file g_meta;
constexpr auto check = fuzz_check;
constexpr auto touch = fuzz_touch;

// Bytes of one value of each fixed-size type, in the type's order (0 for strings and arrays).
constexpr size_t k_value_size[GGUF_V3_TYPE_COUNT] = { 1, 1, 2, 2, 4, 4, 4, 1, 0, 0, 8, 8, 8 };

// A scalar through its typed getter (a boolean must come back as one of the two values) and as raw bytes.
void read_scalar(const gguf_v3_context * ctx, int i, enum gguf_v3_type type) {
    switch (type) {
        case GGUF_V3_TYPE_UINT8: fuzz_sink = gguf_v3_get_val_u8(ctx, i); break;
        case GGUF_V3_TYPE_INT8: fuzz_sink = uint8_t(gguf_v3_get_val_i8(ctx, i)); break;
        case GGUF_V3_TYPE_UINT16: fuzz_sink = uint8_t(gguf_v3_get_val_u16(ctx, i)); break;
        case GGUF_V3_TYPE_INT16: fuzz_sink = uint8_t(gguf_v3_get_val_i16(ctx, i)); break;
        case GGUF_V3_TYPE_UINT32: fuzz_sink = uint8_t(gguf_v3_get_val_u32(ctx, i)); break;
        case GGUF_V3_TYPE_INT32: fuzz_sink = uint8_t(gguf_v3_get_val_i32(ctx, i)); break;
        case GGUF_V3_TYPE_UINT64: fuzz_sink = uint8_t(gguf_v3_get_val_u64(ctx, i)); break;
        case GGUF_V3_TYPE_INT64: fuzz_sink = uint8_t(gguf_v3_get_val_i64(ctx, i)); break;
        case GGUF_V3_TYPE_FLOAT32: fuzz_sink = gguf_v3_get_val_f32(ctx, i) == 0.0f; break;
        case GGUF_V3_TYPE_FLOAT64: fuzz_sink = gguf_v3_get_val_f64(ctx, i) == 0.0; break;
        case GGUF_V3_TYPE_BOOL: {
            const bool b = gguf_v3_get_val_bool(ctx, i);
            uint8_t byte;
            memcpy(&byte, &b, 1);
            check(byte <= 1);
            break;
        }
        default: check(false);
    }
    touch(gguf_v3_get_val_data(ctx, i), k_value_size[type]);
}

void walk(const gguf_v3_context * ctx) {
    for (int i = 0; i < gguf_v3_get_n_kv(ctx); ++i) {
        const char * key = gguf_v3_get_key(ctx, i);
        touch(key, strlen(key) + 1); // a key may hold a zero byte, so it is not looked up again
        const enum gguf_v3_type type = gguf_v3_get_kv_type(ctx, i);
        check(type >= 0 && type < GGUF_V3_TYPE_COUNT);
        if (type == GGUF_V3_TYPE_STRING) {
            const char * s = gguf_v3_get_val_str(ctx, i);
            touch(s, strlen(s) + 1);
        } else if (type == GGUF_V3_TYPE_ARRAY) {
            const enum gguf_v3_type et = gguf_v3_get_arr_type(ctx, i);
            check(et >= 0 && et < GGUF_V3_TYPE_COUNT && et != GGUF_V3_TYPE_ARRAY);
            const int n = gguf_v3_get_arr_n(ctx, i);
            check(n >= 0);
            for (int j = 0; et == GGUF_V3_TYPE_STRING && j < n; ++j) {
                const char * s = gguf_v3_get_arr_str(ctx, i, j);
                touch(s, strlen(s) + 1);
            }
            if (et != GGUF_V3_TYPE_STRING) {
                touch(gguf_v3_get_arr_data(ctx, i), size_t(n) * k_value_size[et]);
            }
        } else {
            read_scalar(ctx, i, type);
        }
    }
    for (int i = 0; i < gguf_v3_get_n_tensors(ctx); ++i) {
        const char * name = gguf_v3_get_tensor_name(ctx, i);
        touch(name, strlen(name) + 1);
        gguf_v3_get_tensor_offset(ctx, i);
        gguf_v3_get_tensor_type(ctx, i);
    }
}

// The metadata written out, followed by a data section as long as the input's, reads back with the
// same counts. A version-1 file is written in the later layout under its own version number, which
// then reads as version 1: only its writing is checked.
void round_trip(const gguf_v3_context * ctx, size_t input_size) {
    const size_t size = gguf_v3_get_meta_size(ctx);
    if (size > (1u << 24)) {
        return;
    }
    std::vector<uint8_t> meta(size);
    gguf_v3_get_meta_data(ctx, meta.data());
    if (gguf_v3_get_version(ctx) == 1) {
        return;
    }
    meta.resize(size + (input_size - gguf_v3_get_data_offset(ctx)));
    gguf_v3_init_params params = { true, nullptr };
    gguf_v3_context * again = gguf_v3_init_from_file(g_meta.write(meta.data(), meta.size()), params);
    check(again != nullptr);
    check(gguf_v3_get_n_kv(again) == gguf_v3_get_n_kv(ctx) && gguf_v3_get_n_tensors(again) == gguf_v3_get_n_tensors(ctx));
    gguf_v3_free(again);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_input.open("gguf-v3-in");
    g_meta.open("gguf-v3-meta");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    const char * path = g_input.write(data, size);
    for (int mode = 0; mode < 3; ++mode) {
        ggml_v3_context * tctx = nullptr;
        gguf_v3_init_params params = { mode == 1, mode == 0 ? nullptr : &tctx };
        gguf_v3_context * ctx = gguf_v3_init_from_file(path, params);
        if (ctx == nullptr) {
            check(tctx == nullptr);
            continue;
        }
        walk(ctx);
        if (mode == 0) {
            round_trip(ctx, size);
        }
        if (tctx != nullptr) {
            // In file order (a name may be cut to the tensor's name field, so no lookups); an
            // allocating read puts the whole data section first.
            ggml_v3_tensor * t = ggml_v3_get_first_tensor(tctx);
            if (mode == 2) {
                t = ggml_v3_get_next_tensor(tctx, t);
            }
            for (int i = 0; i < gguf_v3_get_n_tensors(ctx); ++i, t = ggml_v3_get_next_tensor(tctx, t)) {
                check(t != nullptr);
                if (mode == 2) {
                    touch(t->data, ggml_v3_nbytes(t));
                }
            }
            check(t == nullptr);
            ggml_v3_free(tctx);
        }
        gguf_v3_free(ctx);
    }
    return 0;
}
