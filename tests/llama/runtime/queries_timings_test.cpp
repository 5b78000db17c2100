// Model and context queries, the timing record, report and YAML dump (no division by zero
// counts), the feature text and the capability queries.
#include "runtime_fixture.h"
#include "test-sanitizers.h"

#include "failing-requests.h"

#include "model/llama-model.h"
#include "runtime/llama-context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

using namespace runtime_test;

namespace {

// Checks what the model and context queries answer against a tiny quantised llama model that is
// written to a file and loaded anew for each fixture test. Tests on the fixture share two things:
// g_, the description the file was written from, and model_, the result of loading it, so an
// expectation can be computed from one and compared with the other. Contexts are created inside a
// test and borrow model_, so they are gone before the fixture frees the model. The tests outside
// the fixture build their own model or need none.
class Queries : public testing::Test {
protected:
    void SetUp() override {
        tiny_llama_config cfg = reference_config(GGML_TYPE_Q8_0);
        write_reference_llama(g_, cfg);
        // Has to be set before write(), because the model only sees what the file holds. The
        // description test expects its text to end in this type's name.
        gguf_set_val_u32(g_.meta, "general.file_type", LLAMA_FTYPE_MOSTLY_Q8_0);
        model_ = load_model(g_.write());
        // A fatal failure in SetUp makes googletest skip the test body, so the tests can use
        // model_ without a null check.
        ASSERT_NE(model_, nullptr);
    }
    tiny_gguf g_;
    // A unique_ptr with a function pointer as deleter has no default constructor, so the deleter
    // is named here even though the pointer stays null until SetUp.
    model_ptr model_{ nullptr, llama_free_model };
};

TEST_F(Queries, ModelHyperParametersAndSizes) {
    llama_model * m = model_.get();
    EXPECT_EQ(llama_n_vocab(m), 64);
    EXPECT_EQ(llama_n_embd(m), 128);
    EXPECT_EQ(llama_n_layer(m), 2);
    EXPECT_EQ(llama_n_ctx_train(m), 256);
    // The file stores a linear scaling factor of 2 and the query answers its inverse, 1 / 2 = 0.5,
    // which a float holds exactly, so plain equality is enough.
    EXPECT_EQ(llama_rope_freq_scale_train(m), 0.5f);
    EXPECT_EQ(llama_vocab_type(m), LLAMA_VOCAB_TYPE_SPM);
    EXPECT_EQ(llama_rope_type(m), LLAMA_ROPE_TYPE_NORM);

    uint64_t bytes = 0, elements = 0;
    // The expected totals are summed over the names in the written file, not over the model's own
    // list, so a tensor lost on load fails here by name.
    for (const tiny_tensor & t : g_.tensors) {
        ggml_tensor * w = llama_get_model_tensor(m, t.name.c_str());
        ASSERT_NE(w, nullptr) << t.name;
        bytes += ggml_nbytes(w);
        elements += ggml_nelements(w);
    }
    EXPECT_EQ(llama_model_size(m), bytes);
    EXPECT_EQ(llama_model_n_params(m), elements);
    // The model has layers 0 and 1 only, so this well-formed name must give null.
    EXPECT_EQ(llama_get_model_tensor(m, "blk.9.attn_q.weight"), nullptr);
}

// Experts stored one tensor per expert are merged on load; each file tensor becomes a view into
// a merged tensor, and both stand in the model's list. The data is held once, so the size and the
// parameter count are those of the file's tensors.
TEST(QueriesMergedExperts, SizeAndParametersCountEachWeightOnce) {
    tiny_llama_config cfg;
    cfg.n_expert      = 4;
    cfg.n_expert_used = 2;
    cfg.per_expert    = true;
    tiny_gguf g;
    tiny_llama(g, cfg);
    model_ptr model = load_model(g.write());
    ASSERT_NE(model, nullptr);
    // Guards the test itself: if the model listed no more tensors than the file, a total that
    // counted merged weights twice could not be told from a correct one.
    ASSERT_GT(model->tensors_by_name.size(), g.tensors.size()); // the merged tensors are listed too

    uint64_t bytes = 0, elements = 0;
    for (const tiny_tensor & t : g.tensors) {
        const ggml_tensor * w = llama_get_model_tensor(model.get(), t.name.c_str());
        ASSERT_NE(w, nullptr) << t.name;
        bytes += ggml_nbytes(w);
        elements += ggml_nelements(w);
    }
    EXPECT_EQ(llama_model_size(model.get()), bytes);
    EXPECT_EQ(llama_model_n_params(model.get()), elements);
}

// A lookup by key compares the caller's text in place: it allocates nothing, so it cannot fail with
// std::bad_alloc whatever the key's length.
TEST_F(Queries, MetadataLookupAllocatesNothing) {
    SKIP_UNDER_ADDRESS_SANITIZER("an operator new that throws when no memory is left");
    const char * key = "general.architecture"; // longer than a short string holds
    char buf[64];
    int32_t n = 0;
    bool has_thrown = false;
    // Arms the failure for one request size: the key has 20 characters, so 21 bytes with the
    // terminator, which is what a std::string copy of it would typically request.
    failing_requests::next_of_size = strlen(key) + 1;
    try {
        n = llama_model_meta_val_str(model_.get(), key, buf, sizeof(buf));
    } catch (const std::bad_alloc &) {
        // Only a flag is set here. The expectations wait until the failure is disarmed, so that an
        // allocation made by googletest cannot run into it.
        has_thrown = true;
    }
    failing_requests::next_of_size = 0;
    EXPECT_FALSE(has_thrown) << "std::bad_alloc left llama_model_meta_val_str";
    EXPECT_EQ(n, 5);
    EXPECT_STREQ(buf, "llama");
}

TEST_F(Queries, MetadataByKeyAndIndex) {
    llama_model * m = model_.get();
    char buf[64];
    // The answer is the length of the whole text without its terminator, however much fits: "tiny"
    // gives 4 for a buffer of 64, 3 or 0 bytes. A result not below the buffer size therefore tells
    // the caller that the text was cut.
    EXPECT_EQ(llama_model_meta_val_str(m, "general.name", buf, sizeof(buf)), 4);
    EXPECT_STREQ(buf, "tiny");
    EXPECT_EQ(llama_model_meta_val_str(m, "general.name", buf, 3), 4); // cut, terminated
    EXPECT_STREQ(buf, "ti");
    // The buffer starts with 't' at this point, so a different first byte is needed to show that a
    // size of 0 leaves it alone.
    buf[0] = 'x';
    EXPECT_EQ(llama_model_meta_val_str(m, "general.name", buf, 0), 4); // nothing written
    EXPECT_EQ(buf[0], 'x');
    EXPECT_EQ(llama_model_meta_val_str(m, "no.such.key", buf, sizeof(buf)), -1);
    EXPECT_STREQ(buf, "");

    const int32_t n = llama_model_meta_count(m);
    ASSERT_GT(n, 5);
    bool found = false;
    for (int32_t i = 0; i < n; ++i) {
        char key[128], val[128];
        ASSERT_GE(llama_model_meta_key_by_index(m, i, key, sizeof(key)), 0);
        ASSERT_GE(llama_model_meta_val_str_by_index(m, i, val, sizeof(val)), 0);
        if (strcmp(key, "general.architecture") == 0) {
            EXPECT_STREQ(val, "llama");
            found = true;
        }
    }
    EXPECT_TRUE(found);
    // Valid indices run from 0 to n - 1, so n and -1 are the nearest invalid ones on either side.
    EXPECT_EQ(llama_model_meta_key_by_index(m, n, buf, sizeof(buf)), -1);
    EXPECT_EQ(llama_model_meta_val_str_by_index(m, -1, buf, sizeof(buf)), -1);
}

// Each text query as a C caller uses it: with a buffer of 0, 1, the text's length and one more byte,
// it answers the full length, writes at most the size it was given (the rest of the caller's
// memory untouched) and terminates whatever it wrote.
struct text_query_case {
    const char * name;
    // A plain function pointer is enough because the lambdas below capture nothing. Each fixes its
    // own key or index, which gives all the queries one signature.
    int32_t (*call)(const llama_model * model, char * buf, size_t size);
};

const text_query_case k_text_queries[] = {
    { "val_str", [](const llama_model * m, char * b, size_t n) { return llama_model_meta_val_str(m, "general.name", b, n); } },
    { "key_by_index", [](const llama_model * m, char * b, size_t n) { return llama_model_meta_key_by_index(m, 0, b, n); } },
    { "val_str_by_index", [](const llama_model * m, char * b, size_t n) { return llama_model_meta_val_str_by_index(m, 0, b, n); } },
    { "desc", [](const llama_model * m, char * b, size_t n) { return llama_model_desc(m, b, n); } },
};

TEST_F(Queries, TextQueriesWriteNoMoreThanTheBufferSize) {
    for (const text_query_case & q : k_text_queries) {
        SCOPED_TRACE(q.name);
        char full[256];
        // The first call has ample room and supplies the reference text that the shorter calls are
        // compared with.
        const int32_t len = q.call(model_.get(), full, sizeof(full));
        // With a length of 1, the sizes 1 and len below would be the same case.
        ASSERT_GT(len, 1);
        ASSERT_LT(len, (int32_t) sizeof(full));
        ASSERT_EQ((int32_t) strlen(full), len);
        for (const size_t size : { (size_t) 0, (size_t) 1, (size_t) len, (size_t) len + 1 }) {
            SCOPED_TRACE(size);
            // The real buffer is larger than the size passed on, so a write past that size lands
            // in memory the test owns and shows up as a changed '#'.
            std::string buf(sizeof(full), '#');
            EXPECT_EQ(q.call(model_.get(), buf.data(), size), len);
            // One byte of the size goes to the terminator. For a text of 4 characters, the sizes
            // 0, 1, 4 and 5 keep 0, 0, 3 and 4 of them.
            const size_t kept = size == 0 ? 0 : std::min(size - 1, (size_t) len);
            EXPECT_EQ(buf.compare(0, kept, full, kept), 0);
            if (size > 0) {
                EXPECT_EQ(buf[kept], '\0');
            }
            // Searching from offset size covers the bytes the query was not given; for size 0 that
            // is the whole buffer.
            EXPECT_EQ(buf.find_first_not_of('#', size), std::string::npos);
        }
    }
    // Nothing to answer: -1, and only a buffer with room gets an empty text.
    char buf[4] = { '#', '#', '#', '#' };
    EXPECT_EQ(llama_model_meta_val_str(model_.get(), "no.such.key", buf, 0), -1);
    EXPECT_EQ(llama_model_meta_key_by_index(model_.get(), llama_model_meta_count(model_.get()), buf, 0), -1);
    EXPECT_EQ(llama_model_meta_val_str_by_index(model_.get(), -1, buf, 0), -1);
    EXPECT_EQ(buf[0], '#');
    // A size of 1 has room for the terminator alone, so the first byte becomes zero and the second
    // must stay '#'.
    EXPECT_EQ(llama_model_meta_val_str_by_index(model_.get(), llama_model_meta_count(model_.get()), buf, 1), -1);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(buf[1], '#');
}

TEST_F(Queries, DescriptionJoinsArchitectureSizeClassAndFileType) {
    char buf[64];
    const int32_t n = llama_model_desc(model_.get(), buf, sizeof(buf));
    EXPECT_STREQ(buf, "llama ?B Q8_0");
    EXPECT_EQ(n, (int32_t) strlen("llama ?B Q8_0"));
}

TEST_F(Queries, TheTensorMapIsTheModelsList) {
    context_ptr ctx = new_context(model_.get(), small_params());
    const auto & map = llama_internal_get_tensor_map(ctx.get());
    EXPECT_EQ(map.size(), g_.tensors.size());
    // Together with the equal count, this checks that the list starts with the file's first
    // tensor; the order of the rest is not compared.
    EXPECT_EQ(map.front().first, g_.tensors.front().name);
}

TEST_F(Queries, AFreshContextsTimingsCountAtLeastOneRun) {
    context_ptr ctx = new_context(model_.get(), small_params());
    const llama_timings t = llama_get_timings(ctx.get());
    // Nothing has been sampled or decoded yet, but the record answers 1 for these two counts, so a
    // caller can divide by them. The prompt count is given as 0.
    EXPECT_EQ(t.n_sample, 1);
    EXPECT_EQ(t.n_p_eval, 0);
    EXPECT_EQ(t.n_eval, 1);
    EXPECT_GE(t.t_end_ms, t.t_start_ms);
}

TEST_F(Queries, TheReportPrintsZeroForAnEmptyPeriod) {
    context_ptr ctx = new_context(model_.get(), small_params());
    // Created after the context, because the last check needs the captured text to begin with the
    // report itself.
    log_capture log;
    llama_print_timings(ctx.get());
    EXPECT_NE(log.text.find("llama_print_timings: prompt eval time =       0.00 ms /     0 tokens (    0.00 ms per "
                            "token,     0.00 tokens per second)\n"),
              std::string::npos)
        << log.text;
    // Dividing zero by zero would print as nan, and a nonzero time divided by zero as inf.
    EXPECT_EQ(log.text.find("nan"), std::string::npos);
    EXPECT_EQ(log.text.find("inf"), std::string::npos);
    EXPECT_EQ(log.text.rfind("\n", 0), 0u); // starts with an empty line
}

TEST_F(Queries, TheYamlDumpPrintsZeroForZeroCounts) {
    context_ptr ctx = new_context(model_.get(), small_params());
    char * text = nullptr;
    size_t size = 0;
    FILE * f = open_memstream(&text, &size);
    llama_dump_timing_info_yaml(f, ctx.get());
    // The stream's buffer and size are only dependable after a flush or close, so the file is
    // closed before they are read. The buffer then belongs to the caller, hence the free().
    fclose(f);
    const std::string yaml(text, size);
    free(text);
    EXPECT_EQ(yaml.rfind("\n###########\n# Timings #\n###########\n\n", 0), 0u);
    EXPECT_NE(yaml.find("mst_eval: 0.00  # ms / token during generation\n"), std::string::npos) << yaml;
    EXPECT_NE(yaml.find("ts_p_eval: 0.00  # tokens / second during prompt processing\n"), std::string::npos);
    // The dump prints the count as it stands, 0, where llama_get_timings answers 1 for a fresh
    // context.
    EXPECT_NE(yaml.find("n_eval: 0  # number of tokens generated (excluding the first one)\n"), std::string::npos);
    EXPECT_EQ(yaml.find("nan"), std::string::npos);
}

TEST_F(Queries, ResetRestartsThePeriodButKeepsTheLoadTime) {
    context_ptr ctx = new_context(model_.get(), small_params());
    auto ts = prompt_tokens(4, 64);
    // Four tokens in one batch count as prompt evaluation, while the single token decoded next
    // counts as generation.
    ASSERT_EQ(llama_decode(ctx.get(), llama_batch_get_one(ts.data(), 4, 0, 0)), 0);
    llama_synchronize(ctx.get());
    // and one generated token, so that every counter the reset clears holds something first
    ASSERT_EQ(llama_decode(ctx.get(), llama_batch_get_one(ts.data(), 1, 4, 0)), 0);
    llama_synchronize(ctx.get());
    ASSERT_EQ(ctx->n_p_eval, 4);
    ASSERT_EQ(ctx->n_eval, 1);
    const int64_t load = ctx->t_load_us;
    // The test never samples, so the sampling counters are filled by hand; otherwise their zeros
    // after the reset would prove nothing.
    ctx->n_sample    = 3;
    ctx->t_sample_us = 7;
    ctx->t_p_eval_us += 11; // a measured time can be 0 on a fast machine
    ctx->t_eval_us += 13;
    // The two clock readings enclose the reset. The bounds are inclusive because the clock need
    // not advance between neighbouring calls.
    const int64_t before_reset = llama_time_us();
    llama_reset_timings(ctx.get());
    const int64_t after_reset = llama_time_us();
    EXPECT_EQ(ctx->n_p_eval, 0);
    EXPECT_EQ(ctx->n_eval, 0);
    EXPECT_EQ(ctx->n_sample, 0);
    EXPECT_EQ(ctx->t_p_eval_us, 0);
    EXPECT_EQ(ctx->t_eval_us, 0);
    EXPECT_EQ(ctx->t_sample_us, 0);
    EXPECT_EQ(ctx->t_load_us, load);
    // the period starts at the reset (not at the context's creation), whatever the machine's pace
    EXPECT_GE(ctx->t_start_us, before_reset);
    EXPECT_LE(ctx->t_start_us, after_reset);
}

TEST(SystemInfo, ListsTheBuildsFeaturesInOrder) {
    // Each result is copied into a string before the next call, so the comparison holds even if
    // both calls return the same buffer. Text that piled up from call to call would make the
    // copies differ.
    const std::string first = llama_print_system_info();
    const std::string again = llama_print_system_info();
    EXPECT_EQ(first, again);
    std::string want;
    const std::pair<const char *, int> features[] = {
        { "AVX", ggml_cpu_has_avx() },           { "AVX_VNNI", ggml_cpu_has_avx_vnni() },
        { "AVX2", ggml_cpu_has_avx2() },         { "AVX512", ggml_cpu_has_avx512() },
        { "AVX512_VBMI", ggml_cpu_has_avx512_vbmi() }, { "AVX512_VNNI", ggml_cpu_has_avx512_vnni() },
        { "AVX512_BF16", ggml_cpu_has_avx512_bf16() }, { "FMA", ggml_cpu_has_fma() },
        { "NEON", ggml_cpu_has_neon() },         { "SVE", ggml_cpu_has_sve() },
        { "ARM_FMA", ggml_cpu_has_arm_fma() },   { "F16C", ggml_cpu_has_f16c() },
        { "FP16_VA", ggml_cpu_has_fp16_va() },   { "WASM_SIMD", ggml_cpu_has_wasm_simd() },
        { "BLAS", ggml_cpu_has_blas() },         { "SSE3", ggml_cpu_has_sse3() },
        { "SSSE3", ggml_cpu_has_ssse3() },       { "VSX", ggml_cpu_has_vsx() },
        { "MATMUL_INT8", ggml_cpu_has_matmul_int8() },
    };
    for (const auto & [label, value] : features) {
        // Each entry ends with its separator, the last one included, as in "AVX2 = 1 | ".
        want += std::string(label) + " = " + std::to_string(value) + " | ";
    }
    want += "TILED_SGEMM = 1 | ";
    EXPECT_EQ(first, want);
    EXPECT_NE(first.find("AVX2 = 1 | "), std::string::npos); // the library is built for AVX2
    EXPECT_TRUE(llama_supports_mmap());
    EXPECT_TRUE(llama_supports_mlock());
}

TEST(Backend, InitAndFreeAreRepeatable) {
    llama_backend_init();
    llama_numa_init(GGML_NUMA_STRATEGY_DISABLED);
    llama_backend_free();
    // The second init after a free is the point of the test: the backend must come up again in the
    // same process.
    llama_backend_init();
    EXPECT_GE(llama_time_us(), 0);
}

} // namespace
