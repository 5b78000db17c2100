// The scheduler over a fake device and the CPU: assignment and splits, input copies and their
// names, the evaluation callback, pipelining, and agreement with the CPU backend and gallocr.
#include "fake_backend.h"
#include "test-names.h"

#include "ggml-backend.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int N = 16;

// The fake device and the CPU, freed after everything placed on them (declare it first).
struct Devices {
    ggml_backend_t fake;
    ggml_backend_t cpu;
    Devices(const fake_backend_options & opts, fake_stats * stats)
        : fake(fake_backend_new(opts, stats)), cpu(ggml_backend_cpu_init()) {}
    ~Devices() {
        ggml_backend_free(cpu);
        ggml_backend_free(fake);
    }
};

struct Model {
    ggml_context * ctx_w = nullptr;
    ggml_context * ctx = nullptr;
    ggml_backend_buffer_t wbuf = nullptr;
    ggml_tensor * w = nullptr;

    // A weight matrix w (N x N) in the given buffer type, marked as weights.
    explicit Model(ggml_backend_buffer_type_t buft) {
        ctx_w = ggml_init({4 * ggml_tensor_overhead(), NULL, true});
        w = ggml_new_tensor_2d(ctx_w, GGML_TYPE_F32, N, N);
        ggml_set_name(w, "w");
        wbuf = ggml_backend_alloc_ctx_tensors_from_buft(ctx_w, buft);
        ggml_backend_buffer_set_usage(wbuf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
        std::vector<float> v(N * N);
        for (int i = 0; i < N * N; i++) v[i] = (float) ((i * 7) % 11) / 11.0f - 0.5f;
        ggml_backend_tensor_set(w, v.data(), 0, ggml_nbytes(w));
        ctx = ggml_init({256 * ggml_tensor_overhead() + ggml_graph_overhead(), NULL, true});
    }
    ~Model() {
        ggml_free(ctx);
        ggml_free(ctx_w);
        ggml_backend_buffer_free(wbuf);
    }

    // x -> 10 nodes alternating w*x and sqr; every node reads the weights or the previous result.
    ggml_cgraph * build(ggml_tensor ** input, ggml_tensor ** out) {
        ggml_free(ctx);
        ctx = ggml_init({256 * ggml_tensor_overhead() + ggml_graph_overhead(), NULL, true});
        ggml_tensor * x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, N);
        ggml_set_name(x, "x");
        ggml_set_input(x);
        ggml_tensor * cur = x;
        for (int i = 0; i < 5; i++) {
            cur = ggml_mul_mat(ctx, w, cur);
            cur = ggml_scale(ctx, cur, 0.5f);
        }
        ggml_set_output(cur);
        ggml_cgraph * g = ggml_new_graph(ctx);
        ggml_build_forward_expand(g, cur);
        *input = x;
        *out = cur;
        return g;
    }
};

std::vector<float> input_values() {
    std::vector<float> v(N);
    for (int i = 0; i < N; i++) v[i] = (float) i / N - 0.25f;
    return v;
}

// Writes input_values() into x, computes the allocated graph g and reads out.
std::vector<float> compute_allocated(ggml_backend_sched_t sched, ggml_cgraph * g, ggml_tensor * x, ggml_tensor * out) {
    const std::vector<float> in = input_values();
    ggml_backend_tensor_set(x, in.data(), 0, ggml_nbytes(x));
    EXPECT_EQ(ggml_backend_sched_graph_compute(sched, g), GGML_STATUS_SUCCESS);
    std::vector<float> res(ggml_nelements(out));
    ggml_backend_tensor_get(out, res.data(), 0, ggml_nbytes(out));
    return res;
}

// Computes the model's graph through sched; *result, when given, is the graph's result node.
std::vector<float> run_sched(ggml_backend_sched_t sched, Model & m, ggml_tensor ** result = nullptr) {
    ggml_tensor *x, *out;
    ggml_cgraph * g = m.build(&x, &out);
    if (result != nullptr) {
        *result = out;
    }
    ggml_backend_sched_reset(sched);
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(sched, g));
    return compute_allocated(sched, g, x, out);
}

// The graph computing out, flagged as a result to keep.
ggml_cgraph * output_graph(ggml_context * ctx, ggml_tensor * out) {
    ggml_set_output(out);
    ggml_cgraph * g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, out);
    return g;
}

// A scheduler over the fake device and the CPU, or over the CPU alone.
ggml_backend_sched_t new_sched(const Devices & dev, bool use_fake) {
    ggml_backend_t backends[2] = {dev.fake, dev.cpu};
    return use_fake ? ggml_backend_sched_new(backends, NULL, 2, 1024, false)
                    : ggml_backend_sched_new(&backends[1], NULL, 1, 1024, false);
}

TEST(Sched, WeightsOnTheDeviceGiveOneSplitWithNamedInputCopies) {
    fake_stats stats;
    Devices dev(fake_backend_options{}, &stats);
    ggml_backend_t fake = dev.fake, cpu = dev.cpu;
    {
        Model m(ggml_backend_get_default_buffer_type(fake));
        ggml_backend_t backends[2] = {fake, cpu};
        ggml_backend_sched_t sched = ggml_backend_sched_new(backends, NULL, 2, 1024, false);
        EXPECT_EQ(ggml_backend_sched_get_n_copies(sched), 1);

        ggml_tensor *x, *out;
        ggml_cgraph * g = m.build(&x, &out);
        ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, g));
        EXPECT_EQ(ggml_backend_sched_get_n_splits(sched), 1);
        EXPECT_EQ(ggml_backend_sched_get_tensor_backend(sched, g->nodes[0]), fake);
        // The first product now reads the device's copy of the CPU input.
        EXPECT_STREQ(g->nodes[0]->src[1]->name, "FAKE#x#0");
        EXPECT_GT(ggml_backend_sched_get_buffer_size(sched, fake), 0u);
        ggml_backend_sched_free(sched);
    }
}

TEST(Sched, MatchesTheCpuBackendAndGallocr) {
    Devices dev(fake_backend_options{}, nullptr);
    ggml_backend_t fake = dev.fake, cpu = dev.cpu;
    std::vector<float> via_sched, via_cpu, via_gallocr;
    {
        Model m(ggml_backend_get_default_buffer_type(fake));
        ggml_backend_t backends[2] = {fake, cpu};
        ggml_backend_sched_t sched = ggml_backend_sched_new(backends, NULL, 2, 1024, false);
        via_sched = run_sched(sched, m);
        ggml_backend_sched_free(sched);
    }
    {
        Model m(ggml_backend_cpu_buffer_type());
        ggml_tensor *x, *out;
        ggml_cgraph * g = m.build(&x, &out);
        ggml_gallocr_t ga = ggml_gallocr_new(ggml_backend_cpu_buffer_type());
        ASSERT_TRUE(ggml_gallocr_alloc_graph(ga, g));
        std::vector<float> in = input_values();
        ggml_backend_tensor_set(x, in.data(), 0, ggml_nbytes(x));
        ASSERT_EQ(ggml_backend_graph_compute(cpu, g), GGML_STATUS_SUCCESS);
        via_gallocr.resize(N);
        ggml_backend_tensor_get(out, via_gallocr.data(), 0, ggml_nbytes(out));
        ggml_gallocr_free(ga);

        ggml_backend_t only_cpu[1] = {cpu};
        ggml_backend_sched_t sched = ggml_backend_sched_new(only_cpu, NULL, 1, 1024, false);
        ggml_tensor * result = nullptr;
        via_cpu = run_sched(sched, m, &result);
        // One backend: one split, and every tensor of the graph is the CPU's.
        EXPECT_EQ(ggml_backend_sched_get_n_splits(sched), 1);
        for (ggml_tensor * t = result; t != nullptr; t = t->src[0]) {
            EXPECT_EQ(ggml_backend_sched_get_tensor_backend(sched, t), cpu) << t->name;
        }
        EXPECT_EQ(ggml_backend_sched_get_tensor_backend(sched, m.w), cpu);
        ggml_backend_sched_free(sched);
    }
    EXPECT_EQ(via_sched, via_gallocr);
    EXPECT_EQ(via_cpu, via_gallocr);
}

// A reservation with the graph itself sizes the compute buffers once: the allocation and the
// computation that follow reuse them, and the result is the unreserved one.
TEST(Sched, ReservingWithTheGraphSizesTheBuffersOnce) {
    Devices dev(fake_backend_options{}, nullptr);
    ggml_backend_t fake = dev.fake, cpu = dev.cpu;
    Model m(ggml_backend_get_default_buffer_type(fake));
    ggml_backend_t backends[2] = {fake, cpu};
    std::vector<float> unreserved;
    {
        ggml_backend_sched_t sched = ggml_backend_sched_new(backends, NULL, 2, 1024, false);
        unreserved = run_sched(sched, m);
        ggml_backend_sched_free(sched);
    }
    ggml_backend_sched_t sched = ggml_backend_sched_new(backends, NULL, 2, 1024, false);
    ggml_tensor *x, *out;
    ASSERT_TRUE(ggml_backend_sched_reserve(sched, m.build(&x, &out)));
    const size_t reserved = ggml_backend_sched_get_buffer_size(sched, fake);
    EXPECT_GT(reserved, 0u);
    EXPECT_EQ(run_sched(sched, m), unreserved);
    EXPECT_EQ(ggml_backend_sched_get_buffer_size(sched, fake), reserved);
    ggml_backend_sched_free(sched);
}

// A reservation whose device buffer could not be had: a later allocation plans again instead of
// placing tensors in the missing buffer, and then computes as usual.
TEST(Sched, AllocatingAfterAFailedReservationPlansAgain) {
    bool refuse = false;
    fake_backend_options opts;
    opts.refuse_alloc = &refuse;
    Devices dev(opts, nullptr);
    ggml_backend_t fake = dev.fake, cpu = dev.cpu;
    std::vector<float> expected;
    {
        Model m(ggml_backend_cpu_buffer_type());
        ggml_backend_t only_cpu[1] = {cpu};
        ggml_backend_sched_t sched = ggml_backend_sched_new(only_cpu, NULL, 1, 1024, false);
        expected = run_sched(sched, m);
        ggml_backend_sched_free(sched);
    }
    {
        Model m(ggml_backend_get_default_buffer_type(fake));
        ggml_backend_t backends[2] = {fake, cpu};
        ggml_backend_sched_t sched = ggml_backend_sched_new(backends, NULL, 2, 1024, false);
        ggml_tensor *x, *out;
        refuse = true;
        EXPECT_FALSE(ggml_backend_sched_reserve(sched, m.build(&x, &out)));
        ggml_backend_sched_reset(sched);
        EXPECT_FALSE(ggml_backend_sched_alloc_graph(sched, m.build(&x, &out)));
        refuse = false;
        EXPECT_EQ(run_sched(sched, m), expected);
        ggml_backend_sched_free(sched);
    }
}

struct CallbackLog {
    int wanted;
    std::vector<std::string> asked;
    int computed_before_seen = -1;
    fake_stats * stats;
    bool answer;
};

bool eval_cb(ggml_tensor * t, bool ask, void * ud) {
    auto * log = static_cast<CallbackLog *>(ud);
    if (ask) {
        log->asked.emplace_back(t->name);
        return (int) log->asked.size() - 1 == log->wanted;
    }
    log->computed_before_seen = log->stats->nodes_computed;
    return log->answer;
}

TEST(Sched, EvalCallbackSeesNodeFiveAfterNodesZeroToFive) {
    for (bool answer : {true, false}) {
        fake_stats stats;
        Devices dev(fake_backend_options{}, &stats);
        ggml_backend_t fake = dev.fake, cpu = dev.cpu;
        {
            Model m(ggml_backend_get_default_buffer_type(fake));
            ggml_backend_t backends[2] = {fake, cpu};
            ggml_backend_sched_t sched = ggml_backend_sched_new(backends, NULL, 2, 1024, false);
            CallbackLog log{5, {}, -1, &stats, answer};
            ggml_backend_sched_set_eval_callback(sched, eval_cb, &log);
            run_sched(sched, m);
            EXPECT_EQ(log.computed_before_seen, 6);
            // Continuing computes the other four nodes in one go; stopping computes none of them.
            EXPECT_EQ(stats.nodes_computed, answer ? 10 : 6);
            ggml_backend_sched_free(sched);
        }
    }
}

TEST(Sched, OffloadOpMovesHostWeightNodesToTheDevice) {
    fake_backend_options opts;
    opts.offload_all = true;
    Devices dev(opts, nullptr);
    ggml_backend_t fake = dev.fake, cpu = dev.cpu;
    {
        Model m(ggml_backend_cpu_buffer_type());
        ggml_backend_t backends[2] = {fake, cpu};
        ggml_backend_sched_t sched = ggml_backend_sched_new(backends, NULL, 2, 1024, false);
        ggml_tensor *x, *out;
        ggml_cgraph * g = m.build(&x, &out);
        ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, g));
        EXPECT_EQ(ggml_backend_sched_get_tensor_backend(sched, g->nodes[0]), fake);
        EXPECT_STREQ(g->nodes[0]->src[0]->name, "FAKE#w#0");
        // The second product reads the host weights in a split that has inputs (x and w): it
        // starts a new split, which needs no input (w's copy exists) and so keeps the rest.
        EXPECT_EQ(ggml_backend_sched_get_n_splits(sched), 2);
        ggml_backend_sched_free(sched);
    }
}

// Each evaluation reads its input through the next of the four copies, and every one gives what
// the CPU alone gives (equal results alone would also pass with one copy used for ever, or with
// every evaluation reading the same stale input).
TEST(Sched, PipelineCopiesCycleAndKeepResults) {
    fake_backend_options opts;
    opts.has_events = true;
    Devices dev(opts, nullptr);
    ggml_backend_t fake = dev.fake, cpu = dev.cpu;
    std::vector<float> want;
    {
        Model m(ggml_backend_cpu_buffer_type());
        ggml_backend_sched_t sched = new_sched(dev, false);
        want = run_sched(sched, m);
        ggml_backend_sched_free(sched);
    }
    {
        Model m(ggml_backend_get_default_buffer_type(fake));
        ggml_backend_t backends[2] = {fake, cpu};
        ggml_backend_sched_t sched = ggml_backend_sched_new(backends, NULL, 2, 1024, true);
        EXPECT_EQ(ggml_backend_sched_get_n_copies(sched), 4);
        for (int i = 0; i < 6; i++) {
            ggml_tensor *x, *out;
            ggml_cgraph * g = m.build(&x, &out);
            ggml_backend_sched_reset(sched);
            ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, g));
            EXPECT_EQ(std::string(g->nodes[0]->src[1]->name), "FAKE#x#" + std::to_string(i % 4)) << "evaluation " << i;
            EXPECT_EQ(compute_allocated(sched, g, x, out), want) << "evaluation " << i;
        }
        ggml_backend_sched_free(sched);
    }
}

// After a computation the scheduler stays allocated, and computing the same graph again reads the
// inputs written since, with pipeline copies too (the next copy number belongs to the next split).
TEST(Sched, ComputingTheAllocatedGraphAgainReadsTheNewInputs) {
    for (bool parallel : {false, true}) {
        fake_backend_options opts;
        opts.has_events = true;
        Devices dev(opts, nullptr);
        ggml_backend_t fake = dev.fake, cpu = dev.cpu;
        Model m(ggml_backend_get_default_buffer_type(fake));
        ggml_backend_t backends[2] = {fake, cpu};
        ggml_backend_sched_t sched = ggml_backend_sched_new(backends, NULL, 2, 1024, parallel);
        ggml_tensor *x, *out;
        ggml_cgraph * g = m.build(&x, &out);
        ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, g));
        for (float scale : {1.0f, -2.0f, 3.0f}) {
            std::vector<float> in = input_values();
            for (float & v : in) v *= scale;
            ggml_backend_tensor_set(x, in.data(), 0, ggml_nbytes(x));
            ASSERT_EQ(ggml_backend_sched_graph_compute(sched, g), GGML_STATUS_SUCCESS);
            std::vector<float> got(N);
            ggml_backend_tensor_get(out, got.data(), 0, ggml_nbytes(out));

            // The same input through a scheduler that splits the graph afresh.
            ggml_backend_sched_t fresh = ggml_backend_sched_new(backends, NULL, 2, 1024, false);
            Model mf(ggml_backend_get_default_buffer_type(fake));
            ggml_tensor *xf, *outf;
            ggml_cgraph * gf = mf.build(&xf, &outf);
            ASSERT_TRUE(ggml_backend_sched_alloc_graph(fresh, gf));
            ggml_backend_tensor_set(xf, in.data(), 0, ggml_nbytes(xf));
            ASSERT_EQ(ggml_backend_sched_graph_compute(fresh, gf), GGML_STATUS_SUCCESS);
            std::vector<float> want(N);
            ggml_backend_tensor_get(outf, want.data(), 0, ggml_nbytes(outf));
            ggml_backend_sched_free(fresh);

            EXPECT_EQ(got, want) << (parallel ? "pipelined" : "one copy") << ", input scaled by " << scale;
        }
        ggml_backend_sched_free(sched);
    }
}

TEST(Sched, ComputingAnotherGraphAfterAllocationSplitsItAnew) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    {
        Model m(ggml_backend_cpu_buffer_type());
        ggml_backend_t only_cpu[1] = {cpu};
        ggml_backend_sched_t sched = ggml_backend_sched_new(only_cpu, NULL, 1, 1024, false);
        run_sched(sched, m);

        ggml_tensor *x, *out;
        ggml_cgraph * g1 = m.build(&x, &out);
        ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, g1));
        // A second graph, never allocated: computing it must not run g1's splits.
        ggml_context * ctx2 = ggml_init({64 * ggml_tensor_overhead() + ggml_graph_overhead(), NULL, true});
        ggml_tensor * y = ggml_new_tensor_1d(ctx2, GGML_TYPE_F32, N);
        ggml_set_input(y);
        ggml_tensor * r = ggml_mul_mat(ctx2, m.w, y);
        ggml_set_output(r);
        ggml_cgraph * g2 = ggml_new_graph(ctx2);
        ggml_build_forward_expand(g2, r);
        ASSERT_EQ(ggml_backend_sched_graph_compute(sched, g2), GGML_STATUS_SUCCESS);
        EXPECT_NE(r->data, nullptr);
        ggml_free(ctx2);
        ggml_backend_sched_free(sched);
    }
    ggml_backend_free(cpu);
}

TEST(Sched, APinnedNodeKeepsItsBackendAndCopiesForeignWeights) {
    Devices dev(fake_backend_options{}, nullptr);
    ggml_backend_t fake = dev.fake, cpu = dev.cpu;
    {
        Model m(ggml_backend_get_default_buffer_type(fake));
        ggml_backend_t backends[2] = {fake, cpu};
        ggml_backend_sched_t sched = ggml_backend_sched_new(backends, NULL, 2, 1024, false);
        ggml_tensor *x, *out;
        ggml_cgraph * g = m.build(&x, &out);
        ggml_backend_sched_set_tensor_backend(sched, g->nodes[0], cpu);
        ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, g));
        EXPECT_EQ(ggml_backend_sched_get_tensor_backend(sched, g->nodes[0]), cpu);
        EXPECT_STREQ(g->nodes[0]->src[0]->name, "CPU#w#0");
        EXPECT_EQ(ggml_backend_sched_get_n_splits(sched), 2);
        ggml_backend_sched_free(sched);
    }
}

// Eleven CPU inputs read by device nodes: the split holding ten starts a second one on the device.
TEST(Sched, AnEleventhInputStartsANewSplitOnTheSameBackend) {
    Devices dev(fake_backend_options{}, nullptr);
    ggml_backend_t fake = dev.fake, cpu = dev.cpu;
    std::vector<float> results[2];
    for (int use_fake = 0; use_fake < 2; use_fake++) {
        Model m(use_fake ? ggml_backend_get_default_buffer_type(fake) : ggml_backend_cpu_buffer_type());
        ggml_context * ctx = ggml_init({64 * ggml_tensor_overhead() + ggml_graph_overhead(), NULL, true});
        ggml_tensor * xs[11];
        ggml_tensor * sum = nullptr;
        for (int i = 0; i < 11; i++) {
            xs[i] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, N);
            ggml_format_name(xs[i], "x%d", i);
            ggml_set_input(xs[i]);
            ggml_tensor * y = ggml_mul_mat(ctx, m.w, xs[i]);
            sum = sum ? ggml_add(ctx, sum, y) : y;
        }
        ggml_set_output(sum);
        ggml_cgraph * g = ggml_new_graph(ctx);
        ggml_build_forward_expand(g, sum);

        ggml_backend_t backends[2] = {fake, cpu};
        ggml_backend_sched_t sched = use_fake ? ggml_backend_sched_new(backends, NULL, 2, 1024, false)
                                              : ggml_backend_sched_new(&cpu, NULL, 1, 1024, false);
        ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, g));
        if (use_fake) {
            EXPECT_EQ(ggml_backend_sched_get_n_splits(sched), 2);
        }
        for (int i = 0; i < 11; i++) {
            std::vector<float> v(N, 0.1f * (float) (i + 1));
            ggml_backend_tensor_set(xs[i], v.data(), 0, ggml_nbytes(xs[i]));
        }
        ASSERT_EQ(ggml_backend_sched_graph_compute(sched, g), GGML_STATUS_SUCCESS);
        results[use_fake].resize(N);
        ggml_backend_tensor_get(sum, results[use_fake].data(), 0, ggml_nbytes(sum));
        ggml_backend_sched_free(sched);
        ggml_free(ctx);
    }
    EXPECT_EQ(results[0], results[1]);
}

// Nodes pinned to the two backends in turn: one split per node, more than the split list first
// holds, and the same result as the CPU alone.
TEST(Sched, MoreSplitsThanTheFirstListHolds) {
    Devices dev(fake_backend_options{}, nullptr);
    ggml_backend_t fake = dev.fake, cpu = dev.cpu;
    constexpr int kNodes = 40;
    std::vector<float> results[2];
    for (int use_fake = 0; use_fake < 2; use_fake++) {
        ggml_context * ctx = ggml_init({(kNodes + 8) * ggml_tensor_overhead() + ggml_graph_overhead(), NULL, true});
        ggml_tensor * x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, N);
        ggml_set_input(x);
        ggml_tensor * cur = x;
        for (int i = 0; i < kNodes; i++) {
            cur = i % 2 ? ggml_add(ctx, cur, x) : ggml_scale(ctx, cur, 0.75f);
        }
        ggml_set_output(cur);
        ggml_cgraph * g = ggml_new_graph(ctx);
        ggml_build_forward_expand(g, cur);
        ASSERT_EQ(g->n_nodes, kNodes);

        ggml_backend_sched_t sched = new_sched(dev, use_fake);
        if (use_fake) {
            for (int i = 0; i < kNodes; i++) {
                ggml_backend_sched_set_tensor_backend(sched, g->nodes[i], i % 2 ? cpu : fake);
            }
        }
        ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, g));
        if (use_fake) {
            EXPECT_EQ(ggml_backend_sched_get_n_splits(sched), kNodes);
            for (int i = 0; i < kNodes; i++) {
                EXPECT_EQ(ggml_backend_sched_get_tensor_backend(sched, g->nodes[i]), i % 2 ? cpu : fake) << i;
            }
        }
        results[use_fake] = compute_allocated(sched, g, x, cur);
        ggml_backend_sched_free(sched);
        ggml_free(ctx);
    }
    EXPECT_EQ(results[0], results[1]);
}

// Views of intermediate results, read by later nodes and returned as the result: each view takes
// the backend of the tensor it views, and the graph computes what it computes on the CPU alone.
TEST(Sched, ViewsOfResultsFollowTheTensorsTheyView) {
    Devices dev(fake_backend_options{}, nullptr);
    ggml_backend_t fake = dev.fake;
    std::vector<float> results[2];
    for (int use_fake = 0; use_fake < 2; use_fake++) {
        Model m(use_fake ? ggml_backend_get_default_buffer_type(fake) : ggml_backend_cpu_buffer_type());
        ggml_context * ctx = ggml_init({16 * ggml_tensor_overhead() + ggml_graph_overhead(), NULL, true});
        ggml_tensor * x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, N);
        ggml_set_input(x);
        ggml_tensor * y = ggml_mul_mat(ctx, m.w, x);
        ggml_tensor * grid = ggml_reshape_2d(ctx, y, 4, N / 4);
        ggml_tensor * z = ggml_scale(ctx, ggml_cont(ctx, ggml_transpose(ctx, grid)), 0.5f);
        ggml_tensor * out = ggml_view_1d(ctx, z, N / 2, (N / 2) * sizeof(float));
        ggml_cgraph * g = output_graph(ctx, out);

        ggml_backend_sched_t sched = new_sched(dev, use_fake);
        ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, g));
        if (use_fake) {
            EXPECT_EQ(ggml_backend_sched_get_tensor_backend(sched, grid), fake);
            EXPECT_EQ(ggml_backend_sched_get_tensor_backend(sched, out), fake);
        }
        results[use_fake] = compute_allocated(sched, g, x, out);
        ggml_backend_sched_free(sched);
        ggml_free(ctx);
    }
    EXPECT_EQ(results[0], results[1]);
}

// Nodes without weights take their backend from their neighbours, devices first: `between` (a CPU
// product before it, a device product after it) goes to the device; `first` (nothing assigned
// before it, the CPU product next, the device product that reads it after that) follows the
// nearest, the CPU. The graph computes what it computes on the CPU alone.
TEST(Sched, NodesWithoutWeightsFollowTheirNearestNeighboursDevicesFirst) {
    Devices dev(fake_backend_options{}, nullptr);
    std::vector<float> results[2];
    for (int use_fake = 0; use_fake < 2; use_fake++) {
        Model host(ggml_backend_cpu_buffer_type());
        Model device(use_fake ? ggml_backend_get_default_buffer_type(dev.fake) : ggml_backend_cpu_buffer_type());
        ggml_context * ctx = ggml_init({16 * ggml_tensor_overhead() + ggml_graph_overhead(), NULL, true});
        ggml_tensor * x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, N);
        ggml_set_input(x);
        ggml_tensor * first = ggml_scale(ctx, x, 0.5f);
        ggml_tensor * on_cpu = ggml_mul_mat(ctx, host.w, x);
        ggml_tensor * between = ggml_scale(ctx, on_cpu, 2.0f);
        ggml_tensor * out = ggml_add(ctx, ggml_mul_mat(ctx, device.w, first), ggml_mul_mat(ctx, device.w, between));
        ggml_set_output(out);
        ggml_cgraph * g = ggml_new_graph(ctx);
        ggml_build_forward_expand(g, first); // in this order: first, on_cpu, between, the products
        ggml_build_forward_expand(g, between);
        ggml_build_forward_expand(g, out);
        ASSERT_EQ(g->nodes[0], first);

        ggml_backend_sched_t sched = new_sched(dev, use_fake);
        ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, g));
        if (use_fake) {
            EXPECT_EQ(ggml_backend_sched_get_tensor_backend(sched, first), dev.cpu);
            EXPECT_EQ(ggml_backend_sched_get_tensor_backend(sched, on_cpu), dev.cpu);
            EXPECT_EQ(ggml_backend_sched_get_tensor_backend(sched, between), dev.fake);
            EXPECT_EQ(ggml_backend_sched_get_tensor_backend(sched, out), dev.fake);
        }
        results[use_fake] = compute_allocated(sched, g, x, out);
        ggml_backend_sched_free(sched);
        ggml_free(ctx);
    }
    EXPECT_EQ(results[0], results[1]);
}

TEST(Sched, TheLastBackendMustBeTheCpu) {
    Devices dev(fake_backend_options{}, nullptr);
    ggml_backend_t fake = dev.fake, cpu = dev.cpu;
    ggml_backend_t backends[2] = {cpu, fake};
    EXPECT_DEATH(ggml_backend_sched_new(backends, NULL, 2, 64, false), "ggml_backend_is_cpu\\(backends\\[n_backends - 1\\]\\)");
}

// A device that refuses an operation never gets a node of it: not by the weights it holds, not by
// its nodes around it, not by wanting host weights' work. The CPU computes those nodes instead.
struct refused_case {
    const char * name;
    bool         weights_on_device; // else in host memory, and the device wants every node
    enum ggml_op refused;
    int          n_on_device; // of the graph's five products and five scalings
};

TEST_ROW_NAME(refused_case, name)

const refused_case k_refused_cases[] = {
    {"product_of_device_weights", true, GGML_OP_MUL_MAT, 0},
    {"node_between_device_nodes", true, GGML_OP_SCALE, 5},
    {"product_of_offloaded_host_weights", false, GGML_OP_MUL_MAT, 0},
    {"node_between_offloaded_nodes", false, GGML_OP_SCALE, 5},
};

class SchedRefusedOp : public testing::TestWithParam<refused_case> {};

TEST_P(SchedRefusedOp, GoesToTheCpuAndTheGraphComputes) {
    const refused_case & c = GetParam();
    std::vector<float> want;
    {
        ggml_backend_t cpu = ggml_backend_cpu_init();
        Model m(ggml_backend_cpu_buffer_type());
        ggml_backend_sched_t sched = ggml_backend_sched_new(&cpu, NULL, 1, 1024, false);
        want = run_sched(sched, m);
        ggml_backend_sched_free(sched);
        ggml_backend_free(cpu);
    }

    fake_stats stats;
    fake_backend_options opts;
    opts.offload_all = !c.weights_on_device;
    opts.refused_op = c.refused;
    Devices dev(opts, &stats);
    Model m(c.weights_on_device ? ggml_backend_get_default_buffer_type(dev.fake) : ggml_backend_cpu_buffer_type());
    ggml_backend_sched_t sched = new_sched(dev, true);
    ggml_tensor *x, *out;
    ggml_cgraph * g = m.build(&x, &out);
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, g));
    const std::vector<float> got = compute_allocated(sched, g, x, out);
    int n_on_device = 0;
    for (int i = 0; i < g->n_nodes; i++) {
        ggml_tensor * t = g->nodes[i];
        ggml_backend_t backend = ggml_backend_sched_get_tensor_backend(sched, t);
        ASSERT_NE(backend, nullptr) << t->name;
        if (t->op == c.refused) {
            EXPECT_STREQ(ggml_backend_name(backend), "CPU") << t->name;
        }
        n_on_device += backend == dev.fake;
    }
    EXPECT_EQ(n_on_device, c.n_on_device);
    EXPECT_EQ(stats.refused_nodes_sent, 0);
    EXPECT_EQ(got, want);
    ggml_backend_sched_free(sched);
}

INSTANTIATE_TEST_SUITE_P(Sched, SchedRefusedOp, testing::ValuesIn(k_refused_cases), test_names::param_name);

// The case that made it matter: a state-space convolution whose taps sit with the device's weights,
// on a device that cannot run it, between two device products.
TEST(Sched, AStateSpaceConvolutionWithDeviceTapsRunsOnTheCpu) {
    constexpr int d_conv = 4;
    fake_backend_options opts;
    opts.refused_op = GGML_OP_SSM_CONV;
    fake_stats stats;
    Devices dev(opts, &stats);
    std::vector<float> results[2];
    for (int use_fake = 0; use_fake < 2; use_fake++) {
        ggml_backend_buffer_type_t buft = use_fake ? ggml_backend_get_default_buffer_type(dev.fake)
                                                   : ggml_backend_cpu_buffer_type();
        Model m(buft);
        ggml_context * ctx_c = ggml_init({ggml_tensor_overhead(), NULL, true});
        ggml_tensor * taps = ggml_new_tensor_2d(ctx_c, GGML_TYPE_F32, d_conv, N);
        ggml_backend_buffer_t cbuf = ggml_backend_alloc_ctx_tensors_from_buft(ctx_c, buft);
        ggml_backend_buffer_set_usage(cbuf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
        std::vector<float> tv(d_conv * N);
        for (size_t i = 0; i < tv.size(); i++) tv[i] = (float) ((i * 5) % 7) / 7.0f - 0.4f;
        ggml_backend_tensor_set(taps, tv.data(), 0, ggml_nbytes(taps));

        ggml_context * ctx = ggml_init({64 * ggml_tensor_overhead() + ggml_graph_overhead(), NULL, true});
        ggml_tensor * x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, N);
        ggml_set_input(x);
        ggml_tensor * state = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, d_conv - 1, N, 1);
        ggml_set_input(state);
        ggml_tensor * seq = ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 1, 1);
        ggml_set_input(seq);
        ggml_tensor * h = ggml_mul_mat(ctx, m.w, x);
        ggml_tensor * conv = ggml_ssm_conv(ctx, state, h, taps, seq);
        ggml_tensor * out = ggml_mul_mat(ctx, m.w, ggml_view_2d(ctx, conv, N, 1, N * sizeof(float), 0));
        ggml_cgraph * g = output_graph(ctx, out);

        ggml_backend_sched_t sched = new_sched(dev, use_fake);
        ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, g));
        if (use_fake) {
            EXPECT_EQ(ggml_backend_sched_get_tensor_backend(sched, conv), dev.cpu);
            EXPECT_EQ(ggml_backend_sched_get_tensor_backend(sched, out), dev.fake);
        }
        std::vector<float> sv(ggml_nelements(state));
        for (size_t i = 0; i < sv.size(); i++) sv[i] = (float) i / sv.size() - 0.5f;
        ggml_backend_tensor_set(state, sv.data(), 0, ggml_nbytes(state));
        const int32_t cell = 0;
        ggml_backend_tensor_set(seq, &cell, 0, sizeof(cell));
        results[use_fake] = compute_allocated(sched, g, x, out);
        ggml_backend_sched_free(sched);
        ggml_free(ctx);
        ggml_free(ctx_c);
        ggml_backend_buffer_free(cbuf);
    }
    EXPECT_EQ(stats.refused_nodes_sent, 0);
    EXPECT_EQ(results[0], results[1]);
}

} // namespace

// A call whose device buffer could not be had, then the same graph again once memory is back.
// The failed split has already pointed the graph's nodes at copies in the scheduler's own
// context, which the next split remakes: the graph must be split as the caller built it.
struct failed_sched_case {
    const char * name;
    bool         fails_in_reserve; // else in the allocation
    bool         resets_first;     // the caller resets after each failure
    bool         fails_twice;      // the first retry is refused too
};
TEST_ROW_NAME(failed_sched_case, name)

class SchedAfterAFailedCall : public testing::TestWithParam<failed_sched_case> {};

TEST_P(SchedAfterAFailedCall, TheSameGraphComputesAsBuilt) {
    const failed_sched_case & row = GetParam();
    bool refuse = false;
    fake_backend_options opts;
    opts.refuse_alloc = &refuse;
    Devices dev(opts, nullptr);
    std::vector<float> expected;
    {
        Model m(ggml_backend_cpu_buffer_type());
        ggml_backend_t only_cpu[1] = {dev.cpu};
        ggml_backend_sched_t sched = ggml_backend_sched_new(only_cpu, NULL, 1, 1024, false);
        expected = run_sched(sched, m);
        ggml_backend_sched_free(sched);
    }
    Model m(ggml_backend_get_default_buffer_type(dev.fake));
    ggml_backend_sched_t sched = new_sched(dev, true);
    ggml_tensor *x, *out;
    ggml_cgraph * g = m.build(&x, &out);

    refuse = true;
    for (int i = 0; i < (row.fails_twice ? 2 : 1); i++) {
        if (row.fails_in_reserve) {
            EXPECT_FALSE(ggml_backend_sched_reserve(sched, g));
        } else {
            EXPECT_FALSE(ggml_backend_sched_alloc_graph(sched, g));
        }
        if (row.resets_first) {
            ggml_backend_sched_reset(sched);
        }
    }
    refuse = false;
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, g));
    EXPECT_EQ(compute_allocated(sched, g, x, out), expected);
    EXPECT_STREQ(g->nodes[0]->src[1]->name, "FAKE#x#0");
    ggml_backend_sched_free(sched);
}

const failed_sched_case k_failed_sched_calls[] = {
    {"reserve_then_allocate", true, false, false},
    {"reserve_then_reset_and_allocate", true, true, false},
    {"reserve_twice_then_allocate", true, false, true},
    {"allocation_then_allocate", false, false, false},
    {"allocation_then_reset_and_allocate", false, true, false},
    {"allocation_twice_then_reset_and_allocate", false, true, true},
};
INSTANTIATE_TEST_SUITE_P(Retries, SchedAfterAFailedCall, testing::ValuesIn(k_failed_sched_calls),
                         test_names::param_name);
