// The CLIP encoders and conditioning modules: full-size trees (names and shapes, no data), narrow
// encoders of each version against the double-precision reference of
// tools/fixtures/imagegen/gen_clip_reference.py (weights rebuilt here from its formula, written
// with the GGUF writer and loaded), clip skip, causality, thread counts, XL joining, vision, and
// custom embedding rows.
#include "model/model-loader.h"
#include "networks/clip/clip-conditioner.h"
#include "util/log.h"

#include "../../model/model_file_helpers.h"
#include "../network_helpers.h"
#include "context-slots.h"
#include "failing-requests.h"
#include "ggml-cpu.h"
#include "gguf.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>

namespace {

using json = nlohmann::json;

// The fixture is parsed once, at the first call, and the same object serves all the tests. It is
// returned as const, so operator[] cannot add a key: a key that is looked up must already be in
// the JSON.
const json & reference() {
    static const json ref = [] {
        std::ifstream in(std::string(QLFN_IMAGEGEN_FIXTURES) + "/../../networks/clip/fixtures/clip_reference.json");
        return json::parse(in);
    }();
    return ref;
}

// The generator's weight formula (see its weight()).
uint32_t fnv1a(const std::string & text) {
    // The arithmetic is 32-bit unsigned and wraps, which the generator must reproduce exactly. An
    // empty name gives back the start value.
    uint32_t h = 2166136261u;
    // Reading the bytes as unsigned char keeps one above 127 from being sign-extended before the
    // xor.
    for (unsigned char c : text) {
        h = (h ^ c) * 16777619u;
    }
    return h;
}

// A weight depends on nothing but the tensor's name, the flat element index k and fan_in, so any
// single row can be computed again without loading a model. The custom embedding tests rely on
// this to copy rows of the token table.
float weight_value(const std::string & name, int64_t k, int64_t fan_in) {
    const uint32_t h = fnv1a(name);
    // The product is taken in 64 bits and cut to its low 32, so the result is the same whatever
    // the size of k.
    uint32_t       x = h ^ (uint32_t) ((uint64_t) k * 2654435761u);
    x                = x * 1103515245u + 12345u;
    // The remainder 0..2000 is made signed before 1000 is taken off, since an unsigned difference
    // would wrap. Remainder 0 gives -1.0, 1000 gives 0.0 and 2000 gives 1.0, so u moves in steps
    // of 0.001.
    const double u   = (double) ((int64_t) ((x >> 8) % 2001) - 1000) / 1000.0;
    // The length test must come first: for a name shorter than the suffix the start position would
    // wrap and compare would throw.
    auto ends = [&](const char * s) { return name.size() >= strlen(s) && name.compare(name.size() - strlen(s), strlen(s), s) == 0; };
    double v;
    // The order of the branches matters. Norm scales are matched first and stay within 0.9..1.1,
    // near the identity; a norm's bias fails this test and falls to the bias branch.
    if (ends("norm1.weight") || ends("norm2.weight") || ends("layer_norm.weight") || ends("layernorm.weight")) {
        v = 1.0 + 0.1 * u;
    } else if (ends("bias")) {
        v = 0.02 * u;
    } else if (name.find("embedding") != std::string::npos && name.find("patch") == std::string::npos) {
        // Lookup tables get values within ±0.5, whatever their width. The patch embedding is left
        // out of this branch because its weight is a convolution kernel, so it is scaled like the
        // other kernels.
        v = 0.5 * u;
    } else {
        // Dividing by the root of fan_in keeps the sums of a layer at a similar size for any
        // width. With fan_in 32 the largest weight is about 0.177.
        v = u / std::sqrt((double) fan_in);
    }
    return (float) v;
}

// Fills every parameter of a module from the formula through a GGUF file and the model loader.
void load_formula_weights(GGMLModule & module, std::map<std::string, ggml_tensor *> & params) {
    // The parameters need their memory before load_tensors can fill them. The function returns
    // void because the ASSERT macros do not compile in one that returns a value.
    ASSERT_TRUE(module.alloc_params_buffer());
    scratch_dir dir;
    // The file carries the module's own parameter names, so the loader has to match each one by
    // name. The fan_in handed to the formula is simply ne[0], the innermost dimension, also for
    // convolution kernels.
    network_test::write_weights(params, dir.file("w.gguf"), [](const std::string & name, const ggml_tensor * t, int64_t k) {
        return weight_value(name, k, t->ne[0]);
    });
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(dir.file("w.gguf")));
    ASSERT_TRUE(loader.load_tensors(params, module.backend()));
}

// Holds the inputs and outputs of a test in 64 MiB of ordinary memory. As no_alloc is false, a
// tensor's data can be written directly after it is created. Nothing is released before the
// destructor, so repeated runs on one host add up, and tensors made in it must not be used after
// it is gone.
struct host {
    ggml_context * ctx;
    host() {
        ggml_init_params p = {64 << 20, nullptr, false};
        ctx                = ggml_init(p);
    }
    ~host() { ggml_free(ctx); }
    ggml_tensor * ids(const json & list) {
        ggml_tensor * t = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, (int64_t) list.size());
        for (size_t i = 0; i < list.size(); ++i) {
            ((int32_t *) t->data)[i] = list[i].get<int32_t>();
        }
        return t;
    }
};

// Expects contiguous F32 data in host memory. The result is a copy, so it stays valid after the
// context is freed.
std::vector<float> values(const ggml_tensor * t) {
    const float * d = (const float *) t->data;
    return std::vector<float>(d, d + ggml_nelements(t));
}

// RMS of the difference within 1e-3 of the reference's RMS.
void expect_close(const std::vector<float> & got, const json & want, const char * what) {
    // The sizes must agree before the loop, which indexes the reference by positions of the
    // result.
    ASSERT_EQ(got.size(), want.size()) << what;
    double diff = 0, norm = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        const double w = want[i].get<double>();
        diff += (got[i] - w) * (got[i] - w);
        norm += w * w;
    }
    // A reference of zeros would turn the tolerance into 0, and an empty one would lead to a
    // division by zero below; both stop here.
    ASSERT_GT(norm, 0.0) << what;
    // The tolerance is relative: a reference with an RMS of 0.5 allows an RMS difference of
    // 0.0005. A NaN in the result makes the left side NaN, the comparison is then false and the
    // check fails.
    EXPECT_LE(std::sqrt(diff / got.size()), 1e-3 * std::sqrt(norm / got.size())) << what;
}

// The sizes come from the fixture, so the encoder built here has the same shape as the one that
// produced the expected values. Fields not set here keep the defaults of clip_text_config.
clip_text_config text_config(const std::string & v) {
    const json &     c = reference()["config"]["text"][v];
    clip_text_config cfg;
    cfg.hidden_size       = c["hidden"];
    cfg.intermediate_size = c["inter"];
    cfg.n_head            = c["heads"];
    cfg.n_layer           = c["layers"];
    cfg.use_gelu          = c["gelu"];
    cfg.projection_dim    = c["proj"];
    // A projection width of 0 in the fixture stands for an encoder without a projection.
    cfg.has_projection    = cfg.projection_dim > 0;
    return cfg;
}

// A conditioner of narrow encoders with the formula weights.
struct tiny_clip {
    ggml_backend_t                                     backend = ggml_backend_cpu_init();
    std::unique_ptr<FrozenCLIPEmbedderWithCustomWords> clip;
    // These pointers refer to tensors of the module in clip and are of no use once it is reset.
    std::map<std::string, ggml_tensor *>               params;

    // `first` picks the configuration of the first encoder. The second is given as "v2" for every
    // version, which is what the XL tests join to it.
    tiny_clip(SDVersion version, const std::string & first, int clip_skip = -1) {
        const clip_text_config c1 = text_config(first), c2 = text_config("v2");
        clip = std::make_unique<FrozenCLIPEmbedderWithCustomWords>(backend, GGML_TYPE_F32, version, clip_skip, &c1, &c2);
        clip->get_param_tensors(params, "cond_stage_model.");
        load_formula_weights(*clip, params);
    }
    ~tiny_clip() {
        // Members are destroyed after the destructor's body, so without this reset the module
        // would outlive the backend it was built on.
        clip.reset();
        ggml_backend_free(backend);
    }
    // The same ids go in for both token inputs, so in XL both encoders read one prompt. A failed
    // compute is recorded with EXPECT, as ASSERT cannot be used in a function that returns a
    // value; if no output was set, the empty vector then fails the size check in expect_close.
    std::vector<float> run(host & h, const json & ids, bool pooled = false, size_t pool_index = 0, int threads = 2) {
        ggml_tensor * out = nullptr;
        ggml_tensor * t   = h.ids(ids);
        EXPECT_TRUE(clip->compute(threads, t, t, pool_index, pooled, &out, h.ctx));
        return out ? values(out) : std::vector<float>();
    }
};

TEST(ClipTrees, FullSizeNamesAndShapes) {
    // The counts follow from the depth: 16 tensors per layer (weight and bias of four attention
    // projections, two norms and two MLP layers) and 4 outside the layers. That gives 12 * 16 + 4
    // = 196 and 24 * 16 + 4 = 388; the second XL encoder adds its text projection, 32 * 16 + 4 + 1
    // = 517. Shapes are in ggml order, innermost dimension first.
    const struct {
        SDVersion version;
        size_t    count;
        const char * name;
        std::vector<int64_t> ne;
    } text[] = {
        {SD_VERSION_1X, 196, "cond_stage_model.transformer.text_model.embeddings.token_embedding.weight", {768, 49408}},
        {SD_VERSION_2X, 388, "cond_stage_model.transformer.text_model.encoder.layers.23.mlp.fc1.weight", {1024, 4096}},
        {SD_VERSION_XL, 196 + 517, "cond_stage_model.1.transformer.text_model.text_projection", {1280, 1280}},
    };
    for (const auto & row : text) {
        FrozenCLIPEmbedderWithCustomWords    clip(nullptr, GGML_TYPE_F16, row.version);
        std::map<std::string, ggml_tensor *> names;
        clip.get_param_tensors(names, "cond_stage_model.");
        EXPECT_EQ(names.size(), row.count);
        // This has to stop the test, because names[...] below would insert a null pointer for a
        // missing name and then read through it.
        ASSERT_EQ(names.count(row.name), 1u) << row.name;
        EXPECT_EQ(std::vector<int64_t>(names[row.name]->ne, names[row.name]->ne + 2), row.ne);
    }
    // Again 16 tensors per layer, here with 8 outside the layers: class, patch and position
    // embeddings, two norms with weight and bias, and the projection. For example, 24 * 16 + 8 =
    // 392 and 48 * 16 + 8 = 776.
    const struct {
        CLIPVersion version;
        size_t      count;
        std::vector<int64_t> projection;
    } vision[] = {{OPENAI_CLIP_VIT_L_14, 392, {768, 1024}}, {OPEN_CLIP_VIT_H_14, 520, {1024, 1280}},
                  {OPEN_CLIP_VIT_BIGG_14, 776, {768, 1664}}};
    for (const auto & row : vision) {
        FrozenCLIPVisionEmbedder             embedder(nullptr, GGML_TYPE_F16, clip_vision_config_of(row.version));
        std::map<std::string, ggml_tensor *> names;
        embedder.get_param_tensors(names, "cond_stage_model.");
        EXPECT_EQ(names.size(), row.count);
        const ggml_tensor * p = names.at("cond_stage_model.transformer.visual_model.visual_projection");
        EXPECT_EQ(std::vector<int64_t>(p->ne, p->ne + 2), row.projection);
        // A 224 pixel image in patches of 14 gives 16 * 16 = 256 patches, and the class position
        // makes 257.
        EXPECT_EQ(names.at("cond_stage_model.transformer.visual_model.embeddings.position_embedding.weight")->ne[1], 257);
    }
}

// OpenAI's ViT-L/14 uses the quick GELU in both towers; the OpenCLIP ViT-H/14 and ViT-bigG/14
// towers use the GELU.
TEST(ClipTrees, EachPublishedEncoderUsesItsOwnActivation) {
    const struct {
        CLIPVersion version;
        bool        text_gelu;
        bool        vision_gelu;
    } rows[] = {{OPENAI_CLIP_VIT_L_14, false, false}, {OPEN_CLIP_VIT_H_14, true, true}, {OPEN_CLIP_VIT_BIGG_14, true, true}};
    for (const auto & row : rows) {
        EXPECT_EQ(clip_text_config_of(row.version).use_gelu, row.text_gelu) << "text, version " << row.version;
        EXPECT_EQ(clip_vision_config_of(row.version).use_gelu, row.vision_gelu) << "vision, version " << row.version;
    }
}

TEST(ClipText, NarrowEncodersMatchTheReference) {
    // The v2 configuration is the second encoder in XL. Here it runs alone, as the first encoder
    // of a 2.x conditioner, so an error in it shows apart from the joining.
    const struct {
        const char * version_key;
        SDVersion    version;
        const char * reference_key;
    } rows[] = {{"v0", SD_VERSION_1X, "text_v0"}, {"v1", SD_VERSION_2X, "text_v1"}, {"v2", SD_VERSION_2X, "text_v2"}};
    for (const auto & row : rows) {
        host      h;
        tiny_clip clip(row.version, row.version_key, 1); // clip skip 1: every layer
        expect_close(clip.run(h, reference()["ids"]), reference()[row.reference_key], row.reference_key);
    }
}

TEST(ClipText, ClipSkipCausalityAndThreads) {
    host      h;
    tiny_clip clip(SD_VERSION_1X, "v0", 2);
    expect_close(clip.run(h, reference()["ids"]), reference()["text_v0_skip2"], "skip 2");
    // The skip is changed on a module that has already computed, so the next run must take up the
    // new value without a reload of the weights.
    clip.clip->set_clip_skip(1);
    const std::vector<float> all     = clip.run(h, reference()["ids"]);
    const std::vector<float> changed = clip.run(h, reference()["ids_changed_at_40"]);
    expect_close(changed, reference()["text_v0_changed_at_40"], "changed at 40");
    // The hidden size of the v0 encoder. Position p fills the values p * 32 to p * 32 + 31, so the
    // 40 positions before the changed token are the first 1280 values.
    const size_t width = 32;
    for (size_t i = 0; i < 40 * width; ++i) {
        ASSERT_EQ(all[i], changed[i]) << i; // earlier positions do not see token 40
    }
    // Without this the loop above would also pass for an encoder that ignores its ids. Index 1280
    // is the first value of position 40 itself.
    EXPECT_NE(all[40 * width], changed[40 * width]);
    // One thread and eight must agree bit for bit, not just within the tolerance.
    EXPECT_EQ(clip.run(h, reference()["ids"], false, 0, 1), clip.run(h, reference()["ids"], false, 0, 8));
}

TEST(ClipText, XlJoinsBothEncodersAndPools) {
    host      h;
    tiny_clip clip(SD_VERSION_XL, "v0", 1);
    expect_close(clip.run(h, reference()["ids"]), reference()["xl_context"], "xl context");
    // Position 45 is the one the pooled vector is taken from. This run follows a context run on
    // the same module, while the next one uses a module that has computed nothing before, so
    // pooling may not depend on an earlier graph.
    expect_close(clip.run(h, reference()["ids"], true, 45), reference()["xl_pooled"], "xl pooled");
    expect_close(tiny_clip(SD_VERSION_XL, "v0", 1).run(h, reference()["ids"], true, 45), reference()["xl_pooled"],
                 "xl pooled, fresh module");
}

TEST(ClipVision, MatchesTheReferenceAndSeesTheImage) {
    const json &       c = reference()["config"]["vision"];
    clip_vision_config cfg;
    cfg.hidden_size       = c["hidden"];
    cfg.intermediate_size = c["inter"];
    cfg.n_head            = c["heads"];
    cfg.n_layer           = c["layers"];
    cfg.projection_dim    = c["proj"];
    ggml_backend_t backend = ggml_backend_cpu_init();
    {
        // The inner block ends the life of the embedder before the backend is freed below.
        FrozenCLIPVisionEmbedder             embedder(backend, GGML_TYPE_F32, cfg);
        std::map<std::string, ggml_tensor *> params;
        embedder.get_param_tensors(params, "cond_stage_model.");
        load_formula_weights(embedder, params);
        host                            h;
        std::vector<std::vector<float>> embeddings;
        for (int salt : {1, 2}) {
            ggml_tensor * px = ggml_new_tensor_4d(h.ctx, GGML_TYPE_F32, 224, 224, 3, 1);
            // The remainder 0..128 is mapped to -1..1, and the salt shifts the pattern. At k = 0,
            // salt 1 gives (101 - 64) / 64 = 0.578125 and salt 2 gives (73 - 64) / 64 = 0.140625.
            // The reference images must follow the same formula.
            for (int64_t k = 0; k < ggml_nelements(px); ++k) {
                ((float *) px->data)[k] = (float) (((k * 37 + salt * 101) % 129) - 64) / 64.0f;
            }
            ggml_tensor * out = nullptr;
            ASSERT_TRUE(embedder.compute(2, px, &out, h.ctx));
            expect_close(values(out), reference()[salt == 1 ? "vision_a" : "vision_b"], salt == 1 ? "image a" : "image b");
            embeddings.push_back(values(out));
        }
        EXPECT_NE(embeddings[0], embeddings[1]); // unmasked: the class position sees the image
    }
    ggml_backend_free(backend);
}

// A video checkpoint keeps its image encoder in open_clip names under
// "conditioner.embedders.0.open_clip.model.visual."; every one of them must reach the vision tree,
// the fused attention projection through its split, so the load finds nothing missing.
TEST(ClipVision, VideoCheckpointNamesFillTheTree) {
    clip_vision_config cfg;
    cfg.hidden_size       = 8;
    cfg.intermediate_size = 16;
    cfg.n_head            = 2;
    cfg.n_layer           = 1;
    cfg.image_size        = 28;
    cfg.projection_dim    = 4;
    // An image of 28 pixels in patches of 14 gives 2 * 2 = 4 patches, and the class position makes
    // 5.
    const int64_t h = cfg.hidden_size, i = cfg.intermediate_size, positions = 5;

    // The 32 values run from -3.0 to 4.75 in steps of 0.25. F32 holds each of them exactly and no
    // two are equal, so the comparison at the end can be exact and would show a transposed matrix.
    std::vector<float> projection((size_t) (h * cfg.projection_dim));
    for (size_t k = 0; k < projection.size(); ++k) {
        projection[k] = 0.25f * (float) k - 3.0f;
    }
    std::string projection_bytes(projection.size() * sizeof(float), '\0');
    memcpy(&projection_bytes[0], projection.data(), projection_bytes.size());

    const std::string visual = "conditioner.embedders.0.open_clip.model.visual.";
    const std::string layer  = visual + "transformer.resblocks.0.";
    // Shapes are given outermost dimension first, the reverse of ggml's order: proj is {8, 4} here
    // and has ne = {4, 8} once loaded. The fused attention weight is {24, 8}, the query, key and
    // value matrices of 8 rows each stacked on one another.
    const std::vector<st_tensor> file = {
        {visual + "conv1.weight", "F32", {h, 3, 14, 14}, ""},
        {visual + "class_embedding", "F32", {h}, ""},
        {visual + "positional_embedding", "F32", {positions, h}, ""},
        {visual + "ln_pre.weight", "F32", {h}, ""},
        {visual + "ln_pre.bias", "F32", {h}, ""},
        {visual + "ln_post.weight", "F32", {h}, ""},
        {visual + "ln_post.bias", "F32", {h}, ""},
        {visual + "proj", "F32", {h, cfg.projection_dim}, projection_bytes},
        {layer + "ln_1.weight", "F32", {h}, ""},
        {layer + "ln_1.bias", "F32", {h}, ""},
        {layer + "ln_2.weight", "F32", {h}, ""},
        {layer + "ln_2.bias", "F32", {h}, ""},
        {layer + "attn.in_proj_weight", "F32", {3 * h, h}, ""},
        {layer + "attn.in_proj_bias", "F32", {3 * h}, ""},
        {layer + "attn.out_proj.weight", "F32", {h, h}, ""},
        {layer + "attn.out_proj.bias", "F32", {h}, ""},
        {layer + "mlp.c_fc.weight", "F32", {i, h}, ""},
        {layer + "mlp.c_fc.bias", "F32", {i}, ""},
        {layer + "mlp.c_proj.weight", "F32", {h, i}, ""},
        {layer + "mlp.c_proj.bias", "F32", {h}, ""},
    };
    scratch_dir dir;
    write_bytes(dir.file("svd.safetensors"), safetensors_of(file));

    ggml_backend_t backend = ggml_backend_cpu_init();
    {
        FrozenCLIPVisionEmbedder             embedder(backend, GGML_TYPE_F32, cfg);
        std::map<std::string, ggml_tensor *> params;
        embedder.get_param_tensors(params, "cond_stage_model.");
        ASSERT_TRUE(embedder.alloc_params_buffer());
        ModelLoader loader;
        ASSERT_TRUE(loader.init_from_file(dir.file("svd.safetensors")));
        // EXPECT lets the test go on after a failed load, so the projection is still compared and
        // its result reported too.
        EXPECT_TRUE(loader.load_tensors(params, backend));

        const ggml_tensor * p = params.at("cond_stage_model.transformer.visual_model.visual_projection");
        std::vector<float>  bound((size_t) ggml_nelements(p));
        // The values are read through the backend, which does not assume that the tensor's data
        // pointer can be read from the host.
        ggml_backend_tensor_get(p, bound.data(), 0, ggml_nbytes(p));
        EXPECT_EQ(bound, projection);
    }
    ggml_backend_free(backend);
}

// ---- tokenize and custom embeddings ----

struct ClipTokenize : testing::Test {
    ggml_backend_t                                     backend = nullptr;
    std::unique_ptr<FrozenCLIPEmbedderWithCustomWords> clip;
    // Tokenizing reads no weights, so the module is built without a backend. Each call replaces
    // the module, which also drops the custom embeddings it had loaded. The merges must be loaded
    // before the first tokenize.
    void make(SDVersion version) {
        clip = std::make_unique<FrozenCLIPEmbedderWithCustomWords>(nullptr, GGML_TYPE_F32, version);
        clip->tokenizer.load_from_merges(ModelLoader().load_merges());
    }
};

TEST_F(ClipTokenize, EmptyPromptPadsAndLongPromptsAreCut) {
    for (SDVersion v : {SD_VERSION_1X, SD_VERSION_2X}) {
        make(v);
        const auto empty = clip->tokenize("", 77, true);
        ASSERT_EQ(empty.first.size(), 77u);
        EXPECT_EQ(empty.first[0], 49406);
        EXPECT_EQ(empty.first[1], 49407);
        // The two versions pad differently: 1.x repeats the end token 49407, while 2.x fills with
        // 0 after a single end token.
        EXPECT_EQ(empty.first[76], v == SD_VERSION_2X ? 0 : 49407);
        EXPECT_EQ(empty.second, std::vector<float>(77, 1.0f));
    }
    make(SD_VERSION_1X);
    std::string words;
    // Eighty words are more than the 75 places that a length of 77 leaves between the begin and
    // end tokens. The cut must still keep the end token in the last place.
    for (int i = 0; i < 80; ++i) {
        words += "cat ";
    }
    const auto cut = clip->tokenize(words, 77, true);
    ASSERT_EQ(cut.first.size(), 77u);
    EXPECT_EQ(cut.first.back(), 49407);
    const auto open = clip->tokenize("a cat", 0, false);
    EXPECT_EQ(open.first.size(), 3u); // no end token without a length
    const auto weighted = clip->tokenize("(red:1.5) cat", 77, true);
    // Index 0 is the begin token, 1 is "red" and 2 is "cat". The brackets and the number yield no
    // tokens, and the weight ends with the bracket.
    EXPECT_EQ(weighted.second[0], 1.0f);
    EXPECT_EQ(weighted.second[1], 1.5f);
    EXPECT_EQ(weighted.second[2], 1.0f);
}

TEST_F(ClipTokenize, EmbeddingsGetIdsPastTheVocabularyOnce) {
    make(SD_VERSION_1X);
    scratch_dir dir;
    clip->embd_dir = dir.path;
    // The file name has capitals and the prompt does not, so the lookup must ignore case. Its two
    // rows need two ids, and rows of 768 match the hidden size of 1.x.
    write_bytes(dir.file("MyEmbed.safetensors"), safetensors_of({{"emb_params", "F32", {2, 768}, ""}}));
    write_bytes(dir.file("wide.safetensors"), safetensors_of({{"emb_params", "F32", {1, 1024}, ""}}));
    const auto first = clip->tokenize("a photo, myembed", 77, true);
    ASSERT_GE(first.first.size(), 6u);
    // Begin token, "a", "photo" and the comma take places 0 to 3. The vocabulary has 49408 rows,
    // ids 0 to 49407, so the first custom row gets 49408.
    EXPECT_EQ(first.first[4], 49408);
    EXPECT_EQ(first.first[5], 49409);
    const auto again = clip->tokenize("a photo, myembed", 77, true);
    EXPECT_EQ(again.first, first.first); // the loaded rows are reused
    EXPECT_EQ(clip->custom_embedding_count(), 2);
    EXPECT_LT(clip->tokenize("myembed style", 77, true).first[1], 49408); // the name must stand alone
    set_sd_log_level(1);
    testing::internal::CaptureStdout();
    const auto wide = clip->tokenize("wide", 77, true);
    const std::string log = testing::internal::GetCapturedStdout();
    set_sd_log_level(0);
    EXPECT_NE(log.find("embedding wrong hidden size, got 1024, expected 768"), std::string::npos) << log;
    // A refused file leaves its name as plain text: the word is tokenized normally and no row is
    // added.
    EXPECT_LT(wide.first[1], 49408);
    EXPECT_EQ(clip->custom_embedding_count(), 2);
}

// The loader stops at a refused tensor; the one accepted before it is still the embedding applied.
TEST_F(ClipTokenize, ARefusedTensorKeepsTheOneAcceptedBeforeIt) {
    make(SD_VERSION_1X);
    scratch_dir dir;
    clip->embd_dir = dir.path;
    // The accepted tensor comes first both in the list and by name, so the wide one is refused
    // after the two good rows were taken.
    write_bytes(dir.file("mixed.safetensors"),
                safetensors_of({{"a_rows", "F32", {2, 768}, ""}, {"b_wide", "F32", {1, 1024}, ""}}));
    set_sd_log_level(1);
    testing::internal::CaptureStdout();
    const auto        tokens = clip->tokenize("a photo, mixed", 77, true);
    const std::string log    = testing::internal::GetCapturedStdout();
    set_sd_log_level(0);
    EXPECT_NE(log.find("embedding wrong hidden size, got 1024, expected 768"), std::string::npos) << log;
    ASSERT_GE(tokens.first.size(), 6u);
    EXPECT_EQ(tokens.first[4], 49408) << log;
    EXPECT_EQ(tokens.first[5], 49409);
    EXPECT_EQ(clip->custom_embedding_count(), 2);
}

// An embedding whose load runs out of memory after its rows were read frees the context that held
// them: every request of the load refused in turn leaves the process's context slots as they were.
TEST_F(ClipTokenize, AnEmbeddingLoadThatRunsOutOfMemoryKeepsNoContext) {
    if (!failing_requests::is_installed()) {
        GTEST_SKIP() << "needs an operator new of its own, which AddressSanitizer keeps";
    }
    scratch_dir dir;
    // The content is GGUF under a .safetensors name, and the shape is in ggml order: rows of 768,
    // two of them.
    write_gguf_zeros(dir.file("MyEmbed.safetensors"), {{"emb_params", {768, 2}}});
    const long unreachable = 1L << 40;
    make(SD_VERSION_1X);
    clip->embd_dir                = dir.path;
    // The countdown is set after the module is built, so it covers the requests of tokenize alone.
    // The loop below arms it at the same point; otherwise k would count different requests.
    failing_requests::nth_request = unreachable;
    // Begin token plus two rows makes 3. This shows that the embedding was really loaded, so that
    // the count below covers the whole load.
    ASSERT_EQ(clip->tokenize("myembed", 0, false).first.size(), 3u);
    // Each request lowers the counter by one, so the difference is the number made. Setting it to
    // 0 turns the failures off.
    const long n_requests = unreachable - failing_requests::nth_request.exchange(0);
    ASSERT_GT(n_requests, 0);
    clip.reset();

    const int slots_before = context_slots::free_count();
    for (long k = 1; k <= n_requests; ++k) {
        // A new module for each round makes the embedding load again; a module that already had it
        // would reuse the rows.
        make(SD_VERSION_1X);
        clip->embd_dir                = dir.path;
        failing_requests::nth_request = k;
        // A refused request may surface as bad_alloc or be handled inside tokenize. Both are
        // accepted, since the test judges the context slots alone.
        try {
            clip->tokenize("myembed", 0, false);
        } catch (const std::bad_alloc &) {
        }
        // Failures are turned off before the module is destroyed and before the check builds its
        // message, as both may request memory.
        failing_requests::nth_request = 0;
        clip.reset();
        ASSERT_EQ(context_slots::free_count(), slots_before) << "request " << k << " of " << n_requests << " refused";
    }
}

TEST(ClipText, CustomRowsActLikeOrdinaryRows) {
    host      h;
    tiny_clip clip(SD_VERSION_1X, "v0", 1);
    scratch_dir dir;
    // Rows 5 and 6 of the token table, as the formula gives them.
    std::vector<float> rows;
    // Row r starts at element r * 32 of the table, so these indices give exactly the values that
    // load_formula_weights stored there.
    for (int64_t r = 5; r <= 6; ++r) {
        for (int64_t i = 0; i < 32; ++i) {
            rows.push_back(weight_value("cond_stage_model.transformer.text_model.embeddings.token_embedding.weight", r * 32 + i, 32));
        }
    }
    write_bytes(dir.file("e.safetensors"),
                safetensors_of({{"e", "F32", {2, 32}, std::string((const char *) rows.data(), rows.size() * 4)}}));
    clip.clip->tokenizer.load_from_merges(ModelLoader().load_merges());
    clip.clip->embd_dir = dir.path;
    const auto tokens   = clip.clip->tokenize("e", 77, true);
    ASSERT_EQ(tokens.first[1], 49408);
    ASSERT_EQ(tokens.first[2], 49409);
    json custom = json::array(), ordinary = json::array();
    for (size_t i = 0; i < 77; ++i) {
        custom.push_back(tokens.first[i]);
        // Places 1 and 2 hold the custom ids in one list and the ids 5 and 6 in the other. The
        // rows behind them are identical, so the outputs must be equal bit for bit.
        ordinary.push_back(i == 1 ? 5 : i == 2 ? 6 : tokens.first[i]);
    }
    EXPECT_EQ(clip.run(h, custom), clip.run(h, ordinary));
    // An id past every row is refused, not read.
    json bad = ordinary;
    // The two loaded rows have ids 49408 and 49409, so 49410 is the first id without a row.
    bad[3]   = 49410;
    ggml_tensor * out = nullptr;
    EXPECT_FALSE(clip.clip->compute(1, h.ids(bad), nullptr, 0, false, &out, h.ctx));
    EXPECT_FALSE(clip.clip->compute(1, h.ids(ordinary), nullptr, 0, true, &out, h.ctx)); // 1.x has no pooled vector
}

// An embedding file is outside input: non-finite values in its rows reach the positions that use
// them, but neither ordinary tokens nor the rows of another embedding.
TEST(ClipText, NonFiniteCustomRowsStayInTheirPositions) {
    host      h;
    tiny_clip clip(SD_VERSION_1X, "v0", 1);
    scratch_dir dir;
    const std::string table = "cond_stage_model.transformer.text_model.embeddings.token_embedding.weight";
    // Two rows of 32 values, all infinite but for one NaN, cover both kinds of non-finite value.
    std::vector<float> good, bad(64, std::numeric_limits<float>::infinity());
    for (int64_t k = 5 * 32; k < 7 * 32; ++k) {
        good.push_back(weight_value(table, k, 32)); // rows 5 and 6 of the token table
    }
    bad[1] = std::numeric_limits<float>::quiet_NaN();
    auto file_of = [](const std::vector<float> & rows) {
        return safetensors_of({{"e", "F32", {2, 32}, std::string((const char *) rows.data(), rows.size() * 4)}});
    };
    write_bytes(dir.file("bad.safetensors"), file_of(bad));
    write_bytes(dir.file("good.safetensors"), file_of(good));
    clip.clip->tokenizer.load_from_merges(ModelLoader().load_merges());

    const std::vector<int> plain = clip.clip->tokenize("a photo", 77, true).first;
    json ordinary = json::array(), with_rows5_6 = json::array();
    for (size_t i = 0; i < 77; ++i) {
        ordinary.push_back(plain[i]);
        with_rows5_6.push_back(i == 1 ? 5 : i == 2 ? 6 : plain[i]);
    }
    // Both results are taken before an embedding is loaded, as the baseline for the same prompts
    // afterwards.
    const std::vector<float> before = clip.run(h, ordinary), rows5_6 = clip.run(h, with_rows5_6);

    clip.clip->embd_dir = dir.path;
    // The bad file is loaded first on purpose of order: its rows get 49408 and 49409, and the good
    // rows follow directly behind them as 49410 and 49411.
    ASSERT_EQ(clip.clip->tokenize("bad", 77, true).first[1], 49408); // rows 0 and 1
    const std::vector<int> tokens = clip.clip->tokenize("good", 77, true).first;
    ASSERT_EQ(tokens[1], 49410);
    ASSERT_EQ(tokens[2], 49411);
    json custom = with_rows5_6;
    custom[1]   = 49410;
    custom[2]   = 49411;
    // A NaN is not equal to itself, so a non-finite value that leaked into either output would
    // fail these comparisons.
    EXPECT_EQ(clip.run(h, ordinary), before);
    EXPECT_EQ(clip.run(h, custom), rows5_6);
}

} // namespace

// The encoders' graphs are made at the default node count: each published depth (12, 24 and
// 12 + 32 text layers with every layer kept; 24, 32 and 48 vision layers) must fit it. Narrow
// widths, the published depths.
TEST(ClipGraphs, PublishedDepthsFitTheDefaultGraph) {
    // Changes the widths and leaves n_layer alone, since the depth decides the node count. The 4
    // heads divide the width of 32 evenly, and an encoder without a projection stays without one.
    auto narrow = [](clip_text_config c) {
        c.hidden_size = 32, c.intermediate_size = 64, c.n_head = 4, c.projection_dim = c.has_projection ? 16 : 0;
        return c;
    };
    ggml_backend_t backend = ggml_backend_cpu_init();
    host           h;
    ggml_tensor *  ids = ggml_new_tensor_1d(h.ctx, GGML_TYPE_I32, 77);
    for (int i = 0; i < 77; ++i) ((int32_t *) ids->data)[i] = i;
    for (SDVersion version : {SD_VERSION_1X, SD_VERSION_2X, SD_VERSION_XL}) {
        const clip_text_config c1 =
            narrow(clip_text_config_of(version == SD_VERSION_2X ? OPEN_CLIP_VIT_H_14 : OPENAI_CLIP_VIT_L_14));
        const clip_text_config            c2 = narrow(clip_text_config_of(OPEN_CLIP_VIT_BIGG_14));
        FrozenCLIPEmbedderWithCustomWords clip(backend, GGML_TYPE_F32, version, 1, &c1, &c2);
        // Memory is allocated but no weights are loaded. The values do not matter here, just
        // whether the graph can be built and computed.
        ASSERT_TRUE(clip.alloc_params_buffer());
        ggml_tensor * out = nullptr, *pooled = nullptr;
        EXPECT_TRUE(clip.compute(2, ids, ids, 76, false, &out, h.ctx)) << "version " << version;
        // The pooled graph is tried for XL alone, as a 1.x conditioner refuses a pooled request.
        if (version == SD_VERSION_XL) {
            EXPECT_TRUE(clip.compute(2, ids, ids, 76, true, &pooled, h.ctx));
        }
    }
    ggml_tensor * pixels = ggml_new_tensor_4d(h.ctx, GGML_TYPE_F32, 224, 224, 3, 1);
    ggml_set_f32(pixels, 0.5f);
    for (CLIPVersion version : {OPENAI_CLIP_VIT_L_14, OPEN_CLIP_VIT_H_14, OPEN_CLIP_VIT_BIGG_14}) {
        clip_vision_config cfg = clip_vision_config_of(version);
        // The image size keeps its published value, so the 224 pixel input above fits each of
        // these encoders.
        cfg.hidden_size = 32, cfg.intermediate_size = 64, cfg.n_head = 4, cfg.projection_dim = 16;
        FrozenCLIPVisionEmbedder embedder(backend, GGML_TYPE_F32, cfg);
        ASSERT_TRUE(embedder.alloc_params_buffer());
        ggml_tensor * out = nullptr;
        EXPECT_TRUE(embedder.compute(2, pixels, &out, h.ctx)) << "vision version " << version;
    }
    ggml_backend_free(backend);
}
