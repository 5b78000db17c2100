// The v2 matrix product on the CPU: F32, F16 and every quantised weight type in both layouts against a
// double-precision product of what the kernel multiplies (the dequantised weights and the converted
// activations), over several planes and thread counts; its strides, refusals and empty cases.
#include "../v2-test.h"

#include "kernels/v2-kernels.h"
#include "quants/v2-quants.h"
#include "test-names.h"

#include <cmath>

namespace {

using v2_test::host_tensor;

// Random floats go into a weight tensor through weight_values, which also returns what the stored
// bytes decode to, while activation_values repeats the conversion the kernel applies to src1. Each
// kernel run goes through run_phases with a work buffer sized for that conversion, and its output
// is compared with a plain loop in double precision. MulMat covers each weight type on packed
// operands; MulMatLayout covers strides, empty input, refusals and the layout switch. That switch
// is process-wide state: it must be set before weights are encoded, stay unchanged until the
// kernel has run, and be off again when a test ends.
struct mul_mat_case {
    const char * name;
    ggml_v2_type type;
    bool         is_newer;
};
TEST_ROW_NAME(mul_mat_case, name)

const mul_mat_case k_products[] = {
    {"f32", GGML_V2_TYPE_F32, false},           {"f16", GGML_V2_TYPE_F16, false},
    {"q4_0_newer", GGML_V2_TYPE_Q4_0, true},    {"q4_1_newer", GGML_V2_TYPE_Q4_1, true},
    {"q5_0_newer", GGML_V2_TYPE_Q5_0, true},    {"q5_1_newer", GGML_V2_TYPE_Q5_1, true},
    {"q8_0_newer", GGML_V2_TYPE_Q8_0, true},    {"q4_0_legacy", GGML_V2_TYPE_Q4_0, false},
    {"q4_1_legacy", GGML_V2_TYPE_Q4_1, false},  {"q4_2_legacy", GGML_V2_TYPE_Q4_2, false},
    {"q4_3_legacy", GGML_V2_TYPE_Q4_3, false},  {"q5_0_legacy", GGML_V2_TYPE_Q5_0, false},
    {"q5_1_legacy", GGML_V2_TYPE_Q5_1, false},  {"q8_0_legacy", GGML_V2_TYPE_Q8_0, false},
};

// Bytes in front of the 32 codes of an activation block (d, and the sums).
int activation_header(ggml_v2_type t) { return t == GGML_V2_TYPE_Q8_0 ? 4 : t == GGML_V2_TYPE_Q8_1 ? 8 : 12; }

class MulMat : public testing::TestWithParam<mul_mat_case> {
protected:
    // The layout is chosen before the test body runs, because both the encoding in weight_values
    // and the kernel look up their row functions under the switch in force.
    void SetUp() override {
        v2_test::ensure_half_table();
        SetQuantsUnshuffled(GetParam().is_newer);
    }
    // Turning the switch off again keeps a newer-layout case from changing how a later test reads
    // its blocks.
    void TearDown() override { SetQuantsUnshuffled(false); }

    // The product of K-value rows: ne01 weight rows, ne11 activation rows, two planes.
    static constexpr int K = 96, ne01 = 5, ne11 = 3, planes = 2;

    // Weights as the kernel reads them, expanded to floats; the activation rows likewise.
    std::vector<float> weight_values(const std::vector<float> & w, host_tensor & src0) {
        // Fills src0 as a side effect, so it has to run before the product. Rows are numbered
        // through both planes, which relies on the planes lying back to back: row 7 of the 10 is
        // row 2 of plane 1.
        const mul_mat_case & c = GetParam();
        const int rows = ne01 * planes;
        std::vector<float> out(size_t(rows) * K);
        for (int r = 0; r < rows; ++r) {
            uint8_t * row = src0.bytes.data() + size_t(r) * src0->nb[1];
            if (c.type == GGML_V2_TYPE_F32) {
                std::memcpy(row, &w[size_t(r) * K], K * sizeof(float));
            } else if (c.type == GGML_V2_TYPE_F16) {
                for (int k = 0; k < K; ++k) {
                    reinterpret_cast<ggml_v2_fp16_t *>(row)[k] = ggml_v2_to_fp16(w[size_t(r) * K + k]);
                }
            } else {
                // Each row is encoded on its own. K = 96 gives three whole blocks of 32, so no
                // block spans two rows.
                ggml_v2_get_quantize_fns(c.type).quantize_row_q_reference(&w[size_t(r) * K], row, K);
            }
            for (int k = 0; k < K; ++k) {
                // F16 weights are read back from the stored half, so the rounding of the narrowing
                // is part of the expected value. Block types get a placeholder zero here, which
                // the dequantised row replaces below.
                out[size_t(r) * K + k] = c.type == GGML_V2_TYPE_F32 ? w[size_t(r) * K + k]
                                       : c.type == GGML_V2_TYPE_F16 ? v2_test::half(reinterpret_cast<ggml_v2_fp16_t *>(row)[k])
                                                                    : 0.0f;
            }
            if (is_block_type(c.type)) {
                ggml_v2_get_quantize_fns(c.type).dequantize_row_q(row, &out[size_t(r) * K], K);
            }
        }
        return out;
    }

    // Returns the activations as the kernel sees them after its own conversion: unchanged for F32,
    // rounded to half for F16, and quantised to the weight type's vec_dot_type otherwise.
    // Comparing with the raw floats instead would charge that rounding to the product.
    std::vector<float> activation_values(const std::vector<float> & a) {
        const mul_mat_case & c = GetParam();
        if (c.type == GGML_V2_TYPE_F32) {
            return a;
        }
        std::vector<float> out(a.size());
        if (c.type == GGML_V2_TYPE_F16) {
            for (size_t i = 0; i < a.size(); ++i) {
                out[i] = v2_test::half(ggml_v2_to_fp16(a[i]));
            }
            return out;
        }
        const ggml_v2_quantize_fns fns = ggml_v2_get_quantize_fns(c.type);
        const int bytes = int(GGML_V2_TYPE_SIZE[fns.vec_dot_type]);
        // Holds the blocks of one row and is overwritten for each row, so a row has to be decoded
        // before the next is quantised.
        std::vector<uint8_t> blocks(size_t(K / 32) * bytes);
        for (size_t r = 0; r < a.size() / K; ++r) {
            fns.quantize_row_q_dot(&a[r * K], blocks.data(), K);
            for (int k = 0; k < K; ++k) {
                const uint8_t * b = blocks.data() + size_t(k / 32) * bytes;
                float d;
                std::memcpy(&d, b, sizeof(d));
                // Value k is code k % 32 of block k / 32, so k = 70 reads code 6 of block 2, past
                // that block's header. The bytes are unsigned, so without the int8_t cast a code
                // of -1 would count as 255. The sums in the header play no part in a value.
                out[r * K + k] = float(int8_t(b[activation_header(fns.vec_dot_type) + k % 32])) * d;
            }
        }
        return out;
    }

    static bool is_block_type(ggml_v2_type t) { return t != GGML_V2_TYPE_F32 && t != GGML_V2_TYPE_F16; }

    // Size of the converted copy of src1 that the kernel keeps in the work buffer. For the 96 * 3
    // * 2 = 576 activations here that is nothing for F32, 1152 bytes for F16 and 18 blocks for a
    // quantised type. Multiplying before dividing keeps the result exact for whole blocks.
    static size_t work_bytes(ggml_v2_type type, int64_t src1_elements) {
        if (type == GGML_V2_TYPE_F32) {
            return 0;
        }
        if (type == GGML_V2_TYPE_F16) {
            return sizeof(ggml_v2_fp16_t) * size_t(src1_elements);
        }
        const ggml_v2_type vdt = ggml_v2_get_quantize_fns(type).vec_dot_type;
        return GGML_V2_TYPE_SIZE[vdt] * size_t(src1_elements) / size_t(GGML_V2_BLCK_SIZE[vdt]);
    }
};

TEST_P(MulMat, EqualsTheDoubleProductOfWhatItMultipliesOnAnyThreadCount) {
    const mul_mat_case & c = GetParam();
    host_tensor src0(c.type, {K, ne01, planes});
    host_tensor src1(GGML_V2_TYPE_F32, {K, ne11, planes});
    const std::vector<float> w = v2_test::random_row(K * ne01 * planes, 1, 0.5f);
    const std::vector<float> a = v2_test::random_row(K * ne11 * planes, 2, 1.5f);
    std::memcpy(src1.f32(), a.data(), a.size() * sizeof(float));
    // Also writes the encoded weights into src0, so the kernel would multiply an unfilled tensor
    // if this call were moved below the loop.
    const std::vector<float> wv = weight_values(w, src0);
    const std::vector<float> av = activation_values(a);

    std::vector<float> first;
    // The 10 weight rows divide evenly by neither 3 nor 8, so the threads cannot all get equal
    // shares.
    for (int nth : {1, 3, 8}) {
        // A new destination for each thread count keeps a row that some run failed to write from
        // passing on the values of the run before.
        host_tensor dst(GGML_V2_TYPE_F32, {ne01, ne11, planes});
        v2_test::run_phases(nth, work_bytes(c.type, int64_t(K) * ne11 * planes), [&](ggml_v2_compute_params * p) {
            ggml_v2_compute_forward_mul_mat(p, src0.get(), src1.get(), dst.get());
        });
        const std::vector<float> got(dst.f32(), dst.f32() + ne01 * ne11 * planes);
        for (int p = 0; p < planes; ++p) {
            for (int i11 = 0; i11 < ne11; ++i11) {
                for (int i01 = 0; i01 < ne01; ++i01) {
                    double expected = 0.0, magnitude = 0.0;
                    for (int k = 0; k < K; ++k) {
                        const double prod = double(wv[size_t(p * ne01 + i01) * K + k]) * av[size_t(p * ne11 + i11) * K + k];
                        expected += prod;
                        magnitude += std::fabs(prod);
                    }
                    // The bound scales with the sum of the absolute products, not with the result:
                    // positive and negative terms cancel, and a result near zero would leave no
                    // room for ordinary float rounding. The last of the 30 outputs, plane 1,
                    // column 2, row 4, sits at (1 * 3 + 2) * 5 + 4 = 29.
                    EXPECT_NEAR(got[size_t(p * ne11 + i11) * ne01 + i01], expected, 1e-5 * magnitude)
                        << c.name << " plane " << p << " row " << i01 << " column " << i11 << " threads " << nth;
                }
            }
        }
        if (first.empty()) {
            first = got;
        } else {
            // Exact equality with the single-thread run: the split may change which thread
            // computes a value, but not the order in which its terms are added.
            EXPECT_EQ(got, first) << "threads " << nth;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Weights, MulMat, testing::ValuesIn(k_products), test_names::param_name);

class MulMatLayout : public testing::Test {
protected:
    void SetUp() override { v2_test::ensure_half_table(); }
    // SetUp leaves the switch alone, so these tests start in the legacy layout and depend on
    // whichever test turned it on to turn it off.
    void TearDown() override { SetQuantsUnshuffled(false); }
};

// A transposed src1 (each row of the product strided through memory) is gathered by the F16 kernel.
TEST_F(MulMatLayout, F16GathersAStridedActivation) {
    const int K = 40, rows = 3, cols = 4;
    host_tensor src0(GGML_V2_TYPE_F16, {K, rows});
    host_tensor stored(GGML_V2_TYPE_F32, {cols, K}); // element (k, j) of the product's src1 at [k][j]
    const std::vector<float> w = v2_test::random_row(K * rows, 3);
    const std::vector<float> a = v2_test::random_row(K * cols, 4);
    for (int i = 0; i < K * rows; ++i) {
        src0.f16()[i] = ggml_v2_to_fp16(w[i]);
    }
    std::memcpy(stored.f32(), a.data(), a.size() * sizeof(float));
    ggml_v2_tensor src1 = stored.t; // the transposed view: ne (K, cols), nb (4 cols, 4)
    src1.ne[0] = K;
    src1.ne[1] = cols;
    // The view shares the buffer of stored and changes shape and strides alone. Element (k, j) is
    // at byte 16k + 4j: (2, 3) is at byte 44, which is float 11, the same as stored[2][3].
    src1.nb[0] = sizeof(float) * cols;
    src1.nb[1] = sizeof(float);
    host_tensor dst(GGML_V2_TYPE_F32, {rows, cols});
    v2_test::run_phases(2, sizeof(ggml_v2_fp16_t) * K * cols, [&](ggml_v2_compute_params * p) {
        ggml_v2_compute_forward_mul_mat(p, src0.get(), &src1, dst.get());
    });
    for (int j = 0; j < cols; ++j) {
        for (int r = 0; r < rows; ++r) {
            double expected = 0.0;
            for (int k = 0; k < K; ++k) {
                // Both factors pass through half precision, as in the kernel. The activation is
                // taken from the original array at [k][j], so a kernel that ignored the strides
                // would pair the wrong values.
                expected += double(v2_test::half(src0.f16()[r * K + k])) * v2_test::half(ggml_v2_to_fp16(a[k * cols + j]));
            }
            EXPECT_NEAR(dst.f32()[j * rows + r], expected, 1e-4) << r << " " << j;
        }
    }
    // Relabelled in place to reach the quantised kernel's operand check; the bytes are still
    // halves. This comes after the comparison, which reads src0 as F16. The check fails because
    // src1 has nb[0] = 16 where a packed float row has 4.
    src0->type = GGML_V2_TYPE_Q8_0;
    src0->nb[0] = GGML_V2_TYPE_SIZE[GGML_V2_TYPE_Q8_0];
    ggml_v2_compute_params p = {GGML_V2_TASK_INIT, 0, 1, 0, nullptr};
    EXPECT_DEATH(ggml_v2_compute_forward_mul_mat(&p, src0.get(), &src1, dst.get()), "nb10 == sizeof\\(float\\)");
}

// F32 operands that are not packed rows, against a reference that reads them by their strides: a
// transposed src1 (which the constructor admits) and a src0 whose values lie two floats apart.
TEST_F(MulMatLayout, F32ReadsOperandsThatAreNotPackedByTheirStrides) {
    // 37 is odd, so a loop that takes values in groups of 4 or 8 is left with a remainder to
    // handle.
    const int K = 37, rows = 3, cols = 4;
    host_tensor w_store(GGML_V2_TYPE_F32, {2 * K, rows});  // src0 value (k, r) at [r][2k]
    host_tensor a_store(GGML_V2_TYPE_F32, {cols, K});      // transposed src1 value (k, j) at [k][j]
    host_tensor a_packed(GGML_V2_TYPE_F32, {K, cols});
    const std::vector<float> w = v2_test::random_row(2 * K * rows, 5);
    const std::vector<float> a = v2_test::random_row(K * cols, 6);
    std::memcpy(w_store.f32(), w.data(), w.size() * sizeof(float));
    std::memcpy(a_store.f32(), a.data(), a.size() * sizeof(float));
    for (int k = 0; k < K; ++k) {
        for (int j = 0; j < cols; ++j) {
            // A packed copy of the same values, used as the kernel's operand where src1 is not the
            // one under test and by the reference in every case.
            a_packed.f32()[j * K + k] = a[k * cols + j];
        }
    }
    ggml_v2_tensor w_spread = w_store.t; // ne (K, rows), nb (8, 8 K)
    // Just ne[0] and nb[0] change; the row stride remains that of the 74 stored floats, 296 bytes.
    // Value 3 of row 1 is at byte 296 + 24 = 320, float 80. The skipped floats hold random
    // numbers, so reading the row as packed gives a wrong sum.
    w_spread.ne[0] = K;
    w_spread.nb[0] = 2 * sizeof(float);
    host_tensor w_packed(GGML_V2_TYPE_F32, {K, rows});
    for (int r = 0; r < rows; ++r) {
        for (int k = 0; k < K; ++k) {
            w_packed.f32()[r * K + k] = w[r * 2 * K + 2 * k];
        }
    }
    ggml_v2_tensor a_transposed = a_store.t; // ne (K, cols), nb (4 cols, 4)
    a_transposed.ne[0] = K;
    a_transposed.ne[1] = cols;
    a_transposed.nb[0] = sizeof(float) * cols;
    a_transposed.nb[1] = sizeof(float);
    // One operand is strided at a time and then both, so a failure shows which side's stride
    // handling is at fault.
    const struct {
        const char *     name;
        ggml_v2_tensor * src0;
        ggml_v2_tensor * src1;
    } cases[] = {
        {"transposed_src1", w_packed.get(), &a_transposed},
        {"spread_src0", &w_spread, a_packed.get()},
        {"both", &w_spread, &a_transposed},
    };
    for (const auto & c : cases) {
        for (int nth : {1, 3}) {
            host_tensor dst(GGML_V2_TYPE_F32, {rows, cols});
            // F32 needs no converted copy of src1, hence a work size of 0.
            v2_test::run_phases(nth, 0, [&](ggml_v2_compute_params * p) { ggml_v2_compute_forward_mul_mat(p, c.src0, c.src1, dst.get()); });
            for (int j = 0; j < cols; ++j) {
                for (int r = 0; r < rows; ++r) {
                    double expected = 0.0;
                    for (int k = 0; k < K; ++k) {
                        expected += double(w_packed.f32()[r * K + k]) * a_packed.f32()[j * K + k];
                    }
                    EXPECT_NEAR(dst.f32()[j * rows + r], expected, 1e-5) << c.name << " " << nth << " " << r << " " << j;
                }
            }
        }
    }
}

// Without activation rows nothing is written (the F16 and quantised kernels would refuse the empty
// dst's strides first: its plane stride is 0).
TEST_F(MulMatLayout, NoActivationRowsWriteNothing) {
    host_tensor src0(GGML_V2_TYPE_F32, {64, 4});
    host_tensor src1(GGML_V2_TYPE_F32, {64, 0});
    host_tensor dst(GGML_V2_TYPE_F32, {4, 0});
    // The pattern makes a stray write visible. Reading bytes[0] below relies on host_tensor
    // keeping at least one byte even for a tensor without elements.
    std::memset(dst.bytes.data(), 0xA5, dst.bytes.size());
    v2_test::run_phases(2, 0, [&](ggml_v2_compute_params * p) {
        ggml_v2_compute_forward_mul_mat(p, src0.get(), src1.get(), dst.get());
    });
    EXPECT_EQ(dst.bytes[0], 0xA5);
}

TEST_F(MulMatLayout, ATypeWithoutAProductStops) {
    host_tensor src0(GGML_V2_TYPE_Q4_2, {32, 2});
    host_tensor src1(GGML_V2_TYPE_F32, {32, 1});
    host_tensor dst(GGML_V2_TYPE_F32, {2, 1});
    // INIT on thread 0 of 1 with a null work pointer is enough, as the expected stops come before
    // any data is converted. EXPECT_DEATH runs its statement in a child process, so the test goes
    // on to the next refusal.
    ggml_v2_compute_params p = {GGML_V2_TASK_INIT, 0, 1, 64, nullptr};
    SetQuantsUnshuffled(true); // Q4_2 exists in the legacy layout only
    EXPECT_DEATH(ggml_v2_compute_forward_mul_mat(&p, src0.get(), src1.get(), dst.get()), "vec_dot_q != NULL");
    host_tensor ints(GGML_V2_TYPE_I8, {32, 2});
    EXPECT_DEATH(ggml_v2_compute_forward_mul_mat(&p, ints.get(), src1.get(), dst.get()), "false");
    host_tensor wide(GGML_V2_TYPE_F16, {32, 2});
    // Two weight rows call for a destination with ne[0] = 2; this one has 3.
    host_tensor bad_dst(GGML_V2_TYPE_F32, {3, 1});
    EXPECT_DEATH(ggml_v2_compute_forward_mul_mat(&p, wide.get(), src1.get(), bad_dst.get()), "ne0 == ne01");
}

// The same weight bytes multiply differently under the two layouts: the switch is read when the
// kernel runs.
TEST_F(MulMatLayout, TheSwitchInForceDecidesHowWeightsAreRead) {
    const int K = 32;
    host_tensor src0(GGML_V2_TYPE_Q4_0, {K, 1});
    host_tensor src1(GGML_V2_TYPE_F32, {K, 1});
    float d = 1.0f;
    std::memcpy(src0.bytes.data(), &d, sizeof(d));
    // A 4-bit code c stands for (c - 8) * d, so 0x88 packs two zeros. In 0x98 the high nibble 9
    // gives +1 and the low nibble 8 gives 0, leaving a single non-zero weight.
    std::memset(src0.bytes.data() + 4, 0x88, 16);
    src0.bytes[4] = 0x98; // w = 1 at value 16 (newer) or value 1 (legacy)
    for (int k = 0; k < K; ++k) {
        // Each activation equals its index, so the product with the single weight of 1 tells which
        // position that weight was read at.
        src1.f32()[k] = float(k);
    }
    float result[2];
    for (bool newer : {true, false}) {
        SetQuantsUnshuffled(newer);
        host_tensor dst(GGML_V2_TYPE_F32, {1, 1});
        v2_test::run_phases(1, 64, [&](ggml_v2_compute_params * p) {
            ggml_v2_compute_forward_mul_mat(p, src0.get(), src1.get(), dst.get());
        });
        result[newer ? 0 : 1] = dst.f32()[0];
    }
    // Activations 0..31 quantised with d = 31/127: value 16 and value 1 come back near 16 and 1.
    EXPECT_NEAR(result[0], 16.0f, 0.2f);
    // With a step of 31/127, about 0.244, 16 becomes code 66 and returns as 16.11, and 1 becomes
    // code 4 and returns as 0.98. Rounding is off by at most half a step, 0.122, which the 0.2
    // covers.
    EXPECT_NEAR(result[1], 1.0f, 0.2f);
}

} // namespace
