// The model file reader: the five layouts, the vocabulary's filling rule, and every refusal of a
// damaged or unexpected file with its message (never a crash or a read past the file).
#include "llama-v3-impl.h"
#include "test-names.h"
#include "v3-log-capture.h"
#include "v3-model-file.h"

#include <gtest/gtest.h>

#include <functional>
#include <unistd.h>

using namespace v3_test;

namespace {

class Loader : public testing::Test {
  protected:
    void SetUp() override {
        shape.n_layer = 1;
        tensors = make_weights(shape, GGML_V3_TYPE_Q8_0, 3);
        vocab = default_vocab(shape.n_vocab);
        path = temp_path("model.bin");
    }
    void TearDown() override { std::remove(path.c_str()); }

    // Loads bytes through the flat entry; the log is kept for the test to read.
    model_ptr load(const bytes & data, bool use_mmap = true) {
        write_file(path, data);
        llama_v3_context_params p = small_params();
        p.use_mmap = use_mmap;
        return model_ptr(llama_v3_load_model_from_file(path.c_str(), p));
    }

    model_shape shape;
    std::vector<tensor_record> tensors;
    std::vector<vocab_entry> vocab;
    std::string path;
    log_capture log;
};

struct version_case {
    const char * name;
    uint32_t magic;
    uint32_t version;
    int file_version;
};
TEST_ROW_NAME(version_case, name)

class LoaderVersions : public Loader, public testing::WithParamInterface<version_case> {};

TEST_P(LoaderVersions, ReadsEveryLayoutWithItsAlignment) {
    const version_case & c = GetParam();
    // Old layouts are read without mapping (their data is not aligned) and with it.
    for (bool use_mmap : { false, true }) {
        write_file(path, file_bytes(shape, vocab, tensors, c.magic, c.version));
        llama_v3_model_loader ml(path, use_mmap);
        EXPECT_EQ(ml.file_loader->file_version, c.file_version);
        EXPECT_EQ(ml.file_loader->hparams.n_embd, shape.n_embd);
        EXPECT_EQ(ml.file_loader->hparams.n_head_kv, shape.n_head);
        ASSERT_EQ(ml.tensors_map.tensors.size(), tensors.size());
        for (size_t i = 0; i < tensors.size(); ++i) {
            const llama_v3_load_tensor & lt = ml.tensors_map.tensors[i];
            EXPECT_EQ(lt.name, tensors[i].name);
            EXPECT_EQ(lt.ne, tensors[i].ne);
            EXPECT_EQ(lt.size, encode(tensors[i]).size());
            if (c.file_version >= LLAMA_V3_FILE_VERSION_GGJT_V1) {
                EXPECT_EQ(lt.file_offset % 32, 0u) << lt.name;
            }
        }
        model_ptr model = load(file_bytes(shape, vocab, tensors, c.magic, c.version), use_mmap);
        ASSERT_NE(model, nullptr) << log.text();
        // the data read or mapped is the file's
        const bytes want = encode(tensors[2]);
        EXPECT_EQ(memcmp(model->output->data, want.data(), want.size()), 0);
    }
}

const version_case k_versions[] = {
    { "ggml", LLAMA_V3_FILE_MAGIC_GGML, 0, LLAMA_V3_FILE_VERSION_GGML },
    { "ggmf_v1", LLAMA_V3_FILE_MAGIC_GGMF, 1, LLAMA_V3_FILE_VERSION_GGMF_V1 },
    { "ggjt_v1", LLAMA_V3_FILE_MAGIC_GGJT, 1, LLAMA_V3_FILE_VERSION_GGJT_V1 },
    { "ggjt_v2", LLAMA_V3_FILE_MAGIC_GGJT, 2, LLAMA_V3_FILE_VERSION_GGJT_V2 },
    { "ggjt_v3", LLAMA_V3_FILE_MAGIC_GGJT, 3, LLAMA_V3_FILE_VERSION_GGJT_V3 },
};
INSTANTIATE_TEST_SUITE_P(Layouts, LoaderVersions, testing::ValuesIn(k_versions), test_names::param_name);

// The layouts before "ggjt" put tensor data right after each name, at any offset: asked to map such
// a file, the loader reads it instead, so that the weights the kernels use in place are aligned.
TEST_F(Loader, UnalignedDataIsReadWhenMappingWasAsked) {
    for (uint32_t magic : { LLAMA_V3_FILE_MAGIC_GGML, LLAMA_V3_FILE_MAGIC_GGMF, LLAMA_V3_FILE_MAGIC_GGJT }) {
        SCOPED_TRACE(magic);
        const bool aligned = magic == LLAMA_V3_FILE_MAGIC_GGJT;
        const bytes file = file_bytes(shape, vocab, tensors, magic, 1);
        const size_t log_at = log.text().size();
        write_file(path, file);
        {
            llama_v3_model_loader ml(path, /*use_mmap*/ true);
            bool some_unaligned = false;
            for (const llama_v3_load_tensor & lt : ml.tensors_map.tensors) {
                some_unaligned |= lt.file_offset % 4 != 0;
            }
            ASSERT_EQ(some_unaligned, !aligned) << "the fixture's offsets";
            EXPECT_EQ(ml.use_mmap, aligned);
        }
        model_ptr model = load(file, /*use_mmap*/ true);
        ASSERT_NE(model, nullptr) << log.text();
        EXPECT_EQ(model->mapping != nullptr, aligned);
        EXPECT_EQ(log.text().find("llama: can't use mmap because tensors are not aligned", log_at) != std::string::npos,
                  !aligned)
            << log.text();
        for (size_t i = 0; i < tensors.size(); ++i) {
            const ggml_v3_tensor * t = model->tensors_by_name.at(i).second;
            EXPECT_EQ((uintptr_t) t->data % 4, 0u) << tensors[i].name;
            const bytes want = encode(tensors[i]);
            EXPECT_EQ(memcmp(t->data, want.data(), want.size()), 0) << tensors[i].name;
        }
        context_ptr ctx(llama_v3_new_context_with_model(model.get(), small_params()));
        ASSERT_NE(ctx, nullptr);
        const llama_v3_token prompt[3] = { 1, 2, 3 };
        EXPECT_EQ(llama_v3_eval(ctx.get(), prompt, 3, 0, 1), 0);
    }
}

struct refusal_case {
    const char * name;
    std::function<void(model_shape &, std::vector<tensor_record> &, uint32_t & magic, uint32_t & version)> damage;
    const char * message;
};
TEST_ROW_NAME(refusal_case, name)

class LoaderRefusals : public Loader, public testing::WithParamInterface<refusal_case> {};

TEST_P(LoaderRefusals, FailWithTheirMessage) {
    uint32_t magic = LLAMA_V3_FILE_MAGIC_GGJT;
    uint32_t version = 3;
    GetParam().damage(shape, tensors, magic, version);
    vocab.resize(shape.n_vocab);
    EXPECT_EQ(load(file_bytes(shape, vocab, tensors, magic, version)), nullptr);
    EXPECT_TRUE(log.has(std::string("error loading model: ") + GetParam().message)) << log.text();
    EXPECT_TRUE(log.has("llama_v3_load_model_from_file: failed to load model\n"));
}

const refusal_case k_refusals[] = {
    { "ggjt_version_4", [](auto &, auto &, uint32_t &, uint32_t & v) { v = 4; },
      "unknown (magic, version) combination: 67676a74, 00000004; is this really a GGML file?" },
    { "ggmf_version_2", [](auto &, auto &, uint32_t & m, uint32_t & v) { m = LLAMA_V3_FILE_MAGIC_GGMF, v = 2; },
      "unknown (magic, version) combination: 67676d66, 00000002; is this really a GGML file?" },
    { "three_dimensions", [](auto &, auto & t, uint32_t &, uint32_t &) { t[1].ne = { 32, 1, 1 }; },
      "llama: tensor 'norm.weight' should not be 3-dimensional" },
    { "no_dimensions", [](auto &, auto & t, uint32_t &, uint32_t &) { t[1].ne = {}; t[1].values.resize(1); },
      "llama: tensor 'norm.weight' should not be 0-dimensional" },
    { "q8_1_tensor", [](auto &, auto & t, uint32_t &, uint32_t &) { t[1].type = GGML_V3_TYPE_Q8_1; },
      "unrecognized tensor type 9\n" },
    { "missing_tensor", [](auto &, auto & t, uint32_t &, uint32_t &) { t.pop_back(); },
      "llama: tensor 'layers.0.feed_forward.w3.weight' is missing from model" },
    { "tensor_not_used",
      [](auto &, auto & t, uint32_t &, uint32_t &) { t.push_back({ "extra.weight", { 32 }, GGML_V3_TYPE_F32,
                                                                std::vector<float>(32) }); },
      "llama: file contained more tensors than expected" },
    { "repeated_name", [](auto &, auto & t, uint32_t &, uint32_t &) { t.push_back(t[1]); },
      "llama: file contained more tensors than expected" },
    { "unknown_size_class", [](model_shape & s, auto &, uint32_t &, uint32_t &) { s.n_layer = 36; },
      "llama: no model size has 36 layers" },
    { "rotation_not_one_head", [](model_shape & s, auto &, uint32_t &, uint32_t &) { s.rot = 4; },
      "llama: n_rot 4 differs from the head size 8" },
    // headers whose model the tensor library cannot evaluate
    { "no_tokens", [](model_shape & s, auto &, uint32_t &, uint32_t &) { s.n_vocab = 0; },
      "llama: a model needs at least one token (n_vocab 0)" },
    { "no_embedding_width", [](model_shape & s, auto &, uint32_t &, uint32_t &) { s.n_embd = 0; },
      "llama: n_embd 0 does not split into 4 heads" },
    { "odd_head_size", [](model_shape & s, auto &, uint32_t &, uint32_t &) { s.n_embd = 12; },
      "llama: the head size 3 is odd; the rotation turns pairs of values" },
    { "feed_forward_width_wraps_to_0",
      [](model_shape & s, auto & t, uint32_t &, uint32_t &) {
          s.n_mult = UINT32_MAX; // 85 + n_mult - 1 wraps to 83, which rounds down to 0
          t = make_weights(s, GGML_V3_TYPE_Q8_0, 3);
      },
      "llama: n_mult 4294967295 rounds the feed-forward width to 0" },
    // weights the kernels cannot take
    { "q4_k_rows_of_32",
      [](auto &, auto & t, uint32_t &, uint32_t &) {
          for (auto & r : t) {
              if (r.ne.size() == 2) {
                  r.type = GGML_V3_TYPE_Q4_K;
              }
          }
      },
      "llama: tensor 'tok_embeddings.weight' has rows of 32 values, not whole q4_K blocks of 256" },
    { "f16_norm", [](auto &, auto & t, uint32_t &, uint32_t &) { t[1].type = GGML_V3_TYPE_F16; },
      "llama: tensor 'norm.weight' is f16; norm weights must be f32" },
    { "q8_0_layer_norm", [](auto &, auto & t, uint32_t &, uint32_t &) { t[3].type = GGML_V3_TYPE_Q8_0; },
      "llama: tensor 'layers.0.attention_norm.weight' is q8_0; norm weights must be f32" },
};
INSTANTIATE_TEST_SUITE_P(Files, LoaderRefusals, testing::ValuesIn(k_refusals), test_names::param_name);

TEST_F(Loader, TransposedShapeNamesBothShapesExpectedFirst) {
    tensors[0].ne = { shape.n_vocab * 2, shape.n_embd / 2 };
    EXPECT_EQ(load(file_bytes(shape, vocab, tensors)), nullptr);
    EXPECT_TRUE(log.has("llama: tensor 'tok_embeddings.weight' has wrong shape; expected    32 x    32, got    64 x    16"))
        << log.text();
}

TEST_F(Loader, EveryPrefixOfAFileIsRefusedCleanly) {
    const bytes whole = file_bytes(shape, vocab, tensors);
    ASSERT_NE(load(whole), nullptr);
    // headers, vocabulary, record headers, names, padding and data all cut somewhere
    for (size_t n = 0; n < whole.size(); n += (n < 600 ? 1 : 97)) {
        for (bool use_mmap : { false, true }) {
            EXPECT_EQ(load(bytes(whole.begin(), whole.begin() + n), use_mmap), nullptr) << n;
        }
    }
    EXPECT_TRUE(log.has("unexpectedly reached end of file"));
    EXPECT_TRUE(log.has("data runs past the end of the file"));
}

TEST_F(Loader, VocabularyKeepsFileTextsAndTheHighestIdOfARepeatedText) {
    vocab[3] = { "", 0.5f };
    vocab[4] = { std::string(1, '\xff'), 0.25f };
    vocab[5] = { "dup", 1.0f };
    vocab[9] = { "dup", 2.0f };
    vocab[6] = { std::string("a\0b", 3), 3.0f };
    model_ptr model = load(file_bytes(shape, vocab, tensors));
    ASSERT_NE(model, nullptr) << log.text();
    ASSERT_EQ(model->vocab.id_to_token.size(), shape.n_vocab);
    for (size_t i = 0; i < vocab.size(); ++i) {
        EXPECT_EQ(model->vocab.id_to_token[i].text, vocab[i].text);
        EXPECT_EQ(model->vocab.id_to_token[i].score, vocab[i].score);
    }
    EXPECT_EQ(model->vocab.token_to_id.at("dup"), 9);
    EXPECT_EQ(model->vocab.token_to_id.at(std::string("a\0b", 3)), 6);
}

TEST_F(Loader, AHugeVocabularyCountIsRefusedBeforeAllocating) {
    shape.n_vocab = 0xFFFFFFF0u;
    EXPECT_EQ(load(file_bytes(shape, vocab, tensors)), nullptr);
    EXPECT_TRUE(log.has("error loading model: unexpectedly reached end of file")) << log.text();
}

TEST_F(Loader, MappedCpuTensorsPointIntoTheMappingAndProgressEndsAtOne) {
    write_file(path, file_bytes(shape, vocab, tensors));
    std::vector<float> progress;
    llama_v3_context_params p = small_params();
    p.use_mlock = true;
    p.progress_callback = [](float f, void * user) { static_cast<std::vector<float> *>(user)->push_back(f); };
    p.progress_callback_user_data = &progress;
    model_ptr model(llama_v3_load_model_from_file(path.c_str(), p));
    ASSERT_NE(model, nullptr);
    ASSERT_NE(model->mapping, nullptr);
    const uint8_t * base = (const uint8_t *) model->mapping->addr;
    for (const auto & named : model->tensors_by_name) {
        const uint8_t * data = (const uint8_t *) named.second->data;
        EXPECT_TRUE(data >= base && data + ggml_v3_nbytes(named.second) <= base + model->mapping->size) << named.first;
    }
    // one call per tensor before its data, then 1.0
    ASSERT_EQ(progress.size(), tensors.size() + 1);
    EXPECT_EQ(progress.front(), 0.0f);
    EXPECT_EQ(progress.back(), 1.0f);
    for (size_t i = 1; i < progress.size(); ++i) {
        EXPECT_LE(progress[i - 1], progress[i]);
    }
    // the lock covers the CPU tensors' bytes of the mapping, in whole pages
    if (!model->mlock_mmap.lock_failed) {
        const size_t page = (size_t) sysconf(_SC_PAGESIZE);
        size_t cpu_bytes = 0;
        for (const tensor_record & t : tensors) {
            cpu_bytes += encode(t).size();
        }
        EXPECT_EQ(model->mlock_mmap.size % page, 0u);
        EXPECT_GE(model->mlock_mmap.size, cpu_bytes);
        EXPECT_LT(model->mlock_mmap.size, cpu_bytes + page);
    }
}

TEST_F(Loader, RetiredLayoutIsAnnouncedAndStillLoads) {
    shape.ftype = LLAMA_V3_FTYPE_MOSTLY_Q4_0;
    testing::internal::CaptureStdout();
    model_ptr model = load(file_bytes(shape, vocab, tensors, LLAMA_V3_FILE_MAGIC_GGJT, 2));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(model, nullptr);
    EXPECT_NE(out.find("this format is no longer supported"), std::string::npos);
    EXPECT_TRUE(log.has("llama_v3_model_load_internal: format     = ggjt v2 (pre #1508)\n"));
}

} // namespace
