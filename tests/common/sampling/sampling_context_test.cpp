// The sampling context over a tiny vocabulary and output rows set by hand: biases, guidance and
// penalties on the logits, the special modes (greedy, most probable, mirostat), the chain and its
// draw, the grammar's lazy filter with its one second pass, history and grammar bookkeeping, and
// the settings printouts.
#include "sampling/sampling.h"

#include "grammar/llama-grammar.h"
#include "model/llama-model.h"
#include "runtime/llama-context.h"
#include "test-names.h"
#include "../common_fixture.h"
#include "test-sanitizers.h"
#include "failing-requests.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <climits>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// A context record whose only output row is the given logits.
struct row_context {
    llama_context      ctx;
    std::vector<float> logits;

    row_context(const llama_model * model, std::vector<float> row) : logits(std::move(row)) {
        ctx.model      = model;
        ctx.logits     = logits.data();
        ctx.n_outputs  = 1;
        ctx.output_ids = { 0 };
    }
    row_context(const row_context &) = delete;
    ~row_context() { ctx.logits = nullptr; }
};

struct sampling_deleter {
    void operator()(llama_sampling_context * s) const { llama_sampling_free(s); }
};
using sampling_ptr = std::unique_ptr<llama_sampling_context, sampling_deleter>;

// The surprise (-log2 p) of X among the candidates a draw left, in double precision.
double surprise_of(const llama_sampling_context & s, llama_token X) {
    double top = -INFINITY, sum = 0, logit_x = NAN;
    for (size_t k = 0; k < s.n_valid; k++) {
        top = std::max(top, (double) s.cur[k].logit);
    }
    for (size_t k = 0; k < s.n_valid; k++) {
        sum += std::exp(s.cur[k].logit - top);
        if (s.cur[k].id == X) {
            logit_x = s.cur[k].logit;
        }
    }
    return -std::log2(std::exp(logit_x - top) / sum);
}

class SamplingContext : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(model, nullptr);
        n_vocab = llama_n_vocab(model.get());
        std::mt19937 rng(5);
        std::normal_distribution<float> normal(0.0f, 2.0f);
        base.resize(n_vocab);
        for (float & l : base) {
            l = normal(rng);
        }
    }
    llama_token id(const std::string & text) const {
        const auto it = model->vocab.token_to_id.find(text);
        return it == model->vocab.token_to_id.end() ? -1 : it->second;
    }
    std::string piece(llama_token t) const {
        return t < 0 ? "<none>" : model->vocab.cache_token_to_piece.at(t);
    }
    int arg_max(const std::vector<float> & v) const { return (int) (std::max_element(v.begin(), v.end()) - v.begin()); }
    // A greedy context whose grammar takes "ab", with a history of n_prev tokens.
    static sampling_ptr ab_sampler(int32_t n_prev) {
        llama_sampling_params params;
        params.temp = 0.0f;
        params.n_prev = n_prev;
        params.grammar = "root ::= \"ab\"";
        return sampling_ptr(llama_sampling_init(params));
    }

    model_ptr          model = load_vocab_model();
    int                n_vocab = 0;
    std::vector<float> base;
};

TEST_F(SamplingContext, GreedyTakesTheArgMaxAfterBiasesAndPenalties) {
    llama_sampling_params params;
    params.temp = 0.0f;
    params.repeat_penalty = 1.5f;
    const int top = arg_max(base);
    const int second = (top + 1) % n_vocab;
    base[second] = base[top] - 0.25f;
    params.logit_bias[second] = 1.0f;      // second now leads by 0.75
    params.logit_bias[n_vocab + 3] = 5.0f; // outside the vocabulary: skipped
    params.logit_bias[-2] = 5.0f;
    row_context row(model.get(), base);
    sampling_ptr s(llama_sampling_init(params));
    EXPECT_EQ(llama_sampling_sample(s.get(), &row.ctx, nullptr), second);
    EXPECT_EQ(s->n_valid, 0u);
    EXPECT_FLOAT_EQ(row.logits[second], base[second] + 1.0f); // biases go into the context's row

    // Once second is in the history it is penalised: the arg max of the penalised row wins.
    llama_sampling_accept(s.get(), &row.ctx, second, true);
    std::vector<float> expected = base;
    expected[second] += 1.0f;
    expected[second] = expected[second] <= 0 ? expected[second] * 1.5f : expected[second] / 1.5f;
    expected[0] = expected[0] <= 0 ? expected[0] * 1.5f : expected[0] / 1.5f; // the history starts with zeros
    row_context again(model.get(), base);
    EXPECT_EQ(llama_sampling_sample(s.get(), &again.ctx, nullptr), arg_max(expected));
}

TEST_F(SamplingContext, NegativeTemperatureTakesTheMostProbable) {
    llama_sampling_params params;
    params.temp = -1.0f;
    row_context row(model.get(), base);
    sampling_ptr s(llama_sampling_init(params));
    EXPECT_EQ(llama_sampling_sample(s.get(), &row.ctx, nullptr), arg_max(base));
    EXPECT_EQ(s->n_valid, (size_t) n_vocab);
}

TEST_F(SamplingContext, PenaltiesAndTheNewline) {
    const llama_token nl = llama_token_nl(model.get());
    ASSERT_GE(nl, 0);
    std::vector<float> row_logits(n_vocab, 1.0f);
    row_logits[10] = 0.0f;
    row_logits[11] = 2.0f;
    row_logits[nl] = 3.0f;

    for (bool penalize_nl : { false, true }) {
        llama_sampling_params params;
        params.repeat_penalty = 1.1f;
        params.frequency_penalty = 0.5f;
        params.presence_penalty = 0.25f;
        params.penalize_nl = penalize_nl;
        params.n_prev = 8;
        sampling_ptr s(llama_sampling_init(params));
        row_context row(model.get(), row_logits);
        for (llama_token t : { 10, 11, nl, 10 }) {
            llama_sampling_accept(s.get(), &row.ctx, t, true);
        }
        const llama_token_data_array cur = llama_sampling_prepare(s.get(), &row.ctx, nullptr);
        ASSERT_EQ(cur.size, (size_t) n_vocab);
        EXPECT_FLOAT_EQ(cur.data[10].logit, -1.25f);
        EXPECT_FLOAT_EQ(cur.data[11].logit, 2.0f / 1.1f - 0.75f);
        EXPECT_FLOAT_EQ(cur.data[nl].logit, penalize_nl ? 3.0f / 1.1f - 0.75f : 3.0f);
        EXPECT_FLOAT_EQ(cur.data[12].logit, 1.0f);
    }
}

TEST_F(SamplingContext, PenaltyWindow) {
    std::vector<float> ones(n_vocab, 1.0f);
    auto penalised = [&](int32_t repeat_last_n, bool use_penalty_tokens) {
        llama_sampling_params params;
        params.repeat_penalty = 2.0f;
        params.n_prev = 4;
        params.repeat_last_n = repeat_last_n;
        params.use_penalty_tokens = use_penalty_tokens;
        params.penalty_tokens = { 20, 21 };
        sampling_ptr s(llama_sampling_init(params));
        row_context row(model.get(), ones);
        for (llama_token t : { 30, 31, 32 }) {
            llama_sampling_accept(s.get(), &row.ctx, t, true);
        }
        const llama_token_data_array cur = llama_sampling_prepare(s.get(), &row.ctx, nullptr);
        std::vector<llama_token> out;
        for (size_t i = 0; i < cur.size; i++) {
            if (cur.data[i].logit != 1.0f) {
                out.push_back(cur.data[i].id);
            }
        }
        return out;
    };
    EXPECT_EQ(penalised(0, false), (std::vector<llama_token>{}));
    EXPECT_EQ(penalised(2, false), (std::vector<llama_token>{ 31, 32 }));
    EXPECT_EQ(penalised(64, false), (std::vector<llama_token>{ 0, 30, 31, 32 })); // the whole history: a 0 and three ids
    EXPECT_EQ(penalised(-1, false), (std::vector<llama_token>{ 0, 30, 31, 32 }));
    EXPECT_EQ(penalised(1, true), (std::vector<llama_token>{ 21 }));
}

TEST_F(SamplingContext, PreparingTwiceAddsBiasesTwice) {
    llama_sampling_params params;
    params.logit_bias[7] = 0.5f;
    sampling_ptr s(llama_sampling_init(params));
    row_context row(model.get(), base);
    llama_sampling_prepare(s.get(), &row.ctx, nullptr);
    llama_sampling_prepare(s.get(), &row.ctx, nullptr);
    EXPECT_FLOAT_EQ(row.logits[7], base[7] + 1.0f);
}

TEST_F(SamplingContext, GuidanceMixesLogProbabilities) {
    llama_sampling_params params;
    params.cfg_scale = 2.0f;
    sampling_ptr s(llama_sampling_init(params));
    std::vector<float> guidance(n_vocab);
    for (int i = 0; i < n_vocab; i++) {
        guidance[i] = base[(i + 7) % n_vocab];
    }
    row_context row(model.get(), base);
    row_context cfg(model.get(), guidance);
    llama_sampling_prepare(s.get(), &row.ctx, &cfg.ctx);
    auto log_softmax = [](std::vector<float> v) {
        double m = *std::max_element(v.begin(), v.end()), sum = 0;
        for (float x : v) sum += std::exp(x - m);
        std::vector<double> out;
        for (float x : v) out.push_back(x - m - std::log(sum));
        return out;
    };
    const std::vector<double> lp = log_softmax(base), gp = log_softmax(guidance);
    for (int i = 0; i < n_vocab; i += 17) {
        EXPECT_NEAR(row.logits[i], 2.0 * (lp[i] - gp[i]) + gp[i], 1e-4) << i;
    }
}

// The draws come from the chain's own generator, seeded with the given seed: the same seed
// repeats them, another seed does not.
TEST_F(SamplingContext, SeededChainReproduces) {
    llama_sampling_params params;
    params.min_keep = 3;
    std::vector<llama_token> first, second, other;
    for (auto * out : { &first, &second, &other }) {
        params.seed = out == &other ? 43 : 42;
        sampling_ptr s(llama_sampling_init(params));
        EXPECT_TRUE(s->rng == std::mt19937(params.seed));
        for (int i = 0; i < 30; i++) {
            row_context row(model.get(), base);
            const llama_token t = llama_sampling_sample(s.get(), &row.ctx, nullptr);
            ASSERT_GE(t, 0);
            out->push_back(t);
            EXPECT_GE(s->n_valid, 3u);
            EXPECT_LE(s->n_valid, 40u); // top-k 40 first
        }
    }
    EXPECT_EQ(first, second);
    EXPECT_NE(first, other);
}

// A dynamic range turns the temperature step into the entropy-scaled one over [temp - range,
// temp + range], its lower end held at 0; the chain's candidates are then those the entropy step
// leaves, not those of the plain temperature.
TEST_F(SamplingContext, DynamicTemperatureScalesByEntropyInItsRange) {
    const struct {
        float temp, range, exponent, min_temp, max_temp;
    } rows[] = { { 0.8f, 0.5f, 1.0f, 0.3f, 1.3f }, { 0.4f, 1.0f, 2.0f, 0.0f, 1.4f } };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.range);
        llama_sampling_params params;
        params.temp = r.temp;
        params.dynatemp_range = r.range;
        params.dynatemp_exp = r.exponent;
        params.sampling_seq = { llama_sampler_type::TEMPERATURE };
        row_context row(model.get(), base);
        sampling_ptr s(llama_sampling_init(params));
        ASSERT_GE(llama_sampling_sample(s.get(), &row.ctx, nullptr), 0);
        ASSERT_EQ(s->n_valid, (size_t) n_vocab);

        // The logits by id after one step over the raw row.
        const auto logits_by_id = [&](const std::function<void(llama_token_data_array *)> & step) {
            std::vector<llama_token_data> data;
            for (int i = 0; i < n_vocab; i++) {
                data.push_back({ i, base[i], 0.0f });
            }
            llama_token_data_array arr = { data.data(), data.size(), false };
            step(&arr);
            std::vector<float> by_id(n_vocab);
            for (size_t k = 0; k < arr.size; k++) {
                by_id[arr.data[k].id] = arr.data[k].logit;
            }
            return by_id;
        };
        const std::vector<float> entropy = logits_by_id([&](llama_token_data_array * a) {
            llama_sample_entropy(&row.ctx, a, r.min_temp, r.max_temp, r.exponent, 0.0f);
        });
        const std::vector<float> plain =
            logits_by_id([&](llama_token_data_array * a) { llama_sample_temp(&row.ctx, a, r.temp, 0.0f); });
        std::vector<float> got(n_vocab);
        for (size_t k = 0; k < s->n_valid; k++) {
            got[s->cur[k].id] = s->cur[k].logit;
        }
        EXPECT_EQ(got, entropy);
        EXPECT_NE(got, plain);
    }
}

TEST_F(SamplingContext, MirostatUpdatesMu) {
    for (int version : { 1, 2 }) {
        llama_sampling_params params;
        params.mirostat = version;
        params.temp = 1.0f;
        params.mirostat_ent = 3.0f;
        params.mirostat_lr = 0.2f;
        sampling_ptr s(llama_sampling_init(params));
        s->mirostat_mu = 6.0f;
        row_context seeded(model.get(), base);
        llama_set_rng_seed(&seeded.ctx, 1234);
        std::mt19937 rng(9);
        std::normal_distribution<float> normal(0.0f, 2.0f);
        for (int i = 0; i < 20; i++) {
            for (float & l : seeded.logits) {
                l = normal(rng);
            }
            const float mu_before = s->mirostat_mu;
            const llama_token X = llama_sampling_sample(s.get(), &seeded.ctx, nullptr);
            ASSERT_GE(X, 0);
            EXPECT_NEAR(s->mirostat_mu, mu_before - 0.2 * (surprise_of(*s, X) - 3.0), 1e-4) << "version " << version << " draw " << i;
        }
    }
}

// Mirostat's state starts at twice the target surprise, so the first draw of a new context is not
// cut down to the single best candidate.
TEST_F(SamplingContext, MirostatStartsFromTwiceTheTarget) {
    llama_sampling_params params;
    params.mirostat = 2;
    params.temp = 1.0f;
    params.mirostat_ent = 3.0f;
    sampling_ptr s(llama_sampling_init(params));
    EXPECT_FLOAT_EQ(s->mirostat_mu, 6.0f);

    // Reference: the candidates whose surprise -log2(p) is at most 2 x 3 under the softmax.
    double top = -INFINITY, sum = 0;
    for (float l : base) {
        top = std::max(top, (double) l);
    }
    for (float l : base) {
        sum += std::exp(l - top);
    }
    size_t expected = 0;
    for (float l : base) {
        expected += -std::log2(std::exp(l - top) / sum) <= 6.0 ? 1 : 0;
    }
    ASSERT_GT(expected, 1u);
    row_context row(model.get(), base);
    llama_set_rng_seed(&row.ctx, 77);
    ASSERT_GE(llama_sampling_sample(s.get(), &row.ctx, nullptr), 0);
    EXPECT_EQ(s->n_valid, expected);
}

const char * const letters_grammar = "root ::= [a-c]+";

TEST_F(SamplingContext, GrammarFiltersOnlyWhenTheFreeChoiceIsRejected) {
    llama_sampling_params params;
    params.temp = 0.0f;
    params.grammar = letters_grammar;
    sampling_ptr s(llama_sampling_init(params));
    ASSERT_NE(s, nullptr);

    // The free choice "b" is allowed: nothing else is filtered.
    std::vector<float> logits = base;
    logits[id("b")] = 50.0f;
    row_context allowed(model.get(), logits);
    EXPECT_EQ(llama_sampling_sample(s.get(), &allowed.ctx, nullptr), id("b"));
    EXPECT_TRUE(std::isfinite(s->cur[id("z")].logit));

    // The free choice "z" is rejected: one second pass over the filtered candidates takes "c",
    // and the row's logits are what they were (the biases applied once).
    logits = base;
    logits[id("z")] = 50.0f;
    logits[id("c")] = 40.0f;
    params.logit_bias[id("c")] = 0.5f;
    sampling_ptr biased(llama_sampling_init(params));
    row_context rejected(model.get(), logits);
    EXPECT_EQ(llama_sampling_sample(biased.get(), &rejected.ctx, nullptr), id("c"));
    EXPECT_FALSE(std::isfinite(biased->cur[id("z")].logit));
    EXPECT_FLOAT_EQ(rejected.logits[id("c")], 40.5f);
    EXPECT_FLOAT_EQ(rejected.logits[id("z")], 50.0f);
}

// A free mirostat draw that the grammar rejects is made again; only the kept draw moves mu.
TEST_F(SamplingContext, MirostatLearnsOnlyFromTheKeptDraw) {
    for (int version : { 1, 2 }) {
        llama_sampling_params params;
        params.mirostat = version;
        params.temp = 1.0f;
        params.mirostat_ent = 3.0f;
        params.mirostat_lr = 0.2f;
        params.grammar = letters_grammar;
        sampling_ptr s(llama_sampling_init(params));
        ASSERT_NE(s, nullptr);
        std::vector<float> logits = base;
        logits[id("z")] = 30.0f; // the free draw, which the grammar refuses
        logits[id("a")] = 3.0f;
        logits[id("b")] = 2.5f;
        logits[id("c")] = 2.0f;
        row_context row(model.get(), logits);
        llama_set_rng_seed(&row.ctx, 4321);
        const float mu_before = s->mirostat_mu;
        const llama_token X = llama_sampling_sample(s.get(), &row.ctx, nullptr);
        ASSERT_GE(X, 0);
        ASSERT_NE(X, id("z"));
        EXPECT_NEAR(s->mirostat_mu, mu_before - 0.2 * (surprise_of(*s, X) - 3.0), 1e-4) << "version " << version;
    }
}

TEST_F(SamplingContext, AcceptAdvancesGrammarAndHistory) {
    sampling_ptr s = ab_sampler(3);
    ASSERT_NE(s, nullptr);
    row_context row(model.get(), base);
    llama_sampling_accept(s.get(), &row.ctx, id("a"), true);
    EXPECT_EQ(s->prev, (std::vector<llama_token>{ 0, 0, id("a") }));
    EXPECT_EQ(llama_sampling_last(s.get()), id("a"));
    EXPECT_EQ(llama_sampling_prev_str(s.get(), &row.ctx, 1), "a");

    // Only "b" continues (a letter or a byte token); greedy finds it through the second pass.
    EXPECT_EQ(piece(llama_sampling_sample(s.get(), &row.ctx, nullptr)), "b");

    sampling_ptr copy = ab_sampler(3);
    llama_sampling_cp(s.get(), copy.get());
    EXPECT_EQ(copy->prev, s->prev);
    llama_sampling_accept(copy.get(), &row.ctx, id("b"), true);
    EXPECT_EQ(copy->grammar->stacks.size(), 1u);
    EXPECT_TRUE(copy->grammar->stacks[0].empty());
    EXPECT_FALSE(s->grammar->stacks[0].empty());

    llama_sampling_accept(s.get(), &row.ctx, -1, true); // a failed draw changes nothing
    EXPECT_EQ(llama_sampling_last(s.get()), id("a"));

    llama_sampling_reset(s.get());
    EXPECT_EQ(s->prev, (std::vector<llama_token>{ 0, 0, 0 }));
    EXPECT_TRUE(s->cur.empty());
    row_context fresh(model.get(), base);
    EXPECT_EQ(piece(llama_sampling_sample(s.get(), &fresh.ctx, nullptr)), "a");
}

// A copy whose memory runs out part-way leaves the destination as it was: its own grammar (not
// one already freed, which freeing the context would free again) and its own history.
struct failed_copy_case {
    const char * name;
    size_t       refused_bytes; // the size of the request that fails
};
TEST_ROW_NAME(failed_copy_case, name)

constexpr int k_copy_history = 11; // a history whose copy no other request of the copy matches in size

const failed_copy_case k_failed_copies[] = {
    {"grammar_record", sizeof(llama_grammar)},
    {"history", k_copy_history * sizeof(llama_token)},
};

class SamplingFailedCopy : public SamplingContext, public testing::WithParamInterface<failed_copy_case> {};

TEST_P(SamplingFailedCopy, LeavesTheDestinationAsItWas) {
    if (!failing_requests::is_installed()) {
        GTEST_SKIP() << "allocations cannot be refused in this build";
    }
    sampling_ptr src = ab_sampler(k_copy_history);
    sampling_ptr dst = ab_sampler(3); // a shorter history, so that taking the source's needs new room
    ASSERT_NE(src, nullptr);
    ASSERT_NE(dst, nullptr);
    row_context row(model.get(), base);
    llama_sampling_accept(src.get(), &row.ctx, id("a"), true);
    llama_sampling_accept(dst.get(), &row.ctx, id("b"), false);
    const llama_grammar * grammar_before = dst->grammar;
    const std::vector<llama_token> prev_before = dst->prev;

    const failing_requests::refusal r = failing_requests::refuse_next_on_this_thread(
        GetParam().refused_bytes, [&] { llama_sampling_cp(src.get(), dst.get()); });
    ASSERT_TRUE(r.was_refused);
    EXPECT_TRUE(r.has_thrown);
    EXPECT_EQ(dst->grammar, grammar_before);
    EXPECT_EQ(dst->prev, prev_before);
    // its grammar is still at the start: "a" is the one token it takes
    row_context fresh(model.get(), base);
    EXPECT_EQ(piece(llama_sampling_sample(dst.get(), &fresh.ctx, nullptr)), "a");
}

INSTANTIATE_TEST_SUITE_P(Sampling, SamplingFailedCopy, testing::ValuesIn(k_failed_copies), test_names::param_name);

// A reset whose new grammar cannot be had says so, and keeps the grammar it had, instead of going
// on to sample without one.
TEST_F(SamplingContext, AResetThatRunsOutOfMemoryThrowsAndKeepsItsGrammar) {
    if (!failing_requests::is_installed()) {
        GTEST_SKIP() << "allocations cannot be refused in this build";
    }
    sampling_ptr s = ab_sampler(3);
    ASSERT_NE(s, nullptr);
    row_context row(model.get(), base);
    llama_sampling_accept(s.get(), &row.ctx, id("a"), true);
    const llama_grammar * grammar_before = s->grammar;

    const failing_requests::refusal r = failing_requests::refuse_next_on_this_thread(
        sizeof(llama_grammar), [&] { llama_sampling_reset(s.get()); });
    ASSERT_TRUE(r.was_refused);
    EXPECT_TRUE(r.has_thrown);
    EXPECT_EQ(s->grammar, grammar_before);
    row_context after_a(model.get(), base);
    EXPECT_EQ(piece(llama_sampling_sample(s.get(), &after_a.ctx, nullptr)), "b");

    llama_sampling_reset(s.get());
    row_context fresh(model.get(), base);
    EXPECT_EQ(piece(llama_sampling_sample(s.get(), &fresh.ctx, nullptr)), "a");
}

TEST_F(SamplingContext, NoHistory) {
    llama_sampling_params params;
    params.n_prev = 0;
    sampling_ptr s(llama_sampling_init(params));
    row_context row(model.get(), base);
    llama_sampling_accept(s.get(), &row.ctx, 5, true);
    EXPECT_EQ(llama_sampling_last(s.get()), -1);
    EXPECT_EQ(llama_sampling_prev_str(s.get(), &row.ctx, 3), "");
    EXPECT_GE(llama_sampling_sample(s.get(), &row.ctx, nullptr), 0);
}

TEST_F(SamplingContext, PrevStrOfNoTokensIsEmpty) {
    llama_sampling_params params;
    params.n_prev = 3;
    sampling_ptr s(llama_sampling_init(params));
    row_context row(model.get(), base);
    llama_sampling_accept(s.get(), &row.ctx, id("a"), true);
    llama_sampling_accept(s.get(), &row.ctx, id("b"), true);
    EXPECT_EQ(llama_sampling_prev_str(s.get(), &row.ctx, 2), "ab");
    EXPECT_EQ(llama_sampling_prev_str(s.get(), &row.ctx, 7), llama_sampling_prev_str(s.get(), &row.ctx, 3));
    for (int n : { 0, -1, INT_MIN }) {
        EXPECT_EQ(llama_sampling_prev_str(s.get(), &row.ctx, n), "") << n;
    }
}

TEST_F(SamplingContext, NothingToChoose) {
    llama_sampling_params params;
    sampling_ptr s(llama_sampling_init(params));
    row_context dead(model.get(), std::vector<float>(n_vocab, -INFINITY));
    EXPECT_EQ(llama_sampling_sample(s.get(), &dead.ctx, nullptr), -1);
    testing::internal::CaptureStderr();
    row_context row(model.get(), base);
    EXPECT_EQ(llama_sampling_sample(s.get(), &row.ctx, nullptr, 3), -1); // no such output row
    testing::internal::GetCapturedStderr();

    params.grammar = letters_grammar;
    sampling_ptr g(llama_sampling_init(params));
    std::vector<float> only_z(n_vocab, -INFINITY);
    only_z[id("z")] = 1.0f;
    row_context z(model.get(), only_z);
    EXPECT_EQ(llama_sampling_sample(g.get(), &z.ctx, nullptr), -1);
}

struct bad_grammar_case {
    const char * name;
    const char * text;
    const char * message;
};
TEST_ROW_NAME(bad_grammar_case, name)

class SamplingBadGrammar : public testing::TestWithParam<bad_grammar_case> {};

TEST_P(SamplingBadGrammar, GivesNullWithAMessage) {
    llama_sampling_params params;
    params.grammar = GetParam().text;
    testing::internal::CaptureStderr();
    llama_sampling_context * s = llama_sampling_init(params);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(s, nullptr);
    EXPECT_NE(err.find(GetParam().message), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(Sampling, SamplingBadGrammar, testing::Values(
    bad_grammar_case{ "does_not_parse", "root ::= [a", "llama_sampling_init: failed to parse grammar\n" },
    bad_grammar_case{ "no_root", "start ::= \"a\"", "llama_sampling_init: grammar does not contain a 'root' symbol\n" },
    bad_grammar_case{ "left_recursion", "root ::= root \"a\"",
                      "llama_sampling_init: failed to initialise the grammar: unsupported grammar, left recursion detected" }),
    test_names::param_name);

// In a child limited to 1 GiB of address space, a history of 2^31 - 1 tokens (8 GiB).
[[noreturn]] void init_with_a_huge_history() {
    rlimit limit;
    limit.rlim_cur = limit.rlim_max = 1ull << 30;
    setrlimit(RLIMIT_AS, &limit);
    llama_sampling_params params;
    params.n_prev = INT32_MAX;
    llama_sampling_context * s = llama_sampling_init(params);
    exit(s == nullptr ? 0 : 1);
}

TEST(SamplingInitDeathTest, HistoryThatCannotBeAllocatedGivesNull) {
    SKIP_UNDER_ADDRESS_SANITIZER("a small address-space limit");
    EXPECT_EXIT(init_with_a_huge_history(), testing::ExitedWithCode(0),
                "llama_sampling_init: cannot keep a history of 2147483647 tokens");
}

TEST(SamplingPrint, SettingsAndOrder) {
    llama_sampling_params params;
    EXPECT_EQ(llama_sampling_print(params),
              "\trepeat_last_n = 64, repeat_penalty = 1.000, frequency_penalty = 0.000, presence_penalty = 0.000\n"
              "\ttop_k = 40, tfs_z = 1.000, top_p = 0.950, min_p = 0.050, typical_p = 1.000, temp = 0.800\n"
              "\tmirostat = 0, mirostat_lr = 0.100, mirostat_ent = 5.000");
    EXPECT_EQ(llama_sampling_order_print(params),
              "CFG -> Penalties -> top_k -> tfs_z -> typical_p -> top_p -> min_p -> temperature ");
    params.sampling_seq = llama_sampling_types_from_chars("kxt");
    EXPECT_EQ(llama_sampling_order_print(params), "CFG -> Penalties -> top_k -> temperature ");
    params.mirostat = 2;
    EXPECT_EQ(llama_sampling_order_print(params), "CFG -> Penalties -> mirostat ");
}

} // namespace
