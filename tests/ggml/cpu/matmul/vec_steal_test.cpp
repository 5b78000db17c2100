// The end of a one-column product's phase, where tasks take groups of rows from each other's
// slots: every row computed exactly once whichever tasks come, late or never, and the products'
// results keeping the bits of one thread at thread counts that leave the chunks uneven.
#include "../graph_helpers.h"
#include "matmul/vec-steal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

using namespace cpu_test;
using namespace qlfn::matmul;

namespace {

// Rows are bytes of `rows`: a group's rows are w - rows.data() + k * q.
struct row_counts {
    std::vector<char>             rows;
    std::unique_ptr<std::atomic<int>[]> counts;

    explicit row_counts(int64_t n) : rows((size_t) n), counts(new std::atomic<int>[(size_t) n]) {
        for (int64_t i = 0; i < n; ++i) counts[i].store(0);
    }
    row_groups chunk(int64_t r0, int64_t q) { return {rows.data() + r0, nullptr, q, 1, nullptr, 0}; }
    // What the product does for group i of the slot's run; a slow task takes a while for each.
    void count_groups(ggml_row_slot & slot, bool is_slow = false) {
        const row_groups g = groups_of(slot);
        run_groups(slot, [&](int64_t i) {
            for (int64_t k = 0; k < 4; ++k) {
                counts[(size_t) (g.w - rows.data() + i + k * g.q)].fetch_add(1);
            }
            if (is_slow) {
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
        });
    }
};

struct slot_array {
    std::vector<char> space;
    ggml_row_slot *   slots;
    explicit slot_array(int n) : space(row_slot_bytes(n)), slots(make_row_slots(space.data(), n)) {}
};

TEST(RowSteal, ThiefTakesTheLaterHalfOfTheFullestSlot) {
    slot_array a(3);
    row_counts r(100);
    offer_groups(a.slots[0], r.chunk(0, 10), 0, 10);
    offer_groups(a.slots[1], r.chunk(40, 4), 0, 4);
    ASSERT_TRUE(steal_groups(a.slots, 3, a.slots[2]));
    EXPECT_EQ(slot_next(a.slots[0].groups.load()), 0);
    EXPECT_EQ(slot_end(a.slots[0].groups.load()), 5);
    EXPECT_EQ(slot_next(a.slots[2].groups.load()), 5);
    EXPECT_EQ(slot_end(a.slots[2].groups.load()), 10);
    EXPECT_EQ(groups_of(a.slots[2]).w, r.rows.data());
    EXPECT_EQ(groups_of(a.slots[2]).q, 10);
    r.count_groups(a.slots[2]);
    r.count_groups(a.slots[1]);
    r.count_groups(a.slots[0]);
    for (int64_t i = 0; i < 40; ++i) EXPECT_EQ(r.counts[i].load(), 1) << "row " << i;
    for (int64_t i = 40; i < 56; ++i) EXPECT_EQ(r.counts[i].load(), 1) << "row " << i;
    EXPECT_FALSE(steal_groups(a.slots, 3, a.slots[2]));
}

TEST(RowSteal, LastGroupGoesWholeAndEmptySlotsGiveNothing) {
    slot_array a(2);
    row_counts r(8);
    EXPECT_FALSE(steal_groups(a.slots, 2, a.slots[1])); // never offered
    offer_groups(a.slots[0], r.chunk(0, 2), 1, 2);
    ASSERT_TRUE(steal_groups(a.slots, 2, a.slots[1]));
    EXPECT_EQ(slot_end(a.slots[0].groups.load()), 1);
    r.count_groups(a.slots[0]);
    r.count_groups(a.slots[1]);
    for (int64_t i = 0; i < 8; ++i) EXPECT_EQ(r.counts[i].load(), i % 2 == 1 ? 1 : 0) << "row " << i;
    EXPECT_FALSE(steal_groups(a.slots, 2, a.slots[1]));
}

TEST(RowSteal, ANewOfferIsANewGeneration) {
    slot_array a(1);
    row_counts r(64);
    offer_groups(a.slots[0], r.chunk(0, 3), 0, 3);
    const uint64_t old = a.slots[0].groups.load();
    r.count_groups(a.slots[0]);
    offer_groups(a.slots[0], r.chunk(12, 3), 0, 3);
    EXPECT_NE(a.slots[0].groups.load(), old); // same groups, other rows: a stale exchange must fail
    EXPECT_EQ(slot_gen(a.slots[0].groups.load()), slot_gen(old) + 1);
}

// Tasks take chunks of an uneven size from a counter, offer them and compute them, then take
// from each other until nothing is left; some start late and one never comes.
// Returns the number of steals.
int race(int n_tasks, int64_t n_rows, uint32_t seed) {
    slot_array       a(n_tasks);
    row_counts       r(n_rows);
    std::atomic<int64_t> next{0};
    std::atomic<int>     n_steals{0};
    std::atomic<int>     n_started{0};
    auto task = [&](int ith) {
        // All start together: started one by one, the first took every row before the others ran,
        // and no race had a steal.
        n_started.fetch_add(1);
        while (n_started.load() < n_tasks - 1) {
            std::this_thread::yield();
        }
        std::mt19937 rng(seed + (uint32_t) ith);
        if (ith % 3 == 1) {
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 200));
        }
        for (;;) {
            const int64_t want = 1 + (int64_t) (rng() % 37);
            const int64_t r0   = next.fetch_add(want);
            if (r0 >= n_rows) {
                break;
            }
            const int64_t r1 = std::min(n_rows, r0 + want);
            const int64_t q  = (r1 - r0) / 4;
            for (int64_t i = r0 + 4 * q; i < r1; ++i) r.counts[i].fetch_add(1);
            offer_groups(a.slots[ith], r.chunk(r0, q), 0, q);
            r.count_groups(a.slots[ith], ith % 3 == 2);
        }
        while (steal_groups(a.slots, n_tasks, a.slots[ith])) {
            n_steals.fetch_add(1);
            r.count_groups(a.slots[ith]);
        }
    };
    std::vector<std::thread> threads;
    for (int ith = 0; ith + 1 < n_tasks; ++ith) threads.emplace_back(task, ith); // the last never comes
    for (std::thread & t : threads) t.join();
    for (int64_t i = 0; i < n_rows; ++i) {
        EXPECT_EQ(r.counts[i].load(), 1) << "row " << i << " of " << n_rows << ", " << n_tasks << " tasks";
        if (r.counts[i].load() != 1) {
            break;
        }
    }
    return n_steals.load();
}

TEST(RowSteal, EveryRowOnceWhateverTheTasksDo) {
    int n_steals = 0;
    for (int n_tasks : {2, 3, 5, 7, 13, 16}) {
        for (int64_t n_rows : {int64_t(1), int64_t(37), int64_t(1000), int64_t(4099)}) {
            for (uint32_t seed = 0; seed < 4; ++seed) {
                n_steals += race(n_tasks, n_rows, seed * 131 + (uint32_t) n_tasks);
            }
        }
    }
    EXPECT_GT(n_steals, 0); // the slow tasks' groups went to the others
}

// The end of a phase: every other task has run out and aims at the last few groups of the same
// slots while their owners, slow, still take from them. A thief that loses such an exchange
// leaves; whatever it left is its owner's, and every row is still computed once.
TEST(RowSteal, ThievesThatLoseTheLastGroupsLeaveNoneUndone) {
    constexpr int n_thieves = 8;
    for (int64_t q : {int64_t(2), int64_t(3), int64_t(4), int64_t(5), int64_t(9)}) {
        for (int rep = 0; rep < 40; ++rep) {
            slot_array       a(n_thieves + 2);
            row_counts       r(8 * q);
            std::atomic<int> n_ready{0};
            offer_groups(a.slots[0], r.chunk(0, q), 0, q);
            offer_groups(a.slots[1], r.chunk(4 * q, q), 0, q);
            auto start = [&] {
                n_ready.fetch_add(1);
                while (n_ready.load() < n_thieves + 2) {
                    std::this_thread::yield();
                }
            };
            std::vector<std::thread> threads;
            for (int o = 0; o < 2; ++o) {
                threads.emplace_back([&, o] {
                    start();
                    r.count_groups(a.slots[o], true);
                });
            }
            for (int t = 0; t < n_thieves; ++t) {
                threads.emplace_back([&, t] {
                    start();
                    while (steal_groups(a.slots, n_thieves + 2, a.slots[2 + t])) {
                        r.count_groups(a.slots[2 + t]);
                    }
                });
            }
            for (std::thread & t : threads) t.join();
            for (int64_t i = 0; i < 8 * q; ++i) {
                ASSERT_EQ(r.counts[i].load(), 1)
                    << "row " << i << ", " << q << " groups a slot, round " << rep;
            }
        }
    }
}

// One-column products of several types and uneven row counts, two of them sharing a phase, every
// result written over NaN before each computation.
struct products {
    Context                    c;
    std::vector<ggml_tensor *> outs;
    ggml_cgraph *              graph = nullptr;

    products() {
        const int64_t k = 256;
        std::mt19937  rng(3);
        std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
        auto random = [&](int64_t n) {
            std::vector<float> v((size_t) n);
            for (float & x : v) x = dist(rng);
            return v;
        };
        auto weights = [&](ggml_type type, int64_t rows) {
            ggml_tensor * w = c.tensor(type, {k, rows});
            const std::vector<float> v = random(k * rows);
            ggml_internal_get_type_traits(type).from_float(v.data(), w->data, k * rows);
            return w;
        };
        ggml_tensor * x = c.f32({k, 1}, random(k));
        outs.push_back(ggml_mul_mat(c, weights(GGML_TYPE_Q4_0, 1000), x));
        outs.push_back(ggml_mul_mat(c, weights(GGML_TYPE_Q8_0, 37), x));
        outs.push_back(ggml_mul_mat(c, weights(GGML_TYPE_Q4_K, 4099), x));
        outs.push_back(ggml_mul_mat(c, weights(GGML_TYPE_Q6_K, 777), x));
        outs.push_back(ggml_mul_mat(c, weights(GGML_TYPE_IQ4_XS, 2050), x));
        graph = ggml_new_graph(c);
        for (ggml_tensor * o : outs) ggml_build_forward_expand(graph, o);
    }

    ggml_status compute(int n_threads) {
        for (ggml_tensor * o : outs) {
            float * v = static_cast<float *>(o->data);
            for (int64_t i = 0; i < ggml_nelements(o); ++i) v[i] = NAN;
        }
        return ggml_graph_compute_with_ctx(c, graph, n_threads);
    }
};

TEST(RowSteal, OneColumnProductsKeepTheBitsOfOneThread) {
    products want;
    ASSERT_EQ(want.compute(1), GGML_STATUS_SUCCESS);
    const int n_cores = (int) std::max(1u, std::thread::hardware_concurrency());
    for (int n_threads : {2, 3, 5, 7, 13, n_cores, 2 * n_cores + 3}) {
        products got;
        for (int rep = 0; rep < 20; ++rep) {
            ASSERT_EQ(got.compute(n_threads), GGML_STATUS_SUCCESS);
            for (size_t o = 0; o < got.outs.size(); ++o) {
                const std::vector<float> a = values(got.outs[o]), b = values(want.outs[o]);
                ASSERT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0)
                    << "product " << o << ", " << n_threads << " threads, repetition " << rep;
            }
        }
    }
}

} // namespace
