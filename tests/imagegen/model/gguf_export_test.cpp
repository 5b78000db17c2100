// GGUF export: what convert writes (names, sizes, types, bytes), the block-type fallback to F16, a
// VAE after the model, and exports that must fail without leaving a file.
#include "imagegen.h"
#include "model/model-loader.h"
#include "model_file_helpers.h"
#include "util/log.h"

#include "failing-requests.h"
#include "heap-in-use.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <new>
#include <thread>

namespace {

// Each test exports into a scratch directory, reads the result back through ModelLoader and
// compares the records' names, types and sizes, and in some tests the values, with the source or
// with expected rows. Failure tests raise the log level and capture standard output around the
// call, then look for the message in it and check what is on disk. The last test skips convert and
// calls save_to_gguf_file on one loader while memory requests are refused. This map, which the
// tests use for lookups, holds pointers into the loader's own records, so the loader must outlive
// it and stay unchanged.
std::map<std::string, const TensorStorage *> by_name(const ModelLoader & loader) {
    std::map<std::string, const TensorStorage *> out;
    for (const TensorStorage & ts : loader.storages()) {
        // A repeated name would leave only its last record here, so a number of tensors has to be
        // taken from storages(), not from this map.
        out[ts.name] = &ts;
    }
    return out;
}

TEST(GgufExport, KeepingTypesGivesTheSourcesNamesSizesAndValues) {
    scratch_dir       dir;
    const std::string out = dir.file("out.gguf");
    // GGML_TYPE_COUNT asks for no particular type, so each tensor keeps its own unless its rows
    // cannot hold it; the null path means there is no separate VAE.
    ASSERT_TRUE(convert(fixture_path("tiny.safetensors").c_str(), nullptr, out.c_str(), GGML_TYPE_COUNT));

    ModelLoader source, written;
    ASSERT_TRUE(source.init_from_file(fixture_path("tiny.safetensors")));
    ASSERT_TRUE(written.init_from_file(out));
    // Equal counts, together with the lookup of each written name below, show that no tensor was
    // dropped as well as that none was added.
    ASSERT_EQ(written.storages().size(), source.storages().size());
    const auto in = by_name(source);
    for (const TensorStorage & ts : written.storages()) {
        SCOPED_TRACE(ts.name);
        // Asserted rather than expected, because at() on the next line throws for a missing name.
        ASSERT_EQ(in.count(ts.name), 1u);
        const TensorStorage & src = *in.at(ts.name);
        EXPECT_EQ(ts.type, src.type); // BF16 was widened: F32
        EXPECT_FALSE(ts.is_bf16);
        // All five sizes are compared, not just the first n_dims, so the unused trailing ones must
        // match too.
        EXPECT_EQ(std::vector<int64_t>(ts.ne, ts.ne + 5), std::vector<int64_t>(src.ne, src.ne + 5));
    }
    EXPECT_EQ(load_all_f32(written), load_all_f32(source));
}

TEST(GgufExport, BlockTypesFallBackToF16WhereRowsDoNotTile) {
    scratch_dir dir;
    // Shapes here are in safetensors order, outermost first, while ne runs innermost first: {2,
    // 256} is read as rows of 256 values, and the {4, 4, 3, 3} kernel as rows of 3.
    write_bytes(dir.file("m"), safetensors_of({
                                   {"model.diffusion_model.input_blocks.1.0.in_layers.2.weight", "F16", {4, 4, 3, 3}, ""},
                                   {"model.diffusion_model.input_blocks.1.1.proj_in.weight", "F16", {64, 64}, ""},
                                   {"model.diffusion_model.input_blocks.1.1.attn1.to_q.weight", "F32", {64, 64}, ""},
                                   {"model.diffusion_model.input_blocks.1.1.norm.bias", "F32", {64}, ""},
                                   {"model.diffusion_model.out.2.weight", "BF16", {2, 256}, ""},
                               }));
    // Q4_0 packs 32 values to a block, so rows of 64 and 256 tile, but the kernel's rows of 3 do
    // not. Neither do those of proj_in, whose 64 values per row become rows of one in a 1x1
    // kernel. Q4_K needs 256 values, which only out.2.weight has. F16 and BF16 store single
    // values, so they never fall back.
    const struct {
        ggml_type   wanted;
        const char * kernel, * proj_in, * to_q, * bias, * out;
    } rows[] = {
        {GGML_TYPE_Q4_0, "f16", "f16", "q4_0", "q4_0", "q4_0"},
        {GGML_TYPE_Q4_K, "f16", "f16", "f16", "f16", "q4_K"},
        {GGML_TYPE_F16, "f16", "f16", "f16", "f16", "f16"},
        {GGML_TYPE_BF16, "bf16", "bf16", "bf16", "bf16", "bf16"},
    };
    for (const auto & row : rows) {
        SCOPED_TRACE(ggml_type_name(row.wanted));
        const std::string out = dir.file(std::string("out-") + ggml_type_name(row.wanted));
        // An empty VAE path counts as none, just as the null pointer does in the other tests.
        ASSERT_TRUE(convert(dir.file("m").c_str(), "", out.c_str(), row.wanted));
        ModelLoader written;
        ASSERT_TRUE(written.init_from_file(out));
        const auto t = by_name(written);
        EXPECT_STREQ(ggml_type_name(t.at("model.diffusion_model.input_blocks.1.0.in_layers.2.weight")->type), row.kernel);
        const TensorStorage * proj_in = t.at("model.diffusion_model.input_blocks.1.1.proj_in.weight");
        EXPECT_STREQ(ggml_type_name(proj_in->type), row.proj_in);
        EXPECT_EQ(proj_in->ne[0], 1); // written as a 1x1 kernel
        // The source's 64 by 64 matrix moves to the last two sizes, giving {1, 1, 64, 64}.
        EXPECT_EQ(proj_in->ne[3], 64);
        EXPECT_STREQ(ggml_type_name(t.at("model.diffusion_model.input_blocks.1.1.attn1.to_q.weight")->type), row.to_q);
        EXPECT_STREQ(ggml_type_name(t.at("model.diffusion_model.input_blocks.1.1.norm.bias")->type), row.bias);
        EXPECT_STREQ(ggml_type_name(t.at("model.diffusion_model.out.2.weight")->type), row.out);
    }
}

// Kept types too: a block-type projection made a 1x1 kernel no longer tiles its blocks (rows of one
// value), so it is written as F16; a weight whose rows still tile keeps its type.
TEST(GgufExport, KeptBlockTypeOfA1x1KernelFallsBackToF16) {
    scratch_dir dir;
    // Sizes are in ggml order here, so {32, 2} is two rows of 32 values, each exactly one Q8_0
    // block. Both tensors start out alike, and only the projection's new shape can make their
    // types differ.
    write_gguf_zeros(dir.file("in.gguf"), {{"model.diffusion_model.input_blocks.1.1.proj_in.weight", {32, 2}, GGML_TYPE_Q8_0},
                                           {"model.diffusion_model.input_blocks.1.1.attn1.to_q.weight", {32, 2}, GGML_TYPE_Q8_0}});
    const std::string out = dir.file("out.gguf");
    ASSERT_TRUE(convert(dir.file("in.gguf").c_str(), nullptr, out.c_str(), GGML_TYPE_COUNT));
    ModelLoader written;
    ASSERT_TRUE(written.init_from_file(out));
    const auto t = by_name(written);
    const TensorStorage * proj_in = t.at("model.diffusion_model.input_blocks.1.1.proj_in.weight");
    EXPECT_EQ(proj_in->type, GGML_TYPE_F16);
    // The inner parentheses keep the commas between the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(std::vector<int64_t>(proj_in->ne, proj_in->ne + 4), (std::vector<int64_t>{1, 1, 32, 2}));
    EXPECT_EQ(t.at("model.diffusion_model.input_blocks.1.1.attn1.to_q.weight")->type, GGML_TYPE_Q8_0);
    // 1 * 1 * 32 * 2 = 64 values, so the change of type and shape must neither lose nor add any.
    EXPECT_EQ(load_all_f32(written).at(proj_in->name), std::vector<float>(64, 0.0f));
}

TEST(GgufExport, Bf16OutputHoldsTheSourcesValues) {
    scratch_dir       dir;
    const std::string out = dir.file("out.gguf");
    // BF16 has eight significant bits, and the largest eighth below 16, 15.875 = 127/8, needs only
    // seven, so the values can be compared for equality without a tolerance.
    ASSERT_TRUE(convert(fixture_path("tiny.safetensors").c_str(), nullptr, out.c_str(), GGML_TYPE_BF16));
    ModelLoader source, written;
    ASSERT_TRUE(source.init_from_file(fixture_path("tiny.safetensors")));
    ASSERT_TRUE(written.init_from_file(out));
    ASSERT_EQ(written.storages().size(), source.storages().size());
    for (const TensorStorage & ts : written.storages()) {
        EXPECT_EQ(ts.type, GGML_TYPE_BF16) << ts.name;
    }
    // The fixture's values (eighths below 16) are exact in BF16.
    EXPECT_EQ(load_all_f32(written), load_all_f32(source));
}

TEST(GgufExport, VaeTensorsComeLastUnderTheFirstStageName) {
    scratch_dir       dir;
    const std::string out = dir.file("out.gguf");
    ASSERT_TRUE(convert(fixture_path("tiny.safetensors").c_str(),
                        fixture_path("diffusers/vae/diffusion_pytorch_model.safetensors").c_str(), out.c_str(),
                        GGML_TYPE_COUNT));
    ModelLoader written;
    ASSERT_TRUE(written.init_from_file(out));
    ASSERT_EQ(written.storages().size(), 7u);
    // Taking the last record relies on the loader listing tensors in the order the file holds
    // them.
    const TensorStorage & last = written.storages().back();
    EXPECT_EQ(last.name, "first_stage_model.decoder.mid.attn_1.q.weight");
    EXPECT_EQ(std::vector<int64_t>(last.ne, last.ne + 4), (std::vector<int64_t>{1, 1, 4, 4}));
    // Making the matrix a 1x1 kernel changes its sizes but not the order of its values: flat index
    // 7 is still column 3 of row 1 in rows of four.
    EXPECT_EQ(load_all_f32(written).at(last.name)[7], fixture_value(310, 7));
}

// An output naming the model or its VAE is refused and the file stays as it was: opening it for
// writing would truncate it.
TEST(GgufExport, OutputNamingAnInputKeepsIt) {
    // The inputs are copies, so an export that did truncate its input would not damage the shared
    // fixture.
    scratch_dir       dir;
    const std::string model = dir.file("model.safetensors"), vae = dir.file("vae.safetensors");
    std::filesystem::copy_file(fixture_path("tiny.safetensors"), model);
    std::filesystem::copy_file(fixture_path("tiny.safetensors"), vae);
    // One size serves both files, since they are copies of the same fixture.
    const auto size = std::filesystem::file_size(model);
    // The refusal is recognised by its message, so logging has to be on during the calls; it is
    // turned off again after the loop.
    set_sd_log_level(1);
    for (const std::string & out : {model, vae}) {
        testing::internal::CaptureStdout();
        EXPECT_FALSE(convert(model.c_str(), vae.c_str(), out.c_str(), GGML_TYPE_F16)) << out;
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_NE(log.find("convert: output file " + out + " is an input file"), std::string::npos) << log;
        EXPECT_EQ(std::filesystem::file_size(out), size) << out;
    }
    set_sd_log_level(0);
}

// input is either a path or one of the short names "long", "empty" and "zero_byte", for files the
// test makes itself. An empty output stands for out.gguf in the scratch directory, and message is
// a part of the log that must appear.
struct failed_export {
    const char * label;
    std::string  input;
    std::string  vae;
    std::string  output;
    ggml_type    type;
    const char * message;
};
TEST_ROW_NAME(failed_export, label)

class GgufExportFails : public testing::TestWithParam<failed_export> {};

TEST_P(GgufExportFails, WritesNothing) {
    scratch_dir dir;
    write_bytes(dir.file("long"), safetensors_of({{std::string(140, 'n'), "F32", {1}, ""}}));
    // The second shape gives 4 * 0 = 0 elements. The ordinary tensor before it shows that one
    // tensor that cannot be stored refuses the whole export.
    write_bytes(dir.file("empty"), safetensors_of({{"model.diffusion_model.out.2.weight", "F32", {64, 64}, ""},
                                                   {"model.diffusion_model.out.2.bias", "F32", {4, 0}, ""}}));
    // A JSON key may hold a zero byte; the tensor record's name ends there, at the other key.
    write_bytes(dir.file("zero_byte"), safetensors_of({{"first_stage_model.a", "F32", {1}, ""},
                                                       {"first_stage_model.a\\u0000b", "F32", {2}, ""}}));
    const failed_export & c       = GetParam();
    // The rows are built before any test has a scratch directory, so they can only name these
    // files, and the full path is put together here.
    const bool            is_made = c.input == "long" || c.input == "empty" || c.input == "zero_byte";
    const std::string     input   = is_made ? dir.file(c.input) : c.input;
    const std::string     out   = c.output.empty() ? dir.file("out.gguf") : c.output;
    set_sd_log_level(1);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(convert(input.c_str(), c.vae.c_str(), out.c_str(), c.type));
    const std::string log = testing::internal::GetCapturedStdout();
    set_sd_log_level(0);
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    // This also holds for the row whose output directory does not exist: the export must not
    // create it.
    EXPECT_FALSE(std::filesystem::exists(out));
}

const failed_export failed_exports[] = {
    {"missing_input", "/nonexistent/model.safetensors", "", "", GGML_TYPE_COUNT,
     "init model loader from file failed: '/nonexistent/model.safetensors'"},
    {"missing_vae", fixture_path("tiny.safetensors"), "/nonexistent/vae", "", GGML_TYPE_COUNT,
     "init model loader from file failed: '/nonexistent/vae'"},
    {"unwritable_output", fixture_path("tiny.safetensors"), "", "/nonexistent/dir/out.gguf", GGML_TYPE_COUNT,
     "trying to save tensors to /nonexistent/dir/out.gguf"},
    {"name_too_long", "long", "", "", GGML_TYPE_COUNT, "too long"},
    {"name_with_zero_byte", "zero_byte", "", "", GGML_TYPE_COUNT, "has a zero byte"},
    {"no_elements", "empty", "", "", GGML_TYPE_Q4_0,
     "tensor 'model.diffusion_model.out.2.bias' has no elements, which GGUF cannot store"},
    {"unsupported_type", fixture_path("tiny.safetensors"), "", "", GGML_TYPE_I32, "cannot export to type i32"},
};

INSTANTIATE_TEST_SUITE_P(Exports, GgufExportFails, testing::ValuesIn(failed_exports),
                         test_names::param_name);

// An export that runs out of memory part-way frees what it made (the backend it measures alignments
// with, the tensors' context, the GGUF context): each request of an export refused in turn, over
// and over, keeps no memory.
TEST(GgufExport, AnExportThatRunsOutOfMemoryKeepsNothing) {
    if (!failing_requests::is_installed()) {
        GTEST_SKIP() << "needs an operator new of its own, which AddressSanitizer keeps";
    }
    scratch_dir dir;
    write_gguf_zeros(dir.file("in.gguf"),
                     {{"model.diffusion_model.out.0.weight", {8, 4}}, {"model.diffusion_model.out.2.bias", {4}}});
    // Loaded before any request is counted or refused, so the numbers below cover the export
    // alone.
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(dir.file("in.gguf")));
    const std::string out = dir.file("out.gguf");
    // Runs the export once per request, refusing the first, then the second and so on, so that
    // each point of failure is reached. The result is ignored, since an export may let the
    // exception out or return.
    const auto        sweep = [&](long n_requests) {
        for (long k = 1; k <= n_requests; ++k) {
            failing_requests::nth_request = k;
            try {
                loader.save_to_gguf_file(out, GGML_TYPE_F16);
            } catch (const std::bad_alloc &) {
            }
            // Cleared each time, because an export that ends before its k-th request would leave
            // the counter armed for later allocations.
            failing_requests::nth_request = 0;
        }
    };
    const long unreachable = 1L << 40;
    // Only this thread's requests count, so that another thread cannot shift which one is refused.
    failing_requests::only_thread = std::this_thread::get_id();
    failing_requests::nth_request = unreachable;
    ASSERT_TRUE(loader.save_to_gguf_file(out, GGML_TYPE_F16));
    // The counter drops by one per request: after five it stands at 2^40 - 5, and the difference
    // is 5. The exchange reads it and disarms it in one step.
    const long n_requests = unreachable - failing_requests::nth_request.exchange(0);
    ASSERT_GT(n_requests, 0);
    sweep(n_requests); // whatever a first failure makes once

    const size_t before = heap_in_use_bytes();
    // Repeating the sweep makes a small leak visible: 205 bytes kept per sweep add up to 4100,
    // over the 4096 allowed for the heap's own variation.
    for (int i = 0; i < 20; ++i) {
        sweep(n_requests);
    }
    const size_t after = heap_in_use_bytes();
    failing_requests::only_thread = std::thread::id();
    // The allowance is added to before instead of subtracting the two, as the unsigned difference
    // would wrap if the heap had shrunk.
    EXPECT_LT(after, before + 4096) << 20 * n_requests << " failed exports kept " << after - before << " bytes";
    // The same loader must still export after all the refusals, so a failure may not damage its
    // records.
    EXPECT_TRUE(loader.save_to_gguf_file(out, GGML_TYPE_F16));
}

} // namespace
