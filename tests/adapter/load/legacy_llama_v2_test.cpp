// Older LLaMA files (formats 1 to 4) through the exported text API: a tiny model of each version
// loaded on the llama_v2 engine (block layout, warm-up, optional LoRA adapter), counted with the
// format's tokenizer and continued greedily, checked against the same file driven through the
// engine's own functions; a damaged file or a refused adapter leaves no model loaded.
#include "adapter-state.h"
#include "load/file-format.h"
#include "text_api_fixture.h"
#include "test-names.h"
#include "v2-tiny-model.h"

#include "llama_v2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

// The letters with a third merge: "abcd" is "ab" "c" "d" by merging and "a" "bcd" by the older
// tokenizer's longest pieces.
std::vector<std::pair<std::string, float>> letters_and_bcd() {
    std::vector<std::pair<std::string, float>> v = text_api_test::letter_vocab();
    v.push_back({ "bcd", 0.5f });
    return v;
}

struct v2_case {
    std::string name;
    FileFormat format;
    uint32_t magic, version;
    uint32_t matrix_type;
    uint32_t n_vocab = 33; // unversioned files are told apart by a LLaMA-sized vocabulary
};
TEST_ROW_NAME(v2_case, name)

v2_test::shape tiny_shape(uint32_t n_vocab) {
    v2_test::shape s;
    s.n_vocab = n_vocab;
    s.n_layer = 1;
    return s;
}

struct v2_file_on_disk {
    v2_test::shape shape;
    std::string path;

    v2_file_on_disk(const v2_case & c) : shape(tiny_shape(c.n_vocab)), path(v2_test::temp_path("adapter-" + c.name)) {
        // the weights are encoded in the block layout the format holds
        SetQuantsUnshuffled(c.format == FF_LLAMA_GGJT_V2);
        const auto ws = v2_test::make_weights(shape, c.matrix_type, 23);
        v2_test::file_writer w;
        w.header(c.magic, c.version, shape.n_vocab, shape.n_embd, shape.n_mult, shape.n_head, shape.n_layer,
                 shape.head(), c.matrix_type == GGML_V2_TYPE_F32 ? 0 : c.matrix_type == GGML_V2_TYPE_F16 ? 1 : 2);
        for (const auto & [text, score] : letters_and_bcd()) {
            w.token(text, c.magic != LLAMA_V2_FILE_MAGIC_GGML, score);
        }
        for (uint32_t id = 33; id < c.n_vocab; ++id) {
            w.token("#" + std::to_string(id), c.magic != LLAMA_V2_FILE_MAGIC_GGML, -9.0f);
        }
        for (const v2_test::weight & t : ws) {
            w.tensor(t.name, t.ne, t.type, t.data);
        }
        v2_test::write_file(path, w.out);
    }
    ~v2_file_on_disk() { std::remove(path.c_str()); }
};

load_model_inputs v2_inputs(const std::string & path) {
    load_model_inputs in = text_api_test::load_inputs(path);
    in.requested_context = 64;
    return in;
}

// The engine itself: the format's tokenizer, then greedy steps with the end of stream (id 2) barred,
// as the request below asks; the LoRA adapter applied first when one is given.
struct engine_run {
    std::vector<int32_t> prompt_ids;
    std::string text;
};

engine_run run_engine(const std::string & path, FileFormat format, const char * prompt, int steps,
                      const char * lora = nullptr) {
    engine_run out;
    SetQuantsUnshuffled(format == FF_LLAMA_GGJT_V2);
    llama_v2_context_params p = llama_v2_context_default_params();
    p.n_ctx = 64;
    p.use_mmap = lora == nullptr;
    p.progress_callback = [](float, void *) {};
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    llama_v2_context * ctx = llama_v2_init_from_file(path.c_str(), p);
    const bool applied = ctx != nullptr && (lora == nullptr || llama_v2_apply_lora_from_file(ctx, lora, nullptr, 2) == 0);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(applied);
    if (!applied) {
        llama_v2_free(ctx);
        return out;
    }
    out.prompt_ids = format == FF_LLAMA_GGML ? legacy_llama_v2_tokenize(ctx, prompt, true)
                                             : llama_v2_tokenize(ctx, prompt, true);
    std::vector<int32_t> batch = out.prompt_ids;
    int n_past = 0;
    for (int step = 0; step < steps; ++step) {
        EXPECT_EQ(llama_v2_eval(ctx, batch.data(), (int) batch.size(), n_past, 2), 0);
        n_past += (int) batch.size();
        const float * logits = llama_v2_get_logits(ctx);
        std::vector<float> last(logits, logits + llama_v2_n_vocab(ctx));
        last[2] = -INFINITY;
        const int next = int(std::max_element(last.begin(), last.end()) - last.begin());
        out.text += llama_v2_token_to_str(ctx, next);
        batch = { next };
    }
    llama_v2_free(ctx);
    return out;
}

class LegacyLlamaV2Api : public testing::TestWithParam<v2_case> {};

TEST_P(LegacyLlamaV2Api, GeneratesWhatTheEngineGenerates) {
    const v2_case & c = GetParam();
    const v2_file_on_disk file(c);
    testing::internal::CaptureStdout();
    const bool loaded = load_model(v2_inputs(file.path));
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(loaded) << log;
    EXPECT_EQ(file_format, c.format);
    EXPECT_EQ(n_vocab, (int) c.n_vocab);
    EXPECT_EQ(GetQuantsUnshuffled(), c.format == FF_LLAMA_GGJT_V2);
    EXPECT_NE(log.find("Warning: Your model may be an OUTDATED format (ver " + std::to_string(int(c.format)) + ")"),
              std::string::npos)
        << log;

    const engine_run want = run_engine(file.path, c.format, "abcd", 4);
    const token_count_outputs counted = token_count("abcd");
    const std::vector<int32_t> ids(counted.ids, counted.ids + counted.count);
    EXPECT_EQ(ids, want.prompt_ids);
    // beginning of sequence first; the unversioned files take the older tokenizer
    const std::vector<int32_t> by_pieces = { 1, 3, 32 }, by_merges = { 1, 30, 5, 6 };
    EXPECT_EQ(ids, c.format == FF_LLAMA_GGML ? by_pieces : by_merges);

    generation_inputs rq = text_api_test::request("abcd", 4);
    rq.context_length = 64;
    const text_api_test::result got = text_api_test::run(rq);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.count, 4);
    EXPECT_EQ(got.text, want.text);
    // The same request again reuses the evaluated prompt and gives the same text.
    EXPECT_EQ(text_api_test::run(rq).text, want.text);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, LegacyLlamaV2Api,
    testing::Values(v2_case{ "ggml_q4_0", FF_LLAMA_GGML, LLAMA_V2_FILE_MAGIC_GGML, 0, GGML_V2_TYPE_Q4_0, 32000 },
                    v2_case{ "ggmf_f16", FF_LLAMA_GGMF, LLAMA_V2_FILE_MAGIC_GGMF, 1, GGML_V2_TYPE_F16 },
                    v2_case{ "ggjt_v1_f32", FF_LLAMA_GGJT_V1, LLAMA_V2_FILE_MAGIC_GGJT, 1, GGML_V2_TYPE_F32 },
                    v2_case{ "ggjt_v2_q4_0", FF_LLAMA_GGJT_V2, LLAMA_V2_FILE_MAGIC_GGJT, 2, GGML_V2_TYPE_Q4_0 }),
    test_names::param_name);

// The engine's quantiser writes the v2 library's newer layout (32-bit scales for Q4_0, Q4_1 and
// Q8_0); identification must send its output to the engine that reads those blocks, where it
// generates what the engine itself generates from it.
struct quantized_case {
    std::string name;
    llama_v2_ftype ftype;
};
TEST_ROW_NAME(quantized_case, name)

class LegacyLlamaV2Quantized : public testing::TestWithParam<quantized_case> {};

TEST_P(LegacyLlamaV2Quantized, OutputLoadsOnTheEngineThatReadsItsBlocks) {
    const v2_case c{ "quant_src_" + GetParam().name, FF_LLAMA_GGJT_V1, LLAMA_V2_FILE_MAGIC_GGJT, 1, GGML_V2_TYPE_F32 };
    const v2_file_on_disk file(c);
    const std::string out = v2_test::temp_path("adapter-quantized-" + GetParam().name);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int rc = llama_v2_model_quantize(file.path.c_str(), out.c_str(), GetParam().ftype, 1);
    testing::internal::GetCapturedStdout();
    const std::string qerr = testing::internal::GetCapturedStderr();
    ASSERT_EQ(rc, 0) << qerr;

    EXPECT_EQ(check_file_format(out.c_str(), nullptr), FF_LLAMA_GGJT_V2);
    const text_api_test::captured_load got = text_api_test::load_captured(v2_inputs(out));
    ASSERT_TRUE(got.loaded) << got.err;
    EXPECT_EQ(file_format, FF_LLAMA_GGJT_V2);
    const engine_run want = run_engine(out, FF_LLAMA_GGJT_V2, "abcd", 3);
    generation_inputs rq = text_api_test::request("abcd", 3);
    rq.context_length = 64;
    EXPECT_EQ(text_api_test::run(rq).text, want.text);
    std::remove(out.c_str());
}

INSTANTIATE_TEST_SUITE_P(Targets, LegacyLlamaV2Quantized,
                         testing::Values(quantized_case{ "q4_0", LLAMA_V2_FTYPE_MOSTLY_Q4_0 },
                                         quantized_case{ "q4_1", LLAMA_V2_FTYPE_MOSTLY_Q4_1 },
                                         quantized_case{ "q5_0", LLAMA_V2_FTYPE_MOSTLY_Q5_0 },
                                         quantized_case{ "q5_1", LLAMA_V2_FTYPE_MOSTLY_Q5_1 },
                                         quantized_case{ "q8_0", LLAMA_V2_FTYPE_MOSTLY_Q8_0 }),
                         test_names::param_name);

// A LoRA adapter of the query projection: with the file mapped by the caller's wish the adapter is
// still applied (the model is read instead), and generation follows the adapted weights.
v2_test::bytes query_adapter(float magnitude) {
    v2_test::file_writer w;
    for (uint32_t v : { LLAMA_V2_FILE_MAGIC_GGLA, 1u, 4u, 8u }) {
        w.u32(v);
    }
    for (const char * m : { ".loraA", ".loraB" }) {
        const std::string name = std::string("layers.0.attention.wq.weight") + m;
        w.u32(2);
        w.u32(uint32_t(name.size()));
        w.u32(0);
        w.u32(4);
        w.u32(32);
        w.text(name);
        while (w.out.size() % 32) {
            w.out.push_back(0);
        }
        for (int i = 0; i < 4 * 32; ++i) {
            w.f32(magnitude * float((i * 7) % 11 - 5) / 5.0f);
        }
    }
    return w.out;
}

TEST(LegacyLlamaV2Lora, AdapterAppliesToTheLoadedModel) {
    const v2_case c{ "lora_ggjt_v1_f32", FF_LLAMA_GGJT_V1, LLAMA_V2_FILE_MAGIC_GGJT, 1, GGML_V2_TYPE_F32, 33 };
    const v2_file_on_disk file(c);
    const std::string lora = v2_test::temp_path("adapter-lora.bin");
    v2_test::write_file(lora, query_adapter(1.0f));
    load_model_inputs in = v2_inputs(file.path);
    in.use_mmap = true;
    in.lora_filename = lora.c_str();
    const auto [loaded, log, err] = text_api_test::load_captured(in);
    ASSERT_TRUE(loaded) << err;
    EXPECT_NE(log.find("Attempting to apply LORA adapter: " + lora), std::string::npos);
    EXPECT_NE(err.find("llama_v2_apply_lora_from_file_internal: r = 4, alpha = 8, scaling = 2.00"), std::string::npos)
        << err;

    const engine_run want = run_engine(file.path, c.format, "abc", 4, lora.c_str());
    ASSERT_NE(want.text, run_engine(file.path, c.format, "abc", 4).text); // the adapter shows
    generation_inputs rq = text_api_test::request("abc", 4);
    rq.context_length = 64;
    EXPECT_EQ(text_api_test::run(rq).text, want.text);
    std::remove(lora.c_str());
}

TEST(LegacyLlamaV2Lora, ARefusedAdapterOrADamagedFileLeavesNoModelLoaded) {
    const v2_case c{ "refused_ggmf_f32", FF_LLAMA_GGMF, LLAMA_V2_FILE_MAGIC_GGMF, 1, GGML_V2_TYPE_F32, 33 };
    const v2_file_on_disk file(c);
    const std::string lora = v2_test::temp_path("adapter-bad-lora.bin");
    v2_test::bytes bad = query_adapter(1.0f);
    bad[0] ^= 0xFF;
    v2_test::write_file(lora, bad);
    load_model_inputs in = v2_inputs(file.path);
    in.lora_filename = lora.c_str();
    const auto [loaded, log, err] = text_api_test::load_captured(in);
    EXPECT_FALSE(loaded);
    EXPECT_NE(err.find("bad file magic"), std::string::npos) << err;
    EXPECT_NE(err.find("gpttype_load_model: error: failed to apply lora adapter"), std::string::npos) << err;
    EXPECT_EQ(llama_ctx_v2, nullptr);
    EXPECT_EQ(generate(text_api_test::request("abc")).status, 0);
    std::remove(lora.c_str());

    // half a file
    FILE * f = fopen(file.path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    fseek(f, 0, SEEK_END);
    const long size = ftell(f);
    fclose(f);
    ASSERT_EQ(truncate(file.path.c_str(), size / 2), 0);
    const text_api_test::captured_load cut = text_api_test::load_captured(v2_inputs(file.path));
    EXPECT_FALSE(cut.loaded);
    EXPECT_NE(cut.err.find("gpttype_load_model: error: failed to load model"), std::string::npos) << cut.err;
    EXPECT_EQ(llama_ctx_v2, nullptr);
}

} // namespace
