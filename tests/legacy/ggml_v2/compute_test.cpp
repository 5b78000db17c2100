// v2 graph execution: task counts, the phases each thread sees, the work buffer's size and reuse,
// and the planner's refusals.
#include "ggml_v2-impl.h"
#include "v2-test-context.h"

#include "test-names.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace {

struct V2Compute : testing::Test {
    v2_context_ptr ctx = make_v2_context(1 << 22);

    ggml_v2_tensor * f32(int64_t ne0, int64_t ne1 = 1) { return ggml_v2_new_tensor_2d(ctx.get(), GGML_V2_TYPE_F32, ne0, ne1); }
};

// Counts the rows a mapping node hands to its function.
std::atomic<int> g_rows{ 0 };

void count_rows(int n, float * y, const float * x) {
    for (int i = 0; i < n; ++i) {
        y[i] = x[i];
    }
    g_rows++;
}

} // namespace

TEST_F(V2Compute, TaskCountsPerOperationAndNoWorkBuffer) {
    ggml_v2_tensor * a   = f32(64, 8);
    ggml_v2_tensor * b   = f32(64, 8);
    fill_random(a, 1);
    fill_random(b, 2);
    ggml_v2_tensor * add = ggml_v2_add(ctx.get(), a, b);
    ggml_v2_tensor * sub = ggml_v2_sub(ctx.get(), add, b);
    ggml_v2_cgraph   gf  = ggml_v2_build_forward(sub);
    gf.n_threads         = 4;
    ggml_v2_graph_compute(ctx.get(), &gf);
    EXPECT_EQ(add->n_tasks, 4);
    EXPECT_EQ(sub->n_tasks, 1);
    EXPECT_EQ(add->perf_runs, 1);
    EXPECT_EQ(sub->perf_runs, 1);
    EXPECT_EQ(gf.perf_runs, 1);
    EXPECT_EQ(gf.work, nullptr);
    EXPECT_EQ(add->perf_cycles, 0);
    const float * x = static_cast<const float *>(a->data);
    const float * y = static_cast<const float *>(sub->data);
    const float * s = static_cast<const float *>(b->data);
    for (int i = 0; i < 64 * 8; ++i) {
        EXPECT_EQ(y[i], (x[i] + s[i]) - s[i]);
    }

    gf.n_threads = 1;
    ggml_v2_graph_compute(ctx.get(), &gf);
    EXPECT_EQ(add->n_tasks, 1);
    EXPECT_EQ(gf.perf_runs, 2);

    ggml_v2_tensor * m = ggml_v2_map_unary_f32(ctx.get(), a, count_rows);
    g_rows            = 0;
    compute(ctx.get(), m, 3);
    EXPECT_EQ(m->n_tasks, 1);
    EXPECT_EQ(g_rows.load(), 8);
}

TEST_F(V2Compute, WorkBufferNeverGrows) {
    ggml_v2_cgraph   gf  = {};
    ggml_v2_tensor * add = ggml_v2_add(ctx.get(), f32(8), f32(8));
    ggml_v2_build_forward_expand(&gf, add);
    gf.n_threads = 2;
    gf.work      = ggml_v2_new_tensor_1d(ctx.get(), GGML_V2_TYPE_I8, 16);
    gf.work_size = 16;
    ggml_v2_graph_compute(ctx.get(), &gf); // needs nothing: the existing buffer stays
    EXPECT_EQ(gf.work_size, 16u);
    // A copy into a quantised type needs one F32 row per thread (2 * 64 * 4 bytes): more than the
    // graph's buffer holds.
    ggml_v2_tensor * src = ggml_v2_new_tensor_2d(ctx.get(), GGML_V2_TYPE_F16, 64, 2);
    ggml_v2_tensor * dst = ggml_v2_new_tensor_2d(ctx.get(), GGML_V2_TYPE_Q8_0, 64, 2);
    ggml_v2_build_forward_expand(&gf, ggml_v2_cpy(ctx.get(), src, dst));
    EXPECT_DEATH(ggml_v2_graph_compute(ctx.get(), &gf), "GGML_V2_ASSERT: .*: false");
}

TEST_F(V2Compute, AReusedBufferMustHoldTheRegionsOfMoreThreads) {
    // An addition into Q4_2 rows of 16 converts each row in a scratch row of its thread, one row
    // plus a cache line apart: 2 threads make a buffer of 2 * 64 + 64 bytes, and 3 threads need
    // 3 * 64 + 2 * 64, though their rows alone (3 * 64) would fit.
    ggml_v2_tensor * q = ggml_v2_new_tensor_2d(ctx.get(), GGML_V2_TYPE_Q4_2, 16, 3);
    ggml_v2_set_zero(q);
    ggml_v2_tensor * b = f32(16, 3);
    fill_random(b, 5);
    ggml_v2_cgraph gf = ggml_v2_build_forward(ggml_v2_add(ctx.get(), q, b));
    gf.n_threads      = 2;
    ggml_v2_graph_compute(ctx.get(), &gf);
    EXPECT_EQ(gf.work_size, 192u);
    ggml_v2_graph_compute(ctx.get(), &gf); // as many threads again: the buffer is reused
    EXPECT_EQ(gf.work_size, 192u);
    gf.n_threads = 3;
    EXPECT_DEATH(ggml_v2_graph_compute(ctx.get(), &gf), "GGML_V2_ASSERT: .*: false");
    // a plan that needs no buffer runs on any number of threads
    ggml_v2_cgraph plain = ggml_v2_build_forward(ggml_v2_add(ctx.get(), b, b));
    plain.work           = gf.work;
    plain.work_size      = gf.work_size;
    plain.n_threads      = 8;
    ggml_v2_graph_compute(ctx.get(), &plain);
    EXPECT_EQ(plain.work_size, 192u);
}

namespace {

// A copy into a quantised type converts each source row into a per-thread scratch row; only the
// element counts of source and destination must agree, so their rows may differ in length.
struct quantising_copy {
    const char * name;
    int64_t      src_ne0, src_ne1, dst_ne0, dst_ne1;
    int          n_threads;
};

TEST_ROW_NAME(quantising_copy, name)

class V2QuantisingCopy : public testing::TestWithParam<quantising_copy> {};

// The bytes of src (F16, filled from seed) copied into Q4_0 of the given shape on n threads, with
// the context in a caller-owned buffer; `untouched` tells whether the arena past the last object
// (the work buffer) kept its pattern.
std::vector<uint8_t> copy_into_q4_0(int64_t sne0, int64_t sne1, int64_t dne0, int64_t dne1, int n_threads,
                                    bool & untouched) {
    std::vector<uint8_t> arena(1 << 20, 0x5A);
    v2_context_ptr       ctx = make_v2_context(arena.size(), arena.data());
    ggml_v2_tensor *     src = ggml_v2_new_tensor_2d(ctx.get(), GGML_V2_TYPE_F16, sne0, sne1);
    std::mt19937                          rng(5);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int64_t i = 0; i < sne0 * sne1; ++i) {
        static_cast<ggml_v2_fp16_t *>(src->data)[i] = ggml_v2_fp32_to_fp16(u(rng));
    }
    ggml_v2_tensor * out = ggml_v2_cpy(ctx.get(), src, ggml_v2_new_tensor_2d(ctx.get(), GGML_V2_TYPE_Q4_0, dne0, dne1));
    compute(ctx.get(), out, n_threads);
    const size_t used = ggml_v2_used_mem(ctx.get());
    untouched         = std::all_of(arena.begin() + static_cast<std::ptrdiff_t>(used), arena.end(),
                                    [](uint8_t b) { return b == 0x5A; });
    const uint8_t * q = static_cast<const uint8_t *>(out->data);
    return std::vector<uint8_t>(q, q + ggml_v2_nbytes(out));
}

} // namespace

TEST_P(V2QuantisingCopy, StaysInsideTheWorkBufferAndQuantisesTheSourceRows) {
    const quantising_copy & c = GetParam();
    bool                    untouched = false;
    const std::vector<uint8_t> got = copy_into_q4_0(c.src_ne0, c.src_ne1, c.dst_ne0, c.dst_ne1, c.n_threads, untouched);
    EXPECT_TRUE(untouched) << "written past the work buffer";
    // Blocks never straddle rows here: the same bytes as the source rows copied into rows of their length.
    bool                       plain_untouched = false;
    const std::vector<uint8_t> want = copy_into_q4_0(c.src_ne0, c.src_ne1, c.src_ne0, c.src_ne1, 1, plain_untouched);
    EXPECT_TRUE(plain_untouched);
    EXPECT_EQ(got, want);
}

namespace {

const quantising_copy k_quantising_copies[] = {
    { "longer_source_rows_1_thread", 128, 2, 64, 4, 1 },
    { "longer_source_rows_2_threads", 128, 2, 64, 4, 2 },
    { "longer_source_rows_4_threads", 128, 4, 64, 8, 4 },
    { "shorter_source_rows_3_threads", 32, 12, 96, 4, 3 },
    { "same_rows_5_threads", 64, 9, 64, 9, 5 },
};

} // namespace

INSTANTIATE_TEST_SUITE_P(Rows, V2QuantisingCopy, testing::ValuesIn(k_quantising_copies), test_names::param_name);

// A copy of single-precision rows into a quantised type quantises each source row where the packed
// destination puts it, for dense rows and for the rows of a wider tensor, on any number of threads.
TEST_F(V2Compute, CopyOfSinglePrecisionRowsQuantisesEachRow) {
    const int64_t ne0 = 64, ne1 = 5;
    ggml_v2_tensor * wide = f32(ne0 + 16, ne1);
    fill_random(wide, 7);
    ggml_v2_tensor * dense = f32(ne0, ne1);
    for (int64_t r = 0; r < ne1; ++r) {
        memcpy(static_cast<char *>(dense->data) + r * dense->nb[1], static_cast<const char *>(wide->data) + r * wide->nb[1],
               sizeof(float) * ne0);
    }
    const ggml_v2_quantize_row_q_t quantize = ggml_v2_quantizer(GGML_V2_TYPE_Q4_0);
    const size_t                   row_size = ggml_v2_nbytes(ggml_v2_new_tensor_1d(ctx.get(), GGML_V2_TYPE_Q4_0, ne0));
    std::vector<uint8_t>           want(row_size * ne1);
    for (int64_t r = 0; r < ne1; ++r) {
        quantize(static_cast<const float *>(dense->data) + r * ne0, want.data() + r * row_size, int(ne0));
    }
    ggml_v2_tensor * sources[2] = { dense, ggml_v2_view_2d(ctx.get(), wide, ne0, ne1, wide->nb[1], 0) };
    for (ggml_v2_tensor * src : sources) {
        for (int n_threads : { 1, 3 }) {
            ggml_v2_tensor * q   = ggml_v2_new_tensor_2d(ctx.get(), GGML_V2_TYPE_Q4_0, ne0, ne1);
            ggml_v2_tensor * out = ggml_v2_cpy(ctx.get(), src, q);
            compute(ctx.get(), out, n_threads);
            const uint8_t * got = static_cast<const uint8_t *>(q->data);
            EXPECT_EQ(std::vector<uint8_t>(got, got + want.size()), want)
                << (src == dense ? "dense rows" : "rows of a wider tensor") << ", " << n_threads << " threads";
        }
    }
}

// ADD1 on quantised weights: each row is expanded into its thread's scratch row, shifted by the
// scalar and quantised again in place, on any number of threads.
TEST_F(V2Compute, AddOneToQuantisedRowsRequantisesEachRow) {
    const int64_t ne0 = 64, ne1 = 6;
    ggml_v2_tensor * values = f32(ne0, ne1);
    fill_random(values, 11);
    const ggml_v2_quantize_row_q_t   quantize   = ggml_v2_quantizer(GGML_V2_TYPE_Q4_1);
    const ggml_v2_dequantize_row_q_t dequantize = ggml_v2_dequantizer(GGML_V2_TYPE_Q4_1);
    ggml_v2_tensor * scalar = f32(1);
    static_cast<float *>(scalar->data)[0] = 0.75f;
    for (int n_threads : { 1, 4 }) {
        ggml_v2_tensor * w = ggml_v2_new_tensor_2d(ctx.get(), GGML_V2_TYPE_Q4_1, ne0, ne1);
        for (int64_t r = 0; r < ne1; ++r) {
            quantize(static_cast<const float *>(values->data) + r * ne0, static_cast<char *>(w->data) + r * w->nb[1], int(ne0));
        }
        std::vector<uint8_t> want(ggml_v2_nbytes(w));
        std::vector<float>   row(ne0);
        for (int64_t r = 0; r < ne1; ++r) {
            dequantize(static_cast<const char *>(w->data) + r * w->nb[1], row.data(), int(ne0));
            for (float & v : row) {
                v += 0.75f;
            }
            quantize(row.data(), want.data() + r * w->nb[1], int(ne0));
        }
        compute(ctx.get(), ggml_v2_add1_inplace(ctx.get(), w, scalar), n_threads);
        const uint8_t * got = static_cast<const uint8_t *>(w->data);
        EXPECT_EQ(std::vector<uint8_t>(got, got + want.size()), want) << n_threads << " threads";
    }
}

namespace {

// A matrix product on the CPU reserves src1 converted for the weight's dot product: halves for F16,
// the 8-bit blocks of the active layout's activation type for a quantised weight, nothing for F32.
struct product_work {
    const char * name;
    ggml_v2_type weight;
    bool         unshuffled;
    size_t       work_size; // a 64 x 8 input on 4 threads: the need plus 64 bytes per extra thread
};

TEST_ROW_NAME(product_work, name)

const product_work k_product_work[] = {
    { "f32", GGML_V2_TYPE_F32, false, 0 },
    { "f16_as_halves", GGML_V2_TYPE_F16, false, 2 * 512 + 192 },
    { "q4_0_as_q8_0_newer", GGML_V2_TYPE_Q4_0, true, 36 * 16 + 192 },
    { "q4_0_as_q8_0_legacy", GGML_V2_TYPE_Q4_0, false, 36 * 16 + 192 },
    { "q4_1_as_q8_1_newer", GGML_V2_TYPE_Q4_1, true, 40 * 16 + 192 },
    { "q4_1_as_q8_1b_legacy", GGML_V2_TYPE_Q4_1, false, 44 * 16 + 192 },
    { "q4_3_as_q8_1b_legacy", GGML_V2_TYPE_Q4_3, false, 44 * 16 + 192 },
    { "q5_0_as_q8_0_legacy", GGML_V2_TYPE_Q5_0, false, 36 * 16 + 192 },
};

class V2ProductWork : public testing::TestWithParam<product_work> {
protected:
    void TearDown() override { SetQuantsUnshuffled(false); }
};

} // namespace

TEST_P(V2ProductWork, BufferHoldsTheConvertedInput) {
    const product_work & c = GetParam();
    SetQuantsUnshuffled(c.unshuffled);
    v2_context_ptr   ctx = make_v2_context(1 << 20);
    ggml_v2_tensor * w   = ggml_v2_new_tensor_2d(ctx.get(), c.weight, 64, 4);
    ggml_v2_set_zero(w);
    ggml_v2_tensor * x = ggml_v2_new_tensor_2d(ctx.get(), GGML_V2_TYPE_F32, 64, 8);
    fill_random(x, 3);
    ggml_v2_tensor * mm = ggml_v2_mul_mat(ctx.get(), w, x);
    ggml_v2_cgraph   gf = ggml_v2_build_forward(mm);
    gf.n_threads        = 4;
    ggml_v2_graph_compute(ctx.get(), &gf);
    EXPECT_EQ(mm->n_tasks, 4);
    EXPECT_EQ(gf.work_size, c.work_size);
    EXPECT_EQ(gf.work == nullptr, c.work_size == 0);
    // Zero weights give zero products on every path.
    for (float v : values_of(mm)) {
        EXPECT_EQ(v, 0.0f);
    }
}

INSTANTIATE_TEST_SUITE_P(Weights, V2ProductWork, testing::ValuesIn(k_product_work),
                         test_names::param_name);

TEST_F(V2Compute, PlannerRefusesUnsupportedProducts) {
    ggml_v2_tensor * w  = f32(16, 4);
    ggml_v2_tensor * x  = ggml_v2_new_tensor_2d(ctx.get(), GGML_V2_TYPE_I32, 16, 2);
    ggml_v2_tensor * mm = ggml_v2_mul_mat(ctx.get(), w, x);
    ggml_v2_cgraph   gf = ggml_v2_build_forward(mm);
    gf.n_threads        = 1;
    EXPECT_DEATH(ggml_v2_graph_compute(ctx.get(), &gf), "GGML_V2_ASSERT: .*: false");
}

TEST_F(V2Compute, ResultsDoNotDependOnTheThreadCount) {
    ggml_v2_tensor * a = f32(37, 13);
    fill_random(a, 7);
    ggml_v2_tensor * g = ggml_v2_gelu(ctx.get(), ggml_v2_mul(ctx.get(), ggml_v2_norm(ctx.get(), a), a));
    ggml_v2_tensor * t = ggml_v2_soft_max(ctx.get(), ggml_v2_scale(ctx.get(), g, ggml_v2_new_f32(ctx.get(), 0.5f)));
    compute(ctx.get(), t, 1);
    const std::vector<float> one = values_of(t);
    for (int n : { 2, 3, 8, 16, 20 }) {
        ggml_v2_set_zero(t);
        compute(ctx.get(), t, n);
        EXPECT_EQ(values_of(t), one) << n << " threads";
    }
}
