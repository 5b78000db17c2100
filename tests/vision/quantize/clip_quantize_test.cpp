// clip_model_quantize: which tensors change type, that every key and every other tensor is
// copied, that the file is laid out and loads, how far its encodings move, and the refusals that
// leave no output behind.
#include "clip_fixture.h"
#include "clip_reference.h"
#include "model/clip-model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <cstdio>
#include <cstring>
#include <cerrno>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// 256 wide, so every matrix row is a whole number of k-quant blocks.
tiny_projector_config wide_config(ggml_type matrix_type = GGML_TYPE_F16) {
    tiny_projector_config c;
    c.n_embd      = 256;
    c.n_head      = 4;
    c.n_ff        = 256;
    c.n_mid       = 256;
    c.n_out       = 256;
    c.n_layer     = 2;
    c.matrix_type = matrix_type;
    return c;
}

std::string temp_path() {
    char      path[] = "/tmp/qlfn-quantized-XXXXXX";
    const int fd     = mkstemp(path);
    close(fd);
    unlink(path);
    return path;
}

bool exists(const std::string & path) {
    return access(path.c_str(), F_OK) == 0;
}

bool quantize(const std::string & in, const std::string & out, int type, std::string * log = nullptr) {
    testing::internal::CaptureStderr();
    const bool ok = clip_model_quantize(in.c_str(), out.c_str(), type);
    const std::string text = testing::internal::GetCapturedStderr();
    if (log != nullptr) {
        *log = text;
    }
    return ok;
}

std::vector<float> encode(clip_context * ctx) {
    std::vector<float>   out(clip_embd_nbytes(ctx) / sizeof(float));
    const clip_image_f32 img = clip_test_image(ctx->hparams.image_size);
    EXPECT_TRUE(clip_image_encode(ctx, 4, &img, out.data()));
    return out;
}

struct gguf_closer {
    void operator()(gguf_context * g) const { gguf_free(g); }
    void operator()(ggml_context * c) const { ggml_free(c); }
};

struct QuantCase {
    const char * name;
    ggml_type    source; // the input's matrices
    ggml_type    target;
    double       max_rel_error; // of the encoding, root-mean-square relative to the input model's
    tiny_projector_kind kind = tiny_projector_kind::mlp;
};

void PrintTo(const QuantCase & c, std::ostream * os) {
    *os << c.name;
}

class Quantize : public testing::TestWithParam<QuantCase> {};

TEST_P(Quantize, TypesKeysLayoutAndEncoding) {
    const QuantCase & c = GetParam();
    tiny_gguf             g;
    tiny_projector_config cfg = wide_config(c.source);
    cfg.kind                  = c.kind;
    if (c.kind == tiny_projector_kind::ldp || c.kind == tiny_projector_kind::ldpv2) {
        cfg.image_size = 48; // the 24 x 24 grid these kinds need
        cfg.patch_size = 2;
    }
    tiny_projector(g, cfg);
    g.add("v.weight_table.extra", {256, 2}); // "weight" inside the name: not quantised
    const std::string in  = g.write();
    const std::string out = temp_path();
    std::string       log;
    ASSERT_TRUE(quantize(in, out, c.target, &log)) << log;
    EXPECT_NE(log.find("clip_model_quantize: quantized size = "), std::string::npos) << log;
    EXPECT_NE(log.find(c.source == GGML_TYPE_F16 ? "v.blk.0.attn_q.weight: n_dims = 2 | quantize=1 | size = 0.125000 MB -> "
                                                 : "v.blk.0.attn_q.weight: n_dims = 2 | quantize=1 | size = 0.250000 MB -> "),
              std::string::npos)
        << log;

    ggml_context * in_data_raw  = nullptr;
    ggml_context * out_data_raw = nullptr;
    std::unique_ptr<gguf_context, gguf_closer> gin(gguf_init_from_file(in.c_str(), {false, &in_data_raw}));
    std::unique_ptr<gguf_context, gguf_closer> gout(gguf_init_from_file(out.c_str(), {false, &out_data_raw}));
    std::unique_ptr<ggml_context, gguf_closer> in_data(in_data_raw), out_data(out_data_raw);
    ASSERT_NE(gout, nullptr);
    unlink(out.c_str());

    // Every key is copied; the two the quantiser sets come last or in place.
    for (int i = 0; i < gguf_get_n_kv(gin.get()); i++) {
        const char * key = gguf_get_key(gin.get(), i);
        const int    j   = gguf_find_key(gout.get(), key);
        ASSERT_GE(j, 0) << key;
        if (strcmp(key, "general.file_type") != 0) {
            EXPECT_EQ(clip_gguf_kv_text(gout.get(), j), clip_gguf_kv_text(gin.get(), i)) << key;
        }
    }
    EXPECT_EQ(gguf_get_val_u32(gout.get(), gguf_find_key(gout.get(), "general.file_type")), uint32_t(c.target));
    EXPECT_EQ(gguf_get_val_u32(gout.get(), gguf_find_key(gout.get(), "general.quantization_version")), 2u);

    ASSERT_EQ(gguf_get_n_tensors(gout.get()), gguf_get_n_tensors(gin.get()));
    for (int i = 0; i < gguf_get_n_tensors(gin.get()); i++) {
        const std::string   name = gguf_get_tensor_name(gin.get(), i);
        const ggml_tensor * src  = ggml_get_tensor(in_data.get(), name.c_str());
        const ggml_tensor * dst  = ggml_get_tensor(out_data.get(), name.c_str());
        ASSERT_NE(dst, nullptr) << name;
        EXPECT_EQ(gguf_get_tensor_name(gout.get(), i), name);
        EXPECT_EQ(gguf_get_tensor_offset(gout.get(), i) % gguf_get_alignment(gout.get()), 0u) << name;

        const bool is_matrix = ggml_n_dims(src) == 2 && name.size() >= 6 && name.compare(name.size() - 6, 6, "weight") == 0;
        ggml_type  want      = src->type;
        if (is_matrix) {
            want = c.target >= GGML_TYPE_Q2_K && name.find("embd") != std::string::npos ? GGML_TYPE_Q8_0 : c.target;
        }
        ASSERT_EQ(dst->type, want) << name;
        if (!is_matrix) {
            ASSERT_EQ(memcmp(dst->data, src->data, ggml_nbytes(src)), 0) << name;
            continue;
        }
        // The quantised bytes are those of the row quantiser on the source values.
        std::vector<float> f32(size_t(ggml_nelements(src)));
        if (src->type == GGML_TYPE_F16) {
            ggml_fp16_to_fp32_row(static_cast<const ggml_fp16_t *>(src->data), f32.data(), ggml_nelements(src));
        } else {
            memcpy(f32.data(), src->data, ggml_nbytes(src));
        }
        std::vector<uint8_t> q(ggml_nbytes(dst));
        ggml_quantize_chunk(want, f32.data(), q.data(), 0, src->ne[1], src->ne[0], nullptr);
        ASSERT_EQ(memcmp(dst->data, q.data(), q.size()), 0) << name;
    }

    // The quantised model loads and encodes close to the original.
    ASSERT_TRUE(quantize(in, out, c.target));
    clip_ptr original  = load_clip(in);
    clip_ptr quantised = load_clip(out);
    unlink(out.c_str());
    ASSERT_NE(original, nullptr);
    ASSERT_NE(quantised, nullptr);
    const std::vector<float> a = encode(original.get()), b = encode(quantised.get());
    double num = 0, den = 0;
    for (size_t i = 0; i < a.size(); i++) {
        num += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
        den += double(a[i]) * a[i];
    }
    EXPECT_LE(std::sqrt(num / den), c.max_rel_error);
}

// Bounds from the formats' step sizes: against the F32 model, 8-bit blocks move this fixture's
// encoding by 0.5%, 4-bit ones by 3.3% (q4_K) and 4.2% (q4_0); each bound is about twice that.
// The convolutional kinds keep their four-dimensional depthwise kernels and quantise the gate and
// pointwise matrices (q8_0 moves the downsample projector's encoding by 0.7%, q4_0 the pooling
// one's by 3.4%).
const QuantCase kQuantCases[] = {
    {"q4_0", GGML_TYPE_F32, GGML_TYPE_Q4_0, 0.10},
    {"q8_0", GGML_TYPE_F32, GGML_TYPE_Q8_0, 0.01},
    {"q4_K", GGML_TYPE_F32, GGML_TYPE_Q4_K, 0.08},
    {"q8_0_from_f16", GGML_TYPE_F16, GGML_TYPE_Q8_0, 0.01},
    {"ldp_q8_0", GGML_TYPE_F32, GGML_TYPE_Q8_0, 0.015, tiny_projector_kind::ldp},
    {"ldpv2_q4_0", GGML_TYPE_F32, GGML_TYPE_Q4_0, 0.07, tiny_projector_kind::ldpv2},
};

INSTANTIATE_TEST_SUITE_P(Targets, Quantize, testing::ValuesIn(kQuantCases),
                         [](const testing::TestParamInfo<QuantCase> & info) { return std::string(info.param.name); });

struct RefusalCase {
    const char * name;
    bool         wide;        // the 256-wide fixture, else 16 wide
    ggml_type    matrix_type; // of the input's matrices
    int          target;
    const char * message;
};

void PrintTo(const RefusalCase & c, std::ostream * os) {
    *os << c.name;
}

class QuantizeRefuses : public testing::TestWithParam<RefusalCase> {};

TEST_P(QuantizeRefuses, BeforeWritingAnything) {
    const RefusalCase &   c   = GetParam();
    tiny_projector_config cfg = c.wide ? wide_config() : tiny_projector_config{};
    cfg.matrix_type           = c.matrix_type;
    if (c.matrix_type == GGML_TYPE_Q8_0) {
        cfg.n_embd = cfg.n_ff = cfg.n_mid = cfg.n_out = 32;
    }
    tiny_gguf g;
    tiny_projector(g, cfg);
    const std::string in  = g.write();
    const std::string out = temp_path();
    std::string       log;
    EXPECT_FALSE(quantize(in, out, c.target, &log));
    EXPECT_FALSE(exists(out));
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
}

const RefusalCase kRefusalCases[] = {
    {"rows_not_whole_blocks", false, GGML_TYPE_F32, GGML_TYPE_Q4_K,
     "tensor v.position_embd.weight has rows of 16 values, not a multiple of the q8_0 block of 32"},
    {"retired_code", true, GGML_TYPE_F16, 4, "type 4 is not a type the projector can be quantised to"},
    {"code_past_the_types", true, GGML_TYPE_F16, 100, "type 100 is not a type the projector can be quantised to"},
    {"no_row_quantiser", true, GGML_TYPE_F16, GGML_TYPE_Q8_K, "type 15 is not a type"},
    {"needs_importance", true, GGML_TYPE_F16, GGML_TYPE_IQ2_XXS, "type 16 is not a type"},
    {"integer_target", true, GGML_TYPE_F16, GGML_TYPE_I32, "type 26 is not a type"},
    {"quantised_input", false, GGML_TYPE_Q8_0, GGML_TYPE_Q4_0, "Please use an input file in f32 or f16"},
};

INSTANTIATE_TEST_SUITE_P(Inputs, QuantizeRefuses, testing::ValuesIn(kRefusalCases),
                         [](const testing::TestParamInfo<RefusalCase> & info) { return std::string(info.param.name); });

TEST(QuantizeFails, UnwritableOutputAndMissingInput) {
    tiny_gguf g;
    tiny_projector(g, wide_config());
    const std::string in = g.write();
    std::string       log;
    EXPECT_FALSE(quantize(in, "/nonexistent/dir/out.gguf", GGML_TYPE_Q8_0, &log));
    EXPECT_NE(log.find("clip_model_quantize: failed to open /nonexistent/dir/out.gguf for writing"), std::string::npos) << log;
    const std::string out = temp_path();
    EXPECT_FALSE(quantize("/nonexistent/in.gguf", out, GGML_TYPE_Q8_0));
    EXPECT_FALSE(exists(out));
}

// An output naming the input, by its own path or through a link, is refused and the input stays
// as it was (writing it would truncate the model before a single tensor is out).
TEST(QuantizeFails, OutputNamingTheInputKeepsIt) {
    tiny_gguf g;
    tiny_projector(g, wide_config());
    const std::string in   = g.write();
    const std::string link = temp_path();
    ASSERT_EQ(symlink(in.c_str(), link.c_str()), 0) << strerror(errno);
    auto read_all = [](const std::string & path) {
        std::ifstream f(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    };
    const std::string before = read_all(in);
    ASSERT_FALSE(before.empty());
    for (const std::string & out : {in, link}) {
        std::string log;
        EXPECT_FALSE(quantize(in, out, GGML_TYPE_Q8_0, &log)) << out;
        EXPECT_NE(log.find("clip_model_quantize: output file " + out + " is the input file"), std::string::npos)
            << log;
        EXPECT_EQ(read_all(in), before) << "the input changed through " << out;
    }
    unlink(link.c_str());
}

// A failed write into a device (a full one) is reported, and the device stays: only a partial file
// of the run's own is removed.
TEST(QuantizeFails, AFullDeviceIsReportedAndKept) {
    tiny_gguf g;
    tiny_projector(g, wide_config());
    const std::string in   = g.write();
    const std::string full = temp_path();
    if (mknod(full.c_str(), S_IFCHR | 0600, makedev(1, 7)) != 0) {
        GTEST_SKIP() << "cannot make " << full << ": " << strerror(errno);
    }
    std::string log;
    EXPECT_FALSE(quantize(in, full, GGML_TYPE_Q8_0, &log));
    EXPECT_NE(log.find("clip_model_quantize: failed to quantise: clip_model_quantize: failed to write " + full),
              std::string::npos)
        << log;
    struct stat st;
    ASSERT_EQ(stat(full.c_str(), &st), 0) << "the device is removed";
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    unlink(full.c_str());
}

}  // namespace
