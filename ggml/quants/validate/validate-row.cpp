// ggml_validate_row_data: a buffer of tensor data is a whole number of blocks and holds no infinite
// or NaN value or block scale. Only the floating-point fields are checked (every bit pattern of the
// codes is a valid encoding). F32 and F16 are scanned 8 or 16 values at a time for an all-ones
// exponent; only a group that has one is looked at value by value, so the first bad value is named.
#include "ggml-base.h"
#include "format-table.h"

#include <immintrin.h>
#include <math.h>
#include <string.h>

#include <algorithm>

namespace {

const char * const k_name = "ggml_validate_row_data";

enum class fault { none, inf, nan };

inline fault classify_f16(uint16_t h) {
    if ((h & 0x7fff) == 0x7c00) {
        return fault::inf;
    }
    if ((h & 0x7c00) == 0x7c00 && (h & 0x03ff) != 0) {
        return fault::nan;
    }
    return fault::none;
}

inline fault classify_f32(float v) {
    if (fabsf(v) > 3.4028235e38f) {
        return fault::inf;
    }
    if (v != v) {
        return fault::nan;
    }
    return fault::none;
}

bool report(fault f, size_t index) {
    if (f == fault::inf) {
        fprintf(stderr, "ggml_validate_row_data: found inf value at block %zu\n", index);
    } else {
        fprintf(stderr, "ggml_validate_row_data: found nan value at block %zu\n", index);
    }
    return false;
}

inline uint16_t load_u16(const uint8_t * p) {
    uint16_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

bool validate_f32(const uint8_t * data, size_t nb) {
    const __m256i exp = _mm256_set1_epi32(0x7f800000);
    size_t i = 0;
    for (; i + 8 <= nb; i += 8) {
        const __m256i v = _mm256_and_si256(_mm256_loadu_si256((const __m256i *) (data + 4 * i)), exp);
        if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(v, exp)) == 0) {
            continue;
        }
        for (size_t j = i; j < i + 8; ++j) {
            float f;
            memcpy(&f, data + 4 * j, sizeof(f));
            const fault c = classify_f32(f);
            if (c != fault::none) {
                return report(c, j);
            }
        }
    }
    for (; i < nb; ++i) {
        float f;
        memcpy(&f, data + 4 * i, sizeof(f));
        const fault c = classify_f32(f);
        if (c != fault::none) {
            return report(c, i);
        }
    }
    return true;
}

bool validate_f16(const uint8_t * data, size_t nb) {
    const __m256i exp = _mm256_set1_epi16(0x7c00);
    size_t i = 0;
    for (; i + 16 <= nb; i += 16) {
        const __m256i v = _mm256_and_si256(_mm256_loadu_si256((const __m256i *) (data + 2 * i)), exp);
        if (_mm256_movemask_epi8(_mm256_cmpeq_epi16(v, exp)) == 0) {
            continue;
        }
        for (size_t j = i; j < i + 16; ++j) {
            const fault c = classify_f16(load_u16(data + 2 * j));
            if (c != fault::none) {
                return report(c, j);
            }
        }
    }
    for (; i < nb; ++i) {
        const fault c = classify_f16(load_u16(data + 2 * i));
        if (c != fault::none) {
            return report(c, i);
        }
    }
    return true;
}

bool validate_f64(const uint8_t * data, size_t nb) {
    for (size_t i = 0; i < nb; ++i) {
        double v;
        memcpy(&v, data + 8 * i, sizeof(v));
        // As if converted to single precision, where a finite double that rounds beyond its range
        // (from the largest float plus half a unit on) counts as infinite; the conversion itself is
        // undefined for such values, so the bound is tested instead.
        const fault c = v != v ? fault::nan : fabs(v) >= 0x1.ffffffp+127 ? fault::inf : fault::none;
        if (c != fault::none) {
            return report(c, i);
        }
    }
    return true;
}

bool validate_bf16(const uint8_t * data, size_t nb) {
    // The totals are as wide as nb: 32-bit totals of 2^32 NaNs would come back to 0 and pass the
    // data. Each run's counts fit 32 bits, which keeps the scan's vector form.
    constexpr size_t k_run = size_t(1) << 20;
    size_t nans = 0;
    size_t infs = 0;
    for (size_t i0 = 0; i0 < nb; i0 += k_run) {
        const size_t i1 = std::min(nb, i0 + k_run);
        uint32_t run_nans = 0;
        uint32_t run_infs = 0;
        for (size_t i = i0; i < i1; ++i) {
            const uint16_t b = load_u16(data + 2 * i) & 0x7fff;
            run_nans += b > 0x7f80;
            run_infs += b == 0x7f80;
        }
        nans += run_nans;
        infs += run_infs;
    }
    if (nans != 0) {
        fprintf(stderr, "%s: found %zu NaNs in row of %zu BF16 values\n", k_name, nans, nb);
        return false;
    }
    if (infs != 0) {
        fprintf(stderr, "%s: found %zu infinities in row of %zu BF16 values\n", k_name, infs, nb);
        return false;
    }
    return true;
}

// Where the half-precision fields of a block lie (byte offsets), checked in this order.
struct block_fields {
    int n;
    int offset[2];
};

struct field_table {
    block_fields rows[GGML_TYPE_COUNT] = {};

    field_table() {
        rows[GGML_TYPE_Q4_0]    = {1, {0, 0}};
        rows[GGML_TYPE_Q4_1]    = {2, {0, 2}};
        rows[GGML_TYPE_Q5_0]    = {1, {0, 0}};
        rows[GGML_TYPE_Q5_1]    = {2, {0, 2}};
        rows[GGML_TYPE_Q8_0]    = {1, {0, 0}};
        rows[GGML_TYPE_Q2_K]    = {2, {80, 82}};
        rows[GGML_TYPE_Q3_K]    = {1, {108, 0}};
        rows[GGML_TYPE_Q4_K]    = {2, {0, 2}};
        rows[GGML_TYPE_Q5_K]    = {2, {0, 2}};
        rows[GGML_TYPE_Q6_K]    = {1, {208, 0}};
        rows[GGML_TYPE_IQ2_XXS] = {1, {0, 0}};
        rows[GGML_TYPE_IQ2_XS]  = {1, {0, 0}};
        rows[GGML_TYPE_IQ3_XXS] = {1, {0, 0}};
        rows[GGML_TYPE_IQ1_S]   = {1, {0, 0}};
        rows[GGML_TYPE_IQ4_NL]  = {1, {0, 0}};
        rows[GGML_TYPE_IQ3_S]   = {1, {0, 0}};
        rows[GGML_TYPE_IQ2_S]   = {1, {0, 0}};
        rows[GGML_TYPE_IQ4_XS]  = {1, {0, 0}};
    }
};

const field_table k_fields;

bool validate_blocks(const block_fields & f, const uint8_t * data, size_t block_bytes, size_t nb) {
    for (size_t i = 0; i < nb; ++i) {
        for (int k = 0; k < f.n; ++k) {
            const fault c = classify_f16(load_u16(data + i * block_bytes + f.offset[k]));
            if (c != fault::none) {
                return report(c, i);
            }
        }
    }
    return true;
}

// Q8_K keeps its scale in single precision.
bool validate_q8_K(const uint8_t * data, size_t block_bytes, size_t nb) {
    for (size_t i = 0; i < nb; ++i) {
        float d;
        memcpy(&d, data + i * block_bytes, sizeof(d));
        const fault c = classify_f32(d);
        if (c != fault::none) {
            return report(c, i);
        }
    }
    return true;
}

// IQ1_M spreads its half-precision scale over the top nibbles of the four words at 48..54.
bool validate_iq1_m(const uint8_t * data, size_t block_bytes, size_t nb) {
    for (size_t i = 0; i < nb; ++i) {
        const uint8_t * sc = data + i * block_bytes + 48;
        const uint16_t h = (uint16_t) ((load_u16(sc) >> 12) | ((load_u16(sc + 2) >> 8) & 0x00f0) |
                                       ((load_u16(sc + 4) >> 4) & 0x0f00) | (load_u16(sc + 6) & 0xf000));
        const fault c = classify_f16(h);
        if (c != fault::none) {
            return report(c, i);
        }
    }
    return true;
}

} // namespace

bool ggml_validate_row_data(enum ggml_type type, const void * data, size_t nbytes) {
    const unsigned code = (unsigned) type;
    const quant_type_size * sizes = quant_type_sizes();
    if (code >= GGML_TYPE_COUNT || sizes[code].blck_size == 0) {
        fprintf(stderr, "%s: invalid type %d\n", k_name, (int) type);
        return false;
    }
    const size_t block_bytes = sizes[code].type_size;
    if (nbytes % block_bytes != 0) {
        fprintf(stderr, "%s: invalid size %zu for type %d\n", k_name, nbytes, (int) type);
        return false;
    }
    const size_t nb = nbytes / block_bytes;
    const uint8_t * p = (const uint8_t *) data;
    switch (type) {
        case GGML_TYPE_Q8_1:
            fprintf(stderr, "%s: invalid type %d\n", k_name, (int) type);
            return false;
        case GGML_TYPE_I8:
        case GGML_TYPE_I16:
        case GGML_TYPE_I32:
        case GGML_TYPE_I64:
            return true;
        case GGML_TYPE_F32:  return validate_f32(p, nb);
        case GGML_TYPE_F16:  return validate_f16(p, nb);
        case GGML_TYPE_F64:  return validate_f64(p, nb);
        case GGML_TYPE_BF16: return validate_bf16(p, nb);
        case GGML_TYPE_Q8_K: return validate_q8_K(p, block_bytes, nb);
        case GGML_TYPE_IQ1_M: return validate_iq1_m(p, block_bytes, nb);
        default:
            return validate_blocks(k_fields.rows[code], p, block_bytes, nb);
    }
}
