// The older-format model reader: every file version, the part count and the joining of split models,
// mapping or reading, progress, and the refusals of malformed files.
#include "llama-v2-loader.h"
#include "test-names.h"
#include "v2-model-file.h"

#include <functional>
#include <memory>
#include <stdexcept>

using namespace v2_test;

namespace {

// Both are small enough to check by hand: the embedding holds 8 x 4 = 32 floats, 128 bytes. The
// width must stay even, because the split tests cut it into two halves of 4.
constexpr uint32_t kVocab = 4, kEmbd = 8;

// Every element differs from its neighbours, so a tensor read from the wrong offset or joined in
// the wrong order shows up. ramp(3, 100) gives 100, 101, 102; whole numbers this small are exact
// in a float, which is why the tests can compare with plain equality.
std::vector<float> ramp(size_t n, float base) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = base + float(i);
    }
    return v;
}

// A model of two tensors (an 8 x 4 embedding and an 8-wide norm), vocabulary "t0".."t3" scored -i.
bytes small_model(uint32_t magic, uint32_t version, uint32_t embd_width = kEmbd) {
    file_writer w;
    w.header(magic, version, kVocab, kEmbd, 16, 2, 1, 4, LLAMA_V2_FTYPE_ALL_F32);
    for (uint32_t i = 0; i < kVocab; ++i) {
        // Tokens of the GGML magic are written without a score, so the -i passed here is dropped
        // for them and the version test expects 0 instead.
        w.token("t" + std::to_string(i), magic != LLAMA_V2_FILE_MAGIC_GGML, -float(i));
    }
    // embd_width may be narrower than the n_embd in the header, which stays kEmbd. A width of 4
    // against a header of 8 makes the file look like one of two parts; MissingPartIsAnOpenFailure
    // relies on that.
    w.tensor("tok_embeddings.weight", { embd_width, kVocab }, GGML_V2_TYPE_F32, f32_bytes(ramp(embd_width * kVocab, 0)));
    w.tensor("norm.weight", { kEmbd }, GGML_V2_TYPE_F32, f32_bytes(ramp(kEmbd, 100)));
    return w.out;
}

// A v2 context for the loader's tensors, freed with the test.
struct loaded {
    // Held by pointer so that the destructor can drop the loader, and its mapping with it, before
    // the context.
    std::unique_ptr<llama_v2_model_loader> ml;
    ggml_v2_context * ctx = nullptr;
    ~loaded() {
        ml.reset(); // unmaps before the tensors that pointed into the mapping go
        // Still null when the loader's constructor threw or the test never created a context, as
        // in the refusals raised while reading the index.
        if (ctx) {
            ggml_v2_free(ctx);
        }
    }
};

// Creates every tensor with its own shape and loads the data.
void load_everything(loaded & l, llama_v2_progress_callback cb = nullptr, void * ud = nullptr,
                     llama_v2_mlock * lock = nullptr) {
    // The context cannot grow once made, so the sizes are asked for before any tensor is created.
    size_t ctx_size, mmapped;
    l.ml->compute_sizes(&ctx_size, &mmapped);
    // 1024 spare bytes go on top of the computed size. The last field tells ggml not to allocate
    // tensor data: mapped tensors point into the file instead. It reads the loader's use_mmap and
    // not the caller's wish, because the constructor may have turned mapping off.
    ggml_v2_init_params p = { ctx_size + 1024, nullptr, l.ml->use_mmap };
    l.ctx = ggml_v2_init(p);
    ASSERT_NE(l.ctx, nullptr);
    // get_tensor creates its tensors in this context, so it has to be set before the loop below.
    l.ml->ctx = l.ctx;
    std::vector<llama_v2_load_tensor> & ts = l.ml->tensors_map.tensors;
    for (size_t i = 0; i < ts.size(); ++i) {
        // Asking with the shape the index recorded means the shape check cannot fail here; wrong
        // shapes are tested separately.
        l.ml->get_tensor(ts[i].name, ts[i].ne);
    }
    // Raises an error if a tensor of the file was not asked for. The loop above went through the
    // whole index, so it passes, and the data is read only after it.
    l.ml->done_getting_tensors();
    l.ml->load_all_data(cb, ud, lock);
}

// Copies the floats out, so the result stays valid after the context is freed. It reads the data
// as 32-bit floats whatever the type, so it suits F32 tensors only, and only after load_all_data
// has filled or mapped them. An unknown name throws from at().
std::vector<float> values_of(const llama_v2_model_loader & ml, const std::string & name) {
    const llama_v2_load_tensor & lt = ml.tensors_map.tensors.at(ml.tensors_map.index_by_name.at(name));
    const float * f = (const float *) lt.ggml_v2_tensor->data;
    return std::vector<float>(f, f + ggml_v2_nelements(lt.ggml_v2_tensor));
}

struct version_case {
    std::string name;
    uint32_t magic, version;
    llama_v2_file_version expected;
    bool mappable; // "ggml"/"ggmf" records of this model start off a multiple of 4
};
TEST_ROW_NAME(version_case, name)

class FileVersions : public testing::TestWithParam<version_case> {};

TEST_P(FileVersions, ReadsHeaderVocabularyAndData) {
    const version_case & c = GetParam();
    const std::string path = temp_path(c.name);
    write_file(path, small_model(c.magic, c.version));
    // Reading and mapping run over the same file and must give the same values. Each pass builds
    // its own loader, so nothing carries over from one to the other.
    for (bool use_mmap : { false, true }) {
        SCOPED_TRACE(use_mmap ? "mapped" : "read");
        testing::internal::CaptureStderr();
        loaded l;
        l.ml.reset(new llama_v2_model_loader(path, use_mmap, false));
        load_everything(l);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("llama: loading model from " + path), std::string::npos);
        // The notice is expected only when mapping was asked for and the file cannot be mapped.
        // For "ggml" the read pass logs nothing, while the mapped pass logs it and falls back to
        // reading; for "ggjt_v1" neither pass does.
        EXPECT_EQ(log.find("can't use mmap") != std::string::npos, use_mmap && !c.mappable);
        EXPECT_EQ(l.ml->use_mmap, use_mmap && c.mappable);

        // The embedding has the full width of the header, so the model is a single part and the
        // first file loader holds all of the vocabulary.
        const llama_v2_file_loader & fl = *l.ml->file_loaders.at(0);
        EXPECT_EQ(fl.file_version, c.expected);
        EXPECT_EQ(fl.hparams.n_vocab, kVocab);
        EXPECT_EQ(fl.hparams.n_embd, kEmbd);
        EXPECT_EQ(fl.hparams.n_mult, 16u);
        EXPECT_EQ(fl.hparams.n_head, 2u);
        EXPECT_EQ(fl.hparams.n_layer, 1u);
        EXPECT_EQ(fl.hparams.n_rot, 4u);
        EXPECT_EQ(fl.hparams.n_ctx, 512u); // no file stores it
        EXPECT_EQ(fl.hparams.ftype, LLAMA_V2_FTYPE_ALL_F32);
        ASSERT_EQ(fl.vocab.id_to_token.size(), kVocab);
        for (uint32_t i = 0; i < kVocab; ++i) {
            EXPECT_EQ(fl.vocab.id_to_token[i].text, "t" + std::to_string(i));
            // Token 0 was written with -float(0), negative zero, which still compares equal to
            // 0.0f.
            EXPECT_EQ(fl.vocab.id_to_token[i].score, c.expected == LLAMA_V2_FILE_VERSION_GGML ? 0.0f : -float(i));
            EXPECT_EQ(fl.vocab.token_to_id.at("t" + std::to_string(i)), int32_t(i));
        }
        EXPECT_EQ(values_of(*l.ml, "tok_embeddings.weight"), ramp(kEmbd * kVocab, 0));
        EXPECT_EQ(values_of(*l.ml, "norm.weight"), ramp(kEmbd, 100));
        for (const auto & lt : l.ml->tensors_map.tensors) {
            EXPECT_EQ(lt.split_kind, LLAMA_V2_SPLIT_NONE);
            // Only the GGJT format pads tensor data to 32 bytes. The offset is counted from the
            // start of the file, and this alignment is what lets a mapped tensor be used in place.
            if (c.magic == LLAMA_V2_FILE_MAGIC_GGJT) {
                EXPECT_EQ(lt.shards.at(0).file_offset % 32, 0u) << lt.name;
            }
        }
    }
    remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    LlamaV2Loader, FileVersions,
    testing::Values(version_case{ "ggml", LLAMA_V2_FILE_MAGIC_GGML, 0, LLAMA_V2_FILE_VERSION_GGML, false },
                    version_case{ "ggmf_v1", LLAMA_V2_FILE_MAGIC_GGMF, 1, LLAMA_V2_FILE_VERSION_GGMF_V1, false },
                    version_case{ "ggjt_v1", LLAMA_V2_FILE_MAGIC_GGJT, 1, LLAMA_V2_FILE_VERSION_GGJT_V1, true },
                    version_case{ "ggjt_v2", LLAMA_V2_FILE_MAGIC_GGJT, 2, LLAMA_V2_FILE_VERSION_GGJT_V2, true },
                    version_case{ "ggjt_v3", LLAMA_V2_FILE_MAGIC_GGJT, 3, LLAMA_V2_FILE_VERSION_GGJT_V3, true }),
    test_names::param_name);

// A GGML header that announces 32001 tokens is taken to be followed by only 32000 of them. Reading
// one more would take the bytes after the vocabulary for a token, so the count of stored tokens is
// checked for both magics.
TEST(LlamaV2Loader, UnversionedFileOf32001TokensReadsOnly32000) {
    for (uint32_t magic : { LLAMA_V2_FILE_MAGIC_GGML, LLAMA_V2_FILE_MAGIC_GGMF }) {
        const bool ggml = magic == LLAMA_V2_FILE_MAGIC_GGML;
        file_writer w;
        w.header(magic, 1, 32001, kEmbd, 16, 2, 1, 4, 0);
        // The header says 32001 in both files, but the GGML file really stores one token fewer,
        // ids 0 to 31999.
        for (uint32_t i = 0; i < (ggml ? 32000u : 32001u); ++i) {
            w.token(std::to_string(i), !ggml, 0.5f);
        }
        const std::string path = temp_path(ggml ? "gpt4all-ggml" : "gpt4all-ggmf");
        write_file(path, w.out);
        // The GPT4ALL notice goes to standard output and the loader's other messages to standard
        // error, so both are captured and only the first is searched.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // The last argument asks for the vocabulary only. These files hold no tensors, so a full
        // load would end in the missing embedding error.
        llama_v2_model_loader ml(path, false, true);
        const std::string out = testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(out.find("Model appears to be GPT4ALL v1 model") != std::string::npos, ggml);
        const llama_v2_vocab & v = ml.file_loaders.at(0)->vocab;
        // The table keeps the announced size even when the last token was not stored. Id 32000
        // then has an empty text and a score of 0, and the reverse map has no entry for it, hence
        // 32000 entries against 32001 slots.
        ASSERT_EQ(v.id_to_token.size(), 32001u);
        EXPECT_EQ(v.id_to_token[31999].text, "31999");
        EXPECT_EQ(v.id_to_token[32000].text, ggml ? "" : "32000");
        EXPECT_EQ(v.id_to_token[32000].score, ggml ? 0.0f : 0.5f);
        EXPECT_EQ(v.token_to_id.size(), ggml ? 32000u : 32001u);
        remove(path.c_str());
    }
}

TEST(LlamaV2Loader, RepeatedTokenTextKeepsTheLaterId) {
    file_writer w;
    w.header(LLAMA_V2_FILE_MAGIC_GGJT, 1, 3, kEmbd, 16, 2, 1, 4, 0);
    // The ids follow the order in the file: "x" is 0, "y" is 1 and the second "x" is 2. The
    // reverse map has room for one id per text, and the later one replaces the earlier.
    for (const char * t : { "x", "y", "x" }) {
        w.token(t, true, 0);
    }
    const std::string path = temp_path("repeat");
    write_file(path, w.out);
    testing::internal::CaptureStderr();
    llama_v2_model_loader ml(path, false, true);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(ml.file_loaders.at(0)->vocab.token_to_id.at("x"), 2);
    remove(path.c_str());
}

// Two parts, each a complete file with half of every matrix.
TEST(LlamaV2Loader, JoinsTwoPartsByRowsAndByColumns) {
    const std::string base = temp_path("split");
    const uint32_t half = kEmbd / 2;
    auto part = [&](uint32_t p) {
        file_writer w;
        w.header(LLAMA_V2_FILE_MAGIC_GGJT, 1, kVocab, kEmbd, 16, 2, 1, 4, 0);
        for (uint32_t i = 0; i < kVocab; ++i) {
            w.token("t" + std::to_string(i), true, 0);
        }
        // Values of part 1 start at 1000, so any joined element tells which part it came from. The
        // embedding is 4 wide in each part against an n_embd of 8, from which the loader works out
        // that there are two parts.
        w.tensor("tok_embeddings.weight", { half, kVocab }, 0, f32_bytes(ramp(half * kVocab, 1000.f * p)));
        // The norm is not split: both parts carry it whole, with 100 to 107 in part 0 and 200 to
        // 207 in part 1, so that the test can see which copy was taken.
        w.tensor("norm.weight", { kEmbd }, 0, f32_bytes(ramp(kEmbd, 100.f * (p + 1))));
        // wq keeps the full width and has half the rows, while wo below keeps all its rows and has
        // half the width. The two shapes exercise the two ways of joining.
        w.tensor("layers.0.attention.wq.weight", { kEmbd, half }, 0, f32_bytes(ramp(kEmbd * half, 1000.f * p)));
        w.tensor("layers.0.attention.wo.weight", { half, kEmbd }, 0, f32_bytes(ramp(half * kEmbd, 1000.f * p)));
        return w.out;
    };
    write_file(base, part(0));
    // The loader is given the base path alone and finds this part by the suffix ".1".
    write_file(base + ".1", part(1));
    testing::internal::CaptureStderr();
    loaded l;
    // Mapping is asked for on purpose: the loader has to give it up, since a joined tensor does
    // not lie in one piece in either file.
    l.ml.reset(new llama_v2_model_loader(base, true, false));
    load_everything(l);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(l.ml->use_mmap); // joined tensors are read
    ASSERT_EQ(l.ml->file_loaders.size(), 2u);

    auto kind = [&](const std::string & name) {
        return l.ml->tensors_map.tensors.at(l.ml->tensors_map.index_by_name.at(name)).split_kind;
    };
    EXPECT_EQ(kind("norm.weight"), LLAMA_V2_SPLIT_NONE);
    EXPECT_EQ(kind("layers.0.attention.wq.weight"), LLAMA_V2_SPLIT_BY_ROWS);
    EXPECT_EQ(kind("layers.0.attention.wo.weight"), LLAMA_V2_SPLIT_BY_COLUMNS);
    EXPECT_EQ(kind("tok_embeddings.weight"), LLAMA_V2_SPLIT_BY_COLUMNS);

    EXPECT_EQ(values_of(*l.ml, "norm.weight"), ramp(kEmbd, 100)); // part 0's whole vector

    // by rows: part 0's rows, then part 1's
    std::vector<float> rows = ramp(kEmbd * half, 0), rows1 = ramp(kEmbd * half, 1000);
    rows.insert(rows.end(), rows1.begin(), rows1.end());
    EXPECT_EQ(values_of(*l.ml, "layers.0.attention.wq.weight"), rows);

    // by columns: each row is part 0's row half, then part 1's
    for (const char * name : { "layers.0.attention.wo.weight", "tok_embeddings.weight" }) {
        const std::vector<float> got = values_of(*l.ml, name);
        // Both tensors end up 8 wide, but the embedding has 4 rows and wo has 8.
        const uint32_t n_rows = std::string(name) == "tok_embeddings.weight" ? kVocab : kEmbd;
        ASSERT_EQ(got.size(), size_t(kEmbd) * n_rows) << name;
        for (uint32_t r = 0; r < n_rows; ++r) {
            for (uint32_t c = 0; c < kEmbd; ++c) {
                // The column picks the part and the rest picks the place in that part's row. For r
                // = 2 and c = 5 the part is 1 and the value 1000 + 2 x 4 + 1 = 1009, expected at
                // index 21.
                const uint32_t p = c / half;
                EXPECT_EQ(got[r * kEmbd + c], 1000.f * p + float(r * half + c % half)) << name << " " << r << "," << c;
            }
        }
    }
    remove(base.c_str());
    remove((base + ".1").c_str());
}

// The callback sees fractions in order and a final 1.0 when the data is read; none when it is mapped
// and not locked, since the mapped pages are brought in later.
TEST(LlamaV2Loader, ReportsProgressOnlyWhenItCanMeasureIt) {
    const std::string path = temp_path("progress");
    write_file(path, small_model(LLAMA_V2_FILE_MAGIC_GGJT, 1));
    for (int mode = 0; mode < 3; ++mode) { // read, mapped, mapped and locked
        std::vector<float> seen;
        llama_v2_mlock lock;
        testing::internal::CaptureStderr();
        loaded l;
        l.ml.reset(new llama_v2_model_loader(path, mode > 0, false));
        // The callback is a plain function pointer, so the lambda cannot capture anything; the
        // vector travels through the user pointer instead.
        load_everything(
            l, [](float f, void * ud) { ((std::vector<float> *) ud)->push_back(f); }, &seen,
            mode == 2 ? &lock : nullptr);
        testing::internal::GetCapturedStderr();
        // Mapped without a lock, nothing is read during the load, so there is no amount to report,
        // not even the final 1.0.
        if (mode == 1) {
            EXPECT_TRUE(seen.empty());
            continue;
        }
        // A fraction is reported before each tensor, counting the bytes done so far. Nothing is
        // done before the embedding; before the norm it is 128 of 160 bytes, 0.8; then comes the
        // final 1.0. The quotient is formed in float so that it matches the loader's value
        // exactly.
        const float first = float(kEmbd * kVocab * 4) / float((kEmbd * kVocab + kEmbd) * 4);
        EXPECT_EQ(seen, (std::vector<float>{ 0.0f, first, 1.0f })) << mode;
        if (mode == 2) {
            // The lock must cover the mapping itself and not a copy of the data.
            EXPECT_EQ(lock.addr, l.ml->mapping->addr);
        }
    }
    remove(path.c_str());
}

TEST(LlamaV2Util, TensorSizesUseTheV2Tables) {
    // 4096 x 4096 is 16777216 elements, and at 20 bytes for 32 elements that makes 10485760 bytes.
    // Q4_0 takes the same space per element.
    EXPECT_EQ(llama_v2_calc_tensor_size({ 4096, 4096 }, GGML_V2_TYPE_Q4_2), 10485760u);
    EXPECT_EQ(llama_v2_calc_tensor_size({ 4096, 4096 }, GGML_V2_TYPE_Q4_0), 4096u * 4096 * 20 / 32);
    // A shape without dimensions counts as a single element, here one float of 4 bytes.
    EXPECT_EQ(llama_v2_calc_tensor_size({}, GGML_V2_TYPE_F32), 4u);
    try {
        // The element size times the first dimension, 4 x 4294967295 = 17179869180, still fits in
        // 64 bits. The second dimension takes the product past 2^64, so the message names exactly
        // these two factors and the third dimension is never reached.
        llama_v2_calc_tensor_size({ 0xffffffffu, 0xffffffffu, 0xffffffffu }, GGML_V2_TYPE_F32);
        FAIL() << "no overflow raised";
    } catch (const std::string & e) { // the engine's own failure kind, not a runtime error
        EXPECT_EQ(e, "overflow multiplying 17179869180 * 4294967295");
    }
}

TEST(LlamaV2Util, FileReadsExactlyOrRaises) {
    const std::string path = temp_path("short");
    // One whole little-endian number, 1, followed by two bytes that are too few for another.
    write_file(path, { 1, 0, 0, 0, 2, 0 });
    llama_v2_file f(path.c_str(), "rb");
    EXPECT_EQ(f.size, 6u);
    EXPECT_EQ(f.read_u32(), 1u);
    f.read_raw(nullptr, 0); // nothing to read never fails
    try {
        // Needs four bytes where only two are left, so it must raise an error and not return a
        // half-filled number.
        f.read_u32();
        FAIL() << "short read not refused";
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "unexpectedly reached end of file");
    }
    // Goes back to the last two bytes, so that the next reads do not depend on where the failed
    // one stopped.
    f.seek(4, SEEK_SET);
    EXPECT_THROW(f.read_string(3), std::runtime_error); // refused before allocating for it
    // Works without another seek, so the refused read of 3 must have left the position at 4. The
    // length is given to std::string because the second byte is zero and would otherwise end the
    // text.
    EXPECT_EQ(f.read_string(2), std::string("\x02\x00", 2));
    // The name is removed first, which ensures that the path used for the failing open below does
    // not exist.
    remove(path.c_str());
    try {
        llama_v2_file missing(path.c_str(), "rb");
        FAIL() << "missing file opened";
    } catch (const std::runtime_error & e) {
        EXPECT_EQ(std::string(e.what()), "failed to open " + path + ": No such file or directory");
    }
}

TEST(LlamaV2Util, MlockRefusesASecondInit) {
    llama_v2_mlock lock;
    static char page[16];
    lock.init(page);
    // The statement runs in a child process, so the abort ends only the child and this test goes
    // on. The source line in the message is matched by a pattern and may change.
    EXPECT_DEATH(lock.init(page), "LLAMA_V2_ASSERT: ./otherarch/llama_v2-util:[0-9]+: this->addr == NULL && this->size == 0");
    llama_v2_mlock fresh;
    // grow_to needs the address that init sets; on a fresh lock that address is null and the
    // assertion stops it.
    EXPECT_DEATH(fresh.grow_to(1), "LLAMA_V2_ASSERT: ./otherarch/llama_v2-util:[0-9]+: addr");
}

// ---------------------------------------------------------------------------------------------
// Refusals: each case damages one thing and names the text it must raise.

struct refusal_case {
    std::string name;
    std::function<void(const std::string & base)> write; // writes the model (and its further parts)
    // Compared whole with what was thrown. A std::string is taken as it is, while a
    // std::runtime_error gets "runtime: " in front, so the text also fixes which of the two kinds
    // must be raised.
    std::string message;
    bool at_get_tensor = false; // raised while creating the tensors, not while reading the index
};
TEST_ROW_NAME(refusal_case, name)

class Refusals : public testing::TestWithParam<refusal_case> {};

TEST_P(Refusals, RaiseTheirText) {
    const refusal_case & c = GetParam();
    const std::string base = temp_path("refusal-" + c.name);
    c.write(base);
    std::string got;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    try {
        // Declared inside the try block, so the loader and any context are released on the way
        // out, before the files are removed.
        loaded l;
        l.ml.reset(new llama_v2_model_loader(base, true, false));
        if (c.at_get_tensor) {
            size_t ctx_size, mmapped;
            l.ml->compute_sizes(&ctx_size, &mmapped);
            // With no_alloc false, as the loader was asked to map but this case never loads data;
            // the wrong shape has to be refused before that matters.
            l.ctx = ggml_v2_init({ ctx_size + 4096, nullptr, false });
            l.ml->ctx = l.ctx;
            l.ml->get_tensor("tok_embeddings.weight", { kVocab, kEmbd }); // transposed on purpose
        }
    } catch (const std::string & e) {
        got = e;
    } catch (const std::runtime_error & e) {
        got = std::string("runtime: ") + e.what();
    }
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.message);
    remove(base.c_str());
    // Only the two-part cases wrote this file. For the others the removal fails and the result is
    // ignored.
    remove((base + ".1").c_str());
}

void write_model(const std::string & path, const bytes & b) { write_file(path, b); }

// The small model with one tensor record appended.
std::function<void(const std::string &)> with_record(std::vector<uint32_t> ne, uint32_t type, std::string name,
                                                     size_t data_bytes) {
    // Captures by value, because the function is called later, when the arguments of with_record
    // are long gone.
    return [=](const std::string & base) {
        bytes b = small_model(LLAMA_V2_FILE_MAGIC_GGJT, 1);
        file_writer w;
        w.out = b;
        // This writer continues a finished GGJT file and its header() is not called, so the
        // padding before tensor data has to be switched on by hand.
        w.aligned = true;
        // The number of data bytes is independent of the shape. "data_past_end" uses this: 8
        // floats need 32 bytes and only 31 are written.
        w.tensor(name, ne, type, bytes(data_bytes, 0));
        write_model(base, w.out);
    };
}

// Two parts whose second differs as `damage` says.
std::function<void(const std::string &)> two_parts(std::function<void(file_writer &)> second_tensors,
                                                   uint32_t second_layers = 1) {
    return [=](const std::string & base) {
        for (uint32_t p = 0; p < 2; ++p) {
            file_writer w;
            // Only the second part takes the layer count from the caller, so a value other than 1
            // makes the two headers disagree.
            w.header(LLAMA_V2_FILE_MAGIC_GGJT, 1, kVocab, kEmbd, 16, 2, p ? second_layers : 1, 4, 0);
            for (uint32_t i = 0; i < kVocab; ++i) {
                w.token("t" + std::to_string(i), true, 0);
            }
            if (p == 0) {
                // Half the width of the header's n_embd, which is what sends the loader to look
                // for the second part.
                w.tensor("tok_embeddings.weight", { kEmbd / 2, kVocab }, 0, bytes(kEmbd / 2 * kVocab * 4, 0));
            } else {
                second_tensors(w);
            }
            write_model(p ? base + ".1" : base, w.out);
        }
    };
}

INSTANTIATE_TEST_SUITE_P(
    LlamaV2Loader, Refusals,
    testing::Values(
        refusal_case{ "unknown_magic",
                      [](const std::string & b) { write_model(b, { 'x', 'y', 'z', 'w', 1, 0, 0, 0 }); },
                      "unknown (magic, version) combination: 777a7978, 00000001; is this really a GGML file?" },
        refusal_case{ "ggjt_v4", [](const std::string & b) { write_model(b, small_model(LLAMA_V2_FILE_MAGIC_GGJT, 4)); },
                      "unknown (magic, version) combination: 67676a74, 00000004; is this really a GGML file?" },
        refusal_case{ "ggmf_v2", [](const std::string & b) { write_model(b, small_model(LLAMA_V2_FILE_MAGIC_GGMF, 2)); },
                      "unknown (magic, version) combination: 67676d66, 00000002; is this really a GGML file?" },
        refusal_case{ "cut_in_header",
                      [](const std::string & b) {
                          bytes m = small_model(LLAMA_V2_FILE_MAGIC_GGJT, 1);
                          // 20 bytes hold the magic, the version and three more 32-bit fields, so
                          // the file ends in the middle of the hyperparameters.
                          m.resize(20);
                          write_model(b, m);
                      },
                      "runtime: unexpectedly reached end of file" },
        refusal_case{ "vocabulary_larger_than_file",
                      [](const std::string & b) {
                          file_writer w;
                          // Announces 2147483647 tokens and stores none. The expected error is the
                          // ordinary end of file, so the reader must not first set aside room for
                          // the announced number.
                          w.header(LLAMA_V2_FILE_MAGIC_GGJT, 1, 0x7fffffff, kEmbd, 16, 2, 1, 4, 0);
                          write_model(b, w.out);
                      },
                      "runtime: unexpectedly reached end of file" },
        refusal_case{ "three_dimensions", with_record({ 2, 2, 2 }, 0, "x", 32),
                      "llama: tensor 'x' should not be 3-dimensional" },
        refusal_case{ "no_dimensions", with_record({}, 0, "x", 4), "llama: tensor 'x' should not be 0-dimensional" },
        refusal_case{ "type_q8_1", with_record({ 32 }, 9, "x", 40), "unrecognized tensor type 9\n" },
        refusal_case{ "part_block_rows", with_record({ 16, 2 }, GGML_V2_TYPE_Q4_0, "x", 40),
                      "llama: tensor 'x' rows of 16 are not whole blocks of q4_0" },
        refusal_case{ "data_past_end", with_record({ 8 }, 0, "x", 31),
                      "llama: tensor 'x' data runs past the end of the file" },
        refusal_case{ "missing_embedding",
                      [](const std::string & b) {
                          // The vocabulary is empty, so the tensor records follow the header
                          // directly and the missing embedding is the only thing wrong.
                          file_writer w;
                          w.header(LLAMA_V2_FILE_MAGIC_GGJT, 1, 0, kEmbd, 16, 2, 1, 4, 0);
                          w.tensor("norm.weight", { kEmbd }, 0, bytes(kEmbd * 4, 0));
                          write_model(b, w.out);
                      },
                      "missing tok_embeddings.weight" },
        refusal_case{ "hparams_differ",
                      two_parts([](file_writer & w) {
                          // The tensor matches that of the first part; only the layer count, 2
                          // against 1, differs.
                          w.tensor("tok_embeddings.weight", { kEmbd / 2, kVocab }, 0, bytes(kEmbd / 2 * kVocab * 4, 0));
                      }, 2),
                      "llama: hparams inconsistent between files" },
        refusal_case{ "shard_type_differs",
                      two_parts([](file_writer & w) {
                          // Type 1 takes two bytes per element, so the data is halved to 32 bytes
                          // and the record is sound by itself. Only the comparison with the first
                          // part can refuse it.
                          w.tensor("tok_embeddings.weight", { kEmbd / 2, kVocab }, 1, bytes(kEmbd / 2 * kVocab * 2, 0));
                      }),
                      "inconsistent tensor shard type in 'tok_embeddings.weight'" },
        refusal_case{ "shard_shape_differs",
                      two_parts([](file_writer & w) {
                          // One row more than in the first part, with data to match, so that again
                          // only the comparison between the parts fails.
                          w.tensor("tok_embeddings.weight", { kEmbd / 2, kVocab + 1 }, 0,
                                   bytes(kEmbd / 2 * (kVocab + 1) * 4, 0));
                      }),
                      "inconsistent tensor shard shape in 'tok_embeddings.weight': first was     4 x     4, other "
                      "was     4 x     5" },
        refusal_case{ "wrong_shape",
                      [](const std::string & b) { write_model(b, small_model(LLAMA_V2_FILE_MAGIC_GGJT, 1)); },
                      "llama: tensor 'tok_embeddings.weight' has wrong shape; expected     4 x     8, got     8 x     4",
                      true }),
    test_names::param_name);

TEST(LlamaV2Loader, MissingPartIsAnOpenFailure) {
    const std::string base = temp_path("one-of-two");
    // The embedding is 4 wide while the header says 8, so the loader expects a second part, and
    // none is written.
    write_file(base, small_model(LLAMA_V2_FILE_MAGIC_GGJT, 1, kEmbd / 2));
    testing::internal::CaptureStderr();
    try {
        llama_v2_model_loader ml(base, false, false);
        FAIL() << "second part not looked for";
    } catch (const std::runtime_error & e) {
        EXPECT_EQ(std::string(e.what()), "failed to open " + base + ".1: No such file or directory");
    }
    testing::internal::GetCapturedStderr();
    // vocabulary only: no part counting at all
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(llama_v2_model_loader(base, false, true));
    testing::internal::GetCapturedStderr();
    remove(base.c_str());
}

TEST(LlamaV2Loader, EveryTensorMustBeAskedFor) {
    const std::string path = temp_path("unasked");
    write_file(path, small_model(LLAMA_V2_FILE_MAGIC_GGJT, 1));
    testing::internal::CaptureStderr();
    loaded l;
    l.ml.reset(new llama_v2_model_loader(path, false, false));
    testing::internal::GetCapturedStderr();
    size_t ctx_size, mmapped;
    l.ml->compute_sizes(&ctx_size, &mmapped);
    EXPECT_EQ(mmapped, 0u);
    // Two tensors, each with its header and ggml's object record, plus the data: 40 floats, 160
    // bytes. When the file is read, all of the data counts towards the context and none as mapped.
    EXPECT_EQ(ctx_size, 2 * (sizeof(ggml_v2_tensor) + GGML_V2_OBJECT_SIZE) + (kEmbd * kVocab + kEmbd) * 4);
    l.ctx = ggml_v2_init({ ctx_size + 1024, nullptr, false });
    l.ml->ctx = l.ctx;
    // One of the two tensors is created; the embedding is left out on purpose, which is what
    // done_getting_tensors must notice further down.
    l.ml->get_tensor("norm.weight", { kEmbd });
    try {
        // This name is not in the file, so the request fails before anything is created and the
        // norm remains the only tensor made.
        l.ml->get_tensor("output.weight", { kEmbd });
        FAIL();
    } catch (const std::string & e) {
        EXPECT_EQ(e, "llama: tensor 'output.weight' is missing from model");
    }
    try {
        l.ml->done_getting_tensors();
        FAIL();
    } catch (const std::string & e) {
        EXPECT_EQ(e, "llama: file contained more tensors than expected");
    }
    // A tensor may be created only once. A second request for the norm hits an assertion and ends
    // the process, unlike the errors above, which can be caught.
    EXPECT_DEATH(l.ml->get_tensor("norm.weight", { kEmbd }), "lt.ggml_v2_tensor == NULL");
    remove(path.c_str());
}

} // namespace
