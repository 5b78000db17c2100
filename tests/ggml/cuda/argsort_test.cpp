// The bitonic network of ARGSORT replayed on the host step by step, and SUM_ROWS' lane sums with
// the warp butterfly, against the CPU backend.
#include "argsort.cuh"
#include "sumrows.cuh"

#include "cpu-reference.h"
#include "warp-emulation.h"

#include <gtest/gtest.h>

using namespace cpu_reference;

namespace {

// All threads of one block, with a barrier between the steps.
template <ggml_sort_order order>
std::vector<int> argsort_row(const float * x, int ncols) {
    // The compare steps pair slots whose numbers differ in one bit, so the slot count has to be a
    // power of two. Slots hold column indices, not values; an index of ncols or more is padding
    // with no value in x, which is why the swap rule is given ncols.
    const int ncols_pad = argsort_pad(ncols);
    std::vector<int> slots(ncols_pad);
    for (int c = 0; c < ncols_pad; c++) {
        slots[c] = c;
    }
    // For 4 slots the steps (k, j) run (2, 1), (4, 2), (4, 1). A single slot enters no step and
    // keeps index 0.
    for (int k = 2; k <= ncols_pad; k *= 2) {
        for (int j = k / 2; j > 0; j /= 2) {
            for (int col = 0; col < ncols_pad; col++) {
                const int ixj = col ^ j;
                // The test ixj > col handles each pair once, and the pairs of one step share no
                // slot, so this serial loop gives the same result as parallel threads. The bit k
                // of col alternates the direction between neighbouring runs; in the last round k
                // equals ncols_pad, the bit is never set, and the whole row is ordered one way.
                if (ixj > col && argsort_should_swap<order>(x, slots[col], slots[ixj], ncols, (col & k) == 0)) {
                    std::swap(slots[col], slots[ixj]);
                }
            }
        }
    }
    // Cutting the tail is right only if padding indices end up last in both orders; otherwise a
    // real column would be lost.
    slots.resize(ncols);
    return slots;
}

TEST(Argsort, SmallRowBothOrders) {
    const float x[3] = {3, 1, 2};
    EXPECT_EQ(argsort_row<GGML_SORT_ORDER_ASC>(x, 3), (std::vector<int>{1, 2, 0}));
    EXPECT_EQ(argsort_row<GGML_SORT_ORDER_DESC>(x, 3), (std::vector<int>{0, 2, 1}));
    EXPECT_EQ(argsort_pad(3), 4);
    EXPECT_EQ(argsort_pad(1), 1);
    EXPECT_EQ(argsort_pad(1000), 1024);
    EXPECT_EQ(argsort_row<GGML_SORT_ORDER_ASC>(x, 1), (std::vector<int>{0}));
}

TEST(Argsort, SortsRowsLikeTheCpu) {
    // 5 and 100 columns need padding (to 8 and 128), while 8 and 1024 already fill the network.
    for (int ncols : {5, 8, 100, 1024}) {
        for (ggml_sort_order order : {GGML_SORT_ORDER_ASC, GGML_SORT_ORDER_DESC}) {
            Context ctx;
            ggml_tensor * x = ctx.uniform({ncols, 3}, 12);
            ggml_tensor * node = ggml_argsort(ctx, x, order);
            ggml_cgraph * gf = ggml_new_graph(ctx);
            ggml_build_forward_expand(gf, node);
            ggml_graph_compute_with_ctx(ctx, gf, 1);
            for (int r = 0; r < 3; r++) {
                const float * row = f32(x) + r * ncols;
                const std::vector<int> got = order == GGML_SORT_ORDER_ASC ? argsort_row<GGML_SORT_ORDER_ASC>(row, ncols)
                                                                          : argsort_row<GGML_SORT_ORDER_DESC>(row, ncols);
                // Distinct random values: the permutation is unique.
                for (int c = 0; c < ncols; c++) {
                    ASSERT_EQ(got[c], ((const int32_t *) node->data)[r * ncols + c]) << ncols << " row " << r << " col " << c;
                }
            }
        }
    }
}

TEST(SumRows, LaneSumsAndButterflyMatchCpu) {
    for (int ncols : {0, 1, 33, 1000}) {
        Context ctx;
        // An extent of 0 is replaced by 1 here; the empty row is made below by passing a length of
        // 0.
        ggml_tensor * x = ctx.uniform({ncols > 0 ? ncols : 1, 2, 3}, 13);
        if (ncols == 0) {
            std::array<float, 32> lanes;
            for (int l = 0; l < 32; l++) {
                lanes[l] = sum_rows_lane(f32(x), 0, l);
            }
            warp_emulation::butterfly(lanes, warp_emulation::sum_op());
            EXPECT_EQ(lanes[0], 0.0f);
            continue;
        }
        const std::vector<float> want = ctx.compute(ggml_sum_rows(ctx, x));
        for (int r = 0; r < 6; r++) {
            std::array<float, 32> lanes;
            for (int l = 0; l < 32; l++) {
                lanes[l] = sum_rows_lane(f32(x) + r * ncols, ncols, l);
            }
            warp_emulation::butterfly(lanes, warp_emulation::sum_op());
            // The lanes add in another order than the CPU, so rounding differs and the tolerance
            // grows with the row: 0.01 for 1000 columns.
            ASSERT_NEAR(lanes[0], want[r], 1e-5f * ncols) << ncols << " row " << r;
        }
    }
    const std::vector<float> ones(33, 1.0f);
    // Columns 0 and 32 both fall to lane 0, as the lanes take every 32nd value.
    EXPECT_EQ(sum_rows_lane(ones.data(), 33, 0), 2.0f);
    EXPECT_EQ(sum_rows_lane(ones.data(), 33, 1), 1.0f);
}

} // namespace
