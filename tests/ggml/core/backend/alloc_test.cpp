// The offset planner, the graph allocator (memory reuse, in-place operations, re-planning) and the
// placement of a context's tensors into buffers of a size-limited type.
#include "abs-diff.h"
#include "failing-requests.h"
#include "fake_backend.h"
#include "alloc/ggml-dyn-tallocr.h"
#include "test-names.h"
#include "test-sanitizers.h"

#include "ggml-backend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

namespace {

using dyn_ptr = std::unique_ptr<ggml_dyn_tallocr, decltype(&free)>;

dyn_ptr dyn(size_t alignment) {
    return dyn_ptr(ggml_dyn_tallocr_new(alignment), &free);
}

TEST(DynTallocr, AlignsSizesAndReusesFreedBlocks) {
    dyn_ptr a = dyn(32);
    EXPECT_EQ(ggml_dyn_tallocr_alloc(a.get(), 10), 0u);
    EXPECT_EQ(a->max_size, 32u);
    ggml_dyn_tallocr_free_tensor(a.get(), 0, 10);
    EXPECT_EQ(ggml_dyn_tallocr_alloc(a.get(), 20), 0u);
}

TEST(DynTallocr, BestFitPrefersTheLaterOfEqualBlocks) {
    dyn_ptr a = dyn(32);
    for (int i = 0; i < 4; i++) {
        ggml_dyn_tallocr_alloc(a.get(), 64); // 0, 64, 128, 192
    }
    ggml_dyn_tallocr_free_tensor(a.get(), 0, 64);
    ggml_dyn_tallocr_free_tensor(a.get(), 128, 64);
    ASSERT_EQ(a->n_free_blocks, 3);
    EXPECT_EQ(ggml_dyn_tallocr_alloc(a.get(), 64), 128u);
}

TEST(DynTallocr, FreeingTheGapMergesThreeBlocks) {
    dyn_ptr a = dyn(16);
    ggml_dyn_tallocr_alloc(a.get(), 16); // 0
    ggml_dyn_tallocr_alloc(a.get(), 16); // 16
    ggml_dyn_tallocr_alloc(a.get(), 16); // 32, then the open end at 48
    ggml_dyn_tallocr_free_tensor(a.get(), 0, 16);
    ggml_dyn_tallocr_free_tensor(a.get(), 32, 16); // merges with the open end
    ASSERT_EQ(a->n_free_blocks, 2);
    ggml_dyn_tallocr_free_tensor(a.get(), 16, 16);
    ASSERT_EQ(a->n_free_blocks, 1);
    EXPECT_EQ(a->free_blocks[0].offset, 0u);
}

struct Ctx {
    ggml_context * ctx;
    Ctx() { ctx = ggml_init({256 * ggml_tensor_overhead() + ggml_graph_overhead(), NULL, true}); }
    ~Ctx() { ggml_free(ctx); }
};

// A fake type of 32-byte alignment whose buffers hold at most 128 bytes.
ggml_backend_buffer_type_t small_buffer_type(fake_stats * stats) {
    fake_backend_options opts;
    opts.alignment = 32;
    opts.max_size  = 128;
    return fake_buffer_type(opts, stats);
}

TEST(CtxTensors, SplitsAtTheTypesMaximumIntoOneMultiBuffer) {
    fake_stats stats;
    ggml_backend_buffer_type_t buft = small_buffer_type(&stats);
    Ctx c;
    ggml_tensor * t[3] = {ggml_new_tensor_1d(c.ctx, GGML_TYPE_I8, 40), ggml_new_tensor_1d(c.ctx, GGML_TYPE_I8, 40),
                          ggml_new_tensor_1d(c.ctx, GGML_TYPE_I8, 30)};
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors_from_buft(c.ctx, buft);
    ASSERT_NE(buf, nullptr);
    EXPECT_TRUE(ggml_backend_buffer_is_multi_buffer(buf));
    EXPECT_EQ(ggml_backend_buffer_get_size(buf), 160u);
    EXPECT_EQ(t[0]->buffer, t[1]->buffer);
    EXPECT_NE(t[1]->buffer, t[2]->buffer);
    EXPECT_EQ(ggml_backend_buffer_get_size(t[0]->buffer), 128u);
    EXPECT_EQ(ggml_backend_buffer_get_size(t[2]->buffer), 32u);
    ggml_backend_buffer_free(buf);
    EXPECT_EQ(stats.buffers_freed, 2);
}

TEST(CtxTensors, TooLargeTensorFreesWhatWasMade) {
    fake_backend_options opts;
    opts.max_size = 64;
    fake_stats stats;
    ggml_backend_buffer_type_t buft = fake_buffer_type(opts, &stats);
    Ctx c;
    ggml_new_tensor_1d(c.ctx, GGML_TYPE_I8, 64);
    ggml_new_tensor_1d(c.ctx, GGML_TYPE_I8, 65);
    EXPECT_EQ(ggml_backend_alloc_ctx_tensors_from_buft(c.ctx, buft), nullptr);
}

// A placement that fails after a first buffer was made and filled frees that buffer; the tensors
// it held must not keep pointing into it, so that placing the context again (in another type,
// say) places them too instead of skipping them as placed.
struct failed_placement_case {
    const char * name;
    bool         second_buffer_refused; // else the third tensor is too large for the type
    bool         with_view;             // a view of the first tensor, made in the same context
};
TEST_ROW_NAME(failed_placement_case, name)

class CtxTensorsFailedPlacement : public testing::TestWithParam<failed_placement_case> {};

TEST_P(CtxTensorsFailedPlacement, LeavesNoTensorInAFreedBuffer) {
    const failed_placement_case & row = GetParam();
    int allocs_left = 1;
    fake_backend_options opts;
    opts.max_size    = 64;
    opts.allocs_left = row.second_buffer_refused ? &allocs_left : nullptr;
    fake_stats stats;
    ggml_backend_buffer_type_t buft = fake_buffer_type(opts, &stats);
    Ctx c;
    std::vector<ggml_tensor *> placed = {ggml_new_tensor_1d(c.ctx, GGML_TYPE_I8, 64)};
    if (row.with_view) {
        placed.push_back(ggml_view_1d(c.ctx, placed[0], 16, 8));
    }
    placed.push_back(ggml_new_tensor_1d(c.ctx, GGML_TYPE_I8, 64)); // the second buffer
    if (!row.second_buffer_refused) {
        placed.push_back(ggml_new_tensor_1d(c.ctx, GGML_TYPE_I8, 65));
    }

    EXPECT_EQ(ggml_backend_alloc_ctx_tensors_from_buft(c.ctx, buft), nullptr);
    EXPECT_EQ(stats.buffers_freed, 1);
    for (ggml_tensor * t : placed) {
        EXPECT_EQ(t->buffer, nullptr);
        EXPECT_EQ(t->data, nullptr);
    }

    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors_from_buft(c.ctx, ggml_backend_cpu_buffer_type());
    ASSERT_NE(buf, nullptr);
    for (ggml_tensor * t : placed) {
        EXPECT_EQ(t->buffer, buf);
    }
    if (row.with_view) {
        EXPECT_EQ(placed[1]->data, (char *) placed[0]->data + 8);
    }
    ggml_backend_buffer_free(buf);
}

const failed_placement_case k_failed_placements[] = {
    {"too_large_tensor_after_a_full_buffer", false, false},
    {"too_large_tensor_after_a_buffer_with_a_view", false, true},
    {"refused_second_buffer", true, false},
    {"refused_second_buffer_after_a_view", true, true},
};
INSTANTIATE_TEST_SUITE_P(Failures, CtxTensorsFailedPlacement, testing::ValuesIn(k_failed_placements),
                         test_names::param_name);

// The list of buffers is the one thing the placement takes from the free store: refused, it gives
// null with nothing placed, instead of letting std::bad_alloc out (and losing the buffer just made).
TEST(CtxTensors, ListTheHostRefusesGivesNullWithNothingPlaced) {
    SKIP_UNDER_ADDRESS_SANITIZER("an operator new that throws when no memory is left");
    fake_stats stats;
    ggml_backend_buffer_type_t buft = small_buffer_type(&stats);
    Ctx c;
    ggml_tensor * t = ggml_new_tensor_1d(c.ctx, GGML_TYPE_I8, 40);
    ggml_new_tensor_1d(c.ctx, GGML_TYPE_I8, 100); // a second buffer
    ggml_backend_buffer_t buf = nullptr;
    bool has_thrown = false;
    failing_requests::is_refusing_all = true;
    try {
        buf = ggml_backend_alloc_ctx_tensors_from_buft(c.ctx, buft);
    } catch (const std::bad_alloc &) {
        has_thrown = true;
    }
    failing_requests::is_refusing_all = false;
    EXPECT_FALSE(has_thrown) << "std::bad_alloc left ggml_backend_alloc_ctx_tensors_from_buft";
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(t->buffer, nullptr);

    Ctx again;
    ggml_new_tensor_1d(again.ctx, GGML_TYPE_I8, 40);
    ggml_new_tensor_1d(again.ctx, GGML_TYPE_I8, 100);
    buf = ggml_backend_alloc_ctx_tensors_from_buft(again.ctx, buft);
    ASSERT_NE(buf, nullptr);
    EXPECT_TRUE(ggml_backend_buffer_is_multi_buffer(buf));
    ggml_backend_buffer_free(buf);
    EXPECT_EQ(stats.buffers_freed, 2);
}

// A view made of an already placed tensor has its data from the start but no buffer yet: the
// placement gives it one like any other view of the context, so it is known to live in a buffer.
TEST(CtxTensors, AViewOfAPlacedTensorGetsABuffer) {
    Ctx weights;
    ggml_tensor * w = ggml_new_tensor_1d(weights.ctx, GGML_TYPE_F32, 16);
    ggml_backend_buffer_t wbuf = ggml_backend_alloc_ctx_tensors_from_buft(weights.ctx, ggml_backend_cpu_buffer_type());
    ASSERT_NE(wbuf, nullptr);

    Ctx c;
    ggml_tensor * v = ggml_view_1d(c.ctx, w, 8, 8 * sizeof(float));
    ASSERT_NE(v->data, nullptr);
    ASSERT_EQ(v->buffer, nullptr);
    ggml_tensor * t = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 16);
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors_from_buft(c.ctx, ggml_backend_cpu_buffer_type());
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(t->buffer, buf);
    EXPECT_EQ(v->buffer, buf);
    EXPECT_EQ(v->data, (char *) w->data + 8 * sizeof(float));
    ggml_backend_buffer_free(buf);
    ggml_backend_buffer_free(wbuf);
}

TEST(CtxTensors, NothingToPlaceGivesNull) {
    Ctx c;
    EXPECT_EQ(ggml_backend_alloc_ctx_tensors_from_buft(c.ctx, ggml_backend_cpu_buffer_type()), nullptr);
}

// a -> b = ADD(a, c) -> d = SQR(b): b may take a's memory when a is the allocator's and only b reads it.
// The product's operands are 8 x 8, so that its result has a's layout and only the operation keeps
// it out of a's memory.
struct Chain {
    Ctx c;
    ggml_tensor *a, *cc, *b, *d;
    ggml_cgraph * g;
    explicit Chain(ggml_op op) {
        const int64_t ne0 = op == GGML_OP_MUL_MAT ? 8 : 64, ne1 = op == GGML_OP_MUL_MAT ? 8 : 1;
        ggml_tensor * x = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, ne0, ne1);
        ggml_set_input(x);
        a = ggml_sqrt(c.ctx, x);
        cc = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, ne0, ne1);
        ggml_set_input(cc);
        b = op == GGML_OP_ADD ? ggml_add(c.ctx, a, cc) : ggml_mul_mat(c.ctx, a, cc);
        d = ggml_sqr(c.ctx, b);
        g = ggml_new_graph(c.ctx);
        ggml_build_forward_expand(g, d);
    }
};

TEST(Gallocr, InPlaceReuseOfASoleReader) {
    Chain ch(GGML_OP_ADD);
    ggml_gallocr_t ga = ggml_gallocr_new(ggml_backend_cpu_buffer_type());
    EXPECT_EQ(ggml_gallocr_get_buffer_size(ga, 0), 0u);
    ASSERT_TRUE(ggml_gallocr_alloc_graph(ga, ch.g));
    EXPECT_EQ(ch.b->data, ch.a->data);
    ggml_gallocr_free(ga);
}

TEST(Gallocr, OutputsAreNeverReused) {
    Chain ch(GGML_OP_ADD);
    ggml_set_output(ch.a);
    ggml_gallocr_t ga = ggml_gallocr_new(ggml_backend_cpu_buffer_type());
    ASSERT_TRUE(ggml_gallocr_alloc_graph(ga, ch.g));
    EXPECT_NE(ch.b->data, ch.a->data);
    ggml_gallocr_free(ga);
}

TEST(Gallocr, MatrixProductNeverSharesItsSource) {
    Chain ch(GGML_OP_MUL_MAT);
    ASSERT_TRUE(ggml_are_same_layout(ch.b, ch.a));
    ggml_gallocr_t ga = ggml_gallocr_new(ggml_backend_cpu_buffer_type());
    ASSERT_TRUE(ggml_gallocr_alloc_graph(ga, ch.g));
    EXPECT_NE(ch.b->data, ch.a->data);
    ggml_gallocr_free(ga);
}

TEST(Gallocr, OneBufferReplansALargerGraphSeveralBuffersRefuse) {
    fake_stats stats;
    ggml_backend_buffer_type_t bufts[2] = {ggml_backend_cpu_buffer_type(), ggml_backend_cpu_buffer_type()};
    ggml_gallocr_t one = ggml_gallocr_new(bufts[0]);
    ggml_gallocr_t two = ggml_gallocr_new_n(bufts, 2);
    Chain small(GGML_OP_ADD);
    ASSERT_TRUE(ggml_gallocr_reserve(one, small.g));
    ASSERT_TRUE(ggml_gallocr_reserve(two, small.g));

    Chain big(GGML_OP_ADD);
    ggml_build_forward_expand(big.g, ggml_sqr(big.c.ctx, big.d));
    EXPECT_TRUE(ggml_gallocr_alloc_graph(one, big.g));
    EXPECT_FALSE(ggml_gallocr_alloc_graph(two, big.g));
    EXPECT_DEATH(ggml_gallocr_get_buffer_size(two, 2), "buffer_id >= 0 && buffer_id < galloc->n_buffers");
    ggml_gallocr_free(one);
    ggml_gallocr_free(two);
}

// A buffer type that runs out of memory while the flag is set.
bool refuse_alloc = false;

ggml_backend_buffer_type_t refusing_buffer_type() {
    static ggml_backend_buffer_type_t buft = [] {
        fake_backend_options opts;
        opts.refuse_alloc = &refuse_alloc;
        return fake_buffer_type(opts, nullptr);
    }();
    return buft;
}

// A reservation whose buffer could not be had leaves a plan without memory: the next allocation of
// the same graph must plan again (one buffer) or refuse (several), never place tensors by it.
TEST(Gallocr, AFailedReservationIsNotReplayed) {
    Chain ch(GGML_OP_ADD);
    ggml_gallocr_t ga = ggml_gallocr_new(refusing_buffer_type());
    refuse_alloc = true;
    EXPECT_FALSE(ggml_gallocr_alloc_graph(ga, ch.g));
    EXPECT_FALSE(ggml_gallocr_alloc_graph(ga, ch.g));
    EXPECT_EQ(ch.d->data, nullptr);
    refuse_alloc = false;
    ASSERT_TRUE(ggml_gallocr_alloc_graph(ga, ch.g));
    EXPECT_NE(ch.d->data, nullptr);
    EXPECT_GE(ggml_gallocr_get_buffer_size(ga, 0), ggml_nbytes(ch.d));
    ggml_gallocr_free(ga);
}

// Buffer 0 cannot grow to a larger plan and keeps its old, smaller block.
TEST(Gallocr, AFailedGrowthOfOneOfSeveralBuffersIsNotReplayed) {
    ggml_backend_buffer_type_t bufts[2] = {refusing_buffer_type(), ggml_backend_cpu_buffer_type()};
    ggml_gallocr_t two = ggml_gallocr_new_n(bufts, 2);
    Chain small(GGML_OP_ADD);
    ASSERT_TRUE(ggml_gallocr_reserve(two, small.g));

    Ctx c;
    ggml_tensor * x = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 4096);
    ggml_set_input(x);
    ggml_cgraph * big = ggml_new_graph(c.ctx);
    ggml_build_forward_expand(big, ggml_sqr(c.ctx, ggml_sqrt(c.ctx, x)));
    refuse_alloc = true;
    EXPECT_FALSE(ggml_gallocr_reserve(two, big));
    EXPECT_FALSE(ggml_gallocr_alloc_graph(two, big));
    refuse_alloc = false;
    ASSERT_TRUE(ggml_gallocr_reserve(two, big));
    ASSERT_TRUE(ggml_gallocr_alloc_graph(two, big));
    EXPECT_GE(ggml_gallocr_get_buffer_size(two, 0), ggml_nbytes(x));
    ggml_gallocr_free(two);
}

// The plan's record of the graph's wiring is taken from the free store: refused, the reservation
// is false instead of letting std::bad_alloc out, and the next allocation plans again.
struct refused_record_case {
    const char * name;
    size_t (*bytes)(const ggml_cgraph * g);
};

TEST_ROW_NAME(refused_record_case, name)

const refused_record_case k_refused_records[] = {
    { "topology", [](const ggml_cgraph * g) {
          return ((size_t) g->n_nodes * (GGML_MAX_SRC + 3) + g->n_leafs) * sizeof(int64_t); } },
    { "positions", [](const ggml_cgraph * g) { return g->visited_hash_table.size * sizeof(int64_t); } },
};

class GallocrRefusedRecord : public testing::TestWithParam<refused_record_case> {};

TEST_P(GallocrRefusedRecord, ReservationIsFalseAndTheNextAllocationPlansAgain) {
    SKIP_UNDER_ADDRESS_SANITIZER("an operator new that throws when no memory is left");
    Chain ch(GGML_OP_ADD);
    ggml_gallocr_t ga = ggml_gallocr_new(ggml_backend_cpu_buffer_type());
    bool is_reserved = true;
    const failing_requests::refusal r = failing_requests::refuse_next_on_this_thread(
        GetParam().bytes(ch.g), [&] { is_reserved = ggml_gallocr_reserve(ga, ch.g); });
    EXPECT_TRUE(r.was_refused);
    EXPECT_FALSE(r.has_thrown) << "std::bad_alloc left ggml_gallocr_reserve";
    EXPECT_FALSE(is_reserved);

    ASSERT_TRUE(ggml_gallocr_alloc_graph(ga, ch.g));
    EXPECT_NE(ch.d->data, nullptr);
    EXPECT_EQ(ch.b->data, ch.a->data);
    ggml_gallocr_free(ga);
}

INSTANTIATE_TEST_SUITE_P(Records, GallocrRefusedRecord, testing::ValuesIn(k_refused_records),
                         test_names::param_name);

// The same wiring with more bytes: a grown input that only a reader's source slot sees, or a grown
// node. A one-buffer allocator plans again and grows its buffer; a two-buffer one refuses.
TEST(Gallocr, AGrownTensorOfTheSameTopologyIsPlannedAgain) {
    for (const bool grow_node : {false, true}) {
        SCOPED_TRACE(grow_node ? "grown node" : "grown input");
        auto build = [&](Ctx & c, int64_t n) {
            ggml_tensor * x = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, n);
            ggml_set_input(x);
            // the sum keeps its one value whatever x holds; the square grows with it
            ggml_tensor * y = grow_node ? ggml_sqr(c.ctx, x) : ggml_sum(c.ctx, x);
            ggml_cgraph * g = ggml_new_graph(c.ctx);
            ggml_build_forward_expand(g, ggml_scale(c.ctx, y, 2.0f));
            return g;
        };
        ggml_backend_buffer_type_t bufts[2] = {ggml_backend_cpu_buffer_type(), ggml_backend_cpu_buffer_type()};
        ggml_gallocr_t one = ggml_gallocr_new(bufts[0]);
        ggml_gallocr_t two = ggml_gallocr_new_n(bufts, 2);
        Ctx small_ctx;
        ggml_cgraph * small = build(small_ctx, 64);
        ASSERT_TRUE(ggml_gallocr_reserve(one, small));
        ASSERT_TRUE(ggml_gallocr_reserve(two, small));
        const size_t small_size = ggml_gallocr_get_buffer_size(one, 0);

        Ctx big_ctx;
        ggml_cgraph * big = build(big_ctx, 1024);
        EXPECT_FALSE(ggml_gallocr_alloc_graph(two, big));
        ASSERT_TRUE(ggml_gallocr_alloc_graph(one, big));
        EXPECT_GT(ggml_gallocr_get_buffer_size(one, 0), small_size);
        EXPECT_GE(ggml_gallocr_get_buffer_size(one, 0), ggml_nbytes(big->leafs[0]));
        ggml_gallocr_free(one);
        ggml_gallocr_free(two);
    }
}

// A graph of one leaf and no node: a grown leaf is planned again too.
TEST(Gallocr, AGrownLeafThatNoNodeReadsIsPlannedAgain) {
    ggml_gallocr_t ga = ggml_gallocr_new(ggml_backend_cpu_buffer_type());
    for (const int64_t n : {64, 1024}) {
        Ctx c;
        ggml_tensor * x = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, n);
        ggml_set_input(x);
        ggml_cgraph * g = ggml_new_graph(c.ctx);
        ggml_build_forward_expand(g, x);
        ASSERT_EQ(g->n_nodes, 0);
        ASSERT_EQ(g->n_leafs, 1);
        ASSERT_TRUE(ggml_gallocr_alloc_graph(ga, g));
        EXPECT_GE(ggml_gallocr_get_buffer_size(ga, 0), ggml_nbytes(x));
    }
    ggml_gallocr_free(ga);
}

// Two graphs with equal node and leaf counts and sizes but different wiring: a plan made for the
// first would let the second's live tensors overlap.
TEST(Gallocr, AGraphOfAnotherTopologyIsPlannedAgain) {
    ggml_gallocr_t ga = ggml_gallocr_new(ggml_backend_cpu_buffer_type());
    {
        // x -> p = sqr(x) -> q = sqr(p) -> r = add(q, q): p dies early, r can reuse memory.
        Ctx c;
        ggml_tensor * x = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 256);
        ggml_set_input(x);
        ggml_tensor * p = ggml_sqr(c.ctx, x);
        ggml_tensor * q = ggml_sqr(c.ctx, p);
        ggml_tensor * r = ggml_add(c.ctx, q, q);
        ggml_cgraph * g = ggml_new_graph(c.ctx);
        ggml_build_forward_expand(g, r);
        ASSERT_TRUE(ggml_gallocr_alloc_graph(ga, g));
    }
    {
        // Same counts: x -> p = sqr(x) -> q = sqr(x) -> r = add(p, q): p and q live together.
        Ctx c;
        ggml_tensor * x = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 256);
        ggml_set_input(x);
        ggml_tensor * p = ggml_sqr(c.ctx, x);
        ggml_tensor * q = ggml_sqr(c.ctx, x);
        ggml_tensor * r = ggml_add(c.ctx, p, q);
        ggml_cgraph * g = ggml_new_graph(c.ctx);
        ggml_build_forward_expand(g, r);
        ASSERT_TRUE(ggml_gallocr_alloc_graph(ga, g));
        EXPECT_NE(p->data, q->data);
    }
    ggml_gallocr_free(ga);
}

// A view flagged as output shows its base's memory after the graph: once the view's readers are
// done, the base must be neither freed for a later result nor taken in place by its last reader.
// Writes xv into x, computes the allocated graph g on the CPU and reads out.
std::vector<float> compute_on_cpu(ggml_cgraph * g, ggml_tensor * x, const std::vector<float> & xv, ggml_tensor * out) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_tensor_set(x, xv.data(), 0, ggml_nbytes(x));
    EXPECT_EQ(ggml_backend_graph_compute(cpu, g), GGML_STATUS_SUCCESS);
    std::vector<float> res(ggml_nelements(out));
    ggml_backend_tensor_get(out, res.data(), 0, ggml_nbytes(out));
    ggml_backend_free(cpu);
    return res;
}

// The same after planning g with a fresh allocator of host memory; empty when the plan fails.
std::vector<float> allocate_and_compute(ggml_cgraph * g, ggml_tensor * x, const std::vector<float> & xv, ggml_tensor * out) {
    ggml_gallocr_t ga = ggml_gallocr_new(ggml_backend_cpu_buffer_type());
    std::vector<float> res;
    if (ggml_gallocr_alloc_graph(ga, g)) {
        res = compute_on_cpu(g, x, xv, out);
    } else {
        ADD_FAILURE() << "the graph could not be allocated";
    }
    ggml_gallocr_free(ga);
    return res;
}

TEST(Gallocr, AnOutputViewKeepsItsBase) {
    for (const bool in_place : {false, true}) {
        SCOPED_TRACE(in_place ? "base taken in place" : "base freed");
        Ctx c;
        ggml_tensor * x = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 64);
        ggml_set_input(x);
        ggml_tensor * base = ggml_sqr(c.ctx, x);
        ggml_tensor * v = ggml_reshape_2d(c.ctx, base, 8, 8);
        ggml_set_output(v);
        ggml_tensor * y = ggml_sqr(c.ctx, v);
        ggml_cgraph * g = ggml_new_graph(c.ctx);
        ggml_build_forward_expand(g, y);
        // after v's reader: a new result of base's size, or base's last reader (SCALE works in place)
        ggml_build_forward_expand(g, in_place ? ggml_scale(c.ctx, base, 2.0f) : ggml_cont(c.ctx, y));

        std::vector<float> xv(64);
        for (int i = 0; i < 64; i++) xv[i] = 0.25f * (float) (i - 32);
        const std::vector<float> out = allocate_and_compute(g, x, xv, v);
        ASSERT_EQ(out.size(), 64u);
        int wrong = 0;
        for (int i = 0; i < 64; i++) {
            wrong += out[i] != xv[i] * xv[i];
        }
        EXPECT_EQ(wrong, 0);
    }
}


// Memory that must outlive its last reader inside the graph: an output (the caller reads it after
// the graph), and a base whose view is done but which a later node reads directly. In each graph a
// result allocated after that reader would land on the memory unless the allocator keeps it, and
// would write other values there (the doubling).
struct kept_memory_case {
    const char * name;
    bool         is_output; // else the base read after its view
};
TEST_ROW_NAME(kept_memory_case, name)

class GallocrKeptMemory : public testing::TestWithParam<kept_memory_case> {};

TEST_P(GallocrKeptMemory, IsNotGivenToALaterResult) {
    Ctx c;
    ggml_tensor * x = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 64);
    ggml_set_input(x);
    ggml_tensor * base = ggml_sqr(c.ctx, x);
    ggml_tensor * out = nullptr;
    ggml_tensor * read = nullptr; // what the check reads after the graph
    float factor = 0.0f;          // read holds factor * x^2
    if (GetParam().is_output) {
        // CONT never works in place: the last one takes a new block once base's reader is done.
        ggml_set_output(base);
        out = ggml_cont(c.ctx, ggml_scale(c.ctx, ggml_cont(c.ctx, base), 2.0f));
        read = base;
        factor = 1.0f;
    } else {
        ggml_tensor * v = ggml_reshape_2d(c.ctx, base, 8, 8);
        ggml_tensor * doubled = ggml_cont(c.ctx, ggml_scale(c.ctx, ggml_cont(c.ctx, v), 2.0f));
        out = ggml_add(c.ctx, base, ggml_reshape_1d(c.ctx, doubled, 64));
        read = out;
        factor = 3.0f;
    }
    ggml_set_output(out);
    ggml_cgraph * g = ggml_new_graph(c.ctx);
    ggml_build_forward_expand(g, out);
    std::vector<float> xv(64);
    for (int i = 0; i < 64; i++) xv[i] = 0.125f * (float) (i - 20);
    const std::vector<float> got = allocate_and_compute(g, x, xv, read);
    ASSERT_EQ(got.size(), 64u);
    int wrong = 0;
    for (int i = 0; i < 64; i++) {
        const float w = factor * xv[i] * xv[i];
        wrong += abs_diff(got[i], w) > 1e-6f * (1.0f + std::fabs(w));
    }
    EXPECT_EQ(wrong, 0);
}

const kept_memory_case k_kept_memory[] = {
    {"output_read_after_the_graph", true},
    {"base_read_after_its_view", false},
};
INSTANTIATE_TEST_SUITE_P(Cases, GallocrKeptMemory, testing::ValuesIn(k_kept_memory), test_names::param_name);

// A leaf that views memory the allocator does not own is placed in the buffer its leaf id names,
// not in buffer 0: a view of host memory must not claim to live in another device's buffer.
TEST(Gallocr, AViewLeafIsPlacedInItsOwnBuffer) {
    fake_backend_options opts;
    ggml_backend_buffer_type_t bufts[2] = {fake_buffer_type(opts, nullptr), ggml_backend_cpu_buffer_type()};
    Ctx data_ctx;
    ggml_tensor * x = ggml_new_tensor_1d(data_ctx.ctx, GGML_TYPE_F32, 64);
    ggml_backend_buffer_t xbuf = ggml_backend_alloc_ctx_tensors_from_buft(data_ctx.ctx, bufts[1]);
    ASSERT_NE(xbuf, nullptr);

    Ctx c;
    ggml_tensor * v = ggml_view_tensor(c.ctx, x);
    ggml_cgraph * g = ggml_new_graph(c.ctx);
    ggml_build_forward_expand(g, ggml_sqr(c.ctx, v));
    ASSERT_EQ(g->n_leafs, 1);
    ASSERT_EQ(g->leafs[0], v);

    ggml_gallocr_t two = ggml_gallocr_new_n(bufts, 2);
    const int node_ids[1] = {1};
    const int leaf_ids[1] = {1};
    ASSERT_TRUE(ggml_gallocr_reserve_n(two, g, node_ids, leaf_ids));
    ASSERT_TRUE(ggml_gallocr_alloc_graph(two, g));
    ASSERT_NE(v->buffer, nullptr);
    EXPECT_EQ(ggml_backend_buffer_get_type(v->buffer), bufts[1]);
    EXPECT_TRUE(ggml_backend_buffer_is_host(v->buffer));
    EXPECT_EQ(v->data, x->data);
    ggml_gallocr_free(two);
    ggml_backend_buffer_free(xbuf);
}


// A node planned in one buffer cannot take the memory of a source planned in another: it would be
// placed in its own buffer at the source's offset, over whatever that buffer holds there (here x,
// which the node reads and which is read again after it).
TEST(Gallocr, InPlaceReuseStaysWithinOneBuffer) {
    Ctx c;
    ggml_tensor * x = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 64);
    ggml_tensor * a = ggml_sqrt(c.ctx, x);  // buffer 1
    ggml_tensor * b = ggml_add(c.ctx, a, x); // buffer 0: a is same-layout and read by b alone
    ggml_tensor * d = ggml_mul(c.ctx, b, x); // buffer 0
    ggml_cgraph * g = ggml_new_graph(c.ctx);
    ggml_build_forward_expand(g, d);
    ASSERT_EQ(g->n_nodes, 3);
    ASSERT_EQ(g->n_leafs, 1);

    ggml_backend_buffer_type_t bufts[2] = {ggml_backend_cpu_buffer_type(), ggml_backend_cpu_buffer_type()};
    ggml_gallocr_t two = ggml_gallocr_new_n(bufts, 2);
    const int node_ids[3] = {1, 0, 0};
    const int leaf_ids[1] = {0};
    ASSERT_TRUE(ggml_gallocr_reserve_n(two, g, node_ids, leaf_ids));
    ASSERT_TRUE(ggml_gallocr_alloc_graph(two, g));
    EXPECT_NE(b->data, x->data);
    EXPECT_NE(d->data, x->data);

    std::vector<float> xv(64);
    for (int i = 0; i < 64; i++) xv[i] = 0.5f * (float) i;
    const std::vector<float> out = compute_on_cpu(g, x, xv, d);
    int wrong = 0;
    for (int i = 0; i < 64; i++) {
        const float want = (std::sqrt(xv[i]) + xv[i]) * xv[i];
        wrong += abs_diff(out[i], want) > 1e-5f * (1.0f + std::fabs(want));
    }
    EXPECT_EQ(wrong, 0);
    ggml_gallocr_free(two);
}

} // namespace
