// The vocabulary everything keys on: type traits rows, file-type mapping, op names and symbols,
// unary names, status texts and backend identifiers.
#include "ggml-impl.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace {

// Pins down the tables that other code looks up by number: type properties, the mapping from file
// codes to weight types, operation names and symbols, status texts, and two small helpers for
// identifiers and files. The larger tables are tested row by row, with the expected values written
// out here rather than derived from the library, so a changed or shifted entry shows up as a
// mismatch. Separate tests cover codes that have no entry, which must either end the process or
// give a fallback text. The tests share no state and need no context.
struct TraitsCase {
    ggml_type    type;
    const char * name;
    int          blck;
    size_t       bytes;
    bool         is_quantized;
    ggml_type    vec_dot_type;
    int64_t      nrows;
    bool         has_to_float;
    bool         has_from_float;
    bool         has_vec_dot;
};

// Named by type and code: the two retired codes share the name "DEPRECATED".
void PrintTo(const TraitsCase & c, std::ostream * os) { *os << c.name << "_" << static_cast<int>(c.type); }

class TypeTraits : public ::testing::TestWithParam<TraitsCase> {};

// Reads each property twice, from the traits record and through its accessor function, so the two
// ways of asking cannot drift apart. For the conversion and dot-product routines only their
// presence is compared, not which routine is installed.
TEST_P(TypeTraits, RowMatchesTheTable) {
    const TraitsCase & c = GetParam();
    const ggml_type_traits_t t = ggml_internal_get_type_traits(c.type);
    EXPECT_STREQ(t.type_name, c.name);
    EXPECT_STREQ(ggml_type_name(c.type), c.name);
    EXPECT_EQ(t.blck_size, c.blck);
    EXPECT_EQ(ggml_blck_size(c.type), c.blck);
    EXPECT_EQ(t.type_size, c.bytes);
    EXPECT_EQ(ggml_type_size(c.type), c.bytes);
    EXPECT_EQ(t.is_quantized, c.is_quantized);
    EXPECT_EQ(ggml_is_quantized(c.type), c.is_quantized);
    // The partner type has to be cut into blocks of the same length: the 32-value types pair with
    // Q8_0 or Q8_1, and the 256-value ones with Q8_K, whose own entry names F32.
    EXPECT_EQ(t.vec_dot_type, c.vec_dot_type);
    EXPECT_EQ(t.nrows, c.nrows);
    EXPECT_EQ(t.to_float != nullptr, c.has_to_float);
    EXPECT_EQ(t.from_float != nullptr, c.has_from_float);
    EXPECT_EQ(t.vec_dot != nullptr, c.has_vec_dot);
}

// The count is one past the last valid code, so it can stand for "no type" in the rows of the
// retired codes.
constexpr ggml_type NONE = GGML_TYPE_COUNT;

// Sizes are bytes per block, not per value: q4_0 stores 32 values in 18 bytes, or 4.5 bits each.
// The retired codes 4 and 5 keep rows with zero sizes, so later codes hold their positions. Q8_1
// and Q8_K can be converted to but have neither a way back nor a dot product, while IQ2_XXS,
// IQ2_XS, IQ1_S and IQ1_M have no from_float routine.
INSTANTIATE_TEST_SUITE_P(AllCodes, TypeTraits, ::testing::Values(
    TraitsCase{GGML_TYPE_F32, "f32", 1, 4, false, GGML_TYPE_F32, 1, false, false, true},
    TraitsCase{GGML_TYPE_F16, "f16", 1, 2, false, GGML_TYPE_F16, 1, true, true, true},
    TraitsCase{GGML_TYPE_Q4_0, "q4_0", 32, 18, true, GGML_TYPE_Q8_0, 1, true, true, true},
    TraitsCase{GGML_TYPE_Q4_1, "q4_1", 32, 20, true, GGML_TYPE_Q8_1, 1, true, true, true},
    TraitsCase{(ggml_type) 4, "DEPRECATED", 0, 0, false, NONE, 1, false, false, false},
    TraitsCase{(ggml_type) 5, "DEPRECATED", 0, 0, false, NONE, 1, false, false, false},
    TraitsCase{GGML_TYPE_Q5_0, "q5_0", 32, 22, true, GGML_TYPE_Q8_0, 1, true, true, true},
    TraitsCase{GGML_TYPE_Q5_1, "q5_1", 32, 24, true, GGML_TYPE_Q8_1, 1, true, true, true},
    TraitsCase{GGML_TYPE_Q8_0, "q8_0", 32, 34, true, GGML_TYPE_Q8_0, 1, true, true, true},
    TraitsCase{GGML_TYPE_Q8_1, "q8_1", 32, 36, true, GGML_TYPE_Q8_1, 1, false, true, false},
    TraitsCase{GGML_TYPE_Q2_K, "q2_K", 256, 84, true, GGML_TYPE_Q8_K, 1, true, true, true},
    TraitsCase{GGML_TYPE_Q3_K, "q3_K", 256, 110, true, GGML_TYPE_Q8_K, 1, true, true, true},
    TraitsCase{GGML_TYPE_Q4_K, "q4_K", 256, 144, true, GGML_TYPE_Q8_K, 1, true, true, true},
    TraitsCase{GGML_TYPE_Q5_K, "q5_K", 256, 176, true, GGML_TYPE_Q8_K, 1, true, true, true},
    TraitsCase{GGML_TYPE_Q6_K, "q6_K", 256, 210, true, GGML_TYPE_Q8_K, 1, true, true, true},
    TraitsCase{GGML_TYPE_Q8_K, "q8_K", 256, 292, true, GGML_TYPE_F32, 0, false, true, false},
    TraitsCase{GGML_TYPE_IQ2_XXS, "iq2_xxs", 256, 66, true, GGML_TYPE_Q8_K, 1, true, false, true},
    TraitsCase{GGML_TYPE_IQ2_XS, "iq2_xs", 256, 74, true, GGML_TYPE_Q8_K, 1, true, false, true},
    TraitsCase{GGML_TYPE_IQ3_XXS, "iq3_xxs", 256, 98, true, GGML_TYPE_Q8_K, 1, true, true, true},
    TraitsCase{GGML_TYPE_IQ1_S, "iq1_s", 256, 50, true, GGML_TYPE_Q8_K, 1, true, false, true},
    TraitsCase{GGML_TYPE_IQ4_NL, "iq4_nl", 32, 18, true, GGML_TYPE_Q8_0, 1, true, true, true},
    TraitsCase{GGML_TYPE_IQ3_S, "iq3_s", 256, 110, true, GGML_TYPE_Q8_K, 1, true, true, true},
    TraitsCase{GGML_TYPE_IQ2_S, "iq2_s", 256, 82, true, GGML_TYPE_Q8_K, 1, true, true, true},
    TraitsCase{GGML_TYPE_IQ4_XS, "iq4_xs", 256, 136, true, GGML_TYPE_Q8_K, 1, true, true, true},
    TraitsCase{GGML_TYPE_I8, "i8", 1, 1, false, GGML_TYPE_F32, 0, false, false, false},
    TraitsCase{GGML_TYPE_I16, "i16", 1, 2, false, GGML_TYPE_F32, 0, false, false, false},
    TraitsCase{GGML_TYPE_I32, "i32", 1, 4, false, GGML_TYPE_F32, 0, false, false, false},
    TraitsCase{GGML_TYPE_I64, "i64", 1, 8, false, GGML_TYPE_F32, 0, false, false, false},
    TraitsCase{GGML_TYPE_F64, "f64", 1, 8, false, GGML_TYPE_F32, 1, false, false, false},
    TraitsCase{GGML_TYPE_IQ1_M, "iq1_m", 256, 56, true, GGML_TYPE_Q8_K, 1, true, false, true},
    TraitsCase{GGML_TYPE_BF16, "bf16", 1, 2, false, GGML_TYPE_BF16, 1, true, true, true}),
    test_names::param_name);

// The count is the smallest code past the table, so it catches a bound check that is off by one.
TEST(TypeTraits, CodeOutsideTheTableIsFatal) {
    EXPECT_DEATH(ggml_internal_get_type_traits(GGML_TYPE_COUNT), "GGML_ASSERT: .*: type < GGML_TYPE_COUNT");
}

TEST(TypeTraits, PlainRowsConvertThroughTheTableRoutines) {
    const ggml_type_traits_t f16 = ggml_internal_get_type_traits(GGML_TYPE_F16);
    // 65520 lies halfway between 65504, the largest finite half-precision value, and 65536, and
    // rounding sends it to infinity, whose bits are 0x7c00. The other two values are exact in f16,
    // so they must survive the round trip unchanged.
    const float in[3] = {1.0f, -2.5f, 65520.0f};
    ggml_fp16_t h[3];
    float out[3];
    f16.from_float(in, h, 3);
    EXPECT_EQ(h[2], 0x7c00);
    // Converts back only the two finite values; the infinity was already checked by its bits.
    f16.to_float(h, out, 2);
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(out[1], -2.5f);
}

// The file code is a plain int, cast to the enum only at the call.
struct FtypeCase {
    int       ftype;
    ggml_type type;
};

// Code 2, for example, prints as "ftype2_q4_0".
void PrintTo(const FtypeCase & c, std::ostream * os) { *os << "ftype" << c.ftype << "_" << ggml_type_name(c.type); }

class FtypeMapping : public ::testing::TestWithParam<FtypeCase> {};

// File codes and type codes are numbered separately, so a cast cannot replace the mapping: file
// code 7 means Q8_0 and 8 means Q5_0, whereas the type codes put Q5_0 first.
TEST_P(FtypeMapping, GivesTheWeightType) {
    EXPECT_EQ(ggml_ftype_to_ggml_type((ggml_ftype) GetParam().ftype), GetParam().type);
}

// A selection of the mapping: codes 11 to 13, 16, 17, 20 and 21 are not probed here.
INSTANTIATE_TEST_SUITE_P(Table, FtypeMapping, ::testing::Values(
    FtypeCase{0, GGML_TYPE_F32}, FtypeCase{1, GGML_TYPE_F16}, FtypeCase{2, GGML_TYPE_Q4_0},
    FtypeCase{3, GGML_TYPE_Q4_1}, FtypeCase{7, GGML_TYPE_Q8_0}, FtypeCase{8, GGML_TYPE_Q5_0},
    FtypeCase{9, GGML_TYPE_Q5_1}, FtypeCase{10, GGML_TYPE_Q2_K}, FtypeCase{14, GGML_TYPE_Q6_K},
    FtypeCase{15, GGML_TYPE_IQ2_XXS}, FtypeCase{18, GGML_TYPE_IQ1_S}, FtypeCase{19, GGML_TYPE_IQ4_NL},
    FtypeCase{22, GGML_TYPE_IQ4_XS}, FtypeCase{23, GGML_TYPE_IQ1_M}, FtypeCase{24, GGML_TYPE_BF16}),
    test_names::param_name);

class FtypeWithoutWeightType : public ::testing::TestWithParam<int> {};

// A code without a weight type ends the process instead of returning GGML_TYPE_COUNT, which a
// caller could otherwise use as a type.
TEST_P(FtypeWithoutWeightType, IsFatal) {
    EXPECT_DEATH(ggml_ftype_to_ggml_type((ggml_ftype) GetParam()), "wtype != GGML_TYPE_COUNT");
}

// Covers a value below the range, the gap from 4 to 6, the first code after the highest one mapped
// above, and one far outside.
INSTANTIATE_TEST_SUITE_P(Codes, FtypeWithoutWeightType, ::testing::Values(-1, 4, 5, 6, 25, 1000),
                         test_names::param_name);

// Walks the codes from 0 up to the count, so a table entry left out shows up as a null pointer.
// Names must be unique, while symbols only have to be non-empty.
TEST(OpNames, EveryOpHasADistinctNameAndASymbol) {
    std::set<std::string> names;
    for (int op = 0; op < GGML_OP_COUNT; ++op) {
        // Has to stop the test, since building a std::string from a null pointer further down is
        // undefined.
        ASSERT_NE(ggml_op_name((ggml_op) op), nullptr);
        ASSERT_NE(ggml_op_symbol((ggml_op) op), nullptr);
        EXPECT_GT(std::strlen(ggml_op_symbol((ggml_op) op)), 0u);
        names.insert(ggml_op_name((ggml_op) op));
    }
    // A repeated name is dropped by the set and leaves it smaller than the number of operations.
    EXPECT_EQ(names.size(), (size_t) GGML_OP_COUNT);
}

// Symbols are compared byte for byte, including the backslash that the texts of SET and CPY
// contain before the ">".
struct OpNameCase {
    ggml_op      op;
    const char * name;
    const char * symbol;
};

TEST_ROW_NAME(OpNameCase, name)

class OpNameRow : public ::testing::TestWithParam<OpNameCase> {};

TEST_P(OpNameRow, NameAndSymbol) {
    EXPECT_STREQ(ggml_op_name(GetParam().op), GetParam().name);
    EXPECT_STREQ(ggml_op_symbol(GetParam().op), GetParam().symbol);
}

// The enumerators and the tables are two lists: probe both ends and every irregular symbol.
INSTANTIATE_TEST_SUITE_P(Rows, OpNameRow, ::testing::Values(
    OpNameCase{GGML_OP_NONE, "NONE", "none"},
    OpNameCase{GGML_OP_ACC, "ACC", "view(x,nb,offset)+=y->x"},
    OpNameCase{GGML_OP_SQRT, "SQRT", "\u221ax"},
    OpNameCase{GGML_OP_SUM, "SUM", "\u03a3x"},
    OpNameCase{GGML_OP_SUM_ROWS, "SUM_ROWS", "\u03a3x_k"},
    OpNameCase{GGML_OP_MEAN, "MEAN", "\u03a3x/n"},
    OpNameCase{GGML_OP_MUL_MAT, "MUL_MAT", "X*Y"},
    OpNameCase{GGML_OP_SET, "SET", "y-\\>view(x)"},
    OpNameCase{GGML_OP_CPY, "CPY", "x-\\>y"},
    OpNameCase{GGML_OP_CONV_TRANSPOSE_1D, "CONV_TRANSPOSE_1D", "conv_transpose_1d(x)"},
    OpNameCase{GGML_OP_IM2COL, "IM2COL", "im2col(x)"},
    OpNameCase{GGML_OP_TIMESTEP_EMBEDDING, "TIMESTEP_EMBEDDING", "timestep_embedding(timesteps, dim, max_period)"},
    OpNameCase{GGML_OP_FLASH_ATTN_EXT, "FLASH_ATTN_EXT", "flash_attn_ext(x)"},
    OpNameCase{GGML_OP_UNARY, "UNARY", "unary(x)"},
    OpNameCase{GGML_OP_MAP_CUSTOM3, "MAP_CUSTOM3", "custom(x,y,z)"},
    OpNameCase{GGML_OP_CROSS_ENTROPY_LOSS_BACK, "CROSS_ENTROPY_LOSS_BACK", "cross_entropy_loss_back(x,y)"}),
    test_names::param_name);

// Inserting an operation shifts the codes after it: one placed before MUL_MAT changes all three
// operation numbers, one between MUL_MAT and UNARY changes two, and one after UNARY changes only
// the count.
TEST(OpNames, CodesAreFixed) {
    EXPECT_EQ(GGML_OP_COUNT, 74);
    EXPECT_EQ(GGML_OP_MUL_MAT, 23);
    EXPECT_EQ(GGML_OP_UNARY, 63);
    EXPECT_EQ(GGML_UNARY_OP_COUNT, 13);
    EXPECT_STREQ(ggml_unary_op_name(GGML_UNARY_OP_ABS), "ABS");
    EXPECT_STREQ(ggml_unary_op_name(GGML_UNARY_OP_GELU_QUICK), "GELU_QUICK");
    EXPECT_STREQ(ggml_unary_op_name(GGML_UNARY_OP_HARDSIGMOID), "HARDSIGMOID");
}

// A unary node keeps its actual function in parameter slot 0, and the description reads that slot
// only when the operation is UNARY. After the switch to MUL_MAT the slot still holds SILU, yet the
// description must ignore it.
TEST(OpNames, DescriptionOfUnaryAndOtherNodes) {
    // A zeroed record on the stack is enough, because these helpers need no context or data.
    ggml_tensor node = {};
    node.op = GGML_OP_UNARY;
    ggml_set_op_params_i32(&node, 0, GGML_UNARY_OP_SILU);
    EXPECT_STREQ(ggml_op_desc(&node), "SILU");
    EXPECT_EQ(ggml_get_unary_op(&node), GGML_UNARY_OP_SILU);
    node.op = GGML_OP_MUL_MAT;
    EXPECT_STREQ(ggml_op_desc(&node), "MUL_MAT");
    // Asking for the unary function of another operation must abort rather than interpret a
    // parameter that means something else there.
    EXPECT_DEATH(ggml_get_unary_op(&node), "tensor->op == GGML_OP_UNARY");
}

TEST(Status, Texts) {
    EXPECT_STREQ(ggml_status_to_string(GGML_STATUS_ALLOC_FAILED), "GGML status: error (failed to allocate memory)");
    EXPECT_STREQ(ggml_status_to_string(GGML_STATUS_FAILED), "GGML status: error (operation failed)");
    EXPECT_STREQ(ggml_status_to_string(GGML_STATUS_SUCCESS), "GGML status: success");
    EXPECT_STREQ(ggml_status_to_string(GGML_STATUS_ABORTED), "GGML status: warning (operation aborted)");
    // 5 matches none of the four statuses above, so it reaches the fallback text.
    EXPECT_STREQ(ggml_status_to_string((ggml_status) 5), "GGML status: unknown");
}

TEST(Guid, MatchesAllSixteenBytes) {
    ggml_guid a = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    ggml_guid b;
    // The identifier is an array type, which cannot be assigned, so its bytes are copied.
    std::memcpy(b, a, sizeof(a));
    EXPECT_TRUE(ggml_guid_matches(&a, &b));
    // Changes only the last byte, so a comparison that stops short of all sixteen would still
    // report a match.
    b[15] = 0;
    EXPECT_FALSE(ggml_guid_matches(&a, &b));
}

// Relies on the Linux proc file system for a file that can always be read. A failed open must come
// back as null and not end the process.
TEST(Fopen, OpensAndFails) {
    FILE * f = ggml_fopen("/proc/self/status", "rb");
    // Stops the test on failure, since fclose must not be given a null pointer.
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_EQ(ggml_fopen("/nonexistent/qlfn", "rb"), nullptr);
}

} // namespace
