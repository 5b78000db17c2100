// The copy kernels' converters, block quantisers and index arithmetic, and row gathering, run on
// the host over the threads their launchers start. The quantisers must give the CPU reference
// quantiser's scale bit for bit; a code may differ by one where the device's fused multiply-add
// rounds a product the other way.
#include "cpy.cuh"
#include "getrows.cuh"
#include "cpu-reference.h"
#include "quant_blocks_helpers.h"
#include "test-names.h"

#include "ggml-quants.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

struct quantiser_case {
    ggml_type type;
    void (*device)(const char *, char *);
};
inline void PrintTo(const quantiser_case & c, std::ostream * os) {
    PrintTo(c.type, os);
}

class CopyQuantiser : public testing::TestWithParam<quantiser_case> {};

// Codes are compared through the CPU's dequantisation: equal values, or one step apart.
TEST_P(CopyQuantiser, MatchesTheCpuReference) {
    const quantiser_case & c = GetParam();
    const size_t size = ggml_type_size(c.type);
    const int n_blocks = 64;
    std::mt19937 rng(23 + (int) c.type);
    std::vector<float> x = random_floats(32 * n_blocks, rng);
    std::vector<uint8_t> dev(size * n_blocks), cpu(size * n_blocks);
    for (int b = 0; b < n_blocks; ++b) {
        c.device((const char *) (x.data() + 32 * b), (char *) dev.data() + size * b);
    }
    cpu_library_ready();
    ggml_internal_get_type_traits(c.type).from_float_reference(x.data(), cpu.data(), 32 * n_blocks);
    const std::vector<float> yd = dequantize_cpu(c.type, dev.data(), 32 * n_blocks);
    const std::vector<float> yc = dequantize_cpu(c.type, cpu.data(), 32 * n_blocks);
    int off_by_one = 0;
    for (int b = 0; b < n_blocks; ++b) {
        ggml_fp16_t dd, dc;
        memcpy(&dd, dev.data() + size * b, 2);
        memcpy(&dc, cpu.data() + size * b, 2);
        ASSERT_EQ(dd, dc) << "scale of block " << b;
        const float step = std::fabs(ggml_cuda_fp16_to_fp32(dd));
        for (int i = 32 * b; i < 32 * b + 32; ++i) {
            if (yd[i] != yc[i]) {
                ASSERT_NEAR(yd[i], yc[i], step * 1.001f) << "value " << i;
                ++off_by_one;
            }
        }
    }
    EXPECT_LE(off_by_one, 32 * n_blocks / 100);
}

const quantiser_case k_quantisers[] = {
    {GGML_TYPE_Q8_0, cpy_blck_f32_q8_0}, {GGML_TYPE_Q4_0, cpy_blck_f32_q4_0}, {GGML_TYPE_Q4_1, cpy_blck_f32_q4_1},
    {GGML_TYPE_Q5_0, cpy_blck_f32_q5_0}, {GGML_TYPE_Q5_1, cpy_blck_f32_q5_1},
};
INSTANTIATE_TEST_SUITE_P(Formats, CopyQuantiser, testing::ValuesIn(k_quantisers), test_names::param_name);

TEST(CopyQuantiser, Q4_0FirstOfEqualMagnitudesSetsTheScale) {
    float x[32] = {};
    x[3] = -8.0f;
    x[20] = 8.0f;
    block_q4_0 b;
    cpy_blck_f32_q4_0((const char *) x, (char *) &b);
    EXPECT_EQ(ggml_cuda_fp16_to_fp32(b.d), 1.0f);
    EXPECT_EQ(b.qs[3] & 0xF, 0);   // -8 -> code 0
    EXPECT_EQ(b.qs[4] >> 4, 15);   // +8 -> 16, clamped to 15
    EXPECT_EQ(b.qs[0] & 0xF, 8);   // 0 -> 8
}

TEST(CopyQuantiser, ConstantAndZeroBlocks) {
    float c[32], z[32] = {};
    for (float & v : c) {
        v = 0.75f;
    }
    block_q5_1 q5;
    cpy_blck_f32_q5_1((const char *) c, (char *) &q5);
    EXPECT_EQ(ggml_cuda_fp16_to_fp32(q5.d), 0.0f);
    EXPECT_EQ(ggml_cuda_fp16_to_fp32(q5.m), 0.75f);
    for (uint8_t q : q5.qs) {
        EXPECT_EQ(q, 0);
    }
    block_q8_0 q8;
    cpy_blck_f32_q8_0((const char *) z, (char *) &q8);
    EXPECT_EQ(ggml_cuda_fp16_to_fp32(q8.d), 0.0f);
    for (int8_t q : q8.qs) {
        EXPECT_EQ(q, 0);
    }
    block_iq4_nl nl;
    cpy_blck_f32_iq4_nl((const char *) z, (char *) &nl);
    EXPECT_EQ(ggml_cuda_fp16_to_fp32(nl.d), 0.0f);
}

TEST(CopyQuantiser, Iq4NlIndicesAndRefittedScale) {
    std::mt19937 rng(29);
    std::vector<float> x = random_floats(32 * 32, rng);
    double err = 0.0, sq = 0.0;
    for (int b = 0; b < 32; ++b) {
        const float * xb = x.data() + 32 * b;
        block_iq4_nl y;
        cpy_blck_f32_iq4_nl((const char *) xb, (char *) &y);
        const std::vector<float> r = dequantize_cpu(GGML_TYPE_IQ4_NL, &y, 32);
        int first = 0;
        for (int j = 1; j < 32; ++j) {
            if (std::fabs(xb[j]) > std::fabs(xb[first])) {
                first = j;
            }
        }
        const int code = first < 16 ? (y.qs[first] & 0xF) : (y.qs[first - 16] >> 4);
        EXPECT_EQ(code, 0) << "block " << b << ": the largest magnitude scales to the first level";
        for (int j = 0; j < 32; ++j) {
            err += (r[j] - xb[j]) * (r[j] - xb[j]);
            sq += xb[j] * xb[j];
        }
    }
    EXPECT_LT(std::sqrt(err / sq), 0.1);
    EXPECT_EQ(cpy_best_index_iq4nl(200.0f), 15);
    EXPECT_EQ(cpy_best_index_iq4nl(-200.0f), 0);
    EXPECT_EQ(cpy_best_index_iq4nl(7.0f), 9);  // levels 1 and 13: 7 is the middle, the tie goes up
    EXPECT_EQ(cpy_best_index_iq4nl(6.9f), 8);
}

// A transposed 3 x 5 F32 view copied into a packed F16 tensor: element i of the view in row-major
// order lands at element i of the destination.
TEST(CopyElements, TransposedViewBecomesRowMajor) {
    const int rows = 3, cols = 5; // the source matrix: cols values per row
    float src[rows * cols];
    for (int i = 0; i < rows * cols; ++i) {
        src[i] = (float) i;
    }
    // The view: ne = (rows, cols), nb0 = one row of the source, nb1 = one value.
    cpy_args a = {rows * cols, rows, cols, 1, 4 * cols, 4, 4 * rows * cols, 4 * rows * cols,
                  rows, cols, 1, 2, 2 * rows, 2 * rows * cols, 2 * rows * cols};
    ggml_fp16_t dst[rows * cols];
    for (int64_t i = 0; i < a.ne; ++i) {
        int64_t so, d;
        cpy_offsets(i, a, so, d);
        cpy_1_f32_f16((const char *) src + so, (char *) dst + d);
    }
    for (int c = 0; c < cols; ++c) {
        for (int r = 0; r < rows; ++r) {
            EXPECT_EQ(ggml_cuda_fp16_to_fp32(dst[c * rows + r]), src[r * cols + c]);
        }
    }
}

TEST(CopyElements, ConvertersRoundAndKeepBits) {
    // 1 + 2^-11 lies halfway between two halves: the even one (1.0) is kept.
    const float half_way = 1.0f + std::ldexp(1.0f, -11);
    ggml_fp16_t h;
    cpy_1_f32_f16((const char *) &half_way, (char *) &h);
    EXPECT_EQ(h, 0x3C00);
    const ggml_fp16_t nan_payload = 0x7E5A;
    cpy_1_f16_f16((const char *) &nan_payload, (char *) &h);
    EXPECT_EQ(h, nan_payload);
    float f;
    cpy_1_f16_f32((const char *) &nan_payload, (char *) &f);
    EXPECT_TRUE(std::isnan(f));
    const float big = 1e6f;
    cpy_1_f32_f16((const char *) &big, (char *) &h);
    EXPECT_EQ(h, 0x7C00);
}

// 64 floats of a packed row into Q8_0: two threads, each one block 34 bytes apart.
TEST(CopyBlocks, EachThreadWritesOneBlock) {
    cpy_args a = {64, 64, 1, 1, 4, 256, 256, 256, 64, 1, 1, 34, 68, 68, 68};
    std::mt19937 rng(31);
    std::vector<float> x = random_floats(64, rng);
    std::vector<uint8_t> y(68, 0xEE);
    for (int t = 0; 32 * t < a.ne; ++t) {
        int so, d;
        cpy_block_offsets(32 * t, a, so, d);
        EXPECT_EQ(so, 128 * t);
        EXPECT_EQ(d, 34 * t);
        cpy_blck_f32_q8_0((const char *) x.data() + so, (char *) y.data() + d);
    }
    const std::vector<float> r = dequantize_cpu(GGML_TYPE_Q8_0, y.data(), 64);
    for (int i = 0; i < 64; ++i) {
        EXPECT_NEAR(r[i], x[i], 0.02f);
    }
}

// ---- copies between layouts ----

// The launcher's arguments for a copy of src into dst (extents of dims 0 to 2, all byte strides).
cpy_args cpy_args_of(const ggml_tensor * src, const ggml_tensor * dst) {
    return {(int) ggml_nelements(src),
            (int) src->ne[0], (int) src->ne[1], (int) src->ne[2],
            (int) src->nb[0], (int) src->nb[1], (int) src->nb[2], (int) src->nb[3],
            (int) dst->ne[0], (int) dst->ne[1], (int) dst->ne[2],
            (int) dst->nb[0], (int) dst->nb[1], (int) dst->nb[2], (int) dst->nb[3]};
}

// Every thread of the copy's launch on the host: one per element, or one per block of 32 values.
void replay_copy(const ggml_tensor * src, ggml_tensor * dst) {
    const cpy_args a = cpy_args_of(src, dst);
    const char * x = (const char *) src->data;
    char * y = (char *) dst->data;
    if (ggml_is_quantized(dst->type)) {
        ASSERT_EQ(a.ne % 32, 0);
        for (int i = 0; i < a.ne; i += 32) {
            int so, d;
            cpy_block_offsets(i, a, so, d);
            switch (dst->type) {
                case GGML_TYPE_Q8_0: cpy_blck_f32_q8_0(x + so, y + d); break;
                case GGML_TYPE_Q4_0: cpy_blck_f32_q4_0(x + so, y + d); break;
                default: FAIL() << "no quantiser in this test";
            }
        }
        return;
    }
    for (int64_t i = 0; i < a.ne; ++i) {
        int64_t so, d;
        cpy_offsets(i, a, so, d);
        if (src->type == GGML_TYPE_F32) {
            dst->type == GGML_TYPE_F32 ? cpy_1_f32_f32(x + so, y + d) : cpy_1_f32_f16(x + so, y + d);
        } else {
            dst->type == GGML_TYPE_F32 ? cpy_1_f16_f32(x + so, y + d) : cpy_1_f16_f16(x + so, y + d);
        }
    }
}

// A copy node and the tensor whose storage it writes (the destination or the tensor it views).
struct copy_graph {
    ggml_tensor * node;
    ggml_tensor * storage;
};

struct copy_layout_case {
    const char * name;
    copy_graph (*build)(ggml_context *);
};
TEST_ROW_NAME(copy_layout_case, name)

class CopyLayouts : public testing::TestWithParam<copy_layout_case> {};

// The graph built twice, computed by the CPU and by the replayed launch: the storage the copy
// writes, gaps between the destination's rows included, must agree (quantised blocks up to one
// step of a code, where the fused multiply-add rounds the other way).
TEST_P(CopyLayouts, MatchCpu) {
    cpu_reference::Context cpu, dev;
    const copy_graph want = GetParam().build(cpu);
    const copy_graph got = GetParam().build(dev);
    cpu.compute(want.node);
    const bool is_cpy = got.node->op == GGML_OP_CPY;
    replay_copy(got.node->src[0], is_cpy ? got.node->src[1] : got.node);
    const ggml_type type = want.storage->type;
    const size_t bytes = ggml_nbytes(want.storage);
    if (!ggml_is_quantized(type)) {
        EXPECT_EQ(memcmp(want.storage->data, got.storage->data, bytes), 0);
    } else {
        const int64_t n = ggml_nelements(want.storage);
        const std::vector<float> w = dequantize_cpu(type, want.storage->data, n);
        const std::vector<float> g = dequantize_cpu(type, got.storage->data, n);
        const size_t bsize = ggml_type_size(type);
        for (int64_t i = 0; i < n; ++i) {
            ggml_fp16_t d;
            memcpy(&d, (const char *) want.storage->data + (i / 32) * bsize, 2);
            ASSERT_NEAR(g[i], w[i], std::fabs(ggml_cuda_fp16_to_fp32(d)) * 1.001f) << "value " << i;
        }
    }
}

// A permuted source (dims 1 and 2 swapped) into a half view whose rows sit inside wider rows.
copy_graph permuted_into_half_view(ggml_context * ctx) {
    ggml_tensor * src = ggml_permute(ctx, cpu_reference::numbered(ctx, GGML_TYPE_F32, {5, 3, 4, 2}), 0, 2, 1, 3);
    ggml_tensor * base = cpu_reference::numbered(ctx, GGML_TYPE_F16, {9, 4, 3, 2});
    ggml_tensor * dst = ggml_view_4d(ctx, base, 5, 4, 3, 2, base->nb[1], base->nb[2], base->nb[3], 2 * sizeof(ggml_fp16_t));
    return {ggml_cpy(ctx, src, dst), base};
}

// A transposed half matrix made contiguous, and one copied into single precision.
copy_graph transposed_half_cont(ggml_context * ctx) {
    ggml_tensor * node = ggml_cont(ctx, ggml_transpose(ctx, cpu_reference::numbered(ctx, GGML_TYPE_F16, {7, 5})));
    return {node, node};
}

copy_graph transposed_half_to_f32(ggml_context * ctx) {
    ggml_tensor * src = ggml_transpose(ctx, cpu_reference::numbered(ctx, GGML_TYPE_F16, {7, 5}));
    ggml_tensor * dst = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 5, 7);
    return {ggml_cpy(ctx, src, dst), dst};
}

// Four dimensions in reverse order, into a reshaped destination of other extents.
copy_graph reversed_dims_reshaped(ggml_context * ctx) {
    ggml_tensor * src = ggml_permute(ctx, cpu_reference::numbered(ctx, GGML_TYPE_F32, {2, 3, 4, 5}), 3, 2, 1, 0);
    ggml_tensor * dst = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 12, 10);
    return {ggml_cpy(ctx, src, dst), dst};
}

// Rows of 64 floats with gaps between them into Q8_0 (the CPU quantises into packed rows only).
copy_graph gapped_rows_into_q8_0(ggml_context * ctx) {
    ggml_tensor * wide = cpu_reference::numbered(ctx, GGML_TYPE_F32, {96, 3, 2});
    ggml_tensor * src = ggml_view_3d(ctx, wide, 64, 3, 2, wide->nb[1], wide->nb[2], 8 * sizeof(float));
    ggml_tensor * dst = ggml_new_tensor_3d(ctx, GGML_TYPE_Q8_0, 64, 3, 2);
    return {ggml_cpy(ctx, src, dst), dst};
}

// Planes swapped with rows, rows of 32 floats: every block still reads one source row.
copy_graph permuted_rows_into_q4_0(ggml_context * ctx) {
    ggml_tensor * src = ggml_permute(ctx, cpu_reference::numbered(ctx, GGML_TYPE_F32, {32, 3, 4}), 0, 2, 1, 3);
    ggml_tensor * dst = ggml_new_tensor_3d(ctx, GGML_TYPE_Q4_0, 32, 4, 3);
    return {ggml_cpy(ctx, src, dst), dst};
}

const copy_layout_case k_copy_layouts[] = {
    {"permuted_into_half_view", permuted_into_half_view},
    {"transposed_half_cont", transposed_half_cont},
    {"transposed_half_to_f32", transposed_half_to_f32},
    {"reversed_dims_reshaped", reversed_dims_reshaped},
    {"gapped_rows_into_q8_0", gapped_rows_into_q8_0},
    {"permuted_rows_into_q4_0", permuted_rows_into_q4_0},
};
INSTANTIATE_TEST_SUITE_P(Layouts, CopyLayouts, testing::ValuesIn(k_copy_layouts), test_names::param_name);

// ---- row gathering ----

struct get_rows_case {
    const char * name;
    ggml_type    type;
    int64_t      ne00;
};
TEST_ROW_NAME(get_rows_case, name)

class GetRows : public testing::TestWithParam<get_rows_case> {};

// src1 of shape (5, 3, 2) picks rows of the matrices (i11, i12) of a src0 with ne02 = 3, ne03 = 2;
// one index is out of range and gives a row of zeros.
TEST_P(GetRows, GathersTheIndexedRowsOfEachMatrix) {
    const get_rows_case & c = GetParam();
    const int64_t ne01 = 4, ne02 = 3, ne03 = 2, ne10 = 5, ne11 = 3, ne12 = 2;
    const int64_t qk = ggml_blck_size(c.type);
    const size_t row_bytes = ggml_row_size(c.type, c.ne00);
    std::mt19937 rng(37);
    std::vector<uint8_t> src0;
    if (c.type == GGML_TYPE_F32 || c.type == GGML_TYPE_F16) {
        const std::vector<float> v = random_floats(c.ne00 * ne01 * ne02 * ne03, rng);
        src0.resize(row_bytes * ne01 * ne02 * ne03);
        for (size_t i = 0; i < v.size(); ++i) {
            if (c.type == GGML_TYPE_F32) {
                memcpy(src0.data() + 4 * i, &v[i], 4);
            } else {
                const ggml_fp16_t h = ggml_cuda_fp32_to_fp16(v[i]);
                memcpy(src0.data() + 2 * i, &h, 2);
            }
        }
    } else {
        src0 = random_blocks(c.type, c.ne00 / qk * ne01 * ne02 * ne03, rng);
    }
    std::vector<int32_t> src1(ne10 * ne11 * ne12);
    for (auto & i : src1) {
        i = (int32_t) (rng() % ne01);
    }
    src1[7] = (int32_t) ne01; // out of range

    const get_rows_args a = {c.ne00, ne01, ne12,
                             (uint64_t) c.ne00, (uint64_t) (c.ne00 * ne10), (uint64_t) (c.ne00 * ne10 * ne11),
                             row_bytes, row_bytes * ne01, row_bytes * ne01 * ne02,
                             1, (uint64_t) ne10, (uint64_t) (ne10 * ne11)};
    std::vector<float> dst(c.ne00 * ne10 * ne11 * ne12, std::numeric_limits<float>::quiet_NaN());
    const bool is_float = c.type == GGML_TYPE_F32 || c.type == GGML_TYPE_F16;
    const int64_t per_block = is_float ? 256 : 512;
    const int64_t grid_x = (c.ne00 + per_block - 1) / per_block;
    for (int64_t bx = 0; bx < grid_x; ++bx) {
        for (int64_t i10 = 0; i10 < ne10; ++i10) {
            for (int64_t z = 0; z < ne11 * ne12; ++z) {
                for (int t = 0; t < 256; ++t) {
                    const int64_t i = bx * 256 + t;
                    switch (c.type) {
                        case GGML_TYPE_F32: get_rows_float_thread<float>(src0.data(), src1.data(), dst.data(), a, i, i10, z); break;
                        case GGML_TYPE_F16: get_rows_float_thread<half>(src0.data(), src1.data(), dst.data(), a, i, i10, z); break;
                        case GGML_TYPE_Q4_0: get_rows_block_thread<QK4_0, 2, dequantize_q4_0>(src0.data(), src1.data(), dst.data(), a, 2 * i, i10, z); break;
                        case GGML_TYPE_Q5_1: get_rows_block_thread<QK5_1, 2, dequantize_q5_1>(src0.data(), src1.data(), dst.data(), a, 2 * i, i10, z); break;
                        case GGML_TYPE_Q8_0: get_rows_block_thread<QK8_0, 1, dequantize_q8_0>(src0.data(), src1.data(), dst.data(), a, 2 * i, i10, z); break;
                        default: FAIL();
                    }
                }
            }
        }
    }
    for (int64_t i12 = 0; i12 < ne12; ++i12) {
        for (int64_t i11 = 0; i11 < ne11; ++i11) {
            for (int64_t i10 = 0; i10 < ne10; ++i10) {
                const int32_t r = src1[i10 + ne10 * (i11 + ne11 * i12)];
                const float * out = dst.data() + c.ne00 * (i10 + ne10 * (i11 + ne11 * i12));
                if (r >= ne01) {
                    for (int64_t j = 0; j < c.ne00; ++j) {
                        ASSERT_EQ(out[j], 0.0f);
                    }
                    continue;
                }
                const uint8_t * row = src0.data() + row_bytes * (r + ne01 * (i11 + ne02 * i12));
                const std::vector<float> ref = dequantize_cpu(c.type, row, c.ne00);
                for (int64_t j = 0; j < c.ne00; ++j) {
                    ASSERT_NEAR(out[j], ref[j], 1e-6f * std::fabs(ref[j])) << "row (" << i10 << ", " << i11 << ", " << i12 << ") value " << j;
                }
            }
        }
    }
}

const get_rows_case k_get_rows[] = {
    {"f32_100_values", GGML_TYPE_F32, 100},
    {"f16_300_values", GGML_TYPE_F16, 300},
    {"q4_0_4096_values", GGML_TYPE_Q4_0, 4096},
    {"q5_1_96_values", GGML_TYPE_Q5_1, 96},
    {"q8_0_32_values", GGML_TYPE_Q8_0, 32},
};
INSTANTIATE_TEST_SUITE_P(Types, GetRows, testing::ValuesIn(k_get_rows), test_names::param_name);

// ---- row gathering over views ----

// The launcher's arguments for a GET_ROWS node.
get_rows_args get_rows_args_of(const ggml_tensor * node) {
    const ggml_tensor * src0 = node->src[0];
    const ggml_tensor * src1 = node->src[1];
    return {src0->ne[0], src0->ne[1], src1->ne[2],
            node->nb[1] / 4, node->nb[2] / 4, node->nb[3] / 4,
            src0->nb[1], src0->nb[2], src0->nb[3],
            src1->nb[0] / 4, src1->nb[1] / 4, src1->nb[2] / 4};
}

// Every thread of the launch: grid ((ne00 + 255) / 256 or (ne00 + 511) / 512, ne10, ne11 ne12).
void replay_get_rows(ggml_tensor * node) {
    const ggml_tensor * src0 = node->src[0];
    const ggml_tensor * src1 = node->src[1];
    const get_rows_args a = get_rows_args_of(node);
    const int32_t * idx = (const int32_t *) src1->data;
    float * dst = (float *) node->data;
    const bool is_float = src0->type == GGML_TYPE_F32 || src0->type == GGML_TYPE_F16;
    const int64_t per_block = is_float ? 256 : 512;
    for (int64_t bx = 0; bx < (a.ne00 + per_block - 1) / per_block; ++bx)
        for (int64_t i10 = 0; i10 < src1->ne[0]; ++i10)
            for (int64_t z = 0; z < src1->ne[1] * src1->ne[2]; ++z)
                for (int t = 0; t < 256; ++t) {
                    const int64_t i = bx * 256 + t;
                    switch (src0->type) {
                        case GGML_TYPE_F32: get_rows_float_thread<float>(src0->data, idx, dst, a, i, i10, z); break;
                        case GGML_TYPE_F16: get_rows_float_thread<half>(src0->data, idx, dst, a, i, i10, z); break;
                        case GGML_TYPE_Q8_0: get_rows_block_thread<QK8_0, 1, dequantize_q8_0>(src0->data, idx, dst, a, 2 * i, i10, z); break;
                        default: FAIL() << "no decoder in this test";
                    }
                }
}

struct get_rows_layout_case {
    const char * name;
    ggml_tensor * (*build)(ggml_context *);
};
TEST_ROW_NAME(get_rows_layout_case, name)

class GetRowsLayouts : public testing::TestWithParam<get_rows_layout_case> {};

// Indices 0, 2, 1, 0, ... cycling through the rows.
ggml_tensor * cycling_indices(ggml_context * ctx, std::vector<int64_t> ne, int64_t rows) {
    ggml_tensor * t = ggml_new_tensor(ctx, GGML_TYPE_I32, (int) ne.size(), ne.data());
    for (int64_t i = 0; i < ggml_nelements(t); ++i) {
        ((int32_t *) t->data)[i] = (int32_t) ((i * 2 + i / 3) % rows);
    }
    return t;
}

TEST_P(GetRowsLayouts, MatchCpu) {
    cpu_reference::Context cpu, dev;
    ggml_tensor * got = GetParam().build(dev);
    const std::vector<float> want = cpu.compute(GetParam().build(cpu));
    replay_get_rows(got);
    ASSERT_EQ((int64_t) want.size(), ggml_nelements(got));
    for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ(cpu_reference::f32(got)[i], want[i]) << "value " << i;
    }
}

// Rows of 40 floats from column 3 of rows 50 wide, matrices of 4 rows from a taller tensor.
ggml_tensor * rows_of_a_view(ggml_context * ctx) {
    ggml_tensor * base = cpu_reference::numbered(ctx, GGML_TYPE_F32, {50, 6, 3});
    ggml_tensor * src0 = ggml_view_3d(ctx, base, 40, 4, 3, base->nb[1], base->nb[2], 3 * sizeof(float));
    return ggml_get_rows(ctx, src0, cycling_indices(ctx, {5, 3}, 4));
}

// Indices taken from every other column of a wider index matrix, one matrix of src0 per row.
ggml_tensor * strided_indices(ggml_context * ctx) {
    ggml_tensor * src0 = cpu_reference::numbered(ctx, GGML_TYPE_F16, {33, 5, 2, 2});
    ggml_tensor * wide = cycling_indices(ctx, {7, 2, 2}, 5);
    ggml_tensor * idx = ggml_view_3d(ctx, wide, 3, 2, 2, wide->nb[1], wide->nb[2], 2 * sizeof(int32_t));
    return ggml_get_rows(ctx, src0, idx);
}

// Q8_0 rows of 64 values out of rows of 128, the first block skipped.
ggml_tensor * quantised_rows_of_a_view(ggml_context * ctx) {
    ggml_tensor * base = ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, 128, 6);
    std::mt19937 rng(41);
    const std::vector<uint8_t> blocks = random_blocks(GGML_TYPE_Q8_0, 4 * 6, rng);
    memcpy(base->data, blocks.data(), blocks.size());
    ggml_tensor * src0 = ggml_view_2d(ctx, base, 64, 6, base->nb[1], ggml_type_size(GGML_TYPE_Q8_0));
    return ggml_get_rows(ctx, src0, cycling_indices(ctx, {9}, 6));
}

const get_rows_layout_case k_get_rows_layouts[] = {
    {"rows_of_a_view", rows_of_a_view},
    {"strided_indices", strided_indices},
    {"quantised_rows_of_a_view", quantised_rows_of_a_view},
};
INSTANTIATE_TEST_SUITE_P(Layouts, GetRowsLayouts, testing::ValuesIn(k_get_rows_layouts), test_names::param_name);

} // namespace
