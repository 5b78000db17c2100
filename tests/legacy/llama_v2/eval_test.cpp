// The llama_v2 engine end to end: tiny models of each version and weight type loaded through
// llama_v2_init_from_file and evaluated against a double-precision forward pass written here, the
// cache continued over calls, the outputs kept, the load messages and progress, and the refusals.
#include "abs-diff.h"
#include "failing-requests.h"
#include "ggml_v2-cuda.h"
#include "ggml_v2-impl.h" // the quantiser of the layout in force
#include "llama-v2-impl.h"
#include "test-names.h"
#include "test-sanitizers.h"
#include "v2-model-file.h"
#include "v2-tiny-model.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>

using namespace v2_test;

namespace {

// ---------------------------------------------------------------------------------------------
// The forward pass in double

using vec = std::vector<double>;

const weight & find(const std::vector<weight> & ws, const std::string & name) {
    for (const weight & w : ws) {
        if (w.name == name) {
            return w;
        }
    }
    throw std::runtime_error(name);
}

// y[o] = sum_i W[o][i] x[i], W stored {in, out} with rows of `in`.
vec matvec(const weight & w, const vec & x) {
    const size_t in = w.ne[0], out = w.ne[1];
    vec y(out, 0.0);
    for (size_t o = 0; o < out; ++o) {
        for (size_t i = 0; i < in; ++i) {
            y[o] += double(w.values[o * in + i]) * x[i];
        }
    }
    return y;
}

vec rms_norm(const vec & x, const weight & g) {
    double ss = 0;
    for (double v : x) {
        ss += v * v;
    }
    const double scale = 1.0 / std::sqrt(ss / x.size() + 1e-6);
    vec y(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        y[i] = x[i] * scale * g.values[i];
    }
    return y;
}

// Adjacent pairs of each head rotated by pos * 10000^(-2i/d).
void rope(vec & x, int pos, uint32_t n_head, uint32_t d) {
    for (uint32_t h = 0; h < n_head; ++h) {
        for (uint32_t i = 0; i < d; i += 2) {
            const double theta = pos * std::pow(10000.0, -double(i) / d);
            const double a = x[h * d + i], b = x[h * d + i + 1];
            x[h * d + i] = a * std::cos(theta) - b * std::sin(theta);
            x[h * d + i + 1] = a * std::sin(theta) + b * std::cos(theta);
        }
    }
}

// Logits of every position (position-major) and the final normed hidden state of each position.
struct reference {
    std::vector<vec> logits, hidden;
};

reference forward(const shape & s, const std::vector<weight> & ws, const std::vector<int> & tokens) {
    const uint32_t e = s.n_embd, d = s.head();
    const weight & emb = find(ws, "tok_embeddings.weight");
    std::vector<vec> xs;
    for (int t : tokens) {
        xs.emplace_back(emb.values.begin() + size_t(t) * e, emb.values.begin() + size_t(t + 1) * e);
    }
    for (uint32_t il = 0; il < s.n_layer; ++il) {
        const std::string p = "layers." + std::to_string(il);
        std::vector<vec> q, k, v;
        for (size_t t = 0; t < xs.size(); ++t) {
            const vec h = rms_norm(xs[t], find(ws, p + ".attention_norm.weight"));
            q.push_back(matvec(find(ws, p + ".attention.wq.weight"), h));
            k.push_back(matvec(find(ws, p + ".attention.wk.weight"), h));
            v.push_back(matvec(find(ws, p + ".attention.wv.weight"), h));
            rope(q.back(), int(t), s.n_head, d);
            rope(k.back(), int(t), s.n_head, d);
        }
        for (size_t t = 0; t < xs.size(); ++t) {
            vec att(e, 0.0);
            for (uint32_t h = 0; h < s.n_head; ++h) {
                vec score(t + 1);
                double mx = -1e300;
                for (size_t j = 0; j <= t; ++j) {
                    double dot = 0;
                    for (uint32_t c = 0; c < d; ++c) {
                        dot += q[t][h * d + c] * k[j][h * d + c];
                    }
                    score[j] = dot / std::sqrt(double(d));
                    mx = std::max(mx, score[j]);
                }
                double sum = 0;
                for (double & sc : score) {
                    sc = std::exp(sc - mx);
                    sum += sc;
                }
                for (size_t j = 0; j <= t; ++j) {
                    for (uint32_t c = 0; c < d; ++c) {
                        att[h * d + c] += score[j] / sum * v[j][h * d + c];
                    }
                }
            }
            const vec o = matvec(find(ws, p + ".attention.wo.weight"), att);
            for (uint32_t i = 0; i < e; ++i) {
                xs[t][i] += o[i];
            }
            const vec h = rms_norm(xs[t], find(ws, p + ".ffn_norm.weight"));
            vec a = matvec(find(ws, p + ".feed_forward.w1.weight"), h);
            const vec b = matvec(find(ws, p + ".feed_forward.w3.weight"), h);
            for (size_t i = 0; i < a.size(); ++i) {
                a[i] = a[i] / (1.0 + std::exp(-a[i])) * b[i];
            }
            const vec y = matvec(find(ws, p + ".feed_forward.w2.weight"), a);
            for (uint32_t i = 0; i < e; ++i) {
                xs[t][i] += y[i];
            }
        }
    }
    reference r;
    for (const vec & x : xs) {
        r.hidden.push_back(rms_norm(x, find(ws, "norm.weight")));
        r.logits.push_back(matvec(find(ws, "output.weight"), r.hidden.back()));
    }
    return r;
}

// ---------------------------------------------------------------------------------------------

struct context_deleter {
    void operator()(llama_v2_context * c) const { llama_v2_free(c); }
};
using context_ptr = std::unique_ptr<llama_v2_context, context_deleter>;

llama_v2_context_params quiet_params(int n_ctx = 16) {
    llama_v2_context_params p = llama_v2_context_default_params();
    p.n_ctx = n_ctx;
    p.seed = 1;
    p.progress_callback = [](float, void *) {};
    return p;
}

context_ptr load(const std::string & path, llama_v2_context_params p, std::string * err = nullptr,
                 std::string * out = nullptr) {
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    context_ptr ctx(llama_v2_init_from_file(path.c_str(), p));
    const std::string o = testing::internal::GetCapturedStdout();
    const std::string e = testing::internal::GetCapturedStderr();
    if (err) {
        *err = e;
    }
    if (out) {
        *out = o;
    }
    return ctx;
}

// Scales with the logits' size: F32 weights only meet single-precision rounding (and the library's
// half-precision SiLU and exponential tables); F16 and block formats also round the activations
// their products take, so those rows get a looser bound.
struct eval_case {
    std::string name;
    uint32_t magic, version, matrix_type, ftype;
    bool unshuffled; // the block layout the file's quantised data uses
    bool use_mmap;
    double tolerance;
};
TEST_ROW_NAME(eval_case, name)

class Evaluation : public testing::TestWithParam<eval_case> {
protected:
    void TearDown() override { SetQuantsUnshuffled(false); }
};

TEST_P(Evaluation, MatchesTheDoublePrecisionForwardPass) {
    const eval_case & c = GetParam();
    SetQuantsUnshuffled(c.unshuffled);
    const shape s;
    const std::vector<weight> ws = make_weights(s, c.matrix_type, 7);
    const std::string path = temp_path("eval-" + c.name);
    write_file(path, model_file(s, ws, c.magic, c.version, c.ftype));

    llama_v2_context_params p = quiet_params();
    p.use_mmap = c.use_mmap;
    p.logits_all = true;
    p.embedding = true;
    context_ptr ctx = load(path, p);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(llama_v2_n_vocab(ctx.get()), int(s.n_vocab));
    EXPECT_EQ(llama_v2_n_embd(ctx.get()), int(s.n_embd));
    EXPECT_EQ(llama_v2_n_ctx(ctx.get()), 16);

    const std::vector<int> tokens = { 1, 5, 23, 0, 9 };
    const reference ref = forward(s, ws, tokens);

    // a prompt of four, then one more token continuing the cache
    ASSERT_EQ(llama_v2_eval(ctx.get(), tokens.data(), 4, 0, 2), 0);
    EXPECT_EQ(llama_v2_get_kv_cache_token_count(ctx.get()), 4);
    auto check_logits = [&](size_t from_pos, size_t n_pos) {
        const float * got = llama_v2_get_logits(ctx.get());
        for (size_t t = 0; t < n_pos; ++t) {
            double scale = 0;
            for (double x : ref.logits[from_pos + t]) {
                scale = std::max(scale, std::fabs(x));
            }
            for (uint32_t i = 0; i < s.n_vocab; ++i) {
                ASSERT_NEAR(got[t * s.n_vocab + i], ref.logits[from_pos + t][i], c.tolerance * (1 + scale))
                    << "position " << from_pos + t << " token " << i;
            }
        }
    };
    check_logits(0, 4);
    ASSERT_EQ(llama_v2_eval(ctx.get(), tokens.data() + 4, 1, 4, 1), 0);
    EXPECT_EQ(llama_v2_get_kv_cache_token_count(ctx.get()), 5);
    check_logits(4, 1);
    const float * emb = llama_v2_get_embeddings(ctx.get());
    for (uint32_t i = 0; i < s.n_embd; ++i) {
        EXPECT_NEAR(emb[i], ref.hidden[4][i], c.tolerance * 4) << i;
    }
    // rewinding to position 2 and evaluating the last three as one batch gives their logits again
    ASSERT_EQ(llama_v2_eval(ctx.get(), tokens.data() + 2, 3, 2, 3), 0);
    EXPECT_EQ(llama_v2_get_kv_cache_token_count(ctx.get()), 5);
    check_logits(2, 3);
    EXPECT_EQ(ctx->n_p_eval, 7);
    EXPECT_EQ(ctx->n_eval, 1);
    EXPECT_TRUE(ctx->has_evaluated_once);
    remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    LlamaV2Eval, Evaluation,
    testing::Values(
        eval_case{ "ggml_f32_read", LLAMA_V2_FILE_MAGIC_GGML, 0, GGML_V2_TYPE_F32, 0, false, true, 2e-3 },
        eval_case{ "ggmf_f16", LLAMA_V2_FILE_MAGIC_GGMF, 1, GGML_V2_TYPE_F16, 1, false, true, 1e-2 },
        eval_case{ "ggjt_v1_f32_mapped", LLAMA_V2_FILE_MAGIC_GGJT, 1, GGML_V2_TYPE_F32, 0, false, true, 2e-3 },
        eval_case{ "ggjt_v1_q4_0_legacy_layout", LLAMA_V2_FILE_MAGIC_GGJT, 1, GGML_V2_TYPE_Q4_0, 2, false, true, 3e-2 },
        eval_case{ "ggjt_v2_q4_0_newer_layout", LLAMA_V2_FILE_MAGIC_GGJT, 2, GGML_V2_TYPE_Q4_0, 2, true, false, 3e-2 },
        eval_case{ "ggjt_v2_q8_0_newer_layout", LLAMA_V2_FILE_MAGIC_GGJT, 2, GGML_V2_TYPE_Q8_0, 7, true, true, 3e-2 },
        eval_case{ "ggjt_v1_q4_2_legacy_layout", LLAMA_V2_FILE_MAGIC_GGJT, 1, GGML_V2_TYPE_Q4_2, 5, false, true, 3e-2 }),
    test_names::param_name);

TEST(LlamaV2Eval, BatchAndSingleStepsAgree) {
    const shape s;
    const std::vector<weight> ws = make_weights(s, GGML_V2_TYPE_F32, 3);
    const std::string path = temp_path("steps");
    write_file(path, model_file(s, ws, LLAMA_V2_FILE_MAGIC_GGJT, 1, 0));
    const std::vector<int> tokens = { 3, 1, 4, 1, 5, 9 };
    context_ptr a = load(path, quiet_params()), b = load(path, quiet_params());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(llama_v2_eval(a.get(), tokens.data(), 6, 0, 3), 0);
    for (int t = 0; t < 6; ++t) {
        ASSERT_EQ(llama_v2_eval(b.get(), tokens.data() + t, 1, t, 2), 0);
    }
    for (uint32_t i = 0; i < s.n_vocab; ++i) {
        EXPECT_NEAR(llama_v2_get_logits(a.get())[i], llama_v2_get_logits(b.get())[i], 1e-4) << i;
    }
    EXPECT_EQ(b->n_eval, 6);
    EXPECT_EQ(a->n_p_eval, 6);
    remove(path.c_str());
}

// Read (not mapped) weights lie in the model's arena, where each tensor's data is padded to 16
// bytes: with 25 tokens the embedding and output matrices take 25 blocks (500 or 600 bytes) and
// the arena must make room for their padding.
struct unaligned_case {
    std::string name;
    uint32_t magic, version, matrix_type, ftype;
    bool use_mmap;
};
TEST_ROW_NAME(unaligned_case, name)

class UnalignedTensors : public testing::TestWithParam<unaligned_case> {};

TEST_P(UnalignedTensors, ReadFilesLoadAndMatchTheForwardPass) {
    const unaligned_case & c = GetParam();
    shape s;
    s.n_vocab = 25;
    const std::vector<weight> ws = make_weights(s, c.matrix_type, 11);
    const std::string path = temp_path("unaligned-" + c.name);
    write_file(path, model_file(s, ws, c.magic, c.version, c.ftype));
    llama_v2_context_params p = quiet_params();
    p.use_mmap = c.use_mmap;
    std::string err;
    context_ptr ctx = load(path, p, &err);
    ASSERT_NE(ctx, nullptr) << err;

    const std::vector<int> tokens = { 24, 3, 17 };
    const reference ref = forward(s, ws, tokens);
    ASSERT_EQ(llama_v2_eval(ctx.get(), tokens.data(), 3, 0, 2), 0);
    double scale = 0;
    for (double x : ref.logits[2]) {
        scale = std::max(scale, std::fabs(x));
    }
    for (uint32_t i = 0; i < s.n_vocab; ++i) {
        EXPECT_NEAR(llama_v2_get_logits(ctx.get())[i], ref.logits[2][i], 3e-2 * (1 + scale)) << i;
    }
    remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    LlamaV2Context, UnalignedTensors,
    testing::Values(unaligned_case{ "ggml_q4_0", LLAMA_V2_FILE_MAGIC_GGML, 0, GGML_V2_TYPE_Q4_0, 2, true },
                    unaligned_case{ "ggmf_q4_1", LLAMA_V2_FILE_MAGIC_GGMF, 1, GGML_V2_TYPE_Q4_1, 3, true },
                    unaligned_case{ "ggjt_v1_q4_0_without_mmap", LLAMA_V2_FILE_MAGIC_GGJT, 1, GGML_V2_TYPE_Q4_0, 2,
                                    false },
                    unaligned_case{ "ggjt_v1_q4_1_mapped", LLAMA_V2_FILE_MAGIC_GGJT, 1, GGML_V2_TYPE_Q4_1, 3, true }),
    test_names::param_name);

TEST(LlamaV2Context, LoadMessagesAndSizeClass) {
    const shape s; // two layers: no size class has them
    const std::string path = temp_path("messages");
    write_file(path, model_file(s, make_weights(s, GGML_V2_TYPE_F32, 1), LLAMA_V2_FILE_MAGIC_GGJT, 1, 2));
    std::string err, out;
    context_ptr ctx = load(path, quiet_params(), &err, &out);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->model.type, MODEL_UNKNOWN);
    EXPECT_NE(out.find("\nWARNING: NON-STANDARD LLAMA FILE DETECTED. DEFAULT TO 7B SIZE.\n"), std::string::npos);
    EXPECT_NE(err.find("llama_v2_model_load_internal: model size = UNKNOWN\n"), std::string::npos);
    EXPECT_NE(err.find("llama_v2_model_load_internal: format     = ggjt v1 (pre #1405)\n"), std::string::npos);
    EXPECT_NE(err.find("llama_v2_model_load_internal: ftype      = 2 (mostly Q4_0)\n"), std::string::npos);
    EXPECT_NE(err.find("llama_v2_model_load_internal: n_ff       = 96\n"), std::string::npos);
    EXPECT_NE(err.find("llama_v2_model_load_internal: n_parts    = 1\n"), std::string::npos);
    EXPECT_NE(err.find("llama_v2_init_from_file: kv self size  =    0.00 MB\n"), std::string::npos) << err;
    // ftype 2 in a ggjt v1 file: both notices
    EXPECT_NE(out.find("\nLegacy LLAMA GGJT v1 compatability changes triggered.\n"), std::string::npos);
    EXPECT_NE(out.find("\nLegacy LLAMA GGJT v2 compatability changes triggered.\n"), std::string::npos);
    EXPECT_EQ(ctx->buf_compute.size, 800u << 20);
    EXPECT_EQ(ctx->buf_scratch[0].size, 512u << 20);
    EXPECT_EQ(llama_v2_internal_get_tensor_map(ctx.get()).size(), 3 + 9 * s.n_layer);
    EXPECT_STREQ(ctx->model.kv_self.k->name, "cache_k");
    EXPECT_STREQ(ctx->model.kv_self.v->name, "cache_v");
    remove(path.c_str());
}

// The weights' arena of a read model, the cache and the work areas are page-locked memory of the v2
// GPU layer when it gives some, ordinary memory otherwise (and always with pinning turned off).
TEST(LlamaV2Context, BuffersArePinnedWhenTheGpuLayerGivesMemory) {
    const shape s;
    const std::string path = temp_path("pinned");
    const std::vector<weight> ws = make_weights(s, GGML_V2_TYPE_F32, 1);
    write_file(path, model_file(s, ws, LLAMA_V2_FILE_MAGIC_GGJT, 1, 0));
    testing::internal::CaptureStderr();
    void * probe = ggml_v2_cuda_host_malloc(1);
    testing::internal::GetCapturedStderr();
    const bool pinnable = probe != nullptr;
    if (probe != nullptr) {
        ggml_v2_cuda_host_free(probe);
    }
    for (bool pinning_off : { false, true }) {
        if (pinning_off) {
            setenv("GGML_V2_CUDA_NO_PINNED", "1", 1);
        }
        llama_v2_context_params p = quiet_params();
        p.use_mmap = false;
        context_ptr ctx = load(path, p);
        unsetenv("GGML_V2_CUDA_NO_PINNED");
        ASSERT_NE(ctx, nullptr);
        const bool expected = pinnable && !pinning_off;
        const llama_v2_pinned_buffer * bufs[] = { &ctx->model.buf, &ctx->model.kv_self.buf,
                                                  &ctx->buf_compute, &ctx->buf_scratch[0],
                                                  &ctx->buf_scratch[1] };
        for (const llama_v2_pinned_buffer * b : bufs) {
            EXPECT_NE(b->addr, nullptr);
            EXPECT_EQ(b->is_cuda, expected) << "pinning off: " << pinning_off;
        }
        EXPECT_EQ(ctx->buf_compute.size, 800u << 20);
        const int ids[2] = { 1, 2 };
        EXPECT_EQ(llama_v2_eval(ctx.get(), ids, 2, 0, 1), 0);
    }
    remove(path.c_str());
}

TEST(LlamaV2Context, ProgressIsReportedOnlyWhenRead) {
    const shape s;
    const std::string path = temp_path("progress");
    write_file(path, model_file(s, make_weights(s, GGML_V2_TYPE_F32, 1), LLAMA_V2_FILE_MAGIC_GGJT, 1, 0));
    for (bool use_mmap : { true, false }) {
        std::vector<float> seen;
        llama_v2_context_params p = quiet_params();
        p.use_mmap = use_mmap;
        p.progress_callback = [](float f, void * ud) { ((std::vector<float> *) ud)->push_back(f); };
        p.progress_callback_user_data = &seen;
        ASSERT_NE(load(path, p), nullptr);
        if (use_mmap) {
            EXPECT_TRUE(seen.empty());
        } else {
            ASSERT_EQ(seen.size(), 3 + 9 * s.n_layer + 1);
            EXPECT_EQ(seen.front(), 0.0f);
            EXPECT_EQ(seen.back(), 1.0f);
        }
    }
    // the default: one dot per percent, a line break with each dot once at 100
    llama_v2_context_params p = llama_v2_context_default_params();
    p.use_mmap = false;
    p.n_ctx = 8;
    std::string err;
    ASSERT_NE(load(path, p, &err), nullptr);
    // the reports before the last are at most one tensor (about 11 %) apart
    EXPECT_NE(err.find(std::string(80, '.')), std::string::npos) << err;
    EXPECT_NE(err.find(".\n"), std::string::npos);
    unsigned counter = 98;
    testing::internal::CaptureStderr();
    llama_v2_default_progress_callback(1.0f, &counter);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), ".\n.\n");
    EXPECT_EQ(counter, 100u);
    remove(path.c_str());
}

TEST(LlamaV2Context, FailuresGiveNullWithTheReason) {
    const std::string missing = temp_path("no-such-model");
    std::string err;
    EXPECT_EQ(load(missing, quiet_params(), &err), nullptr);
    EXPECT_EQ(err, "error loading model: failed to open " + missing +
                       ": No such file or directory\nllama_v2_init_from_file: failed to load model\n");

    shape s;
    std::vector<weight> ws = make_weights(s, GGML_V2_TYPE_F32, 1);
    ws.pop_back(); // no w3 in the last layer
    const std::string path = temp_path("short-model");
    write_file(path, model_file(s, ws, LLAMA_V2_FILE_MAGIC_GGJT, 1, 0));
    EXPECT_EQ(load(path, quiet_params(), &err), nullptr);
    EXPECT_NE(err.find("error loading model: llama: tensor 'layers.1.feed_forward.w3.weight' is missing from model\n"),
              std::string::npos);

    // a header whose heads do not split the embedding
    s.n_head = 5;
    write_file(path, model_file(s, make_weights(shape{}, GGML_V2_TYPE_F32, 1), LLAMA_V2_FILE_MAGIC_GGJT, 1, 0));
    EXPECT_EQ(load(path, quiet_params(), &err), nullptr);
    EXPECT_NE(err.find("error loading model: llama: n_embd 32 does not split into 5 heads\n"), std::string::npos);
    remove(path.c_str());
}

// A context length whose buffers the host cannot hold gives null, like a cache that cannot be made:
// 2^30 positions of two layers need a 256 GiB cache; of a model without layers a small cache but
// 96 GiB of logits when every position keeps them.
TEST(LlamaV2Context, BuffersTooLargeToAllocateAreAFailedCreation) {
    SKIP_UNDER_ADDRESS_SANITIZER("an operator new that throws when no memory is left");
    struct size_case {
        uint32_t n_layer;
        bool logits_all;
        const char * message;
    };
    const size_case cases[] = {
        { 2, false, "kv_cache_init: failed to allocate memory for kv cache\n"
                    "llama_v2_init_from_file: kv_cache_init() failed for self-attention cache\n" },
        { 0, true, "llama_v2_init_from_file: failed to allocate the context's buffers: " },
    };
    const std::string path = temp_path("huge-context");
    for (const size_case & c : cases) {
        shape s;
        s.n_layer = c.n_layer;
        write_file(path, model_file(s, make_weights(s, GGML_V2_TYPE_F32, 1), LLAMA_V2_FILE_MAGIC_GGJT, 1, 0));
        llama_v2_context_params p = quiet_params(1 << 30);
        p.logits_all = c.logits_all;
        std::string err;
        EXPECT_EQ(load(path, p, &err), nullptr) << c.n_layer;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
    remove(path.c_str());
}

// Headers and weights the graph cannot evaluate are refused at load, naming the value, instead of
// loading and stopping the process at the first evaluation.
struct unusable_case {
    std::string name;
    uint32_t n_embd, n_head;
    std::string norm;   // a norm weight given in `norm_type` (none when empty)
    uint32_t norm_type;
    std::string message;
    int header_word = -1; // a hyper-parameter (0 n_vocab .. 5 n_rot) written as `header_value` instead
    uint32_t header_value = 0;
    uint32_t n_mult = 32; // of the header and the weights' shapes
    uint32_t n_layer = 2;
};
TEST_ROW_NAME(unusable_case, name)

class UnusableModels : public testing::TestWithParam<unusable_case> {};

TEST_P(UnusableModels, AreRefusedAtLoad) {
    const unusable_case & c = GetParam();
    shape s;
    s.n_embd = c.n_embd;
    s.n_head = c.n_head;
    s.n_mult = c.n_mult;
    s.n_layer = c.n_layer;
    std::vector<weight> ws = make_weights(s, GGML_V2_TYPE_F32, 1);
    std::mt19937 rng(2);
    for (weight & w : ws) {
        if (w.name == c.norm) {
            w = make_weight(w.name, w.ne, c.norm_type, rng, 1.0f);
        }
    }
    const std::string path = temp_path("unusable-" + c.name);
    bytes file = model_file(s, ws, LLAMA_V2_FILE_MAGIC_GGJT, 1, 0);
    if (c.header_word >= 0) {
        memcpy(file.data() + 8 + 4 * c.header_word, &c.header_value, 4); // after the magic and version
    }
    write_file(path, file);
    std::string err;
    context_ptr ctx = load(path, quiet_params(), &err);
    remove(path.c_str());
    ASSERT_EQ(ctx, nullptr);
    EXPECT_NE(err.find("error loading model: " + c.message + "\n"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(
    LlamaV2Context, UnusableModels,
    testing::Values(unusable_case{ "embd_0", 0, 4, "", 0, "llama: n_embd must not be 0" },
                    unusable_case{ "odd_head_size", 12, 4, "", 0, "llama: head size 3 is odd" },
                    unusable_case{ "rot_short_of_the_head", 32, 4, "", 0, "llama: n_rot 4 differs from the head size 8", 5,
                                   4 },
                    unusable_case{ "mult_0", 32, 4, "", 0, "llama: n_mult must not be 0", 2, 0 },
                    // 85 + n_mult - 1 wraps to 83, which rounds down to 0
                    unusable_case{ "feed_forward_width_wraps_to_0", 32, 4, "", 0,
                                   "llama: n_mult 4294967295 rounds the feed-forward width to 0", -1, 0, UINT32_MAX },
                    unusable_case{ "output_norm_f16", 32, 4, "norm.weight", GGML_V2_TYPE_F16,
                                   "llama: tensor 'norm.weight' must be f32, not f16" },
                    unusable_case{ "attention_norm_q8_0", 32, 4, "layers.1.attention_norm.weight", GGML_V2_TYPE_Q8_0,
                                   "llama: tensor 'layers.1.attention_norm.weight' must be f32, not q8_0" },
                    unusable_case{ "ffn_norm_f16", 32, 4, "layers.0.ffn_norm.weight", GGML_V2_TYPE_F16,
                                   "llama: tensor 'layers.0.ffn_norm.weight' must be f32, not f16" },
                    // one layer more than the most that evaluate (below)
                    unusable_case{ "layers_past_the_graph", 32, 4, "", 0,
                                   "llama: 105 layers need a graph of 4100 nodes and 1476 leafs, more than the 4096 it "
                                   "holds",
                                   -1, 0, 32, 105 }),
    test_names::param_name);

// Q4_2 and Q4_3 blocks exist only in the legacy layout: a file that holds them but is loaded under
// the newer one (a "ggjt" v2 file) is refused at load, naming the tensor, instead of stopping the
// process in the first product or row gather. The same file evaluates under the legacy layout.
struct layout_case {
    std::string name;
    uint32_t type;
    std::string tensor; // the one weight of `type` (every matrix when empty)
};
TEST_ROW_NAME(layout_case, name)

class WeightsWithoutRoutines : public testing::TestWithParam<layout_case> {
protected:
    void TearDown() override { SetQuantsUnshuffled(false); }
};

TEST_P(WeightsWithoutRoutines, AreRefusedUnderTheNewerLayout) {
    const layout_case & c = GetParam();
    SetQuantsUnshuffled(false); // the weights are encoded in the layout that has their type
    const shape s;
    const uint32_t matrix_type = c.tensor.empty() ? c.type : uint32_t(GGML_V2_TYPE_F32);
    std::vector<weight> ws = make_weights(s, matrix_type, 3);
    std::mt19937 rng(4);
    for (weight & w : ws) {
        if (w.name == c.tensor) {
            w = make_weight(w.name, w.ne, c.type, rng, 0.3f);
        }
    }
    const std::string path = temp_path("layout-" + c.name);
    write_file(path, model_file(s, ws, LLAMA_V2_FILE_MAGIC_GGJT, 2, 5));
    const std::string first = c.tensor.empty() ? "tok_embeddings.weight" : c.tensor;

    SetQuantsUnshuffled(true);
    std::string err;
    EXPECT_EQ(load(path, quiet_params(), &err), nullptr);
    const std::string type = ggml_v2_type_name(ggml_v2_type(c.type));
    EXPECT_NE(err.find("error loading model: llama: tensor '" + first + "' of type " + type +
                       " cannot be computed in the newer block layout\n"),
              std::string::npos)
        << err;

    SetQuantsUnshuffled(false);
    context_ptr ctx = load(path, quiet_params(), &err);
    remove(path.c_str());
    ASSERT_NE(ctx, nullptr) << err;
    const int ids[3] = { 1, 7, 2 };
    EXPECT_EQ(llama_v2_eval(ctx.get(), ids, 3, 0, 2), 0);
}

INSTANTIATE_TEST_SUITE_P(
    LlamaV2Context, WeightsWithoutRoutines,
    testing::Values(layout_case{ "q4_2_matrices", GGML_V2_TYPE_Q4_2, "" },
                    layout_case{ "q4_3_matrices", GGML_V2_TYPE_Q4_3, "" },
                    layout_case{ "q4_2_output_only", GGML_V2_TYPE_Q4_2, "output.weight" },
                    layout_case{ "q4_3_down_projection_only", GGML_V2_TYPE_Q4_3,
                                 "layers.1.feed_forward.w2.weight" }),
    test_names::param_name);

// A product turns its activations into 32-value blocks for every weight type: 16-value Q4_2 rows of
// 48 values would lose their last 16 in every product, so such matrices are refused. The embedding
// table is only gathered and keeps its rows; that model matches the double-precision pass.
TEST(LlamaV2Context, QuantisedRowsShortOfAnActivationBlockAreRefused) {
    SetQuantsUnshuffled(false);
    shape s;
    s.n_embd = 48; // heads of 12
    for (bool matrices : { true, false }) {
        const uint32_t matrix_type = matrices ? GGML_V2_TYPE_Q4_2 : GGML_V2_TYPE_F32;
        std::vector<weight> ws = make_weights(s, matrix_type, 5);
        std::mt19937 rng(6);
        if (!matrices) {
            ws[0] = make_weight(ws[0].name, ws[0].ne, GGML_V2_TYPE_Q4_2, rng, 1.0f);
        }
        const std::string path = temp_path(matrices ? "short-rows" : "short-embedding-rows");
        write_file(path, model_file(s, ws, LLAMA_V2_FILE_MAGIC_GGJT, 1, 5));
        std::string err;
        context_ptr ctx = load(path, quiet_params(), &err);
        remove(path.c_str());
        if (matrices) {
            EXPECT_EQ(ctx, nullptr);
            EXPECT_NE(err.find("error loading model: llama: tensor 'output.weight' of type q4_2 "
                               "has rows of 48 values, no whole number of q8_0 blocks\n"),
                      std::string::npos)
                << err;
            continue;
        }
        ASSERT_NE(ctx, nullptr) << err;
        const std::vector<int> tokens = { 1, 6, 17 };
        ASSERT_EQ(llama_v2_eval(ctx.get(), tokens.data(), 3, 0, 2), 0);
        const reference ref = forward(s, ws, tokens);
        const vec & want = ref.logits.back();
        const float * got = llama_v2_get_logits(ctx.get());
        double scale = 0;
        for (double x : want) {
            scale = std::max(scale, std::fabs(x));
        }
        for (uint32_t i = 0; i < s.n_vocab; ++i) {
            EXPECT_NEAR(got[i], want[i], 2e-3 * (1 + scale)) << i;
        }
    }
}

// The most layers whose graph fits evaluate a batch of several ids (the larger graph) and one id.
TEST(LlamaV2Context, TheMostLayersTheGraphHoldsEvaluate) {
    shape s;
    s.n_layer = 104;
    const std::string path = temp_path("most-layers");
    write_file(path, model_file(s, make_weights(s, GGML_V2_TYPE_F32, 1), LLAMA_V2_FILE_MAGIC_GGJT, 1, 0));
    std::string err;
    context_ptr ctx = load(path, quiet_params(), &err);
    remove(path.c_str());
    ASSERT_NE(ctx, nullptr) << err;
    const std::vector<int> tokens = { 3, 1, 4, 1 };
    EXPECT_EQ(llama_v2_eval(ctx.get(), tokens.data(), 3, 0, 2), 0);
    EXPECT_EQ(llama_v2_eval(ctx.get(), tokens.data() + 3, 1, 3, 2), 0);
}

TEST(LlamaV2Context, VocabularyOnly) {
    const shape s;
    const std::string path = temp_path("vocab-only");
    write_file(path, model_file(s, make_weights(s, GGML_V2_TYPE_F32, 1), LLAMA_V2_FILE_MAGIC_GGMF, 1, 0));
    llama_v2_context_params p = quiet_params();
    p.vocab_only = true;
    context_ptr ctx = load(path, p);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(llama_v2_n_vocab(ctx.get()), int(s.n_vocab));
    EXPECT_EQ(ctx->vocab.id_to_token[3].text, "w3");
    EXPECT_EQ(ctx->vocab.id_to_token[3].score, -3.0f);
    EXPECT_EQ(ctx->model.kv_self.ctx, nullptr);
    EXPECT_EQ(ctx->model.ctx, nullptr);
    remove(path.c_str());
}

TEST(LlamaV2Context, TimingsAndSeed) {
    const shape s;
    const std::string path = temp_path("timings");
    write_file(path, model_file(s, make_weights(s, GGML_V2_TYPE_F32, 1), LLAMA_V2_FILE_MAGIC_GGJT, 1, 0));
    context_ptr ctx = load(path, quiet_params());
    ASSERT_NE(ctx, nullptr);
    llama_v2_reset_timings(ctx.get());
    testing::internal::CaptureStderr();
    llama_v2_print_timings(ctx.get());
    const std::string t = testing::internal::GetCapturedStderr();
    EXPECT_NE(t.find("llama_v2_print_timings:      sample time =     0.00 ms /     1 runs   (    0.00 ms per token)\n"),
              std::string::npos) << t;
    EXPECT_NE(t.find("llama_v2_print_timings: prompt eval time =     0.00 ms /     1 tokens (    0.00 ms per token)\n"),
              std::string::npos);
    EXPECT_EQ(t.find("tokens per second"), std::string::npos);

    llama_v2_set_rng_seed(ctx.get(), 42);
    const uint32_t first = ctx->rng();
    llama_v2_set_rng_seed(ctx.get(), 42);
    EXPECT_EQ(ctx->rng(), first);
    EXPECT_EQ(std::string(llama_v2_print_system_info()).rfind("AVX = ", 0), 0u);
    remove(path.c_str());
}

} // namespace

namespace {

// Without a device the newer path never starts: a load asking for GPU layers says none moved and
// every weight stays in host memory; under the legacy layout it warns that offloading is off.
TEST(LlamaV2Context, GpuLayersStayOnTheCpuWithoutADevice) {
    EXPECT_FALSE(ggml_v2_cuda_newer_path_started());
    for (bool unshuffled : { true, false }) {
        SetQuantsUnshuffled(unshuffled);
        const shape s;
        const std::string path = temp_path("offload");
        write_file(path, model_file(s, make_weights(s, GGML_V2_TYPE_F32, 1), LLAMA_V2_FILE_MAGIC_GGJT, 1, 0));
        llama_v2_context_params p = quiet_params();
        p.n_gpu_layers = 99;
        std::string err, out;
        context_ptr ctx = load(path, p, &err, &out);
        ASSERT_NE(ctx, nullptr);
        const bool warned = out.find("\n[WARNING: Old format does not support GPU offloading! It will be "
                                     "deactivated!]\n") != std::string::npos;
        EXPECT_EQ(warned, !unshuffled);
        EXPECT_EQ(err.find("[old cublas] offloading 0 layers to GPU\n") != std::string::npos, unshuffled) << err;
        EXPECT_EQ(err.find("[old cublas] total VRAM used: 0 MB\n") != std::string::npos, unshuffled) << err;
        EXPECT_EQ(err.find("offloading output layer"), std::string::npos);
        for (const auto & kv : llama_v2_internal_get_tensor_map(ctx.get())) {
            EXPECT_EQ(kv.second->backend, GGML_V2_BACKEND_CPU) << kv.first;
        }
        const int ids[2] = { 1, 2 };
        EXPECT_EQ(llama_v2_eval(ctx.get(), ids, 2, 0, 1), 0);
        remove(path.c_str());
    }
    SetQuantsUnshuffled(false);
}

// Ids outside the vocabulary, batches past the context and thread counts below one are refused
// before the graph reads or writes anything (the warm-up of a caller can hold ids a tiny
// vocabulary lacks).
TEST(LlamaV2Context, EvaluationRefusesIdsAndPositionsOutOfBounds) {
    const shape s;
    const std::string path = temp_path("bounds");
    write_file(path, model_file(s, make_weights(s, GGML_V2_TYPE_F32, 1), LLAMA_V2_FILE_MAGIC_GGJT, 1, 0));
    context_ptr ctx = load(path, quiet_params());
    ASSERT_NE(ctx, nullptr);
    const int n_ctx = llama_v2_n_ctx(ctx.get());
    struct bad_call {
        std::vector<int> ids;
        int n_past;
        const char * text;
        int n_threads = 1;
    };
    const bad_call calls[] = {
        { { 1, int(s.n_vocab) }, 0, "token id 24 is outside the vocabulary of 24" },
        { { -1 }, 0, "token id -1 is outside the vocabulary" },
        { { 1, 2 }, n_ctx - 1, "2 tokens at position 15 do not fit the context of 16" },
        { { 1 }, -1, "1 tokens at position -1 do not fit" },
        { {}, 0, "0 tokens at position 0" },
        { { 1 }, 0, "0 threads cannot evaluate", 0 },
        { { 1, 2 }, 0, "-2 threads cannot evaluate", -2 },
    };
    for (const bad_call & c : calls) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(llama_v2_eval(ctx.get(), c.ids.data(), int(c.ids.size()), c.n_past, c.n_threads), 1);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(std::string("llama_v2_eval: ") + c.text), std::string::npos) << err;
        EXPECT_EQ(llama_v2_get_kv_cache_token_count(ctx.get()), 0);
    }
    const std::vector<int> last = { 3 };
    EXPECT_EQ(llama_v2_eval(ctx.get(), last.data(), 1, n_ctx - 1, 1), 0);
    remove(path.c_str());
}

// A graph record the host cannot give fails the evaluation with 1 and touches nothing: no cache
// positions, and the library's contexts (64 at once, fewer than the refusals here) all released.
// The next evaluation gives the logits of a context never refused.
TEST(LlamaV2Eval, GraphRecordTheHostRefusesFailsTheEval) {
    SKIP_UNDER_ADDRESS_SANITIZER("an operator new of its own");
    const shape s;
    const std::string path = temp_path("graph-refused");
    write_file(path, model_file(s, make_weights(s, GGML_V2_TYPE_F32, 2), LLAMA_V2_FILE_MAGIC_GGJT, 1, 0));
    const std::vector<int> tokens = { 3, 1, 4 };
    context_ptr fresh = load(path, quiet_params()), ctx = load(path, quiet_params());
    ASSERT_NE(fresh, nullptr);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(llama_v2_eval(fresh.get(), tokens.data(), 3, 0, 2), 0);
    for (int i = 0; i < GGML_V2_MAX_CONTEXTS + 6; ++i) {
        testing::internal::CaptureStderr();
        failing_requests::only_thread = std::this_thread::get_id();
        failing_requests::next_of_size = sizeof(ggml_v2_cgraph);
        const int rc = llama_v2_eval(ctx.get(), tokens.data(), 3, 0, 2);
        const size_t left = failing_requests::next_of_size.exchange(0);
        failing_requests::only_thread = std::thread::id();
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(left, 0u) << "no graph record was asked for";
        ASSERT_EQ(rc, 1) << "refusal " << i;
        ASSERT_NE(err.find("llama_v2_eval: failed to allocate the graph record"), std::string::npos) << err;
    }
    EXPECT_EQ(llama_v2_get_kv_cache_token_count(ctx.get()), 0);
    ASSERT_EQ(llama_v2_eval(ctx.get(), tokens.data(), 3, 0, 2), 0);
    for (uint32_t i = 0; i < s.n_vocab; ++i) {
        EXPECT_EQ(llama_v2_get_logits(ctx.get())[i], llama_v2_get_logits(fresh.get())[i]) << i;
    }
    EXPECT_EQ(llama_v2_get_kv_cache_token_count(ctx.get()), 3);
    remove(path.c_str());
}

// The attention scores of one graph grow with batch times context while the work areas keep their
// size-class sizes: a batch that would overflow them is evaluated in consecutive parts, which a
// context fed in small steps must reproduce row for row. Sixteen heads make the scores large at
// little arithmetic; the first rows stopped the process before, the last fits in one graph.
TEST(LlamaV2Eval, BatchesPastTheWorkAreasAreEvaluatedInParts) {
    shape s;
    s.n_head = 16;
    s.n_layer = 1;
    const std::string path = temp_path("long-batch");
    write_file(path, model_file(s, make_weights(s, GGML_V2_TYPE_F32, 5), LLAMA_V2_FILE_MAGIC_GGJT, 1, 0));
    struct row {
        int n_ctx, n_past, batch;
        bool fits_one_graph;
    };
    const row rows[] = {
        { 3072, 0, 3072, false },
        { 3072, 256, 2816, false },
        { 2048, 1024, 1024, true },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(testing::Message() << "n_ctx " << r.n_ctx << " n_past " << r.n_past << " batch " << r.batch);
        std::vector<int> tokens(size_t(r.n_past + r.batch));
        for (size_t i = 0; i < tokens.size(); ++i) {
            tokens[i] = int((i * 7 + i / 5) % s.n_vocab);
        }
        llama_v2_context_params p = quiet_params(r.n_ctx);
        p.logits_all = true;
        p.embedding = true;
        context_ptr whole = load(path, p), steps = load(path, p);
        ASSERT_NE(whole, nullptr);
        ASSERT_NE(steps, nullptr);

        const llama_v2_work_areas areas = { whole->buf_scratch[0].size, whole->buf_scratch[1].size,
                                            whole->buf_compute.size };
        const int limit = llama_v2_batch_limit(whole->model.hparams, s.n_ff(), areas, r.batch, r.n_past, 2);
        EXPECT_EQ(limit == r.batch, r.fits_one_graph) << limit;

        const int step = 256;
        for (int at = 0; at < r.n_past; at += step) {
            ASSERT_EQ(llama_v2_eval(whole.get(), tokens.data() + at, std::min(step, r.n_past - at), at, 2), 0);
        }
        ASSERT_EQ(llama_v2_eval(whole.get(), tokens.data() + r.n_past, r.batch, r.n_past, 2), 0);
        EXPECT_EQ(llama_v2_get_kv_cache_token_count(whole.get()), r.n_past + r.batch);
        EXPECT_EQ(whole->n_p_eval, r.n_past + r.batch);
        ASSERT_EQ(whole->logits.size(), size_t(r.batch) * s.n_vocab);

        std::vector<float> want;
        for (int at = 0; at < r.n_past + r.batch; at += step) {
            const int n = std::min(step, r.n_past + r.batch - at);
            ASSERT_EQ(llama_v2_eval(steps.get(), tokens.data() + at, n, at, 2), 0);
            if (at >= r.n_past) {
                want.insert(want.end(), steps->logits.begin(), steps->logits.end());
            }
        }
        ASSERT_EQ(want.size(), whole->logits.size());
        // each row is the same per-position arithmetic however the batch is cut
        for (size_t i = 0; i < want.size(); ++i) {
            ASSERT_LE(rel_diff(whole->logits[i], want[i], 1 + std::fabs(want[i])), 1e-5)
                << "logit " << i << ": " << whole->logits[i] << " against " << want[i];
        }
        for (uint32_t i = 0; i < s.n_embd; ++i) {
            EXPECT_NEAR(llama_v2_get_embeddings(whole.get())[i], llama_v2_get_embeddings(steps.get())[i], 1e-5) << i;
        }
    }
    remove(path.c_str());
}

// A work area too small for even one token (at the batch's last position) refuses the whole batch
// before anything is written to the cache.
TEST(LlamaV2Eval, WorkAreasTooSmallForOneTokenAreRefused) {
    const shape s;
    const std::string path = temp_path("small-areas");
    write_file(path, model_file(s, make_weights(s, GGML_V2_TYPE_F32, 2), LLAMA_V2_FILE_MAGIC_GGJT, 1, 0));
    context_ptr ctx = load(path, quiet_params());
    ASSERT_NE(ctx, nullptr);
    ctx->buf_scratch[0].resize(1024);
    const std::vector<int> ids = { 1, 2, 3 };
    testing::internal::CaptureStderr();
    EXPECT_EQ(llama_v2_eval(ctx.get(), ids.data(), 3, 0, 1), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("llama_v2_eval: a token at position 2 does not fit the evaluation buffers"), std::string::npos)
        << err;
    EXPECT_EQ(llama_v2_get_kv_cache_token_count(ctx.get()), 0);
    EXPECT_EQ(ctx->n_p_eval, 0);
    remove(path.c_str());
}

// The same arithmetic for a 7B-class file at context 8192 with 512-token batches: whole batches
// until the scores outgrow the 512 MiB scratch area, smaller parts after, one token always.
TEST(LlamaV2Eval, BatchLimitOfASevenBClassContext) {
    llama_v2_hparams hp;
    hp.n_vocab = 32000;
    hp.n_ctx = 8192;
    hp.n_embd = 4096;
    hp.n_mult = 256;
    hp.n_head = 32;
    hp.n_layer = 32;
    hp.n_rot = 128;
    const size_t MiB = 1024 * 1024;
    const llama_v2_work_areas areas = { 512 * MiB, 512 * MiB, 800 * MiB };
    struct row {
        int n_past, batch, limit_at_least, limit_at_most;
    };
    const row rows[] = {
        { 0, 512, 512, 512 },
        { 6000, 512, 512, 512 },
        { 7600, 512, 1, 511 },
        { 8191, 1, 1, 1 },
        { 0, 8192, 1, 8191 },
    };
    for (const row & r : rows) {
        const int limit = llama_v2_batch_limit(hp, 11008, areas, r.batch, r.n_past, 8);
        EXPECT_GE(limit, r.limit_at_least) << r.n_past << " " << r.batch;
        EXPECT_LE(limit, r.limit_at_most) << r.n_past << " " << r.batch;
    }
}

} // namespace
