// The vocabulary of the v3 library: the type-traits table, op names and symbols, the ftype map,
// and the size and shape queries on a tensor.
#include "ggml_v3-impl.h"

// Hands back a copy of the whole row, so a caller can keep it or change it without touching the
// shared table. The bounds check here is the only one among the type lookups in this file; the
// ones below index the table directly and rely on the caller for a valid type.
ggml_v3_type_traits_t ggml_v3_internal_get_type_traits(enum ggml_v3_type type) {
    GGML_V3_ASSERT(type < GGML_V3_TYPE_COUNT);
    return ggml_v3_type_traits_table[type];
}

// Positional: entry i belongs to the op whose enum value is i, so a new op needs its name here and
// its symbol in op_symbols at the same index, or later ops are printed under the wrong label.
static const char * const op_names[GGML_V3_OP_COUNT] = {
    "NONE", "DUP", "ADD", "ADD1", "ACC", "SUB", "MUL", "DIV", "SQR", "SQRT", "LOG", "SUM", "SUM_ROWS", "MEAN",
    "ARGMAX", "REPEAT", "REPEAT_BACK", "CONCAT", "SILU_BACK", "NORM", "RMS_NORM", "RMS_NORM_BACK", "GROUP_NORM",
    "MUL_MAT", "MUL_MAT_ID", "OUT_PROD", "SCALE", "SET", "CPY", "CONT", "RESHAPE", "VIEW", "PERMUTE", "TRANSPOSE",
    "GET_ROWS", "GET_ROWS_BACK", "DIAG", "DIAG_MASK_INF", "DIAG_MASK_ZERO", "SOFT_MAX", "SOFT_MAX_BACK", "ROPE",
    "ROPE_BACK", "ALIBI", "CLAMP", "CONV_TRANSPOSE_1D", "IM2COL", "CONV_TRANSPOSE_2D", "POOL_1D", "POOL_2D",
    "UPSCALE", "PAD", "ARGSORT", "LEAKY_RELU", "FLASH_ATTN", "FLASH_FF", "FLASH_ATTN_BACK", "WIN_PART",
    "WIN_UNPART", "GET_REL_POS", "ADD_REL_POS", "UNARY", "MAP_UNARY", "MAP_BINARY", "MAP_CUSTOM1_F32",
    "MAP_CUSTOM2_F32", "MAP_CUSTOM3_F32", "MAP_CUSTOM1", "MAP_CUSTOM2", "MAP_CUSTOM3", "CROSS_ENTROPY_LOSS",
    "CROSS_ENTROPY_LOSS_BACK",
};
// The array is declared with the enum's count, so a forgotten entry would be a null pointer rather
// than a shorter array. The literal 72 stops the build when the number of ops changes, which is
// the moment to update both op tables.
static_assert(sizeof(op_names) / sizeof(op_names[0]) == GGML_V3_OP_COUNT && GGML_V3_OP_COUNT == 72,
              "one name per op");

// The backslashes escape angle brackets for the graph-dump format and belong to the text.
static const char * const op_symbols[GGML_V3_OP_COUNT] = {
    "none", "x", "x+y", "x+y", "view(x,nb,offset)+=y->x", "x-y", "x*y", "x/y", "x^2", "\u221ax", "log(x)",
    "\u03a3x", "\u03a3x_k", "\u03a3x/n", "argmax(x)", "repeat(x)", "repeat_back(x)", "concat(x, y)",
    "silu_back(x)", "norm(x)", "rms_norm(x)", "rms_norm_back(x)", "group_norm(x)", "X*Y", "X[i]*Y", "X*Y",
    "x*v", "y-\\>view(x)", "x-\\>y", "cont(x)", "reshape(x)", "view(x)", "permute(x)", "transpose(x)",
    "get_rows(x)", "get_rows_back(x)", "diag(x)", "diag_mask_inf(x)", "diag_mask_zero(x)", "soft_max(x)",
    "soft_max_back(x)", "rope(x)", "rope_back(x)", "alibi(x)", "clamp(x)", "conv_transpose_1d(x)", "im2col(x)",
    "conv_transpose_2d(x)", "pool_1d(x)", "pool_2d(x)", "upscale(x)", "pad(x)", "argsort(x)", "leaky_relu(x)",
    "flash_attn(x)", "flash_ff(x)", "flash_attn_back(x)", "win_part(x)", "win_unpart(x)", "get_rel_pos(x)",
    "add_rel_pos(x)", "unary(x)", "f(x)", "f(x,y)", "custom_f32(x)", "custom_f32(x,y)", "custom_f32(x,y,z)",
    "custom(x)", "custom(x,y)", "custom(x,y,z)", "cross_entropy_loss(x,y)", "cross_entropy_loss_back(x,y)",
};
static_assert(sizeof(op_symbols) / sizeof(op_symbols[0]) == GGML_V3_OP_COUNT, "one symbol per op");

// Indexed by the unary op's own enum, not by the op enum: in op_names all of these share the
// single entry UNARY.
static const char * const unary_op_names[GGML_V3_UNARY_OP_COUNT] = {
    "ABS", "SGN", "NEG", "STEP", "TANH", "ELU", "RELU", "GELU", "GELU_QUICK", "SILU",
};
static_assert(sizeof(unary_op_names) / sizeof(unary_op_names[0]) == GGML_V3_UNARY_OP_COUNT, "one name per op");

static_assert(sizeof(struct ggml_v3_object) % GGML_V3_MEM_ALIGN == 0, "object header keeps payloads aligned");
static_assert(sizeof(struct ggml_v3_tensor) % GGML_V3_MEM_ALIGN == 0, "tensor data behind the record stays aligned");

// Values per block: 1 for the plain types, 32 or 256 for the quantised ones, and 0 for the empty
// slots 4 and 5, which must therefore not reach the divisions below.
int ggml_v3_blck_size(enum ggml_v3_type type) {
    return ggml_v3_type_traits_table[type].blck_size;
}

// Bytes of one whole block, not of one value: a q4_0 block of 32 values gives 18.
size_t ggml_v3_type_size(enum ggml_v3_type type) {
    return ggml_v3_type_traits_table[type].type_size;
}

// Multiplies before dividing, because the integer quotient 18 / 32 would be 0. A q4_0 row of 4096
// values takes 18 * 4096 / 32 = 2304 bytes. ne has to be a multiple of the block size, otherwise
// the last partial block is cut short.
size_t ggml_v3_row_size(enum ggml_v3_type type, int64_t ne) {
    return ggml_v3_type_size(type) * (size_t) ne / (size_t) ggml_v3_blck_size(type);
}

// Average bytes per value, computed in floating point since it is a fraction for block types: 18 /
// 32 = 0.5625 for q4_0.
double ggml_v3_type_sizef(enum ggml_v3_type type) {
    return (double) ggml_v3_type_traits_table[type].type_size / ggml_v3_type_traits_table[type].blck_size;
}

const char * ggml_v3_type_name(enum ggml_v3_type type) {
    return ggml_v3_type_traits_table[type].type_name;
}

bool ggml_v3_is_quantized(enum ggml_v3_type type) {
    return ggml_v3_type_traits_table[type].is_quantized;
}

enum ggml_v3_type ggml_v3_ftype_to_ggml_v3_type(enum ggml_v3_ftype ftype) {
    // Stays in place for a code with no case below. It is one past the last table row, so a caller
    // must compare the result with it before using any of the lookups above.
    enum ggml_v3_type wtype = GGML_V3_TYPE_COUNT;
    switch (ftype) {
        case GGML_V3_FTYPE_ALL_F32: wtype = GGML_V3_TYPE_F32; break;
        case GGML_V3_FTYPE_MOSTLY_F16: wtype = GGML_V3_TYPE_F16; break;
        case GGML_V3_FTYPE_MOSTLY_Q4_0: wtype = GGML_V3_TYPE_Q4_0; break;
        case GGML_V3_FTYPE_MOSTLY_Q4_1: wtype = GGML_V3_TYPE_Q4_1; break;
        case GGML_V3_FTYPE_MOSTLY_Q8_0: wtype = GGML_V3_TYPE_Q8_0; break;
        case GGML_V3_FTYPE_MOSTLY_Q5_0: wtype = GGML_V3_TYPE_Q5_0; break;
        case GGML_V3_FTYPE_MOSTLY_Q5_1: wtype = GGML_V3_TYPE_Q5_1; break;
        case GGML_V3_FTYPE_MOSTLY_Q2_K: wtype = GGML_V3_TYPE_Q2_K; break;
        case GGML_V3_FTYPE_MOSTLY_Q3_K: wtype = GGML_V3_TYPE_Q3_K; break;
        case GGML_V3_FTYPE_MOSTLY_Q4_K: wtype = GGML_V3_TYPE_Q4_K; break;
        case GGML_V3_FTYPE_MOSTLY_Q5_K: wtype = GGML_V3_TYPE_Q5_K; break;
        case GGML_V3_FTYPE_MOSTLY_Q6_K: wtype = GGML_V3_TYPE_Q6_K; break;
        case GGML_V3_FTYPE_MOSTLY_IQ2_XXS: wtype = GGML_V3_TYPE_IQ2_XXS; break;
        case GGML_V3_FTYPE_MOSTLY_IQ2_XS: wtype = GGML_V3_TYPE_IQ2_XS; break;
        default: break;
    }
    // The code comes from a model file's header: an unknown one is the loader's "bad ftype value",
    // not a reason to stop the process.
    return wtype;
}

const char * ggml_v3_op_name(enum ggml_v3_op op) {
    return op_names[op];
}

const char * ggml_v3_op_symbol(enum ggml_v3_op op) {
    return op_symbols[op];
}

const char * ggml_v3_unary_op_name(enum ggml_v3_unary_op op) {
    return unary_op_names[op];
}

// Dimensions that are not in use must hold 1, not 0, for this product to be right; a single 0
// makes the tensor empty.
int64_t ggml_v3_nelements(const struct ggml_v3_tensor * t) {
    return t->ne[0] * t->ne[1] * t->ne[2] * t->ne[3];
}

int64_t ggml_v3_nrows(const struct ggml_v3_tensor * t) {
    return t->ne[1] * t->ne[2] * t->ne[3];
}

// Unsigned arithmetic with wrap-around: a contiguous tensor with an empty dimension has 0 bytes.
size_t ggml_v3_nbytes(const struct ggml_v3_tensor * t) {
    const size_t blck_size = (size_t) ggml_v3_blck_size(t->type);
    size_t       nbytes;
    // Plain types: one element plus the strides to the last one, which gives the span in any
    // stride order. For f32 of 4 x 3 with strides 4 and 16 that is 4 + 3 * 4 + 2 * 16 = 48. With a
    // row stride of 64 it is 144, as the gap after the last row is not counted.
    if (blck_size == 1) {
        nbytes = ggml_v3_type_size(t->type);
        for (int i = 0; i < GGML_V3_MAX_DIMS; ++i) {
            nbytes += (size_t) (t->ne[i] - 1) * t->nb[i];
        }
    } else {
        // For block types nb[0] is the stride between blocks, so the first dimension is counted as
        // a whole row and the loop starts at 1. A q4_0 tensor of 64 x 2 gives 64 * 18 / 32 = 36
        // for one row, plus one row stride of 36, so 72.
        nbytes = (size_t) t->ne[0] * t->nb[0] / blck_size;
        for (int i = 1; i < GGML_V3_MAX_DIMS; ++i) {
            nbytes += (size_t) (t->ne[i] - 1) * t->nb[i];
        }
    }
    return nbytes;
}

size_t ggml_v3_nbytes_pad(const struct ggml_v3_tensor * t) {
    return GGML_V3_PAD(ggml_v3_nbytes(t), GGML_V3_MEM_ALIGN);
}

// For quantised types this is the size of a block, so it must not be multiplied by a count of
// values; ggml_v3_row_size does that conversion.
size_t ggml_v3_element_size(const struct ggml_v3_tensor * t) {
    return ggml_v3_type_size(t->type);
}

// Bookkeeping bytes of one tensor, object header and record, without its data; add it per tensor
// when sizing a context.
size_t ggml_v3_tensor_overhead(void) {
    return GGML_V3_OBJECT_SIZE + GGML_V3_TENSOR_SIZE;
}

// This test and the three after it look at extents only and nest: a scalar also passes as a
// vector, a matrix and 3d.
bool ggml_v3_is_scalar(const struct ggml_v3_tensor * t) {
    return t->ne[0] == 1 && t->ne[1] == 1 && t->ne[2] == 1 && t->ne[3] == 1;
}

bool ggml_v3_is_vector(const struct ggml_v3_tensor * t) {
    return t->ne[1] == 1 && t->ne[2] == 1 && t->ne[3] == 1;
}

bool ggml_v3_is_matrix(const struct ggml_v3_tensor * t) {
    return t->ne[2] == 1 && t->ne[3] == 1;
}

bool ggml_v3_is_3d(const struct ggml_v3_tensor * t) {
    return t->ne[3] == 1;
}

// Position of the last dimension whose extent exceeds 1, so an inner 1 still counts: extents 8, 1,
// 3, 1 give 3. A scalar gives 1, never 0.
int ggml_v3_n_dims(const struct ggml_v3_tensor * t) {
    for (int i = GGML_V3_MAX_DIMS - 1; i >= 1; --i) {
        if (t->ne[i] > 1) {
            return i + 1;
        }
    }
    return 1;
}

// Strict comparison, since rows of a single value have equal strides without being transposed.
bool ggml_v3_is_transposed(const struct ggml_v3_tensor * t) {
    return t->nb[0] > t->nb[1];
}

// Wider than the transposed test: strides out of order in any neighbouring pair count, so swapping
// dimensions 1 and 2 is noticed too.
bool ggml_v3_is_permuted(const struct ggml_v3_tensor * t) {
    return t->nb[0] > t->nb[1] || t->nb[1] > t->nb[2] || t->nb[2] > t->nb[3];
}

// Requires each stride to be exactly the packed one, even where the extent is 1, so a one-row view
// that kept a wider row stride does not pass. The row stride goes through the block size: 18 * 64
// / 32 = 36 for 64 q4_0 values.
bool ggml_v3_is_contiguous(const struct ggml_v3_tensor * t) {
    return t->nb[0] == ggml_v3_type_size(t->type) &&
           t->nb[1] == (t->nb[0] * (size_t) t->ne[0]) / (size_t) ggml_v3_blck_size(t->type) &&
           t->nb[2] == t->nb[1] * (size_t) t->ne[1] && t->nb[3] == t->nb[2] * (size_t) t->ne[2];
}

// Compares extents only; type and strides may differ.
bool ggml_v3_are_same_shape(const struct ggml_v3_tensor * t0, const struct ggml_v3_tensor * t1) {
    return t0->ne[0] == t1->ne[0] && t0->ne[1] == t1->ne[1] && t0->ne[2] == t1->ne[2] && t0->ne[3] == t1->ne[3];
}
