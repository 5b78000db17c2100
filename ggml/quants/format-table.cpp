// The size table of all 31 type codes.
#include "format-table.h"

namespace {

// Fills one row per type code during static initialisation, plain types by hand and quantised ones
// from the shared list; codes nobody assigns keep {0, 0}.
struct size_table {
    quant_type_size rows[GGML_TYPE_COUNT] = {};

    size_table() {
        rows[GGML_TYPE_F32]  = {1, 4};
        rows[GGML_TYPE_F16]  = {1, 2};
        rows[GGML_TYPE_BF16] = {1, 2};
        rows[GGML_TYPE_I8]   = {1, 1};
        rows[GGML_TYPE_I16]  = {1, 2};
        rows[GGML_TYPE_I32]  = {1, 4};
        rows[GGML_TYPE_I64]  = {1, 8};
        rows[GGML_TYPE_F64]  = {1, 8};
// Each list entry becomes one assignment that uses only TYPE, blck and bytes.
#define QLFN_QUANT_TYPE(TYPE, name, blck, bytes, to_float, from_float, from_float_ref, vec_dot, vec_dot_type, nrows) \
        rows[GGML_TYPE_##TYPE] = {blck, bytes};
#include "quant-types.inc"
#undef QLFN_QUANT_TYPE
    }
};

const size_table k_sizes;

} // namespace

const quant_type_size * quant_type_sizes(void) {
    return k_sizes.rows;
}

size_t quant_row_size(enum ggml_type type, int64_t n) {
    const quant_type_size & t = k_sizes.rows[type];
    // 64 values in 18-byte blocks of 32 give 18 * 2 = 36; a retired code would divide by zero.
    return t.type_size * (size_t) (n / t.blck_size);
}
