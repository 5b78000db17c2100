// The per-element arithmetic of ACC, CONCAT, IM2COL, POOL_2D, PAD, UPSCALE, ARANGE and
// TIMESTEP_EMBEDDING replayed on the host for every thread, against the CPU backend's nodes.
#include "acc.cuh"
#include "arange.cuh"
#include "concat.cuh"
#include "im2col.cuh"
#include "pad.cuh"
#include "pool2d.cuh"
#include "tsembd.cuh"
#include "upscale.cuh"

#include "cpu-reference.h"

#include <gtest/gtest.h>

using namespace cpu_reference;

namespace {

TEST(Acc, WindowAddedIntoCopy) {
    Context ctx;
    ggml_tensor * a = ctx.uniform({10, 6, 2}, 1);
    ggml_tensor * b = ctx.uniform({4, 3, 2}, 2);
    const size_t offset = 4 * (1 + 10 * 2);  // element (1, 2) of plane 0
    ggml_tensor * node = ggml_acc(ctx, a, b, a->nb[1], a->nb[2], a->nb[3], offset);
    const std::vector<float> want = ctx.compute(node);
    for (int i = 0; i < (int) want.size(); i++) {
        const float got = acc_element(f32(a), f32(b), i, 4, 3, 2, node->op_params[0] / 4, node->op_params[1] / 4,
                                      node->op_params[3] / 4);
        ASSERT_EQ(got, want[i]) << i;
    }
}

TEST(Acc, WindowPlanesNotWholeRowsApart) {
    // Rows 5 elements apart and planes 12 apart: a plane does not start on a row of the window.
    Context ctx;
    ggml_tensor * a = ctx.uniform({10, 6, 2}, 5);
    ggml_tensor * b = ctx.uniform({2, 2, 3}, 6);
    const int nb1 = 5, nb2 = 12, offset = 3;
    ggml_tensor * node = ggml_acc(ctx, a, b, 4 * nb1, 4 * nb2, a->nb[3], 4 * offset);
    const std::vector<float> want = ctx.compute(node);
    for (int i = 0; i < (int) want.size(); i++) {
        ASSERT_EQ(acc_element(f32(a), f32(b), i, 2, 2, 3, nb1, nb2, offset), want[i]) << i;
    }
}

// A node of 16384 x 16384 x 9 values (past 2^31): the launch covers it and elements of the last
// plane find their window element, inside the window and between its rows.
TEST(Acc, NodePastTwoToTheThirtyOne) {
    const int64_t ne0 = 16384, ne1 = 16384, ne2 = 9, n = ne0 * ne1 * ne2;
    EXPECT_EQ(cuda_flat_block_count(n, 256), n / 256);
    EXPECT_EQ(cuda_flat_index((uint32_t) (n / 256 - 1), 256, 255), n - 1);
    // A window as large as the node: element i is window element i.
    for (const int64_t i : {((int64_t) 1 << 31) - 1, (int64_t) 1 << 31, ((int64_t) 1 << 31) + 5, n - 1}) {
        EXPECT_EQ(acc_window_index(i, ne0, ne1, ne2, ne0, ne0 * ne1, 0), i) << i;
    }
    // A window of 100 x 2 x 9 three elements into every plane.
    const int64_t plane8 = 8 * ne0 * ne1;
    EXPECT_EQ(acc_window_index(plane8 + ne0 + 3 + 50, 100, 2, 9, ne0, ne0 * ne1, 3), 50 + 100 + 8 * 200);
    EXPECT_EQ(acc_window_index(plane8 + 2 * ne0 + 3, 100, 2, 9, ne0, ne0 * ne1, 3), -1);
    EXPECT_EQ(acc_window_index(plane8 + 3 + 100, 100, 2, 9, ne0, ne0 * ne1, 3), -1);
}

// A 3 x 4 x 2 x 2 src0 and a src1 of 5 in dim, joined along dim, with the CPU's result.
struct concat_fixture {
    ggml_tensor * a;
    ggml_tensor * b;
    ggml_tensor * node;
    std::vector<float> want;
};

concat_fixture concat_along(Context & ctx, int dim) {
    std::vector<int64_t> ne_b = {3, 4, 2, 2};
    ne_b[dim] = 5;
    concat_fixture f;
    f.a = ctx.uniform({3, 4, 2, 2}, 3);
    f.b = ctx.uniform(ne_b, 4);
    f.node = ggml_concat(ctx, f.a, f.b, dim);
    f.want = ctx.compute(f.node);
    return f;
}

// Every element of the node read through the byte-strided form, against the CPU's values.
void expect_strided_concat(const concat_fixture & f, int dim) {
    concat_strides s;
    for (int k = 0; k < 4; k++) {
        s.ne0[k] = f.a->ne[k];
        s.nb0[k] = (int64_t) f.a->nb[k];
        s.nb1[k] = (int64_t) f.b->nb[k];
    }
    s.dim = dim;
    size_t i = 0;
    for (int64_t i3 = 0; i3 < f.node->ne[3]; i3++)
        for (int64_t i2 = 0; i2 < f.node->ne[2]; i2++)
            for (int64_t i1 = 0; i1 < f.node->ne[1]; i1++)
                for (int64_t i0 = 0; i0 < f.node->ne[0]; i0++, i++) {
                    const float * got =
                        concat_source((const char *) f.a->data, (const char *) f.b->data, s, i0, i1, i2, i3);
                    ASSERT_EQ(*got, f.want[i]) << "dim " << dim << " element " << i;
                }
}

TEST(Concat, StridedFormMatchesCpuInEveryDimension) {
    for (int dim = 0; dim < 4; dim++) {
        Context ctx;
        expect_strided_concat(concat_along(ctx, dim), dim);
    }
}

// Every thread of the packed launches (per slice of dimension 3, grid (row / 256, rows, planes)),
// along dimensions 0 to 2; each node element is written once.
TEST(Concat, PackedFormMatchesCpuInDimensionsZeroToTwo) {
    for (int dim = 0; dim < 3; dim++) {
        Context ctx;
        const concat_fixture f = concat_along(ctx, dim);
        const int64_t ne0 = f.node->ne[0], ny = f.node->ne[1], slice = ne0 * ny * f.node->ne[2];
        std::vector<float> got(f.want.size(), NAN);
        for (int64_t i3 = 0; i3 < f.node->ne[3]; i3++) {
            const float * x = f32(f.a) + i3 * (f.a->nb[3] / 4);
            const float * y = f32(f.b) + i3 * (f.b->nb[3] / 4);
            for (int64_t bz = 0; bz < f.node->ne[2]; bz++)
                for (int64_t by = 0; by < ny; by++)
                    for (int64_t n = 0; n < cuda_flat_block_count(ne0, 256) * 256; n++) {
                        if (n >= ne0) {
                            continue;
                        }
                        concat_packed_source src;
                        if (dim == 0) {
                            src = concat_packed_source_of<0>(n, by, bz, ne0, ny, f.a->ne[0]);
                        } else if (dim == 1) {
                            src = concat_packed_source_of<1>(n, by, bz, ne0, ny, f.a->ne[1]);
                        } else {
                            src = concat_packed_source_of<2>(n, by, bz, ne0, ny, f.a->ne[2]);
                        }
                        float & d = got[i3 * slice + concat_packed_dst_index(n, by, bz, ne0, ny)];
                        ASSERT_TRUE(std::isnan(d)) << "dim " << dim << ": written twice";
                        d = src.from_src1 ? y[src.index] : x[src.index];
                    }
        }
        EXPECT_EQ(got, f.want) << "dim " << dim;
    }
}

// Slices past 2^31 elements: 16384 x 16384 planes, 8 from src0 and 1 from src1 (or the same split
// of rows or columns); the last thread writes the last element and reads the last of its source.
TEST(Concat, PackedSlicesPastTwoToTheThirtyOne) {
    const int64_t k = 16384, last_row = k - 1, n = k * k * 9;
    EXPECT_EQ(concat_packed_dst_index(k - 1, last_row, 8, k, k), n - 1);
    concat_packed_source s = concat_packed_source_of<2>(k - 1, last_row, 8, k, k, 8);
    EXPECT_TRUE(s.from_src1);
    EXPECT_EQ(s.index, k * k - 1);
    s = concat_packed_source_of<2>(k - 1, last_row, 7, k, k, 8);
    EXPECT_FALSE(s.from_src1);
    EXPECT_EQ(s.index, 8 * k * k - 1);
    // Rows: 9 x 16384 rows of 16384 per plane, src0 holding the first 8 x 16384, 2 planes.
    s = concat_packed_source_of<1>(k - 1, 9 * k - 1, 1, k, 9 * k, 8 * k);
    EXPECT_TRUE(s.from_src1);
    EXPECT_EQ(s.index, k * k + k * k - 1);
    s = concat_packed_source_of<1>(k - 1, 8 * k - 1, 1, k, 9 * k, 8 * k);
    EXPECT_EQ(s.index, 8 * k * k + 8 * k * k - 1);
    // Columns: rows of 9 x 16384, src0 holding the first 8 x 16384, 16384 rows.
    s = concat_packed_source_of<0>(9 * k - 1, k - 1, 0, 9 * k, k, 8 * k);
    EXPECT_TRUE(s.from_src1);
    EXPECT_EQ(s.index, k * k - 1);
    s = concat_packed_source_of<0>(8 * k - 1, k - 1, 0, 9 * k, k, 8 * k);
    EXPECT_EQ(s.index, 8 * k * k - 1);
}

// Every thread of the launch over `batch` items; each destination value must be written exactly
// once, with the CPU's value.
void expect_im2col(const float * x, im2col_params p, int64_t batch, const std::vector<float> & want) {
    p.pelements = p.OW * p.KW * p.KH;
    p.CHW = p.IC * p.KH * p.KW;
    std::vector<float> got(want.size(), NAN);
    std::vector<int> writes(want.size(), 0);
    for (int64_t bz = 0; bz < batch * p.IC; bz++)
        for (int64_t oh = 0; oh < p.OH; oh++)
            for (int64_t i = 0; i < p.pelements; i++) {
                int64_t di;
                float v;
                im2col_element(x, p, i, oh, bz, &di, &v);
                ASSERT_LT(di, (int64_t) want.size());
                got[di] = v;
                writes[di]++;
            }
    for (size_t i = 0; i < want.size(); i++) {
        ASSERT_EQ(writes[i], 1) << i;
        ASSERT_EQ(got[i], want[i]) << i;
    }
}

// Every thread of the 2-D launch; the destination must be written exactly once per element.
TEST(Im2col, TwoDimensionsWithPaddingStrideAndDilation) {
    struct shape { int KW, KH, s0, s1, p0, p1, d0, d1; };
    for (const shape & k : {shape{3, 3, 1, 1, 1, 1, 1, 1}, shape{3, 2, 2, 1, 0, 1, 1, 2}}) {
        Context ctx;
        ggml_tensor * kernel = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, k.KW, k.KH, 2, 3);
        ggml_tensor * data = ctx.uniform({5, 4, 2, 2}, 5);
        ggml_tensor * node = ggml_im2col(ctx, kernel, data, k.s0, k.s1, k.p0, k.p1, k.d0, k.d1, true, GGML_TYPE_F32);
        const std::vector<float> want = ctx.compute(node);
        im2col_params p;
        p.s0 = k.s0; p.s1 = k.s1; p.p0 = k.p0; p.p1 = k.p1; p.d0 = k.d0; p.d1 = k.d1;
        p.IW = 5; p.IH = 4; p.IC = 2; p.KW = k.KW; p.KH = k.KH;
        p.OW = node->ne[1]; p.OH = node->ne[2];
        p.offset_delta = data->nb[2] / 4;
        p.batch_offset = data->nb[3] / 4;
        expect_im2col(f32(data), p, 2, want);
    }
}

TEST(Pool2d, MaxAndAverageWithPadding) {
    for (ggml_op_pool op : {GGML_OP_POOL_MAX, GGML_OP_POOL_AVG}) {
        Context ctx;
        ggml_tensor * x = ctx.uniform({7, 5, 3}, 6);
        ggml_tensor * node = ggml_pool_2d(ctx, x, op, 2, 3, 2, 2, 1, 1);
        const std::vector<float> want = ctx.compute(node);
        pool2d_params p = {5, 7, (int) node->ne[1], (int) node->ne[0], 3, 2, 2, 2, 1, 1, 0, op};
        p.parallel_elements = (int) node->ne[2] * p.oh * p.ow;
        for (int i = 0; i < p.parallel_elements; i++) {
            ASSERT_NEAR(pool2d_element(f32(x), p, i), want[i], 1e-6f) << (op == GGML_OP_POOL_MAX ? "max " : "avg ") << i;
        }
    }
    // A 2 x 2 average window at a corner with padding 1 divides the one real value by 4.
    const float one[1] = {8.0f};
    pool2d_params corner = {1, 1, 1, 1, 2, 2, 1, 1, 1, 1, 1, GGML_OP_POOL_AVG};
    EXPECT_EQ(pool2d_element(one, corner, 0), 2.0f);
}

TEST(Pad, DataFirstThenZeros) {
    Context ctx;
    ggml_tensor * x = ctx.uniform({3, 2, 2}, 7);
    ggml_tensor * node = ggml_pad(ctx, x, 1, 1, 1, 0);
    const std::vector<float> want = ctx.compute(node);
    size_t i = 0;
    for (int z = 0; z < 3; z++)
        for (int y = 0; y < 3; y++)
            for (int xx = 0; xx < 4; xx++, i++) {
                ASSERT_EQ(pad_element(f32(x), xx, y, z, 3, 2, 2), want[i]) << i;
            }
}

// A node of 16384 x 16384 x 9 values from a source of 16383 x 16384 x 9: the node's and the
// source's indices of the last plane keep their width.
TEST(Pad, NodeAndSourcePastTwoToTheThirtyOne) {
    const int64_t k = 16384;
    EXPECT_EQ(pad_dst_index(k - 1, k - 1, 8, k, k), k * k * 9 - 1);
    EXPECT_EQ(pad_dst_index(5, 3, 8, k, k), 8 * k * k + 3 * k + 5);
    EXPECT_EQ(pad_src_index(k - 2, k - 1, 8, k - 1, k, 9), (k - 1) * k * 9 - 1);
    EXPECT_EQ(pad_src_index(5, 3, 8, k - 1, k, 9), 8 * (k - 1) * k + 3 * (k - 1) + 5);
    EXPECT_EQ(pad_src_index(k - 1, 3, 8, k - 1, k, 9), -1);  // the padding column
}

// More than 2^31 outputs (9 planes of 16384 x 16384): the position of the last one.
TEST(Pool2d, PositionsPastTwoToTheThirtyOne) {
    pool2d_params p = {32768, 32768, 16384, 16384, 2, 2, 2, 2, 0, 0, 0, GGML_OP_POOL_AVG};
    p.parallel_elements = (int64_t) 9 * p.oh * p.ow;
    EXPECT_EQ(cuda_flat_block_count(p.parallel_elements, 256), p.parallel_elements / 256);
    const pool2d_position last = pool2d_position_of(p, p.parallel_elements - 1);
    EXPECT_EQ(last.nc, 8);
    EXPECT_EQ(last.oh, 16383);
    EXPECT_EQ(last.ow, 16383);
    const pool2d_position mid = pool2d_position_of(p, ((int64_t) 1 << 31) + 16384 + 7);
    EXPECT_EQ(mid.nc, 8);
    EXPECT_EQ(mid.oh, 1);
    EXPECT_EQ(mid.ow, 7);
}

TEST(Upscale, IntegerAndFractionalFactors) {
    Context ctx;
    ggml_tensor * x = ctx.uniform({4, 3, 2, 1}, 8);
    ggml_tensor * node = ggml_upscale_ext(ctx, x, 8, 6, 2, 1);
    const std::vector<float> want = ctx.compute(node);
    upscale_params p = {(int) x->nb[0], (int) x->nb[1], (int) x->nb[2], (int) x->nb[3], 8, 6, 2, 1, 4, 3, 2, 1};
    for (int i = 0; i < (int) want.size(); i++) {
        ASSERT_EQ(upscale_element((const char *) x->data, p, i), want[i]) << i;
    }
    // A factor of 1.5 takes source index trunc(i / 1.5).
    const float row[4] = {0, 1, 2, 3};
    upscale_params q = {4, 16, 16, 16, 6, 1, 1, 1, 4, 1, 1, 1};
    const float expect[6] = {0, 0, 1, 2, 2, 3};
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(upscale_element((const char *) row, q, i), expect[i]) << i;
    }
}

// Uneven ratios whose single-precision factor rounds so that i / factor falls just below an exact
// integer (14 to 16 at i = 8), in every dimension, against the CPU's integer source index.
TEST(Upscale, UnevenRatiosMatchCpuInEveryDimension) {
    const int64_t src[][4] = {{14, 2, 1, 1}, {2, 14, 1, 1}, {1, 2, 14, 1}, {1, 1, 2, 14}, {6, 3, 14, 2}};
    const int64_t dst[][4] = {{16, 3, 1, 1}, {3, 32, 1, 1}, {1, 3, 16, 1}, {1, 1, 3, 64}, {20, 10, 16, 3}};
    for (size_t c = 0; c < std::size(src); c++) {
        Context ctx;
        ggml_tensor * x = ctx.uniform({src[c][0], src[c][1], src[c][2], src[c][3]}, 11 + (int) c);
        const std::vector<float> want =
            ctx.compute(ggml_upscale_ext(ctx, x, (int) dst[c][0], (int) dst[c][1], (int) dst[c][2], (int) dst[c][3]));
        const upscale_params p = {(int) x->nb[0],    (int) x->nb[1],    (int) x->nb[2],    (int) x->nb[3],
                                  (int) dst[c][0],   (int) dst[c][1],   (int) dst[c][2],   (int) dst[c][3],
                                  (int) src[c][0],   (int) src[c][1],   (int) src[c][2],   (int) src[c][3]};
        for (int i = 0; i < (int) want.size(); i++) {
            ASSERT_EQ(upscale_element((const char *) x->data, p, i), want[i]) << "case " << c << ", element " << i;
        }
    }
}

// A destination of more than 2^32 elements (6 x 65536 x 16384 x 1) from a 4 x 3 x 5 source: the
// element number and the extents' products keep their width. The source index in each dimension
// is floor(i_dst * ne_src / ne_dst).
TEST(Upscale, ElementsPastTwoToTheThirtyTwoFindTheirSource) {
    float src[5][3][4];
    for (int i = 0; i < 60; i++) {
        (&src[0][0][0])[i] = (float) i;
    }
    const upscale_params p = {4, 16, 48, 240, 6, 65536, 16384, 1, 4, 3, 5, 1};
    const int64_t n = p.ne10 * p.ne11 * p.ne12;
    const int64_t two32 = (int64_t) 1 << 32;
    for (const int64_t i : {(int64_t) 5, two32 + 5, two32 + 6 * 40000 + 1, (int64_t) 3 << 30, n - 1}) {
        const int64_t i00 = (i % 6) * 4 / 6;
        const int64_t i01 = (i / 6 % 65536) * 3 / 65536;
        const int64_t i02 = (i / (6 * 65536)) * 5 / 16384;
        EXPECT_EQ(upscale_element((const char *) src, p, i), src[i02][i01][i00]) << "element " << i;
    }
}

TEST(ArangeAndTimestep, MatchCpu) {
    Context ctx;
    ggml_tensor * r = ggml_arange(ctx, 0.0f, 5.0f, 2.0f);
    const std::vector<float> want = ctx.compute(r);
    ASSERT_EQ(want.size(), 3u);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(arange_element(0.0f, 2.0f, i), want[i]);
    }
    ggml_tensor * t = ctx.uniform({3}, 9, 0.0f, 900.0f);
    for (int dim : {4, 7}) {
        ggml_tensor * e = ggml_timestep_embedding(ctx, t, dim, 10000);
        const std::vector<float> we = ctx.compute(e);
        const int half = dim / 2;
        for (int row = 0; row < 3; row++) {
            for (int j = 0; j < half; j++) {
                const float2 cs = timestep_embedding_pair(f32(t)[row], j, half, 10000);
                // Angles up to 900 radians: the sine and cosine of arguments of that size.
                EXPECT_NEAR(cs.x, we[row * e->ne[0] + j], 2e-4f);
                EXPECT_NEAR(cs.y, we[row * e->ne[0] + j + half], 2e-4f);
            }
        }
    }
}

// One dimension over a view: channels 10 floats apart holding 7 values each, batch items apart by
// their plane. The launcher takes IC, the channel and batch strides from dims 1 and 2 of the data.
TEST(Im2col, OneDimensionOverChannelsWithGaps) {
    Context ctx;
    ggml_tensor * wide = ctx.uniform({10, 3, 2}, 9);
    ggml_tensor * data = ggml_view_3d(ctx, wide, 7, 3, 2, wide->nb[1], wide->nb[2], 2 * sizeof(float));
    ggml_tensor * kernel = ggml_new_tensor_3d(ctx, GGML_TYPE_F16, 3, 3, 4);
    ggml_tensor * node = ggml_im2col(ctx, kernel, data, 2, 0, 1, 0, 2, 0, false, GGML_TYPE_F32);
    const std::vector<float> want = ctx.compute(node);
    im2col_params p;
    p.s0 = 2; p.s1 = 0; p.p0 = 1; p.p1 = 0; p.d0 = 2; p.d1 = 0;
    p.IW = data->ne[0]; p.IH = 1; p.IC = data->ne[1]; p.KW = kernel->ne[0]; p.KH = 1;
    p.OW = node->ne[1]; p.OH = 1;
    p.offset_delta = data->nb[1] / 4;
    p.batch_offset = data->nb[2] / 4;
    expect_im2col(f32(data), p, data->ne[2], want);
}

// A permuted source (dims 1 and 2 swapped) and a view with gaps between its rows, joined along
// each dimension by the byte-strided form.
TEST(Concat, StridedFormOverPermutedAndGappedSources) {
    for (int dim = 0; dim < 4; dim++) {
        Context ctx;
        ggml_tensor * a = ggml_permute(ctx, ctx.uniform({3, 2, 4, 2}, 13), 0, 2, 1, 3);  // 3 x 4 x 2 x 2
        std::vector<int64_t> ne_b = {3, 4, 2, 2};
        ne_b[dim] = 5;
        ggml_tensor * wide = ctx.uniform({ne_b[0] + 4, ne_b[1], ne_b[2], ne_b[3]}, 14);
        ggml_tensor * b = ggml_view_4d(ctx, wide, ne_b[0], ne_b[1], ne_b[2], ne_b[3], wide->nb[1], wide->nb[2],
                                       wide->nb[3], 3 * sizeof(float));
        concat_fixture f;
        f.a = a;
        f.b = b;
        f.node = ggml_concat(ctx, a, b, dim);
        f.want = ctx.compute(f.node);
        expect_strided_concat(f, dim);
    }
}

// A source with dims 0 and 1 swapped (rows' elements apart) enlarged: the kernel reads the
// source through its byte strides.
TEST(Upscale, TransposedSourceMatchesCpu) {
    Context ctx;
    ggml_tensor * x = ggml_transpose(ctx, ctx.uniform({3, 5, 2}, 15));  // 5 x 3 x 2
    ggml_tensor * node = ggml_upscale_ext(ctx, x, 10, 7, 4, 1);
    const std::vector<float> want = ctx.compute(node);
    const upscale_params p = {(int64_t) x->nb[0], (int64_t) x->nb[1], (int64_t) x->nb[2], (int64_t) x->nb[3],
                              10, 7, 4, 1, x->ne[0], x->ne[1], x->ne[2], x->ne[3]};
    for (int64_t i = 0; i < (int64_t) want.size(); i++) {
        ASSERT_EQ(upscale_element((const char *) x->data, p, i), want[i]) << i;
    }
}

} // namespace
