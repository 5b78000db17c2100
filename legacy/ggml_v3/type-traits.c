// The type-traits table of the v3 library: one row per type with its sizes and row routines.
// Kept in C for its designated initialisers.
#include "ggml_v3-impl.h"
#include "quants/quants.h"

// One row per type, indexed by its value; the row functions are the block formats' (quants/). An
// empty slot means the type has no such routine. No casts: every routine has the slot's signature,
// since a call through a pointer of another function type is undefined.
const ggml_v3_type_traits_t ggml_v3_type_traits_table[GGML_V3_TYPE_COUNT] = {
    [GGML_V3_TYPE_F32] = { "f32", 1, sizeof(float), false, NULL, NULL, NULL, ggml_v3_vec_dot_f32, GGML_V3_TYPE_F32 },
    [GGML_V3_TYPE_F16] = { "f16", 1, sizeof(ggml_v3_fp16_t), false, ggml_v3_fp16_to_fp32_row, ggml_v3_fp32_to_fp16_row,
                           ggml_v3_fp32_to_fp16_row, ggml_v3_vec_dot_f16, GGML_V3_TYPE_F16 },
    [GGML_V3_TYPE_Q4_0] = { "q4_0", 32, 18, true, ggml_v3_dequantize_row_q4_0, ggml_v3_quantize_row_q4_0,
                            ggml_v3_quantize_row_q4_0_reference, ggml_v3_vec_dot_q4_0_q8_0, GGML_V3_TYPE_Q8_0 },
    [GGML_V3_TYPE_Q4_1] = { "q4_1", 32, 20, true, ggml_v3_dequantize_row_q4_1, ggml_v3_quantize_row_q4_1,
                            ggml_v3_quantize_row_q4_1_reference, ggml_v3_vec_dot_q4_1_q8_1, GGML_V3_TYPE_Q8_1 },
    [4] = { "DEPRECATED", 0, 0, false, NULL, NULL, NULL, NULL, GGML_V3_TYPE_COUNT },
    [5] = { "DEPRECATED", 0, 0, false, NULL, NULL, NULL, NULL, GGML_V3_TYPE_COUNT },
    [GGML_V3_TYPE_Q5_0] = { "q5_0", 32, 22, true, ggml_v3_dequantize_row_q5_0, ggml_v3_quantize_row_q5_0,
                            ggml_v3_quantize_row_q5_0_reference, ggml_v3_vec_dot_q5_0_q8_0, GGML_V3_TYPE_Q8_0 },
    [GGML_V3_TYPE_Q5_1] = { "q5_1", 32, 24, true, ggml_v3_dequantize_row_q5_1, ggml_v3_quantize_row_q5_1,
                            ggml_v3_quantize_row_q5_1_reference, ggml_v3_vec_dot_q5_1_q8_1, GGML_V3_TYPE_Q8_1 },
    [GGML_V3_TYPE_Q8_0] = { "q8_0", 32, 34, true, ggml_v3_dequantize_row_q8_0, ggml_v3_quantize_row_q8_0,
                            ggml_v3_quantize_row_q8_0_reference, ggml_v3_vec_dot_q8_0_q8_0, GGML_V3_TYPE_Q8_0 },
    [GGML_V3_TYPE_Q8_1] = { "q8_1", 32, 40, true, NULL, ggml_v3_quantize_row_q8_1, ggml_v3_quantize_row_q8_1_reference,
                            NULL, GGML_V3_TYPE_Q8_1 },
    [GGML_V3_TYPE_Q2_K] = { "q2_K", 256, 84, true, ggml_v3_dequantize_row_q2_K, ggml_v3_quantize_row_q2_K,
                            ggml_v3_quantize_row_q2_K_reference, ggml_v3_vec_dot_q2_K_q8_K, GGML_V3_TYPE_Q8_K },
    [GGML_V3_TYPE_Q3_K] = { "q3_K", 256, 110, true, ggml_v3_dequantize_row_q3_K, ggml_v3_quantize_row_q3_K,
                            ggml_v3_quantize_row_q3_K_reference, ggml_v3_vec_dot_q3_K_q8_K, GGML_V3_TYPE_Q8_K },
    [GGML_V3_TYPE_Q4_K] = { "q4_K", 256, 144, true, ggml_v3_dequantize_row_q4_K, ggml_v3_quantize_row_q4_K,
                            ggml_v3_quantize_row_q4_K_reference, ggml_v3_vec_dot_q4_K_q8_K, GGML_V3_TYPE_Q8_K },
    [GGML_V3_TYPE_Q5_K] = { "q5_K", 256, 176, true, ggml_v3_dequantize_row_q5_K, ggml_v3_quantize_row_q5_K,
                            ggml_v3_quantize_row_q5_K_reference, ggml_v3_vec_dot_q5_K_q8_K, GGML_V3_TYPE_Q8_K },
    [GGML_V3_TYPE_Q6_K] = { "q6_K", 256, 210, true, ggml_v3_dequantize_row_q6_K, ggml_v3_quantize_row_q6_K,
                            ggml_v3_quantize_row_q6_K_reference, ggml_v3_vec_dot_q6_K_q8_K, GGML_V3_TYPE_Q8_K },
    [GGML_V3_TYPE_Q8_K] = { "q8_K", 256, 292, true, NULL, ggml_v3_quantize_row_q8_K, NULL, NULL, GGML_V3_TYPE_F32 },
    [GGML_V3_TYPE_IQ2_XXS] = { "iq2_xxs", 256, 66, true, ggml_v3_dequantize_row_iq2_xxs, ggml_v3_quantize_row_iq2_xxs,
                            ggml_v3_quantize_row_iq2_xxs_reference, ggml_v3_vec_dot_iq2_xxs_q8_K, GGML_V3_TYPE_Q8_K },
    [GGML_V3_TYPE_IQ2_XS] = { "iq2_xs", 256, 74, true, ggml_v3_dequantize_row_iq2_xs, ggml_v3_quantize_row_iq2_xs,
                            ggml_v3_quantize_row_iq2_xs_reference, ggml_v3_vec_dot_iq2_xs_q8_K, GGML_V3_TYPE_Q8_K },
    [GGML_V3_TYPE_I8] = { "i8", 1, sizeof(int8_t), false, NULL, NULL, NULL, NULL, GGML_V3_TYPE_F32 },
    [GGML_V3_TYPE_I16] = { "i16", 1, sizeof(int16_t), false, NULL, NULL, NULL, NULL, GGML_V3_TYPE_F32 },
    [GGML_V3_TYPE_I32] = { "i32", 1, sizeof(int32_t), false, NULL, NULL, NULL, NULL, GGML_V3_TYPE_F32 },
};
