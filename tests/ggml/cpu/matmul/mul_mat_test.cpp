// MUL_MAT through the graph executor: every weight type with a dot product (plain, simple blocks,
// k-quants, non-linear and lattice formats) against a
// double-precision product of its dequantised weights, within the rounding its path allows (the
// tiled path keeps F32 activations, the chunked path rounds them to the partner type); results that
// do not depend on the thread count; broadcasting over dimensions 2 and 3; strided activations;
// the precision request; and the refusals.
#include "../graph_helpers.h"
#include "abs-diff.h"
#include "ggml-impl.h"
#include "ggml-quants-float.h"
#include "matmul/mm-common.h"
#include "matmul/sgemm-ref.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>

namespace {

using cpu_test::Context;

std::vector<float> random_values(int64_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> val(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (auto & x : v) x = val(rng);
    return v;
}

// A tensor of `type` holding `values` (rounded/quantised as the type stores them).
ggml_tensor * typed_tensor(Context & ctx, ggml_type type, std::vector<int64_t> ne, const std::vector<float> & values) {
    ggml_tensor * t = ctx.tensor(type, ne);
    ggml_quantize_init(type); // the lattice formats' search tables; nothing for the others
    const int64_t row = ne[0];
    const size_t row_bytes = ggml_row_size(type, row);
    for (int64_t r = 0; r < (int64_t) values.size() / row; ++r) {
        char * dst = (char *) t->data + r * row_bytes;
        if (type == GGML_TYPE_F32) {
            std::memcpy(dst, &values[r * row], row * sizeof(float));
        } else if (ggml_internal_get_type_traits(type).from_float != NULL) {
            ggml_internal_get_type_traits(type).from_float(&values[r * row], dst, row);
        } else {
            // These lattice formats quantise only whole matrices, with an importance matrix.
            const std::vector<float> imatrix(row, 1.0f);
            ggml_quantize_chunk(type, &values[r * row], dst, 0, 1, row, imatrix.data());
        }
    }
    return t;
}

// Row r (flat over dims 1..3) of a contiguous tensor, widened to floats.
std::vector<float> row_as_f32(const ggml_tensor * t, int64_t r) {
    std::vector<float> out(t->ne[0]);
    const char * src = (const char *) t->data + r * t->nb[1];
    if (t->type == GGML_TYPE_F32) {
        std::memcpy(out.data(), src, out.size() * sizeof(float));
    } else {
        ggml_internal_get_type_traits(t->type).to_float(src, out.data(), t->ne[0]);
    }
    return out;
}

// Largest error one activation may carry into a dot product, by the type it is converted to.
double activation_error(ggml_type partner, const float * block_of_x, int64_t e) {
    const double x = std::fabs(block_of_x[e]);
    switch (partner) {
    case GGML_TYPE_F16:  return x * std::ldexp(1.0, -11);
    case GGML_TYPE_BF16: return x * std::ldexp(1.0, -8);
    case GGML_TYPE_Q8_0:
    case GGML_TYPE_Q8_1: {
        double amax = 0;
        for (int i = 0; i < 32; ++i) amax = std::max(amax, (double) std::fabs(block_of_x[e / 32 * 32 + i]));
        // Q8_1 also stores the block's scaled sum in half precision, which meets the weights'
        // offset (at most 1 here).
        return amax / 254 * 1.01 + amax * std::ldexp(1.0, -10) + (partner == GGML_TYPE_Q8_1 ? x * std::ldexp(1.0, -10) : 0);
    }
    case GGML_TYPE_Q8_K: {
        double amax = 0;
        for (int i = 0; i < 256; ++i) amax = std::max(amax, (double) std::fabs(block_of_x[e / 256 * 256 + i]));
        return amax / 254 * 1.01;
    }
    default:             return 0;
    }
}

struct MulMatCase {
    const char * what;
    ggml_type    wtype;
    int64_t      k, m, n, ne02, ne12, ne03, ne13;
    bool         exact_activations; // the tiled path takes the F32 activations as they are
};

TEST_ROW_NAME(MulMatCase, what)

class MulMat : public ::testing::TestWithParam<MulMatCase> {};

TEST_P(MulMat, MatchesDoublePrecisionOnEveryThreadCount) {
    const MulMatCase & p = GetParam();
    Context ctx;
    const std::vector<float> wv = random_values(p.k * p.m * p.ne02 * p.ne03, 11);
    const std::vector<float> xv = random_values(p.k * p.n * p.ne12 * p.ne13, 12);
    ggml_tensor * w = typed_tensor(ctx, p.wtype, {p.k, p.m, p.ne02, p.ne03}, wv);
    ggml_tensor * x = ctx.f32({p.k, p.n, p.ne12, p.ne13}, xv);
    ggml_tensor * y = ggml_mul_mat(ctx.get(), w, x);
    const ggml_type partner = p.exact_activations ? GGML_TYPE_F32 : ggml_internal_get_type_traits(p.wtype).vec_dot_type;

    std::vector<float> first;
    for (int nth : cpu_test::thread_counts()) {
        ASSERT_EQ(cpu_test::compute(y, nth), GGML_STATUS_SUCCESS);
        const std::vector<float> got(static_cast<float *>(y->data), static_cast<float *>(y->data) + ggml_nelements(y));
        if (first.empty()) {
            first = got;
        } else {
            for (size_t e = 0; e < got.size(); ++e) {
                ASSERT_EQ(std::memcmp(&got[e], &first[e], sizeof(float)), 0) << "nth " << nth << " element " << e;
            }
            continue;
        }
        const int64_t r2 = p.ne12 / p.ne02, r3 = p.ne13 / p.ne03;
        for (int64_t i3 = 0; i3 < p.ne13; ++i3) {
            for (int64_t i2 = 0; i2 < p.ne12; ++i2) {
                for (int64_t i1 = 0; i1 < p.n; ++i1) {
                    const float * xr = &xv[((i3 * p.ne12 + i2) * p.n + i1) * p.k];
                    for (int64_t i0 = 0; i0 < p.m; ++i0) {
                        const std::vector<float> wr = row_as_f32(w, ((i3 / r3) * p.ne02 + i2 / r2) * p.m + i0);
                        double exact = 0, magnitude = 0, bound = 0;
                        for (int64_t e = 0; e < p.k; ++e) {
                            exact += (double) wr[e] * xr[e];
                            magnitude += std::fabs((double) wr[e] * xr[e]);
                            bound += std::fabs(wr[e]) * activation_error(partner, xr, e);
                        }
                        const float out = got[((i3 * p.ne12 + i2) * p.n + i1) * p.m + i0];
                        ASSERT_LE(std::fabs(out - exact), 1e-5 * magnitude + bound + 1e-30)
                            << "i0 " << i0 << " i1 " << i1 << " i2 " << i2 << " i3 " << i3;
                    }
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Types, MulMat, ::testing::Values(
    MulMatCase{"f32_tiled", GGML_TYPE_F32, 64, 19, 7, 1, 1, 1, 1, true},
    MulMatCase{"f32_chunked_k_not_multiple_of_8", GGML_TYPE_F32, 37, 21, 5, 1, 1, 1, 1, true},
    MulMatCase{"f32_broadcast_dims_2_and_3", GGML_TYPE_F32, 16, 9, 3, 2, 6, 1, 2, true},
    MulMatCase{"f32_chunked_broadcast", GGML_TYPE_F32, 12, 9, 3, 2, 6, 1, 2, true},
    MulMatCase{"f32_matrix_vector_long", GGML_TYPE_F32, 40, 4096, 1, 1, 1, 1, 1, true},
    MulMatCase{"f32_chunked_matrix_vector", GGML_TYPE_F32, 20, 1000, 1, 1, 1, 1, 1, true},
    MulMatCase{"f32_chunked_4096_rows_chunks_of_64", GGML_TYPE_F32, 12, 4096, 1, 1, 1, 1, 1, true},
    MulMatCase{"f16_tiled_keeps_f32_activations", GGML_TYPE_F16, 64, 17, 6, 1, 1, 1, 1, true},
    MulMatCase{"f16_chunked_rounds_activations", GGML_TYPE_F16, 36, 40, 33, 1, 1, 1, 1, false},
    MulMatCase{"f16_chunked_broadcast", GGML_TYPE_F16, 12, 5, 4, 3, 6, 2, 2, false},
    MulMatCase{"bf16_tiled_keeps_f32_activations", GGML_TYPE_BF16, 48, 11, 9, 1, 1, 1, 1, true},
    MulMatCase{"bf16_chunked_rounds_activations", GGML_TYPE_BF16, 44, 13, 18, 1, 2, 1, 1, false},
    MulMatCase{"q8_0", GGML_TYPE_Q8_0, 96, 23, 9, 1, 1, 1, 1, false},
    MulMatCase{"q8_0_broadcast", GGML_TYPE_Q8_0, 64, 6, 2, 2, 4, 1, 3, false},
    MulMatCase{"q4_0", GGML_TYPE_Q4_0, 128, 37, 5, 1, 1, 1, 1, false},
    MulMatCase{"q4_0_matrix_vector", GGML_TYPE_Q4_0, 256, 300, 1, 1, 1, 1, 1, false},
    MulMatCase{"q4_1_chunked", GGML_TYPE_Q4_1, 64, 20, 17, 1, 1, 1, 1, false},
    MulMatCase{"q5_0_chunked", GGML_TYPE_Q5_0, 64, 18, 35, 1, 2, 1, 1, false},
    MulMatCase{"q4_k_chunked", GGML_TYPE_Q4_K, 512, 9, 5, 1, 1, 1, 1, false},
    MulMatCase{"q6_k_chunked_broadcast", GGML_TYPE_Q6_K, 256, 7, 3, 1, 2, 1, 1, false},
    MulMatCase{"q5_1_chunked", GGML_TYPE_Q5_1, 64, 11, 6, 1, 1, 1, 1, false},
    MulMatCase{"q2_k_chunked", GGML_TYPE_Q2_K, 256, 9, 4, 1, 1, 1, 1, false},
    MulMatCase{"q3_k_chunked", GGML_TYPE_Q3_K, 256, 9, 4, 1, 1, 1, 1, false},
    MulMatCase{"q5_k_chunked", GGML_TYPE_Q5_K, 512, 7, 3, 1, 1, 1, 1, false},
    MulMatCase{"iq4_nl_chunked", GGML_TYPE_IQ4_NL, 64, 10, 5, 1, 1, 1, 1, false},
    MulMatCase{"iq4_xs_chunked", GGML_TYPE_IQ4_XS, 256, 8, 3, 1, 1, 1, 1, false},
    MulMatCase{"iq2_xxs_chunked", GGML_TYPE_IQ2_XXS, 256, 6, 3, 1, 1, 1, 1, false},
    MulMatCase{"iq2_xs_chunked", GGML_TYPE_IQ2_XS, 256, 6, 3, 1, 1, 1, 1, false},
    MulMatCase{"iq2_s_chunked", GGML_TYPE_IQ2_S, 256, 6, 3, 1, 1, 1, 1, false},
    MulMatCase{"iq3_xxs_chunked", GGML_TYPE_IQ3_XXS, 256, 6, 3, 1, 1, 1, 1, false},
    MulMatCase{"iq3_s_chunked", GGML_TYPE_IQ3_S, 256, 6, 3, 1, 1, 1, 1, false},
    MulMatCase{"iq1_s_chunked", GGML_TYPE_IQ1_S, 256, 6, 3, 1, 1, 1, 1, false},
    MulMatCase{"iq1_m_chunked", GGML_TYPE_IQ1_M, 512, 5, 3, 1, 1, 1, 1, false}),
    test_names::param_name);

// A few columns of quantised activations (decoding one to four tokens): every result has the bits
// of the type's one-row dot product with the activations in the partner type, whatever the thread
// count and however the rows are grouped (row counts around multiples of four and of the threads).
TEST(MulMatVector, EveryResultEqualsTheRowDotBitForBit) {
    for (ggml_type type : {GGML_TYPE_Q4_0, GGML_TYPE_Q8_0, GGML_TYPE_Q3_K, GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K,
                           GGML_TYPE_IQ4_XS, GGML_TYPE_Q2_K, GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_IQ4_NL}) {
        for (int64_t n : {1, 2, 3, 4}) {
            for (int64_t m : {1, 3, 4, 7, 64, 151, 1001}) {
                Context ctx;
                const int64_t k = 768; // several blocks: each row's accumulation order shows
                ggml_tensor * w = typed_tensor(ctx, type, {k, m}, random_values(k * m, 21));
                const std::vector<float> xv = random_values(k * n, 22);
                ggml_tensor * y = ggml_mul_mat(ctx.get(), w, ctx.f32({k, n}, xv));
                const ggml_type_traits_t traits = ggml_internal_get_type_traits(type);
                const size_t row_bytes = ggml_row_size(traits.vec_dot_type, k);
                std::vector<char> xq(row_bytes * n);
                for (int64_t c = 0; c < n; ++c) {
                    ggml_internal_get_type_traits(traits.vec_dot_type).from_float(xv.data() + c * k, xq.data() + c * row_bytes, k);
                }
                for (int nth : cpu_test::thread_counts()) {
                    ASSERT_EQ(cpu_test::compute(y, nth), GGML_STATUS_SUCCESS);
                    for (int64_t c = 0; c < n; ++c) {
                        for (int64_t r = 0; r < m; ++r) {
                            float want = 0.0f;
                            traits.vec_dot((int) k, &want, 0, (const char *) w->data + r * w->nb[1], 0,
                                           xq.data() + c * row_bytes, 0, 1);
                            const float got = ((const float *) y->data)[c * m + r];
                            ASSERT_EQ(std::memcmp(&got, &want, sizeof(float)), 0)
                                << ggml_type_name(type) << " n " << n << " m " << m << " nth " << nth << " row " << r
                                << " column " << c;
                        }
                    }
                }
            }
        }
    }
}

// Activations that are rows of a permuted tensor (rows contiguous, slices not).
ggml_tensor * permuted_activations(Context & ctx, int64_t k, int64_t n, int64_t slices, const std::vector<float> & xv) {
    ggml_tensor * base = ctx.f32({k, slices, n}, xv);
    return ggml_permute(ctx.get(), base, 0, 2, 1, 3); // (k, n, slices)
}

double max_error(const ggml_tensor * y, const ggml_tensor * w, const ggml_tensor * x) {
    double worst = 0;
    for (int64_t i2 = 0; i2 < y->ne[2]; ++i2) {
        for (int64_t i1 = 0; i1 < y->ne[1]; ++i1) {
            const float * xr = (const float *) ((const char *) x->data + i1 * x->nb[1] + i2 * x->nb[2]);
            for (int64_t i0 = 0; i0 < y->ne[0]; ++i0) {
                const std::vector<float> wr = row_as_f32(w, i0);
                double exact = 0, magnitude = 0;
                for (int64_t e = 0; e < w->ne[0]; ++e) {
                    exact += (double) wr[e] * xr[e];
                    magnitude += std::fabs((double) wr[e] * xr[e]);
                }
                const float out = *(const float *) ((const char *) y->data + i0 * 4 + i1 * y->nb[1] + i2 * y->nb[2]);
                worst = std::max(worst, rel_diff(out, exact, magnitude));
            }
        }
    }
    return worst;
}

// A decoding step's attention products: F16 rows broadcast over dimension 2 against one column per
// slice, as the keys times the queries (permuted activations, converted to F16) and the values
// times the soft-max rows (contiguous F32 activations, the tiled path). Each result must have the
// bits of its slice computed alone: the F16 row dot of the converted column, or the tiled
// kernel's reference on the one-column slice. Row counts around the task chunks, row lengths with
// and without leftovers of the 32-wide steps, several groups (fewer and more than the threads:
// the tiled path deals the threads out over the groups), thread counts.
TEST(MulMatBroadcastColumns, EveryResultHasTheBitsOfItsSliceAlone) {
    for (int64_t k : {128, 40, 8}) {
        for (int64_t m : {1, 7, 64, 65, 130}) {
            for (auto [r2, groups] : {std::pair<int64_t, int64_t>{2, 2}, {3, 5}, {8, 2}, {8, 5}}) {
                const int64_t slices = groups * r2;
                Context ctx;
                ggml_tensor * w = typed_tensor(ctx, GGML_TYPE_F16, {k, m, groups}, random_values(k * m * groups, 31));
                const std::vector<float> xv = random_values(k * slices, 32);
                ggml_tensor * y_converted = ggml_mul_mat(ctx.get(), w, permuted_activations(ctx, k, 1, slices, xv));
                ggml_tensor * y_tiled     = ggml_mul_mat(ctx.get(), w, ctx.f32({k, 1, slices}, xv));
                for (int nth : cpu_test::thread_counts()) {
                    // Results left from the count before would hide a slice no thread computed.
                    std::memset(y_converted->data, 0xFF, ggml_nbytes(y_converted));
                    std::memset(y_tiled->data, 0xFF, ggml_nbytes(y_tiled));
                    ASSERT_EQ(cpu_test::compute(y_converted, nth), GGML_STATUS_SUCCESS);
                    ASSERT_EQ(cpu_test::compute(y_tiled, nth), GGML_STATUS_SUCCESS);
                    for (int64_t i12 = 0; i12 < slices; ++i12) {
                        const ggml_fp16_t * rows = (const ggml_fp16_t *) ((const char *) w->data + i12 / r2 * w->nb[2]);
                        std::vector<ggml_fp16_t> x16(k);
                        ggml_fp32_to_fp16_row(xv.data() + i12 * k, x16.data(), k);
                        std::vector<float> tiled(m);
                        ASSERT_TRUE(qlfn::sgemm::sgemm_ref(m, 1, k, rows, k, xv.data() + i12 * k, k, tiled.data(), m,
                                                           GGML_TYPE_F16, GGML_TYPE_F32, GGML_TYPE_F32));
                        for (int64_t r = 0; r < m; ++r) {
                            float want = 0.0f;
                            ggml_vec_dot_f16((int) k, &want, 0, rows + r * k, 0, x16.data(), 0, 1);
                            const float got = ((const float *) y_converted->data)[i12 * m + r];
                            ASSERT_EQ(std::memcmp(&got, &want, sizeof(float)), 0)
                                << "converted k " << k << " m " << m << " r2 " << r2 << " nth " << nth << " slice " << i12 << " row " << r;
                            const float got_tiled = ((const float *) y_tiled->data)[i12 * m + r];
                            ASSERT_EQ(std::memcmp(&got_tiled, &tiled[r], sizeof(float)), 0)
                                << "tiled k " << k << " m " << m << " r2 " << r2 << " nth " << nth << " slice " << i12 << " row " << r;
                        }
                    }
                }
            }
        }
    }
}

// The keys times the queries over long caches: the tasks take the rows in chunks of a share of the
// rows per thread (whole eight-row blocks, the last chunk ragged), so every thread count must give
// each result the bits of the F16 row dot of its own column, with cache lengths that are and are
// not multiples of the blocks and odd numbers of key heads and of query heads per key head.
TEST(MulMatBroadcastColumns, LongCachesGiveTheRowDotAtEveryThreadCount) {
    struct Shape {
        int64_t k, m, r2, groups;
    };
    for (const Shape sh : {Shape{64, 4096, 8, 4}, Shape{64, 4099, 3, 5}, Shape{128, 2053, 8, 1},
                           Shape{40, 1537, 7, 3}}) {
        const int64_t slices = sh.groups * sh.r2;
        Context ctx(256u << 20);
        ggml_tensor * w =
            typed_tensor(ctx, GGML_TYPE_F16, {sh.k, sh.m, sh.groups}, random_values(sh.k * sh.m * sh.groups, 35));
        const std::vector<float> xv = random_values(sh.k * slices, 36);
        ggml_tensor * y = ggml_mul_mat(ctx.get(), w, permuted_activations(ctx, sh.k, 1, slices, xv));
        std::vector<float> want(sh.m * slices);
        for (int64_t i12 = 0; i12 < slices; ++i12) {
            const ggml_fp16_t * rows = (const ggml_fp16_t *) ((const char *) w->data + i12 / sh.r2 * w->nb[2]);
            std::vector<ggml_fp16_t> x16(sh.k);
            ggml_fp32_to_fp16_row(xv.data() + i12 * sh.k, x16.data(), sh.k);
            for (int64_t r = 0; r < sh.m; ++r) {
                ggml_vec_dot_f16((int) sh.k, &want[i12 * sh.m + r], 0, rows + r * sh.k, 0, x16.data(), 0, 1);
            }
        }
        for (int nth : {1, 2, 3, 5, 8, 13, 15, 16}) {
            std::memset(y->data, 0xFF, ggml_nbytes(y));
            ASSERT_EQ(cpu_test::compute(y, nth), GGML_STATUS_SUCCESS);
            ASSERT_EQ(std::memcmp(y->data, want.data(), want.size() * sizeof(float)), 0)
                << "k " << sh.k << " m " << sh.m << " r2 " << sh.r2 << " groups " << sh.groups << " nth " << nth;
        }
    }
}

// The keys times the queries of two sequences side by side (dimension 3): each task rounds and
// widens the query columns of one i13 from the permuted F32 activations, so every result must still
// be the F16 row dot of its own column against its own slice's rows, whichever task took the rows.
// The same through the tiled path (contiguous activations): each group of each sequence is one
// call, and the threads dealt out over the calls must cover every one.
TEST(MulMatBroadcastColumns, EachSequenceReadsItsOwnQueryColumns) {
    const int64_t k = 40, m = 1100, r2 = 4, groups = 2, slices = groups * r2, seqs = 2; // m: several tasks
    Context ctx;
    ggml_tensor * w = typed_tensor(ctx, GGML_TYPE_F16, {k, m, groups, seqs}, random_values(k * m * groups * seqs, 33));
    const std::vector<float> xv = random_values(k * slices * seqs, 34);
    ggml_tensor * x = ggml_permute(ctx.get(), ctx.f32({k, slices, 1, seqs}, xv), 0, 2, 1, 3); // (k, 1, slices, seqs)
    ggml_tensor * y = ggml_mul_mat(ctx.get(), w, x);
    ggml_tensor * y_tiled = ggml_mul_mat(ctx.get(), w, ctx.f32({k, 1, slices, seqs}, xv)); // the same columns, contiguous
    for (int nth : cpu_test::thread_counts()) {
        std::memset(y->data, 0xFF, ggml_nbytes(y));
        std::memset(y_tiled->data, 0xFF, ggml_nbytes(y_tiled));
        ASSERT_EQ(cpu_test::compute(y, nth), GGML_STATUS_SUCCESS);
        ASSERT_EQ(cpu_test::compute(y_tiled, nth), GGML_STATUS_SUCCESS);
        for (int64_t i13 = 0; i13 < seqs; ++i13) {
            for (int64_t i12 = 0; i12 < slices; ++i12) {
                const ggml_fp16_t * rows = (const ggml_fp16_t *) ((const char *) w->data + i12 / r2 * w->nb[2] + i13 * w->nb[3]);
                std::vector<ggml_fp16_t> x16(k);
                ggml_fp32_to_fp16_row(xv.data() + (i13 * slices + i12) * k, x16.data(), k);
                std::vector<float> tiled(m);
                ASSERT_TRUE(qlfn::sgemm::sgemm_ref(m, 1, k, rows, k, xv.data() + (i13 * slices + i12) * k, k, tiled.data(),
                                                   m, GGML_TYPE_F16, GGML_TYPE_F32, GGML_TYPE_F32));
                for (int64_t r = 0; r < m; ++r) {
                    float want = 0.0f;
                    ggml_vec_dot_f16((int) k, &want, 0, rows + r * k, 0, x16.data(), 0, 1);
                    const float got = ((const float *) ((const char *) y->data + i12 * y->nb[2] + i13 * y->nb[3]))[r];
                    ASSERT_EQ(std::memcmp(&got, &want, sizeof(float)), 0)
                        << "nth " << nth << " sequence " << i13 << " slice " << i12 << " row " << r;
                    const float got_tiled = ((const float *) ((const char *) y_tiled->data + i12 * y_tiled->nb[2] +
                                                              i13 * y_tiled->nb[3]))[r];
                    ASSERT_EQ(std::memcmp(&got_tiled, &tiled[r], sizeof(float)), 0)
                        << "tiled nth " << nth << " sequence " << i13 << " slice " << i12 << " row " << r;
                }
            }
        }
    }
}

// The values times the soft-max rows as a decoding step views them (a cache row per channel, the
// cells along it, n_ctx apart) with a thread count that is not a multiple of the key heads: every
// thread takes an even share of all the heads' rows, a share crossing from one head into the next.
// Each result must have the bits of its slice alone through the reference; the results start as
// NaN bits, so a part no thread computed shows. Enough cells that the product takes every thread.
struct ValuesCase {
    const char * what;
    int64_t      head_size, kv_heads, r2, n_kv;
    int          nth;
};

TEST_ROW_NAME(ValuesCase, what)

class MulMatValues : public ::testing::TestWithParam<ValuesCase> {};

TEST_P(MulMatValues, EveryHeadRowHasTheBitsOfItsSliceAlone) {
    const ValuesCase & c = GetParam();
    const int64_t n_ctx = c.n_kv + 24, slices = c.kv_heads * c.r2;
    Context ctx(128u << 20);
    ggml_tensor * cache = typed_tensor(ctx, GGML_TYPE_F16, {n_ctx, c.head_size * c.kv_heads},
                                       random_values(n_ctx * c.head_size * c.kv_heads, 37));
    ggml_tensor * v = ggml_view_3d(ctx.get(), cache, c.n_kv, c.head_size, c.kv_heads, cache->nb[1],
                                   cache->nb[1] * c.head_size, 0);
    const std::vector<float> xv = random_values(c.n_kv * slices, 38);
    ggml_tensor * y = ggml_mul_mat(ctx.get(), v, ctx.f32({c.n_kv, 1, slices}, xv));
    std::memset(y->data, 0xFF, ggml_nbytes(y));
    ASSERT_EQ(cpu_test::compute(y, c.nth), GGML_STATUS_SUCCESS);
    std::vector<float> want(c.head_size);
    for (int64_t i12 = 0; i12 < slices; ++i12) {
        const ggml_fp16_t * rows = (const ggml_fp16_t *) ((const char *) v->data + i12 / c.r2 * v->nb[2]);
        ASSERT_TRUE(qlfn::sgemm::sgemm_ref(c.head_size, 1, c.n_kv, rows, n_ctx, xv.data() + i12 * c.n_kv, c.n_kv,
                                           want.data(), c.head_size, GGML_TYPE_F16, GGML_TYPE_F32, GGML_TYPE_F32));
        const float * got = (const float *) ((const char *) y->data + i12 * y->nb[2]);
        for (int64_t r = 0; r < c.head_size; ++r) {
            ASSERT_EQ(std::memcmp(&got[r], &want[r], sizeof(float)), 0) << "slice " << i12 << " row " << r;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(DecodingShapes, MulMatValues, ::testing::Values(
    ValuesCase{"head_64_four_kv_heads_13_threads", 64, 4, 8, 1000, 13},
    ValuesCase{"head_64_four_kv_heads_15_threads", 64, 4, 8, 1000, 15},
    ValuesCase{"head_128_eight_kv_heads_13_threads", 128, 8, 4, 520, 13},
    ValuesCase{"head_128_eight_kv_heads_15_threads", 128, 8, 4, 520, 15},
    ValuesCase{"odd_head_size_three_kv_heads_13_threads", 41, 3, 5, 1400, 13},
    ValuesCase{"head_64_four_kv_heads_14_threads", 64, 4, 8, 1000, 14},
    ValuesCase{"head_64_four_kv_heads_8_threads", 64, 4, 8, 1000, 8},
    ValuesCase{"more_threads_than_row_units", 3, 2, 4, 14000, 5}),
    test_names::param_name);

// The shares of a grouped product's rows: over all threads every row of every call exactly once,
// no part crossing a call's end, and each thread's rows within one unit of an even share.
TEST(MulMatGroupedRows, ThreadSharesCoverEveryRowOnce) {
    struct Shape {
        int64_t n_calls, m;
        int     nth;
    };
    for (const Shape sh : {Shape{4, 64, 13}, Shape{4, 64, 15}, Shape{8, 128, 13}, Shape{8, 128, 15}, Shape{3, 41, 13},
                           Shape{2, 7, 5}, Shape{5, 1, 3}}) {
        std::vector<int> seen(sh.n_calls * sh.m, 0);
        int64_t most = 0, least = sh.n_calls * sh.m;
        for (int ith = 0; ith < sh.nth; ++ith) {
            const qlfn::matmul::grouped_rows share(sh.n_calls, sh.m, ith, sh.nth);
            int64_t rows = 0;
            for (int64_t u = share.first; u < share.last;) {
                const auto part = share.from(u, sh.m);
                ASSERT_GT(part.next, u);
                ASSERT_LE(part.r1, sh.m);
                for (int64_t r = part.r0; r < part.r1; ++r) {
                    ++seen[part.call * sh.m + r];
                }
                rows += part.r1 - part.r0;
                u = part.next;
            }
            most  = std::max(most, rows);
            least = std::min(least, rows);
        }
        for (int64_t i = 0; i < sh.n_calls * sh.m; ++i) {
            ASSERT_EQ(seen[i], 1) << "calls " << sh.n_calls << " m " << sh.m << " nth " << sh.nth << " call "
                                  << i / sh.m << " row " << i % sh.m;
        }
        // A call's short last unit may fall in either of two shares.
        EXPECT_LE(most - least, 2 * qlfn::matmul::kGroupedRowUnit)
            << "calls " << sh.n_calls << " m " << sh.m << " nth " << sh.nth;
    }
}

// Later products of the same activation share the first one's phase (a layer's gate and up
// projections with the activation between them). Every result must keep the bits of its product
// computed alone, at every thread count. A later product whose memory the graph allocator gave to
// a result that dies before the product (here placed by hand: the activation's result, or the
// first product's, which the activation reads; a layer's key projection takes its query's) must
// reach that memory only at its turn: written there in the first product's phase, it would
// change what the activation and the scaling read.
TEST(MulMatGrouped, LaterProductsOfOneActivationKeepTheirBitsAndTheirTurn) {
    enum reuse { none, of_activation, of_first_product };
    for (const reuse is_reused : {none, of_activation, of_first_product}) {
        for (int64_t n : {1, 3}) {
            Context ctx;
            const int64_t k = 512, m1 = 520, m2 = 300, m3 = 260;
            ggml_tensor * w1 = typed_tensor(ctx, GGML_TYPE_Q4_0, {k, m1}, random_values(k * m1, 31));
            ggml_tensor * w2 = typed_tensor(ctx, GGML_TYPE_Q8_0, {k, m2}, random_values(k * m2, 32));
            ggml_tensor * w3 = typed_tensor(ctx, GGML_TYPE_Q4_K, {k, m3}, random_values(k * m3, 33)); // another partner type
            ggml_tensor * x  = ctx.f32({k, n}, random_values(k * n, 34));
            ggml_tensor * y1 = ggml_mul_mat(ctx.get(), w1, x);
            ggml_tensor * u  = ggml_silu(ctx.get(), y1);
            ggml_tensor * s  = ggml_scale(ctx.get(), u, 2.0f);
            ggml_tensor * y2 = ggml_mul_mat(ctx.get(), w2, x);
            ggml_tensor * y3 = ggml_mul_mat(ctx.get(), w3, x);
            if (is_reused == of_activation) {
                y2->data = u->data;
            } else if (is_reused == of_first_product) {
                y2->data = y1->data;
            }
            ggml_cgraph * g = ggml_new_graph(ctx.get());
            for (ggml_tensor * t : {s, y2, y3}) {
                ggml_build_forward_expand(g, t);
            }
            ASSERT_EQ(g->nodes[3], y2);

            // Each product alone, and the scaled activation of the first alone.
            std::vector<std::vector<float>> want;
            for (ggml_tensor * w : {w1, w2, w3}) {
                ggml_tensor * alone = ggml_mul_mat(ctx.get(), w, x);
                ASSERT_EQ(cpu_test::compute(alone, 1), GGML_STATUS_SUCCESS);
                want.push_back(cpu_test::values(alone));
            }
            ggml_tensor * s_alone = ggml_scale(ctx.get(), ggml_silu(ctx.get(), ctx.f32({m1, n}, want[0])), 2.0f);
            ASSERT_EQ(cpu_test::compute(s_alone, 1), GGML_STATUS_SUCCESS);
            want.push_back(cpu_test::values(s_alone));

            for (int nth : cpu_test::thread_counts()) {
                ggml_cplan           plan = ggml_graph_plan(g, nth);
                std::vector<uint8_t> work(plan.work_size);
                plan.work_data = work.data();
                ASSERT_EQ(ggml_graph_compute(g, &plan), GGML_STATUS_SUCCESS);
                const ggml_tensor * got[] = {y1, y2, y3, s};
                for (size_t i = 0; i < std::size(got); ++i) {
                    if (got[i] == y1 && is_reused == of_first_product) {
                        continue; // its memory holds y2 now
                    }
                    const std::vector<float> v = cpu_test::values(got[i]);
                    ASSERT_EQ(v.size(), want[i].size());
                    EXPECT_EQ(std::memcmp(v.data(), want[i].data(), v.size() * sizeof(float)), 0)
                        << "result " << i << " n " << n << " nth " << nth << " reuse " << is_reused;
                }
            }
        }
    }
}

// A prompt's keys times its queries: F16 rows broadcast over dimension 2 against many columns per
// slice of permuted activations (F32, rounded to F16 first, or F16 as given). The columns go a few
// at a time against a chunk's rows, so every result must still be the F16 row dot of its own
// column against its own slice's rows: column counts below, at and past a pass and ragged at the
// slice's end, row counts around the eight-row blocks, row lengths with leftovers of the 32-wide
// steps and one too long to widen (the plain row dots), thread counts.
TEST(MulMatPromptAttention, EveryColumnGetsTheRowDotOfItsOwnSlice) {
    struct Shape {
        int64_t k, m, n, r2, groups;
        bool    is_f16_activation;
    };
    for (const Shape sh : {Shape{32, 64, 38, 3, 2, false}, Shape{32, 65, 9, 1, 3, false}, Shape{40, 7, 17, 2, 2, false},
                           Shape{128, 130, 8, 4, 1, false}, Shape{72, 24, 5, 3, 1, true}, Shape{9000, 9, 3, 2, 1, false}}) {
        const int64_t slices = sh.groups * sh.r2;
        Context ctx(64u << 20);
        ggml_tensor * w = typed_tensor(ctx, GGML_TYPE_F16, {sh.k, sh.m, sh.groups}, random_values(sh.k * sh.m * sh.groups, 37));
        const std::vector<float> xv = random_values(sh.k * sh.n * slices, 38);
        ggml_tensor * x = permuted_activations(ctx, sh.k, sh.n, slices, xv);
        if (sh.is_f16_activation) {
            ggml_tensor * base = typed_tensor(ctx, GGML_TYPE_F16, {sh.k, slices, sh.n}, xv);
            x = ggml_permute(ctx.get(), base, 0, 2, 1, 3);
        }
        ASSERT_FALSE(ggml_is_contiguous(x));
        ggml_tensor * y = ggml_mul_mat(ctx.get(), w, x);
        // Activations as permuted_activations lays them out: column c of slice i12 at (c * slices + i12) * k.
        std::vector<float> want(sh.m * sh.n * slices);
        std::vector<ggml_fp16_t> x16(sh.k);
        for (int64_t i12 = 0; i12 < slices; ++i12) {
            const ggml_fp16_t * rows = (const ggml_fp16_t *) ((const char *) w->data + i12 / sh.r2 * w->nb[2]);
            for (int64_t c = 0; c < sh.n; ++c) {
                ggml_fp32_to_fp16_row(xv.data() + (c * slices + i12) * sh.k, x16.data(), sh.k);
                for (int64_t r = 0; r < sh.m; ++r) {
                    ggml_vec_dot_f16((int) sh.k, &want[(i12 * sh.n + c) * sh.m + r], 0, rows + r * sh.k, 0, x16.data(), 0, 1);
                }
            }
        }
        for (int nth : {1, 2, 3, 5, 8}) {
            std::memset(y->data, 0xFF, ggml_nbytes(y));
            ASSERT_EQ(cpu_test::compute(y, nth), GGML_STATUS_SUCCESS);
            ASSERT_EQ(std::memcmp(y->data, want.data(), want.size() * sizeof(float)), 0)
                << "k " << sh.k << " m " << sh.m << " n " << sh.n << " r2 " << sh.r2 << " groups " << sh.groups
                << (sh.is_f16_activation ? " F16" : " F32") << " activations, nth " << nth;
        }
    }
}

TEST(MulMatStrided, F32WeightsReadPermutedActivationsByStride) {
    Context ctx;
    const int64_t k = 24, m = 10, n = 7, slices = 3;
    ggml_tensor * w = typed_tensor(ctx, GGML_TYPE_F32, {k, m}, random_values(k * m, 1));
    ggml_tensor * x = permuted_activations(ctx, k, n, slices, random_values(k * n * slices, 2));
    ASSERT_FALSE(ggml_is_contiguous(x));
    ggml_tensor * y = ggml_mul_mat(ctx.get(), w, x);
    ASSERT_EQ(cpu_test::compute(y, 3), GGML_STATUS_SUCCESS);
    EXPECT_LE(max_error(y, w, x), 1e-5);
}

// F16 weights with strided F32 activations: by default the activations are rounded to F16 for the
// row-by-row path; a GGML_PREC_F32 request keeps them in F32 through the tiled kernel.
TEST(MulMatStrided, PrecisionRequestKeepsF32Activations) {
    Context ctx;
    const int64_t k = 256, m = 12, n = 5, slices = 2;
    ggml_tensor * w = typed_tensor(ctx, GGML_TYPE_F16, {k, m}, random_values(k * m, 3));
    ggml_tensor * x = permuted_activations(ctx, k, n, slices, random_values(k * n * slices, 4));
    ggml_tensor * rounded = ggml_mul_mat(ctx.get(), w, x);
    ggml_tensor * precise = ggml_mul_mat(ctx.get(), w, x);
    ggml_mul_mat_set_prec(precise, GGML_PREC_F32);
    ASSERT_EQ(cpu_test::compute(rounded, 4), GGML_STATUS_SUCCESS);
    ASSERT_EQ(cpu_test::compute(precise, 4), GGML_STATUS_SUCCESS);
    EXPECT_LE(max_error(precise, w, x), 1e-5);
    EXPECT_GT(max_error(rounded, w, x), 1e-5) << "the fixture should make F16 rounding visible";
}

using MulMatDeathTest = ::testing::Test;

TEST(MulMatDeathTest, ActivationsOfAnotherTypeAreRefused) {
    Context ctx;
    ggml_tensor * w = typed_tensor(ctx, GGML_TYPE_Q8_0, {32, 4}, random_values(128, 5));
    ggml_tensor * x = ctx.tensor(GGML_TYPE_F16, {32, 2});
    std::memset(x->data, 0, ggml_nbytes(x));
    ggml_tensor * y = ggml_mul_mat(ctx.get(), w, x);
    EXPECT_DEATH(cpu_test::compute(y, 2), "src1->type == GGML_TYPE_F32");
}

TEST(MulMatDeathTest, WeightsWithoutDotProductAreRefused) {
    Context ctx;
    ggml_tensor * w = ctx.tensor(GGML_TYPE_Q8_1, {32, 4});
    std::memset(w->data, 0, ggml_nbytes(w));
    ggml_tensor * x = ctx.f32({32, 2}, random_values(64, 6));
    ggml_tensor * y = ggml_mul_mat(ctx.get(), w, x);
    EXPECT_DEATH(cpu_test::compute(y, 2), "src0 type has no dot product");
}

} // namespace
