// The double-precision reference of the encoder and decoder.
#include "graph/whisper_reference.h"

#include "ggml.h"

#include <cmath>
#include <functional>
#include <limits>

namespace {

using vec = std::vector<double>;

// The value passes through float on its way to half precision, so it is rounded twice. For example
// 0.1 comes back as 0.0999755859375, and a magnitude beyond the half range comes back as infinity.
double half(double x) {
    return (double) ggml_fp16_to_fp32(ggml_fp32_to_fp16((float) x));
}

// The engine's GELU: a half-precision table of the tanh form, with its cut-offs.
double gelu_table(double x) {
    // The cut-offs test the unrounded input, and the upper one returns x itself with no half
    // rounding. NaN fails both tests and goes on to the formula.
    if (x <= -10.0) {
        return 0.0;
    }
    if (x >= 10.0) {
        return x;
    }
    // A table indexed by half values has one entry per half input, so x is rounded before the
    // formula and the entry is rounded after it. An input of 9.999 is thus evaluated as 10.0.
    const double h = half(x);
    return half(0.5 * h * (1.0 + std::tanh(0.7978845608 * h * (1.0 + 0.044715 * h * h))));
}

// Looks tensors up by name. It holds only a reference, so it must not outlive the file it was
// built from.
struct weights {
    const tiny_whisper_file & f;
    const std::vector<float> & operator()(const std::string & name) const { return f.tensor(name).values; }
};

// y = W x + b for W [in, out] (row o of W holds the in weights of output o).
vec linear(const std::vector<float> & w, const std::vector<float> * b, const vec & x, int in, int out) {
    vec y(out);
    for (int o = 0; o < out; ++o) {
        // A null b means no bias, as for the key projections and the final logits. The sum runs in
        // double although the weights are float.
        double s = b != nullptr ? (*b)[o] : 0.0;
        const float * row = w.data() + (size_t) o * in;
        for (int i = 0; i < in; ++i) {
            s += row[i] * x[i];
        }
        y[o] = s;
    }
    return y;
}

vec layer_norm(const vec & x, const std::vector<float> & w, const std::vector<float> & b) {
    const size_t n = x.size();
    double mean = 0.0;
    for (double v : x) mean += v;
    mean /= n;
    double var = 0.0;
    for (double v : x) var += (v - mean) * (v - mean);
    // This is the population variance, divided by n and not n - 1. The epsilon sits inside the
    // root, so a constant vector normalizes to zeros and yields just b. For x = {1, 3} the mean is
    // 2 and the variance 1, giving about -1 and 1 before w and b apply.
    var /= n;
    const double inv = 1.0 / std::sqrt(var + 1e-5);
    vec y(n);
    for (size_t i = 0; i < n; ++i) {
        y[i] = (x[i] - mean) * inv * w[i] + b[i];
    }
    return y;
}

// One head's attention of query rows over key rows (each rows x width, head columns at offset);
// visible(i, j) selects the keys of query i. Keys and values are already rounded to the caches.
void attend(const std::vector<vec> & q, const std::vector<vec> & k, const std::vector<vec> & v, int offset, int width,
            double scale, bool is_flash, const std::function<bool(int, int)> & visible, std::vector<vec> & out) {
    const int n_q = (int) q.size(), n_k = (int) k.size();
    vec s(n_k);
    for (int i = 0; i < n_q; ++i) {
        // m tracks the largest visible score. Subtracting it before exp leaves the softmax ratios
        // unchanged and makes the largest term exp(0) = 1, so large scores cannot overflow. Each
        // query needs at least one visible key, or the sum is 0 and the weights become NaN.
        double m = -std::numeric_limits<double>::infinity();
        for (int j = 0; j < n_k; ++j) {
            if (!visible(i, j)) {
                s[j] = -std::numeric_limits<double>::infinity();
                continue;
            }
            double d = 0.0;
            for (int c = 0; c < width; ++c) {
                // Without flash attention the query is rounded to half here, before the dot
                // product; with it the query is used as given. Callers therefore pass queries not
                // yet rounded to half.
                const double qv = is_flash ? q[i][offset + c] : half(q[i][offset + c]);
                d += qv * k[j][offset + c];
            }
            s[j] = scale * d;
            m = std::max(m, s[j]);
        }
        double sum = 0.0;
        for (int j = 0; j < n_k; ++j) {
            // Negative infinity marks a masked key, which gets weight zero.
            s[j] = std::isinf(s[j]) ? 0.0 : std::exp(s[j] - m);
            sum += s[j];
        }
        // Only this head's columns are cleared, so successive heads can fill the same out rows
        // without erasing each other.
        for (int c = 0; c < width; ++c) {
            out[i][offset + c] = 0.0;
        }
        for (int j = 0; j < n_k; ++j) {
            const double p = is_flash ? s[j] / sum : half(s[j] / sum);
            for (int c = 0; c < width; ++c) {
                out[i][offset + c] += p * v[j][offset + c];
            }
        }
    }
}

vec round_half(vec x) {
    for (double & v : x) v = half(v);
    return x;
}

} // namespace

std::vector<float> whisper_reference_mel(int n_mels, int n_len) {
    std::vector<float> mel((size_t) n_mels * n_len);
    for (int b = 0; b < n_mels; ++b) {
        for (int i = 0; i < n_len; ++i) {
            // Values are stored band by band, the layout conv_front reads back, and stay within
            // -0.7 to 0.3.
            mel[(size_t) b * n_len + i] = (float) (0.5 * std::sin(0.013 * i * (b + 1) + 0.1 * b) - 0.2);
        }
    }
    return mel;
}

double whisper_rms(const std::vector<double> & x) {
    double s = 0.0;
    for (double v : x) s += v * v;
    // An empty x gives 0 / 0, which is NaN.
    return std::sqrt(s / x.size());
}

std::vector<double> whisper_reference::conv_front(const std::vector<float> & mel, int n_len, int n) const {
    const weights W{ file };
    const int A = config.n_audio_state, M = config.n_mels;

    // Convolutions (no kernel flip, one zero of padding on each side): [A] per frame.
    const auto conv = [&](const std::vector<vec> & x, const std::string & p, int in, int stride) {
        const std::vector<float> & w = W(p + ".weight"); // [3, in, A]
        const std::vector<float> & b = W(p + ".bias");
        const int n_out = (int) x.size() / stride;
        std::vector<vec> y(n_out, vec(A));
        for (int t = 0; t < n_out; ++t) {
            for (int o = 0; o < A; ++o) {
                double s = b[o];
                for (int k = 0; k < 3; ++k) {
                    // The kernel is centred on t * stride. With stride 2, output 0 covers inputs
                    // -1, 0 and 1, and the one at -1 is skipped, which equals a zero of padding.
                    const int src = t * stride + k - 1;
                    if (src < 0 || src >= (int) x.size()) continue;
                    for (int c = 0; c < in; ++c) {
                        // Both factors are rounded to half, but the sum stays in double. The
                        // kernel position varies fastest, then the input channel, then the output:
                        // k = 1, c = 2, o = 1 with in = 80 reads w[1 + 3 * 82] = w[247].
                        s += half(w[k + 3 * ((size_t) c + (size_t) in * o)]) * half(x[src][c]);
                    }
                }
                y[t][o] = gelu_table(s);
            }
        }
        return y;
    };
    // The second convolution halves the frame count, so n outputs need 2n input frames. A shorter
    // mel leaves zeros at the end; frames past 2n are ignored.
    std::vector<vec> frames(2 * n, vec(M, 0.0));
    for (int t = 0; t < 2 * n && t < n_len; ++t) {
        for (int m = 0; m < M; ++m) {
            frames[t][m] = mel[(size_t) m * n_len + t];
        }
    }
    const std::vector<vec> y = conv(conv(frames, "encoder.conv1", M, 1), "encoder.conv2", A, 2);
    vec out;
    for (const vec & row : y) {
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

std::vector<double> whisper_reference::encode(const std::vector<float> & mel, int n_len, int n) const {
    const weights W{ file };
    const int A = config.n_audio_state, H = config.n_audio_head, D = A / H;

    const vec front = conv_front(mel, n_len, n);
    const std::vector<float> & pe = W("encoder.positional_embedding");
    std::vector<vec> x(n, vec(A));
    for (int t = 0; t < n; ++t) {
        for (int a = 0; a < A; ++a) x[t][a] = front[(size_t) t * A + a] + pe[(size_t) t * A + a];
    }

    // The root and division are done in float and only then widened, so the scale carries
    // single-precision rounding. D = 64 gives 0.125.
    const double scale = 1.0f / std::sqrt((float) D);
    for (int l = 0; l < config.n_audio_layer; ++l) {
        const std::string p = "encoder.blocks." + std::to_string(l);
        std::vector<vec> q(n), k(n), v(n), o(n, vec(A));
        // Queries, keys and values of all frames are computed before any x[t] changes, since
        // attention must see every frame as it entered the layer.
        for (int t = 0; t < n; ++t) {
            const vec h = layer_norm(x[t], W(p + ".attn_ln.weight"), W(p + ".attn_ln.bias"));
            q[t] = linear(W(p + ".attn.query.weight"), &W(p + ".attn.query.bias"), h, A, A);
            k[t] = round_half(linear(W(p + ".attn.key.weight"), nullptr, h, A, A));
            v[t] = round_half(linear(W(p + ".attn.value.weight"), &W(p + ".attn.value.bias"), h, A, A));
        }
        for (int hd = 0; hd < H; ++hd) {
            attend(q, k, v, hd * D, D, scale, is_flash, [](int, int) { return true; }, o);
        }
        // Each frame's update now depends only on its own row, so x can be changed in place: first
        // the attention residual, then the MLP on the updated row.
        for (int t = 0; t < n; ++t) {
            const vec a = linear(W(p + ".attn.out.weight"), &W(p + ".attn.out.bias"), o[t], A, A);
            for (int i = 0; i < A; ++i) x[t][i] += a[i];
            vec h = layer_norm(x[t], W(p + ".mlp_ln.weight"), W(p + ".mlp_ln.bias"));
            h = linear(W(p + ".mlp.0.weight"), &W(p + ".mlp.0.bias"), h, A, 4 * A);
            for (double & e : h) e = gelu_table(e);
            h = linear(W(p + ".mlp.2.weight"), &W(p + ".mlp.2.bias"), h, 4 * A, A);
            for (int i = 0; i < A; ++i) x[t][i] += h[i];
        }
    }
    vec out((size_t) n * A);
    for (int t = 0; t < n; ++t) {
        const vec y = layer_norm(x[t], W("encoder.ln_post.weight"), W("encoder.ln_post.bias"));
        std::copy(y.begin(), y.end(), out.begin() + (size_t) t * A);
    }
    return out;
}

std::vector<double> whisper_reference::decode(const std::vector<double> & enc, int n,
                                              const std::vector<int> & tokens) const {
    const weights W{ file };
    const int T = config.n_text_state, H = config.n_text_head, D = T / H, V = config.n_vocab;
    const int n_tok = (int) tokens.size();
    // Applying D^-0.25 to both query and key gives the usual 1 / sqrt(D) in their product. For D =
    // 16 each factor is 0.5 and together they make 0.25.
    const double kq_scale = (float) std::pow((double) (float) D, -0.25);

    const std::vector<float> & E = W("decoder.token_embedding.weight"); // [T, V]
    const std::vector<float> & P = W("decoder.positional_embedding");
    std::vector<vec> x(n_tok, vec(T));
    for (int i = 0; i < n_tok; ++i) {
        for (int c = 0; c < T; ++c) {
            // Token ids must lie in 0 to V - 1, and there must be a position row for each token.
            x[i][c] = (double) E[(size_t) tokens[i] * T + c] + P[(size_t) i * T + c];
        }
    }
    std::vector<vec> audio(n);
    for (int t = 0; t < n; ++t) {
        // The encoder output is cut into rows of T values, so the audio state width must equal the
        // text state width.
        audio[t] = vec(enc.begin() + (size_t) t * T, enc.begin() + (size_t) (t + 1) * T);
    }

    for (int l = 0; l < config.n_text_layer; ++l) {
        const std::string p = "decoder.blocks." + std::to_string(l);
        std::vector<vec> q(n_tok), k(n_tok), v(n_tok), o(n_tok, vec(T));
        for (int i = 0; i < n_tok; ++i) {
            const vec h = layer_norm(x[i], W(p + ".attn_ln.weight"), W(p + ".attn_ln.bias"));
            q[i] = linear(W(p + ".attn.query.weight"), &W(p + ".attn.query.bias"), h, T, T);
            k[i] = linear(W(p + ".attn.key.weight"), nullptr, h, T, T);
            // The scale is applied before rounding: queries are kept to float, keys to half.
            // Rounding the keys first would give different low bits.
            for (double & e : q[i]) e = (float) (kq_scale * (float) e);
            for (double & e : k[i]) e = half(kq_scale * e);
            v[i] = round_half(linear(W(p + ".attn.value.weight"), &W(p + ".attn.value.bias"), h, T, T));
        }
        for (int hd = 0; hd < H; ++hd) {
            // Scaling is already in q and k, hence 1.0 here. A token sees itself and earlier ones:
            // query 2 uses keys 0, 1 and 2.
            attend(q, k, v, hd * D, D, 1.0, is_flash, [](int i, int j) { return j <= i; }, o);
        }
        for (int i = 0; i < n_tok; ++i) {
            const vec a = linear(W(p + ".attn.out.weight"), &W(p + ".attn.out.bias"), o[i], T, T);
            for (int c = 0; c < T; ++c) x[i][c] += a[c];
        }

        std::vector<vec> kc(n), vc(n), qc(n_tok), oc(n_tok, vec(T));
        for (int t = 0; t < n; ++t) {
            // Cross keys and values come straight from the audio rows, which encode has already
            // normalized, and do not depend on the tokens.
            kc[t] = linear(W(p + ".cross_attn.key.weight"), nullptr, audio[t], T, T);
            for (double & e : kc[t]) e = half(kq_scale * e);
            vc[t] = round_half(linear(W(p + ".cross_attn.value.weight"), &W(p + ".cross_attn.value.bias"), audio[t], T, T));
        }
        for (int i = 0; i < n_tok; ++i) {
            const vec h = layer_norm(x[i], W(p + ".cross_attn_ln.weight"), W(p + ".cross_attn_ln.bias"));
            qc[i] = linear(W(p + ".cross_attn.query.weight"), &W(p + ".cross_attn.query.bias"), h, T, T);
        }
        for (int hd = 0; hd < H; ++hd) {
            // Here only the keys were scaled in advance, so the query's share is passed as the
            // scale. Any half rounding of the query thus happens before scaling, unlike in
            // self-attention.
            attend(qc, kc, vc, hd * D, D, kq_scale, is_flash, [](int, int) { return true; }, oc);
        }
        for (int i = 0; i < n_tok; ++i) {
            const vec a = linear(W(p + ".cross_attn.out.weight"), &W(p + ".cross_attn.out.bias"), oc[i], T, T);
            for (int c = 0; c < T; ++c) x[i][c] += a[c];
            vec h = layer_norm(x[i], W(p + ".mlp_ln.weight"), W(p + ".mlp_ln.bias"));
            h = linear(W(p + ".mlp.0.weight"), &W(p + ".mlp.0.bias"), h, T, 4 * T);
            for (double & e : h) e = gelu_table(e);
            h = linear(W(p + ".mlp.2.weight"), &W(p + ".mlp.2.bias"), h, 4 * T, T);
            for (int c = 0; c < T; ++c) x[i][c] += h[c];
        }
    }

    vec logits((size_t) n_tok * V);
    for (int i = 0; i < n_tok; ++i) {
        const vec y = layer_norm(x[i], W("decoder.ln.weight"), W("decoder.ln.bias"));
        // The token embedding matrix doubles as the output projection: each logit is the dot
        // product of the normalized state with one token's embedding. Every position gets a row of
        // V raw logits, with no softmax.
        const vec row = linear(E, nullptr, y, T, V);
        std::copy(row.begin(), row.end(), logits.begin() + (size_t) i * V);
    }
    return logits;
}
