// Control-vector files: the vectors of the "direction.<L>" tensors, scaled by the file's strength
// and summed over files into one layer-major array; every message of a refused file or list, and
// files the reading must survive (many tensors, huge layer numbers).
#include "control-vector/control-vector.h"
#include "failing-requests.h"
#include "test-names.h"
#include "tiny-model.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

bool contains(const std::string & text, const std::string & what) {
    return text.find(what) != std::string::npos;
}

constexpr int64_t k_width = 8;

// A control-vector file; each tensor i's value j is 10 i + j unless given.
class vector_file {
public:
    void add(const std::string & name, std::vector<int64_t> ne = { k_width }, ggml_type type = GGML_TYPE_F32) {
        g_.add(name, std::move(ne), type);
        tiny_tensor & t = g_.tensors.back();
        t.values.resize(ggml_nelements_of(t));
        for (size_t j = 0; j < t.values.size(); ++j) {
            t.values[j] = 10.0f * (float) (g_.tensors.size() - 1) + (float) j;
        }
    }
    const std::string & path() { return path_.empty() ? (path_ = g_.write()) : path_; }
    const tiny_tensor & tensor(size_t i) const { return g_.tensors[i]; }

private:
    static size_t ggml_nelements_of(const tiny_tensor & t) {
        size_t n = 1;
        for (int64_t d : t.ne) {
            n *= (size_t) d;
        }
        return n;
    }
    tiny_gguf   g_;
    std::string path_;
};

struct loaded {
    llama_control_vector_load_result result;
    std::string                      err;
};

loaded load(const std::vector<llama_control_vector_load_info> & infos) {
    testing::internal::CaptureStderr();
    loaded l{ llama_control_vector_load(infos), {} };
    l.err = testing::internal::GetCapturedStderr();
    return l;
}

TEST(ControlVectorFiles, LayersWithoutATensorAreZeroRows) {
    vector_file f;
    f.add("direction.1");
    f.add("direction.3");
    f.add("direction.2.weight"); // counts as layer 2 but is not found by its name
    f.add("bias.other");
    const loaded l = load({ { 2.0f, f.path() } });
    ASSERT_EQ(l.result.n_embd, k_width) << l.err;
    ASSERT_EQ(l.result.data.size(), 3u * k_width);
    for (int64_t j = 0; j < k_width; ++j) {
        EXPECT_EQ(l.result.data[j], 2.0f * (float) j);
        EXPECT_EQ(l.result.data[k_width + j], 0.0f);
        EXPECT_EQ(l.result.data[2 * k_width + j], 2.0f * (10.0f + (float) j));
    }
    EXPECT_EQ(l.err, "");
}

TEST(ControlVectorFiles, FilesAreScaledAndSummed) {
    vector_file a, b;
    a.add("direction.2");
    a.add("direction.1");
    b.add("direction.1");
    b.add("direction.2");
    const loaded l = load({ { 0.5f, a.path() }, { -1.0f, b.path() } });
    ASSERT_EQ(l.result.n_embd, k_width) << l.err;
    ASSERT_EQ(l.result.data.size(), 2u * k_width);
    for (int64_t j = 0; j < k_width; ++j) {
        // a: layer 2 is tensor 0, layer 1 tensor 1; b the other way round
        EXPECT_EQ(l.result.data[j], 0.5f * (10.0f + (float) j) - 1.0f * (float) j);
        EXPECT_EQ(l.result.data[k_width + j], 0.5f * (float) j - 1.0f * (10.0f + (float) j));
    }

    // strength 0 gives zeros
    const loaded z = load({ { 0.0f, a.path() } });
    EXPECT_EQ(z.result.data, std::vector<float>(2 * k_width, 0.0f));
}

TEST(ControlVectorFiles, AFailedOrMismatchedLaterFileEndsTheLoadWithTheSumSoFar) {
    vector_file a, deeper, wider;
    a.add("direction.1");
    deeper.add("direction.2");
    wider.add("direction.1", { 2 * k_width });
    const loaded first = load({ { 1.0f, a.path() } });

    const loaded l = load({ { 1.0f, a.path() }, { 1.0f, deeper.path() }, { 1.0f, a.path() } });
    EXPECT_EQ(l.result.data, first.result.data);
    EXPECT_EQ(l.err, "llama_control_vector_load: control vector in " + deeper.path() +
                         " does not match previous vector dimensions\n");
    const loaded w = load({ { 1.0f, a.path() }, { 1.0f, wider.path() } });
    EXPECT_EQ(w.result.data, first.result.data);
    EXPECT_TRUE(contains(w.err, "does not match previous vector dimensions")) << w.err;

    const loaded missing = load({ { 1.0f, a.path() }, { 1.0f, "/nonexistent/v.gguf" } });
    EXPECT_EQ(missing.result.data, first.result.data);
    EXPECT_EQ(missing.err, "llama_control_vector_load_one: failed to load control vector from /nonexistent/v.gguf\n");

    const loaded none = load({});
    EXPECT_EQ(none.result.n_embd, -1);
    EXPECT_EQ(none.err, "llama_control_vector_load: no vectors passed\n");
}

TEST(ControlVectorFiles, ManyTensorsAreRead) {
    // more tensors than a directory context of a fixed size would take
    vector_file f;
    for (int l = 1; l <= 300; ++l) {
        f.add("direction." + std::to_string(l));
    }
    const loaded l = load({ { 1.0f, f.path() } });
    ASSERT_EQ(l.result.n_embd, k_width) << l.err;
    ASSERT_EQ(l.result.data.size(), 300u * k_width);
    EXPECT_EQ(l.result.data[299 * k_width + 3], 10.0f * 299 + 3);
}

// Each tensor of the directory is taken in the file's order and each layer's found through an
// index: searching every tensor by name for each made this file take minutes.
TEST(ControlVectorFiles, ManyTensorsOfNoLayerAreReadInLinearTime) {
    vector_file f;
    f.add("direction.1");
    for (int k = 0; k < 150000; ++k) {
        f.add("other." + std::to_string(k)); // layer 0: read, and no layer's
    }
    f.add("direction.4096");
    const loaded l = load({ { 1.0f, f.path() } });
    ASSERT_EQ(l.result.n_embd, k_width) << l.err;
    ASSERT_EQ(l.result.data.size(), 4096u * k_width);
    EXPECT_EQ(l.result.data[3], 3.0f);
    EXPECT_EQ(l.result.data[4095 * k_width + 3], 10.0f * 150001 + 3);
    EXPECT_EQ(l.result.data[k_width], 0.0f); // layer 2 has no tensor
}

struct bad_file {
    const char *                         name;
    std::function<void(vector_file &)>   make;
    const char *                         message;
};
TEST_ROW_NAME(bad_file, name)

class ControlVectorBadFile : public testing::TestWithParam<bad_file> {};

TEST_P(ControlVectorBadFile, FailsWithItsMessage) {
    vector_file f;
    GetParam().make(f);
    const loaded l = load({ { 1.0f, f.path() } });
    EXPECT_EQ(l.result.n_embd, -1);
    EXPECT_TRUE(l.result.data.empty());
    EXPECT_EQ(l.err, std::string("llama_control_vector_load_one: ") + GetParam().message + f.path() + "\n");
}

const bad_file k_bad_files[] = {
    { "layer_0", [](vector_file & f) { f.add("direction.1"); f.add("direction.0"); }, "direction tensor invalid in " },
    { "negative_layer", [](vector_file & f) { f.add("direction.-2"); }, "direction tensor invalid in " },
    { "layer_not_a_number", [](vector_file & f) { f.add("direction.x"); }, "direction tensor invalid in " },
    { "layer_beyond_32_bits", [](vector_file & f) { f.add("direction.4294967297"); }, "direction tensor invalid in " },
    { "f16_tensor", [](vector_file & f) { f.add("direction.1", { k_width }, GGML_TYPE_F16); },
      "direction tensor invalid in " },
    { "two_dimensions", [](vector_file & f) { f.add("other", { k_width, 2 }); }, "direction tensor invalid in " },
    { "widths_differ", [](vector_file & f) { f.add("direction.1"); f.add("direction.2", { k_width + 1 }); },
      "direction tensor sizes mismatched in " },
    { "no_tensors", [](vector_file &) {}, "no direction tensors found in " },
    { "huge_layer_number", [](vector_file & f) { f.add("direction.2000000000"); },
      "layer 2000000000 is beyond the 4096 layers a control vector may have, in " },
};
INSTANTIATE_TEST_SUITE_P(Files, ControlVectorBadFile, testing::ValuesIn(k_bad_files), test_names::param_name);

TEST(ControlVectorFiles, ANonGgufFileFails) {
    const std::string path = testing::TempDir() + "qlfn-not-a-vector.bin";
    FILE * f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs("GGUF but not really", f);
    fclose(f);
    const loaded l = load({ { 1.0f, path } });
    EXPECT_EQ(l.result.n_embd, -1);
    EXPECT_TRUE(contains(l.err, "llama_control_vector_load_one: failed to load control vector from " + path)) << l.err;
    remove(path.c_str());
}

// A file whose reading runs out of memory fails like any bad file, with the width -1, instead of
// throwing past the loader (a caller frees the model and context it made only on that width).
// The request refused is the copy of a long name's text before its first '.', a size no other
// request of the reading has.
TEST(ControlVectorFiles, ReadingThatRunsOutOfMemoryFailsTheFile) {
    if (!failing_requests::is_installed()) {
        GTEST_SKIP() << "allocations cannot be made to fail in this build";
    }
    const std::string prefix(40, 'w');
    vector_file f;
    f.add("direction.1");
    f.add(prefix + ".1");
    const std::string path = f.path();
    testing::internal::CaptureStderr();
    llama_control_vector_load_result result = { 0, {} };
    const failing_requests::refusal r = failing_requests::refuse_next_on_this_thread(
        prefix.size() + 1, [&] { result = llama_control_vector_load({ { 1.0f, path } }); });
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.was_refused);
    EXPECT_FALSE(r.has_thrown);
    EXPECT_EQ(result.n_embd, -1);
    EXPECT_TRUE(result.data.empty());
    EXPECT_TRUE(contains(err, "llama_control_vector_load_one: ran out of memory reading " + path)) << err;
    const loaded again = load({ { 1.0f, path } });
    EXPECT_EQ(again.result.n_embd, k_width) << "the same file reads once memory is there";
}

} // namespace
