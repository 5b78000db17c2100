// Reading and writing single elements of I8, I16, I32, F16 and F32 tensors, and filling whole
// tensors. Integer reads of floats truncate toward zero; float writes to integers keep the low bits.
#include "ggml_v3-impl.h"

namespace {

// The address p must already point at the element; the type only decides how wide the read is.
// GGML_V3_TYPE_F16 2.75 gives 2 and -2.75 gives -2. Quantised types reach the default branch,
// whose call does not return, so no value is needed after the switch.
int32_t read_i32(enum ggml_v3_type type, const char * p) {
    switch (type) {
        case GGML_V3_TYPE_I8: return *(const int8_t *) p;
        case GGML_V3_TYPE_I16: return *(const int16_t *) p;
        case GGML_V3_TYPE_I32: return *(const int32_t *) p;
        // The stored half is a uint16_t bit pattern, so it has to be decoded before the cast. 1.0
        // is stored as 0x3C00, which a direct cast would turn into 15360.
        case GGML_V3_TYPE_F16: return (int32_t) ggml_v3_fp16_to_fp32(*(const ggml_v3_fp16_t *) p);
        case GGML_V3_TYPE_F32: return (int32_t) *(const float *) p;
        default: GGML_V3_FAIL();
    }
}

// I8 and I16 values fit a float exactly. I32 values beyond 2^24 may be rounded: 16777217 reads
// back as 16777216.
float read_f32(enum ggml_v3_type type, const char * p) {
    switch (type) {
        case GGML_V3_TYPE_I8: return *(const int8_t *) p;
        case GGML_V3_TYPE_I16: return *(const int16_t *) p;
        case GGML_V3_TYPE_I32: return (float) *(const int32_t *) p;
        case GGML_V3_TYPE_F16: return ggml_v3_fp16_to_fp32(*(const ggml_v3_fp16_t *) p);
        case GGML_V3_TYPE_F32: return *(const float *) p;
        default: GGML_V3_FAIL();
    }
}

// Narrowing keeps the low bits, so 300 written to an I8 element is stored as 44 (300 - 256).
// Nothing saturates.
void write_i32(enum ggml_v3_type type, char * p, int32_t value) {
    switch (type) {
        case GGML_V3_TYPE_I8: *(int8_t *) p = (int8_t) value; break;
        case GGML_V3_TYPE_I16: *(int16_t *) p = (int16_t) value; break;
        case GGML_V3_TYPE_I32: *(int32_t *) p = value; break;
        case GGML_V3_TYPE_F16: *(ggml_v3_fp16_t *) p = ggml_v3_fp32_to_fp16((float) value); break;
        case GGML_V3_TYPE_F32: *(float *) p = (float) value; break;
        default: GGML_V3_FAIL();
    }
}

void write_f32(enum ggml_v3_type type, char * p, float value) {
    switch (type) {
        // The step through int64_t matters: converting a float straight to a type that cannot hold
        // it is undefined in C++, while integer narrowing drops the high bits. 300.0 becomes 300,
        // then 44.
        case GGML_V3_TYPE_I8: *(int8_t *) p = (int8_t) (int64_t) value; break;
        case GGML_V3_TYPE_I16: *(int16_t *) p = (int16_t) (int64_t) value; break;
        case GGML_V3_TYPE_I32: *(int32_t *) p = (int32_t) (int64_t) value; break;
        case GGML_V3_TYPE_F16: *(ggml_v3_fp16_t *) p = ggml_v3_fp32_to_fp16(value); break;
        case GGML_V3_TYPE_F32: *(float *) p = value; break;
        default: GGML_V3_FAIL();
    }
}

// The address of flat element i of a contiguous tensor, after the stride check of its type.
char * contiguous_element(const struct ggml_v3_tensor * tensor, int i) {
    switch (tensor->type) {
        case GGML_V3_TYPE_I8: GGML_V3_ASSERT(tensor->nb[0] == sizeof(int8_t)); break;
        case GGML_V3_TYPE_I16: GGML_V3_ASSERT(tensor->nb[0] == sizeof(int16_t)); break;
        case GGML_V3_TYPE_I32: GGML_V3_ASSERT(tensor->nb[0] == sizeof(int32_t)); break;
        case GGML_V3_TYPE_F16: GGML_V3_ASSERT(tensor->nb[0] == sizeof(ggml_v3_fp16_t)); break;
        case GGML_V3_TYPE_F32: GGML_V3_ASSERT(tensor->nb[0] == sizeof(float)); break;
        default: GGML_V3_FAIL();
    }
    // Multiplying the flat index by nb[0] alone is right only because the elements are packed;
    // element 10 of an F32 tensor is at byte 40.
    return (char *) tensor->data + (size_t) i * tensor->nb[0];
}

// Uses all four strides, so permuted tensors and views with gaps work too. With F32 strides {4,
// 16, 48, 48}, element (2, 1, 0, 0) is at byte 2*4 + 1*16 = 24. The indices are not range-checked.
char * nd_element(const struct ggml_v3_tensor * tensor, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    return (char *) tensor->data + i0 * tensor->nb[0] + i1 * tensor->nb[1] + i2 * tensor->nb[2] + i3 * tensor->nb[3];
}

// Flat indices count in logical order, dimension 0 fastest, whatever the memory order. A tensor
// that is not contiguous is therefore unravelled into four indices first.
char * flat_element(const struct ggml_v3_tensor * tensor, int i) {
    if (ggml_v3_is_contiguous(tensor)) {
        return contiguous_element(tensor, i);
    }
    int64_t id[4];
    ggml_v3_unravel_index(tensor, i, &id[0], &id[1], &id[2], &id[3]);
    return nd_element(tensor, id[0], id[1], id[2], id[3]);
}

// Rows follow each other nb[1] apart, elements nb[0]-packed: the layout the callers use this on.
template <typename Write, typename T> struct ggml_v3_tensor * fill(struct ggml_v3_tensor * tensor, T value, Write write) {
    const int64_t nr = ggml_v3_nrows(tensor);
    for (int64_t r = 0; r < nr; ++r) {
        char * row = (char *) tensor->data + r * tensor->nb[1];
        for (int64_t j = 0; j < tensor->ne[0]; ++j) {
            write(tensor->type, row + j * tensor->nb[0], value);
        }
    }
    return tensor;
}

} // namespace

// Zero bytes mean 0 for the integer types and for IEEE floats, so no switch on the type is needed
// here.
struct ggml_v3_tensor * ggml_v3_set_zero(struct ggml_v3_tensor * tensor) {
    // An empty tensor may have no data at all (the optimiser's vectors for zero parameters).
    const size_t n = ggml_v3_nbytes(tensor);
    if (n > 0) {
        memset(tensor->data, 0, n);
    }
    return tensor;
}

struct ggml_v3_tensor * ggml_v3_set_i32(struct ggml_v3_tensor * tensor, int32_t value) {
    return fill(tensor, value, write_i32);
}

struct ggml_v3_tensor * ggml_v3_set_f32(struct ggml_v3_tensor * tensor, float value) {
    return fill(tensor, value, write_f32);
}

// Peels off the slowest dimension first. For extents {4, 3, 2, 1} and i = 17: i3 = 17/24 = 0, i2 =
// 17/12 = 1, i1 = 5/4 = 1, i0 = 1. The first three extents must be nonzero, as they are divisors;
// ne[3] is not read, so an index past the end shows up as a large i3.
void ggml_v3_unravel_index(const struct ggml_v3_tensor * tensor, int64_t i, int64_t * i0, int64_t * i1, int64_t * i2,
                           int64_t * i3) {
    const int64_t ne2 = tensor->ne[2];
    const int64_t ne1 = tensor->ne[1];
    const int64_t ne0 = tensor->ne[0];

    const int64_t i3_ = i / (ne2 * ne1 * ne0);
    const int64_t i2_ = (i - i3_ * ne2 * ne1 * ne0) / (ne1 * ne0);
    const int64_t i1_ = (i - i3_ * ne2 * ne1 * ne0 - i2_ * ne1 * ne0) / ne0;
    const int64_t i0_ = (i - i3_ * ne2 * ne1 * ne0 - i2_ * ne1 * ne0 - i1_ * ne0);

    // Callers may pass NULL for an index they do not want.
    if (i0) *i0 = i0_;
    if (i1) *i1 = i1_;
    if (i2) *i2 = i2_;
    if (i3) *i3 = i3_;
}

int32_t ggml_v3_get_i32_1d(const struct ggml_v3_tensor * tensor, int i) {
    return read_i32(tensor->type, flat_element(tensor, i));
}

// The const covers the record, not the memory its data pointer leads to, so the element can still
// be written.
void ggml_v3_set_i32_1d(const struct ggml_v3_tensor * tensor, int i, int32_t value) {
    write_i32(tensor->type, flat_element(tensor, i), value);
}

int32_t ggml_v3_get_i32_nd(const struct ggml_v3_tensor * tensor, int i0, int i1, int i2, int i3) {
    return read_i32(tensor->type, nd_element(tensor, i0, i1, i2, i3));
}

void ggml_v3_set_i32_nd(const struct ggml_v3_tensor * tensor, int i0, int i1, int i2, int i3, int32_t value) {
    write_i32(tensor->type, nd_element(tensor, i0, i1, i2, i3), value);
}

float ggml_v3_get_f32_1d(const struct ggml_v3_tensor * tensor, int i) {
    return read_f32(tensor->type, flat_element(tensor, i));
}

void ggml_v3_set_f32_1d(const struct ggml_v3_tensor * tensor, int i, float value) {
    write_f32(tensor->type, flat_element(tensor, i), value);
}

float ggml_v3_get_f32_nd(const struct ggml_v3_tensor * tensor, int i0, int i1, int i2, int i3) {
    return read_f32(tensor->type, nd_element(tensor, i0, i1, i2, i3));
}

void ggml_v3_set_f32_nd(const struct ggml_v3_tensor * tensor, int i0, int i1, int i2, int i3, float value) {
    write_f32(tensor->type, nd_element(tensor, i0, i1, i2, i3), value);
}
