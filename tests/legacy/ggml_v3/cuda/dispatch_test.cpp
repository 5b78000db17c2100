// The executor's hook into the v3 GPU path, followed on devices made of host memory: which nodes it
// takes and when it does their work, the single-device path with host operands, the row copy's three
// forms, and peer access as split products change batch size.
#if QLFN_TEST_CUDA_BUILT

#include "../v3-test-context.h"
#include "v3-fake-device.h"

#include "cuda/binbcast.cuh"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

class V3CudaDispatch : public V3FakeDevices {
  protected:
    void SetUp() override {
        V3FakeDevices::SetUp();
        use_devices({ 860, 860 });
        ctx_ = v3_make_context(1 << 22);
    }
    ggml_v3_tensor * mat(ggml_v3_type type, int64_t ne0, int64_t ne1) {
        return ggml_v3_new_tensor_2d(ctx_.get(), type, ne0, ne1);
    }
    static bool offer(ggml_v3_tensor * node, ggml_v3_task_type phase, int ith) {
        ggml_v3_compute_params params = {};
        params.type                   = phase;
        params.ith                    = ith;
        params.nth                    = 2;
        return ggml_v3_cuda_compute_forward(&params, node);
    }

    v3_context_ptr ctx_;
};

TEST_F(V3CudaDispatch, HostProductIsWorthTheGpuOnlyWhenEverySideIsAtLeast32) {
    v3_context_ptr   meta = v3_make_context(1 << 20, nullptr, true); // shapes only
    ggml_v3_tensor * w    = ggml_v3_new_tensor_2d(meta.get(), GGML_V3_TYPE_F16, 4096, 4096);
    ggml_v3_tensor * x8   = ggml_v3_new_tensor_2d(meta.get(), GGML_V3_TYPE_F32, 4096, 8);
    ggml_v3_tensor * x64  = ggml_v3_new_tensor_2d(meta.get(), GGML_V3_TYPE_F32, 4096, 64);
    EXPECT_FALSE(ggml_v3_cuda_can_mul_mat(w, x8, ggml_v3_mul_mat(meta.get(), w, x8)));
    EXPECT_TRUE(ggml_v3_cuda_can_mul_mat(w, x64, ggml_v3_mul_mat(meta.get(), w, x64)));
    // The hook follows: all on the CPU, 8 columns stay there and 64 go to the GPU.
    EXPECT_FALSE(offer(ggml_v3_mul_mat(meta.get(), w, x8), GGML_V3_TASK_INIT, 0));
    EXPECT_TRUE(offer(ggml_v3_mul_mat(meta.get(), w, x64), GGML_V3_TASK_INIT, 0));
    ggml_v3_tensor * wq = ggml_v3_new_tensor_2d(meta.get(), GGML_V3_TYPE_Q4_K, 4096, 64);
    EXPECT_TRUE(ggml_v3_cuda_can_mul_mat(wq, x64, ggml_v3_mul_mat(meta.get(), wq, x64)));
    ggml_v3_tensor * wi = ggml_v3_new_tensor_2d(meta.get(), GGML_V3_TYPE_I32, 4096, 64);
    EXPECT_FALSE(ggml_v3_cuda_can_mul_mat(wi, x64, ggml_v3_mul_mat(meta.get(), wi, x64)));
    ggml_v3_cuda_set_devices_for_host_checks(0, nullptr);
    EXPECT_FALSE(ggml_v3_cuda_can_mul_mat(w, x64, ggml_v3_mul_mat(meta.get(), w, x64))) << "no device, no product";
}

TEST_F(V3CudaDispatch, NodesOffTheDeviceOrWithoutAGpuFunctionAreDeclined) {
    ggml_v3_tensor * a = mat(GGML_V3_TYPE_F32, 32, 4);
    // Every phase of a node whose tensors are all on the CPU.
    ggml_v3_tensor * s = ggml_v3_soft_max(ctx_.get(), a);
    for (ggml_v3_task_type phase : { GGML_V3_TASK_INIT, GGML_V3_TASK_COMPUTE, GGML_V3_TASK_FINALIZE }) {
        EXPECT_FALSE(offer(s, phase, 0));
    }
    // The unary operations the path has no function for, even with their input on the device.
    ggml_v3_tensor * g = mat(GGML_V3_TYPE_F32, 32, 4);
    g->backend         = GGML_V3_BACKEND_GPU;
    for (ggml_v3_tensor * u : { ggml_v3_abs(ctx_.get(), g), ggml_v3_neg(ctx_.get(), g), ggml_v3_elu(ctx_.get(), g) }) {
        EXPECT_FALSE(offer(u, GGML_V3_TASK_INIT, 0));
        EXPECT_FALSE(offer(u, GGML_V3_TASK_COMPUTE, 0));
    }
    // Operations the path never runs.
    EXPECT_FALSE(offer(ggml_v3_sqrt(ctx_.get(), g), GGML_V3_TASK_COMPUTE, 0));
    EXPECT_FALSE(offer(ggml_v3_sum(ctx_.get(), g), GGML_V3_TASK_COMPUTE, 0));
}

TEST_F(V3CudaDispatch, ProductsWhoseOuterDimensionsDifferAreDeclinedWhereverTheyLie) {
    v3_context_ptr   meta = v3_make_context(1 << 20, nullptr, true);
    ggml_v3_tensor * w    = ggml_v3_new_tensor_4d(meta.get(), GGML_V3_TYPE_F16, 64, 64, 1, 1);
    ggml_v3_tensor * x    = ggml_v3_new_tensor_4d(meta.get(), GGML_V3_TYPE_F32, 64, 64, 1, 2);
    ggml_v3_tensor * mm   = ggml_v3_mul_mat(meta.get(), w, x);
    w->backend            = GGML_V3_BACKEND_GPU;
    EXPECT_FALSE(offer(mm, GGML_V3_TASK_INIT, 0));
    EXPECT_FALSE(offer(mm, GGML_V3_TASK_COMPUTE, 0));
}

TEST_F(V3CudaDispatch, TakenNodesAreWorkedOnlyByTheFirstThreadInTheComputePhase) {
    v3_context_ptr   meta = v3_make_context(1 << 20, nullptr, true);
    ggml_v3_tensor * w    = ggml_v3_new_tensor_2d(meta.get(), GGML_V3_TYPE_Q4_0, 4096, 4096);
    ggml_v3_tensor * x    = ggml_v3_new_tensor_2d(meta.get(), GGML_V3_TYPE_F32, 4096, 1);
    w->backend            = GGML_V3_BACKEND_GPU; // one column: the mat-vec way
    ggml_v3_tensor * mm   = ggml_v3_mul_mat(meta.get(), w, x);
    ggml_v3_tensor * c    = ggml_v3_cpy(meta.get(), w, ggml_v3_new_tensor_2d(meta.get(), GGML_V3_TYPE_F32, 4096, 4096));
    for (ggml_v3_tensor * node : { mm, c }) {
        EXPECT_TRUE(offer(node, GGML_V3_TASK_INIT, 0));
        EXPECT_TRUE(offer(node, GGML_V3_TASK_COMPUTE, 1));
        EXPECT_TRUE(offer(node, GGML_V3_TASK_FINALIZE, 0));
    }
    EXPECT_TRUE(v3_fake().log.empty()) << "nothing ran";
    // A split weight's INIT call is where peer access changes.
    w->backend = GGML_V3_BACKEND_GPU_SPLIT;
    EXPECT_TRUE(offer(mm, GGML_V3_TASK_INIT, 0));
    EXPECT_TRUE(ggml_v3_cuda_peer_access_enabled());
    ggml_v3_cuda_set_peer_access(129);
}

TEST_F(V3CudaDispatch, PeerAccessFollowsBatchSizesAcross128AndDrainsDevicesOnEachChange) {
    struct step {
        int  n_tokens;
        bool enabled;
        int  enables;
        int  disables;
    };
    // Two devices, main 0: each change touches the pair from both sides.
    const step steps[] = { { 1, true, 2, 0 }, { 128, true, 2, 0 }, { 129, false, 2, 2 }, { 129, false, 2, 2 }, { 1, true, 4, 2 } };
    for (const step & s : steps) {
        ggml_v3_cuda_set_peer_access(s.n_tokens);
        EXPECT_EQ(ggml_v3_cuda_peer_access_enabled(), s.enabled) << s.n_tokens;
        EXPECT_EQ(count("enable"), s.enables) << s.n_tokens;
        EXPECT_EQ(count("disable"), s.disables) << s.n_tokens;
    }
    EXPECT_EQ(count("sync"), 3 * 2) << "three changes, each draining both devices";
    ggml_v3_cuda_set_peer_access(129); // leave it off for the next test
}

// The operation of the single-device path's check: dst = src0 + src1 on the fake device's memory.
void fake_add(const ggml_v3_tensor * src0, const ggml_v3_tensor *, ggml_v3_tensor * dst, const float * src0_dd,
              const float * src1_dd, float * dst_dd, cudaStream_t stream) {
    EXPECT_EQ(stream, g_cudaStreams_v3[g_main_device_v3][0]);
    for (int64_t i = 0; i < ggml_v3_nelements(dst); ++i) {
        dst_dd[i] = src0_dd[i] + src1_dd[i % ggml_v3_nelements(src0)];
    }
}

TEST_F(V3CudaDispatch, SingleDevicePathBringsHostOperandsOverAndAHostResultBack) {
    g_main_device_v3   = 1;
    ggml_v3_tensor * a = mat(GGML_V3_TYPE_F32, 8, 2);
    ggml_v3_tensor * b = mat(GGML_V3_TYPE_F32, 8, 2);
    ggml_v3_tensor * d = mat(GGML_V3_TYPE_F32, 8, 2);
    for (int i = 0; i < 16; ++i) {
        ((float *) a->data)[i] = (float) i;
        ((float *) b->data)[i] = 100.0f;
    }
    ggml_v3_cuda_op_flatten(a, b, d, fake_add);
    EXPECT_EQ(v3_fake().current, 1) << "runs on the main device";
    EXPECT_EQ(count("h2d"), 2);
    EXPECT_EQ(count("d2h"), 1);
    EXPECT_EQ(count("sync"), 1) << "a host result is waited for";
    for (int i = 0; i < 16; ++i) {
        ASSERT_EQ(((const float *) d->data)[i], 100.0f + (float) i);
    }

    // With everything on the device nothing moves and nothing waits.
    a->backend = b->backend = d->backend = GGML_V3_BACKEND_GPU;
    ggml_v3_cuda_assign_buffers_no_scratch(a);
    ggml_v3_cuda_assign_buffers_no_scratch(b);
    ggml_v3_cuda_assign_buffers_no_scratch(d);
    v3_fake().log.clear();
    ggml_v3_cuda_op_flatten(a, b, d, fake_add);
    EXPECT_TRUE(v3_fake().log.empty());
    ggml_v3_cuda_free_data(a);
    ggml_v3_cuda_free_data(b);
    ggml_v3_cuda_free_data(d);
}

// A host operand whose planes do not follow each other at the row stride reaches the operation
// packed in its own element order; read at the row stride alone it would come from past the data.
TEST_F(V3CudaDispatch, SingleDevicePathPacksHostOperandsPlaneByPlane) {
    // 8 x 3 x 4 floats holding their index.
    ggml_v3_tensor * base = ggml_v3_new_tensor_3d(ctx_.get(), GGML_V3_TYPE_F32, 8, 3, 4);
    for (int i = 0; i < 96; ++i) {
        ((float *) base->data)[i] = (float) i;
    }
    struct layout {
        const char *     name;
        ggml_v3_tensor * src;
    };
    const layout layouts[] = {
        { "planes and rows swapped", ggml_v3_permute(ctx_.get(), base, 0, 2, 1, 3) },
        { "every other plane", ggml_v3_view_3d(ctx_.get(), base, 8, 3, 2, base->nb[1], 2 * base->nb[2], 0) },
        { "two rows of each plane", ggml_v3_view_3d(ctx_.get(), base, 8, 2, 4, base->nb[1], base->nb[2], 0) },
    };
    for (const layout & l : layouts) {
        ggml_v3_tensor * a = l.src;
        ggml_v3_tensor * b = ggml_v3_new_tensor(ctx_.get(), GGML_V3_TYPE_F32, 4, a->ne);
        ggml_v3_tensor * d = ggml_v3_new_tensor(ctx_.get(), GGML_V3_TYPE_F32, 4, a->ne);
        for (int64_t i = 0; i < ggml_v3_nelements(b); ++i) {
            ((float *) b->data)[i] = 1000.0f;
        }
        ggml_v3_cuda_op_flatten(a, b, d, fake_add);
        int64_t i = 0;
        for (int64_t i2 = 0; i2 < a->ne[2]; ++i2) {
            for (int64_t i1 = 0; i1 < a->ne[1]; ++i1) {
                for (int64_t i0 = 0; i0 < a->ne[0]; ++i0, ++i) {
                    const float want =
                        *(const float *) ((const char *) a->data + i0 * a->nb[0] + i1 * a->nb[1] + i2 * a->nb[2]);
                    ASSERT_EQ(((const float *) d->data)[i], 1000.0f + want) << l.name << " element " << i;
                }
            }
        }
    }
}

// The element (i0, i1, i2, i3) of t at data, reached through t's strides.
float element_at(const ggml_v3_tensor * t, const void * data, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    return *(const float *) ((const char *) data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3]);
}

// As the operations do: every element of both sources read through the records' strides from the
// pointers given; dst gets src0's elements, then src1's, in element order.
void fake_gather(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor *, const float * src0_dd,
                 const float * src1_dd, float * dst_dd, cudaStream_t) {
    int64_t i = 0;
    for (const auto & [t, dd] : { std::make_pair(src0, src0_dd), std::make_pair(src1, src1_dd) }) {
        for (int64_t i3 = 0; i3 < t->ne[3]; ++i3) {
            for (int64_t i2 = 0; i2 < t->ne[2]; ++i2) {
                for (int64_t i1 = 0; i1 < t->ne[1]; ++i1) {
                    for (int64_t i0 = 0; i0 < t->ne[0]; ++i0) {
                        dst_dd[i++] = element_at(t, dd, i0, i1, i2, i3);
                    }
                }
            }
        }
    }
}

// A host operand reaches the operation packed, and the record it is read through describes the
// packed copy: its own strides would address the host layout in the packed buffer.
TEST_F(V3CudaDispatch, SingleDevicePathHandsPackedOperandsWithThePackedStrides) {
    ggml_v3_tensor * base = ggml_v3_new_tensor_3d(ctx_.get(), GGML_V3_TYPE_F32, 8, 3, 4);
    for (int i = 0; i < 96; ++i) {
        ((float *) base->data)[i] = (float) i;
    }
    struct layout {
        const char *     name;
        ggml_v3_tensor * src;
    };
    const layout layouts[] = {
        { "dense", base },
        { "planes and rows swapped", ggml_v3_permute(ctx_.get(), base, 0, 2, 1, 3) },
        { "transposed", ggml_v3_transpose(ctx_.get(), base) },
        { "every other plane", ggml_v3_view_3d(ctx_.get(), base, 8, 3, 2, base->nb[1], 2 * base->nb[2], 0) },
        { "two rows of each plane", ggml_v3_view_3d(ctx_.get(), base, 8, 2, 4, base->nb[1], base->nb[2], 0) },
        { "half of each row", ggml_v3_view_3d(ctx_.get(), base, 4, 3, 4, base->nb[1], base->nb[2], 16) },
    };
    for (const layout & l : layouts) {
        ggml_v3_tensor * a = l.src;
        const int64_t    n = ggml_v3_nelements(a);
        ggml_v3_tensor * d = ggml_v3_new_tensor_1d(ctx_.get(), GGML_V3_TYPE_F32, 2 * n);
        ggml_v3_cuda_op_flatten(a, a, d, fake_gather);
        int64_t i = 0;
        for (int k = 0; k < 2; ++k) {
            for (int64_t i2 = 0; i2 < a->ne[2]; ++i2) {
                for (int64_t i1 = 0; i1 < a->ne[1]; ++i1) {
                    for (int64_t i0 = 0; i0 < a->ne[0]; ++i0, ++i) {
                        ASSERT_EQ(((const float *) d->data)[i], element_at(a, a->data, i0, i1, i2, 0))
                            << l.name << (k == 0 ? " src0" : " src1") << " element " << i;
                    }
                }
            }
        }
    }
}

// ADD replayed on the host through the broadcast launcher's plan and kernel threads, with the records
// the single-device path hands over.
void host_add(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst, const float * src0_dd,
              const float * src1_dd, float * dst_dd, cudaStream_t) {
    (void) src0;
    const v3_cuda::bin_bcast_plan p = v3_cuda::bin_bcast_plan_for(dst->ne, dst->nb, sizeof(float), src1->ne, src1->nb);
    ASSERT_EQ(p.s0, 1u);
    ASSERT_EQ(p.s10, 1u);
    ASSERT_FALSE(p.use_unravel);
    const int nx = p.grid[0] * (int) p.block[0];
    for (int z = 0; z < p.grid[2] * (int) p.block[2]; ++z) {
        for (int y = 0; y < p.grid[1] * (int) p.block[1]; ++y) {
            for (int x = 0; x < nx; ++x) {
                v3_cuda::bin_bcast_thread<v3_cuda::op_add>(src0_dd, src1_dd, dst_dd, p.dims, x, nx, y, z);
            }
        }
    }
}

// A row broadcast over a host src1 whose last two dimensions are swapped: each row of dst gets the
// src1 row of its plane and sample, not the one at the host strides' offset in the packed copy.
TEST_F(V3CudaDispatch, BroadcastOverAPermutedHostOperandAddsTheRowsOfItsOwnPlanes) {
    const int64_t    ne_src1[4] = { 8, 1, 3, 2 };
    ggml_v3_tensor * base = ggml_v3_new_tensor(ctx_.get(), GGML_V3_TYPE_F32, 4, ne_src1);
    for (int i = 0; i < 48; ++i) {
        ((float *) base->data)[i] = 100.0f * (float) i;
    }
    ggml_v3_tensor * b = ggml_v3_permute(ctx_.get(), base, 0, 1, 3, 2); // 8 x 1 x 2 x 3
    ggml_v3_tensor * a = ggml_v3_new_tensor_4d(ctx_.get(), GGML_V3_TYPE_F32, 8, 5, 2, 3);
    for (int64_t i = 0; i < ggml_v3_nelements(a); ++i) {
        ((float *) a->data)[i] = (float) i;
    }
    ggml_v3_tensor * d = ggml_v3_add(ctx_.get(), a, b);
    a->backend = GGML_V3_BACKEND_GPU;
    ggml_v3_cuda_transform_tensor(a->data, a);
    ggml_v3_cuda_op_flatten(a, b, d, host_add);
    int64_t i = 0;
    for (int64_t i3 = 0; i3 < 3; ++i3) {
        for (int64_t i2 = 0; i2 < 2; ++i2) {
            for (int64_t i1 = 0; i1 < 5; ++i1) {
                for (int64_t i0 = 0; i0 < 8; ++i0, ++i) {
                    ASSERT_EQ(((const float *) d->data)[i], (float) i + element_at(b, b->data, i0, 0, i2, i3))
                        << "element " << i;
                }
            }
        }
    }
    ggml_v3_cuda_free_data(a);
}

// As the element-wise operations do: dst written in element order, each element src0's plus one.
void fake_increment(const ggml_v3_tensor *, const ggml_v3_tensor *, ggml_v3_tensor * dst, const float * src0_dd,
                    const float *, float * dst_dd, cudaStream_t) {
    for (int64_t i = 0; i < ggml_v3_nelements(dst); ++i) {
        dst_dd[i] = src0_dd[i] + 1.0f;
    }
}

// An in-place operation on a host view: the result goes back to the view's own elements, and the
// bytes between them (other elements of the tensor viewed) stay as they were.
TEST_F(V3CudaDispatch, SingleDevicePathWritesAHostViewResultToItsElementsOnly) {
    ggml_v3_tensor * base = ggml_v3_new_tensor_3d(ctx_.get(), GGML_V3_TYPE_F32, 8, 3, 4);
    struct layout {
        const char *     name;
        ggml_v3_tensor * view;
    };
    const layout layouts[] = {
        { "planes and rows swapped", ggml_v3_permute(ctx_.get(), base, 0, 2, 1, 3) },
        { "transposed", ggml_v3_transpose(ctx_.get(), base) },
        { "every other plane", ggml_v3_view_3d(ctx_.get(), base, 8, 3, 2, base->nb[1], 2 * base->nb[2], 0) },
        { "two rows of each plane", ggml_v3_view_3d(ctx_.get(), base, 8, 2, 4, base->nb[1], base->nb[2], 0) },
        { "half of each row", ggml_v3_view_3d(ctx_.get(), base, 4, 3, 4, base->nb[1], base->nb[2], 16) },
    };
    for (const layout & l : layouts) {
        float * data = (float *) base->data;
        for (int i = 0; i < 96; ++i) {
            data[i] = (float) i;
        }
        ggml_v3_tensor * a = l.view;
        std::vector<float> want(data, data + 96);
        const size_t       offset = (size_t) ((const char *) a->data - (const char *) base->data);
        for (int64_t i2 = 0; i2 < a->ne[2]; ++i2) {
            for (int64_t i1 = 0; i1 < a->ne[1]; ++i1) {
                for (int64_t i0 = 0; i0 < a->ne[0]; ++i0) {
                    want[(offset + i0 * a->nb[0] + i1 * a->nb[1] + i2 * a->nb[2]) / sizeof(float)] += 1.0f;
                }
            }
        }
        ggml_v3_cuda_op_flatten(a, nullptr, a, fake_increment);
        for (int i = 0; i < 96; ++i) {
            ASSERT_EQ(data[i], want[i]) << l.name << " value " << i;
        }
    }
}

// ADD in place on a permuted host view, replayed through the broadcast launcher: source 0 is read
// at the destination's strides, so the result's record must describe the packed buffer as well.
TEST_F(V3CudaDispatch, InPlaceBroadcastOnAPermutedHostViewAddsToItsOwnElements) {
    ggml_v3_tensor * base = ggml_v3_new_tensor_3d(ctx_.get(), GGML_V3_TYPE_F32, 8, 3, 4);
    for (int i = 0; i < 96; ++i) {
        ((float *) base->data)[i] = (float) i;
    }
    ggml_v3_tensor * a = ggml_v3_permute(ctx_.get(), base, 0, 2, 1, 3); // 8 x 4 x 3
    ggml_v3_tensor * b = ggml_v3_new_tensor_1d(ctx_.get(), GGML_V3_TYPE_F32, 8);
    for (int i = 0; i < 8; ++i) {
        ((float *) b->data)[i] = 1000.0f * (float) (i + 1);
    }
    ggml_v3_tensor * d = ggml_v3_add_inplace(ctx_.get(), a, b);
    b->backend = GGML_V3_BACKEND_GPU;
    ggml_v3_cuda_transform_tensor(b->data, b);
    ggml_v3_cuda_op_flatten(a, b, d, host_add);
    for (int i = 0; i < 96; ++i) {
        ASSERT_EQ(((const float *) base->data)[i], (float) i + 1000.0f * (float) (i % 8 + 1)) << "value " << i;
    }
    ggml_v3_cuda_free_data(b);
}

TEST_F(V3CudaDispatch, SingleDevicePathRefusesSplitOperands) {
    ggml_v3_tensor * a = mat(GGML_V3_TYPE_F32, 8, 2);
    ggml_v3_tensor * b = mat(GGML_V3_TYPE_F32, 8, 2);
    b->backend         = GGML_V3_BACKEND_GPU_SPLIT;
    EXPECT_DEATH(ggml_v3_cuda_op_flatten(a, b, a, fake_add), "!use_src1 \\|\\| src1->backend != GGML_V3_BACKEND_GPU_SPLIT");
    EXPECT_DEATH(ggml_v3_cuda_op_flatten(a, nullptr, b, fake_add), "dst->backend != GGML_V3_BACKEND_GPU_SPLIT");
}

TEST_F(V3CudaDispatch, RowCopyPicksOneCopyAPitchedCopyOrAnElementGatherAndPacksRows) {
    // 6 x 4 floats holding their index; rows 1..3 of it in three layouts.
    ggml_v3_tensor * full = mat(GGML_V3_TYPE_F32, 6, 4);
    for (int i = 0; i < 24; ++i) {
        ((float *) full->data)[i] = (float) i;
    }
    std::vector<float> out(3 * 6, -1.0f);
    struct form {
        const char *     name;
        ggml_v3_tensor * src;
        const char *     copy;
        int              copies;
        std::vector<float> expected;
    };
    ggml_v3_tensor * padded = ggml_v3_view_2d(ctx_.get(), full, 4, 4, full->nb[1], 0); // 4 of every 6
    ggml_v3_tensor * transposed = ggml_v3_transpose(ctx_.get(), full);                   // 4 x 6
    const form forms[] = {
        { "contiguous", full, "h2d", 1, { 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23 } },
        { "padded rows", padded, "h2d-2d", 1, { 6, 7, 8, 9, 12, 13, 14, 15, 18, 19, 20, 21 } },
        { "transposed", transposed, "h2d-2d", 3, { 1, 7, 13, 19, 2, 8, 14, 20, 3, 9, 15, 21 } },
    };
    for (const form & f : forms) {
        v3_fake().log.clear();
        std::fill(out.begin(), out.end(), -1.0f);
        ASSERT_EQ(ggml_v3_cuda_cpy_tensor_2d(out.data(), f.src, 0, 0, 1, 4, nullptr), cudaSuccess) << f.name;
        EXPECT_EQ(count(f.copy), f.copies) << f.name;
        EXPECT_EQ((int) v3_fake().log.size(), f.copies) << f.name;
        for (size_t i = 0; i < f.expected.size(); ++i) {
            ASSERT_EQ(out[i], f.expected[i]) << f.name << " element " << i;
        }
    }
}

TEST_F(V3CudaDispatch, RowCopyOfADeviceTensorCopiesOnTheDeviceAndASplitOneOnlyWhole) {
    ggml_v3_tensor * t = mat(GGML_V3_TYPE_F32, 512, 4);
    t->backend         = GGML_V3_BACKEND_GPU;
    ggml_v3_cuda_transform_tensor(t->data, t);
    std::vector<float> out(512 * 4);
    ASSERT_EQ(ggml_v3_cuda_cpy_tensor_2d(out.data(), t, 0, 0, 0, 4, nullptr), cudaSuccess);
    EXPECT_EQ(count("d2d"), 1);
    ggml_v3_cuda_free_data(t);

    ggml_v3_tensor * s = mat(GGML_V3_TYPE_F32, 512, 4);
    s->backend         = GGML_V3_BACKEND_GPU_SPLIT;
    EXPECT_DEATH(ggml_v3_cuda_cpy_tensor_2d(out.data(), s, 0, 0, 1, 4, nullptr),
                 "i1_low == 0 && i1_high == src->ne\\[1\\]");
}

TEST_F(V3CudaDispatch, EveryOperationOfTheOffloadedEngineLayersHasAGpuFunction) {
    // What the v3 engines record for an offloaded layer, with its inputs on the device: the device
    // count is offered to engines only because the GPU path takes all of these.
    v3_context_ptr   meta = v3_make_context(1 << 20, nullptr, true);
    ggml_v3_context * c   = meta.get();
    ggml_v3_tensor * x    = ggml_v3_new_tensor_2d(c, GGML_V3_TYPE_F32, 256, 8);
    ggml_v3_tensor * w    = ggml_v3_new_tensor_2d(c, GGML_V3_TYPE_Q4_0, 256, 256);
    ggml_v3_tensor * wf   = ggml_v3_new_tensor_2d(c, GGML_V3_TYPE_F16, 256, 256);
    ggml_v3_tensor * pos  = ggml_v3_new_tensor_1d(c, GGML_V3_TYPE_I32, 8);
    ggml_v3_tensor * tok  = ggml_v3_new_tensor_1d(c, GGML_V3_TYPE_I32, 8);
    ggml_v3_tensor * kv   = ggml_v3_new_tensor_1d(c, GGML_V3_TYPE_F16, 256 * 64);
    for (ggml_v3_tensor * t : { x, w, wf, pos, kv }) {
        t->backend = GGML_V3_BACKEND_GPU;
    }
    ggml_v3_tensor * q    = ggml_v3_reshape_3d(c, ggml_v3_mul_mat(c, w, x), 64, 4, 8);
    ggml_v3_tensor * qr   = ggml_v3_rope_custom_inplace(c, q, pos, 64, 0, 0, 0, 10000.0f, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
    ggml_v3_tensor * kq   = ggml_v3_mul_mat(c, ggml_v3_permute(c, qr, 0, 2, 1, 3), ggml_v3_permute(c, qr, 0, 2, 1, 3));
    ggml_v3_tensor * soft = ggml_v3_soft_max_inplace(c, ggml_v3_diag_mask_inf_inplace(c, ggml_v3_scale_inplace(c, kq, 0.125f), 0));
    ggml_v3_tensor * nodes[] = {
        ggml_v3_mul_mat(c, w, x),                       // one batch of columns
        ggml_v3_mul_mat(c, w, ggml_v3_view_1d(c, x, 256, 0)),
        ggml_v3_mul_mat(c, wf, x),
        ggml_v3_rms_norm(c, x, 1e-5f),
        ggml_v3_mul(c, x, x),
        ggml_v3_add(c, x, x),
        q, qr, kq, soft,
        ggml_v3_silu(c, x),
        ggml_v3_gelu(c, x),
        ggml_v3_clamp(c, x, -1.0f, 1.0f),
        ggml_v3_alibi(c, ggml_v3_reshape_3d(c, x, 64, 4, 8), 0, 4, 8.0f),
        ggml_v3_cpy(c, ggml_v3_view_1d(c, x, 256, 0), ggml_v3_view_1d(c, kv, 256, 0)),
        ggml_v3_cont(c, ggml_v3_transpose(c, x)),
        ggml_v3_get_rows(c, ggml_v3_new_tensor_2d(c, GGML_V3_TYPE_F32, 256, 32), tok),
    };
    for (ggml_v3_tensor * node : nodes) {
        EXPECT_NE(ggml_v3_cuda_func_of(node), nullptr) << ggml_v3_op_desc(node);
    }
}

} // namespace

#endif
