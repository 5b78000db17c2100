// The metadata API over a GGUF context: typed getters and setters, copying and removing pairs,
// and the tensor infos of a file to be written with their offsets. Contract violations (an index
// out of range, a getter of the wrong type) are fatal assertions; missing names are normal (-1).
// A "general.alignment" pair is kept in step with the context's alignment and tensor offsets,
// so that a written file is padded with the alignment it states.
#include "gguf-impl.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

// Positions by name, as the searches find them: the first pair of a repeated key. The key index
// is dropped when a pair is removed (the later positions move) and made again by the next edit.
struct gguf_index {
    std::unordered_map<std::string, int> keys;
    bool                                 has_keys = false;
    std::unordered_map<std::string, int> tensors;
    bool                                 has_tensors = false;
    // First info whose offset is not laid out. Readers lay it out on their first read after an
    // edit, and a context that is only read may be read from several threads at once: the layout
    // is made under the lock and published through this.
    std::atomic<uint64_t>                stale_from{ UINT64_MAX };
    std::mutex                           layout_lock;
    // Elements the pair and info arrays have room for; below the count, an array sized exactly.
    uint64_t kv_capacity   = 0;
    uint64_t info_capacity = 0;
};

void gguf_index_free(gguf_index * index) {
    delete index;
}

void gguf_settle_layout(const gguf_context * ctx) {
    gguf_index * index = ctx->index;
    if (index == nullptr || index->stale_from.load(std::memory_order_acquire) >= ctx->n_tensors) {
        return;
    }
    std::lock_guard<std::mutex> lock(index->layout_lock);
    for (uint64_t i = index->stale_from.load(std::memory_order_relaxed); i < ctx->n_tensors; ++i) {
        const gguf_tensor_info * prev = i == 0 ? nullptr : &ctx->infos[i - 1];
        ctx->infos[i].offset = prev == nullptr ? 0 : prev->offset + gguf_pad(prev->size, ctx->alignment);
    }
    index->stale_from.store(UINT64_MAX, std::memory_order_release);
}

namespace {

gguf_index & index_of(gguf_context * ctx) {
    if (ctx->index == nullptr) {
        ctx->index = new gguf_index;
    }
    return *ctx->index;
}

// One of the two indexes, made from the context's n names when first needed.
template <typename NameOf>
std::unordered_map<std::string, int> & built(std::unordered_map<std::string, int> & index, bool & is_built,
                                             uint64_t n, NameOf name_of) {
    if (!is_built) {
        index.clear();
        index.reserve(n);
        for (uint64_t i = 0; i < n; ++i) {
            index.emplace(name_of(i), (int) i); // a repeat keeps the first
        }
        is_built = true;
    }
    return index;
}

std::unordered_map<std::string, int> & key_index(gguf_context * ctx) {
    gguf_index & index = index_of(ctx);
    return built(index.keys, index.has_keys, ctx->n_kv, [ctx](uint64_t i) { return ctx->kv[i].key.data; });
}

std::unordered_map<std::string, int> & tensor_index(gguf_context * ctx) {
    gguf_index & index = index_of(ctx);
    return built(index.tensors, index.has_tensors, ctx->n_tensors,
                 [ctx](uint64_t i) { return ctx->infos[i].name.data; });
}

// The array with room for element n: doubled when full, so adding n elements one at a time copies
// O(n) of them where realloc moves the block.
template <typename T>
T * with_room(T * data, uint64_t n, uint64_t & capacity) {
    capacity = std::max(capacity, n);
    if (data != nullptr && n < capacity) {
        return data;
    }
    const uint64_t want = std::max<uint64_t>(n + 1, 2 * n);
    T * grown = static_cast<T *>(realloc(data, want * sizeof(T)));
    GGML_ASSERT(grown != nullptr);
    capacity = want;
    return grown;
}

gguf_str copy_str(const char * s, size_t n) {
    gguf_str out;
    out.n    = n;
    out.data = static_cast<char *>(ggml_calloc(n + 1, 1));
    memcpy(out.data, s, n);
    return out;
}

// The pair with this key, or a new last pair holding a copy of it.
gguf_kv & get_or_add(gguf_context * ctx, const char * key) {
    std::unordered_map<std::string, int> & keys = key_index(ctx);
    const auto found = keys.find(key);
    if (found != keys.end()) {
        return ctx->kv[found->second];
    }
    gguf_kv * kv = with_room(ctx->kv, ctx->n_kv, ctx->index->kv_capacity);
    ctx->kv = kv;
    keys.emplace(key, (int) ctx->n_kv);
    gguf_kv & added = kv[ctx->n_kv++];
    added = gguf_kv{};
    added.key = copy_str(key, strlen(key));
    return added;
}

// Replaces a pair's value, keeping its key. The new value is built before the old one is released,
// so a value copied from the same context stays readable while it is copied.
void replace_value(gguf_kv & kv, gguf_type type, const gguf_value & value) {
    gguf_str key = kv.key;
    kv.key = gguf_str{};
    gguf_kv_free(&kv);
    kv.key   = key;
    kv.type  = type;
    kv.value = value;
}

// Offsets of infos first.. in order: each follows the previous one's size, padded to the alignment.
// Laid out when next read (gguf_settle_layout): setting the data of every tensor in turn would
// otherwise lay out all the later ones each time, quadratic in the tensor count.
void layout_tensors(gguf_context * ctx, uint64_t first) {
    gguf_index & index = index_of(ctx);
    const uint64_t stale = index.stale_from.load(std::memory_order_relaxed); // edits are not concurrent
    index.stale_from.store(std::min(stale, first), std::memory_order_relaxed);
}

// After any edit of "general.alignment": the context follows the pair (the default without one)
// and lays its tensors out again when the alignment changed.
void sync_alignment(gguf_context * ctx, const char * key) {
    if (strcmp(key, GGUF_KEY_GENERAL_ALIGNMENT) != 0) {
        return;
    }
    size_t alignment = GGUF_DEFAULT_ALIGNMENT;
    const int id = gguf_find_key(ctx, GGUF_KEY_GENERAL_ALIGNMENT);
    if (id >= 0) {
        const gguf_kv & kv = ctx->kv[id];
        GGML_ASSERT(kv.type == GGUF_TYPE_UINT32 && gguf_is_valid_alignment(kv.value.uint32) &&
                    "general.alignment must be a non-zero power-of-two u32");
        alignment = kv.value.uint32;
    }
    if (alignment != ctx->alignment) {
        ctx->alignment = alignment;
        layout_tensors(ctx, 0);
    }
}

template <typename T, T gguf_value::*member>
void set_scalar(gguf_context * ctx, const char * key, gguf_type type, T val) {
    gguf_value value{};
    value.*member = val;
    replace_value(get_or_add(ctx, key), type, value);
    sync_alignment(ctx, key);
}

// Copies of stored strings keep their length: a string read from a file may hold zero bytes,
// which a copy up to the first of them would drop.
void set_str_copy(gguf_context * ctx, const char * key, const gguf_str & val) {
    gguf_value value{};
    value.str = copy_str(val.data, val.n);
    replace_value(get_or_add(ctx, key), GGUF_TYPE_STRING, value);
    sync_alignment(ctx, key);
}

void set_arr_str_copy(gguf_context * ctx, const char * key, const gguf_str * strs, uint64_t n) {
    gguf_value value{};
    value.arr.type = GGUF_TYPE_STRING;
    value.arr.n    = n;
    value.arr.data = ggml_calloc((size_t) n, sizeof(gguf_str));
    gguf_str * out = static_cast<gguf_str *>(value.arr.data);
    for (uint64_t i = 0; i < n; ++i) {
        out[i] = copy_str(strs[i].data, strs[i].n);
    }
    replace_value(get_or_add(ctx, key), GGUF_TYPE_ARRAY, value);
    sync_alignment(ctx, key);
}

gguf_tensor_info * find_info(gguf_context * ctx, const char * name) {
    const int id = gguf_find_tensor(ctx, name);
    return id < 0 ? nullptr : &ctx->infos[id];
}

} // namespace

int gguf_get_version(const gguf_context * ctx) {
    return (int) ctx->version;
}

size_t gguf_get_alignment(const gguf_context * ctx) {
    return ctx->alignment;
}

size_t gguf_get_data_offset(const gguf_context * ctx) {
    return ctx->offset;
}

void * gguf_get_data(const gguf_context * ctx) {
    return ctx->data;
}

int gguf_get_n_kv(const gguf_context * ctx) {
    return (int) ctx->n_kv;
}

int gguf_find_key(const gguf_context * ctx, const char * key) {
    if (ctx->index != nullptr && ctx->index->has_keys) {
        const auto found = ctx->index->keys.find(key);
        return found == ctx->index->keys.end() ? -1 : found->second;
    }
    for (uint64_t i = 0; i < ctx->n_kv; ++i) {
        if (strcmp(key, ctx->kv[i].key.data) == 0) {
            return (int) i;
        }
    }
    return -1;
}

const char * gguf_get_key(const gguf_context * ctx, int key_id) {
    GGML_ASSERT(key_id >= 0 && key_id < gguf_get_n_kv(ctx));
    return ctx->kv[key_id].key.data;
}

enum gguf_type gguf_get_kv_type(const gguf_context * ctx, int key_id) {
    GGML_ASSERT(key_id >= 0 && key_id < gguf_get_n_kv(ctx));
    return ctx->kv[key_id].type;
}

enum gguf_type gguf_get_arr_type(const gguf_context * ctx, int key_id) {
    GGML_ASSERT(key_id >= 0 && key_id < gguf_get_n_kv(ctx));
    GGML_ASSERT(ctx->kv[key_id].type == GGUF_TYPE_ARRAY);
    return ctx->kv[key_id].value.arr.type;
}

int gguf_get_arr_n(const gguf_context * ctx, int key_id) {
    GGML_ASSERT(key_id >= 0 && key_id < gguf_get_n_kv(ctx));
    GGML_ASSERT(ctx->kv[key_id].type == GGUF_TYPE_ARRAY);
    return (int) ctx->kv[key_id].value.arr.n;
}

const void * gguf_get_arr_data(const gguf_context * ctx, int key_id) {
    GGML_ASSERT(key_id >= 0 && key_id < gguf_get_n_kv(ctx));
    GGML_ASSERT(ctx->kv[key_id].type == GGUF_TYPE_ARRAY);
    return ctx->kv[key_id].value.arr.data;
}

const char * gguf_get_arr_str(const gguf_context * ctx, int key_id, int i) {
    GGML_ASSERT(key_id >= 0 && key_id < gguf_get_n_kv(ctx));
    GGML_ASSERT(ctx->kv[key_id].type == GGUF_TYPE_ARRAY);
    return static_cast<const gguf_str *>(ctx->kv[key_id].value.arr.data)[i].data;
}

// The getters' checks name the required type, so each is spelled out by this macro.
#define GGUF_DEFINE_GETTER(fn, ctype, TYPE, member)                 \
    ctype fn(const gguf_context * ctx, int key_id) {                \
        GGML_ASSERT(key_id >= 0 && key_id < gguf_get_n_kv(ctx));    \
        GGML_ASSERT(ctx->kv[key_id].type == TYPE);                  \
        return ctx->kv[key_id].value.member;                        \
    }

GGUF_DEFINE_GETTER(gguf_get_val_u8,   uint8_t,      GGUF_TYPE_UINT8,   uint8)
GGUF_DEFINE_GETTER(gguf_get_val_i8,   int8_t,       GGUF_TYPE_INT8,    int8)
GGUF_DEFINE_GETTER(gguf_get_val_u16,  uint16_t,     GGUF_TYPE_UINT16,  uint16)
GGUF_DEFINE_GETTER(gguf_get_val_i16,  int16_t,      GGUF_TYPE_INT16,   int16)
GGUF_DEFINE_GETTER(gguf_get_val_u32,  uint32_t,     GGUF_TYPE_UINT32,  uint32)
GGUF_DEFINE_GETTER(gguf_get_val_i32,  int32_t,      GGUF_TYPE_INT32,   int32)
GGUF_DEFINE_GETTER(gguf_get_val_f32,  float,        GGUF_TYPE_FLOAT32, float32)
GGUF_DEFINE_GETTER(gguf_get_val_u64,  uint64_t,     GGUF_TYPE_UINT64,  uint64)
GGUF_DEFINE_GETTER(gguf_get_val_i64,  int64_t,      GGUF_TYPE_INT64,   int64)
GGUF_DEFINE_GETTER(gguf_get_val_f64,  double,       GGUF_TYPE_FLOAT64, float64)
// A file may store any byte for a bool; reading it through a bool would be undefined, so it is
// read as its byte and any non-zero value is true (the byte itself is kept for rewriting).
GGUF_DEFINE_GETTER(gguf_get_val_bool, bool,         GGUF_TYPE_BOOL,    uint8 != 0)
GGUF_DEFINE_GETTER(gguf_get_val_str,  const char *, GGUF_TYPE_STRING,  str.data)

#undef GGUF_DEFINE_GETTER

const void * gguf_get_val_data(const gguf_context * ctx, int key_id) {
    GGML_ASSERT(key_id >= 0 && key_id < gguf_get_n_kv(ctx));
    GGML_ASSERT(ctx->kv[key_id].type != GGUF_TYPE_ARRAY);
    GGML_ASSERT(ctx->kv[key_id].type != GGUF_TYPE_STRING);
    return &ctx->kv[key_id].value;
}

void gguf_set_val_u8(gguf_context * ctx, const char * key, uint8_t val) {
    set_scalar<uint8_t, &gguf_value::uint8>(ctx, key, GGUF_TYPE_UINT8, val);
}
void gguf_set_val_i8(gguf_context * ctx, const char * key, int8_t val) {
    set_scalar<int8_t, &gguf_value::int8>(ctx, key, GGUF_TYPE_INT8, val);
}
void gguf_set_val_u16(gguf_context * ctx, const char * key, uint16_t val) {
    set_scalar<uint16_t, &gguf_value::uint16>(ctx, key, GGUF_TYPE_UINT16, val);
}
void gguf_set_val_i16(gguf_context * ctx, const char * key, int16_t val) {
    set_scalar<int16_t, &gguf_value::int16>(ctx, key, GGUF_TYPE_INT16, val);
}
void gguf_set_val_u32(gguf_context * ctx, const char * key, uint32_t val) {
    set_scalar<uint32_t, &gguf_value::uint32>(ctx, key, GGUF_TYPE_UINT32, val);
}
void gguf_set_val_i32(gguf_context * ctx, const char * key, int32_t val) {
    set_scalar<int32_t, &gguf_value::int32>(ctx, key, GGUF_TYPE_INT32, val);
}
void gguf_set_val_f32(gguf_context * ctx, const char * key, float val) {
    set_scalar<float, &gguf_value::float32>(ctx, key, GGUF_TYPE_FLOAT32, val);
}
void gguf_set_val_u64(gguf_context * ctx, const char * key, uint64_t val) {
    set_scalar<uint64_t, &gguf_value::uint64>(ctx, key, GGUF_TYPE_UINT64, val);
}
void gguf_set_val_i64(gguf_context * ctx, const char * key, int64_t val) {
    set_scalar<int64_t, &gguf_value::int64>(ctx, key, GGUF_TYPE_INT64, val);
}
void gguf_set_val_f64(gguf_context * ctx, const char * key, double val) {
    set_scalar<double, &gguf_value::float64>(ctx, key, GGUF_TYPE_FLOAT64, val);
}
void gguf_set_val_bool(gguf_context * ctx, const char * key, bool val) {
    set_scalar<bool, &gguf_value::bool_>(ctx, key, GGUF_TYPE_BOOL, val);
}

void gguf_set_val_str(gguf_context * ctx, const char * key, const char * val) {
    gguf_value value{};
    value.str = copy_str(val, strlen(val));
    replace_value(get_or_add(ctx, key), GGUF_TYPE_STRING, value);
    sync_alignment(ctx, key);
}

void gguf_set_arr_data(gguf_context * ctx, const char * key, enum gguf_type type, const void * data, int n) {
    GGML_ASSERT(0 <= type && type < GGUF_TYPE_COUNT);
    GGML_ASSERT(type != GGUF_TYPE_STRING && type != GGUF_TYPE_ARRAY);
    GGML_ASSERT(n >= 0);
    const size_t size = gguf_get_type_traits(type)->size;
    gguf_value value{};
    value.arr.type = type;
    value.arr.n    = (uint64_t) n;
    value.arr.data = ggml_calloc((size_t) n, size);
    if (n > 0) {
        memcpy(value.arr.data, data, (size_t) n * size);
    }
    replace_value(get_or_add(ctx, key), GGUF_TYPE_ARRAY, value);
    sync_alignment(ctx, key);
}

void gguf_set_arr_str(gguf_context * ctx, const char * key, const char ** data, int n) {
    GGML_ASSERT(n >= 0);
    gguf_value value{};
    value.arr.type = GGUF_TYPE_STRING;
    value.arr.n    = (uint64_t) n;
    value.arr.data = ggml_calloc((size_t) n, sizeof(gguf_str));
    gguf_str * strs = static_cast<gguf_str *>(value.arr.data);
    for (int i = 0; i < n; ++i) {
        strs[i] = copy_str(data[i], strlen(data[i]));
    }
    replace_value(get_or_add(ctx, key), GGUF_TYPE_ARRAY, value);
    sync_alignment(ctx, key);
}

void gguf_set_kv(gguf_context * ctx, const gguf_context * src) {
    // A file may repeat a key and its lookups find the first pair, so a repeat is not copied over
    // it. Keys live as long as their pairs, also when src == ctx.
    std::unordered_set<std::string_view> seen;
    for (uint64_t i = 0; i < src->n_kv; ++i) {
        // Copied by value: with src == ctx the pair array may move while it is written.
        const gguf_kv kv = src->kv[i];
        const char * key = kv.key.data;
        if (!seen.insert(std::string_view(key)).second) {
            continue;
        }
        switch (kv.type) {
            case GGUF_TYPE_UINT8:   gguf_set_val_u8  (ctx, key, kv.value.uint8);    break;
            case GGUF_TYPE_INT8:    gguf_set_val_i8  (ctx, key, kv.value.int8);     break;
            case GGUF_TYPE_UINT16:  gguf_set_val_u16 (ctx, key, kv.value.uint16);   break;
            case GGUF_TYPE_INT16:   gguf_set_val_i16 (ctx, key, kv.value.int16);    break;
            case GGUF_TYPE_UINT32:  gguf_set_val_u32 (ctx, key, kv.value.uint32);   break;
            case GGUF_TYPE_INT32:   gguf_set_val_i32 (ctx, key, kv.value.int32);    break;
            case GGUF_TYPE_FLOAT32: gguf_set_val_f32 (ctx, key, kv.value.float32);  break;
            case GGUF_TYPE_UINT64:  gguf_set_val_u64 (ctx, key, kv.value.uint64);   break;
            case GGUF_TYPE_INT64:   gguf_set_val_i64 (ctx, key, kv.value.int64);    break;
            case GGUF_TYPE_FLOAT64: gguf_set_val_f64 (ctx, key, kv.value.float64);  break;
            case GGUF_TYPE_BOOL:    gguf_set_val_bool(ctx, key, kv.value.uint8 != 0); break;
            case GGUF_TYPE_STRING:  set_str_copy     (ctx, key, kv.value.str);      break;
            case GGUF_TYPE_ARRAY: {
                const int n = (int) kv.value.arr.n;
                if (kv.value.arr.type == GGUF_TYPE_STRING) {
                    set_arr_str_copy(ctx, key, static_cast<const gguf_str *>(kv.value.arr.data), kv.value.arr.n);
                } else if (kv.value.arr.type == GGUF_TYPE_ARRAY) {
                    GGML_ASSERT(false && "nested arrays not supported");
                } else {
                    gguf_set_arr_data(ctx, key, kv.value.arr.type, kv.value.arr.data, n);
                }
                break;
            }
            default: GGML_ASSERT(false && "invalid type");
        }
    }
}

void gguf_remove_key(gguf_context * ctx, const char * key) {
    const int id = gguf_find_key(ctx, key);
    if (id < 0) {
        return;
    }
    const bool is_alignment = strcmp(key, GGUF_KEY_GENERAL_ALIGNMENT) == 0;
    gguf_kv_free(&ctx->kv[id]);
    memmove(&ctx->kv[id], &ctx->kv[id + 1], (ctx->n_kv - (uint64_t) id - 1) * sizeof(gguf_kv));
    ctx->n_kv--;
    if (ctx->index != nullptr) {
        ctx->index->has_keys = false;
    }
    if (ctx->n_kv == 0) {
        free(ctx->kv);
        ctx->kv = nullptr;
        if (ctx->index != nullptr) {
            ctx->index->kv_capacity = 0;
        }
    }
    if (is_alignment) {
        sync_alignment(ctx, GGUF_KEY_GENERAL_ALIGNMENT);
    }
}

int gguf_get_n_tensors(const gguf_context * ctx) {
    return (int) ctx->n_tensors;
}

int gguf_find_tensor(const gguf_context * ctx, const char * name) {
    if (ctx->index != nullptr && ctx->index->has_tensors) {
        const auto found = ctx->index->tensors.find(name);
        return found == ctx->index->tensors.end() ? -1 : found->second;
    }
    for (uint64_t i = 0; i < ctx->n_tensors; ++i) {
        if (strcmp(name, ctx->infos[i].name.data) == 0) {
            return (int) i;
        }
    }
    return -1;
}

size_t gguf_get_tensor_offset(const gguf_context * ctx, int i) {
    gguf_settle_layout(ctx);
    return ctx->infos[i].offset;
}

char * gguf_get_tensor_name(const gguf_context * ctx, int i) {
    return ctx->infos[i].name.data;
}

enum ggml_type gguf_get_tensor_type(const gguf_context * ctx, int i) {
    return ctx->infos[i].type;
}

void gguf_add_tensor(gguf_context * ctx, const ggml_tensor * tensor) {
    std::unordered_map<std::string, int> & names = tensor_index(ctx);
    if (names.count(tensor->name) != 0) {
        GGML_ASSERT(false && "duplicated tensor name");
    }
    names.emplace(tensor->name, (int) ctx->n_tensors);
    gguf_tensor_info * infos = with_room(ctx->infos, ctx->n_tensors, ctx->index->info_capacity);
    ctx->infos = infos;
    gguf_tensor_info & info = infos[ctx->n_tensors];
    info = gguf_tensor_info{};
    info.name   = copy_str(tensor->name, strlen(tensor->name));
    info.n_dims = (uint32_t) ggml_n_dims(tensor);
    for (int j = 0; j < GGML_MAX_DIMS; ++j) {
        info.ne[j] = j < (int) info.n_dims ? (uint64_t) tensor->ne[j] : 1;
    }
    info.type = tensor->type;
    info.data = tensor->data;
    info.size = ggml_nbytes(tensor);
    ctx->n_tensors++;
    layout_tensors(ctx, ctx->n_tensors - 1);
}

void gguf_set_tensor_type(gguf_context * ctx, const char * name, enum ggml_type type) {
    gguf_tensor_info * info = find_info(ctx, name);
    if (info == nullptr) {
        GGML_ASSERT(false && "tensor not found");
    }
    info->type = type;
}

void gguf_set_tensor_data(gguf_context * ctx, const char * name, const void * data, size_t size) {
    gguf_tensor_info * info = find_info(ctx, name);
    if (info == nullptr) {
        GGML_ASSERT(false && "tensor not found");
    }
    info->data = data;
    info->size = size;
    layout_tensors(ctx, (uint64_t) (info - ctx->infos) + 1);
}
