// Tiny "ggml" model files for the GPT-family engines' tests: bytes assembled field by field (so a
// test can damage any of them), weights drawn from a fixed seed in the stored type together with
// the values the engine will see, and the double-precision building blocks of the reference passes.
#pragma once

#include "ggml_v1.h"
#include "ggml_v2.h"
#include "ggml_v3.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace gpt_test {

using bytes = std::vector<uint8_t>;

// A matrix of `rows` rows of `cols` values as stored (`data`, in the record's type) and as the
// engine reads them back (`values`, row-major).
struct weight {
    int32_t            cols = 0, rows = 0;
    int32_t            ttype = 0; // the record's type code
    std::vector<float> values;
    bytes              data;

    double at(int r, int c) const { return values[(size_t) r * cols + c]; }
};

// The v1 and v3 encoders take the first three; the v2 library has them all.
enum class stored { f32, f16, q4_0, q4_1, q4_2, q5_0, q5_1, q8_0 };

// The file type code of matrices stored as `as` (the numbering of the v2 and v3 files).
int32_t ftype_of(stored as);

// The v3 library's encodings of `x`.
weight v3_weight(const std::vector<float> & x, int32_t cols, int32_t rows, stored as);
// The first-generation library's F32 and F16 encodings.
weight v1_weight(const std::vector<float> & x, int32_t cols, int32_t rows, stored as);

// A v2 element or block type and, for block types, the layout of its blocks (the library's
// process-wide switch: false the older, true the newer layout).
struct v2_stored {
    enum ggml_v2_type type;
    bool unshuffled;
};
// The v2 library's encoding of `x`; the record's type code is the v2 type.
weight v2_weight(const std::vector<float> & x, int32_t cols, int32_t rows, v2_stored as);
// The same, in the block layout the switch selects when called (the load must see the same).
weight v2_weight(const std::vector<float> & x, int32_t cols, int32_t rows, stored as);

// Selects the v2 library's block layout for a scope (the newer one with `is_newer`); the previous
// choice comes back at its end. Weights are encoded and files loaded under the same layout.
class v2_block_layout {
  public:
    explicit v2_block_layout(bool is_newer) : before_(GetQuantsUnshuffled()) { SetQuantsUnshuffled(is_newer); }
    ~v2_block_layout() { SetQuantsUnshuffled(before_); }
    v2_block_layout(const v2_block_layout &) = delete;
    v2_block_layout & operator=(const v2_block_layout &) = delete;

  private:
    bool before_;
};

// Uniform values in [-scale, scale] from a fixed-seed generator.
class weight_source {
  public:
    explicit weight_source(uint32_t seed) : gen_(seed) {}
    std::vector<float> uniform(size_t n, float scale);
    // `scale` around `centre` (norm gains).
    std::vector<float> around(size_t n, float centre, float scale);

  private:
    std::mt19937 gen_;
};

class file_builder {
  public:
    void u32(uint32_t v);
    void i32(int32_t v) { u32((uint32_t) v); }
    void f32(float v);
    void text(const std::string & s); // u32 length, then the bytes
    // A tensor record: dims (ne0 first), name, type code, then the stored bytes.
    void record(const std::string & name, const std::vector<int32_t> & ne, int32_t ttype, const bytes & data);
    void record(const std::string & name, const weight & w); // [cols, rows], or [cols] when rows is 0
    const bytes & contents() const { return out_; }
    bytes & contents() { return out_; }

  private:
    bytes out_;
};

// `file` with the context length its header stores (the word after n_vocab) replaced by `n_ctx`.
bytes with_file_context(bytes file, int32_t n_ctx);

// Writes bytes to a file under the test's temporary folder; returns its path.
std::string save_file(const std::string & name, const bytes & data);

// The tokens of the test vocabularies: the 26 letters, a space, then "<k>" for the rest.
std::string token_text(int id);

// ---- reference arithmetic, double precision ----

using vec = std::vector<double>;

vec layer_norm(const vec & x, const std::vector<float> & g, const std::vector<float> * b); // epsilon 1e-5
vec mat_vec(const weight & w, const vec & x);       // rows outputs, cols inputs
vec mat_t_vec(const weight & w, const vec & x);     // the transpose: cols outputs, rows inputs
void add_bias(vec & y, const std::vector<float> & b);
double gelu(double x); // the tanh form
void soft_max(vec & s);

// Causal attention of token t over tokens 0..t: per head h, the soft-max of q_t . k_u / sqrt(d) (plus
// bias(h, u) where given) weighting v_u. Each token's vector holds its heads side by side, head h at
// off + h * d; the result holds the heads' outputs the same way (from 0).
vec causal_attention(const std::vector<vec> & q, size_t q_off, const std::vector<vec> & k, size_t k_off,
                     const std::vector<vec> & v, size_t v_off, int t, int n_head, int d,
                     const std::function<double(int, int)> & bias = nullptr);

// The first n_embd values of a half-precision key cache at `position`, as floats.
std::vector<float> cached_key(const void * memory_k, int position, int n_embd);

// Checks a key cached at `position` against the same key cached at position 0 (`unturned`): in
// every head of d values, rotary pair j < n_rot / 2, the values (2j, 2j + 1) or with `neox_pairs`
// (j, j + n_rot / 2), is turned by position * 10000^(-2j / n_rot), within `tolerance` of the
// largest value; every value from n_rot on is unchanged.
void expect_turned_key(const std::vector<float> & unturned, const std::vector<float> & turned, int n_head, int d,
                       int n_rot, bool neox_pairs, double position, double tolerance);

// Largest |a - b| over the largest |b|: the tolerance scales with the logits' magnitude.
double relative_error(const std::vector<float> & got, const vec & want);

} // namespace gpt_test
