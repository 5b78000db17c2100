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
