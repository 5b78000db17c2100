// Top-k: keeps the k highest logits, sorted. Small k selects through a heap; large k first
// spreads the logits over 128 buckets so that only the buckets holding the top k get sorted.
#include "llama-sampling.h"

#include <algorithm>
#include <climits>
#include <vector>

namespace {

constexpr int   n_buckets    = 128;
constexpr float bucket_low   = -10.0f;
constexpr float bucket_high  = 10.0f;
constexpr float bucket_scale = n_buckets / (bucket_high - bucket_low);
constexpr float bucket_inter = -bucket_low * bucket_scale;

int32_t clamp_to_int32(size_t v) {
    return v > (size_t) INT32_MAX ? INT32_MAX : (int32_t) v;
}

// Logits at or below -10 (and NaN) share bucket 0, those at or above +10 bucket 127. The value is
// clamped before it is converted: NaN, infinities and huge logits have no int.
int bucket_of(float logit) {
    const float v = bucket_scale * logit + bucket_inter;
    if (!(v >= 0.0f)) {
        return 0;
    }
    if (v >= (float) (n_buckets - 1)) {
        return n_buckets - 1;
    }
    return (int) v;
}

// Moves the k highest of data[0..size) to the front, sorted, through the buckets.
void top_k_by_buckets(llama_token_data * data, int32_t size, int32_t k) {
    std::vector<int> bucket_idx(size);
    std::vector<int> histo(n_buckets, 0);
    for (int32_t i = 0; i < size; i++) {
        const int ib = bucket_of(data[i].logit);
        bucket_idx[i] = ib;
        histo[ib]++;
    }

    // The lowest bucket b that, with every bucket above it, holds at least k candidates.
    int32_t n_have = 0;
    int     b      = n_buckets - 1;
    for (; b > 0; b--) {
        n_have += histo[b];
        if (n_have >= k) {
            break;
        }
    }
    if (b == 0) {
        n_have += histo[0];
    }

    // Buckets 127 down to b, each in list order.
    std::vector<llama_token_data> tmp(n_have);
    std::vector<int> start(n_buckets, 0);
    int offset = 0;
    for (int j = n_buckets - 1; j >= b; j--) {
        start[j] = offset;
        offset += histo[j];
    }
    std::vector<int> next = start;
    for (int32_t i = 0; i < size; i++) {
        const int j = bucket_idx[i];
        if (j >= b) {
            tmp[next[j]++] = data[i];
        }
    }

    for (int j = n_buckets - 1; j > b; j--) {
        std::sort(tmp.data() + start[j], tmp.data() + start[j] + histo[j], llama_logit_order());
    }
    const int n_above = start[b];
    std::partial_sort(tmp.data() + n_above, tmp.data() + k, tmp.data() + n_above + histo[b], llama_logit_order());

    std::copy(tmp.begin(), tmp.begin() + k, data);
}

} // namespace

void llama_sample_top_k(llama_context * ctx, llama_token_data_array * candidates, int32_t k, size_t min_keep) {
    const int64_t t_start_us = ggml_time_us();

    const int32_t size = clamp_to_int32(candidates->size);
    if (k <= 0) {
        k = size;
    }
    k = std::max(k, clamp_to_int32(min_keep));
    k = std::min(k, size);

    if (!candidates->sorted) {
        if (k <= n_buckets) {
            std::partial_sort(candidates->data, candidates->data + k, candidates->data + size, llama_logit_order());
        } else {
            top_k_by_buckets(candidates->data, size, k);
        }
        candidates->sorted = true;
    }
    candidates->size = (size_t) k;

    llama_sample_time_add(ctx, t_start_us);
}
