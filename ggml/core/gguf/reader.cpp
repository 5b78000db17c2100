// The GGUF reader: header, key/value pairs, tensor infos, alignment and data section, from a file
// or from memory, optionally into a tensor context. Files come from outside, so every count and
// length is bounded by the bytes left before it is allocated, every size is computed with checked
// arithmetic, and each tensor's data must lie, aligned, inside the data section. Any failure
// frees everything and yields null.
#include "byte-reader.h"
#include "gguf-impl.h"

#include <inttypes.h>
#include <memory>
#include <new>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string_view>
#include <sys/stat.h>
#include <unordered_set>

namespace {

const char * const k_fn = "gguf_init_from_file";

// The smallest encodings of a pair (key length, type, a one-byte value) and of a tensor info
// (name length, n_dims, one extent, type, offset): counts above what the bytes left could hold
// are refused before anything is allocated for them.
uint64_t min_kv_bytes(bool v1)   { return (v1 ? 4 : 8) + 4 + 1; }
uint64_t min_info_bytes(bool v1) { return (v1 ? 4 : 8) + 4 + (v1 ? 4 : 8) + 4 + 8; }

// Blocks whose size comes from the file: bounded by the file's size already, but a large file can
// still ask for more than the host has, so a refusal fails the read instead of the process.
// Empty blocks keep ggml_calloc's warning and null.
template <typename T>
bool alloc_from_file(T *& out, uint64_t count, size_t size) {
    if (count == 0 || size == 0) {
        out = static_cast<T *>(ggml_calloc(count, size));
        return true;
    }
    out = static_cast<T *>(calloc(count, size));
    if (out == nullptr) {
        fprintf(stderr, "%s: failed to allocate %6.2f MB\n", k_fn, (double) count * (double) size / (1024.0 * 1024.0));
        return false;
    }
    return true;
}

struct context_deleter {
    void operator()(gguf_context * ctx) const { gguf_free(ctx); }
};
using context_ptr = std::unique_ptr<gguf_context, context_deleter>;

class gguf_parser {
public:
    gguf_parser(gguf_byte_reader & r, bool v1) : r_(r), v1_(v1) {}

    // Counts and lengths are 32-bit in version 1 and 64-bit in every other version.
    bool read_count(uint64_t & n) {
        if (!v1_) {
            return r_.read(n);
        }
        uint32_t n32 = 0;
        if (!r_.read(n32)) {
            return false;
        }
        n = n32;
        return true;
    }

    bool read_str(gguf_str & s) {
        uint64_t n = 0;
        if (!read_count(n)) {
            return false;
        }
        if (!v1_ && n == UINT64_MAX) {
            fprintf(stderr, "%s: invalid string length (%" PRIu64 ")\n", "gguf_fread_str_cur", n);
            return false;
        }
        if (n > r_.remaining()) {
            return false;
        }
        if (!alloc_from_file(s.data, n + 1, 1)) {
            return false;
        }
        s.n = n;
        return r_.read(s.data, n);
    }

    bool read_kv(gguf_kv & kv) {
        uint32_t type = 0;
        if (!read_str(kv.key) || !r_.read(type)) {
            return false;
        }
        if (type >= GGUF_TYPE_COUNT) {
            fprintf(stderr, "%s: key '%s' has unknown value type %" PRIu32 "\n", k_fn, kv.key.data, type);
            return false;
        }
        kv.type = static_cast<gguf_type>(type);
        if (kv.type == GGUF_TYPE_STRING) {
            return read_str(kv.value.str);
        }
        if (kv.type == GGUF_TYPE_ARRAY) {
            return read_arr(kv);
        }
        return r_.read(&kv.value, gguf_get_type_traits(kv.type)->size);
    }

    bool read_info(gguf_tensor_info & info) {
        for (uint64_t & ne : info.ne) {
            ne = 1;
        }
        if (!read_str(info.name) || !r_.read(info.n_dims)) {
            return false;
        }
        if (info.n_dims == 0 || info.n_dims > GGML_MAX_DIMS) {
            fprintf(stderr, "%s: tensor '%s' has %" PRIu32 " dimensions (1 to %d allowed)\n",
                    k_fn, info.name.data, info.n_dims, GGML_MAX_DIMS);
            return false;
        }
        for (uint32_t j = 0; j < info.n_dims; ++j) {
            if (!read_count(info.ne[j])) {
                return false;
            }
        }
        uint32_t type = 0;
        if (!r_.read(type) || !r_.read(info.offset)) {
            return false;
        }
        // Codes 4 and 5 are retired: their block size is 0.
        if (type >= GGML_TYPE_COUNT || ggml_blck_size(static_cast<ggml_type>(type)) == 0) {
            fprintf(stderr, "%s: tensor '%s' has unknown type %" PRIu32 "\n", k_fn, info.name.data, type);
            return false;
        }
        info.type = static_cast<ggml_type>(type);
        return check_extents(info);
    }

private:
    bool read_arr(gguf_kv & kv) {
        uint32_t elem_type = 0;
        uint64_t n = 0;
        if (!r_.read(elem_type) || !read_count(n)) {
            return false;
        }
        if (elem_type >= GGUF_TYPE_COUNT || elem_type == GGUF_TYPE_ARRAY) {
            fprintf(stderr, "%s: key '%s' is an array of %s (type %" PRIu32 ")\n", k_fn, kv.key.data,
                    elem_type == GGUF_TYPE_ARRAY ? "arrays, which may not nest" : "an unknown type", elem_type);
            return false;
        }
        const gguf_type type      = static_cast<gguf_type>(elem_type);
        const bool      is_str    = type == GGUF_TYPE_STRING;
        const size_t    mem_size  = is_str ? sizeof(gguf_str) : gguf_get_type_traits(type)->size;
        const uint64_t  disk_size = is_str ? (v1_ ? 4 : 8) : mem_size;
        if (n >= UINT64_MAX / mem_size || n > r_.remaining() / disk_size) {
            fprintf(stderr, "%s: array size is too large (%" PRIu64 ")\n", k_fn, n);
            return false;
        }
        // Array counts reach callers as int (gguf_get_arr_n, gguf_set_arr_data): a longer array would
        // come back cut or negative.
        if (n > INT32_MAX) {
            fprintf(stderr, "%s: key '%s' has an array of %" PRIu64 " values (at most %d allowed)\n", k_fn, kv.key.data,
                    n, INT32_MAX);
            return false;
        }
        kv.value.arr.type = type;
        if (!alloc_from_file(kv.value.arr.data, n, mem_size)) {
            return false;
        }
        kv.value.arr.n = n;
        if (!is_str) {
            return r_.read(kv.value.arr.data, n * mem_size);
        }
        gguf_str * strs = static_cast<gguf_str *>(kv.value.arr.data);
        for (uint64_t i = 0; i < n; ++i) {
            if (!read_str(strs[i])) {
                return false;
            }
        }
        return true;
    }

    // Non-zero extents whose product stays below 2^63 (each test is exact in unsigned arithmetic).
    static bool check_extents(const gguf_tensor_info & info) {
        const uint64_t * ne = info.ne;
        for (uint32_t j = 0; j < info.n_dims; ++j) {
            if (ne[j] == 0) {
                fprintf(stderr, "%s: tensor '%s' has a zero extent in dimension %" PRIu32 "\n", k_fn, info.name.data, j);
                return false;
            }
        }
        if (!(INT64_MAX / ne[1] > ne[0]) || !(INT64_MAX / ne[2] > ne[0] * ne[1]) ||
            !(INT64_MAX / ne[3] > ne[0] * ne[1] * ne[2])) {
            fprintf(stderr, "%s: tensor '%s' has too many elements\n", k_fn, info.name.data);
            return false;
        }
        return true;
    }

    gguf_byte_reader & r_;
    bool               v1_;
};

bool read_header(gguf_byte_reader & r, gguf_context * ctx) {
    uint64_t n_tensors = 0;
    uint64_t n_kv      = 0;
    bool ok = r.read(ctx->version);
    const bool v1 = ctx->version == 1;
    if (ok) {
        gguf_parser p(r, v1);
        ok = p.read_count(n_tensors) && p.read_count(n_kv);
    }
    if (ctx->version == 1) {
        fprintf(stderr, "%s: GGUFv1 is deprecated. please update if possible.\n", k_fn);
    }
    ok = ok &&
         n_tensors < INT64_MAX / sizeof(gguf_tensor_info) &&
         n_tensors < INT64_MAX / ggml_tensor_overhead() &&
         n_kv < INT64_MAX / sizeof(gguf_kv) &&
         n_kv <= r.remaining() / min_kv_bytes(v1) &&
         n_tensors <= (r.remaining() - n_kv * min_kv_bytes(v1)) / min_info_bytes(v1);
    if (!ok) {
        fprintf(stderr, "%s: failed to read header\n", k_fn);
        return false;
    }
    ctx->n_tensors = n_tensors;
    ctx->n_kv      = n_kv; // the header's count until the pairs are read
    return true;
}

bool read_kvs(gguf_parser & p, gguf_context * ctx) {
    const uint64_t n = ctx->n_kv;
    ctx->n_kv = 0;
    if (!alloc_from_file(ctx->kv, n, sizeof(gguf_kv))) {
        fprintf(stderr, "%s: failed to read key-value pairs\n", k_fn);
        return false;
    }
    for (uint64_t i = 0; i < n; ++i) {
        if (!p.read_kv(ctx->kv[i])) {
            gguf_kv_free(&ctx->kv[i]); // n_kv counts only the pairs read completely
            fprintf(stderr, "%s: failed to read key-value pairs\n", k_fn);
            return false;
        }
        ctx->n_kv++;
    }
    return true;
}

bool read_infos(gguf_parser & p, gguf_context * ctx) {
    if (ctx->n_tensors == 0) {
        return true;
    }
    if (!alloc_from_file(ctx->infos, ctx->n_tensors, sizeof(gguf_tensor_info))) {
        fprintf(stderr, "%s: failed to read tensor info\n", k_fn);
        return false;
    }
    // Names compare as zero-terminated strings; a set keeps a file of millions of infos from
    // costing a quadratic scan. It grows with the file's count, so a host that refuses its nodes
    // fails the read.
    std::unordered_set<std::string_view> names;
    try {
        for (uint64_t i = 0; i < ctx->n_tensors; ++i) {
            gguf_tensor_info & info = ctx->infos[i];
            bool ok = p.read_info(info);
            if (ok && !names.insert(std::string_view(info.name.data)).second) {
                fprintf(stderr, "%s: duplicated tensor name %s\n", k_fn, info.name.data);
                ok = false;
            }
            if (!ok) {
                fprintf(stderr, "%s: failed to read tensor info\n", k_fn);
                return false;
            }
        }
    } catch (const std::bad_alloc &) {
        fprintf(stderr, "%s: failed to allocate the name index of %" PRIu64 " tensors\n", k_fn, ctx->n_tensors);
        return false;
    }
    return true;
}

bool read_alignment(gguf_context * ctx) {
    ctx->alignment = GGUF_DEFAULT_ALIGNMENT;
    // The first pair of the key gives the alignment, as lookups find it; a repeated pair must be
    // valid too, since copying the pairs into another context (gguf_set_kv) applies each in turn.
    bool found = false;
    for (uint64_t i = 0; i < ctx->n_kv; ++i) {
        const gguf_kv & kv = ctx->kv[i];
        if (strcmp(kv.key.data, GGUF_KEY_GENERAL_ALIGNMENT) != 0) {
            continue;
        }
        if (kv.type != GGUF_TYPE_UINT32 || !gguf_is_valid_alignment(kv.value.uint32)) {
            if (kv.type == GGUF_TYPE_UINT32) {
                fprintf(stderr, "%s: %s is %" PRIu32 ", not a power of two\n", k_fn, GGUF_KEY_GENERAL_ALIGNMENT, kv.value.uint32);
            } else {
                fprintf(stderr, "%s: %s is of type %s, not u32\n", k_fn, GGUF_KEY_GENERAL_ALIGNMENT,
                        gguf_type_name(kv.type));
            }
            return false;
        }
        if (!found) {
            ctx->alignment = kv.value.uint32;
            found = true;
        }
    }
    return true;
}

// Sizes every tensor and the data section, and checks that each tensor lies, aligned, inside it.
bool layout_data(gguf_context * ctx) {
    uint64_t total = 0;
    for (uint64_t i = 0; i < ctx->n_tensors; ++i) {
        gguf_tensor_info & info = ctx->infos[i];
        const int64_t ne   = (int64_t) (info.ne[0] * info.ne[1] * info.ne[2] * info.ne[3]);
        const int     blck = (int) ggml_blck_size(info.type);
        if (ne % blck != 0) {
            fprintf(stderr, "%s: tensor '%s' of type %d (%s) number of elements (%" PRId64 ") is not a multiple of block size (%d)\n",
                    k_fn, info.name.data, (int) info.type, ggml_type_name(info.type), ne, blck);
            return false;
        }
        // Rows are stored as whole blocks: with a partial block per row the data would have no layout
        // (and the tensor's byte size would differ from the element count's).
        if ((int64_t) info.ne[0] % blck != 0) {
            fprintf(stderr, "%s: tensor '%s' of type %d (%s) has rows of %" PRId64 " elements, not a multiple of block size (%d)\n",
                    k_fn, info.name.data, (int) info.type, ggml_type_name(info.type), (int64_t) info.ne[0], blck);
            return false;
        }
        uint64_t product = 0;
        if (__builtin_mul_overflow((uint64_t) ne, (uint64_t) ggml_type_size(info.type), &product) ||
            product > INT64_MAX) {
            fprintf(stderr, "%s: tensor '%s' is too large\n", k_fn, info.name.data);
            return false;
        }
        info.size = ggml_row_size(info.type, ne);
        const uint64_t padded = gguf_pad(info.size, ctx->alignment);
        if (__builtin_add_overflow(total, padded, &total) || total > INT64_MAX) {
            fprintf(stderr, "%s: the data section is too large\n", k_fn);
            return false;
        }
    }
    for (uint64_t i = 0; i < ctx->n_tensors; ++i) {
        const gguf_tensor_info & info = ctx->infos[i];
        if (info.offset % ctx->alignment != 0) {
            fprintf(stderr, "%s: tensor '%s' has offset %" PRIu64 ", not a multiple of the alignment %zu\n",
                    k_fn, info.name.data, info.offset, ctx->alignment);
            return false;
        }
        if (info.offset > total || info.size > total - info.offset) {
            fprintf(stderr, "%s: tensor '%s' of %zu bytes at offset %" PRIu64 " lies outside the data section of %" PRIu64 " bytes\n",
                    k_fn, info.name.data, info.size, info.offset, total);
            return false;
        }
    }
    ctx->size = total;
    return true;
}

// One tensor per info; unless no_alloc, first an unnamed i8 tensor holding the whole data section,
// into which the others point.
ggml_context * make_tensor_context(gguf_byte_reader & r, gguf_context * ctx, bool no_alloc) {
    const uint64_t n = ctx->n_tensors;
    size_t mem_size = n * ggml_tensor_overhead();
    if (!no_alloc) {
        // The whole section is read, so it must be in the image before anything is allocated for it.
        // An empty section is read from nowhere: a file without tensors may end before the padding.
        if ((ctx->size > 0 && (ctx->offset > r.size() || ctx->size > r.size() - ctx->offset)) ||
            __builtin_add_overflow(mem_size, ggml_tensor_overhead() + ctx->size, &mem_size)) {
            fprintf(stderr, "%s: failed to read tensor data\n", k_fn);
            return nullptr;
        }
    }
    const ggml_init_params ip = { mem_size, nullptr, no_alloc };
    ggml_context * ctx_data = ggml_init(ip);
    if (ctx_data == nullptr) {
        fprintf(stderr, no_alloc ? "%s: failed to read the tensor data\n" : "%s: failed to read tensor data\n", k_fn);
        return nullptr;
    }
    if (!no_alloc) {
        ggml_tensor * section = ggml_new_tensor_1d(ctx_data, GGML_TYPE_I8, (int64_t) ctx->size);
        if (section == nullptr || (ctx->size > 0 && (!r.seek(ctx->offset) || !r.read(section->data, ctx->size)))) {
            fprintf(stderr, "%s: failed to read tensor data\n", k_fn);
            ggml_free(ctx_data);
            return nullptr;
        }
        ctx->data = section->data;
    }
    ggml_set_no_alloc(ctx_data, true);
    for (uint64_t i = 0; i < n; ++i) {
        const gguf_tensor_info & info = ctx->infos[i];
        const int64_t ne[GGML_MAX_DIMS] = {
            (int64_t) info.ne[0], (int64_t) info.ne[1], (int64_t) info.ne[2], (int64_t) info.ne[3],
        };
        ggml_tensor * cur = ggml_new_tensor(ctx_data, info.type, (int) info.n_dims, ne);
        if (cur == nullptr) {
            fprintf(stderr, "%s: failed to read the tensor data\n", k_fn);
            ggml_free(ctx_data);
            ctx->data = nullptr;
            return nullptr;
        }
        ggml_set_name(cur, info.name.data);
        if (!no_alloc) {
            cur->data = static_cast<char *>(ctx->data) + info.offset;
        }
    }
    ggml_set_no_alloc(ctx_data, no_alloc);
    return ctx_data;
}

gguf_context * read_gguf(gguf_byte_reader & r, gguf_init_params params) {
    if (params.ctx != nullptr) {
        *params.ctx = nullptr;
    }
    char magic[4] = { 0, 0, 0, 0 };
    r.read(magic, sizeof(magic));
    if (memcmp(magic, GGUF_MAGIC, sizeof(magic)) != 0) {
        fprintf(stderr, "%s: invalid magic characters '%c%c%c%c'\n", k_fn, magic[0], magic[1], magic[2], magic[3]);
        return nullptr;
    }
    context_ptr ctx(static_cast<gguf_context *>(ggml_calloc(1, sizeof(gguf_context))));
    memcpy(ctx->magic, magic, sizeof(magic));
    if (!read_header(r, ctx.get())) {
        return nullptr;
    }
    gguf_parser p(r, ctx->version == 1);
    if (!read_kvs(p, ctx.get()) || !read_infos(p, ctx.get()) || !read_alignment(ctx.get())) {
        return nullptr;
    }
    ctx->offset = gguf_pad(r.position(), ctx->alignment);
    if (!layout_data(ctx.get())) {
        return nullptr;
    }
    if (params.ctx != nullptr) {
        *params.ctx = make_tensor_context(r, ctx.get(), params.no_alloc);
        if (*params.ctx == nullptr) {
            return nullptr;
        }
    }
    return ctx.release();
}

} // namespace

gguf_context * gguf_init_from_file(const char * fname, gguf_init_params params) {
    // A pipe has no size to bound the reads by, and opening one would wait for a writer for ever.
    struct stat st;
    if (stat(fname, &st) == 0 && S_ISFIFO(st.st_mode)) {
        fprintf(stderr, "%s: %s is a pipe, not a file\n", k_fn, fname);
        if (params.ctx != nullptr) {
            *params.ctx = nullptr;
        }
        return nullptr;
    }
    FILE * file = ggml_fopen(fname, "rb");
    if (file == nullptr) {
        if (params.ctx != nullptr) {
            *params.ctx = nullptr;
        }
        return nullptr;
    }
    gguf_byte_reader r(file);
    gguf_context * ctx = read_gguf(r, params);
    fclose(file);
    return ctx;
}

gguf_context * gguf_init_from_buffer(const void * data, size_t size, gguf_init_params params) {
    gguf_byte_reader r(data, size);
    return read_gguf(r, params);
}
