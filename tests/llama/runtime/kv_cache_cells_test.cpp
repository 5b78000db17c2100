// The KV cache's cell bookkeeping without tensors: slot search (wrap, collisions, full cache,
// recurrent spans), the sequence operations on normal and recurrent caches, the used extent,
// the defragmentation planner, the debugging view and the cell print.
#include "runtime/llama-context.h"
#include "runtime/llama-kv-cache-update.h"
#include "runtime/llama-kv-cache.h"
#include "../tiny_model.h"
#include "failing-requests.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <functional>
#include <climits>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// A cache of cells only (no tensors).
void make_cache(llama_kv_cache & cache, uint32_t size, bool recurrent = false) {
    cache.size = size;
    cache.recurrent = recurrent;
    cache.cells.resize(size);
    for (uint32_t i = 0; i < size; ++i) {
        cache.cells[i].src = recurrent ? (int32_t) i : 0;
    }
}

// Cell i holds position pos of sequence seq.
void occupy(llama_kv_cache & cache, uint32_t i, llama_pos pos, llama_seq_id seq = 0) {
    cache.cells[i].pos = pos;
    cache.cells[i].seq_id.insert(seq);
    cache.used++;
}

// A micro-batch of one sequence at consecutive positions from pos0.
struct micro_batch {
    std::vector<llama_token>    tokens;
    std::vector<llama_pos>      pos;
    std::vector<int32_t>        n_seq;
    std::vector<llama_seq_id>   ids;
    std::vector<llama_seq_id *> seq;

    micro_batch(int n, llama_pos pos0, std::vector<llama_seq_id> seq_per_token) : tokens(n, 0) {
        ids = std::move(seq_per_token);
        for (int i = 0; i < n; ++i) {
            pos.push_back(pos0 + i);
            n_seq.push_back(1);
        }
        for (int i = 0; i < n; ++i) {
            seq.push_back(&ids[i]);
        }
    }
    llama_batch view() {
        llama_batch b = {};
        b.n_tokens = (int32_t) tokens.size();
        b.token = tokens.data();
        b.pos = pos.data();
        b.n_seq_id = n_seq.data();
        b.seq_id = seq.data();
        return b;
    }
};

std::vector<llama_pos> positions(const llama_kv_cache & cache) {
    std::vector<llama_pos> p;
    for (const auto & c : cache.cells) {
        p.push_back(c.pos);
    }
    return p;
}

TEST(KvSlotSearch, SkipsOccupiedCellsAndStartsAtTheHead) {
    llama_kv_cache cache;
    make_cache(cache, 512);
    for (uint32_t i = 10; i < 20; ++i) {
        occupy(cache, i, (llama_pos) i);
    }
    cache.head = 5;
    micro_batch b(6, 100, std::vector<llama_seq_id>(6, 0));
    ASSERT_TRUE(llama_kv_cache_find_slot(cache, b.view()));
    EXPECT_EQ(cache.head, 20u);
    EXPECT_EQ(cache.used, 16u);
    for (uint32_t i = 0; i < 6; ++i) {
        EXPECT_EQ(cache.cells[20 + i].pos, 100 + (llama_pos) i);
        EXPECT_TRUE(cache.cells[20 + i].has_seq_id(0));
    }
}

TEST(KvSlotSearch, WrapsToTheBeginningWhenTheWindowPassesTheEnd) {
    llama_kv_cache cache;
    make_cache(cache, 512);
    cache.head = 510;
    micro_batch b(4, 0, std::vector<llama_seq_id>(4, 0));
    ASSERT_TRUE(llama_kv_cache_find_slot(cache, b.view()));
    EXPECT_EQ(cache.head, 0u);
    EXPECT_EQ(cache.cells[3].pos, 3);
}

TEST(KvSlotSearch, AFullCacheFailsAndABatchLargerThanTheCacheFailsAtOnce) {
    llama_kv_cache cache;
    make_cache(cache, 8);
    for (uint32_t i = 0; i < 8; ++i) {
        occupy(cache, i, (llama_pos) i);
    }
    micro_batch one(1, 8, { 0 });
    EXPECT_FALSE(llama_kv_cache_find_slot(cache, one.view()));
    EXPECT_EQ(positions(cache), (std::vector<llama_pos>{ 0, 1, 2, 3, 4, 5, 6, 7 }));

    llama_kv_cache empty;
    make_cache(empty, 8);
    micro_batch big(9, 0, std::vector<llama_seq_id>(9, 0));
    EXPECT_FALSE(llama_kv_cache_find_slot(empty, big.view()));
    EXPECT_EQ(empty.used, 0u);
}

// A window is placed whole or not at all: when a cell's sequence set cannot grow (memory running
// out) the cells taken so far are free again, since the decode that catches the failure frees
// only the placements it recorded.
TEST(KvSlotSearch, AFailedInsertFreesTheCellsTakenSoFar) {
    if (!failing_requests::is_installed()) {
        GTEST_SKIP() << "allocations cannot be made to fail in this build";
    }
    llama_kv_cache cache;
    make_cache(cache, 8);
    occupy(cache, 0, 0);
    micro_batch b(3, 1, { 0, 0, 0 });
    failing_requests::only_thread = std::this_thread::get_id();
    failing_requests::nth_request = 2; // the second cell's set
    EXPECT_THROW(llama_kv_cache_find_slot(cache, b.view()), std::bad_alloc);
    failing_requests::nth_request = 0;
    failing_requests::only_thread = std::thread::id();
    EXPECT_EQ(cache.used, 1u);
    for (uint32_t i = 1; i < cache.size; ++i) {
        EXPECT_EQ(cache.cells[i].pos, -1) << "cell " << i;
        EXPECT_TRUE(cache.cells[i].is_empty()) << "cell " << i;
    }
    ASSERT_TRUE(llama_kv_cache_find_slot(cache, b.view()));
    EXPECT_EQ(cache.head, 1u);
    EXPECT_EQ(cache.used, 4u);
}

TEST(KvSlotSearch, RecurrentCellsAreTheSequencesStates) {
    llama_kv_cache cache;
    make_cache(cache, 4, true);
    micro_batch b(2, 0, { 1, 2 });
    ASSERT_TRUE(llama_kv_cache_find_slot(cache, b.view()));
    EXPECT_EQ(cache.head, 1u);
    EXPECT_EQ(cache.n_kv, 2u);
    EXPECT_EQ(cache.used, 2u);
    EXPECT_EQ(cache.cells[1].pos, 0);
    EXPECT_EQ(cache.cells[2].pos, 1);

    micro_batch bad(1, 0, { 4 });
    EXPECT_FALSE(llama_kv_cache_find_slot(cache, bad.view()));
}

// A state may hold the largest position (a batch may place one there); the next token's
// consecutiveness is judged without running past it.
TEST(KvSlotSearch, ARecurrentStateAtTheLargestPositionTakesTheNextToken) {
    llama_kv_cache cache;
    make_cache(cache, 2, true);
    micro_batch last(1, INT32_MAX, { 0 });
    ASSERT_TRUE(llama_kv_cache_find_slot(cache, last.view()));
    EXPECT_EQ(cache.used, 1u);

    log_capture log;
    ASSERT_TRUE(llama_kv_cache_find_slot(cache, last.view()));
    EXPECT_EQ(cache.cells[0].pos, INT32_MAX);
    EXPECT_EQ(cache.used, 1u);
    EXPECT_NE(log.text.find("non-consecutive token position 2147483647 after 2147483647 for sequence 0"),
              std::string::npos) << log.text;
}

TEST(KvUsedExtent, IsOnePastTheLastCellWithPositionAndSequence) {
    llama_kv_cache cache;
    make_cache(cache, 16);
    EXPECT_EQ(llama_kv_cache_used_extent(cache), 0u);
    occupy(cache, 3, 0);
    occupy(cache, 9, 1);
    EXPECT_EQ(llama_kv_cache_used_extent(cache), 10u);
    cache.cells[9].seq_id.clear(); // a position without a sequence does not count
    EXPECT_EQ(llama_kv_cache_used_extent(cache), 4u);
}

// Sequence 0 at positions 0 to 9 in cells 0 to 9 of a 16-cell cache.
void ten_positions(llama_kv_cache & cache) {
    make_cache(cache, 16);
    for (uint32_t i = 0; i < 10; ++i) {
        occupy(cache, i, (llama_pos) i);
    }
    cache.head = 10;
}

TEST(KvSeqOps, RemoveFreesTheRangeAndMovesTheHeadDown) {
    llama_kv_cache cache;
    ten_positions(cache);
    EXPECT_TRUE(llama_kv_cache_seq_rm_cells(cache, 0, 5, -1));
    EXPECT_EQ(cache.used, 5u);
    EXPECT_EQ(cache.head, 5u);
    EXPECT_EQ(cache.cells[5].pos, -1);

    EXPECT_TRUE(llama_kv_cache_seq_rm_cells(cache, -1, -1, -1));
    EXPECT_EQ(cache.used, 0u);
}

TEST(KvSeqOps, CopiedCellsStayWhenTheSourceIsRemoved) {
    llama_kv_cache cache;
    ten_positions(cache);
    llama_kv_cache_seq_cp_cells(cache, 0, 1, -1, -1);
    EXPECT_EQ(cache.head, 0u);
    EXPECT_TRUE(llama_kv_cache_seq_rm_cells(cache, 0, -1, -1));
    EXPECT_EQ(cache.used, 10u);
    EXPECT_TRUE(cache.cells[4].has_seq_id(1));
    EXPECT_FALSE(cache.cells[4].has_seq_id(0));
}

TEST(KvSeqOps, KeepDropsEveryOtherSequence) {
    llama_kv_cache cache;
    ten_positions(cache);
    llama_kv_cache_seq_cp_cells(cache, 0, 3, 0, 4);
    occupy(cache, 12, 0, 2);
    cache.head = 13; // as a batch placed at cell 12 leaves it
    llama_kv_cache_seq_keep_cells(cache, 3);
    EXPECT_EQ(cache.used, 4u);
    EXPECT_EQ(cache.cells[0].seq_id, std::set<llama_seq_id>{ 3 });
    EXPECT_EQ(cache.cells[12].pos, -1);
    EXPECT_EQ(cache.head, 4u); // the first freed cell
}

TEST(KvSeqOps, ShiftMovesPositionsAndRecordsTheDelta) {
    llama_kv_cache cache;
    ten_positions(cache);
    EXPECT_TRUE(llama_kv_cache_seq_rm_cells(cache, 0, 0, 5));
    llama_kv_cache_seq_add_cells(cache, 0, 5, -1, -5);
    EXPECT_TRUE(cache.shift_pending);
    for (uint32_t i = 5; i < 10; ++i) {
        EXPECT_EQ(cache.cells[i].pos, (llama_pos) i - 5);
        EXPECT_EQ(cache.cells[i].delta, -5);
    }
    EXPECT_EQ(cache.head, 0u);

    llama_kv_cache_seq_add_cells(cache, 0, -1, -1, -20); // every position turns negative
    EXPECT_EQ(cache.used, 0u);
    EXPECT_EQ(cache.head, 5u);
}

// A position shifted past the largest one leaves the cache as one shifted below 0 does (the sum
// wrapped around, undefined); a recurrent state's position stops at the largest.
TEST(KvSeqOps, ShiftsPastTheLargestPositionDoNotWrap) {
    llama_kv_cache cache;
    make_cache(cache, 4);
    occupy(cache, 0, INT32_MAX - 3);
    occupy(cache, 1, 5);
    llama_kv_cache_seq_add_cells(cache, 0, -1, -1, 10);
    EXPECT_EQ(positions(cache), (std::vector<llama_pos>{ -1, 15, -1, -1 }));
    EXPECT_EQ(cache.cells[1].delta, 10);
    EXPECT_EQ(cache.used, 1u);
    EXPECT_EQ(cache.head, 0u);

    llama_kv_cache states;
    make_cache(states, 2, true);
    occupy(states, 1, INT32_MAX - 1, 1);
    llama_kv_cache_seq_add_cells(states, 1, -1, -1, 5);
    EXPECT_EQ(states.cells[1].pos, INT32_MAX);
}

// A state's position is its last token's: shifted below 0, the whole history leaves the cache,
// as a normal cache's cells do. The state kept its sequence at a negative position before, still
// counted, so the next token counted it again and the saved cell (a sequence without a position)
// was refused by the restore.
TEST(KvSeqOps, ARecurrentStateShiftedBelowZeroIsFreed) {
    llama_kv_cache states;
    make_cache(states, 4, true);
    occupy(states, 1, 3, 1);
    occupy(states, 2, 3, 2);
    llama_kv_cache_seq_add_cells(states, 1, -1, -1, -6);
    EXPECT_EQ(states.cells[1].pos, -1);
    EXPECT_TRUE(states.cells[1].is_empty());
    EXPECT_EQ(states.used, 1u);
    llama_kv_cache_seq_add_cells(states, 2, -1, -1, -3); // to 0: still there
    EXPECT_EQ(states.cells[2].pos, 0);
    EXPECT_TRUE(states.cells[2].has_seq_id(2));

    micro_batch b(1, 0, { 1 });
    ASSERT_TRUE(llama_kv_cache_find_slot(states, b.view()));
    EXPECT_EQ(states.used, 2u);
    EXPECT_EQ(llama_kv_cache_used_extent(states), 3u);
}

// A range open above (p1 < 0) holds every position, the largest one too: a batch may place a
// token at INT32_MAX and a shift may move one there. The open end was INT32_MAX itself, so such a
// cell stayed out of every "all positions" edit (and a recurrent state there could not be removed).
struct open_range_case {
    const char *                          name;
    bool                                  recurrent;
    std::function<bool(llama_kv_cache &)> edit; // false when the edit was refused
    llama_pos                             pos;  // of cell 1 afterwards
    bool                                  holds_0, holds_1;
};

TEST_ROW_NAME(open_range_case, name)

class KvOpenRange : public testing::TestWithParam<open_range_case> {};

TEST_P(KvOpenRange, ReachesTheLargestPosition) {
    const open_range_case & c = GetParam();
    llama_kv_cache cache;
    make_cache(cache, 2, c.recurrent);
    occupy(cache, 1, INT32_MAX, 1);
    ASSERT_TRUE(c.edit(cache));
    EXPECT_EQ(cache.cells[1].pos, c.pos);
    EXPECT_EQ(cache.cells[1].has_seq_id(0), c.holds_0);
    EXPECT_EQ(cache.cells[1].has_seq_id(1), c.holds_1);
    EXPECT_EQ(cache.used, c.pos >= 0 ? 1u : 0u);
}

const open_range_case k_open_ranges[] = {
    { "RemoveTheSequence", false, [](llama_kv_cache & k) { return llama_kv_cache_seq_rm_cells(k, 1, -1, -1); },
      -1, false, false },
    { "RemoveEverySequence", false, [](llama_kv_cache & k) { return llama_kv_cache_seq_rm_cells(k, -1, 5, -1); },
      -1, false, false },
    { "Copy", false, [](llama_kv_cache & k) { llama_kv_cache_seq_cp_cells(k, 1, 0, 0, -1); return true; },
      INT32_MAX, true, true },
    { "Shift", false, [](llama_kv_cache & k) { llama_kv_cache_seq_add_cells(k, 1, 0, -1, -7); return true; },
      INT32_MAX - 7, false, true },
    { "Divide", false, [](llama_kv_cache & k) { llama_kv_cache_seq_div_cells(k, 1, -1, -1, 2); return true; },
      INT32_MAX / 2, false, true },
    { "RecurrentRemove", true, [](llama_kv_cache & k) { return llama_kv_cache_seq_rm_cells(k, 1, -1, -1); },
      -1, false, false },
    { "RecurrentShift", true, [](llama_kv_cache & k) { llama_kv_cache_seq_add_cells(k, 1, 3, -1, -7); return true; },
      INT32_MAX - 7, false, true },
    { "RecurrentDivide", true, [](llama_kv_cache & k) { llama_kv_cache_seq_div_cells(k, 1, -1, -1, 2); return true; },
      INT32_MAX / 2, false, true },
};

INSTANTIATE_TEST_SUITE_P(Edits, KvOpenRange, testing::ValuesIn(k_open_ranges), test_names::param_name);

TEST(KvSeqOps, DivideHalvesPositionsTowardZero) {
    llama_kv_cache cache;
    ten_positions(cache);
    llama_kv_cache_seq_div_cells(cache, 0, 0, -1, 2);
    const std::vector<llama_pos> want_pos   = { 0, 0, 1, 1, 2, 2, 3, 3, 4, 4 };
    const std::vector<llama_pos> want_delta = { 0, -1, -1, -2, -2, -3, -3, -4, -4, -5 };
    for (uint32_t i = 0; i < 10; ++i) {
        EXPECT_EQ(cache.cells[i].pos, want_pos[i]) << i;
        EXPECT_EQ(cache.cells[i].delta, want_delta[i]) << i;
    }
    EXPECT_TRUE(cache.shift_pending);
}

// A freed cell keeps its pending shift until the next K shift, which a model without rotated keys
// never runs: a token placed there at a large position and then divided adds its change to it,
// held to the 32-bit range as a shift's is.
TEST(KvSeqOps, DividingAReusedCellDoesNotOverflowItsPendingShift) {
    llama_kv_cache cache;
    make_cache(cache, 2);
    occupy(cache, 0, 5);
    llama_kv_cache_seq_add_cells(cache, 0, -1, -1, -2000000000); // freed, its delta kept
    ASSERT_EQ(cache.used, 0u);
    micro_batch far(1, 2000000000, { 0 });
    ASSERT_TRUE(llama_kv_cache_find_slot(cache, far.view()));
    ASSERT_EQ(cache.head, 0u);
    llama_kv_cache_seq_div_cells(cache, 0, -1, -1, 2);
    EXPECT_EQ(cache.cells[0].pos, 1000000000);
    EXPECT_EQ(cache.cells[0].delta, INT32_MIN);
}

TEST(KvSeqOps, PosMaxIsZeroForASequenceWithoutCells) {
    llama_kv_cache cache;
    ten_positions(cache);
    EXPECT_EQ(llama_kv_cache_seq_pos_max_cells(cache, 0), 9);
    EXPECT_EQ(llama_kv_cache_seq_pos_max_cells(cache, 5), 0);
}

TEST(KvSeqOps, RecurrentRemoveRefusesPartialHistories) {
    llama_kv_cache cache;
    make_cache(cache, 4, true);
    occupy(cache, 1, 7, 1);
    EXPECT_FALSE(llama_kv_cache_seq_rm_cells(cache, 1, 3, -1));
    EXPECT_FALSE(llama_kv_cache_seq_rm_cells(cache, -1, 2, 5));
    EXPECT_FALSE(llama_kv_cache_seq_rm_cells(cache, 4, -1, -1));
    EXPECT_EQ(cache.used, 1u);
    EXPECT_TRUE(llama_kv_cache_seq_rm_cells(cache, 1, 0, -1));
    EXPECT_EQ(cache.used, 0u);
}

TEST(KvSeqOps, RecurrentCopyChainsTheSourcesOrigin) {
    llama_kv_cache cache;
    make_cache(cache, 4, true);
    occupy(cache, 0, 5, 0);
    llama_kv_cache_seq_cp_cells(cache, 0, 2, -1, -1);
    EXPECT_TRUE(cache.copy_pending);
    EXPECT_EQ(cache.cells[2].src, 0);
    EXPECT_EQ(cache.cells[2].pos, 5);
    EXPECT_TRUE(cache.cells[2].has_seq_id(2));
    llama_kv_cache_seq_cp_cells(cache, 2, 3, -1, -1); // 2 copies from 0 at the next update
    EXPECT_EQ(cache.cells[3].src, 0);
}

// A copy gives the destination state the source's position: the used count follows it, so that
// removing both states again leaves 0 instead of wrapping below it.
TEST(KvSeqOps, RecurrentCopyCountsThePositionItGives) {
    llama_kv_cache cache;
    make_cache(cache, 4, true);
    occupy(cache, 0, 5, 0);
    llama_kv_cache_seq_cp_cells(cache, 0, 1, -1, -1);
    llama_kv_cache_seq_cp_cells(cache, 0, 2, -1, -1);
    EXPECT_EQ(cache.used, 3u);
    llama_kv_cache_seq_cp_cells(cache, 3, 2, -1, -1); // an empty state over a used one
    EXPECT_EQ(cache.cells[2].pos, -1);
    EXPECT_EQ(cache.used, 2u);
    for (llama_seq_id s = 0; s < 4; ++s) {
        EXPECT_TRUE(llama_kv_cache_seq_rm_cells(cache, s, -1, -1));
    }
    EXPECT_EQ(cache.used, 0u);
}

// A copy of a state whose own copy is still pending: the data comes from the pending origin, but
// whether there is a state and at which position is what the source holds now. Sequence 2 is at
// position 13, 1 a pending copy of it; the row edits the cells, then 1 is copied to 0.
struct chained_copy_case {
    const char *                            name;
    std::function<void(llama_kv_cache &)>   edit;
    bool                                    holds;
    llama_pos                               pos;
    uint32_t                                used;
};

TEST_ROW_NAME(chained_copy_case, name)

class KvRecurrentChainedCopy : public testing::TestWithParam<chained_copy_case> {};

TEST_P(KvRecurrentChainedCopy, TakesTheSourcesStateAsItIsNow) {
    const chained_copy_case & c = GetParam();
    llama_kv_cache cache;
    make_cache(cache, 4, true);
    occupy(cache, 2, 13, 2);
    llama_kv_cache_seq_cp_cells(cache, 2, 1, -1, -1);
    c.edit(cache);
    llama_kv_cache_seq_cp_cells(cache, 1, 0, -1, -1);
    EXPECT_EQ(cache.cells[0].has_seq_id(0), c.holds);
    EXPECT_EQ(cache.cells[0].pos, c.pos);
    EXPECT_EQ(cache.cells[0].src, 2); // the data still comes from the state 1 was to copy
    EXPECT_EQ(cache.used, c.used);
}

const chained_copy_case k_chained_copies[] = {
    { "SourceLeftByKeep", [](llama_kv_cache & k) { llama_kv_cache_seq_keep_cells(k, 2); }, false, -1, 1 },
    { "SourceRemoved", [](llama_kv_cache & k) { llama_kv_cache_seq_rm_cells(k, 1, -1, -1); }, false, -1, 1 },
    { "OriginRemoved", [](llama_kv_cache & k) { llama_kv_cache_seq_rm_cells(k, 2, -1, -1); }, true, 13, 2 },
    { "OriginShifted", [](llama_kv_cache & k) { llama_kv_cache_seq_add_cells(k, 2, -1, -1, 5); }, true, 13, 3 },
};

INSTANTIATE_TEST_SUITE_P(Edits, KvRecurrentChainedCopy, testing::ValuesIn(k_chained_copies),
                         test_names::param_name);

TEST(KvDefragPlan, PacksTheEightCellExample) {
    llama_kv_cache cache;
    make_cache(cache, 8);
    occupy(cache, 0, 0);
    occupy(cache, 2, 2);
    occupy(cache, 5, 5);
    occupy(cache, 7, 7);
    const llama_defrag_plan plan = llama_kv_cache_plan_defrag(cache, 2);
    EXPECT_EQ(plan.ids, (std::vector<uint32_t>{ 0, 8, 2, 8, 8, 3, 8, 1 }));
    EXPECT_EQ(plan.n_moves, 2u);
    EXPECT_EQ(cache.head, 4u);
    EXPECT_EQ(positions(cache), (std::vector<llama_pos>{ 0, 7, 2, 5, -1, -1, -1, -1 }));
}

// A hole of two cells whose fillers lie apart, cells 3 and 5 with an empty cell between: the gap
// ends a block, so they are two moves, or one and a stop when the graph holds only one move
// (1000 layers leave room for (8192 - 2000) / 6000 = 1).
struct split_fill_case {
    const char *           name;
    int                    n_layer;
    std::vector<uint32_t>  ids;
    uint32_t               n_moves;
    std::vector<llama_pos> positions;
};

TEST_ROW_NAME(split_fill_case, name)

class KvDefragSplitFill : public testing::TestWithParam<split_fill_case> {};

TEST_P(KvDefragSplitFill, MovesEachRunAsItsOwnBlock) {
    const split_fill_case & c = GetParam();
    llama_kv_cache cache;
    make_cache(cache, 6);
    occupy(cache, 0, 0);
    occupy(cache, 3, 3);
    occupy(cache, 5, 5);
    const llama_defrag_plan plan = llama_kv_cache_plan_defrag(cache, c.n_layer);
    EXPECT_EQ(plan.ids, c.ids);
    EXPECT_EQ(plan.n_moves, c.n_moves);
    EXPECT_EQ(positions(cache), c.positions);
    EXPECT_EQ(cache.used, 3u);
}

const split_fill_case k_split_fills[] = {
    { "TwoMoves", 2, { 0, 6, 6, 1, 6, 2 }, 2, { 0, 3, 5, -1, -1, -1 } },
    { "StopsAtTheLimitInsideTheHole", 1000, { 0, 6, 6, 1, 6, 6 }, 1, { 0, 3, -1, -1, -1, 5 } },
};

INSTANTIATE_TEST_SUITE_P(Limits, KvDefragSplitFill, testing::ValuesIn(k_split_fills), test_names::param_name);

TEST(KvDefragPlan, NoHoleNoMove) {
    llama_kv_cache cache;
    make_cache(cache, 8);
    for (uint32_t i = 0; i < 4; ++i) {
        occupy(cache, i, (llama_pos) i);
    }
    const llama_defrag_plan plan = llama_kv_cache_plan_defrag(cache, 2);
    EXPECT_EQ(plan.n_moves, 0u);
    EXPECT_EQ(plan.ids, (std::vector<uint32_t>{ 0, 1, 2, 3 }));
}

TEST(KvDefragPlan, StopsAtTheGraphsMoveLimit) {
    // every other cell used: each used cell above n_used is a run of its own
    const uint32_t n = 2000;
    llama_kv_cache cache;
    make_cache(cache, n);
    for (uint32_t i = 0; i < n; i += 2) {
        occupy(cache, i, (llama_pos) i);
    }
    const int n_layer = 32;
    const llama_defrag_plan plan = llama_kv_cache_plan_defrag(cache, n_layer);
    EXPECT_EQ(plan.n_moves, (8192u - 2 * n_layer) / (6 * n_layer)); // 42
    uint32_t used = 0;
    for (const auto & c : cache.cells) {
        used += !c.is_empty();
    }
    EXPECT_EQ(used, n / 2); // nothing lost
}

TEST(KvDefragPlan, AModelWithoutLayersFillsEveryHole) {
    // no layer, no graph entries: the move limit does not apply
    const uint32_t n = 2000;
    llama_kv_cache cache;
    make_cache(cache, n);
    for (uint32_t i = 0; i < n; i += 2) {
        occupy(cache, i, (llama_pos) i);
    }
    const llama_defrag_plan plan = llama_kv_cache_plan_defrag(cache, 0);
    EXPECT_EQ(plan.n_moves, n / 4); // every hole below n_used takes one cell from above
    for (uint32_t i = 0; i < n; ++i) {
        EXPECT_EQ(cache.cells[i].is_empty(), i >= n / 2) << "cell " << i;
    }
    EXPECT_EQ(cache.head, n / 2);
}

// The planner as it was before its search for movable cells kept a cursor: every hole searched
// from the last cell down. Kept to check that the cursor changes no plan.
llama_defrag_plan plan_defrag_by_full_scan(llama_kv_cache & cache, int n_layer) {
    const uint32_t n_kv   = llama_kv_cache_used_extent(cache);
    const uint32_t n_used = cache.used;
    const uint32_t max_moves = n_layer > 0 ? (8192 - 2 * n_layer) / (6 * n_layer) : cache.size;
    llama_defrag_plan plan;
    plan.ids.assign(n_kv, n_kv);
    std::vector<uint32_t> & ids = plan.ids;
    uint32_t & n_moves = plan.n_moves;
    for (uint32_t i0 = 0; i0 < n_used; ++i0) {
        if (!cache.cells[i0].is_empty()) {
            ids[i0] = i0;
            continue;
        }
        uint32_t nh = 1;
        while (i0 + nh < n_used && cache.cells[i0 + nh].is_empty()) {
            nh++;
        }
        uint32_t nf = 0;
        uint32_t is = n_kv - 1;
        for (; is > i0; --is) {
            if (cache.cells[is].is_empty() || ids[is] != n_kv) {
                continue;
            }
            if (++nf == nh) {
                break;
            }
        }
        if (nf != nh) {
            ADD_FAILURE() << "reference found too few cells for the hole at " << i0;
            return plan;
        }
        nf = 0;
        bool stop = false;
        bool cont = false;
        for (uint32_t i1 = is; i1 < n_kv; ++i1) {
            if (cache.cells[i1].is_empty() || ids[i1] != n_kv) {
                if (n_moves == max_moves) {
                    stop = true;
                    break;
                }
                cont = false;
                continue;
            }
            ids[i1] = i0 + nf;
            cache.cells[i0 + nf] = cache.cells[i1];
            cache.cells[i1] = llama_kv_cell();
            cache.head = n_used;
            if (!cont) {
                n_moves++;
                cont = true;
            }
            if (++nf == nh) {
                break;
            }
        }
        if (stop || n_moves == max_moves) {
            break;
        }
        i0 += nh - 1;
    }
    return plan;
}

// A cache of `size` cells whose used cells are those marked '#' in `pattern` (repeated), each
// in sequence (cell % 3), and whose head is past the end.
void fill_pattern(llama_kv_cache & cache, uint32_t size, const std::string & pattern) {
    make_cache(cache, size);
    for (uint32_t i = 0; i < size; ++i) {
        if (pattern[i % pattern.size()] == '#') {
            occupy(cache, i, (llama_pos) i, (llama_seq_id) (i % 3));
        }
    }
    cache.head = size;
}

void expect_same_plan(const llama_kv_cache & start, int n_layer, const std::string & what) {
    llama_kv_cache mended;
    llama_kv_cache reference;
    for (llama_kv_cache * c : { &mended, &reference }) {
        c->size  = start.size;
        c->used  = start.used;
        c->head  = start.head;
        c->cells = start.cells;
    }
    const llama_defrag_plan got = llama_kv_cache_plan_defrag(mended, n_layer);
    const llama_defrag_plan want = plan_defrag_by_full_scan(reference, n_layer);
    EXPECT_EQ(got.ids, want.ids) << what;
    EXPECT_EQ(got.n_moves, want.n_moves) << what;
    EXPECT_EQ(mended.head, reference.head) << what;
    EXPECT_EQ(positions(mended), positions(reference)) << what;
    for (uint32_t i = 0; i < mended.size; ++i) {
        EXPECT_EQ(mended.cells[i].seq_id, reference.cells[i].seq_id) << what << ", cell " << i;
    }
}

struct defrag_pattern_case {
    const char * name;
    uint32_t     size;
    const char * pattern;
    int          n_layer;
};

TEST_ROW_NAME(defrag_pattern_case, name)

class KvDefragSameAsFullScan : public testing::TestWithParam<defrag_pattern_case> {};

TEST_P(KvDefragSameAsFullScan, PlansAsTheFullScanDid) {
    const defrag_pattern_case & c = GetParam();
    llama_kv_cache cache;
    fill_pattern(cache, c.size, c.pattern);
    expect_same_plan(cache, c.n_layer, c.name);
}

const defrag_pattern_case k_defrag_patterns[] = {
    { "EveryOtherNoLayers", 64, "#.", 0 },
    { "EveryOtherOneLayer", 64, "#.", 1 },
    { "EveryOtherAtTheLimit", 4000, "#.", 32 },
    { "WideHolesNarrowRuns", 97, "#...##.#", 2 },
    { "RunsOfThree", 120, "###..", 0 },
    { "OneMoveAllowed", 50, "#..#", 1000 },
    { "NoMoveAllowed", 50, "#..#", 2000 },
    { "PackedAlready", 30, "#", 0 },
    { "LastCellOnly", 40, "......................................#.", 0 },
};

INSTANTIATE_TEST_SUITE_P(Patterns, KvDefragSameAsFullScan, testing::ValuesIn(k_defrag_patterns),
                         test_names::param_name);

TEST(KvDefragPlan, GeneratedCachesPlanAsTheFullScanDid) {
    std::mt19937 rng(364);
    const int n_layers[] = { 0, 1, 2, 32, 600, 1000, 1400, 5000 };
    for (int round = 0; round < 400; ++round) {
        const uint32_t size = 1 + rng() % 300;
        const uint32_t density = 1 + rng() % 9; // tenths of the cells used
        llama_kv_cache cache;
        make_cache(cache, size);
        for (uint32_t i = 0; i < size; ++i) {
            if (rng() % 10 < density) {
                occupy(cache, i, (llama_pos) i, (llama_seq_id) (rng() % 4));
            }
        }
        cache.head = rng() % size;
        const int n_layer = n_layers[rng() % (sizeof(n_layers) / sizeof(n_layers[0]))];
        expect_same_plan(cache, n_layer, "round " + std::to_string(round) + ", layers " + std::to_string(n_layer));
    }
}

TEST(KvDefragPlan, ALargeCacheOfManyHolesIsPlannedInOnePass) {
    // every other cell of 3,000,000 used and no layer to limit the moves: 750,000 holes, each of
    // which rescanned the emptied top of the cache before the search kept a cursor
    const uint32_t n = 3000000;
    llama_kv_cache cache;
    fill_pattern(cache, n, "#.");
    const llama_defrag_plan plan = llama_kv_cache_plan_defrag(cache, 0);
    EXPECT_EQ(plan.n_moves, n / 4);
    uint32_t n_misplaced = 0;
    for (uint32_t i = 0; i < n; ++i) {
        n_misplaced += cache.cells[i].is_empty() != (i >= n / 2);
    }
    EXPECT_EQ(n_misplaced, 0u);
}

TEST(KvView, ShowsPositionsPlusDeltasAndTheLongestHole) {
    llama_context ctx;
    ctx.kv_self.size = 6;
    ctx.kv_self.cells.resize(6);
    occupy(ctx.kv_self, 0, 4, 0);
    ctx.kv_self.cells[0].seq_id.insert(3);
    ctx.kv_self.cells[0].delta = -2;
    occupy(ctx.kv_self, 3, 1, 1);

    llama_kv_cache_view view = llama_kv_cache_view_init(&ctx, 1);
    llama_kv_cache_view_update(&ctx, &view);
    EXPECT_EQ(view.n_cells, 6);
    EXPECT_EQ(view.cells[0].pos, 2);
    EXPECT_EQ(view.cells_sequences[0], 0); // only n_seq_max ids shown
    EXPECT_EQ(view.token_count, 3);        // but every id counted
    EXPECT_EQ(view.used_cells, 2);
    EXPECT_EQ(view.max_contiguous, 2);
    EXPECT_EQ(view.max_contiguous_idx, 1);
    EXPECT_EQ(llama_get_kv_cache_token_count(&ctx), 3);
    EXPECT_EQ(llama_get_kv_cache_used_cells(&ctx), 2);

    // with cell 3 freed the longest hole runs to the end
    ASSERT_TRUE(llama_kv_cache_seq_rm_cells(ctx.kv_self, 1, -1, -1));
    llama_kv_cache_view_update(&ctx, &view);
    EXPECT_EQ(view.max_contiguous, 5);
    EXPECT_EQ(view.max_contiguous_idx, 1);
    llama_kv_cache_view_free(&view);
    EXPECT_EQ(view.cells, nullptr);
}

// One view refreshed on a larger cache and then on a smaller one: it shows the smaller cache's
// cells only, and the hole that reaches the end ends at that cache's last cell.
TEST(KvView, ARefreshOnASmallerCacheShowsOnlyItsCells) {
    llama_context big;
    make_cache(big.kv_self, 8);
    occupy(big.kv_self, 7, 3, 0);
    llama_context small;
    make_cache(small.kv_self, 4);
    occupy(small.kv_self, 0, 0, 0);

    llama_kv_cache_view view = llama_kv_cache_view_init(&big, 1);
    llama_kv_cache_view_update(&big, &view);
    ASSERT_EQ(view.n_cells, 8);
    llama_kv_cache_view_update(&small, &view);
    EXPECT_EQ(view.n_cells, 4);
    EXPECT_EQ(view.used_cells, 1);
    EXPECT_EQ(view.max_contiguous, 3);
    EXPECT_EQ(view.max_contiguous_idx, 1);

    // and back on the larger cache the arrays grow again to hold all its cells
    llama_kv_cache_view_update(&big, &view);
    EXPECT_EQ(view.n_cells, 8);
    EXPECT_EQ(view.cells[7].pos, 3);
    EXPECT_EQ(view.cells_sequences[7], 0);
    llama_kv_cache_view_free(&view);
}

// A cell shifted forward from near the largest position: the shown sum stops at the largest
// instead of wrapping around.
TEST(KvView, ShowsPositionsNearTheLargestWithoutWrapping) {
    llama_context ctx;
    ctx.kv_self.size = 2;
    ctx.kv_self.cells.resize(2);
    occupy(ctx.kv_self, 0, INT32_MAX - 1, 0);
    ctx.kv_self.cells[0].delta = 100;
    occupy(ctx.kv_self, 1, 5, 0);
    ctx.kv_self.cells[1].delta = INT32_MIN;

    llama_kv_cache_view view = llama_kv_cache_view_init(&ctx, 1);
    llama_kv_cache_view_update(&ctx, &view);
    EXPECT_EQ(view.cells[0].pos, INT32_MAX);
    EXPECT_EQ(view.cells[1].pos, INT32_MIN + 5);
    llama_kv_cache_view_free(&view);
}

TEST(KvView, PrintcacheListsEveryCell) {
    llama_context ctx;
    ctx.kv_self.size = 2;
    ctx.kv_self.cells.resize(2);
    testing::internal::CaptureStdout();
    printcache(&ctx);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n0= pos:-1 delta:0\n1= pos:-1 delta:0\n");
}

} // namespace
