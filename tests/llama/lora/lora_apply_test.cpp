// LoRA adapters on tiny llama models loaded without mapping: the changed weights against a plain
// reference (bit for bit: the factors are small integers, so every product is exact), the
// weights left alone, quantised models with and without an unquantised base model, the graph of
// one update, the reader's own edge cases, and every refusal leaving the model bit-identical.
#include "abs-diff.h"
#include "../loader/log_capture.h"
#include "../loader/model_fixture.h"

#include "test-names.h"
#include "tiny-lora.h"
#include "tiny-model.h"

#include "llama.h"
#include "loader/llama-file.h"
#include "lora/lora-apply.h"
#include "lora/lora-file.h"
#include "model/llama-model.h"

#include "ggml-backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using model_ptr = std::unique_ptr<llama_model, decltype(&llama_free_model)>;

// E, F and V all differ, so swapping n_in and n_out shows up for ffn_down and output; attn_q is
// square and cannot show it. E and F are also whole numbers of 32-value Q8_0 blocks, which a
// quantised row needs.
constexpr int32_t E = 32; // n_embd
constexpr int32_t F = 64; // n_ff
constexpr int32_t V = 16; // n_vocab
// reference() uses this as its inner loop bound, so it only serves adapters whose factors have
// rank 2. LoraReal uses rank 12 and therefore sums with its own loop.
constexpr int32_t K = 2;  // rank

// The feed-forward width is 64 at the default width and follows n_embd at any other, so a model
// 256 wide has rows of 256 values throughout and fits types with 256-value blocks. n_vocab keeps
// its default, which has to agree with V for the output.weight entry in k_targets.
tiny_llama_config model_config(ggml_type matrix_type, int32_t n_embd = E) {
    tiny_llama_config c;
    c.n_embd      = n_embd;
    c.n_ff        = n_embd == E ? F : n_embd;
    c.matrix_type = matrix_type;
    return c;
}

// Mapping is off by default because the adapter is added to the weights in place and a mapped
// model is refused. A failed load comes back as a null pointer, with the loader's log swallowed by
// the capture, so callers must test the result before using it.
model_ptr load(const std::string & path, bool use_mmap = false) {
    llama_model_params p = llama_model_default_params();
    p.use_mmap = use_mmap;
    llama_test::log_capture log;
    return model_ptr(llama_load_model_from_file(path.c_str(), p), llama_free_model);
}

// A linear search by exact name that gives null when the model has no such tensor. The tests use
// the result unchecked, so they should pass only names the tiny model has.
ggml_tensor * tensor_of(const llama_model & m, const std::string & name) {
    for (const auto & e : m.tensors_by_name) {
        if (e.first == name) {
            return e.second;
        }
    }
    return nullptr;
}

// Copies the stored bytes in the tensor's own type, with no conversion, so comparing two copies is
// a bit-for-bit check that also works on quantised data.
std::vector<uint8_t> bytes_of(const ggml_tensor * t) {
    std::vector<uint8_t> b(ggml_nbytes(t));
    ggml_backend_tensor_get(t, b.data(), 0, b.size());
    return b;
}

// Keyed by name, so two snapshots of one model compare with a plain == whatever order the tensors
// are listed in. The copies are independent of the model and keep the old values after an adapter
// is applied.
std::map<std::string, std::vector<uint8_t>> snapshot(const llama_model & m) {
    std::map<std::string, std::vector<uint8_t>> s;
    for (const auto & e : m.tensors_by_name) {
        s[e.first] = bytes_of(e.second);
    }
    return s;
}

// A tiny model loaded from a scratch directory (where the test writes its adapter), with its
// weights as loaded.
struct loaded_model {
    // Members are destroyed in reverse order, so the model is freed before the directory object
    // that holds its file. Keep dir ahead of m, above all for the mapped model, and ahead of
    // everything that calls path().
    llama_test::scratch_dir dir;
    tiny_gguf               g;
    model_ptr               m{ nullptr, llama_free_model };
    std::map<std::string, std::vector<uint8_t>> before;

    // A constructor cannot use ASSERT, so a failed load leaves m null and the snapshot empty. Each
    // test therefore starts with ASSERT_TRUE(lm.m) before it dereferences the model.
    explicit loaded_model(ggml_type matrix_type, int32_t n_embd = E, bool use_mmap = false) {
        tiny_llama(g, model_config(matrix_type, n_embd));
        m = load(g.write_as(dir.path("m.gguf")), use_mmap);
        if (m) {
            before = snapshot(*m);
        }
    }
    std::string path(const std::string & name) const { return dir.path(name); }
};

// F32 bytes are copied as they stand and other types go through their own decoder. n has to be the
// element count behind b: the F32 branch copies b.size() bytes, so a smaller n would write past
// the vector.
std::vector<float> floats_of(const std::vector<uint8_t> & b, ggml_type type, int64_t n) {
    std::vector<float> v(n);
    if (type == GGML_TYPE_F32) {
        memcpy(v.data(), b.data(), b.size());
    } else {
        ggml_internal_get_type_traits(type).to_float(b.data(), v.data(), n);
    }
    return v;
}

// Returns the first record of that name as a reference into l, so l must outlive it. A missing
// name throws, which gtest reports as a failure of the running test instead of a read through a
// bad reference.
const tiny_lora_record & record(const tiny_lora & l, const std::string & name) {
    for (const auto & r : l.records) {
        if (r.name == name) {
            return r;
        }
    }
    throw std::logic_error("no record " + name);
}

// What the weight should hold: start + scaling * B*A, summed in start's precision, then stored
// in `type` (rows through the type's from_float).
std::vector<uint8_t> reference(const std::vector<float> & start, const tiny_lora & l, const std::string & weight,
                               float scaling, ggml_type type, int32_t n_in, int32_t n_out) {
    const std::vector<float> a = tiny_lora_stored_values(record(l, weight + ".loraA"));
    const std::vector<float> b = tiny_lora_stored_values(record(l, weight + ".loraB"));
    std::vector<float> sum(start.size());
    for (int32_t j = 0; j < n_out; ++j) {
        for (int32_t i = 0; i < n_in; ++i) {
            float p = 0.0f;
            for (int32_t t = 0; t < K; ++t) {
                // Both factors store their K rank values next to each other: A has one group per
                // input, B one per output. With K = 2, input 3 and t = 1 read a[7], and output 5
                // with t = 1 reads b[11].
                p += a[i * K + t] * b[j * K + t];
            }
            sum[j * n_in + i] = start[j * n_in + i] + scaling * p;
        }
    }
    // A quantised row has no fixed size per value, so the length comes from ggml_row_size. For
    // output.weight with 32 inputs and 16 outputs, F32 gives 128 * 16 = 2048 bytes, and Q8_0 gives
    // 34 * 16 = 544.
    std::vector<uint8_t> out(ggml_row_size(type, n_in) * n_out);
    if (type == GGML_TYPE_F32) {
        memcpy(out.data(), sum.data(), out.size());
    } else {
        // One call covers all rows. That equals converting row by row only because n_in is a
        // multiple of the block size, so no block takes values from two rows.
        ggml_internal_get_type_traits(type).from_float(sum.data(), out.data(), (int64_t) sum.size());
    }
    return out;
}

// Weights the adapters below change, with their [n_in, n_out].
struct target {
    const char * name;
    int32_t      n_in, n_out;
};
// The first test treats every tensor outside this table as one that must not change, while
// adapter_for_targets() writes a pair of factors for every entry. A new row is thus picked up by
// both, provided its sizes match the tiny model's.
const target k_targets[] = {
    { "blk.0.attn_q.weight", E, E },
    { "blk.1.ffn_down.weight", F, E },
    { "output.weight", E, V },
};

// The header's r is written separately from the factors' own rank, so l.r and K have to agree. The
// scaling of 4 is for a user scale of 1; a user scale of 2 makes it 8, as in the base model test.
tiny_lora adapter_for_targets(int32_t type_a, int32_t type_b) {
    tiny_lora l;
    l.r = 2;
    l.alpha = 8; // scaling 8 / 2 = 4
    for (const target & t : k_targets) {
        l.add_factors(t.name, t.n_in, t.n_out, K, type_a, type_b);
    }
    l.add("blk.0.attn_k.weight.loraA", { K, E }, type_a); // no B: unchanged
    l.add_factors("not.a.weight", 4, 4, K);               // no such weight: ignored
    return l;
}

// Runs the public entry point with its log captured and hands back its result: 0 when applied, 1
// when refused. log_text is overwritten on each call, so a test that reuses one string sees only
// the messages of its latest call.
int apply(llama_model & m, const std::string & path, float scale = 1.0f, const char * base = nullptr,
          std::string * log_text = nullptr, int32_t n_threads = 2) {
    llama_test::log_capture log;
    const int r = llama_model_apply_lora_from_file(&m, path.c_str(), scale, base, n_threads);
    if (log_text) {
        *log_text = log.text();
    }
    return r;
}

// type_a and type_b are the file's codes, 0 for F32 and 1 for F16. factor_case_name() uses them
// directly as indices into a two-entry array, so no other code may appear here.
struct factor_case {
    ggml_type model_type;
    int32_t   type_a, type_b;
};

// gtest accepts only letters, digits and underscores in a case name and wants each name once per
// suite. An F16 model with F32 factors becomes model_f16_A_f32_B_f32.
std::string factor_case_name(const factor_case & c) {
    const char * n[] = { "f32", "f16" };
    return std::string("model_") + ggml_type_name(c.model_type) + "_A_" + n[c.type_a] + "_B_" + n[c.type_b];
}

// gtest finds this by argument lookup and prints the name in failures instead of the struct's raw
// bytes.
void PrintTo(const factor_case & c, std::ostream * os) { *os << factor_case_name(c); }

class LoraApply : public testing::TestWithParam<factor_case> {};

// Walks all the model's tensors, not just the targets, so a write to the wrong weight is caught
// too. attn_k of block 0 has an A but no B in the adapter and so falls on the unchanged side.
TEST_P(LoraApply, TargetsEqualThePlainSumOthersUnchanged) {
    const factor_case & c = GetParam();
    loaded_model lm(c.model_type);
    ASSERT_TRUE(lm.m);
    llama_model & m = *lm.m;

    const tiny_lora l = adapter_for_targets(c.type_a, c.type_b);
    l.write(lm.path("a.ggla"));
    std::string log;
    ASSERT_EQ(apply(m, lm.path("a.ggla"), 1.0f, nullptr, &log), 0) << log;
    // The whole line up to the newline is matched, so this pins the number format as well as the
    // value: 1.0 * 8 / 2 prints as 4.00.
    EXPECT_NE(log.find("llama_apply_lora_from_file_internal: r = 2, alpha = 8, scaling = 4.00\n"), std::string::npos);
    EXPECT_NE(log.find(" done ("), std::string::npos);
    EXPECT_EQ(log.find("warning"), std::string::npos) << "no quantised weight, no warning";

    for (const auto & e : m.tensors_by_name) {
        const target * t = nullptr;
        for (const target & k : k_targets) {
            // The pointer keeps its value when a name does not match, so after the loop it is null
            // exactly when the tensor is no target.
            t = e.first == k.name ? &k : t;
        }
        if (t == nullptr) {
            EXPECT_EQ(bytes_of(e.second), lm.before.at(e.first)) << e.first << " changed";
            continue;
        }
        EXPECT_EQ(e.second->type, c.model_type);
        // The start must come from the snapshot, since the model already holds the sum. It is
        // decoded from the weight's own type, so an F16 model starts from its rounded values.
        const std::vector<float> start = floats_of(lm.before.at(e.first), c.model_type, ggml_nelements(e.second));
        EXPECT_EQ(bytes_of(e.second), reference(start, l, t->name, 4.0f, c.model_type, t->n_in, t->n_out)) << e.first;
    }
}

// The F32 model runs all four pairings of factor types. The F16 model runs the two equal pairings,
// where the finished sum is also rounded to F16.
INSTANTIATE_TEST_SUITE_P(Cases, LoraApply, testing::Values(
    factor_case{ GGML_TYPE_F32, 0, 0 }, factor_case{ GGML_TYPE_F32, 1, 1 }, factor_case{ GGML_TYPE_F32, 0, 1 },
    factor_case{ GGML_TYPE_F32, 1, 0 }, factor_case{ GGML_TYPE_F16, 0, 0 }, factor_case{ GGML_TYPE_F16, 1, 1 }),
    [](const auto & info) { return factor_case_name(info.param); });

// The count only spreads the work: none, negative or far more than the machine has, the sums are the same.
TEST(LoraApplyThreads, AnyCountGivesThePlainSum) {
    for (const int32_t n_threads : { 0, -3, 1, INT32_MAX }) {
        SCOPED_TRACE(n_threads);
        // A fresh model for each count: applying the adapter again to the same one would add the
        // update a second time, and the comparison with a single sum would fail.
        loaded_model lm(GGML_TYPE_F32);
        ASSERT_TRUE(lm.m);
        const tiny_lora l = adapter_for_targets(0, 0);
        l.write(lm.path("a.ggla"));
        std::string log;
        ASSERT_EQ(apply(*lm.m, lm.path("a.ggla"), 1.0f, nullptr, &log, n_threads), 0) << log;
        for (const target & t : k_targets) {
            const ggml_tensor * w = tensor_of(*lm.m, t.name);
            const std::vector<float> start = floats_of(lm.before.at(t.name), GGML_TYPE_F32, ggml_nelements(w));
            EXPECT_EQ(bytes_of(w), reference(start, l, t.name, 4.0f, GGML_TYPE_F32, t.n_in, t.n_out)) << t.name;
        }
    }
}

// The expected bytes come from decoding the model's own Q8_0 values, adding the update and
// quantising again, so the loss already in the loaded weights is part of the expectation.
TEST(LoraApplyQuantized, StaysInItsTypeWarnedOnce) {
    loaded_model lm(GGML_TYPE_Q8_0);
    ASSERT_TRUE(lm.m);
    const tiny_lora l = adapter_for_targets(0, 0);
    l.write(lm.path("a.ggla"));
    std::string log;
    ASSERT_EQ(apply(*lm.m, lm.path("a.ggla"), 1.0f, nullptr, &log), 0) << log;

    const std::string warning = "llama_apply_lora_from_file_internal: warning: using a lora adapter with a quantized "
                                "model may result in poor quality, use a f16 or f32 base model with --lora-base\n";
    const size_t first = log.find(warning);
    ASSERT_NE(first, std::string::npos) << log;
    // Searching again from one character past the first match finds any repeat. Three weights are
    // changed here, so a warning given per weight would show up.
    EXPECT_EQ(log.find(warning, first + 1), std::string::npos) << "warned more than once";

    for (const target & t : k_targets) {
        const ggml_tensor * w = tensor_of(*lm.m, t.name);
        EXPECT_EQ(w->type, GGML_TYPE_Q8_0);
        const std::vector<float> start = floats_of(lm.before.at(t.name), GGML_TYPE_Q8_0, ggml_nelements(w));
        EXPECT_EQ(bytes_of(w), reference(start, l, t.name, 4.0f, GGML_TYPE_Q8_0, t.n_in, t.n_out)) << t.name;
    }
}

// The model is Q8_0 while the base holds the same tiny weights in F16, and the user scale of 2
// makes the scaling 2 * 8 / 2 = 8. Starting from the model's own Q8_0 values would give different
// bytes.
TEST(LoraApplyQuantized, BaseModelSumIsConvertedToTheModelsType) {
    loaded_model lm(GGML_TYPE_Q8_0);
    ASSERT_TRUE(lm.m);
    tiny_gguf base;
    tiny_llama(base, model_config(GGML_TYPE_F16));
    base.write_as(lm.path("base.gguf"));
    const tiny_lora l = adapter_for_targets(1, 1);
    l.write(lm.path("a.ggla"));
    std::string log;
    ASSERT_EQ(apply(*lm.m, lm.path("a.ggla"), 2.0f, lm.path("base.gguf").c_str(), &log), 0) << log;
    EXPECT_NE(log.find("loading base model from '" + lm.path("base.gguf") + "'"), std::string::npos);
    EXPECT_EQ(log.find("warning: using a lora adapter"), std::string::npos) << "the sums started unquantised";

    for (const target & t : k_targets) {
        const ggml_tensor * w = tensor_of(*lm.m, t.name);
        EXPECT_EQ(w->type, GGML_TYPE_Q8_0);
        // the base's F16 values, not the model's Q8_0 ones, plus 8 * B*A, summed in F16
        std::vector<float> start(ggml_nelements(w));
        // The base's values are rebuilt from the generator by tensor name and element index, then
        // taken to F16 and back, which gives them the rounding they have in the base file.
        for (size_t i = 0; i < start.size(); ++i) {
            start[i] = tiny_value(t.name, (int64_t) i);
        }
        std::vector<ggml_fp16_t> half(start.size());
        ggml_fp32_to_fp16_row(start.data(), half.data(), (int64_t) start.size());
        ggml_fp16_to_fp32_row(half.data(), start.data(), (int64_t) start.size());
        // r_add holds the sum in F16, r_cast takes it to Q8_0
        std::vector<uint8_t> sum_f16 = reference(start, l, t.name, 8.0f, GGML_TYPE_F16, t.n_in, t.n_out);
        std::vector<float> sum(start.size());
        ggml_fp16_to_fp32_row((const ggml_fp16_t *) sum_f16.data(), sum.data(), (int64_t) sum.size());
        // The sum is rounded twice, first to F16 inside reference() and then to Q8_0 here.
        // Quantising straight from an F32 sum could choose other steps and break the bitwise
        // comparison.
        std::vector<uint8_t> want(ggml_nbytes(w));
        ggml_internal_get_type_traits(GGML_TYPE_Q8_0).from_float(sum.data(), want.data(), (int64_t) sum.size());
        EXPECT_EQ(bytes_of(w), want) << t.name;
    }
}

TEST(LoraGraph, ScalingOneBuildsNoScaleNode) {
    // The last field turns allocation off: the context holds only tensor descriptions and the
    // graph, with room for 64 tensors. The nodes can be inspected, but nothing here may be
    // computed or have its data read.
    const ggml_init_params ip = { 64 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true };
    for (float scaling : { 1.0f, 4.0f }) {
        ggml_context * ctx = ggml_init(ip);
        ggml_tensor * a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, K, E);
        ggml_tensor * b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, K, V);
        ggml_tensor * w = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, E, V);
        // The weight is F16 and the requested result Q8_0, so the final cast is a real node in
        // both rounds and only the scale node should come and go.
        ggml_tensor * r = lora_build_update(ctx, a, b, w, scaling, GGML_TYPE_Q8_0);
        ggml_cgraph * gf = ggml_new_graph(ctx);
        ggml_build_forward_expand(gf, r);
        std::vector<std::string> names;
        // Nodes are operations listed after their inputs. The factors and the weight are plain
        // leaves and do not appear, which is why the expected list starts with the product.
        for (int i = 0; i < gf->n_nodes; ++i) {
            names.push_back(ggml_get_name(gf->nodes[i]));
        }
        const std::vector<std::string> want = scaling == 1.0f
            ? std::vector<std::string>{ "BA", "r_add", "r_cast" }
            : std::vector<std::string>{ "BA", "BA_scaled", "r_add", "r_cast" };
        EXPECT_EQ(names, want) << "scaling " << scaling;
        EXPECT_EQ(r->type, GGML_TYPE_Q8_0);
        ggml_free(ctx);
    }
}

// The reader alone, on files it accepts.
lora_file_index read_index(const std::string & path) {
    llama_file f(path.c_str(), "rb");
    lora_file_index index;
    llama_test::log_capture log;
    // The header is read first because the records follow it in the file. EXPECT is used since
    // ASSERT cannot leave a function that returns a value; a failed read is reported and the
    // caller still gets the index as far as it was filled.
    EXPECT_TRUE(lora_read_header(f, index)) << log.text();
    EXPECT_TRUE(lora_read_records(f, index)) << log.text();
    return index;
}

// The two records called x.loraA differ in shape and type, so the checks on x tell which one was
// kept: the first, with 5 F32 values, 20 bytes and a missing second size read as 1. The dropped
// record's data still has to be stepped over to reach y, whose 7 * 3 F16 values take 42 bytes.
TEST(LoraFile, OneDimensionalRecordsFirstOfTwoNamesAndOffsets) {
    llama_test::scratch_dir dir;
    tiny_lora l;
    l.add("x.loraA", { 5 });
    l.add("x.loraA", { 3, 2 }, 1);
    l.add("y.loraB", { 7, 3 }, 1);
    l.write(dir.path("a.ggla"));
    const lora_file_index index = read_index(dir.path("a.ggla"));
    ASSERT_EQ(index.tensors.size(), 2u);
    const lora_tensor_meta & x = index.tensors.at("x.loraA");
    EXPECT_EQ(x.ne[0], 5);
    EXPECT_EQ(x.ne[1], 1);
    EXPECT_EQ(x.type, GGML_TYPE_F32);
    EXPECT_EQ(x.offset, 64u); // header 16 + 3 sizes 12 + one size 4 + name 7 = 39 -> 64
    EXPECT_EQ(x.nbytes, 20u);
    const lora_tensor_meta & y = index.tensors.at("y.loraB");
    EXPECT_EQ(y.type, GGML_TYPE_F16);
    EXPECT_EQ(y.nbytes, 42u);
    EXPECT_EQ(y.offset % 32, 0u);
}

// An adapter without records is valid and counts as applied: the result is 0, the scaling 2 * 16 /
// 8 = 4 is still logged, and no weight changes.
TEST(LoraFile, HeaderOnlyAppliesNothing) {
    loaded_model lm(GGML_TYPE_F32);
    ASSERT_TRUE(lm.m);
    tiny_lora l;
    l.r = 8;
    l.alpha = 16;
    l.write(lm.path("a.ggla"));
    std::string log;
    EXPECT_EQ(apply(*lm.m, lm.path("a.ggla"), 2.0f, nullptr, &log), 0);
    EXPECT_NE(log.find("scaling = 4.00\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" done ("), std::string::npos);
    EXPECT_EQ(snapshot(*lm.m), lm.before);
}

// The cases fill these fields by position, so their order matters and new ones belong at the end
// with a default. message only has to occur somewhere in the log. edit receives an adapter that
// already holds one valid pair.
struct refusal_case {
    const char * label;
    const char * message;
    std::function<void(tiny_lora &)> edit;
    ggml_type model_type = GGML_TYPE_F32;
    int32_t   n_embd     = E;
    size_t    cut_bytes  = 0; // bytes cut from the end of the adapter file
};

void PrintTo(const refusal_case & c, std::ostream * os) { *os << c.label; }

class LoraRefused : public testing::TestWithParam<refusal_case> {};

TEST_P(LoraRefused, ResultOneModelUnchanged) {
    const refusal_case & c = GetParam();
    loaded_model lm(c.model_type, c.n_embd);
    ASSERT_TRUE(lm.m);

    tiny_lora l;
    // With this pair in front, a loader that changed weights while still checking later ones could
    // already have altered attn_q when it met the bad record. The snapshot comparison at the end
    // would then fail.
    l.add_factors("blk.0.attn_q.weight", c.n_embd, c.n_embd, K); // a valid pair first
    c.edit(l);
    std::vector<uint8_t> bytes = l.bytes();
    // Cutting bytes leaves the sizes in the records as they were, so the file promises more than
    // it holds. The cut must not exceed the file's length, as the unsigned subtraction would wrap
    // to a huge size.
    bytes.resize(bytes.size() - c.cut_bytes);
    FILE * f = fopen(lm.path("a.ggla").c_str(), "wb");
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    fclose(f);

    std::string log;
    EXPECT_EQ(apply(*lm.m, lm.path("a.ggla"), 1.0f, nullptr, &log), 1);
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    EXPECT_EQ(snapshot(*lm.m), lm.before) << "a refused adapter changed the model";
}

// Alters a record after it was added, so its name length, type or sizes can contradict the name
// and values it carries. The list must not be empty; when a case adds nothing, the last record is
// the valid pair's loraB.
void set_last(tiny_lora & l, const std::function<void(tiny_lora_record &)> & f) { f(l.records.back()); }

// The numbers in the messages follow from the shapes: attn_q has 32 outputs against a B made for E
// - 1 = 31, and ffn_down has F = 64 inputs against an A made for 32. truncatedHeader drops all
// records before cutting, so 12 of the header's 16 bytes remain. The iq1_m case needs a model 256
// wide because that type's blocks hold 256 values.
INSTANTIATE_TEST_SUITE_P(Cases, LoraRefused, testing::Values(
    refusal_case{ "misfittingBAfterValidPair", "incompatible tensor dimensions (32 and 31); are you sure",
                  [](tiny_lora & l) { l.add_factors("blk.1.attn_q.weight", E, E - 1, K); } },
    refusal_case{ "misfittingA", "incompatible tensor dimensions (64 and 32); are you sure",
                  [](tiny_lora & l) { l.add_factors("blk.1.ffn_down.weight", E, E, K); } },
    refusal_case{ "ranksDiffer", "tensor 'blk.1.attn_q.weight' has lora factors of different ranks (2 and 3)",
                  [](tiny_lora & l) {
                      // Both second sizes fit the weight, so the differing ranks are the only
                      // thing left to refuse.
                      l.add("blk.1.attn_q.weight.loraA", { 2, E });
                      l.add("blk.1.attn_q.weight.loraB", { 3, E });
                  } },
    refusal_case{ "rankZero", "invalid rank r = 0", [](tiny_lora & l) { l.r = 0; } },
    refusal_case{ "rankNegative", "invalid rank r = -2", [](tiny_lora & l) { l.r = -2; } },
    refusal_case{ "nameLength200", "invalid tensor name length 200",
                  [](tiny_lora & l) { set_last(l, [](tiny_lora_record & r) { r.name_len = 200; }); } },
    refusal_case{ "nameLengthNegative", "invalid tensor name length -1",
                  [](tiny_lora & l) { set_last(l, [](tiny_lora_record & r) { r.name_len = -1; }); } },
    refusal_case{ "dataCutShort", "tensor 'blk.0.attn_q.weight.loraB' data of [2, 32] values runs past the end",
                  [](tiny_lora &) {}, GGML_TYPE_F32, E, 4 },
    refusal_case{ "version2", "unsupported file version", [](tiny_lora & l) { l.version = 2; } },
    refusal_case{ "badMagic", "bad file magic", [](tiny_lora & l) { l.magic = 0x6767666c; } },
    refusal_case{ "bareSuffix", "error: '.loraA' is not a lora tensor", [](tiny_lora & l) { l.add(".loraA", { 2, 2 }); } },
    refusal_case{ "otherSuffix", "error: 'blk.0.attn_q.weight.lora' is not a lora tensor",
                  [](tiny_lora & l) { l.add("blk.0.attn_q.weight.lora", { 2, 2 }); } },
    refusal_case{ "threeDimensions", "unsupported tensor dimension 3",
                  [](tiny_lora & l) { l.add("z.loraA", { 2, 2, 2 }); } },
    refusal_case{ "quantisedFactor", "invalid tensor data type '2'",
                  [](tiny_lora & l) { set_last(l, [](tiny_lora_record & r) { r.type = 2; }); } },
    refusal_case{ "zeroSize", "has invalid size [0, 32]", [](tiny_lora & l) { l.add("z.loraA", { 0, 32 }); } },
    refusal_case{ "hugeSize", "runs past the end of the file",
                  [](tiny_lora & l) {
                      // The record is added with one value and only its sizes are raised. Two
                      // sizes of 2147483647 make about 4.6e18 F32 values or 1.8e19 bytes, beyond a
                      // signed 64-bit number, so the size check has to hold without wrapping.
                      l.add("z.loraA", { 1, 1 });
                      set_last(l, [](tiny_lora_record & r) { r.ne = { 0x7fffffff, 0x7fffffff }; });
                  } },
    refusal_case{ "truncatedHeader", "failed to apply lora adapter: unexpectedly reached end of file",
                  [](tiny_lora & l) { l.records.clear(); }, GGML_TYPE_F32, E, 4 },
    refusal_case{ "weightWithoutRowQuantiser", "tensor 'blk.0.attn_q.weight' of type iq1_m cannot take a lora adapter",
                  [](tiny_lora &) {}, GGML_TYPE_IQ1_M, 256 }),
    [](const auto & info) { return std::string(info.param.label); });

// Writing to read-only mapped pages would end the process, so the refusal has to come before the
// first write. The check also pins which weight is named: output.weight, although its factors come
// last among the targets in the adapter.
TEST(LoraRefusedModels, MappedModel) {
    loaded_model lm(GGML_TYPE_F32, E, /*use_mmap*/ true);
    ASSERT_TRUE(lm.m);
    adapter_for_targets(0, 0).write(lm.path("a.ggla"));
    std::string log;
    EXPECT_EQ(apply(*lm.m, lm.path("a.ggla"), 1.0f, nullptr, &log), 1);
    EXPECT_NE(log.find("tensor 'output.weight' is memory-mapped read-only"), std::string::npos) << log;
    EXPECT_EQ(snapshot(*lm.m), lm.before);
}

// Four unsuitable base models are tried in turn on one model: a weight missing, a quantised type,
// other shapes and no file at all. Because none may change anything, a single snapshot comparison
// at the end covers all four.
TEST(LoraRefusedModels, BaseModelThatDoesNotFit) {
    loaded_model lm(GGML_TYPE_Q8_0);
    ASSERT_TRUE(lm.m);
    llama_model & m = *lm.m;
    const llama_test::scratch_dir & dir = lm.dir;
    adapter_for_targets(0, 0).write(dir.path("a.ggla"));

    tiny_gguf missing;
    tiny_llama(missing, model_config(GGML_TYPE_F16));
    missing.remove("output.weight");
    missing.write_as(dir.path("missing.gguf"));
    std::string log;
    EXPECT_EQ(apply(m, dir.path("a.ggla"), 1.0f, dir.path("missing.gguf").c_str(), &log), 1);
    EXPECT_NE(log.find("error: tensor 'output.weight' not found in base model"), std::string::npos) << log;

    tiny_gguf quantized;
    tiny_llama(quantized, model_config(GGML_TYPE_Q4_0));
    quantized.write_as(dir.path("q4.gguf"));
    EXPECT_EQ(apply(m, dir.path("a.ggla"), 1.0f, dir.path("q4.gguf").c_str(), &log), 1);
    EXPECT_NE(log.find("of type q4_0 in the base model cannot be converted to the model's type q8_0"),
              std::string::npos) << log;

    // Width 64 instead of 32 changes the shape of each target, while the names and the F16 type
    // would be acceptable, so the shape is what gets refused.
    tiny_gguf wide;
    tiny_llama(wide, model_config(GGML_TYPE_F16, 64));
    wide.write_as(dir.path("wide.gguf"));
    EXPECT_EQ(apply(m, dir.path("a.ggla"), 1.0f, dir.path("wide.gguf").c_str(), &log), 1);
    EXPECT_NE(log.find("has shape"), std::string::npos) << log;

    EXPECT_EQ(apply(m, dir.path("a.ggla"), 1.0f, dir.path("absent.gguf").c_str(), &log), 1);
    EXPECT_NE(log.find("llama_model_apply_lora_from_file: failed to apply lora adapter: "), std::string::npos) << log;

    EXPECT_EQ(snapshot(m), lm.before);
}

TEST(LoraRefusedModels, MissingAdapterFileAndNullArguments) {
    loaded_model lm(GGML_TYPE_F32);
    ASSERT_TRUE(lm.m);
    std::string log;
    EXPECT_EQ(apply(*lm.m, lm.path("absent.ggla"), 1.0f, nullptr, &log), 1);
    EXPECT_NE(log.find("llama_model_apply_lora_from_file: failed to apply lora adapter: failed to open " +
                       lm.path("absent.ggla")), std::string::npos) << log;
    // apply() takes a reference and cannot pass a null model, so the entry point is called
    // directly, with a capture of its own to keep the message out of the test output.
    llama_test::log_capture quiet;
    EXPECT_EQ(llama_model_apply_lora_from_file(nullptr, "x", 1.0f, nullptr, 1), 1);
}

// Factors of any value and a rank above the kernels' vector widths, against W + scaling * B*A in
// double precision: the weight's stored type is the only rounding there may be (F32 sums, an F16
// sum, or a base model's sum converted to the model's type), so the tolerance is a few steps of
// the coarser of the two types.
struct real_case {
    const char * name;
    ggml_type    model_type;
    ggml_type    base_type;  // the sums start from a base model of this type (GGML_TYPE_COUNT: none)
    int32_t      type_a, type_b; // the factors' stored types: 0 F32, 1 F16
    double       tolerance;      // relative to the largest magnitude of the weight
};

TEST_ROW_NAME(real_case, name)

class LoraReal : public testing::TestWithParam<real_case> {};

TEST_P(LoraReal, EqualsTheDoublePrecisionSum) {
    const real_case & c = GetParam();
    // Twelve is also no multiple of eight, so an eight-wide kernel has to handle one full vector
    // and four values left over.
    constexpr int32_t k_rank = 12;
    loaded_model lm(c.model_type);
    ASSERT_TRUE(lm.m);
    tiny_lora l;
    l.r     = k_rank;
    l.alpha = 9;
    const float user_scale = 0.5f; // scaling 9 * 0.5 / 12 = 0.375
    for (const target & t : k_targets) {
        l.add_factors(t.name, t.n_in, t.n_out, k_rank, c.type_a, c.type_b);
    }
    for (size_t r = 0; r < l.records.size(); ++r) {
        std::vector<float> & v = l.records[r].values;
        for (size_t i = 0; i < v.size(); ++i) {
            // Each record gets its own phase, so A and B differ. No factor exceeds 0.6 in size, so
            // an update stays within 0.375 * 12 * 0.36 = 1.62.
            v[i] = (float) std::sin(0.7 * (double) i + 1.3 * (double) r) * 0.6f;
        }
    }
    l.write(lm.path("a.ggla"));
    tiny_gguf base;
    const std::string base_path = lm.path("base.gguf");
    const bool has_base = c.base_type != GGML_TYPE_COUNT;
    if (has_base) {
        tiny_llama(base, model_config(c.base_type));
        base.write_as(base_path);
    }
    std::string log;
    ASSERT_EQ(apply(*lm.m, lm.path("a.ggla"), user_scale, has_base ? base_path.c_str() : nullptr, &log), 0) << log;
    // The scaling 0.375 lies exactly halfway between two printed values and comes out as 0.38 with
    // two decimals. The log is rounded; the sums below use the full 0.375.
    EXPECT_NE(log.find("r = 12, alpha = 9, scaling = 0.38\n"), std::string::npos) << log;

    for (const target & t : k_targets) {
        SCOPED_TRACE(t.name);
        const ggml_tensor * w = tensor_of(*lm.m, t.name);
        ASSERT_EQ(w->type, c.model_type);
        const int64_t n = ggml_nelements(w);
        std::vector<float> start(n);
        if (has_base) {
            // These are the generator's unrounded values even when the base file is F16, so the
            // rounding in that file counts towards the error. This is why f32_over_f16_base has an
            // F16 tolerance although its result is F32.
            for (int64_t i = 0; i < n; ++i) start[i] = tiny_value(t.name, i);
        } else {
            start = floats_of(lm.before.at(t.name), c.model_type, n);
        }
        const std::vector<float> a = tiny_lora_stored_values(record(l, std::string(t.name) + ".loraA"));
        const std::vector<float> b = tiny_lora_stored_values(record(l, std::string(t.name) + ".loraB"));
        const std::vector<float> got = floats_of(bytes_of(w), c.model_type, n);
        double max_abs = 0.0, max_err = 0.0;
        for (int32_t j = 0; j < t.n_out; ++j) {
            for (int32_t i = 0; i < t.n_in; ++i) {
                double p = 0.0;
                for (int32_t q = 0; q < k_rank; ++q) {
                    p += (double) a[i * k_rank + q] * (double) b[j * k_rank + q];
                }
                // The literal 0.375 is alpha * user_scale / k_rank worked out by hand; changing
                // any of the three means changing it too.
                const double want = (double) start[j * t.n_in + i] + 0.375 * p;
                // The error is measured against the weight's largest value, not element by
                // element. A Q8_0 block shares one step size, so a value near zero can be far off
                // in relative terms and still be stored as well as the type allows.
                max_abs = std::max(max_abs, std::fabs(want));
                max_err = std::max(max_err, abs_diff(want, got[j * t.n_in + i]));
            }
        }
        EXPECT_LE(max_err, c.tolerance * max_abs) << "largest |W| " << max_abs;
        EXPECT_GT(max_abs, 0.5) << "the factors changed the weight";
    }
}

// Rounding to nearest costs at most about 6e-8 of a value in F32, 4.9e-4 in F16 and 3.9e-3 in
// BF16. A Q8_0 step is 1/127 of the block's largest value, so half a step is also about 3.9e-3.
// Each limit leaves some room above that for a second rounding, such as an F16 base under a Q8_0
// result.
INSTANTIATE_TEST_SUITE_P(Types, LoraReal, testing::Values(
    real_case{ "f32_A_f32_B_f16", GGML_TYPE_F32, GGML_TYPE_COUNT, 0, 1, 1e-6 },
    real_case{ "f32_A_f32_B_f32", GGML_TYPE_F32, GGML_TYPE_COUNT, 0, 0, 1e-6 },
    real_case{ "f16_A_f16_B_f16", GGML_TYPE_F16, GGML_TYPE_COUNT, 1, 1, 1e-3 },
    real_case{ "bf16_A_f32_B_f16", GGML_TYPE_BF16, GGML_TYPE_COUNT, 0, 1, 8e-3 },
    real_case{ "f16_over_f32_base", GGML_TYPE_F16, GGML_TYPE_F32, 0, 0, 1e-3 },
    real_case{ "f32_over_f16_base", GGML_TYPE_F32, GGML_TYPE_F16, 0, 0, 1e-3 },
    real_case{ "q8_0_over_f16_base", GGML_TYPE_Q8_0, GGML_TYPE_F16, 1, 1, 2e-2 }),
    test_names::param_name);

} // namespace
