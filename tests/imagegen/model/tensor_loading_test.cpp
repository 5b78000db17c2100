// Tensor loading: the processed list (reshapes, fused projections split, duplicates), loading the
// fixtures into host tensors of the stored and other types and into a device buffer, the map
// form's checks, and reads or conversions that must fail the load.
#include "model/model-loader.h"
#include "model/tensor-convert.h"
#include "model/tensor-preprocess.h"
#include "model_file_helpers.h"
#include "util/log.h"

#include "fake_backend.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "gguf.h"

#include "test-names.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <unistd.h>

namespace {

// Makes a record without a file behind it, for the tests that need only names, shapes and offsets.
// The number of dimensions is the number of extents given; those beyond keep the record's default,
// which the tests expect to be 1. A BF16 record is made by passing F32 and setting is_bf16
// afterwards.
TensorStorage record(const std::string & name, ggml_type type, std::vector<int64_t> ne, uint64_t offset = 0) {
    TensorStorage ts;
    ts.name   = name;
    ts.type   = type;
    ts.n_dims = (int) ne.size();
    for (size_t i = 0; i < ne.size(); ++i) {
        ts.ne[i] = ne[i];
    }
    ts.offset = offset;
    return ts;
}

TEST(TensorStorage, ShapeOperations) {
    TensorStorage ts = record("w", GGML_TYPE_F16, {320, 4, 3, 3});
    // Just the first n_dims extents change places. The fifth stays where it is, so {320, 4, 3, 3}
    // becomes {3, 3, 4, 320} with the 1 still at the end.
    ts.reverse_dims();
    EXPECT_EQ(std::vector<int64_t>(ts.ne, ts.ne + 5), (std::vector<int64_t>{3, 3, 4, 320, 1}));
    ts.as_conv1x1(); // only for two dimensions
    EXPECT_EQ(ts.n_dims, 4);
    // The exact text matters beyond this test: the loader's message about an unknown tensor
    // contains it.
    EXPECT_EQ(ts.to_string(), "w | f16 | 4 [3, 3, 4, 320, 1]");

    TensorStorage lin = record("l", GGML_TYPE_F32, {5, 7});
    lin.is_bf16 = true;
    lin.as_conv1x1();
    // The two extents move outwards behind two ones, which is how ggml shapes a 1x1 convolution
    // kernel. No value moves, so the stored bytes can be read as they are.
    EXPECT_EQ(std::vector<int64_t>(lin.ne, lin.ne + 5), (std::vector<int64_t>{1, 1, 5, 7, 1}));
    EXPECT_EQ(lin.to_string(), "l | bf16 | 4 [1, 1, 5, 7, 1]");
    // 35 values: 140 bytes as F32, the type they are loaded as, but 70 in the file, where each
    // takes 2 bytes.
    EXPECT_EQ(lin.nbytes(), 140u);
    EXPECT_EQ(lin.stored_nbytes(), 70u);
}

TEST(TensorStorage, SplitOuterMeasuresChunksInStoredBytes) {
    // Both kinds store 2 bytes for each value, so the chunks must lie equally far apart: 1024 *
    // 1024 * 2 = 2097152 bytes. For BF16 the recorded type is F32, and steps taken from that would
    // be twice as long, so the second chunk would start where the third one does.
    for (bool is_bf16 : {false, true}) {
        TensorStorage ts = record("qkv", is_bf16 ? GGML_TYPE_F32 : GGML_TYPE_F16, {1024, 3072}, 100);
        ts.is_bf16 = is_bf16;
        const std::vector<TensorStorage> parts = ts.split_outer(3);
        ASSERT_EQ(parts.size(), 3u);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(parts[i].ne[0], 1024);
            EXPECT_EQ(parts[i].ne[1], 1024);
            // The offsets count on from the record's own 100 and not from 0.
            EXPECT_EQ(parts[i].offset, 100u + (uint64_t) i * 2097152);
            EXPECT_EQ(parts[i].is_bf16, is_bf16);
        }
        EXPECT_EQ(ts.ne[1], 3072); // the record itself is unchanged
    }
}

TEST(TensorPreprocess, ReshapesSplitsAndRenames) {
    std::vector<TensorStorage> out;
    // Each call appends to out, so the records come in the order of the calls: three for this
    // fused weight, three for its bias and one for each of the other four, ten in all. The 3072
    // rows give q, k and v 1024 rows each, and 1024 * 1024 values of 2 bytes put them 2097152
    // bytes apart.
    preprocess_tensor(record("cond_stage_model.model.transformer.resblocks.0.attn.in_proj_weight", GGML_TYPE_F16, {1024, 3072}),
                      out);
    // The bias splits along its only dimension: 1024 values of 4 bytes for each part, hence the
    // steps of 4096.
    preprocess_tensor(record("cond_stage_model.model.transformer.resblocks.0.attn.in_proj_bias", GGML_TYPE_F32, {3072}), out);
    // Stored as a linear layer, this projection has to come out as a 1x1 convolution. The proj_out
    // below already has that shape and must pass unchanged.
    preprocess_tensor(record("model.diffusion_model.input_blocks.1.1.proj_in.weight", GGML_TYPE_F16, {320, 320}), out);
    preprocess_tensor(record("model.diffusion_model.input_blocks.1.1.proj_out.weight", GGML_TYPE_F16, {1, 1, 320, 320}), out);
    // Renaming and reshaping work together here: the diffusers name turns into the original one,
    // and the linear weight becomes a 1x1 convolution.
    preprocess_tensor(record("vae.decoder.mid_block.attentions.0.to_q.weight", GGML_TYPE_F32, {512, 512}), out);
    // Also two-dimensional, but not a projection: having two dimensions is not enough to be
    // reshaped, the name decides.
    preprocess_tensor(record("first_stage_model.decoder.conv_in.weight", GGML_TYPE_F32, {512, 4}), out);
    const std::string layer = "cond_stage_model.transformer.text_model.encoder.layers.0.";
    const struct {
        std::string          name;
        std::vector<int64_t> ne;
        uint64_t             offset;
    } expected[] = {
        {layer + "self_attn.q_proj.weight", {1024, 1024, 1, 1, 1}, 0},
        {layer + "self_attn.k_proj.weight", {1024, 1024, 1, 1, 1}, 2097152},
        {layer + "self_attn.v_proj.weight", {1024, 1024, 1, 1, 1}, 4194304},
        {layer + "self_attn.q_proj.bias", {1024, 1, 1, 1, 1}, 0},
        {layer + "self_attn.k_proj.bias", {1024, 1, 1, 1, 1}, 4096},
        {layer + "self_attn.v_proj.bias", {1024, 1, 1, 1, 1}, 8192},
        {"model.diffusion_model.input_blocks.1.1.proj_in.weight", {1, 1, 320, 320, 1}, 0},
        {"model.diffusion_model.input_blocks.1.1.proj_out.weight", {1, 1, 320, 320, 1}, 0},
        {"first_stage_model.decoder.mid.attn_1.q.weight", {1, 1, 512, 512, 1}, 0},
        {"first_stage_model.decoder.conv_in.weight", {512, 4, 1, 1, 1}, 0},
    };
    ASSERT_EQ(out.size(), std::size(expected));
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].name, expected[i].name);
        EXPECT_EQ(std::vector<int64_t>(out[i].ne, out[i].ne + 5), expected[i].ne) << expected[i].name;
        EXPECT_EQ(out[i].offset, expected[i].offset) << expected[i].name;
    }
}

TEST(TensorPreprocess, DuplicatesKeepFirstPlaceAndLastData) {
    // The offsets serve as marks that tell the four records apart. The first a (1) and the first b
    // (2) set the order of the result, while the offsets 3 and 4 of the later ones end up in it.
    const std::vector<TensorStorage> in = {record("a", GGML_TYPE_F32, {1}, 1), record("b", GGML_TYPE_F32, {1}, 2),
                                           record("a", GGML_TYPE_F32, {1}, 3), record("b", GGML_TYPE_F32, {1}, 4)};
    const std::vector<TensorStorage> out = remove_duplicates(in);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].name, "a");
    EXPECT_EQ(out[0].offset, 3u);
    EXPECT_EQ(out[1].name, "b");
    EXPECT_EQ(out[1].offset, 4u);
}

// Host tensors for every processed record of a loader, in the record's own type or a wanted one.
struct host_tensors {
    // Owns the memory of all the tensors in the map below, so the pointers there are good only as
    // long as this object lives.
    ggml_context *                        ctx = nullptr;
    std::map<std::string, ggml_tensor *> tensors;

    // GGML_TYPE_COUNT as the type means that each tensor keeps the type of its record. The context
    // is sized with the loader's own estimate for the same type, plus the overhead of 64 tensors,
    // so the fixtures must stay below that number.
    host_tensors(const ModelLoader & loader, ggml_type type) {
        ggml_init_params params = {64 * ggml_tensor_overhead() + (size_t) loader.get_params_mem_size(nullptr, type), nullptr,
                                   false};
        ctx = ggml_init(params);
        // The loader comes in as const, so a copy runs the loading function.
        ModelLoader copy = loader;
        // The callback form runs through the processed records, after renaming, splitting and
        // removal of duplicates. The tensors made here therefore have the names and shapes that
        // the later load by map will look for.
        copy.load_tensors([&](const TensorStorage & ts, ggml_tensor ** dst) {
            // The same choice of type that the loader makes: a wanted type that the rows cannot be
            // stored in is replaced, so ne[0] has to be passed along.
            const ggml_type t = storage_type_for(type, ts.type, ts.ne[0]);
            // ggml tensors have at most four dimensions while a record has room for five, hence
            // the upper limit. The lower one keeps a record without dimensions valid as a tensor
            // of one value.
            tensors[ts.name]  = ggml_new_tensor(ctx, t, std::max(1, std::min(ts.n_dims, 4)), ts.ne);
            *dst              = nullptr; // shapes only
            return true;
        }, nullptr);
    }
    ~host_tensors() { ggml_free(ctx); }
};

// F32 values of any tensor (host or device).
std::vector<float> values_of(ggml_tensor * t) {
    std::vector<uint8_t> raw(ggml_nbytes(t));
    // Tensors that live in a context's own memory have no buffer, and their data can be copied
    // directly. Those with a buffer may be in device memory, where the data pointer must not be
    // followed, so the backend does the copying.
    if (t->buffer != nullptr) {
        ggml_backend_tensor_get(t, raw.data(), 0, raw.size());
    } else {
        memcpy(raw.data(), t->data, raw.size());
    }
    std::vector<float> out((size_t) ggml_nelements(t));
    if (t->type == GGML_TYPE_F32) {
        memcpy(out.data(), raw.data(), raw.size());
    } else {
        // The whole tensor is converted as a single long row. That works for quantised types too,
        // since full rows always end on a block boundary.
        ggml_internal_get_type_traits(t->type).to_float(raw.data(), out.data(), (int64_t) out.size());
    }
    return out;
}

// salt of each fixture tensor (tools/fixtures/imagegen/gen_model_files.py)
const std::map<std::string, int> safetensors_salts = {
    {"model.diffusion_model.time_embed.0.weight", 1}, {"Upper.bias", 2}, {"scalar", 3},
    {"conv.weight", 4}, {"vol", 6}, {"flat5", 7},
};

// The parameter is the type wanted for the destinations; GGML_TYPE_COUNT leaves each tensor in its
// recorded type.
class LoadFixture : public testing::TestWithParam<ggml_type> {};

// The destinations are made from the loader's own records, so nothing can be missing or of a wrong
// shape, and the load has to succeed without any ignored names. What remains to be tested is that
// each tensor gets its own values in the right order.
TEST_P(LoadFixture, SafetensorsIntoHostTensorsGiveTheGeneratorsValues) {
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(fixture_path("tiny.safetensors")));
    host_tensors host(loader, GetParam());
    // The fixture's table of salts names each tensor once, so equal sizes together with the lookup
    // by name below show that none was left out or invented.
    ASSERT_EQ(host.tensors.size(), safetensors_salts.size());
    ASSERT_TRUE(loader.load_tensors(host.tensors, nullptr));
    for (const auto & entry : host.tensors) {
        const std::vector<float> got = values_of(entry.second);
        const int                salt = safetensors_salts.at(entry.first);
        for (size_t k = 0; k < got.size(); ++k) {
            // k/8 values are exact in every stored type, so loading is bit-exact.
            ASSERT_EQ(got[k], fixture_value(salt, (int64_t) k)) << entry.first << " element " << k;
        }
    }
}

// Between them the three types cover plain copies, the widening of F16 and BF16 to F32, and the
// narrowing of F32 to F16.
INSTANTIATE_TEST_SUITE_P(Types, LoadFixture, testing::Values(GGML_TYPE_COUNT, GGML_TYPE_F32, GGML_TYPE_F16),
                         test_names::param_name);

TEST(LoadTensors, QuantisedDestinationIsWithinTheFormatsError) {
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(fixture_path("diffusers")));
    ggml_init_params params = {ggml_tensor_overhead() + 4096, nullptr, false};
    ggml_context *   ctx    = ggml_init(params);
    // The key is the processed name and not the one in the diffusers file: the map is matched
    // after renaming.
    std::map<std::string, ggml_tensor *> map = {
        {"cond_stage_model.transformer.text_model.embeddings.token_embedding.weight",
         ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, 1024, 2)}};
    // The other two parts are in the same directory but not in the map. Ignoring their prefixes
    // keeps them from being reported as unknown.
    const std::set<std::string> ignored = {"model.", "first_stage_model."};
    ASSERT_TRUE(loader.load_tensors(map, nullptr, ignored));
    const std::vector<float> got = values_of(map.begin()->second);
    // Q8_0 scales each block of 32 values by its own largest magnitude, so the tolerance has to be
    // worked out block by block. The 1024 * 2 values make 64 blocks.
    for (size_t block = 0; block < got.size() / 32; ++block) {
        float amax = 0;
        for (size_t i = 0; i < 32; ++i) {
            amax = std::max(amax, std::fabs(fixture_value(320, (int64_t) (block * 32 + i))));
        }
        for (size_t i = 0; i < 32; ++i) {
            const size_t k = block * 32 + i;
            // One step of the block's scale (amax / 127) at most, halved by rounding, plus the
            // scale's own half-precision rounding.
            EXPECT_NEAR(got[k], fixture_value(320, (int64_t) k), amax / 127 * 0.51f + 1e-3f) << k;
        }
    }
    ggml_free(ctx);
}

TEST(LoadTensors, DeviceDestinationsGetTheValues) {
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(fixture_path("tiny.safetensors")));
    // With no_alloc set to true the context holds only the descriptions; the data get their place
    // from the buffer allocated below.
    ggml_init_params params = {16 * ggml_tensor_overhead(), nullptr, true};
    ggml_context *   ctx    = ggml_init(params);
    // Stored type (F16), widened BF16 (F32) and converted (F16 -> F32).
    std::map<std::string, ggml_tensor *> map = {
        {"model.diffusion_model.time_embed.0.weight", ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 8)},
        {"conv.weight", ggml_new_tensor_4d(ctx, GGML_TYPE_F16, 3, 3, 2, 4)},
        {"vol", ggml_new_tensor_3d(ctx, GGML_TYPE_F16, 4, 3, 2)},
    };
    fake_backend_options       opts;
    ggml_backend_buffer_type_t buft = fake_buffer_type(opts, nullptr);
    ggml_backend_buffer_t      buf  = ggml_backend_alloc_ctx_tensors_from_buft(ctx, buft);
    ASSERT_NE(buf, nullptr);
    // Makes sure that the test tests what it says: were the buffer on the host, the loader could
    // write straight into it and the path through the backend would not run.
    ASSERT_FALSE(ggml_backend_buffer_is_host(buf));
    // The three fixture tensors that the map leaves out are named here by prefix.
    ASSERT_TRUE(loader.load_tensors(map, nullptr, {"Upper", "scalar", "flat5"}));
    for (const auto & entry : map) {
        const std::vector<float> got = values_of(entry.second);
        for (size_t k = 0; k < got.size(); ++k) {
            ASSERT_EQ(got[k], fixture_value(safetensors_salts.at(entry.first), (int64_t) k)) << entry.first;
        }
    }
    ggml_backend_buffer_free(buf);
    ggml_free(ctx);
}

// Runs the map form with log capture; returns the log.
std::string load_logged(ModelLoader & loader, std::map<std::string, ggml_tensor *> & map, bool expect_ok,
                        const std::set<std::string> & ignored = {}) {
    set_sd_log_level(1);
    testing::internal::CaptureStdout();
    // Whether the load succeeds is checked here, so callers look only at the text. A wrong result
    // does not stop the function, and the level is put back in either case.
    EXPECT_EQ(loader.load_tensors(map, nullptr, ignored), expect_ok);
    const std::string log = testing::internal::GetCapturedStdout();
    set_sd_log_level(0);
    return log;
}

TEST(LoadTensorsMap, ChecksShapesAndCompleteness) {
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(fixture_path("diffusers")));
    ggml_init_params params = {8 * ggml_tensor_overhead() + 64 * 1024, nullptr, false};
    ggml_context *   ctx    = ggml_init(params);
    ggml_tensor *    temb   = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 4, 8);
    ggml_tensor *    bias   = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 8);
    // The fixture's vae stores this projection as a 4 x 4 matrix. The destination has the 1x1
    // convolution shape that the processing gives it, and a plain {4, 4} would be refused.
    ggml_tensor *    q      = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 1, 1, 4, 4);
    ggml_tensor *    tok    = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 1024, 2);
    const std::string temb_name = "model.diffusion_model.time_embed.0.weight";
    const std::string bias_name = "model.diffusion_model.input_blocks.5.0.in_layers.2.bias";
    const std::string q_name    = "first_stage_model.decoder.mid.attn_1.q.weight";
    const std::string tok_name  = "cond_stage_model.transformer.text_model.embeddings.token_embedding.weight";

    std::map<std::string, ggml_tensor *> all = {{temb_name, temb}, {bias_name, bias}, {q_name, q}, {tok_name, tok}};
    // Compared as a whole, which also proves that a complete load logs nothing besides one line
    // for each file, in the order of the parts.
    EXPECT_EQ(load_logged(loader, all, true), "\nloading tensors from " + fixture_path("diffusers/unet/diffusion_pytorch_model.safetensors") +
                                                  "\nloading tensors from " + fixture_path("diffusers/vae/diffusion_pytorch_model.safetensors") +
                                                  "\nloading tensors from " + fixture_path("diffusers/text_encoder/model.safetensors"));
    // The sixth value is still the sixth after the reshape, as only the extents changed.
    EXPECT_EQ(values_of(q)[5], fixture_value(310, 5));

    // A tensor of the file the map lacks: logged and skipped, or silent under an ignored prefix.
    std::map<std::string, ggml_tensor *> partial = {{temb_name, temb}, {bias_name, bias}, {q_name, q}};
    // An extra tensor in the file does not fail the load, unlike a missing one: a map may ask for
    // just a part of a model.
    EXPECT_NE(load_logged(loader, partial, true).find("unknown tensor '" + tok_name + " | f16 | 2 [1024, 2, 1, 1, 1]'"),
              std::string::npos);
    // The ignored names are prefixes of the processed name, so one entry covers the whole text
    // encoder.
    EXPECT_EQ(load_logged(loader, partial, true, {"cond_stage_model."}).find("unknown tensor"), std::string::npos);

    // Missing from the files: every name logged, exempt names excepted.
    ggml_tensor * extra = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    std::map<std::string, ggml_tensor *> more = all;
    // One tensor can stand under all four names because the files hold data for none of them. The
    // first two must be reported; the schedule and the text encoder's layer 23 are the exempt
    // ones.
    more["model.diffusion_model.out.2.weight"]  = extra;
    more["model.diffusion_model.out.2.bias"]    = extra;
    more["alphas_cumprod"]                      = extra;
    more["cond_stage_model.transformer.text_model.encoder.layers.23.mlp.fc1.weight"] = extra;
    const std::string missing = load_logged(loader, more, false);
    // Both names are looked for, so the check must not stop at the first tensor that it misses.
    EXPECT_NE(missing.find("tensor 'model.diffusion_model.out.2.weight' not in model file"), std::string::npos);
    EXPECT_NE(missing.find("tensor 'model.diffusion_model.out.2.bias' not in model file"), std::string::npos);
    EXPECT_EQ(missing.find("alphas_cumprod' not"), std::string::npos);
    EXPECT_EQ(missing.find("layers.23"), std::string::npos);

    // Wrong shape: refused at once.
    std::map<std::string, ggml_tensor *> wrong = all;
    // The file has 8 values for this bias and the map asks for 9. Loading would leave the last one
    // unset.
    wrong[bias_name] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 9);
    const std::string shape = load_logged(loader, wrong, false);
    EXPECT_NE(shape.find("tensor '" + bias_name + "' has wrong shape in model file: got [8, 1, 1, 1], expected [9, 1, 1, 1]"),
              std::string::npos);
    EXPECT_NE(shape.find("load tensors from file failed"), std::string::npos);
    ggml_free(ctx);
}

// A 2.x text encoder's last layer that the files lack is read by the graph all the same (when a
// request skips no layer): it must hold zeros, not what its memory held before, whether on the
// host or on a device. A schedule the files lack keeps what the caller put there.
TEST(LoadTensorsMap, AMissingLastTextLayerHoldsZeros) {
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(fixture_path("tiny.safetensors")));
    const std::string layer23 = "cond_stage_model.transformer.text_model.encoder.layers.23.";
    // These prefixes cover all the tensors of the fixture, so the load reads nothing from the file
    // and whatever changes in the destinations comes from the handling of missing names.
    const std::set<std::string> ignored = {"model.", "Upper", "scalar", "conv", "vol", "flat5"};

    ggml_init_params params = {4 * ggml_tensor_overhead() + 4096, nullptr, false};
    ggml_context *   host   = ggml_init(params);
    ggml_tensor *    weight   = ggml_new_tensor_2d(host, GGML_TYPE_F16, 8, 4);
    ggml_tensor *    bias     = ggml_new_tensor_1d(host, GGML_TYPE_F32, 4);
    ggml_tensor *    schedule = ggml_new_tensor_1d(host, GGML_TYPE_F32, 4);
    // A pattern that is not zero, so that the zeros found later must have been written by the load
    // and were not there by chance.
    memset(weight->data, 0x5a, ggml_nbytes(weight));
    memset(bias->data, 0x5a, ggml_nbytes(bias));
    ggml_set_f32(schedule, 0.25f);
    std::map<std::string, ggml_tensor *> on_host = {
        {layer23 + "mlp.fc1.weight", weight}, {layer23 + "mlp.fc1.bias", bias}, {"alphas_cumprod", schedule}};
    ASSERT_TRUE(loader.load_tensors(on_host, nullptr, ignored));
    for (const auto & entry : on_host) {
        // The layer's tensors must have been cleared, while the schedule, just as absent from the
        // file, keeps the 0.25 put there above.
        const float expected = entry.second == schedule ? 0.25f : 0.0f;
        for (float v : values_of(entry.second)) {
            ASSERT_EQ(v, expected) << entry.first;
        }
    }
    ggml_free(host);

    ggml_init_params       no_data = {2 * ggml_tensor_overhead(), nullptr, true};
    ggml_context *         ctx     = ggml_init(no_data);
    ggml_tensor *          device  = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 16);
    fake_backend_options   opts;
    ggml_backend_buffer_t  buf     = ggml_backend_alloc_ctx_tensors_from_buft(ctx, fake_buffer_type(opts, nullptr));
    ASSERT_NE(buf, nullptr);
    ASSERT_FALSE(ggml_backend_buffer_is_host(buf));
    // The same pattern as on the host, written through the buffer because the data are not
    // directly reachable.
    ggml_backend_buffer_clear(buf, 0x5a);
    std::map<std::string, ggml_tensor *> on_device = {{layer23 + "self_attn.q_proj.bias", device}};
    ASSERT_TRUE(loader.load_tensors(on_device, nullptr, ignored));
    for (float v : values_of(device)) {
        ASSERT_EQ(v, 0.0f);
    }
    ggml_backend_buffer_free(buf);
    ggml_free(ctx);
}

// A fused text-encoder projection of [rows, 2] (and its bias of rows) loaded into q, k and v of
// two rows each: only six rows split in three; any other count leaves rows unaccounted for.
struct fused_case {
    const char * label;
    int64_t      rows;
    bool         loads;
};
TEST_ROW_NAME(fused_case, label)

class FusedProjection : public testing::TestWithParam<fused_case> {};

TEST_P(FusedProjection, SplitsOnlyIntoThreeEqualParts) {
    const fused_case & c     = GetParam();
    const std::string  fused = "cond_stage_model.model.transformer.resblocks.0.attn.in_proj_";
    // The weight holds 0, 1, 2 and so on in file order, so each value tells where in the file it
    // came from.
    std::string        weights;
    for (int64_t k = 0; k < 2 * c.rows; ++k) {
        const float v = (float) k;
        weights.append((const char *) &v, sizeof v);
    }
    scratch_dir       dir;
    const std::string path = dir.file("fused.safetensors");
    // The shape is written outermost first, so {rows, 2} is a ggml tensor of 2 by rows, and the
    // split cuts between rows without breaking any.
    write_bytes(path, safetensors_of({{fused + "bias", "F32", {c.rows}, ""}, {fused + "weight", "F32", {c.rows, 2}, weights}}));
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(path));

    ggml_init_params params = {6 * ggml_tensor_overhead() + 1024, nullptr, false};
    ggml_context *   ctx    = ggml_init(params);
    const std::string layer = "cond_stage_model.transformer.text_model.encoder.layers.0.self_attn.";
    std::map<std::string, ggml_tensor *> qkv;
    for (const char * part : {"q", "k", "v"}) {
        // The destinations have two rows whatever the case, which fits six fused rows only.
        qkv[layer + part + "_proj.weight"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 2, 2);
        qkv[layer + part + "_proj.bias"]   = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 2);
    }
    const std::string log = load_logged(loader, qkv, c.loads);
    if (c.loads) {
        // Of the six rows q takes 0 and 1, k takes 2 and 3, and v takes 4 and 5. At two values a
        // row, v starts with value 8 and ends with 11.
        EXPECT_EQ(values_of(qkv[layer + "v_proj.weight"]), (std::vector<float>{8, 9, 10, 11}));
    } else {
        // A fused tensor that cannot be split keeps its in_proj name, though its layer is renamed.
        // It is then unknown to the map, and the tensors that should have come from it are
        // missing, which is what fails the load.
        EXPECT_NE(log.find("unknown tensor '" + std::string("cond_stage_model.transformer.text_model.encoder.layers.0.attn.in_proj_weight")),
                  std::string::npos) << log;
        EXPECT_NE(log.find("tensor '" + layer + "q_proj.weight' not in model file"), std::string::npos) << log;
    }
    ggml_free(ctx);
}

const fused_case k_fused_cases[] = {{"six_rows", 6, true}, {"seven_rows", 7, false}, {"eight_rows", 8, false}};
INSTANTIATE_TEST_SUITE_P(Rows, FusedProjection, testing::ValuesIn(k_fused_cases), test_names::param_name);

TEST(LoadTensors, FileChangedAfterRecordingFailsTheLoad) {
    // Both rows change the file between recording and loading. The loader keeps only offsets from
    // the first step and opens the file again in the second, so the errors have to be found there.
    const struct {
        const char * label;
        bool         is_removed; // else cut short
        const char * message;
    } rows[] = {{"cut", false, "read tensor data failed: '"}, {"removed", true, "failed to open '"}};
    for (const auto & row : rows) {
        SCOPED_TRACE(row.label);
        scratch_dir       dir;
        const std::string path = dir.file("t.safetensors");
        // A copy of the fixture, since the test damages the file.
        write_bytes(path, read_bytes(fixture_path("tiny.safetensors")));
        ModelLoader loader;
        ASSERT_TRUE(loader.init_from_file(path));
        // Made while the file is still whole, so that the load under test is the one that meets
        // the change.
        host_tensors host(loader, GGML_TYPE_COUNT);
        ASSERT_EQ(row.is_removed ? unlink(path.c_str()) : truncate(path.c_str(), 600), 0);
        // The message has to name the file, as a model may come in several.
        EXPECT_NE(load_logged(loader, host.tensors, false).find(row.message + path + "'"), std::string::npos);
    }
}

TEST(LoadTensors, ConversionWithoutAConverterFailsTheLoad) {
    scratch_dir      dir;
    ggml_init_params params = {2 * ggml_tensor_overhead() + 1024, nullptr, false};
    ggml_context *   ctx    = ggml_init(params);
    // An integer tensor, for which there is no way to F32. It is recorded without complaint, so
    // the problem appears only when a destination of another type asks for a conversion.
    ggml_tensor *    ints   = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 8);
    ggml_set_name(ints, "ints");
    memset(ints->data, 0, ggml_nbytes(ints));
    gguf_context * gguf = gguf_init_empty();
    gguf_add_tensor(gguf, ints);
    const std::string path = dir.file("i.gguf");
    ASSERT_TRUE(gguf_write_to_file(gguf, path.c_str(), false));
    gguf_free(gguf);

    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(path));
    // The shape matches, so the load gets as far as the conversion.
    std::map<std::string, ggml_tensor *> to_f16 = {{"ints", ggml_new_tensor_1d(ctx, GGML_TYPE_F16, 8)}};
    const std::string log = load_logged(loader, to_f16, false);
    EXPECT_NE(log.find("type i32 unsupported for integer quantization: no dequantization available"), std::string::npos);
    // Freed last, because the destination was made in the same context as the source.
    ggml_free(ctx);
}

TEST(ParamsMemSize, UsesTheStoredTypeOrTheFallback) {
    scratch_dir       dir;
    const std::string path = dir.file("m.safetensors");
    write_bytes(path, safetensors_of({{"a", "F32", {2, 64}, ""}, {"b", "BF16", {3, 3}, ""}, {"c", "F16", {256}, ""}}));
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(path));
    // Each tensor counts 128 bytes on top of its data. Here a has 128 floats and takes 512 bytes,
    // b has 9 values that count as F32 after widening and take 36, and c has 256 halves and takes
    // 512.
    EXPECT_EQ(loader.get_params_mem_size(nullptr), 3 * 128 + 512 + 36 + 512);
    // With F16 wanted, a shrinks to 256 bytes and b to 18, while c keeps its size.
    EXPECT_EQ(loader.get_params_mem_size(nullptr, GGML_TYPE_F16), 3 * 128 + 256 + 18 + 512);
    // Q4_0 tiles 64 and 256 values; 3 falls back to F16.
    EXPECT_EQ(loader.get_params_mem_size(nullptr, GGML_TYPE_Q4_0), 3 * 128 + 2 * 2 * 18 + 18 + 8 * 18);
    // Q4_K blocks hold 256 values: rows of 64 fall back to F16 as well.
    EXPECT_EQ(loader.get_params_mem_size(nullptr, GGML_TYPE_Q4_K), 3 * 128 + 256 + 18 + 144);
}

TEST(TensorConvert, Bf16WidensInPlaceLastToFirst) {
    // The three BF16 values fill the first 6 of the 12 bytes, and the result takes all 12. Value i
    // is read at byte 2i and written at byte 4i, so going from first to last would overwrite the
    // second value with the first result before it is read.
    float          area[3];
    const uint16_t bf16[3] = {0x3f80, 0xc000, 0x3e00}; // 1, -2, 0.125
    memcpy(area, bf16, sizeof(bf16));
    bf16_to_f32_vec((const uint16_t *) area, area, 3);
    EXPECT_EQ(area[0], 1.0f);
    EXPECT_EQ(area[1], -2.0f);
    EXPECT_EQ(area[2], 0.125f);
    std::vector<uint8_t> dst(64);
    // A conversion that is not possible is answered with false, which the loader turns into a
    // failed load.
    EXPECT_FALSE(convert_tensor(area, GGML_TYPE_F32, dst.data(), GGML_TYPE_I32, 1, 3));
    EXPECT_FALSE(convert_tensor(area, GGML_TYPE_F32, dst.data(), GGML_TYPE_Q8_0, 1, 3)); // rows must tile blocks
}

// Round to nearest, ties to even, of a finite float's upper 16 bits.
uint16_t bf16_reference(float f) {
    // Adding 0x7fff carries into the upper half when the lower half is above 0x8000; the extra 1
    // for an odd upper half makes a tie carry as well. So 1 + 1/256, bits 0x3f808000, stays at
    // 0x3f80, while 1 + 3/256, bits 0x3f818000, goes up to 0x3f82.
    uint32_t bits;
    memcpy(&bits, &f, sizeof(bits));
    return (uint16_t) ((bits + 0x7fff + ((bits >> 16) & 1)) >> 16);
}

TEST(TensorConvert, WritesBf16FromF32AndF16) {
    // Values exact in F16, most of them not in BF16, with ties either way.
    const float values[8] = {1.0f, -2.5f, 0.1f, 3.14159f, 1.0f + 1.0f / 256, 1.0f + 3.0f / 256, -1000.5f, 65504.0f};
    std::vector<ggml_fp16_t> halves(8);
    ggml_fp32_to_fp16_row(values, halves.data(), 8);
    for (ggml_type src_type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        SCOPED_TRACE(ggml_type_name(src_type));
        const void * src = src_type == GGML_TYPE_F32 ? (const void *) values : (const void *) halves.data();
        uint16_t     out[8] = {};
        // Passed as two rows of four, so the second row has to continue where the first one ended,
        // in the source as well as in the result.
        ASSERT_TRUE(convert_tensor(src, src_type, out, GGML_TYPE_BF16, 2, 4));
        for (int i = 0; i < 8; ++i) {
            // The expectation starts from the value that was really handed over. For the F16
            // source that is the half widened again, and not the float it was made from.
            const float in = src_type == GGML_TYPE_F32 ? values[i] : ggml_fp16_to_fp32(halves[i]);
            EXPECT_EQ(out[i], bf16_reference(in)) << i; // exact: one rounding of the same value
        }
    }
}

} // namespace
