// The quantiser's options and refusals on tiny llama files: rows that do not fit a format
// (fallback or copy, on every path), copy_only, quantize_output, forced types, metadata
// overrides, an input alignment of 64, split inputs with and without keep_splits, importance
// data of the wrong size, and the runs that must fail with result 1 and leave no file.
#include "../loader/log_capture.h"
#include "../loader/model_fixture.h"
#include "quantize_fixture.h"
#include "context-slots.h"
#include "failing-requests.h"
#include "test-sanitizers.h"

#include "llama.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

using quantize_test::gguf_read;

using quantize_test::tiny_config;

// What one run gave back: the quantiser's return code, 0 for a finished file and 1 for a refusal,
// and the log text written while it ran. Tests stream the log into failed checks, so a wrong
// status shows its reason.
struct run_result {
    uint32_t    status;
    std::string log;
};

// The capture lives only as long as this call, and its text is copied into the result before it
// ends, so a result holds the lines of its own run and none from an earlier one. Errors come back
// as a status, which lets the same helper serve runs that must succeed and runs that must fail.
run_result quantize(const std::string & in, const std::string & out, const llama_model_quantize_params & p) {
    llama_test::log_capture log;
    const uint32_t status = llama_model_quantize(in.c_str(), out.c_str(), &p);
    return { status, log.text() };
}

// Default parameters with the target set and two threads, so that tests take the threaded path
// unless they ask for something else. The tests that depend on the thread count set it themselves
// after this call.
llama_model_quantize_params params_for(llama_ftype ftype) {
    llama_model_quantize_params p = llama_model_quantize_default_params();
    p.target_ftype = ftype;
    p.thread_count = 2;
    return p;
}

// Loads the file with tensor validation switched on and reports only whether a model came back.
// The loader's messages are captured and dropped, so a false result has to be looked into by
// loading the file by hand.
bool loads_with_checks(const std::string & path) {
    llama_model_params lp = llama_model_default_params();
    lp.check_tensors = true;
    llama_test::log_capture log;
    llama_model * m = llama_load_model_from_file(path.c_str(), lp);
    llama_free_model(m);
    return m != nullptr;
}

// The other tests start from these defaults and change single fields, so a changed default would
// alter what they exercise. GGML_TYPE_COUNT is no real type and stands for "no type forced".
TEST(QuantizeOptions, DefaultParameters) {
    const llama_model_quantize_params p = llama_model_quantize_default_params();
    EXPECT_EQ(p.thread_count, 0);
    EXPECT_EQ(p.target_ftype, LLAMA_FTYPE_MOSTLY_Q5_1);
    EXPECT_EQ(p.output_type, GGML_TYPE_COUNT);
    EXPECT_EQ(p.token_embd_type, GGML_TYPE_COUNT);
    EXPECT_FALSE(p.allow_requant);
    EXPECT_TRUE(p.quantize_output);
    EXPECT_FALSE(p.copy_only);
    EXPECT_FALSE(p.uniform);
    EXPECT_FALSE(p.keep_splits);
    EXPECT_EQ(p.imatrix, nullptr);
    EXPECT_EQ(p.kv_overrides, nullptr);
}

// 320 is not a multiple of the 256 values in a K-quant super-block, but it is 10 blocks of 32, so
// Q5_0 and Q8_0 still fit where Q4_K and Q6_K do not. The down projections have rows of 256 and
// keep their K types, which shows that the check is made per tensor and not per model.
TEST(QuantizeOptions, RowsOf320TakeTheFallbacksAndCountThem) {
    llama_test::scratch_dir dir;
    tiny_gguf g;
    tiny_llama(g, tiny_config(320));
    const std::string in = g.write_as(dir.path("in.gguf"));
    const run_result r = quantize(in, dir.path("out.gguf"), params_for(LLAMA_FTYPE_MOSTLY_Q4_K_M));
    ASSERT_EQ(r.status, 0u) << r.log;

    gguf_read out(dir.path("out.gguf"));
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out.tensor("output.weight")->type, GGML_TYPE_Q8_0);       // output rule, not a fallback
    EXPECT_EQ(out.tensor("token_embd.weight")->type, GGML_TYPE_Q5_0);   // Q4_K's fallback
    EXPECT_EQ(out.tensor("blk.0.attn_q.weight")->type, GGML_TYPE_Q5_0);
    EXPECT_EQ(out.tensor("blk.0.attn_v.weight")->type, GGML_TYPE_Q5_0);
    EXPECT_EQ(out.tensor("blk.1.attn_v.weight")->type, GGML_TYPE_Q8_0); // Q6_K's fallback
    EXPECT_EQ(out.tensor("blk.0.ffn_down.weight")->type, GGML_TYPE_Q4_K); // 256 wide: no fallback
    EXPECT_EQ(out.tensor("blk.1.ffn_down.weight")->type, GGML_TYPE_Q6_K);
    // 320-wide: token_embd, per layer q, k, v, output, gate, up: 13 fallbacks; the two
    // 256-wide down projections are the super-block types that fitted
    EXPECT_NE(r.log.find("llama_model_quantize_internal: WARNING: 13 of 15 tensor(s) required fallback quantization"),
              std::string::npos) << r.log;
    EXPECT_TRUE(loads_with_checks(dir.path("out.gguf")));
}

// One way for a type to meet a row length it may not fit. A forced_embd of GGML_TYPE_COUNT leaves
// the embedding to the normal choice, and a want_embd of F32, the input type, means that the
// tensor is expected to be copied.
struct fit_case {
    const char * label;
    uint32_t     n_embd;
    bool         uniform;
    ggml_type    forced_embd;
    ggml_type    want_embd; // type of token_embd.weight in the output
    const char * want_count; // the closing fallback count, "" when none is logged
};

void PrintTo(const fit_case & c, std::ostream * os) { *os << c.label; }

class QuantizeRowFit : public testing::TestWithParam<fit_case> {};

// Uniform and forced types are checked against the row length like the chosen ones, and each
// fallback is counted once.
TEST_P(QuantizeRowFit, EveryPathEndsInAFittingType) {
    const fit_case & c = GetParam();
    llama_test::scratch_dir dir;
    tiny_gguf g;
    tiny_llama(g, tiny_config(c.n_embd));
    const std::string in = g.write_as(dir.path("in.gguf"));
    llama_model_quantize_params p = params_for(LLAMA_FTYPE_MOSTLY_Q4_K_M);
    p.uniform         = c.uniform;
    // Set in each case: GGML_TYPE_COUNT is also the default, so the cases that force nothing
    // behave as if this line were absent.
    p.token_embd_type = c.forced_embd;
    const run_result r = quantize(in, dir.path("out.gguf"), p);
    ASSERT_EQ(r.status, 0u) << r.log;
    gguf_read out(dir.path("out.gguf"));
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out.tensor("token_embd.weight")->type, c.want_embd)
        << ggml_type_name(out.tensor("token_embd.weight")->type);
    // F32 is wanted only at width 48, which is one and a half blocks of 32, so the block formats
    // asked for here cannot hold a row. The tensor stays as it was, and the log has to name it and
    // its column count so that a user can tell why.
    if (c.want_embd == GGML_TYPE_F32) {
        EXPECT_NE(r.log.find("token_embd.weight has " + std::to_string(c.n_embd) + " columns"), std::string::npos)
            << r.log;
    }
    // Cuts out the text from the first "WARNING: " up to the end of its line, without the function
    // name before it, and compares it whole. A missing warning becomes an empty string, which is
    // what a case with no expected count asks for.
    const size_t count_at = r.log.find("WARNING: ");
    EXPECT_EQ(count_at == std::string::npos ? "" : r.log.substr(count_at, r.log.find('\n', count_at) - count_at),
              c.want_count);
    EXPECT_TRUE(loads_with_checks(dir.path("out.gguf")));
}

// With uniform the output matrix is also meant to be Q4_K, so 14 tensors fall back: the embedding,
// the output and 6 for each of 2 layers. Without it the output goes straight to Q8_0, leaving 13,
// and the two down projections that fitted raise the total to 15. A tensor copied for its width is
// not counted as a fallback when its type was forced or uniform: the forced Q4_0 case counts only
// the 12 layer matrices, and the uniform case of width 48 logs no count.
INSTANTIATE_TEST_SUITE_P(Cases, QuantizeRowFit, testing::Values(
    fit_case{ "uniform320FallsBack", 320, true, GGML_TYPE_COUNT, GGML_TYPE_Q5_0,
              "WARNING: 14 of 14 tensor(s) required fallback quantization" },
    fit_case{ "forcedIq4Xs320FallsBack", 320, false, GGML_TYPE_IQ4_XS, GGML_TYPE_IQ4_NL,
              "WARNING: 13 of 15 tensor(s) required fallback quantization" },
    fit_case{ "forcedIq2Xxs320FallsBack", 320, false, GGML_TYPE_IQ2_XXS, GGML_TYPE_IQ4_NL,
              "WARNING: 13 of 15 tensor(s) required fallback quantization" },
    fit_case{ "forcedQ4_0Width48Copied", 48, false, GGML_TYPE_Q4_0, GGML_TYPE_F32,
              "WARNING: 12 of 14 tensor(s) required fallback quantization" },
    fit_case{ "uniformWidth48Copied", 48, true, GGML_TYPE_COUNT, GGML_TYPE_F32, "" }),
    [](const auto & info) { return std::string(info.param.label); });

TEST(QuantizeOptions, CopyOnlyKeepsEveryTensorAndTheModelsFileType) {
    llama_test::scratch_dir dir;
    tiny_gguf g;
    tiny_llama(g, tiny_config(256, GGML_TYPE_F16));
    // Stated in the input, so the output has to repeat it. The Q4_0 target set below must have no
    // effect on a pure copy, neither on the tensors nor on this key.
    gguf_set_val_u32(g.meta, "general.file_type", LLAMA_FTYPE_MOSTLY_F16);
    const std::string in = g.write_as(dir.path("in.gguf"));
    llama_model_quantize_params p = params_for(LLAMA_FTYPE_MOSTLY_Q4_0);
    p.copy_only = true;
    ASSERT_EQ(quantize(in, dir.path("out.gguf"), p).status, 0u);

    gguf_read a(in), b(dir.path("out.gguf"));
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(b.u32("general.file_type"), LLAMA_FTYPE_MOSTLY_F16);
    for (const tiny_tensor & t : g.tensors) {
        const ggml_tensor * x = a.tensor(t.name);
        const ggml_tensor * y = b.tensor(t.name);
        // The types are compared first and stop the test if they differ, because the byte
        // comparison reads the size of the input tensor from both files.
        ASSERT_EQ(x->type, y->type) << t.name;
        EXPECT_EQ(memcmp(x->data, y->data, ggml_nbytes(x)), 0) << t.name;
    }

    // a file type only guessed from the weights is written without the guess flag
    tiny_gguf h;
    tiny_llama(h, tiny_config(256, GGML_TYPE_F16));
    const std::string in2 = h.write_as(dir.path("in2.gguf"));
    ASSERT_EQ(quantize(in2, dir.path("out2.gguf"), p).status, 0u);
    // The guess flag is a bit of its own in llama_ftype, so a value written with it would not
    // equal plain F16. The input has no general.file_type key of its own here, which makes the
    // loader work the type out from the tensors.
    EXPECT_EQ(gguf_read(dir.path("out2.gguf")).u32("general.file_type"), LLAMA_FTYPE_MOSTLY_F16);
}

// "__missing__" is the name under which a model's weights look up the kinds its architecture
// lacks, so no weight is made from a tensor of that name; the quantiser makes no weights and
// copies it like any other tensor.
TEST(QuantizeOptions, ATensorNamedAsAMissingKindIsCopied) {
    llama_test::scratch_dir dir;
    tiny_gguf g;
    tiny_llama(g, tiny_config(256));
    // A single dimension of 8 values: it is no matrix, so it is copied although the target is F16,
    // and the bytes can be compared directly.
    g.add("__missing__", { 8 });
    const std::string in = g.write_as(dir.path("in.gguf"));
    const run_result r = quantize(in, dir.path("out.gguf"), params_for(LLAMA_FTYPE_MOSTLY_F16));
    ASSERT_EQ(r.status, 0u) << r.log;

    gguf_read a(in), b(dir.path("out.gguf"));
    ASSERT_TRUE(b.ok());
    const ggml_tensor * y = b.tensor("__missing__");
    ASSERT_NE(y, nullptr);
    EXPECT_EQ(memcmp(a.tensor("__missing__")->data, y->data, ggml_nbytes(y)), 0);
}

TEST(QuantizeOptions, OutputCopiedWhenNotQuantizedAndForcedTypes) {
    llama_test::scratch_dir dir;
    tiny_gguf g;
    tiny_llama(g, tiny_config(256));
    const std::string in = g.write_as(dir.path("in.gguf"));

    llama_model_quantize_params p = params_for(LLAMA_FTYPE_MOSTLY_Q5_1);
    // Turns off only the output matrix. The embedding still follows the target type, and the norm
    // is a vector, which is copied whatever the options say.
    p.quantize_output = false;
    ASSERT_EQ(quantize(in, dir.path("a.gguf"), p).status, 0u);
    gguf_read a(dir.path("a.gguf"));
    EXPECT_EQ(a.tensor("output.weight")->type, GGML_TYPE_F32);
    EXPECT_EQ(a.tensor("token_embd.weight")->type, GGML_TYPE_Q5_1);
    EXPECT_EQ(a.tensor("blk.1.attn_norm.weight")->type, GGML_TYPE_F32);

    // The same parameters go on with the output matrix enabled again, since the forced output type
    // is meant to be tried on a matrix that is quantised. Each forced type must reach its own
    // tensor only, so a query weight still gets Q5_1.
    p.quantize_output = true;
    p.output_type     = GGML_TYPE_Q8_0;
    p.token_embd_type = GGML_TYPE_F16;
    ASSERT_EQ(quantize(in, dir.path("b.gguf"), p).status, 0u);
    gguf_read b(dir.path("b.gguf"));
    EXPECT_EQ(b.tensor("output.weight")->type, GGML_TYPE_Q8_0);
    EXPECT_EQ(b.tensor("token_embd.weight")->type, GGML_TYPE_F16);
    EXPECT_EQ(b.tensor("blk.0.attn_q.weight")->type, GGML_TYPE_Q5_1);

    // an already-converted tensor is copied: its line ends with the copy's size
    tiny_gguf q;
    tiny_llama(q, tiny_config(256, GGML_TYPE_Q5_1));
    const std::string in_q = q.write_as(dir.path("in_q.gguf"));
    // Starts again from the defaults, because the forced types of the previous run would otherwise
    // decide the output and embedding here too.
    p = params_for(LLAMA_FTYPE_MOSTLY_Q5_1);
    p.allow_requant = true; // the output matrix becomes Q6_K
    const run_result r = quantize(in_q, dir.path("c.gguf"), p);
    ASSERT_EQ(r.status, 0u) << r.log;
    EXPECT_EQ(gguf_read(dir.path("c.gguf")).tensor("output.weight")->type, GGML_TYPE_Q6_K);
    // Q5_1 stores 32 values in 24 bytes, so 256 x 256 values take 65536 / 32 * 24 = 49152 bytes,
    // which is 0.047 MB when divided by 1024 twice. The line break is part of the text searched
    // for: it shows that nothing follows the size, as it would for a converted tensor.
    EXPECT_NE(r.log.find("blk.0.attn_q.weight - [  256,   256,     1,     1], type =   q5_1, size =    0.047 MB\n"),
              std::string::npos) << r.log;
}

// BF16 and block-quantised inputs go through F32 (split over threads) before they are quantised.
TEST(QuantizeOptions, ConvertsBf16AndRequantisesThroughF32) {
    for (ggml_type input : { GGML_TYPE_BF16, GGML_TYPE_Q8_0 }) {
        llama_test::scratch_dir dir;
        tiny_gguf g;
        tiny_llama(g, tiny_config(256, input));
        const std::string in = g.write_as(dir.path("in.gguf"));
        llama_model_quantize_params p = params_for(LLAMA_FTYPE_MOSTLY_Q4_0);
        // Needed for the Q8_0 input, as requantising an already quantised matrix is refused by
        // default. BF16 is not a quantised type, so for that input the flag makes no difference.
        p.allow_requant = true;
        p.thread_count  = 3; // shares of uneven size
        const run_result r = quantize(in, dir.path("out.gguf"), p);
        ASSERT_EQ(r.status, 0u) << r.log;

        gguf_read a(in), b(dir.path("out.gguf"));
        const ggml_tensor * src = a.tensor("blk.1.ffn_up.weight");
        const ggml_tensor * dst = b.tensor("blk.1.ffn_up.weight");
        ASSERT_EQ(dst->type, GGML_TYPE_Q4_0);
        // The expected bytes are built in two single calls: the whole tensor to F32, then its rows
        // to Q4_0 without importance weights. Equal bytes therefore show that sharing the work
        // between three threads neither loses nor shifts a value at the borders of the shares.
        std::vector<float> f32(ggml_nelements(src));
        ggml_internal_get_type_traits(input).to_float(src->data, f32.data(), (int64_t) f32.size());
        std::vector<uint8_t> want(ggml_nbytes(dst));
        ggml_quantize_chunk(GGML_TYPE_Q4_0, f32.data(), want.data(), 0, src->ne[1], src->ne[0], nullptr);
        EXPECT_EQ(memcmp(dst->data, want.data(), want.size()), 0) << ggml_type_name(input);
    }
}

TEST(QuantizeOptions, MetadataOverrides) {
    llama_test::scratch_dir dir;
    tiny_gguf g;
    tiny_llama(g, tiny_config(256));
    const std::string in = g.write_as(dir.path("in.gguf"));

    // Five overrides and a terminator. Each entry uses a different tag, so that every branch of
    // the writer is taken once, the unknown one included.
    std::vector<llama_model_kv_override> kv(6);
    auto set_key = [](llama_model_kv_override & o, const char * key) { snprintf(o.key, sizeof(o.key), "%s", key); };
    set_key(kv[0], "test.int");
    kv[0].tag = LLAMA_KV_OVERRIDE_TYPE_INT;
    // Integer overrides are written as INT32, so this value keeps only its low 32 bits. Bit 40
    // lies above them, which is why the key reads back as 0 further down.
    kv[0].val_i64 = (int64_t) 1 << 40;
    set_key(kv[1], "general.name");
    kv[1].tag = LLAMA_KV_OVERRIDE_TYPE_STR;
    snprintf(kv[1].val_str, sizeof(kv[1].val_str), "renamed");
    set_key(kv[2], "test.odd");
    const int odd_tag = 7; // outside the enumeration: stored as a C caller would
    // Copies the bytes of an int over the tag, so the enumeration has to be as wide as an int. The
    // value 7 belongs to no tag and must take the writer's unknown-type path.
    memcpy(&kv[2].tag, &odd_tag, sizeof(odd_tag));
    set_key(kv[3], "test.float");
    kv[3].tag = LLAMA_KV_OVERRIDE_TYPE_FLOAT;
    kv[3].val_f64 = 0.25;
    set_key(kv[4], "test.bool");
    kv[4].tag = LLAMA_KV_OVERRIDE_TYPE_BOOL;
    kv[4].val_bool = true;
    // An empty key marks the end of the list, so a list without this entry has no end that the
    // reader could find.
    kv[5].key[0] = 0;

    llama_model_quantize_params p = params_for(LLAMA_FTYPE_MOSTLY_Q8_0);
    // The field takes the address of the vector itself, not of its first element, and the vector
    // must stay alive until the run is over.
    p.kv_overrides = &kv;
    const run_result r = quantize(in, dir.path("out.gguf"), p);
    ASSERT_EQ(r.status, 0u) << r.log;
    // An unknown tag is logged and passed over rather than failing the run. The check that
    // test.odd is absent from the output is the other half of this.
    EXPECT_NE(r.log.find("llama_model_quantize_internal: unknown KV override type for key test.odd\n"),
              std::string::npos);

    gguf_read out(dir.path("out.gguf"));
    const int i = gguf_find_key(out.meta(), "test.int");
    ASSERT_GE(i, 0);
    EXPECT_EQ(gguf_get_kv_type(out.meta(), i), GGUF_TYPE_INT32);
    EXPECT_EQ(gguf_get_val_i32(out.meta(), i), 0);
    EXPECT_STREQ(gguf_get_val_str(out.meta(), gguf_find_key(out.meta(), "general.name")), "renamed");
    EXPECT_FLOAT_EQ(gguf_get_val_f32(out.meta(), gguf_find_key(out.meta(), "test.float")), 0.25f);
    const int b = gguf_find_key(out.meta(), "test.bool");
    ASSERT_GE(b, 0);
    EXPECT_EQ(gguf_get_kv_type(out.meta(), b), GGUF_TYPE_BOOL);
    EXPECT_TRUE(gguf_get_val_bool(out.meta(), b));
    EXPECT_LT(gguf_find_key(out.meta(), "test.odd"), 0);
    // the key kept its place among the input's keys
    EXPECT_EQ(gguf_find_key(out.meta(), "general.name"), gguf_find_key(gguf_read(in).meta(), "general.name"));
}

TEST(QuantizeOptions, OutputIsPaddedToItsOwnAlignment) {
    llama_test::scratch_dir dir;
    tiny_gguf g;
    tiny_llama(g, tiny_config(256));
    // Twice the GGUF default of 32. An output padded to the default would still pass wherever an
    // offset happened to be a multiple of 64, so the offset of each tensor is checked below.
    gguf_set_val_u32(g.meta, "general.alignment", 64);
    const std::string in = g.write_as(dir.path("in.gguf"));
    ASSERT_EQ(quantize(in, dir.path("out.gguf"), params_for(LLAMA_FTYPE_MOSTLY_Q4_0)).status, 0u);

    gguf_read out(dir.path("out.gguf"));
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(gguf_get_alignment(out.meta()), 64u);
    // Tensor offsets count from the start of the data section. An address in the file is therefore
    // aligned only if the section start and the offset both are, and the two are checked apart.
    EXPECT_EQ(gguf_get_data_offset(out.meta()) % 64, 0u);
    for (int i = 0; i < gguf_get_n_tensors(out.meta()); ++i) {
        EXPECT_EQ(gguf_get_tensor_offset(out.meta(), i) % 64, 0u) << gguf_get_tensor_name(out.meta(), i);
    }
    // the data the descriptions point at is what was written: 1-D tensors are copies
    const tiny_tensor * norm = g.find("blk.1.ffn_norm.weight");
    const std::vector<float> want = quantize_test::tiny_values(*norm, GGML_TYPE_F32);
    EXPECT_EQ(memcmp(out.tensor(norm->name)->data, want.data(), want.size() * sizeof(float)), 0);
    EXPECT_TRUE(loads_with_checks(dir.path("out.gguf")));
}

// A three-file split of a tiny model: file k holds every third tensor from k on.
void write_split_model(const llama_test::scratch_dir & dir, std::vector<std::unique_ptr<tiny_gguf>> & parts,
                       bool empty_middle = false) {
    tiny_gguf whole;
    tiny_llama(whole, tiny_config(256));
    for (int k = 0; k < 3; ++k) {
        parts.emplace_back(new tiny_gguf);
    }
    // Only the first file carries the model's metadata. The other two hold nothing but the split
    // keys and their tensors.
    tiny_llama_metadata(*parts[0], tiny_config(256));
    for (size_t i = 0; i < whole.tensors.size(); ++i) {
        // Dealt out in turn, tensors 0, 3, 6 go to file 0 and 1, 4, 7 to file 1. With empty_middle
        // the even ones go to file 0 and the odd ones to file 2, so the middle file exists and has
        // its split keys but no tensor.
        const int k = empty_middle ? (i % 2 == 0 ? 0 : 2) : (int) (i % 3);
        parts[k]->tensors.push_back(whole.tensors[i]);
    }
    for (int k = 0; k < 3; ++k) {
        // split.no counts from 0 while the file name counts from 1: k = 0 is written as
        // in-00001-of-00003.gguf. The tensor count is the total over the three files, not that of
        // the file it stands in.
        gguf_set_val_u16(parts[k]->meta, "split.no", (uint16_t) k);
        gguf_set_val_u16(parts[k]->meta, "split.count", 3);
        gguf_set_val_i32(parts[k]->meta, "split.tensors.count", (int32_t) whole.tensors.size());
        char path[256];
        llama_split_path(path, sizeof(path), dir.path("in").c_str(), k, 3);
        parts[k]->write_as(path);
    }
}

TEST(QuantizeOptions, SplitInputKeptOrJoined) {
    llama_test::scratch_dir dir;
    std::vector<std::unique_ptr<tiny_gguf>> parts;
    write_split_model(dir, parts);
    const std::string first = dir.path("in-00001-of-00003.gguf");

    llama_model_quantize_params p = params_for(LLAMA_FTYPE_MOSTLY_Q8_0);
    p.keep_splits = true;
    // With keep_splits the output name is a prefix, to which the quantiser adds the same numbering
    // as the input has. The input is named by its first file, and the others are found from that.
    const run_result r = quantize(first, dir.path("out"), p);
    ASSERT_EQ(r.status, 0u) << r.log;
    for (int k = 0; k < 3; ++k) {
        char path[256];
        llama_split_path(path, sizeof(path), dir.path("out").c_str(), k, 3);
        gguf_read part(path);
        ASSERT_TRUE(part.ok()) << path;
        EXPECT_EQ(gguf_get_val_u16(part.meta(), gguf_find_key(part.meta(), "split.no")), k);
        EXPECT_EQ(gguf_get_val_u16(part.meta(), gguf_find_key(part.meta(), "split.count")), 3);
        EXPECT_EQ(gguf_get_val_i32(part.meta(), gguf_find_key(part.meta(), "split.tensors.count")),
                  (int) (parts[0]->tensors.size() + parts[1]->tensors.size() + parts[2]->tensors.size()));
        // Each tensor must stay in the file it came from and in the same order, so that a kept
        // split mirrors the input file by file.
        ASSERT_EQ(gguf_get_n_tensors(part.meta()), (int) parts[k]->tensors.size());
        for (size_t i = 0; i < parts[k]->tensors.size(); ++i) {
            EXPECT_EQ(gguf_get_tensor_name(part.meta(), (int) i), parts[k]->tensors[i].name);
        }
        // The model's own keys belong in the first file only, so the later files must not gain a
        // file type.
        EXPECT_EQ(gguf_find_key(part.meta(), "general.file_type") >= 0, k == 0);
    }
    EXPECT_TRUE(loads_with_checks(dir.path("out-00001-of-00003.gguf")));

    // The same input is now written to one file, under the name exactly as given. Its split keys
    // must go, since a loader that found them would look for further files.
    p.keep_splits = false;
    ASSERT_EQ(quantize(first, dir.path("joined.gguf"), p).status, 0u);
    gguf_read joined(dir.path("joined.gguf"));
    ASSERT_TRUE(joined.ok());
    EXPECT_LT(gguf_find_key(joined.meta(), "split.count"), 0);
    EXPECT_LT(gguf_find_key(joined.meta(), "split.no"), 0);
    EXPECT_LT(gguf_find_key(joined.meta(), "split.tensors.count"), 0);
    EXPECT_EQ(gguf_get_n_tensors(joined.meta()), (int) (parts[0]->tensors.size() + parts[1]->tensors.size() +
                                                         parts[2]->tensors.size()));
    EXPECT_TRUE(loads_with_checks(dir.path("joined.gguf")));
}

TEST(QuantizeOptions, ImportanceDataOfTheWrongSize) {
    llama_test::scratch_dir dir;
    tiny_gguf g;
    tiny_llama(g, tiny_config(256));
    const std::string in = g.write_as(dir.path("in.gguf"));
    quantize_test::imatrix_map imatrix = quantize_test::tiny_imatrix(g);
    // The expected length is the row length, 256 here, for a tensor with a third dimension of 1.
    // The embedding may have data of a wrong size or none: it is logged and the run goes on
    // without that data.
    imatrix["token_embd.weight"].resize(100);
    imatrix.erase("output.weight");

    llama_model_quantize_params p = params_for(LLAMA_FTYPE_MOSTLY_Q4_K_M);
    p.imatrix = &imatrix;
    const run_result ok = quantize(in, dir.path("a.gguf"), p);
    ASSERT_EQ(ok.status, 0u) << ok.log;
    // The tiny model has 16 matrices: the embedding, the output and 7 in each of 2 layers. Erasing
    // the output's entry leaves 15, while the resized entry still counts.
    EXPECT_NE(ok.log.find("================================ Have weights data with 15 entries\n"), std::string::npos);
    EXPECT_NE(ok.log.find("imatrix size 100 is different from tensor size 256 for token_embd.weight"),
              std::string::npos);
    EXPECT_NE(ok.log.find("did not find weights for output.weight"), std::string::npos);

    // The same mistake on a layer's matrix is fatal. The embedding's short entry is still in the
    // map, and the message must name this tensor instead, which shows that only the embedding is
    // let through.
    imatrix["blk.1.ffn_up.weight"].resize(3);
    const run_result bad = quantize(in, dir.path("b.gguf"), p);
    EXPECT_EQ(bad.status, 1u);
    EXPECT_NE(bad.log.find("llama_model_quantize: failed to quantize: imatrix size 3 is different from tensor size "
                           "256 for blk.1.ffn_up.weight\n"), std::string::npos) << bad.log;
    EXPECT_FALSE(quantize_test::exists(dir.path("b.gguf")));
}

// Pair encodings spliced into a written model, for values the library's setters cannot make.
struct raw_pairs {
    // The encoded pairs back to back, just as they will stand in the file, with n as the number of
    // pairs to add to the header's count.
    std::vector<uint8_t> bytes;
    uint64_t             n = 0;

    // Appends bytes as they lie in memory. Numbers written this way are in the host's byte order,
    // which is that of a GGUF file on a little-endian machine.
    void raw(const void * p, size_t size) {
        bytes.insert(bytes.end(), (const uint8_t *) p, (const uint8_t *) p + size);
    }
    void u32(uint32_t v) { raw(&v, sizeof(v)); }
    // A GGUF string is a 64-bit length followed by its bytes with no terminator, so zero bytes
    // inside a string are kept.
    void str(const std::string & s) {
        const uint64_t len = s.size();
        raw(&len, sizeof(len));
        raw(s.data(), s.size());
    }
    // Writes the name and the type number and counts the pair; the value is left to the caller,
    // who chains it to the returned object. Exactly one value of that type must follow, for an
    // array its element type, a 64-bit count and the elements, or every later byte of the metadata
    // is read out of step.
    raw_pairs & key(const std::string & k, gguf_type type) {
        ++n;
        str(k);
        u32(type);
        return *this;
    }
};

// The model file with the pairs inserted before its own, padded with one more string pair so
// that the data section keeps its 32-byte alignment.
void insert_pairs(const std::string & path, raw_pairs pairs) {
    const size_t pad_pair = 8 + 7 + 4 + 8; // "zz.fill" and an empty string
    // The outer remainder turns a fill of 32 into 0. With 100 bytes of pairs, 100 + 27 = 127
    // leaves 31 over a multiple of 32, so one fill byte brings the insertion to 128. The tensor
    // offsets need no change, as they count from the data section, which moves as a whole.
    const size_t fill     = (32 - (pairs.bytes.size() + pad_pair) % 32) % 32;
    // The pairs were taken by value, so the fill does not show in the caller's object. The call
    // also raises n, which must include the fill pair before it is added to the header.
    pairs.key("zz.fill", GGUF_TYPE_STRING).str(std::string(fill, 'f'));
    std::vector<uint8_t> file;
    {
        FILE * f = fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        uint8_t buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof(buf), f)) > 0;) {
            file.insert(file.end(), buf, buf + n);
        }
        fclose(f);
    }
    // The header is a 4-byte magic, a 4-byte version, an 8-byte tensor count and then this 8-byte
    // pair count at offset 16. The first pair starts at 24, where the new ones are put in.
    uint64_t n_kv;
    memcpy(&n_kv, file.data() + 16, sizeof(n_kv));
    n_kv += pairs.n;
    memcpy(file.data() + 16, &n_kv, sizeof(n_kv));
    file.insert(file.begin() + 24, pairs.bytes.begin(), pairs.bytes.end());
    FILE * f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(file.data(), 1, file.size(), f), file.size());
    fclose(f);
}

TEST(QuantizeOptions, OutsidePairsAreCopiedAsTheyAre) {
    llama_test::scratch_dir dir;
    tiny_gguf g;
    tiny_llama(g, tiny_config(256));
    const std::string in = g.write_as(dir.path("in.gguf"));
    raw_pairs pairs;
    // The length is given because a plain C string would end at the zero byte and lose "cd".
    const std::string nul_str("ab\0cd", 5);
    // Keys the quantiser sets itself, here with types it does not use for them. It must replace
    // the type along with the value, or the output would hold a string where a reader expects a
    // number.
    pairs.key("general.file_type", GGUF_TYPE_STRING).str("not a number");
    pairs.key("general.quantization_version", GGUF_TYPE_ARRAY).u32(GGUF_TYPE_STRING);
    // The array's element count, one, as a little-endian 64-bit number. The empty string on the
    // next line is that single element.
    pairs.raw("\x01\0\0\0\0\0\0\0", 8);
    pairs.str("");
    pairs.key("split.no", GGUF_TYPE_STRING).str("x");
    pairs.key("test.nul", GGUF_TYPE_STRING).str(nul_str);
    // The same key twice with different values. A lookup returns the first, so the output must
    // still give 1 and not 2.
    pairs.key("test.dup", GGUF_TYPE_UINT32).u32(1);
    pairs.key("test.dup", GGUF_TYPE_UINT32).u32(2);
    pairs.key("test." + std::string(5000, 'k'), GGUF_TYPE_ARRAY).u32(GGUF_TYPE_BOOL);
    // Eight bytes for a count of 3, then three elements. Two of them are neither 0 nor 1, so a
    // copy that went through bool would change them; the check below wants the same bytes back.
    pairs.raw("\x03\0\0\0\0\0\0\0\x00\x02\xff", 11);
    insert_pairs(in, pairs);

    const run_result r = quantize(in, dir.path("out.gguf"), params_for(LLAMA_FTYPE_MOSTLY_Q8_0));
    ASSERT_EQ(r.status, 0u) << r.log;
    gguf_read out(dir.path("out.gguf"));
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out.u32("general.file_type"), LLAMA_FTYPE_MOSTLY_Q8_0);
    EXPECT_EQ(out.u32("general.quantization_version"), 2);
    EXPECT_LT(gguf_find_key(out.meta(), "split.no"), 0);
    EXPECT_EQ(gguf_get_val_u32(out.meta(), gguf_find_key(out.meta(), "test.dup")), 1u);
    const int id = gguf_find_key(out.meta(), ("test." + std::string(5000, 'k')).c_str());
    ASSERT_GE(id, 0);
    ASSERT_EQ(gguf_get_arr_n(out.meta(), id), 3);
    EXPECT_EQ(memcmp(gguf_get_arr_data(out.meta(), id), "\x00\x02\xff", 3), 0);
    EXPECT_TRUE(loads_with_checks(dir.path("out.gguf")));
}

// One run that must be refused. The message is the text that directly follows the quantiser's
// fixed prefix, and may be only the beginning of it. The setup may change the model, the
// parameters or both.
struct refusal_case {
    const char * label;
    const char * message;
    std::function<void(tiny_gguf &, llama_model_quantize_params &)> setup;
    ggml_type matrix_type = GGML_TYPE_F32;
};

void PrintTo(const refusal_case & c, std::ostream * os) { *os << c.label; }

class QuantizeRefused : public testing::TestWithParam<refusal_case> {};

TEST_P(QuantizeRefused, ResultOneWithItsMessageAndNoFile) {
    const refusal_case & c = GetParam();
    llama_test::scratch_dir dir;
    tiny_gguf g;
    tiny_llama(g, tiny_config(256, c.matrix_type));
    llama_model_quantize_params p = params_for(LLAMA_FTYPE_MOSTLY_Q4_K_M);
    // Runs before the file is written, so changes to the tensors reach the input. It also comes
    // after the defaults are set, so a case can replace the Q4_K_M target.
    c.setup(g, p);
    const std::string in = g.write_as(dir.path("in.gguf"));
    const run_result r = quantize(in, dir.path("out.gguf"), p);
    EXPECT_EQ(r.status, 1u);
    EXPECT_NE(r.log.find(std::string("llama_model_quantize: failed to quantize: ") + c.message), std::string::npos)
        << r.log;
    // Searches by prefix rather than for out.gguf alone, so a temporary file named after the
    // output would be found as well.
    EXPECT_EQ(quantize_test::files_starting_with(dir.path(""), "out"), std::vector<std::string>());
}

// The cases cover parameters that name no usable type, importance data that is absent, input whose
// data is invalid, and a layer whose value weight was taken out, which leaves 1 for 2 layers.
// Numbers outside an enumeration are cast in, as a C caller could pass them.
INSTANTIATE_TEST_SUITE_P(Cases, QuantizeRefused, testing::Values(
    refusal_case{ "requantQ4_0", "requantizing from type q4_0 is disabled",
                  [](tiny_gguf &, llama_model_quantize_params &) {}, GGML_TYPE_Q4_0 },
    refusal_case{ "iq2XxsWithoutImatrix",
                  "Missing importance matrix for tensor blk.0.attn_q.weight in a very low-bit quantization",
                  [](tiny_gguf &, llama_model_quantize_params & p) { p.target_ftype = LLAMA_FTYPE_MOSTLY_IQ2_XXS; } },
    refusal_case{ "iq1MWithoutImatrix",
                  "Missing importance matrix for tensor blk.0.attn_q.weight in a very low-bit quantization",
                  [](tiny_gguf &, llama_model_quantize_params & p) { p.target_ftype = LLAMA_FTYPE_MOSTLY_IQ1_M; } },
    refusal_case{ "q2KSWithoutImatrix",
                  "Missing importance matrix for tensor blk.0.attn_q.weight in a very low-bit quantization",
                  [](tiny_gguf &, llama_model_quantize_params & p) { p.target_ftype = LLAMA_FTYPE_MOSTLY_Q2_K_S; } },
    refusal_case{ "fileType4", "invalid output file type 4\n",
                  [](tiny_gguf &, llama_model_quantize_params & p) { p.target_ftype = (llama_ftype) 4; } },
    refusal_case{ "fileType5", "invalid output file type 5\n",
                  [](tiny_gguf &, llama_model_quantize_params & p) { p.target_ftype = (llama_ftype) 5; } },
    refusal_case{ "fileType6", "invalid output file type 6\n",
                  [](tiny_gguf &, llama_model_quantize_params & p) { p.target_ftype = (llama_ftype) 6; } },
    refusal_case{ "fileType99", "invalid output file type 99\n",
                  [](tiny_gguf &, llama_model_quantize_params & p) { p.target_ftype = (llama_ftype) 99; } },
    refusal_case{ "attentionValuesMissing", "the model has 1 attention value weights for 2 layers",
                  [](tiny_gguf & g, llama_model_quantize_params &) { g.remove("blk.1.attn_v.weight"); } },
    refusal_case{ "invalidData", "tensor 'blk.0.attn_k.weight' has invalid data",
                  [](tiny_gguf & g, llama_model_quantize_params &) { g.find("blk.0.attn_k.weight")->poison = true; } },
    // a norm weight is copied as it is, and checked before it is written
    refusal_case{ "invalidCopiedData", "tensor 'blk.1.attn_norm.weight' has invalid data",
                  [](tiny_gguf & g, llama_model_quantize_params &) { g.find("blk.1.attn_norm.weight")->poison = true; } },
    refusal_case{ "forcedActivationType", "output tensor type 15 is not a type weights can be quantized to",
                  [](tiny_gguf &, llama_model_quantize_params & p) { p.output_type = GGML_TYPE_Q8_K; } },
    refusal_case{ "negativeOutputType", "output tensor type -1 is not a type weights can be quantized to",
                  [](tiny_gguf &, llama_model_quantize_params & p) { p.output_type = (ggml_type) -1; } },
    refusal_case{ "negativeEmbeddingType", "token embedding type -5 is not a type weights can be quantized to",
                  [](tiny_gguf &, llama_model_quantize_params & p) { p.token_embd_type = (ggml_type) -5; } },
    refusal_case{ "alignmentOverride", "metadata key general.alignment cannot be overridden",
                  [](tiny_gguf &, llama_model_quantize_params & p) {
                      // Static because the parameters keep only a pointer to it: the quantiser
                      // runs after this function has returned, when a local vector would be gone.
                      static std::vector<llama_model_kv_override> kv(2);
                      snprintf(kv[0].key, sizeof(kv[0].key), "general.alignment");
                      kv[0].tag = LLAMA_KV_OVERRIDE_TYPE_INT;
                      kv[0].val_i64 = 64;
                      kv[1].key[0] = 0;
                      p.kv_overrides = &kv;
                  } }),
    [](const auto & info) { return std::string(info.param.label); });

TEST(QuantizeRefusedFiles, OutputThatIsTheInputLeavesItIntact) {
    llama_test::scratch_dir dir;
    tiny_gguf g;
    tiny_llama(g, tiny_config(256));
    const std::string in = g.write_as(dir.path("in.gguf"));
    const size_t size = llama_test::file_size(in);

    // Three names for one file: the same path, a path that differs as text and a symbolic link.
    // Comparing the names as strings would catch only the first.
    for (const std::string & out : { in, dir.path("./in.gguf"), dir.path("link.gguf") }) {
        if (out == dir.path("link.gguf")) {
            ASSERT_EQ(symlink(in.c_str(), out.c_str()), 0);
        }
        const run_result r = quantize(in, out, params_for(LLAMA_FTYPE_MOSTLY_Q4_0));
        EXPECT_EQ(r.status, 1u) << out;
        EXPECT_NE(r.log.find("is an input file of the model"), std::string::npos) << r.log;
        // An unchanged size shows that the file was not truncated or replaced by a smaller Q4_0
        // one, and loading it with checks shows that its data is still valid.
        EXPECT_EQ(llama_test::file_size(in), size);
        EXPECT_TRUE(loads_with_checks(in));
    }

    // a split of the input as output
    std::vector<std::unique_ptr<tiny_gguf>> parts;
    write_split_model(dir, parts);
    // The output is not the file passed as input but another one of its split, so the check has to
    // look at the files found through the first one too.
    const std::string second = dir.path("in-00002-of-00003.gguf");
    const size_t second_size = llama_test::file_size(second);
    const run_result r = quantize(dir.path("in-00001-of-00003.gguf"), second, params_for(LLAMA_FTYPE_MOSTLY_Q4_0));
    EXPECT_EQ(r.status, 1u);
    EXPECT_EQ(llama_test::file_size(second), second_size);
}

// An output that is a device is written through, as any file, and stays in its place (a file
// renamed over it took it: /dev/null became a model). A directory or a pipe is no output.
TEST(QuantizeRefusedFiles, ADeviceIsWrittenThroughAndOtherNonFilesAreRefused) {
    llama_test::scratch_dir dir;
    tiny_gguf g;
    tiny_llama(g, tiny_config(256));
    const std::string in = g.write_as(dir.path("in.gguf"));
    struct target {
        const char * name;
        mode_t       kind;
        unsigned     minor; // of a memory device: 3 null, 7 full
        uint32_t     status;
        const char * message;
    };
    // An empty message is found in any log, so the null device is judged by its status alone. The
    // full device accepts being opened and fails on writing, which tests the error path after the
    // checks on the target have passed.
    const target targets[] = {
        { "null", S_IFCHR, 3, 0, "" },
        { "full", S_IFCHR, 7, 1, "failed to quantize: write error: No space left on device" },
        { "dir", S_IFDIR, 0, 1, "failed to quantize: failed to open" },
        { "pipe", S_IFIFO, 0, 1, "failed to quantize: failed to open" },
    };
    for (const target & t : targets) {
        const std::string path = dir.path(t.name);
        // A directory needs mkdir, as mknod does not make one. Major number 1 is that of the
        // memory devices on Linux; for the pipe the device number has no meaning and is ignored.
        const int made = t.kind == S_IFDIR ? mkdir(path.c_str(), 0700)
                                           : mknod(path.c_str(), t.kind | 0600, makedev(1, t.minor));
        // Making a device node needs privileges that a test run often lacks. The first target is a
        // device, so without them the test ends here before the directory and the pipe are tried.
        if (made != 0) {
            GTEST_SKIP() << "cannot make " << path << ": " << strerror(errno);
        }
        const run_result r = quantize(in, path, params_for(LLAMA_FTYPE_MOSTLY_Q8_0));
        EXPECT_EQ(r.status, t.status) << t.name << ": " << r.log;
        EXPECT_NE(r.log.find(t.message), std::string::npos) << t.name << ": " << r.log;
        if (t.kind != S_IFCHR) {
            EXPECT_NE(r.log.find("not a regular file"), std::string::npos) << t.name << ": " << r.log;
        }
        // A file renamed over the target would turn its kind into a regular file, so comparing the
        // kind afterwards shows that the entry itself was left alone.
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0) << t.name;
        EXPECT_EQ(st.st_mode & S_IFMT, t.kind) << t.name << " is still in its place";
        EXPECT_EQ(quantize_test::files_starting_with(dir.path(""), std::string(t.name) + "."),
                  std::vector<std::string>())
            << "no temporary file is left";
    }
}

TEST(QuantizeRefusedFiles, OutputInAMissingFolder) {
    llama_test::scratch_dir dir;
    tiny_gguf g;
    tiny_llama(g, tiny_config(256));
    const std::string in = g.write_as(dir.path("in.gguf"));
    const run_result r = quantize(in, dir.path("missing/out.gguf"), params_for(LLAMA_FTYPE_MOSTLY_Q8_0));
    EXPECT_EQ(r.status, 1u);
    // The error names the temporary file, as that is the one the quantiser tries to create. The
    // part after ".tmp-" is not fixed, so the search stops there and the system's reason is looked
    // for separately.
    EXPECT_NE(r.log.find("failed to quantize: failed to create " + dir.path("missing/out.gguf.tmp-")), std::string::npos)
        << r.log;
    EXPECT_NE(r.log.find(": No such file or directory"), std::string::npos) << r.log;
}

// The output goes through a temporary file beside it: a final name close to the longest a
// folder entry may have must still be written, under its own name and with nothing left over.
TEST(QuantizeOptions, OutputNamesUpToTheLongestAFolderTakes) {
    llama_test::scratch_dir dir;
    tiny_gguf g;
    tiny_llama(g, tiny_config(256));
    const std::string in = g.write_as(dir.path("in.gguf"));
    const long name_max_read = pathconf(dir.path("").c_str(), _PC_NAME_MAX);
    // pathconf gives -1 when it fails or when there is no fixed limit, and NAME_MAX then takes its
    // place.
    const size_t name_max = name_max_read > 0 ? (size_t) name_max_read : (size_t) NAME_MAX;
    // Keeps the unsigned subtractions below, 8 and then 5, from wrapping around.
    ASSERT_GT(name_max, 100u);
    // With a limit of 255 these are names of 247 and 255 bytes. The first leaves 8 bytes, of which
    // ".tmp-" alone takes 5, and the second leaves none, so simply adding a suffix to the full
    // name would fail for the second.
    for (const size_t len : { name_max - 8, name_max }) {
        SCOPED_TRACE(len);
        const std::string name = std::string(len - 5, 'q') + ".gguf";
        const run_result r = quantize(in, dir.path(name), params_for(LLAMA_FTYPE_MOSTLY_Q8_0));
        EXPECT_EQ(r.status, 0u) << r.log;
        EXPECT_TRUE(gguf_read(dir.path(name)).ok());
        // A temporary name shortened to fit would still begin with many of the same letters, so
        // the search uses 100 of them rather than the whole name. Only the finished file may turn
        // up.
        EXPECT_EQ(quantize_test::files_starting_with(dir.path(""), std::string(100, 'q')),
                  std::vector<std::string>{ name });
        // Removed so that the listing of the next round, and the empty one at the end, do not find
        // this file.
        unlink(dir.path(name).c_str());
    }
    // a name no folder entry can hold fails before any tensor is converted
    const run_result r = quantize(in, dir.path(std::string(name_max + 1, 'q')), params_for(LLAMA_FTYPE_MOSTLY_Q8_0));
    EXPECT_EQ(r.status, 1u);
    EXPECT_NE(r.log.find("File name too long"), std::string::npos) << r.log;
    EXPECT_EQ(r.log.find("converting to"), std::string::npos) << r.log;
    EXPECT_EQ(quantize_test::files_starting_with(dir.path(""), std::string(100, 'q')), std::vector<std::string>());
}

TEST(QuantizeRefusedFiles, KeptSplitWithoutTensors) {
    llama_test::scratch_dir dir;
    std::vector<std::unique_ptr<tiny_gguf>> parts;
    // Leaves the second file without tensors. The message counts from 1, so it speaks of split 2
    // although that file's split.no is 1.
    write_split_model(dir, parts, /*empty_middle*/ true);
    llama_model_quantize_params p = params_for(LLAMA_FTYPE_MOSTLY_Q8_0);
    p.keep_splits = true;
    const run_result r = quantize(dir.path("in-00001-of-00003.gguf"), dir.path("out"), p);
    EXPECT_EQ(r.status, 1u);
    EXPECT_NE(r.log.find("failed to quantize: split 2 of 3 of the input holds no tensors"), std::string::npos) << r.log;
    // No output may be left, not even for the first split, which does have tensors to write.
    EXPECT_EQ(quantize_test::files_starting_with(dir.path(""), "out"), std::vector<std::string>());
}

// Each request of the quantiser's own thread refused in turn: a run that fails leaves no temporary
// file and no context behind, whichever step the throw stops.
TEST(QuantizeRefusedFiles, ARefusalAtAnyRequestLeavesNothingBehind) {
    SKIP_UNDER_ADDRESS_SANITIZER("an operator new that throws when no memory is left");
    llama_test::scratch_dir dir;
    tiny_gguf g;
    // Rows of 32 values, a single Q8_0 block, keep the model small, since the whole run is
    // repeated once for each request it makes.
    tiny_llama(g, tiny_config(32));
    const std::string in = g.write_as(dir.path("in.gguf"));
    llama_model_quantize_params p = params_for(LLAMA_FTYPE_MOSTLY_Q8_0);
    // With a single thread the conversion stays on the thread whose requests are refused, so its
    // steps are reached too.
    p.thread_count = 1;
    const std::string out = dir.path("out.gguf");
    const int slots_before = context_slots::free_count();
    llama_test::log_capture log;
    bool completed = false;
    // Run n has its n-th request refused, and the loop ends with the first run that finishes
    // without reaching its number. The upper bound only stops a loop that would never get there.
    for (long n = 1; !completed && n <= 100000; ++n) {
        failing_requests::only_thread = std::this_thread::get_id();
        failing_requests::nth_request = n;
        // Called directly and not through the helper above, whose own strings would also make
        // requests on this thread and could throw outside the quantiser.
        const uint32_t status = llama_model_quantize(in.c_str(), out.c_str(), &p);
        // Disarms the refusal and reads what was left of the countdown in one step. A value other
        // than 0 means that the run made fewer than n requests, so nothing was refused and it ran
        // to its end. This must come before the checks, which may request memory themselves.
        completed = failing_requests::nth_request.exchange(0) != 0;
        failing_requests::only_thread = std::thread::id();
        ASSERT_EQ(context_slots::free_count(), slots_before) << "request " << n << " refused";
        if (!completed) {
            // A refused request has to come back as an ordinary failure; an exception leaving the
            // call would end the test here.
            ASSERT_EQ(status, 1u) << "request " << n << " refused";
            // a refusal after the rename (a log line's) may leave the finished file
            ASSERT_EQ(quantize_test::files_starting_with(dir.path(""), "out.gguf."), std::vector<std::string>())
                << "request " << n << " refused";
        }
    }
    EXPECT_TRUE(completed);
    // The last run had nothing refused, so it must have produced the output.
    EXPECT_TRUE(quantize_test::exists(dir.path("out.gguf")));
}

TEST(QuantizeRefusedFiles, MissingInputAndNullArguments) {
    llama_test::scratch_dir dir;
    const run_result r = quantize(dir.path("absent.gguf"), dir.path("out.gguf"), params_for(LLAMA_FTYPE_MOSTLY_Q4_0));
    EXPECT_EQ(r.status, 1u);
    // Only the fixed prefix is looked for, since the reason that follows is the loader's own
    // wording.
    EXPECT_NE(r.log.find("llama_model_quantize: failed to quantize: "), std::string::npos);
    llama_test::log_capture log;
    // A null input path and null parameters must give the failure result rather than a crash.
    EXPECT_EQ(llama_model_quantize(nullptr, "x", nullptr), 1u);
}

} // namespace
