// Binding a model file to the context's networks: tiny 1.x files whose container is sound but
// whose tensors do not fit the networks (another shape or type, one missing, one extra, weights
// of a type the networks cannot multiply by) either fail new_sd_ctx with a line naming what is
// wrong, or load and draw a first picture.
#include "../model/model_file_helpers.h"
#include "pipeline_helpers.h"

#include "test-names.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace pipeline_test;

struct binding_case {
    const char * name;
    params_edit  edit;  // the tensor list changed, or
    ggml_type    wtype; // the weights stored in this type when edit is empty
    bool         loads;
    const char * line; // logged by the load
};
TEST_ROW_NAME(binding_case, name)

params_edit reshape(const std::string & tensor, int64_t a, int64_t b, int64_t c = 1, int64_t d = 1) {
    return [=](std::map<std::string, ggml_tensor *> & params, ggml_context * ctx) {
        params[tensor] = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, a, b, c, d);
    };
}

params_edit retype(const std::string & tensor, ggml_type type) {
    return [=](std::map<std::string, ggml_tensor *> & params, ggml_context * ctx) {
        const ggml_tensor * t = params.at(tensor);
        params[tensor]        = ggml_new_tensor(ctx, type, ggml_n_dims(t), t->ne);
    };
}

const std::string unet = "model.diffusion_model.";

const binding_case k_cases[] = {
    {"unet_in_conv_of_3_channels", reshape(unet + "input_blocks.0.0.weight", 3, 3, 3, 32), GGML_TYPE_COUNT, false,
     "tensor 'model.diffusion_model.input_blocks.0.0.weight' has wrong shape in model file: got [3, 3, 3, 32], "
     "expected [3, 3, 4, 32]"},
    {"text_embedding_of_another_width",
     reshape("cond_stage_model.transformer.text_model.embeddings.token_embedding.weight", 32, 49408), GGML_TYPE_COUNT,
     false, "token_embedding.weight' has wrong shape in model file: got [32, 49408, 1, 1], expected [24, 49408, 1, 1]"},
    {"vae_decoder_conv_of_kernel_1", reshape("first_stage_model.decoder.conv_in.weight", 1, 1, 4, 128),
     GGML_TYPE_COUNT, false, "tensor 'first_stage_model.decoder.conv_in.weight' has wrong shape"},
    {"unet_weight_missing",
     [](std::map<std::string, ggml_tensor *> & params, ggml_context *) { params.erase(unet + "out.2.weight"); },
     GGML_TYPE_COUNT, false, "tensor 'model.diffusion_model.out.2.weight' not in model file"},
    {"extra_tensor",
     [](std::map<std::string, ggml_tensor *> & params, ggml_context * ctx) {
         params[unet + "extra.weight"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 5);
     },
     GGML_TYPE_COUNT, true, "unknown tensor 'model.diffusion_model.extra.weight | f32 | 1 [5, 1, 1, 1, 1]'"},
    {"norm_stored_as_i32", retype(unet + "out.0.weight", GGML_TYPE_I32), GGML_TYPE_COUNT, false,
     "type i32 unsupported for integer quantization: no dequantization available"},
    {"weights_i8", nullptr, GGML_TYPE_I8, false, "weight type i8 has no matrix product: the networks cannot run with it"},
    {"weights_i16", nullptr, GGML_TYPE_I16, false, "weight type i16 has no matrix product"},
    {"weights_i32", nullptr, GGML_TYPE_I32, false, "weight type i32 has no matrix product"},
    {"weights_f16", nullptr, GGML_TYPE_F16, true, "Stable Diffusion weight type: f16"},
    {"weights_bf16", nullptr, GGML_TYPE_BF16, true, "Stable Diffusion weight type: bf16"},
};

class ModelBinding : public testing::TestWithParam<binding_case> {};

TEST_P(ModelBinding, FailsTheLoadOrDrawsAPicture) {
    const binding_case & c    = GetParam();
    const std::string    name = std::string("bind-") + c.name + ".gguf";
    const tiny_model model = c.edit ? write_tiny_edited(name, tiny_sd1(), c.edit) : write_tiny_in_type(name, tiny_sd1(), c.wtype);
    log_capture       log;
    ctx_ptr           ctx  = load_tiny(model);
    const std::string text = log.text();
    EXPECT_EQ(ctx != nullptr, c.loads) << text;
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
    if (ctx != nullptr) {
        sd_image_t * image = txt2img(ctx.get(), "a cat", "", -1, 7.0f, 64, 64, EULER, 1, 7, 1, nullptr, 0.0f);
        ASSERT_NE(image, nullptr);
        EXPECT_NE(image->data, nullptr);
        free(image->data);
        free(image);
    }
}

INSTANTIATE_TEST_SUITE_P(TinyFiles, ModelBinding, testing::ValuesIn(k_cases), test_names::param_name);

} // namespace

namespace {

std::vector<uint8_t> tensor_bytes(sd_ctx_t * ctx, const std::string & name) {
    const ggml_tensor *  t = ctx->sd->model_tensors.at(name);
    std::vector<uint8_t> bytes(ggml_nbytes(t));
    ggml_backend_tensor_get(t, bytes.data(), 0, bytes.size());
    return bytes;
}

// A VAE file refused part-way (its later tensor of a type no reader takes) leaves the model's own
// first stage: none of its earlier tensors replaces the model's. The same file whole replaces it.
TEST(ModelBinding, AVaeFileRefusedPartWayLeavesTheModelsFirstStage) {
    const std::string conv = "first_stage_model.decoder.conv_in.weight";
    const st_tensor   conv_in{"decoder.conv_in.weight", "F32", {128, 4, 3, 3}, std::string(128 * 4 * 3 * 3 * 4, '\x3f')};
    const st_tensor   refused{"zz.weight", "I64", {1}, std::string(8, '\0')};
    ctx_ptr           own = load_tiny_sd1();
    ASSERT_NE(own, nullptr);
    const struct {
        const char *           label;
        std::vector<st_tensor> tensors;
        bool                   is_refused;
    } rows[] = {{"refused_part_way", {conv_in, refused}, true}, {"whole", {conv_in}, false}};
    for (const auto & row : rows) {
        SCOPED_TRACE(row.label);
        const std::string path = scratch() + "/vae-" + row.label + ".safetensors";
        write_bytes(path, safetensors_of(row.tensors));
        sd_ctx_params params;
        params.model_path = tiny_sd1().path;
        params.vae_path   = path;
        params.n_threads  = 2;
        log_capture       log;
        ctx_ptr           ctx  = ctx_ptr(new_sd_ctx_with(params, &tiny_sd1().layout));
        const std::string text = log.text();
        ASSERT_NE(ctx, nullptr) << text;
        EXPECT_EQ(text.find("loading vae from '" + path + "' failed") != std::string::npos, row.is_refused) << text;
        EXPECT_EQ(tensor_bytes(ctx.get(), conv) == tensor_bytes(own.get(), conv), row.is_refused);
    }
}

// A VAE source that cannot be read whole leaves the model's own first stage and the model loads: a
// file that is not there, or a diffusers directory that holds only its VAE part and so lacks the
// UNet and text encoder files its layout names.
TEST(ModelBinding, AVaeSourceThatCannotBeReadLeavesTheModelsFirstStage) {
    const std::string conv = "first_stage_model.decoder.conv_in.weight";
    const st_tensor   conv_in{"decoder.conv_in.weight", "F32", {128, 4, 3, 3}, std::string(128 * 4 * 3 * 3 * 4, '\x3f')};
    ctx_ptr           own = load_tiny_sd1();
    ASSERT_NE(own, nullptr);
    const std::string dir = scratch() + "/vae-directory";
    std::filesystem::create_directories(dir + "/vae");
    write_bytes(dir + "/vae/diffusion_pytorch_model.safetensors", safetensors_of({conv_in}));
    const struct {
        const char * label;
        std::string  path;
    } rows[] = {{"missing_file", scratch() + "/no-such-vae.safetensors"}, {"directory_of_only_a_vae", dir}};
    for (const auto & row : rows) {
        SCOPED_TRACE(row.label);
        sd_ctx_params params;
        params.model_path = tiny_sd1().path;
        params.vae_path   = row.path;
        params.n_threads  = 2;
        log_capture       log;
        ctx_ptr           ctx  = ctx_ptr(new_sd_ctx_with(params, &tiny_sd1().layout));
        const std::string text = log.text();
        ASSERT_NE(ctx, nullptr) << text;
        EXPECT_NE(text.find("loading vae from '" + row.path + "' failed"), std::string::npos) << text;
        EXPECT_EQ(tensor_bytes(ctx.get(), conv), tensor_bytes(own.get(), conv));
    }
}

} // namespace
