// The v3 library's own GGUF container (versions 1 to 3): reader into a gguf_v3_context and a v3
// tensor context, metadata and tensor-info queries, in-memory building, and the writer. It shares
// nothing with any other GGUF code of the system.
#pragma once

#include "ggml_v3.h"

#ifdef __cplusplus
extern "C" {
#endif

// The literal is five bytes with its terminating NUL, while a GGUF file starts with just the four
// letters, so compare or write four bytes, not sizeof.
#define GGUF_V3_MAGIC             "GGUF"
#define GGUF_V3_VERSION           3
// GGUF falls back to this when a file has no general.alignment key. Offsets are rounded up to a
// multiple of it: with 32, byte 100 becomes 128.
#define GGUF_V3_DEFAULT_ALIGNMENT 32

// These numbers are part of the GGUF format, stored ahead of each value, so an existing one cannot
// be renumbered. They are not grouped by kind: the 64-bit scalars come after STRING and ARRAY, so
// no single range test picks out the scalars.
enum gguf_v3_type {
    GGUF_V3_TYPE_UINT8   = 0,
    GGUF_V3_TYPE_INT8    = 1,
    GGUF_V3_TYPE_UINT16  = 2,
    GGUF_V3_TYPE_INT16   = 3,
    GGUF_V3_TYPE_UINT32  = 4,
    GGUF_V3_TYPE_INT32   = 5,
    GGUF_V3_TYPE_FLOAT32 = 6,
    GGUF_V3_TYPE_BOOL    = 7,
    GGUF_V3_TYPE_STRING  = 8,
    // In the file an array carries its element type and count before the elements, which is why
    // its key has two types to query, ARRAY itself and the element type.
    GGUF_V3_TYPE_ARRAY   = 9,
    GGUF_V3_TYPE_UINT64  = 10,
    GGUF_V3_TYPE_INT64   = 11,
    GGUF_V3_TYPE_FLOAT64 = 12,
    GGUF_V3_TYPE_COUNT, // not a valid value
};

struct gguf_v3_context;

// Passed by value; ctx is a pointer to a pointer so that the reader can hand a second object back
// to the caller.
struct gguf_v3_init_params {
    bool no_alloc;
    struct ggml_v3_context ** ctx; // where to store a new tensor context; NULL: none is made
};

GGML_V3_API struct gguf_v3_context * gguf_v3_init_empty(void);
GGML_V3_API struct gguf_v3_context * gguf_v3_init_from_file(const char * fname, struct gguf_v3_init_params params);
// The tensor context stored through params.ctx is not an argument here; it is a separate ggml
// object with its own free function.
GGML_V3_API void gguf_v3_free(struct gguf_v3_context * ctx);

GGML_V3_API const char * gguf_v3_type_name(enum gguf_v3_type type);

GGML_V3_API int    gguf_v3_get_version(const struct gguf_v3_context * ctx);
GGML_V3_API size_t gguf_v3_get_alignment(const struct gguf_v3_context * ctx);
GGML_V3_API size_t gguf_v3_get_data_offset(const struct gguf_v3_context * ctx);
GGML_V3_API void * gguf_v3_get_data(const struct gguf_v3_context * ctx);

GGML_V3_API int          gguf_v3_get_n_kv(const struct gguf_v3_context * ctx);
// Ids count from 0 and a missing key gives a negative result, so test it before passing it to a
// getter.
GGML_V3_API int          gguf_v3_find_key(const struct gguf_v3_context * ctx, const char * key);
GGML_V3_API const char * gguf_v3_get_key(const struct gguf_v3_context * ctx, int key_id);

GGML_V3_API enum gguf_v3_type gguf_v3_get_kv_type(const struct gguf_v3_context * ctx, int key_id);
GGML_V3_API enum gguf_v3_type gguf_v3_get_arr_type(const struct gguf_v3_context * ctx, int key_id);

// A getter returns only the value and has no way to report a type mismatch, so check
// gguf_v3_get_kv_type first and call the getter of exactly that type.
GGML_V3_API uint8_t      gguf_v3_get_val_u8(const struct gguf_v3_context * ctx, int key_id);
GGML_V3_API int8_t       gguf_v3_get_val_i8(const struct gguf_v3_context * ctx, int key_id);
GGML_V3_API uint16_t     gguf_v3_get_val_u16(const struct gguf_v3_context * ctx, int key_id);
GGML_V3_API int16_t      gguf_v3_get_val_i16(const struct gguf_v3_context * ctx, int key_id);
GGML_V3_API uint32_t     gguf_v3_get_val_u32(const struct gguf_v3_context * ctx, int key_id);
GGML_V3_API int32_t      gguf_v3_get_val_i32(const struct gguf_v3_context * ctx, int key_id);
GGML_V3_API float        gguf_v3_get_val_f32(const struct gguf_v3_context * ctx, int key_id);
GGML_V3_API uint64_t     gguf_v3_get_val_u64(const struct gguf_v3_context * ctx, int key_id);
GGML_V3_API int64_t      gguf_v3_get_val_i64(const struct gguf_v3_context * ctx, int key_id);
GGML_V3_API double       gguf_v3_get_val_f64(const struct gguf_v3_context * ctx, int key_id);
GGML_V3_API bool         gguf_v3_get_val_bool(const struct gguf_v3_context * ctx, int key_id);
GGML_V3_API const char * gguf_v3_get_val_str(const struct gguf_v3_context * ctx, int key_id);
GGML_V3_API const void * gguf_v3_get_val_data(const struct gguf_v3_context * ctx, int key_id);
GGML_V3_API int          gguf_v3_get_arr_n(const struct gguf_v3_context * ctx, int key_id);
// The pointer is untyped: step through it by the size of gguf_v3_get_arr_type. For INT32, element
// 3 starts at byte 12. String elements are read with gguf_v3_get_arr_str.
GGML_V3_API const void * gguf_v3_get_arr_data(const struct gguf_v3_context * ctx, int key_id);
GGML_V3_API const char * gguf_v3_get_arr_str(const struct gguf_v3_context * ctx, int key_id, int i);

GGML_V3_API int               gguf_v3_get_n_tensors(const struct gguf_v3_context * ctx);
GGML_V3_API int               gguf_v3_find_tensor(const struct gguf_v3_context * ctx, const char * name);
// Relative to the start of the data section, not of the file: with a data offset of 4096 and a
// tensor offset of 64, the tensor starts at file byte 4160.
GGML_V3_API size_t            gguf_v3_get_tensor_offset(const struct gguf_v3_context * ctx, int i);
GGML_V3_API const char *      gguf_v3_get_tensor_name(const struct gguf_v3_context * ctx, int i);
GGML_V3_API enum ggml_v3_type gguf_v3_get_tensor_type(const struct gguf_v3_context * ctx, int i);

// Setters add the pair at the end when the key is missing and overwrite it in place otherwise.
GGML_V3_API void gguf_v3_set_val_u8(struct gguf_v3_context * ctx, const char * key, uint8_t val);
// C converts the argument to the parameter's type before the setter sees it: 300 passed to the u8
// setter arrives as 44.
GGML_V3_API void gguf_v3_set_val_i8(struct gguf_v3_context * ctx, const char * key, int8_t val);
GGML_V3_API void gguf_v3_set_val_u16(struct gguf_v3_context * ctx, const char * key, uint16_t val);
GGML_V3_API void gguf_v3_set_val_i16(struct gguf_v3_context * ctx, const char * key, int16_t val);
GGML_V3_API void gguf_v3_set_val_u32(struct gguf_v3_context * ctx, const char * key, uint32_t val);
GGML_V3_API void gguf_v3_set_val_i32(struct gguf_v3_context * ctx, const char * key, int32_t val);
GGML_V3_API void gguf_v3_set_val_f32(struct gguf_v3_context * ctx, const char * key, float val);
GGML_V3_API void gguf_v3_set_val_u64(struct gguf_v3_context * ctx, const char * key, uint64_t val);
GGML_V3_API void gguf_v3_set_val_i64(struct gguf_v3_context * ctx, const char * key, int64_t val);
GGML_V3_API void gguf_v3_set_val_f64(struct gguf_v3_context * ctx, const char * key, double val);
GGML_V3_API void gguf_v3_set_val_bool(struct gguf_v3_context * ctx, const char * key, bool val);
GGML_V3_API void gguf_v3_set_val_str(struct gguf_v3_context * ctx, const char * key, const char * val);
// n counts elements, not bytes: with FLOAT32 and n = 3, data must hold 12 bytes.
GGML_V3_API void gguf_v3_set_arr_data(struct gguf_v3_context * ctx, const char * key, enum gguf_v3_type type,
                                      const void * data, int n);
GGML_V3_API void gguf_v3_set_arr_str(struct gguf_v3_context * ctx, const char * key, const char ** data, int n);
GGML_V3_API void gguf_v3_set_kv(struct gguf_v3_context * ctx, struct gguf_v3_context * src);

GGML_V3_API void gguf_v3_add_tensor(struct gguf_v3_context * ctx, const struct ggml_v3_tensor * tensor);
// The type decides the tensor's byte size, and with it where later tensors can lie: 64 elements
// take 256 bytes as F32 and 128 as F16. Settle it before supplying data in that type.
GGML_V3_API void gguf_v3_set_tensor_type(struct gguf_v3_context * ctx, const char * name, enum ggml_v3_type type);
GGML_V3_API void gguf_v3_set_tensor_data(struct gguf_v3_context * ctx, const char * name, const void * data,
                                         size_t size);

GGML_V3_API void   gguf_v3_write_to_file(const struct gguf_v3_context * ctx, const char * fname, bool only_meta);
GGML_V3_API size_t gguf_v3_get_meta_size(const struct gguf_v3_context * ctx);
// No capacity is passed, so data must have room for gguf_v3_get_meta_size bytes, measured after
// the last change to the context.
GGML_V3_API void   gguf_v3_get_meta_data(const struct gguf_v3_context * ctx, void * data);

#ifdef __cplusplus
}
#endif
