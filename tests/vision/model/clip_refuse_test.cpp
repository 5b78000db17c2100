// Malformed projector files: every key, size, shape, type and data fault the loader must refuse
// with a message and a null context instead of stopping the process or reading out of bounds.
#include "clip_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>

namespace {

// One fault and the message it has to cause. The config chooses the model that is built, the edit
// then damages its contents, and the message is searched for as a part of the log, so it can leave
// out text that does not matter to the case.
struct RefuseCase {
    const char *                                 name;
    std::function<void(tiny_projector_config &)> config;
    std::function<void(tiny_gguf &)>             edit;
    const char *                                 message; // part of the log
};

void PrintTo(const RefuseCase & c, std::ostream * os) {
    *os << c.name;
}

void no_change(tiny_projector_config &) {}

// Setting a key that already exists replaces its type along with its value, which is how a bool or
// a text key becomes a u32 here.
void set_u32(tiny_gguf & g, const char * key, uint32_t v) {
    gguf_set_val_u32(g.meta, key, v);
}

// The tensor has to exist, because the result of find is used without a check. Its type stays as
// it was, so a message that differs from the expected shape shows the old type beside the new
// shape.
void reshape(tiny_gguf & g, const char * name, std::vector<int64_t> ne) {
    g.find(name)->ne = std::move(ne);
}

// Gives the 24 x 24 patch grid this projector needs, 48 / 2 = 24, so that a case fails for its own
// fault and not for the grid.
tiny_projector_config ldp(tiny_projector_config c) {
    c.kind       = tiny_projector_kind::ldp;
    c.image_size = 48;
    c.patch_size = 2;
    return c;
}

// Some numbers come from the default model: its 57 tensors are 3 blocks of 16 and 9 others, and a
// block count of 1000000 would need 16000000. A missing key does not always give the message about
// a required key: without clip.has_llava_projector the flag counts as 0, and the load is refused
// for the combination of flags.
const RefuseCase kRefuseCases[] = {
    // keys
    {"missing_vision_flag", no_change, [](tiny_gguf & g) { gguf_remove_key(g.meta, "clip.has_vision_encoder"); },
     "Missing required key: clip.has_vision_encoder"},
    {"missing_block_count", no_change, [](tiny_gguf & g) { gguf_remove_key(g.meta, "clip.vision.block_count"); },
     "Missing required key: clip.vision.block_count"},
    {"gelu_flag_as_u32", no_change, [](tiny_gguf & g) { set_u32(g, "clip.use_gelu", 1); },
     "key clip.use_gelu is of type u32, expected bool"},
    {"image_size_as_text", no_change, [](tiny_gguf & g) { gguf_set_val_str(g.meta, "clip.vision.image_size", "28"); },
     "key clip.vision.image_size is of type str, expected u32"},
    {"eps_as_f64", no_change,
     [](tiny_gguf & g) { gguf_set_val_f64(g.meta, "clip.vision.attention.layer_norm_epsilon", 1e-5); },
     "is of type f64, expected f32"},
    {"eps_zero", no_change,
     [](tiny_gguf & g) { gguf_set_val_f32(g.meta, "clip.vision.attention.layer_norm_epsilon", 0.0f); },
     "layer norm epsilon 0 must be positive and finite"},
    {"eps_nan", no_change,
     [](tiny_gguf & g) { gguf_set_val_f32(g.meta, "clip.vision.attention.layer_norm_epsilon", NAN); },
     "layer norm epsilon nan must be positive and finite"},
    {"kind_as_u32", no_change, [](tiny_gguf & g) { set_u32(g, "clip.projector_type", 0); },
     "key clip.projector_type is of type u32, expected str"},
    {"mean_of_two_values", no_change,
     [](tiny_gguf & g) {
         // The image has three channels, and two values would leave the third without a mean. The
         // message asks for at least 3.
         const float v[2] = {0.5f, 0.5f};
         gguf_set_arr_data(g.meta, "clip.vision.image_mean", GGUF_TYPE_FLOAT32, v, 2);
     },
     "key clip.vision.image_mean has 2 values, expected at least 3"},
    {"std_as_integers", no_change,
     [](tiny_gguf & g) {
         // Three values are the right number, so the element type is the one thing wrong here.
         const int32_t v[3] = {1, 1, 1};
         gguf_set_arr_data(g.meta, "clip.vision.image_std", GGUF_TYPE_INT32, v, 3);
     },
     "key clip.vision.image_std is an array of i32, expected f32"},
    {"std_of_zero", no_change,
     [](tiny_gguf & g) {
         // Normalising a pixel divides by the deviation, so zero cannot be used. It stands in the
         // middle to show that later channels are checked too; the message counts channels from 0.
         const float v[3] = {0.5f, 0.0f, 0.5f};
         gguf_set_arr_data(g.meta, "clip.vision.image_std", GGUF_TYPE_FLOAT32, v, 3);
     },
     "and standard deviation 0 of channel 1 must be finite, the deviation not zero"},
    {"mean_not_a_number", no_change,
     [](tiny_gguf & g) {
         // Ordered comparisons with NaN are false, so a plain range test can miss it. The last
         // channel is used, which a check of the first one alone would not reach.
         const float v[3] = {0.5f, 0.5f, NAN};
         gguf_set_arr_data(g.meta, "clip.vision.image_mean", GGUF_TYPE_FLOAT32, v, 3);
     },
     "image mean nan and standard deviation"},
    {"pinpoints_as_floats", no_change,
     [](tiny_gguf & g) {
         const float v[2] = {28.0f, 56.0f};
         gguf_set_arr_data(g.meta, "clip.vision.image_grid_pinpoints", GGUF_TYPE_FLOAT32, v, 2);
     },
     "key clip.vision.image_grid_pinpoints is an array of f32, expected i32"},
    {"negative_pinpoint", no_change,
     [](tiny_gguf & g) {
         // The first value is valid and the second is not, so the message has to name index 1. A
         // zero is different: it ends the list and is accepted.
         const int32_t v[2] = {28, -56};
         gguf_set_arr_data(g.meta, "clip.vision.image_grid_pinpoints", GGUF_TYPE_INT32, v, 2);
     },
     "grid pinpoint 1 is -56, expected a positive size"},
    {"merge_type_of_32_characters", no_change,
     [](tiny_gguf & g) { gguf_set_val_str(g.meta, "clip.vision.mm_patch_merge_type", std::string(32, 's').c_str()); },
     "patch merge type of 32 characters, at most 31 are allowed"},
    {"text_encoder", no_change, [](tiny_gguf & g) { gguf_set_val_bool(g.meta, "clip.has_text_encoder", true); },
     "only a vision encoder with a LLaVA projector is supported (text encoder 1, vision encoder 1, LLaVA projector 1)"},
    {"no_projector_flag", no_change, [](tiny_gguf & g) { gguf_remove_key(g.meta, "clip.has_llava_projector"); },
     "only a vision encoder with a LLaVA projector is supported (text encoder 0, vision encoder 1, LLaVA projector 0)"},
    // sizes
    {"patch_size_zero", no_change, [](tiny_gguf & g) { set_u32(g, "clip.vision.patch_size", 0); },
     "image size 28 and patch size 0 leave no patch"},
    {"image_smaller_than_patch", no_change, [](tiny_gguf & g) { set_u32(g, "clip.vision.image_size", 10); },
     "image size 10 and patch size 14 leave no patch"},
    {"head_count_zero", no_change, [](tiny_gguf & g) { set_u32(g, "clip.vision.attention.head_count", 0); },
     "embedding length 16, head count 0 and feed-forward length 32 must be positive"},
    {"width_not_a_multiple_of_heads", no_change, [](tiny_gguf & g) { set_u32(g, "clip.vision.attention.head_count", 3); },
     "embedding length 16 is not a multiple of the head count 3"},
    {"image_size_past_int32", no_change, [](tiny_gguf & g) { set_u32(g, "clip.vision.image_size", 0x80000000u); },
     "key clip.vision.image_size is 2147483648, more than 2147483647"},
    {"image_size_too_large", no_change, [](tiny_gguf & g) { set_u32(g, "clip.vision.image_size", 10000); },
     "image size 10000 is too large"},
    {"block_count_past_the_tensors", no_change, [](tiny_gguf & g) { set_u32(g, "clip.vision.block_count", 1000000); },
     "block count 1000000 needs 16000000 tensors, the file has 57"},
    {"ldp_without_24_grid", [](tiny_projector_config & c) { c = ldp(c); }, [](tiny_gguf & g) {
         // The tensors are already built for the 24 x 24 grid when the sizes change. The expected
         // message is still the one about the grid, 28 / 14 = 2 in each direction, and not one
         // about a tensor's shape.
         set_u32(g, "clip.vision.image_size", 28);
         set_u32(g, "clip.vision.patch_size", 14);
     },
     "the ldp projector needs a 24 x 24 patch grid, image size 28 and patch size 14 give 2 x 2"},
    // shapes and types
    {"projector_input_width", no_change, [](tiny_gguf & g) { reshape(g, "mm.0.weight", {12, 24}); },
     "tensor mm.0.weight is [12, 24] of f32, expected [16, 24] of a type with a dot product"},
    {"too_few_positions", no_change, [](tiny_gguf & g) { reshape(g, "v.position_embd.weight", {16, 4}); },
     "tensor v.position_embd.weight is [16, 4] of f32, expected [16, 5]"},
    {"feed_forward_width", no_change, [](tiny_gguf & g) { reshape(g, "v.blk.1.ffn_down.weight", {16, 30}); },
     "tensor v.blk.1.ffn_down.weight is [16, 30] of f32, expected [16, 32]"},
    {"bias_of_two_rows", no_change, [](tiny_gguf & g) { reshape(g, "v.blk.0.attn_q.bias", {16, 2}); },
     "tensor v.blk.0.attn_q.bias is [16, 2] of f32, expected [16]"},
    {"norm_weight_in_f16", no_change, [](tiny_gguf & g) { g.find("v.blk.0.ln1.weight")->type = GGML_TYPE_F16; },
     "tensor v.blk.0.ln1.weight is [16] of f16, expected [16] of f32"},
    {"patch_kernel_of_four_channels", no_change, [](tiny_gguf & g) { reshape(g, "v.patch_embd.weight", {14, 14, 4, 16}); },
     "tensor v.patch_embd.weight is [14, 14, 4, 16] of f16, expected [14, 14, 3, 16]"},
    {"depthwise_kernel_5x5", [](tiny_projector_config & c) { c = ldp(c); },
     [](tiny_gguf & g) { reshape(g, "mm.model.mb_block.1.block.0.0.weight", {5, 5, 1, 24}); },
     "tensor mm.model.mb_block.1.block.0.0.weight is [5, 5, 1, 24] of f16, expected [3, 3, 1, 24]"},
    {"pointwise_kernel_as_4d", [](tiny_projector_config & c) { c = ldp(c); },
     [](tiny_gguf & g) { reshape(g, "mm.model.mb_block.2.block.2.0.weight", {1, 1, 24, 24}); },
     "tensor mm.model.mb_block.2.block.2.0.weight is [1, 1, 24, 24] of f32, expected [24, 24]"},
    {"ldp_gate_back_to_other_width", [](tiny_projector_config & c) { c = ldp(c); },
     [](tiny_gguf & g) {
         // Weight and bias change together and agree with each other at 20. What is wrong is that
         // the gate no longer returns to the 24 channels it is applied to.
         reshape(g, "mm.model.mb_block.1.block.1.fc2.weight", {6, 20});
         reshape(g, "mm.model.mb_block.1.block.1.fc2.bias", {20});
     },
     "tensor mm.model.mb_block.1.block.1.fc2.weight is [6, 20] of f32, expected [6, 24]"},
    // missing tensors
    {"mlp_without_pair_2", no_change, [](tiny_gguf & g) { g.remove("mm.2.bias"); },
     "get_tensor: unable to find tensor mm.2.bias"},
    {"mlp_norm_without_pair_4", [](tiny_projector_config & c) { c.kind = tiny_projector_kind::mlp_norm; },
     [](tiny_gguf & g) { g.remove("mm.4.weight"); }, "get_tensor: unable to find tensor mm.4.weight"},
    {"block_tensor_missing", no_change, [](tiny_gguf & g) { g.remove("v.blk.2.ffn_up.bias"); },
     "get_tensor: unable to find tensor v.blk.2.ffn_up.bias"},
    {"patch_kernel_missing", no_change, [](tiny_gguf & g) { g.remove("v.patch_embd.weight"); },
     "clip_model_load: failed to load vision model tensors"},
    {"ldpv2_without_peg", [](tiny_projector_config & c) {
         // The helper sets the kind to ldp, so the kind has to be set again after the call; the
         // other way round the change would be lost.
         c = ldp(c);
         c.kind = tiny_projector_kind::ldpv2;
     },
     [](tiny_gguf & g) { g.remove("mm.model.peg.0.bias"); }, "get_tensor: unable to find tensor mm.model.peg.0.bias"},
};

class LoadRefuses : public testing::TestWithParam<RefuseCase> {};

TEST_P(LoadRefuses, WithAMessage) {
    const RefuseCase & c = GetParam();
    tiny_gguf          g;
    std::string        log;
    // A loader that stopped the process would take the remaining tests down with it, so returning
    // null is itself part of what is tested. Verbosity 1 is used for the whole table.
    EXPECT_EQ(load_edited(g, c.config, c.edit, 1, &log), nullptr);
    // A null context alone would also come from a different fault. The message ties the refusal to
    // the one the case introduced.
    EXPECT_NE(log.find(c.message), std::string::npos) << "log:\n" << log;
}

// The case names become test names, so they have to be unique and limited to letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Files, LoadRefuses, testing::ValuesIn(kRefuseCases),
                         [](const testing::TestParamInfo<RefuseCase> & info) { return std::string(info.param.name); });

// The reader does not look at the data section: tensors past the end of a cut file are refused
// before anything is allocated or read for them.
TEST(LoadRefusesData, ShortFile) {
    tiny_gguf g;
    tiny_projector(g, tiny_projector_config{});
    const std::string path = g.write();
    // Opened at its end, the stream reports the file's size as its position.
    std::ifstream     in(path, std::ios::binary | std::ios::ate);
    const auto        size = static_cast<off_t>(in.tellg());
    // The last tensor, mm.2.bias, takes 128 bytes, so cutting 100 leaves 28 of them. The header
    // and the other tensors stay whole, and the message has to name this one.
    ASSERT_EQ(truncate(path.c_str(), size - 100), 0);
    std::string log;
    EXPECT_EQ(load_clip(path, 0, &log), nullptr);
    // The offset is left out of the expected text, so a change in the layout before this tensor
    // does not break the test.
    EXPECT_NE(log.find("tensor mm.2.bias (128 bytes at"), std::string::npos) << log;
    EXPECT_NE(log.find("lies past the end of the file"), std::string::npos) << log;
}

// The file's name of a tensor is longer than a tensor record holds. The name is lengthened in place
// by a multiple of the data alignment, so every offset after it stays valid.
TEST(LoadRefusesData, TensorNameLongerThanARecordHolds) {
    tiny_gguf g;
    tiny_projector(g, tiny_projector_config{});
    const std::string path = g.write();
    // The added 128 characters are four times the alignment of 32. The name grows from 9 to 137
    // characters.
    rename_written_tensor(path, "mm.2.bias", "mm.2.bias" + std::string(128, 'x'));
    std::string log;
    EXPECT_EQ(load_clip(path, 3, &log), nullptr); // the highest verbosity lists tensors by name
    // The message shows the first 127 characters, 9 of the old name and 118 of the added ones, and
    // then three dots.
    EXPECT_NE(log.find("tensor name 'mm.2.bias" + std::string(118, 'x') + "...' has 137 characters, more than the 127"),
              std::string::npos) << log;
}

// Two names that differ only past what a record holds would be cut to one name, so one lookup
// would find the other tensor's record and data.
TEST(LoadRefusesData, TensorNamesAlikeInWhatARecordHolds) {
    tiny_gguf g;
    tiny_projector(g, tiny_projector_config{});
    g.add("t.1", {4});
    g.add("t.2", {4});
    const std::string path   = g.write();
    // Both names become 2 + 128 + 1 = 131 characters long and differ in the last one alone, so
    // their first 127 are identical. Each grows by 128 characters, which again keeps the
    // alignment.
    const std::string common = "t." + std::string(128, 'x');
    rename_written_tensor(path, "t.1", common + "1");
    rename_written_tensor(path, "t.2", common + "2");
    std::string log;
    EXPECT_EQ(load_clip(path, 0, &log), nullptr);
    EXPECT_NE(log.find("tensor name '" + common.substr(0, 127) + "...' has 131 characters"), std::string::npos) << log;
}

// Names are compared up to their first zero byte: one that holds a zero byte after another
// tensor's name would bind that tensor twice.
TEST(LoadRefusesData, TensorNameEqualToAnotherUpToAZeroByte) {
    tiny_gguf g;
    tiny_projector(g, tiny_projector_config{});
    // The length 32 equals that of the real mm.2.bias, so a check of shapes could not tell the two
    // apart. The name has 11 characters, as many as its replacement, and nothing in the file
    // moves.
    g.add("mm.2.bias_x", {32});
    const std::string path = g.write();
    // The explicit length 11 is needed, because a string built from the bare literal would end at
    // the zero byte after 9 characters.
    rename_written_tensor(path, "mm.2.bias_x", std::string("mm.2.bias\0x", 11));
    std::string log;
    EXPECT_EQ(load_clip(path, 0, &log), nullptr);
    EXPECT_NE(log.find("duplicated tensor name mm.2.bias"), std::string::npos) << log;
}

TEST(LoadRefusesData, BytesThatAreNoContainer) {
    // mkstemp writes the chosen name over the six X, so this has to be a writable array and not a
    // pointer to a literal.
    char path[] = "/tmp/qlfn-not-gguf-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The text starts with the four letters that mark a GGUF file, so a look at those alone does
    // not reject it; what follows them has to.
    const char junk[] = "GGUF but not really a container at all";
    ASSERT_EQ(write(fd, junk, sizeof(junk)), ssize_t(sizeof(junk)));
    close(fd);
    std::string log;
    EXPECT_EQ(load_clip(path, 1, &log), nullptr);
    // The file is removed before the last check, so it is gone even if that check fails. The array
    // still holds the name the message is compared with.
    unlink(path);
    EXPECT_NE(log.find(std::string("failed to load CLIP model from ") + path), std::string::npos) << log;
}

}  // namespace
