// The llama_v2 quantiser: tiny models of each input version rewritten as "ggjt" v2 files, read back
// field by field; every two-dimensional weight must hold exactly the bytes the v2 library's own
// newer-layout quantiser makes of it (on one thread and on several), everything else copied as it
// was. Refusals return 1 and leave no output behind.
#include "failing-requests.h"
#include "file-size-limit.h"
#include "llama-v2-impl.h"
#include "test-names.h"
#include "test-sanitizers.h"
#include "v2-tiny-model.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <tuple>

using namespace v2_test;

namespace {

typedef size_t (*whole_quantizer)(const float * src, void * dst, int n, int k, int64_t * hist);

whole_quantizer quantizer_of(ggml_v2_type type) {
    switch (type) {
        case GGML_V2_TYPE_Q4_0: return ggml_v2_quantize_q4_0;
        case GGML_V2_TYPE_Q4_1: return ggml_v2_quantize_q4_1;
        case GGML_V2_TYPE_Q5_0: return ggml_v2_quantize_q5_0;
        case GGML_V2_TYPE_Q5_1: return ggml_v2_quantize_q5_1;
        case GGML_V2_TYPE_Q8_0: return ggml_v2_quantize_q8_0;
        default:                return nullptr;
    }
}

bool file_exists(const std::string & path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bytes read_file(const std::string & path) {
    bytes b;
    FILE * f = fopen(path.c_str(), "rb");
    if (!f) {
        return b;
    }
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
        b.insert(b.end(), buf, buf + n);
    }
    fclose(f);
    return b;
}

struct file_reader {
    const bytes & in;
    size_t pos = 0;
    uint32_t u32() {
        uint32_t v;
        memcpy(&v, &in.at(pos + 3) - 3, 4);
        pos += 4;
        return v;
    }
    float f32() {
        const uint32_t u = u32();
        float v;
        memcpy(&v, &u, 4);
        return v;
    }
    std::string text(size_t n) {
        std::string s(in.begin() + pos, in.begin() + pos + n);
        pos += n;
        return s;
    }
};

struct quantize_case {
    std::string name;
    llama_v2_ftype ftype;
    ggml_v2_type target;
    uint32_t input_type; // of the input's matrices
    uint32_t magic, version;
    int nthread;
};
TEST_ROW_NAME(quantize_case, name)

// A shape whose token embedding (32 x 600) spans two 16384-element chunks.
shape wide_shape() {
    shape s;
    s.n_vocab = 600;
    s.n_layer = 1;
    return s;
}

class QuantizeModel : public testing::TestWithParam<quantize_case> {};

TEST_P(QuantizeModel, WeightsHoldTheLibraryQuantiserBytes) {
    const quantize_case & c = GetParam();
    SetQuantsUnshuffled(false);
    const shape s = wide_shape();
    const std::vector<weight> ws = make_weights(s, c.input_type, 7);
    const std::string in = temp_path("quant-in-" + c.name);
    const std::string out = temp_path("quant-out-" + c.name);
    write_file(in, model_file(s, ws, c.magic, c.version, c.input_type));

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int rc = llama_v2_model_quantize(in.c_str(), out.c_str(), c.ftype, c.nthread);
    const std::string log = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(rc, 0) << err;
    EXPECT_NE(err.find("llama: saving model to " + out), std::string::npos);
    EXPECT_EQ(err.find("dummy scores") != std::string::npos, c.magic == LLAMA_V2_FILE_MAGIC_GGML);
    EXPECT_NE(log.find("quantizing .. size = "), std::string::npos);
    EXPECT_NE(log.find("llama_v2_model_quantize_internal: hist: "), std::string::npos);
    EXPECT_FALSE(file_exists(out + ".tmp"));

    const bytes file = read_file(out);
    file_reader r{ file };
    EXPECT_EQ(r.u32(), LLAMA_V2_FILE_MAGIC_GGJT);
    EXPECT_EQ(r.u32(), 2u);
    for (uint32_t v : { s.n_vocab, s.n_embd, s.n_mult, s.n_head, s.n_layer, s.head(), uint32_t(c.ftype) }) {
        EXPECT_EQ(r.u32(), v);
    }
    for (uint32_t i = 0; i < s.n_vocab; ++i) {
        const std::string t = "w" + std::to_string(i);
        ASSERT_EQ(r.u32(), t.size());
        EXPECT_EQ(r.text(t.size()), t);
        EXPECT_EQ(r.f32(), c.magic == LLAMA_V2_FILE_MAGIC_GGML ? 0.0f : -float(i));
    }
    for (const weight & w : ws) {
        SCOPED_TRACE(w.name);
        ASSERT_EQ(r.u32(), w.ne.size());
        ASSERT_EQ(r.u32(), w.name.size());
        const uint32_t type = r.u32();
        for (uint32_t d : w.ne) {
            EXPECT_EQ(r.u32(), d);
        }
        EXPECT_EQ(r.text(w.name.size()), w.name);
        r.pos += (32 - r.pos % 32) % 32;
        if (w.ne.size() == 1) {
            EXPECT_EQ(type, w.type);
            ASSERT_LE(r.pos + w.data.size(), file.size());
            EXPECT_TRUE(std::equal(w.data.begin(), w.data.end(), file.begin() + r.pos));
            r.pos += w.data.size();
            continue;
        }
        EXPECT_EQ(type, uint32_t(c.target));
        const int n = int(w.values.size());
        bytes expected(size_t(n) * 4);
        int64_t hist[16] = {};
        const size_t size = quantizer_of(c.target)(w.values.data(), expected.data(), n, int(w.ne[0]), hist);
        ASSERT_EQ(size, llama_v2_calc_tensor_size(w.ne, c.target));
        ASSERT_LE(r.pos + size, file.size());
        EXPECT_TRUE(std::equal(expected.begin(), expected.begin() + size, file.begin() + r.pos));
        r.pos += size;
    }
    EXPECT_EQ(r.pos, file.size());

    // the result is a model the loader takes
    llama_v2_model_loader ml(out, false, false);
    EXPECT_EQ(ml.file_loaders.at(0)->file_version, LLAMA_V2_FILE_VERSION_GGJT_V2);
    EXPECT_EQ(ml.tensors_map.tensors.at(ml.tensors_map.index_by_name.at("output.weight")).type, c.target);
    unlink(in.c_str());
    unlink(out.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Targets, QuantizeModel,
    testing::Values(
        quantize_case{ "q4_0_from_ggjt_f32", LLAMA_V2_FTYPE_MOSTLY_Q4_0, GGML_V2_TYPE_Q4_0, GGML_V2_TYPE_F32,
                       LLAMA_V2_FILE_MAGIC_GGJT, 1, 1 },
        quantize_case{ "q4_1_from_ggmf_f16_threads", LLAMA_V2_FTYPE_MOSTLY_Q4_1, GGML_V2_TYPE_Q4_1, GGML_V2_TYPE_F16,
                       LLAMA_V2_FILE_MAGIC_GGMF, 1, 3 },
        quantize_case{ "q5_0_from_ggml_f32_threads", LLAMA_V2_FTYPE_MOSTLY_Q5_0, GGML_V2_TYPE_Q5_0, GGML_V2_TYPE_F32,
                       LLAMA_V2_FILE_MAGIC_GGML, 0, 4 },
        quantize_case{ "q5_1_from_ggjt_v2_f16", LLAMA_V2_FTYPE_MOSTLY_Q5_1, GGML_V2_TYPE_Q5_1, GGML_V2_TYPE_F16,
                       LLAMA_V2_FILE_MAGIC_GGJT, 2, 0 },
        quantize_case{ "q8_0_from_ggjt_f32_threads", LLAMA_V2_FTYPE_MOSTLY_Q8_0, GGML_V2_TYPE_Q8_0, GGML_V2_TYPE_F32,
                       LLAMA_V2_FILE_MAGIC_GGJT, 1, 2 }),
    test_names::param_name);

// Each refusal returns 1 with its reason, creates no output (nor leaves its temporary file) and
// leaves the input as it was.
TEST(Quantize, RefusalsLeaveNoOutput) {
    SetQuantsUnshuffled(false);
    shape s;
    s.n_layer = 1;
    const std::string f32_in = temp_path("quant-refuse-f32");
    const std::string q_in = temp_path("quant-refuse-q4");
    write_file(f32_in, model_file(s, make_weights(s, GGML_V2_TYPE_F32, 3), LLAMA_V2_FILE_MAGIC_GGJT, 1, 0));
    write_file(q_in, model_file(s, make_weights(s, GGML_V2_TYPE_Q4_0, 3), LLAMA_V2_FILE_MAGIC_GGJT, 1, 2));
    const bytes f32_before = read_file(f32_in);
    const std::string out = temp_path("quant-refuse-out");

    struct refusal {
        std::string in, out;
        int ftype;
        std::string text;
    };
    const refusal refusals[] = {
        { f32_in, out, 0, "invalid output file type 0" },
        { f32_in, out, 1, "invalid output file type 1" },
        { f32_in, out, 4, "invalid output file type 4" },
        { f32_in, out, 5, "invalid output file type 5" }, // Q4_2 has no newer-layout encoder
        { f32_in, out, 6, "invalid output file type 6" },
        { f32_in, out, 10, "invalid output file type 10" },
        { q_in, out, 7, "type q4_0 unsupported for integer quantization" },
        { f32_in, f32_in, 2, "is the input file" },
    };
    for (const refusal & c : refusals) {
        SCOPED_TRACE(c.text);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int rc = llama_v2_model_quantize(c.in.c_str(), c.out.c_str(), (llama_v2_ftype) c.ftype, 1);
        testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, 1);
        const size_t at = err.find("llama_v2_model_quantize: failed to quantize: ");
        ASSERT_NE(at, std::string::npos) << err;
        EXPECT_NE(err.find(c.text, at), std::string::npos) << err;
        if (c.out != c.in) {
            EXPECT_FALSE(file_exists(c.out));
        }
        EXPECT_FALSE(file_exists(c.out + ".tmp"));
    }
    EXPECT_EQ(read_file(f32_in), f32_before);

    // file errors leave as exceptions, also with no output behind
    testing::internal::CaptureStderr();
    EXPECT_THROW(llama_v2_model_quantize(temp_path("quant-missing").c_str(), out.c_str(), LLAMA_V2_FTYPE_MOSTLY_Q4_0, 1),
                 std::runtime_error);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(file_exists(out));
    unlink(f32_in.c_str());
    unlink(q_in.c_str());
}

// The run writes into the output's path with ".tmp" appended and removes that file when it fails:
// an input of that name would be truncated as the run opens it, then deleted. It is refused and kept.
TEST(Quantize, AnInputNamedAsTheTemporaryOutputIsRefusedAndKept) {
    SetQuantsUnshuffled(false);
    shape s;
    s.n_layer = 1;
    const std::string out = temp_path("quant-temporary-named");
    const std::string in = out + ".tmp";
    write_file(in, model_file(s, make_weights(s, GGML_V2_TYPE_F32, 3), LLAMA_V2_FILE_MAGIC_GGJT, 1, 0));
    const bytes before = read_file(in);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int rc = -1;
    EXPECT_NO_THROW(rc = llama_v2_model_quantize(in.c_str(), out.c_str(), LLAMA_V2_FTYPE_MOSTLY_Q4_0, 1));
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, 1);
    EXPECT_NE(err.find("llama_v2_model_quantize: failed to quantize: output file " + in + " is the input file " + in),
              std::string::npos)
        << err;
    ASSERT_TRUE(file_exists(in));
    EXPECT_EQ(read_file(in), before);
    EXPECT_FALSE(file_exists(out));
    unlink(in.c_str());
}

// An output that cannot be written whole is a write error, wherever the writing stops: in the
// header (which the stream writes out at the first alignment seek) or in the last bytes, which it
// still holds at the end. Like every file error it leaves as an exception, with no output behind.
TEST(Quantize, AnOutputCutShortIsAWriteError) {
    SetQuantsUnshuffled(false);
    shape s;
    s.n_layer = 1;
    const std::string in = temp_path("quant-cut-in");
    write_file(in, model_file(s, make_weights(s, GGML_V2_TYPE_F32, 3), LLAMA_V2_FILE_MAGIC_GGJT, 1, 0));
    const std::string out = temp_path("quant-cut-out");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ASSERT_EQ(llama_v2_model_quantize(in.c_str(), out.c_str(), LLAMA_V2_FTYPE_MOSTLY_Q8_0, 1), 0);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    const size_t whole = read_file(out).size();
    ASSERT_GT(whole, 30u);
    unlink(out.c_str());

    struct cut {
        const char * name;
        size_t limit; // bytes the output may reach
    };
    for (const cut & c : { cut{ "in the header", 30 }, cut{ "in the last byte", whole - 1 } }) {
        std::string what;
        {
            file_size_limit limit(c.limit);
            try {
                llama_v2_model_quantize(in.c_str(), out.c_str(), LLAMA_V2_FTYPE_MOSTLY_Q8_0, 1);
            } catch (const std::runtime_error & e) {
                what = e.what();
            }
        }
        EXPECT_EQ(what, "write error: File too large") << c.name;
        EXPECT_FALSE(file_exists(out)) << c.name;
        EXPECT_FALSE(file_exists(out + ".tmp")) << c.name;
    }
    unlink(in.c_str());
}

// An output that is a device is written through, as any file, and stays in its place (a file
// renamed over it took it: /dev/null became a model). A directory or a pipe is refused.
TEST(Quantize, ADeviceIsWrittenThroughAndOtherNonFilesAreRefused) {
    SetQuantsUnshuffled(false);
    shape s;
    s.n_layer = 1;
    const std::string in = temp_path("quant-device-in");
    write_file(in, model_file(s, make_weights(s, GGML_V2_TYPE_F32, 3), LLAMA_V2_FILE_MAGIC_GGJT, 1, 0));
    struct target {
        const char * name;
        mode_t kind;
        unsigned minor; // of a memory device: 3 null, 7 full
        int status;     // -1: a write error thrown
        const char * message;
    };
    const target targets[] = {
        { "null", S_IFCHR, 3, 0, "" },
        { "full", S_IFCHR, 7, -1, "write error: No space left on device" },
        { "dir", S_IFDIR, 0, 1, "is not a regular file" },
        { "pipe", S_IFIFO, 0, 1, "is not a regular file" },
    };
    for (const target & t : targets) {
        const std::string path = temp_path(std::string("quant-device-") + t.name);
        const int made = t.kind == S_IFDIR ? mkdir(path.c_str(), 0700)
                                           : mknod(path.c_str(), t.kind | 0600, makedev(1, t.minor));
        if (made != 0) {
            unlink(in.c_str());
            GTEST_SKIP() << "cannot make " << path << ": " << strerror(errno);
        }
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int status = -2;
        std::string thrown;
        try {
            status = llama_v2_model_quantize(in.c_str(), path.c_str(), LLAMA_V2_FTYPE_MOSTLY_Q8_0, 1);
        } catch (const std::runtime_error & e) {
            status = -1;
            thrown = e.what();
        }
        testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr() + thrown;
        EXPECT_EQ(status, t.status) << t.name << ": " << err;
        EXPECT_NE(err.find(t.message), std::string::npos) << t.name << ": " << err;
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0) << t.name;
        EXPECT_EQ(st.st_mode & S_IFMT, t.kind) << t.name << " is still in its place";
        EXPECT_FALSE(file_exists(path + ".tmp")) << t.name;
        if (t.kind == S_IFDIR) {
            rmdir(path.c_str());
        } else {
            unlink(path.c_str());
        }
    }
    unlink(in.c_str());
}

// A run that quantises nothing still prints the closing histogram (sixteen quotients of zero by zero).
TEST(Quantize, NothingToQuantizePrintsTheHistogram) {
    file_writer w;
    w.header(LLAMA_V2_FILE_MAGIC_GGJT, 1, 1, 32, 32, 4, 0, 8, 0);
    w.token("a", true, 0.5f);
    w.tensor("tok_embeddings.weight", { 32 }, GGML_V2_TYPE_F32, f32_bytes(std::vector<float>(32, 1.0f)));
    const std::string in = temp_path("quant-none-in");
    const std::string out = temp_path("quant-none-out");
    write_file(in, w.out);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(llama_v2_model_quantize(in.c_str(), out.c_str(), LLAMA_V2_FTYPE_MOSTLY_Q8_0, 2), 0);
    const std::string log = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("size =    0.000 MB\n"), std::string::npos) << log;
    const size_t at = log.find("llama_v2_model_quantize_internal: hist: ");
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_NE(log.find("nan", at), std::string::npos);
    EXPECT_TRUE(file_exists(out));
    unlink(in.c_str());
    unlink(out.c_str());
}

// A record without data still starts it at a multiple of 32: as the last record, the file must
// reach that offset, or the loader finds its data past the end.
TEST(Quantize, AnEmptyLastRecordKeepsItsAlignmentGap) {
    file_writer w;
    w.header(LLAMA_V2_FILE_MAGIC_GGJT, 1, 1, 32, 32, 4, 0, 8, 0);
    w.token("a", true, 0.5f);
    w.tensor("tok_embeddings.weight", { 32 }, GGML_V2_TYPE_F32, f32_bytes(std::vector<float>(32, 1.0f)));
    w.tensor("empty", { 32, 0 }, GGML_V2_TYPE_F32, {}); // its data would start 7 bytes on
    const std::string in = temp_path("quant-empty-in");
    const std::string out = temp_path("quant-empty-out");
    write_file(in, w.out);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(llama_v2_model_quantize(in.c_str(), out.c_str(), LLAMA_V2_FTYPE_MOSTLY_Q8_0, 1), 0);
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_file(out).size() % 32, 0u);
    std::unique_ptr<llama_v2_model_loader> loader;
    ASSERT_NO_THROW(loader.reset(new llama_v2_model_loader(out, false, false))) << err;
    ASSERT_EQ(loader->tensors_map.tensors.size(), 2u);
    EXPECT_EQ(loader->tensors_map.tensors[1].name, "empty");
    EXPECT_EQ(loader->tensors_map.tensors[1].size, 0u);
    unlink(in.c_str());
    unlink(out.c_str());
}

// A model split over two part files comes out as one file of the joined tensors: the embedding joined
// by columns, the query projection by rows.
TEST(Quantize, SplitModelBecomesOneFile) {
    const std::string in = temp_path("quant-split-in");
    const std::string out = temp_path("quant-split-out");
    std::vector<float> emb[2], wq[2];
    for (int part = 0; part < 2; ++part) {
        file_writer w;
        w.header(LLAMA_V2_FILE_MAGIC_GGJT, 1, 2, 32, 32, 4, 1, 8, 0);
        w.token("a", true, 0.0f);
        w.token("b", true, -1.0f);
        for (int i = 0; i < 16 * 2; ++i) {
            emb[part].push_back(float(part * 100 + i) / 64.0f);
        }
        for (int i = 0; i < 32 * 16; ++i) {
            wq[part].push_back(float((i * 13 + part * 7) % 29 - 14) / 16.0f);
        }
        w.tensor("tok_embeddings.weight", { 16, 2 }, GGML_V2_TYPE_F32, f32_bytes(emb[part]));
        w.tensor("layers.0.attention.wq.weight", { 32, 16 }, GGML_V2_TYPE_F32, f32_bytes(wq[part]));
        write_file(part == 0 ? in : in + ".1", w.out);
    }
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int rc = llama_v2_model_quantize(in.c_str(), out.c_str(), LLAMA_V2_FTYPE_MOSTLY_Q8_0, 2);
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(rc, 0) << err;

    // row r of the joined embedding is row r of part 0 then row r of part 1
    std::vector<float> emb_joined, wq_joined = wq[0];
    for (int r = 0; r < 2; ++r) {
        for (int part = 0; part < 2; ++part) {
            emb_joined.insert(emb_joined.end(), emb[part].begin() + 16 * r, emb[part].begin() + 16 * (r + 1));
        }
    }
    wq_joined.insert(wq_joined.end(), wq[1].begin(), wq[1].end());
    llama_v2_model_loader ml(out, false, false);
    ASSERT_EQ(ml.file_loaders.size(), 1u);
    for (const auto & [name, values, ne] :
         { std::make_tuple(std::string("tok_embeddings.weight"), &emb_joined, std::vector<uint32_t>{ 32, 2 }),
           std::make_tuple(std::string("layers.0.attention.wq.weight"), &wq_joined, std::vector<uint32_t>{ 32, 32 }) }) {
        SCOPED_TRACE(name);
        llama_v2_load_tensor & lt = ml.tensors_map.tensors.at(ml.tensors_map.index_by_name.at(name));
        EXPECT_EQ(lt.ne, ne);
        ASSERT_EQ(lt.type, GGML_V2_TYPE_Q8_0);
        std::vector<uint8_t> got(lt.size), want(values->size() * 4);
        lt.data = got.data();
        ml.load_data_for(lt);
        int64_t hist[16] = {};
        want.resize(ggml_v2_quantize_q8_0(values->data(), want.data(), int(values->size()), 32, hist));
        EXPECT_EQ(got, want);
    }
    unlink(in.c_str());
    unlink((in + ".1").c_str());
    unlink(out.c_str());
}

// Runs the quantiser with its streams captured; the status, and standard error in `err`.
int quantize_quietly(const std::string & in, const std::string & out, int nthread, std::string & err) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int rc = llama_v2_model_quantize(in.c_str(), out.c_str(), LLAMA_V2_FTYPE_MOSTLY_Q8_0, nthread);
    testing::internal::GetCapturedStdout();
    err = testing::internal::GetCapturedStderr();
    return rc;
}

struct memory_case {
    const char * name;
    size_t after; // the size of a request the failing one follows, or 0
    size_t size;  // of the request that fails
    int nthread;
};
TEST_ROW_NAME(memory_case, name)

class QuantizeMemory : public testing::TestWithParam<memory_case> {};

// A buffer the host cannot give fails the call with 1 and no output; the next call quantises as
// usual.
TEST_P(QuantizeMemory, RefusedBufferFailsTheCall) {
    SKIP_UNDER_ADDRESS_SANITIZER("an operator new of its own");
    const memory_case & c = GetParam();
    SetQuantsUnshuffled(false);
    const shape s = wide_shape();
    const std::string in = temp_path(std::string("quant-memory-in-") + c.name);
    const std::string out = temp_path(std::string("quant-memory-out-") + c.name);
    write_file(in, model_file(s, make_weights(s, GGML_V2_TYPE_F32, 5), LLAMA_V2_FILE_MAGIC_GGJT, 1, 0));

    failing_requests::only_thread = std::this_thread::get_id();
    failing_requests::after_size = c.after;
    failing_requests::next_of_size = c.size;
    std::string err;
    const int rc = quantize_quietly(in, out, c.nthread, err);
    const size_t left = failing_requests::next_of_size.exchange(0) + failing_requests::after_size.exchange(0);
    failing_requests::only_thread = std::thread::id();
    EXPECT_EQ(left, 0u) << "no request of that size was made";
    EXPECT_EQ(rc, 1);
    EXPECT_NE(err.find("llama_v2_model_quantize: failed to quantize: out of memory"), std::string::npos) << err;
    EXPECT_FALSE(file_exists(out));
    EXPECT_FALSE(file_exists(out + ".tmp"));

    EXPECT_EQ(quantize_quietly(in, out, c.nthread, err), 0) << err;
    EXPECT_TRUE(file_exists(out));
    unlink(in.c_str());
    unlink(out.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Requests, QuantizeMemory,
    testing::Values(
        // the token embedding's read buffer (32 x 600 floats), the first tensor's
        memory_case{ "tensor_buffer", 0, 32 * 600 * sizeof(float), 1 },
        // after that buffer, the list of the one worker its two chunks get
        memory_case{ "worker_list", 32 * 600 * sizeof(float), sizeof(std::thread), 3 }),
    test_names::param_name);

// Quantises with thread stacks larger than the room left in the address space, so no worker can
// start; then with the room back. Exits 0 when the first call failed with 1 and the second worked.
[[noreturn]] void quantize_without_room_for_threads(const std::string & in, const std::string & out) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, size_t(64) << 20);
    unsigned long pages = 0;
    FILE * statm = fopen("/proc/self/statm", "r");
    if (pthread_setattr_default_np(&attr) != 0 || statm == nullptr || fscanf(statm, "%lu", &pages) != 1) {
        exit(2);
    }
    fclose(statm);
    rlimit saved;
    getrlimit(RLIMIT_AS, &saved);
    rlimit limit = saved;
    limit.rlim_cur = pages * (rlim_t) sysconf(_SC_PAGESIZE) + (rlim_t(16) << 20);
    setrlimit(RLIMIT_AS, &limit);
    const int refused = llama_v2_model_quantize(in.c_str(), out.c_str(), LLAMA_V2_FTYPE_MOSTLY_Q8_0, 3);
    const bool left_output = file_exists(out) || file_exists(out + ".tmp");
    setrlimit(RLIMIT_AS, &saved);
    const int later = llama_v2_model_quantize(in.c_str(), out.c_str(), LLAMA_V2_FTYPE_MOSTLY_Q8_0, 3);
    exit(refused == 1 && !left_output && later == 0 ? 0 : 1);
}

TEST(QuantizeDeathTest, WorkerThreadTheSystemRefusesFailsTheCall) {
    SKIP_UNDER_ADDRESS_SANITIZER("a small address-space limit");
    SetQuantsUnshuffled(false);
    const shape s = wide_shape();
    const std::string in = temp_path("quant-threads-in");
    const std::string out = temp_path("quant-threads-out");
    write_file(in, model_file(s, make_weights(s, GGML_V2_TYPE_F32, 5), LLAMA_V2_FILE_MAGIC_GGJT, 1, 0));
    EXPECT_EXIT(quantize_without_room_for_threads(in, out), testing::ExitedWithCode(0),
                "llama_v2_model_quantize: failed to quantize: ");
    unlink(in.c_str());
    unlink(out.c_str());
}

} // namespace
