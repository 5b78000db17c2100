// The executor's hook into the v3 GPU path: which nodes the GPU takes (by operation and by where the
// tensors lie), the single-device path most operations run through, the row copy that brings a tensor
// onto the device, and peer access for split products. The operation functions live in their
// families' sources; an operation whose family is not built here is declined and runs on the CPU.
#include "cpy.cuh"
#include "mul-mat.cuh"
#include "v3-cuda-ops.cuh"

#include "argsort.cuh"
#include "binbcast.cuh"
#include "getrows.cuh"
#include "misc.cuh"
#include "norm.cuh"
#include "reduce.cuh"
#include "rope.cuh"
#include "softmax.cuh"
#include "unary.cuh"

static bool g_peer_access_enabled_v3 = false;

static bool is_on_gpu(const ggml_v3_tensor * t) {
    return t->backend == GGML_V3_BACKEND_GPU || t->backend == GGML_V3_BACKEND_GPU_SPLIT;
}

// The entry of an operation run through the single-device path; some read their first source as
// one flat block and need it contiguous.
template <ggml_v3_cuda_op_flatten_t op, bool needs_contiguous_src0 = false>
static void flatten_entry(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst) {
    if (needs_contiguous_src0) {
        GGML_V3_ASSERT(ggml_v3_is_contiguous(src0));
    }
    ggml_v3_cuda_op_flatten(src0, src1, dst, op);
}

// One case per operation the GPU path has a function for; everything else is declined.
ggml_v3_cuda_func_t ggml_v3_cuda_func_of(const ggml_v3_tensor * tensor) {
    switch (tensor->op) {
        case GGML_V3_OP_DUP:
        case GGML_V3_OP_CONT:
            return ggml_v3_cuda_dup;
        case GGML_V3_OP_CPY:
            return ggml_v3_cuda_cpy;
        case GGML_V3_OP_MUL_MAT:
            return ggml_v3_cuda_mul_mat;
        case GGML_V3_OP_MUL_MAT_ID:
            return ggml_v3_cuda_mul_mat_id;
        case GGML_V3_OP_UNARY:
            switch (ggml_v3_get_unary_op(tensor)) {
                case GGML_V3_UNARY_OP_TANH:       return flatten_entry<ggml_v3_cuda_op_tanh>;
                case GGML_V3_UNARY_OP_RELU:       return flatten_entry<ggml_v3_cuda_op_relu>;
                case GGML_V3_UNARY_OP_GELU:       return flatten_entry<ggml_v3_cuda_op_gelu>;
                case GGML_V3_UNARY_OP_GELU_QUICK: return flatten_entry<ggml_v3_cuda_op_gelu_quick>;
                case GGML_V3_UNARY_OP_SILU:       return flatten_entry<ggml_v3_cuda_op_silu>;
                default:
                    return nullptr;
            }
        case GGML_V3_OP_NONE:
        case GGML_V3_OP_RESHAPE:
        case GGML_V3_OP_VIEW:
        case GGML_V3_OP_PERMUTE:
        case GGML_V3_OP_TRANSPOSE:     return ggml_v3_cuda_nop;
        case GGML_V3_OP_ADD:           return flatten_entry<ggml_v3_cuda_op_add>;
        case GGML_V3_OP_MUL:           return flatten_entry<ggml_v3_cuda_op_mul>;
        case GGML_V3_OP_DIV:           return flatten_entry<ggml_v3_cuda_op_div>;
        case GGML_V3_OP_REPEAT:        return flatten_entry<ggml_v3_cuda_op_repeat>;
        case GGML_V3_OP_ACC:           return flatten_entry<ggml_v3_cuda_op_acc>;
        case GGML_V3_OP_CONCAT:        return flatten_entry<ggml_v3_cuda_op_concat>;
        case GGML_V3_OP_GET_ROWS:      return flatten_entry<ggml_v3_cuda_op_get_rows>;
        case GGML_V3_OP_SOFT_MAX:      return flatten_entry<ggml_v3_cuda_op_soft_max>;
        case GGML_V3_OP_ROPE:          return flatten_entry<ggml_v3_cuda_op_rope, true>;
        case GGML_V3_OP_ALIBI:         return flatten_entry<ggml_v3_cuda_op_alibi>;
        case GGML_V3_OP_IM2COL:        return flatten_entry<ggml_v3_cuda_op_im2col>;
        case GGML_V3_OP_UPSCALE:       return flatten_entry<ggml_v3_cuda_op_upscale>;
        case GGML_V3_OP_PAD:           return flatten_entry<ggml_v3_cuda_op_pad>;
        case GGML_V3_OP_SQR:           return flatten_entry<ggml_v3_cuda_op_sqr>;
        case GGML_V3_OP_SUM_ROWS:      return flatten_entry<ggml_v3_cuda_op_sum_rows, true>;
        case GGML_V3_OP_SCALE:         return flatten_entry<ggml_v3_cuda_op_scale>;
        case GGML_V3_OP_CLAMP:         return flatten_entry<ggml_v3_cuda_op_clamp>;
        case GGML_V3_OP_DIAG_MASK_INF: return flatten_entry<ggml_v3_cuda_op_diag_mask_inf>;
        case GGML_V3_OP_ARGSORT:       return flatten_entry<ggml_v3_cuda_op_argsort, true>;
        case GGML_V3_OP_LEAKY_RELU:    return flatten_entry<ggml_v3_cuda_op_leaky_relu>;
        case GGML_V3_OP_NORM:          return flatten_entry<ggml_v3_cuda_op_norm>;
        case GGML_V3_OP_RMS_NORM:      return flatten_entry<ggml_v3_cuda_op_rms_norm>;
        case GGML_V3_OP_GROUP_NORM:    return flatten_entry<ggml_v3_cuda_op_group_norm>;
        default:
            return nullptr;
    }
}

bool ggml_v3_cuda_can_mul_mat(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, const ggml_v3_tensor * dst) {
    if (!ggml_v3_cublas_loaded()) {
        return false;
    }
    // Below 32 on any side the transfers cost more than the CPU product.
    const bool weight_type_ok = src0->type == GGML_V3_TYPE_F32 || src0->type == GGML_V3_TYPE_F16 ||
                                ggml_v3_is_quantized(src0->type);
    return weight_type_ok && src1->type == GGML_V3_TYPE_F32 && dst->type == GGML_V3_TYPE_F32 && src1->ne[0] >= 32 &&
           dst->ne[0] >= 32 && dst->ne[1] >= 32;
}

bool ggml_v3_cuda_compute_forward(struct ggml_v3_compute_params * params, struct ggml_v3_tensor * tensor) {
    if (!ggml_v3_cublas_loaded()) {
        return false;
    }
    const ggml_v3_tensor * src0 = tensor->src[0];
    const ggml_v3_tensor * src1 = tensor->src[1];
    const bool is_mul_mat = tensor->op == GGML_V3_OP_MUL_MAT || tensor->op == GGML_V3_OP_MUL_MAT_ID;

    const bool any_on_device = tensor->backend == GGML_V3_BACKEND_GPU || (src0 != nullptr && is_on_gpu(src0)) ||
                               (src1 != nullptr && src1->backend == GGML_V3_BACKEND_GPU);
    if (!any_on_device && !is_mul_mat) {
        return false;
    }
    if (tensor->op == GGML_V3_OP_MUL_MAT && src0->ne[3] != src1->ne[3]) {
        return false;
    }
    const ggml_v3_cuda_func_t func = ggml_v3_cuda_func_of(tensor);
    if (func == nullptr) {
        return false;
    }
    if (!any_on_device) {
        // MUL_MAT_ID's weights start at its third source.
        const ggml_v3_tensor * weight = tensor->op == GGML_V3_OP_MUL_MAT ? src0 : tensor->src[2];
        if (!ggml_v3_cuda_can_mul_mat(weight, src1, tensor)) {
            return false;
        }
    }
    // Only split products have a split first source, and they always have a second one. The INIT
    // call comes from one thread before any COMPUTE call, so the change happens there.
    if (src0 != nullptr && src0->backend == GGML_V3_BACKEND_GPU_SPLIT) {
        ggml_v3_cuda_set_peer_access((int) src1->ne[1]);
    }
    if (params->ith != 0 || params->type == GGML_V3_TASK_INIT || params->type == GGML_V3_TASK_FINALIZE) {
        return true;
    }
    func(src0, src1, tensor);
    return true;
}

bool ggml_v3_cuda_peer_access_enabled(void) { return g_peer_access_enabled_v3; }

void ggml_v3_cuda_set_peer_access(int n_tokens) {
    const bool wanted = n_tokens <= 128;
    if (wanted == g_peer_access_enabled_v3) {
        return;
    }
    // Changing access while copies are in flight is not allowed: drain every device first.
    for (int id = 0; id < g_device_count_v3; ++id) {
        ggml_v3_cuda_set_device(id);
        CUDA_CALL_V3(cudaDeviceSynchronize);
    }
    for (int id = 0; id < g_device_count_v3; ++id) {
        ggml_v3_cuda_set_device(id);
        for (int id_other = 0; id_other < g_device_count_v3; ++id_other) {
            if (id == id_other || (id != g_main_device_v3 && id_other != g_main_device_v3)) {
                continue;
            }
            int can_access_peer = 0;
            CUDA_CALL_V3(cudaDeviceCanAccessPeer, &can_access_peer, id, id_other);
            if (!can_access_peer) {
                continue;
            }
            if (wanted) {
                CUDA_CALL_V3(cudaDeviceEnablePeerAccess, id_other, 0);
            } else {
                CUDA_CALL_V3(cudaDeviceDisablePeerAccess, id_other);
            }
        }
    }
    g_peer_access_enabled_v3 = wanted;
}

// A host operand packed into a device buffer. Rows are reached at the row stride, which crosses
// into the next plane only when the planes follow each other at that stride; the planes of a
// permuted view, or of a view that skips planes, are copied one by one.
static cudaError_t cpy_tensor_packed(float * dst, const ggml_v3_tensor * src, int64_t nrows, cudaStream_t stream) {
    const int64_t ne1 = src->ne[1];
    const int64_t ne2 = src->ne[2];
    const int64_t ne3 = src->ne[3];
    if ((ne2 == 1 || src->nb[2] == (size_t) ne1 * src->nb[1]) &&
        (ne3 == 1 || src->nb[3] == (size_t) ne2 * src->nb[2])) {
        return ggml_v3_cuda_cpy_tensor_2d(dst, src, 0, 0, 0, nrows, stream);
    }
    const size_t plane_bytes = ggml_v3_type_size(src->type) * src->ne[0] / ggml_v3_blck_size(src->type) * ne1;
    for (int64_t i3 = 0; i3 < ne3; i3++) {
        for (int64_t i2 = 0; i2 < ne2; i2++) {
            char * plane = (char *) dst + (size_t) (i3 * ne2 + i2) * plane_bytes;
            const cudaError_t r = ggml_v3_cuda_cpy_tensor_2d(plane, src, i3, i2, 0, ne1, stream);
            if (r != cudaSuccess) {
                return r;
            }
        }
    }
    return cudaSuccess;
}

// A packed result back into a host destination at its own strides: its gaps are the bytes of other
// tensors, so only its elements are written.
static void cpy_packed_to_host(const ggml_v3_tensor * dst, const char * packed, cudaStream_t stream) {
    const size_t  ts        = ggml_v3_type_size(dst->type);
    const size_t  row_bytes = ts * dst->ne[0] / ggml_v3_blck_size(dst->type);
    const int64_t ne1       = dst->ne[1];
    for (int64_t i3 = 0; i3 < dst->ne[3]; i3++) {
        for (int64_t i2 = 0; i2 < dst->ne[2]; i2++) {
            const char * plane = packed + (size_t) (i3 * dst->ne[2] + i2) * ne1 * row_bytes;
            char *       host  = (char *) dst->data + i2 * dst->nb[2] + i3 * dst->nb[3];
            if (dst->nb[0] == ts) {
                CUDA_CALL_V3(cudaMemcpy2DAsync, host, dst->nb[1], plane, row_bytes, row_bytes, ne1,
                             cudaMemcpyDeviceToHost, stream);
                continue;
            }
            for (int64_t i1 = 0; i1 < ne1; i1++) {
                CUDA_CALL_V3(cudaMemcpy2DAsync, host + i1 * dst->nb[1], dst->nb[0], plane + i1 * row_bytes, ts, ts,
                             dst->ne[0], cudaMemcpyDeviceToHost, stream);
            }
        }
    }
}

// The record an operation reads or writes a packed host tensor through: the tensor's own, with the
// strides of the packed copy (its own strides would address the host layout in the packed buffer).
static ggml_v3_tensor packed_record(const ggml_v3_tensor * src) {
    ggml_v3_tensor packed = *src;
    packed.nb[0] = ggml_v3_type_size(src->type);
    packed.nb[1] = packed.nb[0] * (src->ne[0] / ggml_v3_blck_size(src->type));
    for (int i = 2; i < GGML_V3_MAX_DIMS; i++) {
        packed.nb[i] = packed.nb[i - 1] * src->ne[i - 1];
    }
    return packed;
}

void ggml_v3_cuda_op_flatten(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,
                             ggml_v3_cuda_op_flatten_t op) {
    const int64_t nrows0   = ggml_v3_nrows(src0);
    const bool    use_src1 = src1 != nullptr;
    const int64_t nrows1   = use_src1 ? ggml_v3_nrows(src1) : 1;

    GGML_V3_ASSERT(!use_src1 || src1->backend != GGML_V3_BACKEND_GPU_SPLIT);
    GGML_V3_ASSERT(dst->backend != GGML_V3_BACKEND_GPU_SPLIT);

    const bool src0_on_device = is_on_gpu(src0);
    const bool src1_on_device = use_src1 && src1->backend == GGML_V3_BACKEND_GPU;
    const bool dst_on_device  = dst->backend == GGML_V3_BACKEND_GPU;

    ggml_v3_cuda_set_device(g_main_device_v3);
    cudaStream_t main_stream = g_cudaStreams_v3[g_main_device_v3][0];

    // Declared in this order so the buffers go back as dst, src1, src0.
    ggml_v3_cuda_pool_alloc<float> src0_f;
    ggml_v3_cuda_pool_alloc<float> src1_f;
    ggml_v3_cuda_pool_alloc<float> dst_f;

    float * src0_ddf = nullptr;
    float * src1_ddf = nullptr;
    float * dst_ddf  = nullptr;

    // A contiguous operand is laid out as its copy already.
    ggml_v3_tensor src0_packed;
    ggml_v3_tensor src1_packed;
    ggml_v3_tensor dst_packed;
    const ggml_v3_tensor * src0_op = src0;
    const ggml_v3_tensor * src1_op = src1;
    ggml_v3_tensor *       dst_op  = dst;

    // Host operands are copied as raw bytes: the operation reads the types its family names.
    if (src0_on_device) {
        src0_ddf = (float *) ggml_v3_cuda_data_on(src0, g_main_device_v3);
    } else {
        src0_ddf = src0_f.alloc(ggml_v3_nelements(src0));
        // The report names the row copy, whichever form the packing took.
        CUDA_CHECK_V3_AS("ggml_v3_cuda_cpy_tensor_2d(src0_ddf, src0, 0, 0, 0, nrows0, main_stream)",
                         cpy_tensor_packed(src0_ddf, src0, nrows0, main_stream));
        if (!ggml_v3_is_contiguous(src0)) {
            src0_packed = packed_record(src0);
            src0_op     = &src0_packed;
        }
    }
    if (use_src1) {
        if (src1_on_device) {
            src1_ddf = (float *) ggml_v3_cuda_data_on(src1, g_main_device_v3);
        } else {
            src1_ddf = src1_f.alloc(ggml_v3_nelements(src1));
            CUDA_CHECK_V3_AS("ggml_v3_cuda_cpy_tensor_2d(src1_ddf, src1, 0, 0, 0, nrows1, main_stream)",
                             cpy_tensor_packed(src1_ddf, src1, nrows1, main_stream));
            if (!ggml_v3_is_contiguous(src1)) {
                src1_packed = packed_record(src1);
                src1_op     = &src1_packed;
            }
        }
    }
    if (dst_on_device) {
        dst_ddf = (float *) ggml_v3_cuda_data_on(dst, g_main_device_v3);
    } else {
        dst_ddf = dst_f.alloc(ggml_v3_nelements(dst));
        if (!ggml_v3_is_contiguous(dst)) {
            dst_packed = packed_record(dst);
            dst_op     = &dst_packed;
        }
    }

    op(src0_op, src1_op, dst_op, src0_ddf, src1_ddf, dst_ddf, main_stream);
    CUDA_CALL_V3(cudaGetLastError);

    if (dst_op != dst) {
        cpy_packed_to_host(dst, (const char *) dst_ddf, main_stream);
    } else if (!dst_on_device) {
        CUDA_CALL_V3(cudaMemcpyAsync, dst->data, dst_ddf, ggml_v3_nbytes(dst), cudaMemcpyDeviceToHost, main_stream);
    }
    if (dst->backend == GGML_V3_BACKEND_CPU) {
        CUDA_CALL_V3(cudaDeviceSynchronize);
    }
}

cudaError_t ggml_v3_cuda_cpy_tensor_2d(void * dst, const ggml_v3_tensor * src, int64_t i3, int64_t i2, int64_t i1_low,
                                       int64_t i1_high, cudaStream_t stream) {
    cudaMemcpyKind kind;
    const char *   src_ptr;
    if (src->backend == GGML_V3_BACKEND_CPU) {
        kind    = cudaMemcpyHostToDevice;
        src_ptr = (const char *) src->data;
    } else if (is_on_gpu(src)) {
        // Only a whole split tensor has its rows on one device.
        GGML_V3_ASSERT(src->backend != GGML_V3_BACKEND_GPU_SPLIT || (i1_low == 0 && i1_high == src->ne[1]));
        kind = cudaMemcpyDeviceToDevice;
        int id;
        CUDA_CALL_V3(cudaGetDevice, &id);
        src_ptr = (const char *) ggml_v3_cuda_data_on(src, id);
    } else {
        GGML_V3_FAIL();
    }

    char * dst_ptr = (char *) dst;

    const int64_t ne0 = src->ne[0];
    const size_t  nb0 = src->nb[0];
    const size_t  nb1 = src->nb[1];
    const size_t  nb2 = src->nb[2];
    const size_t  nb3 = src->nb[3];
    const size_t  ts  = ggml_v3_type_size(src->type);
    const int64_t bs  = ggml_v3_blck_size(src->type);
    const int64_t i1_diff = i1_high - i1_low;

    const char * x         = src_ptr + i1_low * nb1 + i2 * nb2 + i3 * nb3;
    const size_t row_bytes = ts * ne0 / bs;
    if (nb0 == ts && nb1 == row_bytes) {
        return g_cuda_calls_v3.cudaMemcpyAsync(dst_ptr, x, i1_diff * nb1, kind, stream);
    }
    if (nb0 == ts) {
        return g_cuda_calls_v3.cudaMemcpy2DAsync(dst_ptr, row_bytes, x, nb1, row_bytes, i1_diff, kind, stream);
    }
    // Elements apart within a row: gather them one by one, row after row.
    for (int64_t i1 = 0; i1 < i1_diff; i1++) {
        const cudaError_t r = g_cuda_calls_v3.cudaMemcpy2DAsync(dst_ptr + i1 * row_bytes, ts / bs, x + i1 * nb1, nb0,
                                                                ts / bs, ne0, kind, stream);
        if (r != cudaSuccess) {
            return r;
        }
    }
    return cudaSuccess;
}
