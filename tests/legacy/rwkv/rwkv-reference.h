// A double-precision reference of one RWKV token step (both engine generations compute the same
// recurrence), for the engines' tests: the weights as doubles, then layer norms, token shift, the
// key-value sum with its running maximum, and the squared-ReLU channel mixing, in plain loops.
#pragma once

#include "abs-diff.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace rwkv_test {

using vec = std::vector<double>;

// Weights of one model, held as doubles and only read by reference_step; the state that changes
// from token to token lives in a separate vector that the caller owns.
struct reference_model {
    struct matrix {
        // Row-major: row i starts at i * width. A product therefore takes a vector of at least
        // width values, which is not checked, and returns height values.
        vec    w;
        size_t width, height;
        vec    operator*(const vec & x) const {
            vec out(height, 0.0);
            for (size_t i = 0; i < height; ++i) {
                for (size_t j = 0; j < width; ++j) {
                    out[i] += w[i * width + j] * x[j];
                }
            }
            return out;
        }
    };
    struct layer {
        // reference_of_weights fills this struct by position, so the order of these fields,
        // vectors and then matrices, must match its initialiser list. Two swapped vectors would
        // still compile.
        vec    ln1_w, ln1_b, mix_k, mix_v, mix_r, first, decay, ln2_w, ln2_b, fmix_k, fmix_r;
        matrix key, value, receptance, output, fkey, fvalue, freceptance;
    };
    matrix             emb, head;
    vec                ln0_w, ln0_b, lnout_w, lnout_b;
    std::vector<layer> layers;
};

// The reference of a loaded model of either generation: both keep the same weight fields, and
// `to_doubles` reads a tensor of theirs (with its ne[0] x ne[1] shape) as doubles.
template <typename Model, typename ToDoubles>
reference_model reference_of_weights(const Model & m, size_t n_layer, ToDoubles to_doubles) {
    const auto matrix = [&](const auto * t) {
        // ne[0] is the length of a contiguous row, so it becomes the width, the size of the input.
        return reference_model::matrix{ to_doubles(t), size_t(t->ne[0]), size_t(t->ne[1]) };
    };
    reference_model r;
    r.emb     = matrix(m.emb);
    r.head    = matrix(m.head);
    r.ln0_w   = to_doubles(m.ln0_weight);
    r.ln0_b   = to_doubles(m.ln0_bias);
    r.lnout_w = to_doubles(m.ln_out_weight);
    r.lnout_b = to_doubles(m.ln_out_bias);
    for (size_t i = 0; i < n_layer; ++i) {
        const auto & l = m.layers[i];
        r.layers.push_back({ to_doubles(l.ln1_weight), to_doubles(l.ln1_bias), to_doubles(l.att_time_mix_k),
                             to_doubles(l.att_time_mix_v), to_doubles(l.att_time_mix_r), to_doubles(l.att_time_first),
                             to_doubles(l.att_time_decay), to_doubles(l.ln2_weight), to_doubles(l.ln2_bias),
                             to_doubles(l.ffn_time_mix_k), to_doubles(l.ffn_time_mix_r), matrix(l.att_key),
                             matrix(l.att_value), matrix(l.att_receptance), matrix(l.att_output), matrix(l.ffn_key),
                             matrix(l.ffn_value), matrix(l.ffn_receptance) });
    }
    return r;
}

// The variance divides by the count, not the count less one. The 1e-5 inside the root keeps a
// constant x finite: its output is then just b.
inline vec layer_norm(const vec & x, const vec & w, const vec & b) {
    double mean = 0, var = 0;
    for (double v : x) {
        mean += v;
    }
    mean /= double(x.size());
    for (double v : x) {
        var += (v - mean) * (v - mean);
    }
    var /= double(x.size());
    vec out(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        out[i] = (x[i] - mean) / std::sqrt(var + 1e-5) * w[i] + b[i];
    }
    return out;
}

inline vec mix(const vec & x, const vec & prev, const vec & m) {
    vec out(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        out[i] = x[i] * m[i] + prev[i] * (1 - m[i]);
    }
    return out;
}

inline double sigmoid(double x) {
    return 1 / (1 + std::exp(-x));
}

// One step; `state` in the buffer layout (block after block: ffn_prev_x, att_prev_x, num, den, max).
inline vec reference_step(const reference_model & r, uint32_t token, vec & state) {
    const size_t n = r.ln0_w.size();
    // Copies the token's embedding row; token must be below the vocabulary size, or the range runs
    // past the matrix.
    vec          x(r.emb.w.begin() + token * n, r.emb.w.begin() + (token + 1) * n);
    x = layer_norm(x, r.ln0_w, r.ln0_b);
    for (size_t i = 0; i < r.layers.size(); ++i) {
        const auto & l  = r.layers[i];
        // Each block owns five runs of n values: with n = 32, block 1 starts at 160 and its maxima
        // at 288.
        double *     st = &state[5 * i * n];
        vec          ffn_prev(st, st + n), att_prev(st + n, st + 2 * n);

        const vec xx = layer_norm(x, l.ln1_w, l.ln1_b);
        const vec rr = l.receptance * mix(xx, att_prev, l.mix_r);
        const vec k  = l.key * mix(xx, att_prev, l.mix_k);
        const vec v  = l.value * mix(xx, att_prev, l.mix_v);
        vec       rwkv(n);
        for (size_t j = 0; j < n; ++j) {
            double & num = st[2 * n + j];
            double & den = st[3 * n + j];
            double & mx  = st[4 * n + j];
            // num and den are stored divided by exp(mx). Taking the larger exponent q out of both
            // terms leaves exponents of at most 0, so exp cannot overflow, and the ratio is
            // unchanged.
            double   ww  = l.first[j] + k[j];
            double   q   = std::max(mx, ww);
            double   e1 = std::exp(mx - q), e2 = std::exp(ww - q);
            // Reads num and den before this token is folded in; the current value enters through
            // e2, with its bonus from first.
            const double wkv = (e1 * num + e2 * v[j]) / (e1 * den + e2);
            // The stored sum is decayed and then gains this token without the bonus. mx must
            // change last, since it is the old scale. From a fresh state with k = 0.5, e1 is 0 and
            // e2 is 1, leaving num = v, den = 1, mx = 0.5.
            ww  = mx + l.decay[j];
            q   = std::max(ww, k[j]);
            e1  = std::exp(ww - q);
            e2  = std::exp(k[j] - q);
            num = e1 * num + e2 * v[j];
            den = e1 * den + e2;
            mx  = q;
            rwkv[j] = sigmoid(rr[j]) * wkv;
        }
        const vec att = l.output * rwkv;
        for (size_t j = 0; j < n; ++j) {
            x[j] += att[j];
            // The next token mixes with this normalised input, not with x after the residual
            // addition.
            st[n + j] = xx[j];
        }

        const vec xf = layer_norm(x, l.ln2_w, l.ln2_b);
        const vec fr = l.freceptance * mix(xf, ffn_prev, l.fmix_r);
        vec       fk = l.fkey * mix(xf, ffn_prev, l.fmix_k);
        for (double & value : fk) {
            // Squared ReLU: 3 becomes 9, and -3 becomes 0.
            value = value > 0 ? value * value : 0;
        }
        const vec fv = l.fvalue * fk;
        for (size_t j = 0; j < n; ++j) {
            x[j] += sigmoid(fr[j]) * fv[j];
            st[j] = xf[j];
        }
    }
    return r.head * layer_norm(x, r.lnout_w, r.lnout_b);
}

inline vec fresh_reference_state(size_t n_layer, size_t n_embed) {
    vec state(5 * n_layer * n_embed, 0.0);
    for (size_t i = 0; i < n_layer; ++i) {
        // Only the maxima, the last fifth of each block, start at -1e30, which makes exp(mx - q)
        // zero, so the first token's average is its own value.
        std::fill(state.begin() + (5 * i + 4) * n_embed, state.begin() + (5 * i + 5) * n_embed, -1e30);
    }
    return state;
}

// Largest difference relative to the reference's largest magnitude (at least 1).
inline double max_relative_error(const std::vector<float> & got, const vec & want) {
    // One scale serves the whole vector, and its floor of 1 avoids dividing by a tiny or zero
    // magnitude. A worst difference of 0.02 against {4, -2} gives 0.005.
    double scale = 1, worst = 0;
    for (double w : want) {
        scale = std::max(scale, std::abs(w));
    }
    // got needs at least as many values as want; extra ones are not compared.
    for (size_t i = 0; i < want.size(); ++i) {
        worst = std::max(worst, abs_diff(got[i], want[i]));
    }
    return worst / scale;
}

}  // namespace rwkv_test
