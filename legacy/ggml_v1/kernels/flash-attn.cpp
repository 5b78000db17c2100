// v1 fused attention: for each query row the scores against every key, an optional causal mask,
// the soft-max (exponential from the half table) and the weighted sum of the value rows, with one
// score row per thread in the work buffer instead of the score matrix. The values come transposed
// ([M, D]: one row per value dimension over all keys).
#include "ggml_v1-impl.h"

#include <cmath>
#include <type_traits>

namespace {

// Query rows of all planes are numbered in one sequence and split between the threads; each row is
// carried from scores to finished output before the next one starts, so a thread needs no more
// than its own scratch row. The template does this for F32 and F16 inputs alike, with q's type
// choosing the instance, and k and v must have that same element type. Scores and results are
// floats in both cases; for F16 the finished weights are converted to halves just before they meet
// the values. The asserts run in every phase, the work itself in COMPUTE alone.
constexpr int k_soft_max_unroll = 4;

void dot(int n, float * s, const float * x, const float * y) { ggml_v1_vec_dot_f32(n, s, x, y); }
void dot(int n, float * s, const ggml_v1_fp16_t * x, const ggml_v1_fp16_t * y) { ggml_v1_vec_dot_f16(n, s, x, y); }

// The indices are a row and its two plane coordinates; the byte strides place it, so the planes
// need not be adjacent, but elements inside the row are read as packed.
template <typename T> const T * row(const struct ggml_v1_tensor * t, int i1, int i2, int i3) {
    return reinterpret_cast<const T *>(static_cast<const char *>(t->data) + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3]);
}

template <typename T>
void flash_attn(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * q,
                const struct ggml_v1_tensor * k, const struct ggml_v1_tensor * v, bool masked,
                struct ggml_v1_tensor * dst) {
    // P is how many more keys there are than queries, the keys that come before the first query in
    // the causal order. The assert on P below rules out fewer keys than queries.
    const int    D = q->ne[0], N = q->ne[1], M = k->ne[1], P = M - N;
    const int    ne0 = dst->ne[0], ne1 = dst->ne[1];
    const size_t nbq0 = q->nb[0], nbk0 = k->nb[0], nbv0 = v->nb[0];
    const int    nek0 = k->ne[0], nev1 = v->ne[1];
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];
    GGML_V1_ASSERT(ne0 == D);
    GGML_V1_ASSERT(ne1 == N);
    GGML_V1_ASSERT(P >= 0);
    if constexpr (std::is_same_v<T, float>) {
        GGML_V1_ASSERT(nbq0 == sizeof(float));
        GGML_V1_ASSERT(nbk0 == sizeof(float));
        GGML_V1_ASSERT(nbv0 == sizeof(float));
    } else {
        GGML_V1_ASSERT(nbq0 == sizeof(ggml_v1_fp16_t));
        GGML_V1_ASSERT(nbk0 == sizeof(ggml_v1_fp16_t));
        GGML_V1_ASSERT(nbv0 == sizeof(ggml_v1_fp16_t));
    }
    GGML_V1_ASSERT(nek0 == D);
    GGML_V1_ASSERT(nev1 == D);
    GGML_V1_ASSERT(nb0 == sizeof(float));
    GGML_V1_ASSERT(nb0 <= nb1);
    GGML_V1_ASSERT(nb1 <= nb2);
    GGML_V1_ASSERT(nb2 <= nb3);
    if (params->type != GGML_V1_TASK_COMPUTE) {
        return;
    }
    constexpr bool is_f16 = std::is_same_v<T, ggml_v1_fp16_t>;
    // Rounds the key count up to a multiple of the unroll: M = 5 gives 8, M = 8 stays 8. The
    // soft-max loop runs over M4 entries, so the scratch row must have room for them.
    const int      M4     = (M + k_soft_max_unroll - 1) / k_soft_max_unroll * k_soft_max_unroll;
    // Every thread's scratch starts at its own multiple of this size. For F16 the second M4 floats
    // hold the converted weights, and 16 further floats separate one thread's row from the next.
    // The planned work size has to cover this for all threads.
    float * const  S      = static_cast<float *>(params->wdata) + static_cast<size_t>(params->ith) * ((is_f16 ? 2 : 1) * M4 + 16);
    ggml_v1_fp16_t * const S16 = reinterpret_cast<ggml_v1_fp16_t *>(S + M4);
    const float    scale  = static_cast<float>(1.0 / std::sqrt(static_cast<double>(D)));

    const int nr  = N * q->ne[2] * q->ne[3];
    const int dr  = (nr + params->nth - 1) / params->nth;
    const int ir0 = dr * params->ith;
    const int ir1 = ir0 + dr < nr ? ir0 + dr : nr;
    for (int ir = ir0; ir < ir1; ++ir) {
        // Splits the running number into plane indices and row. With N = 3 and two planes in
        // dimension 2, ir = 7 gives iq3 = 1, iq2 = 0 and iq1 = 1.
        const int iq3 = ir / (q->ne[2] * N);
        const int iq2 = (ir - iq3 * q->ne[2] * N) / N;
        const int iq1 = ir - iq3 * q->ne[2] * N - iq2 * N;
        // The entries past M have no key. Set to minus infinity, they become zero in the soft-max
        // loop and add nothing to the sum. This must be repeated for each row because that loop
        // overwrites them.
        for (int i = M; i < M4; ++i) {
            S[i] = -INFINITY;
        }
        for (int j = 0; j < M; ++j) {
            dot(D, &S[j], row<T>(k, j, iq2, iq3), row<T>(q, iq1, iq2, iq3));
        }
        for (int j = 0; j < M; ++j) {
            S[j] *= scale;
        }
        if (masked) {
            // A query sees the P earlier keys, those of the queries before it, and its own. With N
            // = 2 and M = 5, P is 3: row 0 loses key 4, row 1 loses none.
            for (int j = P + iq1 + 1; j < M; ++j) {
                S[j] = -INFINITY;
            }
        }
        double max = -INFINITY;
        for (int j = 0; j < M; ++j) {
            max = max > S[j] ? max : S[j];
        }
        double part[k_soft_max_unroll] = { 0.0, 0.0, 0.0, 0.0 };
        for (int i = 0; i < M4; ++i) {
            if (S[i] == -INFINITY) {
                S[i] = 0.0f;
            } else {
                // Taking off the maximum makes the largest exponent 0 and its exponential 1, so
                // large scores cannot overflow and the sum is at least 1 when the scores are
                // finite. The bit pattern of the half is the table index.
                const float e = ggml_v1_lookup_fp16(ggml_v1_table_exp_f16[ggml_v1_fp32_to_fp16(S[i] - static_cast<float>(max))]);
                S[i]          = e;
                // Four partial sums are kept by index modulo 4 and joined in a fixed order below;
                // changing either can change the rounding of the result.
                part[i % k_soft_max_unroll] += e;
            }
        }
        float sum = static_cast<float>(part[0] + part[1]);
        sum       = static_cast<float>(static_cast<double>(sum) + part[2]);
        sum       = static_cast<float>(static_cast<double>(sum) + part[3]);
        const float inv = 1.0f / sum;
        for (int j = 0; j < M; ++j) {
            S[j] *= inv;
        }
        float * out = reinterpret_cast<float *>(static_cast<char *>(dst->data) + iq1 * nb1 + iq2 * nb2 + iq3 * nb3);
        if constexpr (is_f16) {
            for (int j = 0; j < M; ++j) {
                S16[j] = ggml_v1_fp32_to_fp16(S[j]);
            }
        }
        // v may hold fewer planes than q (nothing stops it): a plane of q takes v's plane by remainder.
        const int iv2 = iq2 % v->ne[2], iv3 = iq3 % v->ne[3];
        // Row ic of v holds value dimension ic for all keys, so one dot product with the weights
        // yields one output element, and D of them fill the output row.
        for (int ic = 0; ic < D; ++ic) {
            if constexpr (is_f16) {
                dot(M, reinterpret_cast<float *>(reinterpret_cast<char *>(out) + ic * nb0), row<T>(v, ic, iv2, iv3), S16);
            } else {
                dot(M, reinterpret_cast<float *>(reinterpret_cast<char *>(out) + ic * nb0), row<T>(v, ic, iv2, iv3), S);
            }
        }
    }
}

} // namespace

void ggml_v1_compute_forward_flash_attn_f32(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * q,
                                            const struct ggml_v1_tensor * k, const struct ggml_v1_tensor * v, bool masked,
                                            struct ggml_v1_tensor * dst) {
    flash_attn<float>(params, q, k, v, masked, dst);
}

void ggml_v1_compute_forward_flash_attn_f16(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * q,
                                            const struct ggml_v1_tensor * k, const struct ggml_v1_tensor * v, bool masked,
                                            struct ggml_v1_tensor * dst) {
    flash_attn<ggml_v1_fp16_t>(params, q, k, v, masked, dst);
}

void ggml_v1_compute_forward_flash_attn(const struct ggml_v1_compute_params * params, const struct ggml_v1_tensor * q,
                                        const struct ggml_v1_tensor * k, const struct ggml_v1_tensor * v, bool masked,
                                        struct ggml_v1_tensor * dst) {
    // Dispatch looks at q alone. The template checks k and v by their element stride, not by their
    // type field.
    switch (q->type) {
        case GGML_V1_TYPE_F16: ggml_v1_compute_forward_flash_attn_f16(params, q, k, v, masked, dst); break;
        case GGML_V1_TYPE_F32: ggml_v1_compute_forward_flash_attn_f32(params, q, k, v, masked, dst); break;
        case GGML_V1_TYPE_Q4_0:
        case GGML_V1_TYPE_Q4_1:
        case GGML_V1_TYPE_I8:
        case GGML_V1_TYPE_I16:
        case GGML_V1_TYPE_I32:
        case GGML_V1_TYPE_COUNT: GGML_V1_ASSERT(false);
        default: break;
    }
}
