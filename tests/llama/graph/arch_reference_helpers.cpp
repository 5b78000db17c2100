// The double-precision pieces of the architecture references (see arch_reference.h).
#include "arch_reference.h"
#include "abs-diff.h"

#include "ggml-backend.h"
#include "ggml.h"
#include "model/llama-model.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace arch_ref {

weights::weights(llama_model * model) : hp(model->hparams), model_(model) {}

// A tensor the model lacks comes back as an empty mat, which affine and norm read as an absent
// bias or weight, so optional tensors can be passed straight on.
mat weights::get(const std::string & name) const {
    ggml_tensor * t = llama_get_model_tensor(model_, name.c_str());
    mat m;
    if (!t) {
        return m;
    }
    m.cols = t->ne[0];
    // The first dimension becomes the row length and the higher ones are folded into rows: a
    // tensor of 8 x 4 x 3 gives 8 columns and 12 rows.
    m.rows = ggml_nelements(t) / t->ne[0];
    std::vector<uint8_t> raw(ggml_nbytes(t));
    ggml_backend_tensor_get(t, raw.data(), 0, raw.size());
    std::vector<float> f(ggml_nelements(t));
    if (t->type == GGML_TYPE_F32) {
        memcpy(f.data(), raw.data(), raw.size());
    } else {
        // Other types, quantized ones included, are expanded to float by ggml's own converter
        // before being widened to double.
        ggml_internal_get_type_traits(t->type).to_float(raw.data(), f.data(), (int64_t) f.size());
    }
    m.v.assign(f.begin(), f.end());
    return m;
}

// Computes w * x + b over a window of rows of w. An n_rows of zero or less means w.rows, so a
// non-zero first needs an explicit n_rows to stay inside w. The bias is indexed by output row, not
// shifted by first: with first = 4, y[0] uses row 4 of w and b.v[0].
vec affine(const mat & w, const vec & x, const mat & b, int64_t first, int64_t n_rows) {
    const int64_t rows = n_rows > 0 ? n_rows : w.rows;
    vec y(rows, 0.0);
    for (int64_t r = 0; r < rows; ++r) {
        const double * wr = w.v.data() + (first + r) * w.cols;
        double s = b.empty() ? 0.0 : b.v[r];
        for (int64_t c = 0; c < w.cols; ++c) {
            s += wr[c] * x[c];
        }
        y[r] = s;
    }
    return y;
}

vec row(const mat & m, int64_t r) {
    return vec(m.v.begin() + r * m.cols, m.v.begin() + (r + 1) * m.cols);
}

vec slice(const vec & x, size_t offset, size_t n) {
    return vec(x.begin() + (std::ptrdiff_t) offset, x.begin() + (std::ptrdiff_t) (offset + n));
}

// The length of x sets the loop, so y must be at least as long.
void add_to(vec & x, const vec & y, double factor) {
    for (size_t i = 0; i < x.size(); ++i) {
        x[i] += factor * y[i];
    }
}

vec norm(const vec & x, const mat & w, const mat & b, double eps, bool layer_norm) {
    double mean = 0.0;
    if (layer_norm) {
        for (double v : x) {
            mean += v;
        }
        mean /= (double) x.size();
    }
    double ss = 0.0;
    for (double v : x) {
        ss += (v - mean) * (v - mean);
    }
    // The sum is divided by n, not n - 1, and eps goes inside the root. Without layer_norm the
    // mean stays 0, so this is the root mean square. For {1, 3} and eps 0, layer norm gives {-1,
    // 1} before the weight, while RMS divides by sqrt(5).
    const double scale = 1.0 / std::sqrt(ss / (double) x.size() + eps);
    vec y(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        y[i] = (x[i] - mean) * scale * (w.empty() ? 1.0 : w.v[i]) + (b.empty() ? 0.0 : b.v[i]);
    }
    return y;
}

vec layer_norm(const vec & x, const mat & w, const mat & b, double eps) {
    return norm(x, w, b, eps, true);
}

vec rms_norm(const vec & x, const mat & w, double eps) {
    return norm(x, w, {}, eps, false);
}

// Rotates x in place, head by head; entries of a head past n_rot stay as they are. With n_rot = 4,
// neox pairs (0,2) and (1,3), otherwise (0,1) and (2,3).
void rope(vec & x, int64_t n_heads, int64_t head, int64_t n_rot, double pos, double base, bool neox) {
    for (int64_t h = 0; h < n_heads; ++h) {
        for (int64_t i = 0; i < n_rot / 2; ++i) {
            const double theta = pos * std::pow(base, -2.0 * (double) i / (double) n_rot);
            const double c = std::cos(theta), s = std::sin(theta);
            double & x0 = x[h * head + (neox ? i : 2 * i)];
            double & x1 = x[h * head + (neox ? i + n_rot / 2 : 2 * i + 1)];
            // x0 and x1 are references into x, so the old values are copied before the first write
            // changes one.
            const double a = x0, b = x1;
            x0 = a * c - b * s;
            x1 = a * s + b * c;
        }
    }
}

double silu(double x) { return x / (1.0 + std::exp(-x)); }
double gelu(double x) { return 0.5 * x * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (x + 0.044715 * x * x * x))); }
double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }
// Beyond 20 the result differs from x by about 2e-9 at most, and returning x keeps exp from
// overflowing.
double softplus(double x) { return x > 20.0 ? x : std::log1p(std::exp(x)); }

vec softmax(const vec & x) {
    // Subtracting the maximum makes the largest exponent 0, so exp cannot overflow and the sum is
    // at least 1. x must not be empty.
    const double m = *std::max_element(x.begin(), x.end());
    vec y(x.size());
    double sum = 0.0;
    for (size_t i = 0; i < x.size(); ++i) {
        y[i] = std::exp(x[i] - m);
        sum += y[i];
    }
    for (double & v : y) {
        v /= sum;
    }
    return y;
}

vec alibi_slopes(int64_t n_head, double max_bias) {
    // Largest power of two not above n_head. For 12 heads and max_bias 8 it is 8: heads 0 to 7 get
    // 2^-1 to 2^-8, and heads 8 to 11 get 2^-0.5, 2^-1.5, 2^-2.5 and 2^-3.5.
    const int64_t n_log2 = (int64_t) 1 << (int64_t) std::floor(std::log2((double) n_head));
    const double m0 = std::pow(2.0, -max_bias / (double) n_log2);
    const double m1 = std::pow(2.0, -max_bias / 2.0 / (double) n_log2);
    vec slopes(n_head);
    for (int64_t h = 0; h < n_head; ++h) {
        slopes[h] = h < n_log2 ? std::pow(m0, (double) (h + 1)) : std::pow(m1, (double) (2 * (h - n_log2) + 1));
    }
    return slopes;
}

std::vector<vec> attend(const std::vector<vec> & q, const std::vector<vec> & k, const std::vector<vec> & v,
                        const attention_shape & a, double scale, bool causal, const vec & slopes) {
    const size_t n = q.size();
    std::vector<vec> out(n, vec(a.n_head * a.head_v, 0.0));
    for (size_t t = 0; t < n; ++t) {
        for (int64_t hq = 0; hq < a.n_head; ++hq) {
            // Consecutive query heads share a key/value head: with 8 and 2, heads 0 to 3 use 0 and
            // 4 to 7 use 1. n_head must be a multiple of n_head_kv.
            const int64_t hk = hq / (a.n_head / a.n_head_kv);
            // Causal masking leaves later positions out of the softmax altogether instead of
            // giving them a score of minus infinity.
            const size_t n_seen = causal ? t + 1 : n;
            vec scores(n_seen);
            for (size_t s = 0; s < n_seen; ++s) {
                double dot = 0.0;
                for (int64_t d = 0; d < a.head_k; ++d) {
                    dot += q[t][hq * a.head_k + d] * k[s][hk * a.head_k + d];
                }
                const double distance = std::fabs((double) t - (double) s);
                // The slope penalty is subtracted after scaling, so scale does not affect it.
                scores[s] = dot * scale - (slopes.empty() ? 0.0 : slopes[hq] * distance);
            }
            const vec p = softmax(scores);
            for (size_t s = 0; s < n_seen; ++s) {
                for (int64_t d = 0; d < a.head_v; ++d) {
                    out[t][hq * a.head_v + d] += p[s] * v[s][hk * a.head_v + d];
                }
            }
        }
    }
    return out;
}

// Returns the largest absolute difference and sets scale to the largest magnitude in want, against
// which a caller can judge it. A shape mismatch returns infinity, which fails any finite
// tolerance.
double worst_diff(const std::vector<std::vector<float>> & got, const std::vector<vec> & want, double * scale) {
    *scale = 0.0;
    if (got.size() != want.size()) {
        return INFINITY;
    }
    double worst = 0.0;
    for (size_t r = 0; r < got.size(); ++r) {
        if (got[r].size() != want[r].size()) {
            return INFINITY;
        }
        for (size_t i = 0; i < got[r].size(); ++i) {
            *scale = std::max(*scale, std::fabs(want[r][i]));
            worst = std::max(worst, abs_diff(got[r][i], want[r][i]));
        }
    }
    return worst;
}

} // namespace arch_ref
