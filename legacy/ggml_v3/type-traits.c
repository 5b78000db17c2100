// The type-traits table of the v3 library: one row per type with its sizes and row routines.
// Kept in C for its designated initialisers.
#include "ggml_v3-impl.h"

// One row per type, indexed by its value. The block formats' row functions join their rows as the
// formats land (quants/); an empty slot means the type has no such routine.
const ggml_v3_type_traits_t ggml_v3_type_traits_table[GGML_V3_TYPE_COUNT] = {
    [GGML_V3_TYPE_F32] = { "f32", 1, sizeof(float), false, NULL, NULL, NULL, NULL, GGML_V3_TYPE_F32 },
    [GGML_V3_TYPE_F16] = { "f16", 1, sizeof(ggml_v3_fp16_t), false, (ggml_v3_to_float_t) ggml_v3_fp16_to_fp32_row,
                           (ggml_v3_from_float_t) ggml_v3_fp32_to_fp16_row,
                           (ggml_v3_from_float_t) ggml_v3_fp32_to_fp16_row, NULL, GGML_V3_TYPE_F16 },
    [GGML_V3_TYPE_Q4_0] = { "q4_0", 32, 18, true, NULL, NULL, NULL, NULL, GGML_V3_TYPE_Q8_0 },
    [GGML_V3_TYPE_Q4_1] = { "q4_1", 32, 20, true, NULL, NULL, NULL, NULL, GGML_V3_TYPE_Q8_1 },
    [4] = { "DEPRECATED", 0, 0, false, NULL, NULL, NULL, NULL, GGML_V3_TYPE_COUNT },
    [5] = { "DEPRECATED", 0, 0, false, NULL, NULL, NULL, NULL, GGML_V3_TYPE_COUNT },
    [GGML_V3_TYPE_Q5_0] = { "q5_0", 32, 22, true, NULL, NULL, NULL, NULL, GGML_V3_TYPE_Q8_0 },
    [GGML_V3_TYPE_Q5_1] = { "q5_1", 32, 24, true, NULL, NULL, NULL, NULL, GGML_V3_TYPE_Q8_1 },
    [GGML_V3_TYPE_Q8_0] = { "q8_0", 32, 34, true, NULL, NULL, NULL, NULL, GGML_V3_TYPE_Q8_0 },
    [GGML_V3_TYPE_Q8_1] = { "q8_1", 32, 40, true, NULL, NULL, NULL, NULL, GGML_V3_TYPE_Q8_1 },
    [GGML_V3_TYPE_Q2_K] = { "q2_K", 256, 84, true, NULL, NULL, NULL, NULL, GGML_V3_TYPE_Q8_K },
    [GGML_V3_TYPE_Q3_K] = { "q3_K", 256, 110, true, NULL, NULL, NULL, NULL, GGML_V3_TYPE_Q8_K },
    [GGML_V3_TYPE_Q4_K] = { "q4_K", 256, 144, true, NULL, NULL, NULL, NULL, GGML_V3_TYPE_Q8_K },
    [GGML_V3_TYPE_Q5_K] = { "q5_K", 256, 176, true, NULL, NULL, NULL, NULL, GGML_V3_TYPE_Q8_K },
    [GGML_V3_TYPE_Q6_K] = { "q6_K", 256, 210, true, NULL, NULL, NULL, NULL, GGML_V3_TYPE_Q8_K },
    [GGML_V3_TYPE_Q8_K] = { "q8_K", 256, 292, true, NULL, NULL, NULL, NULL, GGML_V3_TYPE_F32 },
    [GGML_V3_TYPE_IQ2_XXS] = { "iq2_xxs", 256, 66, true, NULL, NULL, NULL, NULL, GGML_V3_TYPE_Q8_K },
    [GGML_V3_TYPE_IQ2_XS] = { "iq2_xs", 256, 74, true, NULL, NULL, NULL, NULL, GGML_V3_TYPE_Q8_K },
    [GGML_V3_TYPE_I8] = { "i8", 1, sizeof(int8_t), false, NULL, NULL, NULL, NULL, GGML_V3_TYPE_F32 },
    [GGML_V3_TYPE_I16] = { "i16", 1, sizeof(int16_t), false, NULL, NULL, NULL, NULL, GGML_V3_TYPE_F32 },
    [GGML_V3_TYPE_I32] = { "i32", 1, sizeof(int32_t), false, NULL, NULL, NULL, NULL, GGML_V3_TYPE_F32 },
};
