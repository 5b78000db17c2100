// Double-precision pieces for the architecture references: a model's tensors dequantised, the
// products, norms, rotations and activations a forward pass is made of, and multi-head attention
// over one sequence's tokens. Each reference in the tests composes them by the architecture's own
// steps, so a builder that leaves out, reorders or misplaces a step disagrees with it.
#pragma once

#include "llama.h"
#include "model/llama-hparams.h"

#include <cstdint>
#include <string>
#include <vector>

namespace arch_ref {

using vec = std::vector<double>;

// A tensor of the model as rows of cols values (ne0 the row; every further dimension counts
// rows), empty when the model has no such tensor.
struct mat {
    int64_t cols = 0, rows = 0;
    vec     v;
    bool empty() const { return v.empty(); }
};

class weights {
public:
    explicit weights(llama_model * model);

    mat get(const std::string & name) const;
    mat blk(int il, const std::string & kind) const { return get("blk." + std::to_string(il) + "." + kind); }

    const llama_hparams & hp;

private:
    llama_model * model_;
};

// w x (+ b): one value per row of w. With n_rows > 0 only rows [first, first + n_rows) (one
// expert of a stacked tensor).
vec affine(const mat & w, const vec & x, const mat & b = {}, int64_t first = 0, int64_t n_rows = 0);
// Row r of a table (an embedding).
vec row(const mat & m, int64_t r);
vec slice(const vec & x, size_t offset, size_t n);
void add_to(vec & x, const vec & y, double factor = 1.0);

// Layer norm (mean removed) or RMS norm, then the weight and bias when given.
vec norm(const vec & x, const mat & w, const mat & b, double eps, bool layer_norm);
vec layer_norm(const vec & x, const mat & w, const mat & b, double eps);
vec rms_norm(const vec & x, const mat & w, double eps);

// Rotates the first n_rot values of every head by pos * base^(-2i / n_rot): adjacent pairs, or
// (i, i + n_rot / 2) in the NeoX form.
void rope(vec & x, int64_t n_heads, int64_t head, int64_t n_rot, double pos, double base, bool neox);

double silu(double x);
double gelu(double x);
double sigmoid(double x);
double softplus(double x);
vec softmax(const vec & x);

// The ALiBi slope of each head for the maximum bias: the first 2^floor(log2 n_head) heads take
// powers of 2^(-max_bias / that count), the rest odd powers of its square root.
vec alibi_slopes(int64_t n_head, double max_bias);

// Attention of one sequence's tokens: q rows of n_head heads, k and v rows of n_head_kv heads
// (consecutive query heads share one), token i at position i; token t sees token s <= t (every
// token when not causal); score q.k x scale - slope(head) x |t - s|. One merged-head row per token.
struct attention_shape {
    int64_t n_head, n_head_kv, head_k, head_v;
};
std::vector<vec> attend(const std::vector<vec> & q, const std::vector<vec> & k, const std::vector<vec> & v,
                        const attention_shape & shape, double scale, bool causal, const vec & slopes = {});

// The largest |a - b| and in *scale the largest |b|, over equally many rows of equal widths.
double worst_diff(const std::vector<std::vector<float>> & got, const std::vector<vec> & want, double * scale);

} // namespace arch_ref
