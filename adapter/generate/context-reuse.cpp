// Context reuse between requests (see context-reuse.h).
#include "generate/context-reuse.h"

#include "adapter-state.h"

#include <algorithm>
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

} // namespace

std::vector<int32_t> LongestCommonSubseq(const std::vector<int32_t> & a, const std::vector<int32_t> & b) {
    // Two rows of the run-length table: row j + 1 from row j. Scanning rows in order and taking
    // only strictly longer runs keeps the tie rule of the full table.
    std::vector<int32_t> prev(b.size() + 1, 0);
    std::vector<int32_t> cur(b.size() + 1, 0);
    int32_t best_len = 0;
    size_t  best_end = 0; // one past the run's last index in a
    for (size_t j = 0; j < a.size(); ++j) {
        cur[0] = 0;
        for (size_t k = 0; k < b.size(); ++k) {
            cur[k + 1] = a[j] == b[k] ? prev[k] + 1 : 0;
            if (cur[k + 1] > best_len) {
                best_len = cur[k + 1];
                best_end = j + 1;
            }
        }
        prev.swap(cur);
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
