// The operations whose kernels keep per-task scratch or shared state in the work buffer, built with
// the constructors and computed by the executor: the buffer the planner sizes must hold every
// task's slice, and the results must not depend on how many threads share a node.
#include "kernel_helpers.h"

namespace {

using namespace v3_kernels_test;

struct graph_case {
    const char * name;
    // Builds the node on the tensors of `t` (made in ctx, filled by `t.fill`).
    ggml_v3_tensor * (*build)(KernelTest & t, ggml_v3_context * ctx);
};
TEST_ROW_NAME(graph_case, name)

class PlannedWork : public KernelTest, public testing::WithParamInterface<graph_case> {
public:
    ggml_v3_tensor * filled(ggml_v3_context * ctx, ggml_v3_type type, std::vector<int64_t> ne, uint32_t seed) {
        ggml_v3_tensor * f = ggml_v3_new_tensor(ctx, GGML_V3_TYPE_F32, int(ne.size()), ne.data());
        fill(f, seed);
        if (type == GGML_V3_TYPE_F32) return f;
        ggml_v3_tensor * t = ggml_v3_new_tensor(ctx, type, int(ne.size()), ne.data());
        run_phases(GGML_V3_OP_CPY, 1, sizeof(float) * size_t(ne[0] + 16),
                   [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_dup(p, f, t); });
        return t;
    }
};

PlannedWork & self(KernelTest & t) { return static_cast<PlannedWork &>(t); }

const graph_case k_cases[] = {
    { "soft_max", [](KernelTest & t, ggml_v3_context * c) {
          return ggml_v3_soft_max(c, self(t).filled(c, GGML_V3_TYPE_F32, { 70, 9 }, 1)); } },
    { "add_quantised_rows", [](KernelTest & t, ggml_v3_context * c) {
          return ggml_v3_add(c, self(t).filled(c, GGML_V3_TYPE_Q4_0, { 96, 7 }, 2), self(t).filled(c, GGML_V3_TYPE_F32, { 96, 7 }, 3)); } },
    { "cpy_f16_to_q8_0", [](KernelTest & t, ggml_v3_context * c) {
          ggml_v3_tensor * h = self(t).filled(c, GGML_V3_TYPE_F16, { 64, 9 }, 4);
          return ggml_v3_cpy(c, h, ggml_v3_new_tensor_2d(c, GGML_V3_TYPE_Q8_0, 64, 9)); } },
    { "out_prod_quantised", [](KernelTest & t, ggml_v3_context * c) {
          return ggml_v3_out_prod(c, self(t).filled(c, GGML_V3_TYPE_Q4_0, { 64, 40 }, 5), self(t).filled(c, GGML_V3_TYPE_F32, { 6, 40 }, 6)); } },
    { "mul_mat_id", [](KernelTest & t, ggml_v3_context * c) {
          ggml_v3_tensor * as[3] = { self(t).filled(c, GGML_V3_TYPE_Q4_1, { 64, 5 }, 7), self(t).filled(c, GGML_V3_TYPE_Q4_1, { 64, 5 }, 8),
                                     self(t).filled(c, GGML_V3_TYPE_Q4_1, { 64, 5 }, 9) };
          ggml_v3_tensor * ids = ggml_v3_new_tensor_2d(c, GGML_V3_TYPE_I32, 1, 6);
          for (int i = 0; i < 6; ++i) ggml_v3_set_i32_1d(ids, i, (i * 2) % 3);
          return ggml_v3_mul_mat_id(c, as, 3, ids, 0, self(t).filled(c, GGML_V3_TYPE_F32, { 64, 6 }, 10)); } },
    { "flash_attn_f16", [](KernelTest & t, ggml_v3_context * c) {
          return ggml_v3_flash_attn(c, self(t).filled(c, GGML_V3_TYPE_F16, { 16, 3, 4 }, 11), self(t).filled(c, GGML_V3_TYPE_F16, { 16, 7, 2 }, 12),
                                    self(t).filled(c, GGML_V3_TYPE_F16, { 7, 16, 2 }, 13), true); } },
    { "flash_ff", [](KernelTest & t, ggml_v3_context * c) {
          return ggml_v3_flash_ff(c, self(t).filled(c, GGML_V3_TYPE_F16, { 8, 5 }, 14), self(t).filled(c, GGML_V3_TYPE_F16, { 8, 12 }, 15),
                                  self(t).filled(c, GGML_V3_TYPE_F32, { 12 }, 16), self(t).filled(c, GGML_V3_TYPE_F16, { 12, 8 }, 17),
                                  self(t).filled(c, GGML_V3_TYPE_F32, { 8 }, 18)); } },
    { "flash_attn_back", [](KernelTest & t, ggml_v3_context * c) {
          return ggml_v3_flash_attn_back(c, self(t).filled(c, GGML_V3_TYPE_F32, { 4, 2, 4 }, 19), self(t).filled(c, GGML_V3_TYPE_F32, { 4, 3, 2 }, 20),
                                         self(t).filled(c, GGML_V3_TYPE_F32, { 3, 4, 2 }, 21), self(t).filled(c, GGML_V3_TYPE_F32, { 4, 2, 4 }, 22), true); } },
    { "conv_transpose_1d", [](KernelTest & t, ggml_v3_context * c) {
          return ggml_v3_conv_transpose_1d(c, self(t).filled(c, GGML_V3_TYPE_F16, { 3, 5, 4 }, 23), self(t).filled(c, GGML_V3_TYPE_F32, { 6, 4 }, 24), 2, 0, 1); } },
    { "conv_transpose_2d", [](KernelTest & t, ggml_v3_context * c) {
          return ggml_v3_conv_transpose_2d_p0(c, self(t).filled(c, GGML_V3_TYPE_F16, { 2, 3, 5, 4 }, 25), self(t).filled(c, GGML_V3_TYPE_F32, { 3, 2, 4 }, 26), 2); } },
    { "cross_entropy_loss", [](KernelTest & t, ggml_v3_context * c) {
          return ggml_v3_cross_entropy_loss(c, self(t).filled(c, GGML_V3_TYPE_F32, { 11, 7 }, 27), self(t).filled(c, GGML_V3_TYPE_F32, { 11, 7 }, 28)); } },
};

TEST_P(PlannedWork, ResultsDoNotDependOnTheThreadCount) {
    std::vector<std::vector<uint8_t>> results;
    for (int n_threads : { 1, 2, 5 }) {
        ggml_v3_context * c = ggml_v3_init({ 8 * 1024 * 1024, nullptr, false });
        ggml_v3_tensor * out = GetParam().build(*this, c);
        ggml_v3_cgraph * gf = ggml_v3_new_graph(c);
        ggml_v3_build_forward_expand(gf, out);
        ggml_v3_graph_compute_with_ctx(c, gf, n_threads);
        const uint8_t * p = static_cast<const uint8_t *>(out->data);
        results.emplace_back(p, p + ggml_v3_nbytes(out));
        ggml_v3_free(c);
    }
    // Sums over tasks (the loss) may associate differently; every other node is computed element by
    // element the same way whoever computes it.
    if (std::string(GetParam().name) == "cross_entropy_loss") {
        float a, b;
        std::memcpy(&a, results[0].data(), 4);
        for (size_t i = 1; i < results.size(); ++i) {
            std::memcpy(&b, results[i].data(), 4);
            EXPECT_NEAR(a, b, 1e-5f * std::fabs(a));
        }
        return;
    }
    EXPECT_EQ(results[0], results[1]) << "2 threads";
    EXPECT_EQ(results[0], results[2]) << "5 threads";
}

// The shared work array of the engines' computations keeps whatever the previous graph left in
// it: a kernel must write every scratch value it reads, so neither the buffer's former contents nor
// a second computation on the same buffer changes a result.
TEST_P(PlannedWork, ResultsDoNotDependOnWhatTheWorkBufferHeld) {
    for (int n_threads : { 1, 3 }) {
        std::vector<std::vector<uint8_t>> results;
        for (uint8_t former : { uint8_t(0x00), uint8_t(0xFF), uint8_t(0x7F) }) {
            ggml_v3_context * c = ggml_v3_init({ 8 * 1024 * 1024, nullptr, false });
            ggml_v3_tensor * out = GetParam().build(*this, c);
            ggml_v3_cgraph * gf = ggml_v3_new_graph(c);
            ggml_v3_build_forward_expand(gf, out);
            ggml_v3_cplan plan = ggml_v3_graph_plan(gf, n_threads);
            std::vector<uint8_t> work(plan.work_size, former);
            plan.work_data = work.data();
            const uint8_t * p = static_cast<const uint8_t *>(out->data);
            for (int pass = 0; pass < 2; ++pass) {
                ASSERT_EQ(ggml_v3_graph_compute(gf, &plan), GGML_V3_EXIT_SUCCESS);
                results.emplace_back(p, p + ggml_v3_nbytes(out));
            }
            ggml_v3_free(c);
        }
        for (size_t i = 1; i < results.size(); ++i) {
            EXPECT_EQ(results[0], results[i]) << n_threads << " threads, run " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(V3, PlannedWork, testing::ValuesIn(k_cases), test_names::param_name);

// A copy into a quantised type converts each source row into a per-task scratch row: the
// destination's rows may be shorter than the source's (only the element counts must agree).
struct reshaping_copy {
    const char * name;
    int64_t src_ne0, src_ne1, dst_ne0, dst_ne1;
    int n_threads;
};
TEST_ROW_NAME(reshaping_copy, name)

class QuantisingCopy : public KernelTest, public testing::WithParamInterface<reshaping_copy> {};

TEST_P(QuantisingCopy, StaysInsideThePlannedBufferAndQuantisesTheSourceRows) {
    const reshaping_copy & c = GetParam();
    ggml_v3_tensor * h = tensor(GGML_V3_TYPE_F16, { c.src_ne0, c.src_ne1 });
    fill(h, 31);
    ggml_v3_tensor * out = ggml_v3_cpy(ctx_, h, tensor(GGML_V3_TYPE_Q4_0, { c.dst_ne0, c.dst_ne1 }));
    ggml_v3_cgraph * gf = ggml_v3_new_graph(ctx_);
    ggml_v3_build_forward_expand(gf, out);
    ggml_v3_cplan plan = ggml_v3_graph_plan(gf, c.n_threads);
    const size_t guard = 4096;
    std::vector<uint8_t> work(plan.work_size + guard, 0x5A);
    plan.work_data = work.data();
    ASSERT_EQ(ggml_v3_graph_compute(gf, &plan), GGML_V3_EXIT_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(work.begin() + std::ptrdiff_t(plan.work_size), work.end()), std::vector<uint8_t>(guard, 0x5A))
        << "written past the planned work buffer";

    // Blocks never straddle rows here, so the bytes are those of the source's rows quantised.
    std::vector<float> x(size_t(c.src_ne0 * c.src_ne1));
    for (size_t i = 0; i < x.size(); ++i) x[i] = get(h, int64_t(i));
    std::vector<uint8_t> want(ggml_v3_nbytes(out));
    quantize_into(GGML_V3_TYPE_Q4_0, x.data(), want.data(), int64_t(x.size()));
    const uint8_t * got = static_cast<const uint8_t *>(out->data);
    EXPECT_EQ(std::vector<uint8_t>(got, got + want.size()), want);
}

const reshaping_copy k_copies[] = {
    { "longer_source_rows_1_thread", 128, 2, 64, 4, 1 },
    { "longer_source_rows_2_threads", 128, 2, 64, 4, 2 },
    { "longer_source_rows_4_threads", 128, 4, 64, 8, 4 },
    { "shorter_source_rows_3_threads", 32, 12, 96, 4, 3 },
    { "same_rows_5_threads", 64, 9, 64, 9, 5 },
};

INSTANTIATE_TEST_SUITE_P(V3, QuantisingCopy, testing::ValuesIn(k_copies), test_names::param_name);

} // namespace
