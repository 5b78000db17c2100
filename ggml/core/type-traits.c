// The type traits table: one row per element type, indexed by its code. The plain types are
// written here; the quantised rows come from the block-format list of the quants layer, so a new
// format is one line there. Written in C for the designated (code-indexed) initialisers.
#include "ggml-impl.h"
#include "ggml-quants.h"
#include "ggml-quants-float.h"

// No casts on the routines: each must have the table's signature, and one of another is an error.
#define QLFN_QUANT_TYPE(TYPE, name, blck, bytes, to_f, from_f, from_f_ref, dot, dot_type, n_rows) \
    [GGML_TYPE_##TYPE] = {                                                                       \
        .type_name            = name,                                                            \
        .blck_size            = blck,                                                            \
        .type_size            = bytes,                                                           \
        .is_quantized         = true,                                                            \
        .to_float             = to_f,                                                            \
        .from_float           = from_f,                                                          \
        .from_float_reference = from_f_ref,                                                      \
        .vec_dot              = dot,                                                             \
        .vec_dot_type         = dot_type,                                                        \
        .nrows                = n_rows,                                                          \
    },

// Codes 4 and 5 are retired: no block, no routines, and a vec_dot_type that is no type.
#define RETIRED_TYPE { .type_name = "DEPRECATED", .blck_size = 0, .type_size = 0, \
                       .vec_dot_type = GGML_TYPE_COUNT, .nrows = 1 }

// An integer or double type: no conversions and no dot product.
#define PLAIN_TYPE(name, bytes, n_rows) { .type_name = name, .blck_size = 1, .type_size = bytes, \
                                          .vec_dot_type = GGML_TYPE_F32, .nrows = n_rows }

// The table's routines are called through its untyped signatures, and a call through a pointer of
// another function type is undefined: the row conversions of the public interface, typed, are
// reached through these.
static void f16_to_float(const void * x, float * y, int64_t k) {
    ggml_fp16_to_fp32_row(x, y, k);
}

static void f16_from_float(const float * x, void * y, int64_t k) {
    ggml_fp32_to_fp16_row(x, y, k);
}

static void bf16_to_float(const void * x, float * y, int64_t k) {
    ggml_bf16_to_fp32_row(x, y, k);
}

static void bf16_from_float(const float * x, void * y, int64_t k) {
    ggml_fp32_to_bf16_row(x, y, k);
}

const ggml_type_traits_t ggml_type_traits_table[GGML_TYPE_COUNT] = {
    [GGML_TYPE_F32] = {
        .type_name    = "f32",
        .blck_size    = 1,
        .type_size    = sizeof(float),
        .vec_dot      = ggml_vec_dot_f32,
        .vec_dot_type = GGML_TYPE_F32,
        .nrows        = 1,
    },
    [GGML_TYPE_F16] = {
        .type_name            = "f16",
        .blck_size            = 1,
        .type_size            = sizeof(ggml_fp16_t),
        .to_float             = f16_to_float,
        .from_float           = f16_from_float,
        .from_float_reference = f16_from_float,
        .vec_dot              = ggml_vec_dot_f16,
        .vec_dot_type         = GGML_TYPE_F16,
        .nrows                = 1,
    },
    [4] = RETIRED_TYPE,
    [5] = RETIRED_TYPE,
#include "quant-types.inc"
    [GGML_TYPE_I8]  = PLAIN_TYPE("i8",  sizeof(int8_t),  0),
    [GGML_TYPE_I16] = PLAIN_TYPE("i16", sizeof(int16_t), 0),
    [GGML_TYPE_I32] = PLAIN_TYPE("i32", sizeof(int32_t), 0),
    [GGML_TYPE_I64] = PLAIN_TYPE("i64", sizeof(int64_t), 0),
    [GGML_TYPE_F64] = PLAIN_TYPE("f64", sizeof(double),  1),
    [GGML_TYPE_BF16] = {
        .type_name            = "bf16",
        .blck_size            = 1,
        .type_size            = sizeof(ggml_bf16_t),
        .to_float             = bf16_to_float,
        .from_float           = bf16_from_float,
        .from_float_reference = bf16_from_float,
        .vec_dot              = ggml_vec_dot_bf16,
        .vec_dot_type         = GGML_TYPE_BF16,
        .nrows                = 1,
    },
};

ggml_type_traits_t ggml_internal_get_type_traits(enum ggml_type type) {
    GGML_ASSERT(type < GGML_TYPE_COUNT);
    return ggml_type_traits_table[type];
}

const char * ggml_type_name(enum ggml_type type) {
    return ggml_type_traits_table[type].type_name;
}

bool ggml_is_quantized(enum ggml_type type) {
    return ggml_type_traits_table[type].is_quantized;
}

int ggml_blck_size(enum ggml_type type) {
    return ggml_type_traits_table[type].blck_size;
}

size_t ggml_type_size(enum ggml_type type) {
    return ggml_type_traits_table[type].type_size;
}

double ggml_type_sizef(enum ggml_type type) {
    return (double) ggml_type_traits_table[type].type_size / ggml_type_traits_table[type].blck_size;
}

size_t ggml_row_size(enum ggml_type type, int64_t ne) {
    return ggml_type_traits_table[type].type_size * (uint64_t) ne / ggml_type_traits_table[type].blck_size;
}

// File types number their weight types differently from 7 on; GGML_TYPE_COUNT marks "none".
static const enum ggml_type ftype_weight_type[] = {
    [GGML_FTYPE_ALL_F32]         = GGML_TYPE_F32,
    [GGML_FTYPE_MOSTLY_F16]      = GGML_TYPE_F16,
    [GGML_FTYPE_MOSTLY_Q4_0]     = GGML_TYPE_Q4_0,
    [GGML_FTYPE_MOSTLY_Q4_1]     = GGML_TYPE_Q4_1,
    [GGML_FTYPE_MOSTLY_Q4_1_SOME_F16] = GGML_TYPE_COUNT,
    [5]                          = GGML_TYPE_COUNT,
    [6]                          = GGML_TYPE_COUNT,
    [GGML_FTYPE_MOSTLY_Q8_0]     = GGML_TYPE_Q8_0,
    [GGML_FTYPE_MOSTLY_Q5_0]     = GGML_TYPE_Q5_0,
    [GGML_FTYPE_MOSTLY_Q5_1]     = GGML_TYPE_Q5_1,
    [GGML_FTYPE_MOSTLY_Q2_K]     = GGML_TYPE_Q2_K,
    [GGML_FTYPE_MOSTLY_Q3_K]     = GGML_TYPE_Q3_K,
    [GGML_FTYPE_MOSTLY_Q4_K]     = GGML_TYPE_Q4_K,
    [GGML_FTYPE_MOSTLY_Q5_K]     = GGML_TYPE_Q5_K,
    [GGML_FTYPE_MOSTLY_Q6_K]     = GGML_TYPE_Q6_K,
    [GGML_FTYPE_MOSTLY_IQ2_XXS]  = GGML_TYPE_IQ2_XXS,
    [GGML_FTYPE_MOSTLY_IQ2_XS]   = GGML_TYPE_IQ2_XS,
    [GGML_FTYPE_MOSTLY_IQ3_XXS]  = GGML_TYPE_IQ3_XXS,
    [GGML_FTYPE_MOSTLY_IQ1_S]    = GGML_TYPE_IQ1_S,
    [GGML_FTYPE_MOSTLY_IQ4_NL]   = GGML_TYPE_IQ4_NL,
    [GGML_FTYPE_MOSTLY_IQ3_S]    = GGML_TYPE_IQ3_S,
    [GGML_FTYPE_MOSTLY_IQ2_S]    = GGML_TYPE_IQ2_S,
    [GGML_FTYPE_MOSTLY_IQ4_XS]   = GGML_TYPE_IQ4_XS,
    [GGML_FTYPE_MOSTLY_IQ1_M]    = GGML_TYPE_IQ1_M,
    [GGML_FTYPE_MOSTLY_BF16]     = GGML_TYPE_BF16,
};

enum ggml_type ggml_ftype_to_ggml_type(enum ggml_ftype ftype) {
    const int n = (int) (sizeof(ftype_weight_type) / sizeof(ftype_weight_type[0]));
    const enum ggml_type wtype = (int) ftype >= 0 && (int) ftype < n ? ftype_weight_type[ftype] : GGML_TYPE_COUNT;
    GGML_ASSERT(wtype != GGML_TYPE_COUNT);
    return wtype;
}
