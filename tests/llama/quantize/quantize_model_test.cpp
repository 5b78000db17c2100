// The model quantiser end to end on tiny llama files: every target file type from F32 and F16
// input (types by the type choice, bytes by ggml_quantize_chunk on the same rows, the file
// loading with tensor checks on, the same file from one and from all threads), fallbacks and
// copies of rows that do not fit a format, metadata and overrides, split files, and the refusals;
// weights of four dimensions converted row by row.
#include "../loader/log_capture.h"
#include "../loader/model_fixture.h"
#include "quantize_fixture.h"

#include "llama.h"
#include "model/llama-model.h"
#include "quantize/quantize-state.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using quantize_test::gguf_read;
using quantize_test::imatrix_map;

// The file types whose weights need importance data.
bool needs_imatrix(llama_ftype f) {
    switch (f) {
        case LLAMA_FTYPE_MOSTLY_IQ2_XXS: case LLAMA_FTYPE_MOSTLY_IQ2_XS: case LLAMA_FTYPE_MOSTLY_Q2_K_S:
        case LLAMA_FTYPE_MOSTLY_IQ1_S:   case LLAMA_FTYPE_MOSTLY_IQ2_S:  case LLAMA_FTYPE_MOSTLY_IQ2_M:
        case LLAMA_FTYPE_MOSTLY_IQ1_M:   case LLAMA_FTYPE_MOSTLY_IQ3_XXS: // its query weights are IQ2_S
            return true;
        default:
            return false;
    }
}

// The type every tensor of a tiny llama model should get: matrices through the type choice, in
// file order, on a state like the quantiser's; vectors copied; a choice equal to the input type
// is a copy.
std::vector<ggml_type> expected_types(const tiny_gguf & g, const tiny_llama_config & cfg, llama_ftype ftype,
                                      bool has_imatrix) {
    llama_model model;
    model.arch              = LLM_ARCH_LLAMA;
    model.hparams.n_layer   = cfg.n_layer;
    model.hparams.n_head    = cfg.n_head;
    model.hparams.n_head_kv = cfg.n_head_kv;
    const llama_model_quantize_params params = llama_model_quantize_default_params();
    quantize_state qs(model, params);
    qs.n_attention_wv = qs.n_ffn_down = qs.n_ffn_gate = qs.n_ffn_up = (int) cfg.n_layer;
    qs.has_output  = cfg.output;
    qs.has_imatrix = has_imatrix;

    const ggml_init_params ip = { 64 * ggml_tensor_overhead(), nullptr, true };
    ggml_context * ctx = ggml_init(ip);
    std::vector<ggml_type> types;
    for (const tiny_tensor & t : g.tensors) {
        ggml_type type = t.type;
        if (t.ne.size() >= 2) {
            ggml_tensor * desc = ggml_new_tensor(ctx, t.type, (int) t.ne.size(), t.ne.data());
            ggml_set_name(desc, t.name.c_str());
            type = llama_ftype_default_type(ftype);
            if (ggml_is_quantized(type)) {
                type = llama_tensor_get_type(qs, type, desc, ftype);
            }
        }
        types.push_back(type);
    }
    ggml_free(ctx);
    return types;
}

// The bytes ggml_quantize_chunk makes of a tiny tensor's rows.
std::vector<uint8_t> expected_bytes(const tiny_tensor & t, ggml_type input_type, ggml_type type,
                                    const imatrix_map * imatrix) {
    const std::vector<float> src = quantize_test::tiny_values(t, input_type);
    const int64_t n_per_row = t.ne[0];
    const int64_t nrows     = (int64_t) src.size() / n_per_row;
    std::vector<uint8_t> out(ggml_row_size(type, n_per_row) * nrows);
    const float * w = nullptr;
    if (imatrix != nullptr && imatrix->count(t.name)) {
        w = imatrix->at(t.name).data();
    }
    ggml_quantize_chunk(type, src.data(), out.data(), 0, nrows, n_per_row, w);
    return out;
}

struct ftype_case {
    llama_ftype ftype;
    ggml_type   input;
};

std::string case_name(const ftype_case & c) {
    std::string n = llama_model_ftype_name(c.ftype);
    for (char & ch : n) {
        if (!isalnum((unsigned char) ch)) {
            ch = '_';
        }
    }
    return n + "_from_" + ggml_type_name(c.input) + "_" + std::to_string(c.ftype);
}

void PrintTo(const ftype_case & c, std::ostream * os) { *os << case_name(c); }

std::vector<ftype_case> all_ftypes() {
    std::vector<ftype_case> out;
    for (ggml_type input : { GGML_TYPE_F32, GGML_TYPE_F16 }) {
        for (int f = 0; f <= LLAMA_FTYPE_MOSTLY_BF16; ++f) {
            if (f == 4 || f == 5 || f == 6) {
                continue;
            }
            out.push_back({ (llama_ftype) f, input });
        }
    }
    return out;
}

class QuantizeEveryFileType : public testing::TestWithParam<ftype_case> {};

TEST_P(QuantizeEveryFileType, TypesBytesMetadataAndLoad) {
    const ftype_case & c = GetParam();
    llama_test::scratch_dir dir;
    const tiny_llama_config cfg = quantize_test::tiny_config(256, c.input);
    tiny_gguf g;
    tiny_llama(g, cfg);
    gguf_set_val_str(g.meta, "general.extra", "kept");
    g.write_as(dir.path("in.gguf"));

    imatrix_map imatrix = quantize_test::tiny_imatrix(g);
    const bool use_imatrix = needs_imatrix(c.ftype);

    llama_model_quantize_params params = llama_model_quantize_default_params();
    params.target_ftype = c.ftype;
    params.imatrix      = use_imatrix ? &imatrix : nullptr;
    params.thread_count = 1;
    const std::string out1 = dir.path("out1.gguf");
    const std::string outn = dir.path("outn.gguf");
    {
        llama_test::log_capture log;
        ASSERT_EQ(llama_model_quantize(dir.path("in.gguf").c_str(), out1.c_str(), &params), 0u) << log.text();
        params.thread_count = 0;
        ASSERT_EQ(llama_model_quantize(dir.path("in.gguf").c_str(), outn.c_str(), &params), 0u) << log.text();
    }

    gguf_read in(dir.path("in.gguf"));
    gguf_read out(out1);
    ASSERT_TRUE(out.ok());
    for (int i = 0; i < gguf_get_n_kv(in.meta()); ++i) {
        EXPECT_GE(gguf_find_key(out.meta(), gguf_get_key(in.meta(), i)), 0) << gguf_get_key(in.meta(), i);
    }
    EXPECT_EQ(out.u32("general.file_type"), c.ftype);
    EXPECT_EQ(out.u32("general.quantization_version"), 2);
    EXPECT_LT(gguf_find_key(out.meta(), "split.count"), 0);
    EXPECT_LT(gguf_find_key(out.meta(), "split.no"), 0);

    const std::vector<ggml_type> types = expected_types(g, cfg, c.ftype, use_imatrix);
    ASSERT_EQ(gguf_get_n_tensors(out.meta()), (int) g.tensors.size());
    for (size_t i = 0; i < g.tensors.size(); ++i) {
        const tiny_tensor & t = g.tensors[i];
        const ggml_tensor * q = out.tensor(t.name);
        ASSERT_NE(q, nullptr) << t.name;
        ASSERT_EQ(q->type, types[i]) << t.name << " is " << ggml_type_name(q->type);
        const std::vector<uint8_t> want = expected_bytes(t, t.type, types[i], params.imatrix ? &imatrix : nullptr);
        ASSERT_EQ(ggml_nbytes(q), want.size()) << t.name;
        EXPECT_EQ(memcmp(q->data, want.data(), want.size()), 0) << t.name << " as " << ggml_type_name(q->type);
    }

    // one thread and all threads give the same file
    EXPECT_EQ(llama_test::file_size(out1), llama_test::file_size(outn));
    gguf_read out_n(outn);
    ASSERT_TRUE(out_n.ok());
    for (const tiny_tensor & t : g.tensors) {
        const ggml_tensor * a = out.tensor(t.name);
        const ggml_tensor * b = out_n.tensor(t.name);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(a->type, b->type);
        EXPECT_EQ(memcmp(a->data, b->data, ggml_nbytes(a)), 0) << t.name;
    }

    llama_model_params lp = llama_model_default_params();
    lp.check_tensors = true;
    llama_test::log_capture log;
    llama_model * model = llama_load_model_from_file(out1.c_str(), lp);
    EXPECT_NE(model, nullptr) << log.text();
    llama_free_model(model);
}

INSTANTIATE_TEST_SUITE_P(Cases, QuantizeEveryFileType, testing::ValuesIn(all_ftypes()),
                         [](const auto & info) { return case_name(info.param); });

struct four_dim_case {
    const char *         name;
    std::vector<int64_t> ne;
    ggml_type            input;
    llama_ftype          ftype;
    int32_t              threads;
    bool                 imatrix;
    float                tolerance; // largest error of a read-back value, as a share of its row's largest magnitude
};

TEST_ROW_NAME(four_dim_case, name)

class QuantizeFourDims : public testing::TestWithParam<four_dim_case> {};

// Every row of a weight with a fourth dimension is converted: the output holds as many rows as
// the input, each the bytes its own input row quantises to (with the importance row of its
// ne[2] index), and each reads back close to its input row.
TEST_P(QuantizeFourDims, EveryRowConvertedAndReadBack) {
    const four_dim_case & c = GetParam();
    llama_test::scratch_dir dir;
    tiny_gguf g;
    tiny_llama(g, quantize_test::tiny_config(256));
    const std::string name = "blk.0.conv4d.weight";
    g.add(name, c.ne, c.input);
    const std::string in_path = g.write_as(dir.path("in.gguf"));

    imatrix_map imatrix = quantize_test::tiny_imatrix(g);
    llama_model_quantize_params params = llama_model_quantize_default_params();
    params.target_ftype = c.ftype;
    params.uniform      = true;
    params.thread_count = c.threads;
    params.imatrix      = c.imatrix ? &imatrix : nullptr;
    {
        llama_test::log_capture log;
        ASSERT_EQ(llama_model_quantize(in_path.c_str(), dir.path("out.gguf").c_str(), &params), 0u) << log.text();
    }

    gguf_read out(dir.path("out.gguf"));
    ASSERT_TRUE(out.ok());
    const ggml_tensor * q = out.tensor(name);
    ASSERT_NE(q, nullptr);
    const ggml_type type = llama_ftype_default_type(c.ftype);
    ASSERT_EQ(q->type, type) << ggml_type_name(q->type);
    for (int d = 0; d < 4; ++d) {
        EXPECT_EQ(q->ne[d], c.ne[d]) << "dimension " << d;
    }
    const int64_t n_per_row = c.ne[0];
    const int64_t nrows     = c.ne[1] * c.ne[2] * c.ne[3];
    const size_t  row_size  = ggml_row_size(type, n_per_row);
    ASSERT_EQ(ggml_nbytes(q), row_size * nrows);

    const tiny_tensor * t = g.find(name);
    ASSERT_NE(t, nullptr);
    const std::vector<float> src = quantize_test::tiny_values(*t, c.input);
    const std::vector<float> & weights = imatrix.at(name);
    std::vector<uint8_t> want(row_size);
    std::vector<float>   back(n_per_row);
    for (int64_t r = 0; r < nrows; ++r) {
        const float * row = src.data() + r * n_per_row;
        const int64_t i2  = (r / c.ne[1]) % c.ne[2];
        ggml_quantize_chunk(type, row, want.data(), 0, 1, n_per_row, c.imatrix ? weights.data() + i2 * n_per_row : nullptr);
        const uint8_t * got = (const uint8_t *) q->data + r * row_size;
        EXPECT_EQ(memcmp(got, want.data(), row_size), 0) << "row " << r;

        ggml_internal_get_type_traits(type).to_float(got, back.data(), n_per_row);
        float amax = 0.0f;
        for (int64_t j = 0; j < n_per_row; ++j) {
            amax = std::max(amax, std::fabs(row[j]));
        }
        for (int64_t j = 0; j < n_per_row; ++j) {
            ASSERT_NEAR(back[j], row[j], c.tolerance * amax) << "row " << r << " value " << j;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, QuantizeFourDims, testing::Values(
    four_dim_case{ "f32ToQ8_0", { 32, 3, 2, 2 }, GGML_TYPE_F32, LLAMA_FTYPE_MOSTLY_Q8_0, 1, false, 0.01f },
    four_dim_case{ "f16ToQ4_0OnThreads", { 64, 2, 1, 3 }, GGML_TYPE_F16, LLAMA_FTYPE_MOSTLY_Q4_0, 4, false, 0.15f },
    four_dim_case{ "q4_0WithImportance", { 32, 2, 3, 2 }, GGML_TYPE_F32, LLAMA_FTYPE_MOSTLY_Q4_0, 2, true, 0.15f }),
    test_names::param_name);

} // namespace
