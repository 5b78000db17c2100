// Long contexts with large batches on every GPT-family engine: the attention scores of one graph grow
// with batch times context while the work areas keep fixed sizes, so such a batch must evaluate (in
// parts where it must) to what the same ids fed a few at a time give. Every row but the last
// stopped the process in the library's allocation before the split. The tiny test models get many
// heads of one or two values each (their weights do not depend on the head count), so the scores are
// large while the arithmetic stays small; the cache before n_past is filled with a fixed pattern
// instead of being computed.
#include "abs-diff.h"
#include "gpt-eval-parts.h"
#include "gpt-neox.h"
#include "gpt-test-load.h"
#include "gpt2-test-model.h"
#include "gpt2.h"
#include "gptj-test-model.h"
#include "gptj.h"
#include "mpt-test-model.h"
#include "mpt.h"
#include "neox-test-model.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>

namespace {

using namespace gpt_test;

using ids_t = std::vector<int32_t>;
using logits_t = std::vector<float>;

constexpr int k_threads = 6;
constexpr int k_step = 32; // the small steps the batch is compared against

// Writes a header word (the n_ctx and head-count fields, whose offsets differ by family).
bytes with_word(bytes file, size_t offset, int32_t value) {
    memcpy(file.data() + offset, &value, 4);
    return file;
}

// Fills a cache tensor of F32 or F16 elements with a fixed pattern.
template <typename Tensor, typename Half, typename ToHalf>
void fill_cache(Tensor * t, size_t n, bool is_f32, ToHalf to_half) {
    for (size_t i = 0; i < n; ++i) {
        const float x = 0.5f * std::sin(0.37f * (float) i);
        if (is_f32) {
            ((float *) t->data)[i] = x;
        } else {
            ((Half *) t->data)[i] = to_half(x);
        }
    }
}

void fill(ggml_v1_tensor * t) {
    fill_cache<ggml_v1_tensor, ggml_v1_fp16_t>(t, (size_t) ggml_v1_nelements(t), t->type == GGML_V1_TYPE_F32,
                                               ggml_v1_fp32_to_fp16);
}
void fill(ggml_v2_tensor * t) {
    fill_cache<ggml_v2_tensor, ggml_v2_fp16_t>(t, (size_t) ggml_v2_nelements(t), t->type == GGML_V2_TYPE_F32,
                                               ggml_v2_fp32_to_fp16);
}
void fill(ggml_v3_tensor * t) {
    fill_cache<ggml_v3_tensor, ggml_v3_fp16_t>(t, (size_t) ggml_v3_nelements(t), t->type == GGML_V3_TYPE_F32,
                                               ggml_v3_fp32_to_fp16);
}

struct outcome {
    bool batch_evaluated = false, steps_evaluated = false;
    logits_t batch, steps;
};

// Loads `file` with a context of n_ctx, warms up as the adapter does, fills the cache, then evaluates
// n_batch ids at n_past in one call, and the same ids again in steps of k_step.
template <typename Model, typename Load, typename Eval>
outcome run(const bytes & file, int n_ctx, int n_past, int n_batch, Load load, Eval eval) {
    loaded_model<Model> g(file, n_ctx, load);
    EXPECT_EQ(g.result, LOAD_SUCCESS) << g.err;
    outcome out;
    if (g.result != LOAD_SUCCESS) {
        return out;
    }
    uint64_t mem_per_token = 0;
    logits_t warm;
    EXPECT_TRUE(eval(g.model, 0, ids_t{0, 1, 2, 3}, warm, mem_per_token));
    fill(g.model.memory_k);
    fill(g.model.memory_v);

    ids_t ids((size_t) n_batch);
    for (int i = 0; i < n_batch; ++i) {
        ids[i] = (i * 7 + 3) % 40;
    }
    out.batch_evaluated = eval(g.model, n_past, ids, out.batch, mem_per_token);
    out.steps_evaluated = true;
    for (int s = 0; s < n_batch && out.steps_evaluated; s += k_step) {
        const ids_t part(ids.begin() + s, ids.begin() + std::min(n_batch, s + k_step));
        out.steps_evaluated = eval(g.model, n_past + s, part, out.steps, mem_per_token);
    }
    return out;
}

// GPT-2 files with position rows for n_ctx positions and `heads` heads (the first generation needs
// heads of 32 values or more, so keeps the fixture's).
bytes gpt2_long_file(gpt2_weights w, int n_ctx, int heads) {
    weight_source src(11);
    w.wpe = v3_weight(src.uniform((size_t) n_ctx * k_embd, 0.2f), k_embd, n_ctx, stored::f32);
    return with_word(with_word(gpt2_file(w), 8, n_ctx), 16, heads);
}

// GPT-J and GPT-NeoX on the v2 and v3 libraries: n_ctx, `heads` heads of two values, both turned.
bytes rotary_long_file(const bytes & file, int n_ctx, int heads) {
    return with_word(with_word(with_word(file, 8, n_ctx), 16, heads), 24, 2);
}

bytes gptj_long_file(const gptj_weights & w, int n_ctx) {
    return rotary_long_file(gptj_file(w), n_ctx, 32);
}
bytes neox_long_file(const neox_weights & w, int n_ctx) {
    return rotary_long_file(neox_file(w), n_ctx, 16);
}

struct long_case {
    const char * name;
    int n_ctx, n_past, n_batch;
    std::function<outcome(const long_case &)> run;
    // Of the largest logit: the parts meet the same arithmetic, but row counts can change how the
    // products group their sums (seen: equal, or below 1e-6; the first generation's F16 products,
    // which round by row count, 2e-4).
    double tolerance = 1e-4;
};
TEST_ROW_NAME(long_case, name)

#define LONG_RUN(Model, file_expr, load_expr, eval_expr)                                                               \
    [](const long_case & c) { return run<Model>(file_expr, c.n_ctx, c.n_past, c.n_batch, load_expr, eval_expr); }

const long_case k_cases[] = {
    {"gpt2_v1", 81920, 81664, 256,
     LONG_RUN(
         gpt2_v1_model, gpt2_long_file(make_gpt2_weights(stored::f16, 3, true), c.n_ctx, k_head),
         [](const std::string & p, gpt2_v1_model & m, gpt_vocab & v) { return legacy_gpt2_model_load(p, m, v, 200); },
         [](gpt2_v1_model & m, int at, const ids_t & x, logits_t & l, uint64_t & mpt) {
             return legacy_gpt2_eval(m, k_threads, at, x, l, mpt, 200);
         }),
     1e-3},
    {"gpt2_v2", 4096, 3840, 256,
     LONG_RUN(
         gpt2_v2_model, gpt2_long_file(make_gpt2_v2_weights(stored::f32, 3), c.n_ctx, 64),
         [](const std::string & p, gpt2_v2_model & m, gpt_vocab & v) { return gpt2_v2_model_load(p, m, v, 201, 0); },
         [](gpt2_v2_model & m, int at, const ids_t & x, logits_t & l, uint64_t & mpt) {
             return gpt2_v2_eval(m, k_threads, at, x, l, mpt, 201);
         })},
    {"gpt2_v3", 4096, 3840, 256,
     LONG_RUN(
         gpt2_model, gpt2_long_file(make_gpt2_weights(stored::f32, 3), c.n_ctx, 64),
         [](const std::string & p, gpt2_model & m, gpt_vocab & v) { return gpt2_model_load(p, m, v, 203, 0); },
         [](gpt2_model & m, int at, const ids_t & x, logits_t & l, uint64_t & mpt) {
             return gpt2_eval(m, k_threads, at, x, l, mpt, true);
         })},
    {"gptj_v1", 81920, 81664, 256,
     LONG_RUN(
         gptj_v1_model, with_word(gptj_file(make_gptj_weights(stored::f16, 3, true)), 8, c.n_ctx),
         [](const std::string & p, gptj_v1_model & m, gpt_vocab & v) { return legacy_gptj_model_load(p, m, v, 101); },
         [](gptj_v1_model & m, int at, const ids_t & x, logits_t & l, uint64_t & mpt) {
             return legacy_gptj_eval(m, k_threads, at, x, l, mpt, 101);
         }),
     1e-3},
    {"gptj_v2", 8192, 7936, 256,
     LONG_RUN(
         gptj_v2_model, gptj_long_file(make_gptj_v2_weights(stored::f32, 3), c.n_ctx),
         [](const std::string & p, gptj_v2_model & m, gpt_vocab & v) { return gptj_v2_model_load(p, m, v, 0); },
         [](gptj_v2_model & m, int at, const ids_t & x, logits_t & l, uint64_t & mpt) {
             return gptj_v2_eval(m, k_threads, at, x, l, mpt);
         })},
    {"gptj_v3", 8192, 7680, 512,
     LONG_RUN(
         gptj_model, gptj_long_file(make_gptj_weights(stored::f32, 3), c.n_ctx),
         [](const std::string & p, gptj_model & m, gpt_vocab & v) { return gptj_model_load(p, m, v, 0); },
         [](gptj_model & m, int at, const ids_t & x, logits_t & l, uint64_t & mpt) {
             return gptj_eval(m, k_threads, at, x, l, mpt, true);
         })},
    {"neox_v2", 16384, 16128, 256,
     LONG_RUN(
         gpt_neox_v2_model, neox_long_file(make_neox_v2_f32_weights(), c.n_ctx),
         [](const std::string & p, gpt_neox_v2_model & m, gpt_vocab & v) {
             return gpt_neox_v2_model_load(p, m, v, 403);
         },
         [](gpt_neox_v2_model & m, int at, const ids_t & x, logits_t & l, uint64_t & mpt) {
             return gpt_neox_v2_eval(m, k_threads, at, x, l, mpt);
         })},
    {"neox_v3", 8192, 7680, 512,
     LONG_RUN(
         gpt_neox_model, neox_long_file(make_neox_weights(stored::f32, 5, 1), c.n_ctx),
         [](const std::string & p, gpt_neox_model & m, gpt_vocab & v) { return gpt_neox_model_load(p, m, v, 405, 0); },
         [](gpt_neox_model & m, int at, const ids_t & x, logits_t & l, uint64_t & mpt) {
             return gpt_neox_eval(m, k_threads, at, x, l, mpt, true);
         })},
    {"mpt", 3072, 2816, 256,
     LONG_RUN(
         mpt_model, with_word(with_word(mpt_file(make_mpt_weights(stored::f32, 5, 0.0f)), 8, c.n_ctx), 12, 96),
         [](const std::string & p, mpt_model & m, gpt_vocab & v) {
             return mpt_model_load(p, m, v, 0) ? LOAD_SUCCESS : LOAD_FAIL;
         },
         [](mpt_model & m, int at, const ids_t & x, logits_t & l, uint64_t & mpt) {
             return mpt_eval(m, k_threads, at, x, l, false, mpt, true);
         })},
    // without scratch areas every layer's scores stay in the work buffer
    {"gpt2_v3_no_scratch", 4096, 3840, 256,
     LONG_RUN(
         gpt2_model, gpt2_long_file(make_gpt2_weights(stored::f32, 3), c.n_ctx, 64),
         [](const std::string & p, gpt2_model & m, gpt_vocab & v) { return gpt2_model_load(p, m, v, 203, 0); },
         [](gpt2_model & m, int at, const ids_t & x, logits_t & l, uint64_t & mpt) {
             return gpt2_eval(m, k_threads, at, x, l, mpt, false);
         })},
    {"gptj_v3_no_scratch", 8192, 7680, 512,
     LONG_RUN(
         gptj_model, gptj_long_file(make_gptj_weights(stored::f32, 3), c.n_ctx),
         [](const std::string & p, gptj_model & m, gpt_vocab & v) { return gptj_model_load(p, m, v, 0); },
         [](gptj_model & m, int at, const ids_t & x, logits_t & l, uint64_t & mpt) {
             return gptj_eval(m, k_threads, at, x, l, mpt, false);
         })},
    {"neox_v3_no_scratch", 8192, 7680, 512,
     LONG_RUN(
         gpt_neox_model, neox_long_file(make_neox_weights(stored::f32, 5, 1), c.n_ctx),
         [](const std::string & p, gpt_neox_model & m, gpt_vocab & v) { return gpt_neox_model_load(p, m, v, 405, 0); },
         [](gpt_neox_model & m, int at, const ids_t & x, logits_t & l, uint64_t & mpt) {
             return gpt_neox_eval(m, k_threads, at, x, l, mpt, false);
         })},
    {"mpt_no_scratch", 3072, 2816, 256,
     LONG_RUN(
         mpt_model, with_word(with_word(mpt_file(make_mpt_weights(stored::f32, 5, 0.0f)), 8, c.n_ctx), 12, 96),
         [](const std::string & p, mpt_model & m, gpt_vocab & v) {
             return mpt_model_load(p, m, v, 0) ? LOAD_SUCCESS : LOAD_FAIL;
         },
         [](mpt_model & m, int at, const ids_t & x, logits_t & l, uint64_t & mpt) {
             return mpt_eval(m, k_threads, at, x, l, false, mpt, false);
         })},
    // fits one graph: runs as it always did
    {"neox_v3_fits", 1024, 768, 256,
     LONG_RUN(
         gpt_neox_model, neox_long_file(make_neox_weights(stored::f32, 5, 1), c.n_ctx),
         [](const std::string & p, gpt_neox_model & m, gpt_vocab & v) { return gpt_neox_model_load(p, m, v, 405, 0); },
         [](gpt_neox_model & m, int at, const ids_t & x, logits_t & l, uint64_t & mpt) {
             return gpt_neox_eval(m, k_threads, at, x, l, mpt, true);
         })},
};

class GptLongContext : public testing::TestWithParam<long_case> {};

TEST_P(GptLongContext, LargeBatchEvaluatesAsSmallSteps) {
    const long_case & c = GetParam();
    const outcome out = c.run(c);
    ASSERT_TRUE(out.batch_evaluated);
    ASSERT_TRUE(out.steps_evaluated);
    ASSERT_EQ(out.batch.size(), out.steps.size());
    ASSERT_FALSE(out.batch.empty());
    double largest = 0.0;
    for (float x : out.steps) {
        largest = std::max(largest, (double) std::fabs(x));
    }
    for (size_t i = 0; i < out.batch.size(); ++i) {
        ASSERT_LE(rel_diff(out.batch[i], out.steps[i], largest), c.tolerance)
            << "logit " << i << ": " << out.batch[i] << " against " << out.steps[i];
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, GptLongContext, testing::ValuesIn(k_cases), test_names::param_name);

// The split itself: consecutive parts at the right positions, rows placed as one call places them,
// and a last id that cannot fit refused before anything is evaluated.
struct part_call {
    int at;
    ids_t ids;
};

// Evaluates ids 10..17 at position 100 in parts of at most `limit`; each part's rows are (id,
// position) pairs, all of them or the last.
bool eval_parts(int limit, bool all_rows, std::vector<part_call> & calls, logits_t & logits) {
    const ids_t ids = {10, 11, 12, 13, 14, 15, 16, 17};
    const auto eval = [&](int at, const ids_t & part, logits_t & rows) {
        calls.push_back({at, part});
        rows.clear();
        for (size_t i = all_rows ? 0 : part.size() - 1; i < part.size(); ++i) {
            rows.push_back((float) part[i]);
            rows.push_back((float) (at + (int) i));
        }
        return true;
    };
    return gpt_eval_in_parts(
        "test_eval", 100, ids, [limit](int n, int) { return n <= limit; }, eval, all_rows, logits);
}

TEST(GptEvalParts, ConsecutivePartsLeaveTheRowsOfOneCall) {
    for (bool all_rows : {false, true}) {
        std::vector<part_call> calls;
        logits_t logits;
        ASSERT_TRUE(eval_parts(3, all_rows, calls, logits));
        ASSERT_EQ(calls.size(), 3u);
        EXPECT_EQ(calls[0].at, 100);
        EXPECT_EQ(calls[1].at, 103);
        EXPECT_EQ(calls[2].at, 106);
        EXPECT_EQ(calls[2].ids, (ids_t{16, 17}));
        logits_t expected;
        for (int i = all_rows ? 0 : 7; i < 8; ++i) {
            expected.push_back((float) (10 + i));
            expected.push_back((float) (100 + i));
        }
        EXPECT_EQ(logits, expected);
    }
}

TEST(GptEvalParts, ALastIdThatCannotFitIsRefusedBeforeAnyPart) {
    std::vector<part_call> calls;
    logits_t logits = {1.0f};
    testing::internal::CaptureStderr();
    EXPECT_FALSE(eval_parts(0, false, calls, logits));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(logits, logits_t{1.0f});
    EXPECT_NE(err.find("test_eval: a token at position 107 does not fit the evaluation buffers"), std::string::npos)
        << err;
}

} // namespace
