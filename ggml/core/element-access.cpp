// Reading and writing single elements, and filling whole tensors, for the six plain types I8, I16,
// I32, F16, BF16 and F32. One codec row per type says how a value is converted on the way in and
// out; every other type (quantised, I64, F64) is a fatal error. Indices are 64-bit throughout.
#include "ggml-impl.h"

namespace {

// Truncation toward zero, defined for every float: a plain cast is undefined for NaN and for values
// outside the int32 range, which a caller's data may well hold. NaN gives 0, the rest saturate.
int32_t f32_to_i32(float x) {
    if (!(x == x)) {
        return 0;
    }
    if (x >= 2147483647.0f) {
        return INT32_MAX;
    }
    if (x <= -2147483648.0f) {
        return INT32_MIN;
    }
    return (int32_t) x;
}

// Storage conversions of one element type: integers are truncated toward zero from floats and
// keep their low bits from wider integers; half and bfloat16 round to nearest even.
template <typename S> struct element {
    static int32_t to_i32(S v) { return (int32_t) v; }
    static float   to_f32(S v) { return (float) v; }
    static S       from_i32(int32_t v) { return (S) v; }
    static S       from_f32(float x) { return (S) f32_to_i32(x); }
};

template <> struct element<float> {
    static int32_t to_i32(float v) { return f32_to_i32(v); }
    static float   to_f32(float v) { return v; }
    static float   from_i32(int32_t v) { return (float) v; }
    static float   from_f32(float x) { return x; }
};

template <> struct element<ggml_fp16_t> {
    static int32_t     to_i32(ggml_fp16_t v) { return f32_to_i32(GGML_FP16_TO_FP32(v)); }
    static float       to_f32(ggml_fp16_t v) { return GGML_FP16_TO_FP32(v); }
    static ggml_fp16_t from_i32(int32_t v) { return GGML_FP32_TO_FP16((float) v); }
    static ggml_fp16_t from_f32(float x) { return GGML_FP32_TO_FP16(x); }
};

template <> struct element<ggml_bf16_t> {
    static int32_t     to_i32(ggml_bf16_t v) { return f32_to_i32(GGML_BF16_TO_FP32(v)); }
    static float       to_f32(ggml_bf16_t v) { return GGML_BF16_TO_FP32(v); }
    static ggml_bf16_t from_i32(int32_t v) { return GGML_FP32_TO_BF16((float) v); }
    static ggml_bf16_t from_f32(float x) { return GGML_FP32_TO_BF16(x); }
};

template <typename S> S load(const void * p) {
    S v;
    memcpy(&v, p, sizeof(v));
    return v;
}

template <typename S> void store(void * p, S v) {
    memcpy(p, &v, sizeof(v));
}

// Writes one converted value into every element, walking all four strides (so views and
// permutations are filled at their logical positions and nothing outside them is touched).
template <typename S> void fill(const struct ggml_tensor * t, S v) {
    char * const data = (char *) t->data;
    for (int64_t i3 = 0; i3 < t->ne[3]; ++i3) {
        for (int64_t i2 = 0; i2 < t->ne[2]; ++i2) {
            for (int64_t i1 = 0; i1 < t->ne[1]; ++i1) {
                char * row = data + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
                if (sizeof(S) == 1 && t->nb[0] == 1) {
                    memset(row, (int) load<uint8_t>(&v), t->ne[0]);
                    continue;
                }
                for (int64_t i0 = 0; i0 < t->ne[0]; ++i0) {
                    store<S>(row + i0 * t->nb[0], v);
                }
            }
        }
    }
}

struct codec {
    size_t       size;
    const char * size_check; // report when a contiguous tensor's nb[0] is not the element size
    int32_t (*get_i32)(const void * p);
    float   (*get_f32)(const void * p);
    void    (*set_i32)(void * p, int32_t v);
    void    (*set_f32)(void * p, float v);
    void    (*fill_i32)(const struct ggml_tensor * t, int32_t v);
    void    (*fill_f32)(const struct ggml_tensor * t, float v);
};

template <typename S> constexpr codec make_codec(const char * size_check) {
    return codec{
        sizeof(S),
        size_check,
        [](const void * p) { return element<S>::to_i32(load<S>(p)); },
        [](const void * p) { return element<S>::to_f32(load<S>(p)); },
        [](void * p, int32_t v) { store<S>(p, element<S>::from_i32(v)); },
        [](void * p, float v) { store<S>(p, element<S>::from_f32(v)); },
        [](const struct ggml_tensor * t, int32_t v) { fill<S>(t, element<S>::from_i32(v)); },
        [](const struct ggml_tensor * t, float v) { fill<S>(t, element<S>::from_f32(v)); },
    };
}

const codec & codec_of(const struct ggml_tensor * t) {
    static const codec i8   = make_codec<int8_t>("tensor->nb[0] == sizeof(int8_t)");
    static const codec i16  = make_codec<int16_t>("tensor->nb[0] == sizeof(int16_t)");
    static const codec i32  = make_codec<int32_t>("tensor->nb[0] == sizeof(int32_t)");
    static const codec f16  = make_codec<ggml_fp16_t>("tensor->nb[0] == sizeof(ggml_fp16_t)");
    static const codec bf16 = make_codec<ggml_bf16_t>("tensor->nb[0] == sizeof(ggml_bf16_t)");
    static const codec f32  = make_codec<float>("tensor->nb[0] == sizeof(float)");
    switch (t->type) {
        case GGML_TYPE_I8:   return i8;
        case GGML_TYPE_I16:  return i16;
        case GGML_TYPE_I32:  return i32;
        case GGML_TYPE_F16:  return f16;
        case GGML_TYPE_BF16: return bf16;
        case GGML_TYPE_F32:  return f32;
        default:             break;
    }
    GGML_ASSERT(false);
}

void * element_at(const struct ggml_tensor * t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    return (char *) t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
}

// The address of flat element i of a contiguous tensor, after checking its element stride.
void * flat_element(const codec & c, const struct ggml_tensor * t, int64_t i) {
    if (t->nb[0] != c.size) {
        ggml_abort_assert(__FILE__, __LINE__, c.size_check);
    }
    return (char *) t->data + i * (int64_t) c.size;
}

// The address of flat element i in row-major order: direct in a contiguous tensor, else through its
// four indices and strides.
void * element_1d(const codec & c, const struct ggml_tensor * t, int64_t i) {
    if (ggml_is_contiguous(t)) {
        return flat_element(c, t, i);
    }
    int64_t id[4];
    ggml_unravel_index(t, i, &id[0], &id[1], &id[2], &id[3]);
    return element_at(t, id[0], id[1], id[2], id[3]);
}

} // namespace

void * ggml_get_data(const struct ggml_tensor * tensor) {
    return tensor->data;
}

float * ggml_get_data_f32(const struct ggml_tensor * tensor) {
    return (float *) tensor->data;
}

struct ggml_tensor * ggml_set_zero(struct ggml_tensor * tensor) {
    const size_t nbytes = ggml_nbytes(tensor);
    if (nbytes > 0) {
        GGML_ASSERT(tensor->data != NULL);
        memset(tensor->data, 0, nbytes);
    }
    return tensor;
}

struct ggml_tensor * ggml_set_i32(struct ggml_tensor * tensor, int32_t value) {
    codec_of(tensor).fill_i32(tensor, value);
    return tensor;
}

struct ggml_tensor * ggml_set_f32(struct ggml_tensor * tensor, float value) {
    codec_of(tensor).fill_f32(tensor, value);
    return tensor;
}

void ggml_unravel_index(const struct ggml_tensor * tensor, int64_t i, int64_t * i0, int64_t * i1, int64_t * i2, int64_t * i3) {
    const int64_t ne2 = tensor->ne[2];
    const int64_t ne1 = tensor->ne[1];
    const int64_t ne0 = tensor->ne[0];
    // An empty tensor has no element to find (and its counts would divide by zero).
    GGML_ASSERT(ggml_nelements(tensor) > 0);

    const int64_t i3_ = i / (ne2 * ne1 * ne0);
    const int64_t i2_ = (i - i3_ * ne2 * ne1 * ne0) / (ne1 * ne0);
    const int64_t i1_ = (i - i3_ * ne2 * ne1 * ne0 - i2_ * ne1 * ne0) / ne0;
    const int64_t i0_ = (i - i3_ * ne2 * ne1 * ne0 - i2_ * ne1 * ne0 - i1_ * ne0);

    if (i0) *i0 = i0_;
    if (i1) *i1 = i1_;
    if (i2) *i2 = i2_;
    if (i3) *i3 = i3_;
}

int32_t ggml_get_i32_nd(const struct ggml_tensor * tensor, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    return codec_of(tensor).get_i32(element_at(tensor, i0, i1, i2, i3));
}

void ggml_set_i32_nd(const struct ggml_tensor * tensor, int64_t i0, int64_t i1, int64_t i2, int64_t i3, int32_t value) {
    codec_of(tensor).set_i32(element_at(tensor, i0, i1, i2, i3), value);
}

float ggml_get_f32_nd(const struct ggml_tensor * tensor, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    return codec_of(tensor).get_f32(element_at(tensor, i0, i1, i2, i3));
}

void ggml_set_f32_nd(const struct ggml_tensor * tensor, int64_t i0, int64_t i1, int64_t i2, int64_t i3, float value) {
    codec_of(tensor).set_f32(element_at(tensor, i0, i1, i2, i3), value);
}

int32_t ggml_get_i32_1d(const struct ggml_tensor * tensor, int64_t i) {
    const codec & c = codec_of(tensor);
    return c.get_i32(element_1d(c, tensor, i));
}

void ggml_set_i32_1d(const struct ggml_tensor * tensor, int64_t i, int32_t value) {
    const codec & c = codec_of(tensor);
    c.set_i32(element_1d(c, tensor, i), value);
}

float ggml_get_f32_1d(const struct ggml_tensor * tensor, int64_t i) {
    const codec & c = codec_of(tensor);
    return c.get_f32(element_1d(c, tensor, i));
}

void ggml_set_f32_1d(const struct ggml_tensor * tensor, int64_t i, float value) {
    const codec & c = codec_of(tensor);
    c.set_f32(element_1d(c, tensor, i), value);
}
