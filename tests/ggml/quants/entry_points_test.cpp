// ggml_quantize_chunk, ggml_quantize_requires_imatrix and ggml_quantize_init / free: placement of a
// chunk in the destination, the order of the argument checks, and the types without a quantiser.
#include "ggml-quants-blocks.h"
#include "format-table.h"
#include "quants_test_util.h"
#include "quant-formats.h"
#include "test-names.h"

#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

::testing::Environment * const g_env = ::testing::AddGlobalTestEnvironment(new HalfTable);

// 4 and 5 are left out; every other value below GGML_TYPE_COUNT is passed in, so a type added to
// the enum is tried here without an edit.
TEST(QuantizeChunk, ZeroRowsWriteNothingForEveryType) {
    float src[256] = {};
    uint8_t dst[1024];
    // All ones rather than null, because the types that need an imatrix stop on a null one before
    // the row count matters.
    std::vector<float> im(256, 1.0f);
    for (int t = 0; t < GGML_TYPE_COUNT; ++t) {
        if (t == 4 || t == 5) continue;
        memset(dst, 0xCD, sizeof(dst));
        EXPECT_EQ(ggml_quantize_chunk((ggml_type) t, src, dst, 0, 0, 256, im.data()), 0u) << t;
        for (uint8_t b : dst) ASSERT_EQ(b, 0xCD) << t;
    }
}

// start counts elements, not rows or bytes, and moves source and destination alike: start 16 at
// width 8 is row 2, so dst[16] comes from src[16]. The return value counts only the bytes of this
// chunk, 2 rows * 8 values * 4 bytes = 64, and half that for the two 16-bit types.
TEST(QuantizeChunk, F32RowsLandAtTheirElementOffset) {
    std::vector<float> src = random_row(4 * 8, 3);
    std::vector<float> dst(32, -1.0f);
    EXPECT_EQ(ggml_quantize_chunk(GGML_TYPE_F32, src.data(), dst.data(), 16, 2, 8, nullptr), 64u);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(dst[i], i >= 16 ? src[i] : -1.0f) << i;

    // 0xFFFF is a NaN pattern in both 16-bit formats, so no finite source value converts to it and
    // an untouched entry can't be mistaken for a written one.
    std::vector<ggml_fp16_t> h(32, 0xFFFF);
    EXPECT_EQ(ggml_quantize_chunk(GGML_TYPE_F16, src.data(), h.data(), 16, 2, 8, nullptr), 32u);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(h[i], i >= 16 ? ggml_fp32_to_fp16(src[i]) : 0xFFFF) << i;

    std::vector<ggml_bf16_t> b(32, ggml_bf16_t{0xFFFF});
    EXPECT_EQ(ggml_quantize_chunk(GGML_TYPE_BF16, src.data(), b.data(), 16, 2, 8, nullptr), 32u);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(b[i].bits, i >= 16 ? ggml_fp32_to_bf16(src[i]).bits : 0xFFFF) << i;
}

TEST(QuantizeChunk, BlockRowsLandAtTheirRow) {
    // A row of 64 values is two Q4_0 blocks of 32, so four rows fill the eight blocks and row 2
    // begins at block 4.
    const int64_t n_per_row = 64;
    std::vector<float> src = random_row(4 * n_per_row, 9);
    std::vector<block_q4_0> whole(8), part(8);
    // Cleared so that the first four blocks, which the chunk call must leave alone, can be
    // compared with zero blocks below.
    memset(part.data(), 0, part.size() * sizeof(block_q4_0));
    ggml_quantize_chunk(GGML_TYPE_Q4_0, src.data(), whole.data(), 0, 4, n_per_row, nullptr);
    EXPECT_EQ(ggml_quantize_chunk(GGML_TYPE_Q4_0, src.data(), part.data(), 2 * n_per_row, 2, n_per_row, nullptr),
              2 * 2 * sizeof(block_q4_0));
    EXPECT_EQ(memcmp(&whole[4], &part[4], 4 * sizeof(block_q4_0)), 0);
    const std::vector<block_q4_0> zero(4, block_q4_0{});
    EXPECT_EQ(memcmp(part.data(), zero.data(), 4 * sizeof(block_q4_0)), 0); // the two rows before start
}

TEST(QuantizeChunk, RequiresImatrixOnlyForThreeLatticeTypes) {
    // This is only a query, so 4 and 5 are not skipped as in the loop over chunks: the answer for
    // them must be false too.
    for (int t = 0; t < GGML_TYPE_COUNT; ++t) {
        const bool want = t == GGML_TYPE_IQ2_XXS || t == GGML_TYPE_IQ2_XS || t == GGML_TYPE_IQ1_S;
        EXPECT_EQ(ggml_quantize_requires_imatrix((ggml_type) t), want) << t;
    }
}

// A row length that does not end on a block boundary is refused with nothing written: the one-run
// quantisers would otherwise write whole blocks past the destination of nrows rows.
class ChunkPartialBlock : public ::testing::TestWithParam<ggml_type> {};

TEST_P(ChunkPartialBlock, RowsOfPartialBlocksAreRefused) {
    const ggml_type type = GetParam();
    const int64_t blck = quant_type_sizes()[type].blck_size;
    const int64_t nrows = 3;
    std::vector<float> im(4 * blck, 1.0f);
    // For a block of 32 the lengths are 16, 48 and 72: shorter than a block, one and a half
    // blocks, and just past two. The last is a partial length only while the block size does not
    // divide 8. The imatrix of 4 * blck entries covers the longest of them.
    for (int64_t n_per_row : {blck / 2, blck + blck / 2, 2 * blck + 8}) {
        std::vector<float> src = random_row((size_t) (nrows * n_per_row), 71);
        std::vector<uint8_t> dst(quant_row_size(type, n_per_row) * nrows, 0xCD);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(ggml_quantize_chunk(type, src.data(), dst.data(), 0, nrows, n_per_row, im.data()), 0u) << n_per_row;
        const std::string err = ::testing::internal::GetCapturedStderr();
        // The message must name the type as well as the reason, so an error raised for some other
        // cause does not pass.
        EXPECT_NE(err.find("are not a whole number of " + std::string(ggml_type_name(type)) + " blocks"),
                  std::string::npos) << err;
        for (uint8_t b : dst) ASSERT_EQ(b, 0xCD) << n_per_row;
    }
}

INSTANTIATE_TEST_SUITE_P(Types, ChunkPartialBlock,
                         ::testing::ValuesIn(test_formats::quant_types_where([](const auto & f) { return f.is_weight_format(); })),
                         test_names::param_name);

using QuantizeChunkDeath = ::testing::Test;

// EXPECT_DEATH runs each call in a child process and matches its stderr as a regular expression,
// hence the escaped brackets and stars. Start 32 is a multiple of the block but not of the row of
// 64, so only the row check can fire. Start 48 breaks both rules, and the expected text shows that
// the block check comes first.
TEST(QuantizeChunkDeath, ChecksArgumentsInOrder) {
    float src[256] = {};
    uint8_t dst[4096];
    EXPECT_DEATH(ggml_quantize_chunk(GGML_TYPE_IQ2_XXS, src, dst, 0, 1, 256, nullptr), "imatrix != NULL");
    EXPECT_DEATH(ggml_quantize_chunk(GGML_TYPE_Q4_0, src, dst, 32, 1, 64, nullptr), "start % n_per_row == 0");
    EXPECT_DEATH(ggml_quantize_chunk(GGML_TYPE_Q4_0, src, dst, 48, 1, 64, nullptr),
                 "start % type_traits\\[type\\].blck_size == 0");
    // The arguments are in order for these two types, one whole block from start 0, so the call
    // gets through the earlier checks and stops at the final comparison of the bytes produced.
    EXPECT_DEATH(ggml_quantize_chunk(GGML_TYPE_Q8_1, src, dst, 0, 1, 32, nullptr), "result == nrows \\* row_size");
    EXPECT_DEATH(ggml_quantize_chunk(GGML_TYPE_Q8_K, src, dst, 0, 1, 256, nullptr), "result == nrows \\* row_size");
}

TEST(QuantizeInit, FreeWithoutTablesAndConcurrentChunksAreSafe) {
    // Called before this test has quantised anything, so freeing must cope with having nothing of
    // its own to release.
    ggml_quantize_free();
    std::vector<float> src = random_row(8 * 256, 13);
    std::vector<block_q8_0> a(64), b(64);
    std::thread t1([&] { ggml_quantize_chunk(GGML_TYPE_Q8_0, src.data(), a.data(), 0, 4, 256, nullptr); });
    // Start 4 * 256 selects row 4 of src and block 32 of b, as a row of 256 values takes 8 blocks.
    // The threads share src for reading only and write to separate vectors, while t3 may run its
    // free at any point between them.
    std::thread t2([&] { ggml_quantize_chunk(GGML_TYPE_Q8_0, src.data(), b.data(), 4 * 256, 4, 256, nullptr); });
    std::thread t3([] { ggml_quantize_free(); });
    t1.join();
    t2.join();
    t3.join();
    std::vector<block_q8_0> whole(64);
    ggml_quantize_chunk(GGML_TYPE_Q8_0, src.data(), whole.data(), 0, 8, 256, nullptr);
    EXPECT_EQ(memcmp(whole.data(), a.data(), 32 * sizeof(block_q8_0)), 0);
    EXPECT_EQ(memcmp(whole.data() + 32, b.data() + 32, 32 * sizeof(block_q8_0)), 0);
}

} // namespace

namespace {

// Every type quantised in chunks from several threads gives exactly the bytes of one call over the
// whole matrix: rows are independent and nothing depends on the thread or the split.
class ChunkSplit : public ::testing::TestWithParam<ggml_type> {};

TEST_P(ChunkSplit, ThreadedChunksEqualOneCall) {
    const ggml_type type = GetParam();
    // 512 is a multiple of both 32 and 256, so rows hold whole blocks for the simple and the
    // super-block formats alike.
    const int64_t n_per_row = 512, nrows = 8;
    std::vector<float> src = random_row((size_t) (n_per_row * nrows), 61);
    std::vector<float> im = random_row((size_t) n_per_row, 67);
    // Keeps every importance at 0.1 or more, so no group is left without weight.
    for (float & v : im) v = std::fabs(v) + 0.1f;
    const size_t row_size = quant_row_size(type, n_per_row);
    for (const float * imatrix : {(const float *) nullptr, (const float *) im.data()}) {
        if (!imatrix && ggml_quantize_requires_imatrix(type)) continue;
        // whole starts as zeros and split as 0xCD, so a byte that neither way of calling writes
        // still shows up as a difference.
        std::vector<uint8_t> whole(row_size * nrows), split(row_size * nrows, 0xCD);
        EXPECT_EQ(ggml_quantize_chunk(type, src.data(), whole.data(), 0, nrows, n_per_row, imatrix), row_size * nrows);
        std::vector<std::thread> workers;
        // Eight rows in steps of three give chunks of 3, 3 and 2 rows, so the last one is uneven.
        for (int64_t first = 0; first < nrows; first += 3) {
            const int64_t count = std::min<int64_t>(3, nrows - first);
            // first and count change with each turn of the loop and are copied into the thread.
            // The rest is captured by reference and has to outlive the workers, which the joins
            // below ensure.
            workers.emplace_back([&, first, count] {
                ggml_quantize_chunk(type, src.data(), split.data(), first * n_per_row, count, n_per_row, imatrix);
            });
        }
        for (std::thread & t : workers) t.join();
        EXPECT_EQ(memcmp(whole.data(), split.data(), whole.size()), 0) << type << (imatrix ? " weighted" : "");
        EXPECT_TRUE(ggml_validate_row_data(type, whole.data(), whole.size())) << type;
    }
}

// The half types and every weight format of the list.
std::vector<ggml_type> chunk_types() {
    std::vector<ggml_type> types = {GGML_TYPE_F16, GGML_TYPE_BF16};
    for (ggml_type t : test_formats::quant_types_where([](const auto & f) { return f.is_weight_format(); })) {
        types.push_back(t);
    }
    return types;
}

INSTANTIATE_TEST_SUITE_P(Types, ChunkSplit, ::testing::ValuesIn(chunk_types()), test_names::param_name);

} // namespace
