// Computing a graph on the state's backend: a node the backend refuses fails the computation
// before the device sees the graph.
#include "graph/whisper-graph-common.h"

#include "fake_backend.h"

#include <gtest/gtest.h>

namespace {

TEST(WhisperGraphCompute, RefusedNodeFailsBeforeTheDeviceComputes) {
    // no_alloc is false, so tensor data lives in this context too: the 1024 spare bytes hold three
    // tensors of 8 floats, 32 bytes each.
    ggml_init_params params = { 8 * ggml_tensor_overhead() + ggml_graph_overhead() + 1024, nullptr, false };
    ggml_context *   ctx    = ggml_init(params);
    ggml_tensor *    x      = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 8);
    ggml_set_f32(x, 1.0f);
    ggml_cgraph * gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, ggml_soft_max(ctx, ggml_scale(ctx, x, 2.0f)));

    fake_backend_options opts;
    fake_stats           stats;
    // Only the last node is refused. The scale before it is accepted, so a count of 0 shows that
    // the whole graph is checked before any of it runs.
    opts.supports          = [](const ggml_tensor * op) { return op->op != GGML_OP_SOFT_MAX; };
    ggml_backend_t refusing = fake_backend_new(opts, &stats);
    EXPECT_FALSE(whisper_graph_compute(refusing, gf, 1));
    EXPECT_EQ(stats.graphs_computed, 0);
    ggml_backend_free(refusing);

    // The same graph and counter, so the count of 1 comes from this backend alone.
    ggml_backend_t all = fake_backend_new(fake_backend_options{}, &stats);
    EXPECT_TRUE(whisper_graph_compute(all, gf, 1));
    EXPECT_EQ(stats.graphs_computed, 1);
    ggml_backend_free(all);
    ggml_free(ctx);
}

} // namespace
