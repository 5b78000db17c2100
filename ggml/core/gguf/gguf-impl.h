// The in-memory GGUF context shared by the reader, the metadata API and the writer: pairs, tensor
// infos, the value-type table, the checked allocation and the growing write buffer. Internal to
// the tensor library; callers use include/gguf.h.
#pragma once

#include "gguf.h"

#include <stddef.h>
#include <stdint.h>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "GGUF values are copied as they lie on disk: little-endian hosts only");

// A string owned by a context: n bytes followed by a zero byte.
struct gguf_str {
    uint64_t n;
    char *   data;
};

union gguf_value {
    uint8_t  uint8;
    int8_t   int8;
    uint16_t uint16;
    int16_t  int16;
    uint32_t uint32;
    int32_t  int32;
    float    float32;
    uint64_t uint64;
    int64_t  int64;
    double   float64;
    bool     bool_;

    struct gguf_str str;

    struct {
        enum gguf_type type; // element type, never GGUF_TYPE_ARRAY
        uint64_t       n;
        void *         data; // packed elements, or n gguf_str; null when n is 0
    } arr;
};

struct gguf_kv {
    struct gguf_str  key;
    enum gguf_type   type;
    union gguf_value value;
};

struct gguf_tensor_info {
    struct gguf_str name;
    uint32_t        n_dims;
    uint64_t        ne[GGML_MAX_DIMS]; // 1 beyond n_dims
    enum ggml_type  type;
    uint64_t        offset; // from the start of the data section

    const void * data; // bytes to write (writer side); null after reading
    size_t       size; // byte count of the tensor
};

struct gguf_context {
    char     magic[4];
    uint32_t version;

    uint64_t n_tensors;
    uint64_t n_kv;

    struct gguf_kv *          kv;
    struct gguf_tensor_info * infos;

    size_t alignment;
    size_t offset; // file offset of the data section
    size_t size;   // bytes of the data section

    void * data; // the data section in memory, or null

    // Name -> position of the pairs and of the infos, made by the first edit that needs it: each
    // edit looks its name up, and a search of every pair or info would make building a context of
    // many of them quadratic. Null until then (a context that is only read never has one).
    struct gguf_index * index;
};

// Releases a context's index (null is fine).
void gguf_index_free(struct gguf_index * index);

// Lays out the tensor offsets that edits left pending; every read of an offset comes after it.
// Several threads that only read the context may call it at once.
void gguf_settle_layout(const struct gguf_context * ctx);

// One row per value type: its short name and, for fixed-size types, the bytes of one value
// (0 for strings and arrays).
struct gguf_type_traits {
    const char * name;
    size_t       size;
};

// The caller keeps type below GGUF_TYPE_COUNT.
const struct gguf_type_traits * gguf_get_type_traits(enum gguf_type type);

static inline bool gguf_is_fixed_size(enum gguf_type type) {
    return (unsigned) type < GGUF_TYPE_COUNT && gguf_get_type_traits(type)->size != 0;
}

static inline bool gguf_is_valid_alignment(uint64_t a) {
    return a != 0 && a <= UINT32_MAX && (a & (a - 1)) == 0;
}

static inline uint64_t gguf_pad(uint64_t x, uint64_t alignment) {
    return (x + alignment - 1) / alignment * alignment;
}

// Zero-filled block. A count or size of 0 warns and yields null; exhausted memory is fatal (the
// reader allocates blocks whose size comes from a file without it, and fails the read instead).
void * ggml_calloc(size_t count, size_t size);

// Releases what a pair owns (key, string, array and its strings); safe on a partly filled pair.
void gguf_kv_free(struct gguf_kv * kv);

// Reads a GGUF image held in memory, with the checks and messages of gguf_init_from_file.
struct gguf_context * gguf_init_from_buffer(const void * data, size_t size, struct gguf_init_params params);

// The writer's growing buffer. With null data it only counts bytes; ok turns false when it cannot grow.
struct gguf_buf {
    void * data;
    size_t size;
    size_t offset;
    bool   ok;
};

struct gguf_buf gguf_buf_init(size_t size);
void            gguf_buf_free(struct gguf_buf buf);

// Serialises the context as a version-3 file; with only_meta the data section is left out.
void gguf_write_to_buf(const struct gguf_context * ctx, struct gguf_buf * buf, bool only_meta);
