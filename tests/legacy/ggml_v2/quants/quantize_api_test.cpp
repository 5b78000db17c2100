// The v2 whole-tensor quantisation: bytes written, histograms of the stored codes in both layouts,
// the chunk dispatchers' placement and refusals, and the kernel tables behind the layout switch.
#include "v2-quants-test.h"

#include "test-names.h"

#include <array>
#include <numeric>

namespace {

using hist_t = std::array<int64_t, 16>;

// Suffixes run against intuition here: the functions ending in _v2 write the legacy layout, and
// those without the suffix write the newer one. The fixture puts the layout switch back to legacy
// after each test.
class QuantizeApi : public v2_test::LayoutSwitch {};

// 100 values hold three whole blocks of 32, so 3 * 20 = 60 bytes are written and 96 codes counted;
// the last four values are dropped.
TEST_F(QuantizeApi, RowsOfARowLengthThatIsNoMultipleOfTheBlockLeaveTheirTailOut) {
    const std::vector<float> x = v2_test::random_row(100, 1);
    std::vector<uint8_t> dst(80, 0xA5);
    hist_t hist{};
    EXPECT_EQ(ggml_v2_quantize_q4_0(x.data(), dst.data(), 100, 100, hist.data()), 60u);
    EXPECT_EQ(std::accumulate(hist.begin(), hist.end(), int64_t(0)), 96);
    EXPECT_EQ(dst[60], 0xA5);
    // Zero values write nothing. The histogram is added to, not cleared, so the earlier 96 must
    // still stand.
    EXPECT_EQ(ggml_v2_quantize_q4_0(x.data(), dst.data(), 0, 32, hist.data()), 0u);
    EXPECT_EQ(std::accumulate(hist.begin(), hist.end(), int64_t(0)), 96);
}

TEST_F(QuantizeApi, EachRowStartsAtItsOwnBlock) {
    const std::vector<float> x = v2_test::random_row(128, 2);
    std::vector<uint8_t> whole(4 * 22), rows(4 * 22);
    hist_t h1{}, h2{};
    ggml_v2_quantize_q5_0_v2(x.data(), whole.data(), 128, 128, h1.data());
    // Two rows of 64 take two 22-byte blocks each, so the second row has to start at byte 44 for
    // the result to equal the single row of 128.
    EXPECT_EQ(ggml_v2_quantize_q5_0_v2(x.data(), rows.data(), 128, 64, h2.data()), 88u);
    EXPECT_EQ(whole, rows);
    EXPECT_EQ(h1, h2);
}

TEST_F(QuantizeApi, HistogramsCountTheStoredCodes) {
    std::vector<float> ramp16(32), ramp32(32);
    for (int i = 0; i < 32; ++i) {
        // Values 0..15 give a minimum of 0 and a step of 15 / 15 = 1, so each code equals its
        // value and occurs twice in the block.
        ramp16[i] = float(i % 16);
        ramp32[i] = float(i);
    }
    using fn = size_t (*)(const float *, void *, int, int, int64_t *);
    // The layouts differ in where a code is stored, not in its value, so both functions must
    // produce the same counts.
    for (fn f : {ggml_v2_quantize_q4_1, ggml_v2_quantize_q4_1_v2}) {
        hist_t hist{};
        uint8_t dst[24];
        EXPECT_EQ(f(ramp16.data(), dst, 32, 32, hist.data()), 24u);
        EXPECT_EQ(hist, (hist_t{2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2}));
    }
    // Five-bit codes run from 0 to 31 but the histogram has 16 bins, so two different codes share
    // each bin.
    for (fn f : {ggml_v2_quantize_q5_1, ggml_v2_quantize_q5_1_v2}) {
        hist_t hist{};
        uint8_t dst[24];
        EXPECT_EQ(f(ramp32.data(), dst, 32, 32, hist.data()), 24u);
        EXPECT_EQ(hist, (hist_t{2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2}));
    }
    // The symmetric four-bit types store zero as code 8, which puts all 32 values of an all-zero
    // block into bin 8.
    const std::vector<float> zero(32, 0.0f);
    for (fn f : {ggml_v2_quantize_q4_0, ggml_v2_quantize_q4_0_v2}) {
        hist_t hist{};
        uint8_t dst[20];
        f(zero.data(), dst, 32, 32, hist.data());
        EXPECT_EQ(hist[8], 32);
    }
    hist_t hist{};
    // Q4_2 blocks cover 16 values in 10 bytes, so 32 values need two of them.
    uint8_t q42[20];
    EXPECT_EQ(ggml_v2_quantize_q4_2_v2(zero.data(), q42, 32, 32, hist.data()), 20u);
    EXPECT_EQ(hist[8], 32);
}

// Codes -15..15 fall into bin 8, 16 into 9, -16 into 7, 127 into 15 and -127 into 1.
TEST_F(QuantizeApi, Q80BinsAreCodesOver16PlusEight) {
    std::vector<float> x(32, 0.0f);
    x[0] = 127.0f; // d = 127 / 127: codes are the values
    x[1] = -127.0f;
    x[2] = 16.0f;
    x[3] = -16.0f;
    x[4] = 15.0f;
    x[5] = -15.0f;
    hist_t a{}, b{};
    uint8_t d1[36], d2[36];
    EXPECT_EQ(ggml_v2_quantize_q8_0(x.data(), d1, 32, 32, a.data()), 36u);
    EXPECT_EQ(ggml_v2_quantize_q8_0_v2(x.data(), d2, 32, 32, b.data()), 36u);
    // The division truncates towards zero: -15 / 16 is 0 and lands in bin 8, while -127 / 16 is -7
    // and lands in bin 1. Bin 8 thus holds the 26 untouched zeros plus 15 and -15, which makes 28.
    EXPECT_EQ(a, (hist_t{0, 1, 0, 0, 0, 0, 0, 1, 28, 1, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::memcmp(d1, d2, 36), 0);
}

TEST_F(QuantizeApi, ChunksLandAtTheirOwnBlocks) {
    const std::vector<float> x = v2_test::random_row(128, 3);
    std::vector<uint8_t> dst(80, 0xA5);
    hist_t hist{};
    // The dispatcher takes the pointers of the whole tensor and applies the start to both: value
    // 64 is block 2, so output begins at byte 40. It returns the size of this chunk, not the end
    // offset.
    EXPECT_EQ(ggml_v2_quantize_chunk(GGML_V2_TYPE_Q4_0, x.data(), dst.data(), 64, 32, hist.data()), 20u);
    std::vector<uint8_t> alone(20);
    hist_t unused{};
    ggml_v2_quantize_q4_0(x.data() + 64, alone.data(), 32, 32, unused.data());
    EXPECT_TRUE(std::equal(alone.begin(), alone.end(), dst.begin() + 40));
    // The bytes on either side of the chunk, 39 and 60, must keep their fill pattern.
    EXPECT_EQ(dst[39], 0xA5);
    EXPECT_EQ(dst[60], 0xA5);

    std::vector<uint8_t> q42(40, 0xA5);
    // A start of 16 is valid for this type because its blocks hold 16 values; block 1 sits at byte
    // 10.
    EXPECT_EQ(ggml_v2_quantize_chunk_v2(GGML_V2_TYPE_Q4_2, x.data(), q42.data(), 16, 16, hist.data()), 10u);
    ggml_v2_quantize_q4_2_v2(x.data() + 16, alone.data(), 16, 16, unused.data());
    EXPECT_TRUE(std::equal(alone.begin(), alone.begin() + 10, q42.begin() + 10));
    EXPECT_EQ(q42[9], 0xA5);
    EXPECT_EQ(q42[20], 0xA5);
}

TEST_F(QuantizeApi, ChunkTypesWithoutAQuantiserOfTheLayoutWriteNothing) {
    const std::vector<float> x = v2_test::random_row(64, 4);
    std::vector<uint8_t> dst(64, 0xA5);
    hist_t hist{};
    for (ggml_v2_type t : {GGML_V2_TYPE_Q4_2, GGML_V2_TYPE_Q4_3, GGML_V2_TYPE_F16, GGML_V2_TYPE_F32, GGML_V2_TYPE_Q8_1,
                           GGML_V2_TYPE_Q8_1B, GGML_V2_TYPE_I32}) {
        EXPECT_EQ(ggml_v2_quantize_chunk(t, x.data(), dst.data(), 0, 32, hist.data()), 0u) << int(t);
    }
    for (ggml_v2_type t : {GGML_V2_TYPE_F16, GGML_V2_TYPE_Q8_1, GGML_V2_TYPE_Q8_1B, GGML_V2_TYPE_I8}) {
        EXPECT_EQ(ggml_v2_quantize_chunk_v2(t, x.data(), dst.data(), 0, 32, hist.data()), 0u) << int(t);
    }
    // One check after both loops is enough, since every call shared this buffer and histogram.
    EXPECT_EQ(dst, std::vector<uint8_t>(64, 0xA5));
    EXPECT_EQ(hist, hist_t{});
}

TEST_F(QuantizeApi, MisalignedChunksStop) {
    const std::vector<float> x = v2_test::random_row(64, 5);
    std::vector<uint8_t> dst(64);
    hist_t hist{};
    // Each death check runs its statement in a child process, so the abort does not end the test.
    // Start 16 lies in the middle of a 32-value block.
    EXPECT_DEATH(ggml_v2_quantize_chunk(GGML_V2_TYPE_Q4_0, x.data(), dst.data(), 16, 32, hist.data()),
                 "GGML_V2_ASSERT: .*: start % QK4_0 == 0");
    EXPECT_DEATH(ggml_v2_quantize_chunk_v2(GGML_V2_TYPE_Q4_3, x.data(), dst.data(), 8, 16, hist.data()),
                 "start % QK4_3 == 0");
    EXPECT_DEATH(ggml_v2_quantize_chunk_v2(GGML_V2_TYPE_Q8_0, x.data(), dst.data(), 16, 32, hist.data()),
                 "start % QK8_0 == 0");
}

// What each type offers under each layout.
struct table_case {
    const char * name;
    ggml_v2_type type;
    bool         is_newer;
    bool         has_dequantize;
    bool         has_dot;
    // F32 also stands for "no activation quantiser". The newer Q8_1 row has no dot product yet
    // names Q8_1 here, so its quantize_row_q_dot must be set.
    ggml_v2_type vec_dot_type;
};
TEST_ROW_NAME(table_case, name)

const table_case k_tables[] = {
    {"newer_q4_0", GGML_V2_TYPE_Q4_0, true, true, true, GGML_V2_TYPE_Q8_0},
    {"newer_q4_1", GGML_V2_TYPE_Q4_1, true, true, true, GGML_V2_TYPE_Q8_1},
    {"newer_q4_2", GGML_V2_TYPE_Q4_2, true, false, false, GGML_V2_TYPE_F32},
    {"newer_q4_3", GGML_V2_TYPE_Q4_3, true, false, false, GGML_V2_TYPE_F32},
    {"newer_q5_0", GGML_V2_TYPE_Q5_0, true, true, true, GGML_V2_TYPE_Q8_0},
    {"newer_q5_1", GGML_V2_TYPE_Q5_1, true, true, true, GGML_V2_TYPE_Q8_1},
    {"newer_q8_0", GGML_V2_TYPE_Q8_0, true, true, true, GGML_V2_TYPE_Q8_0},
    {"newer_q8_1", GGML_V2_TYPE_Q8_1, true, false, false, GGML_V2_TYPE_Q8_1},
    {"newer_q8_1b", GGML_V2_TYPE_Q8_1B, true, false, false, GGML_V2_TYPE_F32},
    {"newer_f16", GGML_V2_TYPE_F16, true, false, false, GGML_V2_TYPE_F32},
    {"legacy_q4_0", GGML_V2_TYPE_Q4_0, false, true, true, GGML_V2_TYPE_Q8_0},
    {"legacy_q4_1", GGML_V2_TYPE_Q4_1, false, true, true, GGML_V2_TYPE_Q8_1B},
    {"legacy_q4_2", GGML_V2_TYPE_Q4_2, false, true, true, GGML_V2_TYPE_Q8_0},
    {"legacy_q4_3", GGML_V2_TYPE_Q4_3, false, true, true, GGML_V2_TYPE_Q8_1B},
    {"legacy_q5_0", GGML_V2_TYPE_Q5_0, false, true, true, GGML_V2_TYPE_Q8_0},
    {"legacy_q5_1", GGML_V2_TYPE_Q5_1, false, true, true, GGML_V2_TYPE_Q8_1B},
    {"legacy_q8_0", GGML_V2_TYPE_Q8_0, false, true, true, GGML_V2_TYPE_Q8_0},
    {"legacy_q8_1", GGML_V2_TYPE_Q8_1, false, false, false, GGML_V2_TYPE_F32},
    {"legacy_q8_1b", GGML_V2_TYPE_Q8_1B, false, false, false, GGML_V2_TYPE_Q8_1B},
};

class KernelTables : public testing::TestWithParam<table_case> {
protected:
    // The switch is global to the process; left on newer, it would break later tests that expect
    // the legacy start.
    void TearDown() override { SetQuantsUnshuffled(false); }
};

TEST_P(KernelTables, TheSwitchSelectsTheEntry) {
    const table_case & c = GetParam();
    // The switch has to be set before the lookup, which picks the table at the time of the call.
    SetQuantsUnshuffled(c.is_newer);
    EXPECT_EQ(GetQuantsUnshuffled(), c.is_newer);
    const ggml_v2_quantize_fns fns = ggml_v2_get_quantize_fns(c.type);
    EXPECT_EQ(fns.dequantize_row_q != nullptr, c.has_dequantize);
    EXPECT_EQ(fns.vec_dot_q != nullptr, c.has_dot);
    EXPECT_EQ(fns.quantize_row_q_dot != nullptr, c.vec_dot_type != GGML_V2_TYPE_F32);
    EXPECT_EQ(fns.vec_dot_type, c.vec_dot_type);
    // The direct lookup serves the newer table whatever the switch says, so it can be compared
    // only for these rows.
    if (c.is_newer) {
        const ggml_v2_quantize_fns direct = ggml_v2_internal_get_quantize_fn(size_t(c.type));
        EXPECT_EQ(direct.vec_dot_q, fns.vec_dot_q);
        EXPECT_EQ(direct.quantize_row_q_reference, fns.quantize_row_q_reference);
    }
}

// The row names become test name suffixes, so they must be unique and limited to letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Layouts, KernelTables, testing::ValuesIn(k_tables), test_names::param_name);

TEST_F(QuantizeApi, TheSwitchStartsLegacyAndTheDirectLookupIgnoresIt) {
    // Holds only while every test that changes the switch also restores it.
    EXPECT_FALSE(GetQuantsUnshuffled());
    EXPECT_EQ(ggml_v2_get_quantize_fns(GGML_V2_TYPE_Q4_0).vec_dot_q, ggml_v2_vec_dot_q4_0_q8_0_v2);
    EXPECT_EQ(ggml_v2_internal_get_quantize_fn(GGML_V2_TYPE_Q4_0).vec_dot_q, ggml_v2_vec_dot_q4_0_q8_0);
    SetQuantsUnshuffled(true);
    // Reads the variable itself, to show that the setter changes this same flag.
    EXPECT_TRUE(quants_unshuffled);
    EXPECT_EQ(ggml_v2_get_quantize_fns(GGML_V2_TYPE_Q4_0).vec_dot_q, ggml_v2_vec_dot_q4_0_q8_0);
    // Q4_2 has a dot product only in the legacy table, so the newer entry is null.
    EXPECT_EQ(ggml_v2_internal_get_quantize_fn(GGML_V2_TYPE_Q4_2).vec_dot_q, nullptr);
    EXPECT_DEATH(ggml_v2_internal_get_quantize_fn(14), "GGML_V2_ASSERT: .*: i < GGML_V2_TYPE_COUNT");
}

} // namespace
