// Writers and reference arithmetic of the GPT-family engines' tests (see gpt-test-files.h).
#include "gpt-test-files.h"

#include "abs-diff.h"
#include "ggml_v2-impl.h"
#include "quants/quants.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <unistd.h>

namespace gpt_test {

namespace {

// The libraries fill their half-precision tables with the first context; the encoders need them.
void ensure_tables() {
    // A local static is initialised once, on the first call, so later calls cost nothing. The
    // contexts can be freed at once because the tables belong to the library, not to the context.
    static const bool ready = [] {
        ggml_v3_free(ggml_v3_init({ 1024, nullptr, false }));
        ggml_v1_free(ggml_v1_init({ 1024, nullptr }));
        ggml_v2_free(ggml_v2_init({ 1024, nullptr, false }));
        return true;
    }();
    (void) ready;
}

// n counts bytes, not elements. The result is a copy, so the caller's conversion buffer may go out
// of scope.
bytes as_bytes(const void * p, size_t n) {
    const uint8_t * b = (const uint8_t *) p;
    return bytes(b, b + n);
}

} // namespace

// These are the file-wide type codes, not tensor types: v2_weight still passes the result through
// ggml_v2_ftype_to_ggml_v2_type. The codes are not consecutive, so the enumerator's own value
// cannot stand in for them.
int32_t ftype_of(stored as) {
    switch (as) {
        case stored::f32:  return 0;
        case stored::f16:  return 1;
        case stored::q4_0: return 2;
        case stored::q4_1: return 3;
        case stored::q4_2: return 5;
        case stored::q8_0: return 7;
        case stored::q5_0: return 8;
        case stored::q5_1: return 9;
    }
    return -1;
}

// Fills both data, the bytes for the file, and values, what those bytes decode to. The reference
// pass has to use values rather than x, or the loss of storing would look like an engine error.
weight v3_weight(const std::vector<float> & x, int32_t cols, int32_t rows, stored as) {
    ensure_tables();
    weight w;
    w.cols = cols;
    w.rows = rows;
    const size_t n = x.size();
    switch (as) {
        case stored::f32:
            w.ttype  = GGML_V3_TYPE_F32;
            w.values = x;
            w.data   = as_bytes(x.data(), n * sizeof(float));
            break;
        case stored::f16: {
            w.ttype = GGML_V3_TYPE_F16;
            std::vector<ggml_v3_fp16_t> h(n);
            ggml_v3_fp32_to_fp16_row(x.data(), h.data(), (int) n);
            w.values.resize(n);
            ggml_v3_fp16_to_fp32_row(h.data(), w.values.data(), (int) n);
            w.data = as_bytes(h.data(), n * sizeof(ggml_v3_fp16_t));
            break;
        }
        case stored::q4_0: {
            w.ttype = GGML_V3_TYPE_Q4_0;
            // Q4_0 packs 32 values into a block of 18 bytes, so 1024 values take 1024 / 32 * 18 =
            // 576 bytes. n must be a multiple of 32, as the division drops any remainder.
            w.data.resize(n / 32 * ggml_v3_type_size(GGML_V3_TYPE_Q4_0));
            // The quantiser needs somewhere to add up its histogram; nothing here reads it.
            int64_t hist[16] = {};
            ggml_v3_quantize_chunk(GGML_V3_TYPE_Q4_0, x.data(), w.data.data(), 0, (int) n, hist);
            w.values.resize(n);
            ggml_v3_internal_get_type_traits(GGML_V3_TYPE_Q4_0).to_float(w.data.data(), w.values.data(), (int) n);
            break;
        }
        default:
            // Marks the test as failed but does not stop it; the caller gets a weight with no
            // data.
            ADD_FAILURE() << "the v3 test encoder has no type " << ftype_of(as);
    }
    return w;
}

// Takes the block layout from the library's global switch at the time of the call, so the caller
// must set the switch first. The overload with v2_stored names the layout itself.
weight v2_weight(const std::vector<float> & x, int32_t cols, int32_t rows, stored as) {
    return v2_weight(x, cols, rows, v2_stored{ ggml_v2_ftype_to_ggml_v2_type(ftype_of(as)), GetQuantsUnshuffled() });
}

// Has two forms only: f16, and 32-bit floats for every other kind asked for.
weight v1_weight(const std::vector<float> & x, int32_t cols, int32_t rows, stored as) {
    ensure_tables();
    weight w;
    w.cols = cols;
    w.rows = rows;
    const size_t n = x.size();
    if (as == stored::f16) {
        w.ttype = 1; // the files' code for 16-bit floats
        std::vector<ggml_v1_fp16_t> h(n);
        w.values.resize(n);
        for (size_t i = 0; i < n; ++i) {
            h[i] = ggml_v1_fp32_to_fp16(x[i]);
        }
        for (size_t i = 0; i < n; ++i) {
            w.values[i] = ggml_v1_fp16_to_fp32(h[i]);
        }
        w.data = as_bytes(h.data(), n * sizeof(ggml_v1_fp16_t));
    } else {
        w.ttype  = 0;
        w.values = x;
        w.data   = as_bytes(x.data(), n * sizeof(float));
    }
    return w;
}

// Encodes x in the type and layout given, whatever the global layout switch says at the time, then
// decodes the bytes into values for the reference pass.
weight v2_weight(const std::vector<float> & x, int32_t cols, int32_t rows, v2_stored as) {
    ensure_tables();
    weight w;
    w.cols = cols;
    w.rows = rows;
    w.ttype = as.type;
    const size_t n = x.size();
    w.values.resize(n);
    if (as.type == GGML_V2_TYPE_F32) {
        w.values = x;
        w.data = as_bytes(x.data(), n * sizeof(float));
    } else if (as.type == GGML_V2_TYPE_F16) {
        std::vector<ggml_v2_fp16_t> h(n);
        ggml_v2_fp32_to_fp16_row(x.data(), h.data(), n);
        ggml_v2_fp16_to_fp32_row(h.data(), w.values.data(), n);
        w.data = as_bytes(h.data(), n * sizeof(ggml_v2_fp16_t));
    } else {
        // Whole blocks only: n must be a multiple of the type's block size.
        w.data.resize(n / ggml_v2_blck_size(as.type) * ggml_v2_type_size(as.type));
        int64_t hist[16] = {};
        const size_t written = as.unshuffled
                                   ? ggml_v2_quantize_chunk(as.type, x.data(), w.data.data(), 0, (int) n, hist)
                                   : ggml_v2_quantize_chunk_v2(as.type, x.data(), w.data.data(), 0, (int) n, hist);
        // The quantiser's returned size is compared with the computed one, which catches a type
        // that the chosen routine does not encode.
        EXPECT_EQ(written, w.data.size()) << ggml_v2_type_name(as.type) << " has no quantiser in this layout";
        // Read back the way the engine will: through the routines of the layout the blocks are in.
        const bool was_unshuffled = GetQuantsUnshuffled();
        // The switch must be set before the routines are fetched on the next line, and put back
        // afterwards, because it is global and would otherwise change the layout of weights made
        // later.
        SetQuantsUnshuffled(as.unshuffled);
        ggml_v2_get_quantize_fns(as.type).dequantize_row_q(w.data.data(), w.values.data(), (int) n);
        SetQuantsUnshuffled(was_unshuffled);
    }
    return w;
}

// Values lie from -scale up to but not including scale. Each call moves gen_ on, so the same seed
// gives the same weights only if the calls come in the same order and sizes.
std::vector<float> weight_source::uniform(size_t n, float scale) {
    std::uniform_real_distribution<float> dist(-scale, scale);
    std::vector<float> out(n);
    for (float & v : out) {
        v = dist(gen_);
    }
    return out;
}

std::vector<float> weight_source::around(size_t n, float centre, float scale) {
    std::vector<float> out = uniform(n, scale);
    for (float & v : out) {
        v += centre;
    }
    return out;
}

// Writes the lowest byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
void file_builder::u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out_.push_back(uint8_t(v >> (8 * i)));
    }
}

// Copies the bit pattern instead of converting the number, so 1.0f goes out as 0x3F800000.
void file_builder::f32(float v) {
    uint32_t bits;
    memcpy(&bits, &v, 4);
    u32(bits);
}

// The length goes first and no terminating zero is written.
void file_builder::text(const std::string & s) {
    u32((uint32_t) s.size());
    out_.insert(out_.end(), s.begin(), s.end());
}

// Layout: dimension count, name length, type, the dimensions, then the name and the data with no
// padding. The name cannot go through text() because the type and dimensions stand between its
// length and its characters. The data size is not compared with ne, which lets tests write records
// that contradict themselves.
void file_builder::record(const std::string & name, const std::vector<int32_t> & ne, int32_t ttype, const bytes & data) {
    i32((int32_t) ne.size());
    i32((int32_t) name.size());
    i32(ttype);
    for (int32_t n : ne) {
        i32(n);
    }
    out_.insert(out_.end(), name.begin(), name.end());
    out_.insert(out_.end(), data.begin(), data.end());
}

void file_builder::record(const std::string & name, const weight & w) {
    // Zero rows marks a one-dimensional weight. Writing the zero as a second dimension would
    // declare a tensor with no elements.
    if (w.rows == 0) {
        record(name, { w.cols }, w.ttype, w.data);
    } else {
        record(name, { w.cols, w.rows }, w.ttype, w.data);
    }
}

std::string save_file(const std::string & name, const bytes & data) {
    // The process id keeps test programs running side by side apart. Within one process the same
    // name is overwritten, so a file must be used before the next one of that name is saved.
    const std::string path = ::testing::TempDir() + "qlfn_gpt_" + std::to_string(getpid()) + "_" + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write((const char *) data.data(), (std::streamsize) data.size());
    return path;
}

// Gives each id from 0 up a text of its own: 0 is "a", 25 is "z", 26 is a space and 27 is "<27>".
std::string token_text(int id) {
    if (id < 26) {
        return std::string(1, char('a' + id));
    }
    if (id == 26) {
        return " ";
    }
    return "<" + std::to_string(id) + ">";
}

// b may be null for a norm without bias. The variance is divided by n, not n - 1: for { 1, 3 } the
// mean is 2 and the variance 1, giving about -1 and 1 before gain and bias. The 1e-5 under the
// root keeps equal inputs from dividing by zero.
vec layer_norm(const vec & x, const std::vector<float> & g, const std::vector<float> * b) {
    const size_t n = x.size();
    double mean = 0;
    for (double v : x) {
        mean += v;
    }
    mean /= n;
    double var = 0;
    for (double v : x) {
        var += (v - mean) * (v - mean);
    }
    var /= n;
    vec out(n);
    for (size_t i = 0; i < n; ++i) {
        out[i] = (x[i] - mean) / std::sqrt(var + 1e-5) * g[i] + (b ? (*b)[i] : 0.0);
    }
    return out;
}

// Takes cols inputs to rows outputs, each row being the weights of one output.
vec mat_vec(const weight & w, const vec & x) {
    vec y((size_t) w.rows, 0.0);
    for (int r = 0; r < w.rows; ++r) {
        for (int c = 0; c < w.cols; ++c) {
            y[r] += w.at(r, c) * x[c];
        }
    }
    return y;
}

// The same matrix used the other way round, rows inputs to cols outputs, for weights stored
// transposed.
vec mat_t_vec(const weight & w, const vec & x) {
    vec y((size_t) w.cols, 0.0);
    for (int r = 0; r < w.rows; ++r) {
        for (int c = 0; c < w.cols; ++c) {
            y[c] += w.at(r, c) * x[r];
        }
    }
    return y;
}

void add_bias(vec & y, const std::vector<float> & b) {
    for (size_t i = 0; i < y.size(); ++i) {
        y[i] += b[i];
    }
}

// The tanh approximation of GELU, where the first constant is the square root of 2 / pi. The exact
// form with erf gives slightly different values.
double gelu(double x) {
    return 0.5 * x * (1.0 + std::tanh(0.7978845608028654 * (x + 0.044715 * x * x * x)));
}

// Subtracting the maximum makes the largest exponential 1, so big scores do not overflow: { 1000,
// 1001 } gives about 0.27 and 0.73. An infinite score, as a mask would set, gets weight 0. At
// least one score must be finite, or the sum would be 0.
void soft_max(vec & s) {
    const double m = *std::max_element(s.begin(), s.end());
    double sum = 0;
    for (double & v : s) {
        v = std::isinf(v) ? 0.0 : std::exp(v - m);
        sum += v;
    }
    for (double & v : s) {
        v /= sum;
    }
}

// Returns the attention output for position t alone, with the heads side by side. The offsets let
// q, k and v be slices of one joint vector, for instance at 0, n_embd and 2 * n_embd. bias, if
// given, is called with the head and the position attended to.
vec causal_attention(const std::vector<vec> & q, size_t q_off, const std::vector<vec> & k, size_t k_off,
                     const std::vector<vec> & v, size_t v_off, int t, int n_head, int d,
                     const std::function<double(int, int)> & bias) {
    vec o((size_t) n_head * d, 0.0);
    for (int h = 0; h < n_head; ++h) {
        // Only positions 0 to t get a score, which makes the attention causal without a mask.
        vec s(t + 1);
        for (int u = 0; u <= t; ++u) {
            double dot = 0;
            for (int j = 0; j < d; ++j) {
                dot += q[t][q_off + h * d + j] * k[u][k_off + h * d + j];
            }
            s[u] = dot / std::sqrt((double) d);
            // Added after the scaling, so the bias itself is not divided by the root of d.
            if (bias) {
                s[u] += bias(h, u);
            }
        }
        soft_max(s);
        for (int u = 0; u <= t; ++u) {
            for (int j = 0; j < d; ++j) {
                o[h * d + j] += s[u] * v[u][v_off + h * d + j];
            }
        }
    }
    return o;
}

// Overwrites bytes 8 to 11, the third 32-bit field, lowest byte first. The file is taken by value,
// so the caller's copy stays as it was; it must have at least 12 bytes.
bytes with_file_context(bytes file, int32_t n_ctx) {
    for (int i = 0; i < 4; ++i) {
        file[8 + i] = (uint8_t) ((uint32_t) n_ctx >> (8 * i));
    }
    return file;
}

std::vector<float> cached_key(const void * memory_k, int position, int n_embd) {
    // With no layer offset this reads the first layer's keys. For n_embd 64, position 1000 starts
    // 64000 half-precision values in.
    const ggml_v3_fp16_t * k = (const ggml_v3_fp16_t *) memory_k + (size_t) position * n_embd;
    std::vector<float> out(n_embd);
    for (int c = 0; c < n_embd; ++c) {
        out[c] = ggml_v3_fp16_to_fp32(k[c]);
    }
    return out;
}

// Checks a cached key against the same key turned by the rotary angles of position, which is a
// double so that scaled positions can be fractional. tolerance is relative to the largest value of
// the unturned key.
void expect_turned_key(const std::vector<float> & unturned, const std::vector<float> & turned, int n_head, int d,
                       int n_rot, bool neox_pairs, double position, double tolerance) {
    double scale = 0;
    for (float x : unturned) {
        scale = std::max(scale, finite_abs(x));
    }
    for (int h = 0; h < n_head; ++h) {
        const int head = h * d;
        for (int j = 0; j < n_rot / 2; ++j) {
            // Later pairs turn more slowly: at position 500 with n_rot 8, pair 0 turns by 500
            // radians and pair 1 by 500 * 10000^-0.25 = 50.
            const double theta = position * std::pow(10000.0, -2.0 * j / n_rot);
            // With n_rot 8, pair 1 is elements 1 and 5 in the NeoX arrangement, and 2 and 3 in the
            // adjacent one.
            const int a = head + (neox_pairs ? j : 2 * j), b = neox_pairs ? a + n_rot / 2 : a + 1;
            const double x0 = unturned[a], x1 = unturned[b];
            EXPECT_NEAR(turned[a], x0 * std::cos(theta) - x1 * std::sin(theta), tolerance * scale) << "head " << h << " pair " << j;
            EXPECT_NEAR(turned[b], x0 * std::sin(theta) + x1 * std::cos(theta), tolerance * scale) << "head " << h << " pair " << j;
        }
        // Values past n_rot are not rotated, so they must match exactly, without a tolerance.
        const std::vector<float> rest(unturned.begin() + head + n_rot, unturned.begin() + head + d);
        EXPECT_EQ(std::vector<float>(turned.begin() + head + n_rot, turned.begin() + head + d), rest) << "head " << h;
    }
}

// The largest difference over the largest wanted value, not element by element, so a logit near
// zero does not inflate the result: wanting { 10, 0.1 } and getting { 10.01, 0.1 } is an error of
// 0.001.
double relative_error(const std::vector<float> & got, const vec & want) {
    double scale = 0, err = 0;
    for (size_t i = 0; i < want.size(); ++i) {
        scale = std::max(scale, std::fabs(want[i]));
        err   = std::max(err, abs_diff(got[i], want[i]));
    }
    return got.size() == want.size() ? err / scale : INFINITY;
}

} // namespace gpt_test
