// libFuzzer target for the GGUF reader. Each input is read from memory in every mode (no tensor
// context, no_alloc, allocating) and once from a file; what was accepted is walked completely
// (every pair, string, array element and tensor byte range) and its metadata is written and read
// back, and its pairs are copied into an empty context. A file read and a memory read must agree,
// a written context must read again, and a copy must hold the pairs lookups find.
#include "gguf/gguf-impl.h"

#include <stdio.h>
#include <string.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

int g_memfd = -1;
std::string g_memfd_path;

volatile uint8_t g_sink;

void touch(const void * p, size_t n) {
    if (n > 0) {
        g_sink = static_cast<const uint8_t *>(p)[0];
        g_sink = static_cast<const uint8_t *>(p)[n - 1];
    }
}

void check(bool cond) {
    if (!cond) {
        __builtin_trap();
    }
}

void walk(const gguf_context * ctx, ggml_context * tctx, bool no_alloc) {
    for (int i = 0; i < gguf_get_n_kv(ctx); ++i) {
        touch(gguf_get_key(ctx, i), ctx->kv[i].key.n + 1);
        const gguf_type type = gguf_get_kv_type(ctx, i);
        if (type == GGUF_TYPE_STRING) {
            touch(gguf_get_val_str(ctx, i), ctx->kv[i].value.str.n + 1);
        } else if (type == GGUF_TYPE_ARRAY) {
            const gguf_type et = gguf_get_arr_type(ctx, i);
            check(et < GGUF_TYPE_COUNT && et != GGUF_TYPE_ARRAY);
            const uint64_t n = ctx->kv[i].value.arr.n;
            if (et == GGUF_TYPE_STRING) {
                for (uint64_t j = 0; j < n; ++j) {
                    const gguf_str & s = static_cast<const gguf_str *>(ctx->kv[i].value.arr.data)[j];
                    touch(s.data, s.n + 1);
                }
            } else {
                touch(gguf_get_arr_data(ctx, i), n * gguf_get_type_traits(et)->size);
            }
        } else {
            touch(gguf_get_val_data(ctx, i), gguf_get_type_traits(type)->size);
        }
    }
    for (int i = 0; i < gguf_get_n_tensors(ctx); ++i) {
        const gguf_tensor_info & info = ctx->infos[i];
        check(info.offset % ctx->alignment == 0 && info.offset + info.size <= ctx->size);
        check(gguf_find_tensor(ctx, gguf_get_tensor_name(ctx, i)) == i);
    }
    if (tctx == nullptr) {
        return;
    }
    ggml_tensor * t = ggml_get_first_tensor(tctx);
    if (!no_alloc) {
        touch(t->data, ctx->size);
        t = ggml_get_next_tensor(tctx, t);
    }
    for (int i = 0; i < gguf_get_n_tensors(ctx); ++i, t = ggml_get_next_tensor(tctx, t)) {
        check(t != nullptr && ggml_nbytes(t) == ctx->infos[i].size);
        check(no_alloc ? t->data == nullptr : t->data != nullptr);
        if (!no_alloc) {
            touch(t->data, ggml_nbytes(t));
        }
    }
    check(t == nullptr);
}

// The metadata written as a version-3 file reads back with the same counts and layout.
void round_trip(const gguf_context * ctx) {
    const size_t size = gguf_get_meta_size(ctx);
    if (size > (1u << 24)) {
        return; // a valid but huge alignment (up to 2^31) pads the metadata to that size
    }
    std::string meta(size, '\0');
    gguf_get_meta_data(ctx, meta.data());
    gguf_context * back = gguf_init_from_buffer(meta.data(), meta.size(), { true, nullptr });
    check(back != nullptr);
    check(gguf_get_n_kv(back) == gguf_get_n_kv(ctx) && gguf_get_n_tensors(back) == gguf_get_n_tensors(ctx));
    check(gguf_get_alignment(back) == gguf_get_alignment(ctx) && back->size == ctx->size);
    check(gguf_get_meta_size(back) == size);
    for (int i = 0; i < gguf_get_n_tensors(ctx); ++i) {
        check(gguf_get_tensor_offset(back, i) == gguf_get_tensor_offset(ctx, i));
    }
    gguf_free(back);
}

bool same_str(const gguf_str & a, const gguf_str & b) {
    return a.n == b.n && memcmp(a.data, b.data, a.n) == 0;
}

// The pairs copied into an empty context (as the quantisers copy a model's) are those lookups
// find in the source: one per key, of the same type and bytes.
void copy_pairs(const gguf_context * ctx) {
    gguf_context * copy = gguf_init_empty();
    gguf_set_kv(copy, ctx);
    for (int i = 0; i < gguf_get_n_kv(copy); ++i) {
        const int id = gguf_find_key(ctx, gguf_get_key(copy, i));
        check(id >= 0);
        const gguf_kv & a = copy->kv[i];
        const gguf_kv & b = ctx->kv[id];
        check(a.type == b.type);
        if (a.type == GGUF_TYPE_STRING) {
            check(same_str(a.value.str, b.value.str));
        } else if (a.type == GGUF_TYPE_ARRAY) {
            check(a.value.arr.type == b.value.arr.type && a.value.arr.n == b.value.arr.n);
            for (uint64_t j = 0; a.value.arr.type == GGUF_TYPE_STRING && j < a.value.arr.n; ++j) {
                check(same_str(static_cast<const gguf_str *>(a.value.arr.data)[j],
                               static_cast<const gguf_str *>(b.value.arr.data)[j]));
            }
            if (a.value.arr.type != GGUF_TYPE_STRING && a.value.arr.n > 0) {
                const size_t n = a.value.arr.n * gguf_get_type_traits(a.value.arr.type)->size;
                check(memcmp(a.value.arr.data, b.value.arr.data, n) == 0);
            }
        } else if (a.type == GGUF_TYPE_BOOL) {
            check((a.value.uint8 != 0) == (b.value.uint8 != 0));
        } else {
            check(memcmp(&a.value, &b.value, gguf_get_type_traits(a.type)->size) == 0);
        }
    }
    for (int i = 0; i < gguf_get_n_kv(ctx); ++i) {
        check(gguf_find_key(copy, gguf_get_key(ctx, i)) >= 0);
    }
    gguf_free(copy);
}

bool read_once(const uint8_t * data, size_t size, bool with_tensors, bool no_alloc, bool from_file) {
    ggml_context * tctx = nullptr;
    const gguf_init_params params = { no_alloc, with_tensors ? &tctx : nullptr };
    gguf_context * ctx = nullptr;
    if (from_file) {
        check(ftruncate(g_memfd, 0) == 0 && pwrite(g_memfd, data, size, 0) == (ssize_t) size);
        ctx = gguf_init_from_file(g_memfd_path.c_str(), params);
    } else {
        ctx = gguf_init_from_buffer(data, size, params);
    }
    if (with_tensors) {
        check((ctx == nullptr) == (tctx == nullptr)); // a refused file leaves no tensor context
    }
    if (ctx != nullptr) {
        walk(ctx, tctx, no_alloc);
        round_trip(ctx);
        copy_pairs(ctx);
    }
    gguf_free(ctx);
    if (tctx != nullptr) {
        ggml_free(tctx);
    }
    return ctx != nullptr;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The reader reports each refused input on stderr and the zero-size warning goes to stdout;
    // point both streams at /dev/null. libFuzzer keeps its own handle on the original stderr and
    // the sanitizers write to file descriptor 2, so their reports still show.
    stderr = fopen("/dev/null", "w");
    stdout = fopen("/dev/null", "w");
    g_memfd = memfd_create("gguf_fuzz", 0);
    check(g_memfd >= 0);
    g_memfd_path = "/proc/self/fd/" + std::to_string(g_memfd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    const bool meta_ok = read_once(data, size, false, false, false);
    read_once(data, size, true, true, false);
    const bool alloc_ok = read_once(data, size, true, false, false);
    check(read_once(data, size, true, false, true) == alloc_ok);
    check(!alloc_ok || meta_ok);
    return 0;
}
