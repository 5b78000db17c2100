// The GGUF writer: a context serialised as a version-3 file (64-bit counts and lengths), into a
// growing memory buffer or a file. The metadata is assembled in memory; a file's tensor data is
// streamed after it from the callers' buffers, so a large model is not copied once more, and
// every write is checked.
#include "gguf-impl.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

namespace {

// Appends to a gguf_buf (or, with null data, only counts).
struct buf_sink {
    gguf_buf * buf;

    void write(const void * src, size_t n) {
        if (buf->offset + n > buf->size) {
            const size_t size = (size_t) (1.5 * (double) (buf->offset + n));
            if (buf->data != nullptr && buf->ok) {
                void * grown = realloc(buf->data, size);
                if (grown == nullptr) {
                    buf->ok = false;
                } else {
                    buf->data = grown;
                }
            }
            buf->size = size;
        }
        if (buf->data != nullptr && buf->ok) {
            if (src != nullptr) {
                memcpy(static_cast<char *>(buf->data) + buf->offset, src, n);
            } else {
                memset(static_cast<char *>(buf->data) + buf->offset, 0, n);
            }
        }
        buf->offset += n;
    }
};

// Writes to a stream; the first failed write is remembered and the rest are skipped.
struct file_sink {
    FILE * file;
    bool   ok  = true;
    int    err = 0; // errno of the first failure

    void write(const void * src, size_t n) {
        static const char zeros[4096] = {};
        while (ok && n > 0) {
            const size_t chunk = src != nullptr ? n : (n < sizeof(zeros) ? n : sizeof(zeros));
            ok = fwrite(src != nullptr ? src : zeros, 1, chunk, file) == chunk;
            err = ok ? 0 : errno;
            n -= chunk;
        }
    }
};

// The encodings of the current layout over any sink; a null source writes zero bytes.
template <typename Sink>
class gguf_serialiser {
public:
    explicit gguf_serialiser(Sink & sink) : sink_(sink) {}

    void bytes(const void * src, size_t n) {
        sink_.write(src, n);
        written_ += n;
    }
    void zeros(size_t n) { bytes(nullptr, n); }
    void u32(uint32_t v) { bytes(&v, sizeof(v)); }
    void u64(uint64_t v) { bytes(&v, sizeof(v)); }
    void str(const gguf_str & s) {
        u64(s.n);
        bytes(s.data, s.n);
    }
    void pad_to(size_t alignment) { zeros(gguf_pad(written_, alignment) - written_); }

private:
    Sink & sink_;
    size_t written_ = 0;
};

template <typename Sink>
void write_kv(gguf_serialiser<Sink> & out, const gguf_kv & kv) {
    if (kv.type >= GGUF_TYPE_COUNT) {
        GGML_ASSERT(false && "invalid type");
    }
    out.str(kv.key);
    out.u32(kv.type);
    if (kv.type == GGUF_TYPE_STRING) {
        out.str(kv.value.str);
    } else if (kv.type == GGUF_TYPE_ARRAY) {
        const gguf_type type = kv.value.arr.type;
        if (type >= GGUF_TYPE_COUNT || type == GGUF_TYPE_ARRAY) {
            GGML_ASSERT(false && "invalid type");
        }
        out.u32(type);
        out.u64(kv.value.arr.n);
        if (type == GGUF_TYPE_STRING) {
            const gguf_str * strs = static_cast<const gguf_str *>(kv.value.arr.data);
            for (uint64_t i = 0; i < kv.value.arr.n; ++i) {
                out.str(strs[i]);
            }
        } else if (kv.value.arr.n > 0) {
            out.bytes(kv.value.arr.data, kv.value.arr.n * gguf_get_type_traits(type)->size);
        }
    } else {
        out.bytes(&kv.value, gguf_get_type_traits(kv.type)->size);
    }
}

// Header, pairs, tensor infos and the padding up to the data section.
template <typename Sink>
void write_meta(const gguf_context * ctx, Sink & sink) {
    gguf_settle_layout(ctx);
    gguf_serialiser<Sink> out(sink);
    out.bytes(ctx->magic, sizeof(ctx->magic));
    out.u32(GGUF_VERSION); // the encodings below are version 3's, whatever version was read
    out.u64(ctx->n_tensors);
    out.u64(ctx->n_kv);
    for (uint64_t i = 0; i < ctx->n_kv; ++i) {
        write_kv(out, ctx->kv[i]);
    }
    for (uint64_t i = 0; i < ctx->n_tensors; ++i) {
        const gguf_tensor_info & info = ctx->infos[i];
        out.str(info.name);
        out.u32(info.n_dims);
        for (uint32_t j = 0; j < info.n_dims; ++j) {
            out.u64(info.ne[j]);
        }
        out.u32(info.type);
        out.u64(info.offset);
    }
    out.pad_to(ctx->alignment);
}

// Every info has data and lies where the padded sizes before it put it.
void check_data_layout(const gguf_context * ctx) {
    gguf_settle_layout(ctx);
    uint64_t offset = 0;
    for (uint64_t i = 0; i < ctx->n_tensors; ++i) {
        const gguf_tensor_info * info = &ctx->infos[i];
        GGML_ASSERT(info->data != nullptr && "tensor has no data to write");
        GGML_ASSERT(offset == info->offset);
        offset += gguf_pad(info->size, ctx->alignment);
    }
}

template <typename Sink>
void write_data(const gguf_context * ctx, Sink & sink) {
    gguf_serialiser<Sink> out(sink);
    for (uint64_t i = 0; i < ctx->n_tensors; ++i) {
        const gguf_tensor_info & info = ctx->infos[i];
        out.bytes(info.data, info.size);
        out.pad_to(ctx->alignment);
    }
}

} // namespace

gguf_buf gguf_buf_init(size_t size) {
    gguf_buf buf;
    buf.data   = size == 0 ? nullptr : ggml_calloc(size, 1);
    buf.size   = size;
    buf.offset = 0;
    buf.ok     = true;
    return buf;
}

void gguf_buf_free(gguf_buf buf) {
    free(buf.data);
}

void gguf_write_to_buf(const gguf_context * ctx, gguf_buf * buf, bool only_meta) {
    buf_sink sink{ buf };
    write_meta(ctx, sink);
    if (!only_meta) {
        check_data_layout(ctx);
        write_data(ctx, sink);
    }
}

size_t gguf_get_meta_size(const gguf_context * ctx) {
    gguf_buf buf = gguf_buf_init(0);
    gguf_write_to_buf(ctx, &buf, true);
    return buf.offset;
}

void gguf_get_meta_data(const gguf_context * ctx, void * data) {
    gguf_buf buf = gguf_buf_init(16 * 1024);
    gguf_write_to_buf(ctx, &buf, true);
    GGML_ASSERT(buf.ok && "out of memory for the metadata");
    memcpy(data, buf.data, buf.offset);
    gguf_buf_free(buf);
}

bool gguf_write_to_file(const gguf_context * ctx, const char * fname, bool only_meta) {
    if (!only_meta) {
        check_data_layout(ctx); // before the file is touched
    }
    FILE * file = ggml_fopen(fname, "wb");
    if (file == nullptr) {
        fprintf(stderr, "%s: failed to open file for writing '%s': %s\n", __func__, fname, strerror(errno));
        return false;
    }
    struct stat st;
    const bool is_regular = fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode);
    gguf_buf meta = gguf_buf_init(16 * 1024);
    gguf_write_to_buf(ctx, &meta, true);
    file_sink sink{ file };
    bool ok = meta.ok;
    if (ok) {
        sink.write(meta.data, meta.offset);
    }
    gguf_buf_free(meta);
    if (ok && !only_meta) {
        write_data(ctx, sink);
    }
    int err = meta.ok ? sink.err : ENOMEM;
    ok = ok && sink.ok;
    if (fclose(file) != 0) {
        err = ok ? errno : err;
        ok  = false;
    }
    if (!ok) {
        // A truncated model would load later and fail far from here: leave no file instead (but
        // never remove what is not a regular file, such as a device).
        fprintf(stderr, "%s: failed to write '%s': %s\n", __func__, fname, strerror(err));
        if (is_regular) {
            remove(fname);
        }
    }
    return ok;
}
