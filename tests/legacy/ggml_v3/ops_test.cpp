// Operation constructors of the v3 library: result shapes and types, parameter words, sources,
// the gradient decision, names, and the checks that refuse bad operands.
#include "ggml_v3-impl.h"
#include "v3-test-context.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace {

// Gives each test a context of its own, as gtest constructs a new fixture object per test. Most
// tests just build nodes and inspect their fields; the batch convolution test at the end also
// computes graphs.
class V3Ops : public testing::Test {
protected:
    v3_context_ptr ctx = v3_make_context(8 << 20);

    // Unnamed sizes are 1 and the type is F32 unless given, so t(8, 4) is a matrix with four rows
    // of eight floats.
    ggml_v3_tensor * t(int64_t n0, int64_t n1 = 1, int64_t n2 = 1, int64_t n3 = 1,
                       ggml_v3_type type = GGML_V3_TYPE_F32) {
        return ggml_v3_new_tensor_4d(ctx.get(), type, n0, n1, n2, n3);
    }
    // Marking a tensor as parameter gives it a gradient tensor, which is what the constructors
    // look at when they decide whether their result needs one. It may be done once per tensor, as
    // a second call asserts.
    ggml_v3_tensor * with_grad(ggml_v3_tensor * x) {
        ggml_v3_set_param(ctx.get(), x);
        return x;
    }
    static void expect_shape(const ggml_v3_tensor * x, int64_t n0, int64_t n1, int64_t n2, int64_t n3) {
        EXPECT_EQ(x->ne[0], n0);
        EXPECT_EQ(x->ne[1], n1);
        EXPECT_EQ(x->ne[2], n2);
        EXPECT_EQ(x->ne[3], n3);
    }
    // Parameter words are stored as signed 32-bit integers. Reading them unsigned allows
    // comparison with float patterns and halves of pointers.
    static uint32_t word(const ggml_v3_tensor * x, int i) { return (uint32_t) x->op_params[i]; }
    // Copies the bytes rather than casting the pointer, which would break the aliasing rules.
    static uint32_t bits(float f) {
        uint32_t u;
        memcpy(&u, &f, sizeof(u));
        return u;
    }
};

TEST_F(V3Ops, BinaryBroadcastAndGradientRules) {
    ggml_v3_tensor * a = t(8, 4);
    // One row of eight, which is repeated over the four rows of a.
    ggml_v3_tensor * b = t(8);
    ggml_v3_tensor * s = ggml_v3_add(ctx.get(), a, b);
    EXPECT_EQ(s->op, GGML_V3_OP_ADD);
    expect_shape(s, 8, 4, 1, 1);
    EXPECT_EQ(s->src[0], a);
    EXPECT_EQ(s->src[1], b);
    // Neither operand has a gradient, so the result gets none.
    EXPECT_EQ(s->grad, nullptr);
    EXPECT_EQ(s->view_src, nullptr);

    ggml_v3_tensor * bg = with_grad(t(8));
    // Once the smaller operand carries a gradient, add and mul insist on equal shapes, while div
    // accepts the same pair. A death test runs its statement in a child process, so the abort and
    // anything built there leave this context untouched.
    EXPECT_DEATH(ggml_v3_add(ctx.get(), a, bg), "ggml_v3_are_same_shape\\(a, b\\)");
    EXPECT_DEATH(ggml_v3_mul(ctx.get(), a, bg), "ggml_v3_are_same_shape\\(a, b\\)");
    ggml_v3_tensor * d = ggml_v3_div(ctx.get(), a, bg);
    EXPECT_NE(d->grad, nullptr) << "DIV broadcasts with gradients";
    EXPECT_TRUE(ggml_v3_are_same_shape(d->grad, d));
    // The data of d takes 8 * 4 * 4 = 128 bytes, already a multiple of 16. After it come the
    // object header of the gradient and then the gradient tensor itself.
    EXPECT_EQ((char *) d->grad, (char *) d + GGML_V3_TENSOR_SIZE + GGML_V3_PAD(ggml_v3_nbytes(d), 16) + GGML_V3_OBJECT_SIZE)
        << "the gradient follows its result in the arena";

    // Broadcasting needs whole repeats, and 3 does not divide 8.
    ggml_v3_tensor * b3 = t(3);
    EXPECT_DEATH(ggml_v3_add(ctx.get(), a, b3), "ggml_v3_can_repeat\\(b, a\\)");
    EXPECT_DEATH(ggml_v3_mul(ctx.get(), a, b3), "ggml_v3_can_repeat\\(b, a\\)");
    EXPECT_DEATH(ggml_v3_div(ctx.get(), a, b3), "ggml_v3_can_repeat\\(b, a\\)");
    // sub refuses the very operands that add accepted above: it does not broadcast, even without
    // gradients.
    EXPECT_DEATH(ggml_v3_sub(ctx.get(), a, b), "ggml_v3_are_same_shape\\(a, b\\)");
}

TEST_F(V3Ops, InPlaceFormsAreViewsAndMostDropTheGradient) {
    ggml_v3_tensor * a = with_grad(t(8, 4));
    ggml_v3_set_name(a, "a");
    ggml_v3_tensor * one = t(1);

    // The result shares the memory of a and drops the gradient, although a has one.
    ggml_v3_tensor * added = ggml_v3_add_inplace(ctx.get(), a, t(8, 4));
    EXPECT_EQ(added->view_src, a);
    EXPECT_EQ(added->data, a->data);
    EXPECT_STREQ(added->name, "a (view)");
    EXPECT_EQ(added->grad, nullptr);

    // These four forms keep the gradient even though they work in place, unlike add_inplace above
    // and the silu, leaky_relu and norm forms below.
    EXPECT_NE(ggml_v3_add1_inplace(ctx.get(), a, one)->grad, nullptr);
    EXPECT_NE(ggml_v3_scale_inplace(ctx.get(), a, 0.5f)->grad, nullptr);
    EXPECT_NE(ggml_v3_set_inplace(ctx.get(), a, t(8), a->nb[1], a->nb[2], a->nb[3], 0)->grad, nullptr);
    ggml_v3_tensor * a3 = with_grad(t(8, 2, 3));
    EXPECT_NE(ggml_v3_rope_inplace(ctx.get(), a3, ggml_v3_new_tensor_1d(ctx.get(), GGML_V3_TYPE_I32, 3), 8, 0, 0)->grad,
              nullptr);
    EXPECT_EQ(ggml_v3_silu_inplace(ctx.get(), a)->grad, nullptr);
    // The last argument selects the in-place form. With true the gradient is dropped, with false
    // it is kept.
    EXPECT_EQ(ggml_v3_leaky_relu(ctx.get(), a, 0.1f, true)->grad, nullptr);
    ggml_v3_tensor * lr = ggml_v3_leaky_relu(ctx.get(), a, 0.1f, false);
    EXPECT_NE(lr->grad, nullptr);
    // The slope is stored as the bit pattern of the float and not converted to an integer.
    EXPECT_EQ(word(lr, 0), bits(0.1f));
    EXPECT_NE(ggml_v3_rms_norm(ctx.get(), a, 1e-5f)->grad, nullptr);
    // The in-place form gets through because it gives up the gradient. The plain form would have
    // to provide one and stops at an assertion, while rms_norm supports it.
    EXPECT_EQ(ggml_v3_norm_inplace(ctx.get(), a, 1e-5f)->grad, nullptr);
    EXPECT_DEATH(ggml_v3_norm(ctx.get(), a, 1e-5f), "GGML_V3_ASSERT: .*: false");
}

TEST_F(V3Ops, OperationsWithoutBackwardRuleRefuseGradients) {
    ggml_v3_tensor * g = with_grad(t(8, 4));
    // For these operations an operand with a gradient is an error at construction, so the mistake
    // shows before any graph is built.
    EXPECT_DEATH(ggml_v3_mean(ctx.get(), g), "GGML_V3_ASSERT: .*: false");
    EXPECT_DEATH(ggml_v3_argmax(ctx.get(), g), "GGML_V3_ASSERT: .*: false");
    EXPECT_DEATH(ggml_v3_clamp(ctx.get(), g, 0, 1), "GGML_V3_ASSERT: .*: false");
    EXPECT_DEATH(ggml_v3_pad(ctx.get(), g, 1, 0, 0, 0), "GGML_V3_ASSERT: .*: false");
    EXPECT_DEATH(ggml_v3_upscale(ctx.get(), g, 2), "GGML_V3_ASSERT: .*: false");
    EXPECT_DEATH(ggml_v3_alibi(ctx.get(), g, 0, 1, 8.0f), "GGML_V3_ASSERT: .*: false");
    // Here the gradient is dropped without complaint: the result holds integer indices.
    ggml_v3_tensor * order = ggml_v3_argsort(ctx.get(), g, GGML_V3_SORT_ASC);
    EXPECT_EQ(order->grad, nullptr);
    EXPECT_EQ(order->type, GGML_V3_TYPE_I32);
    // All three operands are parameters, and still the result has no gradient.
    EXPECT_EQ(ggml_v3_cross_entropy_loss_back(ctx.get(), g, g, with_grad(t(1)))->grad, nullptr);
    // The variant that takes a new shape drops the gradient, whereas plain cont keeps it.
    EXPECT_EQ(ggml_v3_cont_4d(ctx.get(), g, 32, 1, 1, 1)->grad, nullptr);
    EXPECT_NE(ggml_v3_cont(ctx.get(), g)->grad, nullptr);
}

TEST_F(V3Ops, ReductionsAndTopK) {
    ggml_v3_tensor * a = t(6, 3, 2);
    expect_shape(ggml_v3_sum(ctx.get(), a), 1, 1, 1, 1);
    // Collapses dimension 0 alone, leaving one sum per row: 3 rows in each of 2 matrices.
    expect_shape(ggml_v3_sum_rows(ctx.get(), a), 1, 3, 2, 1);
    EXPECT_EQ(ggml_v3_mean(ctx.get(), t(6, 3, 1, 1, GGML_V3_TYPE_F16))->type, GGML_V3_TYPE_F32);
    // argmax takes at most two dimensions and yields one index per row, hence length 3 for a 6 by
    // 3 matrix.
    EXPECT_DEATH(ggml_v3_argmax(ctx.get(), a), "ggml_v3_is_matrix\\(a\\)");
    ggml_v3_tensor * am = ggml_v3_argmax(ctx.get(), t(6, 3));
    expect_shape(am, 3, 1, 1, 1);

    // top_k is built from two nodes, a descending argsort and a view of its first k indices per
    // row. Asking for all 6 is allowed; 7 is refused.
    ggml_v3_tensor * top = ggml_v3_top_k(ctx.get(), a, 6);
    EXPECT_EQ(top->op, GGML_V3_OP_VIEW);
    ASSERT_EQ(top->src[0]->op, GGML_V3_OP_ARGSORT);
    EXPECT_EQ(top->src[0]->op_params[0], GGML_V3_SORT_DESC);
    // The sorted tensor has no name, so just the suffix of the view remains.
    EXPECT_STREQ(top->name, " (view)");
    expect_shape(ggml_v3_top_k(ctx.get(), a, 2), 2, 3, 2, 1);
    EXPECT_DEATH(ggml_v3_top_k(ctx.get(), a, 7), "a->ne\\[0\\] >= k");
}

TEST_F(V3Ops, MatrixProducts) {
    ggml_v3_tensor * a = t(64, 32, 2);
    // Dimension 0 must agree at 64, and the two matrices of a are reused over the six of b. The
    // result takes 32 rows from a and 5 from b. With five matrices in b the reuse fails, as 5 is
    // not a multiple of 2.
    ggml_v3_tensor * m = ggml_v3_mul_mat(ctx.get(), a, t(64, 5, 6));
    EXPECT_EQ(m->type, GGML_V3_TYPE_F32);
    expect_shape(m, 32, 5, 6, 1);
    EXPECT_DEATH(ggml_v3_mul_mat(ctx.get(), a, t(64, 5, 5)), "ggml_v3_can_mul_mat\\(a, b\\)");
    // The shapes would fit, as 64 by 64 transposed is again 64 by 64. It is the swapped strides
    // that are refused.
    EXPECT_DEATH(ggml_v3_mul_mat(ctx.get(), ggml_v3_transpose(ctx.get(), t(64, 64)), t(64, 5)),
                 "!ggml_v3_is_transposed\\(a\\)");
    ggml_v3_mul_mat_set_prec(m, 1);
    EXPECT_EQ(m->op_params[0], 1);
    // An outer product shares dimension 1 instead, here 5, and combines the widths 7 and 3.
    expect_shape(ggml_v3_out_prod(ctx.get(), t(7, 5), t(3, 5, 4)), 7, 3, 4, 1);

    // One more than the eight that a node can take, so that the upper limit can be tested with
    // valid tensors.
    ggml_v3_tensor * experts[9];
    for (ggml_v3_tensor *& e : experts) {
        e = t(16, 8, 1, 1, GGML_V3_TYPE_F16);
    }
    ggml_v3_tensor * ids = ggml_v3_new_tensor_2d(ctx.get(), GGML_V3_TYPE_I32, 2, 3);
    ggml_v3_tensor * b   = t(16, 3);
    ggml_v3_tensor * r   = ggml_v3_mul_mat_id(ctx.get(), experts, 8, ids, 1, b);
    expect_shape(r, 8, 3, 1, 1);
    EXPECT_EQ(r->src[0], ids);
    EXPECT_EQ(r->src[1], b);
    // The first two source slots hold ids and b, so expert i sits in slot 2 + i and the eighth one
    // in slot 9.
    EXPECT_EQ(r->src[9], experts[7]);
    // Word 0 is the row of ids to use and word 1 the number of experts.
    EXPECT_EQ(r->op_params[0], 1);
    EXPECT_EQ(r->op_params[1], 8);
    EXPECT_DEATH(ggml_v3_mul_mat_id(ctx.get(), experts, 9, ids, 1, b), "n_as > 0 && n_as <= GGML_V3_MAX_SRC - 2");
    EXPECT_DEATH(ggml_v3_mul_mat_id(ctx.get(), experts, 0, ids, 1, b), "n_as > 0 && n_as <= GGML_V3_MAX_SRC - 2");
    // ids has 2 entries in dimension 0, so 2 is the first value out of range.
    EXPECT_DEATH(ggml_v3_mul_mat_id(ctx.get(), experts, 2, ids, 2, b), "id >= 0 && id < ids->ne\\[0\\]");
    // Experts must share one shape. Overwriting the array entry does not disturb r, which holds
    // its own source pointers.
    experts[1] = t(16, 4);
    EXPECT_DEATH(ggml_v3_mul_mat_id(ctx.get(), experts, 2, ids, 0, b), "ggml_v3_are_same_shape\\(as\\[0\\], a\\)");
}

// Does nothing because the graph is not computed. Only its address matters.
void custom1(ggml_v3_tensor *, const ggml_v3_tensor *, int, int, void *) {}

TEST_F(V3Ops, CustomOpsStoreTheirPointersLowHalfFirst) {
    ggml_v3_tensor * a    = t(4);
    int              user = 0;
    ggml_v3_tensor * c    = ggml_v3_map_custom1(ctx.get(), a, custom1, 3, &user);
    EXPECT_EQ(c->op, GGML_V3_OP_MAP_CUSTOM1);
    // A 64-bit address is split over two words: 0x7F0012345678 would give 0x12345678 in the first
    // and 0x7F00 in the second. Words 0 and 1 hold the function and 4 and 5 the user data; word 3
    // stays zero, which puts the second pointer at byte 16, a multiple of 8.
    const uint64_t fun = (uint64_t) (uintptr_t) &custom1;
    const uint64_t ud  = (uint64_t) (uintptr_t) &user;
    EXPECT_EQ(word(c, 0), (uint32_t) fun);
    EXPECT_EQ(word(c, 1), (uint32_t) (fun >> 32));
    EXPECT_EQ(c->op_params[2], 3);
    EXPECT_EQ(c->op_params[3], 0);
    EXPECT_EQ(word(c, 4), (uint32_t) ud);
    EXPECT_EQ(word(c, 5), (uint32_t) (ud >> 32));
    // The constant for as many tasks as possible is stored as -1. It is the one value below 1 that
    // is accepted, so 0 is refused.
    EXPECT_EQ(ggml_v3_map_custom1(ctx.get(), a, custom1, GGML_V3_N_TASKS_MAX, nullptr)->op_params[2], -1);
    EXPECT_DEATH(ggml_v3_map_custom1(ctx.get(), a, custom1, 0, nullptr),
                 "n_tasks == GGML_V3_N_TASKS_MAX \\|\\| n_tasks > 0");
    EXPECT_EQ(ggml_v3_map_custom1_inplace(ctx.get(), a, custom1, 1, nullptr)->view_src, a);
    // Mapped binary functions do not broadcast. The shape check fires although the function
    // pointer is null.
    EXPECT_DEATH(ggml_v3_map_binary_f32(ctx.get(), a, t(5), nullptr), "ggml_v3_are_same_shape\\(a, b\\)");
}

TEST_F(V3Ops, ParametersAndTheirGradientNames) {
    ggml_v3_tensor * w = t(4);
    ggml_v3_set_name(w, "w");
    ggml_v3_set_param(ctx.get(), w);
    EXPECT_TRUE(w->is_param);
    EXPECT_STREQ(w->grad->name, "w (grad)");
    // The first call already attached a gradient, and a second one would replace it.
    EXPECT_DEATH(ggml_v3_set_param(ctx.get(), w), "tensor->grad == NULL");

    // 63 characters fill the name buffer up to its terminator. The suffix that cont appends is cut
    // off, so the name comes out unchanged.
    const std::string long_name(63, 'n');
    ggml_v3_tensor * x = t(4);
    ggml_v3_set_name(x, long_name.c_str());
    EXPECT_EQ(std::string(ggml_v3_cont(ctx.get(), x)->name), long_name);
}

TEST_F(V3Ops, RepetitionConcatenationAndRegions) {
    ggml_v3_tensor * a = t(1);
    ggml_v3_tensor * r = ggml_v3_repeat(ctx.get(), a, t(4, 3, 2));
    expect_shape(r, 4, 3, 2, 1);
    // The second argument supplies just the target shape and is not recorded as a source.
    EXPECT_EQ(r->src[1], nullptr);
    EXPECT_DEATH(ggml_v3_repeat(ctx.get(), t(3), t(4)), "ggml_v3_can_repeat\\(a, b\\)");
    ggml_v3_tensor * same = t(4, 3);
    // With equal shapes and no gradient there is nothing to sum, so the operand itself comes back
    // and no node is made. A caller must not assume a new tensor. With a gradient a real node is
    // built.
    EXPECT_EQ(ggml_v3_repeat_back(ctx.get(), same, t(4, 3)), same);
    EXPECT_EQ(ggml_v3_repeat_back(ctx.get(), with_grad(t(4, 3)), t(4, 3))->op, GGML_V3_OP_REPEAT_BACK);

    // Concatenation runs along dimension 2, 2 + 3 = 5, and the other three dimensions must agree.
    expect_shape(ggml_v3_concat(ctx.get(), t(8, 4, 2), t(8, 4, 3)), 8, 4, 5, 1);
    EXPECT_DEATH(ggml_v3_concat(ctx.get(), t(8, 4, 2), t(8, 5, 2)),
                 "a->ne\\[0\\] == b->ne\\[0\\] && a->ne\\[1\\] == b->ne\\[1\\] && a->ne\\[3\\] == b->ne\\[3\\]");

    EXPECT_DEATH(ggml_v3_acc(ctx.get(), t(4, 1, 1, 1, GGML_V3_TYPE_F16), t(2), 8, 8, 8, 0),
                 "a->type == GGML_V3_TYPE_F32");
    // Word 4 records whether the operation works in place, which is the one difference between
    // these two calls. The offset of 4 bytes places the two floats at elements 1 and 2 of the
    // four.
    EXPECT_EQ(ggml_v3_acc_inplace(ctx.get(), t(4), t(2), 16, 16, 16, 4)->op_params[4], 1);
    EXPECT_EQ(ggml_v3_acc(ctx.get(), t(4), t(2), 16, 16, 16, 4)->op_params[4], 0);

    // The 1-D form takes its strides from the destination: 10 floats make 40 bytes per row and 4
    // rows make 160. The offset 12 is in bytes and points at element 3.
    ggml_v3_tensor * s = ggml_v3_set_1d(ctx.get(), t(10, 4), t(3), 12);
    const int32_t expected[] = { 40, 160, 160, 12, 0 };
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(s->op_params[i], expected[i]) << "word " << i;
    }
    // Here the caller supplies the row stride. 80 bytes is twice the destination's own 40, so the
    // two rows land in rows 0 and 2. The next stride, 160, still comes from the destination.
    ggml_v3_tensor * s2 = ggml_v3_set_2d_inplace(ctx.get(), t(10, 4), t(3, 2), 80, 4);
    EXPECT_EQ(s2->op_params[0], 80);
    EXPECT_EQ(s2->op_params[1], 160);
    EXPECT_EQ(s2->op_params[4], 1);
}

TEST_F(V3Ops, CopiesNameWhatTheyWrite) {
    ggml_v3_tensor * k     = t(8, 2);
    ggml_v3_tensor * cache = t(16, 1, 1, 1, GGML_V3_TYPE_F16);
    ggml_v3_set_name(k, "Kcur");
    ggml_v3_set_name(cache, "cache");
    // A copy node is a view of its destination: type and data are those of cache, and the name
    // mentions both tensors. Only the element counts have to agree, so 8 by 2 goes into a flat 16.
    ggml_v3_tensor * c = ggml_v3_cpy(ctx.get(), k, cache);
    EXPECT_STREQ(c->name, "cache (copy of Kcur)");
    EXPECT_EQ(c->type, GGML_V3_TYPE_F16);
    EXPECT_EQ(c->data, cache->data);
    EXPECT_EQ(c->src[1], cache);
    // With an unnamed destination the name is made from the source alone.
    EXPECT_STREQ(ggml_v3_cpy(ctx.get(), k, t(16))->name, "Kcur (copy)");
    EXPECT_DEATH(ggml_v3_cpy(ctx.get(), k, t(15)), "ggml_v3_nelements\\(a\\) == ggml_v3_nelements\\(b\\)");
    EXPECT_STREQ(ggml_v3_cont(ctx.get(), k)->name, "Kcur (cont)");
    EXPECT_DEATH(ggml_v3_cont_2d(ctx.get(), k, 3, 5), "ggml_v3_nelements\\(a\\) == \\(ne0\\*ne1\\*ne2\\*ne3\\)");
}

TEST_F(V3Ops, ReshapesViewsAndPermutations) {
    ggml_v3_tensor * a = t(6, 4);
    ggml_v3_set_name(a, "a");
    // 6 * 4 and 8 * 3 are both 24 elements. No data moves; the row stride is recomputed as 8 * 4 =
    // 32 bytes.
    ggml_v3_tensor * r = ggml_v3_reshape_2d(ctx.get(), a, 8, 3);
    EXPECT_EQ(r->op, GGML_V3_OP_RESHAPE);
    EXPECT_EQ(r->view_src, a);
    EXPECT_EQ(r->view_offs, 0u);
    EXPECT_EQ(r->nb[1], 32u);
    EXPECT_STREQ(r->name, "a (reshaped)");
    // A reshape assumes elements in storage order, which a transposed tensor does not have.
    EXPECT_DEATH(ggml_v3_reshape_2d(ctx.get(), ggml_v3_transpose(ctx.get(), a), 8, 3), "ggml_v3_is_contiguous\\(a\\)");
    EXPECT_DEATH(ggml_v3_reshape_2d(ctx.get(), a, 5, 5), "ggml_v3_nelements\\(a\\) == ne0\\*ne1");

    ggml_v3_tensor * big = t(16, 5);
    // Takes columns 2 to 5 of each row: the offset of 8 bytes skips two floats and the stride of
    // 64 is a full row of big. The higher strides follow as 64 * 5 = 320.
    ggml_v3_tensor * v   = ggml_v3_view_2d(ctx.get(), big, 4, 5, 64, 8);
    EXPECT_EQ(v->nb[1], 64u);
    EXPECT_EQ(v->nb[2], 320u);
    EXPECT_EQ(v->nb[3], 320u);
    EXPECT_EQ(v->data, (char *) big->data + 8);
    // The byte offset is also kept in the parameter words, with its upper half in word 1.
    EXPECT_EQ(v->op_params[0], 8);
    EXPECT_EQ(v->op_params[1], 0);
    // The 80 floats fill the 320 bytes exactly, so any offset at all runs past the end.
    EXPECT_DEATH(ggml_v3_view_1d(ctx.get(), big, 80, 4), "data_size \\+ view_offs <= ggml_v3_nbytes\\(view_src\\)");

    // Argument i names the place that source dimension i moves to. Only sizes and strides are
    // swapped: stepping along the new dimension 0 is a step of one old row, 2 * 4 = 8 bytes.
    ggml_v3_tensor * p = ggml_v3_permute(ctx.get(), t(2, 3, 4, 5), 1, 0, 2, 3);
    expect_shape(p, 3, 2, 4, 5);
    EXPECT_EQ(p->nb[0], 8u);
    EXPECT_EQ(p->nb[1], 4u);
    EXPECT_EQ(p->op, GGML_V3_OP_PERMUTE);
    EXPECT_EQ(p->op_params[0], 1);
    EXPECT_NE(std::string(p->name).find(" (permuted)"), std::string::npos);
    // A permutation that is not its own inverse, which tells the two possible readings of the
    // arguments apart. Size 2 goes to place 2, 3 to place 0, 4 to place 3 and 5 to place 1.
    ggml_v3_tensor * p2 = ggml_v3_permute(ctx.get(), t(2, 3, 4, 5), 2, 0, 3, 1);
    expect_shape(p2, 3, 5, 2, 4);
    EXPECT_DEATH(ggml_v3_permute(ctx.get(), a, 0, 0, 1, 2), "axis0 != axis1");
    EXPECT_DEATH(ggml_v3_permute(ctx.get(), a, 0, 1, 2, 4), "axis3 >= 0 && axis3 < GGML_V3_MAX_DIMS");
    ggml_v3_tensor * tr = ggml_v3_transpose(ctx.get(), a);
    EXPECT_STREQ(tr->name, "a (transposed)");
    EXPECT_TRUE(ggml_v3_is_transposed(tr));
}

TEST_F(V3Ops, RowsDiagonalsPaddingScaling) {
    ggml_v3_tensor * idx = ggml_v3_new_tensor_1d(ctx.get(), GGML_V3_TYPE_I32, 5);
    // Integer rows stay integers, while Q4_0 rows come out as F32. The quantised table is 32 wide
    // because a Q4_0 row consists of whole blocks of 32 values.
    EXPECT_EQ(ggml_v3_get_rows(ctx.get(), t(8, 10, 1, 1, GGML_V3_TYPE_I32), idx)->type, GGML_V3_TYPE_I32);
    ggml_v3_tensor * rows = ggml_v3_get_rows(ctx.get(), t(32, 10, 1, 1, GGML_V3_TYPE_Q4_0), idx);
    EXPECT_EQ(rows->type, GGML_V3_TYPE_F32);
    expect_shape(rows, 32, 5, 1, 1);
    EXPECT_DEATH(ggml_v3_get_rows(ctx.get(), t(8, 10), t(5)), "b->type == GGML_V3_TYPE_I32");
    // The last operand gives the shape of the result: five rows are scattered back into a table of
    // ten.
    expect_shape(ggml_v3_get_rows_back(ctx.get(), t(8, 5), idx, t(8, 10)), 8, 10, 1, 1);
    // Each vector becomes the diagonal of a square matrix, so dimension 1 must still be 1 on
    // input.
    expect_shape(ggml_v3_diag(ctx.get(), t(5, 1, 3)), 5, 5, 3, 1);
    EXPECT_DEATH(ggml_v3_diag(ctx.get(), t(5, 2)), "a->ne\\[1\\] == 1");
    // The amounts are added per dimension: 5 + 1, 2 + 2, 1 + 3 and 1 + 4.
    expect_shape(ggml_v3_pad(ctx.get(), t(5, 2), 1, 2, 3, 4), 6, 4, 4, 5);
    // The factor applies to the first two dimensions, and the third keeps its size.
    ggml_v3_tensor * up = ggml_v3_upscale(ctx.get(), t(5, 2, 3), 2);
    expect_shape(up, 10, 4, 3, 1);
    EXPECT_EQ(up->op_params[0], 2);
}

TEST_F(V3Ops, RopeWordsAndChecks) {
    ggml_v3_tensor * a   = t(128, 4, 3);
    ggml_v3_tensor * pos = ggml_v3_new_tensor_1d(ctx.get(), GGML_V3_TYPE_I32, 3);
    ggml_v3_tensor * r   = ggml_v3_rope(ctx.get(), a, pos, 128, 0, 4096);
    // Words 5 to 10 hold floats as bit patterns: 0x461C4000 is 10000 and 0x3F800000 is 1. The
    // calls below fix the places of further arguments, such as the xpos base in word 11 and its
    // flag in word 12.
    const uint32_t expected[16] = { 0, 128, 0, 4096, 0, 0x461C4000, 0x3F800000, 0, 0x3F800000, 0, 0, 0, 0, 0, 0, 0 };
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(word(r, i), expected[i]) << "word " << i;
    }
    EXPECT_EQ(r->src[1], pos);
    EXPECT_DEATH(ggml_v3_rope(ctx.get(), a, t(3), 128, 0, 4096), "b->type == GGML_V3_TYPE_I32");
    // One position is needed for each entry of dimension 2, so four do not fit a tensor with
    // three.
    EXPECT_DEATH(ggml_v3_rope(ctx.get(), a, ggml_v3_new_tensor_1d(ctx.get(), GGML_V3_TYPE_I32, 4), 128, 0, 0),
                 "a->ne\\[2\\] == b->ne\\[0\\]");
    ggml_v3_tensor * x = ggml_v3_rope_xpos_inplace(ctx.get(), a, pos, 64, 512.0f, true);
    EXPECT_EQ(word(x, 11), bits(512.0f));
    EXPECT_EQ(word(x, 12), 1u);
    EXPECT_EQ(x->view_src, a);

    // The backward form has no gradient of its own, even for an operand that has one.
    ggml_v3_tensor * back = ggml_v3_rope_back(ctx.get(), with_grad(t(8, 2, 3)), pos, 8, 2, 0, 0, 1e4f, 1, 0, 1, 0, 0, 0, false);
    EXPECT_EQ(back->op, GGML_V3_OP_ROPE_BACK);
    EXPECT_EQ(back->grad, nullptr);
    // Refused by testing a single bit of the mode; the call above with mode 2 passes.
    EXPECT_DEATH(ggml_v3_rope_back(ctx.get(), a, pos, 8, 4, 0, 0, 1e4f, 1, 0, 1, 0, 0, 0, false),
                 "\\(mode & 4\\) == 0 && \"ggml_v3_rope_back\\(\\) for ChatGLM not implemented yet\"");
    // The arguments are given distinct values where possible, so that a swapped pair shows up in
    // the words checked.
    ggml_v3_tensor * c = ggml_v3_rope_custom(ctx.get(), a, pos, 64, 2, 2048, 4096, 5e5f, 0.25f, 1.0f, 1.5f, 32.0f, 1.0f);
    EXPECT_EQ(c->op_params[4], 4096);
    EXPECT_EQ(word(c, 6), bits(0.25f));
    EXPECT_EQ(word(c, 10), bits(1.0f));
}

TEST_F(V3Ops, YarnCorrectionRange) {
    float dims[2];
    // The results agree with n_dims * ln(4096 / (2π * beta)) / (2 * ln 10000). For 128 dimensions
    // beta 32 gives 20.9, rounded down to 20, and beta 1 gives 45.03, rounded up to 46.
    ggml_v3_rope_yarn_corr_dims(128, 4096, 10000, 32, 1, dims);
    EXPECT_EQ(dims[0], 20);
    EXPECT_EQ(dims[1], 46);
    ggml_v3_rope_yarn_corr_dims(64, 4096, 10000, 32, 1, dims);
    EXPECT_EQ(dims[0], 10);
    EXPECT_EQ(dims[1], 23);
    // A tiny context makes the logarithm negative for beta 32, and the minute second beta pushes
    // the end to about 9.2. The limits are 0 and n_dims - 1 = 7.
    ggml_v3_rope_yarn_corr_dims(8, 10, 10000, 32, 1e-9f, dims);
    EXPECT_EQ(dims[0], 0) << "a start below 0 is clamped";
    EXPECT_EQ(dims[1], 7) << "an end past the last dimension is clamped";
}

TEST_F(V3Ops, MasksAndSoftMax) {
    ggml_v3_tensor * a = t(32, 4, 8);
    // One 32 by 4 mask serves all eight matrices of a. Its rows must repeat evenly into those of
    // a, which three rows cannot do for four.
    ggml_v3_tensor * s = ggml_v3_soft_max_ext(ctx.get(), a, t(32, 4), 0.125f);
    EXPECT_EQ(s->op, GGML_V3_OP_SOFT_MAX);
    EXPECT_EQ(word(s, 0), bits(0.125f));
    EXPECT_DEATH(ggml_v3_soft_max_ext(ctx.get(), a, t(32, 3), 1.0f), "ggml_v3_can_repeat_rows\\(mask, a\\)");
    // The plain form is the extended one without a mask and with a scale of 1.
    ggml_v3_tensor * plain = ggml_v3_soft_max(ctx.get(), a);
    EXPECT_EQ(plain->src[1], nullptr);
    EXPECT_EQ(word(plain, 0), bits(1.0f));
    EXPECT_DEATH(ggml_v3_soft_max(ctx.get(), ggml_v3_transpose(ctx.get(), t(4, 4))), "ggml_v3_is_contiguous\\(a\\)");
    // Another in-place form that keeps the gradient of its operand.
    ggml_v3_tensor * m = ggml_v3_diag_mask_inf_inplace(ctx.get(), with_grad(t(4, 4)), 3);
    EXPECT_EQ(m->op_params[0], 3);
    EXPECT_NE(m->grad, nullptr);
    EXPECT_EQ(ggml_v3_diag_mask_zero(ctx.get(), a, 1)->op, GGML_V3_OP_DIAG_MASK_ZERO);
    EXPECT_DEATH(ggml_v3_alibi(ctx.get(), a, -1, 4, 8.0f), "n_past >= 0");
    // The result shares the data of a, although the function's name does not say that it works in
    // place.
    ggml_v3_tensor * al = ggml_v3_alibi(ctx.get(), a, 2, 4, 8.0f);
    EXPECT_EQ(al->data, a->data);
    EXPECT_EQ(word(al, 2), bits(8.0f));
}

TEST_F(V3Ops, FusedAttentionAndWindows) {
    ggml_v3_tensor * q = t(64, 8, 4);
    ggml_v3_tensor * k = t(64, 16, 4);
    ggml_v3_tensor * v = t(16, 64, 4);
    ggml_v3_tensor * back = ggml_v3_flash_attn_back(ctx.get(), q, k, v, t(64, 8, 4), true);
    // The gradients for q, k and v share one flat tensor: 64 * 8 * 4 = 2048, 64 * 16 * 4 = 4096
    // and 16 * 64 * 4 = 4096 elements, together 10240.
    expect_shape(back, 10240, 1, 1, 1);
    EXPECT_EQ(back->op_params[0], 1);
    // The incoming gradient must have as many rows as q, which is 8.
    EXPECT_DEATH(ggml_v3_flash_attn_back(ctx.get(), q, k, v, t(64, 9, 4), true), "d->ne\\[1\\] == N");
    ggml_v3_tensor * fa = ggml_v3_flash_attn(ctx.get(), q, k, v, false);
    expect_shape(fa, 64, 8, 4, 1);
    EXPECT_EQ(fa->src[2], v);

    // 14 is not a multiple of 8, so each side is padded to 16 and cut into two windows, four in
    // total. The words keep both counts and the window size; win_unpart is given the original 14
    // by 14 to drop the padding again.
    ggml_v3_tensor * w = ggml_v3_win_part(ctx.get(), t(768, 14, 14), 8);
    expect_shape(w, 768, 8, 8, 4);
    EXPECT_EQ(w->op_params[0], 2);
    EXPECT_EQ(w->op_params[1], 2);
    EXPECT_EQ(w->op_params[2], 8);
    expect_shape(ggml_v3_win_unpart(ctx.get(), w, 14, 14, 8), 768, 14, 14, 1);
    // Relative offsets between 14 positions run from -13 to 13, so the table needs 2 * 14 - 1 = 27
    // rows. The result is F16 even for an F32 table.
    ggml_v3_tensor * rel = ggml_v3_get_rel_pos(ctx.get(), t(64, 27), 14, 14);
    EXPECT_EQ(rel->type, GGML_V3_TYPE_F16);
    expect_shape(rel, 64, 14, 14, 1);
    EXPECT_DEATH(ggml_v3_get_rel_pos(ctx.get(), t(64, 27), 14, 16), "qh == kh");
    EXPECT_DEATH(ggml_v3_get_rel_pos(ctx.get(), t(64, 26), 14, 14), "2\\*MAX\\(qh, kh\\) - 1 == a->ne\\[1\\]");
}

TEST_F(V3Ops, ConvolutionAndPoolingShapes) {
    ggml_v3_tensor * kernel = t(3, 3, 4, 8);
    ggml_v3_tensor * image  = t(32, 32, 4);
    // Each column holds one flattened patch, 3 * 3 * 4 = 36 values. Padding of 1 keeps the size:
    // 32 + 2 - 3 + 1 = 32.
    ggml_v3_tensor * cols   = ggml_v3_im2col(ctx.get(), kernel, image, 1, 1, 1, 1, 1, 1, true);
    EXPECT_EQ(cols->type, GGML_V3_TYPE_F16);
    expect_shape(cols, 36, 32, 32, 1);
    ggml_v3_tensor * conv = ggml_v3_conv_2d_s1_ph(ctx.get(), kernel, image);
    expect_shape(conv, 32, 32, 8, 1);
    // Stride equal to the kernel size and no padding, so the patches do not overlap and 32 / 2 =
    // 16 remain per side.
    expect_shape(ggml_v3_conv_2d_sk_p0(ctx.get(), t(2, 2, 4, 8), image), 16, 16, 8, 1);

    ggml_v3_tensor * k1 = t(5, 3, 6);      // width, input channels, output channels
    ggml_v3_tensor * s1 = t(20, 3);        // length, channels
    ggml_v3_tensor * c1 = ggml_v3_conv_1d_ph(ctx.get(), k1, s1, 1, 1);
    expect_shape(c1, 20, 6, 1, 1);
    // The convolution is composed of several nodes. Following the first source three times leads
    // to the one that takes the signal as its second source.
    EXPECT_EQ(c1->src[0]->src[0]->src[0]->src[1], s1) << "padded by half the kernel: the output keeps the length";

    EXPECT_DEATH(ggml_v3_conv_transpose_1d(ctx.get(), t(3, 2, 4), t(10, 4), 1, 1, 1), "p0 == 0");
    // The length is (10 - 1) * 2 + 3 = 21. The kernel lists output channels before input channels
    // here, the reverse of the plain 1-D convolution above.
    expect_shape(ggml_v3_conv_transpose_1d(ctx.get(), t(3, 2, 4), t(10, 4), 2, 0, 1), 21, 2, 1, 1);
    // By the same rule (7 - 1) * 2 + 3 = 15 and (6 - 1) * 2 + 3 = 13; the batch of 2 is kept.
    expect_shape(ggml_v3_conv_transpose_2d_p0(ctx.get(), t(3, 3, 5, 4), t(7, 6, 4, 2), 2), 15, 13, 5, 2);

    // (10 - 3) / 2 + 1 in whole numbers is 4, and the last value of each row stays outside the
    // windows.
    expect_shape(ggml_v3_pool_1d(ctx.get(), t(10, 3), GGML_V3_OP_POOL_AVG, 3, 2, 0), 4, 3, 1, 1);
    // The padding may be fractional and counts in the shape: (10 + 2 * 0.5 - 2) / 2 + 1 = 5.5 is
    // cut to 5. Without padding, the height (9 - 2) / 2 + 1 = 4.5 gives 4.
    ggml_v3_tensor * p2 = ggml_v3_pool_2d(ctx.get(), t(10, 9, 2), GGML_V3_OP_POOL_MAX, 2, 2, 2, 2, 0.5f, 0);
    expect_shape(p2, 5, 4, 2, 1);
    EXPECT_EQ(p2->op_params[5], 0);
}

// The composed convolutions against a direct sum, one image and a batch of two: every image of the
// batch keeps its own output channels.
TEST_F(V3Ops, ConvolutionsKeepEachImageOfABatchApart) {
    // A repeatable pattern: with 7, 11, 0.1 and 0.5 the first values are -0.5, 0.2 and -0.2. An
    // image here has 24 or 12 values, no multiple of the period 13, so the two images of a batch
    // differ and a mix-up between them becomes visible.
    auto fill = [](ggml_v3_tensor * x, int mul, int mod, float step, float shift) {
        for (int i = 0; i < ggml_v3_nelements(x); ++i) {
            ggml_v3_set_f32_1d(x, i, step * float((i * mul) % mod) - shift);
        }
    };
    // im2col turns the input into F16, so the direct sum has to round its inputs the same way.
    auto half = [](float x) { return ggml_v3_fp16_to_fp32(ggml_v3_fp32_to_fp16(x)); };
    // The graph is allocated in the fixture's context too, so the result stays readable after the
    // call.
    auto run = [&](ggml_v3_tensor * y) {
        ggml_v3_cgraph * g = ggml_v3_new_graph(ctx.get());
        ggml_v3_build_forward_expand(g, y);
        ggml_v3_graph_compute_with_ctx(ctx.get(), g, 2);
    };
    const int IC = 2, OC = 3;
    for (int N : { 1, 2 }) {
        SCOPED_TRACE(testing::Message() << "batch " << N);
        // 2-D: kernel 2x2, input 4x3, stride 1, padding (1, 0)
        const int W = 4, H = 3, K = 2;
        ggml_v3_tensor * k2 = t(K, K, IC, OC, GGML_V3_TYPE_F16);
        ggml_v3_tensor * x2 = t(W, H, IC, N);
        fill(k2, 7, 11, 0.1f, 0.5f);
        fill(x2, 5, 13, 0.2f, 1.0f);
        ggml_v3_tensor * y2 = ggml_v3_conv_2d(ctx.get(), k2, x2, 1, 1, 1, 0, 1, 1);
        // The width is 4 + 2 * 1 - 2 + 1 = 5 and the height, without padding, 3 - 2 + 1 = 2.
        expect_shape(y2, W + 1, H - 1, OC, N);
        run(y2);
        for (int n = 0; n < N; ++n) for (int oc = 0; oc < OC; ++oc)
        for (int oy = 0; oy < y2->ne[1]; ++oy) for (int ox = 0; ox < y2->ne[0]; ++ox) {
            double ref = 0;
            for (int ic = 0; ic < IC; ++ic) for (int ky = 0; ky < K; ++ky) for (int kx = 0; kx < K; ++kx) {
                // The shift by 1 is the horizontal padding, and columns outside the image count as
                // zero. There is no vertical padding, so iy cannot be negative.
                const int ix = ox + kx - 1, iy = oy + ky;
                if (ix >= 0 && ix < W && iy < H) {
                    ref += double(ggml_v3_get_f32_nd(k2, kx, ky, ic, oc)) * half(ggml_v3_get_f32_nd(x2, ix, iy, ic, n));
                }
            }
            // Image and output channel are separate indices here, so a result with these two
            // dimensions exchanged fails for the batch of two.
            ASSERT_NEAR(ggml_v3_get_f32_nd(y2, ox, oy, oc, n), ref, 1e-4) << "2-D " << n << " " << oc << " " << oy << " " << ox;
        }
        // 1-D: kernel 3, length 6, stride 1, padding 1
        const int L = 6, K1 = 3;
        ggml_v3_tensor * k1 = t(K1, IC, OC, 1, GGML_V3_TYPE_F16);
        ggml_v3_tensor * x1 = t(L, IC, N);
        fill(k1, 7, 11, 0.1f, 0.5f);
        fill(x1, 5, 13, 0.2f, 1.0f);
        ggml_v3_tensor * y1 = ggml_v3_conv_1d(ctx.get(), k1, x1, 1, 1, 1);
        // The length stays 6 + 2 - 3 + 1 = 6. The batch is dimension 2 in the 1-D case, not 3 as
        // above.
        expect_shape(y1, L, OC, N, 1);
        run(y1);
        for (int n = 0; n < N; ++n) for (int oc = 0; oc < OC; ++oc) for (int o = 0; o < L; ++o) {
            double ref = 0;
            for (int ic = 0; ic < IC; ++ic) for (int kx = 0; kx < K1; ++kx) {
                const int ix = o + kx - 1;
                if (ix >= 0 && ix < L) {
                    ref += double(ggml_v3_get_f32_nd(k1, kx, ic, oc, 0)) * half(ggml_v3_get_f32_nd(x1, ix, ic, n, 0));
                }
            }
            ASSERT_NEAR(ggml_v3_get_f32_nd(y1, o, oc, n, 0), ref, 1e-4) << "1-D " << n << " " << oc << " " << o;
        }
    }
}

} // namespace
