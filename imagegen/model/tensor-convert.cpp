// Tensor conversion while loading (see tensor-convert.h). Quantising passes importance weights of
// 1.0 so that the formats which demand importance data can be produced as well.
#include "model/tensor-convert.h"
#include "util/log.h"

#include <cstring>
#include <vector>

// Converts tensor data between ggml element types, with F32 as the meeting point. convert_tensor
// copies equal types byte for byte and goes directly between F32 and F16; a source that is neither
// F32 nor already the wanted type is first decoded to F32, then written out as F16 or passed to
// quantize. BF16 data is widened beforehand by the caller, since its records already count as F32.
// Nothing is kept between calls, and the caller provides a destination large enough for the
// result.
float bf16_to_f32(uint16_t value) {
    const uint32_t bits = (uint32_t) value << 16;
    float          f;
    memcpy(&f, &bits, sizeof(f));
    return f;
}

// In place, value i is read from bytes 2i to 2i+1 and written to bytes 4i to 4i+3. Going upwards,
// writing dst[0] would overwrite src[1] before it was read; going down, dst[1] fills bytes 4 to 7
// and leaves src[0] intact.
void bf16_to_f32_vec(const uint16_t * src, float * dst, int64_t n) {
    for (int64_t i = n - 1; i >= 0; --i) {
        dst[i] = bf16_to_f32(src[i]);
    }
}

bool is_convertible_destination(ggml_type type) {
    // BF16 is no block format, but the quantiser writes it as it writes F16.
    if (type == GGML_TYPE_F32 || type == GGML_TYPE_F16 || type == GGML_TYPE_BF16) {
        return true;
    }
    // The quantiser writes every block format but the two activation formats.
    return (unsigned) type < GGML_TYPE_COUNT && ggml_is_quantized(type) && type != GGML_TYPE_Q8_1 &&
           type != GGML_TYPE_Q8_K;
}

namespace {

bool quantize(const float * src, void * dst, ggml_type type, int64_t rows, int64_t per_row) {
    // One weight per column, shared by all rows.
    const std::vector<float> unit_weights((size_t) per_row, 1.0f);
    // The result is the number of bytes written, so 0 means failure except when there were no rows
    // to write.
    return ggml_quantize_chunk(type, src, dst, 0, rows, per_row, unit_weights.data()) > 0 || rows == 0;
}

} // namespace

bool convert_tensor(const void * src, ggml_type src_type, void * dst, ggml_type dst_type, int64_t rows,
                    int64_t per_row) {
    const int64_t n = rows * per_row;
    if (src_type == dst_type) {
        // Counts whole blocks: 64 values of Q8_0, at 32 values in 34 bytes, copy 68 bytes. This
        // comes before the destination check, so a type the quantiser cannot write can still be
        // copied.
        memcpy(dst, src, (size_t) (n / ggml_blck_size(src_type)) * ggml_type_size(src_type));
        return true;
    }
    if (!is_convertible_destination(dst_type) || per_row % ggml_blck_size(dst_type) != 0) {
        log_message("cannot convert a tensor of rows of %lld values to type %s", (long long) per_row,
                    ggml_type_name(dst_type));
        return false;
    }
    if (src_type == GGML_TYPE_F32) {
        if (dst_type == GGML_TYPE_F16) {
            ggml_fp32_to_fp16_row((const float *) src, (ggml_fp16_t *) dst, n);
            return true;
        }
        return quantize((const float *) src, dst, dst_type, rows, per_row);
    }
    if (src_type == GGML_TYPE_F16 && dst_type == GGML_TYPE_F32) {
        ggml_fp16_to_fp32_row((const ggml_fp16_t *) src, (float *) dst, n);
        return true;
    }
    const ggml_to_float_t to_float = ggml_internal_get_type_traits(src_type).to_float;
    if (to_float == nullptr) {
        log_message("type %s unsupported for integer quantization: no dequantization available",
                    ggml_type_name(src_type));
        return false;
    }
    if (dst_type == GGML_TYPE_F32) {
        to_float(src, (float *) dst, n);
        return true;
    }
    // Holds the whole tensor as F32, four bytes per value on top of the source and destination.
    std::vector<float> f32((size_t) n);
    to_float(src, f32.data(), n);
    if (dst_type == GGML_TYPE_F16) {
        ggml_fp32_to_fp16_row(f32.data(), (ggml_fp16_t *) dst, n);
        return true;
    }
    return quantize(f32.data(), dst, dst_type, rows, per_row);
}
