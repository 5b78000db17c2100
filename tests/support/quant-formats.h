// The quantised block formats as the one list gives them (ggml/quants/quant-types.inc, which the
// traits table and the benchmarks expand too), for tests that run over every format with a given
// routine: a new format joins them by its line in the list. For areas at or above the quants layer.
#pragma once

#include "ggml-quants.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace test_formats {

struct quant_format {
    const char * name;
    ggml_type    type;
    int64_t      block_elems;
    size_t       block_bytes;
    const void * to_float;   // null where the format has none
    const void * from_float; // likewise
    const void * vec_dot;    // likewise; only the activation partners Q8_1 and Q8_K lack it
    ggml_type    vec_dot_type;

    bool has_to_float() const { return to_float != nullptr; }
    bool has_from_float() const { return from_float != nullptr; }
    bool is_weight_format() const { return vec_dot != nullptr; }
};

inline const std::vector<quant_format> & quant_formats() {
    static const std::vector<quant_format> k_formats = {
#define QLFN_QUANT_TYPE(TYPE, name, blck, bytes, to_f, from_f, from_f_ref, dot, dot_type, n_rows)                  \
    {name, GGML_TYPE_##TYPE, blck, bytes, (const void *) (to_f), (const void *) (from_f), (const void *) (dot), \
     dot_type},
#include "quant-types.inc"
#undef QLFN_QUANT_TYPE
    };
    return k_formats;
}

// The row of a listed type; a type outside the list fails the calling test.
inline const quant_format & quant_format_of(ggml_type type) {
    for (const quant_format & f : quant_formats()) {
        if (f.type == type) {
            return f;
        }
    }
    ADD_FAILURE() << "type " << (int) type << " is not in quant-types.inc";
    return quant_formats().front();
}

// The format's dequantiser as the library calls it, through the type traits: tests of quantisers
// read their blocks back with it instead of wrapping each typed row function.
inline ggml_to_float_t dequantizer_of(ggml_type type) {
    return ggml_internal_get_type_traits(type).to_float;
}

// The types of the formats for which keep(format) holds, in list order.
template <class Keep>
std::vector<ggml_type> quant_types_where(Keep keep) {
    std::vector<ggml_type> types;
    for (const quant_format & f : quant_formats()) {
        if (keep(f)) {
            types.push_back(f.type);
        }
    }
    return types;
}

} // namespace test_formats
