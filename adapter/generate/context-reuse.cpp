// Context reuse between requests (see context-reuse.h).
#include "generate/context-reuse.h"

#include "adapter-state.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>

namespace {

// Appends the reused ids to the repetition window and drops as many of its oldest entries, so
// its length stays.
void slide_in(std::vector<int32_t> & window, std::vector<int32_t>::const_iterator first,
              std::vector<int32_t>::const_iterator last) {
    const size_t n = (size_t) (last - first);
    window.insert(window.end(), first, last);
    window.erase(window.begin(), window.begin() + std::min(n, window.size()));
}

void drop_front(std::vector<int32_t> & ids, size_t n) {
    ids.erase(ids.begin(), ids.begin() + std::min(n, ids.size()));
}

bool is_image_position(int32_t id) {
    return id == IMAGE_PLACEHOLDER_A || id == IMAGE_PLACEHOLDER_B;
}

// A suffix automaton of a list: every run of consecutive ids the list holds is a path from state
// 0, and each state's suffix link leads to the longest shorter run that ends the same way. The
// outgoing edges of a state form a chain in the edge arrays (a clone copies them); one
// open-addressing table finds an edge by its state and id.
class run_automaton {
public:
    explicit run_automaton(const std::vector<int32_t> & list) {
        len_.reserve(2 * list.size() + 1);
        link_.reserve(2 * list.size() + 1);
        first_edge_.reserve(2 * list.size() + 1);
        add_state(0, -1);
        resize_table(64);
        for (const int32_t id : list) {
            extend(id);
        }
    }

    // The state reached from `state` by id, or -1.
    int32_t next(int32_t state, int32_t id) const {
        const int32_t e = find_edge(state, id);
        return e < 0 ? -1 : edge_target_[(size_t) e];
    }
    int32_t link(int32_t state) const { return link_[(size_t) state]; }
    int32_t length(int32_t state) const { return len_[(size_t) state]; }

private:
    static constexpr uint64_t k_empty = ~uint64_t(0);

    static uint64_t key_of(int32_t state, int32_t id) { return (uint64_t) (uint32_t) state << 32 | (uint32_t) id; }

    static uint64_t mix(uint64_t x) {
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdULL;
        x ^= x >> 33;
        return x;
    }

    int32_t add_state(int32_t len, int32_t link) {
        len_.push_back(len);
        link_.push_back(link);
        first_edge_.push_back(-1);
        return (int32_t) len_.size() - 1;
    }

    int32_t find_edge(int32_t state, int32_t id) const {
        const uint64_t key = key_of(state, id);
        for (size_t slot = mix(key) & mask_;; slot = (slot + 1) & mask_) {
            if (slot_keys_[slot] == key) {
                return slot_edges_[slot];
            }
            if (slot_keys_[slot] == k_empty) {
                return -1;
            }
        }
    }

    void place(uint64_t key, int32_t edge) {
        size_t slot = mix(key) & mask_;
        while (slot_keys_[slot] != k_empty) {
            slot = (slot + 1) & mask_;
        }
        slot_keys_[slot]  = key;
        slot_edges_[slot] = edge;
    }

    void resize_table(size_t slots) {
        std::vector<uint64_t> keys(slots, k_empty);
        std::vector<int32_t>  edges(slots, -1);
        slot_keys_.swap(keys);
        slot_edges_.swap(edges);
        mask_ = slots - 1;
        for (size_t i = 0; i < keys.size(); ++i) {
            if (keys[i] != k_empty) {
                place(keys[i], edges[i]);
            }
        }
    }

    void add_edge(int32_t state, int32_t id, int32_t target) {
        const int32_t e = (int32_t) edge_target_.size();
        edge_id_.push_back(id);
        edge_target_.push_back(target);
        edge_next_.push_back(first_edge_[(size_t) state]);
        first_edge_[(size_t) state] = e;
        if (2 * edge_target_.size() > slot_keys_.size()) {
            resize_table(2 * slot_keys_.size());
        }
        place(key_of(state, id), e);
    }

    void extend(int32_t id) {
        const int32_t cur = add_state(len_[(size_t) last_] + 1, -1);
        int32_t p = last_;
        while (p != -1 && find_edge(p, id) < 0) {
            add_edge(p, id, cur);
            p = link_[(size_t) p];
        }
        if (p == -1) {
            link_[(size_t) cur] = 0;
        } else {
            const int32_t q = next(p, id);
            if (len_[(size_t) p] + 1 == len_[(size_t) q]) {
                link_[(size_t) cur] = q;
            } else {
                const int32_t clone = add_state(len_[(size_t) p] + 1, link_[(size_t) q]);
                for (int32_t e = first_edge_[(size_t) q]; e >= 0; e = edge_next_[(size_t) e]) {
                    add_edge(clone, edge_id_[(size_t) e], edge_target_[(size_t) e]);
                }
                for (; p != -1; p = link_[(size_t) p]) {
                    const int32_t e = find_edge(p, id);
                    if (e < 0 || edge_target_[(size_t) e] != q) {
                        break;
                    }
                    edge_target_[(size_t) e] = clone;
                }
                link_[(size_t) q]   = clone;
                link_[(size_t) cur] = clone;
            }
        }
        last_ = cur;
    }

    std::vector<int32_t> len_, link_, first_edge_;
    std::vector<int32_t> edge_id_, edge_target_, edge_next_;
    std::vector<uint64_t> slot_keys_;
    std::vector<int32_t>  slot_edges_;
    size_t  mask_ = 0;
    int32_t last_ = 0;
};

} // namespace

std::vector<int32_t> LongestCommonSubseq(const std::vector<int32_t> & a, const std::vector<int32_t> & b) {
    // Walking a through the automaton of b gives, at each j, the longest run of b's ids that ends
    // with a[j]: the largest cell of row j + 1 of the run-length table. Taking only strictly
    // longer runs, rows in order, keeps the table's tie rule at a cost linear in the lists.
    if (a.empty() || b.empty()) {
        return {};
    }
    const run_automaton automaton(b);
    int32_t state    = 0;
    int32_t run      = 0;
    int32_t best_len = 0;
    size_t  best_end = 0; // one past the run's last index in a
    for (size_t j = 0; j < a.size(); ++j) {
        int32_t to = automaton.next(state, a[j]);
        while (to < 0 && state != 0) {
            state = automaton.link(state);
            run   = automaton.length(state);
            to    = automaton.next(state, a[j]);
        }
        if (to < 0) {
            state = 0;
            run   = 0;
        } else {
            state = to;
            run++;
        }
        if (run > best_len) {
            best_len = run;
            best_end = j + 1;
        }
    }
    return std::vector<int32_t>(a.begin() + (best_end - best_len), a.begin() + best_end);
}

bool ArrStartWith(const std::vector<int32_t> & list, const std::vector<int32_t> & sequence) {
    return sequence.size() <= list.size() && std::equal(sequence.begin(), sequence.end(), list.begin());
}

int32_t ArrFindIndexOf(const std::vector<int32_t> & list, const std::vector<int32_t> & sequence) {
    if (sequence.size() > list.size() || list.empty()) {
        return -1;
    }
    if (sequence.empty()) {
        return 0;
    }
    const auto it = std::search(list.begin(), list.end(), sequence.begin(), sequence.end());
    return it == list.end() ? -1 : (int32_t) (it - list.begin());
}

void ContextFastForward(const std::vector<int32_t> & context_tokens, std::vector<int32_t> & prompt_tokens,
                        int32_t & n_past, std::vector<int32_t> & last_n_tokens, int32_t n_ctx,
                        std::vector<int32_t> & smart_buffer, bool smart_mode, bool whole_context_only) {
    const std::vector<int32_t> & C = context_tokens;
    const size_t N = prompt_tokens.size();

    if (!C.empty()) {
        if (!whole_context_only) {
            for (size_t i = 0; i < C.size() && i < N; ++i) {
                if (C[i] != prompt_tokens[i]) {
                    break;
                }
                n_past++;
                if (i + 2 >= N) {
                    break;
                }
            }
        } else if (C.size() <= N && std::equal(C.begin(), C.end(), prompt_tokens.begin())) {
            n_past = (int32_t) C.size();
        } else {
            // Nothing of this context can stay: a recurrent state cannot drop a part of itself.
            n_past = 0;
            smart_buffer.clear();
            return;
        }
    }

    slide_in(last_n_tokens, C.begin(), C.begin() + n_past);
    drop_front(prompt_tokens, (size_t) n_past);

    if (!smart_mode) {
        smart_buffer.clear();
        return;
    }

    const int32_t R  = (int32_t) prompt_tokens.size();
    const int32_t L6 = (int32_t) (0.6 * n_ctx);
    const int32_t L8 = (int32_t) (0.8 * n_ctx);
    const int32_t L5 = (int32_t) (0.5 * n_ctx);
    const int32_t T  = (int32_t) (0.05 * n_ctx + 32);

    if (R >= L6 && !smart_buffer.empty()) {
        const std::vector<int32_t> S = LongestCommonSubseq(smart_buffer, prompt_tokens);
        const int32_t idx = (int32_t) S.size() > T && ArrStartWith(smart_buffer, S) ? ArrFindIndexOf(prompt_tokens, S) : -1;
        if (idx >= 0) {
            prompt_tokens.erase(prompt_tokens.begin(), prompt_tokens.begin() + idx);
            printf("\n[Reusing Smart Context: %d allowance remaining]", idx);

            // The prompt now goes on at position o: context entry o + k stays only where it holds
            // the prompt's id k (the last prompt id is left to be evaluated).
            const int32_t o = n_past;
            for (size_t k = 0; (size_t) o + k < C.size() && k < prompt_tokens.size(); ++k) {
                if (C[(size_t) o + k] != prompt_tokens[k]) {
                    break;
                }
                n_past++;
                if (k + 2 >= prompt_tokens.size()) {
                    break;
                }
            }
            slide_in(last_n_tokens, C.begin() + o, C.begin() + n_past);
            drop_front(prompt_tokens, (size_t) (n_past - o));
            return;
        }
        smart_buffer.clear();
    }

    if (R < L6) {
        smart_buffer.clear();
    }
    if ((int32_t) C.size() >= L8 && R >= L6 && (int32_t) C.size() - n_past > L5) {
        int32_t A = (int32_t) (0.5f * (float) R);
        // The images are evaluated whole, from the first of their positions: a cut inside their
        // run keeps the whole run.
        while (A > 0 && is_image_position(prompt_tokens[A]) && is_image_position(prompt_tokens[A - 1])) {
            --A;
        }
        smart_buffer.assign(prompt_tokens.begin() + A, prompt_tokens.end());
        printf("\n[New Smart Context Triggered! Buffered Token Allowance: %d]", A);
        prompt_tokens = smart_buffer;
    }
}

void ForgetLastReused(std::vector<int32_t> & last_n_tokens, const std::vector<int32_t> & context_tokens, int32_t n_past) {
    if (last_n_tokens.empty()) {
        return;
    }
    // The window held the W ids before position n_past + 1 (zeros before the first); it now holds
    // those before n_past.
    const int64_t W = (int64_t) last_n_tokens.size();
    const int64_t oldest = (int64_t) n_past - W;
    last_n_tokens.pop_back();
    last_n_tokens.insert(last_n_tokens.begin(), oldest >= 0 ? context_tokens[(size_t) oldest] : 0);
}

void PurgeMissingTokens(llama_context * ctx, std::vector<int32_t> & context_tokens,
                        const std::vector<int32_t> & prompt_tokens, int32_t budget, int32_t n_ctx) {
    std::vector<int32_t> & C = context_tokens;
    const std::vector<int32_t> & P = prompt_tokens;

    size_t t = 0;
    for (; t < C.size() && t < P.size(); ++t) {
        if (C[t] != P[t]) {
            break;
        }
        if (t + 2 >= P.size()) {
            return; // the prompt is reused up to its last id: nothing to shift
        }
    }
    if (P.size() <= 5 || C.size() <= 5) {
        return;
    }
    const int64_t new_after_prefix = (int64_t) P.size() - (int64_t) t;
    if (new_after_prefix < n_ctx / 30 + 200) {
        return;
    }
    const int64_t H = std::max<int64_t>(std::min<int64_t>((int64_t) (0.45 * n_ctx), new_after_prefix - (budget + n_ctx / 50 + 60)),
                                        n_ctx / 30 - n_ctx / 50 + 140);

    const std::vector<int32_t> C_rest(C.begin() + std::min(t, C.size()), C.end());
    const std::vector<int32_t> P_rest(P.begin() + t, P.end());
    const std::vector<int32_t> S = LongestCommonSubseq(C_rest, P_rest);
    if ((int64_t) S.size() <= H || !ArrStartWith(P_rest, S)) {
        return;
    }
    const int32_t found = ArrFindIndexOf(C, S);
    if (found < 0 || (size_t) found <= t) {
        return;
    }

    const int32_t d = found - (int32_t) t;
    if (ctx != nullptr) {
        llama_kv_cache_seq_rm(ctx, 0, (llama_pos) t, found);
        llama_kv_cache_seq_add(ctx, 0, found, -1, (llama_pos) t - found);
    }
    // Every later entry moves down, the last one too: each of them has its cache cell.
    for (size_t i = (size_t) found; i < C.size(); ++i) {
        C[i - d] = C[i];
    }
    printf("\n[Context Shifting: Erased %d tokens at position %d]", d, (int) t + 1);
    C.resize(C.size() - (size_t) d);
}
