// Graph listing and dot drawing: per-op totals of never-computed nodes, box colours, value lists of
// small leaves, the ports and styles of edges into gradient nodes, and an unwritable drawing target.
#include "ggml-impl.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

class GraphPrint : public ::testing::Test {
protected:
    void SetUp() override {
        ctx = ggml_init({1u << 20, nullptr, false});
        ASSERT_NE(ctx, nullptr);
    }
    void TearDown() override { ggml_free(ctx); }

    ggml_context * ctx = nullptr;
};

TEST_F(GraphPrint, NeverComputedNodeCountsOneMicrosecond) {
    ggml_tensor * a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    ggml_cgraph * g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, ggml_add(ctx, a, a));
    ::testing::internal::CaptureStdout();
    ggml_graph_print(g);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("=== GRAPH ===\nn_nodes = 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("perf_total_per_op_us[             ADD] =   0.001 ms"), std::string::npos) << out;
    EXPECT_NE(out.find("n_leafs = 1\n"), std::string::npos);
}

std::string line_with(const std::string & text, const std::string & needle) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.find(needle) != std::string::npos) return line;
    }
    return "";
}

std::string address(const void * p) {
    char buf[32];
    snprintf(buf, sizeof(buf), "\"%p\"", p);
    return buf;
}

TEST_F(GraphPrint, DrawingColoursPortsAndValues) {
    ggml_tensor * x = ggml_set_name(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 3), "x");
    ggml_set_f32(x, 1.0f);
    ggml_set_param(ctx, x);
    ggml_tensor * big = ggml_set_name(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 5), "big");
    ggml_tensor * small = ggml_set_name(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 2), "small");
    ggml_set_i32(small, 7);
    ggml_tensor * sq = ggml_sqr(ctx, x);
    ggml_tensor * f = ggml_sum(ctx, sq);
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, 64, true);
    ggml_build_forward_expand(gf, f);
    ggml_build_forward_expand(gf, ggml_add(ctx, big, big));
    ggml_build_forward_expand(gf, ggml_add(ctx, small, small));
    ggml_cgraph * gb = ggml_graph_dup(ctx, gf);
    ggml_build_backward_expand(ctx, gf, gb, false);

    const std::string path = ::testing::TempDir() + "qlfn_dot_" + std::to_string(::getpid()) + ".dot";
    ::testing::internal::CaptureStdout();
    ggml_graph_dump_dot(gb, gf, path.c_str());
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("ggml_graph_dump_dot: dot -Tpng " + path + " -o " + path + ".png"), std::string::npos);

    std::ifstream in(path);
    const std::string dot((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(path.c_str());
    ASSERT_EQ(dot.rfind("digraph G {\n  newrank = true;\n  rankdir = LR;\n", 0), 0u);
    EXPECT_EQ(dot.substr(dot.size() - 2), "}\n");

    // A parameter is yellow although it has a gradient; forward nodes with gradients are green.
    EXPECT_NE(line_with(dot, address(x) + " [").find("fillcolor = yellow"), std::string::npos);
    EXPECT_NE(line_with(dot, address(sq) + " [").find("fillcolor = green"), std::string::npos);
    // x's gradient node is drawn in x's box, not on its own.
    EXPECT_EQ(line_with(dot, address(x->grad) + " ["), "");

    EXPECT_NE(line_with(dot, "big (f32)|CONST").find("CONST"), std::string::npos);
    EXPECT_EQ(line_with(dot, "big (f32)|CONST").find(" | ("), std::string::npos);
    EXPECT_NE(line_with(dot, "small (i32)|CONST").find(" | (7, 7)"), std::string::npos);

    // Edges into x's gradient end at x's "g" port, dashed, with the empty arrowhead.
    const std::string into_grad = line_with(dot, "-> " + address(x) + ":g");
    ASSERT_NE(into_grad, "");
    EXPECT_NE(into_grad.find("arrowhead = empty; style = dashed;"), std::string::npos) << into_grad;
}

TEST_F(GraphPrint, UnwritableDrawingIsSkippedWithAReport) {
    ggml_tensor * a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    ggml_cgraph * g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, ggml_add(ctx, a, a));
    ::testing::internal::CaptureStderr();
    ggml_graph_dump_dot(g, nullptr, "/nonexistent-dir/graph.dot");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ggml_graph_dump_dot"), std::string::npos);
}

} // namespace
