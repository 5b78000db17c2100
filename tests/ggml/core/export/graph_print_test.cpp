// Graph listing and dot drawing: per-op totals of never-computed nodes, box colours, value lists of
// small leaves, the ports and styles of edges into gradient nodes, and an unwritable drawing target.
#include "ggml-impl.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Each test gets its own context, which holds the tensors, graphs and names it creates, so the
// tests free nothing themselves and no pointer may outlive TearDown.
class GraphPrint : public ::testing::Test {
protected:
    void SetUp() override {
        // The context is 1 MiB. With no_alloc false each tensor gets its data here too, which
        // ggml_set_f32 and the printed DATA addresses rely on.
        ctx = ggml_init({1u << 20, nullptr, false});
        ASSERT_NE(ctx, nullptr);
    }
    void TearDown() override { ggml_free(ctx); }

    ggml_context * ctx = nullptr;
};

// The node uses a as both sources, so the graph has one leaf and one node. Nothing runs the graph,
// yet the total expected is 0.001 ms, one microsecond, not zero.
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

// Gives the first matching line without its newline, or an empty string if none matches. A search
// in that empty string finds nothing, so checks that expect a hit also fail when the line is
// missing.
std::string line_with(const std::string & text, const std::string & needle) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.find(needle) != std::string::npos) return line;
    }
    return "";
}

// Builds the quoted pointer text that the drawing uses as a box's identifier. Appending " [" to it
// matches the line that declares the box and not an edge.
std::string address(const void * p) {
    char buf[32];
    snprintf(buf, sizeof(buf), "\"%p\"", p);
    return buf;
}

TEST_F(GraphPrint, DrawingColoursPortsAndValues) {
    ggml_tensor * x = ggml_set_name(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 3), "x");
    ggml_set_f32(x, 1.0f);
    // This has to come before ggml_sqr and ggml_sum, because an operation gets a gradient only if
    // a source already has one when it is built.
    ggml_set_param(ctx, x);
    // The two leaves lie on either side of the limit for value lists: five elements are drawn
    // without values, two are drawn with them.
    ggml_tensor * big = ggml_set_name(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 5), "big");
    ggml_tensor * small = ggml_set_name(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 2), "small");
    ggml_set_i32(small, 7);
    ggml_tensor * sq = ggml_sqr(ctx, x);
    ggml_tensor * f = ggml_sum(ctx, sq);
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, 64, true);
    ggml_build_forward_expand(gf, f);
    ggml_build_forward_expand(gf, ggml_add(ctx, big, big));
    ggml_build_forward_expand(gf, ggml_add(ctx, small, small));
    // The backward nodes go into a duplicate, so gf keeps only the forward graph and can tell the
    // drawing which nodes are forward ones.
    ggml_cgraph * gb = ggml_graph_dup(ctx, gf);
    ggml_build_backward_expand(ctx, gf, gb, false);
    ggml_graph_reset(gf); // the drawing shows the values of small leaves, the gradients' among them

    // The process id keeps test processes that run at the same time from sharing a file.
    const std::string path = ::testing::TempDir() + "qlfn_dot_" + std::to_string(::getpid()) + ".dot";
    ::testing::internal::CaptureStdout();
    ggml_graph_dump_dot(gb, gf, path.c_str());
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("ggml_graph_dump_dot: dot -Tpng " + path + " -o " + path + ".png"), std::string::npos);

    std::ifstream in(path);
    const std::string dot((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The file is removed once its text is in memory and before the first assertion on it, so a
    // failed check leaves no file behind.
    std::remove(path.c_str());
    // With start position 0, rfind can match only at the beginning, so this is a prefix test. It
    // also ensures the text is long enough for the substr that follows.
    ASSERT_EQ(dot.rfind("digraph G {\n  newrank = true;\n  rankdir = LR;\n", 0), 0u);
    EXPECT_EQ(dot.substr(dot.size() - 2), "}\n");

    // A parameter is yellow although it has a gradient; forward nodes with gradients are green.
    EXPECT_NE(line_with(dot, address(x) + " [").find("fillcolor = yellow"), std::string::npos);
    EXPECT_NE(line_with(dot, address(sq) + " [").find("fillcolor = green"), std::string::npos);
    // x's gradient node is drawn in x's box, not on its own.
    EXPECT_EQ(line_with(dot, address(x->grad) + " ["), "");

    // The next check passes on an empty line as well, so this one must first show that big's line
    // exists.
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
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // The directory is missing, so opening the file for writing fails.
    ggml_graph_dump_dot(g, nullptr, "/nonexistent-dir/graph.dot");
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string out = ::testing::internal::GetCapturedStdout();
    // The report names the file, and no command to render a drawing that was never made follows.
    EXPECT_EQ(err, "ggml_graph_dump_dot: cannot open /nonexistent-dir/graph.dot for writing; the graph is not drawn\n");
    EXPECT_EQ(out, "");
}

// The export's table and the listing, line for line, for a leaf, a view and a node of two sources.
TEST_F(GraphPrint, ExportTableAndListingLines) {
    ggml_tensor * a = ggml_set_name(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 2), "a");
    // The offset is 3 * 4 = 12 bytes, so v is the second row of a. It has a source and therefore
    // counts as a node, leaving a as the only leaf.
    ggml_tensor * v = ggml_set_name(ggml_view_1d(ctx, a, 3, 3 * sizeof(float)), "v");
    ggml_tensor * s = ggml_set_name(ggml_mul(ctx, v, v), "s");
    ggml_cgraph * g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, s);
    ASSERT_EQ(g->n_leafs, 1);
    ASSERT_EQ(g->n_nodes, 2);

    const std::string path = ::testing::TempDir() + "qlfn_print_table_" + std::to_string(::getpid());
    ::testing::internal::CaptureStdout();
    ggml_graph_export(g, path.c_str());
    const std::string table = ::testing::internal::GetCapturedStdout();
    std::remove(path.c_str());

    char row[512];
    std::string want = "\nmagic            67676d6c\nversion                 1\nleafs                   1\n"
                       "nodes                   2\neval             32\n\n";
    snprintf(row, sizeof(row), "%-6s %-12s %8s %8s %8s %8s %8s %16s %16s %16s %16s %16s %16s\n", "TYPE", "OP", "NDIMS",
             "NE0", "NE1", "NE2", "NE3", "NB0", "NB1", "NB2", "NB3", "DATA", "NAME");
    want += row;
    // The strides for shape 3 by 2 are 4, then 3 * 4 = 12, then 12 * 2 = 24, and 24 again because
    // the third dimension is 1.
    snprintf(row, sizeof(row), "f32    NONE                2 3 2 1 1                4               12               24"
             "               24 %16p %32s\n", a->data, "a");
    want += row;
    want += "\n";
    // every tensor here has rows of 3 floats
    const auto node_row = [&](const char * kind, const ggml_tensor * t, const char * op, int n_dims, long ne1) {
        const size_t nb2 = 12 * (size_t) ne1;
        snprintf(row, sizeof(row), "%-6s f32    %-12s %8d 3 %ld 1 1 %16zu %16zu %16zu %16zu %16p %32s\n", kind, op,
                 n_dims, ne1, (size_t) 4, (size_t) 12, nb2, nb2, t->data, t->name);
        // Every call overwrites the shared row buffer, so the text is returned as a copy. That
        // lets several calls be joined in one expression.
        return std::string(row);
    };
    want += node_row("DST", v, "VIEW", 1, 1) + node_row("SRC", a, "NONE", 2, 2) + "\n";
    // v is both sources of s, and its row is expected once for each source.
    want += node_row("DST", s, "MUL", 1, 1) + node_row("SRC", v, "VIEW", 1, 1) + node_row("SRC", v, "VIEW", 1, 1) +
            "\n\n";
    EXPECT_EQ(table, want);

    ::testing::internal::CaptureStdout();
    ggml_graph_print(g);
    const std::string listing = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(listing.find("\n -   1: [     3,     1,     1]              MUL   (  0) cpu ="), std::string::npos)
        << listing;
    EXPECT_NE(listing.find("n_leafs = 1\n -   0: [     3,     2]     NONE                a\n"), std::string::npos)
        << listing;
    EXPECT_NE(listing.find("perf_total_per_op_us[            VIEW] =   0.001 ms\n"), std::string::npos);
    EXPECT_NE(listing.find("========================================\n"), std::string::npos);
}

} // namespace
