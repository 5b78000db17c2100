// GGUF container files: reader, metadata API and writer.
// A file is a header, typed key/value pairs, tensor descriptions and the aligned tensor data, all
// little-endian. Versions 1 (32-bit counts and lengths), 2 and 3 are read; version 3 is written.
#pragma once

#include "ggml.h"

#ifdef __cplusplus
extern "C" {
#endif

#define GGUF_MAGIC   "GGUF"
#define GGUF_VERSION 3
#define GGUF_DEFAULT_ALIGNMENT 32
#define GGUF_KEY_GENERAL_ALIGNMENT "general.alignment"

// Value types; the codes are stored in files.
enum gguf_type {
    GGUF_TYPE_UINT8   = 0,
    GGUF_TYPE_INT8    = 1,
    GGUF_TYPE_UINT16  = 2,
    GGUF_TYPE_INT16   = 3,
    GGUF_TYPE_UINT32  = 4,
    GGUF_TYPE_INT32   = 5,
    GGUF_TYPE_FLOAT32 = 6,
    GGUF_TYPE_BOOL    = 7,
    GGUF_TYPE_STRING  = 8,
    GGUF_TYPE_ARRAY   = 9,
    GGUF_TYPE_UINT64  = 10,
    GGUF_TYPE_INT64   = 11,
    GGUF_TYPE_FLOAT64 = 12,
    GGUF_TYPE_COUNT,
};

struct gguf_context;

struct gguf_init_params {
    bool no_alloc;
    // When not null, receives a tensor context with one tensor per tensor info (and, unless
    // no_alloc, the data section they point into). The caller frees it with ggml_free.
    struct ggml_context ** ctx;
};

// Creation and release. The reader returns null for any file it cannot read or does not trust.
GGML_API struct gguf_context * gguf_init_empty(void);
GGML_API struct gguf_context * gguf_init_from_file(const char * fname, struct gguf_init_params params);
GGML_API void gguf_free(struct gguf_context * ctx);

GGML_API const char * gguf_type_name(enum gguf_type type);

GGML_API int    gguf_get_version    (const struct gguf_context * ctx);
GGML_API size_t gguf_get_alignment  (const struct gguf_context * ctx);
GGML_API size_t gguf_get_data_offset(const struct gguf_context * ctx);
GGML_API void * gguf_get_data       (const struct gguf_context * ctx);

// Pairs, by index in file (or insertion) order.
GGML_API int            gguf_get_n_kv    (const struct gguf_context * ctx);
GGML_API int            gguf_find_key    (const struct gguf_context * ctx, const char * key);
GGML_API const char *   gguf_get_key     (const struct gguf_context * ctx, int key_id);
GGML_API enum gguf_type gguf_get_kv_type (const struct gguf_context * ctx, int key_id);
GGML_API enum gguf_type gguf_get_arr_type(const struct gguf_context * ctx, int key_id);

// The typed getters do not convert: the pair must hold exactly that type.
GGML_API uint8_t      gguf_get_val_u8  (const struct gguf_context * ctx, int key_id);
GGML_API int8_t       gguf_get_val_i8  (const struct gguf_context * ctx, int key_id);
GGML_API uint16_t     gguf_get_val_u16 (const struct gguf_context * ctx, int key_id);
GGML_API int16_t      gguf_get_val_i16 (const struct gguf_context * ctx, int key_id);
GGML_API uint32_t     gguf_get_val_u32 (const struct gguf_context * ctx, int key_id);
GGML_API int32_t      gguf_get_val_i32 (const struct gguf_context * ctx, int key_id);
GGML_API float        gguf_get_val_f32 (const struct gguf_context * ctx, int key_id);
GGML_API uint64_t     gguf_get_val_u64 (const struct gguf_context * ctx, int key_id);
GGML_API int64_t      gguf_get_val_i64 (const struct gguf_context * ctx, int key_id);
GGML_API double       gguf_get_val_f64 (const struct gguf_context * ctx, int key_id);
GGML_API bool         gguf_get_val_bool(const struct gguf_context * ctx, int key_id);
GGML_API const char * gguf_get_val_str (const struct gguf_context * ctx, int key_id);
GGML_API const void * gguf_get_val_data(const struct gguf_context * ctx, int key_id);
GGML_API int          gguf_get_arr_n   (const struct gguf_context * ctx, int key_id);
GGML_API const void * gguf_get_arr_data(const struct gguf_context * ctx, int key_id);
GGML_API const char * gguf_get_arr_str (const struct gguf_context * ctx, int key_id, int i);

// Tensor infos, by index in file (or insertion) order; indices are not checked.
GGML_API int            gguf_get_n_tensors    (const struct gguf_context * ctx);
GGML_API int            gguf_find_tensor      (const struct gguf_context * ctx, const char * name);
GGML_API size_t         gguf_get_tensor_offset(const struct gguf_context * ctx, int i);
GGML_API char *         gguf_get_tensor_name  (const struct gguf_context * ctx, int i);
GGML_API enum ggml_type gguf_get_tensor_type  (const struct gguf_context * ctx, int i);

// Editing. Keys and values are copied. A "general.alignment" pair (a non-zero power-of-two u32)
// also sets the alignment the context is laid out and written with.
GGML_API void gguf_remove_key(struct gguf_context * ctx, const char * key);

GGML_API void gguf_set_val_u8  (struct gguf_context * ctx, const char * key, uint8_t  val);
GGML_API void gguf_set_val_i8  (struct gguf_context * ctx, const char * key, int8_t   val);
GGML_API void gguf_set_val_u16 (struct gguf_context * ctx, const char * key, uint16_t val);
GGML_API void gguf_set_val_i16 (struct gguf_context * ctx, const char * key, int16_t  val);
GGML_API void gguf_set_val_u32 (struct gguf_context * ctx, const char * key, uint32_t val);
GGML_API void gguf_set_val_i32 (struct gguf_context * ctx, const char * key, int32_t  val);
GGML_API void gguf_set_val_f32 (struct gguf_context * ctx, const char * key, float    val);
GGML_API void gguf_set_val_u64 (struct gguf_context * ctx, const char * key, uint64_t val);
GGML_API void gguf_set_val_i64 (struct gguf_context * ctx, const char * key, int64_t  val);
GGML_API void gguf_set_val_f64 (struct gguf_context * ctx, const char * key, double   val);
GGML_API void gguf_set_val_bool(struct gguf_context * ctx, const char * key, bool     val);
GGML_API void gguf_set_val_str (struct gguf_context * ctx, const char * key, const char * val);
GGML_API void gguf_set_arr_data(struct gguf_context * ctx, const char * key, enum gguf_type type,
                                const void * data, int n);
GGML_API void gguf_set_arr_str (struct gguf_context * ctx, const char * key, const char ** data, int n);

// Copies every pair of src into ctx: existing keys are overwritten in place, new ones appended.
GGML_API void gguf_set_kv(struct gguf_context * ctx, const struct gguf_context * src);

// Tensor infos to write. Tensor data is referenced, not copied, and must outlive the writing.
GGML_API void gguf_add_tensor     (struct gguf_context * ctx, const struct ggml_tensor * tensor);
GGML_API void gguf_set_tensor_type(struct gguf_context * ctx, const char * name, enum ggml_type type);
GGML_API void gguf_set_tensor_data(struct gguf_context * ctx, const char * name, const void * data,
                                   size_t size);

// Writing, always as a version-3 file. gguf_write_to_file reports a failed open, write or close
// with a message and false (the partial file is removed).
GGML_API bool   gguf_write_to_file (const struct gguf_context * ctx, const char * fname, bool only_meta);
GGML_API size_t gguf_get_meta_size (const struct gguf_context * ctx);
GGML_API void   gguf_get_meta_data (const struct gguf_context * ctx, void * data);

#ifdef __cplusplus
}
#endif
