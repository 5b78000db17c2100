// clip_model_load: the log at each verbosity (exact texts), what the loader decides from the keys
// and tensors it finds (projector kind, pinpoints, defaults, optional parts, value texts), and the
// release of a loaded context.
#include "clip_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <sstream>

namespace {

// The log without the lines of other components (the CUDA backend reports its missing device).
std::vector<std::string> clip_lines(const std::string & log) {
    // Empty lines stay in the result, because the exact list further down expects two of them. A
    // newline at the very end of the log adds no extra entry, since getline then finds nothing
    // left to read.
    std::vector<std::string> lines;
    std::istringstream       in(log);
    for (std::string line; std::getline(in, line);) {
        // With start position 0, rfind can match at the beginning of the line alone, so this is a
        // prefix test. A line that holds ggml_ further inside is kept.
        if (line.rfind("ggml_", 0) != 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

// The whole line has to be equal, padding and trailing spaces included. A text that is just a part
// of some line counts as missing.
bool has_line(const std::string & log, const std::string & line) {
    const auto lines = clip_lines(log);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// One block, no class embedding, no pre-normalisation: 22 tensors, 20 keys.
tiny_projector_config small_config() {
    // The 22 tensors are the patch kernel, the position embedding, 16 tensors of the one block,
    // and a weight and a bias each for mm.0 and mm.2. The pinpoints make the twentieth key, as the
    // default fixture has 19 keys and no pinpoints. The log tests rely on both counts, so a change
    // here needs new numbers there.
    tiny_projector_config c;
    c.n_layer    = 1;
    c.class_embd = false;
    c.pre_ln     = false;
    c.n_embd     = 8;
    c.n_ff       = 8;
    c.n_mid      = 8;
    c.n_out      = 8;
    c.pinpoints  = {28, 56, 56, 28};
    return c;
}

// Order, number and text of the lines all count here, so one added, moved or reworded log line in
// the loader fails this test. The compute memory line has to come last, because it is taken off
// the end before the rest is compared as one list.
TEST(ClipLoadLog, EveryLineAtVerbosityTwo) {
    tiny_gguf g;
    tiny_projector(g, small_config());
    const std::string path = g.write();
    std::string       log;
    clip_ptr          ctx = load_clip(path, 2, &log);
    ASSERT_NE(ctx, nullptr) << log;
    auto lines = clip_lines(log);
    // The compute buffer's size is the allocator's business; its line is checked by its prefix.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("clip_model_load: compute allocated memory: ", 0), 0u) << lines.back();
    lines.pop_back();

    // The numbers depend on each other. The type lines add up to the tensor count, 21 + 1 = 22,
    // the single f16 tensor being the patch kernel. The tensor data ends at byte 11936 + 32 =
    // 11968, which prints as 0.01 MB. The pinpoint line ends in a space because one follows each
    // value.
    const std::vector<std::string> want = {
        "clip_model_load: model name:   tiny projector",
        "clip_model_load: description:  a tiny vision encoder for tests",
        "clip_model_load: GGUF version: 3",
        "clip_model_load: alignment:    32",
        "clip_model_load: n_tensors:    22",
        "clip_model_load: n_kv:         20",
        "clip_model_load: ftype:        f32",
        "",
        "clip_model_load: loaded meta data with 20 key-value pairs and 22 tensors from " + path,
        "clip_model_load: Dumping metadata keys/values. Note: KV overrides do not apply in this output.",
        "clip_model_load: - kv   0:                       general.architecture str              = clip",
        "clip_model_load: - kv   1:                               general.name str              = tiny projector",
        "clip_model_load: - kv   2:                        general.description str              = a tiny vision encoder for tests",
        "clip_model_load: - kv   3:                          general.file_type u32              = 0",
        "clip_model_load: - kv   4:                      clip.has_text_encoder bool             = false",
        "clip_model_load: - kv   5:                    clip.has_vision_encoder bool             = true",
        "clip_model_load: - kv   6:                   clip.has_llava_projector bool             = true",
        "clip_model_load: - kv   7:                        clip.projector_type str              = mlp",
        "clip_model_load: - kv   8:                              clip.use_gelu bool             = false",
        "clip_model_load: - kv   9:                     clip.vision.image_size u32              = 28",
        "clip_model_load: - kv  10:                     clip.vision.patch_size u32              = 14",
        "clip_model_load: - kv  11:               clip.vision.embedding_length u32              = 8",
        "clip_model_load: - kv  12:            clip.vision.feed_forward_length u32              = 8",
        "clip_model_load: - kv  13:                 clip.vision.projection_dim u32              = 8",
        "clip_model_load: - kv  14:           clip.vision.attention.head_count u32              = 2",
        "clip_model_load: - kv  15:   clip.vision.attention.layer_norm_epsilon f32              = 0.000010",
        "clip_model_load: - kv  16:                    clip.vision.block_count u32              = 1",
        "clip_model_load: - kv  17:                     clip.vision.image_mean arr[f32,3]       = [0.481455, 0.457828, 0.408211]",
        "clip_model_load: - kv  18:                      clip.vision.image_std arr[f32,3]       = [0.268630, 0.261303, 0.275777]",
        "clip_model_load: - kv  19:           clip.vision.image_grid_pinpoints arr[i32,4]       = [28, 56, 56, 28]",
        "clip_model_load: - type  f32:   21 tensors",
        "clip_model_load: - type  f16:    1 tensors",
        "clip_model_load: CLIP using CPU backend",
        "clip_model_load: text_encoder:   0",
        "clip_model_load: vision_encoder: 1",
        "clip_model_load: llava_projector:  1",
        "clip_model_load: model size:     0.01 MB",
        "clip_model_load: metadata size:  0.01 MB",
        "clip_model_load: params backend buffer size =   0.01 MB (22 tensors)",
        "",
        "clip_model_load: vision model hparams",
        "image_size         28",
        "patch_size         14",
        "v_hidden_size      8",
        "v_n_intermediate   8",
        "v_projection_dim   8",
        "v_n_head           2",
        "v_n_layer          1",
        "v_eps              0.000010",
        "v_image_mean       0.481455 0.457828 0.408211",
        "v_image_std        0.268630 0.261303 0.275777",
        "v_image_grid_pinpoints: 28 56 56 28 ",
        "v_mm_patch_merge_type: flat",
    };
    EXPECT_EQ(lines, want);
}

TEST(ClipLoadLog, VerbosityZeroKeepsTheDumpAndDropsTheRest) {
    tiny_gguf   g;
    std::string log;
    ASSERT_NE(load_projector(g, small_config(), 0, &log), nullptr) << log;
    const auto lines = clip_lines(log);
    // The next check reads lines[0], which would be out of range in an empty list, so the test has
    // to stop here when the log is too short.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("clip_model_load: loaded meta data with 20 key-value pairs and 22 tensors", 0), 0u);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string & l) { return l.find("- kv") != l.npos; }), 20);
    // These texts are chosen so that the key dump cannot match them. The dump prints
    // clip.vision.image_size with one space before its type, while the parameter list pads
    // image_size with more, so the two spaces at the end of the last text tell them apart. In the
    // same way the colon keeps the dumped key clip.has_text_encoder from matching.
    for (const char * absent : {"model name:", "text_encoder:", "vision model hparams", "tensor[", "image_size  "}) {
        EXPECT_FALSE(std::any_of(lines.begin(), lines.end(), [&](const std::string & l) { return l.find(absent) != l.npos; }))
            << absent;
    }
    EXPECT_TRUE(has_line(log, "clip_model_load: params backend buffer size =   0.01 MB (22 tensors)"));
}

TEST(ClipLoadLog, VerbosityThreeAddsOneLinePerTensor) {
    tiny_gguf   g;
    std::string log;
    ASSERT_NE(load_projector(g, small_config(), 3, &log), nullptr) << log;
    // The size follows from shape and type: 14 x 14 x 3 x 8 is 4704 values, and at 2 bytes each in
    // f16 they take 9408 bytes.
    EXPECT_TRUE(has_line(log, "clip_model_load: tensor[0]: n_dims = 4, name = v.patch_embd.weight, tensor_size=9408, "
                              "offset=0, shape:[14, 14, 3, 8], type = f16"));
    // Numbering starts at 0, so tensor 21 is the last of the 22. Its 8 values of f32 take 32
    // bytes, and the dimensions it does not have print as 1.
    EXPECT_TRUE(has_line(log, "clip_model_load: tensor[21]: n_dims = 1, name = mm.2.bias, tensor_size=32, offset=11936, "
                              "shape:[8, 1, 1, 1], type = f32"));
    const auto lines = clip_lines(log);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string & l) { return l.find(": tensor[") != l.npos; }),
              22);
}

// ---- what the loader decides, and the value texts of the dump ----

struct LoadCase {
    // Becomes the last part of the test's name, so it has to be unique in the table and may hold
    // just letters, digits and underscores.
    const char *                                  name;
    // Changes the settings from which the file's contents are built, such as sizes and projector
    // kind. The edit below works on the built contents instead, where keys and tensors can be
    // replaced, added or removed by name.
    std::function<void(tiny_projector_config &)>  config;
    std::function<void(tiny_gguf &)>              edit;
    // Has to be high enough for the lines a case waits for. The cases use 1 for the ftype line, 2
    // for the parameter list and 3 for the tensor list, while the key dump already appears at 0.
    int                                           verbosity;
    std::vector<std::string>                      lines; // each must appear exactly
    // A lambda with an empty body is not the same as null: it still demands that the load
    // succeeds.
    std::function<void(const clip_context *)>     check; // null: the load must fail
};

// The kv line of the key the edit appended last.
std::string kv_line(int index, const char * key, const char * type, const std::string & value) {
    // The key is padded on the left to 42 characters and the type on the right to 16, as in the
    // dump. The value has to be passed in its printed form, already escaped and shortened: a text
    // of 41 characters, for example, is expected as its first 37 plus three dots, 40 in all.
    // Anything past 511 characters would be cut off by snprintf.
    char buf[512];
    snprintf(buf, sizeof(buf), "clip_model_load: - kv %3d: %42s %-16s = %s", index, key, type, value.c_str());
    return buf;
}

void no_change(tiny_projector_config &) {}
// Calling an empty std::function throws, so a case without a change passes a function that does
// nothing instead of null.
void no_edit(tiny_gguf &) {}

void set_pinpoints(tiny_gguf & g, std::vector<int32_t> values) {
    // The last argument counts values, not bytes. The key is absent from the default fixture, so
    // this call appends it.
    gguf_set_arr_data(g.meta, "clip.vision.image_grid_pinpoints", GGUF_TYPE_INT32, values.data(), int(values.size()));
}

std::vector<int32_t> counting(int n) {
    std::vector<int32_t> v(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) {
        // Gives 28, 56, 84 and so on. The values are all different, so a lost or swapped one shows
        // up in a comparison, and none is zero, which would end a pinpoint list early.
        v[size_t(i)] = 28 * (i + 1);
    }
    return v;
}

// The default fixture has 19 keys: an added key is number 19.
const LoadCase kLoadCases[] = {
    {"unnamed_kind_with_mm3_normalises", [](tiny_projector_config & c) { c.kind = tiny_projector_kind::mlp_norm; }, no_edit,
     0, {}, [](const clip_context * ctx) { EXPECT_EQ(ctx->projector, PROJECTOR_MLP_NORM); }},
    {"mlp_kind_with_mm3_normalises", [](tiny_projector_config & c) { c.kind = tiny_projector_kind::mlp_norm; },
     [](tiny_gguf & g) { gguf_set_val_str(g.meta, "clip.projector_type", "mlp"); }, 0, {},
     [](const clip_context * ctx) { EXPECT_EQ(ctx->projector, PROJECTOR_MLP_NORM); }},
    {"ldp_kind_ignores_mm3",
     [](tiny_projector_config & c) {
         // The ldp projector needs a grid of 24 x 24 patches, and 48 / 2 = 24 gives it.
         c.kind = tiny_projector_kind::ldp;
         c.image_size = 48;
         c.patch_size = 2;
     },
     [](tiny_gguf & g) { g.add("mm.3.weight", {16, 16}); }, 0, {},
     [](const clip_context * ctx) {
         // The added mm.3.weight turns an mlp projector into the normalising kind, as the cases
         // above show, but must leave a projector that is named ldp as it is.
         EXPECT_EQ(ctx->projector, PROJECTOR_LDP);
         // This projector gives out a quarter of the patches: 24 x 24 = 576 go in and 576 / 4 =
         // 144 are reported.
         EXPECT_EQ(clip_n_patches(ctx), 144);
     }},
    {"unknown_kind_refused", no_change, [](tiny_gguf & g) { gguf_set_val_str(g.meta, "clip.projector_type", "resampler"); },
     0, {"clip_model_load: don't support projector with:  currently"}, nullptr},
    {"ten_pinpoints_then_zero", no_change, [](tiny_gguf & g) { set_pinpoints(g, counting(10)); }, 0, {},
     [](const clip_context * ctx) {
         EXPECT_EQ(std::vector<int32_t>(ctx->hparams.image_grid_pinpoints, ctx->hparams.image_grid_pinpoints + 10),
                   counting(10));
         // The stored list carries no count. A zero after the last value marks its end, here at
         // index 10 after the value 280.
         EXPECT_EQ(ctx->hparams.image_grid_pinpoints[10], 0);
     }},
    {"forty_pinpoints_keep_32", no_change, [](tiny_gguf & g) { set_pinpoints(g, counting(40)); }, 0, {},
     [](const clip_context * ctx) {
         // A list of 40 values does not make the load fail. The first 32, from 28 to 896, have to
         // arrive in order; the case does not look at what becomes of the other eight.
         EXPECT_EQ(std::vector<int32_t>(ctx->hparams.image_grid_pinpoints, ctx->hparams.image_grid_pinpoints + 32),
                   counting(32));
     }},
    {"third_pinpoint_zero_ends_list", no_change, [](tiny_gguf & g) { set_pinpoints(g, {28, 56, 0, 28, 56, 56}); }, 2,
     {"v_image_grid_pinpoints: 28 56 "},
     [](const clip_context * ctx) {
         // The file has 28 again at index 3, behind the zero at index 2. Finding 0 there shows
         // that copying stops at the first zero and does not merely skip it. The printed list ends
         // at the same place.
         EXPECT_EQ(ctx->hparams.image_grid_pinpoints[1], 56);
         EXPECT_EQ(ctx->hparams.image_grid_pinpoints[2], 0);
         EXPECT_EQ(ctx->hparams.image_grid_pinpoints[3], 0);
     }},
    {"defaults_of_optional_keys", no_change, no_edit, 0, {},
     [](const clip_context * ctx) {
         // Without its key the crop resolution comes out as 28, which is also the fixture's image
         // size.
         EXPECT_EQ(ctx->hparams.image_crop_resolution, 28);
         EXPECT_STREQ(clip_patch_merge_type(ctx), "flat");
         // The newline tensor is optional, so its absence shows as a null pointer and not as a
         // failed load. Callers have to check for it.
         EXPECT_EQ(clip_get_newline_tensor(ctx), nullptr);
     }},
    {"crop_merge_type_and_newline_read", no_change,
     [](tiny_gguf & g) {
         // 30 differs from the 28 that results without this key, so the check can tell a value
         // that was read from a default.
         gguf_set_val_u32(g.meta, "clip.vision.image_crop_resolution", 30);
         gguf_set_val_str(g.meta, "clip.vision.mm_patch_merge_type", "spatial_unpad");
         // The length 32 matches the projector's output width, which is also the length of
         // mm.2.bias in the default fixture.
         g.add("model.image_newline", {32});
     },
     0, {},
     [](const clip_context * ctx) {
         EXPECT_EQ(ctx->hparams.image_crop_resolution, 30);
         EXPECT_STREQ(clip_patch_merge_type(ctx), "spatial_unpad");
         ASSERT_NE(clip_get_newline_tensor(ctx), nullptr);
         EXPECT_STREQ(clip_get_newline_tensor(ctx)->name, "model.image_newline");
     }},
    {"verbosity_0_needs_no_description", no_change, [](tiny_gguf & g) { gguf_remove_key(g.meta, "general.description"); },
     0, {}, [](const clip_context * ctx) { EXPECT_NE(ctx, nullptr); }},
    {"verbosity_1_needs_description", no_change, [](tiny_gguf & g) { gguf_remove_key(g.meta, "general.description"); }, 1,
     {"key general.description not found in file", "Missing required key: general.description"}, nullptr},
    {"no_class_embedding", [](tiny_projector_config & c) { c.class_embd = false; }, no_edit, 0, {},
     [](const clip_context * ctx) { EXPECT_FALSE(ctx->has_class_embd); }},
    // The longest name a tensor record holds, and the empty name: each found by its own name.
    {"tensor_name_of_127_characters", no_change, [](tiny_gguf & g) { g.add(std::string(127, 'n'), {4}); }, 3, {},
     [](const clip_context * ctx) {
         // 127 characters and the closing zero byte make 128. Verbosity 3 also sends this name
         // through the tensor list of the log.
         const ggml_tensor * t = ggml_get_tensor(ctx->weights_ctx.get(), std::string(127, 'n').c_str());
         ASSERT_NE(t, nullptr);
         EXPECT_EQ(t->ne[0], 4);
     }},
    {"empty_tensor_name", no_change, [](tiny_gguf & g) { g.add("", {6}); }, 3, {},
     [](const clip_context * ctx) {
         const ggml_tensor * t = ggml_get_tensor(ctx->weights_ctx.get(), "");
         ASSERT_NE(t, nullptr);
         // The length 6 belongs to the tensor added here, so it proves that the lookup returned
         // that record and not the first one it came across.
         EXPECT_EQ(t->ne[0], 6);
         // The unnamed record must not disturb the others: a lookup of mm.2.bias still has to give
         // the very record that the context bound, hence the comparison of pointers.
         EXPECT_EQ(ggml_get_tensor(ctx->weights_ctx.get(), "mm.2.bias"), ctx->mm_2_b);
     }},
    {"lone_pre_ln_weight", no_change, [](tiny_gguf & g) { g.remove("v.pre_ln.bias"); }, 0, {},
     [](const clip_context * ctx) {
         // The normalisation counts as present when weight and bias are both there. With the bias
         // removed, the remaining weight is ignored and the load goes on without the step.
         EXPECT_FALSE(ctx->has_pre_ln);
         EXPECT_TRUE(ctx->has_class_embd);
         EXPECT_FALSE(ctx->has_post_ln);
         EXPECT_FALSE(ctx->has_patch_bias);
     }},
    {"value_of_40_characters_whole", no_change,
     [](tiny_gguf & g) { gguf_set_val_str(g.meta, "test.text", std::string(40, 'x').c_str()); }, 0,
     {kv_line(19, "test.text", "str", std::string(40, 'x'))}, [](const clip_context *) {}},
    {"value_of_41_characters_cut", no_change,
     [](tiny_gguf & g) { gguf_set_val_str(g.meta, "test.text", (std::string(37, 'x') + "yzw!").c_str()); }, 0,
     {kv_line(19, "test.text", "str", std::string(37, 'x') + "...")}, [](const clip_context *) {}},
    {"newline_escaped", no_change, [](tiny_gguf & g) { gguf_set_val_str(g.meta, "test.text", "a\nb"); }, 0,
     {kv_line(19, "test.text", "str", "a\\nb")}, [](const clip_context *) {}},
    {"string_array_escaped", no_change,
     [](tiny_gguf & g) {
         // The texts are a quote followed by x, and a backslash followed by y. In the dump each
         // element stands in quotes, and a quote or backslash inside it gets a backslash in front.
         const char * strs[] = {"\"x", "\\y"};
         gguf_set_arr_str(g.meta, "test.strs", strs, 2);
     },
     0, {kv_line(19, "test.strs", "arr[str,2]", "[\"\\\"x\", \"\\\\y\"]")}, [](const clip_context *) {}},
    {"u32_array", no_change,
     [](tiny_gguf & g) {
         const uint32_t v[] = {336, 672};
         gguf_set_arr_data(g.meta, "test.sizes", GGUF_TYPE_UINT32, v, 2);
     },
     0, {kv_line(19, "test.sizes", "arr[u32,2]", "[336, 672]")}, [](const clip_context *) {}},
    {"scalars", no_change,
     [](tiny_gguf & g) {
         // Keys are dumped in the order they are added, so these three take the numbers 19, 20 and
         // 21. Moving a call means changing the expected numbers too.
         gguf_set_val_f32(g.meta, "test.half", 0.5f);
         gguf_set_val_i64(g.meta, "test.neg", -42);
         gguf_set_val_bool(g.meta, "test.yes", true);
     },
     0, {kv_line(19, "test.half", "f32", "0.500000"), kv_line(20, "test.neg", "i64", "-42"), kv_line(21, "test.yes", "bool", "true")},
     [](const clip_context *) {}},
    {"other_scalar_types", no_change,
     [](tiny_gguf & g) {
         // Most values here would print differently if read with the wrong sign: 200 as i8 would
         // be -56, 60000 as i16 would be -5536, and the u64 value is above the largest i64.
         gguf_set_val_u8(g.meta, "test.u8", 200);
         gguf_set_val_i8(g.meta, "test.i8", -100);
         gguf_set_val_u16(g.meta, "test.u16", 60000);
         gguf_set_val_i16(g.meta, "test.i16", -30000);
         gguf_set_val_i32(g.meta, "test.i32", -2000000000);
         gguf_set_val_u64(g.meta, "test.u64", 18000000000000000000ull);
         gguf_set_val_f64(g.meta, "test.f64", -1.25);
         gguf_set_val_bool(g.meta, "test.no", false);
     },
     0,
     {kv_line(19, "test.u8", "u8", "200"), kv_line(20, "test.i8", "i8", "-100"), kv_line(21, "test.u16", "u16", "60000"),
      kv_line(22, "test.i16", "i16", "-30000"), kv_line(23, "test.i32", "i32", "-2000000000"),
      kv_line(24, "test.u64", "u64", "18000000000000000000"), kv_line(25, "test.f64", "f64", "-1.250000"),
      kv_line(26, "test.no", "bool", "false")},
     [](const clip_context *) {}},
    {"arrays_of_other_types", no_change,
     [](tiny_gguf & g) {
         // The extremes again expose a wrong element type: -1 read as u8 would print 255, and
         // 65535 read as i16 would print -1. Elements of a bool array are single bytes, here 1 and
         // 0.
         const int8_t   i8[]  = {-1, 2};
         const uint8_t  yes[] = {1, 0};
         const double   f64[] = {0.5, -2};
         const uint16_t u16[] = {65535, 6};
         gguf_set_arr_data(g.meta, "test.i8s", GGUF_TYPE_INT8, i8, 2);
         gguf_set_arr_data(g.meta, "test.bools", GGUF_TYPE_BOOL, yes, 2);
         gguf_set_arr_data(g.meta, "test.f64s", GGUF_TYPE_FLOAT64, f64, 2);
         gguf_set_arr_data(g.meta, "test.u16s", GGUF_TYPE_UINT16, u16, 2);
         // Inside an array a line break is escaped as well, so one key stays on one log line, and
         // an empty element still prints its pair of quotes.
         const char * strs[] = {"a\nb", ""};
         gguf_set_arr_str(g.meta, "test.lines", strs, 2);
     },
     0,
     {kv_line(19, "test.i8s", "arr[i8,2]", "[-1, 2]"), kv_line(20, "test.bools", "arr[bool,2]", "[true, false]"),
      kv_line(21, "test.f64s", "arr[f64,2]", "[0.500000, -2.000000]"), kv_line(22, "test.u16s", "arr[u16,2]", "[65535, 6]"),
      kv_line(23, "test.lines", "arr[str,2]", "[\"a\\nb\", \"\"]")},
     [](const clip_context *) {}},
    {"file_type_without_name", no_change, [](tiny_gguf & g) { gguf_set_val_u32(g.meta, "general.file_type", 100); }, 1,
     {"clip_model_load: ftype:        unknown (100)"}, [](const clip_context *) {}},
    {"file_type_of_a_retired_tensor_type", no_change, [](tiny_gguf & g) { gguf_set_val_u32(g.meta, "general.file_type", 4); },
     1, {"clip_model_load: ftype:        DEPRECATED"}, [](const clip_context *) {}},
};

// GoogleTest finds this function through the type's namespace and uses it for the parameter in its
// messages. Without it the raw bytes of the struct would be printed.
void PrintTo(const LoadCase & c, std::ostream * os) {
    *os << c.name;
}

class LoadDecides : public testing::TestWithParam<LoadCase> {};

TEST_P(LoadDecides, AsTheFileSays) {
    const LoadCase & c = GetParam();
    tiny_gguf        g;
    std::string      log;
    clip_ptr         ctx = load_edited(g, c.config, c.edit, c.verbosity, &log);
    // The log is checked before the result, so the cases that must fail are held to their lines
    // too. EXPECT lets the loop go on and report all the missing lines of a case at once.
    for (const std::string & line : c.lines) {
        EXPECT_TRUE(has_line(log, line)) << "missing line: " << line << "\nlog:\n" << log;
    }
    if (c.check == nullptr) {
        EXPECT_EQ(ctx, nullptr);
        return;
    }
    // The checks read through the pointer, so a failed load has to end the test here, with the log
    // as explanation.
    ASSERT_NE(ctx, nullptr) << log;
    c.check(ctx.get());
}

INSTANTIATE_TEST_SUITE_P(Files, LoadDecides, testing::ValuesIn(kLoadCases),
                         [](const testing::TestParamInfo<LoadCase> & info) { return std::string(info.param.name); });

TEST(ClipLoad, FreeOfNullDoesNothing) {
    clip_free(nullptr);
}

TEST(ClipLoad, MissingFileIsRefusedWithItsName) {
    std::string log;
    // The path must not exist on the machine that runs the test, and it has to appear unchanged in
    // the message.
    EXPECT_EQ(load_clip("/nonexistent/mmproj.gguf", 1, &log), nullptr);
    EXPECT_TRUE(has_line(log, "clip_model_load: failed to load CLIP model from /nonexistent/mmproj.gguf. Does this file exist?"))
        << log;
}

// A file of very many tensors besides the model's loads at once, each record made, checked and
// read in the file's order and the model's weights bound by name through an index: a search of
// every record for each name made this quadratic (150,000 more tensors: minutes).
TEST(ClipLoad, ManyMoreTensorsThanTheModelUsesLoad) {
    constexpr int64_t n_extra = 150000;
    tiny_gguf         g;
    tiny_projector(g, small_config());
    const std::string & path = g.write();
    // The extra tensors go into the file on disk, not into g, so this has to come after the write
    // and before the load.
    tiny_append_tensors(path, n_extra, "extra.");
    std::string log;
    clip_ptr    ctx = load_clip(path, 0, &log);
    ASSERT_NE(ctx, nullptr) << log;
    EXPECT_EQ(gguf_get_n_tensors(ctx->gguf_meta.get()), 22 + n_extra);

    // The bound weights hold the file's values, and the records keep the file's names and order.
    const ggml_tensor * w = ctx->mm_0_w;
    ASSERT_NE(w, nullptr);
    EXPECT_STREQ(w->name, "mm.0.weight");
    const float * values = static_cast<const float *>(w->data);
    // The fixture scales the values of a weight by one over the root of its row length, here 1 /
    // sqrt(8), about 0.354. ASSERT ends the test at the first wrong value instead of reporting
    // each one.
    for (int64_t i = 0; i < ggml_nelements(w); ++i) {
        ASSERT_FLOAT_EQ(values[i], 1.0f / std::sqrt(float(w->ne[0])) * tiny_value("mm.0.weight", i)) << i;
    }
    int64_t i = 0;
    // The records and the file's tensor list are walked in step, so one record out of place gives
    // a different name at its index.
    for (ggml_tensor * t = ggml_get_first_tensor(ctx->weights_ctx.get()); t != nullptr;
         t = ggml_get_next_tensor(ctx->weights_ctx.get(), t), ++i) {
        ASSERT_STREQ(t->name, gguf_get_tensor_name(ctx->gguf_meta.get(), int(i))) << i;
    }
    // The loop ends with the records, so this count is what shows that none was left out: 22 +
    // 150000 = 150022.
    EXPECT_EQ(i, 22 + n_extra);
}

}  // namespace
