// The v3 GPU row gather, checked on the host: every thread of a launch against the CPU GET_ROWS for
// the floating types and the 32-value block formats (bit for bit: both decode a block the same
// way), batched indices, and the checks that stop a launch.
#if QLFN_TEST_CUDA_BUILT

#include "v3-cuda-test-helpers.h"

#include "cuda/getrows.cuh"
#include "quants/quants.h"
#include "test-names.h"

namespace {

using namespace v3_cuda;
using namespace v3_cuda_test;

// type decides both how the source matrix is built and which thread function is run over it in the
// test body.
struct gather_case {
    const char * name;
    ggml_v3_type type;
};
TEST_ROW_NAME(gather_case, name)

const gather_case k_gather_cases[] = {
    {"f32", GGML_V3_TYPE_F32}, {"f16", GGML_V3_TYPE_F16},   {"q4_0", GGML_V3_TYPE_Q4_0}, {"q4_1", GGML_V3_TYPE_Q4_1},
    {"q5_0", GGML_V3_TYPE_Q5_0}, {"q5_1", GGML_V3_TYPE_Q5_1}, {"q8_0", GGML_V3_TYPE_Q8_0},
};

// The parameter interface is mixed in by hand because the fixture base is CpuReference, which
// brings the context ctx_, and not testing::TestWithParam.
class V3CudaGetRows : public CpuReference, public testing::WithParamInterface<gather_case> {};

// Matrices of 6 rows of 544 values (a block grid of two x blocks), two of them, gathered by a 4 x 2
// index table with repeats.
TEST_P(V3CudaGetRows, GathersWhatTheCpuGathers) {
    const ggml_v3_type type = GetParam().type;
    const int ne00 = 544, ne01 = 6, ne02 = 2, ne10 = 4;
    ggml_v3_tensor * f = filled({ne00, ne01, ne02}, 61, 2.0f);
    ggml_v3_tensor * src0 = f;
    // F32 reads the generated values directly; the other types gather from a converted copy, so
    // any loss in the conversion is in the input of both the CPU and the thread functions and
    // cannot show up as a difference.
    if (type != GGML_V3_TYPE_F32) {
        src0 = tensor(type, {ne00, ne01, ne02});
        if (type == GGML_V3_TYPE_F16) {
            ggml_v3_fp32_to_fp16_row(data(f), static_cast<ggml_v3_fp16_t *>(src0->data), ne00 * ne01 * ne02);
        } else {
            int64_t hist[16] = {};
            ggml_v3_quantize_chunk(type, data(f), src0->data, 0, ne00 * ne01 * ne02, hist);
        }
    }
    ggml_v3_tensor * idx = tensor(GGML_V3_TYPE_I32, {ne10, ne02});
    // Four row numbers for each matrix: 5, 0, 3, 3 pick from the first and 1, 1, 4, 2 from the
    // second. The result therefore has 544 x 4 x 2 = 4352 values.
    const int32_t rows[ne10 * ne02] = {5, 0, 3, 3, 1, 1, 4, 2};
    std::copy(rows, rows + ne10 * ne02, static_cast<int32_t *>(idx->data));
    ggml_v3_tensor * ref = compute(ggml_v3_get_rows(ctx_.get(), src0, idx));

    const size_t ts = ggml_v3_element_size(ref);
    // The units differ: destination strides are counted in elements, source strides stay in bytes
    // because a block format has no whole byte count per value, and index strides are counted in
    // 4-byte integers.
    const get_rows_strides s = {ref->nb[1] / ts, ref->nb[2] / ts, ref->nb[3] / ts, src0->nb[1], src0->nb[2],
                                src0->nb[3], idx->nb[0] / 4, idx->nb[1] / 4, idx->nb[2] / 4};
    const bool is_block = type != GGML_V3_TYPE_F32 && type != GGML_V3_TYPE_F16;
    // Rounded up so the tail of a row gets a thread block too: 544 values need 3 steps of 256, or
    // 2 steps of 512 for the block formats. Both grids reach past the row's end, so the surplus
    // threads are run as well.
    const int grid_x = is_block ? (ne00 + 511) / 512 : (ne00 + 255) / 256;
    EXPECT_EQ(grid_x, is_block ? 2 : 3);
    const int32_t * p = static_cast<const int32_t *>(idx->data);
    // Here it is 1, so the two values of z are the two index rows.
    const int64_t ne12 = idx->ne[2]; // z runs over ne11 * ne12 index planes
    // NaN compares unequal to everything, so an element that no thread writes fails the final
    // comparison.
    std::vector<float> out(size_t(ggml_v3_nelements(ref)), NAN);
    for (int z = 0; z < ne02; z++) {
        for (int i10 = 0; i10 < ne10; i10++) {
            for (int t = 0; t < grid_x * GET_ROWS_BLOCK_SIZE; t++) {
                switch (type) {
                    case GGML_V3_TYPE_F32: get_rows_float_thread(data(src0), p, out.data(), ne00, ne12, s, t, i10, z); break;
                    case GGML_V3_TYPE_F16:
                        get_rows_float_thread(static_cast<const __half *>(src0->data), p, out.data(), ne00, ne12, s, t, i10, z);
                        break;
                    // Block formats are handed only even columns, 2 * t, so one call has to
                    // produce the odd neighbour as well; otherwise half of out would stay NaN.
                    case GGML_V3_TYPE_Q4_0: get_rows_thread<QK4_0, 2, dequantize_q4_0>(src0->data, p, out.data(), ne00, ne12, s, 2 * t, i10, z); break;
                    case GGML_V3_TYPE_Q4_1: get_rows_thread<QK4_1, 2, dequantize_q4_1>(src0->data, p, out.data(), ne00, ne12, s, 2 * t, i10, z); break;
                    case GGML_V3_TYPE_Q5_0: get_rows_thread<QK5_0, 2, dequantize_q5_0>(src0->data, p, out.data(), ne00, ne12, s, 2 * t, i10, z); break;
                    case GGML_V3_TYPE_Q5_1: get_rows_thread<QK5_1, 2, dequantize_q5_1>(src0->data, p, out.data(), ne00, ne12, s, 2 * t, i10, z); break;
                    // Q8_0 lands here, and so would a type newly added to the case table: give it
                    // a case of its own.
                    default: get_rows_thread<QK8_0, 1, dequantize_q8_0>(src0->data, p, out.data(), ne00, ne12, s, 2 * t, i10, z); break;
                }
            }
        }
    }
    for (size_t i = 0; i < out.size(); i++) {
        ASSERT_EQ(out[i], data(ref)[i]) << "element " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Types, V3CudaGetRows, testing::ValuesIn(k_gather_cases), test_names::param_name);

using V3CudaGetRowsChecksDeathTest = CpuReference;

// The suite name ends in DeathTest, which makes GoogleTest run it ahead of ordinary suites.
TEST_F(V3CudaGetRowsChecksDeathTest, UnsupportedTypesAndOddBlockRowsStop) {
    ggml_v3_tensor * idx = tensor(GGML_V3_TYPE_I32, {2});
    ggml_v3_tensor * k = tensor(GGML_V3_TYPE_Q4_K, {256, 4});
    EXPECT_DEATH(ggml_v3_cuda_op_get_rows(k, idx, ggml_v3_get_rows(ctx_.get(), k, idx), nullptr, nullptr, nullptr,
                                          nullptr),
                 "ggml_v3_cuda_op_get_rows: unsupported type: q4_K\n.*false");
    ggml_v3_tensor * f = tensor(GGML_V3_TYPE_F32, {8, 4});
    ggml_v3_tensor * fidx = tensor(GGML_V3_TYPE_F32, {2});
    // Source type and shape are plain here, leaving the F32 index as the expected cause of death.
    EXPECT_DEATH(ggml_v3_cuda_op_get_rows(f, fidx, f, nullptr, nullptr, nullptr, nullptr),
                 "src1->type == GGML_V3_TYPE_I32");
}

} // namespace

#endif // QLFN_TEST_CUDA_BUILT
