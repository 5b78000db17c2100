// LoRA: deltas added into F32 linear and F16 convolution weights against a naive double sum, the
// choice of scale over alpha, alpha over rank, the 2_2 -> 2_1 fallback, misshaped, mixed-type and
// empty pairs, block-type tensors that loading makes 1x1 kernels, and files matching thousands of
// weights.
#include "module/lora.h"
#include "util/log.h"

#include "../model/model_file_helpers.h"
#include "ggml-cpu.h"
#include "gguf.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// The files store raw values without any text form, so the vector's memory is copied as it stands,
// four bytes per float.
std::string f32_bytes(const std::vector<float> & v) {
    return std::string((const char *) v.data(), v.size() * 4);
}
// Each value is converted to half precision first, giving two bytes per value. Eighths and the
// small alphas used here survive this unchanged.
std::string f16_bytes(const std::vector<float> & v) {
    std::vector<ggml_fp16_t> h(v.size());
    ggml_fp32_to_fp16_row(v.data(), h.data(), (int64_t) v.size());
    return std::string((const char *) h.data(), h.size() * 2);
}
// Gives multiples of 1/8 from -0.5 to 0.5, repeating every 9 values; salt shifts the start so that
// tensors differ. With salt 1 the first values are -0.375, 0.25 and -0.25. Products of two such
// values are multiples of 1/64, so the sums are exact in float and the tests can compare with
// EXPECT_EQ instead of a tolerance.
std::vector<float> eighths(int n, int salt) {
    std::vector<float> v((size_t) n);
    for (int i = 0; i < n; ++i) {
        v[(size_t) i] = (float) ((i * 5 + salt) % 9 - 4) / 8.0f;
    }
    return v;
}

// A skipped pair: its weight keeps its values and the log names the pair.
void expect_skipped(const ggml_tensor * weight, const std::vector<float> & before, const std::string & log,
                    const std::string & lora_name) {
    // Exact equality is right here: a skipped weight must not be written at all, not even with a
    // zero delta that went through a conversion.
    for (int64_t i = 0; i < ggml_nelements(weight); ++i) {
        EXPECT_EQ(ggml_get_f32_1d(weight, i), before[(size_t) i]);
    }
    // The log uses the name with underscores and without the ".weight" ending, so callers pass
    // that form, not the key of the weights map.
    EXPECT_NE(log.find("lora factors of '" + lora_name + "' do not fit"), std::string::npos) << log;
}

// Model weights in host memory, by internal name.
struct weights {
    // Owns the memory of every tensor in map; the pointers there are valid only while this object
    // lives.
    ggml_context *                       ctx;
    std::map<std::string, ggml_tensor *> map;
    weights() {
        // Data is allocated with the tensors, so the tests can read and write values directly. The
        // size must also hold the 2000 small weights of the largest test, records included.
        ggml_init_params p = {1 << 20, nullptr, false};
        ctx                = ggml_init(p);
    }
    ~weights() { ggml_free(ctx); }
    // The sizes are innermost first, {in, out} or {k, k, cin, out}, and v needs at least as many
    // values as their product. Values are converted to the given type on the way in. Adding a name
    // again redirects the map entry to the new tensor.
    ggml_tensor * add(const std::string & name, ggml_type type, std::vector<int64_t> ne, const std::vector<float> & v) {
        ggml_tensor * t = ggml_new_tensor(ctx, type, (int) ne.size(), ne.data());
        for (int64_t i = 0; i < ggml_nelements(t); ++i) {
            ggml_set_f32_1d(t, i, v[(size_t) i]);
        }
        map[name] = t;
        return t;
    }
};

// W (out rows of in_flat values) + factor * up [out, rank] x down [rank, in_flat], in double.
std::vector<double> naive(const std::vector<float> & w, const std::vector<float> & up, const std::vector<float> & down,
                          int out, int rank, int in, double factor) {
    // Starting from the weight itself makes the result directly comparable with the tensor after
    // the run.
    std::vector<double> r(w.begin(), w.end());
    for (int o = 0; o < out; ++o) {
        for (int j = 0; j < in; ++j) {
            double s = 0;
            for (int k = 0; k < rank; ++k) {
                // Both factors are read row by row: up has one row of rank values per output, down
                // has one row of in values per rank. A convolution uses the same formula with cin
                // * k * k as in, since its kernel is flat in that order.
                s += (double) up[(size_t) (o * rank + k)] * down[(size_t) (k * in + j)];
            }
            r[(size_t) (o * in + j)] += factor * s;
        }
    }
    return r;
}

// Loads the file, applies it to the weights in place and returns what was logged. Loading is
// expected to succeed in every use, while expect_ok states the result wanted from apply. The
// checks are EXPECT ones because an ASSERT cannot return from a function with a value.
std::string run_lora(const std::string & file, weights & w, float multiplier, bool expect_ok = true) {
    ggml_backend_t backend = ggml_backend_cpu_init();
    // The messages about skipped and unused tensors are part of what the tests check, so logging
    // is raised before the capture and set back to 0 after it.
    set_sd_log_level(1);
    testing::internal::CaptureStdout();
    {
        // The inner scope destroys the model, and with it whatever it holds on the backend, before
        // ggml_backend_free below.
        LoraModel lora(backend, GGML_TYPE_F32, file);
        EXPECT_TRUE(lora.load_from_file());
        // Must be set before apply, which works it into the deltas.
        lora.multiplier = multiplier;
        EXPECT_EQ(lora.apply(w.map, 2), expect_ok);
    }
    const std::string log = testing::internal::GetCapturedStdout();
    set_sd_log_level(0);
    ggml_backend_free(backend);
    return log;
}

const char * linear_name = "model.diffusion_model.input_blocks.1.1.proj_in.weight";
const char * linear_lora = "lora_unet_down_blocks_0_attentions_0_proj_in";
// This weight sits at 2.2 while its file name leads to 2_1, so the pair reaches it only through
// the fallback between the two.
const char * conv_name   = "model.diffusion_model.output_blocks.2.2.conv.weight";
const char * conv_lora   = "lora_unet_up_blocks_0_upsamplers_0_conv"; // names output_blocks_2_1_conv

TEST(Lora, AddsTheScaledProductIntoF32AndF16Weights) {
    // in, out and rank describe the linear pair; the convolution shares out and rank and has cin
    // input channels with a k by k kernel.
    const int in = 6, out = 4, rank = 2, cin = 2, k = 3;
    const std::vector<float> w1 = eighths(in * out, 1), up1 = eighths(out * rank, 2), down1 = eighths(rank * in, 3);
    const std::vector<float> w2 = eighths(k * k * cin * out, 4), up2 = eighths(out * rank, 5),
                             down2 = eighths(rank * cin * k * k, 6);
    scratch_dir dir;
    write_bytes(dir.file("l.safetensors"),
                safetensors_of({
                    {std::string(linear_lora) + ".lora_up.weight", "F32", {out, rank}, f32_bytes(up1)},
                    {std::string(linear_lora) + ".lora_down.weight", "F32", {rank, in}, f32_bytes(down1)},
                    {std::string(linear_lora) + ".alpha", "F32", {}, f32_bytes({1.0f})},
                    {std::string(linear_lora) + ".scale", "F32", {}, f32_bytes({0.5f})}, // beats alpha
                    {std::string(conv_lora) + ".lora_up.weight", "F16", {out, rank, 1, 1}, f16_bytes(up2)},
                    {std::string(conv_lora) + ".lora_down.weight", "F16", {rank, cin, k, k}, f16_bytes(down2)},
                    {std::string(conv_lora) + ".alpha", "F16", {}, f16_bytes({8.0f})}, // 8 / rank 2 = 4
                    {"lora_unet_conv_in.alpha", "F32", {}, f32_bytes({1.0f})},         // no factors: unused
                }));
    weights       w;
    // File shapes are outermost first and ggml sizes innermost first, so a matrix written as {out,
    // in} in file order is {in, out} here.
    ggml_tensor * lin  = w.add(linear_name, GGML_TYPE_F32, {in, out}, w1);
    ggml_tensor * conv = w.add(conv_name, GGML_TYPE_F16, {k, k, cin, out}, w2);
    const std::string log = run_lora(dir.file("l.safetensors"), w, 1.5f);

    // The stored scale is used as it is, without dividing by the rank: 0.5 * 1.5 = 0.75. First
    // element: up row (-0.25, 0.375) times down column (-0.125, 0.25) is 0.125, and -0.375 + 0.75
    // * 0.125 = -0.28125.
    const std::vector<double> ref1 = naive(w1, up1, down1, out, rank, in, 0.5 * 1.5);
    // Without a scale the factor is alpha over rank times the multiplier, 8 / 2 * 1.5 = 6. Each
    // output row has 2 * 3 * 3 = 18 values.
    const std::vector<double> ref2 = naive(w2, up2, down2, out, rank, cin * k * k, 4.0 * 1.5);
    for (int64_t i = 0; i < ggml_nelements(lin); ++i) {
        EXPECT_EQ(ggml_get_f32_1d(lin, i), (float) ref1[(size_t) i]) << i;
    }
    for (int64_t i = 0; i < ggml_nelements(conv); ++i) {
        // The weight stays F16 after the addition, so the reference takes the same round trip
        // before it is compared.
        EXPECT_EQ(ggml_get_f32_1d(conv, i), ggml_fp16_to_fp32(ggml_fp32_to_fp16((float) ref2[(size_t) i]))) << i;
    }
    // An alpha alone changes no weight, but it is reported under its converted name, in which
    // conv_in has become input_blocks_0_0.
    EXPECT_NE(log.find("unused lora tensor lora.model_diffusion_model_input_blocks_0_0.alpha"), std::string::npos) << log;
    // Tensors consumed through the fallback count as used. The prefix covers up, down and alpha
    // together.
    EXPECT_EQ(log.find("unused lora tensor lora.model_diffusion_model_output_blocks_2_1_conv"), std::string::npos);
}

TEST(Lora, AlphaOverRankAndMisshapedPairs) {
    const int in = 4, out = 2, rank = 4;
    const std::vector<float> w1 = eighths(in * out, 1), up = eighths(out * rank, 2), down = eighths(rank * in, 3);
    scratch_dir dir;
    write_bytes(dir.file("l.safetensors"),
                safetensors_of({
                    {std::string(linear_lora) + ".lora_up.weight", "F32", {out, rank}, f32_bytes(up)},
                    {std::string(linear_lora) + ".lora_down.weight", "F32", {rank, in}, f32_bytes(down)},
                    {std::string(linear_lora) + ".alpha", "F32", {}, f32_bytes({8.0f})},
                    // up of rank 3 against down of rank 4: skipped with a message
                    {"lora_unet_conv_in.lora_up.weight", "F32", {out, 3}, f32_bytes(eighths(out * 3, 4))},
                    {"lora_unet_conv_in.lora_down.weight", "F32", {rank, in}, f32_bytes(down)},
                }));
    weights       w;
    ggml_tensor * lin  = w.add(linear_name, GGML_TYPE_F32, {in, out}, w1);
    // Its shape would suit the pair's 2 outputs and 4 inputs, so the disagreement between rank 3
    // and rank 4 is the only reason to skip it.
    ggml_tensor * skip = w.add("model.diffusion_model.input_blocks.0.0.weight", GGML_TYPE_F32, {in, out}, w1);
    // A misshaped pair does not fail the run: apply still returns true, and the good pair in the
    // same file is added.
    const std::string log = run_lora(dir.file("l.safetensors"), w, 0.25f);
    const std::vector<double> ref = naive(w1, up, down, out, rank, in, 2.0 * 0.25); // alpha 8 / rank 4
    // Both weights have the same shape and start from the same values, so one loop checks the
    // changed and the unchanged one.
    for (int64_t i = 0; i < ggml_nelements(lin); ++i) {
        EXPECT_EQ(ggml_get_f32_1d(lin, i), (float) ref[(size_t) i]);
        EXPECT_EQ(ggml_get_f32_1d(skip, i), w1[(size_t) i]);
    }
    EXPECT_NE(log.find("lora factors of 'model_diffusion_model_input_blocks_0_0' do not fit"), std::string::npos) << log;
}

TEST(Lora, RankOneFactorsApply) {
    // Factors of rank 1 end in a size of 1: [out, 1] and [1, in], and [1, cin, 3, 3] for a kernel.
    const int in = 4, out = 3, cin = 2, k = 3;
    const std::vector<float> w1 = eighths(in * out, 1), up1 = eighths(out, 2), down1 = eighths(in, 3);
    const std::vector<float> w2 = eighths(k * k * cin * out, 4), up2 = eighths(out, 5), down2 = eighths(k * k * cin, 6);
    scratch_dir dir;
    write_bytes(dir.file("l.safetensors"),
                safetensors_of({
                    {std::string(linear_lora) + ".lora_up.weight", "F32", {out, 1}, f32_bytes(up1)},
                    {std::string(linear_lora) + ".lora_down.weight", "F32", {1, in}, f32_bytes(down1)},
                    {std::string(linear_lora) + ".alpha", "F32", {}, f32_bytes({3.0f})}, // 3 / rank 1
                    {std::string(conv_lora) + ".lora_up.weight", "F32", {out, 1, 1, 1}, f32_bytes(up2)},
                    {std::string(conv_lora) + ".lora_down.weight", "F32", {1, cin, k, k}, f32_bytes(down2)},
                }));
    weights       w;
    ggml_tensor * lin  = w.add(linear_name, GGML_TYPE_F32, {in, out}, w1);
    ggml_tensor * conv = w.add(conv_name, GGML_TYPE_F32, {k, k, cin, out}, w2);
    // ggml does not count trailing sizes of 1 as dimensions: a down of [1, in] loads as {in, 1}
    // and looks like a vector, and the kernel's down looks three-dimensional. Code that told
    // matrices from kernels, or found the rank, by the dimension count would go wrong on these.
    run_lora(dir.file("l.safetensors"), w, 0.5f);
    const std::vector<double> ref1 = naive(w1, up1, down1, out, 1, in, 3.0 * 0.5);
    // The convolution has neither alpha nor scale, so its own factor is 1 and just the multiplier
    // 0.5 remains. The linear pair above has 3 / 1 * 0.5 = 1.5.
    const std::vector<double> ref2 = naive(w2, up2, down2, out, 1, k * k * cin, 0.5);
    for (int64_t i = 0; i < ggml_nelements(lin); ++i) {
        EXPECT_EQ(ggml_get_f32_1d(lin, i), (float) ref1[(size_t) i]) << i;
    }
    for (int64_t i = 0; i < ggml_nelements(conv); ++i) {
        EXPECT_EQ(ggml_get_f32_1d(conv, i), (float) ref2[(size_t) i]) << i;
    }
}

TEST(Lora, FactorsOfMixedTypesMultiplyInF32) {
    const int in = 6, out = 4, rank = 2;
    const std::vector<float> w1 = eighths(in * out, 1), up = eighths(out * rank, 2), down = eighths(rank * in, 3);
    // With no alpha, no scale and a multiplier of 1 the factor is 1. The values are exact in F16
    // too, so one reference serves both orders.
    const std::vector<double> ref = naive(w1, up, down, out, rank, in, 1.0);
    // Up and down take different places in the product, so each is tried as the half precision
    // one.
    for (const bool up_is_f16 : {false, true}) {
        SCOPED_TRACE(up_is_f16 ? "F16 up, F32 down" : "F32 up, F16 down");
        scratch_dir dir;
        write_bytes(dir.file("l.safetensors"),
                    safetensors_of({
                        {std::string(linear_lora) + ".lora_up.weight", up_is_f16 ? "F16" : "F32", {out, rank},
                         up_is_f16 ? f16_bytes(up) : f32_bytes(up)},
                        {std::string(linear_lora) + ".lora_down.weight", up_is_f16 ? "F32" : "F16", {rank, in},
                         up_is_f16 ? f32_bytes(down) : f16_bytes(down)},
                    }));
        // Built anew in each round, because run_lora changes the weights in place and a second
        // delta would add to the first.
        weights       w;
        ggml_tensor * lin = w.add(linear_name, GGML_TYPE_F32, {in, out}, w1);
        run_lora(dir.file("l.safetensors"), w, 1.0f);
        for (int64_t i = 0; i < ggml_nelements(lin); ++i) {
            EXPECT_EQ(ggml_get_f32_1d(lin, i), (float) ref[(size_t) i]) << i;
        }
    }
}

TEST(Lora, FactorsWithoutValuesAreSkipped) {
    const int in = 4, out = 2;
    const std::vector<float> w1 = eighths(in * out, 1);
    scratch_dir dir;
    // Shapes [2, 0] and [1, 0] hold no values; the alpha gives the file a buffer to load into.
    write_bytes(dir.file("l.safetensors"),
                safetensors_of({
                    {std::string(linear_lora) + ".lora_up.weight", "F32", {out, 0}, ""},
                    {std::string(linear_lora) + ".lora_down.weight", "F32", {1, 0}, ""},
                    {std::string(linear_lora) + ".alpha", "F32", {}, f32_bytes({1.0f})},
                }));
    weights       w;
    ggml_tensor * lin = w.add(linear_name, GGML_TYPE_F32, {in, out}, w1);
    // An empty pair is treated like a misshaped one: loading and apply both succeed, and the
    // message names it.
    const std::string log = run_lora(dir.file("l.safetensors"), w, 1.0f);
    expect_skipped(lin, w1, log, "model_diffusion_model_input_blocks_1_1_proj_in");
}

TEST(Lora, AlphaOrScaleWithoutValuesSkipsThePair) {
    const int in = 4, out = 2, rank = 2;
    const std::vector<float> w1 = eighths(in * out, 1), up = eighths(out * rank, 2), down = eighths(rank * in, 3);
    // The factors themselves fit, so the skip can come only from the empty tensor. Its shape {0}
    // is one dimension with no values, unlike the {} of a normal alpha, which is a scalar holding
    // one value.
    for (const char * suffix : {".alpha", ".scale"}) {
        SCOPED_TRACE(suffix);
        scratch_dir dir;
        write_bytes(dir.file("l.safetensors"),
                    safetensors_of({
                        {std::string(linear_lora) + ".lora_up.weight", "F32", {out, rank}, f32_bytes(up)},
                        {std::string(linear_lora) + ".lora_down.weight", "F32", {rank, in}, f32_bytes(down)},
                        {std::string(linear_lora) + suffix, "F32", {0}, ""},
                    }));
        weights       w;
        ggml_tensor * lin = w.add(linear_name, GGML_TYPE_F32, {in, out}, w1);
        const std::string log = run_lora(dir.file("l.safetensors"), w, 1.0f);
        expect_skipped(lin, w1, log, "model_diffusion_model_input_blocks_1_1_proj_in");
    }
}

TEST(Lora, TwoThousandPairsApplyInOneGraph) {
    // More pairs than the default compute context has records for (ten or so each).
    const int n = 2000;
    std::vector<st_tensor> tensors;
    for (int i = 0; i < n; ++i) {
        // Matches the model name "w.<i>.weight" below once the dots become underscores and the
        // ending is dropped.
        const std::string key = "lora_w_" + std::to_string(i);
        tensors.push_back({key + ".lora_up.weight", "F32", {2, 2}, f32_bytes({0.5f, 0.5f, 0.5f, 0.5f})});
        tensors.push_back({key + ".lora_down.weight", "F32", {2, 2}, f32_bytes({0.5f, 0.5f, 0.5f, 0.5f})});
    }
    scratch_dir dir;
    write_bytes(dir.file("l.safetensors"), safetensors_of(tensors));
    weights w;
    for (int i = 0; i < n; ++i) {
        // All weights and factors are constant, so each element of each weight should end at the
        // same value.
        w.add("w." + std::to_string(i) + ".weight", GGML_TYPE_F32, {2, 2}, {1, 1, 1, 1});
    }
    run_lora(dir.file("l.safetensors"), w, 1.0f);
    // The first, middle and last pair stand for the rest; pairs lost at either end of a graph that
    // ran out of room would show here.
    for (int i : {0, n / 2, n - 1}) {
        const ggml_tensor * t = w.map["w." + std::to_string(i) + ".weight"];
        for (int64_t k = 0; k < 4; ++k) {
            EXPECT_EQ(ggml_get_f32_1d(t, k), 1.5f) << i; // 1 + 0.5 * 0.5 + 0.5 * 0.5
        }
    }
}

// A GGUF file of F32 tensors of the given values, and one Q4_0 tensor of the given name.
using named_shape = std::pair<std::string, std::vector<int64_t>>;
// Shapes are given in ggml order, {in, rank}, the reverse of the safetensors lists above.
// values[i] belongs to f32[i] and must hold as many floats as its shape, since the copy length is
// taken from the tensor.
void write_gguf_with_q4_0(const std::string & path, const std::vector<named_shape> & f32,
                          const std::vector<std::vector<float>> & values,
                          const std::string &                     q4_0_name) {
    ggml_context * ctx  = ggml_init({1 << 20, nullptr, false});
    gguf_context * gguf = gguf_init_empty();
    for (size_t i = 0; i < f32.size(); ++i) {
        const std::vector<int64_t> & ne = f32[i].second;
        ggml_tensor * t = ggml_new_tensor(ctx, GGML_TYPE_F32, (int) ne.size(), ne.data());
        memcpy(t->data, values[i].data(), ggml_nbytes(t));
        // The name has to be set before gguf_add_tensor, which records the tensor under the name
        // it has at that moment.
        ggml_set_name(t, f32[i].first.c_str());
        gguf_add_tensor(gguf, t);
    }
    // Q4_0 packs 32 values per block, so the row length must be a multiple of 32; 64 gives two
    // blocks per row and 128 values in all.
    ggml_tensor *            q = ggml_new_tensor_2d(ctx, GGML_TYPE_Q4_0, 64, 2);
    const std::vector<float> v = eighths(128, 7);
    ggml_quantize_chunk(GGML_TYPE_Q4_0, v.data(), q->data, 0, 2, 64, nullptr);
    ggml_set_name(q, q4_0_name.c_str());
    gguf_add_tensor(gguf, q);
    // The false asks for the tensor data as well as the metadata. The data is still read from ctx
    // at this point, so ctx is freed only after the write.
    EXPECT_TRUE(gguf_write_to_file(gguf, path.c_str(), false));
    gguf_free(gguf);
    ggml_free(ctx);
}

// Tensors of a file that loading makes 1x1 kernels, in a block type: rows of one value.
struct kernel_case {
    const char * label;
    // A full model tensor name, not that of an up or down factor, so the tensor belongs to no
    // pair.
    const char * name;
};
TEST_ROW_NAME(kernel_case, label)

class LoraBlockTypeKernel : public testing::TestWithParam<kernel_case> {};

TEST_P(LoraBlockTypeKernel, LoadsBesideThePairs) {
    const int                in = 4, out = 2, rank = 2;
    const std::vector<float> w1 = eighths(in * out, 1);
    const std::vector<float> up = eighths(out * rank, 2), down = eighths(rank * in, 3);
    scratch_dir dir;
    // The pair and the block-type tensor share one file, so a failure to load the latter would
    // take the pair down with it.
    write_gguf_with_q4_0(dir.file("l.gguf"),
                         {{std::string(linear_lora) + ".lora_up.weight", {rank, out}},
                          {std::string(linear_lora) + ".lora_down.weight", {in, rank}}},
                         {up, down}, GetParam().name);
    weights       w;
    ggml_tensor * lin = w.add(linear_name, GGML_TYPE_F32, {in, out}, w1);
    // A 1x1 kernel has rows of one value, which cannot be stored in blocks of 32, so the tensor
    // cannot keep its Q4_0 type once reshaped. Loading must still succeed.
    const std::string log = run_lora(dir.file("l.gguf"), w, 1.0f);
    const std::vector<double> ref = naive(w1, up, down, out, rank, in, 1.0);
    for (int64_t i = 0; i < ggml_nelements(lin); ++i) {
        EXPECT_EQ(ggml_get_f32_1d(lin, i), (float) ref[(size_t) i]) << i;
    }
    // The tensor keeps its own name in the message, without the "lora." prefix that converted file
    // names get.
    const std::string unused = std::string("unused lora tensor ") + GetParam().name;
    EXPECT_NE(log.find(unused), std::string::npos) << log;
}

// The first name is also that of the weight being changed: a plain tensor of that name must
// neither replace the weight nor keep the pair from applying.
const kernel_case kernel_cases[] = {
    {"unet_projection", "model.diffusion_model.input_blocks.1.1.proj_in.weight"},
    {"vae_attention", "first_stage_model.decoder.mid.attn_1.q.weight"},
};
INSTANTIATE_TEST_SUITE_P(Names, LoraBlockTypeKernel, testing::ValuesIn(kernel_cases),
                         test_names::param_name);

TEST(Lora, UnreadableFileLoadsNothing) {
    scratch_dir dir;
    write_bytes(dir.file("bad"), "not a model");
    ggml_backend_t backend = ggml_backend_cpu_init();
    {
        // Constructing the model on an unreadable file is allowed; the failure shows as the false
        // result of load_from_file. As in run_lora, the model goes before its backend.
        LoraModel lora(backend, GGML_TYPE_F32, dir.file("bad"));
        EXPECT_FALSE(lora.load_from_file());
    }
    ggml_backend_free(backend);
}

} // namespace

