// Whole-tensor fills and per-element reads and writes of the v1 tensors, converting between the
// caller's int32 or float and the element type. The 4-bit types have no single elements.
#include "ggml_v1-impl.h"

#include <cstring>
#include <type_traits>

namespace {

// Conversions by element type. Integers from float truncate toward zero to int32 first and then
// keep their low bits; halves go through the table one way and round to nearest even the other.
template <typename T> int32_t as_i32(T v) { return static_cast<int32_t>(v); }
int32_t as_i32(ggml_v1_fp16_t h) { return static_cast<int32_t>(ggml_v1_lookup_fp16(h)); }
template <typename T> float as_f32(T v) { return static_cast<float>(v); }
float as_f32(ggml_v1_fp16_t h) { return ggml_v1_lookup_fp16(h); }

template <typename T> T from_i32(int32_t v) {
    if constexpr (std::is_same_v<T, ggml_v1_fp16_t>) {
        return ggml_v1_fp32_to_fp16(static_cast<float>(v));
    } else {
        return static_cast<T>(v);
    }
}

template <typename T> T from_f32(float v) {
    if constexpr (std::is_same_v<T, ggml_v1_fp16_t>) {
        return ggml_v1_fp32_to_fp16(v);
    } else if constexpr (std::is_same_v<T, float>) {
        return v;
    } else {
        return static_cast<T>(static_cast<int32_t>(v));
    }
}

// Calls f with a null pointer of the element's C type; the 4-bit types and COUNT assert, a value
// beyond COUNT gives `none`.
template <typename R, typename F> R visit_type(enum ggml_v1_type type, R none, F f) {
    switch (type) {
        case GGML_V1_TYPE_I8:  return f(static_cast<int8_t *>(nullptr));
        case GGML_V1_TYPE_I16: return f(static_cast<int16_t *>(nullptr));
        case GGML_V1_TYPE_I32: return f(static_cast<int32_t *>(nullptr));
        case GGML_V1_TYPE_F16: return f(static_cast<ggml_v1_fp16_t *>(nullptr));
        case GGML_V1_TYPE_F32: return f(static_cast<float *>(nullptr));
        case GGML_V1_TYPE_Q4_0:
        case GGML_V1_TYPE_Q4_1:
        case GGML_V1_TYPE_COUNT: GGML_V1_ASSERT(false);
    }
    return none;
}

// Calls f with element i (in steps of nb[0]) after checking that nb[0] is the element size.
template <typename R, typename F> R visit_element(const struct ggml_v1_tensor * tensor, int i, R none, F f) {
    char * const base = static_cast<char *>(tensor->data);
    const auto   at   = [&](auto * typed) {
        return reinterpret_cast<decltype(typed)>(base + static_cast<ptrdiff_t>(i) * static_cast<ptrdiff_t>(tensor->nb[0]));
    };
    switch (tensor->type) {
        case GGML_V1_TYPE_I8:
            GGML_V1_ASSERT(tensor->nb[0] == sizeof(int8_t));
            return f(at(static_cast<int8_t *>(nullptr)));
        case GGML_V1_TYPE_I16:
            GGML_V1_ASSERT(tensor->nb[0] == sizeof(int16_t));
            return f(at(static_cast<int16_t *>(nullptr)));
        case GGML_V1_TYPE_I32:
            GGML_V1_ASSERT(tensor->nb[0] == sizeof(int32_t));
            return f(at(static_cast<int32_t *>(nullptr)));
        case GGML_V1_TYPE_F16:
            GGML_V1_ASSERT(tensor->nb[0] == sizeof(ggml_v1_fp16_t));
            return f(at(static_cast<ggml_v1_fp16_t *>(nullptr)));
        case GGML_V1_TYPE_F32:
            GGML_V1_ASSERT(tensor->nb[0] == sizeof(float));
            return f(at(static_cast<float *>(nullptr)));
        case GGML_V1_TYPE_Q4_0:
        case GGML_V1_TYPE_Q4_1:
        case GGML_V1_TYPE_COUNT: GGML_V1_ASSERT(false);
    }
    return none;
}

// Writes one converted value over the ne[0] consecutive elements of each row r at data + r * nb[1].
template <typename V, typename Convert> void fill_rows(struct ggml_v1_tensor * tensor, V value, Convert convert) {
    visit_type(tensor->type, 0, [&](auto * typed) {
        using T       = std::remove_pointer_t<decltype(typed)>;
        const T    v  = convert(T{}, value);
        const int  n  = ggml_v1_nrows(tensor);
        const int  nc = tensor->ne[0];
        for (int r = 0; r < n; ++r) {
            T * row = reinterpret_cast<T *>(static_cast<char *>(tensor->data) + static_cast<size_t>(r) * tensor->nb[1]);
            for (int i = 0; i < nc; ++i) {
                row[i] = v;
            }
        }
        return 0;
    });
}

} // namespace

struct ggml_v1_tensor * ggml_v1_set_zero(struct ggml_v1_tensor * tensor) {
    memset(tensor->data, 0, ggml_v1_nbytes(tensor));
    return tensor;
}

struct ggml_v1_tensor * ggml_v1_set_i32(struct ggml_v1_tensor * tensor, int32_t value) {
    fill_rows(tensor, value, [](auto t, int32_t v) { return from_i32<decltype(t)>(v); });
    return tensor;
}

struct ggml_v1_tensor * ggml_v1_set_f32(struct ggml_v1_tensor * tensor, float value) {
    fill_rows(tensor, value, [](auto t, float v) { return from_f32<decltype(t)>(v); });
    return tensor;
}

int32_t ggml_v1_get_i32_1d(const struct ggml_v1_tensor * tensor, int i) {
    return visit_element(tensor, i, int32_t{ 0 }, [](auto * p) { return as_i32(*p); });
}

float ggml_v1_get_f32_1d(const struct ggml_v1_tensor * tensor, int i) {
    return visit_element(tensor, i, 0.0f, [](auto * p) { return as_f32(*p); });
}

void ggml_v1_set_i32_1d(const struct ggml_v1_tensor * tensor, int i, int32_t value) {
    visit_element(tensor, i, 0, [&](auto * p) {
        *p = from_i32<std::remove_pointer_t<decltype(p)>>(value);
        return 0;
    });
}

void ggml_v1_set_f32_1d(const struct ggml_v1_tensor * tensor, int i, float value) {
    visit_element(tensor, i, 0, [&](auto * p) {
        *p = from_f32<std::remove_pointer_t<decltype(p)>>(value);
        return 0;
    });
}

void * ggml_v1_get_data(const struct ggml_v1_tensor * tensor) { return tensor->data; }

float * ggml_v1_get_data_f32(const struct ggml_v1_tensor * tensor) { return static_cast<float *>(tensor->data); }
