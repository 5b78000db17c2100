// Beam search on a tiny model against a naive beam search that decodes every prefix afresh in a
// second context: the beams of every step (tokens and p), the committed prefixes and the winner,
// also over a context that keeps every token's logits; one beam is greedy; no steps give one
// empty beam; widths beyond the vocabulary, callbacks that zero every p, a width of 0 and a cache
// that runs full end cleanly. For several widths, with and without an end token, every
// callback's beams come in the order of the bounded heaps' own steps.
#include "../runtime/runtime_fixture.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

using namespace runtime_test;

namespace {

// Copied when a callback starts on a beam, before the recorder changes anything, so p is the value
// the search handed over. With end_at_call the mark set during that same call does not show in eob
// here; with eos it does.
struct seen_beam {
    std::vector<llama_token> tokens; // committed so far + the beam's own
    float p;
    bool  eob;
};

struct seen_call {
    std::vector<seen_beam>   beams;
    // On the last call nothing more is committed, so this repeats the value of the call before.
    std::vector<llama_token> committed_after; // everything committed once this call returned
    bool last_call;
};

// Records every call; optionally zeroes every beam's p.
struct recorder {
    std::vector<llama_token> committed;
    std::vector<seen_call>   calls;
    bool zero_p = false;
    // Counts from 0: calls grows only after the loop over the beams, so its size is the index of
    // the call in progress. The value 2 therefore means the third call, and -1 matches no call.
    int  end_at_call = -1; // marks every beam ended in that call
    llama_token eos = -1;  // marks every beam ended whose last token it is

    // Runs once per step and once more for the winner. Each beam is rebuilt as a full sequence by
    // putting the committed tokens in front of its own. With {4, 7} committed, a beam holding {9}
    // is stored as {4, 7, 9}, which compares directly with the reference searches that never split
    // off a prefix.
    static void callback(void * data, llama_beams_state state) {
        auto * self = static_cast<recorder *>(data);
        seen_call call;
        call.last_call = state.last_call;
        for (size_t i = 0; i < state.n_beams; i++) {
            // b refers to the search's own entry, so the writes through state.beams below also
            // change what b shows. The copy into call.beams has to come before them.
            const llama_beam_entry & b = state.beams[i];
            std::vector<llama_token> full = self->committed;
            full.insert(full.end(), b.tokens, b.tokens + b.n_tokens);
            call.beams.push_back({ full, b.p, b.eob });
            if (self->zero_p) {
                state.beams[i].p = 0.0f;
            }
            if ((int) self->calls.size() == self->end_at_call) {
                state.beams[i].eob = true;
            }
            // The length check comes first, because a beam whose tokens are all committed has none
            // of its own left to look at.
            if (b.n_tokens > 0 && b.tokens[b.n_tokens - 1] == self->eos) {
                state.beams[i].eob = true;
                call.beams.back().eob = true;
            }
        }
        // The shared prefix is taken from beam 0, as it is the same in every beam. Later calls
        // hand over beams without these tokens, so leaving this out would lose them from every
        // later record. The last call is skipped, since its winner is already complete in
        // call.beams.
        if (!state.last_call && state.n_beams > 0) {
            self->committed.insert(self->committed.end(), state.beams[0].tokens,
                                   state.beams[0].tokens + state.common_prefix_length);
        }
        call.committed_after = self->committed;
        self->calls.push_back(call);
    }
};

class BeamSearch : public testing::Test {
protected:
    void SetUp() override {
        write_reference_llama(g_, reference_config());
        model_ = load_model(g_.write());
        // A fatal check, because the next line needs a loaded model.
        ASSERT_NE(model_, nullptr);
        n_vocab_ = llama_n_vocab(model_.get());
        // A prompt after which the beams soon agree on their first tokens, so that steps commit.
        prompt_ = prompt_tokens(5, (uint32_t) n_vocab_, 1);
    }

    // A context that has just decoded the prompt. One that keeps the logits of every token
    // decodes the last prompt token alone, so that its first row is the one the search starts from.
    context_ptr prompted(uint32_t n_ctx = 256, bool logits_all = false) {
        llama_context_params params = small_params(n_ctx);
        params.logits_all = logits_all;
        context_ptr ctx = new_context(model_.get(), params);
        std::vector<llama_token> p = prompt_;
        // With logits_all a prompt of 5 tokens goes in as 4 and then 1 at position 4, while
        // otherwise all 5 go in together. Decoded in one piece under logits_all, row 0 would
        // belong to the first prompt token and not the last.
        const int32_t n_first = logits_all ? (int32_t) p.size() - 1 : (int32_t) p.size();
        // EXPECT and not ASSERT, here and in the other helpers that return a value: ASSERT needs a
        // function returning void.
        EXPECT_EQ(llama_decode(ctx.get(), llama_batch_get_one(p.data(), n_first, 0, 0)), 0);
        if (n_first < (int32_t) p.size()) {
            EXPECT_EQ(llama_decode(ctx.get(), llama_batch_get_one(p.data() + n_first, 1, n_first, 0)), 0);
        }
        return ctx;
    }

    // Runs one search on a fresh context and returns its record. The prompt fills positions 0 to
    // size - 1, so its size is passed as the count of tokens already decoded.
    recorder search(size_t n_beams, int32_t n_predict, bool zero_p = false, uint32_t n_ctx = 256, bool logits_all = false) {
        context_ptr ctx = prompted(n_ctx, logits_all);
        recorder rec;
        rec.zero_p = zero_p;
        llama_beam_search(ctx.get(), recorder::callback, &rec, n_beams, (int32_t) prompt_.size(), n_predict);
        return rec;
    }

    // Next-token probabilities after prompt + tokens, decoded afresh.
    std::vector<double> next_probs(llama_context * ctx, const std::vector<llama_token> & tokens) {
        const std::vector<float> logits = next_logits(ctx, tokens);
        double m = -INFINITY, sum = 0;
        for (int i = 0; i < n_vocab_; i++) {
            m = std::max(m, (double) logits[i]);
        }
        std::vector<double> p(n_vocab_);
        for (int i = 0; i < n_vocab_; i++) {
            p[i] = std::exp(logits[i] - m);
            sum += p[i];
        }
        for (double & x : p) {
            x /= sum;
        }
        return p;
    }

    struct naive_beam {
        std::vector<llama_token> tokens;
        double p;
    };

    // The beams before each of n_predict steps, and after the last.
    std::vector<std::vector<naive_beam>> naive(size_t n_beams, int32_t n_predict) {
        context_ptr ctx = new_context(model_.get(), small_params());
        std::vector<std::vector<naive_beam>> states = { { { {}, 1.0 } } };
        for (int32_t step = 0; step < n_predict; step++) {
            std::vector<naive_beam> candidates;
            for (const naive_beam & b : states.back()) {
                const std::vector<double> p = next_probs(ctx.get(), b.tokens);
                std::vector<int> ids(n_vocab_);
                for (int i = 0; i < n_vocab_; i++) {
                    ids[i] = i;
                }
                std::sort(ids.begin(), ids.end(), [&](int a, int c) { return p[a] > p[c]; });
                // No more than n_beams children of one parent can survive the cut, so its best
                // n_beams are enough. With 3 beams, step one yields 3 candidates and later steps
                // 9, cut back to 3.
                for (size_t j = 0; j < std::min(n_beams, (size_t) n_vocab_); j++) {
                    naive_beam next = b;
                    next.tokens.push_back(ids[j]);
                    next.p = b.p * p[ids[j]];
                    candidates.push_back(next);
                }
            }
            std::sort(candidates.begin(), candidates.end(), [](auto & a, auto & b) { return a.p > b.p; });
            candidates.resize(std::min(candidates.size(), n_beams));
            // Scales the survivors to sum to 1: 0.5 and 0.25 become about 0.667 and 0.333. Their
            // order stays the same, and the products do not shrink towards zero over many steps.
            double sum = 0;
            for (auto & c : candidates) {
                sum += c.p;
            }
            for (auto & c : candidates) {
                c.p /= sum;
            }
            states.push_back(candidates);
        }
        return states;
    }

    // Next-token logits after prompt + tokens, decoded afresh.
    std::vector<float> next_logits(llama_context * ctx, const std::vector<llama_token> & tokens) {
        llama_kv_cache_clear(ctx);
        std::vector<llama_token> all = prompt_;
        all.insert(all.end(), tokens.begin(), tokens.end());
        EXPECT_EQ(llama_decode(ctx, llama_batch_get_one(all.data(), (int32_t) all.size(), 0, 0)), 0);
        const float * logits = llama_get_logits_ith(ctx, -1);
        return std::vector<float>(logits, logits + n_vocab_);
    }

    struct heap_beam {
        std::vector<llama_token> tokens;
        float p;
        bool  eob;
    };

    // The search step by step with the standard heaps, in single precision: the beams each
    // callback sees, in their order, and the winner. A beam ends when its last token is eos.
    std::vector<std::vector<heap_beam>> heap_search(size_t n_beams, int32_t n_predict, llama_token eos) {
        context_ptr ctx = new_context(model_.get(), small_params());
        // Standard heaps keep the greatest element in front. Ordering by a.p > b.p turns that
        // round, so the front is the weakest kept beam, the one to displace next.
        auto weaker = [](const heap_beam & a, const heap_beam & b) { return a.p > b.p; };
        std::vector<heap_beam> beams = { { {}, 1.0f, false } }, next_beams;
        std::vector<std::vector<heap_beam>> seen;
        // The beam with the highest p; on equal p an ended beam wins over one still running.
        auto top = [&]() {
            return std::max_element(beams.begin(), beams.end(), [](auto & a, auto & b) {
                return a.p < b.p || (a.p == b.p && !a.eob && b.eob);
            });
        };
        for (int32_t step = 0; step < n_predict; step++) {
            // Once the leading beam has ended the search is decided: a child's p is its parent's
            // times a probability of at most 1, and scaling treats all beams alike, so none can
            // overtake it. The flags are set further down, so an end token seen in one step stops
            // the loop at the start of the next.
            if (top()->eob || std::all_of(beams.begin(), beams.end(), [](auto & b) { return b.eob; })) {
                break;
            }
            for (heap_beam & b : beams) {
                b.eob = !b.tokens.empty() && b.tokens.back() == eos;
            }
            seen.push_back(beams);
            // The leftovers of an earlier step are kept and zeroed, not cleared, because the slots
            // they hold shape the heap order. With 3 beams, step two starts with one leftover, the
            // empty beam: two children fill the list, make_heap brings the zero to the front, and
            // the third child replaces it.
            for (heap_beam & b : next_beams) {
                b.p = 0.0f;
            }
            for (const heap_beam & beam : beams) {
                // An ended beam is not extended. It competes for a place with its p unchanged, so
                // it can still be pushed out by stronger running beams.
                if (beam.eob) {
                    if (next_beams.size() < n_beams) {
                        next_beams.push_back(beam);
                        // The list becomes a heap only at the moment it is full; until then it is
                        // in plain order of arrival, and front() would not be the weakest.
                        if (next_beams.size() == n_beams) {
                            std::make_heap(next_beams.begin(), next_beams.end(), weaker);
                        }
                    } else if (beam.p > next_beams.front().p) {
                        std::pop_heap(next_beams.begin(), next_beams.end(), weaker);
                        next_beams.back() = beam;
                        std::push_heap(next_beams.begin(), next_beams.end(), weaker);
                    }
                    continue;
                }
                const std::vector<float> l = next_logits(ctx.get(), beam.tokens);
                float m = -INFINITY, sum = 0.0f;
                for (float x : l) {
                    m = std::max(m, x);
                }
                for (float x : l) {
                    sum += expf(x - m);
                }
                // Factor that turns expf(logit - m) into a probability.
                const float z = 1.0f / sum;
                const size_t k = std::min(n_beams, l.size());
                // A second bounded heap picks the k highest logits with the lowest of them in
                // front. The comparison is strict, so a later token with a logit equal to the
                // front does not replace it. sel is left in heap order, not sorted, and this
                // decides the order in which children are offered to next_beams.
                std::vector<llama_token_data> sel;
                auto higher = [](const llama_token_data & a, const llama_token_data & b) { return a.logit > b.logit; };
                for (size_t i = 0; i < k; i++) {
                    sel.push_back({ (llama_token) i, l[i], NAN });
                }
                std::make_heap(sel.begin(), sel.end(), higher);
                for (size_t i = k; i < l.size(); i++) {
                    if (l[i] > sel.front().logit) {
                        std::pop_heap(sel.begin(), sel.end(), higher);
                        sel.back() = { (llama_token) i, l[i], NAN };
                        std::push_heap(sel.begin(), sel.end(), higher);
                    }
                }
                auto extended = [&](size_t i, float p) {
                    heap_beam b = beam;
                    b.tokens.push_back(sel[i].id);
                    b.p = p;
                    return b;
                };
                size_t i = 0;
                for (; i < k && next_beams.size() < n_beams; i++) {
                    // The grouping of this product fixes its rounding in single precision, which
                    // can decide the order of beams that are nearly equal. The same expression is
                    // used in all three loops.
                    next_beams.push_back(extended(i, beam.p * (z * expf(sel[i].logit - m))));
                    if (next_beams.size() == n_beams) {
                        std::make_heap(next_beams.begin(), next_beams.end(), weaker);
                    }
                }
                // Replaces zeroed leftovers without comparing, so that even a child whose p is 0
                // takes over a stale slot. front() is valid here: reaching this with i < k means
                // the loop above stopped because the list was full.
                for (; i < k && next_beams.front().p == 0.0f; i++) {
                    std::pop_heap(next_beams.begin(), next_beams.end(), weaker);
                    next_beams.back() = extended(i, beam.p * (z * expf(sel[i].logit - m)));
                    std::push_heap(next_beams.begin(), next_beams.end(), weaker);
                }
                // From here the heap holds only beams of this step, and a child enters only if it
                // beats the weakest.
                for (; i < k; i++) {
                    const float q = beam.p * (z * expf(sel[i].logit - m));
                    if (q > next_beams.front().p) {
                        std::pop_heap(next_beams.begin(), next_beams.end(), weaker);
                        next_beams.back() = extended(i, q);
                        std::push_heap(next_beams.begin(), next_beams.end(), weaker);
                    }
                }
            }
            // The old beams move to next_beams and become the leftovers that the next step zeroes.
            beams.swap(next_beams);
            float sum = 0.0f;
            for (const heap_beam & b : beams) {
                sum += b.p;
            }
            for (heap_beam & b : beams) {
                b.p *= 1.0f / sum;
            }
        }
        const auto best = top();
        // Only the winner is reported, so the order of the others no longer matters.
        std::swap(beams[0], *best);
        beams.resize(1);
        seen.push_back(beams);
        return seen;
    }

    // Starts from the first beam and cuts it at the first difference with each other beam: {4, 7,
    // 1} and {4, 7, 9} give {4, 7}. An empty beam gives an empty prefix. Needs at least one beam.
    static std::vector<llama_token> common_prefix(const std::vector<naive_beam> & beams) {
        std::vector<llama_token> prefix = beams[0].tokens;
        for (const auto & b : beams) {
            size_t n = 0;
            while (n < prefix.size() && n < b.tokens.size() && prefix[n] == b.tokens[n]) {
                n++;
            }
            prefix.resize(n);
        }
        return prefix;
    }

    // Every step's beams, the committed prefixes and the winner of rec equal the naive search's.
    void expect_naive_search(const recorder & rec, size_t n_beams, int32_t n_predict);

    // Declared before model_, so it is destroyed after the model.
    tiny_gguf g_;
    model_ptr model_{ nullptr, llama_free_model };
    int n_vocab_ = 0;
    std::vector<llama_token> prompt_;
};

void BeamSearch::expect_naive_search(const recorder & rec, size_t n_beams, int32_t n_predict) {
    const auto states = naive(n_beams, n_predict);
    // One call per step plus the last one. Being fatal, it also protects the indexing of rec.calls
    // below.
    ASSERT_EQ(rec.calls.size(), (size_t) n_predict + 1);

    for (size_t step = 0; step < (size_t) n_predict; step++) {
        const seen_call & call = rec.calls[step];
        EXPECT_FALSE(call.last_call);
        // Keyed by tokens because the naive search sorts its beams and the real one does not.
        // Duplicate beams would fall together into one entry and show up as a wrong size.
        std::map<std::vector<llama_token>, float> got;
        for (const seen_beam & b : call.beams) {
            got[b.tokens] = b.p;
        }
        ASSERT_EQ(got.size(), states[step].size()) << "step " << step;
        for (const naive_beam & b : states[step]) {
            ASSERT_EQ(got.count(b.tokens), 1u) << "step " << step << ": a beam the naive search has is missing";
            EXPECT_NEAR(got[b.tokens], b.p, 1e-4) << "step " << step;
        }
        // Beams of states[step] carry their whole history, so their common prefix is everything
        // committed up to this step, not just what this call added.
        EXPECT_EQ(call.committed_after, common_prefix(states[step])) << "step " << step;
    }

    // Without this, a run where every prefix stayed empty would pass while leaving the commit
    // logic untested.
    EXPECT_FALSE(rec.calls[n_predict - 1].committed_after.empty()) << "no step committed anything";

    const seen_call & last = rec.calls.back();
    EXPECT_TRUE(last.last_call);
    ASSERT_EQ(last.beams.size(), 1u);
    const auto & final_beams = states.back();
    const auto best = std::max_element(final_beams.begin(), final_beams.end(), [](auto & a, auto & b) { return a.p < b.p; });
    EXPECT_EQ(last.beams[0].tokens, best->tokens);
    EXPECT_NEAR(last.beams[0].p, best->p, 1e-4);
}

TEST_F(BeamSearch, ThreeBeamsSixStepsEqualTheNaiveSearch) {
    expect_naive_search(search(3, 6), 3, 6);
}

// A context that keeps every token's logits puts a multi-token beam's first token first: the
// search reads the row of the last token it decoded.
TEST_F(BeamSearch, ContextKeepingEveryRowEqualsTheNaiveSearch) {
    expect_naive_search(search(3, 6, false, 256, true), 3, 6);
}

TEST_F(BeamSearch, OneBeamIsGreedy) {
    const recorder rec = search(1, 5);
    const auto states = naive(1, 5);
    ASSERT_EQ(rec.calls.size(), 6u);
    // Starts at 1, as the beam of step 0 is still empty. With one beam the scaling divides p by
    // itself, hence exactly 1 up to rounding.
    for (size_t step = 1; step < 5; step++) {
        // Every step commits the whole single beam: the token chosen the step before.
        EXPECT_EQ(rec.calls[step].committed_after, states[step][0].tokens) << "step " << step;
        ASSERT_EQ(rec.calls[step].beams.size(), 1u);
        EXPECT_FLOAT_EQ(rec.calls[step].beams[0].p, 1.0f);
    }
    EXPECT_EQ(rec.calls.back().beams[0].tokens, states.back()[0].tokens);
}

TEST_F(BeamSearch, NoStepsGiveOneEmptyBeam) {
    for (size_t n_beams : { (size_t) 3, (size_t) 0 }) {
        // Two ways to have nothing to do: 3 beams with 0 steps, and 0 beams with 4 steps.
        const recorder rec = search(n_beams, n_beams == 0 ? 4 : 0);
        ASSERT_EQ(rec.calls.size(), 1u);
        EXPECT_TRUE(rec.calls[0].last_call);
        ASSERT_EQ(rec.calls[0].beams.size(), 1u);
        EXPECT_TRUE(rec.calls[0].beams[0].tokens.empty());
        EXPECT_EQ(rec.calls[0].beams[0].p, 1.0f);
    }
}

TEST_F(BeamSearch, EndingEveryBeamStopsAfterThatStep) {
    context_ptr ctx = prompted();
    recorder rec;
    rec.end_at_call = 2;
    llama_beam_search(ctx.get(), recorder::callback, &rec, 3, (int32_t) prompt_.size(), 10);
    // Calls 0 to 2 are steps, the last of which marks all beams ended; call 3 reports the winner,
    // long before the 10 allowed steps.
    ASSERT_EQ(rec.calls.size(), 4u);
    const auto & ended = rec.calls[2].beams;
    const auto best = std::max_element(ended.begin(), ended.end(), [](auto & a, auto & b) { return a.p < b.p; });
    const seen_beam & winner = rec.calls[3].beams.at(0);
    // The recorded beams of call 2 were copied before the mark, so only the winner can show that
    // the search kept it.
    EXPECT_TRUE(winner.eob);
    EXPECT_EQ(winner.tokens, best->tokens);
}

TEST_F(BeamSearch, MoreBeamsThanTokens) {
    const recorder rec = search((size_t) n_vocab_ + 36, 2);
    ASSERT_EQ(rec.calls.size(), 3u);
    // One empty beam has only n_vocab_ children, so the list cannot fill its width. All of them
    // survive and their p make up the whole distribution, which is why the sum below is 1.
    EXPECT_EQ(rec.calls[1].beams.size(), (size_t) n_vocab_);
    EXPECT_EQ(rec.calls[2].beams.size(), 1u);
    double sum = 0;
    for (const seen_beam & b : rec.calls[1].beams) {
        sum += b.p;
    }
    EXPECT_NEAR(sum, 1.0, 1e-4);
}

// With every p at 0 the children are 0 as well, and plain scaling would compute 0 times 1/0, which
// is NaN. The recorder stores p before zeroing it, so the values checked are those the search
// produced.
TEST_F(BeamSearch, CallbackZeroingEveryPStaysFinite) {
    const recorder rec = search(3, 4, /* zero_p= */ true);
    ASSERT_EQ(rec.calls.size(), 5u);
    for (const seen_call & call : rec.calls) {
        for (const seen_beam & b : call.beams) {
            EXPECT_FALSE(std::isnan(b.p));
        }
    }
}

TEST_F(BeamSearch, FullCacheEndsTheSearch) {
    // Must exist before the search runs in order to hold its message.
    log_capture log;
    // Asks for 1000 steps in a context of 64, so the cache runs out first. The winner must still
    // be reported through a last call.
    const recorder rec = search(2, 1000, false, 64);
    ASSERT_FALSE(rec.calls.empty());
    EXPECT_LT(rec.calls.size(), 100u);
    EXPECT_TRUE(rec.calls.back().last_call);
    EXPECT_NE(log.text.find("llama_beam_search: decoding"), std::string::npos) << log.text;
}

struct width_case {
    const char * name;
    size_t       n_beams;
    int32_t      n_predict;
    bool         with_eos;
};
TEST_ROW_NAME(width_case, name)

class BeamSearchWidths : public BeamSearch, public testing::WithParamInterface<width_case> {};

// Every callback's beams in their order, with their p and ended flags, and the winner.
TEST_P(BeamSearchWidths, BeamsInHeapOrder) {
    const width_case & wc = GetParam();
    // An end token that the beams reach within a few steps: the second beam's token of step one.
    llama_token eos = -1;
    if (wc.with_eos) {
        // Two steps are asked for so that entry 1 is a full set of beams with one token each. With
        // a single step, entry 1 would be the winner alone and at(1) would throw. Passing -1 keeps
        // any beam from ending in this trial run.
        const auto first = heap_search(wc.n_beams, 2, -1);
        eos = first.at(1).at(1).tokens.at(0);
    }
    const auto expected = heap_search(wc.n_beams, wc.n_predict, eos);
    if (wc.with_eos) {
        // Makes sure the row really exercises ended beams; otherwise it would quietly repeat the
        // one without an end token.
        bool ended = false;
        for (const auto & call : expected) {
            for (const heap_beam & b : call) {
                ended = ended || b.eob;
            }
        }
        ASSERT_TRUE(ended) << "no beam reached the end token " << eos;
    }

    context_ptr ctx = prompted();
    recorder rec;
    // The callback ends beams on the same token as heap_search does, so both searches stop by the
    // same rule.
    rec.eos = eos;
    llama_beam_search(ctx.get(), recorder::callback, &rec, wc.n_beams, (int32_t) prompt_.size(), wc.n_predict);

    // Equal counts also show that both stopped at the same step.
    ASSERT_EQ(rec.calls.size(), expected.size());
    for (size_t c = 0; c < expected.size(); c++) {
        ASSERT_EQ(rec.calls[c].beams.size(), expected[c].size()) << "call " << c;
        for (size_t i = 0; i < expected[c].size(); i++) {
            // Compared by index, so the same beams in another order fail, which the map in
            // expect_naive_search would let through.
            EXPECT_EQ(rec.calls[c].beams[i].tokens, expected[c][i].tokens) << "call " << c << " beam " << i;
            EXPECT_NEAR(rec.calls[c].beams[i].p, expected[c][i].p, 1e-4) << "call " << c << " beam " << i;
            EXPECT_EQ(rec.calls[c].beams[i].eob, expected[c][i].eob) << "call " << c << " beam " << i;
        }
    }
}

// The reference decodes each running beam from scratch, so cost grows with width times steps: 8
// beams over 5 steps take up to 1 + 4 * 8 = 33 decodes.
INSTANTIATE_TEST_SUITE_P(Beams, BeamSearchWidths, testing::Values(
    width_case{ "two", 2, 6, false }, width_case{ "three", 3, 6, false }, width_case{ "five", 5, 6, false },
    width_case{ "eight", 8, 5, false }, width_case{ "three_with_eos", 3, 8, true },
    width_case{ "five_with_eos", 5, 8, true }), test_names::param_name);

} // namespace
