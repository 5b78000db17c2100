// Typed metadata getters of the model loader. A getter turns a key id into its text for the
// model's architecture, lets an override of its kind replace the file's value, and insists on
// the exact GGUF type (no numeric conversion: a u32 getter refuses an i32 value). Also the text
// form of scalar values for the model's key/value map.
#include "loader/llama-model-loader.h"
#include "llama-impl.h"

#include <cinttypes>
#include <cstring>
#include <stdexcept>

namespace {

// Takes a plain int so that a tag outside the four listed kinds still gets a printable name; the
// result goes only into log lines.
const char * override_kind_name(int tag) {
    switch (tag) {
        case LLAMA_KV_OVERRIDE_TYPE_INT:   return "int";
        case LLAMA_KV_OVERRIDE_TYPE_FLOAT: return "float";
        case LLAMA_KV_OVERRIDE_TYPE_BOOL:  return "bool";
        case LLAMA_KV_OVERRIDE_TYPE_STR:   return "str";
        default:                           return "unknown";
    }
}

// One row per value type a getter can return: the GGUF type it must be stored as, the override
// kind that may replace it, and how to read either.
template <typename T> struct kv_traits;

// Both int overrides and the file's u32 can feed this row. An override carries 64 bits and keeps
// its low 32 here, so -1 is delivered as 4294967295.
template <> struct kv_traits<uint32_t> {
    static constexpr gguf_type gtype = GGUF_TYPE_UINT32;
    static constexpr llama_model_kv_override_type kind = LLAMA_KV_OVERRIDE_TYPE_INT;
    // Called only after get_key has compared the stored type with gtype; the typed gguf accessors
    // depend on that check.
    static uint32_t read(const gguf_context * ctx, int k) { return gguf_get_val_u32(ctx, k); }
    static uint32_t from_override(const llama_model_kv_override & o) { return (uint32_t) o.val_i64; }
};

template <> struct kv_traits<int32_t> {
    static constexpr gguf_type gtype = GGUF_TYPE_INT32;
    static constexpr llama_model_kv_override_type kind = LLAMA_KV_OVERRIDE_TYPE_INT;
    static int32_t read(const gguf_context * ctx, int k) { return gguf_get_val_i32(ctx, k); }
    static int32_t from_override(const llama_model_kv_override & o) { return (int32_t) o.val_i64; }
};

// The split count and split number are read through this row, so a file must store them as u16 for
// the constructor to accept them.
template <> struct kv_traits<uint16_t> {
    static constexpr gguf_type gtype = GGUF_TYPE_UINT16;
    static constexpr llama_model_kv_override_type kind = LLAMA_KV_OVERRIDE_TYPE_INT;
    static uint16_t read(const gguf_context * ctx, int k) { return gguf_get_val_u16(ctx, k); }
    static uint16_t from_override(const llama_model_kv_override & o) { return (uint16_t) o.val_i64; }
};

template <> struct kv_traits<bool> {
    static constexpr gguf_type gtype = GGUF_TYPE_BOOL;
    static constexpr llama_model_kv_override_type kind = LLAMA_KV_OVERRIDE_TYPE_BOOL;
    // A file may store any byte as a bool: read the byte, not a bool object that might hold an
    // invalid value.
    static bool read(const gguf_context * ctx, int k) { return *(const uint8_t *) gguf_get_val_data(ctx, k) != 0; }
    static bool from_override(const llama_model_kv_override & o) { return o.val_bool; }
};

// Overrides arrive as double and are rounded to the nearest float, so 0.1 becomes the same float a
// file would store for 0.1.
template <> struct kv_traits<float> {
    static constexpr gguf_type gtype = GGUF_TYPE_FLOAT32;
    static constexpr llama_model_kv_override_type kind = LLAMA_KV_OVERRIDE_TYPE_FLOAT;
    static float read(const gguf_context * ctx, int k) { return gguf_get_val_f32(ctx, k); }
    static float from_override(const llama_model_kv_override & o) { return (float) o.val_f64; }
};

// Both readers build a new std::string, so the result stays valid after the metadata or the
// override table is gone.
template <> struct kv_traits<std::string> {
    static constexpr gguf_type gtype = GGUF_TYPE_STRING;
    static constexpr llama_model_kv_override_type kind = LLAMA_KV_OVERRIDE_TYPE_STR;
    static std::string read(const gguf_context * ctx, int k) { return gguf_get_val_str(ctx, k); }
    static std::string from_override(const llama_model_kv_override & o) {
        // The length is bounded by the array, because a value that fills val_str completely has no
        // terminating zero.
        return std::string(o.val_str, strnlen(o.val_str, sizeof(o.val_str)));
    }
};

// Each text ends with its own newline, since the log format in validate_override has none after
// the value.
std::string override_value_text(const llama_model_kv_override & o) {
    switch (o.tag) {
        case LLAMA_KV_OVERRIDE_TYPE_INT:   return llama_format("%" PRId64 "\n", o.val_i64);
        case LLAMA_KV_OVERRIDE_TYPE_FLOAT: return llama_format("%.6f\n", o.val_f64);
        case LLAMA_KV_OVERRIDE_TYPE_BOOL:  return llama_format("%s\n", o.val_bool ? "true" : "false");
        // The precision stops printing at the array's end when the value has no terminator.
        case LLAMA_KV_OVERRIDE_TYPE_STR:   return llama_format("%.*s\n", (int) strnlen(o.val_str, sizeof(o.val_str)), o.val_str);
        default:                           return "\n";
    }
}

// True when the override has the getter's kind (and is then used); a wrong kind is a warning
// after which the file's value counts.
bool validate_override(llama_model_kv_override_type expected, const llama_model_kv_override * o) {
    // Null means the key has no override at all, which is the normal case and is not logged.
    if (o == nullptr) {
        return false;
    }
    // The same bounded copy the constructor uses for the map key, so the logged name equals the
    // name looked up.
    const std::string key(o->key, strnlen(o->key, sizeof(o->key)));
    if (o->tag == expected) {
        llama_log_info("%s: Using metadata override (%5s) '%s' = %s", __func__, override_kind_name(o->tag),
                       key.c_str(), override_value_text(*o).c_str());
        return true;
    }
    llama_log_warn("%s: Warning: Bad metadata override type for key '%s', expected %s but got %s\n", __func__,
                   key.c_str(), override_kind_name(expected), override_kind_name(o->tag));
    return false;
}

} // namespace

// The override is tried first and ends the search: the file's value is then neither looked up nor
// type-checked, so an override also satisfies a required key the file lacks. When false is
// returned, result is untouched, so callers preset their default; the constructor sets n_split to
// 0 this way for a model without splits.
template <typename T>
bool llama_model_loader::get_key(const std::string & key, T & result, bool required) {
    using traits = kv_traits<T>;

    const auto it = kv_overrides.find(key);
    const llama_model_kv_override * override = it == kv_overrides.end() ? nullptr : &it->second;
    if (validate_override(traits::kind, override)) {
        result = traits::from_override(*override);
        return true;
    }

    const int kid = gguf_find_key(metadata, key.c_str());
    if (kid < 0) {
        if (required) {
            throw std::runtime_error(llama_format("key not found in model: %s", key.c_str()));
        }
        return false;
    }
    const gguf_type type = gguf_get_kv_type(metadata, kid);
    // A wrong type throws even when required is false: optional covers only an absent key.
    // guess_ftype tests the stored type itself before calling for this reason.
    if (type != traits::gtype) {
        throw std::runtime_error(llama_format("key %s has wrong type %s but expected type %s", key.c_str(),
                                              gguf_type_name(type), gguf_type_name(traits::gtype)));
    }
    result = traits::read(metadata, kid);
    return true;
}

// The constructor fetches the architecture name through this overload before key_names is set for
// that architecture, so the text of that one id must not depend on it.
template <typename T>
bool llama_model_loader::get_key(llm_kv kid, T & result, bool required) {
    return get_key(key_names(kid), result, required);
}

// The pooling kind is stored as u32; an absent key reads as "unspecified".
template <>
bool llama_model_loader::get_key(const std::string & key, enum llama_pooling_type & result, bool required) {
    // Going through the u32 getter gives this key int overrides and the exact type check. Unlike
    // the generic getter, result is also written when the key is absent.
    uint32_t value = 0;
    const bool found = get_key(key, value, required);
    result = found ? (enum llama_pooling_type) value : LLAMA_POOLING_TYPE_UNSPECIFIED;
    return found;
}

// Defined explicitly so that other source files can link to it; the string form must stay above,
// because a specialization has to be declared before its first use.
template <>
bool llama_model_loader::get_key(llm_kv kid, enum llama_pooling_type & result, bool required) {
    return get_key(key_names(kid), result, required);
}

// The template bodies live in this file, so callers elsewhere can use only the types listed here.
// A new value type needs a kv_traits row and a line in each of the two groups.
template bool llama_model_loader::get_key<uint32_t>   (const std::string &, uint32_t &,    bool);
template bool llama_model_loader::get_key<int32_t>    (const std::string &, int32_t &,     bool);
template bool llama_model_loader::get_key<uint16_t>   (const std::string &, uint16_t &,    bool);
template bool llama_model_loader::get_key<bool>       (const std::string &, bool &,        bool);
template bool llama_model_loader::get_key<float>      (const std::string &, float &,       bool);
template bool llama_model_loader::get_key<std::string>(const std::string &, std::string &, bool);
template bool llama_model_loader::get_key<uint32_t>   (llm_kv, uint32_t &,    bool);
template bool llama_model_loader::get_key<int32_t>    (llm_kv, int32_t &,     bool);
template bool llama_model_loader::get_key<uint16_t>   (llm_kv, uint16_t &,    bool);
template bool llama_model_loader::get_key<bool>       (llm_kv, bool &,        bool);
template bool llama_model_loader::get_key<float>      (llm_kv, float &,       bool);
template bool llama_model_loader::get_key<std::string>(llm_kv, std::string &, bool);

// Overrides are not consulted and the key is always required: the call returns true or throws. The
// element type is not examined, only that the value is an array.
bool llama_model_loader::get_arr_n(const std::string & key, uint32_t & result) {
    const int kid = gguf_find_key(metadata, key.c_str());
    if (kid < 0) {
        throw std::runtime_error(llama_format("key not found in model: %s", key.c_str()));
    }
    const gguf_type type = gguf_get_kv_type(metadata, kid);
    if (type != GGUF_TYPE_ARRAY) {
        throw std::runtime_error(llama_format("key %s has wrong type %s but expected type %s", key.c_str(),
                                              gguf_type_name(type), gguf_type_name(GGUF_TYPE_ARRAY)));
    }
    result = (uint32_t) gguf_get_arr_n(metadata, kid);
    return true;
}

bool llama_model_loader::get_arr_n(llm_kv kid, uint32_t & result) {
    return get_arr_n(key_names(kid), result);
}

// Shows what the file stores, without overrides. Arrays are left out, and if a key occurs twice
// the first value stays, since emplace does not replace.
std::map<std::string, std::string, std::less<>> llama_model_loader::kv_text_map() const {
    std::map<std::string, std::string, std::less<>> texts;
    for (int i = 0; i < gguf_get_n_kv(metadata); ++i) {
        const gguf_type type = gguf_get_kv_type(metadata, i);
        if (type == GGUF_TYPE_ARRAY) {
            continue;
        }
        // Strings are handled here because llama_gguf_kv_to_str has no case for them; a scalar is
        // element 0 of its own data.
        std::string value = type == GGUF_TYPE_STRING ? std::string(gguf_get_val_str(metadata, i))
                                                     : llama_gguf_kv_to_str(type, gguf_get_val_data(metadata, i), 0);
        texts.emplace(gguf_get_key(metadata, i), std::move(value));
    }
    return texts;
}

namespace {

template <typename T>
std::string integer_text(const void * data, int i) {
    // One-byte types are promoted to int by to_string, so a stored 65 gives "65" and not the
    // letter A.
    return std::to_string(((const T *) data)[i]);
}

} // namespace

// The index counts elements of the given type, not bytes: for u16 data holding 5 and 9, i = 1
// gives "9". The caller must keep i inside the data, as no length is passed.
std::string llama_gguf_kv_to_str(enum gguf_type type, const void * data, int i) {
    switch (type) {
        case GGUF_TYPE_UINT8:   return integer_text<uint8_t>(data, i);
        case GGUF_TYPE_INT8:    return integer_text<int8_t>(data, i);
        case GGUF_TYPE_UINT16:  return integer_text<uint16_t>(data, i);
        case GGUF_TYPE_INT16:   return integer_text<int16_t>(data, i);
        case GGUF_TYPE_UINT32:  return integer_text<uint32_t>(data, i);
        case GGUF_TYPE_INT32:   return integer_text<int32_t>(data, i);
        case GGUF_TYPE_UINT64:  return integer_text<uint64_t>(data, i);
        case GGUF_TYPE_INT64:   return integer_text<int64_t>(data, i);
        // Fixed notation with six decimals, so 0.00001 reads "0.000010" and 0.0000001 reads
        // "0.000000".
        case GGUF_TYPE_FLOAT32: return llama_format("%f", (double) ((const float *) data)[i]);
        case GGUF_TYPE_FLOAT64: return llama_format("%f", ((const double *) data)[i]);
        case GGUF_TYPE_BOOL:    return ((const uint8_t *) data)[i] != 0 ? "true" : "false"; // any non-zero byte
        // String and array types also end here, giving a text with the type's number instead of an
        // error.
        default:                return llama_format("unknown type %d", (int) type);
    }
}
