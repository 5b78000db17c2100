// Choosing the next token of each decoder: the most probable one, one drawn from the decoder's
// distribution, or (beam search) beam_size drawn candidates ranked across all decoders.
#include "decode/whisper-decode.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <mutex>
#include <random>
#include <thread>

namespace {

// Timestamp statistics of a distribution: the most probable timestamp (tid, from tid_start), its
// share of their summed probability, and that sum.
void timestamp_stats(const whisper_vocab & vocab, const std::vector<float> & probs, whisper_token tid_start,
                     whisper_token_data & t) {
    const int n = (int) probs.size();
    t.tid = tid_start;
    if (vocab.token_beg >= n) {
        return;
    }
    double sum_ts = 0.0;
    float max_ts = 0.0f;
    for (int i = vocab.token_beg; i < n; ++i) {
        if (probs[i] == -INFINITY) {
            continue;
        }
        sum_ts += probs[i];
        if (probs[i] > max_ts) {
            max_ts = probs[i];
            t.tid = i;
        }
    }
    t.pt = (float) (max_ts / (sum_ts + 1e-10));
    t.ptsum = (float) sum_ts;
}

whisper_token_data blank_token() {
    whisper_token_data t = {};
    t.t0 = t.t1 = t.t_dtw = -1;
    return t;
}

// Draws indices from the distribution of probs (the first index when every weight is 0). The
// cumulative weights are built once, so the k draws of a beam step share them.
class token_draw {
public:
    explicit token_draw(const std::vector<float> & probs) : probs_(probs) {
        double sum = 0.0;
        for (float p : probs) {
            sum += p;
        }
        any_ = sum > 0.0;
        if (any_) {
            dist_ = std::discrete_distribution<int>(probs.begin(), probs.end());
        }
    }

    int operator()(std::mt19937 & rng) {
        if (!any_) {
            return 0;
        }
        int id = dist_(rng);
        // A token without weight comes out only at the ends: the last cumulative weight is forced
        // to 1 above a sum that rounding left short, and a draw of exactly 0 meets a leading zero.
        // Such a draw belongs to the nearest token with weight, never to a masked one.
        if (!(probs_[id] > 0.0f)) {
            const int n = (int) probs_.size();
            int j = id;
            while (j > 0 && !(probs_[j] > 0.0f)) {
                --j;
            }
            while (j < n - 1 && !(probs_[j] > 0.0f)) {
                ++j;
            }
            id = j;
        }
        return id;
    }

private:
    const std::vector<float> &      probs_;
    bool                            any_ = false;
    std::discrete_distribution<int> dist_;
};

} // namespace

whisper_token_data whisper_choose_token(whisper_context & ctx, whisper_decoder & decoder, bool best) {
    const whisper_vocab & vocab = ctx.vocab;
    const std::vector<float> & probs = decoder.probs;
    const std::vector<float> & logprobs = decoder.logprobs;
    const int n = (int) probs.size();

    whisper_token_data t = blank_token();
    timestamp_stats(vocab, probs, 0, t);
    if (best) {
        for (int i = 0; i < n; ++i) {
            if (probs[i] > t.p) {
                t.id = i;
                t.p = probs[i];
                t.plog = logprobs[i];
            }
        }
    } else {
        t.id = token_draw(probs)(decoder.rng);
        t.p = probs[t.id];
        t.plog = logprobs[t.id];
    }
    if (t.id >= vocab.token_beg) {
        t.tid = t.id;
        t.pt = t.p;
    }
    return t;
}

void whisper_sample_decoder(whisper_context & ctx, whisper_decoder & decoder, int decoder_idx,
                            const whisper_full_params & params, float temperature,
                            std::vector<whisper_beam_candidate> & candidates) {
    if (params.strategy == WHISPER_SAMPLING_GREEDY) {
        const whisper_token_data t = whisper_choose_token(ctx, decoder, temperature < 0.000001f);
        decoder.sequence.tokens.push_back(t);
        decoder.sequence.sum_logprobs_all += t.plog;
        return;
    }
    if (params.strategy != WHISPER_SAMPLING_BEAM_SEARCH) {
        return;
    }
    const whisper_vocab & vocab = ctx.vocab;
    whisper_token_data shared = blank_token();
    timestamp_stats(vocab, decoder.probs, vocab.token_beg, shared);
    const int k = std::max(1, params.beam_search.beam_size);
    token_draw draw(decoder.probs);
    for (int i = 0; i < k; ++i) {
        whisper_token_data t = shared;
        t.id = draw(decoder.rng);
        t.p = decoder.probs[t.id];
        t.plog = decoder.logprobs[t.id];
        if (t.id >= vocab.token_beg) {
            t.tid = t.id;
            t.pt = t.p;
        }
        whisper_beam_candidate c;
        c.decoder_idx = decoder_idx;
        c.seek_delta = decoder.seek_delta;
        c.has_ts = decoder.has_ts;
        c.sequence = decoder.sequence;
        c.grammar = decoder.grammar;
        c.sequence.tokens.push_back(t);
        c.sequence.sum_logprobs_all += t.plog;
        candidates.push_back(std::move(c));
    }
}

void whisper_sort_candidates(std::vector<whisper_beam_candidate> & candidates) {
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const whisper_beam_candidate & a, const whisper_beam_candidate & b) {
                         const double sa = a.sequence.sum_logprobs_all, sb = b.sequence.sum_logprobs_all;
                         if (whisper_ranks_before(sa, sb) || whisper_ranks_before(sb, sa)) {
                             return whisper_ranks_before(sa, sb);
                         }
                         return a.decoder_idx < b.decoder_idx;
                     });
}

void whisper_parallel_for(int n, int n_threads, const std::function<void(int)> & job) {
    const int n_workers = std::max(1, std::min(n_threads, n));
    if (n_workers == 1) {
        for (int j = 0; j < n; ++j) {
            job(j);
        }
        return;
    }
    std::atomic<int> next{ 0 };
    // A job that throws (memory running out) must not end the process from a worker thread, nor
    // leave the caller's list of running threads unjoined: the first exception is kept and thrown
    // on the calling thread once every worker has finished.
    std::mutex         failure_mutex;
    std::exception_ptr failure;
    const auto worker = [&]() {
        for (int j = next.fetch_add(1); j < n; j = next.fetch_add(1)) {
            try {
                job(j);
            } catch (...) {
                const std::lock_guard<std::mutex> lock(failure_mutex);
                if (!failure) {
                    failure = std::current_exception();
                }
            }
        }
    };
    std::vector<std::thread> threads;
    for (int i = 1; i < n_workers; ++i) {
        // A thread the system refuses leaves its indices to the others: the caller takes whatever
        // is left, and the threads already running must be joined before their list goes.
        try {
            threads.emplace_back(worker);
        } catch (const std::exception &) { // no thread, or no memory for its start
            break;
        }
    }
    worker();
    for (std::thread & t : threads) {
        t.join();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}
