// Files, the double-precision reference forward pass and the context parameters of the v3 engine's tests.
#include "v3-model-file.h"

#include "quants/quants.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstdio>
#include <random>
#include <string>

#include <unistd.h>

namespace v3_test {

void write_file(const std::string & path, const bytes & data) {
    FILE * f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    if (!data.empty()) {
        ASSERT_EQ(fwrite(data.data(), data.size(), 1, f), 1u);
    }
    fclose(f);
}

std::string temp_path(const std::string & name) {
    const auto * info = testing::UnitTest::GetInstance()->current_test_info();
    std::string unique = info ? std::string(info->test_suite_name()) + "." + info->name() : "none";
    for (char & c : unique) {
        if (c == '/') {
            c = '_';
        }
    }
    // the process id too: test programs of other build trees may run the same test at once
    return testing::TempDir() + "llama_v3_" + std::to_string(getpid()) + "_" + unique + "_" + name;
}

llama_v3_context_params small_params(int n_ctx) {
    llama_v3_context_params p = llama_v3_context_default_params();
    p.seed = 1234;
    p.n_ctx = n_ctx;
    p.n_batch = 16;
    return p;
}

// ---------------------------------------------------------------------------------------------
// Reference

namespace {

struct dequantised {
    std::vector<double> w;
    uint32_t n0, n1;
    // y = W x with W stored as n1 rows of n0 (the library's product of a weight and a column)
    std::vector<double> apply(const std::vector<double> & x) const {
        std::vector<double> y(n1, 0.0);
        for (uint32_t i = 0; i < n1; ++i) {
            double acc = 0.0;
            for (uint32_t j = 0; j < n0; ++j) {
                acc += w[(size_t) i * n0 + j] * x[j];
            }
            y[i] = acc;
        }
        return y;
    }
};

dequantised dequantise(const tensor_record & t) {
    const bytes data = encode(t);
    std::vector<float> f(t.values.size());
    if (t.type == GGML_V3_TYPE_F32) {
        memcpy(f.data(), data.data(), data.size());
    } else {
        ggml_v3_internal_get_type_traits(t.type).to_float(data.data(), f.data(), (int) f.size());
    }
    return { std::vector<double>(f.begin(), f.end()), t.ne[0], t.ne.size() > 1 ? t.ne[1] : 1 };
}

std::vector<double> rms_norm(const std::vector<double> & x, const std::vector<double> & g, double eps) {
    double ss = 0.0;
    for (double v : x) {
        ss += v * v;
    }
    const double scale = 1.0 / std::sqrt(ss / x.size() + eps);
    std::vector<double> y(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        y[i] = x[i] * scale * g[i];
    }
    return y;
}

// Adjacent pairs within each head, angle scale * p * base^(-2i/d).
void rope(std::vector<double> & x, uint32_t n_heads, uint32_t d, int pos, double base, double scale) {
    for (uint32_t h = 0; h < n_heads; ++h) {
        for (uint32_t i = 0; i < d; i += 2) {
            const double theta = scale * pos * std::pow(base, -double(i) / d);
            const double c = std::cos(theta), sn = std::sin(theta);
            double & a = x[h * d + i];
            double & b = x[h * d + i + 1];
            const double a0 = a, b0 = b;
            a = a0 * c - b0 * sn;
            b = a0 * sn + b0 * c;
        }
    }
}

} // namespace

std::vector<double> reference_logits(const model_shape & s, const std::vector<tensor_record> & tensors,
                                     const std::vector<int> & tokens, float rms_eps, std::vector<double> * hidden,
                                     float rope_base, float rope_scale) {
    llama_v3_backend_init(false);
    std::map<std::string, dequantised> w;
    for (const tensor_record & t : tensors) {
        w[t.name] = dequantise(t);
    }
    const uint32_t e = s.n_embd, d = s.n_embd / s.n_head, h = s.n_head, h_kv = s.n_head / s.n_gqa, g = s.n_embd_gqa();
    const double eps = rms_eps;
    const int n = (int) tokens.size();

    std::vector<std::vector<double>> x(n);
    for (int p = 0; p < n; ++p) {
        const auto & emb = w["tok_embeddings.weight"].w;
        x[p].assign(emb.begin() + (size_t) tokens[p] * e, emb.begin() + (size_t) (tokens[p] + 1) * e);
    }
    for (uint32_t il = 0; il < s.n_layer; ++il) {
        const std::string pre = "layers." + std::to_string(il);
        std::vector<std::vector<double>> q(n), k(n), v(n);
        for (int p = 0; p < n; ++p) {
            const auto xn = rms_norm(x[p], w[pre + ".attention_norm.weight"].w, eps);
            q[p] = w[pre + ".attention.wq.weight"].apply(xn);
            k[p] = w[pre + ".attention.wk.weight"].apply(xn);
            v[p] = w[pre + ".attention.wv.weight"].apply(xn);
            rope(q[p], h, d, p, rope_base, rope_scale);
            rope(k[p], h_kv, d, p, rope_base, rope_scale);
        }
        for (int p = 0; p < n; ++p) {
            std::vector<double> att(e, 0.0);
            for (uint32_t hh = 0; hh < h; ++hh) {
                const uint32_t kvh = hh / (h / h_kv);
                std::vector<double> sc(p + 1);
                double mx = -INFINITY;
                for (int j = 0; j <= p; ++j) {
                    double dot = 0.0;
                    for (uint32_t i = 0; i < d; ++i) {
                        dot += q[p][hh * d + i] * k[j][kvh * d + i];
                    }
                    sc[j] = dot / std::sqrt((double) d);
                    mx = std::max(mx, sc[j]);
                }
                double sum = 0.0;
                for (double & val : sc) {
                    val = std::exp(val - mx);
                    sum += val;
                }
                for (int j = 0; j <= p; ++j) {
                    for (uint32_t i = 0; i < d; ++i) {
                        att[hh * d + i] += sc[j] / sum * v[j][kvh * d + i];
                    }
                }
            }
            (void) g;
            const auto o = w[pre + ".attention.wo.weight"].apply(att);
            for (uint32_t i = 0; i < e; ++i) {
                x[p][i] += o[i];
            }
            const auto xn = rms_norm(x[p], w[pre + ".ffn_norm.weight"].w, eps);
            auto a = w[pre + ".feed_forward.w1.weight"].apply(xn);
            const auto b = w[pre + ".feed_forward.w3.weight"].apply(xn);
            for (size_t i = 0; i < a.size(); ++i) {
                a[i] = a[i] / (1.0 + std::exp(-a[i])) * b[i];
            }
            const auto f = w[pre + ".feed_forward.w2.weight"].apply(a);
            for (uint32_t i = 0; i < e; ++i) {
                x[p][i] += f[i];
            }
        }
    }
    std::vector<double> logits;
    if (hidden) {
        hidden->clear();
    }
    for (int p = 0; p < n; ++p) {
        const auto xn = rms_norm(x[p], w["norm.weight"].w, eps);
        if (hidden) {
            hidden->insert(hidden->end(), xn.begin(), xn.end());
        }
        const auto l = w["output.weight"].apply(xn);
        logits.insert(logits.end(), l.begin(), l.end());
    }
    return logits;
}

} // namespace v3_test
