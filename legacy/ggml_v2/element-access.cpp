// Whole-tensor fills and single-element reads and writes of the plain v2 types, with their
// conversions: integers truncate to the element width, floats truncate toward zero into integers,
// halves round to nearest even. Quantised tensors have no element access.
#include "ggml_v2-impl.h"

#include <cstring>

namespace {

// Applies store(row pointer, count) to the ne[0] elements of every row (rows at r * nb[1]).
template <typename T, typename V> void fill_rows(struct ggml_v2_tensor * tensor, V value) {
    // The rows of dimensions 1 to 3 are flattened into one index and reached through nb[1] alone,
    // so they must be evenly spaced. With F32, ne[0] = 3 and nb[1] = 16, row 1 starts at byte 16
    // and the 4 bytes after each row's three floats stay untouched.
    const int n  = ggml_v2_nrows(tensor);
    const int nc = static_cast<int>(tensor->ne[0]);
    char *    data = static_cast<char *>(tensor->data);
    for (int r = 0; r < n; ++r) {
        T * row = reinterpret_cast<T *>(data + static_cast<size_t>(r) * tensor->nb[1]);
        for (int i = 0; i < nc; ++i) {
            row[i] = value;
        }
    }
}

// Takes the value in both forms so that each tensor type converts from the nearer one: integer
// types read as_int, float types as_float. An I32 fill therefore keeps its 32 bits instead of
// passing through a float.
void fill_value(struct ggml_v2_tensor * tensor, int32_t as_int, float as_float) {
    switch (tensor->type) {
        // The low 8 bits survive the cast: 300 is stored as 44.
        case GGML_V2_TYPE_I8:  fill_rows<int8_t>(tensor, static_cast<int8_t>(as_int)); break;
        case GGML_V2_TYPE_I16: fill_rows<int16_t>(tensor, static_cast<int16_t>(as_int)); break;
        case GGML_V2_TYPE_I32: fill_rows<int32_t>(tensor, as_int); break;
        case GGML_V2_TYPE_F16: fill_rows<ggml_v2_fp16_t>(tensor, ggml_v2_to_fp16(as_float)); break;
        case GGML_V2_TYPE_F32: fill_rows<float>(tensor, as_float); break;
        // Block formats end the process here, because one value has no storage of its own in them.
        default:               GGML_V2_FAIL();
    }
}

} // namespace

// Works from the byte count alone, so it has no type switch and also accepts block formats.
// All-zero bits read as 0 in the integer and IEEE float types.
struct ggml_v2_tensor * ggml_v2_set_zero(struct ggml_v2_tensor * tensor) {
    memset(tensor->data, 0, ggml_v2_nbytes(tensor));
    return tensor;
}

// The float copy matters to F16 and F32 tensors: 16777217 becomes 16777216 in F32, and 70000
// becomes infinity in F16.
struct ggml_v2_tensor * ggml_v2_set_i32(struct ggml_v2_tensor * tensor, int32_t value) {
    fill_value(tensor, value, static_cast<float>(value));
    return tensor;
}

// The integer copy drops the fraction first, so -2.7 fills an I32 tensor with -2, and 300.9 fills
// an I8 tensor with 44 by way of 300.
struct ggml_v2_tensor * ggml_v2_set_f32(struct ggml_v2_tensor * tensor, float value) {
    fill_value(tensor, static_cast<int32_t>(value), value);
    return tensor;
}

// The index i counts elements from the start of data in memory order. Only nb[0] is checked, so
// the caller must pass a tensor without gaps between rows and an i below its element count; a
// transposed tensor fails the assertion.
int32_t ggml_v2_get_i32_1d(const struct ggml_v2_tensor * tensor, int i) {
    switch (tensor->type) {
        case GGML_V2_TYPE_I8:
            GGML_V2_ASSERT(tensor->nb[0] == sizeof(int8_t));
            return static_cast<const int8_t *>(tensor->data)[i];
        case GGML_V2_TYPE_I16:
            GGML_V2_ASSERT(tensor->nb[0] == sizeof(int16_t));
            return static_cast<const int16_t *>(tensor->data)[i];
        case GGML_V2_TYPE_I32:
            GGML_V2_ASSERT(tensor->nb[0] == sizeof(int32_t));
            return static_cast<const int32_t *>(tensor->data)[i];
        case GGML_V2_TYPE_F16:
            GGML_V2_ASSERT(tensor->nb[0] == sizeof(ggml_v2_fp16_t));
            // Reads through the half table, so a context must have been initialised before. A
            // stored 3.75 gives 3.
            return static_cast<int32_t>(ggml_v2_lookup_fp16(static_cast<const ggml_v2_fp16_t *>(tensor->data)[i]));
        case GGML_V2_TYPE_F32:
            GGML_V2_ASSERT(tensor->nb[0] == sizeof(float));
            return static_cast<int32_t>(static_cast<const float *>(tensor->data)[i]);
        default: GGML_V2_FAIL();
    }
}

// The const covers the tensor record, not the elements behind its data pointer, which are written
// here.
void ggml_v2_set_i32_1d(const struct ggml_v2_tensor * tensor, int i, int32_t value) {
    switch (tensor->type) {
        case GGML_V2_TYPE_I8:
            GGML_V2_ASSERT(tensor->nb[0] == sizeof(int8_t));
            static_cast<int8_t *>(tensor->data)[i] = static_cast<int8_t>(value);
            break;
        case GGML_V2_TYPE_I16:
            GGML_V2_ASSERT(tensor->nb[0] == sizeof(int16_t));
            static_cast<int16_t *>(tensor->data)[i] = static_cast<int16_t>(value);
            break;
        case GGML_V2_TYPE_I32:
            GGML_V2_ASSERT(tensor->nb[0] == sizeof(int32_t));
            static_cast<int32_t *>(tensor->data)[i] = value;
            break;
        case GGML_V2_TYPE_F16:
            GGML_V2_ASSERT(tensor->nb[0] == sizeof(ggml_v2_fp16_t));
            // Converts by instruction, so this write does not depend on the table that the F16
            // read needs. 2049 is stored as 2048, since halves above 2048 are spaced by 2.
            static_cast<ggml_v2_fp16_t *>(tensor->data)[i] = ggml_v2_to_fp16(static_cast<float>(value));
            break;
        case GGML_V2_TYPE_F32:
            GGML_V2_ASSERT(tensor->nb[0] == sizeof(float));
            static_cast<float *>(tensor->data)[i] = static_cast<float>(value);
            break;
        default: GGML_V2_FAIL();
    }
}

float ggml_v2_get_f32_1d(const struct ggml_v2_tensor * tensor, int i) {
    switch (tensor->type) {
        case GGML_V2_TYPE_I8:
            GGML_V2_ASSERT(tensor->nb[0] == sizeof(int8_t));
            return static_cast<const int8_t *>(tensor->data)[i];
        case GGML_V2_TYPE_I16:
            GGML_V2_ASSERT(tensor->nb[0] == sizeof(int16_t));
            return static_cast<const int16_t *>(tensor->data)[i];
        case GGML_V2_TYPE_I32:
            GGML_V2_ASSERT(tensor->nb[0] == sizeof(int32_t));
            // Exact up to 16777216 in magnitude; larger integers may round to a neighbouring
            // float.
            return static_cast<float>(static_cast<const int32_t *>(tensor->data)[i]);
        case GGML_V2_TYPE_F16:
            GGML_V2_ASSERT(tensor->nb[0] == sizeof(ggml_v2_fp16_t));
            return ggml_v2_lookup_fp16(static_cast<const ggml_v2_fp16_t *>(tensor->data)[i]);
        case GGML_V2_TYPE_F32:
            GGML_V2_ASSERT(tensor->nb[0] == sizeof(float));
            return static_cast<const float *>(tensor->data)[i];
        default: GGML_V2_FAIL();
    }
}

void ggml_v2_set_f32_1d(const struct ggml_v2_tensor * tensor, int i, float value) {
    switch (tensor->type) {
        case GGML_V2_TYPE_I8:
            GGML_V2_ASSERT(tensor->nb[0] == sizeof(int8_t));
            // Going through int32_t keeps the narrowing defined for values beyond 127: 300.9
            // becomes 300, then 44. A direct cast from float to int8_t would be undefined there.
            static_cast<int8_t *>(tensor->data)[i] = static_cast<int8_t>(static_cast<int32_t>(value));
            break;
        case GGML_V2_TYPE_I16:
            GGML_V2_ASSERT(tensor->nb[0] == sizeof(int16_t));
            static_cast<int16_t *>(tensor->data)[i] = static_cast<int16_t>(static_cast<int32_t>(value));
            break;
        case GGML_V2_TYPE_I32:
            GGML_V2_ASSERT(tensor->nb[0] == sizeof(int32_t));
            static_cast<int32_t *>(tensor->data)[i] = static_cast<int32_t>(value);
            break;
        case GGML_V2_TYPE_F16:
            GGML_V2_ASSERT(tensor->nb[0] == sizeof(ggml_v2_fp16_t));
            static_cast<ggml_v2_fp16_t *>(tensor->data)[i] = ggml_v2_to_fp16(value);
            break;
        case GGML_V2_TYPE_F32:
            GGML_V2_ASSERT(tensor->nb[0] == sizeof(float));
            static_cast<float *>(tensor->data)[i] = value;
            break;
        default: GGML_V2_FAIL();
    }
}

// For a tensor on the CUDA backend this is a device pointer, which host code must not dereference.
void * ggml_v2_get_data(const struct ggml_v2_tensor * tensor) { return tensor->data; }

// A plain cast without a type check: the result is meaningful for F32 tensors.
float * ggml_v2_get_data_f32(const struct ggml_v2_tensor * tensor) { return static_cast<float *>(tensor->data); }

// Points into the tensor record itself, so the text changes with ggml_v2_set_name and is gone once
// the tensor's context is freed.
const char * ggml_v2_get_name(const struct ggml_v2_tensor * tensor) { return tensor->name; }

void ggml_v2_set_name(struct ggml_v2_tensor * tensor, const char * name) {
    // Copies at most 31 characters; a longer name is cut and a shorter one is padded with zeros.
    strncpy(tensor->name, name, sizeof(tensor->name) - 1);
    // strncpy adds no terminator when the name has 31 characters or more, so the last byte is set
    // separately.
    tensor->name[sizeof(tensor->name) - 1] = '\0';
}
