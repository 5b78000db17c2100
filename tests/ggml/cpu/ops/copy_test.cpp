// DUP/CPY/CONT: reshaping copies, transposed sources, every conversion pair and layout (dense,
// strided source, non-contiguous destination), quantise-on-copy against the quantiser itself, the
// same-type block copies, and the refusals.
#include "../graph_helpers.h"
#include "ggml-quants.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace cpu_test;

namespace {

class Copy : public ::testing::TestWithParam<int> {};

// CPY of src into dst: the node is a view of dst.
ggml_tensor * cpy(Context & c, ggml_tensor * src, ggml_tensor * dst) {
    return c.node(GGML_OP_CPY, dst->type, {}, {src, dst}, dst);
}

ggml_tensor * cont(Context & c, ggml_tensor * src) {
    return c.node(GGML_OP_CONT, src->type, {src->ne[0], src->ne[1], src->ne[2], src->ne[3]}, {src});
}

std::vector<float> iota(int n, float start = 1.0f) {
    std::vector<float> v(n);
    for (int i = 0; i < n; ++i) v[i] = start + i;
    return v;
}

TEST_P(Copy, ContOfTransposeGivesTransposedData) {
    Context c;
    ggml_tensor * x = c.f32({3, 2}, {1, 2, 3, 4, 5, 6});
    ggml_tensor * t = c.view(x, {2, 3}, {12, 4});
    ggml_tensor * y = cont(c, t);
    ASSERT_EQ(compute(y, GetParam()), GGML_STATUS_SUCCESS);
    EXPECT_EQ(std::vector<float>((float *) y->data, (float *) y->data + 6), (std::vector<float>{1, 4, 2, 5, 3, 6}));
}

TEST_P(Copy, CpyReshapesInRowMajorOrder) {
    Context c;
    ggml_tensor * y = cpy(c, c.f32({6, 2}, iota(12)), c.tensor(GGML_TYPE_F32, {4, 3}));
    ASSERT_EQ(compute(y, GetParam()), GGML_STATUS_SUCCESS);
    EXPECT_EQ(values(y), iota(12));
}

TEST_P(Copy, F32ToF16RoundsAndOverflows) {
    Context c;
    ggml_tensor * h = c.tensor(GGML_TYPE_F16, {2});
    ASSERT_EQ(compute(cpy(c, c.f32({2}, {1.0f / 3.0f, 65520.0f}), h), GetParam()), GGML_STATUS_SUCCESS);
    EXPECT_EQ(((ggml_fp16_t *) h->data)[0], 0x3555);
    EXPECT_EQ(((ggml_fp16_t *) h->data)[1], 0x7c00);
}

// Every conversion pair through a dense copy, a strided source (transposed) and a non-contiguous
// destination (every other column of a wider tensor): the same values in the same places.
TEST_P(Copy, ConversionsAgreeAcrossLayouts) {
    const ggml_type types[] = {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_BF16};
    for (ggml_type from : types) {
        for (ggml_type to : types) {
            Context c;
            // Values exact in every type.
            ggml_tensor * src32 = c.f32({4, 6}, iota(24, -8.0f));
            ggml_tensor * src = cpy(c, src32, c.tensor(from, {4, 6}));
            ASSERT_EQ(compute(src, 1), GGML_STATUS_SUCCESS);

            ggml_tensor * dense = cpy(c, src, c.tensor(to, {4, 6}));
            ASSERT_EQ(compute(dense, GetParam()), GGML_STATUS_SUCCESS);
            EXPECT_EQ(values(dense), iota(24, -8.0f)) << from << "->" << to;

            if (from == GGML_TYPE_F16 && to == GGML_TYPE_BF16) {
                continue; // converted through from_float: dense rows only (refusal tested below)
            }
            ggml_tensor * srcT = c.view(src, {6, 4}, {src->nb[1], src->nb[0]});
            ggml_tensor * strided_to = cpy(c, srcT, c.tensor(to, {6, 4}));
            ASSERT_EQ(compute(strided_to, GetParam()), GGML_STATUS_SUCCESS);
            std::vector<float> expect(24);
            for (int i1 = 0; i1 < 4; ++i1)
                for (int i0 = 0; i0 < 6; ++i0) expect[i1 * 6 + i0] = -8.0f + i0 * 4 + i1;
            EXPECT_EQ(values(strided_to), expect) << from << "->" << to;

            ggml_tensor * wide = c.tensor(to, {8, 6});
            ggml_tensor * cols = c.view(wide, {4, 6}, {2 * ggml_type_size(to), wide->nb[1]});
            ASSERT_EQ(compute(cpy(c, src, cols), GetParam()), GGML_STATUS_SUCCESS);
            EXPECT_EQ(values(cols), iota(24, -8.0f)) << from << "->" << to;
        }
    }
}

// A destination of another shape that is not contiguous: elements land in row-major order of the
// destination's own extents (counters), for a conversion and for a same-type copy whose rows are
// dense on both sides but of different lengths.
TEST_P(Copy, ReshapingIntoStridedDestination) {
    for (ggml_type to : {GGML_TYPE_F16, GGML_TYPE_F32}) {
        Context c;
        ggml_tensor * wide = c.tensor(to, {5, 3});
        for (int i = 0; i < 15; ++i) ggml_set_f32_1d(wide, i, -1.0f);
        ggml_tensor * dst = c.view(wide, {4, 3}, {ggml_type_size(to), wide->nb[1]});
        ASSERT_EQ(compute(cpy(c, c.f32({6, 2}, iota(12)), dst), GetParam()), GGML_STATUS_SUCCESS);
        EXPECT_EQ(values(dst), iota(12)) << to;
        for (int r = 0; r < 3; ++r) {
            EXPECT_EQ(ggml_get_f32_1d(wide, r * 5 + 4), -1.0f) << to; // the padding column is untouched
        }
    }
    // Rows of equal length but planes of another shape: (4, 6) into (4, 3, 2) with padded planes.
    Context c;
    ggml_tensor * store = c.tensor(GGML_TYPE_F32, {4, 4, 2});
    for (int i = 0; i < 32; ++i) ggml_set_f32_1d(store, i, -1.0f);
    ggml_tensor * planes = c.view(store, {4, 3, 2}, {4, 16, 64});
    ASSERT_EQ(compute(cpy(c, c.f32({4, 6}, iota(24)), planes), GetParam()), GGML_STATUS_SUCCESS);
    EXPECT_EQ(values(planes), iota(24));
    EXPECT_EQ(ggml_get_f32_1d(store, 12), -1.0f); // the padding row of plane 0
}

// Quantise-on-copy writes exactly what the quantiser writes, from F32 rows directly and from F16
// and BF16 rows through the per-thread scratch row.
TEST_P(Copy, QuantiseOnCopyMatchesQuantiser) {
    for (ggml_type qt : {GGML_TYPE_Q8_0, GGML_TYPE_Q4_0}) {
        Context c;
        std::vector<float> v(64 * 5);
        for (size_t i = 0; i < v.size(); ++i) v[i] = sinf(0.1f * i) * 4.0f;
        ggml_tensor * x = c.f32({64, 5}, v);
        ggml_tensor * q = c.tensor(qt, {64, 5});
        ASSERT_EQ(compute(cpy(c, x, q), GetParam()), GGML_STATUS_SUCCESS);
        std::vector<uint8_t> ref(ggml_nbytes(q));
        (qt == GGML_TYPE_Q8_0 ? quantize_row_q8_0 : quantize_row_q4_0)(v.data(), ref.data(), (int64_t) v.size());
        EXPECT_EQ(0, std::memcmp(ref.data(), q->data, ref.size())) << qt;

        ggml_tensor * h = c.tensor(GGML_TYPE_F16, {64, 5});
        ASSERT_EQ(compute(cpy(c, x, h), 1), GGML_STATUS_SUCCESS);
        ggml_tensor * qh = c.tensor(qt, {64, 5});
        ASSERT_EQ(compute(cpy(c, h, qh), GetParam()), GGML_STATUS_SUCCESS);
        std::vector<float> widened(v.size());
        for (size_t i = 0; i < v.size(); ++i) widened[i] = ggml_fp16_to_fp32(((ggml_fp16_t *) h->data)[i]);
        (qt == GGML_TYPE_Q8_0 ? quantize_row_q8_0 : quantize_row_q4_0)(widened.data(), ref.data(), (int64_t) v.size());
        EXPECT_EQ(0, std::memcmp(ref.data(), qh->data, ref.size())) << qt;

        ggml_tensor * b = c.tensor(GGML_TYPE_BF16, {64, 5});
        ASSERT_EQ(compute(cpy(c, x, b), 1), GGML_STATUS_SUCCESS);
        ggml_tensor * qb = c.tensor(qt, {64, 5});
        ASSERT_EQ(compute(cpy(c, b, qb), GetParam()), GGML_STATUS_SUCCESS);
        for (size_t i = 0; i < v.size(); ++i) widened[i] = ggml_bf16_to_fp32(((ggml_bf16_t *) b->data)[i]);
        (qt == GGML_TYPE_Q8_0 ? quantize_row_q8_0 : quantize_row_q4_0)(widened.data(), ref.data(), (int64_t) v.size());
        EXPECT_EQ(0, std::memcmp(ref.data(), qb->data, ref.size())) << qt << " from bf16";
    }
}

// Same-type copies of blocks: contiguous (one memcpy per thread), between row-strided views, and
// from row-strided rows into a dense tensor of another shape.
TEST_P(Copy, SameTypeBlockCopies) {
    Context c;
    ggml_tensor * a = c.tensor(GGML_TYPE_Q8_0, {128});
    for (size_t i = 0; i < ggml_nbytes(a); ++i) ((uint8_t *) a->data)[i] = (uint8_t) (i * 7 + 1);
    ggml_tensor * b = c.tensor(GGML_TYPE_Q8_0, {128});
    ASSERT_EQ(compute(cpy(c, a, b), GetParam()), GGML_STATUS_SUCCESS);
    EXPECT_EQ(ggml_nbytes(b), 4u * 34);
    EXPECT_EQ(0, std::memcmp(a->data, b->data, ggml_nbytes(a)));

    // Rows of 64 values (2 blocks, 68 bytes) taken from every other row of a wider tensor.
    ggml_tensor * wide = c.tensor(GGML_TYPE_Q8_0, {64, 6});
    for (size_t i = 0; i < ggml_nbytes(wide); ++i) ((uint8_t *) wide->data)[i] = (uint8_t) (i * 13 + 5);
    ggml_tensor * rows = c.view(wide, {64, 3}, {34, 2 * wide->nb[1]});
    ggml_tensor * out_wide = c.tensor(GGML_TYPE_Q8_0, {64, 6});
    memset(out_wide->data, 0, ggml_nbytes(out_wide));
    ggml_tensor * out_rows = c.view(out_wide, {64, 3}, {34, 2 * out_wide->nb[1]}, out_wide->nb[1]);
    ASSERT_EQ(compute(cpy(c, rows, out_rows), GetParam()), GGML_STATUS_SUCCESS);
    for (int r = 0; r < 3; ++r) {
        EXPECT_EQ(0, std::memcmp((char *) wide->data + 2 * r * 68, (char *) out_wide->data + (2 * r + 1) * 68, 68)) << r;
    }

    // The same rows into a dense tensor of another shape: one after the other.
    ggml_tensor * flat = c.tensor(GGML_TYPE_Q8_0, {192});
    memset(flat->data, 0, ggml_nbytes(flat));
    ASSERT_EQ(compute(cpy(c, rows, flat), GetParam()), GGML_STATUS_SUCCESS);
    for (int r = 0; r < 3; ++r) {
        EXPECT_EQ(0, std::memcmp((char *) wide->data + 2 * r * 68, (char *) flat->data + r * 68, 68)) << r;
    }
}

TEST(CopyDeath, Refusals) {
    Context c;
    ggml_tensor * h = c.tensor(GGML_TYPE_F16, {4, 2});
    ggml_tensor * wide = c.tensor(GGML_TYPE_BF16, {8, 2});
    ggml_tensor * cols = c.view(wide, {4, 2}, {4, wide->nb[1]});
    EXPECT_DEATH(compute(cpy(c, h, cols), 1), "no CPU kernel for CPY\\(f16, bf16\\) -> bf16");
    ggml_tensor * q = c.tensor(GGML_TYPE_Q4_0, {32});
    EXPECT_DEATH(compute(cpy(c, q, c.tensor(GGML_TYPE_F32, {32})), 1), "no CPU kernel for CPY\\(q4_0, f32\\) -> f32");
    EXPECT_DEATH(compute(cpy(c, c.tensor(GGML_TYPE_F32, {4}), c.tensor(GGML_TYPE_F32, {5})), 1),
                 "ggml_nelements\\(dst\\) == ggml_nelements\\(src0\\)");
    // Rows of 48 values are not whole blocks of 32: refused rather than dropping the tail.
    EXPECT_DEATH(compute(cpy(c, c.tensor(GGML_TYPE_F32, {48, 2}), c.tensor(GGML_TYPE_Q8_0, {96})), 1),
                 "ggml_blck_size");
    // A float source into an integer type has no conversion.
    EXPECT_DEATH(compute(cpy(c, c.tensor(GGML_TYPE_F32, {4}), c.tensor(GGML_TYPE_I32, {4})), 1),
                 "no CPU kernel for CPY\\(f32, i32\\) -> i32");
}

INSTANTIATE_TEST_SUITE_P(Threads, Copy, ::testing::ValuesIn(thread_counts()), test_names::param_name);

// Tokens' values into a transposed cache: the source is the transpose of a (values, tokens,
// planes) tensor, the destination columns pos .. pos + tokens - 1 of a (cells, values, planes)
// cache. Every cell is compared byte for byte with the scalar conversion of its own element, the
// other cells with what they held.
struct transposed_case {
    const char * name;
    ggml_type from, to;
    int64_t tokens, n_values, planes, pos;
};
TEST_ROW_NAME(transposed_case, name)

const transposed_case k_transposed_cases[] = {
    {"f32_f16_one_token", GGML_TYPE_F32, GGML_TYPE_F16, 1, 300, 1, 5},
    {"f32_f16_tokens", GGML_TYPE_F32, GGML_TYPE_F16, 5, 37, 1, 9},
    {"f32_f16_planes", GGML_TYPE_F32, GGML_TYPE_F16, 3, 20, 2, 1},
    // Eight units and more go through tiles of rows x units: whole and partial tiles, blocks of
    // eight units and the units after them, rows after the last group of eight.
    {"f32_f16_eight_tokens", GGML_TYPE_F32, GGML_TYPE_F16, 8, 24, 1, 0},
    {"f32_f16_batch", GGML_TYPE_F32, GGML_TYPE_F16, 32, 100, 1, 3},
    {"f32_f16_batch_tail", GGML_TYPE_F32, GGML_TYPE_F16, 13, 70, 2, 1},
    {"f32_f16_wide_batch", GGML_TYPE_F32, GGML_TYPE_F16, 300, 150, 2, 7},
    {"f32_bf16_batch", GGML_TYPE_F32, GGML_TYPE_BF16, 40, 90, 1, 2},
    {"f32_bf16_wide_batch", GGML_TYPE_F32, GGML_TYPE_BF16, 130, 72, 2, 4},
    {"f32_f32_batch", GGML_TYPE_F32, GGML_TYPE_F32, 40, 90, 1, 2},
    {"f32_f32_wide_batch", GGML_TYPE_F32, GGML_TYPE_F32, 150, 70, 2, 5},
    {"f32_f32", GGML_TYPE_F32, GGML_TYPE_F32, 1, 45, 1, 3},
    {"f16_f16", GGML_TYPE_F16, GGML_TYPE_F16, 4, 29, 1, 2},
    {"f16_f32", GGML_TYPE_F16, GGML_TYPE_F32, 2, 17, 1, 0},
    {"bf16_f32", GGML_TYPE_BF16, GGML_TYPE_F32, 1, 33, 1, 7},
    {"bf16_f16", GGML_TYPE_BF16, GGML_TYPE_F16, 2, 19, 2, 4},
    {"f32_bf16", GGML_TYPE_F32, GGML_TYPE_BF16, 3, 26, 1, 6},
};

class TransposedCache : public ::testing::TestWithParam<std::tuple<transposed_case, int>> {};

// Element i of a float, half or bfloat16 buffer, converted to `to` as one scalar; its bytes in out.
void scalar_convert(ggml_type from, const char * src, ggml_type to, char * out) {
    if (from == to) {
        memcpy(out, src, ggml_type_size(to));
        return;
    }
    float f;
    if (from == GGML_TYPE_F32) {
        memcpy(&f, src, sizeof(f));
    } else if (from == GGML_TYPE_F16) {
        f = ggml_fp16_to_fp32(*(const ggml_fp16_t *) src);
    } else {
        f = ggml_bf16_to_fp32(*(const ggml_bf16_t *) src);
    }
    if (to == GGML_TYPE_F32) {
        memcpy(out, &f, sizeof(f));
    } else if (to == GGML_TYPE_F16) {
        const ggml_fp16_t h = ggml_fp32_to_fp16(f);
        memcpy(out, &h, sizeof(h));
    } else {
        const ggml_bf16_t h = ggml_fp32_to_bf16(f);
        memcpy(out, &h, sizeof(h));
    }
}

TEST_P(TransposedCache, EveryValueOnItsOwnRow) {
    const transposed_case & k = std::get<0>(GetParam());
    const int64_t n_ctx = std::max<int64_t>(48, k.pos + k.tokens + 3);
    Context c;
    // Values that round in half precision, with an overflow, a subnormal, a signed zero, float
    // subnormals, an infinity, NaNs, and two ties halfway between bfloat16 neighbours (one rounds
    // down to even, one up).
    std::vector<float> v(k.n_values * k.tokens * k.planes);
    for (size_t i = 0; i < v.size(); ++i) v[i] = sinf(0.37f * (float) i + 0.1f) * 3.0f;
    v[1] = 70000.0f, v[2] = 3e-6f, v[3] = -0.0f, v[v.size() - 1] = NAN;
    v[4] = 1e-40f, v[5] = -1e-39f, v[6] = -INFINITY, v[7] = -NAN;
    const uint32_t ties[2] = {0x3f808000u, 0xc0418000u};
    memcpy(&v[8], ties, sizeof(ties));
    ggml_tensor * src32 = c.f32({k.n_values, k.tokens, k.planes}, v);
    ggml_tensor * src = src32;
    if (k.from != GGML_TYPE_F32) {
        src = cpy(c, src32, c.tensor(k.from, {k.n_values, k.tokens, k.planes}));
        ASSERT_EQ(compute(src, 1), GGML_STATUS_SUCCESS);
    }
    ggml_tensor * cache = c.tensor(k.to, {n_ctx, k.n_values, k.planes});
    for (size_t i = 0; i < ggml_nbytes(cache); ++i) ((uint8_t *) cache->data)[i] = (uint8_t) (i * 29 + 3);
    std::vector<char> expect((char *) cache->data, (char *) cache->data + ggml_nbytes(cache));
    const size_t fs = ggml_type_size(k.from), ts = ggml_type_size(k.to);
    for (int64_t p = 0; p < k.planes; ++p) {
        for (int64_t r = 0; r < k.n_values; ++r) {
            for (int64_t u = 0; u < k.tokens; ++u) {
                scalar_convert(k.from, (const char *) src->data + r * fs + u * src->nb[1] + p * src->nb[2], k.to,
                               expect.data() + (k.pos + u) * ts + r * cache->nb[1] + p * cache->nb[2]);
            }
        }
    }
    ggml_tensor * transposed = c.view(src, {k.tokens, k.n_values, k.planes}, {src->nb[1], fs, src->nb[2]});
    ggml_tensor * columns = c.view(cache, {k.tokens, k.n_values, k.planes}, {ts, cache->nb[1], cache->nb[2]}, k.pos * ts);
    ASSERT_EQ(compute(cpy(c, transposed, columns), std::get<1>(GetParam())), GGML_STATUS_SUCCESS);
    for (size_t i = 0; i < expect.size(); i += ts) {
        ASSERT_EQ(0, memcmp(expect.data() + i, (char *) cache->data + i, ts))
            << "plane " << i / cache->nb[2] << " row " << i % cache->nb[2] / cache->nb[1] << " cell "
            << i % cache->nb[1] / ts;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TransposedCache,
                         ::testing::Combine(::testing::ValuesIn(k_transposed_cases), ::testing::ValuesIn(thread_counts())),
                         test_names::param_name);

// CONT of a permuted tensor (two axes swapped) into a dense one, every same-type and converting
// pair the transposing copy serves, odd extents, over every thread split: each destination element
// is compared byte for byte with the scalar conversion of the source element it stands for.
struct permute_case {
    const char * name;
    ggml_type from, to;
    int a, b; // the swapped axes
    int64_t ne[4];
};
TEST_ROW_NAME(permute_case, name)

const permute_case k_permute_cases[] = {
    // The product of a convolution, [channels, pixels] into [pixels, channels]: whole and partial
    // tiles, blocks of eight and the units and rows after them.
    {"f32_axes01_tiles", GGML_TYPE_F32, GGML_TYPE_F32, 0, 1, {72, 300, 2, 1}},
    {"f32_axes01_odd", GGML_TYPE_F32, GGML_TYPE_F32, 0, 1, {13, 19, 3, 1}},
    {"f32_axes01_few_units", GGML_TYPE_F32, GGML_TYPE_F32, 0, 1, {9, 5, 1, 1}},
    {"f32_axes02", GGML_TYPE_F32, GGML_TYPE_F32, 0, 2, {11, 3, 17, 1}},
    {"f32_axes03", GGML_TYPE_F32, GGML_TYPE_F32, 0, 3, {10, 2, 1, 9}},
    {"f32_axes12", GGML_TYPE_F32, GGML_TYPE_F32, 1, 2, {7, 13, 5, 2}},
    {"f32_axes13", GGML_TYPE_F32, GGML_TYPE_F32, 1, 3, {5, 6, 2, 7}},
    {"f32_axes23", GGML_TYPE_F32, GGML_TYPE_F32, 2, 3, {3, 4, 5, 6}},
    {"f16_axes01", GGML_TYPE_F16, GGML_TYPE_F16, 0, 1, {40, 67, 2, 1}},
    {"f32_f16_axes01", GGML_TYPE_F32, GGML_TYPE_F16, 0, 1, {70, 130, 1, 1}},
    {"f32_bf16_axes01", GGML_TYPE_F32, GGML_TYPE_BF16, 0, 1, {33, 90, 2, 1}},
    {"f16_f32_axes01", GGML_TYPE_F16, GGML_TYPE_F32, 0, 1, {29, 45, 1, 1}},
    {"bf16_f32_axes01", GGML_TYPE_BF16, GGML_TYPE_F32, 0, 1, {17, 31, 2, 1}},
    {"bf16_f16_axes01", GGML_TYPE_BF16, GGML_TYPE_F16, 0, 1, {21, 26, 1, 1}},
    {"f32_f16_axes12", GGML_TYPE_F32, GGML_TYPE_F16, 1, 2, {9, 11, 4, 1}},
};

class PermutedCont : public ::testing::TestWithParam<std::tuple<permute_case, int>> {};

TEST_P(PermutedCont, EveryElementFromItsSource) {
    const permute_case & k = std::get<0>(GetParam());
    const std::vector<int64_t> ne(k.ne, k.ne + 4);
    Context c;
    std::vector<float> v(ne[0] * ne[1] * ne[2] * ne[3]);
    for (size_t i = 0; i < v.size(); ++i) v[i] = cosf(0.41f * (float) i) * 7.0f;
    v[1] = 70000.0f, v[2] = -0.0f, v[3] = NAN, v[v.size() - 1] = -INFINITY;
    ggml_tensor * src = c.f32(ne, v);
    if (k.from != GGML_TYPE_F32) {
        src = cpy(c, src, c.tensor(k.from, ne));
        ASSERT_EQ(compute(src, 1), GGML_STATUS_SUCCESS);
    }
    std::vector<int64_t> pne = ne;
    std::vector<size_t> pnb(src->nb, src->nb + 4);
    std::swap(pne[k.a], pne[k.b]);
    std::swap(pnb[k.a], pnb[k.b]);
    ggml_tensor * permuted = c.view(src, pne, pnb);
    ggml_tensor * y = k.from == k.to ? cont(c, permuted) : cpy(c, permuted, c.tensor(k.to, pne));
    ASSERT_EQ(compute(y, std::get<1>(GetParam())), GGML_STATUS_SUCCESS);
    const size_t ts = ggml_type_size(k.to);
    std::vector<char> expect(ts);
    int64_t i = 0;
    for (int64_t i3 = 0; i3 < pne[3]; ++i3) {
        for (int64_t i2 = 0; i2 < pne[2]; ++i2) {
            for (int64_t i1 = 0; i1 < pne[1]; ++i1) {
                for (int64_t i0 = 0; i0 < pne[0]; ++i0, ++i) {
                    scalar_convert(k.from, (const char *) src->data + i0 * pnb[0] + i1 * pnb[1] + i2 * pnb[2] + i3 * pnb[3],
                                   k.to, expect.data());
                    ASSERT_EQ(0, memcmp(expect.data(), (const char *) y->data + i * ts, ts))
                        << "element (" << i0 << ", " << i1 << ", " << i2 << ", " << i3 << ")";
                }
            }
        }
    }
}

// A square tensor copied from its own transpose on one thread: the destination is written in
// order, each element read from the source as the copy has left it by then.
TEST(PermutedContInPlace, ReadsTheSourceAsTheWalkLeavesIt) {
    const int64_t n = 24;
    Context c;
    std::vector<float> v = iota((int) (n * n));
    ggml_tensor * a = c.f32({n, n}, v);
    ggml_tensor * t = c.view(a, {n, n}, {a->nb[1], sizeof(float)});
    ASSERT_EQ(compute(cpy(c, t, a), 1), GGML_STATUS_SUCCESS);
    for (int64_t i1 = 0; i1 < n; ++i1) {
        for (int64_t i0 = 0; i0 < n; ++i0) v[i1 * n + i0] = v[i0 * n + i1];
    }
    EXPECT_EQ(values(a), v);
}

INSTANTIATE_TEST_SUITE_P(Cases, PermutedCont,
                         ::testing::Combine(::testing::ValuesIn(k_permute_cases), ::testing::Values(1, 2, 3)),
                         test_names::param_name);

} // namespace
