// Batches too large for an evaluation's fixed work areas, evaluated as consecutive smaller ones. The
// attention scores of one graph take (n_past + N) x N x n_head floats while the areas keep the
// sizes they were given, so a long context with a large batch would stop the process in the
// library's allocation. Library-agnostic: each generation's frame says what fits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

// Bytes of n floats rounded up as the tensor libraries place them (16-byte steps, plus slack for
// the record that precedes each tensor).
inline size_t gpt_padded_floats(size_t n) {
    return (4 * n + 15) / 16 * 16 + 16;
}

// The most ids, at most n_tokens, for which fits(n) holds (fits is monotone in n); 0 when not even
// one does.
template <typename Fits>
int gpt_batch_limit(int n_tokens, Fits fits) {
    int lo = 0, hi = n_tokens; // the largest count that fits lies in [lo, hi]
    while (lo < hi) {
        const int mid = lo + (hi - lo + 1) / 2;
        if (fits(mid)) {
            lo = mid;
        } else {
            hi = mid - 1;
        }
    }
    return lo;
}

// Evaluates `ids` at n_past as consecutive parts, each the most ids that fits(n, at) admits, with
// eval(at, part, rows). The logits end as one call would leave them: the last row, or with
// `all_rows` every row in order. A last id that cannot fit on its own is refused first, the cache
// untouched: if it fits, every shorter part before it does too.
template <typename Fits, typename Eval>
bool gpt_eval_in_parts(const char * fn, int n_past, const std::vector<int32_t> & ids, Fits fits, Eval eval,
                       bool all_rows, std::vector<float> & embd_w) {
    const int n_tokens = (int) ids.size();
    if (!fits(1, n_past + n_tokens - 1)) {
        fprintf(stderr, "%s: a token at position %d does not fit the evaluation buffers\n", fn, n_past + n_tokens - 1);
        return false;
    }
    std::vector<float> rows, all;
    for (int done = 0; done < n_tokens;) {
        const int at = n_past + done;
        const int n  = gpt_batch_limit(n_tokens - done, [&](int m) { return fits(m, at); });
        const std::vector<int32_t> part(ids.begin() + done, ids.begin() + done + n);
        if (!eval(at, part, rows)) {
            return false;
        }
        if (all_rows) {
            all.insert(all.end(), rows.begin(), rows.end());
        }
        done += n;
    }
    embd_w = all_rows ? all : rows;
    return true;
}
