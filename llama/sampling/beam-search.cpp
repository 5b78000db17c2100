// Beam search over sequence 0 of a context: up to n_beams continuations are kept, each step
// extends every live beam by its most probable next tokens and keeps the most probable results,
// and the tokens all beams share are committed to the KV cache. The caller sees the search only
// through its callback: once per step, then once at the end with the winning beam. A decode that
// fails ends the search (the final callback still comes).
#include "llama-sampling.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace {

struct llama_beam {
    std::vector<llama_token> tokens; // not yet committed to the KV cache
    float p;                         // re-normalised over the beams of each step
    bool  eob;                       // ended: carried forward, never extended
    bool  stale = false;             // left over from the step before, not yet displaced

    void shift_tokens(size_t n) {
        tokens.erase(tokens.begin(), tokens.begin() + (ptrdiff_t) std::min(n, tokens.size()));
    }
};

// next_beams is a min-heap by p: its front is the weakest beam.
bool beam_weaker(const llama_beam & a, const llama_beam & b) {
    return a.p > b.p;
}

// The next-token selection is a min-heap by logit.
bool logit_higher(const llama_token_data & a, const llama_token_data & b) {
    return a.logit > b.logit;
}

struct llama_beam_search_data {
    llama_context * ctx;
    size_t  n_beams;
    int32_t n_past;
    int32_t n_predict;
    std::vector<llama_beam> beams;
    std::vector<llama_beam> next_beams;
    size_t common_prefix_length = 0;
    std::vector<llama_beam_entry> beam_entries;
    bool decoded = false; // the search has decoded tokens of its own

    llama_beam_search_data(llama_context * ctx, size_t n_beams, int32_t n_past, int32_t n_predict)
        : ctx(ctx), n_beams(n_beams), n_past(n_past), n_predict(n_predict) {
        // Reserved for the common widths only: more beams than the vocabulary has ids cannot
        // come out of the first step.
        const size_t reserve = std::min(n_beams, (size_t) llama_n_vocab(llama_get_model(ctx)));
        beams.reserve(reserve);
        next_beams.reserve(reserve);
    }

    // Decodes tokens at n_past on sequence 0; false (with the reason on the log) when it failed.
    bool decode(std::vector<llama_token> & tokens) {
        const int32_t result = llama_decode(ctx, llama_batch_get_one(tokens.data(), (int32_t) tokens.size(), n_past, 0));
        if (result != 0) {
            llama_log_error("%s: decoding %zu tokens at position %d failed (%d); the search ends here\n",
                            "llama_beam_search", tokens.size(), n_past, result);
            return false;
        }
        decoded = true;
        return true;
    }

    // The logits after the last token decoded: the caller's row before the search decodes, then
    // the last row of the search's own batch (a context that keeps every row puts the first
    // token's logits first).
    const float * next_token_logits() {
        return decoded ? llama_get_logits_ith(ctx, -1) : llama_get_logits(ctx);
    }

    // Offers beam's continuations to next_beams; false when its decode failed.
    bool fill_next_beams_by_top_probabilities(llama_beam & beam) {
        if (beam.eob) {
            if (next_beams.size() < n_beams) {
                next_beams.push_back(beam);
                if (next_beams.size() == n_beams) {
                    std::make_heap(next_beams.begin(), next_beams.end(), beam_weaker);
                }
            } else if (next_beams.front().p < beam.p) {
                std::pop_heap(next_beams.begin(), next_beams.end(), beam_weaker);
                next_beams.back() = beam;
                std::push_heap(next_beams.begin(), next_beams.end(), beam_weaker);
            }
            return true;
        }

        if (!beam.tokens.empty() && !decode(beam.tokens)) {
            return false;
        }
        const float * logits = next_token_logits();
        const int32_t n_vocab = llama_n_vocab(llama_get_model(ctx));
        if (logits == nullptr || n_vocab <= 0) {
            llama_log_error("%s: no logits to extend a beam with; the search ends here\n", "llama_beam_search");
            return false;
        }

        float max_l = -INFINITY;
        for (int32_t i = 0; i < n_vocab; i++) {
            max_l = std::max(max_l, logits[i]);
        }
        float sum_exp = 0.0f;
        for (int32_t i = 0; i < n_vocab; i++) {
            sum_exp += expf(logits[i] - max_l);
        }
        const float normalizer = 1.0f / sum_exp;
        auto probability = [&](float logit) { return normalizer * expf(logit - max_l); };

        // The k most probable ids, kept in a min-heap by logit; a later id never displaces an equal one.
        const size_t k = std::min(n_beams, (size_t) n_vocab);
        std::vector<llama_token_data> next_tokens;
        next_tokens.reserve(k);
        const float nan = std::numeric_limits<float>::quiet_NaN();
        for (size_t i = 0; i < k; i++) {
            next_tokens.push_back({ (llama_token) i, logits[i], nan });
        }
        std::make_heap(next_tokens.begin(), next_tokens.end(), logit_higher);
        for (int32_t i = (int32_t) k; i < n_vocab; i++) {
            if (next_tokens.front().logit < logits[i]) {
                std::pop_heap(next_tokens.begin(), next_tokens.end(), logit_higher);
                next_tokens.back() = { i, logits[i], nan };
                std::push_heap(next_tokens.begin(), next_tokens.end(), logit_higher);
            }
        }

        // The next beam decodes at the same positions.
        llama_kv_cache_seq_rm(ctx, 0, n_past, -1);

        auto extended = [&](const llama_token_data & next, float p) {
            llama_beam b = beam;
            b.tokens.push_back(next.id);
            b.p = p;
            return b;
        };
        size_t i = 0;
        for (; next_beams.size() < n_beams && i < k; i++) {
            next_beams.push_back(extended(next_tokens[i], beam.p * probability(next_tokens[i].logit)));
            if (next_beams.size() == n_beams) {
                std::make_heap(next_beams.begin(), next_beams.end(), beam_weaker);
            }
        }
        // Entries of p 0 (those left from the step before) give way without a comparison.
        for (; i < k && next_beams.front().p == 0.0f; i++) {
            std::pop_heap(next_beams.begin(), next_beams.end(), beam_weaker);
            next_beams.back() = extended(next_tokens[i], beam.p * probability(next_tokens[i].logit));
            std::push_heap(next_beams.begin(), next_beams.end(), beam_weaker);
        }
        for (; i < k; i++) {
            const float q = beam.p * probability(next_tokens[i].logit);
            if (next_beams.front().p < q) {
                std::pop_heap(next_beams.begin(), next_beams.end(), beam_weaker);
                next_beams.back() = extended(next_tokens[i], q);
                std::push_heap(next_beams.begin(), next_beams.end(), beam_weaker);
            }
        }
        return true;
    }

    size_t find_common_prefix_length() const {
        size_t len = beams.empty() ? 0 : beams[0].tokens.size();
        for (size_t i = 1; i < beams.size(); i++) {
            len = std::min(len, beams[i].tokens.size());
            for (size_t j = 0; j < len; j++) {
                if (beams[0].tokens[j] != beams[i].tokens[j]) {
                    len = j;
                    break;
                }
            }
        }
        return len;
    }

    llama_beams_state get_beams_state(bool last_call) {
        beam_entries.resize(beams.size());
        for (size_t i = 0; i < beams.size(); i++) {
            beam_entries[i] = { beams[i].tokens.data(), beams[i].tokens.size(), beams[i].p, beams[i].eob };
        }
        return { beam_entries.data(), beams.size(), common_prefix_length, last_call };
    }

    // The most probable beam; an ended beam wins a tie, then the first.
    size_t top_beam_index() const {
        const auto it = std::max_element(beams.begin(), beams.end(), [](const llama_beam & a, const llama_beam & b) {
            return a.p < b.p || (a.p == b.p && !a.eob && b.eob);
        });
        return (size_t) (it - beams.begin());
    }

    void loop(llama_beam_search_callback_fn_t callback, void * callback_data) {
        beams.push_back({ {}, 1.0f, false });
        auto done = [&]() {
            return beams.empty() || beams[top_beam_index()].eob ||
                   std::all_of(beams.begin(), beams.end(), [](const llama_beam & b) { return b.eob; });
        };
        for (int32_t step = 0; n_beams > 0 && step < n_predict && !done(); step++) {
            common_prefix_length = find_common_prefix_length();
            const llama_beams_state state = get_beams_state(false);
            callback(callback_data, state);
            for (size_t i = 0; i < beams.size(); i++) {
                beams[i].p   = beam_entries[i].p;
                beams[i].eob = beam_entries[i].eob;
            }

            bool failed = false;
            if (common_prefix_length > 0) {
                std::vector<llama_token> prefix(beams[0].tokens.begin(), beams[0].tokens.begin() + (ptrdiff_t) common_prefix_length);
                failed = !decode(prefix);
                n_past += (int32_t) common_prefix_length;
            }
            // The callback took the prefix as committed, decoded or not.
            for (llama_beam & beam : beams) {
                beam.shift_tokens(common_prefix_length);
            }
            if (failed) {
                break;
            }

            // next_beams keeps the beams of the step before with p 0, so that this step's first
            // candidates take their places in the heap before any comparison; that fixes the
            // order in which the callback sees the beams.
            for (llama_beam & beam : next_beams) {
                beam.p     = 0.0f;
                beam.stale = true;
            }
            for (llama_beam & beam : beams) {
                if (!fill_next_beams_by_top_probabilities(beam)) {
                    failed = true;
                    break;
                }
            }
            if (failed) {
                llama_kv_cache_seq_rm(ctx, 0, n_past, -1);
                break;
            }
            // A leftover that nothing displaced (a step with fewer candidates than the one before,
            // as when more beams are asked for than the vocabulary has ids, or ended beams of p 0)
            // is no beam of this step.
            next_beams.erase(std::remove_if(next_beams.begin(), next_beams.end(),
                                            [](const llama_beam & b) { return b.stale; }),
                             next_beams.end());
            beams.swap(next_beams);

            float sum = 0.0f;
            for (const llama_beam & beam : beams) {
                sum += beam.p;
            }
            if (sum > 0.0f) {
                const float inv_sum = 1.0f / sum;
                for (llama_beam & beam : beams) {
                    beam.p *= inv_sum;
                }
            }
        }

        if (beams.empty()) {
            beams.push_back({ {}, 0.0f, false });
        } else {
            const size_t top = top_beam_index();
            if (top != 0) {
                std::swap(beams[0], beams[top]);
            }
            beams.resize(1);
        }
        common_prefix_length = find_common_prefix_length();
        callback(callback_data, get_beams_state(true));
    }
};

} // namespace

void llama_beam_search(llama_context * ctx, llama_beam_search_callback_fn_t callback, void * callback_data,
                       size_t n_beams, int32_t n_past, int32_t n_predict) {
    LLAMA_ASSERT(ctx);
    const int64_t t_start_us = ggml_time_us();

    llama_beam_search_data search(ctx, n_beams, n_past, n_predict);
    search.loop(callback, callback_data);

    ctx->t_sample_us += ggml_time_us() - t_start_us;
    ctx->n_sample++;
}
