// LoRA adapters on a loaded llama_v2 model: the adapted weights against W + s x A.B computed here,
// for F32, F16 and quantised weights and from a base model file; and the refusals, each of which must
// leave every weight of the model bit for bit as it was, also when earlier pairs were sound.
#include "held-pipe.h"
#include "llama-v2-impl.h"
#include "test-names.h"
#include "v2-tiny-model.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <tuple>

using namespace v2_test;

namespace {

// The shape, the type and the data are set independently, so a case can make them disagree. In ne
// the rank comes first, then the side of the weight that the matrix belongs to.
struct lora_matrix {
    std::string name;
    std::vector<int32_t> ne;
    int32_t ftype = 0;
    bytes data;
};

// Writes an adapter file: magic, version, rank and alpha, then the records one after another. No
// number of records is stored, so a reader can only go on until the file ends.
bytes lora_file(int32_t r, int32_t alpha, const std::vector<lora_matrix> & ms, uint32_t magic = LLAMA_V2_FILE_MAGIC_GGLA,
                uint32_t version = 1) {
    file_writer w;
    w.u32(magic);
    w.u32(version);
    w.u32(uint32_t(r));
    w.u32(uint32_t(alpha));
    for (const lora_matrix & m : ms) {
        w.u32(uint32_t(m.ne.size()));
        w.u32(uint32_t(m.name.size()));
        w.u32(uint32_t(m.ftype));
        for (int32_t d : m.ne) {
            w.u32(uint32_t(d));
        }
        w.text(m.name);
        // The padding is counted from the start of the file, not of the record. For the first wq
        // record, 16 bytes of file header, 12 of record header, 8 of dimensions and 34 of name
        // make 70, so the data starts at 96.
        while (w.out.size() % 32) {
            w.out.push_back(0);
        }
        w.out.insert(w.out.end(), m.data.begin(), m.data.end());
    }
    return w.out;
}

// The seed is fixed, so each run works with the same numbers and a failure can be repeated.
std::vector<float> random_values(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    std::vector<float> v(n);
    for (float & x : v) {
        x = dist(rng);
    }
    return v;
}

// A of (r, n0) and B of (r, n1) for the weight `name`.
struct lora_pair_values {
    // The plain values stay beside the records made from them, so that expected_sum can compute
    // the result without reading the file back.
    std::vector<float> a, b;
    lora_matrix ma, mb;
};

// B takes the seed after that of A. Seeds of two pairs must therefore lie at least two apart, or
// one pair would repeat numbers of the other.
lora_pair_values make_pair(const std::string & name, int32_t r, int32_t n0, int32_t n1, uint32_t seed) {
    lora_pair_values p;
    p.a = random_values(size_t(r) * n0, seed);
    p.b = random_values(size_t(r) * n1, seed + 1);
    p.ma = { name + ".loraA", { r, n0 }, 0, f32_bytes(p.a) };
    p.mb = { name + ".loraB", { r, n1 }, 0, f32_bytes(p.b) };
    return p;
}

// W + s x product(A, B): element (i0, i1) adds s x (row i0 of A) . (row i1 of B).
std::vector<float> expected_sum(const std::vector<float> & w, const lora_pair_values & p, int32_t r, int32_t n0,
                                int32_t n1, float s) {
    std::vector<float> out = w;
    for (int32_t i1 = 0; i1 < n1; ++i1) {
        for (int32_t i0 = 0; i0 < n0; ++i0) {
            // Summed in double and rounded once at the end, so the reference is closer to the true
            // value than the float sum it is compared with.
            double d = 0;
            for (int32_t k = 0; k < r; ++k) {
                // Each row of A and of B holds r values. With r = 4, element i0 = 2, i1 = 1
                // multiplies a[8] to a[11] with b[4] to b[7], and the result is added to out[1 x
                // 32 + 2] = out[34] when n0 is 32.
                d += double(p.a[size_t(i0) * r + k]) * p.b[size_t(i1) * r + k];
            }
            out[size_t(i1) * n0 + i0] += float(s * d);
        }
    }
    return out;
}

// Owns the context and the model file; both go when the test drops it, also when an assertion ends
// the test early.
struct loaded_model {
    std::string path;
    std::vector<weight> ws;
    llama_v2_context * ctx = nullptr;
    ~loaded_model() {
        llama_v2_free(ctx);
        unlink(path.c_str());
    }
    // The pointer leads into the live model, so it shows the weight after an adapter was applied
    // and is valid only as long as the context. An unknown name gives null.
    ggml_v2_tensor * tensor(const std::string & name) {
        for (auto & kv : llama_v2_internal_get_tensor_map(ctx)) {
            if (kv.first == name) {
                return kv.second;
            }
        }
        return nullptr;
    }
    // Copies the raw bytes of every tensor, so two snapshots compare bit for bit and not within a
    // tolerance. The copy matters because adapters change the weights in place.
    std::vector<bytes> snapshot() {
        std::vector<bytes> all;
        for (auto & kv : llama_v2_internal_get_tensor_map(ctx)) {
            const uint8_t * d = static_cast<const uint8_t *>(kv.second->data);
            all.emplace_back(d, d + ggml_v2_nbytes(kv.second));
        }
        return all;
    }
};

// Built by a lambda that is called at once, so the shape can be constant although one field is
// changed after construction. One layer keeps the model small.
const shape k_shape = [] {
    shape s;
    s.n_layer = 1;
    return s;
}();

// Hands the model back even when loading failed, with a null ctx; each test checks that before
// going on. Mapping is off by default because adapters are written into the weights, which a
// read-only mapping refuses.
std::unique_ptr<loaded_model> load_model(const std::string & name, uint32_t type, bool use_mmap = false) {
    SetQuantsUnshuffled(false);
    auto m = std::make_unique<loaded_model>();
    m->path = temp_path("lora-model-" + name);
    m->ws = make_weights(k_shape, type, 11);
    // The file-wide type is 0 for F32 and 1 for the others, q8_0 included; the weights themselves
    // are made in the exact type asked for.
    write_file(m->path, model_file(k_shape, m->ws, LLAMA_V2_FILE_MAGIC_GGJT, 1, type == GGML_V2_TYPE_F32 ? 0 : 1));
    llama_v2_context_params p = llama_v2_context_default_params();
    p.n_ctx = 16;
    p.use_mmap = use_mmap;
    p.progress_callback = [](float, void *) {};
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    m->ctx = llama_v2_init_from_file(m->path.c_str(), p);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    return m;
}

// Gives floats for any type of weight. F32 is copied exactly and F16 widened without loss, while
// quantised data comes back as the rounded values that are really stored.
std::vector<float> values_of(const ggml_v2_tensor * t) {
    const size_t n = size_t(ggml_v2_nelements(t));
    std::vector<float> v(n);
    if (t->type == GGML_V2_TYPE_F32) {
        memcpy(v.data(), t->data, n * 4);
    } else if (t->type == GGML_V2_TYPE_F16) {
        ggml_v2_fp16_to_fp32_row(static_cast<const ggml_v2_fp16_t *>(t->data), v.data(), n);
    } else {
        ggml_v2_get_quantize_fns(t->type).dequantize_row_q(t->data, v.data(), int(n));
    }
    return v;
}

struct apply_result {
    int rc;
    std::string log;
};

apply_result apply(llama_v2_context * ctx, const bytes & adapter, const std::string & tag, const char * base = nullptr) {
    const std::string path = temp_path("lora-" + tag);
    write_file(path, adapter);
    testing::internal::CaptureStderr();
    // A null base makes the sum start from the loaded weight itself. The last argument is the
    // number of threads.
    const int rc = llama_v2_apply_lora_from_file(ctx, path.c_str(), base, 2);
    apply_result r{ rc, testing::internal::GetCapturedStderr() };
    unlink(path.c_str());
    return r;
}

const std::string k_wq = "layers.0.attention.wq.weight"; // 32 x 32
const std::string k_w1 = "layers.0.feed_forward.w1.weight"; // 32 x 96

struct sum_case {
    std::string name;
    uint32_t type;
    int32_t r, alpha;
    float tolerance; // of the weight's type: the sum is stored in it
};
TEST_ROW_NAME(sum_case, name)

class LoraSum : public testing::TestWithParam<sum_case> {};

// Two pairs, the second with B before A and a record of another pair between; both are applied.
TEST_P(LoraSum, AdaptedWeightsAreTheScaledSum) {
    const sum_case & c = GetParam();
    auto m = load_model(c.name, c.type);
    ASSERT_NE(m->ctx, nullptr);
    // Taken before the adapter is applied, since afterwards the original weights are gone. For
    // quantised types this is the decoded weight, which is also what the sum starts from.
    const std::vector<float> wq = values_of(m->tensor(k_wq));
    const std::vector<float> w1 = values_of(m->tensor(k_w1));
    const lora_pair_values pq = make_pair(k_wq, c.r, 32, 32, 1);
    const lora_pair_values p1 = make_pair(k_w1, c.r, 32, 96, 5);
    const apply_result res = apply(m->ctx, lora_file(c.r, c.alpha, { pq.ma, pq.mb, p1.mb, p1.ma }), c.name);
    ASSERT_EQ(res.rc, 0) << res.log;
    char scaling[64];
    // The log shows the scale with two decimals: r = 4 and alpha = 8 give "scaling = 2.00".
    snprintf(scaling, sizeof(scaling), "r = %d, alpha = %d, scaling = %.2f", c.r, c.alpha, float(c.alpha) / c.r);
    EXPECT_NE(res.log.find(scaling), std::string::npos) << res.log;
    EXPECT_NE(res.log.find(" done ("), std::string::npos);
    // The warning about quantised models must appear for q8_0 and stay away for F32 and F16.
    EXPECT_EQ(res.log.find("quantized model") != std::string::npos, ggml_v2_is_quantized(ggml_v2_type(c.type)));

    const float s = float(c.alpha) / float(c.r);
    // Both weights are 32 wide, so only the number of rows differs, 32 for wq and 96 for w1.
    for (const auto & [name, before, p, n1] :
         { std::make_tuple(k_wq, &wq, &pq, 32), std::make_tuple(k_w1, &w1, &p1, 96) }) {
        SCOPED_TRACE(name);
        const std::vector<float> want = expected_sum(*before, *p, c.r, 32, n1, s);
        const std::vector<float> got = values_of(m->tensor(name));
        for (size_t i = 0; i < want.size(); ++i) {
            // The allowance grows with the value, as rounding does. For q8_0 and a wanted value of
            // 0.5 it is 0.02 x 1.5 = 0.03.
            ASSERT_NEAR(got[i], want[i], c.tolerance * (1.0f + std::fabs(want[i]))) << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Types, LoraSum,
                         testing::Values(sum_case{ "f32_scale_2", GGML_V2_TYPE_F32, 4, 8, 1e-5f },
                                         sum_case{ "f32_scale_1", GGML_V2_TYPE_F32, 2, 2, 1e-5f },
                                         sum_case{ "f16", GGML_V2_TYPE_F16, 4, 4, 2e-3f },
                                         sum_case{ "q8_0", GGML_V2_TYPE_Q8_0, 4, 4, 2e-2f }),
                         test_names::param_name);

// With a base model, the sum is made from the base weight and stored in the loaded one's type.
TEST(Lora, BaseModelSumIsStoredInTheLoadedType) {
    auto m = load_model("with-base", GGML_V2_TYPE_F16);
    ASSERT_NE(m->ctx, nullptr);
    const std::string base = temp_path("lora-base");
    // Made with another seed than the loaded model, 99 against 11, so the two sets of weights
    // differ and a sum that started from the loaded weight would fail the comparison.
    const std::vector<weight> base_ws = make_weights(k_shape, GGML_V2_TYPE_F32, 99);
    write_file(base, model_file(k_shape, base_ws, LLAMA_V2_FILE_MAGIC_GGJT, 1, 0));
    const lora_pair_values pq = make_pair(k_wq, 4, 32, 32, 1);
    const apply_result res = apply(m->ctx, lora_file(4, 8, { pq.ma, pq.mb }), "with-base", base.c_str());
    ASSERT_EQ(res.rc, 0) << res.log;
    EXPECT_NE(res.log.find("loading base model from '" + base + "'"), std::string::npos);
    EXPECT_EQ(res.log.find("quantized model"), std::string::npos);
    std::vector<float> base_wq;
    // Takes the values as they were written to the base file, so the expected sum does not pass
    // through F16 first.
    for (const weight & w : base_ws) {
        if (w.name == k_wq) {
            base_wq = w.values;
        }
    }
    // The scale is alpha / r = 8 / 4 = 2.
    const std::vector<float> want = expected_sum(base_wq, pq, 4, 32, 32, 2.0f);
    const std::vector<float> got = values_of(m->tensor(k_wq));
    for (size_t i = 0; i < want.size(); ++i) {
        // The sum is stored as F16 although the base is F32, so the tolerance is the F16 one.
        ASSERT_NEAR(got[i], want[i], 2e-3f * (1.0f + std::fabs(want[i]))) << i;
    }
    unlink(base.c_str());
}

// A lone A record never completes a pair, and an empty adapter changes nothing either.
TEST(Lora, UnpairedRecordsChangeNothing) {
    auto m = load_model("unpaired", GGML_V2_TYPE_F32);
    ASSERT_NE(m->ctx, nullptr);
    const std::vector<bytes> before = m->snapshot();
    const lora_pair_values pq = make_pair(k_wq, 4, 32, 32, 1);
    EXPECT_EQ(apply(m->ctx, lora_file(4, 4, { pq.ma }), "lone").rc, 0);
    EXPECT_EQ(apply(m->ctx, lora_file(4, 4, {}), "empty").rc, 0);
    // One comparison covers both calls, as the model stays loaded between them.
    EXPECT_EQ(m->snapshot(), before);
}

struct refusal_case {
    std::string name;
    std::string text; // in the log
    bytes adapter;
    bool use_base = false;
    std::vector<weight> base_weights; // empty: a base path that does not exist

    // Lets the table below leave out the last two arguments in the cases that need no base model.
    refusal_case(std::string name, std::string text, bytes adapter, bool use_base = false,
                 std::vector<weight> base_weights = {})
        : name(std::move(name)), text(std::move(text)), adapter(std::move(adapter)), use_base(use_base),
          base_weights(std::move(base_weights)) {}
};
TEST_ROW_NAME(refusal_case, name)

std::vector<refusal_case> refusal_cases() {
    const lora_pair_values good = make_pair(k_w1, 4, 32, 96, 3); // a sound pair first: must not be applied
    const lora_pair_values pq = make_pair(k_wq, 4, 32, 32, 1);
    // The rank still agrees with A, but B has 33 rows where the weight has 32, so only the check
    // against the weight's shape can refuse the pair.
    lora_matrix wide = pq.mb;
    wide.ne = { 4, 33 };
    wide.data = f32_bytes(random_values(4 * 33, 2));
    lora_matrix f16a = pq.ma;
    f16a.ftype = 1;
    // Two bytes per element instead of four. The record stays complete for its type, so the
    // refusal must come from the type and not from the file being too short.
    f16a.data.resize(f16a.data.size() / 2);
    lora_matrix rank3 = pq.mb;
    rank3.ne = { 3, 32 };
    // 3 x 32 floats, 384 bytes, again complete, so that the only thing wrong is a rank of 3
    // against the 4 of A.
    rank3.data.resize(3 * 32 * 4);
    lora_matrix cut = pq.mb;
    // 100 bytes where the shape needs 512. The case places this record last, so the file ends
    // inside its data.
    cut.data.resize(100);
    lora_matrix one_dim = pq.ma;
    // 128 = 4 x 32, the same number of elements, so the size of the data is right and only the
    // number of dimensions is refused.
    one_dim.ne = { 128 };
    lora_matrix bad_type = pq.ma;
    bad_type.ftype = 2;
    std::vector<weight> base_missing = make_weights(k_shape, GGML_V2_TYPE_F32, 4);
    // Takes wq out of the base weights and leaves the others as they are.
    base_missing.erase(std::remove_if(base_missing.begin(), base_missing.end(),
                                      [](const weight & w) { return w.name == k_wq; }),
                       base_missing.end());
    shape wide_shape = k_shape;
    wide_shape.n_embd = 64;
    wide_shape.n_head = 8;
    // the loaded model's shape, weights of another width: the base loader's shape check refuses it
    std::vector<weight> base_other = make_weights(wide_shape, GGML_V2_TYPE_F32, 4);

    bytes truncated_name = lora_file(4, 4, { good.ma, good.mb });
    // The name should be 8 bytes long, but the file ends right after the dimensions. The two sound
    // records before it have already been read by then.
    for (uint32_t w : { 2u, 8u, 0u, 4u, 32u }) { // n_dims, name length, ftype, dims; no name bytes
        for (int i = 0; i < 4; ++i) {
            // Lowest byte first, the order in which the format stores its numbers.
            truncated_name.push_back(uint8_t(w >> (8 * i)));
        }
    }
    // Each text is only a part of the expected log. Where good.ma and good.mb come first, a change
    // to w1 before the later record is refused would show in the comparison of weights, so an
    // adapter has to be checked as a whole before any of it is written.
    return {
        { "bad_magic", "bad file magic", lora_file(4, 4, {}, 0x12345678u) },
        { "bad_version", "unsupported file version", lora_file(4, 4, {}, LLAMA_V2_FILE_MAGIC_GGLA, 2) },
        { "zero_rank", "invalid lora rank 0", lora_file(0, 4, { good.ma, good.mb }) },
        { "not_lora", "error: 'layers.0.attention.wq.weight' is not a lora tensor",
          lora_file(4, 4, { good.ma, good.mb, lora_matrix{ k_wq, { 4, 32 }, 0, f32_bytes(pq.a) } }) },
        { "unknown_weight", "unknown tensor 'nothing.loraA' in lora adapter",
          lora_file(4, 4, { good.ma, good.mb, lora_matrix{ "nothing.loraA", { 4, 32 }, 0, f32_bytes(pq.a) } }) },
        { "bad_type", "invalid tensor data type '2'", lora_file(4, 4, { good.ma, good.mb, bad_type }) },
        { "one_dimension", "unsupported tensor dimension 1", lora_file(4, 4, { good.ma, good.mb, one_dim }) },
        { "cut_short", "is not backed by the file", lora_file(4, 4, { good.ma, good.mb, pq.ma, cut }) },
        { "name_cut_short", "unexpectedly reached end of file", truncated_name },
        { "incompatible", "incompatible tensor dimensions (32 and 32)",
          lora_file(4, 4, { good.ma, good.mb, pq.ma, wide }) },
        { "f16_matrix", "must be F32", lora_file(4, 4, { good.ma, good.mb, f16a, pq.mb }) },
        { "ranks_differ", "different ranks (4 and 3)", lora_file(4, 4, { good.ma, good.mb, pq.ma, rank3 }) },
        { "base_lacks_weight", "error: tensor 'layers.0.attention.wq.weight' not found in base model",
          lora_file(4, 4, { good.ma, good.mb, pq.ma, pq.mb }), true, base_missing },
        { "base_wrong_shape", "failed to apply lora adapter: llama: tensor 'layers.0.feed_forward.w1.weight' has "
                              "wrong shape",
          lora_file(4, 4, { good.ma, good.mb }), true, base_other },
        { "base_twice", "is adapted twice", lora_file(4, 4, { good.ma, good.mb, good.ma, good.mb }), true,
          make_weights(k_shape, GGML_V2_TYPE_F32, 4) },
        { "base_missing_file", "llama_v2_apply_lora_from_file: failed to apply lora adapter: failed to open",
          lora_file(4, 4, { good.ma, good.mb }), true, {} },
    };
}

class LoraRefusal : public testing::TestWithParam<refusal_case> {};

TEST_P(LoraRefusal, LeavesEveryWeightAsItWas) {
    const refusal_case & c = GetParam();
    auto m = load_model("refuse-" + c.name, GGML_V2_TYPE_F32);
    ASSERT_NE(m->ctx, nullptr);
    std::string base;
    if (c.use_base) {
        base = temp_path("lora-refuse-base-" + c.name);
        // With no weights given, nothing is written and the path names no file, which is how
        // "base_missing_file" makes the open fail.
        if (!c.base_weights.empty()) {
            shape s = k_shape;
            // The header has to fit the weights, so the shape is taken from the first of them: a
            // width of 32 gives 4 heads and a width of 64 gives 8. Otherwise "base_wrong_shape"
            // would contradict itself before it is compared with the loaded model.
            s.n_embd = c.base_weights.front().ne[0];
            s.n_head = s.n_embd / 8;
            write_file(base, model_file(s, c.base_weights, LLAMA_V2_FILE_MAGIC_GGJT, 1, 0));
        }
    }
    const std::vector<bytes> before = m->snapshot();
    const apply_result res = apply(m->ctx, c.adapter, "refuse-" + c.name, c.use_base ? base.c_str() : nullptr);
    EXPECT_EQ(res.rc, 1);
    EXPECT_NE(res.log.find(c.text), std::string::npos) << res.log;
    // The return code alone would not show a weight that was changed before the error was found;
    // this does.
    EXPECT_EQ(m->snapshot(), before);
    if (!base.empty()) {
        unlink(base.c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(Adapters, LoraRefusal, testing::ValuesIn(refusal_cases()), test_names::param_name);

TEST(Lora, MissingAdapterFileAndMappedWeightsAreRefused) {
    auto m = load_model("mapped", GGML_V2_TYPE_F32, /*use_mmap*/ true);
    ASSERT_NE(m->ctx, nullptr);
    // Makes sure the weights really are mapped; had the loader fallen back to reading, the last
    // refusal in this test would not apply.
    ASSERT_NE(m->ctx->model.mapping, nullptr);
    const std::vector<bytes> before = m->snapshot();
    testing::internal::CaptureStderr();
    EXPECT_EQ(llama_v2_apply_lora_from_file(m->ctx, temp_path("lora-none").c_str(), nullptr, 1), 1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("failed to open '"), std::string::npos);
    {
        // a pipe is refused before it is opened (without a writer the open would wait for ever;
        // here it holds a wrong magic, which a reader taking it for a file would report)
        held_pipe pipe(temp_path("lora.pipe"), "xxxx");
        ASSERT_TRUE(pipe.ok());
        testing::internal::CaptureStderr();
        EXPECT_EQ(llama_v2_apply_lora_from_file(m->ctx, pipe.path.c_str(), nullptr, 1), 1);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("failed to open '" + pipe.path + "': not a regular file"), std::string::npos) << log;
    }
    // A sound pair for an existing weight, so the mapping is the only reason left to refuse it.
    const lora_pair_values pq = make_pair(k_wq, 4, 32, 32, 1);
    const apply_result res = apply(m->ctx, lora_file(4, 4, { pq.ma, pq.mb }), "mapped");
    EXPECT_EQ(res.rc, 1);
    EXPECT_NE(res.log.find("mapped read-only"), std::string::npos) << res.log;
    EXPECT_EQ(m->snapshot(), before);
}

// A weight moved to the GPU holds a device pointer: it is refused (marked here by hand, as no device
// can take it on this machine).
TEST(Lora, WeightsOnTheGpuAreRefused) {
    auto m = load_model("gpu", GGML_V2_TYPE_F32);
    ASSERT_NE(m->ctx, nullptr);
    const std::vector<bytes> before = m->snapshot();
    m->tensor(k_wq)->backend = GGML_V2_BACKEND_CUDA;
    const lora_pair_values pq = make_pair(k_wq, 4, 32, 32, 1);
    const apply_result res = apply(m->ctx, lora_file(4, 4, { pq.ma, pq.mb }), "gpu");
    // Put back before the checks, so the snapshot and the release of the context meet an ordinary
    // CPU weight even when an expectation fails.
    m->tensor(k_wq)->backend = GGML_V2_BACKEND_CPU;
    EXPECT_EQ(res.rc, 1);
    EXPECT_NE(res.log.find("'layers.0.attention.wq.weight' lives on the GPU"), std::string::npos) << res.log;
    EXPECT_EQ(m->snapshot(), before);
}

} // namespace
