// The operand-type table of the CPU kernels: per op, the element types its kernels take for the
// first two sources and the result. One row per op whose kernels do not take every type.
#include "ops/operand-types.h"

#include <array>
#include <cstdint>
#include <initializer_list>

namespace {

// A set of element types, one bit per type code.
struct type_set {
    uint64_t bits;
    constexpr type_set(std::initializer_list<ggml_type> types) : bits(0) {
        for (ggml_type t : types) {
            bits |= uint64_t{1} << t;
        }
    }
    constexpr explicit type_set(uint64_t b) : bits(b) {}
    constexpr type_set operator|(type_set o) const { return type_set(bits | o.bits); }
    constexpr bool has(ggml_type t) const { return t >= 0 && t < 64 && (bits >> t & 1); }
};
static_assert(GGML_TYPE_COUNT <= 64, "type_set holds one bit per type code");

constexpr type_set k_any(~uint64_t{0});
constexpr type_set k_f32{GGML_TYPE_F32};
constexpr type_set k_f16{GGML_TYPE_F16};
constexpr type_set k_i32{GGML_TYPE_I32};
constexpr type_set k_f32_f16{GGML_TYPE_F32, GGML_TYPE_F16};
constexpr type_set k_float{GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_BF16};
// The weight formats whose rows the dequantising kernels (ADD, OUT_PROD, GET_ROWS) take: every block
// format but the activation partners Q8_1 and Q8_K, which have no conversion to float.
constexpr type_set k_weight_quants{
    GGML_TYPE_Q4_0, GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0, GGML_TYPE_Q2_K,
    GGML_TYPE_Q3_K, GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K, GGML_TYPE_IQ2_XXS, GGML_TYPE_IQ2_XS,
    GGML_TYPE_IQ3_XXS, GGML_TYPE_IQ1_S, GGML_TYPE_IQ4_NL, GGML_TYPE_IQ3_S, GGML_TYPE_IQ2_S, GGML_TYPE_IQ4_XS,
    GGML_TYPE_IQ1_M};

// ADD1 adds one value to quantised rows of these formats: those whose rows it can also quantise back.
constexpr type_set k_add1_quants(k_weight_quants.bits & ~type_set{GGML_TYPE_IQ2_XXS, GGML_TYPE_IQ2_XS,
                                                                   GGML_TYPE_IQ1_S, GGML_TYPE_IQ1_M}.bits);

// The types one op's kernels take for its first two sources and its result.
struct op_types {
    type_set src0   = k_any;
    type_set src1   = k_any;
    type_set result = k_any;
};

// One row per op whose kernels do not take every type; ops without a row take any.
constexpr std::array<op_types, GGML_OP_COUNT> make_op_types() {
    std::array<op_types, GGML_OP_COUNT> t{};
    // Element-wise arithmetic. ADD and ADD1 pair their addends in the kernels (binary.cpp).
    t[GGML_OP_ADD]  = {k_float | k_weight_quants};
    t[GGML_OP_ADD1] = {k_float | k_add1_quants};
    t[GGML_OP_ACC]  = {k_f32};
    t[GGML_OP_SUB]  = {k_f32, k_f32}; // a src1 of another type would be read as floats
    t[GGML_OP_MUL]  = {k_f32, k_f32};
    t[GGML_OP_DIV]  = {k_f32, k_f32};
    for (ggml_op op : {GGML_OP_SQR, GGML_OP_SQRT, GGML_OP_LOG, GGML_OP_SCALE, GGML_OP_CLAMP, GGML_OP_LEAKY_RELU,
                       GGML_OP_UNARY, GGML_OP_SILU_BACK, GGML_OP_MAP_UNARY, GGML_OP_MAP_BINARY}) {
        t[op] = {k_f32};
    }
    // Reductions, norms and soft-max.
    t[GGML_OP_SUM] = {k_float};
    for (ggml_op op : {GGML_OP_SUM_ROWS, GGML_OP_MEAN, GGML_OP_ARGMAX, GGML_OP_ARGSORT, GGML_OP_NORM,
                       GGML_OP_RMS_NORM, GGML_OP_RMS_NORM_BACK, GGML_OP_GROUP_NORM, GGML_OP_SOFT_MAX_BACK,
                       GGML_OP_DIAG_MASK_INF, GGML_OP_DIAG_MASK_ZERO, GGML_OP_CROSS_ENTROPY_LOSS,
                       GGML_OP_CROSS_ENTROPY_LOSS_BACK}) {
        t[op] = {k_f32};
    }
    t[GGML_OP_SOFT_MAX] = {k_f32, k_f32_f16}; // the optional mask in either precision
    // Shape and layout.
    t[GGML_OP_REPEAT]        = {{GGML_TYPE_F32, GGML_TYPE_I32, GGML_TYPE_F16, GGML_TYPE_BF16, GGML_TYPE_I16}};
    t[GGML_OP_CONCAT]        = {{GGML_TYPE_F32, GGML_TYPE_I32}};
    t[GGML_OP_GET_ROWS]      = {k_float | k_weight_quants | k_i32, k_i32}; // I32 rows are copied as they are
    t[GGML_OP_GET_ROWS_BACK] = {k_f32_f16, k_i32};
    for (ggml_op op : {GGML_OP_REPEAT_BACK, GGML_OP_SET, GGML_OP_DIAG, GGML_OP_UPSCALE, GGML_OP_PAD,
                       GGML_OP_WIN_PART, GGML_OP_WIN_UNPART, GGML_OP_ADD_REL_POS}) {
        t[op] = {k_f32};
    }
    t[GGML_OP_GET_REL_POS] = {{GGML_TYPE_F16, GGML_TYPE_BF16}};
    // Products, positions, convolutions and the rest.
    t[GGML_OP_OUT_PROD]          = {k_f32 | k_weight_quants};
    t[GGML_OP_ROPE]              = {k_f32_f16, k_i32};
    t[GGML_OP_ROPE_BACK]         = {k_f32_f16, k_i32};
    t[GGML_OP_CONV_TRANSPOSE_1D] = {k_f32_f16, k_f32, k_f32};
    t[GGML_OP_CONV_TRANSPOSE_2D] = {k_f16, k_f32, k_f32};
    t[GGML_OP_IM2COL]            = {k_f16, k_f32, k_f32_f16};
    t[GGML_OP_ARANGE]            = {k_any, k_any, k_f32};
    for (ggml_op op : {GGML_OP_POOL_1D, GGML_OP_POOL_2D, GGML_OP_TIMESTEP_EMBEDDING, GGML_OP_FLASH_ATTN_EXT,
                       GGML_OP_SSM_CONV, GGML_OP_SSM_SCAN}) {
        t[op] = {k_f32};
    }
    t[GGML_OP_FLASH_ATTN_BACK] = {k_f32, k_f32}; // its v and d (sources 2, 3) are checked in the kernel
    return t;
}

constexpr std::array<op_types, GGML_OP_COUNT> k_op_types = make_op_types();

} // namespace

bool ggml_op_takes_operand_types(const struct ggml_tensor * node) {
    if (node->op < 0 || node->op >= GGML_OP_COUNT) {
        return false;
    }
    const op_types & row = k_op_types[node->op];
    return (node->src[0] == nullptr || row.src0.has(node->src[0]->type)) &&
           (node->src[1] == nullptr || row.src1.has(node->src[1]->type)) && row.result.has(node->type);
}
