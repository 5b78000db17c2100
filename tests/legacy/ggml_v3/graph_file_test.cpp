// The v3 graph file, graph print, GraphViz dump and lookup by name.
#include "ggml_v3-impl.h"
#include "irregular-paths.h"
#include "quants/quants.h"
#include "v3-test-context.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The process id keeps test processes that run side by side from sharing a file. Within one
// process the name depends on the tag alone, so a second call with the same tag gives the same
// path.
std::string temp_path(const char * tag) {
    return testing::TempDir() + "v3-" + tag + "-" + std::to_string(getpid());
}

// Binary mode keeps the bytes as they are on disk, which the size and offset checks rely on. A
// file that can't be opened yields an empty string rather than an error, so a failed export shows
// up as a size or content mismatch.
std::string read_all(const std::string & path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Opening truncates whatever the path held, so a shorter file leaves no tail of a longer one
// behind. The unnamed stream is destroyed at the end of the statement, which flushes and closes it
// before the caller imports the file.
void write_all(const std::string & path, const std::string & bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Computes a graph on one thread with a work buffer of its own.
int compute_graph(ggml_v3_cgraph * graph) {
    // The plan only says how many scratch bytes the kernels need; the caller has to supply them.
    // The vector must outlive the compute call, and it does, since both end with this function.
    // Callers compare the returned status with GGML_V3_EXIT_SUCCESS.
    ggml_v3_cplan        plan = ggml_v3_graph_plan(graph, 1);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.data();
    return ggml_v3_graph_compute(graph, &plan);
}

// Fixture shared by the tests that go through a file. Originals are built in ctx, written to path
// by export_file, and read back by import_file into contexts the fixture owns. Tests may edit the
// bytes between the two calls with read_all and write_all.
class V3GraphFile : public testing::Test {
protected:
    v3_context_ptr ctx = v3_make_context(1 << 20);
    std::string    path = temp_path("graph");

    // These own what an import creates. The first holds the file image that the imported leafs
    // point into, the second the evaluated nodes, so an imported graph may be used only while both
    // are alive.
    v3_context_ptr imported_data, imported_eval;
    // Holds the stderr text of the latest import only. A successful import writes to it as well,
    // with lines such as "loaded leaf 0", so a non-empty log does not mean failure.
    std::string    import_log;

    // Runs after failed tests too, so no file is left for the next test that uses the same name.
    // The result of remove is ignored because some tests never write the file.
    void TearDown() override { std::remove(path.c_str()); }

    // The exporter prints a table to stdout, which is captured here and dropped to keep the test
    // output readable. Stderr is left alone, so an export error still reaches the log. A test that
    // wants the table captures stdout itself and calls the exporter directly.
    void export_file(ggml_v3_cgraph * g) {
        testing::internal::CaptureStdout();
        ggml_v3_graph_export(g, path.c_str());
        testing::internal::GetCapturedStdout();
    }

    // Reads the file back; the contexts the import makes live until the next import or the test's end.
    ggml_v3_cgraph * import_file() {
        // Both start as null so that a refused import which sets neither hands null to the owners
        // below, not an indeterminate pointer.
        ggml_v3_context * cdata = nullptr;
        ggml_v3_context * ceval = nullptr;
        testing::internal::CaptureStderr();
        ggml_v3_cgraph * back = ggml_v3_graph_import(path.c_str(), &cdata, &ceval);
        import_log = testing::internal::GetCapturedStderr();
        // Ownership is taken even when the import returned null, so a context made before a
        // refusal is still freed. These two resets also free the contexts of the previous import,
        // which makes an earlier graph from import_file dangle. Finish with that graph, for
        // example by exporting it, before calling this again.
        imported_data.reset(cdata);
        imported_eval.reset(ceval);
        return back;
    }

    // x (4 values) -> sqr -> view at byte 8 of 2 values -> sum
    ggml_v3_cgraph * small_graph() {
        // With x = 1.5, 2.5, 3.5, 4.5 the squares are 2.25, 6.25, 12.25, 20.25. Byte 8 is element
        // 2, so the view holds 12.25 and 20.25 and the sum would be 32.5. Tests that edit the file
        // rely on this shape: one leaf and three nodes.
        ggml_v3_tensor * x = ggml_v3_new_tensor_1d(ctx.get(), GGML_V3_TYPE_F32, 4);
        ggml_v3_set_name(x, "x");
        for (int i = 0; i < 4; ++i) {
            ggml_v3_set_f32_1d(x, i, 1.5f + i);
        }
        ggml_v3_tensor * sq = ggml_v3_sqr(ctx.get(), x);
        ggml_v3_tensor * v  = ggml_v3_view_1d(ctx.get(), sq, 2, 8);
        ggml_v3_tensor * s  = ggml_v3_sum(ctx.get(), v);
        ggml_v3_set_name(s, "total");
        ggml_v3_cgraph * g = ggml_v3_new_graph(ctx.get());
        // Expanding from the sum pulls in its sources first, so the nodes come out as sqr, view,
        // sum. In the file's numbering, where leafs come first, x is 0 and the nodes are 1, 2 and
        // 3.
        ggml_v3_build_forward_expand(g, s);
        return g;
    }
};

TEST_F(V3GraphFile, ExportImportRoundTrip) {
    ggml_v3_cgraph * g = small_graph();
    // Calls the exporter directly instead of through export_file, because the printed table is
    // part of what this test checks.
    testing::internal::CaptureStdout();
    ggml_v3_graph_export(g, path.c_str());
    const std::string table = testing::internal::GetCapturedStdout();
    EXPECT_NE(table.find("magic            67676d6c"), std::string::npos) << table;
    EXPECT_NE(table.find("DST"), std::string::npos);

    // The expected size is 24 + 216 + 720 = 960 bytes. A node record is a leaf record plus 40
    // bytes of source indices, and carries no data, so results of nodes never travel in the file.
    const std::string bytes = read_all(path);
    // header 24, one leaf record of 200 bytes with 16 data bytes, three node records of 240 bytes
    ASSERT_EQ(bytes.size(), 24u + (200 + 16) + 3 * (200 + 40));
    // The evaluation size is a 64-bit value after four 32-bit words: magic, version, leaf count
    // and node count. Copying it out with memcpy avoids reading through a pointer that may not be
    // aligned.
    uint64_t size_eval = 0;
    memcpy(&size_eval, bytes.data() + 16, sizeof(size_eval));
    // One term per node, each padded to 16 bytes: the squares take 16, the view's 8 become 16 and
    // the sum's 4 become 16. The view is counted although it shares its source's data.
    EXPECT_EQ(size_eval, 16u + 16u + 16u);

    ggml_v3_cgraph * back = import_file();
    ASSERT_NE(back, nullptr) << import_log;
    EXPECT_NE(import_log.find("loaded leaf 0"), std::string::npos);
    ASSERT_EQ(back->n_leafs, 1);
    ASSERT_EQ(back->n_nodes, 3);
    const ggml_v3_tensor * leaf = back->leafs[0];
    EXPECT_STREQ(leaf->name, "x");
    EXPECT_EQ(ggml_v3_get_f32_1d(leaf, 3), 4.5f);
    // The whole file is the first tensor of the data context, so the leaf's values are not copied
    // out. They start after the 24-byte header and the leaf's own 200-byte record, at byte 224,
    // and disappear when imported_data is reset.
    const char * image = (const char *) ggml_v3_get_data(ggml_v3_get_first_tensor(imported_data.get()));
    EXPECT_EQ((const char *) leaf->data, image + 24 + 200) << "the leaf points into the file image";
    EXPECT_EQ(back->nodes[0]->op, GGML_V3_OP_SQR);
    // Pointer equality, not a comparison of values: the importer must turn the stored index 0 back
    // into the same leaf object the graph lists.
    EXPECT_EQ(back->nodes[0]->src[0], leaf);
    EXPECT_EQ(back->nodes[1]->op, GGML_V3_OP_VIEW);
    EXPECT_EQ(back->nodes[1]->data, (char *) back->nodes[0]->data + 8) << "moved by the stored offset";
    // Lookup by name covers nodes as well as leafs, and gives null for a name that neither list
    // holds.
    EXPECT_STREQ(ggml_v3_graph_get_tensor(back, "total")->name, "total");
    EXPECT_EQ(ggml_v3_graph_get_tensor(back, "x"), leaf);
    EXPECT_EQ(ggml_v3_graph_get_tensor(back, "nothing"), nullptr);
}

TEST_F(V3GraphFile, SourceOutsideTheGraphTruncatesTheFile) {
    ggml_v3_cgraph * g = small_graph();
    // The new tensor is made after the graph was expanded, so it is in neither the leaf list nor
    // the node list and has no index to write. Slot 1 is free because a sum has a single source.
    g->nodes[2]->src[1] = ggml_v3_new_tensor_1d(ctx.get(), GGML_V3_TYPE_F32, 1);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ggml_v3_graph_export(g, path.c_str());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ggml_v3_graph_export: failed to find tensor, arg = 1, node = 2\n");
    // The exporter stops at the source it can't find: header 24, leaf 216, two whole nodes 480,
    // then node 2's 200-byte record and the 4-byte index of its first source. That is 924 bytes
    // instead of 960.
    EXPECT_EQ(read_all(path).size(), 24u + 216 + 2 * 240 + 200 + 4);
}

// A file that cannot be written whole is reported like one that cannot be opened.
TEST_F(V3GraphFile, AnUnwritableFileIsReported) {
    ggml_v3_cgraph * g = small_graph();
    struct target {
        std::string path;
        std::string message;
    };
    // The two targets fail at different stages. On Linux /dev/full opens normally and then rejects
    // writes for lack of space, while a new file can't be created under /proc/self, so that open
    // fails. The messages must tell the stages apart.
    for (const target & t : { target{ "/dev/full", "ggml_v3_graph_export: failed to write /dev/full\n" },
                              target{ "/proc/self/x", "ggml_v3_graph_export: failed to open /proc/self/x\n" } }) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        ggml_v3_graph_export(g, t.path.c_str());
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), t.message);
    }
}

// Every prefix of a good file, and files whose counts, types, extents or source indices lie,
// are refused with a message: the importer never reads outside the image.
TEST_F(V3GraphFile, DamagedFilesAreRefused) {
    ggml_v3_cgraph * g = small_graph();
    export_file(g);
    const std::string good = read_all(path);

    // Writes the bytes over the shared path, imports them and looks for the expected text. The
    // import has to come before the search because import_file replaces import_log. Expectations,
    // not assertions, are used, so one accepted file doesn't hide the results of later ones.
    auto import_fails = [&](const std::string & bytes, const char * expect) {
        write_all(path, bytes);
        EXPECT_EQ(import_file(), nullptr);
        EXPECT_NE(import_log.find(expect), std::string::npos) << import_log;
    };
    // Starts with the empty file and ends at 959 of 960 bytes, one byte short of a whole file.
    // Since 7 shares no factor with the 4- and 8-byte field sizes, the cuts land at varying
    // positions inside fields, not just at their edges.
    for (size_t n = 0; n < good.size(); n += 7) {
        import_fails(good.substr(0, n), "ggml_v3_graph_import: ");
    }
    std::string bad = good;
    // Byte 4 is the low byte of the version word, so the version turns from 1 into 2 while the
    // magic before it stays valid.
    bad[4] = 2;
    import_fails(bad, "invalid version number");
    bad = good;
    // The words are stored low byte first, so byte 0 is the last pair of digits in the message:
    // 'x' is 0x78 and turns 67676d6c into 67676d78.
    bad[0] = 'x';
    import_fails(bad, "invalid magic number, got 67676d78");
    bad = good;
    // A hundred leafs would need 100 * 200 = 20000 bytes for their records alone, far more than
    // the 960 in the file, so the header can be refused before a record is read.
    bad[8] = 100; // leaf count beyond what the file holds
    import_fails(bad, "invalid graph header");
    bad = good;
    const size_t first_node = 24 + 216;
    // Indices count leafs first: 0 is x, 1 is node 0, 2 is node 1 and 3 is node 2. Sources may
    // only refer to tensors already read, which also rules out cycles.
    int32_t      forward    = 3; // node 0 naming node 2, which is not read yet
    memcpy(&bad[first_node + 200], &forward, sizeof(forward));
    import_fails(bad, "invalid node 0");
    bad = good;
    // The extents start 8 bytes into a record, after the type and operation words. 2^40 floats
    // would take 2^42 bytes, while the leaf's data in the file is 16 bytes.
    uint64_t huge = uint64_t(1) << 40;
    memcpy(&bad[24 + 8], &huge, sizeof(huge)); // the leaf's ne0
    import_fails(bad, "invalid leaf 0");
    bad = good;
    uint32_t type = 4; // a retired type
    memcpy(&bad[first_node], &type, sizeof(type));
    import_fails(bad, "invalid node 0");
    for (int32_t code : { (int32_t) GGML_V3_UNARY_OP_COUNT, -1 }) { // an activation without a kernel or a name
        bad               = good;
        // Node 0 was a square, which also has one source of the result's shape. Changing the
        // operation word to a unary one therefore leaves the node well formed, except for the
        // activation code stored in its first parameter word.
        const uint32_t op = GGML_V3_OP_UNARY;
        memcpy(&bad[first_node + 4], &op, sizeof(op));
        memcpy(&bad[first_node + 136], &code, sizeof(code));
        import_fails(bad, "invalid node 0");
    }
}

// A node of 2^62 + 1 by 4 floats whose first stride is 0: its strides reach 16 bytes, and the
// bytes of its extents laid out densely (2^64 + 16) wrap to 16, as does the product of its
// extents. A reshape of the 4 floats of x, or a node with 16 bytes of its own, would then take a
// row of 2^62 + 1 floats, which a computation reads or writes far past those 16 bytes.
TEST_F(V3GraphFile, NodesWhoseDenseSizeWrapsAreRefused) {
    ggml_v3_tensor * x = ggml_v3_new_tensor_1d(ctx.get(), GGML_V3_TYPE_F32, 4);
    ggml_v3_set_f32(x, 1.5f);
    ggml_v3_cgraph * g = ggml_v3_new_graph(ctx.get());
    // The graph is x, reshaped to 2 x 2, then squared. The reshape shares x's 16 bytes and the
    // square has 16 bytes of its own, which gives the two situations tried below.
    ggml_v3_build_forward_expand(g, ggml_v3_sqr(ctx.get(), ggml_v3_reshape_2d(ctx.get(), x, 2, 2)));
    ASSERT_EQ(g->n_nodes, 2);
    ASSERT_EQ(g->nodes[0]->op, GGML_V3_OP_RESHAPE);
    export_file(g);
    const std::string good = read_all(path);
    // Shows that the file imports before any edit, so each refusal below comes from the altered
    // shape alone.
    ASSERT_NE(import_file(), nullptr) << import_log;

    struct row {
        const char * what;
        size_t       record; // the node's record in the file
        const char * expect;
    };
    const row rows[] = {
        { "the reshape", 24 + 216, "invalid node 0" },
        { "the square", 24 + 216 + 240, "invalid node 1" },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        // Each row starts again from the good bytes, so only one node is wrong at a time and the
        // message can be tied to that node.
        std::string bad = good;
        // extents and strides, from ne0 on: 2^62 + 1, 0; 4, 4; 1, 16; 1, 16
        const uint64_t shape[8] = { (uint64_t(1) << 62) + 1, 0, 4, 4, 1, 16, 1, 16 };
        // Overwrites 64 bytes: four pairs of extent and stride. The strides reach 4 + 3 * 4 = 16
        // bytes. The product of the extents is 2^64 + 4, which wraps to 4, and 4 floats are again
        // 16 bytes, so a check in wrapping arithmetic would see the size it expects.
        memcpy(&bad[r.record + 8], shape, sizeof(shape));
        write_all(path, bad);
        EXPECT_EQ(import_file(), nullptr);
        EXPECT_NE(import_log.find(r.expect), std::string::npos) << import_log;
    }
}

// Pipes, directories and devices are refused before opening: a pipe with no writer would wait, and
// a directory measured as a huge file stopped the process asking for an arena of that size.
TEST(V3GraphFileIrregular, IsRefusedPromptly) {
    irregular_paths paths;
    // Reports true if the import produced anything at all. A refusal must return null and also
    // leave both contexts null, or the caller would have to free something after a failure.
    const auto given = [](const std::string & path) {
        ggml_v3_context * data = nullptr;
        ggml_v3_context * eval = nullptr;
        return ggml_v3_graph_import(path.c_str(), &data, &eval) != nullptr || data != nullptr || eval != nullptr;
    };
    // This has to be an assertion. If the importer did wait on a pipe, the direct call further
    // down would hang the test, so the test must stop here instead.
    ASSERT_EQ(first_unrefused(paths, given), "");
    // Refused promptly above, so the pipe can be given here for the message.
    ggml_v3_context * data = nullptr;
    ggml_v3_context * eval = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ggml_v3_graph_import(paths.pipe.c_str(), &data, &eval), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ggml_v3_graph_import: " + paths.pipe + " is not a regular file\n");
}

// Graphs whose node data fills the evaluation arena to its last byte: the eval size the exporter writes
// is exactly what the importer needs.
TEST_F(V3GraphFile, GraphsThatFillTheArenaExactlyImport) {
    struct row {
        const char * name;
        int          n_nodes;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        ggml_v3_tensor * (*build)(ggml_v3_context *, ggml_v3_tensor *);
    };
    // The evaluation sizes are 16 bytes for one square, 32 for two, and 16 for the sum, whose 4
    // bytes are padded. None of them leaves spare room, so an importer that needed even a little
    // more than the stored size would fail.
    const row rows[] = {
        { "one sqr", 1, [](ggml_v3_context * c, ggml_v3_tensor * x) { return ggml_v3_sqr(c, x); } },
        { "sqr then sqr", 2, [](ggml_v3_context * c, ggml_v3_tensor * x) { return ggml_v3_sqr(c, ggml_v3_sqr(c, x)); } },
        { "sum of four", 1, [](ggml_v3_context * c, ggml_v3_tensor * x) { return ggml_v3_sum(c, x); } },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        ggml_v3_tensor * x = ggml_v3_new_tensor_1d(ctx.get(), GGML_V3_TYPE_F32, 4);
        ggml_v3_set_f32(x, 1.5f); // the file holds the leaf's data
        ggml_v3_cgraph * g = ggml_v3_new_graph(ctx.get());
        ggml_v3_build_forward_expand(g, r.build(ctx.get(), x));
        ASSERT_EQ(g->n_nodes, r.n_nodes);
        export_file(g);

        ggml_v3_cgraph * back = import_file();
        ASSERT_NE(back, nullptr) << import_log;
        EXPECT_EQ(back->n_nodes, r.n_nodes);
        EXPECT_EQ(back->nodes[r.n_nodes - 1]->op, g->nodes[r.n_nodes - 1]->op);
    }
}

// x (8 values) -> sqr -> view at byte 8 -> reshape (and its transpose), and a view at byte 4 of that
// view: each imported view lies where its original did, and the graph computes the same total.
TEST_F(V3GraphFile, ViewsOfViewsImportAtTheirOffsets) {
    // With x = 0.5 to 7.5, v covers elements 2 to 5 of the squares. The inner view starts 4 bytes
    // into v, which is byte 12 of the squares, and covers elements 3 and 4.
    ggml_v3_tensor * x = ggml_v3_new_tensor_1d(ctx.get(), GGML_V3_TYPE_F32, 8);
    for (int i = 0; i < 8; ++i) {
        ggml_v3_set_f32_1d(x, i, 0.5f + i);
    }
    ggml_v3_tensor * sq = ggml_v3_sqr(ctx.get(), x);
    ggml_v3_tensor * v  = ggml_v3_view_1d(ctx.get(), sq, 4, 8);
    ggml_v3_tensor * r  = ggml_v3_reshape_2d(ctx.get(), v, 2, 2);
    ggml_v3_tensor * t  = ggml_v3_transpose(ctx.get(), r);
    ggml_v3_tensor * vv = ggml_v3_view_1d(ctx.get(), v, 2, 4);
    ggml_v3_tensor * s  = ggml_v3_add(ctx.get(), ggml_v3_sum(ctx.get(), r), ggml_v3_sum(ctx.get(), vv));
    ggml_v3_cgraph * g  = ggml_v3_new_graph(ctx.get());
    // The transpose is not a source of the total, so it needs an expansion of its own to be in the
    // graph. Expanding the total second makes the addition the last node, which the end of the
    // test relies on.
    ggml_v3_build_forward_expand(g, t);
    ggml_v3_build_forward_expand(g, s);
    export_file(g);

    ggml_v3_cgraph * back = import_file();
    ASSERT_NE(back, nullptr) << import_log;
    ASSERT_EQ(back->n_nodes, g->n_nodes);
    const ggml_v3_tensor * sq_back = back->nodes[0];
    ASSERT_EQ(sq_back->op, GGML_V3_OP_SQR);
    for (int i = 1; i < g->n_nodes; ++i) {
        const ggml_v3_tensor * orig = g->nodes[i];
        const ggml_v3_tensor * node = back->nodes[i];
        // Nodes with data of their own (the square, the sums, the addition) have no fixed distance
        // from the squares, so only views are compared.
        if (orig->view_src == nullptr) {
            continue;
        }
        SCOPED_TRACE(ggml_v3_op_name(orig->op));
        // The original and the import live in different arenas, so absolute addresses can't be
        // compared. The distance from the squares can: for the inner view it is 8 + 4 = 12 bytes
        // in both graphs.
        EXPECT_EQ((const char *) node->data - (const char *) sq_back->data, (const char *) orig->data - (const char *) sq->data);
        // A view of a view names the tensor that owns the data, not the view between them. The
        // offset checked next is therefore counted from the squares as well.
        EXPECT_EQ(node->view_src, sq_back);
        EXPECT_EQ(node->view_offs, orig->view_offs) << "where an allocator would place it";
    }

    ggml_v3_cplan plan = ggml_v3_graph_plan(back, 1);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.data();
    ASSERT_EQ(ggml_v3_graph_compute(back, &plan), 0);
    // squares of x[2..5] plus squares of x[3..4]
    float expect = 0.0f;
    // The first sum is 6.25 + 12.25 + 20.25 + 30.25 = 69, the second 12.25 + 20.25 = 32.5, so the
    // total is 101.5.
    for (int i = 2; i < 6; ++i) {
        expect += (0.5f + i) * (0.5f + i);
    }
    for (int i = 3; i < 5; ++i) {
        expect += (0.5f + i) * (0.5f + i);
    }
    ASSERT_EQ(back->nodes[back->n_nodes - 1]->op, GGML_V3_OP_ADD);
    EXPECT_NEAR(ggml_v3_get_f32_1d(back->nodes[back->n_nodes - 1], 0), expect, 1e-4f);
}

// A copy into a view with gaps between its rows (a cache written a few columns at a time) is a
// node with its own data in the import, laid out with the view's strides: that data must cover
// what those strides address, or computing the copy writes over the next tensor in the arena.
TEST_F(V3GraphFile, StridedCopyNodesGetDataForTheirStrides) {
    const int64_t cols = 4, rows = 3, cache_cols = 8;
    ggml_v3_tensor * x = ggml_v3_new_tensor_2d(ctx.get(), GGML_V3_TYPE_F32, cols, rows);
    for (int i = 0; i < cols * rows; ++i) {
        ggml_v3_set_f32_1d(x, i, 1.0f + i);
    }
    ggml_v3_tensor * cache = ggml_v3_new_tensor_2d(ctx.get(), GGML_V3_TYPE_F32, cache_cols, rows);
    ggml_v3_set_zero(cache); // a leaf: the file holds its data
    // The slot's rows keep the cache's stride of 8 * 4 = 32 bytes but hold only 16 bytes each. Its
    // strides reach 2 * 32 + 16 = 80 bytes, where the same 4 x 3 floats packed densely would take
    // 48.
    ggml_v3_tensor * slot  = ggml_v3_view_2d(ctx.get(), cache, cols, rows, cache->nb[1], 0);
    ggml_v3_tensor * cp    = ggml_v3_cpy(ctx.get(), x, slot);
    ggml_v3_tensor * sq    = ggml_v3_sqr(ctx.get(), x);
    ggml_v3_set_name(sq, "squares");
    ggml_v3_cgraph * g = ggml_v3_new_graph(ctx.get());
    ggml_v3_build_forward_expand(g, cp);
    // Expanding the squares after the copy puts them next in the arena. They are the neighbour
    // that a copy node with too little data would overwrite.
    ggml_v3_build_forward_expand(g, sq);
    export_file(g);

    ggml_v3_cgraph * back = import_file();
    ASSERT_NE(back, nullptr) << import_log;
    ASSERT_EQ(back->n_nodes, 3);
    ggml_v3_tensor * cp_back = back->nodes[1];
    ggml_v3_tensor * sq_back = back->nodes[2];
    ASSERT_EQ(cp_back->op, GGML_V3_OP_CPY);
    ASSERT_EQ(cp_back->nb[1], cache->nb[1]);
    // nothing else of the arena lies in the bytes the copy's strides reach
    const char * begin = (const char *) cp_back->data;
    const char * end   = begin + ggml_v3_nbytes(cp_back);
    // An arena object is laid out as header, tensor struct, data. Going back by the header size
    // from the tensor finds the start of the object, and the tensor overhead plus the data size
    // gives its end.
    const char * other     = (const char *) sq_back - GGML_V3_OBJECT_SIZE; // its object header
    const char * other_end = other + ggml_v3_tensor_overhead() + ggml_v3_nbytes(sq_back);
    // Two half-open ranges overlap exactly when each begins before the other ends. This is
    // asserted before computing, so an overlap stops the test before anything is written.
    ASSERT_FALSE(other < end && other_end > begin) << "the next object starts inside the copy's rows";

    ggml_v3_cplan        plan = ggml_v3_graph_plan(back, 1);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.data();
    ASSERT_EQ(ggml_v3_graph_compute(back, &plan), GGML_V3_EXIT_SUCCESS);
    // Finding a tensor by name walks the headers in the arena. Had the copy written over the
    // header of the squares, the walk would go astray or miss the name.
    EXPECT_EQ(ggml_v3_get_tensor(imported_eval.get(), "squares"), sq_back) << "the arena's object list still holds";
    for (int64_t r = 0; r < rows; ++r) {
        for (int64_t c = 0; c < cols; ++c) {
            const float v = 1.0f + float(r * cols + c);
            // Addressed through the strides because the rows have gaps of 16 bytes: row 1 starts
            // at byte 32, not 16. The values run from 1 to 12 and their squares up to 144, which
            // floats hold exactly, so plain equality is right.
            EXPECT_EQ(*(const float *) (begin + r * cp_back->nb[1] + c * cp_back->nb[0]), v) << r << ", " << c;
            EXPECT_EQ(ggml_v3_get_f32_1d(sq_back, int(r * cols + c)), v * v) << r << ", " << c;
        }
    }
}

// Quantised weights as a leaf (their strides count blocks, not elements) and a permuted product:
// the import reads the weights' blocks from the file, rebuilds the permutation as a view with its
// strides and axes, and the graph computes what the exported one did.
TEST_F(V3GraphFile, QuantisedLeafAndPermutedNodeImport) {
    // Q4_0 packs 32 values into a block, so a row of 64 is two whole blocks. A row length that
    // isn't a multiple of 32 could not be stored in this type.
    const int64_t k = 64, rows = 3, cols = 2;
    std::vector<float> wf(k * rows);
    for (size_t i = 0; i < wf.size(); ++i) {
        // Gives steps of 0.25 from -1.5 to 1.5. The remainder is converted to int before 6 is
        // subtracted, since an unsigned subtraction would wrap for remainders below 6.
        wf[i] = 0.25f * float(int(i % 13) - 6);
    }
    ggml_v3_tensor * w = ggml_v3_new_tensor_2d(ctx.get(), GGML_V3_TYPE_Q4_0, k, rows);
    int64_t hist[16] = {};
    ggml_v3_quantize_chunk(GGML_V3_TYPE_Q4_0, wf.data(), w->data, 0, int(wf.size()), hist);
    ggml_v3_set_name(w, "w");
    ggml_v3_tensor * x = ggml_v3_new_tensor_2d(ctx.get(), GGML_V3_TYPE_F32, k, cols);
    for (int i = 0; i < k * cols; ++i) {
        ggml_v3_set_f32_1d(x, i, 0.125f * float(i % 7));
    }
    ggml_v3_tensor * mm  = ggml_v3_mul_mat(ctx.get(), w, x);              // [rows, cols]
    // The axes 1, 0, 2, 3 swap the first two dimensions by exchanging strides, with no data moved.
    // The cont after it packs the result densely, so the comparison at the end can use flat
    // indices on both sides.
    ggml_v3_tensor * p   = ggml_v3_permute(ctx.get(), mm, 1, 0, 2, 3);    // [cols, rows]
    ggml_v3_tensor * out = ggml_v3_cont(ctx.get(), p);
    ggml_v3_set_name(out, "out");
    ggml_v3_cgraph * g = ggml_v3_new_graph(ctx.get());
    ggml_v3_build_forward_expand(g, out);
    ASSERT_EQ(g->nodes[1]->op, GGML_V3_OP_PERMUTE);

    // The original's result is computed here to compare with later. It doesn't get into the file,
    // since node records hold no data, so the import has to work out the product itself.
    ASSERT_EQ(compute_graph(g), GGML_V3_EXIT_SUCCESS);
    export_file(g);

    ggml_v3_cgraph * back = import_file();
    ASSERT_NE(back, nullptr) << import_log;
    ggml_v3_tensor * w_back = ggml_v3_graph_get_tensor(back, "w");
    ASSERT_NE(w_back, nullptr);
    EXPECT_EQ(w_back->type, GGML_V3_TYPE_Q4_0);
    EXPECT_EQ(ggml_v3_nbytes(w_back), ggml_v3_nbytes(w));
    // The blocks must arrive bit for bit, because requantising or converting them would change the
    // weights and with them the product.
    EXPECT_EQ(memcmp(w_back->data, w->data, ggml_v3_nbytes(w)), 0);
    ASSERT_EQ(back->n_nodes, 3);
    const ggml_v3_tensor * p_back = back->nodes[1];
    EXPECT_EQ(p_back->op, GGML_V3_OP_PERMUTE);
    EXPECT_EQ(p_back->view_src, back->nodes[0]) << "rebuilt as a view of its source";
    EXPECT_EQ(p_back->data, back->nodes[0]->data);
    // Strides alone would be enough to read the data, but the axes are kept in the parameters and
    // must survive as well. The whole parameter area is compared, including words this operation
    // does not use.
    EXPECT_EQ(memcmp(p_back->op_params, p->op_params, GGML_V3_MAX_OP_PARAMS), 0) << "with its axes";
    for (int j = 0; j < GGML_V3_MAX_DIMS; ++j) {
        EXPECT_EQ(p_back->ne[j], p->ne[j]) << j;
        EXPECT_EQ(p_back->nb[j], p->nb[j]) << j;
    }

    ASSERT_EQ(compute_graph(back), GGML_V3_EXIT_SUCCESS);
    ggml_v3_tensor * out_back = ggml_v3_graph_get_tensor(back, "out");
    ASSERT_NE(out_back, nullptr);
    for (int i = 0; i < cols * rows; ++i) {
        // Exact equality holds because the same kernels run on the same weight blocks and the same
        // inputs, on one thread in both cases.
        EXPECT_EQ(ggml_v3_get_f32_1d(out_back, i), ggml_v3_get_f32_1d(out, i)) << i;
    }
}

// A parameter with a gradient is recorded as a node of no operation; the file holds it as one and
// reads back with it.
TEST_F(V3GraphFile, ParameterNodesImport) {
    ggml_v3_tensor * w = ggml_v3_new_tensor_1d(ctx.get(), GGML_V3_TYPE_F32, 4);
    ggml_v3_set_name(w, "w");
    ggml_v3_set_param(ctx.get(), w);
    ggml_v3_tensor * y = ggml_v3_sqr(ctx.get(), w);
    // The last argument asks for a graph with gradients and 16 is its capacity. Marking w as a
    // parameter gives it a gradient, which moves it from the leafs to the nodes.
    ggml_v3_cgraph * g = ggml_v3_new_graph_custom(ctx.get(), 16, true);
    ggml_v3_build_forward_expand(g, y);
    ASSERT_EQ(g->n_nodes, 2);
    // Since w is a node here, its values are not in the file. That is why this test compares
    // operations, names and links but does not compute the imported graph.
    ASSERT_EQ(g->n_leafs, 0);
    export_file(g);

    ggml_v3_cgraph * back = import_file();
    ASSERT_NE(back, nullptr) << import_log;
    ASSERT_EQ(back->n_nodes, 2);
    EXPECT_EQ(back->nodes[0]->op, GGML_V3_OP_NONE);
    EXPECT_STREQ(back->nodes[0]->name, "w");
    EXPECT_EQ(back->nodes[1]->op, GGML_V3_OP_SQR);
    EXPECT_EQ(back->nodes[1]->src[0], back->nodes[0]);
}

TEST_F(V3GraphFile, PrintListsNodesLeafsAndTimePerOp) {
    ggml_v3_cgraph * g = small_graph();
    testing::internal::CaptureStdout();
    ggml_v3_graph_print(g);
    const std::string out = testing::internal::GetCapturedStdout();
    // Searching backwards from position 0 can match only at the start, so this tests a prefix: the
    // heading must be the very first output.
    EXPECT_EQ(out.rfind("=== GRAPH ===\nn_nodes = 3\n", 0), 0u) << out;
    EXPECT_NE(out.find(" -   0: [     4,     1,     1]              SQR   (  0) cpu ="), std::string::npos) << out;
    EXPECT_NE(out.find("n_leafs = 1\n -   0: [     4,     1]     NONE                x\n"), std::string::npos) << out;
    // The graph was not computed before printing, yet the expected line shows 0.001 ms for the
    // operation rather than zero.
    EXPECT_NE(out.find("perf_total_per_op_us[             SQR] =   0.001 ms\n"), std::string::npos) << out;
    EXPECT_NE(out.find("========================================\n"), std::string::npos);
}

TEST_F(V3GraphFile, DotDrawsGradientsOnTheirParentsPort) {
    ggml_v3_tensor * w = ggml_v3_new_tensor_1d(ctx.get(), GGML_V3_TYPE_F32, 8);
    ggml_v3_set_name(w, "w");
    ggml_v3_set_param(ctx.get(), w);
    ggml_v3_tensor * ids = ggml_v3_new_tensor_1d(ctx.get(), GGML_V3_TYPE_I32, 3);
    for (int i = 0; i < 3; ++i) {
        // The ids are 0, 7 and 14, chosen to be recognisable in the drawing. The table they index
        // has 8 rows, so this graph is only for drawing and must not be computed.
        ggml_v3_set_i32_1d(ids, i, 7 * i);
    }
    ggml_v3_set_name(ids, "ids");
    ggml_v3_tensor * y = ggml_v3_sqr(ctx.get(), w);
    ggml_v3_cgraph * g = ggml_v3_new_graph_custom(ctx.get(), 16, true);
    ggml_v3_build_forward_expand(g, y);
    ggml_v3_build_forward_expand(g, ggml_v3_get_rows(ctx.get(), ggml_v3_reshape_2d(ctx.get(), y, 1, 8), ids));
    // the gradient of y as a node of its own, computed from w's gradient
    ggml_v3_tensor * gy = ggml_v3_sqr(ctx.get(), w->grad);
    // Replaces y's gradient with the new node, so that the dump can find y as the parent of gy and
    // attach gy's edges there.
    y->grad             = gy;
    ggml_v3_build_forward_expand(g, gy);

    testing::internal::CaptureStdout();
    ggml_v3_graph_dump_dot(g, nullptr, path.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ggml_v3_graph_dump_dot: dot -Tpng " + path + " -o " + path +
                                                          ".png && open " + path + ".png\n");
    const std::string dot = read_all(path);
    EXPECT_EQ(dot.rfind("digraph G {\n  newrank = true;\n  rankdir = LR;\n", 0), 0u);
    char buf[160];
    // The dump identifies tensors by their address, so the expected text is built from the
    // pointers of this run.
    snprintf(buf, sizeof(buf), "  \"%p\" [ style = filled; fillcolor = yellow;", (void *) w);
    EXPECT_NE(dot.find(buf), std::string::npos) << dot;
    // The closing quote and the bracket after the address matter: they match the definition of a
    // record and not an edge that merely mentions the address.
    snprintf(buf, sizeof(buf), "  \"%p\" [", (void *) gy);
    EXPECT_EQ(dot.find(buf), std::string::npos) << "a gradient gets no record of its own";
    // gy's source is w's gradient, drawn at w; gy itself is drawn at y
    snprintf(buf, sizeof(buf), "\"%p\":g -> \"%p\":g [ arrowhead = empty; style = dashed; label = \"src 0\"; ]",
             (void *) w, (void *) y);
    EXPECT_EQ(w->grad->op, GGML_V3_OP_NONE);
    EXPECT_NE(dot.find("CONST 0 [3, 1] | (0, 7, 14)"), std::string::npos) << dot;
    EXPECT_NE(dot.find("ids (i32)|"), std::string::npos);
    EXPECT_NE(dot.find(buf), std::string::npos) << dot;
    // The text must end with the closing brace of the graph, which shows that the dump was written
    // to its end.
    EXPECT_EQ(dot.substr(dot.size() - 2), "}\n");
}


// Graphs of the operations an exporter writes, by kind: layout (views with and without offsets,
// reshapes, permutations, transposes, copies), element-wise, reductions and repeats, those
// keeping settings in their parameters, and the in-place forms (whose imported nodes get data of
// their own, so they start from their source's values only when the kernel copies them). Exported, imported, exported again and imported again,
// the second file equals the first byte for byte and the last import computes what the original did.
struct v3_round_trip_case {
    const char * name;
    ggml_v3_tensor * (*build)(ggml_v3_context * ctx);
};

TEST_ROW_NAME(v3_round_trip_case, name)

ggml_v3_tensor * v3_filled(ggml_v3_context * ctx, int64_t ne0, int64_t ne1, int64_t ne2 = 1, float step = 0.37f) {
    // The values are a sine scaled to lie between -2.25 and 1.75, so both signs occur. They depend
    // only on position and step, which makes runs repeatable; another step gives a tensor with
    // different contents.
    ggml_v3_tensor * t = ggml_v3_new_tensor_3d(ctx, GGML_V3_TYPE_F32, ne0, ne1, ne2);
    for (int64_t i = 0; i < ne0 * ne1 * ne2; ++i) {
        ggml_v3_set_f32_1d(t, (int) i, std::sin((float) i * step) * 2.0f - 0.25f);
    }
    return t;
}

const v3_round_trip_case k_v3_round_trips[] = {
    { "layout", [](ggml_v3_context * c) {
          // The 4 x 6 values become 4 x 3 x 2, and the permutation 2, 0, 1 sends axis 0 to place
          // 2, giving 3 x 2 x 4. Each permutation or transpose is followed by a cont, as the next
          // reshape needs dense data.
          ggml_v3_tensor * a = v3_filled(c, 4, 6);
          ggml_v3_tensor * r = ggml_v3_reshape_3d(c, a, 4, 3, 2);
          ggml_v3_tensor * p = ggml_v3_cont(c, ggml_v3_permute(c, r, 2, 0, 1, 3));
          ggml_v3_tensor * t = ggml_v3_cont(c, ggml_v3_transpose(c, ggml_v3_reshape_2d(c, p, 6, 4)));
          // Takes columns 1 to 3 of rows 0, 2 and 4 of a: the offset is one float and the row
          // stride is two rows. The view ends at byte 4 + 2 * 32 + 12 = 80 of a's 96.
          ggml_v3_tensor * v = ggml_v3_view_2d(c, a, 3, 3, 2 * a->nb[1], a->nb[0]);
          ggml_v3_tensor * dst = ggml_v3_new_tensor_2d(c, GGML_V3_TYPE_F32, 3, 3);
          ggml_v3_set_zero(dst);
          ggml_v3_tensor * cp = ggml_v3_cpy(c, v, dst);
          // A case returns a single output and the graph is expanded from it alone, so both
          // branches have to meet here to be recorded.
          return ggml_v3_add(c, ggml_v3_sum(c, ggml_v3_mul(c, t, t)), ggml_v3_sum(c, ggml_v3_dup(c, cp)));
      } },
    { "element_wise", [](ggml_v3_context * c) {
          ggml_v3_tensor * a = v3_filled(c, 8, 3);
          ggml_v3_tensor * b = v3_filled(c, 8, 3, 1, 0.11f);
          // A single filled element is sin(0) * 2 - 0.25 = -0.25, so despite the name each add1
          // with it shifts by -0.25.
          ggml_v3_tensor * one = v3_filled(c, 1, 1);
          ggml_v3_tensor * x = ggml_v3_div(c, ggml_v3_sub(c, ggml_v3_add1(c, a, one), b),
                                           ggml_v3_add1(c, ggml_v3_sqr(c, b), one));
          x = ggml_v3_add(c, ggml_v3_log(c, ggml_v3_add1(c, ggml_v3_abs(c, x), one)), ggml_v3_sqrt(c, ggml_v3_abs(c, a)));
          x = ggml_v3_gelu(c, ggml_v3_silu(c, ggml_v3_relu(c, ggml_v3_neg(c, x))));
          // The false asks leaky_relu for a result of its own. The in-place case further down
          // passes true for the same argument.
          return ggml_v3_clamp(c, ggml_v3_leaky_relu(c, ggml_v3_scale(c, x, 0.75f), 0.1f, false), -1.0f, 1.0f);
      } },
    { "reductions_and_repeats", [](ggml_v3_context * c) {
          ggml_v3_tensor * a = v3_filled(c, 6, 4);
          ggml_v3_tensor * rows = ggml_v3_sum_rows(c, a);
          ggml_v3_tensor * rep  = ggml_v3_repeat(c, rows, a);
          ggml_v3_tensor * cat  = ggml_v3_concat(c, ggml_v3_reshape_3d(c, a, 6, 4, 1), ggml_v3_reshape_3d(c, rep, 6, 4, 1));
          ggml_v3_tensor * arg  = ggml_v3_argmax(c, a);
          ggml_v3_tensor * srt  = ggml_v3_argsort(c, a, GGML_V3_SORT_DESC);
          // The arg-max and the sort give column positions 0 to 5. Transposing a gives a table
          // with 6 rows, so these computed indices can't leave it. The import checks this, and
          // would refuse rows picked from a itself, which has only 4.
          ggml_v3_tensor * cols = ggml_v3_cont(c, ggml_v3_transpose(c, a)); // one row per column of a
          ggml_v3_tensor * m    = ggml_v3_add(c, ggml_v3_mean(c, cat), ggml_v3_sum(c, ggml_v3_get_rows(c, cols, arg)));
          return ggml_v3_add1(c, m, ggml_v3_sum(c, ggml_v3_get_rows(c, cols, ggml_v3_view_1d(c, srt, 2, 0))));
      } },
    { "parameters", [](ggml_v3_context * c) {
          // Covers operations that keep numbers in their parameter words: epsilons, rotation
          // settings, mask offsets, strides and scale factors. A word lost on the way through the
          // file would change the computed result.
          ggml_v3_tensor * a   = v3_filled(c, 8, 3, 2);
          ggml_v3_tensor * pos = ggml_v3_new_tensor_1d(c, GGML_V3_TYPE_I32, 3);
          for (int i = 0; i < 3; ++i) {
              ggml_v3_set_i32_1d(pos, i, 2 * i + 1);
          }
          ggml_v3_tensor * n    = ggml_v3_rms_norm(c, ggml_v3_norm(c, a, 1e-3f), 1e-5f);
          // The permutation turns 8 x 3 x 2 into 8 x 2 x 3, so that the third extent matches the
          // three positions the rotation gets.
          ggml_v3_tensor * rope = ggml_v3_rope(c, ggml_v3_permute(c, n, 0, 2, 1, 3), pos, 8, 0, 16);
          ggml_v3_tensor * w    = v3_filled(c, 8, 8, 1, 0.05f);
          ggml_v3_tensor * kq   = ggml_v3_mul_mat(c, w, ggml_v3_reshape_2d(c, ggml_v3_cont(c, rope), 8, 6));
          ggml_v3_tensor * sm   = ggml_v3_soft_max(c, ggml_v3_diag_mask_inf(c, kq, 1));
          // Adds a masked 2 x 2 corner of sm back into sm at byte 16, which is columns 4 and 5 of
          // rows 0 and 1.
          ggml_v3_tensor * acc  = ggml_v3_acc(c, sm, ggml_v3_diag_mask_zero(c, ggml_v3_cont(c, ggml_v3_view_2d(c, sm, 2, 2, sm->nb[1], 0)), 0),
                                              sm->nb[1], sm->nb[2], sm->nb[3], 4 * sizeof(float));
          return ggml_v3_pad(c, ggml_v3_upscale(c, ggml_v3_reshape_3d(c, acc, 8, 6, 1), 2), 1, 0, 0, 0);
      } },
    { "convolutions_pools_and_windows", [](ggml_v3_context * c) {
          ggml_v3_tensor * k16 = ggml_v3_new_tensor_3d(c, GGML_V3_TYPE_F16, 3, 2, 4); // [k, c_in, c_out]
          // The kernel is in half precision and is filled by hand, as v3_filled makes floats only.
          // The values repeat -0.2, -0.1, 0, 0.1, 0.2.
          for (int64_t i = 0; i < ggml_v3_nelements(k16); ++i) {
              ((ggml_v3_fp16_t *) k16->data)[i] = ggml_v3_fp32_to_fp16(0.1f * (float) (i % 5) - 0.2f);
          }
          ggml_v3_tensor * x   = v3_filled(c, 10, 2);                                  // [length, c_in]
          // Stride 1 with padding 1 keeps the length for a kernel of 3: 10 + 2 - 3 + 1 = 10. The 4
          // output channels then match the last extent of the transposed convolution's kernel on
          // the next line.
          ggml_v3_tensor * y   = ggml_v3_conv_1d(c, k16, x, 1, 1, 1);                    // [10, 4]
          ggml_v3_tensor * up  = ggml_v3_conv_transpose_1d(c, v3_filled(c, 3, 2, 4, 0.3f), y, 1, 0, 1);
          ggml_v3_tensor * p1  = ggml_v3_pool_1d(c, up, GGML_V3_OP_POOL_AVG, 2, 2, 0);
          ggml_v3_tensor * img = v3_filled(c, 8, 8, 4, 0.13f);
          ggml_v3_tensor * p2  = ggml_v3_pool_2d(c, ggml_v3_group_norm(c, img, 2), GGML_V3_OP_POOL_MAX, 2, 2, 2, 2, 0, 0);
          // The permutation 1, 2, 0 brings the 4 channels of the 8 x 8 x 4 image to the front,
          // giving 4 x 8 x 8. Windows of 4 divide the sides of 8 evenly, and joining them again
          // restores the layout.
          ggml_v3_tensor * win = ggml_v3_win_unpart(c, ggml_v3_win_part(c, ggml_v3_cont(c, ggml_v3_permute(c, img, 1, 2, 0, 3)), 4), 8, 8, 4);
          ggml_v3_tensor * op  = ggml_v3_out_prod(c, v3_filled(c, 4, 3), v3_filled(c, 5, 3, 1, 0.7f));
          ggml_v3_tensor * al  = ggml_v3_alibi(c, v3_filled(c, 4, 4, 2, 0.9f), 0, 2, 8.0f);
          ggml_v3_tensor * sum = ggml_v3_add1(c, ggml_v3_sum(c, p1), ggml_v3_sum(c, p2));
          sum = ggml_v3_add1(c, sum, ggml_v3_sum(c, win));
          sum = ggml_v3_add1(c, sum, ggml_v3_sum(c, op));
          // Sets three values of the outer product into the biased scores from byte 8 on, that is
          // elements 2 to 4. The sums before this chain the other branches into the one output.
          return ggml_v3_add1(c, sum, ggml_v3_sum(c, ggml_v3_set_1d(c, al, ggml_v3_view_1d(c, op, 3, 0), 8)));
      } },
    { "acc_in_place", [](ggml_v3_context * c) {
          ggml_v3_tensor * a = v3_filled(c, 8, 4);
          // The 3 x 2 values are added at byte 8 with a's own strides, so they land in columns 2
          // to 4 of rows 0 and 1.
          return ggml_v3_acc_inplace(c, a, v3_filled(c, 3, 2, 1, 0.7f), a->nb[1], a->nb[2], a->nb[3], 2 * sizeof(float));
      } },
    { "set_1d_in_place", [](ggml_v3_context * c) {
          // Nine floats into rows of 8 is row 1, column 1, so the five values fill columns 1 to 5
          // of that row.
          return ggml_v3_set_1d_inplace(c, v3_filled(c, 8, 4), v3_filled(c, 5, 1, 1, 0.7f), 9 * sizeof(float));
      } },
    { "set_2d_in_place", [](ggml_v3_context * c) {
          ggml_v3_tensor * a = v3_filled(c, 8, 4);
          return ggml_v3_set_2d_inplace(c, a, v3_filled(c, 3, 2, 1, 0.7f), a->nb[1], 4 * sizeof(float));
      } },
    { "add_rel_pos_in_place", [](ggml_v3_context * c) {
          // The extents have to fit the 4 x 6 x 5 scores they are added to: 2 * 2 = 4 keys, 2 * 3
          // = 6 queries and 5 in the last dimension.
          ggml_v3_tensor * pw = ggml_v3_new_tensor_4d(c, GGML_V3_TYPE_F32, 2, 2, 3, 5);
          ggml_v3_tensor * ph = ggml_v3_new_tensor_4d(c, GGML_V3_TYPE_F32, 2, 2, 3, 5);
          for (int64_t i = 0; i < ggml_v3_nelements(pw); ++i) {
              ggml_v3_set_f32_1d(pw, (int) i, 0.25f * (float) (i % 7));
              ggml_v3_set_f32_1d(ph, (int) i, -0.5f * (float) (i % 3));
          }
          return ggml_v3_add_rel_pos_inplace(c, v3_filled(c, 4, 6, 5), pw, ph);
      } },
    { "element_wise_in_place", [](ggml_v3_context * c) {
          ggml_v3_tensor * b   = v3_filled(c, 8, 3, 1, 0.11f);
          ggml_v3_tensor * one = v3_filled(c, 1, 1);
          // Each step writes into the data of the one before it, and x is reassigned so that the
          // next step reads that result. Using an older handle afterwards would read overwritten
          // values.
          ggml_v3_tensor * x   = ggml_v3_add_inplace(c, v3_filled(c, 8, 3), b);
          x = ggml_v3_div_inplace(c, ggml_v3_mul_inplace(c, ggml_v3_sub_inplace(c, x, b), b), ggml_v3_add1(c, ggml_v3_sqr(c, b), one));
          x = ggml_v3_log_inplace(c, ggml_v3_add1_inplace(c, ggml_v3_sqrt_inplace(c, ggml_v3_abs_inplace(c, x)), one));
          x = ggml_v3_gelu_inplace(c, ggml_v3_neg_inplace(c, ggml_v3_sqr_inplace(c, x)));
          return ggml_v3_leaky_relu(c, ggml_v3_scale_inplace(c, ggml_v3_dup_inplace(c, x), 0.75f), 0.1f, true);
      } },
    { "masks_soft_max_and_rope_in_place", [](ggml_v3_context * c) {
          ggml_v3_tensor * pos = ggml_v3_new_tensor_1d(c, GGML_V3_TYPE_I32, 3);
          for (int i = 0; i < 3; ++i) {
              ggml_v3_set_i32_1d(pos, i, 2 * i + 1);
          }
          ggml_v3_tensor * r = ggml_v3_rope_inplace(c, v3_filled(c, 8, 2, 3), pos, 8, 0, 16);
          // The rotated 8 x 2 x 3 values are reshaped to 6 x 8, 48 elements in both shapes, so
          // that masks and soft-max work on a single plane without a copy.
          ggml_v3_tensor * s = ggml_v3_soft_max_inplace(c, ggml_v3_diag_mask_inf_inplace(c, ggml_v3_reshape_2d(c, r, 6, 8), 1));
          return ggml_v3_rms_norm_inplace(c, ggml_v3_norm_inplace(c, ggml_v3_diag_mask_zero_inplace(c, s, 2), 1e-3f), 1e-5f);
      } },
};

class V3GraphFileRoundTrip : public V3GraphFile, public testing::WithParamInterface<v3_round_trip_case> {};

TEST_P(V3GraphFileRoundTrip, ASecondExportIsTheFirstAndImportsAgain) {
    ggml_v3_cgraph * g = ggml_v3_new_graph(ctx.get());
    ggml_v3_build_forward_expand(g, GetParam().build(ctx.get()));
    export_file(g);
    const std::string first = read_all(path);

    // This graph lives in the fixture's import contexts. It must be exported before the next
    // import_file call, which frees it, and it isn't used after that.
    ggml_v3_cgraph * once = import_file();
    ASSERT_NE(once, nullptr) << import_log;
    export_file(once);
    EXPECT_EQ(read_all(path), first) << "the imported graph exports as the original did";
    ggml_v3_cgraph * twice = import_file();
    ASSERT_NE(twice, nullptr) << import_log;
    ASSERT_EQ(twice->n_nodes, g->n_nodes);
    for (int i = 0; i < g->n_nodes; ++i) {
        EXPECT_EQ(twice->nodes[i]->op, g->nodes[i]->op) << "node " << i;
    }

    // Neither graph is computed before the exports are done. In-place operations write into their
    // source, which can be a leaf whose values the file stores, so computing the original first
    // would change the exported bytes.
    ASSERT_EQ(compute_graph(g), GGML_V3_EXIT_SUCCESS);
    ASSERT_EQ(compute_graph(twice), GGML_V3_EXIT_SUCCESS);
    // The graph was expanded from one output, so its last node is that output, and the same index
    // finds it in the import.
    const ggml_v3_tensor * want = g->nodes[g->n_nodes - 1];
    const ggml_v3_tensor * got  = twice->nodes[g->n_nodes - 1];
    ASSERT_EQ(ggml_v3_nbytes(got), ggml_v3_nbytes(want));
    // Comparing bytes is stricter than comparing numbers: zero and negative zero differ, while a
    // NaN equals another with the same bits. Any change in a parameter or a source along the way
    // should surface here.
    EXPECT_EQ(memcmp(got->data, want->data, ggml_v3_nbytes(want)), 0) << "the same kernels on the same values";
}

INSTANTIATE_TEST_SUITE_P(Graphs, V3GraphFileRoundTrip, testing::ValuesIn(k_v3_round_trips), test_names::param_name);

// Files whose nodes break their operations' rules, each made by exporting a graph the constructors
// built and editing one node record: a kernel would read or write outside a tensor (a rotation of
// negative width runs before its row), divide by zero or call an address from the file, so the
// import refuses the node instead.
struct v3_node_rule_case {
    const char * name;
    // builds the graph's output; the node to edit is named "target"
    ggml_v3_tensor * (*build)(ggml_v3_context * ctx);
    // Gets the start of the target's 240-byte record in the file bytes, and the original graph so
    // that it can look up source indices by name.
    void (*edit)(char * record, const ggml_v3_cgraph * g);
    // False is also used for graphs the constructors do build but the import refuses as they are.
    // Their edit functions are empty, and the test skips the check that the unedited file imports.
    bool imports_as_built = true; // a mapped node is refused before any edit
};

TEST_ROW_NAME(v3_node_rule_case, name)

// Offsets inside a record.
const size_t k_rec_type = 0, k_rec_ne = 8, k_rec_params = 136, k_rec_src = 200;

// Parameter words are 4 bytes each and start at byte 136 of the record. There is room for 16 of
// them before the source indices at byte 200, so word must stay below 16.
void set_param_i32(char * record, int word, int32_t v) {
    memcpy(record + k_rec_params + 4 * word, &v, sizeof(v));
}

void set_param_f32(char * record, int word, float v) {
    memcpy(record + k_rec_params + 4 * word, &v, sizeof(v));
}

// Points a source slot of the record at the graph's tensor of that name (leafs first, as exported).
void set_src(char * record, int slot, const ggml_v3_cgraph * g, const char * name) {
    // With 3 leafs, the leaf at position 2 has index 2 and the second node has index 3 + 1 = 4.
    // The first match wins and ends both loops, since they run only while idx is negative.
    int32_t idx = -1;
    for (int i = 0; i < g->n_leafs && idx < 0; ++i) {
        idx = strcmp(g->leafs[i]->name, name) == 0 ? i : -1;
    }
    for (int i = 0; i < g->n_nodes && idx < 0; ++i) {
        idx = strcmp(g->nodes[i]->name, name) == 0 ? g->n_leafs + i : -1;
    }
    // An unknown name would otherwise write -1, which stands for an absent source and would be a
    // different edit. The assertion leaves only this helper, but it marks the test as failed.
    ASSERT_GE(idx, 0) << name;
    memcpy(record + k_rec_src + 4 * slot, &idx, sizeof(idx));
}

ggml_v3_tensor * named(ggml_v3_tensor * t, const char * name) {
    ggml_v3_set_name(t, name);
    return t;
}

ggml_v3_tensor * leaf(ggml_v3_context * c, ggml_v3_type type, int64_t ne0, int64_t ne1, const char * name) {
    ggml_v3_tensor * t = ggml_v3_new_tensor_2d(c, type, ne0, ne1);
    // Zeroed for two reasons: the file stores the leaf's bytes, which would otherwise be
    // undefined, and leafs used as indices then point at row or expert 0, which is valid.
    memset(t->data, 0, ggml_v3_nbytes(t));
    return named(t, name);
}

// The target's output, with a leaf "other" of another shape or type in the graph for the edits that
// move a source to it.
ggml_v3_tensor * with_other(ggml_v3_context * c, ggml_v3_tensor * target, int64_t ne0, int64_t ne1,
                            ggml_v3_type type = GGML_V3_TYPE_F32) {
    // The import can only be pointed at tensors that are in the file. Summing the other leaf into
    // the output makes it part of the graph without connecting it to the target, so the unedited
    // file is still valid.
    ggml_v3_tensor * other = leaf(c, type, ne0, ne1, "other");
    return ggml_v3_add1(c, ggml_v3_sum(c, named(target, "target")), ggml_v3_sum(c, other));
}

ggml_v3_tensor * rope_graph(ggml_v3_context * c) {
    // Two positions match the last extent of x. No second leaf is needed here, because the cases
    // that use this graph change parameters and no source.
    ggml_v3_tensor * pos = leaf(c, GGML_V3_TYPE_I32, 2, 1, "pos");
    ggml_v3_tensor * x   = ggml_v3_new_tensor_3d(c, GGML_V3_TYPE_F32, 8, 3, 2);
    ggml_v3_set_zero(x);
    return named(ggml_v3_rope(c, x, pos, 8, 0, 16), "target");
}

ggml_v3_tensor * add_graph(ggml_v3_context * c) {
    // The addend is one row of 4 repeated over the target's 2 rows. The other leaf is 3 wide, and
    // 3 does not divide 4, so it can't be repeated to fit.
    return with_other(c, ggml_v3_add(c, leaf(c, GGML_V3_TYPE_F32, 4, 2, "a"), leaf(c, GGML_V3_TYPE_F32, 4, 1, "b")), 3, 1);
}

ggml_v3_tensor * pool_2d_graph(ggml_v3_context * c) {
    return with_other(c, ggml_v3_pool_2d(c, leaf(c, GGML_V3_TYPE_F32, 4, 4, "a"), GGML_V3_OP_POOL_AVG, 2, 2, 2, 2, 0, 0), 1, 1);
}

// 3 x 2 values added into an 8 x 4 target at byte 4 of each of its rows.
ggml_v3_tensor * acc_graph(ggml_v3_context * c) {
    ggml_v3_tensor * a = leaf(c, GGML_V3_TYPE_F32, 8, 4, "a");
    return with_other(c, ggml_v3_acc(c, a, leaf(c, GGML_V3_TYPE_F32, 3, 2, "b"), a->nb[1], a->nb[2], a->nb[3], 4), 1, 1);
}

// 4 x 2 values set into an 8 x 4 target at byte 8 of each of its rows.
ggml_v3_tensor * set_graph(ggml_v3_context * c) {
    ggml_v3_tensor * a = leaf(c, GGML_V3_TYPE_F32, 8, 4, "a");
    return with_other(c, ggml_v3_set_2d(c, a, leaf(c, GGML_V3_TYPE_F32, 4, 2, "b"), a->nb[1], 8), 1, 1);
}

void src0_to_other(char * r, const ggml_v3_cgraph * g) {
    set_src(r, 0, g, "other");
}

void set_type(char * record, ggml_v3_type type) {
    const uint32_t t = type;
    memcpy(record + k_rec_type, &t, sizeof(t));
}

// The target's output with a half-precision "other" of 4 x 2 values.
ggml_v3_tensor * with_half_other(ggml_v3_context * c, ggml_v3_tensor * target) {
    return with_other(c, target, 4, 2, GGML_V3_TYPE_F16);
}

// A binary operation of two 4 x 2 single-precision leaves, with a half-precision "other" of their shape.
ggml_v3_tensor * binary_with_half_other(ggml_v3_context * c,
                                        ggml_v3_tensor * (*op)(ggml_v3_context *, ggml_v3_tensor *, ggml_v3_tensor *)) {
    // Extents agree with the original operand, so once a source is moved to the other leaf, its
    // type and the strides that go with it are the only things wrong.
    return with_half_other(c, op(c, leaf(c, GGML_V3_TYPE_F32, 4, 2, "a"), leaf(c, GGML_V3_TYPE_F32, 4, 2, "b")));
}

// The target and its first source both in half precision, which the single-precision kernels lack.
void to_half_other(char * r, const ggml_v3_cgraph * g) {
    // Both types are changed so that the result and its first source still agree. A check that
    // merely compares the two would pass; the refusal has to come from what the kernel supports.
    set_type(r, GGML_V3_TYPE_F16);
    src0_to_other(r, g);
}

ggml_v3_tensor * zero_3d(ggml_v3_context * c, int64_t ne0, int64_t ne1, int64_t ne2) {
    ggml_v3_tensor * t = ggml_v3_new_tensor_3d(c, GGML_V3_TYPE_F32, ne0, ne1, ne2);
    ggml_v3_set_zero(t);
    return t;
}

void src1_to_other(char * r, const ggml_v3_cgraph * g) {
    set_src(r, 1, g, "other");
}

// Each row breaks one rule and keeps the rest of the node valid, so a refusal points to that rule.
// New rows should do the same, or the import may refuse for another reason and the rule goes
// untested.
const v3_node_rule_case k_v3_node_rules[] = {
    { "rope_of_negative_width",
      rope_graph,
      [](char * r, const ggml_v3_cgraph *) { set_param_i32(r, 1, -2); } },
    { "rope_wider_than_its_row",
      rope_graph,
      [](char * r, const ggml_v3_cgraph *) { set_param_i32(r, 1, 10); } },
    { "mul_mat_of_other_widths",
      [](ggml_v3_context * c) {
          // The product needs both operands to have the same first extent. The weights are 4 wide
          // and the replacement is 5 wide, with the same 2 rows as x.
          return with_other(c, ggml_v3_mul_mat(c, leaf(c, GGML_V3_TYPE_F32, 4, 3, "w"), leaf(c, GGML_V3_TYPE_F32, 4, 2, "x")),
                            5, 2);
      },
      src1_to_other },
    { "add_that_does_not_repeat",
      add_graph,
      src1_to_other },
    { "add_missing_its_addend",
      add_graph,
      [](char * r, const ggml_v3_cgraph *) {
          // -1 marks an empty source slot. It is a legal value in a record, but an addition needs
          // both of its operands.
          const int32_t none = -1;
          memcpy(r + k_rec_src + 4, &none, sizeof(none));
      } },
    { "get_rows_with_float_indices",
      [](ggml_v3_context * c) {
          // The replacement has the same 2 x 1 shape as the ids and 4-byte elements too, so only
          // its type gives it away.
          return with_other(c, ggml_v3_get_rows(c, leaf(c, GGML_V3_TYPE_F32, 4, 3, "table"), leaf(c, GGML_V3_TYPE_I32, 2, 1, "ids")),
                            2, 1);
      },
      src1_to_other },
    { "get_rows_of_more_blocks_than_the_table",
      [](ggml_v3_context * c) {
          // The ids have two planes and the table has one, so the second plane of ids has no rows
          // to pick from. The constructor accepts this, which is why the graph needs no edit.
          ggml_v3_tensor * ids = ggml_v3_new_tensor_3d(c, GGML_V3_TYPE_I32, 2, 1, 2);
          memset(ids->data, 0, ggml_v3_nbytes(ids));
          return with_other(c, ggml_v3_get_rows(c, leaf(c, GGML_V3_TYPE_F32, 4, 3, "table"), ids), 1, 1);
      },
      [](char *, const ggml_v3_cgraph *) {}, false },
    { "copy_of_another_count",
      [](ggml_v3_context * c) {
          // The source and destination have different shapes but 8 values each, which is allowed.
          // The replacement has 4 * 3 = 12.
          return with_other(c, ggml_v3_cpy(c, leaf(c, GGML_V3_TYPE_F32, 4, 2, "a"), leaf(c, GGML_V3_TYPE_F32, 8, 1, "b")),
                            4, 3);
      },
      src0_to_other },
    { "acc_at_a_negative_offset",
      acc_graph,
      [](char * r, const ggml_v3_cgraph *) { set_param_i32(r, 3, -8); } },
    { "set_with_a_negative_row_stride",
      set_graph,
      [](char * r, const ggml_v3_cgraph *) { set_param_i32(r, 0, -32); } },
    { "set_past_the_end_of_its_target",
      set_graph,
      [](char * r, const ggml_v3_cgraph *) { set_param_i32(r, 3, 100); } },
    { "get_rows_back_of_fewer_rows_than_indices",
      [](ggml_v3_context * c) {
          // There are two ids, so two rows of gradients are read. The replacement has the right
          // width but a single row.
          ggml_v3_tensor * grad = leaf(c, GGML_V3_TYPE_F32, 4, 2, "grad");
          return with_other(c, ggml_v3_get_rows_back(c, grad, leaf(c, GGML_V3_TYPE_I32, 2, 1, "ids"), leaf(c, GGML_V3_TYPE_F32, 4, 3, "c")),
                            4, 1);
      },
      src0_to_other },
    { "soft_max_mask_of_another_width",
      [](ggml_v3_context * c) {
          return with_other(c, ggml_v3_soft_max_ext(c, leaf(c, GGML_V3_TYPE_F32, 4, 2, "a"), leaf(c, GGML_V3_TYPE_F32, 4, 2, "m"), 1.0f),
                            2, 2);
      },
      src1_to_other },
    { "norm_of_negative_epsilon",
      [](ggml_v3_context * c) { return with_other(c, ggml_v3_norm(c, leaf(c, GGML_V3_TYPE_F32, 4, 2, "a"), 1e-5f), 1, 1); },
      [](char * r, const ggml_v3_cgraph *) { set_param_f32(r, 0, -1.0f); } },
    { "rms_norm_of_zero_epsilon",
      [](ggml_v3_context * c) { return with_other(c, ggml_v3_rms_norm(c, leaf(c, GGML_V3_TYPE_F32, 4, 2, "a"), 1e-5f), 1, 1); },
      [](char * r, const ggml_v3_cgraph *) { set_param_f32(r, 0, 0.0f); } },
    { "group_norm_of_no_groups",
      [](ggml_v3_context * c) { return with_other(c, ggml_v3_group_norm(c, leaf(c, GGML_V3_TYPE_F32, 4, 2, "a"), 1), 1, 1); },
      [](char * r, const ggml_v3_cgraph *) { set_param_i32(r, 0, 0); } },
    { "pool_1d_windows_that_overlap",
      [](ggml_v3_context * c) {
          // The window and the stride are both 2 as built. The edit widens the window to 5 while
          // the stride stays at 2.
          return with_other(c, ggml_v3_pool_1d(c, leaf(c, GGML_V3_TYPE_F32, 8, 2, "a"), GGML_V3_OP_POOL_MAX, 2, 2, 0), 1, 1);
      },
      [](char * r, const ggml_v3_cgraph *) { set_param_i32(r, 1, 5); } },
    { "pool_2d_of_zero_stride",
      pool_2d_graph,
      [](char * r, const ggml_v3_cgraph *) { set_param_i32(r, 3, 0); } },
    { "pool_of_an_unknown_kind",
      pool_2d_graph,
      [](char * r, const ggml_v3_cgraph *) { set_param_i32(r, 0, GGML_V3_OP_POOL_COUNT); } },
    { "im2col_of_zero_dilation",
      [](ggml_v3_context * c) {
          // The parameters are stored in the order of the arguments after the two tensors, so word
          // 4 is the first dilation, the 1 in this call.
          ggml_v3_tensor * k = leaf(c, GGML_V3_TYPE_F16, 3, 2, "k");
          return with_other(c, ggml_v3_im2col(c, k, leaf(c, GGML_V3_TYPE_F32, 8, 2, "x"), 1, 0, 0, 0, 1, 0, false), 1, 1);
      },
      [](char * r, const ggml_v3_cgraph *) { set_param_i32(r, 4, 0); } },
    { "conv_transpose_1d_with_padding",
      [](ggml_v3_context * c) {
          ggml_v3_tensor * k = ggml_v3_new_tensor_3d(c, GGML_V3_TYPE_F32, 3, 2, 4);
          ggml_v3_set_zero(k);
          return with_other(c, ggml_v3_conv_transpose_1d(c, k, leaf(c, GGML_V3_TYPE_F32, 5, 4, "x"), 1, 0, 1), 1, 1);
      },
      [](char * r, const ggml_v3_cgraph *) { set_param_i32(r, 1, 1); } },
    { "concat_of_other_rows",
      [](ggml_v3_context * c) {
          return with_other(c, ggml_v3_concat(c, leaf(c, GGML_V3_TYPE_F32, 4, 2, "a"), leaf(c, GGML_V3_TYPE_F32, 4, 2, "b")), 4, 3);
      },
      src1_to_other },
    { "permute_with_a_repeated_axis",
      [](ggml_v3_context * c) {
          // As built the axes are 1, 0, 2, 3. The edit makes the first two both 1, so two source
          // dimensions would claim one place and another would get none.
          ggml_v3_tensor * p = named(ggml_v3_permute(c, leaf(c, GGML_V3_TYPE_F32, 4, 4, "a"), 1, 0, 2, 3), "target");
          return ggml_v3_sum(c, ggml_v3_cont(c, p));
      },
      [](char * r, const ggml_v3_cgraph *) { set_param_i32(r, 1, 1); } },
    { "square_of_another_type",
      [](ggml_v3_context * c) { return with_other(c, ggml_v3_sqr(c, leaf(c, GGML_V3_TYPE_F32, 4, 2, "a")), 1, 1); },
      [](char * r, const ggml_v3_cgraph *) {
          // An integer is as wide as a float, so sizes and strides remain consistent and only the
          // type rule can refuse the node.
          const uint32_t type = GGML_V3_TYPE_I32;
          memcpy(r + k_rec_type, &type, sizeof(type));
      } },
    { "sum_of_more_than_one_value",
      [](ggml_v3_context * c) {
          ggml_v3_tensor * s = named(ggml_v3_sum(c, leaf(c, GGML_V3_TYPE_F32, 4, 2, "a")), "target");
          return ggml_v3_add(c, leaf(c, GGML_V3_TYPE_F32, 2, 1, "b"), ggml_v3_repeat(c, s, leaf(c, GGML_V3_TYPE_F32, 2, 1, "c")));
      },
      [](char * r, const ggml_v3_cgraph *) {
          // two values where the arena had room for one node of one value padded to 16 bytes
          const uint64_t ne0 = 2;
          // Two floats are 8 bytes and still fit the 16 the sum was given, so the arena size can't
          // catch this. The rule that a sum has one value must.
          memcpy(r + k_rec_ne, &ne0, sizeof(ne0));
      } },
    { "upscale_by_zero",
      [](ggml_v3_context * c) { return with_other(c, ggml_v3_upscale(c, leaf(c, GGML_V3_TYPE_F32, 2, 2, "a"), 2), 1, 1); },
      [](char * r, const ggml_v3_cgraph *) { set_param_i32(r, 0, 0); } },
    { "diag_mask_of_negative_past",
      [](ggml_v3_context * c) { return with_other(c, ggml_v3_diag_mask_inf(c, leaf(c, GGML_V3_TYPE_F32, 4, 4, "a"), 1), 1, 1); },
      [](char * r, const ggml_v3_cgraph *) { set_param_i32(r, 0, -3); } },
    { "argsort_of_an_unknown_order",
      [](ggml_v3_context * c) {
          // Sorting rows of 4 gives positions 0 to 3, and the table has 4 rows, so the unedited
          // graph passes the check on computed indices.
          ggml_v3_tensor * s = named(ggml_v3_argsort(c, leaf(c, GGML_V3_TYPE_F32, 4, 2, "a"), GGML_V3_SORT_ASC), "target");
          return ggml_v3_get_rows(c, leaf(c, GGML_V3_TYPE_F32, 3, 4, "t"), ggml_v3_view_1d(c, s, 2, 0));
      },
      [](char * r, const ggml_v3_cgraph *) { set_param_i32(r, 0, 7); } },
    { "alibi_of_other_heads",
      [](ggml_v3_context * c) {
          // The scores have two planes for two heads. The edit sets the head count in word 1 to 5,
          // which no longer matches.
          ggml_v3_tensor * a = ggml_v3_new_tensor_3d(c, GGML_V3_TYPE_F32, 4, 4, 2);
          ggml_v3_set_zero(a);
          return with_other(c, ggml_v3_alibi(c, a, 0, 2, 8.0f), 1, 1);
      },
      [](char * r, const ggml_v3_cgraph *) { set_param_i32(r, 1, 5); } },
    { "win_unpart_of_smaller_windows",
      [](ggml_v3_context * c) {
          // Splitting 8 x 8 into windows of 4 gives four windows. The edit makes the joining step
          // expect windows of 8, larger than the ones its source holds.
          ggml_v3_tensor * a = ggml_v3_new_tensor_3d(c, GGML_V3_TYPE_F32, 2, 8, 8);
          ggml_v3_set_zero(a);
          return with_other(c, ggml_v3_win_unpart(c, ggml_v3_win_part(c, a, 4), 8, 8, 4), 1, 1);
      },
      [](char * r, const ggml_v3_cgraph *) { set_param_i32(r, 0, 8); } },
    // what the kernels have no path for: the constructors never make these, a file can
    { "sub_of_half_precision",
      [](ggml_v3_context * c) {
          return with_half_other(c, ggml_v3_sub(c, leaf(c, GGML_V3_TYPE_F32, 4, 2, "a"), leaf(c, GGML_V3_TYPE_F32, 4, 2, "b")));
      },
      to_half_other },
    { "norm_of_half_precision",
      [](ggml_v3_context * c) { return with_half_other(c, ggml_v3_norm(c, leaf(c, GGML_V3_TYPE_F32, 4, 2, "a"), 1e-5f)); },
      to_half_other },
    { "pad_of_half_precision",
      [](ggml_v3_context * c) { return with_half_other(c, ggml_v3_pad(c, leaf(c, GGML_V3_TYPE_F32, 4, 2, "a"), 2, 1, 0, 0)); },
      to_half_other },
    { "mul_by_half_precision",
      [](ggml_v3_context * c) {
          return with_half_other(c, ggml_v3_mul(c, leaf(c, GGML_V3_TYPE_F32, 4, 2, "a"), leaf(c, GGML_V3_TYPE_F32, 4, 2, "b")));
      },
      src1_to_other },
    { "im2col_of_a_single_precision_kernel",
      [](ggml_v3_context * c) {
          ggml_v3_tensor * k = leaf(c, GGML_V3_TYPE_F16, 3, 2, "k");
          return with_other(c, ggml_v3_im2col(c, k, leaf(c, GGML_V3_TYPE_F32, 8, 2, "x"), 1, 0, 0, 0, 1, 0, false), 3, 2);
      },
      src0_to_other },
    { "mul_mat_id_of_experts_of_two_types",
      [](ggml_v3_context * c) {
          ggml_v3_tensor * a = leaf(c, GGML_V3_TYPE_F32, 8, 4, "a");
          ggml_v3_tensor * b = leaf(c, GGML_V3_TYPE_F32, 8, 4, "b");
          ggml_v3_tensor * const experts[] = { a, b };
          return with_other(c, ggml_v3_mul_mat_id(c, experts, 2, leaf(c, GGML_V3_TYPE_I32, 2, 4, "ids"), 1, b), 8, 4,
                            GGML_V3_TYPE_F16);
      },
      [](char * r, const ggml_v3_cgraph * g) { set_src(r, 3, g, "other"); } },
    { "flash_attn_of_integer_keys",
      [](ggml_v3_context * c) {
          ggml_v3_tensor * q  = leaf(c, GGML_V3_TYPE_F32, 8, 4, "q");
          ggml_v3_tensor * fa = named(ggml_v3_flash_attn(c, q, leaf(c, GGML_V3_TYPE_F32, 8, 6, "k"),
                                                         leaf(c, GGML_V3_TYPE_F32, 6, 8, "v"), false),
                                      "target");
          // integer keys of the same shape, in the graph as row indices
          ggml_v3_tensor * table = zero_3d(c, 4, 1, 6);
          // The integer leaf has to be in the graph to be a possible source, and using it as row
          // indices achieves that. Its 6 rows match the table's 6 planes, and its zeros pick row 0
          // of each.
          ggml_v3_tensor * rows  = ggml_v3_get_rows(c, table, leaf(c, GGML_V3_TYPE_I32, 8, 6, "other"));
          return ggml_v3_add1(c, ggml_v3_sum(c, fa), ggml_v3_sum(c, rows));
      },
      src1_to_other },
    // sources read as floats (or halves) whatever their type: a narrower type is read past its bytes
    { "sub_of_a_half_precision_subtrahend", [](ggml_v3_context * c) { return binary_with_half_other(c, ggml_v3_sub); }, src1_to_other },
    { "div_by_half_precision", [](ggml_v3_context * c) { return binary_with_half_other(c, ggml_v3_div); }, src1_to_other },
    { "silu_back_of_a_half_precision_gradient", [](ggml_v3_context * c) { return binary_with_half_other(c, ggml_v3_silu_back); }, src1_to_other },
    { "rms_norm_back_of_a_half_precision_gradient",
      [](ggml_v3_context * c) {
          // The helper takes operations with exactly two tensors, so this lambda supplies the
          // epsilon as a constant.
          return binary_with_half_other(c, [](ggml_v3_context * c, ggml_v3_tensor * a, ggml_v3_tensor * b) {
              return ggml_v3_rms_norm_back(c, a, b, 1e-5f);
          });
      },
      src1_to_other },
    { "soft_max_back_of_half_precision_values", [](ggml_v3_context * c) { return binary_with_half_other(c, ggml_v3_soft_max_back); }, src1_to_other },
    { "cross_entropy_loss_of_half_precision_targets", [](ggml_v3_context * c) { return binary_with_half_other(c, ggml_v3_cross_entropy_loss); }, src1_to_other },
    { "cross_entropy_loss_back_of_a_half_precision_gradient",
      [](ggml_v3_context * c) {
          return with_other(c,
                            ggml_v3_cross_entropy_loss_back(c, leaf(c, GGML_V3_TYPE_F32, 4, 2, "a"),
                                                            leaf(c, GGML_V3_TYPE_F32, 4, 2, "b"), leaf(c, GGML_V3_TYPE_F32, 1, 1, "g")),
                            1, 1, GGML_V3_TYPE_F16);
      },
      [](char * r, const ggml_v3_cgraph * g) { set_src(r, 2, g, "other"); } },
    { "out_prod_of_half_precision_columns",
      [](ggml_v3_context * c) {
          return with_other(c, ggml_v3_out_prod(c, leaf(c, GGML_V3_TYPE_F32, 3, 2, "a"), leaf(c, GGML_V3_TYPE_F32, 5, 2, "b")), 5,
                            2, GGML_V3_TYPE_F16);
      },
      src1_to_other },
    { "clamp_into_elements_of_no_stride",
      [](ggml_v3_context * c) { return with_other(c, ggml_v3_clamp(c, leaf(c, GGML_V3_TYPE_F32, 4, 2, "a"), -1.0f, 1.0f), 1, 1); },
      [](char * r, const ggml_v3_cgraph *) {
          // Extents and strides are interleaved, so the first stride follows the first extent, 8
          // bytes further on. With a stride of 0 all elements of a row would share one address.
          const uint64_t nb0 = 0;
          memcpy(r + k_rec_ne + 8, &nb0, sizeof(nb0));
      } },
    // built by the constructors all the same: the kernels convert into no integer type, broadcast no
    // planes of an outer product, and bound an accumulation's rows by its target's own strides as well
    { "copy_into_a_type_without_a_converter",
      [](ggml_v3_context * c) {
          return with_other(c, ggml_v3_cpy(c, leaf(c, GGML_V3_TYPE_F32, 4, 2, "a"), leaf(c, GGML_V3_TYPE_I32, 4, 2, "b")), 1, 1);
      },
      [](char *, const ggml_v3_cgraph *) {}, false },
    { "out_prod_of_broadcast_planes",
      [](ggml_v3_context * c) { return with_other(c, ggml_v3_out_prod(c, zero_3d(c, 3, 2, 1), zero_3d(c, 5, 2, 2)), 1, 1); },
      [](char *, const ggml_v3_cgraph *) {}, false },
    { "acc_of_more_rows_than_its_target",
      [](ggml_v3_context * c) {
          // The 32 rows of one float lie 4 bytes apart and end at byte 128, exactly the size of a,
          // so no byte falls outside. The node is refused because a has 1 row and the accumulation
          // brings 32.
          ggml_v3_tensor * a = leaf(c, GGML_V3_TYPE_F32, 32, 1, "a");
          return with_other(c, ggml_v3_acc(c, a, leaf(c, GGML_V3_TYPE_F32, 1, 32, "b"), 4, 128, 128, 0), 1, 1);
      },
      [](char *, const ggml_v3_cgraph *) {}, false },
    { "map_with_an_address_from_the_file",
      [](ggml_v3_context * c) {
          // The function exists in this process, and the node stores its address in its
          // parameters, from where the export copies it to the file. An address read from a file
          // means nothing to the process that imports it.
          ggml_v3_unary_op_f32_t twice = [](const int n, float * dst, const float * src) {
              for (int i = 0; i < n; ++i) {
                  dst[i] = 2.0f * src[i];
              }
          };
          return with_other(c, ggml_v3_map_unary_f32(c, leaf(c, GGML_V3_TYPE_F32, 4, 2, "a"), twice), 1, 1);
      },
      [](char *, const ggml_v3_cgraph *) {}, false },
};

class V3GraphFileNodeRules : public V3GraphFile, public testing::WithParamInterface<v3_node_rule_case> {};

TEST_P(V3GraphFileNodeRules, AnEditedNodeIsRefused) {
    ggml_v3_cgraph * g = ggml_v3_new_graph(ctx.get());
    ggml_v3_build_forward_expand(g, GetParam().build(ctx.get()));
    int target = -1;
    for (int i = 0; i < g->n_nodes; ++i) {
        // The name is looked up in the graph instead of using a fixed position, since the number
        // of nodes before the target differs between cases.
        target = strcmp(g->nodes[i]->name, "target") == 0 ? i : target;
    }
    ASSERT_GE(target, 0);
    export_file(g);
    std::string bytes = read_all(path);
    if (GetParam().imports_as_built) {
        ASSERT_NE(import_file(), nullptr) << "the graph as built imports: " << import_log;
    }

    size_t record = 24;
    // Leaf data follows each record without padding, so the sizes are added up as they are. Node
    // records have a fixed size, so the target is then found by multiplication.
    for (int i = 0; i < g->n_leafs; ++i) {
        record += 200 + ggml_v3_nbytes(g->leafs[i]);
    }
    record += 240 * (size_t) target;
    ASSERT_LE(record + 240, bytes.size());
    GetParam().edit(&bytes[record], g);
    write_all(path, bytes);
    EXPECT_EQ(import_file(), nullptr);
    // The message must name the edited node. A refusal that blamed a later node would mean the
    // broken one had been accepted.
    EXPECT_NE(import_log.find("invalid node " + std::to_string(target)), std::string::npos) << import_log;
}

INSTANTIATE_TEST_SUITE_P(Rules, V3GraphFileNodeRules, testing::ValuesIn(k_v3_node_rules), test_names::param_name);

// Files written record by record, for sources no constructor makes: strides that address fewer bytes
// than a kernel reads of them (an element type narrower than its stride, an expert of no stride).
struct v3_raw_tensor {
    ggml_v3_type         type;
    int32_t              op;
    int64_t              ne[4];
    uint64_t             nb[4];
    // At most 16 words, the room a record has for parameters. Unlisted words are written as zeros,
    // and source slots that src doesn't list are written as -1.
    std::vector<int32_t> params = {};
    std::vector<int32_t> src    = {};
};

struct v3_raw_graph_case {
    const char *               name;
    std::vector<v3_raw_tensor> leafs, nodes;
};

TEST_ROW_NAME(v3_raw_graph_case, name)

// Dense strides of ne in type.
v3_raw_tensor dense(ggml_v3_type type, int32_t op, int64_t ne0, int64_t ne1, std::vector<int32_t> params = {},
                    std::vector<int32_t> src = {}) {
    // The element size is also the first stride; each further stride is the previous one times its
    // extent. For 8 x 4 floats that gives 4, 32, 128, 128.
    const uint64_t es = ggml_v3_type_size(type);
    return { type, op, { ne0, ne1, 1, 1 }, { es, es * ne0, es * ne0 * ne1, es * ne0 * ne1 }, params, src };
}

size_t raw_nbytes(const v3_raw_tensor & t) {
    // Counts the last byte the strides reach: one element plus, per dimension, the steps to its
    // last index. The half-precision leaf spaced a float apart gives 2 + 3 * 4 + 1 * 16 = 30.
    // Every extent must be at least 1, or the subtraction wraps.
    size_t n = ggml_v3_type_size(t.type);
    for (int j = 0; j < 4; ++j) {
        n += (size_t) (t.ne[j] - 1) * t.nb[j];
    }
    return n;
}

void append_record(std::string & out, const v3_raw_tensor & t) {
    // Writes the 200 bytes common to leafs and nodes: 8 for type and operation, 64 for extents and
    // strides, 64 for an empty name and 64 for parameters. The caller adds the data of a leaf or
    // the source indices of a node.
    auto put = [&](const void * p, size_t n) { out.append(static_cast<const char *>(p), n); };
    const uint32_t head[2] = { (uint32_t) t.type, (uint32_t) t.op };
    put(head, sizeof(head));
    for (int j = 0; j < 4; ++j) {
        put(&t.ne[j], 8);
        put(&t.nb[j], 8);
    }
    out.append(GGML_V3_MAX_NAME, '\0');
    std::string params(GGML_V3_MAX_OP_PARAMS, '\0');
    if (!t.params.empty()) {
        memcpy(&params[0], t.params.data(), sizeof(int32_t) * t.params.size());
    }
    out += params;
}

// Leaf data is zero but for the first leaf's, which holds ones (the expert ids pick expert 1).
std::string raw_graph(const v3_raw_graph_case & g) {
    uint64_t size_eval = 0;
    for (const v3_raw_tensor & t : g.nodes) {
        // Uses the same padding per node as the exporter, so a file isn't refused because its
        // evaluation size is too small and the check on the node itself is reached.
        size_eval += GGML_V3_PAD(raw_nbytes(t), GGML_V3_MEM_ALIGN);
    }
    const uint32_t head[4] = { 0x67676D6C, 1, (uint32_t) g.leafs.size(), (uint32_t) g.nodes.size() };
    std::string    out(reinterpret_cast<const char *>(head), sizeof(head));
    out.append(reinterpret_cast<const char *>(&size_eval), sizeof(size_eval));
    for (size_t i = 0; i < g.leafs.size(); ++i) {
        append_record(out, g.leafs[i]);
        std::string data(raw_nbytes(g.leafs[i]), '\0');
        // Ones are written as 32-bit integers whatever the leaf's type. The bound on k leaves out
        // a tail shorter than 4 bytes, which stays zero.
        for (size_t k = 0; i == 0 && k + 4 <= data.size(); k += 4) {
            const int32_t one = 1;
            memcpy(&data[k], &one, sizeof(one));
        }
        out += data;
    }
    for (const v3_raw_tensor & t : g.nodes) {
        append_record(out, t);
        for (int j = 0; j < GGML_V3_MAX_SRC; ++j) {
            // A node record has a fixed number of source slots, so unused ones are filled with -1
            // to keep the record at its full size.
            const int32_t idx = j < (int) t.src.size() ? t.src[j] : -1;
            out.append(reinterpret_cast<const char *>(&idx), sizeof(idx));
        }
    }
    return out;
}

// Half-precision elements a float apart (4 x 2, rows 16 bytes apart).
const v3_raw_tensor k_halves_a_float_apart = { GGML_V3_TYPE_F16, GGML_V3_OP_NONE, { 4, 2, 1, 1 }, { 4, 16, 32, 32 } };

// Source numbers are positions in the leaf list. The half-precision leafs of 4 x 2 show the
// danger: read as floats, the last element would run from byte 28 to 32, but the leaf has only 30
// bytes.
const v3_raw_graph_case k_v3_raw_graphs[] = {
    { "mul_mat_id_of_an_expert_of_no_stride",
      { dense(GGML_V3_TYPE_I32, GGML_V3_OP_NONE, 2, 1), dense(GGML_V3_TYPE_F32, GGML_V3_OP_NONE, 64, 1),
        dense(GGML_V3_TYPE_F32, GGML_V3_OP_NONE, 64, 2),
        { GGML_V3_TYPE_F32, GGML_V3_OP_NONE, { 64, 2, 1, 1 }, { 0, 0, 0, 0 } } },
      { dense(GGML_V3_TYPE_F32, GGML_V3_OP_MUL_MAT_ID, 2, 1, { 1, 2 }, { 0, 1, 2, 3 }) } },
    { "set_of_halves_a_float_apart",
      { dense(GGML_V3_TYPE_F32, GGML_V3_OP_NONE, 8, 4), k_halves_a_float_apart },
      { dense(GGML_V3_TYPE_F32, GGML_V3_OP_SET, 8, 4, { 32, 128, 128, 8, 0 }, { 0, 1 }) } },
    { "sub_of_halves_a_float_apart",
      { dense(GGML_V3_TYPE_F32, GGML_V3_OP_NONE, 4, 2), k_halves_a_float_apart },
      { dense(GGML_V3_TYPE_F32, GGML_V3_OP_SUB, 4, 2, {}, { 0, 1 }) } },
    { "add1_of_a_byte",
      { dense(GGML_V3_TYPE_F32, GGML_V3_OP_NONE, 4, 2), dense(GGML_V3_TYPE_I8, GGML_V3_OP_NONE, 1, 1) },
      { dense(GGML_V3_TYPE_F32, GGML_V3_OP_ADD1, 4, 2, {}, { 0, 1 }) } },
    { "flash_ff_of_half_biases_a_float_apart",
      { dense(GGML_V3_TYPE_F16, GGML_V3_OP_NONE, 8, 4), dense(GGML_V3_TYPE_F16, GGML_V3_OP_NONE, 8, 6),
        { GGML_V3_TYPE_F16, GGML_V3_OP_NONE, { 6, 1, 1, 1 }, { 4, 24, 24, 24 } },
        dense(GGML_V3_TYPE_F16, GGML_V3_OP_NONE, 6, 8), dense(GGML_V3_TYPE_F32, GGML_V3_OP_NONE, 8, 1) },
      { dense(GGML_V3_TYPE_F32, GGML_V3_OP_FLASH_FF, 8, 4, {}, { 0, 1, 2, 3, 4 }) } },
    // scores of two heads that share one plane of 64 bytes, read at the offsets of a dense result
    // of 128 (n_head 2, bias 8.0f)
    { "alibi_of_heads_sharing_a_plane",
      { { GGML_V3_TYPE_F32, GGML_V3_OP_NONE, { 4, 4, 2, 1 }, { 4, 16, 0, 0 } } },
      { { GGML_V3_TYPE_F32, GGML_V3_OP_ALIBI, { 4, 4, 2, 1 }, { 4, 16, 64, 128 }, { 0, 2, 0x41000000 }, { 0 } } } },
    // scores of 2 x 2 queries over 2 x 2 keys into a node of rows 64 bytes apart, which the kernel
    // fills from the scores as many bytes as the node's strides reach
    { "add_rel_pos_into_rows_apart",
      { { GGML_V3_TYPE_F32, GGML_V3_OP_NONE, { 4, 2, 2, 1 }, { 4, 16, 32, 64 } },
        { GGML_V3_TYPE_F32, GGML_V3_OP_NONE, { 2, 2, 1, 2 }, { 4, 8, 16, 16 } },
        { GGML_V3_TYPE_F32, GGML_V3_OP_NONE, { 2, 2, 1, 2 }, { 4, 8, 16, 16 } } },
      { { GGML_V3_TYPE_F32, GGML_V3_OP_ADD_REL_POS, { 4, 2, 2, 1 }, { 4, 64, 128, 256 }, { 0 }, { 0, 1, 2 } } } },
    // the three gradients of 8 floats each; the incoming one in half precision
    { "flash_attn_back_of_a_half_precision_gradient",
      { dense(GGML_V3_TYPE_F32, GGML_V3_OP_NONE, 4, 2), dense(GGML_V3_TYPE_F32, GGML_V3_OP_NONE, 4, 2),
        dense(GGML_V3_TYPE_F32, GGML_V3_OP_NONE, 2, 4), dense(GGML_V3_TYPE_F16, GGML_V3_OP_NONE, 4, 2) },
      { dense(GGML_V3_TYPE_F32, GGML_V3_OP_FLASH_ATTN_BACK, 24, 1, { 0 }, { 0, 1, 2, 3 }) } },
};

class V3GraphFileRawGraphs : public V3GraphFile, public testing::WithParamInterface<v3_raw_graph_case> {};

TEST_P(V3GraphFileRawGraphs, ASourceReadPastItsBytesIsRefused) {
    write_all(path, raw_graph(GetParam()));
    EXPECT_EQ(import_file(), nullptr);
    // Each case has exactly one node, so the refusal must name node 0. Its leafs are meant to be
    // accepted, however odd their strides, as it is the operation that can't read them.
    EXPECT_NE(import_log.find("invalid node 0"), std::string::npos) << import_log;
}

INSTANTIATE_TEST_SUITE_P(Rules, V3GraphFileRawGraphs, testing::ValuesIn(k_v3_raw_graphs), test_names::param_name);

// Indices a node computes from the file's values: copies, repetition, concatenation and rows of an
// integer table keep the values they move, sorting and arg-max give positions within their rows.
// The import refuses a graph whose indices can leave the rows or experts they pick (the kernels
// would stop the process); indices that stay inside import and compute.
struct v3_computed_index_case {
    const char * name;
    ggml_v3_tensor * (*build)(ggml_v3_context * ctx);
    // Tells which of the two outcomes the test expects: a graph that imports and computes, or a
    // refusal that mentions indices computed to lie outside.
    bool imports;
};

TEST_ROW_NAME(v3_computed_index_case, name)

ggml_v3_tensor * i32_leaf(ggml_v3_context * c, std::vector<int32_t> values) {
    ggml_v3_tensor * t = ggml_v3_new_tensor_1d(c, GGML_V3_TYPE_I32, (int64_t) values.size());
    memcpy(t->data, values.data(), sizeof(int32_t) * values.size());
    return t;
}

// The values, copied by a node.
ggml_v3_tensor * copied(ggml_v3_context * c, std::vector<int32_t> values) {
    // The cont makes the ids the result of a node, so they are not in the file as such. The import
    // has to follow them back to the leaf to know their range.
    return ggml_v3_cont(c, i32_leaf(c, std::move(values)));
}

// The positions of each of ne1 rows of ne0 values in ascending order.
ggml_v3_tensor * sorted(ggml_v3_context * c, int64_t ne0, int64_t ne1) {
    // The results lie between 0 and ne0 - 1 whatever the values are, so the row length alone
    // decides whether they fit a table.
    return ggml_v3_argsort(c, v3_filled(c, ne0, ne1), GGML_V3_SORT_ASC);
}

// Rows of a 4 x 3 table picked by ids.
ggml_v3_tensor * rows_of_three(ggml_v3_context * c, ggml_v3_tensor * ids) {
    // Valid ids are 0, 1 and 2, which is the bound most of the cases below are built around.
    return ggml_v3_get_rows(c, v3_filled(c, 4, 3), ids);
}

// Two experts of 8 x 2 picked by column 0 of ids, one row of 8 activations per ids row.
ggml_v3_tensor * two_experts(ggml_v3_context * c, ggml_v3_tensor * ids) {
    ggml_v3_tensor * as[2] = { v3_filled(c, 8, 2), v3_filled(c, 8, 2) };
    // Valid expert numbers are 0 and 1. The activations get as many rows as ids has, since each
    // row of ids chooses the expert for one row.
    return ggml_v3_mul_mat_id(c, as, 2, ids, 0, v3_filled(c, 8, ids->ne[1]));
}

const v3_computed_index_case k_v3_computed_indices[] = {
    { "copy_inside_the_table",
      [](ggml_v3_context * c) { return rows_of_three(c, copied(c, { 2, 0 })); }, true },
    { "copy_past_the_table",
      [](ggml_v3_context * c) { return rows_of_three(c, copied(c, { 2, 3 })); }, false },
    { "dup_of_a_negative_index",
      [](ggml_v3_context * c) { return rows_of_three(c, ggml_v3_dup(c, i32_leaf(c, { -1 }))); },
      false },
    { "copy_into_another_vector_past_the_table",
      [](ggml_v3_context * c) {
          ggml_v3_tensor * dst = ggml_v3_new_tensor_1d(c, GGML_V3_TYPE_I32, 2);
          return rows_of_three(c, ggml_v3_cpy(c, i32_leaf(c, { 1, 7 }), dst));
      },
      false },
    { "view_of_a_copy_past_the_table",
      [](ggml_v3_context * c) {
          // The view takes only the first value, 1, which is inside the table. The graph is
          // refused all the same because of the 5 next to it, so the bound covers the whole copy
          // and not just the viewed part.
          return rows_of_three(c, ggml_v3_view_1d(c, copied(c, { 1, 5 }), 1, 0));
      },
      false },
    { "concat_with_one_past_the_table",
      [](ggml_v3_context * c) {
          ggml_v3_tensor * both = ggml_v3_concat(c, copied(c, { 0 }), copied(c, { 4 }));
          // Concatenation joins along the third dimension, giving 1 x 1 x 2, so the result is
          // reshaped to a plain list of two ids before use.
          return rows_of_three(c, ggml_v3_reshape_1d(c, both, 2));
      },
      false },
    { "repeat_inside_the_table",
      [](ggml_v3_context * c) {
          // This tensor only lends its shape to the repetition, so its values are never set. The
          // ids become 1, 2, 1, 2.
          ggml_v3_tensor * shape = ggml_v3_new_tensor_1d(c, GGML_V3_TYPE_I32, 4);
          return rows_of_three(c, ggml_v3_repeat(c, copied(c, { 1, 2 }), shape));
      },
      true },
    { "rows_of_an_integer_table_inside",
      [](ggml_v3_context * c) {
          // Here the ids come from rows of an integer table. Row 1 holds 2 and 2, and the other
          // row's 0 and 1 are valid too, so the outcome doesn't depend on which row is picked.
          ggml_v3_tensor * table    = ggml_v3_new_tensor_2d(c, GGML_V3_TYPE_I32, 2, 2);
          const int32_t    values[] = { 0, 1, 2, 2 };
          memcpy(table->data, values, sizeof(values));
          return rows_of_three(c, ggml_v3_get_rows(c, table, copied(c, { 1 })));
      },
      true },
    { "sort_of_as_many_columns_as_rows",
      [](ggml_v3_context * c) { return rows_of_three(c, sorted(c, 3, 1)); }, true },
    { "sort_of_more_columns_than_rows",
      [](ggml_v3_context * c) { return rows_of_three(c, sorted(c, 4, 1)); }, false },
    { "argmax_of_more_columns_than_rows",
      [](ggml_v3_context * c) { return rows_of_three(c, ggml_v3_argmax(c, v3_filled(c, 4, 2))); },
      false },
    { "rows_back_of_a_copy_past_the_result",
      [](ggml_v3_context * c) {
          ggml_v3_tensor * grad = v3_filled(c, 4, 2);
          // The last argument gives the result its 3 rows, and gradient rows are added at the ids.
          // The id 3 would be a fourth row.
          return ggml_v3_get_rows_back(c, grad, copied(c, { 1, 3 }), v3_filled(c, 4, 3));
      },
      false },
    { "experts_of_a_sort_of_two",
      [](ggml_v3_context * c) { return two_experts(c, sorted(c, 2, 3)); }, true },
    { "experts_of_a_sort_of_three",
      [](ggml_v3_context * c) { return two_experts(c, sorted(c, 3, 3)); }, false },
    { "experts_of_a_copied_column_of_a_sort",
      [](ggml_v3_context * c) {
          ggml_v3_tensor * s      = sorted(c, 2, 3);
          // Picks column 0 of each of the 3 rows by keeping the sort's row stride. Positions in
          // rows of two are 0 or 1, and the copy keeps that range, so both experts are covered and
          // nothing else.
          ggml_v3_tensor * column = ggml_v3_view_2d(c, s, 1, 3, s->nb[1], 0);
          return two_experts(c, ggml_v3_cont(c, column));
      },
      true },
};

class V3GraphFileComputedIndices : public V3GraphFile,
                                   public testing::WithParamInterface<v3_computed_index_case> {};

TEST_P(V3GraphFileComputedIndices, ImportOnlyWhenTheyStayInside) {
    ggml_v3_cgraph * g = ggml_v3_new_graph(ctx.get());
    ggml_v3_build_forward_expand(g, GetParam().build(ctx.get()));
    export_file(g);
    ggml_v3_cgraph * back = import_file();
    if (!GetParam().imports) {
        // The null check is an expectation and the message is checked as well, since a refusal for
        // a different reason would not show that the indices were examined.
        EXPECT_EQ(back, nullptr);
        EXPECT_NE(import_log.find("computed to lie outside"), std::string::npos) << import_log;
        return;
    }
    ASSERT_NE(back, nullptr) << import_log;
    // Computing shows that the admitted indices are valid for the kernels too and not just for the
    // import's own check.
    EXPECT_EQ(compute_graph(back), GGML_V3_EXIT_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Rules, V3GraphFileComputedIndices,
                         testing::ValuesIn(k_v3_computed_indices), test_names::param_name);

// The nodes of the operations the computing round trips leave out, as their constructors build
// them, keep the rules the import checks.
TEST_F(V3GraphFile, NodesOfEveryConstructorImport) {
    ggml_v3_context * c = ctx.get();
    // Collects one output per operation. They are unrelated to each other, so each is expanded
    // into the graph separately.
    std::vector<ggml_v3_tensor *> outs;
    ggml_v3_tensor * a   = leaf(c, GGML_V3_TYPE_F32, 8, 4, "a");
    ggml_v3_tensor * b   = leaf(c, GGML_V3_TYPE_F32, 8, 4, "b");
    ggml_v3_tensor * one = leaf(c, GGML_V3_TYPE_F32, 1, 1, "one");
    ggml_v3_tensor * h   = leaf(c, GGML_V3_TYPE_F16, 8, 4, "h");
    // These are zeros, as leaf fills its tensors, so they are valid expert numbers and row indices
    // for the operations below.
    ggml_v3_tensor * ids = leaf(c, GGML_V3_TYPE_I32, 2, 4, "ids");
    ggml_v3_tensor * row = leaf(c, GGML_V3_TYPE_I32, 3, 1, "row");
    outs.push_back(ggml_v3_add_cast(c, h, b, GGML_V3_TYPE_F32));
    ggml_v3_tensor * const experts[] = { a, b };
    outs.push_back(ggml_v3_mul_mat_id(c, experts, 2, ids, 1, b));
    outs.push_back(ggml_v3_cross_entropy_loss(c, a, b));
    outs.push_back(ggml_v3_cross_entropy_loss_back(c, a, b, one));
    outs.push_back(ggml_v3_silu_back(c, a, b));
    outs.push_back(ggml_v3_rms_norm_back(c, a, b, 1e-5f));
    outs.push_back(ggml_v3_soft_max_back(c, a, b));
    outs.push_back(ggml_v3_soft_max_ext(c, a, leaf(c, GGML_V3_TYPE_F32, 8, 2, "mask"), 0.5f));
    // The three rows picked from a are gradients for three ids, and a gives the result its shape
    // of 8 x 4.
    outs.push_back(ggml_v3_get_rows_back(c, ggml_v3_get_rows(c, a, row), row, a));
    outs.push_back(ggml_v3_diag(c, leaf(c, GGML_V3_TYPE_F32, 8, 1, "d")));
    outs.push_back(ggml_v3_repeat_back(c, ggml_v3_repeat(c, one, a), one));
    outs.push_back(ggml_v3_cont_2d(c, a, 4, 8));
    ggml_v3_tensor * x3 = ggml_v3_new_tensor_3d(c, GGML_V3_TYPE_F32, 8, 4, 3);
    ggml_v3_set_zero(x3);
    // The three positions in row match the last extent of x3, as the rotation in the other tests
    // requires.
    outs.push_back(ggml_v3_rope_back(c, x3, row, 4, 2, 16, 0, 10000.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, false));
    outs.push_back(ggml_v3_rope(c, ggml_v3_new_tensor_3d(c, GGML_V3_TYPE_F32, 8, 4, 3), row, 4, 4, 16));
    outs.push_back(ggml_v3_conv_2d(c, ggml_v3_new_tensor_4d(c, GGML_V3_TYPE_F16, 3, 3, 2, 4),
                                   ggml_v3_new_tensor_3d(c, GGML_V3_TYPE_F32, 6, 5, 2), 1, 2, 1, 0, 1, 1));
    outs.push_back(ggml_v3_conv_transpose_2d_p0(c, ggml_v3_new_tensor_4d(c, GGML_V3_TYPE_F16, 3, 3, 2, 4),
                                                ggml_v3_new_tensor_3d(c, GGML_V3_TYPE_F32, 5, 5, 4), 2));
    // Relative positions between 4 queries and 4 keys run from -3 to 3, which is 2 * 4 - 1 = 7
    // rows.
    outs.push_back(ggml_v3_get_rel_pos(c, leaf(c, GGML_V3_TYPE_F16, 4, 7, "rel"), 4, 4));
    ggml_v3_tensor * pw = ggml_v3_new_tensor_4d(c, GGML_V3_TYPE_F32, 2, 2, 3, 5);
    outs.push_back(ggml_v3_add_rel_pos(c, ggml_v3_new_tensor_3d(c, GGML_V3_TYPE_F32, 4, 6, 5), pw, ggml_v3_dup_tensor(c, pw)));
    // queries, keys and values of one type, as the kernels read them; the feed-forward's biases and
    // second weights of its hidden and output widths
    ggml_v3_tensor * q = ggml_v3_new_tensor_3d(c, GGML_V3_TYPE_F16, 8, 4, 2);
    ggml_v3_tensor * k = ggml_v3_new_tensor_3d(c, GGML_V3_TYPE_F16, 8, 6, 2);
    outs.push_back(ggml_v3_flash_attn(c, q, k, ggml_v3_new_tensor_3d(c, GGML_V3_TYPE_F16, 6, 8, 2), true));
    outs.push_back(ggml_v3_flash_ff(c, h, ggml_v3_new_tensor_2d(c, GGML_V3_TYPE_F16, 8, 6), leaf(c, GGML_V3_TYPE_F32, 6, 1, "b1"),
                                    leaf(c, GGML_V3_TYPE_F16, 6, 8, "c0"), leaf(c, GGML_V3_TYPE_F32, 8, 1, "c1")));
    outs.push_back(ggml_v3_top_k(c, a, 3));
    outs.push_back(ggml_v3_set_2d(c, a, ggml_v3_view_2d(c, b, 4, 2, b->nb[1], 0), a->nb[1], 8));
    outs.push_back(ggml_v3_pad(c, a, 2, 1, 0, 0));
    outs.push_back(ggml_v3_concat(c, ids, ids));
    ggml_v3_cgraph * g = ggml_v3_new_graph(c);
    for (ggml_v3_tensor * t : outs) {
        // Operands shared between outputs are recorded once, because expansion skips tensors the
        // graph already has.
        ggml_v3_build_forward_expand(g, t);
    }
    export_file(g);
    ggml_v3_cgraph * back = import_file();
    ASSERT_NE(back, nullptr) << import_log;
    // One constructor may add several nodes, so the count is compared with the original graph and
    // not with the number of outputs.
    ASSERT_EQ(back->n_nodes, g->n_nodes);
    for (int i = 0; i < g->n_nodes; ++i) {
        EXPECT_EQ(back->nodes[i]->op, g->nodes[i]->op) << "node " << i;
    }
    // what the import admits, the kernels run
    EXPECT_EQ(compute_graph(back), GGML_V3_EXIT_SUCCESS);
}

} // namespace
