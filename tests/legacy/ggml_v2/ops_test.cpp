// The v2 operation constructors: result shapes, types, data sharing, wiring, parameter tensors,
// gradients and the preconditions' assertion texts.
#include "v2-test-context.h"

#include <cstring>

namespace {

// Each test gets a new fixture and with it an empty 1 MiB arena, so tensors never carry over
// between tests. The tests here build nodes and inspect them; no graph is computed.
struct V2Ops : testing::Test {
    v2_context_ptr ctx = make_v2_context(1 << 20);

    // Tensor values are left unset, so only shapes, strides, pointers and parameter tensors may be
    // checked. Even f32(6) is created through the 2-D constructor, as 6 by 1.
    ggml_v2_tensor * f32(int64_t ne0, int64_t ne1 = 1) { return ggml_v2_new_tensor_2d(ctx.get(), GGML_V2_TYPE_F32, ne0, ne1); }
    // Has to run before the operation under test is built: a result gets its gradient at
    // construction, and nodes built earlier keep a null one.
    ggml_v2_tensor * with_grad(ggml_v2_tensor * t) {
        ggml_v2_set_param(ctx.get(), t);
        return t;
    }
    // Does no type check, so it is only meaningful for I32 parameter tensors.
    const int32_t * params(const ggml_v2_tensor * t) { return static_cast<const int32_t *>(t->data); }
};

} // namespace

TEST_F(V2Ops, BinaryWiringInPlaceAndShapeCheck) {
    ggml_v2_tensor * a   = f32(4, 3);
    ggml_v2_tensor * b   = f32(4, 3);
    ggml_v2_tensor * sum = ggml_v2_add(ctx.get(), a, b);
    EXPECT_EQ(sum->op, GGML_V2_OP_ADD);
    EXPECT_EQ(sum->src0, a);
    EXPECT_EQ(sum->src1, b);
    EXPECT_EQ(sum->grad, nullptr);
    EXPECT_NE(sum->data, a->data);
    // Both shapes hold 12 elements, so it is the extents that are refused, not the element count.
    // The death statement runs in a child process and leaves this arena unchanged.
    EXPECT_DEATH(ggml_v2_add(ctx.get(), a, f32(3, 4)), "ggml_v2_are_same_shape\\(a, b\\)");

    with_grad(a);
    with_grad(b);
    EXPECT_NE(ggml_v2_mul(ctx.get(), a, b)->grad, nullptr);
    // Both operands now have gradients, yet the in-place result has none, because it overwrites
    // the data of a.
    ggml_v2_tensor * in_place = ggml_v2_add_inplace(ctx.get(), a, b);
    EXPECT_EQ(in_place->grad, nullptr);
    EXPECT_EQ(in_place->data, a->data);
    // Soft-max keeps a gradient even in place; norm refuses an operand with one.
    EXPECT_NE(ggml_v2_soft_max_inplace(ctx.get(), a)->grad, nullptr);
    EXPECT_DEATH(ggml_v2_norm(ctx.get(), a), "GGML_V2_ASSERT: .*: false");
    EXPECT_EQ(ggml_v2_norm_inplace(ctx.get(), a)->grad, nullptr);
}

TEST_F(V2Ops, MatrixProductShapes) {
    ggml_v2_tensor * w   = f32(64, 32);
    ggml_v2_tensor * x   = f32(64, 7);
    // The operands share extent 0 (64), which is summed away: (64, 32) by (64, 7) gives (32, 7).
    ggml_v2_tensor * out = ggml_v2_mul_mat(ctx.get(), w, x);
    EXPECT_EQ(out->type, GGML_V2_TYPE_F32);
    EXPECT_EQ(out->n_dims, 2);
    EXPECT_EQ(out->ne[0], 32);
    EXPECT_EQ(out->ne[1], 7);
    EXPECT_EQ(ggml_v2_mul_mat(ctx.get(), w, ggml_v2_new_tensor_3d(ctx.get(), GGML_V2_TYPE_F32, 64, 7, 1))->n_dims, 2);
    EXPECT_NE(ggml_v2_mul_mat(ctx.get(), ggml_v2_new_tensor_2d(ctx.get(), GGML_V2_TYPE_Q4_0, 64, 32), x), nullptr);
    // The square 64 by 64 operand keeps the extents compatible after transposing, so only the
    // transposition check can fail.
    EXPECT_DEATH(ggml_v2_mul_mat(ctx.get(), ggml_v2_transpose(ctx.get(), f32(64, 64)), x), "!ggml_v2_is_transposed\\(a\\)");
    EXPECT_DEATH(ggml_v2_mul_mat(ctx.get(), f32(32, 4), x), "ggml_v2_can_mul_mat\\(a, b\\)");
}

TEST_F(V2Ops, RepeatReturnsTheOperandForEqualShapes) {
    // Extent 0 is tiled three times (1 into 3) and extent 1 once (4 into 4).
    ggml_v2_tensor * row = f32(1, 4);
    ggml_v2_tensor * rep = ggml_v2_repeat(ctx.get(), row, f32(3, 4));
    EXPECT_EQ(rep->op, GGML_V2_OP_REPEAT);
    EXPECT_EQ(rep->ne[0], 3);
    EXPECT_EQ(rep->ne[1], 4);
    ggml_v2_tensor * sq = f32(4, 4);
    // Equal shapes yield the operand's own pointer, so callers must not expect a new node.
    EXPECT_EQ(ggml_v2_repeat(ctx.get(), sq, f32(4, 4)), sq);
    // 5 is not a multiple of 4, so no whole number of copies fits.
    EXPECT_DEATH(ggml_v2_repeat(ctx.get(), sq, f32(5, 4)), "ggml_v2_can_repeat\\(a, b\\)");
}

// An empty extent tiles only into an empty one; the shapes of each row are (src0, dst) extents 0 and 1.
TEST_F(V2Ops, RepeatOfEmptyExtentsIsAnsweredWithoutDividing) {
    struct row {
        const char * name;
        int64_t      a0, a1, b0, b1;
        bool         can;
    };
    // Zero copies are a valid tiling: 3 into 0 passes. In the last row extent 0 is fine, but 3 is
    // not a multiple of 2, so one bad extent refuses the whole shape.
    const row rows[] = {
        { "empty into empty", 0, 2, 0, 4, true },
        { "empty rows into empty rows", 3, 0, 6, 0, true },
        { "empty into non-empty", 0, 2, 3, 4, false },
        { "empty rows into rows", 3, 0, 3, 2, false },
        { "rows into empty", 3, 2, 0, 4, true },
        { "empty into empty of another count", 0, 2, 0, 3, false },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        ggml_v2_tensor * a = f32(r.a0, r.a1);
        ggml_v2_tensor * b = f32(r.b0, r.b1);
        EXPECT_EQ(ggml_v2_can_repeat(a, b), r.can);
        if (r.can) {
            ggml_v2_tensor * rep = ggml_v2_repeat(ctx.get(), a, b);
            EXPECT_EQ(rep->ne[0], r.b0);
            EXPECT_EQ(rep->ne[1], r.b1);
        } else {
            EXPECT_DEATH(ggml_v2_repeat(ctx.get(), a, b), "ggml_v2_can_repeat\\(a, b\\)");
        }
    }
}

TEST_F(V2Ops, ViewsReshapesAndPermutations) {
    ggml_v2_tensor * m     = f32(10, 10);
    // Read after m is allocated and before the view, so the difference covers the view alone.
    const size_t     used0 = ggml_v2_used_mem(ctx.get());
    // The stride and offset are in bytes: 40 is one row of m (10 floats), and 8 skips two floats.
    // The outer strides follow from the view's own rows, 40 * 3 = 120, and stay there because the
    // remaining extents are 1.
    ggml_v2_tensor * v     = ggml_v2_view_2d(ctx.get(), m, 4, 3, 40, 8);
    EXPECT_EQ(ggml_v2_used_mem(ctx.get()) - used0, 256u); // a record, no data
    EXPECT_EQ(static_cast<char *>(v->data), static_cast<char *>(m->data) + 8);
    EXPECT_EQ(v->nb[0], 4u);
    EXPECT_EQ(v->nb[1], 40u);
    EXPECT_EQ(v->nb[2], 120u);
    EXPECT_EQ(v->nb[3], 120u);

    ggml_v2_tensor * t = ggml_v2_new_tensor_4d(ctx.get(), GGML_V2_TYPE_F32, 2, 3, 5, 7);
    // Swaps axes 1 and 2 by exchanging extents and strides; no element moves.
    ggml_v2_tensor * p = ggml_v2_permute(ctx.get(), t, 0, 2, 1, 3);
    EXPECT_EQ(p->ne[1], 5);
    EXPECT_EQ(p->ne[2], 3);
    EXPECT_EQ(p->nb[1], t->nb[2]);
    EXPECT_EQ(p->nb[2], t->nb[1]);
    EXPECT_DEATH(ggml_v2_permute(ctx.get(), t, 0, 1, 1, 3), "axis1 != axis2");
    EXPECT_DEATH(ggml_v2_permute(ctx.get(), t, 0, 1, 2, 4), "axis3 >= 0 && axis3 < GGML_V2_MAX_DIMS");
    EXPECT_DEATH(ggml_v2_permute(ctx.get(), t, -1, 1, 2, 3), "axis0 >= 0 && axis0 < GGML_V2_MAX_DIMS");

    // A view or permutation with a gradient records what its gradient rule reads.
    with_grad(m);
    ggml_v2_tensor * gv = ggml_v2_view_1d(ctx.get(), m, 5, 12);
    size_t           offset;
    // The offset is stored as the raw bytes of a size_t, so it is copied out whole rather than
    // read as one element of op_extra.
    memcpy(&offset, gv->op_extra, sizeof(offset));
    EXPECT_EQ(offset, 12u);
    // The reshape keeps all 100 elements (5 * 2 * 10 * 1) and passes the gradient on. Axes 2, 0, 1
    // each differ from their position, so a slot stored in the wrong order would show.
    ggml_v2_tensor * gp = ggml_v2_permute(ctx.get(), ggml_v2_reshape_4d(ctx.get(), m, 5, 2, 10, 1), 2, 0, 1, 3);
    EXPECT_EQ(gp->op_extra[0], 2);
    EXPECT_EQ(gp->op_extra[1], 0);
    EXPECT_EQ(gp->op_extra[2], 1);

    ggml_v2_tensor * six = f32(6);
    EXPECT_EQ(ggml_v2_reshape_2d(ctx.get(), six, 2, 3)->ne[1], 3);
    EXPECT_DEATH(ggml_v2_reshape_2d(ctx.get(), six, 4, 2), "ggml_v2_nelements\\(a\\) == ne0\\*ne1");
    // The element count matches (6), so the refusal comes from the transposed strides alone.
    EXPECT_DEATH(ggml_v2_reshape_2d(ctx.get(), ggml_v2_transpose(ctx.get(), f32(2, 3)), 3, 2),
                 "ggml_v2_is_contiguous\\(a\\)");
}

TEST_F(V2Ops, ParameterTensorsLiveInTheArena) {
    alignas(16) static char scratch[1 << 12];
    // From here tensor data goes to the scratch buffer, so this must precede the first allocation.
    // The buffer is static and thus outlives the context.
    ggml_v2_set_scratch(ctx.get(), { 0, sizeof(scratch), scratch });
    ggml_v2_tensor * a    = f32(4, 4);
    ggml_v2_tensor * mask = ggml_v2_diag_mask_zero(ctx.get(), a, 2);
    EXPECT_STREQ(mask->src1->name, "n_past, inplace");
    EXPECT_EQ(params(mask->src1)[0], 2);
    EXPECT_EQ(params(mask->src1)[1], 0);
    EXPECT_STREQ(ggml_v2_diag_mask_inf(ctx.get(), a, 1)->src1->name, "");
    // Data directly behind its record proves that the parameter tensor bypassed the scratch
    // buffer.
    EXPECT_EQ(static_cast<char *>(mask->src1->data), reinterpret_cast<char *>(mask->src1) + sizeof(ggml_v2_tensor));

    ggml_v2_tensor * set1 = ggml_v2_set_1d_inplace(ctx.get(), a, f32(2), 8);
    // Slot 0 holds the row stride in bytes (16, four floats), slot 3 the byte offset (8) and slot
    // 4 the in-place flag.
    ggml_v2_tensor * set2 = ggml_v2_set_2d(ctx.get(), a, f32(2), 16, 8);
    EXPECT_EQ(params(set1->opt[0])[4], 1);
    EXPECT_EQ(set1->data, a->data);
    EXPECT_EQ(params(set2->opt[0])[0], 16);
    EXPECT_EQ(params(set2->opt[0])[3], 8);
    EXPECT_EQ(params(set2->opt[0])[4], 0);

    ggml_v2_tensor * rope = ggml_v2_rope(ctx.get(), a, 3, 4, 2);
    EXPECT_EQ(params(rope->src1)[0], 3);
    EXPECT_EQ(params(rope->src1)[1], 4);
    EXPECT_EQ(params(rope->src1)[2], 2);
    EXPECT_STREQ(ggml_v2_rope_back(ctx.get(), a, 3, 4, 2)->src1->name, "n_past, n_dims, mode");
    EXPECT_DEATH(ggml_v2_rope(ctx.get(), a, -1, 4, 0), "n_past >= 0");

    ggml_v2_tensor * fa = ggml_v2_flash_attn(ctx.get(), f32(8, 4), f32(8, 6), f32(6, 8), true);
    EXPECT_EQ(ggml_v2_get_i32_1d(fa->opt[1], 0), 1);
}

TEST_F(V2Ops, GathersAndCopies) {
    ggml_v2_tensor * table = f32(16, 8);
    ggml_v2_tensor * ids   = ggml_v2_new_tensor_1d(ctx.get(), GGML_V2_TYPE_I32, 5);
    ggml_v2_tensor * rows  = ggml_v2_get_rows(ctx.get(), table, ids);
    EXPECT_EQ(rows->ne[0], 16);
    EXPECT_EQ(rows->ne[1], 5);
    // The index count is the same as above; only the I16 type breaks the combined condition.
    EXPECT_DEATH(ggml_v2_get_rows(ctx.get(), table, ggml_v2_new_tensor_1d(ctx.get(), GGML_V2_TYPE_I16, 5)),
                 "ggml_v2_is_matrix\\(a\\) && ggml_v2_is_vector\\(b\\) && b->type == GGML_V2_TYPE_I32");

    ggml_v2_tensor * dst = ggml_v2_new_tensor_1d(ctx.get(), GGML_V2_TYPE_F16, 128);
    // Only the element counts must agree (16 * 8 = 128). Type and data come from the destination,
    // so the result aliases dst, not table.
    ggml_v2_tensor * cpy = ggml_v2_cpy(ctx.get(), table, dst);
    EXPECT_EQ(cpy->type, GGML_V2_TYPE_F16);
    EXPECT_EQ(cpy->data, dst->data);
    EXPECT_DEATH(ggml_v2_cpy(ctx.get(), table, f32(3)), "ggml_v2_nelements\\(a\\) == ggml_v2_nelements\\(b\\)");

    ggml_v2_tensor * d = ggml_v2_diag(ctx.get(), f32(5));
    EXPECT_EQ(d->n_dims, 2);
    EXPECT_EQ(d->ne[1], 5);
}

TEST_F(V2Ops, MappingStoresTheFunctionBeforeTheResult) {
    // The lambda captures nothing, so it converts to a plain function pointer whose bytes can be
    // kept in a tensor.
    ggml_v2_unary_op_f32_t fn = [](int n, float * y, const float * x) {
        for (int i = 0; i < n; ++i) {
            y[i] = x[i];
        }
    };
    ggml_v2_tensor * a   = f32(3);
    ggml_v2_tensor * out = ggml_v2_map_unary_f32(ctx.get(), a, fn);
    ggml_v2_unary_op_f32_t stored;
    memcpy(&stored, out->opt[0]->data, sizeof(stored));
    EXPECT_EQ(stored, fn);
    // Arena addresses grow with each allocation, so the lower address shows that the parameter
    // tensor was made before the result.
    EXPECT_LT(static_cast<void *>(out->opt[0]), static_cast<void *>(out));
}
