// Helpers of the image-network tests (see network_helpers.h).
#include "network_helpers.h"

#include "../model/model_file_helpers.h"
#include "model/model-loader.h"
#include "util/log.h"

#include <memory>

#include "gguf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>

namespace network_test {

namespace {

// Gives the network tests reproducible weights and inputs, and the means to load, run and compare
// them. Numbers are computed from a tensor's name and element index, so the fixtures need to hold
// only layouts, input ranges and expected outputs. Weights travel from weight_value into a GGUF
// file and from there through ModelLoader into a module whose buffer must already be allocated.
// Inputs are built straight in a ggml context and passed to the network by predict. The remaining
// helpers capture the log around a load and measure the distance between outputs.
std::string fixture(const std::string & name) {
    return std::string(QLFN_IMAGEGEN_FIXTURES) + "/../../networks/fixtures/" + name;
}

// FNV-1a in 32 bits, where the multiplication wraps on purpose. Reading the text as unsigned char
// keeps bytes above 127 from being sign-extended before the XOR.
uint32_t fnv1a(const std::string & text) {
    uint32_t h = 2166136261u;
    for (unsigned char c : text) {
        h = (h ^ c) * 16777619u;
    }
    return h;
}

bool ends_with(const std::string & s, const char * suffix) {
    const size_t n = strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

} // namespace

const json & reference() {
    static const json ref = [] {
        std::ifstream in(fixture("network_reference.json"));
        return json::parse(in);
    }();
    return ref;
}

const std::vector<std::string> & tree(const std::string & key) {
    static const std::map<std::string, std::vector<std::string>> trees = [] {
        std::map<std::string, std::vector<std::string>> out;
        std::ifstream in(fixture("network_trees.txt"));
        std::string line, current;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') {
                continue;
            }
            if (line.compare(0, 5, "tree ") == 0) {
                // Takes the word between "tree " and the next space: in "tree 1x ..." the space is
                // at 7, so 2 characters are kept. Without a second space the rest of the line is
                // the key.
                current = line.substr(5, line.find(' ', 5) - 5);
                // Creates the entry at once, so a tree with no lines is still found. An unknown
                // key makes the final at() throw.
                out[current];
            } else {
                out[current].push_back(line);
            }
        }
        return out;
    }();
    return trees.at(key);
}

// Gives one of 2001 values from -1 to 1 in steps of 0.001, fixed by name and index. A remainder of
// 0 gives -1.0 and 1500 gives 0.5. The stored outputs depend on these numbers, so a change to any
// constant here makes them invalid.
double unit(const std::string & name, int64_t k) {
    uint32_t x = fnv1a(name) ^ (uint32_t) ((uint64_t) k * 2654435761u);
    x          = x * 1103515245u + 12345u;
    // The shift drops the low bits, which are the least random after a linear congruential step.
    // The cast to a signed type must come before the subtraction, or small remainders would wrap.
    return (double) ((int64_t) ((x >> 8) % 2001) - 1000) / 1000.0;
}

// The name checks come first because a bias is also one-dimensional and would otherwise be centred
// on 1 like a normalisation weight.
float weight_value(const std::string & name, const ggml_tensor * shape, int64_t k) {
    double a = 0, b;
    if (ends_with(name, "mix_factor")) {
        a = 0.7, b = 0.5;
    } else if (ends_with(name, "bias")) {
        b = 0.05;
    } else if (ggml_n_dims(shape) == 1) { // normalisation weights
        a = 1.0, b = 0.1;
    } else {
        // Fan-in is the product of all sizes but the last. A 3x3x4x64 kernel has 36, so its values
        // lie within sqrt(3/36), about 0.29. A uniform spread of that width has variance 1/fan_in,
        // which keeps activations from growing or vanishing with depth.
        int64_t fan_in = 1;
        for (int d = 0; d < ggml_n_dims(shape) - 1; ++d) {
            fan_in *= shape->ne[d];
        }
        b = std::sqrt(3.0 / (double) fan_in);
    }
    return (float) (a + b * unit(name, k));
}

void write_weights(const std::map<std::string, ggml_tensor *> & params, const std::string & path,
                   const weight_formula & value) {
    size_t bytes = 0;
    for (const auto & p : params) {
        // The context holds the tensor data as well as the records, and the extra 64 bytes for
        // each tensor leave room for alignment.
        bytes += ggml_nbytes(p.second) + ggml_tensor_overhead() + 64;
    }
    ggml_init_params ip   = {bytes, nullptr, false};
    ggml_context *   ctx  = ggml_init(ip);
    gguf_context *   gguf = gguf_init_empty();
    for (const auto & p : params) {
        ggml_tensor * t = ggml_new_tensor(ctx, p.second->type, ggml_n_dims(p.second), p.second->ne);
        // The name has to be set before gguf_add_tensor, which records it. The data is read only
        // when the file is written, so the context must live until then.
        ggml_set_name(t, p.first.c_str());
        for (int64_t k = 0; k < ggml_nelements(t); ++k) {
            ggml_set_f32_1d(t, (int) k, value(p.first, t, k));
        }
        gguf_add_tensor(gguf, t);
    }
    ASSERT_TRUE(gguf_write_to_file(gguf, path.c_str(), false));
    gguf_free(gguf);
    ggml_free(ctx);
}

void load_reference_weights(GGMLModule & module, const std::map<std::string, ggml_tensor *> & params) {
    ASSERT_TRUE(module.alloc_params_buffer());
    scratch_dir dir;
    write_weights(params, dir.file("w.gguf"));
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(dir.file("w.gguf")));
    std::map<std::string, ggml_tensor *> targets = params;
    ASSERT_TRUE(loader.load_tensors(targets, module.backend()));
}

ggml_tensor * input(ggml_context * ctx, const json & listed, const std::string & what) {
    const json &         in = listed.at(what);
    std::vector<int64_t> ne = in["shape"].get<std::vector<int64_t>>();
    // Fills missing dimensions with 1, so a shape of [77, 768] becomes 77x768x1x1.
    ne.resize(4, 1);
    ggml_tensor *  t  = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, ne[0], ne[1], ne[2], ne[3]);
    const double   lo = in["lo"], hi = in["hi"];
    const std::string name = "input." + what;
    for (int64_t k = 0; k < ggml_nelements(t); ++k) {
        // Rounds to single precision before scaling. The next line maps -1 to lo, 0 to the
        // midpoint and 1 to hi.
        const double u          = (float) unit(name, k);
        ((float *) t->data)[k] = (float) (lo + (hi - lo) * (u + 1.0) / 2.0);
    }
    return t;
}

// Reads the data pointer directly, so the tensor must be contiguous F32 in host memory.
std::vector<float> values(const ggml_tensor * t) {
    const float * d = (const float *) t->data;
    return std::vector<float>(d, d + ggml_nelements(t));
}

// Any key other than the three named ones selects SVD, including a misspelt one.
SDVersion version_of(const std::string & key) {
    return key == "1x" ? SD_VERSION_1X : key == "2x" ? SD_VERSION_2X : key == "xl" ? SD_VERSION_XL : SD_VERSION_SVD;
}

unet_layout unet_layout_from(const json & j) {
    unet_layout l;
    l.in_channels           = j["in"];
    l.out_channels          = j["out"];
    l.num_res_blocks        = j["res"];
    l.attention_resolutions = j["attn"].get<std::vector<int>>();
    l.channel_mult          = j["mult"].get<std::vector<int>>();
    l.transformer_depth     = j["depth"].get<std::vector<int>>();
    l.time_embed_dim        = j["ted"];
    l.num_heads             = j["heads"];
    l.num_head_channels     = j["head_ch"];
    l.context_dim           = j["ctx"];
    l.model_channels        = j["mc"];
    l.adm_in_channels       = j["adm"];
    return l;
}

vae_layout vae_layout_from(const json & j) {
    vae_layout l;
    l.embed_dim      = j["embed"];
    l.z_channels     = j["z"];
    l.in_channels    = j["in"];
    l.out_ch         = j["out"];
    l.ch             = j["ch"];
    l.ch_mult        = j["mult"].get<std::vector<int>>();
    l.num_res_blocks = j["res"];
    l.double_z       = j["double_z"];
    return l;
}

// Root of the summed squared error over the summed squared reference: {3, 5} against {3, 4} gives
// sqrt(1/25) = 0.2. An empty or all-zero reference gives infinity, so a tolerance check fails
// instead of dividing by zero.
double relative_rms(const std::vector<float> & got, const std::vector<float> & want) {
    EXPECT_EQ(got.size(), want.size());
    double diff = 0, norm = 0;
    for (size_t i = 0; i < got.size() && i < want.size(); ++i) {
        diff += ((double) got[i] - want[i]) * ((double) got[i] - want[i]);
        norm += (double) want[i] * want[i];
    }
    return norm > 0 ? std::sqrt(diff / norm) : INFINITY;
}

double relative_rms(const std::vector<float> & got, const json & want) {
    return relative_rms(got, want.get<std::vector<float>>());
}

host_ctx::host_ctx(size_t bytes) {
    ggml_init_params p = {bytes, nullptr, false};
    ctx                = ggml_init(p);
}

host_ctx::~host_ctx() {
    ggml_free(ctx);
}

captured_log::captured_log() {
    set_sd_log_level(1);
    testing::internal::CaptureStdout();
}

std::string captured_log::text() {
    done = true;
    std::string out = testing::internal::GetCapturedStdout();
    set_sd_log_level(0);
    return out;
}

// Ends the capture if text() was not called, because GoogleTest allows only one stdout capture at
// a time.
captured_log::~captured_log() {
    if (!done) {
        text();
    }
}

// Moves on by one character after a match, so overlapping matches count: "aa" occurs twice in
// "aaa".
size_t count_of(const std::string & text, const std::string & part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

void expect_load(const std::function<bool(const std::string &)> & load, const load_case & c) {
    captured_log log;
    EXPECT_EQ(load(c.path), c.ok) << c.path;
    const std::string text = log.text();
    for (const auto & line : c.lines) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
    for (const auto & line : c.absent) {
        EXPECT_EQ(text.find(line), std::string::npos) << line << "\n" << text;
    }
}

// The order matters to callers: index 0 is plain text and index 1 is the first half of the good
// file, which must already exist.
std::vector<std::string> damaged_files(const std::string & good) {
    const std::string text = good + ".txt", cut = good + ".cut";
    write_bytes(text, "not a model file\n");
    const std::string whole = read_bytes(good);
    write_bytes(cut, whole.substr(0, whole.size() / 2));
    return {text, cut};
}

// Returns the seam error first and the error of everything else second. Both vectors need at least
// W*H*C values.
std::pair<double, double> seam_and_core_rms(const std::vector<float> & a, const std::vector<float> & b, int64_t W,
                                            int64_t H, int64_t C, const std::function<bool(int64_t, int64_t)> & in_seam) {
    double  sum[2] = {0, 0};
    int64_t n[2]   = {0, 0};
    for (int64_t c = 0; c < C; ++c) {
        for (int64_t y = 0; y < H; ++y) {
            for (int64_t x = 0; x < W; ++x) {
                const size_t i = (size_t) ((c * H + y) * W + x);
                const double d = (double) a[i] - b[i];
                const int    s = in_seam(x, y) ? 0 : 1;
                sum[s] += d * d;
                n[s]++;
            }
        }
    }
    // A region without pixels yields 0, since its count is raised to 1 before the division.
    return {std::sqrt(sum[0] / std::max<int64_t>(n[0], 1)), std::sqrt(sum[1] / std::max<int64_t>(n[1], 1))};
}

denoiser_inputs::denoiser_inputs(ggml_context * ctx, const std::string & key) {
    const json & c      = reference()["unet_" + key];
    const json & listed = c["inputs"];
    x                   = input(ctx, listed, key + ".x");
    context             = input(ctx, listed, key + ".context");
    context             = ggml_reshape_3d(ctx, context, context->ne[0], context->ne[1], context->ne[2]);
    hint                = input(ctx, listed, key + ".hint");
    if (listed.contains(key + ".c_concat")) {
        c_concat = input(ctx, listed, key + ".c_concat");
    }
    if (listed.contains(key + ".y")) {
        y = input(ctx, listed, key + ".y");
        y = ggml_reshape_2d(ctx, y, y->ne[0], y->ne[1]);
    }
    const std::vector<float> steps = c["timesteps"].get<std::vector<float>>();
    t                              = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, (int64_t) steps.size());
    memcpy(t->data, steps.data(), ggml_nbytes(t));
    frames = c["frames"];
}

// Without c_concat this returns x itself, not a copy. Otherwise it joins the channels of both for
// each frame, so 4 and 4 channels give 8.
ggml_tensor * denoiser_inputs::control_latent(ggml_context * ctx) const {
    if (c_concat == nullptr) {
        return x;
    }
    const int64_t W = x->ne[0], H = x->ne[1], C = x->ne[2], N = x->ne[3], C2 = c_concat->ne[2];
    ggml_tensor * out = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, W, H, C + C2, N);
    const size_t  plane = (size_t) (W * H);
    for (int64_t n = 0; n < N; ++n) {
        float * o = (float *) out->data + n * plane * (C + C2);
        memcpy(o, (const float *) x->data + n * plane * C, plane * C * sizeof(float));
        memcpy(o + plane * C, c_concat->data, plane * C2 * sizeof(float)); // batch 1, the same for every frame
    }
    return out;
}

// An empty result means that compute failed, so callers should check for it before comparing
// values.
std::vector<float> predict(UNetModel & unet, ggml_context * ctx, const denoiser_inputs & in,
                           const std::vector<ggml_tensor *> & controls, float strength, int threads) {
    ggml_tensor * out = nullptr;
    if (!unet.compute(threads, in.x, in.t, in.context, in.c_concat, in.y, in.frames, controls, strength, &out, ctx)) {
        return {};
    }
    return values(out);
}

} // namespace network_test
