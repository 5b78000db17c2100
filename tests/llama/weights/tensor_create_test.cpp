// The creation methods of the loader on a small file: counters of required, optional and
// duplicated tensors, views and their type check, the shape texts; and load_data_for.
#include "../tiny_model.h"

#include "loader/llama-model-loader.h"
#include "weights/tensor-create.h"

#include "ggml-alloc.h"
#include "ggml-backend.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

// Drives the loader's creation methods directly against a small file, without loading a model.
// SetUp writes the file, opens a loader on it and makes a metadata-only ggml context; the tests
// create tensors in that context and compare counters, view fields and exact error texts. The
// tests that load data call init_mappings before load_data_for or load_all_data. Loader and
// context are rebuilt for each test, so the counters start from zero. The shape-text test at the
// end stands outside the fixture and makes its own context.
class TensorCreate : public testing::Test {
protected:
    void SetUp() override {
        file.add("token_embd.weight", { 32, 16 });
        // Two matrices of equal shape but different type: the first can be a view of an f32
        // tensor, the second cannot.
        file.add("blk.0.ffn_up.1.weight", { 8, 4 });
        file.add("blk.0.ffn_up.2.weight", { 8, 4 }, GGML_TYPE_F16);
        file.add("blk.0.attn_norm.weight", { 32 });
        file.add("blk.0.ffn_up.bias", { 32 }, GGML_TYPE_Q5_1);
        file.add("token_types.weight", { 32, 2 }, GGML_TYPE_I32);
        gguf_set_val_str(file.meta, "general.architecture", "llama");
        // Built last, because the loader reads the file that write() produces from the tensors and
        // keys added above.
        ml = std::make_unique<llama_model_loader>(file.write(), true, false, nullptr);
        // Room for the metadata of 16 tensors; the final true is no_alloc, so new tensors start
        // with null data.
        ggml_init_params params = { 16 * ggml_tensor_overhead(), nullptr, true };
        ctx = ggml_init(params);
    }
    void TearDown() override {
        ggml_free(ctx);
    }

    log_capture quiet;
    // Members are destroyed in reverse order, so the loader goes before the file object it was
    // opened from.
    tiny_gguf file;
    std::unique_ptr<llama_model_loader> ml;
    ggml_context * ctx = nullptr;
};

TEST_F(TensorCreate, CountersOfRequiredOptionalAndDuplicatedTensors) {
    ggml_tensor * t = ml->create_tensor(ctx, "token_embd.weight", { 32, 16 });
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t->name, "token_embd.weight");
    EXPECT_EQ(t->data, nullptr);
    EXPECT_EQ(ml->n_created, 1);

    // A missing optional tensor gives null and leaves both counters alone.
    EXPECT_EQ(ml->create_tensor(ctx, "output.weight", { 32, 16 }, TENSOR_NOT_REQUIRED), nullptr);
    EXPECT_EQ(ml->n_created, 1);
    EXPECT_EQ(ml->size_data, 0u);

    // A duplicate adds its 32 * 16 * 4 = 2048 bytes to size_data but not to n_created, which is
    // compared with the number of tensors in the file.
    ml->create_tensor(ctx, "token_embd.weight", { 32, 16 }, TENSOR_DUPLICATED);
    EXPECT_EQ(ml->n_created, 1);
    EXPECT_EQ(ml->size_data, 32u * 16 * sizeof(float));
}

TEST_F(TensorCreate, TrailingDimensionsOfOneMatch) {
    EXPECT_NE(ml->check_tensor_dims("token_embd.weight", { 32, 16, 1, 1 }, true), nullptr);
    try {
        ml->check_tensor_dims("token_embd.weight", { 32, 16, 2 }, true);
        FAIL();
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "check_tensor_dims: tensor 'token_embd.weight' has wrong shape; "
                               "expected    32,    16,     2, got    32,    16,     1,     1");
    }
    // a present optional tensor of the wrong shape still fails
    EXPECT_THROW(ml->create_tensor(ctx, "token_embd.weight", { 16, 32 }, TENSOR_NOT_REQUIRED), std::runtime_error);
}

TEST_F(TensorCreate, WeightsOfANumberTypeTheKernelsRead) {
    EXPECT_NE(ml->create_tensor(ctx, "blk.0.attn_norm.weight", { 32 }), nullptr);
    try {
        // The optional flag excuses absence only: this tensor is present, so its type is still
        // checked.
        ml->create_tensor(ctx, "blk.0.ffn_up.bias", { 32 }, TENSOR_NOT_REQUIRED);
        FAIL();
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "create_tensor: tensor 'blk.0.ffn_up.bias' has type q5_1; one-dimensional weights must be f32");
    }
    try {
        ml->create_tensor(ctx, "token_types.weight", { 32, 2 });
        FAIL();
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "create_tensor: tensor 'token_types.weight' has type i32, which is no weight format");
    }
}

TEST_F(TensorCreate, ViewsCheckTheTypeAndCountOnce) {
    // Three 8 x 4 f32 matrices, so nb[2] is 8 * 4 * 4 = 128 bytes and the whole tensor is 384.
    ggml_tensor * base = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 8, 4, 3);
    ggml_set_name(base, "merged");
    ggml_tensor * v = ml->create_tensor_as_view(ctx, base, "blk.0.ffn_up.1.weight", { 8, 4 }, base->nb[2]);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->view_src, base);
    EXPECT_EQ(v->view_offs, base->nb[2]);
    EXPECT_EQ(ml->n_created, 1);
    try {
        // Offset 256 is in range and the shape matches, which leaves the f16 type as the only
        // reason to refuse.
        ml->create_tensor_as_view(ctx, base, "blk.0.ffn_up.2.weight", { 8, 4 }, 2 * base->nb[2]);
        FAIL();
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "create_tensor_as_view: tensor 'blk.0.ffn_up.2.weight' has wrong type; expected f32, got f16");
    }
    EXPECT_EQ(ml->create_tensor_as_view(ctx, base, "blk.0.ffn_up.3.weight", { 8, 4 }, 0, false), nullptr);
    // a view past the end of the merged tensor, or reaching over it
    for (const size_t offset : { 3 * base->nb[2], 2 * base->nb[2] + 4, (size_t) -1 }) {
        // The offsets are 384 (just past the end), 260 (260 + 128 = 388 > 384) and the largest
        // size_t, where offset + 128 would wrap round to 127 and seem to fit.
        try {
            ml->create_tensor_as_view(ctx, base, "blk.0.ffn_up.1.weight", { 8, 4 }, offset);
            FAIL() << offset;
        } catch (const std::runtime_error & e) {
            EXPECT_EQ(e.what(), "create_tensor_as_view: tensor 'blk.0.ffn_up.1.weight' does not fit into 'merged' at "
                                "offset " + std::to_string(offset));
        }
    }
    // Neither the refused views nor the absent optional one were counted.
    EXPECT_EQ(ml->n_created, 1);
}

TEST_F(TensorCreate, RequireTensorMeta) {
    EXPECT_EQ(ml->require_tensor_meta("token_embd.weight")->type, GGML_TYPE_F32);
    try {
        ml->require_tensor_meta("__missing__");
        FAIL();
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "require_tensor_meta: tensor '__missing__' not found");
    }
}

TEST_F(TensorCreate, LoadDataForPointsIntoTheMappingOrCopies) {
    ml->init_mappings(false);
    ggml_tensor * t = ml->create_tensor(ctx, "token_embd.weight", { 32, 16 });
    // With null data the tensor is pointed at the mapped bytes; with data already set, as below,
    // the bytes are copied there.
    ml->load_data_for(t);
    const uint8_t * base = (const uint8_t *) ml->mappings[0]->addr;
    EXPECT_EQ(t->data, base + ml->find_weight("token_embd.weight")->offset);
    EXPECT_EQ(((const float *) t->data)[5], tiny_value("token_embd.weight", 5));

    std::vector<float> own(32 * 16);
    t->data = own.data();
    ml->load_data_for(t);
    EXPECT_EQ(own[7], tiny_value("token_embd.weight", 7));

    // a tensor larger than the file's is refused rather than read past it
    ggml_tensor * wide = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 32, 32);
    ggml_set_name(wide, "token_embd.weight");
    // 32 x 32 floats need 4096 bytes, while the file's tensor of that name has 2048.
    EXPECT_THROW(ml->load_data_for(wide), std::runtime_error);
}

TEST_F(TensorCreate, LoadAllDataRefusesATensorOfAnotherSize) {
    ml->init_mappings(false);
    ggml_tensor * wide = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 32, 32);
    ggml_set_name(wide, "token_embd.weight");
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors_from_buft(ctx, ggml_backend_cpu_buffer_type());
    llama_buf_map bufs = { { 0, buf } };
    try {
        ml->load_all_data(ctx, bufs, nullptr, nullptr, nullptr);
        // Unlike FAIL(), this does not return from the test, so the buffer below is still freed.
        ADD_FAILURE();
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "tensor 'token_embd.weight' has 2048 bytes in the file but 4096 in the model");
    }
    ggml_backend_buffer_free(buf);
}

TEST(TensorShapeText, ThreeForms) {
    // Numbers are padded to five characters; signed sizes are joined by commas, unsigned ones by "
    // x ".
    EXPECT_EQ(llama_format_tensor_shape(std::vector<int64_t>{ 4096, 32000 }), " 4096, 32000");
    EXPECT_EQ(llama_format_tensor_shape(std::vector<uint32_t>{ 4096, 32000 }), " 4096 x 32000");
    EXPECT_EQ(llama_format_tensor_shape(std::vector<uint32_t>{ 7 }), "    7");
    EXPECT_THROW(llama_format_tensor_shape(std::vector<int64_t>{}), std::out_of_range);

    ggml_init_params params = { 2 * ggml_tensor_overhead(), nullptr, true };
    ggml_context * ctx = ggml_init(params);
    // The tensor form prints four dimensions, including trailing ones.
    EXPECT_EQ(llama_format_tensor_shape(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4096, 32000)),
              " 4096, 32000,     1,     1");
    ggml_free(ctx);
}

} // namespace
