// Graph export and import: the file layout of a small graph, round trips (values, sources, views),
// name lookup, and broken files: every truncation of a valid export and a table of corrupted fields
// must give NULL with a message, never a crash or a read outside the file.
#include "failing-requests.h"
#include "ggml-cpu.h"
#include "ggml-impl.h"
#include "irregular-paths.h"
#include "test-names.h"
#include "test-sanitizers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

namespace {

// Builds one file name per test and process. The process id keeps test binaries running side by
// side from overwriting each other's exports, and the slash of a parameterised name such as
// "Fields/x" becomes "_" so that it does not read as a directory.
std::string temp_path(std::string name) {
    for (char & c : name) {
        if (c == '/') c = '_'; // parameterised test names
    }
    return ::testing::TempDir() + "qlfn_graph_" + name + "_" + std::to_string(::getpid());
}

// A file that cannot be opened reads as an empty vector, not as an error, so callers assert the
// size or compare the bytes before they use offsets.
std::vector<uint8_t> read_file(const std::string & path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the whole file: the default open mode truncates, so a shorter prefix leaves no tail of
// the earlier export behind. The stream is closed on return, before an import opens the same path.
void write_file(const std::string & path, const std::vector<uint8_t> & bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write((const char *) bytes.data(), (std::streamsize) bytes.size());
}

// Reads a value at a byte offset in the host's byte order. The copy avoids a misaligned access,
// since the offset need not suit T. Nothing checks the range: off + sizeof(T) must lie within b.
template <typename T> T field(const std::vector<uint8_t> & b, size_t off) {
    T v;
    memcpy(&v, b.data() + off, sizeof(T));
    return v;
}

// The counterpart of field, with the same range precondition. Callers spell out T because it alone
// decides how many bytes are overwritten; a bare literal would be taken as an int and write that
// width.
template <typename T> void put(std::vector<uint8_t> & b, size_t off, T v) {
    memcpy(b.data() + off, &v, sizeof(T));
}

// Exports g to path, its printout swallowed.
void export_graph(const ggml_cgraph * g, const std::string & path) {
    ::testing::internal::CaptureStdout();
    // Only standard output is captured here. Standard error passes through, so a test can wrap
    // this call in its own stderr capture and check the export's complaints.
    ggml_graph_export(g, path.c_str());
    ::testing::internal::GetCapturedStdout();
}

// Imports path, keeping what the import printed; frees whatever contexts the import created.
struct Imported {
    // Both contexts start as null and are set by the import, which can leave one set although it
    // returns no graph. So a null graph does not mean that there is nothing to free.
    ggml_context * data = nullptr;
    ggml_context * eval = nullptr;
    // Not freed on its own. It and its tensors must not be used once this object is gone.
    ggml_cgraph *  graph = nullptr;
    std::string    err; // its messages

    // The import runs inside the constructor, so the file has to be complete before the object is
    // declared. Later changes to the file, or its removal, do not reach an object already built.
    explicit Imported(const std::string & path) {
        ::testing::internal::CaptureStderr();
        graph = ggml_graph_import(path.c_str(), &data, &eval);
        err   = ::testing::internal::GetCapturedStderr();
    }
    // Each context is tested separately because a refused import may have created neither, or only
    // the data context, as the wrong-version test shows.
    ~Imported() {
        if (data) ggml_free(data);
        if (eval) ggml_free(eval);
    }
};

// One leaf a = {1, 2, 3, 4} and one node a + a: the smallest graph with both record kinds.
class GraphFile : public ::testing::Test {
protected:
    // Runs before every test of the fixture and of BrokenFile, so each starts with a valid export
    // already at path. Tests that need another graph export over it.
    void SetUp() override {
        // One megabyte that ggml allocates itself, with tensor data kept inside the context, so
        // the values of a can be written at once and exported with the graph.
        ctx = ggml_init({1u << 20, nullptr, false});
        ASSERT_NE(ctx, nullptr);
        a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
        ggml_set_name(a, "a");
        for (int i = 0; i < 4; ++i) ggml_set_f32_1d(a, i, (float) (i + 1));
        // The sum reads a twice, yet a is stored once: both source slots of the node hold the same
        // leaf index.
        sum = ggml_set_name(ggml_add(ctx, a, a), "sum");
        gf = ggml_new_graph(ctx);
        ggml_build_forward_expand(gf, sum);
        // The test name makes the file unique within the process, and temp_path deals with the
        // slash in names from BrokenFile.
        path = temp_path(::testing::UnitTest::GetInstance()->current_test_info()->name());
        export_graph(gf, path);
    }
    void TearDown() override {
        // Removes whatever the test last wrote to path, be it the first export, a later one or a
        // corrupted copy.
        std::remove(path.c_str());
        ggml_free(ctx);
    }

    ggml_context * ctx = nullptr;
    ggml_tensor *  a = nullptr;
    ggml_tensor *  sum = nullptr;
    ggml_cgraph *  gf = nullptr;
    std::string    path;
};

TEST_F(GraphFile, ExportLayout) {
    const std::vector<uint8_t> b = read_file(path);
    // 24 bytes of header, one leaf of 264 bytes of fields plus 4 floats (16 bytes), and one node
    // of 304 bytes: 608 in all. This is an assertion because the reads below do no range check of
    // their own.
    ASSERT_EQ(b.size(), 24u + (264 + 16) + 304);
    EXPECT_EQ(field<uint32_t>(b, 0), 0x67676D6Cu);
    EXPECT_EQ(field<uint32_t>(b, 4), 1u);
    EXPECT_EQ(field<uint32_t>(b, 8), 1u);   // leaves
    EXPECT_EQ(field<uint32_t>(b, 12), 1u);  // nodes
    // The bytes of node data the evaluation context needs: the sum has 4 floats of 4 bytes. The
    // leaf does not count, as its data is in the file.
    EXPECT_EQ(field<uint64_t>(b, 16), 16u); // size_eval
    // The leaf's data follows its 264 bytes of fields, and byte 8 of it is the third float of {1,
    // 2, 3, 4}.
    EXPECT_EQ(field<float>(b, 24 + 264 + 8), 3.0f);
    // The node starts at 24 + 280 = 304, and its source indices come 264 bytes in, at 568.
    const size_t srcs = 24 + 280 + 264;
    // Leaves are numbered first, so 0 means the only leaf; the node itself would be 1. Both
    // operands of a + a give 0.
    EXPECT_EQ(field<int32_t>(b, srcs + 0), 0);
    EXPECT_EQ(field<int32_t>(b, srcs + 4), 0);
    // A slot without a source is stored as -1, not as 0, which would name the first leaf.
    for (int j = 2; j < GGML_MAX_SRC; ++j) EXPECT_EQ(field<int32_t>(b, srcs + 4 * j), -1) << j;
}

// A source that is neither a leaf nor a node of the graph ends the export at its slot: the file
// holds what came before (here node 0's fields and its first source index), and no import takes it.
TEST_F(GraphFile, ASourceOutsideTheGraphEndsTheExportEarly) {
    ggml_tensor * stranger = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    // Set after the graph was built, so the new tensor is in neither of the graph's lists and the
    // export cannot turn it into an index.
    sum->src[1] = stranger;
    ::testing::internal::CaptureStderr();
    export_graph(gf, path);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ggml_graph_export: failed to find tensor, arg = 1, node = 0"), std::string::npos) << err;
    // 24 + 280 + 264 + 4 = 572 bytes: the index of source 0 was written, that of source 1 was not.
    // The size also shows that the full 608-byte export from SetUp was replaced.
    EXPECT_EQ(read_file(path).size(), 24u + (264 + 16) + 264 + 4);
    // The import has to notice the missing 36 bytes by itself, since the header still announces
    // one whole node.
    Imported im(path);
    EXPECT_EQ(im.graph, nullptr);
}

TEST_F(GraphFile, AFileThatCannotBeCreatedIsReported) {
    ::testing::internal::CaptureStderr();
    // The parent directory does not exist, so the file cannot be created. The path must appear in
    // the message, or a user could not tell which export failed.
    export_graph(gf, "/nonexistent/dir/graph.ggml");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ggml_graph_export: failed to open /nonexistent/dir/graph.ggml"), std::string::npos) << err;
}

TEST_F(GraphFile, RoundTripComputes) {
    Imported im(path);
    ASSERT_NE(im.graph, nullptr);
    ASSERT_EQ(im.graph->n_leafs, 1);
    ASSERT_EQ(im.graph->n_nodes, 1);
    ggml_tensor * leaf = im.graph->leafs[0];
    ggml_tensor * node = im.graph->nodes[0];
    EXPECT_STREQ(leaf->name, "a");
    EXPECT_STREQ(node->name, "sum");
    EXPECT_EQ(node->op, GGML_OP_ADD);
    // Both slots must point to the very leaf object of the imported graph, not to copies of it;
    // otherwise a change to the leaf would not reach the node.
    EXPECT_EQ(node->src[0], leaf);
    EXPECT_EQ(node->src[1], leaf);
    // Checked before computing, because the kernel writes the result through this pointer.
    ASSERT_NE(node->data, nullptr);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(ggml_get_f32_1d(leaf, i), (float) (i + 1));

    // The work buffer for this call is taken from im.eval. The larger graphs further down go
    // through compute instead, which brings a buffer of its own.
    ASSERT_EQ(ggml_graph_compute_with_ctx(im.eval, im.graph, 1), GGML_STATUS_SUCCESS);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(ggml_get_f32_1d(node, i), 2.0f * (float) (i + 1));
}

TEST_F(GraphFile, GetTensorPrefersLeavesAndMissesUnknownNames) {
    // Leaf and node now share the name "a", and the lookup must return the leaf. The name is put
    // back below so that the node can be found too.
    ggml_set_name(sum, "a");
    EXPECT_EQ(ggml_graph_get_tensor(gf, "a"), a);
    ggml_set_name(sum, "sum");
    EXPECT_EQ(ggml_graph_get_tensor(gf, "sum"), sum);
    EXPECT_EQ(ggml_graph_get_tensor(gf, "nothing"), nullptr);
}

TEST_F(GraphFile, ViewOffsetIsRestored) {
    // Two floats starting at byte 8, which are elements 2 and 3 of a, the values 3 and 4.
    ggml_tensor * v = ggml_set_name(ggml_view_1d(ctx, a, 2, 8), "v");
    ggml_cgraph * g = ggml_new_graph(ctx);
    // The view has to be used by a node of the graph to be exported at all, so it is added to
    // itself.
    ggml_build_forward_expand(g, ggml_add(ctx, v, v));
    export_graph(g, path);

    Imported im(path);
    ASSERT_NE(im.graph, nullptr);
    ggml_tensor * view = ggml_graph_get_tensor(im.graph, "v");
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->op, GGML_OP_VIEW);
    // The view must alias its imported source at the stored offset. An import that gave it memory
    // of its own would pass the checks on op and name and fail here.
    EXPECT_EQ((const char *) view->data, (const char *) view->src[0]->data + 8);
    // Correct without computing anything, because a view reads straight from the leaf's data.
    EXPECT_EQ(ggml_get_f32_1d(view, 0), 3.0f);
}

TEST_F(GraphFile, WrongVersionIsRefusedAfterTheDataContext) {
    std::vector<uint8_t> b = read_file(path);
    // Bytes 4 to 7 hold the version, which a valid export sets to 1. Everything else stays valid,
    // so only the version can be the cause of the refusal.
    put<uint32_t>(b, 4, 2);
    write_file(path, b);
    Imported im(path);
    EXPECT_EQ(im.graph, nullptr);
    // The data context already exists when the version is checked and is handed over despite the
    // failure. The caller has to free it, which Imported does here.
    EXPECT_NE(im.data, nullptr);
    EXPECT_NE(im.err.find("invalid version number"), std::string::npos) << im.err;
}

TEST_F(GraphFile, MissingFileLeavesTheContextsUntouched) {
    ggml_context * data = nullptr;
    ggml_context * eval = nullptr;
    ::testing::internal::CaptureStderr();
    // Called directly and not through Imported, so that the two pointers can be seen to keep the
    // null they had before the call.
    EXPECT_EQ(ggml_graph_import((path + ".none").c_str(), &data, &eval), nullptr);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(eval, nullptr);
    EXPECT_NE(err.find("failed to open"), std::string::npos);
}

// Pipes, directories and devices are refused before opening: a pipe with no writer would wait.
TEST(GraphFileIrregular, IsRefusedPromptlyWithTheContextsUntouched) {
    irregular_paths paths;
    // Tells whether anything came back: a graph or either context. A refusal that had already
    // created a context would count as acceptance.
    const auto given = [&](const std::string & path) {
        ggml_context * data = nullptr;
        ggml_context * eval = nullptr;
        return ggml_graph_import(path.c_str(), &data, &eval) != nullptr || data != nullptr || eval != nullptr;
    };
    // An empty string stands for "all refused"; otherwise it is the text that reports the
    // offending path. It must be an assertion, since the pipe is imported again below without any
    // protection from waiting.
    ASSERT_EQ(first_unrefused(paths, given), "");
    // Refused promptly above, so the pipe can be given here for the message.
    ggml_context * data = nullptr;
    ggml_context * eval = nullptr;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ggml_graph_import(paths.pipe.c_str(), &data, &eval), nullptr);
    // The whole output is compared, not just searched, so a second message from a later step, such
    // as a failed open, would fail the test.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "ggml_graph_import: " + paths.pipe + " is not a regular file\n");
}

// The index of where each record starts grows with the header's counts: a host that refuses it
// fails the import with a message instead of letting std::bad_alloc out, and the next import works.
TEST_F(GraphFile, RecordIndexTheHostRefusesFailsTheImport) {
    SKIP_UNDER_ADDRESS_SANITIZER("an operator new that throws when no memory is left");
    // Plain variables instead of Imported: its constructor also builds strings, and those would
    // hit the refusing allocator too. The refusal must cover the import call and nothing else.
    ggml_context * data = nullptr;
    ggml_context * eval = nullptr;
    ggml_cgraph *  graph = nullptr;
    bool           has_thrown = false;
    ::testing::internal::CaptureStderr();
    // From here until the flag is cleared, allocations by the test itself would fail as well, so
    // the guarded block only makes the call and stores its result.
    failing_requests::is_refusing_all = true;
    try {
        graph = ggml_graph_import(path.c_str(), &data, &eval);
    } catch (const std::bad_alloc &) {
        // Caught and remembered rather than let through, so that the flag is cleared and the
        // capture ended before the failure is reported.
        has_thrown = true;
    }
    // Must come before the captured text is fetched, because building that string allocates.
    failing_requests::is_refusing_all = false;
    const std::string err = ::testing::internal::GetCapturedStderr();
    // A failed import may still have created a context, and no Imported owns these two.
    if (data) ggml_free(data);
    if (eval) ggml_free(eval);
    EXPECT_FALSE(has_thrown) << "std::bad_alloc left ggml_graph_import";
    EXPECT_EQ(graph, nullptr);
    EXPECT_NE(err.find("ggml_graph_import: " + path + ": failed to allocate the index of 1 leaves and 1 nodes\n"),
              std::string::npos)
        << err;

    // Shows that the failure was not sticky: the same file imports once memory is available again.
    Imported again(path);
    EXPECT_NE(again.graph, nullptr) << again.err;
}

// Every proper prefix of a valid export is refused.
TEST_F(GraphFile, EveryTruncationIsRefused) {
    // Kept in memory because the loop overwrites the file at path on each pass.
    const std::vector<uint8_t> whole = read_file(path);
    // From the empty file to 607 of 608 bytes. This includes cuts exactly between records, such as
    // 24 (header only) and 304 (header and leaf), where no single field is torn and only the
    // counts reveal the loss.
    for (size_t n = 0; n < whole.size(); ++n) {
        write_file(path, std::vector<uint8_t>(whole.begin(), whole.begin() + (long) n));
        Imported im(path);
        EXPECT_EQ(im.graph, nullptr) << "prefix of " << n << " bytes";
    }
}

// One overwrite in the 608-byte file. A corruption may need several: an unknown unary code, for
// example, needs the op changed at 308 and then the code at 504.
struct Write {
    // Counted from the start of the file, not of a record, so the values hold only for the
    // fixture's own graph.
    size_t   offset;
    int      bytes; // 4 or 8
    // For a 4-byte write only the low 32 bits are used, which is how (uint32_t) -1 arrives in the
    // file as the index -1.
    uint64_t value;
};

// The values are chosen to break one rule each. With 1 << 62 elements of 4 bytes the size is 2^64,
// which wraps to 0 in 64 bits and would pass a plain size test. A view at offset 8 needs 8 + 16 =
// 24 bytes of a 16-byte source. Source index 1 is the node itself, as the single leaf has index 0.
struct Corruption {
    const char *       name;
    std::vector<Write> writes;
    // Must be specific to the broken rule. It is what proves that the intended check refused the
    // file and not an earlier one.
    const char *       message; // part of the report
};

TEST_ROW_NAME(Corruption, name)

// Offsets in the two-record file: leaf at 24 (type, op, ne/nb pairs at 32.., params at 224, data at
// 288), node at 304 (ne0 312, nb0 320, params 504, sources 568).
const Corruption corruptions[] = {
    {"bad_magic", {{0, 4, 0x12345678}}, "invalid magic number, got 12345678"},
    {"leaf_type_unknown", {{24, 4, 99}}, "unknown tensor type"},
    {"leaf_type_retired", {{24, 4, 4}}, "unknown tensor type"},
    {"node_op_unknown", {{308, 4, 200}}, "unknown operation"},
    {"node_caller_function_op", {{308, 4, GGML_OP_MAP_UNARY}}, "caller-function"},
    {"node_unary_code_unknown", {{308, 4, GGML_OP_UNARY}, {504, 4, 200}}, "unknown unary operation"},
    {"node_unary_code_negative", {{308, 4, GGML_OP_UNARY}, {504, 4, (uint32_t) -1}}, "unknown unary operation"},
    {"counts_beyond_file", {{8, 4, 1000}}, "do not fit"},
    {"leaf_data_beyond_file", {{32, 8, 1000}}, "leaf's data"},
    {"negative_count", {{312, 8, (uint64_t) -1}}, "negative element count"},
    {"size_overflows", {{312, 8, 1ull << 62}}, "overflows"},
    {"source_is_the_node_itself", {{568, 4, 1}}, "source index"},
    {"source_below_minus_one", {{568, 4, (uint32_t) -2}}, "source index"},
    {"node_strides_outside_data", {{320, 8, 64}}, "outside the node's data"},
    {"eval_size_too_small", {{16, 8, 0}}, "eval size"},
    {"view_without_source", {{308, 4, GGML_OP_VIEW}, {568, 4, (uint32_t) -1}}, "without a source"},
    {"view_beyond_source", {{308, 4, GGML_OP_VIEW}, {504, 8, 8}}, "outside its source"},
    {"reshape_changes_count", {{308, 4, GGML_OP_RESHAPE}, {312, 8, 2}}, "element count"},
};

// Takes over the fixture for its exported file and adds the parameter through the interface class,
// since GraphFile already derives from the test base class.
class BrokenFile : public GraphFile, public ::testing::WithParamInterface<Corruption> {};

TEST_P(BrokenFile, IsRefusedWithAMessage) {
    std::vector<uint8_t> b = read_file(path);
    // The offsets in the table are valid for this layout only. If a record changes size, this
    // stops the test before it writes into the wrong fields.
    ASSERT_EQ(b.size(), 608u);
    for (const Write & w : GetParam().writes) {
        // Writing 8 bytes to a 4-byte field would also destroy its neighbour, and the refusal
        // could then come from the wrong rule.
        if (w.bytes == 4) put<uint32_t>(b, w.offset, (uint32_t) w.value);
        else put<uint64_t>(b, w.offset, w.value);
    }
    write_file(path, b);
    Imported im(path);
    EXPECT_EQ(im.graph, nullptr);
    EXPECT_NE(im.err.find(GetParam().message), std::string::npos) << im.err;
}

INSTANTIATE_TEST_SUITE_P(Fields, BrokenFile, ::testing::ValuesIn(corruptions), test_names::param_name);

// The same corruptions, valid: a transposed node over the leaf and a permuted view are accepted.
TEST_F(GraphFile, TransposeOfAMatrixRoundTrips) {
    // The rows of m are {1, 2} and {3, 4}. The transpose only swaps the strides, so the import
    // must accept strides that do not grow from one dimension to the next.
    ggml_tensor * m = ggml_set_name(ggml_reshape_2d(ctx, a, 2, 2), "m");
    ggml_tensor * t = ggml_set_name(ggml_transpose(ctx, m), "t");
    ggml_cgraph * g = ggml_new_graph(ctx);
    // The copy makes the transposed elements dense, so that they can be read one after the other
    // below.
    ggml_build_forward_expand(g, ggml_cont(ctx, t));
    export_graph(g, path);

    Imported im(path);
    ASSERT_NE(im.graph, nullptr);
    ASSERT_EQ(ggml_graph_compute_with_ctx(im.eval, im.graph, 1), GGML_STATUS_SUCCESS);
    // Expanding a graph puts a result after everything it depends on, so the last node is the
    // dense copy.
    ggml_tensor * out = im.graph->nodes[im.graph->n_nodes - 1];
    // Reading {1, 2}, {3, 4} by columns. An import that restored dense strides would give 1, 2, 3,
    // 4 instead.
    const float expect[4] = {1, 3, 2, 4};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(ggml_get_f32_1d(out, i), expect[i]) << i;
}

// Random byte corruptions of an export with views, a reshape and a transpose: whatever import makes
// of them (refusal or a graph), it must not read outside the file copy or stop the process. The
// accepted graphs are walked so that a dangling source would show under a sanitizer.
TEST_F(GraphFile, RandomCorruptionsNeverCrash) {
    ggml_tensor * m = ggml_reshape_2d(ctx, a, 2, 2);
    ggml_tensor * t = ggml_transpose(ctx, m);
    ggml_tensor * v = ggml_view_1d(ctx, a, 2, 4);
    ggml_cgraph * g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, ggml_add(ctx, ggml_cont(ctx, t), m));
    // Expands the same graph a second time, which appends only what it does not hold yet, so the
    // file has two independent results.
    ggml_build_forward_expand(g, ggml_scale(ctx, v, 2.0f));
    export_graph(g, path);
    const std::vector<uint8_t> whole = read_file(path);
    // The write position below is taken modulo size - 24, which must not be zero, and stays behind
    // the header.
    ASSERT_GT(whole.size(), 24u);

    // The fixed seed gives the same 600 files on each run, so a failing round can be repeated.
    std::mt19937 rng(7);
    int accepted = 0;
    for (int round = 0; round < 600; ++round) {
        // Each round starts from the valid export, so damage does not pile up until every file is
        // refused.
        std::vector<uint8_t> b = whole;
        const int n_writes = 1 + (int) (rng() % 4);
        for (int w = 0; w < n_writes; ++w) {
            // The header is spared: a broken magic number, version or count would end the import
            // before it looked at the records, which are the subject here.
            const size_t at = 24 + rng() % (b.size() - 24);
            // About a third of the writes are 0xff, which in the high byte of a field makes a
            // negative or huge number. Plain random bytes would reach those cases far less often.
            b[at] = (uint8_t) (rng() % 3 == 0 ? 0xff : rng());
        }
        write_file(path, b);
        Imported im(path);
        // A refusal is a good result too. Only graphs that were accepted have to hold together.
        if (im.graph == nullptr) continue;
        ++accepted;
        for (int i = 0; i < im.graph->n_nodes; ++i) {
            const ggml_tensor * node = im.graph->nodes[i];
            for (const ggml_tensor * src : node->src) {
                if (src) {
                    // Reading the type follows the pointer, which is the real test: a source
                    // outside the imported tensors would be touched here. The graph is not
                    // computed.
                    EXPECT_LT((int) src->type, (int) GGML_TYPE_COUNT);
                }
            }
            // An empty view reads nothing, so it has no range to check.
            if (node->view_src && ggml_nbytes(node) > 0) {
                // The end of the view, offset plus bytes reached, may coincide with the end of its
                // source but not pass it.
                EXPECT_LE(node->view_offs + ggml_nbytes(node), ggml_nbytes(node->view_src));
            }
        }
    }
    // Keeps the test from passing without having checked anything, as it would if each of the 600
    // files were refused.
    EXPECT_GT(accepted, 0); // corruptions of names and data still import
}

// Graphs of every record kind the import rebuilds differently: views with offsets and strides,
// permutations, reshapes and transposes, ops that keep their settings in the parameters, and leaves
// of F16, quantised and integer types. Each, exported and imported, computes bit for bit what the
// original computed, node by node.
struct RoundTripGraph {
    // Used for the file name as well as for the test name, so it must be unique within its table.
    const char * name;
    // Creates leaves with their values and returns the final tensor without computing it. A plain
    // function pointer, so the lambdas in the tables cannot capture and must build everything from
    // ctx.
    ggml_tensor * (*build)(ggml_context * ctx);
};

TEST_ROW_NAME(RoundTripGraph, name)

// Values that differ from element to element and are not too regular for the kernels.
ggml_tensor * filled(ggml_context * ctx, ggml_type type, int64_t ne0, int64_t ne1, int64_t ne2 = 1, float step = 0.37f) {
    // The count covers three dimensions; callers that need a fourth reshape the result.
    const int64_t n = ne0 * ne1 * ne2;
    std::vector<float> v((size_t) n);
    // Values lie between -2.25 and 1.75, starting at -0.25. The step sets how fast they vary, so
    // operands with different steps do not hold the same numbers; a step of 0 makes them all
    // -0.25.
    for (int64_t i = 0; i < n; ++i) v[(size_t) i] = std::sin((float) i * step) * 2.0f - 0.25f;
    ggml_tensor * t = ggml_new_tensor_3d(ctx, type, ne0, ne1, ne2);
    if (type == GGML_TYPE_F32) {
        memcpy(t->data, v.data(), ggml_nbytes(t));
    } else if (type == GGML_TYPE_F16) {
        ggml_fp32_to_fp16_row(v.data(), (ggml_fp16_t *) t->data, n);
    } else {
        // All remaining types are converted row by row, ne1 * ne2 rows of ne0 values. For the
        // quantised types ne0 has to be a multiple of the block length, which is why those leaves
        // are 64 wide. Integer tensors are made by rows_index instead.
        ggml_quantize_chunk(type, v.data(), t->data, 0, ne1 * ne2, ne0, nullptr);
    }
    return t;
}

// Makes a 32-bit integer leaf, used for row numbers and for positions.
ggml_tensor * rows_index(ggml_context * ctx, std::initializer_list<int32_t> rows) {
    ggml_tensor * t = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, (int64_t) rows.size());
    memcpy(t->data, rows.begin(), ggml_nbytes(t));
    return t;
}

const RoundTripGraph round_trip_graphs[] = {
    {"views_with_offsets_and_strides", [](ggml_context * ctx) {
         // Rows are 32 bytes apart. The view v takes columns 1 to 5 of rows 0, 2 and 4, with a row
         // stride of 64 bytes and an offset of 4.
         ggml_tensor * a = filled(ctx, GGML_TYPE_F32, 8, 6);
         // every other row, from the second column on
         ggml_tensor * v = ggml_view_2d(ctx, a, 5, 3, 2 * a->nb[1], a->nb[0]);
         // 15 values from byte 96 on, elements 24 to 38 of the 48. They are reshaped to 5 x 3 to
         // match v in the sum.
         ggml_tensor * w = ggml_view_1d(ctx, a, 15, 3 * a->nb[1]);
         return ggml_add(ctx, ggml_cont(ctx, v), ggml_reshape_2d(ctx, ggml_cont(ctx, w), 5, 3));
     }},
    {"sub_and_silu_back_of_every_other_row", [](ggml_context * ctx) {
         // dense rows at twice their stride: not contiguous, yet walked row by row
         ggml_tensor * a = filled(ctx, GGML_TYPE_F32, 4, 6);
         ggml_tensor * b = filled(ctx, GGML_TYPE_F32, 4, 3, 1, 0.19f);
         ggml_tensor * v = ggml_view_2d(ctx, a, 4, 3, 2 * a->nb[1], 0);
         return ggml_silu_back(ctx, v, ggml_sub(ctx, v, b));
     }},
    {"permute_reshape_transpose", [](ggml_context * ctx) {
         ggml_tensor * a = filled(ctx, GGML_TYPE_F32, 4, 6, 1);
         // 4 x 3 x 2 is permuted so that the first axis goes last, giving 3 x 2 x 4. That is then
         // read as 6 x 4 and transposed to 4 x 6, so each step depends on the shape and strides of
         // the one before.
         ggml_tensor * r = ggml_reshape_3d(ctx, a, 4, 3, 2);
         ggml_tensor * p = ggml_cont(ctx, ggml_permute(ctx, r, 2, 0, 1, 3));
         ggml_tensor * t = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, p, 6, 4)));
         return ggml_mul(ctx, t, t);
     }},
    {"ops_with_parameters", [](ggml_context * ctx) {
         ggml_tensor * a    = filled(ctx, GGML_TYPE_F32, 8, 3, 2);
         // One position for each of the two planes of a, as the rotation requires.
         ggml_tensor * pos  = rows_index(ctx, {3, 7});
         // From here on each operation keeps a setting in its parameters: scale factor, epsilon,
         // rotation width, softmax scale, masked past and slope. Losing one would change the
         // values although shapes and sources still match.
         ggml_tensor * n    = ggml_norm(ctx, ggml_scale(ctx, a, 0.75f), 1e-3f);
         ggml_tensor * rope = ggml_rope(ctx, n, pos, 8, 0, 16);
         ggml_tensor * sm   = ggml_soft_max_ext(ctx, ggml_reshape_2d(ctx, rope, 8, 6), nullptr, 0.5f, 0.0f);
         return ggml_leaky_relu(ctx, ggml_diag_mask_inf(ctx, sm, 1), 0.1f, false);
     }},
    {"f16_leaves", [](ggml_context * ctx) {
         ggml_tensor * w = filled(ctx, GGML_TYPE_F16, 32, 5);
         ggml_tensor * x = filled(ctx, GGML_TYPE_F32, 32, 3, 1, 0.11f);
         // Gathers three rows, out of order, so that g is 32 x 3 like x and the two products can
         // be added.
         ggml_tensor * g = ggml_get_rows(ctx, w, rows_index(ctx, {4, 0, 2}));
         return ggml_add(ctx, ggml_mul_mat(ctx, w, x), ggml_mul_mat(ctx, w, g));
     }},
    {"quantised_leaves", [](ggml_context * ctx) {
         ggml_tensor * w8 = filled(ctx, GGML_TYPE_Q8_0, 64, 4);
         ggml_tensor * w4 = filled(ctx, GGML_TYPE_Q4_0, 64, 4, 1, 0.23f);
         ggml_tensor * x  = filled(ctx, GGML_TYPE_F32, 64, 2, 1, 0.05f);
         // Rows taken from quantised weights come out as floats, so g can be the right-hand side
         // of the product with w4.
         ggml_tensor * g  = ggml_get_rows(ctx, w4, rows_index(ctx, {1, 3}));
         // rows 1 and 2 of w8, through a view of a view
         ggml_tensor * rows = ggml_view_2d(ctx, ggml_view_1d(ctx, w8, 64 * 3, w8->nb[1]), 64, 2, w8->nb[1], 0);
         // Both products are 4 x 2, one value for each row of weights and each column of the
         // right-hand side.
         ggml_tensor * sum  = ggml_add(ctx, ggml_mul_mat(ctx, w8, x), ggml_mul_mat(ctx, w4, g));
         // The offset of one float picks columns 1 and 2 of the sum, a 2 x 2 block of the same
         // shape as the product with the two viewed rows.
         return ggml_add(ctx, ggml_view_2d(ctx, sum, 2, 2, sum->nb[1], sizeof(float)), ggml_mul_mat(ctx, rows, x));
     }},
    {"copy_into_f16", [](ggml_context * ctx) {
         ggml_tensor * a   = filled(ctx, GGML_TYPE_F32, 6, 4);
         ggml_tensor * dst = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 6, 4);
         // The destination is a leaf, so its bytes go into the file. Context memory is not
         // cleared, and without this they would be undefined.
         memset(dst->data, 0, ggml_nbytes(dst));
         return ggml_mul_mat(ctx, ggml_cpy(ctx, ggml_sqr(ctx, a), dst), a);
     }},
    {"cast_names_itself_as_destination", [](ggml_context * ctx) {
         ggml_tensor * a = filled(ctx, GGML_TYPE_F32, 6, 4);
         // The cast lists itself as its second source, so the file holds a node whose source index
         // is its own. The import must accept that here although it refuses the same index for the
         // sum in the corruption table.
         return ggml_mul_mat(ctx, ggml_cast(ctx, ggml_sqr(ctx, a), GGML_TYPE_F16), a);
     }},
};

// Where a source sits in its graph: leaf k is k, node k is n_leafs + k, none is -1.
int64_t source_position(const ggml_cgraph * g, const ggml_tensor * t) {
    // The same numbering as in the file, which allows the result to be written into a record or
    // compared between two graphs.
    if (t == nullptr) return -1;
    for (int k = 0; k < g->n_leafs; ++k) {
        if (g->leafs[k] == t) return k;
    }
    for (int k = 0; k < g->n_nodes; ++k) {
        if (g->nodes[k] == t) return g->n_leafs + k;
    }
    // Differs from -1 so that a tensor foreign to the graph is not mistaken for an empty slot. As
    // an index in a file it is refused.
    return -2;
}

// The evaluation context holds the nodes exactly, so the work buffer is the caller's.
enum ggml_status compute(ggml_cgraph * g) {
    // Two threads, so kernels that split their work run split for both graphs.
    ggml_cplan plan = ggml_graph_plan(g, 2);
    // Owned by this function and released on return, so it has to live until the compute call is
    // done. The results are in the tensors, not here.
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.data();
    return ggml_graph_compute(g, &plan);
}

// Shared by the two tests over round_trip_graphs: one compares the values after import, the other
// the bytes of a second export.
class GraphRoundTrip : public ::testing::TestWithParam<RoundTripGraph> {
protected:
    // The row's graph in a context of its own (freed by the test), exported to `path`.
    ggml_cgraph * export_row(ggml_context *& ctx, const std::string & path) {
        // The context is returned through the parameter, because the caller still needs the
        // original tensors for comparison and frees them at its end.
        ctx = ggml_init({4u << 20, nullptr, false});
        if (ctx == nullptr) {
            return nullptr;
        }
        ggml_cgraph * gf = ggml_new_graph(ctx);
        // Building and exporting do not compute anything, so the leaves still have their first
        // values when the test compares them.
        ggml_build_forward_expand(gf, GetParam().build(ctx));
        export_graph(gf, path);
        return gf;
    }
};

TEST_P(GraphRoundTrip, ImportComputesWhatTheOriginalComputed) {
    ggml_context *    ctx  = nullptr;
    const std::string path = temp_path(std::string("round_trip_") + GetParam().name);
    ggml_cgraph *     gf   = export_row(ctx, path);
    ASSERT_NE(gf, nullptr);

    Imported im(path);
    // The import is complete by now, so the graph must work without its file. Removing it this
    // early also leaves nothing behind when an assertion below ends the test.
    std::remove(path.c_str());
    ASSERT_NE(im.graph, nullptr) << im.err;
    // The loops index both graphs with the original's counts, so differing counts must stop the
    // test.
    ASSERT_EQ(im.graph->n_leafs, gf->n_leafs);
    ASSERT_EQ(im.graph->n_nodes, gf->n_nodes);
    for (int i = 0; i < gf->n_leafs; ++i) {
        const ggml_tensor * want = gf->leafs[i];
        const ggml_tensor * got  = im.graph->leafs[i];
        EXPECT_EQ(got->type, want->type) << "leaf " << i;
        // An assertion, because the comparison below reads that many bytes from both sides.
        ASSERT_EQ(ggml_nbytes(got), ggml_nbytes(want)) << "leaf " << i;
        EXPECT_EQ(memcmp(got->data, want->data, ggml_nbytes(want)), 0) << "leaf " << i;
    }
    // only now: a copy node writes into its destination leaf
    ASSERT_EQ(compute(gf), GGML_STATUS_SUCCESS);
    // Each graph computes on its own copy of the leaves, so neither run can disturb the other's
    // input.
    ASSERT_EQ(compute(im.graph), GGML_STATUS_SUCCESS);
    for (int i = 0; i < gf->n_nodes; ++i) {
        // All nodes are compared and not just the last, so the first one to differ shows where the
        // import went wrong.
        const ggml_tensor * want = gf->nodes[i];
        const ggml_tensor * got  = im.graph->nodes[i];
        SCOPED_TRACE(std::string("node ") + std::to_string(i) + " " + ggml_op_name(want->op));
        EXPECT_EQ(got->type, want->type);
        for (int j = 0; j < GGML_MAX_DIMS; ++j) {
            EXPECT_EQ(got->ne[j], want->ne[j]) << j;
            // Strides are compared as well as counts: a transposed or viewed node with the right
            // shape and wrong strides would read other elements.
            EXPECT_EQ(got->nb[j], want->nb[j]) << j;
        }
        // Compared as raw bytes, which covers integers and floats alike, and the slots the
        // operation does not use.
        EXPECT_EQ(memcmp(got->op_params, want->op_params, GGML_MAX_OP_PARAMS), 0);
        for (int j = 0; j < GGML_MAX_SRC; ++j) {
            // Pointers differ between the graphs, so the sources are compared by position.
            EXPECT_EQ(source_position(im.graph, got->src[j]), source_position(gf, want->src[j])) << "source " << j;
        }
        ASSERT_EQ(ggml_nbytes(got), ggml_nbytes(want));
        // Bytes and not values: masked entries are minus infinity and the result must match
        // exactly, without a tolerance.
        EXPECT_EQ(memcmp(got->data, want->data, ggml_nbytes(want)), 0);
    }
    ggml_free(ctx);
}

// An imported graph exported again gives the same file, which imports again with the same ops.
TEST_P(GraphRoundTrip, AnImportedGraphExportsAsTheOriginalDid) {
    ggml_context *    ctx  = nullptr;
    const std::string path = temp_path(std::string("second_export_") + GetParam().name);
    ggml_cgraph *     gf   = export_row(ctx, path);
    ASSERT_NE(gf, nullptr);
    // Has to be read now, since the second export goes to the same path.
    const std::vector<uint8_t> first = read_file(path);

    Imported once(path);
    ASSERT_NE(once.graph, nullptr) << once.err;
    export_graph(once.graph, path);
    // Compares the complete files, names, parameters and leaf data included. This works because
    // neither graph has been computed; a copy node would have changed its destination leaf.
    EXPECT_EQ(read_file(path), first);
    Imported twice(path);
    std::remove(path.c_str());
    ASSERT_NE(twice.graph, nullptr) << twice.err;
    ASSERT_EQ(twice.graph->n_nodes, gf->n_nodes);
    for (int i = 0; i < gf->n_nodes; ++i) {
        EXPECT_EQ(twice.graph->nodes[i]->op, gf->nodes[i]->op) << "node " << i;
    }
    ggml_free(ctx);
}

INSTANTIATE_TEST_SUITE_P(Graphs, GraphRoundTrip, ::testing::ValuesIn(round_trip_graphs), test_names::param_name);

// Nodes whose strides reach beyond a dense layout of their counts: a copy into every other column of
// a matrix, and an in-place operation on such a column view. The import gives each node every byte
// its strides reach, as its exported size counts them, and computes the same elements.
const RoundTripGraph strided_graphs[] = {
    {"copy_into_a_strided_view", [](ggml_context * ctx) {
         // In both rows the target is a view of two floats in each 16-byte row of b, beginning at
         // byte 4. Its strides reach 3 * 16 + 2 * 4 = 56 bytes for 8 elements that would take 32
         // when dense.
         ggml_tensor * a = filled(ctx, GGML_TYPE_F32, 2, 4);
         ggml_tensor * b = filled(ctx, GGML_TYPE_F32, 4, 4, 1, 0.19f);
         return ggml_cpy(ctx, ggml_sqr(ctx, a), ggml_view_2d(ctx, b, 2, 4, b->nb[1], sizeof(float)));
     }},
    {"in_place_add_on_a_strided_view", [](ggml_context * ctx) {
         ggml_tensor * a = filled(ctx, GGML_TYPE_F32, 2, 4);
         ggml_tensor * b = filled(ctx, GGML_TYPE_F32, 4, 4, 1, 0.19f);
         return ggml_add_inplace(ctx, ggml_view_2d(ctx, b, 2, 4, b->nb[1], sizeof(float)), a);
     }},
};

class StridedNodeRoundTrip : public ::testing::TestWithParam<RoundTripGraph> {};

// A row's graph in a context of its own, exported and imported again; out is the row's result and
// got its imported node.
struct ReimportedRow {
    ggml_context *            ctx = nullptr;
    ggml_cgraph *             gf  = nullptr;
    ggml_tensor *             out = nullptr;
    // Null when the import refused the file; the reason is then in im->err.
    ggml_tensor *             got = nullptr;
    // Held by pointer because an Imported reads its file when constructed, and the file is written
    // only in the body of the constructor.
    std::unique_ptr<Imported> im;

    ReimportedRow(const RoundTripGraph & row, const std::string & prefix) {
        ctx = ggml_init({1u << 20, nullptr, false});
        if (ctx == nullptr) {
            // All other members, im included, stay null, so nothing after a failed check of ctx
            // may be used.
            return;
        }
        gf  = ggml_new_graph(ctx);
        out = row.build(ctx);
        ggml_build_forward_expand(gf, out);
        const std::string path = temp_path(prefix + row.name);
        export_graph(gf, path);
        im = std::make_unique<Imported>(path);
        std::remove(path.c_str());
        if (im->graph != nullptr) {
            // The row's result is the only tensor expanded, so it is the last node of the imported
            // graph as well.
            got = im->graph->nodes[im->graph->n_nodes - 1];
        }
    }
    ~ReimportedRow() {
        // Frees the original only. The imported contexts are freed by im, which shares no memory
        // with it.
        if (ctx) ggml_free(ctx);
    }
};

TEST_P(StridedNodeRoundTrip, NodeOwnsTheBytesItsStridesReach) {
    ReimportedRow row(GetParam(), "strided_");
    ASSERT_NE(row.ctx, nullptr);
    ASSERT_NE(row.got, nullptr) << row.im->err;
    ggml_tensor *    out = row.out;
    ggml_tensor *    got = row.got;
    const Imported & im  = *row.im;
    // 56 bytes against 8 * 4 = 32. If the view were dense the test would prove nothing about the
    // extra bytes, so it stops.
    ASSERT_GT(ggml_nbytes(out), (size_t) ggml_nelements(out) * sizeof(float)); // the case under test
    ASSERT_EQ(got->op, out->op);
    for (int j = 0; j < GGML_MAX_DIMS; ++j) {
        ASSERT_EQ(got->ne[j], out->ne[j]) << j;
        ASSERT_EQ(got->nb[j], out->nb[j]) << j;
    }
    // The memory of the evaluation context. The leaf that the original viewed is in the data
    // context, so a node still aliasing it would be found outside this range.
    const char * arena = (const char *) ggml_get_mem_buffer(im.eval);
    const char * first = (const char *) got->data;
    // The end is taken from the bytes the strides reach. Room for the 32 dense bytes alone would
    // let the last rows write past the arena.
    EXPECT_TRUE(first >= arena && first + ggml_nbytes(got) <= arena + ggml_get_mem_size(im.eval));

    ASSERT_EQ(compute(row.gf), GGML_STATUS_SUCCESS);
    ASSERT_EQ(compute(im.graph), GGML_STATUS_SUCCESS);
    // Elements are compared one by one, because the gaps between them differ by design: in the
    // original they hold other columns of b, in the import whatever the arena contained.
    for (int64_t i1 = 0; i1 < out->ne[1]; ++i1) {
        for (int64_t i0 = 0; i0 < out->ne[0]; ++i0) {
            // The last element, column 1 of row 3, is at 4 + 48 = 52 and ends at byte 56, the full
            // reach of the node.
            const size_t off = (size_t) i0 * out->nb[0] + (size_t) i1 * out->nb[1];
            float want, have;
            memcpy(&want, (const char *) out->data + off, sizeof(float));
            memcpy(&have, (const char *) got->data + off, sizeof(float));
            EXPECT_EQ(have, want) << i0 << ", " << i1;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Graphs, StridedNodeRoundTrip, ::testing::ValuesIn(strided_graphs), test_names::param_name);

// In-place forms of the operations whose result starts as a copy of their first source: the import
// gives the node data of its own, so the result must still start from that source.
const RoundTripGraph in_place_graphs[] = {
    {"acc_in_place", [](ggml_context * ctx) {
         // The 4 x 2 region is added to the squares at columns 1 to 4 of rows 0 and 1. Row 2 and
         // the other columns are not touched by b, so they show whether the result began as a copy
         // of its source.
         ggml_tensor * a = filled(ctx, GGML_TYPE_F32, 8, 3);
         ggml_tensor * b = filled(ctx, GGML_TYPE_F32, 4, 2, 1, 0.19f);
         return ggml_acc_inplace(ctx, ggml_sqr(ctx, a), b, a->nb[1], a->nb[2], a->nb[3], sizeof(float));
     }},
    {"set_in_place", [](ggml_context * ctx) {
         ggml_tensor * a = filled(ctx, GGML_TYPE_F32, 8, 3);
         ggml_tensor * b = filled(ctx, GGML_TYPE_F32, 4, 2, 1, 0.19f);
         // The same region size as above, but two floats in, so it replaces columns 2 to 5 of the
         // first two rows.
         return ggml_set_inplace(ctx, ggml_sqr(ctx, a), b, a->nb[1], a->nb[2], a->nb[3], 2 * sizeof(float));
     }},
    {"add_rel_pos_in_place", [](ggml_context * ctx) {
         // scores of 2 heads over a 2 x 3 grid of queries and a 2 x 2 one of keys
         ggml_tensor * a  = filled(ctx, GGML_TYPE_F32, 4, 6, 2);
         // 24 values as 2 x 2 x 3 x 2. A fourth dimension is needed for the heads, which filled
         // does not offer, hence the reshape.
         ggml_tensor * pw = ggml_reshape_4d(ctx, filled(ctx, GGML_TYPE_F32, 2, 6, 2, 0.19f), 2, 2, 3, 2);
         ggml_tensor * ph = ggml_reshape_4d(ctx, filled(ctx, GGML_TYPE_F32, 2, 6, 2, 0.29f), 2, 2, 3, 2);
         return ggml_add_rel_pos_inplace(ctx, ggml_sqr(ctx, a), pw, ph);
     }},
};

class InPlaceRoundTrip : public ::testing::TestWithParam<RoundTripGraph> {};

TEST_P(InPlaceRoundTrip, ResultStartsFromItsSource) {
    ReimportedRow row(GetParam(), "in_place_");
    ASSERT_NE(row.ctx, nullptr);
    ASSERT_NE(row.got, nullptr) << row.im->err;
    ASSERT_EQ(row.got->op, row.out->op);
    // Checked before the memory is filled and compared, as both use the size of one node on the
    // other.
    ASSERT_EQ(ggml_nbytes(row.got), ggml_nbytes(row.out));
    // the arena is not cleared: what the kernel does not write would show as noise
    memset(row.got->data, 0x7f, ggml_nbytes(row.got));
    ASSERT_EQ(compute(row.gf), GGML_STATUS_SUCCESS);
    ASSERT_EQ(compute(row.im->graph), GGML_STATUS_SUCCESS);
    // Compares all bytes, so the part outside the written region, which would still show the fill
    // pattern, counts as much as the region itself.
    EXPECT_EQ(memcmp(row.got->data, row.out->data, ggml_nbytes(row.out)), 0);
}

INSTANTIATE_TEST_SUITE_P(Graphs, InPlaceRoundTrip, ::testing::ValuesIn(in_place_graphs), test_names::param_name);

// Nodes that break their operation's rules. Each row builds a small valid graph whose node
// "under_test" imports and computes unedited; its export, edited in one field the way a crafted file
// could, must be refused with the rule's message before any kernel sees the node. A row may name one
// spare leaf ("spare") to point a source at.
struct NodeFileEdit {
    // Refers to the test's own buffer, which must outlive this object. Nothing reaches the disk
    // until the test writes the buffer back.
    std::vector<uint8_t> & bytes;
    const ggml_cgraph *    graph;
    size_t                 node; // offset of the record of "under_test"

    // Where record `t` starts: the header, then leaves with their data, then nodes.
    static size_t record_offset(const ggml_cgraph * g, const ggml_tensor * t) {
        // For the fixture's graph this gives 24 for the leaf, and 24 + 264 + 16 = 304 for the
        // node.
        size_t off = 24;
        for (int k = 0; k < g->n_leafs; ++k) {
            if (g->leafs[k] == t) return off;
            // Leaf records vary in length because their data is stored in line; node records are
            // all 304 bytes, as node data is not stored.
            off += 264 + ggml_nbytes(g->leafs[k]);
        }
        for (int k = 0; k < g->n_nodes; ++k) {
            if (g->nodes[k] == t) return off;
            off += 304;
        }
        // Not in the graph. The test checks this for the node under test, while the editors below
        // rely on the names they are given being in the graph.
        return SIZE_MAX;
    }
    // Parameters start 200 bytes into a record and take 4 bytes a slot: slot 1, the width of a
    // rotation, is at node + 204.
    void param_i32(int slot, int32_t v) { put<int32_t>(bytes, node + 200 + 4 * (size_t) slot, v); }
    void param_f32(int slot, float v) { put<float>(bytes, node + 200 + 4 * (size_t) slot, v); }
    // A null name empties the slot by writing -1. A name that is not in the graph ends up the same
    // way, so a misspelt one gives a missing source and not the intended one.
    void source(int slot, const char * name) {
        const ggml_tensor * t = name ? ggml_graph_get_tensor(graph, name) : nullptr;
        put<int32_t>(bytes, node + 264 + 4 * (size_t) slot, (int32_t) source_position(graph, t));
    }
    // New strides for the node, with room in the evaluation arena for every byte they reach.
    void strides(uint64_t nb0, uint64_t nb1, uint64_t nb2, uint64_t nb3) {
        const uint64_t nb[GGML_MAX_DIMS] = {nb0, nb1, nb2, nb3};
        for (int j = 0; j < GGML_MAX_DIMS; ++j) {
            // Counts and strides alternate in pairs of 8 bytes from byte 8 of the record on, so
            // the stride of dimension j is at 16 + 16 * j.
            put<uint64_t>(bytes, node + 16 + 16 * (size_t) j, nb[j]);
        }
        // Wider strides reach more bytes than the export had reserved. Without the extra room the
        // eval-size check would refuse the file first, and the kernel's layout rule would go
        // untested.
        put<uint64_t>(bytes, 16, field<uint64_t>(bytes, 16) + 4096);
    }
    // One 32-bit value of a leaf's data, as the file holds it.
    void leaf_i32(const char * name, size_t index, int32_t v) {
        // The index counts 32-bit values from the start of the leaf's data, so it also addresses
        // entries that the node reads through a view.
        put<int32_t>(bytes, record_offset(graph, ggml_graph_get_tensor(graph, name)) + 264 + 4 * index, v);
    }
    // A leaf of another type of the same element size (its data keeps its bytes).
    void leaf_type(const char * name, ggml_type type) {
        // The type is the first field of a record. The element size must not change, or this
        // leaf's data would have another length and all later records would appear to be
        // misplaced.
        put<uint32_t>(bytes, record_offset(graph, ggml_graph_get_tensor(graph, name)), (uint32_t) type);
    }
    void node_type(ggml_type type) { put<uint32_t>(bytes, node, (uint32_t) type); }
    // New strides for the view "name" (its record's size and data stay as they are).
    void view_strides(const char * name, uint64_t nb0, uint64_t nb1, uint64_t nb2, uint64_t nb3) {
        const size_t   at                = record_offset(graph, ggml_graph_get_tensor(graph, name));
        const uint64_t nb[GGML_MAX_DIMS] = {nb0, nb1, nb2, nb3};
        for (int j = 0; j < GGML_MAX_DIMS; ++j) {
            // The size in the header is left alone, unlike in strides, because a view needs no
            // room in the evaluation context.
            put<uint64_t>(bytes, at + 16 + 16 * (size_t) j, nb[j]);
        }
    }
};

// One rule an operation's node must keep. The build half must be valid, as the test first imports
// and computes it; the edit half should break this rule and no other.
struct NodeRule {
    const char * name;
    ggml_tensor * (*build)(ggml_context * ctx); // "under_test"; a leaf named "spare" is expanded too
    // Null entries are not expected: the test calls it for each row. Several rows share one
    // builder and differ only here.
    void (*edit)(NodeFileEdit & e);
    const char * message; // part of the report
};

TEST_ROW_NAME(NodeRule, name)

ggml_tensor * named(ggml_tensor * t, const char * name) {
    // Hands the tensor back, so a leaf can be named in the middle of an expression and later be
    // found by an edit.
    return ggml_set_name(t, name);
}

// The attention gradient has no constructor, so its node is made as a file would hold it: queries
// and output gradient of 2 rows, keys of 3, all 4 wide, values stored 3 x 4, and room for the three
// gradients. A spare value tensor of the wrong width comes with it.
ggml_tensor * flash_attn_back_node(ggml_context * ctx) {
    // Not a source of the node. It is found by name in the context and added to the graph by the
    // test, which puts it into the file.
    named(filled(ctx, GGML_TYPE_F32, 3, 3, 1, 0.53f), "spare");
    // Room for the three gradients one after another: 4 x 2 queries, 4 x 3 keys and 3 x 4 values,
    // 8 + 12 + 12 = 32 floats.
    ggml_tensor * t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 32);
    t->op           = GGML_OP_FLASH_ATTN_BACK;
    t->src[0]       = filled(ctx, GGML_TYPE_F32, 4, 2);
    t->src[1]       = filled(ctx, GGML_TYPE_F32, 4, 3, 1, 0.19f);
    t->src[2]       = filled(ctx, GGML_TYPE_F32, 3, 4, 1, 0.29f);
    t->src[3]       = filled(ctx, GGML_TYPE_F32, 4, 2, 1, 0.41f);
    return t;
}

// Fused attention of 2 heads: 4-wide queries of 3 rows over 5 half-precision keys and values,
// with a mask; a spare value tensor of 4 keys comes with it.
ggml_tensor * flash_attn_ext_node(ggml_context * ctx) {
    named(filled(ctx, GGML_TYPE_F16, 4, 4, 2, 0.53f), "spare");
    // A step of 0 makes each entry -0.25, a finite mask, so no key is shut out. The row count is
    // rounded up because the operation wants its mask padded.
    ggml_tensor * mask = filled(ctx, GGML_TYPE_F16, 5, GGML_PAD(3, GGML_KQ_MASK_PAD), 1, 0.0f);
    return ggml_flash_attn_ext(ctx, filled(ctx, GGML_TYPE_F32, 4, 3, 2), filled(ctx, GGML_TYPE_F16, 4, 5, 2, 0.19f),
                               filled(ctx, GGML_TYPE_F16, 4, 5, 2, 0.29f), mask, 0.5f, 0.0f);
}

// Two tokens routed to two of three experts each: ids {0, 1} and {2, 0}.
ggml_tensor * mul_mat_id_node(ggml_context * ctx) {
    ggml_tensor *   ids    = named(ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 2, 2), "ids");
    // The ids in storage order, which is what leaf_i32 indexes: 0 and 1 for the first token, 2 and
    // 0 for the second. Writing 3 at index 3 names an expert past the last, 2. Zeros at 1 and 2
    // choose expert 0 four times for two tokens.
    const int32_t   v[4]   = {0, 1, 2, 0};
    memcpy(ids->data, v, sizeof(v));
    return ggml_mul_mat_id(ctx, filled(ctx, GGML_TYPE_F32, 4, 3, 3), filled(ctx, GGML_TYPE_F32, 4, 1, 2, 0.19f), ids);
}

// A state-space scan of a 2 x 3 state over one sequence of 2 tokens ("seq", all 0), with a spare
// sequence table of one token.
ggml_tensor * ssm_scan_node(ggml_context * ctx) {
    ggml_tensor * spare = named(ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 1, 1), "spare");
    ggml_tensor * seq   = named(ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 1, 2), "seq");
    // Zero is the only valid sequence here, as there is one state. The rows that put 1 or -1 into
    // such a table therefore step just outside the range.
    memset(spare->data, 0, ggml_nbytes(spare));
    memset(seq->data, 0, ggml_nbytes(seq));
    // Passed twice below, since both operands are of the same 2 x 2 shape.
    ggml_tensor * B = filled(ctx, GGML_TYPE_F32, 2, 2, 1, 0.41f);
    return ggml_ssm_scan(ctx, filled(ctx, GGML_TYPE_F32, 2, 3), filled(ctx, GGML_TYPE_F32, 3, 2, 1, 0.19f),
                         filled(ctx, GGML_TYPE_F32, 3, 2, 1, 0.29f), filled(ctx, GGML_TYPE_F32, 2, 3, 1, 0.53f), B, B, seq);
}

// The leaf "values" read as 32-bit integers, the node's result too.
void values_as_integers(NodeFileEdit & e) {
    // Floats and 32-bit integers have the same size, so only the type field changes and the record
    // stays well formed. The refusal must then come from the type rule.
    e.leaf_type("values", GGML_TYPE_I32);
}

void values_and_result_as_integers(NodeFileEdit & e) {
    values_as_integers(e);
    // Needed where the result has its source's type. Left as a float, the node could be refused
    // for the mismatch before the question of a missing kernel came up.
    e.node_type(GGML_TYPE_I32);
}

ggml_tensor * add_8x3(ggml_context * ctx) {
    // The second operand has one row that repeats over the three of the first. That is valid for
    // floats, so the rows using this builder fail on their strides alone.
    return ggml_add(ctx, filled(ctx, GGML_TYPE_F32, 8, 3), filled(ctx, GGML_TYPE_F32, 8, 1));
}

// Most rows change a parameter, a source, a stride, a type or a value in a leaf. Spare tensors are
// chosen to miss by little and in one respect, for example a 5-wide addend against a sum 8 wide,
// which 5 does not divide.
const NodeRule node_rules[] = {
    {"rope_negative_width",
     [](ggml_context * ctx) { return ggml_rope(ctx, filled(ctx, GGML_TYPE_F32, 8, 3, 2), rows_index(ctx, {3, 7}), 8, 0, 16); },
     [](NodeFileEdit & e) { e.param_i32(1, -2); }, "rotation width outside the row"},
    {"rope_positions_not_i32",
     [](ggml_context * ctx) {
         return ggml_rope(ctx, filled(ctx, GGML_TYPE_F32, 8, 3, 2), named(rows_index(ctx, {3, 7}), "pos"), 8, 0, 16);
     },
     [](NodeFileEdit & e) { e.leaf_type("pos", GGML_TYPE_F32); }, "positions that do not fit"},
    {"rope_frequency_factors_outside_the_neox_form",
     [](ggml_context * ctx) {
         // Four factors, one for each pair of the 8 rotated values.
         ggml_tensor * factors = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
         for (int i = 0; i < 4; ++i) ggml_set_f32_1d(factors, i, 1.0f + 0.5f * (float) i);
         // mode 2: the NeoX form
         return ggml_rope_ext(ctx, filled(ctx, GGML_TYPE_F32, 8, 3, 2), rows_index(ctx, {3, 7}), factors, 8, 2, 16, 16,
                              10000.0f, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
     },
     [](NodeFileEdit & e) { e.param_i32(2, 0); }, "a rotation mode"},
    {"rope_positions_of_no_stride",
     [](ggml_context * ctx) {
         // Positions taken through a view, so that they have a node record whose strides can be
         // edited. At stride 0 both planes would read the first position.
         ggml_tensor * pos = named(ggml_view_1d(ctx, rows_index(ctx, {3, 7, 5}), 2, 0), "pos");
         return ggml_rope(ctx, filled(ctx, GGML_TYPE_F32, 8, 3, 2), pos, 8, 0, 16);
     },
     [](NodeFileEdit & e) { e.view_strides("pos", 0, 0, 0, 0); }, "positions that do not fit"},
    {"get_rows_float_indices",
     [](ggml_context * ctx) { return ggml_get_rows(ctx, filled(ctx, GGML_TYPE_F32, 4, 5), named(rows_index(ctx, {4, 0}), "rows")); },
     [](NodeFileEdit & e) { e.leaf_type("rows", GGML_TYPE_F32); }, "row indices"},
    {"add_operand_does_not_repeat",
     [](ggml_context * ctx) {
         named(filled(ctx, GGML_TYPE_F32, 5, 1), "spare");
         return ggml_add(ctx, filled(ctx, GGML_TYPE_F32, 8, 3), filled(ctx, GGML_TYPE_F32, 8, 1));
     },
     [](NodeFileEdit & e) { e.source(1, "spare"); }, "does not repeat to the sum"},
    {"add_source_missing",
     [](ggml_context * ctx) { return ggml_add(ctx, filled(ctx, GGML_TYPE_F32, 8, 3), filled(ctx, GGML_TYPE_F32, 8, 1)); },
     [](NodeFileEdit & e) { e.source(1, nullptr); }, "source its operation reads is missing"},
    {"mul_mat_operands_do_not_multiply",
     [](ggml_context * ctx) {
         named(filled(ctx, GGML_TYPE_F32, 5, 2), "spare");
         return ggml_mul_mat(ctx, filled(ctx, GGML_TYPE_F32, 8, 4), filled(ctx, GGML_TYPE_F32, 8, 2));
     },
     [](NodeFileEdit & e) { e.source(1, "spare"); }, "do not multiply"},
    {"copy_between_different_counts",
     [](ggml_context * ctx) {
         // 10 elements, against the 12 that both 4 x 3 and 6 x 2 hold. Differing shapes are fine
         // for a copy, differing counts are not.
         named(filled(ctx, GGML_TYPE_F32, 5, 2), "spare");
         return ggml_cpy(ctx, filled(ctx, GGML_TYPE_F32, 4, 3), filled(ctx, GGML_TYPE_F32, 6, 2));
     },
     [](NodeFileEdit & e) { e.source(0, "spare"); }, "different element counts"},
    {"soft_max_mask_too_short",
     [](ggml_context * ctx) {
         named(filled(ctx, GGML_TYPE_F32, 8, 2), "spare");
         return ggml_soft_max_ext(ctx, filled(ctx, GGML_TYPE_F32, 8, 4), filled(ctx, GGML_TYPE_F32, 8, 4), 0.5f, 0.0f);
     },
     [](NodeFileEdit & e) { e.source(1, "spare"); }, "mask that does not cover the rows"},
    {"norm_zero_epsilon",
     [](ggml_context * ctx) { return ggml_norm(ctx, filled(ctx, GGML_TYPE_F32, 8, 3), 1e-5f); },
     [](NodeFileEdit & e) { e.param_f32(0, 0.0f); }, "non-positive epsilon"},
    {"rms_norm_nan_epsilon",
     [](ggml_context * ctx) { return ggml_rms_norm(ctx, filled(ctx, GGML_TYPE_F32, 8, 3), 1e-5f); },
     [](NodeFileEdit & e) { e.param_f32(0, NAN); }, "non-positive epsilon"},
    {"group_norm_zero_groups",
     [](ggml_context * ctx) { return ggml_group_norm(ctx, filled(ctx, GGML_TYPE_F32, 4, 2, 4), 2); },
     [](NodeFileEdit & e) { e.param_i32(0, 0); }, "group count"},
    {"diag_mask_negative_past",
     [](ggml_context * ctx) { return ggml_diag_mask_inf(ctx, filled(ctx, GGML_TYPE_F32, 4, 4), 1); },
     [](NodeFileEdit & e) { e.param_i32(0, -1); }, "negative past length"},
    {"pool_1d_zero_window",
     [](ggml_context * ctx) { return ggml_pool_1d(ctx, filled(ctx, GGML_TYPE_F32, 8, 2), GGML_OP_POOL_AVG, 2, 2, 0); },
     [](NodeFileEdit & e) { e.param_i32(1, 0); e.param_i32(2, 0); }, "pool parameters"},
    {"pool_2d_zero_stride",
     [](ggml_context * ctx) { return ggml_pool_2d(ctx, filled(ctx, GGML_TYPE_F32, 6, 6), GGML_OP_POOL_MAX, 2, 2, 2, 2, 0, 0); },
     [](NodeFileEdit & e) { e.param_i32(3, 0); }, "pool parameters"},
    {"im2col_zero_stride",
     [](ggml_context * ctx) {
         return ggml_im2col(ctx, filled(ctx, GGML_TYPE_F16, 3, 2), filled(ctx, GGML_TYPE_F32, 10, 2), 1, 0, 0, 0, 1, 0,
                            false, GGML_TYPE_F32);
     },
     [](NodeFileEdit & e) { e.param_i32(0, 0); }, "convolution steps"},
    {"conv_transpose_1d_zero_stride",
     [](ggml_context * ctx) {
         return ggml_conv_transpose_1d(ctx, filled(ctx, GGML_TYPE_F32, 3, 2, 2), filled(ctx, GGML_TYPE_F32, 5, 2), 1, 0, 1);
     },
     [](NodeFileEdit & e) { e.param_i32(0, 0); }, "steps that do not fit"},
    {"upscale_source_larger_than_result",
     [](ggml_context * ctx) {
         // Doubling 2 x 2 gives 4 x 4, and a 6 x 6 source would need a scale below one.
         named(filled(ctx, GGML_TYPE_F32, 6, 6), "spare");
         return ggml_upscale(ctx, filled(ctx, GGML_TYPE_F32, 2, 2), 2);
     },
     [](NodeFileEdit & e) { e.source(0, "spare"); }, "smaller than the scaled source"},
    {"upscale_of_an_empty_source",
     [](ggml_context * ctx) {
         // A leaf with a count of 0 is a valid record without data. It is the operation that
         // cannot work with it, so the refusal must come from the node's own rule.
         named(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 0, 2), "spare");
         return ggml_upscale(ctx, filled(ctx, GGML_TYPE_F32, 2, 2), 2);
     },
     [](NodeFileEdit & e) { e.source(0, "spare"); }, "scaled source without elements"},
    {"get_rel_pos_of_an_empty_source",
     [](ggml_context * ctx) {
         // 5 relative offsets are right for a size of 3 (2 * 3 - 1), so only the empty last
         // dimension is wrong.
         named(ggml_new_tensor_3d(ctx, GGML_TYPE_F16, 4, 5, 0), "spare");
         return ggml_get_rel_pos(ctx, filled(ctx, GGML_TYPE_F16, 4, 5), 3, 3);
     },
     [](NodeFileEdit & e) { e.source(0, "spare"); }, "relative positions from a source"},
    {"permute_repeated_axis",
     [](ggml_context * ctx) { return ggml_permute(ctx, filled(ctx, GGML_TYPE_F32, 4, 3, 2), 2, 0, 1, 3); },
     [](NodeFileEdit & e) { e.param_i32(0, 0); }, "permutation axes"},
    {"argsort_order_out_of_range",
     [](ggml_context * ctx) { return ggml_argsort(ctx, filled(ctx, GGML_TYPE_F32, 6, 2), GGML_SORT_ORDER_DESC); },
     [](NodeFileEdit & e) { e.param_i32(0, 2); }, "sort order"},
    {"concat_dimension_out_of_range",
     [](ggml_context * ctx) { return ggml_concat(ctx, filled(ctx, GGML_TYPE_F32, 4, 2), filled(ctx, GGML_TYPE_F32, 4, 3), 1); },
     [](NodeFileEdit & e) { e.param_i32(0, 4); }, "joining dimension"},
    {"timestep_embedding_negative_width",
     [](ggml_context * ctx) { return ggml_timestep_embedding(ctx, filled(ctx, GGML_TYPE_F32, 3, 1), 2, 100); },
     [](NodeFileEdit & e) { e.param_i32(0, -1); }, "embedding width"},
    // the kernels' own layout and type rules: a node in strided elements, and the like
    {"add_into_strided_elements", add_8x3, [](NodeFileEdit & e) { e.strides(8, 64, 192, 192); },
     "element-wise operation of types or layout"},
    {"add_half_into_strided_elements",
     [](ggml_context * ctx) { return ggml_add(ctx, filled(ctx, GGML_TYPE_F16, 8, 3), filled(ctx, GGML_TYPE_F32, 8, 3)); },
     [](NodeFileEdit & e) { e.strides(4, 32, 96, 96); }, "a sum of types or layout"},
    {"add_half_broadcast_addend",
     [](ggml_context * ctx) {
         // One row for a sum of three. Float sums accept that, as add_8x3 shows, but the
         // half-precision sum does not.
         named(filled(ctx, GGML_TYPE_F32, 8, 1), "spare");
         return ggml_add(ctx, filled(ctx, GGML_TYPE_F16, 8, 3), filled(ctx, GGML_TYPE_F32, 8, 3));
     },
     [](NodeFileEdit & e) { e.source(1, "spare"); }, "a sum of types or layout"},
    {"add1_into_strided_elements",
     [](ggml_context * ctx) { return ggml_add1(ctx, filled(ctx, GGML_TYPE_F32, 8, 3), filled(ctx, GGML_TYPE_F32, 1, 1)); },
     [](NodeFileEdit & e) { e.strides(8, 64, 192, 192); }, "a sum of types or layout"},
    {"sub_into_strided_elements",
     [](ggml_context * ctx) { return ggml_sub(ctx, filled(ctx, GGML_TYPE_F32, 8, 3), filled(ctx, GGML_TYPE_F32, 8, 3)); },
     [](NodeFileEdit & e) { e.strides(8, 64, 192, 192); }, "element-wise operation of types or layout"},
    {"mul_into_strided_elements",
     [](ggml_context * ctx) { return ggml_mul(ctx, filled(ctx, GGML_TYPE_F32, 8, 3), filled(ctx, GGML_TYPE_F32, 8, 1)); },
     [](NodeFileEdit & e) { e.strides(8, 64, 192, 192); }, "element-wise operation of types or layout"},
    {"div_of_integers",
     [](ggml_context * ctx) {
         return ggml_div(ctx, filled(ctx, GGML_TYPE_F32, 8, 3), named(filled(ctx, GGML_TYPE_F32, 8, 1), "b"));
     },
     [](NodeFileEdit & e) { e.leaf_type("b", GGML_TYPE_I32); }, "element-wise operation of types or layout"},
    {"node_elements_over_each_other", add_8x3, [](NodeFileEdit & e) { e.strides(4, 0, 32, 32); },
     "lay the node's elements over each other"},
    {"acc_into_a_strided_node",
     [](ggml_context * ctx) {
         // The edit moves the rows from 32 to 64 bytes apart. The strides handed to the
         // constructor describe the region inside a dense result and stay as they were.
         ggml_tensor * a = filled(ctx, GGML_TYPE_F32, 8, 3);
         return ggml_acc(ctx, a, filled(ctx, GGML_TYPE_F32, 4, 2), a->nb[1], a->nb[2], a->nb[3], 0);
     },
     [](NodeFileEdit & e) { e.strides(4, 64, 192, 192); }, "accumulation of types or layout"},
    {"out_prod_broadcast_planes",
     [](ggml_context * ctx) {
         named(filled(ctx, GGML_TYPE_F32, 4, 2, 1), "spare"); // one plane, which the constructor repeats
         return ggml_out_prod(ctx, filled(ctx, GGML_TYPE_F32, 4, 2, 2), filled(ctx, GGML_TYPE_F32, 3, 2, 2));
     },
     [](NodeFileEdit & e) { e.source(0, "spare"); }, "product of types or layout"},
    {"out_prod_into_strided_elements",
     [](ggml_context * ctx) { return ggml_out_prod(ctx, filled(ctx, GGML_TYPE_F32, 4, 2), filled(ctx, GGML_TYPE_F32, 3, 2)); },
     [](NodeFileEdit & e) { e.strides(8, 32, 96, 96); }, "product of types or layout"},
    {"im2col_of_a_bfloat_kernel",
     [](ggml_context * ctx) {
         // Both half-precision formats take 2 bytes, so the record's length is unchanged and only
         // the meaning of the kernel's data differs.
         return ggml_im2col(ctx, named(filled(ctx, GGML_TYPE_F16, 3, 2), "kernel"), filled(ctx, GGML_TYPE_F32, 10, 2), 1,
                            0, 0, 0, 1, 0, false, GGML_TYPE_F32);
     },
     [](NodeFileEdit & e) { e.leaf_type("kernel", GGML_TYPE_BF16); }, "convolution of types or layout"},
    {"im2col_into_rows_apart",
     [](ggml_context * ctx) {
         return ggml_im2col(ctx, filled(ctx, GGML_TYPE_F16, 3, 2), filled(ctx, GGML_TYPE_F32, 10, 2), 1, 0, 0, 0, 1, 0,
                            false, GGML_TYPE_F32);
     },
     [](NodeFileEdit & e) { e.strides(4, 32, 256, 256); }, "convolution of types or layout"},
    {"copy_from_integers",
     [](ggml_context * ctx) {
         return ggml_cpy(ctx, named(filled(ctx, GGML_TYPE_F32, 4, 3), "from"), ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 4, 3));
     },
     [](NodeFileEdit & e) { e.leaf_type("from", GGML_TYPE_I32); }, "a copy from a type"},
    {"flash_attn_back_values_unlike_the_queries", flash_attn_back_node,
     [](NodeFileEdit & e) { e.source(2, "spare"); }, "shapes do not fit each other"},
    {"flash_attn_back_into_strided_elements", flash_attn_back_node,
     [](NodeFileEdit & e) { e.strides(8, 256, 256, 256); }, "gradients of a layout"},
    {"flash_attn_back_mask_choice_out_of_range", flash_attn_back_node,
     [](NodeFileEdit & e) { e.param_i32(0, 2); }, "mask choice out of range"},
    {"pad_into_a_strided_node",
     [](ggml_context * ctx) { return ggml_pad(ctx, filled(ctx, GGML_TYPE_F32, 4, 3), 1, 1, 0, 0); },
     [](NodeFileEdit & e) { e.strides(4, 32, 128, 128); }, "padding of or into rows"},
    {"pad_shorter_than_its_source",
     [](ggml_context * ctx) {
         // The padded row is 4 + 1 = 5 long, one less than this source's row of 6.
         named(filled(ctx, GGML_TYPE_F32, 6, 3), "spare");
         return ggml_pad(ctx, filled(ctx, GGML_TYPE_F32, 4, 3), 1, 1, 0, 0);
     },
     [](NodeFileEdit & e) { e.source(0, "spare"); }, "padded row shorter than its source row"},
    {"set_into_a_strided_node",
     [](ggml_context * ctx) {
         ggml_tensor * a = filled(ctx, GGML_TYPE_F32, 8, 3);
         return ggml_set(ctx, a, filled(ctx, GGML_TYPE_F32, 4, 2), a->nb[1], a->nb[2], a->nb[3], 0);
     },
     [](NodeFileEdit & e) { e.strides(4, 64, 192, 192); }, "region set into or from"},
    {"cross_entropy_loss_of_a_transposed_view",
     [](ggml_context * ctx) {
         // the transposed view comes before the loss, made dense by a copy
         ggml_tensor * t = named(ggml_transpose(ctx, filled(ctx, GGML_TYPE_F32, 3, 3)), "spare");
         // Using the view in the copy puts it among the nodes before the loss. The edit can then
         // name it as a source without breaking the rule that sources come first.
         return ggml_cross_entropy_loss(ctx, ggml_cont(ctx, t), filled(ctx, GGML_TYPE_F32, 3, 3, 1, 0.19f));
     },
     [](NodeFileEdit & e) { e.source(0, "spare"); }, "loss of tensors that are not contiguous"},
    {"rms_norm_back_into_strided_elements",
     [](ggml_context * ctx) {
         return ggml_rms_norm_back(ctx, filled(ctx, GGML_TYPE_F32, 8, 3), filled(ctx, GGML_TYPE_F32, 8, 3, 1, 0.19f), 1e-5f);
     },
     [](NodeFileEdit & e) { e.strides(8, 64, 192, 192); }, "normalisation gradient of or into rows"},
    {"sum_rows_into_strided_elements",
     [](ggml_context * ctx) { return ggml_sum_rows(ctx, filled(ctx, GGML_TYPE_F32, 8, 3)); },
     [](NodeFileEdit & e) { e.strides(8, 8, 24, 24); }, "row sums of or into rows"},
    {"argsort_into_strided_indices",
     [](ggml_context * ctx) { return ggml_argsort(ctx, filled(ctx, GGML_TYPE_F32, 8, 3), GGML_SORT_ORDER_ASC); },
     [](NodeFileEdit & e) { e.strides(8, 64, 192, 192); }, "sort into indices"},
    {"repeat_into_strided_elements",
     [](ggml_context * ctx) { return ggml_repeat(ctx, filled(ctx, GGML_TYPE_F32, 4, 1), filled(ctx, GGML_TYPE_F32, 4, 3)); },
     [](NodeFileEdit & e) { e.strides(8, 32, 96, 96); }, "repeat of or into rows"},
    {"concat_into_strided_elements",
     [](ggml_context * ctx) { return ggml_concat(ctx, filled(ctx, GGML_TYPE_F32, 4, 2), filled(ctx, GGML_TYPE_F32, 4, 3), 1); },
     [](NodeFileEdit & e) { e.strides(8, 32, 160, 160); }, "join of or into rows"},
    {"get_rows_into_strided_elements",
     [](ggml_context * ctx) { return ggml_get_rows(ctx, filled(ctx, GGML_TYPE_F32, 4, 5), rows_index(ctx, {4, 0})); },
     [](NodeFileEdit & e) { e.strides(8, 32, 64, 64); }, "rows gathered from or into"},
    {"get_rows_back_into_a_strided_node",
     [](ggml_context * ctx) {
         return ggml_get_rows_back(ctx, filled(ctx, GGML_TYPE_F32, 4, 2), rows_index(ctx, {4, 0}),
                                   filled(ctx, GGML_TYPE_F32, 4, 5));
     },
     [](NodeFileEdit & e) { e.strides(4, 32, 160, 160); }, "rows scattered from or into"},
    {"diag_into_strided_elements",
     [](ggml_context * ctx) { return ggml_diag(ctx, filled(ctx, GGML_TYPE_F32, 3, 1)); },
     [](NodeFileEdit & e) { e.strides(8, 24, 72, 72); }, "diagonal of or into rows"},
    {"pool_2d_into_a_strided_node",
     [](ggml_context * ctx) { return ggml_pool_2d(ctx, filled(ctx, GGML_TYPE_F32, 6, 6), GGML_OP_POOL_MAX, 2, 2, 2, 2, 0, 0); },
     [](NodeFileEdit & e) { e.strides(4, 16, 48, 48); }, "pool of or into planes"},
    {"arange_into_strided_values",
     [](ggml_context * ctx) { return ggml_arange(ctx, 0.0f, 4.0f, 1.0f); },
     [](NodeFileEdit & e) { e.strides(8, 32, 32, 32); }, "range into values"},
    {"win_part_into_a_strided_node",
     [](ggml_context * ctx) { return ggml_win_part(ctx, filled(ctx, GGML_TYPE_F32, 2, 5, 3), 2); },
     [](NodeFileEdit & e) { e.strides(4, 8, 16, 128); }, "windows into a tensor that is not contiguous"},
    {"rope_half_into_strided_elements",
     [](ggml_context * ctx) { return ggml_rope(ctx, filled(ctx, GGML_TYPE_F16, 8, 3, 2), rows_index(ctx, {3, 7}), 8, 0, 16); },
     [](NodeFileEdit & e) { e.strides(4, 32, 96, 192); }, "rotation of or into rows"},
    {"mul_mat_of_weights_without_a_dot_product",
     [](ggml_context * ctx) {
         // Integers are as large as floats, so shapes and strides still fit and only the type of
         // the weights is at fault.
         return ggml_mul_mat(ctx, named(filled(ctx, GGML_TYPE_F32, 8, 4), "w"), filled(ctx, GGML_TYPE_F32, 8, 2));
     },
     [](NodeFileEdit & e) { e.leaf_type("w", GGML_TYPE_I32); }, "product of types"},
    {"ssm_conv_of_transposed_weights",
     [](ggml_context * ctx) {
         // 2 channels, a window of 4, one sequence of 2 tokens
         ggml_tensor * w   = named(ggml_transpose(ctx, filled(ctx, GGML_TYPE_F32, 2, 4, 1, 0.29f)), "spare");
         ggml_tensor * seq = ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 1, 2);
         memset(seq->data, 0, ggml_nbytes(seq));
         // The dense copy is the valid operand. The transposed view has the same 4 x 2 shape, so
         // pointing the node at it changes the layout alone.
         return ggml_ssm_conv(ctx, filled(ctx, GGML_TYPE_F32, 3, 2, 1), filled(ctx, GGML_TYPE_F32, 2, 2, 1, 0.19f),
                              ggml_cont(ctx, w), seq);
     },
     [](NodeFileEdit & e) { e.source(2, "spare"); }, "states or weights of a layout"},
    {"ssm_scan_of_half_precision_inputs",
     [](ggml_context * ctx) {
         // a state of 2 x 3 for one sequence of 2 tokens
         named(filled(ctx, GGML_TYPE_F16, 3, 2), "spare");
         // Cleared below because the import looks at the sequence numbers of this table, and the
         // unedited graph must pass.
         ggml_tensor * seq = ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 1, 2);
         memset(seq->data, 0, ggml_nbytes(seq));
         ggml_tensor * B = filled(ctx, GGML_TYPE_F32, 2, 2, 1, 0.41f);
         return ggml_ssm_scan(ctx, filled(ctx, GGML_TYPE_F32, 2, 3), filled(ctx, GGML_TYPE_F32, 3, 2, 1, 0.19f),
                              filled(ctx, GGML_TYPE_F32, 3, 2, 1, 0.29f), filled(ctx, GGML_TYPE_F32, 2, 3, 1, 0.53f), B, B,
                              seq);
     },
     [](NodeFileEdit & e) { e.source(1, "spare"); }, "operands of a layout or type"},
    {"ssm_scan_sequences_of_fewer_tokens", ssm_scan_node, [](NodeFileEdit & e) { e.source(6, "spare"); },
     "sequences that do not fit"},
    {"ssm_scan_sequence_outside_the_states", ssm_scan_node, [](NodeFileEdit & e) { e.leaf_i32("seq", 1, 1); },
     "a sequence outside the states"},
    {"ssm_conv_negative_sequence",
     [](ggml_context * ctx) {
         // 2 channels, a window of 4, one sequence of 2 tokens
         ggml_tensor * seq = named(ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 1, 2), "seq");
         memset(seq->data, 0, ggml_nbytes(seq));
         return ggml_ssm_conv(ctx, filled(ctx, GGML_TYPE_F32, 3, 2, 1), filled(ctx, GGML_TYPE_F32, 2, 2, 1, 0.19f),
                              filled(ctx, GGML_TYPE_F32, 4, 2, 1, 0.29f), seq);
     },
     [](NodeFileEdit & e) { e.leaf_i32("seq", 0, -1); }, "a sequence outside the states"},
    {"flash_attn_ext_values_of_fewer_keys", flash_attn_ext_node, [](NodeFileEdit & e) { e.source(2, "spare"); },
     "values or a mask that do not fit the keys"},
    {"flash_attn_ext_precision_out_of_range", flash_attn_ext_node, [](NodeFileEdit & e) { e.param_i32(2, 2); },
     "attention precision out of range"},
    {"flash_attn_ext_into_strided_elements", flash_attn_ext_node, [](NodeFileEdit & e) { e.strides(8, 64, 128, 384); },
     "attention operands of a type or layout"},
    {"soft_max_into_rows_apart_from_their_index",
     [](ggml_context * ctx) { return ggml_soft_max(ctx, filled(ctx, GGML_TYPE_F32, 8, 1, 3)); },
     [](NodeFileEdit & e) { e.strides(4, 1 << 20, 32, 96); }, "soft-max into rows that are not dense"},
    {"conv_transpose_1d_into_a_strided_node",
     [](ggml_context * ctx) {
         return ggml_conv_transpose_1d(ctx, filled(ctx, GGML_TYPE_F32, 3, 2, 2), filled(ctx, GGML_TYPE_F32, 5, 2), 1, 0, 1);
     },
     [](NodeFileEdit & e) { e.strides(8, 64, 128, 128); }, "convolution of types or layout"},
    {"timestep_embedding_into_a_strided_node",
     [](ggml_context * ctx) { return ggml_timestep_embedding(ctx, filled(ctx, GGML_TYPE_F32, 3, 1), 4, 100); },
     [](NodeFileEdit & e) { e.strides(8, 64, 192, 192); }, "timesteps or embeddings"},
    {"get_rows_index_past_the_table",
     [](ggml_context * ctx) { return ggml_get_rows(ctx, filled(ctx, GGML_TYPE_F32, 4, 5), named(rows_index(ctx, {4, 0}), "rows")); },
     [](NodeFileEdit & e) { e.leaf_i32("rows", 0, 5); }, "a row index outside the table"},
    {"get_rows_negative_index_through_a_view",
     [](ggml_context * ctx) {
         // The view takes entries 1 and 2 of the three. The edit changes entry 2 of the leaf, the
         // second index the node reads, so the check has to follow the view's offset to find it.
         ggml_tensor * rows = named(rows_index(ctx, {4, 0, 2}), "rows");
         return ggml_get_rows(ctx, filled(ctx, GGML_TYPE_F32, 4, 5), ggml_view_1d(ctx, rows, 2, sizeof(int32_t)));
     },
     [](NodeFileEdit & e) { e.leaf_i32("rows", 2, -1); }, "a row index outside the table"},
    {"get_rows_back_index_past_the_result",
     [](ggml_context * ctx) {
         // The result has five rows, 0 to 4, so the 5 written by the edit is the first index past
         // the end.
         return ggml_get_rows_back(ctx, filled(ctx, GGML_TYPE_F32, 4, 2), named(rows_index(ctx, {4, 0}), "rows"),
                                   filled(ctx, GGML_TYPE_F32, 4, 5));
     },
     [](NodeFileEdit & e) { e.leaf_i32("rows", 1, 5); }, "a row index outside the result"},
    {"mul_mat_id_expert_past_the_stack", mul_mat_id_node, [](NodeFileEdit & e) { e.leaf_i32("ids", 3, 3); },
     "an expert id outside the experts"},
    {"mul_mat_id_expert_chosen_more_often_than_tokens", mul_mat_id_node,
     [](NodeFileEdit & e) {
         e.leaf_i32("ids", 1, 0);
         e.leaf_i32("ids", 2, 0);
     },
     "an expert chosen more often than there are tokens"},
    {"sum_of_integers",
     [](ggml_context * ctx) { return ggml_sum(ctx, named(filled(ctx, GGML_TYPE_F32, 4, 3), "values")); },
     values_and_result_as_integers, "a sum of a type"},
    // operand types the dispatcher has no kernel for, the node's shape and layout being right
    {"sqr_of_integers", [](ggml_context * ctx) { return ggml_sqr(ctx, named(filled(ctx, GGML_TYPE_F32, 8, 3), "values")); },
     values_and_result_as_integers, "of types the kernels have none for"},
    {"soft_max_of_integers",
     [](ggml_context * ctx) { return ggml_soft_max(ctx, named(filled(ctx, GGML_TYPE_F32, 8, 3), "values")); },
     values_and_result_as_integers, "of types the kernels have none for"},
    {"mean_of_integers", [](ggml_context * ctx) { return ggml_mean(ctx, named(filled(ctx, GGML_TYPE_F32, 8, 3), "values")); },
     values_as_integers, "of types the kernels have none for"},
    {"argsort_of_integers",
     [](ggml_context * ctx) {
         return ggml_argsort(ctx, named(filled(ctx, GGML_TYPE_F32, 8, 3), "values"), GGML_SORT_ORDER_ASC);
     },
     values_as_integers, "of types the kernels have none for"},
    {"get_rows_back_of_integers",
     [](ggml_context * ctx) {
         return ggml_get_rows_back(ctx, named(filled(ctx, GGML_TYPE_F32, 4, 2), "values"), rows_index(ctx, {4, 0}),
                                   filled(ctx, GGML_TYPE_F32, 4, 5));
     },
     values_as_integers, "of types the kernels have none for"},
    {"set_into_integers",
     [](ggml_context * ctx) {
         ggml_tensor * a = named(filled(ctx, GGML_TYPE_F32, 8, 3), "values");
         return ggml_set(ctx, a, filled(ctx, GGML_TYPE_F32, 4, 2), a->nb[1], a->nb[2], a->nb[3], 0);
     },
     values_and_result_as_integers, "of types the kernels have none for"},
    {"win_unpart_zero_window",
     [](ggml_context * ctx) {
         // The unpartition needs real windows as its source. 5 x 3 is padded to 6 x 4 and cut into
         // 2 x 2 windows, six in all.
         ggml_tensor * parts = ggml_win_part(ctx, filled(ctx, GGML_TYPE_F32, 2, 5, 3), 2);
         return ggml_win_unpart(ctx, parts, 5, 3, 2);
     },
     [](NodeFileEdit & e) { e.param_i32(0, 0); }, "window size"},
};

class BrokenNode : public ::testing::TestWithParam<NodeRule> {};

// Works in two halves: the untouched export has to import and compute, then the edited one has to
// be refused. The first half rules out that the graph was invalid to begin with.
TEST_P(BrokenNode, ImportsUneditedAndIsRefusedEdited) {
    ggml_context * ctx = ggml_init({1u << 20, nullptr, false});
    ASSERT_NE(ctx, nullptr);
    ggml_cgraph * gf = ggml_new_graph(ctx);
    // The result gets its name here, so builders need not name it and every edit can rely on it.
    ggml_build_forward_expand(gf, named(GetParam().build(ctx), "under_test"));
    // Most rows have no spare. One that is already in the graph, such as a transposed view used by
    // a copy, is not added again.
    if (ggml_tensor * spare = ggml_get_tensor(ctx, "spare")) {
        ggml_build_forward_expand(gf, spare);
    }
    const std::string path = temp_path(std::string("node_rule_") + GetParam().name);
    export_graph(gf, path);
    {
        // The inner block frees this import before the edited file is tried. Computing it does not
        // touch the file, whose bytes are read afterwards.
        Imported im(path);
        ASSERT_NE(im.graph, nullptr) << im.err;
        EXPECT_EQ(compute(im.graph), GGML_STATUS_SUCCESS);
    }

    std::vector<uint8_t> bytes = read_file(path);
    // Found in the original graph, whose leaves and nodes are in the order of the file. The other
    // editors look up their records in the same way.
    NodeFileEdit         e{bytes, gf, NodeFileEdit::record_offset(gf, ggml_graph_get_tensor(gf, "under_test"))};
    // A node that was not found has the offset SIZE_MAX; the edits would then write far outside
    // the buffer.
    ASSERT_LT(e.node, bytes.size());
    GetParam().edit(e);
    write_file(path, bytes);
    Imported im(path);
    std::remove(path.c_str());
    EXPECT_EQ(im.graph, nullptr);
    // A null graph alone would not do: an edit that hit the wrong field would be refused as well,
    // only for another reason.
    EXPECT_NE(im.err.find(GetParam().message), std::string::npos) << im.err;
    // Freed last, since the edit looks up names and positions in the original graph.
    ggml_free(ctx);
}

INSTANTIATE_TEST_SUITE_P(Rules, BrokenNode, ::testing::ValuesIn(node_rules), test_names::param_name);

} // namespace
