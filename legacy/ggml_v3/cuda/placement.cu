// Where tensors of the v3 GPU path keep their device data: weights uploaded once, whole to the main
// device or split by rows across devices; working tensors of a graph marked for the device get a
// slice of the scratch buffer, an allocation of their own (the KV cache), or their source's storage.
// Each gets a ggml_v3_tensor_extra_gpu on `extra`: owned records for uploads and own allocations,
// temporary ones from a ring for everything else, so building a graph allocates no host memory.
// Called from the loading or graph-building thread only; nothing here locks.
#include "v3-cuda-ops.cuh"

#include <cmath>
#include <cstdio>
#include <cstring>

// Weight rows are padded to this many elements, so kernels may read whole padded rows.
static constexpr int64_t k_matrix_row_padding_v3 = 512;

static constexpr size_t k_temp_extras_v3 = 8192;

static ggml_v3_tensor_extra_gpu * g_temp_tensor_extras_v3      = nullptr;
static size_t                     g_temp_tensor_extra_index_v3 = 0;

void ggml_v3_cuda_set_tensor_split(const float * tensor_split) {
    if (tensor_split == nullptr) {
        return;
    }
    bool all_zero = true;
    for (int i = 0; i < g_device_count_v3; ++i) {
        if (tensor_split[i] != 0.0f) {
            all_zero = false;
            break;
        }
    }
    if (all_zero) {
        return;
    }
    // A negative or non-finite share, or a sum past the float range, would give fractions that are
    // not a number or outside 0..1: row ranges outside the weight (and a float-to-integer
    // conversion with no result). Such a split is refused and the current one kept.
    float split_sum = 0.0f;
    bool  usable    = true;
    for (int i = 0; i < g_device_count_v3; ++i) {
        usable = usable && tensor_split[i] >= 0.0f && std::isfinite(tensor_split[i]);
        split_sum += tensor_split[i];
    }
    if (!usable || !std::isfinite(split_sum)) {
        fprintf(stderr, "%s: the tensor split has a negative or non-finite share: keeping the current split\n",
                __func__);
        return;
    }
    split_sum = 0.0f;
    for (int i = 0; i < g_device_count_v3; ++i) {
        g_tensor_split_v3[i] = split_sum;
        split_sum += tensor_split[i];
    }
    for (int i = 0; i < g_device_count_v3; ++i) {
        g_tensor_split_v3[i] /= split_sum;
    }
}

ggml_v3_tensor_extra_gpu * ggml_v3_cuda_alloc_temp_tensor_extra(void) {
    if (g_temp_tensor_extras_v3 == nullptr) {
        g_temp_tensor_extras_v3 = new ggml_v3_tensor_extra_gpu[k_temp_extras_v3];
    }
    ggml_v3_tensor_extra_gpu * extra = &g_temp_tensor_extras_v3[g_temp_tensor_extra_index_v3];
    g_temp_tensor_extra_index_v3     = (g_temp_tensor_extra_index_v3 + 1) % k_temp_extras_v3;
    *extra                           = ggml_v3_tensor_extra_gpu{};
    return extra;
}

void ggml_v3_cuda_transform_tensor(void * data, struct ggml_v3_tensor * tensor) {
    const enum ggml_v3_backend_type backend = tensor->backend;
    if (backend != GGML_V3_BACKEND_GPU && backend != GGML_V3_BACKEND_GPU_SPLIT) {
        GGML_V3_FAIL();
    }
    const int64_t ne0   = tensor->ne[0];
    const int64_t nrows = ggml_v3_nrows(tensor);
    const size_t  nb1   = tensor->nb[1];

    ggml_v3_tensor_extra_gpu * extra = new ggml_v3_tensor_extra_gpu{};

    for (int id = 0; id < g_device_count_v3; ++id) {
        if (backend == GGML_V3_BACKEND_GPU && id != g_main_device_v3) {
            continue;
        }
        ggml_v3_cuda_set_device(id);

        int64_t row_low  = 0;
        int64_t row_high = nrows;
        if (backend == GGML_V3_BACKEND_GPU_SPLIT) {
            ggml_v3_cuda_split_row_range(nrows, g_tensor_split_v3, g_device_count_v3, id,
                                         ggml_v3_cuda_get_row_rounding(tensor->type), &row_low, &row_high);
        }
        if (row_low == row_high) {
            continue;
        }

        const int    nrows_split = (int) (row_high - row_low);
        const size_t data_size   = nrows_split * ggml_v3_row_size(tensor->type, ne0);
        size_t       size        = data_size;
        if (ne0 % k_matrix_row_padding_v3 != 0) {
            size += ggml_v3_row_size(tensor->type, k_matrix_row_padding_v3 - ne0 % k_matrix_row_padding_v3);
        }

        void * buf;
        CUDA_CALL_V3(cudaMalloc, &buf, size);
        if (size > data_size) {
            CUDA_CALL_V3(cudaMemset, (char *) buf + data_size, 0, size - data_size);
        }
        CUDA_CALL_V3(cudaMemcpy, buf, (const char *) data + row_low * nb1, data_size, cudaMemcpyHostToDevice);

        extra->data_device[id] = buf;
        if (backend == GGML_V3_BACKEND_GPU_SPLIT) {
            for (int is = 0; is < GGML_V3_CUDA_MAX_STREAMS; ++is) {
                CUDA_CALL_V3(cudaEventCreateWithFlags, &extra->events[id][is], cudaEventDisableTiming);
            }
        }
    }
    tensor->extra = extra;
}

void ggml_v3_cuda_free_data(struct ggml_v3_tensor * tensor) {
    if (tensor == nullptr || tensor->extra == nullptr ||
        (tensor->backend != GGML_V3_BACKEND_GPU && tensor->backend != GGML_V3_BACKEND_GPU_SPLIT)) {
        return;
    }
    ggml_v3_tensor_extra_gpu * extra = (ggml_v3_tensor_extra_gpu *) tensor->extra;
    for (int id = 0; id < g_device_count_v3; ++id) {
        ggml_v3_cuda_set_device(id);
        if (extra->data_device[id] != nullptr) {
            CUDA_CALL_V3(cudaFree, extra->data_device[id]);
        }
        for (int is = 0; is < GGML_V3_CUDA_MAX_STREAMS; ++is) {
            if (extra->events[id][is] != nullptr) {
                CUDA_CALL_V3(cudaEventDestroy, extra->events[id][is]);
            }
        }
    }
    delete extra;
}

void ggml_v3_cuda_copy_to_device(struct ggml_v3_tensor * tensor) {
    GGML_V3_ASSERT(tensor->backend == GGML_V3_BACKEND_GPU);
    GGML_V3_ASSERT(ggml_v3_is_contiguous(tensor));
    ggml_v3_cuda_set_device(g_main_device_v3);
    CUDA_CALL_V3(cudaMemcpy, ggml_v3_cuda_data_on(tensor, g_main_device_v3), tensor->data, ggml_v3_nbytes(tensor),
                 cudaMemcpyHostToDevice);
}

// A VIEW node starts at the byte offset its op parameters hold; other views at their source's start.
static char * view_base(const ggml_v3_tensor * tensor, const ggml_v3_tensor * source) {
    char * base = (char *) ggml_v3_cuda_data_on(source, g_main_device_v3);
    if (tensor->op == GGML_V3_OP_VIEW) {
        size_t offset;
        memcpy(&offset, tensor->op_params, sizeof(offset));
        base += offset;
    }
    return base;
}

static bool is_view_op(enum ggml_v3_op op) {
    return op == GGML_V3_OP_RESHAPE || op == GGML_V3_OP_TRANSPOSE || op == GGML_V3_OP_VIEW || op == GGML_V3_OP_PERMUTE;
}

void ggml_v3_cuda_assign_buffers_impl(struct ggml_v3_tensor * tensor, bool scratch, bool force_inplace, bool no_alloc) {
    if (scratch && g_scratch_size_v3 == 0) {
        return;
    }
    tensor->backend = GGML_V3_BACKEND_GPU;

    ggml_v3_tensor * src0 = tensor->src[0];
    // A view's storage is its source's, so the source is placed first, down the chain of views.
    if (src0 != nullptr && src0->backend == GGML_V3_BACKEND_CPU && is_view_op(src0->op)) {
        ggml_v3_cuda_assign_buffers_impl(src0, scratch, force_inplace, no_alloc);
    }
    // A copy writes into its target, which must be on the device before the copy takes its storage.
    if (tensor->op == GGML_V3_OP_CPY && tensor->src[1]->backend == GGML_V3_BACKEND_CPU) {
        ggml_v3_cuda_assign_buffers_impl(tensor->src[1], scratch, force_inplace, no_alloc);
    }
    if (scratch && no_alloc) {
        return;
    }

    const bool inplace = (src0 != nullptr && src0->data == tensor->data) || tensor->op == GGML_V3_OP_VIEW || force_inplace;
    const size_t size = ggml_v3_nbytes(tensor);

    ggml_v3_cuda_set_device(g_main_device_v3);
    ggml_v3_tensor_extra_gpu * extra;
    if (inplace && src0 != nullptr && (src0->backend == GGML_V3_BACKEND_GPU || src0->backend == GGML_V3_BACKEND_GPU_SPLIT)) {
        extra                                 = ggml_v3_cuda_alloc_temp_tensor_extra();
        extra->data_device[g_main_device_v3] = view_base(tensor, src0);
    } else if (tensor->op == GGML_V3_OP_CPY) {
        extra                                 = ggml_v3_cuda_alloc_temp_tensor_extra();
        extra->data_device[g_main_device_v3] = ggml_v3_cuda_data_on(tensor->src[1], g_main_device_v3);
    } else if (scratch) {
        GGML_V3_ASSERT(size <= g_scratch_size_v3);
        if (g_scratch_offset_v3 + size > g_scratch_size_v3) {
            g_scratch_offset_v3 = 0;
        }
        void * data = g_scratch_buffer_v3;
        if (data == nullptr) {
            CUDA_CALL_V3(cudaMalloc, &data, g_scratch_size_v3);
            g_scratch_buffer_v3 = data;
        }
        extra                                 = ggml_v3_cuda_alloc_temp_tensor_extra();
        extra->data_device[g_main_device_v3] = (char *) data + g_scratch_offset_v3;
        g_scratch_offset_v3 += size;
        GGML_V3_ASSERT(g_scratch_offset_v3 <= g_scratch_size_v3);
    } else {
        void * data;
        CUDA_CALL_V3(cudaMalloc, &data, size);
        CUDA_CALL_V3(cudaMemset, data, 0, size);
        extra                                 = new ggml_v3_tensor_extra_gpu{};
        extra->data_device[g_main_device_v3] = data;
    }
    tensor->extra = extra;
}

void ggml_v3_cuda_assign_scratch_offset(struct ggml_v3_tensor * tensor, size_t offset) {
    if (g_scratch_size_v3 == 0) {
        return;
    }
    if (g_scratch_buffer_v3 == nullptr) {
        ggml_v3_cuda_set_device(g_main_device_v3);
        CUDA_CALL_V3(cudaMalloc, &g_scratch_buffer_v3, g_scratch_size_v3);
    }
    ggml_v3_tensor_extra_gpu * extra = ggml_v3_cuda_alloc_temp_tensor_extra();
    const ggml_v3_tensor *     src   = tensor->view_src;
    if (src != nullptr && (src->backend == GGML_V3_BACKEND_GPU || src->backend == GGML_V3_BACKEND_GPU_SPLIT)) {
        extra->data_device[g_main_device_v3] = view_base(tensor, src);
    } else {
        extra->data_device[g_main_device_v3] = (char *) g_scratch_buffer_v3 + offset;
    }
    tensor->extra = extra;
}

void ggml_v3_cuda_assign_buffers(struct ggml_v3_tensor * tensor) {
    ggml_v3_cuda_assign_buffers_impl(tensor, true, false, false);
}

void ggml_v3_cuda_assign_buffers_no_alloc(struct ggml_v3_tensor * tensor) {
    ggml_v3_cuda_assign_buffers_impl(tensor, true, false, true);
}

void ggml_v3_cuda_assign_buffers_no_scratch(struct ggml_v3_tensor * tensor) {
    ggml_v3_cuda_assign_buffers_impl(tensor, false, false, false);
}

void ggml_v3_cuda_assign_buffers_force_inplace(struct ggml_v3_tensor * tensor) {
    ggml_v3_cuda_assign_buffers_impl(tensor, false, true, false);
}
