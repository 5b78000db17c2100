// The lattice grids and point lists (structure and fixed rows), the search tables built from them
// (checked against a brute-force nearest-shell search), their life cycle under init and free, and
// the nearest-point searches.
#include "iq/iq-tables.h"
#include "iq/lattice-grids.h"
#include "lattice-tables.h"
#include "../quants_test_util.h"
#include "test-names.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

::testing::Environment * const g_env = ::testing::AddGlobalTestEnvironment(new HalfTable);

// Coordinate k of a row is byte k counted from the low end, read by shifting, so the result
// doesn't depend on the host's byte order. For example 0x080808080808082B gives {43, 8, 8, 8, 8,
// 8, 8, 8}.
std::vector<uint8_t> bytes_of(uint64_t row, int n) {
    std::vector<uint8_t> b(n);
    for (int k = 0; k < n; ++k) b[k] = (uint8_t) (row >> (8 * k));
    return b;
}

using B = std::vector<uint8_t>;

TEST(LatticeGrids, FixedRows) {
    // B(8, 8) in parentheses is eight copies of the value 8; with braces it would be a two-element
    // vector. The same holds for the iq1s rows below, where 0xFF is the byte of a signed -1.
    EXPECT_EQ(bytes_of(iq2xxs_grid[0], 8), B(8, 8));
    EXPECT_EQ(bytes_of(iq2xxs_grid[1], 8), (B{43, 8, 8, 8, 8, 8, 8, 8}));
    EXPECT_EQ(bytes_of(iq2xxs_grid[2], 8), (B{25, 25, 8, 8, 8, 8, 8, 8}));
    EXPECT_EQ(bytes_of(iq2xxs_grid[255], 8), (B{8, 25, 8, 8, 25, 43, 43, 43}));
    EXPECT_EQ(bytes_of(iq1s_grid[0], 8), B(8, 0xFF));
    EXPECT_EQ(bytes_of(iq1s_grid[1029], 8), B(8, 0));
    EXPECT_EQ(bytes_of(iq1s_grid[2047], 8), B(8, 1));
    EXPECT_EQ(bytes_of(iq3xxs_grid[0], 4), (B{4, 4, 4, 4}));
    EXPECT_EQ(bytes_of(iq3xxs_grid[1], 4), (B{20, 4, 4, 4}));
    EXPECT_EQ(bytes_of(iq3xxs_grid[255], 4), (B{4, 28, 52, 62}));
    EXPECT_EQ(bytes_of(iq3s_grid[1], 4), (B{3, 1, 1, 1}));
    EXPECT_EQ(bytes_of(iq3s_grid[511], 4), (B{1, 1, 15, 15}));
    EXPECT_EQ(ksigns_iq2xs[0], 0x00);
    EXPECT_EQ(ksigns_iq2xs[1], 0x81);
    EXPECT_EQ(ksigns_iq2xs[127], 0xFF);
    EXPECT_EQ(ksigns_iq2xs_u64[0], 0x0101010101010101ull);
    EXPECT_EQ(ksigns_iq2xs_u64[1], 0xFF010101010101FFull);
    // Bit 7 holds the parity of the low seven bits, so each mask has an even number of ones. Index
    // 1 has one bit set and becomes 0x81; index 127 has seven and becomes 0xFF. In the 64-bit form
    // a set bit k turns byte k from 1 to -1 (0xFF), which is why entry 1 has 0xFF in bytes 0 and
    // 7.
    for (int i = 0; i < 128; ++i) {
        EXPECT_EQ(__builtin_popcount(ksigns_iq2xs[i]) % 2, 0) << i;
        EXPECT_EQ(ksigns_iq2xs[i] & 127, i);
    }
}

// One point list with the grid that should expand it. A key packs one level per coordinate, lowest
// bits first: 2 bits each for 8 coordinates, 3 bits each for 4. A level indexes level_bytes to
// give the grid byte. For example 0xF98 in the iq3xxs list holds levels 0, 3, 6, 7 and expands to
// 4, 28, 52, 62.
struct list_case {
    const char *     name;
    const uint16_t * points;
    int              n;
    int              dims;
    const void *     grid; // uint64_t or uint32_t rows
    std::vector<int> level_bytes;
    // A prefix of the list; the test compares as many keys as are given here.
    std::vector<uint16_t> first;
    uint16_t         last;
};

TEST_ROW_NAME(list_case, name)

const std::vector<uint16_t> k_iq2_first = {0x0000, 0x0002, 0x0005, 0x0008, 0x000A, 0x0011};

const list_case k_lists[] = {
    {"iq2xxs", packed_iq2xxs_points, 256, 8, iq2xxs_grid, {8, 25, 43}, k_iq2_first, 0xA904},
    {"iq2xs", packed_iq2xs_points, 512, 8, iq2xs_grid, {8, 25, 43}, k_iq2_first, 0xAAAA},
    {"iq2s", packed_iq2s_points, 1024, 8, iq2s_grid, {8, 25, 43}, k_iq2_first, 0xAAAA},
    {"iq1s", packed_iq1s_points, 2048, 8, iq1s_grid, {0xFF, 0, 1}, k_iq2_first, 0xAAAA},
    {"iq3xxs", packed_iq3xxs_points, 256, 4, iq3xxs_grid, {4, 12, 20, 28, 36, 44, 52, 62},
     {0x000, 0x002, 0x004, 0x009, 0x00B, 0x00F}, 0xF98},
    {"iq3s", packed_iq3s_points, 512, 4, iq3s_grid, {1, 3, 5, 7, 9, 11, 13, 15},
     {0x000, 0x001, 0x002, 0x005, 0x007, 0x008}, 0xFC0},
};

class PointLists : public ::testing::TestWithParam<list_case> {};

// Ascending keys from the allowed alphabet, the fixed first and last keys, and a grid that is the
// byte expansion of its list.
TEST_P(PointLists, StructureAndGridMatchTheList) {
    const list_case & c    = GetParam();
    const int         bits = c.dims == 8 ? 2 : 3;
    // Strictly ascending order also rules out duplicate keys, so each key has one index.
    for (int j = 1; j < c.n; ++j) ASSERT_LT(c.points[j - 1], c.points[j]) << j;
    for (size_t j = 0; j < c.first.size(); ++j) EXPECT_EQ(c.points[j], c.first[j]);
    EXPECT_EQ(c.points[c.n - 1], c.last);
    for (int j = 0; j < c.n; ++j) {
        // dims selects the row width, since grid carries no type: reading 4-coordinate rows as
        // uint64_t would join two rows into one.
        const uint64_t row = c.dims == 8 ? static_cast<const uint64_t *>(c.grid)[j] : static_cast<const uint32_t *>(c.grid)[j];
        for (int k = 0; k < c.dims; ++k) {
            const int l = (c.points[j] >> (bits * k)) & ((1 << bits) - 1);
            // Two bits can hold level 3, but the 8-coordinate lists have three level bytes. This
            // has to stop the test before the next line indexes past the end of level_bytes.
            ASSERT_LT(l, (int) c.level_bytes.size()) << "level 3 in an 8-value point " << j;
            ASSERT_EQ((int) (uint8_t) (row >> (8 * k)), c.level_bytes[l]) << j << " " << k;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Lattice, PointLists, ::testing::ValuesIn(k_lists), test_names::param_name);

// One table slot and what its search lists should contain. is_iq2 decides how arg is read: as a
// ggml_type for the iq2 functions, or as a grid size for the iq3 ones. shells is the number of
// distinct nearest distances a list covers, not the number of points.
struct slot_case {
    const char *     name;
    bool             is_iq2;
    int              arg; // ggml_type or grid size
    const uint16_t * points;
    int              n;
    int              shells;
};

TEST_ROW_NAME(slot_case, name)

const slot_case k_slots[] = {
    {"iq2_xxs", true, GGML_TYPE_IQ2_XXS, packed_iq2xxs_points, 256, 2},
    {"iq2_xs", true, GGML_TYPE_IQ2_XS, packed_iq2xs_points, 512, 2},
    {"iq1", true, GGML_TYPE_IQ1_S, packed_iq1s_points, 2048, 3},
    {"iq2_s", true, GGML_TYPE_IQ2_S, packed_iq2s_points, 1024, 1},
    {"iq3_xxs", false, 256, packed_iq3xxs_points, 256, 2},
    {"iq3_s", false, 512, packed_iq3s_points, 512, 3},
};

bool build(const slot_case & c) {
    return c.is_iq2 ? iq2xs_init_impl((ggml_type) c.arg) : iq3xs_init_impl(c.arg);
}
void release(const slot_case & c) {
    if (c.is_iq2) iq2xs_free_impl((ggml_type) c.arg); else iq3xs_free_impl(c.arg);
}
// Returns a reference to the live slot, so a later release or build shows through it. Code that
// needs the earlier state has to copy it first.
const lattice_tables & slot(const slot_case & c) {
    return c.is_iq2 ? iq2_slot_of((ggml_type) c.arg) : iq3_slot_of(c.arg);
}

// Owns its contents, so it stays valid after the slot it was taken from is released.
struct table_copy {
    std::vector<int8_t>   grid;
    std::vector<int32_t>  map;
    std::vector<uint16_t> neighbours;
};

// The slot must be built, as its map is read here. The tables don't carry their own lengths: grid
// and map sizes follow from the kind of slot, and the length of neighbours has to be summed from
// the lists.
table_copy copy_of(const slot_case & c) {
    const lattice_tables & t      = slot(c);
    const int              dims   = c.is_iq2 ? 8 : 4;
    // The iq2 range reaches past 0xAAAA = 43690, the key with level 2 in all eight coordinates.
    // The iq3 range is every 12-bit key, four levels of 3 bits.
    const int              n_keys = c.is_iq2 ? 43692 : 4096;
    table_copy             out;
    out.grid.assign(t.grid, t.grid + c.n * dims);
    out.map.assign(t.map, t.map + n_keys);
    size_t total = 0;
    for (int i = 0; i < n_keys; ++i) {
        // A map value of 0 or more is a point index; a negative value v refers to a list at offset
        // -v - 1, so offset 0 is stored as -1 and can't be confused with point 0. A list takes one
        // entry for its length plus its points. The sum is the full size only because the lists
        // lie end to end, which ListsHoldTheNearestShells asserts.
        if (t.map[i] < 0) total += 1 + t.neighbours[-t.map[i] - 1];
    }
    out.neighbours.assign(t.neighbours, t.neighbours + total);
    return out;
}

class SearchTables : public ::testing::TestWithParam<slot_case> {};

// Every key maps to its point, or to a list of exactly the points in its nearest shells in
// (distance, index) order; sampled keys are checked against a brute-force search.
TEST_P(SearchTables, ListsHoldTheNearestShells) {
    const slot_case & c = GetParam();
    ASSERT_TRUE(build(c));
    const lattice_tables & t      = slot(c);
    const int              dims   = c.is_iq2 ? 8 : 4;
    const int              bits   = c.is_iq2 ? 2 : 3;
    const int              n_keys = c.is_iq2 ? 43692 : 4096;
    EXPECT_EQ(t.map[0], 0);
    // Each listed key must map back to its own index, so an exact match needs no list.
    for (int j = 0; j < c.n; ++j) ASSERT_EQ(t.map[c.points[j]], j);
    size_t next = 0;
    for (int i = 0; i < n_keys; ++i) {
        if (t.map[i] >= 0) continue;
        const size_t off = (size_t) (-t.map[i] - 1);
        // Walking the keys in order, each list must start where the previous one ended, leaving no
        // gap or overlap. This is checked for every key, before the sampling below.
        ASSERT_EQ(off, next) << "lists are concatenated in key order";
        const int len = t.neighbours[off];
        ASSERT_GT(len, 0);
        next = off + 1 + len;
        // The brute-force search measures and sorts all points for a key, so it runs only on
        // multiples of 61. Key 3 is added by hand: it is in none of the point lists, and in the
        // 2-bit keys it holds level 3, which no point uses.
        if (i % 61 != 0 && i != 3) continue;
        std::vector<std::pair<int, int>> d(c.n);
        for (int j = 0; j < c.n; ++j) {
            int s = 0;
            for (int k = 0; k < dims; ++k) {
                // Level l stands for coordinate 2l + 1, the form the slot's grid uses. As a 2-bit
                // key, 3 is (7, 1, 1, ...): its squared distance is 36 to point 0 (all ones) and 4
                // to point 1 (5, 1, 1, ...).
                const int p = 2 * ((i >> (bits * k)) & ((1 << bits) - 1)) + 1;
                const int q = t.grid[j * dims + k];
                s += (p - q) * (p - q);
            }
            d[j] = {s, j};
        }
        // Pairs sort by distance and then by index, which is the order the lists must have.
        std::sort(d.begin(), d.end());
        int shells = 0, want = 0;
        // A change of distance opens a new shell, and the loop stops at the first point beyond the
        // last wanted shell. Points tied in that shell all count: with 2 shells, distances 4, 4,
        // 8, 8, 8, 12 give want = 5.
        for (int m = 0; m < c.n; ++m) {
            if (m == 0 || d[m].first != d[m - 1].first) {
                if (++shells > c.shells) break;
            }
            ++want;
        }
        ASSERT_EQ(len, want) << "key " << i;
        for (int m = 0; m < len; ++m) ASSERT_EQ(t.neighbours[off + 1 + m], d[m].second) << i << " " << m;
    }
}

// A second build leaves a built slot alone; free then build gives the same tables.
TEST_P(SearchTables, RebuildIsIdenticalAndSecondInitTouchesNothing) {
    const slot_case & c = GetParam();
    ASSERT_TRUE(build(c));
    // Copied by value to keep the old pointers; a reference would follow the slot and make the
    // comparisons below pass trivially.
    const lattice_tables before = slot(c);
    const table_copy     first  = copy_of(c);
    ASSERT_TRUE(build(c));
    // Equal addresses show that the second build did not allocate new tables, which equal contents
    // alone would not.
    EXPECT_EQ(slot(c).grid, before.grid);
    EXPECT_EQ(slot(c).map, before.map);
    EXPECT_EQ(slot(c).neighbours, before.neighbours);
    release(c);
    EXPECT_EQ(slot(c).grid, nullptr);
    EXPECT_EQ(slot(c).map, nullptr);
    EXPECT_EQ(slot(c).neighbours, nullptr);
    release(c); // freeing an empty slot does nothing
    ASSERT_TRUE(build(c));
    const table_copy second = copy_of(c);
    // The rebuilt tables may lie at other addresses, so contents are compared here rather than
    // pointers.
    EXPECT_EQ(first.grid, second.grid);
    EXPECT_EQ(first.map, second.map);
    EXPECT_EQ(first.neighbours, second.neighbours);
}

INSTANTIATE_TEST_SUITE_P(Lattice, SearchTables, ::testing::ValuesIn(k_slots), test_names::param_name);

TEST(SearchTables, FixedKeys) {
    ASSERT_TRUE(iq2xs_init_impl(GGML_TYPE_IQ2_XXS));
    ASSERT_TRUE(iq2xs_init_impl(GGML_TYPE_IQ2_XS));
    ASSERT_TRUE(iq2xs_init_impl(GGML_TYPE_IQ2_S));
    ASSERT_TRUE(iq2xs_init_impl(GGML_TYPE_IQ1_S));
    // 0xAAAA is the last key of the 512, 1024 and 2048 point lists, hence index n - 1 below. The
    // iq2xxs list ends at 0xA904, so there the key falls back to a neighbour list.
    EXPECT_LT(iq2_slot_of(GGML_TYPE_IQ2_XXS).map[0xAAAA], 0);
    EXPECT_EQ(iq2_slot_of(GGML_TYPE_IQ2_XS).map[0xAAAA], 511);
    EXPECT_EQ(iq2_slot_of(GGML_TYPE_IQ2_S).map[0xAAAA], 1023);
    EXPECT_EQ(iq2_slot_of(GGML_TYPE_IQ1_S).map[0xAAAA], 2047);
    // IQ1_M shares the IQ1_S slot: building it finds the slot built.
    const int8_t * grid = iq2_slot_of(GGML_TYPE_IQ1_S).grid;
    ASSERT_TRUE(iq2xs_init_impl(GGML_TYPE_IQ1_M));
    EXPECT_EQ(iq2_slot_of(GGML_TYPE_IQ1_M).grid, grid);
    // Key 3 holds a level 3 (coordinate 7): not a point, but it has a list.
    EXPECT_LT(iq2_slot_of(GGML_TYPE_IQ2_S).map[3], 0);
}

// EXPECT_DEATH runs the call in a child process, so the abort doesn't end the test run. The second
// argument is a regular expression, so the bars of || are escaped.
TEST(SearchTablesDeathTest, WrongTypeOrSize) {
    EXPECT_DEATH(iq2xs_init_impl(GGML_TYPE_IQ3_XXS), "type == GGML_TYPE_IQ2_XXS");
    EXPECT_DEATH(iq3xs_init_impl(300), "grid_size == 256 \\|\\| grid_size == 512");
}

// The number of allocations that still succeed. It is global because a plain function used as the
// allocator has nowhere else to keep state.
int g_alloc_budget = 0;
void * failing_alloc(size_t bytes) {
    // The count also drops on a refused call and goes below zero, so once one allocation fails all
    // later ones do too, until the budget is set again.
    return g_alloc_budget-- > 0 ? malloc(bytes) : nullptr;
}

// Whichever allocation fails, the slot stays empty, the failure is reported, and a later build
// with memory available succeeds.
TEST(SearchTables, AllocationFailureLeavesTheSlotEmpty) {
    // A slot that is already built returns success without allocating, so it must be emptied for
    // the failures to be reached.
    iq2xs_free_impl(GGML_TYPE_IQ2_XS);
    // Budgets 0, 1 and 2 make the first, second and third allocation fail, covering failures with
    // nothing, one table or two tables already allocated.
    for (int budget = 0; budget < 3; ++budget) {
        g_alloc_budget = budget;
        lattice_set_allocator(failing_alloc);
        EXPECT_FALSE(iq2xs_init_impl(GGML_TYPE_IQ2_XS)) << budget;
        lattice_set_allocator(nullptr);
        const lattice_tables & t = iq2_slot_of(GGML_TYPE_IQ2_XS);
        EXPECT_EQ(t.grid, nullptr);
        EXPECT_EQ(t.map, nullptr);
        EXPECT_EQ(t.neighbours, nullptr);
    }
    EXPECT_TRUE(iq2xs_init_impl(GGML_TYPE_IQ2_XS));
    EXPECT_NE(iq2_slot_of(GGML_TYPE_IQ2_XS).neighbours, nullptr);
}

// The chunk entry reports tables it could not build through its result instead of stopping.
TEST(SearchTables, ChunkQuantisationWithoutMemoryForTablesReturnsZero) {
    // Releases the IQ2_XXS tables an earlier test may have built, so the chunk call has to build
    // them and meets the failing allocator.
    ggml_quantize_free();
    std::vector<float> x(256, 0.5f), imatrix(256, 1.0f);
    std::vector<uint8_t> out(ggml_row_size(GGML_TYPE_IQ2_XXS, 256));
    g_alloc_budget = 0;
    lattice_set_allocator(failing_alloc);
    testing::internal::CaptureStderr();
    const size_t written = ggml_quantize_chunk(GGML_TYPE_IQ2_XXS, x.data(), out.data(), 0, 1, 256, imatrix.data());
    const std::string err = testing::internal::GetCapturedStderr();
    lattice_set_allocator(nullptr);
    EXPECT_EQ(written, 0u);
    EXPECT_NE(err.find("ggml_quantize_chunk: the tables of type iq2_xxs could not be built"), std::string::npos) << err;
    // The same call with memory available returns the full row size, so the failed attempt leaves
    // nothing behind that blocks a later one.
    EXPECT_EQ(ggml_quantize_chunk(GGML_TYPE_IQ2_XXS, x.data(), out.data(), 0, 1, 256, imatrix.data()), out.size());
}

TEST(BestNeighbour, EqualErrorsKeepTheFirstListed) {
    // Points 1 (level 2 at coordinate 0) and 3 (0x0008: level 2 at coordinate 1) are equally far
    // from x = (3, 3, 1, ...) at scale 1.
    const int8_t grid[4 * 8] = {1, 1, 1, 1, 1, 1, 1, 1, 5, 1, 1, 1, 1, 1, 1, 1,
                                9, 9, 9, 9, 9, 9, 9, 9, 1, 5, 1, 1, 1, 1, 1, 1};
    // With unit weights, points 1 and 3 both have error 2² + 2² = 8. So does point 0, but neither
    // list names it, so returning 0 would mean the search looked outside its list.
    const float x[8] = {3, 3, 1, 1, 1, 1, 1, 1};
    const float w[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    int8_t      L[8];
    // A list starts with its length, followed by that many point indices. The two lists differ
    // only in order, so only order can decide the tie.
    const uint16_t list_a[] = {2, 3, 1};
    const uint16_t list_b[] = {2, 1, 3};
    EXPECT_EQ(best_lattice_neighbour_q2xs(list_a, grid, x, w, 1.0f, L), 3);
    // L receives the levels of the chosen point, (q - 1) / 2 for each coordinate: point 3 has 5 at
    // coordinate 1, which is level 2.
    EXPECT_EQ(L[1], 2);
    EXPECT_EQ(best_lattice_neighbour_q2xs(list_b, grid, x, w, 1.0f, L), 1);
    EXPECT_EQ(L[0], 2);
    // Errors that overflow the float range still give a point: the first listed.
    const float huge[8] = {3e38f, -3e38f, 3e38f, -3e38f, 3e38f, -3e38f, 3e38f, -3e38f};
    EXPECT_EQ(best_lattice_neighbour_q2xs(list_a, grid, huge, w, 1.0f, L), 3);
}

// The searches score eight points at a time; a plain loop in list order must pick the same point.
int scalar_best(const uint16_t * list, const int8_t * grid, int dims, const float * x, const float * w, float scale,
                const float * values) {
    // The largest finite float: an error that overflows to infinity never beats it, and if no
    // point does, the result is -1. The inputs of the random test stay far below this.
    float best  = 3.4028235e38f;
    int   index = -1;
    for (int m = 1; m <= list[0]; ++m) {
        float e = 0.0f;
        for (int k = 0; k < dims; ++k) {
            const int8_t q    = grid[dims * list[m] + k];
            const float  diff = scale * (values ? values[(q - 1) / 2] : (float) q) - x[k];
            e += w[k] * diff * diff;
        }
        // Strictly less, so a tie stays with the point listed first.
        if (e < best) {
            best  = e;
            index = list[m];
        }
    }
    return index;
}

TEST(BestNeighbour, MatchesAPlainLoopOnRandomLists) {
    ASSERT_TRUE(iq2xs_init_impl(GGML_TYPE_IQ1_S));
    ASSERT_TRUE(iq3xs_init_impl(512));
    const int8_t * g8 = iq2_slot_of(GGML_TYPE_IQ1_S).grid;
    const int8_t * g4 = iq3_slot_of(512).grid;
    const float    values[3] = {-0.875f, 0.125f, 1.125f};
    // A fixed seed, so a failing trial number can be reproduced.
    std::mt19937   rng(5);
    std::uniform_real_distribution<float> u(0.0f, 6.0f);
    for (int trial = 0; trial < 400; ++trial) {
        // Lengths run from 1 to 37, which covers lists shorter than eight, whole groups of eight,
        // and groups with a remainder.
        const int           n = 1 + trial % 37;
        std::vector<uint16_t> list(n + 1);
        list[0] = (uint16_t) n;
        // Odd trials search the 512-point iq3 grid and even trials the 2048-point iq1 grid, so the
        // index range follows the parity. A point may be drawn more than once.
        for (int m = 1; m <= n; ++m) list[m] = (uint16_t) (rng() % (trial % 2 ? 512 : 2048));
        float x[8], w[8];
        for (int k = 0; k < 8; ++k) {
            x[k] = u(rng);
            w[k] = trial % 5 ? u(rng) : 1.0f; // equal weights make ties likely
        }
        const float scale = 0.25f + u(rng) / 4;
        int8_t      L[8];
        if (trial % 2) {
            ASSERT_EQ(best_lattice_neighbour_q3xs(list.data(), g4, x, w, scale, L), scalar_best(list.data(), g4, 4, x, w, scale, nullptr)) << trial;
        } else {
            ASSERT_EQ(best_lattice_neighbour_q2xs(list.data(), g8, x, w, scale, L), scalar_best(list.data(), g8, 8, x, w, scale, nullptr)) << trial;
            ASSERT_EQ(best_lattice_neighbour_iq1(list.data(), g8, x, w, scale / 4, values, L),
                      scalar_best(list.data(), g8, 8, x, w, scale / 4, values)) << trial;
        }
    }
}

// At a scale of 1e30 every error of the IQ1 search overflows, over the list and the whole lattice:
// the search reports the listed points' sums (q the shifted level values) and still gives a point.
TEST(BestNeighbour, Iq1ReportsWhenNoPointScores) {
    ASSERT_TRUE(iq2xs_init_impl(GGML_TYPE_IQ1_S));
    const int8_t * grid      = iq2_slot_of(GGML_TYPE_IQ1_S).grid;
    const float    values[3] = {-0.875f, 0.125f, 1.125f};
    const float    x[8]      = {1, 1, 1, 1, 1, 1, 1, 1};
    const float    w[8]      = {1, 1, 1, 1, 1, 1, 1, 1};
    const uint16_t list[]    = {2, 0, 2047}; // all levels 0, all levels 2
    int8_t         L[8];
    testing::internal::CaptureStdout();
    // Even the smallest level value, 0.125, scaled by 1e30 squares to about 1.6e58, beyond the
    // float range, so no point in the lattice gets a finite error. The reported sums are unscaled:
    // point 0 gives 8 · -0.875 = -7 and 8 · 0.765625 = 6.125, point 2047 gives 8 · 1.125 = 9 and 8
    // · 1.265625 = 10.125.
    const int index = best_lattice_neighbour_iq1(list, grid, x, w, 1e30f, values, L);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Oops, did not find grid point\n"
              "Have 2 neighbours\n"
              "    neighbour 1: sumqx = -7 sumq2 = 6.125\n"
              "    neighbour 2: sumqx = 9 sumq2 = 10.125\n");
    // The fallback is the first listed point, and L is still filled with its levels, here all 0.
    EXPECT_EQ(index, 0);
    EXPECT_EQ(std::vector<int8_t>(L, L + 8), std::vector<int8_t>(8, 0));
    // A search that finds a point says nothing.
    testing::internal::CaptureStdout();
    best_lattice_neighbour_iq1(list, grid, x, w, 1.0f, values, L);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(CompareFloatKeys, OrdersByTheLeadingFloat) {
    struct kv { float x; int32_t j; };
    // The second members run against the float order (7 before 0), so a comparison that looked at
    // them would give the wrong sign.
    const kv a{1.0f, 7}, b{2.0f, 0}, n{NAN, 1};
    EXPECT_EQ(compare_float_keys(&a, &b), -1);
    EXPECT_EQ(compare_float_keys(&b, &a), 1);
    EXPECT_EQ(compare_float_keys(&a, &a), 0);
    // NaN is neither less nor greater than any value, so it compares as equal.
    EXPECT_EQ(compare_float_keys(&a, &n), 0);
}

// ggml_quantize_free releases IQ2_XXS, IQ2_XS, IQ1 and the 256-point IQ3 tables, not IQ2_S or IQ3_S.
TEST(QuantizeInit, FreeKeepsTheLongLivedTables) {
    // All six slots are built first, so a null grid after the free means it was released, not that
    // it was never there. IQ1_M fills the slot that is checked below under IQ1_S.
    for (ggml_type t : {GGML_TYPE_IQ2_XXS, GGML_TYPE_IQ2_XS, GGML_TYPE_IQ1_M, GGML_TYPE_IQ2_S,
                        GGML_TYPE_IQ3_XXS, GGML_TYPE_IQ3_S}) {
        ggml_quantize_init(t);
    }
    ggml_quantize_free();
    EXPECT_EQ(iq2_slot_of(GGML_TYPE_IQ2_XXS).grid, nullptr);
    EXPECT_EQ(iq2_slot_of(GGML_TYPE_IQ2_XS).grid, nullptr);
    EXPECT_EQ(iq2_slot_of(GGML_TYPE_IQ1_S).grid, nullptr);
    EXPECT_EQ(iq3_slot_of(256).grid, nullptr);
    EXPECT_NE(iq2_slot_of(GGML_TYPE_IQ2_S).grid, nullptr);
    EXPECT_NE(iq3_slot_of(512).grid, nullptr);
    ggml_quantize_init(GGML_TYPE_Q4_0); // no tables: nothing happens
}

} // namespace
