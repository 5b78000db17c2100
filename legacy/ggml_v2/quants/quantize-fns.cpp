// The two constant kernel tables of the v2 block types (newer layout, legacy layout). Kernels look
// the table up each time they run, so the layout switch (layout-switch.cpp) in force then decides how
// a quantised tensor is read.
#include "quants/v2-blocks.h"

namespace {

// Entries not listed stay empty: no routines, vec_dot_type F32.
struct quantize_tables {
    // Indexed directly by the type's enum value. The empty initialisers leave null pointers, which
    // ggml_v2_dequantizer and ggml_v2_quantizer test for.
    ggml_v2_quantize_fns newer[GGML_V2_TYPE_COUNT] = {};
    ggml_v2_quantize_fns legacy[GGML_V2_TYPE_COUNT] = {};

    // Entries are positional: dequantiser, row quantiser, reference quantiser, quantiser for the
    // other operand of the product, the product, and that operand's type. The fourth must write
    // the record named by the sixth, because the fifth reads it.
    constexpr quantize_tables() {
        newer[GGML_V2_TYPE_Q4_0] = {ggml_v2_dequantize_row_q4_0, ggml_v2_quantize_row_q4_0,
                                    ggml_v2_quantize_row_q4_0_reference, ggml_v2_quantize_row_q8_0,
                                    ggml_v2_vec_dot_q4_0_q8_0, GGML_V2_TYPE_Q8_0};
        // Types with a minimum pair with Q8_1: the minimum adds m times the scaled sum of the
        // other side's codes, which that record already keeps in s.
        newer[GGML_V2_TYPE_Q4_1] = {ggml_v2_dequantize_row_q4_1, ggml_v2_quantize_row_q4_1,
                                    ggml_v2_quantize_row_q4_1_reference, ggml_v2_quantize_row_q8_1,
                                    ggml_v2_vec_dot_q4_1_q8_1, GGML_V2_TYPE_Q8_1};
        newer[GGML_V2_TYPE_Q5_0] = {ggml_v2_dequantize_row_q5_0, ggml_v2_quantize_row_q5_0,
                                    ggml_v2_quantize_row_q5_0_reference, ggml_v2_quantize_row_q8_0,
                                    ggml_v2_vec_dot_q5_0_q8_0, GGML_V2_TYPE_Q8_0};
        newer[GGML_V2_TYPE_Q5_1] = {ggml_v2_dequantize_row_q5_1, ggml_v2_quantize_row_q5_1,
                                    ggml_v2_quantize_row_q5_1_reference, ggml_v2_quantize_row_q8_1,
                                    ggml_v2_vec_dot_q5_1_q8_1, GGML_V2_TYPE_Q8_1};
        newer[GGML_V2_TYPE_Q8_0] = {ggml_v2_dequantize_row_q8_0, ggml_v2_quantize_row_q8_0,
                                    ggml_v2_quantize_row_q8_0_reference, ggml_v2_quantize_row_q8_0,
                                    ggml_v2_vec_dot_q8_0_q8_0, GGML_V2_TYPE_Q8_0};
        // An operand format only: with no dequantiser and no product of its own, asking
        // ggml_v2_dequantizer for it fails the assertion.
        newer[GGML_V2_TYPE_Q8_1] = {nullptr, ggml_v2_quantize_row_q8_1, ggml_v2_quantize_row_q8_1_reference,
                                    ggml_v2_quantize_row_q8_1, nullptr, GGML_V2_TYPE_Q8_1};

        legacy[GGML_V2_TYPE_Q4_0] = {ggml_v2_dequantize_row_q4_0_v2, ggml_v2_quantize_row_q4_0_v2,
                                     ggml_v2_quantize_row_q4_0_reference_v2, ggml_v2_quantize_row_q8_0,
                                     ggml_v2_vec_dot_q4_0_q8_0_v2, GGML_V2_TYPE_Q8_0};
        legacy[GGML_V2_TYPE_Q4_1] = {ggml_v2_dequantize_row_q4_1_v2, ggml_v2_quantize_row_q4_1_v2,
                                     ggml_v2_quantize_row_q4_1_reference_v2, ggml_v2_quantize_row_q8_1b_v2,
                                     ggml_v2_vec_dot_q4_1_q8_1b_v2, GGML_V2_TYPE_Q8_1B};
        legacy[GGML_V2_TYPE_Q4_2] = {ggml_v2_dequantize_row_q4_2_v2, ggml_v2_quantize_row_q4_2_v2,
                                     ggml_v2_quantize_row_q4_2_reference_v2, ggml_v2_quantize_row_q8_0,
                                     ggml_v2_vec_dot_q4_2_q8_0_v2, GGML_V2_TYPE_Q8_0};
        // One Q8_1B record spans two 16-value blocks, each with its own minimum, so its sums s0
        // and s1 match one block each.
        legacy[GGML_V2_TYPE_Q4_3] = {ggml_v2_dequantize_row_q4_3_v2, ggml_v2_quantize_row_q4_3_v2,
                                     ggml_v2_quantize_row_q4_3_reference_v2, ggml_v2_quantize_row_q8_1b_v2,
                                     ggml_v2_vec_dot_q4_3_q8_1b_v2, GGML_V2_TYPE_Q8_1B};
        legacy[GGML_V2_TYPE_Q5_0] = {ggml_v2_dequantize_row_q5_0_v2, ggml_v2_quantize_row_q5_0_v2,
                                     ggml_v2_quantize_row_q5_0_reference_v2, ggml_v2_quantize_row_q8_0,
                                     ggml_v2_vec_dot_q5_0_q8_0_v2, GGML_V2_TYPE_Q8_0};
        legacy[GGML_V2_TYPE_Q5_1] = {ggml_v2_dequantize_row_q5_1_v2, ggml_v2_quantize_row_q5_1_v2,
                                     ggml_v2_quantize_row_q5_1_reference_v2, ggml_v2_quantize_row_q8_1b_v2,
                                     ggml_v2_vec_dot_q5_1_q8_1b_v2, GGML_V2_TYPE_Q8_1B};
        // Copies the entry set above, so it must stay after that assignment; earlier it would copy
        // an empty one.
        legacy[GGML_V2_TYPE_Q8_0] = newer[GGML_V2_TYPE_Q8_0];
        legacy[GGML_V2_TYPE_Q8_1B] = {nullptr, ggml_v2_quantize_row_q8_1b_v2, ggml_v2_quantize_row_q8_1b_reference_v2,
                                      ggml_v2_quantize_row_q8_1b_v2, nullptr, GGML_V2_TYPE_Q8_1B};
    }
};

// Built at compile time, so lookups from other static initialisers find it complete.
constexpr quantize_tables tables;

} // namespace

// Returns a copy, so a later change of the switch doesn't alter routines already fetched. The type
// isn't range-checked and must be below GGML_V2_TYPE_COUNT.
ggml_v2_quantize_fns ggml_v2_get_quantize_fns(enum ggml_v2_type type) {
    return quants_unshuffled ? tables.newer[type] : tables.legacy[type];
}

// Reads the newer table whatever the switch says, so Q4_2, Q4_3 and Q8_1B come back empty.
ggml_v2_quantize_fns ggml_v2_internal_get_quantize_fn(size_t i) {
    GGML_V2_ASSERT(i < GGML_V2_TYPE_COUNT);
    return tables.newer[i];
}
