// WIN_PART / WIN_UNPART round trip with padded windows, GET_REL_POS row selection and
// ADD_REL_POS against the decomposed height/width terms.
#include "nnops_helpers.h"

#include <gtest/gtest.h>

using namespace nntest;

namespace {

TEST(Window, PartThenUnpartRestoresTheImage) {
    Context ctx;
    const int64_t C = 3, W = 64, H = 64, w = 14;
    const int64_t npx = (W + w - 1) / w, npy = (H + w - 1) / w; // 5 x 5, the last ones padded
    ggml_tensor * img = new_tensor(ctx, GGML_TYPE_F32, {C, W, H});
    fill_uniform(img, 121);
    ggml_tensor * part = new_node(ctx, GGML_OP_WIN_PART, GGML_TYPE_F32, {C, w, w, npx * npy}, {img});
    set_param_i32(part, 0, (int32_t) npx);
    set_param_i32(part, 1, (int32_t) npy);
    set_param_i32(part, 2, (int32_t) w);
    compute(part);
    // Window (px 4, py 0) covers columns 56..69: its columns 8.. are padding.
    EXPECT_EQ(get(part, 0, 7, 0, 4), get(img, 0, 63, 0));
    EXPECT_EQ(get(part, 0, 8, 0, 4), 0.0);
    EXPECT_EQ(get(part, 1, 3, 9, 5 * 4 + 4), 0.0);

    ggml_tensor * back = new_node(ctx, GGML_OP_WIN_UNPART, GGML_TYPE_F32, {C, W, H}, {part});
    set_param_i32(back, 0, (int32_t) w);
    compute(back);
    EXPECT_EQ(values(back), values(img));
}

TEST(GetRelPos, SelectsShiftedRows) {
    Context ctx;
    ggml_tensor * table = new_tensor(ctx, GGML_TYPE_F16, {4, 5}); // 2·3 - 1 rows
    fill_uniform(table, 122);
    ggml_tensor * rel = new_node(ctx, GGML_OP_GET_REL_POS, GGML_TYPE_F16, {4, 3, 3}, {table});
    compute(rel);
    for (int64_t i2 = 0; i2 < 3; i2++)
        for (int64_t i1 = 0; i1 < 3; i1++)
            for (int64_t i0 = 0; i0 < 4; i0++) ASSERT_EQ(get(rel, i0, i1, i2), get(table, i0, 2 - i1 + i2));
}

// Through the constructor, for both 16-bit table types: the result holds the table's values.
TEST(GetRelPos, ConstructorKeepsTheTableValues) {
    for (ggml_type type : {GGML_TYPE_F16, GGML_TYPE_BF16}) {
        Context ctx;
        ggml_tensor * table = new_tensor(ctx, type, {4, 5});
        fill_uniform(table, 129);
        ggml_tensor * rel = ggml_get_rel_pos(ctx, table, 3, 3);
        EXPECT_EQ(rel->type, type) << ggml_type_name(type);
        compute(rel);
        for (int64_t i2 = 0; i2 < 3; i2++)
            for (int64_t i1 = 0; i1 < 3; i1++)
                for (int64_t i0 = 0; i0 < 4; i0++)
                    ASSERT_EQ(get(rel, i0, i1, i2), get(table, i0, 2 - i1 + i2))
                        << ggml_type_name(type) << " " << i0 << "," << i1 << "," << i2;
    }
}

// Sources that are views, not dense runs: an image with channels and width exchanged, windows
// cropped out of wider ones, a table whose rows lie apart. Each result element is the element of
// the view itself, not of the parent at the same flat offset.
TEST(Window, ViewSourcesAreReadByTheirStrides) {
    Context ctx;
    const int64_t C = 3, W = 5, H = 4, w = 3;
    const int64_t npx = 2, npy = 2;
    ggml_tensor * parent = new_tensor(ctx, GGML_TYPE_F32, {W, C, H});
    fill_uniform(parent, 126);
    ggml_tensor * img = ggml_permute(ctx, parent, 1, 0, 2, 3); // (C, W, H), channels W floats apart
    ggml_tensor * part = new_node(ctx, GGML_OP_WIN_PART, GGML_TYPE_F32, {C, w, w, npx * npy}, {img});
    set_param_i32(part, 0, (int32_t) npx);
    set_param_i32(part, 1, (int32_t) npy);
    set_param_i32(part, 2, (int32_t) w);
    compute(part);
    for (int64_t i3 = 0; i3 < npx * npy; i3++)
        for (int64_t i2 = 0; i2 < w; i2++)
            for (int64_t i1 = 0; i1 < w; i1++)
                for (int64_t c = 0; c < C; c++) {
                    const int64_t x = i3 % npx * w + i1, y = i3 / npx * w + i2;
                    ASSERT_EQ(get(part, c, i1, i2, i3), x < W && y < H ? get(img, c, x, y) : 0.0)
                        << "win_part " << c << "," << i1 << "," << i2 << "," << i3;
                }

    // Windows of w x w cut from 4 x 4 ones: rows, planes and windows keep the wider strides.
    ggml_tensor * wide = new_tensor(ctx, GGML_TYPE_F32, {C, w + 1, w + 1, npx * npy});
    fill_uniform(wide, 127);
    ggml_tensor * windows = ggml_view_4d(ctx, wide, C, w, w, npx * npy, wide->nb[1], wide->nb[2], wide->nb[3], 0);
    ggml_tensor * back = new_node(ctx, GGML_OP_WIN_UNPART, GGML_TYPE_F32, {C, W, H}, {windows});
    set_param_i32(back, 0, (int32_t) w);
    compute(back);
    for (int64_t y = 0; y < H; y++)
        for (int64_t x = 0; x < W; x++)
            for (int64_t c = 0; c < C; c++)
                ASSERT_EQ(get(back, c, x, y), get(windows, c, x % w, y % w, y / w * npx + x / w))
                    << "win_unpart " << c << "," << x << "," << y;

    // Every other row of a table of twice the rows.
    ggml_tensor * rows = new_tensor(ctx, GGML_TYPE_F16, {4, 10});
    fill_uniform(rows, 128);
    ggml_tensor * table = ggml_view_2d(ctx, rows, 4, 5, 2 * rows->nb[1], 0);
    ggml_tensor * rel = new_node(ctx, GGML_OP_GET_REL_POS, GGML_TYPE_F16, {4, 3, 3}, {table});
    compute(rel);
    for (int64_t i2 = 0; i2 < 3; i2++)
        for (int64_t i1 = 0; i1 < 3; i1++)
            for (int64_t i0 = 0; i0 < 4; i0++)
                ASSERT_EQ(get(rel, i0, i1, i2), get(table, i0, 2 - i1 + i2)) << "get_rel_pos " << i0 << "," << i1 << "," << i2;
}

TEST(AddRelPos, AddsHeightAndWidthTerms) {
    for (int nth : {1, 3}) {
        Context ctx;
        const int64_t w = 3, h = 2, B = 2; // query grid w x h per patch, keys likewise
        ggml_tensor * attn = new_tensor(ctx, GGML_TYPE_F32, {w * w, w * h, B});
        ggml_tensor * pw = new_tensor(ctx, GGML_TYPE_F32, {w, w, h, B});
        ggml_tensor * ph = new_tensor(ctx, GGML_TYPE_F32, {w, w, h, B});
        fill_uniform(attn, 123);
        fill_uniform(pw, 124);
        fill_uniform(ph, 125);
        ggml_tensor * y = new_node(ctx, GGML_OP_ADD_REL_POS, GGML_TYPE_F32, {w * w, w * h, B}, {attn, pw, ph});
        compute(y, nth);
        // Score (j1 key-row, j0 key-col) of query q gets ph[q][j1] + pw[q][j0].
        const float * a = (const float *) attn->data;
        const float * fw = (const float *) pw->data;
        const float * fh = (const float *) ph->data;
        const int64_t n10 = w;
        std::vector<double> ref(a, a + ggml_nelements(attn));
        for (int64_t q = 0; q < ggml_nelements(pw) / n10; q++)
            for (int64_t j1 = 0; j1 < n10; j1++)
                for (int64_t j0 = 0; j0 < n10; j0++)
                    ref[q * n10 * n10 + j1 * n10 + j0] += (double) fh[q * n10 + j1] + fw[q * n10 + j0];
        EXPECT_LT(max_rel_diff(values(y), ref), 1e-6) << "nth " << nth;
    }
}

} // namespace
