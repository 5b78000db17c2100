// The model loader over one file and over split files: the tensor index (files, offsets, bounds),
// the counters, the architecture, and every refusal of a malformed file or split set.
#include "loader/llama-model-loader.h"
#include "gguf/gguf-impl.h"
#include "llama-impl.h"
#include "log_capture.h"
#include "loader/llama-file.h"
#include "model_fixture.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>

using llama_test::gguf_file_builder;
using llama_test::log_capture;
using llama_test::scoped_env;
using llama_test::scratch_dir;

namespace {

// Builds small GGUF files in a scratch directory, opens them with llama_model_loader and compares
// the index, the counters, the log or the exception text with exact expected values. load_error
// reduces a construction to a string: the exception's message on failure, an empty string on
// success, so a refusal test also fails when the load unexpectedly succeeds. write_split_set
// supplies the multi-file input, and its edit hook damages a split just before it is written.
// Tests that need the loader afterwards construct it directly and read its weights, files and
// mappings.
std::string load_error(const std::string & path, const llama_model_kv_override * overrides = nullptr) {
    try {
        llama_model_loader ml(path, false, false, overrides);
    } catch (const std::exception & e) {
        return e.what();
    }
    return "";
}

// Writes a split set "<prefix>-0000i-of-0000n.gguf": split i holds tensors t<i>a and t<i>b.
void write_split_set(const std::string & prefix, int n_split, const std::function<void(int, gguf_file_builder &)> & edit = {}) {
    for (int i = 0; i < n_split; ++i) {
        gguf_file_builder b;
        // Only the first split names the architecture, so a set opened through it must take the
        // model-wide value from there.
        if (i == 0) {
            gguf_set_val_str(b.meta(), "general.architecture", "llama");
        }
        // split.no counts from 0 while the file name counts from 1: i = 0 is written as
        // "-00001-of-". The value types matter too, as a split.count stored as u32 is refused.
        gguf_set_val_u16(b.meta(), "split.no", (uint16_t) i);
        gguf_set_val_u16(b.meta(), "split.count", (uint16_t) n_split);
        // This is the total over the whole set, not this file's share: 6 for three splits.
        gguf_set_val_i32(b.meta(), "split.tensors.count", 2 * n_split);
        // The last argument seeds the tensor's byte pattern. Seeds 10 * i and 10 * i + 1 differ
        // for each tensor of the sets used here, so reading from the wrong split or offset shows
        // up as wrong bytes.
        b.add_tensor("t" + std::to_string(i) + "a", GGML_TYPE_F32, 16, 1, 10 * i);
        b.add_tensor("t" + std::to_string(i) + "b", GGML_TYPE_F16, 32, 2, 10 * i + 1);
        // The hook runs after the regular keys and tensors are in place, so it can replace, remove
        // or add to them. An empty std::function tests false and must not be called, hence the
        // check.
        if (edit) {
            edit(i, b);
        }
        char path[4096];
        llama_split_path(path, sizeof(path), prefix.c_str(), i, n_split);
        b.write(path);
    }
}

} // namespace

TEST(ModelLoader, IndexesOneFileWithOffsetsInsideIt) {
    scratch_dir dir;
    const std::string path = dir.path("m.gguf");
    llama_test::write_small_model(path, 3);

    log_capture log;
    llama_model_loader ml(path, true, false, nullptr);
    EXPECT_EQ(ml.get_arch(), LLM_ARCH_LLAMA);
    EXPECT_EQ(ml.get_arch_name(), "llama");
    EXPECT_EQ(ml.n_tensors, 3);
    EXPECT_EQ(ml.n_kv, 3);
    EXPECT_EQ(ml.gguf_version, 3);
    EXPECT_EQ(ml.n_elements, 3 * 32);
    // Three F32 tensors of 32 elements, 4 bytes each: 384 bytes of tensor data, without the
    // metadata.
    EXPECT_EQ(ml.n_bytes, 3u * 32 * 4);
    EXPECT_TRUE(ml.use_mmap);
    EXPECT_EQ(ml.files.size(), 1u);
    EXPECT_EQ(ml.contexts.size(), 1u);
    // The GUESSED bit is combined with the type when it was inferred from the weights and not read
    // from the file, so the two parts are compared together.
    EXPECT_EQ(ml.ftype, LLAMA_FTYPE_ALL_F32 | LLAMA_FTYPE_GUESSED);

    // The offsets point at each tensor's own bytes in the file.
    for (int i = 0; i < 3; ++i) {
        const auto & w = ml.weights[i];
        EXPECT_EQ(w.idx, 0);
        std::vector<uint8_t> bytes(ggml_nbytes(w.tensor));
        // The offset counts from the start of the file, not from the start of the data section, so
        // it can be given to an absolute seek directly.
        ml.files[0]->seek(w.offset, SEEK_SET);
        ml.files[0]->read_raw(bytes.data(), bytes.size());
        EXPECT_EQ(bytes, llama_test::tensor_pattern(bytes.size(), i)) << ggml_get_name(w.tensor);
        // Construction only describes the tensors. Even with mapping requested, their data
        // pointers stay null.
        EXPECT_EQ(w.tensor->data, nullptr);
    }
    // With three tensors the last is block 1 at index 2, so block 2 is the first name that must
    // not be found. find_weight answers a miss with null, while require_weight below throws.
    EXPECT_NE(ml.find_weight("blk.1.attn_q.weight"), nullptr);
    EXPECT_EQ(ml.find_weight("blk.2.attn_q.weight"), nullptr);
    EXPECT_EQ(ml.get_tensor_meta("token_embd.weight"), ml.weights[0].tensor);
    EXPECT_STREQ(ml.get_tensor_name(2), "blk.1.attn_q.weight");
    try {
        ml.require_weight("nope");
        ADD_FAILURE() << "require_weight found a missing tensor";
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "require_weight: tensor 'nope' not found");
    }

    // The whole captured text is compared, so one extra log line during the load fails the test as
    // well.
    EXPECT_EQ(log.text(), "llama_model_loader: loaded meta data with 3 key-value pairs and 3 tensors from " + path +
                              " (version GGUF V3 (latest))\n");
}

TEST(ModelLoader, FileTypeComesFromTheFileOrIsGuessedFromTheWeights) {
    scratch_dir dir;
    {
        gguf_file_builder b;
        gguf_set_val_str(b.meta(), "general.architecture", "llama");
        b.add_tensor("a", GGML_TYPE_F32, 32);
        // A Q4_K block covers 256 values, so each row here is exactly one block.
        b.add_tensor("b", GGML_TYPE_Q4_K, 256, 2);
        b.add_tensor("c", GGML_TYPE_Q4_K, 256, 2);
        b.write(dir.path("guess.gguf"));
        // The stored type is deliberately not the one the guess gives: Q4_K tensors are guessed as
        // Q4_K_M, while the key says Q4_K_S. A loader that ignored the key would be noticed.
        gguf_set_val_u32(b.meta(), "general.file_type", LLAMA_FTYPE_MOSTLY_Q4_K_S);
        b.write(dir.path("stored.gguf"));
    }
    log_capture log;
    EXPECT_EQ(llama_model_loader(dir.path("guess.gguf"), false, false, nullptr).ftype,
              LLAMA_FTYPE_MOSTLY_Q4_K_M | LLAMA_FTYPE_GUESSED);
    EXPECT_EQ(llama_model_loader(dir.path("stored.gguf"), false, false, nullptr).ftype, LLAMA_FTYPE_MOSTLY_Q4_K_S);
    // an int override of the key stands for the stored value, as for every other key
    llama_model_kv_override overrides[2] = {};
    // The loader receives only a pointer and no count, so the zeroed second entry of the array
    // marks the end of the list.
    overrides[0].tag = LLAMA_KV_OVERRIDE_TYPE_INT;
    strcpy(overrides[0].key, "general.file_type");
    overrides[0].val_i64 = LLAMA_FTYPE_MOSTLY_Q8_0;
    // For guess.gguf the override supplies a key the file lacks, so the result carries no GUESSED
    // bit; for stored.gguf it replaces Q4_K_S.
    for (const char * file : { "guess.gguf", "stored.gguf" }) {
        EXPECT_EQ(llama_model_loader(dir.path(file), false, false, overrides).ftype, LLAMA_FTYPE_MOSTLY_Q8_0) << file;
    }
}

TEST(ModelLoader, UnknownOrMissingArchitectureStaysUnknown) {
    scratch_dir dir;
    gguf_file_builder b;
    b.add_tensor("a", GGML_TYPE_F32, 4);
    // The same builder writes both files, so this one must be written before the architecture key
    // is added.
    b.write(dir.path("none.gguf"));
    gguf_set_val_str(b.meta(), "general.architecture", "not-a-model");
    b.write(dir.path("odd.gguf"));

    log_capture log;
    EXPECT_EQ(llama_model_loader(dir.path("none.gguf"), false, false, nullptr).get_arch(), LLM_ARCH_UNKNOWN);
    llama_model_loader odd(dir.path("odd.gguf"), false, false, nullptr);
    EXPECT_EQ(odd.get_arch(), LLM_ARCH_UNKNOWN);
    // An unrecognised architecture does not fail the load, and the name from the file is kept so
    // that a caller can still report it.
    EXPECT_EQ(odd.get_arch_name(), "not-a-model");
}

TEST(ModelLoader, MissingOrInvalidFileFailsWithThePath) {
    scratch_dir dir;
    log_capture log;
    const std::string missing = dir.path("missing.gguf");
    // The trailing newline is part of the exception text. A missing file and an unreadable one
    // give the same message, apart from the path.
    EXPECT_EQ(load_error(missing), "llama_model_loader: failed to load model from " + missing + "\n");

    const std::string junk = dir.path("junk.gguf");
    FILE * f = fopen(junk.c_str(), "wb");
    fputs("this is not a model file", f);
    fclose(f);
    EXPECT_EQ(load_error(junk), "llama_model_loader: failed to load model from " + junk + "\n");
}

TEST(ModelLoader, TensorDataPastTheEndOfTheFileIsRefused) {
    scratch_dir dir;
    const std::string path = dir.path("cut.gguf");
    llama_test::write_small_model(path, 3);
    // Cut into the last tensor's data: the metadata still reads, the data does not fit.
    llama_test::truncate_file(path, llama_test::file_size(path) - 1);

    log_capture log;
    // The last tensor has 32 F32 values, 128 bytes, a multiple of GGUF's default alignment of 32,
    // so no padding follows it. Removing a single byte therefore cuts real data, which tests the
    // bound exactly.
    EXPECT_EQ(load_error(path),
              "tensor 'blk.1.attn_q.weight' data is not within the file bounds, model is corrupted or incomplete");
}

// A tensor's own name holds 127 characters; the file's longer name is cut there in the tensor,
// which then matches no description of the file by name, or matches another tensor's. Such a file
// is refused at its first long name: a search by the cut name for each of them would make indexing
// a file of many long names quadratic.
TEST(ModelLoader, TensorNamesLongerThanATensorHoldsAreRefused) {
    // 127 + 5 = 132 characters, the length the message must report, although it prints only the
    // first 127.
    const std::string long_name = std::string(127, 'p') + "_long";
    for (const bool cut_names_another : { false, true }) {
        scratch_dir dir;
        const std::string path = dir.path("long.gguf");
        gguf_file_builder b;
        gguf_set_val_str(b.meta(), "general.architecture", "llama");
        if (cut_names_another) {
            // This tensor's name equals the cut form of the long one, so a lookup by the cut name
            // would find the wrong tensor instead of none.
            b.add_tensor(long_name.substr(0, 127), GGML_TYPE_F32, 8);
        }
        b.add_tensor("short", GGML_TYPE_F32, 8);
        // the writer names infos after tensors, so the long name is put into the info itself
        gguf_tensor_info & info = b.meta()->infos[gguf_find_tensor(b.meta(), "short")];
        // The name is a heap buffer owned by the metadata context. The old one is freed here and
        // the new one comes from strdup, so it can be released the same way; a pointer into
        // long_name could not. The length leaves out the terminator.
        free(info.name.data);
        info.name.n    = long_name.size();
        info.name.data = strdup(long_name.c_str());
        b.write(path);

        log_capture log;
        EXPECT_EQ(load_error(path), "tensor '" + long_name.substr(0, 127) + "...' has a name of 132 characters, "
                                    "longer than the 127 a tensor holds")
            << (cut_names_another ? "cut to another tensor's name" : "cut to no tensor's name");
    }
}

TEST(ModelLoader, SplitFilesAreIndexedInSplitOrder) {
    scratch_dir dir;
    const std::string prefix = dir.path("model");
    write_split_set(prefix, 3);

    // Without tracing, whatever the caller's environment: the log is checked for its absence.
    const scoped_env no_trace("LLAMA_TRACE", nullptr);
    log_capture log;
    llama_model_loader ml(prefix + "-00001-of-00003.gguf", false, false, nullptr);
    // These checks are fatal because the loop below indexes files and weights by the expected
    // counts.
    ASSERT_EQ(ml.files.size(), 3u);
    ASSERT_EQ(ml.contexts.size(), 3u);
    ASSERT_EQ(ml.n_tensors, 6);
    EXPECT_EQ(ml.n_elements, 3 * (16 + 64));
    // Each split holds 16 F32 values (64 bytes) and 64 F16 values (128 bytes), so three splits
    // give 576 bytes.
    EXPECT_EQ(ml.n_bytes, 3u * (16 * 4 + 64 * 2));
    for (int i = 0; i < 6; ++i) {
        const auto & w = ml.weights[i];
        // Two tensors per split: index 3 gives split 1 and the odd remainder "b", so it must be
        // t1b with pattern 10 * 1 + 1 = 11. Its offset applies to that split's own file.
        const int split = i / 2;
        EXPECT_EQ(w.idx, split);
        EXPECT_EQ(std::string(ggml_get_name(w.tensor)), "t" + std::to_string(split) + (i % 2 ? "b" : "a"));
        std::vector<uint8_t> bytes(ggml_nbytes(w.tensor));
        ml.files[split]->seek(w.offset, SEEK_SET);
        ml.files[split]->read_raw(bytes.data(), bytes.size());
        EXPECT_EQ(bytes, llama_test::tensor_pattern(bytes.size(), 10 * split + i % 2));
    }
    // This count leaves out the split that was opened: 2 of the 3.
    EXPECT_TRUE(log.contains("llama_model_loader: additional 2 GGUFs metadata loaded.\n"));
    EXPECT_FALSE(log.contains("loading additional"));
}

TEST(ModelLoader, TraceLogsTheSplitCount) {
    scratch_dir dir;
    const std::string prefix = dir.path("model");
    write_split_set(prefix, 2);
    const scoped_env trace("LLAMA_TRACE", "1");
    log_capture log;
    llama_model_loader ml(prefix + "-00001-of-00002.gguf", false, false, nullptr);
    // The number here is the split count of the whole set, 2, including the file already open.
    EXPECT_TRUE(log.contains("llama_model_loader: loading additional 2 GGUFs\n"));
}

TEST(ModelLoader, MissingSplitFileFailsWithItsName) {
    scratch_dir dir;
    const std::string prefix = dir.path("model");
    write_split_set(prefix, 3);
    std::remove((prefix + "-00003-of-00003.gguf").c_str());
    log_capture log;
    // The other splits' names are derived from the opened path, and the error names the split that
    // could not be read, not the file the caller passed.
    EXPECT_EQ(load_error(prefix + "-00001-of-00003.gguf"),
              "llama_model_loader: failed to load GGUF split from " + prefix + "-00003-of-00003.gguf\n");
}

TEST(ModelLoader, SplitCountZeroOrOneIsASingleFile) {
    scratch_dir dir;
    // Neither file has split.no or split.tensors.count, nor a split suffix in its name, so a count
    // below 2 must not make the loader ask for them.
    for (uint16_t count : { 0, 1 }) {
        gguf_file_builder b;
        gguf_set_val_str(b.meta(), "general.architecture", "gemma");
        gguf_set_val_u16(b.meta(), "split.count", count);
        b.add_tensor("a", GGML_TYPE_F32, 4);
        b.write(dir.path("single.gguf"));
        log_capture log;
        llama_model_loader ml(dir.path("single.gguf"), false, false, nullptr);
        EXPECT_EQ(ml.files.size(), 1u);
        EXPECT_EQ(ml.get_arch(), LLM_ARCH_GEMMA);
        EXPECT_FALSE(log.contains("additional"));
    }
}

// One row of the refusal table: a set of n_split files is written through edit, open_split is
// loaded, and the message must equal expected in full.
struct split_case {
    // Becomes part of the test's name, so it must be unique in the table and use only letters,
    // digits and underscores, as GoogleTest requires.
    const char * name;
    // Also fixes the "-of-" part of the file names, which stays the same when edit changes the
    // split.count key.
    int          n_split;
    std::function<void(int, gguf_file_builder &)> edit;
    const char * open_split;   // file to open, relative to the scratch dir
    std::string  expected;     // "%s" stands for the scratch dir
};

TEST_ROW_NAME(split_case, name)

class SplitRefusal : public ::testing::TestWithParam<split_case> {};

TEST_P(SplitRefusal, FailsWithItsMessage) {
    const split_case & c = GetParam();
    scratch_dir dir;
    write_split_set(dir.path("model"), c.n_split, c.edit);
    std::string expected = c.expected;
    // Only the first "%s" is replaced. The scratch directory is known only while the test runs, so
    // the table cannot hold the full path.
    const size_t at = expected.find("%s");
    if (at != std::string::npos) {
        expected.replace(at, 2, dir.path(""));
    }
    log_capture log;
    EXPECT_EQ(load_error(dir.path(c.open_split)), expected);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(ModelLoader, SplitRefusal, ::testing::Values(
    split_case{ "second_split_opened", 3, {}, "model-00002-of-00003.gguf",
                "illegal split file: 1, model must be loaded with the first split" },
    split_case{ "name_without_split_pattern", 2, [](int i, gguf_file_builder & b) {
                    // The metadata now says 3 splits while the name ends in "-of-00002", so the
                    // suffix expected for split 1 of 3 is not found in the path.
                    if (i == 0) gguf_set_val_u16(b.meta(), "split.count", 3); },
                "model-00001-of-00002.gguf", "invalid split file: %smodel-00001-of-00002.gguf" },
    split_case{ "tensor_count_differs", 2, [](int i, gguf_file_builder & b) {
                    if (i == 0) gguf_set_val_i32(b.meta(), "split.tensors.count", 5); },
                "model-00001-of-00002.gguf", "corrupted model: 5 tensors expected but 4 found" },
    split_case{ "same_tensor_in_two_splits", 2, [](int i, gguf_file_builder & b) {
                    // Both splits announce 5 tensors, which matches the 4 regular ones plus the
                    // added one. The count check therefore cannot be the cause, and the duplicate
                    // name must be.
                    gguf_set_val_i32(b.meta(), "split.tensors.count", 5);
                    if (i == 1) b.add_tensor("t0a", GGML_TYPE_F32, 4); },
                "model-00001-of-00002.gguf", "invalid model: tensor 't0a' is duplicated" },
    split_case{ "split_no_missing", 2, [](int i, gguf_file_builder & b) {
                    if (i == 0) gguf_remove_key(b.meta(), "split.no"); },
                "model-00001-of-00002.gguf", "key not found in model: split.no" },
    split_case{ "split_count_wrong_type", 2, [](int i, gguf_file_builder & b) {
                    // The value 2 is correct and only its type differs, so this row shows that the
                    // type is checked and not converted.
                    if (i == 0) gguf_set_val_u32(b.meta(), "split.count", 2); },
                "model-00001-of-00002.gguf", "key split.count has wrong type u32 but expected type u16" },
    split_case{ "tensor_count_missing", 2, [](int i, gguf_file_builder & b) {
                    if (i == 0) gguf_remove_key(b.meta(), "split.tensors.count"); },
                "model-00001-of-00002.gguf", "key not found in model: split.tensors.count" }
),
    test_names::param_name);
// clang-format on

TEST(ModelLoader, InitMappingsMapsEveryFileAndCountsTheData) {
    scratch_dir dir;
    const std::string prefix = dir.path("model");
    write_split_set(prefix, 2);
    log_capture log;
    for (const bool use_mmap : { true, false }) {
        llama_model_loader ml(prefix + "-00001-of-00002.gguf", use_mmap, false, nullptr);
        llama_mlocks locks;
        ml.size_data = 10; // bytes of tensors created twice are counted before
        ml.init_mappings(false, &locks);
        // The data size is added to what was already there, not assigned, and this holds with and
        // without mapping.
        EXPECT_EQ(ml.size_data, 10 + ml.n_bytes);
        if (!use_mmap) {
            EXPECT_TRUE(ml.mappings.empty());
            EXPECT_TRUE(locks.empty());
            continue;
        }
        ASSERT_EQ(ml.mappings.size(), 2u);
        ASSERT_EQ(locks.size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(ml.mappings[i]->size, ml.files[i]->size);
            // The used range starts out empty as (file size, 0): the smallest start at its maximum
            // and the largest end at its minimum. The first tensor used can then set both by plain
            // min and max.
            EXPECT_EQ(ml.mapping_used_ranges[i], std::make_pair(ml.files[i]->size, (size_t) 0));
            EXPECT_EQ(locks[i]->addr, ml.mappings[i]->addr);
            // Each lock is tied to its mapping's address but covers no bytes yet.
            EXPECT_EQ(locks[i]->size, 0u);
        }
        // The index's offsets address the tensors' bytes in the mappings.
        const auto & w = ml.weights[3];
        const uint8_t * data = (const uint8_t *) ml.mappings[w.idx]->addr + w.offset;
        const auto expected = llama_test::tensor_pattern(ggml_nbytes(w.tensor), 11);
        EXPECT_EQ(std::vector<uint8_t>(data, data + expected.size()), expected);
    }
}

// A file cut after the loader measured it: mapping the measured size would leave pages past the
// new end, and the first read of them would stop the process with a bus error.
TEST(ModelLoader, FileCutBeforeMappingIsRefused) {
    scratch_dir dir;
    const std::string prefix = dir.path("model");
    write_split_set(prefix, 2);
    const std::string second = prefix + "-00002-of-00002.gguf";
    log_capture log;
    llama_model_loader ml(prefix + "-00001-of-00002.gguf", true, false, nullptr);
    // The size must be taken before the cut, since the error has to report both the size at
    // opening and the size found when mapping.
    const size_t measured = ml.files[1]->size;
    llama_test::truncate_file(second, measured / 2);
    try {
        ml.init_mappings(false, nullptr);
        ADD_FAILURE() << "a file cut to half its size was mapped";
    } catch (const std::runtime_error & e) {
        // Only the part with the two sizes is searched for, so text around it may vary.
        EXPECT_NE(std::string(e.what()).find(llama_format("mmap failed: the file has %zu bytes, %zu when it was opened",
                                                          measured / 2, measured)),
                  std::string::npos) << e.what();
    }
}

// Model files are outside input: every cut of a small model and a spread of corrupted bytes must
// end as a runtime error or as a loader whose every tensor lies inside its file.
TEST(ModelLoader, CutOrCorruptedFilesFailCleanly) {
    scratch_dir dir;
    const std::string good = dir.path("good.gguf");
    llama_test::write_small_model(good, 4);
    std::vector<uint8_t> image(llama_test::file_size(good));
    {
        llama_file f(good.c_str(), "rb");
        f.read_raw(image.data(), image.size());
    }
    const std::string path = dir.path("bad.gguf");
    // The file object is closed when the lambda returns, so the bytes are on disk before check
    // opens the same path.
    auto write_image = [&](const std::vector<uint8_t> & bytes) {
        llama_file f(path.c_str(), "wb");
        f.write_raw(bytes.data(), bytes.size());
    };
    // Returns true for a load and false for a refusal. Only std::runtime_error counts as a
    // refusal; another exception, such as std::bad_alloc from a corrupted length, escapes and
    // fails the test.
    auto check = [&](const char * what, size_t at) -> bool {
        try {
            llama_model_loader ml(path, false, false, nullptr);
            for (const auto & w : ml.weights) {
                EXPECT_LE(w.offset + ggml_nbytes(w.tensor), ml.files[w.idx]->size) << what << " at " << at;
            }
            return true;
        } catch (const std::runtime_error &) {
            return false;
        }
    };

    log_capture log;
    testing::internal::CaptureStderr(); // the GGUF reader reports on stderr
    // Runs from the empty file to one byte short of the whole. The full length is left out because
    // it would load.
    for (size_t len = 0; len < image.size(); ++len) {
        write_image(std::vector<uint8_t>(image.begin(), image.begin() + len));
        EXPECT_FALSE(check("cut", len)) << "a file cut to " << len << " bytes loaded";
    }
    // A fixed start value makes the sequence, and so a failing position, the same on every run.
    // The unsigned arithmetic wraps at 32 bits by definition.
    uint32_t state = 12345;
    for (int i = 0; i < 400; ++i) {
        std::vector<uint8_t> bytes = image;
        state = state * 1664525u + 1013904223u;
        const size_t at = state % bytes.size();
        // The top three bits of the state choose the bit to flip, 0 to 7: a value of 5 gives the
        // mask 0x20. Each round starts from a fresh copy, so exactly one bit differs from the good
        // image.
        bytes[at] ^= (uint8_t) (1u << (state >> 29));
        write_image(bytes);
        // The result is ignored on purpose: a flip inside tensor data leaves a file that loads
        // properly, so both outcomes are valid. The bounds are still checked inside.
        check("flip", at);
    }
    testing::internal::GetCapturedStderr();
}

// A failed construction releases its metadata and tensor contexts: the tensor library has only
// 64 context slots, so leaked ones would soon make every load fail.
TEST(ModelLoader, FailedLoadsReleaseWhatTheyAcquired) {
    scratch_dir dir;
    const std::string prefix = dir.path("model");
    write_split_set(prefix, 3, [](int i, gguf_file_builder & b) {
        // The wrong total is noticed only once the tensors of all three splits are counted, so
        // each failure happens while several contexts are held.
        if (i == 0) gguf_set_val_i32(b.meta(), "split.tensors.count", 99);
    });
    log_capture log;
    // 100 rounds exceed the 64 slots even if each failure leaked just one context. The assertion
    // is fatal, so the first wrong message ends the test.
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(load_error(prefix + "-00001-of-00003.gguf"), "corrupted model: 99 tensors expected but 6 found");
    }
    const std::string good = dir.path("good.gguf");
    llama_test::write_small_model(good);
    // Successful loads must give their slots back too, when the loader is destroyed at the end of
    // each round.
    for (int i = 0; i < 100; ++i) {
        llama_model_loader ml(good, false, false, nullptr);
    }
}
