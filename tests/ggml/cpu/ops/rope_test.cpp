// ROPE / ROPE_BACK in the normal, NeoX and ChatGLM forms against a double-precision reference of
// the rotation (YaRN blend, frequency factors, xPos), the identities of the forms, and refusals.
#include "nnops_helpers.h"

#include "ops/rope.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <thread>

using namespace nntest;

namespace {

// One set of parameters feeds both the node under test (rope_node) and the double-precision
// reference (rope_ref), so the two can't drift apart. The defaults turn every extra off:
// ext_factor 0 skips the YaRN blend, xpos_base 0 skips xPos, and the scale and magnitude are 1.
struct RopeParams {
    int n_dims = 0, mode = 0, n_ctx = 0, n_ctx_orig = 4096;
    float freq_base = 10000, freq_scale = 1, ext_factor = 0, attn_factor = 1, beta_fast = 32, beta_slow = 1;
    float xpos_base = 0;
    bool xpos_down = false;
};

// The result takes the type and all four extents of x. ff may be null, which stands for no
// frequency factors. The parameters go to fixed slots 1 to 12, integers and floats by different
// setters, so a slot written with the wrong setter would hand the kernel the wrong bits.
ggml_tensor * rope_node(ggml_context * ctx, ggml_op op, ggml_tensor * x, ggml_tensor * pos, ggml_tensor * ff,
                        const RopeParams & p) {
    ggml_tensor * n = new_node(ctx, op, x->type, {x->ne[0], x->ne[1], x->ne[2], x->ne[3]}, {x, pos, ff});
    set_param_i32(n, 1, p.n_dims);
    set_param_i32(n, 2, p.mode);
    set_param_i32(n, 3, p.n_ctx);
    set_param_i32(n, 4, p.n_ctx_orig);
    set_param_f32(n, 5, p.freq_base);
    set_param_f32(n, 6, p.freq_scale);
    set_param_f32(n, 7, p.ext_factor);
    set_param_f32(n, 8, p.attn_factor);
    set_param_f32(n, 9, p.beta_fast);
    set_param_f32(n, 10, p.beta_slow);
    set_param_f32(n, 11, p.xpos_base);
    set_param_i32(n, 12, p.xpos_down ? 1 : 0);
    return n;
}

// One position is needed for each index of x's dimension 2: rope_ref reads get(pos, i2) and
// applies that position to every row of the slice.
ggml_tensor * positions(ggml_context * ctx, std::initializer_list<double> p) {
    ggml_tensor * t = new_tensor(ctx, GGML_TYPE_I32, {(int64_t) p.size()});
    fill_values(t, p);
    return t;
}

// Angle and magnitude of pair index i0 (even) at position pos, as the YaRN blend defines them.
void yarn_ref(const RopeParams & p, double theta_extrap, int i0, double * theta, double * mscale) {
    float corr[2];
    // The ramp limits come from the library's own function, so the reference checks what the
    // kernel does with the limits and not the limits themselves.
    ggml_rope_yarn_corr_dims(p.n_dims, p.n_ctx_orig, p.freq_base, p.beta_fast, p.beta_slow, corr);
    *theta = p.freq_scale * theta_extrap;
    *mscale = p.attn_factor;
    // With ext_factor 0 the angle is just freq_scale times the extrapolated one and the magnitude
    // is attn_factor alone; the logarithmic factor applies only together with the blend.
    if (p.ext_factor != 0) {
        // i0 / 2 is an integer division that yields the pair index. The floor of 0.001 avoids
        // dividing by zero when both limits coincide. With limits 2 and 6, pair 4 gives y = 0.5.
        const double y = (i0 / 2 - corr[0]) / std::max(0.001, (double) corr[1] - corr[0]);
        // Pairs below the ramp get the full ext_factor, pairs above it none. For ext_factor 0.5
        // and freq_scale 0.25, a pair below the ramp turns by 0.25 * 0.5 + 1 * 0.5 = 0.625 of the
        // extrapolated angle.
        const double mix = (1 - std::min(1.0, std::max(0.0, y))) * p.ext_factor;
        *theta = *theta * (1 - mix) + theta_extrap * mix;
        *mscale *= 1 + 0.1 * std::log(1 / p.freq_scale);
    }
}

// Computes the expected output for the whole tensor, row by row with dimension 0 running fastest,
// the order in which the tests compare it with values(). The mode selects how elements are paired
// and which angle each pair gets; the rotation itself is shared by all forms.
std::vector<double> rope_ref(const ggml_tensor * x, const ggml_tensor * pos, const ggml_tensor * ff,
                             const RopeParams & p, bool forward) {
    const int64_t ne0 = x->ne[0];
    const int nd = p.n_dims;
    const double theta_scale = std::pow((double) p.freq_base, -2.0 / nd);
    // Backward negates the sines only, which gives the inverse rotation. The magnitude is applied
    // the same way in both directions, so ROPE_BACK undoes ROPE only where that magnitude is 1.
    const double sgn = forward ? 1 : -1;
    std::vector<double> out;
    for (int64_t i3 = 0; i3 < x->ne[3]; i3++)
        for (int64_t i2 = 0; i2 < x->ne[2]; i2++)
            for (int64_t i1 = 0; i1 < x->ne[1]; i1++) {
                const double ps = get(pos, i2);
                std::vector<double> r(ne0);
                // Starting from a copy of the row makes elements that no pair covers pass through
                // unchanged, which is the expected result for partial rotations.
                for (int64_t i = 0; i < ne0; i++) r[i] = get(x, i, i1, i2, i3);
                // Both inputs are read from x and not from r, so writing r[a] can't disturb the
                // value needed for r[b]. The pair's magnitude m multiplies both outputs.
                auto rot = [&](int64_t a, int64_t b, double th, double m) {
                    const double x0 = get(x, a, i1, i2, i3), x1 = get(x, b, i1, i2, i3);
                    r[a] = m * (x0 * std::cos(th) - x1 * sgn * std::sin(th));
                    r[b] = m * (x0 * sgn * std::sin(th) + x1 * std::cos(th));
                };
                // Bit 4 is tested before bit 2. This form rotates two blocks of nd values, each
                // with its own position stream, and so needs 2 * nd <= ne0. With n_ctx 10 the
                // bound is 8: position 12 turns the first block by 8 and the second by 4, while
                // position 1 gives 1 and 0.
                if (p.mode & 4) {
                    // Widening to 64 bits before subtracting keeps INT32_MIN - 2 from overflowing.
                    // The cast to float then rounds: INT32_MAX - 2 becomes 2147483648.
                    const double m = (float) ((int64_t) p.n_ctx - 2); // the kernel's single-precision bound
                    for (int k = 0; k < nd / 2; k++) {
                        rot(k, k + nd / 2, std::min(ps, m) * std::pow(theta_scale, k), 1);
                        rot(k + nd, k + nd + nd / 2, std::max(ps - m, 0.0) * std::pow(theta_scale, k), 1);
                    }
                } else if (p.mode & 2) {
                    // Partners lie half the rotated width apart: with nd = 64, element 0 pairs
                    // with 32 and element 31 with 63.
                    for (int k = 0; k < nd / 2; k++) {
                        double th, ms;
                        // A frequency factor divides the extrapolated angle before the blend, so
                        // it affects both parts of it. The index is passed as 2 * k because
                        // yarn_ref expects the even element index and halves it.
                        yarn_ref(p, ps * std::pow(theta_scale, k) / (ff ? get(ff, k) : 1.0), 2 * k, &th, &ms);
                        rot(k, k + nd / 2, th, ms);
                    }
                } else {
                    // Here partners are adjacent elements, so i0 steps by 2 and i0 / 2 is the
                    // pair's exponent. Frequency factors are not consulted in this form.
                    for (int64_t i0 = 0; i0 < nd; i0 += 2) {
                        double th, ms;
                        yarn_ref(p, ps * std::pow(theta_scale, i0 / 2), (int) i0, &th, &ms);
                        if (p.xpos_base != 0) {
                            // For a positive position the base is below 1, so zeta shrinks the
                            // values, most strongly at i0 = 0 where the base is 0.4 / 1.4 = 1 /
                            // 3.5. xpos_down takes the reciprocal: at position 300 with xpos_base
                            // 512, pair 0 grows by about 2.08.
                            double zeta = std::pow((i0 + 0.4 * ne0) / (1.4 * ne0), ps / p.xpos_base);
                            ms *= p.xpos_down ? 1 / zeta : zeta;
                        }
                        rot(i0, i0 + 1, th, ms);
                    }
                }
                out.insert(out.end(), r.begin(), r.end());
            }
    return out;
}

// One row of the parameter table: name becomes the test's suffix, with_ff asks for a frequency
// factor per pair, and nth is the thread count of the run.
struct RopeCase {
    const char * name;
    ggml_type type;
    int64_t ne0;
    RopeParams p;
    bool with_ff;
    int nth;
};

TEST_ROW_NAME(RopeCase, name)

RopeParams make(int n_dims, int mode, float freq_scale = 1, float ext_factor = 0, float attn = 1, float xpos = 0,
                bool down = false) {
    RopeParams p;
    p.n_dims = n_dims;
    p.mode = mode;
    // A short context puts the ChatGLM bound at 8, inside the range of test positions, so that
    // both position streams are exercised.
    p.n_ctx = 10;
    p.freq_scale = freq_scale;
    p.ext_factor = ext_factor;
    p.attn_factor = attn;
    p.xpos_base = xpos;
    p.xpos_down = down;
    return p;
}

// The TEST_P cases run under the suite name Forms/Rope, so the plain TEST(Rope, ...) cases further
// down form a separate suite and may use a different fixture class.
class Rope : public ::testing::TestWithParam<RopeCase> {};

// Positions up to 3000 make the angles large: single-precision angle arithmetic then dominates.
TEST_P(Rope, ForwardAndBackMatchReference) {
    const RopeCase c = GetParam();
    for (bool forward : {true, false}) {
        Context ctx;
        ggml_tensor * x = new_tensor(ctx, c.type, {c.ne0, 3, 4, 2});
        fill_uniform(x, 21);
        // xPos scales values by up to 3.5^(p / xpos_base): keep the magnitudes moderate there.
        ggml_tensor * pos = positions(ctx, {0, 1, 12, c.p.xpos_base != 0 ? 300.0 : 3000.0});
        ggml_tensor * ff = nullptr;
        if (c.with_ff) {
            // One factor for each rotated pair, which is the least length the kernel accepts (see
            // Refusals).
            ff = new_tensor(ctx, GGML_TYPE_F32, {c.p.n_dims / 2});
            fill_uniform(ff, 22, 1.0f, 4.0f);
        }
        ggml_tensor * y = rope_node(ctx, forward ? GGML_OP_ROPE : GGML_OP_ROPE_BACK, x, pos, ff, c.p);
        compute(y, c.nth);
        // Half precision keeps 10 fraction bits, so rounding the stored result alone costs up to
        // about 5e-4 relative; the F16 bound has to lie above that.
        const double tol = c.type == GGML_TYPE_F16 ? 2e-3 : 2e-4;
        EXPECT_LT(max_rel_diff(values(y), rope_ref(x, pos, ff, c.p, forward)), tol) << (forward ? "ROPE" : "ROPE_BACK");
    }
}

// Each input has 3 * 4 * 2 = 24 rows, so 5 threads get an uneven split. Rows whose n_dims is below
// ne0 also cover a partial rotation, except in the ChatGLM rows, where two blocks of 32 fill the
// 64 values.
INSTANTIATE_TEST_SUITE_P(Forms, Rope, ::testing::Values(
    RopeCase{"Normal", GGML_TYPE_F32, 128, make(64, 0), false, 3},
    RopeCase{"NormalOddRowCount", GGML_TYPE_F32, 10, make(10, 0), false, 5},
    RopeCase{"NormalYarn", GGML_TYPE_F32, 64, make(64, 0, 0.25f, 0.5f), false, 2},
    RopeCase{"NormalXposDown", GGML_TYPE_F32, 32, make(32, 0, 1, 0, 1, 512, true), false, 1},
    RopeCase{"NormalF16", GGML_TYPE_F16, 64, make(64, 0), false, 4},
    RopeCase{"Neox", GGML_TYPE_F32, 128, make(64, 2), false, 3},
    RopeCase{"NeoxYarnFreqFactors", GGML_TYPE_F32, 96, make(64, 2, 0.25f, 0.5f, 0.8f), true, 4},
    RopeCase{"NeoxF16", GGML_TYPE_F16, 80, make(32, 2), false, 2},
    RopeCase{"NeoxF16FreqFactors", GGML_TYPE_F16, 64, make(64, 2), true, 3},
    RopeCase{"ChatGlm", GGML_TYPE_F32, 64, make(32, 4), false, 3},
    RopeCase{"ChatGlmF16", GGML_TYPE_F16, 64, make(32, 4), false, 2}),
    test_names::param_name);

struct GlmContextCase {
    const char * name;
    int32_t n_ctx;
};

TEST_ROW_NAME(GlmContextCase, name)

class RopeGlmContext : public ::testing::TestWithParam<GlmContextCase> {};

// The ChatGLM form bounds the position stream by the context length less 2, whatever length the
// node carries. One pair per stream, at positions whose distances from the bound single precision
// holds exactly, so the reference's angles are the kernel's.
TEST_P(RopeGlmContext, ContextLengthAtTheLimitsOfItsType) {
    const GlmContextCase c = GetParam();
    // With n_dims 2 there is a single pair per stream and its exponent is 0, so the angle is the
    // bounded position itself.
    RopeParams p = make(2, 4);
    p.n_ctx = c.n_ctx;
    for (bool forward : {true, false}) {
        Context ctx;
        ggml_tensor * x = new_tensor(ctx, GGML_TYPE_F32, {4, 2, 3});
        fill_uniform(x, 23);
        // For n_ctx 0 the bound is -2, and position 256 splits into -2 and 258. For INT32_MIN the
        // bound is -2147483648, and 256 gives a distance of 2147483904, a multiple of 256 and thus
        // exact in a float.
        ggml_tensor * pos = positions(ctx, {0, 256, -256});
        ggml_tensor * y = rope_node(ctx, forward ? GGML_OP_ROPE : GGML_OP_ROPE_BACK, x, pos, nullptr, p);
        compute(y, 2);
        EXPECT_LT(max_rel_diff(values(y), rope_ref(x, pos, nullptr, p, forward)), 2e-4) << (forward ? "ROPE" : "ROPE_BACK");
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, RopeGlmContext, ::testing::Values(
    GlmContextCase{"Lowest", INT32_MIN},
    GlmContextCase{"Zero", 0},
    GlmContextCase{"Highest", INT32_MAX}),
    test_names::param_name);

// A node that differs from the one before in a single angle parameter gets the angles of its own:
// its result equals, bit for bit, the same node's result after an unrelated node.
TEST(Rope, EachNodeGetsTheAnglesOfItsOwnParameters) {
    // Each change edits exactly one of its arguments. The lambdas capture nothing, which is what
    // lets them convert to this plain function pointer.
    struct Change {
        const char * what;
        void (*apply)(RopeParams & p, ggml_op & op, double & pos);
    };
    const Change changes[] = {
        {"position", [](RopeParams &, ggml_op &, double & pos) { pos += 1; }},
        {"freq_base", [](RopeParams & p, ggml_op &, double &) { p.freq_base = 5000; }},
        {"freq_scale", [](RopeParams & p, ggml_op &, double &) { p.freq_scale = 0.25f; }},
        {"ext_factor", [](RopeParams & p, ggml_op &, double &) { p.ext_factor = 0.25f; }},
        {"attn_factor", [](RopeParams & p, ggml_op &, double &) { p.attn_factor = 0.8f; }},
        {"beta_fast", [](RopeParams & p, ggml_op &, double &) { p.beta_fast = 16; }},
        {"n_ctx_orig", [](RopeParams & p, ggml_op &, double &) { p.n_ctx_orig = 2048; }},
        {"n_dims", [](RopeParams & p, ggml_op &, double &) { p.n_dims = 32; }},
        {"back", [](RopeParams &, ggml_op & op, double &) { op = GGML_OP_ROPE_BACK; }},
        {"neox", [](RopeParams & p, ggml_op &, double &) { p.mode = 2; }},
    };
    for (int base_mode : {0, 2}) {
        for (const Change & c : changes) {
            Context ctx;
            ggml_tensor * x = new_tensor(ctx, GGML_TYPE_F32, {64, 4, 1});
            fill_uniform(x, 31);
            // The base already has a nonzero ext_factor and a freq_scale other than 1. Without the
            // blend, beta_fast and n_ctx_orig would not enter the angles and their rows would test
            // nothing.
            const RopeParams base = make(64, base_mode, 0.5f, 0.5f, 0.9f);
            RopeParams p = base;
            ggml_op op = GGML_OP_ROPE;
            double pos = 17;
            c.apply(p, op, pos);
            // Other width, other position and the opposite mode (2 - base_mode swaps 0 and 2), so
            // this node shares no angles with the ones under test.
            ggml_tensor * unrelated = rope_node(ctx, GGML_OP_ROPE, x, positions(ctx, {999}), nullptr, make(48, 2 - base_mode));
            ggml_tensor * first = rope_node(ctx, GGML_OP_ROPE, x, positions(ctx, {17}), nullptr, base);
            ggml_tensor * alone = rope_node(ctx, op, x, positions(ctx, {pos}), nullptr, p);
            ggml_tensor * after = rope_node(ctx, op, x, positions(ctx, {pos}), nullptr, p);
            // The order is the test. "alone" follows the unrelated node, then the unrelated node
            // runs again, and "after" follows "first", which differs from it in one parameter.
            // Angles wrongly carried over from "first" would make the two results differ. They are
            // separate nodes so that both results survive for the comparison.
            compute(unrelated);
            compute(alone);
            compute(unrelated);
            compute(first);
            compute(after);
            EXPECT_EQ(values(after), values(alone)) << c.what << ", mode " << base_mode;
        }
    }
}

// A prompt's nodes: many positions a node, the tables of nodes before held beside each other. Nodes
// of other lengths and parameters, at positions a whole number of the memo's slots apart, negative
// ones and one too long to hold come between; every node must get the bits it gets on a thread of
// its own, whose tables start empty.
TEST(Rope, PromptNodesGetTheAnglesOfTheirOwnPositions) {
    Context ctx;
    auto node = [&](int64_t width, int n_dims, int mode, double first, double step, float freq_scale) {
        ggml_tensor * x = new_tensor(ctx, GGML_TYPE_F32, {width, 3, 40});
        fill_uniform(x, 37);
        ggml_tensor * pos = new_tensor(ctx, GGML_TYPE_I32, {40});
        // Positions form an arithmetic run: first -39 with step 1 ends at 0, first 1 with step 128
        // ends at 4993.
        for (int i = 0; i < 40; i++) ((int32_t *) pos->data)[i] = (int32_t) (first + i * step);
        return rope_node(ctx, GGML_OP_ROPE, x, pos, nullptr, make(n_dims, mode, freq_scale));
    };
    ggml_tensor * const first = node(64, 64, 0, 1, 1, 1.0f);
    // The node "first" stands in the list three times, so it is recomputed after other nodes have
    // run on the same thread.
    ggml_tensor * const nodes[] = {
        first,                          node(32, 32, 0, 41, 1, 1.0f),   first,
        node(64, 64, 2, 129, 1, 1.0f),  node(64, 64, 0, 1, 1, 0.5f),    node(64, 64, 0, -39, 1, 1.0f),
        node(8200, 8200, 0, 1, 1, 1.0f), node(64, 64, 0, 1, 128, 1.0f), first,
        node(32, 32, 0, 1, 1, 1.0f),
    };
    for (ggml_tensor * n : nodes) {
        std::vector<double> alone;
        // A new thread per node starts with fresh thread-local state, while the test's own thread
        // keeps its state through the whole loop. Both runs write the same node's data, so the
        // result is copied out before the join and the second compute.
        std::thread([&] {
            compute(n);
            alone = values(n);
        }).join();
        compute(n);
        EXPECT_EQ(values(n), alone) << n->ne[0] << " wide, mode " << n->op_params[2] << ", first position "
                                    << ((const int32_t *) n->src[1]->data)[0];
    }
}

TEST(Rope, PositionZeroIsIdentity) {
    for (int mode : {0, 2}) {
        Context ctx;
        ggml_tensor * x = new_tensor(ctx, GGML_TYPE_F32, {64, 2, 1});
        fill_uniform(x, 1);
        ggml_tensor * y = rope_node(ctx, GGML_OP_ROPE, x, positions(ctx, {0}), nullptr, make(64, mode));
        compute(y, 2);
        // Exact equality is justified: cos 0 is 1, sin 0 is 0 and the magnitude is 1, so no
        // rounding takes place.
        EXPECT_EQ(values(y), values(x)) << "mode " << mode;
    }
}

TEST(Rope, BackRestoresTheInput) {
    for (int mode : {0, 2, 4}) {
        Context ctx;
        ggml_tensor * x = new_tensor(ctx, GGML_TYPE_F32, {64, 3, 2});
        fill_uniform(x, 2);
        ggml_tensor * pos = positions(ctx, {7, 41});
        // ChatGLM rotates 2 * n_dims values, so 32 is the most a 64-wide row allows; 48 leaves a
        // tail of 16 in the other modes. make's defaults keep the magnitude at 1, without which
        // the round trip would not return the input.
        const RopeParams p = make(mode == 4 ? 32 : 48, mode);
        ggml_tensor * y = rope_node(ctx, GGML_OP_ROPE, x, pos, nullptr, p);
        ggml_tensor * z = rope_node(ctx, GGML_OP_ROPE_BACK, y, pos, nullptr, p);
        compute(y, 3);
        compute(z, 3);
        const auto a = values(x), b = values(z);
        for (size_t i = 0; i < a.size(); i++) {
            ASSERT_NEAR(a[i], b[i], 1e-6) << "mode " << mode << " element " << i;
        }
    }
}

TEST(Rope, NeoxLeavesTheTailUnchanged) {
    Context ctx;
    ggml_tensor * x = new_tensor(ctx, GGML_TYPE_F32, {128, 2, 1});
    fill_uniform(x, 3);
    ggml_tensor * y = rope_node(ctx, GGML_OP_ROPE, x, positions(ctx, {5}), nullptr, make(64, 2));
    compute(y);
    // The tail is compared exactly because it should be copied and not rotated by some small
    // angle.
    for (int i1 = 0; i1 < 2; i1++)
        for (int i = 64; i < 128; i++) ASSERT_EQ(get(y, i, i1), get(x, i, i1));
}

// A partial rotation in the normal form turns only the first n_dims values (adjacent pairs) and
// passes the rest through, for both element types and both directions, with and without YaRN
// and xPos.
TEST(Rope, NormalPartialRotationLeavesTheTailUnchanged) {
    struct Row {
        const char * name;
        ggml_type type;
        ggml_op op;
        RopeParams p;
    };
    const Row rows[] = {
        {"F32", GGML_TYPE_F32, GGML_OP_ROPE, make(32, 0)},
        {"F32Back", GGML_TYPE_F32, GGML_OP_ROPE_BACK, make(32, 0)},
        {"F32Yarn", GGML_TYPE_F32, GGML_OP_ROPE, make(48, 0, 0.25f, 0.5f, 0.9f)},
        {"F32Xpos", GGML_TYPE_F32, GGML_OP_ROPE, make(32, 0, 1, 0, 1, 512)},
        {"F16", GGML_TYPE_F16, GGML_OP_ROPE, make(16, 0)},
    };
    for (const Row & r : rows) {
        Context ctx;
        ggml_tensor * x = new_tensor(ctx, r.type, {64, 3, 2});
        fill_uniform(x, 4);
        ggml_tensor * pos = positions(ctx, {5, 300});
        ggml_tensor * y = rope_node(ctx, r.op, x, pos, nullptr, r.p);
        compute(y, 2);
        const double tol = r.type == GGML_TYPE_F16 ? 2e-3 : 2e-4;
        // The reference comparison covers whole rows within a tolerance; the loop after it
        // additionally demands that the tail from n_dims on matches bit-exact values.
        EXPECT_LT(max_rel_diff(values(y), rope_ref(x, pos, nullptr, r.p, r.op == GGML_OP_ROPE)), tol) << r.name;
        for (int i2 = 0; i2 < 2; i2++)
            for (int i1 = 0; i1 < 3; i1++)
                for (int i = r.p.n_dims; i < 64; i++) ASSERT_EQ(get(y, i, i1, i2), get(x, i, i1, i2)) << r.name;
    }
}

TEST(Rope, YarnRampAndAngle) {
    EXPECT_EQ(ggml_rope_yarn_ramp(2, 6, 2), 1.0f);   // pair 1, below the range
    EXPECT_EQ(ggml_rope_yarn_ramp(2, 6, 16), 0.0f);  // pair 8, above it
    // Element 8 is pair 4, halfway between 2 and 6.
    EXPECT_FLOAT_EQ(ggml_rope_yarn_ramp(2, 6, 8), 0.5f);
    const float corr[2] = {2, 6};
    float c, s;
    // Below the range with ext_factor 0.5: half interpolated, half extrapolated, magnitude 1 + 0.1 ln 4.
    ggml_rope_yarn(1.0f, 0.25f, corr, 0, 0.5f, 1.0f, &c, &s);
    // The angle comes to 0.625 and the magnitude to about 1.139, which multiplies cosine and sine
    // alike.
    const double th = 0.25 * 0.5 + 1.0 * 0.5, m = 1 + 0.1 * std::log(4.0);
    EXPECT_NEAR(c, std::cos(th) * m, 1e-6);
    EXPECT_NEAR(s, std::sin(th) * m, 1e-6);
}

TEST(RopeDeathTest, Refusals) {
    Context ctx;
    ggml_tensor * x = new_tensor(ctx, GGML_TYPE_F32, {64, 1, 1});
    ggml_tensor * pos = positions(ctx, {1});
    // n_dims 64 has 32 pairs, so 31 factors are one too few.
    ggml_tensor * ff_short = new_tensor(ctx, GGML_TYPE_F32, {31});
    ggml_tensor * ff = new_tensor(ctx, GGML_TYPE_F32, {32});
    // The patterns are regular expressions, hence the escaped brackets. The statement dies in a
    // child process, so the context stays usable for the next check.
    EXPECT_DEATH(compute(rope_node(ctx, GGML_OP_ROPE, x, pos, ff_short, make(64, 2))), "src2->ne\\[0\\] >= n_dims / 2");
    EXPECT_DEATH(compute(rope_node(ctx, GGML_OP_ROPE, x, pos, ff, make(64, 0))), "freq_factors not implemented");
    EXPECT_DEATH(compute(rope_node(ctx, GGML_OP_ROPE, x, pos, nullptr, make(3, 0))), "n_dims % 2 == 0");
    // 34 is even and fits in the row of 64, but two blocks of 34 do not.
    EXPECT_DEATH(compute(rope_node(ctx, GGML_OP_ROPE, x, pos, nullptr, make(34, 4))), "n_dims <= ne0 / 2");
    // Half-precision rows are read as dense runs: a transposed source is refused, not misread.
    ggml_tensor * h = new_tensor(ctx, GGML_TYPE_F16, {4, 64, 1});
    // The transposed view is 64 wide with elements 8 bytes apart (four 2-byte values per original
    // row) instead of 2.
    ggml_tensor * ht = ggml_transpose(ctx, h);
    EXPECT_DEATH(compute(rope_node(ctx, GGML_OP_ROPE, ht, pos, nullptr, make(64, 0))),
                 "src0->nb\\[0\\] == sizeof\\(ggml_fp16_t\\)");
}

} // namespace
